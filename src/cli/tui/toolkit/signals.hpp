#pragma once
/// Signals as readable bytes: a handler writes the signal's number to a pipe
/// the loop watches, so nothing but write() runs in the handler.
#include <signal.h>

#include <initializer_list>
#include <vector>

namespace zarn::tui {

/// Catches the given signals while it lives (one at a time per process) and
/// restores the earlier handlers when it goes.
class SignalPipe {
 public:
  explicit SignalPipe(std::initializer_list<int> signals);
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  /// The descriptor to watch.
  int fd() const { return fds_[0]; }
  /// The signals that arrived since the last call, in order.
  std::vector<int> drain();

 private:
  int fds_[2] = {-1, -1};
  std::vector<int> signals_;
  std::vector<struct sigaction*> old_;
};

}  // namespace zarn::tui
