// Cedar access policies.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_policies(Parser&) {}

}  // namespace zarn::cli
