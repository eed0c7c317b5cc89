// Inflating an archive's zstd-compressed JSON Lines under the output cap.
#include "cli/archive_events.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "support/json.hpp"

namespace zarn::cli {
namespace {

std::string compress(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A frame that does not declare its size: streamed in pieces without a pledged size.
std::string compress_undeclared(const std::string& piece, size_t times) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::string out;
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  for (size_t i = 0; i <= times; ++i) {
    bool last = i == times;
    ZSTD_inBuffer in{piece.data(), last ? 0 : piece.size(), 0};
    ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      size_t left = ZSTD_compressStream2(c, &o, &in, mode);
      EXPECT_FALSE(ZSTD_isError(left));
      out.append(buf.data(), o.pos);
      if (last ? left == 0 : in.pos == in.size) break;
    }
  }
  ZSTD_freeCCtx(c);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

// A frame header declaring `declared` bytes, followed by one RLE block of 16 bytes.
std::string lying_frame(unsigned long long declared) {
  std::string f = "\x28\xb5\x2f\xfd";
  f += '\xc0';  // 8-byte content size, window descriptor present, no checksum, no dictionary
  f += '\x00';  // 1 KiB window
  for (int i = 0; i < 8; ++i) f += static_cast<char>((declared >> (8 * i)) & 0xff);
  unsigned header = 1 | (1 << 1) | (16 << 3);  // last block, RLE, 16 bytes
  for (int i = 0; i < 3; ++i) f += static_cast<char>((header >> (8 * i)) & 0xff);
  f += 'x';
  return f;
}

std::string inflate(const std::string& src, size_t cap, size_t* handed = nullptr) {
  std::string out;
  zstd_inflate(src, cap, [&](std::string_view p) { out.append(p); });
  if (handed) *handed = out.size();
  return out;
}

TEST(ZstdInflate, RoundTripsOneAndSeveralFrames) {
  EXPECT_EQ(inflate(compress("hello"), 100), "hello");
  EXPECT_EQ(inflate(compress("ab") + compress("cd"), 100), "abcd");
  // A skippable frame between them carries no output.
  std::string skip = std::string("\x50\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);
  EXPECT_EQ(inflate(compress("ab") + skip + compress("cd"), 100), "abcd");
  EXPECT_EQ(inflate(compress_undeclared("z", 5), 100), "zzzzz");
}

TEST(ZstdInflate, TheCapIsInclusive) {
  std::string exact(1000, 'a');
  EXPECT_EQ(inflate(compress(exact), 1000), exact);
  EXPECT_EQ(inflate(compress_undeclared(std::string(100, 'a'), 10), 1000), exact);
  // Output that ends exactly on a full output buffer, at the cap.
  size_t block = ZSTD_DStreamOutSize();
  std::string blocks(4 * block, 'b');
  EXPECT_EQ(inflate(compress_undeclared(std::string(block, 'b'), 4), blocks.size()).size(),
            blocks.size());
  EXPECT_EQ(inflate(compress_undeclared(std::string(block, 'b'), 4), 10 * block).size(),
            blocks.size());
}

TEST(ZstdInflate, ADeclaredSizeOverTheCapIsRefusedBeforeInflating) {
  size_t calls = 0;
  auto count = [&](std::string_view) { ++calls; };
  EXPECT_THROW(zstd_inflate(compress(std::string(1001, 'a')), 1000, count), InflateError);
  // Frames that each fit but together do not.
  EXPECT_THROW(
      zstd_inflate(compress(std::string(600, 'a')) + compress(std::string(600, 'b')), 1000, count),
      InflateError);
  // A header claiming a terabyte is refused from its header alone.
  std::string lie = lying_frame(1ull << 40);
  ASSERT_EQ(ZSTD_getFrameContentSize(lie.data(), lie.size()), 1ull << 40);
  try {
    zstd_inflate(lie, MAX_EVENTS_BYTES, count);
    ADD_FAILURE() << "no error";
  } catch (const InflateError& e) {
    EXPECT_NE(std::string(e.what()).find("declare 1099511627776 bytes"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(calls, 0u);
}

TEST(ZstdInflate, AnUndeclaredFrameStopsOneBytePastTheCap) {
  size_t handed = 0;
  EXPECT_THROW(zstd_inflate(compress_undeclared(std::string(100, 'a'), 11), 1000,
                            [&](std::string_view p) { handed += p.size(); }),
               InflateError);
  EXPECT_LE(handed, 1000u);
}

TEST(ZstdInflate, MalformedInput) {
  std::string good = compress(std::string(5000, 'q') + "tail");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not zstd", "{\"a\":1}\n"},
      {"cut short", good.substr(0, good.size() - 3)},
      {"header only", good.substr(0, 6)},
      {"garbage after the frame", good + "garbage"},
      {"one stray byte after the frame", good + "\x28"},
  };
  for (const auto& [name, data] : cases) {
    EXPECT_THROW(inflate(data, 1u << 20), InflateError) << name;
  }
}

TEST(EventLines, SplitsAtEveryLineEndAndSkipsBlankLines) {
  // Fed byte by byte too, so a CR LF split across pieces counts as one line end.
  std::string text =
      "{\"a\":1}\r\n\r\n  \t\n{\"b\":2}\r{\"c\":[3]}\n   {\"d\":\"\xc3\xa9\"}  \n\n"
      "{\"e\":null}";
  Json want = Json::parse(R"([{"a":1},{"b":2},{"c":[3]},{"d":"é"},{"e":null}])");
  EventLines whole;
  whole.feed(text);
  EXPECT_EQ(whole.finish(), want);
  EventLines bytes;
  for (char c : text) bytes.feed(std::string_view(&c, 1));
  EXPECT_EQ(bytes.finish(), want);
}

TEST(EventLines, ALineThatIsNotJsonNamesItsLine) {
  EventLines lines;
  try {
    lines.feed("{\"a\":1}\r\n\r\n{\"b\":\n");
    lines.finish();
    ADD_FAILURE() << "no error";
  } catch (const support::JsonError& e) {
    EXPECT_NE(std::string(e.what()).find("line 3 of the archive's events is not JSON"),
              std::string::npos)
        << e.what();
  }
}

TEST(ArchiveEvents, InflatesAndReads) {
  EXPECT_EQ(archive_events(compress("{\"x\":1}\n{\"y\":2}\n")),
            Json::parse(R"([{"x":1},{"y":2}])"));
  EXPECT_EQ(archive_events(compress("\n \n")), Json::array());
  EXPECT_THROW(archive_events(compress(std::string(2000, ' ')), 1000), InflateError);
}

}  // namespace
}  // namespace zarn::cli
