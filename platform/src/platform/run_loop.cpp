/*
 * Runs one thread's work in passes: run, run_until_idle and run_for all repeat run_pass, which
 * serves the backend, the queues and the timers in turn. The queues behind post and the timers
 * belong to the loop's thread and take no lock; performs_ can be filled from other threads under
 * perform_lock_, and stop_ is atomic. A timer lives in timers_ by id and in schedule_ by deadline,
 * and the two must change together.
 */
#include "platform/run_loop.h"

namespace platform {
namespace {
thread_local RunLoop *t_current = nullptr;
}

RunLoop::RunLoop(Backend &backend, Clock &clock)
    : backend_(backend), clock_(clock), owner_(std::this_thread::get_id()) {
  t_current = this;
}

RunLoop::~RunLoop() {
  {
    // Work still queued may hold views whose destructors cancel their timers: it goes while the
    // timer table exists (members go in reverse order, the table before the queues).
    std::vector<Task> performs;
    {
      std::lock_guard<std::mutex> hold(perform_lock_);
      performs.swap(performs_);
    }
    std::deque<Task> asap = std::move(asap_);
    std::deque<Task> idle = std::move(idle_);
  }
  // A loop created later on this thread has replaced the pointer, and then it stays.
  if (t_current == this) t_current = nullptr;
}

RunLoop *RunLoop::current() {
  return t_current;
}

bool RunLoop::is_loop_thread() const {
  return std::this_thread::get_id() == owner_;
}

void RunLoop::post(PostingStyle style, Task task) {
  if (!task) return;
  if (style == PostingStyle::kWhenIdle) {
    idle_.push_back(std::move(task));
  } else {
    asap_.push_back(std::move(task));
  }
}

void RunLoop::perform(Task task) {
  if (!task) return;
  {
    std::lock_guard<std::mutex> guard(perform_lock_);
    performs_.push_back(std::move(task));
  }
  backend_.wake();
}

TimerId RunLoop::add_timer(uint64_t interval_ms, bool repeats, Task task) {
  // fire_due_timers divides by the interval, so it must not be 0.
  if (interval_ms < 1) interval_ms = 1;
  TimerId id = next_timer_id_++;
  uint64_t deadline = clock_.now_ms() + interval_ms;
  timers_[id] = Timer{deadline, interval_ms, repeats, std::make_shared<Task>(std::move(task))};
  schedule_.insert({deadline, id});
  return id;
}

void RunLoop::cancel_timer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  schedule_.erase({it->second.deadline, id});
  timers_.erase(it);
}

void RunLoop::set_event_handler(std::function<void(const PlatformEvent &)> handler) {
  event_handler_ = std::move(handler);
}

void RunLoop::set_pass_end_handler(Task handler) {
  pass_end_handler_ = std::move(handler);
}

bool RunLoop::fire_due_timers() {
  uint64_t now = clock_.now_ms();
  std::vector<TimerId> due;
  // Ids are collected first because tasks may add or cancel timers, which would upset this walk.
  for (auto it = schedule_.begin(); it != schedule_.end() && it->first <= now; ++it) {
    due.push_back(it->second);
  }
  bool fired = false;
  for (TimerId id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // cancelled by an earlier timer of this pass
    Timer &timer = it->second;
    // Keeps the task alive while it runs, even when its timer is erased below or cancels itself.
    std::shared_ptr<Task> task = timer.task;
    schedule_.erase({timer.deadline, id});
    if (timer.repeats) {
      // Missed expiries collapse into this one; the schedule stays on its grid.
      uint64_t missed = (now - timer.deadline) / timer.interval;
      // With deadline 100, interval 50 and now 230, two expiries were missed and the next deadline
      // is 250.
      timer.deadline += (missed + 1) * timer.interval;
      // Rescheduled before the task runs, so cancel_timer called from it finds the matching entry.
      schedule_.insert({timer.deadline, id});
    } else {
      timers_.erase(it);
    }
    fired = true;
    if (*task) (*task)();
  }
  return fired;
}

int64_t RunLoop::ms_to_next_timer() const {
  if (schedule_.empty()) return -1;
  uint64_t now = clock_.now_ms();
  uint64_t deadline = schedule_.begin()->first;
  return deadline <= now ? 0 : static_cast<int64_t>(deadline - now);
}

bool RunLoop::run_pass(int64_t max_wait_ms) {
  bool ran = false;

  PlatformEvent event;
  while (backend_.poll_event(&event)) {
    ran = true;
    if (event_handler_) event_handler_(event);
  }

  std::vector<Task> performs;
  {
    std::lock_guard<std::mutex> guard(perform_lock_);
    // Tasks run without the lock, so they may call perform themselves; such calls wait for the
    // next pass.
    performs.swap(performs_);
  }
  for (Task &task : performs) task();
  ran = ran || !performs.empty();

  if (fire_due_timers()) ran = true;

  if (!asap_.empty()) {
    std::deque<Task> batch;
    batch.swap(asap_);
    for (Task &task : batch) task();
    ran = true;
  }

  if (!ran && !idle_.empty()) {
    std::deque<Task> batch;
    batch.swap(idle_);
    for (Task &task : batch) task();
    ran = true;
  }

  // Runs even after an empty pass and does not count as work, so the queues are checked again
  // before waiting.
  if (pass_end_handler_) pass_end_handler_();

  if (!ran && max_wait_ms != 0 && !stop_requested()) {
    bool pending;
    {
      std::lock_guard<std::mutex> guard(perform_lock_);
      pending = !performs_.empty();
    }
    if (!pending && asap_.empty() && idle_.empty()) {
      int64_t timeout = ms_to_next_timer();
      // With a limit of 100 ms, a timer due in 40 gives 40; one due in 250, or none, gives 100.
      if (max_wait_ms > 0 && (timeout < 0 || timeout > max_wait_ms)) timeout = max_wait_ms;
      if (timeout != 0) backend_.wait(timeout);
    }
  }
  return ran;
}

void RunLoop::run() {
  while (!stop_requested()) run_pass(-1);
  stop_.store(false, std::memory_order_release);
}

void RunLoop::stop() {
  stop_.store(true, std::memory_order_release);
  backend_.wake();
}

void RunLoop::run_until_idle(int32_t max_passes) {
  for (int32_t i = 0; i < max_passes; ++i) {
    if (!run_pass(0)) return;
  }
}

void RunLoop::run_for(uint64_t ms) {
  uint64_t end = clock_.now_ms() + ms;
  // A stop ends this early and stays requested, since only run clears it.
  while (!stop_requested()) {
    uint64_t now = clock_.now_ms();
    if (now >= end) {
      if (!run_pass(0)) return;
      continue;
    }
    run_pass(static_cast<int64_t>(end - now));
  }
}

}  // namespace platform
