#pragma once
/// The full-screen app's entry, as the frame and `zarn chat` reach it. The
/// app lives in a library of its own; the executable that carries it installs
/// its entry here, so commands that never open it do not pay for it.
#include <optional>

#include "cli/client.hpp"

namespace zarn::cli {

/// Runs the app on a session; nullopt when this terminal cannot show it.
using AppEntry = std::optional<int> (*)(Session& s);
/// Installs the app (nullptr: a build without it).
void set_app_entry(AppEntry entry);
/// The installed app, or nullptr.
AppEntry app_entry();

}  // namespace zarn::cli
