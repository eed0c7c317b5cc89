// The agent picker, the needs dialog and the help.
#include "cli/tui/dialogs.hpp"

#include "cli/fields.hpp"
#include "cli/json_text.hpp"
#include "cli/tui/toolkit/markdown.hpp"
#include "cli/tui/zarn_app.hpp"
#include "support/clock.hpp"
#include "support/timeutil.hpp"

namespace zarn::tui {

using cli::member;
using cli::text_at;

namespace {

Style fg(const char* c, uint8_t attrs = 0) { return Style{Colour::hex(c), {}, attrs}; }
const Style DIMMED{{}, {}, DIM};
const Style BOLDED{{}, {}, BOLD};

}  // namespace

// The selectors repeat the ids the screens below hand to ModalScreen ("agent-picker", "inbox",
// "help") and the classes they give their children ("heading", "need"). Nothing ties the two
// together but the spelling, so a renamed id or class must change in both places or its look is
// lost.
void dialog_styles(StyleSheet& st) {
  auto hex = Colour::hex;
  st.add("#agent-picker", {.width = Size::cells(84)});
  st.add("#agent-picker OptionList", {.max_height = Size::cells(24)});
  st.add("#agent-picker .heading", {.margin = Edges::of(0, 0, 1, 0)});
  st.add("#inbox", {.width = Size::cells(100), .height = Size::percent(85)});
  st.add("#inbox Scroll", {.margin = Edges::of(1, 0), .height = Size::fill()});
  st.add("#inbox .need", {.padding = Edges::of(0, 1),
                          .margin = Edges::of(0, 0, 1, 0),
                          .border = BorderKind::ROUND,
                          .border_colour = hex("#5a4410"),
                          .height = Size::content()});
  st.add("#inbox .need Horizontal", {.height = Size::content()});
  st.add("#inbox .need Button", {.margin = Edges::of(0, 1, 0, 0)});
  st.add("#help", {.width = Size::cells(90), .height = Size::percent(85)});
  st.add("#help Scroll", {.height = Size::fill()});
  // The palette is a dialog like the others, with room for its first entries and their help.
  st.add("CommandPalette",
         {.bg = hex(PANEL_DARK),
          .border = BorderKind::ROUND,
          .border_colour = hex(ACCENT),
          .height = Size::content(),
          .max_height = Size::percent(85)},
         {.bg = hex(PANEL_LIGHT)});
  st.add("CommandPalette OptionList", {.max_height = Size::cells(24)});
}

// ---- AgentPicker ---------------------------------------------------------------------

AgentPicker::AgentPicker(const std::vector<Json>& agents, const std::string& heading,
                         std::function<void(std::optional<Json>)> on_choose)
    : ModalScreen("agent-picker"), agents_(agents), on_choose_(std::move(on_choose)) {
  add<Static>(Text::plain(heading, BOLDED), "", std::vector<std::string>{"heading"});
  list_ = &add<OptionList>();
  list_->set_focusable(true);
  // One item goes in per agent, in the order of agents_, with none skipped. The select handler
  // below relies on this when it uses the item's index to look up the agent.
  std::vector<ListItem> items;
  for (const auto& a : agents_) {
    std::string key = text_at(a, "key"), name = text_at(a, "name");
    Text t;
    // An agent without a name shows its key instead, so key "ops" with an empty name reads "ops
    // @ops".
    t.add(name.empty() ? key : name, BOLDED);
    t.add("  @" + key, DIMMED);
    if (cli::truthy(member(a, "paused"))) t.add("  (paused)", fg("#d9a441"));
    t.add("\n  " + cli::cut_chars(text_at(a, "about"), 90), DIMMED);
    items.push_back({std::move(t), true, {}, key});
  }
  list_->set_items(std::move(items));
  list_->highlight(0);
  list_->on_select = [this](size_t i, const ListItem&) {
    if (i >= agents_.size()) return;
    // The agent and the callback are moved or copied into locals because dismiss() destroys the
    // dialog, and agents_ and this handler with it. After that call just these two locals may be
    // touched.
    Json chosen = agents_[i];
    auto done = std::move(on_choose_);
    // A moved-from std::function is in an unspecified state, so it is set to null by hand.
    // on_dismiss tests it, and a leftover value there would report "none chosen" on top of the
    // real choice.
    on_choose_ = nullptr;
    dismiss();  // this dialog is gone after this line
    if (done) done(chosen);
  };
  // A callback still in place when the dialog closes means no agent was chosen, so the caller
  // hears nullopt. After a choice it is null and nothing more is reported.
  on_dismiss = [this] {
    if (on_choose_) on_choose_(std::nullopt);
  };
  initial_focus = list_;
}

// ---- InboxScreen ---------------------------------------------------------------------

InboxScreen::InboxScreen(ZarnApp& app) : ModalScreen("inbox"), app_(app) {
  Text head;
  head.add("Needs you", BOLDED);
  head.add("  approvals waiting on your decision");
  add<Static>(std::move(head));
  list_ = &add<Scroll>();
  list_->set_focusable(true);
  add<Static>(Text::plain("Esc closes. Each decision is signed into the audit trail.", DIMMED));
  // The first drawing needs list_, so it comes after the Scroll has been added.
  redraw();
  initial_focus = list_;
}

// Rebuilds the list from app_.needs instead of patching it. The old widgets are destroyed on the
// way, so whatever must survive (which approval had the focus, and on which button) is noted first
// as text and matched against the new boxes by id.
void InboxScreen::redraw() {
  using Classes = std::vector<std::string>;
  // A poll redraws the list under the user's hand: the focused button keeps the focus.
  std::string focus_id, focus_label;
  if (auto* b = dynamic_cast<Button*>(app_.focused())) {
    // Climbs from the focused button to the box around it. A button outside such a box leaves
    // focus_id empty and is not treated as part of this list.
    for (Widget* w = b; w; w = w->parent())
      if (w->has_class("need")) {
        focus_id = w->id;
        focus_label = b->label();
      }
  }
  // This has to be read before clear(), while the focused widget still exists.
  bool refocus = app_.focused() == list_ || !focus_id.empty();
  list_->clear();
  // The pointers lead into app_.needs, so that vector must not change before the loop below is
  // done.
  std::vector<const Json*> items;
  for (const auto& n : app_.needs)
    if (text_at(n, "kind") == "approval") items.push_back(&n);
  if (items.empty()) {
    list_->add<Static>(Text::plain("Nothing waits on you. New ones show here and in the header."));
    // The list takes the focus if it or one of its buttons had it before, and then just when no
    // other widget holds it now.
    if (refocus && !app_.focused()) app_.set_focus(list_);
    return;
  }
  double now = support::wall_time();
  for (const Json* n : items) {
    const Json& ap = member(*n, "approval");
    // The id is built from the approval's own id, so the same approval gets the same box id at
    // each redraw. That is what the comparison with focus_id below depends on.
    std::string key = "need-" + cli::text_of(member(ap, "id"));
    auto& box = list_->add<Vertical>(key, Classes{"need"});
    std::string agent = text_at(*n, "agent_name");
    if (agent.empty()) agent = text_at(*n, "agent");
    if (agent.empty()) agent = text_at(ap, "server");
    Text head;
    head.add(agent, fg(SIGNAL, BOLD));
    const Json& high = member(*n, "high_risk");
    // Either sign is enough: the approval's risk reading "high", or the need's high_risk being the
    // boolean true. A string "true" in high_risk does not count.
    if (text_at(ap, "risk") == "high" || (high.is_boolean() && high.get<bool>()))
      head.add("  HIGH RISK", fg("#e5534b", BOLD));
    std::string at = text_at(*n, "at");
    if (at.empty()) at = text_at(*n, "created_at");
    head.add("  " + _ago(at, now), DIMMED);
    box.add<Static>(std::move(head));
    std::string summary = text_at(ap, "summary");
    if (summary.empty()) summary = text_at(*n, "summary");
    if (!summary.empty()) box.add<Static>(Text::plain(summary));
    std::string tool = text_at(ap, "tool");
    if (!tool.empty()) {
      std::string server = text_at(ap, "server");
      if (!server.empty()) tool.append(" on ").append(server);
      box.add<Static>(Text::plain(tool, DIMMED));
    }
    const Json& args = member(ap, "arguments");
    if (args.is_object()) {
      size_t k = 0;
      // Long calls are kept short: the first 8 arguments are drawn, each value as JSON cut to 120
      // characters.
      for (auto it = args.begin(); it != args.end() && k < 8; ++it, ++k)
        box.add<Static>(Text::plain("  " + it.key() + ": " +
                                    cli::cut_chars(support::json_wire(it.value()), 120)));
    }
    auto& row = box.add<Horizontal>();
    // The handlers keep a copy of their own, because ap refers into app_.needs and the buttons
    // stay on screen after this call, when that list may have been replaced.
    Json approval = ap;
    if (!approval.is_object()) approval = Json::object();
    Widget* b = &box;
    auto& yes = row.add<Button>("Approve", "", "success");
    yes.on_press = [this, b, approval](Button&) { decide(b, approval, "approve"); };
    auto& no = row.add<Button>("Reject", "", "error");
    no.on_press = [this, b, approval](Button&) { decide(b, approval, "reject"); };
    // This is the approval that had the focus before the redraw, so its new button of the same
    // label gets it back. If that approval is no longer listed, no key matches, refocus stays true
    // and the list itself is tried after the loop.
    if (key == focus_id) {
      app_.set_focus(focus_label == "Reject" ? static_cast<Widget*>(&no) : &yes);
      refocus = false;
    }
  }
  if (refocus && !app_.focused()) app_.set_focus(list_);
}

void InboxScreen::decide(Widget* box, const Json& approval, const std::string& decision) {
  // The pressed button lives in the box: both go once the key has been handled,
  // unless the dialog has closed meanwhile.
  ZarnApp* app = &app_;
  // The work is posted, so it runs after the key handler has returned. The approval and the
  // decision are captured as copies, and the app is captured directly because this dialog may no
  // longer exist by then.
  app->loop().post([app, self = this, box, approval, decision] {
    if (app->top_screen() == self) {
      // A redraw may have replaced the boxes in the meantime, so the pointer is just compared with
      // the present children and used once it is found among them.
      for (const auto& c : self->list_->children())
        if (c.get() == box) {
          self->list_->unmount(box);
          break;
        }
    }
    // Stands outside the check above: a decision already made is passed on even if the dialog was
    // closed first.
    app->decide_need(approval, decision);
  });
}

// ---- HelpScreen ----------------------------------------------------------------------

const char* HelpScreen::document() {
  // The tables are plain text with no link to the key bindings or the command handling, so a
  // changed key or command has to be edited here by hand.
  return R"(# zarn

Talk to the agents you may use, on the instance you signed in to.

## Keys

| Key | Does |
|---|---|
| Enter | Send |
| Up / Down | Your earlier messages |
| Ctrl+N | New session with this agent |
| Ctrl+K | Switch agent |
| Ctrl+I | Needs you: approvals waiting on you |
| Ctrl+P | Command palette: every action, agent and session |
| Ctrl+F | Search sessions |
| Ctrl+B | Show or hide the sessions list |
| Ctrl+Y | Copy the last answer |
| Ctrl+E | Export this session as Markdown |
| Ctrl+O | Open this session's agent in the web workspace |
| Ctrl+T | Light or dark |
| F1 | This help |
| Ctrl+Q | Quit |

## In the composer

| Type | Does |
|---|---|
| `@agent message` | Spin off a session with another agent |
| `/new`, `/switch AGENT`, `/agents` | Sessions and agents |
| `/sessions`, `/inbox` | Your sessions, what waits on you |
| `/attach PATH` | Attach a file to your next message |
| `/copy`, `/export`, `/open` | The last answer, this session |
| `/rename NAME` | Name this session |
| `/feedback up` or `/feedback down WHY` | Rate the last answer |
| `/theme`, `/help`, `/quit` | |

## Approvals

A change an agent wants to make waits for a person. When it is yours to decide, Approve or Reject it on its card, or reject it with a reason. Otherwise the card says an approver decides. Every decision is signed into the audit trail.

## Sessions from other channels

Sessions held in Teams, Google Chat or email show with their channel. Read them here and continue them where they started.
)";
}

HelpScreen::HelpScreen() : ModalScreen("help") {
  auto& scroll = add<Scroll>();
  scroll.set_focusable(true);
  scroll.add<Markdown>(document());
  initial_focus = &scroll;
}

// F1 is handled here so that the key that names this help also closes it. Other keys, Esc among
// them, go on to ModalScreen.
bool HelpScreen::on_key(const Key& key) {
  if (key.spec() == "f1") {
    dismiss();
    return true;
  }
  return ModalScreen::on_key(key);
}

}  // namespace zarn::tui
