#pragma once
/// The chain checker: walks audit rows one at a time and records every fault it meets.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auditchain/digest.hpp"
#include "auditchain/records.hpp"
#include "auditchain/value.hpp"

namespace zarn::auditchain {

/// The longest line of a rows or segment file that is read; a longer one is never held.
inline constexpr size_t MAX_LINE_BYTES = MAX_MANIFEST_BYTES;

/// One fault: its kind, the row it concerns (or none) and what it means.
struct Finding {
  std::string kind;
  std::optional<int64_t> id;
  std::string message;
  bool operator==(const Finding&) const = default;
};

/// Signature counters.
struct Signatures {
  int64_t valid = 0;
  int64_t invalid = 0;
  int64_t unchecked = 0;
};

/// The last checkpoint row fed.
struct LastCheckpoint {
  int64_t id = 0;
  Value head_id;
  Value at;
  std::string signature;  ///< "valid", "invalid" or "unchecked"
};

/// The pinned anchor as reported.
struct AnchorReport {
  Value id;
  Value at;
  std::string state;
};

/// The chain report.
struct ChainReport {
  bool ok = true;
  int64_t rows = 0;
  std::optional<int64_t> first_id, last_id;
  Value first_prev_hash, head_hash;  ///< null when absent
  std::vector<Finding> findings;     ///< at most MAX_FINDINGS
  int64_t finding_count = 0;
  int64_t checkpoints = 0;
  std::optional<LastCheckpoint> last_checkpoint;
  int64_t redactions = 0;
  Signatures signatures;
  std::string key_id;  ///< empty without a key
  std::optional<AnchorReport> anchor;
};

/// One walk over rows in chain order. Rows are fed one at a time and never kept.
class ChainCheck {
 public:
  /// start_prev: the link the first row must state (null: not checked). key: the
  /// evidence key (absent or empty: signatures go unchecked).
  explicit ChainCheck(Value start_prev = Value(GENESIS),
                      std::optional<std::string_view> key = std::nullopt);

  /// Counts a finding; keeps it while fewer than MAX_FINDINGS are kept.
  void find(std::string_view kind, std::optional<int64_t> id, std::string message);
  /// As find, with the message made only when the finding is kept: for the faults a row
  /// can raise, which a damaged file may raise millions of times.
  template <class Message>
  void find_lazy(std::string_view kind, std::optional<int64_t> id, Message&& message) {
    if (findings_.size() < MAX_FINDINGS)
      find(kind, id, std::string(message()));
    else
      ++finding_count_;
  }
  /// Counts a finding as if raised when kept() was position: for a fault known only after
  /// the findings it must precede.
  void find_at(size_t position, std::string_view kind, std::optional<int64_t> id,
               std::string message);
  /// Findings kept so far.
  size_t kept() const { return findings_.size(); }
  /// Checks and counts one signature: "valid", "invalid" or "unchecked".
  std::string signature(const Value& body, const Value& stated, const Value& stated_key_id);
  /// Continues after a range accounted for elsewhere.
  void resume(const Value& prev_hash, std::optional<int64_t> last_id);
  /// Requires the walk to pass through an anchor; call before the first row.
  void pin(const Value& anchor);
  /// Checks one row: an object whose id converts (throws std::invalid_argument else).
  void feed(const Value& row);
  /// As feed, with row_content_matches(row) already computed (on another thread, say).
  void feed(const Value& row, bool content_matches);
  /// Settles a pending anchor and gives the chain report.
  ChainReport report();

  int64_t count() const { return count_; }
  int64_t checkpoints() const { return checkpoints_; }
  int64_t finding_count() const { return finding_count_; }
  const Signatures& signatures() const { return signatures_; }
  std::optional<int64_t> last_id() const { return last_id_; }
  const Value& head_hash() const { return head_hash_; }

 private:
  void feed(const Value& row, const bool* content_matches);
  void redaction(int64_t rid, const Value& row, const Value& tomb, const Value& stated_hash);
  void checkpoint(int64_t rid, const Value& row);
  void reach_anchor(int64_t rid, const Value& hash);

  Value expected_prev_;  // null: the next link is not checked
  std::optional<SecretKey> key_;
  std::string kid_;
  int64_t count_ = 0;
  bool fed_any_ = false;
  std::optional<int64_t> first_id_;
  Value first_prev_hash_;
  std::optional<int64_t> last_id_;
  Value head_hash_;
  std::vector<Finding> findings_;
  int64_t finding_count_ = 0;
  int64_t checkpoints_ = 0;
  int64_t redactions_ = 0;
  std::optional<LastCheckpoint> last_checkpoint_;
  Signatures signatures_;
  Value anchor_;
  int64_t anchor_id_ = 0;
  std::string anchor_state_;
};

/// Whether a row's content hashes, with its own prev_hash, to its stated row_hash: the
/// comparison feed makes for a row that states both hashes and is not redacted.
bool row_content_matches(const Value& row);
/// Whether feed compares the row's content with its stated hash at all.
bool row_content_checked(const Value& row);

/// The row's id when v is an object whose id converts to an integer.
std::optional<int64_t> _as_row(const Value& v);

/// A checker pinned when an anchor is given, fed every row, and its report.
ChainReport verify_rows(const std::vector<Value>& rows, Value start_prev = Value(GENESIS),
                        std::optional<std::string_view> key = std::nullopt,
                        const Value* anchor = nullptr);

/// Checks the archive index (seals in first_id order) into the checker: findings and
/// signature counts only.
void check_segments(ChainCheck& check, const std::vector<Value>& seals);

/// The lines of a rows file, read from a byte source and hashed byte for byte on the way.
class LineReader {
 public:
  /// Fills buf with up to n bytes; 0 at the end.
  using Source = std::function<size_t(char* buf, size_t n)>;
  /// Lines longer than max_line are not buffered: they read as no row.
  LineReader(Source source, Sha256& sha, size_t max_line = MAX_LINE_BYTES);
  /// The next line that is not blank: its number (from 1, blank lines counted) and
  /// whether it holds a row (then in *row). False at the end of the stream.
  bool next(int64_t& number, bool& is_row, Value& row);
  /// The next line that is not blank, trimmed and not parsed: valid until the next call;
  /// empty with too_long set for a line longer than max_line. False at the end.
  bool next_line(int64_t& number, std::string_view& text, bool& too_long);

 private:
  bool fill();

  Source source_;
  Sha256& sha_;
  size_t max_line_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  std::string carry_, line_;
  bool too_long_ = false;
  int64_t number_ = 0;
};

/// Feeds value when it is a row; else raises the "not an audit row" finding for line
/// number of file.
void feed_value(ChainCheck& check, int64_t number, const Value& value, std::string_view file);
/// Feeds every line of reader; a line that is no row raises the "not an audit row"
/// finding naming file.
void _feed_all(ChainCheck& check, LineReader& reader, std::string_view file);
/// As _feed_all over reader, with lines parsed and hashed on worker threads (0: as many
/// as the machine offers, up to a few) while this thread checks them in order. Whatever
/// the reader's source throws is thrown here.
void feed_all_parallel(ChainCheck& check, LineReader& reader, std::string_view file,
                       unsigned workers = 0);
class SegmentReader;
/// Feeds the row lines of a segment as a one-thread loop over segment.next() would, each
/// numbered from 2 in the order read, with the lines parsed and hashed on worker threads;
/// the first line that is not JSON ends the feed and fails the segment (segment.error()).
/// Gives the number of row lines fed.
int64_t feed_segment_parallel(ChainCheck& check, SegmentReader& segment, std::string_view file,
                              unsigned workers = 0);
/// Feeds parsed values numbered from first_line on.
void _feed_all(ChainCheck& check, const std::vector<Value>& values, int64_t first_line,
               std::string_view file);

}  // namespace zarn::auditchain
