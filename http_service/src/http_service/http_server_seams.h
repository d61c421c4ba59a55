// Seams through which tests drive the transfer server without waiting for time to pass or
// filling a disk. Call them while the server is stopped, except http_wake_server.
#pragma once
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstdint>

// The port the next start tries first; 0 binds any free port (tests). The next start still
// counts up from a port in 15642..15676 as usual.
void http_set_server_port(int32_t port);
// The address the next start binds, as dotted IPv4 text; null or "" restores every interface
// (the default, so that browsers and the PC client on the network reach the server). Tests bind
// "127.0.0.1". 0, or -1 for text that is not an IPv4 address (the address stays as it was).
int32_t http_set_server_bind_address(const char *ipv4);
// Seconds of the clock that times idle connections and throttles progress events; null
// restores the monotonic clock.
void http_set_server_clock(uint32_t (*now_seconds)(void));
// The file-system query behind the free-space check; null restores statfs.
void http_set_server_statfs(int (*query)(const char *path, struct statfs *info));
// The write behind storing an upload; null restores write(2).
void http_set_server_write(ssize_t (*write_fn)(int fd, const void *data, size_t length));
// Makes the running loop take a turn at once (after a test moved its clock).
void http_wake_server(void);
