// The legacy verb set.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

int qorv_main(const std::vector<std::string>&) {
  note("qorv: the legacy verb set is not built yet");
  return 1;
}

}  // namespace zarn::cli
