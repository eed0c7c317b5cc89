#pragma once
/// The full-screen app: the shell (bar, sessions sidebar, status line, footer,
/// keys, timers, the needs poll) and the sessions it shows (View), their logs,
/// composer and turns. One screen thread owns every widget and field; workers
/// make the requests and hand their results to it.
#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_items.hpp"
#include "cli/client.hpp"
#include "cli/live.hpp"
#include "cli/tui/toolkit/app.hpp"
#include "cli/tui/toolkit/widgets.hpp"
#include "support/interrupt.hpp"
#include "support/json.hpp"

namespace zarn::tui {

using cli::Session;

class TuiChat;
class InboxScreen;

/// The accent colour.
inline constexpr const char* SIGNAL = "#ff5b1f";
/// Seconds between needs polls.
inline constexpr double NEEDS_EVERY = 20;
/// The shortest time between two frames asked for by streaming progress.
inline constexpr double NUDGE_EVERY = 1.0 / 60;
/// The spinner's frames.
inline constexpr std::array<std::string_view, 4> SPIN = {"◐", "◓", "◑", "◒"};

/// One entry of a session's log.
struct Item {
  enum Kind { YOU, NOTE, LINE, STEPS, ANSWER, CHOICE, DECIDED };
  Kind kind = NOTE;
  std::string text;          ///< YOU, NOTE, LINE, ANSWER, CHOICE (the question), DECIDED
  std::string meta;          ///< ANSWER
  std::string conversation;  ///< ANSWER: feedback goes to it
  /// STEPS: the steps as the engine shows them.
  std::vector<cli::Step> steps;
};

/// A turn released without an answer (the app is quitting): it sends nothing further.
struct Released : std::runtime_error {
  Released() : std::runtime_error("released") {}
};

/// One session, shown or not.
struct View : std::enable_shared_from_this<View> {
  Json agent;  ///< "key", "name", ...
  std::string session, title, channel;
  std::vector<Item> items;        ///< screen thread
  std::unique_ptr<TuiChat> chat;  ///< none for a channel session
  bool running = false;           ///< screen thread
  double started = 0;             ///< monotonic seconds
  bool sent = false;              ///< the user sent something in this run

  std::string key() const;
  std::string name() const;

  // Written by the turn's worker, read by the screen: under mu.
  mutable std::mutex mu;
  std::condition_variable cv;
  Json last = Json::object();
  std::shared_ptr<cli::Narrator> live;
  std::string waiting;
  Json answer = Json::object();
  bool raised = false, released = false;
  /// The turn in flight's own token: releasing the session cancels it, so its
  /// requests stop at once.
  support::CancelToken turn;

  std::string waiting_now() const;
  std::shared_ptr<cli::Narrator> narrator() const;
  Json last_answer() const;
};

/// The app. Its operations run on the screen thread unless they say otherwise.
class ZarnApp : public App {
 public:
  ZarnApp(std::unique_ptr<Screen> screen, Session& s, std::string who, bool hard_exit,
          support::Clock& clock = support::clock());
  ~ZarnApp() override;

  Session& s;
  std::string who;
  bool hard_exit;
  std::vector<Json> agents, chats, needs;
  std::map<std::string, std::shared_ptr<View>> views;
  std::shared_ptr<View> view;
  std::optional<std::set<std::string>> needs_seen;
  std::vector<std::string> history;
  size_t hpos = 0;
  std::vector<Json> files;
  bool light = false;
  int _spin = 0;
  bool side_set = false;
  bool quitting = false;
  /// The needs dialog while it is open.
  InboxScreen* inbox = nullptr;
  /// Approvals decided in the needs dialog whose decision is still on its way:
  /// a poll answered before the server had it does not bring them back.
  std::set<std::string> deciding;

  // Shell.
  void on_mount() override;
  bool on_key(const Key& key) override;
  void on_resize(int width, int height) override;
  void on_signal(int sig) override;
  void draw_bar();
  void status(const std::string& text);
  void draw_sessions();
  void load();
  void loaded(std::vector<Json> agents, std::optional<std::vector<Json>> chats);
  void poll_needs();
  void got_needs(std::vector<Json> items);
  void refresh_chats();
  std::string name_of(const std::string& key) const;
  void tick();
  void action_sidebar();
  void action_search();
  void action_theme();
  void action_help();
  void action_quit();
  /// A composer line starting with "/": the command word's action.
  void command(const std::string& line);

  // Commands, palette and dialogs (commands.cpp).
  /// The agent picker; the chosen agent gets a new session.
  void action_agents(const std::string& heading = "Talk to which agent?");
  /// The needs dialog, with the needs polled at once.
  void action_inbox();
  void action_copy();
  /// The text of the shown session's latest answer ("" with none).
  std::string last_answer() const;
  /// The session as a Markdown document.
  std::string export_text(const View& v) const;
  void action_export();
  void action_open();
  /// "/attach PATH": uploads the file on a worker and stages it for the next message.
  void attach(const std::string& path);
  /// "/rename NAME": names the shown session here at once and on the server.
  void rename(const std::string& name);
  /// Worker thread: posts the decision ("approve" or "reject") with the approval's digest.
  Json decide_approval(const Json& approval, const std::string& decision);
  /// A decision from the needs dialog: the item leaves the needs at once.
  void decide_need(const Json& approval, const std::string& decision);
  /// Redraws every open needs dialog from `needs`.
  void redraw_inbox();

  // Sessions.
  std::shared_ptr<View> start(const Json& agent, const std::string& session = "");
  void show(const std::shared_ptr<View>& v);
  void composer_hint();
  void open_chat(const Json& row);
  void opened(const Json& row, const Json& detail);
  void push(const std::shared_ptr<View>& v, Item item);
  void push_note(const std::string& text);
  void asked(const std::shared_ptr<View>& v);
  void answered(const std::shared_ptr<View>& v, const Json& members);
  void submitted(const std::string& text);
  std::optional<Json> agent_by(const std::string& word) const;
  void send(const std::shared_ptr<View>& v, const std::string& text);
  void turn_done(const std::shared_ptr<View>& v);
  Text working_text(const std::shared_ptr<View>& v);
  /// Worker thread: posts the feedback and toasts how it went.
  void send_feedback(const std::shared_ptr<View>& v, const std::string& conversation, bool helpful,
                     const std::string& comment);
  void action_new();
  /// The "Reject with a reason" button: the question stays open for the reason.
  void reject_with_reason(const std::shared_ptr<View>& v);

  // Called from a turn's worker thread.
  /// Runs fn on the screen thread and waits; false when the app is gone.
  bool hand(const std::function<void()>& fn);
  /// Asks on screen and blocks until answered; throws Released when the app quits.
  Json _wait(const std::shared_ptr<View>& v, const std::string& kind, Item item);
  bool wait_choice(const std::shared_ptr<View>& v, const std::string& question);
  std::optional<std::string> wait_text(const std::shared_ptr<View>& v, const std::string& prompt);
  /// Asks for a frame soon (coalesced, at most one every NUDGE_EVERY), as a
  /// streaming turn reports progress.
  void nudge();

  /// The session widgets, for tests.
  ListView& sessions_list() { return *sessions_; }
  Input& composer() { return *msg_; }
  Scroll& log() { return *log_; }

 private:
  support::Clock& clock_;
  Static* bar_ = nullptr;
  Widget* side_ = nullptr;
  Input* search_ = nullptr;
  ListView* sessions_ = nullptr;
  Scroll* log_ = nullptr;
  Label* agent_label_ = nullptr;
  Input* msg_ = nullptr;
  Static* status_ = nullptr;
  Footer* footer_ = nullptr;
  std::vector<Static*> working_;   // the working line(s) in the log
  std::vector<std::string> rows_;  // session id per sidebar row ("" heading, "+" new)
  std::atomic<bool> nudged_{false};
  double last_nudge_ = -1;  // screen thread: when progress last drew a frame
  void build();
  void styles_();
  void render_item(const std::shared_ptr<View>& v, const Item& item);
  void place_working();
  void drop_working();
  void remove_cards();
  bool any_running() const;
  void notify_desktop(const std::string& message);
  /// Releases every session: questions end without an answer, turns are cancelled.
  void release_all();
};

/// `zarn` on a terminal: GET /api/me, then the app until it ends. With a
/// terminal that cannot show the app (TERM unset or "dumb", no screen to set
/// up) nothing is shown and nullopt asks the caller for the line chat. Ends
/// the process itself once the app has run.
std::optional<int> run(Session& s);

/// A step's opened row: its arguments (at most 1200 characters) and result (at
/// most 2400), pretty-printed, and its time; "No details were kept." without any.
std::string _step_details(const Json& step);

/// "now", "{m}m", "{h}h", "{d}d" since an ISO 8601 stamp; "" when unreadable.
std::string _ago(const std::string& stamp, double now_wall);

}  // namespace zarn::tui
