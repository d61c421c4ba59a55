// The cloud client through its vzm_farlo_ calls, the manager and the real engine, against the
// cloud-service stand-in on 127.0.0.1: the requests as the service receives them, the answers as
// the callbacks see them, screenshots with their pictures, errors and malformed answers, cancels.
// The answer parser's edge cases are read from buffers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "farlo_server.h"
#include "interface/qv_network.h"
#include "temp_dir.h"
#include "vzm/farlo/farlo_impl.h"
#include "vzm/farlo/farlo_interface.h"
#include "vzm/farlo/farlo_protocol.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_asyn_frame.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the callbacks saw, copied before the records go away.
struct Calls {
  // Callbacks hold it while they fill the fields and call note(), and wait() holds it while it
  // looks at count. Tests read the fields without it once wait() has returned, so no further
  // request may be using the same object at that moment.
  std::mutex lock;
  std::condition_variable changed;
  // Counts callbacks over the object's whole life, so a test that reuses one object for a second
  // request must wait for 2, not for 1.
  size_t count = 0;
  bool off_thread = false;  // a callback ran elsewhere than on the manager thread
  std::vector<int32_t> results;
  std::vector<vzm_farlo_task_entry> tasks;
  // Both start at -1 because 0 is a real value in an answer; a -1 left here means no callback has
  // filled them.
  int32_t total = -1, entries = -1;
  uint64_t max_store = 0, available = 0;
  std::vector<vzm_farlo_bt_file_entry> bt_files;
  vzm_farlo_vod_url_result vod{};
  std::vector<vzm_farlo_play_file> play_files;
  std::vector<int32_t> shot_results;

  // The caller must already hold the lock: a std::mutex cannot be locked twice by one thread. The
  // thread check only sets a flag, and a test asserts on it later from its own thread.
  void note(int32_t result) {
    if (!wz_is_manager_thread()) off_thread = true;
    results.push_back(result);
    ++count;
    changed.notify_all();
  }
  // Returns false when the time runs out. The count is tested under the lock before sleeping, so a
  // callback that ran before this call is not missed.
  bool wait(size_t n, int seconds = 60) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(seconds), [&] { return count >= n; });
  }
};

void on_task_list(vzm_farlo_task_list_result *r) {
  Calls *c = static_cast<Calls *>(r->_user_data);
  std::lock_guard<std::mutex> hold(c->lock);
  // A null entry pointer may come with a non-zero count, so the length is forced to 0 then and
  // assign() gets an empty range.
  c->tasks.assign(r->_entries, r->_entries + (r->_entries != nullptr ? r->_entry_count : 0));
  c->total = r->_total_count;
  c->entries = r->_entry_count;
  c->max_store = r->_max_store;
  c->available = r->_available_space;
  c->note(r->_result);
}

void on_bt_files(vzm_farlo_bt_file_list_result *r) {
  Calls *c = static_cast<Calls *>(r->_user_data);
  std::lock_guard<std::mutex> hold(c->lock);
  c->bt_files.assign(r->_entries, r->_entries + (r->_entries != nullptr ? r->_entry_count : 0));
  c->total = r->_total_count;
  c->note(r->_result);
}

void on_vod_url(vzm_farlo_vod_url_result *r) {
  Calls *c = static_cast<Calls *>(r->_user_data);
  std::lock_guard<std::mutex> hold(c->lock);
  // This copies the struct but not what it points to. The copy's _play_files pointer may only be
  // compared with null after the callback; the entries to read are the ones put in play_files
  // next.
  c->vod = *r;
  c->play_files.assign(r->_play_files,
                       r->_play_files + (r->_play_files != nullptr ? r->_play_file_count : 0));
  c->note(r->_result);
}

void on_screenshot(vzm_farlo_screenshot_result *r) {
  Calls *c = static_cast<Calls *>(r->_user_data);
  std::lock_guard<std::mutex> hold(c->lock);
  // One result per requested file, in the order of the request. The array is read without a null
  // check, so the callback relies on getting _file_count results.
  c->shot_results.assign(r->_results, r->_results + r->_file_count);
  // The record's result is held per file, so a plain 0 is noted here; tests must look at
  // shot_results, not at results.
  c->note(0);
}

std::string farlo_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a repeatable 20-byte id from a seed and returns it as hex. The bytes wrap at 256: seed 1
// gives 17 to 36, seed 20 starts at 340 - 256 = 84. As 17 is odd, two different seeds never start
// with the same byte.
std::string gcid_hex(uint8_t seed) {
  uint8_t id[20];
  for (int i = 0; i < 20; ++i) id[i] = uint8_t(seed * 17 + i);
  return farlo_hex(id);
}

// Gives the same bytes as gcid_hex() for the same seed. Requests take these raw bytes while the
// server setup and the checks use the hex form, so the two formulas must stay equal.
std::vector<uint8_t> gcid_bytes(uint8_t seed) {
  std::vector<uint8_t> id(20);
  for (int i = 0; i < 20; ++i) id[size_t(i)] = uint8_t(seed * 17 + i);
  return id;
}

// The local address when the user was set.
uint32_t g_ip = 0;

// The user element every request carries, for the user the tests set.
std::string user_element() {
  // Must match what use_server() passes: the quotes, ampersand and angle brackets come out as XML
  // entities. The key attribute is expected empty although use_server() gives a key, so a key that
  // reached the wire would fail each exact comparison of a request.
  return "<user id=\"123456789012\" name=\"A&amp;B &lt;x&gt;\" newno=\"N&quot;1\" vip_level=\"3\" "
         "net=\"0\" ip=\"" +
         std::to_string(g_ip) + "\" key=\"\" from=\"2\"/>\r\n";
}

// Serves both directions: it is the expected start of the client's requests and the start of the
// answers that the tests build by hand.
const char k_decl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// Each test gets a running manager on its own temporary folder and a started server, but the
// client has neither host nor user until use_server() is called. The helpers split into those that
// send a request and those that ask the manager thread for its counters.
class FarloTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ivz_set_engine(nullptr);
    // Network state belongs to the process and not to the fixture, so it is dropped before the
    // manager starts as well as after each test.
    qv_uninit_network();
    ASSERT_EQ(vzm_init(dir_.path().c_str(), uint32_t(dir_.path().size())), 0);
    ASSERT_TRUE(server_.start());
    // The pictures get a folder of their own, apart from the folder of answer files that
    // answer_files() counts.
    shots_ = dir_.path() + "/shots";
    fs::create_directories(shots_);
  }
  void TearDown() override {
    vzm_uninit();
    qv_uninit_network();
  }

  // Needs the server already started, since the port is read from it. Host and port are set before
  // the user; with a user but no host, requests answer -1, as ArgumentsAndTheOffState shows.
  void use_server() {
    ASSERT_EQ(vzm_settings_set_str_item(FARLO_HOST_KEY, "127.0.0.1"), 0);
    ASSERT_EQ(vzm_settings_set_int_item(FARLO_PORT_KEY, server_.port()), 0);
    // The address is asked for on the manager thread. It passes through int32_t and back
    // unchanged: 0xC0A80001 is negative on the way and the same unsigned value at the end.
    g_ip = uint32_t(wz_post_waited([] { return int32_t(qv_get_local_ip()); }));
    ASSERT_EQ(vzm_farlo_set_user_info(123456789012ull, "N\"1", "A&B <x>", 3, "secret-key"), 0);
  }

  // The first request starts the network and the engine: retried while they come up.
  template <typename F>
  int32_t start(F call) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    // The call is made at least once, then every 20 ms for as long as it answers -1. Any other
    // code is returned at once, so a refusal such as 102403 is not retried; after 20 seconds the
    // -1 itself comes back.
    int32_t ret;
    while ((ret = call()) == -1 && Clock::now() < deadline) usleep(20000);
    return ret;
  }

  int32_t task_list(Calls *calls, uint32_t *id, int32_t offset = 0, int32_t count = 10,
                    bool with_callback = true) {
    // The attribute 1 and type 2 set here appear again in the request text that
    // TaskListRequestAndAnswer compares, so a change here needs one there.
    vzm_farlo_task_list_param p{};
    p._file_attribute = 1;
    p._type = 2;
    p._offset = offset;
    p._count = count;
    // The callback writes through this pointer, so the Calls object must live until the request
    // has called back, was cancelled or ended with the manager. It is set even without a callback.
    p._user_data = calls;
    p._callback = with_callback ? on_task_list : nullptr;
    return start([&] { return vzm_farlo_get_task_list(&p, id); });
  }

  // Manager-thread facts, read there.
  size_t pending() {
    // The lambda runs on the manager thread and the caller blocks for its result, so the counter
    // is never read from the test thread.
    return size_t(wz_post_waited([] { return int32_t(fr_pending_actions()); }));
  }
  // Idle needs both counters at zero: a screenshot request whose answer has come is no longer a
  // pending action but still waits for its pictures. Tests call this after the callback, because
  // the callback alone does not show that the request and its answer file are gone. Returns false
  // after 60 seconds.
  bool wait_idle() {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      if (pending() == 0 && wz_post_waited([] { return int32_t(fr_waiting_screenshots()); }) == 0)
        return true;
      usleep(20000);
    }
    return false;
  }
  // The folder must exist: directory_iterator throws on a missing one, which fails the test
  // instead of returning 0.
  size_t answer_files() {
    size_t n = 0;
    for (auto &e : fs::directory_iterator(dir_.path() + "/" FARLO_LIST_FOLDER)) {
      (void)e;
      ++n;
    }
    return n;
  }

  // Members are destroyed in reverse order and only after TearDown() has stopped the manager, so
  // neither the server nor the folder disappears under a running client.
  qvtest::TempDir dir_;
  qvtest::FarloServer server_;
  std::string shots_;
};

TEST_F(FarloTest, ArgumentsAndTheOffState) {
  // A zeroed parameter block is enough for the -1 and null checks, as no request is sent in this
  // test.
  vzm_farlo_task_list_param p{};
  uint32_t id = 0;
  // Not started until a user is set.
  EXPECT_EQ(vzm_farlo_get_task_list(&p, &id), -1);
  EXPECT_EQ(vzm_farlo_cancel(5), -1);
  // User id 0 is refused, and the refusal does not start the client; the next call with id 7 does.
  EXPECT_EQ(vzm_farlo_set_user_info(0, "n", "m", 0, "k"), 1624);
  ASSERT_EQ(vzm_farlo_set_user_info(7, "n", "m", 0, "k"), 0);
  // Null arguments give 1624 even though no host is set yet, so they are checked before the off
  // state that answers -1 further down.
  EXPECT_EQ(vzm_farlo_get_task_list(nullptr, &id), 1624);
  EXPECT_EQ(vzm_farlo_get_task_list(&p, nullptr), 1624);
  EXPECT_EQ(vzm_farlo_cancel(0), 1624);
  // Cancelling an id that is not known counts as success, so a caller may cancel a request that
  // has already ended. Only id 0 is an argument error.
  EXPECT_EQ(vzm_farlo_cancel(99), 0);
  // Zeroed, it has no files, no ids and no folder, so it is refused as an argument error before
  // the off state is looked at.
  vzm_farlo_screenshot_param s{};
  EXPECT_EQ(vzm_farlo_get_screenshot(&s, &id), 1624);
  // No host set: the client stays off and sends nothing.
  EXPECT_EQ(vzm_farlo_get_task_list(&p, &id), -1);
  vzm_farlo_vod_url_param v{};
  EXPECT_EQ(vzm_farlo_get_vod_url(&v, &id), -1);
  EXPECT_TRUE(server_.requests().empty());
  // The key is kept in memory only.
  EXPECT_EQ(farlo_read_file(dir_.path() + "/vzm.cfg").find("k\n"), std::string::npos);
}

TEST_F(FarloTest, TaskListRequestAndAnswer) {
  use_server();
  std::string cid = gcid_hex(1), gcid = gcid_hex(2);
  // The three tasks differ on purpose: an ordinary file with an encoded name, a BT task (restype
  // 5) with file counts, and one with the killed flag set and no lifetime left.
  server_.set_tasks(
      {"id=\"9000000000001\" restype=\"1\" filesize=\"734003200\" filetype=\"8\" cid=\"" + cid +
           "\" gcid=\"" + gcid +
           "\" taskname=\"My%20Film%E4%B8%AD.mp4\" download_status=\"2\" progress=\"100\" "
           "url=\"http://plain/1\" farlo_url=\"http://farlo/1\" vod=\"1\" status=\"0\" "
           "flag_killed_in_a_second=\"0\" finish_num=\"\" total_num=\"\" "
           "left_live_time=\"3600\"",
       "id=\"2\" restype=\"5\" filesize=\"10\" filetype=\"24\" taskname=\"bt\" "
       "download_status=\"5\" progress=\"40\" vod=\"0\" status=\"1\" "
       "flag_killed_in_a_second=\"0\" finish_num=\"3\" total_num=\"7\" left_live_time=\"172800\"",
       "id=\"3\" restype=\"1\" filesize=\"1\" filetype=\"3\" taskname=\"x\" "
       "download_status=\"9\" progress=\"0\" vod=\"0\" status=\"0\" "
       "flag_killed_in_a_second=\"1\" left_live_time=\"0\""},
      5000000000ull, 1234567ull);
  // Holds the first answer back for 300 ms so that the second request surely meets the first one
  // still open.
  server_.set_delay_ms(300);
  Calls calls;
  uint32_t id = 0;
  ASSERT_EQ(task_list(&calls, &id), 0);
  EXPECT_NE(id, 0u);
  // One list request at a time.
  uint32_t second = 0;
  EXPECT_EQ(task_list(&calls, &second), 102403);
  ASSERT_TRUE(calls.wait(1));
  EXPECT_FALSE(calls.off_thread);
  ASSERT_EQ(calls.results[0], 0);
  EXPECT_EQ(calls.total, 3);
  EXPECT_EQ(calls.max_store, 5000000000ull);
  EXPECT_EQ(calls.available, 1234567ull);
  ASSERT_EQ(calls.tasks.size(), 3u);
  const vzm_farlo_task_entry &a = calls.tasks[0];
  EXPECT_EQ(a._task_id, 9000000000001ull);
  EXPECT_EQ(a._file_size, 734003200ull);
  EXPECT_STREQ(a._file_suffix, "mp4");
  EXPECT_STREQ(a._name, "My Film\xE4\xB8\xAD.mp4");
  // The service's status numbers are mapped, not copied: here 2 becomes 3, and the next two
  // entries turn 5 into 2 and 9 into 4.
  EXPECT_EQ(a._download_status, 3);
  EXPECT_EQ(a._progress, 100);
  EXPECT_STREQ(a._url, "http://farlo/1");  // with a callback: farlo_url
  EXPECT_EQ(a._vod, 1);
  // The lifetime is given in seconds and rounded up to days: 3600 gives 1, 172800 is exactly two
  // days and gives 2, and 0 stays 0.
  EXPECT_EQ(a._days_left, 1);
  EXPECT_EQ(farlo_hex(a._cid), cid);
  EXPECT_EQ(farlo_hex(a._gcid), gcid);
  EXPECT_EQ(calls.tasks[1]._download_status, 2);
  EXPECT_EQ(calls.tasks[1]._finished_count, 3);
  EXPECT_EQ(calls.tasks[1]._total_count, 7);
  EXPECT_EQ(calls.tasks[1]._days_left, 2);
  // File type 24 yields an empty suffix, while type 8 of the first entry yields mp4.
  EXPECT_STREQ(calls.tasks[1]._file_suffix, "");
  EXPECT_EQ(calls.tasks[2]._download_status, 4);
  EXPECT_EQ(calls.tasks[2]._days_left, 0);

  std::vector<qvtest::FarloServer::Request> requests = server_.requests();
  // A single request shows that the one refused with 102403 was never sent.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].gzip_ok);
  EXPECT_NE(requests[0].head.find("POST / HTTP/1.1"), std::string::npos);
  EXPECT_NE(requests[0].head.find("Accept-Encoding: gzip"), std::string::npos);
  // The whole text is compared byte for byte, including tabs, line ends and the space before the
  // equals sign of fileattribute, so a change of layout in the builder also fails here.
  EXPECT_EQ(requests[0].xml, std::string(k_decl) +
                                 "<FarloProtocol Version=\"1.0\">\r\n\t\t<Command "
                                 "id=\"frtasklist_req\">\r\n\t\t" +
                                 user_element() +
                                 "\t\t<info offset=\"0\" num=\"10\" type=\"2\" fileattribute "
                                 "=\"1\"/>\r\n\t\t</Command>\r\n\t\t</FarloProtocol>\r\n");
  // The answer file is gone; the next list request may go.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(answer_files(), 0u);
  server_.set_delay_ms(0);
  // Offset 2 in a list of three leaves only the third task, which shows that the offset reaches
  // the service.
  ASSERT_EQ(task_list(&calls, &second, 2, 10), 0);
  ASSERT_TRUE(calls.wait(2));
  ASSERT_EQ(calls.tasks.size(), 1u);
  EXPECT_EQ(calls.tasks[0]._task_id, 3u);
}

TEST_F(FarloTest, TaskListWithoutCallbackKeepsItsEntries) {
  use_server();
  server_.set_tasks({"id=\"1\" restype=\"1\" filesize=\"1\" filetype=\"1\" taskname=\"a\" "
                     "download_status=\"0\" progress=\"0\" vod=\"0\" status=\"0\" "
                     "flag_killed_in_a_second=\"0\"",
                     "id=\"2\" restype=\"1\" filesize=\"1\" filetype=\"1\" taskname=\"b\" "
                     "download_status=\"0\" progress=\"0\" vod=\"0\" status=\"0\" "
                     "flag_killed_in_a_second=\"0\""},
                    1, 1);
  Calls calls;
  uint32_t id = 0;
  ASSERT_EQ(task_list(&calls, &id, 0, 10, false), 0);
  // With no callback to wait for, the end of the request can only be seen through the manager's
  // counters.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(wz_post_waited([] { return int32_t(fr_kept_entries()); }), 2);
  EXPECT_EQ(calls.count, 0u);
}

TEST_F(FarloTest, BtFileList) {
  use_server();
  // The id 77 must equal the _bt_task_id of the request below for the server to return these
  // files.
  server_.set_bt_files(77, {"id=\"1\" filesize=\"100\" filetype=\"9\" taskname=\"a%20b.mkv\" "
                            "download_status=\"1\" progress=\"50\" url=\"http://u\" "
                            "farlo_url=\"http://f/1\" vod=\"1\" gcid=\"" +
                                gcid_hex(3) + "\"",
                            "id=\"4294967295\" filesize=\"7\" filetype=\"22\" taskname=\"c\" "
                            "download_status=\"0\" progress=\"0\" vod=\"0\""});
  Calls calls;
  vzm_farlo_bt_file_list_param p{};
  p._bt_task_id = 77;
  p._file_attribute = 0;
  p._type = 1;
  p._count = 5;
  p._user_data = &calls;
  p._callback = on_bt_files;
  uint32_t id = 0;
  ASSERT_EQ(start([&] { return vzm_farlo_get_bt_task_file_list(&p, &id); }), 0);
  ASSERT_TRUE(calls.wait(1));
  ASSERT_EQ(calls.results[0], 0);
  EXPECT_EQ(calls.total, 2);
  ASSERT_EQ(calls.bt_files.size(), 2u);
  EXPECT_EQ(calls.bt_files[0]._file_id, 1);
  EXPECT_STREQ(calls.bt_files[0]._name, "a%20b.mkv");  // BT names are stored as given
  EXPECT_STREQ(calls.bt_files[0]._file_suffix, "mkv");
  EXPECT_STREQ(calls.bt_files[0]._url, "http://f/1");
  EXPECT_EQ(calls.bt_files[0]._download_status, 1);
  EXPECT_EQ(farlo_hex(calls.bt_files[0]._gcid), gcid_hex(3));
  // The service sends 4294967295, which is 2^32 - 1, and the entry holds it as -1.
  EXPECT_EQ(calls.bt_files[1]._file_id, -1);
  EXPECT_STREQ(calls.bt_files[1]._file_suffix, "mp3");
  // No offset was set in the parameters, so the zeroed value goes out as 0, next to the count of
  // 5.
  EXPECT_EQ(server_.requests().at(0).xml,
            std::string(k_decl) +
                "<FarloProtocol Version=\"1.0\">\r\n\t\t<Command id=\"getbtlist_req\">\r\n\t\t" +
                user_element() +
                "\t\t<bttask>\r\n\t\t<maintask id=\"77\" filter=\"0\" type=\"1\" offset=\"0\" "
                "num=\"5\" fileattribute =\"0\"/>\r\n\t\t</bttask>\r\n\t\t</Command>\r\n\t\t"
                "</FarloProtocol>\r\n");
}

TEST_F(FarloTest, PlayUrlsByVideoType) {
  use_server();
  std::vector<uint8_t> gcid = gcid_bytes(4), cid = gcid_bytes(5);
  // All three URL elements are in every answer, each with its own time (100, 200, 300), so the
  // time seen by the callback tells which element was used. The file entry's extra section
  // attribute must not disturb the parsing.
  server_.set_play_answer(
      farlo_hex(gcid.data()),
      "<play_url video_time=\"100\" normal_url=\"http://n/play\" normal_bit_rate=\"500\" "
      "high_url=\"http://h/play\" high_bit_rate=\"900\"/>"
      "<ts_url video_time=\"200\" normal_url=\"http://n/ts\" normal_bit_rate=\"1\" high_url=\"\"/>"
      "<mp4_url video_time=\"300\" normal_url=\"http://n/mp4\" normal_bit_rate=\"2\"/>"
      "<fpfilelist list_num=\"2\"><file gcid=\"" +
          gcid_hex(6) + "\" cid=\"" + gcid_hex(7) +
          "\" filesize=\"11\" bit_rate=\"12\" video_time=\"13\" url=\"http://f/1\" "
          "section=\"x\"/><file gcid=\"" +
          gcid_hex(8) + "\" cid=\"" + gcid_hex(9) +
          "\" filesize=\"21\" bit_rate=\"22\" video_time=\"23\" url=\"http://f/2\"/></fpfilelist>");
  // Type 3 is the odd case: it is sent as type 1 and answered from play_url, just as type 1 is.
  // The other types are sent as asked.
  struct Case {
    uint32_t asked, sent;
    int32_t video_time;
    const char *normal;
  } cases[] = {{1, 1, 100, "http://n/play"},
               {2, 2, 200, "http://n/ts"},
               {3, 1, 100, "http://n/play"},
               {4, 4, 300, "http://n/mp4"}};
  // The server keeps its requests over the whole test, so the expected number grows by one with
  // each case.
  size_t n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.asked);
    Calls calls;
    vzm_farlo_vod_url_param p{};
    p._device_width = 1024;
    p._device_height = 768;
    p._video_type = c.asked;
    p._file_size = 123456789012ull;
    memcpy(p._cid, cid.data(), 20);
    memcpy(p._gcid, gcid.data(), 20);
    // Room for up to 8 files is asked for and sent as max_fpfile_num; the answer has 2, and the
    // result holds exactly those.
    p._max_play_files = 8;
    p._user_data = &calls;
    p._callback = on_vod_url;
    uint32_t id = 0;
    ASSERT_EQ(start([&] { return vzm_farlo_get_vod_url(&p, &id); }), 0);
    ASSERT_TRUE(calls.wait(1));
    ASSERT_EQ(calls.results[0], 0);
    EXPECT_EQ(calls.vod._video_time, c.video_time);
    EXPECT_STREQ(calls.vod._normal._url, c.normal);
    EXPECT_EQ(farlo_hex(calls.vod._gcid), farlo_hex(gcid.data()));
    EXPECT_EQ(farlo_hex(calls.vod._cid), farlo_hex(cid.data()));
    ASSERT_EQ(calls.play_files.size(), 2u);
    EXPECT_EQ(calls.play_files[1]._file_size, 21u);
    EXPECT_EQ(calls.play_files[1]._bit_rate, 22);
    EXPECT_EQ(calls.play_files[1]._video_time, 23);
    EXPECT_STREQ(calls.play_files[1]._url, "http://f/2");
    EXPECT_EQ(farlo_hex(calls.play_files[0]._gcid), gcid_hex(6));
    std::vector<qvtest::FarloServer::Request> requests = server_.requests();
    ASSERT_EQ(requests.size(), ++n);
    EXPECT_EQ(requests.back().xml,
              std::string(k_decl) +
                  "<FarloProtocol Version=\"1.0\">\r\n\t\t<Command id=\"getplayurl_req\">\r\n\t\t" +
                  user_element() + "\t\t<content gcid=\"" + farlo_hex(gcid.data()) + "\" cid=\"" +
                  farlo_hex(cid.data()) +
                  "\" dev_width=\"1024\" dev_hight=\"768\" section_type=\"0\" "
                  "filesize=\"123456789012\" max_fpfile_num=\"8\" video_type=\"" +
                  std::to_string(c.sent) + "\" />\r\n\t\t</Command>\r\n\t\t</FarloProtocol>\r\n");
  }
  // An unknown file: the service's result, no URLs, no ids.
  Calls calls;
  // Both ids stay all zero here, and no play answer was set for them.
  vzm_farlo_vod_url_param p{};
  p._video_type = 1;
  p._user_data = &calls;
  p._callback = on_vod_url;
  uint32_t id = 0;
  ASSERT_EQ(start([&] { return vzm_farlo_get_vod_url(&p, &id); }), 0);
  ASSERT_TRUE(calls.wait(1));
  EXPECT_EQ(calls.results[0], 3);
  EXPECT_EQ(calls.vod._play_files, nullptr);
}

TEST_F(FarloTest, ScreenshotsDownloadTheirPictures) {
  use_server();
  // The ids lie end to end without separators, 20 bytes each, so four files make 80 bytes and
  // _file_count tells where they end.
  std::vector<uint8_t> ids;
  for (uint8_t seed : {10, 11, 12, 13}) {
    std::vector<uint8_t> id = gcid_bytes(seed);
    ids.insert(ids.end(), id.begin(), id.end());
  }
  // Seed 13 gets no picture, so its file must come back with result 2 while the others succeed.
  // The seed is also passed as the picture's section type, which makes the three tell apart.
  for (uint8_t seed : {10, 11, 12})
    server_.set_picture(gcid_hex(seed), "JPEG-" + std::to_string(seed) + std::string(30000, 'p'),
                        seed);
  Calls calls;
  vzm_farlo_screenshot_param p{};
  p._file_count = 4;
  p._gcids = ids.data();
  p._shot_size = 0;
  p._folder = shots_.c_str();
  p._refresh = 0;
  p._user_data = &calls;
  p._callback = on_screenshot;
  uint32_t id = 0;
  ASSERT_EQ(start([&] { return vzm_farlo_get_screenshot(&p, &id); }), 0);
  ASSERT_TRUE(calls.wait(1));
  EXPECT_FALSE(calls.off_thread);
  EXPECT_EQ(calls.shot_results, (std::vector<int32_t>{0, 0, 0, 2}));
  for (uint8_t seed : {10, 11, 12})
    EXPECT_EQ(farlo_read_file(shots_ + "/" + gcid_hex(seed) + ".jpg"),
              "JPEG-" + std::to_string(seed) + std::string(30000, 'p'));
  EXPECT_FALSE(fs::exists(shots_ + "/" + gcid_hex(13) + ".jpg"));
  // Only the three files with a picture cause a download; the one with result 2 causes none.
  EXPECT_EQ(server_.picture_gets().size(), 3u);
  for (const std::string &target : server_.picture_gets())
    EXPECT_EQ(target.rfind("/shot/small/", 0), 0u);
  std::string lines;
  for (uint8_t seed : {10, 11, 12, 13}) lines += "<Gcid  g=\"" + gcid_hex(seed) + "\" />\r\n";
  EXPECT_EQ(server_.requests().at(0).xml,
            std::string(k_decl) +
                "<FarloProtocol Version=\"1.0\">\r\n\t\t<Command id=\"screenshot_req\">\r\n\t\t" +
                user_element() + "\t\t<Content section_type=\"0\"/>\r\n\t\t<Gcidlist>\r\n" + lines +
                "</Gcidlist>\r\n\t\t</Command>\r\n\t\t</FarloProtocol>\r\n");
  // The section type of a picture download is sent with the next request.
  int32_t section = wz_post_waited([] { return fr_section_type(); });
  // The three downloads may end in any order, so whichever section type was stored last is
  // accepted.
  EXPECT_TRUE(section >= 10 && section <= 12) << section;
  ASSERT_TRUE(wait_idle());

  // The three pictures are there: nothing is sent for them.
  p._file_count = 3;
  // 17 is a direct refusal: no request goes out and no callback follows. A caller that waits for
  // the callback after this code would wait in vain.
  EXPECT_EQ(vzm_farlo_get_screenshot(&p, &id), 17);
  EXPECT_EQ(server_.requests().size(), 1u);

  // Refreshed, big pictures; the fourth file is asked for alone when refresh is 0.
  Calls big;
  p._user_data = &big;
  p._shot_size = 1;
  // With refresh set, the files already in the folder are asked for again; without it this call
  // would end with 17 like the one before.
  p._refresh = 1;
  ASSERT_EQ(vzm_farlo_get_screenshot(&p, &id), 0);
  ASSERT_TRUE(big.wait(1));
  EXPECT_EQ(big.shot_results, (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(server_.picture_gets().back().rfind("/shot/big/", 0), 0u);
  ASSERT_TRUE(wait_idle());
  Calls rest;
  p._user_data = &rest;
  p._file_count = 4;
  p._refresh = 0;
  ASSERT_EQ(vzm_farlo_get_screenshot(&p, &id), 0);
  ASSERT_TRUE(rest.wait(1));
  EXPECT_EQ(rest.shot_results, (std::vector<int32_t>{0, 0, 0, 2}));
  // Only the missing file is named in the request. The three on disk still get 0 in the callback,
  // so the results keep their places in the list of four.
  EXPECT_EQ(server_.requests().back().xml.find(gcid_hex(10)), std::string::npos);
}

// The answer's "g" only matches answer to file: pictures go under the GCID asked for.
TEST_F(FarloTest, ScreenshotNamesComeFromTheRequest) {
  use_server();
  std::vector<uint8_t> ids = gcid_bytes(20);
  std::vector<uint8_t> second = gcid_bytes(21);
  ids.insert(ids.end(), second.begin(), second.end());
  server_.set_picture(gcid_hex(20), "first");
  server_.set_picture(gcid_hex(21), "second");
  // The service names the second file "../x" and the first in lower case.
  server_.set_shot_g([](const std::string &g) {
    std::string lower = g;
    for (char &c : lower) c = char(tolower(uint8_t(c)));
    // The lower-case id still matches its file, so the comparison ignores case. The other name
    // matches no requested id, and that file ends with -1.
    return g == gcid_hex(21) ? std::string("../x") : lower;
  });
  Calls calls;
  vzm_farlo_screenshot_param p{};
  p._file_count = 2;
  p._gcids = ids.data();
  p._folder = shots_.c_str();
  p._user_data = &calls;
  p._callback = on_screenshot;
  uint32_t id = 0;
  ASSERT_EQ(start([&] { return vzm_farlo_get_screenshot(&p, &id); }), 0);
  ASSERT_TRUE(calls.wait(1));
  EXPECT_EQ(calls.shot_results, (std::vector<int32_t>{0, -1}));
  EXPECT_EQ(farlo_read_file(shots_ + "/" + gcid_hex(20) + ".jpg"), "first");
  // A picture stored under the answer's name would land one level above the shots folder, so both
  // spellings are looked for there.
  EXPECT_FALSE(fs::exists(dir_.path() + "/x.jpg"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/x"));
  size_t files = 0;
  for (auto &e : fs::directory_iterator(shots_)) (void)e, ++files;
  EXPECT_EQ(files, 1u);
}

// Task-list answers that fail, each with the result the callback gets.
TEST_F(FarloTest, FailedAndMalformedAnswers) {
  use_server();
  using Answer = qvtest::FarloServer::Answer;
  auto xml = [](const std::string &inner) {
    // The inner text must close what it opens; this adds only the declaration and the root
    // element, then compresses the whole.
    return qvtest::gzip_bytes(std::string(k_decl) + "<FarloProtocol Version=\"1.0\">" + inner +
                              "</FarloProtocol>");
  };
  const std::string task =
      "<task id=\"1\" restype=\"1\" filesize=\"1\" filetype=\"1\" taskname=\"a\" "
      "download_status=\"0\" progress=\"0\" vod=\"0\" status=\"0\" "
      "flag_killed_in_a_second=\"0\"/>";
  // Leaves the Command element open, so each user of this text has to add the closing tag.
  const std::string head =
      "<Command id=\"frtasklist_resp\" result=\"0\"><userinfo max_store=\"1\" "
      "available_space=\"1\"/>";
  // A complete and valid answer, not yet compressed. The damaged cases start from it, so only the
  // damage can explain their failure.
  std::string full = std::string(k_decl) + "<FarloProtocol Version=\"1.0\">" + head +
                     "<tasklist list_num=\"1\" total_num=\"1\">" + task +
                     "</tasklist></Command></FarloProtocol>";
  // Codes follow the kind of fault: 107523 for a wrong or broken structure, 107525 for a value
  // that cannot be used. In "xml cut", dropping 30 of the last 37 closing characters leaves the
  // task whole and the text ending in "</taskl", and the answer still fails as a whole. Surplus
  // tasks are no fault: with list_num 2, the third is dropped.
  struct Case {
    const char *name;
    Answer answer;
    int32_t result;  // 1: any non-zero
    size_t entries;
  } cases[] = {
      {"http 500", {500, xml(head + "</Command>")}, 1, 0},
      {"not gzip", {200, full}, 1, 0},
      {"gzip cut", {200, qvtest::gzip_bytes(full).substr(0, 60)}, 1, 0},
      {"connection cut", {200, qvtest::gzip_bytes(full), 40}, 1, 0},
      {"wrong root", {200, qvtest::gzip_bytes(std::string(k_decl) + "<Other/>")}, 107523, 0},
      {"wrong command", {200, xml("<Command id=\"getbtlist_resp\" result=\"0\"/>")}, 107523, 0},
      {"no command", {200, xml("")}, 107523, 0},
      {"xml cut", {200, qvtest::gzip_bytes(full.substr(0, full.size() - 30))}, 107523, 0},
      {"service result", {200, xml("<Command id=\"frtasklist_resp\" result=\"7\"/>")}, 7, 0},
      {"empty name",
       {200, xml(head + "<tasklist list_num=\"1\" total_num=\"1\"><task id=\"1\" restype=\"1\" "
                        "taskname=\"\"/></tasklist></Command>")},
       107525,
       0},
      {"bt task without counts",
       {200, xml(head + "<tasklist list_num=\"1\" total_num=\"1\"><task id=\"1\" restype=\"5\" "
                        "finish_num=\"\" total_num=\"2\"/></tasklist></Command>")},
       107525,
       0},
      {"list_num 2^31",
       {200, xml(head + "<tasklist list_num=\"2147483648\" total_num=\"1\">" + task +
                 "</tasklist></Command>")},
       107525,
       0},
      {"list_num beyond the answer",
       {200, xml(head + "<tasklist list_num=\"100000\" total_num=\"1\">" + task +
                 "</tasklist></Command>")},
       107525,
       0},
      {"more tasks than list_num",
       {200, xml(head + "<tasklist list_num=\"2\" total_num=\"3\">" + task + task + task +
                 "</tasklist></Command>")},
       0,
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_answer("frtasklist_req", c.answer);
    Calls calls;
    uint32_t id = 0;
    ASSERT_EQ(task_list(&calls, &id), 0);
    ASSERT_TRUE(calls.wait(1));
    if (c.result == 1)
      EXPECT_NE(calls.results[0], 0);
    else
      EXPECT_EQ(calls.results[0], c.result);
    EXPECT_EQ(calls.tasks.size(), c.entries);
    // Without this wait the next case could be refused with 102403, as only one list request may
    // be open. It also lets the answer file be removed before it is counted.
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(answer_files(), 0u);
  }
}

// Screenshot answers that fail: every file not already there gets the code.
TEST_F(FarloTest, FailedScreenshotAnswers) {
  use_server();
  std::vector<uint8_t> ids = gcid_bytes(30);
  std::vector<uint8_t> second = gcid_bytes(31);
  ids.insert(ids.end(), second.begin(), second.end());
  // This file exists before the first case and refresh stays 0, so each request asks for id 31
  // alone. That is why a list_num of 2 counts as differing.
  std::ofstream(shots_ + "/" + gcid_hex(30) + ".jpg") << "old";
  auto xml = [](const std::string &inner) {
    return qvtest::gzip_bytes(std::string(k_decl) + "<FarloProtocol Version=\"1.0\">" + inner +
                              "</FarloProtocol>");
  };
  struct Case {
    const char *name;
    qvtest::FarloServer::Answer answer;
    // The value 1 stands for any non-zero code, used where the picture download itself fails. An
    // answer without a result attribute gives 200, which equals its HTTP status.
    int32_t code;
  } cases[] = {
      {"count differs",
       {200, xml("<Command id=\"screenshot_resp\" result=\"0\"><GcidInfoList list_num=\"2\">"
                 "</GcidInfoList></Command>")},
       107526},
      {"no result attribute", {200, xml("<Command id=\"screenshot_resp\"/>")}, 200},
      {"empty ret",
       {200, xml("<Command id=\"screenshot_resp\" result=\"0\"><GcidInfoList "
                 "list_num=\"1\"><Gcid ret=\"\" g=\"" +
                 gcid_hex(31) + "\"/></GcidInfoList></Command>")},
       107525},
      {"picture missing",
       {200, xml("<Command id=\"screenshot_resp\" result=\"0\"><GcidInfoList "
                 "list_num=\"1\"><Gcid ret=\"0\" g=\"" +
                 gcid_hex(31) +
                 "\" smallshot_url=\"http://127.0.0.1:1/none.jpg\"/>"
                 "</GcidInfoList></Command>")},
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_answer("screenshot_req", c.answer);
    Calls calls;
    vzm_farlo_screenshot_param p{};
    p._file_count = 2;
    p._gcids = ids.data();
    p._folder = shots_.c_str();
    p._user_data = &calls;
    p._callback = on_screenshot;
    uint32_t id = 0;
    ASSERT_EQ(start([&] { return vzm_farlo_get_screenshot(&p, &id); }), 0);
    ASSERT_TRUE(calls.wait(1));
    ASSERT_EQ(calls.shot_results.size(), 2u);
    EXPECT_EQ(calls.shot_results[0], 0);  // already in the folder, never asked for
    if (c.code == 1)
      EXPECT_NE(calls.shot_results[1], 0);
    else
      EXPECT_EQ(calls.shot_results[1], c.code);
    // A failed file leaves nothing under its name; otherwise the next case would take it as
    // already there and not ask for it.
    EXPECT_FALSE(fs::exists(shots_ + "/" + gcid_hex(31) + ".jpg"));
    ASSERT_TRUE(wait_idle());
  }
  EXPECT_EQ(farlo_read_file(shots_ + "/" + gcid_hex(30) + ".jpg"), "old");
  // A folder that cannot be written is refused before anything is sent.
  size_t sent = server_.requests().size();
  vzm_farlo_screenshot_param p{};
  p._file_count = 1;
  p._gcids = ids.data();
  std::string missing = shots_ + "/missing";
  p._folder = missing.c_str();
  p._refresh = 1;
  uint32_t id = 0;
  // Called without the retry helper, since the client is running by now and the refusal is the
  // direct return value.
  EXPECT_EQ(vzm_farlo_get_screenshot(&p, &id), ENOENT);
  EXPECT_EQ(server_.requests().size(), sent);
}

TEST_F(FarloTest, CancelledRequestsNeverCallBack) {
  use_server();
  server_.set_tasks({}, 1, 1);
  server_.set_delay_ms(500);
  Calls calls;
  uint32_t id = 0;
  ASSERT_EQ(task_list(&calls, &id), 0);
  // Makes sure the request has reached the service, so the cancel hits one that is waiting for its
  // answer and not one still being sent.
  ASSERT_TRUE(server_.wait_for_posts(1));
  EXPECT_EQ(vzm_farlo_cancel(id), 0);
  // Checked at once and without wait_idle(): by the time cancel returns, the request and its
  // answer file must be gone.
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(answer_files(), 0u);
  // The pending mark went with it; a second request's answer comes, the first's never.
  server_.set_delay_ms(0);
  // A separate object keeps the two requests apart, so a late callback of the cancelled one would
  // show in the first object's count.
  Calls later;
  uint32_t second = 0;
  ASSERT_EQ(task_list(&later, &second), 0);
  ASSERT_TRUE(later.wait(1));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(calls.count, 0u);
  EXPECT_EQ(answer_files(), 0u);

  // Screenshots cancelled before their answer and while their picture downloads: no callback,
  // no picture left.
  std::vector<uint8_t> ids = gcid_bytes(40);
  server_.set_picture(gcid_hex(40), std::string(50000, 'j'));
  // Keeps the first screenshot's answer away long enough for the cancel right after the call to
  // come before it.
  server_.set_delay_ms(1500);
  Calls shot;
  vzm_farlo_screenshot_param p{};
  p._file_count = 1;
  p._gcids = ids.data();
  p._folder = shots_.c_str();
  p._user_data = &shot;
  p._callback = on_screenshot;
  ASSERT_EQ(vzm_farlo_get_screenshot(&p, &id), 0);
  EXPECT_EQ(vzm_farlo_cancel(id), 0);
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(vzm_farlo_get_screenshot(&p, &id), 0);
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (server_.picture_gets().empty() && Clock::now() < deadline) usleep(10000);
  ASSERT_EQ(server_.picture_gets().size(), 1u);
  // The answer has been handled and the request now waits for its picture, which is the second
  // state in which a cancel must work.
  EXPECT_EQ(wz_post_waited([] { return int32_t(fr_waiting_screenshots()); }), 1);
  EXPECT_EQ(vzm_farlo_cancel(id), 0);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(wz_post_waited([] { return int32_t(fr_waiting_screenshots()); }), 0);
  EXPECT_EQ(shot.count, 0u);
  EXPECT_FALSE(fs::exists(shots_ + "/" + gcid_hex(40) + ".jpg"));
}

// The client stops with the manager: pending requests end without callbacks.
TEST_F(FarloTest, StopWithPendingRequests) {
  use_server();
  server_.set_tasks({}, 1, 1);
  // Two seconds without an answer keep the request open while the manager is shut down.
  server_.set_delay_ms(2000);
  Calls calls;
  uint32_t id = 0;
  ASSERT_EQ(task_list(&calls, &id), 0);
  ASSERT_TRUE(server_.wait_for_posts(1));
  EXPECT_EQ(vzm_uninit(), 0);
  EXPECT_EQ(calls.count, 0u);
  ASSERT_EQ(vzm_init(dir_.path().c_str(), uint32_t(dir_.path().size())), 0);
  // Arguments are checked even when the client is stopped, so null gives 1624 and a valid block
  // gives -1.
  EXPECT_EQ(vzm_farlo_get_task_list(nullptr, &id), 1624);
  vzm_farlo_task_list_param p{};
  EXPECT_EQ(vzm_farlo_get_task_list(&p, &id), -1);  // stopped: a user must be set again
}

// The answer parser over buffers: the protocol's edge cases.
FARLO_ANSWER parse_tasks(const std::string &tasks, const char *list_num = "1") {
  // The kind, callback mark and status are set before parsing. The callback mark matters for the
  // entries: it makes the parser take farlo_url instead of url. Failures are left in _error for
  // the caller to check.
  FARLO_ANSWER a;
  a._kind = FARLO_KIND_TASK_LIST;
  a._has_callback = true;
  a._status = 200;
  std::string xml = std::string(k_decl) +
                    "<FarloProtocol><Command id=\"frtasklist_resp\" result=\"0\"><userinfo "
                    "max_store=\"1\" available_space=\"2\"/><tasklist list_num=\"" +
                    list_num + "\" total_num=\"1\">" + tasks +
                    "</tasklist></Command></FarloProtocol>";
  farlo_parse_answer_buffer(xml.data(), xml.size(), &a);
  return a;
}

// The caller's attributes are added to a fixed set and must not repeat one of it, as XML forbids
// an attribute twice. File type and lifetime are left out so that a test can give them.
std::string task_with(const std::string &attributes) {
  return "<task id=\"1\" restype=\"1\" filesize=\"1\" download_status=\"0\" "
         "progress=\"0\" vod=\"0\" status=\"0\" flag_killed_in_a_second=\"0\" " +
         attributes + "/>";
}

TEST(FarloProtocolTest, TaskNamesAreDecodedAndShortened) {
  std::string long_name(596, 'n');
  std::string multibyte;
  for (int i = 0; i < 300; ++i) multibyte += "\xC3\xA9";  // 600 bytes, 2 per character
  // Names hold at most 511 bytes. A short extension survives: 596 + 4 bytes become 507 + 4, while
  // ".toolongext" is cut like any text. A cut never splits a two-byte character, so 511 becomes
  // 510. The last case shows that cutting comes before decoding: 511 bytes that start with "%41"
  // shrink to 509. Broken escapes such as "%zz" stay as they are.
  struct Case {
    std::string value, expected;
  } cases[] = {
      {"a%20b%zz%4", "a b%zz%4"},
      {long_name + ".mkv", long_name.substr(0, 507) + ".mkv"},
      {long_name.substr(0, 508) + ".mkv", long_name.substr(0, 507) + ".mkv"},
      {long_name + ".toolongext", (long_name + ".toolongext").substr(0, 511)},
      {multibyte + ".mkv", multibyte.substr(0, 506) + ".mkv"},  // 507 cut back to 506
      {multibyte, multibyte.substr(0, 510)},
      {std::string(600, 'x').replace(0, 3, "%41"), "A" + std::string(508, 'x')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value.substr(0, 20));
    std::string got = farlo_task_name(c.value);
    EXPECT_LE(got.size(), 511u);
    EXPECT_EQ(got, c.expected);
    // The same value goes through the whole parser too, so the entry's fixed buffer must hold what
    // the function returned.
    FARLO_ANSWER a = parse_tasks(task_with("taskname=\"" + c.value + "\""));
    ASSERT_EQ(a._error, 0);
    EXPECT_STREQ(a._tasks.at(0)._name, c.expected.c_str());
  }
}

TEST(FarloProtocolTest, TaskEntryValues) {
  // The days are rounded up, so one second short of a day (86399) still counts as 1, while an
  // empty lifetime counts as 0.
  struct Case {
    std::string attributes;
    int32_t days;
    const char *suffix;
  } cases[] = {
      {"taskname=\"a\" left_live_time=\"3600\"", 1, ""},
      {"taskname=\"a\" left_live_time=\"172800\" filetype=\"8\"", 2, "mp4"},
      {"taskname=\"a\" left_live_time=\"0\"", 0, ""},
      {"taskname=\"a\" left_live_time=\"86399\" filetype=\"23\"", 1, "ts"},
      {"taskname=\"a\" left_live_time=\"\" filetype=\"24\"", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.attributes);
    FARLO_ANSWER a = parse_tasks(task_with(c.attributes));
    ASSERT_EQ(a._error, 0);
    EXPECT_EQ(a._tasks.at(0)._days_left, c.days);
    EXPECT_STREQ(a._tasks.at(0)._file_suffix, c.suffix);
  }
  // Without a callback the entry's URL is "url".
  FARLO_ANSWER a;
  a._kind = FARLO_KIND_TASK_LIST;
  a._has_callback = false;
  std::string xml = std::string("<FarloProtocol><Command id=\"frtasklist_resp\" result=\"0\">") +
                    "<tasklist list_num=\"1\" total_num=\"1\">" +
                    task_with("taskname=\"a\" url=\"http://u\" farlo_url=\"http://f\"") +
                    "</tasklist></Command></FarloProtocol>";
  ASSERT_EQ(farlo_parse_answer_buffer(xml.data(), xml.size(), &a), 0);
  EXPECT_STREQ(a._tasks.at(0)._url, "http://u");
  // A list_num larger than the entries leaves the rest zeroed; the count is list_num.
  FARLO_ANSWER b = parse_tasks(task_with("taskname=\"a\""), "3");
  ASSERT_EQ(b._error, 0);
  EXPECT_EQ(b._entry_count, 3);
  // Two more entries than were sent are accepted here, while FailedAndMalformedAnswers has a
  // list_num of 100000 refused for an answer with one task. Code that walks the entries must
  // expect zeroed ones.
  ASSERT_EQ(b._tasks.size(), 3u);
  EXPECT_EQ(b._tasks[2]._task_id, 0u);
}

TEST(FarloProtocolTest, RequestsThatDoNotFit) {
  FARLO_USER u;
  std::string text;
  // 256 ids of 20 bytes make 5120 bytes, too many for one request: the builder answers -1 instead
  // of sending a shortened list.
  std::vector<uint8_t> many(20 * 256, 0xAB);
  EXPECT_EQ(farlo_build_screenshot(u, many, &text), -1);
  std::string body;
  EXPECT_EQ(farlo_compress("abc", &body), -1);  // gzip makes it longer
  // Three equal ids make a text that fits and also gets shorter under gzip, so both steps succeed
  // and the unpacked body can be compared with the original.
  ASSERT_EQ(farlo_build_screenshot(u, std::vector<uint8_t>(20 * 3, 1), &text), 0);
  ASSERT_EQ(farlo_compress(text, &body), 0);
  std::optional<std::string> back = qvtest::gunzip_bytes(body);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, text);
}

}  // namespace
