// Reliable-UDP packets against a live, connected device. The first byte picks the packet type
// (SYN, reset, keepalive, acknowledgement, data); the device's key is written into the packet
// so that it reaches the device; the rest is the fuzzer's. A device that a packet closed or
// reset is replaced before the next input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p_transfer_layer/udt/udt_define.h"
#include "ptl_fuzz_frame.h"

namespace {

const char kPeer[] = "PEERPEERPEER003V";
constexpr uint16_t kLocal = 4321;
constexpr uint16_t kRemote = 1234;
constexpr uint16_t kPeerPort = 9;
udt_device *g_device = nullptr;
ptl_device *g_owner = nullptr;
char g_recv[4096];

int32_t on_io(ptl_device *, int32_t, uint32_t) {
  if (g_device != nullptr && udt_device_state(g_device) == UDT_STATE_CONNECTED) {
    udt_device_recv(g_device, PTL_RECV_DATA, g_recv, sizeof g_recv);
  }
  return 0;
}
int32_t on_connect(ptl_device *, int32_t) { return 0; }
int32_t on_closed(ptl_device *) { return 0; }
const PTL_DEVICE_CALLBACK_TABLE kTable = {on_connect, on_io, on_io, on_io, on_io, on_closed};

void fresh_device() {
  if (g_device != nullptr) udt_device_close(g_device);
  if (g_owner == nullptr) ptl_create_device(&g_owner, nullptr, &kTable);
  udt_device_create(&g_device, kLocal, kRemote, udt_hash_peerid(kPeer), g_owner);
  udt_add_device(g_device);
  g_owner->_device_type = PTL_DEVICE_UDT;
  g_owner->_device = g_device;
  UDT_SYN_CMD syn{0, kRemote, kLocal, udt_hash_peerid(kPeer), 5000, 0, 0x50000};
  udt_passive_connect(g_device, &syn, htonl(0x7F000001), kPeerPort);
  // The acknowledgement that completes the connect.
  const UDT_KEY key = udt_device_key(g_device);
  (void)key;
  char ack[UDT_ACK_HEADER_LEN];
  UDT_ACK_CMD a{kRemote, kLocal, udt_hash_peerid(kPeer), 0x50000, 5001,
                g_device->_next_send_seq + 1, 0, 1, 0, nullptr};
  udt_build_ack(ack, &a);
  ptl_handle_datagram(ack, sizeof ack, htonl(0x7F000001), kPeerPort);
  udt_device_recv(g_device, PTL_RECV_DATA, g_recv, sizeof g_recv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  start_ptl_frame();
  if (size < 1 || size > PTL_UDP_BUFFER_SIZE) return 0;
  static const uint8_t kTypes[] = {PTL_SYN, PTL_RESET, PTL_NAT_KEEPALIVE, PTL_ADVANCE_ACK,
                                   PTL_ADVANCE_DATA, PTL_ADVANCE_DATA, PTL_ADVANCE_ACK};
  std::vector<char> packet(data + 1, data + size);
  if (packet.size() < 17) packet.resize(17, 0);
  uint8_t type = kTypes[data[0] % sizeof kTypes];
  const uint32_t version = 59;
  memcpy(packet.data(), &version, 4);
  packet[4] = static_cast<char>(type);
  size_t at = type == PTL_SYN ? 9 : 5;  // own port, remote port, hash
  const uint32_t hash = udt_hash_peerid(kPeer);
  memcpy(packet.data() + at, &kRemote, 2);
  memcpy(packet.data() + at + 2, &kLocal, 2);
  memcpy(packet.data() + at + 4, &hash, 4);
  if (type == PTL_ADVANCE_DATA && packet.size() >= 33) {
    // Mostly well-formed data: the length field matches, the sequence lies near the window.
    uint32_t len = static_cast<uint32_t>(packet.size() - 33);
    memcpy(packet.data() + 25, &len, 4);
    if (data[0] & 0x80) {
      uint32_t seq = g_device != nullptr ? g_device->_next_recv_seq + (data[0] & 0x70) * 100 : 0;
      memcpy(packet.data() + 13, &seq, 4);
    }
  }
  run_on_frame([&] {
    if (g_device == nullptr || udt_device_state(g_device) != UDT_STATE_CONNECTED) fresh_device();
    ptl_handle_datagram(packet.data(), static_cast<uint32_t>(packet.size()), htonl(0x7F000001),
                        kPeerPort);
  });
  return 0;
}
