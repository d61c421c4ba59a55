#include "event/event.h"

#include <new>

#include "eui/eui_thread.h"

namespace {

void free_mouse_param(void *param) {
  delete static_cast<mouse_param *>(param);
}
void free_keyboard_param(void *param) {
  delete static_cast<keyboard_param *>(param);
}
void free_rect_param(void *param) {
  delete static_cast<rect *>(param);
}

}  // namespace

event *create_event(widget *target, int32_t id, void *param, event_param_destructor destructor) {
  auto *ev = new (std::nothrow) event{};
  if (ev == nullptr) return nullptr;
  ev->target = target;
  ev->internal_id = 0;
  ev->id = id;
  ev->param = param;
  ev->result = 1;
  ev->destructor = destructor;
  return ev;
}

event *create_mouse_event(widget *target, int32_t id, int32_t flags, int32_t x, int32_t y) {
  auto *param = new (std::nothrow) mouse_param{flags, x, y, 0, 0};
  if (param == nullptr) return nullptr;
  event *ev = create_event(target, id, param, free_mouse_param);
  if (ev == nullptr) delete param;
  return ev;
}

event *create_keyboard_event(widget *target, int32_t id, int32_t key, int32_t modifiers) {
  auto *param = new (std::nothrow) keyboard_param{key, modifiers};
  if (param == nullptr) return nullptr;
  event *ev = create_event(target, id, param, free_keyboard_param);
  if (ev == nullptr) delete param;
  return ev;
}

event *create_paint_event(widget *target, const rect *area) {
  auto *param = new (std::nothrow) rect{};
  if (param == nullptr) return nullptr;
  if (area != nullptr) *param = *area;
  event *ev = create_event(target, EUI_EVENT_PAINT, param, free_rect_param);
  if (ev == nullptr) delete param;
  return ev;
}

void destroy_event(event *ev) {
  if (ev == nullptr) return;
  if (ev->destructor != nullptr && ev->param != nullptr) ev->destructor(ev->param);
  if (ev->sync != nullptr) eui_destroy_sync_object(ev->sync);
  delete ev;
}

int32_t get_event_id(const event *ev) {
  return ev ? ev->id : 0;
}
void *get_event_param(const event *ev) {
  return ev ? ev->param : nullptr;
}
int32_t get_event_result(const event *ev) {
  return ev ? ev->result : 0;
}
widget *get_event_widget(const event *ev) {
  return ev ? ev->target : nullptr;
}

int32_t get_event_type(int32_t id) {
  if (id >= EUI_EVENT_MOUSEMOVE && id <= EUI_EVENT_MOUSE_LAST) return EUI_EVENT_TYPE_MOUSE;
  if (id >= EUI_EVENT_KEYDOWN && id <= EUI_EVENT_KEY_EXTRA) return EUI_EVENT_TYPE_KEYBOARD;
  if (id == EUI_EVENT_TIMER) return EUI_EVENT_TYPE_TIMER;
  if (id == EUI_EVENT_PAINT) return EUI_EVENT_TYPE_PAINT;
  if (id == EUI_EVENT_QUIT) return EUI_EVENT_TYPE_QUIT;
  return EUI_EVENT_TYPE_OTHER;
}
