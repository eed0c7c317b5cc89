#include "cli/archive_events.hpp"

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame headers read piece by piece
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

bool _blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view _trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && _blank(s[b])) ++b;
  while (e > b && _blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The first CR or LF; memchr keeps a 256 MiB line cheap to scan.
std::size_t _line_end(std::string_view s) {
  const void* lf = std::memchr(s.data(), '\n', s.size());
  std::size_t n = lf ? static_cast<const char*>(lf) - s.data() : s.size();
  const void* cr = std::memchr(s.data(), '\r', n);
  if (cr) return static_cast<const char*>(cr) - s.data();
  return lf ? n : std::string_view::npos;
}

// Rewrites the common event line straight into the output form, without building a value:
// the text must be strict JSON made of objects, arrays, plain strings, integers of at most
// 18 digits, decimals, true, false and null. Anything else (invalid UTF-8, surrogate
// escapes, a key with an escape, duplicate keys, a huge integer, deep nesting, text after
// the value) gives false, and the caller takes the general reader, whose output this
// matches byte for byte.
class FastEvent {
 public:
  // indent < 0: one line with "," and ":"; else two-space indentation starting at that level.
  explicit FastEvent(int indent) : indent_(indent) {}

  // The line's event appended to out; false (out then holds a part of it) when the general
  // reader must take the line.
  bool write(std::string_view text, std::string& out) {
    out_ = &out;
    p_ = text.data();
    end_ = p_ + text.size();
    _ws();
    if (!_value(indent_ < 0 ? 0 : indent_, 0)) return false;
    _ws();
    return p_ == end_;
  }

 private:
  static constexpr int MAX_NEST = 64;
  struct Member {
    std::string_view key;  // raw bytes between the quotes: no escapes, so they sort as decoded
    std::size_t start, end;
  };

  void _ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  void _newline(int level) {
    *out_ += '\n';
    out_->append(2 * static_cast<std::size_t>(level), ' ');
  }
  bool _lit(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    out_->append(word);
    return true;
  }

  bool _value(int level, int nest) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return _object(level, nest + 1);
      case '[':
        return _array(level, nest + 1);
      case '"':
        return _string(nullptr);
      case 't':
        return _lit("true");
      case 'f':
        return _lit("false");
      case 'n':
        return _lit("null");
      default:
        return _number();
    }
  }

  bool _object(int level, int nest) {
    if (nest > MAX_NEST) return false;
    ++p_;
    _ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      *out_ += "{}";
      return true;
    }
    *out_ += '{';
    std::size_t body = out_->size();
    std::vector<Member>& members = members_[static_cast<std::size_t>(nest)];
    members.clear();
    for (;;) {
      if (!members.empty()) *out_ += ',';
      if (indent_ >= 0) _newline(level + 1);
      std::size_t start = out_->size();
      std::string_view key;
      if (p_ == end_ || *p_ != '"' || !_string(&key)) return false;
      _ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      *out_ += indent_ >= 0 ? ": " : ":";
      _ws();
      if (!_value(level + 1, nest)) return false;
      members.push_back({key, start, out_->size()});
      _ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        _ws();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      break;
    }
    bool sorted = true;
    for (std::size_t i = 1; i < members.size(); ++i) {
      int c = members[i - 1].key.compare(members[i].key);
      if (c == 0) return false;  // the general reader keeps the last of duplicates
      if (c > 0) sorted = false;
    }
    if (!sorted) {
      std::sort(members.begin(), members.end(),
                [](const Member& a, const Member& b) { return a.key < b.key; });
      for (std::size_t i = 1; i < members.size(); ++i) {
        if (members[i - 1].key == members[i].key) return false;
      }
      std::string& scratch = scratch_[static_cast<std::size_t>(nest)];
      scratch.clear();
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) scratch += ',';
        if (indent_ >= 0) {
          scratch += '\n';
          scratch.append(2 * (static_cast<std::size_t>(level) + 1), ' ');
        }
        scratch.append(*out_, members[i].start, members[i].end - members[i].start);
      }
      out_->resize(body);
      *out_ += scratch;
    }
    if (indent_ >= 0) _newline(level);
    *out_ += '}';
    return true;
  }

  bool _array(int level, int nest) {
    if (nest > MAX_NEST) return false;
    ++p_;
    _ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      *out_ += "[]";
      return true;
    }
    *out_ += '[';
    for (bool first = true;; first = false) {
      if (!first) *out_ += ',';
      if (indent_ >= 0) _newline(level + 1);
      if (!_value(level + 1, nest)) return false;
      _ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        _ws();
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      break;
    }
    if (indent_ >= 0) _newline(level);
    *out_ += ']';
    return true;
  }

  void _u(unsigned v) {
    static const char* HEX = "0123456789abcdef";
    char e[6] = {'\\',       'u', HEX[(v >> 12) & 15], HEX[(v >> 8) & 15], HEX[(v >> 4) & 15],
                 HEX[v & 15]};
    out_->append(e, 6);
  }

  // One code point as the ASCII writer writes it.
  void _code_point(unsigned long cp) {
    switch (cp) {
      case '"':
        *out_ += "\\\"";
        return;
      case '\\':
        *out_ += "\\\\";
        return;
      case '\n':
        *out_ += "\\n";
        return;
      case '\r':
        *out_ += "\\r";
        return;
      case '\t':
        *out_ += "\\t";
        return;
      case '\b':
        *out_ += "\\b";
        return;
      case '\f':
        *out_ += "\\f";
        return;
      default:
        break;
    }
    if (cp >= 0x20 && cp < 0x80) {
      *out_ += static_cast<char>(cp);
    } else if (cp >= 0x10000) {
      unsigned long v = cp - 0x10000;
      _u(static_cast<unsigned>(0xD800 + (v >> 10)));
      _u(static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      _u(static_cast<unsigned>(cp));
    }
  }

  static int _hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A string at p_ (on its opening quote); a key (key set) may hold no escape.
  bool _string(std::string_view* key) {
    const char* start = ++p_;
    *out_ += '"';
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
        ++p_;
      }
      out_->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;  // a raw control character is no JSON
      if (c == 0x7F) {
        *out_ += '\x7F';
        ++p_;
        continue;
      }
      if (c == '\\') {
        if (key || end_ - p_ < 2) return false;
        char e = p_[1];
        p_ += 2;
        switch (e) {
          case '"':
            _code_point('"');
            break;
          case '\\':
            _code_point('\\');
            break;
          case '/':
            _code_point('/');
            break;
          case 'b':
            _code_point('\b');
            break;
          case 'f':
            _code_point('\f');
            break;
          case 'n':
            _code_point('\n');
            break;
          case 'r':
            _code_point('\r');
            break;
          case 't':
            _code_point('\t');
            break;
          case 'u': {
            if (end_ - p_ < 4) return false;
            unsigned v = 0;
            for (int k = 0; k < 4; ++k) {
              int h = _hex(p_[k]);
              if (h < 0) return false;
              v = (v << 4) | static_cast<unsigned>(h);
            }
            p_ += 4;
            if (v >= 0xD800 && v <= 0xDFFF) return false;
            _code_point(v);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      // UTF-8, strictly: no overlong forms, no surrogates, nothing past U+10FFFF.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      if (len == 0 || c > 0xF4 || static_cast<std::size_t>(end_ - p_) < len) return false;
      unsigned long cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) {
        auto d = static_cast<unsigned char>(p_[k]);
        if ((d & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (d & 0x3F);
      }
      static const unsigned long MIN[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      p_ += len;
      _code_point(cp);
    }
    if (key) *key = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    *out_ += '"';
    return true;
  }

  bool _number() {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (integer) {
      std::size_t n = static_cast<std::size_t>(p_ - digits);
      if (n > 18 || (start != digits && n == 1 && *digits == '0')) return false;  // -0 too
      out_->append(start, static_cast<std::size_t>(p_ - start));
      return true;
    }
    double d = 0;
    auto res = std::from_chars(start, p_, d);
    if (res.ec != std::errc() || res.ptr != p_ || !std::isfinite(d)) return false;
    *out_ += support::float_repr(d);
    return true;
  }

  std::string* out_ = nullptr;
  int indent_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::vector<Member> members_[MAX_NEST + 1];
  std::string scratch_[MAX_NEST + 1];
};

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

struct EventWriter::FastText {
  explicit FastText(EventForm form) : fast(form == EventForm::Lines ? -1 : 2) {}
  std::string out;
  FastEvent fast;
};

EventWriter::EventWriter(support::FdOut& out, EventForm form, std::optional<std::string> meeting)
    : out_(out), form_(form), meeting_(std::move(meeting)) {}

EventWriter::~EventWriter() = default;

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

void EventWriter::line(std::string_view text, std::size_t line_no) {
  if (form_ != EventForm::Yaml) {
    if (!fast_) fast_ = std::make_unique<FastText>(form_);
    std::string& buf = fast_->out;
    buf.clear();
    if (fast_->fast.write(text, buf)) {
      if (count_ == 0) _open();
      if (form_ == EventForm::Json && count_ > 0) out_.write(",\n    ");
      if (form_ == EventForm::Lines) buf += '\n';
      out_.write(buf);
      ++count_;
      return;
    }
  }
  event(parse_event(text, line_no));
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
