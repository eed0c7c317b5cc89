// Writes zarn(1) from the command tree and the README's environment and exit
// status tables: zarn-manpage README.md DATE > zarn.1
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/frame.hpp"
#include "cli/manpage.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zarn-manpage README.md DATE\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "zarn-manpage: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream readme;
  readme << in.rdbuf();
  auto parser = zarn::cli::build_parser();
  std::string extra = zarn::cli::markdown_sections(readme.str(), {"Environment", "Exit statuses"});
  std::cout << zarn::cli::man_page(parser->root(), ZARN_VERSION, argv[2], extra);
  std::cout.flush();
  return std::cout ? 0 : 1;
}
