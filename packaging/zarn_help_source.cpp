// Writes the C++ source that carries every command's help page into zarn, each
// page as the parser prints it for `zarn PATH… --help`: zarn-help-source OUT.cpp
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "cli/completion.hpp"
#include "support/files.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zarn-help-source OUT.cpp\n");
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
  std::string source = zarn::cli::help_pages_source(pages);
  // Written aside and renamed, so a failed run leaves no half file for the build to take.
  try {
    zarn::support::write_atomic(argv[1], source, 0644);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zarn-help-source: cannot write %s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
