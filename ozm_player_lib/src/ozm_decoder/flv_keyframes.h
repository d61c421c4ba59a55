// The FLV key-frame table: the "times" and "filepositions" arrays of an FLV file's metadata, read
// from the script-data tags at the head of the file, and the byte position a seek by that table
// lands on. Pure functions over bytes; any thread.
#pragma once
#include <cstddef>
#include <cstdint>

#define FLV_KEYFRAME_MAX 32768

struct flv_keyframe_table {
  double *times = nullptr;      // seconds
  double *positions = nullptr;  // byte offsets from the start of the file
  int32_t times_count = 0;
  int32_t positions_count = 0;
  int32_t count = 0;      // the smaller of the two counts; 0 leaves both arrays freed
  int32_t seek_mode = 0;  // 0 seek by the table, 1 FFmpeg's own FLV seek
};

// Frees both arrays and clears the counts.
void flv_keyframe_table_clear(flv_keyframe_table *table);

// Takes one script-data tag body: resets the counts, scans the body's AMF0 values for the two
// arrays and keeps them when both have values. 0, or -1 when memory runs out.
int32_t flv_keyframes_read_script_tag(const uint8_t *body, size_t size, flv_keyframe_table *table);

// Walks the tags of the first bytes of an FLV file (header included) and takes every script-data
// tag of at least 19 bytes that lies wholly inside them. 0, or -1 when memory runs out.
int32_t flv_keyframes_read_head(const uint8_t *head, size_t size, flv_keyframe_table *table);

// 1 when the bytes begin with a valid FLV header ("FLV", version below 5, a non-zero header size
// below 2^24).
int32_t flv_is_header(const uint8_t *head, size_t size);

// Where a seek to target_ms lands by the table: 1 and *position when the input is to move, 0 when
// nothing moves (no table, a negative target, or a target equal to the last key frame's time).
int32_t flv_keyframe_seek_position(const flv_keyframe_table *table, int64_t target_ms,
                                   int64_t *position);

// Key frame i's time in whole milliseconds and position as an unsigned 32-bit offset (values
// outside those ranges are clamped).
int64_t flv_keyframe_time_ms(const flv_keyframe_table *table, int32_t i);
uint32_t flv_keyframe_position(const flv_keyframe_table *table, int32_t i);
