// A tiny HTTP server on 127.0.0.1 for tests: it answers each request on a thread of its own
// with the bytes its route gives (404 for a target without a route), one request per
// connection, and records the request targets in order.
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
  std::vector<std::string> requests() const;
  // The body of each request that announced a Content-Length, in order.
  std::vector<std::string> bodies() const;
  // Blocks until `count` requests have come (false when they have not after ten seconds).
  bool wait_for_requests(size_t count) const;

  static std::string html_response(const std::string &body,
                                   const std::string &content_type = "text/html; charset=utf-8");
  static std::string redirect_response(int32_t status, const std::string &location);

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  std::map<std::string, std::string> routes_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
};

}  // namespace qvtest
