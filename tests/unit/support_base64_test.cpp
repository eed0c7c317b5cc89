// Base64 read in pieces agrees with the whole-text reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/base64.hpp"

namespace zarn::support {
namespace {

// The decoder's reading of text fed in pieces of `step` (0: whole), nullopt when it refuses.
std::optional<std::string> pieces(const std::string& text, size_t step) {
  std::string out;
  Base64Decoder d([&](std::string_view b) { out.append(b); });
  bool ok = true;
  if (step == 0) {
    ok = d.feed(text);
  } else {
    for (size_t i = 0; i < text.size() && ok; i += step) {
      ok = d.feed(std::string_view(text).substr(i, step));
    }
  }
  ok = d.finish() && ok;
  if (!ok) return std::nullopt;
  EXPECT_EQ(d.decoded(), out.size());
  return out;
}

TEST(Base64Decoder, ReadsWhatTheWholeTextReaderReadsInAnyPieces) {
  std::vector<std::string> texts = {
      "", "QQ==", "QUI=", "QUJD", "QUJDRA==", "AAAA////++++",
      base64_encode(std::string(70000, 'z')),
      // refused: cut groups, padding out of place, stray characters, bits past the end
      "Q", "QQ", "QQ=", "QUJ", "Q===", "====", "QQ==QUJD", "QUI=QQ==", "QU=I", "QQ==\n", " QUJD",
      "QUJD\n", "QU-_", "QR==", "QUJ=", "QUK=", "QUJD=", "QUJDQ", "QUJD=="};
  // Every byte value once, and a text long enough to pass the decoder's buffer.
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  texts.push_back(base64_encode(all));
  texts.push_back(base64_encode(all).substr(1));
  for (const std::string& text : texts) {
    std::optional<std::string> want = base64_decode(text);
    for (size_t step : {0, 1, 2, 3, 5, 4096}) {
      EXPECT_EQ(pieces(text, step), want) << "'" << text.substr(0, 40) << "' in pieces of " << step;
    }
  }
}

TEST(Base64Decoder, StartsOverWhenReset) {
  std::string out;
  Base64Decoder d([&](std::string_view b) { out.append(b); });
  EXPECT_FALSE(d.feed("Q!"));
  d.reset();
  out.clear();
  EXPECT_TRUE(d.feed("QUJD"));
  EXPECT_TRUE(d.finish());
  EXPECT_EQ(out, "ABC");
}

}  // namespace
}  // namespace zarn::support
