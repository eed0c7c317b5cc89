// Sign-in, sign-out and identity: auth, login, logout, whoami.
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

void register_auth(Parser&) {}

}  // namespace zarn::cli
