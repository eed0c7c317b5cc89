// chat and sessions.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_chat(Parser&) {}
// Not built yet: the frame prints the top-level help instead.
int run_line_chat(Args&) { return -1; }

}  // namespace zarn::cli
