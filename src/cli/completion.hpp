#pragma once
/// What the build writes from the command tree: shell completion scripts, and the
/// help pages the executable carries (help_pages.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

/// The help page the parser prints for `PATH… --help` on the command word's whole
/// registration; nullopt when those words ask for no help.
std::optional<std::string> parsed_help_page(const std::vector<std::string>& path);

/// Every command path of the tree (the root's as an empty list), in tree order.
std::vector<std::vector<std::string>> command_paths();

/// The C++ source that carries `pages` (command path, page) into an executable.
std::string help_pages_source(const std::vector<std::pair<std::string, std::string>>& pages);

}  // namespace zarn::cli
