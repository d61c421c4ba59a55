// A waited vzm_ call's round trip to the manager thread (vzm_set_task_state_changed_callback:
// argument checks, post, run, answer; no file is written), beside a plain call queue of a mutex and a condition variable served by
// one thread, in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vzm/vz_task_manager.h"

namespace {

void on_state(uint32_t, const vzm_task_info *) {}

void BM_VzmWaitedCall(benchmark::State &state) {
  char pattern[] = "/tmp/vzm_bench_XXXXXX";
  std::string dir = mkdtemp(pattern);
  if (vzm_init(dir.c_str(), uint32_t(dir.size())) != 0) {
    state.SkipWithError("vzm_init failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(vzm_set_task_state_changed_callback(on_state));
  }
  vzm_uninit();
  std::string cmd = "rm -rf " + dir;
  if (system(cmd.c_str()) != 0) state.SkipWithError("clean-up failed");
}
BENCHMARK(BM_VzmWaitedCall);

// The reference: one worker thread, a deque of calls under a mutex, a condition variable each
// way.
class CallQueue {
 public:
  CallQueue() : worker_([this] { serve(); }) {}
  ~CallQueue() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    cond_.notify_one();
    worker_.join();
  }
  int32_t call(std::function<int32_t()> fn) {
    std::mutex done_lock;
    std::condition_variable done_cond;
    bool done = false;
    int32_t result = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      queue_.push_back([&] {
        result = fn();
        std::lock_guard<std::mutex> g(done_lock);
        done = true;
        done_cond.notify_one();
      });
    }
    cond_.notify_one();
    std::unique_lock<std::mutex> g(done_lock);
    done_cond.wait(g, [&] { return done; });
    return result;
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      cond_.wait(guard, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      guard.unlock();
      job();
      guard.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread worker_;
};

void BM_MutexCondCallQueue(benchmark::State &state) {
  CallQueue queue;
  int32_t setting = 0;
  int32_t n = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue.call([&] {
      setting = n;
      return 0;
    }));
    n = n % 200 + 1;
  }
}
BENCHMARK(BM_MutexCondCallQueue);

}  // namespace

BENCHMARK_MAIN();
