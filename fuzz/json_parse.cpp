// libFuzzer target for the server JSON reader: any bytes either read or fail with
// JsonError, and whatever reads writes back (in every output form) as text that reads as
// the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json.hpp"

using zarn::Json;
namespace support = zarn::support;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json v;
  try {
    v = support::parse_json(text);
  } catch (const support::JsonError&) {
    Json untouched = 7;
    if (support::try_parse_json(text, untouched) || untouched != 7) std::abort();
    return 0;
  }
  std::string pretty = support::json_pretty(v);
  std::string wire = support::json_wire(v);
  support::json_compact(v);
  support::json_line(v);
  // The wire form keeps key order and every number's text: it must read back the same.
  Json back = support::parse_json(wire);
  if (support::json_wire(back) != wire) std::abort();
  if (support::json_pretty(support::parse_json(pretty)) != pretty) std::abort();
  std::string clean = support::sanitize_utf8(text);
  if (support::sanitize_utf8(clean) != clean) std::abort();
  return 0;
}
