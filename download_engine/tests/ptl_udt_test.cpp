// The reliable-UDP transport and the transfer layer's lifecycle on a running frame with the
// injected clock: the estimator and window rules as a table, devices against a peer that the
// test plays by hand on a UDP socket, the own super node's pings against the directory fixture,
// and repeated starts and stops.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "frame_fixture.h"
#include "interface/qv_network.h"
#include "loopback_udp.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/ptl_interface.h"
#include "p2p_transfer_layer/ptl_internal.h"
#include "p2p_transfer_layer/tcp/tcp_device.h"
#include "p2p_transfer_layer/udt/udt_define.h"
#include "ptl_directory_server.h"
#include "socket_proxy/socket_proxy.h"
#include "socket_proxy/speed_limit.h"

namespace {
namespace ptl_udt_test {

using qvtest::FrameTest;

// ---- the estimator and the congestion window ----

TEST(UdtRules, RttBackoffAndWindowTable) {
  UDT_RTT rtt;
  udt_rtt_init(&rtt);
  udt_rtt_update(&rtt, 0);  // taken as 1
  EXPECT_EQ(rtt._rto, 30);
  EXPECT_EQ(rtt._variance, 1);
  udt_rtt_init(&rtt);
  udt_rtt_update(&rtt, 10);
  EXPECT_EQ(rtt._rto, 30);
  EXPECT_EQ(rtt._srtt, 0);
  udt_rtt_update(&rtt, 80);  // srtt 10, variance 10 + (80 - 10) / 4 = 27, RTO 10 + 108
  EXPECT_EQ(rtt._srtt, 10);
  EXPECT_EQ(rtt._variance, 27);
  EXPECT_EQ(rtt._rto, 118);
  udt_rtt_update(&rtt, 200000);
  EXPECT_EQ(rtt._rto, 15000);

  const struct {
    int passes;
    uint32_t backoff;
  } backoff[] = {{10, 2}, {11, 4}, {12, 8}, {19, 1024}, {25, 1024}};
  for (const auto &c : backoff) {
    udt_rtt_init(&rtt);
    for (int i = 0; i < c.passes; ++i) udt_rtt_timeout_pass(&rtt);
    EXPECT_EQ(rtt._backoff, c.backoff) << c.passes << " passes";
  }
  udt_rtt_acked_fresh(&rtt);
  EXPECT_EQ(rtt._backoff, 2u);
  EXPECT_EQ(rtt._timeout_passes, 0u);

  UDT_CONGESTION cc;
  udt_cc_init(&cc);
  EXPECT_EQ(udt_cc_window(&cc), UDT_MSS);
  for (int i = 0; i < 400; ++i) udt_cc_grow(&cc);
  EXPECT_EQ(cc._window, 320u * UDT_MSS);  // slow start up to the ceiling
  udt_cc_loss_repeated_ack(&cc);
  EXPECT_EQ(cc._window, 280u * UDT_MSS);
  EXPECT_EQ(cc._threshold, 280u * UDT_MSS);
  udt_cc_grow(&cc);  // at the threshold: MSS * MSS / window
  EXPECT_EQ(cc._window, 280u * UDT_MSS + UDT_MSS / 280u);
  uint32_t before = cc._window;
  udt_cc_loss_timeout(&cc);
  EXPECT_EQ(cc._window, before * 3u / 4u);
  EXPECT_EQ(cc._threshold, before * 7u / 8u);
  udt_cc_grow(&cc);  // below the threshold: one MSS
  EXPECT_EQ(cc._window, before * 3u / 4u + UDT_MSS);
  EXPECT_EQ(udt_cc_window(&cc) % UDT_MSS, 0u);
  udt_cc_init(&cc);
  udt_cc_loss_timeout(&cc);  // floors: threshold 16 MSS, window 1 MSS
  EXPECT_EQ(cc._threshold, 16u * UDT_MSS);
  EXPECT_EQ(cc._window, UDT_MSS);
  EXPECT_EQ(udt_hash_peerid("A"), 0x41u);
  EXPECT_EQ(udt_hash_peerid("AB"), 0x452u);
}

// ---- devices against a hand-played peer ----

struct OwnerLog {
  std::mutex lock;
  std::vector<std::string> events;
  void add(const std::string &e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(e);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(lock);
    return events;
  }
};
OwnerLog g_log;
char g_recv_buffer[64];

int32_t on_connect(ptl_device *, int32_t code) {
  g_log.add("connect " + std::to_string(code));
  return 0;
}
int32_t on_send(ptl_device *, int32_t code, uint32_t len) {
  g_log.add("send " + std::to_string(code) + " " + std::to_string(len));
  return 0;
}
int32_t on_cmd(ptl_device *, int32_t code, uint32_t len) {
  g_log.add("cmd " + std::to_string(code) + " " + std::to_string(len));
  return 0;
}
int32_t on_data(ptl_device *, int32_t code, uint32_t len) {
  g_log.add("data " + std::to_string(code) + " " + std::string(g_recv_buffer, code == 0 ? len : 0));
  return 0;
}
int32_t on_closed(ptl_device *) {
  return 0;
}
const PTL_DEVICE_CALLBACK_TABLE kOwner = {on_connect, on_send, on_cmd, on_data, on_data, on_closed};

const char *kPeerB = "PEERBBBBBBBB003V";
// The answering side of a direct connect takes virtual port 0.
constexpr uint16_t kRemotePort = 0;

// A UDP socket on 127.0.0.1 whose reads give up after 5 s.
int bound_udp(uint16_t *port) {
  int fd = qvtest::bind_loopback_udp(port);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

class PtlFrameTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    ASSERT_EQ(settings_initialize(), 0);
    settings_set_int_item("ptl_setting.udp_port", 0);
    settings_set_int_item("ptl_setting.tcp_port", 0);
    configure();
    qv_set_local_ip(htonl(0x7F000001));
    ptl_set_local_peerid("PEERAAAAAAAA003V");
    ptl_set_bind_ip(htonl(0x7F000001));
    ptl_set_nat_override(0);
    int32_t ret = -1;
    on_frame([&] {
      ret = init_socket_proxy_module();
      if (ret == 0) ret = init_ptl_modular();
    });
    ASSERT_EQ(ret, 0);
    on_frame([&] { layer_port_ = ptl_get_local_udp_port(); });
    peer_ = bound_udp(&peer_port_);
    g_log.events.clear();
  }
  void TearDown() override {
    on_frame([&] {
      if (device_ != nullptr && ptl_close_device(device_) == 0) ptl_destroy_device(device_);
      uninit_ptl_modular();
    });
    int open = 1;
    // The cancels come back from the socket thread: wait for them against a deadline rather
    // than a count of frame round trips, which a loaded machine can outrun.
    auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake;
    while (open != 0 && std::chrono::steady_clock::now() < deadline) {
      on_frame([&] { open = ptl_modular_sockets_open(); });
      if (open != 0) std::this_thread::yield();
    }
    EXPECT_EQ(open, 0);
    on_frame([] { uninit_socket_proxy_module(); });
    FrameTest::TearDown();
    force_close_ptl_modular_res();
    close(peer_);
    qv_set_local_ip(0);
    qv_set_net_type(0);
    settings_uninitialize();
  }
  virtual void configure() {}

  void connect() {
    on_frame([&] {
      ASSERT_EQ(ptl_create_device(&device_, nullptr, &kOwner), 0);
      ASSERT_EQ(ptl_connect(device_, 0x40, nullptr, 0, kPeerB, htonl(0x7F000001), 1, peer_port_),
                0);
    });
  }
  // The next datagram the layer sent to the peer.
  std::string next() {
    char buf[2048];
    ssize_t n = recv(peer_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  void to_layer(const std::string &d, int from = -1) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(layer_port_);
    sendto(from < 0 ? peer_ : from, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to),
           sizeof to);
  }
  static uint32_t u32(const std::string &d, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(d[at + i]);
    return v;
  }
  static uint16_t u16(const std::string &d, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1])
                                                                   << 8);
  }
  // Waits (real time, for the datagram's trip only) until the owner has `count` events.
  std::vector<std::string> events(size_t count) {
    for (int i = 0; i < 500 && g_log.all().size() < count; ++i) {
      usleep(2000);
      settle();
    }
    return g_log.all();
  }
  // Answers the layer's SYN request; the device is then connected. Its first sequence: 1000.
  void handshake() {
    connect();
    std::string syn = next();
    ASSERT_EQ(syn.size(), 33u);
    ASSERT_EQ(syn[4], 6);
    local_port_ = u16(syn, 9);
    layer_seq_ = u32(syn, 17);
    char answer[33];
    udt_build_syn(answer, 1, kRemotePort, local_port_, udt_hash_peerid(kPeerB), 1000,
                  layer_seq_ + 1, 0x50000);
    to_layer(std::string(answer, 33));
    ASSERT_EQ(events(1), std::vector<std::string>{"connect 0"});
    std::string ack = next();
    ASSERT_EQ(ack[4], 17);
    EXPECT_EQ(u32(ack, 21), 1001u);  // the peer's SYN took one
  }
  std::string data_packet(uint32_t seq, uint32_t number, const std::string &payload) {
    char head[33];
    UDT_DATA_CMD d{kRemotePort,
                   local_port_,
                   udt_hash_peerid(kPeerB),
                   seq,
                   layer_seq_ + 1,
                   0x50000,
                   static_cast<uint32_t>(payload.size()),
                   number,
                   nullptr};
    udt_write_data_header(head, &d);
    return std::string(head, 33) + payload;
  }
  std::string ctrl(uint8_t type) {
    char d[13];
    udt_build_ctrl(d, type, kRemotePort, local_port_, udt_hash_peerid(kPeerB));
    return std::string(d, 13);
  }

  ptl_device *device_ = nullptr;
  int peer_ = -1;
  uint16_t peer_port_ = 0;
  uint16_t layer_port_ = 0;
  uint16_t local_port_ = 0;
  uint32_t layer_seq_ = 0;
};

TEST_F(PtlFrameTest, SynNobodyAnswersFailsAfterTenRetries) {
  connect();
  int syns = 0;
  EXPECT_EQ(next()[4], 6);
  ++syns;
  for (int i = 0; i < 10; ++i) {
    advance(4000);
    if (next().size() == 33) ++syns;
  }
  EXPECT_EQ(syns, 11);
  EXPECT_TRUE(g_log.all().empty());
  advance(4000);
  EXPECT_EQ(events(1), std::vector<std::string>{"connect 11279"});  // -1 as the owner sees it
}

TEST_F(PtlFrameTest, ResetFromAnotherPortChangesNothingTheRealOneEndsTheReceive) {
  handshake();
  on_frame([&] { EXPECT_EQ(ptl_recv_cmd(device_, g_recv_buffer, 10, 64), 0); });
  uint16_t stranger_port = 0;
  int stranger = bound_udp(&stranger_port);
  to_layer(ctrl(7), stranger);
  usleep(50000);
  settle();
  EXPECT_EQ(g_log.all().size(), 1u);
  // Still connected: data arrives.
  to_layer(data_packet(1001, 1, "0123456789"));
  EXPECT_EQ(events(2).back(), "cmd 0 10");
  to_layer(ctrl(7));
  EXPECT_EQ(events(3).back(), "cmd 17408 0");
  close(stranger);
}

TEST_F(PtlFrameTest, SilenceFor180SecondsIsReported) {
  handshake();
  for (int i = 0; i < 12; ++i) advance(15000);  // 180,000 ms
  EXPECT_EQ(events(2).back(), "cmd 17508 0");
  bool keepalive = false;
  for (std::string d = next(); !d.empty() && !keepalive; d = next()) keepalive = d[4] == 8;
  EXPECT_TRUE(keepalive);
}

TEST_F(PtlFrameTest, LongCommandIsCutIntoMssPieces) {
  handshake();
  on_frame([&] {
    char *buffer = nullptr;
    uint32_t total = 0;
    // A 3000-byte command buffer: 33 reserved bytes, then 2967 bytes.
    ASSERT_EQ(ptl_malloc_cmd_buffer(device_, &buffer, 2967, &total), 0);
    ASSERT_EQ(total, 3000u);
    memset(buffer + 33, 'x', 2967);
    ASSERT_EQ(ptl_send(device_, buffer, total), 0);
  });
  // The window starts at one MSS: one packet, then two more once it is acknowledged.
  std::string first = next();
  EXPECT_EQ(u32(first, 25), 1407u);
  EXPECT_EQ(u32(first, 13), layer_seq_ + 1);
  UDT_ACK_CMD ack{kRemotePort,    local_port_, udt_hash_peerid(kPeerB),
                  0x50000,        1001,        layer_seq_ + 1 + 1407,
                  u32(first, 13), 1,           0,
                  nullptr};
  char packet[64];
  udt_build_ack(packet, &ack);
  to_layer(std::string(packet, 37));
  EXPECT_EQ(u32(next(), 25), 1407u);
  EXPECT_EQ(u32(next(), 25), 153u);
  EXPECT_EQ(events(2).back(), "send 0 3000");
}

// A packet is sent again after three acknowledgements that leave the send base where it was;
// an acknowledgement that moves the base, and the acknowledgement fields of the peer's data
// packets, are not repeats.
// The layer's one UDP socket holds several receive windows of datagrams: a peer's burst while
// the engine thread is busy waits in the kernel instead of being dropped. The system caps the
// size at net.core.rmem_max (and reports twice what was set).
TEST_F(PtlFrameTest, UdpSocketBuffersSeveralReceiveWindows) {
  long rmem_max = 0;
  FILE *f = fopen("/proc/sys/net/core/rmem_max", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fscanf(f, "%ld", &rmem_max), 1);
  fclose(f);
  int size = 0;
  socklen_t len = sizeof size;
  on_frame([&] {
    ASSERT_EQ(getsockopt(ptl_get_global_udp_socket(), SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
  });
  EXPECT_GE(size, 2 * std::min<long>(rmem_max, 4 * 1024 * 1024));
}

TEST_F(PtlFrameTest, OnlyAcknowledgementsThatMoveNothingCountAsRepeats) {
  handshake();
  on_frame([&] {
    char *buffer = nullptr;
    uint32_t total = 0;
    ASSERT_EQ(ptl_malloc_cmd_buffer(device_, &buffer, 5 * 1407, &total), 0);
    memset(buffer + 33, 'x', 5 * 1407);
    ASSERT_EQ(ptl_send(device_, buffer, total), 0);
  });
  auto ack_packet = [&](uint32_t ack, uint32_t echo) {
    UDT_ACK_CMD a{kRemotePort, local_port_, udt_hash_peerid(kPeerB), 0x50000, 1001, ack, echo, 1,
                  0,           nullptr};
    char packet[64];
    udt_build_ack(packet, &a);
    return std::string(packet, 37);
  };
  auto head_retransmits = [&] {
    uint32_t n = 99;
    on_frame([&] {
      auto *udt = static_cast<udt_device *>(device_->_device);
      n = udt->_sent._head != nullptr ? udt->_sent._head->_retransmits : 98;
    });
    return n;
  };
  const uint32_t base = layer_seq_ + 1;
  std::string first = next();
  ASSERT_EQ(u32(first, 13), base);
  // The first packet acknowledged: the window grows and the next two leave.
  to_layer(ack_packet(base + 1407, u32(first, 13)));
  ASSERT_EQ(u32(next(), 13), base + 1407);
  ASSERT_EQ(u32(next(), 13), base + 2 * 1407);
  // Data from the peer carrying the same acknowledgement three times, then two acknowledgement
  // packets that move nothing: no packet is sent again.
  for (uint32_t i = 0; i < 3; ++i) {
    char head[33];
    UDT_DATA_CMD d{kRemotePort, local_port_, udt_hash_peerid(kPeerB),
                   1001 + i,    base + 1407, 0x50000,
                   1,           2 + i,       nullptr};
    udt_write_data_header(head, &d);
    to_layer(std::string(head, 33) + std::string(1, 'd'));
  }
  to_layer(ack_packet(base + 1407, 0));
  to_layer(ack_packet(base + 1407, 0));
  // A last data packet behind them: once it is in, the layer has handled all of them.
  char last[33];
  UDT_DATA_CMD d{kRemotePort, local_port_, udt_hash_peerid(kPeerB), 1004, base + 1407, 0x50000, 1,
                 5,           nullptr};
  udt_write_data_header(last, &d);
  to_layer(std::string(last, 33) + std::string(1, 'd'));
  uint32_t received = 0;
  for (int i = 0; i < 2000 && received != 1005; ++i) {
    on_frame([&] { received = static_cast<udt_device *>(device_->_device)->_next_recv_seq; });
    if (received != 1005) usleep(1000);
  }
  ASSERT_EQ(received, 1005u);
  EXPECT_EQ(head_retransmits(), 0u);
  // The third acknowledgement packet that moves nothing sends the head again.
  to_layer(ack_packet(base + 1407, 0));
  std::string again = next();
  while (!again.empty() && again[4] != PTL_ADVANCE_DATA) again = next();  // acks of the data
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(u32(again, 13), base + 1407);
  EXPECT_EQ(head_retransmits(), 1u);
}

TEST_F(PtlFrameTest, OutOfOrderAndDuplicateDataIsDeliveredOnceInOrder) {
  handshake();
  on_frame([&] { EXPECT_EQ(ptl_recv_data(device_, g_recv_buffer, 10, 64), 0); });
  std::string second = data_packet(1006, 2, "world");
  to_layer(second);
  std::string ack = next();  // out of order: acknowledged at once, with packet 2 marked held
  ASSERT_EQ(ack.size(), 38u);
  EXPECT_EQ(u32(ack, 21), 1001u);
  EXPECT_EQ(u32(ack, 29), 1u);
  EXPECT_EQ(u32(ack, 33), 2u);
  EXPECT_EQ(static_cast<uint8_t>(ack[37]), 0x40);
  to_layer(second);
  next();
  to_layer(data_packet(1001, 1, "hello"));
  EXPECT_EQ(events(2).back(), "data 0 helloworld");
}

// Datagrams that arrive together are read and handled by the frame thread in one pass, and
// without a speed limit the frame thread waits for the socket itself: none comes back through a
// receive handed over by the socket thread. Under a download limit every datagram is one receive
// through the limiter, and the socket no longer takes runs whole (a receive the limiter queues is
// counted as one datagram). The bursts land while the frame thread is busy; every packet is
// delivered in order and the last acknowledgement covers them all.
TEST_F(PtlFrameTest, ABurstIsReadByTheFrameThreadInOnePass) {
  handshake();
  const struct {
    int32_t limit_kib;
    uint32_t through_thread;
    int whole;
  } rows[] = {{-1, 0, 1}, {100000, 40, 0}};
  uint32_t seq = 1001, number = 1;
  for (const auto &row : rows) {
    g_log.events.clear();
    on_frame([&] {
      EXPECT_EQ(sl_set_speed_limit(row.limit_kib, -1), 0);
      EXPECT_EQ(ptl_recv_data(device_, g_recv_buffer, 40, 64), 0);
    });
    uint32_t before = 0;
    std::string expected;
    on_frame([&] {
      before = ptl_udp_receives_through_socket_thread();
      for (uint32_t i = 0; i < 40; ++i) {
        std::string payload(1, static_cast<char>('A' + i));
        expected += payload;
        to_layer(data_packet(seq++, number++, payload));
      }
    });
    EXPECT_EQ(events(1).back(), "data 0 " + expected) << row.limit_kib;
    uint32_t through_thread = 0;
    on_frame([&] { through_thread = ptl_udp_receives_through_socket_thread() - before; });
    EXPECT_EQ(through_thread, row.through_thread) << row.limit_kib;
    int whole = -1;
    socklen_t len = sizeof whole;
    on_frame([&] {
      ASSERT_EQ(getsockopt(ptl_get_global_udp_socket(), SOL_UDP, UDP_GRO, &whole, &len), 0);
    });
    EXPECT_EQ(whole, row.whole) << row.limit_kib;
    uint32_t acked = 0;
    while (acked != seq) {
      std::string d = next();
      if (d.empty()) break;
      if (d[4] == 17) acked = u32(d, 21);
    }
    EXPECT_EQ(acked, seq) << row.limit_kib;
  }
}

// A run of equal datagrams that the peer sends as one segmented send (the last one shorter),
// while the owner has no receive waiting and the pool holds only 16 buffers: the layer takes the
// run whole where the system can (and one datagram at a time where it cannot, the second row),
// handles each datagram of it as its own packet, and keeps the datagrams that found no free
// buffer until the owner's receive frees some. Every byte is delivered in order, once, and the
// last acknowledgement covers the run.
class PtlRunsTest : public PtlFrameTest, public ::testing::WithParamInterface<bool> {
 protected:
  void configure() override {
    ptl_udp_take_runs_whole(GetParam());
    settings_set_int_item("ptl_setting.max_udp_buffer_num", 16);
    settings_set_int_item("ptl_setting.min_udp_buffer_num", 2);
  }
  void TearDown() override {
    PtlFrameTest::TearDown();
    ptl_udp_take_runs_whole(true);
  }
};

TEST_P(PtlRunsTest, ARunIsHandledDatagramByDatagramWithNothingLost) {
  handshake();
  std::vector<std::string> packets;
  std::string expected;
  uint32_t seq = 1001;
  for (uint32_t i = 0; i < 31; ++i) {
    // 30 packets of 2 bytes, then one of 1 byte: a shorter datagram that ends the run.
    std::string payload = i < 30 ? std::string{static_cast<char>('A' + i % 26),
                                               static_cast<char>('a' + i % 26)}
                                 : std::string("!");
    packets.push_back(data_packet(seq, 1 + i, payload));
    seq += static_cast<uint32_t>(payload.size());
    expected += payload;
  }
  uint32_t runs_before = 0;
  on_frame([&] { runs_before = ptl_udp_runs_received_whole(); });
  // One segmented send: the system cuts it into the same datagrams unless the receiver takes
  // it whole.
  std::string run;
  for (const std::string &p : packets) run += p;
  ASSERT_EQ(qvtest::send_segmented(peer_, htonl(INADDR_LOOPBACK), htons(layer_port_), run,
                                   static_cast<uint16_t>(packets[0].size())),
            static_cast<long>(run.size()));
  // The buffers fill with the run's first packets, held for the owner; the rest wait.
  uint32_t acked = 0;
  while (acked < 1001u + 28u) {
    std::string d = next();
    if (d.empty()) break;
    if (d[4] == 17) acked = u32(d, 21);
  }
  ASSERT_GE(acked, 1001u + 28u);
  ASSERT_LT(acked, seq);
  usleep(20000);
  settle();
  on_frame([&] {
    EXPECT_EQ(ptl_recv_data(device_, g_recv_buffer, static_cast<uint32_t>(expected.size()), 64),
              0);
  });
  EXPECT_EQ(events(2).back(), "data 0 " + expected);
  advance(1000);  // the last packet's acknowledgement falls due
  while (acked != seq) {
    std::string d = next();
    if (d.empty()) break;
    if (d[4] == 17) acked = u32(d, 21);
  }
  EXPECT_EQ(acked, seq);
  uint32_t runs = 0;
  on_frame([&] { runs = ptl_udp_runs_received_whole() - runs_before; });
  if (GetParam()) {
    EXPECT_EQ(runs, 1u);
  } else {
    EXPECT_EQ(runs, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(WholeOrOneByOne, PtlRunsTest, ::testing::Bool());

// ---- the own super node ----

// ---- the TCP device's read-ahead, against a peer played on a plain socket ----

// An owner that reads length-prefixed records (4 bytes of length, then the record) one exact
// receive at a time, as the peer pipe reads commands, and notes how deeply its callbacks nest.
struct RecordReader {
  ptl_device *device = nullptr;
  char head[4];
  std::vector<char> body;
  std::string got;
  std::vector<std::string> errors;
  int records = 0;
  int close_after = -1;  // closes the device inside the callback of this record
  int depth = 0;
  int deepest = 0;
  bool closed_inside = false;
  std::vector<std::string> sends;  // the send callbacks: the length, or the error
  bool sending = false;            // inside ptl_send
  bool send_inside_call = false;
  bool answer = false;  // each record is answered with a 4-byte send from its callback
  std::string order;    // 'r' for each record received, 's' for each send completed

  void send_answer(ptl_device *d) {
    char *buffer = nullptr;
    uint32_t total = 0;
    ASSERT_EQ(ptl_malloc_cmd_buffer(d, &buffer, 4, &total), 0);
    memcpy(buffer, "ans", 4);
    EXPECT_EQ(ptl_send(d, buffer, total), 0);
  }

  int32_t next_head() { return ptl_recv_cmd(device, head, 4, 4); }
  static RecordReader &of(ptl_device *d) { return *static_cast<RecordReader *>(d->_user_data); }
  static int32_t on_head(ptl_device *d, int32_t code, uint32_t) {
    RecordReader &r = of(d);
    r.deepest = std::max(r.deepest, ++r.depth);
    if (code != 0) {
      r.errors.push_back("head " + std::to_string(code));
    } else {
      uint32_t len = static_cast<uint8_t>(r.head[0]) | static_cast<uint8_t>(r.head[1]) << 8;
      r.body.resize(len);
      EXPECT_EQ(ptl_recv_data(d, r.body.data(), len, len), 0);
    }
    --r.depth;
    return 0;
  }
  static int32_t on_body(ptl_device *d, int32_t code, uint32_t len) {
    RecordReader &r = of(d);
    r.deepest = std::max(r.deepest, ++r.depth);
    if (code != 0) {
      r.errors.push_back("body " + std::to_string(code));
    } else {
      r.got.append(r.body.data(), len);
      if (r.answer) {
        r.order += 'r';
        r.send_answer(d);
      }
      if (++r.records == r.close_after) {
        EXPECT_EQ(ptl_close_device(d), 0);  // nothing is outstanding: closed at once
        ptl_destroy_device(d);
        r.device = nullptr;
        r.closed_inside = true;
      } else {
        EXPECT_EQ(r.next_head(), 0);
      }
    }
    --r.depth;
    return 0;
  }
  static int32_t on_connect(ptl_device *d, int32_t code) {
    of(d).errors.push_back("connect " + std::to_string(code));
    return 0;
  }
  static int32_t on_send(ptl_device *d, int32_t code, uint32_t len) {
    RecordReader &r = of(d);
    if (r.sending) r.send_inside_call = true;
    if (r.answer) r.order += 's';
    r.sends.push_back(code == 0 ? std::to_string(len) : "error " + std::to_string(code));
    return 0;
  }
  static int32_t on_closed(ptl_device *d) {
    ptl_destroy_device(d);
    return 0;
  }
};
const PTL_DEVICE_CALLBACK_TABLE kReader = {RecordReader::on_connect, RecordReader::on_send,
                                           RecordReader::on_head,    RecordReader::on_body,
                                           RecordReader::on_body,    RecordReader::on_closed};

class PtlTcpTest : public PtlFrameTest {
 protected:
  void SetUp() override {
    PtlFrameTest::SetUp();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    on_frame([&] {
      ASSERT_EQ(ptl_create_device(&reader_.device, &reader_, &kReader), 0);
      // A public peer without the new reliable UDP: a direct TCP connection.
      ASSERT_EQ(ptl_connect(reader_.device, 0x00, nullptr, 0, kPeerB, htonl(INADDR_LOOPBACK),
                            ntohs(a.sin_port), 1),
                0);
    });
    timeval tv{20, 0};
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    peer_tcp_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_tcp_, 0);
    ASSERT_TRUE(wait_frame([&] { return !reader_.errors.empty(); }));
    on_frame([&] {
      ASSERT_EQ(reader_.errors, std::vector<std::string>{"connect 0"});
      reader_.errors.clear();
    });
  }
  void TearDown() override {
    on_frame([&] {
      if (reader_.device != nullptr && ptl_close_device(reader_.device) == 0) {
        ptl_destroy_device(reader_.device);
      }
      reader_.device = nullptr;
    });
    if (peer_tcp_ >= 0) close(peer_tcp_);
    close(listener_);
    PtlFrameTest::TearDown();
  }
  // Checks cond on the frame thread until it holds, against a generous real-time deadline.
  bool wait_frame(const std::function<bool()> &cond) {
    auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake;
    bool ok = false;
    while (!ok && std::chrono::steady_clock::now() < deadline) {
      on_frame([&] { ok = cond(); });
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ok;
  }
  // Reads what the device sent until *into is full (20 s at most without a byte): the bytes read.
  size_t read_peer(std::string *into) {
    timeval tv{20, 0};
    setsockopt(peer_tcp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t have = 0;
    while (have < into->size()) {
      ssize_t n = read(peer_tcp_, &(*into)[have], into->size() - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    return have;
  }
  // Records of lengths 1 to 300 as one stream; the bodies alone in *bodies.
  static std::string records(int count, std::string *bodies) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      uint32_t len = 1 + static_cast<uint32_t>(i * 37 % 300);
      std::string body(len, static_cast<char>('a' + i % 26));
      body[0] = static_cast<char>(i);
      out.push_back(static_cast<char>(len & 0xFF));
      out.push_back(static_cast<char>(len >> 8));
      out.append(2, '\0');
      out += body;
      *bodies += body;
    }
    return out;
  }

  RecordReader reader_;
  int listener_ = -1;
  int peer_tcp_ = -1;
};

// Many records arriving in one burst are served from the read-ahead one exact receive after the
// other, in order and whole, each callback called from the loop (never nested in another).
TEST_F(PtlTcpTest, BurstOfRecordsIsServedInOrderWithoutNestedCallbacks) {
  std::string bodies;
  std::string stream = records(400, &bodies);
  on_frame([&] { ASSERT_EQ(reader_.next_head(), 0); });
  ASSERT_EQ(write(peer_tcp_, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  ASSERT_TRUE(wait_frame([&] { return reader_.records == 400 || !reader_.errors.empty(); }));
  on_frame([&] {
    EXPECT_TRUE(reader_.errors.empty());
    EXPECT_EQ(reader_.got, bodies);
    EXPECT_EQ(reader_.deepest, 1);
  });
}

// An owner that answers each command from its callback, as a peer pipe asks for the next unit on
// each unit received, has that answer's send completed before the next command buffered behind it
// is handed over: each answer leaves as its command is read, not after the whole burst.
TEST_F(PtlTcpTest, AnswerSentFromACallbackCompletesBeforeTheNextBufferedRecord) {
  std::string bodies;
  std::string stream = records(20, &bodies);
  // Written before the first receive is asked for, the whole burst comes in the device's first
  // read and every record after the first lies buffered when the one before it is answered.
  ASSERT_EQ(write(peer_tcp_, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  on_frame([&] {
    reader_.answer = true;
    ASSERT_EQ(reader_.next_head(), 0);
  });
  std::string answers(20 * 4, '\0');
  EXPECT_EQ(read_peer(&answers), answers.size());
  ASSERT_TRUE(wait_frame([&] { return reader_.order.size() == 40 || !reader_.errors.empty(); }));
  on_frame([&] {
    EXPECT_TRUE(reader_.errors.empty());
    EXPECT_EQ(reader_.got, bodies);
    std::string alternating;
    for (int i = 0; i < 20; ++i) alternating += "rs";
    EXPECT_EQ(reader_.order, alternating);
    EXPECT_EQ(reader_.deepest, 1);
  });
}

// Small commands leave at once: Nagle's rule is off on the device's socket, so a request is not
// held back until the peer acknowledges the one before it.
TEST_F(PtlTcpTest, SocketSendsSmallCommandsWithoutDelay) {
  on_frame([&] {
    int value = 0;
    socklen_t len = sizeof value;
    auto *tcp = static_cast<tcp_device *>(reader_.device->_device);
    ASSERT_EQ(getsockopt(tcp->_sock, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
    EXPECT_NE(value, 0);
  });
}

// A send completes through the owner's callback after the call, never inside it, with the length
// given: a small command the socket takes whole at once, and a large one of which the socket takes
// a part at once and the socket thread the rest. The peer reads every byte in order.
TEST_F(PtlTcpTest, SendsCompleteAfterTheCallWithEveryByteInOrder) {
  const std::string small(56, 'r');
  std::string large(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  int size = 64 * 1024;
  setsockopt(peer_tcp_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  auto send = [&](const std::string &bytes, uint32_t queued) {
    on_frame([&] {
      auto *tcp = static_cast<tcp_device *>(reader_.device->_device);
      setsockopt(tcp->_sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      char *buffer = nullptr;
      uint32_t total = 0;
      ASSERT_EQ(ptl_malloc_cmd_buffer(reader_.device, &buffer, static_cast<uint32_t>(bytes.size()),
                                      &total),
                0);
      ASSERT_EQ(total, bytes.size());
      memcpy(buffer, bytes.data(), bytes.size());
      reader_.sending = true;
      EXPECT_EQ(ptl_send(reader_.device, buffer, total), 0);
      reader_.sending = false;
      EXPECT_EQ(tcp->_sends_queued, queued);
    });
  };
  send(small, 0);
  ASSERT_TRUE(wait_frame([&] { return !reader_.sends.empty(); }));
  send(large, 1);
  std::string got(small.size() + large.size(), '\0');
  ASSERT_EQ(read_peer(&got), got.size());
  EXPECT_TRUE(got == small + large);
  ASSERT_TRUE(wait_frame([&] { return reader_.sends.size() == 2; }));
  on_frame([&] {
    EXPECT_FALSE(reader_.send_inside_call);
    EXPECT_EQ(reader_.sends, (std::vector<std::string>{"56", std::to_string(large.size())}));
  });
}

// The owner closes the device inside a callback while records remain buffered: nothing more
// is called back, and the peer sees the connection end.
TEST_F(PtlTcpTest, CloseInsideACallbackWithBytesBufferedStopsTheCallbacks) {
  std::string bodies;
  std::string stream = records(50, &bodies);
  on_frame([&] {
    reader_.close_after = 5;
    ASSERT_EQ(reader_.next_head(), 0);
  });
  ASSERT_EQ(write(peer_tcp_, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  ASSERT_TRUE(wait_frame([&] { return reader_.closed_inside; }));
  advance(1000);
  on_frame([&] {
    EXPECT_EQ(reader_.records, 5);
    EXPECT_TRUE(reader_.errors.empty());
  });
  timeval tv{20, 0};
  setsockopt(peer_tcp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  EXPECT_EQ(read(peer_tcp_, &c, 1), 0);
}

// Records that arrived before the peer closed are all handed over; the receive after them ends
// with 2249 (closed by the peer).
TEST_F(PtlTcpTest, RecordsBeforeThePeerClosedArriveThenTheReceiveEnds) {
  std::string bodies;
  std::string stream = records(30, &bodies);
  ASSERT_EQ(write(peer_tcp_, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  close(peer_tcp_);
  peer_tcp_ = -1;
  on_frame([&] { ASSERT_EQ(reader_.next_head(), 0); });
  ASSERT_TRUE(wait_frame([&] { return !reader_.errors.empty(); }));
  on_frame([&] {
    EXPECT_EQ(reader_.got, bodies);
    EXPECT_EQ(reader_.errors, std::vector<std::string>{"head 2249"});
  });
}

// A receive keeps the 20 s a whole-length receive of the socket proxy allows, although the
// device reads ahead with partial receives of 10 s each; bytes that come within it end the wait.
TEST_F(PtlTcpTest, ReceiveWaitsTwentySecondsOnTheFrameClock) {
  on_frame([&] { ASSERT_EQ(reader_.next_head(), 0); });
  advance(10000);
  advance(9000);
  on_frame([&] { EXPECT_TRUE(reader_.errors.empty()); });
  std::string bodies;
  std::string stream = records(1, &bodies);
  ASSERT_EQ(write(peer_tcp_, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  ASSERT_TRUE(wait_frame([&] { return reader_.records == 1; }));
  // The next receive gets nothing: it ends after 20 s, not after 10. The first 10 s read's time
  // out comes back from the socket thread; the clock moves on once the device has read again.
  advance(10000);
  ASSERT_TRUE(wait_frame([&] {
    auto *tcp = static_cast<tcp_device *>(reader_.device->_device);
    return tcp->_idle_timeouts == 1 && tcp->_reading;
  }));
  on_frame([&] { EXPECT_TRUE(reader_.errors.empty()); });
  advance(10000);
  ASSERT_TRUE(wait_frame([&] { return !reader_.errors.empty(); }));
  on_frame([&] { EXPECT_EQ(reader_.errors, std::vector<std::string>{"head -1"}); });
}

class PtlSuperNodeTest : public PtlFrameTest {
 protected:
  void configure() override {
    ASSERT_TRUE(server_.start());
    settings_set_str_item("p2p_setting.net_server_addr", "127.0.0.1");
    settings_set_int_item("p2p_setting.net_server_port", server_.directory_port());
    qv_set_net_type(QV_NET_TYPE_WIFI);
  }
  // Waits (real time, for the datagrams' trips only) until the count reaches n.
  template <typename F>
  bool until(F count, int n) {
    for (int i = 0; i < 10000 && count() < n; ++i) {
      usleep(2000);
      settle();
    }
    return count() >= n;
  }
  qvtest::PtlDirectoryServer server_;
};

TEST_F(PtlSuperNodeTest, PingsEvery45SecondsAndLeavesWhenUnanswered) {
  auto pings = [&] { return server_.pings(); };
  auto unanswered = [&] {
    uint32_t n = 0;
    on_frame([&] { n = ptl_mysn_unanswered_pings(); });
    return static_cast<int>(n);
  };
  auto answered = [&] { return unanswered() == 0 ? 1 : 0; };
  // The server counts a ping before its answer has come back through the layer's socket thread,
  // which a loaded machine may run well after the frame thread's next expiry: the clock moves on
  // only once the layer has taken the answer.
  ASSERT_TRUE(until(pings, 1));
  ASSERT_TRUE(until(answered, 1));
  EXPECT_EQ(server_.registrations(), 1);
  advance(45000);
  ASSERT_TRUE(until(pings, 2));
  ASSERT_TRUE(until(answered, 1));
  server_.set_answer_pings(false);
  for (int i = 0; i < 4; ++i) {
    advance(45000);
    ASSERT_TRUE(until(pings, 3 + i));
    EXPECT_EQ(unanswered(), 1 + i);
  }
  EXPECT_EQ(server_.leaving_registrations(), 0);
  // The fifth unanswered expiry leaves the node, and the new super node is pinged at once.
  advance(45000);
  ASSERT_TRUE(until([&] { return server_.leaving_registrations(); }, 1));
  ASSERT_TRUE(until(pings, 7));
}

// ---- starts and stops ----

int count_fds() {
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

bool can_bind(int type, uint16_t port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

class PtlCycleTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    ASSERT_EQ(stop_asyn_frame(), 0);  // each round starts its own frame
    ASSERT_EQ(settings_initialize(), 0);
    settings_set_int_item("ptl_setting.udp_port", 0);
    settings_set_int_item("ptl_setting.tcp_port", 0);
    ptl_set_bind_ip(htonl(0x7F000001));
  }
  void TearDown() override {
    settings_uninitialize();
    ASSERT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
    FrameTest::TearDown();
  }
};

TEST_F(PtlCycleTest, TwentyStartsAndStopsLeaveNoDescriptorOpen) {
  int baseline = -1;
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
    if (baseline < 0) baseline = count_fds();
    uint16_t udp = 0, tcp = 0;
    int32_t ret = -1;
    on_frame([&] {
      ret = init_socket_proxy_module();
      if (ret == 0) ret = init_ptl_modular();
      udp = ptl_get_local_udp_port();
      tcp = ptl_get_local_tcp_port();
    });
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(count_fds(), baseline + 2);
    int open = 1;
    on_frame([&] { uninit_ptl_modular(); });
    // The cancels come back from the socket thread: wait for them against a deadline rather
    // than a count of frame round trips, which a loaded machine can outrun.
    auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake;
    while (open != 0 && std::chrono::steady_clock::now() < deadline) {
      on_frame([&] { open = ptl_modular_sockets_open(); });
      if (open != 0) std::this_thread::yield();
    }
    on_frame([] { uninit_socket_proxy_module(); });
    ASSERT_EQ(stop_asyn_frame(), 0);
    force_close_ptl_modular_res();
    EXPECT_EQ(open, 0);
    EXPECT_TRUE(can_bind(SOCK_DGRAM, udp)) << "round " << round;
    EXPECT_TRUE(can_bind(SOCK_STREAM, tcp)) << "round " << round;
    ASSERT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(count_fds(), baseline) << "round " << round;
    ASSERT_EQ(stop_asyn_frame(), 0);
  }
}

}  // namespace ptl_udt_test
}  // namespace
