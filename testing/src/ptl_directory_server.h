// A stand-in for the transfer layer's directory server and one super node, on 127.0.0.1, for
// tests. It speaks the layer's datagrams (version 59): registration (1, answered by 254),
// lookups of a peer's super node (0, answered by 255), pings (2, answered by 253 while pings
// are answered), and relays of i-call-someone (3: 4 to the wanted peer, 252 to the caller), of
// TCP broker requests (130 to 131) and of UDP broker requests (134 to 135). Peers become known
// by the address their registration or ping came from. Its own thread; the counters may be read
// from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "loopback_udp.h"

namespace qvtest {

class PtlDirectoryServer {
 public:
  static constexpr const char *kSuperNodeId = "SUPERNODE0000001";
  ~PtlDirectoryServer() { stop(); }
  bool start();
  void stop();
  uint16_t directory_port() const { return directory_port_; }
  uint16_t super_node_port() const { return sn_port_; }
  void set_answer_pings(bool on) { answer_pings_.store(on); }
  int pings() const { return pings_.load(); }
  int registrations() const { return registrations_.load(); }
  int leaving_registrations() const { return leaving_.load(); }
  int relays() const { return relays_.load(); }
  // Sends a datagram from the super node's socket (a logout, or a relay of the test's making).
  void send_from_super_node(const std::string &bytes, uint16_t port);

 private:
  void run();
  void on_directory(const uint8_t *data, size_t len, uint32_t ip, uint16_t port);
  void on_super_node(const uint8_t *data, size_t len, uint32_t ip, uint16_t port);
  void send(int fd, const std::string &bytes, uint32_t ip, uint16_t port);

  int directory_fd_ = -1;
  int sn_fd_ = -1;
  uint16_t directory_port_ = 0;
  uint16_t sn_port_ = 0;
  WakeableThread thread_;
  std::atomic<bool> answer_pings_{true};
  std::atomic<int> pings_{0}, registrations_{0}, leaving_{0}, relays_{0};
  std::mutex lock_;
  std::map<std::string, std::pair<uint32_t, uint16_t>> peers_;  // id -> address, port (host)
};

}  // namespace qvtest
