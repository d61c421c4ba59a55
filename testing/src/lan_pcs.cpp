// Fake PCs of a local network: one poll thread over every listener and connection.
#include "lan_pcs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

namespace qvtest {

namespace {

constexpr auto kWait = std::chrono::seconds(20);
constexpr int kAttempts = 100;

// Host and port come in host byte order: 0x7f000002 is 127.0.0.2.
sockaddr_in address_of(uint32_t host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(host);
  addr.sin_port = htons(port);
  return addr;
}

// The socket is bound but does not listen, which reserves the port while connects to it are
// refused. Port 0 lets the system choose. SO_REUSEADDR is not set, and a bind that fails tells
// start() to try another base.
int bound_socket(uint32_t host, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = address_of(host, port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

LanPcs::~LanPcs() {
  stop();
}

// Each host gets the same run of ports, base to base + ports - 1. Pairs that have a PC become
// listeners; the others stay bound and refuse connections.
bool LanPcs::start(const std::vector<LanPc> &pcs, const std::vector<uint32_t> &hosts,
                   uint16_t ports) {
  // The set removes duplicates and fixes which host comes first, the one the probe binds.
  std::set<uint32_t> all(hosts.begin(), hosts.end());
  for (const LanPc &pc : pcs) all.insert(pc.host);
  if (all.empty() || ports == 0) return false;
  std::map<Key, int> fds;
  for (int attempt = 0; attempt < kAttempts && fds.empty(); ++attempt) {
    // The system picks the base port on the first host; every other (host, port) must follow.
    int probe = bound_socket(*all.begin(), 0);
    if (probe < 0) return false;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(probe, reinterpret_cast<sockaddr *>(&addr), &len);
    const uint16_t base = ntohs(addr.sin_port);
    // The last port used is base + ports - 1. Base 65530 with 6 ports ends at 65535 and passes;
    // with 7 it would overflow, so another base is tried.
    if (static_cast<uint32_t>(base) + ports > 65536u) {
      close(probe);
      continue;
    }
    // The probe socket itself serves as offset 0 of the first host. Binding that port again would
    // fail, so the loop below skips pairs already present.
    fds[{*all.begin(), 0}] = probe;
    bool ok = true;
    for (uint32_t host : all) {
      for (uint16_t offset = 0; offset < ports && ok; ++offset) {
        if (fds.count({host, offset}) != 0) continue;
        int fd = bound_socket(host, static_cast<uint16_t>(base + offset));
        if (fd < 0) ok = false;
        fds[{host, offset}] = fd;
      }
    }
    if (!ok) {
      for (auto &entry : fds) {
        if (entry.second >= 0) close(entry.second);
      }
      // An empty map is what keeps the attempt loop going; a filled one ends it.
      fds.clear();
      continue;
    }
    base_port_ = base;
  }
  if (fds.empty()) return false;
  for (const LanPc &pc : pcs) {
    auto found = fds.find({pc.host, pc.offset});
    // A PC whose offset lies outside the range, or whose address an earlier PC took, is left out.
    if (found == fds.end()) continue;
    Listener listener{found->second, found->first, pc.kind, pc.answer};
    // Ownership passes to the listener. What remains in the map goes to bound_, so stop() closes
    // each socket once.
    fds.erase(found);
    const bool full = pc.kind == LanPcKind::kUnresponsive;
    if (listen(listener.fd, full ? 0 : 64) != 0) return false;
    if (full) {
      // One connection fills a queue of length 0; later connects are never accepted.
      listener.filler = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = address_of(pc.host, static_cast<uint16_t>(base_port_ + pc.offset));
      if (listener.filler < 0 ||
          connect(listener.filler, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        return false;
      }
    }
    listeners_.push_back(listener);
  }
  for (auto &entry : fds) bound_.push_back(entry.second);
  if (pipe(wake_) != 0) return false;
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

// The thread uses connections_ and listeners_ without the lock, so they are touched only after the
// join. Connections closed here are not added to the closed records.
void LanPcs::stop() {
  if (running_) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The flag is set before the byte is written, so the thread finds it when it wakes.
      stopping_ = true;
    }
    char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
    running_ = false;
  }
  for (Connection &c : connections_) close(c.fd);
  connections_.clear();
  for (Listener &l : listeners_) {
    close(l.fd);
    if (l.filler >= 0) close(l.filler);
  }
  listeners_.clear();
  for (int fd : bound_) close(fd);
  bound_.clear();
  for (int &fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// Runs on the poll thread, which owns connections_; the lock is needed just for the counts. The
// socket is closed before the record is made, so once wait_closed() returns the descriptor is
// already gone. Incomplete requests are recorded as well.
void LanPcs::close_connection(size_t index) {
  Connection c = std::move(connections_[index]);
  connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
  close(c.fd);
  std::lock_guard<std::mutex> guard(lock_);
  counts_[c.key].closed.push_back(std::move(c.bytes));
  changed_.notify_all();
}

void LanPcs::run() {
  for (;;) {
    // The set is rebuilt each round: the wake pipe in slot 0, then the listeners that accept, then
    // the connections in list order. The code below relies on that order to map slots back.
    std::vector<pollfd> polled;
    polled.push_back({wake_[0], POLLIN, 0});
    for (const Listener &l : listeners_) {
      if (l.kind != LanPcKind::kUnresponsive) polled.push_back({l.fd, POLLIN, 0});
    }
    const size_t first_connection = polled.size();
    for (const Connection &c : connections_) polled.push_back({c.fd, POLLIN, 0});
    if (poll(polled.data(), polled.size(), -1) < 0) continue;

    if (polled[0].revents != 0) {
      char byte = 0;
      (void)!read(wake_[0], &byte, 1);
      std::vector<Key> resets;
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) return;
        // Takes all queued resets at once. Bytes left in the pipe by other calls cause at most an
        // empty round.
        resets.swap(reset_asked_);
      }
      for (const Key &key : resets) {
        for (size_t i = connections_.size(); i-- > 0;) {
          if (connections_[i].key != key) continue;
          // Lingering for zero seconds makes close send a reset instead of an orderly end, so the
          // client sees its connection break.
          linger hard{1, 0};
          setsockopt(connections_[i].fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
          close_connection(i);
        }
        std::lock_guard<std::mutex> guard(lock_);
        // Counted even when no connection matched, so that reset() does not wait for its time-out.
        ++resets_done_;
        changed_.notify_all();
      }
      continue;  // the connection list changed under the poll set
    }

    size_t at = 1;
    for (const Listener &l : listeners_) {
      if (l.kind == LanPcKind::kUnresponsive) continue;
      // The slot number must advance for idle listeners too, and the unresponsive ones are skipped
      // just as when the set was filled.
      if ((polled[at++].revents & POLLIN) == 0) continue;
      int fd = accept(l.fd, nullptr, nullptr);
      if (fd < 0) continue;
      // Appending keeps the indices of the polled connections valid. The new one has no slot yet
      // and is first read in a later round.
      connections_.push_back({fd, l.key, {}, false, false});
      std::lock_guard<std::mutex> guard(lock_);
      ++counts_[l.key].accepted;
      changed_.notify_all();
    }

    // From the last so that closing one leaves the indices of those before it valid.
    for (size_t p = polled.size(); p-- > first_connection;) {
      if (polled[p].revents == 0) continue;
      // With the pipe and two accepting listeners, first_connection is 3, so slot 4 is connection
      // 1.
      const size_t i = p - first_connection;
      Connection &c = connections_[i];
      char buffer[4096];
      ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        close_connection(i);
        continue;
      }
      c.bytes.append(buffer, static_cast<size_t>(n));
      // Searching all bytes so far finds a blank line split over two reads. Only the first request
      // head on a connection counts, though later bytes are still collected.
      if (c.seen || c.bytes.find("\r\n\r\n") == std::string::npos) continue;
      c.seen = true;
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Counted before the answer is sent, so wait_request_seen() may return while the client is
        // still waiting for it.
        ++counts_[c.key].seen;
        changed_.notify_all();
      }
      auto listener = std::find_if(listeners_.begin(), listeners_.end(),
                                   [&](const Listener &l) { return l.key == c.key; });
      // The connection stays open after the answer until the client closes it, a reset is asked
      // for or the server stops.
      if (listener != listeners_.end() && listener->kind == LanPcKind::kAnswer && !c.answered) {
        c.answered = true;
        (void)!send(c.fd, listener->answer.data(), listener->answer.size(), MSG_NOSIGNAL);
      }
    }
  }
}

// The predicate runs with lock_ held, so it must not call methods that take the lock. At the
// time-out the result is whatever the predicate then says.
template <typename Pred>
bool LanPcs::wait(Pred pred) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, kWait, pred);
}

uint32_t LanPcs::accepted(uint32_t host, uint16_t offset) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = counts_.find({host, offset});
  return found == counts_.end() ? 0 : found->second.accepted;
}

uint32_t LanPcs::seen(uint32_t host, uint16_t offset) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = counts_.find({host, offset});
  return found == counts_.end() ? 0 : found->second.seen;
}

// Counts add up over all connections to that address. No entry means none has come yet.
bool LanPcs::wait_accepted(uint32_t host, uint16_t offset, uint32_t count) const {
  return wait([&] {
    auto found = counts_.find({host, offset});
    return found != counts_.end() && found->second.accepted >= count;
  });
}

bool LanPcs::wait_request_seen(uint32_t host, uint16_t offset, uint32_t count) const {
  return wait([&] {
    auto found = counts_.find({host, offset});
    return found != counts_.end() && found->second.seen >= count;
  });
}

// Holds the bytes of closed connections in the order they closed; an open one is absent, so call
// wait_closed() first.
std::vector<std::string> LanPcs::requests(uint32_t host, uint16_t offset) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = counts_.find({host, offset});
  return found == counts_.end() ? std::vector<std::string>() : found->second.closed;
}

bool LanPcs::wait_closed(uint32_t host, uint16_t offset, uint32_t count) const {
  return wait([&] {
    auto found = counts_.find({host, offset});
    return found != counts_.end() && found->second.closed.size() >= count;
  });
}

bool LanPcs::reset(uint32_t host, uint16_t offset) {
  uint32_t target = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    reset_asked_.push_back({host, offset});
    // After 3 finished resets this waits for the fourth. The sum holds for one caller at a time.
    target = resets_done_ + 1;
  }
  char byte = 0;
  (void)!write(wake_[1], &byte, 1);
  return wait([&] { return resets_done_ >= target; });
}

}  // namespace qvtest
