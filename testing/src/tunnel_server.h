// The far end of the engine's HTTP tunnel, for tests: a server on 127.0.0.1 (port 0) that
// speaks the tunnel's framing. It takes one connection and reads HTTP requests from it
// ("POST /p2p/index.html" with a Content-Length body, "GET /p2p/index.html" without), logs each
// one, keeps the POST bodies as the bytes received through the tunnel, and answers every request
// with one response "HTTP/1.1 200 OK" framed by Content-Length whose body is the next part of
// the bytes it has to send. How long each body is and where each response is cut into separate
// writes follow a script that repeats; a body of 0 answers with Content-Length 0.
//
// In raw mode it answers the first request with given bytes instead and then only reads.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class TunnelServer {
 public:
  // Where a write of a response ends: an offset from the response's start, or from the end of
  // its header.
  struct Cut {
    bool from_header_end;
    size_t offset;
  };
  struct Response {
    uint32_t body;          // body bytes to take from the outgoing stream
    std::vector<Cut> cuts;  // in increasing order
  };
  struct Request {
    std::string method;
    std::string target;
    std::string host;        // the Host field's value
    int64_t content_length;  // -1 when the field is absent
    std::string body;
  };

  TunnelServer() = default;
  ~TunnelServer();
  TunnelServer(const TunnelServer &) = delete;
  TunnelServer &operator=(const TunnelServer &) = delete;

  // Starts serving `outgoing` by the script. false when the socket cannot be made.
  bool start(std::string outgoing, std::vector<Response> script);
  // Raw mode.
  bool start_raw(std::string answer);
  void stop();
  uint16_t port() const { return port_; }

  std::vector<Request> requests() const;
  // Every POST body so far, in order.
  std::string received() const;
  // Blocks until that many POST body bytes have come (false after 20 s).
  bool wait_received(size_t bytes) const;
  // Responses written so far, and how many of them had a body of 0.
  size_t responses() const;
  size_t empty_responses() const;

 private:
  bool listen_on_loopback();
  void serve();
  bool read_request(int fd, std::string *pending, Request *request);
  bool write_cut(int fd, const std::string &response, size_t header_length,
                 const std::vector<Cut> &cuts);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  bool raw_ = false;
  std::string raw_answer_;
  std::string outgoing_;
  size_t out_pos_ = 0;
  std::vector<Response> script_;
  std::thread thread_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  std::string received_;
  size_t responses_ = 0;
  size_t empty_responses_ = 0;
};

}  // namespace qvtest
