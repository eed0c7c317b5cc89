#pragma once
/// Child processes: looking an executable up on the search path and running one in the
/// foreground.
#include <stdexcept>
#include <string>
#include <vector>

namespace zarn::support {

/// The path of an executable regular file: a name with a "/" is checked as it is, any
/// other is searched on PATH (an empty entry is the current directory; an unset PATH is
/// the system's default). "" when there is none.
std::string find_executable(const std::string& name);

/// Whether the path names an existing regular file (symbolic links followed).
bool is_file(const std::string& path);

/// Failure to start a child: what() names the program and the system's reason.
struct SpawnError : std::runtime_error {
  SpawnError(const std::string& message, int err) : std::runtime_error(message), err(err) {}
  int err;  ///< the errno value
};

/// Runs argv[0] (a path, not searched) with this argument vector and environment
/// ("NAME=value" entries, the whole of it) in the foreground: same standard streams,
/// working directory and process group, so Ctrl-C at the terminal reaches the child.
/// While the child runs this process ignores SIGINT and SIGQUIT (the child starts with
/// them, and SIGPIPE, at their defaults) and restores its own handling afterwards. Every
/// entry of `env` is wiped as soon as the child has started, since environments carry
/// secrets. Gives the child's exit status, or 128 + the signal number when a signal ended
/// it. Throws SpawnError when the child cannot be started.
int run_foreground(const std::vector<std::string>& argv, std::vector<std::string>&& env);

}  // namespace zarn::support
