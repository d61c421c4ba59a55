/*
 * Opens a film through the input layer and FFmpeg, chooses at most one video, one audio and one
 * subtitle stream, and hands their packets to three queues. One heap record carries the state:
 * create stores the name, analyze fills in streams, decoders and length, and separation, seeking
 * and the getters work from those fields. Close releases what analysis opened and comes before
 * destroy, which deletes the record. A queued mif_packet owns its AVPacket until
 * ffmpeg_dec_free_packet. Most of the small functions are reached through the table that
 * ffmpeg_dec_fill_proxy fills.
 */
#include "ozm_decoder/ffmpeg_dec.h"

#include <time.h>

#include <cstring>
#include <new>

#include "ozm_decoder/ffmpeg_dec_internal.h"
#include "ozm_player/ozm_queue.h"

namespace {

ffmpeg_dec *rec(mif_handle *h) {
  return static_cast<ffmpeg_dec *>(h);
}

// Asks which demuxer FFmpeg chose, whereas d->flv records what the film's first bytes say.
// ffmpeg_dec_seek consults both.
bool is_flv(const ffmpeg_dec *d) {
  return d->input.fmt != nullptr && std::strcmp(d->input.fmt->iformat->name, "flv") == 0;
}

// -1 means no stream or no stated length, so in a comparison a known length beats a missing one. A
// duration of 900000 in a 1/90000 time base gives 10000000.
int64_t stream_duration_us(const AVStream *st) {
  if (st == nullptr || st->duration == AV_NOPTS_VALUE || st->duration < 0) return -1;
  return av_rescale_q(st->duration, st->time_base, AVRational{1, 1000000});
}

// The length reported when neither the streams nor the container state one.
const int64_t kTenHoursUs = 36000LL * 1000000LL;

}  // namespace

int32_t ffmpeg_dec_init(const mif_io_ops *ops) {
  if (ops != nullptr)
    set_http_io_func(ops->open, ops->close, ops->read, ops->get_length, ops->seek);
  // FFmpeg 5.1 registers its codecs and formats itself.
  return 1;
}

void ffmpeg_dec_uninit() {}

// Only stores the name; nothing is opened before ffmpeg_dec_analyze_info. Null means the name is
// too long or memory ran out.
mif_handle *ffmpeg_dec_create(int32_t, const char *url, ozm_dec_slot_words *) {
  // A name that does not fit is refused rather than cut: a cut name would open another film.
  if (url != nullptr && std::strlen(url) >= sizeof(ffmpeg_dec::url)) return nullptr;
  auto *d = new (std::nothrow) ffmpeg_dec;
  if (d == nullptr) return nullptr;
  if (url != nullptr) std::memcpy(d->url, url, std::strlen(url) + 1);
  return d;
}

mif_handle *ffmpeg_dec_create_for_file(const char *path) {
  mif_handle *h = ffmpeg_dec_create(1, path, nullptr);
  // Analysis passes this flag to dec_input_open, so it has to be set before the film is analyzed.
  if (h != nullptr) rec(h)->plain_file = true;
  return h;
}

void ffmpeg_dec_destroy(mif_handle *h) {
  delete rec(h);
}

void ffmpeg_dec_close(mif_handle *h) {
  ffmpeg_dec *d = rec(h);
  if (d == nullptr) return;
  // Either sign is enough: analysis may have chosen a stream and stopped before making its
  // context.
  if (d->video_index >= 0 || d->video_ctx != nullptr) ffmpeg_dec_close_video(d);
  if (d->audio_index >= 0 || d->audio_ctx != nullptr) ffmpeg_dec_close_audio(d);
  // The stream pointers point into the format context, so they are cleared before the input that
  // holds it is closed.
  d->video_index = d->audio_index = d->subtitle_index = -1;
  d->video_stream = d->audio_stream = d->subtitle_stream = nullptr;
  av_packet_free(&d->read_packet);
  dec_input_close(&d->input);
  d->opened = 0;
}

// Converts a stream timestamp to microseconds from the film's start; false leaves *us untouched.
// With a 1/90000 time base and a start_time of 1400000, the timestamp 180000 becomes 2000000 -
// 1400000 = 600000. A negative start time is not subtracted.
bool ffmpeg_dec_stream_time(const ffmpeg_dec *d, const AVStream *st, int64_t ts, int64_t *us) {
  if (ts == AV_NOPTS_VALUE || st == nullptr) return false;
  int64_t t = av_rescale_q(ts, st->time_base, AVRational{1, 1000000});
  int64_t start = d->input.fmt != nullptr ? d->input.fmt->start_time : AV_NOPTS_VALUE;
  if (start != AV_NOPTS_VALUE && start >= 0) t -= start;
  *us = t;
  return true;
}

// The decoding time comes first because it rises from packet to packet, while presentation times
// jump back and forth where pictures are reordered.
bool ffmpeg_dec_packet_time(const ffmpeg_dec *d, const AVStream *st, int64_t pts, int64_t dts,
                            int64_t *us) {
  return ffmpeg_dec_stream_time(d, st, dts != AV_NOPTS_VALUE ? dts : pts, us);
}

int32_t ffmpeg_dec_analyze_info(mif_handle *h, int32_t, int32_t) {
  ffmpeg_dec *d = rec(h);
  if (d == nullptr || d->opened) return 0;
  // Set before anything can fail: a second call returns 0 even after a failed first one, until
  // ffmpeg_dec_close clears the mark.
  d->opened = 1;
  if (dec_input_open(&d->input, d->url, d->plain_file) < 0) return 0;
  AVFormatContext *fmt = d->input.fmt;
  d->flv = flv_is_header(d->input.head, d->input.head_size);
  if (avformat_find_stream_info(fmt, nullptr) < 0) return 0;

  d->last_video_time = d->last_audio_time = -1;
  d->duration_us = 0;
  d->read_retries = FFMPEG_DEC_READ_RETRIES;
  d->video_index = d->audio_index = d->subtitle_index = -1;
  // The first stream of each kind wins. Packets of the others match no index and are dropped in
  // ffmpeg_dec_separate_packet.
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVStream *st = fmt->streams[i];
    // A cover picture is not the film's video.
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    switch (st->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        if (d->video_index < 0) d->video_index = int32_t(i);
        break;
      case AVMEDIA_TYPE_AUDIO:
        if (d->audio_index < 0) d->audio_index = int32_t(i);
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        if (d->subtitle_index < 0) d->subtitle_index = int32_t(i);
        break;
      default:
        break;
    }
  }
  // Subtitles alone do not make a film.
  if (d->video_index < 0 && d->audio_index < 0) return 0;
  if (d->video_index >= 0) {
    d->video_stream = fmt->streams[d->video_index];
    d->video_codec = avcodec_find_decoder(d->video_stream->codecpar->codec_id);
  }
  if (d->audio_index >= 0) {
    d->audio_stream = fmt->streams[d->audio_index];
    d->audio_codec = avcodec_find_decoder(d->audio_stream->codecpar->codec_id);
  }
  if (d->subtitle_index >= 0) {
    d->subtitle_stream = fmt->streams[d->subtitle_index];
    d->subtitle_codec = avcodec_find_decoder(d->subtitle_stream->codecpar->codec_id);
  }
  // FFmpeg presents ANSI text art as a video stream; such input is refused as a whole.
  if (d->video_stream != nullptr && d->video_stream->codecpar->codec_id == AV_CODEC_ID_ANSI) {
    return 0;
  }
  // The ids are taken before the decoders are tried, so the getters still name the codec of a
  // stream that is dropped below.
  d->video_codec_id = d->video_stream != nullptr ? d->video_stream->codecpar->codec_id : 0;
  d->audio_codec_id = d->audio_stream != nullptr ? d->audio_stream->codecpar->codec_id : 0;
  d->bit_rate = fmt->bit_rate > INT32_MAX ? INT32_MAX : int32_t(fmt->bit_rate);
  d->file_size = fmt->pb != nullptr ? avio_size(fmt->pb) : 0;
  // avio_size returns a negative error code when the size cannot be told; the getter then reports
  // 0.
  if (d->file_size < 0) d->file_size = 0;
  if (d->video_codec == nullptr && d->audio_codec == nullptr) return 0;

  // A stream whose decoder will not open is dropped on its own, so a film with an unusable sound
  // track still shows its pictures. The index of -1 also keeps its packets out of the queues.
  if (d->video_codec != nullptr && !ffmpeg_dec_open_video(d)) {
    d->video_index = -1;
    d->video_stream = nullptr;
  }
  if (d->audio_codec != nullptr && !ffmpeg_dec_open_audio(d)) {
    d->audio_index = -1;
    d->audio_stream = nullptr;
  }
  if (d->video_codec == nullptr) d->video_index = -1, d->video_stream = nullptr;
  if (d->audio_codec == nullptr) d->audio_index = -1, d->audio_stream = nullptr;
  // A film of which no stream can be decoded does not open.
  if (d->video_index < 0 && d->audio_index < 0) return 0;

  // Length: the longer of the two streams, compared in microseconds.
  int64_t video_us = stream_duration_us(d->video_stream);
  int64_t audio_us = stream_duration_us(d->audio_stream);
  // A tie goes to the video stream. With 60 s of video and 61.5 s of audio the length is 61500000
  // and the audio index is kept.
  d->duration_stream = audio_us > video_us ? d->audio_index : d->video_index;
  d->duration_us = audio_us > video_us ? audio_us : video_us;
  // Neither stream states a length. The container's own duration is already in microseconds,
  // FFmpeg's AV_TIME_BASE, and needs no conversion.
  if (d->duration_us < 0) {
    d->duration_us =
        fmt->duration != AV_NOPTS_VALUE && fmt->duration >= 0 ? fmt->duration : kTenHoursUs;
  }
  dec_input_read_flv_keyframes(&d->input);
  // With fewer than 4 key frames mode 1 is asked for; ffmpeg_dec_seek goes by the table only in
  // mode 0 and otherwise leaves the search to FFmpeg.
  set_flv_seek_mode(d->input.keyframes.count < 4 ? 1 : 0, &d->input);
  d->read_packet = av_packet_alloc();
  return d->read_packet != nullptr ? 1 : 0;
}

// 0 asks for another call and does not promise a packet: a queue may be full, a read may have
// failed, or the packet may belong to no chosen stream. -1 means the end of the film or a record
// that is not ready.
int32_t ffmpeg_dec_separate_packet(mif_handle *h, ozm_queue *video, ozm_queue *audio,
                                   ozm_queue *subtitle) {
  ffmpeg_dec *d = rec(h);
  if (d == nullptr || video == nullptr || audio == nullptr || subtitle == nullptr ||
      d->input.fmt == nullptr || d->read_packet == nullptr) {
    return -1;
  }
  // One full queue stops the reading for all three, because the stream of the next packet is not
  // known until it is read. The 50 ms sleep keeps a caller's loop from spinning.
  if (queue_is_full_new(video) || queue_is_full_new(audio) || queue_is_full_new(subtitle)) {
    struct timespec ts = {0, 50 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    return 0;
  }
  AVPacket *pkt = d->read_packet;
  if (av_read_frame(d->input.fmt, pkt) < 0) {
    // The end of the film and a read error are treated alike: each failed read uses up one retry
    // and returns 0, and only a failure with none left returns -1. A successful read refills the
    // count.
    if (d->read_retries > 0) {
      --d->read_retries;
      return 0;
    }
    // Refilled here too, so that a caller who goes on after the end gets the full number of tries
    // again.
    d->read_retries = FFMPEG_DEC_READ_RETRIES;
    return -1;
  }
  d->read_retries = FFMPEG_DEC_READ_RETRIES;
  ozm_queue *queue = nullptr;
  if (pkt->stream_index == d->video_index)
    queue = video;
  else if (pkt->stream_index == d->audio_index)
    queue = audio;
  else if (pkt->stream_index == d->subtitle_index)
    queue = subtitle;
  if (queue != nullptr) {
    auto *p = new (std::nothrow) mif_packet{};
    AVPacket *moved = p != nullptr ? av_packet_alloc() : nullptr;
    if (moved != nullptr) {
      // Moves the reference without copying the data and leaves pkt blank for the next read.
      // p->data points into the buffer that moved holds, so it is valid only as long as p->av.
      av_packet_move_ref(moved, pkt);
      p->av = moved;
      p->pts = moved->pts;
      p->dts = moved->dts;
      p->data = moved->data;
      p->size = moved->size;
      p->stream_index = moved->stream_index;
      p->flags = moved->flags;
      p->duration = moved->duration;
      p->pos = moved->pos;
      // A successful push hands the packet to whoever pops it; a refused one is still ours and is
      // freed here.
      if (queue_push_new(queue, p) != 0) ffmpeg_dec_free_packet(p);
    } else {
      delete p;
    }
  }
  // Blank already after a move; otherwise this releases the data of an unwanted stream or of a
  // packet whose record could not be allocated.
  av_packet_unref(pkt);
  return 0;
}

void ffmpeg_dec_free_packet(mif_packet *p) {
  if (p == nullptr) return;
  av_packet_free(&p->av);
  delete p;
}

// *us keeps the caller's value for a subtitle packet and for one without any timestamp.
void ffmpeg_dec_get_packet_ts(mif_handle *h, const mif_packet *p, int64_t *us) {
  ffmpeg_dec *d = rec(h);
  if (d == nullptr || p == nullptr || us == nullptr) return;
  const AVStream *st = nullptr;
  if (p->stream_index == d->video_index)
    st = d->video_stream;
  else if (p->stream_index == d->audio_index)
    st = d->audio_stream;
  if (st == nullptr) return;
  int64_t t;
  if (ffmpeg_dec_packet_time(d, st, p->pts, p->dts, &t)) *us = t;
}

// Returns the requested time in microseconds, not the time of the key frame reached. 0 stands for
// a failure as well as for a seek to the start.
int64_t ffmpeg_dec_seek(mif_handle *h, int64_t seconds) {
  ffmpeg_dec *d = rec(h);
  if (d == nullptr || d->input.fmt == nullptr) return 0;
  const flv_keyframe_table &kf = d->input.keyframes;
  // A film with an FLV header but no key-frame table is not sought; this returns before any state
  // has changed.
  if (d->flv && kf.count == 0) return 0;
  d->read_retries = FFMPEG_DEC_READ_RETRIES;
  AVStream *st = d->video_stream != nullptr ? d->video_stream : d->audio_stream;
  if (st == nullptr) return 0;
  // Forgets the times of the old position. Otherwise, after going back from 100 s to 20 s, the
  // audio decoder would find each new time below its last one and count on from 100 s.
  d->last_video_time = d->last_audio_time = -1;
  AVFormatContext *fmt = d->input.fmt;
  int64_t start = fmt->start_time;
  // The caller counts from the film's start, FFmpeg from the stream's own zero. With a start_time
  // of 1400000 the offset is 1, so a seek to 10 s aims at 11 s, which is 990000 in a 1/90000 time
  // base.
  int64_t offset = start != AV_NOPTS_VALUE && start > -1000000 ? start / 1000000 : 0;
  int64_t target = av_rescale_q(seconds + offset, AVRational{1, 1}, st->time_base);
  // Reading to the end leaves this flag set; it is cleared so that reading can go on from the new
  // place.
  fmt->pb->eof_reached = 0;

  int rc;
  if (is_flv(d) && kf.seek_mode == 0) {
    // By the key-frame table: the byte position of the key frame the target lands on.
    int64_t ms = av_rescale_q(seconds + offset, AVRational{1, 1}, AVRational{1, 1000});
    int64_t pos;
    rc = flv_keyframe_seek_position(&kf, ms, &pos) ? av_seek_frame(fmt, -1, pos, AVSEEK_FLAG_BYTE)
                                                   : -1;
  } else {
    // The flag asks for a key frame at or before the target, so that decoding can start there. At
    // target 0 there may be none that early, and the second try does without the flag.
    rc = av_seek_frame(fmt, st->index, target, AVSEEK_FLAG_BACKWARD);
    if (rc < 0 && target == 0) rc = av_seek_frame(fmt, st->index, 0, 0);
  }
  d->last_seek_target = target;
  if (rc < 0) return 0;  // nothing moved: the caller must not wait for the target
  // Both decoders may still hold data from the old position, which would otherwise come out after
  // the seek.
  ffmpeg_dec_flush_video(d);
  if (d->audio_ctx != nullptr) avcodec_flush_buffers(d->audio_ctx);
  return seconds > 0 ? seconds * 1000000 : 0;
}

// Gives the time in milliseconds of the first key frame at or after the byte offset; -1 without a
// table, -2 when the offset is at or past the last key frame. With key frames at 1000, 5000 and
// 9000, offset 3000 gives the time of the one at 5000.
int64_t ffmpeg_dec_get_keytimes_by_filepos(mif_handle *h, uint32_t offset) {
  ffmpeg_dec *d = rec(h);
  if (d == nullptr) return -1;
  const flv_keyframe_table &kf = d->input.keyframes;
  if (kf.count <= 0) return -1;
  if (flv_keyframe_position(&kf, 0) >= offset) return flv_keyframe_time_ms(&kf, 0);
  if (offset >= flv_keyframe_position(&kf, kf.count - 1)) return -2;
  // Entry lo stays below the offset, and hi is at or above it or still one past the table. The
  // last entry lies above the offset, so hi ends inside the table.
  int32_t lo = 0, hi = kf.count;
  while (lo + 1 < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (flv_keyframe_position(&kf, mid) < offset)
      lo = mid;
    else
      hi = mid;
  }
  return flv_keyframe_time_ms(&kf, hi);
}

// The reverse search, in whole seconds: key frames at 0, 4900 and 9800 ms count as 0, 4 and 9, so
// second 4 gives the position of the one at 4900 ms. A time past the end gives the last key frame,
// not -2 as above.
int64_t ffmpeg_dec_get_filepos_by_keytimes(mif_handle *h, int64_t seconds) {
  ffmpeg_dec *d = rec(h);
  if (d == nullptr) return -1;
  const flv_keyframe_table &kf = d->input.keyframes;
  if (kf.count <= 0) return -1;
  auto whole = [&](int32_t i) { return flv_keyframe_time_ms(&kf, i) / 1000; };
  if (whole(0) >= seconds) return flv_keyframe_position(&kf, 0);
  if (seconds >= whole(kf.count - 1)) return flv_keyframe_position(&kf, kf.count - 1);
  int32_t lo = 0, hi = kf.count;
  while (lo + 1 < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (whole(mid) < seconds)
      lo = mid;
    else
      hi = mid;
  }
  return flv_keyframe_position(&kf, hi);
}

namespace {

int32_t get_decoder_format(mif_handle *) {
  return MIF_DEC_FORMAT_SOFTWARE;
}
int32_t get_video_frame_type(mif_handle *) {
  return MIF_VFT_YUV420P;
}
// Only remembers the wish; get_video_frame_type goes on answering YUV420P.
void set_dst_video_frame_type(mif_handle *h, int32_t type) {
  if (h != nullptr) rec(h)->requested_type = type;
}
int32_t zero(mif_handle *) {
  return 0;
}
int32_t get_video_codec_id(mif_handle *h) {
  return h ? rec(h)->video_codec_id : 0;
}
int32_t get_audio_codec_id(mif_handle *h) {
  return h ? rec(h)->audio_codec_id : 0;
}
int32_t get_bit_rate(mif_handle *h) {
  return h ? rec(h)->bit_rate : 0;
}
int64_t get_file_size(mif_handle *h) {
  return h ? rec(h)->file_size : 0;
}
int32_t get_width(mif_handle *h) {
  return h ? rec(h)->width : 0;
}
int32_t get_height(mif_handle *h) {
  return h ? rec(h)->height : 0;
}
int32_t get_sample_rate(mif_handle *h) {
  return h ? rec(h)->sample_rate : 0;
}
// Sound with more than two channels is delivered as stereo, so 6 is reported as 2 while the record
// keeps 6 for the mix-down.
int32_t get_num_of_channels(mif_handle *h) {
  if (h == nullptr) return 0;
  return rec(h)->channels > 2 ? 2 : rec(h)->channels;
}
// Falls back to r_frame_rate when there is no average, and cuts the fraction off: 30000/1001 gives
// 29.
int32_t get_frame_per_second(mif_handle *h) {
  if (h == nullptr || rec(h)->video_stream == nullptr) return 0;
  AVRational r = rec(h)->video_stream->avg_frame_rate;
  if (r.den == 0) r = rec(h)->video_stream->r_frame_rate;
  return r.den != 0 ? r.num / r.den : 0;
}
int64_t get_length_by_seconds(mif_handle *h) {
  ffmpeg_dec *d = rec(h);
  if (d == nullptr || (d->video_index < 0 && d->audio_index < 0)) return 0;
  // av_rescale rounds to the nearest second: 61500000 gives 62.
  return av_rescale(d->duration_us, 1, 1000000);
}
// Answers with the target of the last seek, not with how far decoding has come. The stream is
// chosen as in ffmpeg_dec_seek, because the target is kept in that stream's time base.
int64_t get_position_by_seconds(mif_handle *h) {
  ffmpeg_dec *d = rec(h);
  AVStream *st = d == nullptr ? nullptr : d->video_stream ? d->video_stream : d->audio_stream;
  if (st == nullptr) return 0;
  return av_rescale_q(d->last_seek_target, st->time_base, AVRational{1, 1});
}
void get_stream_info(mif_handle *h, int32_t *video, int32_t *audio, int32_t *subtitle) {
  if (h == nullptr || video == nullptr || audio == nullptr || subtitle == nullptr) return;
  *video = rec(h)->video_index;
  *audio = rec(h)->audio_index;
  *subtitle = rec(h)->subtitle_index;
}
int32_t get_decoded_frame_length(mif_handle *h) {
  ffmpeg_dec *d = rec(h);
  if (d == nullptr || d->src_pix_fmt != AV_PIX_FMT_YUV420P) return 0;
  // A full plane and two quarter planes: 128x72 gives 13824 bytes.
  return d->width * d->height * 3 / 2;
}
void set_blocked_func(mif_handle *, mif_blocked_fn, void *) {}
int32_t get_buffered_percents(mif_handle *) {
  return 100;
}
// Commands 0 and 1 are accepted without any effect; -2 marks an unknown command and -1 a null
// handle.
int32_t call_func(mif_handle *h, int32_t command, int32_t) {
  if (h == nullptr) return -1;
  return command == 0 || command == 1 ? 0 : -2;
}
// Key 0 needs room for five int32_t: a 128x72 film gives 128, 72, 128, 64, 64. Null arguments also
// return 0 with nothing written, so a caller has to clear the array first and check the width, as
// decode_film does.
int32_t get_value(mif_handle *h, int32_t key, void *out) {
  ffmpeg_dec *d = rec(h);
  if (d == nullptr || out == nullptr) return 0;
  if (key == 0) {
    int32_t *g = static_cast<int32_t *>(out);
    g[0] = d->width;
    g[1] = d->height;
    g[2] = d->width;
    g[3] = d->width / 2;
    g[4] = d->width / 2;
    return 0;
  }
  if (key == 1) {
    *static_cast<int32_t *>(out) = 0;
    return 0;
  }
  return -2;
}
int32_t get_container_type(mif_handle *h) {
  return h != nullptr && is_flv(rec(h)) ? 0 : 255;
}

// The monotonic clock is not moved by changes of the system time, so differences between two
// readings hold.
int64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The stand-alone speed test: decodes the video stream for the given seconds, converting each
// picture into a scratch buffer when asked.
int32_t do_test(const char *url, int32_t seconds, int32_t convert, int32_t *fps) {
  mif_handle *h = ffmpeg_dec_create(0, url, nullptr);
  if (h == nullptr) return 0;
  if (ffmpeg_dec_analyze_info(h, 0, 0) != 1) {
    // Needed after a failed analysis too, as the input may already be open.
    ffmpeg_dec_close(h);
    ffmpeg_dec_destroy(h);
    return 0;
  }
  ffmpeg_dec *d = rec(h);
  int64_t pictures = 0;
  const int64_t start = now_us();
  // Each pass adds at most one packet and then empties all three queues, so they do not fill up
  // and the 50 ms sleep of the separation stays out of the measurement.
  ozm_queue *vq = queue_create_new(4), *aq = queue_create_new(4), *sq = queue_create_new(4);
  uint8_t *scratch =
      convert ? new (std::nothrow) uint8_t[size_t(d->width) * d->height * 4 + 1] : nullptr;
  ozm_dec_slot_words words;
  while (now_us() - start < int64_t(seconds) * 1000000) {
    if (ffmpeg_dec_separate_packet(h, vq, aq, sq) != 0) {
      // The end of the film: the pictures the decoder still holds count too.
      do {
        // A null packet asks the decoder for a picture it still holds. No buffer function is
        // passed, so got_picture tells whether one came, not the return value.
        ffmpeg_dec_decode_next_video_frame(h, nullptr, nullptr, &words);
        if (d->got_picture) {
          ++pictures;
          if (scratch != nullptr) ffmpeg_dec_get_video_frame(h, scratch, MIF_VFT_YUV420P);
        }
      } while (d->got_picture);
      break;
    }
    while (void *p = queue_pop_new(aq)) ffmpeg_dec_free_packet(static_cast<mif_packet *>(p));
    while (void *p = queue_pop_new(sq)) ffmpeg_dec_free_packet(static_cast<mif_packet *>(p));
    while (void *p = queue_pop_new(vq)) {
      ffmpeg_dec_decode_next_video_frame(h, static_cast<mif_packet *>(p), nullptr, &words);
      if (d->got_picture) {
        ++pictures;
        if (scratch != nullptr) ffmpeg_dec_get_video_frame(h, scratch, MIF_VFT_YUV420P);
      }
      ffmpeg_dec_free_packet(static_cast<mif_packet *>(p));
    }
  }
  int64_t elapsed = now_us() - start;
  // 300 pictures in 2000000 microseconds give 150. The time includes reading and, when asked for,
  // converting.
  if (fps != nullptr) *fps = elapsed > 0 ? int32_t(pictures * 1000000 / elapsed) : 0;
  delete[] scratch;
  queue_destory_new(vq);
  queue_destory_new(aq);
  queue_destory_new(sq);
  ffmpeg_dec_close(h);
  ffmpeg_dec_destroy(h);
  return 1;
}

}  // namespace

// Assigns only the slots named here; decode_film passes in a zeroed table.
void ffmpeg_dec_fill_proxy(mif_dec_proxy *t) {
  t->init = ffmpeg_dec_init;
  t->uninit = ffmpeg_dec_uninit;
  t->create = ffmpeg_dec_create;
  t->destroy = ffmpeg_dec_destroy;
  t->get_decoder_format = get_decoder_format;
  t->close = ffmpeg_dec_close;
  t->get_video_frame_type = get_video_frame_type;
  t->set_dst_video_frame_type = set_dst_video_frame_type;
  t->get_info_offset = zero;
  t->analyze_info = ffmpeg_dec_analyze_info;
  t->get_video_codec_id = get_video_codec_id;
  t->get_audio_codec_id = get_audio_codec_id;
  t->get_bit_rate = get_bit_rate;
  t->get_file_size = get_file_size;
  t->get_width = get_width;
  t->get_height = get_height;
  t->get_frame_per_second = get_frame_per_second;
  t->get_sample_rate = get_sample_rate;
  t->get_num_of_channels = get_num_of_channels;
  t->get_length_by_seconds = get_length_by_seconds;
  t->get_position_by_seconds = get_position_by_seconds;
  t->get_stream_info = get_stream_info;
  t->seek = ffmpeg_dec_seek;
  t->get_keytimes_by_filepos = ffmpeg_dec_get_keytimes_by_filepos;
  t->get_filepos_by_keytimes = ffmpeg_dec_get_filepos_by_keytimes;
  t->get_next_frame_offset = zero;
  t->get_next_frame_size = zero;
  t->get_decoded_frame_length = get_decoded_frame_length;
  t->set_blocked_start_func = set_blocked_func;
  t->set_blocked_end_func = set_blocked_func;
  t->get_buffered_percents = get_buffered_percents;
  t->do_test = do_test;
  t->decode_next_video_frame = ffmpeg_dec_decode_next_video_frame;
  t->decode_next_audio_frame = ffmpeg_dec_decode_next_audio_frame;
  t->decode_next_subtitle_frame = ffmpeg_dec_decode_next_subtitle_frame;
  t->separate_packet = ffmpeg_dec_separate_packet;
  t->free_packet = ffmpeg_dec_free_packet;
  t->get_packet_ts = ffmpeg_dec_get_packet_ts;
  t->call_func = call_func;
  t->get_value = get_value;
  t->get_container_type = get_container_type;
}
