// The system-event hub: registration order, user data per registration, removal during a raise.
#include "shell/system_event.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Registers plain functions with a system-event hub, raises events and checks who was called, in
// what order and with which data. The listeners append to g_seen, and one of them changes the list
// from inside a raise, for which it needs the hub in a global. The fixture only creates the hub;
// each test calls init itself, because registering fails before that. TearDown uninitialises the
// hub and then destroys it.
struct Seen {
  intptr_t data;
  int32_t v1;
  int32_t v2;
};
std::vector<Seen> g_seen;
system_event *g_hub = nullptr;

int32_t record(system_event_param *p) {
  g_seen.push_back({p->_user_data, p->_value1, p->_value2});
  return 0;
}
int32_t neighbour(system_event_param *p) {
  // Fixed values in place of the event's own, -1 here and -2 in the remover, show which function
  // made the entry.
  g_seen.push_back({p->_user_data, -1, -1});
  return 0;
}
// Removes itself and its neighbour while the raise walks the list.
int32_t remover(system_event_param *p) {
  g_seen.push_back({p->_user_data, -2, -2});
  // Both removals happen while the hub is still calling this function, so the walk must survive
  // losing the current entry and the one after it.
  system_event_unregister_volume(g_hub, remover);
  system_event_unregister_volume(g_hub, neighbour);
  return 0;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    ASSERT_EQ(system_event_create(&g_hub), 0);
  }
  void TearDown() override {
    system_event_uninit(g_hub);
    EXPECT_EQ(system_event_destroy(g_hub), 0);
    g_hub = nullptr;
  }
};

TEST_F(HubTest, LifeCycleAndArguments) {
  EXPECT_EQ(system_event_create(nullptr), -1);
  EXPECT_EQ(system_event_register_network(g_hub, record, 1), -1);  // before init
  ASSERT_EQ(system_event_init(g_hub), 0);
  // A second init without an uninit in between is refused.
  EXPECT_EQ(system_event_init(g_hub), -1);
  EXPECT_EQ(system_event_register_network(g_hub, nullptr, 1), -1);
  EXPECT_EQ(system_event_register_network(nullptr, record, 1), -1);
  // A raise that nobody listens to is a success, not an error.
  EXPECT_EQ(system_event_new_arrival_home_button(g_hub), 0);  // no listeners
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(system_event_destroy(nullptr), -1);
  EXPECT_EQ(system_event_uninit(nullptr), -1);
}

TEST_F(HubTest, EachRegistrationHasItsOwnDataAndOneUnregisterRemovesAll) {
  ASSERT_EQ(system_event_init(g_hub), 0);
  ASSERT_EQ(system_event_register_network(g_hub, record, 11), 0);
  // The same function registered twice is kept as two entries, called in the order of registration
  // with 11 and then 22. Unregistering names only the function and so removes both.
  ASSERT_EQ(system_event_register_network(g_hub, record, 22), 0);
  ASSERT_EQ(system_event_register_hdmi(g_hub, record, 33), 0);
  EXPECT_EQ(system_event_new_arrival_network(g_hub, 1, 2), 0);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].data, 11);
  EXPECT_EQ(g_seen[1].data, 22);
  EXPECT_EQ(g_seen[0].v1, 1);  // previous status first
  EXPECT_EQ(g_seen[0].v2, 2);
  ASSERT_EQ(system_event_unregister_network(g_hub, record), 0);
  g_seen.clear();
  // Nothing may be recorded here, while the HDMI entry of the same function still answers below.
  system_event_new_arrival_network(g_hub, 2, 0);
  EXPECT_TRUE(g_seen.empty());
  system_event_new_arrival_hdmi(g_hub, 1);  // other kinds keep theirs
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].v1, 1);
}

TEST_F(HubTest, ListenerRemovingItselfAndItsNeighbourDuringARaise) {
  ASSERT_EQ(system_event_init(g_hub), 0);
  ASSERT_EQ(system_event_register_volume(g_hub, record, 1), 0);
  ASSERT_EQ(system_event_register_volume(g_hub, remover, 2), 0);
  ASSERT_EQ(system_event_register_volume(g_hub, neighbour, 3), 0);
  ASSERT_EQ(system_event_register_volume(g_hub, record, 4), 0);
  float half = 0.5f;
  int32_t bits = 0;
  // The volume travels as the bits of a float in an int32_t; 0.5f is 0x3F000000. memcpy takes the
  // bits over without converting the value to 0.
  memcpy(&bits, &half, sizeof bits);
  EXPECT_EQ(system_event_new_arrival_volume(g_hub, bits), 0);
  // The calls are those with data 1, 2 and 4: the third entry was removed before its turn, and the
  // walk still goes on to the fourth.
  ASSERT_EQ(g_seen.size(), 3u);  // the removed neighbour is not called
  EXPECT_EQ(g_seen[0].v1, 0x3F000000);
  EXPECT_EQ(g_seen[1].data, 2);
  EXPECT_EQ(g_seen[2].data, 4);
  g_seen.clear();
  system_event_new_arrival_volume(g_hub, bits);
  // The remover is gone too, so only the two plain listeners are left.
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].data, 1);
  EXPECT_EQ(g_seen[1].data, 4);
}

}  // namespace
