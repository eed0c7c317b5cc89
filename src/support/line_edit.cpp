#include "support/line_edit.hpp"

#include <histedit.h>
#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "support/dynlib.hpp"
#include "support/interrupt.hpp"
#include "support/term.hpp"

namespace zarn::support::term {
namespace {

// The libedit functions we call, resolved from libedit.so.2 (<histedit.h> is
// included for its types and constants only).
struct EditApi {
  EditLine* (*el_init)(const char*, FILE*, FILE*, FILE*);
  int (*el_set)(EditLine*, int, ...);
  const char* (*el_gets)(EditLine*, int*);
  int (*el_source)(EditLine*, const char*);
  History* (*history_init)();
  int (*history)(History*, HistEvent*, int, ...);
};

EditApi _api;
EditLine* _el = nullptr;
History* _hist = nullptr;
std::once_flag _once;
// The prompt libedit draws; SGR sequences wrapped in the ignore character.
std::string _prompt;
constexpr char PROMPT_IGNORE = '\1';

// Why libedit could not be loaded; the prompt then reads plain lines.
std::string _error;

template <typename F>
bool _resolve(void* lib, const char* name, F& slot) {
  return resolve_function(lib, "libedit.so.2", name, slot, _error);
}

char* _prompt_fn(EditLine*) { return _prompt.data(); }

// Reads one character for libedit: UTF-8 decoded by the locale, and Ctrl-C
// reported as an error so el_gets returns at once instead of reading on.
int _getc_fn(EditLine*, wchar_t* wc) {
  std::mbstate_t st{};
  for (;;) {
    char c;
    ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) {
      if (interrupted()) return -1;
      continue;
    }
    if (n == 0) return 0;
    if (n < 0) return -1;
    size_t k = std::mbrtowc(wc, &c, 1, &st);
    if (k == static_cast<size_t>(-2)) continue;  // more bytes of this character to come
    if (k == static_cast<size_t>(-1)) {
      st = std::mbstate_t{};
      *wc = L'?';
    }
    return 1;
  }
}

void _load() {
  // Never closed: the editor's state lives as long as the process.
  void* lib = open_library("libedit.so.2", _error);
  if (lib == nullptr) return;
  EditApi& a = _api;
  bool ok = _resolve(lib, "el_init", a.el_init) && _resolve(lib, "el_set", a.el_set) &&
            _resolve(lib, "el_gets", a.el_gets) && _resolve(lib, "el_source", a.el_source) &&
            _resolve(lib, "history_init", a.history_init) && _resolve(lib, "history", a.history);
  if (!ok) return;
  // libedit works in wide characters and converts by the locale: take the
  // user's character set, and UTF-8 when theirs is not.
  if (std::setlocale(LC_CTYPE, "") == nullptr || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "C");
  }
  _hist = a.history_init();
  _el = a.el_init("zarn", stdin, stdout, stderr);
  if (_hist == nullptr || _el == nullptr) {
    _el = nullptr;
    return;
  }
  HistEvent ev;
  a.history(_hist, &ev, H_SETSIZE, 500);
  a.history(_hist, &ev, H_SETUNIQUE, 1);
  a.el_set(_el, EL_EDITOR, "emacs");
  a.el_set(_el, EL_SIGNAL, 0);
  a.el_set(_el, EL_HIST, a.history, _hist);
  a.el_set(_el, EL_PROMPT_ESC, _prompt_fn, PROMPT_IGNORE);
  a.el_set(_el, EL_GETCFN, _getc_fn);
  a.el_source(_el, nullptr);  // the user's ~/.editrc, when there is one
}

// Length of an SGR sequence at s[i], or 0.
size_t _sgr_len(const std::string& s, size_t i) {
  if (i + 1 >= s.size() || s[i] != '\x1b' || s[i + 1] != '[') return 0;
  size_t j = i + 2;
  while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
  return j < s.size() && s[j] == 'm' ? j + 1 - i : 0;
}

// libedit draws the prompt before it leaves canonical mode, and a Ctrl-D the line
// discipline took as end of input in that moment reads as a NUL byte once the mode changes:
// the end of input would be lost. So the terminal leaves canonical mode (echo off, signals
// kept) before libedit draws anything, and gets its own settings back on every way out.
// libedit takes only a canonical mode as the one to restore, so it keeps the user's.
class CharMode {
 public:
  CharMode() {
    if (tcgetattr(0, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    active_ = tcsetattr(0, TCSADRAIN, &t) == 0;
  }
  ~CharMode() {
    if (active_) tcsetattr(0, TCSADRAIN, &saved_);
  }
  CharMode(const CharMode&) = delete;
  CharMode& operator=(const CharMode&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// A line (or an end of input) typed ahead while the terminal was still canonical: the line
// discipline holds it whole, and it is read as it stands rather than turned into bytes.
// nullopt when nothing whole waits; the outer optional empty at end of input.
std::optional<std::optional<std::string>> _typed_ahead() {
  termios t{};
  if (tcgetattr(0, &t) != 0 || !(t.c_lflag & ICANON)) return std::nullopt;
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return std::nullopt;
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) < 0 && errno == EINTR) check_interrupted();
  if (n <= 0) return std::optional<std::string>();
  std::string line(buf, static_cast<size_t>(n));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return std::optional<std::string>(line);
}

}  // namespace

bool line_editing() {
  if (!stdin_tty() || !stdout_tty()) return false;
  std::call_once(_once, _load);
  return _el != nullptr;
}

std::optional<std::string> read_edited(const std::string& prompt) {
  if (!line_editing()) return read_line(prompt);
  // libedit draws one line: what comes before the prompt's last line end is
  // written first, and colours opened there are opened again in the prompt.
  size_t nl = prompt.rfind('\n');
  std::string head = nl == std::string::npos ? "" : prompt.substr(0, nl + 1);
  std::string tail = nl == std::string::npos ? prompt : prompt.substr(nl + 1);
  std::string carried;
  for (size_t i = 0; i < head.size(); ++i)
    if (size_t k = _sgr_len(head, i)) carried += head.substr(i, k);
  std::fputs(head.c_str(), stdout);
  std::fflush(stdout);
  std::string shown = carried + tail;
  _prompt.clear();
  for (size_t i = 0; i < shown.size();) {
    if (size_t k = _sgr_len(shown, i)) {
      _prompt += PROMPT_IGNORE + shown.substr(i, k) + PROMPT_IGNORE;
      i += k;
    } else {
      _prompt += shown[i++];
    }
  }
  std::string line;
  if (auto ahead = _typed_ahead()) {
    if (!*ahead) return std::nullopt;
    line = **ahead;
  } else {
    int count = 0;
    const char* got;
    {
      CharMode mode;
      got = _api.el_gets(_el, &count);
    }
    check_interrupted();
    if (got == nullptr || count <= 0) return std::nullopt;
    line.assign(got, static_cast<size_t>(count));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  if (line.find_first_not_of(" \t") != std::string::npos) {
    HistEvent ev;
    _api.history(_hist, &ev, H_ENTER, line.c_str());
  }
  return line;
}

}  // namespace zarn::support::term
