// The system-event hub: listener lists and synchronous raises.
#include "shell/system_event.h"

#include <new>

#include "common/qv_define.h"

namespace {

// Keeps one singly linked listener list per event kind and calls a kind's listeners synchronously.
// A hub is created, then initialised; before that and after uninit, registering fails and a raise
// does nothing. Raises may nest, and _raising counts their depth: while it is above zero,
// unregistering only clears a node's callback and counts it in _removed, and the raise that brings
// the depth back to zero sweeps the marked nodes out. The functions named after a kind are thin
// wrappers that fix the kind.
bool usable(system_event *hub, system_event_callback callback) {
  return hub != nullptr && callback != nullptr && hub->_initialised != 0;
}

void free_list(system_event_listener *node) {
  while (node != nullptr) {
    // Read before the delete, since the node's memory is gone afterwards.
    system_event_listener *next = node->_next;
    delete node;
    node = next;
  }
}

// Unlinks and frees the listeners unregistered during raises.
void sweep(system_event *hub) {
  // All lists are visited because a listener of one kind may unregister listeners of another, and
  // _removed is only a total.
  for (auto &head : hub->_lists) {
    // link is the address of the pointer that leads to the current node, so removing the head
    // needs no special case. After a removal it stays in place, so two marked nodes in a row are
    // both freed.
    system_event_listener **link = &head;
    while (*link != nullptr) {
      // Null is a reliable mark because registering refuses a null callback.
      if ((*link)->_callback == nullptr) {
        system_event_listener *dead = *link;
        *link = dead->_next;
        delete dead;
      } else {
        link = &(*link)->_next;
      }
    }
  }
  hub->_removed = 0;
}

}  // namespace

// The new hub is zeroed, so _initialised is 0 and system_event_init accepts it.
int32_t system_event_create(system_event **out) {
  if (out == nullptr) return -1;
  *out = new (std::nothrow) system_event{};
  return *out == nullptr ? QV_ERR_OUT_OF_MEMORY : QV_SUCCESS;
}

int32_t system_event_init(system_event *hub) {
  // Refusing a second init protects the lists: clearing the heads of a hub in use would lose its
  // nodes.
  if (hub == nullptr || hub->_initialised != 0) return -1;
  for (auto &head : hub->_lists) head = nullptr;
  hub->_raising = 0;
  hub->_removed = 0;
  hub->_initialised = 1;
  return QV_SUCCESS;
}

int32_t system_event_register(system_event *hub, system_event_kind kind,
                              system_event_callback callback, intptr_t user_data) {
  // kind is used as an index into _lists, so it is checked at both ends.
  if (!usable(hub, callback) || kind < 0 || kind >= SYSTEM_EVENT_KIND_COUNT) return -1;
  auto *node = new (std::nothrow) system_event_listener{callback, user_data, nullptr};
  if (node == nullptr) return QV_ERR_OUT_OF_MEMORY;
  // Walks to the tail so that listeners are called in registration order. The same callback may be
  // added twice; it is then called twice, and one unregister removes both.
  system_event_listener **link = &hub->_lists[kind];
  while (*link != nullptr) link = &(*link)->_next;
  *link = node;
  return QV_SUCCESS;
}

int32_t system_event_unregister(system_event *hub, system_event_kind kind,
                                system_event_callback callback) {
  if (!usable(hub, callback) || kind < 0 || kind >= SYSTEM_EVENT_KIND_COUNT) return -1;
  system_event_listener **link = &hub->_lists[kind];
  while (*link != nullptr) {
    system_event_listener *node = *link;
    // A node marked earlier has a null callback and cannot match again, so it is counted in
    // _removed only once.
    if (node->_callback != callback) {
      link = &node->_next;
    } else if (hub->_raising > 0) {
      // A raise may hold this node or its neighbour: mark it, free it when the raise ends.
      node->_callback = nullptr;
      ++hub->_removed;
      link = &node->_next;
    } else {
      *link = node->_next;
      delete node;
    }
  }
  return QV_SUCCESS;
}

int32_t system_event_raise(system_event *hub, system_event_kind kind, int32_t value1,
                           int32_t value2) {
  // A missing or uninitialised hub counts as success, so raisers need not check for one.
  if (hub == nullptr || hub->_initialised == 0 || kind < 0 || kind >= SYSTEM_EVENT_KIND_COUNT) {
    return QV_SUCCESS;
  }
  // One param serves the whole walk and only _user_data is refilled, so a listener that changes a
  // value changes it for those after it.
  system_event_param param{0, 0, value1, value2};
  ++hub->_raising;
  system_event_listener *node = hub->_lists[kind];
  while (node != nullptr) {
    // With listeners A and B, one that A registers for this kind is still reached in this raise,
    // while one that B, the last, registers waits for the next.
    system_event_listener *next = node->_next;  // taken before the call
    if (node->_callback != nullptr) {
      param._user_data = node->_user_data;
      node->_callback(&param);
    }
    node = next;
  }
  // A nested raise ends at depth 1 and leaves the marked nodes alone, because the outer walk may
  // still point at one; the outermost reaches 0 and sweeps.
  if (--hub->_raising == 0 && hub->_removed > 0) sweep(hub);
  return QV_SUCCESS;
}

// Each use defines a register and unregister pair by pasting name onto the prefix: network gives
// system_event_register_network and system_event_unregister_network.
#define HUB_KIND_CALLS(name, kind)                                                      \
  int32_t system_event_register_##name(system_event *hub, system_event_callback cb,     \
                                       intptr_t data) {                                 \
    return system_event_register(hub, kind, cb, data);                                  \
  }                                                                                     \
  int32_t system_event_unregister_##name(system_event *hub, system_event_callback cb) { \
    return system_event_unregister(hub, kind, cb);                                      \
  }

HUB_KIND_CALLS(home_button, SYSTEM_EVENT_HOME_BUTTON)
HUB_KIND_CALLS(network, SYSTEM_EVENT_NETWORK)
HUB_KIND_CALLS(lock_screen, SYSTEM_EVENT_LOCK_SCREEN)
HUB_KIND_CALLS(unlock_screen, SYSTEM_EVENT_UNLOCK_SCREEN)
HUB_KIND_CALLS(background, SYSTEM_EVENT_BACKGROUND)
HUB_KIND_CALLS(foreground, SYSTEM_EVENT_FOREGROUND)
HUB_KIND_CALLS(volume, SYSTEM_EVENT_VOLUME)
HUB_KIND_CALLS(hdmi, SYSTEM_EVENT_HDMI)

int32_t system_event_new_arrival_home_button(system_event *hub) {
  return system_event_raise(hub, SYSTEM_EVENT_HOME_BUTTON, 0, 0);
}
int32_t system_event_new_arrival_lock_screen(system_event *hub) {
  return system_event_raise(hub, SYSTEM_EVENT_LOCK_SCREEN, 0, 0);
}
int32_t system_event_new_arrival_unlock_screen(system_event *hub) {
  return system_event_raise(hub, SYSTEM_EVENT_UNLOCK_SCREEN, 0, 0);
}
int32_t system_event_new_arrival_background(system_event *hub) {
  return system_event_raise(hub, SYSTEM_EVENT_BACKGROUND, 0, 0);
}
int32_t system_event_new_arrival_foreground(system_event *hub) {
  return system_event_raise(hub, SYSTEM_EVENT_FOREGROUND, 0, 0);
}
int32_t system_event_new_arrival_network(system_event *hub, int32_t previous, int32_t current) {
  // Listeners find the previous status in _value1 and the current one in _value2.
  return system_event_raise(hub, SYSTEM_EVENT_NETWORK, previous, current);
}
int32_t system_event_new_arrival_volume(system_event *hub, int32_t volume_bits) {
  // Listeners must copy the bits back into a float, not convert the number: 1.0 arrives as
  // 0x3F800000.
  return system_event_raise(hub, SYSTEM_EVENT_VOLUME, volume_bits, 0);
}
int32_t system_event_new_arrival_hdmi(system_event *hub, int32_t connected) {
  return system_event_raise(hub, SYSTEM_EVENT_HDMI, connected, 0);
}

// Frees the nodes at once instead of marking them, so it belongs outside any raise. The hub itself
// stays and can be initialised again.
int32_t system_event_uninit(system_event *hub) {
  if (hub == nullptr || hub->_initialised == 0) return -1;
  hub->_initialised = 0;
  for (auto &head : hub->_lists) {
    free_list(head);
    head = nullptr;
  }
  hub->_removed = 0;
  return QV_SUCCESS;
}

int32_t system_event_destroy(system_event *hub) {
  if (hub == nullptr) return -1;
  // A hub that was never initialised, or is already uninitialised, holds no nodes and only needs
  // the delete.
  if (hub->_initialised != 0) system_event_uninit(hub);
  delete hub;
  return QV_SUCCESS;
}
