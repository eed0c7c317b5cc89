#include "support/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>

namespace zarn::support {
namespace {

constexpr int MAX_SIGNAL = 64;

// Read by the handlers: plain atomics, lock-free.
std::atomic<int> g_write_fd{-1};
std::atomic<uint64_t> g_arrived{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

std::mutex g_mu;  // installing and removing, never in a handler
int g_read_fd = -1;
uint64_t g_installed = 0;
struct sigaction g_previous[MAX_SIGNAL];

void _on_signal(int sig) {
  int saved = errno;
  g_arrived.fetch_or(uint64_t{1} << sig);
  int fd = g_write_fd.load();
  if (fd >= 0) {
    char byte = static_cast<char>(sig);
    // A full pipe already holds a wake-up; the bit above says which signal.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

void _handle(int sig) {
  struct sigaction sa {};
  sa.sa_handler = _on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the loop's poll() wakes on the pipe, not on EINTR
  sigaction(sig, &sa, nullptr);
}

}  // namespace

int install_signal_pipe(std::initializer_list<int> signals) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_read_fd < 0) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot make the signal pipe");
    }
    g_read_fd = fds[0];
    g_write_fd.store(fds[1]);
  }
  for (int sig : signals) {
    if (sig <= 0 || sig >= MAX_SIGNAL) continue;
    uint64_t bit = uint64_t{1} << sig;
    if ((g_installed & bit) == 0) {
      sigaction(sig, nullptr, &g_previous[sig]);
      g_installed |= bit;
    }
    _handle(sig);
  }
  return g_read_fd;
}

int signal_pipe_fd() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_read_fd;
}

std::vector<int> take_signals() {
  int fd = signal_pipe_fd();
  if (fd >= 0) {
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  // After the drain: a signal landing in between leaves its byte for the next poll.
  uint64_t arrived = g_arrived.exchange(0);
  std::vector<int> out;
  for (int sig = 1; sig < MAX_SIGNAL; ++sig) {
    if ((arrived & (uint64_t{1} << sig)) != 0) out.push_back(sig);
  }
  return out;
}

void uninstall_signal_pipe() {
  std::lock_guard<std::mutex> g(g_mu);
  for (int sig = 1; sig < MAX_SIGNAL; ++sig) {
    if ((g_installed & (uint64_t{1} << sig)) != 0) sigaction(sig, &g_previous[sig], nullptr);
  }
  g_installed = 0;
  int wfd = g_write_fd.exchange(-1);
  if (wfd >= 0) ::close(wfd);
  if (g_read_fd >= 0) ::close(g_read_fd);
  g_read_fd = -1;
  g_arrived.store(0);
}

void suspend_self() {
  bool ours;
  {
    std::lock_guard<std::mutex> g(g_mu);
    ours = (g_installed & (uint64_t{1} << SIGTSTP)) != 0;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTSTP, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGTSTP);  // stops here until SIGCONT
  if (ours) _handle(SIGTSTP);
}

}  // namespace zarn::support
