// Widget records: creation, destruction with the subtree, identity and the children list.
#include "widget/widget.h"

#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "eui/eui_module.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "event/event_translator.h"
#include "timer/eui_timer.h"
#include "widget/container.h"
#include "widget/linux/widget_view_bridge.h"
#include "widget/widget_internal.h"
#include "window/window.h"
#include "window/window_manager.h"

// Declared but not defined in widget.h, so std::set stays out of the public header. The set
// belongs to its widget: set_widget_need_event makes it on first use and destroy_widget_tree
// deletes it.
struct need_event_set {
  std::set<int32_t> ids;
};

namespace {

// The node before which a child of z-order z goes: the first one whose child has a lower
// z-order, so that the child follows every sibling of its own order or above. The walk starts
// at the end, since children mostly arrive in their order (a bar of many buttons): appending
// is then one step, not a walk past every sibling.
LIST_NODE *insertion_point(widget *parent, int32_t z) {
  // With siblings of z-order 2, 0, 0, -1 and z = 0, the walk steps back over -1, stops at the
  // second 0 and returns the node of -1, so the child lands between them. In an empty list the
  // loop does not run and the end node is returned, which means append.
  LIST_NODE *n = LIST_END(parent->children);
  while (LIST_PRE(n) != LIST_END(parent->children) &&
         static_cast<widget *>(LIST_VALUE(LIST_PRE(n)))->zorder < z) {
    n = LIST_PRE(n);
  }
  return n;
}

LIST_NODE *find_child(widget *parent, widget *child) {
  for (LIST_NODE *n = LIST_BEGIN(parent->children); n != LIST_END(parent->children);
       n = LIST_NEXT(n)) {
    if (LIST_VALUE(n) == child) return n;
  }
  return nullptr;
}

// Only the root of a destruction is called with detach = 1. The recursion passes 0, because the
// parent's list is already empty by the time its children go.
void destroy_widget_tree(widget *w, int32_t detach) {
  window_manager *wm = get_module_window_manager();
  // 1. The children first, in list order. Each is checked by its internal id, since a
  // destroy handler may have destroyed a sibling already.
  std::vector<std::pair<widget *, uint32_t>> children;
  for (LIST_NODE *n = LIST_BEGIN(w->children); n != LIST_END(w->children); n = LIST_NEXT(n)) {
    auto *child = static_cast<widget *>(LIST_VALUE(n));
    children.emplace_back(child, child->internal_id);
  }
  // Emptied before any child is destroyed: a handler that destroys a sibling then finds no node to
  // erase in remove_sub_widget, and the loop below runs over the copy, which no handler can
  // change.
  list_clear(&w->children);
  for (auto &[child, id] : children) {
    // The pointer alone would not do, as a freed address can be handed out again for a new widget,
    // while an internal id is not reused.
    if (is_widget_internal_id_valid(id)) destroy_widget_tree(child, 0);
  }

  // 2. The focus moves to the parent, or the owner window has none.
  widget *owner = get_owner_window(w);
  // When the owner is not w itself, get_owner_window found it through widget_is_window, so the
  // cast to window holds. A widget without parent is its own owner and is skipped here.
  if (owner != nullptr && owner != w) {
    auto *win = reinterpret_cast<window *>(owner);
    if (win->focus == w) win->focus = nullptr;
  }
  // Children go first, so focus deep in the subtree is offered upwards one parent at a time, until
  // the root offers it to a widget that stays.
  if (w->focus != 0) {
    w->focus = 0;
    if (w->parent != nullptr) set_widget_focus(w->parent);
  }
  // Only the list node goes; w->parent stays set, so the destroy handlers can still reach the
  // parent but no longer meet w among its children.
  if (detach != 0 && w->parent != nullptr) remove_sub_widget(w->parent, w);

  // 3. The capture is released (event 533).
  if (wm != nullptr && wm->capture == w) release_widget_capture();

  // 4. The widget hears of its end.
  widget_send_simple_event(w, EUI_EVENT_DESTROY, nullptr);

  // 5. Everything it holds goes.
  disconnect_widget(w);
  remove_widget_timer(w);
  if (w->view != nullptr) {
    destroy_widget_view(w->view);
    w->view = nullptr;
  }
  delete w->need_events;
  w->need_events = nullptr;
  list_clear(&w->children);
  if (w->cvs != nullptr) destroy_canvas(w->cvs);
  w->cvs = nullptr;
  destroy_shortcut_manager(w->shortcuts);
  w->shortcuts = nullptr;
  // Comes last before the memory is freed: the widget counts as alive during the steps above, and
  // a pointer kept elsewhere must fail is_widget_valid once the record is gone.
  unregist_old_widget(wm, w);
  widget_free(w);
}

}  // namespace

int32_t widget_send_simple_event(widget *w, int32_t id, void *param) {
  event *ev = create_event(w, id, param, nullptr);
  if (ev == nullptr) return 1;
  return send_event(ev);
}

// The zeroing matters: construct_widget does not set zorder, view, data or the selection and drag
// fields, and relies on them starting at 0 or null.
widget *widget_alloc(size_t size) {
  if (size < sizeof(widget)) size = sizeof(widget);
  return static_cast<widget *>(std::calloc(1, size));
}

void widget_free(widget *w) {
  std::free(w);
}

int32_t construct_widget(widget *w, int32_t id, widget *parent, const rect *r, int32_t visible,
                         uint32_t attributes, int32_t type) {
  if (w == nullptr) return 1;
  window_manager *wm = get_module_window_manager();
  list_init(&w->children);
  w->need_events = nullptr;
  w->id = id;
  w->internal_id = wm != nullptr ? get_new_internal_id(wm) : 0;
  rect at{0, 0, 0, 0};
  if (r != nullptr) at = *r;
  w->left = at.left;
  w->top = at.top;
  w->width = rect_width(&at);
  w->height = rect_height(&at);
  w->focus = 0;
  w->can_focus = 1;
  w->parent = parent;
  w->visible = visible != 0 ? 1 : 0;
  w->type = type;
  w->attributes = attributes;
  w->fg_color = 0xFF000000u;
  w->bg_color = 0xFFFFFFFFu;
  init_widget_canvas(w);
  // The z-order is still 0 here, so a new child goes after the siblings of order 0 or above and
  // before the negative ones. On failure the widget was neither linked nor registered, so dropping
  // the canvas is all the undoing needed.
  if (parent != nullptr && insert_sub_widget(parent, w) != 0) {
    if (w->cvs != nullptr) destroy_canvas(w->cvs);
    w->cvs = nullptr;
    return 1;
  }
  w->render = default_render_widget;
  w->shortcuts = create_shortcut_manager();
  // Live before the handlers are registered, so that connect_event records the receivers.
  regist_new_widget(wm, w);
  widget_register_default_handlers(w);
  return 0;
}

// Reads w->type to choose the kind of view, so construct_widget must have run. Under a parent
// without a view nothing is made, which leaves a whole subtree without views once its top has
// none.
void widget_make_view(widget *w, widget *parent, const rect *r, int32_t visible,
                      uint32_t attributes) {
  if (w == nullptr || w->view != nullptr) return;
  if ((attributes & WIDGET_ATTR_NO_VIEW) != 0) return;
  if (parent != nullptr && parent->view == nullptr) return;
  rect at{0, 0, 0, 0};
  if (r != nullptr) at = *r;
  void *parent_view = parent != nullptr ? parent->view : nullptr;
  if (w->type == WIDGET_TYPE_CONTAINER) {
    w->view = recreate_container_view(w, parent_view, &at, visible);
  } else {
    w->view = create_widget_view(w, parent_view, &at, visible, attributes);
  }
}

void final_init_widget(widget *w, widget *parent, const rect *r, int32_t visible,
                       uint32_t attributes) {
  if (w == nullptr) return;
  widget_make_view(w, parent, r, visible, attributes);
  // A child finished under a scroll container widens the container's content.
  if (parent != nullptr && parent->type == WIDGET_TYPE_CONTAINER &&
      (parent->attributes & WIDGET_ATTR_CONTAINER_INSERT) != 0)
    insert_sub_widget_pro(parent, w);
}

widget *create_widget(int32_t id, widget *parent, const rect *r, int32_t visible,
                      uint32_t attributes, int32_t type) {
  widget *w = widget_alloc(sizeof(widget));
  if (w == nullptr) return nullptr;
  if (construct_widget(w, id, parent, r, visible, attributes, type) != 0) {
    widget_free(w);
    return nullptr;
  }
  final_init_widget(w, parent, r, visible, attributes);
  return w;
}

int32_t destroy_widget(widget *w) {
  // Must precede the read of w->type, since w may point to a record that has already been freed.
  if (is_widget_valid(w) == 0) return 1;
  if (w->type == WIDGET_TYPE_WINDOW || w->type == WIDGET_TYPE_TOOLTIP) {
    // A window also leaves the window manager's lists.
    destroy_window(reinterpret_cast<window *>(w));
    return 0;
  }
  destroy_widget_tree(w, 1);
  return 0;
}

// Goes straight to the tree destruction, without the liveness check and the window branch of
// destroy_widget, so the caller must pass a widget that is alive.
void widget_destroy_tree_now(widget *w) {
  destroy_widget_tree(w, 1);
}

void set_widget_processores(widget *w) {
  (void)w;
}

// ---- Identity and liveness

int32_t get_widget_id(const widget *w) {
  return w != nullptr ? w->id : 0;
}
uint32_t get_widget_internal_id(const widget *w) {
  return w != nullptr ? w->internal_id : 0;
}

int32_t is_widget_internal_id_valid(uint32_t internal_id) {
  return test_widget_valid_by_internal_id(get_module_window_manager(), internal_id);
}

int32_t is_widget_valid(const widget *w) {
  return test_widget_valid(get_module_window_manager(), w);
}

int32_t get_widget_type(const widget *w) {
  return w != nullptr ? w->type : 0;
}

int32_t widget_is_window(const widget *w) {
  return w != nullptr && (w->type == WIDGET_TYPE_WINDOW || w->type == WIDGET_TYPE_TOOLTIP ||
                          w->type == WIDGET_TYPE_WINDOW_267)
             ? 1
             : 0;
}

widget *get_owner_window(widget *w) {
  if (w == nullptr) return nullptr;
  // Returned even when w is not a window, so a caller must test widget_is_window before casting
  // the result, as get_widget_thread_id does.
  if (w->parent == nullptr) return w;
  for (widget *at = w; at != nullptr; at = at->parent) {
    if (widget_is_window(at)) return at;
  }
  return nullptr;
}

eui_thread_id get_widget_thread_id(widget *w) {
  widget *owner = get_owner_window(w);
  if (owner == nullptr || !widget_is_window(owner)) return eui_thread_id{};
  return reinterpret_cast<window *>(owner)->thread;
}

void *get_widget_handle(const widget *w) {
  return w != nullptr ? w->view : nullptr;
}

// ---- Tree

widget *get_parent_widget(const widget *w) {
  return w != nullptr ? w->parent : nullptr;
}

int32_t get_sub_widget_count(const widget *w) {
  return w != nullptr ? static_cast<int32_t>(list_size(&w->children)) : 0;
}

// For a null widget this and get_end_sub_widget both give null, so a walk from first to end makes
// no step.
LIST_NODE *get_first_sub_widget(widget *w) {
  return w != nullptr ? LIST_BEGIN(w->children) : nullptr;
}

LIST_NODE *get_last_sub_widget(widget *w) {
  return w != nullptr ? LIST_RBEGIN(w->children) : nullptr;
}

LIST_NODE *get_end_sub_widget(widget *w) {
  return w != nullptr ? LIST_END(w->children) : nullptr;
}

// Looks at direct children only and returns the first match in list order. Ids may repeat: the
// bodies of a tab page share one id, so this finds just the first of them.
widget *get_sub_widget_by_id(widget *parent, int32_t id) {
  if (parent == nullptr) return nullptr;
  for (LIST_NODE *n = LIST_BEGIN(parent->children); n != LIST_END(parent->children);
       n = LIST_NEXT(n)) {
    auto *child = static_cast<widget *>(LIST_VALUE(n));
    if (child->id == id) return child;
  }
  return nullptr;
}

int32_t insert_sub_widget(widget *parent, widget *child) {
  if (parent == nullptr || child == nullptr) return 1;
  // The child must not be in a list already, as nothing here unlinks it. Its z-order has to be set
  // beforehand, and its parent field changes only once the insertion has succeeded.
  if (list_insert(&parent->children, child, insertion_point(parent, child->zorder)) != 0) return 1;
  child->parent = parent;
  return 0;
}

// Leaves child->parent as it was; set_widget_zorder depends on that when it inserts the widget
// again.
int32_t remove_sub_widget(widget *parent, widget *child) {
  if (parent == nullptr || child == nullptr) return 1;
  LIST_NODE *n = find_child(parent, child);
  if (n == nullptr) return 1;
  list_erase(&parent->children, n);
  return 0;
}

int32_t set_widget_zorder(widget *w, int32_t z) {
  if (is_widget_valid(w) == 0) return 0;
  w->zorder = z;
  // A widget that is not in its parent's list, such as one whose parent is being destroyed, gets
  // only the new value and is not linked back in.
  if (w->parent != nullptr && find_child(w->parent, w) != nullptr) {
    // Setting an unchanged z-order still moves the widget behind its equals: with A, B, C all at
    // 0, setting A to 0 gives B, C, A.
    remove_sub_widget(w->parent, w);
    insert_sub_widget(w->parent, w);
  }
  return 0;
}

int32_t get_widget_zorder(const widget *w) {
  return w != nullptr ? w->zorder : 0;
}

// ---- Need-event set

int32_t set_widget_need_event(widget *w, int32_t id) {
  if (w == nullptr) return 1;
  // Made on demand, so a null set means that no event was asked for, which is_widget_need_event
  // reports as 0. Adding the same id twice changes nothing.
  if (w->need_events == nullptr) w->need_events = new need_event_set;
  w->need_events->ids.insert(id);
  return 0;
}

int32_t is_widget_need_event(const widget *w, int32_t id) {
  return w != nullptr && w->need_events != nullptr && w->need_events->ids.count(id) != 0 ? 1 : 0;
}
