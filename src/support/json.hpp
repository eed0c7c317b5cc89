#pragma once
/// JSON values for API payloads and the output forms the client prints.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zarn {
/// Insertion-ordered JSON: payloads keep the server's key order.
using Json = nlohmann::ordered_json;
}  // namespace zarn

namespace zarn::support {

/// Failure to read JSON text; what() is the reader's message.
struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Parses JSON text; invalid UTF-8 is replaced by U+FFFD first, never fatal.
/// Nesting is bounded (JsonError past 512 levels). Throws JsonError.
Json parse_json(std::string_view text);
/// Like parse_json, but gives nullopt-like discarded value on failure.
bool try_parse_json(std::string_view text, Json& out);

/// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view text);

/// Two-space indented, keys sorted at every level, ASCII only (\u escapes),
/// Python-style float text; no trailing line end. Empty containers as {} and [].
std::string json_pretty(const Json& value);
/// One line, keys sorted, ", " between members and ": " after keys, ASCII only.
std::string json_compact(const Json& value);
/// One line, keys sorted, "," and ":" with no spaces, ASCII only. For JSON Lines files.
std::string json_line(const Json& value);
/// One line, keys in their own order, "," and ":" with no spaces, UTF-8 kept.
/// For request bodies.
std::string json_wire(const Json& value);
/// Python's repr of a float: shortest round-trip digits, "2.5", "100000.0",
/// "1e-05", "1e+16", "nan", "inf".
std::string float_repr(double value);
/// A JSON string literal with the ASCII escapes of json_pretty.
std::string json_quote_ascii(std::string_view utf8);

}  // namespace zarn::support
