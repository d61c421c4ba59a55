// The native views that mirror widgets: WidgetView, the generic one, and the shared logic of
// every widget view (IOSWidgetCommon): turning touches into the framework's mouse events (run at
// once) and gesture events (posted), and drawing a widget by rendering it into its canvas and
// compositing the canvas pixels into the view.
//
// Touch translation (times 0.4 s, distances in points):
//   began:  one touch of the view: tap count 1 schedules the single tap 1486, tap count 2
//           cancels it and schedules the double tap 1487; more than one touch: the single tap is
//           cancelled and the two-finger flag is set for 0.4 s. Then, unless the widget skips
//           button-down, a touch with tap count other than 2 runs 513 at once.
//   moved:  runs 529 at once.
//   ended:  runs 515 (tap count 2) or 514 at once; then a move of at least 20 points reports a
//           swipe: 1480/1481 across (unless two touches end together), 1482 when the finger
//           moved down the screen, 1483 up.
//   two-finger swipe (recognizer): 1484 left, 1485 right, the single tap cancelled.
// The single tap is scheduled at every first touch, so a touch that becomes a drag still posts
// 1486 unless a second tap or a second finger came first.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"
#include "platform/run_loop.h"
#include "platform/view.h"
#include "widget/linux/widget_protocol.h"

struct widget;

// The delayed tap calls and the two-finger flag of one view.
struct WidgetTouchState {
  bool two_finger_event = false;
  platform::TimerId single_tap = 0;
  platform::TimerId double_tap = 0;
  platform::TimerId two_finger_clear = 0;
};

class IOSWidgetCommon {
 public:
  // Hidden when not visible, multiple touch on, not opaque; added to the parent view, or to the
  // delegate's root view when there is none.
  static void initView(platform::View *view, platform::View *parent, int32_t visible);
  // The two-finger swipe recognizers (left and right).
  static void addTwoFingerSwipes(platform::View *view, WidgetTouchState *state, widget **iWidget);

  static void touchesBegan(platform::View *view, const platform::TouchSet &touches,
                           const platform::TouchEvent &event, widget *w, WidgetTouchState *state,
                           platform::Point *firstTouch, platform::Point *lastTouch);
  static void touchesMoved(platform::View *view, const platform::TouchSet &touches,
                           const platform::TouchEvent &event, widget *w,
                           platform::Point *lastTouch);
  static void touchesEnded(IOSWidgetProtocol *view, const platform::TouchSet &touches,
                           const platform::TouchEvent &event, widget *w,
                           platform::Point *firstTouch, platform::Point *lastTouch);
  static void touchesCancelled(platform::Point *firstTouch, platform::Point *lastTouch);

  static void singleClickDelayEvent(widget *w, WidgetTouchState *state);
  static void doubleClickEvent(widget *w, WidgetTouchState *state);
  static void twoFingerClickDelayEvent(WidgetTouchState *state);
  static void handleTwoFingerSwipe(widget *w, WidgetTouchState *state, bool leftward);

  // Swipe reports: post 1480/1481 (unless two touches ended together), 1482 and 1483.
  static void processLeftSwipe(widget *w, const platform::TouchSet &ended);
  static void processRightSwipe(widget *w, const platform::TouchSet &ended);
  static void processUpSwipe(widget *w);
  static void processDownSwipe(widget *w);

  // Renders the widget for the dirty rect and composites its canvas there.
  // drawn_ahead: the canvas already holds the render for this rect and context (drawAhead).
  static void drawInContext(platform::DrawContext &context, const platform::Rect &dirty, widget *w,
                            int32_t layered, bool *opaque_whole = nullptr,
                            bool drawn_ahead = false);
  // Renders the widget for the dirty rect into its canvas as drawInContext would, without
  // compositing it: true when the canvas holds opaque pixels over every pixel the context's clip
  // shows of the view. *rendered tells whether the canvas holds the render afterwards.
  static bool drawAhead(platform::DrawContext &context, const platform::Rect &dirty, widget *w,
                        bool *rendered);
  // Stops the delayed calls (the view is going away).
  static void uninit(WidgetTouchState *state);
};

class WidgetView : public platform::View, public IOSWidgetProtocol {
 public:
  // initWithFrame:rect:visible:widget:attr:
  WidgetView(platform::View *parent, const rect &r, int32_t visible, widget *w, uint32_t attr);
  ~WidgetView() override;

  void draw(platform::DrawContext &context, const platform::Rect &dirty) override;
  bool opaque_as_drawn_last() const override {
    return opaque_drawn_ && drawn_generation_ == display_generation();
  }
  bool draw_ahead_opaque(platform::DrawContext &context) override;
  void touches_began(const platform::TouchSet &touches, const platform::TouchEvent &event) override;
  void touches_moved(const platform::TouchSet &touches, const platform::TouchEvent &event) override;
  void touches_ended(const platform::TouchSet &touches, const platform::TouchEvent &event) override;
  void touches_cancelled(const platform::TouchSet &touches,
                         const platform::TouchEvent &event) override;

  void processLeftSwipe(const platform::TouchSet &ended) override;
  void processRightSwipe(const platform::TouchSet &ended) override;
  void processUpSwipe(const platform::TouchSet &ended) override;
  void processDownSwipe(const platform::TouchSet &ended) override;
  void uninit() override;
  uint32_t getAttr() const override { return iAttr; }
  widget *getWidgetPointer() const override { return iWidget; }
  platform::View *asView() override { return this; }

  bool twoFingerEvent() const { return touch_state_.two_finger_event; }

  widget *iWidget;
  int32_t layered = 0;
  uint32_t iAttr;
  platform::Point firstTouch;
  platform::Point lastTouch;

 private:
  WidgetTouchState touch_state_;
  // What the last draw that saw the whole canvas found: every pixel opaque. Kept while nothing
  // asks for drawing (the generation it was found at).
  bool opaque_drawn_ = false;
  uint64_t drawn_generation_ = 0;
  // Whether the view's drawing was opaque where it was last found out (true before its first
  // draw): only then is drawing it ahead worth a try.
  bool likely_opaque_ = true;
  // What draw_ahead_opaque rendered: still in the canvas while no other render followed it (the
  // render count), for that rect and visible area.
  bool ahead_ = false;
  uint64_t ahead_render_ = 0;
  platform::Rect ahead_dirty_{};
  int32_t ahead_visible_[4] = {0, 0, 0, 0};
};

// A window's view made without a parent view joins the top-level queue (brought to the front
// after every window activation) when its attributes hold WIDGET_ATTR_TOP_LAYERED; as
// create_widget_view does for the views it makes.
void join_top_level_queue(platform::View *view, void *parent_view, widget *w, uint32_t attributes);
