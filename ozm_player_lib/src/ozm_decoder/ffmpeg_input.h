// Our layer over an unchanged FFmpeg for what the player needs of its demuxers:
// - every film opens through one custom AVIOContext over the byte-source functions installed by
//   set_http_io_func (a local path and an "http://" name alike), so FFmpeg itself opens no
//   protocol and no nested input: no film can make it read another file or reach a host (the
//   decoders' warm-up reads its own built-in film from a local file with our file functions);
// - the I/O keeps a bounded copy of the head of the file, from which an FLV file's key-frame
//   table is read;
// - the FLV seek mode chooses between a seek by that table and FFmpeg's own seek;
// - the process-wide RealVideo discard mark and its counter.
//
// Threads: set_http_io_func before any open (dec_init); an input belongs to one decoder record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ozm_decoder/dec_proxy.h"
#include "ozm_decoder/flv_keyframes.h"

struct AVFormatContext;
struct AVIOContext;

// Installs the byte-source functions for every later open (null open removes them: local paths
// are then read from the file system directly and other names fail to open).
void set_http_io_func(mif_io_open_fn open, mif_io_close_fn close, mif_io_read_fn read,
                      mif_io_get_length_fn get_length, mif_io_seek_fn seek);
// The hooks in place (every one null when none are).
mif_io_ops get_http_io_func();

// The head copy's bound: enough for the key-frame arrays of the longest table (2 × 32,768 values).
#define DEC_INPUT_HEAD_MAX (1u << 21)

struct dec_input {
  AVFormatContext *fmt = nullptr;
  AVIOContext *avio = nullptr;
  void *handle = nullptr;  // the byte source's handle
  mif_io_ops ops{};
  int64_t position = 0;
  uint8_t *head = nullptr;  // the first head_size bytes of the file, as the demuxer read them
  size_t head_size = 0;
  flv_keyframe_table keyframes;
};

// Opens url through the byte source and FFmpeg's probe: 0, or a negative FFmpeg error (the input
// is then closed). With plain_file the url is a local file read directly, not through the
// byte source (which reads only the films of playback slots).
int32_t dec_input_open(dec_input *in, const char *url, bool plain_file = false);
// Closes the format context, the I/O and the byte source; frees the head and the table.
void dec_input_close(dec_input *in);
// Reads the FLV key-frame table from the head copy (nothing for other files).
void dec_input_read_flv_keyframes(dec_input *in);

// Stores the FLV seek mode (0 by the key-frame table, 1 FFmpeg's seek).
void set_flv_seek_mode(int32_t mode, dec_input *in);

// The RealVideo discard mark (0 at start) and the discard counter (1 at start). The player sets
// the mark to 3 or 0, under which the counter never moves.
extern int32_t av_rmvb_discard_mark;
extern int32_t ndiscardindex;
void set_av_rmvb_discard_mark(int32_t value);
