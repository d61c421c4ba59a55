// The MP4 section writer: a minimal ISO base media file of exactly one H.264 video track,
// written sample by sample. Layout: `ftyp` (32 bytes), `free` (8), the `mdat` header at 40, the
// sample data from 48 in push order, and the `moov` box appended when the file is completed.
// All integers big-endian. One writer per section file, used by one thread.
#pragma once
#include <cstddef>
#include <cstdint>

struct mp4muxer;

// Results besides 0.
enum {
  MP4MUXER_WRITE_FAILED = -1,  // the file could not be written (the sample or the ending is lost)
  MP4MUXER_NO_MEMORY = -2,
  MP4MUXER_CREATE_FAILED = -3,
  MP4MUXER_TABLES_FULL = -4,  // the sample tables hold time-scale entries; nothing was written
};

// Creates (or truncates) path, mode 0600, and writes its first 48 bytes. time_scale 0 means 1000.
// 0 with *out set; MP4MUXER_NO_MEMORY or MP4MUXER_CREATE_FAILED with nothing stored.
int32_t mp4muxer_create_mp4_h264(mp4muxer **out, const char *path, uint32_t time_scale,
                                 int32_t width, int32_t height, const uint8_t *config,
                                 int32_t config_length);

// Appends one access unit with its decode and presentation times in milliseconds. A sample that
// begins with a 4-byte start code is converted in place to length prefixes. 0;
// MP4MUXER_WRITE_FAILED when the file refused the data (the tables still count the sample);
// MP4MUXER_TABLES_FULL when the tables are full (nothing is recorded or written).
int32_t mp4muxer_push_h264_sample(mp4muxer *m, uint8_t *data, int32_t size, int32_t key,
                                  int64_t dts_ms, int64_t pts_ms);

// Completes the file (durations, `moov`, the `mdat` size) unless discard is set, then closes the
// file and frees the writer (the file stays on disk). 0, or MP4MUXER_WRITE_FAILED when any write
// of the file failed, earlier pushes included.
int32_t mp4muxer_write2file(mp4muxer *m, int32_t discard);

// Samples pushed so far.
int32_t mp4muxer_sample_count(const mp4muxer *m);
// The media duration in time-scale units (the sum of the push deltas).
uint32_t mp4muxer_media_duration(const mp4muxer *m);

// Big-endian byte functions: each stores its value at p and returns the position after it.
uint8_t *write_24(uint8_t *p, uint32_t value);
uint8_t *write_32(uint8_t *p, uint32_t value);
uint8_t *write_64(uint8_t *p, uint64_t value);  // high word, then low word
uint32_t read_32(const uint8_t *p);
