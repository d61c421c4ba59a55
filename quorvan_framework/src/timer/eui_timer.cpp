/*
 * Passes widget timer requests to the platform delegate, which is the module's custom data, and
 * separately creates and frees one timer store. The three request functions share a guard that
 * returns 1 for a missing delegate or widget before the platform is asked. They never touch the
 * store, so their result does not depend on eui_init_timer.
 */
#include "timer/eui_timer.h"

#include <new>

#include "common/list.h"
#include "common/mempool_old.h"
#include "eui/eui_module.h"
#include "interface/linux/os_interface.h"
#include "interface/qv_time.h"

namespace {

#define EUI_TIMER_NODES_PER_BLOCK 256
#define EUI_TIMER_TABLE_SLOTS 100

struct timer_node {
  widget *target;
  int32_t timer_id;
  uint32_t interval_ms;
  uint32_t due_ms;
};

struct timer_store {
  SLAB *slab = nullptr;
  timer_node *table[EUI_TIMER_TABLE_SLOTS] = {};
  uint32_t count = 0;
  uint32_t sequence = 0;
  uint32_t created_ms = 0;
  LIST overflow;
};

timer_store *g_store = nullptr;

}  // namespace

int32_t add_timer(widget *target, int32_t timer_id, uint32_t milliseconds) {
  void *delegate = get_module_custom_data();
  if (delegate == nullptr || target == nullptr) return 1;
  return os_add_timer(delegate, target, timer_id, milliseconds);
}

int32_t remove_timer(widget *target, int32_t timer_id) {
  void *delegate = get_module_custom_data();
  if (delegate == nullptr || target == nullptr) return 1;
  return os_remove_timer(delegate, target, timer_id);
}

int32_t remove_widget_timer(widget *target) {
  void *delegate = get_module_custom_data();
  if (delegate == nullptr || target == nullptr) return 1;
  return os_remove_widget_timer(delegate, target);
}

int32_t eui_init_timer(void) {
  // A repeated call keeps the store it finds and reports success, so the slab and the creation
  // time stay as they were.
  if (g_store != nullptr) return 0;
  auto *store = new (std::nothrow) timer_store;
  if (store == nullptr) return -1;
  int32_t ret =
      mpool_create_slab(sizeof(timer_node), EUI_TIMER_NODES_PER_BLOCK, nullptr, &store->slab);
  if (ret != 0) {
    // g_store is still null here, so a failed slab leaves nothing behind and the call can be tried
    // again.
    delete store;
    return qv_map_ret(ret);
  }
  list_init(&store->overflow);
  qv_time_ms(&store->created_ms);
  g_store = store;
  return 0;
}

int32_t eui_uninit_timer(void) {
  if (g_store == nullptr) return 0;
  // The slab's result is held until the end: even after a failure the store is deleted and g_store
  // cleared, so a later init starts anew.
  int32_t ret = mpool_destory_slab(g_store->slab);
  list_clear(&g_store->overflow);
  delete g_store;
  g_store = nullptr;
  return qv_map_ret(ret);
}
