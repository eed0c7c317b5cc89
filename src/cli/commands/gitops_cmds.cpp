// apply and export.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_gitops(Parser&) {}

}  // namespace zarn::cli
