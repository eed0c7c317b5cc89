// The chain checker: each fault is named with its kind, row and sentence, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "auditchain/checker.hpp"
#include "auditchain/issue.hpp"
#include "auditchain/json_read.hpp"
#include "auditchain/records.hpp"
#include "auditchain/segment.hpp"
#include "support/audit_finding_print.hpp"

namespace zarn::auditchain {

namespace {

// The key that chain() and most writers here sign with. A walk that is not given it can still
// check hashes and links, but counts signatures as unchecked.
const std::string KEY = "the-evidence-key";

// Builds n linked rows with ids counting up from first. The writer carries the link from one row
// to the next, so the rows must be made in order. The note holds non-ASCII text so that hashing
// also passes through the escapes.
std::vector<Value> chain(int n, const std::string& key = KEY, int64_t first = 1) {
  ChainWriter w(key, first);
  std::vector<Value> rows;
  for (int i = 0; i < n; ++i)
    rows.push_back(w.row("ticket.update", Value("alice"),
                         Value::object({{"n", Value(i)}, {"note", Value("é😀")}})));
  return rows;
}

std::vector<Finding> findings(const ChainReport& r) { return r.findings; }

// An id of nullopt stands for a fault that cannot be tied to a row number, such as a line that is
// no row.
Finding F(const char* kind, std::optional<int64_t> id, std::string message) {
  return Finding{kind, id, std::move(message)};
}

// With no further arguments the walk starts from GENESIS and has neither key nor anchor, which is
// why key_id is empty.
TEST(ChainCheckTest, IntactChain) {
  auto rows = chain(5);
  ChainReport r = verify_rows(rows);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.rows, 5);
  EXPECT_EQ(r.first_id, 1);
  EXPECT_EQ(r.last_id, 5);
  EXPECT_EQ(r.first_prev_hash, Value(GENESIS));
  EXPECT_EQ(r.head_hash, rows.back()["row_hash"]);
  EXPECT_EQ(r.key_id, "");
}

// No rows is a valid walk: nothing was seen, so the ids are unset and the head is null. With an
// anchor the same walk fails, because it ends without having passed through #3.
TEST(ChainCheckTest, EmptyWalk) {
  ChainReport r = verify_rows({});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.rows, 0);
  EXPECT_FALSE(r.first_id);
  EXPECT_TRUE(r.head_hash.is_null());
  Value anchor = parse_json(R"({"id":3,"row_hash":"h","at":"then"})");
  ChainReport pinned = verify_rows({}, Value(GENESIS), std::nullopt, &anchor);
  EXPECT_FALSE(pinned.ok);
  EXPECT_EQ(pinned.anchor->state, "broken");
  EXPECT_EQ(findings(pinned),
            std::vector<Finding>{F("anchor", 3,
                                   "the chain no longer passes through checkpoint #3, anchored "
                                   "outside the database at then — the history before it was "
                                   "rewritten, or its checkpoints deleted")});
}

// One finding and not two: #3 is checked against the hash that #2 states, not against one
// recomputed from its content, so the link after the edited row still holds.
TEST(ChainCheckTest, EditARow) {
  auto rows = chain(3);
  rows[1].set("actor", Value("mallory"));
  EXPECT_EQ(findings(verify_rows(rows)),
            std::vector<Finding>{F("edited", 2,
                                   "#2 was changed after it was written — its content no longer "
                                   "matches its hash")});
}

// The walk holds #1's hash when #3 arrives with #2's hash as its prev_hash, so the gap is reported
// on the first row after it.
TEST(ChainCheckTest, DeleteARow) {
  auto rows = chain(3);
  rows.erase(rows.begin() + 1);
  EXPECT_EQ(findings(verify_rows(rows)),
            std::vector<Finding>{F("missing", 3,
                                   "#3 does not link to #1 — a row was deleted, inserted or moved "
                                   "here")});
}

// The order is now 1, 3, 2. #3 carries #2's hash but follows #1; #2 then has a lower id than the
// row before it and carries #1's hash while the walk holds #3's. No row is reported as edited,
// because the contents still match their own hashes.
TEST(ChainCheckTest, SwapTwoRows) {
  auto rows = chain(3);
  std::swap(rows[1], rows[2]);
  EXPECT_EQ(
      findings(verify_rows(rows)),
      (std::vector<Finding>{
          F("missing", 3, "#3 does not link to #1 — a row was deleted, inserted or moved here"),
          F("reordered", 2, "#2 appears after #3 — the rows are out of order"),
          F("missing", 2, "#2 does not link to #3 — a row was deleted, inserted or moved here"),
      }));
}

// #2 carries #1's hash, which is not GENESIS. A walk that begins in the middle of a chain must
// therefore be given the right start link, or a null one to skip this check.
TEST(ChainCheckTest, StartLink) {
  auto rows = chain(2);
  auto tail = std::vector<Value>(rows.begin() + 1, rows.end());
  EXPECT_EQ(findings(verify_rows(tail)),
            std::vector<Finding>{F("missing", 2,
                                   "#2 does not link to the start of the chain — a row was "
                                   "deleted, inserted or moved here")});
  EXPECT_TRUE(verify_rows(tail, Value()).ok);  // absent start link: not checked
}

// Ids must strictly increase, so an equal id already counts as out of order. The copy still links
// to #1 while the walk holds #2's hash, and its actor was changed, so all three checks report it,
// in a fixed order: position, link, content.
TEST(ChainCheckTest, SameIdTwiceIsReorderedAndStillHashed) {
  auto rows = chain(2);
  Value dup = rows[1];
  dup.set("actor", Value("x"));
  rows.push_back(dup);
  EXPECT_EQ(
      findings(verify_rows(rows)),
      (std::vector<Finding>{
          F("reordered", 2, "#2 appears after #2 — the rows are out of order"),
          F("missing", 2, "#2 does not link to #2 — a row was deleted, inserted or moved here"),
          F("edited", 2,
            "#2 was changed after it was written — its content no longer matches its hash"),
      }));
}

TEST(ChainCheckTest, StripAHash) {
  auto rows = chain(3);
  // With no hash on #2 there is nothing to compare #3's link with, so that link is skipped and one
  // finding remains.
  rows[1].erase("row_hash");
  EXPECT_EQ(findings(verify_rows(rows)),
            std::vector<Finding>{
                F("unchained", 2, "#2 carries no hash, so nothing proves it is what was written")});
  // An empty text is stated: the next link is checked against it and fails.
  rows = chain(3);
  rows[1].set("row_hash", Value(""));
  auto got = findings(verify_rows(rows));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, "unchained");
  EXPECT_EQ(got[1],
            F("missing", 3, "#3 does not link to #2 — a row was deleted, inserted or moved here"));
  // Each of these values counts as no hash at all, whatever its type, and must be reported as
  // unchained and not as a broken link.
  for (const Value& falsy : {Value(0), Value(false), Value::array(), Value::object(), Value()}) {
    rows = chain(2);
    rows[0].set("prev_hash", falsy);
    EXPECT_EQ(findings(verify_rows(rows)).at(0).kind, "unchained");
  }
}

// After rehash #2 agrees with itself and still links to #1, but #3 holds the hash #2 had before,
// so the finding names #3 and not the row that was changed.
TEST(ChainCheckTest, RehashedEditIsCaughtByTheNextLink) {
  auto rows = chain(3);
  rows[1].set("actor", Value("mallory"));
  rows[1] = rehash(rows[1]);
  EXPECT_EQ(findings(verify_rows(rows)),
            std::vector<Finding>{F("missing", 3,
                                   "#3 does not link to #2 — a row was deleted, inserted or moved "
                                   "here")});
}

// Each row lacks its own hash and yields exactly one finding, and the null start link adds none.
// The first 200 are kept, ending at id 200, while the count goes on to 250.
TEST(ChainCheckTest, FindingsAreCappedAndCounted) {
  std::vector<Value> rows;
  for (int i = 1; i <= 250; ++i)
    rows.push_back(
        Value::object({{"id", Value(i)}, {"prev_hash", Value("p")}, {"row_hash", Value()}}));
  ChainReport r = verify_rows(rows, Value());
  EXPECT_EQ(r.finding_count, 250);
  ASSERT_EQ(r.findings.size(), 200u);
  EXPECT_EQ(r.findings.back().id, 200);
}

// A checkpoint is a row in the chain whose detail signs the head before it: here #3 signs #2. It
// is hashed and linked like other rows, and its signature is counted on top of that.
TEST(ChainCheckTest, Checkpoints) {
  ChainWriter w(KEY);
  std::vector<Value> rows{w.row("a", Value("x"), Value::object()),
                          w.row("b", Value("x"), Value::object())};
  rows.push_back(w.checkpoint("2026-02-01T00:00:00Z"));
  ChainReport ok = verify_rows(rows, Value(GENESIS), KEY);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.checkpoints, 1);
  EXPECT_EQ(ok.signatures.valid, 1);
  ASSERT_TRUE(ok.last_checkpoint);
  EXPECT_EQ(ok.last_checkpoint->id, 3);
  EXPECT_EQ(ok.last_checkpoint->head_id, Value(2));
  EXPECT_EQ(ok.last_checkpoint->signature, "valid");

  // Without a key the signature is merely counted as unchecked; for a checkpoint this is no
  // finding, so the walk stays ok.
  ChainReport nokey = verify_rows(rows);
  EXPECT_TRUE(nokey.ok);
  EXPECT_EQ(nokey.signatures.unchecked, 1);
  EXPECT_EQ(nokey.last_checkpoint->signature, "unchecked");

  // Re-signed with another key under the right key id: invalid.
  ChainWriter forger("another key");
  Value cp = rows[2];
  Value detail = cp["detail"];
  // The signature goes into detail, and detail is part of the row hash. The row is therefore
  // rehashed below; otherwise it would be reported as edited and the signature would not be the
  // single fault.
  detail.set("sig", Value(sign("another key", checkpoint_body(detail))));
  cp.set("detail", detail);
  std::vector<Value> forged{rows[0], rows[1], rehash(cp)};
  EXPECT_EQ(findings(verify_rows(forged, Value(GENESIS), KEY)),
            std::vector<Finding>{F("forged", 3,
                                   "checkpoint #3 carries a signature this instance's key did not "
                                   "make")});

  detail.erase("sig");
  cp.set("detail", detail);
  std::vector<Value> stripped{rows[0], rows[1], rehash(cp)};
  // No key is passed here, yet the result is forged and not unchecked: a signature that is absent
  // can be judged without a key.
  ChainReport s = verify_rows(stripped);
  EXPECT_EQ(findings(s),
            std::vector<Finding>{F("forged", 3, "checkpoint #3 carries no signature")});
  EXPECT_EQ(s.signatures.invalid, 1);
  EXPECT_EQ(s.last_checkpoint->signature, "invalid");
}

// The claimed head is moved from 1 to 7 and the row is rehashed, so its own hash and link hold.
// The walk has no key, so the signature, which no longer fits the detail, is not judged and the
// head mismatch stands alone.
TEST(ChainCheckTest, CheckpointOverAnotherHead) {
  ChainWriter w(KEY);
  std::vector<Value> rows{w.row("a", Value("x"), Value::object())};
  Value cp = w.checkpoint("now");
  Value d = cp["detail"];
  d.set("head_id", Value(7));
  cp.set("detail", d);
  rows.push_back(rehash(cp));
  EXPECT_EQ(findings(verify_rows(rows)),
            std::vector<Finding>{F("checkpoint", 2,
                                   "checkpoint #2 signed a different chain head — the history "
                                   "before it was rewritten")});
  // Fed first, only head_hash against its own prev_hash is judged.
  EXPECT_TRUE(verify_rows({rows[1]}, Value()).ok);
  // After resume, head_id is judged against the resumed id.
  ChainCheck c(Value(), std::nullopt);
  // resume sets the hash and id that the walk takes as its last row, here the right hash but id 6,
  // while the checkpoint claims head 7.
  c.resume(cp["prev_hash"], 6);
  c.feed(rows[1]);
  EXPECT_FALSE(c.report().ok);
  ChainCheck c7(Value(), std::nullopt);
  c7.resume(cp["prev_hash"], 7);
  // Resumed at 7 the claimed head fits, but a row with id 2 would then be out of order. It becomes
  // 8, and because the id is hashed the row has to be rehashed.
  Value renumbered = rows[1];
  renumbered.set("id", Value(8));
  c7.feed(rehash(renumbered));
  EXPECT_TRUE(c7.report().ok);
}

TEST(ChainCheckTest, Redactions) {
  ChainWriter w(KEY);
  Value before = w.row("user.signup", Value("bob"), Value::object({{"email", Value("b@x")}}));
  // The redacted copy keeps its id, prev_hash and row_hash, so the rows after it still link. Its
  // content no longer hashes to row_hash, which is why the tombstone's signature has to vouch for
  // it instead.
  Value r = before;
  r.set("actor", Value("[redacted]"));
  r.set("detail", Value::object());
  // The order matters: the digest is taken from the untouched row, and the tombstone is signed
  // over the blanked one, before it is stored in that row's detail.
  Value t = tombstone(r, original_digest(before, KEY), KEY, "2026-02-02", "erase-1");
  Value detail = Value::object({{"_redacted", t}});
  r.set("detail", detail);

  // Unlike an unchecked checkpoint, this is a finding: without the key neither the hash nor the
  // signature can confirm the row's content.
  ChainReport nokey = verify_rows({r});
  EXPECT_EQ(findings(nokey),
            std::vector<Finding>{F("unverified", 1,
                                   "#1 was redacted in place and its tombstone cannot be checked "
                                   "without the evidence key it was signed with — its content is "
                                   "not verified")});
  EXPECT_EQ(nokey.signatures.unchecked, 1);
  EXPECT_EQ(nokey.redactions, 1);

  ChainReport keyed = verify_rows({r}, Value(GENESIS), KEY);
  EXPECT_TRUE(keyed.ok);
  EXPECT_EQ(keyed.signatures.valid, 1);

  // The actor is part of the signed body, so changing it after the redaction breaks the signature
  // and is reported as forged, not as edited.
  Value edited = r;
  edited.set("actor", Value("someone"));
  EXPECT_EQ(findings(verify_rows({edited}, Value(GENESIS), KEY)),
            std::vector<Finding>{F("forged", 1,
                                   "#1's redaction tombstone carries a signature this instance's "
                                   "key did not make — the row was edited after it was redacted, "
                                   "or the tombstone was forged")});

  // As with a checkpoint, a tombstone without a signature counts as invalid even when no key is
  // given.
  Value unsigned_t = t;
  unsigned_t.erase("sig");
  Value nosig = r;
  nosig.set("detail", Value::object({{"_redacted", unsigned_t}}));
  ChainReport ns = verify_rows({nosig});
  EXPECT_EQ(findings(ns),
            std::vector<Finding>{F("forged", 1,
                                   "#1 was redacted without a signed tombstone — an edit made to "
                                   "look like an erasure")});
  EXPECT_EQ(ns.signatures.invalid, 1);

  // The tombstone must name the same hash the row carries. When it does not, that mismatch is the
  // one finding, even with the key at hand.
  Value other_hash = t;
  other_hash.set("row_hash", Value(std::string(64, 'a')));
  Value oh = r;
  oh.set("detail", Value::object({{"_redacted", other_hash}}));
  EXPECT_EQ(findings(verify_rows({oh}, Value(GENESIS), KEY)),
            std::vector<Finding>{F("edited", 1,
                                   "#1's redaction tombstone names a hash the row was not written "
                                   "with")});

  // A "_redacted" that is not an object is ordinary content, hashed as usual.
  Value text = w.row("x", Value("a"), Value::object({{"_redacted", Value("not a tombstone")}}));
  // This row was written second, so it links to #1's hash; it is walked alone and needs the null
  // start link.
  EXPECT_EQ(verify_rows({text}, Value()).redactions, 0);
  EXPECT_TRUE(verify_rows({text}, Value()).ok);
}

// Ids start at 1, so rows[11] is #12. These rows hold no checkpoint, so the one valid signature
// counted below is the anchor's own.
TEST(ChainCheckTest, Anchor) {
  auto rows = chain(13, KEY, 1);
  Value anchor = anchor_for(rows[11], KEY, "2026-02-03");
  ChainReport matched = verify_rows(rows, Value(GENESIS), KEY, &anchor);
  EXPECT_TRUE(matched.ok);
  EXPECT_EQ(matched.anchor->state, "matched");
  EXPECT_EQ(matched.signatures.valid, 1);

  // Rows 10, 11, 13: the anchor is decided at 13's arrival.
  std::vector<Value> gap{rows[9], rows[10], rows[12]};
  // The first finding is the broken link from #13 back to #11. The anchor follows, because the
  // arrival of an id above 12 shows that #12 will not come.
  ChainReport broken = verify_rows(gap, Value(), KEY, &anchor);
  ASSERT_EQ(broken.findings.size(), 2u);
  EXPECT_EQ(broken.findings[1],
            F("anchor", 12,
              "the chain no longer passes through checkpoint #12, anchored outside the database at "
              "2026-02-03 — the history before it was rewritten, or its checkpoints deleted"));
  EXPECT_EQ(broken.anchor->state, "broken");

  // The anchor now names #11's hash for #12. Its signature no longer fits, which is reported
  // first; later #12 arrives with another hash and the anchor itself fails.
  Value moved = anchor;
  moved.set("row_hash", rows[10]["row_hash"]);
  ChainReport mv = verify_rows(rows, Value(GENESIS), KEY, &moved);
  EXPECT_EQ(mv.findings.at(0),
            F("forged", 12,
              "the anchor for checkpoint #12 carries a signature this instance's key "
              "did not make"));
  EXPECT_EQ(mv.findings.at(1).kind, "anchor");

  // The anchor's id must be a real integer. Text "12" and 12.0 are refused here although to_id
  // would accept both, and so is an anchor without a row_hash or one that is no object. The report
  // then has no anchor state at all.
  for (const char* bad : {R"({"id":"12","row_hash":"h"})", R"({"id":12.0,"row_hash":"h"})",
                          R"({"id":true,"row_hash":"h"})", R"({"id":12})", R"([1])", "null"}) {
    Value a = parse_json(bad);
    ChainReport r = verify_rows(rows, Value(GENESIS), std::nullopt, &a);
    EXPECT_EQ(findings(r),
              std::vector<Finding>{F("anchor", std::nullopt,
                                     "the checkpoint anchor kept outside the database cannot be "
                                     "read, so nothing proves which chain this is")})
        << bad;
    EXPECT_FALSE(r.anchor);
  }

  // The walk resumes after #13, so the anchored #12 lies before its start and will not be seen.
  // The state is then "archived" and not "broken".
  ChainCheck archived(Value(GENESIS), std::nullopt);
  archived.pin(anchor);
  archived.resume(rows[12]["row_hash"], 13);
  EXPECT_EQ(archived.report().anchor->state, "archived");
}

// Two segments, #1–#3 and #4–#6, are checked through their seals alone. The rows are not fed, so
// the row count stays 0 while both seal signatures are counted.
TEST(ChainCheckTest, ArchiveIndex) {
  auto rows = chain(6);
  WrittenSegment a = write_segment({rows[0], rows[1], rows[2]}, "t");
  WrittenSegment b = write_segment({rows[3], rows[4], rows[5]}, "t");
  Value sa = seal_for(a, KEY), sb = seal_for(b, KEY);
  {
    ChainCheck c(Value(GENESIS), KEY);
    check_segments(c, {sb, sa});  // out of order: checked by first_id
    ChainReport r = c.report();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.signatures.valid, 2);
    EXPECT_EQ(r.rows, 0);
  }
  {
    ChainCheck c(Value(GENESIS), KEY);
    // This seal is properly signed but records that the chain was already broken when it was
    // sealed. The other one has its count changed from 3 to 4 after signing, so its signature no
    // longer fits.
    Value broken = seal_for(a, KEY, false);
    Value forged = sb;
    forged.set("count", Value(4));
    check_segments(c, {broken, forged});
    EXPECT_EQ(
        c.report().findings,
        (std::vector<Finding>{
            F("archived-broken", 1,
              "archive segment #1–#3 was sealed with a broken chain — rows in it had been "
              "changed, removed or reordered before they were archived"),
            F("forged", 4, "archive segment #4–#6 carries a seal this instance's key did not make"),
        }));
  }
  {
    ChainCheck c(Value(GENESIS), std::nullopt);
    check_segments(c, {sb});  // the first seal must continue from GENESIS
    EXPECT_EQ(
        c.report().findings,
        std::vector<Finding>{F("missing", 4,
                               "archive segment #4–#6 does not continue the segment before it "
                               "— rows were removed without being archived")});
  }
}

TEST(LineReaderTest, HashesEveryByteAndNumbersEveryLine) {
  std::string text = "\n{\"id\":1}\n  \r\n[1]\nnot json\n{\"id\":\"7\"}\r\n{\"id\":2}";
  size_t at = 0;
  Sha256 sha;
  LineReader lines(
      [&](char* buf, size_t n) {
        // At most three bytes are handed out per call, so lines are split across reads and have to
        // be joined. A return of 0 marks the end.
        size_t k = std::min<size_t>(n, std::min<size_t>(3, text.size() - at));
        std::memcpy(buf, text.data() + at, k);
        at += k;
        return k;
      },
      sha, 1 << 20);
  std::vector<std::pair<int64_t, bool>> got;
  int64_t n;
  bool is_row;
  Value row;
  while (lines.next(n, is_row, row)) got.emplace_back(n, is_row);
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, bool>>{
                     {2, true}, {4, false}, {5, false}, {6, true}, {7, true}}));
  // The digest must match the whole text, including line ends and the blank lines that were never
  // returned.
  EXPECT_EQ(sha.hex_final(), sha256_hex(text));
}

TEST(LineReaderTest, OverlongLineIsNoRowAndIsNotBuffered) {
  std::string text =
      "{\"id\":1}\n" + std::string(5000, 'x') + "\n{\"id\":2}\n" + std::string(5000, 'y');
  size_t at = 0;
  Sha256 sha;
  LineReader lines(
      [&](char* buf, size_t n) {
        size_t k = std::min(n, text.size() - at);
        std::memcpy(buf, text.data() + at, k);
        at += k;
        return k;
      },
      sha, 1000);
  std::vector<std::pair<int64_t, bool>> got;
  int64_t n;
  bool is_row;
  Value row;
  while (lines.next(n, is_row, row)) got.emplace_back(n, is_row);
  EXPECT_EQ(got,
            (std::vector<std::pair<int64_t, bool>>{{1, true}, {2, false}, {3, true}, {4, false}}));
  // Bytes of an overlong line count toward the digest even though the line itself yields no row.
  EXPECT_EQ(sha.hex_final(), sha256_hex(text));
}

TEST(FeedAllTest, ALineThatIsNoRowIsAFinding) {
  ChainCheck c(Value(), std::nullopt);
  // Numbering starts at 2 because the first line of a segment is its header. An object whose id
  // cannot be read is no audit row either, and neither finding can name an id.
  _feed_all(c, {parse_json("[1]"), parse_json(R"({"id":null})")}, 2, "seg.gz");
  EXPECT_EQ(
      c.report().findings,
      (std::vector<Finding>{
          F("edited", std::nullopt, "line 2 of seg.gz is not an audit row — the file was altered"),
          F("edited", std::nullopt, "line 3 of seg.gz is not an audit row — the file was altered"),
      }));
}

// Everything a walk reports, for comparing two walks.
std::string walk_summary(ChainCheck& c) {
  ChainReport r = c.report();
  // The total count goes in beside the findings because the list stops at 200: two walks could
  // agree on those and differ later. Absent ids print as "-", and findings keep their order, so a
  // change of order shows up as a difference.
  std::string out = std::to_string(r.rows) + " " + std::to_string(r.finding_count) + " " +
                    (r.first_id ? std::to_string(*r.first_id) : "-") + " " +
                    (r.last_id ? std::to_string(*r.last_id) : "-") + " " + show(r.head_hash) + " " +
                    std::to_string(r.checkpoints) + " " + std::to_string(r.redactions) + " " +
                    std::to_string(r.signatures.valid) + "/" +
                    std::to_string(r.signatures.invalid) + "/" +
                    std::to_string(r.signatures.unchecked) + "\n";
  for (const Finding& f : r.findings)
    out += f.kind + " " + (f.id ? std::to_string(*f.id) : "-") + " " + f.message + "\n";
  return out;
}

LineReader::Source chunks_of(const std::string& text, size_t& at, size_t chunk) {
  // Text and position are captured by reference, so both must outlive the returned source. The
  // position moves on with each read, and a source at the end returns 0. The chunk size caps a
  // read even when the buffer is larger.
  return [&text, &at, chunk](char* buf, size_t n) {
    size_t k = std::min({n, chunk, text.size() - at});
    std::memcpy(buf, text.data() + at, k);
    at += k;
    return k;
  };
}

// The walk on several threads must report exactly what the walk on one thread does. The rows
// include 15 checkpoints, at each index ending in 99, because those are judged against the row
// before them.
TEST(FeedAllParallelTest, SameWalkAsOneThread) {
  ChainWriter w(KEY);
  std::vector<Value> rows;
  for (int i = 0; i < 1500; ++i)
    rows.push_back(i % 100 == 99 ? w.checkpoint("at")
                                 : w.row("agent.step", Value("a"),
                                         Value::object({{"n", Value(i)},
                                                        {"pad", Value(std::string(200, 'p'))}})));
  std::string intact = rows_text(rows);
  std::vector<Value> damaged_rows = rows;
  // The steps depend on their order: the erase moves later rows down by one, so indexes 700, 701
  // and 900 below refer to the shortened list.
  damaged_rows[10].set("actor", Value("mallory"));  // edited
  damaged_rows.erase(damaged_rows.begin() + 400);   // a gap
  std::swap(damaged_rows[700], damaged_rows[701]);  // out of order
  Value redacted = damaged_rows[900];
  Value detail = redacted["detail"];
  // This tombstone names the right hash but has no signature, so the walk also meets a forged
  // redaction.
  detail.set("_redacted", Value::object({{"row_hash", redacted["row_hash"]}}));
  redacted.set("detail", detail);
  damaged_rows[900] = redacted;
  std::string damaged = rows_text(damaged_rows);
  // Inserting just after a line end keeps the neighbouring rows whole. The new lines are two blank
  // ones, one that is not JSON, one that is no object and one of 3000 bytes, over the readers'
  // limit of 2048.
  damaged.insert(damaged.find('\n', 50000) + 1,
                 "\n  \r\nnot json\n[1]\n" + std::string(3000, 'x') + "\n");
  // These 300 rows carry no hashes, so each adds at least one finding. That takes the walk past
  // the 200 that are kept, and the comparison then covers the cap and the total as well.
  for (int i = 0; i < 300; ++i) damaged += "{\"id\":\"" + std::to_string(5000 + i) + "\"}\r\n";
  damaged += "{\"id\":9999";  // the last line, without a line end
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"intact", intact}, {"damaged in every way", damaged}, {"empty", ""}, {"blank", "\n \n"}};
  for (const Case& c : cases) {
    size_t at = 0;
    Sha256 one_sha;
    // The one-thread walk comes first and sets the expected report and digest for this text.
    LineReader one(chunks_of(c.text, at, 1 << 20), one_sha, 2048);
    ChainCheck serial(Value(GENESIS), KEY);
    _feed_all(serial, one, "audit.jsonl");
    std::string want = walk_summary(serial);
    std::string want_sha = one_sha.hex_final();
    for (unsigned workers : {1u, 3u}) {
      // With 977 bytes per read the 3000-byte line spans several reads; the large size delivers
      // much more at once. Neither may change the result.
      for (size_t chunk : {size_t(977), size_t(1) << 20}) {
        // Position, digest, reader and check are made anew for each combination, since one walk
        // uses them up.
        size_t pos = 0;
        Sha256 sha;
        LineReader lines(chunks_of(c.text, pos, chunk), sha, 2048);
        ChainCheck check(Value(GENESIS), KEY);
        feed_all_parallel(check, lines, "audit.jsonl", workers);
        // Findings are compared in sequence, so results from three workers must be put back into
        // file order before they are judged; links also depend on the row before.
        EXPECT_EQ(walk_summary(check), want) << c.name << ", " << workers << " workers";
        // SHA-256 depends on byte order, so the text has to be hashed in sequence however the
        // lines are shared out.
        EXPECT_EQ(sha.hex_final(), want_sha) << c.name;
      }
    }
  }
}

TEST(FeedAllParallelTest, TheSourcesFailureIsThrownToTheCaller) {
  std::string text = rows_text(chain(2000));
  size_t at = 0;
  Sha256 sha;
  LineReader lines(
      [&](char* buf, size_t n) -> size_t {
        // The source fails only after more than half of the text has been delivered, so the
        // failure arrives while rows are already being worked on.
        if (at > text.size() / 2) throw std::runtime_error("bad CRC-32");
        return chunks_of(text, at, 4096)(buf, n);
      },
      sha);
  ChainCheck check;
  try {
    // The exception must reach this caller with its type and text intact. One that escaped from a
    // thread's own function would end the process through std::terminate.
    feed_all_parallel(check, lines, "audit.jsonl", 3);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad CRC-32");
  }
}

}  // namespace
}  // namespace zarn::auditchain
