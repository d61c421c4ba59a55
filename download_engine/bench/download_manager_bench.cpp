// The download manager's queue: 20 files of 10 MiB from nginx on 127.0.0.1, created as URL tasks
// with vzm_ calls and left to the task list's scheduler (one ordinary download at a time, the
// engine's five connections a server), watched until the last one is finished; beside
// `aria2c -i` on the same URLs with one download at a time ("-j1") and the same five
// connections ("-x5 -s5 -k1M"), in one run. Wall time and CPU time of the whole queue are the
// counters (ours by getrusage of this process, aria2c's as a waited child); the README quotes
// the ratios. Then the crash loop of the task-list tests with more rounds: a child manager
// killed with SIGKILL at 30 points, the next start resuming the download to a byte-identical
// film (the counter is the time per round). Last, a finished film read back through the manager
// by task id: a saved film through its block index beside a plain file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/vzm/manager_crash_loop.h"
#include "bench_files.h"
#include "data_manager/finished_block_file.h"
#include "interface/qv_file.h"
#include "saved_film.h"

namespace {

constexpr int kFiles = 20;
constexpr uint64_t kSize = 10ull << 20;

struct Server {
  qvtest::TempDir www;
  qvtest::NginxServer nginx;
  bool ok = false;
  Server() {
    for (int i = 0; i < kFiles; ++i)
      benchfiles::write_random_file(www.path() + "/q" + std::to_string(i) + ".bin", kSize, 100 + i);
    ok = nginx.start(www.path());
  }
  std::string url(int i) const { return nginx.url("/q" + std::to_string(i) + ".bin"); }
};

Server &server() {
  static std::unique_ptr<Server> s;
  if (!s) s = std::make_unique<Server>();
  return *s;
}

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Every film saved whole: its block-mode data file and a resume file whose block index places
// every block in it.
bool all_complete(const std::string &dir) {
  for (int i = 0; i < kFiles; ++i) {
    uint64_t size = 0;
    const std::string path = dir + "/q" + std::to_string(i) + ".bin.qz";
    FINISHED_BLOCK_MAP map;
    if (qv_get_file_size_and_modified_time(path.c_str(), &size, nullptr) != 0 ||
        !finished_block_map_load((path + ".cfg").c_str(), size, kSize, 0, &map))
      return false;
  }
  return true;
}

// aria2c's files, under their names.
bool all_plain(const std::string &dir) {
  for (int i = 0; i < kFiles; ++i) {
    uint64_t size = 0;
    const std::string path = dir + "/q" + std::to_string(i) + ".bin";
    if (qv_get_file_size_and_modified_time(path.c_str(), &size, nullptr) != 0 || size != kSize)
      return false;
  }
  return true;
}

void BM_ManagerQueue(benchmark::State &state) {
  Server &s = server();
  if (!s.ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    qvtest::TempDir sys;
    std::string dir = benchfiles::make_dir();
    if (vzm_init(sys.path().c_str(), uint32_t(sys.path().size())) != 0 ||
        vzm_set_download_path(dir.c_str(), uint32_t(dir.size())) != 0 ||
        vzm_set_max_tasks(5) != 0 || vzm_init_network(0) != 0) {
      state.SkipWithError("the manager did not start");
      return;
    }
    std::vector<uint32_t> ids;
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFiles; ++i) {
      const std::string url = s.url(i);
      vzm_create_task_param p{};
      p._task_type = DT_TASK_TYPE_URL;
      p._url = url.c_str();
      p._url_len = uint32_t(url.size());
      uint32_t id = 0;
      int32_t ret = DT_ERR_BUSY;
      while ((ret = vzm_create_task(&p, &id)) == DT_ERR_BUSY)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (ret != 0) {
        state.SkipWithError("a creation failed");
        break;
      }
      ids.push_back(id);
    }
    bool failed = false;
    for (uint32_t id : ids) {
      for (;;) {
        vzm_task_info info{};
        if (vzm_get_task_info(id, &info) == 0) {
          if (info._state == DT_TASK_STATE_FINISHED) break;
          if (info._state == DT_TASK_STATE_FAILED) {
            failed = true;
            break;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpu_seconds(RUSAGE_SELF) - cpu0;
    vzm_uninit();
    if (failed || !all_complete(dir)) state.SkipWithError("a download failed");
    qv_delete_dir(dir.c_str());
  }
  state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kSize));
}

void BM_Aria2cQueue(benchmark::State &state) {
  Server &s = server();
  if (!s.ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    std::string dir = benchfiles::make_dir();
    const std::string list = dir + "/urls.txt";
    {
      std::ofstream out(list);
      for (int i = 0; i < kFiles; ++i) out << s.url(i) << "\n";
    }
    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      execlp("aria2c", "aria2c", "-q", "-j1", "-x5", "-s5", "-k1M", "--file-allocation=none",
             "--allow-overwrite=true", "-d", dir.c_str(), "-i", list.c_str(),
             static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !all_plain(dir))
      state.SkipWithError("aria2c failed");
    qv_delete_dir(dir.c_str());
  }
  state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kSize));
}

// 30 kills of a child manager mid-download, then the resumed download checked byte for byte.
void BM_ManagerCrashRounds(benchmark::State &state) {
  constexpr int kRounds = 30;
  for (auto _ : state) {
    vzmtest::Manager m;
    if (!m.serve({24 << 20})) {
      state.SkipWithError("nginx did not start");
      return;
    }
    vzm_init(m.sys->path().c_str(), uint32_t(m.sys->path().size()));
    vzm_settings_set_bool_item("system.task_auto_start", 1);
    vzm_uninit();
    const auto t0 = std::chrono::steady_clock::now();
    vzmtest::CrashResult r = vzmtest::crash_rounds(m, m.url(0, 1 << 20), kRounds, 7);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.error.empty() || r.id == 0) {
      state.SkipWithError(("crash loop: " + r.error).c_str());
      return;
    }
    if (m.start(true, false) != 0 || !m.wait_state(r.id, DT_TASK_STATE_FINISHED, 300) ||
        vzmtest::read_saved_film(r.id, m.files[0].size()) != m.files[0]) {
      vzm_uninit();
      state.SkipWithError("the resumed download is not the served file");
      return;
    }
    vzm_uninit();
    state.counters["kills"] = r.kills;
    state.counters["s_per_round"] = seconds / std::max(1, r.kills);
  }
}

// A finished film read back as the player reads it, through the manager by task id in 64 KiB
// pieces from start to end: a saved film (block mode: each piece through the block index its
// resume file keeps, the index read once when the file opens) and a LAN download of the same
// film (a plain file read in order), beside pread of the plain file in the same pieces. The
// films are downloaded from nginx once, before the timed reads; the page cache holds them.
struct SavedFilms {
  vzmtest::Manager m;
  uint32_t saved = 0, lan = 0;
  std::string error;
  SavedFilms() {
    if (!m.serve({size_t(benchfiles::bench_size(256))})) {
      error = "nginx did not start";
      return;
    }
    if (m.start(true) != 0) {
      error = "the manager did not start";
      return;
    }
    if (m.create(0, 0, &saved) != 0) error = "the saved film's creation failed";
    const std::string url = m.url(0, 0) + "?lan";
    const std::string name = "lan.bin";
    const std::string cid = "0123456789ABCDEF0123456789ABCDEF01234567";
    vzm_create_task_param p{};
    p._task_type = DT_TASK_TYPE_LAN;
    p._url = url.c_str();
    p._url_len = uint32_t(url.size());
    p._file_name = name.c_str();
    p._file_name_len = uint32_t(name.size());
    p._cid = cid.c_str();
    p._file_size = m.files[0].size();
    if (error.empty() && vzm_create_task(&p, &lan) != 0)
      error = "the LAN download's creation failed";
    for (uint32_t task : {saved, lan})
      if (error.empty() && !m.wait_state(task, DT_TASK_STATE_FINISHED, 600))
        error = "a download did not finish";
    if (error.empty() && !vzmtest::kept_in_block_mode(m.dl.file("f0.bin")))
      error = "the saved film is not in block mode";
  }
  ~SavedFilms() { vzm_uninit(); }
};

SavedFilms &saved_films() {
  static std::unique_ptr<SavedFilms> f;
  if (!f) f = std::make_unique<SavedFilms>();
  return *f;
}

constexpr uint64_t kPiece = 64 << 10;

void read_through_manager(benchmark::State &state, bool block_mode) {
  SavedFilms &f = saved_films();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const uint32_t id = block_mode ? f.saved : f.lan;
  const uint64_t size = f.m.files[0].size();
  std::string piece(kPiece, '\0');
  double first_read = 0;
  for (auto _ : state) {
    for (uint64_t at = 0; at < size; at += kPiece) {
      const uint64_t n = std::min(kPiece, size - at);
      const auto t0 = std::chrono::steady_clock::now();
      if (vzm_read_vod_file(id, at, n, piece.data(), 500) != 0) {
        state.SkipWithError("a read failed");
        break;
      }
      if (at == 0)
        first_read += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (piece.compare(0, n, f.m.files[0], at, n) != 0) {
        state.SkipWithError("a read differs from the film");
        break;
      }
    }
    vzm_stop_vod_task(id);  // closes the file: the next pass opens it (and reads its index) again
  }
  state.counters["open_and_first_read_us"] = first_read * 1e6 / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

void BM_SavedFilmReadThroughTheManager(benchmark::State &state) {
  read_through_manager(state, true);
}
void BM_LanFileReadThroughTheManager(benchmark::State &state) {
  read_through_manager(state, false);
}
void BM_PreadOfThePlainFile(benchmark::State &state) {
  SavedFilms &f = saved_films();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const uint64_t size = f.m.files[0].size();
  std::string piece(kPiece, '\0');
  for (auto _ : state) {
    const int fd = open(f.m.dl.file("lan.bin").c_str(), O_RDONLY | O_CLOEXEC);
    for (uint64_t at = 0; fd >= 0 && at < size; at += kPiece) {
      const uint64_t n = std::min(kPiece, size - at);
      if (pread(fd, piece.data(), n, off_t(at)) != ssize_t(n) ||
          piece.compare(0, n, f.m.files[0], at, n) != 0) {
        state.SkipWithError("a read differs from the film");
        break;
      }
    }
    if (fd < 0) state.SkipWithError("the LAN download's file is missing");
    if (fd >= 0) close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

BENCHMARK(BM_ManagerQueue)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Aria2cQueue)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ManagerCrashRounds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SavedFilmReadThroughTheManager)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LanFileReadThroughTheManager)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreadOfThePlainFile)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
