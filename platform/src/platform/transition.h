// Animated view transitions, drawn by the software compositor. A transition belongs to one view:
// it starts on the run loop's clock when it is added and lasts its duration. While it runs, the
// compositor renders the view's whole subtree into a picture of its own (the view's new look)
// and draws it with the transition's effect at progress p = curve(elapsed / duration), over what
// lies beneath the view:
//   move-in  the new look slides in from the side, over what is beneath;
//   push     the new look slides in from the side and the previous picture slides out ahead of it;
//   reveal   the previous picture slides away toward the far side, uncovering the new look;
//   flip     the picture is narrowed about the centre to |cos(pi p)| of its width, the previous
//            picture in the first half and the new look in the second; the edge that turns away
//            from the viewer is drawn shorter;
//   curl     the previous picture is rolled up (or down): cut back from its bottom (top) edge
//            while the new look shows in the uncovered part, with a shaded line along the roll.
// The previous picture is the window's picture in the view's area as it was last shown: the
// window takes it at its next render, from the target image before drawing into it (the
// application renders into the same image every time).
//
// A window with a running transition has the view's area redrawn by a 16 ms timer of the run loop,
// with the picture of the subtree kept while nothing in it changes; the timer exists
// only while some transition runs. A view shows one transition at a time: adding one replaces
// what the view had.
//
// Threads: UI thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class View;
class Window;
struct Image;
struct Rect;

enum class TransitionEffect : int32_t {
  kMoveIn,
  kPush,
  kReveal,
  kFlipFromLeft,
  kFlipFromRight,
  kCurlUp,
  kCurlDown,
};

// The edge a move-in, push or reveal starts from; the motion goes toward the opposite edge.
enum class TransitionSide : int32_t { kLeft, kRight, kTop, kBottom };

// The timing curves of the tablet OS's animations (cubic Bezier curves from (0,0) to (1,1)).
enum class TimingCurve : int32_t { kLinear, kEaseIn, kEaseOut, kEaseInEaseOut };

// Backwards: the first frame shows before the start. Forwards: the last frame stays after the end
// (only for a transition that is kept on the view after its end).
enum class FillMode : int32_t { kRemoved, kForwards, kBackwards, kBoth };

struct Transition {
  std::string name;  // the transition's key; may be empty
  TransitionEffect effect = TransitionEffect::kMoveIn;
  TransitionSide side = TransitionSide::kLeft;
  double seconds = 0;
  TimingCurve curve = TimingCurve::kEaseInEaseOut;
  FillMode fill = FillMode::kRemoved;
  // false: the transition stays on the view after it ends (without animating or redrawing).
  bool removed_on_end = true;
  // The view ends fully transparent (View::set_transparent): the transition shows it leaving.
  bool back = false;
};

// Starts the transition on the view now. false, and nothing changes, when the view is null, the
// duration is not positive or the thread has no run loop.
bool add_transition(View *view, const Transition &transition);
// Takes the view's transition off, running or kept; the view is drawn as it is from now on.
void remove_transition(View *view);
// The view's transition (running, or kept after its end), or null.
const Transition *view_transition(const View *view);
// Whether the view's transition has started and not yet ended.
bool transition_running(const View *view);
size_t running_transitions();
// The curve's value at t (clamped to 0..1).
double timing_curve(TimingCurve curve, double t);

// ---- Used by the compositor (view.cpp)

// Called by Window::render before it draws: target still holds the window's last picture.
void take_previous_pictures(Window &window, const Image &target, int32_t scale);
// Whether the view is to be drawn through its transition now.
bool transition_draws(const View &view);
// Draws the view's transition into target. content is the view's subtree rendered into a
// picture of the view's size in pixels (straight alpha; fully transparent for a transparent
// view), whose top-left lies at (x, y) of target; only pixels inside the clip box are touched.
// A content with a size and no pixels stands for a subtree that this step does not show.
void draw_transition(const View &view, const Image &content, Image &target, int32_t x, int32_t y,
                     int32_t clip_l, int32_t clip_t, int32_t clip_r, int32_t clip_b, int32_t scale);
// Whether the transition's step now lays any pixel of a width x height picture of the view's
// subtree, placed with its top-left at (x, y), inside the clip box. While it does not (a page that
// is still wholly outside the area it slides into), the subtree need not be drawn for it.
bool transition_shows_content(const View &view, int32_t width, int32_t height, int32_t x, int32_t y,
                              int32_t clip_l, int32_t clip_t, int32_t clip_r, int32_t clip_b);
// The picture of the view's subtree kept for its transition, width x height pixels. *fresh tells
// whether it still shows the subtree: nothing inside the view's area asked for drawing since it
// was drawn (the transition's own frames do not count). A stale one is drawn again by the caller.
Image &transition_content(const View &view, int32_t width, int32_t height, bool *fresh);
// Something in r (the window's points) asked for drawing: the kept pictures of the transitions
// of the window's views there are stale. With r null, all of the window's.
void transition_area_changed(const Window &window, const Rect *r);
// A view being destroyed takes its transition with it.
void forget_transition(const View *view);

}  // namespace platform
