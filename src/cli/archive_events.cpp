#include "cli/archive_events.hpp"

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame headers read piece by piece
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "cli/output.hpp"
#include "support/yaml.hpp"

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

std::string _rstrip(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.pop_back();
  return s;
}

}  // namespace

struct ZstdStream::Decoder {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx{ZSTD_createDCtx()};
  std::string buf = std::string(ZSTD_DStreamOutSize(), '\0');
};

ZstdStream::ZstdStream(std::size_t cap, Sink sink)
    : d_(std::make_unique<Decoder>()), cap_(cap), sink_(std::move(sink)) {
  if (!d_->dctx) throw std::bad_alloc();
}

ZstdStream::~ZstdStream() = default;

void ZstdStream::feed(std::string_view src) {
  fed_ += src.size();
  while (!src.empty()) {
    if (at_start_) {
      _header(src);
    } else {
      _inflate(src);
    }
  }
}

// Gathers a frame's header (it may span pieces), checks it and hands it to the decoder.
void ZstdStream::_header(std::string_view& src) {
  ZSTD_frameHeader h{};
  std::size_t need = ZSTD_FRAMEHEADERSIZE_PREFIX(ZSTD_f_zstd1);
  for (;;) {
    if (head_.size() < need) {
      std::size_t take = std::min(need - head_.size(), src.size());
      head_.append(src.substr(0, take));
      src.remove_prefix(take);
    }
    std::size_t r = ZSTD_getFrameHeader(&h, head_.data(), head_.size());
    if (ZSTD_isError(r)) {
      throw InflateError(offset_ == 0
                             ? std::string("the archive's events are not zstd-compressed")
                             : fmt::format("the archive's events hold bytes that are no zstd "
                                           "frame at offset {}",
                                           offset_));
    }
    if (r == 0) break;
    need = r;
    if (head_.size() < need && src.empty()) return;  // the rest comes with the next piece
  }
  if (h.frameType != ZSTD_skippableFrame && h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
    declared_ += h.frameContentSize;
    if (h.frameContentSize > cap_ || declared_ > cap_) {
      throw InflateError(
          fmt::format("the archive's events declare {} bytes, more than the limit of {} bytes",
                      declared_, cap_));
    }
  }
  at_start_ = false;
  std::string head = std::move(head_);
  head_.clear();
  std::string_view view(head);
  // head holds the header alone, so the decoder takes all of it (a skippable frame of no
  // content even ends there); the loop only guards that reading.
  while (!view.empty()) {
    if (at_start_) {
      _header(view);
    } else {
      _inflate(view);
    }
  }
}

// Inflates from src until it is used up or the frame ends (src then holds what follows).
void ZstdStream::_inflate(std::string_view& src) {
  std::string& buf = d_->buf;
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  for (;;) {
    // Never ask for more than one byte past the cap, so a bomb is caught with at most
    // cap + 1 bytes inflated.
    std::size_t room = std::min(buf.size(), cap_ - total_ + 1);
    ZSTD_outBuffer out{buf.data(), room, 0};
    std::size_t pending = ZSTD_decompressStream(d_->dctx.get(), &out, &in);
    if (ZSTD_isError(pending)) {
      throw InflateError(
          fmt::format("the archive's events do not decompress ({})", ZSTD_getErrorName(pending)));
    }
    total_ += out.pos;
    if (total_ > cap_) {
      throw InflateError(
          fmt::format("the archive's events decompress to more than the limit of {} bytes", cap_));
    }
    if (out.pos > 0) sink_(std::string_view(buf.data(), out.pos));
    if (pending == 0) {
      // The frame is whole and flushed; the decoder stops at its end.
      at_start_ = true;
      offset_ += in.pos;
      src.remove_prefix(in.pos);
      return;
    }
    if (in.pos == in.size && out.pos < out.size) break;
  }
  offset_ += in.pos;
  src.remove_prefix(in.pos);
}

void ZstdStream::finish() {
  if (fed_ == 0) throw InflateError("the archive's events are empty, not zstd-compressed data");
  if (!at_start_ || !head_.empty()) {
    throw InflateError("the archive's events end inside a zstd frame");
  }
}

void zstd_inflate(std::string_view compressed, std::size_t cap,
                  const std::function<void(std::string_view)>& sink) {
  _check_frames(compressed, cap);
  ZstdStream stream(cap, sink);
  stream.feed(compressed);
  stream.finish();
}

Json parse_event(std::string_view text, std::size_t line_no) {
  try {
    return support::parse_json(text);
  } catch (const support::JsonError& e) {
    throw support::JsonError(
        fmt::format("line {} of the archive's events is not JSON: {}", line_no, e.what()));
  }
}

EventLines::EventLines()
    : handler_([this](std::string_view text, std::size_t line_no) {
        events_.push_back(parse_event(text, line_no));
      }) {}

EventLines::EventLines(Handler handler) : handler_(std::move(handler)) {}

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
    after_cr_ = piece[end] == '\r';
    if (partial_.empty()) {
      _line(piece.substr(0, end));  // whole within the piece: no copy
    } else {
      partial_.append(piece.substr(0, end));
      _line(partial_);
      partial_.clear();
    }
    piece.remove_prefix(end + 1);
  }
}

Json EventLines::finish() {
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    _line(last);
  }
  after_cr_ = false;
  return std::move(events_);
}

void EventLines::_line(std::string_view line) {
  ++line_no_;
  std::string_view text = _trim(line);
  if (!text.empty()) handler_(text, line_no_);
}

Json archive_events(std::string_view compressed, std::size_t cap) {
  EventLines lines;
  zstd_inflate(compressed, cap, [&](std::string_view piece) { lines.feed(piece); });
  return lines.finish();
}

EventWriter::EventWriter(support::FdOut& out, EventForm form, std::optional<std::string> meeting)
    : out_(out), form_(form), meeting_(std::move(meeting)) {}

void EventWriter::_open() {
  if (form_ == EventForm::Json) {
    out_.write("{\n  \"events\": [\n    ");
  } else if (form_ == EventForm::Yaml) {
    if (meeting_) {
      out_.write(to_yaml(Json::object({{"meeting", *meeting_}})));
      out_.write("\n");
    }
    out_.write("events:\n");
  }
}

void EventWriter::event(const Json& e) {
  if (count_ == 0) _open();
  switch (form_) {
    case EventForm::Lines:
      out_.write(support::json_line(e));
      out_.write("\n");
      break;
    case EventForm::Json: {
      // Indented two levels deeper than on its own: inside the list inside the document.
      if (count_ > 0) out_.write(",\n    ");
      std::string text = support::json_pretty(e);
      std::size_t from = 0;
      for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        out_.write(std::string_view(text).substr(from, nl + 1 - from));
        out_.write("    ");
      }
      out_.write(std::string_view(text).substr(from));
      break;
    }
    case EventForm::Yaml:
      // One item behind, so only the document's end is trimmed, as the whole document is.
      // An item's own document may close with the end marker a kept trailing line needs;
      // inside the list it does not belong.
      if (scratch_.size() >= 5 && scratch_.compare(scratch_.size() - 5, 5, "\n...\n") == 0) {
        scratch_.resize(scratch_.size() - 4);
      }
      out_.write(scratch_);
      scratch_ = support::yaml_dump(Json::array({e}));
      break;
  }
  ++count_;
}

std::size_t EventWriter::finish() {
  switch (form_) {
    case EventForm::Lines:
      break;
    case EventForm::Json:
      out_.write(count_ == 0 ? "{\n  \"events\": []" : "\n  ]");
      if (meeting_) {
        out_.write(",\n  \"meeting\": ");
        out_.write(support::json_quote_ascii(*meeting_));
      }
      out_.write("\n}\n");
      break;
    case EventForm::Yaml:
      if (count_ == 0) {
        if (meeting_) {
          out_.write(to_yaml(Json::object({{"meeting", *meeting_}, {"events", Json::array()}})));
        } else {
          out_.write(to_yaml(Json::object({{"events", Json::array()}})));
        }
      } else {
        out_.write(_rstrip(std::move(scratch_)));
        scratch_.clear();
      }
      out_.write("\n");
      break;
  }
  out_.flush();
  return count_;
}

}  // namespace zarn::cli
