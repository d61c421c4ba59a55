// resource: the common head of every source record (peer, HTTP server, FTP server). Each pipe
// kind's resource record begins with this head, so the engine core reads and keeps the fields
// below without knowing the kind.
//
// Threads: the engine (frame) thread only.
#pragma once
#include "common/qv_define.h"

#define RESOURCE_KIND_PEER 101
#define RESOURCE_KIND_HTTP 102
#define RESOURCE_KIND_FTP 103

#define RESOURCE_STATE_NEW 0
#define RESOURCE_STATE_ABANDONED 2  // no longer usable: the connect manager does not use it again

#define RESOURCE_DEFAULT_MAX_RETRY 3
#define RESOURCE_LEVEL_ORIGIN 255  // origin and CDN resources

struct RESOURCE {
  uint32_t _kind;         // RESOURCE_KIND_*
  uint32_t _state;        // RESOURCE_STATE_*
  uint32_t _retry_count;  // connection attempts that failed (connect manager)
  uint32_t _max_retry;    // 3 at creation
  uint32_t _retry_delay;  // wait before the next attempt (connect manager)
  uint32_t _cm_words[4];  // kept by the connect manager
  uint32_t _err_code;     // the last failure of a pipe on this resource
  uint32_t _retry_score;  // kept by the connect manager
  uint32_t _error_times;  // failed block checks blamed on this resource
  uint32_t _reserved[2];
  uint32_t _level;  // preference level, set by the creator
};

// Sets the kind and zeroes the rest, the maximum retries 3; the level is left to the creator.
int32_t init_resource_info(RESOURCE *resource, uint32_t kind);
// Nothing to release; 0.
int32_t uninit_resource_info(RESOURCE *resource);
uint32_t get_resource_type(const RESOURCE *resource);
int32_t set_resource_state(RESOURCE *resource, uint32_t state);  // answers 0
uint32_t get_resource_state(const RESOURCE *resource);
int32_t set_resource_level(RESOURCE *resource, uint32_t level);
uint32_t get_resource_level(const RESOURCE *resource);
int32_t set_resource_err_code(RESOURCE *resource, uint32_t code);
uint32_t get_resource_err_code(const RESOURCE *resource);
// Answers the new count.
uint32_t inc_resource_error_times(RESOURCE *resource);
uint32_t get_resource_error_times(const RESOURCE *resource);
int32_t set_resource_max_retry_time(RESOURCE *resource, uint32_t count);
