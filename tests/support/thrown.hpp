#pragma once
/// Reading the message of an error a call throws, for tests that compare messages.
#include <string>

namespace zarn::testing {

/// The message of the E that `call` throws; `none` when it throws nothing. An exception of
/// any other type passes through (and fails the test).
template <class E, class F>
std::string message_of(F&& call, const std::string& none = "(no error)") {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return none;
}

}  // namespace zarn::testing
