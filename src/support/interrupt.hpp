#pragma once
/// Ctrl-C: SIGINT sets a flag; waits and transfers notice it and throw Interrupted.
#include <stdexcept>

namespace zarn::support {

/// Thrown when the user pressed Ctrl-C during a wait.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

/// Installs the SIGINT handler (idempotent).
void install_interrupt_handler();
/// True once SIGINT arrived (and until cleared).
bool interrupted();
/// Clears the flag (a caller that handled the interrupt itself).
void clear_interrupt();
/// Throws Interrupted when the flag is set.
void check_interrupted();
/// For tests and the app: raise the flag as SIGINT would.
void raise_interrupt();

}  // namespace zarn::support
