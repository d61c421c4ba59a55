// The module scheduler: the only owner of the client's top-level modules (1 loading page, 2 main
// browse module, 3 player, 4 local library, 5 LAN video library, 6 cloud pages). It creates them
// on first use, activates the one switched to, deactivates the one it replaces, remembers where
// each returns to when closed, keeps the browse module's saved state, and reports every change of
// module as a statistics click.
//
// Each module registers its life-cycle, activate and inactivate calls when it is built
// (app_module_scheduler_register_module); a switch to or close of a module that has not
// registered answers -1 and changes nothing.
//
// Threads: UI thread only. Results: 0, or the error of the module's own call, or -1.
#pragma once
#include <cstdint>

#include "shell/app_main_param_data.h"

#define APP_MODULE_NONE 0
#define APP_MODULE_LOADING 1
#define APP_MODULE_MAIN 2
#define APP_MODULE_PLAYER 3
#define APP_MODULE_LOCAL 4
#define APP_MODULE_VIDEO_LIB 5
#define APP_MODULE_CLOUD 6
#define APP_MODULE_COUNT 7

// A module's calls. create is required; init and uninit may be null (modules created without
// init: 2 and 5). activate and inactivate get the activation parameter (module 2: the saved
// browse state; module 6 replaced by a switch: a pointer to its saved word; null when returned
// to or, for modules 3, 4 and 6, closed).
struct APP_MODULE_OPS {
  int32_t (*create)(void **instance);
  int32_t (*init)(void *instance);
  int32_t (*uninit)(void *instance);
  int32_t (*destroy)(void *instance);
  int32_t (*activate)(void *instance, void *parameter);
  int32_t (*inactivate)(void *instance, void *parameter);
  // The LAN video library (module 5) only.
  int32_t (*video_lib_activity)(void *instance, int32_t show_hosts, int32_t flag);
  int32_t (*video_lib_filelist_exit)(void *instance, int32_t a, int32_t b);
  // Opens the file list of the PC the library remembers.
  int32_t (*video_lib_filelist_create_wnd)(void *instance, int32_t a);
  // Non-zero when the remembered PC is still in the host list; it is then remembered again.
  int32_t (*video_lib_remember_pc_again)(void *instance);
};

struct app_module_slot {
  void *_instance;
  int32_t _saved_word;
  int32_t _previous;
  int32_t _return_to;
};

struct app_module_scheduler {
  int32_t _current;
  app_module_slot _modules[APP_MODULE_COUNT];  // index by module id; 0 unused
  app_main_param_data _main_param;
};

// Registers (or with null forgets) a module's calls. -1 for an id outside 1..6.
int32_t app_module_scheduler_register_module(int32_t module, const APP_MODULE_OPS *ops);
// The calls registered for a module, or null (none, or an id outside 1..6).
const APP_MODULE_OPS *app_module_scheduler_get_module_ops(int32_t module);
// Called before a switch to modules 4, 5 and 6: destroys the network-problem dialog. Set by the
// dialog when it is built; null does nothing.
void app_module_scheduler_set_dialog_destroyer(void (*destroy)(void));
// The click report of module changes; by default the statistics' stat_click_proc.
void app_module_scheduler_set_click_reporter(int32_t (*report)(void *, int32_t, int32_t, int32_t));
// Shows the status bar after the browse module's activation; by default system_call_show_title_bar.
void app_module_scheduler_set_title_bar(int32_t (*show)(int32_t));

int32_t app_module_scheduler_create(app_module_scheduler **slot);
int32_t app_module_scheduler_init(void);
int32_t app_module_scheduler_switch(app_module_scheduler *s, int32_t new_module,
                                    int32_t previous_module, const int32_t *saved_word,
                                    void *parameter, int32_t free_previous, int32_t return_to);
int32_t app_module_scheduler_close(app_module_scheduler *s, int32_t module, int32_t free_flag,
                                   int32_t no_return);
int32_t app_module_scheduler_get_current_module(app_module_scheduler *s, int32_t *module);
int32_t app_module_scheduler_get_app_loading(app_module_scheduler *s, void **instance);
int32_t app_module_scheduler_get_app_main(app_module_scheduler *s, void **instance);
int32_t app_module_scheduler_get_player(app_module_scheduler *s, void **instance);
int32_t app_module_scheduler_get_local(app_module_scheduler *s, void **instance);
int32_t app_module_scheduler_get_video_lib(app_module_scheduler *s, void **instance);
int32_t app_module_scheduler_get_cloud(app_module_scheduler *s, void **instance);
int32_t app_module_scheduler_get_current_player(app_module_scheduler *s, void **instance);
int32_t app_module_scheduler_get_current_cloud(app_module_scheduler *s, void **instance);
int32_t app_module_scheduler_get_app_main_param_data(app_module_scheduler *s,
                                                     app_main_param_data *out);
int32_t app_module_scheduler_set_app_main_param_data(app_module_scheduler *s,
                                                     const app_main_param_data *in);
int32_t app_module_scheduler_get_app_main_param_data_ptr(app_module_scheduler *s,
                                                         app_main_param_data **out);
// Frees modules 1, 2, 3 and 4 in this order, stopping at the first error.
int32_t app_module_scheduler_uninit(app_module_scheduler *s);
// Frees the browse state's channel states and the record; null gives 0.
int32_t app_module_scheduler_destroy(app_module_scheduler *s);
