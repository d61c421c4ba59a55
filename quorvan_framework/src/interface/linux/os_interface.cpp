/*
 * Passes the framework's requests to the platform delegate: the posting and timer functions refuse
 * null pointers with 1, turn the opaque delegate back into its class and make one call on it.
 * Nothing is kept here between calls. A result of 0 says that the delegate was called, not how the
 * call went.
 */
#include "interface/linux/os_interface.h"

#include "linux_interface/quorvan_delegate.h"
#include "platform/device.h"

namespace {
// A static_cast from void does no check, so the pointer must have been stored as a QuorvanDelegate
// pointer; a null one has to be turned away before the result is used.
QuorvanDelegate *as_delegate(void *delegate) {
  return static_cast<QuorvanDelegate *>(delegate);
}
}  // namespace

int32_t os_post_event(void *delegate, event *ev) {
  if (delegate == nullptr || ev == nullptr) return 1;
  as_delegate(delegate)->postEvent(ev);
  return 0;
}

int32_t os_post_event_to_main_thread(void *delegate, event *ev) {
  if (delegate == nullptr || ev == nullptr) return 1;
  as_delegate(delegate)->postEventToMainThread(ev);
  return 0;
}

int32_t os_add_timer(void *delegate, widget *target, int32_t timer_id, uint32_t milliseconds) {
  if (delegate == nullptr || target == nullptr) return 1;
  as_delegate(delegate)->addTimer(target, timer_id, milliseconds);
  return 0;
}

int32_t os_remove_timer(void *delegate, widget *target, int32_t timer_id) {
  if (delegate == nullptr || target == nullptr) return 1;
  as_delegate(delegate)->removeTimer(target, timer_id);
  return 0;
}

int32_t os_remove_widget_timer(void *delegate, widget *target) {
  if (delegate == nullptr || target == nullptr) return 1;
  as_delegate(delegate)->removeWidgetTimer(target);
  return 0;
}

int32_t os_get_screen_button_mode(void) {
  return static_cast<int32_t>(platform::device_orientation());
}

// Unlike the calls above, a null delegate gives 0 here too.
int32_t os_exit(void *delegate) {
  (void)delegate;
  return 0;
}

int32_t os_create_window(void *delegate, void *window) {
  (void)delegate, (void)window;
  return 0;
}

int32_t os_destroy_window(void *delegate, void *window) {
  (void)delegate, (void)window;
  return 0;
}

int32_t os_show_window(void *delegate, void *window, int32_t visible) {
  (void)delegate, (void)window, (void)visible;
  return 0;
}

int32_t os_set_window_size(void *delegate, void *window, int32_t width, int32_t height) {
  (void)delegate, (void)window, (void)width, (void)height;
  return 0;
}
