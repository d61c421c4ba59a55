#include "event/event_process.h"

#include <atomic>
#include <mutex>

#include "eui/eui_module.h"
#include "interface/linux/os_interface.h"

namespace {

std::mutex g_main_lock;
bool g_main_recorded = false;
eui_thread_id g_main_thread;

event_trace_fn g_trace = nullptr;
void *g_trace_user = nullptr;

}  // namespace

void set_event_main_thread_id(eui_thread_id thread) {
  std::lock_guard<std::mutex> guard(g_main_lock);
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

int32_t process_standard_event(event *ev) {
  if (ev == nullptr) return 1;
  if (g_trace != nullptr) g_trace(ev, g_trace_user);
  // Handlers run through the module's translator and dispatcher; without them nothing can run.
  if (get_module_event_dispatcher() == nullptr || get_module_event_translator() == nullptr) {
    destroy_event(ev);
    return 1;
  }
  if (ev->id == EUI_EVENT_QUIT) {
    destroy_event(ev);
    return os_exit(get_module_custom_data());
  }
  destroy_event(ev);
  return 0;
}

void set_event_trace(event_trace_fn trace, void *user) {
  g_trace = trace;
  g_trace_user = user;
}
