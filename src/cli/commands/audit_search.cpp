// audit search.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_audit_search(Parser&, CLI::App*) {}

}  // namespace zarn::cli
