// nginx started for a test on 127.0.0.1 with a temporary prefix and configuration: files under a
// root folder the test fills, keep-alive connections, a location that answers "return 302" with
// a Set-Cookie header, and a location of ".gz" files served decompressed ("gzip_static always;
// gunzip on;", so chunked and without ranges), a location "/zip/" that gzips what it sends to a
// client accepting gzip ("gzip on;", chunked), and a location "/norange/" that ignores Range
// headers ("max_ranges 0;"), and "/rate/<bytes per second>/<path>" serving <path> at that rate
// on each connection ("limit_rate"). "/switch/<path>" and "/switch/rate/<bytes per second>/<path>"
// serve as "/<path>" and "/rate/..." do, or answer 500 to every request while answer_500(true)
// holds. Every request under "/gone/" is answered 410. The port is a free one picked at start.
//
// With a certificate set (tls_cert, tls_key) the same locations are also served over https on a
// second free port, and two locations cross between the two: "/to-https/<path>" on the http port
// answers 302 to <path> on the https port, and "/secure-to-http/<path>" on the https port answers
// 302 with the Set-Cookie header to <path> on the http port. tls_log() names the SNI each https
// request came with.
#pragma once
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace qvtest {

class NginxServer {
 public:
  NginxServer() = default;
  ~NginxServer();
  NginxServer(const NginxServer &) = delete;
  NginxServer &operator=(const NginxServer &) = delete;

  // Starts nginx over `root` (files are served from it as they are). `redirect_to` is the path
  // "/redirect" sends its 302 to, with "Set-Cookie: <cookie>". false when nginx is missing or
  // does not come up within ten seconds (error_log() then tells why).
  bool start(const std::string &root, const std::string &redirect_to = "/",
             const std::string &cookie = "sid=abc123");
  void stop();
  // Starts the stopped server again on the same port with the same configuration; false when it
  // does not come up (the port was taken meanwhile).
  bool restart();
  // While on, every request under "/switch/" is answered 500; off, served again. Call after start.
  void answer_500(bool on);
  uint16_t port() const { return port_; }
  std::string url(const std::string &path) const;
  std::string error_log() const;
  // The access logs below hold every request whose answer a client has received whole (each read
  // waits for nginx to have logged them).
  // One line per request: "<connection number> <request line> <status>".
  std::string access_log() const;
  // One line per request: "<request line> <status> <Range header or -> <body bytes sent>".
  std::string ranges_log() const;
  // One line per request: "<request line> <Cookie header or ->".
  std::string cookies_log() const;

  // Set before start: a PEM certificate (chain) and key to serve https with; empty for none.
  std::string tls_cert;
  std::string tls_key;
  uint16_t https_port() const { return https_port_; }
  // "https://<host>:<https port><path>".
  std::string https_url(const std::string &path, const std::string &host = "127.0.0.1") const;
  // One line per https request: "<SNI or -> <protocol> <request line> <status>".
  std::string tls_log() const;

  // Set before start: an nginx rate ("4m", "512k") at which each connection is sent data;
  // empty for none.
  std::string limit_rate;
  // Set before start: the IPv4 address to listen on. Only a test inside a network namespace of
  // its own, where nothing else is reachable, listens elsewhere than on loopback.
  std::string host = "127.0.0.1";

 private:
  // Runs nginx on the written configuration; true once it answers on its port(s), false (and
  // stopped) when it ends or does not answer within ten seconds.
  bool run(in_addr_t address);
  // Returns once every answer a client has received whole is in the access logs.
  void settle_logs() const;

  std::string prefix_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t https_port_ = 0;
};

// A port on host (network order) that no one listens on now; 0 when none could be had.
uint16_t nginx_free_port(in_addr_t host);
// Whether something on host (network order) accepts connections on port.
bool nginx_answers(in_addr_t host, uint16_t port);
// Starts nginx on prefix/nginx.conf and waits up to 10 s until up() says it answers: its process
// id, or -1 when it ended first or never answered (it is then stopped).
pid_t run_nginx(const std::string &prefix, const std::function<bool()> &up);
// Ends the nginx of *pid (SIGTERM, then reaped) when there is one; *pid becomes -1.
void stop_nginx(pid_t *pid);

// Returns once the nginx on host (network order) and port has logged every answer sent before:
// it asks for the unlogged "/.qv-settled" location, which the server's configuration must have,
// and reads the answer to its end.
void settle_nginx_logs(in_addr_t host, uint16_t port);

}  // namespace qvtest
