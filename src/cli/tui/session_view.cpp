// The sessions the app shows: their logs, the composer, the card, and the
// turns that run on workers of their own.
#include <fmt/format.h>

#include <cmath>

#include "cli/chat.hpp"
#include "cli/chat_items.hpp"
#include "cli/fields.hpp"
#include "cli/json_text.hpp"
#include "cli/output.hpp"
#include "cli/tui/toolkit/markdown.hpp"
#include "cli/tui/tui_chat.hpp"
#include "cli/tui/zarn_app.hpp"
#include "support/json.hpp"

namespace zarn::tui {

using cli::lowered;
using cli::member;
using cli::text_at;
using cli::trimmed;

namespace {

Style fg(const char* c, uint8_t attrs = 0) { return Style{Colour::hex(c), {}, attrs}; }
const Style DIMMED{{}, {}, DIM};

std::string _one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Strips the end alone, so indentation at the start of a line is kept.
std::string _rstrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.pop_back();
  return s;
}

// A value for a step's opened row: text parsed as JSON when it parses, written
// indented by 2, cut at the limit (in characters, never inside one) with a line
// end and "…".
std::string _pretty(const Json& value, size_t limit) {
  // A string holding {"a":1} is shown as an indented object, while a string that does not parse is
  // shown as it stands. Invalid UTF-8 is replaced in the dump, which would otherwise throw.
  std::string s;
  Json parsed;
  if (value.is_string() && !support::try_parse_json(value.get<std::string>(), parsed))
    s = value.get<std::string>();
  else
    s = (value.is_string() ? parsed : value).dump(2, ' ', false, Json::error_handler_t::replace);
  std::string cut = cli::cut_chars(s, limit);
  return cut.size() < s.size() ? cut + "\n…" : s;
}

}  // namespace

// Builds the text behind a step's collapsible row from whichever parts exist: arguments, result
// and duration. Arguments may be stored under "arguments" or "args", and the second is read when
// the first is missing or empty. A result of false or 0 still shows, since just null is left out.
std::string _step_details(const Json& step) {
  std::vector<std::string> parts;
  const Json* args = &member(step, "arguments");
  if (!cli::truthy(*args)) args = &member(step, "args");
  if (cli::truthy(*args)) parts.push_back("arguments\n" + _pretty(*args, 1200));
  if (step.is_object() && step.contains("result") && !step["result"].is_null())
    parts.push_back("result\n" + _pretty(step["result"], 2400));
  const Json& ms = member(step, "duration_ms");
  // Zero and non-finite durations are dropped. 1340 ms reads "took 1.34s".
  if (ms.is_number() && ms.get<double>() != 0 && std::isfinite(ms.get<double>())) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "took %.2fs", ms.get<double>() / 1000);
    parts.push_back(buf);
  }
  if (parts.empty()) return "No details were kept.";
  return cli::join(parts, "\n\n");
}

// Lets a worker run fn on the loop's thread, where the widgets and the views' items are handled.
// Callers pass lambdas that hold their locals by reference, so they need this to return no sooner
// than fn has finished or been turned down. _wait takes false as the sign to give up.
bool ZarnApp::hand(const std::function<void()>& fn) { return loop().call_from_thread(fn); }

// Opens a session with an agent, or goes back to one the app already holds. With an id that is in
// views, the existing view is used and the agent argument is ignored. An empty id makes a new
// session.
std::shared_ptr<View> ZarnApp::start(const Json& agent, const std::string& session) {
  std::string id = session.empty() ? cli::new_session_id() : session;
  std::shared_ptr<View> v;
  auto it = views.find(id);
  if (it != views.end()) {
    v = it->second;
  } else {
    v = std::make_shared<View>();
    v->agent = agent;
    v->session = id;
    views[id] = v;
  }
  // A view with a channel gets no chat, which is what makes it read-only: submitted() drops plain
  // text when chat is null.
  if (!v->chat && v->channel.empty())
    v->chat = std::make_unique<TuiChat>(*this, *v, s, v->key(), v->name(), v->session);
  if (v->items.empty())
    v->items.push_back({.kind = Item::NOTE,
                        .text = "A new session with " + v->name() +
                                ". Ask it to do something: each step it takes shows here, and a "
                                "change waits for your approval."});
  show(v);
  return v;
}

// Switches the screen to a view by drawing its log again from its items. The view is set first
// because composer_hint, place_working and the sessions list read it.
void ZarnApp::show(const std::shared_ptr<View>& v) {
  view = v;
  agent_label_->update(Text::plain(v->name() + " ›"));
  composer_hint();
  log_->clear();
  // The pointers in working_ led to widgets that clear() has just removed. They are forgotten here
  // so that drop_working does not use them later.
  working_.clear();
  for (const auto& item : v->items) render_item(v, item);
  // Comes after the items so that the working lines stand last.
  if (v->running) place_working();
  log_->scroll_end();
  draw_sessions();
}

// Sets the composer to match what the shown view waits for: a reason, an answer, a choice or
// nothing. Call it after each change of the view or of its waiting state, or the placeholder
// describes the wrong thing.
void ZarnApp::composer_hint() {
  if (!view) return;
  if (!view->channel.empty()) {
    msg_->set_placeholder("This session happened in " + view->channel +
                          ": continue it there. Ctrl+N starts one here.");
    msg_->set_disabled(true);
    return;
  }
  msg_->set_disabled(false);
  std::string w = view->waiting_now();
  msg_->set_placeholder(w == "reason" ? "Why reject it? Enter sends the reason with the rejection."
                        : w == "text"
                            ? "Type your answer, then Enter."
                            : "Ask " + view->name() + "…  (@agent spins off · / for commands)");
  // A card on screen keeps the focus on its buttons.
  if (w != "choice") set_focus(msg_);
}

void ZarnApp::open_chat(const Json& row) {
  std::string id = text_at(row, "id");
  auto it = views.find(id);
  // A view already held is shown without a request, which keeps its running turn and its log as
  // they are.
  if (it != views.end()) return show(it->second);
  workers().run("open", [this, row](Worker& w) {
    Json detail;
    try {
      detail = s.get("/api/agents/" + cli::q(text_at(row, "agent")) + "/chats/" +
                     cli::q(text_at(row, "id")));
    } catch (const std::exception& e) {
      std::string m = e.what();
      // Workers must not touch the screen, so the toast is raised on the loop's thread.
      w.call_from_thread([this, m] { notify(m, "", Severity::ERROR); });
      return;
    }
    w.call_from_thread([&] { opened(row, detail); });
  });
}

// Makes a view from the server's row and details, on the loop's thread. The details win over the
// row for the channel and the title, and the row fills in what they lack.
void ZarnApp::opened(const Json& row, const Json& detail) {
  std::string key = text_at(row, "agent");
  Json agent;
  for (const auto& a : agents)
    if (text_at(a, "key") == key) agent = a;
  // The user may have a session with an agent that is not in the list. A small agent of key and
  // name is made so that the view still has both.
  if (agent.is_null()) agent = Json{{"key", key}, {"name", cli::safe_text(key, false)}};
  auto v = std::make_shared<View>();
  v->agent = agent;
  v->session = text_at(row, "id");
  // Both are shown on one line (the header, the sidebar, a toast).
  v->channel = text_at(detail, "channel_name");
  if (v->channel.empty()) v->channel = text_at(row, "channel_name");
  v->channel = cli::safe_text(v->channel, false);
  v->title = text_at(detail, "title");
  if (v->title.empty()) v->title = text_at(row, "title");
  v->title = cli::safe_text(v->title, false);
  const Json& messages = member(detail, "messages");
  size_t n = messages.is_array() ? messages.size() : 0;
  if (n > 40)
    v->items.push_back(
        {.kind = Item::NOTE,
         .text = std::to_string(n - 40) + " earlier messages are in the web workspace."});
  // Shows the last 40 messages at most. With 55, the note counts 15 earlier ones and the loop runs
  // from index 15 to 54.
  for (size_t i = n > 40 ? n - 40 : 0; i < n; ++i) {
    const Json& m = messages[i];
    if (!m.is_object()) continue;
    std::string role = text_at(m, "role");
    if (role == "user") v->items.push_back({.kind = Item::YOU, .text = text_at(m, "content")});
    if (role == "assistant")
      v->items.push_back({.kind = Item::ANSWER, .text = text_at(m, "content")});
  }
  // The channel is tested first: such a session cannot be continued here, so its note matters more
  // than a pending decision.
  if (!v->channel.empty()) {
    v->items.push_back(
        {.kind = Item::NOTE,
         .text = "From " + v->channel + ". Read-only here: Ctrl+N starts a new session."});
  } else if (cli::truthy(member(detail, "waiting"))) {
    v->items.push_back({.kind = Item::NOTE,
                        .text = "This session waits on a decision. Ctrl+I shows what waits on "
                                "you."});
  }
  if (v->channel.empty())
    v->chat = std::make_unique<TuiChat>(*this, *v, s, v->key(), v->name(), v->session);
  views[v->session] = v;
  show(v);
}

// Adds the widgets for one item to the end of the log. show() calls it for the stored items and
// push() for a new one, so an item looks the same whether it just arrived or is drawn again.
void ZarnApp::render_item(const std::shared_ptr<View>& v, const Item& item) {
  using Classes = std::vector<std::string>;
  switch (item.kind) {
    case Item::YOU:
      log_->add<Static>(Text::plain(item.text), "", Classes{"you"});
      break;
    case Item::NOTE:
      log_->add<Static>(Text::plain(item.text), "", Classes{"note"});
      break;
    case Item::LINE:
      log_->add<Static>(Text::ansi(_rstrip(item.text)), "", Classes{"note"});
      break;
    case Item::STEPS: {
      auto& box = log_->add<Vertical>("", Classes{"steps"});
      for (const auto& st : item.steps) {
        const Json& step = st.raw;
        std::string line = cli::plain_text(st.spans);
        std::string word = cli::_result_word(step);
        // The mark follows the start of the result word: "held" pauses, "refused" and "failed"
        // cross. Any other word, an empty one included, gets the tick.
        std::string mark = word.rfind("held", 0) == 0                                      ? "⏸"
                           : word.rfind("refused", 0) == 0 || word.rfind("failed", 0) == 0 ? "✕"
                                                                                           : "✓";
        std::string text = trimmed(Text::plain(line).str());
        if (text.rfind("●", 0) == 0) text = trimmed(text.substr(std::string("●").size()));
        auto body =
            std::make_unique<Static>(Text::plain(_step_details(step)), "", Classes{"detail"});
        auto row = std::make_unique<Collapsible>(Text::plain(fmt::format("{} {}", mark, text)),
                                                 std::move(body));
        row->set_focusable(true);
        box.mount(std::move(row));
      }
      break;
    }
    case Item::ANSWER: {
      log_->add<Static>(Text::plain("✦ " + v->name()), "", Classes{"who"});
      log_->add<Markdown>(Text::plain(item.text).str(), "", Classes{"answer"});
      if (!item.meta.empty()) log_->add<Static>(Text::plain(item.meta), "", Classes{"meta"});
      // Feedback is sent by conversation id, so an answer without one gets no buttons, and neither
      // does a session from a channel.
      if (!item.conversation.empty() && v->channel.empty()) {
        auto& fb = log_->add<Horizontal>("", Classes{"fb"});
        // The handlers hold the view weakly, so a button left in the log does not keep a view
        // alive.
        std::weak_ptr<View> wv = v;
        std::string conv = item.conversation;
        for (bool helpful : {true, false}) {
          auto& b = fb.add<Button>(helpful ? "👍 Helpful" : "👎 Not helpful");
          b.on_press = [this, wv, conv, helpful, row = &fb](Button&) {
            auto v = wv.lock();
            if (!v) return;
            // The request blocks, so it goes to a worker, which holds the view until it is done.
            workers().run("feedback", [this, v, conv, helpful](Worker&) {
              send_feedback(v, conv, helpful, "");
            });
            // The row belongs to the log of v. If another view is shown by now, that log has been
            // cleared and the row must not be touched.
            if (v != view) return;
            log_->remove(row);
            // The pressed button went with its row: typing goes to the composer again.
            if (!focused()) composer_hint();
          };
        }
      }
      break;
    }
    case Item::CHOICE: {
      // Draws the card while the question is open and still the last item, so a redraw does not
      // bring back buttons for a settled one. The test compares addresses, so callers must pass
      // the element of v->items and not a copy.
      if (v->waiting_now() != "choice" || &item != &v->items.back()) break;
      auto& card = log_->add<Vertical>("", Classes{"card"});
      card.add<Static>(Text::plain(item.text, Style{{}, {}, BOLD}));
      auto& row = card.add<Horizontal>();
      std::weak_ptr<View> wv = v;
      auto& approve = row.add<Button>("Approve", "", "success");
      approve.on_press = [this, wv](Button&) {
        auto v = wv.lock();
        // A second press finds the waiting state already cleared and does nothing, so one question
        // is answered once.
        if (!v || v->waiting_now() != "choice") return;
        // The decision is put in the log before answered() wakes the worker, so it stands ahead of
        // what the turn adds next.
        push(v, {.kind = Item::DECIDED, .text = "Approved."});
        answered(v, Json{{"choice", true}});
      };
      row.add<Button>("Reject", "", "error").on_press = [this, wv](Button&) {
        auto v = wv.lock();
        if (!v || v->waiting_now() != "choice") return;
        push(v, {.kind = Item::DECIDED, .text = "Rejected. Nothing was sent."});
        answered(v, Json{{"choice", false}});
      };
      row.add<Button>("Reject with a reason").on_press = [this, wv](Button&) {
        reject_with_reason(wv.lock());
      };
      set_focus(&approve);
      break;
    }
    // The class is picked from the wording: text starting with "Approved" is "ok", anything else
    // "no". Rewording the texts pushed elsewhere changes the look here.
    case Item::DECIDED:
      log_->add<Static>(Text::plain(item.text), "",
                        Classes{item.text.rfind("Approved", 0) == 0 ? "ok" : "no"});
      break;
  }
}

// Moves an open question from "choice" to "reason" without waking the worker, which sleeps on in
// _wait until submitted() gives the answer. The null test covers a view that is gone by the time
// its button is pressed.
void ZarnApp::reject_with_reason(const std::shared_ptr<View>& v) {
  if (!v || v->waiting_now() != "choice") return;
  {
    std::lock_guard lock(v->mu);
    v->waiting = "reason";
  }
  remove_cards();
  push(v, {.kind = Item::NOTE, .text = "Why reject it? Type the reason below and press Enter."});
  composer_hint();
  draw_sessions();
}

void ZarnApp::remove_cards() {
  // The cards are collected first, because removing a child while walking the children would upset
  // the loop.
  std::vector<Widget*> cards;
  for (const auto& c : log_->children())
    if (c->has_class("card")) cards.push_back(c.get());
  for (Widget* c : cards) log_->remove(c);
}

void ZarnApp::drop_working() {
  for (Static* w : working_) log_->remove(w);
  working_.clear();
}

// Takes the working lines out and adds them again, which moves them below the newest item. The
// text is for the shown view, so callers check first that it is the one running.
void ZarnApp::place_working() {
  drop_working();
  auto w = std::make_unique<Static>(working_text(view), "", std::vector<std::string>{"working"});
  working_.push_back(w.get());
  log_->mount(std::move(w));
}

// Adds an item to a view and draws it if that view is on screen. For a hidden view it is just
// stored, and show() draws it later.
void ZarnApp::push(const std::shared_ptr<View>& v, Item item) {
  v->items.push_back(std::move(item));
  if (v != view) return;
  render_item(v, v->items.back());
  if (v->running) place_working();
  log_->scroll_end();
}

void ZarnApp::push_note(const std::string& text) {
  if (view) push(view, {.kind = Item::NOTE, .text = text});
}

// Puts a question to the user from the worker that runs the turn, and blocks it until answered()
// raises the flag or the view is released. It must not run on the loop's thread, which has to stay
// free to draw the question and take the answer. Release ends it with the Released exception.
Json ZarnApp::_wait(const std::shared_ptr<View>& v, const std::string& kind, Item item) {
  {
    std::lock_guard lock(v->mu);
    if (v->released) throw Released();
    // The flag and the old answer are reset before the question appears, so an earlier answer
    // cannot be taken for this one.
    v->raised = false;
    v->answer = Json::object();
    v->waiting = kind;
  }
  // The waiting kind is already set at this point, and has to be: render_item draws a card just
  // for a view that waits on "choice".
  if (!hand([&] { push(v, item); }) || !hand([&] { asked(v); })) throw Released();
  std::unique_lock lock(v->mu);
  // The condition is checked under the lock before sleeping, so an answer given between the
  // question and this line is not missed.
  v->cv.wait(lock, [&] { return v->raised || v->released; });
  // Release wins over an answer that arrived with it.
  if (v->released) throw Released();
  return v->answer;
}

// Draws attention to a new question: through the composer when its view is shown, otherwise
// through a toast that names the agent and the session.
void ZarnApp::asked(const std::shared_ptr<View>& v) {
  if (v == view) {
    composer_hint();
  } else {
    notify(v->name() + " needs you in " + (v->title.empty() ? "a session" : v->title) + ".",
           "Needs you", Severity::INFORMATION, 8);
  }
  draw_sessions();
}

bool ZarnApp::wait_choice(const std::shared_ptr<View>& v, const std::string& question) {
  std::string q = trimmed(question);
  while (!q.empty() && q.back() == '?') q.pop_back();
  Json a = _wait(v, "choice", {.kind = Item::CHOICE, .text = q + "?"});
  if (v->chat) v->chat->reason = text_at(a, "reason");
  const Json& c = member(a, "choice");
  return c.is_boolean() && c.get<bool>();
}

std::optional<std::string> ZarnApp::wait_text(const std::shared_ptr<View>& v,
                                              const std::string& prompt) {
  Json a = _wait(v, "text", {.kind = Item::NOTE, .text = prompt});
  const Json& t = member(a, "text");
  // An empty string is an answer and is returned as one. nullopt means the answer held no text.
  if (!t.is_string()) return std::nullopt;
  return t.get<std::string>();
}

// Hands the user's answer to the worker in _wait. The answer, the cleared waiting state and the
// flag change together under the lock, so the worker cannot see one without the others. The
// composer is updated after that, as its hint depends on the waiting state.
void ZarnApp::answered(const std::shared_ptr<View>& v, const Json& members) {
  {
    std::lock_guard lock(v->mu);
    v->answer = members;
    v->waiting.clear();
    v->raised = true;
  }
  if (v == view) remove_cards();
  composer_hint();
  draw_sessions();
  v->cv.notify_all();
}

// Finds an agent by what the user typed, with or without "@". The passes run from strict to loose:
// exact key, exact name, then start of key. So "ops" finds the agent "ops" even if "ops-eu" is
// listed before it.
std::optional<Json> ZarnApp::agent_by(const std::string& word) const {
  std::string w = trimmed(word);
  if (!w.empty() && w[0] == '@') w = w.substr(1);
  w = lowered(w);
  if (w.empty()) return std::nullopt;
  for (const auto& a : agents)
    if (text_at(a, "key") == w) return a;
  for (const auto& a : agents)
    if (lowered(text_at(a, "name")) == w) return a;
  for (const auto& a : agents)
    if (text_at(a, "key").rfind(w, 0) == 0) return a;
  return std::nullopt;
}

// Decides what a line from the composer means. An open question for a reason or a text comes
// first, so even "/quit" or an empty line is then the answer and not a command. After that come
// commands, then "@agent", then a message to the shown session.
void ZarnApp::submitted(const std::string& raw) {
  std::string text = trimmed(raw);
  msg_->set_value("");
  if (view) {
    std::string w = view->waiting_now();
    if (w == "reason") {
      push(view, {.kind = Item::DECIDED,
                  .text = "Rejected: " + (text.empty() ? std::string("no reason given") : text) +
                          ". Nothing was sent."});
      answered(view, Json{{"choice", false}, {"reason", text}});
      return;
    }
    if (w == "text") {
      push(view, {.kind = Item::YOU, .text = text.empty() ? "(left empty)" : text});
      answered(view, Json{{"text", text}});
      return;
    }
  }
  if (text.empty()) return;
  // Answers to questions returned above, so they do not enter the history. The position is set
  // past the end, behind the newest entry.
  history.push_back(text);
  hpos = history.size();
  if (text[0] == '/') return command(text);
  if (text[0] == '@') {
    size_t sp = text.find(' ');
    // For "@ops check disk" the space is at 4, so the word is the 3 characters "ops" and the rest
    // is "check disk". Without a space the whole remainder is the word, and the session opens with
    // nothing sent.
    std::string word = text.substr(1, sp == std::string::npos ? std::string::npos : sp - 1);
    auto agent = agent_by(word);
    if (!agent) {
      notify("No agent @" + word + " you may talk to. Ctrl+K lists them.", "", Severity::WARNING);
      return;
    }
    auto v = start(*agent);
    std::string rest = sp == std::string::npos ? "" : trimmed(text.substr(sp + 1));
    if (!rest.empty()) send(v, rest);
    return;
  }
  if (!view || !view->channel.empty() || !view->chat) return;
  // An open card blocks just plain messages. Commands and "@agent" were dealt with above and still
  // work.
  if (view->waiting_now() == "choice") {
    notify("Approve or reject the change first, or start another session.", "", Severity::WARNING);
    return;
  }
  send(view, text);
}

// Starts a turn: records the message, marks the view as running and leaves the talk with the
// server to a worker. One turn runs per view at a time, while other views may run theirs
// alongside.
void ZarnApp::send(const std::shared_ptr<View>& v, const std::string& text) {
  if (v->running) {
    notify("This session is still working. Start another with Ctrl+N or @agent.", "",
           Severity::WARNING);
    return;
  }
  // The first message names an untitled session, cut to 60 characters.
  if (v->title.empty()) v->title = cli::cut_chars(text, 60);
  std::vector<std::string> ids, names;
  for (const auto& f : files) {
    std::string id = text_at(f, "id");
    if (!id.empty()) ids.push_back(id);
    std::string n = text_at(f, "name");
    names.push_back(n.empty() ? "file" : n);
  }
  // The attachments belong to this one message, so the next starts without them.
  files.clear();
  // Set before the push below, which places the working lines just for a running view.
  v->running = true;
  v->sent = true;
  v->started = clock_.now();
  std::string shown = text;
  if (!names.empty()) shown += "\n📎 " + cli::join(names, ", ");
  push(v, {.kind = Item::YOU, .text = shown});
  if (v == view && working_.empty()) place_working();
  draw_sessions();
  support::CancelToken token;
  {
    std::lock_guard lock(v->mu);
    // The check and the storing of the token happen under one lock. A view released before this
    // point has its turn cancelled at once instead of being left with a token nobody cancels.
    if (v->released) token.cancel();
    v->turn = token;
  }
  workers().run("send-" + v->session, [this, v, text, ids, token](Worker&) {
    try {
      support::CancelScope scope(token);
      v->chat->send(text, ids);
    } catch (const Released&) {
      // Returning here skips turn_done, so no further drawing is asked of an app that is closing.
      return;  // the app is quitting: the run stays as it is on the server
    } catch (const support::Interrupted&) {
      return;  // released mid-request: nothing more is sent
    } catch (const cli::CliError& e) {
      // A failure is one line of the log, whatever line feeds a server's reason had.
      std::string m = cli::safe_text(e.what(), false);
      hand([&] { push(v, {.kind = Item::NOTE, .text = "That did not go through: " + m}); });
    } catch (const std::exception& e) {
      std::string m = cli::safe_text(e.what(), false);
      hand([&] { push(v, {.kind = Item::NOTE, .text = "Something went wrong: " + m}); });
    }
    // Reached after a failure too, once its note is in the log. Without it the view would stay
    // marked as running and refuse the next message.
    hand([&] { turn_done(v); });
  });
}

// Ends a turn on the loop's thread. The shown view gets a status line with agent, model if known
// and time taken, and a hidden one gets a toast, since its log is not on screen.
void ZarnApp::turn_done(const std::shared_ptr<View>& v) {
  v->running = false;
  {
    std::lock_guard lock(v->mu);
    v->live.reset();
  }
  std::string title = v->title.empty() ? "a session" : v->title;
  if (v == view) {
    drop_working();
    std::vector<std::string> parts{v->name()};
    std::string model = text_at(v->last_answer(), "model");
    if (!model.empty()) parts.push_back(model);
    parts.push_back(_one_decimal(clock_.now() - v->started) + "s");
    parts.push_back("F1 help");
    status(cli::join(parts, " · "));
  } else {
    notify(v->name() + " answered in " + title + ".", "Done", Severity::INFORMATION, 6);
  }
  draw_sessions();
  refresh_chats();
}

// Makes the text of the working lines: spinner, word and elapsed time, then recent steps and the
// answer typed so far. Without a view the time reads 0.0s, and without a narrator the first line
// is all there is.
Text ZarnApp::working_text(const std::shared_ptr<View>& v) {
  Text t;
  t.add(std::string(SPIN[static_cast<size_t>(_spin) % SPIN.size()]) + " ", fg(SIGNAL));
  auto live = v ? v->narrator() : nullptr;
  t.add(live ? live->word() : "Working", fg(SIGNAL, BOLD));
  t.add(" · " + _one_decimal(v ? clock_.now() - v->started : 0) + "s", DIMMED);
  if (!live) return t;
  auto rows = live->rows();
  // Keeps the last 6 rows: with 9 it starts at index 3. The size is compared first because the
  // subtraction is unsigned and would wrap below 6.
  for (size_t i = rows.size() > 6 ? rows.size() - 6 : 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    t.add("\n  ");
    t.add(r.mark, fg(r.state == "ok" ? "#4cc38a" : r.state == "held" ? "#d9a441" : "#e5534b"));
    t.add(" " + r.text);
    if (r.seconds != 0) t.add("  " + _one_decimal(r.seconds) + "s", DIMMED);
  }
  std::string typed = live->typed();
  if (!typed.empty()) {
    t.add("\n\n");
    t.add(typed, Style{Colour::hex("#f1f1ec"), {}, 0});
    t.add("▍", fg(SIGNAL));
  }
  return t;
}

// Sends a rating and waits for the server, so it belongs on a worker. Both outcomes are therefore
// reported through hand().
void ZarnApp::send_feedback(const std::shared_ptr<View>& v, const std::string& conversation,
                            bool helpful, const std::string& comment) {
  if (!v) return;
  try {
    s.post("/api/agents/" + cli::q(v->key()) + "/playground/feedback",
           Json{{"conversation", conversation},
                {"helpful", helpful},
                {"comment", cli::cut_chars(comment, 1000)}});
    hand([this] { notify("Thanks. Your feedback was recorded."); });
  } catch (const std::exception& e) {
    std::string m = e.what();
    hand([this, m] { notify("Feedback not sent: " + m, "", Severity::ERROR); });
  }
}

// Starts a session with the agent of the shown one. When no view is shown, or it came from a
// channel, the first listed agent is taken, and with no agents nothing happens.
void ZarnApp::action_new() {
  Json agent;
  if (view && view->channel.empty())
    agent = view->agent;
  else if (!agents.empty())
    agent = agents.front();
  if (agent.is_null()) return;
  start(agent);
}

}  // namespace zarn::tui
