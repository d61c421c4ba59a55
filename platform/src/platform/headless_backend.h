// A backend without a display: events come from inject(), frames are kept in memory for
// snapshot(), and time is either real or a manual clock. With a manual clock a wait with a time
// limit does not sleep: it moves the clock forward by the limit, so timers come due at once.
// A wait without a limit blocks until an event is injected or wake() is called.
//
// inject() and wake() may be called from any thread; the rest belongs to the loop's thread.
#pragma once
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/backend.h"
#include "platform/clock.h"

namespace platform {

class HeadlessBackend : public Backend {
 public:
  // virtual_clock may be null: then waits take real time.
  HeadlessBackend(const ScreenInfo &screen, ManualClock *virtual_clock);

  const char *name() const override { return "headless"; }
  ScreenInfo screen() const override { return screen_; }
  bool poll_event(PlatformEvent *event) override;
  void wait(int64_t timeout_ms) override;
  // Waits up to timeout_ms of real time for an event or a wake(), leaving the manual clock where
  // it is: for a caller that waits for other threads' answers while the virtual time stands still.
  void wait_in_real_time(int64_t timeout_ms);
  void wake() override;
  void present(const Image &frame) override;
  // The picture over the layers is put together in memory of the screen's own and takes the
  // shown picture's place, with no copy of the whole screen after it.
  void present_layers(const Image &frame, const std::vector<LayerPlacement> &layers,
                      bool frame_changed = true,
                      const std::vector<PixelBox> *drawn = nullptr) override;
  void set_screen_saver_enabled(bool enabled) override { screen_saver_enabled_ = enabled; }
  bool read_screen(Image *out) override {
    *out = snapshot();
    return true;
  }

  void inject(const PlatformEvent &event);
  // The last presented frame (a black screen before the first).
  Image snapshot() const;
  // One pixel of it (0xAARRGGBB; 0 outside the screen), without copying the frame.
  uint32_t pixel(int32_t x, int32_t y) const;
  int32_t present_count() const;
  bool screen_saver_enabled() const { return screen_saver_enabled_; }

 private:
  ScreenInfo screen_;
  ManualClock *virtual_clock_;
  mutable std::mutex lock_;
  std::condition_variable cond_;
  std::deque<PlatformEvent> events_;
  bool woken_ = false;
  Image frame_;
  Image composing_;  // the next picture over layers; the loop's thread's alone
  int32_t presents_ = 0;
  bool screen_saver_enabled_ = true;
};

}  // namespace platform
