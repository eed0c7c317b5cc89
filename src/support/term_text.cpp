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

std::string safe_text(std::string_view s, bool keep_newlines) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (size_t k = sgr_length(s, i)) {
      out.append(s.substr(i, k));
      i += k;
    } else if (c == '\n' || c == '\t' || c == '\r') {
      out += keep_newlines && c != '\r' ? static_cast<char>(c) : ' ';
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out += '?';
      ++i;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += '?';  // a C1 control (U+0080..U+009F), which some terminals obey
      i += 2;
    } else {
      out += static_cast<char>(c);
      ++i;
    }
  }
  return out;
}

}  // namespace zarn::support
