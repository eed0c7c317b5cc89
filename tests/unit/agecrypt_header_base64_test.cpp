/*
 * Checks the unpadded base64 of age headers against fixed tables: known pairs must convert both
 * ways, malformed text must fail with an exact AgeError message, and stray low bits are ignored.
 * decode_error gives "(decoded)" when nothing is thrown, so text accepted by mistake shows up as a
 * mismatch.
 */
#include <gtest/gtest.h>

#include <string>

#include "agecrypt/error.hpp"
#include "agecrypt/header_base64.hpp"
#include "support/thrown.hpp"

namespace zarn::agecrypt {
namespace {

std::string decode_error(const std::string& text) {
  return zarn::testing::message_of<AgeError>([&] { header_base64_decode(text); }, "(decoded)");
}

// The bytes FB FF split into 111110, 111111 and 1111 padded with 00, giving indexes 62, 63 and 60,
// hence "+/8".
TEST(HeaderBase64, EncodesUnpaddedStandardAlphabet) {
  struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xfb\xff", "+/8"},
      {std::string(32, '\0'), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(header_base64_encode(c.bytes), c.text);
    EXPECT_EQ(header_base64_decode(c.text), c.bytes);
  }
}

TEST(HeaderBase64, RejectsWhatTheHeaderForbids) {
  struct {
    std::string text, message;
  } cases[] = {
      {"Zg==", "non-canonical base64"},
      {"Zm8=", "non-canonical base64"},
      {"Zm9v\nYg", "non-canonical base64"},
      {"Zm9-", "invalid base64 in the header"},  // URL-safe alphabet
      {"Zm9_", "invalid base64 in the header"},
      {"Zm9 v", "invalid base64 in the header"},
      {"Zm9v\r", "invalid base64 in the header"},
      {"Zm9vY", "invalid base64 in the header"},  // 4n+1 characters never decode
      {"A", "invalid base64 in the header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_error(c.text), c.message);
  }
}

TEST(HeaderBase64, IgnoresUnusedLowBits) {
  // "Zh" and "Zm9" carry stray low bits; they decode like "Zg" and "Zm8".
  EXPECT_EQ(header_base64_decode("Zh"), "f");
  EXPECT_EQ(header_base64_decode("Zm9"), "fo");
}

}  // namespace
}  // namespace zarn::agecrypt
