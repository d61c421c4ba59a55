// The manager's modules as its init, uninit, clear call, start step and one-second tick see
// them. The manager's init starts them in table order (task list, streaming tasks, tree store,
// small HTTP jobs, then torrent parser, portable storage, member client) and, when one fails,
// stops the ones already started in reverse order; its uninit stops them in reverse order.
// Every hook may be null.
//
// Threads: the manager thread.
#pragma once
#include <cstddef>

#include "common/qv_define.h"

struct WZ_MODULE {
  const char *_name;
  int32_t (*_init)(void);
  int32_t (*_uninit)(void);
  // vzm_uninit's clear call, before the thread stops (close trees, clear tasks, stop jobs).
  void (*_clear)(void);
  // The start step: load what the module keeps (the task store, the default trees).
  void (*_start_step)(void);
  // Every scheduler tick, after the network and engine checks.
  void (*_tick)(void);
  // The network is started again or shut down (small HTTP jobs stop).
  void (*_network_restart)(void);
  // Before the engine stops (running tasks are saved and stopped).
  void (*_engine_stopping)(void);
  // After the scheduler started the engine (the saved running tasks start again).
  void (*_engine_started)(void);
  // The network was shut down for good: every waiting task stops.
  void (*_stop_waiting_tasks)(void);
  // A new running-task limit.
  void (*_set_max_tasks)(int32_t count);
};

// The modules, in start order.
const WZ_MODULE *const *wz_modules(size_t *count);
// Replaces the table (null: the built-in one). Not while the manager runs.
void wz_set_modules(const WZ_MODULE *const *modules, size_t count);
