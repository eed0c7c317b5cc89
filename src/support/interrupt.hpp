#pragma once
/// Cancellation: tokens that stop one piece of work, and Ctrl-C as the process's own token.
///
/// Every wait and transfer checks a token: the one it was given, else the thread's current
/// token (a CancelScope), else the process's SIGINT token. So the command line stops on
/// Ctrl-C as before, while a worker of the full-screen app stops its own turn alone.
#include <memory>
#include <stdexcept>

namespace zarn::support {

/// Thrown when the work was cancelled: Ctrl-C, or its token's cancel().
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

/// A cancellation flag shared by every copy (copies are the same token). Checking is two
/// or three atomic loads; cancel() is async-signal-safe.
class CancelToken {
 public:
  /// A new token of its own: not cancelled, linked to no other.
  CancelToken();
  /// A new token that is also cancelled while this one is (its own cancel() and reset()
  /// leave this one alone).
  CancelToken child() const;
  /// Cancels the token (and every child of it).
  void cancel() const;
  /// Clears this token's own cancellation; a cancelled parent still shows through.
  void reset() const;
  /// Whether this token or one it is linked to is cancelled.
  bool cancelled() const;
  /// Throws Interrupted when cancelled().
  void check() const;
  /// Whether both are the same token.
  bool operator==(const CancelToken& other) const { return state_ == other.state_; }

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend CancelToken sigint_token();
  std::shared_ptr<State> state_;
};

/// The process's Ctrl-C token: the SIGINT handler cancels it.
CancelToken sigint_token();

/// The token waits on this thread check when given none: the innermost CancelScope's,
/// else sigint_token().
CancelToken current_cancel();

/// Makes a token the thread's current one for a scope (a worker running one turn).
class CancelScope {
 public:
  explicit CancelScope(CancelToken token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken token_;
  const CancelToken* outer_;
};

/// Installs the SIGINT handler that cancels sigint_token() (idempotent).
void install_interrupt_handler();
/// current_cancel().cancelled(): true once Ctrl-C arrived (and until cleared).
bool interrupted();
/// Clears current_cancel() (a caller that handled the interrupt itself): on the command
/// line the Ctrl-C flag, in a CancelScope that scope's token only.
void clear_interrupt();
/// Throws Interrupted when current_cancel() is cancelled.
void check_interrupted();
/// For tests and the app: cancels sigint_token() as SIGINT would.
void raise_interrupt();

}  // namespace zarn::support
