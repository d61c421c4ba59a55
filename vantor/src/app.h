// The client's start-up and shut-down: the process services, the download manager, the registry
// of app-wide services and the hand-over to the loading page; the data refresh run when the
// client comes back to the foreground.
//
// Threads: UI thread only. The two workers of the folder migration delete old folders and are
// never waited for.
#pragma once
#include <cstdint>

struct eui_instance;
struct app_module_scheduler;
struct system_event;
struct history;
struct stat_service;
struct AppSetting;
struct user;

#define APP_CLIENT_VERSION "3.9.1.338"
#define APP_ERR_NO_REGISTRY 3673
#define APP_EVENT_UPDATE_DATA 2280

struct app {
  int32_t _initialised;
  eui_instance *_instance;
};

// The registry of app-wide services, in this slot order.
struct app_module {
  app_module_scheduler *_scheduler;
  system_event *_system_event;
  user *_user;
  history *_history;
  stat_service *_stat;
  AppSetting *_setting;
};
extern app_module *gp_app_module;

int32_t app_create(app **out);
int32_t app_pre_init(app *a, void *delegate_object);
int32_t app_init(app *a);
int32_t app_uninit(app *a);
int32_t app_destroy(app *a);
int32_t app_update_data(void);

int32_t app_module_create(void);
int32_t app_module_init(void);
int32_t app_module_uninit(void);
int32_t app_module_destroy(void);
int32_t app_module_get_module_scheduler(app_module_scheduler **out);
int32_t app_module_get_system_event(system_event **out);
int32_t app_module_get_user(user **out);
int32_t app_module_get_history(history **out);
int32_t app_module_get_stat(stat_service **out);
int32_t app_module_get_setting(AppSetting **out);

int32_t app_common_create(void);
int32_t app_common_init(void);
int32_t app_common_uninit(void);
int32_t app_common_destroy(void);

int32_t app_init_table(void);

// The folder moves of older installations; documents is the folder holding home (both end in
// '/'), temporary the temporary folder. Never fails.
void app_move_config_on_update(const char *documents, const char *home, const char *temporary);

// Test seams. The step log names each service as it is started ("+name") and released ("-name").
void app_set_step_listener(void (*listener)(const char *step));
// Called once the download manager started, before any service (tests set their servers here).
void app_set_manager_started_hook(void (*hook)(void));
// The network status the refresh asks (null: the platform calls').
void app_set_network_status(int32_t (*status)(void));
// What the refresh calls, in its order (null restores the services').
struct app_refresh_calls {
  int32_t (*setting_update)(void);
  int32_t (*score_upload_all)(void);
  int32_t (*ad_report_all)(void);
  int32_t (*get_invalid_ads)(void);
};
void app_set_refresh_calls(const app_refresh_calls *calls);
// Runs the refresh handler now (what event 2280 runs).
void app_update_data_now(void);
