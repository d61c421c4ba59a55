// The manager's init and uninit, the network, the engine's start, stop and restart, and the
// one-second tick.
#include "vzm/scheduler.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/settings.h"
#include "interface/qv_file.h"
#include "interface/qv_network.h"
#include "interface/qv_thread.h"
#include "interface/qv_time.h"
#include "vzm/vz_interface.h"
#include "vzm/wz_asyn_frame.h"
#include "vzm/wz_errcode.h"
#include "vzm/wz_modules.h"
#include "vzm/wz_torrent_parser/wz_torrent_parser.h"
#include "vzm/wz_settings.h"

// Bounds both the engine's own version text and the joined text that wz_init builds from it.
#define ENGINE_VERSION_ROOM 64
#define RESERVE_FREE_KB 1024u
#define START_STEP_SLEEP_MS 50
#define RECENT_SHUTDOWN_S 999
#define CONNECT_STEP_DELAY_MS 1000
#define PEERID_SIZE 17

namespace {

// The manager's whole state. It has no lock because it is touched on the manager thread alone.
// wz_init puts every field back to its default, including the two callbacks.
struct Manager {
  std::string system_path;
  std::string version_text;
  int32_t net_state = WZ_NET_DOWN;
  // A network result waits to be told to the application. on_network_result sets it and the tick
  // delivers it; starting or shutting down a network drops it, so the old network's result is not
  // reported for the new one.
  bool need_notify = false;
  // Set when wz_init_network finds a start step already waiting: that step then brings up the
  // network as well, since only one such message may be pending.
  bool need_init_network = false;
  // 0 means no shutdown so far. wz_init_network uses it to delay a connection soon after one.
  uint32_t last_shutdown_s = 0;
  bool engine_running = false;
  bool start_pending = false;
  // Tells "no attempt yet" from an attempt made at clock value 0, so the first start is not held
  // back by the gap.
  bool attempted = false;
  uint32_t last_attempt_ms = 0;
  uint32_t start_step_id = 0;
  uint32_t scheduler_id = 0;
  int32_t task_auto_start = 0;
  bool version_reported = false;
  bool new_install = false;
  WZ_TASK_STATE_CALLBACK task_callback = nullptr;
  WZ_NETWORK_CALLBACK net_callback = nullptr;
  // Set once the whole module table has been initialized; wz_uninit hands it to stop_modules.
  size_t modules_started = 0;
};

Manager g_mgr;

// Visits the modules in table order and skips null entries.
template <typename F>
void each_module(F fn) {
  size_t count = 0;
  const WZ_MODULE *const *modules = wz_modules(&count);
  for (size_t i = 0; i < count; ++i) {
    if (modules[i] != nullptr) fn(*modules[i]);
  }
}

// Calls one hook in each module that provides it. The hooks run before the macro returns, so
// callers can rely on their work being finished at the next statement.
#define EACH_HOOK(hook, ...)                    \
  each_module([&](const WZ_MODULE &m) {         \
    if (m.hook != nullptr) m.hook(__VA_ARGS__); \
  })

// The getter's result is ignored: value is preset, so the fallback is what remains when the getter
// writes nothing. The two helpers below rely on the same rule.
int32_t setting_int(const char *key, int32_t fallback) {
  int32_t value = fallback;
  wz_settings_get_int_item(key, &value);
  return value;
}

int32_t setting_bool(const char *key, int32_t fallback) {
  int32_t value = fallback;
  wz_settings_get_bool_item(key, &value);
  return value;
}

std::string setting_str(const char *key, const char *fallback) {
  char value[WZ_SETTINGS_VALUE_SIZE];
  snprintf(value, sizeof value, "%s", fallback);
  wz_settings_get_str_item(key, value);
  return value;
}

// The 32-bit count wraps after about 49.7 days, so compare two readings by unsigned subtraction
// and not with < or >.
uint32_t now_ms() {
  uint32_t now = 0;
  qv_time_ms(&now);
  return now;
}

uint32_t now_s() {
  uint32_t now = 0;
  qv_time(&now);
  return now;
}

// The base library's network result, on the manager thread (the base library calls it from
// qv_check_net_connection_result).
int32_t on_network_result(int32_t access_point, int32_t result, int32_t) {
  // Only a mark is left here. The application's callback runs later, from wz_scheduler_tick, which
  // then passes the state chosen below.
  g_mgr.need_notify = true;
  if (result == 0) {
    g_mgr.net_state = WZ_NET_UP;
    wz_settings_set_int_item("system.iap_id", access_point);
  } else if (result == WZ_ENGINE_ERR_NETWORK_FAILED) {
    g_mgr.net_state = WZ_NET_FAILED;
  } else {
    g_mgr.net_state = WZ_NET_DOWN;
  }
  return QV_SUCCESS;
}

// The result handler runs inside this call, so net_state may differ afterwards; callers must read
// it again.
void check_connection() {
  qv_check_net_connection_result(0);
}

// Saves and stops the running tasks, then the engine.
void engine_stop_step() {
  // The modules come first, while the engine is still there for them to save and stop their tasks.
  EACH_HOOK(_engine_stopping);
  // Either sign is enough. The flag covers an engine whose thread has ended; the running check
  // covers one that wz_start_vz initialized but left before raising the flag.
  if (g_mgr.engine_running || ivz_check_running() != 0) ivz_uninit();
  g_mgr.engine_running = false;
}

// Replaces whatever network exists. A running engine is stopped first and its start left pending,
// so the tick brings it back once the new network is up.
void start_network(int32_t access_point) {
  EACH_HOOK(_network_restart);
  if (g_mgr.engine_running) {
    engine_stop_step();
    g_mgr.start_pending = true;
  }
  if (qv_get_network_status() != QV_NET_STATUS_NONE) qv_uninit_network();
  g_mgr.need_notify = false;
  qv_init_network(access_point, on_network_result);
  g_mgr.net_state = WZ_NET_CONNECTING;
}

// stop_waiting decides what becomes of the engine's work: true stops the waiting tasks too and
// asks for no new start; false leaves a start pending. With no engine running, neither happens.
void shutdown_network(bool stop_waiting) {
  EACH_HOOK(_network_restart);
  if (g_mgr.engine_running) {
    engine_stop_step();
    if (stop_waiting) {
      EACH_HOOK(_stop_waiting_tasks);
    } else {
      g_mgr.start_pending = true;
    }
  }
  // The status has to be read before the network is taken down; the time is recorded only when
  // there was a network to shut down.
  if (qv_get_network_status() != QV_NET_STATUS_NONE) g_mgr.last_shutdown_s = now_s();
  qv_uninit_network();
  g_mgr.need_notify = false;
  g_mgr.net_state = WZ_NET_DOWN;
}

void default_network() {
  if (g_mgr.net_state == WZ_NET_CONNECTING) return;
  start_network(setting_int("system.iap_id", 0));
  g_mgr.net_state = WZ_NET_CONNECTING;
  // Needed on the way from wz_restart_vz: the engine is already stopped there, so neither
  // shutdown_network nor start_network sees it running and marks the start.
  g_mgr.start_pending = true;
}

// The start step and the connection step share one pending message.
int32_t on_start_step(const MSG_INFO *info, int32_t errcode, int32_t, uint32_t, uint32_t id) {
  // Only the expiry of the timer still on record counts. cancel_start_step zeroes the id, so a
  // message already on its way is ignored.
  if (errcode != WZ_MSG_TIMEOUT || id != g_mgr.start_step_id) return QV_SUCCESS;
  // Cleared before the work, so that a new step can be posted from here on.
  g_mgr.start_step_id = 0;
  bool connection_only = info->_user_data != 0;
  if (connection_only || g_mgr.need_init_network) {
    g_mgr.need_init_network = false;
    if (qv_get_network_status() == QV_NET_STATUS_NONE) {
      start_network(setting_int("system.ui_iap_id", 0));
    }
    if (connection_only) return QV_SUCCESS;
  }
  if (g_mgr.net_state == WZ_NET_CONNECTING) check_connection();
  EACH_HOOK(_start_step);
  return QV_SUCCESS;
}

// Posts a one-shot timer whose user data carries the kind of step: 1 only connects the network, 0
// also runs the modules' _start_step hooks.
int32_t post_start_step(uint32_t delay_ms, bool connection_only) {
  if (g_mgr.start_step_id != 0) return VZM_ERR_START_STEP_PENDING;
  uint32_t id = 0;
  QV_CHECK_VALUE(wz_start_timer(on_start_step, 1, delay_ms, 0, connection_only ? 1 : 0, &id));
  g_mgr.start_step_id = id;
  return QV_SUCCESS;
}

void cancel_start_step() {
  if (g_mgr.start_step_id != 0) wz_cancel_timer(g_mgr.start_step_id);
  g_mgr.start_step_id = 0;
}

int32_t on_tick(const MSG_INFO *, int32_t errcode, int32_t, uint32_t, uint32_t) {
  if (errcode == WZ_MSG_TIMEOUT) wz_scheduler_tick();
  return QV_SUCCESS;
}

void cancel_scheduler() {
  if (g_mgr.scheduler_id != 0) wz_cancel_timer(g_mgr.scheduler_id);
  g_mgr.scheduler_id = 0;
}

// The configuration pushed at every engine start.
int32_t push_config() {
  // Of the engine calls below, only the task count and the connection count can fail the start;
  // the results of the others are not looked at.
  ivz_set_seed_switch_type(setting_int("system.encoding_mode", 2));
  QV_CHECK_VALUE(ivz_set_max_tasks(setting_int("system.max_running_tasks", 3)));
  ivz_set_limit_speed(setting_int("system.download_limit_speed", -1),
                      setting_int("system.upload_limit_speed", -1));
  QV_CHECK_VALUE(ivz_set_max_task_connection(setting_int("system.max_task_connection", 64)));
  int32_t buffer_size = setting_int("system.vod_buffer_size", 0);
  // The setting is in units of 1,024 bytes: 512 becomes 524,288. 0 leaves the engine's own value
  // alone, as it does for the buffer time.
  if (buffer_size != 0) ivz_vod_set_vod_buffer_size(buffer_size * 1024);
  int32_t buffer_time = setting_int("system.vod_buffer_time", 0);
  if (buffer_time != 0) ivz_vod_set_buffer_time(buffer_time);
  int32_t piece = setting_int("system.download_piece_size", 0);
  // Integer division: a piece size of 1024 gives a range of 64, and 100 gives 6.
  if (piece != 0) settings_set_int_item("system.max_cmwap_range", piece / 16);
  std::string version = setting_str("system.ui_version", "");
  if (!version.empty()) {
    int32_t product = setting_int("system.ui_product", 0);
    int32_t partner = setting_int("system.ui_partner_id", 0);
    settings_set_str_item("system.ui_version", version.c_str());
    settings_set_int_item("system.ui_product", product);
    settings_set_int_item("system.ui_partner_id", partner);
    ivz_reporter_set_version(version.c_str(), product, partner);
    if (g_mgr.version_reported) ivz_reporter_new_install(g_mgr.new_install ? 1 : 0);
  }
  // The wz_settings_ calls read the manager's store and the settings_ calls write the engine's;
  // the values are copied again at each start, with the manager's defaults filled in.
  settings_set_int_item("system.p2p_mode", setting_int("system.p2p_mode", 0));
  settings_set_bool_item("system.enable_cdn_mode", setting_bool("system.enable_cdn_mode", 1));
  settings_set_int_item("system.disable_cdn_speed", setting_int("system.disable_cdn_speed", 20));
  settings_set_int_item("system.enable_cdn_speed", setting_int("system.enable_cdn_speed", 10));
  // A CA the https downloads trust beside the system's store.
  std::string ca_file = setting_str("http_data_pipe.ca_file", "");
  if (!ca_file.empty()) settings_set_str_item("http_data_pipe.ca_file", ca_file.c_str());
  return QV_SUCCESS;
}

// A start driven by the scheduler: at most once per 1,000 ms.
int32_t scheduler_start_step() {
  uint32_t now = now_ms();
  // Unsigned subtraction stays right across the wrap: with a last attempt at 4294967000 and now at
  // 500 the difference is 796, so the start is refused.
  if (g_mgr.attempted && now - g_mgr.last_attempt_ms < WZ_START_ATTEMPT_GAP_MS) {
    // Left pending, so a later tick makes the attempt.
    g_mgr.start_pending = true;
    return VZM_ERR_START_TOO_SOON;
  }
  // Recorded before the attempt, so a failed start also counts towards the gap.
  g_mgr.attempted = true;
  g_mgr.last_attempt_ms = now;
  qv_sleep(START_STEP_SLEEP_MS);
  int32_t ret = wz_start_vz();
  // wz_start_vz also answers success when it merely left the start pending, so the flag must
  // confirm that the engine really runs before the modules are told.
  if (ret == QV_SUCCESS && g_mgr.engine_running) EACH_HOOK(_engine_started);
  return ret;
}

// Undoes the first `started` table entries in reverse order: 3 stops entries 2, 1 and 0. After a
// failed init the caller passes the failing index, so that module itself is not uninitialized.
void stop_modules(size_t started) {
  size_t count = 0;
  const WZ_MODULE *const *modules = wz_modules(&count);
  for (size_t i = started; i-- > 0;) {
    if (modules[i] != nullptr && modules[i]->_uninit != nullptr) modules[i]->_uninit();
  }
}

int32_t check_free_disk(const char *path) {
  uint32_t free_kb = 0;
  QV_CHECK_VALUE(qv_get_free_disk(path, &free_kb));
  // Exactly 1,024 KB is not enough; the reserve file is then needed.
  if (free_kb > RESERVE_FREE_KB) return QV_SUCCESS;
  // The reserve file written while there was room gives its megabyte back now.
  std::string reserve = std::string(path) + "/" + WZ_RESERVE_FILE_NAME;
  if (qv_file_exist(reserve.c_str()) == 0) return VZM_ERR_NO_SPACE;
  return qv_map_ret(qv_delete_file(reserve.c_str()));
}

}  // namespace

int32_t wz_init(void *system_path) {
  const char *path = static_cast<const char *>(system_path);
  if (path == nullptr || path[0] == '\0') return VZM_ERR_NO_FOLDER;
  g_mgr = Manager{};
  char engine_version[ENGINE_VERSION_ROOM] = "";
  g_mgr.version_text = WZ_VERSION_TEXT;
  // The 4 is the length of " -- ". With the 5 characters of "1.8.0", an engine version of up to 54
  // characters is appended; a longer one is left out whole.
  if (ivz_get_version(engine_version, sizeof engine_version) == QV_SUCCESS &&
      g_mgr.version_text.size() + 4 + strlen(engine_version) < ENGINE_VERSION_ROOM) {
    g_mgr.version_text += std::string(" -- ") + engine_version;
  }
  QV_CHECK_VALUE(check_free_disk(path));
  QV_CHECK_VALUE(qv_test_path_writable(path));
  g_mgr.system_path = path;
  // The settings open before the modules and close after them, on the failure paths here and in
  // wz_uninit alike.
  QV_CHECK_VALUE(wz_settings_initialize(path));
  size_t count = 0;
  const WZ_MODULE *const *modules = wz_modules(&count);
  for (size_t i = 0; i < count; ++i) {
    int32_t ret = modules[i] != nullptr && modules[i]->_init != nullptr ? modules[i]->_init() : 0;
    if (ret != QV_SUCCESS) {
      stop_modules(i);
      wz_settings_uninitialize();
      return qv_map_ret(ret);
    }
  }
  g_mgr.modules_started = count;
  g_mgr.task_auto_start = setting_bool("system.task_auto_start", 0);
  int32_t ret = wz_start_timer(on_tick, WZ_REPEAT_ENDLESS, WZ_SCHEDULER_INTERVAL_MS, 0, 0,
                               &g_mgr.scheduler_id);
  // Posted instead of called, so the modules' _start_step hooks run as a later message, with all
  // modules initialized.
  if (ret == QV_SUCCESS) ret = post_start_step(0, false);
  if (ret != QV_SUCCESS) {
    stop_modules(count);
    wz_settings_uninitialize();
    return qv_map_ret(ret);
  }
  return QV_SUCCESS;
}

int32_t wz_uninit(void *) {
  // The timers go first, so that no tick can start the engine or the network again during the
  // teardown.
  cancel_start_step();
  cancel_scheduler();
  g_mgr.task_auto_start = 0;
  stop_modules(g_mgr.modules_started);
  g_mgr.modules_started = 0;
  engine_stop_step();
  // The network was the manager's: the next start begins from none.
  qv_uninit_network();
  g_mgr.net_state = WZ_NET_DOWN;
  g_mgr.net_callback = nullptr;
  g_mgr.task_callback = nullptr;
  return wz_settings_uninitialize();
}

int32_t wz_clear(void) {
  cancel_start_step();
  cancel_scheduler();
  EACH_HOOK(_clear);
  return QV_SUCCESS;
}

// Answers -1 while a network exists. Otherwise the access point is stored first, because the step
// that connects later reads it from the settings.
int32_t wz_init_network(int32_t access_point) {
  if (qv_get_network_status() != QV_NET_STATUS_NONE) return -1;
  wz_settings_set_int_item("system.iap_id", access_point);
  wz_settings_set_int_item("system.ui_iap_id", access_point);
  if (g_mgr.start_step_id != 0) {
    g_mgr.need_init_network = true;
    return QV_SUCCESS;
  }
  // A shutdown at second 10000 counts as recent up to and including 10999, and the connection then
  // waits 1,000 ms; from 11000 on it is posted without delay.
  bool recent = g_mgr.last_shutdown_s != 0 && now_s() - g_mgr.last_shutdown_s <= RECENT_SHUTDOWN_S;
  return post_start_step(recent ? CONNECT_STEP_DELAY_MS : 0, true);
}

int32_t wz_set_net_type(int32_t type) {
  if (type != qv_get_net_type()) {
    qv_set_net_type(type);
    // The engine's stored encapsulation state and test count start from 0 only when the type
    // really changes; the local address below is reset on every call.
    if (g_mgr.engine_running) {
      settings_set_int_item("p2p.http_encap_state", 0);
      settings_set_int_item("p2p.http_encap_test_count", 0);
    }
  }
  qv_set_local_ip(0);
  return QV_SUCCESS;
}

int32_t wz_set_network_cnt_notify_callback(WZ_NETWORK_CALLBACK callback) {
  g_mgr.net_callback = callback;
  return QV_SUCCESS;
}

int32_t wz_set_task_state_changed_callback(WZ_TASK_STATE_CALLBACK callback) {
  g_mgr.task_callback = callback;
  return QV_SUCCESS;
}

int32_t wz_notify_task_state_changed(uint32_t task_id, const vzm_task_info *info) {
  if (g_mgr.task_callback != nullptr) g_mgr.task_callback(task_id, info);
  return QV_SUCCESS;
}

// Stores the value first, then applies it to a running engine. A stopped engine gets it from
// push_config at its next start; the setters below follow the same pattern. The result is that of
// storing.
int32_t wz_set_max_tasks(int32_t count) {
  int32_t ret = wz_settings_set_int_item("system.max_running_tasks", count);
  EACH_HOOK(_set_max_tasks, count);
  if (g_mgr.engine_running) ivz_set_max_tasks(count);
  return ret;
}

int32_t wz_set_max_task_connection(int32_t count) {
  int32_t ret = wz_settings_set_int_item("system.max_task_connection", count);
  if (g_mgr.engine_running) ivz_set_max_task_connection(count);
  return ret;
}

int32_t wz_set_download_limit_speed(int32_t limit) {
  int32_t ret = wz_settings_set_int_item("system.download_limit_speed", limit);
  if (g_mgr.engine_running) {
    // The engine takes both limits in one call, so the stored upload limit is sent again to keep
    // it unchanged.
    ivz_set_limit_speed(limit, setting_int("system.upload_limit_speed", -1));
  }
  return ret;
}

int32_t wz_set_default_encoding_mode(int32_t mode) {
  int32_t ret = wz_settings_set_int_item("system.encoding_mode", mode);
  if (g_mgr.engine_running) ivz_set_seed_switch_type(mode);
  // A negative mode is kept from the parser: the cast would turn -1 into 4294967295.
  if (mode >= 0) wz_tp_set_default_switch_mode(static_cast<uint32_t>(mode));
  return ret;
}

// Mind the order: the enabling speed comes before the disabling one, and both are int32_t, so
// swapped arguments compile.
int32_t wz_set_cdn_mode(int32_t enable, int32_t enable_speed, int32_t disable_speed) {
  wz_settings_set_bool_item("system.enable_cdn_mode", enable);
  wz_settings_set_int_item("system.disable_cdn_speed", disable_speed);
  wz_settings_set_int_item("system.enable_cdn_speed", enable_speed);
  if (g_mgr.engine_running) {
    settings_set_bool_item("system.enable_cdn_mode", enable);
    settings_set_int_item("system.disable_cdn_speed", disable_speed);
    settings_set_int_item("system.enable_cdn_speed", enable_speed);
  }
  return QV_SUCCESS;
}

int32_t wz_set_ui_version(const char *version, int32_t product, int32_t partner) {
  char stored[WZ_SETTINGS_VALUE_SIZE] = "";
  int32_t stored_product = 0;
  // Must run before the new version is stored. The flag goes up only when an earlier version and
  // product can be read and the version differs, as with "1.0" stored and "1.1" passed.
  if (wz_settings_get_str_item("system.ui_version", stored) == QV_SUCCESS &&
      wz_settings_get_int_item("system.ui_product", &stored_product) == QV_SUCCESS &&
      strcmp(stored, version) != 0) {
    g_mgr.new_install = true;
  }
  g_mgr.version_reported = true;
  // The single | makes both writes happen even when the first fails. The joined value is good only
  // for comparing with success, as it may mix two error codes.
  int32_t ret = wz_settings_set_str_item("system.ui_version", version) |
                wz_settings_set_int_item("system.ui_product", product);
  wz_settings_set_int_item("system.ui_partner_id", partner);
  if (ret == QV_SUCCESS && g_mgr.engine_running) {
    settings_set_str_item("system.ui_version", version);
    settings_set_int_item("system.ui_product", product);
    settings_set_int_item("system.ui_partner_id", partner);
    ivz_reporter_set_version(version, product, partner);
    ivz_reporter_new_install(g_mgr.new_install ? 1 : 0);
    // The running engine has been told. With no engine running the mark stays up, and push_config
    // reports the install at the start.
    g_mgr.version_reported = false;
  }
  return ret;
}

int32_t wz_set_download_path(const char *path) {
  return wz_settings_set_str_item("system.download_path", path);
}

// The id is made once and stored, so later calls give the same one. out must hold PEERID_SIZE
// bytes, the terminator included.
int32_t wz_get_peerid(char *out) {
  std::string stored = setting_str("system.peer_id", "");
  if (stored.empty()) {
    char made[PEERID_SIZE] = "";
    if (get_peerid(made, sizeof made) != QV_SUCCESS) return QV_ERR_NO_PEERID;
    wz_settings_set_str_item("system.peer_id", made);
    stored = made;
  }
  snprintf(out, PEERID_SIZE, "%s", stored.c_str());
  return QV_SUCCESS;
}

int32_t wz_is_net_ok(int32_t start_flag) {
  if (g_mgr.net_state == WZ_NET_CONNECTING) check_connection();
  if (g_mgr.net_state == WZ_NET_UP) return 1;
  // With a start asked for, only a network that is down or failed goes on. The answer is still 0,
  // since the result arrives through a later check.
  if (g_mgr.net_state == WZ_NET_CONNECTING || start_flag == 0) return 0;
  if (qv_get_network_status() != QV_NET_STATUS_NONE) qv_uninit_network();
  qv_init_network(setting_int("system.ui_iap_id", -1), on_network_result);
  g_mgr.net_state = WZ_NET_CONNECTING;
  return 0;
}

int32_t wz_start_vz(void) {
  g_mgr.start_pending = false;
  if (wz_is_net_ok(1) != 1) {
    g_mgr.start_pending = true;
    return QV_SUCCESS;
  }
  int32_t ret = ivz_init(nullptr);
  // An engine left from before is taken down and initialized afresh, so that the paths and
  // configuration below are applied to a new one.
  if (ret == VZM_ERR_ALREADY_STARTED) {
    ivz_uninit();
    ret = ivz_init(nullptr);
  }
  QV_CHECK_VALUE(ret);
  if (!g_mgr.system_path.empty()) {
    ret = ivz_set_download_record_file_path(g_mgr.system_path.c_str());
    if (ret != QV_SUCCESS && ret != VZM_ERR_NOT_SUPPORTED) {
      ivz_uninit();
      return qv_map_ret(ret);
    }
    ivz_set_system_path(g_mgr.system_path.c_str());
  }
  QV_CHECK_VALUE(push_config());
  // Raised last, so the setters and the tick treat the engine as running only after it has its
  // full configuration.
  g_mgr.engine_running = true;
  return QV_SUCCESS;
}

int32_t wz_is_vz_running(void) {
  if (!g_mgr.engine_running) return 0;
  if (ivz_check_running() == 0) {
    fprintf(stderr, "download manager: the engine stopped (critical error %d); restarting it\n",
            ivz_check_critical_error());
    // A restart may succeed with the start merely pending. engine_stop_step has lowered the flag
    // by then, so the answer below is 1 only if the engine is already back.
    if (wz_restart_vz() != QV_SUCCESS) g_mgr.engine_running = false;
  }
  return g_mgr.engine_running ? 1 : 0;
}

int32_t wz_restart_vz(void) {
  // Read before the stop, which takes down the engine that reports it.
  int32_t error = ivz_check_critical_error();
  engine_stop_step();
  if (error != WZ_ENGINE_ERR_GATEWAY) return scheduler_start_step();
  shutdown_network(false);
  default_network();
  return QV_SUCCESS;
}

int32_t wz_scheduler_tick(void) {
  if (g_mgr.net_state == WZ_NET_CONNECTING) check_connection();
  if (g_mgr.engine_running) {
    int32_t error = ivz_check_critical_error();
    // 1727 gives up: the waiting tasks stop and no start is left pending. 1726 reconnects at once,
    // with the start pending until the new network is up.
    if (error == WZ_ENGINE_ERR_NETWORK_FAILED) {
      shutdown_network(true);
    } else if (error == WZ_ENGINE_ERR_NETWORK_LOST) {
      shutdown_network(false);
      start_network(-1);
    } else if (error != 0) {
      wz_restart_vz();
    }
  }
  // A pending start is made once the network is up, also when no network news is waiting
  // (a start refused for coming too soon is made by a later tick).
  if (g_mgr.net_state == WZ_NET_UP && g_mgr.start_pending && !g_mgr.engine_running) {
    scheduler_start_step();
  }
  if (g_mgr.need_notify) {
    // Lowered before the callback, so a result that comes in during it is kept for the next tick.
    g_mgr.need_notify = false;
    if (g_mgr.net_callback != nullptr) {
      int32_t id = setting_int("system.ui_iap_id", 0);
      if (g_mgr.net_state == WZ_NET_UP) {
        g_mgr.net_callback(id, 0, qv_get_net_type(), g_mgr.net_state);
      } else {
        // For access point 3 and a failed network the application gets (3, -1, 0, 3); a connected
        // one gives result 0, the real network type and state 2.
        g_mgr.net_callback(id, -1, 0, g_mgr.net_state);
      }
    }
  }
  EACH_HOOK(_tick);
  return QV_SUCCESS;
}

// The pointer leads into the manager's own string and is valid until the next wz_init replaces it.
const char *wz_get_system_path(void) {
  return g_mgr.system_path.c_str();
}

int32_t wz_get_download_path_imp(char *out, uint32_t size) {
  if (out == nullptr || size == 0) return QV_ERR_INVALID_ARGUMENT;
  std::string path = setting_str("system.download_path", "");
  if (path.empty()) return VZM_ERR_NO_FOLDER;
  // A path longer than size - 1 characters is cut there and terminated.
  snprintf(out, size, "%s", path.c_str());
  return QV_SUCCESS;
}

// The setting is read once in wz_init, so a later change to it shows only after the next init;
// wz_uninit sets it to 0.
int32_t wz_is_task_auto_start(void) {
  return g_mgr.task_auto_start;
}

int32_t wz_get_net_state(void) {
  return g_mgr.net_state;
}

bool wz_is_start_pending(void) {
  return g_mgr.start_pending;
}
