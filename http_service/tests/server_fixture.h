// A running transfer server for one test: a temporary resource folder with "www", a temporary
// home folder whose "QZWifi" takes the uploads, a frozen clock the test moves by hand, the
// upload events as they arrive, and a blocking loopback client.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "http_service/http_server.h"
#include "http_service/http_server_seams.h"
#include "temp_dir.h"

namespace wifitest {

constexpr auto kDeadline = std::chrono::seconds(20);  // a failure guard only

inline std::atomic<uint32_t> g_now{1000};
inline uint32_t fake_now() {
  return g_now.load();
}

// Every upload event, in order.
struct EventLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<http_file_event> events;

  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
  }
  // Waits until an event with this code has arrived; false at the deadline.
  bool wait_for(int32_t code, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kDeadline, [&] {
      size_t n = 0;
      for (const auto &e : events) n += e.event == code;
      return n >= count;
    });
  }
  std::vector<http_file_event> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::vector<int32_t> codes() {
    std::vector<int32_t> out;
    for (const auto &e : snapshot()) out.push_back(e.event);
    return out;
  }
};

inline EventLog g_events;

inline int32_t record_event(const http_file_event *event) {
  {
    std::lock_guard<std::mutex> lock(g_events.mutex);
    g_events.events.push_back(*event);
  }
  g_events.cv.notify_all();
  return 0;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// A blocking loopback connection with a receive deadline.
class Client {
 public:
  // source, when given, is the dotted loopback address the connection comes from.
  explicit Client(int port, const char *source = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      struct sockaddr_in from = {};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      bind(fd_, reinterpret_cast<struct sockaddr *>(&from), sizeof from);
    }
    struct timeval tv = {20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool connected() const { return connected_; }
  bool send_all(const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }
  // Waits until the server closes the connection; false at the deadline. What arrived before
  // the end goes to *received.
  bool wait_closed(std::string *received = nullptr) {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      if (received != nullptr) received->append(buf, static_cast<size_t>(n));
    }
  }
  // true while the server holds the connection open with nothing to read.
  bool held_open() {
    char c;
    ssize_t n = recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Everything until the server closes (or the deadline).
  std::string read_all() {
    std::string out;
    char buf[16384];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The body of a reply (after the blank line), or the whole text when it has no header.
inline std::string body_of(const std::string &reply) {
  size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? reply : reply.substr(p + 4);
}

inline std::string multipart_body(const std::string &boundary, const std::string &filename,
                                  const std::string &content) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
         boundary + "--\r\n";
}

inline std::string multipart_request(const std::string &boundary, const std::string &body) {
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
         "boundary=" +
         boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string key_request(const std::string &path, size_t length,
                               const std::string &extra = "") {
  return "POST " + path +
         " HTTP/1.0\r\nCookie: KEY=7QZX\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         extra + "\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    res_ = tmp_.path() + "/res/";
    home_ = tmp_.path() + "/home/";
    www_ = res_ + "www/";
    uploads_ = home_ + "QZWifi/";
    std::filesystem::create_directories(www_);
    std::filesystem::create_directories(uploads_);
    write_file(www_ + "index.html", "<html><body>upload page</body></html>\n");
    g_now += 1000;  // a second no earlier test reported progress in
    g_events.clear();
    http_set_server_port(0);
    ASSERT_EQ(0, http_set_server_bind_address("127.0.0.1"));
    http_set_server_clock(fake_now);
    http_set_server_callback(record_event, 77);
    ASSERT_EQ(0, http_start_server(home_.c_str(), res_.c_str(), home_.c_str()));
    port_ = http_get_server_port();
  }

  void TearDown() override {
    http_stop_server();
    http_set_server_bind_address(nullptr);
    http_set_server_clock(nullptr);
    http_set_server_statfs(nullptr);
    http_set_server_write(nullptr);
    http_set_server_callback(nullptr, 0);
  }

  // Sends a whole request, half-closes, and returns everything the server answers.
  std::string exchange(const std::string &request) {
    Client c(port_);
    EXPECT_TRUE(c.connected());
    c.send_all(request);
    c.shutdown_write();
    return c.read_all();
  }

  std::vector<std::string> upload_names() {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(uploads_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  qvtest::TempDir tmp_;
  std::string res_, home_, www_, uploads_;
  int port_ = 0;
};

}  // namespace wifitest
