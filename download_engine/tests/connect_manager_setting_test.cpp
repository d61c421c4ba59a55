// The connect managers' settings by network type, from an empty or a filled store.
#include "connect_manager/connect_manager_setting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/qv_os.h"
#include "common/settings.h"
#include "connect_manager/connect_manager.h"
#include "interface/qv_network.h"

namespace {
namespace connect_manager_setting_test {

// Checks which limits the connect manager settings give for a network type and a set of stored
// values. Each table row sets the network type, writes its store entries, initializes the settings
// and compares the getters with the row. A separate test changes the task's pipe limit at run time
// and follows it through a network change and the uninit. Type and store have to be set before the
// init, which is when they are read.
struct SettingCase {
  const char *label;
  int32_t net_type;
  std::vector<std::pair<const char *, int32_t>> store;
  // The rows fill these fields by position, so a field added or moved here must be added or moved
  // in each row too.
  uint32_t max_pipe, connecting, low_limit, speed_test, idle_ticks, global_max, filter_max;
  uint32_t filt_speed, refuse_limit, choke_speed, udt, p2p, task_test;
};

// Also used by a plain TEST_F, which has no parameter and must not call GetParam().
class SettingTest : public ::testing::TestWithParam<SettingCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(vz_os_init(), 0);
    settings_initialize();
  }
  void TearDown() override {
    // Must bear a second call: TaskMaxPipeByNetworkType has already uninitialized the settings
    // when it gets here.
    cm_uninit_connect_manager_setting();
    // The network type is not part of the settings store, so a row such as no_network has to be
    // undone by hand.
    qv_set_net_type(QV_NET_TYPE_WIFI);
    settings_uninitialize();
    vz_os_uninit();
  }
};

TEST_P(SettingTest, ByNetworkType) {
  const SettingCase &c = GetParam();
  qv_set_net_type(c.net_type);
  // An empty list writes nothing, which leaves the defaults to be tested.
  for (auto &[key, value] : c.store) settings_set_int_item(key, value);
  ASSERT_EQ(cm_init_connect_manager_setting(), 0);
  // One expected number serves the total, server and peer limits. In store_overridden the stored
  // 30 is ignored and all three still read 6.
  EXPECT_EQ(cm_max_pipe_num(), c.max_pipe);
  EXPECT_EQ(cm_max_server_pipe_num(), c.max_pipe);
  EXPECT_EQ(cm_max_peer_pipe_num(), c.max_pipe);
  EXPECT_EQ(cm_max_connecting_pipe_num(), c.connecting);
  EXPECT_EQ(cm_max_connecting_server_pipe_num(), c.connecting);
  EXPECT_EQ(cm_max_connecting_peer_pipe_num(), c.connecting);
  // A stored 1 is kept as 1, below the 2 that the other rows get.
  EXPECT_EQ(cm_pipes_num_low_limit(), c.low_limit);
  EXPECT_EQ(cm_pipe_speed_test_time(), c.speed_test);
  EXPECT_EQ(cm_status_idle_ticks(), c.idle_ticks);
  // In the rows the filter limit is a third of the global one, rounded down: 64 goes with 21, and
  // 10 with 3.
  EXPECT_EQ(cm_global_max_pipe_num(), c.global_max);
  EXPECT_EQ(cm_global_max_filter_pipe_num(), c.filter_max);
  // Expectations written as literals, here and below, hold for every row whatever the network type
  // or store.
  EXPECT_EQ(cm_global_test_speed_pipe_num(), 1u);
  EXPECT_EQ(cm_is_use_global_strategy(), 0u);
  // Unlike the pipe limits, this one takes the stored value: 5000 in store_overridden instead of
  // 40960.
  EXPECT_EQ(cm_filt_speed(), c.filt_speed);
  EXPECT_EQ(cm_refuse_more_res_speed_limit(), c.refuse_limit);
  EXPECT_EQ(cm_excellent_choke_res_speed(), c.choke_speed);
  // Four switches share one expected value: on for Wi-Fi and cellular, off without a network.
  // Plain TCP stays on even then.
  EXPECT_EQ(cm_is_enable_p2p_udt(), c.udt);
  EXPECT_EQ(cm_is_enable_punch_hole(), c.udt);
  EXPECT_EQ(cm_is_enable_p2p_tcp_broker(), c.udt);
  EXPECT_EQ(cm_is_enable_p2p_udp_broker(), c.udt);
  EXPECT_EQ(cm_is_enable_p2p_tcp(), 1u);
  // Follows system.p2p_mode together with the network: mode 1 turns it off on cellular but not on
  // Wi-Fi, mode 2 turns it off on Wi-Fi as well. The switches above keep their value in both
  // modes.
  EXPECT_EQ(cm_is_enable_p2p_download(), c.p2p);
  EXPECT_EQ(cm_global_task_test_time(), c.task_test);
  EXPECT_EQ(cm_max_res_num(), 400u);
  EXPECT_EQ(cm_min_res_num(), 20u);
  EXPECT_EQ(cm_cdn_res_num(), 6u);
}

// After the store, the numbers follow the field order from max_pipe to task_test. Wi-Fi and
// cellular give the same values with an empty store; without a network the speed test time goes
// from 8000 to 200000 and the global limit from 64 to 10. The label becomes part of the test name,
// so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingTest,
    ::testing::Values(
        SettingCase{"wifi_empty_store",
                    QV_NET_TYPE_WIFI,
                    {},
                    6,
                    6,
                    2,
                    8000,
                    999999,
                    64,
                    21,
                    40960,
                    2097152,
                    30720,
                    1,
                    1,
                    60000},
        SettingCase{"cellular_empty_store",
                    QV_NET_TYPE_CELLULAR,
                    {},
                    6,
                    6,
                    2,
                    8000,
                    999999,
                    64,
                    21,
                    40960,
                    2097152,
                    30720,
                    1,
                    1,
                    60000},
        SettingCase{
            "no_network", 0, {}, 6, 6, 2, 200000, 9999999, 10, 3, 2048, 15360, 6144, 0, 1, 600000},
        // Stored values of the overridden keys are ignored; a low limit under 2 survives.
        SettingCase{"store_overridden",
                    QV_NET_TYPE_WIFI,
                    {{"connect_manager.max_pipe_num", 30},
                     {"connect_manager.pipes_num_low_limit", 1},
                     {"connect_manager.filt_speed", 5000}},
                    6,
                    6,
                    1,
                    8000,
                    999999,
                    64,
                    21,
                    5000,
                    2097152,
                    30720,
                    1,
                    1,
                    60000},
        SettingCase{"p2p_mode_1_cellular",
                    QV_NET_TYPE_CELLULAR,
                    {{"system.p2p_mode", 1}},
                    6,
                    6,
                    2,
                    8000,
                    999999,
                    64,
                    21,
                    40960,
                    2097152,
                    30720,
                    1,
                    0,
                    60000},
        SettingCase{"p2p_mode_1_wifi",
                    QV_NET_TYPE_WIFI,
                    {{"system.p2p_mode", 1}},
                    6,
                    6,
                    2,
                    8000,
                    999999,
                    64,
                    21,
                    40960,
                    2097152,
                    30720,
                    1,
                    1,
                    60000},
        SettingCase{"p2p_mode_2_wifi",
                    QV_NET_TYPE_WIFI,
                    {{"system.p2p_mode", 2}},
                    6,
                    6,
                    2,
                    8000,
                    999999,
                    64,
                    21,
                    40960,
                    2097152,
                    30720,
                    1,
                    0,
                    60000}),
    [](const auto &info) { return std::string(info.param.label); });

// Asks for 128 pipes and gets the limit of the network type: 64 on Wi-Fi, 10 without a network,
// the same numbers as global_max in the table.
TEST_F(SettingTest, TaskMaxPipeByNetworkType) {
  qv_set_net_type(QV_NET_TYPE_WIFI);
  ASSERT_EQ(cm_init_connect_manager_setting(), 0);
  ASSERT_EQ(cm_set_task_max_pipe(128), 0);
  EXPECT_EQ(cm_max_pipe_num(), 64u);
  EXPECT_EQ(cm_max_server_pipe_num(), 64u);
  EXPECT_EQ(cm_max_peer_pipe_num(), 64u);
  // Only the three pipe limits are raised; the connecting limit and the low limit keep their
  // values from the init.
  EXPECT_EQ(cm_max_connecting_pipe_num(), 6u);
  EXPECT_EQ(cm_pipes_num_low_limit(), 2u);
  // The limited value 64 is written back to the store, not the 128 asked for.
  for (const char *key : {"connect_manager.max_pipe_num", "connect_manager.max_server_pipe_num",
                          "connect_manager.max_peer_pipe_num"}) {
    // Starts at 0, so a 64 can only have come from the store.
    int32_t v = 0;
    settings_get_int_item(key, &v);
    EXPECT_EQ(v, 64) << key;
  }
  // A cellular or Wi-Fi change is read at the next start; the limit follows the present type.
  qv_set_net_type(0);
  // No new init runs in between, so the 10 shows that the call looks up the network type itself.
  ASSERT_EQ(cm_set_task_max_pipe(128), 0);
  EXPECT_EQ(cm_max_pipe_num(), 10u);
  // A new read without a network would have given 200000, as in the no_network row.
  EXPECT_EQ(cm_pipe_speed_test_time(), 8000u) << "read once per engine start";
  cm_uninit_connect_manager_setting();
  // After the uninit the getter answers 0, neither the last limit of 10 nor the default of 6.
  EXPECT_EQ(cm_max_pipe_num(), 0u);
}

}  // namespace connect_manager_setting_test
}  // namespace
