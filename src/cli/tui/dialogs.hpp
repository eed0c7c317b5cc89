#pragma once
/// The app's dialogs: the agent picker, the needs dialog and the help.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/toolkit/app.hpp"
#include "cli/tui/toolkit/widgets.hpp"
#include "support/json.hpp"

namespace zarn::tui {

class ZarnApp;

/// The dialogs' looks (sizes, boxes, the palette's frame), added to the app's sheet.
void dialog_styles(StyleSheet& sheet);

/// Picks an agent: one option per agent (name, "@key", paused, the start of
/// "about"). Choosing closes it and hands the agent to on_choose; Esc closes
/// it with none.
class AgentPicker : public ModalScreen {
 public:
  AgentPicker(const std::vector<Json>& agents, const std::string& heading,
              std::function<void(std::optional<Json>)> on_choose);
  OptionList& options() { return *list_; }

 private:
  std::vector<Json> agents_;
  OptionList* list_;
  std::function<void(std::optional<Json>)> on_choose_;
};

/// "Needs you": every approval waiting on the user, each with its Approve and
/// Reject buttons. redraw() fills it from the app's needs.
class InboxScreen : public ModalScreen {
 public:
  explicit InboxScreen(ZarnApp& app);
  /// Empties the list and draws the app's approvals (or the text for none).
  void redraw();
  Scroll& list() { return *list_; }

 private:
  ZarnApp& app_;
  Scroll* list_;
  void decide(Widget* box, const Json& approval, const std::string& decision);
};

/// The keys and commands, as a Markdown document in a scrolling box.
class HelpScreen : public ModalScreen {
 public:
  HelpScreen();
  /// Esc or F1 closes it.
  bool on_key(const Key& key) override;
  /// The document shown.
  static const char* document();
};

}  // namespace zarn::tui
