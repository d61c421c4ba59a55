/*
 * Rewrites an event in place before it is dispatched, so its id, target or param may differ from
 * what was posted. A mouse move is checked against the capture widget. A key event goes first to
 * the window's focus widget, then through the shortcut lists from there upwards, and last may give
 * rise to a char event. Each list hangs on a widget, is filled through regist_shortcut and is read
 * during translation.
 */
#include "event/event_translator.h"

#include <new>
#include <vector>

#include "event/event_process.h"
#include "widget/widget.h"
#include "window/window.h"
#include "window/window_manager.h"

struct shortcut_manager {
  std::vector<shortcut> shortcuts;
};

event_translator *create_event_translator(void) {
  return new (std::nothrow) event_translator{};
}

int32_t init_event_translator(event_translator *translator, window_manager *wm) {
  if (translator == nullptr) return 1;
  translator->wm = wm;
  return 0;
}

void uninit_event_translator(event_translator *translator) {
  if (translator != nullptr) translator->wm = nullptr;
}

void destroy_event_translator(event_translator *translator) {
  delete translator;
}

void translate_event(event_translator *translator, event *ev) {
  if (translator == nullptr || ev == nullptr || ev->target == nullptr) return;
  int32_t type = get_event_type(ev->id);
  if (type == EUI_EVENT_TYPE_MOUSE) {
    if (ev->id == EUI_EVENT_CLICK || ev->id == EUI_EVENT_RCLICK) return;
    // The native view that took the touch is already the deepest widget: only the capture
    // turns a move into a drag.
    if (ev->id == EUI_EVENT_MOUSEMOVE && ev->target == get_widget_captured(translator->wm))
      ev->id = EUI_EVENT_DRAG;
    return;
  }
  if (type != EUI_EVENT_TYPE_KEYBOARD) return;
  auto *key = static_cast<keyboard_param *>(ev->param);
  if (key == nullptr) return;
  // Without a focus widget the event stays at the window, whose own shortcuts are then the first
  // ones searched.
  if (widget_is_window(ev->target)) {
    widget *focus = get_window_focus_widget(reinterpret_cast<window *>(ev->target));
    if (focus != nullptr) ev->target = focus;
  }
  // Copied out before the search: a match that raises a mouse id destroys this keyboard param, and
  // `key` would then dangle.
  int32_t key_code = key->key;
  int32_t modifiers = key->modifiers;
  process_widget_shortcut(ev->target, ev->id, modifiers, key_code, ev);
  // Id and target are read again because a shortcut may have changed both: a match that raised
  // another id yields no char event, and a shortcut's target may be null.
  if (ev->id == EUI_EVENT_KEYDOWN && (modifiers & EUI_KEY_MODIFIERS_NO_CHAR) == 0 &&
      ev->target != nullptr && (ev->target->attributes & WIDGET_ATTR_WANTS_CHAR) != 0) {
    // The key code travels in the pointer value itself, so there is no param memory to free.
    event *ch = create_event(ev->target, EUI_EVENT_CHAR,
                             reinterpret_cast<void *>(static_cast<intptr_t>(key_code)), nullptr);
    if (ch != nullptr && post_event(ch) != 0) destroy_event(ch);
  }
}

shortcut_manager *create_shortcut_manager(void) {
  return new (std::nothrow) shortcut_manager;
}

void destroy_shortcut_manager(shortcut_manager *manager) {
  delete manager;
}

int32_t add_shortcut_to_manager(shortcut_manager *manager, const shortcut *s) {
  if (manager == nullptr || s == nullptr) return 1;
  for (shortcut &old : manager->shortcuts) {
    if (old.key_event_id == s->key_event_id && old.modifiers == s->modifiers && old.key == s->key) {
      old = *s;
      return 0;
    }
  }
  // Growing the vector may throw; the list is then unchanged and the caller gets 1.
  try {
    manager->shortcuts.push_back(*s);
  } catch (const std::bad_alloc &) {
    return 1;
  }
  return 0;
}

namespace {
void free_mouse(void *param) {
  delete static_cast<mouse_param *>(param);
}
}  // namespace

// Modifiers must be equal, not merely contained: shift with control (3) misses a shortcut for
// shift alone (1). add_shortcut_to_manager keeps the triples unique, so the first match is the
// only one.
int32_t process_shortcut(shortcut_manager *manager, int32_t key_event_id, int32_t modifiers,
                         int32_t key, event *ev) {
  if (manager == nullptr || ev == nullptr) return 1;
  for (const shortcut &s : manager->shortcuts) {
    if (s.key_event_id != key_event_id || s.modifiers != modifiers || s.key != key) continue;
    ev->id = s.raise_id;
    ev->target = s.target;
    if (get_event_type(s.raise_id) == EUI_EVENT_TYPE_MOUSE) {
      // A mouse id needs a mouse param: the keyboard one gives way to a zeroed one.
      auto *mouse = new (std::nothrow) mouse_param{};
      destroy_param_of_event(ev);
      if (mouse != nullptr) set_event_param(ev, mouse, free_mouse);
    }
    return 0;
  }
  return 1;
}

// The nearest widget wins: the walk ends at the first match, so an ancestor's shortcut cannot
// rewrite the event a second time.
int32_t process_widget_shortcut(widget *w, int32_t key_event_id, int32_t modifiers, int32_t key,
                                event *ev) {
  for (widget *at = w; at != nullptr && at->shortcuts != nullptr; at = at->parent) {
    if (process_shortcut(at->shortcuts, key_event_id, modifiers, key, ev) == 0) break;
  }
  return 1;
}

int32_t regist_shortcut(widget *w, int32_t key_event_id, int32_t modifiers, int32_t key,
                        widget *target, int32_t raise_id) {
  if (w == nullptr || w->shortcuts == nullptr) return 1;
  shortcut s{key_event_id, modifiers, key, target, raise_id};
  return add_shortcut_to_manager(w->shortcuts, &s);
}
