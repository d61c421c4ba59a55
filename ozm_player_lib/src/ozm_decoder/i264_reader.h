// The section reader: what stands in for the platform's file reader on this system. It opens a
// finished section file with FFmpeg's mov demuxer and H.264 decoder and hands out one NV12
// picture per sample in presentation order (the decoder's held pictures drained at the section's
// end), in a buffer of its own laid out as a decoder's pixel buffer: a Y plane and an interleaved
// UV plane, each with its row stride. The picture stays valid until the next call or the close.
//
// Threads: one reader is used by one thread at a time (the caller holds the section's lock).
#pragma once
#include <cstdint>

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwsContext;

// The row stride of the pictures a reader hands out for a picture width.
int32_t section_reader_stride(int32_t width);

struct section_picture {
  const uint8_t *y = nullptr;
  const uint8_t *uv = nullptr;
  int32_t y_stride = 0;
  int32_t uv_stride = 0;
};

enum { SECTION_READER_IDLE = 0, SECTION_READER_READING = 1, SECTION_READER_FAILED = 3 };

struct section_reader {
  AVFormatContext *fmt = nullptr;
  AVCodecContext *ctx = nullptr;
  AVPacket *packet = nullptr;
  AVFrame *frame = nullptr;
  SwsContext *sws = nullptr;
  int32_t stream = -1;
  int32_t width = 0, height = 0;  // the delivered picture size
  int32_t full_range = 0;
  int32_t status = SECTION_READER_IDLE;
  int32_t seen_key = 0;  // leading samples before the first key frame are not decoded
  int32_t skipped = 0;   // how many were left out that way
  int32_t draining = 0;  // the file's samples are all sent
  uint8_t *buffer = nullptr;
  int32_t stride = 0;
};

// Opens path: 0 with the reader reading, or a negative FFmpeg error (the reader is then closed).
// width and height: the picture size to deliver; full_range keeps full-range samples as they are.
int32_t section_reader_open(section_reader *r, const char *path, int32_t width, int32_t height,
                            int32_t full_range);
// The next picture: 1 with *out filled, 0 when the section has no more, negative on a decoding
// failure (status then SECTION_READER_FAILED).
int32_t section_reader_next(section_reader *r, section_picture *out);
// Releases everything; the reader is idle again.
void section_reader_close(section_reader *r);
