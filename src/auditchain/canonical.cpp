/*
 * Writes a Value tree as one text without whitespace, by recursion into a single output string.
 * Strings and object keys go through the same quoting, and doubles through their own formatter.
 * Hashes and signatures are made over these bytes, so changing a separator, an escape or a digit
 * changes them for data already written. Object keys come out in the order the Value holds them;
 * no sorting happens here.
 */
#include "auditchain/canonical.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "auditchain/text.hpp"

namespace zarn::auditchain {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void _escape_u(std::string& out, uint32_t unit) {
  char buf[6] = {
      '\\',           'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF],
      HEX[unit & 0xF]};
  out.append(buf, 6);
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Everything up to the next character that needs an escape is copied in one piece.
    size_t j = plain_run_end(s, i, true);
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x80) {
      _escape_u(out, c);
      ++i;
      continue;
    }
    uint32_t cp = next_code_point(s, i);
    // Code points above 0xFFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose upper
    // bits give D83D and lower ten bits DE00.
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      _escape_u(out, 0xD800 + (cp >> 10));
      _escape_u(out, 0xDC00 + (cp & 0x3FF));
    } else {
      _escape_u(out, cp);
    }
  }
  out.push_back('"');
}

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Asks for the shortest digits that read back as the same double, then lays them out afresh: 125
  // arrives as 1.25e+02 and becomes digits "125" with exponent 2.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, size_t(r.ptr - buf));  // [-]d[.ddd]e[+-]dd
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e_at = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  if (e_at > 1) digits.append(sci.substr(2, e_at - 2));
  int exp = 0;
  // from_chars does not accept a leading plus, so it is stepped over.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exp);
  std::string out = neg ? "-" : "";
  int n = int(digits.size());
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      auto whole = size_t(exp) + 1;  // digits before the point
      // Digits "15" with exponent 3 need four places and become 1500.0, while "125" with exponent
      // 1 is split into 12.5.
      if (size_t(n) <= whole) {
        out += digits;
        out.append(whole - size_t(n), '0');
        out += ".0";
      } else {
        out.append(digits, 0, whole);
        out.push_back('.');
        out.append(digits, whole, std::string::npos);
      }
    } else {
      out += "0.";
      // An exponent of -4 puts three zeros after the point, so digits "25" become 0.00025.
      out.append(size_t(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  int a = exp < 0 ? -exp : exp;
  // The exponent has at least two digits, as in 1e-05.
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

void append_canonical(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, size_t(r.ptr - buf));
      return;
    }
    case Value::Kind::BigInt:
      out += v.str();
      return;
    case Value::Kind::Double:
      out += format_double(v.as_double());
      return;
    case Value::Kind::String:
      append_quoted(out, v.str());
      return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      const auto& keys = v.keys();
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out.push_back(',');
        append_quoted(out, keys[i]);
        out.push_back(':');
        append_canonical(out, v.items()[i]);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string canonical(const Value& v) {
  std::string out;
  append_canonical(out, v);
  return out;
}

}  // namespace zarn::auditchain
