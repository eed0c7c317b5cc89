// try.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_try(Parser&) {}

}  // namespace zarn::cli
