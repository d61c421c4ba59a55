// QuorvanView: the root view. Its background is a pattern made from the resource picture
// "bg.png" ("bg@2x.png" at scale 2, when present); it is not opaque, takes multiple touches,
// draws nothing of its own, and wakes the framework for posted events: it observes
// "QuorvanNotification" and takes one event from the UI-thread queue per notification, and takes
// one event from the cross-thread queue per main-thread call.
//
// UI thread only.
#pragma once
#include <cstdint>

#include "platform/notification.h"
#include "platform/view.h"

class QuorvanView : public platform::View {
 public:
  explicit QuorvanView(const platform::Rect &frame);
  ~QuorvanView() override;

  // A picture of the resource folder becomes the background pattern (replacing the old one);
  // a picture that cannot be read leaves no background.
  void set_background_image(const char *name);
  // The colour replaces the pattern.
  void set_background_color(uint32_t argb);

  // "QuorvanNotification": with an object, the last delegate processes one event.
  void getCustomEvent(const platform::Notification &notification);
  // The cross-thread wake-up: the last delegate processes one cross-thread event.
  void getCrossThreadCustomEvent(const platform::Notification &notification);

 private:
  platform::ObserverId observer_ = 0;
};
