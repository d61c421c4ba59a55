// Hub queries against scripted hubs on 127.0.0.1, on the injected frame clock.
#include "res_query/res_query.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "hub_messages.h"
#include "interface/qv_device.h"
#include "res_query/res_query_internal.h"
#include "scripted_server.h"
#include "socket_proxy_fixture.h"

namespace qvtest {
namespace {
namespace res_query_test {

// What the handlers and callbacks saw, in order.
struct QueryLog {
  // Guards events: callbacks append while the test body is blocked in wait or copies the list in
  // all.
  std::mutex lock;
  std::condition_variable cond;
  std::vector<std::string> events;
  void add(const std::string &e) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(e);
    cond.notify_all();
  }
  // The count n is the running total since SetUp cleared the log, so a test with two queries waits
  // for 6 and then 8. It returns false once kHandshake passes, and true as soon as n is reached,
  // so later surplus events go unnoticed unless the test settles first.
  bool wait(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    return cond.wait_for(guard, kHandshake, [&] { return events.size() >= n; });
  }
  // Returns a copy made under the lock, so a test can compare or sort it while callbacks keep
  // adding.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
};
// Shared by the free-function callbacks and every test here. SetUp empties it, which is why counts
// start from zero each time.
QueryLog g_log;

// The string is built from the pointer and length, so this log line does not rely on a terminating
// zero.
void on_server(void *, const char *url, uint32_t len, const char *, uint32_t, int32_t,
               uint8_t kind) {
  g_log.add("server " + std::string(url, len) + " " + std::to_string(kind));
}
// For gcid just its presence is logged, as a final "g" or "-". The 8-bit capability prints as a
// number, so 0x44 appears as 68.
void on_peer(void *, const char *peerid, const uint8_t *gcid, uint64_t, uint8_t cap, uint32_t,
             uint16_t tcp, uint16_t udp, uint8_t, uint8_t source) {
  g_log.add("peer " + std::string(peerid) + " " + std::to_string(cap) + " " + std::to_string(tcp) +
            " " + std::to_string(udp) + " " + std::to_string(source) + (gcid ? " g" : " -"));
}
// A null or empty suffix leaves two adjacent blanks, which is why expected failure lines end in "0
// 0".
void on_shub(void *, int32_t result, int32_t no_result, uint64_t size, const uint8_t *,
             const uint8_t *, uint32_t hub_info, const uint8_t *, uint32_t bcid_bytes,
             uint32_t block, int8_t byte2, const char *suffix, int32_t word2) {
  g_log.add("shub " + std::to_string(result) + " " + std::to_string(no_result) + " " +
            std::to_string(size) + " " + std::to_string(hub_info) + " " +
            std::to_string(bcid_bytes) + " " + std::to_string(block) + " " + std::to_string(byte2) +
            " " + (suffix ? suffix : "") + " " + std::to_string(word2));
}
void on_phub(void *, int32_t result, int8_t answer, int32_t interval) {
  g_log.add("phub " + std::to_string(result) + " " + std::to_string(answer) + " " +
            std::to_string(interval));
}
void on_tracker(void *, int32_t result, int8_t answer, int32_t interval, int32_t value) {
  g_log.add("tracker " + std::to_string(result) + " " + std::to_string(answer) + " " +
            std::to_string(interval) + " " + std::to_string(value));
}
// Here the error comes before the user pointer, unlike the other callbacks. A null ip is logged as
// "-", which marks the closing call that carries no node.
void on_cdn(int32_t err, void *, int32_t result, int32_t end, const char *ip, uint16_t port) {
  g_log.add("cdn " + std::to_string(err) + " " + std::to_string(result) + " " +
            std::to_string(end) + " " + (ip ? ip : "-") + " " + std::to_string(port));
}

// Reads the sequence number from byte 4 of the body as received, without decrypting it: the first
// 12 bytes travel in clear. Scripts echo this number, since an answer with another one fails the
// query.
uint32_t seq_of(const ScriptedRequest &r) {
  return MsgReader(r.body, 4).u32();
}

const std::string kCid(20, 'C');
const std::string kGcid(20, 'G');
const std::string kPeerId = "020000000001003V";

class ResQueryTest : public SocketProxyTest {
 protected:
  // All four hubs point at the same scripted server, so a script that serves several kinds must
  // tell them apart by content. The server starts first because its port goes into the settings.
  // With hosts_on_ false the hosts are empty but the ports are still written.
  void configure() override {
    qv_set_interface_source(one_interface);
    set_partner_id(12345678);
    ASSERT_TRUE(hub_.start());
    for (const char *name : {"shub", "phub", "tracker", "cdn_manager"}) {
      settings_set_str_item((std::string("res_query_setting.") + name + "_addr").c_str(),
                            hosts_on_ ? "127.0.0.1" : "");
      settings_set_int_item((std::string("res_query_setting.") + name + "_port").c_str(),
                            hub_.port());
    }
  }
  // The log is cleared before the module starts, so events of an earlier test cannot satisfy a
  // wait in this one.
  void SetUp() override {
    SocketProxyTest::SetUp();
    {
      std::lock_guard<std::mutex> guard(g_log.lock);
      g_log.events.clear();
    }
    on_frame([] {
      ASSERT_EQ(init_res_query_module(), 0);
      res_query_register_add_resource_handler(on_server, on_peer);
    });
  }
  // Order matters: hanging connections are released first, then the module is stopped on the frame
  // and given time to settle while the server still exists. The interface source and partner id
  // are reset before the base fixture goes down.
  void TearDown() override {
    hub_.release();
    on_frame([] { uninit_res_query_module(); });
    settle();
    hub_.stop();
    qv_set_interface_source(nullptr);
    set_partner_id(0);
    SocketProxyTest::TearDown();
  }
  // The user pointer is the key that res_query_cancel later matches. The URL carries a user name
  // and password so that a test can check they are left out of the request.
  void shub_by_url(void *user = nullptr) {
    on_frame([&] {
      ASSERT_EQ(res_query_shub_by_url(user, on_shub, "http://user:pw@example.com/a.mkv",
                                      "http://ref.example.com/", 0, 20, 20, 2),
                0);
    });
  }
  // Waits until the server hub device has taken its failure and armed the retry timer.
  static bool wait_retry_armed() {
    // The deadline uses the real clock, because the retry timer runs on the injected one and
    // waiting here must not move it.
    auto deadline = std::chrono::steady_clock::now() + kHandshake;
    while (std::chrono::steady_clock::now() < deadline) {
      bool armed = false;
      // The device is read on the frame, and on_frame returns after the lambda has run, so armed
      // is set when it is tested below.
      on_frame([&] { armed = rq_device(RES_QUERY_SHUB)->_timer != 0; });
      if (armed) return true;
      std::this_thread::yield();
    }
    return false;
  }
  ScriptedServer hub_;
  bool hosts_on_ = true;
};

TEST_F(ResQueryTest, ServerHubByUrlSendsExactBytesAndHandsServersInOrder) {
  hub_.set_script([](const ScriptedRequest &r, size_t) {
    std::vector<HubServerEntry> servers = {
        {"http://a/1", "r1", 1}, {"http://b/2", "", 2}, {"http://c/3", "r3", 3}};
    return ScriptedReply::answer(ScriptedServer::http_ok(openssl_encrypt(shub_answer(
        seq_of(r), servers, 123456, kCid, kGcid, 262144, 77, std::string(40, 'B'), "mkv", 42, 9))));
  });
  shub_by_url();
  // Three servers plus the final result make four events.
  ASSERT_TRUE(g_log.wait(4));
  EXPECT_EQ(g_log.all(), (std::vector<std::string>{"server http://a/1 1", "server http://b/2 2",
                                                   "server http://c/3 3",
                                                   "shub 0 0 123456 77 40 262144 9 mkv 42"}));
  ScriptedRequest req = hub_.requests().at(0);
  std::string expected_head =
      "POST http://127.0.0.1:" + std::to_string(hub_.port()) +
      "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(hub_.port()) +
      "\r\nContent-Length: " + std::to_string(req.body.size()) +
      "\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\nUser-Agent: "
      "Mozilla/4.0\r\nAccept: */*\r\n\r\n";
  EXPECT_EQ(req.head, expected_head);
  // The expected message is rebuilt field by field. A blob is a 4-byte length followed by its
  // bytes, so the order and width of each call below matter.
  std::string plain = openssl_decrypt(req.body);
  const std::string url = "http://example.com/a.mkv";  // no user name or password
  const std::string ref = "http://ref.example.com/";
  MsgBuilder body;
  body.i8(2).blob(url).i32(0).i64(0).blob(url).i32(20).i8(20).blob(kPeerId);
  body.bytes(ipv4_bytes(htonl(0x0A000005))).i8(get_peer_capability()).i32(2).i8(0).blob(ref);
  body.blob("12345678").i32(0x10000000);
  std::string expected = long_message(54, seq_of(req), 2001, body.str());
  // The comparison starts after the 12-byte clear header, whose length word at byte 8 is checked
  // separately.
  EXPECT_EQ(plain.substr(12), expected.substr(12));
  EXPECT_EQ(MsgReader(plain, 8).i32() % 16, 0);  // the length word holds the cipher length
  // With a 24-byte url and a 23-byte ref this is 60 + 48 + 16 + 23 + 8 = 155. As 155 is not a
  // multiple of 16, the check above does tell cipher length from plain length.
  EXPECT_EQ(static_cast<size_t>(60 + 2 * url.size() + 16 + ref.size() + 8), expected.size() - 12);
}

TEST_F(ResQueryTest, PeerHubAndTrackerSendExactBytesAndHandPeersInOrder) {
  std::vector<HubPeerEntry> peers;
  for (int i = 0; i < 5; ++i) {
    HubPeerEntry p;
    // Four letters, one digit and 11 fillers give 16 characters, the same length as kPeerId.
    p.peerid = "PEER" + std::to_string(i) + std::string(11, 'x');
    p.ip = htonl(0x7F000001);
    p.tcp = static_cast<uint16_t>(1000 + i);
    p.udp = static_cast<uint16_t>(2000 + i);
    p.capability = 0x40 + i;
    p.one_byte_capability = i == 4;  // the short form: UDP port 0
    peers.push_back(p);
  }
  hub_.set_script([&](const ScriptedRequest &r, size_t) {
    // Byte 12 is the first byte after the header and holds the command: 22 for the tracker, 59 for
    // the peer hub. It lies in the encrypted part, so the body is decrypted first.
    bool tracker = static_cast<uint8_t>(openssl_decrypt(r.body)[12]) == 22;
    std::string msg = tracker ? tracker_answer(seq_of(r), {peers[0]}, 99)
                              : phub_answer(seq_of(r), peers, kCid, 5000, kGcid);
    return ScriptedReply::answer(ScriptedServer::http_ok(openssl_encrypt(msg)));
  });
  on_frame([&] {
    ASSERT_EQ(res_query_phub(nullptr, on_phub, reinterpret_cast<const uint8_t *>(kCid.data()),
                             reinterpret_cast<const uint8_t *>(kGcid.data()), 5000, 20, 4),
              0);
  });
  ASSERT_TRUE(g_log.wait(6));
  std::vector<std::string> events = g_log.all();
  EXPECT_EQ(events[0], "peer PEER0xxxxxxxxxxx 64 1000 2000 1 g");
  // The fifth peer was built with UDP port 2004, but its short form carries none, so 0 is
  // reported. Its capability is 0x40 + 4 = 68.
  EXPECT_EQ(events[4], "peer PEER4xxxxxxxxxxx 68 1004 0 1 g");
  EXPECT_EQ(events[5], "phub 0 0 600");
  std::string plain = openssl_decrypt(hub_.requests().at(0).body);
  MsgBuilder body;
  body.blob(kPeerId).blob(kCid).i64(5000).blob(kGcid).i32(get_peer_capability());
  body.bytes(ipv4_bytes(htonl(0x0A000005))).i32(0).i8(20).i8(4).i32(0).i32(0).i32(105);
  body.i32(0).i16(0).i8(1).blob("12345678").i32(0x10000000);
  // The sequence argument can be 0 because the header that holds it is cut off on both sides.
  EXPECT_EQ(plain.substr(12), short_message(65, 0, 59, body.str()).substr(12));
  // The extra 1 is the command byte. The body is 20 for the peer id, 24 for each of the two
  // hashes, 12 for the partner id and 45 for the fixed fields, together 125.
  EXPECT_EQ(body.size() + 1, 126u);

  const uint8_t four[4] = {0, 0, 0, 0};
  on_frame([&] {
    ASSERT_EQ(
        res_query_tracker(nullptr, on_tracker, 7, reinterpret_cast<const uint8_t *>(kGcid.data()),
                          5000, 20, 0, four, 0),
        0);
  });
  ASSERT_TRUE(g_log.wait(8));
  events = g_log.all();
  // A peer from the tracker arrives with source 0 and no gcid, where the peer hub gave source 1
  // and a gcid.
  EXPECT_EQ(events[6], "peer PEER0xxxxxxxxxxx 64 1000 2000 0 -");
  EXPECT_EQ(events[7], "tracker 0 0 600 99");
  plain = openssl_decrypt(hub_.requests().at(1).body);
  MsgBuilder t;
  // The local address is the one the engine learnt from its last connect.
  t.i32(7).i8(1).blob(kGcid).i64(5000).blob(kPeerId).bytes(ipv4_bytes(qv_get_local_ip()));
  t.i16(0).i8(20).i32(0).i8(0).i64(0).i32(get_peer_capability()).i32(0).i32(0).i16(0);
  t.i32(105).i16(0).i8(1).blob("12345678").i32(0x10000000);
  EXPECT_EQ(plain.substr(12), short_message(65, 0, 22, t.str()).substr(12));
  // Again one command byte on top of the body, here 114 bytes.
  EXPECT_EQ(t.size() + 1, 115u);
}

TEST_F(ResQueryTest, WrongSequenceNumberFailsTheQuery) {
  hub_.set_script([](const ScriptedRequest &r, size_t) {
    // The answer is well formed apart from a sequence number that is one too high, so nothing else
    // can cause the failure.
    return ScriptedReply::answer(ScriptedServer::http_ok(
        openssl_encrypt(shub_answer(seq_of(r) + 1, {}, 1, kCid, kGcid, 1, 1, "", "", 0, 0))));
  });
  shub_by_url();
  ASSERT_TRUE(g_log.wait(1));
  EXPECT_EQ(g_log.all().at(0), "shub -1 0 0 0 0 0 0  0");
  EXPECT_EQ(hub_.connections(), 1u);  // no retry
}

TEST_F(ResQueryTest, ClosingHubGivesFourAttemptsFiveSecondsApartThenOneFailure) {
  hub_.set_script([](const ScriptedRequest &, size_t) { return ScriptedReply::close(); });
  shub_by_url();
  // Four attempts are the first try plus three retries, so the fourth pass leaves the loop before
  // looking for a timer.
  for (uint32_t attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_TRUE(hub_.wait_for_requests(attempt));
    if (attempt == 4) break;
    // The clock may move only once the timer is armed. Advancing earlier would spend the interval
    // before the timer began to count, and the retry would come late.
    ASSERT_TRUE(wait_retry_armed());
    EXPECT_TRUE(g_log.all().empty()) << attempt;
    // One millisecond short of the interval must send nothing; the last millisecond triggers the
    // retry.
    advance(RES_QUERY_RETRY_INTERVAL_MS - 1);
    EXPECT_EQ(hub_.requests().size(), attempt);
    advance(1);
  }
  ASSERT_TRUE(g_log.wait(1));
  // Lets any surplus callback arrive, so the comparison below proves there was exactly one.
  settle();
  EXPECT_EQ(g_log.all(), (std::vector<std::string>{"shub -1 0 0 0 0 0 0  0"}));
  EXPECT_EQ(hub_.requests().size(), 4u);
}

TEST_F(ResQueryTest, CancelledQueryIgnoresItsLateAnswerAndTheDeviceGoesOn) {
  // These two variables serve just as distinct addresses for the user pointer; their values are
  // not used.
  int first = 0;
  int second = 0;
  hub_.set_script([](const ScriptedRequest &r, size_t index) {
    if (index == 0) return ScriptedReply::hang();
    return ScriptedReply::answer(ScriptedServer::http_ok(openssl_encrypt(
        shub_answer(seq_of(r), {{"http://s/", "", 1}}, 5, kCid, kGcid, 1, 2, "", "", 0, 0))));
  });
  shub_by_url(&first);
  ASSERT_TRUE(hub_.wait_for_requests(1));
  on_frame([&] { EXPECT_EQ(res_query_cancel(&first, RES_QUERY_SHUB), 0); });
  // A second cancel finds no query under that pointer and returns -1.
  on_frame([&] { EXPECT_EQ(res_query_cancel(&first, RES_QUERY_SHUB), -1); });
  shub_by_url(&second);
  hub_.release();  // the first connection closes without an answer
  ASSERT_TRUE(hub_.wait_for_requests(2));
  ASSERT_TRUE(g_log.wait(2));
  // One server and one result, both from the second query: the cancelled one reported neither
  // success nor failure.
  EXPECT_EQ(g_log.all(), (std::vector<std::string>{"server http://s/ 1", "shub 0 0 5 2 0 1 0  0"}));
}

TEST_F(ResQueryTest, CommandHangingFiftySecondsIsCancelledAndRetried) {
  hub_.set_script([](const ScriptedRequest &r, size_t index) {
    if (index == 0) return ScriptedReply::hang();
    return ScriptedReply::answer(ScriptedServer::http_ok(
        openssl_encrypt(shub_answer(seq_of(r), {}, 8, kCid, kGcid, 1, 3, "", "", 0, 0))));
  });
  shub_by_url();
  ASSERT_TRUE(hub_.wait_for_requests(1));
  // Command age is measured on this seconds counter, apart from the millisecond clock that advance
  // moves. res_query_update_hub does the check, so the test calls it by hand after each step.
  seconds_now().fetch_add(50);
  on_frame([] { res_query_update_hub(); });
  settle();
  EXPECT_EQ(hub_.requests().size(), 1u);  // 50 s is not yet more than 50
  seconds_now().fetch_add(1);
  on_frame([] { res_query_update_hub(); });
  ASSERT_TRUE(wait_retry_armed());  // the cancelled receive came back as error 8197
  EXPECT_TRUE(g_log.all().empty());
  advance(RES_QUERY_RETRY_INTERVAL_MS);
  ASSERT_TRUE(hub_.wait_for_requests(2));
  ASSERT_TRUE(g_log.wait(1));
  EXPECT_EQ(g_log.all().at(0), "shub 0 0 8 3 0 1 0  0");
}

TEST_F(ResQueryTest, CdnManagerPageReportsNodesInsideTheScriptOnly) {
  hub_.set_script([](const ScriptedRequest &, size_t) {
    // This page is sent as plain HTTP without encryption. The third node stands after the closing
    // script tag and must not be reported.
    std::string page =
        "<html><script>var a=[{ip:\"10.1.1.1\",port:8080},{ip:\"10.1.1.2\",port:80}];"
        "</script>{ip:\"10.1.1.3\",port:81}</html>";
    return ScriptedReply::answer(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
  });
  std::string gcid(20, '\xAB');
  on_frame([&] {
    ASSERT_EQ(res_query_cdn_manager(1, reinterpret_cast<const uint8_t *>(gcid.data()), 0, on_cdn,
                                    nullptr),
              0);
    // A null gcid is refused by the return value, and the exact event list below shows that it
    // produces no callback.
    EXPECT_EQ(res_query_cdn_manager(1, nullptr, 0, on_cdn, nullptr),
              RES_QUERY_ERR_INVALID_ARGUMENT);
  });
  // Two nodes plus a closing call with end set to 1, a null ip and port 0.
  ASSERT_TRUE(g_log.wait(3));
  settle();
  EXPECT_EQ(g_log.all(), (std::vector<std::string>{"cdn 0 0 0 10.1.1.1 8080",
                                                   "cdn 0 0 0 10.1.1.2 80", "cdn 0 0 1 - 0"}));
  // rfind with position 0 is a prefix test. The next check covers the rest: 20 bytes of 0xAB
  // become 40 upper-case hex digits.
  EXPECT_EQ(hub_.requests().at(0).head.rfind("GET /getCdnresource_common?ver=2000&gcid=", 0), 0u);
  EXPECT_NE(hub_.requests().at(0).head.find("gcid=ABABABABABABABABABABABABABABABABABABABAB "
                                            "HTTP/1.1\r\nHost: 127.0.0.1:"),
            std::string::npos);
}

TEST_F(ResQueryTest, UrlOfTooManyBytesIsRefused) {
  // 19 + 1010 gives 1029 bytes. The call itself returns -1, and no connection is made.
  std::string long_url = "http://example.com/" + std::string(1010, 'a');
  on_frame([&] {
    EXPECT_EQ(res_query_shub_by_url(nullptr, on_shub, long_url.c_str(), "", 0, 20, 20, 0), -1);
  });
  settle();
  EXPECT_EQ(hub_.connections(), 0u);
}

// The count includes the "." and ".." entries and the descriptor opendir itself uses, so it is
// useful just for comparing two calls. It is 0 if the directory cannot be opened.
size_t open_fds() {
  size_t n = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++n;
  if (dir != nullptr) closedir(dir);
  return n;
}

// The frame stops while the hub holds its answer, so the receive's callback never comes and the
// frame's stop closes the socket: the forced close that follows frees the receive buffer and
// forgets the socket without closing its number again, which by then may be another file's.
TEST_F(ResQueryTest, ForcedCloseAfterTheFrameStopsLeavesTheSocketsNumberAlone) {
  hub_.set_script([](const ScriptedRequest &, size_t) { return ScriptedReply::hang(); });
  shub_by_url();
  ASSERT_TRUE(hub_.wait_for_requests(1));
  int32_t sock = -1;
  bool buffered = false;
  // A buffer on the device shows that the receive has begun. Stopping the frame before that point
  // would not exercise the pending receive.
  ASSERT_TRUE(until([&] {
    sock = rq_device(RES_QUERY_SHUB)->_sock;
    buffered = rq_device(RES_QUERY_SHUB)->_buffer != nullptr;
    return buffered;
  }));
  ASSERT_GE(sock, 0);
  ASSERT_EQ(stop_asyn_frame(), 0);
  // Another file takes the number the frame's stop freed.
  int other[2];
  ASSERT_EQ(pipe(other), 0);
  // Puts the pipe's read end on the old socket number, so a stray close of that number would hit a
  // live descriptor.
  ASSERT_EQ(dup2(other[0], sock), sock);
  EXPECT_EQ(force_close_res_query_module_res(), 0);
  // fcntl returns -1 for a closed descriptor, so any other value proves the number is still open.
  EXPECT_NE(fcntl(sock, F_GETFD), -1) << "the forced close closed another file's descriptor";
  EXPECT_EQ(rq_device(RES_QUERY_SHUB)->_sock, -1);
  EXPECT_EQ(rq_device(RES_QUERY_SHUB)->_buffer, nullptr);
  close(sock);
  close(other[0]);
  close(other[1]);
  // As the engine's stop goes on: the module's stop, then the records of the operations whose
  // callbacks never came; the frame runs again for the fixture's own stop.
  EXPECT_EQ(uninit_res_query_module(), 0);
  EXPECT_EQ(socket_proxy_release_orphan_records(), 0);
  ASSERT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
  // The module is started again because TearDown stops it once more.
  on_frame([] { ASSERT_EQ(init_res_query_module(), 0); });
}

class ResQueryOffTest : public ResQueryTest {
 protected:
  void configure() override {
    // Must be set before the base configure runs, since that is where it decides which hosts to
    // write.
    hosts_on_ = false;
    ResQueryTest::configure();
  }
};

TEST_F(ResQueryOffTest, WithEveryHostUnsetQueriesFailFromTheFrameWithoutSocketOrLookup) {
  // Taken after setup, so descriptors of the fixture and the scripted server are in both counts
  // and cancel out.
  size_t fds = open_fds();
  const uint8_t four[4] = {};
  std::string id(20, 'I');
  const auto *raw = reinterpret_cast<const uint8_t *>(id.data());
  // 99 cannot be mistaken for the expected 0, so the check fails if the lambda never stored a
  // count.
  size_t during_call = 99;
  on_frame([&] {
    EXPECT_EQ(res_query_shub_by_url(nullptr, on_shub, "http://example.com/a", "", 0, 20, 20, 0), 0);
    EXPECT_EQ(res_query_shub_by_cid(nullptr, on_shub, raw, 10, 1, raw, 0, 20, 20, 0, 0), 0);
    EXPECT_EQ(res_query_phub(nullptr, on_phub, raw, raw, 10, 20, 4), 0);
    EXPECT_EQ(res_query_tracker(nullptr, on_tracker, 0, raw, 10, 20, 0, four, 0), 0);
    EXPECT_EQ(res_query_cdn_manager(1, raw, 10, on_cdn, nullptr), 0);
    during_call = g_log.all().size();
  });
  EXPECT_EQ(during_call, 0u);  // never inside the call
  // One event for each of the five queries, including the two server hub ones, which log identical
  // lines.
  ASSERT_TRUE(g_log.wait(5));
  settle();
  std::vector<std::string> events = g_log.all();
  std::sort(events.begin(), events.end());  // devices fail independently
  // The cdn callback gives its own error code and sets end to 1 on failure too, while the other
  // hubs report result -1 with zero fields.
  EXPECT_EQ(events,
            (std::vector<std::string>{"cdn 8195 255 1 - 0", "phub -1 0 0", "shub -1 0 0 0 0 0 0  0",
                                      "shub -1 0 0 0 0 0 0  0", "tracker -1 0 0 0"}));
  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(TestResolver::get().total_calls(), 0u);
  EXPECT_EQ(hub_.connections(), 0u);
}

}  // namespace res_query_test
}  // namespace
}  // namespace qvtest
