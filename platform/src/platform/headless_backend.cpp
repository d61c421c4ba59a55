#include "platform/headless_backend.h"

#include <chrono>
#include <utility>

namespace platform {

HeadlessBackend::HeadlessBackend(const ScreenInfo &screen, ManualClock *virtual_clock)
    : screen_(screen), virtual_clock_(virtual_clock) {
  // Every layer this screen shows is composed in memory: the layers' owners know it before the
  // first composition (a video layer then readies its picture's storage while it is sized).
  note_layers_composed_in_memory();
  // The first composition's picture is readied now, not when a film's layer first shows: its
  // fresh pages zeroed and faulted in (3 MB for 1024x768) would fall on the film's way.
  composing_.resize(screen_.width_pixels(), screen_.height_pixels());
}

bool HeadlessBackend::poll_event(PlatformEvent *event) {
  std::lock_guard<std::mutex> guard(lock_);
  if (events_.empty()) return false;
  *event = events_.front();
  events_.pop_front();
  return true;
}

void HeadlessBackend::wait(int64_t timeout_ms) {
  std::unique_lock<std::mutex> guard(lock_);
  auto ready = [this] { return woken_ || !events_.empty(); };
  if (!ready()) {
    if (timeout_ms < 0) {
      cond_.wait(guard, ready);
    } else if (virtual_clock_ != nullptr) {
      virtual_clock_->advance(static_cast<uint64_t>(timeout_ms));
    } else {
      cond_.wait_for(guard, std::chrono::milliseconds(timeout_ms), ready);
    }
  }
  woken_ = false;
}

void HeadlessBackend::wait_in_real_time(int64_t timeout_ms) {
  std::unique_lock<std::mutex> guard(lock_);
  cond_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                 [this] { return woken_ || !events_.empty(); });
  woken_ = false;
}

void HeadlessBackend::wake() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    woken_ = true;
  }
  cond_.notify_one();
}

void HeadlessBackend::inject(const PlatformEvent &event) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(event);
  }
  cond_.notify_one();
}

void HeadlessBackend::present(const Image &frame) {
  std::lock_guard<std::mutex> guard(lock_);
  frame_ = frame;
  ++presents_;
}

void HeadlessBackend::present_layers(const Image &frame, const std::vector<LayerPlacement> &layers,
                                     bool frame_changed, const std::vector<PixelBox> *drawn) {
  if (layers.empty()) {
    Backend::present_layers(frame, layers, frame_changed, drawn);
    return;
  }
  // Composed outside the lock: reading a layer's texture back waits for its GL thread, which may
  // be waking this screen (and so waiting for the lock) at that moment. The picture then takes
  // the place of the one shown, whose storage the next composition reuses.
  compose_layers(frame, layers, &composing_);
  std::lock_guard<std::mutex> guard(lock_);
  std::swap(frame_, composing_);
  ++presents_;
}

uint32_t HeadlessBackend::pixel(int32_t x, int32_t y) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Before the first present the screen is black, as snapshot() gives it.
  const int32_t width = presents_ == 0 ? screen_.width_pixels() : frame_.width;
  const int32_t height = presents_ == 0 ? screen_.height_pixels() : frame_.height;
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  return presents_ == 0 ? 0xFF000000u : frame_.at(x, y);
}

Image HeadlessBackend::snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (presents_ == 0) return Image(screen_.width_pixels(), screen_.height_pixels(), 0xFF000000u);
  return frame_;
}

int32_t HeadlessBackend::present_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return presents_;
}

}  // namespace platform
