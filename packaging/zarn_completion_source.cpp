// Writes the C++ source that carries the bash completion script into zarn, from
// the command tree itself: zarn-completion-source OUT.cpp
#include <cstdio>
#include <string>

#include "cli/completion.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zarn-completion-source OUT.cpp\n");
    return 2;
  }
  std::string source = zarn::cli::completion_source(zarn::cli::bash_completion_from_tree());
  // Written aside and renamed, so a failed run leaves no half file for the build to take.
  std::string tmp = std::string(argv[1]) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  bool ok = f && std::fwrite(source.data(), 1, source.size(), f) == source.size();
  if (f) ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "zarn-completion-source: cannot write %s\n", argv[1]);
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
