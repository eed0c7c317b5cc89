// run claude.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_run(Parser&) {}

}  // namespace zarn::cli
