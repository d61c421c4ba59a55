// Senders of the transfer layer's datagrams: each fills its command from the local facts (own
// peer id, local address, bound ports), builds it and sends it on the layer's UDP socket (the
// control response on the given TCP device). The two directory queries go to the directory
// server (settings p2p_setting.net_server_addr and p2p_setting.net_server_port); while its host
// is not set nothing is sent and they answer -1. Addresses in network order, ports in host
// order. Frame thread only.
#pragma once
#include "common/qv_define.h"
#include "p2p_transfer_layer/ptl_interface.h"

int32_t ptl_send_get_peersn_cmd(const char *peerid);
// left: the super node being left, or null.
int32_t ptl_send_get_mysn_cmd(const char *left_sn_peerid);
int32_t ptl_send_ping_sn_cmd(uint32_t ip, uint16_t port);
int32_t ptl_send_icallsomeone_cmd(const char *peerid, uint16_t virtual_port, uint32_t ip,
                                  uint16_t port);
// To the first port, then the second when it differs, then the third when it differs from both.
int32_t ptl_send_punch_hole_cmd(uint16_t own_virtual_port, uint16_t caller_virtual_port,
                                uint32_t ip, uint16_t port1, uint16_t port2, uint16_t port3);
int32_t ptl_send_broker2_req_cmd(uint32_t broker_seq, const char *peerid, uint32_t ip,
                                 uint16_t port);
int32_t ptl_send_udp_broker_req_cmd(uint32_t broker_seq, const char *peerid, uint32_t ip,
                                    uint16_t port);
int32_t ptl_send_transfer_layer_control_resp_cmd(ptl_device *device, int32_t result);
