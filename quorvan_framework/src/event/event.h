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

struct size_param {
  int32_t width;
  int32_t height;
};

// Event classes (get_event_type).
#define EUI_EVENT_TYPE_MOUSE 0
#define EUI_EVENT_TYPE_KEYBOARD 1
#define EUI_EVENT_TYPE_TIMER 2
#define EUI_EVENT_TYPE_PAINT 3
#define EUI_EVENT_TYPE_QUIT 4
#define EUI_EVENT_TYPE_OTHER 6

#define EUI_EVENT_DESTROY 2
#define EUI_EVENT_SIZE 5
#define EUI_EVENT_ACTIVE 6
#define EUI_EVENT_SETFOCUS 7
#define EUI_EVENT_KILLFOCUS 8
#define EUI_EVENT_SELECT 9
#define EUI_EVENT_PAINT 15
#define EUI_EVENT_CLOSE 16
#define EUI_EVENT_QUIT 18
#define EUI_EVENT_SHOW 24
#define EUI_EVENT_KEYDOWN 256
#define EUI_EVENT_KEYUP 257
#define EUI_EVENT_CHAR 258
#define EUI_EVENT_KEY_EXTRA 266
#define EUI_EVENT_TIMER 275
#define EUI_EVENT_MOUSEMOVE 512
#define EUI_EVENT_LBUTTONDOWN 513
#define EUI_EVENT_LBUTTONUP 514
#define EUI_EVENT_LBUTTONDBLCLK 515
#define EUI_EVENT_RBUTTONDOWN 516
#define EUI_EVENT_RBUTTONUP 517
#define EUI_EVENT_RBUTTONDBLCLK 518
#define EUI_EVENT_CLICK 527
#define EUI_EVENT_RCLICK 528
#define EUI_EVENT_DRAG 529
#define EUI_EVENT_LONGTOUCH 530
#define EUI_EVENT_MOUSE_LAST 530
#define EUI_EVENT_CAPTURECHANGED 533
#define EUI_EVENT_NAVIGATE_LEFT 912
#define EUI_EVENT_NAVIGATE_RIGHT 913
#define EUI_EVENT_NAVIGATE_UP 914
#define EUI_EVENT_NAVIGATE_DOWN 915
#define EUI_EVENT_TABNAVIGATE 916
#define EUI_EVENT_STABNAVIGATE 917
#define EUI_EVENT_MENU_HIDE 1024
#define EUI_EVENT_VISIBLE_AREA_CHANGE 1056
#define EUI_EVENT_STOP_SCROLLING 1057
#define EUI_EVENT_PAGE_UP 1072
#define EUI_EVENT_PAGE_DOWN 1073
#define EUI_EVENT_LAUNCH 1281
#define EUI_EVENT_SWIPE_RIGHT 1480
#define EUI_EVENT_SWIPE_LEFT 1481
#define EUI_EVENT_SWIPE_UP 1482
#define EUI_EVENT_SWIPE_DOWN 1483
#define EUI_EVENT_TWO_FINGER_SWIPE_LEFT 1484
#define EUI_EVENT_TWO_FINGER_SWIPE_RIGHT 1485
#define EUI_EVENT_SINGLE_TAP 1486
#define EUI_EVENT_DOUBLE_TAP 1487
#define EUI_EVENT_TAB_TITLE_CLICK 16777345

// The modifier bits that suppress the char event after a key-down.
#define EUI_KEY_MODIFIERS_NO_CHAR 0x3c

// Null when memory is exhausted. Stamps the target's current internal id (0 without a target);
// result starts at 1.
event *create_event(widget *target, int32_t id, void *param, event_param_destructor destructor);
// These allocate the parameter record, then the event with the matching destructor; when the
// event cannot be made the record is freed and null returned.
event *create_mouse_event(widget *target, int32_t id, int32_t flags, int32_t x, int32_t y);
event *create_keyboard_event(widget *target, int32_t id, int32_t key, int32_t modifiers);
// The size is copied.
event *create_size_event(int32_t id, widget *target, const eui_size *size);
// Id 15 with a copy of the rect.
event *create_paint_event(widget *target, const rect *area);
// Runs the destructor on the param when both are set, destroys the sync object, frees the
// record. Null is accepted.
void destroy_event(event *ev);
// What becomes of an event that is done with, run or not: a sender that waits for it (manual
// destroy with a sync object) is woken and frees it; a manual-destroy event without one is left
// to its holder; any other event is destroyed. Null is accepted.
void release_event(event *ev);
// A keyboard event with a copy of {key, modifiers}; a mouse event with a copy of {flags, x, y}
// (follow-up id and capture flag 0); another event anew with the same param and destructor.
// Stamped anew. Null when memory is exhausted.
event *clone_event(const event *ev);

int32_t get_event_id(const event *ev);
void *get_event_param(const event *ev);
int32_t get_event_result(const event *ev);
widget *get_event_widget(const event *ev);
sync_object *get_event_sync_object(const event *ev);
int32_t get_event_manual_destroy(const event *ev);
void set_event_manual_destroy(event *ev, int32_t flag);
// 0 when the event had neither param nor destructor and now has these, else 1.
int32_t set_event_param(event *ev, void *param, event_param_destructor destructor);
// Runs the destructor on the param and clears both (nothing when either is missing).
void destroy_param_of_event(event *ev);
// The event's class: 0 mouse (512-530), 1 keyboard (256-266), 2 timer (275), 3 paint (15),
// 4 quit (18), 6 any other id.
int32_t get_event_type(int32_t id);
