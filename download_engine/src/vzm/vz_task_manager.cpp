// The vzm_ functions: argument checks in the caller's thread, then a post to the manager thread.
#include "vzm/vz_task_manager.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/qv_os.h"
#include "interface/qv_file.h"
#include "interface/qv_thread.h"
#include "reporter/user_action_file.h"
#include "vzm/vz_interface.h"
#include "vzm/wz_asyn_frame.h"
#include "vzm/wz_settings.h"

// Starts and stops the manager and carries application calls to its thread. vzm_init brings up the
// platform layer, the reporter and the manager thread in that order, then sets g_initialised;
// vzm_uninit takes them down in reverse. Other calls pass entry_check first, which reads that flag
// and the critical error. Waited calls may lend the caller's memory to the handler, while unwaited
// ones put their values in a heap record that the posted function frees. Settings calls run
// directly on the caller's thread.
#define MAX_PATH_LENGTH 511
#define VERSION_ROOM 64
#define MAX_RUNNING_TASKS 15
#define MAX_TASK_CONNECTIONS 200

namespace {

std::mutex g_init_lock;  // serialises vzm_init and vzm_uninit
// The release store in vzm_init pairs with the acquire load in entry_check, so a thread that sees
// true also sees what vzm_init wrote before it.
std::atomic<bool> g_initialised{false};
// Remembers who started the platform layer: if it was already running before vzm_init, vzm_uninit
// leaves it running.
bool g_os_started_here = false;  // under g_init_lock
// Static because its address is handed to the manager frame along with wz_init; a local would end
// with vzm_init. The extra byte holds the terminator.
char g_system_path[MAX_PATH_LENGTH + 1];

// Rules 1 and 2: 0 when the call may go on, else its answer.
int32_t entry_check() {
  // Tested first, so a stopped manager answers -1 whatever critical error is set.
  if (!g_initialised.load(std::memory_order_acquire)) return -1;
  int32_t critical = wz_get_critical_error();
  return critical != 0 ? qv_map_ret(critical) : QV_SUCCESS;
}

// Returns from the function that uses it, so it fits only functions with an int32_t result;
// vzm_get_peerid returns a pointer and calls entry_check itself.
#define ENTRY()                              \
  do {                                       \
    int32_t entry_ = entry_check();          \
    if (entry_ != QV_SUCCESS) return entry_; \
  } while (0)

// Makes no entry check, unlike vzm_post_waited, so callers run ENTRY first. vzm_uninit relies on
// this to post its cleanup even while a critical error is set.
template <typename F>
int32_t post_waited(F fn) {
  return wz_post_waited(fn);
}

// An unwaited call carries its value in a record of its own.
struct ValueRecord {
  // A plain function pointer, so the lambdas given to post_unwaited must capture nothing and take
  // their input from value.
  int32_t (*handler)(intptr_t value);
  intptr_t value;
};

// The handler's result is dropped, since no caller is waiting for it.
int32_t run_value(void *arg) {
  ValueRecord *record = static_cast<ValueRecord *>(arg);
  record->handler(record->value);
  delete record;
  return QV_SUCCESS;
}

// Frees the record without calling the handler.
int32_t drop_value(void *arg) {
  delete static_cast<ValueRecord *>(arg);
  return QV_SUCCESS;
}

// The answer tells only whether the posting worked, not what the handler returned.
int32_t post_unwaited(int32_t (*handler)(intptr_t), intptr_t value) {
  ValueRecord *record = new (std::nothrow) ValueRecord{handler, value};
  if (record == nullptr) return QV_ERR_OUT_OF_MEMORY;
  return qv_map_ret(wz_post_function_unlock(run_value, record, drop_value));
}

// The version text split at dots: the numbers and whether a dot followed each.
bool version_number(const char *&p, int32_t *value, bool *dot) {
  // strtol alone would accept leading blanks or a sign and would turn missing digits into 0; this
  // test refuses all of these.
  if (*p < '0' || *p > '9') return false;
  *value = static_cast<int32_t>(strtol(p, const_cast<char **>(&p), 10));
  *dot = *p == '.';
  // Steps over the dot so the next call starts at the next number: "1.3" gives 1 with dot set and
  // leaves p at "3".
  if (*dot) ++p;
  return true;
}

int32_t check_folder(const char *path, uint32_t length) {
  // The text may run on past length, but a terminator inside the first length bytes is refused.
  // strlen comes last, after the null test.
  if (path == nullptr || length == 0 || length > MAX_PATH_LENGTH || strlen(path) < length) {
    return VZM_ERR_INVALID_ARGUMENT;
  }
  return QV_SUCCESS;
}

}  // namespace

int32_t vzm_entry_check(void) {
  return entry_check();
}

int32_t vzm_check_engine_version(const char *version) {
  if (version == nullptr) return VZM_ERR_ENGINE_TOO_OLD;
  const char *p = version;
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
  bool dot = false;
  if (!version_number(p, &major, &dot) || !dot || major <= 0) return VZM_ERR_ENGINE_TOO_OLD;
  if (major > 1) return QV_SUCCESS;
  if (!version_number(p, &minor, &dot) || minor <= 2) return VZM_ERR_ENGINE_TOO_OLD;
  if (minor > 3) return QV_SUCCESS;
  if (!dot) return VZM_ERR_ENGINE_TOO_OLD;
  if (!version_number(p, &patch, &dot) || !dot || patch <= 2) return VZM_ERR_ENGINE_TOO_OLD;
  return QV_SUCCESS;
}

int32_t vzm_init(const char *system_path, uint32_t length) {
  std::lock_guard<std::mutex> guard(g_init_lock);
  // Decided under the lock, so of two threads starting at once the second gets this answer and
  // starts nothing.
  if (g_initialised.load(std::memory_order_acquire)) return VZM_ERR_ALREADY_STARTED;
  char version[VERSION_ROOM] = "";
  if (ivz_get_version(version, sizeof version) != QV_SUCCESS ||
      vzm_check_engine_version(version) != QV_SUCCESS) {
    return VZM_ERR_ENGINE_TOO_OLD;
  }
  QV_CHECK_VALUE(check_folder(system_path, length));
  // The length check above bounds this copy. The source need not end at length, so the terminator
  // is written separately.
  memcpy(g_system_path, system_path, length);
  g_system_path[length] = '\0';
  g_os_started_here = false;
  if (!vz_os_is_initialized()) {
    QV_CHECK_VALUE(vz_os_init());
    g_os_started_here = true;
  }
  // From here on failures are collected in ret instead of returned, so that the exit below can
  // undo vz_os_init.
  int32_t ret = qv_dir_exist(g_system_path) == 1 ? QV_SUCCESS : VZM_ERR_NO_FOLDER;
  if (ret == QV_SUCCESS) {
    // An error left from an earlier run would make entry_check refuse calls after this start.
    wz_set_critical_error(0);
    ret = reporter_init(g_system_path, static_cast<int32_t>(length));
    if (ret == QV_SUCCESS) {
      ret = wz_start_asyn_frame(wz_init, g_system_path, wz_uninit, nullptr);
      // Undoes reporter_init, which the common failure exit below does not cover.
      if (ret != QV_SUCCESS) reporter_uninit();
    }
  }
  if (ret != QV_SUCCESS) {
    if (g_os_started_here) vz_os_uninit();
    g_os_started_here = false;
    return qv_map_ret(ret);
  }
  // Set only once everything is running; until then calls from other threads answer -1.
  g_initialised.store(true, std::memory_order_release);
  // The flag is already set, so other threads may call in during this pause, but vzm_uninit waits
  // for g_init_lock.
  qv_sleep(10);
  return QV_SUCCESS;
}

int32_t vzm_load_tasks(const char *system_path, uint32_t length) {
  return vzm_init(system_path, length);
}

int32_t vzm_uninit(void) {
  std::lock_guard<std::mutex> guard(g_init_lock);
  if (!g_initialised.load(std::memory_order_acquire)) return -1;
  // Needs the manager thread, so it runs before the frame is stopped. Its answer is ignored, and
  // the shutdown goes on either way.
  post_waited([] { return wz_clear(); });
  // From here every call answers -1 without posting.
  g_initialised.store(false, std::memory_order_release);
  wz_stop_asyn_frame();
  reporter_uninit();
  if (g_os_started_here) vz_os_uninit();
  g_os_started_here = false;
  return QV_SUCCESS;
}

int32_t vzm_unload_tasks(void) {
  return vzm_uninit();
}

// Settings: in the caller's thread.

int32_t vzm_settings_get_bool_item(const char *key, int32_t *value) {
  // Nothing is posted, yet the call is still refused when the manager is stopped or a critical
  // error is set.
  ENTRY();
  if (key == nullptr || value == nullptr) return VZM_ERR_INVALID_ARGUMENT;
  return wz_settings_get_bool_item(key, value);
}

int32_t vzm_settings_get_int_item(const char *key, int32_t *value) {
  ENTRY();
  if (key == nullptr || value == nullptr) return VZM_ERR_INVALID_ARGUMENT;
  return wz_settings_get_int_item(key, value);
}

int32_t vzm_settings_get_str_item(const char *key, char *value) {
  ENTRY();
  if (key == nullptr || value == nullptr) return VZM_ERR_INVALID_ARGUMENT;
  return wz_settings_get_str_item(key, value);
}

int32_t vzm_settings_set_bool_item(const char *key, int32_t value) {
  ENTRY();
  if (key == nullptr) return VZM_ERR_INVALID_ARGUMENT;
  return wz_settings_set_bool_item(key, value);
}

int32_t vzm_settings_set_int_item(const char *key, int32_t value) {
  ENTRY();
  if (key == nullptr) return VZM_ERR_INVALID_ARGUMENT;
  return wz_settings_set_int_item(key, value);
}

int32_t vzm_settings_set_str_item(const char *key, const char *value) {
  ENTRY();
  if (key == nullptr || value == nullptr) return VZM_ERR_INVALID_ARGUMENT;
  return wz_settings_set_str_item(key, value);
}

// Unwaited setters.

int32_t vzm_set_download_limit_speed(int32_t limit) {
  ENTRY();
  // Only 0 is refused; negative limits are passed on to the handler.
  if (limit == 0) return VZM_ERR_INVALID_ARGUMENT;
  return post_unwaited([](intptr_t v) { return wz_set_download_limit_speed(int32_t(v)); }, limit);
}

int32_t vzm_set_default_encoding_mode(int32_t mode) {
  ENTRY();
  return post_unwaited([](intptr_t v) { return wz_set_default_encoding_mode(int32_t(v)); }, mode);
}

int32_t vzm_set_net_type(int32_t type) {
  ENTRY();
  return post_unwaited([](intptr_t v) { return wz_set_net_type(int32_t(v)); }, type);
}

int32_t vzm_set_network_cnt_notify_callback(vzm_network_callback callback) {
  ENTRY();
  // Null is refused, so this call cannot remove a callback set earlier.
  if (callback == nullptr) return VZM_ERR_INVALID_ARGUMENT;
  return post_unwaited(
      [](intptr_t v) {
        // Turns the integer back into the function pointer that was cast for the trip through
        // ValueRecord.
        return wz_set_network_cnt_notify_callback(reinterpret_cast<vzm_network_callback>(v));
      },
      reinterpret_cast<intptr_t>(callback));
}

// Waited calls.

int32_t vzm_set_task_state_changed_callback(vzm_task_state_callback callback) {
  ENTRY();
  if (callback == nullptr) return VZM_ERR_INVALID_ARGUMENT;
  // Waited, so the handler has answered by the time the caller goes on.
  return post_waited([callback] { return wz_set_task_state_changed_callback(callback); });
}

int32_t vzm_set_max_tasks(int32_t count) {
  ENTRY();
  if (count < 1 || count > MAX_RUNNING_TASKS) return VZM_ERR_INVALID_ARGUMENT;
  return post_waited([count] { return wz_set_max_tasks(count); });
}

int32_t vzm_set_max_task_connection(int32_t count) {
  ENTRY();
  if (count < 1 || count > MAX_TASK_CONNECTIONS) return VZM_ERR_INVALID_ARGUMENT;
  return post_waited([count] { return wz_set_max_task_connection(count); });
}

int32_t vzm_set_download_path(const char *path, uint32_t length) {
  ENTRY();
  QV_CHECK_VALUE(check_folder(path, length));
  // Cuts the text at length: "/data/x" with length 5 names "/data". The lambda may borrow this
  // local because the call waits.
  std::string folder(path, length);
  if (qv_dir_exist(folder.c_str()) != 1) return VZM_ERR_NO_FOLDER;
  return post_waited([&folder] { return wz_set_download_path(folder.c_str()); });
}

int32_t vzm_init_network(int32_t access_point) {
  ENTRY();
  return post_waited([access_point] { return wz_init_network(access_point); });
}

int32_t vzm_set_ui_version(const char *version, int32_t product, int32_t partner) {
  ENTRY();
  if (version == nullptr || version[0] == '\0') return VZM_ERR_INVALID_ARGUMENT;
  return post_waited([=] { return wz_set_ui_version(version, product, partner); });
}

// The returned text belongs to the calling thread and lasts until that thread's next call or its
// end.
const char *vzm_get_peerid(void) {
  if (entry_check() != QV_SUCCESS) return nullptr;
  thread_local char peerid[17];
  // Naming peerid inside the lambda would reach the manager thread's own instance, so the address
  // is taken here.
  char *out = peerid;  // this thread's buffer, written by the manager thread
  int32_t ret = post_waited([out] { return wz_get_peerid(out); });
  // These two answers give null; other failures give the fallback text, cut to 16 characters if
  // longer.
  if (ret == VZM_ERR_BUSY || ret == -1) return nullptr;
  if (ret != QV_SUCCESS) snprintf(peerid, sizeof peerid, "%s", VZM_PEERID_FALLBACK);
  return peerid;
}

int32_t vzm_set_cdn_mode(int32_t enable, int32_t enable_speed, int32_t disable_speed) {
  ENTRY();
  return post_waited([=] { return wz_set_cdn_mode(enable, enable_speed, disable_speed); });
}

int32_t vzm_set_host_ip(const char *host, const char *ip) {
  ENTRY();
  if (host == nullptr || host[0] == '\0' || ip == nullptr || ip[0] == '\0') {
    return VZM_ERR_INVALID_ARGUMENT;
  }
  // The lambda copies the pointers, not the texts, so both strings must stay unchanged until the
  // call returns.
  return post_waited([=] { return ivz_set_host_ip(host, ip); });
}

int32_t vzm_clean_host(void) {
  ENTRY();
  return post_waited([] { return ivz_clear_host_ip(); });
}

int32_t vzm_reporter_mobile_user_action_to_file(int32_t source, int32_t action, const char *data,
                                                int32_t length) {
  ENTRY();
  // Null data is accepted only as an action without data, with length 0.
  if (data == nullptr && length != 0) return VZM_ERR_INVALID_ARGUMENT;
  return post_waited(
      [=] { return ivz_reporter_mobile_user_action_to_file(source, action, data, length); });
}

namespace {

// An unwaited user action: its fields and a copy of its data.
struct ActionRecord {
  int32_t source;
  int32_t action;
  int32_t length;
  // Owned by the record, null when the action has no data, and not terminated: length alone marks
  // its end.
  char *data;
};

int32_t drop_action(void *arg) {
  ActionRecord *record = static_cast<ActionRecord *>(arg);
  // Also right for a record without data, since delete[] on null does nothing.
  delete[] record->data;
  delete record;
  return QV_SUCCESS;
}

int32_t run_action(void *arg) {
  ActionRecord *record = static_cast<ActionRecord *>(arg);
  ivz_reporter_mobile_user_action_to_file(record->source, record->action, record->data,
                                          record->length);
  // Ends through drop_action, so a record that has run is freed the same way as a dropped one.
  return drop_action(record);
}

}  // namespace

int32_t vzm_reporter_mobile_user_action_to_file_unwaited(int32_t source, int32_t action,
                                                         const char *data, int32_t length) {
  ENTRY();
  if (data == nullptr && length != 0) return VZM_ERR_INVALID_ARGUMENT;
  // A negative length is treated as no data, which keeps the size_t conversions below from
  // producing a huge size.
  if (data == nullptr || length < 0) length = 0;
  ActionRecord *record = new (std::nothrow) ActionRecord{source, action, length, nullptr};
  if (record == nullptr) return QV_ERR_OUT_OF_MEMORY;
  if (length > 0) {
    record->data = new (std::nothrow) char[size_t(length)];
    if (record->data == nullptr) {
      // Nothing has been posted yet, so the record must be freed here.
      delete record;
      return QV_ERR_OUT_OF_MEMORY;
    }
    // The caller does not wait, so its buffer may change or vanish before run_action reads the
    // data.
    memcpy(record->data, data, size_t(length));
  }
  return qv_map_ret(wz_post_function_unlock(run_action, record, drop_action));
}

int32_t vzm_start_search_server(void *parameter) {
  ENTRY();
  return post_waited([parameter] { return ivz_start_search_server(parameter); });
}

int32_t vzm_stop_search_server(void) {
  ENTRY();
  return post_waited([] { return ivz_stop_search_server(); });
}

int32_t vzm_restart_search_server(void) {
  ENTRY();
  return post_waited([] { return ivz_restart_search_server(); });
}

