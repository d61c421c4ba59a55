// The reporter and the user-action file against scripted statistics collectors on 127.0.0.1,
// on the injected frame clock.
#include "reporter/reporter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/mempool_old.h"
#include "common/qv_gz.h"
#include "common/settings.h"
#include "hub_messages.h"
#include "interface/qv_device.h"
#include "reporter/user_action_file.h"
#include "scripted_server.h"
#include "socket_proxy_fixture.h"
#include "temp_dir.h"

namespace qvtest {
namespace {
namespace reporter_test {

// Sixteen characters, the width of the zeroed peer-id slot that a stored user-action record keeps;
// the tests look for this value in that slot once the record is uploaded.
const std::string kPeerId = "020000000001003V";
const std::string kShortName = "f";

// Also called in the middle of a test, after qv_uninit_network(), to make the network usable again
// so that the next tick can send.
void network_up() {
  qv_init_network(0, nullptr);
  qv_check_net_connection_result(0);
}

// The commands of an embedded message, unpacked when compressed: {command, body} each.
struct EmbCommand {
  int32_t command;
  std::string body;
};
// Splits a message into its commands. The head is five 32-bit words: 1000, the sequence number,
// the length of what follows the first 12 bytes, the command count and the compression flag. With
// 100 bytes after the 20-byte head, the length word is 108. The count and the flag are handed out
// as they were sent, for tests that check the packing itself.
std::vector<EmbCommand> emb_commands(const std::string &message, int32_t *count_out = nullptr,
                                     int32_t *flag_out = nullptr) {
  MsgReader head(message);
  EXPECT_EQ(head.i32(), 1000);
  head.i32();
  EXPECT_EQ(static_cast<size_t>(head.i32()), message.size() - 12);
  int32_t count = static_cast<int32_t>(head.i32());
  int32_t flag = static_cast<int32_t>(head.i32());
  if (count_out) *count_out = count;
  if (flag_out) *flag_out = flag;
  std::string rest = message.substr(20);
  if (flag == 1) {
    uint32_t capacity = 4096;
    char *block = nullptr;
    // The block and its capacity go to the decoder by address, so what is copied and freed
    // afterwards is whatever the pointer holds after the call.
    qv_malloc(capacity, reinterpret_cast<void **>(&block));
    uint32_t length = 0;
    EXPECT_EQ(qv_gz_decode_buffer(rest.data(), static_cast<uint32_t>(rest.size()), &block,
                                  &capacity, &length),
              0);
    rest.assign(block, length);
    qv_free(block);
  }
  std::vector<EmbCommand> out;
  MsgReader r(rest);
  for (int32_t i = 0; i < count; ++i) {
    // The length prefix counts the command number as well as the body: a prefix of 12 means 4
    // bytes of number and 8 bytes of body.
    int64_t n = r.i32();
    std::string cmd = r.bytes(static_cast<size_t>(n));
    MsgReader c(cmd);
    int32_t command = static_cast<int32_t>(c.i32());
    out.push_back({command, cmd.substr(4)});
  }
  // Leftover bytes would mean that the count or one of the length prefixes does not match what was
  // sent.
  EXPECT_EQ(r.left(), 0u);
  return out;
}

// What a request carried: the command, decrypted when it came to a long-header hub.
int32_t request_command(const ScriptedRequest &r, std::string *plain) {
  // The first word tells the two formats apart without decrypting: 1000 opens an embedded message,
  // and the rest are taken as long-header ones. Of an embedded message with several commands, the
  // number of the first is returned.
  if (MsgReader(r.body).i32() == 1000) {
    *plain = r.body;
    return emb_commands(r.body).at(0).command;
  }
  *plain = openssl_decrypt(r.body);
  // In a decrypted long-header request the command is a 16-bit number at offset 18, and its fields
  // begin at offset 20, which is why the tests compare from plain.substr(20).
  return static_cast<int32_t>(MsgReader(*plain, 18).i16());
}

// One scripted server stands in for all three hubs, so their requests land in a single list and
// are told apart by command number. The frame clock moves when a test calls advance(); network
// traffic runs in real time and has to be waited for.
class ReporterTest : public SocketProxyTest {
 protected:
  void configure() override {
    qv_set_interface_source(one_interface);
    network_up();
    set_partner_id(12345678);
    ASSERT_TRUE(hub_.start());
    const char *hosts[] = {"reporter_setting.shub_addr", "reporter_setting.stat_hub_addr",
                           "reporter_setting.emb_hub_report_host"};
    const char *ports[] = {"reporter_setting.shub_port", "reporter_setting.stat_hub_port",
                           "reporter_setting.emb_hub_report_port"};
    for (int i = 0; i < 3; ++i) {
      // With hosts_on_ false the hosts are empty while the ports stay set, so the missing host
      // alone must keep reports from going out.
      settings_set_str_item(hosts[i], hosts_on_ ? "127.0.0.1" : "");
      settings_set_int_item(ports[i], hub_.port());
    }
    hub_.set_script([this](const ScriptedRequest &r, size_t index) { return answer(r, index); });
  }
  void SetUp() override {
    SocketProxyTest::SetUp();
    // The directory is handed over before the module starts on the frame; the user-action file
    // "uac" that uac() reads lives in it.
    ASSERT_EQ(reporter_init(dir_.path().c_str(), static_cast<int32_t>(dir_.path().size())), 0);
    on_frame([] { ASSERT_EQ(init_reporter_module(), 0); });
  }
  void TearDown() override {
    hub_.release();
    // The module is taken down on the frame, so this has to come before
    // SocketProxyTest::TearDown().
    on_frame([] { uninit_reporter_module(); });
    settle();
    hub_.stop();
    reporter_uninit();
    qv_set_interface_source(nullptr);
    qv_uninit_network();
    set_partner_id(0);
    SocketProxyTest::TearDown();
    // As the engine's stop does: a cancelled operation that had not called back when the frame
    // stopped leaves its answer buffer to the forced close.
    force_close_report_module_res();
  }
  // The collectors' default answers.
  virtual ScriptedReply answer(const ScriptedRequest &r, size_t) {
    std::string plain;
    int32_t command = request_command(r, &plain);
    // The sequence number at offset 4 is readable in the raw body in both formats, so it is taken
    // without decrypting and echoed in the answer.
    uint32_t seq = MsgReader(r.body, 4).u32();
    // These three are the long-header commands, which need an encrypted answer. An answer's
    // command is the request's plus one, for example 3012 for 3011.
    if (command == 2005 || command == 3009 || command == 3011) {
      return ScriptedReply::answer(ScriptedServer::http_ok(
          openssl_encrypt(long_result_answer(seq, static_cast<int16_t>(command + 1)))));
    }
    return ScriptedReply::answer(ScriptedServer::http_ok(emb_answer(seq, command + 1)));
  }
  // One number per request, in the order of the server's list. A batch of ten user actions
  // therefore shows up as a single 9101.
  std::vector<int32_t> commands() {
    std::vector<int32_t> out;
    for (const ScriptedRequest &r : hub_.requests()) {
      std::string plain;
      out.push_back(request_command(r, &plain));
    }
    return out;
  }
  // Returns the raw file. It opens with two 64-bit offsets: where the unconfirmed records start,
  // which is 16 when nothing has been confirmed, and the end of the batch waiting for
  // confirmation, or 0. A file that cannot be opened reads as an empty string.
  std::string uac() const {
    std::ifstream in(dir_.file("uac"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits (up to 30 s) until the frame finds the statistics collector in the state the test needs.
  bool frame_state(const std::function<bool(int32_t commands, int32_t timers)> &want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      bool ok = false;
      // Both counts are taken and judged in one step on the frame, so they belong to the same
      // moment. The loop sleeps in real time and never calls advance().
      on_frame([&] {
        int32_t commands = 0, timers = 0;
        EXPECT_EQ(reporter_get_pending(REPORTER_DEVICE_STAT_HUB, &commands, &timers), 0);
        ok = want(commands, timers);
      });
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The refused connection was seen: its command waits for the retry timer.
  bool retry_armed() {
    return frame_state([](int32_t commands, int32_t timers) { return commands > 0 && timers > 0; });
  }
  bool nothing_pending() {
    return frame_state([](int32_t commands, int32_t timers) { return commands == 0 && timers == 0; });
  }
  // Waits until `n` requests came and the frame has handled their answers.
  void settle_requests(size_t n) {
    // The number is a running total since the server started, not a count of new requests, and
    // more may have come. A test that needs an exact number compares hub_.requests().size()
    // afterwards.
    ASSERT_TRUE(hub_.wait_for_requests(n));
    // A request's arrival does not show that its answer was handled, so the frame gets 50 rounds
    // with pauses, at least 100 ms in all.
    for (int i = 0; i < 50; ++i) {
      settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  TempDir dir_;
  ScriptedServer hub_;
  // Read by configure(), so a subclass has to change it before calling the base version.
  bool hosts_on_ = true;
};

// Builds a record of a successful download whose derived values are easy to check: 1010 - 1000
// gives 10 seconds, 10240 / 10 gives a speed of 1024, and the three byte counts 6000 + 3000 + 1240
// add up to the file size.
REPORTER_TASK finished_task(const std::string &name, const std::string &bcids) {
  REPORTER_TASK t{};
  t._state = REPORTER_TASK_SUCCESS;
  t._create_kind = 0;
  t._start_time = 1000;
  t._last_running_time = 1010;
  t._percent = 100;
  t._file_size = 10240;
  t._shub_result = 1;
  t._phub_answered = 1;
  t._hub_info = 90;
  t._insert_flag = 1;
  t._end_flags[0] = t._end_flags[1] = 1;
  t._has_cid = 1;
  memset(t._cid, 'C', 20);
  t._has_calc_gcid = 1;
  memset(t._calc_gcid, 'G', 20);
  t._block_size = 262144;
  // The record points into bcids and name without copying them, so both strings must outlive it.
  // Each id takes 20 bytes: a 40-byte string gives a count of 2.
  t._bcids = reinterpret_cast<const uint8_t *>(bcids.data());
  t._bcid_count = static_cast<uint32_t>(bcids.size() / 20);
  t._suffix = "mkv";
  t._final_name = name.c_str();
  // Carries a user, a password and an escaped space on purpose; the reports must show the address
  // decoded and without the credentials.
  t._origin_url = "http://u:p@example.com/a%20b.mkv";
  t._ref_url = "http://ref/";
  t._file_type = 1;
  t._dl_bytes[0] = 6000;
  t._dl_bytes[1] = 3000;
  t._dl_bytes[2] = 1240;
  // The three counter arrays start at 100, 200 and 300, so a swapped array or a shifted index
  // shows up as a wrong number.
  for (int i = 0; i < REPORTER_DM_COUNTERS; ++i) t._dm_report[i] = 100 + i;
  for (int i = 0; i < REPORTER_CM_COUNTERS; ++i) t._cm_report[i] = 200 + i;
  for (int i = 0; i < REPORTER_RQ_COUNTERS; ++i) t._rq_report[i] = 300 + i;
  return t;
}

TEST_F(ReporterTest, SixTaskReportsReachTheirHubsWithEveryFieldAsSet) {
  std::string name = "a b.mkv";
  std::string bcids(40, 'B');
  REPORTER_TASK task = finished_task(name, bcids);
  int32_t stream[REPORTER_STREAM_WORDS] = {};
  // Each word holds its index plus one, so a value in the report tells which word it came from.
  for (int i = 0; i < REPORTER_STREAM_WORDS; ++i) stream[i] = i + 1;
  uint32_t ip = 0;
  on_frame([&] {
    ip = qv_get_local_ip();
    task._file_size = 10239;
    EXPECT_EQ(reporter_insertsres(&task), 0);  // below 10,240 bytes: nothing sent
    task._file_size = 10240;
    EXPECT_EQ(reporter_insertsres(&task), 0);
    EXPECT_EQ(reporter_dw_stat(&task), 0);
    EXPECT_EQ(emb_reporter_common_task_download_stat(&task), 0);
    EXPECT_EQ(emb_reporter_common_stop_task(&task, stream), 0);
    // The same record is changed after the earlier calls, within one frame step. The 5101 report
    // must still say succeeded and 100 percent, so a report has to take its values when it is
    // called.
    task._state = REPORTER_TASK_FAILED;
    task._failure_code = 130;
    task._percent = 40;
    EXPECT_EQ(reporter_dw_fail(&task), 0);
    EXPECT_EQ(emb_reporter_common_task_download_fail(&task), 0);
    // A task of another type is refused with an error and must add no second 2107 to the list
    // checked below.
    task._task_type = 1;
    EXPECT_EQ(emb_reporter_common_task_download_fail(&task), REPORTER_ERR_NOT_P2SP);
  });
  settle_requests(6);
  std::vector<int32_t> got = commands();
  // Arrival order between separate reports is not fixed, so the numbers are sorted. Comparing the
  // whole list also shows that the call with 10,239 bytes sent no extra 2005.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int32_t>{2005, 2101, 2107, 3009, 3011, 5101}));
  const std::string url = "http://example.com/a b.mkv";  // decoded, no user or password
  char version[64];
  reporter_get_version(version, sizeof(version));
  for (const ScriptedRequest &r : hub_.requests()) {
    std::string plain;
    int32_t command = request_command(r, &plain);
    if (command == 2005) {
      MsgBuilder b;
      b.blob(kPeerId).blob(url).blob("http://ref/").blob("").i64(10240).blob(std::string(20, 'C'));
      b.blob(std::string(20, 'G')).i32(90).i32(262144).blob(bcids).blob("mkv").i32(0).i8(1);
      b.i32(static_cast<int32_t>(ip)).i32(0).i32(1).blob("12345678").i32(0x10000000).i8(0);
      // Comparing the whole body as one string checks order, widths and values together, and fails
      // on a missing or additional field.
      EXPECT_EQ(plain.substr(20), b.str());
      EXPECT_EQ(MsgReader(plain).i32(), 54);
    } else if (command == 3011) {
      MsgBuilder b;
      b.blob(kPeerId).blob(url).i32(130).blob("http://ref/").blob(std::string(20, 'C'));
      b.i64(10240).i32(0).i32(0x10000000).blob(version).blob("12345678").blob("");
      // The last word, 40, is the percentage set just before the failure reports, and 130 near the
      // start is the failure code.
      b.i32(0).bytes(ipv4_bytes(ip)).i32(0).i32(0).i32(1).i32(0).i8(0).blob("").i32(0).i32(40);
      EXPECT_EQ(plain.substr(20), b.str());
    } else if (command == 3009) {
      MsgReader m(plain, 20);
      EXPECT_EQ(m.blob(), kPeerId);
      EXPECT_EQ(m.blob(), std::string(20, 'C'));
      EXPECT_EQ(m.blob(), url);
      EXPECT_EQ(m.blob(), "http://ref/");
      EXPECT_EQ(m.i32(), 0);
      EXPECT_EQ(m.i64(), 10240u);
      EXPECT_EQ(m.i64(), 6000u);
      EXPECT_EQ(m.i64(), 3000u);
      EXPECT_EQ(m.i64(), 1240u);
      EXPECT_EQ(m.i32(), 0);
      EXPECT_EQ(m.i32(), 10);  // duration
      EXPECT_EQ(m.blob(), "mkv");
      EXPECT_EQ(m.i8(), 1);
      EXPECT_EQ(m.i8(), 1);
      // Steps over 95 bytes that are not checked by value. Their width still matters: if it
      // changed, the fields after it and the final left() check would fail.
      m.bytes(1 + 5 * 18 + 4);
      EXPECT_EQ(m.i32(), 0x10000000);
      EXPECT_EQ(m.blob(), version);
      EXPECT_EQ(m.blob(), "12345678");
      m.bytes(16);
      EXPECT_EQ(m.blob(), "");
      m.bytes(4);
      EXPECT_EQ(m.u32(), ip);
      m.bytes(8);
      EXPECT_EQ(m.blob(), std::string(20, 'G'));
      m.bytes(1);
      EXPECT_EQ(m.blob(), "");
      EXPECT_EQ(m.i32(), 2 | 8);  // server hub result, peer hub answered
      m.bytes(4);
      EXPECT_EQ(m.blob(), "");
      EXPECT_EQ(m.blob(), name);
      m.bytes(32);
      EXPECT_EQ(m.blob(), "");
      EXPECT_EQ(m.left(), 0u);
    } else {
      EmbCommand c = emb_commands(plain).at(0);
      MsgReader m(c.body);
      EXPECT_EQ(m.blob(), version);
      EXPECT_EQ(m.blob(), "12345678");
      EXPECT_EQ(m.blob(), kPeerId);
      EXPECT_EQ(m.i32(), command == 5101 ? 8 : 0);  // word 17 of the streaming record is set
      EXPECT_EQ(m.blob(), url);
      EXPECT_EQ(m.blob(), "http://ref/");
      EXPECT_EQ(m.blob(), std::string(20, 'C'));
      EXPECT_EQ(m.blob(), std::string(20, 'G'));
      EXPECT_EQ(m.i64(), 10240u);
      EXPECT_EQ(m.i32(), 262144);
      EXPECT_EQ(m.blob(), name);
      if (command == 2101) {
        // Duration in seconds, then average speed: 1010 - 1000 = 10 and 10240 / 10 = 1024. The
        // other two embedded reports carry the same pair further on.
        EXPECT_EQ(m.i32(), 10);
        EXPECT_EQ(m.i32(), 1024);
        EXPECT_EQ(m.i32(), 0);
      } else if (command == 2107) {
        EXPECT_EQ(m.i32(), 130);
        EXPECT_EQ(m.i32(), 40);
        // The address is printed byte by byte in memory order, with no byte swap.
        const auto *b = reinterpret_cast<const uint8_t *>(&ip);
        EXPECT_EQ(m.blob(), std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                                std::to_string(b[2]) + "." + std::to_string(b[3]));
        EXPECT_EQ(m.i32(), 10);
        EXPECT_EQ(m.i32(), 1024);
        EXPECT_EQ(m.i32(), 0);
      } else {
        EXPECT_EQ(m.i32(), 10);
        EXPECT_EQ(m.i32(), 1024);
        EXPECT_EQ(m.i32(), 1);  // word 0 set, the task has a disk file
        // The streaming words come in two runs: words 0 to 5 here, and words 6 to 16 after the
        // byte counts, the result and the percentage.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(m.i32(), i + 1);
        EXPECT_EQ(m.i64(), 6000u);
        m.bytes(16);
        EXPECT_EQ(m.i32(), 1);  // succeeded
        EXPECT_EQ(m.i32(), 0);
        EXPECT_EQ(m.i32(), 100);
        for (int i = 6; i < 17; ++i) EXPECT_EQ(m.i32(), i + 1);
        for (int i = 0; i < REPORTER_DM_COUNTERS; ++i) EXPECT_EQ(m.i64(), 100u + i);
        for (int i = 0; i < REPORTER_CM_COUNTERS; ++i) EXPECT_EQ(m.i32(), 200 + i);
        // This run starts at index 3, so the first value expected is 303; the first three entries
        // are not part of it.
        for (int i = 3; i < REPORTER_RQ_COUNTERS; ++i) EXPECT_EQ(m.i32(), 300 + i);
        EXPECT_EQ(m.i32(), qv_get_net_type());
      }
      EXPECT_EQ(m.left(), 0u);
    }
  }
}

class ReporterScriptTest : public ReporterTest {
 protected:
  // The script installed in configure() calls answer() virtually, so this override takes effect
  // without touching the server. While script_ is empty the default answers apply.
  ScriptedReply answer(const ScriptedRequest &r, size_t index) override {
    if (script_) return script_(r, index);
    return ReporterTest::answer(r, index);
  }
  std::function<ScriptedReply(const ScriptedRequest &, size_t)> script_;
};

TEST_F(ReporterScriptTest, NotFoundDropsTheCommandAndARefusedConnectionIsRetriedOnce) {
  script_ = [](const ScriptedRequest &, size_t) {
    return ScriptedReply::answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  };
  std::string bcids(20, 'B');
  REPORTER_TASK task = finished_task(kShortName, bcids);
  auto count = [&](int32_t command) {
    std::vector<int32_t> all = commands();
    return std::count(all.begin(), all.end(), command);
  };
  on_frame([&] { EXPECT_EQ(reporter_dw_stat(&task), 0); });
  settle_requests(1);
  // Two full retry periods pass, so a retry armed by mistake would have fired before the count is
  // taken.
  advance(REPORTER_RETRY_MS);
  advance(REPORTER_RETRY_MS);
  settle();
  EXPECT_EQ(count(3009), 1);  // dropped, not retried
  // Refused: the collector is gone; it comes back on the same port before the retry.
  uint16_t port = hub_.port();
  hub_.stop();
  on_frame([&] { EXPECT_EQ(reporter_dw_fail(&task), 0); });
  // The clock may move only once the retry timer is armed; advancing earlier could pass the moment
  // before there is a timer to fire.
  ASSERT_TRUE(retry_armed());
  ScriptedServer back;
  back.set_script([](const ScriptedRequest &r, size_t) {
    return ScriptedReply::answer(ScriptedServer::http_ok(
        openssl_encrypt(long_result_answer(MsgReader(r.body, 4).u32(), 3012))));
  });
  ASSERT_TRUE(back.start(port));
  advance(REPORTER_RETRY_MS);
  // The tick's embedded reports may come too; the retried 3011 must be among the requests.
  std::string plain;
  // Waits for one more request each round and looks at the newest, skipping embedded ones. It ends
  // at the first long-header request, or when no further request comes and plain stays empty.
  for (size_t n = 1; plain.empty() && back.wait_for_requests(n); ++n) {
    const ScriptedRequest r = back.requests().at(n - 1);
    if (MsgReader(r.body).i32() != 1000) plain = openssl_decrypt(r.body);
  }
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(MsgReader(plain, 18).i16(), 3011);
  // Refused twice: dropped after the second attempt.
  back.stop();
  on_frame([&] { EXPECT_EQ(reporter_dw_fail(&task), 0); });
  ASSERT_TRUE(retry_armed());
  advance(REPORTER_RETRY_MS);
  // The second attempt is refused too: nothing is left to send.
  ASSERT_TRUE(nothing_pending());
  // Started only after nothing is pending, so a third attempt would reach a listening server and
  // be seen rather than be refused unnoticed.
  ScriptedServer late;
  ASSERT_TRUE(late.start(port));
  advance(REPORTER_RETRY_MS);
  advance(REPORTER_RETRY_MS);
  for (int i = 0; i < 50; ++i) settle();
  std::vector<ScriptedRequest> got = late.requests();
  for (const ScriptedRequest &r : got) {
    if (MsgReader(r.body).i32() == 1000) continue;  // the tick's embedded reports
    EXPECT_NE(MsgReader(openssl_decrypt(r.body), 18).i16(), 3011);
  }
}

TEST_F(ReporterScriptTest, IntervalOf4102MovesTheNextTickAndZeroIsIgnored) {
  // The script captures this by reference, so changing it later changes the next 9103 answer. The
  // unit is tenths of a second: 300 means 30,000 ms.
  int32_t interval = 300;
  script_ = [&](const ScriptedRequest &r, size_t) {
    std::string plain;
    int32_t command = request_command(r, &plain);
    uint32_t seq = MsgReader(r.body, 4).u32();
    if (command == 9103) {
      return ScriptedReply::answer(ScriptedServer::http_ok(emb_interval_answer(seq, interval)));
    }
    return ScriptedReply::answer(ScriptedServer::http_ok(emb_answer(seq, command + 1)));
  };
  ASSERT_EQ(reporter_mobile_user_action_to_file(201, 5, "x", 1), 0);
  advance(REPORTER_TICK_FIRST_MS);
  settle_requests(2);
  EXPECT_EQ(commands(), (std::vector<int32_t>{9103, 9101}));
  // Just the 16-byte header is left: the uploaded record was confirmed and cut away.
  EXPECT_EQ(uac().size(), 16u);
  ASSERT_EQ(reporter_mobile_user_action_to_file(201, 6, "y", 1), 0);
  // The second tick still comes 300,000 ms after the first, although the answer to the first asked
  // for 30,000 ms. The new interval counts from the tick after that. One millisecond short of the
  // time, nothing may be sent.
  advance(300000 - 1);
  settle_requests(2);
  EXPECT_EQ(hub_.requests().size(), 2u);
  advance(1);
  settle_requests(3);
  EXPECT_EQ(commands().back(), 9101);
  // Ten ticks later the network report goes again; its 4102 of 0 changes nothing.
  interval = 0;
  // The first tick, the one at 300,000 ms and these nine make eleven, so the last of them is ten
  // ticks after the first. No new record is waiting, so the fourth request must be the network
  // report.
  for (int i = 0; i < 9; ++i) advance(300 * 100);
  settle_requests(4);
  EXPECT_EQ(commands().back(), 9103);
  size_t n = hub_.requests().size();
  ASSERT_EQ(reporter_mobile_user_action_to_file(201, 7, "z", 1), 0);
  advance(300 * 100);  // the stored interval (300, in tenths) still runs the tick
  settle_requests(n + 1);
  EXPECT_EQ(commands().back(), 9101);
}

TEST_F(ReporterScriptTest, NetworkUnusableTicksEveryTwoSecondsAndSendsNothing) {
  qv_uninit_network();
  advance(REPORTER_TICK_FIRST_MS);
  // Unusable network leaves the tick running at its short retry period, so these three ticks pass
  // without a request, and one more period after network_up() is enough to send.
  for (int i = 0; i < 3; ++i) advance(REPORTER_TICK_RETRY_MS);
  settle();
  EXPECT_EQ(hub_.requests().size(), 0u);
  network_up();
  advance(REPORTER_TICK_RETRY_MS);
  settle_requests(1);
  EXPECT_EQ(commands().at(0), 9103);
}

// ---- The user-action file ----

TEST_F(ReporterTest, TwelveRecordsGoAsTenThenTwoThenTheFileIsCut) {
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(reporter_mobile_user_action_to_file(1, 100 + i, nullptr, 0), 0);
  }
  std::string before = uac();
  ASSERT_EQ(MsgReader(before).i64(), 16u);
  // The clock moves once, yet three requests are expected: the network report and two batches. The
  // second batch must therefore follow the first without waiting for another tick.
  advance(REPORTER_TICK_FIRST_MS);
  settle_requests(3);
  std::vector<int32_t> actions;
  std::vector<size_t> batches;
  for (const ScriptedRequest &r : hub_.requests()) {
    std::vector<EmbCommand> cmds = emb_commands(r.body);
    if (cmds.at(0).command != 9101) continue;
    batches.push_back(cmds.size());
    for (const EmbCommand &c : cmds) {
      MsgReader m(c.body);
      char version[64];
      reporter_get_version(version, sizeof(version));
      EXPECT_EQ(m.blob(), version);
      EXPECT_EQ(m.blob(), kPeerId);  // put in at upload
      m.i32();
      actions.push_back(static_cast<int32_t>(m.i32()));
      EXPECT_EQ(m.i32(), 1);
      EXPECT_EQ(m.i32(), 0);  // no data
      EXPECT_EQ(m.i32(), 0);  // partner id of reporter_set_version
    }
  }
  EXPECT_EQ(batches, (std::vector<size_t>{10, 2}));
  std::vector<int32_t> expected;
  for (int i = 0; i < 12; ++i) expected.push_back(100 + i);
  EXPECT_EQ(actions, expected);
  // Read offset 16 and pending end 0 with nothing behind them is the empty state of the file.
  EXPECT_EQ(uac(), MsgBuilder().i64(16).i64(0).str());
}

TEST_F(ReporterTest, FullFileRefusesTheNextRecordAndStaysUnchanged) {
  {
    int fd = open(dir_.file("uac").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    std::string header = MsgBuilder().i64(16).i64(0).str();
    ASSERT_EQ(write(fd, header.data(), 16), 16);
    // Extends the file to its maximum size without writing records, so the next append has no
    // room.
    ASSERT_EQ(ftruncate(fd, USER_ACTION_MAX_FILE), 0);
    close(fd);
  }
  EXPECT_EQ(reporter_mobile_user_action_to_file(0, 1, "d", 1), USER_ACTION_ERR_FULL);
  EXPECT_EQ(uac().size(), USER_ACTION_MAX_FILE);
  // Data of 2000 bytes must give -1 even though the file is full as well.
  EXPECT_EQ(reporter_mobile_user_action_to_file(0, 1, std::string(2000, 'x').c_str(), 2000), -1);
}

TEST_F(ReporterTest, DamagedHeaderIsRecreatedAndVersionDefaultsToZeros) {
  ASSERT_EQ(reporter_mobile_user_action_to_file(201, 9, "abc", 3), 0);
  std::string file = uac();
  // A stored record starts right after the 16-byte header with its own three words: command count,
  // compression flag and the length of what follows them.
  MsgReader rec(file, 16);
  EXPECT_EQ(rec.i32(), 1);
  EXPECT_EQ(rec.i32(), 0);
  EXPECT_EQ(static_cast<size_t>(rec.i32()), file.size() - 16 - 12);
  EXPECT_EQ(rec.i32(), 9101);
  EXPECT_EQ(rec.blob(), "0.0.0");
  // The peer id is stored as 16 zero bytes and filled in at upload; as the real one is 16
  // characters too, the record keeps its length.
  EXPECT_EQ(rec.blob(), std::string(16, '\0'));
  rec.i32();
  EXPECT_EQ(rec.i32(), 9);
  EXPECT_EQ(rec.i32(), 201);
  EXPECT_EQ(rec.blob(), "abc");
  // The fixed 60 bytes are 12 for the record's three words, 4 for the command, 4 for the version
  // length, 20 for the peer id with its length, and 20 for five more words. The version adds 5 and
  // the data 3, so with the header the file is 84 bytes.
  EXPECT_EQ(file.size(), 16u + 60 + 5 + 3);
  // A read offset of 8 is damage: the file is re-created empty.
  {
    int fd = open(dir_.file("uac").c_str(), O_WRONLY);
    // Only the first offset is overwritten. Records start at 16, so an offset of 8 points inside
    // the header.
    std::string header = MsgBuilder().i64(8).str();
    ASSERT_EQ(pwrite(fd, header.data(), 8, 0), 8);
    close(fd);
  }
  on_frame([] { EXPECT_EQ(reporter_from_file(), 0); });
  settle();
  EXPECT_EQ(uac(), MsgBuilder().i64(16).i64(0).str());
}

TEST_F(ReporterTest, LateOrRepeatedConfirmationLosesNoRecord) {
  // The server never answers, so the confirmations in this test are the ones it makes itself by
  // calling the callback.
  ReporterTest::hub_.set_script(
      [](const ScriptedRequest &, size_t) { return ScriptedReply::hang(); });
  for (int i = 0; i < 3; ++i) ASSERT_EQ(reporter_mobile_user_action_to_file(0, i, "q", 1), 0);
  std::string all = uac();
  on_frame([] { reporter_from_file(); });
  ASSERT_TRUE(hub_.wait_for_requests(1));
  std::string pending = uac();
  uint64_t end = MsgReader(pending, 8).i64();
  // Three records fit in one batch, so the pending end is the end of the file.
  EXPECT_EQ(end, all.size());
  // A confirmation of some other end changes nothing.
  on_frame([&] { reporter_from_file_callback(end - 1); });
  EXPECT_EQ(uac(), pending);
  // The matching one confirms every record; a repeat of it then changes nothing.
  ASSERT_EQ(reporter_mobile_user_action_to_file(0, 7, "r", 1), 0);  // appended meanwhile
  on_frame([&] { reporter_from_file_callback(end); });
  std::string after = uac();
  // The read offset stops at the confirmed end instead of the file being cut, because the record
  // appended after the upload lies beyond it.
  EXPECT_EQ(MsgReader(after).i64(), end);  // the new record is kept
  EXPECT_EQ(after.size(), all.size() + (after.size() - all.size()));
  EXPECT_GT(after.size(), all.size());
  on_frame([&] { reporter_from_file_callback(end); });
  EXPECT_EQ(MsgReader(uac()).i64(), end);
}

TEST_F(ReporterTest, BatchOverOneThousandSixBytesGoesPlain) {
  // With 1000 bytes of data the command is 48 fixed bytes, 5 of version and the data, 1053 in all,
  // which is over the limit.
  std::string data(1000, 'd');
  ASSERT_EQ(reporter_mobile_user_action_to_file(0, 1, data.data(), 1000), 0);
  advance(REPORTER_TICK_FIRST_MS);
  settle_requests(2);
  for (const ScriptedRequest &r : hub_.requests()) {
    int32_t count = 0;
    // Starts at a value no check accepts, so the test fails unless the flag is really read from
    // the message.
    int32_t flag = -1;
    std::vector<EmbCommand> cmds = emb_commands(r.body, &count, &flag);
    if (cmds.at(0).command == 9101) {
      EXPECT_EQ(flag, 0);
      EXPECT_EQ(count, 1);
    }
  }
}

TEST_F(ReporterTest, UserActionsFromFourThreadsWhileTheTickUploadsLoseNoRecord) {
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each record a number of its own, from 0 to 3024 with gaps, so a lost one cannot be
        // hidden by another.
        int32_t action = t * 1000 + i;
        EXPECT_EQ(reporter_mobile_user_action_to_file(1, action, nullptr, 0), 0);
      }
    });
  }
  // Moved before the threads are joined, so the upload can run while records are still being
  // appended.
  advance(REPORTER_TICK_FIRST_MS);
  for (std::thread &t : threads) t.join();
  std::set<int32_t> seen;
  auto deadline = std::chrono::steady_clock::now() + kHandshake;
  while (seen.size() < 4u * kPerThread && std::chrono::steady_clock::now() < deadline) {
    advance(60000);
    // Rebuilt from the full request list each round. Being a set, it counts a record sent twice
    // once: the test is about loss, not about repeats.
    seen.clear();
    for (const ScriptedRequest &r : hub_.requests()) {
      for (const EmbCommand &c : emb_commands(r.body)) {
        if (c.command != 9101) continue;
        MsgReader m(c.body);
        m.blob();
        m.blob();
        m.i32();
        seen.insert(static_cast<int32_t>(m.i32()));
      }
    }
  }
  EXPECT_EQ(seen.size(), 4u * kPerThread);
  // The confirmed records leave the file once the answers are taken in, on the frame and file
  // threads, and a record whose answer came after its tick leaves at a later tick: wait for that,
  // moving the clock a tick at a time, not for a number of rounds.
  const std::string emptied = MsgBuilder().i64(16).i64(0).str();
  deadline = std::chrono::steady_clock::now() + kHandshake;
  while (uac() != emptied && std::chrono::steady_clock::now() < deadline) {
    settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The file is read again after the pause, so the clock moves on only if the records are still
    // there.
    if (uac() != emptied) advance(60000);
  }
  EXPECT_EQ(uac(), emptied);
}

class ReporterOffTest : public ReporterTest {
 protected:
  void configure() override {
    // Must come first: the base configure() reads it while writing the host settings.
    hosts_on_ = false;
    ReporterTest::configure();
  }
};

TEST_F(ReporterOffTest, WithEveryHostUnsetReportsAndTicksSendNothing) {
  std::string bcids(20, 'B');
  REPORTER_TASK task = finished_task(kShortName, bcids);
  ASSERT_EQ(reporter_mobile_user_action_to_file(0, 1, nullptr, 0), 0);
  std::string file = uac();
  on_frame([&] {
    // The task is exactly 10,240 bytes, large enough to be reported, so it is the unset host that
    // stops it. The calls still return 0: an unset host is not an error to the caller.
    EXPECT_EQ(reporter_insertsres(&task), 0);
    EXPECT_EQ(reporter_dw_stat(&task), 0);
    EXPECT_EQ(reporter_dw_fail(&task), 0);
    EXPECT_EQ(emb_reporter_common_stop_task(&task, nullptr), 0);
    EXPECT_EQ(emb_reporter_common_task_download_stat(&task), 0);
    EXPECT_EQ(emb_reporter_common_task_download_fail(&task), 0);
  });
  advance(REPORTER_TICK_FIRST_MS);
  advance(60000);
  // Counts connections rather than requests, so even a connection that carried nothing would fail.
  // The resolver check does the same for a lookup of the empty host name.
  EXPECT_EQ(hub_.connections(), 0u);
  EXPECT_EQ(TestResolver::get().total_calls(), 0u);
  EXPECT_EQ(uac(), file);  // kept for when the host is set
}

}  // namespace reporter_test
}  // namespace
}  // namespace qvtest
