/*
 * Packs chain rows into a gzip JSON Lines segment and reads such a file back as a stream.
 * Compressed bytes come from a ByteSource through GzipReader::read into out_, where next_line cuts
 * lines, take handles the header and next parses the rows. Faults met on the way are kept apart by
 * kind, and finish ranks them into one error after the source is used up. Rows are therefore
 * provisional until next has given false and error() is empty, which is how read_segment treats
 * them.
 */
#include "auditchain/segment.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "auditchain/canonical.hpp"
#include "auditchain/json_read.hpp"
#include "auditchain/records.hpp"
#include "auditchain/text.hpp"

namespace zarn::auditchain {

std::string gzip_compress(std::string_view bytes) {
  z_stream z{};
  // windowBits 31: a gzip wrapper; zlib writes time 0 and no name unless told otherwise.
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  // Room for the worst case, so a single deflate call with Z_FINISH can complete the stream; any
  // result but Z_STREAM_END is a failure.
  out.resize(deflateBound(&z, uLong(bytes.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = uInt(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = out.size() - z.avail_out;
  // Runs before the result is tested, so zlib's state is freed on the failing path too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(n);
  return out;
}

namespace {

constexpr size_t CHUNK = 65536;

bool _gzip_magic(const unsigned char* p) { return p[0] == 0x1f && p[1] == 0x8b; }

// The lambda holds a view and shortens it with each call, so the bytes must outlive the source.
// Once the view is empty it gives 0, the end mark that refill expects.
ByteSource _memory(std::string_view bytes) {
  return [bytes](char* buf, size_t n) mutable {
    size_t got = std::min(n, bytes.size());
    std::memcpy(buf, bytes.data(), got);
    bytes.remove_prefix(got);
    return got;
  };
}

}  // namespace

GzipReader::GzipReader(ByteSource source, std::optional<uint64_t> limit)
    : source_(std::move(source)), limit_(limit), z_(new z_stream{}), in_(CHUNK) {
  if (inflateInit2(z_, 16 + 15) != Z_OK) {
    // A destructor does not run for an object whose constructor threw, so the stream is freed
    // here.
    delete z_;
    throw SegmentError("out of memory");
  }
}

GzipReader::~GzipReader() {
  inflateEnd(z_);
  delete z_;
}

// Keeps the unread input and appends more; false when the source has nothing more.
bool GzipReader::refill() {
  if (eof_) return false;
  size_t have = z_->avail_in;
  // The leftover moves to the front to make room behind it. Callers come here with at most one
  // unread byte; with a full buffer the source would be asked for 0 bytes and its answer taken for
  // the end.
  if (have && z_->next_in != reinterpret_cast<Bytef*>(in_.data()))
    std::memmove(in_.data(), z_->next_in, have);
  size_t got = source_(in_.data() + have, in_.size() - have);
  z_->next_in = reinterpret_cast<Bytef*>(in_.data());
  z_->avail_in = uInt(have + got);
  if (got == 0) eof_ = true;
  return got > 0;
}

// The dropped input leaves a gap in the compressed stream, so call this only when no more content
// will be read.
void GzipReader::drain() {
  while (!eof_) {
    z_->avail_in = 0;
    refill();
  }
}

// Returns as soon as there is some output, so a result shorter than n does not mean the end; for a
// non-zero n only 0 does.
size_t GzipReader::read(char* buf, size_t n) {
  if (done_ || n == 0) return 0;
  if (!started_) {
    started_ = true;
    // A source may give a single byte at a time, so this repeats until both magic bytes are there
    // or the source ends.
    while (z_->avail_in < 2 && refill()) {
    }
    if (z_->avail_in < 2 || !_gzip_magic(z_->next_in)) throw SegmentError("not a gzip file");
  }
  n = std::min(n, CHUNK);
  z_->next_out = reinterpret_cast<Bytef*>(buf);
  z_->avail_out = uInt(n);
  while (true) {
    if (z_->avail_in == 0) refill();
    size_t before = z_->avail_out;
    int rc = inflate(z_, Z_NO_FLUSH);
    size_t got = before - z_->avail_out;
    // Tested before the bytes are handed out. With a limit of 100 and 90 bytes given so far, 10
    // more pass and 11 throw.
    if (limit_ && total_ + got > *limit_)
      throw SegmentError("it unpacks to more than " + group_thousands(int64_t(*limit_)) + " bytes");
    total_ += got;
    if (rc == Z_STREAM_END) {
      if (z_->avail_in == 0) refill();
      // A finished member ends the content only if the source is finished too; otherwise what
      // follows must start another member.
      if (z_->avail_in == 0) {
        done_ = true;
        return n - z_->avail_out;
      }
      while (z_->avail_in < 2 && refill()) {
      }
      if (z_->avail_in < 2 || !_gzip_magic(z_->next_in))
        throw SegmentError("trailing data after the gzip stream");
      // total_ is not reset, so the limit covers all members together.
      inflateReset(z_);
    } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      throw SegmentError("damaged gzip data");
    } else if (rc == Z_MEM_ERROR) {
      throw SegmentError("out of memory");
    } else if (rc == Z_BUF_ERROR && z_->avail_in == 0) {
      // The refill at the top of the loop found nothing, so the source ended inside a member.
      throw SegmentError("truncated gzip stream");
    }
    // If only wrapper bytes were used up there is no output yet, and the loop goes on, since
    // returning 0 would look like the end.
    if (z_->avail_out < n) return n - z_->avail_out;
  }
}

std::string gzip_decompress(std::string_view bytes, std::optional<uint64_t> limit) {
  GzipReader gz(_memory(bytes), limit);
  std::string out;
  char buf[CHUNK];
  while (size_t n = gz.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

// The header's range comes from the first and last row alone, and the order of the rows is not
// checked.
WrittenSegment write_segment(const std::vector<Value>& rows, std::string_view created_at) {
  if (rows.empty()) throw std::invalid_argument("a segment needs at least one row");
  const Value& first = rows.front();
  const Value& last = rows.back();
  // Stores ids as integers whatever their form in the row: the string "12" and the double 12.0
  // both become 12.
  auto id = [](const Value& r) {
    auto v = to_id(r["id"]);
    if (!v) throw std::invalid_argument("row id is not an integer");
    return Value(*v);
  };
  Value header = Value::object({{"format", Value(SEGMENT_FORMAT)},
                                {"version", Value(1)},
                                {"count", Value(int64_t(rows.size()))},
                                {"first_id", id(first)},
                                {"last_id", id(last)},
                                {"first_prev_hash", first["prev_hash"]},
                                {"first_hash", first["row_hash"]},
                                {"last_hash", last["row_hash"]},
                                {"created_at", Value(created_at)}});
  std::string text = canonical(header);
  text.push_back('\n');
  for (const Value& r : rows) {
    append_canonical(text, chain_row(r));
    text.push_back('\n');
  }
  return {gzip_compress(text), std::move(header)};
}

SegmentContent read_segment(std::string_view bytes, std::optional<uint64_t> limit) {
  SegmentReader reader(_memory(bytes), limit);
  SegmentContent out;
  Value row;
  while (reader.next(row)) out.rows.push_back(std::move(row));
  // Tested before the rows are returned, because a fault late in the file also voids the rows
  // already collected.
  if (reader.error()) throw SegmentError(*reader.error());
  out.header = reader.header();
  return out;
}

SegmentReader::SegmentReader(ByteSource source, std::optional<uint64_t> limit, size_t max_line)
    : gzip_(std::move(source), limit), max_line_(max_line), out_(CHUNK) {}

// Overwrites out_, which ends the life of any line view into it. False means the end or a gzip
// fault; gzip_error_ tells which.
bool SegmentReader::fill() {
  if (gzip_error_) return false;
  size_t n = 0;
  try {
    n = gzip_.read(out_.data(), out_.size());
  } catch (const SegmentError& e) {
    gzip_error_ = e.what();
    gzip_.drain();  // the caller's digest covers the whole file
    return false;
  }
  if (n == 0) return false;
  if (!ascii_error_) {
    unsigned char any = 0;
    // Collects the high bits of the whole chunk: 0x41 | 0xC3 is 0xC3, whose top bit shows that a
    // byte was outside ASCII.
    for (size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(out_[i]);
    if (any & 0x80) ascii_error_ = "it is not ASCII text";
  }
  pos_ = 0;
  end_ = n;
  return true;
}

void SegmentReader::fail_line(std::string message) {
  if (!shape_error_) shape_error_ = std::move(message);
  // After finish(), a fault of shape still loses to one of gzip or encoding.
  if (finished_ && !error_) {
    error_ = shape_error_;
    header_ = Value();
  }
}

std::string SegmentReader::too_long_message(int64_t number) {
  return "line " + std::to_string(number) + " is longer than any row this verifier reads";
}

std::string SegmentReader::not_json_message(int64_t number, const char* why) {
  return "line " + std::to_string(number) + " is not JSON (" + why + ")";
}

// One whole line: the header (line 1) is taken here; true for a row line to give.
bool SegmentReader::take(std::string_view text, bool too_long) {
  ++number_;
  if (too_long) {
    // A header that is too long is a fault at once, while a row that is too long is passed on for
    // the caller to report.
    if (number_ == 1) shape_error_ = too_long_message(number_);
    return number_ > 1;
  }
  if (number_ == 1) {
    if (!try_parse_json(text, header_)) {
      shape_error_ = "its header line is not JSON";
    } else if (!header_.is_object() || header_["format"] != Value(SEGMENT_FORMAT)) {
      shape_error_ = "not a Halvory audit archive segment";
    }
    return false;
  }
  // Blank lines are skipped but have been counted, so reported numbers match the file.
  return !text.empty();
}

// Reads on past a fault of shape or encoding, since a gzip fault further on wins.
void SegmentReader::finish() {
  if (finished_) return;
  finished_ = true;
  while (fill()) {
  }
  // The order of these tests is the precedence of faults, whichever was met first.
  if (gzip_error_)
    error_ = gzip_error_;
  else if (ascii_error_)
    error_ = ascii_error_;
  else if (shape_error_)
    error_ = shape_error_;
  else if (number_ == 0)
    error_ = "empty archive segment";
  if (error_) header_ = Value();
}

bool SegmentReader::next(Value& row) {
  int64_t number = 0;
  std::string_view text;
  bool too_long = false;
  if (!finished_ && next_line(number, text, too_long)) {
    if (too_long) {
      fail_line(too_long_message(number));
    } else {
      try {
        row = parse_json(text);
        return true;
      } catch (const JsonReadError& e) {
        fail_line(not_json_message(number, e.what()));
      }
    }
  }
  // Reached at the end and after a bad row alike, so error() is settled before false is returned.
  finish();
  return false;
}

bool SegmentReader::next_line(int64_t& number, std::string_view& text, bool& too_long) {
  while (!finished_ && !failed()) {
    if (pos_ == end_) {
      if (fill()) continue;
      // With nothing carried, the text ended in a line end, and no extra empty line is made.
      if (failed() || !carrying_) break;
      // The last line, without a line end.
      line_.swap(carry_);
      carry_.clear();
      carrying_ = false;
      too_long = std::exchange(too_long_, false);
      if (!take(line_, too_long)) break;
      number = number_;
      text = too_long ? std::string_view() : std::string_view(line_);
      return true;
    }
    if (pending_cr_) {  // a CR LF split between two chunks
      pending_cr_ = false;
      if (out_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    const char* start = out_.data() + pos_;
    size_t avail = end_ - pos_;
    // CR is sought only in front of the LF, so the earlier of the two ends the line: "ab\rcd\n"
    // gives "ab" first.
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    const char* cr =
        static_cast<const char*>(std::memchr(start, '\r', lf ? size_t(lf - start) : avail));
    const char* at = cr ? cr : lf;
    size_t len = at ? size_t(at - start) : avail;
    if (carrying_ || !at) {
      // Once over the limit, the text is dropped and the rest of the line is skipped without being
      // stored. With max_line 10, 8 carried bytes and 3 more make 11, which is too long.
      if (too_long_ || carry_.size() + len > max_line_) {
        too_long_ = true;
        carry_.clear();
      } else {
        carry_.append(start, len);
      }
      // The flag marks an open line, as carry_ is empty for one that is too long.
      carrying_ = true;
    }
    if (!at) {
      pos_ = end_;
      continue;
    }
    pos_ += len + 1;
    if (*at == '\r') {
      if (pos_ < end_) {
        if (out_[pos_] == '\n') ++pos_;
      } else {
        pending_cr_ = true;
      }
    }
    std::string_view whole;
    if (carrying_) {
      line_.swap(carry_);
      carry_.clear();
      carrying_ = false;
      too_long = std::exchange(too_long_, false);
      whole = line_;
    } else {
      too_long = len > max_line_;
      // A line that lies within one chunk is given as a view into out_, without a copy.
      whole = std::string_view(start, len);
    }
    // The header and blank lines are not given to the caller; the loop moves on unless the header
    // was bad.
    if (!take(whole, too_long)) {
      if (failed()) break;
      continue;
    }
    number = number_;
    text = too_long ? std::string_view() : whole;
    return true;
  }
  return false;
}

}  // namespace zarn::auditchain
