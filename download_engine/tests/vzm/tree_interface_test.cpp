// The exported tree calls on a running manager thread: argument checks in the caller's thread,
// the round trip through the waited post, the answers before the thread runs and while a
// critical error is set.
#include "vzm/tree_manager/tree_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/qv_os.h"
#include "interface/qv_file.h"
#include "interface/qv_time.h"
#include "temp_dir.h"
#include "vzm/tree_manager/tree_manager.h"
#include "vzm/wz_asyn_frame.h"
#include "vzm/wz_errcode.h"

namespace {

class TreeInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vz_os_init(), 0);
    wz_set_critical_error(0);
    ASSERT_EQ(wz_start_asyn_frame(
                  [](void *arg) -> int32_t {
                    init_tree_manager_module();
                    trm_set_system_folder(static_cast<qvtest::TempDir *>(arg)->path().c_str());
                    return 0;
                  },
                  &dir, [](void *) -> int32_t { return uninit_tree_manager_module(); }, nullptr),
              0);
  }
  void TearDown() override {
    EXPECT_EQ(wz_stop_asyn_frame(), 0);
    wz_set_critical_error(0);
  }
  qvtest::TempDir dir;
};

TEST_F(TreeInterfaceTest, RoundTripThroughTheManagerThread) {
  uint32_t t = 0;
  ASSERT_EQ(vzm_open_tree("history.dat", 1, &t), 0);
  EXPECT_NE(t & 0x80000000u, 0u);
  EXPECT_EQ(vzm_tree_exist("history.dat"), 1);
  EXPECT_EQ(vzm_tree_exist("other.dat"), 0);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(vzm_create_node(t, t, "first", 5, "data", 4, &a), 0);
  ASSERT_EQ(vzm_create_node(t, t, "second", 6, nullptr, 0, &b), 0);
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 3u);
  uint32_t ids[1];
  uint32_t count = 1;
  EXPECT_EQ(vzm_get_node_children(t, t, ids, &count), 102411);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(vzm_set_node_data(t, b, "xyz", 3), 0);
  char buffer[8];
  uint32_t length = sizeof buffer;
  ASSERT_EQ(vzm_get_node_data(t, b, buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "xyz");
  const char *name = vzm_get_node_name(t, a);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "first");
  ASSERT_EQ(vzm_delete_node(t, a), 0);
  count = 1;
  ASSERT_EQ(vzm_get_node_children(t, t, ids, &count), 0);
  EXPECT_EQ(ids[0], b);
  ASSERT_EQ(vzm_close_tree(t), 0);
  ASSERT_EQ(vzm_open_tree("history.dat", 1, &t), 0);
  length = sizeof buffer;
  ASSERT_EQ(vzm_get_node_data(t, b, buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "xyz");
  EXPECT_EQ(vzm_destroy_tree("history.dat"), 0);
  EXPECT_EQ(vzm_tree_exist("history.dat"), 0);
}

TEST_F(TreeInterfaceTest, ArgumentChecksAndRefusals) {
  uint32_t t = 0, id = 0, count = 0;
  EXPECT_EQ(vzm_open_tree("", 1, &t), 1624);
  EXPECT_EQ(vzm_open_tree("x", 1, nullptr), 1624);
  EXPECT_EQ(vzm_close_tree(5), 1624);
  EXPECT_EQ(vzm_destroy_tree(nullptr), 1624);
  EXPECT_EQ(vzm_create_node(0x80000001u, 0, "n", 1, nullptr, 0, &id), 1624);
  std::string long_name(512, 'n');
  EXPECT_EQ(vzm_create_node(0x80000001u, 0x80000001u, long_name.data(), 512, nullptr, 0, &id),
            1624);
  EXPECT_EQ(vzm_delete_node(0x80000001u, 1), 1624);
  EXPECT_EQ(vzm_delete_node(0x80000001u, 0x80000001u), 1624);
  EXPECT_EQ(vzm_get_node_children(0x80000001u, 0, nullptr, &count), 1624);
  EXPECT_EQ(vzm_get_node_name(0x80000001u, 1), nullptr);
  // An unknown tree is the store's answer.
  EXPECT_EQ(vzm_close_tree(0x80007777u), TRM_ERR_NO_TREE);
  // While a critical error is set every call answers it without posting.
  ASSERT_EQ(vzm_open_tree("a.dat", 1, &t), 0);
  wz_set_critical_error(103436);
  EXPECT_EQ(vzm_create_node(t, t, "n", 1, nullptr, 0, &id), 103436);
  EXPECT_EQ(vzm_tree_exist("a.dat"), 0);
  EXPECT_EQ(vzm_get_node_name(t, 2), nullptr);
  wz_set_critical_error(0);
  // After the thread stops, calls answer -1.
  ASSERT_EQ(wz_stop_asyn_frame(), 0);
  EXPECT_EQ(vzm_open_tree("a.dat", 1, &t), -1);
  EXPECT_EQ(vzm_tree_exist("a.dat"), 0);
  const char *one[] = {"a.dat"};
  uint8_t found[1] = {9};
  EXPECT_EQ(vzm_trees_exist(one, 1, found), -1);
  EXPECT_EQ(found[0], 0);
  ASSERT_EQ(wz_start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
}

// Posted one-record writes: the caller does not wait, and the calls made after them find them.
TEST_F(TreeInterfaceTest, PostedRecordsAreThereForTheCallsAfterThem) {
  for (int i = 0; i < 20; ++i) {
    std::string name = "r" + std::to_string(i % 5) + ".dat";
    std::string record = "record " + std::to_string(i);
    ASSERT_EQ(vzm_post_tree_first_data(name.c_str(), record.data(), uint32_t(record.size())), 0);
  }
  // Asked together, in one call: the posted files are there, the others not.
  const char *many[] = {"r3.dat", "missing.dat", "r0.dat", "", "r4.dat"};
  uint8_t found[5] = {9, 9, 9, 9, 9};
  ASSERT_EQ(vzm_trees_exist(many, 5, found), 0);
  EXPECT_EQ(std::vector<uint8_t>(found, found + 5), (std::vector<uint8_t>{1, 0, 1, 0, 1}));
  for (int k = 0; k < 5; ++k) {
    std::string name = "r" + std::to_string(k) + ".dat";
    ASSERT_EQ(vzm_tree_exist(name.c_str()), 1) << name;
    uint32_t t = 0, ids[4], count = 4;
    ASSERT_EQ(vzm_open_tree(name.c_str(), 1, &t), 0);
    ASSERT_EQ(vzm_get_node_children(t, t, ids, &count), 0);
    ASSERT_EQ(count, 1u);
    char buffer[32];
    uint32_t length = sizeof buffer;
    ASSERT_EQ(vzm_get_node_data(t, ids[0], buffer, &length), 0);
    EXPECT_EQ(std::string(buffer, length), "record " + std::to_string(15 + k));
    // A tree held open takes the next record and stays open.
    ASSERT_EQ(vzm_post_tree_first_data(name.c_str(), "held", 4), 0);
    length = sizeof buffer;
    ASSERT_EQ(vzm_get_node_data(t, ids[0], buffer, &length), 0);
    EXPECT_EQ(std::string(buffer, length), "held");
    ASSERT_EQ(vzm_close_tree(t), 0);
  }
  EXPECT_EQ(vzm_post_tree_first_data("", "x", 1), 1624);
  EXPECT_EQ(vzm_post_tree_first_data("x.dat", "", 0), 1624);
  wz_set_critical_error(103436);
  EXPECT_EQ(vzm_post_tree_first_data("x.dat", "x", 1), 103436);
  wz_set_critical_error(0);
  ASSERT_EQ(wz_stop_asyn_frame(), 0);
  EXPECT_EQ(vzm_post_tree_first_data("x.dat", "x", 1), -1);
  ASSERT_EQ(wz_start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(vzm_tree_exist("x.dat"), 0);
}

// A one-record file read in one call: a missing file is not created, a posted record is there, a
// short buffer learns the size, a tree held open stays open and is read as it stands.
TEST_F(TreeInterfaceTest, FirstDataIsReadInOneCall) {
  char buffer[16];
  uint32_t length = sizeof buffer;
  EXPECT_EQ(vzm_get_tree_first_data("none.dat", buffer, &length), -1);
  EXPECT_EQ(vzm_tree_exist("none.dat"), 0);
  ASSERT_EQ(vzm_post_tree_first_data("one.dat", "record", 6), 0);
  length = sizeof buffer;
  ASSERT_EQ(vzm_get_tree_first_data("one.dat", buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "record");
  length = 3;
  EXPECT_EQ(vzm_get_tree_first_data("one.dat", buffer, &length), 102411);
  EXPECT_EQ(length, 6u);

  uint32_t t = 0, a = 0, b = 0;
  ASSERT_EQ(vzm_open_tree("held.dat", 1, &t), 0);
  length = sizeof buffer;
  ASSERT_EQ(vzm_get_tree_first_data("held.dat", buffer, &length), 0);
  EXPECT_EQ(length, 0u);  // a file without nodes
  ASSERT_EQ(vzm_create_node(t, t, nullptr, 0, "first", 5, &a), 0);
  ASSERT_EQ(vzm_create_node(t, t, nullptr, 0, "second", 6, &b), 0);
  length = sizeof buffer;
  ASSERT_EQ(vzm_get_tree_first_data("held.dat", buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "first");
  length = sizeof buffer;
  ASSERT_EQ(vzm_get_node_data(t, b, buffer, &length), 0);  // still open under its id
  EXPECT_EQ(std::string(buffer, length), "second");
  ASSERT_EQ(vzm_close_tree(t), 0);
  length = sizeof buffer;
  ASSERT_EQ(vzm_get_tree_first_data("held.dat", buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "first");

  EXPECT_EQ(vzm_get_tree_first_data("", buffer, &length), 1624);
  EXPECT_EQ(vzm_get_tree_first_data("one.dat", buffer, nullptr), 1624);
  wz_set_critical_error(103436);
  EXPECT_EQ(vzm_get_tree_first_data("one.dat", buffer, &length), 103436);
  wz_set_critical_error(0);
}

std::atomic<uint32_t> g_frozen_ms{0};
uint32_t tree_frozen_ms() {
  return g_frozen_ms.load();
}

// True once `done` held, false when 30 s passed first.
template <typename Done>
bool wait_until(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A posted record waits on the manager's timer for others to share its write: on a frozen clock
// nothing is written until the clock passes its delay, then both records are (by the record
// writer), with no tree call in between.
TEST_F(TreeInterfaceTest, PostedRecordsAreWrittenOnceTheirDelayHasPassed) {
  uint32_t now = 0;
  qv_time_ms(&now);
  g_frozen_ms = now;
  qv_set_time_ms_source(tree_frozen_ms);
  const std::string a = dir.path() + "/late.dat", b = dir.path() + "/later.dat";
  auto run_timers = [] { return wz_post_waited([] { return wz_run_due_timers(); }); };
  ASSERT_EQ(vzm_post_tree_first_data("late.dat", "abc", 3), 0);
  g_frozen_ms = now + 10;
  ASSERT_EQ(vzm_post_tree_first_data("later.dat", "de", 2), 0);
  ASSERT_EQ(run_timers(), 0);
  EXPECT_FALSE(qv_file_exist(a.c_str()));
  g_frozen_ms = now + TRM_RECORD_WRITE_DELAY_MS - 20;
  ASSERT_EQ(run_timers(), 0);
  EXPECT_FALSE(qv_file_exist(a.c_str()));
  EXPECT_FALSE(qv_file_exist(b.c_str()));
  g_frozen_ms = now + 2 * TRM_RECORD_WRITE_DELAY_MS;
  ASSERT_EQ(run_timers(), 0);
  EXPECT_TRUE(wait_until([&] { return qv_file_exist(a.c_str()) && qv_file_exist(b.c_str()); }));
  EXPECT_FALSE(qv_file_exist((a + ".tmp").c_str()));
  qv_set_time_ms_source(nullptr);
  uint32_t t = 0, ids[2], count = 2;
  ASSERT_EQ(vzm_open_tree("later.dat", 1, &t), 0);
  ASSERT_EQ(vzm_get_node_children(t, t, ids, &count), 0);
  ASSERT_EQ(count, 1u);
  char buffer[8];
  uint32_t length = sizeof buffer;
  ASSERT_EQ(vzm_get_node_data(t, ids[0], buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "de");
}

// The record writer's flushes hold neither the manager thread nor the calls about other files;
// a call naming a file the writer holds waits until that file is written.
std::atomic<bool> g_hold_flushes{false};
std::atomic<int> g_held_flushes{0};
std::thread::id g_manager_thread;
std::atomic<int> g_manager_flushes{0};
int32_t hold_flushes(int32_t op, const char *, int32_t, uint64_t, uint32_t *) {
  if (op != QV_FILE_OP_FLUSH) return 0;
  if (std::this_thread::get_id() == g_manager_thread) {
    ++g_manager_flushes;
    return 0;
  }
  if (!g_hold_flushes.load()) return 0;
  ++g_held_flushes;
  while (g_hold_flushes.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

// Notes the manager thread and holds the writer's flushes until the guard goes (or
// g_hold_flushes is cleared): whatever ends a test, the held flush goes on and the hook goes.
struct HeldFlushes {
  HeldFlushes() {
    EXPECT_EQ(wz_post_waited([] {
                g_manager_thread = std::this_thread::get_id();
                return 0;
              }),
              0);
    g_held_flushes = 0;
    g_manager_flushes = 0;
    g_hold_flushes = true;
    qv_set_file_fault_hook(hold_flushes);
  }
  ~HeldFlushes() {
    g_hold_flushes = false;
    qv_set_file_fault_hook(nullptr);
  }
};

TEST_F(TreeInterfaceTest, TheRecordWriterHoldsOnlyCallsAboutItsFiles) {
  ASSERT_EQ(vzm_post_tree_first_data("other.dat", "before", 6), 0);
  ASSERT_EQ(vzm_tree_exist("other.dat"), 1);
  HeldFlushes held_flushes;
  ASSERT_EQ(vzm_post_tree_first_data("held.dat", "held record", 11), 0);
  // The 1 s step hands the queue to the writer, whose flush then stops (asked from a thread of
  // its own: were the files written on the manager thread, the step would stop there).
  auto step =
      std::async(std::launch::async, [] { return wz_post_waited([] { return trm_scheduler(); }); });
  ASSERT_TRUE(wait_until([] { return g_held_flushes.load() > 0; }));
  ASSERT_EQ(step.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the step waited for the writer";
  EXPECT_EQ(step.get(), 0);
  auto other = std::async(std::launch::async, [] {
    uint32_t t = 0;
    int32_t opened = vzm_open_tree("other.dat", 1, &t);
    return opened == 0 && vzm_close_tree(t) == 0 && vzm_tree_exist("absent.dat") == 0;
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a call about another file waited for the writer";
  EXPECT_TRUE(other.get());
  auto held = std::async(std::launch::async, [] { return vzm_tree_exist("held.dat"); });
  // The held file's call waits for the writer (a slow machine only makes this wait longer).
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  g_hold_flushes = false;
  EXPECT_EQ(held.get(), 1);
  uint32_t t = 0, ids[2], count = 2;
  ASSERT_EQ(vzm_open_tree("held.dat", 1, &t), 0);
  ASSERT_EQ(vzm_get_node_children(t, t, ids, &count), 0);
  ASSERT_EQ(count, 1u);
  char buffer[16];
  uint32_t length = sizeof buffer;
  ASSERT_EQ(vzm_get_node_data(t, ids[0], buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "held record");
  EXPECT_FALSE(qv_file_exist((dir.path() + "/held.dat.tmp").c_str()));
}

// A call naming a record queued while the writer flushes a batch hands the queue to the writer,
// which writes it in its next batch (one more round of flushes) instead of the manager thread
// waiting for the batch and then writing the queue itself (two rounds).
TEST_F(TreeInterfaceTest, ARecordQueuedBehindAFlushingBatchGoesToTheWritersNextBatch) {
  HeldFlushes held_flushes;
  ASSERT_EQ(vzm_post_tree_first_data("first.dat", "first", 5), 0);
  auto step =
      std::async(std::launch::async, [] { return wz_post_waited([] { return trm_scheduler(); }); });
  ASSERT_TRUE(wait_until([] { return g_held_flushes.load() > 0; }));
  ASSERT_EQ(step.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(step.get(), 0);
  ASSERT_EQ(vzm_post_tree_first_data("second.dat", "second", 6), 0);
  ASSERT_EQ(vzm_post_tree_first_data("third.dat", "third", 5), 0);
  auto asked = std::async(std::launch::async, [] { return vzm_tree_exist("third.dat"); });
  EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  g_hold_flushes = false;
  EXPECT_EQ(asked.get(), 1);
  EXPECT_EQ(g_manager_flushes.load(), 0) << "the manager thread wrote the queue itself";
  for (const char *name : {"first.dat", "second.dat", "third.dat"}) {
    char buffer[16];
    uint32_t length = sizeof buffer;
    ASSERT_EQ(vzm_get_tree_first_data(name, buffer, &length), 0) << name;
    EXPECT_EQ(std::string(buffer, length), std::string(name, strlen(name) - 4)) << name;
  }
}

}  // namespace
