/*
 * Mirrors widgets as platform views: touches become mouse, tap and swipe events for the widget,
 * and a draw renders the widget's canvas and blends it into the view's context. The shared logic
 * sits in the IOSWidgetCommon functions, which work on state handed to them; WidgetView owns that
 * state and forwards to them, and the bridge functions at the end take views as untyped pointers.
 * draw_ahead_opaque may render before the draw, which then reuses the canvas if nothing has
 * changed. Views of top-level layered windows also stand in a queue that is raised again at each
 * window activation, so a view must go through destroy_widget_view, which takes it off the queue
 * and stops its timers before the release.
 */
#include "widget/linux/widget_view.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "eui/display_scale.h"
#include "eui/eui_module.h"
#include "event/event_process.h"
#include "linux_interface/quorvan_delegate.h"
#include "linux_interface/quorvan_view.h"
#include "platform/device.h"
#include "platform/gesture.h"
#include "platform/transition.h"
#include "widget/linux/widget_view_bridge.h"
#include "widget/widget.h"
#include "window/window.h"
#include "window/window_manager.h"

namespace {

// Both the wait before a tap is reported, during which a further tap can cancel it, and the time
// the two-finger flag stays up.
constexpr uint64_t kTapDelayMs = 400;
// In points, inclusive: a move of 20 counts as a swipe, one of 19 does not.
constexpr int32_t kSwipeDistance = 20;

// The native views of the top-level layered windows, brought to the front after every window
// activation.
std::vector<platform::View *> &top_level_queue() {
  // The pointers are borrowed. A view has to leave the queue before it is released, or the next
  // activation would raise a dead view.
  static std::vector<platform::View *> queue;
  return queue;
}

platform::View *root_view() {
  // The cast is unchecked, so the module's custom data has to be a QuorvanDelegate or null. With
  // null the last delegate instance is used, and without that there is no root view.
  auto *delegate = static_cast<QuorvanDelegate *>(get_module_custom_data());
  if (delegate == nullptr) delegate = QuorvanDelegate::lastInstance();
  return delegate != nullptr ? delegate->context() : nullptr;
}

void cancel(platform::TimerId *id) {
  if (*id == 0) return;
  // Without a run loop on this thread there is nothing to cancel, but the id is still cleared, so
  // that 0 keeps meaning "no timer".
  if (platform::RunLoop *loop = platform::RunLoop::current()) loop->cancel_timer(*id);
  *id = 0;
}

platform::TimerId after(uint64_t ms, platform::RunLoop::Task task) {
  platform::RunLoop *loop = platform::RunLoop::current();
  // Without a run loop the task is dropped and 0 comes back, which cancel takes as no timer, so
  // callers can store the result unchecked.
  return loop != nullptr ? loop->perform_after(ms, std::move(task)) : 0;
}

void post_gesture(widget *w, int32_t id) {
  // Taps arrive here up to 400 ms after the touch, when the widget may already be gone, so it is
  // checked again before an event is made for it.
  if (w == nullptr || is_widget_valid(w) == 0) return;
  event *ev = create_event(w, id, nullptr, nullptr);
  // A posted event belongs to the queue; one that was refused is still ours and has to be
  // destroyed here.
  if (ev != nullptr && post_event(ev) != 0) destroy_event(ev);
}

// A mouse event for the widget, run at once; x and y truncated toward zero.
void run_mouse(widget *w, int32_t id, const platform::Point &p) {
  os_mouse_record record{w, id, 0, static_cast<int32_t>(p.x), static_cast<int32_t>(p.y)};
  process_os_event(&record, static_cast<int32_t>(sizeof(record)), id);
}

platform::View *as_view(void *view) {
  return static_cast<platform::View *>(view);
}

bool is_widget_view(platform::View *view) {
  // A dynamic cast of null gives null, so this also answers false for no view, and the animation
  // functions rely on it as their null check.
  return dynamic_cast<IOSWidgetProtocol *>(view) != nullptr;
}

}  // namespace

// ---- Shared touch and drawing logic

void IOSWidgetCommon::initView(platform::View *view, platform::View *parent, int32_t visible) {
  view->set_hidden(visible == 0);
  view->set_multiple_touch_enabled(true);
  // The canvas may hold transparent pixels, so the view must not claim to cover what lies below
  // it.
  view->set_opaque(false);
  // With neither a parent nor a root view the view is left unattached.
  platform::View *into = parent != nullptr ? parent : root_view();
  if (into != nullptr) into->add_subview(view);
}

void IOSWidgetCommon::addTwoFingerSwipes(platform::View *view, WidgetTouchState *state,
                                         widget **iWidget) {
  for (bool leftward : {true, false}) {
    // The recognizer keeps the address of the view's widget field, not the widget itself: once
    // uninit clears the field, a late swipe finds null and posts nothing. The field and the touch
    // state must live as long as the recognizer.
    view->add_gesture_recognizer(std::make_unique<platform::SwipeGestureRecognizer>(
        leftward ? platform::SwipeDirection::kLeft : platform::SwipeDirection::kRight, 2,
        [state, iWidget, leftward](platform::GestureRecognizer &) {
          handleTwoFingerSwipe(*iWidget, state, leftward);
        }));
  }
}

void IOSWidgetCommon::touchesBegan(platform::View *view, const platform::TouchSet &touches,
                                   const platform::TouchEvent &event, widget *w,
                                   WidgetTouchState *state, platform::Point *firstTouch,
                                   platform::Point *lastTouch) {
  if (touches.empty()) return;
  // Taps are judged by the view's touches in the whole event, while the button-down further below
  // follows the first of the new touches.
  platform::TouchSet mine = event.touches_for_view(view);
  if (mine.size() == 1) {
    int32_t taps = mine.front()->tap_count();
    if (taps == 1) {
      cancel(&state->single_tap);
      // The timer looks the widget up when it fires, so one cleared in the meantime gives null. It
      // holds the view and its state as plain pointers, which is why uninit must cancel it before
      // they go.
      state->single_tap = after(kTapDelayMs, [view, state] {
        state->single_tap = 0;
        singleClickDelayEvent(getWidgetPointer(view), state);
      });
    } else if (taps == 2) {
      // The second tap takes back the pending single tap. With taps at 0 and 200 ms, the single
      // tap due at 400 is cancelled at 200 and the double tap is reported at 600.
      cancel(&state->single_tap);
      cancel(&state->double_tap);
      state->double_tap = after(kTapDelayMs, [view, state] {
        state->double_tap = 0;
        doubleClickEvent(getWidgetPointer(view), state);
      });
    }
  } else if (mine.size() > 1) {
    // The first finger may have landed alone and started a single tap, which is withdrawn here.
    // Each further two-finger touch restarts the timer, so the flag falls 400 ms after the last
    // one.
    cancel(&state->single_tap);
    state->two_finger_event = true;
    cancel(&state->two_finger_clear);
    state->two_finger_clear = after(kTapDelayMs, [state] {
      state->two_finger_clear = 0;
      twoFingerClickDelayEvent(state);
    });
  }
  // The tap timers above are already set, so such a widget still gets its tap gestures, just no
  // button-down.
  if (w != nullptr && w->skip_button_down == 1) return;
  platform::Touch *touch = touches.front();
  // The second touch of a double tap sends no button-down; its end is reported as a double click
  // by touchesEnded.
  if (touch->tap_count() == 2 || w == nullptr) return;
  *firstTouch = *lastTouch = touch->location_in(view);
  run_mouse(w, EUI_EVENT_LBUTTONDOWN, *firstTouch);
}

void IOSWidgetCommon::touchesMoved(platform::View *view, const platform::TouchSet &touches,
                                   const platform::TouchEvent &event, widget *w,
                                   platform::Point *lastTouch) {
  (void)event;
  if (touches.empty() || w == nullptr) return;
  *lastTouch = touches.front()->location_in(view);
  // The first touch of the set drives the drag; further fingers are ignored.
  run_mouse(w, EUI_EVENT_DRAG, *lastTouch);
}

void IOSWidgetCommon::touchesEnded(IOSWidgetProtocol *view, const platform::TouchSet &touches,
                                   const platform::TouchEvent &event, widget *w,
                                   platform::Point *firstTouch, platform::Point *lastTouch) {
  if (touches.empty() || w == nullptr) return;
  platform::View *v = view->asView();
  platform::Touch *touch = touches.front();
  *lastTouch = touch->location_in(v);
  int32_t id = touch->tap_count() == 2 ? EUI_EVENT_LBUTTONDBLCLK : EUI_EVENT_LBUTTONUP;
  // The handler runs inside this call and may destroy the view. destroy_widget_view puts the
  // release off and uninit clears the widget, so the swipe calls below still reach the view and a
  // WidgetView then posts nothing.
  run_mouse(w, id, *lastTouch);

  // Swipes, from the points truncated to whole points.
  int32_t dx = static_cast<int32_t>(lastTouch->x) - static_cast<int32_t>(firstTouch->x);
  int32_t dy = static_cast<int32_t>(lastTouch->y) - static_cast<int32_t>(firstTouch->y);
  platform::TouchSet ended = event.touches_for_view(v);
  // The horizontal distance is tested first and, when long enough, rules out a vertical swipe. A
  // move of dx 25 and dy 10 is a right swipe; dx 25 and dy 30 is steeper than it is wide and
  // reports nothing; dx 19 and dy 30 goes to the vertical branch.
  if (std::abs(dx) >= kSwipeDistance) {
    // |dx| / |dy| >= 1, a dy of 0 counting as infinitely flat.
    if (dy == 0 || std::abs(dx) >= std::abs(dy)) {
      if (dx > 0) {
        view->processRightSwipe(ended);
      } else {
        view->processLeftSwipe(ended);
      }
    }
  } else if (std::abs(dy) >= kSwipeDistance) {
    if (dy > 0) {
      view->processUpSwipe(ended);
    } else {
      view->processDownSwipe(ended);
    }
  }
}

// Closes the distance between the two points, so that an abandoned drag leaves no swipe behind to
// be measured.
void IOSWidgetCommon::touchesCancelled(platform::Point *firstTouch, platform::Point *lastTouch) {
  *lastTouch = *firstTouch;
}

void IOSWidgetCommon::singleClickDelayEvent(widget *w, WidgetTouchState *state) {
  // While the two-finger flag is up the tap counts as part of that gesture and is not reported.
  if (!state->two_finger_event) post_gesture(w, EUI_EVENT_SINGLE_TAP);
}

void IOSWidgetCommon::doubleClickEvent(widget *w, WidgetTouchState *state) {
  (void)state;
  post_gesture(w, EUI_EVENT_DOUBLE_TAP);
}

void IOSWidgetCommon::twoFingerClickDelayEvent(WidgetTouchState *state) {
  state->two_finger_event = false;
}

void IOSWidgetCommon::handleTwoFingerSwipe(widget *w, WidgetTouchState *state, bool leftward) {
  // A recognized swipe raises the same flag as a two-finger touch and gives it a fresh 400 ms,
  // replacing any timer that would lower it sooner.
  state->two_finger_event = true;
  cancel(&state->two_finger_clear);
  state->two_finger_clear = after(kTapDelayMs, [state] {
    state->two_finger_clear = 0;
    twoFingerClickDelayEvent(state);
  });
  // The finger that landed first may have started a single tap, which would otherwise follow the
  // swipe.
  cancel(&state->single_tap);
  post_gesture(w, leftward ? EUI_EVENT_TWO_FINGER_SWIPE_LEFT : EUI_EVENT_TWO_FINGER_SWIPE_RIGHT);
}

void IOSWidgetCommon::processLeftSwipe(widget *w, const platform::TouchSet &ended) {
  // Two touches ending together are left to the two-finger recognizer, which posts its own event;
  // without this test one gesture could be reported twice.
  if (ended.size() != 2) post_gesture(w, EUI_EVENT_SWIPE_LEFT);
}

void IOSWidgetCommon::processRightSwipe(widget *w, const platform::TouchSet &ended) {
  if (ended.size() != 2) post_gesture(w, EUI_EVENT_SWIPE_RIGHT);
}

void IOSWidgetCommon::processUpSwipe(widget *w) {
  // The number of fingers is not looked at here: two-finger recognizers are installed just for
  // left and right, so no second report can come for a vertical swipe.
  post_gesture(w, EUI_EVENT_SWIPE_UP);
}

void IOSWidgetCommon::processDownSwipe(widget *w) {
  post_gesture(w, EUI_EVENT_SWIPE_DOWN);
}

// Whether every pixel of the region is opaque.
bool all_opaque(const bitmap *b, int32_t width, int32_t height) {
  for (int32_t y = 0; y < height; ++y) {
    const auto *row =
        reinterpret_cast<const uint32_t *>(b->pixels + static_cast<size_t>(y) * b->pitch);
    uint32_t all = 0xFFFFFFFFu;
    // The AND keeps the top byte, the alpha, at 255 only if it is 255 in each pixel of the row: a
    // single pixel of alpha 0x80 leaves at most 0x80 and ends the scan. The colour bytes have no
    // say.
    for (int32_t x = 0; x < width; ++x) all &= row[x];
    if ((all >> 24) != 255) return false;
  }
  return true;
}

// Whether every pixel of the canvas region [l, r) x [t, b) is opaque.
static bool region_opaque(const bitmap *b, int32_t l, int32_t t, int32_t r, int32_t btm) {
  // The coordinates are not checked against the canvas, so the caller has to cut them first. An
  // empty region comes out as opaque, which the caller must rule out itself.
  for (int32_t y = t; y < btm; ++y) {
    const auto *row =
        reinterpret_cast<const uint32_t *>(b->pixels + static_cast<size_t>(y) * b->pitch);
    uint32_t all = 0xFFFFFFFFu;
    for (int32_t x = l; x < r; ++x) all &= row[x];
    if ((all >> 24) != 255) return false;
  }
  return true;
}

// Gives two separate answers. The result says whether the pixels the clip shows are opaque;
// *rendered says whether the canvas now holds a picture that the coming draw can reuse, which may
// be so even when the result is false.
bool IOSWidgetCommon::drawAhead(platform::DrawContext &context, const platform::Rect &dirty,
                                widget *w, bool *rendered) {
  *rendered = false;
  if (w == nullptr) return false;
  // The dirty rectangle is in points and each edge is cut to a whole point on its own, while the
  // visible area asked for below is in canvas pixels.
  rect area{static_cast<int32_t>(dirty.x), static_cast<int32_t>(dirty.y),
            static_cast<int32_t>(dirty.x + dirty.width),
            static_cast<int32_t>(dirty.y + dirty.height)};
  rect visible{0, 0, 0, 0};
  context.visible_pixels(&visible.left, &visible.top, &visible.right, &visible.bottom);
  if (render_widget_visible(w, &area, &visible) != 0) return false;
  if (w->extended_canvas != 0) {
    // A canvas of its own for one draw: the view's draw renders it again.
    widget_unuse_extend_canvas(w);
    return false;
  }
  *rendered = true;
  // *rendered is already true at this point: the widget has rendered even if it has no pixels to
  // examine, and draw need not render it again.
  bitmap *b = w->cvs != nullptr ? w->cvs->bmp : nullptr;
  if (b == nullptr || b->pixels == nullptr) return false;
  // Composited are the canvas pixels of the rect inside the canvas; they must hold every pixel
  // the clip shows.
  int32_t scale = get_display_x_scale();
  int32_t l = std::max(area.left * scale, 0), t = std::max(area.top * scale, 0);
  // A canvas smaller than the view cuts the region: 100 points at scale 2 ask for 200 pixels, but
  // a canvas 180 wide gives r = 180. If the clip shows pixels up to 190, the answer is then false.
  int32_t r = std::min(area.right * scale, b->width),
          btm = std::min(area.bottom * scale, b->height);
  // An empty clip would pass the pixel test without a pixel being read, so it is turned away
  // first.
  if (visible.left >= visible.right || visible.top >= visible.bottom) return false;
  // This also keeps the scan inside the canvas, since l and t are at least 0 and r and btm at most
  // its width and height.
  if (l > visible.left || t > visible.top || r < visible.right || btm < visible.bottom)
    return false;
  return region_opaque(b, visible.left, visible.top, visible.right, visible.bottom);
}

void IOSWidgetCommon::drawInContext(platform::DrawContext &context, const platform::Rect &dirty,
                                    widget *w, int32_t layered, bool *opaque_whole,
                                    bool drawn_ahead) {
  (void)layered;
  // Set first, so that the early returns and an empty region all report "not known to be opaque".
  if (opaque_whole != nullptr) *opaque_whole = false;
  if (w == nullptr) return;
  rect area{static_cast<int32_t>(dirty.x), static_cast<int32_t>(dirty.y),
            static_cast<int32_t>(dirty.x + dirty.width),
            static_cast<int32_t>(dirty.y + dirty.height)};
  // Only what the compositor lets through is shown: the rest of the canvas need not be cleared.
  rect visible{0, 0, 0, 0};
  context.visible_pixels(&visible.left, &visible.top, &visible.right, &visible.bottom);
  // A widget that did not render keeps whatever canvas it has (and the view draws nothing).
  if (!drawn_ahead && render_widget_visible(w, &area, &visible) != 0) return;
  bitmap *b = w->cvs != nullptr ? w->cvs->bmp : nullptr;
  if (b != nullptr && b->pixels != nullptr) {
    // The region in canvas pixels, cut to the canvas.
    int32_t scale = get_display_x_scale();
    int32_t l = std::max(area.left * scale, 0), t = std::max(area.top * scale, 0);
    int32_t r = std::min(area.right * scale, b->width),
            btm = std::min(area.bottom * scale, b->height);
    if (l < r && t < btm) {
      const auto *first =
          reinterpret_cast<const uint32_t *>(b->pixels + static_cast<size_t>(t) * b->pitch) + l;
      // Pixels go back to points for the context: with scale 2, canvas columns 20 to 180 land at x
      // = 10 with a width of 80. The pitch is in bytes and is divided by 4 to give the row step in
      // pixels.
      float s = static_cast<float>(scale);
      // The canvas is straight alpha: composited over what lies below the view.
      context.blend_pixels(platform::Rect{l / s, t / s, (r - l) / s, (btm - t) / s}, first, r - l,
                           btm - t, b->pitch / 4);
      // Known only when the whole canvas was cleared and drawn.
      if (opaque_whole != nullptr && l == 0 && t == 0 && visible.left <= 0 && visible.top <= 0 &&
          visible.right >= r && visible.bottom >= btm && r >= area.right * scale &&
          btm >= area.bottom * scale && area.left == 0 && area.top == 0)
        *opaque_whole = all_opaque(b, r, btm);
    }
  }
  // The blend reads straight from the canvas, so the canvas is given back after it.
  if (w->extended_canvas != 0) widget_unuse_extend_canvas(w);
}

// The timers hold plain pointers to the view and this state, so they must not outlive either.
void IOSWidgetCommon::uninit(WidgetTouchState *state) {
  cancel(&state->single_tap);
  cancel(&state->double_tap);
  cancel(&state->two_finger_clear);
}

// ---- WidgetView

WidgetView::WidgetView(platform::View *parent, const rect &r, int32_t visible, widget *w,
                       uint32_t attr)
    : platform::View(platform::Rect{static_cast<float>(r.left), static_cast<float>(r.top),
                                    static_cast<float>(r.right - r.left),
                                    static_cast<float>(r.bottom - r.top)}),
      iWidget(w),
      iAttr(attr) {
  // Gestures and touch state are set up before initView, which attaches the view to its parent and
  // thereby puts it within reach of the window.
  IOSWidgetCommon::addTwoFingerSwipes(this, &touch_state_, &iWidget);
  touch_state_.two_finger_event = false;
  IOSWidgetCommon::initView(this, parent, visible);
}

WidgetView::~WidgetView() {
  // Needed even after destroy_widget_view has called it: a touch arriving before the release can
  // start a tap timer again. Repeating it does no harm, as cancelled ids are 0.
  uninit();
}

void WidgetView::draw(platform::DrawContext &context, const platform::Rect &dirty) {
  bool whole_seen = false;
  int32_t l, t, r, b;
  context.visible_pixels(&l, &t, &r, &b);
  int32_t scale = get_display_x_scale();
  // The clip has to cover the whole view in pixels: bounds of 100 x 50 points at scale 2 need r of
  // at least 200 and b of at least 100. Otherwise the draw says nothing about the view as a whole.
  whole_seen = l <= 0 && t <= 0 && r >= static_cast<int32_t>(bounds().width) * scale &&
               b >= static_cast<int32_t>(bounds().height) * scale;
  bool opaque = false;
  // What draw_ahead_opaque rendered serves when nothing was rendered since, for the same rect
  // and visible area.
  bool ahead = ahead_ && ahead_render_ == widget_render_count() && ahead_dirty_.x == dirty.x &&
               ahead_dirty_.y == dirty.y && ahead_dirty_.width == dirty.width &&
               ahead_dirty_.height == dirty.height && ahead_visible_[0] == l &&
               ahead_visible_[1] == t && ahead_visible_[2] == r && ahead_visible_[3] == b;
  // Cleared whether or not it matched, so one rendering ahead serves at most one draw.
  ahead_ = false;
  IOSWidgetCommon::drawInContext(context, dirty, iWidget, layered, &opaque, ahead);
  if (whole_seen) {
    // opaque_drawn_ records what was drawn, while likely_opaque_ is the guess that lets
    // draw_ahead_opaque try next time. A partial draw leaves the guess alone, and within the same
    // display generation it leaves the record alone too.
    opaque_drawn_ = opaque;
    likely_opaque_ = opaque;
  } else if (drawn_generation_ != display_generation()) {
    opaque_drawn_ = false;  // drawn anew in part: not known
  }
  drawn_generation_ = display_generation();
}

bool WidgetView::draw_ahead_opaque(platform::DrawContext &context) {
  ahead_ = false;
  // Rendering ahead is tried after the view last proved opaque. An attempt that finds it otherwise
  // clears the guess, and it takes a whole draw with an opaque result to set it again.
  if (!likely_opaque_ || iWidget == nullptr) return false;
  bool rendered = false;
  bool opaque = IOSWidgetCommon::drawAhead(context, bounds(), iWidget, &rendered);
  if (rendered) {
    // Without a rendering the guess stays as it was, since nothing was learned about the pixels.
    likely_opaque_ = opaque;
    ahead_ = true;
    // Read after the rendering, so draw finds the same count unless something has rendered in
    // between. The bounds are kept as the dirty rectangle, so a draw of just a part of the view
    // will not match and renders anew.
    ahead_render_ = widget_render_count();
    ahead_dirty_ = bounds();
    context.visible_pixels(&ahead_visible_[0], &ahead_visible_[1], &ahead_visible_[2],
                           &ahead_visible_[3]);
  }
  return opaque;
}

void WidgetView::touches_began(const platform::TouchSet &touches,
                               const platform::TouchEvent &event) {
  IOSWidgetCommon::touchesBegan(this, touches, event, iWidget, &touch_state_, &firstTouch,
                                &lastTouch);
}

void WidgetView::touches_moved(const platform::TouchSet &touches,
                               const platform::TouchEvent &event) {
  IOSWidgetCommon::touchesMoved(this, touches, event, iWidget, &lastTouch);
}

void WidgetView::touches_ended(const platform::TouchSet &touches,
                               const platform::TouchEvent &event) {
  IOSWidgetCommon::touchesEnded(this, touches, event, iWidget, &firstTouch, &lastTouch);
}

void WidgetView::touches_cancelled(const platform::TouchSet &touches,
                                   const platform::TouchEvent &event) {
  (void)touches, (void)event;
  IOSWidgetCommon::touchesCancelled(&firstTouch, &lastTouch);
}

void WidgetView::processLeftSwipe(const platform::TouchSet &ended) {
  IOSWidgetCommon::processLeftSwipe(iWidget, ended);
}
void WidgetView::processRightSwipe(const platform::TouchSet &ended) {
  IOSWidgetCommon::processRightSwipe(iWidget, ended);
}
void WidgetView::processUpSwipe(const platform::TouchSet &ended) {
  (void)ended;
  IOSWidgetCommon::processUpSwipe(iWidget);
}
void WidgetView::processDownSwipe(const platform::TouchSet &ended) {
  (void)ended;
  IOSWidgetCommon::processDownSwipe(iWidget);
}

void WidgetView::uninit() {
  IOSWidgetCommon::uninit(&touch_state_);
  // From here on draws and touches find no widget and send it nothing, though the view itself may
  // live on until its release.
  iWidget = nullptr;
}

// ---- Any platform view

widget *getWidgetPointer(platform::View *view) {
  // A sideways cast: it looks for the protocol in the actual object, so it works for any view
  // class that also implements it.
  auto *p = dynamic_cast<IOSWidgetProtocol *>(view);
  return p != nullptr ? p->getWidgetPointer() : nullptr;
}

uint32_t getAttr(platform::View *view) {
  auto *p = dynamic_cast<IOSWidgetProtocol *>(view);
  return p != nullptr ? p->getAttr() : 0;
}

// ---- Bridge

void *create_widget_view(widget *w, void *parent_view, const rect *r, int32_t visible,
                         uint32_t attributes) {
  rect at{0, 0, 0, 0};
  if (r != nullptr) at = *r;
  // A null parent is settled by initView, which then uses the root view; a null rectangle has
  // become an empty one at the origin.
  auto *view = new WidgetView(as_view(parent_view), at, visible, w, attributes);
  join_top_level_queue(view, parent_view, w, attributes);
  // Converted to platform::View first, because as_view casts the untyped pointer back to exactly
  // that type.
  return static_cast<platform::View *>(view);
}

void join_top_level_queue(platform::View *view, void *parent_view, widget *w, uint32_t attributes) {
  // Child views and widgets that are not windows stay out. There is no test for a view already
  // queued, so this is meant to be called once per view.
  if (parent_view == nullptr && w != nullptr && w->type == WIDGET_TYPE_WINDOW &&
      (attributes & WIDGET_ATTR_TOP_LAYERED) != 0) {
    top_level_queue().push_back(view);
  }
}

void destroy_widget_view(void *view) {
  platform::View *v = as_view(view);
  if (v == nullptr) return;
  auto &queue = top_level_queue();
  // The queue goes first, so no activation can raise the view while its release is pending.
  queue.erase(std::remove(queue.begin(), queue.end(), v), queue.end());
  if (auto *p = dynamic_cast<IOSWidgetProtocol *>(v)) p->uninit();
  // The call may come from an event handler that the view itself is running, so the object must
  // outlast this function.
  platform::release_view_later(v);
}

int32_t init_top_level_win_queue(void) {
  // Just the borrowed pointers are dropped; the views themselves are not released.
  top_level_queue().clear();
  return 0;
}

int32_t uninit_top_level_win_queue(void) {
  top_level_queue().clear();
  return 0;
}

void set_widget_view_rect(void *view, const rect *r) {
  if (view == nullptr || r == nullptr) return;
  // Edges become origin and size: left 10, top 20, right 110, bottom 70 give a frame at (10, 20)
  // of 100 x 50 points.
  as_view(view)->set_frame(platform::Rect{static_cast<float>(r->left), static_cast<float>(r->top),
                                          static_cast<float>(r->right - r->left),
                                          static_cast<float>(r->bottom - r->top)});
}

void set_widget_view_pos(void *view, const eui_point *pos) {
  if (view == nullptr || pos == nullptr) return;
  platform::Rect f = as_view(view)->frame();
  f.x = static_cast<float>(pos->x);
  f.y = static_cast<float>(pos->y);
  as_view(view)->set_frame(f);
}

void set_widget_view_size(void *view, const eui_size *size) {
  if (view == nullptr || size == nullptr) return;
  as_view(view)->set_bounds(
      platform::Rect{0, 0, static_cast<float>(size->width), static_cast<float>(size->height)});
}

void get_widget_view_rect(void *view, rect *out) {
  // On null the output is left as it was, so a caller that may have no view should fill it
  // beforehand.
  if (view == nullptr || out == nullptr) return;
  const platform::Rect &f = as_view(view)->frame();
  // Each edge is truncated on its own: x 10.5 with width 20.5 gives left 10 and right 31, a width
  // of 21, where a size of 20.5 read by itself would be 20.
  eui_set_rect_value(out, static_cast<int32_t>(f.x), static_cast<int32_t>(f.y),
                     static_cast<int32_t>(f.x + f.width), static_cast<int32_t>(f.y + f.height));
}

void get_widget_view_pos(void *view, eui_point *out) {
  if (view == nullptr || out == nullptr) return;
  const platform::Rect &f = as_view(view)->frame();
  *out = eui_point{static_cast<int32_t>(f.x), static_cast<int32_t>(f.y)};
}

void get_widget_view_size(void *view, eui_size *out) {
  if (view == nullptr || out == nullptr) return;
  const platform::Rect &b = as_view(view)->bounds();
  *out = eui_size{static_cast<int32_t>(b.width), static_cast<int32_t>(b.height)};
}

void set_widget_view_visible(void *view, int32_t visible) {
  if (view != nullptr) as_view(view)->set_hidden(visible == 0);
}

int32_t get_widget_view_visible(void *view) {
  return view != nullptr && !as_view(view)->hidden() ? 1 : 0;
}

void set_widget_view_enable(void *view, int32_t enable) {
  if (view != nullptr) as_view(view)->set_user_interaction_enabled(enable != 0);
}

int32_t get_widget_view_enable(void *view) {
  return view != nullptr && as_view(view)->user_interaction_enabled() ? 1 : 0;
}

void invalidate_widget_view(void *view, const rect *r) {
  if (view == nullptr) return;
  // No rectangle means the whole view is to be redrawn.
  if (r == nullptr) {
    as_view(view)->set_needs_display();
    return;
  }
  as_view(view)->set_needs_display_in_rect(platform::Rect{
      static_cast<float>(r->left), static_cast<float>(r->top),
      static_cast<float>(r->right - r->left), static_cast<float>(r->bottom - r->top)});
}

void set_widget_view_attribute(void *view, uint32_t attributes) {
  (void)view, (void)attributes;
}

void set_window_view_layered(void *view, int32_t layered) {
  (void)view, (void)layered;
}

void bring_window_view_to_front(void *view, void *delegate) {
  (void)delegate;
  platform::View *v = as_view(view);
  // This changes the order among the views of one superview; an unattached view is left alone.
  if (v != nullptr && v->superview() != nullptr) v->superview()->bring_subview_to_front(v);
}

void set_window_view_active(void *view, void *delegate) {
  if (view == nullptr) return;
  // Each call puts its view on top of the ones raised before, so the order decides the stacking:
  // the activated window, then the layered windows over it, then the modal ones, with the last
  // entry of modal_stack frontmost.
  bring_window_view_to_front(view, delegate);
  // Walks a copy, so the loop holds even if the queue changes while views are being raised.
  for (platform::View *top : std::vector<platform::View *>(top_level_queue()))
    bring_window_view_to_front(top, delegate);
  if (window_manager *wm = get_module_window_manager()) {
    for (window *modal : wm->modal_stack) bring_window_view_to_front(modal->base.view, delegate);
  }
}

// Transitions of a widget's own view (set_widget_animation), by kind.
void animation_to_postion(void *view, int32_t kind, double seconds, int32_t back) {
  platform::View *v = as_view(view);
  // Written as a negation so that a NaN duration is turned away along with zero and negative ones.
  if (!is_widget_view(v) || !(seconds > 0)) return;
  using platform::TimingCurve;
  using platform::TransitionEffect;
  using platform::TransitionSide;
  platform::Transition transition;
  transition.seconds = seconds;
  transition.curve = TimingCurve::kEaseInEaseOut;  // the view animations (flips, curls) and kind 9
  // Kinds 5 to 8 move the view in from a side, or with the back flag reveal what lies beneath
  // as the view leaves (it ends fully transparent).
  auto move_in = [&](const char *name, TransitionSide side, TimingCurve curve) {
    // The lambda fills the transition declared above, so its curve replaces the default set there.
    transition.name = name;
    transition.effect = back != 0 ? TransitionEffect::kReveal : TransitionEffect::kMoveIn;
    transition.side = side;
    transition.curve = curve;
    transition.fill = back != 0 ? platform::FillMode::kBackwards : platform::FillMode::kForwards;
    transition.back = back != 0;
  };
  switch (kind) {
    case 1:
    case 2:
      transition.name = "exchange";
      transition.effect =
          kind == 1 ? TransitionEffect::kFlipFromRight : TransitionEffect::kFlipFromLeft;
      break;
    case 3:
      transition.name = "unCurl";
      transition.effect = TransitionEffect::kCurlUp;
      break;
    case 4:
      transition.name = "Curl";
      transition.effect = TransitionEffect::kCurlDown;
      break;
    case 5:
      move_in("push_from_top_to_bottom", TransitionSide::kBottom, TimingCurve::kEaseIn);
      break;
    case 6:
      move_in("pop_from_bottom_to_top", TransitionSide::kTop, TimingCurve::kEaseOut);
      break;
    case 7:
      move_in("push_from_left_to_right", TransitionSide::kLeft, TimingCurve::kEaseOut);
      break;
    case 8:
      move_in("push_from_right_to_left", TransitionSide::kRight, TimingCurve::kEaseOut);
      break;
    // The transition stays on the view after it has ended, and the back flag plays no part in this
    // kind.
    case 9:
      transition.effect = TransitionEffect::kReveal;
      transition.side = TransitionSide::kLeft;
      transition.removed_on_end = false;
      break;
    default:
      // An unknown kind leaves before any transition is removed or added.
      return;
  }
  // Whatever transition the view still carries is taken off before these two kinds start their
  // own.
  if (kind == 7 || kind == 8) platform::remove_transition(v);
  // A view that left with the back flag shows again when it comes in without it.
  if (kind >= 5 && kind <= 8 && back == 0) v->set_transparent(false);
  platform::add_transition(v, transition);
}

// Transitions of another view, or of the root view (set_widget_animation_to_view), by kind.
void animation_to_widget(void *view, void *other_view, int32_t kind, double seconds) {
  // The widget's own view serves just as a check here; what moves is the other view or, without
  // one, the root view.
  if (!is_widget_view(as_view(view)) || !(seconds > 0)) return;
  platform::View *target = other_view != nullptr ? as_view(other_view) : root_view();
  if (target == nullptr) return;
  using platform::TransitionEffect;
  using platform::TransitionSide;
  platform::Transition transition;
  transition.seconds = seconds;
  transition.curve = platform::TimingCurve::kEaseInEaseOut;  // the view animations (flips, curls)
  // Kinds 5 to 8 share this: they ease out and fill forwards, where the flips and curls keep the
  // default curve and fill.
  auto layer_transition = [&](const char *name, TransitionEffect effect, TransitionSide side) {
    transition.name = name;
    transition.effect = effect;
    transition.side = side;
    transition.curve = platform::TimingCurve::kEaseOut;
    transition.fill = platform::FillMode::kForwards;
  };
  switch (kind) {
    case 1: {
      platform::Orientation o = platform::device_orientation();
      // The flip comes from the left in the two portrait orientations and from the right in
      // whatever else the device reports.
      bool portrait =
          o == platform::Orientation::kPortrait || o == platform::Orientation::kPortraitUpsideDown;
      transition.name = "exchangeright";
      transition.effect =
          portrait ? TransitionEffect::kFlipFromLeft : TransitionEffect::kFlipFromRight;
      break;
    }
    case 2:
      transition.name = "exchangeleft";
      transition.effect = TransitionEffect::kFlipFromRight;
      break;
    case 3:
      transition.name = "culdown";
      transition.effect = TransitionEffect::kCurlUp;
      break;
    case 4:
      transition.name = "culup";
      transition.effect = TransitionEffect::kCurlDown;
      break;
    case 5:
      layer_transition("down", TransitionEffect::kMoveIn, TransitionSide::kLeft);
      break;
    case 6:
      // The one push in this group; kinds 5, 7 and 8 move the new picture in.
      layer_transition("up", TransitionEffect::kPush, TransitionSide::kRight);
      break;
    case 7:
      layer_transition("push_from_right", TransitionEffect::kMoveIn, TransitionSide::kBottom);
      break;
    case 8:
      layer_transition("push_from_left", TransitionEffect::kMoveIn, TransitionSide::kTop);
      break;
    default:
      return;
  }
  platform::add_transition(target, transition);
}
