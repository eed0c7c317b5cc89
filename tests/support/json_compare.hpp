#pragma once
/// Comparing JSON documents without regard to member order (the output forms sort keys,
/// the payloads a test builds keep theirs).
#include <nlohmann/json.hpp>
#include <string>

namespace zarn::testing {

/// The document of a JSON text, its members in no particular order.
inline nlohmann::json unordered(const std::string& text) { return nlohmann::json::parse(text); }
/// The same document with its members in no particular order.
inline nlohmann::json unordered(const nlohmann::ordered_json& value) {
  return nlohmann::json::parse(value.dump());
}

}  // namespace zarn::testing
