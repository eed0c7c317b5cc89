/*
 * Walks audit rows in order and holds the state of their hash chain: the hash the next row must
 * link to, the last id, the pinned anchor, the tallies and the findings. An anchor is pinned
 * before the first row, rows are then fed one by one, resume moves the walk past an archived
 * segment, and report closes it. LineReader cuts a byte source into numbered lines while hashing
 * it, and its rows reach the same feed as values already in memory. Seals are compared by
 * check_segments, which adds findings and signature tallies but leaves the row walk where it was.
 */
#include "auditchain/checker.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "auditchain/json_read.hpp"

namespace zarn::auditchain {
namespace {

std::string _n(int64_t v) { return std::to_string(v); }

bool _ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<int64_t> _int_of(const Value& v) {
  if (v.is_int()) return v.as_int();
  return std::nullopt;
}

// A line that is no row raises a finding without an id and leaves the chain state alone, so the
// next real row is still compared with the last one that was fed.
void _feed_one(ChainCheck& check, int64_t number, bool is_row, const Value& row,
               std::string_view file) {
  if (!is_row) {
    check.find_lazy("edited", std::nullopt, [&] {
      return "line " + _n(number) + " of " + std::string(file) +
             " is not an audit row — the file was altered";
    });
    return;
  }
  check.feed(row);
}

}  // namespace

// With no key or an empty one key_ stays unset, and every signature then counts as unchecked.
ChainCheck::ChainCheck(Value start_prev, std::optional<std::string_view> key)
    : expected_prev_(std::move(start_prev)) {
  if (key && !key->empty()) {
    key_.emplace(std::string(*key));
    kid_ = key_id(*key);
  }
}

// The count rises for every finding, but only the first MAX_FINDINGS are kept, so whether the
// chain is ok must be read from the count and not from the list.
void ChainCheck::find(std::string_view kind, std::optional<int64_t> id, std::string message) {
  ++finding_count_;
  if (findings_.size() < MAX_FINDINGS)
    findings_.push_back(Finding{std::string(kind), id, std::move(message)});
}

// Puts a finding before ones already raised, for a fact learned late that belongs first. A
// position beyond the list or the limit is counted but not kept, and in a full list the last
// finding drops out to make room.
void ChainCheck::find_at(size_t position, std::string_view kind, std::optional<int64_t> id,
                         std::string message) {
  ++finding_count_;
  if (position >= MAX_FINDINGS || position > findings_.size()) return;
  findings_.insert(findings_.begin() + std::ptrdiff_t(position),
                   Finding{std::string(kind), id, std::move(message)});
  if (findings_.size() > MAX_FINDINGS) findings_.pop_back();
}

std::string ChainCheck::signature(const Value& body, const Value& stated,
                                  const Value& stated_key_id) {
  // A signature naming another key, or none, cannot be judged with this one, so it is unchecked
  // rather than invalid. Each call adds to exactly one of the three tallies.
  if (!key_ || stated_key_id != Value(kid_)) {
    ++signatures_.unchecked;
    return "unchecked";
  }
  if (signature_ok(key_->bytes(), body, stated)) {
    ++signatures_.valid;
    return "valid";
  }
  ++signatures_.invalid;
  return "invalid";
}

// Sets the link and id the next row is compared with, and leaves the row count and head hash as
// they were.
void ChainCheck::resume(const Value& prev_hash, std::optional<int64_t> last_id) {
  expected_prev_ = prev_hash;
  last_id_ = last_id;
  // An anchor still pending here was not met by a fed row, and its id lies within the part moved
  // past: anchor #40 with a segment ending at #50 becomes "archived", not "broken".
  if (anchor_state_ == "pending" && last_id && anchor_id_ <= *last_id) anchor_state_ = "archived";
}

void ChainCheck::pin(const Value& anchor) {
  // An unreadable anchor returns before the state becomes pending, so no row is compared with it
  // and this finding is the only trace.
  if (!anchor.is_object() || !anchor["id"].is_int() || !anchor["row_hash"].is_string()) {
    find("anchor", std::nullopt,
         "the checkpoint anchor kept outside the database cannot be read, so nothing proves "
         "which chain this is");
    return;
  }
  anchor_ = anchor;
  anchor_id_ = anchor["id"].as_int();
  anchor_state_ = "pending";
  // An invalid signature does not unpin the anchor; the rows are still compared with it.
  if (signature(unsigned_(anchor), anchor["sig"], anchor["key_id"]) == "invalid")
    find("forged", anchor_id_,
         "the anchor for checkpoint #" + _n(anchor_id_) +
             " carries a signature this instance's key did not make");
}

void ChainCheck::feed(const Value& row) { feed(row, nullptr); }
void ChainCheck::feed(const Value& row, bool content_matches) { feed(row, &content_matches); }

// A null content_matches means the row is hashed here. Otherwise the caller has already worked out
// the verdict, and only the checks that depend on order are left to do.
void ChainCheck::feed(const Value& row, const bool* content_matches) {
  auto id = _as_row(row);
  if (!id) throw std::invalid_argument("not an audit row");
  int64_t rid = *id;
  if (!fed_any_) {
    fed_any_ = true;
    first_id_ = rid;
    first_prev_hash_ = row["prev_hash"];
  }
  // Ids must strictly rise: after #7, another #7 or a #5 is out of order. A jump to #9 raises
  // nothing here, since a removed row shows in the link check.
  if (last_id_ && rid <= *last_id_)
    find_lazy("reordered", rid, [&] {
      return "#" + _n(rid) + " appears after #" + _n(*last_id_) + " — the rows are out of order";
    });
  const Value& link = row["prev_hash"];
  const Value& stated = row["row_hash"];
  if (!link.truthy() || !stated.truthy()) {
    find_lazy("unchained", rid, [&] {
      return "#" + _n(rid) + " carries no hash, so nothing proves it is what was written";
    });
  } else {
    // A null expected hash means there is nothing to compare with, as after a row whose row_hash
    // was null.
    if (!expected_prev_.is_null() && expected_prev_ != link) {
      find_lazy("missing", rid, [&] {
        std::string where = last_id_ ? "#" + _n(*last_id_) : "the start of the chain";
        return "#" + _n(rid) + " does not link to " + where +
               " — a row was deleted, inserted or moved here";
      });
    }
    // Redaction changes the content, so it can no longer match the row's hash; the tombstone is
    // checked in its place.
    if (const Value* tomb = redaction_of(row)) {
      redaction(rid, row, *tomb, stated);
    } else if (!(content_matches ? *content_matches : row_content_matches(row))) {
      find_lazy("edited", rid, [&] {
        return "#" + _n(rid) +
               " was changed after it was written — its content no longer matches its hash";
      });
    }
  }
  if (const Value* action = row.get("action");
      action && action->is_string() && action->str() == CHECKPOINT_ACTION)
    checkpoint(rid, row);
  // The first row at or past the anchor's id settles it. With anchor #40 and rows #39 and #41, it
  // is found broken at #41.
  if (anchor_state_ == "pending" && rid >= anchor_id_) reach_anchor(rid, stated);
  // The state moves on only now, because the checks above need last_id_ to mean the previous row.
  // It takes the hash the row states even if the content did not match, so one edited row does not
  // make the rows after it fail too.
  expected_prev_ = stated;
  last_id_ = rid;
  head_hash_ = stated;
  ++count_;
}

// Every path that cannot confirm the tombstone raises a finding, including an unchecked signature,
// so a chain with redactions is not ok without the right key.
void ChainCheck::redaction(int64_t rid, const Value& row, const Value& tomb,
                           const Value& stated_hash) {
  ++redactions_;
  if (tomb["row_hash"] != stated_hash) {
    find("edited", rid,
         "#" + _n(rid) + "'s redaction tombstone names a hash the row was not written with");
    return;
  }
  const Value& sig = tomb["sig"];
  // A missing signature is tallied as invalid, not unchecked, so it counts against the chain even
  // when no key was given.
  if (!sig.truthy()) {
    ++signatures_.invalid;
    find("forged", rid,
         "#" + _n(rid) +
             " was redacted without a signed tombstone — an edit made to look like an erasure");
    return;
  }
  std::string state = signature(tombstone_body(row, tomb), sig, tomb["key_id"]);
  if (state == "invalid")
    find("forged", rid,
         "#" + _n(rid) +
             "'s redaction tombstone carries a signature this instance's key did not make — the "
             "row was edited after it was redacted, or the tombstone was forged");
  else if (state == "unchecked")
    find("unverified", rid,
         "#" + _n(rid) +
             " was redacted in place and its tombstone cannot be checked without the evidence "
             "key it was signed with — its content is not verified");
}

// A checkpoint row signs the head as it stood before it, so its detail must name this row's
// prev_hash and the id of the row before. A detail that is not an object reads as empty and fails
// these comparisons.
void ChainCheck::checkpoint(int64_t rid, const Value& row) {
  static const Value empty = Value::object();
  const Value& detail = row["detail"].is_object() ? row["detail"] : empty;
  ++checkpoints_;
  if (detail["head_hash"] != row["prev_hash"] ||
      (last_id_ && detail["head_id"] != Value(*last_id_)))
    find("checkpoint", rid,
         "checkpoint #" + _n(rid) +
             " signed a different chain head — the history before it was rewritten");
  std::string state;
  const Value& sig = detail["sig"];
  if (!sig.truthy()) {
    state = "invalid";
    ++signatures_.invalid;
    find("forged", rid, "checkpoint #" + _n(rid) + " carries no signature");
  } else {
    // An unchecked signature raises nothing here; it shows in the tallies and in the state of the
    // last checkpoint.
    state = signature(checkpoint_body(detail), sig, detail["key_id"]);
    if (state == "invalid")
      find("forged", rid,
           "checkpoint #" + _n(rid) + " carries a signature this instance's key did not make");
  }
  last_checkpoint_ = LastCheckpoint{rid, detail["head_id"], detail["at"], state};
}

void ChainCheck::reach_anchor(int64_t rid, const Value& hash) {
  if (rid == anchor_id_ && hash == anchor_["row_hash"]) {
    anchor_state_ = "matched";
    return;
  }
  anchor_state_ = "broken";
  find("anchor", anchor_id_,
       "the chain no longer passes through checkpoint #" + _n(anchor_id_) +
           ", anchored outside the database at " + show(anchor_["at"]) +
           " — the history before it was rewritten, or its checkpoints deleted");
}

ChainReport ChainCheck::report() {
  // An anchor no row has reached is broken. The null hash passed here cannot equal the anchor's
  // row_hash, which pin requires to be text. The state then leaves pending, so a second report
  // does not raise it again.
  if (anchor_state_ == "pending") reach_anchor(-1, Value());
  ChainReport r;
  r.ok = finding_count_ == 0;
  r.rows = count_;
  r.first_id = first_id_;
  r.last_id = last_id_;
  r.first_prev_hash = first_prev_hash_;
  r.head_hash = head_hash_;
  r.findings = findings_;
  r.finding_count = finding_count_;
  r.checkpoints = checkpoints_;
  r.last_checkpoint = last_checkpoint_;
  r.redactions = redactions_;
  r.signatures = signatures_;
  r.key_id = kid_;
  if (!anchor_state_.empty()) r.anchor = AnchorReport{anchor_["id"], anchor_["at"], anchor_state_};
  return r;
}

// Hashes the row with the prev_hash it states itself, so a broken link and a changed content stay
// separate findings.
bool row_content_matches(const Value& row) {
  const Value& stated = row["row_hash"];
  return stated.is_string() && row_hash_is(row, row["prev_hash"], stated.str());
}

// Tells whether feed would look at the row's content hash, so it must keep the same conditions as
// feed: both hashes present and no tombstone.
bool row_content_checked(const Value& row) {
  return row["prev_hash"].truthy() && row["row_hash"].truthy() && !redaction_of(row);
}

std::optional<int64_t> _as_row(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  const Value* id = v.get("id");
  return id ? to_id(*id) : std::nullopt;
}

// Each value must be a row, since feed throws std::invalid_argument for anything else.
ChainReport verify_rows(const std::vector<Value>& rows, Value start_prev,
                        std::optional<std::string_view> key, const Value* anchor) {
  ChainCheck check(std::move(start_prev), key);
  if (anchor) check.pin(*anchor);
  for (const Value& r : rows) check.feed(r);
  return check.report();
}

void check_segments(ChainCheck& check, const std::vector<Value>& seals) {
  std::vector<const Value*> order;
  order.reserve(seals.size());
  for (const Value& s : seals) order.push_back(&s);
  // Sorts a seal whose first_id is not an integer as 0, ahead of those with positive ids.
  auto key = [](const Value* s) {
    const Value& f = (*s)["first_id"];
    return f.is_int() ? f.as_int() : 0;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](const Value* a, const Value* b) { return key(a) < key(b); });
  Value expected(GENESIS);
  for (const Value* sp : order) {
    const Value& seal = *sp;
    std::optional<int64_t> fid = _int_of(seal["first_id"]);
    std::string range = "#" + show(seal["first_id"]) + "–#" + show(seal["last_id"]);
    if (check.signature(unsigned_(seal), seal["sig"], seal["key_id"]) == "invalid")
      check.find("forged", fid,
                 "archive segment " + range + " carries a seal this instance's key did not make");
    const Value& intact = seal["intact"];
    // Only a literal true passes; an absent or differently typed value counts as broken.
    if (!(intact.is_bool() && intact.as_bool()))
      check.find("archived-broken", fid,
                 "archive segment " + range +
                     " was sealed with a broken chain — rows in it had been changed, removed or "
                     "reordered before they were archived");
    if (seal["first_prev_hash"] != expected)
      check.find("missing", fid,
                 "archive segment " + range +
                     " does not continue the segment before it — rows were removed without "
                     "being archived");
    // Continues from this seal even after a mismatch, so one gap gives one finding: without the
    // middle of three seals, only the last is reported.
    expected = seal["last_hash"];
  }
}

// ---------------------------------------------------------------------------

LineReader::LineReader(Source source, Sha256& sha, size_t max_line)
    : source_(std::move(source)), sha_(sha), max_line_(max_line), buf_(size_t{256} * 1024) {}

// Overwrites the buffer, so it may be called only when every byte in it has been used. Once the
// source has returned 0 it is not asked again.
bool LineReader::fill() {
  if (eof_) return false;
  size_t n = source_(buf_.data(), buf_.size());
  if (n == 0) {
    eof_ = true;
    return false;
  }
  sha_.update(std::string_view(buf_.data(), n));  // every byte, blank lines included
  pos_ = 0;
  end_ = n;
  return true;
}

bool LineReader::next(int64_t& number, bool& is_row, Value& row) {
  std::string_view text;
  bool too_long = false;
  if (!next_line(number, text, too_long)) return false;
  is_row = !too_long && try_parse_json(text, row) && _as_row(row).has_value();
  return true;
}

// Returns the next line that is not blank. The text points into buf_ or line_ and holds only until
// the next call. A line that runs across buffers is gathered in carry_, and too_long_ remembers
// between rounds that the current line has passed the limit.
bool LineReader::next_line(int64_t& number, std::string_view& text, bool& too_long) {
  while (true) {
    std::string_view raw;
    bool overlong = false;
    if (pos_ == end_ && !fill()) {
      // The last line, without a line end.
      if (!too_long_ && carry_.empty()) return false;
      overlong = std::exchange(too_long_, false);
      line_.swap(carry_);
      carry_.clear();
      raw = line_;
    } else {
      const char* start = buf_.data() + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
      if (!nl) {
        size_t n = end_ - pos_;
        // An overlong line is not buffered; it reads as no row once its end arrives.
        if (too_long_ || carry_.size() + n > max_line_) {
          carry_.clear();
          carry_.shrink_to_fit();
          too_long_ = true;
        } else {
          carry_.append(start, n);
        }
        pos_ = end_;
        continue;
      }
      size_t len = size_t(nl - start);
      pos_ += len + 1;
      // The limit applies to the whole line: with a limit of 10, 6 carried bytes and 5 more make
      // it overlong.
      if (too_long_ || carry_.size() + len > max_line_) {
        overlong = true;
        too_long_ = false;
        carry_.clear();
      } else if (carry_.empty()) {
        // A line that lies wholly within the buffer is handed out without a copy.
        raw = std::string_view(start, len);
      } else {
        carry_.append(start, len);
        // The finished line moves to line_, so carry_ is free for the next one while the caller
        // still reads this one.
        line_.swap(carry_);
        carry_.clear();
        raw = line_;
      }
    }
    // Blank lines are counted before they are skipped, so the numbers in findings match the file.
    ++number_;
    if (overlong) {
      number = number_;
      text = {};
      too_long = true;
      return true;
    }
    while (!raw.empty() && _ascii_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && _ascii_space(raw.back())) raw.remove_suffix(1);
    if (raw.empty()) continue;
    number = number_;
    text = raw;
    too_long = false;
    return true;
  }
}

void _feed_all(ChainCheck& check, LineReader& reader, std::string_view file) {
  int64_t number = 0;
  bool is_row = false;
  Value row;
  while (reader.next(number, is_row, row)) _feed_one(check, number, is_row, row, file);
}

// For values that were parsed elsewhere. One that is not a row becomes the same finding as a bad
// line and does not reach feed, which would throw.
void feed_value(ChainCheck& check, int64_t number, const Value& value, std::string_view file) {
  _feed_one(check, number, _as_row(value).has_value(), value, file);
}

void _feed_all(ChainCheck& check, const std::vector<Value>& values, int64_t first_line,
               std::string_view file) {
  int64_t number = first_line;
  for (const Value& v : values) feed_value(check, number++, v, file);
}

}  // namespace zarn::auditchain
