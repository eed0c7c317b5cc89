#include "support/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zarn::support {
namespace {

constexpr int MAX_DEPTH = 512;

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns -1 (and advances one byte) for an invalid sequence.
long _next_code_point(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  long cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return -1;
  }
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const long MIN[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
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
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            _append_u(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    size_t start = i;
    long cp = _next_code_point(s, i);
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

std::string _number_text(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  double d = v.get<double>();
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return float_repr(d);
}

struct _Form {
  bool sorted;
  bool ascii;
  int indent;  // < 0: one line
  const char* item_sep;
  const char* key_sep;
};

void _dump(std::string& out, const Json& v, const _Form& f, int level) {
  if (level > MAX_DEPTH) throw JsonError("JSON value nested too deeply");
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<size_t>(f.indent * lvl), ' ');
  };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      std::vector<const Json::object_t::value_type*> items;
      items.reserve(v.size());
      for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
      if (f.sorted) {
        std::stable_sort(items.begin(), items.end(),
                         [](auto* a, auto* b) { return a->first < b->first; });
      }
      out += '{';
      bool first = true;
      for (auto* kv : items) {
        if (!first) out += f.indent >= 0 ? "," : f.item_sep;
        first = false;
        if (f.indent >= 0) newline(level + 1);
        _quote(out, kv->first, f.ascii);
        out += f.key_sep;
        _dump(out, kv->second, f, level + 1);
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
        if (!first) out += f.indent >= 0 ? "," : f.item_sep;
        first = false;
        if (f.indent >= 0) newline(level + 1);
        _dump(out, e, f, level + 1);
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
      out += "null";
      return;
    default:
      out += _number_text(v);
  }
}

// Deepest bracket nesting of JSON text, strings skipped.
int _depth(std::string_view text) {
  int depth = 0, max = 0;
  bool in_str = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_str) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_str = false;
      }
    } else if (c == '"') {
      in_str = true;
    } else if (c == '[' || c == '{') {
      max = std::max(max, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max;
}

}  // namespace

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    long cp = _next_code_point(text, i);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

Json parse_json(std::string_view text) {
  if (_depth(text) > MAX_DEPTH) throw JsonError("JSON text nested too deeply");
  try {
    // Fast path: valid UTF-8 parses as is; only damaged text is rewritten.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    std::string clean = sanitize_utf8(text);
    if (clean.size() == text.size() && clean == text) throw JsonError(e.what());
    try {
      return Json::parse(clean);
    } catch (const Json::parse_error& e2) {
      throw JsonError(e2.what());
    }
  }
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
