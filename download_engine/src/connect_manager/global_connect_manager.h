// The global connect manager: one engine-wide record that knows every task's connect manager,
// keeps the engine-wide resource count against which tasks' additions are limited, and pauses
// and resumes the pipes of all tasks at once (while the engine's own small HTTP jobs run). The
// global strategy that would share one pipe quota among tasks is switched off by the settings
// on every network type; its operations do nothing.
//
// Threads: the engine thread only.
#pragma once
#include "common/list.h"
#include "common/qv_define.h"

struct CONNECT_MANAGER;

struct GLOBAL_CONNECT_MANAGER {
  uint32_t _global_max_pipe_num;
  uint32_t _global_test_speed_pipe_num;
  uint32_t _global_max_filter_pipe_num;
  uint32_t _register_pipe_num;
  uint32_t _remain_pipe_num;
  uint32_t _global_max_connecting_pipe_num;
  LIST _connect_manager_list;
  LIST _pipe_list;           // global strategy only; stays empty
  LIST _candidate_res_list;  // global strategy only; stays empty
  uint32_t _is_use_global_strategy;
  uint32_t _filter_para[4];
  uint32_t _strategy_manager_num;
  uint32_t _select_num;
  uint32_t _dispatch_num;
  uint32_t _res_num;  // resources held by all managers (CDN resources not counted)
};

// Made by init_connect_manager_module after the settings are read; an allocation error is
// returned.
int32_t gcm_init_struct(void);
int32_t gcm_uninit_struct(void);
GLOBAL_CONNECT_MANAGER *gcm_get_struct(void);

int32_t gcm_register_connect_manager(CONNECT_MANAGER *manager);
int32_t gcm_unregister_connect_manager(CONNECT_MANAGER *manager);

int32_t gcm_add_res_num(void);
int32_t gcm_sub_res_num(void);
uint32_t gcm_get_res_num(void);
// 1 while the engine-wide resource count is below connect_manager.max_res_num.
int32_t gcm_is_need_more_res(void);
int32_t cm_is_global_need_more_res(void);

// Destroys every manager's pipes except HTTP pipes to private-network hosts; their resources
// wait in the candidate lists. Nothing when already paused. 0.
int32_t pause_global_pipes(void);
// When paused: clears the flag and runs every manager's cycle. 0.
int32_t resume_global_pipes(void);
int32_t is_pause_global_pipes(void);
// The task manager's entry before a small HTTP job: on a network type of 0x40000 or above while
// a streaming task exists nothing is paused; otherwise pause_global_pipes.
int32_t cm_pause_global_pipes(void);
int32_t cm_resume_global_pipes(void);
// Called every 1,000 ms; returns at once while paused or with the global strategy off.
int32_t cm_do_global_connect_dispatch(void);
int32_t gcm_do_connect_dispatch(void);
int32_t gcm_is_global_strategy(void);

// Global strategy only: nothing, 0.
int32_t gcm_register_pipe(CONNECT_MANAGER *manager, void *pipe);
int32_t gcm_unregister_pipe(CONNECT_MANAGER *manager, void *pipe);
int32_t gcm_register_working_pipe(CONNECT_MANAGER *manager, void *pipe);
int32_t gcm_register_candidate_res(CONNECT_MANAGER *manager, void *resource);
