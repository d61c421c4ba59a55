// Native views of the widget kinds that need a platform control: ButtonView (a platform
// button) here, and ContainerView (a platform scroll view, for scroll containers and list views)
// in widget/linux/container_view.h.
// They share the widget view's logic (IOSWidgetCommon): each touch call goes to the common
// handler first and then to the control itself, so that the control's own behaviour (the
// pressed look, scrolling) goes on; drawing and the swipe reports are the common ones.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

#include "platform/controls.h"
#include "widget/linux/widget_view.h"

template <class Control>
class NativeWidgetView : public Control, public IOSWidgetProtocol {
 public:
  // initWithFrame:rect:visible:widget:attr:
  NativeWidgetView(platform::View *parent, const rect &r, int32_t visible, widget *w, uint32_t attr)
      : Control(platform::Rect{static_cast<float>(r.left), static_cast<float>(r.top),
                               static_cast<float>(r.right - r.left),
                               static_cast<float>(r.bottom - r.top)}),
        iWidget(w),
        iAttr(attr) {
    IOSWidgetCommon::initView(this, parent, visible);
  }
  ~NativeWidgetView() override { uninit(); }

  void draw(platform::DrawContext &context, const platform::Rect &dirty) override {
    IOSWidgetCommon::drawInContext(context, dirty, iWidget, layered);
  }
  void touches_began(const platform::TouchSet &touches,
                     const platform::TouchEvent &event) override {
    IOSWidgetCommon::touchesBegan(this, touches, event, iWidget, &touch_state_, &firstTouch,
                                  &lastTouch);
    Control::touches_began(touches, event);
  }
  void touches_moved(const platform::TouchSet &touches,
                     const platform::TouchEvent &event) override {
    IOSWidgetCommon::touchesMoved(this, touches, event, iWidget, &lastTouch);
    Control::touches_moved(touches, event);
  }
  void touches_ended(const platform::TouchSet &touches,
                     const platform::TouchEvent &event) override {
    IOSWidgetCommon::touchesEnded(this, touches, event, iWidget, &firstTouch, &lastTouch);
    Control::touches_ended(touches, event);
  }
  void touches_cancelled(const platform::TouchSet &touches,
                         const platform::TouchEvent &event) override {
    IOSWidgetCommon::touchesCancelled(&firstTouch, &lastTouch);
    Control::touches_cancelled(touches, event);
  }

  void processLeftSwipe(const platform::TouchSet &ended) override {
    IOSWidgetCommon::processLeftSwipe(iWidget, ended);
  }
  void processRightSwipe(const platform::TouchSet &ended) override {
    IOSWidgetCommon::processRightSwipe(iWidget, ended);
  }
  void processUpSwipe(const platform::TouchSet &) override {
    IOSWidgetCommon::processUpSwipe(iWidget);
  }
  void processDownSwipe(const platform::TouchSet &) override {
    IOSWidgetCommon::processDownSwipe(iWidget);
  }
  void uninit() override {
    IOSWidgetCommon::uninit(&touch_state_);
    iWidget = nullptr;
  }
  uint32_t getAttr() const override { return iAttr; }
  widget *getWidgetPointer() const override { return iWidget; }
  platform::View *asView() override { return this; }

  widget *iWidget;
  int32_t layered = 0;
  uint32_t iAttr;
  platform::Point firstTouch;
  platform::Point lastTouch;

 private:
  WidgetTouchState touch_state_;
};

class ButtonView : public NativeWidgetView<platform::Button> {
 public:
  using NativeWidgetView::NativeWidgetView;
};

// A ButtonView for a button widget, in the parent view (or the root view). The view, as an
// opaque pointer for the widget record.
void *create_button_view(widget *w, void *parent_view, const rect *r, int32_t visible,
                         uint32_t attributes);
