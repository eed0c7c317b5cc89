#pragma once
/// YAML 1.1 plain-scalar rules shared by the YAML writer and reader: which type
/// a plain scalar's text stands for, and how int and float texts are read.
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace zarn::support {

/// The implicit type of a plain scalar (the resolver of YAML 1.1 as PyYAML has it).
enum class YamlImplicit { Str, Null, Bool, Int, Float, Timestamp, Merge, Value };

/// The type a plain scalar with this text reads back as. Only Str is a string.
YamlImplicit yaml_resolve_plain(std::string_view text);

/// Reads an int text (underscores, sign, 0b, 0x, leading-0 octal, base 60). A
/// value past the 64-bit ranges becomes an exact_number in decimal (a base-60
/// one, or one of more than 4096 digits, stays a string holding the text).
/// False when the text is no integer.
bool yaml_read_int(std::string_view text, Json& out);
/// Reads a float text (underscores, sign, .inf, .nan, base 60). False when the
/// text is no float.
bool yaml_read_float(std::string_view text, double& out);
/// Reads a bool text (yes/no/true/false/on/off in any case). False otherwise.
bool yaml_read_bool(std::string_view text, bool& out);

}  // namespace zarn::support
