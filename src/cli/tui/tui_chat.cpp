#include "cli/tui/tui_chat.hpp"

#include "cli/json_text.hpp"
#include "cli/live.hpp"
#include "cli/tui/zarn_app.hpp"

namespace zarn::tui {

using cli::text_at;
using cli::trimmed;

TuiChat::TuiChat(ZarnApp& app, View& view, cli::Session& s, std::string agent, std::string name,
                 std::string session)
    : cli::Chat(s, std::move(agent), std::move(name), std::move(session)),
      app_(app),
      view_(view) {}

std::shared_ptr<View> TuiChat::self() const { return view_.shared_from_this(); }

void TuiChat::say(const std::string& text) {
  if (trimmed(text).empty()) return;
  auto v = self();
  Item item{.kind = Item::LINE, .text = text};
  app_.hand([&] { app_.push(v, item); });
}

void TuiChat::reply(const std::string& text, const std::string& meta) {
  auto v = self();
  Item item{.kind = Item::ANSWER,
            .text = text,
            .meta = meta,
            .conversation = cli::text_of(cli::member(v->last_answer(), "conversation"))};
  app_.hand([&] { app_.push(v, item); });
}

std::optional<bool> TuiChat::decide_prompt(const std::string& question) {
  return app_.wait_choice(self(), question);
}

std::optional<std::string> TuiChat::ask(const std::string& prompt) {
  std::string p = trimmed(prompt);
  if (p.size() >= 5 && p.compare(p.size() - 5, 5, "[y/N]") == 0) {
    return app_.wait_choice(self(), trimmed(p.substr(0, p.size() - 5))) ? "y" : "n";
  }
  while (!p.empty() && (p.back() == ':' || p.back() == ' ' || p.back() == '\t')) p.pop_back();
  return app_.wait_text(self(), p);
}

Json TuiChat::send(const std::string& message, const std::vector<std::string>& files) {
  pending = false;
  Json body = Json{{"message", message}, {"session", session}};
  if (!files.empty()) body["files"] = files;
  auto v = self();
  auto live = std::make_shared<cli::Narrator>(app_.loop().clock());
  {
    std::lock_guard lock(v->mu);
    v->live = live;
  }
  Json answer = cli::stream_turn(s, agent, body, [&](const Json& ev) {
    live->hear(ev);
    std::string kind = text_at(ev, "kind");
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
