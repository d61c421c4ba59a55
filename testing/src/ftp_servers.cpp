/*
 * Runs two FTP servers on loopback for tests: a Python child process and a thread inside the test
 * process. The first has its script written to a temporary folder, is launched on a port found
 * free, and counts as started once that port accepts a connection. The second listens from
 * construction and answers one client at a time from its public fields, which its thread reads
 * without a lock. Its waits also watch a pipe, and the destructor writes to that pipe before
 * joining the thread. Only the command log is guarded by the mutex.
 */
#include "ftp_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qvtest {

namespace {

// The port in addr stays zero, so the kernel picks a free one and getsockname reads it back. On
// failure the socket is closed, -1 is returned and *port is left alone; otherwise the caller owns
// the descriptor.
int listen_loopback(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// The listener is closed before the number is returned, so another process may take the port
// first; start() copes by retrying with fresh ports. Returns 0 when no listener could be made.
uint16_t free_port() {
  uint16_t port = 0;
  int fd = listen_loopback(&port);
  if (fd >= 0) close(fd);
  return port;
}

// A completed connect is enough; the greeting is not read and no command is sent, so the probe
// adds no line to the command log.
bool answers(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a vanished peer into an
// error instead of a SIGPIPE that would end the test process.
void send_all(int fd, const std::string &text) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Waits for fd (and the wake pipe); false on wake or time-out.
bool wait_readable(int fd, int wake, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  int n = poll(fds, 2, timeout_ms);
  // Wake wins when both are ready. Its byte is never read from the pipe, so once written it makes
  // each later wait fail too, and the nested loops all unwind.
  return n > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0;
}

// The argument order must match args in start(). The log is line-buffered so that it can be read
// while the server runs. Python's range leaves out its upper end: low 40000 and high 40040 give
// ports 40000 to 40039.
const char kPyServer[] = R"(
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer
root, port, user, password, log, low, high, rate = sys.argv[1:]
authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
authorizer.add_user(user, password, root, perm='elr')
out = open(log, 'a', buffering=1)
class Handler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        out.write(('PASS ****' if cmd == 'PASS' else line) + '\n')
        return FTPHandler.pre_process_command(self, line, cmd, arg)
Handler.authorizer = authorizer
Handler.passive_ports = range(int(low), int(high))
Handler.banner = 'test server ready'
if int(rate) > 0:
    ThrottledDTPHandler.write_limit = int(rate)
    Handler.dtp_handler = ThrottledDTPHandler
server = FTPServer(('127.0.0.1', int(port)), Handler)
server.serve_forever()
)";

}  // namespace

PyFtpServer::~PyFtpServer() {
  stop();
  remove_folder();
}

// The server's script and command log live in a folder of their own, gone with the server.
void PyFtpServer::remove_folder() {
  // An empty prefix_ means there is no folder, so remove_all is not given an empty path.
  if (prefix_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(prefix_, ec);
  prefix_.clear();
}

// A repeated call drops the earlier server and its log. Each of the five attempts takes new ports
// and polls 200 times at 50 ms, ten seconds in all, unless the child exits sooner.
bool PyFtpServer::start(const std::string &root, const std::string &user,
                        const std::string &password) {
  stop();
  remove_folder();
  char templ[] = "/tmp/qv_pyftpd_XXXXXX";
  if (mkdtemp(templ) == nullptr) return false;
  prefix_ = templ;
  // The temporary stream closes at the end of the statement, so the script is on disk before the
  // child is forked.
  std::ofstream(prefix_ + "/server.py") << kPyServer;
  const char *python = "/usr/bin/python3";
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    uint16_t low = free_port();
    std::string args[] = {prefix_ + "/server.py",
                          root,
                          std::to_string(port_),
                          user,
                          password,
                          prefix_ + "/commands.log",
                          std::to_string(low),
                          std::to_string(low + 40),
                          std::to_string(rate_)};
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(python, python, args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
            args[4].c_str(), args[5].c_str(), args[6].c_str(), args[7].c_str(), args[8].c_str(),
            nullptr);
      // _exit skips the exit handlers and the stdio buffers copied from the parent. The parent
      // notices the ended child through waitpid.
      _exit(127);
    }
    if (pid_ < 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (answers(port_)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped, so its pid may be reused; -1 keeps stop() from signalling it.
        pid_ = -1;
        break;
      }
      usleep(50 * 1000);
    }
    stop();
  }
  return false;
}

// Waiting for the child leaves no zombie behind. The folder stays, so command_log() still works
// after a stop.
void PyFtpServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string PyFtpServer::url(const std::string &path, const std::string &login) const {
  return "ftp://" + (login.empty() ? std::string() : login + "@") +
         "127.0.0.1:" + std::to_string(port_) + path;
}

std::string PyFtpServer::command_log() const {
  std::ifstream in(prefix_ + "/commands.log");
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

ScriptedFtpServer::ScriptedFtpServer() {
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  data_listener_ = listen_loopback(&data_port_);
  listener_ = listen_loopback(&port_);
  if (listener_ < 0 || data_listener_ < 0) return;
  // The thread starts last because it uses the pipe and both listeners.
  thread_ = std::thread([this] { run(); });
}

ScriptedFtpServer::~ScriptedFtpServer() {
  if (wake_[1] >= 0) {
    char c = 'q';
    ssize_t ignored = write(wake_[1], &c, 1);
    (void)ignored;
  }
  // The thread polls these descriptors, so it must end before they are closed.
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, data_listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::string ScriptedFtpServer::url(const std::string &path) const {
  return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedFtpServer::log() const {
  std::lock_guard<std::mutex> guard(lock_);
  return log_;
}

void ScriptedFtpServer::run() {
  while (wait_readable(listener_, wake_[0], -1)) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    close(fd);
  }
}

// The replies already used, the REST offset and the unread bytes are local, so each control
// connection starts afresh.
void ScriptedFtpServer::serve(int fd) {
  send_all(fd, "220 scripted server\r\n");
  std::map<std::string, size_t> used;
  std::string pending;
  uint64_t rest = 0;
  int data = -1;
  while (true) {
    size_t eol = pending.find("\r\n");
    if (eol == std::string::npos) {
      if (!wait_readable(fd, wake_[0], -1)) break;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      continue;
    }
    std::string line = pending.substr(0, eol);
    // Several commands may come in one read. "USER a\r\nPASS b\r\n" yields "USER a" and leaves
    // "PASS b\r\n" for the next round, without another recv.
    pending.erase(0, eol + 2);
    {
      std::lock_guard<std::mutex> guard(lock_);
      log_.push_back(line);
    }
    std::string word = line.substr(0, line.find(' '));
    std::string arg = line.size() > word.size() + 1 ? line.substr(word.size() + 1) : "";
    auto scripted = script.find(word);
    if (scripted != script.end() && !scripted->second.empty()) {
      size_t &n = used[word];
      // With two replies the indices run 0, 1, 1, 1. A scripted command skips its plain behaviour
      // altogether, so a scripted QUIT does not end the connection.
      const std::string &reply =
          scripted->second[n < scripted->second.size() ? n : scripted->second.size() - 1];
      ++n;
      send_all(fd, reply + "\r\n");
      continue;
    }
    if (word == "USER") {
      send_all(fd, "331 password please\r\n");
    } else if (word == "PASS") {
      send_all(fd, "230 logged in\r\n");
    } else if (word == "FEAT") {
      std::string feat = "211-Features:\r\n MDTM\r\n SIZE\r\n";
      if (rest_supported) feat += " REST STREAM\r\n";
      if (feat_in_two_pieces) {
        send_all(fd, feat);
        usleep(100 * 1000);
        send_all(fd, "211 End\r\n");
      } else {
        send_all(fd, feat + "211 End\r\n");
      }
    } else if (word == "CWD") {
      send_all(fd, "250 directory changed\r\n");
    } else if (word == "TYPE") {
      send_all(fd, "200 binary\r\n");
    } else if (word == "MDTM") {
      send_all(fd, "213 20240101000000\r\n");
    } else if (word == "SIZE") {
      send_all(fd,
               (size_reply.empty() ? "213 " + std::to_string(file.size()) : size_reply) + "\r\n");
    } else if (word == "PASV") {
      if (data >= 0) close(data);
      data = -1;
      std::string text = pasv_override;
      if (text.empty()) {
        // The port goes out as high and low byte: 50000 becomes 195,80, as 195 * 256 + 80 = 50000.
        text = "227 Entering Passive Mode (" + pasv_address + "," +
               std::to_string(data_port_ / 256) + "," + std::to_string(data_port_ % 256) + ")";
      }
      send_all(fd, text + "\r\n");
    } else if (word == "REST") {
      if (!rest_supported) {
        send_all(fd, "502 no REST\r\n");
      } else {
        rest = std::strtoull(arg.c_str(), nullptr, 10);
        send_all(fd, "350 restarting\r\n");
      }
    } else if (word == "RETR") {
      // The client's data connection waits in the listen queue until RETR accepts it here, so
      // data_connections() does not rise at PASV.
      if (data < 0 && wait_readable(data_listener_, wake_[0], 5000)) {
        data = accept4(data_listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (data >= 0) data_accepted_.fetch_add(1);
      }
      if (data < 0) {
        send_all(fd, "425 no data connection\r\n");
        continue;
      }
      send_all(fd, retr_reply + "\r\n");
      // With a 10-byte file, REST 4 sends 6 bytes and REST 20 sends none. close_data_after may
      // shorten this further, yet 226 still follows.
      size_t from = rest < file.size() ? static_cast<size_t>(rest) : file.size();
      size_t count = file.size() - from;
      if (count > close_data_after) count = close_data_after;
      send_all(data, file.substr(from, count));
      // Closing the data connection marks the end of the file in stream mode.
      close(data);
      data = -1;
      rest = 0;
      send_all(fd, "226 transfer complete\r\n");
    } else if (word == "ABOR") {
      send_all(fd, "225 no transfer\r\n");
    } else if (word == "QUIT") {
      send_all(fd, "221 bye\r\n");
      break;
    } else {
      send_all(fd, "500 unknown\r\n");
    }
  }
  if (data >= 0) close(data);
}

}  // namespace qvtest
