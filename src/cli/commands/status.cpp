// status and doctor.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_status(Parser&) {}

}  // namespace zarn::cli
