// Audio of the FFmpeg set: every frame of one packet becomes signed 16-bit interleaved PCM at the
// stream's channel count (through swresample), more than two channels are mixed down to stereo,
// and the packet's samples make one audio record.
#include <cmath>
#include <cstring>
#include <new>

#include "ozm_decoder/ffmpeg_dec.h"
#include "ozm_decoder/ffmpeg_dec_internal.h"

namespace {

// Takes 64 bits because the mix-down's tripled sum can leave the 16-bit range: 36000 becomes 32767
// instead of wrapping to a negative sample.
int16_t saturate16(int64_t v) {
  return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// (Re)makes the converter when a frame's layout, format or rate differs from the last one's.
bool ensure_swr(ffmpeg_dec *d, const AVFrame *f) {
  if (d->swr != nullptr && d->swr_in_format == f->format && d->swr_in_rate == f->sample_rate &&
      av_channel_layout_compare(&d->swr_in_layout, &f->ch_layout) == 0) {
    return true;
  }
  // The old converter goes first, so after any failure below swr is null and the next frame tries
  // again.
  swr_free(&d->swr);
  av_channel_layout_uninit(&d->swr_in_layout);
  AVChannelLayout in{}, out{};
  // A frame that gives no channel order gets FFmpeg's default layout for its channel count, or for
  // the decoder's count when it has none.
  if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels <= 0) {
    av_channel_layout_default(
        &in, f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : d->channels);
  } else if (av_channel_layout_copy(&in, &f->ch_layout) < 0) {
    return false;
  }
  // The output keeps the channel count and rate found at opening, so the PCM buffer holds one
  // layout even if the stream changes midway.
  av_channel_layout_default(&out, d->channels);
  int rc = swr_alloc_set_opts2(&d->swr, &out, AV_SAMPLE_FMT_S16, d->sample_rate, &in,
                               AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&out);
  if (rc < 0 || swr_init(d->swr) < 0) {
    swr_free(&d->swr);
    av_channel_layout_uninit(&in);
    return false;
  }
  // The record takes over the layout, so it is not released on this path.
  d->swr_in_layout = in;
  d->swr_in_format = f->format;
  d->swr_in_rate = f->sample_rate;
  return true;
}

// Appends one decoded frame to the PCM buffer as signed 16-bit samples.
void append_frame(ffmpeg_dec *d, const AVFrame *f) {
  const int32_t frame_bytes = 2 * d->channels;
  // Room is counted in samples per channel: 4 bytes each for stereo. A frame that finds no room is
  // dropped.
  const int32_t room = (FFMPEG_DEC_PCM_SIZE - d->pcm_bytes) / frame_bytes;
  if (room <= 0 || f->nb_samples <= 0) return;
  uint8_t *dst = d->pcm + d->pcm_bytes;
  if (ensure_swr(d, f)) {
    // Writes at most room samples; swresample keeps what does not fit for the next call. After a
    // rate change n differs from nb_samples, so the count goes by n.
    int n = swr_convert(d->swr, &dst, room, const_cast<const uint8_t **>(f->extended_data),
                        f->nb_samples);
    if (n > 0) d->pcm_bytes += n * frame_bytes;
    return;
  }
  // Without a converter only interleaved float and 16-bit samples at the stream's channel count
  // can be taken.
  if (f->ch_layout.nb_channels != d->channels) return;
  int32_t samples = f->nb_samples < room ? f->nb_samples : room;
  if (f->format == AV_SAMPLE_FMT_FLT) {
    // Half the room holds the floats' 16-bit results; convert through the second half.
    if (samples > room / 2) samples = room / 2;
    std::memcpy(dst, f->data[0], size_t(samples) * d->channels * 4);
    d->pcm_bytes += pcm_32f_to_16i(dst, samples * d->channels * 4);
  } else if (f->format == AV_SAMPLE_FMT_S16) {
    std::memcpy(dst, f->data[0], size_t(samples) * frame_bytes);
    d->pcm_bytes += samples * frame_bytes;
  }
}

}  // namespace

int32_t pcm_32f_to_16i(uint8_t *buffer, int32_t bytes) {
  const int32_t n = bytes / 4;
  // Works in place because result i is written at byte 2i, never beyond the float being read at
  // 4i.
  for (int32_t i = 0; i < n; ++i) {
    float f;
    std::memcpy(&f, buffer + 4 * i, 4);
    double v = double(f) * 32767.0;
    // Only NaN differs from itself, and it becomes silence. The fraction is cut off: 0.5 gives
    // 16383.
    int16_t s = v != v ? 0 : v >= 32767.0 ? 32767 : v <= -32768.0 ? -32768 : int16_t(v);
    std::memcpy(buffer + 2 * i, &s, 2);
  }
  return bytes / 2;
}

void pcm_multi_channel_to_streo(uint8_t *buffer, int32_t channels, int32_t *bytes) {
  if (channels <= 2 || bytes == nullptr || *bytes <= 0) return;
  // An incomplete frame at the end is dropped.
  const int32_t frames = *bytes / (2 * channels);
  for (int32_t i = 0; i < frames; ++i) {
    int64_t sum = 0;
    for (int32_t c = 0; c < channels; ++c) {
      int16_t s;
      std::memcpy(&s, buffer + 2 * (i * channels + c), 2);
      sum += s;
    }
    // Six channels of 1000 give 3 * 6000 / 6 = 3000. The 4 bytes written per frame are fewer than
    // those read, so unread frames stay intact.
    int16_t v = saturate16(3 * sum / channels);
    std::memcpy(buffer + 4 * i, &v, 2);
    std::memcpy(buffer + 4 * i + 2, &v, 2);
  }
  *bytes = frames * 4;
}

bool ffmpeg_dec_open_audio(ffmpeg_dec *d) {
  AVStream *st = d->audio_stream;
  d->audio_ctx = avcodec_alloc_context3(d->audio_codec);
  if (d->audio_ctx == nullptr) return false;
  AVCodecContext *ctx = d->audio_ctx;
  if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) goto fail;
  ctx->pkt_timebase = st->time_base;
  if (avcodec_open2(ctx, d->audio_codec, nullptr) < 0) goto fail;
  // Read from the context after opening, since the decoder may correct what the container stated.
  d->sample_rate = ctx->sample_rate;
  d->channels = ctx->ch_layout.nb_channels;
  if (d->sample_rate <= 0 || d->channels <= 0 || d->channels > 64) goto fail;
  // Bytes per second of the delivered PCM (at most two channels after the mix-down).
  d->bytes_per_second = d->sample_rate * (d->channels > 2 ? 2 : d->channels) * 2;
  d->pcm = new (std::nothrow) uint8_t[FFMPEG_DEC_PCM_SIZE];
  d->audio_frame = av_frame_alloc();
  if (d->pcm == nullptr || d->audio_frame == nullptr) goto fail;
  return true;
fail:
  ffmpeg_dec_close_audio(d);
  return false;
}

// Also clears up after a half-finished opening, so any of the pointers may be null.
void ffmpeg_dec_close_audio(ffmpeg_dec *d) {
  avcodec_free_context(&d->audio_ctx);
  av_frame_free(&d->audio_frame);
  delete[] d->pcm;
  d->pcm = nullptr;
  swr_free(&d->swr);
  av_channel_layout_uninit(&d->swr_in_layout);
  d->swr_in_format = -1;
  d->audio_index = -1;
}

// Joins all frames the packet yields into one record, to be freed with mif_audio_frame_free. Null
// can simply mean that no samples came out yet; the packet stays the caller's.
mif_audio_frame *ffmpeg_dec_decode_next_audio_frame(mif_handle *h, mif_packet *p) {
  auto *d = static_cast<ffmpeg_dec *>(h);
  if (d == nullptr || d->audio_ctx == nullptr || p == nullptr || p->av == nullptr) return nullptr;
  AVCodecContext *ctx = d->audio_ctx;
  d->pcm_bytes = 0;
  int rc = avcodec_send_packet(ctx, p->av);
  // The decoder takes no input until its finished frames are fetched, so they are drained and the
  // same packet is sent again; otherwise its sound would be lost.
  if (rc == AVERROR(EAGAIN)) {
    while (avcodec_receive_frame(ctx, d->audio_frame) == 0) append_frame(d, d->audio_frame);
    avcodec_send_packet(ctx, p->av);
  }
  while (avcodec_receive_frame(ctx, d->audio_frame) == 0) append_frame(d, d->audio_frame);
  pcm_multi_channel_to_streo(d->pcm, d->channels, &d->pcm_bytes);
  const int32_t bytes = d->pcm_bytes;
  if (bytes <= 0) return nullptr;

  const int32_t bps = d->bytes_per_second;
  // 4096 bytes at 192000 bytes per second last 21333 microseconds.
  const int64_t span = bps > 0 ? int64_t(bytes) * 1000000 / bps : 0;
  const int64_t last = d->last_audio_time;
  int64_t t = 0;
  bool timed = ffmpeg_dec_packet_time(d, d->audio_stream, p->pts, p->dts, &t);
  // Keeps times rising: a packet without a time, or not more than 1 microsecond past the last,
  // gets last + span. After 1000000, a time of 1000001 with a span of 21333 becomes 1021333. A
  // last of -1, after opening or a seek, accepts any time, and 0 when there is none.
  if ((!timed || t <= last + 1) && last != -1) t = last + span;
  d->last_audio_time = t;

  auto *frame = new (std::nothrow) mif_audio_frame{};
  // The samples are copied out because the next packet overwrites d->pcm.
  uint8_t *data = frame != nullptr ? new (std::nothrow) uint8_t[bytes] : nullptr;
  if (data == nullptr) {
    delete frame;
    return nullptr;
  }
  std::memcpy(data, d->pcm, size_t(bytes));
  frame->data = data;
  frame->size = bytes;
  frame->pts = t;
  frame->bytes_per_second = bps > 0 ? bps : 0;
  frame->duration = span;
  return frame;
}

void mif_audio_frame_free(mif_audio_frame *frame) {
  if (frame == nullptr) return;
  delete[] frame->data;
  delete frame;
}
