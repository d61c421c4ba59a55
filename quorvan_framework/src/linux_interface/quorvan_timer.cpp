/*
 * Keeps at most one run-loop timer and turns each expiry into an event built from the stored
 * widget and timer id.
 */
#include "linux_interface/quorvan_timer.h"

#include <cmath>

#include "event/event_process.h"

int32_t QuorvanTimer::addTimer(widget *target, int32_t timer_id, double seconds) {
  platform::RunLoop *loop = platform::RunLoop::current();
  if (loop == nullptr) return 1;
  // Must come before the assignments below, since it clears the same fields; the early return
  // above leaves a running timer untouched.
  deleteTimer();
  mWidget = target;
  mTimerId = timer_id;
  loop_ = loop;
  // Rounds to the nearest millisecond: 0.25 gives 250, 0.0004 gives 0, and zero or negative values
  // also give 0.
  uint64_t interval_ms = seconds > 0 ? static_cast<uint64_t>(std::llround(seconds * 1000.0)) : 0;
  mTimer = loop->add_timer(interval_ms, true, [this] { callBackProcessFun(); });
  return 0;
}

void QuorvanTimer::deleteTimer() {
  mWidget = nullptr;
  mTimerId = 0;
  if (loop_ != nullptr && mTimer != 0) loop_->cancel_timer(mTimer);
  mTimer = 0;
  loop_ = nullptr;
}

void QuorvanTimer::callBackProcessFun() {
  os_timer_record record{mWidget, mTimerId};
  process_os_event(&record, static_cast<int32_t>(sizeof(record)), EUI_EVENT_TIMER);
}
