#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agecrypt/bech32.hpp"
#include "agecrypt/error.hpp"
#include "support/thrown.hpp"

namespace zarn::agecrypt {
namespace {

std::string decode_error(const std::string& text) {
  return zarn::testing::message_of<AgeError>([&] { bech32_decode(text); }, "(decoded)");
}

// A bech32 text made from raw 5-bit groups, to reach padding cases no byte string encodes
// to. Independent of the module: BIP 173's reference checksum.
std::string from_groups(const std::string& hrp, const std::vector<std::uint8_t>& groups) {
  const char* cs = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  std::vector<std::uint8_t> v;
  for (char c : hrp) v.push_back(static_cast<std::uint8_t>(c) >> 5);
  v.push_back(0);
  for (char c : hrp) v.push_back(c & 31);
  v.insert(v.end(), groups.begin(), groups.end());
  v.insert(v.end(), 6, 0);
  std::uint32_t chk = 1;
  const std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  for (auto x : v) {
    std::uint32_t b = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ x;
    for (int i = 0; i < 5; ++i) chk ^= ((b >> i) & 1) ? gen[i] : 0;
  }
  chk ^= 1;
  std::string out = hrp + "1";
  for (auto g : groups) out.push_back(cs[g]);
  for (int i = 0; i < 6; ++i) out.push_back(cs[(chk >> (5 * (5 - i))) & 31]);
  return out;
}

TEST(Bech32, AcceptsBip173ValidChecksums) {
  const char* valid[] = {
      "A12UEL5L",
      "a12uel5l",
      "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
  };
  for (const char* text : valid) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_error(text), "(decoded)");
  }
  EXPECT_EQ(bech32_decode("A12UEL5L").hrp, "a");
  EXPECT_EQ(bech32_decode("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw").data,
            std::string("\x00\x44\x32\x14\xc7\x42\x54\xb6\x35\xcf\x84\x65\x3a\x56\xd7\xc6"
                        "\x75\xbe\x77\xdf",
                        20));
}

TEST(Bech32, ReportsTheFirstFailingCheck) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"A12uEL5L", "mixed-case bech32"},
      {"age1Qpzry9x8gf", "mixed-case bech32"},
      {"pzry9x0s0muk", "not bech32"},   // no separator
      {"1pzry9x0s0muk", "not bech32"},  // empty human-readable part
      {"10a06t8", "not bech32"},
      {"li1dgmt3", "not bech32"},  // five characters after the separator
      {"", "not bech32"},
      {"x1b4n0q5v", "invalid bech32 character"},
      {"de1lg7wt\xff", "invalid bech32 character"},
      {"a1b2uel5l", "invalid bech32 character"},  // "b" is not in the character set
      {"A1G7SGD8", "bad bech32 checksum"},        // checksum made over the upper-case part
      {"a12uel5m", "bad bech32 checksum"},
      {from_groups("a", {1}), "invalid bech32 padding"},           // five bits left over
      {from_groups("a", {0, 0, 0}), "invalid bech32 padding"},     // seven bits left over
      {from_groups("a", {0, 1}), "invalid bech32 padding"},        // non-zero pad bits
      {from_groups("a", {0, 0, 0, 1}), "invalid bech32 padding"},  // non-zero pad bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_error(c.text), c.message);
  }
  // The same groups with zero padding decode: only the padding was at fault.
  EXPECT_EQ(bech32_decode(from_groups("a", {0, 0})).data, std::string(1, '\0'));
  EXPECT_EQ(bech32_decode(from_groups("a", {0, 0, 0, 0})).data, std::string(2, '\0'));
}

TEST(Bech32, RoundTripsAnyLengthWithoutBip173Limit) {
  for (std::size_t n : {0u, 1u, 2u, 5u, 31u, 32u, 33u, 200u}) {
    std::string data;
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i * 37 + 11));
    std::string text = bech32_encode("age", data);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.substr(0, 4), "age1");
    EXPECT_EQ(text.size(), 4 + (n * 8 + 4) / 5 + 6);  // past 90 characters for n = 200
    Bech32 back = bech32_decode(text);
    EXPECT_EQ(back.hrp, "age");
    EXPECT_EQ(back.data, data);
  }
}

TEST(Bech32, EncodesLowerCaseAndDecodesEitherCase) {
  std::string text = bech32_encode("AGE-SECRET-KEY-", std::string(32, '\x01'));
  EXPECT_EQ(text.rfind("age-secret-key-1", 0), 0u);
  for (char c : text) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Bech32 back = bech32_decode(upper);
  EXPECT_EQ(back.hrp, "age-secret-key-");
  EXPECT_EQ(back.data, std::string(32, '\x01'));
}

TEST(Bech32, SeparatorIsTheLastOne) {
  // "1" is not in the data character set, so the human-readable part may hold it.
  std::string text = bech32_encode("a1b", "xy");
  EXPECT_EQ(bech32_decode(text).hrp, "a1b");
}

}  // namespace
}  // namespace zarn::agecrypt
