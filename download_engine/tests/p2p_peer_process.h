// The serving peer (testing/p2p_peer) as a child process driven through its standard input and
// output, and the file identities a hub hands out (content id, block ids, GCID).
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "hub_ids.h"

namespace p2ptest {

using Clock = std::chrono::steady_clock;

class ServingPeer {
 public:
  explicit ServingPeer(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    args.insert(args.begin(), P2P_SERVING_PEER);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    std::string ready = line_with("ready", std::chrono::seconds(30));
    EXPECT_EQ(sscanf(ready.c_str(), "ready %hu %hu", &udp_port, &tcp_port), 2) << ready;
  }
  ~ServingPeer() {
    say("quit");
    close(to_);
    int status = 0;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(10000);
    }
    close(from_);
  }
  void say(const std::string &line) {
    std::string l = line + "\n";
    (void)!write(to_, l.data(), l.size());
  }
  // The next line starting with the prefix; empty after the deadline.
  std::string line_with(const std::string &prefix, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      size_t at;
      while ((at = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        lines.push_back(line);
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::string();
      pollfd fd{from_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return std::string();
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Every line read so far (and what is waiting now) that starts with the prefix.
  size_t count(const std::string &prefix) {
    line_with("\x01", std::chrono::milliseconds(1));
    size_t n = 0;
    for (const std::string &l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  uint16_t udp_port = 0;
  uint16_t tcp_port = 0;
  std::vector<std::string> lines;

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

using fileids::bcids_of;
using fileids::block_size_for;
using fileids::cid_of;
using fileids::sha1;

inline std::string hex(const std::string &b) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace p2ptest
