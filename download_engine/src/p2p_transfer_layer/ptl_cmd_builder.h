// Builders of the transfer layer's datagrams and of its two TCP control commands. Each allocates
// exactly the command's size with qv_malloc, writes the fields and gives the buffer (the caller
// frees it with qv_free) and its length; on a write failure the buffer is freed and the error
// returned. Any thread; no shared state.
#pragma once
#include "p2p_transfer_layer/ptl_cmd_define.h"

int32_t ptl_build_get_peersn_cmd(char **buffer, uint32_t *len, const GET_PEERSN_CMD *cmd);
// 29 bytes, or 49 with the leaving flag.
int32_t ptl_build_get_mysn_cmd(char **buffer, uint32_t *len, const GET_MYSN_CMD *cmd);
int32_t ptl_build_ping_sn_cmd(char **buffer, uint32_t *len, const PING_SN_CMD *cmd);
int32_t ptl_build_icallsomeone_cmd(char **buffer, uint32_t *len, const ICALLSOMEONE_CMD *cmd);
int32_t ptl_build_punch_hole_cmd(char **buffer, uint32_t *len, const PUNCH_HOLE_CMD *cmd);
int32_t ptl_build_broker2_req_cmd(char **buffer, uint32_t *len, const BROKER2_REQ_CMD *cmd);
int32_t ptl_build_udp_broker_req_cmd(char **buffer, uint32_t *len, const UDP_BROKER_REQ_CMD *cmd);
// Shaped like a peer command (type at offset 8); the header hash is computed here.
int32_t ptl_build_transfer_layer_control_cmd(char **buffer, uint32_t *len,
                                             const TRANSFER_LAYER_CONTROL_CMD *cmd);
int32_t ptl_build_transfer_layer_control_resp_cmd(char **buffer, uint32_t *len,
                                                  const TRANSFER_LAYER_CONTROL_RESP_CMD *cmd);

// The header hash of command 132: 64-bit FNV-1a over the given bytes (its first 13).
uint64_t ptl_header_hash(const char *data, uint32_t len);
