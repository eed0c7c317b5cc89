// libFuzzer target for the list reader that reads an answer as it arrives: any bytes, cut
// into pieces of any size, give the elements, the rest and the fault that outline_json and
// parse_json give for the whole text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

using zarn::Json;
namespace support = zarn::support;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 32;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string want_error;
  Json whole;
  try {
    support::outline_json(text);
    whole = support::parse_json(text);
  } catch (const support::JsonError& e) {
    want_error = e.what();
  }
  std::vector<Json> got;
  support::JsonListReader reader(
      "a", [&](Json& e) { got.push_back(std::move(e)); }, [&] { got.clear(); });
  std::string error, kept;
  support::JsonOutline rest;
  try {
    for (size_t i = 0; i < text.size(); i += piece) reader.feed(text.substr(i, piece));
    kept = reader.finish();
    rest = support::outline_json(kept);
  } catch (const support::JsonError& e) {
    error = e.what();
  }
  if (error != want_error) std::abort();
  if (!error.empty() || !whole.is_object()) return 0;
  for (auto& m : rest.members)
    if (m.key == "a" && m.container == '[' && m.entries.empty()) {
      m.container = 0;
      m.text = {};
      m.value = Json(got);
    }
  std::string read;
  support::json_pretty(rest.members, [&](std::string_view p) { read += p; });
  if (read != support::json_pretty(whole)) std::abort();
  return 0;
}
