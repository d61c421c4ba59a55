// The main browse module, module 2 of the module scheduler: one catalogue page at a time in the
// full screen (1 the main window, 2 a film's detail page, 3 recommended apps, 4 the search page,
// 5 the search result page, 6 the in-app web page). Which page is shown, which one was shown
// before it and what each page needs to rebuild itself are held in the scheduler's stored
// app_main_param_data. A change of page builds the new page into a copy of that state before it
// tears the old one down, so a page that cannot be built leaves the old one (and the stored
// state) as they were.
//
// Page kinds 2 to 6 are reached through the calls their pages register
// (app_main_register_page); a kind whose page has not registered cannot be built (-1).
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

#include "shell/app_main_param_data.h"

#define APP_MAIN_KIND_PREVIOUS 0
#define APP_MAIN_KIND_MAIN 1
#define APP_MAIN_KIND_DETAIL 2
#define APP_MAIN_KIND_RMD_APP 3
#define APP_MAIN_KIND_SEARCH 4
#define APP_MAIN_KIND_SEARCH_RESULT 5
#define APP_MAIN_KIND_BROWSER 6
#define APP_MAIN_ERR_NULL_SLOT 1624

struct app_main_module {
  void *_page;             // the record of the page now built, null when none
  int32_t _network_state;  // 0 none, 1 Wi-Fi, 2 cellular
  int32_t _download_on_3g;
};

// The calls of one page kind (2 to 6). activate reads the kind's block (or search type and key)
// from the state; deactivate writes it back there. lock_screen (kind 6 only, may be null) loads
// the page's live address again.
struct app_main_page_ops {
  int32_t (*create)(void **page);
  int32_t (*activate)(void *page, app_main_param_data *state);
  int32_t (*deactivate)(void *page, app_main_param_data *state);
  int32_t (*destroy)(void *page);
  int32_t (*lock_screen)(void *page);
};
// Registers (or with null forgets) a page kind's calls; -1 for a kind outside 2..6.
int32_t app_main_register_page(int32_t kind, const app_main_page_ops *ops);
// The calls registered for a page kind, or null.
const app_main_page_ops *app_main_get_page_ops(int32_t kind);

int32_t app_main_create(app_main_module **out);
int32_t app_main_destroy(app_main_module *module);
// Builds the page of the state's kind into the slot (kind 0 is rewritten to 1). 0, the page's
// error, or -1 for a null argument.
int32_t app_main_activate(void **slot, app_main_param_data *state);
// Tears down the page of the state's kind, letting it save into its block; clears the slot.
// -1 for a null argument or kind 0.
int32_t app_main_inactivate(void **slot, app_main_param_data *state);
// The change of page: parameters laid out as the kind's block (kind 4: app_main_search_request;
// kind 1: none). 0; 1624 for a null slot; -1 without scheduler or previous kind; else the
// error of building the new page or of tearing down the old one.
int32_t app_main_change_state(void **slot, int32_t kind, const void *parameters);
// Switches to the player (module 3) with the play request, leaving module 2 without freeing it
// and returning to it. -1 for a null request.
int32_t app_main_play_movie(void *request);
int32_t app_main_get_app_main_wnd(app_main_module *module, void **out);
int32_t app_main_set_network_state(app_main_module *module, int32_t state);
int32_t app_main_get_network_state(app_main_module *module);
int32_t app_main_set_is_download_on_3g_network(app_main_module *module, int32_t flag);
int32_t app_main_get_is_download_on_3g_network(app_main_module *module);
// The lock-screen listener of the web page (the hub's data is the page record).
struct system_event_param;
int32_t app_main_browser_system_lock_screen(system_event_param *param);

// The browse module from the scheduler (created on first use), or null.
app_main_module *app_main_module_get(void);
// Registers the browse module as the scheduler's module 2.
void app_main_register(void);
