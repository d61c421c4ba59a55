// The client's start-up and shut-down, the registry of app-wide services and the data refresh.
#include "app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ad_report.h"
#include "app_main.h"
#include "app_main_table.h"
#include "app_main_wnd.h"
#include "cloud_play.h"
#include "app_setting.h"
#include "common/qv_define.h"
#include "common/qv_os.h"
#include "eui/eui_module.h"
#include "eui/eui_mtree.h"
#include "eui/eui_thread.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_device.h"
#include "interface/qv_file.h"
#include "interface/qv_network.h"
#include "local_library.h"
#include "movie_data.h"
#include "movie_data_service.h"
#include "page_browser.h"
#include "page_browser_table.h"
#include "page_rmd_app.h"
#include "page_search.h"
#include "page_search_result.h"
#include "page_loading.h"
#include "wifi_wnd.h"
#include "page_rightsinfo_feedback.h"
#include "page_search_table.h"
#include "page_weibo.h"
#include "poster_decode.h"
#include "page_category.h"
#include "player.h"
#include "player_web_download.h"
#include "video_lib_wnd.h"
#include "resourcemanager/resource_manager.h"
#include "save_flow.h"
#include "score.h"
#include "shell/app_module_scheduler.h"
#include "shell/history.h"
#include "shell/stat_action.h"
#include "shell/system_call.h"
#include "shell/system_event.h"
#include "timer/eui_timer.h"
#include "user.h"
#include "user_login.h"
#include "vmr_player.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_interface/vz_vod_calls.h"
#include "vzm/vz_task_manager.h"
#include "widget/linux/widget_view_bridge.h"
#include "widget/simple_widgets.h"
#include "window/window.h"
#include "page_movie_detail.h"
#include "page_home.h"

// Brings the process up in stages that build on each other: app_create starts the engine services,
// app_pre_init the UI instance, and app_init the download manager, the registry with its services
// and then the loading module. app_uninit takes this down again, services first and engine last.
// The registry gp_app_module holds the shared services, and its getters fail while the registry or
// the slot is empty. Once the services run, app_connect_modules hands the modules function
// pointers into each other, and these are taken back before the services end. The refresh runs
// from a posted event through a replaceable table of four calls.
app_module *gp_app_module = nullptr;

namespace {

// The common resources' marker.
struct app_common {
  // Set once the resource manager has started, so that app_common_uninit stops it just in that
  // case.
  int32_t _loaded;
};
app_common *gp_app_common = nullptr;

void (*g_step_listener)(const char *) = nullptr;
int32_t (*g_network_status)(void) = nullptr;
void (*g_manager_started)(void) = nullptr;

int32_t invalid_ads_answer(MovieDataResult *result);
// Sends an empty query; the ads are deleted later, when the answer reaches invalid_ads_answer.
int32_t request_invalid_ads(void) {
  MovieDataQuery query{};
  return movie_data_get_invalid_ads(&query, invalid_ads_answer);
}
// The functions fill app_refresh_calls by position and share one signature, so a swapped pair
// would still compile and run in the wrong order.
const app_refresh_calls kServiceCalls = {app_setting_update, score_upload_all_records,
                                         ad_report_all_records, request_invalid_ads};
// A copy, not a pointer: a table given to app_set_refresh_calls may go out of scope after that
// call.
app_refresh_calls g_refresh = kServiceCalls;

void step(const char *name) {
  if (g_step_listener != nullptr) g_step_listener(name);
}

// Turns the generic platform error into -1 and passes other codes, 0 included, unchanged.
int32_t as_result(int32_t ret) {
  return ret == QV_ERR_FAILED_GENERIC ? -1 : ret;
}

// ---- Folder migration -------------------------------------------------------------------------

void *delete_folder_worker(void *arg) {
  // The worker owns this copy of the path and frees it, on the thread as well as in the direct
  // call.
  char *path = static_cast<char *>(arg);
  qv_delete_dir(path);
  free(path);
  return nullptr;
}

// Deletes the folder on a short-lived detached worker.
void delete_folder_later(const std::string &folder) {
  // The thread can outlive the caller's string, so it gets its own copy. When no copy can be made,
  // the folder stays where it is.
  char *path = strdup(folder.c_str());
  if (path == nullptr) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins the worker; detached, it gives back its thread resources when it ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (pthread_create(&thread, &attr, delete_folder_worker, path) != 0) {
    // Without a worker the delete runs here: the old folder must not stay.
    delete_folder_worker(path);
  }
  pthread_attr_destroy(&attr);
}

// Moves every entry of source (ending in '/') into target (ending in '/'). An entry that cannot
// be renamed is skipped; an unreadable source or a target that cannot be created skips all.
void move_dir(const std::string &source, const std::string &target) {
  uint32_t count = 0;
  // The first call passes no buffer and only asks for the number of entries. It may return an
  // error and still set the count, so the move is given up here only when the count is 0 too.
  if (qv_get_sub_files(source.c_str(), nullptr, 0, &count) != 0 && count == 0) return;
  if (count == 0) return;
  QV_FILE_ENTRY *entries = new (std::nothrow) QV_FILE_ENTRY[count];
  if (entries == nullptr) return;
  uint32_t got = 0;
  if (qv_get_sub_files(source.c_str(), entries, count, &got) == 0 &&
      qv_ensure_path_exist(target.c_str()) == 0) {
    // The folder is listed twice and may change in between; the double bound keeps the loop inside
    // both the entries filled and the array allocated.
    for (uint32_t i = 0; i < got && i < count; ++i) {
      // With source "/d/" and the entry "home", from is "/d/home". A target "/d/home/" begins with
      // "/d/home/", so the entry is skipped; a target "/d/home2/" does not match, because the
      // slash is compared too.
      std::string from = source + entries[i]._name;
      std::string to = target + entries[i]._name;
      // The home folder lies inside the documents folder: it never moves into itself.
      if (target.compare(0, from.size() + 1, from + "/") == 0 || target == from + "/") continue;
      qv_move_file(from.c_str(), to.c_str());
    }
  }
  delete[] entries;
}

// ---- Download manager -------------------------------------------------------------------------

int32_t init_download_lib(void) {
  const char *home_path = get_home_path();
  if (home_path == nullptr) return -1;
  // The subfolder names are appended without a separator, so the home path has to end in '/'.
  std::string home = home_path;
  int32_t ret = qv_ensure_path_exist(home.c_str());
  if (ret != 0) return as_result(ret);
  // The home folder is made before the manager is given it; from here to the upload folder, the
  // first failure ends the start.
  ret = vzm_init(home.c_str(), uint32_t(home.size()));
  if (ret != 0) return as_result(ret);
  std::string download = home + "QZDownload/";
  if ((ret = qv_ensure_path_exist(download.c_str())) != 0) return as_result(ret);
  if ((ret = vzm_set_download_path(download.c_str(), uint32_t(download.size()))) != 0)
    return as_result(ret);
  std::string upload = home + "QZWifi/";
  if ((ret = qv_ensure_path_exist(upload.c_str())) != 0) return as_result(ret);
  const char *temp = get_temporary_path();
  const char *resources = get_resource_path();
  // The frame file is copied just when the temporary folder has none, so an existing copy is kept.
  // A missing path skips the copy without failing the start.
  if (temp != nullptr && resources != nullptr) {
    std::string frame = std::string(temp) + "main_frame.cxml";
    if (qv_file_exist(frame.c_str()) == 0)
      qv_copy_file((std::string(resources) + "main_frame.cxml").c_str(), frame.c_str());
  }
  // The play cache shares the download folder. The results from here on are not checked, so a
  // refused setting does not stop the client.
  vzm_set_vod_cache_path(download.c_str(), uint32_t(download.size()));
  vzm_set_vod_cache_size(0x100000);
  vzm_set_max_task_connection(128);
  vzm_set_max_tasks(5);
  vzm_set_default_encoding_mode(2);
  vzm_init_network(-1);
  return 0;
}

// Counterpart of the engine start in app_create, also used when app_pre_init or the switch to the
// loading page fails. The timer goes before the thread engine, and vz_os_uninit comes last because
// vz_os_init came before the thread engine, timer, allocator and window queue.
void release_interface_engine(void) {
  eui_uninit_timer();
  uninit_top_level_win_queue();
  uninit_resource_path();
  eui_thread_uninit();
  eui_mtree_alloctor_uninit();
  vz_os_uninit();
}

// ---- Data refresh -----------------------------------------------------------------------------

int32_t invalid_ads_answer(MovieDataResult *result) {
  // A failed or empty answer deletes nothing, so cached ads stay until a later refresh gets a
  // list.
  if (result == nullptr || result->status != 0 || result->record == nullptr) return 0;
  InvalidAds *ads = static_cast<InvalidAds *>(result->record);
  for (LIST_NODE *n = LIST_BEGIN(ads->ads); n != LIST_END(ads->ads); n = LIST_NEXT(n)) {
    const InvalidAd *ad = static_cast<const InvalidAd *>(LIST_VALUE(n));
    // The list may name ads this client has not downloaded: ad_delete_cache answers 0 without a
    // record.
    if (ad != nullptr) ad_delete_cache(ad->ad_id);
  }
  return 0;
}

int32_t update_data_callback(widget *, int32_t, void *, int32_t *) {
  app_update_data_now();
  return 0;
}

// Given to create_event together with the window, so that the event carries the clean-up: once the
// event exists, app_update_data no longer destroys the window itself.
void destroy_hidden_window(void *param) {
  destroy_window(static_cast<window *>(param));
}

int32_t foreground_callback(system_event_param *) {
  qv_set_local_ip(0);
  app_module_scheduler *s = nullptr;
  if (app_module_get_module_scheduler(&s) != 0) return 0;
  // The player is asked for by number: while a film plays, the refresh is left out, and the next
  // return to the foreground in another module makes up for it.
  int32_t current = 0;
  app_module_scheduler_get_current_module(s, &current);
  if (current != APP_MODULE_PLAYER) app_update_data();
  return 0;
}

// The pointer to member selects the slot, so the six getters share one check. *out is also written
// on failure, as null, which lets callers such as app_init ignore the result and test the pointer.
template <typename T>
int32_t get_slot(T *app_module::*slot, T **out) {
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *out = gp_app_module != nullptr ? gp_app_module->*slot : nullptr;
  return *out != nullptr ? 0 : APP_ERR_NO_REGISTRY;
}

}  // namespace

// ---- Entry points -----------------------------------------------------------------------------

int32_t app_create(app **out) {
  vzm_uninit();
  // The conditions run in this order and stop at the first failure, so the thread engine, timer,
  // allocator and window queue start only when the paths and the system layer are there.
  if (init_resource_path() == 0 && qv_ensure_path_exist(get_home_path()) == 0 &&
      vz_os_init() == 0) {
    eui_thread_init();
    eui_init_timer();
    eui_mtree_alloctor_init();
    init_top_level_win_queue();
  }
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *out = static_cast<app *>(calloc(1, sizeof(app)));
  return *out != nullptr ? 0 : QV_ERR_OUT_OF_MEMORY;
}

int32_t app_pre_init(app *a, void *delegate_object) {
  if (a == nullptr) return 1;
  a->_instance = init_eui(delegate_object, 1);
  if (a->_instance == nullptr) {
    // The engine services were started by app_create, before this call; on this path they are
    // released here, since the client cannot go on without a UI instance.
    release_interface_engine();
    return 1;
  }
  int32_t width = 0, height = 0;
  qv_get_screen_size(&width, &height);
  // The factor follows exact pixel sizes: 640 x 960 gives 2, 1024 x 768 gives 1, and 2048 x 1536
  // gives 2 in either orientation. Hardware type 3 gives 2 whatever the size.
  int32_t scale = (width == 640 && height == 960) ? 2 : 1;
  if (get_ios_hardware_type() == 3 || (width == 2048 && height == 1536) ||
      (width == 1536 && height == 2048))
    scale = 2;
  set_eui_display_scale(a->_instance, scale, scale);
  set_eui_use_entity_window(a->_instance);
  set_eui_drag_min_distance(a->_instance, 30);
  return 0;
}

int32_t app_init(app *a) {
  if (a == nullptr) return -1;
  const char *home = get_home_path();
  const char *temp = get_temporary_path();
  if (home != nullptr && temp != nullptr) {
    std::string documents = home;
    // Finds the folder above home: "/a/docs/home/" loses its last slash, and the cut after the
    // last remaining one gives "/a/docs/". The home path must not be empty, because pop_back on an
    // empty string is undefined.
    documents.pop_back();
    documents = documents.substr(0, documents.rfind('/') + 1);
    // Runs before init_download_lib, which creates QZDownload in the home folder and hands that
    // folder to the manager; files of an older installation have to be in place by then.
    app_move_config_on_update(documents.c_str(), home, temp);
  }
  int32_t ret = init_download_lib();
  if (ret != 0) {
    vzm_uninit();
    return ret;
  }
  step("+download manager");
  if (g_manager_started != nullptr) g_manager_started();
  vzm_set_ui_version(APP_CLIENT_VERSION, 3, 0);
  // The registry must exist first: app_module_init fails without it and fills its slots one by
  // one.
  if ((ret = app_module_create()) != 0) return ret;
  if ((ret = app_module_init()) != 0) return ret;
  app_init_table();
  system_call_init_volume();
  app_module_scheduler *s = nullptr;
  // The result is not needed: s stays null on failure, and the switch below turns that into
  // APP_ERR_NO_REGISTRY.
  app_module_get_module_scheduler(&s);
  vmr_init();
  // The decoders' one-time work runs meanwhile on a thread of its own, not at the first play.
  vmr_warm_up();
  step("+player core");
  ret = s != nullptr ? app_module_scheduler_switch(s, APP_MODULE_LOADING, APP_MODULE_NONE, nullptr,
                                                   nullptr, 0, APP_MODULE_MAIN)
                     : APP_ERR_NO_REGISTRY;
  // A refused switch and a missing scheduler end alike: without a first page, the manager and the
  // engine are released again.
  if (ret != 0) {
    vzm_uninit();
    release_interface_engine();
    return ret;
  }
  // The foreground listener is registered last, so a refresh cannot be asked for while the
  // services are still being built.
  system_event *hub = nullptr;
  if (app_module_get_system_event(&hub) == 0)
    system_event_register_foreground(hub, foreground_callback, 0);
  a->_initialised = 1;
  return 0;
}

int32_t app_uninit(app *a) {
  if (a == nullptr) return -1;
  system_event *hub = nullptr;
  // Without a registry or event hub the call ends here and releases nothing.
  int32_t ret = app_module_get_system_event(&hub);
  if (ret != 0) return ret;
  // Taken out before the services end; otherwise a return to the foreground could post a refresh
  // that calls released services.
  system_event_unregister_foreground(hub, foreground_callback);
  // When a service refuses to end, the manager, the UI instance and the engine stay up and the
  // caller gets that service's error.
  if ((ret = app_module_uninit()) != 0) return ret;
  vzm_uninit();
  step("-download manager");
  // No picture is decoded for a window any more.
  poster_decode_stop();
  // The framework instance goes before the process services it runs on.
  if (a->_instance != nullptr) uninit_eui(a->_instance);
  a->_instance = nullptr;
  release_interface_engine();
  app_module_destroy();
  a->_initialised = 0;
  return 0;
}

// Frees the structure alone; the UI instance and the services must have been released by
// app_uninit before. A null pointer is accepted.
int32_t app_destroy(app *a) {
  free(a);
  return 0;
}

int32_t app_update_data(void) {
  // The event needs a target, so a 1 by 1 window is made for this one event. Posting it lets the
  // caller return first; the refresh runs when the event is dispatched.
  rect r{0, 0, 1, 1};
  window *hidden = create_window(0, &r, 0, 0);
  if (hidden == nullptr) return 0;
  connect_event(&hidden->base, APP_EVENT_UPDATE_DATA, nullptr, update_data_callback, 0);
  event *ev = create_event(&hidden->base, APP_EVENT_UPDATE_DATA, hidden, destroy_hidden_window);
  // Without an event there is no clean-up callback yet, so the window is destroyed by hand.
  if (ev == nullptr) {
    destroy_window(hidden);
    return 0;
  }
  // An event that was not posted still belongs to this function and has to be destroyed here.
  if (post_event(ev) != 0) destroy_event(ev);
  return 0;
}

void app_update_data_now(void) {
  // Status 0 means no network: none of the four calls is made, and queued reports and scores wait
  // for another refresh.
  int32_t status =
      g_network_status != nullptr ? g_network_status() : system_call_get_current_network_status();
  if (status == 0) return;
  // The results are ignored on purpose of order: a failing call does not keep the following ones
  // from running.
  g_refresh.setting_update();
  g_refresh.score_upload_all();
  g_refresh.ad_report_all();
  g_refresh.get_invalid_ads();
}

// ---- Registry ---------------------------------------------------------------------------------

int32_t app_module_create(void) {
  // A second call keeps the existing registry, with the services already in its slots.
  if (gp_app_module != nullptr) return 0;
  gp_app_module = static_cast<app_module *>(calloc(1, sizeof(app_module)));
  return gp_app_module != nullptr ? 0 : QV_ERR_OUT_OF_MEMORY;
}

namespace {

// ---- The modules' calls into each other ------------------------------------------------------

page_rightsinfo_feedback *g_information = nullptr;

// The main window's information button: the information window over it (a second press while
// it is shown replaces it).
int32_t open_information(window *main_window) {
  if (g_information != nullptr) {
    // The pointer is cleared along with the window, so that neither a failed create below nor
    // app_disconnect_modules destroys it twice.
    page_rightsinfo_feedback_destroy(g_information);
    g_information = nullptr;
  }
  if (page_rightsinfo_feedback_create(&g_information) != 0) return -1;
  if (page_rightsinfo_feedback_init(g_information, main_window) != 0) {
    page_rightsinfo_feedback_destroy(g_information);
    g_information = nullptr;
    return -1;
  }
  return 0;
}

// The local library only when it runs: these calls never start it (the main window makes
// them while the client ends, after the library has gone, and at its own start).
local_handle *running_library(void) {
  // The scheduler's own slot is read first, because it tells whether the library has an instance
  // without touching the library.
  app_module_scheduler *s = nullptr;
  if (app_module_get_module_scheduler(&s) != 0 || s == nullptr) return nullptr;
  if (s->_modules[APP_MODULE_LOCAL]._instance == nullptr) return nullptr;
  return local_get_handle();
}

// A library that does not run counts as having no running task, so the caller gets 0 and can go
// on.
int32_t library_has_running_task(void) {
  local_handle *lib = running_library();
  return lib != nullptr ? local_has_running_task(lib) : 0;
}

int32_t library_pause_all(void) {
  local_handle *lib = running_library();
  return lib != nullptr ? local_pause_all_download_task(lib) : 0;
}

// The main window's download badge, told the library's count of unfinished downloads.
widget *g_badge_button = nullptr;
int32_t (*g_badge_callback)(widget *, int32_t) = nullptr;

// The arguments other than the count are ignored: button and callback come from the globals, so a
// newer pair set by library_set_badge applies at once, and a cleared callback makes this do
// nothing.
void on_unfinished_count(void *, int32_t count, void *) {
  if (g_badge_callback != nullptr) g_badge_callback(g_badge_button, count);
}

int32_t library_set_badge(widget *button, int32_t (*callback)(widget *, int32_t)) {
  // The pair is stored before the handler is registered, because on_unfinished_count reads both
  // from here.
  g_badge_button = button;
  g_badge_callback = callback;
  local_handle *lib = running_library();
  if (lib == nullptr) return 0;
  // The library calls back only with user data set: the button stands as that data.
  return local_set_unfinished_task_num_handler(lib, button,
                                               callback != nullptr ? on_unfinished_count : nullptr);
}

// The library takes the size as two 32-bit halves, low half first: 5368709120 bytes (5 GB) become
// 1073741824 and 1. Unlike the main window's calls, this one does not check first that the library
// runs.
int32_t wifi_add_to_library(const char *name, uint64_t size) {
  return local_add_wifi_task(local_get_handle(), name, uint32_t(size & 0xFFFFFFFFu),
                             uint32_t(size >> 32));
}

int32_t wifi_in_library(const char *name) {
  return local_is_wifi_task_exist(local_get_handle(), name);
}

void app_connect_modules(void) {
  // The hooks are set as a whole table, so the current one is copied and just five entries are
  // changed; the others keep their values.
  app_main_wnd_hooks hooks = *app_main_wnd_get_hooks();
  hooks.copyright_open = open_information;
  hooks.local_has_running_task = library_has_running_task;
  hooks.local_pause_all_download_task = library_pause_all;
  hooks.local_set_unfinished_task_num_handler = library_set_badge;
  hooks.cloud_destroy_all_pages = cloudplay_destroy_all_page;
  app_main_wnd_set_hooks(&hooks);
  player_set_save_confirm_for_player(save_confirm_for_player);
  // The web page's "downloadmovie://" link opens the web-download dialog.
  page_browser_set_web_download_hook(player_download_web_download_wnd_show);
  // Value-initialised, so an entry not assigned below is null instead of garbage.
  wifi_library_calls wifi{};
  wifi.add_wifi_task = wifi_add_to_library;
  wifi.is_wifi_task_exist = wifi_in_library;
  wifi.update_for_wifi_finished = local_update_for_wifi_finished;
  wifi_set_library_calls(&wifi);
  page_category_register();
}

void app_disconnect_modules(void) {
  // The information window was opened by this code over the main window, so it is closed here,
  // before the hook that opens it is removed.
  if (g_information != nullptr) {
    page_rightsinfo_feedback_destroy(g_information);
    g_information = nullptr;
  }
  wifi_set_library_calls(nullptr);
  player_set_save_confirm_for_player(nullptr);
  page_browser_set_web_download_hook(nullptr);
  app_main_wnd_hooks hooks = *app_main_wnd_get_hooks();
  hooks.copyright_open = nullptr;
  hooks.local_has_running_task = nullptr;
  hooks.local_pause_all_download_task = nullptr;
  hooks.local_set_unfinished_task_num_handler = nullptr;
  hooks.cloud_destroy_all_pages = nullptr;
  app_main_wnd_set_hooks(&hooks);
  // A count that still arrives after this finds no callback and is dropped, instead of reaching a
  // button that may be gone.
  g_badge_button = nullptr;
  g_badge_callback = nullptr;
}

}  // namespace

// Starts the services in the order they depend on each other. The first failure returns its code
// at once, and the services started before it stay in their slots.
int32_t app_module_init(void) {
  if (gp_app_module == nullptr) return APP_ERR_NO_REGISTRY;
  app_module *m = gp_app_module;
  int32_t ret = app_common_create();
  if (ret == 0) ret = app_common_init();
  if (ret != 0) return ret;
  step("+common resources");
  if ((ret = system_event_create(&m->_system_event)) != 0) return ret;
  if ((ret = system_event_init(m->_system_event)) != 0) return ret;
  step("+system events");
  if ((ret = app_setting_create()) != 0) return ret;
  // The settings service keeps its own global; the slot borrows the same pointer for
  // app_module_get_setting and for the release in app_module_uninit.
  m->_setting = gp_app_setting;
  if ((ret = app_setting_init(m->_setting)) != 0) return ret;
  step("+settings");
  page_loading_register();
  // The loading screen's background decodes off the UI thread while the rest starts.
  page_loading_prepare();
  player_register();
  video_lib_register();
  // The browse module; a stand-in registered before the start (as tests do) stays.
  if (app_module_scheduler_get_module_ops(APP_MODULE_MAIN) == nullptr) app_main_register();
  app_main_wnd_new_run();
  // Catalogue pages the browse module builds; a stand-in registered before the start stays.
  page_browser_register();
  page_rmd_app_register();
  page_search_register();
  page_search_result_register();
  // The film detail page; a stand-in registered before the start (as tests do) stays.
  if (app_main_get_page_ops(APP_MAIN_KIND_DETAIL) == nullptr) page_movie_detail_register();
  // The detail page's share button opens the share window (a recording stand-in set first stays).
  if (page_movie_detail_get_share_handler() == nullptr)
    page_movie_detail_set_share_handler(page_weibo_open_from_detail);
  // The home page, the main window's channel page of type 0 (a stand-in stays, as above).
  if (app_main_wnd_get_channel_page(0) == nullptr) page_home_register();
  local_register();
  cloud_register();
  // Registering a module needs no scheduler instance, so the modules are registered above and
  // already known when the scheduler starts.
  if ((ret = app_module_scheduler_create(&m->_scheduler)) != 0) return ret;
  if ((ret = app_module_scheduler_init()) != 0) return ret;
  step("+module scheduler");
  // The init call runs only after create returned 0, and ret then holds the code of whichever
  // failed. The pairs below work the same way.
  if ((ret = movie_data_create()) != 0 || (ret = movie_data_init()) != 0) return ret;
  step("+catalogue data");
  if ((ret = score_create()) != 0 || (ret = score_init()) != 0) return ret;
  step("+ratings");
  // Must follow the catalogue data: ad_init lends the catalogue service its record calls.
  if ((ret = ad_create()) != 0 || (ret = ad_init()) != 0) return ret;
  step("+ads");
  if ((ret = history_create(&m->_history)) != 0 || (ret = history_init(m->_history)) != 0)
    return ret;
  step("+history");
  // The member account logs in by itself when the offline space remembered a login.
  if ((ret = user_create(&m->_user)) != 0) return ret;
  step("+user");
  if ((ret = stat_create(&m->_stat)) != 0) return ret;
  step("+statistics");
  if ((ret = save_init()) != 0) return ret;
  step("+save flow");
  // Connected last, so that no module can reach a service through a hook before that service is
  // up.
  app_connect_modules();
  return 0;
}

// Releases in roughly the reverse order of the start and stops at the first service that refuses.
// A slot is emptied only after its service was destroyed, so on an error the getter still answers
// with the service.
int32_t app_module_uninit(void) {
  if (gp_app_module == nullptr) return APP_ERR_NO_REGISTRY;
  app_module *m = gp_app_module;
  int32_t ret = 0;
  // The hooks go first, because they lead into services that the following lines release.
  app_disconnect_modules();
  page_weibo_release();
  cloud_shutdown();
  if ((ret = save_uninit()) != 0) return ret;
  step("-save flow");
  if (m->_stat != nullptr) {
    if ((ret = stat_destroy(m->_stat)) != 0) return ret;
    m->_stat = nullptr;
    step("-statistics");
  }
  if (m->_user != nullptr) {
    if ((ret = user_destroy(m->_user)) != 0) return ret;
    m->_user = nullptr;
    step("-user");
  }
  if (m->_history != nullptr) {
    if ((ret = history_uninit(m->_history)) != 0 || (ret = history_destroy(m->_history)) != 0)
      return ret;
    m->_history = nullptr;
    step("-history");
  }
  if ((ret = ad_uninit()) != 0 || (ret = ad_destroy()) != 0) return ret;
  step("-ads");
  if ((ret = score_uninit()) != 0 || (ret = score_destroy()) != 0) return ret;
  step("-ratings");
  if ((ret = movie_data_uninit()) != 0 || (ret = movie_data_destroy()) != 0) return ret;
  step("-catalogue data");
  // The slot stays filled until the scheduler is destroyed: app_main_destroy looks the scheduler
  // up through it to save the state of an open page.
  if (m->_scheduler != nullptr) {
    if ((ret = app_module_scheduler_uninit(m->_scheduler)) != 0 ||
        (ret = app_module_scheduler_destroy(m->_scheduler)) != 0)
      return ret;
    m->_scheduler = nullptr;
    step("-module scheduler");
  }
  video_lib_release();
  if (m->_setting != nullptr) {
    if ((ret = app_setting_destroy(m->_setting)) != 0) return ret;
    m->_setting = nullptr;
    step("-settings");
  }
  if (m->_system_event != nullptr) {
    if ((ret = system_event_uninit(m->_system_event)) != 0 ||
        (ret = system_event_destroy(m->_system_event)) != 0)
      return ret;
    m->_system_event = nullptr;
    step("-system events");
  }
  // The results are not checked: both calls fail only when there are no common resources to
  // release.
  app_common_uninit();
  app_common_destroy();
  step("-common resources");
  return 0;
}

// Frees the table, not the services in it, so app_module_uninit has to empty the slots first.
int32_t app_module_destroy(void) {
  free(gp_app_module);
  gp_app_module = nullptr;
  return 0;
}

int32_t app_module_get_module_scheduler(app_module_scheduler **out) {
  return get_slot(&app_module::_scheduler, out);
}
int32_t app_module_get_system_event(system_event **out) {
  return get_slot(&app_module::_system_event, out);
}
int32_t app_module_get_user(user **out) {
  return get_slot(&app_module::_user, out);
}
int32_t app_module_get_history(history **out) {
  return get_slot(&app_module::_history, out);
}
int32_t app_module_get_stat(stat_service **out) {
  return get_slot(&app_module::_stat, out);
}
int32_t app_module_get_setting(AppSetting **out) {
  return get_slot(&app_module::_setting, out);
}

// ---- Common resources -------------------------------------------------------------------------

int32_t app_common_create(void) {
  if (gp_app_common != nullptr) return 0;
  gp_app_common = static_cast<app_common *>(calloc(1, sizeof(app_common)));
  return gp_app_common != nullptr ? 0 : QV_ERR_OUT_OF_MEMORY;
}

int32_t app_common_init(void) {
  if (gp_app_common == nullptr) return 1;
  int32_t ret = resourcemanager_init(0x100000);
  if (ret != 0) return ret;
  // Set before the resource file is looked for: the manager runs from here on and must be stopped
  // even when no file was loaded.
  gp_app_common->_loaded = 1;
  const char *folder = get_resource_path();
  if (folder == nullptr) return 0;
  std::string path = std::string(folder) + "common_res.xml";
  // A path of 255 characters is still loaded, one of 256 is skipped. Neither that nor a failed
  // load stops the start.
  if (path.size() <= 255) load_resource_from_xmlfile(path.c_str());
  return 0;
}

int32_t app_common_uninit(void) {
  if (gp_app_common == nullptr) return 1;
  if (gp_app_common->_loaded) resourcemanager_uninit();
  gp_app_common->_loaded = 0;
  return 0;
}

int32_t app_common_destroy(void) {
  if (gp_app_common == nullptr) return 1;
  free(gp_app_common);
  gp_app_common = nullptr;
  return 0;
}

// Called by app_init between the start of the services and the loading page, so these tables are
// filled before the first module is entered.
int32_t app_init_table(void) {
  app_main_init_table();
  page_search_init_table();
  page_browser_init_table();
  player_init_table();
  user_init_table();
  local_init_table();
  save_init_table();
  cloud_init_table();
  page_movie_detail_init_table();
  page_home_init_table();
  return 0;
}

void app_move_config_on_update(const char *documents, const char *home, const char *temporary) {
  if (documents == nullptr || home == nullptr || temporary == nullptr) return;
  std::string docs = documents, home_dir = home, temp = temporary;
  // Either download folder directly in documents marks the older layout, and then everything
  // beside home moves: "/d/QZWifi" becomes "/d/home/QZWifi". Otherwise just the contents of
  // "config" move. After a complete move the folders are gone from documents, so the next start
  // does nothing here.
  if (qv_dir_exist((docs + "QZWifi").c_str()) || qv_dir_exist((docs + "QZDownload").c_str())) {
    move_dir(docs, home_dir);
  } else if (qv_dir_exist((docs + "config").c_str())) {
    move_dir(docs + "config/", home_dir);
    // The entries were moved, not the folder itself; what remains is deleted on a worker so that
    // the start does not wait for it.
    if (qv_dir_exist((docs + "config").c_str())) delete_folder_later(docs + "config/");
  }
  // Checked after the moves above, because a "tmp" folder of the old documents folder may have
  // just arrived in home.
  std::string old_temp = home_dir + "tmp/";
  if (qv_dir_exist(old_temp.c_str())) {
    // Without a "movie" subfolder the old entries are themselves the movie files: "tmp/x" goes to
    // "movie/x" in the temporary folder. With one, the layout already fits, and "tmp/movie" moves
    // over as a whole.
    if (!qv_dir_exist((old_temp + "movie").c_str()))
      move_dir(old_temp, temp + "movie/");
    else
      move_dir(old_temp, temp);
    if (qv_dir_exist(old_temp.c_str())) delete_folder_later(old_temp);
  }
}

void app_set_step_listener(void (*listener)(const char *step)) {
  g_step_listener = listener;
}
void app_set_manager_started_hook(void (*hook)(void)) {
  g_manager_started = hook;
}
void app_set_network_status(int32_t (*status)(void)) {
  g_network_status = status;
}
void app_set_refresh_calls(const app_refresh_calls *calls) {
  g_refresh = calls != nullptr ? *calls : kServiceCalls;
}
