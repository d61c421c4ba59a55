// Helpers of the loopback socket benchmarks: a connected 127.0.0.1 TCP pair, a counter one
// thread waits on, and the plain blocking pair every socket benchmark is compared against.
// Header only: its users link Google Benchmark themselves.
#pragma once
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qv_bench {

// A connected TCP pair on 127.0.0.1 (blocking); false when the machine refuses.
inline bool make_loopback_pair(int fds[2]) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len) == 0;
  fds[0] = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && fds[0] >= 0 && connect(fds[0], reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  fds[1] = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (listener >= 0) close(listener);
  return ok && fds[1] >= 0;
}

// A counter one thread waits on until another has moved it far enough.
struct Progress {
  std::mutex lock;
  std::condition_variable cond;
  uint64_t value = 0;
  void add(uint64_t n) {
    std::lock_guard<std::mutex> guard(lock);
    value += n;
    cond.notify_all();
  }
  // The value once it has reached the target.
  uint64_t wait_for(uint64_t target) {
    std::unique_lock<std::mutex> guard(lock);
    cond.wait(guard, [&] { return value >= target; });
    return value;
  }
};

// The reference: a sender thread with blocking send() of chunk bytes and the benchmark thread
// with blocking recv() of up to chunk bytes, per_iteration bytes each iteration.
inline void run_plain_blocking_pair(benchmark::State &state, uint64_t per_iteration,
                                    uint32_t chunk) {
  int fds[2];
  if (!make_loopback_pair(fds)) {
    state.SkipWithError("no loopback pair");
    return;
  }
  std::vector<char> out(chunk, 'p');
  std::vector<char> in(chunk);
  Progress requested;
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    uint64_t sent = 0;
    for (;;) {
      uint64_t target = requested.wait_for(sent + 1);
      if (stop.load()) return;
      while (sent < target) {
        ssize_t n = send(fds[0], out.data(), chunk, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<uint64_t>(n);
      }
    }
  });
  uint64_t received = 0;
  uint64_t goal = 0;
  for (auto _ : state) {
    goal += per_iteration;
    requested.add(per_iteration);
    while (received < goal) {
      ssize_t n = recv(fds[1], in.data(), chunk, 0);
      if (n <= 0) break;
      received += static_cast<uint64_t>(n);
    }
  }
  stop = true;
  requested.add(1);
  shutdown(fds[0], SHUT_RDWR);
  sender.join();
  close(fds[0]);
  close(fds[1]);
  state.SetBytesProcessed(static_cast<int64_t>(received));
}

}  // namespace qv_bench
