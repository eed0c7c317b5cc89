#pragma once
/// Shell completion scripts for the command tree.
#include <string>
#include <string_view>

namespace zarn::cli {

/// The bash completion script, walked from the whole command tree.
std::string bash_completion_from_tree();

/// The bash completion script this executable carries, written at build time from
/// the same tree (so printing it builds no tree); the walk where none is carried.
std::string bash_completion();

/// The script `built_bash_completion` returns, as C++ source: what the build
/// compiles into the executable.
std::string completion_source(const std::string& script);

/// `text` as a C++ string literal for generated sources: one quoted piece a line,
/// each line after `indent`, control bytes as octal escapes (no trailing newline).
std::string cpp_literal(std::string_view text, std::string_view indent);

}  // namespace zarn::cli
