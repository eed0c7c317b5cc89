/*
 * Turns loosely typed JSON values into C++ values and display text, answering an absent field or
 * an unexpected type with a default. The lookup in member is the base: first_filled pairs it with
 * blank, and truthy falls back on blank once booleans and numbers are dealt with. Lists become
 * text one element at a time through py_text. The only shared state is one constant null.
 */
#include "cli/fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zarn::cli {
namespace {
// Handed out by reference for a missing member, so it has to outlive every caller; a local null
// would dangle.
const Json NULL_JSON = nullptr;
}

const Json& member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return NULL_JSON;
  auto it = obj.find(key);
  return it == obj.end() ? NULL_JSON : *it;
}

bool blank(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  return !blank(v);
}

bool true_or_absent(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return true;
  auto it = obj.find(std::string(key));
  return it == obj.end() || *it == Json(true);
}

long long bounded_whole(const Json& v, long long lo, long long hi, long long fallback) {
  // is_number_integer also holds for unsigned values; they go to the next branch, since a large
  // one would turn negative as a long long.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return std::clamp(v.get<long long>(), lo, hi);
  }
  if (v.is_number_unsigned()) {
    unsigned long long u = v.get<unsigned long long>();
    // Compared as unsigned before any cast: with hi 100, 18446744073709551615 gives 100, where
    // casting first would give -1.
    return hi >= 0 && u > static_cast<unsigned long long>(hi)
               ? hi
               : std::max(static_cast<long long>(u), lo);
  }
  if (!v.is_number()) return fallback;
  double d = v.get<double>();
  // NaN would fail both comparisons below and reach the cast, which is undefined for it. With
  // limits 1 and 100, 1e30 gives 100 and 2.9 gives 2.
  if (std::isnan(d)) return fallback;
  if (d <= static_cast<double>(lo)) return lo;
  if (d >= static_cast<double>(hi)) return hi;
  return static_cast<long long>(d);
}

std::string py_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return support::float_repr(v.get<double>());
  if (v.is_number()) return support::json_wire(v);
  return support::json_compact(v);
}

std::string id_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return support::json_wire(v);
  if (v.is_number_float()) return support::float_repr(v.get<double>());
  if (auto text = support::number_text(v)) return std::string(*text);
  return "";
}

const Json& first_filled(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const Json& v = member(obj, k);
    if (!blank(v)) return v;
  }
  return NULL_JSON;
}

std::string join_list(const Json& list, std::string_view sep) {
  if (!list.is_array()) return "";
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += py_text(list[i]);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> sorted_keys(const Json& map) {
  std::vector<std::string> keys;
  if (map.is_object())
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string fixed(const Json& v, int digits) {
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (auto text = support::number_text(v)) {
    d = std::strtod(std::string(*text).c_str(), nullptr);
  } else if (v.is_string()) {
    // stod reads a leading number, so "12 ms" gives 12; it throws when there is none or it is out
    // of range, and both print as zero.
    try {
      d = std::stod(v.get<std::string>());
    } catch (...) {
      d = 0;
    }
  }
  return fmt::format("{:.{}f}", d, digits);
}

std::string general(double v) { return fmt::format("{:g}", v); }

std::string cut_chars(std::string_view text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point, so they are not counted. For "éa" and n 1
    // the cut falls at index 2, after both bytes of é.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

}  // namespace zarn::cli
