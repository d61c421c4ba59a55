/*
 * Picks one of two decoder sets at start and routes the engine's calls to it through a single
 * table of function pointers. dec_init has to run first: it fills the table and then starts the
 * chosen set, and before that every slot is null, which the forwarding functions do not check.
 * They add no locking or state of their own, so argument rules and results are those of the
 * installed set.
 */
#include "ozm_decoder/dec_proxy.h"

#include "ozm_base/ozm_base.h"
#include "ozm_decoder/ffmpeg_dec.h"
#include "ozm_decoder/i264_dec.h"

mif_dec_proxy g_mif_dec_proxy{};

namespace {
int32_t g_installed_set = 0;
}

int32_t decoder_proxy_init(void) {
  // Clearing first keeps slots of an earlier set from surviving; a slot the new set leaves
  // unfilled stays null.
  g_mif_dec_proxy = mif_dec_proxy{};
  // From system version 4.1 on, the hardware (section) set, which wraps the FFmpeg set; below it
  // the FFmpeg set alone.
  if (ozm_version_cmp(ozm_get_os_version(), "4.1") < 0) {
    // The default version "4.0" lands here, since its second part 0 is below 1. With
    // player.section_path on, a kernel release such as "6.1.0" takes the other branch.
    ffmpeg_dec_fill_proxy(&g_mif_dec_proxy);
    g_installed_set = 1;
  } else {
    i264_dec_fill_proxy(&g_mif_dec_proxy);
    g_installed_set = 2;
  }
  return 0;
}

int32_t decoder_proxy_set(void) {
  return g_installed_set;
}

// The table must be filled before the second call, because init is itself reached through a slot.
// The caller gets that set's result; decoder_proxy_init has no failure to report.
int32_t dec_init(const mif_io_ops *ops) {
  decoder_proxy_init();
  return g_mif_dec_proxy.init(ops);
}

// One macro serves void slots too, since C++ lets a void function return a void call. The slot
// name must match a member of mif_dec_proxy.
#define FORWARD(slot, ...) return g_mif_dec_proxy.slot(__VA_ARGS__)

// The handle is an untyped pointer belonging to the set that made it, so it is only valid while
// that set stays installed.
mif_handle *dec_create(int32_t hint, const char *url, ozm_dec_slot_words *slot) {
  FORWARD(create, hint, url, slot);
}
void dec_destroy(mif_handle *h) {
  FORWARD(destroy, h);
}
int32_t dec_get_decoder_format(mif_handle *h) {
  FORWARD(get_decoder_format, h);
}
void dec_close(mif_handle *h) {
  FORWARD(close, h);
}
int32_t dec_get_video_frame_type(mif_handle *h) {
  FORWARD(get_video_frame_type, h);
}
void dec_set_dst_video_frame_type(mif_handle *h, int32_t type) {
  FORWARD(set_dst_video_frame_type, h, type);
}
int32_t dec_analyze_info(mif_handle *h, int32_t a, int32_t b) {
  FORWARD(analyze_info, h, a, b);
}
int32_t dec_get_video_codec_id(mif_handle *h) {
  FORWARD(get_video_codec_id, h);
}
int32_t dec_get_audio_codec_id(mif_handle *h) {
  FORWARD(get_audio_codec_id, h);
}
int32_t dec_get_bit_rate(mif_handle *h) {
  FORWARD(get_bit_rate, h);
}
int64_t dec_get_file_size(mif_handle *h) {
  FORWARD(get_file_size, h);
}
int32_t dec_get_width(mif_handle *h) {
  FORWARD(get_width, h);
}
int32_t dec_get_height(mif_handle *h) {
  FORWARD(get_height, h);
}
int32_t dec_get_sample_rate(mif_handle *h) {
  FORWARD(get_sample_rate, h);
}
int32_t dec_get_num_of_channels(mif_handle *h) {
  FORWARD(get_num_of_channels, h);
}
int64_t dec_get_length_by_seconds(mif_handle *h) {
  FORWARD(get_length_by_seconds, h);
}
void dec_get_stream_info(mif_handle *h, int32_t *video, int32_t *audio, int32_t *subtitle) {
  FORWARD(get_stream_info, h, video, audio, subtitle);
}
// The position is in seconds, unlike packet and frame times, which are in microseconds.
int64_t dec_seek(mif_handle *h, int64_t seconds) {
  FORWARD(seek, h, seconds);
}
int64_t dec_get_keytimes_by_filepos(mif_handle *h, uint32_t offset) {
  FORWARD(get_keytimes_by_filepos, h, offset);
}
void dec_set_blocked_start_func(mif_handle *h, mif_blocked_fn fn, void *user) {
  FORWARD(set_blocked_start_func, h, fn, user);
}
void dec_set_blocked_end_func(mif_handle *h, mif_blocked_fn fn, void *user) {
  FORWARD(set_blocked_end_func, h, fn, user);
}
int32_t dec_get_buffered_percents(mif_handle *h) {
  FORWARD(get_buffered_percents, h);
}
mif_video_frame *dec_decode_next_video_frame(mif_handle *h, mif_packet *p, mif_frame_buffer_fn fb,
                                             ozm_dec_slot_words *slot) {
  FORWARD(decode_next_video_frame, h, p, fb, slot);
}
mif_audio_frame *dec_decode_next_audio_frame(mif_handle *h, mif_packet *p) {
  FORWARD(decode_next_audio_frame, h, p);
}
mif_subtitle_frame *dec_decode_next_subtitle_frame(mif_handle *h, mif_packet *p) {
  FORWARD(decode_next_subtitle_frame, h, p);
}
int32_t dec_separate_packet(mif_handle *h, ozm_queue *video, ozm_queue *audio,
                            ozm_queue *subtitle) {
  FORWARD(separate_packet, h, video, audio, subtitle);
}
// No handle is passed, so the set now in the table frees the packet; it must be the one that made
// it.
void dec_free_packet(mif_packet *p) {
  FORWARD(free_packet, p);
}
void dec_get_packet_ts(mif_handle *h, const mif_packet *p, int64_t *us) {
  FORWARD(get_packet_ts, h, p, us);
}
int32_t dec_call_func(mif_handle *h, int32_t command, int32_t arg) {
  FORWARD(call_func, h, command, arg);
}
// out is untyped, so the caller must pass storage that suits the key; nothing here checks it.
int32_t dec_get_value(mif_handle *h, int32_t key, void *out) {
  FORWARD(get_value, h, key, out);
}
int32_t dec_get_container_type(mif_handle *h) {
  FORWARD(get_container_type, h);
}
