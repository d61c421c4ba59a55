// FTP servers for tests, both on 127.0.0.1:
// - PyFtpServer: pyftpdlib (Debian's python3-pyftpdlib) started with a temporary configuration:
//   a root folder the test fills, anonymous read access, a user with a password, passive ports
//   of its own, REST, and a command log (one line per command received, passwords masked).
// - ScriptedFtpServer: our own one-connection-at-a-time server for hostile replies. It serves one
//   file from memory like a plain server (USER, PASS, FEAT, CWD, TYPE, MDTM, SIZE, PASV, REST,
//   RETR, ABOR, QUIT) unless the test scripts other replies for a command.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class PyFtpServer {
 public:
  PyFtpServer() = default;
  ~PyFtpServer();
  PyFtpServer(const PyFtpServer &) = delete;
  PyFtpServer &operator=(const PyFtpServer &) = delete;

  // Serves `root`; user `user` with `password` sees the same folder. false when pyftpdlib is
  // missing or the server does not answer within ten seconds.
  bool start(const std::string &root, const std::string &user = "alice",
             const std::string &password = "s3cret");
  void stop();
  // Bytes per second each data connection sends (0, the default: unlimited); set before start.
  void set_rate(uint32_t bytes_per_second) { rate_ = bytes_per_second; }
  uint16_t port() const { return port_; }
  // "ftp://127.0.0.1:<port>" + path (path begins with '/'); with "user:password@" when given.
  std::string url(const std::string &path, const std::string &login = "") const;
  // The commands received so far, one per line ("RETR name", "REST 1048576", "PASS ****").
  std::string command_log() const;

 private:
  void remove_folder();
  std::string prefix_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint32_t rate_ = 0;
};

class ScriptedFtpServer {
 public:
  ScriptedFtpServer();
  ~ScriptedFtpServer();
  ScriptedFtpServer(const ScriptedFtpServer &) = delete;
  ScriptedFtpServer &operator=(const ScriptedFtpServer &) = delete;

  bool ok() const { return listener_ >= 0; }
  uint16_t port() const { return port_; }
  std::string url(const std::string &path) const;

  // Set before the client connects.
  std::string file;            // the file RETR sends (from the REST offset)
  bool rest_supported = true;  // FEAT lists REST and REST answers 350; else 502 to both
  bool feat_in_two_pieces = false;
  std::string pasv_address = "127,0,0,1";  // the address the 227 reply names
  std::string pasv_override;               // a whole 227 text in place of the built one
  size_t close_data_after = SIZE_MAX;      // bytes sent before the data connection is closed
  std::string size_reply;                  // "213 <size>" unless set
  std::string retr_reply = "150 Opening BINARY mode data connection.";
  // Replies given in turn for a command word (the last one repeats), in place of the plain
  // behaviour; "RETR" replies given this way send no data.
  std::map<std::string, std::vector<std::string>> script;

  // Every command line received, in order.
  std::vector<std::string> log() const;
  uint32_t data_connections() const { return data_accepted_.load(); }

 private:
  void run();
  void serve(int fd);

  int listener_ = -1;
  int data_listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  uint16_t data_port_ = 0;
  std::atomic<uint32_t> data_accepted_{0};
  mutable std::mutex lock_;
  std::vector<std::string> log_;
  std::thread thread_;
};

}  // namespace qvtest
