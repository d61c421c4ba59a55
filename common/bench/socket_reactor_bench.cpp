// Loopback TCP throughput through the socket reactor beside a plain blocking socket pair.
//
// Each iteration moves 16 MiB from one socket of a connected 127.0.0.1 pair to the other, in
// sends of 256 KiB:
// - BM_PlainBlockingPair: a sender thread with blocking send() and the benchmark thread with
//   blocking recv() of up to 256 KiB, the reference;
// - BM_SocketReactor: both sockets non-blocking and driven by the frame: a chain of 256 KiB
//   sends (OP_SEND) on one and of one-shot receives of up to 256 KiB (OP_RECV) on the other, each
//   posted again from its own completion callback on the frame thread.
// The figure to compare is bytes_per_second; the ratio is the reactor's over the plain pair's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/msg.h"
#include "common/qv_os.h"
#include "interface/qv_socket.h"
#include "loopback_bench.h"

namespace {

constexpr uint64_t kPerIteration = 16u << 20;
constexpr uint32_t kChunk = 256u << 10;

using qv_bench::Progress;

void BM_PlainBlockingPair(benchmark::State &state) {
  qv_bench::run_plain_blocking_pair(state, kPerIteration, kChunk);
}
BENCHMARK(BM_PlainBlockingPair)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reactor side: everything below runs on the frame thread.
struct ReactorRun {
  int32_t sender = -1;
  int32_t receiver = -1;
  std::vector<char> out = std::vector<char>(kChunk, 'r');
  std::vector<char> in = std::vector<char>(kChunk);
  uint64_t send_goal = 0;  // frame thread
  uint64_t sent = 0;
  bool sending = false;
  bool receiving = false;
  Progress received;
  int32_t error = 0;
};
ReactorRun *g_run = nullptr;

void post_send(void);
void post_recv(void);

void on_sent(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  g_run->sending = false;
  if (err != 0) {
    g_run->error = err;
    g_run->received.add(UINT64_MAX / 2);
    return;
  }
  g_run->sent += static_cast<OP_PARA_CONNSOCK_RW *>(info->_operation_parameter)->_op_count;
  if (g_run->sent < g_run->send_goal) post_send();
}

void on_received(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  g_run->receiving = false;
  if (err != 0) {
    g_run->error = err;
    g_run->received.add(UINT64_MAX / 2);
    return;
  }
  g_run->received.add(static_cast<OP_PARA_CONNSOCK_RW *>(info->_operation_parameter)->_op_count);
  post_recv();
}

void post_send(void) {
  OP_PARA_CONNSOCK_RW rw{g_run->out.data(), kChunk, 0, 0};
  MSG_INFO info{static_cast<uintptr_t>(g_run->sender),
                MSG_INFO_CHECK_WORD,
                DEVICE_SOCKET_TCP,
                OP_SEND,
                0,
                &rw,
                0};
  if (post_message(&info, on_sent, 1, MSG_TIMEOUT_INFINITE, nullptr) == 0) g_run->sending = true;
}

void post_recv(void) {
  OP_PARA_CONNSOCK_RW rw{g_run->in.data(), kChunk, 0, 1};
  MSG_INFO info{static_cast<uintptr_t>(g_run->receiver),
                MSG_INFO_CHECK_WORD,
                DEVICE_SOCKET_TCP,
                OP_RECV,
                0,
                &rw,
                0};
  if (post_message(&info, on_received, 1, MSG_TIMEOUT_INFINITE, nullptr) == 0) {
    g_run->receiving = true;
  }
}

// Raises the send goal by one iteration's bytes and restarts the send chain when it had stopped.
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

void BM_SocketReactor(benchmark::State &state) {
  int fds[2];
  if (vz_os_init() != 0 || !qv_bench::make_loopback_pair(fds)) {
    state.SkipWithError("no loopback pair");
    return;
  }
  ReactorRun run;
  g_run = &run;
  // The reactor works on non-blocking sockets; the pair came up blocking for the plain connect.
  int32_t flags[2];
  for (int i = 0; i < 2; ++i) {
    flags[i] = fcntl(fds[i], F_GETFL, 0);
    fcntl(fds[i], F_SETFL, flags[i] | O_NONBLOCK);
  }
  run.sender = fds[0];
  run.receiver = fds[1];
  if (start_asyn_frame(nullptr, nullptr, nullptr, nullptr) != 0) {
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
  vz_os_uninit();
}
BENCHMARK(BM_SocketReactor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
