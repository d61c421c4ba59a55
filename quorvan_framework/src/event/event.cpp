/*
 * Builds events, copies them and ends their lives. A typed creator allocates the parameter block
 * and hands it to create_event with the matching destructor, after which the event owns it.
 * Whoever has finished with an event calls release_event, which either destroys it or, for a
 * manually destroyed event, signals its sync object and leaves it to its holder. A parameter
 * stored without a destructor is borrowed and is not freed with the event.
 */
#include "event/event.h"

#include <new>

#include "eui/eui_thread.h"
#include "widget/widget.h"

namespace {

// The parameter travels as a void pointer, so each kind needs a destructor that restores the type
// before deleting.
void free_mouse_param(void *param) {
  delete static_cast<mouse_param *>(param);
}
void free_keyboard_param(void *param) {
  delete static_cast<keyboard_param *>(param);
}
void free_rect_param(void *param) {
  delete static_cast<rect *>(param);
}
void free_size_param(void *param) {
  delete static_cast<size_param *>(param);
}

}  // namespace

// On failure null is returned and param is not freed, so it stays with the caller. The target's
// internal_id is read here, so a target that is not null must be alive.
event *create_event(widget *target, int32_t id, void *param, event_param_destructor destructor) {
  auto *ev = new (std::nothrow) event{};
  if (ev == nullptr) return nullptr;
  ev->target = target;
  ev->internal_id = target != nullptr ? target->internal_id : 0;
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
  // The event never took ownership, so the block has to be freed here.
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

// A null size yields a width and height of 0 rather than a failure.
event *create_size_event(int32_t id, widget *target, const eui_size *size) {
  auto *param = new (std::nothrow) size_param{};
  if (param == nullptr) return nullptr;
  if (size != nullptr) *param = size_param{size->width, size->height};
  event *ev = create_event(target, id, param, free_size_param);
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

// Also destroys the sync object, so no thread may still be waiting on it.
void destroy_event(event *ev) {
  if (ev == nullptr) return;
  if (ev->destructor != nullptr && ev->param != nullptr) ev->destructor(ev->param);
  if (ev->sync != nullptr) eui_destroy_sync_object(ev->sync);
  delete ev;
}

void release_event(event *ev) {
  if (ev == nullptr) return;
  if (ev->manual_destroy != 0) {
    // The notified thread may destroy the event at once, so ev must not be touched after this
    // call.
    if (ev->sync != nullptr) eui_notify_sync_object(ev->sync);
    return;
  }
  destroy_event(ev);
}

// Builds a fresh event from target, id and parameter only: the result, sync object and
// manual-destroy flag are not carried over. Keyboard and mouse clones own a new block and may
// outlive the original; other clones may use their param only while the original keeps it.
event *clone_event(const event *ev) {
  if (ev == nullptr) return nullptr;
  switch (get_event_type(ev->id)) {
    case EUI_EVENT_TYPE_KEYBOARD: {
      auto *p = static_cast<const keyboard_param *>(ev->param);
      return create_keyboard_event(ev->target, ev->id, p ? p->key : 0, p ? p->modifiers : 0);
    }
    case EUI_EVENT_TYPE_MOUSE: {
      auto *p = static_cast<const mouse_param *>(ev->param);
      return create_mouse_event(ev->target, ev->id, p ? p->flags : 0, p ? p->x : 0, p ? p->y : 0);
    }
    default:
      // Shares the param, which stays the original's to free: only mouse events are cloned
      // (for their follow-ups), and two owners of one param would free it twice.
      return create_event(ev->target, ev->id, ev->param, nullptr);
  }
}

int32_t get_event_id(const event *ev) {
  return ev ? ev->id : 0;
}
void *get_event_param(const event *ev) {
  return ev ? ev->param : nullptr;
}
// A null event reports 0, while a newly created one starts at 1.
int32_t get_event_result(const event *ev) {
  return ev ? ev->result : 0;
}
widget *get_event_widget(const event *ev) {
  return ev ? ev->target : nullptr;
}
sync_object *get_event_sync_object(const event *ev) {
  return ev ? ev->sync : nullptr;
}
int32_t get_event_manual_destroy(const event *ev) {
  return ev ? ev->manual_destroy : 0;
}
void set_event_manual_destroy(event *ev, int32_t flag) {
  if (ev != nullptr) ev->manual_destroy = flag;
}

// Refuses to replace an existing parameter or destructor, which would lose the old block. On 1 the
// new param still belongs to the caller.
int32_t set_event_param(event *ev, void *param, event_param_destructor destructor) {
  if (ev == nullptr || ev->param != nullptr || ev->destructor != nullptr) return 1;
  ev->param = param;
  ev->destructor = destructor;
  return 0;
}

void destroy_param_of_event(event *ev) {
  if (ev == nullptr || ev->param == nullptr || ev->destructor == nullptr) return;
  ev->destructor(ev->param);
  // Clearing both fields keeps destroy_event from freeing the block again and lets set_event_param
  // accept a new one.
  ev->param = nullptr;
  ev->destructor = nullptr;
}

// Mouse and keyboard ids are matched as ranges with both ends included, the others one by one; an
// id that matches none is of type other, for which clone_event shares the parameter.
int32_t get_event_type(int32_t id) {
  if (id >= EUI_EVENT_MOUSEMOVE && id <= EUI_EVENT_MOUSE_LAST) return EUI_EVENT_TYPE_MOUSE;
  if (id >= EUI_EVENT_KEYDOWN && id <= EUI_EVENT_KEY_EXTRA) return EUI_EVENT_TYPE_KEYBOARD;
  if (id == EUI_EVENT_TIMER) return EUI_EVENT_TYPE_TIMER;
  if (id == EUI_EVENT_PAINT) return EUI_EVENT_TYPE_PAINT;
  if (id == EUI_EVENT_QUIT) return EUI_EVENT_TYPE_QUIT;
  return EUI_EVENT_TYPE_OTHER;
}
