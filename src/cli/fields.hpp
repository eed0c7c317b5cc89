#pragma once
/// Reading loosely typed fields of server answers the way the resource commands show them.
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace zarn::cli {

/// The member of an object, or null (also when `obj` is not an object).
const Json& member(const Json& obj, std::string_view key);
/// Null, "", [] or {}.
bool blank(const Json& v);
/// Truth as the platform means it: null, false, 0, "", [] and {} are false.
bool truthy(const Json& v);
/// A switch read as "true or absent": on when the key is missing or its value is true; any
/// other value, null included, is off (also when `obj` is not an object: nothing to read).
bool true_or_absent(const Json& obj, std::string_view key);
/// A server number as a whole count (truncated toward zero) held within [lo, hi]: beyond
/// either end it is that end, so no value can overflow the conversion; a value that is not
/// a number gives `fallback`.
long long bounded_whole(const Json& v, long long lo, long long hi, long long fallback);
/// A value as a note prints it: strings as they are, numbers in their shortest
/// form, True/False, None for null, containers as compact JSON.
std::string py_text(const Json& v);
/// A string or number as text ("" for anything else); for ids put into paths.
std::string id_text(const Json& v);
/// The first member of `keys` that is not blank, or null.
const Json& first_filled(const Json& obj, std::initializer_list<std::string_view> keys);
/// The elements of a list as texts (py_text), joined; a non-list gives "".
std::string join_list(const Json& list, std::string_view sep);
/// Texts joined.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
/// The keys of a map, sorted.
std::vector<std::string> sorted_keys(const Json& map);
/// A number with exactly `digits` decimals; a non-number reads as 0.
std::string fixed(const Json& v, int digits);
/// General notation with up to six significant digits (1800, 2.5, 100).
std::string general(double v);
/// The first n code points of UTF-8 text.
std::string cut_chars(std::string_view text, size_t n);

}  // namespace zarn::cli
