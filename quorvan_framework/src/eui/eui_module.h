// The framework instance and the process-wide module record through which every part of the
// framework finds the window manager, the event dispatcher and translator, the screen, the
// FreeType service, the resource manager and the platform delegate.
//
// One module per process, from init_eui to uninit_eui; none before and after. Everything here
// runs on the UI thread.
#pragma once
#include <cstdint>

#include "common/list.h"

struct window_manager;
struct event_dispatcher;
struct event_translator;
struct screen;
struct freetype_service;
struct resource_manager;

// What init_eui returns and the application keeps; it owns the objects it names.
struct eui_instance {
  void *delegate;  // the platform delegate (QuorvanDelegate *)
  event_dispatcher *dispatcher;
  event_translator *translator;
  window_manager *wm;
  screen *scr;
  freetype_service *freetype;
};

struct eui_module {
  window_manager *wm;
  event_dispatcher *dispatcher;
  event_translator *translator;
  screen *scr;
  LIST animation_manager;  // nothing fills it on this platform
  resource_manager *resources;
  freetype_service *freetype;
  void *custom_data;  // the platform delegate: receives posted events and timer requests
  int32_t drag_min_distance;
  int32_t use_entity_window;
  // The display scales live with the scale accessors (eui/display_scale.h).
};

// Builds the instance and the module; null on failure (what was built is released) or when a
// module already exists. delegate is the QuorvanDelegate, passed as a QuorvanDelegate pointer.
eui_instance *init_eui(void *delegate, int32_t use_entity_window);
// Releases the module and the instance; null is accepted.
void uninit_eui(eui_instance *instance);

// Stores both scales (only x is read). Nothing without a module.
void set_eui_display_scale(eui_instance *instance, int32_t x_scale, int32_t y_scale);
void set_eui_use_entity_window(eui_instance *instance);
void set_eui_drag_min_distance(eui_instance *instance, int32_t points);

// The module, or null.
eui_module *get_eui_module(void);

// Accessors: null or 0 without a module; setters do nothing without one.
window_manager *get_module_window_manager(void);
event_dispatcher *get_module_event_dispatcher(void);
event_translator *get_module_event_translator(void);
screen *get_module_screen(void);
void *get_module_custom_data(void);
LIST *get_module_animation_manager(void);
freetype_service *get_module_freetype_service(void);
int32_t get_module_use_entity_window(void);
resource_manager *get_module_resource_manager(void);
int32_t get_module_drag_min_distance(void);
void set_module_resource_manager(resource_manager *resources);
void set_module_custom_data(void *data);
void set_module_freetype_service(freetype_service *service);
void set_module_use_entity_window(int32_t flag);
void set_module_drag_min_distance(int32_t points);

// Animation requests. With no animation manager on this platform add_ui_animation returns null
// at once, and set_animation_start ignores a null request; callers accept null.
struct widget;
struct ui_animation;
ui_animation *add_ui_animation(widget *target, int32_t kind, int32_t duration_ms);
void set_animation_start(ui_animation *animation);
