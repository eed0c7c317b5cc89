/*
 * Supplies monotonic time and cancellable waiting through a replaceable clock, plus wall time.
 * clock() returns the installed clock or the one built on steady_clock, while FakeClock adds the
 * seconds to its own time instead of waiting. set_clock keeps only the pointer, so an installed
 * clock must outlive its use.
 */
#include "support/clock.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>

namespace zarn::support {
namespace {

class SystemClock : public Clock {
 public:
  double now() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override { sleep(seconds, current_cancel()); }
  void sleep(double seconds, const CancelToken& cancel) override {
    cancel.check();
    // A fixed end time keeps early wake-ups and slice overhead from changing the total wait.
    double end = now() + seconds;
    // Short slices: a token is a flag, so a cancel from another thread (or a
    // signal delivered elsewhere) is noticed at the next slice.
    for (double left = seconds; left > 0; left = end - now()) {
      double slice = left < 0.05 ? left : 0.05;
      timespec ts{static_cast<time_t>(slice), static_cast<long>((slice - (time_t)slice) * 1e9)};
      nanosleep(&ts, nullptr);
      cancel.check();
    }
  }
};

Clock* g_clock = nullptr;

}  // namespace

void Clock::sleep(double seconds, const CancelToken& cancel) {
  cancel.check();
  sleep(seconds);
  cancel.check();
}

Clock& system_clock() {
  static SystemClock c;
  return c;
}

Clock& clock() { return g_clock ? *g_clock : system_clock(); }

void set_clock(Clock* c) { g_clock = c; }

void FakeClock::sleep(double seconds) { sleep(seconds, current_cancel()); }

void FakeClock::sleep(double seconds, const CancelToken& cancel) {
  // A cancelled wait throws here, so it is not counted in sleeps or slept.
  cancel.check();
  ++sleeps;
  slept += seconds;
  t_ += seconds;
}

double wall_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace zarn::support
