// A download taken through the pipe contract: a file of LUMBRA_BENCH_MIB MiB (default 256) handed
// to a data manager with pi_put_data in 16 KiB units, in order, each block verified against hub
// hashes and written through the file managers (resume file kept), beside OpenSSL's SHA-1 over
// the same bytes and plain pwrite loops writing the same units, in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../tests/task_driver.h"
#include "bench_files.h"
#include "connect_manager/pipe_interface.h"
#include "data_manager/data_manager.h"

namespace {

uint64_t bench_size() {
  return benchfiles::bench_size(256);
}

const std::string &source() {
  static const std::string s = dmdrive::make_source(bench_size(), 7);
  return s;
}

std::string hub_hashes() {
  uint32_t bs = compute_block_size(bench_size());
  std::string out;
  unsigned char d[SHA_DIGEST_LENGTH];
  for (uint64_t at = 0; at < source().size(); at += bs) {
    uint64_t n = std::min<uint64_t>(bs, source().size() - at);
    SHA1(reinterpret_cast<const unsigned char *>(source().data() + at), n, d);
    out.append(reinterpret_cast<char *>(d), SHA_DIGEST_LENGTH);
  }
  return out;
}

bool same_as_source(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::string back(source().size(), '\0');
  size_t done = 0;
  while (done < back.size()) {
    ssize_t n = pread(fd, &back[done], back.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  char extra;
  bool longer = pread(fd, &extra, 1, static_cast<off_t>(done)) == 1;
  close(fd);
  return done == back.size() && !longer && back == source();
}

struct Feed {
  DATA_MANAGER dm;
  PIPE_INFO pipe;
  PIPE_INTERFACE iface;
  RESOURCE resource;
  std::string dir;
  std::string hashes;
  uint32_t next = 0;
  uint32_t units = 0;
  uint32_t timer = 0;
  uint32_t pass_timer = 0;
  int32_t status = DM_STATUS_RUNNING;
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;
};

void end(Feed *f, int32_t status) {
  if (f->timer != 0) cancel_timer(f->timer);
  if (f->pass_timer != 0) cancel_timer(f->pass_timer);
  f->timer = f->pass_timer = 0;
  std::lock_guard<std::mutex> guard(f->lock);
  f->status = status;
  f->done = true;
  f->cond.notify_all();
}

// Puts units until the pool has no buffer, then waits for the next tick.
void pump(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  if (err == MSG_CANCELLED) return;
  auto *f = reinterpret_cast<Feed *>(info->_user_data);
  if (f->done) return;
  int32_t status = dm_get_status_code(&f->dm);
  static uint32_t ticks = 0;
  if (getenv("BENCH_DEBUG") != nullptr && ++ticks % 500 == 0)
    fprintf(
        stderr,
        "name %s path %s tmp %p pend %u next %u status %d raw %d recv %u written %u checked %u\n",
        f->dm._file._name, f->dm._file._path, (void *)f->dm._file._tmp_file,
        list_size(&f->dm._file._pending_writes), f->next, status, f->dm._status,
        range_list_get_total_num(&f->dm._file._receiver._received_ranges),
        range_list_get_total_num(&f->dm._file._written_ranges),
        range_list_get_total_num(&f->dm._file._checked_ranges));
  if (status != DM_STATUS_RUNNING) {
    end(f, status);
    return;
  }
  const std::string &s = source();
  while (f->next < f->units) {
    char *buffer = nullptr;
    uint32_t length = dmdrive::kUnit;
    if (pi_get_data_buffer(&f->pipe, &buffer, &length) != 0) return;
    uint64_t at = static_cast<uint64_t>(f->next) * dmdrive::kUnit;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(dmdrive::kUnit, s.size() - at));
    memcpy(buffer, s.data() + at, n);
    RANGE r{f->next, 1};
    pi_put_data(&f->pipe, &r, &buffer, n, length, &f->resource);
    ++f->next;
  }
}

// The task's pass once a second: among other things it retries a block check that found the pool
// empty (the feed above takes every buffer the pool has while the disk lags), without which the
// data manager would wait for the retry for ever.
void pass(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  if (err == MSG_CANCELLED) return;
  auto *f = reinterpret_cast<Feed *>(info->_user_data);
  if (!f->done) dm_handle_extra_things(&f->dm);
}

int32_t start(void *arg) {
  auto *f = static_cast<Feed *>(arg);
  build_globla_pipe_function_table();
  dm_init_data_manager(&f->dm, f);
  dm_set_file_info(&f->dm, "bench.bin", (f->dir + "/").c_str(), "", "");
  f->dm._only_origin = 0;
  dm_set_hub_return_info(&f->dm, 0, reinterpret_cast<const uint8_t *>(f->hashes.data()),
                         static_cast<uint32_t>(f->hashes.size() / 20),
                         compute_block_size(bench_size()), bench_size());
  init_resource_info(&f->resource, RESOURCE_KIND_HTTP);
  init_pipe_info(&f->pipe, PIPE_KIND_HTTP, &f->resource, &f->dm);
  pi_init_pipe_interface(&f->iface, PIPE_OWNER_DATA_MANAGER, PIPE_FILE_INDEX_SINGLE, &f->dm,
                         pft_get_common_pipe_function_table());
  dp_set_pipe_interface(&f->pipe, &f->iface);
  f->units = compute_unit_num(bench_size());
  QV_CHECK_VALUE(start_timer(pass, -1, 1000, 0, reinterpret_cast<uintptr_t>(f), &f->pass_timer));
  return start_timer(pump, -1, 1, 0, reinterpret_cast<uintptr_t>(f), &f->timer);
}

int32_t stop(void *arg) {
  auto *f = static_cast<Feed *>(arg);
  uninit_pipe_info(&f->pipe);
  dm_unit_data_manager(&f->dm);
  return 0;
}

void engine(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto *f = new Feed;  // kept: a cancelled timer may still call back once
    f->dir = benchfiles::make_dir();
    f->hashes = hub_hashes();
    state.ResumeTiming();
    post_message_from_other_thread(start, f);
    {
      std::unique_lock<std::mutex> guard(f->lock);
      if (!f->cond.wait_for(guard, std::chrono::minutes(10), [&] { return f->done; })) {
        state.SkipWithError("the download did not end");
        return;  // the record stays with the frame
      }
    }
    state.PauseTiming();
    if (f->status != DM_STATUS_SUCCESS) state.SkipWithError("the download failed");
    if (!same_as_source(f->dir + "/bench.bin")) state.SkipWithError("the file differs");
    post_message_from_other_thread(stop, f);
    qv_delete_dir(f->dir.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench_size()));
}

void openssl_sha1(benchmark::State &state) {
  unsigned char d[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA1(reinterpret_cast<const unsigned char *>(source().data()), source().size(), d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench_size()));
}

// pwrite of every 16 KiB unit into a preallocated file; flush_every: fsync after that many bytes
// (0: only at the end); with_sha1: each block hashed by OpenSSL before its units are written.
void plain_pwrite(benchmark::State &state, uint64_t flush_every, bool with_sha1) {
  uint32_t bs = compute_block_size(bench_size());
  benchfiles::time_preallocated_writes(state, bench_size(), [&](int fd) {
    const std::string &s = source();
    unsigned char d[SHA_DIGEST_LENGTH];
    for (uint64_t at = 0; at < s.size(); at += dmdrive::kUnit) {
      if (with_sha1 && at % bs == 0) {
        SHA1(reinterpret_cast<const unsigned char *>(s.data() + at),
             std::min<uint64_t>(bs, s.size() - at), d);
        benchmark::DoNotOptimize(d);
      }
      size_t n = std::min<uint64_t>(dmdrive::kUnit, s.size() - at);
      if (pwrite(fd, s.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
        state.SkipWithError("pwrite failed");
        break;
      }
      if (flush_every != 0 && (at + n) % flush_every == 0) fsync(fd);
    }
  });
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (dmdrive::start_engine() != 0) return 1;
  source();
  auto once = [](benchmark::internal::Benchmark *b) {
    b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  once(benchmark::RegisterBenchmark("data_manager/pi_put_data_verified_written", engine));
  once(benchmark::RegisterBenchmark("reference/openssl_sha1", openssl_sha1));
  once(benchmark::RegisterBenchmark("reference/pwrite_preallocated", plain_pwrite, 0, false));
  once(benchmark::RegisterBenchmark("reference/sha1_and_pwrite_fsync_per_mib", plain_pwrite,
                                    1ull << 20, true));
  benchmark::RunSpecifiedBenchmarks();
  dmdrive::stop_engine();
  benchmark::Shutdown();
  return 0;
}
