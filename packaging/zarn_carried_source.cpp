// Writes the C++ sources of what zarn carries so that no command builds the tree
// for it: the bash completion script, and every command's help page as the parser
// prints it for `zarn PATH… --help`.
//   zarn-carried-source COMPLETION.cpp HELP.cpp
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "cli/completion.hpp"
#include "support/files.hpp"

namespace {

// Written aside and renamed, so a failed run leaves no half file for the build to take.
bool _write(const char* path, const std::string& source) {
  try {
    zarn::support::write_atomic(path, source, 0644);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zarn-carried-source: cannot write %s: %s\n", path, e.what());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zarn-carried-source COMPLETION.cpp HELP.cpp\n");
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> pages;
  for (const auto& path : zarn::cli::command_paths()) {
    auto page = zarn::cli::parsed_help_page(path);
    if (!page) continue;  // a command that takes --help as a word of its own
    std::string key;
    for (const auto& w : path) key += (key.empty() ? "" : " ") + w;
    pages.emplace_back(key, *page);
  }
  bool ok = _write(argv[1], zarn::cli::completion_source(zarn::cli::bash_completion_from_tree()));
  ok = _write(argv[2], zarn::cli::help_pages_source(pages)) && ok;
  return ok ? 0 : 1;
}
