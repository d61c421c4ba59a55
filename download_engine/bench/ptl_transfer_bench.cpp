// 256 MiB one way between two processes on loopback: over reliable UDP (connect kind 5) beside
// the same over TCP through the socket proxy (connect kind 3, the transfer layer's TCP device),
// in one run. Each side is a transfer-layer node in a child process of its own (the two-process
// tests' node, tests/peer/ptl_peer.h); the time runs from the connect command to the receiver's
// last byte, checked against the sender's pattern. The figure to compare is bytes_per_second.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "../tests/peer/ptl_peer.h"

namespace {

constexpr uint64_t kBytes = 256ull << 20;

struct Child {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
  std::string pending;

  bool start(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(in[1]);
      close(out[0]);
      std::vector<char *> argv;
      args.insert(args.begin(), "ptl_peer");
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      _exit(ptl_peer_main(static_cast<int>(args.size()), argv.data(), in[0], out[1]));
    }
    close(in[0]);
    close(out[1]);
    to = in[1];
    from = out[0];
    return pid > 0;
  }
  void say(const std::string &line) {
    std::string l = line + "\n";
    (void)!write(to, l.data(), l.size());
  }
  std::string line_with(const std::string &prefix) {
    for (;;) {
      size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      }
      pollfd fd{from, POLLIN, 0};
      if (poll(&fd, 1, 120000) <= 0) return std::string();
      char buf[512];
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) return std::string();
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  void finish() {
    say("quit");
    close(to);
    int status = 0;
    waitpid(pid, &status, 0);
    close(from);
  }
};

void run(benchmark::State &state, int capability) {
  for (auto _ : state) {
    Child receiver, sender;
    if (!receiver.start({"--peerid", "PEERRECV0000003V"}) ||
        !sender.start({"--peerid", "PEERSEND0000003V"})) {
      state.SkipWithError("no child");
      return;
    }
    unsigned udp = 0, tcp = 0;
    sscanf(receiver.line_with("ready").c_str(), "ready %u %u", &udp, &tcp);
    sender.line_with("ready");
    receiver.say("serve 0 " + std::to_string(kBytes));
    receiver.line_with("serving");
    auto begin = std::chrono::steady_clock::now();
    sender.say("connect " + std::to_string(capability) + " PEERRECV0000003V " +
               std::to_string(tcp) + " " + std::to_string(udp) + " " + std::to_string(kBytes) +
               " 0");
    std::string done = receiver.line_with("done");
    auto end = std::chrono::steady_clock::now();
    sender.finish();
    receiver.finish();
    if (done != "done 0 " + std::to_string(kBytes) + " 1") {
      state.SkipWithError(("transfer failed: " + done).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_ReliableUdp(benchmark::State &state) { run(state, 0x40); }
void BM_TcpThroughSocketProxy(benchmark::State &state) { run(state, 0x00); }

BENCHMARK(BM_ReliableUdp)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpThroughSocketProxy)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
