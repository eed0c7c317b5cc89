// Reads arbitrary bytes as a YAML stream; whatever reads must write back as
// YAML that reads as the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/yaml.hpp"

namespace {

using zarn::Json;

// Compares more strictly than the JSON type's own equality: two NaNs match, 0.0 and -0.0 do not,
// and object keys must come in the same order.
bool same(const Json& a, const Json& b) {
  if (a.is_number_float() && b.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
  }
  // Signed and unsigned integers have different types, so a 5 held as either still matches by
  // value. An integer against a float fails here, even for 1 and 1.0.
  if (a.type() != b.type()) return a.is_number_integer() && b.is_number_integer() && a == b;
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size()) return false;
    // The sizes are equal by now, so testing i alone also keeps j inside b.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (a.is_object() && i.key() != j.key()) return false;
      if (!same(*i, *j)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<Json> docs;
  try {
    docs = zarn::support::yaml_load_all(text);
  } catch (const zarn::support::YamlError&) {
    return 0;
  }
  for (const Json& doc : docs) {
    std::string out = zarn::support::yaml_dump(doc);
    Json back = zarn::support::yaml_load(out);  // must not throw
    if (!same(back, doc)) std::abort();
  }
  return 0;
}
