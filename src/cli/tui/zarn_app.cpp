// The app's shell: layout, styles, keys, loading, the needs poll, the
// sessions sidebar, frames and quitting.
#include "cli/tui/zarn_app.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <thread>

#include "cli/chat_repl.hpp"
#include "cli/json_text.hpp"
#include "cli/output.hpp"
#include "cli/tui/dialogs.hpp"
#include "cli/tui/palette_commands.hpp"
#include "cli/tui/toolkit/terminal.hpp"
#include "cli/tui/tui_chat.hpp"
#include "support/clock.hpp"
#include "support/term.hpp"
#include "support/timeutil.hpp"

namespace zarn::tui {

using cli::lowered;
using cli::member;
using cli::text_at;
using cli::trimmed;

namespace {

Colour hex(const char* s) { return Colour::hex(s); }
Style fg(const char* c, uint8_t attrs = 0) { return Style{hex(c), {}, attrs}; }
const Style DIMMED{{}, {}, DIM};

// Non-objects are dropped and a non-array gives an empty list, so callers can read fields from
// each entry without checking its type.
std::vector<Json> _map_entries(const Json& list) {
  std::vector<Json> out;
  if (list.is_array())
    for (const auto& e : list)
      if (e.is_object()) out.push_back(e);
  return out;
}

// Changes ASCII letters only. Bytes of multi-byte UTF-8 characters pass through untouched, so the
// text stays valid but an accented letter keeps its case.
std::string _upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The first n characters (code points) of a text, and whether it was longer.
std::string _first(std::string_view s, size_t n, bool* cut = nullptr) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the cut falls just
    // before a character's first byte. With n = 2, "aéb" stops at "b" and gives "aé" with cut set;
    // "aé" itself comes back whole with cut false.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) {
        if (cut) *cut = true;
        return std::string(s.substr(0, i));
      }
      ++chars;
    }
  }
  if (cut) *cut = false;
  return std::string(s);
}

// Server text made safe for the screen, on one line.
std::string _clean(std::string_view s) { return cli::safe_text(s, false); }

// A server record's names and titles, each shown on one line wherever it goes (a label,
// a sidebar row, a prompt, a toast, a dialog's row): made so once, where it comes in.
// Keys and ids stay as they are: requests are made with them.
Json _one_line_fields(Json r) {
  static constexpr const char* SHOWN[] = {"name",       "about",   "title", "channel_name",
                                          "agent_name", "summary", "tool",  "server"};
  // A value that is not an object comes back as it is, which also ends the recursion for an
  // approval that is null or a string.
  if (!r.is_object()) return r;
  for (const char* k : SHOWN)
    if (r.contains(k) && r[k].is_string()) r[k] = _clean(r[k].get<std::string>());
  // The approval is a nested record with shown fields of its own, such as its summary, so it gets
  // the same treatment.
  if (r.contains("approval")) r["approval"] = _one_line_fields(std::move(r["approval"]));
  return r;
}

std::vector<Json> _one_line_fields(std::vector<Json> rows) {
  for (auto& r : rows) r = _one_line_fields(std::move(r));
  return rows;
}

}  // namespace

// Gives the age in its largest whole unit, rounded down: 90 seconds is "1m", 5400 is "1h" and
// 172800 is "2d". A stamp in the future reads "now", and one that does not parse gives an empty
// string.
std::string _ago(const std::string& stamp, double now_wall) {
  auto t = support::parse_iso8601(stamp);
  if (!t) return "";
  double secs = now_wall - (static_cast<double>(t->seconds) + t->fraction);
  // Whole seconds, truncated (the floor, for a positive count): no libm at start-up.
  long long s = !(secs > 0) ? 0 : secs >= 9.2e18 ? LLONG_MAX : static_cast<long long>(secs);
  if (s < 60) return "now";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

// ---- View ---------------------------------------------------------------------------

std::string View::key() const { return text_at(agent, "key"); }
std::string View::name() const {
  std::string n = text_at(agent, "name");
  return n.empty() ? key() : n;
}
// Copies the string under the lock, because a turn's worker may change it at any time. The result
// can be out of date as soon as it is returned, but never half written.
std::string View::waiting_now() const {
  std::lock_guard lock(mu);
  return waiting;
}
// The returned shared_ptr keeps this narrator alive even if the next turn replaces it while the
// caller is still reading.
std::shared_ptr<cli::Narrator> View::narrator() const {
  std::lock_guard lock(mu);
  return live;
}
Json View::last_answer() const {
  std::lock_guard lock(mu);
  return last;
}

// ---- ZarnApp: shell -----------------------------------------------------------------

ZarnApp::ZarnApp(std::unique_ptr<Screen> screen, Session& s_, std::string who_, bool hard_exit_,
                 support::Clock& clock)
    : App(std::move(screen), clock),
      s(s_),
      who(_clean(who_)),
      hard_exit(hard_exit_),
      clock_(clock) {
  styles_();
  build();
  workers().on_error = [this](const std::string&, const std::string& message) {
    notify(message, "", Severity::ERROR);
  };
}

ZarnApp::~ZarnApp() {
  // Turns must not hold the workers the base joins.
  release_all();
  // Joining here, not in the base destructor, matters: workers' callbacks use this class's fields,
  // which are already gone by the time the base is destroyed.
  loop().stop();
  workers().join_all();
}

// Rules with two blocks give the dark look first and then the light one. The second block names
// only colours, so sizes, padding and borders are set once, in the first.
void ZarnApp::styles_() {
  StyleSheet& st = styles();
  const Colour signal = hex(SIGNAL);
  st.add("Screen", {.fg = hex("#f1f1ec"), .bg = hex("#0e0e0d")},
         {.fg = hex("#111111"), .bg = hex("#f6f6f2")});
  st.add("#bar",
         {.fg = hex("#8d8d84"),
          .bg = hex("#0a0a09"),
          .padding = Edges::of(0, 2),
          .height = Size::cells(1)},
         {.fg = hex("#555555"), .bg = hex("#ebebe6")});
  st.add("#body", {.height = Size::fill()});
  // The width is a share held between two limits: 30% of 100 cells is 30, 30% of 200 would be 60
  // but is held to 38, and 30% of 60 would be 18 but is raised to 24.
  st.add("#side",
         {.bg = hex("#121211"),
          .border = BorderKind::SOLID,
          .border_colour = hex("#262624"),
          .border_sides = RIGHT,
          .width = Size::percent(30),
          .min_width = Size::cells(24),
          .max_width = Size::cells(38)},
         {.bg = hex("#efefea"), .border_colour = hex("#d6d6cf")});
  st.add("#side.-hidden", {.display = false});
  st.add("#search", {.margin = Edges::of(1, 1, 0, 1),
                     .border = BorderKind::ROUND,
                     .border_colour = hex("#34342f")});
  st.add("#sessions ListItem", {.padding = Edges::of(0, 1)});
  st.add("#sessions ListItem.-highlight", {.bg = hex("#1f1f1c")}, {.bg = hex("#e3e3dc")});
  st.add("#sessions ListItem.group",
         {.fg = hex("#8d8d84"), .bold = true, .padding = Edges::of(1, 1, 0, 1)});
  st.add("#main", {.width = Size::fill()});
  st.add("#log", {.padding = Edges::of(0, 3)});
  st.add(".you",
         {.bg = hex("#1c1c1a"), .padding = Edges::of(1, 2), .margin = Edges::of(1, 0, 0, 0)},
         {.bg = hex("#e9e9e3")});
  st.add(".steps", {.margin = Edges::of(1, 0, 0, 0), .height = Size::content()});
  st.add(".steps Collapsible",
         {.padding = Edges::of(0), .margin = Edges::of(0), .border = BorderKind::NONE});
  st.add(".steps .detail", {.fg = hex("#8d8d84"), .padding = Edges::of(0, 0, 0, 4)});
  st.add(".who", {.fg = signal, .bold = true, .margin = Edges::of(1, 0, 0, 0)});
  st.add(".answer", {.padding = Edges::of(0), .margin = Edges::of(0)});
  st.add(".meta", {.fg = hex("#8d8d84")});
  st.add(".fb", {.margin = Edges::of(0, 0, 1, 0), .height = Size::content()});
  st.add(".fb Button", {.margin = Edges::of(0, 1, 0, 0),
                        .border = BorderKind::NONE,
                        .height = Size::cells(1),
                        .min_width = Size::cells(8)});
  st.add(".card",
         {.bg = hex("#17140b"),
          .padding = Edges::of(0, 1),
          .margin = Edges::of(1, 0),
          .border = BorderKind::ROUND,
          .border_colour = hex("#b8862b"),
          .height = Size::content()},
         {.bg = hex("#fff7e6"), .border_colour = hex("#d9a441")});
  st.add(".card Horizontal", {.height = Size::content()});
  st.add(".card Button", {.margin = Edges::of(0, 1, 0, 0)});
  st.add(".note", {.fg = hex("#8d8d84"), .margin = Edges::of(1, 0, 0, 0)});
  st.add(".ok", {.fg = hex("#4cc38a"), .margin = Edges::of(1, 0, 0, 0)});
  st.add(".no", {.fg = hex("#e5534b"), .margin = Edges::of(1, 0, 0, 0)});
  st.add(".working", {.fg = signal, .margin = Edges::of(1, 0, 0, 0)});
  st.add("#composer", {.padding = Edges::of(0, 1),
                       .border = BorderKind::SOLID,
                       .border_colour = hex("#262624"),
                       .border_sides = TOP,
                       .height = Size::content()});
  st.add("#agent",
         {.fg = signal, .bold = true, .padding = Edges::of(1, 1, 0, 1), .width = Size::content()});
  st.add("#msg",
         {.border = BorderKind::ROUND, .border_colour = hex("#34342f"), .width = Size::fill()});
  st.add("#status", {.fg = hex("#8d8d84"), .padding = Edges::of(0, 2), .height = Size::cells(1)});
  dialog_styles(st);
}

void ZarnApp::build() {
  // The widget tree owns what add creates; the pointers kept here only refer to it. Everything
  // that draws or sets focus relies on them, so this runs in the constructor, before on_mount.
  Widget& r = root();
  bar_ = &r.add<Static>(Text{}, "bar");
  auto& body = r.add<Horizontal>("body");
  side_ = &body.add<Vertical>("side");
  search_ = &side_->add<Input>("Search sessions  (Ctrl+F)", "search");
  search_->set_focusable(true);
  search_->on_change = [this](const std::string&) { draw_sessions(); };
  sessions_ = &side_->add<ListView>("sessions");
  sessions_->set_focusable(true);
  // The index points into rows_, which draw_sessions fills in step with the list. "+" starts a
  // session, an id in chats opens that record, and an id found only in views shows a session the
  // server has not listed yet.
  sessions_->on_select = [this](size_t i, const ListItem&) {
    if (i >= rows_.size()) return;
    if (rows_[i] == "+") return action_new();
    for (const auto& row : chats)
      if (text_at(row, "id") == rows_[i]) return open_chat(row);
    auto it = views.find(rows_[i]);
    if (it != views.end()) show(it->second);
  };
  auto& main = body.add<Vertical>("main");
  log_ = &main.add<Scroll>("log");
  auto& composer = main.add<Horizontal>("composer");
  agent_label_ = &composer.add<Label>(Text{}, "agent");
  msg_ = &composer.add<Input>("Ask your agent…", "msg");
  msg_->set_focusable(true);
  msg_->on_submit = [this](const std::string& text) { submitted(text); };
  msg_->history = [this](int d) -> std::optional<std::string> {
    if (history.empty()) return std::nullopt;
    // hpos ranges from 0 to history.size(), where the top value stands for an empty line past the
    // last entry. With three entries and hpos at 3, Up gives history[2]; Down from there returns
    // to 3 and clears the input. With no history at all, the key goes on to other handlers.
    long pos = static_cast<long>(hpos) + d;
    pos = std::clamp<long>(pos, 0, static_cast<long>(history.size()));
    hpos = static_cast<size_t>(pos);
    return hpos < history.size() ? history[hpos] : std::string();
  };
  status_ = &main.add<Static>(Text{}, "status");
  footer_ = &r.add<Footer>("footer");

  bind(
      "ctrl+n", "New", [this] { action_new(); }, true);
  bind(
      "ctrl+k", "Agent", [this] { command("/agents"); }, true);
  bind(
      "ctrl+i", "Needs you", [this] { command("/inbox"); }, true, true);
  bind("ctrl+f", "Search", [this] { action_search(); });
  bind("ctrl+b", "Sessions", [this] { action_sidebar(); });
  bind("ctrl+y", "Copy", [this] { command("/copy"); });
  // Before the composer, whose own Ctrl+E would move to the line's end.
  bind(
      "ctrl+e", "Export", [this] { command("/export"); }, false, true);
  bind("ctrl+o", "Open in web", [this] { command("/open"); });
  bind("ctrl+t", "Theme", [this] { action_theme(); });
  bind(
      "f1", "Help", [this] { action_help(); }, true);
  bind(
      "ctrl+q", "Quit", [this] { action_quit(); }, true, true);
  // Comes after the last bind, since the footer's keys are taken from the bindings made so far.
  footer_->set_keys(footer_keys());
  set_palette(std::make_unique<ZarnCommands>(*this));
}

// The sidebar gets its class and the first rows are drawn before any request answers, so the
// window is usable while load runs. The direct poll_needs call avoids waiting a full NEEDS_EVERY
// for the first count.
void ZarnApp::on_mount() {
  on_resize(screen().width(), screen().height());
  draw_bar();
  status("Loading your agents and sessions…");
  draw_sessions();
  set_focus(msg_);
  load();
  loop().set_interval(0.2, [this] { tick(); });
  loop().set_interval(NEEDS_EVERY, [this] { poll_needs(); });
  poll_needs();
}

bool ZarnApp::on_key(const Key& key) { return false; }

void ZarnApp::on_resize(int width, int height) {
  // Once the user has toggled the sidebar, their choice holds through resizes. Until then a width
  // of 89 hides it and 90 shows it.
  if (side_set) return;
  side_->set_class("-hidden", width < 90);
}

void ZarnApp::on_signal(int sig) {
  action_quit();
  App::exit(128 + sig);
}

void ZarnApp::draw_bar() {
  Text t;
  t.add("✦ oskavel", fg(SIGNAL, BOLD));
  t.add("  ·  ");
  t.add(s.url);
  t.add("  ·  ");
  t.add(who, Style{{}, {}, BOLD});
  // Counts approvals only; needs of other kinds do not appear in the bar.
  size_t n = 0;
  for (const auto& item : needs)
    if (text_at(item, "kind") == "approval") ++n;
  if (n) t.add("     ● Needs you: " + std::to_string(n) + "  (Ctrl+I)", fg(SIGNAL, BOLD));
  bar_->update(std::move(t));
}

void ZarnApp::status(const std::string& text) { status_->update(Text::plain(_clean(text))); }

// An unknown key, or an agent without a name, is shown by its key, so the result is empty only
// when the key is.
std::string ZarnApp::name_of(const std::string& key) const {
  for (const auto& a : agents)
    if (text_at(a, "key") == key) {
      std::string n = text_at(a, "name");
      return n.empty() ? key : n;
    }
  return key;
}

// Rebuilds the whole list from chats, views and the search word. Each push to items must have a
// matching push to rows_, or a click would open the wrong session.
void ZarnApp::draw_sessions() {
  std::optional<size_t> keep = sessions_->highlighted();
  std::string word = lowered(trimmed(search_->value()));
  std::vector<ListItem> items;
  rows_.clear();
  items.push_back({Text::plain("+  New session", fg(SIGNAL, BOLD)), true, {}, "+"});
  rows_.push_back("+");

  std::set<std::string> listed;
  for (const auto& c : chats) listed.insert(text_at(c, "id"));
  std::vector<Json> rows;
  for (const auto& [id, v] : views) {
    if (listed.count(id) || !v->sent) continue;
    rows.push_back(
        Json{{"id", id},
             {"agent", v->key()},
             {"title", v->title.empty() ? "New session" : v->title},
             {"updated_at", support::format_utc_z(static_cast<int64_t>(support::wall_time()))},
             {"channel_name", ""}});
  }
  for (const auto& c : chats) rows.push_back(c);

  // groups holds pointers into rows, so rows must not grow or be reordered from here on. order
  // keeps agents in the order they first appear, which the sorted map would lose.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Json*>> groups;
  for (const auto& r : rows) {
    std::string key = text_at(r, "agent");
    // A row stays if the lower-cased word is in its title, its agent's key or its agent's name.
    // Rows without a title match "untitled", the text they are shown with.
    if (!word.empty()) {
      std::string title = lowered(text_at(r, "title"));
      if (title.empty()) title = "untitled";
      if (title.find(word) == std::string::npos && lowered(key).find(word) == std::string::npos &&
          lowered(name_of(key)).find(word) == std::string::npos)
        continue;
    }
    if (!groups.count(key)) order.push_back(key);
    groups[key].push_back(&r);
  }
  double now = support::wall_time();
  for (const auto& key : order) {
    // The heading cannot be chosen, and its empty id keeps rows_ aligned with the list.
    items.push_back({Text::plain(_upper(name_of(key))), false, {"group"}, ""});
    rows_.push_back("");
    const auto& g = groups[key];
    // At most 20 sessions per agent are listed. The search runs before this limit, so a word can
    // bring up older ones.
    for (size_t i = 0; i < g.size() && i < 20; ++i) {
      const Json& r = *g[i];
      std::string id = text_at(r, "id");
      auto it = views.find(id);
      const View* v = it == views.end() ? nullptr : it->second.get();
      // A turn that waits on the user is not working: its run stands still.
      std::string mark = "  ";
      // The lock inside waiting_now is taken once, and both tests below use that one answer. A
      // spinner or "!" takes precedence over the dot that marks the open session.
      bool waits = v && !v->waiting_now().empty();
      if (v && v->running && !waits)
        mark = std::string(SPIN[static_cast<size_t>(_spin) % SPIN.size()]) + " ";
      else if (waits)
        mark = "! ";
      else if (v && v == view.get())
        mark = "● ";
      // The View's own title wins over the server's.
      std::string title = v && !v->title.empty() ? v->title : text_at(r, "title");
      if (title.empty()) title = "untitled";
      bool cut = false;
      // Cleaning comes first so that the limit counts shown characters. A title of exactly 24
      // stays whole; one of 25 becomes 24 and an ellipsis.
      title = _first(_clean(title), 24, &cut);
      if (cut) title += "…";
      Text t;
      t.add(mark, fg(SIGNAL));
      t.add(title);
      std::string channel = text_at(r, "channel_name");
      if (!channel.empty()) t.add(" [" + channel + "]", DIMMED);
      t.add("  " + _ago(text_at(r, "updated_at"), now), DIMMED);
      items.push_back({std::move(t), true, {}, id});
      rows_.push_back(id);
    }
  }
  sessions_->set_items(std::move(items));
  // The highlight is kept by position, not by id. The "+" row is always there, so size minus one
  // cannot wrap, and a shorter list moves the highlight to its last row.
  if (keep) sessions_->highlight(std::min(*keep, rows_.size() - 1));
}

// Loads in two steps on a worker: agents first, so that a session can start at once, then the
// chats. Failing to get the agents ends the load with a message in the status line.
void ZarnApp::load() {
  workers().run(
      "load",
      [this](Worker& w) {
        std::vector<Json> got;
        try {
          got = cli::chat_agents(s);
        } catch (const std::exception& e) {
          std::string m = e.what();
          w.call_from_thread([this, m] { status("Could not load your agents: " + m); });
          return;
        }
        // The lambda borrows this worker's locals, so it must have run before call_from_thread
        // returns. A false result ends the load here. got is copied into loaded because the second
        // step passes it again.
        if (!w.call_from_thread([&] { loaded(got, std::nullopt); })) return;
        std::vector<Json> rows;
        // If this request fails, my_chats is tried; if that fails too, the list is empty and the
        // agents stay usable.
        try {
          rows = _map_entries(member(s.get("/api/me/chats"), "chats"));
        } catch (const std::exception&) {
          try {
            rows = cli::my_chats(s);
          } catch (const std::exception&) {
            rows.clear();
          }
        }
        w.call_from_thread([&] { loaded(got, rows); });
      },
      true);
}

// Called on the app's thread, first with no chats and then with them. An absent list means "not
// known yet" and leaves chats and the status line alone, while an empty one is a real answer.
void ZarnApp::loaded(std::vector<Json> a, std::optional<std::vector<Json>> c) {
  agents = _one_line_fields(std::move(a));
  if (c) {
    chats = _one_line_fields(std::move(*c));
    status(std::to_string(agents.size()) + " agents · " + std::to_string(chats.size()) +
           " sessions · F1 help · Ctrl+P commands · @agent spins off");
  }
  draw_sessions();
  if (agents.empty()) {
    // Only the first step adds the note, so the second cannot add it again.
    if (!c) {
      Static& note = log_->add<Static>(
          Text::plain("You have no agents to talk to here yet. An administrator gives people "
                      "agents in the console."),
          "", std::vector<std::string>{"note"});
      (void)note;
    }
  } else if (!view) {
    start(agents.front());
  }
}

void ZarnApp::poll_needs() {
  workers().run(
      "needs",
      [this](Worker& w) {
        std::vector<Json> items;
        try {
          items = _map_entries(member(s.get("/api/me/needs"), "items"));
        } catch (const std::exception&) {
          return;  // the next poll tries again
        }
        w.call_from_thread([&] { got_needs(items); });
      },
      true);
}

// Takes in one poll's result: stores the needs, redraws the bar and inbox, and announces an
// approval not seen before.
void ZarnApp::got_needs(std::vector<Json> items) {
  items = _one_line_fields(std::move(items));
  // Approvals in deciding are left out before anything is counted, so a poll cannot put them back
  // in the bar or the inbox.
  std::erase_if(items, [&](const Json& n) {
    return deciding.count(cli::text_of(member(member(n, "approval"), "id"))) > 0;
  });
  std::set<std::string> ids;
  std::vector<const Json*> fresh;
  for (const auto& it : items) {
    if (text_at(it, "kind") != "approval") continue;
    std::string id = cli::text_of(member(it, "id"));
    ids.insert(id);
    // The first poll only sets the baseline. If it brings 1 and 2, nothing is announced; when the
    // next brings 1, 2 and 3, only 3 is fresh.
    if (needs_seen && !needs_seen->count(id)) fresh.push_back(&it);
  }
  std::string message;
  if (!fresh.empty()) {
    // Several fresh approvals give one message, which names the first. Missing fields fall back
    // step by step, so the sentence is complete even for a bare record.
    const Json& f = *fresh.front();
    std::string agent = text_at(f, "agent_name");
    if (agent.empty()) agent = text_at(f, "agent");
    if (agent.empty()) agent = "An agent";
    std::string what = text_at(member(f, "approval"), "summary");
    if (what.empty()) what = text_at(f, "summary");
    if (what.empty()) what = "a change";
    message = _clean(agent + " needs your approval: " + what);
  }
  // fresh points into items, so the message is built before the vector is moved.
  needs = std::move(items);
  if (!needs_seen) needs_seen.emplace();
  // Ids are added and not replaced, so an approval that drops out of one poll and returns in a
  // later one is not announced twice.
  needs_seen->insert(ids.begin(), ids.end());
  draw_bar();
  redraw_inbox();
  if (!message.empty()) {
    notify(message, "Needs you  (Ctrl+I)", Severity::INFORMATION, 10);
    bell();
    notify_desktop(message);
  }
}

void ZarnApp::notify_desktop(const std::string& message) {
  // hard_exit is set by run(), so an app built without it sends nothing to standard output, and
  // neither does one whose output is redirected.
  if (!hard_exit || !support::term::stdout_tty()) return;
  std::string esc = "\x1b]9;zarn: " + _first(message, 120) + "\x07";
  // Written straight to the terminal, apart from the frames. The control sequence draws nothing,
  // so the screen's content is not disturbed.
  ssize_t n = ::write(1, esc.data(), esc.size());
  (void)n;  // a terminal that cannot take it misses one notification
}

// Unlike load, a failure here changes nothing: the sidebar keeps the sessions it had.
void ZarnApp::refresh_chats() {
  workers().run(
      "chats",
      [this](Worker& w) {
        std::vector<Json> rows;
        try {
          rows = _map_entries(member(s.get("/api/me/chats"), "chats"));
        } catch (const std::exception&) {
          return;
        }
        w.call_from_thread([&] {
          chats = _one_line_fields(std::move(rows));
          draw_sessions();
        });
      },
      true);
}

bool ZarnApp::any_running() const {
  for (const auto& [id, v] : views)
    if (v->running) return true;
  return false;
}

// Runs from the 0.2 second timer and from nudge's frames, so the spinner turns faster while text
// streams in.
void ZarnApp::tick() {
  ++_spin;
  if (view && view->running)
    for (Static* w : working_) w->update(working_text(view));
  // The sidebar is rebuilt on every third tick only, as that costs more than updating the working
  // lines of the open session.
  if (any_running() && _spin % 3 == 0) draw_sessions();
}

void ZarnApp::nudge() {
  // Callable from worker threads. The first call sets the flag and posts; later ones return at
  // once until that frame runs, so a burst of events costs one post.
  if (nudged_.exchange(true)) return;
  loop().post([this] {
    // Progress from many streams at once comes faster than a terminal shows
    // frames: at most one such frame every NUDGE_EVERY, the last one never lost.
    auto frame = [this] {
      // Cleared before drawing, so an event that arrives during tick posts another frame and its
      // text is not left waiting.
      nudged_ = false;
      last_nudge_ = clock_.now();
      tick();
    };
    double wait = last_nudge_ + NUDGE_EVERY - clock_.now();
    if (wait > 0)
      loop().set_timer(wait, frame);
    else
      frame();
  });
}

void ZarnApp::action_sidebar() {
  // From now on on_resize leaves the sidebar alone.
  side_set = true;
  side_->set_class("-hidden", !side_->has_class("-hidden"));
}

void ZarnApp::action_search() {
  // Shown before the focus moves, so that the search input is visible when it receives keys.
  side_->set_class("-hidden", false);
  set_focus(search_);
}

void ZarnApp::action_theme() {
  light = !light;
  root().set_class("-light", light);
}

void ZarnApp::action_help() { command("/help"); }

void ZarnApp::action_quit() {
  // A second quit, such as a signal after Ctrl+Q, must not start another exit thread.
  if (quitting) return;
  quitting = true;
  release_all();
  if (hard_exit) {
    // A deadline for the whole process: if the normal way out takes longer than 1.5 seconds, this
    // thread ends it. It captures nothing, so it does not depend on the app still existing.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      std::fflush(stdout);
      _exit(0);
    }).detach();
  }
  App::exit(0);
}

// Wakes each turn that waits for an answer and cancels its stream. The fields change under the
// View's lock before notify_all, so a waiting thread that wakes sees released set and cannot miss
// the signal.
void ZarnApp::release_all() {
  for (auto& [id, v] : views) {
    std::lock_guard lock(v->mu);
    v->waiting.clear();
    v->released = true;
    v->turn.cancel();
    v->cv.notify_all();
  }
}

// ---- run ------------------------------------------------------------------------------

namespace {

// Lends the app a terminal that outlives nothing: run() restores the terminal
// itself before the process ends, whatever the app still holds.
class LentScreen : public Screen {
 public:
  // Only borrows the screen: destroying the app's LentScreen leaves the terminal open, and the
  // real screen must outlive every call made through this one.
  explicit LentScreen(Screen& s) : s_(s) {}
  int width() const override { return s_.width(); }
  int height() const override { return s_.height(); }
  int input_fd() const override { return s_.input_fd(); }
  void read_input(std::vector<Event>& out) override { s_.read_input(out); }
  std::optional<double> pending_timeout() const override { return s_.pending_timeout(); }
  void input_timeout(std::vector<Event>& out) override { s_.input_timeout(out); }
  void present(const Canvas& c) override { s_.present(c); }
  bool update_size() override { return s_.update_size(); }
  void bell() override { s_.bell(); }
  void copy(std::string_view t) override { s_.copy(t); }
  void suspend() override { s_.suspend(); }
  void resume() override { s_.resume(); }
  bool truecolor() const override { return s_.truecolor(); }

 private:
  Screen& s_;
};

}  // namespace

// Returns nothing when the terminal cannot carry the app: TERM unset, empty or "dumb", or a screen
// that fails to open. Once the app has started, this function does not return, because it ends the
// process.
std::optional<int> run(Session& s) {
  const char* term = std::getenv("TERM");
  if (!term || !*term || std::string_view(term) == "dumb") return std::nullopt;
  Json me;
  try {
    // Asked before the terminal is taken over, so a sign-in error prints on the normal screen. The
    // new error keeps the original exit code.
    me = s.get("/api/me");
  } catch (const cli::CliError& e) {
    throw cli::CliError(std::string(e.what()) + ". Sign in first: zarn login", e.code);
  }
  std::unique_ptr<TerminalScreen> terminal;
  try {
    terminal = std::make_unique<TerminalScreen>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Never destroyed: the process ends without waiting for workers in requests.
  auto* app =
      new ZarnApp(std::make_unique<LentScreen>(*terminal), s, text_at(me, "username"), true);
  app->run();
  // Workers may still be inside a request; detaching them means nothing below waits for an answer.
  app->workers().detach_all();
  // Restores the terminal while the app still exists, so from here on nothing may draw through its
  // LentScreen.
  terminal.reset();
  // _exit skips destructors and the flushing of stdio, so buffered output has to be written out
  // first.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace zarn::tui
