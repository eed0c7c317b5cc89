#include "support/term.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include "support/interrupt.hpp"

namespace zarn::support::term {

bool is_tty(int fd) { return isatty(fd) == 1; }

std::optional<std::string> read_hidden(const std::string& prompt) {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  bool own = fd >= 0;
  int in = own ? fd : 0;
  int out = own ? fd : 2;
  std::fflush(stdout);
  if (!prompt.empty()) (void)!write(out, prompt.data(), prompt.size());
  termios old{};
  bool restore = tcgetattr(in, &old) == 0;
  if (restore) {
    termios t = old;
    t.c_lflag &= ~(ECHO | ECHONL);
    tcsetattr(in, TCSAFLUSH, &t);
  }
  std::string line;
  bool eof = false, intr = false;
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
    if (n < 0 && errno == EINTR) {
      if (interrupted()) {
        intr = true;
        break;
      }
      continue;
    }
    if (n <= 0) {
      eof = line.empty();
      break;
    }
    if (c == '\n' || c == '\r') break;
    line += c;
  }
  if (restore) tcsetattr(in, TCSAFLUSH, &old);
  (void)!write(out, "\n", 1);
  if (own) close(fd);
  if (intr) {
    std::fill(line.begin(), line.end(), '\0');
    throw Interrupted();
  }
  if (eof) return std::nullopt;
  return line;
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
