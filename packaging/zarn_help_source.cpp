// Writes the C++ source that carries every command's help page into zarn, each
// page as the parser prints it for `zarn PATH… --help`: zarn-help-source OUT.cpp
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/completion.hpp"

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
  std::string tmp = std::string(argv[1]) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  bool ok = f && std::fwrite(source.data(), 1, source.size(), f) == source.size();
  if (f) ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "zarn-help-source: cannot write %s\n", argv[1]);
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
