/*
 * Runs one session's turns on a worker thread and passes what they produce to the app. Log rows
 * travel through app_.hand to app_.push, and questions go through app_.wait_choice or
 * app_.wait_text. While send streams a turn, a Narrator stored in the View hears each event and
 * the app is nudged to redraw. The View's mutex guards that narrator and the last answer, since
 * other threads read them.
 */
#include "cli/tui/tui_chat.hpp"

#include "cli/chat_lines.hpp"
#include "cli/fields.hpp"
#include "cli/json_text.hpp"
#include "cli/live.hpp"
#include "cli/tui/zarn_app.hpp"

namespace zarn::tui {

using cli::text_at;
using cli::trimmed;

TuiChat::TuiChat(ZarnApp& app, View& view, cli::Session& s, std::string agent, std::string name,
                 std::string session)
    : cli::Chat(s, std::move(agent), std::move(name), std::move(session)), app_(app), view_(view) {}

// Works only while a shared_ptr owns the View; the copy keeps it alive for the caller's whole
// operation.
std::shared_ptr<View> TuiChat::self() const { return view_.shared_from_this(); }

void TuiChat::say(const cli::Item& item) {
  auto v = self();
  Item shown;
  if (const auto* step = std::get_if<cli::Step>(&item)) {
    shown = Item{.kind = Item::STEPS, .steps = {*step}};
  } else {
    std::string text = cli::join(cli::item_lines(item, stdout), "\n");
    if (trimmed(text).empty()) return;
    shown = Item{.kind = Item::LINE, .text = text};
  }
  app_.hand([&] { app_.push(v, shown); });
}

void TuiChat::reply(const cli::Reply& r) {
  auto v = self();
  Item item{.kind = Item::ANSWER, .text = r.text, .meta = r.meta, .conversation = r.conversation};
  app_.hand([&] { app_.push(v, item); });
}

std::optional<bool> TuiChat::decide_prompt(const std::string& question) {
  return app_.wait_choice(self(), question);
}

std::optional<std::string> TuiChat::ask(const cli::Prompt& prompt) {
  if (prompt.kind == cli::PromptKind::yes_no)
    return app_.wait_choice(self(), prompt.text) ? "y" : "n";
  // Trailing colons and blanks go, so "Name: " is asked as "Name".
  std::string p = trimmed(cli::prompt_text(prompt));
  while (!p.empty() && (p.back() == ':' || p.back() == ' ' || p.back() == '\t')) p.pop_back();
  return app_.wait_text(self(), p);
}

Json TuiChat::send(const std::string& message, const std::vector<std::string>& files) {
  set_pending(false);
  Json body = _turn_body(message, files);
  auto v = self();
  auto live = std::make_shared<cli::Narrator>(app_.loop().clock());
  {
    // Published before streaming starts, so the first event already has a narrator the screen can
    // read.
    std::lock_guard lock(v->mu);
    v->live = live;
  }
  Json answer = cli::stream_turn(s, agent, body, [&](const Json& ev) {
    live->hear(ev);
    std::string kind = text_at(ev, "kind");
    // Only these events ask for an early frame; others show at the next regular tick.
    if (kind == "delta" || kind == "retract" || (kind == "tool" && text_at(ev, "state") == "end"))
      app_.nudge();
  });
  _take_turn(answer);
  {
    std::lock_guard lock(v->mu);
    v->last = answer;
  }
  auto shown = _shown_steps(answer);
  if (!shown.empty()) {
    Item item{.kind = Item::STEPS, .steps = std::move(shown)};
    app_.hand([&] { app_.push(v, item); });
  }
  _carry(answer);
  return answer;
}

}  // namespace zarn::tui
