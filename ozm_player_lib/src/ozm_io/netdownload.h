// The network branch of the byte source: a film read through a streaming task of the download
// manager (vzm_ calls). Opening creates (or reuses) the task and starts a reading thread that
// copies the task's data into a 2,621,441-byte ring ahead of the decoder; the decoder reads the
// ring. The thread reports the download rate, buffered percent and downloaded position, turns a
// read the ring cannot satisfy into the engine's buffering state, and watches the data for the
// in-band transloading signal (256 equal bytes of 0, 1 or 2).
//
// Threads: one reading thread per source, and one that asks the manager for the task's figures
// (buffered percent, download position, bit rate) so that the reading thread never waits behind
// the manager's thread for them; the decoder's thread reads and seeks; queries may come from any
// thread. The ring has one writer and one reader; its indices and every flag
// shared with the reading thread are atomics.
#pragma once
#include <cstdint>

#include "ozm_io/ozm_io.h"

#define ND_RING_SIZE 2621441u
#define ND_WORK_BUFFER 262144
#define ND_READ_SIZE 131072
#define ND_PURE_READ 16384
#define ND_LAN_PREFIX "http://ipadlumbra:"
#define ND_LAN_PORT ":1562/"

// The streaming-task source as the byte source's stream operations.
const io_stream_ops *netdownload_stream_ops(void);

// Marks the network usable and sets the manager's streaming buffer (5,120 KiB).
void netdownload_init(void);

// A LAN-share URL ("http://ipadlumbra:...:1562/<40 hex>?<size>."): 1 with the content id (40
// characters and a NUL) and the size; 0 when the URL is no LAN share; -1 for a LAN share whose
// content id is not 40 hexadecimal digits or whose size is missing.
int32_t netdownload_parse_lan_url(const char *url, char cid[41], uint64_t *size);

// Test seam: the transloading scan of one read (position, data) on a fresh scanner state.
struct nd_signal_scan {
  int32_t value = -1;
  int32_t run = 0;
  uint64_t position = 0;
};
// Returns the signal value (0, 1 or 2) when a run reached 256 bytes in this read, else -1.
int32_t netdownload_scan_signal(nd_signal_scan *scan, uint64_t position, const uint8_t *data,
                                uint32_t length);
