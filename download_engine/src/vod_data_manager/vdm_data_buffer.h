// The streaming side's buffer pool: buffers of one to ten data units carved from one region of
// memory, which the first streaming read takes from the system and which stays until the VOD
// module stops. The region is handed out by a bump pointer; freed buffers wait in one free list
// per length (chained through their first word) and are handed out again before the region is
// touched. The region only moves forward, so a freed buffer always goes back to its free list:
// returning it to the region is impossible, and dropping it would lose it until the module stops.
//
// Threads: the engine (frame) thread only; there is no lock.
// Errors: 6145 a length of 0 or more than ten units; 6146 the hand-out limit reached with an
// empty free list; 1025 the region missing or exhausted; 18543 the region already exists; 18544 a
// buffer size below 2 MiB. No failure changes the pool.
#pragma once
#include "common/qv_define.h"

#define VDM_ERR_BUFFER_ALLOCED 18543
#define VDM_ERR_BUFFER_SIZE_TOO_SMALL 18544
#define VDM_BUFFER_MIN_UNITS 1u
#define VDM_BUFFER_MAX_UNITS 10u
#define VDM_DEFAULT_BUFFER_UNITS 640u
#define VDM_MIN_BUFFER_BYTES 2097152

// Module start: the free lists empty, nothing handed out; the region is not taken yet.
int32_t vdm_data_buffer_init(void);
// Module stop: the free lists go and the region returns to the system, or, while buffers of it
// are lent to reads on a file thread, once the last of those reads has come home.
int32_t vdm_data_buffer_uninit(void);
// Resets the free lists and the handed-out count; the limits are copied from the buffer size.
int32_t initialize_vdm_data_buffer_pool(void);

// The region's size in bytes, only while it does not exist: 18543, 18544 or 0.
int32_t vdm_set_vod_buffer_size(int32_t bytes);
int32_t vdm_get_vod_buffer_size(uint32_t *bytes);
// The buffer size in units.
uint32_t vdm_get_vod_buffer_units(void);
int32_t vdm_is_buffer_alloced(void);
// Takes the region (18543 when it exists already, 1025 when the system has none).
int32_t vdm_vod_malloc_vod_buffer(void);

// A buffer of n = ceil(*length / unit) units; *length becomes n units. owner is not used.
int32_t vdm_get_data_buffer(void *owner, char **buffer, uint32_t *length);
// Gives the buffer back to the free list of its length; *buffer becomes null.
int32_t vdm_free_data_buffer(void *owner, char **buffer, uint32_t length);

// Bytes handed out from the region (buffers in the free lists included).
uint64_t vdm_data_buffer_handed_out(void);

// A buffer of the region is lent to a read on a file thread (a read-back from the data file).
void vdm_data_buffer_read_lent(void);
// The read a buffer was lent to has come home. 1: the buffer is the live region's, and the
// caller keeps it or frees it to its free list; 0: its region was given up while the read ran
// (the module stopped), the buffer must not be touched, and the region went back to the system
// if this was its last read.
int32_t vdm_data_buffer_read_home(const char *buffer);
// Reads on a file thread that hold buffers of the live region.
uint32_t vdm_data_buffer_reads_out(void);
// Regions given up while reads on a file thread still held buffers of them.
uint32_t vdm_data_buffer_retired_regions(void);
