// The download list through the vzm_ calls on the real engine, files from nginx on 127.0.0.1;
// and the list's rules that need no engine (order-list eviction, downloaded-size drops, the
// outcome of a refused start).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data_manager/finished_block_file.h"
#include "fake_clock.h"
#include "interface/qv_file.h"
#include "interface/qv_time.h"
#include "nginx_server.h"
#include "saved_film.h"
#include "store_test_util.h"
#include "temp_dir.h"
#include "vzm/download_manager/download_task_data.h"
#include "vzm/download_manager/task_store.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_task_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(DownloadListRules, DownloadedSizeFallsAreIgnoredUnlessARestart) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    uint64_t stored, engine, kept;
  } cases[] = {
      {10 * MiB, 11 * MiB, 11 * MiB},  // growth taken
      {10 * MiB, 9 * MiB, 10 * MiB},   // a fall of 1 MiB ignored
      {10 * MiB, 8 * MiB, 10 * MiB},   // exactly 2 MiB still ignored
      {10 * MiB, 7 * MiB, 7 * MiB},    // 3 MiB: a restart from scratch
      {10 * MiB, 0, 10 * MiB},         // zero is no restart
  };
  for (const Case &c : cases)
    EXPECT_EQ(dt_pick_downloaded_size(c.stored, c.engine), c.kept) << c.stored << " " << c.engine;
}

TEST(DownloadListRules, RefusedStartOutcome) {
  struct Case {
    int32_t answer;
    uint32_t state, code;
  } cases[] = {{DT_ERR_FILE_EXISTS, DT_TASK_STATE_FINISHED, 0},
               {DT_ERR_DISK_FULL, DT_TASK_STATE_FAILED, 112},
               {2058, DT_TASK_STATE_FAILED, 2058}};
  for (const Case &c : cases) {
    uint32_t state = 99, code = 99;
    dt_failed_start_outcome(c.answer, &state, &code);
    EXPECT_EQ(state, c.state) << c.answer;
    EXPECT_EQ(code, c.code) << c.answer;
  }
}

// The 65,536th task evicts the first failed task in list order (then paused, then waiting);
// with only finished and running tasks nothing can go and the add answers 102407.
TEST(DownloadListRules, FullOrderListEvictsTheFirstFailedTask) {
  const size_t n = 65535;
  std::vector<task_info> heads(n + 3);
  std::vector<task> tasks(n + 3);
  for (size_t i = 0; i < heads.size(); ++i) {
    heads[i]._id = static_cast<uint32_t>(i + 1);
    dt_head_set_state(&heads[i], i < 10 ? DT_TASK_STATE_RUNNING : DT_TASK_STATE_PAUSED);
    tasks[i]._head = &heads[i];
  }
  dt_head_set_state(&heads[5000], DT_TASK_STATE_FAILED);
  dt_head_set_state(&heads[7000], DT_TASK_STATE_FAILED);
  dt_clear_order_list();
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(dt_add_task_to_order_list(&tasks[i]), 0);
  ASSERT_EQ(dt_add_task_to_order_list(&tasks[n]), 0);
  EXPECT_EQ(dt_order_list_size(), n);
  EXPECT_NE(heads[5000]._flags & DT_FLAG_DELETED, 0);
  EXPECT_EQ(heads[7000]._flags & DT_FLAG_DELETED, 0);
  // Then the next failed one, then the first paused one (index 10).
  ASSERT_EQ(dt_add_task_to_order_list(&tasks[n + 1]), 0);
  EXPECT_NE(heads[7000]._flags & DT_FLAG_DELETED, 0);
  EXPECT_EQ(heads[10]._flags & DT_FLAG_DELETED, 0);
  ASSERT_EQ(dt_add_task_to_order_list(&tasks[n + 2]), 0);
  EXPECT_NE(heads[10]._flags & DT_FLAG_DELETED, 0);
  dt_clear_order_list();
  for (size_t i = 0; i < n; ++i) {
    heads[i]._flags = 0;
    dt_head_set_state(&heads[i], DT_TASK_STATE_FINISHED);
    ASSERT_EQ(dt_add_task_to_order_list(&tasks[i]), 0);
  }
  EXPECT_EQ(dt_add_task_to_order_list(&tasks[n]), DT_ERR_LIST_FULL);
  dt_clear_order_list();
}

// The content id of a film: the SHA-1 of three 20 KiB samples (start, a third in, end).
std::string content_id(const std::string &film) {
  const size_t sample = 20480, size = film.size();
  const std::string samples =
      film.substr(0, sample) + film.substr(size / 3, sample) + film.substr(size - sample, sample);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(samples.data()), samples.size(), digest);
  return vzmtest::hex(std::string(reinterpret_cast<char *>(digest), SHA_DIGEST_LENGTH));
}

// State notes the callback saw, per task.
std::mutex g_notes_lock;
std::vector<std::pair<uint32_t, uint32_t>> g_notes;

std::vector<std::pair<uint32_t, uint32_t>> g_failures;  // task, failure code of a failed note

void on_state(uint32_t id, const vzm_task_info *info) {
  std::lock_guard<std::mutex> lock(g_notes_lock);
  g_notes.emplace_back(id, info->_state);
  if (info->_state == DT_TASK_STATE_FAILED) g_failures.emplace_back(id, info->_failure_code);
}

std::vector<uint32_t> states_seen(uint32_t id) {
  std::lock_guard<std::mutex> lock(g_notes_lock);
  std::vector<uint32_t> out;
  for (auto [task_id, state] : g_notes)
    if (task_id == id && (out.empty() || out.back() != state)) out.push_back(state);
  return out;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng());
  return s;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string listing(const std::string &dir) {
  std::string out;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    out += e.path().filename().string() + " " +
           std::to_string(e.is_regular_file() ? e.file_size() : 0) + "\n";
  return out;
}

bool exists(const std::string &path) {
  return std::ifstream(path).good();
}

class DownloadListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ivz_set_engine(nullptr);
    g_notes.clear();
    g_failures.clear();
    std::string served = root_.path();
    for (int i = 0; i < 3; ++i) {
      files_.push_back(random_bytes((3 << 20) + 12345 * i, 7 + i));
      std::ofstream(root_.file("f" + std::to_string(i) + ".bin"), std::ios::binary) << files_[i];
    }
    ASSERT_TRUE(nginx_.start(root_.path())) << nginx_.error_log();
  }
  void TearDown() override { vzm_uninit(); }

  void start_manager(bool auto_start) {
    ASSERT_EQ(vzm_init(sys_->path().c_str(), uint32_t(sys_->path().size())), 0);
    ASSERT_EQ(vzm_settings_set_bool_item("system.task_auto_start", auto_start ? 1 : 0), 0);
    // Read at init: the setting counts from the next start.
    if (!restarting_) {
      ASSERT_EQ(vzm_uninit(), 0);
      restarting_ = true;
      start_manager(auto_start);
      restarting_ = false;
      return;
    }
    ASSERT_EQ(vzm_set_task_state_changed_callback(on_state), 0);
    ASSERT_EQ(vzm_set_download_path(dl_.path().c_str(), uint32_t(dl_.path().size())), 0);
    ASSERT_EQ(vzm_set_max_tasks(5), 0);
    ASSERT_EQ(vzm_init_network(0), 0);
  }

  // A URL task for <under>/rate/<rate>/f<i>.bin (rate 0: unthrottled; under: a location such
  // as "/switch").
  int32_t create(int i, uint32_t rate, uint32_t *id, uint32_t type = DT_TASK_TYPE_URL,
                 const std::string &under = "") {
    std::string path = "f" + std::to_string(i) + ".bin";
    std::string url =
        nginx_.url(under + (rate != 0 ? "/rate/" + std::to_string(rate) + "/" + path : "/" + path));
    vzm_create_task_param p{};
    p._task_type = type;
    p._url = url.c_str();
    p._url_len = uint32_t(url.size());
    p._file_name = path.c_str();
    p._file_name_len = uint32_t(path.size());
    // A LAN task is known by the content id its peer announced.
    static const char *const k_cid = "0123456789ABCDEF0123456789ABCDEF0123456";
    std::string cid = std::string(k_cid) + char('0' + i);
    if (type == DT_TASK_TYPE_LAN) p._cid = cid.c_str();
    int32_t ret = -1;
    // The list answers 102403 while its store loads.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    do {
      ret = vzm_create_task(&p, id);
      if (ret != DT_ERR_BUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return ret;
  }

  uint32_t state(uint32_t id) {
    vzm_task_info info{};
    int32_t ret = vzm_get_task_info(id, &info);
    return ret == 0 || ret == DT_ERR_NAME ? info._state : 100 + uint32_t(ret);
  }

  // Waits for a state against a deadline.
  bool wait_state(uint32_t id, uint32_t wanted, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      if (state(id) == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  qvtest::TempDir root_, dl_;
  std::unique_ptr<qvtest::TempDir> sys_ = std::make_unique<qvtest::TempDir>();
  bool restarting_ = false;
  size_t log_before_restart_ = 0;
  qvtest::NginxServer nginx_;
  std::vector<std::string> files_;
};

// Limit 5: one ordinary download at a time; the second starts when the first ends; a LAN
// download runs beside it. Both files end byte-identical under their names.
TEST_F(DownloadListTest, OneOrdinaryDownloadAtATimeAndALanTaskBeside) {
  start_manager(false);
  uint32_t a = 0, b = 0, lan = 0;
  ASSERT_EQ(create(0, 128 << 10, &a), 0);
  ASSERT_EQ(create(1, 0, &b), 0);
  ASSERT_NE(a, b);
  uint32_t again = 0;
  EXPECT_EQ(create(0, 128 << 10, &again), DT_ERR_EXISTS);
  EXPECT_EQ(again, a);
  ASSERT_TRUE(wait_state(a, DT_TASK_STATE_RUNNING, 30));
  EXPECT_EQ(state(b), DT_TASK_STATE_WAITING);
  ASSERT_EQ(create(2, 128 << 10, &lan, DT_TASK_TYPE_LAN), 0);
  ASSERT_TRUE(wait_state(lan, DT_TASK_STATE_RUNNING, 30));
  EXPECT_EQ(state(a), DT_TASK_STATE_RUNNING);
  EXPECT_EQ(state(b), DT_TASK_STATE_WAITING);
  vzm_task_running_status status{};
  EXPECT_EQ(vzm_get_task_running_status(a, &status), 0);
  EXPECT_EQ(status._state, 1u);
  EXPECT_EQ(vzm_get_task_running_status(b, &status), DT_ERR_NOT_IN_LIST);
  ASSERT_TRUE(wait_state(a, DT_TASK_STATE_FINISHED, 60));
  ASSERT_TRUE(wait_state(b, DT_TASK_STATE_FINISHED, 60));
  ASSERT_TRUE(wait_state(lan, DT_TASK_STATE_FINISHED, 60));
  // The downloads are saved films in block mode, read by their ids; the LAN download is a plain
  // file under its name.
  EXPECT_TRUE(vzmtest::read_saved_film(a, files_[0].size()) == files_[0]) << listing(dl_.path());
  EXPECT_TRUE(vzmtest::read_saved_film(b, files_[1].size()) == files_[1]);
  EXPECT_TRUE(vzmtest::kept_in_block_mode(dl_.file("f0.bin"))) << listing(dl_.path());
  EXPECT_TRUE(vzmtest::kept_in_block_mode(dl_.file("f1.bin")));
  EXPECT_TRUE(read_file(dl_.file("f2.bin")) == files_[2]);
  EXPECT_FALSE(exists(dl_.file("f2.bin.qz")));
  EXPECT_FALSE(exists(dl_.file("f2.bin.qz.cfg")));
  for (uint32_t id : {a, b}) {
    std::vector<uint32_t> seen = states_seen(id);
    ASSERT_GE(seen.size(), 2u) << id;
    EXPECT_EQ(seen.back(), DT_TASK_STATE_FINISHED) << id;
    EXPECT_NE(std::find(seen.begin(), seen.end(), DT_TASK_STATE_RUNNING), seen.end()) << id;
  }
  EXPECT_NE(std::find(states_seen(b).begin(), states_seen(b).end(), DT_TASK_STATE_WAITING),
            states_seen(b).end());
  uint32_t ids[8], count = 8;
  ASSERT_EQ(vzm_get_all_task_ids(&count, ids), 0);
  EXPECT_EQ(count, 3u);
}

// The clock of the whole process, moved 10 ms every real millisecond while it runs.
class Ticker {
 public:
  static qvtest::FakeClock &clock() {
    static qvtest::FakeClock c;
    return c;
  }
  static uint32_t now_ms() { return clock().now(); }
  Ticker() {
    uint32_t now = 0;
    qv_time_ms(&now);
    clock().set(now);
    qv_set_time_ms_source(now_ms);
    thread_ = std::thread([this] {
      while (!quit_.load()) {
        if (running_.load()) clock().advance(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~Ticker() {
    quit_ = true;
    thread_.join();
    qv_set_time_ms_source(nullptr);
  }
  void run(bool on) { running_ = on; }

 private:
  std::atomic<bool> running_{true}, quit_{false};
  std::thread thread_;
};

// When a download ends, the waiting task starts at once: the clock stands still from the moment
// the film's last block is in its data file, so neither the engine's nor the manager's
// one-second tick comes again.
TEST_F(DownloadListTest, WaitingTaskStartsWhenTheRunningOneEndsWithoutATick) {
  Ticker ticker;
  start_manager(false);
  uint32_t b = 0, c = 0;
  ASSERT_EQ(create(1, 0, &b), 0);
  ASSERT_EQ(create(2, 0, &c), 0);
  ASSERT_TRUE(wait_state(b, DT_TASK_STATE_RUNNING, 30));
  EXPECT_EQ(state(c), DT_TASK_STATE_WAITING);
  // The saved film's resume file places its every block in the data file.
  const std::string f1 = dl_.file("f1.bin.qz");
  auto whole_on_disk = [&] {
    std::error_code ec;
    const uint64_t length = std::filesystem::file_size(f1, ec);
    FINISHED_BLOCK_MAP map;
    return !ec && finished_block_map_load((f1 + ".cfg").c_str(), length, files_[1].size(), 0, &map);
  };
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline && !whole_on_disk())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ticker.run(false);
  ASSERT_TRUE(whole_on_disk()) << listing(dl_.path());
  // Started, and perhaps already done: the engine needs no tick to download it either.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (state(c) == DT_TASK_STATE_WAITING && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(state(c), DT_TASK_STATE_WAITING);
  std::vector<uint32_t> seen = states_seen(c);
  EXPECT_NE(std::find(seen.begin(), seen.end(), DT_TASK_STATE_RUNNING), seen.end());
  EXPECT_EQ(state(b), DT_TASK_STATE_FINISHED);
  EXPECT_TRUE(vzmtest::read_saved_film(b, files_[1].size()) == files_[1]);
  ticker.run(true);
  EXPECT_TRUE(wait_state(c, DT_TASK_STATE_FINISHED, 60));
  EXPECT_TRUE(vzmtest::read_saved_film(c, files_[2].size()) == files_[2]);
  vzm_uninit();
}

// A download whose only source answers 500 to every request: after the first attempt and the
// origin's ten retries the task fails with 500, in the list and in the state note. The clock runs
// ten times as fast.
TEST_F(DownloadListTest, ASourceThatAlwaysAnswers500FailsTheTaskWith500) {
  Ticker ticker;
  start_manager(false);
  nginx_.answer_500(true);
  uint32_t id = 0;
  ASSERT_EQ(create(0, 0, &id, DT_TASK_TYPE_URL, "/switch"), 0);
  ASSERT_TRUE(wait_state(id, DT_TASK_STATE_FAILED, 60)) << state(id);
  vzm_task_info info{};
  ASSERT_EQ(vzm_get_task_info(id, &info), 0);
  EXPECT_EQ(info._failure_code, 500u);
  {
    std::lock_guard<std::mutex> lock(g_notes_lock);
    EXPECT_NE(std::find(g_failures.begin(), g_failures.end(), std::make_pair(id, 500u)),
              g_failures.end());
  }
  std::istringstream log(nginx_.access_log());
  size_t requests = 0;
  for (std::string line; std::getline(log, line);)
    requests += line.find(" GET /switch/f0.bin ") != std::string::npos;
  EXPECT_GE(requests, 11u);
  vzm_uninit();
}

// Pause, resume, force run and destroy with and without files.
TEST_F(DownloadListTest, PauseResumeForceRunAndDestroy) {
  start_manager(false);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(create(0, 256 << 10, &a), 0);
  ASSERT_EQ(create(1, 256 << 10, &b), 0);
  ASSERT_TRUE(wait_state(a, DT_TASK_STATE_RUNNING, 30));
  ASSERT_EQ(vzm_pause_task(a), 0);
  ASSERT_TRUE(wait_state(a, DT_TASK_STATE_PAUSED, 10));
  EXPECT_EQ(vzm_pause_task(a), DT_ERR_WRONG_STATE);
  // b starts once a is paused.
  ASSERT_TRUE(wait_state(b, DT_TASK_STATE_RUNNING, 30));
  // Force run takes a beside b.
  ASSERT_EQ(vzm_force_run_task(a), 0);
  EXPECT_EQ(state(a), DT_TASK_STATE_RUNNING);
  EXPECT_EQ(vzm_resume_task(a), DT_ERR_WRONG_STATE);
  ASSERT_EQ(vzm_pause_task(b), 0);
  ASSERT_TRUE(wait_state(b, DT_TASK_STATE_PAUSED, 10));
  ASSERT_EQ(vzm_resume_task(b), 0);
  // Destroying a with its files takes ".qz" and ".qz.cfg"; b's files stay.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!exists(dl_.file("f0.bin.qz")) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(exists(dl_.file("f0.bin.qz")));
  ASSERT_EQ(vzm_destroy_task(a, 1), 0);
  EXPECT_EQ(state(a), 100u + DT_ERR_NOT_IN_LIST);
  const auto gone = Clock::now() + std::chrono::seconds(10);
  while ((exists(dl_.file("f0.bin.qz")) || exists(dl_.file("f0.bin.qz.cfg"))) &&
         Clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(exists(dl_.file("f0.bin.qz")));
  EXPECT_FALSE(exists(dl_.file("f0.bin.qz.cfg"))) << listing(dl_.path());
  ASSERT_TRUE(wait_state(b, DT_TASK_STATE_RUNNING, 30)) << state(b);
  ASSERT_EQ(vzm_destroy_task(b, 0), 0);
  EXPECT_TRUE(exists(dl_.file("f1.bin.qz")));
  EXPECT_EQ(vzm_destroy_task(b, 0), DT_ERR_NOT_IN_LIST);
}

int32_t low_disk(const char *, uint32_t *free_kb) {
  *free_kb = 50 * 1024;  // 50 MiB
  return 0;
}

// A download folder below 100 MiB free fails the running download with 112.
TEST_F(DownloadListTest, FullDiskFailsRunningTasksWith112) {
  start_manager(false);
  uint32_t a = 0;
  ASSERT_EQ(create(0, 64 << 10, &a), 0);
  ASSERT_TRUE(wait_state(a, DT_TASK_STATE_RUNNING, 30));
  qv_set_free_disk_source(low_disk);
  const bool failed = wait_state(a, DT_TASK_STATE_FAILED, 10);
  qv_set_free_disk_source(nullptr);
  ASSERT_TRUE(failed) << state(a);
  vzm_task_info info{};
  ASSERT_EQ(vzm_get_task_info(a, &info), 0);
  EXPECT_EQ(info._failure_code, 112u);
}

// A manager stopped mid-download and started again: with auto-start the task resumes from its
// resume files (nginx sees a range from the resumed offset) and ends identical; without, it
// comes back paused. The rate holds each connection slow enough that the task still runs when
// the manager has seen its first MiB (an ended task leaves the running list at once).
TEST_F(DownloadListTest, SurvivesAManagerRestart) {
  for (bool auto_start : {true, false}) {
    SCOPED_TRACE(auto_start);
    sys_ = std::make_unique<qvtest::TempDir>();
    start_manager(auto_start);
    uint32_t a = 0;
    int file = auto_start ? 0 : 1;
    ASSERT_EQ(create(file, 128 << 10, &a), 0);
    ASSERT_TRUE(wait_state(a, DT_TASK_STATE_RUNNING, 30)) << state(a);
    vzm_task_running_status status{};
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline &&
           (vzm_get_task_running_status(a, &status) != 0 || status._downloaded < (1 << 20)))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(status._downloaded, 1u << 20);
    ASSERT_EQ(vzm_uninit(), 0);
    if (auto_start) log_before_restart_ = nginx_.ranges_log().size();
    restarting_ = true;
    start_manager(auto_start);
    restarting_ = false;
    if (!auto_start) {
      // Loaded paused; resume takes it on.
      const auto until = Clock::now() + std::chrono::seconds(20);
      while (state(a) == 100u + DT_ERR_BUSY && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(state(a), DT_TASK_STATE_PAUSED);
      ASSERT_EQ(vzm_resume_task(a), 0);
    }
    ASSERT_TRUE(wait_state(a, DT_TASK_STATE_FINISHED, 60)) << state(a);
    EXPECT_TRUE(vzmtest::read_saved_film(a, files_[size_t(file)].size()) == files_[size_t(file)]);
    EXPECT_TRUE(vzmtest::kept_in_block_mode(dl_.file("f" + std::to_string(file) + ".bin")));
    ASSERT_EQ(vzm_uninit(), 0);
  }
  // After the restart f0 was taken on from its resume files: nginx sent less than the file.
  std::istringstream lines(nginx_.ranges_log().substr(log_before_restart_));
  std::string line;
  uint64_t sent_after = 0;
  while (std::getline(lines, line)) {
    if (line.find("/f0.bin ") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string method, path, version, status, range, bytes;
    fields >> method >> path >> version >> status >> range >> bytes;
    sent_after += std::stoull(bytes);
  }
  EXPECT_LT(sent_after, files_[0].size()) << nginx_.ranges_log();
}

// A URL task takes the content id of its file from the engine once the file is there, and its
// store record keeps it (flag 0x08): the SHA-1 of three 20 KiB samples (start, a third in, end).
// A LAN task keeps the content id its peer announced.
TEST_F(DownloadListTest, UrlTaskStoresTheContentIdTheEngineComputed) {
  start_manager(true);
  uint32_t url_task = 0, lan_task = 0;
  ASSERT_EQ(create(0, 0, &url_task), 0);
  ASSERT_EQ(create(1, 0, &lan_task, DT_TASK_TYPE_LAN), 0);
  ASSERT_TRUE(wait_state(url_task, DT_TASK_STATE_FINISHED, 60)) << state(url_task);
  ASSERT_TRUE(wait_state(lan_task, DT_TASK_STATE_FINISHED, 60)) << state(lan_task);
  ASSERT_EQ(vzm_uninit(), 0);

  const std::string store = sys_->file(DT_STORE_FILE_NAME);
  auto record = [&](uint32_t id, const std::string &expr) {
    return vzmtest::py({"task-store", store,
                        "[" + expr + " for r in s['records'] if r['inuse'] == 1 and " +
                            "r['head']['id'] == " + std::to_string(id) + "]"});
  };
  EXPECT_EQ(record(url_task, "r['parts'][5]"), "['" + content_id(files_[0]) + "']");
  EXPECT_EQ(record(url_task, "r['head']['flags'] & 8"), "[8]");
  EXPECT_EQ(record(lan_task, "r['parts'][5]").find(content_id(files_[1])), std::string::npos);
}

// The content id comes while the download runs: once the engine has written the sampled ranges
// (fetched first), the next tick stores it, long before the slow download ends.
TEST_F(DownloadListTest, UrlTaskTakesItsContentIdWhileItDownloads) {
  start_manager(true);
  uint32_t a = 0;
  ASSERT_EQ(create(2, 64 << 10, &a), 0);
  ASSERT_TRUE(wait_state(a, DT_TASK_STATE_RUNNING, 30)) << state(a);
  const std::string store = sys_->file(DT_STORE_FILE_NAME);
  const std::string query = "[r['parts'][5] for r in s['records'] if r['inuse'] == 1 and "
                            "r['head']['id'] == " + std::to_string(a) + " and " +
                            "r['head']['flags'] & 8]";
  const std::string want = "['" + content_id(files_[2]) + "']";
  std::string found;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline && state(a) == DT_TASK_STATE_RUNNING) {
    found = vzmtest::py({"task-store", store, query});
    if (found == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(found, want);
  vzm_task_running_status status{};
  ASSERT_EQ(vzm_get_task_running_status(a, &status), 0) << state(a);
  EXPECT_LT(uint64_t{status._downloaded}, files_[2].size());
  ASSERT_TRUE(wait_state(a, DT_TASK_STATE_FINISHED, 120)) << state(a);
  EXPECT_TRUE(vzmtest::read_saved_film(a, files_[2].size()) == files_[2]);
}

// A torrent task is named by its torrent's title. mktorrent writes UTF-8 names without an
// `encoding` key, transmission-create with one: both titles come out as written.
TEST_F(DownloadListTest, TorrentTaskTakesItsUtf8TitleFromEitherTool) {
  start_manager(false);
  const std::string title = "中文影片 第一集";
  const std::string folder = root_.file(title);
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/片段.mp4", std::ios::binary) << random_bytes(20000, 3);
  const std::pair<const char *, std::string> tools[] = {
      {"mktorrent", "mktorrent -l 15 -a http://127.0.0.1:1/a -o "},
      {"transmission-create", "transmission-create -s 32 -t http://127.0.0.1:1/a -o "}};
  for (const auto &[tool, command] : tools) {
    SCOPED_TRACE(tool);
    const std::string seed = root_.file(std::string(tool) + ".torrent");
    ASSERT_EQ(system((command + "'" + seed + "' '" + folder + "' >/dev/null 2>&1").c_str()), 0);
    vzm_create_task_param p{};
    p._task_type = DT_TASK_TYPE_BT;
    p._seed_file_path = seed.c_str();
    p._seed_file_path_len = uint32_t(seed.size());
    p._create_paused = 1;
    uint32_t id = 0;
    int32_t ret = DT_ERR_BUSY;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while ((ret = vzm_create_task(&p, &id)) == DT_ERR_BUSY && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(ret, 0);
    vzm_task_info info{};
    ASSERT_EQ(vzm_get_task_info(id, &info), 0);
    EXPECT_EQ(std::string(info._file_name), title);
    EXPECT_EQ(info._bt_file_count, 1u);
    ASSERT_EQ(vzm_destroy_task(id, 0), 0);
  }
}

}  // namespace
