#pragma once
/// Help pages written into the executable at build time: `zarn agents list --help`
/// prints its page without building or parsing a command tree. Each page is what
/// the parser itself prints for exactly those words, so the two cannot differ.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::cli {

/// The pages as the generated source lays them out, free of relocations: `keys`
/// holds each command path ("agents list", "" for the root) NUL-terminated, in
/// `count` entries; `index` holds three numbers an entry (the key's offset in
/// `keys`, the page's offset and length in `pages`).
struct BuiltHelp {
  const char* keys;
  const unsigned* index;
  unsigned count;
  const char* pages;
};

/// The page that `words` (what follows the program name) ask for when they are
/// command words and then "--help", and nothing else; nullopt for any other words
/// or when this executable carries no pages. The caller then parses as usual.
std::optional<std::string_view> built_help_page(const std::vector<std::string>& words);

}  // namespace zarn::cli
