// Reading segment files as a stream: the same verdicts as reading them whole, whatever the
// chunking, and rows given before the file has been read to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "auditchain/canonical.hpp"
#include "auditchain/checker.hpp"
#include "auditchain/issue.hpp"
#include "auditchain/records.hpp"
#include "auditchain/segment.hpp"
#include "auditchain/text.hpp"

namespace zarn::auditchain {
namespace {

// Compares three ways of reading the same compressed bytes: SegmentReader pulling small chunks,
// feed_segment_parallel with one or three workers, and read_segment on the whole file. A table
// gives each input its expected rows or error, and the chain check's findings from a serial feed
// are the reference for the parallel ones. The last test watches how much of a file has been
// handed out when its first row arrives. The byte sources keep references to the caller's bytes
// and position, so both must outlive the reader.
const std::string HEADER = R"({"format":"halvory-audit-segment","last_hash":"h","version":1})";

// Equality covers both members, so an outcome with an error matches only when its rows are empty
// too; read_chunked clears them for that reason.
struct Outcome {
  std::vector<std::string> rows;  // canonical
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

// Lines longer than this fail a segment.
constexpr size_t MAX_LINE = 4096;

// Returns 0 once all bytes are handed out, which is the end of the input. The position never
// passes the size, so the unsigned subtraction cannot wrap.
ByteSource chunks_of(const std::string& bytes, size_t& at, size_t chunk) {
  return [&bytes, &at, chunk](char* buf, size_t n) {
    size_t got = std::min({n, chunk, bytes.size() - at});
    std::memcpy(buf, bytes.data() + at, got);
    at += got;
    return got;
  };
}

// Reads bytes handing out at most chunk bytes per pull.
Outcome read_chunked(const std::string& bytes, size_t chunk, std::optional<uint64_t> limit) {
  size_t at = 0;
  SegmentReader r(chunks_of(bytes, at, chunk), limit, MAX_LINE);
  Outcome o;
  Value row;
  while (r.next(row)) o.rows.push_back(canonical(row));
  // next() returns false both at the end and on a failure, so only error(), read after the loop,
  // tells the two apart.
  o.error = r.error();
  // Holds for failing inputs as well: after a bad line the reader must still pull the rest.
  EXPECT_EQ(at, bytes.size()) << "the whole file is read, for its digest";
  if (o.error) o.rows.clear();  // rows given before a failure are not the segment's
  return o;
}

// What a feed left behind: rows fed, the findings, and the segment's verdict.
std::string summary(ChainCheck& check, int64_t lines, const std::optional<std::string>& error) {
  // One string holds the counts, the findings in their order and the error, so a single comparison
  // covers everything and a mismatch prints readably.
  ChainReport r = check.report();
  std::string out = std::to_string(lines) + " lines, " + std::to_string(r.rows) + " rows, " +
                    std::to_string(r.finding_count) + " findings: " + error.value_or("-") + "\n";
  for (const Finding& f : r.findings) out += f.kind + " " + f.message + "\n";
  return out;
}

TEST(SegmentReaderTest, VerdictsAndTheirPrecedence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint64_t> limit;
    Outcome want;
  };
  const std::string two = HEADER + "\n{\"id\":1}\n{\"id\":2}\n";
  std::string trailing = gzip_compress(two) + "x";
  // The extra byte comes after a complete gzip member and does not start another one.
  std::string truncated = gzip_compress(two + std::string(5000, ' ') + "[1,2]\n");
  // A gzip trailer is 8 bytes, so cutting 9 also takes the last byte of the compressed data. The
  // last line, 5,005 characters, is over MAX_LINE as well, yet the stream's error is the one
  // expected.
  truncated.resize(truncated.size() - 9);
  std::string damaged =
      gzip_compress(HEADER + "\n\"\xc3\xa9\"\n" + std::string(5000, ' ') + "[1]\n");
  damaged.resize(damaged.size() - 9);
  // Enough rows for many batches of lines, then the same with a bad line far in.
  ChainWriter w("k");
  std::vector<Value> chained;
  for (int i = 0; i < 1200; ++i)
    chained.push_back(w.row("agent.step", Value("a"), Value::object({{"n", Value(i)}})));
  // The edit comes after the writer made the row, so it is a matter for the chain check. To the
  // reader the row is still good JSON, and all 1,200 rows are expected back.
  chained[600].set("actor", Value("mallory"));
  std::string chained_text = HEADER + "\n";
  std::vector<std::string> chained_rows;
  for (const Value& r : chained) {
    chained_rows.push_back(canonical(chain_row(r)));
    chained_text += chained_rows.back() + "\n";
  }
  std::string bad_far = chained_text;
  // The position just after the first newline past the middle is the start of a line, so the bad
  // text becomes a line of its own and splits no row.
  size_t bad_at = bad_far.find('\n', bad_far.size() / 2) + 1;
  bad_far.insert(bad_at, "{nope\n");
  std::string bad_line =
      std::to_string(std::count(bad_far.begin(), bad_far.begin() + ptrdiff_t(bad_at), '\n') + 1);
  auto reads = [](const char* name, std::string bytes, std::vector<std::string> rows,
                  std::optional<uint64_t> limit = std::nullopt) {
    return Case{name, std::move(bytes), limit, Outcome{std::move(rows), std::nullopt}};
  };
  auto fails = [](const char* name, std::string bytes, std::string error,
                  std::optional<uint64_t> limit = std::nullopt) {
    return Case{name, std::move(bytes), limit, Outcome{{}, std::move(error)}};
  };
  const std::vector<Case> cases = {
      reads("LF lines, an empty line skipped", gzip_compress(HEADER + "\n{\"id\":1}\n\n[3]"),
            {R"({"id":1})", "[3]"}),
      reads("CR and CR LF line ends", gzip_compress(HEADER + "\r\n{\"id\":1}\r{\"id\":2}\r\n\r\n"),
            {R"({"id":1})", R"({"id":2})"}),
      reads("two gzip members", gzip_compress(HEADER + "\n") + gzip_compress("[1]\n"), {"[1]"}),
      reads("exactly the limit", gzip_compress(two), {R"({"id":1})", R"({"id":2})"}, two.size()),
      fails("one byte past the limit", gzip_compress(two),
            "it unpacks to more than " + group_thousands(int64_t(two.size()) - 1) + " bytes",
            two.size() - 1),
      fails("no line", gzip_compress(""), "empty archive segment"),
      fails("not gzip", "plain", "not a gzip file"),
      fails("trailing bytes", trailing, "trailing data after the gzip stream"),
      fails("an empty header line", gzip_compress("\n[1]\n"), "its header line is not JSON"),
      fails("another format", gzip_compress("{\"format\":\"x\"}\n[1]\n"),
            "not a Halvory audit archive segment"),
      fails("a line that is not JSON, numbered with the empty lines",
            gzip_compress(HEADER + "\n\n{\"id\":1}\n{nope\n[2]\n"),
            "line 4 is not JSON (expecting property name in double quotes at offset 1)"),
      fails("a byte that is not ASCII, after a line that is not JSON",
            gzip_compress(HEADER + "\n{nope\n" + std::string(70000, ' ') + "\"\xc3\xa9\"\n"),
            "it is not ASCII text"),
      fails("a damaged stream, after a byte that is not ASCII", damaged, "truncated gzip stream"),
      fails("a truncated stream after rows", truncated, "truncated gzip stream"),
      reads("chained rows, one of them edited", gzip_compress(chained_text), chained_rows),
      fails("a line that is not JSON after many rows", gzip_compress(bad_far),
            "line " + bad_line +
                " is not JSON (expecting property name in double quotes at offset 1)"),
      fails("a line longer than any row",
            gzip_compress(HEADER + "\n[1]\n\"" + std::string(MAX_LINE, 'x') + "\"\n[2]\n"),
            "line 3 is longer than any row this verifier reads"),
      fails("a header longer than any row", gzip_compress(std::string(MAX_LINE + 1, ' ') + "\n"),
            "line 1 is longer than any row this verifier reads"),
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t(1), size_t(7), size_t(1) << 20}) {
      EXPECT_EQ(read_chunked(c.bytes, chunk, c.limit), c.want) << c.name << ", chunk " << chunk;
    }
    // Parsed on worker threads, the rows are fed as a one-thread read feeds them.
    for (size_t chunk : {size_t(7), size_t(1) << 20}) {
      size_t at = 0;
      SegmentReader one(chunks_of(c.bytes, at, chunk), c.limit, MAX_LINE);
      ChainCheck serial;
      Value row;
      int64_t lines = 0;
      while (one.next(row)) feed_value(serial, 2 + lines++, row, "seg");
      std::string want = summary(serial, lines, one.error());
      for (unsigned workers : {1u, 3u}) {
        // The source advances this shared position, so each run has to start it again from zero.
        at = 0;
        SegmentReader r(chunks_of(c.bytes, at, chunk), c.limit, MAX_LINE);
        ChainCheck check;
        int64_t fed = feed_segment_parallel(check, r, "seg", workers);
        EXPECT_EQ(summary(check, fed, r.error()), want)
            << c.name << ", " << workers << " workers, chunk " << chunk;
        EXPECT_EQ(at, c.bytes.size()) << c.name;
      }
    }
    // The whole-file reader gives the same verdict (it takes lines of any length).
    if (std::string_view(c.name).find("longer than any row") != std::string_view::npos) continue;
    // A failure arrives here as an exception. A case that expects rows has no error to equal the
    // message, so an unexpected throw fails the comparison too.
    try {
      SegmentContent whole = read_segment(c.bytes, c.limit);
      EXPECT_FALSE(c.want.error) << c.name;
      EXPECT_EQ(whole.rows.size(), c.want.rows.size()) << c.name;
    } catch (const SegmentError& e) {
      EXPECT_EQ(std::optional<std::string>(e.what()), c.want.error) << c.name;
    }
  }
}

TEST(SegmentReaderTest, RowsArriveBeforeTheFileIsRead) {
  ChainWriter w("k");
  std::vector<Value> rows;
  for (int i = 0; i < 3000; ++i)
    rows.push_back(w.row("agent.step", Value("a"), Value::object({{"n", Value(i)}})));
  WrittenSegment seg = write_segment(rows, "t");
  size_t handed = 0;
  SegmentReader r(
      [&](char* buf, size_t n) {
        size_t got = std::min({n, size_t(4096), seg.bytes.size() - handed});
        std::memcpy(buf, seg.bytes.data() + handed, got);
        handed += got;
        return got;
      },
      MAX_SEGMENT_BYTES);
  Value row;
  // This one call has to get through the header line as well as the first row.
  ASSERT_TRUE(r.next(row));
  EXPECT_EQ(row, chain_row(rows[0]));
  EXPECT_LT(handed, seg.bytes.size() / 4) << "the first row waits for no more than its own bytes";
  // Starts at 1 because the first row was already taken above.
  size_t n = 1;
  while (r.next(row)) ++n;
  EXPECT_EQ(n, rows.size());
  EXPECT_EQ(r.error(), std::nullopt);
  EXPECT_EQ(r.header(), seg.header);
}

}  // namespace
}  // namespace zarn::auditchain
