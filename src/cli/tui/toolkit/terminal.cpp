/*
 * Drives a real terminal through termpaint, whose functions are reached by the table _tp. The
 * constructor puts the terminal in raw mode, installs crash handlers, asks the terminal what it is
 * and sets up the full screen; the destructor restores it. Bytes from read_input() go into
 * termpaint, which calls back into State::on_event(), and that appends to the vector `sink` points
 * at during the call. Termpaint's output gathers in State::out until a flush. present() passes on
 * changed cells, and for a terminal that stayed silent at start-up it writes them itself between
 * full repaints.
 */
#include "cli/tui/toolkit/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "cli/tui/toolkit/termpaint_api.hpp"

namespace zarn::tui {
namespace {

// Set by the first screen that opens; every call below runs after that.
const TermpaintApi* _tp = nullptr;

// A pasted text larger than this is cut: the terminal is outside input.
constexpr size_t PASTE_CAP = 8u << 20;

// What a crash handler needs, in plain storage it can read without locks.
int _rescue_fd = -1;
struct termios _rescue_termios;
char _rescue_seq[1024];
volatile size_t _rescue_len = 0;

// Sticks to calls allowed in a signal handler: write, tcsetattr, signal and raise. With the
// default action back in place, the raised signal still ends the process the way the crash would
// have.
void _on_crash(int sig) {
  if (_rescue_fd >= 0) {
    if (_rescue_len) (void)!write(_rescue_fd, _rescue_seq, _rescue_len);
    tcsetattr(_rescue_fd, TCSANOW, &_rescue_termios);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// State::old_crash has one slot for each of these five; a signal added here needs another slot
// there.
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

}  // namespace

struct TerminalScreen::State {
  termpaint_integration integ{};  // first: termpaint hands back this address
  int fd = -1;
  bool own_fd = false;
  struct termios orig {};
  termpaint_terminal* term = nullptr;
  termpaint_surface* surface = nullptr;
  termpaintx_ttyrescue* rescue = nullptr;
  std::string out;  // bytes waiting for flush
  bool bad = false;
  // Set when termpaint asks to be called back after a pause. The start-up loop and input_timeout()
  // clear it and make the call; pending_timeout() reports it to the loop.
  bool want_callback = false;
  int w = 80, h = 24;
  Canvas last;
  // Makes the next present() send every cell, whatever `last` holds.
  bool full = true;
  // A terminal that never answered the start-up questions: termpaint repaints
  // such a one whole on every flush, so between full repaints the changed
  // cells are sent from here, placed with plain cursor moves.
  bool undetected = false;
  bool suspended = false;
  // Null except during read_input() and input_timeout(). on_event() drops what arrives while it is
  // null, so keys typed during the start-up questions make no events.
  std::vector<Event>* sink = nullptr;
  std::string paste;
  bool pasting = false;
  struct sigaction old_crash[5]{};

  // Carries on after partial writes, retries at once on EINTR and waits up to 100 ms at a time for
  // room on EAGAIN. Another error sets `bad`, which turns later writes into no-ops and is reported
  // to termpaint by _cb_bad().
  void write_all(const char* p, size_t n) {
    while (n > 0 && !bad) {
      ssize_t k = ::write(fd, p, n);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd pf{fd, POLLOUT, 0};
          poll(&pf, 1, 100);
          continue;
        }
        bad = true;
        return;
      }
      p += k;
      n -= size_t(k);
    }
  }
  void flush_out() {
    write_all(out.data(), out.size());
    out.clear();
  }
  void feed(const char* data, size_t n) {
    _tp->termpaint_terminal_add_input_data(term, data, unsigned(n));
  }
  void on_event(termpaint_event* ev);
  // Keeps the size known so far when the call fails or reports zero; before the first success that
  // is 80 by 24.
  void read_size() {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      w = ws.ws_col;
      h = ws.ws_row;
    }
  }
};

namespace {

// The cast holds only while `integ` is the first member of State; a field placed before it would
// make the callbacks work on wrong addresses.
TerminalScreen::State* _state(termpaint_integration* i) {
  return reinterpret_cast<TerminalScreen::State*>(i);
}

// Releases only what termpaint keeps inside the integration; the State around it belongs to the
// screen's unique_ptr.
void _cb_free(termpaint_integration* i) { _tp->termpaint_integration_deinit(i); }
void _cb_write(termpaint_integration* i, const char* d, int n) {
  _state(i)->out.append(d, size_t(n));
}
void _cb_flush(termpaint_integration* i) { _state(i)->flush_out(); }
bool _cb_bad(termpaint_integration* i) { return _state(i)->bad; }
void _cb_request(termpaint_integration* i) { _state(i)->want_callback = true; }
// Termpaint now waits for an answer, so the question must not stay in the buffer.
void _cb_awaiting(termpaint_integration* i) { _state(i)->flush_out(); }
void _cb_restore(termpaint_integration* i, const char* d, int n) {
  // The crash handler's copy holds at most 1024 bytes; the rescue helper, once started, gets the
  // whole sequence.
  size_t len = std::min(size_t(n), sizeof _rescue_seq);
  // Zero while the copy is under way: a handler that finds zero skips the sequence and restores
  // only the terminal settings.
  _rescue_len = 0;
  std::memcpy(_rescue_seq, d, len);
  _rescue_len = len;
  if (_state(i)->rescue) _tp->termpaintx_ttyrescue_update(_state(i)->rescue, d, n);
}
void _cb_event(void* user, termpaint_event* ev) {
  static_cast<TerminalScreen::State*>(user)->on_event(ev);
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string _lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return o;
}

// SGR for a cell, from a reset: the attributes termpaint is given, and the colours.
void _sgr(std::string& out, const Style& st, bool truecolor) {
  // The leading 0 clears what the previous cell had set, so each sequence stands alone. Bold with
  // foreground #ff5b1f in true colour gives ESC[0;1;38;2;255;91;31m.
  out += "\x1b[0";
  if (st.attrs & BOLD) out += ";1";
  if (st.attrs & ITALIC) out += ";3";
  if (st.attrs & UNDERLINE) out += ";4";
  if (st.attrs & REVERSE) out += ";7";
  if (st.attrs & STRIKE) out += ";9";
  for (const auto& [c, base] : {std::pair{&st.fg, 38}, std::pair{&st.bg, 48}}) {
    if (!c->set) continue;
    out += ";" + std::to_string(base);
    if (truecolor)
      out += ";2;" + std::to_string(c->r()) + ";" + std::to_string(c->g()) + ";" +
             std::to_string(c->b());
    else
      out += ";5;" + std::to_string(to_256(*c));
  }
  out += 'm';
}

// The terminal counts from 1 and wants the row first: x 4, y 2 becomes ESC[3;5H.
void _move(std::string& out, int x, int y) {
  out += "\x1b[" + std::to_string(y + 1) + ";" + std::to_string(x + 1) + "H";
}

unsigned _colour(const Colour& c, bool truecolor, bool fg) {
  if (!c.set) return TERMPAINT_DEFAULT_COLOR;
  if (truecolor) return TERMPAINT_RGB_COLOR(c.r(), c.g(), c.b());
  return TERMPAINT_INDEXED_COLOR + unsigned(to_256(c));
}

}  // namespace

void TerminalScreen::State::on_event(termpaint_event* ev) {
  if (!sink) return;
  auto mods = [](Key& k, int m) {
    k.ctrl = m & TERMPAINT_MOD_CTRL;
    k.alt = m & TERMPAINT_MOD_ALT;
    k.shift = m & TERMPAINT_MOD_SHIFT;
  };
  switch (ev->type) {
    case TERMPAINT_EV_CHAR: {
      Event e;
      e.kind = Event::KEY;
      std::string ch(ev->c.string, ev->c.length);
      mods(e.key, ev->c.modifier);
      e.key.shift = false;  // the character already says it
      // With Ctrl or Alt the name is lowered, so "A" and "a" give the same key, and no text is
      // set. A plain "A" keeps its case as both name and text.
      e.key.name = (e.key.ctrl || e.key.alt) ? _lower(ch) : ch;
      if (!e.key.ctrl && !e.key.alt) e.key.text = ch;
      if (ch == " " && (e.key.ctrl || e.key.alt)) e.key.name = "space";
      sink->push_back(std::move(e));
      break;
    }
    case TERMPAINT_EV_KEY: {
      struct Name {
        // A pointer to a member of the function table: the functions are known only once the table
        // is loaded, so the list names the slots and calls through _tp.
        decltype(&::termpaint_input_enter) TermpaintApi::*atom;
        const char* name;
      };
      static const Name NAMES[] = {
          {&TermpaintApi::termpaint_input_enter, "enter"},
          {&TermpaintApi::termpaint_input_numpad_enter, "enter"},
          {&TermpaintApi::termpaint_input_space, "space"},
          {&TermpaintApi::termpaint_input_tab, "tab"},
          {&TermpaintApi::termpaint_input_backspace, "backspace"},
          {&TermpaintApi::termpaint_input_delete, "delete"},
          {&TermpaintApi::termpaint_input_end, "end"},
          {&TermpaintApi::termpaint_input_home, "home"},
          {&TermpaintApi::termpaint_input_insert, "insert"},
          {&TermpaintApi::termpaint_input_page_down, "pagedown"},
          {&TermpaintApi::termpaint_input_page_up, "pageup"},
          {&TermpaintApi::termpaint_input_arrow_down, "down"},
          {&TermpaintApi::termpaint_input_arrow_up, "up"},
          {&TermpaintApi::termpaint_input_arrow_left, "left"},
          {&TermpaintApi::termpaint_input_arrow_right, "right"},
          {&TermpaintApi::termpaint_input_escape, "escape"},
          {&TermpaintApi::termpaint_input_f1, "f1"},
          {&TermpaintApi::termpaint_input_f2, "f2"},
          {&TermpaintApi::termpaint_input_f3, "f3"},
          {&TermpaintApi::termpaint_input_f4, "f4"},
          {&TermpaintApi::termpaint_input_f5, "f5"},
          {&TermpaintApi::termpaint_input_f6, "f6"},
          {&TermpaintApi::termpaint_input_f7, "f7"},
          {&TermpaintApi::termpaint_input_f8, "f8"},
          {&TermpaintApi::termpaint_input_f9, "f9"},
          {&TermpaintApi::termpaint_input_f10, "f10"},
          {&TermpaintApi::termpaint_input_f11, "f11"},
          {&TermpaintApi::termpaint_input_f12, "f12"},
      };
      for (const auto& n : NAMES) {
        // Compares pointers, not strings: termpaint gives each key one fixed address. A key
        // missing from the list makes no event.
        if (ev->key.atom != (_tp->*n.atom)()) continue;
        Event e;
        e.kind = Event::KEY;
        e.key.name = n.name;
        mods(e.key, ev->key.modifier);
        if (e.key.name == "space" && !e.key.ctrl && !e.key.alt) e.key.text = " ";
        sink->push_back(std::move(e));
        break;
      }
      break;
    }
    case TERMPAINT_EV_PASTE: {
      // A paste may come in several pieces; the first one clears what an unfinished paste left
      // behind.
      if (ev->paste.initial) {
        paste.clear();
        pasting = true;
      }
      // Past the cap the pieces are dropped, but the final one still sends the event with what was
      // kept.
      if (paste.size() < PASTE_CAP)
        paste.append(ev->paste.string,
                     std::min(size_t(ev->paste.length), PASTE_CAP - paste.size()));
      if (ev->paste.final) {
        pasting = false;
        sink->push_back(Event::of_paste(std::move(paste)));
        // A moved-from string has no promised content, so it is emptied before the next paste.
        paste.clear();
      }
      break;
    }
    case TERMPAINT_EV_MOUSE: {
      Event e;
      e.kind = Event::MOUSE;
      e.mouse.x = ev->mouse.x;
      e.mouse.y = ev->mouse.y;
      int b = ev->mouse.button;
      if (b == 4 || b == 5) {
        // Buttons 4 and 5 are the wheel; taking only the press gives one event per step.
        if (ev->mouse.action != TERMPAINT_MOUSE_PRESS) break;
        e.mouse.kind = b == 4 ? Mouse::WHEEL_UP : Mouse::WHEEL_DOWN;
      } else {
        e.mouse.kind = ev->mouse.action == TERMPAINT_MOUSE_PRESS ? Mouse::PRESS : Mouse::RELEASE;
        e.mouse.button = b;
      }
      sink->push_back(e);
      break;
    }
    case TERMPAINT_EV_REPAINT_REQUESTED:
      full = true;
      break;
    default:
      break;
  }
}

TerminalScreen::TerminalScreen(int fd) : s_(std::make_unique<State>()) {
  State& s = *s_;
  _tp = termpaint_api();
  if (_tp == nullptr) throw std::runtime_error(termpaint_api_error());
  // A negative descriptor means the process's controlling terminal, opened here and closed by the
  // destructor. A descriptor passed in stays open.
  if (fd < 0) {
    s.fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    s.own_fd = true;
  } else {
    s.fd = fd;
  }
  if (s.fd < 0 || tcgetattr(s.fd, &s.orig) != 0) {
    if (s.own_fd && s.fd >= 0) close(s.fd);
    throw std::runtime_error("no terminal");
  }
  struct termios raw = s.orig;
  // Raw: Ctrl+C, Ctrl+Z, Ctrl+S and Ctrl+Q reach the app as keys.
  cfmakeraw(&raw);
  // read() returns as soon as one byte is there, with no timer between bytes.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(s.fd, TCSANOW, &raw);
  // Filled in before the handlers go in, so a crash during start-up already finds the descriptor
  // and the settings to restore.
  _rescue_fd = s.fd;
  _rescue_termios = s.orig;
  for (size_t i = 0; i < std::size(CRASH_SIGNALS); ++i) {
    struct sigaction sa {};
    sa.sa_handler = _on_crash;
    sigemptyset(&sa.sa_mask);
    sigaction(CRASH_SIGNALS[i], &sa, &s.old_crash[i]);
  }
  _tp->termpaint_integration_init(&s.integ, _cb_free, _cb_write, _cb_flush);
  _tp->termpaint_integration_set_is_bad(&s.integ, _cb_bad);
  _tp->termpaint_integration_set_request_callback(&s.integ, _cb_request);
  _tp->termpaint_integration_set_awaiting_response(&s.integ, _cb_awaiting);
  _tp->termpaint_integration_set_restore_sequence_updated(&s.integ, _cb_restore);
  s.term = _tp->termpaint_terminal_new(&s.integ);
  _tp->termpaint_terminal_set_event_cb(s.term, _cb_event, &s);
  s.read_size();
  // Ask the terminal what it is; a silent one is given up on after a while.
  _tp->termpaint_terminal_auto_detect(s.term);
  // The questions must be on their way before the wait for answers begins.
  s.flush_out();
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  while (_tp->termpaint_terminal_auto_detect_state(s.term) == termpaint_auto_detect_running) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{s.fd, POLLIN, 0};
    // Waits in slices of at most 50 ms within the 800 ms allowed, so a callback termpaint asks for
    // need not wait for the deadline.
    int n = poll(&pf, 1, int(std::min<long>(left.count(), 50)));
    if (n > 0) {
      char buf[1024];
      ssize_t k = ::read(s.fd, buf, sizeof buf);
      if (k > 0) s.feed(buf, size_t(k));
    } else if (n == 0 && s.want_callback) {
      s.want_callback = false;
      _tp->termpaint_terminal_callback(s.term);
    }
  }
  // Detection that is still running at the deadline counts as no answer, and present() then sends
  // changed cells itself.
  s.undetected = _tp->termpaint_terminal_auto_detect_state(s.term) != termpaint_auto_detect_done;
  _tp->termpaint_terminal_setup_fullscreen(s.term, s.w, s.h, "");
  s.surface = _tp->termpaint_terminal_get_surface(s.term);
  _tp->termpaint_terminal_set_mouse_mode(s.term, TERMPAINT_MOUSE_MODE_CLICKS);
  _tp->termpaint_terminal_handle_paste(s.term, true);
  _tp->termpaint_terminal_request_tagged_paste(s.term, true);
  // Comes after the full screen, mouse and paste set-up; later changes of the restore sequence
  // reach the helper through _cb_restore(). It may be null, so each use checks it.
  s.rescue = _tp->termpaintx_ttyrescue_start_or_nullptr(
      s.fd, _tp->termpaint_terminal_restore_sequence(s.term));
  if (s.rescue) _tp->termpaintx_ttyrescue_set_restore_termios(s.rescue, &s.orig);
  _tp->termpaint_terminal_flush(s.term, false);
}

TerminalScreen::~TerminalScreen() {
  State& s = *s_;
  if (s.term) {
    // Undoes the screen modes through the write callback, so it has to run while the descriptor is
    // open and _tp and the State are intact.
    _tp->termpaint_terminal_free_with_restore(s.term);
    s.flush_out();
  }
  // TCSAFLUSH also discards unread input, so late mouse reports or answers don't end up as typed
  // text in the shell.
  tcsetattr(s.fd, TCSAFLUSH, &s.orig);
  // The helper is stopped only after the settings are back, so it stands by for the whole
  // clean-up.
  if (s.rescue) _tp->termpaintx_ttyrescue_stop(s.rescue);
  for (size_t i = 0; i < std::size(CRASH_SIGNALS); ++i)
    sigaction(CRASH_SIGNALS[i], &s.old_crash[i], nullptr);
  _rescue_fd = -1;
  _rescue_len = 0;
  if (s.own_fd) close(s.fd);
}

int TerminalScreen::width() const { return s_->w; }
int TerminalScreen::height() const { return s_->h; }
int TerminalScreen::input_fd() const { return s_->fd; }

void TerminalScreen::read_input(std::vector<Event>& out) {
  char buf[4096];
  ssize_t k = ::read(s_->fd, buf, sizeof buf);
  if (k <= 0) return;
  s_->sink = &out;
  // Cleared before feeding: new bytes may complete the waiting sequence, and termpaint asks again
  // if it still needs the pause.
  s_->want_callback = false;
  s_->feed(buf, size_t(k));
  s_->sink = nullptr;
  // Sends whatever termpaint wrote in response to the input.
  s_->flush_out();
}

std::optional<double> TerminalScreen::pending_timeout() const {
  if (s_->want_callback) return 0.1;
  return std::nullopt;
}

// The pause passed without more input, so termpaint settles what it held back, for instance a lone
// Esc, and the resulting events land in `out`.
void TerminalScreen::input_timeout(std::vector<Event>& out) {
  if (!s_->want_callback) return;
  s_->want_callback = false;
  s_->sink = &out;
  _tp->termpaint_terminal_callback(s_->term);
  s_->sink = nullptr;
}

void TerminalScreen::present(const Canvas& c) {
  State& s = *s_;
  // `last` stays as it was; resume() asks for a full repaint anyway.
  if (s.suspended) return;
  if (_tp->termpaint_surface_width(s.surface) != c.width() ||
      _tp->termpaint_surface_height(s.surface) != c.height()) {
    _tp->termpaint_surface_resize(s.surface, c.width(), c.height());
    s.full = true;
  }
  // A size that differs from `last` must count as all changed, or the comparison below would read
  // cells `last` doesn't have. This also covers the first frame.
  bool all = s.full || s.last.width() != c.width() || s.last.height() != c.height();
  bool tc = truecolor();
  bool own = s.undetected && !all;
  std::string bytes;  // own: what the terminal is sent
  // Hides the cursor while cells are written; it is shown again at the end if the canvas wants it.
  if (own) bytes = "\x1b[?25l";
  Style sent;
  bool have_sent = false;
  termpaint_attr* attr = _tp->termpaint_attr_new(TERMPAINT_DEFAULT_COLOR, TERMPAINT_DEFAULT_COLOR);
  Style cur;
  bool have = false;
  for (int y = 0; y < c.height(); ++y) {
    int at_x = -1;  // own: where the terminal's cursor stands on this row
    for (int x = 0; x < c.width(); ++x) {
      const Cell& cell = c.at(x, y);
      // The second column of a wide character; it is drawn together with the cell before it.
      if (cell.width == 0) continue;
      // For a wide character the column after it is compared too, since a change there alone also
      // means drawing the character again.
      if (!all && cell == s.last.at(x, y) &&
          (cell.width < 2 || c.at(x + 1, y) == s.last.at(x + 1, y)))
        continue;
      // Cells in a row often share a style, so the attribute is rebuilt only when the style
      // changes.
      if (!have || !(cur == cell.style)) {
        _tp->termpaint_attr_set_fg(attr, _colour(cell.style.fg, tc, true));
        _tp->termpaint_attr_set_bg(attr, _colour(cell.style.bg, tc, false));
        _tp->termpaint_attr_reset_style(attr);
        int bits = 0;
        if (cell.style.attrs & BOLD) bits |= TERMPAINT_STYLE_BOLD;
        if (cell.style.attrs & ITALIC) bits |= TERMPAINT_STYLE_ITALIC;
        if (cell.style.attrs & UNDERLINE) bits |= TERMPAINT_STYLE_UNDERLINE;
        if (cell.style.attrs & REVERSE) bits |= TERMPAINT_STYLE_INVERSE;
        if (cell.style.attrs & STRIKE) bits |= TERMPAINT_STYLE_STRIKE;
        if (bits) _tp->termpaint_attr_set_style(attr, bits);
        cur = cell.style;
        have = true;
      }
      // The surface is kept whole either way: the next full repaint draws from it.
      _tp->termpaint_surface_write_with_len_attr(s.surface, x, y, cell.ch.data(),
                                                 int(cell.ch.size()), attr);
      if (!own) continue;
      // Writing a cell moves the cursor on by itself, so a move is needed only after a gap. With
      // columns 3, 4, 5 and 9 changed, it moves to 3 and to 9.
      if (x != at_x) _move(bytes, x, y);
      if (!have_sent || !(sent == cell.style)) {
        _sgr(bytes, cell.style, tc);
        sent = cell.style;
        have_sent = true;
      }
      // An empty cell is sent as a blank, or the old character would stay on the screen.
      bytes += cell.ch.empty() ? std::string(" ") : cell.ch;
      at_x = x + std::max(1, cell.width);
    }
  }
  _tp->termpaint_attr_free(attr);
  _tp->termpaint_terminal_set_cursor_visible(s.term, c.cursor_visible);
  if (c.cursor_visible) _tp->termpaint_terminal_set_cursor_position(s.term, c.cursor_x, c.cursor_y);
  if (own) {
    // Leaves no colours or attributes set for whatever is written next.
    bytes += "\x1b[0m";
    if (c.cursor_visible) {
      _move(bytes, c.cursor_x, c.cursor_y);
      bytes += "\x1b[?25h";
    }
    s.write_all(bytes.data(), bytes.size());
  } else {
    _tp->termpaint_terminal_flush(s.term, all && s.full);
  }
  // Cleared only here, so a repaint asked for at any time before holds until a frame has gone out.
  s.full = false;
  s.last = c;
}

bool TerminalScreen::update_size() {
  int w = s_->w, h = s_->h;
  s_->read_size();
  if (w == s_->w && h == s_->h) return false;
  // What is on the screen after a resize can't be relied on, so the next frame is sent whole.
  s_->full = true;
  return true;
}

void TerminalScreen::bell() {
  _tp->termpaint_terminal_bell(s_->term);
  _tp->termpaint_terminal_flush(s_->term, false);
}

void TerminalScreen::copy(std::string_view text) {
  // Written between frames: the escape neither moves the cursor nor draws.
  _tp->termpaint_terminal_flush(s_->term, false);
  std::string seq = osc52(text);
  s_->write_all(seq.data(), seq.size());
}

void TerminalScreen::suspend() {
  if (s_->suspended) return;
  s_->suspended = true;
  // Termpaint's restore bytes go out before the settings change, so the shell gets back its own
  // screen first.
  _tp->termpaint_terminal_pause(s_->term);
  s_->flush_out();
  tcsetattr(s_->fd, TCSAFLUSH, &s_->orig);
}

void TerminalScreen::resume() {
  if (!s_->suspended) return;
  s_->suspended = false;
  struct termios raw = s_->orig;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Mirrors suspend() in reverse: raw mode first, then termpaint takes the screen again.
  tcsetattr(s_->fd, TCSANOW, &raw);
  _tp->termpaint_terminal_unpause(s_->term);
  // The window may have been resized while another program had the terminal, and its contents
  // overwritten, hence the new size and the full repaint.
  s_->read_size();
  s_->full = true;
}

bool TerminalScreen::truecolor() const {
  return _tp->termpaint_terminal_should_use_truecolor(s_->term);
}

}  // namespace zarn::tui
