// Non-blocking IPv4 sockets with the base library's result convention.
#include "interface/qv_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "interface/qv_network.h"

namespace {

// Turns the failure of the system call just made into a result. It must run before another call
// can change errno, and an errno of 0 becomes -1 so that a failure cannot read as QV_SUCCESS.
int32_t errno_or_generic() {
  return errno != 0 ? errno : -1;
}

// POSIX lets the two codes differ, so both are tested; either one becomes QV_SOCKET_WOULD_BLOCK in
// the callers.
bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

// Port and address are copied without byte swapping because both records hold them in network
// order. The memset also clears the padding at the end of sockaddr_in.
sockaddr_in to_system(const QV_SOCKADDR *addr) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = addr->_sin_family;
  sa.sin_port = addr->_sin_port;
  sa.sin_addr.s_addr = addr->_sin_addr;
  return sa;
}

void from_system(const sockaddr_in &sa, QV_SOCKADDR *addr) {
  addr->_sin_family = sa.sin_family;
  addr->_sin_port = sa.sin_port;
  addr->_sin_addr = sa.sin_addr.s_addr;
}

// Reads the current flags first, so adding O_NONBLOCK keeps the others that are set.
int32_t set_non_blocking(int32_t fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno_or_generic();
  return QV_SUCCESS;
}

}  // namespace

int32_t qv_create_socket(int32_t family, int32_t type, int32_t protocol, int32_t *sock) {
  if (sock == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // SOCK_CLOEXEC takes effect as the descriptor is created, so a fork and exec on another thread
  // has no moment in which to inherit it.
  int32_t fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return errno_or_generic();
  if (fd == 0) {
    // Descriptor 0 means "no socket" to callers: take another one, then give 0 back.
    int32_t other = socket(family, type | SOCK_CLOEXEC, protocol);
    // Saved before close(0), which may overwrite the errno of the second socket call.
    int32_t err = errno;
    close(0);
    if (other < 0) return err != 0 ? err : -1;
    if (other == 0) {
      close(other);
      return QV_ERR_SOCKET_ZERO_FD;
    }
    fd = other;
  }
  int32_t r = set_non_blocking(fd);
  // Past this point a failure closes the descriptor and sets *sock to -1. The earlier error
  // returns leave *sock as it was, so a caller may read it after a result of 0 but must not rely
  // on it otherwise.
  if (r != QV_SUCCESS) {
    close(fd);
    *sock = -1;
    return r;
  }
  *sock = fd;
  return QV_SUCCESS;
}

int32_t qv_socket_bind(int32_t sock, const QV_SOCKADDR *addr) {
  if (addr == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // The socket itself is asked for its type, since the caller passes just a descriptor.
  // SO_REUSEADDR lets a listener take a port that still has old connections in TIME_WAIT; datagram
  // sockets skip it because there it would let two sockets share one port. The setsockopt result
  // is not checked: bind decides the outcome.
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  sockaddr_in sa = to_system(addr);
  if (bind(sock, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) return errno_or_generic();
  return QV_SUCCESS;
}

int32_t qv_socket_listen(int32_t sock, int32_t backlog) {
  return listen(sock, backlog) == 0 ? QV_SUCCESS : errno_or_generic();
}

int32_t qv_accept(int32_t sock, int32_t *new_sock, QV_SOCKADDR *peer) {
  if (new_sock == nullptr) return QV_ERR_INVALID_ARGUMENT;
  sockaddr_in sa;
  socklen_t len = sizeof(sa);
  int32_t fd;
  do {
    // Linux does not pass the listener's O_NONBLOCK on to an accepted socket, hence the
    // set_non_blocking call below.
    fd = accept4(sock, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // With no connection waiting the result is QV_SOCKET_WOULD_BLOCK, and neither *new_sock nor
  // *peer is written.
  if (fd < 0) return would_block(errno) ? QV_SOCKET_WOULD_BLOCK : errno_or_generic();
  int32_t r = set_non_blocking(fd);
  // The connection has already been taken off the listen queue, so closing it here drops that
  // peer.
  if (r != QV_SUCCESS) {
    close(fd);
    *new_sock = -1;
    return r;
  }
  *new_sock = fd;
  if (peer != nullptr) from_system(sa, peer);
  return QV_SUCCESS;
}

int32_t qv_connect(int32_t sock, const QV_SOCKADDR *addr) {
  if (addr == nullptr) return QV_ERR_INVALID_ARGUMENT;
  sockaddr_in sa = to_system(addr);
  // Unlike the other calls this one is not repeated after EINTR: a second connect would find the
  // first still running and report EALREADY. After a -2, wait until the socket is writable and
  // then ask get_socket_error for the outcome.
  if (connect(sock, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0) return QV_SUCCESS;
  // An interrupted non-blocking connect goes on in the background, as one in progress does.
  if (errno == EINPROGRESS || errno == EINTR) return QV_SOCKET_WOULD_BLOCK;
  return errno_or_generic();
}

int32_t qv_asyn_proxy_connect(int32_t sock) {
  uint32_t addr = 0;
  uint16_t port = 0;
  QV_CHECK_VALUE(qv_get_proxy(&addr, &port));
  // qv_get_proxy gives the port in host order but the address already in network order, so htons
  // goes on the port alone. Port 80 (0x0050) becomes 0x5000 on a little-endian machine.
  QV_SOCKADDR sa = {QV_AF_INET, htons(port), addr};
  return qv_connect(sock, &sa);
}

int32_t qv_send(int32_t sock, const char *data, uint32_t length, uint32_t *sent) {
  if (sent == nullptr || (data == nullptr && length != 0)) return QV_ERR_INVALID_ARGUMENT;
  *sent = 0;
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE result instead of a SIGPIPE
    // that could end the process. A stream socket may take fewer bytes than asked, so the caller
    // must send the rest from data + *sent.
    n = send(sock, data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return would_block(errno) ? QV_SOCKET_WOULD_BLOCK : errno_or_generic();
  *sent = static_cast<uint32_t>(n);
  return QV_SUCCESS;
}

int32_t qv_recv(int32_t sock, char *buffer, uint32_t size, uint32_t *received) {
  if (received == nullptr || (buffer == nullptr && size != 0)) return QV_ERR_INVALID_ARGUMENT;
  *received = 0;
  ssize_t n;
  do {
    // A size of 0 also yields a count of 0, so pass some room when a count of 0 is to mean that
    // the peer closed.
    n = recv(sock, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return would_block(errno) ? QV_SOCKET_WOULD_BLOCK : errno_or_generic();
  *received = static_cast<uint32_t>(n);
  return QV_SUCCESS;
}

int32_t qv_sendto(int32_t sock, const char *data, uint32_t length, const QV_SOCKADDR *addr,
                  uint32_t *sent) {
  if (sent == nullptr || addr == nullptr || (data == nullptr && length != 0))
    return QV_ERR_INVALID_ARGUMENT;
  *sent = 0;
  sockaddr_in sa = to_system(addr);
  ssize_t n;
  do {
    n = sendto(sock, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return would_block(errno) ? QV_SOCKET_WOULD_BLOCK : errno_or_generic();
  *sent = static_cast<uint32_t>(n);
  return QV_SUCCESS;
}

namespace {

// The segment size a UDP_GRO control message names, or 0 without one.
uint32_t segment_of(const msghdr &m) {
  // CMSG_NXTHDR wants a non-const msghdr, which is the reason for the cast; the message is not
  // modified.
  for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(&m), c)) {
    // The length test makes sure a whole int is present before it is read.
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      // Copied with memcpy because CMSG_DATA does not promise alignment for an int.
      memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<uint32_t>(size) : 0;
    }
  }
  return 0;
}

// CMSG_SPACE counts the header and the padding as well as the value, so this is room for one
// UDP_GRO message.
constexpr size_t kGroControlSpace = CMSG_SPACE(sizeof(int));

}  // namespace

int32_t qv_recvfrom(int32_t sock, char *buffer, uint32_t size, QV_SOCKADDR *addr,
                    uint32_t *received, uint32_t *segment) {
  if (received == nullptr || (buffer == nullptr && size != 0)) return QV_ERR_INVALID_ARGUMENT;
  *received = 0;
  if (segment != nullptr) *segment = 0;
  sockaddr_in sa;
  // Zeroed because the system may supply no source address, as on a connected stream socket;
  // from_system then copies zeros rather than indeterminate bytes.
  memset(&sa, 0, sizeof(sa));
  ssize_t n;
  if (segment == nullptr) {
    socklen_t len = sizeof(sa);
    do {
      n = recvfrom(sock, buffer, size, 0, reinterpret_cast<sockaddr *>(&sa), &len);
    } while (n < 0 && errno == EINTR);
  } else {
    iovec iov{buffer, size};
    // The CMSG macros read headers in place, so the buffer needs the alignment of cmsghdr.
    alignas(cmsghdr) char control[kGroControlSpace];
    msghdr m;
    do {
      // recvmsg writes back into the header, including the name and control lengths, so each
      // attempt starts from a fresh one.
      memset(&m, 0, sizeof m);
      m.msg_name = &sa;
      m.msg_namelen = sizeof sa;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      n = recvmsg(sock, &m, 0);
    } while (n < 0 && errno == EINTR);
    // The control data is filled in by a successful receive alone, so it is not looked at after a
    // failure.
    if (n >= 0) *segment = segment_of(m);
  }
  if (n < 0) return would_block(errno) ? QV_SOCKET_WOULD_BLOCK : errno_or_generic();
  *received = static_cast<uint32_t>(n);
  if (addr != nullptr) from_system(sa, addr);
  return QV_SUCCESS;
}

namespace {
constexpr uint32_t kBatchMax = 64;  // datagrams per system call
}  // namespace

int32_t qv_recvmmsg(int32_t sock, QV_DATAGRAM *datagrams, uint32_t count, uint32_t *moved,
                    uint32_t *segments) {
  if (moved == nullptr || (datagrams == nullptr && count != 0)) return QV_ERR_INVALID_ARGUMENT;
  *moved = 0;
  if (count == 0) return QV_SUCCESS;
  // A larger request is cut, not refused: with count 100 at most 64 datagrams arrive, and the
  // caller calls again for more.
  if (count > kBatchMax) count = kBatchMax;
  mmsghdr msgs[kBatchMax];
  iovec iov[kBatchMax];
  sockaddr_in from[kBatchMax];
  alignas(cmsghdr) char control[kBatchMax][kGroControlSpace];
  memset(msgs, 0, sizeof(mmsghdr) * count);
  for (uint32_t i = 0; i < count; ++i) {
    iov[i].iov_base = datagrams[i]._buffer;
    // _length is the room on entry and is overwritten below with the bytes received. A caller that
    // reuses the array must restore it before the next call, or the buffers appear to shrink.
    iov[i].iov_len = datagrams[i]._length;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
    if (segments != nullptr) {
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
  }
  int n;
  do {
    // MSG_DONTWAIT makes the call return with whatever has arrived instead of waiting for the
    // batch to fill.
    n = recvmmsg(sock, msgs, count, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return would_block(errno) ? QV_SOCKET_WOULD_BLOCK : errno_or_generic();
  // Just the first n entries are updated; those after them keep their old length, address and
  // segment value.
  for (int i = 0; i < n; ++i) {
    datagrams[i]._length = msgs[i].msg_len;
    from_system(from[i], &datagrams[i]._addr);
    if (segments != nullptr) segments[i] = segment_of(msgs[i].msg_hdr);
  }
  *moved = static_cast<uint32_t>(n);
  return QV_SUCCESS;
}

namespace {

// Datagrams of one size to one address leave as one segmented send (UDP_SEGMENT): the system
// cuts the run back into the same datagrams, so the receiver sees each one as it was given, and
// the stack is walked once for the run instead of once per datagram. The last of a run may be
// shorter. Runs stay within the system's limits on segments and on a send's size.
constexpr uint32_t kSegmentsMax = 64;
// Stays below the 65507 bytes of payload that one IPv4 UDP datagram can carry. With 1400-byte
// datagrams this limit ends a run at 46 (64400 bytes); with 1000-byte ones kSegmentsMax ends it
// first, at 64.
constexpr uint32_t kSegmentedBytesMax = 65000;

// Whether the system cuts segmented sends: unknown until first asked (a system that does not
// know UDP_SEGMENT would send the run as one datagram), and off for good once a segmented send is
// refused, e.g. by a route whose MTU is smaller than a datagram.
enum class Segmenting { kUnknown, kOn, kOff };
// Shared by all sockets of the process. Relaxed ordering is enough because no other data is
// published through it.
std::atomic<Segmenting> g_segmenting{Segmenting::kUnknown};

bool segmenting(int32_t sock) {
  Segmenting s = g_segmenting.load(std::memory_order_relaxed);
  if (s == Segmenting::kUnknown) {
    int value = 0;
    socklen_t len = sizeof value;
    // The option is read, not set, so the probe leaves the socket unchanged. A getsockopt failure
    // of whatever kind counts as no support.
    s = getsockopt(sock, SOL_UDP, UDP_SEGMENT, &value, &len) == 0 ? Segmenting::kOn
                                                                    : Segmenting::kOff;
    g_segmenting.store(s, std::memory_order_relaxed);
  }
  return s == Segmenting::kOn;
}

// A segmented send carries a single destination, so a run must not cross a change in any of these
// fields.
bool same_address(const QV_SOCKADDR &a, const QV_SOCKADDR &b) {
  return a._sin_addr == b._sin_addr && a._sin_port == b._sin_port &&
         a._sin_family == b._sin_family;
}

// How many datagrams from `first` on can leave as one segmented send (1: a plain send).
uint32_t run_length(const QV_DATAGRAM *d, uint32_t first, uint32_t count) {
  // The first datagram sets the segment size for the run. An empty one cannot be a segment, so it
  // goes out as a plain send.
  const uint32_t size = d[first]._length;
  if (size == 0) return 1;
  uint32_t n = 1;
  uint32_t bytes = size;
  // Lengths 1200, 1200, 500, 1200 to one address give 3: the 500 is counted and ends the run, and
  // the fourth starts the next one. A datagram longer than the first also ends the run, but is not
  // counted.
  while (first + n < count && n < kSegmentsMax) {
    const QV_DATAGRAM &next = d[first + n];
    if (!same_address(next._addr, d[first]._addr) || next._length == 0 ||
        next._length > size || bytes + next._length > kSegmentedBytesMax) {
      break;
    }
    bytes += next._length;
    ++n;
    if (next._length < size) break;  // a shorter datagram can only end a run
  }
  return n;
}

// Some of these codes can have causes other than segmentation. That costs one more attempt:
// qv_sendmmsg repeats the datagrams as plain sends, and a real error then comes back from those.
bool segmenting_refused(int err) {
  return err == EINVAL || err == EIO || err == EMSGSIZE || err == ENOPROTOOPT ||
         err == EOPNOTSUPP;
}

}  // namespace

int32_t qv_sendmmsg(int32_t sock, const QV_DATAGRAM *datagrams, uint32_t count, uint32_t *moved) {
  if (moved == nullptr || (datagrams == nullptr && count != 0)) return QV_ERR_INVALID_ARGUMENT;
  *moved = 0;
  // Each pass packs up to 64 datagrams into messages, sends them and advances *moved. Every index
  // below is relative to *moved, so a pass that sent nothing can be rebuilt from the same place.
  while (*moved < count) {
    // Asked again on each pass because a refusal further down can switch segmenting off halfway
    // through the call.
    const bool segment = segmenting(sock);
    mmsghdr msgs[kBatchMax];
    iovec iov[kBatchMax];
    sockaddr_in to[kBatchMax];
    uint32_t covers[kBatchMax];  // datagrams in each message
    alignas(cmsghdr) char control[kBatchMax][CMSG_SPACE(sizeof(uint16_t))];
    uint32_t messages = 0;
    uint32_t at = *moved;
    // Every datagram has its own iovec: a run's message gathers consecutive ones.
    while (at < count && messages < kBatchMax && at - *moved < kBatchMax) {
      uint32_t room = kBatchMax - (at - *moved);
      uint32_t n = segment ? run_length(datagrams, at, count) : 1;
      // Cuts a run to the iovecs left in this pass. After 60 single datagrams a run of 10 is cut
      // to 4, and the other 6 go in the next pass; a shortened run still has equal sizes.
      if (n > room) n = room;
      mmsghdr &m = msgs[messages];
      memset(&m, 0, sizeof m);
      for (uint32_t i = 0; i < n; ++i) {
        iov[at - *moved + i].iov_base = datagrams[at + i]._buffer;
        iov[at - *moved + i].iov_len = datagrams[at + i]._length;
      }
      // The addresses live in an array because each message keeps a pointer to its own until
      // sendmmsg returns.
      to[messages] = to_system(&datagrams[at]._addr);
      m.msg_hdr.msg_iov = &iov[at - *moved];
      m.msg_hdr.msg_iovlen = n;
      m.msg_hdr.msg_name = &to[messages];
      m.msg_hdr.msg_namelen = sizeof(to[messages]);
      // A message for one datagram gets no control data and is sent as an ordinary datagram.
      if (n > 1) {
        m.msg_hdr.msg_control = control[messages];
        m.msg_hdr.msg_controllen = sizeof control[messages];
        cmsghdr *c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // Fits in 16 bits: a run of two or more holds at most kSegmentedBytesMax bytes in total,
        // so its first datagram is smaller still.
        const auto size = static_cast<uint16_t>(datagrams[at]._length);
        memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      covers[messages++] = n;
      at += n;
    }
    int n;
    do {
      // Returns the number of messages sent, not of datagrams, and fails only when the first
      // message could not go.
      n = sendmmsg(sock, msgs, messages, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Since an error concerns the first message, covers[0] tells whether it was a segmented one.
      // The retry cannot loop on this branch for long, as plain messages cover one datagram each.
      if (covers[0] > 1 && segmenting_refused(errno)) {
        g_segmenting.store(Segmenting::kOff, std::memory_order_relaxed);
        continue;  // the same datagrams again, one by one
      }
      // Earlier passes have already sent something, so the count is reported and the error is left
      // out. The caller sees *moved below count and meets the error again if it persists when it
      // sends the rest.
      if (*moved != 0) return QV_SUCCESS;
      return would_block(errno) ? QV_SOCKET_WOULD_BLOCK : errno_or_generic();
    }
    // Converts messages to datagrams: with covers 3, 1, 5 and n of 2, *moved grows by 4.
    for (int i = 0; i < n; ++i) *moved += covers[i];
    // The socket stopped partway through the batch, so the call ends here; the caller goes on from
    // *moved.
    if (static_cast<uint32_t>(n) < messages) return QV_SUCCESS;
  }
  return QV_SUCCESS;
}

// Once this is on, receives should pass `segment` or `segments`; without the size a joined run
// cannot be split back into its datagrams.
int32_t qv_set_udp_gro(int32_t sock, bool on) {
  int value = on ? 1 : 0;
  if (setsockopt(sock, SOL_UDP, UDP_GRO, &value, sizeof value) != 0) return errno_or_generic();
  return QV_SUCCESS;
}

int32_t qv_close_socket(int32_t sock) {
  // Not repeated on EINTR: Linux has already released the descriptor by then, and a second close
  // could hit one that another thread has just opened.
  close(sock);
  return QV_SUCCESS;
}

int32_t get_socket_error(int32_t sock) {
  int err = 0;
  socklen_t len = sizeof(err);
  // Reading SO_ERROR also clears it, so a second call can return 0. It is 0 as well while a
  // connect is still in progress, so ask once the socket is writable.
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno_or_generic();
  return err;
}

int32_t qv_getsockname(int32_t sock, QV_SOCKADDR *addr) {
  if (addr == nullptr) return QV_ERR_INVALID_ARGUMENT;
  sockaddr_in sa;
  socklen_t len = sizeof(sa);
  // After a bind to port 0 this is how to learn the port the system picked.
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return errno_or_generic();
  from_system(sa, addr);
  return QV_SUCCESS;
}

int32_t qv_getpeername(int32_t sock, QV_SOCKADDR *addr) {
  if (addr == nullptr) return QV_ERR_INVALID_ARGUMENT;
  sockaddr_in sa;
  socklen_t len = sizeof(sa);
  // Fails with ENOTCONN until a connect that returned -2 has completed.
  if (getpeername(sock, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return errno_or_generic();
  from_system(sa, addr);
  return QV_SUCCESS;
}
