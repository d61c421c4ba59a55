// The manager's stores beside sqlite with the same durability per commit (WAL, synchronous=FULL):
// a task-head rewrite beside a one-row UPDATE, a 100-byte tree node creation beside an INSERT,
// and loading 10,000 tasks beside reading 10,000 rows back. Both sides sync every commit to the
// same file system, so the ratio is mostly the number of syncs and the bytes around them.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "common/qv_os.h"
#include "interface/qv_file.h"
#include "temp_dir.h"
#include "vzm/download_manager/task_store.h"
#include "vzm/tree_manager/tree_manager.h"

namespace {

// Pairs of benchmarks run the same work on the manager's store and on sqlite, each in a temporary
// folder of its own. Task is the shared record: make_task fills it from an id alone, and
// fill_store and fill_db write the same ids, names and sizes to either side before the clock runs.
// The rewrite and insert pairs then commit one record a round, while the load pair reads the full
// set back each round. A store must be initialised and its file created before tasks are added,
// and closed before it is loaded.
struct Task {
  p2sp_task full{};
  task t{};
  std::string path = "/home/user/QZDownload/", name, url;
};

// The record holds raw pointers into its own strings and head, and a short string keeps its
// characters inside the object. Copying or moving a Task would leave them pointing at the old one,
// so it is built on the heap and only the unique_ptr is handed on.
std::unique_ptr<Task> make_task(uint32_t id) {
  auto k = std::make_unique<Task>();
  k->name = "film-" + std::to_string(id) + ".mp4";
  k->url = "http://video.example.net/path/to/film-" + std::to_string(id) + ".mp4";
  k->full._head._id = id;
  k->full._head._flags = DT_FLAG_FULL;
  k->full._head._path_len = static_cast<uint8_t>(k->path.size());
  k->full._head._name_len = static_cast<uint8_t>(k->name.size());
  k->full._head._url_len = static_cast<uint16_t>(k->url.size());
  k->full._head._file_size = 700u << 20;
  k->full._path = k->path.data();
  k->full._name = k->name.data();
  k->full._url = k->url.data();
  k->t._head = &k->full._head;
  return k;
}

sqlite3 *open_db(const std::string &path) {
  sqlite3 *db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // WAL mode stays with the database file, but synchronous belongs to the connection, so it has to
  // be set at every open. FULL syncs the log at each commit.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS tasks(id INTEGER PRIMARY KEY, state INT, size INT, "
               "downloaded INT, start INT, finish INT, failed INT, path TEXT, name TEXT, url TEXT)",
               nullptr, nullptr, nullptr);
  return db;
}

// The tasks go to the caller because the rewrite benchmark changes and saves the same objects
// later. Growth of the vector moves only the unique_ptrs, so the address given to the store stays
// valid.
void fill_store(const std::string &dir, uint32_t count, std::vector<std::unique_ptr<Task>> *tasks) {
  dt_task_store_init(dir.c_str(), nullptr);
  dt_create_task_file();
  for (uint32_t id = 1; id <= count; ++id) {
    tasks->push_back(make_task(id));
    dt_add_task_to_file(&tasks->back()->t);
  }
}

void fill_db(sqlite3 *db, uint32_t count) {
  // One transaction around the loop gives all rows a single commit; without it each insert would
  // commit and sync by itself.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tasks VALUES(?,0,?,0,0,0,0,?,?,?)", -1, &insert, nullptr);
  for (uint32_t id = 1; id <= count; ++id) {
    std::unique_ptr<Task> k = make_task(id);
    sqlite3_bind_int(insert, 1, static_cast<int>(id));
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(k->full._head._file_size));
    // SQLITE_TRANSIENT makes sqlite copy the text. The binding outlives the reset, while k is gone
    // at the end of the round.
    sqlite3_bind_text(insert, 3, k->path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, k->name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, k->url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_TaskHeadRewrite(benchmark::State &state) {
  vz_os_init();
  qvtest::TempDir dir;
  std::vector<std::unique_ptr<Task>> tasks;
  fill_store(dir.path(), 100, &tasks);
  uint64_t n = 0;
  for (auto _ : state) {
    Task &k = *tasks[n % tasks.size()];
    // The index is taken before n grows, so round 1 gives tasks[0] 16384 and round 2 gives
    // tasks[1] 32768. Round 101 is back at tasks[0] with 1654784, so each rewrite of a task
    // carries a new value.
    k.full._head._downloaded_size = ++n * 16384;
    k.t._change_flags = DT_CHANGE_DOWNLOADED;
    if (dt_save_task_to_file(&k.t) != 0) state.SkipWithError("rewrite failed");
  }
  dt_task_store_uninit();
}
BENCHMARK(BM_TaskHeadRewrite);

void BM_SqliteUpdateRow(benchmark::State &state) {
  qvtest::TempDir dir;
  sqlite3 *db = open_db(dir.file("tasks.db"));
  fill_db(db, 100);
  sqlite3_stmt *update = nullptr;
  sqlite3_prepare_v2(db, "UPDATE tasks SET downloaded=? WHERE id=?", -1, &update, nullptr);
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    sqlite3_bind_int64(update, 1, static_cast<sqlite3_int64>(n * 16384));
    // Ids run from 1 to 100, hence the + 1: n = 99 updates row 100 and n = 100 updates row 1.
    // Outside a transaction, each step is a commit of its own.
    sqlite3_bind_int(update, 2, static_cast<int>(n % 100 + 1));
    if (sqlite3_step(update) != SQLITE_DONE) state.SkipWithError("update failed");
    sqlite3_reset(update);
  }
  // The statement must be finalized first, as sqlite3_close refuses with SQLITE_BUSY while one is
  // still open.
  sqlite3_finalize(update);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteUpdateRow);

// Node creations in trees of up to 1,000 nodes (a new tree after every 1,000).
void BM_TreeNodeCreate(benchmark::State &state) {
  vz_os_init();
  qvtest::TempDir dir;
  init_tree_manager_module();
  trm_set_system_folder(dir.path().c_str());
  std::string data(100, 'd');
  uint32_t t = 0, made = 0, id = 0;
  trm_open_tree_impl("bench.dat", 1, &t);
  for (auto _ : state) {
    // The swap to an empty tree happens with the clock paused, so neither the destroy nor the open
    // is counted. Resetting made starts the names at node0 again, which cannot clash because the
    // old tree is gone.
    if (made == 1000) {
      state.PauseTiming();
      trm_destroy_tree_impl("bench.dat");
      trm_open_tree_impl("bench.dat", 1, &t);
      made = 0;
      state.ResumeTiming();
    }
    std::string name = "node" + std::to_string(made++);
    if (trm_create_node_impl(t, t, name.data(), static_cast<uint32_t>(name.size()), data.data(),
                             100, &id) != 0) {
      state.SkipWithError("create failed");
    }
  }
  uninit_tree_manager_module();
}
BENCHMARK(BM_TreeNodeCreate);

void BM_SqliteInsertRow(benchmark::State &state) {
  qvtest::TempDir dir;
  sqlite3 *db = open_db(dir.file("tree.db"));
  sqlite3_exec(db, "CREATE TABLE nodes(id INTEGER PRIMARY KEY, parent INT, name TEXT, data BLOB)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *insert = nullptr;
  // The id column is left out, so sqlite assigns the next integer key itself.
  sqlite3_prepare_v2(db, "INSERT INTO nodes(parent, name, data) VALUES(1,?,?)", -1, &insert,
                     nullptr);
  std::string data(100, 'd');
  uint64_t n = 0;
  for (auto _ : state) {
    std::string name = "node" + std::to_string(n++);
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    // SQLITE_STATIC binds without a copy, which holds because data stays unchanged until the
    // statement is finalized. The name is rebuilt each round and is therefore copied.
    sqlite3_bind_blob(insert, 2, data.data(), 100, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteInsertRow);

void BM_LoadTenThousandTasks(benchmark::State &state) {
  vz_os_init();
  qvtest::TempDir dir;
  std::vector<std::unique_ptr<Task>> tasks;
  fill_store(dir.path(), 10000, &tasks);
  dt_close_task_file(1);
  for (auto _ : state) {
    // The result is declared inside the loop, so each load fills an empty one, and its
    // construction and release are part of the measured time.
    DT_LOAD_RESULT result;
    if (dt_load_task_file(0, &result) != 0 || result.tasks.size() != 10000) {
      state.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(result.tasks.data());
  }
  dt_task_store_uninit();
}
BENCHMARK(BM_LoadTenThousandTasks)->Unit(benchmark::kMillisecond);

void BM_SqliteReadTenThousandRows(benchmark::State &state) {
  qvtest::TempDir dir;
  sqlite3 *db = open_db(dir.file("tasks.db"));
  fill_db(db, 10000);
  // Closing the last connection also moves the log's contents into the database file, so the timed
  // rounds don't start with the fill's log to read.
  sqlite3_close(db);
  for (auto _ : state) {
    // As the store's load does: open the file, read every row with its texts.
    db = open_db(dir.file("tasks.db"));
    sqlite3_stmt *select = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM tasks", -1, &select, nullptr);
    size_t rows = 0, bytes = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      ++rows;
      // Columns count from 0, so 7 to 9 are path, name and url. Row 1 adds 22 + 10 + 43 = 75
      // bytes.
      for (int c = 7; c < 10; ++c) bytes += static_cast<size_t>(sqlite3_column_bytes(select, c));
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    if (rows != 10000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SqliteReadTenThousandRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
