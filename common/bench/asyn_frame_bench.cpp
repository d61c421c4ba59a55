// The asynchronous frame beside what it competes with:
// - calls posted from another thread and run on the frame thread, beside a plain queue of
//   function calls under a mutex and a condition variable with one consumer thread (unbounded,
//   and bounded to the frame's 16 calls in flight): as many as one thread can post, and one at a
//   time with the poster waiting for each call's answer (how the engine's API calls the engine);
// - arming and cancelling timers on the timing wheel, beside a binary-heap timer with a position
//   index (cancel in O(log n)), both holding 10,000 armed timers, with timeouts up to 1 s and up
//   to 60 s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/simple_event.h"
#include "asyn_frame/timer.h"
#include "common/list.h"
#include "common/qv_os.h"

namespace {

std::atomic<uint64_t> g_ran{0};

int32_t count_call(void *) {
  g_ran.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void wait_until_ran(uint64_t target) {
  while (g_ran.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

void BM_FramePostedCalls(benchmark::State &state) {
  vz_os_init();
  if (start_asyn_frame(nullptr, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("frame did not start");
    return;
  }
  g_ran = 0;
  uint64_t posted = 0;
  for (auto _ : state) {
    post_message_from_other_thread(count_call, nullptr);
    ++posted;
  }
  wait_until_ran(posted);
  stop_asyn_frame();
  state.SetItemsProcessed(static_cast<int64_t>(posted));
}
BENCHMARK(BM_FramePostedCalls)->UseRealTime();

// A plain queue of calls: a mutex, a condition variable and one consumer thread.
class CvCallQueue {
 public:
  explicit CvCallQueue(size_t bound) : bound_(bound), consumer_([this] { run(); }) {}
  ~CvCallQueue() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    not_empty_.notify_one();
    consumer_.join();
  }
  void post(int32_t (*fn)(void *), void *arg) {
    std::unique_lock<std::mutex> guard(lock_);
    not_full_.wait(guard, [this] { return bound_ == 0 || calls_.size() < bound_; });
    calls_.push_back({fn, arg});
    guard.unlock();
    not_empty_.notify_one();
  }

 private:
  struct Call {
    int32_t (*fn)(void *);
    void *arg;
  };
  void run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      not_empty_.wait(guard, [this] { return stop_ || !calls_.empty(); });
      if (calls_.empty()) return;
      Call call = calls_.front();
      calls_.pop_front();
      guard.unlock();
      not_full_.notify_one();
      call.fn(call.arg);
      guard.lock();
    }
  }
  size_t bound_;
  std::mutex lock_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Call> calls_;
  bool stop_ = false;
  std::thread consumer_;
};

void BM_CvQueuePostedCalls(benchmark::State &state) {
  g_ran = 0;
  uint64_t posted = 0;
  {
    CvCallQueue queue(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
      queue.post(count_call, nullptr);
      ++posted;
    }
    wait_until_ran(posted);
  }
  state.SetItemsProcessed(static_cast<int64_t>(posted));
}
BENCHMARK(BM_CvQueuePostedCalls)->Arg(0)->Arg(16)->ArgName("bound")->UseRealTime();

int32_t answer_call(void *arg) {
  signal_sevent_handle(static_cast<SEVENT *>(arg));
  return 0;
}

// Post a call and wait for its answer, one at a time.
void BM_FrameRoundTrip(benchmark::State &state) {
  vz_os_init();
  if (start_asyn_frame(nullptr, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("frame did not start");
    return;
  }
  SEVENT answered;
  init_simple_event(&answered);
  for (auto _ : state) {
    post_message_from_other_thread(answer_call, &answered);
    wait_sevent_handle(&answered);
  }
  stop_asyn_frame();
  uninit_simple_event(&answered);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameRoundTrip)->UseRealTime();

void BM_CvQueueRoundTrip(benchmark::State &state) {
  vz_os_init();
  SEVENT answered;
  init_simple_event(&answered);
  {
    CvCallQueue queue(0);
    for (auto _ : state) {
      queue.post(answer_call, &answered);
      wait_sevent_handle(&answered);
    }
  }
  uninit_simple_event(&answered);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CvQueueRoundTrip)->UseRealTime();

constexpr size_t kArmed = 10000;

std::vector<uint32_t> random_timeouts(size_t n, uint32_t longest) {
  std::mt19937 rng(42);
  std::vector<uint32_t> out(n);
  for (uint32_t &t : out) t = 10 + rng() % longest;
  return out;
}

uint32_t g_bench_now = 0;
int32_t bench_clock(uint32_t *now) {
  *now = g_bench_now;
  return 0;
}

// Cancels the oldest timer and arms it again, with kArmed timers armed throughout.
void BM_WheelArmAndCancel(benchmark::State &state) {
  vz_os_init();
  TIMER_WHEEL wheel;
  timer_wheel_init(&wheel, bench_clock);
  std::vector<uint32_t> timeouts = random_timeouts(4096, static_cast<uint32_t>(state.range(0)));
  std::vector<TIMER_ENTRY> entries(kArmed);
  for (size_t i = 0; i < kArmed; ++i) {
    timer_wheel_put(&wheel, timeouts[i % timeouts.size()], &entries[i], &entries[i]);
  }
  size_t next = 0;
  for (auto _ : state) {
    TIMER_ENTRY &e = entries[next];
    timer_wheel_remove(&wheel, &e);
    timer_wheel_put(&wheel, timeouts[next % timeouts.size()], &e, &e);
    next = next + 1 == kArmed ? 0 : next + 1;
  }
  timer_wheel_uninit(&wheel);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WheelArmAndCancel)->Arg(1000)->Arg(60000)->ArgName("longest_ms");

// A binary min-heap of deadlines whose entries know their position, as event loops keep them.
class HeapTimers {
 public:
  struct Timer {
    uint64_t deadline;
    size_t index;
  };
  void add(Timer *t) {
    t->index = heap_.size();
    heap_.push_back(t);
    up(t->index);
  }
  void cancel(Timer *t) {
    size_t i = t->index;
    Timer *last = heap_.back();
    heap_.pop_back();
    if (last == t) return;
    heap_[i] = last;
    last->index = i;
    up(i);
    down(last->index);
  }

 private:
  void swap(size_t a, size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->index = a;
    heap_[b]->index = b;
  }
  void up(size_t i) {
    while (i > 0) {
      size_t p = (i - 1) / 2;
      if (heap_[p]->deadline <= heap_[i]->deadline) return;
      swap(p, i);
      i = p;
    }
  }
  void down(size_t i) {
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, m = i;
      if (l < heap_.size() && heap_[l]->deadline < heap_[m]->deadline) m = l;
      if (r < heap_.size() && heap_[r]->deadline < heap_[m]->deadline) m = r;
      if (m == i) return;
      swap(i, m);
      i = m;
    }
  }
  std::vector<Timer *> heap_;
};

void BM_HeapArmAndCancel(benchmark::State &state) {
  HeapTimers heap;
  std::vector<uint32_t> timeouts = random_timeouts(4096, static_cast<uint32_t>(state.range(0)));
  std::vector<HeapTimers::Timer> timers(kArmed);
  for (size_t i = 0; i < kArmed; ++i) {
    timers[i].deadline = timeouts[i % timeouts.size()];
    heap.add(&timers[i]);
  }
  size_t next = 0;
  for (auto _ : state) {
    HeapTimers::Timer &t = timers[next];
    heap.cancel(&t);
    t.deadline = timeouts[next % timeouts.size()];
    heap.add(&t);
    next = next + 1 == kArmed ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeapArmAndCancel)->Arg(1000)->Arg(60000)->ArgName("longest_ms");

}  // namespace

BENCHMARK_MAIN();
