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
      if (port_ == 0 || attempt > 0) port_ = qvtest::nginx_free_port(loopback());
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
      pid_ = qvtest::run_nginx(prefix_, [this] { return qvtest::nginx_answers(loopback(), port_); });
      if (pid_ > 0) return true;
    }
    return false;
  }

  void set_password(const std::string &password) {
    std::ofstream(prefix_ + "/users.tmp") << "ipadlumbra:{PLAIN}" << password << "\n";
    std::filesystem::rename(prefix_ + "/users.tmp", prefix_ + "/users");
  }

  void stop() { qvtest::stop_nginx(&pid_); }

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
  static in_addr_t loopback() { return htonl(INADDR_LOOPBACK); }

  void settle() const { qvtest::settle_nginx_logs(loopback(), port_); }

  std::string prefix_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace lantest
