// The transfer layer's directory server and super node as a test fixture.
#include "ptl_directory_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qvtest {

namespace {

// One thread polls two loopback UDP sockets, one playing the directory and one the super node, and
// reacts to datagrams by their type byte. run() passes them to on_directory() or on_super_node(),
// which parse with Reader, build replies with Writer and send from the socket the datagram came in
// on. Both handlers share peers_, which maps a peer id to its latest source address, so a peer
// must register or ping before it can be found or relayed to. Addresses and ports are held in host
// order until written out.
constexpr int32_t kVersion = 59;

// Integers go out low byte first whatever the host's byte order: i16(0x1F90) appends 90 1F.
struct Writer {
  std::string out;
  void i8(uint8_t v) { out.push_back(static_cast<char>(v)); }
  void i16(uint16_t v) {
    i8(static_cast<uint8_t>(v));
    i8(static_cast<uint8_t>(v >> 8));
  }
  void i32(uint32_t v) {
    i16(static_cast<uint16_t>(v));
    i16(static_cast<uint16_t>(v >> 16));
  }
  void bytes(const std::string &s) { out += s; }
  void raw_ip(uint32_t host_order) {
    uint32_t net = htonl(host_order);
    out.append(reinterpret_cast<const char *>(&net), 4);
  }
  // The count is fixed at 16 and the id is not measured, so callers must pass exactly 16 bytes or
  // the later fields shift.
  void peerid(const std::string &id) {
    i32(16);
    bytes(id);
  }
  void head(uint8_t type) {
    i32(kVersion);
    i8(type);
  }
};

// A short read clears ok, returns zero or an empty string and does not advance. ok is never set
// again, so a handler can read all its fields and test it once before using them. The buffer is
// borrowed and must outlive the reader.
struct Reader {
  const uint8_t *p;
  size_t left;
  bool ok = true;
  uint32_t i(size_t n) {
    if (left < n) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    // The bytes 3B 00 00 00 give 59. The cast comes before the shift so that a high fourth byte
    // does not land in the sign bit of an int.
    for (size_t k = 0; k < n; ++k) v |= static_cast<uint32_t>(p[k]) << (8 * k);
    p += n;
    left -= n;
    return v;
  }
  std::string s(size_t n) {
    if (left < n) {
      ok = false;
      return std::string();
    }
    std::string v(reinterpret_cast<const char *>(p), n);
    p += n;
    left -= n;
    return v;
  }
  std::string peerid() {
    // A count other than 16 only marks the message bad; the 16 bytes are still read, and callers
    // drop the result when they see ok is false.
    if (i(4) != 16) ok = false;
    return s(16);
  }
  uint32_t ip() {  // to host order
    uint32_t net = 0;
    std::string raw = s(4);
    if (raw.size() == 4) memcpy(&net, raw.data(), 4);
    return ntohl(net);
  }
};

}  // namespace

bool PtlDirectoryServer::start() {
  directory_fd_ = bind_loopback_udp(&directory_port_);
  sn_fd_ = bind_loopback_udp(&sn_port_);
  // Either socket may have been opened when another step fails, so stop() cleans up whatever
  // exists.
  if (directory_fd_ < 0 || sn_fd_ < 0 || !thread_.start([this] { run(); })) {
    stop();
    return false;
  }
  return true;
}

void PtlDirectoryServer::stop() {
  // The thread goes first because run() polls and reads the descriptors closed below. Setting them
  // to -1 lets the destructor call stop() again without a second close.
  thread_.stop();
  for (int *fd : {&directory_fd_, &sn_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void PtlDirectoryServer::send(int fd, const std::string &bytes, uint32_t ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  // The result is ignored: a datagram that cannot be sent is simply lost, as UDP allows.
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

void PtlDirectoryServer::send_from_super_node(const std::string &bytes, uint16_t port) {
  send(sn_fd_, bytes, INADDR_LOOPBACK, port);
}

void PtlDirectoryServer::run() {
  uint8_t buf[2048];
  for (;;) {
    pollfd fds[3] = {
        {directory_fd_, POLLIN, 0}, {sn_fd_, POLLIN, 0}, {thread_.wake_fd(), POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    // The wake descriptor is checked before the sockets, so datagrams still queued at stop are
    // left unread.
    if (fds[2].revents != 0) return;
    for (int k = 0; k < 2; ++k) {
      if ((fds[k].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fds[k].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      // Version and type take 5 bytes, so a datagram needs at least one byte more to carry a
      // field. This also drops the -1 of a failed receive.
      if (n <= 5) continue;
      uint32_t ip = ntohl(from.sin_addr.s_addr);
      uint16_t port = ntohs(from.sin_port);
      if (k == 0) {
        on_directory(buf, static_cast<size_t>(n), ip, port);
      } else {
        on_super_node(buf, static_cast<size_t>(n), ip, port);
      }
    }
  }
}

void PtlDirectoryServer::on_directory(const uint8_t *data, size_t len, uint32_t ip,
                                      uint16_t port) {
  Reader r{data, len};
  // The version is skipped without being compared.
  r.i(4);
  uint8_t type = static_cast<uint8_t>(r.i(1));
  if (type == 1) {
    std::string id = r.peerid();
    uint32_t leaving = r.i(4);
    if (!r.ok) return;
    ++registrations_;
    // A leaving registration counts in both counters, and its peer is still entered in peers_
    // below.
    if (leaving != 0) ++leaving_;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The address is the datagram's source, not a field in it; registering again replaces the
      // earlier one.
      peers_[id] = {ip, port};
    }
    Writer w;
    w.head(254);
    w.i8(0);
    w.i8(1);
    w.i16(0);
    w.i32(1);
    w.peerid(kSuperNodeId);
    w.raw_ip(INADDR_LOOPBACK);
    w.i16(sn_port_);
    send(directory_fd_, w.out, ip, port);
  } else if (type == 0) {
    std::string sought = r.peerid();
    if (!r.ok) return;
    bool found;
    {
      std::lock_guard<std::mutex> guard(lock_);
      found = peers_.count(sought) != 0;
    }
    Writer w;
    w.head(255);
    w.i8(0);
    // An unknown peer still gets a full reply naming the same super node; only this byte tells the
    // cases apart.
    w.i8(found ? 1 : 0);
    w.i32(0);
    w.peerid(kSuperNodeId);
    w.raw_ip(INADDR_LOOPBACK);
    w.i16(sn_port_);
    w.peerid(sought);
    w.i32(0);
    send(directory_fd_, w.out, ip, port);
  }
}

void PtlDirectoryServer::on_super_node(const uint8_t *data, size_t len, uint32_t ip,
                                       uint16_t port) {
  Reader r{data, len};
  r.i(4);
  uint8_t type = static_cast<uint8_t>(r.i(1));
  // Copies the entry out under lock_, so the caller can send without holding it. The mutex is not
  // recursive: never call this with lock_ held. When the id is unknown, *out is left untouched.
  auto find = [&](const std::string &id, std::pair<uint32_t, uint16_t> *out) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = peers_.find(id);
    if (it == peers_.end()) return false;
    *out = it->second;
    return true;
  };
  if (type == 2) {
    std::string id = r.peerid();
    if (!r.ok) return;
    // Whether to answer is taken before the ping is counted: a test that sees the count and then
    // stops the answers must not stop the answer to the ping it saw.
    bool answer = answer_pings_.load();
    ++pings_;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // A ping alone makes a peer known, and it moves a registered peer to the ping's source
      // address, even while answers are switched off.
      peers_[id] = {ip, port};
    }
    if (!answer) return;
    Writer w;
    w.head(253);
    w.peerid(kSuperNodeId);
    send(sn_fd_, w.out, ip, port);
  } else if (type == 3) {
    std::string caller = r.peerid();
    std::string wanted = r.peerid();
    uint16_t vport = static_cast<uint16_t>(r.i(2));
    if (!r.ok) return;
    std::pair<uint32_t, uint16_t> target;
    bool found = find(wanted, &target);
    Writer answer;
    answer.head(252);
    answer.peerid(caller);
    answer.peerid(wanted);
    answer.i8(found ? 1 : 0);
    // For an unknown peer the answer ends after the zero flag, at 46 bytes, and nothing is relayed
    // or counted. A known one adds 16 bytes of address fields, 62 in all.
    if (found) {
      ++relays_;
      Writer call;
      call.head(4);
      call.peerid(caller);
      // The caller's address is taken from this datagram, so the caller itself need not be in
      // peers_.
      call.raw_ip(ip);
      call.i16(port);
      call.i16(vport);
      call.i32(0);
      call.i16(port);
      call.i16(port);
      send(sn_fd_, call.out, target.first, target.second);
      answer.raw_ip(target.first);
      answer.i16(target.second);
      answer.i16(vport);
      answer.i32(0);
      answer.i16(target.second);
      answer.i16(target.second);
    }
    send(sn_fd_, answer.out, ip, port);
  } else if (type == 130 || type == 134) {
    uint32_t seq = r.i(4);
    uint32_t req_ip = r.ip();
    uint16_t req_port = static_cast<uint16_t>(r.i(2));
    std::string wanted = r.peerid();
    std::string requester = type == 134 ? r.peerid() : std::string();
    std::pair<uint32_t, uint16_t> target;
    // An unknown peer is met with silence here, whereas type 3 sends its caller a zero flag.
    if (!r.ok || !find(wanted, &target)) return;
    ++relays_;
    Writer w;
    // Each relay's type is the request's plus one: 130 becomes 131 and 134 becomes 135. The
    // address passed on is the one in the request's fields, not the datagram's source.
    w.head(static_cast<uint8_t>(type + 1));
    w.i32(seq);
    w.raw_ip(req_ip);
    w.i16(req_port);
    if (type == 134) w.peerid(requester);
    send(sn_fd_, w.out, target.first, target.second);
  }
}

}  // namespace qvtest
