/*
 * Paints the root view's background from a resource picture and passes event notifications on to
 * the last delegate. The constructor sets the picture and subscribes, and the destructor
 * unsubscribes. Without a delegate, both event handlers do nothing.
 */
#include "linux_interface/quorvan_view.h"

#include <memory>
#include <string>

#include "linux_interface/quorvan_delegate.h"
#include "platform/folders.h"
#include "platform/image.h"
#include "platform/screen.h"

QuorvanView::QuorvanView(const platform::Rect &frame) : platform::View(frame) {
  set_background_image("bg.png");
  set_opaque(false);
  set_multiple_touch_enabled(true);
  observer_ = platform::NotificationCenter::default_center().add_observer(
      QUORVAN_NOTIFICATION, nullptr,
      [this](const platform::Notification &n) { getCustomEvent(n); });
}

QuorvanView::~QuorvanView() {
  // The observer's callback captures this, so the subscription must not outlive the view.
  platform::NotificationCenter::default_center().remove_observer(observer_);
}

void QuorvanView::set_background_image(const char *name) {
  // A null name keeps the current background, unlike a name that fails to load.
  if (name == nullptr) return;
  std::string folder = platform::resource_folder() + "/";
  std::string file = name;
  auto picture = std::make_shared<platform::Image>();
  bool loaded = false;
  if (platform::main_screen().scale == 2) {
    size_t dot = file.rfind('.');
    std::string doubled =
        dot == std::string::npos ? file + "@2x" : file.substr(0, dot) + "@2x" + file.substr(dot);
    loaded = platform::load_png(folder + doubled, picture.get()) == 0;
  }
  // Also reached at scale 2 when the doubled picture did not load; load_png returns 0 on success.
  if (!loaded) loaded = platform::load_png(folder + file, picture.get()) == 0;
  if (loaded) {
    set_background_pattern(picture);
  } else {
    set_background_pattern(nullptr);
  }
}

void QuorvanView::set_background_color(uint32_t argb) {
  platform::View::set_background_color(argb);
}

void QuorvanView::getCustomEvent(const platform::Notification &notification) {
  if (notification.object == nullptr) return;
  if (QuorvanDelegate *delegate = QuorvanDelegate::lastInstance()) delegate->processEvent();
}

void QuorvanView::getCrossThreadCustomEvent(const platform::Notification &notification) {
  (void)notification;
  if (QuorvanDelegate *delegate = QuorvanDelegate::lastInstance())
    delegate->processCrossThreadEvent();
}
