/*
 * Wraps base64 text in an escape sequence closed by BEL.
 */
#include "cli/tui/toolkit/screen.hpp"

#include "support/base64.hpp"

namespace zarn::tui {

std::string osc52(std::string_view text) {
  return "\x1b]52;c;" + support::base64_encode(text) + "\x07";
}

}  // namespace zarn::tui
