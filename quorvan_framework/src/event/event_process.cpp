/*
 * Brings events to the widgets' handlers, whether they come from the platform, are posted, or are
 * sent by a caller that wants the result. Posting picks one of the delegate's two queues by
 * comparing the caller with the recorded UI thread. process_os_event turns platform records into
 * events, and process_standard_event runs them: trace, target lookup, translation, dispatch,
 * release, then a possible follow-up. send_event translates and dispatches in place on the owner
 * window's thread; from another thread it posts the event and waits. Running needs both the
 * module's translator and its dispatcher.
 */
#include "event/event_process.h"

#include <atomic>
#include <mutex>

#include "eui/eui_module.h"
#include "event/event_dispatcher.h"
#include "event/event_translator.h"
#include "interface/linux/os_interface.h"
#include "widget/widget.h"
#include "window/window.h"
#include "window/window_manager.h"

namespace {

// Guards the thread and its flag as a pair, since post_event reads them from any thread.
std::mutex g_main_lock;
bool g_main_recorded = false;
eui_thread_id g_main_thread;

event_trace_fn g_trace = nullptr;
void *g_trace_user = nullptr;

}  // namespace

void set_event_main_thread_id(eui_thread_id thread) {
  std::lock_guard<std::mutex> guard(g_main_lock);
  // The first caller wins, so a later window on another thread cannot redirect posted events.
  if (g_main_recorded) return;
  g_main_thread = thread;
  g_main_recorded = true;
}

int32_t is_event_main_thread(void) {
  std::lock_guard<std::mutex> guard(g_main_lock);
  return g_main_recorded && pthread_equal(g_main_thread, pthread_self()) ? 1 : 0;
}

int32_t post_event(event *ev) {
  if (ev == nullptr) return 1;
  void *delegate = get_module_custom_data();
  if (delegate == nullptr) return 1;
  if (is_event_main_thread()) return os_post_event(delegate, ev);
  return os_post_event_to_main_thread(delegate, ev);
}

int32_t is_platform_record_id(int32_t id) {
  return id == EUI_EVENT_PAINT || id == EUI_EVENT_KEYDOWN || id == EUI_EVENT_KEYUP ||
                 id == EUI_EVENT_KEY_EXTRA || id == EUI_EVENT_TIMER ||
                 (id >= EUI_EVENT_MOUSEMOVE && id <= EUI_EVENT_RBUTTONDBLCLK) ||
                 id == EUI_EVENT_DRAG
             ? 1
             : 0;
}

int32_t process_os_event(void *record, int32_t size, int32_t id) {
  if (record == nullptr || size <= 0) return 1;
  event *ev = nullptr;
  if (id == EUI_EVENT_PAINT) {
    // The exact size keeps a popped event from being read as a record: it is handed over with the
    // size of a pointer, 8 on a 64-bit build, while even os_timer_record takes 16 there (8 + 4,
    // and 4 of padding).
    if (size != static_cast<int32_t>(sizeof(os_paint_record))) return 1;
    auto *r = static_cast<os_paint_record *>(record);
    ev = create_paint_event(r->target, &r->area);
  } else if (id == EUI_EVENT_QUIT) {
    ev = create_event(nullptr, EUI_EVENT_QUIT, nullptr, nullptr);
  } else if (id == EUI_EVENT_KEYDOWN || id == EUI_EVENT_KEYUP || id == EUI_EVENT_KEY_EXTRA) {
    if (size != static_cast<int32_t>(sizeof(os_key_record))) return 1;
    auto *r = static_cast<os_key_record *>(record);
    ev = create_keyboard_event(r->target, r->id, r->key, r->modifiers);
  } else if (id == EUI_EVENT_TIMER) {
    if (size != static_cast<int32_t>(sizeof(os_timer_record))) return 1;
    auto *r = static_cast<os_timer_record *>(record);
    // The timer id travels in the pointer value itself, so there is nothing for a destructor to
    // free.
    ev = create_event(r->target, EUI_EVENT_TIMER,
                      reinterpret_cast<void *>(static_cast<intptr_t>(r->timer_id)), nullptr);
  } else if ((id >= EUI_EVENT_MOUSEMOVE && id <= EUI_EVENT_RBUTTONDBLCLK) || id == EUI_EVENT_DRAG) {
    if (size != static_cast<int32_t>(sizeof(os_mouse_record))) return 1;
    auto *r = static_cast<os_mouse_record *>(record);
    ev = create_mouse_event(r->target, r->id, r->flags, r->x, r->y);
  } else {
    ev = static_cast<event *>(record);
  }
  if (ev == nullptr) return 1;
  return process_standard_event(ev);
}

namespace {

bool stamp_live(const event *ev) {
  return ev->internal_id != 0 && is_widget_internal_id_valid(ev->internal_id) != 0;
}

// An event made without a widget is offered one (it still runs no handler: its stamp is 0).
void offer_target(event *ev) {
  window_manager *wm = get_module_window_manager();
  int32_t type = get_event_type(ev->id);
  if (type == EUI_EVENT_TYPE_KEYBOARD) {
    ev->target = reinterpret_cast<widget *>(get_keyboard_input_window(wm));
  } else if (type == EUI_EVENT_TYPE_MOUSE && ev->id != EUI_EVENT_CLICK &&
             ev->id != EUI_EVENT_RCLICK) {
    auto *mouse = static_cast<mouse_param *>(ev->param);
    if (mouse == nullptr) return;
    widget *under = get_mouse_input_widget(wm, mouse->x, mouse->y);
    if (under == nullptr) return;
    widget *owner = get_owner_window(under);
    // The refusals come before the coordinates are rewritten, so an event left without a target
    // still carries screen coordinates.
    if (owner != nullptr && is_widget_enable(owner) == 0) return;
    screen_xy_to_widget(under, &mouse->x, &mouse->y);
    ev->target = under;
  }
}

}  // namespace

int32_t process_standard_event(event *ev) {
  if (ev == nullptr) return 1;
  // The trace sees the event as it arrived, before a target is offered or anything is translated.
  if (g_trace != nullptr) g_trace(ev, g_trace_user);
  event_dispatcher *dispatcher = get_module_event_dispatcher();
  event_translator *translator = get_module_event_translator();
  // Handlers run through the module's translator and dispatcher; without them nothing can run.
  if (dispatcher == nullptr || translator == nullptr) {
    release_event(ev);
    return 1;
  }
  if (ev->id == EUI_EVENT_QUIT) {
    release_event(ev);
    return os_exit(get_module_custom_data());
  }
  // Only translate_event makes use of an offered target: the stamp stays 0, so the dispatch and
  // the follow-up below are both skipped.
  if (ev->target == nullptr) offer_target(ev);
  translate_event(translator, ev);
  if (stamp_live(ev)) dispatch_event(dispatcher, ev);

  // A handler may ask for a follow-up (the click after a button-up): it runs once this event is
  // finished, aimed at the same widget.
  event *follow_up = nullptr;
  // The stamp is tested before ev->target is read, because a handler may have destroyed the
  // widget. Comparing the ids then rules out another widget at the same address.
  if (get_event_type(ev->id) == EUI_EVENT_TYPE_MOUSE && stamp_live(ev) && ev->target != nullptr &&
      ev->target->internal_id == ev->internal_id) {
    auto *mouse = static_cast<mouse_param *>(ev->param);
    if (mouse != nullptr && mouse->follow_up_id != 0) {
      // Cloned while ev still holds its parameter. If the handler of a button-up (514) sets
      // follow_up_id to 527, an event 527 with the same flags and position runs next. The clone
      // starts with follow-up id 0, so the recursion ends unless a handler asks again.
      follow_up = clone_event(ev);
      if (follow_up != nullptr) follow_up->id = mouse->follow_up_id;
      mouse->follow_up_id = 0;
    }
  }
  // ev must not be touched after this: it may be destroyed here or by the sender this call wakes.
  release_event(ev);
  if (follow_up != nullptr) process_standard_event(follow_up);
  return 0;
}

int32_t send_event(event *ev) {
  if (ev == nullptr) return 1;
  event_dispatcher *dispatcher = get_module_event_dispatcher();
  event_translator *translator = get_module_event_translator();
  if (dispatcher == nullptr || translator == nullptr || ev->target == nullptr) {
    destroy_event(ev);
    return 1;
  }
  widget *owner = get_owner_window(ev->target);
  if (owner == nullptr || !widget_is_window(owner)) {
    destroy_event(ev);
    return 1;
  }
  eui_thread_id thread = reinterpret_cast<window *>(owner)->thread;
  if (pthread_equal(thread, pthread_self())) {
    translate_event(translator, ev);
    if (stamp_live(ev)) dispatch_event(dispatcher, ev);
    int32_t result = ev->result;
    destroy_event(ev);
    return result;
  }
  // With a sync object and manual_destroy set, release_event wakes this thread instead of freeing
  // the event, so the result can still be read. Both are set before posting, because the UI thread
  // may run the event at once.
  ev->sync = eui_create_sync_object(1);
  if (ev->sync == nullptr) {
    destroy_event(ev);
    return 1;
  }
  ev->manual_destroy = 1;
  if (post_event(ev) != 0) {
    destroy_event(ev);
    return 1;
  }
  // The UI thread signals the object once the event ran, or when it dropped the event.
  eui_wait_sync_objects(&ev->sync, 1, 0, 0);
  // An event that was dropped without running still has its initial result of 1.
  int32_t result = ev->result;
  destroy_event(ev);
  return result;
}

// A 0 for a posted event says only that it was handed over, whereas a 0 from send_event means that
// a handler consumed it. An event without a target or owner window is posted too.
int32_t smart_send_event(event *ev) {
  if (ev == nullptr) return 1;
  widget *owner = ev->target != nullptr ? get_owner_window(ev->target) : nullptr;
  if (owner != nullptr && widget_is_window(owner) &&
      pthread_equal(reinterpret_cast<window *>(owner)->thread, pthread_self())) {
    return send_event(ev);
  }
  if (post_event(ev) != 0) {
    destroy_event(ev);
    return 1;
  }
  return 0;
}

void set_event_trace(event_trace_fn trace, void *user) {
  g_trace = trace;
  g_trace_user = user;
}
