// Spend budgets.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_budgets(Parser&) {}

}  // namespace zarn::cli
