#pragma once
/// Archive segment files: gzip JSON Lines, a header line then one chain row per line.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "auditchain/value.hpp"

struct z_stream_s;

namespace zarn::auditchain {

/// A segment that cannot be read; what() is the message the verifier embeds.
struct SegmentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A written segment: the file's bytes and its header.
struct WrittenSegment {
  std::string bytes;
  Value header;
};

/// A read segment: its header and every parsed row line, in order.
struct SegmentContent {
  Value header;
  std::vector<Value> rows;
};

/// Writes rows (non-empty, chain order) as a segment file: the canonical header, then
/// each chain_row, LF-terminated, gzip at level 9 with no name and time 0.
/// Throws std::invalid_argument for no rows.
WrittenSegment write_segment(const std::vector<Value>& rows, std::string_view created_at);

/// Reads a segment file. With a limit, more than limit unpacked bytes is a failure found
/// while decompressing. Throws SegmentError.
SegmentContent read_segment(std::string_view bytes, std::optional<uint64_t> limit = std::nullopt);

/// Fills buf with up to n bytes; 0 at the end.
using ByteSource = std::function<size_t(char* buf, size_t n)>;

/// A gzip stream pulled from a byte source (members may follow one another), so neither
/// the compressed nor the unpacked bytes are ever held whole.
class GzipReader {
 public:
  /// With a limit, more than limit bytes of output is a failure.
  GzipReader(ByteSource source, std::optional<uint64_t> limit);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  /// Up to n bytes of content into buf; 0 at the end. Throws SegmentError.
  size_t read(char* buf, size_t n);
  /// Pulls the rest of the source without unpacking it.
  void drain();

 private:
  bool refill();

  ByteSource source_;
  std::optional<uint64_t> limit_;
  uint64_t total_ = 0;
  z_stream_s* z_;
  std::vector<char> in_;
  bool started_ = false, done_ = false, eof_ = false;
};

/// A segment file read as a stream: the header, then one row line at a time, so nothing
/// but the current line is held. It fails as read_segment does, with the same precedence
/// (a gzip fault anywhere, then a byte that is not ASCII, then the first fault of shape),
/// so a failure is known only once next() has given false; the rows given before it are
/// then not the segment's.
class SegmentReader {
 public:
  /// Lines longer than max_line are not buffered: the segment fails on them.
  SegmentReader(ByteSource source, std::optional<uint64_t> limit, size_t max_line = SIZE_MAX);
  /// The next non-empty row line's value; false at the end of the segment or on a failure.
  /// The compressed source is read to its end before false is given.
  bool next(Value& row);
  /// The next non-empty row line, not parsed (valid until the next call): its number in
  /// the file (the header is line 1) and its text, empty with too_long set for a line
  /// longer than max_line. False at the end or on a failure of gzip, encoding or header;
  /// call finish() then. For a caller that parses the lines itself and reports the first
  /// one that fails through fail_line().
  bool next_line(int64_t& number, std::string_view& text, bool& too_long);
  /// Reads the compressed source to its end and settles error().
  void finish();
  /// The fault of shape of a row line the caller could not use (the first one counts).
  void fail_line(std::string message);
  /// The messages of a row line that is too long or is not JSON.
  static std::string too_long_message(int64_t number);
  static std::string not_json_message(int64_t number, const char* why);
  /// Once next() gave false: why the file cannot be read as a segment, if it cannot.
  const std::optional<std::string>& error() const { return error_; }
  /// The header object (null until read, and when the segment failed).
  const Value& header() const { return header_; }

 private:
  bool fill();
  bool take(std::string_view text, bool too_long);
  bool failed() const { return gzip_error_ || ascii_error_ || shape_error_; }

  GzipReader gzip_;
  size_t max_line_;
  std::vector<char> out_;
  size_t pos_ = 0, end_ = 0;
  std::string carry_, line_;
  bool carrying_ = false, too_long_ = false, pending_cr_ = false, finished_ = false;
  int64_t number_ = 0;
  Value header_;
  std::optional<std::string> gzip_error_, ascii_error_, shape_error_, error_;
};

/// Compresses bytes as one gzip member (level 9, time 0, no name).
std::string gzip_compress(std::string_view bytes);
/// Decompresses a gzip stream (members may follow one another). With a limit, more than
/// limit bytes of output throws SegmentError("it unpacks to more than {limit} bytes").
std::string gzip_decompress(std::string_view bytes, std::optional<uint64_t> limit);

}  // namespace zarn::auditchain
