/*
 * Builds and tears down the UI framework's parts and publishes them through one global module.
 * init_eui makes the parts on an eui_instance, which owns them, then copies the pointers to
 * g_module, from which the get_module_ functions answer. One module can exist at a time.
 * uninit_eui also serves as the cleanup for a half-built instance, so it tests the parts for null.
 * Without a module the getters give null or 0 and the setters do nothing.
 */
#include "eui/eui_module.h"

#include <new>

#include "eui/display_scale.h"
#include "event/event_dispatcher.h"
#include "event/event_translator.h"
#include "screen/screen.h"
#include "window/window_manager.h"
#include "graphic/text/freetype_service.h"

namespace {
eui_module *g_module = nullptr;
}

eui_instance *init_eui(void *delegate, int32_t use_entity_window) {
  // A second call fails until uninit_eui has run; the running instance is left as it is.
  if (g_module != nullptr) return nullptr;
  auto *instance = new (std::nothrow) eui_instance{};
  if (instance == nullptr) return nullptr;
  // The parts, in this order; a part that cannot be made undoes everything.
  instance->dispatcher = create_event_dispatcher();
  if (instance->dispatcher == nullptr || init_event_dispatcher(instance->dispatcher) != 0) {
    uninit_eui(instance);
    return nullptr;
  }
  // Made before the translator and the screen, since both are initialised with it.
  instance->wm = create_window_manager();
  if (instance->wm == nullptr || init_window_manager(instance->wm) != 0) {
    uninit_eui(instance);
    return nullptr;
  }
  instance->translator = create_event_translator();
  if (instance->translator == nullptr ||
      init_event_translator(instance->translator, instance->wm) != 0) {
    uninit_eui(instance);
    return nullptr;
  }
  instance->scr = create_screen();
  if (instance->scr == nullptr || init_screen(instance->scr, nullptr, instance->wm) != 0) {
    uninit_eui(instance);
    return nullptr;
  }
  instance->freetype = create_freetype_service();
  if (instance->freetype == nullptr) {
    uninit_eui(instance);
    return nullptr;
  }
  auto *module = new (std::nothrow) eui_module{};
  if (module == nullptr) {
    uninit_eui(instance);
    return nullptr;
  }
  list_init(&module->animation_manager);
  // These are borrowed copies; uninit_eui destroys the parts through the instance.
  module->dispatcher = instance->dispatcher;
  module->wm = instance->wm;
  module->translator = instance->translator;
  module->scr = instance->scr;
  // Published before init_freetype_service and init_screen_size_and_button_mode run, so code
  // reached from them can already use the module getters.
  g_module = module;
  set_module_display_scale(1, 1);
  if (use_entity_window != 0) module->use_entity_window = 1;
  instance->delegate = delegate;
  module->custom_data = delegate;
  module->freetype = instance->freetype;
  // Lists the system's faces and starts the text engine; without a face the engine still runs
  // and text draws nothing.
  init_freetype_service(instance->freetype);
  if (init_screen_size_and_button_mode(instance->scr) != 0) {
    // By now g_module is set, so this also deletes the module and makes a new init_eui possible.
    uninit_eui(instance);
    return nullptr;
  }
  return instance;
}

void uninit_eui(eui_instance *instance) {
  if (instance == nullptr) return;
  // Screen, translator, window manager (destroying every window), dispatcher: the module stays
  // reachable meanwhile, since destroying windows sends events.
  if (instance->scr != nullptr) {
    uninit_screen(instance->scr);
    destroy_screen(instance->scr);
    instance->scr = nullptr;
    if (g_module != nullptr) g_module->scr = nullptr;
  }
  // Runs while the translator and dispatcher still exist; the manager itself is destroyed only
  // after the translator, which was initialised with it, is gone.
  if (instance->wm != nullptr) uninit_window_manager(instance->wm);
  if (instance->translator != nullptr) {
    uninit_event_translator(instance->translator);
    destroy_event_translator(instance->translator);
    instance->translator = nullptr;
    if (g_module != nullptr) g_module->translator = nullptr;
  }
  if (instance->wm != nullptr) {
    // Cleared before the manager is destroyed, so a call to the getter meanwhile gets null, not a
    // half-destroyed object.
    if (g_module != nullptr) g_module->wm = nullptr;
    destroy_window_manager(instance->wm);
    instance->wm = nullptr;
  }
  if (instance->dispatcher != nullptr) {
    if (g_module != nullptr) g_module->dispatcher = nullptr;
    uninit_event_dispatcher(instance->dispatcher);
    destroy_event_dispatcher(instance->dispatcher);
    instance->dispatcher = nullptr;
  }
  if (instance->freetype != nullptr) {
    uninit_freetype_service();
    destroy_freetype_service(instance->freetype);
    instance->freetype = nullptr;
  }
  if (g_module != nullptr) {
    list_clear(&g_module->animation_manager);
    // Pointers taken earlier from get_eui_module or get_module_animation_manager end here.
    delete g_module;
    g_module = nullptr;
    // Without a module both scales read 1 again.
    set_module_display_scale(1, 1);
  }
  delete instance;
}

void set_eui_display_scale(eui_instance *instance, int32_t x_scale, int32_t y_scale) {
  if (instance == nullptr || g_module == nullptr) return;
  // The scale is stored first so that the screen update runs with the new value.
  set_module_display_scale(x_scale, y_scale);
  update_screen_size_and_button_mode(g_module->scr);
}

void set_eui_use_entity_window(eui_instance *instance) {
  if (instance != nullptr) set_module_use_entity_window(1);
}

void set_eui_drag_min_distance(eui_instance *instance, int32_t points) {
  if (instance != nullptr) set_module_drag_min_distance(points);
}

eui_module *get_eui_module(void) {
  return g_module;
}

window_manager *get_module_window_manager(void) {
  return g_module ? g_module->wm : nullptr;
}
event_dispatcher *get_module_event_dispatcher(void) {
  return g_module ? g_module->dispatcher : nullptr;
}
event_translator *get_module_event_translator(void) {
  return g_module ? g_module->translator : nullptr;
}
screen *get_module_screen(void) {
  return g_module ? g_module->scr : nullptr;
}
void *get_module_custom_data(void) {
  return g_module ? g_module->custom_data : nullptr;
}
// This points into the module itself, so it is valid only until uninit_eui.
LIST *get_module_animation_manager(void) {
  return g_module ? &g_module->animation_manager : nullptr;
}
freetype_service *get_module_freetype_service(void) {
  return g_module ? g_module->freetype : nullptr;
}
int32_t get_module_use_entity_window(void) {
  return g_module ? g_module->use_entity_window : 0;
}
// init_eui does not set this one: it comes from set_module_resource_manager.
resource_manager *get_module_resource_manager(void) {
  return g_module ? g_module->resources : nullptr;
}
int32_t get_module_drag_min_distance(void) {
  return g_module ? g_module->drag_min_distance : 0;
}

// The module only keeps the pointer: uninit_eui does not destroy the resource manager.
void set_module_resource_manager(resource_manager *resources) {
  if (g_module != nullptr) g_module->resources = resources;
}
// Replaces the delegate that init_eui stored in the module; instance->delegate keeps the first
// one.
void set_module_custom_data(void *data) {
  if (g_module != nullptr) g_module->custom_data = data;
}
// Changes what the getter gives, not ownership: uninit_eui still destroys the service held by the
// instance.
void set_module_freetype_service(freetype_service *service) {
  if (g_module != nullptr) g_module->freetype = service;
}
void set_module_use_entity_window(int32_t flag) {
  if (g_module != nullptr) g_module->use_entity_window = flag;
}
void set_module_drag_min_distance(int32_t points) {
  if (g_module != nullptr) g_module->drag_min_distance = points;
}

ui_animation *add_ui_animation(widget *target, int32_t kind, int32_t duration_ms) {
  (void)target, (void)kind, (void)duration_ms;
  return nullptr;
}

void set_animation_start(ui_animation *animation) {
  (void)animation;
}
