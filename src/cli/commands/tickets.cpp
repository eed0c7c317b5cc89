// Tickets and triggers.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_tickets(Parser&) {}

}  // namespace zarn::cli
