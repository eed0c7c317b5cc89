#include "support/clock.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>

#include "support/interrupt.hpp"

namespace zarn::support {
namespace {

class _SystemClock : public Clock {
 public:
  double now() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    check_interrupted();
    double end = now() + seconds;
    // Sleep in short slices so Ctrl-C ends a wait promptly even when the
    // signal arrived on another thread.
    for (double left = seconds; left > 0; left = end - now()) {
      double slice = left < 0.1 ? left : 0.1;
      timespec ts{static_cast<time_t>(slice), static_cast<long>((slice - (time_t)slice) * 1e9)};
      nanosleep(&ts, nullptr);
      check_interrupted();
    }
  }
};

Clock* g_clock = nullptr;

}  // namespace

Clock& system_clock() {
  static _SystemClock c;
  return c;
}

Clock& clock() { return g_clock ? *g_clock : system_clock(); }

void set_clock(Clock* c) { g_clock = c; }

void FakeClock::sleep(double seconds) {
  check_interrupted();
  ++sleeps;
  slept += seconds;
  t_ += seconds;
}

double wall_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace zarn::support
