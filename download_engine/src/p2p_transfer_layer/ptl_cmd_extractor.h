// Readers of the transfer layer's datagrams and of its two TCP control commands. Each zeroes its
// record, reads the fields it needs and answers 0, -1 for a wrong id count or a shortage, or
// 11276 for a shortage in a get-peer-super-node response. Any thread; no shared state.
#pragma once
#include "p2p_transfer_layer/ptl_cmd_define.h"

int32_t ptl_extract_someonecallyou_cmd(const char *data, uint32_t len, SOMEONECALLYOU_CMD *cmd);
int32_t ptl_extract_punch_hole_cmd(const char *data, uint32_t len, PUNCH_HOLE_CMD *cmd);
int32_t ptl_extract_sn2nn_logout_cmd(const char *data, uint32_t len, SN2NN_LOGOUT_CMD *cmd);
int32_t ptl_extract_broker2_cmd(const char *data, uint32_t len, BROKER2_CMD *cmd);
int32_t ptl_extract_udp_broker_cmd(const char *data, uint32_t len, UDP_BROKER_CMD *cmd);
int32_t ptl_extract_icallsomeone_resp_cmd(const char *data, uint32_t len,
                                          ICALLSOMEONE_RESP_CMD *cmd);
int32_t ptl_extract_ping_sn_resp_cmd(const char *data, uint32_t len, PING_SN_RESP_CMD *cmd);
int32_t ptl_extract_get_mysn_resp_cmd(const char *data, uint32_t len, GET_MYSN_RESP_CMD *cmd);
int32_t ptl_extract_get_peersn_resp_cmd(const char *data, uint32_t len, GET_PEERSN_RESP_CMD *cmd);
int32_t ptl_extract_transfer_layer_control_cmd(const char *data, uint32_t len,
                                               TRANSFER_LAYER_CONTROL_CMD *cmd);
int32_t ptl_extract_transfer_layer_control_resp_cmd(const char *data, uint32_t len,
                                                    TRANSFER_LAYER_CONTROL_RESP_CMD *cmd);
