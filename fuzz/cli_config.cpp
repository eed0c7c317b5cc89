// libFuzzer target for the state files: the configuration and the credentials record read
// from any bytes (JSON, else YAML). Either reads as a map or fails with the YAML reader's
// error; the configuration always keeps its built-in environments.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/config.hpp"
#include "support/files.hpp"
#include "support/yaml.hpp"

using namespace zarn;
namespace config = zarn::cli::config;

namespace {

const std::string& home() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zarn-fuzz-config-XXXXXX";
    std::string d = mkdtemp(tmpl);
    setenv("ZARN_HOME", d.c_str(), 1);
    return d;
  }();
  return dir;
}

void put(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  home();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  put(config::config_path(), bytes);
  put(config::credentials_path(), bytes);
  try {
    Json c = config::load_config();
    if (!c.is_object() || !c["environments"].is_object()) std::abort();
    for (const char* name : {"oskavel", "demo", "local"})
      if (!c["environments"].contains(name)) std::abort();
  } catch (const support::YamlError&) {
  }
  try {
    if (!config::load_credentials().is_object()) std::abort();
  } catch (const support::YamlError&) {
  }
  return 0;
}
