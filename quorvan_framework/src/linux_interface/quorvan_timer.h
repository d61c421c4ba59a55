// QuorvanTimer: one widget timer, a repeating timer of the run loop it was added on. Each
// expiry runs the timer event 275 for its widget at once, through process_os_event with the
// record {widget, timer id}.
//
// UI thread only.
#pragma once
#include <cstdint>

#include "platform/run_loop.h"

struct widget;

class QuorvanTimer {
 public:
  QuorvanTimer() = default;
  ~QuorvanTimer() { deleteTimer(); }
  QuorvanTimer(const QuorvanTimer &) = delete;
  QuorvanTimer &operator=(const QuorvanTimer &) = delete;

  // Schedules the repeating timer on the calling thread's run loop. 0, or 1 without one.
  int32_t addTimer(widget *target, int32_t timer_id, double seconds);
  // Clears widget and timer id and stops the timer.
  void deleteTimer();
  // One expiry.
  void callBackProcessFun();

  int32_t mTimerId = 0;
  widget *mWidget = nullptr;
  platform::TimerId mTimer = 0;

 private:
  platform::RunLoop *loop_ = nullptr;
};
