#include "event/event_dispatcher.h"

#include <map>
#include <new>
#include <vector>

#include "eui/eui_module.h"
#include "eui/eui_thread.h"

namespace {

struct handler_entry {
  widget *receiver;
  uint32_t receiver_id;  // checked instead of reading a receiver that may be gone
  event_handler fn;
  int32_t permanent;
  bool removed;
};

using entry_list = std::vector<handler_entry *>;
using id_map = std::map<int32_t, entry_list>;

}  // namespace

struct event_dispatcher {
  mutex_object *lock = nullptr;
  std::map<widget *, id_map> widgets;
  int32_t walking = 0;        // dispatches in progress (handlers may dispatch again)
  bool sweep_needed = false;  // entries were marked removed during a walk
};

namespace {

event_dispatcher *module_dispatcher() {
  return get_module_event_dispatcher();
}

// Frees removed entries and the maps they leave empty. Only outside every walk.
void sweep(event_dispatcher *d) {
  for (auto w = d->widgets.begin(); w != d->widgets.end();) {
    for (auto i = w->second.begin(); i != w->second.end();) {
      entry_list &list = i->second;
      size_t kept = 0;
      for (handler_entry *e : list) {
        if (e->removed) {
          delete e;
        } else {
          list[kept++] = e;
        }
      }
      list.resize(kept);
      i = list.empty() ? w->second.erase(i) : std::next(i);
    }
    w = w->second.empty() ? d->widgets.erase(w) : std::next(w);
  }
  d->sweep_needed = false;
}

void mark_removed(event_dispatcher *d, handler_entry *e) {
  e->removed = true;
  d->sweep_needed = true;
}

void finish_change(event_dispatcher *d) {
  if (d->walking == 0 && d->sweep_needed) sweep(d);
}

bool alive(uint32_t internal_id) {
  return internal_id != 0 && is_widget_internal_id_valid(internal_id) != 0;
}

}  // namespace

event_dispatcher *create_event_dispatcher(void) {
  return new (std::nothrow) event_dispatcher;
}

int32_t init_event_dispatcher(event_dispatcher *dispatcher) {
  if (dispatcher == nullptr) return 1;
  dispatcher->lock = eui_create_mutex_object();
  return dispatcher->lock != nullptr ? 0 : 1;
}

void uninit_event_dispatcher(event_dispatcher *dispatcher) {
  if (dispatcher == nullptr) return;
  for (auto &w : dispatcher->widgets) {
    for (auto &i : w.second) {
      for (handler_entry *e : i.second) delete e;
    }
  }
  dispatcher->widgets.clear();
  eui_destroy_mutex_object(dispatcher->lock);
  dispatcher->lock = nullptr;
}

void destroy_event_dispatcher(event_dispatcher *dispatcher) {
  delete dispatcher;
}

int32_t connect_event(widget *w, int32_t id, widget *receiver, event_handler handler,
                      int32_t permanent) {
  event_dispatcher *d = module_dispatcher();
  if (handler == nullptr || d == nullptr) return 1;
  auto *entry = new (std::nothrow) handler_entry{
      receiver, receiver != nullptr ? receiver->internal_id : 0u, handler, permanent, false};
  if (entry == nullptr) return 1;
  eui_thread_lock(d->lock);
  int32_t ret = 0;
  try {
    d->widgets[w][id].push_back(entry);
  } catch (const std::bad_alloc &) {
    // Maps made for this call and left empty go again.
    delete entry;
    auto wit = d->widgets.find(w);
    if (wit != d->widgets.end()) {
      auto iit = wit->second.find(id);
      if (iit != wit->second.end() && iit->second.empty()) wit->second.erase(iit);
      if (wit->second.empty()) d->widgets.erase(wit);
    }
    ret = 1;
  }
  eui_thread_unlock(d->lock);
  return ret;
}

void disconnect_event(widget *w, int32_t id, widget *receiver) {
  event_dispatcher *d = module_dispatcher();
  if (d == nullptr) return;
  eui_thread_lock(d->lock);
  auto wit = d->widgets.find(w);
  if (wit != d->widgets.end()) {
    auto iit = wit->second.find(id);
    if (iit != wit->second.end()) {
      for (handler_entry *e : iit->second) {
        if (!e->removed && e->receiver == receiver && e->permanent == 0) mark_removed(d, e);
      }
    }
  }
  finish_change(d);
  eui_thread_unlock(d->lock);
}

void disconnect_widget(widget *w) {
  event_dispatcher *d = module_dispatcher();
  if (d == nullptr) return;
  eui_thread_lock(d->lock);
  auto wit = d->widgets.find(w);
  if (wit != d->widgets.end()) {
    if (d->walking == 0) {
      // Outside every walk the widget's entries go at once: a sweep of every widget's entries
      // for each destroyed widget made destroying a list of n cells quadratic.
      for (auto &i : wit->second) {
        for (handler_entry *e : i.second) delete e;
      }
      d->widgets.erase(wit);
    } else {
      for (auto &i : wit->second) {
        for (handler_entry *e : i.second) mark_removed(d, e);
      }
    }
  }
  finish_change(d);
  eui_thread_unlock(d->lock);
}

void dispatch_event(event_dispatcher *dispatcher, event *ev) {
  if (dispatcher == nullptr || ev == nullptr) return;
  int32_t type = get_event_type(ev->id);
  if ((type == EUI_EVENT_TYPE_MOUSE || type == EUI_EVENT_TYPE_KEYBOARD) &&
      (ev->target == nullptr || !alive(ev->internal_id) || is_widget_enable(ev->target) == 0)) {
    return;
  }
  eui_thread_lock(dispatcher->lock);
  // The stamp must be live and be the target's own: a widget at a reused address, or an event
  // moved to another widget, runs nothing.
  widget *target = ev->target;
  if (target != nullptr && alive(ev->internal_id) && target->internal_id == ev->internal_id) {
    auto wit = dispatcher->widgets.find(target);
    if (wit != dispatcher->widgets.end()) {
      auto iit = wit->second.find(ev->id);
      if (iit != wit->second.end()) {
        // Map nodes stay put while walking (erasing waits for the sweep), so the list may be
        // indexed again after each call even if handlers appended to it.
        entry_list *list = &iit->second;
        size_t count = list->size();
        int32_t stop = 0;
        ++dispatcher->walking;
        for (size_t i = 0; i < count; ++i) {
          handler_entry *e = (*list)[i];
          if (!e->removed && e->fn != nullptr && stop == 0) {
            widget *call_target = e->receiver != nullptr ? e->receiver : target;
            uint32_t call_id = e->receiver != nullptr ? e->receiver_id : ev->internal_id;
            if (alive(call_id)) {
              if (e->fn(call_target, ev->id, ev->param, &stop) == 0) ev->result = 0;
            }
          }
          if (!alive(ev->internal_id)) break;
        }
        --dispatcher->walking;
      }
    }
  }
  finish_change(dispatcher);
  eui_thread_unlock(dispatcher->lock);
}

int32_t count_event_handlers(widget *w, int32_t id) {
  event_dispatcher *d = module_dispatcher();
  if (d == nullptr) return 0;
  eui_thread_lock(d->lock);
  int32_t n = 0;
  auto wit = d->widgets.find(w);
  if (wit != d->widgets.end()) {
    auto iit = wit->second.find(id);
    if (iit != wit->second.end()) {
      for (handler_entry *e : iit->second) n += e->removed ? 0 : 1;
    }
  }
  eui_thread_unlock(d->lock);
  return n;
}
