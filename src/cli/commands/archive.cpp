// The meeting archive commands.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_archive(Parser&) {}

}  // namespace zarn::cli
