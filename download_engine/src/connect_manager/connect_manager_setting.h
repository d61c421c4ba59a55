// The connect managers' shared tuning record: pipe limits, retry and filter parameters, which
// kinds of source may be used, and the global connect manager's values. Filled once per engine
// start by cm_init_connect_manager_setting: each value starts at its default, is read from the
// settings store ("connect_manager." keys), and a fixed set is then overwritten by the network
// type (qv_get_net_type) that the download manager has set. The overwritten values are not
// written back. A later change of the network type takes effect at the next engine start.
//
// Threads: filled and read on the engine thread.
#pragma once
#include "common/qv_define.h"

int32_t cm_init_connect_manager_setting(void);
// Sets every value to 0.
int32_t cm_uninit_connect_manager_setting(void);

// Sets max_pipe_num, max_server_pipe_num and max_peer_pipe_num to count and writes their keys to
// the store; pipes_num_low_limit then becomes the smallest of itself, max_pipe_num / 3 and
// max_connecting_num / 3.
int32_t cm_set_settings_max_pipe(uint32_t count);
// Global strategy only: the six pipe limits become count; pipes_num_low_limit at most count / 3.
int32_t cm_set_normal_dispatch_pipe(uint32_t count);

uint32_t cm_max_pipe_num(void);
uint32_t cm_max_server_pipe_num(void);
uint32_t cm_max_peer_pipe_num(void);
uint32_t cm_max_pipe_num_each_server(void);
uint32_t cm_max_connecting_pipe_num(void);
uint32_t cm_max_connecting_server_pipe_num(void);
uint32_t cm_max_connecting_peer_pipe_num(void);
uint32_t cm_max_res_retry_times(void);
uint32_t cm_max_orgin_res_retry_times(void);
uint32_t cm_status_idle_ticks(void);
uint32_t cm_retry_res_init_score(void);
uint32_t cm_retry_res_score_ratio(void);
uint32_t cm_is_enable_peer_download(void);
uint32_t cm_is_enable_server_download(void);
uint32_t cm_is_enable_http_download(void);
uint32_t cm_is_enable_ftp_download(void);
uint32_t cm_is_enable_p2p_download(void);
uint32_t cm_is_enable_p2p_tcp(void);
uint32_t cm_is_enable_p2p_same_nat(void);
uint32_t cm_is_enable_p2p_tcp_broker(void);
uint32_t cm_is_enable_p2p_udp_broker(void);
uint32_t cm_is_enable_p2p_udt(void);
uint32_t cm_is_enable_punch_hole(void);
uint32_t cm_is_only_using_origin_server(void);
uint32_t cm_clear_hash_map_speed_ratio(void);
uint32_t cm_clear_hash_map_ticks(void);
uint32_t cm_discard_res_max_use_num(void);
uint32_t cm_discard_res_use_limit(void);
uint32_t cm_filt_max_speed(void);
uint32_t cm_filt_speed(void);
uint32_t cm_filt_max_speed_time(void);
uint32_t cm_pipe_speed_test_time(void);
uint32_t cm_pipe_retry_interval_time(void);
uint32_t cm_task_speed_filter_ratio(void);
uint32_t cm_pipes_num_low_limit(void);
uint32_t cm_need_idle_server_res_num(void);
uint32_t cm_need_idle_peer_res_num(void);
uint32_t cm_need_retry_peer_res_num(void);
uint32_t cm_refuse_more_res_speed_limit(void);
uint32_t cm_global_normal_speed_ratio(void);
uint32_t cm_global_task_test_time(void);
uint32_t cm_global_dispatch_period(void);
uint32_t cm_global_max_pipe_num(void);
uint32_t cm_global_test_speed_pipe_num(void);
uint32_t cm_global_max_filter_pipe_num(void);
uint32_t cm_global_pipes_num_low_limit(void);
uint32_t cm_global_max_connecting_pipe_num(void);
uint32_t cm_is_use_global_strategy(void);
uint32_t cm_choke_res_level_standard(void);
uint32_t cm_choke_res_time_span(void);
uint32_t cm_excellent_choke_res_speed(void);
uint32_t cm_choke_res_speed_span(void);
uint32_t cm_max_res_num(void);
uint32_t cm_min_res_num(void);
uint32_t cm_is_slow_speed_core(void);
uint32_t cm_max_idle_core_ticks(void);
// "connect_manager.cdn_res_num" (default 6), read from the store at every call.
uint32_t cm_cdn_res_num(void);
