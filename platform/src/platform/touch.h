// Touches: what the tablet OS gave a view when fingers went down, moved and lifted.
//
// A touch begins on the deepest view under it that takes input (hit testing) and stays with that
// view until it ends, wherever it moves. Each touch carries a tap count: a touch that begins less
// than kTapIntervalMs after the previous tap began, within kTapSlopPoints of it, counts one more
// than that tap (so the second touch of a double tap has 2); a touch that moved farther than the
// slop is no tap for the next one. Gesture recognizers of the touch's view and of its superviews
// see each touch before the view does; one that recognizes its gesture cancels the touches it
// holds in their views (the views get touches_cancelled and nothing more of those touches). A
// recognizer may hold a touch's began back from its view for a while (platform/gesture.h).
//
// Threads: UI thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

class View;
class Window;
class GestureRecognizer;
struct PlatformEvent;

struct Point {
  float x = 0;
  float y = 0;
};

constexpr uint64_t kTapIntervalMs = 400;
constexpr float kTapSlopPoints = 30;

enum class TouchPhase { kBegan, kMoved, kStationary, kEnded, kCancelled };

class Touch {
 public:
  int64_t id() const { return id_; }
  TouchPhase phase() const { return phase_; }
  int32_t tap_count() const { return tap_count_; }
  // The view the touch began on, or null (none took it, or it was destroyed).
  View *view() const { return view_; }
  uint64_t timestamp_ms() const { return timestamp_ms_; }
  // The location in the view's bounds coordinates; null gives the window's.
  Point location_in(const View *view) const;
  Point previous_location_in(const View *view) const;
  Point window_location() const { return location_; }

 private:
  friend class TouchRouter;
  int64_t id_ = 0;
  TouchPhase phase_ = TouchPhase::kBegan;
  int32_t tap_count_ = 1;
  View *view_ = nullptr;
  uint64_t timestamp_ms_ = 0;
  uint64_t began_ms_ = 0;
  Point location_;
  Point previous_;
  Point start_;
  bool moved_beyond_slop_ = false;
  bool cancelled_for_view_ = false;  // a recognizer took it: the view hears nothing more
  bool began_delayed_ = false;       // a recognizer holds its began back from the view
  bool began_delivered_ = false;     // the view heard its began
  std::vector<GestureRecognizer *> recognizers_;
};

using TouchSet = std::vector<Touch *>;

// The touches that are down (including those that end in this event).
class TouchEvent {
 public:
  const TouchSet &all_touches() const { return touches_; }
  // The touches of this event that began on the view.
  TouchSet touches_for_view(const View *view) const;
  uint64_t timestamp_ms() const { return timestamp_ms_; }

 private:
  friend class TouchRouter;
  TouchSet touches_;
  uint64_t timestamp_ms_ = 0;
};

// Turns the backend's touch records into calls on views and recognizers; one per window.
class TouchRouter {
 public:
  explicit TouchRouter(Window &window);
  ~TouchRouter();
  TouchRouter(const TouchRouter &) = delete;
  TouchRouter &operator=(const TouchRouter &) = delete;

  // event.x and event.y are points of the main screen; now_ms is the run loop's clock.
  void handle(const PlatformEvent &event, uint64_t now_ms);
  size_t active_touches() const { return touches_.size(); }

  // Hands a touch whose began a recognizer held back to its view now (nothing when it was not
  // held back, or was taken from its view).
  static void deliver_delayed_began(Touch *touch);
  // A view (and its recognizers) going away: touches forget it.
  static void forget_view(View *view);
  static void forget_recognizer(GestureRecognizer *recognizer);

 private:
  Touch *find(int64_t id);
  void begin(int64_t id, const Point &location, uint64_t now_ms);
  void move(Touch *touch, const Point &location, uint64_t now_ms);
  void finish(Touch *touch, const Point &location, bool cancelled, uint64_t now_ms);
  // Hands the touch to its recognizers; one that recognizes takes its touches from their
  // views and makes the other recognizers of those touches fail.
  void offer_to_recognizers(Touch *touch, void (GestureRecognizer::*call)(Touch &));
  void settle_recognizer(GestureRecognizer *winner);
  void remove(Touch *touch);

  Window &window_;
  std::vector<std::unique_ptr<Touch>> touches_;
  TouchEvent event_;
  // The last touch that counted as a tap.
  bool have_last_tap_ = false;
  Point last_tap_location_;
  uint64_t last_tap_began_ms_ = 0;
  int32_t last_tap_count_ = 0;
};

}  // namespace platform
