#pragma once
/// The screen thread's loop: poll() over watched descriptors, calls posted
/// from other threads, timers on a Clock; and the worker threads that hand
/// their results to it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/clock.hpp"

namespace zarn::tui {

/// One loop per screen. Everything but post, call_from_thread and stop runs
/// on the loop's own thread.
class EventLoop {
 public:
  explicit EventLoop(support::Clock& clock = support::clock());
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Calls `on_ready` whenever fd is readable (replacing an earlier watch).
  void watch(int fd, std::function<void()> on_ready);
  void unwatch(int fd);

  /// Queues a call for the loop's thread; any thread. Dropped once stopped.
  void post(std::function<void()> fn);
  /// Runs fn on the loop's thread and waits until it has run. On the loop's
  /// own thread it runs at once. False when the loop stopped first (fn did not run).
  bool call_from_thread(std::function<void()> fn);

  using TimerId = uint64_t;
  /// Calls fn every `seconds` (the first time one period from now).
  TimerId set_interval(double seconds, std::function<void()> fn);
  /// Calls fn once after `seconds`.
  TimerId set_timer(double seconds, std::function<void()> fn);
  void cancel(TimerId id);

  /// Runs until stop().
  void run();
  /// One round: waits at most max_wait seconds (0: not at all) for a
  /// descriptor, a posted call or a timer, then handles what is ready.
  void run_once(double max_wait);
  /// Ends run() and releases every waiting call_from_thread; any thread.
  void stop();
  bool stopped() const { return stopped_; }
  /// Whether the caller is on the loop's thread.
  bool on_loop_thread() const;
  /// After each round that handled something (the app draws its frame here).
  std::function<void()> after_round;

  support::Clock& clock() { return clock_; }

 private:
  struct Timer {
    double due = 0, every = 0;
    std::function<void()> fn;
  };
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false, started = false;
  };
  support::Clock& clock_;
  std::map<int, std::function<void()>> fds_;
  std::map<TimerId, Timer> timers_;
  TimerId next_id_ = 1;
  std::mutex mu_;
  std::vector<std::function<void()>> queue_;
  std::vector<std::shared_ptr<Waiter>> waiting_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
  std::atomic<std::thread::id> owner_;
  void wake();
  bool run_timers();
  bool run_posted();
};

class Workers;

/// A worker thread's handle, given to its function. A superseded or
/// cancelled worker's calls to the screen thread are not run.
class Worker {
 public:
  const std::string& group() const { return group_; }
  /// Set when a newer worker of an exclusive group started, or on cancel().
  bool cancelled() const { return cancelled_; }
  void cancel() { cancelled_ = true; }
  bool finished() const { return finished_; }
  /// Runs fn on the screen thread and waits for it; false (fn not run) when
  /// this worker was cancelled or the loop stopped.
  bool call_from_thread(std::function<void()> fn);

 private:
  friend class Workers;
  Worker(EventLoop& loop, std::string group) : loop_(loop), group_(std::move(group)) {}
  EventLoop& loop_;
  std::string group_;
  std::atomic<bool> cancelled_{false}, finished_{false};
  std::thread thread_;
};

/// Starts worker threads. An exclusive start cancels the group's running
/// workers, so only the newest one's results reach the screen.
class Workers {
 public:
  explicit Workers(EventLoop& loop) : loop_(loop) {}
  /// Joins every worker (stop the loop first so none waits on it).
  ~Workers();
  /// Starts fn on a thread of its own. An exception it lets out is handed to
  /// on_error on the screen thread (when set) and never ends the program.
  std::shared_ptr<Worker> run(std::string group, std::function<void(Worker&)> fn,
                              bool exclusive = false);
  /// Cancels every worker of a group.
  void cancel_group(const std::string& group);
  /// Waits for every worker to end.
  void join_all();
  /// Detaches the threads: a hard exit ends the process without waiting.
  void detach_all();
  std::function<void(const std::string& group, const std::string& message)> on_error;

 private:
  EventLoop& loop_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Worker>> all_;
  void reap();
};

}  // namespace zarn::tui
