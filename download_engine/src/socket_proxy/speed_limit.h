// The speed limiter: holds the engine's whole download and upload rate under the user's limits.
// Every receive, partial receive, datagram receive, send and datagram send that the socket proxy
// is asked for waits in one of two first-in-first-out queues (receives, sends) until the limiter
// lets it go. A byte allowance per queue is refilled once a second from the measured speed, and
// the queues are drained on every 200 ms tick and whenever a request is added. A request larger
// than the allowance is held for at most ten drains of its queue, and holds back everything
// behind it meanwhile. It also fixes the receive block size of the HTTP and FTP pipes.
//
// Threads: frame thread only (it starts and stops with the socket proxy); no locks. Time comes
// from the frame's timer and qv_time_ms.
#pragma once
#include "common/qv_define.h"
#include "interface/qv_socket.h"
#include "socket_proxy/socket_proxy.h"

#define SPEED_LIMIT_TICK_MS 200u
#define SPEED_LIMIT_NONE 0xFFFFFFFFu
#define SPEED_LIMIT_DEFAULT_RECV_BLOCK 262144u
#define SPEED_LIMIT_MIN_RECV_BLOCK 8192u
#define SPEED_LIMIT_MAX_REFUSALS 9u

// Empty queues, the request pools, the endless 200 ms timer; applies the settings
// "system.download_limit_speed" and "system.upload_limit_speed" (KiB/s, -1 none).
int32_t init_socket_proxy_speed_limit(void);
// Frees every queued request without calling its callback and stops the timer.
int32_t uninit_socket_proxy_speed_limit(void);
// Limits in KiB/s, -1 for none. Resets both allowances to the new limits.
int32_t sl_set_speed_limit(int32_t download_kib, int32_t upload_kib);
// The receive block size in bytes.
uint32_t sl_get_p2s_recv_block_size(void);

// Append a request to its queue; the caller then drains that queue. device_type:
// DEVICE_SOCKET_TCP (receive or partial receive; send) or DEVICE_SOCKET_UDP (datagram receive;
// datagram send to *addr). The pool's error when no record can be had.
int32_t speed_limit_add_recv_request(int32_t sock, uint16_t device_type, char *buffer,
                                     uint32_t length, uint32_t partial, void *callback,
                                     void *user_data);
int32_t speed_limit_add_send_request(int32_t sock, uint16_t device_type, char *buffer,
                                     uint32_t length, const QV_SOCKADDR *addr, void *callback,
                                     void *user_data);
// Drain the receive / send queue.
int32_t speed_limit_update_request(void);
int32_t speed_limit_update_send_request(void);
// Marks every queued request of the socket and device type cancelled: its callback gets -2 on
// the queue's next drain.
// True while the queue (receives, or sends) holds nothing back: no limit and nothing waiting, so
// that an operation done at once on the frame thread neither passes a limit nor overtakes a
// request queued before it.
bool speed_limit_is_open(bool receives);
int32_t speed_limit_cancel_request(int32_t sock, uint16_t device_type);
int32_t speed_limit_peek_op_count(int32_t sock, uint16_t device_type, uint32_t *count);
