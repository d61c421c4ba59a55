// The dispatcher of received datagrams: checks version and type, checks that commands which
// only a super node or the directory server may send come from the one this node deals with,
// and hands each to the handler of its type.
#include <cstring>

#include "common/qv_bytebuffer.h"
#include "p2p_transfer_layer/ptl_internal.h"

int32_t ptl_handle_recv_cmd(char *data, uint32_t len, uint32_t ip, uint16_t port) {
  if (data == nullptr || len <= 4) return QV_SUCCESS;
  char *cursor = data;
  int32_t left = static_cast<int32_t>(len > 0x7FFFFFFFu ? 0x7FFFFFFFu : len);
  int32_t version = 0;
  int8_t type = 0;
  qv_get_int32_from_lt(&cursor, &left, &version);
  if (version < PTL_MIN_VERSION) return PTL_ERR_BAD_VERSION;
  if (qv_get_int8(&cursor, &left, &type) != QV_SUCCESS) return PTL_ERR_FAILED;
  switch (static_cast<uint8_t>(type)) {
    case PTL_SOMEONECALLYOU:
      if (!ptl_is_mysn(ip, port)) return PTL_ERR_FAILED;
      return ptl_handle_someonecallyou(data, len, ip, port);
    case PTL_PUNCH_HOLE:
      return ptl_handle_punch_hole(data, len, ip, port);
    case PTL_SYN:
      return udt_handle_syn_cmd(data, len, ip, port);
    case PTL_RESET:
      return udt_handle_reset_cmd(data, len, ip, port);
    case PTL_NAT_KEEPALIVE:
      return udt_handle_nat_keepalive_cmd(data, len, ip, port);
    case PTL_ADVANCE_ACK:
      return udt_handle_advance_ack_cmd(data, len, ip, port);
    case PTL_ADVANCE_DATA:
      return udt_handle_advance_data_cmd(data, len, ip, port);
    case PTL_IGNORED_9:
    case PTL_IGNORED_111:
      return QV_SUCCESS;
    case PTL_SN2NN_LOGOUT:
      if (!ptl_is_mysn(ip, port)) return PTL_ERR_FAILED;
      return ptl_handle_sn2nn_logout(data, len, ip, port);
    case PTL_BROKER2:
      if (!ptl_is_mysn(ip, port)) return PTL_ERR_FAILED;
      return ptl_handle_broker2(data, len, ip, port);
    case PTL_UDP_BROKER:
      if (!ptl_is_mysn(ip, port)) return PTL_ERR_FAILED;
      return ptl_handle_udp_broker(data, len, ip, port);
    case PTL_ICALLSOMEONE_RESP:
      // The punch-hole records check that the answer comes from the super node they asked.
      return ptl_handle_icallsomeone_resp(data, len, ip, port);
    case PTL_PING_SN_RESP:
      if (!ptl_is_mysn(ip, port)) return PTL_ERR_FAILED;
      return ptl_handle_ping_sn_resp(data, len, ip, port);
    case PTL_GET_MYSN_RESP:
      if (!ptl_is_net_server(ip, port)) return PTL_ERR_FAILED;
      return ptl_handle_get_mysn_resp(data, len, ip, port);
    case PTL_GET_PEERSN_RESP:
      if (!ptl_is_net_server(ip, port)) return PTL_ERR_FAILED;
      return ptl_handle_get_peersn_resp(data, len, ip, port);
    default:
      return PTL_ERR_BAD_TYPE;
  }
}
