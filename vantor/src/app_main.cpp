// The main browse module and its page stack.
#include "app_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "app_main_wnd.h"
#include "common/qv_define.h"
#include "movie_data_service.h"
#include "ozm_base/ozm_base.h"
#include "shell/app_module_scheduler.h"
#include "shell/system_event.h"
#include "update_version.h"

namespace {

// Swaps the pages of the browse module. The module holds the current page in one slot, while the
// scheduler keeps the saved state with the current and previous kind and the pages' parameters.
// The main window is built here directly; the other kinds come from tables registered in g_pages.
// app_main_change_state works on a copy of the state, activates the new page before it ends the
// old one, and stores the copy last. The scheduler reaches the same activate and inactivate
// functions through kOps.
const app_main_page_ops *g_pages[APP_MAIN_KIND_BROWSER + 1] = {};

// Accepts any number: the main window and values out of range give null, as does a kind nobody
// registered.
const app_main_page_ops *page_ops(int32_t kind) {
  return kind >= APP_MAIN_KIND_DETAIL && kind <= APP_MAIN_KIND_BROWSER ? g_pages[kind] : nullptr;
}

app_module_scheduler *scheduler(void) {
  app_module_scheduler *s = nullptr;
  app_module_get_module_scheduler(&s);
  return s;
}

// The web page's lock-screen listener exists only on systems older than 4.1.
bool wants_lock_listener(void) {
  // "3.2" wants the listener, "4.1" does not; an unknown version counts as new.
  const char *os = ozm_get_os_version();
  return os != nullptr && ozm_version_cmp(os, "4.1") < 0;
}

// Copies text into a field of size bytes, cut to size - 1 and terminated.
void copy_cut(char *field, size_t size, const char *text) {
  // strnlen stops at size - 1, so a longer text is not read to its end: with size 8, ten
  // characters are cut to 7 and the terminator. The size must be at least 1.
  size_t n = strnlen(text, size - 1);
  memcpy(field, text, n);
  field[n] = '\0';
}

// Step 3 of the change of page: the caller's parameters into the copy of the state.
void copy_parameters(app_main_param_data *state, int32_t kind, int32_t old_kind,
                     const void *parameters) {
  // Null parameters leave the saved block as it is, so a page can reopen with what it showed
  // before.
  switch (kind) {
    case APP_MAIN_KIND_DETAIL:
      if (parameters != nullptr)
        state->_detail = *static_cast<const app_main_detail_block *>(parameters);
      // Set after the block was copied, since the copy would overwrite it, and also when there are
      // no parameters.
      state->_detail._from_detail = old_kind == APP_MAIN_KIND_DETAIL ? 1 : 0;
      break;
    case APP_MAIN_KIND_RMD_APP:
      if (parameters != nullptr) memcpy(state->_rmd_app, parameters, sizeof state->_rmd_app);
      break;
    case APP_MAIN_KIND_SEARCH:
      if (parameters != nullptr) {
        const auto *p = static_cast<const app_main_search_request *>(parameters);
        // An empty key keeps the saved one: the search button reopens the last search.
        if (p->_key[0] != '\0') copy_cut(state->_search_key, sizeof state->_search_key, p->_key);
        // Taken over even when the key was empty and the saved one stays.
        state->_search_type = p->_search_type;
      }
      break;
    case APP_MAIN_KIND_SEARCH_RESULT:
      if (parameters != nullptr) {
        const auto *p = static_cast<const app_main_search_result_block *>(parameters);
        app_main_search_result_block &b = state->_search_result;
        b._opener_word = p->_opener_word;
        // Unlike the search page, an empty key is copied too and replaces the saved one.
        copy_cut(b._key, sizeof b._key, p->_key);
        b._search_type = p->_search_type;
        b._view_mode = p->_view_mode;
        memcpy(b._first_offset, p->_first_offset, sizeof b._first_offset);
        memcpy(b._second_offset, p->_second_offset, sizeof b._second_offset);
      }
      break;
    case APP_MAIN_KIND_BROWSER:
      if (parameters != nullptr) {
        const auto *p = static_cast<const app_main_browser_block *>(parameters);
        app_main_browser_block &b = state->_browser;
        // The cache and after-play addresses belong to the web page: never copied here.
        if (p->_address[0] != '\0') copy_cut(b._address, sizeof b._address, p->_address);
        // An empty title keeps the saved one, just as an empty address does.
        if (p->_title[0] != '\0') copy_cut(b._title, sizeof b._title, p->_title);
        if (p->_second_title[0] != '\0')
          copy_cut(b._second_title, sizeof b._second_title, p->_second_title);
        b._link_handler = p->_link_handler;
        b._opening_mode = p->_opening_mode;
      }
      break;
    default:
      break;
  }
}

}  // namespace

int32_t app_main_register_page(int32_t kind, const app_main_page_ops *ops) {
  if (kind < APP_MAIN_KIND_DETAIL || kind > APP_MAIN_KIND_BROWSER) return -1;
  // The pointer is kept, not the table's contents, so the table must live as long as it is
  // registered. Null removes the entry.
  g_pages[kind] = ops;
  return 0;
}

const app_main_page_ops *app_main_get_page_ops(int32_t kind) {
  return page_ops(kind);
}

namespace {
// On a cellular network, without the user's leave to download there, a movie list's later
// pages are not fetched.
int32_t cellular_page_blocked(void) {
  // Without a browse module nothing is blocked; network state 2 stands for the cellular network.
  app_main_module *m = app_main_module_get();
  return m != nullptr && app_main_get_network_state(m) == 2 &&
         app_main_get_is_download_on_3g_network(m) == 0;
}
}  // namespace

int32_t app_main_create(app_main_module **out) {
  if (out == nullptr) return -1;
  *out = static_cast<app_main_module *>(calloc(1, sizeof(app_main_module)));
  if (*out == nullptr) return QV_ERR_OUT_OF_MEMORY;
  movie_data_set_cellular_check(cellular_page_blocked);
  return 0;
}

int32_t app_main_destroy(app_main_module *module) {
  if (module == nullptr) return 0;
  // A page still built (the client quits on the browse module) is torn down into the stored
  // state first, so that neither its window nor its record outlives the module.
  if (module->_page != nullptr) {
    // The stored state is used directly instead of a copy, so what the page saves while closing is
    // already in the scheduler.
    app_main_param_data *state = nullptr;
    if (app_module_scheduler_get_app_main_param_data_ptr(scheduler(), &state) == 0 &&
        app_main_inactivate(&module->_page, state) != 0) {
      module->_page = nullptr;
    }
  }
  movie_data_set_cellular_check(nullptr);
  free(module);
  return 0;
}

int32_t app_main_activate(void **slot, app_main_param_data *state) {
  if (slot == nullptr || state == nullptr) return -1;
  // A state without a current page, as at the first start, opens the main window; the change is
  // written back for the caller.
  if (state->_kind == APP_MAIN_KIND_PREVIOUS) state->_kind = APP_MAIN_KIND_MAIN;
  int32_t kind = state->_kind;
  if (kind == APP_MAIN_KIND_MAIN) {
    // A window already in the slot is activated again instead of being built twice.
    if (*slot == nullptr) {
      app_main_wnd *wnd = nullptr;
      int32_t ret = app_main_wnd_create(&wnd);
      if (ret != 0) return ret;
      *slot = wnd;
    }
    app_main_wnd *wnd = static_cast<app_main_wnd *>(*slot);
    int32_t ret = app_main_wnd_activate(wnd, &state->_main);
    if (ret != 0) return ret;
    window *main_window = app_main_wnd_get_main_window(wnd);
    if (main_window != nullptr) update_version_infomation(main_window);
    return 0;
  }
  if (kind > APP_MAIN_KIND_BROWSER || kind < 0) return 0;
  // A detail page needs a film: refused before anything is built.
  if (kind == APP_MAIN_KIND_DETAIL && state->_detail._movie_id == 0) return APP_MAIN_ERR_NULL_SLOT;
  const app_main_page_ops *ops = page_ops(kind);
  // Create and activate are required of a page; deactivate, destroy and lock_screen may be null
  // and are tested where they are used.
  if (ops == nullptr || ops->create == nullptr || ops->activate == nullptr) return -1;
  if (*slot == nullptr) {
    int32_t ret = ops->create(slot);
    if (ret != 0) return ret;
    // A create that reports success but leaves no page is treated as an error, because activate
    // would get a null page.
    if (*slot == nullptr) return -1;
  }
  int32_t ret = ops->activate(*slot, state);
  if (ret != 0) return ret;
  if (kind == APP_MAIN_KIND_BROWSER && wants_lock_listener()) {
    system_event *hub = nullptr;
    if (app_module_get_system_event(&hub) == 0)
      system_event_register_lock_screen(hub, app_main_browser_system_lock_screen,
                                        reinterpret_cast<intptr_t>(*slot));
  }
  return 0;
}

int32_t app_main_inactivate(void **slot, app_main_param_data *state) {
  if (slot == nullptr || state == nullptr || state->_kind == APP_MAIN_KIND_PREVIOUS) return -1;
  int32_t kind = state->_kind;
  if (*slot == nullptr) return 0;  // nothing was built
  if (kind == APP_MAIN_KIND_MAIN) {
    app_main_wnd *wnd = static_cast<app_main_wnd *>(*slot);
    // When the window cannot be closed it stays in the slot, so the caller still holds it.
    int32_t ret = app_main_wnd_inactivate(wnd, &state->_main);
    if (ret != 0) return ret;
    app_main_wnd_destroy(wnd);
    *slot = nullptr;
    return 0;
  }
  const app_main_page_ops *ops = page_ops(kind);
  if (kind < APP_MAIN_KIND_DETAIL || kind > APP_MAIN_KIND_BROWSER || ops == nullptr) {
    *slot = nullptr;
    return 0;
  }
  // Removed before the page is destroyed, because the listener was registered with the page's
  // pointer.
  if (kind == APP_MAIN_KIND_BROWSER) {
    system_event *hub = nullptr;
    if (app_module_get_system_event(&hub) == 0)
      system_event_unregister_lock_screen(hub, app_main_browser_system_lock_screen);
  }
  if (ops->deactivate != nullptr) {
    // The page saves its state here, so this has to come before destroy; on an error the page
    // stays in the slot.
    int32_t ret = ops->deactivate(*slot, state);
    if (ret != 0) return ret;
  }
  if (ops->destroy != nullptr) ops->destroy(*slot);
  *slot = nullptr;
  return 0;
}

int32_t app_main_change_state(void **slot, int32_t kind, const void *parameters) {
  if (slot == nullptr) return APP_MAIN_ERR_NULL_SLOT;
  app_module_scheduler *s = scheduler();
  app_main_param_data copy{};
  if (s == nullptr || app_module_scheduler_get_app_main_param_data(s, &copy) != 0) return -1;
  int32_t old_kind = copy._kind;
  if (kind == APP_MAIN_KIND_PREVIOUS) {
    if (copy._previous_kind == APP_MAIN_KIND_PREVIOUS) return -1;
    // The previous kind is what is tested below: after main window, detail, web page, going back
    // would lead to the detail page and opens the main window instead.
    kind = copy._previous_kind;
    // Going back from a detail page always leads to the main window.
    if (kind == APP_MAIN_KIND_DETAIL) kind = APP_MAIN_KIND_MAIN;
    // Going back uses the saved blocks, not the caller's parameters.
    parameters = nullptr;
  }
  copy_parameters(&copy, kind, old_kind, parameters);

  // The slot is emptied so that activate builds a new page even when both are of the same kind, as
  // from one film's detail page to another's.
  void *old_page = *slot;
  *slot = nullptr;
  copy._kind = kind;
  int32_t ret = app_main_activate(slot, &copy);
  if (ret != 0) {
    // The half-built page is removed and the old one put back. The stored state is unchanged,
    // because only the copy was touched.
    app_main_inactivate(slot, &copy);
    *slot = old_page;
    return ret;
  }
  void *new_page = *slot;
  *slot = old_page;
  int32_t new_kind = copy._kind;
  // app_main_inactivate chooses the page's functions by the kind in the state, so the old kind and
  // the old page are put back for this one call.
  copy._kind = old_kind;
  if (old_kind == APP_MAIN_KIND_DETAIL)
    copy._detail._to_detail = new_kind == APP_MAIN_KIND_DETAIL ? 1 : 0;
  int32_t torn = app_main_inactivate(slot, &copy);
  *slot = new_page;
  copy._kind = new_kind;
  // The memory is one step deep: going back from the search page to the main window makes search
  // the previous kind, so going back again returns to search.
  copy._previous_kind = old_kind;
  app_module_scheduler_set_app_main_param_data(s, &copy);
  // An error in closing the old page is reported, although the new page is already in place and
  // stored.
  return torn;
}

int32_t app_main_play_movie(void *request) {
  if (request == nullptr) return -1;
  app_module_scheduler *s = scheduler();
  if (s == nullptr) return -1;
  return app_module_scheduler_switch(s, APP_MODULE_PLAYER, APP_MODULE_MAIN, nullptr, request, 0,
                                     APP_MODULE_MAIN);
}

int32_t app_main_get_app_main_wnd(app_main_module *module, void **out) {
  if (module == nullptr || out == nullptr) return -1;
  *out = module->_page;
  return 0;
}

int32_t app_main_set_network_state(app_main_module *module, int32_t state) {
  if (module == nullptr) return -1;
  module->_network_state = state;
  return 0;
}
int32_t app_main_get_network_state(app_main_module *module) {
  // A missing module answers 0, which does not count as cellular.
  return module != nullptr ? module->_network_state : 0;
}
int32_t app_main_set_is_download_on_3g_network(app_main_module *module, int32_t flag) {
  if (module == nullptr) return -1;
  module->_download_on_3g = flag;
  return 0;
}
int32_t app_main_get_is_download_on_3g_network(app_main_module *module) {
  return module != nullptr ? module->_download_on_3g : 0;
}

int32_t app_main_browser_system_lock_screen(system_event_param *param) {
  // The user data is the page pointer given at registration in app_main_activate.
  if (param == nullptr || param->_user_data == 0) return 0;
  const app_main_page_ops *ops = page_ops(APP_MAIN_KIND_BROWSER);
  if (ops != nullptr && ops->lock_screen != nullptr)
    ops->lock_screen(reinterpret_cast<void *>(param->_user_data));
  return 0;
}

app_main_module *app_main_module_get(void) {
  app_module_scheduler *s = scheduler();
  void *instance = nullptr;
  if (s == nullptr || app_module_scheduler_get_app_main(s, &instance) != 0) return nullptr;
  return static_cast<app_main_module *>(instance);
}

// ---- Module -----------------------------------------------------------------------------------

namespace {
int32_t op_create(void **instance) {
  app_main_module *m = nullptr;
  int32_t ret = app_main_create(&m);
  *instance = m;
  return ret;
}
int32_t op_destroy(void *instance) {
  return app_main_destroy(static_cast<app_main_module *>(instance));
}
int32_t op_activate(void *instance, void *parameter) {
  auto *m = static_cast<app_main_module *>(instance);
  // The address of the slot is passed, so that activate can store the page it builds in the
  // module.
  return app_main_activate(&m->_page, static_cast<app_main_param_data *>(parameter));
}
int32_t op_inactivate(void *instance, void *parameter) {
  auto *m = static_cast<app_main_module *>(instance);
  return app_main_inactivate(&m->_page, static_cast<app_main_param_data *>(parameter));
}
// Filled by position: the entries must keep the order of APP_MODULE_OPS, with null for the
// operations this module does not offer.
const APP_MODULE_OPS kOps = {op_create,     nullptr, nullptr, op_destroy, op_activate,
                             op_inactivate, nullptr, nullptr, nullptr,    nullptr};
}  // namespace

void app_main_register(void) {
  app_module_scheduler_register_module(APP_MODULE_MAIN, &kOps);
}
