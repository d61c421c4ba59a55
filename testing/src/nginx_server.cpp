/*
 * Runs a private nginx process for tests, from a temporary folder that holds its configuration,
 * logs and switch file. start() picks free ports, writes nginx.conf and calls run(), which forks
 * nginx and waits until its ports accept connections; restart() after stop() reuses the same
 * folder and ports. The access, ranges, cookies and TLS log readers first settle the logs with a
 * request of their own, so the lines of answers already received are in the files. pid_ is
 * positive while a process is held.
 */
#include "nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qvtest {

// Binds to port 0 so that the kernel picks a free port, then reads the number back; 0 means
// failure. The port is released on return, so another process can take it before nginx does. host
// is in network byte order, as inet_addr gives it.
uint16_t nginx_free_port(in_addr_t host) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = host;
  socklen_t len = sizeof(addr);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Tests only that a TCP connection is accepted; no HTTP request is sent.
bool nginx_answers(in_addr_t host, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = host;
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// Starts nginx on prefix/nginx.conf and polls `up` every 20 ms for up to 10 seconds. Returns the
// child's pid, which the caller must hand to stop_nginx, or -1 with no child left behind.
pid_t run_nginx(const std::string &prefix, const std::function<bool()> &up) {
  const char *binary = "/usr/sbin/nginx";
  pid_t pid = fork();
  if (pid == 0) {
    execl(binary, binary, "-p", prefix.c_str(), "-c", (prefix + "/nginx.conf").c_str(),
          static_cast<char *>(nullptr));
    // Reached only when execl failed. _exit skips the exit handlers and the unflushed stdio
    // buffers that the child copied from the test program.
    _exit(127);
  }
  if (pid < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (up()) return pid;
    int status = 0;
    // An nginx that exits early, for example because its port is taken, is noticed and reaped here
    // instead of using up the whole wait.
    if (waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop_nginx(&pid);
  return -1;
}

// Waits for the process to end, so its ports are no longer held by it on return. Setting the pid
// to -1 makes a second call do nothing.
void stop_nginx(pid_t *pid) {
  if (*pid > 0) {
    kill(*pid, SIGTERM);
    int status = 0;
    waitpid(*pid, &status, 0);
    *pid = -1;
  }
}


// Asks nginx for its unlogged "/.qv-settled" and reads the answer to its end. nginx writes a
// request's access-log lines only after the last byte of its answer went out, so a client can
// hold a whole answer before its line is in the logs; its one process serves requests in turn,
// so once this answer came, every answer that came before it is logged.
void settle_nginx_logs(in_addr_t host, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Sending and receiving give up after 10 seconds, so a stuck server delays a log reader but
  // cannot hang it.
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = host;
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
    // A plain HTTP/1.0 request asks for no keep-alive, so nginx closes the connection after the
    // answer and the recv loop below ends.
    static const char request[] = "GET /.qv-settled HTTP/1.0\r\n\r\n";
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1)) {
      char buffer[512];
      while (recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
  }
  close(fd);
}

// nginx must be gone before the folder is removed, as it still writes its logs there.
NginxServer::~NginxServer() {
  stop();
  if (!prefix_.empty()) std::filesystem::remove_all(prefix_);
}

bool NginxServer::start(const std::string &root, const std::string &redirect_to,
                        const std::string &cookie) {
  const char *binary = "/usr/sbin/nginx";
  if (access(binary, X_OK) != 0) return false;
  in_addr_t address = inet_addr(host.c_str());
  if (address == INADDR_NONE) return false;
  char tmpl[] = "/tmp/qv-nginx-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  prefix_ = tmpl;
  mkdir((prefix_ + "/logs").c_str(), 0700);
  // The ports stand in the listen lines and in the redirects, so each attempt picks new ones and
  // writes the whole configuration again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = nginx_free_port(address);
    https_port_ = tls_cert.empty() ? 0 : nginx_free_port(address);
    std::ostringstream conf;
    // With the daemon and the master process off, the forked child is itself the serving nginx, so
    // pid_ is the process to signal. Access logs at one level add up, so a request is written to
    // all three. $connection is the connection's serial number: lines with the same number shared
    // one connection.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         // Run by root, nginx hands its temporary folders to "nobody", who does not exist in
         // a user namespace; its single process stays root anyway.
         << (geteuid() == 0 ? "user root root;\n" : "")
         << "error_log " << prefix_ << "/error.log;\npid " << prefix_ << "/nginx.pid;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  log_format conn '$connection $request $status $http_range';\n  access_log " << prefix_
         << "/access.log conn;\n"
         << "  log_format ranges '$request $status $http_range $body_bytes_sent';\n  access_log "
         << prefix_ << "/ranges.log ranges;\n"
         << "  log_format cookies '$request $http_cookie';\n  access_log " << prefix_
         << "/cookies.log cookies;\n"
         << (limit_rate.empty() ? "" : "  limit_rate " + limit_rate + ";\n")
         << "  sendfile on;\n  keepalive_requests 100000;\n"
         << "  keepalive_timeout 60s;\n  types { video/x-flv flv; application/octet-stream bin; }\n"
         << "  default_type application/octet-stream;\n";
    // The temporary folders are put under prefix_ too, so instances do not share them and they go
    // away with it.
    for (const char *temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << temp << "_temp_path " << prefix_ << "/" << temp << ";\n";
    }
    // These locations are shared by the HTTP and HTTPS servers. Regular expressions are tried in
    // the order written, so /switch/rate/ must come before /switch/, which would match it as well.
    // For example, /rate/50000/a.flv sends root/a.flv at 50000 bytes per second.
    std::ostringstream locations;
    locations << "    root " << root << ";\n"
              << "    location = /.qv-settled { access_log off; return 204; }\n"
              << "    location = /redirect { add_header Set-Cookie \"" << cookie
              << "\"; return 302 " << redirect_to << "; }\n"
              << "    location /gz/ { gzip_static always; gunzip on; }\n"
              << "    location /zip/ { gzip on; gzip_types *; gzip_min_length 0; }\n"
              << "    location /norange/ { max_ranges 0; }\n"
              << "    location /gone/ { return 410; }\n"
              << "    location ~ ^/rate/([0-9]+)/(.+)$ { alias " << root
              << "/$2; limit_rate $1; }\n"
              << "    location ~ ^/switch/rate/([0-9]+)/(.+)$ { if (-f " << prefix_
              << "/answer-500) { return 500; } alias " << root << "/$2; limit_rate $1; }\n"
              << "    location ~ ^/switch/(.+)$ { if (-f " << prefix_
              << "/answer-500) { return 500; } alias " << root << "/$1; }\n";
    conf << "  server {\n    listen " << host << ":" << port_ << ";\n" << locations.str();
    if (https_port_ != 0) {
      conf << "    location ~ ^/to-https/(.*)$ { return 302 https://" << host << ":" << https_port_
           << "/$1; }\n";
    }
    conf << "  }\n";
    if (https_port_ != 0) {
      // Access logs set in a server block replace the inherited ones, so the three common logs are
      // named again beside tls.log; without that, HTTPS requests would be missing from them.
      conf << "  log_format tls '$ssl_server_name $ssl_protocol $request $status';\n"
           << "  server {\n    listen " << host << ":" << https_port_ << " ssl;\n"
           << "    access_log " << prefix_ << "/tls.log tls;\n"
           << "    access_log " << prefix_ << "/access.log conn;\n"
           << "    access_log " << prefix_ << "/ranges.log ranges;\n"
           << "    access_log " << prefix_ << "/cookies.log cookies;\n"
           << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
           << "    ssl_certificate " << tls_cert << ";\n    ssl_certificate_key " << tls_key
           << ";\n"
           << locations.str() << "    location ~ ^/secure-to-http/(.*)$ { add_header Set-Cookie \""
           << cookie << "; Secure\"; return 302 http://" << host << ":" << port_ << "/$1; }\n"
           << "  }\n";
    }
    conf << "}\n";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // nginx reads it.
    std::ofstream(prefix_ + "/nginx.conf") << conf.str();
    if (run(address)) return true;  // else the port was taken meanwhile: try another
  }
  return false;
}

// Waits for the HTTPS port as well when there is one. On failure pid_ is -1, so a later stop()
// does nothing.
bool NginxServer::run(in_addr_t address) {
  pid_ = run_nginx(prefix_, [&] {
    return nginx_answers(address, port_) && (https_port_ == 0 || nginx_answers(address, https_port_));
  });
  return pid_ > 0;
}

// Works only after stop(), on a server that start() has set up. It makes one attempt with the
// nginx.conf already written, so the URLs given out earlier stay valid.
bool NginxServer::restart() {
  if (pid_ > 0 || prefix_.empty() || port_ == 0) return false;
  return run(inet_addr(host.c_str()));
}

// nginx looks for the file at each request under /switch/, so the change needs no reload. The file
// outlives stop(), so a restarted server still answers 500 until it is turned off.
void NginxServer::answer_500(bool on) {
  const std::string flag = prefix_ + "/answer-500";
  if (on) {
    std::ofstream(flag).put('1');
  } else {
    unlink(flag.c_str());
  }
}

// Leaves the folder in place: the logs can still be read, and restart() needs the configuration.
void NginxServer::stop() {
  stop_nginx(&pid_);
}

std::string NginxServer::url(const std::string &path) const {
  return "http://" + host + ":" + std::to_string(port_) + path;
}

// The parameter hides the member of the same name, so the URL can name a host other than the
// listening address. The port is 0 when no certificate was set.
std::string NginxServer::https_url(const std::string &path, const std::string &host) const {
  return "https://" + host + ":" + std::to_string(https_port_) + path;
}

// Does nothing once the server is stopped, so the log readers work then too.
void NginxServer::settle_logs() const {
  if (pid_ > 0) settle_nginx_logs(inet_addr(host.c_str()), port_);
}

std::string NginxServer::tls_log() const {
  settle_logs();
  std::ifstream in(prefix_ + "/tls.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string NginxServer::access_log() const {
  settle_logs();
  std::ifstream in(prefix_ + "/access.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string NginxServer::ranges_log() const {
  settle_logs();
  std::ifstream in(prefix_ + "/ranges.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string NginxServer::cookies_log() const {
  settle_logs();
  std::ifstream in(prefix_ + "/cookies.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string NginxServer::error_log() const {
  std::ifstream in(prefix_ + "/error.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qvtest
