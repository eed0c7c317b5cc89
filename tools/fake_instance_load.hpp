#pragma once
/// A load of live turns on the fake instance: every agent's stream endpoint
/// answers with a turn of its own (a model call, tool calls, the answer in
/// pieces), any number at once, some of them ending on an approval that the
/// needs list, the approval routes and the run's resume then serve.
#include <atomic>
#include <memory>
#include <string>

#include "fake_instance.hpp"

namespace zarn::testing {

class TurnLoad {
 public:
  struct Options {
    int steps = 2;    ///< tool calls per turn, each a start and an end event and a step
    int pieces = 20;  ///< "delta" events that make up the answer
    int gap_ms = 2;   ///< pause between two events of one stream
    int hold_at = 0;  ///< events a stream sends before a hold() stops it
  };

  /// Installs the routes: POST /api/agents/*/playground/stream, GET /api/me/needs,
  /// GET /api/approvals/*, POST /api/approvals/*/approve and /reject, POST
  /// /api/runs/*/resume. A message holding the word "change" ends its turn waiting
  /// on an approval of its own ("ap-{n}", run "run-{n}").
  TurnLoad(FakeInstance& fake, Options options);

  /// The answer a message's turn streams and returns.
  static std::string answer_to(const std::string& message, int pieces);
  /// The answer its run gives once the approval is decided.
  static std::string resumed_answer(const std::string& message);

  /// While held, open streams (past their first hold_at events) send only
  /// keep-alive comments and never finish.
  void hold(bool on);
  /// Streams begun so far, and those whose response is still open.
  size_t started() const;
  size_t open() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace zarn::testing
