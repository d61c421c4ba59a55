// What the whole-client tests do between two starts in one process: the state a fresh process
// would have, and the catalogue and service servers pointed at the test's fixture.
#pragma once

#include <cstring>
#include <string>

#include "app.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "player.h"
#include "shell/app_module_scheduler.h"
#include "video_lib.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"

namespace clienttest {

// The client version, engine binding and network layer as a new process finds them.
inline void reset_process(void) {
  // The main window's first LAN sweep stays on loopback, at a port nothing listens on.
  video_lib_set_search_target(0x7F000001, 0x7F000001, 1, 1);
  set_vz_version_text("1.8.0.0");
  ivz_set_engine(nullptr);
  qv_uninit_network();
}

// The module the scheduler shows (0 before the scheduler exists).
inline int32_t current_module(void) {
  app_module_scheduler *s = nullptr;
  int32_t current = 0;
  if (app_module_get_module_scheduler(&s) != 0) return 0;
  app_module_scheduler_get_current_module(s, &current);
  return current;
}

// Both servers at the fixture's address.
inline void point_servers_at(const std::string &server) {
  for (const char *key : {"server.service", "server.catalogue"})
    vzm_settings_set_str_item(key, server.c_str());
}

// The browse module's stand-in for tests of the screens that return to it: it counts its
// activations.
inline int &main_activations(void) {
  static int count = 0;
  return count;
}
inline const APP_MODULE_OPS &recording_main(void) {
  static int instance = 0;
  static const APP_MODULE_OPS ops = {[](void **out) -> int32_t {
                                       *out = &instance;
                                       return 0;
                                     },
                                     nullptr,
                                     nullptr,
                                     [](void *) -> int32_t { return 0; },
                                     [](void *, void *) -> int32_t {
                                       ++main_activations();
                                       return 0;
                                     },
                                     [](void *, void *) -> int32_t { return 0; },
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return ops;
}

// The player's stand-in: what it was last asked to play, and how often. A test clears both
// before each start.
inline player_param &recorded_play(void) {
  static player_param play{};
  return play;
}
inline int &recorded_plays(void) {
  static int count = 0;
  return count;
}
inline const APP_MODULE_OPS &recording_player(void) {
  static int instance = 0;
  static const APP_MODULE_OPS ops = {[](void **out) -> int32_t {
                                       *out = &instance;
                                       return 0;
                                     },
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     [](void *, void *param) -> int32_t {
                                       if (param != nullptr)
                                         memcpy(&recorded_play(), param, sizeof(player_param));
                                       ++recorded_plays();
                                       return 0;
                                     },
                                     [](void *, void *) -> int32_t { return 0; },
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return ops;
}

}  // namespace clienttest
