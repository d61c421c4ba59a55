// A tiny HTTP server on 127.0.0.1 for tests. Each connection is served on a thread of its own;
// a request's answer comes from the handler (when one is set), else from its target's route (404
// for a target without one). A plain route answers one request and closes; a scripted reply can
// keep the connection alive for the next request, write its bytes in pieces (each cut flushed,
// then a pause, so the client receives the pieces apart) and close at a given byte. The server
// records each request's target and its whole text, head and body.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class HttpTestServer {
 public:
  // The answer to one request.
  struct Reply {
    std::string bytes;
    // Ascending offsets into bytes: what lies before each cut is written and flushed, then the
    // server pauses before writing on.
    std::vector<size_t> cuts;
    uint32_t pause_ms = 20;
    // The connection is closed after this many bytes (the rest is never written).
    size_t close_at = std::string::npos;
    // After the whole reply the connection waits for the next request (else it is closed).
    bool keep_alive = false;
  };
  // The reply for a request's whole text.
  using Handler = std::function<Reply(const std::string &request)>;

  HttpTestServer() = default;
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer &) = delete;
  HttpTestServer &operator=(const HttpTestServer &) = delete;

  // Listens on 127.0.0.1, port 0. false when the socket cannot be made.
  bool start();
  void stop();
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the target.
  std::string url(const std::string &target) const;

  // The whole response for a request target (path and query), e.g. from html_response.
  void set_route(const std::string &target, std::string response);
  // A scripted reply for a request target.
  void set_reply(const std::string &target, Reply reply);
  // Answers every request (routes are then unused).
  void set_handler(Handler handler);
  std::vector<std::string> requests() const;
  // Each request's whole text (head and body), in order.
  std::vector<std::string> whole_requests() const;
  // The body of each request that announced a Content-Length, in order.
  std::vector<std::string> bodies() const;
  // Connections accepted so far.
  size_t connections() const;
  // Blocks until `count` requests have come (false when they have not after ten seconds).
  bool wait_for_requests(size_t count) const;

  static std::string html_response(const std::string &body,
                                   const std::string &content_type = "text/html; charset=utf-8");
  static std::string redirect_response(int32_t status, const std::string &location);

 private:
  void serve();
  void serve_connection(int fd);
  // Reads one request into `request` (bytes behind it stay in `pending`); false when the
  // connection ended or the server is stopping.
  bool read_request(int fd, std::string &pending, std::string &request);
  // Writes the reply; false when the connection is to be closed.
  bool write_reply(int fd, const Reply &reply);
  // Waits until fd is readable; false on time-out or stop.
  bool wait_readable(int fd, int timeout_ms);

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connection_threads_;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Reply> routes_;
  Handler handler_;
  std::vector<std::string> requests_;
  std::vector<std::string> whole_requests_;
  std::vector<std::string> bodies_;
  size_t connections_ = 0;
};

}  // namespace qvtest
