#pragma once
/// Line editing and history at an interactive prompt. libedit is loaded with
/// dlopen on first use: linking it would pull libtinfo and libbsd into every
/// command's start-up, and only the chat prompt needs it.
#include <optional>
#include <string>

namespace zarn::support::term {

/// Reads one line at a prompt: with editing and in-memory history (libedit)
/// when standard input and output are terminals and the library loads,
/// otherwise as read_line. The prompt may hold SGR colour sequences and line
/// ends. Line end removed; nullopt at end of input; Interrupted on Ctrl-C.
std::optional<std::string> read_edited(const std::string& prompt);

/// Whether read_edited edits lines here (loads libedit on first call).
bool line_editing();

}  // namespace zarn::support::term
