#include "auditchain/segment.hpp"

#include <zlib.h>

#include <stdexcept>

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
  out.resize(deflateBound(&z, uLong(bytes.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = uInt(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(n);
  return out;
}

std::string gzip_decompress(std::string_view bytes, std::optional<uint64_t> limit) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
      static_cast<unsigned char>(bytes[1]) != 0x8b)
    throw SegmentError("not a gzip file");
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) throw SegmentError("out of memory");
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = uInt(bytes.size());
  auto fail = [&](const std::string& why) {
    inflateEnd(&z);
    throw SegmentError(why);
  };
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t n = sizeof buf - z.avail_out;
    if (limit && out.size() + n > *limit)
      fail("it unpacks to more than " + group_thousands(int64_t(*limit)) + " bytes");
    out.append(buf, n);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      if (z.avail_in < 2 || z.next_in[0] != 0x1f || z.next_in[1] != 0x8b)
        fail("trailing data after the gzip stream");
      inflateReset(&z);
      continue;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) fail("damaged gzip data");
    if (rc == Z_MEM_ERROR) fail("out of memory");
    if (rc == Z_BUF_ERROR && z.avail_in == 0) fail("truncated gzip stream");
  }
  inflateEnd(&z);
  return out;
}

WrittenSegment write_segment(const std::vector<Value>& rows, std::string_view created_at) {
  if (rows.empty()) throw std::invalid_argument("a segment needs at least one row");
  const Value& first = rows.front();
  const Value& last = rows.back();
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
  std::string text = gzip_decompress(bytes, limit);
  for (unsigned char c : text)
    if (c >= 0x80) throw SegmentError("it is not ASCII text");
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t at = rest.find_first_of("\r\n");
    if (at == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, at));
    size_t skip = rest[at] == '\r' && at + 1 < rest.size() && rest[at + 1] == '\n' ? 2 : 1;
    rest.remove_prefix(at + skip);
  }
  if (lines.empty()) throw SegmentError("empty archive segment");
  SegmentContent out;
  Value header;
  if (!try_parse_json(lines[0], header)) throw SegmentError("its header line is not JSON");
  if (!header.is_object() || header["format"] != Value(SEGMENT_FORMAT))
    throw SegmentError("not a Halvory audit archive segment");
  out.header = std::move(header);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    Value v;
    try {
      v = parse_json(lines[i]);
    } catch (const JsonReadError& e) {
      throw SegmentError("line " + std::to_string(i + 1) + " is not JSON (" + e.what() + ")");
    }
    out.rows.push_back(std::move(v));
  }
  return out;
}

}  // namespace zarn::auditchain
