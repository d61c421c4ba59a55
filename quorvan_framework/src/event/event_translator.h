// The event translator and keyboard shortcuts: the step that may move an event to another
// widget or id before it is dispatched (capture, focus, shortcuts, the char event).
//
// Keyboard events have no source on this platform, so shortcuts and the char event are dormant
// here but work as the model says. Bits 1, 2, 4 and 8 of the modifiers stand for shift, control,
// alt (option) and meta (command).
//
// Threads: UI thread.
#pragma once
#include <cstdint>

#include "event/event.h"

struct window_manager;

struct event_translator {
  window_manager *wm;
};

struct shortcut {
  int32_t key_event_id;  // 256, 257 or 266
  int32_t modifiers;
  int32_t key;
  widget *target;
  int32_t raise_id;
};

struct shortcut_manager;

event_translator *create_event_translator(void);
int32_t init_event_translator(event_translator *translator, window_manager *wm);
void uninit_event_translator(event_translator *translator);
void destroy_event_translator(event_translator *translator);

// Mouse events (other than 527 and 528) at the capture widget: a move becomes a drag. Keyboard
// events: a window target goes to its focus widget; then the shortcuts of the target and its
// ancestors are searched; a key-down still 256 without the modifiers 0x3c, at a widget that
// wants chars, posts a char event 258.
void translate_event(event_translator *translator, event *ev);

shortcut_manager *create_shortcut_manager(void);
void destroy_shortcut_manager(shortcut_manager *manager);
// Keeps one shortcut per (key event id, modifiers, key): an equal one is replaced. 0, or 1 when
// memory is exhausted.
int32_t add_shortcut_to_manager(shortcut_manager *manager, const shortcut *s);
// 0 when one matched and the event was rewritten in place, 1 otherwise.
int32_t process_shortcut(shortcut_manager *manager, int32_t key_event_id, int32_t modifiers,
                         int32_t key, event *ev);
// Searches the widget and its ancestors up to the first one without a manager; always 1.
int32_t process_widget_shortcut(widget *w, int32_t key_event_id, int32_t modifiers, int32_t key,
                                event *ev);
// 0, or 1 when the widget has no manager.
int32_t regist_shortcut(widget *w, int32_t key_event_id, int32_t modifiers, int32_t key,
                        widget *target, int32_t raise_id);
