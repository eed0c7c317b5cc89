#pragma once
/// Checks of option values shared by the parsers of both command lines. Kept apart from
/// the frame's header, which stays free of CLI11.
#include "cli/cli11.hpp"
#include "cli/frame.hpp"

namespace zarn::cli {

/// The check of an Int or Float option's value: a whole number that fits in 64 bits, or a
/// finite decimal number; anything else is refused as a usage error (other kinds pass).
CLI::Validator number_check(Kind kind);
/// The check of a limit in seconds that has no "off" value: a number above zero.
CLI::Validator positive_seconds();

}  // namespace zarn::cli
