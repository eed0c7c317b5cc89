// Connectors, knowledge and meeting search.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_connectors(Parser&) {}

}  // namespace zarn::cli
