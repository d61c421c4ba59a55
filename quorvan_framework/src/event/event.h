// The event record and its parameter records: everything that happens in the framework is an
// event with a numeric id aimed at one widget (or at none).
//
// An event is one heap record, owned by whoever holds it; posting hands it over. Events may be
// created and destroyed on any thread.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"

struct widget;
struct sync_object;

typedef void (*event_param_destructor)(void *param);

struct event {
  widget *target;        // the widget the event is for, or null
  uint32_t internal_id;  // the target's internal id when the event was made (0 without one)
  int32_t id;
  void *param;     // a parameter record, or a plain value (timer id, flag) as the id defines
  int32_t result;  // starts at 1; 0 once any handler consumed the event
  int32_t manual_destroy;
  sync_object *sync;
  event_param_destructor destructor;  // called once with param when the event is destroyed
};

struct mouse_param {
  int32_t flags;
  int32_t x;
  int32_t y;
  int32_t follow_up_id;
  int32_t capture_taken;
};

struct keyboard_param {
  int32_t key;
  int32_t modifiers;
};

// Event classes (get_event_type).
#define EUI_EVENT_TYPE_MOUSE 0
#define EUI_EVENT_TYPE_KEYBOARD 1
#define EUI_EVENT_TYPE_TIMER 2
#define EUI_EVENT_TYPE_PAINT 3
#define EUI_EVENT_TYPE_QUIT 4
#define EUI_EVENT_TYPE_OTHER 6

#define EUI_EVENT_PAINT 15
#define EUI_EVENT_QUIT 18
#define EUI_EVENT_KEYDOWN 256
#define EUI_EVENT_KEYUP 257
#define EUI_EVENT_KEY_EXTRA 266
#define EUI_EVENT_TIMER 275
#define EUI_EVENT_MOUSEMOVE 512
#define EUI_EVENT_LBUTTONDOWN 513
#define EUI_EVENT_RBUTTONDBLCLK 518
#define EUI_EVENT_DRAG 529
#define EUI_EVENT_MOUSE_LAST 530
#define EUI_EVENT_LAUNCH 1281

// Null when memory is exhausted. result starts at 1.
event *create_event(widget *target, int32_t id, void *param, event_param_destructor destructor);
event *create_mouse_event(widget *target, int32_t id, int32_t flags, int32_t x, int32_t y);
event *create_keyboard_event(widget *target, int32_t id, int32_t key, int32_t modifiers);
// Id 15 with a copy of the rect.
event *create_paint_event(widget *target, const rect *area);
// Runs the destructor on the param when both are set, destroys the sync object, frees the
// record. Null is accepted.
void destroy_event(event *ev);

int32_t get_event_id(const event *ev);
void *get_event_param(const event *ev);
int32_t get_event_result(const event *ev);
widget *get_event_widget(const event *ev);
// The event's class: 0 mouse (512-530), 1 keyboard (256-266), 2 timer (275), 3 paint (15),
// 4 quit (18), 6 any other id.
int32_t get_event_type(int32_t id);
