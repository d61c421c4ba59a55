// A scripted server on 127.0.0.1 for the engine's own services (hubs, tracker, CDN manager,
// statistics collectors): it reads HTTP requests (header and Content-Length body) on every
// connection it accepts, records them, and does what the test's script says for each: answer
// with given bytes (the connection stays open for the next request), close at once, or hang
// until released. Each connection is served on a thread of its own; the destructor stops all.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

struct ScriptedRequest {
  std::string head;  // request line and headers, with the blank line
  std::string body;
  uint32_t connection;  // 1 for the first connection accepted
};

struct ScriptedReply {
  enum Kind { kAnswer, kClose, kHang } kind = kClose;
  std::string bytes;
  static ScriptedReply answer(std::string b) { return {kAnswer, std::move(b)}; }
  static ScriptedReply close() { return {kClose, {}}; }
  static ScriptedReply hang() { return {kHang, {}}; }
};

class ScriptedServer {
 public:
  using Script = std::function<ScriptedReply(const ScriptedRequest &, size_t index)>;

  ScriptedServer() = default;
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer &) = delete;
  ScriptedServer &operator=(const ScriptedServer &) = delete;

  // Listens on 127.0.0.1, on the port given (0: one of the system's choice). Connections accepted
  // before set_script see the default (close at once).
  bool start(uint16_t port = 0);
  void stop();
  uint16_t port() const { return port_; }
  void set_script(Script script);
  // Ends every hang.
  void release();

  uint32_t connections() const { return connections_.load(std::memory_order_acquire); }
  std::vector<ScriptedRequest> requests() const;
  bool wait_for_requests(size_t count) const;
  bool wait_for_connections(uint32_t count) const;

  // "HTTP/1.1 200 OK" with a Content-Length, then the body.
  static std::string http_ok(const std::string &body);

 private:
  void accept_loop();
  void serve(int fd, uint32_t connection);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  Script script_;
  std::vector<ScriptedRequest> requests_;
  std::atomic<uint32_t> connections_{0};
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace qvtest
