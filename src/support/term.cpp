#include "support/term.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/interrupt.hpp"

namespace zarn::support::term {

bool is_tty(int fd) { return isatty(fd) == 1; }

namespace {

// The terminal a hidden prompt changed, for the signal handlers below: a signal that ends
// the process while echo is off puts the terminal back first.
volatile sig_atomic_t g_hidden_fd = -1;
termios g_hidden_saved{};
struct sigaction g_previous[3];
const int RESTORED_SIGNALS[3] = {SIGTERM, SIGHUP, SIGQUIT};

void _restore_and_reraise(int sig) {
  int fd = g_hidden_fd;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &g_hidden_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo off for one hidden read, and back on along every way out of it.
class _EchoOff {
 public:
  explicit _EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) return;
    active_ = true;
    g_hidden_saved = saved_;
    g_hidden_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = _restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) {
      sigaction(RESTORED_SIGNALS[i], nullptr, &g_previous[i]);
      // A signal the process ignores stays ignored.
      if (g_previous[i].sa_handler != SIG_IGN) sigaction(RESTORED_SIGNALS[i], &sa, nullptr);
    }
    termios t = saved_;
    t.c_lflag &= ~(ECHO | ECHONL);
    // TCSANOW, not TCSAFLUSH: an answer typed the moment the prompt shows is kept.
    tcsetattr(fd, TCSANOW, &t);
  }
  ~_EchoOff() {
    if (!active_) return;
    tcsetattr(fd_, TCSANOW, &saved_);  // type-ahead past the line stays for the next reader
    g_hidden_fd = -1;
    for (int i = 0; i < 3; ++i) {
      if (g_previous[i].sa_handler != SIG_IGN)
        sigaction(RESTORED_SIGNALS[i], &g_previous[i], nullptr);
    }
  }
  _EchoOff(const _EchoOff&) = delete;
  _EchoOff& operator=(const _EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// One line from `in` without echo, the prompt on `out`; nullopt at end of input.
std::optional<std::string> _read_hidden(int in, int out, const std::string& prompt) {
  std::string line;
  bool eof = false, intr = false;
  {
    // Echo goes off before the prompt is shown, so nothing typed in answer is echoed.
    _EchoOff quiet(in);
    if (!prompt.empty()) (void)!write(out, prompt.data(), prompt.size());
    for (;;) {
      // A Ctrl-C that lands before read() starts interrupts no system call:
      // wait in short slices and look at the flag between them.
      if (interrupted()) {
        intr = true;
        break;
      }
      pollfd pfd{in, POLLIN, 0};
      int ready = poll(&pfd, 1, 100);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      char c;
      ssize_t n = read(in, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof = line.empty();
        break;
      }
      if (c == '\n' || c == '\r') break;
      line += c;
    }
  }
  (void)!write(out, "\n", 1);
  if (intr) {
    std::fill(line.begin(), line.end(), '\0');
    throw Interrupted();
  }
  if (eof) return std::nullopt;
  return line;
}

}  // namespace

std::optional<std::string> read_hidden(const std::string& prompt) {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::fflush(stdout);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};
  return fd >= 0 ? _read_hidden(fd, fd, prompt) : _read_hidden(0, 2, prompt);
}

std::optional<std::string> read_line(const std::string& prompt) {
  if (!prompt.empty()) {
    std::fputs(prompt.c_str(), stdout);
  }
  std::fflush(stdout);
  std::string line;
  for (;;) {
    char c;
    ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) {
      check_interrupted();
      continue;
    }
    if (n <= 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string read_all_stdin(size_t max) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      check_interrupted();
      continue;
    }
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) throw std::runtime_error("standard input is too large");
  }
  return out;
}

int width(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* c = std::getenv("COLUMNS")) {
    int v = std::atoi(c);
    if (v > 0) return v;
  }
  return 80;
}

}  // namespace zarn::support::term
