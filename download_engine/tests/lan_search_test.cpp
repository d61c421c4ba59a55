// The LAN search against fake PCs on loopback addresses 127.0.0.2 and up, through the socket
// proxy on a running frame with an injected clock; the device's address and netmask come from
// an injected interface list (127.0.0.20/24 unless a test says otherwise).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build/engine_api.h"
#include "common/mempool_old.h"
#include "common/settings.h"
#include "engine_fixture.h"
#include "http_server/http_server.h"
#include "interface/qv_device.h"
#include "lan_pcs.h"
#include "socket_proxy_fixture.h"

namespace qvtest {
namespace {
namespace lan_search_test {

constexpr uint32_t kNet = 0x7F000000;  // 127.0.0.0
constexpr uint32_t kDevice = kNet + 20;
const std::string kPeerId = "020000000014003V";  // from the injected MAC
const std::string kUiVersion = "3.9.1.338";

uint32_t host(uint32_t last_byte) {
  return kNet + last_byte;
}

std::string dotted(uint32_t host_order) {
  char text[INET_ADDRSTRLEN];
  uint32_t net = htonl(host_order);
  inet_ntop(AF_INET, &net, text, sizeof(text));
  return text;
}

int32_t device_interface(QV_NET_INTERFACE *list, int32_t capacity, int32_t *count,
                         uint32_t netmask) {
  *count = 0;
  if (capacity < 1) return 0;
  QV_NET_INTERFACE itf{};
  snprintf(itf._name, sizeof(itf._name), "eth0");
  itf._is_up_running = 1;
  itf._addr = htonl(kDevice);
  itf._netmask = htonl(netmask);
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x14};
  memcpy(itf._mac, mac, 6);
  itf._has_mac = 1;
  list[0] = itf;
  *count = 1;
  return 0;
}
int32_t subnet_24(QV_NET_INTERFACE *list, int32_t capacity, int32_t *count) {
  return device_interface(list, capacity, count, 0xFFFFFF00);
}
int32_t subnet_8(QV_NET_INTERFACE *list, int32_t capacity, int32_t *count) {
  return device_interface(list, capacity, count, 0xFF000000);
}
int32_t no_netmask(QV_NET_INTERFACE *list, int32_t capacity, int32_t *count) {
  return device_interface(list, capacity, count, 0);
}
int32_t no_interface(QV_NET_INTERFACE *, int32_t, int32_t *count) {
  *count = 0;
  return 0;
}

// What the search reported, from the engine thread.
class SearchLog {
 public:
  static SearchLog &get() {
    static SearchLog log;
    return log;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    found_.clear();
    finished_.clear();
  }
  static int32_t on_found(const search_answer *answer) {
    SearchLog &log = get();
    std::lock_guard<std::mutex> guard(log.lock_);
    log.found_.push_back(*answer);
    log.changed_.notify_all();
    return 0;
  }
  static int32_t on_finished(int32_t result) {
    SearchLog &log = get();
    std::lock_guard<std::mutex> guard(log.lock_);
    log.finished_.push_back(result);
    log.changed_.notify_all();
    return 0;
  }
  bool wait_found(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, kHandshake, [&] { return found_.size() >= count; });
  }
  std::vector<search_answer> found() {
    std::lock_guard<std::mutex> guard(lock_);
    return found_;
  }
  std::vector<int32_t> finished() {
    std::lock_guard<std::mutex> guard(lock_);
    return finished_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<search_answer> found_;
  std::vector<int32_t> finished_;
};

std::string pc_cookie(uint32_t h) {
  return "Cookie: &PC" + std::to_string(h & 0xFF) + ";file_num=3;peer_id=ABC" +
         std::to_string(h & 0xFF) + ";";
}

std::string pc_answer(uint32_t h) {
  return "HTTP/1.1 200 OK\r\nServer: QX\r\n" + pc_cookie(h) + "\r\nContent-Length: 0\r\n\r\n";
}

class LanSearchTest : public SocketProxyTest {
 protected:
  void configure() override {
    qv_set_interface_source(subnet_24);
    settings_set_str_item("system.ui_version", kUiVersion.c_str());
    SearchLog::get().clear();
  }
  void TearDown() override {
    pcs_.stop();
    SocketProxyTest::TearDown();
    http_server_forget_search();
    qv_set_interface_source(nullptr);
  }

  // Every host of .1 to .30 is bound on the set's ports; the PCs listen.
  void start_pcs(const std::vector<LanPc> &pcs, uint16_t ports = 1) {
    std::vector<uint32_t> hosts;
    for (uint32_t b = 1; b <= 30; ++b) hosts.push_back(host(b));
    ASSERT_TRUE(pcs_.start(pcs, hosts, ports));
    port_ = pcs_.base_port();
  }

  search_server_request request(uint32_t first, uint32_t last, uint16_t ports = 1) const {
    return {0,
            first,
            last,
            1,
            port_,
            static_cast<uint32_t>(port_ + ports - 1),
            1,
            SearchLog::on_found,
            SearchLog::on_finished};
  }
  static int32_t start(const search_server_request &r) {
    int32_t ret = -100;
    on_frame([&] { ret = http_server_start_search_server(&r); });
    return ret;
  }
  static int32_t stop() {
    int32_t ret = -100;
    on_frame([&] { ret = http_server_stop_search_server(); });
    return ret;
  }
  static int32_t restart() {
    int32_t ret = -100;
    on_frame([&] { ret = http_server_restart_search_server(); });
    return ret;
  }
  static search_server_status status() {
    search_server_status s{};
    on_frame([&] { EXPECT_EQ(http_server_get_search_status(&s), 0); });
    return s;
  }
  // Polls the search's status until the predicate holds; false after the handshake limit.
  template <typename Pred>
  static bool wait_status(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + kHandshake;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(status())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Moves the clock past the 3,000 ms limits until the search has finished for the n-th time.
  static bool run_out_limits(size_t finishes = 1) {
    advance(SEARCH_SERVER_RECV_TIMEOUT);
    auto deadline = std::chrono::steady_clock::now() + kHandshake;
    while (std::chrono::steady_clock::now() < deadline) {
      search_server_status s = status();
      // The finished callback runs before the state can be read as finished.
      if (SearchLog::get().finished().size() >= finishes) return true;
      if (s._state != SEARCH_SERVER_SEARCHING) {
        ADD_FAILURE() << "state " << s._state << " without the finished callback";
        return false;
      }
      advance(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Waits until every connection is closed, moving the clock past receive limits.
  static bool wait_all_closed() {
    auto deadline = std::chrono::steady_clock::now() + kHandshake;
    while (std::chrono::steady_clock::now() < deadline) {
      search_server_status s = status();
      if (s._open_connections == 0 && s._pending_connects == 0) return true;
      advance(500);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The request a PC must receive: the query with this device's facts.
  static std::string expected_request(uint32_t h, uint16_t port) {
    char os[QV_DEVICE_TEXT_SIZE] = "", device[QV_DEVICE_TEXT_SIZE] = "";
    char hardware[QV_DEVICE_TEXT_SIZE] = "";
    int32_t width = 0, height = 0;
    qv_get_os(os, sizeof(os));
    qv_get_screen_size(&width, &height);
    qv_get_device_name(device, sizeof(device));
    qv_get_hardware_version(hardware, sizeof(hardware));
    std::string cookie = "TE=" + std::string(os) + "," + std::to_string(width) + "x" +
                         std::to_string(height) + "&" + kUiVersion + "&" + device + "&" + hardware +
                         "&machine=" + get_machine_name() + "&peerid=" + kPeerId;
    cookie.resize(std::min<size_t>(cookie.size(), 255));
    return "GET /qx_server_info HTTP/1.1\r\nHost: " + dotted(h) + ":" + std::to_string(port) +
           "\r\nUser-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\nCookie: " +
           cookie + "\r\n\r\n\r\n";
  }

  LanPcs pcs_;
  uint16_t port_ = 0;
};

// 21 PCs answer with a Cookie line; a silent one, a cookie-less one, one that never accepts and
// five that refuse are not reported. The restart asks the 20 cached PCs first, then the /24.
TEST_F(LanSearchTest, FindsAnsweringPcsOnceAndRestartAsksCachedFirst) {
  std::vector<LanPc> pcs;
  for (uint32_t b = 2; b <= 22; ++b)
    pcs.push_back({host(b), 0, LanPcKind::kAnswer, pc_answer(host(b))});
  pcs.push_back({host(23), 0, LanPcKind::kSilent, ""});
  pcs.push_back({host(24), 0, LanPcKind::kAnswer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  pcs.push_back({host(25), 0, LanPcKind::kUnresponsive, ""});
  start_pcs(pcs);

  search_server_status s{};
  on_frame([&] {
    search_server_request r = request(host(2), host(30));
    ASSERT_EQ(http_server_start_search_server(&r), 0);
    http_server_get_search_status(&s);
  });
  EXPECT_EQ(s._state, SEARCH_SERVER_SEARCHING);
  EXPECT_EQ(s._pending_connects, 29u);
  EXPECT_EQ(s._current_host, host(30));
  EXPECT_EQ(s._batches, 1u);

  ASSERT_TRUE(SearchLog::get().wait_found(21));
  ASSERT_TRUE(pcs_.wait_request_seen(host(23), 0, 1));
  // The silent PC's receive and the unaccepted connect hold the search until their limits.
  ASSERT_TRUE(
      wait_status([](const search_server_status &st) { return st._open_connections == 2; }));
  EXPECT_TRUE(SearchLog::get().finished().empty());
  ASSERT_TRUE(run_out_limits());

  std::vector<search_answer> found = SearchLog::get().found();
  ASSERT_EQ(found.size(), 21u);
  std::set<uint32_t> seen;
  for (const search_answer &a : found) {
    uint32_t h = ntohl(a._ip);
    EXPECT_TRUE(seen.insert(h).second) << dotted(h) << " reported twice";
    EXPECT_GE(h, host(2));
    EXPECT_LE(h, host(22));
    EXPECT_EQ(a._reserved, 0u);
    EXPECT_EQ(a._port, port_);
    EXPECT_EQ(std::string(a._cookie), pc_cookie(h));
  }
  EXPECT_EQ(SearchLog::get().finished(), std::vector<int32_t>{0});
  s = status();
  EXPECT_EQ(s._state, SEARCH_SERVER_FINISHED);
  EXPECT_EQ(s._cached_hosts, 20u);
  EXPECT_EQ(s._open_connections, 0u);

  // Every PC that accepted got the request byte for byte.
  for (uint32_t b = 2; b <= 24; ++b) {
    ASSERT_TRUE(pcs_.wait_closed(host(b), 0, 1)) << dotted(host(b));
    EXPECT_EQ(pcs_.requests(host(b)).at(0), expected_request(host(b), port_)) << dotted(host(b));
  }

  // The restart: only the cached PCs are asked until they are done, then the /24 in four
  // batches of at most 64.
  on_frame([&] {
    ASSERT_EQ(http_server_restart_search_server(), 0);
    http_server_get_search_status(&s);
  });
  EXPECT_EQ(s._state, SEARCH_SERVER_SEARCHING);
  EXPECT_EQ(s._pending_connects, 20u);
  EXPECT_EQ(s._hosts_tried, 0u);
  EXPECT_EQ(s._first_host, host(1));
  EXPECT_EQ(s._last_host, host(254));
  // The first batch of the /24 waits for the PC that never accepts.
  ASSERT_TRUE(wait_status([](const search_server_status &st) {
    return st._hosts_tried == 64 && st._pending_connects == 1;
  }));
  ASSERT_TRUE(pcs_.wait_request_seen(host(23), 0, 2));
  // 20 cached PCs answer twice, the 21st once, before the clock ends the waits.
  ASSERT_TRUE(SearchLog::get().wait_found(21 + 20 + 21));
  ASSERT_TRUE(run_out_limits(2));
  s = status();
  EXPECT_EQ(s._batches, 4u);
  EXPECT_EQ(s._hosts_tried, 254u);
  EXPECT_EQ(SearchLog::get().finished().size(), 2u);

  std::map<uint32_t, int> reports;
  found = SearchLog::get().found();
  for (size_t i = 21; i < found.size(); ++i) ++reports[ntohl(found[i]._ip)];
  const uint32_t uncached = ntohl(found[20]._ip);  // the 21st PC found the first time
  for (uint32_t b = 2; b <= 22; ++b) {
    EXPECT_EQ(reports[host(b)], host(b) == uncached ? 1 : 2) << dotted(host(b));
    EXPECT_EQ(pcs_.accepted(host(b)), host(b) == uncached ? 2u : 3u) << dotted(host(b));
  }
}

TEST_F(LanSearchTest, FirstEqualToLastTriesOneHost) {
  start_pcs({{host(5), 0, LanPcKind::kAnswer, pc_answer(host(5))},
             {host(6), 0, LanPcKind::kAnswer, pc_answer(host(6))}});
  ASSERT_EQ(start(request(host(5), host(5))), 0);
  ASSERT_TRUE(SearchLog::get().wait_found(1));
  ASSERT_TRUE(wait_status(
      [](const search_server_status &st) { return st._state == SEARCH_SERVER_FINISHED; }));
  search_server_status s = status();
  EXPECT_EQ(s._hosts_tried, 1u);
  EXPECT_EQ(s._batches, 1u);
  EXPECT_EQ(SearchLog::get().found().size(), 1u);
  EXPECT_EQ(SearchLog::get().finished().size(), 1u);
  EXPECT_EQ(pcs_.accepted(host(6)), 0u);
}

// The first port accepts, then resets before the request goes out (held back by an upload limit
// of 0 until the reset is done): the request cannot be sent, and the PC is found on the next
// port.
TEST_F(LanSearchTest, PcWhoseFirstPortResetsIsFoundOnTheNext) {
  start_pcs(
      {{host(5), 0, LanPcKind::kReset, ""}, {host(5), 1, LanPcKind::kAnswer, pc_answer(host(5))}},
      2);
  on_frame([] { sl_set_speed_limit(-1, 0); });
  ASSERT_EQ(start(request(host(5), host(5), 2)), 0);
  ASSERT_TRUE(pcs_.wait_accepted(host(5), 0, 1));
  ASSERT_TRUE(
      wait_status([](const search_server_status &st) { return st._pending_connects == 0; }));
  ASSERT_TRUE(pcs_.reset(host(5), 0));
  // The limit lifted, the held request goes at the limiter's next tick; the clock stays well
  // inside every 3,000 ms limit while the retry runs in real time.
  on_frame([] { sl_set_speed_limit(-1, -1); });
  advance(SPEED_LIMIT_TICK_MS);
  ASSERT_TRUE(SearchLog::get().wait_found(1));
  std::vector<search_answer> found = SearchLog::get().found();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]._port, static_cast<uint32_t>(port_ + 1));
  EXPECT_EQ(std::string(found[0]._cookie), pc_cookie(host(5)));
  ASSERT_TRUE(wait_status(
      [](const search_server_status &st) { return st._state == SEARCH_SERVER_FINISHED; }));
  EXPECT_EQ(SearchLog::get().finished().size(), 1u);
  EXPECT_EQ(pcs_.accepted(host(5), 0), 1u);
}

std::vector<LanPc> answering_pcs(uint32_t from, uint32_t to) {
  std::vector<LanPc> pcs;
  for (uint32_t b = from; b <= to; ++b) {
    pcs.push_back({host(b), 0, LanPcKind::kAnswer, pc_answer(host(b))});
  }
  return pcs;
}

// A stop while connects are pending ends the search once they complete; nothing is reported
// after it and the finished callback never comes.
TEST_F(LanSearchTest, StopDuringABatchEndsWhenItsConnectsComplete) {
  start_pcs(answering_pcs(2, 10));
  search_server_status s{};
  on_frame([&] {
    search_server_request r = request(host(2), host(30));
    ASSERT_EQ(http_server_start_search_server(&r), 0);
    ASSERT_EQ(http_server_stop_search_server(), 0);
    http_server_get_search_status(&s);
  });
  EXPECT_EQ(s._state, SEARCH_SERVER_STOPPING);
  EXPECT_EQ(s._pending_connects, 29u);
  ASSERT_TRUE(wait_status([](const search_server_status &st) {
    return st._state == SEARCH_SERVER_IDLE && st._pending_connects == 0;
  }));
  ASSERT_TRUE(wait_all_closed());
  EXPECT_TRUE(SearchLog::get().found().empty());
  EXPECT_TRUE(SearchLog::get().finished().empty());
  EXPECT_EQ(status()._batches, 1u);
  // Idle again: a start is accepted.
  ASSERT_EQ(start(request(host(2), host(2))), 0);
  ASSERT_TRUE(SearchLog::get().wait_found(1));
  ASSERT_TRUE(wait_status(
      [](const search_server_status &st) { return st._state == SEARCH_SERVER_FINISHED; }));
}

// A restart while connects are pending starts the new search over the device's /24 once they
// complete.
TEST_F(LanSearchTest, RestartDuringABatchStartsTheNewSearchThen) {
  start_pcs(answering_pcs(2, 10));
  search_server_status s{};
  uint32_t started = 0;
  on_frame([&] {
    http_server_get_search_status(&s);
    started = s._connects_started;
    search_server_request r = request(host(2), host(30));
    ASSERT_EQ(http_server_start_search_server(&r), 0);
    ASSERT_EQ(http_server_restart_search_server(), 0);
    http_server_get_search_status(&s);
  });
  EXPECT_EQ(s._state, SEARCH_SERVER_STOPPING);
  EXPECT_EQ(s._restart_wanted, 1);
  EXPECT_EQ(s._first_host, host(2));
  ASSERT_TRUE(wait_status(
      [](const search_server_status &st) { return st._state == SEARCH_SERVER_FINISHED; }));
  s = status();
  EXPECT_EQ(s._first_host, host(1));
  EXPECT_EQ(s._last_host, host(254));
  EXPECT_EQ(s._batches, 4u);
  EXPECT_EQ(s._connects_started - started, 29u + 254u);
  EXPECT_EQ(SearchLog::get().finished(), std::vector<int32_t>{0});
  std::set<uint32_t> found;
  for (const search_answer &a : SearchLog::get().found()) found.insert(ntohl(a._ip));
  EXPECT_EQ(found.size(), 9u);
}

// With no connect pending (the one host holds only its receive), a stop or a restart waits for
// nothing; the receive still ends at its limit, and what it brings is not reported.
TEST_F(LanSearchTest, StopOrRestartWithNothingPendingActsAtOnce) {
  start_pcs({{host(23), 0, LanPcKind::kSilent, ""}});
  for (bool restart_it : {false, true}) {
    SCOPED_TRACE(restart_it ? "restart" : "stop");
    const uint32_t seen = pcs_.seen(host(23));
    ASSERT_EQ(start(request(host(23), host(23))), 0);
    ASSERT_TRUE(pcs_.wait_request_seen(host(23), 0, seen + 1));
    ASSERT_TRUE(
        wait_status([](const search_server_status &st) { return st._pending_connects == 0; }));
    search_server_status s{};
    if (!restart_it) {
      on_frame([&] {
        ASSERT_EQ(http_server_stop_search_server(), 0);
        http_server_get_search_status(&s);
      });
      EXPECT_EQ(s._state, SEARCH_SERVER_IDLE);
      EXPECT_EQ(s._open_connections, 1u);
    } else {
      on_frame([&] {
        ASSERT_EQ(http_server_restart_search_server(), 0);
        http_server_get_search_status(&s);
        // The new search is under way at once; stopped again, it waits for its connects.
        ASSERT_EQ(http_server_stop_search_server(), 0);
      });
      EXPECT_EQ(s._state, SEARCH_SERVER_SEARCHING);
      EXPECT_EQ(s._first_host, host(1));
      EXPECT_EQ(s._batches, 1u);
    }
    ASSERT_TRUE(wait_all_closed());
    EXPECT_EQ(status()._state, SEARCH_SERVER_IDLE);
    EXPECT_TRUE(SearchLog::get().finished().empty());
  }
}

// A stop cancels what its connections wait for: connects that a PC never accepts and receives
// that a PC never answers end at once, without the clock reaching their limits, and every
// connection record is freed.
TEST_F(LanSearchTest, StopCancelsWaitingConnectsAndReceivesAtOnce) {
  std::vector<LanPc> pcs;
  for (uint32_t b = 2; b <= 4; ++b) pcs.push_back({host(b), 0, LanPcKind::kUnresponsive, ""});
  for (uint32_t b = 5; b <= 6; ++b) pcs.push_back({host(b), 0, LanPcKind::kSilent, ""});
  start_pcs(pcs);
  ASSERT_EQ(start(request(host(2), host(6))), 0);
  for (uint32_t b = 5; b <= 6; ++b) ASSERT_TRUE(pcs_.wait_request_seen(host(b), 0, 1));
  search_server_status s = status();
  EXPECT_EQ(s._pending_connects, 3u);
  EXPECT_EQ(s._live_records, 5u);
  ASSERT_EQ(stop(), 0);
  // The clock stays where it is.
  ASSERT_TRUE(wait_status([](const search_server_status &st) {
    return st._state == SEARCH_SERVER_IDLE && st._live_records == 0 && st._pending_connects == 0 &&
           st._open_connections == 0;
  }));
  for (uint32_t b = 5; b <= 6; ++b) EXPECT_TRUE(pcs_.wait_closed(host(b), 0, 1));
  EXPECT_TRUE(SearchLog::get().found().empty());
  EXPECT_TRUE(SearchLog::get().finished().empty());
}

// Batches that start no connection (the socket proxy refuses every connect once stopped) leave
// nothing that would call back: the search goes on through the hosts after them and finishes.
// A start whose first connection cannot be started answers the error and stays idle.
TEST_F(LanSearchTest, BatchesThatStartNothingStillEnd) {
  start_pcs({});
  search_server_status s{};
  on_frame([&] {
    search_server_request r = request(0, 0);
    ASSERT_EQ(http_server_start_search_server(&r), 0);
    uninit_socket_proxy_module();
    http_server_get_search_status(&s);
  });
  EXPECT_EQ(s._pending_connects, 64u);
  ASSERT_TRUE(wait_status(
      [](const search_server_status &st) { return st._state == SEARCH_SERVER_FINISHED; }));
  s = status();
  EXPECT_EQ(s._hosts_tried, 254u);
  EXPECT_EQ(s._open_connections, 0u);
  EXPECT_EQ(SearchLog::get().finished(), std::vector<int32_t>{0});

  int32_t ret = 0;
  on_frame([&] {
    search_server_request r = request(host(2), host(30));
    ret = http_server_start_search_server(&r);
    http_server_get_search_status(&s);
  });
  EXPECT_EQ(ret, SOCKET_PROXY_ERR_NO_RECORD);
  EXPECT_EQ(s._state, SEARCH_SERVER_IDLE);
  EXPECT_EQ(s._pending_connects, 0u);
  EXPECT_EQ(s._open_connections, 0u);
  on_frame([] { ASSERT_EQ(init_socket_proxy_module(), 0); });
  ASSERT_EQ(start(request(host(2), host(3))), 0);
  ASSERT_TRUE(wait_status(
      [](const search_server_status &st) { return st._state == SEARCH_SERVER_FINISHED; }));
}

TEST_F(LanSearchTest, RefusedCallsAnswerTheirCodes) {
  start_pcs({{host(23), 0, LanPcKind::kSilent, ""}});
  EXPECT_EQ(restart(), HTTP_SERVER_ERR_NEVER_STARTED);
  search_server_request r = request(host(2), host(3));
  r._found_callback = nullptr;
  EXPECT_EQ(start(r), HTTP_SERVER_ERR_NO_CALLBACK);
  r = request(host(2), host(3));
  r._finished_callback = nullptr;
  EXPECT_EQ(start(r), HTTP_SERVER_ERR_NO_CALLBACK);
  EXPECT_EQ(restart(), HTTP_SERVER_ERR_NEVER_STARTED);
  EXPECT_EQ(start(request(host(9), host(5))), HTTP_SERVER_ERR_NO_CALLBACK);
  EXPECT_EQ(status()._state, SEARCH_SERVER_IDLE);

  struct Subnet {
    QV_INTERFACE_SOURCE source;
    int32_t code;
  };
  for (const Subnet &c : {Subnet{no_interface, HTTP_SERVER_ERR_NO_LOCAL_IP},
                          Subnet{no_netmask, HTTP_SERVER_ERR_NO_NETMASK}}) {
    qv_set_interface_source(c.source);
    EXPECT_EQ(start(request(0, 0)), c.code);
    EXPECT_EQ(restart(), c.code);
    EXPECT_EQ(status()._state, SEARCH_SERVER_IDLE);
  }

  // A netmask wider than /16 searches the device's /16; a later start is accepted again. A
  // start while searching or stopping is refused.
  qv_set_interface_source(subnet_8);
  search_server_status s{};
  int32_t busy = 0, stopping = 0;
  on_frame([&] {
    search_server_request sub = request(0, 0);
    ASSERT_EQ(http_server_start_search_server(&sub), 0);
    busy = http_server_start_search_server(&sub);
    http_server_get_search_status(&s);
    http_server_stop_search_server();
    stopping = http_server_start_search_server(&sub);
  });
  EXPECT_EQ(busy, HTTP_SERVER_ERR_BUSY);
  EXPECT_EQ(stopping, HTTP_SERVER_ERR_BUSY);
  EXPECT_EQ(s._first_host, 0x7F000001u);
  EXPECT_EQ(s._last_host, 0x7F00FFFEu);
  ASSERT_TRUE(wait_all_closed());
  EXPECT_EQ(status()._state, SEARCH_SERVER_IDLE);
  EXPECT_TRUE(SearchLog::get().finished().empty());
}

// The request's cookie is cut at 256 bytes (terminator included) and a device fact with a line
// break is refused.
TEST_F(LanSearchTest, RequestCutsItsCookieAndRefusesLineBreaks) {
  const std::string long_version(300, 'v');
  settings_set_str_item("system.ui_version", long_version.c_str());
  char *query = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(http_server_build_query_cmd(htonl(host(7)), 1562, &query, &length), 0);
  std::string text(query, length);
  qv_free(query);
  const std::string head =
      "GET /qx_server_info HTTP/1.1\r\nHost: 127.0.0.7:1562\r\nUser-Agent: Mozilla/4.0\r\n"
      "Connection: Keep-Alive\r\nAccept: */*\r\nCookie: ";
  ASSERT_EQ(text.compare(0, head.size(), head), 0);
  ASSERT_GE(text.size(), head.size() + 6);
  EXPECT_EQ(text.substr(text.size() - 6), "\r\n\r\n\r\n");
  const std::string cookie = text.substr(head.size(), text.size() - head.size() - 6);
  EXPECT_EQ(cookie.size(), 255u);
  EXPECT_EQ(cookie.compare(0, 3, "TE="), 0);
  EXPECT_EQ(cookie.find("peerid="), std::string::npos);

  settings_set_str_item("system.ui_version", "3.9\r\nX-Evil: 1");
  EXPECT_EQ(http_server_build_query_cmd(htonl(host(7)), 1562, &query, &length), -1);
  EXPECT_EQ(query, nullptr);
}

TEST(LanAnswerTest, CookieLineStaysWithinTheReceivedText) {
  struct Case {
    const char *name;
    std::string answer;
    int32_t found;
    std::string line;
  };
  const std::string full_tail = std::string(1024 - 10, 'a') + "Cookie: x\r";  // LF not received
  const std::string long_line = "Cookie: " + std::string(400, 'z') + "\r\n";
  const std::vector<Case> cases = {
      {"line", "HTTP/1.1 200 OK\r\nCookie: &PC;file_num=1;\r\n\r\n", 1, "Cookie: &PC;file_num=1;"},
      {"no CR LF after it", "HTTP/1.1 200 OK\r\nCookie: abc", 1, ""},
      {"LF alone", "HTTP/1.1 200 OK\r\nCookie: abc\n\n", 1, ""},
      {"none", "HTTP/1.1 200 OK\r\nSet-Cookie2: a\r\n\r\n", 0, ""},
      {"other case", "HTTP/1.1 200 OK\r\ncookie: a\r\n\r\n", 0, ""},
      {"after a zero byte", std::string("HTTP/1.1 200 OK\r\n\0Cookie: a\r\n", 30), 0, ""},
      {"cut at 255", long_line, 1, "Cookie: " + std::string(247, 'z')},
      {"full buffer", full_tail, 1, ""},
      {"key cut by the end", std::string(1024 - 4, 'a') + "Cook", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the received bytes, nothing after them.
    std::vector<char> bytes(c.answer.begin(), c.answer.end());
    char line[SEARCH_SERVER_COOKIE_SIZE];
    memset(line, 'q', sizeof(line));
    EXPECT_EQ(http_server_get_cookie_line(bytes.data(), static_cast<uint32_t>(bytes.size()), line),
              c.found);
    EXPECT_EQ(std::string(line), c.line);
  }
}

// The search through the engine API on a running engine (real clock): the download manager's
// calls reach the search on the engine thread and its callbacks come from there.
class LanSearchEngineTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    qv_set_interface_source(subnet_24);
    SearchLog::get().clear();
    EngineTest::SetUp();
  }
  void TearDown() override {
    EngineTest::TearDown();
    pcs_.stop();
    http_server_forget_search();
    qv_set_interface_source(nullptr);
  }
  LanPcs pcs_;
};

TEST_F(LanSearchEngineTest, VzCallsStartStopAndRestartTheSearch) {
  std::vector<uint32_t> hosts;
  for (uint32_t b = 1; b <= 30; ++b) hosts.push_back(host(b));
  ASSERT_TRUE(pcs_.start(answering_pcs(2, 4), hosts));
  const uint16_t port = pcs_.base_port();
  EXPECT_EQ(vz_restart_search_server(), HTTP_SERVER_ERR_NEVER_STARTED);
  search_server_request r{
      0, host(2), host(6), 1, port, port, 1, SearchLog::on_found, SearchLog::on_finished};
  ASSERT_EQ(vz_start_search_server(&r), 0);
  ASSERT_TRUE(SearchLog::get().wait_found(3));
  auto deadline = std::chrono::steady_clock::now() + kHandshake;
  while (SearchLog::get().finished().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(SearchLog::get().finished(), std::vector<int32_t>{0});
  std::set<uint32_t> found;
  for (const search_answer &a : SearchLog::get().found()) found.insert(ntohl(a._ip));
  EXPECT_EQ(found, (std::set<uint32_t>{host(2), host(3), host(4)}));

  // The restart asks the three cached PCs, then the /24 (where they answer again).
  ASSERT_EQ(vz_restart_search_server(), 0);
  EXPECT_EQ(vz_start_search_server(&r), HTTP_SERVER_ERR_BUSY);
  ASSERT_TRUE(SearchLog::get().wait_found(3 + 3 + 3));
  while (SearchLog::get().finished().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(SearchLog::get().finished().size(), 2u);
  // Finished, then stopped: idle, and a start is accepted again.
  EXPECT_EQ(vz_stop_search_server(), 0);
  ASSERT_EQ(vz_start_search_server(&r), 0);
  ASSERT_TRUE(SearchLog::get().wait_found(3 + 3 + 3 + 3));
  while (SearchLog::get().finished().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(SearchLog::get().finished().size(), 3u);
}

// The engine stopped in the middle of a search (the client quitting while it sweeps): the
// search's connects that no PC accepts and receives that no PC answers are cancelled and called
// back before the engine thread ends, so nothing of them is left for the stop to drop. The
// clock stands still, so no time limit ends them first.
class LanSearchQuitTest : public enginetest::OnEngineClock<LanSearchEngineTest> {};

TEST_F(LanSearchQuitTest, EngineStopMidSearchLeavesNoOperationBehind) {
  std::vector<uint32_t> hosts;
  for (uint32_t b = 1; b <= 30; ++b) hosts.push_back(host(b));
  std::vector<LanPc> pcs = answering_pcs(11, 11);
  for (uint32_t b = 2; b <= 6; ++b) pcs.push_back({host(b), 0, LanPcKind::kUnresponsive, ""});
  for (uint32_t b = 7; b <= 10; ++b) pcs.push_back({host(b), 0, LanPcKind::kSilent, ""});
  ASSERT_TRUE(pcs_.start(pcs, hosts));
  const uint16_t port = pcs_.base_port();
  search_server_request r{
      0, host(2), host(12), 1, port, port, 1, SearchLog::on_found, SearchLog::on_finished};
  ASSERT_EQ(vz_start_search_server(&r), 0);
  ASSERT_TRUE(SearchLog::get().wait_found(1));
  for (uint32_t b = 7; b <= 10; ++b) ASSERT_TRUE(pcs_.wait_request_seen(host(b), 0, 1));
  search_server_status s{};
  enginetest::on_engine([&] { http_server_get_search_status(&s); });
  EXPECT_EQ(s._state, SEARCH_SERVER_SEARCHING);
  EXPECT_EQ(s._pending_connects, 5u);
  EXPECT_EQ(s._live_records, 9u);

  ASSERT_EQ(vz_uninit(), 0);
  ASSERT_EQ(http_server_get_search_status(&s), 0);
  EXPECT_EQ(s._forced_records, 0u);
  EXPECT_EQ(s._live_records, 0u);
  EXPECT_TRUE(SearchLog::get().finished().empty());
  for (uint32_t b = 7; b <= 10; ++b) EXPECT_TRUE(pcs_.wait_closed(host(b), 0, 1));
#if defined(__SANITIZE_ADDRESS__)
  // Every socket proxy record of the search was handed back: nothing the engine allocated for it
  // is unreachable now.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
  // A new engine searches again.
  ASSERT_EQ(vz_init(nullptr), 0);
  search_server_request one{
      0, host(11), host(11), 1, port, port, 1, SearchLog::on_found, SearchLog::on_finished};
  ASSERT_EQ(vz_start_search_server(&one), 0);
  ASSERT_TRUE(SearchLog::get().wait_found(2));
}

}  // namespace lan_search_test
}  // namespace
}  // namespace qvtest
