// The run loop of the UI thread: the only loop of the program. Each pass, in order:
//   1. the backend's pending events go to the event handler (input, window and lifecycle);
//   2. calls performed from other threads (perform) run;
//   3. timers that are due fire, each at most once;
//   4. calls posted "as soon as possible" run;
//   5. only when steps 1-4 found nothing to do: calls posted "when idle" run;
//   6. the pass-end handler runs (screen updates);
//   7. when nothing ran, the loop waits for the backend until the next timer is due or it is
//      woken (a perform from another thread, an event, stop()).
// A call posted while step 4 or 5 runs waits for a later pass, so a post from inside a post
// never starves the loop. Time comes from the clock the loop was made with; with a manual clock
// and the headless backend, waiting moves the clock instead of sleeping.
//
// Threads: the thread that creates the loop owns it; only perform() and stop() may be called
// from other threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/clock.h"

namespace platform {

// Values as the notification queue's posting styles.
enum class PostingStyle : int32_t { kWhenIdle = 1, kAsSoonAsPossible = 2 };

using TimerId = uint64_t;  // 0 is never a timer

class RunLoop {
 public:
  using Task = std::function<void()>;

  RunLoop(Backend &backend, Clock &clock);
  ~RunLoop();
  RunLoop(const RunLoop &) = delete;
  RunLoop &operator=(const RunLoop &) = delete;

  // The loop created on the calling thread, or null.
  static RunLoop *current();
  bool is_loop_thread() const;
  Backend &backend() { return backend_; }
  Clock &clock() { return clock_; }
  uint64_t now_ms() const { return clock_.now_ms(); }

  // Loop thread: queue a call for step 4 or 5 of a later pass.
  void post(PostingStyle style, Task task);
  // Any thread: queue a call for step 2 and wake the loop. Never waits for the call.
  void perform(Task task);

  // Loop thread. The first expiry comes interval_ms after the call; a repeating timer keeps its
  // schedule (a late pass fires it once and the next expiry stays on the original grid).
  // Intervals below 1 ms are taken as 1 ms.
  TimerId add_timer(uint64_t interval_ms, bool repeats, Task task);
  // A one-shot timer: a delayed call that cancel_timer can withdraw.
  TimerId perform_after(uint64_t delay_ms, Task task) { return add_timer(delay_ms, false, task); }
  // Unknown and finished ids are ignored. A timer may cancel itself while it runs.
  void cancel_timer(TimerId id);
  bool timer_active(TimerId id) const { return timers_.count(id) != 0; }
  size_t timer_count() const { return timers_.size(); }

  void set_event_handler(std::function<void(const PlatformEvent &)> handler);
  void set_pass_end_handler(Task handler);

  // Runs passes until stop(). A stop() that came before run() ends it at once.
  void run();
  // Any thread: ends run() after the pass in progress.
  void stop();
  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }

  // One pass. When nothing ran it waits at most max_wait_ms (-1: until the next timer or a
  // wake; 0: not at all). True when anything ran.
  bool run_pass(int64_t max_wait_ms);
  // Passes without waiting until one finds nothing to do (at most max_passes).
  void run_until_idle(int32_t max_passes = 100000);
  // Runs for ms of the loop's clock: everything due up to now + ms, then returns.
  void run_for(uint64_t ms);

 private:
  struct Timer {
    uint64_t deadline;
    uint64_t interval;
    bool repeats;
    std::shared_ptr<Task> task;
  };

  bool fire_due_timers();
  int64_t ms_to_next_timer() const;

  Backend &backend_;
  Clock &clock_;
  std::thread::id owner_;
  std::atomic<bool> stop_{false};

  std::mutex perform_lock_;
  std::vector<Task> performs_;

  std::deque<Task> asap_;
  std::deque<Task> idle_;

  TimerId next_timer_id_ = 1;
  std::map<TimerId, Timer> timers_;
  std::set<std::pair<uint64_t, TimerId>> schedule_;  // (deadline, id): due order, ties by age

  std::function<void(const PlatformEvent &)> event_handler_;
  Task pass_end_handler_;
};

}  // namespace platform
