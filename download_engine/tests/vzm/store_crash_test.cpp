// Crash safety of the task store and the tree files: a child process runs a script of store or
// tree operations and kills itself with SIGKILL before its N-th step that changes a file (every
// positional write, rename, copy, delete and cut), for every N. Each time the parent loads what
// the child left and compares it with the state before and after the operation that was in
// flight, taken from a run without kills: nothing that had returned is lost, the operation in
// flight is there whole or not at all, the checks pass, every CRC matches, no backup is used and
// a second load finds the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "interface/qv_file.h"
#include "store_test_util.h"
#include "temp_dir.h"
#include "vzm/tree_manager/tree_manager.h"
#include "vzm/wz_common/wz_store_file.h"

using namespace vzmtest;

namespace {

// The child's step counter: kill before step g_kill_at.
int32_t g_steps = 0;
int32_t g_kill_at = 0;

void count_step() {
  if (++g_steps == g_kill_at) raise(SIGKILL);
}

int32_t on_file_op(int32_t op, const char *, int32_t, uint64_t, uint32_t *) {
  if (op == QV_FILE_OP_WRITE) count_step();
  return 0;
}

void on_store_step(const char *, const char *) {
  count_step();
}

// An independent check of every in-use record's CRC-16/X-25 (bitwise, not the store's table).
bool all_crcs_match(const std::string &file) {
  auto crc = [](const char *p, size_t n) {
    uint32_t c = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
      c ^= static_cast<uint8_t>(p[i]);
      for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0x8408 : c >> 1;
    }
    return static_cast<uint16_t>(c ^ 0xFFFF);
  };
  size_t at = DT_STORE_RECORD_AREA;
  while (at + 8 <= file.size()) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(file.data() + at);
    uint16_t mark = static_cast<uint16_t>(p[0] | (p[1] << 8));
    uint16_t stored = static_cast<uint16_t>(p[2] | (p[3] << 8));
    uint32_t length = p[4] | (p[5] << 8) | (p[6] << 16) | (static_cast<uint32_t>(p[7]) << 24);
    if (at + 8 + length > file.size()) return false;
    if (mark == 1 && crc(file.data() + at + 8, length) != stored) return false;
    at += 8 + length;
  }
  return true;
}

// Runs `script` (which calls `done(k)` after its k-th operation returned) in a child killed
// before step kill_at; answers the last operation that returned, or -1 when the child finished.
int run_child(const std::function<void(const std::function<void(int)> &)> &script, int32_t kill_at,
              bool *finished) {
  int fds[2];
  if (pipe(fds) != 0) return -2;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_steps = 0;
    g_kill_at = kill_at;
    qv_set_file_fault_hook(on_file_op);
    wz_set_store_step_hook(on_store_step);
    script([&](int k) {
      unsigned char b = static_cast<unsigned char>(k);
      ssize_t ignored = write(fds[1], &b, 1);
      (void)ignored;
    });
    _exit(0);
  }
  close(fds[1]);
  int last = 0;
  unsigned char b;
  while (read(fds[0], &b, 1) == 1) last = b;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return last;
}

// ---- the task store's script ----

void task_script(const std::string &dir, const std::function<void(int)> &done) {
  TaskList list;
  DT_STORE_OWNER owner = list.owner();
  dt_task_store_init(dir.c_str(), &owner);
  DT_LOAD_RESULT loaded;
  dt_load_task_file(0, &loaded);
  done(1);
  OwnedTask t1(1, DT_TASK_TYPE_URL, "/dl", "film.mp4", "http://h/film.mp4", "http://ref", "ud1");
  OwnedTask t2(2, DT_TASK_TYPE_LAN, "/dl", "lan.avi", "http://lan/a");
  std::vector<uint16_t> index = {1, 4, 7};
  std::vector<bt_sub_file> subs = {{1, 0, 100, 0, 0}, {4, 0, 200, 0, 0}, {7, 0, 300, 0, 0}};
  bt_task bt{};
  bt._head._id = 3;
  bt._head._type_state = DT_TASK_TYPE_BT;
  bt._head._flags = DT_FLAG_FULL;
  bt._head._path_len = 3;
  bt._head._name_len = 5;
  bt._head._url_len = 3;
  bt._head._ref_url_len = 7;
  bt._head._bt_file_num = 9;
  char path[] = "/dl", name[] = "movie", seed[] = "a.torr";
  bt._path = path;
  bt._name = name;
  bt._seed_file = seed;
  bt._head._ref_url_len = 6;
  bt._need_dl_file_index = index.data();
  bt._sub_files = subs.data();
  task t3{};
  t3._head = &bt._head;
  list.tasks[1] = &t1.t;
  dt_add_task_to_file(&t1.t);
  done(2);
  list.tasks[2] = &t2.t;
  dt_add_task_to_file(&t2.t);
  done(3);
  list.tasks[3] = &t3;
  dt_add_task_to_file(&t3);
  done(4);
  uint32_t order[] = {1, 2, 3};
  dt_save_order_list_to_file(3, order);
  done(5);
  dt_save_total_task_num_to_file(3);
  done(6);
  t1.full._head._downloaded_size = 5000;
  dt_head_set_state(&t1.full._head, DT_TASK_STATE_PAUSED);
  t1.t._change_flags = DT_CHANGE_DOWNLOADED | DT_CHANGE_STATE;
  dt_save_task_to_file(&t1.t);
  done(7);
  t2.name = "renamed.avi";
  t2.full._name = t2.name.data();
  dt_save_p2sp_task_name_to_file(&t2.t, t2.name.data(), static_cast<uint32_t>(t2.name.size()));
  done(8);
  bt_sub_file f{4, 3, 200, 150, 131};
  dt_set_task_bt_sub_file_to_file(&t3, 1, &f);
  subs[1] = f;
  done(9);
  t1.user = "a longer user data block";
  t1.full._user_data = t1.user.data();
  dt_save_p2sp_task_user_data_to_file(&t1.t, t1.user.data(), static_cast<uint32_t>(t1.user.size()));
  done(10);
  uint32_t running[16] = {1, 3};
  dt_save_running_tasks_to_file(running);
  done(11);
  uint32_t order2[] = {1, 3};
  dt_save_order_list_to_file(2, order2);
  done(12);
  for (int i = 0; i < 11; ++i) dt_backup_file();
  done(13);
  dt_disable_task_in_file(&t2.t);
  list.tasks.erase(2);
  done(14);
  // The compaction drops the free record of task 2, which the backup holds: it refreshes the
  // backup before the compacted store takes its place.
  dt_close_task_file(1);
  dt_clear_task_file_impl();
  done(15);
  LoadedList reloaded;
  DT_STORE_OWNER owner2 = reloaded.list.owner();
  dt_task_store_init(dir.c_str(), &owner2);
  reloaded.load();
  done(16);
  task *h3 = reloaded.find(3);
  h3->_head->_finish_time = 77;
  h3->_change_flags = DT_CHANGE_FINISH_TIME;
  dt_save_task_to_file(h3);
  done(17);
  dt_save_p2sp_task_name_to_file(reloaded.find(1), "moved.mp4", 9);
  done(18);
  for (int i = 0; i < 11; ++i) dt_backup_file();
  done(19);
  OwnedTask t4(4, DT_TASK_TYPE_URL, "/dl", "four", "http://four");
  reloaded.list.tasks[4] = &t4.t;
  dt_add_task_to_file(&t4.t);
  done(20);
  dt_task_store_uninit();
}

std::string task_dump(const std::string &dir, bool *clean) {
  LoadedList loaded;
  DT_STORE_OWNER owner = loaded.list.owner();
  dt_task_store_init(dir.c_str(), &owner);
  int32_t ret = loaded.load();
  owner = loaded.list.owner();
  dt_task_store_init(dir.c_str(), &owner);
  std::string dump = dump_store(&loaded);
  *clean = ret == 0 && loaded.result.recovered == 0 && loaded.result.created_new == 0 &&
           dt_check_task_file(static_cast<uint32_t>(loaded.tasks.size())) == 0;
  dt_task_store_uninit();
  return dump;
}

TEST(StoreCrashTest, TaskStoreKilledBeforeEveryStep) {
  qvtest::TempDir base;
  // The states after each operation, from a run without kills.
  std::vector<std::string> files(1);
  std::string ref = base.file("ref");
  qv_mkdir(ref.c_str());
  task_script(ref, [&](int) { files.push_back(read_file(ref + "/" DT_STORE_FILE_NAME)); });
  std::vector<std::string> states;
  for (size_t k = 0; k < files.size(); ++k) {
    std::string d = base.file("state" + std::to_string(k));
    qv_mkdir(d.c_str());
    if (!files[k].empty()) write_file(d + "/" DT_STORE_FILE_NAME, files[k]);
    bool clean = false;
    states.push_back(task_dump(d, &clean));
    ASSERT_TRUE(clean) << k;
  }
  int rounds = 0;
  for (int32_t n = 1;; ++n) {
    std::string d = base.file("kill" + std::to_string(n));
    qv_mkdir(d.c_str());
    bool finished = false;
    int last = run_child([&](const std::function<void(int)> &done) { task_script(d, done); }, n,
                         &finished);
    ++rounds;
    bool clean = false;
    std::string first = task_dump(d, &clean);
    EXPECT_TRUE(clean) << "killed before step " << n;
    ASSERT_LT(static_cast<size_t>(last), states.size());
    bool before = first == states[last];
    bool after = static_cast<size_t>(last) + 1 < states.size() && first == states[last + 1];
    EXPECT_TRUE(before || after) << "killed before step " << n << " after operation " << last
                                 << "\n"
                                 << first << "\nwanted\n"
                                 << states[last];
    EXPECT_TRUE(all_crcs_match(read_file(d + "/" DT_STORE_FILE_NAME))) << n;
    EXPECT_EQ(qv_file_exist((d + "/" DT_STORE_FILE_NAME ".old").c_str()), 0) << n;
    bool again_clean = false;
    EXPECT_EQ(task_dump(d, &again_clean), first) << n;
    if (finished) break;
    ASSERT_LT(n, 1000);
  }
  EXPECT_GT(rounds, 20);
}

// ---- a damaged store of 60 tasks, its recovery killed before every step ----

// A store of 60 tasks, each appended and put at the end of the order list, and its ".bak" as
// the backup of the save passes made it when the first 45 were stored.
struct SixtyTasks {
  std::string store, bak;
};

SixtyTasks sixty_tasks(const std::string &dir) {
  TaskList list;
  DT_STORE_OWNER owner = list.owner();
  dt_task_store_init(dir.c_str(), &owner);
  dt_create_task_file();
  std::vector<std::unique_ptr<OwnedTask>> tasks;
  std::vector<uint32_t> order;
  for (uint32_t id = 1; id <= 60; ++id) {
    const std::string n = std::to_string(id);
    tasks.push_back(std::make_unique<OwnedTask>(id, DT_TASK_TYPE_URL, "/dl", "film" + n + ".mp4",
                                                "http://127.0.0.1/f" + n, "", "user data " + n));
    list.tasks[id] = &tasks.back()->t;
    EXPECT_EQ(dt_add_task_to_file(&tasks.back()->t), 0);
    order.push_back(id);
    EXPECT_EQ(dt_save_order_list_to_file(static_cast<uint32_t>(order.size()), order.data()), 0);
    EXPECT_EQ(dt_save_total_task_num_to_file(id), 0);
    if (id == 45) {
      for (int i = 0; i < 11; ++i) EXPECT_EQ(dt_backup_file(), 0);
    }
  }
  dt_task_store_uninit();
  return {read_file(dir + "/" DT_STORE_FILE_NAME), read_file(dir + "/" DT_STORE_FILE_NAME ".bak")};
}

// The offset of the k-th record (from 1) of a store image.
size_t record_offset(const std::string &file, int k) {
  size_t at = DT_STORE_RECORD_AREA;
  for (int i = 1; i < k && at + 8 <= file.size(); ++i) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(file.data() + at + 4);
    at += 8 + (p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
  }
  return at;
}

// The tasks (every head and part) of a store file loaded alone in a folder of its own, and the
// id counter; *clean when it loaded as it is.
std::string tasks_of(const std::string &file, const std::string &dir, uint32_t *counter,
                     bool *clean) {
  qv_mkdir(dir.c_str());
  for (const char *s : {"", ".bak", ".old"})
    qv_delete_file((dir + "/" DT_STORE_FILE_NAME + s).c_str());
  write_file(dir + "/" DT_STORE_FILE_NAME, file);
  LoadedList loaded;
  DT_STORE_OWNER owner = loaded.list.owner();
  dt_task_store_init(dir.c_str(), &owner);
  int32_t ret = loaded.load();
  owner = loaded.list.owner();
  dt_task_store_init(dir.c_str(), &owner);
  std::string dump = dump_store(&loaded);
  *clean = ret == 0 && loaded.result.recovered == 0 && loaded.result.salvaged == 0 &&
           loaded.result.created_new == 0;
  *counter = loaded.result.counter;
  dt_task_store_uninit();
  // The counter, running ids and order lines differ with the store; the tasks are compared.
  return dump.substr(dump.find("\ntask ") + 1);
}

// The next start after a kill: a load, then eleven save passes' backups.
void start_and_back_up(const std::string &dir, const std::function<void(int)> &done) {
  LoadedList loaded;
  DT_STORE_OWNER owner = loaded.list.owner();
  dt_task_store_init(dir.c_str(), &owner);
  loaded.load();
  owner = loaded.list.owner();
  dt_task_store_init(dir.c_str(), &owner);
  done(1);
  for (int i = 0; i < 11; ++i) dt_backup_file();
  done(2);
  dt_task_store_uninit();
}

// Each damage of the store; ".bak" (45 tasks) is sound. A child starts on the damaged store and
// is killed before each step that changes a file; then the next start is checked: the tasks are
// those of ".bak", the damaged store is kept as ".old", the id counter is the highest id the
// damaged store issued (60, also when its own counter is lost), and no backup, then or later,
// copies a damaged list over ".bak".
TEST(StoreCrashTest, DamagedStoreOfSixtyTasksRecoversItsBackupKilledBeforeEveryStep) {
  qvtest::TempDir base;
  std::string made = base.file("made");
  qv_mkdir(made.c_str());
  const SixtyTasks sixty = sixty_tasks(made);
  uint32_t counter = 0;
  bool clean = false;
  const std::string want = tasks_of(sixty.bak, base.file("want"), &counter, &clean);
  ASSERT_TRUE(clean);
  ASSERT_EQ(counter, 45u);
  ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), 45);
  ASSERT_EQ(tasks_of(sixty.store, base.file("all"), &counter, &clean).size() > want.size(), true);
  ASSERT_TRUE(clean);
  struct Damage {
    const char *what;
    void (*apply)(std::string *file);
  } damages[] = {
      {"200 flipped bits in the records",
       [](std::string *f) { flip_bits(f, DT_STORE_RECORD_AREA, 200, 92); }},
      {"the header areas cut", [](std::string *f) { f->resize(200000); }},
      {"the order list naming a task not stored",
       [](std::string *f) {
         (*f)[80 + 4 * 20] = static_cast<char>(0x77);
         (*f)[80 + 4 * 20 + 1] = static_cast<char>(0x0F);
       }},
      // Its id counter reads 0; the records name ids up to 60.
      {"the header areas zeroed",
       [](std::string *f) { std::fill(f->begin(), f->begin() + DT_STORE_RECORD_AREA, '\0'); }},
      // The tasks from the 20th on are gone, 26 of them held by the backup; the order list names
      // only tasks that are left (as when the rest had finished), so only the backup tells.
      {"cut inside the 20th record",
       [](std::string *f) {
         f->resize(record_offset(*f, 20) + 40);
         (*f)[76] = 19;
       }},
      {"cut at the start of the 30th record",
       [](std::string *f) {
         f->resize(record_offset(*f, 30));
         (*f)[76] = 29;
       }},
  };
  for (const Damage &damage : damages) {
    SCOPED_TRACE(damage.what);
    std::string damaged = sixty.store;
    damage.apply(&damaged);
    int rounds = 0;
    for (int32_t n = 1;; ++n) {
      std::string d =
          base.file("damage" + std::to_string(&damage - damages) + "_" + std::to_string(n));
      qv_mkdir(d.c_str());
      const std::string store = d + "/" DT_STORE_FILE_NAME;
      write_file(store, damaged);
      write_file(store + ".bak", sixty.bak);
      bool finished = false;
      run_child([&](const std::function<void(int)> &done) { start_and_back_up(d, done); }, n,
                &finished);
      ++rounds;
      // Whatever the kill left as ".bak" holds the backup's tasks and loads as it is.
      if (qv_file_exist((store + ".bak").c_str())) {
        EXPECT_EQ(tasks_of(read_file(store + ".bak"), d + "/bak", &counter, &clean), want) << n;
        EXPECT_TRUE(clean) << n;
      }
      // The next start.
      start_and_back_up(d, [](int) {});
      EXPECT_EQ(read_file(store + ".old"), damaged) << n;
      EXPECT_EQ(tasks_of(read_file(store), d + "/store", &counter, &clean), want) << n;
      EXPECT_TRUE(clean) << n;
      EXPECT_EQ(counter, 60u) << n;
      EXPECT_EQ(tasks_of(read_file(store + ".bak"), d + "/bak", &counter, &clean), want) << n;
      EXPECT_TRUE(clean) << n;
      if (finished) break;
      ASSERT_LT(n, 100);
    }
    EXPECT_GT(rounds, 3);
  }
}

// ---- the tree's script ----

std::string tree_dump_node(uint32_t t, uint32_t id) {
  char name[512];
  std::string out = (id > TRM_ROOT_ID_BASE ? std::string("root") : std::to_string(id)) + ":";
  if (trm_get_name_impl(t, id, name) == 0 && id <= TRM_ROOT_ID_BASE) out += name;
  char data[4096];
  uint32_t length = sizeof data;
  if (trm_get_data_impl(t, id, data, &length) == 0) out += "=" + std::string(data, length);
  uint32_t ids[256];
  uint32_t count = 256;
  trm_get_children_impl(t, id, ids, &count);
  out += "(";
  for (uint32_t i = 0; i < count; ++i) out += tree_dump_node(t, ids[i]) + " ";
  return out + ")";
}

void tree_script(const std::string &dir, const std::string &v1,
                 const std::function<void(int)> &done) {
  init_tree_manager_module();
  trm_set_system_folder(dir.c_str());
  write_file(dir + "/t.dat", v1);
  uint32_t t = 0, a = 0, b = 0, c = 0, d = 0;
  trm_open_tree_impl("t.dat", 1, &t);  // converts the version-1 file
  done(1);
  trm_create_node_impl(t, t, "a", 1, "aaaa", 4, &a);
  done(2);
  trm_create_node_impl(t, t, "b", 1, "bb", 2, &b);
  done(3);
  trm_create_node_impl(t, a, "c", 1, "", 0, &c);
  done(4);
  trm_create_node_impl(t, c, "d", 1, "dd", 2, &d);
  done(5);
  trm_set_data_impl(t, a, "AAAA", 4);
  done(6);
  trm_set_data_impl(t, b, "a longer data blob", 18);
  done(7);
  trm_set_name_impl(t, c, "cc", 2);
  done(8);
  trm_move_up_impl(t, b, 5);
  done(9);
  trm_move_down_impl(t, b, 1);
  done(10);
  trm_set_parent_impl(t, 2, b);  // a converted child moves under b
  done(11);
  trm_delete_node_impl(t, a);  // a with c and d below it
  done(12);
  trm_create_node_impl(t, b, "e", 1, "e", 1, &a);
  done(13);
  trm_close_tree_by_id(t);
  done(14);
  uninit_tree_manager_module();
}

std::string tree_dump(const std::string &dir, bool *clean) {
  init_tree_manager_module();
  trm_set_system_folder(dir.c_str());
  uint32_t t = 0;
  int32_t ret = trm_open_tree_impl("t.dat", 1, &t);
  tree *tr = trm_find_tree(t);
  std::string dump = tree_dump_node(t, t);
  *clean = ret == 0 && tr != nullptr && tr->_put_back == 0 && tr->_made_new == 0 &&
           trm_check_node_file(tr, static_cast<uint32_t>(tr->_nodes.size())) == 0;
  trm_close_tree_by_id(t);
  uninit_tree_manager_module();
  return dump;
}

TEST(StoreCrashTest, TreeKilledBeforeEveryStep) {
  qvtest::TempDir base;
  std::string layout = R"({"counter": 3, "nodes": [
    {"id": 1, "parent": 0, "prev": 0, "next": 0, "first": 2, "last": 3, "children": 2},
    {"id": 2, "parent": 1, "prev": 0, "next": 3, "first": 0, "last": 0, "children": 0,
     "data": "7631", "name": "6f6e65"},
    {"id": 3, "parent": 1, "prev": 2, "next": 0, "first": 0, "last": 0, "children": 0,
     "name": "74776f"}]})";
  py({"write-tree-v1", base.file("v1.dat")}, layout);
  std::string v1 = read_file(base.file("v1.dat"));
  ASSERT_FALSE(v1.empty());
  std::vector<std::string> files(1, v1);
  std::string ref = base.file("ref");
  qv_mkdir(ref.c_str());
  tree_script(ref, v1, [&](int) { files.push_back(read_file(ref + "/t.dat")); });
  std::vector<std::string> states;
  for (size_t k = 0; k < files.size(); ++k) {
    std::string d = base.file("state" + std::to_string(k));
    qv_mkdir(d.c_str());
    write_file(d + "/t.dat", files[k]);
    bool clean = false;
    states.push_back(tree_dump(d, &clean));
    ASSERT_TRUE(clean) << k;
  }
  int rounds = 0;
  for (int32_t n = 1;; ++n) {
    std::string d = base.file("kill" + std::to_string(n));
    qv_mkdir(d.c_str());
    bool finished = false;
    int last = run_child([&](const std::function<void(int)> &done) { tree_script(d, v1, done); }, n,
                         &finished);
    ++rounds;
    // A kill before the version-1 file was written leaves no tree to look at.
    if (qv_file_exist((d + "/t.dat").c_str()) == 0) continue;
    bool clean = false;
    std::string first = tree_dump(d, &clean);
    EXPECT_TRUE(clean) << "killed before step " << n;
    ASSERT_LT(static_cast<size_t>(last), states.size());
    bool before = first == states[last];
    bool after = static_cast<size_t>(last) + 1 < states.size() && first == states[last + 1];
    EXPECT_TRUE(before || after) << "killed before step " << n << " after operation " << last
                                 << "\n"
                                 << first << "\nwanted\n"
                                 << states[last] << "\nor\n"
                                 << (static_cast<size_t>(last) + 1 < states.size()
                                         ? states[last + 1]
                                         : "");
    EXPECT_EQ(qv_file_exist((d + "/t.dat.old").c_str()), 0) << n;
    bool again_clean = false;
    EXPECT_EQ(tree_dump(d, &again_clean), first) << n;
    if (finished) break;
    ASSERT_LT(n, 1000);
  }
  EXPECT_GT(rounds, 20);
}

// ---- a file of one record, written whole when missing, then in place ----

void one_record_script(const std::string &dir, const std::function<void(int)> &done) {
  init_tree_manager_module();
  trm_set_system_folder(dir.c_str());
  trm_set_first_data_impl("t.dat", "first record", 12);  // a new file in one replacement
  done(1);
  trm_set_first_data_impl("t.dat", "second recor", 12);  // in place
  done(2);
  trm_set_first_data_impl("t.dat", "a third, longer record", 22);  // the record moves
  done(3);
  uninit_tree_manager_module();
}

TEST(StoreCrashTest, OneRecordTreeKilledBeforeEveryStep) {
  qvtest::TempDir base;
  std::string ref = base.file("ref");
  qv_mkdir(ref.c_str());
  std::vector<std::string> files(1);  // before the first write: no file
  one_record_script(ref, [&](int) { files.push_back(read_file(ref + "/t.dat")); });
  std::vector<std::string> states(1);  // no file: an empty dump
  for (size_t k = 1; k < files.size(); ++k) {
    std::string d = base.file("state" + std::to_string(k));
    qv_mkdir(d.c_str());
    write_file(d + "/t.dat", files[k]);
    bool clean = false;
    states.push_back(tree_dump(d, &clean));
    ASSERT_TRUE(clean) << k;
  }
  ASSERT_EQ(states.size(), 4u);
  int rounds = 0;
  for (int32_t n = 1;; ++n) {
    std::string d = base.file("kill" + std::to_string(n));
    qv_mkdir(d.c_str());
    bool finished = false;
    int last = run_child([&](const std::function<void(int)> &done) { one_record_script(d, done); },
                         n, &finished);
    ++rounds;
    ASSERT_LT(static_cast<size_t>(last), states.size());
    std::string first;
    bool clean = true;
    if (qv_file_exist((d + "/t.dat").c_str())) first = tree_dump(d, &clean);
    EXPECT_TRUE(clean) << "killed before step " << n;
    bool before = first == states[last];
    bool after = static_cast<size_t>(last) + 1 < states.size() && first == states[last + 1];
    EXPECT_TRUE(before || after) << "killed before step " << n << " after operation " << last
                                 << "\n"
                                 << first;
    EXPECT_EQ(qv_file_exist((d + "/t.dat.old").c_str()), 0) << n;
    if (finished) break;
    ASSERT_LT(n, 1000);
  }
  EXPECT_GT(rounds, 3);
}

// ---- new one-record files written together (the records queued between two writes) ----

const char *const kBatchFolders[] = {"a", "b", "c", "d"};

void batch_script(const std::string &dir, const std::function<void(int)> &done) {
  init_tree_manager_module();
  for (const char *folder : kBatchFolders) {
    std::string record = std::string("record of ") + folder;
    trm_queue_first_data((dir + "/" + folder + "/t.dat").c_str(), record.data(),
                         static_cast<uint32_t>(record.size()));
  }
  trm_write_queued_records();
  done(1);
  uninit_tree_manager_module();
}

TEST(StoreCrashTest, NewRecordFilesWrittenTogetherKilledBeforeEveryStep) {
  qvtest::TempDir base;
  auto make_folders = [&](const std::string &d) {
    qv_mkdir(d.c_str());
    for (const char *folder : kBatchFolders) qv_mkdir((d + "/" + folder).c_str());
  };
  std::string ref = base.file("ref");
  make_folders(ref);
  batch_script(ref, [](int) {});
  std::vector<std::string> whole;
  for (const char *folder : kBatchFolders) {
    bool clean = false;
    whole.push_back(tree_dump(ref + "/" + folder, &clean));
    ASSERT_TRUE(clean) << folder;
  }
  int rounds = 0, cut_between_files = 0;
  for (int32_t n = 1;; ++n) {
    std::string d = base.file("kill" + std::to_string(n));
    make_folders(d);
    bool finished = false;
    int last = run_child([&](const std::function<void(int)> &done) { batch_script(d, done); }, n,
                         &finished);
    ++rounds;
    size_t present = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
      std::string folder = d + "/" + kBatchFolders[i];
      if (!qv_file_exist((folder + "/t.dat").c_str())) {
        EXPECT_EQ(last, 0) << "a file of the returned write is missing, killed before step " << n;
        continue;
      }
      ++present;
      bool clean = false;
      EXPECT_EQ(tree_dump(folder, &clean), whole[i]) << "killed before step " << n;
      EXPECT_TRUE(clean) << "killed before step " << n;
    }
    if (present != 0 && present != whole.size()) ++cut_between_files;
    if (finished) break;
    ASSERT_LT(n, 1000);
  }
  EXPECT_GT(rounds, 8);
  EXPECT_GT(cut_between_files, 0);  // the kills fell between the renames too
}

}  // namespace
