// Hub answers: decryption, then the server hub (2002), peer hub (60) and tracker (236) readers,
// on any bytes. The first byte picks the reader; the rest is the received message.
#include <cstring>
#include <vector>

#include "res_query/res_query_internal.h"
#include "res_query/server_message.h"

namespace {
// The chosen reader parses the decrypted message and reports what it finds through the callbacks
// here, which touch the last byte of each range they are given, so that under a memory checker a
// wrong length or a missing terminator shows up as a bad read. Results go to volatile variables to
// keep the compiler from dropping those reads.
void on_server(void *, const char *url, uint32_t len, const char *ref, uint32_t ref_len, int32_t,
               uint8_t) {
  volatile char sink = 0;
  if (len > 0) sink = static_cast<char>(sink + url[len - 1]);
  if (ref_len > 0) sink = static_cast<char>(sink + ref[ref_len - 1]);
}
void on_peer(void *, const char *peerid, const uint8_t *, uint64_t, uint8_t, uint32_t, uint16_t,
             uint16_t, uint8_t, uint8_t) {
  volatile size_t n = strlen(peerid);
  (void)n;
}
// Null hashes and a null suffix are accepted; a hash that is present must have 20 readable bytes,
// hence index 19.
void on_shub(void *, int32_t, int32_t, uint64_t, const uint8_t *cid, const uint8_t *gcid, uint32_t,
             const uint8_t *bcids, uint32_t bcid_bytes, uint32_t, int8_t, const char *suffix,
             int32_t) {
  volatile uint32_t sum = 0;
  if (cid) sum = sum + cid[19];
  if (gcid) sum = sum + gcid[19];
  if (bcid_bytes > 0) sum = sum + bcids[bcid_bytes - 1];
  if (suffix) sum = sum + static_cast<uint32_t>(strlen(suffix));
}
void on_phub(void *, int32_t, int8_t, int32_t) {}
void on_tracker(void *, int32_t, int8_t, int32_t, int32_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  res_query_register_add_resource_handler(on_server, on_peer);
  // A heap copy of the message's own size, which decryption may overwrite, since the fuzzer's
  // input must not be changed.
  std::vector<char> message(data + 1, data + size);
  uint32_t length = static_cast<uint32_t>(message.size());
  if (aes_decrypt(message.data(), &length) != 0) return 0;
  RES_QUERY_CMD cmd{};
  switch (data[0] % 3) {
    case 0:
      // The callback travels as an untyped pointer, so each case must pair a reader with the
      // function of the signature it calls.
      cmd._callback = reinterpret_cast<void *>(on_shub);
      rq_handle_shub_answer(&cmd, message.data(), length);
      break;
    case 1:
      cmd._callback = reinterpret_cast<void *>(on_phub);
      rq_handle_phub_answer(&cmd, message.data(), length, RES_QUERY_SOURCE_PHUB);
      break;
    default:
      cmd._callback = reinterpret_cast<void *>(on_tracker);
      rq_handle_tracker_answer(&cmd, message.data(), length);
      break;
  }
  return 0;
}
