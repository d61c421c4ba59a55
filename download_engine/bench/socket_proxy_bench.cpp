// 1 GiB over loopback TCP through the socket proxy, beside the frame's own socket operations and
// a plain blocking socket pair, in one run.
//
// Each benchmark moves 4 iterations of 256 MiB from one socket of a connected 127.0.0.1 pair to
// the other, in sends of 256 KiB and receives of up to 256 KiB:
// - BM_PlainBlockingPair: a sender thread with blocking send() and the benchmark thread with
//   blocking recv(), the reference;
// - BM_FrameSocketOps: both sockets driven by the frame with OP_SEND and one-shot OP_RECV
//   messages, each posted again from its own completion callback on the frame thread;
// - BM_SocketProxy: the same chains through socket_proxy_send and socket_proxy_uncomplete_recv
//   (no speed limit), which go through the speed limiter's queues and the proxy's records.
// The figure to compare is bytes_per_second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/msg.h"
#include "common/qv_os.h"
#include "common/settings.h"
#include "interface/qv_socket.h"
#include "loopback_bench.h"
#include "socket_proxy/socket_proxy.h"

namespace {

constexpr uint64_t kPerIteration = 256u << 20;
constexpr int kIterations = 4;  // 1 GiB
constexpr uint32_t kChunk = 256u << 10;

using qv_bench::Progress;

void BM_PlainBlockingPair(benchmark::State &state) {
  qv_bench::run_plain_blocking_pair(state, kPerIteration, kChunk);
}
BENCHMARK(BM_PlainBlockingPair)
    ->Iterations(kIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The frame-side chains; everything below runs on the frame thread.
struct Run {
  bool proxy = false;
  int32_t sender = -1;
  int32_t receiver = -1;
  std::vector<char> out = std::vector<char>(kChunk, 'r');
  std::vector<char> in = std::vector<char>(kChunk);
  uint64_t send_goal = 0;
  uint64_t sent = 0;
  bool sending = false;
  bool receiving = false;
  Progress received;
  int32_t error = 0;
};
Run *g_run = nullptr;

void post_send(void);
void post_recv(void);

void fail(int32_t err) {
  if (err == MSG_CANCELLED) return;  // the end of the run
  g_run->error = err;
  g_run->received.add(UINT64_MAX / 2);
}

void sent(int32_t err, uint32_t bytes) {
  g_run->sending = false;
  if (err != 0) return fail(err);
  g_run->sent += bytes;
  if (g_run->sent < g_run->send_goal) post_send();
}

void received(int32_t err, uint32_t bytes) {
  g_run->receiving = false;
  if (err != 0) return fail(err);
  g_run->received.add(bytes);
  post_recv();
}

void on_frame_sent(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  sent(err, static_cast<OP_PARA_CONNSOCK_RW *>(info->_operation_parameter)->_op_count);
}

void on_frame_received(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  received(err, static_cast<OP_PARA_CONNSOCK_RW *>(info->_operation_parameter)->_op_count);
}

int32_t on_proxy_sent(int32_t err, uint32_t, char *, uint32_t bytes, void *) {
  sent(err, bytes);
  return 0;
}

int32_t on_proxy_received(int32_t err, uint32_t, char *, uint32_t bytes, void *) {
  received(err, bytes);
  return 0;
}

void post_send(void) {
  int32_t ret;
  if (g_run->proxy) {
    ret = socket_proxy_send(g_run->sender, g_run->out.data(), kChunk, on_proxy_sent, nullptr);
  } else {
    OP_PARA_CONNSOCK_RW rw{g_run->out.data(), kChunk, 0, 0};
    MSG_INFO info{static_cast<uintptr_t>(g_run->sender),
                  MSG_INFO_CHECK_WORD,
                  DEVICE_SOCKET_TCP,
                  OP_SEND,
                  0,
                  &rw,
                  0};
    ret = post_message(&info, on_frame_sent, 1, MSG_TIMEOUT_INFINITE, nullptr);
  }
  if (ret == 0) {
    g_run->sending = true;
  } else {
    fail(ret);
  }
}

void post_recv(void) {
  int32_t ret;
  if (g_run->proxy) {
    ret = socket_proxy_uncomplete_recv(g_run->receiver, g_run->in.data(), kChunk, on_proxy_received,
                                       nullptr);
  } else {
    OP_PARA_CONNSOCK_RW rw{g_run->in.data(), kChunk, 0, 1};
    MSG_INFO info{static_cast<uintptr_t>(g_run->receiver),
                  MSG_INFO_CHECK_WORD,
                  DEVICE_SOCKET_TCP,
                  OP_RECV,
                  0,
                  &rw,
                  0};
    ret = post_message(&info, on_frame_received, 1, MSG_TIMEOUT_INFINITE, nullptr);
  }
  if (ret == 0) {
    g_run->receiving = true;
  } else {
    fail(ret);
  }
}

int32_t send_more(void *) {
  g_run->send_goal += kPerIteration;
  if (!g_run->sending) post_send();
  if (!g_run->receiving) post_recv();
  return 0;
}

int32_t cancel_all(void *arg) {
  cancel_message_by_device_id(static_cast<uintptr_t>(g_run->receiver), DEVICE_SOCKET_TCP);
  cancel_message_by_device_id(static_cast<uintptr_t>(g_run->sender), DEVICE_SOCKET_TCP);
  static_cast<Progress *>(arg)->add(1);
  return 0;
}

int32_t start_proxy(void *) {
  return init_socket_proxy_module();
}

int32_t stop_proxy(void *) {
  return uninit_socket_proxy_module();
}

void run_frame(benchmark::State &state, bool proxy) {
  int fds[2];
  if (vz_os_init() != 0 || settings_initialize() != 0 || !qv_bench::make_loopback_pair(fds)) {
    state.SkipWithError("no loopback pair");
    return;
  }
  Run run;
  run.proxy = proxy;
  g_run = &run;
  for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  run.sender = fds[0];
  run.receiver = fds[1];
  if (start_asyn_frame(start_proxy, nullptr, stop_proxy, nullptr) != 0) {
    state.SkipWithError("frame did not start");
    return;
  }
  uint64_t goal = 0;
  for (auto _ : state) {
    goal += kPerIteration;
    post_message_from_other_thread(send_more, nullptr);
    run.received.wait_for(goal);
  }
  Progress cancelled;
  post_message_from_other_thread(cancel_all, &cancelled);
  cancelled.wait_for(1);
  stop_asyn_frame();
  close(fds[0]);
  close(fds[1]);
  if (run.error != 0) state.SkipWithError("a socket operation failed");
  state.SetBytesProcessed(static_cast<int64_t>(run.received.wait_for(0)));
  g_run = nullptr;
  settings_uninitialize();
  vz_os_uninit();
}

void BM_FrameSocketOps(benchmark::State &state) {
  run_frame(state, false);
}
BENCHMARK(BM_FrameSocketOps)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SocketProxy(benchmark::State &state) {
  run_frame(state, true);
}
BENCHMARK(BM_SocketProxy)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
