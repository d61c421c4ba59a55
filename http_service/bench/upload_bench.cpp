// Uploads a 200 MiB file over loopback to the transfer server (a PC client's raw key upload and
// a browser's multipart upload) and, in the same run, to nginx, which the benchmark starts on
// 127.0.0.1 with a temporary configuration that stores PUT bodies as files (WebDAV module).
// Both servers write every byte to a file in a temporary folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "http_service/http_server.h"
#include "http_service/http_server_seams.h"

namespace {

// Times complete uploads from a blocking socket client on the same machine as both servers. Each
// benchmark first calls set_up, which starts the servers once and fills the shared folder, port
// and data globals that upload needs. An iteration then builds a request under a new file name,
// sends it on a fresh connection, checks the status line and deletes the stored file while the
// timer is paused. stop_everything runs at exit.
constexpr size_t kUploadSize = 200u * 1024 * 1024;
constexpr size_t kChunk = 1024 * 1024;

std::string g_root;  // temporary folder of both servers
int g_our_port = 0;
int g_nginx_port = 0;
pid_t g_nginx_pid = -1;
std::string g_chunk;  // one MiB of data, sent over and over
std::atomic<int> g_finished{0};

int32_t on_event(const http_file_event *event) {
  if (event->event == HTTP_FILE_FINISHED) g_finished.fetch_add(1);
  return 0;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the loop moves on by what was taken; an empty tail
// succeeds at once. MSG_NOSIGNAL makes a closed connection an error instead of a SIGPIPE that
// would kill the process.
bool send_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Sends head, then `size` bytes of data, then tail; returns the reply's first line.
std::string upload(int port, const std::string &head, size_t size, const std::string &tail) {
  int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  bool ok = send_all(fd, head.data(), head.size());
  for (size_t sent = 0; ok && sent < size; sent += kChunk) {
    ok = send_all(fd, g_chunk.data(), std::min(kChunk, size - sent));
  }
  ok = ok && send_all(fd, tail.data(), tail.size());
  // Reading goes on until the server closes the connection, so the measured time covers the whole
  // exchange; a connection kept open would hold the client here.
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  if (!ok) return "send failed";
  return reply.substr(0, reply.find("\r\n"));
}

// The port stays 0 in the address, so bind picks a free one and getsockname reads it back. The
// socket is closed again so that nginx can bind the number.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool start_nginx() {
  std::string dir = g_root + "/nginx";
  std::filesystem::create_directories(dir + "/dav");
  std::filesystem::create_directories(dir + "/logs");
  g_nginx_port = free_port();
  std::ofstream conf(dir + "/nginx.conf");
  // mkdtemp gives access to the folder's owner only. Started as root, nginx would by default run
  // its workers under another account, which could not write there.
  if (geteuid() == 0) conf << "user root;\n";
  // With daemon off the forked child stays the nginx master, so g_nginx_pid is the process to wait
  // for and signal. A body size of 0 means no limit; the default of 1 MiB would refuse the upload.
  conf << "worker_processes 1;\ndaemon off;\nerror_log " << dir << "/logs/error.log;\npid " << dir
       << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
       << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/scgi;\n  client_max_body_size 0;\n"
       << "  server {\n    listen 127.0.0.1:" << g_nginx_port << ";\n    root " << dir
       << "/dav;\n    location / { dav_methods PUT DELETE; }\n  }\n}\n";
  // Closing writes out the buffered text before the child reads the file.
  conf.close();

  g_nginx_pid = fork();
  if (g_nginx_pid == 0) {
    execlp("nginx", "nginx", "-p", dir.c_str(), "-e", (dir + "/logs/error.log").c_str(), "-c",
           (dir + "/nginx.conf").c_str(), static_cast<char *>(nullptr));
    // Reached only when exec fails; _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  // Wait (bounded) until it accepts connections.
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(g_nginx_port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    int status;
    // A child that has already ended, for instance because nginx is not installed, stops the wait
    // early; otherwise 200 tries 25 ms apart give up after about 5 seconds.
    if (waitpid(g_nginx_pid, &status, WNOHANG) == g_nginx_pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Both servers are stopped before the folder is removed, since they write into it.
void stop_everything() {
  http_stop_server();
  if (g_nginx_pid > 0) {
    kill(g_nginx_pid, SIGQUIT);
    waitpid(g_nginx_pid, nullptr, 0);
    g_nginx_pid = -1;
  }
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

bool set_up() {
  // The initializer runs on the first call only; later benchmarks reuse its servers, or its
  // failure.
  static bool ready = [] {
    char tmpl[] = "/tmp/qvbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    g_root = tmpl;
    g_chunk.resize(kChunk);
    // Each byte is the one before plus 131 modulo 256: 7, 138, 13 and so on. A CR is thus followed
    // by 0x90, not LF, even where two chunks meet, so the data cannot contain the multipart
    // delimiter.
    for (size_t i = 0; i < kChunk; ++i) g_chunk[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    std::filesystem::create_directories(g_root + "/res/www");
    http_set_server_port(0);
    http_set_server_bind_address("127.0.0.1");
    http_set_server_callback(on_event, 0);
    std::string res = g_root + "/res/", home = g_root + "/";
    if (http_start_server(home.c_str(), res.c_str(), home.c_str()) != 0) return false;
    g_our_port = http_get_server_port();
    bool nginx = start_nginx();
    std::atexit(stop_everything);
    return nginx;
  }();
  return ready;
}

void BM_TransferServerKeyUpload(benchmark::State &state) {
  if (!set_up()) return state.SkipWithError("servers did not start");
  int n = 0;
  for (auto _ : state) {
    std::string name = "key" + std::to_string(n++) + ".bin";
    std::string head = "POST /" + name + " HTTP/1.0\r\nCookie: KEY=BENCH\r\nContent-Length: " +
                       std::to_string(kUploadSize) + "\r\n\r\n";
    std::string status = upload(g_our_port, head, kUploadSize, "");
    if (status != "HTTP/1.0 200 OK") return state.SkipWithError(status.c_str());
    state.PauseTiming();
    std::filesystem::remove(g_root + "/QZWifi/" + name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadSize));
}

void BM_TransferServerMultipartUpload(benchmark::State &state) {
  if (!set_up()) return state.SkipWithError("servers did not start");
  int n = 0;
  for (auto _ : state) {
    std::string name = "page" + std::to_string(n++) + ".bin";
    std::string part = "--b3nch\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                       name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string tail = "\r\n--b3nch--\r\n";
    // The length covers the part header, the file and the tail: for page0.bin 118 + 209715200 + 13
    // = 209715331.
    std::string head =
        "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b3nch\r\n"
        "Content-Length: " +
        std::to_string(part.size() + kUploadSize + tail.size()) + "\r\n\r\n" + part;
    std::string status = upload(g_our_port, head, kUploadSize, tail);
    if (status != "HTTP/1.0 200 OK") return state.SkipWithError(status.c_str());
    state.PauseTiming();
    std::filesystem::remove(g_root + "/QZWifi/" + name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadSize));
}

void BM_NginxPutUpload(benchmark::State &state) {
  if (!set_up()) return state.SkipWithError("servers did not start");
  int n = 0;
  for (auto _ : state) {
    std::string name = "nginx" + std::to_string(n++) + ".bin";
    std::string head =
        "PUT /" + name + " HTTP/1.0\r\nContent-Length: " + std::to_string(kUploadSize) + "\r\n\r\n";
    std::string status = upload(g_nginx_port, head, kUploadSize, "");
    // nginx answers 201 for a new file but 204 for an overwritten one, so each upload needs an
    // unused name.
    if (status.find(" 201 ") == std::string::npos) return state.SkipWithError(status.c_str());
    state.PauseTiming();
    std::filesystem::remove(g_root + "/nginx/dav/" + name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadSize));
}

// Real time is used because the servers work in other threads or processes, which the client
// thread's CPU time leaves out.
BENCHMARK(BM_NginxPutUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TransferServerKeyUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TransferServerMultipartUpload)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
