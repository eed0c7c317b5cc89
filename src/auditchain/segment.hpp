#pragma once
/// Archive segment files: gzip JSON Lines, a header line then one chain row per line.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "auditchain/value.hpp"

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

/// Compresses bytes as one gzip member (level 9, time 0, no name).
std::string gzip_compress(std::string_view bytes);
/// Decompresses a gzip stream (members may follow one another). With a limit, more than
/// limit bytes of output throws SegmentError("it unpacks to more than {limit} bytes").
std::string gzip_decompress(std::string_view bytes, std::optional<uint64_t> limit);

}  // namespace zarn::auditchain
