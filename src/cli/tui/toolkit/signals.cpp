/*
 * Turns caught signals into bytes on a non-blocking pipe: the constructor installs the handler,
 * the handler writes, drain() reads.
 */
#include "cli/tui/toolkit/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zarn::tui {
namespace {

volatile sig_atomic_t _write_fd = -1;

void _on_signal(int sig) {
  // write() may change errno, which the interrupted code could be about to read.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (_write_fd >= 0) (void)!write(_write_fd, &b, 1);
  errno = saved;
}

}  // namespace

SignalPipe::SignalPipe(std::initializer_list<int> signals) : signals_(signals) {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make a pipe");
  _write_fd = fds_[1];
  for (int s : signals_) {
    struct sigaction sa {};
    sa.sa_handler = _on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    auto* old = new struct sigaction;
    sigaction(s, &sa, old);
    old_.push_back(old);
  }
}

SignalPipe::~SignalPipe() {
  for (size_t i = 0; i < signals_.size(); ++i) {
    sigaction(signals_[i], old_[i], nullptr);
    delete old_[i];
  }
  // Reset after the old handlers are back and before the close, so the handler never writes to a
  // closed descriptor.
  _write_fd = -1;
  close(fds_[0]);
  close(fds_[1]);
}

std::vector<int> SignalPipe::drain() {
  std::vector<int> out;
  unsigned char buf[64];
  ssize_t n;
  // An empty pipe gives -1 instead of blocking, which ends the loop.
  while ((n = read(fds_[0], buf, sizeof buf)) > 0)
    for (ssize_t i = 0; i < n; ++i) out.push_back(buf[i]);
  return out;
}

}  // namespace zarn::tui
