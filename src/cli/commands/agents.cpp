// The agents group.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_agents(Parser&) {}

}  // namespace zarn::cli
