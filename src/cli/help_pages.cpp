#include "cli/help_pages.hpp"

#include <cstring>

namespace zarn::cli {

// The pages written into the executable at build time (see help_pages_source
// in completion.hpp);
// programs that link the library without them always parse.
const BuiltHelp* built_help() __attribute__((weak));

std::optional<std::string_view> built_help_page(const std::vector<std::string>& words) {
  if (!built_help || words.empty() || words.back() != "--help") return std::nullopt;
  std::string key;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    // Command words only: an option, or a word with a space, may mean anything.
    if (words[i].empty() || words[i][0] == '-' || words[i].find(' ') != std::string::npos)
      return std::nullopt;
    if (i > 0) key += ' ';
    key += words[i];
  }
  const BuiltHelp* h = built_help();
  for (unsigned i = 0; i < h->count; ++i) {
    const unsigned* e = h->index + 3 * size_t(i);
    if (std::strcmp(h->keys + e[0], key.c_str()) == 0) {
      return std::string_view(h->pages + e[1], e[2]);
    }
  }
  return std::nullopt;
}

}  // namespace zarn::cli
