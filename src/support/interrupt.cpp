#include "support/interrupt.hpp"

#include <atomic>
#include <csignal>
#include <cstring>

namespace zarn::support {
namespace {

std::atomic<bool> g_interrupted{false};  // lock-free, so safe in a signal handler

void _on_sigint(int) { g_interrupted = true; }

}  // namespace

void install_interrupt_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = _on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking reads return EINTR and notice the flag
  sigaction(SIGINT, &sa, nullptr);
}

bool interrupted() { return g_interrupted.load(); }
void clear_interrupt() { g_interrupted = false; }
void check_interrupted() {
  if (g_interrupted.load()) throw Interrupted();
}
void raise_interrupt() { g_interrupted = true; }

}  // namespace zarn::support
