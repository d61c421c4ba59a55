// Every datagram through the transfer layer's dispatcher (ptl_handle_recv_cmd) on a running
// layer: the readers, the super-node and punch-hole handlers, the brokers and the reliable-UDP
// entry points. The first byte picks the sender: this node's directory server or a stranger.
#include <cstddef>
#include <cstdint>

#include "ptl_fuzz_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  start_ptl_frame();
  if (size < 1 || size > PTL_UDP_BUFFER_SIZE + 1) return 0;
  uint16_t port = data[0] & 1 ? 9 : static_cast<uint16_t>(40000 + data[0]);
  run_on_frame([&] {
    ptl_handle_datagram(reinterpret_cast<const char *>(data + 1), static_cast<uint32_t>(size - 1),
                        htonl(0x7F000001), port);
  });
  return 0;
}
