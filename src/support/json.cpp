#include "support/json.hpp"

#include <locale.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "support/utf8.hpp"

namespace zarn::support {
namespace {

constexpr int MAX_DEPTH = 512;
// The binary subtype that marks a number kept as its own text.
constexpr std::uint64_t NUMBER_TEXT = 0x6e756d;

static_assert(std::endian::native == std::endian::little,
              "the byte scans read words little-endian");

// Where the run of bytes a JSON string holds as they are ends: the first '"', '\\',
// control character or non-ASCII byte at or after p, or end. Eight bytes at a time.
const char* _plain_run_end(const char* p, const char* end) {
  constexpr uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t quote = w ^ (ONES * '"'), backslash = w ^ (ONES * '\\');
    // A byte's high bit is set in `hit` when it is non-ASCII, below 0x20, '"' or '\\'
    // (borrows may mark bytes after a true hit, never one before it).
    uint64_t hit = (w | ((w - ONES * 0x20) & ~w) | ((quote - ONES) & ~quote) |
                    ((backslash - ONES) & ~backslash)) &
                   HIGH;
    // The lowest marked byte is the first one to stop at (little-endian load).
    if (hit) return p + (std::countr_zero(hit) >> 3);
    p += 8;
  }
  while (p != end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

void _append_u(std::string& out, unsigned v) {
  static const char* HEX = "0123456789abcdef";
  out += "\\u";
  out += HEX[(v >> 12) & 15];
  out += HEX[(v >> 8) & 15];
  out += HEX[(v >> 4) & 15];
  out += HEX[v & 15];
}

void _quote(std::string& out, std::string_view s, bool ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Plain printable ASCII is copied in runs.
    size_t run = i;
    i = static_cast<size_t>(_plain_run_end(s.data() + i, s.data() + s.size()) - s.data());
    out.append(s.data() + run, i - run);
    if (i == s.size()) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          _append_u(out, c);
      }
      continue;
    }
    size_t start = i;
    long cp = next_code_point(s, i);
    if (cp < 0) cp = 0xFFFD;
    if (!ascii) {
      if (cp == 0xFFFD && i == start + 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(start, i - start));
      }
    } else if (cp >= 0x10000) {
      long v = cp - 0x10000;
      _append_u(out, 0xD800 + (v >> 10));
      _append_u(out, 0xDC00 + (v & 0x3FF));
    } else {
      _append_u(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

// Sorts pointers to entries by their keys, keeping the order of equal keys. Objects
// are mostly small: an insertion sort spares stable_sort's buffer for them.
template <class Ptr, class Key>
void _sort_by_key(Ptr* items, size_t n, Key key) {
  if (n > 32) {
    std::stable_sort(items, items + n, [&](Ptr a, Ptr b) { return key(a) < key(b); });
    return;
  }
  for (size_t i = 1; i < n; ++i) {
    Ptr p = items[i];
    size_t j = i;
    for (; j > 0 && key(p) < key(items[j - 1]); --j) items[j] = items[j - 1];
    items[j] = p;
  }
}

std::string _number_text(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  double d = v.get<double>();
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return float_repr(d);
}

struct JsonForm {
  bool sorted = false;
  bool ascii = false;
  int indent = -1;  // < 0: one line
  std::string_view item_sep = ",";
  std::string_view key_sep = ":";
  const JsonSink* sink = nullptr;  // takes the text in pieces when set
};

// Hands what is written so far to the sink once it is large enough, so a large
// value is never held as one text.
void _drain(std::string& out, const JsonForm& f) {
  if (f.sink && out.size() >= (64u << 10)) {
    (*f.sink)(out);
    out.clear();
  }
}

void _dump(std::string& out, const Json& v, const JsonForm& f, int level) {
  if (level > MAX_DEPTH) throw JsonError("JSON value nested too deeply");
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<size_t>(f.indent) * static_cast<size_t>(lvl), ' ');
  };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      // The members in writing order; a small object's list stays on the stack.
      using Item = const Json::object_t::value_type*;
      Item small[16];
      std::vector<Item> large;
      const auto& map = v.get_ref<const Json::object_t&>();
      Item* items = small;
      if (map.size() > std::size(small)) {
        large.resize(map.size());
        items = large.data();
      }
      size_t n = 0;
      for (const auto& kv : map) items[n++] = &kv;
      if (f.sorted) _sort_by_key(items, n, [](Item kv) -> const std::string& { return kv->first; });
      out += '{';
      bool first = true;
      for (size_t k = 0; k < n; ++k) {
        Item kv = items[k];
        if (!first) out += f.indent >= 0 ? std::string_view(",") : f.item_sep;
        first = false;
        if (f.indent >= 0) newline(level + 1);
        _quote(out, kv->first, f.ascii);
        out += f.key_sep;
        _dump(out, kv->second, f, level + 1);
        _drain(out, f);
      }
      if (f.indent >= 0) newline(level);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += f.indent >= 0 ? std::string_view(",") : f.item_sep;
        first = false;
        if (f.indent >= 0) newline(level + 1);
        _dump(out, e, f, level + 1);
        _drain(out, f);
      }
      if (f.indent >= 0) newline(level);
      out += ']';
      return;
    }
    case Json::value_t::string:
      _quote(out, v.get_ref<const std::string&>(), f.ascii);
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::binary:
      if (auto text = number_text(v))
        out.append(*text);
      else
        out += "null";
      return;
    default:
      out += _number_text(v);
  }
}

// Reads JSON text straight into Json values. Numbers keep their exact value:
// integers in 64 bits when they fit, else (and for decimals beyond the double
// range) their own text; NaN, Infinity and -Infinity read as doubles; invalid
// UTF-8 and lone surrogate escapes become U+FFFD.
// A repeated name keeps its first place and takes its last value.
template <class Entry>
void _keep_last(std::vector<Entry>& items) {
  if (items.size() < 2) return;
  std::unordered_map<std::string_view, size_t> seen;
  seen.reserve(items.size());
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    auto [it, fresh] = seen.emplace(items[i].key, kept);
    if (fresh) {
      if (kept != i) items[kept] = std::move(items[i]);
      // The map's key views the moved name: point it at its new home.
      auto node = seen.extract(it);
      node.key() = items[kept].key;
      seen.insert(std::move(node));
      ++kept;
    } else {
      auto& first = items[it->second];
      std::string key = std::move(first.key);
      first = std::move(items[i]);
      first.key = std::move(key);
    }
  }
  items.resize(kept);
}

struct NoValue {};
// Swallows a string's text: the checking reader validates strings without keeping them.
struct NoText {
  void append(const char*, const char*) {}
  void append(const char*, size_t) {}
  void operator+=(char) {}
  void operator+=(const char*) {}
};

template <bool Build>
class JsonReader {
  using Value = std::conditional_t<Build, Json, NoValue>;
  using Text = std::conditional_t<Build, std::string, NoText>;

 public:
  explicit JsonReader(std::string_view text, bool whole = true)
      : p_(text.data()), end_(text.data() + text.size()) {
    if (whole && end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
  }

  // One value at `depth` from the start of a text that may be cut short: true with the
  // value in `out` and `used` the bytes up to the first non-blank after it; false when
  // the text may end before that. A fault far enough from the end to be no cut token
  // (any, when `final`: the text ends there) is thrown as the whole text's reader throws it.
  bool next(int depth, Value& out, size_t& used, bool final) {
    const char* start = p_;
    try {
      skip_blanks();
      out = value(depth);
    } catch (const JsonError&) {
      // A literal, an escape or a character cut at the end fails short of it.
      if (!final && end_ - p_ <= 16) return false;
      throw;
    }
    skip_blanks();
    if (p_ == end_) return false;
    used = static_cast<size_t>(p_ - start);
    return true;
  }

  Value document() {
    Value v = value(0);
    finish();
    return v;
  }

  // The top two levels of the text as spans; the whole text is checked as
  // document() would check it. Only the checking reader outlines.
  JsonOutline outline();

 private:
  void finish() {
    skip_blanks();
    if (p_ != end_) fail("unexpected text after the value");
  }
  // A value's text, checked and skipped; p_ ends after it.
  std::string_view span(int depth) {
    skip_blanks();
    const char* start = p_;
    value(depth);
    return {start, static_cast<size_t>(p_ - start)};
  }
  // Entries of a container whose opening bracket is at p_, at the given depth.
  void entries(int depth, bool map, std::vector<JsonEntry>& out);
  template <class T>
  static Value lit(T v) {
    if constexpr (Build)
      return Json(v);
    else
      return {};
  }

  const char* p_;
  const char* end_;
  // Members and elements of the open containers, moved into each container
  // once its size is known, so every container is allocated once at its size.
  std::vector<std::pair<std::string, Json>> members_;
  std::vector<Json> elements_;

  [[noreturn]] void fail(const char* what) const { throw JsonError(std::string(what)); }

  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
      return false;
    p_ += w.size();
    return true;
  }

  Value value(int depth) {
    skip_blanks();
    if (p_ == end_) fail("unexpected end of the JSON text");
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        if constexpr (Build) {
          // Most strings hold no escape and no non-ASCII byte: their text is
          // taken in one piece, at its size.
          const char* run = p_ + 1;
          const char* stop = _plain_run_end(run, end_);
          if (stop != end_ && *stop == '"') {
            p_ = stop + 1;
            return Json(std::string(run, static_cast<size_t>(stop - run)));
          }
          Json s(Json::value_t::string);
          string(s.get_ref<std::string&>());
          return s;
        } else {
          NoText t;
          string(t);
          return {};
        }
      }
      case 't':
        if (word("true")) return lit(true);
        break;
      case 'f':
        if (word("false")) return lit(false);
        break;
      case 'n':
        if (word("null")) return lit(nullptr);
        break;
      case 'N':
        if (word("NaN")) return lit(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (word("Infinity")) return lit(std::numeric_limits<double>::infinity());
        break;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
    }
    fail("invalid JSON value");
  }

  Value object(int depth) {
    if (depth > MAX_DEPTH) fail("JSON text nested too deeply");
    ++p_;
    size_t base = members_.size();
    skip_blanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return lit(Json::object());
    }
    for (;;) {
      skip_blanks();
      if (p_ == end_ || *p_ != '"') fail("expected a member name");
      Text key;
      string(key);
      skip_blanks();
      if (p_ == end_ || *p_ != ':') fail("expected ':' after a member name");
      ++p_;
      Value v = value(depth);
      if constexpr (Build) members_.emplace_back(std::move(key), std::move(v));
      skip_blanks();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        break;
      }
      fail("expected ',' or '}' in an object");
    }
    if constexpr (!Build) {
      (void)base;
      return {};
    } else {
      Json obj(Json::value_t::object);
      auto& map = obj.get_ref<Json::object_t&>();
      size_t n = members_.size() - base;
      map.reserve(n);
      // A repeated name keeps its first place and takes its last value.
      if (n <= 16) {
        for (size_t i = base; i < members_.size(); ++i) {
          auto& member = members_[i];
          auto it = std::find_if(map.begin(), map.end(),
                                 [&](const auto& kv) { return kv.first == member.first; });
          if (it == map.end())
            map.Container::emplace_back(std::move(member.first), std::move(member.second));
          else
            it->second = std::move(member.second);
        }
      } else {
        std::unordered_map<std::string_view, size_t> seen;
        seen.reserve(n);
        for (size_t i = base; i < members_.size(); ++i) {
          auto [it, fresh] = seen.emplace(members_[i].first, map.size());
          if (fresh)
            map.Container::emplace_back(members_[i].first, std::move(members_[i].second));
          else
            (map.begin() + static_cast<std::ptrdiff_t>(it->second))->second =
                std::move(members_[i].second);
        }
      }
      members_.resize(base);
      return obj;
    }
  }

  Value array(int depth) {
    if (depth > MAX_DEPTH) fail("JSON text nested too deeply");
    ++p_;
    size_t base = elements_.size();
    skip_blanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return lit(Json::array());
    }
    for (;;) {
      if constexpr (Build)
        elements_.push_back(value(depth));
      else
        value(depth);
      skip_blanks();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        break;
      }
      fail("expected ',' or ']' in an array");
    }
    if constexpr (!Build) {
      (void)base;
      return {};
    } else {
      Json arr(Json::value_t::array);
      auto& list = arr.get_ref<Json::array_t&>();
      list.reserve(elements_.size() - base);
      for (size_t i = base; i < elements_.size(); ++i) list.push_back(std::move(elements_[i]));
      elements_.resize(base);
      return arr;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  unsigned hex4() {
    if (end_ - p_ < 4) fail("invalid \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) fail("invalid \\u escape");
      v = v * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return v;
  }

  template <class S>
  void string(S& out) {
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      p_ = _plain_run_end(p_, end_);
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return;
      }
      if (c < 0x20) fail("control character in a string");
      if (c >= 0x80) {
        std::string_view rest(p_, static_cast<size_t>(end_ - p_));
        size_t i = 0;
        if (next_code_point(rest, i) < 0)
          out += "\xEF\xBF\xBD";
        else
          out.append(p_, i);
        p_ += i;
        continue;
      }
      ++p_;  // the backslash
      if (p_ == end_) fail("unterminated string");
      char e = *p_++;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned long cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* back = p_;
            p_ += 2;
            unsigned lo = hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = back;  // not a pair: the next escape stands on its own
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
          append_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape in a string");
      }
    }
  }

  Value number() {
    const char* start = p_;
    bool neg = *p_ == '-';
    if (neg) {
      ++p_;
      if (word("Infinity")) return lit(-std::numeric_limits<double>::infinity());
    }
    auto digits = [&] {
      const char* d = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - d;
    };
    if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) fail("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else {
      digits();
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (digits() == 0) fail("invalid number");
      integral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (digits() == 0) fail("invalid number");
      integral = false;
    }
    if constexpr (!Build) {
      (void)start;
      (void)integral;
      return {};
    } else {
      std::string_view text(start, static_cast<size_t>(p_ - start));
      if (integral) {
        if (neg) {
          int64_t v;
          auto r = std::from_chars(text.data(), text.data() + text.size(), v);
          if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return v;
        } else {
          uint64_t v;
          auto r = std::from_chars(text.data(), text.data() + text.size(), v);
          if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return v;
        }
        return exact_number(text);
      }
      double d;
      auto r = std::from_chars(text.data(), text.data() + text.size(), d);
      if (r.ec == std::errc()) return d;
      // Out of range: an underflow reads as its nearest double (zero or subnormal),
      // as any JSON reader gives it; an overflow keeps its text.
      static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
      d = strtod_l(std::string(text).c_str(), nullptr, c_locale);
      if (std::isinf(d)) return exact_number(text);
      return d;
    }
  }
};

template <bool Build>
void JsonReader<Build>::entries(int depth, bool map, std::vector<JsonEntry>& out) {
  if (depth > MAX_DEPTH) fail("JSON text nested too deeply");
  ++p_;
  skip_blanks();
  if (p_ != end_ && *p_ == (map ? '}' : ']')) {
    ++p_;
    return;
  }
  for (;;) {
    JsonEntry e;
    if (map) {
      skip_blanks();
      if (p_ == end_ || *p_ != '"') fail("expected a member name");
      string(e.key);
      skip_blanks();
      if (p_ == end_ || *p_ != ':') fail("expected ':' after a member name");
      ++p_;
    }
    e.text = span(depth);
    out.push_back(std::move(e));
    skip_blanks();
    if (p_ != end_ && *p_ == ',') {
      ++p_;
      continue;
    }
    if (p_ != end_ && *p_ == (map ? '}' : ']')) {
      ++p_;
      break;
    }
    fail(map ? "expected ',' or '}' in an object" : "expected ',' or ']' in an array");
  }
  if (map) _keep_last(out);
}

template <bool Build>
JsonOutline JsonReader<Build>::outline() {
  JsonOutline o;
  skip_blanks();
  if (p_ == end_ || *p_ != '{') {
    value(0);
    finish();
    return o;
  }
  o.object = true;
  ++p_;
  skip_blanks();
  if (p_ != end_ && *p_ == '}') {
    ++p_;
    finish();
    return o;
  }
  for (;;) {
    JsonMember m;
    skip_blanks();
    if (p_ == end_ || *p_ != '"') fail("expected a member name");
    string(m.key);
    skip_blanks();
    if (p_ == end_ || *p_ != ':') fail("expected ':' after a member name");
    ++p_;
    skip_blanks();
    const char* start = p_;
    if (p_ != end_ && (*p_ == '[' || *p_ == '{')) {
      m.container = *p_;
      entries(2, *p_ == '{', m.entries);
    } else {
      value(1);
    }
    m.text = {start, static_cast<size_t>(p_ - start)};
    o.members.push_back(std::move(m));
    skip_blanks();
    if (p_ != end_ && *p_ == ',') {
      ++p_;
      continue;
    }
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      break;
    }
    fail("expected ',' or '}' in an object");
  }
  _keep_last(o.members);
  finish();
  return o;
}

// Writes one member's value as _dump would write it at `level`: a lazy
// container's entries are read one at a time, written and dropped.
void _dump_member(std::string& out, const JsonMember& m, const JsonForm& f, int level) {
  if (!m.container) {
    if (m.text.empty())
      _dump(out, m.value, f, level);
    else
      _dump(out, parse_json(m.text), f, level);
    return;
  }
  if (m.entries.empty()) {
    out += m.container == '{' ? "{}" : "[]";
    return;
  }
  std::vector<const JsonEntry*> items;
  items.reserve(m.entries.size());
  for (const auto& e : m.entries) items.push_back(&e);
  if (m.container == '{' && f.sorted)
    _sort_by_key(items.data(), items.size(), [](auto* e) -> const std::string& { return e->key; });
  out += m.container;
  bool first = true;
  for (auto* e : items) {
    if (!first) out += f.indent >= 0 ? std::string_view(",") : f.item_sep;
    first = false;
    if (f.indent >= 0) {
      out += '\n';
      out.append(static_cast<size_t>(f.indent) * static_cast<size_t>(level + 1), ' ');
    }
    if (m.container == '{') {
      _quote(out, e->key, f.ascii);
      out += f.key_sep;
    }
    Json v = parse_json(e->text);
    _dump(out, v, f, level + 1);
    free_json(v);
    _drain(out, f);
  }
  if (f.indent >= 0) {
    out += '\n';
    out.append(static_cast<size_t>(f.indent) * static_cast<size_t>(level), ' ');
  }
  out += m.container == '{' ? '}' : ']';
}

}  // namespace

Json exact_number(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), NUMBER_TEXT);
}

std::optional<std::string_view> number_text(const Json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != NUMBER_TEXT) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    long cp = next_code_point(text, i);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

namespace {
void _free_contents(Json& v, int depth) {
  if (depth > 64) return;
  if (v.is_object()) {
    auto& map = v.get_ref<Json::object_t&>();
    for (auto& kv : map)
      if (kv.second.is_structured()) _free_contents(kv.second, depth + 1);
    map.clear();
  } else if (v.is_array()) {
    auto& list = v.get_ref<Json::array_t&>();
    for (auto& e : list)
      if (e.is_structured()) _free_contents(e, depth + 1);
    list.clear();
  }
}
}  // namespace

void free_json(Json& value) {
  _free_contents(value, 0);
  value = nullptr;
}

Json parse_json(std::string_view text) { return JsonReader<true>(text).document(); }

JsonOutline outline_json(std::string_view text) { return JsonReader<false>(text).outline(); }

JsonListReader::JsonListReader(std::string key, OnElement on_element,
                               std::function<void()> on_restart)
    : key_(std::move(key)),
      on_element_(std::move(on_element)),
      on_restart_(std::move(on_restart)) {}

namespace {
bool _blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
}  // namespace

void JsonListReader::feed(std::string_view piece) {
  if (state_ == Pass || state_ == End) {
    rest_ += piece;
    return;
  }
  pending_ += piece;
  // A value cut short is read again once what waits has doubled: a long one costs no more
  // than twice its reading.
  if (pending_.size() >= retry_at_) run(false);
}

void JsonListReader::run(bool final) {
  size_t i = 0;
  // Whatever is unexpected outside the list goes to the rest unread: outline_json of the
  // rest meets it where a reader of the whole text would.
  auto pass = [&] {
    state_ = Pass;
    rest_.append(pending_, i);
    pending_.clear();
  };
  // A value cut short waits for more text.
  auto wait = [&] {
    pending_.erase(0, i);
    retry_at_ = 2 * pending_.size();
  };
  while (i < pending_.size()) {
    char c = pending_[i];
    switch (state_) {
      case Start:
      case Open:
      case Name:
      case Colon:
      case After:
        if (_blank(c)) {
          rest_ += c;
          ++i;
          break;
        }
        if (state_ == Start && c == '{') {
          state_ = Open;
        } else if ((state_ == Open || state_ == Name) && c == '"') {
          state_ = Key;
          key_text_.clear();
          escaped_ = false;
          continue;
        } else if ((state_ == Open || state_ == After) && c == '}') {
          state_ = End;
        } else if (state_ == Colon && c == ':') {
          state_ = Value;
        } else if (state_ == After && c == ',') {
          state_ = Name;
        } else {
          pass();
          return;
        }
        rest_ += c;
        ++i;
        if (state_ == End) {
          pass();
          state_ = End;
          return;
        }
        break;
      case Key: {
        // The name's text through its closing quote, then read as the whole text's reader
        // reads it.
        key_text_ += c;
        rest_ += c;
        ++i;
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"' && key_text_.size() > 1) {
          Json name;
          if (!try_parse_json(key_text_, name) || !name.is_string()) {
            pass();
            return;
          }
          is_list_key_ = name.get_ref<const std::string&>() == key_;
          state_ = Colon;
        }
        break;
      }
      case Value: {
        if (_blank(c)) {
          rest_ += c;
          ++i;
          break;
        }
        if (is_list_key_ && !entered_) {
          // The last of repeated names counts: what an earlier one gave is dropped.
          if (seen_ && on_restart_) on_restart_();
          seen_ = true;
          entered_ = true;
          if (c == '[') {
            rest_ += "[]";
            ++i;
            state_ = First;
            break;
          }
        }
        // Any other member's value is checked and kept as its text.
        NoValue none;
        size_t used = 0;
        std::string_view tail(pending_.data() + i, pending_.size() - i);
        if (!JsonReader<false>(tail, false).next(1, none, used, final)) {
          if (final) {
            rest_.append(tail);
            i = pending_.size();
            break;
          }
          wait();
          return;
        }
        rest_.append(tail.substr(0, used));
        i += used;
        state_ = After;
        entered_ = false;
        break;
      }
      case First:
      case Element:
      case Comma: {
        if (_blank(c)) {
          ++i;
          break;
        }
        if (state_ == First && c == ']') {
          ++i;
          state_ = After;
          entered_ = false;
          break;
        }
        if (state_ == Comma) {
          ++i;
          if (c == ',') {
            state_ = Element;
          } else if (c == ']') {
            state_ = After;
            entered_ = false;
          } else {
            throw JsonError("expected ',' or ']' in an array");
          }
          break;
        }
        Json element;
        size_t used = 0;
        std::string_view tail(pending_.data() + i, pending_.size() - i);
        if (!JsonReader<true>(tail, false).next(2, element, used, final)) {
          // At the end of the text: the element is whole, but no ',' or ']' follows.
          if (final) throw JsonError("expected ',' or ']' in an array");
          wait();
          return;
        }
        i += used;
        state_ = Comma;
        on_element_(element);
        break;
      }
      case End:
      case Pass:
        pass();
        return;
    }
  }
  pending_.clear();
  retry_at_ = 0;
}

std::string JsonListReader::finish() {
  if (state_ != Pass && state_ != End) run(true);
  // Only blanks were left where the list needs an element, a ',' or a ']'.
  if (state_ == First || state_ == Element) throw JsonError("unexpected end of the JSON text");
  if (state_ == Comma) throw JsonError("expected ',' or ']' in an array");
  rest_ += pending_;
  pending_.clear();
  state_ = End;
  return std::move(rest_);
}

void json_pretty(const std::vector<JsonMember>& members, const JsonSink& sink) {
  std::string out;
  out.reserve(72u << 10);
  JsonForm f{true, true, 2, ",", ": ", &sink};
  if (members.empty()) {
    out += "{}";
  } else {
    std::vector<const JsonMember*> items;
    items.reserve(members.size());
    for (const auto& m : members) items.push_back(&m);
    _sort_by_key(items.data(), items.size(), [](auto* m) -> const std::string& { return m->key; });
    out += '{';
    bool first = true;
    for (auto* m : items) {
      if (!first) out += ',';
      first = false;
      out += "\n  ";
      _quote(out, m->key, true);
      out += ": ";
      _dump_member(out, *m, f, 1);
      _drain(out, f);
    }
    out += "\n}";
  }
  sink(out);
}

bool try_parse_json(std::string_view text, Json& out) {
  try {
    out = parse_json(text);
    return true;
  } catch (const JsonError&) {
    return false;
  }
}

std::string json_pretty(const Json& value) {
  std::string out;
  _dump(out, value, {true, true, 2, ",", ": "}, 0);
  return out;
}

void json_pretty(const Json& value, const JsonSink& sink) {
  std::string out;
  out.reserve(72u << 10);
  _dump(out, value, {true, true, 2, ",", ": ", &sink}, 0);
  if (!out.empty()) sink(out);
}

std::optional<std::string> number_string(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return float_repr(v.get<double>());
    default:
      if (auto text = number_text(v)) return std::string(*text);
      return std::nullopt;
  }
}

std::string json_compact(const Json& value) {
  std::string out;
  _dump(out, value, {true, true, -1, ", ", ": "}, 0);
  return out;
}

std::string json_line(const Json& value) {
  std::string out;
  _dump(out, value, {true, true, -1, ",", ":"}, 0);
  return out;
}

std::string json_wire(const Json& value) {
  std::string out;
  _dump(out, value, {false, false, -1, ",", ":"}, 0);
  return out;
}

std::string json_quote_ascii(std::string_view utf8) {
  std::string out;
  _quote(out, utf8, true);
  return out;
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is like "-1.2345e-07": split into sign, digits and exponent.
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int decpt = exp + 1;  // value = 0.DIGITS * 10^decpt
  std::string out = neg ? "-" : "";
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    int x = decpt - 1;
    out += 'e';
    out += x < 0 ? '-' : '+';
    std::string xs = std::to_string(std::abs(x));
    if (xs.size() < 2) xs = "0" + xs;
    out += xs;
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out += digits;
  } else if (static_cast<size_t>(decpt) >= digits.size()) {
    out += digits;
    out.append(decpt - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, decpt);
    out += '.';
    out.append(digits, decpt);
  }
  return out;
}

}  // namespace zarn::support
