#pragma once
/// YAML on libyaml: the output writer and a safe multi-document reader.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace zarn::support {

/// A YAML reading failure; what() is the reader's message (with line and
/// column where libyaml gives them).
struct YamlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Block-style YAML as PyYAML's safe_dump writes it (sort_keys off, unicode as
/// is, a literal block for texts with a line feed): keys in the value's own
/// order, indentless sequences under a key, width 80, literal blocks ("|", "|-",
/// "|+", "|2") for strings with line feeds where they read back the same (else
/// double quotes), and a string quoted whenever its plain form would read back
/// as another type ("yes", "null", "1.0", "012", "~", "", "2024-05-01").
/// Empty containers as [] and {}. Ends with a line end; a bare plain scalar is
/// followed by the document end marker ("hello\n...\n"), as PyYAML does.
std::string yaml_dump(const Json& value);
/// yaml_dump with every scalar taken through the writer's general path, which
/// decodes the text to code points first; ASCII texts skip that in yaml_dump.
/// The same text as yaml_dump: tests hold the two paths to each other.
std::string yaml_dump_decoded(const Json& value);
/// yaml_dump of the object of these members, in pieces; each lazy entry is
/// read, written and dropped in turn. Same text as yaml_dump of the object.
void yaml_dump(const std::vector<JsonMember>& members, const JsonSink& sink);

/// Reads every document of a YAML stream as PyYAML's SafeLoader would, with
/// YAML 1.1 plain-scalar rules (null/~/empty, yes/no/on/off/true/false, ints with
/// _, 0b, 0x, leading-0 octal and base 60, floats with a dot, .inf/.nan; 0o is
/// text in YAML 1.1); quoted scalars stay strings. Timestamps and !!binary stay
/// their text (JSON has neither type); an integer beyond 64 bits is an exact_number.
/// Non-string keys become their JSON text ("1", "true", "null"); a map or list
/// key, a custom tag, a duplicate anchor or a recursive alias is an error.
/// Merge keys ("<<") are applied; a repeated key takes its last value. Aliases
/// are resolved with a cap on expansion; nesting is bounded (256 levels). An
/// empty stream gives no documents; an empty document gives null. Throws
/// YamlError, whose what() names the problem and where: "(line L, column C)".
std::vector<Json> yaml_load_all(std::string_view text);
/// The first document of the stream (null when there is none).
Json yaml_load(std::string_view text);

}  // namespace zarn::support
