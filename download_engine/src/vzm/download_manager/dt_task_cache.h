// Bounded caches of the task list: the folders and names of head-only tasks as last read from
// the store, and the tasks that keep a full head (parts in memory). Each holds at most
// `download_task.max_cache_num` entries (default 8) and reuses its oldest entry.
//
// Manager thread only.
#pragma once
#include <string>

#include "vzm/download_manager/dt_task.h"

// Capacity from the setting; empties the caches.
void dt_task_cache_init(void);
void dt_task_cache_clear(void);
uint32_t dt_task_cache_capacity(void);

// The folder or name of a head-only task: from the cache, else from the store (the cache is
// filled). An entry is known by the task id and its record's offset, so a record that moved (a
// rename, a new folder) is read again.
std::string dt_cached_task_folder(task *t);
std::string dt_cached_task_name(task *t);

// A task with a new full head joins the full-head list; when the list is over capacity the
// oldest task that is not running (is_running) is saved and gets a head-only copy. When every
// full head belongs to a running task the list stays over capacity until one stops (102412).
int32_t dt_cache_full_head(task *t, bool (*is_running)(const task *));
// A task leaving the list (destroyed) leaves the caches.
void dt_task_cache_forget(const task *t);
uint32_t dt_full_head_count(void);
