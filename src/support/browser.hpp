#pragma once
/// Opening a web address in the user's browser.
#include <string>
#include <vector>

namespace zarn::support {

/// The command lines open_url would try for an address, in order: each entry
/// of $BROWSER (":"-separated, words split at blanks, "%s" replaced by the
/// address or the address appended as its own word), else xdg-open. Never a shell.
std::vector<std::vector<std::string>> browser_commands(const std::string& url);

/// Starts the first browser command that can be started, detached (its own
/// session, stdio on /dev/null), without waiting for it. Only http and https
/// addresses without control characters are opened. False when none started.
bool open_url(const std::string& url);

}  // namespace zarn::support
