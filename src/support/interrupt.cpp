#include "support/interrupt.hpp"

#include <atomic>
#include <csignal>
#include <cstring>

namespace zarn::support {

struct CancelToken::State {
  std::atomic<bool> cancelled{false};  // lock-free, so the signal handler may set it
  std::shared_ptr<State> parent;
};

namespace {

static_assert(std::atomic<bool>::is_always_lock_free);

// Never destroyed: a signal may arrive while static objects are torn down.
CancelToken::State& _sigint_state() {
  static auto* state = new CancelToken::State();
  return *state;
}

thread_local const CancelToken* t_current = nullptr;

void _on_sigint(int) { _sigint_state().cancelled.store(true); }

}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto state = std::make_shared<State>();
  state->parent = state_;
  return CancelToken(std::move(state));
}

void CancelToken::cancel() const { state_->cancelled.store(true); }

void CancelToken::reset() const { state_->cancelled.store(false); }

bool CancelToken::cancelled() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_relaxed)) return true;
  }
  return false;
}

void CancelToken::check() const {
  if (cancelled()) throw Interrupted();
}

CancelToken sigint_token() {
  // Aliasing, not owning: the state outlives every token.
  return CancelToken(
      std::shared_ptr<CancelToken::State>(std::shared_ptr<CancelToken::State>(), &_sigint_state()));
}

CancelToken current_cancel() { return t_current != nullptr ? *t_current : sigint_token(); }

CancelScope::CancelScope(CancelToken token) : token_(std::move(token)), outer_(t_current) {
  t_current = &token_;
}

CancelScope::~CancelScope() { t_current = outer_; }

void install_interrupt_handler() {
  _sigint_state();  // made before the handler can run
  struct sigaction sa {};
  sa.sa_handler = _on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking reads return EINTR and notice the flag
  sigaction(SIGINT, &sa, nullptr);
}

bool interrupted() { return current_cancel().cancelled(); }
void clear_interrupt() { current_cancel().reset(); }
void check_interrupted() { current_cancel().check(); }
void raise_interrupt() { _sigint_state().cancelled.store(true); }

}  // namespace zarn::support
