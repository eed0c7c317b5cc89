#include "cli/archive_events.hpp"

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame headers read piece by piece
#include <zstd.h>
#include <zstd_errors.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cli/output.hpp"
#include "support/utf8.hpp"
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
  // Runs of spaces (padding, blank lines) eight at a time.
  static constexpr char SPACES[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  while (e - b >= 8 && std::memcmp(s.data() + b, SPACES, 8) == 0) b += 8;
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
// A growing byte buffer whose appends inline to a bounds check and a copy: the rewriter
// writes a few bytes at a time, and std::string's out-of-line push_back cost a fifth of it.
class CharBuf {
 public:
  void clear() { len_ = 0; }
  std::size_t size() const { return len_; }
  const char* data() const { return buf_.get(); }
  // Shrinks only.
  void resize(std::size_t n) { len_ = n; }
  [[gnu::always_inline]] void operator+=(char c) {
    if (len_ == cap_) _grow(1);
    buf_[len_++] = c;
  }
  [[gnu::always_inline]] void operator+=(std::string_view s) { append(s.data(), s.size()); }
  [[gnu::always_inline]] void append(std::string_view s) { append(s.data(), s.size()); }
  [[gnu::always_inline]] void append(const char* s, std::size_t n) {
    if (cap_ - len_ < n) _grow(n);
    std::memcpy(buf_.get() + len_, s, n);
    len_ += n;
  }
  // Appends n <= 16 bytes from s, which must have 16 readable bytes: one unaligned copy of
  // sixteen, the excess overwritten later, instead of a call for a few bytes.
  [[gnu::always_inline]] void append16(const char* s, std::size_t n) {
#ifdef __SSE2__
    if (cap_ - len_ < 16) _grow(16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(buf_.get() + len_),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    len_ += n;
#else
    append(s, n);
#endif
  }
  void append(std::size_t n, char c) {
    if (cap_ - len_ < n) _grow(n);
    std::memset(buf_.get() + len_, c, n);
    len_ += n;
  }

 private:
  [[gnu::noinline]] void _grow(std::size_t n) {
    std::size_t cap = std::max(cap_ * 2, len_ + n + 256);
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (len_ > 0) std::memcpy(bigger.get(), buf_.get(), len_);
    buf_ = std::move(bigger);
    cap_ = cap;
  }
  std::unique_ptr<char[]> buf_;
  std::size_t len_ = 0, cap_ = 0;
};

class FastEvent {
 public:
  // indent < 0: one line with "," and ":"; else two-space indentation starting at that level.
  explicit FastEvent(int indent) : indent_(indent) {}

  // The line's event appended to out; false (out untouched) when the general reader must
  // take the line.
  bool write(std::string_view text, std::string& out) {
    out_.clear();
    p_ = text.data();
    end_ = p_ + text.size();
    _ws();
    if (!_value(indent_ < 0 ? 0 : indent_, 0)) return false;
    _ws();
    if (p_ != end_) return false;
    out.append(out_.data(), out_.size());
    return true;
  }

 private:
  static constexpr int MAX_NEST = 64;
  struct Member {
    std::string_view key;  // raw bytes between the quotes: no escapes, so they sort as decoded
    std::size_t start, end;
  };

  // Keys as string_view compares them (bytes unsigned), inline: keys are short.
  static int _compare(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }

  void _ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  [[gnu::always_inline]] void _newline(int level) {
    // A line end and the indentation of any level the nesting limit allows, in one copy.
    static const std::string BREAK = "\n" + std::string(std::size_t{2} * (MAX_NEST + 8), ' ');
    std::size_t n = 1 + 2 * static_cast<std::size_t>(level);
    if (n <= BREAK.size()) {
      out_.append(BREAK.data(), n);
    } else {
      out_ += '\n';
      out_.append(n - 1, ' ');
    }
  }
  bool _lit(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    out_.append(word);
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
      out_ += "{}";
      return true;
    }
    out_ += '{';
    std::size_t body = out_.size();
    std::vector<Member>& members = members_[static_cast<std::size_t>(nest)];
    members.clear();
    for (;;) {
      if (!members.empty()) out_ += ',';
      if (indent_ >= 0) _newline(level + 1);
      std::size_t start = out_.size();
      std::string_view key;
      if (p_ == end_ || *p_ != '"' || !_string(&key)) return false;
      _ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      out_ += indent_ >= 0 ? std::string_view(": ") : std::string_view(":");
      _ws();
      if (!_value(level + 1, nest)) return false;
      members.push_back({key, start, out_.size()});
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
      int c = _compare(members[i - 1].key, members[i].key);
      if (c == 0) return false;  // the general reader keeps the last of duplicates
      if (c > 0) sorted = false;
    }
    if (!sorted) {
      std::sort(members.begin(), members.end(),
                [](const Member& a, const Member& b) { return _compare(a.key, b.key) < 0; });
      for (std::size_t i = 1; i < members.size(); ++i) {
        if (_compare(members[i - 1].key, members[i].key) == 0) return false;
      }
      CharBuf& scratch = scratch_[static_cast<std::size_t>(nest)];
      scratch.clear();
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) scratch += ',';
        if (indent_ >= 0) {
          scratch += '\n';
          scratch.append(2 * (static_cast<std::size_t>(level) + 1), ' ');
        }
        scratch.append(out_.data() + members[i].start, members[i].end - members[i].start);
      }
      out_.resize(body);
      out_.append(scratch.data(), scratch.size());
    }
    if (indent_ >= 0) _newline(level);
    out_ += '}';
    return true;
  }

  bool _array(int level, int nest) {
    if (nest > MAX_NEST) return false;
    ++p_;
    _ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out_ += "[]";
      return true;
    }
    out_ += '[';
    for (bool first = true;; first = false) {
      if (!first) out_ += ',';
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
    out_ += ']';
    return true;
  }

  void _u(unsigned v) {
    static const char* HEX = "0123456789abcdef";
    char e[6] = {'\\',       'u', HEX[(v >> 12) & 15], HEX[(v >> 8) & 15], HEX[(v >> 4) & 15],
                 HEX[v & 15]};
    out_.append(e, 6);
  }

  // One code point as the ASCII writer writes it.
  void _code_point(unsigned long cp) {
    switch (cp) {
      case '"':
        out_ += "\\\"";
        return;
      case '\\':
        out_ += "\\\\";
        return;
      case '\n':
        out_ += "\\n";
        return;
      case '\r':
        out_ += "\\r";
        return;
      case '\t':
        out_ += "\\t";
        return;
      case '\b':
        out_ += "\\b";
        return;
      case '\f':
        out_ += "\\f";
        return;
      default:
        break;
    }
    if (cp >= 0x20 && cp < 0x80) {
      out_ += static_cast<char>(cp);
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

  // Whether any of eight bytes needs a look of its own: a control character, a quote, a
  // backslash, DEL or a byte of a multi-byte character (word-at-a-time tests, exact).
  static bool _special8(const char* p) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    auto zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGH; };
    std::uint64_t below_space = (v - ONES * 0x20) & ~v & HIGH;
    return ((v & HIGH) | below_space | zero(v ^ (ONES * '"')) | zero(v ^ (ONES * '\\')) |
            zero(v ^ (ONES * 0x7F))) != 0;
  }

  // Past the bytes from p that need no look of their own, sixteen at a time while sixteen
  // are left (the rest is the caller's); the first special byte found ends it.
  static const char* _plain_run(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                  backslash = _mm_set1_epi8('\\'), del = _mm_set1_epi8(0x7F);
    while (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Signed: below a space, or 0x80 and up (a byte of a multi-byte character).
      __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask != 0) return p + __builtin_ctz(mask);
      p += 16;
    }
#else
    (void)end;
#endif
    return p;
  }

  // A string at p_ (on its opening quote); a key (key set) may hold no escape.
  bool _string(std::string_view* key) {
    const char* start = ++p_;
    out_ += '"';
    for (;;) {
      const char* run = p_;
      p_ = _plain_run(p_, end_);
      if (end_ - p_ < 16) {  // else it stopped on a special byte
        while (end_ - p_ >= 8 && !_special8(p_)) p_ += 8;
        while (p_ < end_) {
          auto c = static_cast<unsigned char>(*p_);
          if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
          ++p_;
        }
      }
      auto n = static_cast<std::size_t>(p_ - run);
      if (n <= 16 && end_ - run >= 16) {
        out_.append16(run, n);
      } else {
        out_.append(run, n);
      }
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;  // a raw control character is no JSON
      if (c == 0x7F) {
        out_ += '\x7F';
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
      std::size_t len = 0;
      long cp =
          support::next_code_point(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), len);
      if (cp < 0) return false;
      p_ += len;
      _code_point(static_cast<unsigned long>(cp));
    }
    if (key) *key = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    out_ += '"';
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
      out_.append(start, static_cast<std::size_t>(p_ - start));
      return true;
    }
    double d = 0;
    auto res = std::from_chars(start, p_, d);
    if (res.ec != std::errc() || res.ptr != p_ || !std::isfinite(d)) return false;
    out_ += support::float_repr(d);
    return true;
  }

  CharBuf out_;
  int indent_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::vector<Member> members_[MAX_NEST + 1];
  CharBuf scratch_[MAX_NEST + 1];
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
  std::string buf;    // the output of each step, when it goes to a sink
  std::string stage;  // in place: a block's input that came in more than one piece
};

static_assert(ZSTD_BLOCKSIZE_MAX + 1 <= INFLATE_ROOM);

ZstdStream::ZstdStream(std::size_t cap, Sink sink)
    : d_(std::make_unique<Decoder>()), cap_(cap), sink_(std::move(sink)) {
  if (!d_->dctx) throw std::bad_alloc();
  d_->buf.assign(ZSTD_DStreamOutSize(), '\0');
}

ZstdStream::ZstdStream(std::size_t cap, InflateTarget& target)
    : d_(std::make_unique<Decoder>()), cap_(cap), target_(&target) {
  if (!d_->dctx) throw std::bad_alloc();
  if (target.region().size() < cap + INFLATE_ROOM) {
    throw std::logic_error("the inflate target's region is smaller than the cap allows");
  }
  target.keep_from(0);
}

ZstdStream::~ZstdStream() = default;

void ZstdStream::feed(std::string_view src) {
  fed_ += src.size();
  _consume(src);
}

void ZstdStream::_consume(std::string_view& src) {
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
  frame_at_ = total_;
  window_ = h.frameType == ZSTD_skippableFrame ? 0 : h.windowSize;
  if (target_) {
    // The block-at-a-time decoder has no window limit of its own: the streaming one's.
    if (window_ > (1ull << ZSTD_WINDOWLOG_LIMIT_DEFAULT)) {
      throw InflateError(
          fmt::format("the archive's events do not decompress ({})",
                      ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge)));
    }
    std::size_t r = ZSTD_decompressBegin(d_->dctx.get());
    if (ZSTD_isError(r)) throw std::runtime_error(ZSTD_getErrorName(r));
  }
  std::string head = std::move(head_);
  head_.clear();
  std::string_view view(head);
  // head holds the header alone, so the decoder takes all of it (a skippable frame of no
  // content even ends there); the loop only guards that reading.
  _consume(view);
}

namespace {

[[noreturn]] void _past_cap(std::size_t cap) {
  throw InflateError(
      fmt::format("the archive's events decompress to more than the limit of {} bytes", cap));
}

[[noreturn]] void _no_inflate(std::size_t code) {
  throw InflateError(
      fmt::format("the archive's events do not decompress ({})", ZSTD_getErrorName(code)));
}

}  // namespace

// Inflates from src until it is used up or the frame ends (src then holds what follows).
void ZstdStream::_inflate(std::string_view& src) {
  if (target_) return _inflate_in_place(src);
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  for (;;) {
    std::span<char> space(d_->buf);
    // Never ask for more than one byte past the cap, so a bomb is caught with at most
    // cap + 1 bytes inflated.
    std::size_t room = std::min(space.size(), cap_ - total_ + 1);
    ZSTD_outBuffer out{space.data(), room, 0};
    std::size_t pending = ZSTD_decompressStream(d_->dctx.get(), &out, &in);
    if (ZSTD_isError(pending)) _no_inflate(pending);
    total_ += out.pos;
    if (total_ > cap_) _past_cap(cap_);
    if (out.pos > 0) sink_(std::string_view(space.data(), out.pos));
    if (pending == 0) {
      // The frame is whole and flushed; the decoder stops at its end.
      at_start_ = true;
      break;
    }
    if (in.pos == in.size && out.pos < out.size) break;
  }
  offset_ += in.pos;
  src.remove_prefix(in.pos);
}

// One block at a time, each inflated straight into the region after the last, where the
// window stays in place: nothing is copied out of a decoder's buffer, and no call
// inflates more than a block, however well the data compresses. The room given ends a
// block past the cap, so the block that passes the cap still inflates and is caught as
// the streaming form catches it.
void ZstdStream::_inflate_in_place(std::string_view& src) {
  ZSTD_DCtx* dctx = d_->dctx.get();
  std::string& stage = d_->stage;
  char* region = target_->region().data();
  for (;;) {
    std::size_t need = ZSTD_nextSrcSizeToDecompress(dctx);
    if (need == 0) {
      at_start_ = true;
      target_->keep_from(total_);  // frames do not refer to each other
      return;
    }
    if (src.empty()) return;
    const char* block;
    if (stage.empty() && src.size() >= need) {
      block = src.data();
      src.remove_prefix(need);
      offset_ += need;
    } else {
      std::size_t take = std::min(need - stage.size(), src.size());
      stage.append(src.substr(0, take));
      src.remove_prefix(take);
      offset_ += take;
      if (stage.size() < need) return;
      block = stage.data();
    }
    std::size_t n =
        ZSTD_decompressContinue(dctx, region + total_, cap_ + INFLATE_ROOM - total_, block, need);
    stage.clear();
    if (ZSTD_isError(n)) {
      if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) _past_cap(cap_);
      _no_inflate(n);
    }
    total_ += n;
    if (total_ > cap_) _past_cap(cap_);
    if (n > 0) {
      target_->keep_from(
          std::max<std::size_t>(frame_at_, total_ - std::min<unsigned long long>(window_, total_)));
      target_->commit(n);
    }
  }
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

// ---- formatting -----------------------------------------------------------------------------

namespace {

// An item of the YAML list may close with the document end marker a kept trailing line
// needs; inside the list, before the next item, it does not belong.
void _trim_item(std::string& item) {
  if (item.size() >= 5 && item.compare(item.size() - 5, 5, "\n...\n") == 0) {
    item.resize(item.size() - 4);
  }
}

// What goes between two events of a form (YAML items carry their own line ends).
std::string_view _between(EventForm form) {
  return form == EventForm::Json ? ",\n    " : form == EventForm::Lines ? "\n" : "";
}

}  // namespace

struct EventFormat::Fast {
  explicit Fast(EventForm form) : fast(form == EventForm::Lines ? -1 : 2) {}
  FastEvent fast;
};

EventFormat::EventFormat(EventForm form) : form_(form) {
  if (form_ != EventForm::Yaml) fast_ = std::make_unique<Fast>(form_);
}

EventFormat::~EventFormat() = default;

void EventFormat::append(const Json& e, std::string& out) {
  switch (form_) {
    case EventForm::Lines:
      out += support::json_line(e);
      break;
    case EventForm::Json: {
      // Indented two levels deeper than on its own: inside the list inside the document.
      std::string text = support::json_pretty(e);
      std::size_t from = 0;
      for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        out.append(text, from, nl + 1 - from);
        out += "    ";
      }
      out.append(text, from);
      break;
    }
    case EventForm::Yaml:
      out += support::yaml_dump(Json::array({e}));
      break;
  }
}

void EventFormat::append(std::string_view text, std::string& out) {
  if (fast_) {
    if (fast_->fast.write(text, out)) return;
  }
  append(support::parse_json(text), out);
}

void EventFormat::batch(std::string_view text, EventBatch& b) {
  b.text.clear();
  b.tail.clear();
  b.count = b.lines = 0;
  b.bad.reset();
  std::string_view sep = _between(form_);
  bool after_cr = false;
  while (!text.empty()) {
    if (after_cr && text.front() == '\n') {
      text.remove_prefix(1);  // the LF of a CR LF: the line ended at the CR
      after_cr = false;
      continue;
    }
    std::size_t end = _line_end(text);
    std::string_view line = text.substr(0, end);
    after_cr = end != std::string_view::npos && text[end] == '\r';
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++b.lines;
    std::string_view event = _trim(line);
    if (event.empty()) continue;
    try {
      if (form_ == EventForm::Yaml) {
        // Every item but the last is trimmed as the next one follows it.
        if (b.count > 0) {
          _trim_item(b.tail);
          b.text += b.tail;
          b.tail.clear();
        }
        append(event, b.tail);
      } else if (form_ == EventForm::Lines) {
        append(event, b.text);
        b.text += sep;
      } else {
        if (b.count > 0) b.text += sep;
        append(event, b.text);
      }
    } catch (const support::JsonError& e) {
      b.bad.emplace(b.lines, e.what());
      return;
    }
    ++b.count;
  }
}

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

// Writes the held YAML item, now that another follows it.
void EventWriter::_held() {
  _trim_item(scratch_);
  out_.write(scratch_);
  scratch_.clear();
}

void EventWriter::event(const Json& e) {
  if (!format_) format_ = std::make_unique<EventFormat>(form_);
  EventBatch b;
  format_->append(e, form_ == EventForm::Yaml ? b.tail : b.text);
  if (form_ == EventForm::Lines) b.text += '\n';
  b.count = 1;
  batch(b);
}

void EventWriter::line(std::string_view text, std::size_t line_no) {
  if (!format_) format_ = std::make_unique<EventFormat>(form_);
  EventBatch b;
  std::string& item = form_ == EventForm::Yaml ? b.tail : b.text;
  try {
    format_->append(text, item);
  } catch (const support::JsonError& e) {
    throw support::JsonError(
        fmt::format("line {} of the archive's events is not JSON: {}", line_no, e.what()));
  }
  if (form_ == EventForm::Lines) b.text += '\n';
  b.count = 1;
  batch(b);
}

void EventWriter::batch(EventBatch& b) {
  if (b.count == 0) return;
  if (count_ == 0) _open();
  switch (form_) {
    case EventForm::Lines:
      out_.write(b.text);
      break;
    case EventForm::Json:
      if (count_ > 0) out_.write(_between(form_));
      out_.write(b.text);
      break;
    case EventForm::Yaml:
      _held();
      out_.write(b.text);
      scratch_.swap(b.tail);
      break;
  }
  count_ += b.count;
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

// ---- the pipeline ---------------------------------------------------------------------------

namespace {

// Where a run of text may be cut so both sides hold whole lines: just past its last line
// end, unless that is a CR at the very end, which the next byte (not yet known) could pair
// with as CR LF. 0 when there is no such place.
std::size_t _cut_point(const char* p, std::size_t n) {
  if (n == 0) return 0;
  const void* nl = memrchr(p, '\n', n);
  std::size_t from = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1 : 0;
  // A CR after the last LF, not the final byte.
  if (n - 1 > from) {
    const void* cr = memrchr(p + from, '\r', n - 1 - from);
    if (cr) return static_cast<std::size_t>(static_cast<const char*>(cr) - p) + 1;
  }
  return from;
}

}  // namespace

// The text, in one reserved stretch of address space as large as the largest text: bytes
// stay where they were written until every reader is done with them, so batches are views
// into it and no byte is copied. Memory is the pages in use only: a piece behind both the
// inflater's window and the last written batch has its pages moved (mremap: no copy, no
// zeroing) to just ahead of the writing end, to be written again.
struct EventPipeline::Arena {
  Arena(std::size_t n, std::size_t piece_bytes) : size(n), piece(piece_bytes) {
    if (piece == 0 || piece % static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) != 0) {
      throw std::invalid_argument("the text's pieces must be whole pages");
    }
    map_size = (n + piece - 1) / piece * piece + piece;
    map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    auto at = reinterpret_cast<std::uintptr_t>(map);
    base = static_cast<char*>(map) + (piece - at % piece) % piece;
  }
  ~Arena() { munmap(map, map_size); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // On the writing thread, between writes: moves the pieces no one reads any more ahead.
  void recycle() {
    std::size_t free_to = std::min(keep, done.load(std::memory_order_acquire));
    while (oldest + piece <= free_to) {
      if (!moving) {
        // A kernel without MREMAP_DONTUNMAP: the pages behind are dropped instead, so
        // memory stays bounded; the ones ahead are faulted in fresh.
        madvise(base + oldest, piece, MADV_DONTNEED);
        oldest += piece;
        continue;
      }
      std::size_t to = std::max(ahead, (len + piece - 1) / piece * piece);
      if (to >= len + 2 * piece || to + piece > map_size - piece) return;
      // The place left behind stays mapped (and empty): a hole in the middle of the arena
      // could be taken by another mapping (a thread's stack) that munmap would then drop.
      if (mremap(base + oldest, piece, piece, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP,
                 base + to) == MAP_FAILED) {
        moving = false;
        continue;
      }
      ahead = to + piece;
      oldest += piece;
    }
  }

  char* base = nullptr;
  std::size_t size;   // usable bytes from base
  std::size_t piece;  // the unit moved, aligned to its size; two are kept moved ahead
  void* map = nullptr;
  std::size_t map_size = 0;
  std::size_t len = 0;     // bytes written
  std::size_t oldest = 0;  // the first piece still in place behind (the ones before are empty)
  std::size_t ahead = 0;   // the end of the pieces moved ahead
  std::size_t keep = std::numeric_limits<std::size_t>::max();  // the inflater reads from here
  bool moving = true;
  std::atomic<std::size_t> done{0};  // every reader is done with the bytes before this
};

struct EventPipeline::Job {
  std::size_t begin = 0, end = 0;  // the text, in the arena
  EventBatch out;
  bool done = false;
};

unsigned EventPipeline::default_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return n <= 2 ? 1 : std::min(6u, n - 1);
}

EventPipeline::EventPipeline(EventWriter& writer, EventForm form, unsigned workers,
                             std::size_t batch_bytes, std::size_t max_text, std::size_t piece_bytes)
    : writer_(writer),
      form_(form),
      max_workers_(workers),
      batch_bytes_(std::max<std::size_t>(batch_bytes, 1)),
      arena_(std::make_unique<Arena>(max_text, piece_bytes)) {}

EventPipeline::~EventPipeline() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::unique_ptr<EventPipeline::Job> EventPipeline::_job() {
  std::unique_ptr<Job> job;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!free_.empty()) {
      job = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!job) job = std::make_unique<Job>();
  job->done = false;
  return job;
}

std::span<char> EventPipeline::region() { return {arena_->base, arena_->size}; }

std::span<char> EventPipeline::space() { return region().subspan(arena_->len); }

void EventPipeline::commit(std::size_t n) {
  if (n > arena_->size - arena_->len) throw std::length_error("the events' text is too long");
  arena_->len += n;
  if (arena_->len - cur_begin_ >= batch_bytes_) _cut(false);
  arena_->recycle();
}

void EventPipeline::keep_from(std::size_t offset) { arena_->keep = offset; }

void EventPipeline::feed(std::string_view text) {
  while (!text.empty()) {
    std::span<char> room = space();
    if (room.empty()) throw std::length_error("the events' text is too long");
    std::size_t n = std::min(room.size(), text.size());
    std::memcpy(room.data(), text.data(), n);
    text.remove_prefix(n);
    commit(n);
  }
}

// Hands the whole lines of the text not yet handed on (all of it: the text has ended) to
// a batch, keeping the rest for the next one.
void EventPipeline::_cut(bool all) {
  std::size_t n = arena_->len - cur_begin_;
  std::size_t at = n;
  if (!all) {
    // Only the bytes not yet searched: a line longer than a batch is searched once.
    at = _cut_point(arena_->base + cur_begin_ + searched_, n - searched_);
    if (at == 0) {
      searched_ = n > 0 ? n - 1 : 0;  // a CR at the end is looked at again
      return;
    }
    at += searched_;
  }
  if (at == 0) return;
  searched_ = 0;
  std::unique_ptr<Job> job = _job();
  job->begin = cur_begin_;
  job->end = cur_begin_ + at;
  cur_begin_ += at;
  _submit(std::move(job), all);
}

std::string_view EventPipeline::_text(const Job& job) const {
  return {arena_->base + job.begin, job.end - job.begin};
}

void EventPipeline::_submit(std::unique_ptr<Job> job, bool last) {
  std::unique_lock<std::mutex> lock(mu_);
  if (failure_) std::rethrow_exception(failure_);
  if (max_workers_ == 0 || (last && workers_.empty())) {
    // No threads (or text of one batch, not worth starting one): format and write here.
    lock.unlock();
    if (!inline_format_) inline_format_ = std::make_unique<EventFormat>(form_);
    inline_format_->batch(_text(*job), job->out);
    job->done = true;
    lock.lock();
    order_.push_back(std::move(job));
    _write_ready(lock);
    if (failure_) std::rethrow_exception(failure_);
    return;
  }
  // Enough batches under way to keep every worker busy: wait for the oldest.
  std::size_t most = 2 * static_cast<std::size_t>(max_workers_) + 2;
  done_cv_.wait(lock, [&] { return order_.size() < most || failure_; });
  if (failure_) std::rethrow_exception(failure_);
  todo_.push_back(job.get());
  order_.push_back(std::move(job));
  if (workers_.size() < max_workers_ && workers_.size() < order_.size()) {
    workers_.emplace_back([this] { _work(); });
  }
  lock.unlock();
  work_cv_.notify_one();
}

void EventPipeline::_work() {
  EventFormat format(form_);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stop_ || !todo_.empty(); });
    if (stop_) return;
    Job* job = todo_.front();
    todo_.pop_front();
    bool skip = failure_ != nullptr;
    lock.unlock();
    if (!skip) format.batch(_text(*job), job->out);
    lock.lock();
    job->done = true;
    _write_ready(lock);
  }
}

// Writes the formatted batches at the head of the order, by whichever thread finds the
// writing turn free; the writer is only ever used by the turn's holder. Called and left
// with the lock held.
void EventPipeline::_write_ready(std::unique_lock<std::mutex>& lock) {
  if (writing_) return;
  writing_ = true;
  while (!order_.empty() && order_.front()->done && !stop_) {
    std::unique_ptr<Job> job = std::move(order_.front());
    order_.pop_front();
    bool write = failure_ == nullptr;
    lock.unlock();
    std::exception_ptr failed;
    if (write) {
      try {
        EventBatch& b = job->out;
        if (b.bad) {
          throw support::JsonError(fmt::format("line {} of the archive's events is not JSON: {}",
                                               line_base_ + b.bad->first, b.bad->second));
        }
        writer_.batch(b);
        line_base_ += b.lines;
      } catch (...) {
        failed = std::current_exception();
      }
    }
    // Batches are written in the text's order: no one reads the text before this one's end.
    arena_->done.store(job->end, std::memory_order_release);
    lock.lock();
    if (failed && !failure_) failure_ = failed;
    free_.push_back(std::move(job));
    done_cv_.notify_all();
  }
  writing_ = false;
  done_cv_.notify_all();
}

// Waits until every batch handed on is written (or dropped after a failure).
void EventPipeline::_wait_idle() {
  std::unique_lock<std::mutex> lock(mu_);
  done_cv_.wait(lock, [&] { return order_.empty() && !writing_; });
  if (failure_) std::rethrow_exception(failure_);
}

void EventPipeline::drain() {
  _cut(false);
  _wait_idle();
}

void EventPipeline::finish() {
  _cut(true);
  _wait_idle();
}

}  // namespace zarn::cli
