/*
 * Feeds FFmpeg's demuxer from a byte source, either the installed callbacks or plain stdio.
 * dec_input_open picks the source, opens a handle and wraps it in an AVIOContext, after which the
 * demuxer pulls bytes through io_read and io_seek. Both keep the input's position in step with the
 * source, and keep_head uses it to save the film's first bytes, from which the FLV keyframe table
 * is later read. Only the installed callbacks are shared between inputs, under a lock.
 */
#include "ozm_decoder/ffmpeg_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// init_codec_skip_frame_level sets this to 3 when there are two CPUs and to 0 otherwise.
int32_t av_rmvb_discard_mark = 0;
int32_t ndiscardindex = 1;

void set_av_rmvb_discard_mark(int32_t value) {
  av_rmvb_discard_mark = value;
}

namespace {

std::mutex g_hook_lock;
mif_io_ops g_hooks{};

// Plain-file byte source for local paths when no hooks are installed.
void *file_open(const char *name) {
  // A name with a scheme is no local path; the null handle makes dec_input_open return EIO.
  if (std::strstr(name, "://") != nullptr) return nullptr;
  return std::fopen(name, "rb");
}
void file_close(void *h) {
  std::fclose(static_cast<FILE *>(h));
}
int32_t file_read(void *buf, int32_t size, void *h) {
  size_t n = std::fread(buf, 1, size_t(size), static_cast<FILE *>(h));
  if (n > 0) return int32_t(n);
  // -1 means the end and 0 an error, which io_read turns into AVERROR_EOF and EPIPE.
  return std::feof(static_cast<FILE *>(h)) ? -1 : 0;
}
int64_t file_seek(int64_t offset, void *h) {
  if (fseeko(static_cast<FILE *>(h), offset, SEEK_SET) != 0) return ftello(static_cast<FILE *>(h));
  return offset;
}
int64_t file_length(void *h) {
  FILE *f = static_cast<FILE *>(h);
  // The offset is put back afterwards, so asking for the length between two reads does not move
  // the next one.
  off_t at = ftello(f);
  fseeko(f, 0, SEEK_END);
  off_t size = ftello(f);
  fseeko(f, at, SEEK_SET);
  return size;
}
const mif_io_ops kFileOps = {file_open, file_close, nullptr, file_read, file_seek, file_length};

const int kAvioBufferSize = 32768;

// Extends head, which holds the film's bytes from 0 without a gap. A read that starts past
// head_size or brings nothing new is ignored. With head_size 100, a read of 80 bytes at 60 ends at
// 140, so its last 40 bytes are appended.
void keep_head(dec_input *in, const uint8_t *data, int n) {
  if (in->head == nullptr) return;
  int64_t p = in->position;
  int64_t end = p + n;
  if (p > int64_t(in->head_size) || end <= int64_t(in->head_size)) return;
  int64_t upto = end < int64_t(DEC_INPUT_HEAD_MAX) ? end : int64_t(DEC_INPUT_HEAD_MAX);
  if (upto <= int64_t(in->head_size)) return;
  std::memcpy(in->head + in->head_size, data + (int64_t(in->head_size) - p),
              size_t(upto - int64_t(in->head_size)));
  in->head_size = size_t(upto);
}

int io_read(void *opaque, uint8_t *buf, int size) {
  auto *in = static_cast<dec_input *>(opaque);
  int32_t n = in->ops.read(buf, size, in->handle);
  if (n > 0) {
    // A larger count would make keep_head copy from beyond buf.
    if (n > size) n = size;
    keep_head(in, buf, n);
    in->position += n;
    return n;
  }
  if (n == -1) return AVERROR_EOF;
  if (n == -2) return AVERROR(EAGAIN);
  return AVERROR(EPIPE);
}

int64_t io_seek(void *opaque, int64_t offset, int whence) {
  auto *in = static_cast<dec_input *>(opaque);
  if (whence & AVSEEK_SIZE) {
    int64_t size = in->ops.get_length(in->handle);
    return size > 1 ? size : AVERROR(ENOSYS);  // 1 or less: not known yet
  }
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += in->position;
      break;
    case SEEK_END: {
      int64_t size = in->ops.get_length(in->handle);
      if (size <= 1) return AVERROR(ENOSYS);
      offset += size;
      break;
    }
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  in->position = offset;
  // The source's answer counts, not the request: after a failed seek file_seek reports where the
  // file still stands.
  in->position = in->ops.seek(offset, in->handle);
  return in->position;
}

// Nested inputs (playlists, references to other files) are refused: a film reads only itself.
int refuse_nested_open(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
  return AVERROR(EPERM);
}

}  // namespace

void set_http_io_func(mif_io_open_fn open, mif_io_close_fn close, mif_io_read_fn read,
                      mif_io_get_length_fn get_length, mif_io_seek_fn seek) {
  std::lock_guard<std::mutex> lock(g_hook_lock);
  // The callbacks work only as a full set, so one null argument uninstalls them all.
  if (open == nullptr || close == nullptr || read == nullptr || get_length == nullptr ||
      seek == nullptr) {
    g_hooks = mif_io_ops{};
    return;
  }
  g_hooks = mif_io_ops{open, close, nullptr, read, seek, get_length};
}

mif_io_ops get_http_io_func() {
  std::lock_guard<std::mutex> lock(g_hook_lock);
  return g_hooks;
}

// The AVIOContext keeps the pointer in, so the record must stay at its address until
// dec_input_close.
int32_t dec_input_open(dec_input *in, const char *url, bool plain_file) {
  {
    std::lock_guard<std::mutex> lock(g_hook_lock);
    // The input keeps its own copy, so a later set_http_io_func cannot make it close a handle with
    // another source's function.
    in->ops = g_hooks.open != nullptr && !plain_file ? g_hooks : kFileOps;
  }
  in->position = 0;
  in->head = static_cast<uint8_t *>(std::malloc(DEC_INPUT_HEAD_MAX));
  in->head_size = 0;
  if (in->head == nullptr) return AVERROR(ENOMEM);
  in->handle = in->ops.open(url);
  if (in->handle == nullptr) {
    dec_input_close(in);
    return AVERROR(EIO);
  }
  auto *buffer = static_cast<uint8_t *>(av_malloc(kAvioBufferSize));
  in->avio = buffer != nullptr
                 ? avio_alloc_context(buffer, kAvioBufferSize, 0, in, io_read, nullptr, io_seek)
                 : nullptr;
  in->fmt = avformat_alloc_context();
  if (in->avio == nullptr || in->fmt == nullptr) {
    // Without an AVIOContext nobody owns the buffer yet; otherwise dec_input_close frees it.
    if (in->avio == nullptr) av_free(buffer);
    dec_input_close(in);
    return AVERROR(ENOMEM);
  }
  in->fmt->pb = in->avio;
  in->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  in->fmt->io_open = refuse_nested_open;
  int rc = avformat_open_input(&in->fmt, url, nullptr, nullptr);
  if (rc < 0) {
    in->fmt = nullptr;  // freed by avformat_open_input on failure
    dec_input_close(in);
    return rc;
  }
  return 0;
}

void dec_input_close(dec_input *in) {
  // The demuxer goes first because it uses avio, and the handle after avio, whose callbacks use
  // it. Custom I/O leaves avio for this function to free.
  if (in->fmt != nullptr) avformat_close_input(&in->fmt);
  if (in->avio != nullptr) {
    // Freed through the context, since FFmpeg may have replaced the buffer allocated at open.
    av_freep(&in->avio->buffer);
    avio_context_free(&in->avio);
  }
  if (in->handle != nullptr) in->ops.close(in->handle);
  in->handle = nullptr;
  std::free(in->head);
  in->head = nullptr;
  in->head_size = 0;
  flv_keyframe_table_clear(&in->keyframes);
}

// Sees only what the demuxer has read from the start so far, so it belongs after a successful
// dec_input_open.
void dec_input_read_flv_keyframes(dec_input *in) {
  flv_keyframe_table_clear(&in->keyframes);
  if (in->head != nullptr) flv_keyframes_read_head(in->head, in->head_size, &in->keyframes);
}

void set_flv_seek_mode(int32_t mode, dec_input *in) {
  in->keyframes.seek_mode = mode;
}
