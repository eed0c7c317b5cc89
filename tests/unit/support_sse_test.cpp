/*
 * Feeds literal byte streams to SseReader and checks which events reach its callback, which retry
 * value it keeps, when it stops and when it throws. The field and event cases go through _read,
 * which flattens events to strings and runs each stream both whole and in one-byte pieces. The
 * retry, stopping and size-limit tests drive a reader directly, because they look at its return
 * values, its state or its exceptions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http.hpp"
#include "support/sse.hpp"

namespace zarn::support {
namespace {

using namespace std::string_literals;

// An event as "type|data|id", so a case's expectation reads on one line.
std::string _show(const SseEvent& e) { return e.type + "|" + e.data + "|" + e.id; }

// Feeds the stream whole, then again one byte at a time: a reader that only works when
// a line arrives in one piece fails the second pass.
std::vector<std::string> _read(const std::string& stream, const SseOptions& opt, size_t piece = 0) {
  std::vector<std::string> got;
  SseReader r(
      [&](const SseEvent& e) {
        got.push_back(_show(e));
        return true;
      },
      opt);
  if (piece == 0) {
    r.feed(stream);
  } else {
    // The step must be positive to advance, so a piece of 0 takes the branch above. substr cuts
    // the last piece to what is left.
    for (size_t i = 0; i < stream.size(); i += piece)
      r.feed(std::string_view(stream).substr(i, piece));
  }
  // The end is announced before the result is read, so an event that finish() wrongly delivered
  // would show up in the list.
  r.finish();
  return got;
}

SseOptions _turn_form() {
  SseOptions o;
  o.data_separator = "";
  o.space_after_colon = true;
  o.named_only = true;
  return o;
}

TEST(SseReader, ReadsFieldsAndEvents) {
  struct Case {
    const char* name;
    // One case holds a NUL inside its id. The s suffix keeps the bytes after it, where a plain C
    // string would end.
    std::string stream;
    std::vector<std::string> events;
    bool turn_form = false;
  } cases[] = {
      {.name = "data lines joined with a line feed",
       .stream = "data: a\ndata: b\n\n",
       .events = {"message|a\nb|"}},
      {.name = "named event", .stream = "event: delta\ndata: {}\n\n", .events = {"delta|{}|"}},
      {.name = "no space after the colon, one space removed",
       .stream = "data:x\n\ndata:  y\n\n",
       .events = {"message|x|", "message| y|"}},
      {.name = "a field name alone has an empty value",
       .stream = "data\n\n",
       .events = {"message||"}},
      {.name = "comments and unknown fields ignored",
       .stream = ": hi\nfoo: bar\ndata: a\n\n",
       .events = {"message|a|"}},
      {.name = "CRLF, CR and LF line ends",
       .stream = "data: a\r\ndata: b\rdata: c\n\r\n",
       .events = {"message|a\nb\nc|"}},
      {.name = "a CR then LF is one line end, two CRs two",
       .stream = "data: a\r\r",
       .events = {"message|a|"}},
      {.name = "no data: not an event",
       .stream = "event: ping\n\n\n\ndata: a\n\n",
       .events = {"message|a|"}},
      {.name = "the id sticks to later events, a NUL id is ignored",
       .stream = "id: 7\ndata: a\n\ndata: b\n\nid: x\0y\ndata: c\n\nid\ndata: d\n\n"s,
       .events = {"message|a|7", "message|b|7", "message|c|7", "message|d|"}},
      {.name = "an event without its blank line at the end is dropped",
       .stream = "data: a\n\ndata: b\n",
       .events = {"message|a|"}},
      {.name = "a leading byte order mark is skipped, a later one is not",
       .stream = "\xEF\xBB\xBF"
                 "data: a\n\n\xEF\xBB\xBF"
                 "data: b\n\n",
       .events = {"message|a|"}},
      {.name = "turn form: data lines joined with nothing",
       .stream = "event: delta\ndata: {\"text\":\ndata: \"hi\"}\n\n",
       .events = {"delta|{\"text\":\"hi\"}|"},
       .turn_form = true},
      {.name = "turn form: a named block without data is an event, data without a name is not",
       .stream = "event: retract\n\ndata: {}\n\n",
       .events = {"retract||"},
       .turn_form = true},
      {.name = "turn form: fields without the space are ignored",
       .stream = "event:delta\ndata: a\n\nevent: done\ndata:x\n\n",
       .events = {"done||"},
       .turn_form = true},
      {.name = "turn form: an open event at the end is dropped",
       .stream = "event: delta\ndata: a\n",
       .events = {},
       .turn_form = true},
  };
  for (const auto& c : cases) {
    SseOptions opt = c.turn_form ? _turn_form() : SseOptions{};
    EXPECT_EQ(_read(c.stream, opt), c.events) << c.name;
    // Here a CR arrives before the reader can know whether an LF follows, and a byte order mark
    // comes in three parts, yet the events must be the same.
    EXPECT_EQ(_read(c.stream, opt, 1), c.events) << c.name << " (byte by byte)";
  }
}

TEST(SseReader, RetryIsRangeChecked) {
  struct Case {
    const char* line;
    // -1 stands for no accepted value. The lines have no blank line after them, so the value must
    // be taken at the line end.
    long want;
  } cases[] = {
      {"retry: 1500\n", 1500},
      {"retry: 15s\n", -1},
      {"retry: -1\n", -1},
      {"retry: 99999999999999999999999\n", -1},
  };
  for (const auto& c : cases) {
    SseReader r([](const SseEvent&) { return true; });
    r.feed(c.line);
    EXPECT_EQ(r.retry_ms(), c.want) << c.line;
  }
}

TEST(SseReader, HandlerStopsTheReading) {
  int seen = 0;
  // The handler returns true for event 1 and false for event 2. Event 3 of the same feed and the
  // whole next feed must then go undelivered.
  SseReader r([&](const SseEvent&) { return ++seen < 2; });
  EXPECT_FALSE(r.feed("data: 1\n\ndata: 2\n\ndata: 3\n\n"));
  EXPECT_FALSE(r.feed("data: 4\n\n"));
  EXPECT_EQ(seen, 2);
}

TEST(SseReader, LinesAndEventsAreBounded) {
  SseOptions opt;
  // "data: " plus ten digits is exactly 16 bytes, and the X makes 17. The byte order mark case
  // passes with 19 bytes, so the mark is not counted.
  opt.max_line = 16;
  // The name of 9 with data of 10 and 5 already makes 24 before any separator and must fail, while
  // the same data without the name passes.
  opt.max_event = 24;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool fails;
  } cases[] = {
      {"a line at the cap", {"data: 0123456789\n\n"}, false},
      {"a line past the cap", {"data: 0123456789X\n"}, true},
      {"a line past the cap without its end", {"data: 01234", "56789X"}, true},
      {"a line at the cap after a byte order mark",
       {"\xEF\xBB\xBF"
        "data: 0123456789\n\n"},
       false},
      {"an event at the cap", {"data: 0123456789\ndata: 0123456789\n\n"}, false},
      {"an event past the cap", {"data: 0123456789\ndata: 0123456789\ndata: 0123\n"}, true},
      {"a name counts toward the event",
       {"event: 012345678\ndata: 0123456789\ndata: 01234\n"},
       true},
      {"the same data without the name", {"data: 0123456789\ndata: 01234\n\n"}, false},
      {"each event has its own bound",
       {"data: 0123456789\ndata: 0123\n\ndata: 0123456789\ndata: 0123\n\n"},
       false},
      {"comments are bounded as lines", {": 01234567890123456789\n"}, true},
  };
  for (const auto& c : cases) {
    SseReader r([](const SseEvent&) { return true; }, opt);
    try {
      for (const auto& p : c.pieces) r.feed(p);
      // Reached when no feed threw, so a case that should fail is caught here.
      EXPECT_FALSE(c.fails) << c.name;
    } catch (const TransportError& e) {
      EXPECT_TRUE(c.fails) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind, "RemoteProtocolError") << c.name;
    }
  }
}

}  // namespace
}  // namespace zarn::support
