// Hub queries: the client of the engine's directory servers. A download task asks the server
// hub for a file's identity and mirror servers (by URL or by content id), the peer hub and the
// tracker for peers that hold it, and the CDN manager for CDN nodes of a GCID.
//
// Each server is a device with one TCP connection, used for one command at a time in queue
// order; a failed command is retried from a 5,000 ms timer (four attempts in all by default),
// a command in flight for more than 50 seconds is cancelled by res_query_update_hub and retried.
// Every mirror server and peer of an answer goes to the handlers registered with
// res_query_register_add_resource_handler, then the query's callback reports the summary.
//
// Hosts are settings ("res_query_setting.<device>_addr", empty by default). A device without a
// host is off: it opens no socket and looks up no name, yet a queue call still answers 0 and the
// query's failure callback follows from the frame (never inside the call).
//
// Threads: the frame (engine) thread only, from init_res_query_module to
// uninit_res_query_module. Callbacks and handlers run on it too, never inside a queue call.
// Queue calls: 0 when queued, -1 for a text that is too long (a URL of 1,024 bytes or more),
// 8194 (CDN manager) for a missing callback or GCID, or the allocator's code.
#pragma once
#include "common/qv_define.h"

#define RES_QUERY_ERR_INVALID_ARGUMENT 8194
#define RES_QUERY_ERR_CDN_FAILED 8195
#define RES_QUERY_ERR_ANSWER_TOO_LONG 8196
#define RES_QUERY_ERR_TIMED_OUT 8197

// Device kinds, as res_query_cancel takes them.
#define RES_QUERY_SHUB 0
#define RES_QUERY_PHUB 1
#define RES_QUERY_PARTNER_CDN 2
#define RES_QUERY_TRACKER 3
#define RES_QUERY_BT_HUB 4
#define RES_QUERY_CDN_MANAGER 9

// Source kinds given to the add-peer handler.
#define RES_QUERY_SOURCE_TRACKER 0
#define RES_QUERY_SOURCE_PHUB 1
#define RES_QUERY_SOURCE_PARTNER_CDN 3

#define RES_QUERY_MAX_URL_LEN 1023
#define RES_QUERY_CMD_TIMEOUT_S 50
#define RES_QUERY_RETRY_INTERVAL_MS 5000u

// Server hub: result 0 with the answer's summary, or -1 and zeros. no_result is 1 when the hub
// knew nothing. Pointers point into the answer and live until the callback returns.
typedef void (*res_query_shub_callback)(void *user, int32_t result, int32_t no_result,
                                        uint64_t file_size, const uint8_t *cid, const uint8_t *gcid,
                                        uint32_t hub_info, const uint8_t *bcids,
                                        uint32_t bcid_bytes, uint32_t block_size,
                                        int8_t answer_byte, const char *suffix,
                                        int32_t answer_word);
// Peer hub: 0, the answer's result byte, 600; or -1, 0, 0.
typedef void (*res_query_phub_callback)(void *user, int32_t result, int8_t answer_result,
                                        int32_t interval);
// Tracker: 0, result byte, 600, the tracker value; or -1, 0, 0, 0.
typedef void (*res_query_tracker_callback)(void *user, int32_t result, int8_t answer_result,
                                           int32_t interval, int32_t tracker_value);
// CDN manager: per node (0, user, 0, 0, dotted address, port); then (0, user, 0, 1, null, 0);
// on failure once (8195, user, 255, 1, null, 0).
typedef void (*res_query_cdn_callback)(int32_t err, void *user, int32_t result, int32_t end_flag,
                                       const char *ip, uint16_t port);

// Handlers of every source found, called before the query's callback. URL texts are not
// terminated; use the lengths. gcid null and file size all ones mean the task's own.
typedef void (*res_query_add_server_handler)(void *user, const char *url, uint32_t url_len,
                                             const char *ref, uint32_t ref_len, int32_t origin,
                                             uint8_t resource_kind);
typedef void (*res_query_add_peer_handler)(void *user, const char *peerid, const uint8_t *gcid,
                                           uint64_t file_size, uint8_t capability, uint32_t ip,
                                           uint16_t tcp_port, uint16_t udp_port, uint8_t peer_byte,
                                           uint8_t source_kind);

int32_t init_res_query_module(void);
int32_t uninit_res_query_module(void);
// The frame is being torn down before the module: every socket is forgotten without closing.
int32_t force_close_res_query_module_res(void);

// 1 when the device of that kind has a host set (it will really ask), else 0.
int32_t res_query_has_host(int32_t device_kind);

int32_t res_query_register_add_resource_handler(res_query_add_server_handler add_server,
                                                res_query_add_peer_handler add_peer);
// The transfer layer's local ports (host order) that the tracker query sends; until they are
// given, both are sent as 0.
void res_query_register_local_port_source(uint16_t (*tcp_port)(void), uint16_t (*udp_port)(void));

// Server hub by URL. The URL and referrer are sent without user name and password.
int32_t res_query_shub_by_url(void *user, res_query_shub_callback callback, const char *url,
                              const char *ref_url, int32_t kind_flag, int32_t value,
                              int8_t bonus_res_num, int32_t query_count);
// Server hub by content id; gcid may be null (gcid_given 0).
int32_t res_query_shub_by_cid(void *user, res_query_shub_callback callback, const uint8_t *cid,
                              uint64_t file_size, int32_t gcid_given, const uint8_t *gcid,
                              int32_t kind_flag, int32_t value, int8_t bonus_res_num,
                              int32_t query_count, int8_t byte);
int32_t res_query_phub(void *user, res_query_phub_callback callback, const uint8_t *cid,
                       const uint8_t *gcid, uint64_t file_size, int8_t bonus_res_num,
                       int8_t query_kind);
int32_t res_query_tracker(void *user, res_query_tracker_callback callback, int32_t tracker_value,
                          const uint8_t *gcid, uint64_t file_size, int8_t byte, int32_t unused,
                          const uint8_t bytes4[4], int16_t word);
int32_t res_query_cdn_manager(int32_t unused, const uint8_t *gcid, uint64_t file_size,
                              res_query_cdn_callback callback, void *user);

// Drops every queued command of the user pointer on the device and makes its command in flight
// answer nothing. 0 when something was found, -1 when nothing.
int32_t res_query_cancel(void *user, int32_t device_kind);
// The 50-second check of the server hub, peer hub, tracker and partner CDN devices (the
// engine's periodic update timer calls it).
int32_t res_query_update_hub(void);
