// Joins the VOD data manager to the engine: its posted handlers, module steps and data-side
// calls go into the task manager's streaming slots, and its task operations are answered by the
// P2SP task (the CDN mode and speed, the other tasks' pipes, the stop report).
//
// Threads: register before vz_init and unregister after vz_uninit, on the thread that starts
// the engine; everything registered then runs on the engine thread.
#pragma once
#include <cstdint>

int32_t vdm_register_engine_handlers(void);
int32_t vdm_unregister_engine_handlers(void);
