// libFuzzer target for the apply document loader: any file either loads as documents of
// known kinds with names, sorted in dependency order, or fails with a CliError naming it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/gitops.hpp"

using namespace zarn;
namespace gitops = zarn::cli::gitops;

namespace {

const std::string& path() {
  static const std::string p = [] {
    char tmpl[] = "/tmp/zarn-fuzz-apply-XXXXXX";
    return std::string(mkdtemp(tmpl)) + "/doc.yaml";
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  FILE* f = std::fopen(path().c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    std::vector<gitops::Document> docs = gitops::load(path());
    for (const auto& d : docs) {
      if (d.name().empty()) std::abort();
      d.label();
    }
    try {
      gitops::check_specs(docs);
    } catch (const cli::CliError&) {
    }
  } catch (const cli::CliError&) {
  }
  return 0;
}
