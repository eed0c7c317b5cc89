#pragma once
/// Usage errors as a newcomer should meet them: the unexpected words in the order
/// typed, the nearest known word when one is close, and where to read more.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli11.hpp"

namespace zarn::cli {

/// The deepest command word the parser reached below `root` (`root` itself when none).
CLI::App* deepest_command(CLI::App& root);

/// The help page of a command word, its usage naming the whole path ("zarn env add").
std::string help_of(CLI::App* app);

/// The line of a help page that begins with "Usage:", if it has one.
std::optional<std::string> usage_line(const std::string& help);

/// The candidate closest to `typed` by edit distance (a swap of two neighbours
/// counts as one edit), when it is close enough to be a slip; else "".
std::string nearest_word(const std::string& typed, const std::vector<std::string>& candidates);

/// The whole text a parse failure prints on standard error: the usage line, the
/// error line ("{path}: error: {what}", with "— did you mean `x`?" when an
/// unexpected word is close to a command word or option name), and the line
/// "Run `{path} --help` for usage.".
std::string usage_error_text(CLI::App& root, const CLI::ParseError& e, const std::string& usage,
                             const std::string& path);

/// The page parse_command_line would print for `words` parsed into `root`; nullopt
/// when they make no help request (they parse, or fail to).
std::optional<std::string> help_request(CLI::App& root, const char* prog,
                                        const std::vector<std::string>& words);

/// Parses `words` (what follows the program name `prog`) into `root`. A help request
/// prints its page on standard output (the deepest command's, or every command's) and
/// gives EXIT_OK; a usage error gives what `on_error` returns; nullopt when the words
/// parsed. Standard output is flushed before `on_error` runs.
std::optional<int> parse_command_line(CLI::App& root, const char* prog,
                                      const std::vector<std::string>& words,
                                      const std::function<int(const CLI::ParseError&)>& on_error);

}  // namespace zarn::cli
