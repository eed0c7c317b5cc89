#pragma once
/// Monotonic time and sleeping behind one interface, so waits run instantly in tests.
#include <cstdint>

#include "support/interrupt.hpp"

namespace zarn::support {

/// Monotonic now and sleep. Everything that waits takes a Clock.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Seconds on a monotonic scale.
  virtual double now() = 0;
  /// Sleeps for the given seconds; throws Interrupted when current_cancel() is cancelled.
  virtual void sleep(double seconds) = 0;
  /// Sleeps for the given seconds; throws Interrupted as soon as the token is cancelled
  /// (also when it already was). The base form checks before and after sleep(seconds).
  virtual void sleep(double seconds, const CancelToken& cancel);
};

/// The real clock (steady_clock, interruptible sleep).
Clock& system_clock();
/// The clock in use: the real one unless a test installed another.
Clock& clock();
/// Installs a clock (nullptr restores the real one). For tests.
void set_clock(Clock* c);

/// A clock whose sleep only advances its time; records every sleep.
class FakeClock : public Clock {
 public:
  double now() override { return t_; }
  void sleep(double seconds) override;
  void sleep(double seconds, const CancelToken& cancel) override;
  double t_ = 1000.0;
  int sleeps = 0;
  double slept = 0;
};

/// The UTC wall clock, seconds since the Unix epoch.
double wall_time();

}  // namespace zarn::support
