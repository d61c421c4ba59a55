// This node's own super node: registration with the directory server, pings every 45 s, and a
// new request (with the leaving flag) when pings go unanswered or the node logs this one out.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "p2p_transfer_layer/ptl_cmd_extractor.h"
#include "p2p_transfer_layer/ptl_cmd_sender.h"
#include "p2p_transfer_layer/ptl_internal.h"

namespace {

#define MYSN_PING_PERIOD_MS 45000u
// The first ping leaves with the registration and counts as 1. Without replies the ticks at 45, 90
// and 135 s raise the count to 4 and ping again; at 180 s it reaches 5 and the node is left.
#define MYSN_MAX_UNANSWERED 4u

bool g_started = false;
bool g_valid = false;
char g_sn_peerid[PTL_PEERID_LEN];
uint32_t g_sn_ip = 0;
uint16_t g_sn_port = 0;
uint32_t g_ping_timer = 0;
uint32_t g_unanswered = 0;

// Keeps g_sn_peerid, and stops the timer so that the next registration can start its own.
void forget_sn() {
  if (g_ping_timer != 0) cancel_timer(g_ping_timer);
  g_ping_timer = 0;
  g_valid = false;
  g_sn_ip = 0;
  g_sn_port = 0;
}

// Asks for another super node, naming the one being left.
void leave_sn() {
  char left[PTL_PEERID_LEN];
  memcpy(left, g_sn_peerid, PTL_PEERID_LEN);
  // Must precede the new request's answer: ptl_handle_get_mysn_resp refuses any answer while
  // g_valid is set.
  forget_sn();
  ptl_send_get_mysn_cmd(left);
}

void on_ping_timer(const MSG_INFO *, int32_t errcode, int32_t, uint32_t, uint32_t) {
  if (errcode == MSG_CANCELLED || !g_valid) return;
  // Counted before the ping is sent; a reply sets the count back to 0.
  ++g_unanswered;
  if (g_unanswered > MYSN_MAX_UNANSWERED) {
    leave_sn();
    return;
  }
  ptl_send_ping_sn_cmd(g_sn_ip, g_sn_port);
}

}  // namespace

int32_t ptl_init_mysn(void) {
  g_started = true;
  g_valid = false;
  g_unanswered = 0;
  // Without a directory server the node simply has no super node, and the start still succeeds.
  if (ptl_net_server_set()) ptl_send_get_mysn_cmd(nullptr);
  return QV_SUCCESS;
}

void ptl_uninit_mysn(void) {
  if (!g_started) return;
  forget_sn();
  g_started = false;
}

uint32_t ptl_mysn_unanswered_pings(void) {
  return g_valid ? g_unanswered : 0;
}

bool ptl_is_mysn(uint32_t ip, uint16_t port) {
  return g_started && g_valid && g_sn_ip == ip && g_sn_port == port;
}

int32_t ptl_handle_get_mysn_resp(char *data, uint32_t len, uint32_t, uint16_t) {
  if (!g_started) return PTL_ERR_FAILED;
  GET_MYSN_RESP_CMD cmd;
  int32_t ret = ptl_extract_get_mysn_resp_cmd(data, len, &cmd);
  if (ret != QV_SUCCESS) return ret;
  // A duplicate answer is refused while a node is held; taking it would start a second endless
  // timer and lose the id of the first.
  if (cmd._result != 1 || cmd._count == 0 || g_valid) return PTL_ERR_FAILED;
  memcpy(g_sn_peerid, cmd._peerid, PTL_PEERID_LEN);
  g_sn_ip = cmd._ip;
  g_sn_port = cmd._udp_port;
  g_valid = true;
  ptl_send_ping_sn_cmd(g_sn_ip, g_sn_port);
  g_unanswered = 1;
  start_timer(on_ping_timer, MSG_NOTICE_ENDLESS, MYSN_PING_PERIOD_MS, 0, 0, &g_ping_timer);
  return QV_SUCCESS;
}

int32_t ptl_handle_ping_sn_resp(char *data, uint32_t len, uint32_t, uint16_t) {
  PING_SN_RESP_CMD cmd;
  int32_t ret = ptl_extract_ping_sn_resp_cmd(data, len, &cmd);
  if (ret != QV_SUCCESS) return ret;
  g_unanswered = 0;
  return QV_SUCCESS;
}

int32_t ptl_handle_sn2nn_logout(char *data, uint32_t len, uint32_t, uint16_t) {
  SN2NN_LOGOUT_CMD cmd;
  int32_t ret = ptl_extract_sn2nn_logout_cmd(data, len, &cmd);
  if (ret != QV_SUCCESS) return ret;
  leave_sn();
  return QV_SUCCESS;
}
