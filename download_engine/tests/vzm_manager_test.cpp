// The manager's API around its thread: the common rules, vzm_init and vzm_uninit, the settings
// calls, the unwaited setters, the network and the engine's start, configuration and restart,
// with a scripted engine behind the ivz_ layer and the manager's clock injected.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "build/engine_api.h"
#include "common/errcode.h"
#include "common/settings.h"
#include "interface/qv_device.h"
#include "interface/qv_file.h"
#include "interface/qv_network.h"
#include "temp_dir.h"
#include "vzm/scheduler.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "wz_frame_fixture.h"

namespace {
namespace vzm_manager_test {

using wztest::run_on_manager;
using wztest::settle;

// The scripted engine: what it was told, in order. Touched on the manager thread, read by the
// test after a waited call.
struct Script {
  // Decides what the scripted functions answer: engine_answer gives 0 while this is set and -1
  // otherwise.
  bool running = false;
  int32_t inits = 0;
  int32_t uninits = 0;
  // A nonzero value makes the start fail with that code before inits is counted or running is set.
  int32_t init_answer = 0;
  std::vector<std::string> calls;
  // The last value sent for each setting. A missing key means it was never sent, which the start
  // test uses for vod_buffer_size.
  std::map<std::string, std::string> config;
};
// Global because the table below holds plain function pointers, and lambdas converted to those
// can't capture anything. The fixture's SetUp resets it.
Script g_script;

// Setters record their value before they return this, so a value shows in the script even when the
// engine is stopped and the answer is -1.
int32_t engine_answer() {
  return g_script.running ? 0 : -1;
}

// The entries are matched by position, not by name, so they must stay in the order in which
// IVZ_ENGINE declares its members. The name comments are there to keep count.
const IVZ_ENGINE k_scripted = {
    /*_init=*/
    [](void *) -> int32_t {
      // A second start while running is refused before anything is counted, so inits counts real
      // starts and the restart tests can rely on it.
      if (g_script.running) return 3672;
      if (g_script.init_answer != 0) return g_script.init_answer;
      ++g_script.inits;
      g_script.running = true;
      // A start clears the critical error. If it stayed set, the next check would find the old
      // error in the engine just started and report it again.
      set_critical_error(0);
      settings_initialize();
      return 0;
    },
    /*_uninit=*/
    []() -> int32_t {
      // Counted even if the engine was not running, unlike inits.
      ++g_script.uninits;
      g_script.running = false;
      set_critical_error(0);
      return 0;
    },
    /*_check_running=*/[]() -> int32_t { return g_script.running ? 1 : 0; },
    /*_check_critical_error=*/
    []() -> int32_t { return g_script.running ? get_critical_error() : 0; },
    /*_get_version=*/get_version,
    /*_set_system_path=*/
    [](const char *p) {
      g_script.config["system_path"] = p;
      return engine_answer();
    },
    /*_set_max_tasks=*/
    [](int32_t n) {
      g_script.config["max_tasks"] = std::to_string(n);
      return engine_answer();
    },
    /*_set_max_task_connection=*/
    [](int32_t n) {
      g_script.config["max_task_connection"] = std::to_string(n);
      return engine_answer();
    },
    /*_set_limit_speed=*/
    [](int32_t d, int32_t u) {
      // Both limits go into one entry, download first: 300 and 50 are kept as "300,50".
      g_script.config["limit_speed"] = std::to_string(d) + "," + std::to_string(u);
      return engine_answer();
    },
    /*_vod_set_vod_buffer_size=*/
    [](int32_t n) {
      g_script.config["vod_buffer_size"] = std::to_string(n);
      return engine_answer();
    },
    /*_vod_set_buffer_time=*/
    [](int32_t n) {
      g_script.config["vod_buffer_time"] = std::to_string(n);
      return engine_answer();
    },
    /*_set_seed_switch_type=*/
    [](int32_t n) -> int32_t {
      // Answers 2058 even while the engine runs. The start test still finds the engine up and the
      // other settings delivered, so this answer must not break off the configuration.
      g_script.config["seed_switch_type"] = std::to_string(n);
      return 2058;
    },
    /*_set_download_record_file_path=*/[](const char *) -> int32_t { return 2058; },
    /*_set_host_ip=*/
    [](const char *h, const char *ip) {
      g_script.calls.push_back(std::string("host ") + h + " " + ip);
      return engine_answer();
    },
    /*_clear_host_ip=*/engine_answer,
    /*_reporter_set_version=*/
    [](const char *v, int32_t p, int32_t partner) {
      g_script.calls.push_back("version " + std::string(v) + " " + std::to_string(p) + " " +
                               std::to_string(partner));
      return engine_answer();
    },
    /*_reporter_new_install=*/
    [](int32_t flag) {
      g_script.calls.push_back("new_install " + std::to_string(flag));
      return engine_answer();
    },
    /*_reporter_mobile_user_action_to_file=*/
    [](int32_t source, int32_t action, const char *data, int32_t length) {
      // The text is built from pointer and length, so data needs no terminator. A null pointer
      // with length 0 gives an empty text and leaves the line ending in a space.
      g_script.calls.push_back("action " + std::to_string(source) + " " + std::to_string(action) +
                               " " + std::string(data != nullptr ? data : "", size_t(length)));
      return engine_answer();
    },
    /*_start_search_server=*/[](void *) { return engine_answer(); },
    /*_stop_search_server=*/engine_answer,
    /*_restart_search_server=*/engine_answer,
    /*_http_get=*/nullptr,
    /*_http_post=*/nullptr,
    /*_http_close=*/nullptr,
    // Tasks: not scripted (the download list's tests run them on the real engine).
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    // Streaming reads: not scripted either.
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Free space in KB: 10 << 20 is 10485760 KB, or 10 GB. Atomic because a test may change it while
// another thread reads it.
std::atomic<uint32_t> g_free_kb{10u << 20};
int32_t fake_free_disk(const char *, uint32_t *free_kb) {
  *free_kb = g_free_kb.load();
  return 0;
}

// The arguments of one network callback, kept in the order in which on_net receives them.
struct NetNote {
  int32_t id, result, type, state;
};
std::vector<NetNote> g_net_notes;  // manager thread
// Runs on the manager thread. Tests first make a waited call there to get the count, and then read
// the entries.
void on_net(int32_t id, int32_t result, int32_t type, int32_t state) {
  g_net_notes.push_back({id, result, type, state});
}

class VzmManagerTest : public ::testing::Test {
 protected:
  // The script, the disk source, the engine table, the network and the engine's critical error are
  // global to the process, so each test sets them afresh. This must come before init, which reads
  // the free space and starts the manager.
  void SetUp() override {
    g_script = Script{};
    g_net_notes.clear();
    g_free_kb = 10u << 20;
    qv_set_free_disk_source(fake_free_disk);
    ivz_set_engine(&k_scripted);
    qv_uninit_network();
    set_critical_error(0);
  }
  void TearDown() override {
    // Comes first because the manager can still call the scripted engine and the fake disk until
    // it has stopped. A test that has already called vzm_uninit gets -1 here, which is ignored.
    vzm_uninit();
    ivz_set_engine(nullptr);
    qv_set_free_disk_source(nullptr);
    // The manager's critical error outlasts a failed vzm_init, so it is cleared here to keep the
    // next test from getting it as its answer.
    wz_set_critical_error(0);
    qv_uninit_network();
  }
  int32_t init() { return vzm_init(dir_.path().c_str(), uint32_t(dir_.path().size())); }
  // Has to be called before init, which loads the settings from this file. The text is one
  // key=value per line.
  void write_cfg(const std::string &text) {
    std::ofstream(dir_.file("vzm.cfg"), std::ios::binary) << text;
  }
  // Runs fn on the manager thread and waits, so state that belongs to that thread is read without
  // a race. It takes a plain function pointer, which is why callers write "+[]": T can't be
  // deduced from a bare lambda.
  template <typename T>
  T on_manager(T (*fn)()) {
    T value{};
    run_on_manager([&] {
      value = fn();
      return 0;
    });
    return value;
  }
  std::string engine_setting(const char *key) {
    // Starts from a text that no test expects, so a lookup that writes nothing shows up as a
    // mismatch.
    char value[SETTINGS_VALUE_SIZE] = "unset";
    settings_get_str_item(key, value);
    return value;
  }

  // Being members, the clock guard and the folder are destroyed after TearDown, so both are still
  // there while vzm_uninit runs.
  wztest::ClockGuard clock_guard_;
  qvtest::TempDir dir_;
};

// Every call before vzm_init and after vzm_uninit answers -1 (null).
void expect_all_refused(int32_t code) {
  // The expected answer is a parameter because two tests share this list: the one for a stopped
  // manager passes -1, and the one for a critical error passes that error's code.
  int32_t n = 5;
  char text[256] = "x";
  EXPECT_EQ(vzm_settings_get_int_item("k", &n), code);
  EXPECT_EQ(vzm_settings_get_bool_item("k", &n), code);
  EXPECT_EQ(vzm_settings_get_str_item("k", text), code);
  EXPECT_EQ(vzm_settings_set_int_item("k", 1), code);
  EXPECT_EQ(vzm_settings_set_bool_item("k", 1), code);
  EXPECT_EQ(vzm_settings_set_str_item("k", "v"), code);
  EXPECT_EQ(vzm_set_download_limit_speed(10), code);
  EXPECT_EQ(vzm_set_default_encoding_mode(1), code);
  EXPECT_EQ(vzm_set_net_type(0x80000), code);
  EXPECT_EQ(vzm_set_network_cnt_notify_callback(on_net), code);
  EXPECT_EQ(vzm_set_max_tasks(3), code);
  EXPECT_EQ(vzm_set_max_task_connection(3), code);
  EXPECT_EQ(vzm_init_network(-1), code);
  EXPECT_EQ(vzm_set_ui_version("1", 1, 1), code);
  // This call returns a pointer, so it has no way to pass the code on and answers null in both
  // cases.
  EXPECT_EQ(vzm_get_peerid(), nullptr);
  EXPECT_EQ(vzm_set_cdn_mode(1, 10, 20), code);
  EXPECT_EQ(vzm_set_host_ip("h", "1.2.3.4"), code);
  EXPECT_EQ(vzm_clean_host(), code);
  EXPECT_EQ(vzm_reporter_mobile_user_action_to_file(1, 2, "d", 1), code);
  EXPECT_EQ(vzm_reporter_mobile_user_action_to_file_unwaited(1, 2, "d", 1), code);
  EXPECT_EQ(vzm_stop_search_server(), code);
}

TEST_F(VzmManagerTest, CallsBeforeInitAndAfterUninitAnswerMinusOne) {
  expect_all_refused(-1);
  EXPECT_EQ(vzm_uninit(), -1);
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(vzm_uninit(), 0);
  expect_all_refused(-1);
  // It starts again after an uninit, and keeps what the settings file holds.
  ASSERT_EQ(init(), 0);
  // The value is written in one run and read in the next, after an uninit and a new init, so 41
  // can only have come back through the settings file.
  ASSERT_EQ(vzm_settings_set_int_item("k", 41), 0);
  ASSERT_EQ(vzm_uninit(), 0);
  ASSERT_EQ(init(), 0);
  int32_t n = 0;
  ASSERT_EQ(vzm_settings_get_int_item("k", &n), 0);
  EXPECT_EQ(n, 41);
}

TEST_F(VzmManagerTest, CriticalErrorIsAnsweredWithoutPosting) {
  ASSERT_EQ(init(), 0);
  // While a critical error is set, the calls answer its code instead of doing their work, so
  // expect_all_refused sees 102419 throughout.
  wz_set_critical_error(102419);
  expect_all_refused(102419);
  // This value is not passed on as it is: the call answers -1. Once the error is set back to 0,
  // the same call works again.
  wz_set_critical_error(0x0FFFFFFF);
  EXPECT_EQ(vzm_set_max_tasks(3), -1);
  wz_set_critical_error(0);
  EXPECT_EQ(vzm_set_max_tasks(3), 0);
}

TEST_F(VzmManagerTest, InitArguments) {
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(init(), VZM_ERR_ALREADY_STARTED);
  ASSERT_EQ(vzm_uninit(), 0);
  // A path of 512 characters is already too long. It is refused as a bad argument, not as a
  // missing folder, so the length is judged before the folder.
  std::string long_path(512, 'a');
  EXPECT_EQ(vzm_init(long_path.c_str(), 512), VZM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vzm_init("", 0), VZM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vzm_init(nullptr, 5), VZM_ERR_INVALID_ARGUMENT);
  std::string missing = dir_.file("missing");
  EXPECT_EQ(vzm_init(missing.c_str(), uint32_t(missing.size())), VZM_ERR_NO_FOLDER);
  // The failed starts above must leave the manager stopped, so an ordinary call still answers -1.
  EXPECT_EQ(vzm_set_max_tasks(3), -1);
}

TEST(VzmVersionTest, EngineVersionsBelowOneThreeThreeAreRefused) {
  struct Case {
    const char *version;
    int32_t want;
  } cases[] = {
      {"1.8.0.0", 0},      {"2.0", 0},          {"1.4.0", 0},      {"1.3.3.", 0},
      {"1.3.3.1", 0},      {"1.3.2.9", 102401}, {"1.3.3", 102401}, {"1.2.9.9", 102401},
      {"0.9.9.9", 102401}, {"1", 102401},       {"", 102401},      {"x.8.0", 102401},
      {"1.x", 102401},     {"1.3", 102401},
  };
  for (const Case &c : cases) EXPECT_EQ(vzm_check_engine_version(c.version), c.want) << c.version;
  // vzm_init reads the real engine's version text.
  qvtest::TempDir dir;
  // The version text is global, so the base version is put back right after the refused start.
  // Otherwise later tests could not start the manager.
  ASSERT_EQ(set_vz_version_text("1.2.0.0"), 0);
  EXPECT_EQ(vzm_init(dir.path().c_str(), uint32_t(dir.path().size())), VZM_ERR_ENGINE_TOO_OLD);
  ASSERT_EQ(set_vz_version_text(QV_BASE_VERSION), 0);
  ASSERT_EQ(vzm_init(dir.path().c_str(), uint32_t(dir.path().size())), 0);
  // There is no fixture here, so the test has to stop the manager itself.
  EXPECT_EQ(vzm_uninit(), 0);
}

TEST_F(VzmManagerTest, FullDiskGivesBackTheReserveFileOrFails) {
  // With 512 KB free and no reserve file to give up, init fails and also leaves the manager's
  // critical error set.
  g_free_kb = 512;
  EXPECT_EQ(init(), VZM_ERR_NO_SPACE);
  EXPECT_EQ(wz_get_critical_error(), VZM_ERR_NO_SPACE);
  std::string reserve = dir_.file(WZ_RESERVE_FILE_NAME);
  std::ofstream(reserve) << "reserve";
  // The fake disk still reports 512 KB, so this start succeeds because the reserve file was there
  // to delete, not because of a larger reading. It also clears the critical error left by the
  // first attempt.
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(qv_file_exist(reserve.c_str()), 0);
  EXPECT_EQ(wz_get_critical_error(), 0);
}

TEST_F(VzmManagerTest, SettingsCallsAndUnwaitedSetters) {
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(vzm_settings_get_int_item(nullptr, nullptr), VZM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vzm_settings_set_str_item("k", nullptr), VZM_ERR_INVALID_ARGUMENT);
  // Settings are stored as key=value lines, so a key containing "=" could not be read back as the
  // same key.
  EXPECT_EQ(vzm_settings_set_str_item("a=b", "v"), VZM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vzm_set_download_limit_speed(0), VZM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vzm_set_network_cnt_notify_callback(nullptr), VZM_ERR_INVALID_ARGUMENT);
  // The task limit refuses 0 and 16, and the connection limit below refuses 0 and 201. The
  // accepted values 5 and 128 are stored further down.
  EXPECT_EQ(vzm_set_max_tasks(16), VZM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vzm_set_max_tasks(0), VZM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vzm_set_max_task_connection(0), VZM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vzm_set_max_task_connection(201), VZM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vzm_set_ui_version("", 1, 1), VZM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vzm_set_host_ip("", "1.2.3.4"), VZM_ERR_INVALID_ARGUMENT);
  // Null data is refused because the length says 3 bytes. Null with length 0 is accepted, as the
  // last test shows.
  EXPECT_EQ(vzm_reporter_mobile_user_action_to_file(1, 2, nullptr, 3), VZM_ERR_INVALID_ARGUMENT);
  std::string missing = dir_.file("nope");
  EXPECT_EQ(vzm_set_download_path(missing.c_str(), uint32_t(missing.size())), VZM_ERR_NO_FOLDER);
  // Each unwaited setter carries its own value: two in a row both land, in order.
  ASSERT_EQ(vzm_set_download_limit_speed(100), 0);
  ASSERT_EQ(vzm_set_default_encoding_mode(1), 0);
  ASSERT_EQ(vzm_set_download_limit_speed(200), 0);
  ASSERT_EQ(vzm_set_max_tasks(5), 0);
  ASSERT_EQ(vzm_set_max_task_connection(128), 0);
  ASSERT_EQ(vzm_set_download_path(dir_.path().c_str(), uint32_t(dir_.path().size())), 0);
  int32_t n = 0;
  // A waited read runs after the setters queued before it, so it sees 200, the later of the two
  // limits, and not 100.
  ASSERT_EQ(vzm_settings_get_int_item("system.download_limit_speed", &n), 0);
  EXPECT_EQ(n, 200);
  ASSERT_EQ(vzm_settings_get_int_item("system.encoding_mode", &n), 0);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(vzm_settings_get_int_item("system.max_running_tasks", &n), 0);
  EXPECT_EQ(n, 5);
  ASSERT_EQ(vzm_settings_get_int_item("system.max_task_connection", &n), 0);
  EXPECT_EQ(n, 128);
  char path[256] = "";
  ASSERT_EQ(vzm_settings_get_str_item("system.download_path", path), 0);
  EXPECT_EQ(path, dir_.path());
  // Nothing went to the engine: it is not started by vzm_init.
  EXPECT_EQ(g_script.inits, 0);
}

TEST_F(VzmManagerTest, PeerIdIsMadeOnceAndKept) {
  ASSERT_EQ(init(), 0);
  const char *id = vzm_get_peerid();
  ASSERT_NE(id, nullptr);
  std::string first = id;
  EXPECT_EQ(first.size(), 16u);
  char stored[256] = "";
  ASSERT_EQ(vzm_settings_get_str_item("system.peer_id", stored), 0);
  EXPECT_EQ(first, stored);
  // With the stored id emptied, the next call has to make a new one.
  ASSERT_EQ(vzm_settings_set_str_item("system.peer_id", ""), 0);
  // Reports success with no interfaces at all, which leaves nothing to make an id from, so the
  // fixed fallback is returned.
  qv_set_interface_source([](QV_NET_INTERFACE *, int32_t, int32_t *count) -> int32_t {
    *count = 0;
    return 0;
  });
  EXPECT_STREQ(vzm_get_peerid(), VZM_PEERID_FALLBACK);
  // The interface source is global and the fixture does not reset it, so the test puts the default
  // back itself.
  qv_set_interface_source(nullptr);
}

TEST_F(VzmManagerTest, EngineStartsOnFirstNeedOnceTheNetworkIsUp) {
  // The file gives each setting a value of its own, so one delivered to the wrong place shows up
  // in the checks. The id 7 comes back as the first argument of the network callback.
  write_cfg(
      "system.encoding_mode=1\nsystem.max_running_tasks=4\nsystem.download_limit_speed=300\n"
      "system.upload_limit_speed=50\nsystem.max_task_connection=90\nsystem.p2p_mode=2\n"
      "system.enable_cdn_mode=0\nsystem.disable_cdn_speed=33\nsystem.enable_cdn_speed=44\n"
      "system.ui_iap_id=7\n");
  ASSERT_EQ(init(), 0);
  // vzm_init resets the streaming keys only through the task list; these stay as written.
  ASSERT_EQ(vzm_set_network_cnt_notify_callback(on_net), 0);
  // Lets the work already queued run without moving the clock. The engine must still be stopped,
  // since nothing has asked for it.
  settle();
  EXPECT_EQ(g_script.inits, 0);
  // Needs the engine while the network is not up: the engine answers as stopped.
  EXPECT_EQ(vzm_set_host_ip("example.test", "127.0.0.1"), -1);
  EXPECT_TRUE(on_manager(+[] { return wz_is_start_pending(); }));
  EXPECT_EQ(g_script.inits, 0);
  // One second on the injected clock is enough for the network to come up, the callback to fire
  // and the pending start to be made.
  wztest::clock().advance(1000);
  settle();
  ASSERT_EQ(g_script.inits, 1);
  EXPECT_EQ(on_manager(+[] { return wz_get_net_state(); }), WZ_NET_UP);
  // Read on the manager thread, where the list is filled. The assertion also guards the indexing
  // that follows.
  ASSERT_EQ(on_manager(+[] { return g_net_notes.size(); }), 1u);
  EXPECT_EQ(g_net_notes[0].id, 7);
  EXPECT_EQ(g_net_notes[0].result, 0);
  EXPECT_EQ(g_net_notes[0].type, QV_NET_TYPE_WIFI);
  EXPECT_EQ(g_script.config["seed_switch_type"], "1");
  EXPECT_EQ(g_script.config["max_tasks"], "4");
  EXPECT_EQ(g_script.config["limit_speed"], "300,50");
  EXPECT_EQ(g_script.config["max_task_connection"], "90");
  EXPECT_EQ(g_script.config["system_path"], dir_.path());
  // The file has no value for this setting, so it must not be sent at all.
  EXPECT_EQ(g_script.config.count("vod_buffer_size"), 0u);
  // These four do not go through the scripted table. They are written to the engine's own
  // settings, so they are read from there.
  EXPECT_EQ(engine_setting("system.p2p_mode"), "2");
  EXPECT_EQ(engine_setting("system.enable_cdn_mode"), "0");
  EXPECT_EQ(engine_setting("system.disable_cdn_speed"), "33");
  EXPECT_EQ(engine_setting("system.enable_cdn_speed"), "44");
  // Now the call reaches the running engine.
  EXPECT_EQ(vzm_set_host_ip("example.test", "127.0.0.1"), 0);
  EXPECT_EQ(g_script.calls.back(), "host example.test 127.0.0.1");
  // Changes while it runs go on to it.
  ASSERT_EQ(vzm_set_max_tasks(2), 0);
  EXPECT_EQ(g_script.config["max_tasks"], "2");
  // The second argument ends up as enable_cdn_speed and the third as disable_cdn_speed, so 11 and
  // 22 must not be swapped.
  ASSERT_EQ(vzm_set_cdn_mode(1, 11, 22), 0);
  EXPECT_EQ(engine_setting("system.enable_cdn_speed"), "11");
  EXPECT_EQ(engine_setting("system.disable_cdn_speed"), "22");
  // The uninit stops it.
  ASSERT_EQ(vzm_uninit(), 0);
  EXPECT_FALSE(g_script.running);
}

TEST_F(VzmManagerTest, InitNetworkTwiceAnswersMinusOneWhileSetUp) {
  ASSERT_EQ(init(), 0);
  settle();
  // The clock is not advanced in this test, so the network stays in the connecting state and the
  // second call meets a network already being set up.
  EXPECT_EQ(vzm_init_network(3), 0);
  settle();
  EXPECT_EQ(on_manager(+[] { return wz_get_net_state(); }), WZ_NET_CONNECTING);
  EXPECT_EQ(vzm_init_network(3), -1);
  int32_t n = 0;
  ASSERT_EQ(vzm_settings_get_int_item("system.ui_iap_id", &n), 0);
  // The id passed to vzm_init_network is saved in the settings, where a later init can find it.
  EXPECT_EQ(n, 3);
}

// Brings the engine up: the network first, then a need.
void start_engine() {
  // Any call that needs the engine would do. It answers -1 because the engine is stopped, but
  // leaves the start pending for the next tick.
  EXPECT_EQ(vzm_clean_host(), -1);
  wztest::clock().advance(1000);
  settle();
  // An ASSERT in a helper leaves just the helper, not the calling test, so the tests check the
  // start count or the calls again themselves.
  ASSERT_TRUE(g_script.running);
}

TEST_F(VzmManagerTest, CriticalErrorRestartsTheEngineAtMostOnceASecond) {
  ASSERT_EQ(init(), 0);
  start_engine();
  ASSERT_EQ(g_script.inits, 1);
  // The next tick finds the error while the engine runs, stops it and starts it again: one uninit
  // and a second init.
  set_critical_error(5);
  wztest::clock().advance(1000);
  settle();
  EXPECT_EQ(g_script.uninits, 1);
  EXPECT_EQ(g_script.inits, 2);
  EXPECT_TRUE(on_manager(+[] { return wz_is_vz_running(); }) != 0);
  // A second failure within the second: refused, left pending, made by a later tick.
  set_critical_error(6);
  // The clock has not moved since the restart. With the first start at 1000 ms and the restart at
  // 2000, this attempt also falls at 2000 and is refused. The engine is stopped by then, and the
  // tick at 3000 makes the third start.
  EXPECT_EQ(on_manager(+[] { return wz_restart_vz(); }), VZM_ERR_START_TOO_SOON);
  EXPECT_FALSE(g_script.running);
  EXPECT_EQ(g_script.inits, 2);
  wztest::clock().advance(1000);
  settle();
  EXPECT_EQ(g_script.inits, 3);
  EXPECT_TRUE(g_script.running);
}

TEST_F(VzmManagerTest, NetworkFailureFromTheEngineShutsTheNetworkDown) {
  ASSERT_EQ(init(), 0);
  start_engine();
  // This error is handled differently from the others: the engine is stopped and the network is
  // taken down with it, with no restart.
  set_critical_error(WZ_ENGINE_ERR_NETWORK_FAILED);
  wztest::clock().advance(1000);
  settle();
  EXPECT_FALSE(g_script.running);
  EXPECT_EQ(on_manager(+[] { return wz_get_net_state(); }), WZ_NET_DOWN);
  EXPECT_EQ(qv_get_network_status(), QV_NET_STATUS_NONE);
  // Not restarted by later ticks: nothing is pending.
  wztest::clock().advance(3000);
  settle();
  // Three more seconds bring no new start, because the failure left no request pending.
  EXPECT_EQ(g_script.inits, 1);
}

TEST_F(VzmManagerTest, VersionChangeIsReportedAtTheNextEngineStart) {
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(vzm_set_ui_version("3.9.1.338", 7, 9), 0);
  // With the engine stopped, the version is just stored. The report waits for the next start.
  EXPECT_TRUE(g_script.calls.empty());
  start_engine();
  ASSERT_GE(g_script.calls.size(), 2u);
  // The version has to reach the engine before the install report, so these two come first and in
  // this order.
  EXPECT_EQ(g_script.calls[0], "version 3.9.1.338 7 9");
  EXPECT_EQ(g_script.calls[1], "new_install 1");
  EXPECT_EQ(engine_setting("system.ui_version"), "3.9.1.338");
  // Carried out while the engine runs: reported at once, then no more at later starts.
  g_script.calls.clear();
  // The version is the same as before, yet it is reported again, with the install line after it,
  // because the engine is running now.
  ASSERT_EQ(vzm_set_ui_version("3.9.1.338", 7, 9), 0);
  ASSERT_EQ(g_script.calls.size(), 2u);
  EXPECT_EQ(g_script.calls[1], "new_install 1");
}

}  // namespace vzm_manager_test
}  // namespace

namespace {
namespace vzm_manager_test {

// The same paths with the real engine behind the ivz_ layer.
class VzmRealEngineTest : public ::testing::Test {
 protected:
  // A null table selects the real engine. Free space is not faked here, so the temporary folder's
  // disk must have room enough for init.
  void SetUp() override {
    g_net_notes.clear();
    ivz_set_engine(nullptr);
    qv_uninit_network();
    set_critical_error(0);
  }
  void TearDown() override {
    vzm_uninit();
    wz_set_critical_error(0);
    qv_uninit_network();
  }
  int32_t init() { return vzm_init(dir_.path().c_str(), uint32_t(dir_.path().size())); }
  std::string engine_setting(const char *key) {
    char value[SETTINGS_VALUE_SIZE] = "unset";
    settings_get_str_item(key, value);
    return value;
  }
  // Asks the manager for its own view of the engine, on its thread. vz_check_running asks the
  // engine directly, and the tests expect the two to agree.
  int32_t engine_running() {
    int32_t running = 0;
    run_on_manager([&] {
      running = wz_is_vz_running();
      return 0;
    });
    return running;
  }

  wztest::ClockGuard clock_guard_;
  qvtest::TempDir dir_;
};

TEST_F(VzmRealEngineTest, StartsOnNeedWithTheNetworkAndTakesTheConfiguration) {
  std::ofstream(dir_.file("vzm.cfg"))
      << "system.max_running_tasks=4\nsystem.download_limit_speed=300\n"
         "system.upload_limit_speed=50\nsystem.max_task_connection=90\nsystem.p2p_mode=2\n"
         "system.enable_cdn_mode=0\nsystem.disable_cdn_speed=33\nsystem.enable_cdn_speed=44\n"
         "system.download_piece_size=320\nsystem.ui_iap_id=5\n";
  ASSERT_EQ(init(), 0);
  // The task list resets the piece size at init; the application sets it again.
  ASSERT_EQ(vzm_settings_set_int_item("system.download_piece_size", 320), 0);
  ASSERT_EQ(vzm_set_network_cnt_notify_callback(on_net), 0);
  settle();
  EXPECT_EQ(vz_check_running(), 0);
  // Same path as with the scripted engine: the refused call leaves the start pending until the
  // network is up.
  EXPECT_EQ(vzm_set_host_ip("example.test", "127.0.0.1"), -1);
  EXPECT_TRUE([] {
    bool pending = false;
    run_on_manager([&] {
      pending = wz_is_start_pending();
      return 0;
    });
    return pending;
  }());
  wztest::clock().advance(1000);
  settle();
  ASSERT_EQ(vz_check_running(), 1);
  size_t notes = 0;
  // The count is fetched on the manager thread because on_net fills the list there. Once this
  // waited call returns, the first entry can be read from the test.
  run_on_manager([&] {
    notes = g_net_notes.size();
    return 0;
  });
  ASSERT_EQ(notes, 1u);
  EXPECT_EQ(g_net_notes[0].id, 5);
  EXPECT_EQ(g_net_notes[0].result, 0);
  EXPECT_EQ(g_net_notes[0].type, QV_NET_TYPE_WIFI);
  // A waited engine call orders after the engine's unblocking speed-limit post.
  EXPECT_EQ(vzm_set_host_ip("example.test", "127.0.0.1"), 0);
  EXPECT_EQ(engine_setting("system.download_limit_speed"), "300");
  EXPECT_EQ(engine_setting("system.upload_limit_speed"), "50");
  EXPECT_EQ(engine_setting("system.system_path"), dir_.path());
  EXPECT_EQ(engine_setting("system.p2p_mode"), "2");
  EXPECT_EQ(engine_setting("system.enable_cdn_mode"), "0");
  EXPECT_EQ(engine_setting("system.disable_cdn_speed"), "33");
  EXPECT_EQ(engine_setting("system.enable_cdn_speed"), "44");
  EXPECT_EQ(engine_setting("system.max_cmwap_range"), "20");
  ASSERT_EQ(vzm_uninit(), 0);
  EXPECT_EQ(vz_check_running(), 0);
}

TEST_F(VzmRealEngineTest, CriticalErrorRestartsItAtMostOnceASecond) {
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(vzm_clean_host(), -1);
  wztest::clock().advance(1000);
  settle();
  ASSERT_EQ(vz_check_running(), 1);
  set_critical_error(5);
  // Makes sure the engine reports the error before the clock moves, so the check for 0 after the
  // restart proves that the start cleared it.
  ASSERT_EQ(vz_check_critical_error(), 5);
  wztest::clock().advance(1000);
  settle();
  // Restarted: running, its critical error cleared by the new start.
  EXPECT_EQ(vz_check_running(), 1);
  EXPECT_EQ(vz_check_critical_error(), 0);
  EXPECT_EQ(engine_running(), 1);
  set_critical_error(6);
  // No time has passed on the injected clock since the restart, so the new start is refused and
  // the engine stays down until the next second.
  EXPECT_EQ(run_on_manager([] { return wz_restart_vz(); }), VZM_ERR_START_TOO_SOON);
  EXPECT_EQ(vz_check_running(), 0);
  wztest::clock().advance(1000);
  settle();
  EXPECT_EQ(vz_check_running(), 1);
  // Answers 0 now, where the same call gave -1 at the top of the test: the delayed start has been
  // made.
  EXPECT_EQ(vzm_clean_host(), 0);
  // 1727: the network is shut down instead, and the engine stays stopped.
  set_critical_error(WZ_ENGINE_ERR_NETWORK_FAILED);
  wztest::clock().advance(1000);
  settle();
  EXPECT_EQ(vz_check_running(), 0);
  EXPECT_EQ(qv_get_network_status(), QV_NET_STATUS_NONE);
  // Two more seconds must not bring the engine back, since nothing has asked for it since the
  // network went down.
  wztest::clock().advance(2000);
  settle();
  EXPECT_EQ(vz_check_running(), 0);
}

}  // namespace vzm_manager_test
}  // namespace

namespace {
namespace vzm_manager_test {

TEST_F(VzmManagerTest, FourThreadsShareSettingsAndSetters) {
  ASSERT_EQ(init(), 0);
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Each thread has a key of its own, so it must read back exactly what it has just written. The
  // limit setters are shared, so there the loop checks the return code alone.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string key = "thread" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        if (vzm_settings_set_int_item(key.c_str(), i) != 0) failures++;
        int32_t n = -1;
        if (vzm_settings_get_int_item(key.c_str(), &n) != 0 || n != i) failures++;
        if (vzm_set_download_limit_speed(100 + i) != 0) failures++;
        if (vzm_set_net_type(i % 2 == 0 ? QV_NET_TYPE_WIFI : 0) != 0) failures++;
        // Runs from 1 to 50, inside the accepted range, so a failure here can't come from the
        // argument check.
        if (vzm_set_max_task_connection(1 + i) != 0) failures++;
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The last unwaited value of some thread landed, and the file holds every thread's last key.
  int32_t limit = 0;
  ASSERT_EQ(vzm_set_max_tasks(3), 0);  // a waited call runs after every queued setter
  ASSERT_EQ(vzm_settings_get_int_item("system.download_limit_speed", &limit), 0);
  // Every thread ends with 100 + 49 = 149. The queue keeps each thread's order, so the last limit
  // carried out is some thread's final one, and that is 149 however the threads mix.
  EXPECT_EQ(limit, 100 + kRounds - 1);
  // The manager is stopped before the file is read, so nothing is still writing to it. Each
  // thread's line then holds its last round, as in "thread0=49".
  ASSERT_EQ(vzm_uninit(), 0);
  std::ifstream in(dir_.file("vzm.cfg"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (int t = 0; t < 4; ++t) {
    EXPECT_NE(text.find("thread" + std::to_string(t) + "=" + std::to_string(kRounds - 1) + "\n"),
              std::string::npos);
  }
}

// An unwaited user action carries a copy of its data and is written in posting order: a waited
// report posted after it answers once both are in.
TEST_F(VzmManagerTest, UnwaitedUserActionsAreWrittenInOrderWithTheirOwnData) {
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(vzm_reporter_mobile_user_action_to_file_unwaited(1, 2, nullptr, 3),
            VZM_ERR_INVALID_ARGUMENT);
  char data[2] = {'a', 'b'};
  ASSERT_EQ(vzm_reporter_mobile_user_action_to_file_unwaited(201, 6, data, 2), 0);
  // Changed after the first post. If that post had kept the pointer, it would be written as "xb",
  // but "ab" is expected. The report at the end sees the new "xb".
  data[0] = 'x';
  ASSERT_EQ(vzm_reporter_mobile_user_action_to_file_unwaited(201, 1, nullptr, 0), 0);
  ASSERT_EQ(vzm_reporter_mobile_user_action_to_file(201, 7, data, 2), 0);
  std::vector<std::string> actions;
  // Keeps just the action lines, so other recorded calls can't disturb the comparison. The
  // scripted function records before it answers, so the lines are there whether or not the engine
  // runs.
  for (const std::string &call : g_script.calls)
    if (call.rfind("action ", 0) == 0) actions.push_back(call);
  EXPECT_EQ(actions,
            (std::vector<std::string>{"action 201 6 ab", "action 201 1 ", "action 201 7 xb"}));
}

}  // namespace vzm_manager_test
}  // namespace
