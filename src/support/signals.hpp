#pragma once
/// Signals as readable bytes: handlers write to a self-pipe that a poll() loop waits on,
/// so the loop handles a resize, a stop or a hang-up on its own thread, in its own time.
#include <csignal>
#include <initializer_list>
#include <vector>

namespace zarn::support {

/// Installs handlers for these signals (numbers below 64) that record the signal and
/// write one byte to a non-blocking, close-on-exec pipe; gives the pipe's read end to poll
/// for POLLIN. While installed, SIGINT only reaches the pipe (sigint_token() is left
/// alone: the loop decides), and SIGTSTP no longer stops the process (see suspend_self).
/// Idempotent; a second call adds signals. Throws std::system_error when no pipe can be
/// made.
int install_signal_pipe(std::initializer_list<int> signals = {SIGINT, SIGWINCH, SIGTERM, SIGHUP,
                                                              SIGTSTP, SIGCONT});
/// The pipe's read end, or -1 when none is installed.
int signal_pipe_fd();
/// Drains the pipe and gives the signals that arrived since the last call, each once, in
/// increasing number (a signal that came twice is one entry). Never blocks.
std::vector<int> take_signals();
/// Restores the handlers that were there before and closes the pipe.
void uninstall_signal_pipe();
/// Stops the process as Ctrl-Z would (for the loop that read SIGTSTP, once it has put
/// the terminal back) and returns when it is continued, the pipe's handler in place.
void suspend_self();

}  // namespace zarn::support
