// A test-only HTTP server on 127.0.0.1 that serves one streaming task: each GET (or HEAD),
// with or without a "Range: bytes=a-b" header, becomes reads of 16 to 128 KiB with a 500 ms
// time limit through the given read function, asking again after 18536 (time limit passed), so
// curl, ffprobe and ffmpeg read a film while the engine downloads it. Every response closes its
// connection; each connection has its own thread, and a thread stops reading once its client
// hung up (a player that seeks drops its old connection).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class VodBridge {
 public:
  // Reads length bytes at position into buffer within timeout_ms: 0, 18536 to ask again, or
  // another error that ends the response.
  using ReadFn =
      std::function<int32_t(uint64_t position, uint64_t length, char *buffer, uint32_t timeout_ms)>;

  VodBridge() = default;
  ~VodBridge();
  VodBridge(const VodBridge &) = delete;
  VodBridge &operator=(const VodBridge &) = delete;

  // Serves a file of `size` bytes on a free port; false when no socket could be made.
  bool start(uint64_t size, ReadFn read);
  void stop();
  std::string url(const std::string &name) const;
  // Reads answered 18536, and reads that ended a response with another error.
  uint32_t timeouts() const { return timeouts_.load(); }
  uint32_t errors() const { return errors_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  bool send_range(int fd, uint64_t first, uint64_t last);

  uint64_t size_ = 0;
  ReadFn read_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> timeouts_{0};
  std::atomic<uint32_t> errors_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> workers_;
};

}  // namespace qvtest
