// audit verify.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_audit_verify(Parser&, CLI::App*) {}

}  // namespace zarn::cli
