#pragma once
/// The one byte form in which audit values are hashed, signed and archived.
#include <string>
#include <string_view>

#include "auditchain/value.hpp"

namespace zarn::auditchain {

/// The canonical bytes of a value: no whitespace, keys by code point, ASCII escapes,
/// integers at full precision, doubles shortest round-trip.
std::string canonical(const Value& v);
/// Appends the canonical bytes of v to out.
void append_canonical(std::string& out, const Value& v);
/// Appends a string literal (quotes and ASCII escapes) for generalized UTF-8 text.
void append_quoted(std::string& out, std::string_view text);
/// The text of a double: shortest round-trip digits, positional for 1e-4 <= |x| < 1e16,
/// else exponent form; -0.0, NaN, Infinity, -Infinity.
std::string format_double(double d);

}  // namespace zarn::auditchain
