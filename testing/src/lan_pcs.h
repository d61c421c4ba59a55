// Fake PCs of a local network for the engine's LAN search: small listeners on loopback
// addresses 127.0.0.2 and up, all on one base port picked for the set (and the ports after it).
// Each (address, port) behaves as its kind says: answer the request with given bytes, stay
// silent, reset on the test's word, or never accept (its accept queue is full). Every address of
// the set is bound on every port of the set, so an (address, port) without a listening kind
// refuses connections and no other program can answer there. Each connection's bytes are
// recorded when it closes. One thread serves everything; the destructor stops it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvtest {

enum class LanPcKind {
  kAnswer,        // reads the request up to its blank line, answers, waits for the close
  kSilent,        // reads and never answers
  kReset,         // accepts and waits; reset() sends a reset
  kUnresponsive,  // listens with a full accept queue: connects are never accepted
};

struct LanPc {
  uint32_t host;    // host order, e.g. 0x7F000002
  uint16_t offset;  // port = base port + offset
  LanPcKind kind;
  std::string answer;  // kAnswer
};

class LanPcs {
 public:
  LanPcs() = default;
  ~LanPcs();
  LanPcs(const LanPcs &) = delete;
  LanPcs &operator=(const LanPcs &) = delete;

  // Binds every host of `hosts` and of `pcs` on `ports` consecutive ports from one base port,
  // listening where a PC is given. False when no base port could be had.
  bool start(const std::vector<LanPc> &pcs, const std::vector<uint32_t> &hosts, uint16_t ports = 1);
  void stop();
  uint16_t base_port() const { return base_port_; }

  // Connections accepted at (host, offset) so far.
  uint32_t accepted(uint32_t host, uint16_t offset = 0) const;
  bool wait_accepted(uint32_t host, uint16_t offset, uint32_t count) const;
  // Connections at (host, offset) on which a request's blank line has arrived.
  uint32_t seen(uint32_t host, uint16_t offset = 0) const;
  bool wait_request_seen(uint32_t host, uint16_t offset, uint32_t count) const;
  // The bytes of each connection at (host, offset) that has closed, in closing order.
  std::vector<std::string> requests(uint32_t host, uint16_t offset = 0) const;
  bool wait_closed(uint32_t host, uint16_t offset, uint32_t count) const;
  // Resets (RST) every open connection at (host, offset); returns once done.
  bool reset(uint32_t host, uint16_t offset = 0);

 private:
  using Key = std::pair<uint32_t, uint16_t>;
  struct Listener {
    int fd;
    Key key;
    LanPcKind kind;
    std::string answer;
    int filler = -1;  // kUnresponsive: the connection that fills the accept queue
  };
  struct Connection {
    int fd;
    Key key;
    std::string bytes;
    bool answered = false;
    bool seen = false;
  };
  struct Counts {
    uint32_t accepted = 0;
    uint32_t seen = 0;
    std::vector<std::string> closed;
  };
  void run();
  void close_connection(size_t index);
  template <typename Pred>
  bool wait(Pred pred) const;

  uint16_t base_port_ = 0;
  std::vector<int> bound_;  // every socket the set holds that is not a listener
  std::vector<Listener> listeners_;
  std::vector<Connection> connections_;  // the thread's own
  int wake_[2] = {-1, -1};
  std::thread thread_;
  bool running_ = false;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::map<Key, Counts> counts_;
  std::vector<Key> reset_asked_;
  uint32_t resets_done_ = 0;
  bool stopping_ = false;
};

}  // namespace qvtest
