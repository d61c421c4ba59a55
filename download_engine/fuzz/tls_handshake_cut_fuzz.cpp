// The handshake's answers cut at random points: the in-process server answers the client's hello
// for real; the client gets its answer only up to a point the input picks (with a few bytes
// flipped where the input says), then the connection ends. A cut answer must leave the handshake
// waiting or failed, never complete; the whole, unflipped answer must complete it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tls_fuzz_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3 || !tlsfuzz::peer().ok) return 0;
  HTTP_TLS *tls = nullptr;
  if (http_tls_create("127.0.0.1", &tls) != 0) abort();
  if (http_tls_handshake(tls) != 0) abort();
  tlsfuzz::Server server;
  std::string answer = server.answer(tlsfuzz::client_out(tls));
  if (answer.empty()) abort();
  const size_t cut = (static_cast<size_t>(data[0]) << 8 | data[1]) % (answer.size() + 1);
  std::string given = answer.substr(0, cut);
  bool flipped = false;
  // The rest of the input: (position, xor) pairs.
  for (size_t i = 2; i + 1 < size; i += 2) {
    if (given.empty()) break;
    const size_t at = data[i] * 7u % given.size();
    if (data[i + 1] != 0) {
      given[at] = static_cast<char>(given[at] ^ data[i + 1]);
      flipped = true;
    }
  }
  // In pieces of a size the third byte picks, each followed by a handshake step.
  const size_t piece = data[2] % 64 + 1;
  int32_t ret = 0;
  for (size_t at = 0; at < given.size() && ret == 0; at += piece) {
    const size_t n = given.size() - at < piece ? given.size() - at : piece;
    if (http_tls_feed(tls, given.data() + at, static_cast<uint32_t>(n)) != 0) break;
    ret = http_tls_handshake(tls);
    tlsfuzz::client_out(tls);
  }
  if (ret == 1 && cut < answer.size()) abort();  // completed without the whole answer
  if (cut == answer.size() && !flipped && ret != 1) abort();
  if (ret != 0 && ret != 1 && ret != HTTP_ERR_TLS && ret != HTTP_ERR_TLS_CERTIFICATE) abort();
  http_tls_destroy(&tls);
  return 0;
}
