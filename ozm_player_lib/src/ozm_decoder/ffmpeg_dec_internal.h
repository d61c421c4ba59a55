// The FFmpeg decoder record, shared by the set's source files.
#pragma once
#include <cstdint>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "ozm_decoder/dec_proxy.h"
#include "ozm_decoder/ffmpeg_input.h"

#define FFMPEG_DEC_PCM_SIZE 768000
#define FFMPEG_DEC_READ_RETRIES 40

struct ffmpeg_dec {
  dec_input input;
  bool plain_file = false;  // read directly, not through the byte source (the warm-up's film)
  AVStream *audio_stream = nullptr;
  AVStream *video_stream = nullptr;
  AVStream *subtitle_stream = nullptr;
  int32_t video_index = -1;
  int32_t audio_index = -1;
  int32_t subtitle_index = -1;
  AVCodecContext *video_ctx = nullptr;
  AVCodecContext *audio_ctx = nullptr;
  const AVCodec *video_codec = nullptr;
  const AVCodec *audio_codec = nullptr;
  const AVCodec *subtitle_codec = nullptr;
  AVFrame *picture = nullptr;  // the last delivered picture
  // A frame-threaded decoder gives its first picture after an open or a flush only once it has
  // taken one packet per thread. first_ctx, a one-thread decoder of the same stream (opened with
  // video_ctx when it runs frame threads), decodes that packet when it is a key frame and gives
  // its picture at once; video_ctx's own copies of it (its pictures up to first_through, their
  // own time in the stream's time base) are then taken out and let go while first_drop is set.
  AVCodecContext *first_ctx = nullptr;
  bool first_ctx_failed = false;  // it could not be opened: not tried again for this film
  bool first_packet = false;      // the next packet handed in is the first since the open/flush
  bool first_drop = false;
  int64_t first_through = 0;
  AVFrame *scratch_picture = nullptr;  // takes pictures that may not be delivered
  // Video packets handed in that the decoder could not take yet (it had pictures to give out
  // first), oldest first: they go to it before any later packet.
  std::deque<AVPacket *> unsent_video;
  AVFrame *audio_frame = nullptr;
  AVPacket *read_packet = nullptr;
  int32_t src_pix_fmt = -1;  // the video context's pixel format at open
  int32_t coded_width = 0;   // the picture size at open
  int32_t coded_height = 0;
  uint8_t *pcm = nullptr;  // FFMPEG_DEC_PCM_SIZE bytes
  int32_t pcm_bytes = 0;
  char url[1024] = {0};
  SwrContext *swr = nullptr;  // decoded samples to signed 16-bit at the opened channel count
  AVChannelLayout swr_in_layout{};
  int32_t swr_in_format = -1;
  int32_t swr_in_rate = 0;
  SwsContext *sws = nullptr;
  int32_t width = 0;  // delivered: the coded width rounded down to a multiple of 8
  int32_t height = 0;
  int32_t video_codec_id = 0;
  int32_t audio_codec_id = 0;
  int32_t bit_rate = 0;
  int64_t file_size = 0;
  int64_t last_seek_target = 0;  // in the seek stream's time base
  int64_t duration_us = 0;
  int32_t duration_stream = -1;
  int32_t got_picture = 0;
  int32_t sample_rate = 0;
  int32_t channels = 0;  // the stream's, before any downmix
  int32_t bytes_per_second = 0;
  int32_t requested_type = MIF_VFT_YUV420P;
  int64_t last_video_time = -1;
  int64_t last_audio_time = -1;
  int32_t read_retries = FFMPEG_DEC_READ_RETRIES;
  int32_t flv = 0;
  int32_t opened = 0;
};

// A time ts in st's time base as microseconds from the start of the film; false when ts is
// AV_NOPTS_VALUE.
bool ffmpeg_dec_stream_time(const ffmpeg_dec *d, const AVStream *st, int64_t ts, int64_t *us);
// The packet's time (its dts, else its pts) in microseconds from the start of the film; false
// without a time.
bool ffmpeg_dec_packet_time(const ffmpeg_dec *d, const AVStream *st, int64_t pts, int64_t dts,
                            int64_t *us);
// Opens the chosen video / audio stream's decoder; false drops the stream.
bool ffmpeg_dec_open_video(ffmpeg_dec *d);
bool ffmpeg_dec_open_audio(ffmpeg_dec *d);
void ffmpeg_dec_close_video(ffmpeg_dec *d);
// Empties the video decoder (after a seek, or after draining it): the pictures it holds and the
// packets it has not taken are dropped, and it takes packets again.
void ffmpeg_dec_flush_video(ffmpeg_dec *d);
void ffmpeg_dec_close_audio(ffmpeg_dec *d);
// Records a decoded picture's time t (µs) in the slot and applies the lateness rule: true when
// the picture is late against the audio and is to be dropped unconverted, up to the slot's limit
// of pictures in a row (the later the picture, the higher the limit). A null slot drops nothing.
bool ffmpeg_dec_skip_late_picture(ozm_dec_slot_words *slot, int64_t t);
