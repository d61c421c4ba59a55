// A test program in a child process of its own, driven by text lines on its standard input and
// read line by line from its standard output. The program answers "ready <udp port> <tcp port>"
// once started and leaves on "quit".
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

namespace qvtest {

class LineProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the program with the arguments and waits up to `ready_limit` for its ports.
  LineProcess(const char *program, std::vector<std::string> args, Clock::duration ready_limit) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    args.insert(args.begin(), program);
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
    std::string ready = line_with("ready", ready_limit);
    EXPECT_EQ(sscanf(ready.c_str(), "ready %hu %hu", &udp_port, &tcp_port), 2) << ready;
  }
  LineProcess(const LineProcess &) = delete;
  LineProcess &operator=(const LineProcess &) = delete;
  ~LineProcess() { stop(); }

  // Says "quit" and waits up to 10 s for the program to leave, then kills it; its wait status.
  // Later calls return the same status.
  int stop() {
    if (pid_ < 0) return status_;
    say("quit");
    close(to_);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &status_, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        break;
      }
      usleep(10000);
    }
    close(from_);
    pid_ = -1;
    return status_;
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
  int status_ = 0;
  std::string pending_;
};

}  // namespace qvtest
