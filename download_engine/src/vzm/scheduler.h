// The manager's spine on its own thread: the order in which its modules start and stop, the
// network (brought up through the base library, its result reported to the application), the
// engine's start, configuration, stop and restart, and the one-second scheduler tick.
//
// The engine is not started with the manager: it starts the first time an operation needs it
// (wz_start_vz, through the ivz_ layer) and only while the network is up; otherwise the start is
// left pending and the tick makes it once the network is up, at most once per 1,000 ms.
//
// Threads: everything here runs on the manager thread (the vzm_ calls post to it).
#pragma once
#include "common/qv_define.h"

// Network states.
#define WZ_NET_DOWN 0
#define WZ_NET_CONNECTING 1
#define WZ_NET_UP 2
#define WZ_NET_FAILED 3

#define WZ_SCHEDULER_INTERVAL_MS 1000
#define WZ_START_ATTEMPT_GAP_MS 1000
#define WZ_RESERVE_FILE_NAME "vzm_empty_disk_file.dat"
#define WZ_VERSION_TEXT "1.8.0"

// Engine critical errors the tick acts on.
#define WZ_ENGINE_ERR_NETWORK_LOST 1726
#define WZ_ENGINE_ERR_NETWORK_FAILED 1727
#define WZ_ENGINE_ERR_GATEWAY 1728

struct vzm_task_info;
// (task id, task information)
typedef void (*WZ_TASK_STATE_CALLBACK)(uint32_t task_id, const vzm_task_info *info);
// (access point id, result 0 connected or -1 failed, network type, network state)
typedef void (*WZ_NETWORK_CALLBACK)(int32_t access_point, int32_t result, int32_t net_type,
                                    int32_t net_state);

// The thread's init and uninit steps; init takes the system folder (a terminated text that
// stays valid until the uninit).
int32_t wz_init(void *system_path);
int32_t wz_uninit(void *unused);
// vzm_uninit's first call: cancels the start step and the tick, clears the modules.
int32_t wz_clear(void);

int32_t wz_init_network(int32_t access_point);
int32_t wz_set_net_type(int32_t type);
int32_t wz_set_network_cnt_notify_callback(WZ_NETWORK_CALLBACK callback);
int32_t wz_set_task_state_changed_callback(WZ_TASK_STATE_CALLBACK callback);
int32_t wz_notify_task_state_changed(uint32_t task_id, const vzm_task_info *info);

int32_t wz_set_max_tasks(int32_t count);
int32_t wz_set_max_task_connection(int32_t count);
int32_t wz_set_download_limit_speed(int32_t limit);
int32_t wz_set_default_encoding_mode(int32_t mode);
int32_t wz_set_cdn_mode(int32_t enable, int32_t enable_speed, int32_t disable_speed);
int32_t wz_set_ui_version(const char *version, int32_t product, int32_t partner);
int32_t wz_set_download_path(const char *path);
// out: 17 bytes. 1925 when no peer id can be had.
int32_t wz_get_peerid(char *out);

// 1 when the network is up; with start_flag set, a network that is down is started.
int32_t wz_is_net_ok(int32_t start_flag);
// Starts the engine when the network is up, else leaves the start pending (0).
int32_t wz_start_vz(void);
// 1 while the engine runs; an engine whose thread has ended is restarted.
int32_t wz_is_vz_running(void);
// After an engine critical error: stop, then start again (102415 within 1,000 ms of the last
// attempt: the start stays pending for a later tick) or, with 1728, a fresh network.
int32_t wz_restart_vz(void);
int32_t wz_scheduler_tick(void);

const char *wz_get_system_path(void);
int32_t wz_get_download_path_imp(char *out, uint32_t size);
int32_t wz_is_task_auto_start(void);
int32_t wz_get_net_state(void);
bool wz_is_start_pending(void);
