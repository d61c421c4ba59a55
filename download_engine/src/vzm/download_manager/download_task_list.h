// What the task list (download_task_data.cpp) lends the files beside it: the user-data items,
// the caches of paths, names and full heads, the handlers of URLs, user data and eigenvalues,
// and the store's upkeep. Manager thread only, like the list itself.
#pragma once
#include <functional>
#include <string>

#include "vzm/download_manager/download_task_data.h"

// The task with an id, or null.
task *dt_get_task_from_map(uint32_t id);
uint32_t dt_get_task_num_in_map(void);
// Every task in id order (fn must not add or remove tasks).
void dt_for_each_task(const std::function<void(task *)> &fn);
// The store's loader owns the list (every handler answers 102403).
bool dt_is_store_busy(void);
// 1 while the task has an entry in the running table.
bool dt_is_task_running(const task *t);
uint32_t dt_get_running_count(void);
// A streaming list task: id above 0x80000000 and download mode 0.
bool dt_is_vod_task(const task *t);
// The task's parts, from memory (full head) or the store; empty when missing.
std::string dt_task_folder(task *t);
std::string dt_task_name(task *t);
std::string dt_task_url(task *t);
std::string dt_task_user_data(task *t);
// Order list: append (with eviction) / take out (102433 when absent).
int32_t dt_order_list_add(task *t);
int32_t dt_order_list_remove(task *t);
// Moves the task later in the order list past the next n tasks that are not streaming tasks
// (to the end when fewer follow); 102434 on an empty list or when the task is not in it.
int32_t dt_pri_level_down_impl(task *t, uint32_t n);
// Stops a task through the engine now (paused, or finished when complete).
void dt_stop_task_now(task *t);
// The running streaming count follows a task's change of download mode (+1 or -1) while it runs.
void dt_adjust_running_vod_count(task *t, int32_t delta);
// One immediate task-list tick.
void dt_post_next(void);
// Runs the loader on the calling thread (the store clean-up's reload); the busy flag is set
// meanwhile.
void dt_load_tasks_in_place(void);
// Test seam: the loader thread calls gate before it reads the store (null: none).
void dt_set_loader_gate(void (*gate)(void));
