/*
 * Turns one finished MP4 section into a series of NV12 pictures in display order. Opening builds
 * the demuxer, the decoder and one picture buffer, and marks the reader as reading only once all
 * of them exist. Each request for a picture first asks the decoder for a finished frame and feeds
 * it another sample only when it has none, then copies the frame into the reader's buffer. Every
 * picture shares that buffer, so the next one overwrites it.
 */
#include "ozm_decoder/i264_reader.h"

#include <cstring>

#include "ozm_base/ozm_base.h"
#include "ozm_decoder/ffmpeg_threads.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

// Rounds up to a multiple of 64: 1280 stays 1280, 854 becomes 896.
int32_t section_reader_stride(int32_t width) {
  return (width + 63) & ~63;
}

// Also clears up a half-opened reader, since the FFmpeg free functions used here accept null. The
// final reset matters because the scaler and the buffer are freed by value, which leaves their old
// pointers in the struct.
void section_reader_close(section_reader *r) {
  if (r == nullptr) return;
  avcodec_free_context(&r->ctx);
  avformat_close_input(&r->fmt);
  av_packet_free(&r->packet);
  av_frame_free(&r->frame);
  sws_freeContext(r->sws);
  av_free(r->buffer);
  *r = section_reader{};
}

int32_t section_reader_open(section_reader *r, const char *path, int32_t width, int32_t height,
                            int32_t full_range) {
  // The old state is released before anything else, so the struct must be initialised or
  // previously opened, never raw memory.
  section_reader_close(r);
  if (path == nullptr || width < 8 || height < 2) return AVERROR(EINVAL);
  // Only the section file itself is read: no other protocol, no nested input.
  AVDictionary *options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const AVInputFormat *mov = av_find_input_format("mov");
  int rc = avformat_open_input(&r->fmt, path, mov, &options);
  av_dict_free(&options);
  if (rc < 0) return rc;
  // Declared ahead of the first goto, because C++ forbids jumping over an initialisation into its
  // scope; the braces around the thread count serve the same purpose.
  const AVCodec *codec = nullptr;
  for (unsigned i = 0; i < r->fmt->nb_streams; ++i) {
    const AVCodecParameters *par = r->fmt->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_H264) {
      r->stream = int32_t(i);
      break;
    }
  }
  rc = AVERROR_INVALIDDATA;
  // The stream index is tested first, as -1 must not index the array. A section whose header lists
  // no samples is refused too.
  if (r->stream < 0 || r->fmt->streams[r->stream]->nb_frames <= 0) goto fail;
  codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  r->ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (r->ctx == nullptr) goto fail;
  rc = avcodec_parameters_to_context(r->ctx, r->fmt->streams[r->stream]->codecpar);
  if (rc < 0) goto fail;
  {
    int threads = ozm_get_cpu_count();
    r->ctx->thread_count = threads > 16 ? 16 : threads;
    r->ctx->thread_type = kFfmpegDecThreadTypes;
  }
  rc = avcodec_open2(r->ctx, codec, nullptr);
  if (rc < 0) goto fail;
  r->packet = av_packet_alloc();
  r->frame = av_frame_alloc();
  r->stride = section_reader_stride(width);
  // Room for the Y rows plus half as many UV rows, rounded up: 1280x720 takes 1280 * (720 + 360) =
  // 1382400 bytes.
  r->buffer = static_cast<uint8_t *>(av_malloc(size_t(r->stride) * (height + (height + 1) / 2)));
  rc = AVERROR(ENOMEM);
  if (r->packet == nullptr || r->frame == nullptr || r->buffer == nullptr) goto fail;
  r->width = width;
  r->height = height;
  r->full_range = full_range;
  r->status = SECTION_READER_READING;
  return 0;
fail:
  section_reader_close(r);
  return rc;
}

namespace {

// Lays the decoded frame out as NV12 in the reader's buffer. 4:2:0 planar pictures are
// interleaved directly (the sample values, and so a full range, are kept); any other layout
// goes through the scaler.
bool to_nv12(section_reader *r, section_picture *out) {
  const AVFrame *f = r->frame;
  const int32_t w = r->width, h = r->height, stride = r->stride;
  // A larger frame is cropped to its top left corner; a smaller one is refused, as the copies
  // would read past its planes.
  if (f->width < w || f->height < h) return false;
  uint8_t *y = r->buffer;
  uint8_t *uv = r->buffer + size_t(stride) * h;
  if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
    for (int32_t row = 0; row < h; ++row)
      std::memcpy(y + size_t(row) * stride, f->data[0] + size_t(row) * f->linesize[0], size_t(w));
    for (int32_t row = 0; row < h / 2; ++row) {
      const uint8_t *u = f->data[1] + size_t(row) * f->linesize[1];
      const uint8_t *v = f->data[2] + size_t(row) * f->linesize[2];
      uint8_t *d = uv + size_t(row) * stride;
      for (int32_t x = 0; x < w / 2; ++x) {
        d[2 * x] = u[x];
        d[2 * x + 1] = v[x];
      }
    }
  } else {
    r->sws = sws_getCachedContext(r->sws, w, h, AVPixelFormat(f->format), w, h, AV_PIX_FMT_NV12,
                                  SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (r->sws == nullptr) return false;
    const int *coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    // Source and destination get the same range flag, so the scaler changes the layout without
    // stretching or squeezing the levels.
    sws_setColorspaceDetails(r->sws, coefficients, r->full_range, coefficients, r->full_range, 0,
                             1 << 16, 1 << 16);
    uint8_t *planes[4] = {y, uv, nullptr, nullptr};
    int strides[4] = {stride, stride, 0, 0};
    sws_scale(r->sws, f->data, f->linesize, 0, h, planes, strides);
  }
  out->y = y;
  out->uv = uv;
  out->y_stride = stride;
  out->uv_stride = stride;
  return true;
}

}  // namespace

int32_t section_reader_next(section_reader *r, section_picture *out) {
  if (r == nullptr || out == nullptr || r->status != SECTION_READER_READING) return 0;
  for (;;) {
    int rc = avcodec_receive_frame(r->ctx, r->frame);
    if (rc == 0) {
      bool ok = to_nv12(r, out);
      // The frame can go already: the picture points into the reader's own buffer, not into the
      // frame.
      av_frame_unref(r->frame);
      if (!ok) {
        // The error is reported once; later calls see the status and return 0.
        r->status = SECTION_READER_FAILED;
        return AVERROR_INVALIDDATA;
      }
      return 1;
    }
    if (rc == AVERROR_EOF) return 0;
    if (rc != AVERROR(EAGAIN)) {
      r->status = SECTION_READER_FAILED;
      return rc;
    }
    // With no samples left to feed, looping on would never end.
    if (r->draining) return 0;
    rc = av_read_frame(r->fmt, r->packet);
    // A read error is handled like the end of the file: the null packet makes the decoder release
    // the pictures it still holds.
    if (rc < 0) {
      r->draining = 1;
      avcodec_send_packet(r->ctx, nullptr);
      continue;
    }
    if (r->packet->stream_index == r->stream) {
      // A section cut without a key frame begins with pictures it cannot decode: they are left
      // out (the caller skips their times).
      if (!r->seen_key && !(r->packet->flags & AV_PKT_FLAG_KEY)) {
        ++r->skipped;
      } else {
        r->seen_key = 1;
        // A sample the decoder refuses costs its picture, not the section.
        avcodec_send_packet(r->ctx, r->packet);
      }
    }
    av_packet_unref(r->packet);
  }
}
