// The VOD data manager against the real data manager, file threads and data file, fed by kit
// pipes on the injected clock: a film made by ffmpeg streams while it downloads. The task side
// (the engine task, its speeds, the other tasks' pipes, the reporter) is a small fake.
#include "vod_data_manager/vod_data_manager.h"

#include <random>
#include <thread>

#include "data_manager/file_manager_internal.h"
#include "dm_harness.h"
#include "index_parser/index_parser.h"
#include "media_files.h"

namespace dmtest {
namespace {
namespace vod_data_manager_test {

using pipekit::Kit;
using pipekit::Script;

constexpr uint32_t kTaskId = 7;
constexpr uint32_t kOtherTaskId = 8;

// What the engine task would answer and what it was asked.
struct FakeTask {
  uint32_t id = kTaskId;
  DATA_MANAGER *dm = nullptr;
  uint64_t size = 0;
  int32_t state = 1;
  uint32_t speed = 0;
  uint32_t cdn_speed = 0;
  int32_t cdn_mode = 0;
  std::vector<int32_t> pauses;  // the pause flags handed to the other tasks, in order
  std::vector<std::vector<uint32_t>> reports;
  uint32_t stop_time = 0;
};

FakeTask g_tasks[2];

VDM_TASK_OPS fake_ops() {
  VDM_TASK_OPS ops{};
  ops._find_task = [](uint32_t id) -> void * {
    for (FakeTask &t : g_tasks)
      if (t.id == id && t.dm != nullptr) return &t;
    return nullptr;
  };
  ops._task_id = [](void *t) { return static_cast<FakeTask *>(t)->id; };
  ops._task_state = [](void *t) { return static_cast<FakeTask *>(t)->state; };
  ops._is_p2sp = [](void *) { return 1; };
  ops._data_manager = [](void *t) { return static_cast<FakeTask *>(t)->dm; };
  ops._file_size = [](void *t) { return dm_get_file_size(static_cast<FakeTask *>(t)->dm); };
  ops._downloaded_bytes = [](void *t) {
    return dm_get_download_data_size(static_cast<FakeTask *>(t)->dm);
  };
  ops._task_speed = [](void *t) { return static_cast<FakeTask *>(t)->speed; };
  ops._cdn_speed = [](void *t) { return static_cast<FakeTask *>(t)->cdn_speed; };
  ops._set_cdn_mode = [](void *t, int32_t m) { static_cast<FakeTask *>(t)->cdn_mode = m; };
  ops._pause_download_except_task = [](void *t, int32_t f) {
    static_cast<FakeTask *>(t)->pauses.push_back(f);
  };
  ops._set_stop_time = [](void *t, uint32_t s) { static_cast<FakeTask *>(t)->stop_time = s; };
  ops._stop_report = [](void *t, const uint32_t *w) {
    static_cast<FakeTask *>(t)->reports.emplace_back(w, w + VDM_REPORT_WORDS);
  };
  return ops;
}

// A read as the engine API posts it, with its answer.
struct Read {
  VDM_READ_CALL call{};
  std::string bytes;
  bool signalled = false;
  Read(uint64_t position, uint64_t length, uint32_t limit = 500, uint32_t task = kTaskId) {
    bytes.assign(length, '\0');
    call = VDM_READ_CALL{task, position, length, bytes.data(), limit, -999, 0, signal, this};
  }
  static void signal(VDM_READ_CALL *c) { static_cast<Read *>(c->user)->signalled = true; }
  std::string got() const { return bytes.substr(0, call.answered); }
};

class VodDataManagerTest : public DataSideTest {
 protected:
  static void SetUpTestSuite() {
    films_ = new qvtest::TempDir();
    ASSERT_TRUE(qvtest::make_film(films_->file("film.flv"), qvtest::Film::kFlv, 20));
  }
  static void TearDownTestSuite() {
    delete films_;
    films_ = nullptr;
  }
  void SetUp() override {
    DataSideTest::SetUp();
    path_ = dir_.path() + "/";
    source_ = qvtest::read_film_text(films_->file("film.flv"));
    ASSERT_GT(source_.size(), 1000000u);
    write_file(path_ + "source.bin", source_);
    g_tasks[0] = FakeTask{};
    g_tasks[1] = FakeTask{};
    g_tasks[1].id = kOtherTaskId;
    kit_ = std::make_unique<Kit>(path_ + "source.bin");
    h_ = new Harness;
    on_frame([&] {
      h_->init(kit_.get());
      ASSERT_EQ(init_vod_data_manager_module(), 0);
      VDM_TASK_OPS ops = fake_ops();
      vdm_register_task_ops(&ops);
      ASSERT_EQ(dm_set_file_info(&h_->dm, "film.flv", path_.c_str(), "http://127.0.0.1/f", ""), 0);
      ASSERT_EQ(dm_set_file_size(&h_->dm, source_.size()), 0);
      g_tasks[0].dm = &h_->dm;
    });
  }
  void TearDown() override {
    faults().release_reads();  // a test that stopped early may have left a read held
    on_frame([&] {
      uninit_vod_data_manager_module();
      vdm_register_task_ops(nullptr);
      h_->stop();
      dm_unit_data_manager(&h_->dm);
    });
    wait_closed(*h_);
    on_frame([&] {
      kit_.reset();
      cm_clear_pipe_kind_ops();
      clear_globla_pipe_function_table();
      dm_register_task_ops(nullptr);
    });
    delete h_;
    DataSideTest::TearDown();
  }

  void add_server(uint32_t speed) {
    on_frame([&] {
      Script http;
      http.speed = speed;
      h_->add(kit_->add_resource(http));
      h_->dispatch();
    });
  }

  // Posts a read on the frame thread; true when it was answered within the same post.
  bool post(Read *r) {
    bool now = false;
    on_frame([&] {
      vdm_vod_read_file_handle(&r->call);
      now = r->signalled;
    });
    return now;
  }

  // True while the data file has an open, a write or a read on a file thread.
  bool disk_busy() {
    const TMP_FILE *f = h_->dm._file._tmp_file;
    return f != nullptr &&
           (f->opening || f->write_in_flight != nullptr || f->read_in_flight != nullptr);
  }

  // Moves the clock in 100 ms steps, the pipes and the dispatcher with it, until done() holds.
  // The disk works at its own pace: the clock stands still while a file operation is on a file
  // thread (so its time limit never runs out on the injected clock alone), and with rounds 0 the
  // steps go on until a real deadline.
  bool run_until(const std::function<bool()> &done, int rounds = 0) {
    auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake * 3;
    for (int i = 0; rounds == 0 ? std::chrono::steady_clock::now() < deadline : i < rounds; ++i) {
      bool ok = false, busy = false;
      on_frame([&] {
        ok = done();
        busy = disk_busy();
      });
      if (ok) return true;
      if (busy && std::chrono::steady_clock::now() < deadline) {
        --i;  // a wait for the disk is not a step
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      qvtest::frame_clock().advance(100);
      on_frame([&] {
        kit_->tick();
        h_->dispatch();
      });
    }
    return false;
  }

  static qvtest::TempDir *films_;
  std::string path_;
  std::string source_;
  std::unique_ptr<Kit> kit_;
  Harness *h_ = nullptr;
};

qvtest::TempDir *VodDataManagerTest::films_ = nullptr;

TEST_F(VodDataManagerTest, ReadsStreamWhileTheFilmDownloadsAndTheHeadGivesTheBitRate) {
  add_server(256 * 1024);
  // The FLV script's rates, read by the parser on its own from the file's head.
  RANGE_LIST expected_index;
  range_list_init(&expected_index);
  uint32_t expected_rate = 0, second = 0;
  ip_get_index_range_list_by_file_head(source_.data(), 16384, source_.size(), IP_KIND_FLV,
                                       &expected_index, &expected_rate, &second);
  range_list_clear(&expected_index);
  ASSERT_GT(expected_rate, 0u);

  std::mt19937 rng(5);
  uint64_t position = 0;
  int answered_later = 0;
  for (int i = 0; i < 40 && position < source_.size(); ++i) {
    uint64_t length = 16384 + rng() % (112 * 1024);
    auto r = std::make_unique<Read>(position, length, 0);
    if (!post(r.get())) ++answered_later;
    ASSERT_TRUE(run_until([&] { return r->signalled; })) << "read at " << position;
    ASSERT_EQ(r->call.result, 0);
    ASSERT_EQ(r->got(), source_.substr(position, length)) << "read at " << position;
    position += r->call.answered;
  }
  EXPECT_GT(answered_later, 0);
  uint32_t rate = 0;
  on_frame([&] { EXPECT_EQ(vdm_get_vod_bitrate_handle(kTaskId, &rate), 0); });
  EXPECT_EQ(rate, expected_rate);
  EXPECT_EQ(vdm_get_syn_mode(), 0);
}

TEST_F(VodDataManagerTest, PendingReadsTimeOutAndAreReplaced) {
  // No source: nothing arrives.
  Read a(0, 32768, 500);
  EXPECT_FALSE(post(&a));
  qvtest::frame_clock().advance(300);
  settle();
  EXPECT_FALSE(a.signalled);
  qvtest::frame_clock().advance(300);
  settle();
  ASSERT_TRUE(a.signalled);
  EXPECT_EQ(a.call.result, VDM_ERR_READ_TIMEOUT);

  Read b(65536, 1000, 0);
  Read c(131072, 1000, 0);
  EXPECT_FALSE(post(&b));
  EXPECT_FALSE(post(&c));
  EXPECT_TRUE(b.signalled);
  EXPECT_EQ(b.call.result, VDM_ERR_READ_REPLACED);
  EXPECT_FALSE(c.signalled);
  c.signalled = false;
  EXPECT_TRUE(post(&c));  // the same request again
  EXPECT_EQ(c.call.result, VDM_ERR_READ_PENDING);

  Read zero(0, 0);
  EXPECT_TRUE(post(&zero));
  EXPECT_EQ(zero.call.result, VDM_ERR_BAD_LENGTH);
  Read past(source_.size(), 100);
  EXPECT_TRUE(post(&past));
  EXPECT_EQ(past.call.result, VDM_ERR_BAD_LENGTH);
}

TEST_F(VodDataManagerTest, InMemoryReadsAnsweredInTheSamePostAndIndexReadsKeepThePlayPosition) {
  add_server(1u << 20);
  Read first(0, 65536);
  post(&first);
  ASSERT_TRUE(run_until([&] { return first.signalled; }));
  ASSERT_EQ(first.call.result, 0);
  // Let the window fill, then read the next bytes: answered at once.
  run_until([] { return false; }, 30);
  Read next(65536, 65536);
  EXPECT_TRUE(post(&next));
  EXPECT_EQ(next.got(), source_.substr(65536, 65536));
  // The script tag lies in the index ranges: reading it again does not seek.
  uint64_t download = 0, after = 0;
  on_frame([&] { vdm_get_vod_download_position_handle(kTaskId, &download); });
  Read script(30, 100);
  EXPECT_TRUE(post(&script));
  EXPECT_EQ(script.got(), source_.substr(30, 100));
  Read sequential(131072, 16384);
  EXPECT_TRUE(post(&sequential));  // still sequential after the index read
  EXPECT_EQ(sequential.call.result, 0);
  on_frame([&] { vdm_get_vod_download_position_handle(kTaskId, &after); });
  EXPECT_GE(after, 131072u + 16384u);
  // A seek elsewhere moves the play position: the window follows it.
  // The player asks again after each 18536.
  uint64_t far = source_.size() - 50000;
  Read seek(far, 20000, 0);  // no time limit: the disk may lag the injected clock
  int timeouts = 0;
  for (int i = 0; i < 40; ++i) {
    seek.signalled = false;
    post(&seek);
    ASSERT_TRUE(run_until([&] { return seek.signalled; }));
    if (seek.call.result != VDM_ERR_READ_TIMEOUT) break;
    ++timeouts;
  }
  EXPECT_EQ(seek.call.result, 0) << timeouts << " time-outs";
  EXPECT_EQ(seek.got(), source_.substr(far, 20000));
}

TEST_F(VodDataManagerTest, BufferTimeAndRates) {
  struct Case {
    int32_t seconds;
    uint32_t kept;
  } cases[] = {{5, 10}, {20, 20}, {90, 20}, {60, 60}, {10, 10}, {61, 10}};
  for (const Case &c : cases) {
    on_frame([&] { vdm_set_vod_buffer_time_handle(c.seconds); });
    EXPECT_EQ(vdm_get_buffer_time(), c.kept) << c.seconds;
  }
  EXPECT_EQ(vdm_cal_bytes_per_second(0, 209715200), 65536u);
  EXPECT_EQ(vdm_cal_bytes_per_second(0, 209715201), 262144u);
  EXPECT_EQ(vdm_cal_bytes_per_second(1000001, 5), 125001u);
  EXPECT_EQ(vdm_get_bytes_per_second(0), 65536u);
}

TEST_F(VodDataManagerTest, ShortStreamPausesTheOtherTasksAndTheStopResumesThem) {
  add_server(64 * 1024);  // slower than the film plays
  Read r(0, 16384, 0);
  post(&r);
  ASSERT_TRUE(run_until([&] { return r.signalled; }));
  run_until([] { return false; }, 10);
  EXPECT_EQ(g_tasks[0].cdn_mode, 1);
  ASSERT_FALSE(g_tasks[0].pauses.empty());
  EXPECT_EQ(g_tasks[0].pauses.front(), 1);
  // The sources turn out fast and the whole file arrives: the CDN goes and the others resume.
  g_tasks[0].speed = 100u << 20;
  on_frame([&] {
    Script fast;
    fast.speed = 8u << 20;
    h_->add(kit_->add_resource(fast));
  });
  run_until([&] { return g_tasks[0].cdn_mode == 0; });
  EXPECT_EQ(g_tasks[0].cdn_mode, 0);
  EXPECT_EQ(g_tasks[0].pauses.back(), 0);
  on_frame([&] { EXPECT_EQ(vdm_stop_vod_handle(kTaskId), 0); });
  ASSERT_EQ(g_tasks[0].reports.size(), 1u);
  EXPECT_EQ(g_tasks[0].reports[0][16], 1u);  // one CDN-help withdrawal
  EXPECT_NE(g_tasks[0].stop_time, 0u);
  EXPECT_EQ(g_tasks[0].cdn_mode, 1);  // the stop hands the task back its CDN mode
}

TEST_F(VodDataManagerTest, ASecondStreamingTaskStopsTheFirst) {
  add_server(1u << 20);
  DATA_MANAGER other;
  on_frame([&] {
    ASSERT_EQ(dm_init_data_manager(&other, &g_tasks[1]), 0);
    ASSERT_EQ(dm_set_file_info(&other, "other.flv", path_.c_str(), "http://127.0.0.1/o", ""), 0);
    ASSERT_EQ(dm_set_file_size(&other, source_.size()), 0);
    g_tasks[1].dm = &other;
  });
  Read r(0, 16384);
  post(&r);
  ASSERT_TRUE(run_until([&] { return r.signalled; }));
  uint64_t position = 0;
  on_frame([&] { vdm_get_vod_download_position_handle(kTaskId, &position); });
  EXPECT_EQ(vdm_get_vod_task_num(), 1u);
  Read o(0, 16384, 0, kOtherTaskId);
  post(&o);
  EXPECT_EQ(g_tasks[0].reports.size(), 1u);
  EXPECT_EQ(vdm_get_vod_task_num(), 0u);
  uint32_t percent = 7;
  on_frame([&] { EXPECT_EQ(vdm_get_vod_buffer_percent_handle(kTaskId, &percent), 0); });
  EXPECT_EQ(percent, 0u);  // no manager any more
  on_frame([&] {
    vdm_vod_stop_task(kOtherTaskId);
    g_tasks[1].dm = nullptr;
    dm_unit_data_manager(&other);
  });
  wait_closed(*h_);  // the other record's close, told through the same task operations
  on_frame([&] { h_->closed = 0; });
}

TEST_F(VodDataManagerTest, AFinishedDownloadIsReadSynchronouslyFromItsFile) {
  on_frame([&] {
    dm_set_write_mode(&h_->dm, FM_WRITE_MODE_BLOCK);
    dm_set_vod_mode(&h_->dm, 1);  // the file stays open once complete
  });
  add_server(8u << 20);
  ASSERT_TRUE(run_until([&] {
    return dm_get_status_code(&h_->dm) == DM_STATUS_VOD_COMPLETE &&
           dm_get_download_data_size(&h_->dm) == source_.size();
  })) << "status "
      << dm_get_status_code(&h_->dm);
  uint32_t rate = 0, percent = 0;
  uint64_t position = 0;
  on_frame([&] {
    EXPECT_EQ(vdm_get_vod_bitrate_handle(kTaskId, &rate), 0);
    EXPECT_EQ(vdm_get_vod_buffer_percent_handle(kTaskId, &percent), 0);
    EXPECT_EQ(vdm_get_vod_download_position_handle(kTaskId, &position), 0);
  });
  EXPECT_EQ(vdm_get_syn_mode(), 1);
  EXPECT_EQ(rate, VDM_SYNC_BIT_RATE);
  EXPECT_EQ(percent, 100u);
  EXPECT_EQ(position, source_.size());
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20; ++i) {
    uint64_t at = rng() % source_.size();
    uint64_t length = 1 + rng() % 300000;
    Read r(at, length);
    EXPECT_TRUE(post(&r));
    EXPECT_EQ(r.call.result, 0);
    EXPECT_EQ(r.got(), source_.substr(at, length)) << at << "+" << length;
  }
  Read past(source_.size(), 10);
  EXPECT_TRUE(post(&past));
  EXPECT_EQ(past.call.result, VDM_ERR_BAD_LENGTH);
  on_frame([&] { vdm_stop_vod_handle(kTaskId); });
  EXPECT_EQ(vdm_get_syn_mode(), -1);
  EXPECT_EQ(g_tasks[0].reports.size(), 1u);
}

// A download whose every byte has arrived while its writes still wait on a file thread is not
// read synchronously from its data file, which does not hold those bytes yet: the reads wait for
// the bytes and get the film's own.
TEST_F(VodDataManagerTest, BytesArrivedButNotYetWrittenAreNotReadFromTheDataFile) {
  faults().hold_writes = true;
  add_server(8u << 20);
  // The clock moves on while the writes wait (run_until would hold it for a busy disk).
  auto step = [&] {
    qvtest::frame_clock().advance(100);
    on_frame([&] {
      kit_->tick();
      h_->dispatch();
    });
  };
  auto run_while_held = [&](const std::function<bool()> &done) {
    auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake * 3;
    bool ok = false;
    for (on_frame([&] { ok = done(); }); !ok && std::chrono::steady_clock::now() < deadline;
         on_frame([&] { ok = done(); }))
      step();
    return ok;
  };
  ASSERT_TRUE(run_while_held([&] { return dm_get_download_data_size(&h_->dm) == source_.size(); }));
  ASSERT_EQ(faults().write_attempts.load(), 0);  // nothing of the film is in its data file yet
  // The read waits for the bytes instead of taking the data file's zeros in their place.
  Read first(0, 5000, 0);
  post(&first);
  for (int i = 0; i < 10 && !first.signalled; ++i) step();
  EXPECT_FALSE(first.signalled) << "answered before its bytes were in the data file";
  faults().release_writes();
  ASSERT_TRUE(run_while_held([&] { return first.signalled; }));
  EXPECT_EQ(first.call.result, 0);
  EXPECT_TRUE(first.got() == source_.substr(0, 5000));
  for (uint64_t at : {uint64_t(source_.size() / 2), uint64_t(source_.size() - 5000)}) {
    Read r(at, 5000, 0);
    post(&r);
    ASSERT_TRUE(run_while_held([&] { return r.signalled; })) << at;
    EXPECT_EQ(r.call.result, 0) << at;
    EXPECT_TRUE(r.got() == source_.substr(at, 5000)) << "the bytes at " << at;
  }
  EXPECT_EQ(vdm_get_syn_mode(), 0);
  on_frame([&] { vdm_stop_vod_handle(kTaskId); });
}

// A read of units that are only in the data file, far from where the window begins (the
// reader took the units before them from the file itself), has its own units read back first and
// is answered as soon as the disk has read them, not at a later 300 ms pass: the clock stands
// still here. A read of more units than a pass reads back at a time goes on from read-back to
// read-back.
TEST_F(VodDataManagerTest, AReadOfWrittenUnitsIsAnsweredWhenTheirReadBackEnds) {
  add_server(8u << 20);
  Read first(0, 16384);
  post(&first);
  ASSERT_TRUE(run_until([&] { return first.signalled; }));
  ASSERT_EQ(first.call.result, 0);
  const RANGE all = pos_length_to_range(0, source_.size(), source_.size());
  ASSERT_TRUE(run_until(
      [&] { return dm_range_is_write(&h_->dm, &all) != 0 && dm_get_status_code(&h_->dm) == 150; }));
  ASSERT_TRUE(run_until([&] { return !disk_busy(); }));
  struct Case {
    uint64_t at, length;
    bool one_pass;  // its units go out with the first pass's read-backs
  };
  for (const Case c : {Case{source_.size() - 60000, 40000, true},
                       Case{source_.size() / 2, 300000, false}}) {
    Read r(c.at, c.length, 0);
    const int32_t reads_before = faults().read_attempts.load();
    post(&r);
    auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      on_frame([&] { done = r.signalled; });
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!done) on_frame([&] { vdm_stop_vod_handle(kTaskId); });  // the read ends with the test
    ASSERT_TRUE(done) << "the read at " << c.at << " waited for a pass";
    EXPECT_EQ(r.call.result, 0) << c.at;
    EXPECT_TRUE(r.got() == source_.substr(c.at, c.length)) << "the bytes at " << c.at;
    // A pass reads back at most eleven units at a time: the read's own, then the window's.
    if (c.one_pass) {
      EXPECT_LE(faults().read_attempts.load() - reads_before, 11) << c.at;
    }
  }
  on_frame([&] { vdm_stop_vod_handle(kTaskId); });
  // Read-backs of the window may still be on a file thread: their buffers come home first.
  ASSERT_TRUE(run_until([&] { return !disk_busy(); }));
}

// A unit read back from the data file for the window is still on a file thread when the streaming
// stops and the module goes down (as when the engine stops before a deleted task's data file has
// closed): the buffer the file thread reads into and the manager its answer goes to outlive
// both, and a module brought up again meanwhile streams from a pool of its own.
TEST_F(VodDataManagerTest, AReadBackStillOnAFileThreadOutlivesTheStopAndTheModule) {
  add_server(8u << 20);
  Read first(0, 16384);
  post(&first);
  ASSERT_TRUE(run_until([&] { return first.signalled; }));
  ASSERT_EQ(first.call.result, 0);
  const RANGE all = pos_length_to_range(0, source_.size(), source_.size());
  ASSERT_TRUE(run_until([&] {
    return dm_range_is_write(&h_->dm, &all) != 0 &&
           dm_get_status_code(&h_->dm) == DM_STATUS_VOD_COMPLETE;
  }));
  // A read far from what is in memory: its units are read back, and the read-back is held on
  // its file thread before it reaches the file.
  faults().hold_reads = true;
  const uint64_t at = source_.size() / 2;
  Read far(at, 40000, 0);
  post(&far);
  auto read_back_held = [&] {
    const TMP_FILE *f = h_->dm._file._tmp_file;
    return faults().reads_held.load() > 0 && f != nullptr && f->read_in_flight != nullptr &&
           f->read_in_flight->req != nullptr && f->read_in_flight->req->owner != &h_->dm._file;
  };
  bool held = false;
  auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake;
  for (;;) {
    on_frame([&] { held = read_back_held(); });
    if (held || std::chrono::steady_clock::now() >= deadline) break;
    qvtest::frame_clock().advance(100);
    on_frame([&] { h_->dispatch(); });
  }
  ASSERT_TRUE(held) << "no read-back reached a file thread";
  on_frame([&] {
    vdm_stop_vod_handle(kTaskId);
    uninit_vod_data_manager_module();
    ASSERT_EQ(init_vod_data_manager_module(), 0);
    VDM_TASK_OPS ops = fake_ops();
    vdm_register_task_ops(&ops);
  });
  EXPECT_TRUE(far.signalled);
  // The read-back reaches the file and its answer comes home.
  faults().release_reads();
  ASSERT_TRUE(run_until([&] { return !disk_busy(); }));
  on_frame([&] { EXPECT_EQ(vdm_data_buffer_retired_regions(), 0u) << "the old pool was kept"; });
  // The module brought up again streams the film's own bytes.
  Read again(at, 40000);
  post(&again);
  ASSERT_TRUE(run_until([&] { return again.signalled; }));
  EXPECT_EQ(again.call.result, 0);
  EXPECT_TRUE(again.got() == source_.substr(at, 40000));
  on_frame([&] { vdm_stop_vod_handle(kTaskId); });
  ASSERT_TRUE(run_until([&] { return !disk_busy(); }));
}

// A download that finished, closed its data file and gave it its final name before its film was
// first streamed is read synchronously from that file: no read answers "ask again" for ever.
TEST_F(VodDataManagerTest, ADownloadFinishedAndClosedBeforeTheFirstReadIsReadFromItsFile) {
  add_server(8u << 20);
  ASSERT_TRUE(run_until([&] {
    dm_handle_extra_things(&h_->dm);  // the task manager's pass closes a finished file
    return dm_get_status_code(&h_->dm) == DM_STATUS_SUCCESS && h_->dm._file._tmp_file == nullptr;
  })) << "status "
      << dm_get_status_code(&h_->dm);
  ASSERT_TRUE(read_file(path_ + "film.flv") == source_);
  std::mt19937_64 rng(12);
  for (int i = 0; i < 10; ++i) {
    uint64_t at = i == 0 ? 0 : rng() % source_.size();
    uint64_t length = 1 + rng() % 300000;
    Read r(at, length);
    EXPECT_TRUE(post(&r));
    EXPECT_EQ(r.call.result, 0) << at << "+" << length;
    EXPECT_TRUE(r.got() == source_.substr(at, length)) << at << "+" << length;
  }
  EXPECT_EQ(vdm_get_syn_mode(), 1);
  on_frame([&] { vdm_stop_vod_handle(kTaskId); });
  EXPECT_EQ(vdm_get_syn_mode(), -1);
  // The stop lets the file go: a later stream opens it again.
  Read again(1000, 5000);
  EXPECT_TRUE(post(&again));
  EXPECT_EQ(again.call.result, 0);
  EXPECT_TRUE(again.got() == source_.substr(1000, 5000));
}

}  // namespace vod_data_manager_test
}  // namespace
}  // namespace dmtest
