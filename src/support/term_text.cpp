#include "support/term_text.hpp"

#include <cctype>

namespace zarn::support {

size_t sgr_length(std::string_view s, size_t i) {
  if (i + 1 >= s.size() || s[i] != '\x1b' || s[i + 1] != '[') return 0;
  size_t j = i + 2;
  while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) ++j;
  if (j < s.size() && s[j] == 'm') return j + 1 - i;
  return 0;
}

namespace {

// The client's own SGR codes, as paint() writes them (and the reset after each).
bool _own_sgr(std::string_view seq) {
  static const std::string_view OWN[] = {"\x1b[0m",  "\x1b[1m",  "\x1b[2m", "\x1b[31m",
                                         "\x1b[32m", "\x1b[33m", "\x1b[36m"};
  for (auto o : OWN)
    if (seq == o) return true;
  return false;
}

// The length of a well-formed UTF-8 sequence of two or more bytes at s[i], else 0.
size_t _utf8_len(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (c >= 0xf5) n = 0;
  if (!n || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  return n;
}

// The C1 control at s[i] (a lone 8-bit byte, or U+0080..U+009F as UTF-8): its code and
// byte length. A byte inside a well-formed UTF-8 sequence is never one.
bool _c1_at(std::string_view s, size_t i, unsigned char& code, size_t& len) {
  unsigned char c = s[i];
  if (c >= 0x80 && c <= 0x9f) {  // not a lead byte; the caller steps over whole sequences
    code = c;
    len = 1;
    return true;
  }
  if (c == 0xc2 && _utf8_len(s, i) == 2 && static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
    code = static_cast<unsigned char>(s[i + 1]);
    len = 2;
    return true;
  }
  return false;
}

// A bidirectional embedding, override or isolate (U+202A..U+202E, U+2066..U+2069) at
// s[i], whose sequence is n bytes long: they reorder what follows on the line, so a
// name could show as another.
bool _bidi_control(std::string_view s, size_t i, size_t n) {
  if (n != 3 || static_cast<unsigned char>(s[i]) != 0xe2) return false;
  unsigned char b1 = s[i + 1], b2 = s[i + 2];
  return (b1 == 0x80 && b2 >= 0xaa && b2 <= 0xae) || (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9);
}

// One step over s[i]: a whole UTF-8 sequence, else one byte.
size_t _step(std::string_view s, size_t i) {
  size_t n = _utf8_len(s, i);
  return n ? n : 1;
}

// The end of a control string (OSC, DCS, SOS, PM, APC) whose body starts at i: just past
// its terminator (ST as ESC "\" or C1, or BEL for OSC), or the end of the text.
size_t _string_end(std::string_view s, size_t i, bool bel_ends) {
  while (i < s.size()) {
    unsigned char code;
    size_t len;
    if (s[i] == '\x07' && bel_ends) return i + 1;
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    if (_c1_at(s, i, code, len) && code == 0x9c) return i + len;
    i += _step(s, i);
  }
  return i;
}

// The end of a CSI sequence whose parameters start at i: parameter bytes, intermediate
// bytes, one final byte. A malformed one ends where it stops making sense.
size_t _csi_end(std::string_view s, size_t i) {
  while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3f) ++i;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
  if (i < s.size() && s[i] >= 0x40 && s[i] <= 0x7e) ++i;
  return i;
}

// Where the escape sequence introduced at s[i] (ESC or a C1 control) ends; 0 when s[i]
// introduces none.
size_t _escape_end(std::string_view s, size_t i) {
  unsigned char code;
  size_t len;
  if (s[i] == '\x1b') {
    if (i + 1 >= s.size()) return i + 1;
    unsigned char n = s[i + 1];
    switch (n) {
      case '[':
        return _csi_end(s, i + 2);
      case ']':
        return _string_end(s, i + 2, true);
      case 'P':
      case 'X':
      case '^':
      case '_':
        return _string_end(s, i + 2, false);
      default:
        break;
    }
    if (n >= 0x20 && n <= 0x2f) {  // intermediates, then a final byte
      size_t j = i + 1;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
      if (j < s.size() && s[j] >= 0x30 && s[j] <= 0x7e) ++j;
      return j;
    }
    if (n >= 0x30 && n <= 0x7e) return i + 2;  // a two-byte sequence
    return i + 1;                              // a lone ESC
  }
  if (_c1_at(s, i, code, len)) {
    if (code == 0x9b) return _csi_end(s, i + len);
    if (code == 0x9d) return _string_end(s, i + len, true);
    if (code == 0x90 || code == 0x98 || code == 0x9e || code == 0x9f)
      return _string_end(s, i + len, false);
  }
  return 0;
}

std::string _clean(std::string_view s, bool keep_newlines, bool keep_own_colours) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII, the usual text, is copied in runs.
    size_t run = i;
    while (i < s.size() && s[i] >= 0x20 && s[i] < 0x7f) ++i;
    out.append(s.data() + run, i - run);
    if (i == s.size()) break;
    unsigned char c = s[i];
    unsigned char code;
    size_t len;
    if (size_t end = _escape_end(s, i)) {
      std::string_view seq = s.substr(i, end - i);
      if (keep_own_colours && _own_sgr(seq)) out.append(seq);
      i = end;
    } else if (c == '\n' || c == '\t' || c == '\r') {
      out += keep_newlines && c != '\r' ? static_cast<char>(c) : ' ';
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out += '?';
      ++i;
    } else if (_c1_at(s, i, code, len)) {
      out += '?';  // a C1 control, which some terminals obey
      i += len;
    } else {
      size_t n = _step(s, i);
      if (_bidi_control(s, i, n))
        out += '?';
      else
        out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string safe_text(std::string_view s, bool keep_newlines) {
  return _clean(s, keep_newlines, false);
}

std::string safe_line(std::string_view s, bool keep_newlines) {
  return _clean(s, keep_newlines, true);
}

}  // namespace zarn::support
