#pragma once
/// The app frame: the screen and its loop, layers of widgets (the base
/// screen, modal dialogs, toasts), focus, key bindings, the bell, the
/// clipboard and the command palette.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/tui/toolkit/loop.hpp"
#include "cli/tui/toolkit/screen.hpp"
#include "cli/tui/toolkit/style.hpp"
#include "cli/tui/toolkit/widget.hpp"

namespace zarn::tui {

class App;
class PaletteProvider;

/// A dialog over the app: its box sized by its look (width, height, maximum
/// height) and centred; the rest of the screen is dimmed. Esc closes it.
class ModalScreen : public Widget {
 public:
  using Widget::Widget;
  const char* type() const override { return "ModalScreen"; }
  /// Closes it: the app takes it off and on_dismiss runs.
  void dismiss();
  std::function<void()> on_dismiss;
  bool on_key(const Key& key) override;
  /// The widget to focus when it opens (the first focusable one when none).
  Widget* initial_focus = nullptr;
};

enum class Severity { INFORMATION, WARNING, ERROR };

/// How long a toast shows when no duration is given.
inline constexpr double DEFAULT_TOAST_SECONDS = 5.0;

/// A toast as the app keeps it.
struct ToastInfo {
  std::string message, title;
  Severity severity;
  double until;  // on the loop's clock
};

/// A key binding: a key spec ("ctrl+q", "f1"), its footer label, the action,
/// whether the footer shows it, and whether it acts before the focused widget.
struct Binding {
  std::string key, label;
  std::function<void()> action;
  bool show = false, priority = false;
};

class App {
 public:
  explicit App(std::unique_ptr<Screen> screen, support::Clock& clock = support::clock());
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Screen& screen() { return *screen_; }
  EventLoop& loop() { return loop_; }
  Workers& workers() { return workers_; }
  StyleSheet& styles() { return sheet_; }
  /// The base screen (type "Screen"): the app's own widgets go here.
  Widget& root() { return *root_; }

  /// Adds a binding (a later one for the same key wins).
  void bind(std::string key, std::string label, std::function<void()> action, bool show = false,
            bool priority = false);
  const std::vector<Binding>& bindings() const { return bindings_; }
  /// The footer's keys: the bindings marked as shown, in order.
  std::vector<struct FooterKey> footer_keys() const;

  /// Opens a dialog on top and focuses inside it.
  void push_screen(std::unique_ptr<ModalScreen> screen);
  /// Closes the top dialog (its on_dismiss runs); the focus goes back.
  void pop_screen();
  ModalScreen* top_screen();
  size_t dialogs() const { return modals_.size(); }

  Widget* focused() const { return focused_; }
  /// Moves the focus (none clears it); the widget is scrolled into view.
  void set_focus(Widget* w);
  /// Tab and Shift+Tab: the next or previous focusable widget of the top layer.
  void focus_next(int direction = 1);

  /// Shows a toast for `seconds`.
  void notify(std::string message, std::string title = {},
              Severity severity = Severity::INFORMATION, double seconds = DEFAULT_TOAST_SECONDS);
  const std::vector<ToastInfo>& toasts() const { return toasts_; }
  void bell();
  void copy_to_clipboard(std::string_view text);

  /// The palette's entries come from here; Ctrl+P opens it.
  void set_palette(std::unique_ptr<PaletteProvider> provider);
  void open_palette();

  /// Asks for a frame after the current round.
  void request_redraw() { dirty_ = true; }
  /// Lays out and draws every layer and shows the result.
  void draw();
  /// Handles one input event as the loop would.
  void dispatch(const Event& event);
  /// Watches a descriptor on the screen thread (a signal pipe of the caller's).
  void watch(int fd, std::function<void()> on_ready) { loop_.watch(fd, std::move(on_ready)); }

  /// Mounts, draws and runs until exit(); returns its status. With
  /// own_signals, SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP and SIGCONT are
  /// caught through a pipe the loop watches.
  int run(bool own_signals = true);
  void exit(int status = 0);
  /// A signal that arrived (run's pipe, or the caller's): resizes, suspends
  /// and resumes itself; the rest goes to on_signal.
  void handle_signal(int sig);

  // Hooks.
  virtual void on_mount() {}
  /// A key after the priority bindings and before the focused widget.
  virtual bool on_key(const Key& key) { return false; }
  virtual void on_resize(int width, int height) {}
  /// SIGINT, SIGTERM, SIGHUP: by default the app ends with 128 + the signal.
  virtual void on_signal(int sig);

  /// A widget leaves the tree: the focus lets go of it.
  void forget(Widget& w);
  /// Keeps a removed widget until the current event and round are over: the
  /// handler that removed it may still be running in it.
  void retire(std::unique_ptr<Widget> w);

 private:
  std::unique_ptr<Screen> screen_;
  EventLoop loop_;
  Workers workers_;
  StyleSheet sheet_;
  std::unique_ptr<Widget> root_;
  std::vector<std::unique_ptr<ModalScreen>> modals_;
  std::vector<std::unique_ptr<Widget>> graveyard_;
  uint64_t removals_ = 0;  // widgets taken out of the tree so far
  int dispatching_ = 0;    // dispatch() calls in progress
  std::vector<Widget*> saved_focus_;
  std::unique_ptr<Widget> toast_layer_;
  std::vector<ToastInfo> toasts_;
  std::vector<Binding> bindings_;
  std::unique_ptr<PaletteProvider> palette_;
  Widget* focused_ = nullptr;
  Canvas canvas_;
  bool dirty_ = true;
  int status_ = 0;
  EventLoop::TimerId input_timer_ = 0;
  Widget& layer();
  bool run_binding(const Key& key, bool priority);
  /// Offers an event to w, then to its ancestors, until one takes it. A
  /// handler that took widgets out of the tree ends the walk (the chain above
  /// it may be gone), and the event counts as taken.
  bool bubble(Widget* w, const std::function<bool(Widget&)>& offer);
  void expire_toasts();
  void place_toasts(int w, int h);
  void read_screen();
};

}  // namespace zarn::tui
