// The connect managers' tuning record, read from the settings store and overridden by network
// type.
#include "connect_manager/connect_manager_setting.h"

#include <algorithm>
#include <iterator>

#include "common/settings.h"
#include "interface/qv_network.h"

namespace {

// Positions in the record, in the store's table order (1-based in the comments of the table).
enum Item {
  // The order serves twice: it indexes both kDefaults and g_value, and it is the order in which
  // the settings are read. A new item needs its row at the same place in the table, and an item
  // limited by another in after_read must come after it.
  MAX_PIPE_NUM,
  MAX_SERVER_PIPE_NUM,
  MAX_PEER_PIPE_NUM,
  MAX_PIPE_NUM_EACH_SERVER,
  MAX_CONNECTING_NUM,
  MAX_CONNECTING_SERVER_PIPE_NUM,
  MAX_CONNECTING_PEER_PIPE_NUM,
  MAX_RES_RETRY_TIMES,
  MAX_ORGIN_RES_RETRY_TIMES,
  STATUS_IDLE_TICKS,
  RETRY_RES_INIT_SCORE,
  RETRY_RES_SCORE_RATIO,
  ENABLE_PEER_DOWNLOAD,
  ENABLE_SERVER_DOWNLOAD,
  ENABLE_HTTP_DOWNLOAD,
  ENABLE_FTP_DOWNLOAD,
  ENABLE_P2P_DOWNLOAD,
  ENABLE_BT_DOWNLOAD,
  ENABLE_P2P_TCP,
  ENABLE_P2P_SAME_NAT,
  ENABLE_P2P_TCP_BROKER,
  ENABLE_P2P_UDP_BROKER,
  ENABLE_P2P_UDT,
  ENABLE_P2P_PUNCH_HOLE,
  IS_ONLY_USING_ORIGIN_SERVER,
  CLEAR_HASH_MAP_SPEED_RATIO,
  CLEAR_HASH_MAP_TICKS,
  DISCARD_RES_MAX_USE_NUM,
  DISCARD_RES_USE_LIMIT,
  FILT_MAX_SPEED,
  FILT_SPEED,
  FILT_MAX_SPEED_TIME,
  PIPE_SPEED_TEST_TIME,
  PIPE_RETRY_INTERVAL,
  TASK_SPEED_FILTER_RATIO,
  PIPE_LOW_SPEED_FILTER,
  PIPES_NUM_LOW_LIMIT,
  NEED_IDLE_SERVER_RES_NUM,
  NEED_IDLE_PEER_RES_NUM,
  NEED_RETRY_PEER_RES_NUM,
  REFUSE_MORE_RES_SPEED_LIMIT,
  GLOBAL_NORMAL_SPEED_RATIO,
  GLOBAL_TASK_TEST_TIME,
  GLOBAL_DISPATCH_PERIOD,
  GLOBAL_MAX_PIPE_NUM,
  GLOBAL_TEST_SPEED_PIPE_NUM,
  GLOBAL_MAX_FILTER_PIPE_NUM,
  GLOBAL_PIPES_NUM_LOW_LIMIT,
  GLOBAL_MAX_CONNECTING_PIPE_NUM,
  IS_USE_GLOBAL_STRATEGY,
  CHOKE_RES_LEVEL_STANDARD,
  CHOKE_RES_TIME_SPAN,
  EXCELLENT_CHOKE_RES_SPEED,
  CHOKE_RES_SPEED_SPAN,
  MAX_RES_NUM,
  MIN_RES_NUM,
  IS_SLOW_SPEED_CORE,
  MAX_IDLE_CORE_TICKS,
  // Stays last, since it gives the size of both arrays.
  ITEM_COUNT
};

// One row of the table: the store key, the default, and whether the value is read as a boolean or
// as an integer.
struct Entry {
  const char *key;
  uint32_t value;
  bool flag;
};

// Rows follow the enum exactly; a swapped pair would silently give two settings each other's
// values. Several of these numbers do not last past start-up, because override_by_net_type
// replaces them: the 15 pipes become 6, for example.
const Entry kDefaults[ITEM_COUNT] = {
    {"connect_manager.max_pipe_num", 15, false},
    {"connect_manager.max_server_pipe_num", 15, false},
    {"connect_manager.max_peer_pipe_num", 15, false},
    {"connect_manager.max_pipe_num_each_server", 5, false},
    {"connect_manager.max_connecting_num", 15, false},
    {"connect_manager.max_connecting_server_pipe_num", 15, false},
    {"connect_manager.max_connecting_peer_pipe_num", 15, false},
    {"connect_manager.max_res_retry_times", 3, false},
    {"connect_manager.max_orgin_res_retry_times", 10, false},
    {"connect_manager.status_idle_ticks", 60, false},
    {"connect_manager.retry_res_init_score", 2000, false},
    {"connect_manager.retry_res_score_ratio", 2048, false},
    {"connect_manager.enable_peer_download", 1, true},
    {"connect_manager.enable_server_download", 1, true},
    {"connect_manager.enable_http_download", 1, true},
    {"connect_manager.enable_ftp_download", 1, true},
    {"connect_manager.enable_p2p_download", 1, true},
    {"connect_manager.enable_bt_download", 1, true},
    {"connect_manager.enable_p2p_tcp", 1, true},
    {"connect_manager.enable_p2p_same_nat", 1, true},
    {"connect_manager.enable_p2p_tcp_broker", 1, true},
    {"connect_manager.enable_p2p_udp_broker", 1, true},
    {"connect_manager.enable_p2p_udt", 1, true},
    {"connect_manager.enable_p2p_punch_hole", 1, true},
    {"connect_manager.is_only_using_origin_server", 0, true},
    {"connect_manager.clear_hash_map_speed_ratio", 4, false},
    {"connect_manager.clear_hash_map_ticks", 10, false},
    {"connect_manager.discard_res_max_use_num", 3, false},
    {"connect_manager.discard_res_use_limit", 10, false},
    {"connect_manager.filt_max_speed", 10240, false},
    {"connect_manager.filt_speed", 40960, false},
    {"connect_manager.filt_max_speed_time", 3, false},
    {"connect_manager.pipe_speed_test_time", 20000, false},
    {"connect_manager.pipe_retry_interval", 2, false},
    {"connect_manager.task_speed_filter_ratio", 90, false},
    {"connect_manager.pipe_low_speed_filter", 4096, false},
    {"connect_manager.pipes_num_low_limit", 5, false},
    {"connect_manager.need_idle_server_res_num", 25, false},
    {"connect_manager.need_idle_peer_res_num", 25, false},
    {"connect_manager.need_retry_peer_res_num", 50, false},
    {"connect_manager.refuse_more_res_speed_limit", 2097152, false},
    {"connect_manager.global_normal_speed_ratio", 20, false},
    {"connect_manager.global_task_test_time", 60000, false},
    {"connect_manager.global_dispatch_period", 4, false},
    {"connect_manager.global_max_pipe_num", 64, false},
    {"connect_manager.global_test_speed_pipe_num", 5, false},
    {"connect_manager.global_max_filter_pipe_num", 15, false},
    {"connect_manager.global_pipes_num_low_limit", 2, false},
    {"connect_manager.global_max_connecting_pipe_num", 10, false},
    {"connect_manager.is_use_global_strategy", 0, true},
    {"connect_manager.choke_res_level_standard", 8, false},
    {"connect_manager.choke_res_time_span", 20000, false},
    {"connect_manager.excellent_choke_res_speed", 30720, false},
    {"connect_manager.choke_res_speed_span", 10240, false},
    {"connect_manager.max_res_num", 400, false},
    {"connect_manager.min_res_num", 20, false},
    {"connect_manager.is_slow_speed_core", 0, true},
    {"connect_manager.max_idle_core_ticks", 180, false},
};

// The live record behind the getters. Before init and after uninit it is all zeros, and with a
// pipe limit of 0 new_pipe_num in the cycle allows no pipes.
uint32_t g_value[ITEM_COUNT];

// The variable goes into the store call already holding the default, so the default stands
// wherever the store leaves it alone.
void read_item(int item) {
  int32_t v = static_cast<int32_t>(kDefaults[item].value);
  if (kDefaults[item].flag) {
    settings_get_bool_item(kDefaults[item].key, &v);
  } else {
    settings_get_int_item(kDefaults[item].key, &v);
  }
  g_value[item] = static_cast<uint32_t>(v);
}

// Corrects an item that depends on other values, directly after it is read. Items without such a
// rule pass through untouched.
void after_read(int item) {
  if (item == ENABLE_P2P_DOWNLOAD) {
    int32_t mode = 0;
    settings_get_int_item("system.p2p_mode", &mode);
    // Mode 1 allows P2P on Wi-Fi only and mode 2 turns it off everywhere; any other mode keeps the
    // value that was read.
    if ((mode == 1 && (qv_get_net_type() & QV_NET_TYPE_WIFI) == 0) || mode == 2)
      g_value[ENABLE_P2P_DOWNLOAD] = 0;
  } else if (item == PIPES_NUM_LOW_LIMIT) {
    // The number of pipes that filtering must leave is held to a third of both limits. The
    // defaults give min(5, 15/3, 15/3) = 5; a pipe limit of 9 would bring it down to 3. Both
    // limits come earlier in the enum, so they are already filled in.
    g_value[item] =
        std::min({g_value[item], g_value[MAX_PIPE_NUM] / 3, g_value[MAX_CONNECTING_NUM] / 3});
  } else if (item == GLOBAL_MAX_FILTER_PIPE_NUM) {
    // The same rule for the global filter: 64 / 3 = 21 leaves the default of 15 as it is, while a
    // global limit of 30 would cut it to 10.
    g_value[item] = std::min(g_value[item], g_value[GLOBAL_MAX_PIPE_NUM] / 3);
  }
}

// Runs after the store has been read, so the values set here win over stored ones. The first part
// holds for every network type; the rest depends on whether the type's number is at least that of
// cellular.
void override_by_net_type() {
  bool mobile_or_wifi = static_cast<uint32_t>(qv_get_net_type()) >= QV_NET_TYPE_CELLULAR;
  for (int item : {MAX_PIPE_NUM, MAX_SERVER_PIPE_NUM, MAX_PEER_PIPE_NUM, MAX_CONNECTING_NUM,
                   MAX_CONNECTING_SERVER_PIPE_NUM, MAX_CONNECTING_PEER_PIPE_NUM})
    g_value[item] = 6;
  // Keeps the low limit in step with the 6 pipes just set, as 6 / 3 = 2. A smaller value that was
  // already there stays.
  g_value[PIPES_NUM_LOW_LIMIT] = std::min(g_value[PIPES_NUM_LOW_LIMIT], 2u);
  g_value[IS_USE_GLOBAL_STRATEGY] = 0;
  g_value[GLOBAL_TEST_SPEED_PIPE_NUM] = 1;
  if (mobile_or_wifi) {
    // The filter limit of 21 is again a third of the 64 pipes. It has to be written out here
    // because after_read has already run; the 10 and 3 further down are paired the same way.
    g_value[GLOBAL_MAX_PIPE_NUM] = 64;
    g_value[GLOBAL_MAX_FILTER_PIPE_NUM] = 21;
    // The idle count rises once per cycle, so limits of this size put the idle flag practically
    // out of reach.
    g_value[STATUS_IDLE_TICKS] = 999999;
    // A pipe can be dropped as slow after 8 seconds of downloading here, against 200 seconds for
    // the other network types below.
    g_value[PIPE_SPEED_TEST_TIME] = 8000;
    return;
  }
  // From here on only types numbered below cellular are concerned. They get fewer pipes, longer
  // test times and lower speed marks.
  g_value[GLOBAL_MAX_PIPE_NUM] = 10;
  g_value[GLOBAL_MAX_FILTER_PIPE_NUM] = 3;
  g_value[STATUS_IDLE_TICKS] = 9999999;
  g_value[PIPE_SPEED_TEST_TIME] = 200000;
  g_value[GLOBAL_TASK_TEST_TIME] = 600000;
  // Switches off four of the P2P connection methods, whatever the store says; the plain TCP and
  // same-NAT settings keep their values.
  for (int item :
       {ENABLE_P2P_TCP_BROKER, ENABLE_P2P_UDP_BROKER, ENABLE_P2P_UDT, ENABLE_P2P_PUNCH_HOLE})
    g_value[item] = 0;
  // With this mark a pipe faster than 2048 is not filtered for slowness, however far it trails the
  // task.
  g_value[FILT_SPEED] = 2048;
  g_value[FILT_MAX_SPEED] = 10240;
  // Lowers the speed above which the cycle marks a task as fast from the default of 2097152 to
  // 15360.
  g_value[REFUSE_MORE_RES_SPEED_LIMIT] = 15360;
  // This is less than one speed span of 10240, so under the default spans a peer that never
  // unchoked us scores 6144 for the first 20 seconds and 0 after that.
  g_value[EXCELLENT_CHOKE_RES_SPEED] = 6144;
}

}  // namespace

int32_t cm_init_connect_manager_setting(void) {
  // The store is read in table order, except that the two retry-score values come before the
  // origin retries and idle ticks, and the excellent choke speed after the resource limits.
  for (int item = 0; item < ITEM_COUNT; ++item) {
    // Reads four items in the special order, then sets the index to the last of them in the enum.
    // The loop's increment moves on to ENABLE_PEER_DOWNLOAD, so none is read twice or missed.
    if (item == MAX_ORGIN_RES_RETRY_TIMES) {
      read_item(RETRY_RES_INIT_SCORE);
      read_item(RETRY_RES_SCORE_RATIO);
      read_item(MAX_ORGIN_RES_RETRY_TIMES);
      read_item(STATUS_IDLE_TICKS);
      item = RETRY_RES_SCORE_RATIO;
      continue;
    }
    // Left out at its own place and read after MIN_RES_NUM instead.
    if (item == EXCELLENT_CHOKE_RES_SPEED) continue;
    // The last two items are read after the network override, which does not touch them.
    if (item == IS_SLOW_SPEED_CORE) break;
    read_item(item);
    after_read(item);
    if (item == MIN_RES_NUM) read_item(EXCELLENT_CHOKE_RES_SPEED);
  }
  override_by_net_type();
  read_item(IS_SLOW_SPEED_CORE);
  read_item(MAX_IDLE_CORE_TICKS);
  return 0;
}

// Clears the whole record, so the getters return 0 until the next init.
int32_t cm_uninit_connect_manager_setting(void) {
  std::fill(std::begin(g_value), std::end(g_value), 0u);
  return 0;
}

// Applies a new pipe limit to the running record and also writes it to the store. The connecting
// limits stay as they are, so a higher count does not let more pipes connect at the same time.
int32_t cm_set_settings_max_pipe(uint32_t count) {
  for (int item : {MAX_PIPE_NUM, MAX_SERVER_PIPE_NUM, MAX_PEER_PIPE_NUM}) {
    g_value[item] = count;
    settings_set_int_item(kDefaults[item].key, static_cast<int32_t>(count));
  }
  // The low limit can only fall here. A count of 3 brings it to 1, and a later count of 15 leaves
  // it at 1 until the settings are read again.
  g_value[PIPES_NUM_LOW_LIMIT] = std::min(
      {g_value[PIPES_NUM_LOW_LIMIT], g_value[MAX_PIPE_NUM] / 3, g_value[MAX_CONNECTING_NUM] / 3});
  return 0;
}

// Sets the total and connecting limits together for the running record, without writing to the
// store. As above, the low limit follows downwards only: a count of 4 caps it at 1, and a count
// below 3 makes it 0.
int32_t cm_set_normal_dispatch_pipe(uint32_t count) {
  for (int item : {MAX_PIPE_NUM, MAX_SERVER_PIPE_NUM, MAX_PEER_PIPE_NUM, MAX_CONNECTING_NUM,
                   MAX_CONNECTING_SERVER_PIPE_NUM, MAX_CONNECTING_PEER_PIPE_NUM})
    g_value[item] = count;
  g_value[PIPES_NUM_LOW_LIMIT] = std::min(g_value[PIPES_NUM_LOW_LIMIT], count / 3);
  return 0;
}

// Not part of the record: it is read from the store on each call, with 6 as the default, and so it
// works without init and is not affected by uninit.
uint32_t cm_cdn_res_num(void) {
  int32_t v = 6;
  settings_get_int_item("connect_manager.cdn_res_num", &v);
  return static_cast<uint32_t>(v);
}

// Each getter is a plain read of the record, so a change by the setters above shows at the next
// call.
#define CM_GETTER(name, item) \
  uint32_t name(void) {       \
    return g_value[item];     \
  }
// Units differ between the getters: the cycle compares the speed test time and the choke time span
// with milliseconds, but takes the retry interval as seconds.
CM_GETTER(cm_max_pipe_num, MAX_PIPE_NUM)
CM_GETTER(cm_max_server_pipe_num, MAX_SERVER_PIPE_NUM)
CM_GETTER(cm_max_peer_pipe_num, MAX_PEER_PIPE_NUM)
CM_GETTER(cm_max_pipe_num_each_server, MAX_PIPE_NUM_EACH_SERVER)
CM_GETTER(cm_max_connecting_pipe_num, MAX_CONNECTING_NUM)
CM_GETTER(cm_max_connecting_server_pipe_num, MAX_CONNECTING_SERVER_PIPE_NUM)
CM_GETTER(cm_max_connecting_peer_pipe_num, MAX_CONNECTING_PEER_PIPE_NUM)
CM_GETTER(cm_max_res_retry_times, MAX_RES_RETRY_TIMES)
CM_GETTER(cm_max_orgin_res_retry_times, MAX_ORGIN_RES_RETRY_TIMES)
CM_GETTER(cm_status_idle_ticks, STATUS_IDLE_TICKS)
CM_GETTER(cm_retry_res_init_score, RETRY_RES_INIT_SCORE)
CM_GETTER(cm_retry_res_score_ratio, RETRY_RES_SCORE_RATIO)
CM_GETTER(cm_is_enable_peer_download, ENABLE_PEER_DOWNLOAD)
CM_GETTER(cm_is_enable_server_download, ENABLE_SERVER_DOWNLOAD)
CM_GETTER(cm_is_enable_http_download, ENABLE_HTTP_DOWNLOAD)
CM_GETTER(cm_is_enable_ftp_download, ENABLE_FTP_DOWNLOAD)
CM_GETTER(cm_is_enable_p2p_download, ENABLE_P2P_DOWNLOAD)
CM_GETTER(cm_is_enable_p2p_tcp, ENABLE_P2P_TCP)
CM_GETTER(cm_is_enable_p2p_same_nat, ENABLE_P2P_SAME_NAT)
CM_GETTER(cm_is_enable_p2p_tcp_broker, ENABLE_P2P_TCP_BROKER)
CM_GETTER(cm_is_enable_p2p_udp_broker, ENABLE_P2P_UDP_BROKER)
CM_GETTER(cm_is_enable_p2p_udt, ENABLE_P2P_UDT)
CM_GETTER(cm_is_enable_punch_hole, ENABLE_P2P_PUNCH_HOLE)
CM_GETTER(cm_is_only_using_origin_server, IS_ONLY_USING_ORIGIN_SERVER)
CM_GETTER(cm_clear_hash_map_speed_ratio, CLEAR_HASH_MAP_SPEED_RATIO)
CM_GETTER(cm_clear_hash_map_ticks, CLEAR_HASH_MAP_TICKS)
CM_GETTER(cm_discard_res_max_use_num, DISCARD_RES_MAX_USE_NUM)
CM_GETTER(cm_discard_res_use_limit, DISCARD_RES_USE_LIMIT)
CM_GETTER(cm_filt_max_speed, FILT_MAX_SPEED)
CM_GETTER(cm_filt_speed, FILT_SPEED)
CM_GETTER(cm_filt_max_speed_time, FILT_MAX_SPEED_TIME)
CM_GETTER(cm_pipe_speed_test_time, PIPE_SPEED_TEST_TIME)
CM_GETTER(cm_pipe_retry_interval_time, PIPE_RETRY_INTERVAL)
CM_GETTER(cm_task_speed_filter_ratio, TASK_SPEED_FILTER_RATIO)
CM_GETTER(cm_pipes_num_low_limit, PIPES_NUM_LOW_LIMIT)
CM_GETTER(cm_need_idle_server_res_num, NEED_IDLE_SERVER_RES_NUM)
CM_GETTER(cm_need_idle_peer_res_num, NEED_IDLE_PEER_RES_NUM)
CM_GETTER(cm_need_retry_peer_res_num, NEED_RETRY_PEER_RES_NUM)
CM_GETTER(cm_refuse_more_res_speed_limit, REFUSE_MORE_RES_SPEED_LIMIT)
CM_GETTER(cm_global_normal_speed_ratio, GLOBAL_NORMAL_SPEED_RATIO)
CM_GETTER(cm_global_task_test_time, GLOBAL_TASK_TEST_TIME)
CM_GETTER(cm_global_dispatch_period, GLOBAL_DISPATCH_PERIOD)
CM_GETTER(cm_global_max_pipe_num, GLOBAL_MAX_PIPE_NUM)
CM_GETTER(cm_global_test_speed_pipe_num, GLOBAL_TEST_SPEED_PIPE_NUM)
CM_GETTER(cm_global_max_filter_pipe_num, GLOBAL_MAX_FILTER_PIPE_NUM)
CM_GETTER(cm_global_pipes_num_low_limit, GLOBAL_PIPES_NUM_LOW_LIMIT)
CM_GETTER(cm_global_max_connecting_pipe_num, GLOBAL_MAX_CONNECTING_PIPE_NUM)
CM_GETTER(cm_is_use_global_strategy, IS_USE_GLOBAL_STRATEGY)
CM_GETTER(cm_choke_res_level_standard, CHOKE_RES_LEVEL_STANDARD)
CM_GETTER(cm_choke_res_time_span, CHOKE_RES_TIME_SPAN)
CM_GETTER(cm_excellent_choke_res_speed, EXCELLENT_CHOKE_RES_SPEED)
CM_GETTER(cm_choke_res_speed_span, CHOKE_RES_SPEED_SPAN)
CM_GETTER(cm_max_res_num, MAX_RES_NUM)
CM_GETTER(cm_min_res_num, MIN_RES_NUM)
CM_GETTER(cm_is_slow_speed_core, IS_SLOW_SPEED_CORE)
CM_GETTER(cm_max_idle_core_ticks, MAX_IDLE_CORE_TICKS)
#undef CM_GETTER
