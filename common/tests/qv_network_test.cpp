/*
 * Tests peer id, local address, reachability, private address ranges, capability word, connection
 * status and proxy choice without depending on the machine's network. The Network fixture makes
 * fake_interfaces the interface source, so a test describes its machine by filling g_fake with
 * entries built by itf. The network code keeps results between calls, so SetUp and TearDown reset
 * it, and several tests check just when a kept value is dropped. One test outside the fixture uses
 * the machine's own interfaces.
 */
#include "interface/qv_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

// Global because the interface source is a plain function pointer and gets no context to find a
// list by.
std::vector<QV_NET_INTERFACE> g_fake;

int32_t fake_interfaces(QV_NET_INTERFACE *list, int32_t capacity, int32_t *count) {
  int32_t n = 0;
  for (const QV_NET_INTERFACE &itf : g_fake) {
    // Stops at the caller's capacity, and *count then tells how many entries were filled in.
    if (n == capacity) break;
    list[n++] = itf;
  }
  *count = n;
  return 0;
}

// A null address or mask becomes 0, and an empty mac leaves _has_mac at 0. Any other mac must have
// at least six bytes, because six are copied.
QV_NET_INTERFACE itf(const char *name, const char *addr, const char *mask, std::vector<uint8_t> mac,
                     bool running = true, bool loopback = false) {
  QV_NET_INTERFACE i{};
  // The structure was zeroed above, so copying at most one byte less than the field leaves a
  // terminator.
  strncpy(i._name, name, sizeof(i._name) - 1);
  i._is_up_running = running;
  i._is_loopback = loopback;
  i._addr = addr != nullptr ? inet_addr(addr) : 0;
  i._netmask = mask != nullptr ? inet_addr(mask) : 0;
  if (!mac.empty()) {
    memcpy(i._mac, mac.data(), 6);
    i._has_mac = 1;
  }
  return i;
}

std::string peerid(int32_t *result) {
  // 16 characters of id plus a terminator; zeroing also covers results that fill less.
  char id[17] = {};
  *result = get_peerid(id, sizeof(id));
  return id;
}

// Every test runs on a fake interface list and a fresh network state.
class Network : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is emptied and the fake source set before the state is reset, so nothing kept from
    // an earlier test or the actual machine is carried in. -1 means no override.
    g_fake.clear();
    qv_set_interface_source(fake_interfaces);
    qv_uninit_network();
    qv_set_reachability_override(-1);
  }
  void TearDown() override {
    qv_set_interface_source(nullptr);
    qv_uninit_network();
    qv_set_reachability_override(-1);
    qv_set_carrier_gateways(inet_addr("10.0.0.172"), inet_addr("10.0.0.200"), 0);
  }
};

// Needs a machine with a usable MAC address: the id is its 12 hex digits in upper case followed by
// "003V".
TEST(PeerIdOnThisMachine, ComesFromARealMacAddress) {
  qv_set_interface_source(nullptr);
  int32_t r = 0;
  std::string id = peerid(&r);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9A-F]{12}003V$"))) << id;
}

TEST_F(Network, PeerIdFallsBackUntilAMacAppears) {
  int32_t r = 0;
  EXPECT_EQ(peerid(&r), "XXXXXXXXXXXX003V");
  EXPECT_EQ(r, QV_ERR_NO_PEERID);
  // Asking again gives the same error, so the fallback is not kept as a valid id and a later call
  // can still find an address.
  EXPECT_EQ(peerid(&r), "XXXXXXXXXXXX003V");
  EXPECT_EQ(r, QV_ERR_NO_PEERID);
  char mac[6];
  int32_t len = 6;
  EXPECT_EQ(get_physical_address(mac, &len), QV_ERR_NO_MAC);

  // Five entries come before eth0 and none may supply the id, the loopback and the stopped
  // interface among them. eth1 would come later, but the first acceptable entry wins. eth0's bytes
  // a4 bb 6d 01 fe 9c become "A4BB6D01FE9C".
  g_fake.push_back(itf("lo", "127.0.0.1", "255.0.0.0", {0x02, 0, 0, 0, 0, 0x01}, true, true));
  g_fake.push_back(itf("en1", nullptr, nullptr, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  g_fake.push_back(itf("eth9", nullptr, nullptr, {0, 0, 0, 0x12, 0x34, 0x56}));
  g_fake.push_back(itf("vmnet1", nullptr, nullptr, {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01}));
  g_fake.push_back(itf("down0", nullptr, nullptr, {0x0A, 1, 1, 1, 1, 1}, false));
  g_fake.push_back(
      itf("eth0", "192.168.1.20", "255.255.255.0", {0xa4, 0xbb, 0x6d, 0x01, 0xfe, 0x9c}));
  g_fake.push_back(itf("eth1", nullptr, nullptr, {0x0C, 0, 0, 0, 0, 1}));
  EXPECT_EQ(peerid(&r), "A4BB6D01FE9C003V");
  EXPECT_EQ(r, 0);
  g_fake.clear();  // once valid, the id is kept
  EXPECT_EQ(peerid(&r), "A4BB6D01FE9C003V");
  EXPECT_EQ(r, 0);

  char shortbuf[5];
  // A short buffer gets the first characters and no terminator, so the string below is built with
  // an explicit length.
  EXPECT_EQ(get_peerid(shortbuf, 5), 0);
  EXPECT_EQ(std::string(shortbuf, 5), "A4BB6");
}

TEST_F(Network, LocalAddressAndNetmaskComeFromOneInterface) {
  EXPECT_EQ(qv_get_local_ip(), 0u);
  g_fake.push_back(itf("lo", "127.0.0.1", "255.0.0.0", {}, true, true));
  g_fake.push_back(itf("wlan0", nullptr, nullptr, {1, 2, 3, 4, 5, 6}));  // no IPv4 address
  g_fake.push_back(itf("eth0", "10.1.2.3", "255.255.0.0", {}));
  g_fake.push_back(itf("eth1", "192.168.7.9", "255.255.255.0", {}));
  // lo is passed over as loopback and wlan0 for having no address, so eth0 is the first that
  // counts.
  EXPECT_EQ(qv_get_local_ip(), inet_addr("10.1.2.3"));
  EXPECT_EQ(qv_get_local_netmask(), inet_addr("255.255.0.0"));
  // The netmask is looked up by the current local address, so choosing eth1's address brings
  // eth1's mask. On a cellular network it is 0.
  qv_set_local_ip(inet_addr("192.168.7.9"));
  EXPECT_EQ(qv_get_local_netmask(), inet_addr("255.255.255.0"));
  qv_set_net_type(QV_NET_TYPE_CELLULAR);
  EXPECT_EQ(qv_get_local_netmask(), 0u);
  qv_set_local_ip(0);  // forces a new scan
  // Index 2 is eth0. With the kept address cleared, the new scan finds eth1.
  g_fake.erase(g_fake.begin() + 2);
  EXPECT_EQ(qv_get_local_ip(), inet_addr("192.168.7.9"));
}

TEST_F(Network, Reachability) {
  EXPECT_EQ(qv_get_reachable_net_type(), 0);
  g_fake.push_back(itf("lo", "127.0.0.1", "255.0.0.0", {}, true, true));
  // It has an address but is not running, so it doesn't make the network reachable.
  g_fake.push_back(itf("eth0", "10.0.0.5", "255.0.0.0", {}, false));
  EXPECT_EQ(qv_get_reachable_net_type(), 0);
  g_fake.push_back(itf("eth1", "10.0.0.6", "255.0.0.0", {}));
  EXPECT_EQ(qv_get_reachable_net_type(), QV_NET_TYPE_WIFI);
  qv_set_reachability_override(QV_NET_TYPE_CELLULAR);
  EXPECT_EQ(qv_get_reachable_net_type(), QV_NET_TYPE_CELLULAR);
  qv_set_reachability_override(-1);
  EXPECT_EQ(qv_get_reachable_net_type(), QV_NET_TYPE_WIFI);
}

TEST_F(Network, NatRanges) {
  struct Case {
    const char *addr;
    int32_t nat;
  } cases[] = {{"10.0.0.1", 1},       {"10.255.255.255", 1}, {"11.0.0.1", 0},
               {"172.16.0.0", 1},     {"172.31.255.255", 1}, {"172.32.0.1", 0},
               {"172.15.255.255", 0}, {"192.168.0.1", 1},    {"192.169.0.1", 0},
               {"8.8.8.8", 0}};
  for (const Case &c : cases) EXPECT_EQ(qv_is_in_nat(inet_addr(c.addr)), c.nat) << c.addr;
}

TEST_F(Network, CapabilityWord) {
  g_fake.push_back(itf("eth0", "8.8.4.4", "255.255.255.0", {}));
  EXPECT_EQ(get_peer_capability(), 0x6A);
  g_fake[0] = itf("eth0", "192.168.1.2", "255.255.255.0", {});
  // The public address gave 0x6A; a private one would set the lowest bit. The word is kept,
  // though, so the change shows only after the source is set again.
  EXPECT_EQ(get_peer_capability(), 0x6A);    // computed once
  qv_set_interface_source(fake_interfaces);  // a new source forgets it
  EXPECT_EQ(get_peer_capability(), 0x6B);
  uint8_t w = 0;
  // The seven flags fill the bits from the lowest up: 1, 0, 1, 0, 1, 0, 1 gives 1 + 4 + 16 + 64 =
  // 0x55. That word shares just bit 6 with 0x6A, and is_support_new_udt is the one predicate true
  // for both.
  ASSERT_EQ(set_peer_capability(&w, 1, 0, 1, 0, 1, 0, 1), 0);
  EXPECT_EQ(w, 0x55);
  EXPECT_TRUE(is_nated(w) && is_same_nat(w) && is_cdn(w) && is_support_new_udt(w));
  EXPECT_FALSE(is_nated(0x6A) || is_same_nat(0x6A) || is_cdn(0x6A));
  EXPECT_TRUE(is_support_new_udt(0x6A));
}

int32_t g_callback_calls;
int32_t g_callback_type;
int32_t record_callback(int32_t ap, int32_t result, int32_t type) {
  ++g_callback_calls;
  g_callback_type = type;
  // Mixing both arguments into the return value lets one number check them: 7 * 100 + 0 = 700.
  return ap * 100 + result;
}

TEST_F(Network, StatusFollowsInitialisation) {
  EXPECT_EQ(qv_is_net_ok(), 0);
  EXPECT_EQ(qv_get_network_status(), QV_NET_STATUS_NONE);
  // Without initialisation there is no callback to run, and the given result passes through.
  EXPECT_EQ(qv_check_net_connection_result(42), 42);
  g_callback_calls = 0;
  ASSERT_EQ(qv_init_network(7, record_callback), 0);
  EXPECT_EQ(qv_get_network_status(), QV_NET_STATUS_INITIALISING);
  // The first check after initialisation runs the callback, whose return value replaces the 42,
  // and moves the status to ready. Later checks pass their argument through again.
  EXPECT_EQ(qv_check_net_connection_result(42), 700);
  EXPECT_EQ(g_callback_calls, 1);
  EXPECT_EQ(g_callback_type, QV_NET_TYPE_WIFI);
  EXPECT_EQ(qv_get_network_status(), QV_NET_STATUS_READY);
  EXPECT_EQ(qv_check_net_connection_result(42), 42);  // only once
  qv_set_net_type(QV_NET_TYPE_CELLULAR);
  EXPECT_EQ(qv_is_net_ok(), 1);
  EXPECT_EQ(qv_get_net_type(), QV_NET_TYPE_CELLULAR);
  qv_uninit_network();
  EXPECT_EQ(qv_get_network_status(), QV_NET_STATUS_NONE);
  EXPECT_EQ(qv_get_net_type(), 0);
}

TEST_F(Network, CarrierGatewayIsConfiguration) {
  uint32_t addr = 0;
  uint16_t port = 0;
  qv_set_carrier_gateways(inet_addr("10.0.0.172"), inet_addr("10.0.0.200"), 1);
  qv_set_net_type(QV_NET_TYPE_WAP_FIRST_GATEWAY);
  ASSERT_EQ(qv_get_proxy(&addr, &port), 0);
  EXPECT_EQ(addr, inet_addr("10.0.0.172"));
  EXPECT_EQ(port, 80);
  qv_set_net_type(QV_NET_TYPE_CELLULAR | QV_NET_TYPE_WAP_BIT);
  ASSERT_EQ(qv_get_proxy(&addr, &port), 0);
  EXPECT_EQ(addr, inet_addr("10.0.0.172"));  // chosen once
  qv_set_carrier_gateways(inet_addr("10.0.0.172"), inet_addr("10.0.0.200"), 1);
  ASSERT_EQ(qv_get_proxy(&addr, &port), 0);
  EXPECT_EQ(addr, inet_addr("10.0.0.200"));
  EXPECT_EQ(port, 80);
  // The first gateway is now used although the type has not changed, and the optional last
  // argument replaces port 80. The address is in network byte order, the port in host order.
  qv_set_carrier_gateways(inet_addr("127.0.0.1"), inet_addr("10.0.0.200"), 0, 8080);
  ASSERT_EQ(qv_get_proxy(&addr, &port), 0);
  EXPECT_EQ(addr, inet_addr("127.0.0.1"));
  EXPECT_EQ(port, 8080);
  qv_set_carrier_gateways(inet_addr("10.0.0.172"), inet_addr("10.0.0.200"), 0);
}

}  // namespace
