/*
 * Turns events from the screen into calls on widgets and bindings, and draws the result as stacked
 * layers: the base screen, the open dialogs, then the toasts. The loop calls read_screen() and
 * handle_signal(), which feed dispatch(); handlers change state and mark the app dirty, and the
 * loop's after_round hook draws one frame for the whole round. Two stacks move together: modals_
 * holds the dialogs, and saved_focus_ holds for each one the focus to restore when it closes.
 * Removed dialogs and retired widgets wait in graveyard_ until no dispatch() is running, because
 * their own code may still be on the call stack.
 */
#include "cli/tui/toolkit/app.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "cli/tui/toolkit/palette.hpp"
#include "cli/tui/toolkit/signals.hpp"
#include "cli/tui/toolkit/widgets.hpp"
#include "support/term_text.hpp"

namespace zarn::tui {
namespace {

// The base screen's type, for style sheets.
class BaseScreen : public Widget {
 public:
  using Widget::Widget;
  const char* type() const override { return "Screen"; }
};

class ToastView : public Widget {
 public:
  ToastView(const ToastInfo& t) : info(t) {
    if (t.severity == Severity::WARNING) add_class("-warning");
    if (t.severity == Severity::ERROR) add_class("-error");
  }
  const char* type() const override { return "Toast"; }
  ToastInfo info;
  // Must wrap exactly as render() does, since this height decides how many rows the box gets. A
  // titled message that wraps to 2 lines needs 1 + 2 = 3 rows.
  int content_height(int width) override {
    return (info.title.empty() ? 0 : 1) + int(wrap(Text::plain(info.message), width).size());
  }
  void render(Canvas& c, const Rect& in, const Style& st) override {
    int y = in.y;
    if (!info.title.empty()) {
      Look t = app() ? app()->styles().resolve_part(*this, "ToastTitle", {}) : Look{};
      c.text(in.x, y++, Text::plain(info.title), in.w, st.over(t.style));
    }
    for (const Text& l : wrap(Text::plain(info.message), in.w)) c.text(in.x, y++, l, in.w, st);
  }
};

// A widget counts as within itself, and a null w gives false.
bool _within(const Widget* w, const Widget* ancestor) {
  for (; w; w = w->parent())
    if (w == ancestor) return true;
  return false;
}

// Collects in pre-order, a parent before its children, and this becomes the Tab order. A widget
// that is not displayed hides its whole subtree from the focus.
void _focusables(Widget& w, std::vector<Widget*>& out) {
  if (!w.look().display) return;
  if (w.focusable()) out.push_back(&w);
  for (auto& c : w.children()) _focusables(*c, out);
}

std::vector<std::string> _specs(const Key& k) {
  std::vector<std::string> out{k.spec()};
  // Terminals send the same byte for these pairs.
  if (out[0] == "tab") out.push_back("ctrl+i");
  if (out[0] == "enter") out.push_back("ctrl+m");
  return out;
}

}  // namespace

// ---- Key

std::string Key::spec() const {
  std::string s;
  if (ctrl) s += "ctrl+";
  if (alt) s += "alt+";
  if (shift) s += "shift+";
  return s + name;
}

// Modifiers are stripped in whatever order they come, so "shift+ctrl+x" parses, though spec()
// writes it back as "ctrl+shift+x". The size checks leave a bare "ctrl+" as a name, while "ctrl++"
// becomes Ctrl with the name "+".
Key Key::parse(std::string_view spec) {
  Key k;
  std::string s(spec);
  while (true) {
    if (s.rfind("ctrl+", 0) == 0 && s.size() > 5) {
      k.ctrl = true;
      s.erase(0, 5);
    } else if (s.rfind("alt+", 0) == 0 && s.size() > 4) {
      k.alt = true;
      s.erase(0, 4);
    } else if (s.rfind("shift+", 0) == 0 && s.size() > 6) {
      k.shift = true;
      s.erase(0, 6);
    } else {
      break;
    }
  }
  k.name = s;
  size_t i = 0;
  // next_code_point moves i forward, so i == s.size() holds only when the name is a single code
  // point: "a" gets a text, "enter" does not. Names that start with a control byte get none
  // either.
  if (!k.ctrl && !k.alt && !s.empty() && (next_code_point(s, i), i == s.size()) &&
      static_cast<unsigned char>(s[0]) >= 0x20)
    k.text = s;
  if (s == "space" && !k.ctrl && !k.alt) k.text = " ";
  return k;
}

// ---- ModalScreen

void ModalScreen::dismiss() {
  // Does nothing unless this dialog is on top, so a late or repeated call cannot close another
  // one.
  if (App* a = app(); a && a->top_screen() == this) a->pop_screen();
}

bool ModalScreen::on_key(const Key& key) {
  if (key.spec() == "escape") {
    dismiss();
    return true;
  }
  return false;
}

// ---- App

App::App(std::unique_ptr<Screen> screen, support::Clock& clock)
    : screen_(std::move(screen)), loop_(clock), workers_(loop_) {
  add_default_styles(sheet_);
  root_ = std::make_unique<BaseScreen>();
  adopt(*root_, this);
  toast_layer_ = std::make_unique<Vertical>("toasts");
  adopt(*toast_layer_, this);
  loop_.after_round = [this] {
    // While an event is being handled the graveyard is kept, as the running handler may belong to
    // a widget in it.
    if (dispatching_ == 0) graveyard_.clear();
    if (dirty_) draw();
  };
}

App::~App() {
  // The workers are joined before the destructor body ends, while every member they might reach
  // through the app still exists. Only then are the layers detached from the app.
  loop_.stop();
  workers_.join_all();
  for (auto& m : modals_) adopt(*m, nullptr);
  adopt(*root_, nullptr);
  adopt(*toast_layer_, nullptr);
}

void App::bind(std::string key, std::string label, std::function<void()> action, bool show,
               bool priority) {
  // Keeps one binding per key string. The comparison is textual and run_binding() matches against
  // Key::spec(), so keys must be written with modifiers in the order ctrl, alt, shift.
  std::erase_if(bindings_, [&](const Binding& b) { return b.key == key; });
  bindings_.push_back({std::move(key), std::move(label), std::move(action), show, priority});
  request_redraw();
}

std::vector<FooterKey> App::footer_keys() const {
  std::vector<FooterKey> out;
  for (const auto& b : bindings_)
    if (b.show) out.push_back({b.key, b.label});
  return out;
}

Widget& App::layer() { return modals_.empty() ? *root_ : *modals_.back(); }

ModalScreen* App::top_screen() { return modals_.empty() ? nullptr : modals_.back().get(); }

void App::push_screen(std::unique_ptr<ModalScreen> screen) {
  // One entry per dialog, pushed even when nothing is focused, so that both stacks keep the same
  // depth. The dialog must be in modals_ before set_focus() below, which otherwise would not
  // accept a widget inside it.
  saved_focus_.push_back(focused_);
  ModalScreen* m = screen.get();
  adopt(*m, this);
  modals_.push_back(std::move(screen));
  Widget* first = m->initial_focus;
  if (!first) {
    std::vector<Widget*> fs;
    _focusables(*m, fs);
    if (!fs.empty()) first = fs[0];
  }
  set_focus(first);
  request_redraw();
}

void App::pop_screen() {
  if (modals_.empty()) return;
  std::unique_ptr<ModalScreen> m = std::move(modals_.back());
  modals_.pop_back();
  Widget* back = saved_focus_.empty() ? nullptr : saved_focus_.back();
  // Popped before set_focus(back), which checks against the dialog that is now on top and may
  // write to that dialog's own entry.
  if (!saved_focus_.empty()) saved_focus_.pop_back();
  if (focused_ && _within(focused_, m.get())) {
    focused_->focused_ = false;
    focused_ = nullptr;
  }
  set_focus(back);
  // The callback is moved out and runs last, when the stacks and the focus are settled, so it can
  // open another dialog.
  std::function<void()> done = std::move(m->on_dismiss);
  // Kept until the round ends: the dialog's own code may still be running.
  adopt(*m, nullptr);
  graveyard_.push_back(std::move(m));
  request_redraw();
  if (done) done();
}

void App::set_focus(Widget* w) {
  if (w && !modals_.empty() && !_within(w, modals_.back().get())) {
    // Under an open dialog (a worker's result showing a session, say): the
    // widget takes the focus once the dialog has closed, not the keys meant for it.
    saved_focus_.back() = w;
    return;
  }
  if (w == focused_) return;
  if (focused_) {
    focused_->focused_ = false;
    focused_->on_focus(false);
  }
  focused_ = w;
  if (w) {
    w->focused_ = true;
    w->on_focus(true);
    // Goes from the nearest ancestor outwards, so nested scrolling containers each get to bring
    // the widget into view.
    for (Widget* p = w->parent(); p; p = p->parent()) p->reveal(*w);
  }
  request_redraw();
}

void App::focus_next(int direction) {
  std::vector<Widget*> fs;
  _focusables(layer(), fs);
  if (fs.empty()) return;
  auto it = std::find(fs.begin(), fs.end(), focused_);
  // With no current focus, forward starts at the first widget and backward at the last. For three
  // widgets and direction -1, i is 0, and ((0 - 1) % 3 + 3) % 3 = 2; the added n is needed because
  // % keeps the negative sign.
  long i = it == fs.end() ? (direction > 0 ? -1 : 0) : long(it - fs.begin());
  long n = long(fs.size());
  set_focus(fs[size_t(((i + direction) % n + n) % n)]);
}

void App::retire(std::unique_ptr<Widget> w) {
  if (w) graveyard_.push_back(std::move(w));
}

void App::forget(Widget& w) {
  // bubble() compares this counter before and after each handler to notice that the tree has
  // changed.
  ++removals_;
  if (focused_ && _within(focused_, &w)) {
    focused_->focused_ = false;
    focused_ = nullptr;
  }
  // Entries are set to null, not erased, to keep one per dialog. The parent links must still be
  // intact here, since _within() climbs them.
  for (auto& s : saved_focus_)
    if (s && _within(s, &w)) s = nullptr;
}

void App::notify(std::string message, std::string title, Severity severity, double seconds) {
  double until = loop_.clock().now() + seconds;
  // A toast is one message, wrapped to its box: line feeds in it (a server's text) are spaces.
  toasts_.push_back(
      {support::safe_text(message, false), support::safe_text(title, false), severity, until});
  // Each toast sets its own timer, but a firing removes every toast that is due, so a later timer
  // may find nothing left to do.
  loop_.set_timer(seconds, [this] { expire_toasts(); });
  request_redraw();
}

void App::expire_toasts() {
  double now = loop_.clock().now();
  size_t before = toasts_.size();
  std::erase_if(toasts_, [&](const ToastInfo& t) { return t.until <= now; });
  if (toasts_.size() != before) request_redraw();
}

void App::bell() { screen_->bell(); }

void App::copy_to_clipboard(std::string_view text) { screen_->copy(text); }

void App::set_palette(std::unique_ptr<PaletteProvider> provider) {
  palette_ = std::move(provider);
  // Not a priority binding, so the focused widget sees Ctrl+P first, and it does not run while a
  // dialog is open.
  bind(
      "ctrl+p", "Commands", [this] { open_palette(); }, false, false);
}

void App::open_palette() {
  if (!palette_) return;
  // The cast of a null top screen gives null, so this only stops a second palette from opening
  // over the first.
  if (dynamic_cast<CommandPalette*>(top_screen())) return;
  push_screen(std::make_unique<CommandPalette>(palette_->entries()));
}

void App::place_toasts(int w, int h) {
  toast_layer_->clear();
  for (const auto& t : toasts_) toast_layer_->mount(std::make_unique<ToastView>(t));
  // On 80 columns the box is min(50, 78) = 50 wide and starts at 80 - 50 - 1 = 29, leaving the
  // last column free.
  int tw = std::min(50, std::max(10, w - 2));
  // Newest at the bottom, stacked upwards from the bottom right.
  int y = h - 1;
  auto& kids = toast_layer_->children();
  for (size_t i = kids.size(); i-- > 0;) {
    Widget& k = *kids[i];
    int th = k.box_height(tw);
    y -= th;
    // No room left: y is not reset, so the older toasts after this one are hidden as well.
    if (y < 0) {
      k.arrange({0, 0, 0, 0}, false);
      continue;
    }
    k.arrange({w - tw - 1, y, tw, th}, true);
  }
}

void App::draw() {
  // Cleared first, so a redraw requested while drawing is kept for the next round.
  dirty_ = false;
  int w = screen_->width(), h = screen_->height();
  if (canvas_.width() != w || canvas_.height() != h) canvas_.resize(w, h);
  canvas_.set_clip({0, 0, w, h});
  canvas_.fill({0, 0, w, h}, Style{});
  canvas_.cursor_visible = false;
  Rect all{0, 0, w, h};
  root_->arrange(all, true);
  root_->paint(canvas_, all, Style{});
  for (auto& m : modals_) {
    // The layers below are dimmed, and their cursor hidden.
    canvas_.set_clip(all);
    canvas_.tint(all, Style{{}, {}, DIM});
    canvas_.cursor_visible = false;
    const Look& l = m->look();
    int bw = l.width.kind == Size::CONTENT ? m->box_width() : l.width.resolve(w);
    if (bw < 0) bw = w - 4;
    // Leaves a column on each side where possible. The inner max keeps the upper bound at 1 or
    // more on very narrow screens, as std::clamp needs ordered bounds.
    bw = std::clamp(bw, 1, std::max(1, w - 2));
    int bh = l.height.kind == Size::CELLS     ? l.height.value
             : l.height.kind == Size::PERCENT ? h * l.height.value / 100
                                              : m->box_height(bw);
    int cap = l.max_height.resolve(h);
    if (cap >= 0) bh = std::min(bh, cap);
    bh = std::clamp(bh, 1, h);
    Rect box{(w - bw) / 2, (h - bh) / 2, bw, bh};
    m->arrange(box, true);
    m->paint(canvas_, all, Style{});
  }
  // Placed and painted after the dialogs, so toasts lie on top and are not dimmed.
  place_toasts(w, h);
  for (auto& t : toast_layer_->children()) t->paint(canvas_, all, Style{});
  canvas_.set_clip(all);
  screen_->present(canvas_);
}

bool App::run_binding(const Key& key, bool priority) {
  // The key's own spec is tried against all bindings before its alias, so a "tab" binding beats a
  // "ctrl+i" one. A match with an empty action still uses up the key.
  for (const std::string& s : _specs(key)) {
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
      if (it->priority != priority || it->key != s) continue;
      auto action = it->action;  // the action may rebind
      if (action) action();
      return true;
    }
  }
  return false;
}

bool App::bubble(Widget* w, const std::function<bool(Widget&)>& offer) {
  while (w) {
    Widget* up = w->parent();
    uint64_t before = removals_;
    if (offer(*w) || removals_ != before) return true;
    w = up;
  }
  return false;
}

void App::dispatch(const Event& e) {
  if (dispatching_ == 0) graveyard_.clear();
  ++dispatching_;
  // Lowers the count on every way out, including an exception; a count left too high would keep
  // the graveyard from being cleared.
  struct Depth {
    int& n;
    ~Depth() { --n; }
  } depth{dispatching_};
  switch (e.kind) {
    case Event::KEY: {
      const Key& k = e.key;
      if (run_binding(k, true)) break;
      if (on_key(k)) break;
      bool used = bubble(focused_, [&](Widget& w) { return w.on_key(k); });
      // Reaches the dialog even when nothing in it has the focus, so Escape still closes it.
      if (!used && !modals_.empty()) used = modals_.back()->on_key(k);
      if (used) break;
      if (modals_.empty() && run_binding(k, false)) break;
      if (!modals_.empty() && k.spec() == "ctrl+p") break;
      std::string s = k.spec();
      if (s == "tab")
        focus_next(1);
      else if (s == "shift+tab")
        focus_next(-1);
      else if (s == "ctrl+z")
        handle_signal(SIGTSTP);
      break;
    }
    case Event::PASTE:
      bubble(focused_, [&](Widget& w) { return w.on_paste(e.text); });
      break;
    case Event::MOUSE: {
      Widget* target = layer().hit(e.mouse.x, e.mouse.y);
      if (!target) break;
      if (e.mouse.kind == Mouse::WHEEL_UP || e.mouse.kind == Mouse::WHEEL_DOWN) {
        int lines = e.mouse.kind == Mouse::WHEEL_UP ? -3 : 3;
        bubble(target, [&](Widget& w) { return w.on_wheel(lines); });
        break;
      }
      if (e.mouse.kind != Mouse::PRESS || e.mouse.button != 0) break;
      // The nearest focusable ancestor takes the focus before the click is delivered. A click with
      // none leaves the focus where it was.
      for (Widget* w = target; w; w = w->parent())
        if (w->focusable()) {
          set_focus(w);
          break;
        }
      bubble(target, [&](Widget& w) {
        // Each widget gets the position relative to its own content: a click at column 12 on
        // content starting at 10 arrives as 2. It can be negative on a border.
        return w.on_click(e.mouse.x - w.content().x, e.mouse.y - w.content().y);
      });
      break;
    }
    case Event::RESIZE:
      on_resize(e.width, e.height);
      break;
  }
  request_redraw();
}

void App::read_screen() {
  std::vector<Event> evs;
  screen_->read_input(evs);
  for (const auto& e : evs) {
    if (loop_.stopped()) break;
    dispatch(e);
  }
  // New input makes the old deadline obsolete; a fresh timer is set below if the screen still asks
  // for one.
  if (input_timer_) {
    loop_.cancel(input_timer_);
    input_timer_ = 0;
  }
  if (auto t = screen_->pending_timeout()) {
    input_timer_ = loop_.set_timer(*t, [this] {
      input_timer_ = 0;
      std::vector<Event> more;
      screen_->input_timeout(more);
      for (const auto& e : more) dispatch(e);
    });
  }
}

void App::handle_signal(int sig) {
  if (sig == SIGWINCH) {
    if (screen_->update_size())
      dispatch({Event::RESIZE, {}, {}, {}, screen_->width(), screen_->height()});
  } else if (sig == SIGTSTP) {
    screen_->suspend();
    // SIGSTOP cannot be caught, whereas SIGTSTP would only land in the signal pipe again.
    // Execution continues from here after SIGCONT, so resume() can run twice for one stop.
    kill(getpid(), SIGSTOP);
    // Running again: SIGCONT may have come first, or may come after.
    screen_->resume();
    screen_->update_size();
    request_redraw();
  } else if (sig == SIGCONT) {
    screen_->resume();
    screen_->update_size();
    request_redraw();
  } else {
    on_signal(sig);
  }
}

// The usual shell convention: SIGINT (2) gives 130, SIGTERM (15) gives 143.
void App::on_signal(int sig) { exit(128 + sig); }

int App::run(bool own_signals) {
  std::unique_ptr<SignalPipe> pipe;
  if (own_signals) {
    pipe = std::make_unique<SignalPipe>(
        std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP, SIGCONT});
    loop_.watch(pipe->fd(), [this, p = pipe.get()] {
      for (int s : p->drain()) handle_signal(s);
    });
  }
  if (screen_->input_fd() >= 0) loop_.watch(screen_->input_fd(), [this] { read_screen(); });
  // Runs before the first draw, so widgets mounted here appear in the first frame.
  on_mount();
  draw();
  loop_.run();
  // Must come before pipe is destroyed at return, because the watch callback holds a raw pointer
  // to it.
  if (pipe) loop_.unwatch(pipe->fd());
  if (screen_->input_fd() >= 0) loop_.unwatch(screen_->input_fd());
  return status_;
}

void App::exit(int status) {
  status_ = status;
  loop_.stop();
}

}  // namespace zarn::tui
