// Receiving on a reliable-UDP device: data packets into the receive set, delivery into the
// owner's buffer, and the acknowledgements this side sends.
#include <cstring>
#include <new>
#include <vector>

#include "p2p_transfer_layer/ptl_internal.h"
#include "p2p_transfer_layer/udt/udt_define.h"

namespace {

// Bits an acknowledgement may carry and still fit one packet.
#define UDT_MAX_ACK_BITS ((UDT_MTU - UDT_ACK_HEADER_LEN) * 8u)
// Below this much free window a delivery that reopens it tells the peer at once, so that a
// sender stopped by a full window does not wait for a packet that will never come.
#define UDT_WINDOW_REOPEN (4u * UDT_MSS)

// Keeps arriving data packets in their pooled buffers, ordered by a 64-bit stream position, and
// copies the contiguous bytes into the buffer the owner gave. Two marks drive this: _next_recv_seq
// ends the gapless data received, and _delivered_seq with _delivered_pos ends what the owner has
// been given. The own window shrinks when bytes become contiguous and grows again when they are
// copied out. In-order data may be acknowledged with a delay, while gaps, duplicates and refused
// packets are answered at once.
std::vector<uint8_t> g_bitmap(100);  // shared by every acknowledgement built

// Maps a wrapping sequence to a position that keeps growing, so the set stays sorted across the
// wrap. With _delivered_seq 0xFFFFFFF0 at position 1000, sequence 0x10 is 32 bytes ahead and gives
// 1032. Sequences behind the mark give smaller positions.
int64_t position_of(const udt_device *device, uint32_t seq) {
  return device->_delivered_pos + static_cast<int32_t>(seq - device->_delivered_seq);
}

// The record's payload lies inside the pooled buffer, so neither may be used after this.
void free_recv_record(UDT_RECV_RECORD *record) {
  ptl_release_udp_buffer(record->_udp_buffer);
  delete record;
}

// The first in-order packet only arms a deadline; a second one arriving before an acknowledgement
// has left sends it at once.
void ack_soon_or_now(udt_device *device) {
  if (device->_ack_due) {
    udt_send_ack(device);
    return;
  }
  int32_t rto = device->_rtt != nullptr ? device->_rtt->_rto : 3000;
  // A third of the retransmission timeout, capped at 200: 3000 gives 200, 300 gives 100.
  uint32_t delay = rto > 602 ? 200u : static_cast<uint32_t>(rto / 3);
  device->_ack_due = true;
  device->_ack_deadline = udt_now() + delay;
}

}  // namespace

void udt_send_ack(udt_device *device) {
  if (device->_peer_ip == 0) return;
  uint32_t bits = 0;
  // When nothing beyond the expected packet has arrived, the highest number is behind it and the
  // bitmap stays empty.
  if (udt_seq_ge(device->_highest_packet_no, device->_expected_packet_no)) {
    bits = device->_highest_packet_no - device->_expected_packet_no + 1;
    if (bits > UDT_MAX_ACK_BITS) bits = UDT_MAX_ACK_BITS;
  }
  uint32_t bytes = (bits + 7u) / 8u;
  if (g_bitmap.size() < bytes) g_bitmap.resize(bytes);
  memset(g_bitmap.data(), 0, bytes);
  if (bits != 0) {
    // Only packets beyond the next expected sequence can stand behind a gap; those below it
    // (received in order, waiting for the owner's receive) are skipped without a visit.
    auto set = device->_recv_set;
    for (auto it = set->lower_bound(position_of(device, device->_next_recv_seq)); it != set->end();
         ++it) {
      // Bit 0 is the expected packet, highest bit first: expected 10 and packet 13 give index 3,
      // mask 0x10 in byte 0. A number below the expected one wraps to a huge index and fails the
      // bound test.
      uint32_t index = it->second->_packet_no - device->_expected_packet_no;
      if (index < bits) g_bitmap[index / 8] |= static_cast<uint8_t>(0x80u >> (index % 8));
    }
  }
  UDT_ACK_CMD ack{};
  ack._own_port = device->_key._local_port;
  ack._remote_port = device->_key._remote_port;
  ack._hash = udt_local_peerid_hashcode();
  ack._window = device->_own_window;
  ack._seq = device->_next_send_seq;
  ack._ack = device->_next_recv_seq;
  // The sender takes its round-trip sample from the packet whose sequence equals this echo.
  ack._echo = device->_highest_peer_seq;
  ack._bitmap_base = device->_expected_packet_no;
  ack._bits = bits;
  ack._bitmap = g_bitmap.data();
  char packet[UDT_MTU];
  udt_build_ack(packet, &ack);
  udt_send_datagram(packet, UDT_ACK_HEADER_LEN + bytes, device->_peer_ip, device->_peer_port);
  device->_last_send_time = udt_now();
  device->_last_advertised_window = device->_own_window;
  device->_ack_due = false;
}

// Runs when the owner supplies a buffer and after in-order data arrives. It holds back while an
// earlier receive notice is outstanding, and reports only when the buffer is completely full; a
// partly filled one waits for more data.
void udt_deliver(udt_device *device) {
  if (device->_recv_buffer == nullptr || device->_notice_id[UDT_NOTICE_RECV] != 0) return;
  auto *set = device->_recv_set;
  while (!set->empty() && device->_recv_filled < device->_recv_len) {
    auto it = set->begin();
    UDT_RECV_RECORD *record = it->second;
    int64_t start = it->first;
    int64_t end = start + record->_payload_len;
    if (end <= device->_delivered_pos) {  // overlapped by what was already delivered
      set->erase(it);
      free_recv_record(record);
      continue;
    }
    // The first record starts past the delivered mark, so there is a gap and nothing may be copied
    // yet.
    if (start > device->_delivered_pos) break;
    uint32_t contiguous = device->_next_recv_seq - device->_delivered_seq;
    if (contiguous == 0) break;
    // Non-zero when an earlier receive took only part of this record. If the owner asked for 1000
    // bytes of a 1407-byte record, the record stays in the set and the next receive starts at
    // offset 1000 with 407 bytes left.
    auto offset = static_cast<uint32_t>(device->_delivered_pos - start);
    uint32_t n = record->_payload_len - offset;
    if (n > device->_recv_len - device->_recv_filled) n = device->_recv_len - device->_recv_filled;
    if (n > contiguous) n = contiguous;
    memcpy(device->_recv_buffer + device->_recv_filled, record->_payload + offset, n);
    device->_recv_filled += n;
    device->_delivered_seq += n;
    device->_delivered_pos += n;
    // Gives back the window that was charged when these bytes became contiguous.
    device->_own_window += n;
    if (offset + n == record->_payload_len) {
      set->erase(it);
      free_recv_record(record);
    }
  }
  // The threshold is 4 * 1407 = 5628 bytes. If the peer last heard 3000 and the window is now
  // 6000, it is told immediately.
  if (device->_last_advertised_window < UDT_WINDOW_REOPEN &&
      device->_own_window >= UDT_WINDOW_REOPEN && device->_state == UDT_STATE_CONNECTED) {
    udt_send_ack(device);
  }
  if (device->_recv_filled == device->_recv_len) {
    // The finished kind is saved and the receive cleared before the notice is posted, because the
    // next udt_device_recv overwrites these fields.
    device->_recv_kind_done = device->_recv_kind;
    uint32_t len = device->_recv_len;
    device->_recv_buffer = nullptr;
    device->_recv_len = 0;
    device->_recv_filled = 0;
    udt_post_notice(device, UDT_NOTICE_RECV, QV_SUCCESS, len);
  }
}

// Accepts one receive at a time. The buffer must stay valid until the notice, even if data already
// held fills it during this call.
int32_t udt_device_recv(udt_device *device, int32_t kind, char *buffer, uint32_t len) {
  if (device->_state != UDT_STATE_CONNECTED || buffer == nullptr || len == 0) {
    return PTL_ERR_FAILED;
  }
  if (device->_recv_buffer != nullptr) return PTL_ERR_FAILED;
  device->_recv_kind = kind;
  device->_recv_buffer = buffer;
  device->_recv_len = len;
  device->_recv_filled = 0;
  udt_deliver(device);
  return QV_SUCCESS;
}

int32_t udt_handle_advance_data_cmd(char *data, uint32_t len, uint32_t ip, uint16_t port) {
  UDT_DATA_CMD cmd;
  if (udt_extract_data(data, len, &cmd) != QV_SUCCESS) return PTL_ERR_FAILED;
  // The peer's own port is our remote port, so the two are swapped to form our key.
  UDT_KEY key{cmd._remote_port, cmd._own_port, cmd._hash};
  udt_device *device = udt_find_device(&key);
  if (device == nullptr || !udt_address_matches(device, ip, port)) return PTL_ERR_FAILED;
  if (device->_state != UDT_STATE_CONNECTED) return PTL_ERR_FAILED;
  device->_last_recv_time = udt_now();
  if (udt_seq_gt(cmd._seq, device->_highest_peer_seq)) device->_highest_peer_seq = cmd._seq;
  bool in_order = cmd._seq == device->_next_recv_seq;
  // While buffers are short, only the packet that moves the stream forward is worth keeping;
  // others just get an acknowledgement.
  if (g_udt_buffers_low && !in_order) {
    udt_send_ack(device);
    return QV_SUCCESS;
  }
  // The whole payload must fit. With a window of 5000, a 1407-byte packet 3000 ahead ends at 4407
  // and is taken; one 4000 ahead ends at 5407 and is refused.
  bool in_window =
      udt_seq_ge(cmd._seq, device->_next_recv_seq) &&
      static_cast<uint64_t>(cmd._seq - device->_next_recv_seq) + cmd._payload_len <=
          device->_own_window;
  if (in_window && cmd._payload_len != 0) {
    int64_t pos = position_of(device, cmd._seq);
    if (device->_recv_set->find(pos) == device->_recv_set->end()) {
      auto *record = new (std::nothrow) UDT_RECV_RECORD();
      if (record != nullptr) {
        record->_seq = cmd._seq;
        record->_udp_buffer = data;
        record->_payload = cmd._payload;
        record->_payload_len = cmd._payload_len;
        record->_packet_no = cmd._packet_no;
        // The payload was not copied, so the datagram's buffer must outlive this call;
        // free_recv_record gives it back.
        ptl_keep_udp_buffer(data);
        device->_recv_set->emplace(pos, record);
        if (udt_seq_gt(cmd._packet_no, device->_highest_packet_no)) {
          device->_highest_packet_no = cmd._packet_no;
        }
      }
    }
    if (in_order) {
      // One packet may close a gap: with records held at 2407 and 3814, a 1407-byte arrival at
      // 1000 moves the mark to 2407, 3814 and then 5221. If no record could be allocated, the
      // lookup fails and the mark stays, so the packet is not acknowledged.
      for (;;) {
        auto it = device->_recv_set->find(position_of(device, device->_next_recv_seq));
        if (it == device->_recv_set->end()) break;
        UDT_RECV_RECORD *record = it->second;
        device->_next_recv_seq += record->_payload_len;
        device->_own_window -= record->_payload_len;
        device->_expected_packet_no = record->_packet_no + 1;
      }
      ack_soon_or_now(device);
      udt_deliver(device);
    } else {
      // Answering at once shows the sender the gap; its third repeated acknowledgement triggers a
      // resend.
      udt_send_ack(device);
    }
  } else {
    // A duplicate may mean our acknowledgement was lost, so the current state is sent again.
    udt_send_ack(device);
  }
  // Without an echo these fields give no round-trip sample and do not count as a repeated
  // acknowledgement.
  udt_handle_ack_fields(device, cmd._seq, cmd._ack, cmd._window, 0, false, 0, nullptr, 0);
  return QV_SUCCESS;
}

void udt_free_recv_set(udt_device *device) {
  for (auto &entry : *device->_recv_set) free_recv_record(entry.second);
  device->_recv_set->clear();
}
