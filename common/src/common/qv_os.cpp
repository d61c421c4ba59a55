// Start-up and shut-down of the base library.
#include "common/qv_os.h"

#include <sys/stat.h>

#include <mutex>

#include "asyn_frame/simple_event.h"
#include "common/crosslink.h"
#include "common/list.h"
#include "common/map.h"
#include "common/mempool_old.h"
#include "common/queue.h"

namespace {

std::mutex g_os_init_lock;  // serialises vz_os_init and vz_os_uninit
bool g_os_started = false;

// Takes down whatever is up, in the shut-down order; every step is a no-op when its part is not
// up, so this also undoes a start-up that failed halfway.
void stop_all() {
  uninit_event_module();
  map_alloctor_uninit();
  set_alloctor_uninit();
  list_alloctor_uninit();
  queue_alloctor_uninit();
  crosslink_alloctor_uninit();
  default_mpool_uninit();
}

// Everything after the pool.
int32_t start_modules() {
  QV_CHECK_VALUE(queue_alloctor_init());
  QV_CHECK_VALUE(list_alloctor_init());
  QV_CHECK_VALUE(set_alloctor_init());
  QV_CHECK_VALUE(map_alloctor_init());
  QV_CHECK_VALUE(crosslink_alloctor_init());
  QV_CHECK_VALUE(init_event_module());
  return QV_SUCCESS;
}

}  // namespace

int32_t vz_os_init(void) {
  std::lock_guard<std::mutex> lock(g_os_init_lock);
  if (g_os_started) return QV_SUCCESS;
  umask(002);
  QV_CHECK_VALUE(default_mpool_init());
  int32_t ret = start_modules();
  if (ret != QV_SUCCESS) {
    stop_all();  // so that a later call starts from nothing
    return ret;
  }
  g_os_started = true;
  return QV_SUCCESS;
}

int32_t vz_os_uninit(void) {
  std::lock_guard<std::mutex> lock(g_os_init_lock);
  if (!g_os_started) return QV_SUCCESS;
  stop_all();
  g_os_started = false;
  return QV_SUCCESS;
}

int32_t vz_os_is_initialized(void) {
  std::lock_guard<std::mutex> lock(g_os_init_lock);
  return g_os_started ? 1 : 0;
}
