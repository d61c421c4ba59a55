// The system-event hub: the platform's lifecycle and device notifications fanned out to the
// listeners that the modules register, one list per event kind. A raise calls every listener of
// its kind at once, in registration order, before it returns.
//
// A listener may unregister itself or any other listener while it is being called: removed
// listeners are not called again, and their nodes are freed once the outermost raise has ended.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

// {0, the listener's user data, value 1, value 2}; built on the raiser's stack and reused for
// every listener of one raise, so a listener must not keep the pointer.
struct system_event_param {
  int32_t _reserved;
  intptr_t _user_data;
  int32_t _value1;
  int32_t _value2;
};

using system_event_callback = int32_t (*)(system_event_param *param);

enum system_event_kind {
  SYSTEM_EVENT_HOME_BUTTON,
  SYSTEM_EVENT_NETWORK,
  SYSTEM_EVENT_LOCK_SCREEN,
  SYSTEM_EVENT_UNLOCK_SCREEN,
  SYSTEM_EVENT_BACKGROUND,
  SYSTEM_EVENT_FOREGROUND,
  SYSTEM_EVENT_VOLUME,
  SYSTEM_EVENT_HDMI,
  SYSTEM_EVENT_KIND_COUNT
};

struct system_event_listener {
  system_event_callback _callback;  // null once unregistered during a raise
  intptr_t _user_data;
  system_event_listener *_next;
};

struct system_event {
  int32_t _initialised;
  system_event_listener *_lists[SYSTEM_EVENT_KIND_COUNT];
  int32_t _raising;  // depth of raises in progress
  int32_t _removed;  // listeners unregistered during a raise, waiting to be freed
};

// -1 for a null out pointer; 1025 (and null written) when memory is short.
int32_t system_event_create(system_event **out);
// -1 when null or already initialised.
int32_t system_event_init(system_event *hub);
// -1 when the hub or callback is null or the hub is not initialised.
int32_t system_event_register(system_event *hub, system_event_kind kind,
                              system_event_callback callback, intptr_t user_data);
// Removes every listener of that kind with this callback, whatever its user data.
int32_t system_event_unregister(system_event *hub, system_event_kind kind,
                                system_event_callback callback);
int32_t system_event_raise(system_event *hub, system_event_kind kind, int32_t value1,
                           int32_t value2);

int32_t system_event_register_home_button(system_event *hub, system_event_callback cb,
                                          intptr_t data);
int32_t system_event_register_network(system_event *hub, system_event_callback cb, intptr_t data);
int32_t system_event_register_lock_screen(system_event *hub, system_event_callback cb,
                                          intptr_t data);
int32_t system_event_register_unlock_screen(system_event *hub, system_event_callback cb,
                                            intptr_t data);
int32_t system_event_register_background(system_event *hub, system_event_callback cb,
                                         intptr_t data);
int32_t system_event_register_foreground(system_event *hub, system_event_callback cb,
                                         intptr_t data);
int32_t system_event_register_volume(system_event *hub, system_event_callback cb, intptr_t data);
int32_t system_event_register_hdmi(system_event *hub, system_event_callback cb, intptr_t data);
int32_t system_event_unregister_home_button(system_event *hub, system_event_callback cb);
int32_t system_event_unregister_network(system_event *hub, system_event_callback cb);
int32_t system_event_unregister_lock_screen(system_event *hub, system_event_callback cb);
int32_t system_event_unregister_unlock_screen(system_event *hub, system_event_callback cb);
int32_t system_event_unregister_background(system_event *hub, system_event_callback cb);
int32_t system_event_unregister_foreground(system_event *hub, system_event_callback cb);
int32_t system_event_unregister_volume(system_event *hub, system_event_callback cb);
int32_t system_event_unregister_hdmi(system_event *hub, system_event_callback cb);

int32_t system_event_new_arrival_home_button(system_event *hub);
int32_t system_event_new_arrival_lock_screen(system_event *hub);
int32_t system_event_new_arrival_unlock_screen(system_event *hub);
int32_t system_event_new_arrival_background(system_event *hub);
int32_t system_event_new_arrival_foreground(system_event *hub);
// Statuses: 0 none, 1 Wi-Fi, 2 cellular.
int32_t system_event_new_arrival_network(system_event *hub, int32_t previous, int32_t current);
// The volume (0.0 to 1.0) as the float's bit pattern.
int32_t system_event_new_arrival_volume(system_event *hub, int32_t volume_bits);
int32_t system_event_new_arrival_hdmi(system_event *hub, int32_t connected);

// -1 when null or not initialised; frees every listener.
int32_t system_event_uninit(system_event *hub);
// -1 for null.
int32_t system_event_destroy(system_event *hub);
