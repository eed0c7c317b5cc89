#include "support/interrupt.hpp"

#include <csignal>
#include <cstring>

namespace zarn::support {
namespace {

volatile sig_atomic_t g_interrupted = 0;

void _on_sigint(int) { g_interrupted = 1; }

}  // namespace

void install_interrupt_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = _on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking reads return EINTR and notice the flag
  sigaction(SIGINT, &sa, nullptr);
}

bool interrupted() { return g_interrupted != 0; }
void clear_interrupt() { g_interrupted = 0; }
void check_interrupted() {
  if (g_interrupted) throw Interrupted();
}
void raise_interrupt() { g_interrupted = 1; }

}  // namespace zarn::support
