#pragma once
/// YAML on libyaml: the output writer and a safe multi-document reader.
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

/// Block-style YAML: keys in the value's own order, indentless sequences under
/// a key, unicode as is, width 80, literal blocks ("|") for strings with line
/// feeds, and a plain scalar quoted whenever it would read back as another
/// type ("yes", "null", "1.0", "012", "~", ""). Empty containers as [] and {}.
/// Ends with a single line end, like libyaml's emitter (callers trim).
std::string yaml_dump(const Json& value);

/// Reads every document of a YAML stream with YAML 1.1 plain-scalar rules
/// (null/~, true/false/yes/no/on/off, ints incl. 0x/0o, floats, .inf/.nan);
/// quoted scalars stay strings; no custom tags. Aliases are resolved with a
/// cap on expansion, nesting is bounded. An empty stream gives no documents;
/// an empty document gives null. Throws YamlError.
std::vector<Json> yaml_load_all(std::string_view text);
/// The first document of the stream (null when there is none).
Json yaml_load(std::string_view text);

}  // namespace zarn::support
