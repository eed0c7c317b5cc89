#pragma once
/// The client's one failure type and the exit statuses.
#include <stdexcept>
#include <string>

namespace zarn::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_ERROR = 1;
inline constexpr int EXIT_INVALID = 2;
inline constexpr int EXIT_AUTH = 3;
inline constexpr int EXIT_NOT_FOUND = 4;
inline constexpr int EXIT_PENDING = 5;
inline constexpr int EXIT_INTERRUPTED = 130;

/// The client's one failure type: a message and a code (1–4).
struct CliError : std::runtime_error {
  explicit CliError(const std::string& message, int code = EXIT_ERROR)
      : std::runtime_error(message), code(code) {}
  int code;
};

}  // namespace zarn::cli
