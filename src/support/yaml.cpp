// The YAML writer. It follows PyYAML's emitter (safe_dump with allow_unicode,
// sort_keys off, block style, a literal block for every text with a line feed)
// choice for choice, so that files we write match what people already have
// from the Python tools: same quoting, same folding at 80 columns, same "..."
// after a bare scalar. libyaml's own emitter differs in those places (empty
// keys, where long double-quoted texts break, document end markers), so the
// block structure and scalar styles are written here; the reader is libyaml's.
#include "support/yaml.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "support/utf8.hpp"
#include "support/yaml_resolve.hpp"

namespace zarn::support {
namespace {

constexpr int BEST_INDENT = 2;
constexpr int BEST_WIDTH = 80;
constexpr char32_t NONE = 0xFFFFFFFF;

bool _is_break(char32_t c) { return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool _is_space_or_break(char32_t c) {
  return c == U'\0' || c == U' ' || c == U'\t' || c == U'\r' || _is_break(c);
}

// UTF-8 to code points; a byte that starts no valid sequence becomes U+FFFD.
void _decode(std::string_view s, std::u32string& out) {
  out.resize(s.size());  // never more code points than bytes
  size_t n = 0;
  size_t i = 0;
  // The common case, plain ASCII, one code point a byte.
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
    out[n++] = static_cast<unsigned char>(s[i]);
    ++i;
  }
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok) {
      static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min_for_len[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out[n++] = char32_t{0xFFFD};
      ++i;
      continue;
    }
    out[n++] = cp;
    i += len;
  }
  out.resize(n);
}

// A text's code point at i, for either kind of view.
char32_t _at(std::string_view t, size_t i) { return static_cast<unsigned char>(t[i]); }
char32_t _at(std::u32string_view t, size_t i) { return t[i]; }

struct Analysis {
  bool empty = false;
  bool multiline = false;
  bool allow_block_plain = true;
  bool allow_single_quoted = true;
  bool allow_block = true;
};

// PyYAML's analyze_scalar for block context, with one change: NEL (U+0085)
// counts as a special character. PyYAML writes it raw, and a YAML 1.1 reader
// then takes it for a line break (folding it into a space or a line feed), so
// the text would not read back the same; escaped in double quotes it does.
// The analysis of an ASCII text in one quick pass, when it is the common kind whose
// analysis allows every style: an alphanumeric first character, no trailing space,
// and no ':', '#' or control character anywhere (spaces inside matter only next to
// those or to line breaks). False when the full analysis must decide.
bool _quick_analysis(std::string_view s) {
  if (s.empty() || s.back() == ' ') return false;
  unsigned char c0 = static_cast<unsigned char>(s[0]);
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || (c0 >= '0' && c0 <= '9')))
    return false;
  constexpr uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  auto zero_byte = [](uint64_t v) { return (v - ONES) & ~v & HIGH; };
  size_t i = 1;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);  // all ASCII: no byte has its high bit set
    if (zero_byte(w ^ (ONES * ':')) | zero_byte(w ^ (ONES * '#')) | zero_byte(w ^ (ONES * 0x7F)) |
        ((w - ONES * 0x20) & ~w & HIGH))
      return false;
  }
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ':' || c == '#' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

template <class Text>
Analysis _analyze(Text s) {
  Analysis a;
  if constexpr (std::is_same_v<Text, std::string_view>) {
    if (_quick_analysis(s)) return a;
  }
  if (s.empty()) {
    a.empty = true;
    a.allow_block = false;
    return a;
  }
  bool block_indicators = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false,
       break_space = false, space_break = false;
  auto starts = [&](char32_t c) {
    return s.size() >= 3 && _at(s, 0) == c && _at(s, 1) == c && _at(s, 2) == c;
  };
  if (starts('-') || starts('.')) block_indicators = true;
  const size_t n = s.size();
  auto ws_at = [&](size_t j) { return j >= n || _is_space_or_break(_at(s, j)); };
  bool previous_space = false, previous_break = false;
  for (size_t i = 0; i < n; ++i) {
    char32_t ch = _at(s, i);
    if ((ch >= U'a' && ch <= U'z') || (ch >= U'A' && ch <= U'Z') || (ch >= U'0' && ch <= U'9')) {
      previous_space = previous_break = false;  // the common case: nothing to note
      continue;
    }
    if (i == 0) {
      if (std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(ch) != std::u32string_view::npos)
        block_indicators = true;
      if ((ch == U'?' || ch == U':' || ch == U'-') && ws_at(1)) block_indicators = true;
    } else {
      if (ch == U':' && ws_at(i + 1)) block_indicators = true;
      if (ch == U'#' && _is_space_or_break(_at(s, i - 1))) block_indicators = true;
    }
    if (_is_break(ch)) line_breaks = true;
    if (!(ch == U'\n' || (ch >= 0x20 && ch <= 0x7E))) {
      bool printable = (ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD) ||
                       (ch >= 0x10000 && ch < 0x10FFFF);
      if (!printable || ch == 0xFEFF) special = true;  // NEL too: it is not in the ranges
    }
    if (ch == U' ') {
      if (i == 0) leading_space = true;
      if (i == s.size() - 1) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (_is_break(ch)) {
      if (i == 0) leading_break = true;
      if (i == s.size() - 1) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
  }
  if (leading_space || leading_break || trailing_space || trailing_break)
    a.allow_block_plain = false;
  if (trailing_space) a.allow_block = false;
  if (break_space) a.allow_block_plain = a.allow_single_quoted = false;
  if (space_break || special) a.allow_block_plain = a.allow_single_quoted = a.allow_block = false;
  if (line_breaks) a.allow_block_plain = false;
  if (block_indicators) a.allow_block_plain = false;
  a.multiline = line_breaks;
  return a;
}

enum class Style { Plain, Single, Double, Literal };

// A scalar as the serializer hands it over: its text, whether the plain form
// reads back as the same type, and whether a literal block was asked for. The
// text is a view of code points: the bytes themselves when they are all ASCII
// (the common case, with nothing to decode), else the decoded text.
template <class Text>
struct Scalar {
  Text text;
  bool plain_implicit;
  bool literal;
};

// Whether every byte is ASCII, eight at a time.
bool _ascii(std::string_view s) {
  size_t i = 0;
  uint64_t any = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    any |= w;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ULL) == 0;
}

std::string _float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string v = float_repr(d);
  // repr(1e16) is "1e+16", which YAML 1.1 reads as a string: PyYAML adds ".0".
  if (v.find('.') == std::string::npos) {
    size_t e = v.find('e');
    if (e != std::string::npos) v.insert(e, ".0");
  }
  return v;
}

class Emitter {
 public:
  std::string out;

  void document(const Json& root) {
    expect_node(root, /*root=*/true, false, false, false);
    write_indent();  // document end
    if (open_ended_) {
      write_indicator("...", true);
      write_indent();
    }
  }

 private:
  std::u32string buf_;  // the decoded scalar being written; one at a time
  const JsonSink* sink_ = nullptr;
  int indent_ = -1;  // -1: none yet
  std::vector<int> indents_;
  int column_ = 0;
  bool whitespace_ = true;
  bool indention_ = true;
  bool open_ended_ = false;
  bool root_ctx_ = false, mapping_ctx_ = false, simple_key_ctx_ = false;

 public:
  bool general = false;  // every scalar through the decoded path, which the ASCII one matches

 private:
  // Calls fn with the text as a view of its code points: the bytes themselves when
  // they are all ASCII, else the text decoded into buf_.
  template <class Fn>
  void with_text(std::string_view s, const Fn& fn) {
    if (!general && _ascii(s)) {
      fn(s);
      return;
    }
    _decode(s, buf_);
    fn(std::u32string_view(buf_));
  }
  // A scalar whose plain form reads back as itself (numbers, true, false, null).
  void implicit_scalar(std::string_view s) {
    with_text(s, [&](auto t) { scalar(Scalar<decltype(t)>{t, true, false}); });
  }

  void increase_indent(bool flow, bool indentless) {
    indents_.push_back(indent_);
    if (indent_ < 0)
      indent_ = flow ? BEST_INDENT : 0;
    else if (!indentless)
      indent_ += BEST_INDENT;
  }
  void pop_indent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  void expect_node(const Json& v, bool root, bool sequence, bool mapping, bool simple_key) {
    root_ctx_ = root;
    mapping_ctx_ = mapping;
    simple_key_ctx_ = simple_key;
    (void)sequence;
    switch (v.type()) {
      case Json::value_t::object:
        if (v.empty())
          write_empty_flow("{", "}");
        else
          block_mapping(v);
        break;
      case Json::value_t::array:
        if (v.empty())
          write_empty_flow("[", "]");
        else
          block_sequence(v);
        break;
      case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        bool plain = yaml_resolve_plain(s) == YamlImplicit::Str;
        bool literal = s.find('\n') != std::string::npos;
        with_text(s, [&](auto t) { scalar(Scalar<decltype(t)>{t, plain, literal}); });
        break;
      }
      case Json::value_t::boolean:
        implicit_scalar(v.get<bool>() ? "true" : "false");
        break;
      case Json::value_t::number_integer:
        implicit_scalar(std::to_string(v.get<int64_t>()));
        break;
      case Json::value_t::number_unsigned:
        implicit_scalar(std::to_string(v.get<uint64_t>()));
        break;
      case Json::value_t::number_float:
        implicit_scalar(_float_text(v.get<double>()));
        break;
      default:
        if (auto text = number_text(v)) {
          implicit_scalar(*text);
        } else {  // null; also discarded and binary values, which JSON text cannot carry
          implicit_scalar("null");
        }
        break;
    }
  }

  void write_empty_flow(const char* open, const char* close) {
    write_indicator(open, true, /*whitespace=*/true);
    write_indicator(close, false);
  }

  void block_sequence(const Json& v) {
    bool indentless = mapping_ctx_ && !indention_;
    increase_indent(false, indentless);
    for (const auto& item : v) sequence_item([&] { expect_node(item, false, true, false, false); });
    pop_indent();
  }

  template <class Node>
  void sequence_item(const Node& node) {
    write_indent();
    write_indicator("-", true, false, /*indention=*/true);
    node();
  }

  void block_mapping(const Json& v) {
    increase_indent(false, false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      const Json& value = it.value();
      mapping_entry(it.key(), [&] { expect_node(value, false, false, true, false); });
    }
    pop_indent();
  }

  // One key and its value, which `node` writes in the mapping's value context.
  template <class Node>
  void mapping_entry(const std::string& key, const Node& node) {
    write_indent();
    bool plain = yaml_resolve_plain(key) == YamlImplicit::Str;
    bool literal = key.find('\n') != std::string::npos;
    with_text(key, [&](auto t) {
      Scalar<decltype(t)> k{t, plain, literal};
      Analysis a = _analyze(k.text);
      // PyYAML counts the key's tag ("!!str", even though it is never written)
      // into the 128 characters a simple key may have.
      if (k.text.size() + 5 < 128 && !a.empty && !a.multiline) {
        root_ctx_ = false;
        mapping_ctx_ = simple_key_ctx_ = true;
        scalar(k, &a);
        write_indicator(":", false);
      } else {
        write_indicator("?", true, false, /*indention=*/true);
        root_ctx_ = simple_key_ctx_ = false;
        mapping_ctx_ = true;
        scalar(k, &a);
        write_indent();
        write_indicator(":", true, false, /*indention=*/true);
      }
    });
    node();
  }

  // Hands finished text to the sink in pieces, holding back nothing the
  // writer still looks at (it keeps its column itself).
  void drain() {
    if (sink_ && out.size() >= (64u << 10)) {
      (*sink_)(out);
      out.clear();
    }
  }

  // A member's value in a mapping's value context: a lazy container's entries
  // are read one at a time, written and dropped.
  void lazy_value(const JsonMember& m) {
    if (!m.container) {
      if (m.text.empty())
        expect_node(m.value, false, false, true, false);
      else
        expect_node(parse_json(m.text), false, false, true, false);
      return;
    }
    root_ctx_ = false;
    mapping_ctx_ = true;
    simple_key_ctx_ = false;
    if (m.entries.empty()) {
      write_empty_flow(m.container == '{' ? "{" : "[", m.container == '{' ? "}" : "]");
      return;
    }
    if (m.container == '{') {
      increase_indent(false, false);
      for (const auto& e : m.entries) {
        Json v = parse_json(e.text);
        mapping_entry(e.key, [&] { expect_node(v, false, false, true, false); });
        free_json(v);
        drain();
      }
    } else {
      bool indentless = !indention_;
      increase_indent(false, indentless);
      for (const auto& e : m.entries) {
        Json v = parse_json(e.text);
        sequence_item([&] { expect_node(v, false, true, false, false); });
        free_json(v);
        drain();
      }
    }
    pop_indent();
  }

 public:
  // The document of an object given as members, in pieces to the sink.
  void document(const std::vector<JsonMember>& members, const JsonSink& sink) {
    sink_ = &sink;
    root_ctx_ = true;
    mapping_ctx_ = simple_key_ctx_ = false;
    if (members.empty()) {
      write_empty_flow("{", "}");
    } else {
      increase_indent(false, false);
      for (const auto& m : members) mapping_entry(m.key, [&] { lazy_value(m); });
      pop_indent();
    }
    write_indent();  // document end
    if (open_ended_) {
      write_indicator("...", true);
      write_indent();
    }
    if (!out.empty()) sink(out);
    out.clear();
  }

 private:
  template <class Text>
  Style choose_style(const Scalar<Text>& s, const Analysis& a) const {
    if (!s.literal && s.plain_implicit && !(simple_key_ctx_ && (a.empty || a.multiline)) &&
        a.allow_block_plain)
      return Style::Plain;
    if (s.literal) {
      if (!simple_key_ctx_ && a.allow_block) return Style::Literal;
      return Style::Double;
    }
    if (a.allow_single_quoted && !(simple_key_ctx_ && a.multiline)) return Style::Single;
    return Style::Double;
  }

  template <class Text>
  void scalar(const Scalar<Text>& s, const Analysis* given = nullptr) {
    Analysis a = given ? *given : _analyze(s.text);
    increase_indent(true, false);
    bool split = !simple_key_ctx_;
    switch (choose_style(s, a)) {
      case Style::Plain:
        write_plain(s.text, split);
        break;
      case Style::Single:
        write_single_quoted(s.text, split);
        break;
      case Style::Double:
        write_double_quoted(s.text, split);
        break;
      case Style::Literal:
        write_literal(s.text);
        break;
    }
    pop_indent();
  }

  // Low-level writers, PyYAML's bookkeeping of column, whitespace and indention.
  void write(std::string_view t, size_t from, size_t to, bool count = true) {
    out.append(t.data() + from, to - from);
    if (count) column_ += static_cast<int>(to - from);
  }
  void write(std::u32string_view t, size_t from, size_t to, bool count = true) {
    size_t ascii = from;
    while (ascii < to && t[ascii] < 0x80) ++ascii;
    if (ascii > from) {
      size_t at = out.size();
      out.resize(at + (ascii - from));
      for (size_t i = from; i < ascii; ++i) out[at++] = static_cast<char>(t[i]);
    }
    for (size_t i = ascii; i < to; ++i) {
      if (t[i] < 0x80)
        out += static_cast<char>(t[i]);
      else
        append_utf8(out, t[i]);
    }
    if (count) column_ += static_cast<int>(to - from);
  }
  void write_ascii(std::string_view data) {
    out += data;
    column_ += static_cast<int>(data.size());
  }

  void write_indicator(std::string_view indicator, bool need_whitespace, bool whitespace = false,
                       bool indention = false) {
    if (!whitespace_ && need_whitespace) write_ascii(" ");
    write_ascii(indicator);
    whitespace_ = whitespace;
    indention_ = indention_ && indention;
    open_ended_ = false;
  }

  void write_indent() {
    int ind = indent_ < 0 ? 0 : indent_;
    if (!indention_ || column_ > ind || (column_ == ind && !whitespace_)) write_line_break();
    if (column_ < ind) {
      whitespace_ = true;
      out.append(static_cast<size_t>(ind - column_), ' ');
      column_ = ind;
    }
  }

  void write_line_break(char32_t br = U'\n') {
    whitespace_ = indention_ = true;
    column_ = 0;
    append_utf8(out, br);
  }

  template <class Text>
  void write_breaks(Text t, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) write_line_break(_at(t, i));
  }

  template <class Text>
  void write_plain(Text t, bool split) {
    if (root_ctx_) open_ended_ = true;
    if (t.empty()) return;
    if (!whitespace_) write_ascii(" ");
    whitespace_ = indention_ = false;
    // A break needs a space past the width; a text that ends within it is written whole.
    if (!split || column_ + static_cast<int>(t.size()) <= BEST_WIDTH) {
      write(t, 0, t.size());
      return;
    }
    bool spaces = false;
    size_t start = 0;
    // Plain scalars never hold line breaks here (the analysis forbids them).
    for (size_t end = 0; end <= t.size(); ++end) {
      char32_t ch = end < t.size() ? _at(t, end) : NONE;
      if (spaces) {
        if (ch != U' ') {
          if (start + 1 == end && column_ > BEST_WIDTH && split) {
            write_indent();
            whitespace_ = indention_ = false;
          } else {
            write(t, start, end);
          }
          start = end;
        }
      } else if (ch == NONE || ch == U' ') {
        write(t, start, end);
        start = end;
      }
      if (ch != NONE) spaces = ch == U' ';
    }
  }

  template <class Text>
  void write_single_quoted(Text t, bool split) {
    write_indicator("'", true);
    bool spaces = false, breaks = false;
    size_t start = 0;
    for (size_t end = 0; end <= t.size(); ++end) {
      char32_t ch = end < t.size() ? _at(t, end) : NONE;
      if (spaces) {
        if (ch != U' ') {
          if (start + 1 == end && column_ > BEST_WIDTH && split && start != 0 && end != t.size())
            write_indent();
          else
            write(t, start, end);
          start = end;
        }
      } else if (breaks) {
        if (ch == NONE || !_is_break(ch)) {
          if (_at(t, start) == U'\n') write_line_break();
          write_breaks(t, start, end);
          write_indent();
          start = end;
        }
      } else if (ch == NONE || ch == U' ' || _is_break(ch) || ch == U'\'') {
        if (start < end) {
          write(t, start, end);
          start = end;
        }
      }
      if (ch == U'\'') {
        write_ascii("''");
        start = end + 1;
      }
      if (ch != NONE) {
        spaces = ch == U' ';
        breaks = _is_break(ch);
      }
    }
    write_indicator("'", false);
  }

  static std::string escape(char32_t ch) {
    switch (ch) {
      case 0x00:
        return "\\0";
      case 0x07:
        return "\\a";
      case 0x08:
        return "\\b";
      case 0x09:
        return "\\t";
      case 0x0A:
        return "\\n";
      case 0x0B:
        return "\\v";
      case 0x0C:
        return "\\f";
      case 0x0D:
        return "\\r";
      case 0x1B:
        return "\\e";
      case U'"':
        return "\\\"";
      case U'\\':
        return "\\\\";
      case 0x85:
        return "\\N";
      case 0xA0:
        return "\\_";
      case 0x2028:
        return "\\L";
      case 0x2029:
        return "\\P";
      default:
        break;
    }
    char buf[16];
    if (ch <= 0xFF)
      snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(ch));
    else if (ch <= 0xFFFF)
      snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(ch));
    else
      snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(ch));
    return buf;
  }

  template <class Text>
  void write_double_quoted(Text t, bool split) {
    write_indicator("\"", true);
    size_t start = 0;
    const size_t n = t.size();
    for (size_t end = 0; end <= n; ++end) {
      char32_t ch = end < n ? _at(t, end) : NONE;
      bool raw = ch != NONE && ch != U'"' && ch != U'\\' && ch != 0x85 && ch != 0x2028 &&
                 ch != 0x2029 && ch != 0xFEFF &&
                 ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xD7FF) ||
                  (ch >= 0xE000 && ch <= 0xFFFD));
      if (!raw) {
        if (start < end) {
          write(t, start, end);
          start = end;
        }
        if (ch != NONE) {
          write_ascii(escape(ch));
          start = end + 1;
        }
      }
      if (end > 0 && end + 1 < n && (ch == U' ' || start >= end) &&
          column_ + static_cast<int>(end) - static_cast<int>(start) > BEST_WIDTH && split) {
        if (start < end) {
          write(t, start, end);
          start = end;
        }
        write_ascii("\\");
        write_indent();
        whitespace_ = indention_ = false;
        // The space that follows the break is written escaped here and now: left for
        // later, a second break at it (a line already past the width, as deep
        // nesting makes) would put its "\\" right after this one's, and "\\\\"
        // reads as a backslash.
        if (_at(t, start) == U' ') {
          write_ascii("\\ ");
          ++start;
        }
      }
    }
    write_indicator("\"", false);
  }

  template <class Text>
  void write_literal(Text t) {
    std::string hints;
    if (!t.empty()) {
      if (_at(t, 0) == U' ' || _is_break(_at(t, 0))) hints += std::to_string(BEST_INDENT);
      if (!_is_break(_at(t, t.size() - 1)))
        hints += '-';
      else if (t.size() == 1 || _is_break(_at(t, t.size() - 2)))
        hints += '+';
    }
    write_indicator("|" + hints, true);
    if (!hints.empty() && hints.back() == '+') open_ended_ = true;
    write_line_break();
    bool breaks = true;
    size_t start = 0;
    for (size_t end = 0; end <= t.size(); ++end) {
      char32_t ch = end < t.size() ? _at(t, end) : NONE;
      if (breaks) {
        if (ch == NONE || !_is_break(ch)) {
          write_breaks(t, start, end);
          if (ch != NONE) write_indent();
          start = end;
        }
      } else if (ch == NONE || _is_break(ch)) {
        write(t, start, end, /*count=*/false);  // PyYAML leaves the column as it was here
        if (ch == NONE) write_line_break();
        start = end;
      }
      if (ch != NONE) breaks = _is_break(ch);
    }
  }
};

}  // namespace

std::string yaml_dump(const Json& value) {
  Emitter e;
  e.document(value);
  return std::move(e.out);
}

std::string yaml_dump_decoded(const Json& value) {
  Emitter e;
  e.general = true;
  e.document(value);
  return std::move(e.out);
}

void yaml_dump(const std::vector<JsonMember>& members, const JsonSink& sink) {
  Emitter e;
  e.document(members, sink);
}

}  // namespace zarn::support
