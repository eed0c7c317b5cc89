#pragma once
/// The terminal: TTY-ness, hidden input, line reading. Nothing else calls isatty.
#include <optional>
#include <string>

namespace zarn::support::term {

/// Whether fd 0, 1 or 2 is a terminal.
bool is_tty(int fd);
inline bool stdin_tty() { return is_tty(0); }
inline bool stdout_tty() { return is_tty(1); }
inline bool stderr_tty() { return is_tty(2); }

/// Reads a line without echo from the controlling terminal (/dev/tty, else
/// stdin), showing prompt on it. nullopt at end of input. Throws Interrupted
/// on Ctrl-C (echo restored first).
std::optional<std::string> read_hidden(const std::string& prompt);

/// Reads one line from standard input (prompt to stdout when non-empty, flushed
/// first). Line end removed; nullopt at end of input.
std::optional<std::string> read_line(const std::string& prompt);

/// All of standard input, bounded at max bytes (more is an error).
std::string read_all_stdin(size_t max = 256u << 20);

/// The terminal's width in columns (80 when unknown).
int width(int fd = 1);

}  // namespace zarn::support::term
