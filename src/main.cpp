/*
 * Registers the full-screen app when built in, then passes the arguments, without the program
 * name, to the CLI.
 */
#include <string>
#include <vector>

#include "cli/app_entry.hpp"
#include "cli/frame.hpp"
#ifdef ZARN_HAVE_APP
#include "cli/tui/zarn_app.hpp"
#endif

int main(int argc, char** argv) {
#ifdef ZARN_HAVE_APP
  zarn::cli::set_app_entry(&zarn::tui::run);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  return zarn::cli::main(args);
}
