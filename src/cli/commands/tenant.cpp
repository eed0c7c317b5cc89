// Tenant solutions and legacy adoption.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_tenant(Parser&) {}

}  // namespace zarn::cli
