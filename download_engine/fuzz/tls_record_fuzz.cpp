// The https pipe's TLS record intake over random bytes: the client session takes the input as
// what the server sent, in cuts of a size the first byte picks, either in place of the server's
// whole answer (byte 1 even) or after a real handshake with the in-process server, as records of
// the body. Every step must answer "more", bytes, the peer's close or an error; it must never
// claim a finished handshake from random bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tls_fuzz_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || !tlsfuzz::peer().ok) return 0;
  const uint32_t cut = data[0] % 200 + 1;
  const bool after_handshake = (data[1] & 1) != 0;
  HTTP_TLS *tls = nullptr;
  if (http_tls_create("127.0.0.1", &tls) != 0) abort();
  if (http_tls_handshake(tls) != 0) abort();  // the ClientHello waits for an answer
  std::string hello = tlsfuzz::client_out(tls);
  if (after_handshake) {
    tlsfuzz::Server server;
    std::string answer = server.answer(hello);
    http_tls_feed(tls, answer.data(), static_cast<uint32_t>(answer.size()));
    if (http_tls_handshake(tls) != 1) abort();  // a sound answer completes it
    server.answer(tlsfuzz::client_out(tls));
  }
  char plain[4096];
  for (size_t at = 2; at < size; at += cut) {
    const uint32_t n = static_cast<uint32_t>(size - at < cut ? size - at : cut);
    if (http_tls_feed(tls, reinterpret_cast<const char *>(data + at), n) != 0) break;
    int32_t ret = 0;
    if (!after_handshake) {
      ret = http_tls_handshake(tls);
      if (ret == 1) abort();  // random bytes cannot carry a valid certificate and Finished
    } else {
      uint32_t got = 0;
      do {
        ret = http_tls_read(tls, plain, sizeof(plain), &got);
        if (got > sizeof(plain)) abort();
      } while (ret == 0 && got > 0);
    }
    tlsfuzz::client_out(tls);
    if (ret != 0) {
      if (ret != HTTP_ERR_TLS && ret != HTTP_ERR_TLS_CERTIFICATE && ret != HTTP_ERR_PEER_CLOSED) {
        abort();
      }
      if (http_tls_reason(tls) == nullptr) abort();
      break;
    }
  }
  http_tls_destroy(&tls);
  if (tls != nullptr) abort();
  return 0;
}
