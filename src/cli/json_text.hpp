#pragma once
/// Reading loosely typed server JSON: members that may be missing, texts that
/// may be numbers, "given" meaning not null, false, zero or empty.
#include <string>
#include <string_view>

#include "cli/fields.hpp"
#include "support/json.hpp"

namespace zarn::cli {

/// A value as a person reads it: a text as is, null as "", a number in its
/// shortest form, true/false, a container as compact JSON with sorted keys.
inline std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return support::float_repr(v.get<double>());
  if (v.is_number()) return support::json_wire(v);
  return support::json_compact(v);
}

/// The text of a member ("" when missing).
inline std::string text_at(const Json& obj, std::string_view key) {
  return text_of(member(obj, key));
}

/// The text with blanks trimmed at both ends.
inline std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

/// ASCII lower case.
inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

/// Whether an answer to a yes-or-no question is yes ("y" or "yes", any case, blanks ignored).
inline bool said_yes(std::string_view answer) {
  std::string a = lowered(trimmed(answer));
  return a == "y" || a == "yes";
}

}  // namespace zarn::cli
