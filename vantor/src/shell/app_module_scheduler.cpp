// The module scheduler: switches, closes and the modules' life cycles.
#include "shell/app_module_scheduler.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/qv_define.h"
#include "shell/stat_action.h"
#include "shell/system_call.h"

namespace {

// Holds at most one instance per application module and moves the display from one to another
// through a table of registered operations. A switch creates the new module on demand, activates
// it, then deactivates and optionally frees the previous one; a close deactivates a module and
// activates the one recorded as its return target. Instances, return targets and the main module's
// saved state live in the scheduler object, while the operations and hooks are global. Register
// modules before switching, and call app_module_scheduler_uninit before
// app_module_scheduler_destroy.
const APP_MODULE_OPS *g_ops[APP_MODULE_COUNT] = {};
void (*g_destroy_dialog)(void) = nullptr;
// This hook and the next are never null, because their setters put the default back; the calls
// below rely on that.
int32_t (*g_click)(void *, int32_t, int32_t, int32_t) = stat_click_proc;
int32_t (*g_show_title_bar)(int32_t) = system_call_show_title_bar;

// Accepts APP_MODULE_NONE, unlike registered(), because the first switch has no previous module.
bool in_table(int32_t module) {
  return module >= APP_MODULE_NONE && module < APP_MODULE_COUNT;
}

bool registered(int32_t module) {
  // The range tests must come before the table access, as they guard the index.
  return module > APP_MODULE_NONE && module < APP_MODULE_COUNT && g_ops[module] != nullptr;
}

// The module's instance, created (and initialised, for every module but 2 and 5) on first use.
int32_t take_instance(app_module_scheduler *s, int32_t module, void **out) {
  if (s == nullptr || !registered(module)) return -1;
  app_module_slot &slot = s->_modules[module];
  // An existing instance is handed out as it is, without another init.
  if (slot._instance != nullptr) {
    *out = slot._instance;
    return QV_SUCCESS;
  }
  const APP_MODULE_OPS *ops = g_ops[module];
  if (ops->create == nullptr) return -1;
  void *instance = nullptr;
  int32_t ret = ops->create(&instance);
  if (ret != QV_SUCCESS) return ret;
  bool with_init = module != APP_MODULE_MAIN && module != APP_MODULE_VIDEO_LIB;
  if (with_init && ops->init != nullptr) {
    ret = ops->init(instance);
    if (ret != QV_SUCCESS) {
      // A module whose init fails is destroyed again, so the next switch tries anew.
      if (module == APP_MODULE_LOADING && ops->uninit != nullptr) ops->uninit(instance);
      // The result is ignored so that the caller gets the error of init.
      if (ops->destroy != nullptr) ops->destroy(instance);
      return ret;
    }
  }
  // Stored only after create and init succeeded, so a failed start leaves the slot empty.
  slot._instance = instance;
  *out = instance;
  return QV_SUCCESS;
}

int32_t free_module(app_module_scheduler *s, int32_t module) {
  // Modules outside this range are left alone and reported as success, so a caller may pass
  // APP_MODULE_NONE.
  if (module < APP_MODULE_LOADING || module > APP_MODULE_LOCAL) return QV_SUCCESS;
  app_module_slot &slot = s->_modules[module];
  if (slot._instance == nullptr || g_ops[module] == nullptr) return QV_SUCCESS;
  const APP_MODULE_OPS *ops = g_ops[module];
  // The main module is skipped because take_instance never ran its init.
  if (module != APP_MODULE_MAIN && ops->uninit != nullptr) {
    int32_t ret = ops->uninit(slot._instance);
    // The instance stays in its slot when uninit refuses, so freeing can be tried again; destroy
    // is not reached.
    if (ret != QV_SUCCESS) return ret;
  }
  if (ops->destroy != nullptr) {
    int32_t ret = ops->destroy(slot._instance);
    if (ret != QV_SUCCESS) return ret;
  }
  // Clearing the slot makes the next take_instance create a new instance.
  slot._instance = nullptr;
  return QV_SUCCESS;
}

// Activation when a module is returned to after a close.
int32_t activate_on_return(app_module_scheduler *s, int32_t module) {
  if (module == APP_MODULE_LOADING) return QV_SUCCESS;  // made current without activation
  void *instance = nullptr;
  // The module may have been freed when it was left, so it is created again if needed.
  int32_t ret = take_instance(s, module, &instance);
  if (ret != QV_SUCCESS) return ret;
  const APP_MODULE_OPS *ops = g_ops[module];
  if (module == APP_MODULE_VIDEO_LIB) {
    return ops->video_lib_filelist_create_wnd != nullptr
               ? ops->video_lib_filelist_create_wnd(instance, 0)
               : QV_SUCCESS;
  }
  if (ops->activate == nullptr) return QV_SUCCESS;
  // Only the main module gets its saved state back. Others get null, as the parameter of their
  // original switch is not kept.
  return ops->activate(instance, module == APP_MODULE_MAIN ? &s->_main_param : nullptr);
}

// Deactivation of a module replaced by a switch (on_close false) or closed (on_close true).
int32_t deactivate(app_module_scheduler *s, int32_t module, void *instance, bool on_close) {
  const APP_MODULE_OPS *ops = g_ops[module];
  if (module == APP_MODULE_VIDEO_LIB) {
    if (on_close) {
      // The library's deactivation on close never fails.
      if (ops->video_lib_activity != nullptr) ops->video_lib_activity(instance, 0, 1);
      return QV_SUCCESS;
    }
    // On a switch, unlike on a close, the library's error is passed on and stops the caller.
    return ops->video_lib_filelist_exit != nullptr ? ops->video_lib_filelist_exit(instance, 0, 1)
                                                   : QV_SUCCESS;
  }
  if (ops->inactivate == nullptr) return QV_SUCCESS;
  void *parameter = nullptr;
  if (module == APP_MODULE_MAIN) parameter = &s->_main_param;
  // The cloud module gets the address of the word its switch recorded, but only when it is
  // replaced, not when it is closed.
  if (module == APP_MODULE_CLOUD && !on_close) parameter = &s->_modules[module]._saved_word;
  return ops->inactivate(instance, parameter);
}

}  // namespace

int32_t app_module_scheduler_register_module(int32_t module, const APP_MODULE_OPS *ops) {
  if (module <= APP_MODULE_NONE || module >= APP_MODULE_COUNT) return -1;
  // A null table unregisters the module. Free its instance first, because free_module skips a
  // module without operations.
  g_ops[module] = ops;
  return QV_SUCCESS;
}

const APP_MODULE_OPS *app_module_scheduler_get_module_ops(int32_t module) {
  return module > APP_MODULE_NONE && module < APP_MODULE_COUNT ? g_ops[module] : nullptr;
}

void app_module_scheduler_set_dialog_destroyer(void (*destroy)(void)) {
  g_destroy_dialog = destroy;
}

void app_module_scheduler_set_click_reporter(int32_t (*report)(void *, int32_t, int32_t, int32_t)) {
  // Null restores the default reporter, so callers need no check; the title bar setter below works
  // the same way.
  g_click = report != nullptr ? report : stat_click_proc;
}

void app_module_scheduler_set_title_bar(int32_t (*show)(int32_t)) {
  g_show_title_bar = show != nullptr ? show : system_call_show_title_bar;
}

int32_t app_module_scheduler_create(app_module_scheduler **slot) {
  if (slot == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // The braces zero the whole object, so every slot starts without an instance.
  auto *s = new (std::nothrow) app_module_scheduler{};
  if (s == nullptr) return QV_ERR_OUT_OF_MEMORY;
  *slot = s;
  return QV_SUCCESS;
}

int32_t app_module_scheduler_init(void) {
  // Nothing to prepare: creation zeroed the state, and modules are made when first needed.
  return QV_SUCCESS;
}

int32_t app_module_scheduler_switch(app_module_scheduler *s, int32_t new_module,
                                    int32_t previous_module, const int32_t *saved_word,
                                    void *parameter, int32_t free_previous, int32_t return_to) {
  if (s == nullptr || !in_table(previous_module) || !registered(new_module)) return -1;
  // Runs before any module is touched, and only for modules numbered from APP_MODULE_LOCAL up.
  if (new_module >= APP_MODULE_LOCAL && g_destroy_dialog != nullptr) g_destroy_dialog();

  // A switch to the module that is shown (a second play request while the player still shows,
  // its leave not yet taken): the shown module is deactivated first. Deactivated after the new
  // activation, as another module is, it would tear down the instance just activated.
  const bool same = new_module == previous_module && new_module != APP_MODULE_VIDEO_LIB &&
                    g_ops[new_module] != nullptr && s->_modules[new_module]._instance != nullptr;
  if (same) {
    int32_t shown = deactivate(s, new_module, s->_modules[new_module]._instance, false);
    // Nothing has changed in the scheduler's records yet, so the shown module is still the current
    // one.
    if (shown != QV_SUCCESS) return shown;
  }

  void *instance = nullptr;
  // The result is not checked here because the two branches treat a failure differently.
  int32_t ret = take_instance(s, new_module, &instance);
  const APP_MODULE_OPS *ops = g_ops[new_module];
  if (new_module == APP_MODULE_VIDEO_LIB) {
    // Nothing is recorded for the LAN library, and its showing does not fail the switch.
    if (ret == QV_SUCCESS) {
      // A non-zero answer calls the activity operation with 0 and then creates the file list
      // window. Zero, or a module without this operation, calls activity with 1 instead.
      if (ops->video_lib_remember_pc_again != nullptr &&
          ops->video_lib_remember_pc_again(instance) != 0) {
        if (ops->video_lib_activity != nullptr) ops->video_lib_activity(instance, 0, 1);
        if (ops->video_lib_filelist_create_wnd != nullptr) {
          ops->video_lib_filelist_create_wnd(instance, 0);
        }
      } else if (ops->video_lib_activity != nullptr) {
        ops->video_lib_activity(instance, 1, 1);
      }
    }
  } else {
    if (ret != QV_SUCCESS) return ret;
    if (ops->activate != nullptr) {
      // The main module is always given the scheduler's own saved state; the caller's parameter is
      // ignored for it.
      ret = ops->activate(instance, new_module == APP_MODULE_MAIN ? &s->_main_param : parameter);
      if (ret != QV_SUCCESS) return ret;
    }
    if (new_module == APP_MODULE_MAIN) g_show_title_bar(1);
    app_module_slot &slot = s->_modules[new_module];
    // Recorded only after activation succeeded. app_module_scheduler_close reads the return target
    // to find out where to go.
    slot._previous = previous_module;
    slot._return_to = return_to;
    if (new_module == APP_MODULE_PLAYER || new_module == APP_MODULE_LOCAL ||
        new_module == APP_MODULE_CLOUD) {
      // Without a saved word the slot is set to 0, so a word from an earlier switch does not
      // linger. The value is copied and the caller's pointer is not kept.
      int32_t word = 0;
      if (saved_word != nullptr) memcpy(&word, saved_word, sizeof word);
      slot._saved_word = word;
    }
  }

  // The old module is deactivated only once the new one is active, so a failed activation leaves
  // the old one untouched.
  if (!same && previous_module != APP_MODULE_NONE && g_ops[previous_module] != nullptr &&
      s->_modules[previous_module]._instance != nullptr) {
    ret = deactivate(s, previous_module, s->_modules[previous_module]._instance, false);
    if (ret != QV_SUCCESS) return ret;
  }
  // The result is ignored: a module that refuses to be freed stays in its slot for later use. The
  // test of same protects the instance that was just activated.
  if (free_previous != 0 && !same) free_module(s, previous_module);
  s->_current = new_module;
  if (previous_module != APP_MODULE_NONE) {
    // The code packs both modules into the low two bytes: from 2 to 5 gives 0x04010205. The first
    // switch, with no previous module, reports nothing.
    g_click(nullptr, 0x04010000 + previous_module * 256 + new_module, 0, 0);
  }
  return QV_SUCCESS;
}

int32_t app_module_scheduler_close(app_module_scheduler *s, int32_t module, int32_t free_flag,
                                   int32_t no_return) {
  if (s == nullptr || !registered(module)) return -1;
  // The LAN library's return-to module is never recorded.
  int32_t return_to = module == APP_MODULE_VIDEO_LIB ? 0 : s->_modules[module]._return_to;
  // A module with no recorded target returns to the main module.
  if (return_to == APP_MODULE_NONE) return_to = APP_MODULE_MAIN;
  // Checked before anything is deactivated, so a module with nowhere to return to stays shown.
  if (no_return == 0 && !registered(return_to)) return -1;

  void *instance = nullptr;
  int32_t ret = take_instance(s, module, &instance);
  if (ret != QV_SUCCESS) return ret;
  ret = deactivate(s, module, instance, true);
  if (ret != QV_SUCCESS) return ret;
  // Frees before the return target is activated; a refusal is ignored and the instance stays in
  // its slot.
  if (free_flag != 0) free_module(s, module);
  // The caller decides what is shown next, so the current module is left unchanged and no click is
  // reported.
  if (no_return != 0) return QV_SUCCESS;
  ret = activate_on_return(s, return_to);
  if (ret != QV_SUCCESS) return ret;
  // Changed only after the target was activated; an error above leaves the closed module recorded
  // as current.
  s->_current = return_to;
  // Closing module 3 with a return to 2 reports 0x04020302.
  g_click(nullptr, 0x04020000 + module * 256 + return_to, 0, 0);
  return QV_SUCCESS;
}

int32_t app_module_scheduler_get_current_module(app_module_scheduler *s, int32_t *module) {
  if (s == nullptr || module == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *module = s->_current;
  return QV_SUCCESS;
}

int32_t app_module_scheduler_get_app_loading(app_module_scheduler *s, void **instance) {
  // Like the getters below up to the cloud one, this creates the module if it has no instance yet,
  // so it can fail with that module's own create or init error.
  return instance == nullptr ? -1 : take_instance(s, APP_MODULE_LOADING, instance);
}
int32_t app_module_scheduler_get_app_main(app_module_scheduler *s, void **instance) {
  return instance == nullptr ? -1 : take_instance(s, APP_MODULE_MAIN, instance);
}
int32_t app_module_scheduler_get_player(app_module_scheduler *s, void **instance) {
  return instance == nullptr ? -1 : take_instance(s, APP_MODULE_PLAYER, instance);
}
int32_t app_module_scheduler_get_local(app_module_scheduler *s, void **instance) {
  return instance == nullptr ? -1 : take_instance(s, APP_MODULE_LOCAL, instance);
}
int32_t app_module_scheduler_get_video_lib(app_module_scheduler *s, void **instance) {
  // Here the output is cleared before the attempt; the neighbouring getters leave it unchanged on
  // failure.
  if (instance == nullptr) return -1;
  *instance = nullptr;
  return take_instance(s, APP_MODULE_VIDEO_LIB, instance);
}
int32_t app_module_scheduler_get_cloud(app_module_scheduler *s, void **instance) {
  return instance == nullptr ? -1 : take_instance(s, APP_MODULE_CLOUD, instance);
}

int32_t app_module_scheduler_get_current_player(app_module_scheduler *s, void **instance) {
  // Unlike app_module_scheduler_get_player, this never creates the module: -1 means that there is
  // no player now. The cloud version below behaves alike.
  if (s == nullptr || instance == nullptr || s->_modules[APP_MODULE_PLAYER]._instance == nullptr) {
    return -1;
  }
  *instance = s->_modules[APP_MODULE_PLAYER]._instance;
  return QV_SUCCESS;
}

int32_t app_module_scheduler_get_current_cloud(app_module_scheduler *s, void **instance) {
  if (s == nullptr || instance == nullptr || s->_modules[APP_MODULE_CLOUD]._instance == nullptr) {
    return -1;
  }
  *instance = s->_modules[APP_MODULE_CLOUD]._instance;
  return QV_SUCCESS;
}

int32_t app_module_scheduler_get_app_main_param_data(app_module_scheduler *s,
                                                     app_main_param_data *out) {
  // The copy is shallow: pointers in it, such as _channel_states, still belong to the scheduler's
  // state and must not be freed through the copy.
  if (s == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *out = s->_main_param;
  return QV_SUCCESS;
}

int32_t app_module_scheduler_set_app_main_param_data(app_module_scheduler *s,
                                                     const app_main_param_data *in) {
  if (s == nullptr || in == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Overwrites the pointers too, without freeing the old ones. Whatever _channel_states holds
  // afterwards is freed by app_module_scheduler_destroy, so it must come from malloc or be null.
  s->_main_param = *in;
  return QV_SUCCESS;
}

int32_t app_module_scheduler_get_app_main_param_data_ptr(app_module_scheduler *s,
                                                         app_main_param_data **out) {
  // The address points into the scheduler, so edits take effect directly and it is valid only
  // until the scheduler is destroyed.
  if (s == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *out = &s->_main_param;
  return QV_SUCCESS;
}

int32_t app_module_scheduler_uninit(app_module_scheduler *s) {
  if (s == nullptr) return -1;
  for (int32_t module = APP_MODULE_LOADING; module <= APP_MODULE_LOCAL; ++module) {
    int32_t ret = free_module(s, module);
    // The first module that refuses ends the loop and later ones keep their instances. Calling
    // again is fine, since slots already emptied are skipped.
    if (ret != QV_SUCCESS) return ret;
  }
  return QV_SUCCESS;
}

int32_t app_module_scheduler_destroy(app_module_scheduler *s) {
  if (s == nullptr) return QV_SUCCESS;
  // The block comes from malloc, hence free and not delete; null is allowed. Module instances are
  // not released here, which is why uninit has to come first.
  free(s->_main_param._main._channel_states);
  delete s;
  return QV_SUCCESS;
}
