// Providers, models, guardrails and secrets.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_providers(Parser&) {}

}  // namespace zarn::cli
