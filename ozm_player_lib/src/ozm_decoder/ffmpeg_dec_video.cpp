// Video of the FFmpeg set: opening the decoder with its skip levels, decoding a packet into at
// most one picture, the lateness rule, and converting pictures into the engine's buffers.
#include <cstring>
#include <mutex>

#include "ozm_base/ozm_base.h"
#include "ozm_decoder/ffmpeg_dec.h"
#include "ozm_decoder/ffmpeg_dec_internal.h"
#include "ozm_decoder/ffmpeg_threads.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace {

// Skip levels are FFmpeg's AVDiscard values: 0 default, 8 non-reference, 16 bidirectional,
// 32 non-key, 48 all. Each row: loop-filter levels for pixel levels 1-7, then frame-skip levels.
typedef uint8_t DiscardTable[8][14];

const int32_t kCodecRows[8] = {AV_CODEC_ID_RV30,  AV_CODEC_ID_RV40, AV_CODEC_ID_WMV1,
                               AV_CODEC_ID_WMV2,  AV_CODEC_ID_WMV3, AV_CODEC_ID_VC1,
                               AV_CODEC_ID_MPEG4, AV_CODEC_ID_H264};

const int32_t l_pix_level_table_initial[7] = {168000, 307200,  374400, 480000,
                                              921600, 1296000, 2073600};
const int32_t l_pix_level_table2[7] = {216000, 307200, 403200, 480000, 921600, 1296000, 2073600};

const DiscardTable l_discard_level_table_initial = {
    {48, 48, 48, 48, 48, 48, 48, 0, 8, 8, 8, 8, 32, 32},
    {48, 48, 48, 48, 48, 48, 48, 8, 8, 8, 16, 16, 32, 32},
    {0, 16, 48, 32, 32, 32, 32, 0, 16, 16, 32, 32, 32, 32},
    {0, 16, 48, 32, 32, 32, 32, 0, 16, 16, 32, 32, 32, 32},
    {0, 16, 48, 32, 32, 32, 32, 0, 16, 16, 32, 32, 32, 32},
    {0, 16, 16, 32, 32, 32, 32, 0, 16, 16, 32, 32, 32, 32},
    {0, 0, 48, 48, 48, 48, 48, 0, 0, 0, 16, 16, 32, 32},
    {8, 8, 8, 8, 48, 48, 48, 8, 8, 8, 8, 8, 32, 32},
};
const DiscardTable l_discard_level_table2 = {
    {0, 0, 48, 48, 48, 48, 48, 0, 0, 0, 8, 8, 32, 32},
    {0, 0, 48, 48, 48, 48, 48, 0, 0, 0, 8, 8, 32, 32},
    {0, 16, 16, 16, 32, 32, 32, 0, 16, 16, 16, 32, 32, 32},
    {0, 16, 16, 16, 32, 32, 32, 0, 16, 16, 16, 32, 32, 32},
    {0, 16, 16, 16, 32, 32, 32, 0, 16, 16, 16, 32, 32, 32},
    {0, 16, 16, 16, 32, 32, 32, 0, 16, 16, 16, 32, 32, 32},
    {0, 0, 0, 0, 0, 48, 48, 0, 0, 0, 0, 0, 8, 8},
    {0, 0, 0, 48, 48, 48, 48, 0, 0, 0, 8, 8, 32, 32},
};
const DiscardTable l_discard_level_table_ipad1 = {
    {48, 48, 48, 48, 48, 48, 48, 0, 8, 8, 8, 8, 32, 32},
    {48, 48, 48, 48, 48, 48, 48, 8, 8, 8, 8, 8, 32, 32},
    {0, 16, 16, 32, 32, 32, 32, 0, 16, 16, 32, 32, 32, 32},
    {0, 16, 16, 32, 32, 32, 32, 0, 16, 16, 32, 32, 32, 32},
    {0, 16, 16, 32, 32, 32, 32, 0, 16, 16, 32, 32, 32, 32},
    {0, 16, 16, 32, 32, 32, 32, 0, 16, 16, 32, 32, 32, 32},
    {0, 0, 48, 48, 48, 48, 48, 0, 0, 0, 8, 8, 32, 32},
    {0, 0, 0, 48, 48, 48, 48, 0, 0, 0, 8, 8, 32, 32},
};
const DiscardTable l_discard_level_table_iphone4 = {
    {48, 48, 48, 48, 48, 48, 48, 0, 8, 8, 8, 8, 32, 32},
    {48, 48, 48, 48, 48, 48, 48, 8, 8, 8, 8, 8, 32, 32},
    {0, 16, 16, 32, 32, 32, 32, 0, 16, 16, 32, 32, 32, 32},
    {0, 16, 16, 32, 32, 32, 32, 0, 16, 16, 32, 32, 32, 32},
    {0, 16, 16, 32, 32, 32, 32, 0, 16, 16, 32, 32, 32, 32},
    {0, 16, 16, 32, 32, 32, 32, 0, 16, 16, 32, 32, 32, 32},
    {0, 0, 0, 48, 48, 48, 48, 0, 0, 0, 8, 8, 32, 32},
    {8, 8, 8, 8, 48, 48, 48, 8, 8, 8, 8, 8, 32, 32},
};

// The live tables: process-wide, replaced by the rule at each video open (the copies stay).
std::mutex g_skip_lock;
int32_t l_pix_level_table[7];
DiscardTable l_discard_level_table;
bool g_tables_ready = false;

void reset_tables_locked() {
  std::memcpy(l_pix_level_table, l_pix_level_table_initial, sizeof l_pix_level_table);
  std::memcpy(l_discard_level_table, l_discard_level_table_initial, sizeof l_discard_level_table);
  g_tables_ready = true;
}

struct Layout {
  AVPixelFormat format;
  int32_t factor;
};

Layout layout_of(int32_t type) {
  switch (type) {
    case MIF_VFT_BGR24:
      return {AV_PIX_FMT_BGR24, 3};
    case MIF_VFT_YUV420P:
      return {AV_PIX_FMT_YUV420P, 2};
    case MIF_VFT_YUYV422:
      return {AV_PIX_FMT_YUYV422, 2};
    case MIF_VFT_YUV444P:
      return {AV_PIX_FMT_YUV444P, 3};
    case MIF_VFT_NV12:
      return {AV_PIX_FMT_NV12, 2};
    case MIF_VFT_RGBA:
      return {AV_PIX_FMT_RGBA, 4};
    case MIF_VFT_BGRA:
      return {AV_PIX_FMT_BGRA, 4};
    case MIF_VFT_ARGB:
      return {AV_PIX_FMT_ARGB, 4};
    case MIF_VFT_ABGR:
      return {AV_PIX_FMT_ABGR, 4};
    default:
      return {AV_PIX_FMT_RGB24, 3};
  }
}

}  // namespace

void ffmpeg_dec_reset_skip_tables() {
  std::lock_guard<std::mutex> lock(g_skip_lock);
  reset_tables_locked();
}

void init_codec_skip_frame_level(int32_t codec_id, int32_t width, int32_t height,
                                 AVCodecContext *ctx) {
  std::lock_guard<std::mutex> lock(g_skip_lock);
  if (!g_tables_ready) reset_tables_locked();
  if (ozm_get_cpu_count() == 2) {
    set_av_rmvb_discard_mark(3);
    std::memcpy(l_pix_level_table, l_pix_level_table2, sizeof l_pix_level_table);
    std::memcpy(l_discard_level_table, l_discard_level_table2, sizeof l_discard_level_table);
  } else {
    set_av_rmvb_discard_mark(0);
    int32_t screen = ozm_get_screen_width();
    if (screen >= 1024) {
      std::memcpy(l_discard_level_table, l_discard_level_table_ipad1, sizeof l_discard_level_table);
    } else if (screen >= 640) {
      std::memcpy(l_discard_level_table, l_discard_level_table_iphone4,
                  sizeof l_discard_level_table);
    }
  }
  if (width < 0 || height < 0) return;
  int64_t pixels = int64_t(width) * height;
  if (pixels < l_pix_level_table[0]) return;
  int level = 0;
  for (int i = 0; i < 7; ++i) {
    if (l_pix_level_table[i] <= pixels) ++level;
  }
  int row = -1;
  for (int i = 0; i < 8; ++i) {
    if (kCodecRows[i] == codec_id) row = i;
  }
  if (row < 0) {
    ctx->skip_loop_filter = ctx->skip_frame = ctx->skip_idct = AVDISCARD_DEFAULT;
    return;
  }
  ctx->skip_loop_filter = AVDiscard(l_discard_level_table[row][level - 1]);
  ctx->skip_frame = ctx->skip_idct = AVDiscard(l_discard_level_table[row][7 + level - 1]);
}

namespace {
bool frame_threaded(const AVCodecContext *ctx);
bool open_first_ctx(ffmpeg_dec *d);
}  // namespace

bool ffmpeg_dec_open_video(ffmpeg_dec *d) {
  AVStream *st = d->video_stream;
  d->video_ctx = avcodec_alloc_context3(d->video_codec);
  if (d->video_ctx == nullptr) return false;
  AVCodecContext *ctx = d->video_ctx;
  int threads = ozm_get_cpu_count();
  if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) goto fail;
  ctx->pkt_timebase = st->time_base;
  // Frame threads hold each picture back by one packet per thread: a picture is stamped with its
  // own time, never with that of the packet that brought it out. The first picture after an open
  // or a seek does not wait for them (a one-thread decoding of its key frame gives it at once,
  // see decode_first_picture); the pictures after it do, so frame threads are kept to four, which
  // still decode 1080p several times faster than it plays.
  ctx->thread_type = kFfmpegDecThreadTypes;
  {
    const int most = (kFfmpegDecThreadTypes & FF_THREAD_FRAME) != 0 ? 4 : 16;
    ctx->thread_count = threads > most ? most : threads;
  }
  if (avcodec_open2(ctx, d->video_codec, nullptr) < 0) goto fail;
  if (ctx->width < 8 || ctx->height < 2) goto fail;  // nothing to deliver
  d->picture = av_frame_alloc();
  if (d->picture == nullptr) goto fail;
  d->src_pix_fmt = ctx->pix_fmt;
  d->coded_width = ctx->width;
  d->coded_height = ctx->height;
  d->width = ctx->width & ~7;
  d->height = ctx->height;
  if (!d->flv) init_codec_skip_frame_level(ctx->codec_id, ctx->width, ctx->height, ctx);
  d->first_packet = true;
  d->first_drop = false;
  // The one-thread decoder of the first picture is opened now, while the frame threads are idle:
  // opened beside their first decoding it took 3-6 ms and its decoding 8-20 ms, against 0.1 ms
  // and 1.5 ms here (1280x720). Without it the first picture waits for the frame threads.
  if (frame_threaded(ctx)) open_first_ctx(d);
  return true;
fail:
  ffmpeg_dec_close_video(d);
  return false;
}

namespace {

void free_unsent_video(ffmpeg_dec *d) {
  for (AVPacket *pkt : d->unsent_video) av_packet_free(&pkt);
  d->unsent_video.clear();
}

// Hands the decoder the packets it has not taken yet, oldest first. false when it cannot take the
// next one before a picture is taken out; a packet it refuses as bad is dropped.
bool send_unsent_video(ffmpeg_dec *d) {
  while (!d->unsent_video.empty()) {
    AVPacket *pkt = d->unsent_video.front();
    if (avcodec_send_packet(d->video_ctx, pkt) == AVERROR(EAGAIN)) return false;
    d->unsent_video.pop_front();
    av_packet_free(&pkt);
  }
  return true;
}

// The decoded picture's own time in the stream's time base: its best-effort timestamp, else its
// pts (AV_NOPTS_VALUE without either).
int64_t own_ts(const AVFrame *f) {
  return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

// The decoded picture's own time in microseconds from the start of the film.
bool picture_time(const ffmpeg_dec *d, const AVFrame *f, int64_t *us) {
  return ffmpeg_dec_stream_time(d, d->video_stream, own_ts(f), us);
}

bool frame_threaded(const AVCodecContext *ctx) {
  return (ctx->active_thread_type & FF_THREAD_FRAME) != 0 && ctx->thread_count > 1;
}

// Opens first_ctx (with the video decoder): a decoder of the video stream like video_ctx, on one
// thread. false when it is not open (it could not be opened: not tried again for this film).
bool open_first_ctx(ffmpeg_dec *d) {
  if (d->first_ctx != nullptr) return true;
  if (d->first_ctx_failed) return false;
  AVCodecContext *c = avcodec_alloc_context3(d->video_codec);
  if (d->scratch_picture == nullptr) d->scratch_picture = av_frame_alloc();
  bool ok = c != nullptr && d->scratch_picture != nullptr &&
            avcodec_parameters_to_context(c, d->video_stream->codecpar) >= 0;
  if (ok) {
    c->pkt_timebase = d->video_stream->time_base;
    c->thread_count = 1;
    ok = avcodec_open2(c, d->video_codec, nullptr) >= 0;
  }
  if (!ok) {
    avcodec_free_context(&c);
    d->first_ctx_failed = true;
    return false;
  }
  d->first_ctx = c;
  return true;
}

// Decodes the key frame's packet alone on first_ctx, at video_ctx's skip levels so that the
// picture is the one video_ctx makes of it, and drains it at once: true with the picture in
// scratch_picture when it gave one with a time of its own. first_ctx is emptied again for the
// next open or seek.
bool decode_first_picture(ffmpeg_dec *d, const AVPacket *pkt) {
  AVCodecContext *c = d->first_ctx;
  if (c == nullptr) return false;
  c->skip_loop_filter = d->video_ctx->skip_loop_filter;
  c->skip_frame = d->video_ctx->skip_frame;
  c->skip_idct = d->video_ctx->skip_idct;
  bool got = avcodec_send_packet(c, pkt) == 0;
  if (got) {
    avcodec_send_packet(c, nullptr);  // refused only while a picture waits: it is taken below
    got = avcodec_receive_frame(c, d->scratch_picture) == 0;
  }
  avcodec_flush_buffers(c);
  if (got && own_ts(d->scratch_picture) != AV_NOPTS_VALUE) return true;
  av_frame_unref(d->scratch_picture);
  return false;
}

// Gives d->picture out: its time by the rules every picture has (its own, else its packet's; one
// too close to or before the previous picture's is put 25 ms after it), the lateness rule, then
// conversion into a buffer from fb. null when it is dropped as late (*late set) or no buffer is
// given.
mif_video_frame *deliver_picture(ffmpeg_dec *d, bool packet_timed, int64_t packet_time,
                                 mif_frame_buffer_fn fb, ozm_dec_slot_words *slot, bool *late) {
  const int64_t last = d->last_video_time;
  int64_t t = 0;
  bool timed = picture_time(d, d->picture, &t);
  if (!timed && packet_timed) {
    t = packet_time;
    timed = true;
  }
  if (!timed)
    t = last != -1 ? last + 25000 : 0;
  else if (last != -1 && t <= last + 10000)
    t = last + 25000;
  d->last_video_time = t;

  // Late pictures are decoded but not converted, up to the limit in a row.
  *late = ffmpeg_dec_skip_late_picture(slot, t);
  if (*late) return nullptr;
  mif_video_frame *frame = nullptr;
  if (fb == nullptr || fb(slot, &frame) != 0 || frame == nullptr || frame->buffer == nullptr) {
    return nullptr;
  }
  frame->size = ffmpeg_dec_get_video_frame(d, frame->buffer, d->requested_type);
  frame->pts = t;
  return frame;
}

}  // namespace

void ffmpeg_dec_flush_video(ffmpeg_dec *d) {
  free_unsent_video(d);
  if (d->video_ctx != nullptr) avcodec_flush_buffers(d->video_ctx);
  d->first_packet = true;
  d->first_drop = false;
}

void ffmpeg_dec_close_video(ffmpeg_dec *d) {
  free_unsent_video(d);
  avcodec_free_context(&d->video_ctx);
  avcodec_free_context(&d->first_ctx);
  d->first_ctx_failed = false;
  d->first_packet = d->first_drop = false;
  av_frame_free(&d->scratch_picture);
  av_frame_free(&d->picture);
  sws_freeContext(d->sws);
  d->sws = nullptr;
  d->video_index = -1;
  d->got_picture = 0;
}

int32_t ffmpeg_dec_get_video_frame(mif_handle *h, uint8_t *buffer, int32_t type) {
  auto *d = static_cast<ffmpeg_dec *>(h);
  if (d == nullptr || buffer == nullptr || d->picture == nullptr ||
      d->picture->data[0] == nullptr) {
    return 0;
  }
  const AVFrame *f = d->picture;
  const Layout out = layout_of(type);
  const int32_t w = d->width, hgt = d->height;
  const bool planar420 = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
  // The common case copies planes. A picture whose size changed since the open goes through the
  // scaler: copying it row by row could read past its planes.
  if (type == MIF_VFT_YUV420P && planar420 && f->width == d->coded_width &&
      f->height == d->coded_height) {
    uint8_t *dst = buffer;
    for (int32_t y = 0; y < hgt; ++y) std::memcpy(dst + y * w, f->data[0] + y * f->linesize[0], w);
    dst += size_t(w) * hgt;
    for (int plane = 1; plane <= 2; ++plane) {
      for (int32_t y = 0; y < hgt / 2; ++y) {
        std::memcpy(dst + y * (w / 2), f->data[plane] + y * f->linesize[plane], w / 2);
      }
      dst += size_t(w / 2) * (hgt / 2);
    }
    return (hgt & ~1) * out.factor * w;
  }
  d->sws = sws_getCachedContext(d->sws, f->width, f->height, AVPixelFormat(f->format), w, hgt,
                                out.format, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (d->sws == nullptr) return 0;
  uint8_t *planes[4];
  int strides[4];
  if (av_image_fill_arrays(planes, strides, buffer, out.format, w, hgt, 1) < 0) return 0;
  sws_scale(d->sws, f->data, f->linesize, 0, f->height, planes, strides);
  return hgt * out.factor * w;
}

bool ffmpeg_dec_skip_late_picture(ozm_dec_slot_words *slot, int64_t t) {
  if (slot == nullptr) return false;
  slot->last_decoded_video_time.store(t, std::memory_order_release);
  const int64_t audio = slot->current_audio_time.load(std::memory_order_acquire);
  if (t < audio + 5000 && slot->skipped_pictures < slot->skip_limit) {
    const int64_t late = audio + 5000 - t;
    slot->skip_limit = late < 500000 ? 1 : late < 1000000 ? 2 : late < 1500000 ? 3 : 4;
    ++slot->skipped_pictures;
    return true;
  }
  slot->skipped_pictures = 0;
  return false;
}

mif_video_frame *ffmpeg_dec_decode_next_video_frame(mif_handle *h, mif_packet *p,
                                                    mif_frame_buffer_fn fb,
                                                    ozm_dec_slot_words *slot) {
  auto *d = static_cast<ffmpeg_dec *>(h);
  if (slot != nullptr) slot->last_decoded_video_time.store(-1, std::memory_order_release);
  if (d == nullptr || d->video_ctx == nullptr || (p != nullptr && p->av == nullptr)) return nullptr;
  AVCodecContext *ctx = d->video_ctx;
  d->got_picture = 0;

  // One packet in, at most one picture out; a null packet drains the pictures the decoder holds.
  // A packet the decoder cannot take yet waits in line for the next call, never dropped.
  int64_t packet_time = 0;
  const bool packet_timed =
      p != nullptr && ffmpeg_dec_packet_time(d, d->video_stream, p->pts, p->dts, &packet_time);
  const bool first = p != nullptr && d->first_packet;
  if (p != nullptr) {
    d->first_packet = false;
    AVPacket *ref = av_packet_clone(p->av);
    if (ref == nullptr) return nullptr;
    d->unsent_video.push_back(ref);
  }
  bool all_sent = send_unsent_video(d);
  if (p == nullptr && all_sent) avcodec_send_packet(ctx, nullptr);

  // The first packet after the open or a flush, a key frame: frame threads would give its
  // picture only packets later, so it is also decoded alone on one thread and given out now.
  if (first && (p->av->flags & AV_PKT_FLAG_KEY) != 0 && frame_threaded(ctx) &&
      decode_first_picture(d, p->av)) {
    d->first_through = own_ts(d->scratch_picture);
    d->first_drop = true;
    av_frame_unref(d->picture);
    av_frame_move_ref(d->picture, d->scratch_picture);
    d->got_picture = 1;
    bool late = false;
    return deliver_picture(d, packet_timed, packet_time, fb, slot, &late);
  }

  for (;;) {
    // While video_ctx may still give its copy of a picture given out already, its pictures are
    // taken aside: d->picture stays the last one given out.
    AVFrame *into = d->first_drop ? d->scratch_picture : d->picture;
    if (avcodec_receive_frame(ctx, into) != 0) return nullptr;
    // The picture made room: the packets that waited go in now.
    if (!all_sent) {
      all_sent = send_unsent_video(d);
      if (p == nullptr && all_sent) avcodec_send_packet(ctx, nullptr);
    }
    if (d->first_drop) {
      // The copy of the picture given out already (the first picture of its time), and any
      // picture before it, are let go; the pictures after the copy are given out whatever their
      // time, as without the one-thread decoding (a film whose pictures all claim one time).
      const int64_t ts = own_ts(into);
      if (ts != AV_NOPTS_VALUE && ts <= d->first_through) {
        if (ts == d->first_through) d->first_drop = false;
        av_frame_unref(into);
        continue;
      }
      d->first_drop = false;
      av_frame_unref(d->picture);
      av_frame_move_ref(d->picture, into);
    }
    d->got_picture = 1;

    // While draining, a picture dropped as late does not end the drain: the next one held is
    // taken.
    bool late = false;
    mif_video_frame *frame = deliver_picture(d, packet_timed, packet_time, fb, slot, &late);
    if (late && p == nullptr) continue;
    return frame;
  }
}
