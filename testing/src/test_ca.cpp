/*
 * Drives the openssl program through the shell to make certificates, and relays TCP connections
 * whose answers stop at a byte count. `make` must succeed before `issue`, which reads the config,
 * database, serial, key and certificate it leaves in the temporary folder; `self_signed` needs
 * none of them. Every command goes through `run`, which gathers output in one log and turns a
 * failure into `error_`. The relay runs on a thread of its own that `start` launches and `stop`
 * joins, and shares a stop flag and a connection counter with its callers.
 */
#include "test_ca.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace qvtest {
namespace {

// Quotes a path or argument for the shell, so spaces and special characters stay literal. The text
// itself must not contain a single quote.
std::string quoted(const std::string &text) {
  return "'" + text + "'";
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Output is appended to the log, so after a failure `error_` holds the command followed by the
// output of earlier commands too, with the failing one's last.
bool TestCa::run(const std::string &command) {
  const std::string log = dir_.path() + "/openssl.log";
  if (std::system((command + " >>" + quoted(log) + " 2>&1").c_str()) == 0) return true;
  std::ifstream in(log);
  error_ = command + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
  return false;
}

bool TestCa::make() {
  const std::string d = dir_.path();
  ca_file_ = d + "/ca.pem";
  // Each unnamed stream is closed at the end of its statement, so the files are complete on disk
  // before openssl reads them. `unique_subject = no` lets several certificates share a name, and
  // `copy_extensions = none` means extensions come only from the file `issue` writes.
  std::ofstream(d + "/ca.cnf") << "[ ca ]\ndefault_ca = test\n[ test ]\ndatabase = " << d
                               << "/index.txt\n"
                               << "new_certs_dir = " << d << "\nserial = " << d
                               << "/serial\ndefault_md = sha256\n"
                               << "policy = any\nunique_subject = no\ncopy_extensions = none\n"
                               << "[ any ]\ncommonName = supplied\n";
  // `openssl ca` needs its database to exist, even empty, and a serial file with the first number
  // in hex.
  std::ofstream(d + "/index.txt");
  std::ofstream(d + "/serial") << "1000\n";
  return run(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 "
      "-subj '/CN=Lumbra Test CA' -keyout " +
      quoted(d + "/ca.key") + " -out " + quoted(ca_file_) +
      " -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
}

// Works in two steps: a key and signing request, then the CA's signature. The files are named
// after `name`, so a second call with the same name overwrites the first one's files.
TestCert TestCa::issue(const std::string &name, const std::string &san, bool expired) {
  const std::string d = dir_.path() + "/" + name;
  std::ofstream(d + ".ext") << "subjectAltName = " << san
                            << "\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
                            << "extendedKeyUsage = serverAuth\n";
  if (!run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
           "'/CN=" +
           name + "' -keyout " + quoted(d + ".key") + " -out " + quoted(d + ".csr"))) {
    return {};
  }
  // `openssl ca` accepts explicit start and end times, which makes a certificate that is already
  // expired possible.
  const std::string dates =
      expired ? " -startdate 20200101000000Z -enddate 20200201000000Z" : " -days 30";
  // `-batch` answers the confirmation prompts, which would otherwise wait for input.
  if (!run("openssl ca -batch -notext -config " + quoted(dir_.path() + "/ca.cnf") + " -cert " +
           quoted(ca_file_) + " -keyfile " + quoted(dir_.path() + "/ca.key") + " -in " +
           quoted(d + ".csr") + " -out " + quoted(d + ".pem") + " -extfile " + quoted(d + ".ext") +
           dates)) {
    return {};
  }
  return {d + ".pem", d + ".key"};
}

TestCert TestCa::self_signed(const std::string &name, const std::string &san) {
  const std::string d = dir_.path() + "/" + name;
  if (!run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 "
           "-subj '/CN=" +
           name + "' -keyout " + quoted(d + ".key") + " -out " + quoted(d + ".pem") + " -addext " +
           quoted("subjectAltName=" + san))) {
    return {};
  }
  return {d + ".pem", d + ".key"};
}

CutProxy::~CutProxy() {
  stop();
}

bool CutProxy::start(uint16_t upstream, size_t cut) {
  upstream_ = upstream;
  cut_ = cut;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The address was zeroed, so port 0 lets the kernel choose and `getsockname` reads the choice
  // back. Listening begins before the thread does, so a client may connect as soon as `start`
  // returns.
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    return false;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
  return true;
}

// The thread is joined before the listening socket is closed, so `serve` never polls a closed
// descriptor. A second call finds nothing left to do.
void CutProxy::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

// One connection at a time: relays until the answer reached the cut, then closes both sides.
void CutProxy::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice `stop_` while no client comes.
    if (poll(&p, 1, 50) <= 0) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Counted on acceptance, even if the upstream connection then fails or the cut is 0.
    connections_.fetch_add(1);
    int server = connect_loopback(upstream_);
    size_t passed = 0;
    char buffer[16384];
    // Only bytes towards the client count against the cut. A failed upstream connection or a cut
    // of 0 skips the loop and closes the client at once.
    while (!stop_ && server >= 0 && passed < cut_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents != 0) {
        ssize_t n = read(client, buffer, sizeof(buffer));
        if (n <= 0 || write(server, buffer, static_cast<size_t>(n)) != n) break;
      }
      if (fds[1].revents != 0) {
        ssize_t n = read(server, buffer, sizeof(buffer));
        if (n <= 0) break;
        // With a cut of 100, 60 bytes passed and 70 read, 40 are forwarded and 30 discarded;
        // `passed` reaches 100 and the loop ends.
        size_t take = std::min(static_cast<size_t>(n), cut_ - passed);
        if (write(client, buffer, take) != static_cast<ssize_t>(take)) break;
        passed += take;
      }
    }
    if (server >= 0) close(server);
    close(client);
  }
}

}  // namespace qvtest
