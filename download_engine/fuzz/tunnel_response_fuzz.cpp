// The HTTP tunnel's response framing over random input in random cuts.
//
// The first byte picks the mode. Raw mode feeds the rest as the byte stream from the far end;
// the receive state machine must never write outside the header buffer or the caller's buffer
// and must end every receive either with bytes or with -1. Framed mode turns the rest into
// well-formed responses (length byte, then that many body bytes) and checks that the caller
// gets exactly the bodies, in order. In both, the following bytes choose how much each caller
// receive asks for, whether it is partial, and where each socket receive is cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "socket_proxy/socket_encap_http_framing.h"

namespace {

struct Cursor {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
};

// Runs caller receives until the stream is used up. Returns the bytes delivered, and whether a
// receive ended with an error.
std::string run(const std::string &stream, Cursor *choices, bool *failed) {
  SOCKET_ENCAP_PROP prop{};
  prop._kind = SOCKET_ENCAP_HTTP_CLIENT;
  std::string out;
  size_t at = 0;
  *failed = false;
  for (int round = 0; round < 4096; ++round) {
    uint32_t want = 1u + choices->next() % 200u;
    bool partial = (choices->next() & 1) != 0;
    std::vector<char> buffer(want + 1, '\x5A');
    SOCKET_ENCAP_RECV_STEP step;
    socket_encap_recv_begin(&prop, buffer.data(), want, partial ? 1 : 0, &step);
    while (step._done == 0) {
      char *lo = step._target;
      bool in_header = lo >= prop._header_buffer &&
                       lo + step._length <= prop._header_buffer + SOCKET_ENCAP_HEADER_MAX;
      bool in_user = lo >= buffer.data() && lo + step._length <= buffer.data() + want;
      if (!in_header && !in_user) abort();
      uint32_t n = step._length;
      size_t left = stream.size() - at;
      if (step._partial != 0 && n > 0) {
        n = 1u + choices->next() % n;
        if (n > left && left > 0) n = static_cast<uint32_t>(left);
      }
      if (n > left) return out;  // the far end has nothing more
      memcpy(step._target, stream.data() + at, n);
      at += n;
      socket_encap_recv_complete(&prop, n, &step);
    }
    if (buffer[want] != '\x5A') abort();
    if (prop._header_bytes > SOCKET_ENCAP_HEADER_MAX || prop._delivered > want) abort();
    if (step._error != 0) {
      if (step._error != -1) abort();
      *failed = true;
      return out;
    }
    if (prop._delivered == 0 && want > 0) abort();
    out.append(buffer.data(), prop._delivered);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    std::string stream(reinterpret_cast<const char *>(data + 1), size - 1);
    Cursor choices{data, size};
    bool failed = false;
    run(stream, &choices, &failed);
    return 0;
  }
  // Framed: responses built from the input; the rest of the input drives the cuts.
  std::string stream;
  std::string bodies;
  size_t half = (size - 1) / 2;
  Cursor build{data + 1, half};
  while (build.at < build.size) {
    uint32_t length = build.next();
    std::string body;
    for (uint32_t i = 0; i < length && build.at < build.size; ++i)
      body += static_cast<char>(build.next());
    stream += "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    stream += body;
    bodies += body;
  }
  Cursor choices{data + 1 + half, size - 1 - half};
  bool failed = false;
  std::string out = run(stream, &choices, &failed);
  if (failed) abort();
  if (out.size() > bodies.size() || bodies.compare(0, out.size(), out) != 0) abort();
  // Every body byte arrives but what a last whole receive holds (less than 200 bytes) and what
  // waits in the header buffer for a further response (less than 127).
  if (out.size() + 200 + SOCKET_ENCAP_HEADER_MAX < bodies.size()) abort();
  return 0;
}
