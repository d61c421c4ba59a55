// The DNS reactor: one DNS thread that answers the frame's host-name lookups (device type 0,
// operation 1, parameter OP_PARA_DNS) from the DNS cache or, on a miss, through the resolver,
// and caches every answer: a success for 30 s, a failure (2750) for 5 s.
//
// The resolver is a seam: the system's blocking lookup by default, any function in tests (which
// never resolve real names).
//
// Threads: init, uninit and the hand-over functions are called on the frame thread (through
// g_dns_frame_reactor); the cache and the resolver calls belong to the DNS thread.
// dns_set_resolver may be called from any thread, but only while no lookup runs.
#pragma once
#include "asyn_frame/device.h"
#include "asyn_frame/msg.h"
#include "common/qv_define.h"

#define DNS_COMPLETIONS_PER_ROUND 100

// Resolves a host name to IPv4 addresses (network order), blocking: 0 with the addresses in
// addrs[0 .. *count) (at most `room`), or a non-zero error.
typedef int32_t (*DNS_RESOLVER)(const char *host_name, uint32_t *addrs, uint32_t room,
                                uint32_t *count);
// Null restores the system's resolver.
void dns_set_resolver(DNS_RESOLVER resolver);

// Starts the reactor and the DNS thread with an empty cache; *wait_end is the complete queue's
// wait end.
int32_t init_dns_reactor(int32_t *wait_end);
// Stops the thread (completions still queued are discarded) and clears the cache.
int32_t uninit_dns_reactor(void);
int32_t register_dns_event(MSG *msg);
// A lookup no thread has taken is withdrawn at once; one being resolved gets the state only.
int32_t unregister_dns(MSG *msg, int32_t code);
int32_t get_complete_dns_msg(MSG **msg);

extern const FRAME_REACTOR g_dns_frame_reactor;
