// Downloading 512 MiB (LUMBRA_BENCH_MIB to change it) from pyftpdlib on 127.0.0.1: through one
// FTP data pipe on the frame, each hand-over written at its offset with the base library's
// file layer (qv_pwrite, which flushes every write to the disk as the file layer requires),
// beside curl fetching the same URL into the same folder. The folder is a temporary one under
// the current folder (the repository's disk); the server's file lies there too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include "../../testing/src/ftp_servers.cpp"
#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/dns_reactor.h"
#include "asyn_frame/fs_reactor.h"
#include "asyn_frame/socket_reactor.h"
#include "bench_files.h"
#include "common/qv_os.h"
#include "common/range.h"
#include "common/settings.h"
#include "data_manager/data_buffer_pool.h"
#include "ftp_data_pipe/ftp_data_pipe.h"
#include "interface/qv_file.h"
#include "socket_proxy/socket_proxy.h"

namespace {

uint64_t bench_size() {
  return benchfiles::bench_size(512);
}

struct Setup {
  std::string dir;
  qvtest::PyFtpServer server;
  bool ok = false;
  Setup() {
    char tmpl[] = "./qv-ftp-bench-XXXXXX";
    dir = mkdtemp(tmpl) != nullptr ? std::string(tmpl) : ".";
    char real[4096];
    if (realpath(dir.c_str(), real) != nullptr) dir = real;
    benchfiles::write_random_file(dir + "/source.bin", bench_size(), 3);
    ok = server.start(dir);
    if (ok) ok = vz_os_init() == 0 && settings_initialize() == 0 && init_range_module() == 0;
    if (ok) {
      set_frame_reactor(FRAME_REACTOR_SOCKET, &g_socket_frame_reactor);
      set_frame_reactor(FRAME_REACTOR_FS, &g_fs_frame_reactor);
      set_frame_reactor(FRAME_REACTOR_DNS, &g_dns_frame_reactor);
      ok = start_asyn_frame(
               [](void *) {
                 int32_t ret = init_socket_proxy_module();
                 if (ret == 0) ret = dm_data_buffer_init();
                 if (ret == 0) ret = init_ftp_pipe_module();
                 return ret;
               },
               nullptr,
               [](void *) {
                 uninit_ftp_pipe_module();
                 dm_data_buffer_unint();
                 return uninit_socket_proxy_module();
               },
               nullptr) == 0;
    }
  }
  ~Setup() {
    server.stop();
    stop_asyn_frame();
    uninit_range_module();
    settings_uninitialize();
    vz_os_uninit();
    qv_delete_dir(dir.c_str());
  }
};

Setup &setup() {
  static Setup s;
  return s;
}

// The pipe's owner: writes every hand-over at its offset and says when the pipe is done.
struct Owner {
  int32_t fd = -1;
  uint64_t size = 0;
  int32_t result = 1;
  FTP_RESOURCE *resource = nullptr;
  FTP_PIPE *pipe = nullptr;
  PIPE_INTERFACE iface{};
  PIPE_FUNCTION_TABLE table{};
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;

  static Owner *of(PIPE_INFO *p) { return static_cast<Owner *>(p->_interface->_owner); }
  void finish(int32_t r) {
    std::lock_guard<std::mutex> guard(lock);
    result = r;
    done = true;
    cond.notify_all();
  }
};

void watch(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  auto *o = reinterpret_cast<Owner *>(info->_user_data);
  if (err == MSG_CANCELLED || o->done) return;
  if (o->pipe->_data_pipe._state == PIPE_STATE_FAILED) o->finish(o->pipe->_last_error);
}

int32_t start_pipe(void *arg) {
  auto *o = static_cast<Owner *>(arg);
  std::string url = setup().server.url("/source.bin");
  int32_t ret = ftp_resource_create(url.data(), static_cast<uint32_t>(url.size()), 1, &o->resource);
  if (ret == 0) ret = ftp_pipe_create(o, o->resource, &o->pipe);
  if (ret != 0) {
    o->finish(ret);
    return 0;
  }
  o->table._get_file_size = [](PIPE_INFO *p) { return Owner::of(p)->size; };
  o->table._set_file_size = [](PIPE_INFO *p, uint64_t s) {
    Owner::of(p)->size = s;
    return 0;
  };
  o->table._get_data_buffer = [](PIPE_INFO *, char **b, uint32_t *l) {
    return dm_get_buffer_from_data_buffer(l, b);
  };
  o->table._free_data_buffer = [](PIPE_INFO *, char **b, uint32_t l) {
    return dm_free_buffer_to_data_buffer(l, b);
  };
  o->table._put_data = [](PIPE_INFO *p, const RANGE *r, char **b, uint32_t n, uint32_t l,
                          RESOURCE *) {
    uint32_t written = 0;
    int32_t ret = qv_pwrite(Owner::of(p)->fd, *b, n, get_data_pos_from_index(r->index), &written);
    dm_free_buffer_to_data_buffer(l, b);
    return ret != 0 || written != n ? -1 : 0;
  };
  o->table._notify_dispatch_data_finish = [](PIPE_INFO *p) {
    if (dp_get_uncomplete_ranges_list_size(p) == 0) Owner::of(p)->finish(0);
    return 0;
  };
  pi_init_pipe_interface(&o->iface, 1, PIPE_FILE_INDEX_SINGLE, o, &o->table);
  dp_set_pipe_interface(&o->pipe->_data_pipe, &o->iface);
  RANGE all{0, static_cast<uint32_t>((bench_size() + 16383) / 16384)};
  ret = ftp_pipe_change_ranges(o->pipe, &all);
  if (ret == 0) ret = ftp_pipe_open(o->pipe);
  if (ret == 0) ret = start_timer(watch, -1, 100, 0, reinterpret_cast<uintptr_t>(o), nullptr);
  if (ret != 0) o->finish(ret);
  return 0;
}

int32_t stop_pipe(void *arg) {
  auto *o = static_cast<Owner *>(arg);
  if (o->pipe != nullptr) ftp_pipe_close(o->pipe);
  return 0;
}

void BM_FtpPipe(benchmark::State &state) {
  if (!setup().ok) {
    state.SkipWithError("pyftpdlib or the frame did not start");
    return;
  }
  const std::string out = setup().dir + "/pipe.bin";
  for (auto _ : state) {
    Owner o;
    o.fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    post_message_from_other_thread(start_pipe, &o);
    {
      std::unique_lock<std::mutex> guard(o.lock);
      o.cond.wait(guard, [&] { return o.done; });
    }
    post_message_from_other_thread(stop_pipe, &o);
    usleep(200 * 1000);  // the close ends on the frame; the resource is kept for the process
    close(o.fd);
    if (o.result != 0) state.SkipWithError("the pipe failed");
    unlink(out.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench_size()));
}

void BM_Curl(benchmark::State &state) {
  if (!setup().ok) {
    state.SkipWithError("pyftpdlib did not start");
    return;
  }
  const std::string out = setup().dir + "/curl.bin";
  const std::string command =
      "curl -s -o '" + out + "' '" + setup().server.url("/source.bin") + "'";
  for (auto _ : state) {
    if (system(command.c_str()) != 0) state.SkipWithError("curl failed");
    unlink(out.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench_size()));
}

BENCHMARK(BM_FtpPipe)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
