#include <string>
#include <vector>

#include "cli/frame.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zarn::cli::main(args);
}
