// Hole punching. Active side (connect kind 7): find the peer's super node, ask it to make the
// peer call back (i-call-someone), then send SYNs at the peer's ports until the peer's punch
// hole or SYN arrives. Passive side: a someone-calls-you from this node's super node makes it
// send punch holes to the caller until the caller's SYN arrives.
#include <cstring>
#include <map>
#include <new>

#include "asyn_frame/asyn_frame.h"
#include "p2p_transfer_layer/ptl_cmd_extractor.h"
#include "p2p_transfer_layer/ptl_cmd_sender.h"
#include "p2p_transfer_layer/ptl_internal.h"

namespace {

// Each first send goes out before its timer starts, so a limit of N resends means N + 1 sends and
// a give-up one period after the last. The super node is asked at 0, 10 and 20 s and the attempt
// fails at 30 s. SYNs go out from 0 to 36 s and fail at 40 s. Punch holes go out from 0 to 45 s
// and the record is dropped at 50 s.
#define ICALL_PERIOD_MS 10000u
#define ICALL_MAX_RESENDS 2u
#define SYN_PERIOD_MS 4000u
#define SYN_MAX_RESENDS 9u
#define PASSIVE_PERIOD_MS 5000u
#define PASSIVE_MAX_RESENDS 9u

// Owned by g_active. Its raw pointer is also the user data of the timer and of the super node
// lookup, so both must be cancelled before it is deleted.
struct ACTIVE_PUNCH_HOLE {
  UDT_KEY _key;
  ptl_device *_device;
  char _peerid[PTL_PEERID_LEN];
  // Counts timer ticks within the current state, and starts again at 0 when the state changes.
  uint32_t _retry;
  uint32_t _timer;
  int32_t _state;  // 0 looking up the super node, 1 asked it, 2 sending SYNs
  uint32_t _sn_ip;
  uint16_t _sn_port;
  // This address and the ports below are filled only on entering state 2.
  uint32_t _peer_ip;
  uint16_t _ports[3];
};

// The key's local port is always 0 here, and its remote port is the caller's virtual port.
struct PASSIVE_PUNCH_HOLE {
  UDT_KEY _key;
  uint32_t _ip;
  uint16_t _ports[3];
  uint32_t _retry;
  uint32_t _timer;
};

bool g_started = false;
std::map<UDT_KEY, ACTIVE_PUNCH_HOLE *> *g_active = nullptr;
std::map<UDT_KEY, PASSIVE_PUNCH_HOLE *> *g_passive = nullptr;

// The only way a registered record should go: it leaves the map while its key is still readable,
// then the timer and lookup that hold its pointer are cancelled, then it is freed. Nothing is
// reported to the device.
void drop_active(ACTIVE_PUNCH_HOLE *record) {
  g_active->erase(record->_key);
  if (record->_timer != 0) cancel_timer(record->_timer);
  ptl_cancel_peersn(record);
  delete record;
}

// The device pointer is copied out because the record is freed before the report. Reporting last
// lets the owner's callback change g_active, so callers must not touch the record or a saved
// iterator afterwards.
void fail_active(ACTIVE_PUNCH_HOLE *record, int32_t code) {
  ptl_device *device = record->_device;
  drop_active(record);
  ptl_report_connect(device, code);
}

void drop_passive(PASSIVE_PUNCH_HOLE *record) {
  g_passive->erase(record->_key);
  if (record->_timer != 0) cancel_timer(record->_timer);
  delete record;
}

// Sends one SYN to each distinct port. The second and third are skipped when zero or repeated:
// ports 5000, 5000, 6000 give two SYNs, to 5000 and 6000.
void send_syns(ACTIVE_PUNCH_HOLE *record) {
  auto *udt = static_cast<udt_device *>(record->_device->_device);
  const uint16_t *p = record->_ports;
  udt_device_send_syn_request(udt, record->_peer_ip, p[0]);
  if (p[1] != 0 && p[1] != p[0]) udt_device_send_syn_request(udt, record->_peer_ip, p[1]);
  if (p[2] != 0 && p[2] != p[0] && p[2] != p[1]) {
    udt_device_send_syn_request(udt, record->_peer_ip, p[2]);
  }
}

void on_active_timer(const MSG_INFO *info, int32_t errcode, int32_t, uint32_t, uint32_t) {
  // A cancelled timer's record may already be deleted, so this must return before _user_data is
  // read.
  if (errcode == MSG_CANCELLED) return;
  auto *record = reinterpret_cast<ACTIVE_PUNCH_HOLE *>(info->_user_data);
  ++record->_retry;
  if (record->_state == 1) {
    if (record->_retry > ICALL_MAX_RESENDS) {
      fail_active(record, PTL_ERR_FAILED);
      return;
    }
    ptl_send_icallsomeone_cmd(record->_peerid, record->_key._local_port, record->_sn_ip,
                              record->_sn_port);
  } else if (record->_state == 2) {
    if (record->_retry > SYN_MAX_RESENDS) {
      fail_active(record, PTL_ERR_FAILED);
      return;
    }
    send_syns(record);
  }
}

void on_sn_found(int32_t errcode, uint32_t ip, uint16_t port, void *user) {
  auto *record = static_cast<ACTIVE_PUNCH_HOLE *>(user);
  if (errcode != QV_SUCCESS) {
    if (errcode == PTL_ERR_STOPPED) return;  // the layer is stopping: the record goes with it
    fail_active(record, errcode);
    return;
  }
  record->_state = 1;
  record->_sn_ip = ip;
  record->_sn_port = port;
  record->_retry = 0;
  ptl_send_icallsomeone_cmd(record->_peerid, record->_key._local_port, ip, port);
  start_timer(on_active_timer, MSG_NOTICE_ENDLESS, ICALL_PERIOD_MS, 0,
              reinterpret_cast<uintptr_t>(record), &record->_timer);
}

void on_passive_timer(const MSG_INFO *info, int32_t errcode, int32_t, uint32_t, uint32_t) {
  if (errcode == MSG_CANCELLED) return;
  auto *record = reinterpret_cast<PASSIVE_PUNCH_HOLE *>(info->_user_data);
  ++record->_retry;
  if (record->_retry > PASSIVE_MAX_RESENDS) {
    drop_passive(record);
    return;
  }
  ptl_send_punch_hole_cmd(0, record->_key._remote_port, record->_ip, record->_ports[0],
                          record->_ports[1], record->_ports[2]);
}

// Takes the udt device out first and drops the record before notifying, so that anything the
// notification sets off finds this attempt already finished.
void punch_success(ACTIVE_PUNCH_HOLE *record, uint32_t ip, uint16_t port) {
  auto *udt = static_cast<udt_device *>(record->_device->_device);
  drop_active(record);
  udt_device_notify_punch_hole_success(udt, ip, port);
}

}  // namespace

void ptl_init_punch_hole(void) {
  g_active = new (std::nothrow) std::map<UDT_KEY, ACTIVE_PUNCH_HOLE *>();
  g_passive = new (std::nothrow) std::map<UDT_KEY, PASSIVE_PUNCH_HOLE *>();
  g_started = g_active != nullptr && g_passive != nullptr;
}

// Each drop erases its own map entry, which is what ends these loops. Either map may be null if
// its allocation failed in init.
void ptl_uninit_punch_hole(void) {
  if (g_passive != nullptr) {
    while (!g_passive->empty()) drop_passive(g_passive->begin()->second);
  }
  if (g_active != nullptr) {
    while (!g_active->empty()) drop_active(g_active->begin()->second);
  }
  delete g_active;
  delete g_passive;
  g_active = nullptr;
  g_passive = nullptr;
  g_started = false;
}

int32_t ptl_active_punch_hole(ptl_device *device, const char *peerid) {
  if (!g_started) return PTL_ERR_FAILED;
  // The parentheses zero the fields: state 0, and timer 0, which drop_active reads as no timer to
  // cancel.
  auto *record = new (std::nothrow) ACTIVE_PUNCH_HOLE();
  if (record == nullptr) return QV_ERR_OUT_OF_MEMORY;
  record->_key = udt_device_key(static_cast<udt_device *>(device->_device));
  record->_device = device;
  memcpy(record->_peerid, peerid, PTL_PEERID_LEN);
  if (!g_active->emplace(record->_key, record).second) {
    // Deleted directly, since drop_active erases by key and would remove the entry of the attempt
    // already running.
    delete record;
    return QV_ERR_ALREADY_EXIST;
  }
  int32_t ret = ptl_get_peersn(peerid, on_sn_found, record);
  if (ret != QV_SUCCESS) {
    // A lookup that fails to start is told to the caller by the return value alone, not through
    // ptl_report_connect.
    drop_active(record);
    return ret;
  }
  return QV_SUCCESS;
}

void ptl_cancel_active_punch_hole(ptl_device *device) {
  if (!g_started) return;
  // Searches by device rather than by key. It must return right after the drop, which invalidates
  // the loop's iterator.
  for (auto &entry : *g_active) {
    if (entry.second->_device == device) {
      drop_active(entry.second);
      return;
    }
  }
}

int32_t ptl_handle_icallsomeone_resp(char *data, uint32_t len, uint32_t ip, uint16_t port) {
  if (!g_started) return PTL_ERR_FAILED;
  ICALLSOMEONE_RESP_CMD cmd;
  int32_t ret = ptl_extract_icallsomeone_resp_cmd(data, len, &cmd);
  if (ret != QV_SUCCESS) return ret;
  // An answer counts only from the super node address that was asked, and only in state 1. A
  // repeated answer finds state 2 and is refused, so it cannot restart the SYN count.
  auto from_its_sn = [&](const ACTIVE_PUNCH_HOLE *r) {
    return r->_state == 1 && r->_sn_ip == ip && r->_sn_port == port;
  };
  if (!cmd._found) {
    bool any = false;
    // This branch matches by peer id, not virtual port, so one answer can fail several attempts at
    // the same peer.
    for (auto it = g_active->begin(); it != g_active->end();) {
      ACTIVE_PUNCH_HOLE *record = it->second;
      ++it;
      if (from_its_sn(record) && memcmp(record->_peerid, cmd._remote_peerid, 12) == 0) {
        any = true;
        fail_active(record, PTL_ERR_PEER_NOT_THERE);
        it = g_active->begin();  // the owner's callback may have changed the set
      }
    }
    return any ? QV_SUCCESS : PTL_ERR_FAILED;
  }
  UDT_KEY key{cmd._virtual_port, 0, udt_hash_peerid(cmd._remote_peerid)};
  auto it = g_active->find(key);
  if (it == g_active->end() || !from_its_sn(it->second)) return PTL_ERR_FAILED;
  ACTIVE_PUNCH_HOLE *record = it->second;
  // The 10 s timer is replaced by a 4 s one with a fresh count. The id is cleared so that a later
  // drop does not cancel it again.
  if (record->_timer != 0) cancel_timer(record->_timer);
  record->_timer = 0;
  record->_state = 2;
  record->_retry = 0;
  record->_peer_ip = cmd._ip;
  record->_ports[0] = cmd._udp_port;
  record->_ports[1] = cmd._udp_port2;
  record->_ports[2] = cmd._udp_port3;
  send_syns(record);
  start_timer(on_active_timer, MSG_NOTICE_ENDLESS, SYN_PERIOD_MS, 0,
              reinterpret_cast<uintptr_t>(record), &record->_timer);
  return QV_SUCCESS;
}

int32_t ptl_handle_punch_hole(char *data, uint32_t len, uint32_t ip, uint16_t port) {
  if (!g_started) return PTL_ERR_FAILED;
  PUNCH_HOLE_CMD cmd;
  int32_t ret = ptl_extract_punch_hole_cmd(data, len, &cmd);
  if (ret != QV_SUCCESS) return ret;
  // The sender's ports are swapped to this side's view. An attempt from virtual port 7 is stored
  // as {7, 0, hash}, so it is found when the command carries remote port 7 and own port 0.
  UDT_KEY key{cmd._remote_virtual_port, cmd._own_virtual_port, udt_hash_peerid(cmd._peerid)};
  auto it = g_active->find(key);
  // State 1 is accepted as well as 2, because the peer's punch hole can overtake the super node's
  // answer.
  if (it == g_active->end() || it->second->_state == 0) return PTL_ERR_FAILED;
  // Passes on the address given with the datagram, not the ports the super node listed.
  punch_success(it->second, ip, port);
  return QV_SUCCESS;
}

void ptl_punch_hole_syn_arrived(udt_device *device, uint32_t ip, uint16_t port) {
  if (!g_started || !ptl_is_nated()) return;
  auto it = g_active->find(udt_device_key(device));
  if (it == g_active->end() || it->second->_state == 0) return;
  punch_success(it->second, ip, port);
}

int32_t ptl_handle_someonecallyou(char *data, uint32_t len, uint32_t, uint16_t) {
  if (!g_started) return PTL_ERR_FAILED;
  SOMEONECALLYOU_CMD cmd;
  int32_t ret = ptl_extract_someonecallyou_cmd(data, len, &cmd);
  if (ret != QV_SUCCESS) return ret;
  UDT_KEY key{0, cmd._virtual_port, udt_hash_peerid(cmd._peerid)};
  // A repeated call for a caller already being served succeeds without sending anything or
  // extending the running timer.
  if (g_passive->count(key) != 0) return QV_SUCCESS;
  auto *record = new (std::nothrow) PASSIVE_PUNCH_HOLE();
  if (record == nullptr) return QV_ERR_OUT_OF_MEMORY;
  record->_key = key;
  record->_ip = cmd._ip;
  record->_ports[0] = cmd._udp_port;
  record->_ports[1] = cmd._udp_port2;
  record->_ports[2] = cmd._udp_port3;
  g_passive->emplace(key, record);
  ptl_send_punch_hole_cmd(0, cmd._virtual_port, cmd._ip, cmd._udp_port, cmd._udp_port2,
                          cmd._udp_port3);
  start_timer(on_passive_timer, MSG_NOTICE_ENDLESS, PASSIVE_PERIOD_MS, 0,
              reinterpret_cast<uintptr_t>(record), &record->_timer);
  return QV_SUCCESS;
}

// The key must have the form used for storing, {0, caller's virtual port, peer id hash}. An
// unknown key is ignored.
void ptl_passive_punch_hole_done(const UDT_KEY *key) {
  if (!g_started) return;
  auto it = g_passive->find(*key);
  if (it != g_passive->end()) drop_passive(it->second);
}
