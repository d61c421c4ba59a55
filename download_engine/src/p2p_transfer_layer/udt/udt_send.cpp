// Sending on a reliable-UDP device: queueing the owner's commands as packets, the send window,
// acknowledgements received, retransmission, and the owner's send-done.
#include <cstring>
#include <new>

#include "common/mempool_old.h"
#include "p2p_transfer_layer/ptl_internal.h"
#include "p2p_transfer_layer/udt/udt_define.h"

namespace {

// Turns the owner's commands into packet records that wait in one list until the window admits
// them, then sit in a sent list until acknowledged. A record owns its buffer, and both are freed
// on acknowledgement or when the lists are torn down. Sequence and packet numbers are given when a
// record first leaves, and resends keep them. Acknowledgements free records and refresh the
// windows before more packets are sent, and the owner hears that its send is done once few enough
// packets remain in the two lists.
void free_record(UDT_SEND_RECORD *record) {
  qv_free(record->_buffer);
  delete record;
}

// Writes the packet's header fields that change between sends and sends a copy.
void transmit(udt_device *device, UDT_SEND_RECORD *record) {
  UDT_DATA_CMD head{};
  head._own_port = device->_key._local_port;
  head._remote_port = device->_key._remote_port;
  head._hash = udt_local_peerid_hashcode();
  head._seq = record->_seq;
  // Acknowledgement and window are read at each send, so a resent packet carries the current
  // receive state, not that of its first departure.
  head._ack = device->_next_recv_seq;
  head._window = device->_own_window;
  head._payload_len = record->_payload_len;
  head._packet_no = record->_packet_no;
  udt_write_data_header(record->_buffer, &head);
  device->_last_advertised_window = device->_own_window;
  // A resend restarts the packet's timeout.
  record->_send_time = udt_now();
  device->_last_send_time = record->_send_time;
  udt_send_datagram(record->_buffer, record->_len, device->_peer_ip, device->_peer_port);
}

// Releases one acknowledged packet: RTT sample and window growth for a packet sent once.
void release(udt_device *device, UDT_SEND_RECORD *record, uint32_t echo, bool has_echo) {
  // After a resend it is unclear which copy was acknowledged, so the elapsed time would be a false
  // sample.
  if (record->_retransmits == 0) {
    if (has_echo && record->_seq == echo) {
      udt_rtt_update(device->_rtt, udt_now() - record->_send_time);
    }
    udt_rtt_acked_fresh(device->_rtt);
    udt_cc_grow(device->_cc);
  }
  free_record(record);
}

uint32_t remaining_window(const udt_device *device) {
  uint32_t in_flight = device->_next_send_seq - device->_send_base;
  // The window can shrink below what is already out, and a plain unsigned subtraction would then
  // wrap to a huge allowance. With 5000 usable and 4221 in flight, 779 remain.
  return device->_usable_window > in_flight ? device->_usable_window - in_flight : 0;
}

// Takes the buffer even on failure, when it is freed here. len must exceed the header length, or
// the payload length wraps.
int32_t queue_packet(udt_device *device, char *buffer, uint32_t len) {
  auto *record = new (std::nothrow) UDT_SEND_RECORD();
  if (record == nullptr) {
    qv_free(buffer);
    return QV_ERR_OUT_OF_MEMORY;
  }
  record->_buffer = buffer;
  record->_len = len;
  record->_payload_len = len - UDT_HEADER_LEN;
  device->_waiting.push(record);
  return QV_SUCCESS;
}

}  // namespace

// Must run again whenever the peer's window or the congestion window changes. Until congestion
// state exists, one MSS is the limit.
void udt_update_usable_window(udt_device *device) {
  uint32_t cc = device->_cc != nullptr ? udt_cc_window(device->_cc) : UDT_MSS;
  device->_usable_window = device->_peer_window < cc ? device->_peer_window : cc;
}

// Tests how many packets remain in both lists, not whether a particular command arrived. If a send
// notice is still outstanding, the waiting flag stays set and a later call tries again.
void udt_check_send_done(udt_device *device) {
  if (!device->_owner_send_waiting) return;
  if (device->_waiting._count + device->_sent._count > UDT_SEND_DONE_PACKETS) return;
  if (device->_notice_id[UDT_NOTICE_SEND] != 0) return;
  device->_owner_send_waiting = false;
  udt_post_notice(device, UDT_NOTICE_SEND, QV_SUCCESS, device->_owner_send_len);
}

void udt_send_from_waiting(udt_device *device) {
  if (device->_state != UDT_STATE_CONNECTED) return;
  // A packet goes only if it fits whole, and a head that does not fit holds back smaller ones
  // behind it, which keeps the byte stream in order.
  while (device->_waiting._head != nullptr &&
         device->_waiting._head->_payload_len <= remaining_window(device)) {
    UDT_SEND_RECORD *record = device->_waiting.pop();
    record->_seq = device->_next_send_seq;
    record->_packet_no = device->_next_packet_no;
    transmit(device, record);
    device->_next_send_seq += record->_payload_len;
    device->_next_packet_no += 1;
    device->_sent.push(record);
  }
}

// Takes the buffer on every path. The first UDT_HEADER_LEN bytes are room for the header, so a
// length that leaves no payload is refused.
int32_t udt_device_send(udt_device *device, char *buffer, uint32_t len) {
  if (device->_state != UDT_STATE_CONNECTED || len <= UDT_HEADER_LEN) {
    qv_free(buffer);
    return PTL_ERR_FAILED;
  }
  device->_owner_send_len = len;
  device->_owner_send_waiting = true;
  int32_t ret = QV_SUCCESS;
  // Fits one packet, so the owner's buffer itself becomes the packet and nothing is copied.
  if (len <= UDT_MTU) {
    ret = queue_packet(device, buffer, len);
  } else {
    // Cut after the reserved header room into pieces of at most one MSS, each behind a header.
    for (uint32_t at = UDT_HEADER_LEN; at < len && ret == QV_SUCCESS;) {
      // A length of 3000 holds 2967 payload bytes and is cut into 1407, 1407 and 153.
      uint32_t piece = len - at < UDT_MSS ? len - at : UDT_MSS;
      void *mem = nullptr;
      ret = qv_malloc(UDT_MTU, &mem);
      if (ret != QV_SUCCESS) break;
      memcpy(static_cast<char *>(mem) + UDT_HEADER_LEN, buffer + at, piece);
      ret = queue_packet(device, static_cast<char *>(mem), piece + UDT_HEADER_LEN);
      at += piece;
    }
    qv_free(buffer);
  }
  ptl_udp_batch_begin();  // the packets the window lets go leave together
  udt_send_from_waiting(device);
  ptl_udp_batch_end();
  udt_check_send_done(device);
  return ret;
}

int32_t udt_handle_ack_fields(udt_device *device, uint32_t peer_seq, uint32_t ack, uint32_t window,
                              uint32_t echo, bool has_echo, uint32_t bitmap_base,
                              const uint8_t *bitmap, uint32_t bits) {
  if (device->_state != UDT_STATE_CONNECTED) return PTL_ERR_FAILED;
  if (udt_seq_gt(peer_seq, device->_highest_peer_seq)) device->_highest_peer_seq = peer_seq;
  device->_last_recv_time = udt_now();
  // Refuses an acknowledgement older than the base or for bytes not yet sent.
  if (!udt_seq_ge(ack, device->_send_base) || !udt_seq_le(ack, device->_next_send_seq)) {
    return PTL_ERR_FAILED;
  }
  // The right edge of the peer's window may not move back, which drops stale, reordered packets.
  // With base 1000 and window 5000 the edge is 6000; ack 2000 with window 3000 reaches only 5000
  // and is refused.
  if (static_cast<uint64_t>(ack - device->_send_base) + window < device->_peer_window) {
    return PTL_ERR_FAILED;
  }
  // Cumulative part: every packet wholly below the acknowledgement.
  while (device->_sent._head != nullptr) {
    UDT_SEND_RECORD *head = device->_sent._head;
    // A packet covered only in part stops the loop and stays in the list.
    if (!udt_seq_le(head->_seq + head->_payload_len, ack)) break;
    device->_sent.pop();
    release(device, head, echo, has_echo);
  }
  // Selective part: bit i stands for packet number base + i.
  if (bitmap != nullptr && bits != 0) {
    UDT_SEND_RECORD *prev = nullptr;
    UDT_SEND_RECORD *cur = device->_sent._head;
    // Packet numbers rise along the sent list, since resends keep theirs, so bitmap and list are
    // walked together in one pass.
    for (uint32_t i = 0; i < bits && cur != nullptr; ++i) {
      uint32_t number = bitmap_base + i;
      while (cur != nullptr && udt_seq_lt(cur->_packet_no, number)) {
        prev = cur;
        cur = cur->_next;
      }
      if (cur == nullptr) break;
      bool held = (bitmap[i / 8] & (0x80u >> (i % 8))) != 0;
      if (held && cur->_packet_no == number) {
        UDT_SEND_RECORD *next = cur->_next;
        // Unlinks from the middle of the list by hand, so head, tail and count must all be kept
        // right; prev stays where it is because its successor changed.
        if (prev == nullptr) {
          device->_sent._head = next;
        } else {
          prev->_next = next;
        }
        if (device->_sent._tail == cur) device->_sent._tail = prev;
        --device->_sent._count;
        release(device, cur, echo, has_echo);
        cur = next;
      }
    }
  }
  // Only an acknowledgement packet that leaves the send base where it was repeats the last one:
  // counting every acknowledgement (those that move the base, and the fields every data packet
  // carries) retransmitted packets that had arrived and held the congestion window at its floor.
  const bool repeated = has_echo && ack == device->_send_base;
  // Must come after the repeat test above, which compares against the old base.
  device->_send_base = ack;
  device->_peer_window = window;
  udt_update_usable_window(device);
  if (repeated && device->_sent._head != nullptr) {
    UDT_SEND_RECORD *head = device->_sent._head;
    head->_repeated_acks += 1;
    // Three repeats suggest the oldest packet was lost, so it goes again without waiting for its
    // timeout. The counter restarts, and another three are needed for the next such resend.
    if (head->_repeated_acks == 3) {
      head->_retransmits += 1;
      head->_repeated_acks = 0;
      transmit(device, head);
      udt_cc_loss_repeated_ack(device->_cc);
      udt_update_usable_window(device);
    }
  }
  // Runs once the base and windows are final, so freed room is used straight away.
  udt_send_from_waiting(device);
  udt_check_send_done(device);
  return QV_SUCCESS;
}

void udt_retransmit_timeouts(udt_device *device) {
  if (device->_state != UDT_STATE_CONNECTED) return;
  uint32_t now = udt_now();
  uint32_t timeout = udt_rtt_timeout(device->_rtt);
  bool resent = false;
  for (UDT_SEND_RECORD *r = device->_sent._head; r != nullptr; r = r->_next) {
    // Resends only what fits the usable window, counted from the base. With 2814 usable, packets
    // ending 1407 and 2814 past the base qualify and one ending at 4221 stops the loop.
    if (r->_seq + r->_payload_len - device->_send_base > device->_usable_window) break;
    // Skips instead of stopping, because a recently resent packet can stand ahead of ones sent
    // longer ago.
    if (now - r->_send_time < timeout) continue;
    r->_retransmits += 1;
    r->_repeated_acks = 0;
    transmit(device, r);
    resent = true;
  }
  // However many packets were resent, the pass counts as one loss.
  if (resent) {
    udt_cc_loss_timeout(device->_cc);
    udt_rtt_timeout_pass(device->_rtt);
    udt_update_usable_window(device);
  }
}

// Drops unsent and unacknowledged packets alike, with no notice to the owner from here.
void udt_free_send_lists(udt_device *device) {
  while (UDT_SEND_RECORD *r = device->_waiting.pop()) free_record(r);
  while (UDT_SEND_RECORD *r = device->_sent.pop()) free_record(r);
}
