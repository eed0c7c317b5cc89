#pragma once
/// The app's command palette: its actions, then one entry per agent and per
/// listed session, built afresh each time the palette opens.
#include <vector>

#include "cli/tui/toolkit/palette.hpp"

namespace zarn::tui {

class ZarnApp;

class ZarnCommands : public PaletteProvider {
 public:
  explicit ZarnCommands(ZarnApp& app) : app_(app) {}
  /// The nine actions in order, "Talk to {name}" per agent, "Open {title}" per
  /// chat of the first 60 listed.
  std::vector<PaletteEntry> entries() override;

 private:
  ZarnApp& app_;
};

}  // namespace zarn::tui
