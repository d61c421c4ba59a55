// The framework's only calls into the platform shell. Each takes the platform delegate (the
// module's custom data, a QuorvanDelegate) and returns 1 when the delegate or its object
// argument is null, else 0.
//
// Threads: os_post_event_to_main_thread may be called from any thread; the rest on the UI
// thread.
#pragma once
#include <cstdint>

struct event;
struct widget;

// UI-thread posting: the event goes into the UI-thread queue and one "QuorvanNotification" is
// enqueued, delivered when the run loop is idle (transport mode 0) or as soon as possible.
int32_t os_post_event(void *delegate, event *ev);
// Cross-thread posting: the event goes into the cross-thread queue and the root view is asked
// to take one event from it on the main thread, without waiting.
int32_t os_post_event_to_main_thread(void *delegate, event *ev);
int32_t os_add_timer(void *delegate, widget *target, int32_t timer_id, uint32_t milliseconds);
int32_t os_remove_timer(void *delegate, widget *target, int32_t timer_id);
int32_t os_remove_widget_timer(void *delegate, widget *target);
// The device orientation (3, landscape, on this platform).
int32_t os_get_screen_button_mode(void);
// The platform window hooks and the quit hook do nothing on this platform and return 0.
int32_t os_exit(void *delegate);
int32_t os_create_window(void *delegate, void *window);
int32_t os_destroy_window(void *delegate, void *window);
int32_t os_show_window(void *delegate, void *window, int32_t visible);
int32_t os_set_window_size(void *delegate, void *window, int32_t width, int32_t height);
