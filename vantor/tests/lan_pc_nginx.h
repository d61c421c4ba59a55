// A PC that shares videos, played by nginx on 127.0.0.1: "/qx_server_info" answers with the PC's
// "Cookie:" line, everything else needs basic authentication as "ipadlumbra" (a plain password
// file that nginx reads again on every request, so the password can change while it runs) and a
// refusal is a 403, as the PC's own. Access log: "<remote user or -> <request> <status> <Range>".
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "nginx_server.h"

namespace lantest {

class LanPcNginx {
 public:
  ~LanPcNginx() {
    stop();
    if (!prefix_.empty()) std::filesystem::remove_all(prefix_);
  }

  bool start(const std::string &root, const std::string &cookie, const std::string &password) {
    if (access("/usr/sbin/nginx", X_OK) != 0) return false;
    if (prefix_.empty()) {
      char tmpl[] = "/tmp/qv-lanpc-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) return false;
      prefix_ = tmpl;
    }
    set_password(password);
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (port_ == 0 || attempt > 0) port_ = free_port();
      std::ostringstream conf;
      conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
           << "error_log " << prefix_ << "/error.log;\npid " << prefix_ << "/nginx.pid;\n"
           << "events { worker_connections 256; }\nhttp {\n"
           << "  log_format pc '$remote_user $request $status $http_range';\n"
           << "  access_log " << prefix_ << "/access.log pc;\n";
      for (const char *temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf << "  " << temp << "_temp_path " << prefix_ << "/" << temp << ";\n";
      conf << "  default_type application/octet-stream;\n  sendfile on;\n"
           << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root << ";\n"
           << "    location = /.qv-settled { access_log off; return 204; }\n"
           << "    location = /qx_server_info { add_header Cookie \"" << cookie
           << "\"; return 200 \"ok\"; }\n"
           << "    location = /denied.txt { auth_basic off; internal; return 403; }\n"
           << "    location / { auth_basic \"pc\"; auth_basic_user_file " << prefix_
           << "/users; error_page 401 =403 /denied.txt; }\n  }\n}\n";
      std::ofstream(prefix_ + "/nginx.conf") << conf.str();
      pid_ = fork();
      if (pid_ == 0) {
        execl("/usr/sbin/nginx", "nginx", "-p", prefix_.c_str(), "-c",
              (prefix_ + "/nginx.conf").c_str(), static_cast<char *>(nullptr));
        _exit(127);
      }
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        if (answers()) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      stop();
    }
    return false;
  }

  void set_password(const std::string &password) {
    std::ofstream(prefix_ + "/users.tmp") << "ipadlumbra:{PLAIN}" << password << "\n";
    std::filesystem::rename(prefix_ + "/users.tmp", prefix_ + "/users");
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  uint16_t port() const { return port_; }
  // Every request whose answer a client has received whole: nginx logs a request only after the
  // last byte of its answer went out, so an unlogged request of its own is answered first (its
  // one process serves requests in turn).
  std::string access_log() const {
    if (pid_ > 0) settle();
    std::ifstream in(prefix_ + "/access.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string error_log() const {
    std::ifstream in(prefix_ + "/error.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  static uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    close(fd);
    return port;
  }
  bool answers() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
  }

  void settle() const { qvtest::settle_nginx_logs(htonl(INADDR_LOOPBACK), port_); }

  std::string prefix_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace lantest
