// What every native view of a widget answers (IOSWidgetProtocol), and the two questions any
// platform view can be asked about the widget it mirrors: views that mirror none answer null and
// 0.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

#include "platform/touch.h"

struct widget;
namespace platform {
class View;
}

class IOSWidgetProtocol {
 public:
  virtual ~IOSWidgetProtocol() = default;
  // The swipe reports of the common touch handling; `ended` are the view's touches of the
  // event that ended the swipe.
  virtual void processDownSwipe(const platform::TouchSet &ended) = 0;
  virtual void processUpSwipe(const platform::TouchSet &ended) = 0;
  virtual void processLeftSwipe(const platform::TouchSet &ended) = 0;
  virtual void processRightSwipe(const platform::TouchSet &ended) = 0;
  // Stops what the view scheduled; called before it is released.
  virtual void uninit() = 0;
  virtual uint32_t getAttr() const = 0;
  virtual widget *getWidgetPointer() const = 0;
  virtual platform::View *asView() = 0;
};

// The widget a platform view mirrors, or null; its attributes at creation, or 0.
widget *getWidgetPointer(platform::View *view);
uint32_t getAttr(platform::View *view);
