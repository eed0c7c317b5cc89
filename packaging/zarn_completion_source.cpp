// Writes the C++ source that carries the bash completion script into zarn, from
// the command tree itself: zarn-completion-source OUT.cpp
#include <cstdio>
#include <exception>
#include <string>

#include "cli/completion.hpp"
#include "support/files.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zarn-completion-source OUT.cpp\n");
    return 2;
  }
  std::string source = zarn::cli::completion_source(zarn::cli::bash_completion_from_tree());
  // Written aside and renamed, so a failed run leaves no half file for the build to take.
  try {
    zarn::support::write_atomic(argv[1], source, 0644);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zarn-completion-source: cannot write %s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
