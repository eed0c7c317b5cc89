#include "cli/archive_events.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace zarn::cli {
namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Walks the frames without inflating them: every byte must belong to a whole frame, and the
// declared sizes together must fit the cap.
void _check_frames(std::string_view src, std::size_t cap) {
  if (src.empty()) throw InflateError("the archive's events are empty, not zstd-compressed data");
  unsigned long long declared = 0;
  std::size_t pos = 0;
  while (pos < src.size()) {
    const char* p = src.data() + pos;
    std::size_t left = src.size() - pos;
    unsigned long long size = ZSTD_getFrameContentSize(p, left);
    if (size == ZSTD_CONTENTSIZE_ERROR) {
      throw InflateError(pos == 0 ? std::string("the archive's events are not zstd-compressed")
                                  : fmt::format("the archive's events hold bytes that are no "
                                                "zstd frame at offset {}",
                                                pos));
    }
    if (size != ZSTD_CONTENTSIZE_UNKNOWN) {
      declared += size;
      if (size > cap || declared > cap) {
        throw InflateError(
            fmt::format("the archive's events declare {} bytes, more than the limit of {} bytes",
                        declared, cap));
      }
    }
    std::size_t frame = ZSTD_findFrameCompressedSize(p, left);
    if (ZSTD_isError(frame)) {
      throw InflateError(fmt::format("the archive's events are cut short or corrupt ({})",
                                     ZSTD_getErrorName(frame)));
    }
    pos += frame;
  }
}

std::string_view _trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// The first CR or LF; memchr keeps a 256 MiB line cheap to scan.
std::size_t _line_end(std::string_view s) {
  const void* lf = std::memchr(s.data(), '\n', s.size());
  std::size_t n = lf ? static_cast<const char*>(lf) - s.data() : s.size();
  const void* cr = std::memchr(s.data(), '\r', n);
  if (cr) return static_cast<const char*>(cr) - s.data();
  return lf ? n : std::string_view::npos;
}

}  // namespace

void zstd_inflate(std::string_view compressed, std::size_t cap,
                  const std::function<void(std::string_view)>& sink) {
  _check_frames(compressed, cap);
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  std::string buf(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t total = 0;
  std::size_t pending = 1;
  for (;;) {
    // Never ask for more than one byte past the cap, so a bomb is caught with at most
    // cap + 1 bytes inflated.
    std::size_t room = std::min(buf.size(), cap - total + 1);
    ZSTD_outBuffer out{buf.data(), room, 0};
    pending = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(pending)) {
      throw InflateError(
          fmt::format("the archive's events do not decompress ({})", ZSTD_getErrorName(pending)));
    }
    total += out.pos;
    if (total > cap) {
      throw InflateError(
          fmt::format("the archive's events decompress to more than the limit of {} bytes", cap));
    }
    if (out.pos > 0) sink(std::string_view(buf.data(), out.pos));
    // Done once the input is used up and nothing is left to flush; a call after a frame's
    // end with no input left would read as the start of another frame.
    if (in.pos == in.size && (pending == 0 || out.pos < out.size)) break;
  }
  if (pending != 0) throw InflateError("the archive's events end inside a zstd frame");
}

void EventLines::feed(std::string_view piece) {
  while (!piece.empty()) {
    if (after_cr_ && piece.front() == '\n') {
      // The LF of a CR LF: the line already ended at the CR.
      piece.remove_prefix(1);
      after_cr_ = false;
      continue;
    }
    after_cr_ = false;
    std::size_t end = _line_end(piece);
    if (end == std::string_view::npos) {
      partial_.append(piece);
      return;
    }
    partial_.append(piece.substr(0, end));
    after_cr_ = piece[end] == '\r';
    piece.remove_prefix(end + 1);
    _line();
  }
}

Json EventLines::finish() {
  if (!partial_.empty()) _line();
  after_cr_ = false;
  return std::move(events_);
}

void EventLines::_line() {
  ++line_no_;
  std::string_view text = _trim(partial_);
  if (!text.empty()) {
    try {
      events_.push_back(support::parse_json(text));
    } catch (const support::JsonError& e) {
      throw support::JsonError(
          fmt::format("line {} of the archive's events is not JSON: {}", line_no_, e.what()));
    }
  }
  partial_.clear();
}

Json archive_events(std::string_view compressed, std::size_t cap) {
  EventLines lines;
  zstd_inflate(compressed, cap, [&](std::string_view piece) { lines.feed(piece); });
  return lines.finish();
}

}  // namespace zarn::cli
