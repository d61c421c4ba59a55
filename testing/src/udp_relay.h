// A UDP relay on 127.0.0.1 between two endpoints that drops, reorders and duplicates datagrams
// by a fixed, replayable random sequence (one draw per datagram in arrival order, from a seeded
// generator of its own). The near side sends to front_port(); the relay passes its datagrams on
// to the far side's port from a socket of its own and sends the far side's answers back to the
// near side's last address. A reordered datagram is held back and goes out after the next one
// in the same direction (or after 5 ms without one). Its own thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "loopback_udp.h"

namespace qvtest {

struct UdpRelayRates {
  uint32_t loss_percent = 0;
  uint32_t duplicate_percent = 0;
  uint32_t reorder_percent = 0;
};

class UdpRelay {
 public:
  ~UdpRelay() { stop(); }
  bool start(uint16_t far_port, UdpRelayRates rates, uint64_t seed);
  void stop();
  uint16_t front_port() const { return front_port_; }
  int passed() const { return passed_.load(); }
  int dropped() const { return dropped_.load(); }
  int duplicated() const { return duplicated_.load(); }
  int reordered() const { return reordered_.load(); }

 private:
  void run();
  uint32_t draw();

  int front_fd_ = -1;
  int back_fd_ = -1;
  uint16_t front_port_ = 0;
  uint16_t far_port_ = 0;
  UdpRelayRates rates_;
  uint64_t state_ = 0;
  WakeableThread thread_;
  std::atomic<int> passed_{0}, dropped_{0}, duplicated_{0}, reordered_{0};
};

}  // namespace qvtest
