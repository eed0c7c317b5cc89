#pragma once
/// Sign-in, sign-out and identity; the sign-in handler is shared with the full-screen app.
#include <optional>
#include <string>

#include "cli/args.hpp"
#include "cli/client.hpp"

namespace zarn::cli {

/// The OAuth client identifier of the device sign-in.
inline constexpr const char* DEVICE_CLIENT_ID = "zarn-cli";

/// `zarn login` / `zarn auth login`: stores a credential for the current environment.
int cmd_auth_login(Args& args);
/// The sign-in the full-screen app runs when the environment has no credential.
inline int cmd_login(Args& args) { return cmd_auth_login(args); }

/// The device-code flow (RFC 8628) over the session's connection, waiting on
/// support::clock(): the access token, or nullopt when the server offers no
/// device sign-in. CliError (3) when the server refuses or the code expires.
std::optional<std::string> _device_flow(Session& s);

}  // namespace zarn::cli
