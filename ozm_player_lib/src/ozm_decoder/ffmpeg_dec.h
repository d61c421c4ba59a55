// The FFmpeg set of the decoder table: one record per playback that opens the film through
// FFmpeg (the demuxers and decoders of Debian's FFmpeg 5.1, reached through our input layer),
// chooses one video, one audio and one subtitle stream, hands the control thread compressed
// packets, and turns packets into pictures of the requested layout, signed 16-bit PCM of at most
// two channels, and subtitle text. Thread use as in dec_proxy.h.
#pragma once
#include <cstdint>

#include "ozm_decoder/dec_proxy.h"

struct AVCodecContext;
struct ffmpeg_dec;

// Fills the table's slots with this set.
void ffmpeg_dec_fill_proxy(mif_dec_proxy *table);

int32_t ffmpeg_dec_init(const mif_io_ops *ops);
void ffmpeg_dec_uninit();
mif_handle *ffmpeg_dec_create(int32_t hint, const char *url, ozm_dec_slot_words *slot);
// A record for a local file read directly, not through the byte source (which reads only the
// films of playback slots): the decoders' warm-up.
mif_handle *ffmpeg_dec_create_for_file(const char *path);
void ffmpeg_dec_destroy(mif_handle *h);
void ffmpeg_dec_close(mif_handle *h);
int32_t ffmpeg_dec_analyze_info(mif_handle *h, int32_t a, int32_t b);
int64_t ffmpeg_dec_seek(mif_handle *h, int64_t seconds);
int64_t ffmpeg_dec_get_keytimes_by_filepos(mif_handle *h, uint32_t offset);
int64_t ffmpeg_dec_get_filepos_by_keytimes(mif_handle *h, int64_t seconds);
int32_t ffmpeg_dec_separate_packet(mif_handle *h, ozm_queue *video, ozm_queue *audio,
                                   ozm_queue *subtitle);
void ffmpeg_dec_free_packet(mif_packet *p);
void ffmpeg_dec_get_packet_ts(mif_handle *h, const mif_packet *p, int64_t *us);
mif_video_frame *ffmpeg_dec_decode_next_video_frame(mif_handle *h, mif_packet *p,
                                                    mif_frame_buffer_fn fb,
                                                    ozm_dec_slot_words *slot);
mif_audio_frame *ffmpeg_dec_decode_next_audio_frame(mif_handle *h, mif_packet *p);
mif_subtitle_frame *ffmpeg_dec_decode_next_subtitle_frame(mif_handle *h, mif_packet *p);
// Converts the last decoded picture into buffer in the given video frame type; bytes delivered.
int32_t ffmpeg_dec_get_video_frame(mif_handle *h, uint8_t *buffer, int32_t type);

// Saturating PCM helpers. pcm_32f_to_16i converts bytes of 32-bit floats in place and returns
// bytes / 2. pcm_multi_channel_to_streo turns frames of more than 2 channels into stereo frames
// whose two samples are both 3 × (sum of the frame) / channels, and sets *bytes to frames × 4.
int32_t pcm_32f_to_16i(uint8_t *buffer, int32_t bytes);
void pcm_multi_channel_to_streo(uint8_t *buffer, int32_t channels, int32_t *bytes);

// The skip rule: sets the context's skip_loop_filter, skip_idct and skip_frame for a picture of
// width × height decoded by codec_id, from the processor count and the screen width.
void init_codec_skip_frame_level(int32_t codec_id, int32_t width, int32_t height,
                                 AVCodecContext *ctx);
// Test seam: puts the initial skip-level tables back.
void ffmpeg_dec_reset_skip_tables();

// The subtitle texts, on their own for tests and fuzzing: text without its "<...>" tags, and the
// SSA/ASS packet's cleaned dialogue text. Null for no text; free with delete[].
char *subtitle_plain_text(const uint8_t *data, int32_t size, int32_t *length);
char *subtitle_ssa_text(const uint8_t *data, int32_t size, int32_t *length);
