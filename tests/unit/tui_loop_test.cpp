/*
 * Checks that work handed to the event loop from other threads, timers, workers and signals runs
 * on the loop's own thread, in order and no more often than it should. Threads hand in closures
 * through post or call_from_thread, and the test thread turns the loop with run or run_once, so
 * plain locals are written there without a lock. Timers read a fake clock, which stands still
 * until a test adds to t_.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cli/tui/toolkit/loop.hpp"
#include "cli/tui/toolkit/signals.hpp"

namespace zarn::tui {
namespace {

TEST(TuiLoop, PostedCallsRunInOrderOnTheLoopThread) {
  EventLoop loop;
  std::vector<int> seen;
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) loop.post([&, i] { seen.push_back(i); });
    // Queued behind the three pushes, so run returns only after they have run.
    loop.post([&] { loop.stop(); });
  });
  loop.run();
  t.join();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(TuiLoop, TimersFollowTheClock) {
  support::FakeClock clock;
  EventLoop loop(clock);
  int ticks = 0, once = 0;
  auto id = loop.set_interval(0.2, [&] { ++ticks; });
  loop.set_timer(1.0, [&] { ++once; });
  struct Step {
    double advance;
    int ticks, once;
  };
  // The counts are running totals. The clock goes 0.1, 0.2, 0.4, 1.0, 6.0: the step of 0.6 passes
  // the ticks due at 0.6, 0.8 and 1.0, yet adds one.
  const Step steps[] = {
      {.advance = 0.1, .ticks = 0, .once = 0}, {.advance = 0.1, .ticks = 1, .once = 0},
      {.advance = 0.2, .ticks = 2, .once = 0}, {.advance = 0.6, .ticks = 3, .once = 1},
      {.advance = 5.0, .ticks = 4, .once = 1},  // a late loop fires once, not a burst
  };
  for (const auto& s : steps) {
    clock.t_ += s.advance;
    loop.run_once(0);
    EXPECT_EQ(ticks, s.ticks) << "after +" << s.advance;
    EXPECT_EQ(once, s.once) << "after +" << s.advance;
  }
  loop.cancel(id);
  clock.t_ += 1;
  loop.run_once(0);
  EXPECT_EQ(ticks, 4);
}

TEST(TuiLoop, CallFromThreadWaitsUntilTheCallHasRun) {
  EventLoop loop;
  std::atomic<bool> returned{false};
  int value = 0;  // written on the loop thread, read by the worker after the call
  int seen_by_worker = -1;
  std::thread worker([&] {
    bool ran = loop.call_from_thread([&] { value = 42; });
    // -2 marks a refused call, and the initial -1 a worker that never got this far.
    seen_by_worker = ran ? value : -2;
    returned = true;
    loop.post([&] { loop.stop(); });
  });
  // Nothing has run until the loop turns; the worker is still blocked.
  usleep(20000);
  EXPECT_FALSE(returned);
  loop.run();
  worker.join();
  EXPECT_EQ(seen_by_worker, 42);
}

TEST(TuiLoop, StoppingReleasesWaitingCallersWithoutRunningTheirCalls) {
  EventLoop loop;
  std::atomic<int> ran{0};
  std::vector<std::thread> ts;
  std::atomic<int> released{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (!loop.call_from_thread([&] { ++ran; })) ++released;
    });
  // Whether a caller queued its call before the stop or came after it, it
  // returns false and its call never runs.
  usleep(20000);
  loop.stop();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(released, 4);
  // Once stopped, the loop refuses even its own thread, whose calls would otherwise run at once.
  EXPECT_FALSE(loop.call_from_thread([&] { ++ran; }));
}

TEST(TuiLoop, OnTheLoopThreadACallRunsAtOnce) {
  EventLoop loop;
  int v = 0;
  // The loop is not running, so a queued call would wait for ever: the thread that made the loop
  // counts as its thread.
  EXPECT_TRUE(loop.call_from_thread([&] { v = 1; }));
  EXPECT_EQ(v, 1);
}

TEST(TuiWorkers, ANewExclusiveWorkerSupersedesTheOld) {
  EventLoop loop;
  Workers workers(loop);
  std::vector<std::string> results;
  std::atomic<bool> go_old{false};
  auto old = workers.run(
      "needs",
      [&](Worker& w) {
        while (!go_old) usleep(1000);
        w.call_from_thread([&] { results.push_back("old"); });
      },
      true);
  workers.run(
      "needs",
      [&](Worker& w) {
        w.call_from_thread([&] { results.push_back("new"); });
        // Set only after "new" has been delivered, so the old worker makes its call when already
        // superseded, and the call is dropped.
        go_old = true;
      },
      true);
  // Another group is not touched.
  workers.run(
      "load", [&](Worker& w) { w.call_from_thread([&] { results.push_back("load"); }); }, true);
  while (!(old->finished() && results.size() >= 2)) loop.run_once(0.01);
  loop.run_once(0);
  EXPECT_TRUE(old->cancelled());
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"load", "new"}));
  loop.stop();
}

TEST(TuiWorkers, AFailingWorkerIsReportedOnTheLoopThread) {
  EventLoop loop;
  Workers workers(loop);
  std::string got;
  workers.on_error = [&](const std::string& group, const std::string& msg) {
    EXPECT_TRUE(loop.on_loop_thread());
    got = group + ": " + msg;
    loop.stop();
  };
  workers.run("send-1", [](Worker&) { throw std::runtime_error("boom"); });
  loop.run();
  EXPECT_EQ(got, "send-1: boom");
}

TEST(TuiSignals, ASignalArrivesAsAByteOnThePipe) {
  // Must exist before the raises: the default action of both signals ends the process.
  SignalPipe pipe({SIGUSR1, SIGUSR2});
  EventLoop loop;
  std::vector<int> got;
  loop.watch(pipe.fd(), [&] {
    for (int s : pipe.drain()) got.push_back(s);
  });
  raise(SIGUSR1);
  raise(SIGUSR2);
  loop.run_once(1);
  EXPECT_EQ(got, (std::vector<int>{SIGUSR1, SIGUSR2}));
}

}  // namespace
}  // namespace zarn::tui
