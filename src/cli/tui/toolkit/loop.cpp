/*
 * Runs callbacks for ready descriptors, posted calls and due timers on one thread, and runs worker
 * threads that pass results back to it. Other threads append to queue_ under mu_ and then write a
 * byte to a pipe, which ends the loop's poll(). A blocking call adds a Waiter shared by the
 * caller, the queued call and stop(), so either the call runs or stop() lets the caller go.
 * Descriptors and timers have no lock and belong to the loop's thread. Workers keeps its list of
 * threads under a lock of its own.
 */
#include "cli/tui/toolkit/loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>

namespace zarn::tui {

EventLoop::EventLoop(support::Clock& clock) : clock_(clock) {
  // Both ends must be non-blocking: run_once() reads until the pipe is empty, and wake() must not
  // hang on a full one.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make a pipe");
  // Set before the first round, so a call_from_thread() made by the constructing thread runs at
  // once and does not wait for itself.
  owner_ = std::this_thread::get_id();
}

EventLoop::~EventLoop() {
  stop();
  close(wake_[0]);
  close(wake_[1]);
}

void EventLoop::watch(int fd, std::function<void()> on_ready) { fds_[fd] = std::move(on_ready); }

void EventLoop::unwatch(int fd) { fds_.erase(fd); }

void EventLoop::wake() {
  char c = 1;
  // A full pipe already wakes the loop.
  while (write(wake_[1], &c, 1) < 0 && errno == EINTR) {
  }
}

void EventLoop::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(fn));
  }
  wake();
}

bool EventLoop::on_loop_thread() const { return owner_.load() == std::this_thread::get_id(); }

bool EventLoop::call_from_thread(std::function<void()> fn) {
  if (on_loop_thread()) {
    if (stopped_) return false;
    fn();
    return true;
  }
  auto w = std::make_shared<Waiter>();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return false;
    waiting_.push_back(w);
    queue_.push_back([w, ran, fn = std::move(fn)] {
      {
        std::lock_guard<std::mutex> g(w->m);
        if (w->done) return;  // released by stop() before it could start
        // Set under w->m, where stop() checks it: from here on stop() leaves the caller waiting,
        // since fn may still use the caller's locals.
        w->started = true;
      }
      // Releases the caller on leaving the scope, even when fn throws; by then ran tells whether
      // fn came to its end.
      struct Release {
        Waiter& w;
        std::atomic<bool>& ran;
        ~Release() {
          std::lock_guard<std::mutex> g(w.m);
          w.done = true;
          w.cv.notify_all();
        }
      } release{*w, *ran};
      fn();
      *ran = true;
    });
  }
  wake();
  std::unique_lock<std::mutex> lk(w->m);
  w->cv.wait(lk, [&] { return w->done; });
  lk.unlock();
  std::lock_guard<std::mutex> g(mu_);
  std::erase(waiting_, w);
  return *ran;
}

EventLoop::TimerId EventLoop::set_interval(double seconds, std::function<void()> fn) {
  TimerId id = next_id_++;
  timers_[id] = {clock_.now() + seconds, seconds, std::move(fn)};
  return id;
}

EventLoop::TimerId EventLoop::set_timer(double seconds, std::function<void()> fn) {
  TimerId id = next_id_++;
  timers_[id] = {clock_.now() + seconds, 0, std::move(fn)};
  return id;
}

void EventLoop::cancel(TimerId id) { timers_.erase(id); }

bool EventLoop::run_timers() {
  double now = clock_.now();
  std::vector<TimerId> due;
  for (auto& [id, t] : timers_)
    if (t.due <= now) due.push_back(id);
  for (TimerId id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // cancelled by an earlier timer
    // Copied, since fn may cancel its own timer and so destroy the stored function.
    std::function<void()> fn = it->second.fn;
    // A period of 0 marks a one-shot. For an interval due at 10 with period 1, now 10.2 gives 11,
    // which keeps the beat, and now 13.5 gives 14.5, skipping the missed calls.
    if (it->second.every > 0) {
      // A late loop does not fire a burst of catch-up calls.
      it->second.due = std::max(it->second.due + it->second.every, now);
      if (it->second.due <= now) it->second.due = now + it->second.every;
    } else {
      timers_.erase(it);
    }
    fn();
    if (stopped_) break;
  }
  return !due.empty();
}

bool EventLoop::run_posted() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Swapping lets the calls run without mu_, so they can post again; those new calls wait for
    // the next round.
    calls.swap(queue_);
  }
  for (auto& c : calls) {
    if (stopped_) break;
    c();
  }
  return !calls.empty();
}

void EventLoop::run_once(double max_wait) {
  owner_ = std::this_thread::get_id();
  double wait = max_wait;
  double now = clock_.now();
  for (auto& [id, t] : timers_) wait = std::min(wait, std::max(0.0, t.due - now));
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!queue_.empty()) wait = 0;
  }
  std::vector<pollfd> pfds;
  pfds.push_back({wake_[0], POLLIN, 0});
  for (auto& [fd, fn] : fds_) pfds.push_back({fd, POLLIN, 0});
  // Rounded up: 0.4 ms left becomes 1 ms, where 0 would spin until the timer is due.
  int ms = wait <= 0 ? 0 : int(std::ceil(std::min(wait, 3600.0) * 1000));
  int n = poll(pfds.data(), pfds.size(), ms);
  bool handled = false;
  if (n > 0) {
    // The pipe is emptied before run_posted() takes the queue, so a call posted after that leaves
    // a byte that ends the next poll().
    if (pfds[0].revents) {
      char buf[256];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    for (size_t i = 1; i < pfds.size() && !stopped_; ++i) {
      if (!pfds[i].revents) continue;
      auto it = fds_.find(pfds[i].fd);
      if (it == fds_.end()) continue;
      std::function<void()> fn = it->second;
      fn();
      handled = true;
    }
  }
  if (!stopped_) handled |= run_posted();
  if (!stopped_) handled |= run_timers();
  if (handled && !stopped_ && after_round) after_round();
}

void EventLoop::run() {
  while (!stopped_) run_once(3600);
}

void EventLoop::stop() {
  std::vector<std::shared_ptr<Waiter>> release;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
    queue_.clear();
    release = waiting_;
  }
  // A call already running finishes and releases its caller itself: its
  // caller's state is still in use until then.
  for (auto& w : release) {
    std::lock_guard<std::mutex> g(w->m);
    if (w->started) continue;
    w->done = true;
    w->cv.notify_all();
  }
  wake();
}

bool Worker::call_from_thread(std::function<void()> fn) {
  if (cancelled_) return false;
  bool ran = false;
  // The lambda may hold references to this frame, because the loop's call returns only after the
  // lambda has ended or can no longer start.
  loop_.call_from_thread([&] {
    // Checked on the screen thread: a worker superseded while its call was
    // queued must not overwrite the newer one's result.
    if (cancelled_) return;
    fn();
    ran = true;
  });
  return ran;
}

Workers::~Workers() { join_all(); }

// Needs mu_ held. finished_ is a thread's last store, so the join here is short.
void Workers::reap() {
  std::erase_if(all_, [](const std::shared_ptr<Worker>& w) {
    if (!w->finished_) return false;
    if (w->thread_.joinable()) w->thread_.join();
    return true;
  });
}

std::shared_ptr<Worker> Workers::run(std::string group, std::function<void(Worker&)> fn,
                                     bool exclusive) {
  std::shared_ptr<Worker> w(new Worker(loop_, group));
  std::lock_guard<std::mutex> g(mu_);
  reap();
  if (exclusive)
    for (auto& o : all_)
      if (o->group_ == group) o->cancel();
  w->thread_ = std::thread([this, w, fn = std::move(fn)] {
    try {
      fn(*w);
    } catch (const std::exception& e) {
      if (on_error) {
        std::string msg = e.what(), grp = w->group_;
        auto report = on_error;
        loop_.post([report, grp, msg] { report(grp, msg); });
      }
    } catch (...) {
      if (on_error) {
        std::string grp = w->group_;
        auto report = on_error;
        loop_.post([report, grp] { report(grp, "unknown failure"); });
      }
    }
    w->finished_ = true;
  });
  all_.push_back(w);
  return w;
}

void Workers::cancel_group(const std::string& group) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& o : all_)
    if (o->group_ == group) o->cancel();
}

void Workers::join_all() {
  // Joins without mu_, since a worker may need it, for example to start another, before it can
  // end.
  std::vector<std::shared_ptr<Worker>> list;
  {
    std::lock_guard<std::mutex> g(mu_);
    list.swap(all_);
  }
  for (auto& w : list)
    if (w->thread_.joinable()) w->thread_.join();
}

void Workers::detach_all() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& w : all_)
    if (w->thread_.joinable()) w->thread_.detach();
  all_.clear();
}

}  // namespace zarn::tui
