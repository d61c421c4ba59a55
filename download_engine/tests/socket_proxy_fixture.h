// The socket proxy started on a running frame (qvtest::FrameTest), with the engine's settings
// store, an injected seconds clock, a resolver seam that answers test names, and a log of the
// proxy's callbacks that the test thread waits on.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asyn_frame/dns_cache.h"
#include "asyn_frame/dns_reactor.h"
#include "common/settings.h"
#include "frame_fixture.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "socket_proxy/socket_proxy.h"
#include "socket_proxy/socket_proxy_dns.h"
#include "socket_proxy/speed_limit.h"

namespace qvtest {

// One callback of the proxy.
struct ProxyEvent {
  int32_t err;
  uint32_t pending;
  uint32_t bytes;
  int32_t new_sock;
};

// Callbacks recorded by tag (the user pointer is the tag's address).
class ProxyLog {
 public:
  static ProxyLog &get() {
    static ProxyLog log;
    return log;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
  }
  void add(const void *tag, const ProxyEvent &event) {
    std::lock_guard<std::mutex> guard(lock_);
    events_[tag].push_back(event);
    cond_.notify_all();
  }
  // Waits until the tag has `count` callbacks; false after the handshake limit.
  bool wait(const void *tag, size_t count = 1) {
    std::unique_lock<std::mutex> guard(lock_);
    return cond_.wait_for(guard, kHandshake, [&] { return events_[tag].size() >= count; });
  }
  std::vector<ProxyEvent> of(const void *tag) {
    std::lock_guard<std::mutex> guard(lock_);
    return events_[tag];
  }

  static int32_t on_connect(int32_t err, uint32_t pending, void *user) {
    get().add(user, {err, pending, 0, -1});
    return 0;
  }
  static int32_t on_accept(int32_t err, uint32_t pending, int32_t sock, void *user) {
    get().add(user, {err, pending, 0, sock});
    return 0;
  }
  static int32_t on_data(int32_t err, uint32_t pending, char *, uint32_t bytes, void *user) {
    get().add(user, {err, pending, bytes, -1});
    return 0;
  }
  static int32_t on_datagram(int32_t err, uint32_t pending, char *, uint32_t bytes, uint32_t,
                             const QV_SOCKADDR *, void *user) {
    get().add(user, {err, pending, bytes, -1});
    return 0;
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  std::map<const void *, std::vector<ProxyEvent>> events_;
};

inline std::atomic<uint32_t> &seconds_now() {
  static std::atomic<uint32_t> now{1700000000u};
  return now;
}

inline uint32_t seconds_clock() {
  return seconds_now().load(std::memory_order_acquire);
}

// An interface source (qv_set_interface_source) with one usable interface: eth0 at 10.0.0.5/24
// with a fixed MAC, which the peer id and the local address derive from.
inline int32_t one_interface(QV_NET_INTERFACE *list, int32_t capacity, int32_t *count) {
  if (capacity < 1) return 0;
  QV_NET_INTERFACE itf{};
  snprintf(itf._name, sizeof(itf._name), "eth0");
  itf._is_up_running = 1;
  itf._addr = htonl(0x0A000005);
  itf._netmask = htonl(0xFFFFFF00);
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  memcpy(itf._mac, mac, 6);
  itf._has_mac = 1;
  list[0] = itf;
  *count = 1;
  return 0;
}

// Test names: each answers 127.0.0.1; every call is counted. A name of "slow." blocks until
// released.
class TestResolver {
 public:
  static TestResolver &get() {
    static TestResolver resolver;
    return resolver;
  }
  void reset() {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
    entered_ = false;
    released_ = false;
  }
  uint32_t calls(const std::string &name) {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_[name];
  }
  uint32_t total_calls() {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t n = 0;
    for (auto &entry : calls_) n += entry.second;
    return n;
  }
  bool wait_entered() {
    std::unique_lock<std::mutex> guard(lock_);
    return cond_.wait_for(guard, kHandshake, [&] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    cond_.notify_all();
  }
  static int32_t resolve(const char *name, uint32_t *addrs, uint32_t room, uint32_t *count) {
    TestResolver &self = get();
    std::unique_lock<std::mutex> guard(self.lock_);
    ++self.calls_[name];
    if (strncmp(name, "slow.", 5) == 0) {
      self.entered_ = true;
      self.cond_.notify_all();
      self.cond_.wait_for(guard, kHandshake, [&] { return self.released_; });
    }
    *count = 0;
    if (room == 0) return QV_ERR_DNS_NOT_RESOLVED;
    addrs[0] = htonl(0x7F000001);
    *count = 1;
    return 0;
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  std::map<std::string, uint32_t> calls_;
  bool entered_ = false;
  bool released_ = false;
};

class SocketProxyTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    ASSERT_EQ(settings_initialize(), 0);
    configure();
    seconds_now().store(1700000000u);
    qv_set_time_source(seconds_clock);
    TestResolver::get().reset();
    dns_set_resolver(TestResolver::resolve);
    ProxyLog::get().clear();
    int32_t ret = -1;
    on_frame([&] { ret = init_socket_proxy_module(); });
    ASSERT_EQ(ret, 0);
  }
  void TearDown() override {
    on_frame([] { uninit_socket_proxy_module(); });
    dns_set_resolver(nullptr);
    qv_set_time_source(nullptr);
    qv_set_local_ip(0);
    qv_set_net_type(0);
    settings_uninitialize();
    FrameTest::TearDown();
  }
  // Settings the module reads at its start.
  virtual void configure() {}

  // Waits on the frame, never moving its clock, until `ready` holds.
  template <class Ready>
  static bool until(Ready ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool holds = false;
    while (!holds && std::chrono::steady_clock::now() < deadline) {
      on_frame([&] { holds = ready(); });
      if (!holds) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return holds;
  }
  static int32_t new_socket(int32_t type = QV_SOCK_STREAM) {
    int32_t sock = -1;
    on_frame([&] { EXPECT_EQ(socket_proxy_create(&sock, type), 0); });
    return sock;
  }
  static uint32_t outstanding(int32_t sock, uint16_t type = DEVICE_SOCKET_TCP) {
    uint32_t count = 0;
    on_frame([&] { EXPECT_EQ(socket_proxy_peek_op_count(sock, type, &count), 0); });
    return count;
  }
  static uint32_t limited(int32_t sock, uint16_t type = DEVICE_SOCKET_TCP) {
    uint32_t count = 0;
    on_frame([&] { EXPECT_EQ(speed_limit_peek_op_count(sock, type, &count), 0); });
    return count;
  }
  static void close_socket(int32_t sock) {
    on_frame([&] { socket_proxy_close(sock); });
  }
  // Cancels what is outstanding on the socket, waits (moving the limiter's clock) until every
  // callback has come, and closes it, as an owner must.
  static void cancel_and_close(int32_t sock, uint16_t type = DEVICE_SOCKET_TCP) {
    on_frame([&] { socket_proxy_cancel(sock, type); });
    auto deadline = std::chrono::steady_clock::now() + kHandshake;
    while (outstanding(sock, type) != 0 && std::chrono::steady_clock::now() < deadline) {
      advance(SPEED_LIMIT_TICK_MS);
    }
    EXPECT_EQ(outstanding(sock, type), 0u);
    close_socket(sock);
  }
  // Connects a new socket by name and waits for the callback; the socket.
  static int32_t connect_by_name(const std::string &name, uint16_t port, const void *tag) {
    int32_t sock = -1;
    on_frame([&] {
      ASSERT_EQ(socket_proxy_create(&sock, QV_SOCK_STREAM), 0);
      ASSERT_EQ(socket_proxy_connect_by_domain(sock, name.c_str(), port, ProxyLog::on_connect,
                                               const_cast<void *>(tag)),
                0);
    });
    EXPECT_TRUE(ProxyLog::get().wait(tag));
    return sock;
  }
  static QV_SOCKADDR loopback(uint16_t port, uint32_t host = 0x7F000001) {
    return QV_SOCKADDR{QV_AF_INET, htons(port), htonl(host)};
  }
};

}  // namespace qvtest
