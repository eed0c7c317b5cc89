// Inflating an archive's zstd-compressed JSON Lines under the output cap.
#include "cli/archive_events.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/output.hpp"
#include "support/json.hpp"
#include "support/yaml.hpp"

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

// A frame of unknown size whose header asks for a window of 2^window_log bytes, followed
// by one RLE block of 16 bytes.
std::string wide_window_frame(int window_log) {
  std::string f = "\x28\xb5\x2f\xfd";
  f += '\x00';                                     // no content size, window descriptor present
  f += static_cast<char>((window_log - 10) << 3);  // exponent only
  unsigned header = 1 | (1 << 1) | (16 << 3);      // last block, RLE, 16 bytes
  for (int i = 0; i < 3; ++i) f += static_cast<char>((header >> (8 * i)) & 0xff);
  f += 'x';
  return f;
}

TEST(ZstdInflate, TheWindowAFrameMayAskForIsBounded) {
  // A frame of unknown size makes the decoder reserve the window its header names: zstd's
  // limit of 2^27 bytes bounds what a few bytes can claim, and a streamed frame, which
  // names its compressor's window whatever its size, still reads under a small cap.
  const struct {
    int window_log;
    size_t cap;
    bool inflates;
  } cases[] = {
      {.window_log = 21, .cap = 100, .inflates = true},
      {.window_log = 27, .cap = MAX_EVENTS_BYTES, .inflates = true},
      {.window_log = 28, .cap = MAX_EVENTS_BYTES, .inflates = false},
      {.window_log = 31, .cap = MAX_EVENTS_BYTES, .inflates = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "window 2^" << c.window_log << ", cap " << c.cap);
    std::string frame = wide_window_frame(c.window_log);
    for (bool pieces : {false, true}) {
      std::string out;
      auto sink = [&](std::string_view p) { out.append(p); };
      auto run = [&] {
        if (!pieces) return zstd_inflate(frame, c.cap, sink);
        ZstdStream s(c.cap, sink);
        for (char ch : frame) s.feed(std::string_view(&ch, 1));
        s.finish();
      };
      if (c.inflates) {
        run();
        EXPECT_EQ(out, std::string(16, 'x'));
      } else {
        EXPECT_THROW(run(), InflateError);
        EXPECT_EQ(out, "");
      }
    }
  }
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

// ---- streaming inflate ---------------------------------------------------------------------

// A region of address space inflated into in place, checking the inflater's promises: the
// bytes it commits follow each other, and the start of what it still reads only moves on,
// never past what it wrote.
class RegionTarget : public InflateTarget {
 public:
  explicit RegionTarget(size_t size) : size_(size) {
    map_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                -1, 0);
    EXPECT_NE(map_, MAP_FAILED);
  }
  ~RegionTarget() override { munmap(map_, size_); }
  std::span<char> region() override { return {static_cast<char*>(map_), size_}; }
  void commit(size_t n) override {
    len_ += n;
    EXPECT_LE(len_, size_);
  }
  void keep_from(size_t offset) override {
    EXPECT_GE(offset, keep_);
    EXPECT_LE(offset, len_ + INFLATE_ROOM);
    keep_ = offset;
  }
  std::string text() const { return std::string(static_cast<const char*>(map_), len_); }

 private:
  void* map_;
  size_t size_;
  size_t len_ = 0;
  size_t keep_ = 0;
};

// The input fed in pieces of `step` bytes (0: whole), to a sink or in place.
std::string stream(const std::string& src, size_t cap, size_t step, bool in_place = false) {
  std::string out;
  std::optional<RegionTarget> target;
  std::optional<ZstdStream> z;
  if (in_place) {
    z.emplace(cap, target.emplace(cap + INFLATE_ROOM));
  } else {
    z.emplace(cap, [&](std::string_view p) { out.append(p); });
  }
  if (step == 0) {
    z->feed(src);
  } else {
    for (size_t i = 0; i < src.size(); i += step) z->feed(std::string_view(src).substr(i, step));
  }
  z->finish();
  return in_place ? target->text() : out;
}

std::string stream_error(const std::string& src, size_t cap, size_t step, bool in_place = false) {
  try {
    stream(src, cap, step, in_place);
  } catch (const InflateError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ZstdStream, GivesTheSameBytesWhateverThePieces) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "{\"n\": " + std::to_string(i) + "}\n";
  std::string skip = std::string("\x50\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);
  std::string empty_skip = std::string("\x5f\x2a\x4d\x18\x00\x00\x00\x00", 8);
  struct Case {
    const char* what;
    std::string src;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one frame", compress(big), big},
      {"frames and skippable frames", skip + compress("ab") + empty_skip + compress("cd") + skip,
       "abcd"},
      {"an empty frame", compress("") + compress("x"), "x"},
      {"undeclared", compress_undeclared("zz", 40000), std::string(80000, 'z')},
  };
  for (const auto& c : cases) {
    for (bool in_place : {false, true}) {
      for (size_t step : {0, 1, 7, 65536}) {
        EXPECT_EQ(stream(c.src, 1u << 20, step, in_place), c.want)
            << c.what << " in pieces of " << step << (in_place ? ", in place" : "");
      }
    }
  }
}

TEST(ZstdStream, RefusesWhatTheWholeBufferFormRefuses) {
  std::string good = compress(std::string(5000, 'q') + "tail");
  struct Case {
    const char* what;
    std::string src;
    size_t cap;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", "", 100, "the archive's events are empty, not zstd-compressed data"},
      {"not zstd", "{\"a\":1}\n", 100, "the archive's events are not zstd-compressed"},
      {"garbage after a frame", compress("ab") + "garbage", 100,
       "the archive's events hold bytes that are no zstd frame at offset " +
           std::to_string(compress("ab").size())},
      {"cut short", good.substr(0, good.size() - 3), 1u << 20,
       "the archive's events end inside a zstd frame"},
      {"header only", good.substr(0, 3), 1u << 20, "the archive's events end inside a zstd frame"},
      {"a declared size over the cap", lying_frame(1ull << 40), MAX_EVENTS_BYTES,
       "the archive's events declare 1099511627776 bytes, more than the limit of 268435456 bytes"},
      {"declared sizes that add up past the cap",
       compress(std::string(600, 'a')) + compress(std::string(600, 'b')), 1000,
       "the archive's events declare 1200 bytes, more than the limit of 1000 bytes"},
      {"undeclared output past the cap", compress_undeclared(std::string(100, 'a'), 11), 1000,
       "the archive's events decompress to more than the limit of 1000 bytes"},
  };
  for (const auto& c : cases) {
    for (bool in_place : {false, true}) {
      for (size_t step : {0, 1, 5}) {
        EXPECT_EQ(stream_error(c.src, c.cap, step, in_place), c.message)
            << c.what << " in pieces of " << step << (in_place ? ", in place" : "");
      }
    }
  }
  for (bool in_place : {false, true}) {
    // The cap itself is allowed, and a window too wide for the decoder is refused.
    EXPECT_EQ(stream(compress_undeclared(std::string(100, 'a'), 10), 1000, 3, in_place).size(),
              1000u);
    EXPECT_EQ(stream(wide_window_frame(27), MAX_EVENTS_BYTES, 0, in_place), std::string(16, 'x'));
    EXPECT_EQ(stream_error(wide_window_frame(28), MAX_EVENTS_BYTES, 0, in_place),
              "the archive's events do not decompress (Frame requires too much memory for "
              "decoding)");
  }
  // A frame that declares more than the room the frames before it left is past the cap.
  std::string after =
      compress_undeclared(std::string(100, 'a'), 6) + compress(std::string(500, 'b'));
  for (bool in_place : {false, true}) {
    EXPECT_EQ(stream_error(after, 1000, 0, in_place),
              "the archive's events decompress to more than the limit of 1000 bytes");
  }
}

// ---- writing events -------------------------------------------------------------------------

// What the writer puts on a descriptor when `feed` has fed it.
std::string written_by(EventForm form, std::optional<std::string> meeting,
                       const std::function<void(EventWriter&)>& feed, size_t buffer = 7) {
  // A file, not a pipe: a large text must not wait for a reader.
  std::unique_ptr<FILE, int (*)(FILE*)> file(tmpfile(), fclose);
  EXPECT_NE(file, nullptr);
  int fd = fileno(file.get());
  std::string got;
  {
    support::FdOut out(fd, buffer);  // by default a tiny one, to cross its edges too
    EventWriter w(out, form, meeting);
    feed(w);
    w.finish();
  }
  char buf[4096];
  for (ssize_t n; (n = pread(fd, buf, sizeof buf, static_cast<off_t>(got.size()))) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string written(EventForm form, const Json& events, std::optional<std::string> meeting) {
  return written_by(form, meeting, [&](EventWriter& w) {
    for (const auto& e : events) w.event(e);
  });
}

TEST(EventWriter, WritesWhatTheWholeDocumentWouldPrint) {
  const std::vector<Json> lists = {
      Json::array(),
      Json::parse(R"([{"seq": 1}])"),
      Json::parse(R"([{"seq": 1, "type": "joined", "who": "Zoë 😀"},
                      {"b": [1, 2.5, {"z": null, "a": []}], "a": {}, "text": "two\nlines\n\n"},
                      {"long": "a long line of text that goes on and on well past the yaml writer's width of eighty"},
                      [1, "x"], "plain", 12, null, {"yes": "no", "on": "1e3", "": "-"}])"),
  };
  for (const Json& events : lists) {
    for (const auto& meeting :
         {std::optional<std::string>("mtg_1"), std::optional<std::string>("mtg: \"odd\" é"),
          std::optional<std::string>()}) {
      Json doc = Json::object();
      if (meeting) doc["meeting"] = *meeting;
      doc["events"] = events;
      EXPECT_EQ(written(EventForm::Json, events, meeting), support::json_pretty(doc) + "\n")
          << events.dump();
      EXPECT_EQ(written(EventForm::Yaml, events, meeting), to_yaml(doc) + "\n") << events.dump();
      std::string lines;
      for (const auto& e : events) lines += support::json_line(e) + "\n";
      EXPECT_EQ(written(EventForm::Lines, events, meeting), lines) << events.dump();
    }
  }
}

// Lines are rewritten straight from their text where they can be; the result must be what
// reading them as values and writing those gives, byte for byte, or the same failure.
TEST(EventWriter, ALineWritesWhatItsValueWould) {
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  std::vector<std::string> lines = {
      R"({"seq": 1, "type": "said", "at": "2024-05-01T10:00:00Z", "who": "user_3"})",
      R"({"at":"2024-05-01T10:00:00Z","seq":1,"type":"said","who":"user_3"})",
      R"({"n": [1.0, 1e5, -0, -0.0, 1E+2, 5e-324, 123456789012345678901234567890]})",
      "{\"ab\": 1, \"a\": 2, \"abc\": {\"y\": 1, \"x\": {\"b\": [], \"a\": {}}}, \"\": 0}",
      "{\"a\": {\"k\": 1, \"k\": 2}, \"b\": 3}",
      R"({"z": {"y": [3, {"b": 1, "a": 2}], "x": {}}, "a": [], "m": [[], {}, [1]]})",
      "{\"text\":\"q\\\" b\\\\ s\\/ \\b\\f\\n\\r\\t \\u0001\\u001f \\u00e9\\u20AC \\u0041\"}",
      "{\"pair\":\"\\ud83d\\ude00\", \"lone\": \"\\udc00\"}",
      "{\"raw\":\"Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"}",
      "{\"bad\":\"\xff\xfe x\", \"overlong\": \"\xc0\xaf\"}",
      "{\"ctl\":\"a\x01"
      "b\"}",
      R"({"n": [0, -1, 123456789012345678, -123456789012345678, 1234567890123456789]})",
      R"({"n": [-0, 1.5, 1e2, 1E-7, -0.0, 2.5e+300, 0.1, 100000.0, 1e16]})",
      R"({"big": 1e400})",
      R"({"a": 1, "a": 2})",
      R"({"b": 1, "a": 2, "b": 3})",
      "{\"a\\u0062\": 1, \"aa\": 2}",
      "{\"\xc3\xa9\": 1, \"z\": 2, \"a\": 3}",
      " \t{ \"a\" : [ 1 , 2 ] , \"b\" : true , \"c\" : false , \"d\" : null } \r",
      R"([1, "x", null])",
      R"("just text")",
      "12",
      deep,
      R"({"a": 1} x)",
      R"({"a": 01})",
      R"({"a": 1.})",
      R"({"a": tru})",
      R"({"a" 1})",
      R"({"a": [1,]})",
  };
  // Every byte that needs a look of its own, at each place around the rewriter's 8- and
  // 16-byte steps, in values, in long keys and in lines that end soon after.
  const std::vector<std::string> specials = {
      "\\\"",           "\\\\",     "\\/",          "\\u00e9",          "\\u0000",
      "\\ud83d\\ude00", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f",
      "\x01",           "\xc3",     "\\n"};
  for (const std::string& special : specials) {
    for (std::size_t at : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33}) {
      std::string text = std::string(at, 'a') + special + std::string(40 - at % 3 * 19, 'b');
      lines.push_back("{\"zz\": \"" + text + "\", \"k" + std::string(at, 'k') + "\": 1.0, " +
                      "\"k\": [1e5, -0, \"" + text + "\"]}");
      lines.push_back("{\"t\": \"" + std::string(at, 'a') + special + "\"}");
    }
  }
  auto outcome = [](EventForm form, const std::function<void(EventWriter&)>& feed) {
    try {
      return written_by(form, "m", feed);
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  for (EventForm form : {EventForm::Lines, EventForm::Json, EventForm::Yaml}) {
    for (const std::string& line : lines) {
      std::string fast = outcome(form, [&](EventWriter& w) {
        w.line(line, 7);
        w.line(line, 8);
      });
      std::string general = outcome(form, [&](EventWriter& w) {
        w.event(parse_event(line, 7));
        w.event(parse_event(line, 8));
      });
      EXPECT_EQ(fast, general) << line;
    }
  }
}

TEST(EventLines, HandsEachLineWithItsNumberAndCopiesNothingWhole) {
  std::vector<std::pair<std::string, size_t>> got;
  EventLines lines([&](std::string_view t, size_t n) { got.emplace_back(std::string(t), n); });
  lines.feed("  a \r\n\nb\rc");
  lines.feed("d\n");
  EXPECT_EQ(lines.finish(), Json::array());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, size_t>>{{"a", 1}, {"b", 3}, {"cd", 4}}));
}

// ---- the pipeline --------------------------------------------------------------------------

// What the text gives written one line at a time, or the failure's message.
std::string serial(EventForm form, const std::string& text, size_t buffer = 7) {
  try {
    return written_by(
        form, "m",
        [&](EventWriter& w) {
          EventLines lines([&](std::string_view t, size_t n) { w.line(t, n); });
          lines.feed(text);
          lines.finish();
        },
        buffer);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// The same through the pipeline, fed in pieces of `step` (in place when odd, copied else).
std::string piped(EventForm form, const std::string& text, unsigned workers, size_t batch,
                  size_t step) {
  try {
    return written_by(form, "m", [&](EventWriter& w) {
      EventPipeline p(w, form, workers, batch);
      for (size_t i = 0; i < text.size(); i += step) {
        std::string_view piece = std::string_view(text).substr(i, step);
        if (step % 2 == 1) {
          std::span<char> room = p.space();
          size_t n = std::min(room.size(), piece.size());
          std::memcpy(room.data(), piece.data(), n);
          p.commit(n);
          p.feed(piece.substr(n));
        } else {
          p.feed(piece);
        }
      }
      p.finish();
    });
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string sample_lines(size_t n, const std::string& bad_at = "") {
  const std::vector<std::string> ends = {"\n", "\r\n", "\r", "\n\n", " \t\r\n"};
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    if (i == n / 2 && !bad_at.empty()) text += bad_at;
    switch (i % 4) {
      case 0:
        text += "{\"seq\": " + std::to_string(i) + ", \"type\": \"said\", \"at\": \"x\"}";
        break;
      case 1:
        text += "{\"big\": 123456789012345678901234567890, \"text\": \"Zo\u00eb\"}";
        break;
      case 2:
        text += "  [" + std::to_string(i) + ", {\"b\": [], \"a\": {}}]";
        break;
      default:
        text += "{\"long\": \"" + std::string(i % 300, 'w') + "\"}";
    }
    text += ends[i % ends.size()];
  }
  return text;
}

// Worker threads format batches out of order; what they write must be what one thread
// writes, byte for byte, however the text is cut into batches and pieces.
TEST(EventPipeline, WritesWhatOneLineAtATimeWrites) {
  std::string long_line = "{\"huge\": \"" + std::string(5000, 'h') + "\"}\n";
  const std::vector<std::string> texts = {"",
                                          "\n\n",
                                          "{\"a\": 1}",
                                          "{\"a\": 1}\r",
                                          "{\"a\": 1}\r\n{\"b\": 2}",
                                          sample_lines(150),
                                          long_line + sample_lines(20) + long_line};
  for (EventForm form : {EventForm::Lines, EventForm::Json, EventForm::Yaml}) {
    for (const std::string& text : texts) {
      std::string want = serial(form, text);
      ASSERT_EQ(want.rfind("error", 0), std::string::npos) << want;
      for (unsigned workers : {0u, 1u, 3u}) {
        for (size_t batch : {1, 97, 1 << 18}) {
          for (size_t step : {1, 61, 1 << 20}) {
            if (step == 1 && text.size() > 100) continue;  // slow, and 61 shows the same
            EXPECT_EQ(piped(form, text, workers, batch, step), want)
                << "workers " << workers << ", batch " << batch << ", step " << step;
          }
        }
      }
    }
  }
}

TEST(EventPipeline, NamesTheFirstLineThatIsNotJsonAsOneThreadWould) {
  for (const std::string& bad :
       {std::string("{\"a\": tru}\n"), std::string("{\"a\":\r"), std::string("x\ny\n")}) {
    std::string text = sample_lines(300, bad);
    std::string want = serial(EventForm::Lines, text);
    ASSERT_EQ(want.rfind("error: line ", 0), 0u) << want;
    for (unsigned workers : {0u, 1u, 3u}) {
      for (size_t batch : {1, 97, 1 << 18}) {
        EXPECT_EQ(piped(EventForm::Lines, text, workers, batch, 64), want)
            << "workers " << workers << ", batch " << batch;
      }
    }
  }
}

// Compressed with a window of 2^window_log bytes.
std::string compress_window(const std::string& data, int window_log) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log)));
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1)));
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  EXPECT_FALSE(ZSTD_isError(n));
  ZSTD_freeCCtx(c);
  out.resize(n);
  return out;
}

// Inflated in place, the text runs through many of the region's pieces (small ones here),
// whose pages are reused behind the decoder's window while workers still read the batches
// after them: what is written must still be what one thread writes, byte for byte.
TEST(EventPipeline, InflatedInPlaceWritesWhatOneLineAtATimeWrites) {
  // Meeting-like events (the shape the rewriter takes without the general reader), with the
  // odd shapes of sample_lines now and then.
  std::string events;
  for (size_t i = 0; events.size() < (size_t{2} << 20); ++i) {
    events += "{\"seq\": " + std::to_string(i) + ", \"type\": \"said\", \"who\": \"user_" +
              std::to_string(i % 12) + "\", \"text\": \"" + std::string(i % 90, 'a' + i % 26) +
              "\"}\n";
    if (i % 5000 == 0) events += sample_lines(8);
  }
  std::string blank;  // a few bytes that inflate to megabytes, in one call had it no limit
  for (int i = 0; i < 2048; ++i) blank += std::string(1023, ' ') + "\n";
  blank += sample_lines(8);
  for (const std::string* text : {&events, &blank}) {
    std::string compressed = compress_window(*text, 18);
    for (EventForm form : {EventForm::Lines, EventForm::Json}) {
      std::string want = serial(form, *text, 1 << 16);
      ASSERT_EQ(want.rfind("error", 0), std::string::npos) << want;
      for (unsigned workers : {0u, 3u}) {
        std::string got = written_by(
            form, "m",
            [&](EventWriter& w) {
              EventPipeline p(w, form, workers, 1 << 14, MAX_EVENTS_BYTES + INFLATE_ROOM, 1 << 16);
              ZstdStream z(MAX_EVENTS_BYTES, p);
              for (size_t i = 0; i < compressed.size(); i += 65536) {
                z.feed(std::string_view(compressed).substr(i, 65536));
              }
              z.finish();
              p.finish();
            },
            1 << 16);
        EXPECT_TRUE(got == want) << "workers " << workers << ", " << got.size() << " bytes of "
                                 << want.size();
      }
    }
  }
}

TEST(EventPipeline, DrainWritesTheWholeLinesSoFar) {
  std::string got = written_by(EventForm::Lines, "m", [&](EventWriter& w) {
    EventPipeline p(w, EventForm::Lines, 2, 8);
    p.feed("{\"b\": 1, \"a\": 2}\n[1]\n{\"cut");
    p.drain();
    EXPECT_EQ(w.finish(), 2u);
  });
  EXPECT_EQ(got, "{\"a\":2,\"b\":1}\n[1]\n");
}

}  // namespace
}  // namespace zarn::cli
