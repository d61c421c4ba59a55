// Shared inside the reporter: the devices' queue entry point, the shared command buffer and the
// values every report carries. Frame thread only unless a line says otherwise.
#pragma once
#include <mutex>

#include "reporter/reporter.h"

#define REPORTER_HTTP_HEADER_SIZE 1024
#define REPORTER_CMD_BUFFER 2048

// Reads a complete answer (from its version word; decrypted in place for the server and
// statistics hubs): 0 for a known answer command, 16390 for an unknown one, 16391 for one too
// short or badly padded. *interval is the interval of a 4102 answer, else 0.
int32_t rp_read_answer(int32_t device_kind, char *message, uint32_t length, int32_t *interval);
// True when the device has a host (it is on).
bool rp_device_on(int32_t device_kind);
// Prefixes the device's POST header to the message (Content-Length: content_length), and for
// the server and statistics hubs encrypts it; then queues it. message was allocated with room
// for REPORTER_HTTP_HEADER_SIZE bytes in front and 16 behind (it is taken over and freed).
// batch_end: for 9101, the end of the batch it carries.
int32_t rp_queue_message(int32_t device_kind, char *block, uint32_t message_length,
                         uint32_t capacity, int16_t command, uint32_t seq, uint64_t batch_end);
// Allocates a block with the header room in front and 16 bytes behind the message.
int32_t rp_alloc_message(uint32_t message_length, char **block, uint32_t *capacity);
// Copies a message built elsewhere into a freshly allocated block and queues it.
int32_t rp_queue_copy(int32_t device_kind, const char *message, uint32_t message_length,
                      int16_t command, uint32_t seq, uint64_t batch_end);
// The embedded-statistics packing: gzip the commands from offset 20 when that is shorter, and
// fix the length, count and compressed words. *length is the total on entry and return.
int32_t rp_pack_embedded(char *message, uint32_t *length, uint32_t capacity);

// The action-log lock and the 2,048-byte command buffer it guards (shared by the user-action
// file and the network report). Any thread.
std::mutex &rp_action_lock(void);
char *rp_command_buffer(void);

// Texts of the reports: the version text (at most 63), partner id (decimal), peer id (16).
struct RP_COMMON {
  char _version[64];
  int32_t _version_len;
  char _partner[16];
  int32_t _partner_len;
  char _peerid[17];
};
void rp_common(RP_COMMON *common);
// The task's GCID: the calculated one, else the server hub's, else null.
const uint8_t *rp_task_gcid(const REPORTER_TASK *task);
// The origin URL decoded and without user name and password (kinds 0 and 1 only; else empty).
int32_t rp_origin_url(const REPORTER_TASK *task, char *out, int32_t size);
// The report's task kind (2 and 3 become 4 and 5 with the CDN-manager option).
int32_t rp_task_kind(const REPORTER_TASK *task);
// Last running time less start time, 0 when not positive.
int32_t rp_duration(const REPORTER_TASK *task);
uint32_t rp_average_speed(const REPORTER_TASK *task, int32_t duration);
// The network report (9103), built under the action-log lock in the command buffer.
int32_t rp_send_network_report(void);
