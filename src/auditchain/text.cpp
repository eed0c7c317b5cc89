/*
 * Converts between code points and UTF-8 bytes, checks and repairs byte strings, and formats
 * integers for messages. There are two levels of strictness: next_code_point decodes without
 * checking continuation bytes, while utf8_sequence tests every byte and utf8_replace_invalid
 * builds on it for input of unknown quality.
 */
#include "auditchain/text.hpp"

namespace zarn::auditchain {

// The size of cp picks one to four bytes, each after the first carrying six bits. 0x20AC takes
// three: E2, 82, AC.
void append_code_point(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Needs i < s.size(). Only the length is checked, so a cut sequence falls through every branch to
// the end.
uint32_t next_code_point(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return uint32_t(static_cast<unsigned char>(s[k])); };
  uint32_t c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if (c < 0xE0 && i + 1 < s.size()) {
    uint32_t cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return cp;
  }
  if (c < 0xF0 && i + 2 < s.size()) {
    uint32_t cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return cp;
  }
  if (i + 3 < s.size()) {
    uint32_t cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                  (b(i + 3) & 0x3F);
    i += 4;
    return cp;
  }
  // Moving i to the end makes sure that a caller's loop stops.
  i = s.size();  // truncated: cannot come from our own builders
  return 0xFFFD;
}

std::string to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    uint32_t cp = next_code_point(s, i);
    // Two surrogates in a row are not joined into one code point; each becomes its own U+FFFD.
    append_code_point(out, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
  }
  return out;
}

size_t utf8_sequence(std::string_view s, size_t i, bool allow_surrogates) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    // Below A0 the value would fit in two bytes, so the form is overlong; after ED, A0 and up
    // encode surrogates.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 >= 0xA0 && !allow_surrogates) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    // F0 below 90 is overlong, and F4 above 8F lies beyond U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8_sequence(s, i, false);
    if (n) {
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    // Maximal subpart: a lead byte followed by the continuation bytes that could still
    // have completed it is replaced as one.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t need = c >= 0xF0 && c <= 0xF4   ? 4
                  : c >= 0xE0 && c <= 0xEF ? 3
                  : c >= 0xC2 && c <= 0xDF ? 2
                                           : 1;
    // Starts past the lead byte, so each round moves on. E2 82 41 gives one U+FFFD and then "A",
    // while E0 80 gives two, as 80 cannot follow E0.
    size_t k = i + 1;
    for (size_t m = 1; m < need && k < s.size(); ++m, ++k) {
      unsigned char d = b(k);
      unsigned char lo = 0x80, hi = 0xBF;
      if (m == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (d < lo || d > hi) break;
    }
    out += "\xEF\xBF\xBD";
    i = k;
  }
  return out;
}

std::string group_thousands(int64_t n) {
  // Negating as unsigned also works for the lowest int64, whose magnitude has no int64 form.
  std::string digits = std::to_string(n < 0 ? 0 - uint64_t(n) : uint64_t(n));
  std::string out;
  size_t lead = digits.size() % 3;
  for (size_t i = 0; i < digits.size(); ++i) {
    // The first group has lead digits, or three when lead is 0: 1234567 has lead 1 and gets commas
    // before i = 1 and i = 4.
    if (i && (i % 3) == lead % 3 && !(lead == 0 && i == 0)) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace zarn::auditchain
