// The task store: its bytes as an independent Python reader sees them, the append limits, head
// and per-file rewrites that keep the CRC right, moves, loading with auto-start corrections,
// duplicate and damaged records, recovery with the failed store kept, compaction and backups.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "interface/qv_file.h"
#include "store_test_util.h"
#include "temp_dir.h"

using namespace vzmtest;

namespace {

class TaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { init(); }
  void TearDown() override { dt_task_store_uninit(); }
  void init() {
    DT_STORE_OWNER owner = list.owner();
    ASSERT_EQ(dt_task_store_init(dir.path().c_str(), &owner), 0);
  }
  std::string store() { return dir.file(DT_STORE_FILE_NAME); }
  std::string q(const std::string &expr) { return py({"task-store", store(), expr}); }
  int32_t add(OwnedTask *t) {
    list.tasks[t->full._head._id] = &t->t;
    return dt_add_task_to_file(&t->t);
  }
  qvtest::TempDir dir;
  TaskList list;
};

TEST_F(TaskStoreTest, NewStoreThenFirstAppendAsPythonReadsIt) {
  ASSERT_EQ(dt_create_task_file(), 0);
  EXPECT_EQ(q("(s['size'], s['version'], s['header_zero'], s['counter'], len(s['records']))"),
            "(262221, 1, True, 0, 0)");
  LoadedList loaded;
  ASSERT_EQ(loaded.load(), 0);
  EXPECT_TRUE(loaded.tasks.empty());
  EXPECT_EQ(dt_task_store_append_position(), 262220u);
  OwnedTask a(1, DT_TASK_TYPE_URL, "/d/", "film.mp4", "http://h/film.mp4", "http://ref/", "ud");
  ASSERT_EQ(add(&a), 0);
  EXPECT_EQ(a.t._store_offset, 262220u);
  ASSERT_EQ(dt_save_order_list_to_file(1, &a.full._head._id), 0);
  ASSERT_EQ(dt_save_total_task_num_to_file(1), 0);
  // The first record replaces the trailing zero byte: the file ends where the record does.
  EXPECT_EQ(q("(s['size'] == s['end'], s['order'], s['counter'])"), "(True, [1], 1)");
  EXPECT_EQ(q("[(r['offset'], r['inuse'], r['crc_ok'], r['lengths_ok'], r['length']) "
              "for r in s['records']]"),
            "[(262220, 1, True, True, " + std::to_string(72 + 3 + 8 + 17 + 11 + 2) + ")]");
  EXPECT_EQ(q("[bytes.fromhex(p).decode() for p in s['records'][0]['parts']]"),
            "['/d/', 'film.mp4', 'http://h/film.mp4', 'http://ref/', 'ud', '']");
  EXPECT_EQ(q("s['records'][0]['head']['flags']"),
            std::to_string(DT_FLAG_REF_URL | DT_FLAG_USER_DATA));
}

TEST_F(TaskStoreTest, AppendLimits) {
  ASSERT_EQ(dt_create_task_file(), 0);
  struct Case {
    uint32_t type;
    size_t url, ref, user;
    int32_t want;
  } cases[] = {
      {DT_TASK_TYPE_URL, 1023, 0, 0, 0},       {DT_TASK_TYPE_URL, 1024, 0, 0, DT_ERR_URL},
      {DT_TASK_TYPE_URL, 10, 1023, 0, 0},      {DT_TASK_TYPE_URL, 10, 1024, 0, DT_ERR_URL},
      {DT_TASK_TYPE_URL, 10, 0, 5119, 0},      {DT_TASK_TYPE_URL, 10, 0, 5120, DT_ERR_USER_DATA},
      {DT_TASK_TYPE_URL, 1023, 1023, 5119, 0},
  };
  uint32_t id = 1;
  for (const Case &c : cases) {
    ++id;
    OwnedTask t(id, c.type, "/d", "n" + std::to_string(id), std::string(c.url, 'u'),
                std::string(c.ref, 'r'), std::string(c.user, 'x'));
    EXPECT_EQ(add(&t), c.want) << c.url << " " << c.ref << " " << c.user;
    list.tasks.erase(t.full._head._id);
  }
  // A record of L = 8331 is stored, 8332 refused; only BT tasks (by their chosen files) reach
  // that far, the other kinds stay below it by their part limits.
  for (uint32_t extra : {0u, 1u}) {
    const uint32_t files = 250;
    std::vector<uint16_t> index(files, 0);
    std::vector<bt_sub_file> subs(files);
    std::string path(255, 'p'), name(255, 'n'), seed(1000, 's');
    std::string user(8331 + extra - 72 - 510 - 26 * files - 1000, 'x');
    bt_task bt{};
    bt._head._id = 100 + extra;
    bt._head._type_state = DT_TASK_TYPE_BT;
    bt._head._flags = DT_FLAG_FULL | DT_FLAG_USER_DATA;
    bt._head._path_len = 255;
    bt._head._name_len = 255;
    bt._head._url_len = files;
    bt._head._ref_url_len = 1000;
    bt._head._user_data_len = static_cast<uint32_t>(user.size());
    bt._path = path.data();
    bt._name = name.data();
    bt._seed_file = seed.data();
    bt._user_data = user.data();
    bt._need_dl_file_index = index.data();
    bt._sub_files = subs.data();
    task t{};
    t._head = &bt._head;
    list.tasks[bt._head._id] = &t;
    EXPECT_EQ(dt_add_task_to_file(&t), extra ? DT_ERR_RECORD_DAMAGED : 0);
    list.tasks.erase(bt._head._id);
  }
}

// A store written by an independent writer that rewrites heads in place and leaves each CRC as
// it was appended: every task loads with its rewritten head and its parts. Their CRCs are
// written anew, so the store then passes the backup's check and is copied.
TEST_F(TaskStoreTest, StoreWhoseHeadRewritesLeftTheCrcBehindLoadsEveryTask) {
  const int kTasks = 40;
  std::string records, rewrites, order;
  for (int id = 1; id <= kTasks; ++id) {
    const std::string n = std::to_string(id);
    const std::string name = "film" + n + ".mp4", url = "http://127.0.0.1/f" + n;
    const std::string user = id % 3 == 0 ? "user data " + n : "";
    char rec[1024];
    snprintf(rec, sizeof rec,
             R"({"head": {"id": %d, "type_state": 32, "flags": %d, "path_len": 3, "name_len": %zu,
             "url_len": %zu, "ref_len": 0, "user_len": %zu, "file_size": %d, "downloaded": 0,
             "start": %d, "finish": 0, "failed": 0, "bt_files": 0, "name_eigenvalue": %d},
             "parts": ["2f646c", "%s", "%s", "", "%s", ""]})",
             id, user.empty() ? 0 : DT_FLAG_USER_DATA, name.size(), url.size(), user.size(),
             100000 + id, 1700000000 + id, id, vzmtest::hex(name).c_str(),
             vzmtest::hex(url).c_str(), vzmtest::hex(user).c_str());
    records += (id > 1 ? ", " : "") + std::string(rec);
    order += (id > 1 ? ", " : "") + n;
    // Three in four heads are rewritten: progress, and for every fifth task its end.
    if (id % 4 != 0) {
      snprintf(rec, sizeof rec, R"("%d": {"downloaded": %d, "type_state": %d, "finish": %d})", id,
               100 * id, id % 5 == 0 ? 0x30 : 0x20, id % 5 == 0 ? 1800000000 + id : 0);
      rewrites += (rewrites.empty() ? "" : ", ") + std::string(rec);
    }
  }
  py({"write-task-store", store()},
     "{\"counter\": 40, \"order\": [" + order + "], \"records\": [" + records + "]}");
  py({"rewrite-heads", store()}, "{" + rewrites + "}");
  ASSERT_EQ(q("sum(1 for r in s['records'] if not r['crc_ok'])"), "30");
  LoadedList loaded;
  ASSERT_EQ(loaded.load(), 0);
  ASSERT_EQ(loaded.tasks.size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(loaded.result.recovered + loaded.result.salvaged + loaded.result.created_new, 0);
  EXPECT_EQ(loaded.result.order.size(), static_cast<size_t>(kTasks));
  for (int id = 1; id <= kTasks; ++id) {
    SCOPED_TRACE(id);
    task *t = loaded.find(id);
    ASSERT_NE(t, nullptr);
    const bool rewritten = id % 4 != 0;
    EXPECT_EQ(t->_head->_downloaded_size, rewritten ? 100u * id : 0u);
    EXPECT_EQ(dt_head_state(t->_head), rewritten && id % 5 == 0
                                           ? static_cast<uint32_t>(DT_TASK_STATE_FINISHED)
                                           : static_cast<uint32_t>(DT_TASK_STATE_PAUSED));
    EXPECT_STREQ(dt_get_task_file_name_from_file(t),
                 ("film" + std::to_string(id) + ".mp4").c_str());
    EXPECT_STREQ(dt_get_task_url_from_file(t), ("http://127.0.0.1/f" + std::to_string(id)).c_str());
    char user[64];
    uint32_t length = sizeof user;
    if (id % 3 == 0) {
      ASSERT_EQ(dt_get_p2sp_task_user_data_from_file(t, user, &length), 0);
      EXPECT_EQ(std::string(user, length), "user data " + std::to_string(id));
    }
  }
  // The heads stay as they were rewritten; only the CRCs changed.
  EXPECT_EQ(q("(all(r['crc_ok'] for r in s['records']), [r['head']['downloaded'] for r in "
              "s['records']][:5])"),
            "(True, [100, 200, 300, 0, 500])");
  DT_STORE_OWNER owner = loaded.list.owner();
  dt_task_store_init(dir.path().c_str(), &owner);
  for (int call = 0; call < 11; ++call) ASSERT_EQ(dt_backup_file(), 0);
  EXPECT_EQ(read_file(store() + ".bak"), read_file(store()));
  LoadedList again;
  ASSERT_EQ(again.load(), 0);
  EXPECT_EQ(dump_store(&again), dump_store(&loaded));
}

TEST_F(TaskStoreTest, HeadAndPerFileRewritesKeepTheCrcRight) {
  ASSERT_EQ(dt_create_task_file(), 0);
  OwnedTask a(1, DT_TASK_TYPE_URL, "/d", "a", "http://a", "", std::string(300, 'u'));
  ASSERT_EQ(add(&a), 0);
  std::vector<uint16_t> index = {4, 9};
  std::vector<bt_sub_file> subs(2);
  subs[0]._index = 4;
  subs[1]._index = 9;
  bt_task bt{};
  bt._head._id = 2;
  bt._head._type_state = DT_TASK_TYPE_BT;
  bt._head._flags = DT_FLAG_FULL;
  bt._head._path_len = 2;
  bt._head._name_len = 1;
  bt._head._url_len = 2;
  bt._head._ref_url_len = 4;
  char path[] = "/d", name[] = "b", seed[] = "s.bt";
  bt._path = path;
  bt._name = name;
  bt._seed_file = seed;
  bt._need_dl_file_index = index.data();
  bt._sub_files = subs.data();
  task b{};
  b._head = &bt._head;
  list.tasks[2] = &b;
  ASSERT_EQ(dt_add_task_to_file(&b), 0);
  a.full._head._downloaded_size = 123456789;
  dt_head_set_state(&a.full._head, DT_TASK_STATE_RUNNING);
  a.t._change_flags = DT_CHANGE_DOWNLOADED | DT_CHANGE_STATE;
  ASSERT_EQ(dt_save_task_to_file(&a.t), 0);
  EXPECT_EQ(a.t._change_flags, 0u);
  bt_sub_file f{9, 3, 1000, 600, 131};
  ASSERT_EQ(dt_set_task_bt_sub_file_to_file(&b, 1, &f), 0);
  EXPECT_EQ(q("[(r['inuse'], r['crc_ok']) for r in s['records']]"), "[(1, True), (1, True)]");
  EXPECT_EQ(q("s['records'][0]['head']['downloaded']"), "123456789");
  const bt_sub_file *back = dt_get_task_bt_sub_file_from_file(&b, 1);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->_index, 9);
  EXPECT_EQ(back->_failed_code, 131u);
  uint16_t *array = dt_get_task_bt_need_dl_file_index_array(&b);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array[1], 9);
  dt_release_task_bt_need_dl_file_index_array(array);
  EXPECT_EQ(dt_check_task_file(2), 0);
  EXPECT_EQ(dt_check_task_file(3), DT_ERR_RECORD);
  // A free record, or another id at the offset, is refused.
  ASSERT_EQ(dt_disable_task_in_file(&a.t), 0);
  a.t._change_flags = DT_CHANGE_STATE;
  EXPECT_EQ(dt_save_task_to_file(&a.t), DT_ERR_RECORD);
}

TEST_F(TaskStoreTest, MovesAppendTheNewRecordThenFreeTheOld) {
  ASSERT_EQ(dt_create_task_file(), 0);
  OwnedTask a(1, DT_TASK_TYPE_LAN, "/d", "a", "http://a");
  ASSERT_EQ(add(&a), 0);
  LoadedList loaded;  // head-only copies, read back from the file
  ASSERT_EQ(loaded.load(), 0);
  DT_STORE_OWNER owner = loaded.list.owner();
  dt_task_store_init(dir.path().c_str(), &owner);
  ASSERT_EQ(loaded.load(), 0);
  task *t = loaded.find(1);
  ASSERT_EQ(dt_save_p2sp_task_name_to_file(t, "renamed", 7), 0);
  ASSERT_EQ(dt_save_p2sp_task_url_to_file(t, "http://lan/x", 12), 0);
  uint8_t qcid[20];
  memset(qcid, 0xAB, sizeof qcid);
  ASSERT_EQ(dt_save_p2sp_task_qcid_to_file(t, qcid), 0);
  ASSERT_EQ(dt_save_p2sp_task_user_data_to_file(t, "data", 4), 0);
  EXPECT_EQ(q("[r['inuse'] for r in s['records']]"), "[0, 0, 0, 0, 1]");
  EXPECT_EQ(q("all(r['crc_ok'] for r in s['records'])"), "True");
  EXPECT_EQ(dt_check_task_file(1), 0);
  EXPECT_STREQ(dt_get_task_file_name_from_file(t), "renamed");
  EXPECT_STREQ(dt_get_task_url_from_file(t), "http://lan/x");
  EXPECT_EQ(t->_head->_flags & (DT_FLAG_NAME_FIXED | DT_FLAG_QCID | DT_FLAG_USER_DATA),
            DT_FLAG_NAME_FIXED | DT_FLAG_QCID | DT_FLAG_USER_DATA);
  OwnedTask url(2, DT_TASK_TYPE_URL, "/d", "u", "http://u");
  EXPECT_EQ(dt_save_p2sp_task_url_to_file(&url.t, "http://x", 8), DT_ERR_NOT_LAN);
}

TEST_F(TaskStoreTest, TwoRecordsOfOneIdTheLaterWins) {
  ASSERT_EQ(dt_create_task_file(), 0);
  OwnedTask a(1, DT_TASK_TYPE_URL, "/d", "old", "http://a");
  ASSERT_EQ(add(&a), 0);
  // What a move leaves when it is cut off between the append and the free.
  a.t._store_offset = 0;
  a.name = "new";
  a.full._name = a.name.data();
  ASSERT_EQ(dt_add_task_to_file(&a.t), 0);
  LoadedList loaded;
  ASSERT_EQ(loaded.load(), 0);
  ASSERT_EQ(loaded.tasks.size(), 1u);
  EXPECT_EQ(loaded.result.freed_duplicates, 1u);
  EXPECT_STREQ(dt_get_task_file_name_from_file(loaded.find(1)), "new");
  EXPECT_EQ(q("[r['inuse'] for r in s['records']]"), "[0, 1]");
}

TEST_F(TaskStoreTest, AutoStartCorrections) {
  ASSERT_EQ(dt_create_task_file(), 0);
  struct Case {
    uint32_t id, state;
    uint64_t size, done;
    int32_t auto_start;
    uint32_t want;
  } cases[] = {
      {1, DT_TASK_STATE_RUNNING, 0, 0, 1, DT_TASK_STATE_WAITING},
      {2, DT_TASK_STATE_WAITING, 0, 0, 1, DT_TASK_STATE_WAITING},
      {3, DT_TASK_STATE_PAUSED, 0, 0, 1, DT_TASK_STATE_WAITING},  // in the running ids
      {4, DT_TASK_STATE_PAUSED, 0, 0, 1, DT_TASK_STATE_PAUSED},
      {5, DT_TASK_STATE_PAUSED, 10, 10, 1, DT_TASK_STATE_FINISHED},
      {6, DT_TASK_STATE_RUNNING, 10, 10, 0, DT_TASK_STATE_FINISHED},
      {7, DT_TASK_STATE_RUNNING, 0, 0, 0, DT_TASK_STATE_PAUSED},
      {0x80000001u, DT_TASK_STATE_RUNNING, 0, 0, 1, DT_TASK_STATE_PAUSED},
  };
  std::vector<std::unique_ptr<OwnedTask>> tasks;
  for (const Case &c : cases) {
    tasks.push_back(std::make_unique<OwnedTask>(c.id, DT_TASK_TYPE_URL, "/d",
                                                "n" + std::to_string(c.id), "http://a"));
    dt_head_set_state(&tasks.back()->full._head, c.state);
    tasks.back()->full._head._file_size = c.size;
    tasks.back()->full._head._downloaded_size = c.done;
    ASSERT_EQ(add(tasks.back().get()), 0);
  }
  uint32_t running[16] = {3};
  ASSERT_EQ(dt_save_running_tasks_to_file(running), 0);
  for (int32_t auto_start : {0, 1}) {
    LoadedList loaded;
    ASSERT_EQ(loaded.load(auto_start), 0);
    for (const Case &c : cases) {
      if (c.auto_start != auto_start) continue;
      EXPECT_EQ(dt_head_state(loaded.find(c.id)->_head), c.want) << c.id;
    }
  }
}

// An order list of tasks 3 and 9, of which 9 is not stored.
void name_a_task_not_stored(std::string *file, uint32_t) {
  (*file)[76] = 2;
  (*file)[80] = 3;
  (*file)[84] = 9;
}

// Damage sends the load to the recovery: the damaged store is kept as ".old" and ".bak" takes
// its place; without one the sound records are kept (the store written anew without the rest),
// and a store whose header areas cannot be used gives way to a new empty store. ".bak" holds
// task 1; the store tasks 1, 2 and 3.
TEST_F(TaskStoreTest, DamageTable) {
  enum Outcome { kAsIs, kBackup, kSalvaged, kNew };
  struct Case {
    const char *what;
    bool with_bak;
    void (*damage)(std::string *file, uint32_t second_record);
    size_t want_tasks;
    Outcome want;
    uint64_t size_of_first = 0;  // when set, task 1's file size after the load
  } cases[] = {
      // A CRC that alone disagrees: the record loads, from the backup's sound copy if it has one.
      {"flipped byte in a head", true,
       [](std::string *f, uint32_t) { (*f)[262220 + 8 + 36] ^= 0x10; }, 3, kAsIs, 1001},
      {"flipped byte in a head, no backup", false,
       [](std::string *f, uint32_t) { (*f)[262220 + 8 + 36] ^= 0x10; }, 3, kAsIs, 1001 ^ 0x10},
      {"flipped byte in a part, no backup", false,
       [](std::string *f, uint32_t) { (*f)[262220 + 80] ^= 0x01; }, 3, kAsIs},
      {"a head's part lengths", true, [](std::string *f, uint32_t) { (*f)[262220 + 8 + 7] = 2; }, 1,
       kBackup},
      // Records each 91 bytes long, at 262220, 262311 and 262402; the backup holds task 1.
      {"cut inside the first record, which the backup holds", true,
       [](std::string *f, uint32_t) { f->resize(262220 + 50); }, 1, kBackup},
      {"cut at the start of the records", true, [](std::string *f, uint32_t) { f->resize(262220); },
       1, kBackup},
      {"last record cut, the backup holding the first", true,
       [](std::string *f, uint32_t second) { f->resize(second + 50); }, 2, kAsIs},
      {"cut at a record boundary behind what the backup holds", true,
       [](std::string *f, uint32_t) { f->resize(262311); }, 1, kAsIs},
      {"bad in-use mark", true, [](std::string *f, uint32_t) { (*f)[262220] = 7; }, 1, kBackup},
      {"bad in-use mark, no backup", false, [](std::string *f, uint32_t) { (*f)[262220] = 7; }, 0,
       kSalvaged},
      {"a length reaching past the end", true,
       // the second record (91 bytes before the third) claims 100 bytes more than it has
       [](std::string *f, uint32_t second) { (*f)[second - 91 + 4] += 100; }, 1, kBackup},
      {"cut inside the first 8 bytes", true, [](std::string *f, uint32_t) { f->resize(6); }, 1,
       kBackup},
      {"cut inside the header areas", true, [](std::string *f, uint32_t) { f->resize(100000); }, 1,
       kBackup},
      {"cut inside the header areas, no backup", false,
       [](std::string *f, uint32_t) { f->resize(262219); }, 0, kNew},
      {"order count above 65535", true, [](std::string *f, uint32_t) { (*f)[76 + 2] = 1; }, 1,
       kBackup},
      {"order list naming a task not stored", true, name_a_task_not_stored, 1, kBackup},
      {"order list naming a task not stored, no backup", false, name_a_task_not_stored, 3,
       kSalvaged},
      {"version 2", false, [](std::string *f, uint32_t) { (*f)[2] = 2; }, 0, kNew},
      {"version 2 with a backup", true, [](std::string *f, uint32_t) { (*f)[2] = 2; }, 1, kBackup},
      {"last record cut (an interrupted append)", false,
       [](std::string *f, uint32_t second) { f->resize(second + 50); }, 2, kAsIs},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dt_task_store_uninit();
    for (const char *s : {"", ".bak", ".old"}) qv_delete_file((store() + s).c_str());
    list.tasks.clear();
    init();
    ASSERT_EQ(dt_create_task_file(), 0);
    OwnedTask a(1, DT_TASK_TYPE_URL, "/d", "a", "http://a");
    ASSERT_EQ(add(&a), 0);
    if (c.with_bak) write_file(store() + ".bak", read_file(store()));
    OwnedTask b(2, DT_TASK_TYPE_URL, "/d", "b", "http://b");
    ASSERT_EQ(add(&b), 0);
    OwnedTask z(3, DT_TASK_TYPE_URL, "/d", "c", "http://c");
    ASSERT_EQ(add(&z), 0);
    dt_close_task_file(1);
    std::string file = read_file(store());
    std::string damaged = file;
    c.damage(&damaged, z.t._store_offset);
    write_file(store(), damaged);
    LoadedList loaded;
    ASSERT_EQ(loaded.load(), 0);
    EXPECT_EQ(loaded.tasks.size(), c.want_tasks);
    EXPECT_EQ(loaded.result.recovered, c.want == kBackup ? 1 : 0);
    EXPECT_EQ(loaded.result.salvaged, c.want == kSalvaged ? 1 : 0);
    EXPECT_EQ(loaded.result.created_new, c.want == kNew ? 1 : 0);
    if (c.size_of_first != 0) {
      ASSERT_NE(loaded.find(1), nullptr);
      EXPECT_EQ(loaded.find(1)->_head->_file_size, c.size_of_first);
    }
    if (c.want != kAsIs) {
      EXPECT_EQ(read_file(store() + ".old"), damaged);
    } else {
      EXPECT_EQ(qv_file_exist((store() + ".old").c_str()), 0);
    }
    // Whatever was loaded, the store passes its check and a second load is the same.
    DT_STORE_OWNER owner = loaded.list.owner();
    dt_task_store_init(dir.path().c_str(), &owner);
    std::string first = dump_store(&loaded);
    EXPECT_EQ(dt_check_task_file(static_cast<uint32_t>(loaded.tasks.size())), 0);
    LoadedList again;
    ASSERT_EQ(again.load(), 0);
    EXPECT_EQ(dump_store(&again), first);
    // Whatever replaced the damaged store loads as it is.
    EXPECT_EQ(again.result.recovered + again.result.salvaged + again.result.created_new, 0);
    // The next append goes where the interrupted one began, and the file stays readable.
    OwnedTask d(9, DT_TASK_TYPE_URL, "/d", "d", "http://d");
    loaded.list.tasks[9] = &d.t;
    ASSERT_EQ(dt_add_task_to_file(&d.t), 0);
    EXPECT_EQ(q("(s['size'] == s['end'] or s['size'] == 262221, "
                "all(r.get('crc_ok') for r in s['records'] if r['inuse']))"),
              "(True, True)");
  }
}

TEST_F(TaskStoreTest, CompactionKeepsTasksAndHeaderAreas) {
  ASSERT_EQ(dt_create_task_file(), 0);
  std::vector<std::unique_ptr<OwnedTask>> tasks;
  std::vector<uint32_t> order;
  for (uint32_t id = 1; id <= 60; ++id) {
    tasks.push_back(std::make_unique<OwnedTask>(id, DT_TASK_TYPE_URL, "/d",
                                                "n" + std::to_string(id), "http://a"));
    ASSERT_EQ(add(tasks.back().get()), 0);
  }
  for (uint32_t id = 60; id > 52; --id) order.push_back(id);
  ASSERT_EQ(dt_save_order_list_to_file(static_cast<uint32_t>(order.size()), order.data()), 0);
  ASSERT_EQ(dt_save_total_task_num_to_file(60), 0);
  uint32_t running[16] = {55, 0, 57};
  ASSERT_EQ(dt_save_running_tasks_to_file(running), 0);
  // A backup from before the deletes: the compaction drops the free records that explain them,
  // so it makes the backup a copy of the compacted store first.
  write_file(store() + ".bak", read_file(store()));
  for (uint32_t id = 1; id <= 52; ++id) {
    ASSERT_EQ(dt_disable_task_in_file(&tasks[id - 1]->t), 0);
    list.tasks.erase(id);
  }
  LoadedList before;
  ASSERT_EQ(before.load(), 0);
  EXPECT_EQ(dt_task_store_compaction_wanted(), 1);
  std::string dump = dump_store(&before);
  ASSERT_EQ(dt_clear_task_file_impl(), 0);
  EXPECT_EQ(read_file(store() + ".bak"), read_file(store()));
  EXPECT_EQ(q("(len(s['records']), all(r['inuse'] == 1 for r in s['records']), s['size'] == "
              "s['end'])"),
            "(8, True, True)");
  LoadedList after;
  ASSERT_EQ(after.load(), 0);
  EXPECT_EQ(after.result.recovered, 0);
  EXPECT_EQ(dt_task_store_compaction_wanted(), 0);
  // Offsets differ; everything else is the same.
  EXPECT_EQ(dump_store(&after), dump);
}

TEST_F(TaskStoreTest, BackupOnceInElevenCalls) {
  ASSERT_EQ(dt_create_task_file(), 0);
  std::string bak = store() + ".bak";
  for (int call = 1; call <= 10; ++call) {
    ASSERT_EQ(dt_backup_file(), 0);
    EXPECT_EQ(qv_file_exist(bak.c_str()), 0) << call;
  }
  ASSERT_EQ(dt_backup_file(), 0);
  EXPECT_EQ(read_file(bak), read_file(store()));
}

// A backup copies only a store that loads as it is and holds every task of the backup: a store
// of 30 tasks damaged under the running list (a record's bytes, an order list naming a task not
// stored, its last records cut off) leaves the backup as it was; deletes explain the tasks gone.
TEST_F(TaskStoreTest, BackupRefusesADamagedStore) {
  ASSERT_EQ(dt_create_task_file(), 0);
  std::vector<std::unique_ptr<OwnedTask>> tasks;
  for (uint32_t id = 1; id <= 30; ++id) {
    const std::string n = std::to_string(id);
    tasks.push_back(
        std::make_unique<OwnedTask>(id, DT_TASK_TYPE_URL, "/d", "n" + n, "http://a/" + n));
    ASSERT_EQ(add(tasks.back().get()), 0);
  }
  uint32_t order[] = {1, 2};
  ASSERT_EQ(dt_save_order_list_to_file(2, order), 0);
  for (int call = 0; call < 11; ++call) ASSERT_EQ(dt_backup_file(), 0);
  const std::string bak = store() + ".bak";
  const std::string sound = read_file(store());
  ASSERT_EQ(read_file(bak), sound);
  static uint32_t cut_at = 0;
  cut_at = tasks[19]->t._store_offset;
  struct Case {
    const char *what;
    void (*damage)(std::string *file);
  } cases[] = {
      {"a part's byte", [](std::string *f) { (*f)[f->size() - 3] ^= 0x20; }},
      {"an order id", [](std::string *f) { (*f)[84] = 77; }},
      // Tasks 20 to 30 gone: sound as it is, but they are lost.
      {"the last records cut off at a record's start", [](std::string *f) { f->resize(cut_at); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = sound;
    c.damage(&damaged);
    dt_close_task_file(1);
    write_file(store(), damaged);
    for (int call = 0; call < 10; ++call) ASSERT_EQ(dt_backup_file(), 0);
    EXPECT_EQ(dt_backup_file(), DT_ERR_STORE_CHECK);
    EXPECT_EQ(read_file(bak), sound);
  }
  // Deletes explain the tasks that the store lacks: their free records are still there.
  dt_close_task_file(1);
  write_file(store(), sound);
  for (uint32_t id = 20; id <= 30; ++id) {
    ASSERT_EQ(dt_disable_task_in_file(&tasks[id - 1]->t), 0);
    list.tasks.erase(id);
  }
  for (int call = 0; call < 10; ++call) ASSERT_EQ(dt_backup_file(), 0);
  EXPECT_EQ(dt_backup_file(), 0);
  EXPECT_EQ(read_file(bak), read_file(store()));
}

// The order count at offset 76 of a damaged store sizes nothing: a child process loads the store
// under a data limit and reports its peak resident size against where it began, in KiB.
long load_peak_growth_kib(const std::string &dir) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // A regression must fail the test, not take the machine's memory: the child may map at most
    // 768 MiB beyond what it holds now.
    long data_kib = -1;
    if (FILE *status = fopen("/proc/self/status", "r")) {
      char line[256];
      while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, "VmData:", 7) == 0) data_kib = atol(line + 7);
      }
      fclose(status);
    }
    if (data_kib < 0) _exit(2);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = (static_cast<rlim_t>(data_kib) + 768 * 1024) * 1024;
    if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(3);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    TaskList list;
    DT_STORE_OWNER owner = list.owner();
    if (dt_task_store_init(dir.c_str(), &owner) != 0) _exit(4);
    LoadedList loaded;
    const int32_t ret = loaded.load();
    getrusage(RUSAGE_SELF, &after);
    dt_task_store_uninit();
    long growth = ret == 0 ? after.ru_maxrss - before.ru_maxrss : -5;
    ssize_t ignored = write(fds[1], &growth, sizeof growth);
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  long growth = -6;
  if (read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -7;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? growth : -8;
}

TEST_F(TaskStoreTest, DamagedOrderCountSizesNothing) {
  ASSERT_EQ(dt_create_task_file(), 0);
  OwnedTask a(1, DT_TASK_TYPE_URL, "/d", "a", "http://a");
  ASSERT_EQ(add(&a), 0);
  dt_close_task_file(1);
  dt_task_store_uninit();
  const std::string sound = read_file(store());
  for (uint32_t count : {65536u, 0x01000000u, 0x10101010u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    for (const char *s : {"", ".bak", ".old"}) qv_delete_file((store() + s).c_str());
    std::string damaged = sound;
    for (int i = 0; i < 4; ++i) damaged[76 + i] = static_cast<char>(count >> (8 * i));
    write_file(store(), damaged);
    const long growth = load_peak_growth_kib(dir.path());
    ASSERT_GE(growth, 0);
    // A sized list would touch 4 bytes for each counted id (64 MiB at the smallest such count).
    EXPECT_LT(growth, 16 * 1024);
    // The damaged store was refused and kept aside.
    EXPECT_EQ(read_file(store() + ".old"), damaged);
  }
  init();
}

}  // namespace
