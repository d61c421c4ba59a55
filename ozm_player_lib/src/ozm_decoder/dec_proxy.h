// The decoder proxy: one process-wide table of 42 operation slots (`mif_dec_proxy`) through which
// the playback engine reaches a decoder set, the records that cross it, and one forwarding
// function per slot the engine uses (`dec_...`).
//
// Threads: `dec_init` fills the table before any playback; afterwards it is only read. A handle
// is used by one engine slot's control, video, audio and subtitle threads and by the
// application's getters; the engine joins the decode threads before `dec_close`.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

struct AVPacket;
struct ozm_queue;

// Byte-source functions (the engine's `io_` calls). read: bytes read (> 0), -1 interrupted (end of
// input), -2 read interrupted by a seek, 0 or other values a failure. seek: the offset reached.
// get_length: the size, or 1 (or less) while unknown.
typedef void *(*mif_io_open_fn)(const char *name);
typedef void (*mif_io_close_fn)(void *handle);
typedef int32_t (*mif_io_read_fn)(void *buffer, int32_t size, void *handle);
typedef int64_t (*mif_io_seek_fn)(int64_t offset, void *handle);
typedef int64_t (*mif_io_get_length_fn)(void *handle);

// `dec_init`'s argument, in this order.
struct mif_io_ops {
  mif_io_open_fn open;
  mif_io_close_fn close;
  void *unused;
  mif_io_read_fn read;
  mif_io_seek_fn seek;
  mif_io_get_length_fn get_length;
};

// A compressed packet, made by separate_packet and freed only by free_packet. The fields mirror
// the packet `av` holds (moved from the demuxer, so its payload keeps FFmpeg's zero padding).
struct mif_packet {
  int64_t pts;
  int64_t dts;
  uint8_t *data;
  int32_t size;
  int32_t stream_index;
  int32_t flags;
  int64_t duration;
  int64_t pos;
  AVPacket *av;
};

// A picture buffer owned by the engine: the decoder fills buffer and sets size and pts (µs).
struct mif_video_frame {
  uint8_t *buffer;
  int32_t size;
  int64_t pts;
};

// Signed 16-bit interleaved PCM, at most 2 channels; allocated by the decoder (new), freed with
// its data (delete[]) by `mif_audio_frame_free`.
struct mif_audio_frame {
  uint8_t *data;
  int32_t size;
  int64_t pts;
  int32_t bytes_per_second;
  int64_t duration;
};

// NUL-terminated subtitle text (new[]), its length in bytes, its time and the time it ends (µs;
// OZM_SUBTITLE_NO_END when the stream gives it no length: it stays until the next one).
struct mif_subtitle_frame {
  char *text;
  int32_t length;
  int64_t pts;
  int64_t end;
};
#define OZM_SUBTITLE_NO_END (-1)

void mif_audio_frame_free(mif_audio_frame *frame);
void mif_subtitle_frame_free(mif_subtitle_frame *frame);

// The words of an engine slot that the video decoder reads and writes; the engine's slot embeds
// them and hands their address as the slot to `dec_create` and `dec_decode_next_video_frame`.
struct ozm_dec_slot_words {
  std::atomic<int64_t> last_decoded_video_time{-1};  // written by the decoder, -1 = unknown
  std::atomic<int64_t> current_audio_time{0};        // written by the audio render thread
  int32_t skipped_pictures = 0;                      // the lateness rule's counter and limit
  int32_t skip_limit = 1;
  // What the hardware set uses of the slot (set once when the slot is made; null without an
  // engine): the packet queues it fills and feeds seek pictures through, the decoded-audio queue,
  // and the words of the wait for the first video packet time after a seek (resync 1 and
  // first_video_time INT64_MIN: the first video packet read stores its time there).
  ozm_queue *video_packets = nullptr;
  ozm_queue *audio_packets = nullptr;
  ozm_queue *subtitle_packets = nullptr;
  ozm_queue *decoded_audio = nullptr;
  std::atomic<int32_t> *resync = nullptr;
  std::atomic<int64_t> *first_video_time = nullptr;
  // Written by a decoder that makes its own pictures: 1 once it has handed out the last one.
  std::atomic<int32_t> pictures_exhausted{0};
};

// The engine's frame-buffer callback: writes a free picture buffer (or null) to *out.
typedef int32_t (*mif_frame_buffer_fn)(ozm_dec_slot_words *slot, mif_video_frame **out);
typedef void (*mif_blocked_fn)(void *user);

// Video frame type codes: the layout of a delivered picture.
enum {
  MIF_VFT_BGR24 = 2,
  MIF_VFT_YUV420P = 3,
  MIF_VFT_YUYV422 = 5,
  MIF_VFT_YUV444P = 6,
  MIF_VFT_NV12 = 7,
  MIF_VFT_RGBA = 8,
  MIF_VFT_BGRA = 9,
  MIF_VFT_ARGB = 10,
  MIF_VFT_ABGR = 11,
};

// Decoder format codes (get_decoder_format).
enum { MIF_DEC_FORMAT_SOFTWARE = 3, MIF_DEC_FORMAT_WRAPPED = 4, MIF_DEC_FORMAT_HARDWARE = 5 };

typedef void mif_handle;

// The table, slot 0 first; slot 0 is never filled.
struct mif_dec_proxy {
  void *slot0;
  int32_t (*init)(const mif_io_ops *ops);
  void (*uninit)();
  mif_handle *(*create)(int32_t hint, const char *url, ozm_dec_slot_words *slot);
  void (*destroy)(mif_handle *h);
  int32_t (*get_decoder_format)(mif_handle *h);
  void (*close)(mif_handle *h);
  int32_t (*get_video_frame_type)(mif_handle *h);
  void (*set_dst_video_frame_type)(mif_handle *h, int32_t type);
  int32_t (*get_info_offset)(mif_handle *h);
  int32_t (*analyze_info)(mif_handle *h, int32_t a, int32_t b);
  int32_t (*get_video_codec_id)(mif_handle *h);
  int32_t (*get_audio_codec_id)(mif_handle *h);
  int32_t (*get_bit_rate)(mif_handle *h);
  int64_t (*get_file_size)(mif_handle *h);
  int32_t (*get_width)(mif_handle *h);
  int32_t (*get_height)(mif_handle *h);
  int32_t (*get_frame_per_second)(mif_handle *h);
  int32_t (*get_sample_rate)(mif_handle *h);
  int32_t (*get_num_of_channels)(mif_handle *h);
  int64_t (*get_length_by_seconds)(mif_handle *h);
  int64_t (*get_position_by_seconds)(mif_handle *h);
  void (*get_stream_info)(mif_handle *h, int32_t *video, int32_t *audio, int32_t *subtitle);
  int64_t (*seek)(mif_handle *h, int64_t seconds);
  int64_t (*get_keytimes_by_filepos)(mif_handle *h, uint32_t offset);
  int64_t (*get_filepos_by_keytimes)(mif_handle *h, int64_t seconds);
  int32_t (*get_next_frame_offset)(mif_handle *h);
  int32_t (*get_next_frame_size)(mif_handle *h);
  int32_t (*get_decoded_frame_length)(mif_handle *h);
  void (*set_blocked_start_func)(mif_handle *h, mif_blocked_fn fn, void *user);
  void (*set_blocked_end_func)(mif_handle *h, mif_blocked_fn fn, void *user);
  int32_t (*get_buffered_percents)(mif_handle *h);
  int32_t (*do_test)(const char *url, int32_t seconds, int32_t convert, int32_t *fps);
  mif_video_frame *(*decode_next_video_frame)(mif_handle *h, mif_packet *p, mif_frame_buffer_fn fb,
                                              ozm_dec_slot_words *slot);
  mif_audio_frame *(*decode_next_audio_frame)(mif_handle *h, mif_packet *p);
  mif_subtitle_frame *(*decode_next_subtitle_frame)(mif_handle *h, mif_packet *p);
  int32_t (*separate_packet)(mif_handle *h, ozm_queue *video, ozm_queue *audio,
                             ozm_queue *subtitle);
  void (*free_packet)(mif_packet *p);
  void (*get_packet_ts)(mif_handle *h, const mif_packet *p, int64_t *us);
  int32_t (*call_func)(mif_handle *h, int32_t command, int32_t arg);
  int32_t (*get_value)(mif_handle *h, int32_t key, void *out);
  int32_t (*get_container_type)(mif_handle *h);
};
static_assert(sizeof(mif_dec_proxy) == 42 * sizeof(void *), "42 slots");

// The process-wide table (read-only after dec_init).
extern mif_dec_proxy g_mif_dec_proxy;

// Clears the table and installs the set for this OS version; 0.
int32_t decoder_proxy_init(void);
// Which set decoder_proxy_init installed: 0 none, 1 the FFmpeg set, 2 the hardware (section) set.
int32_t decoder_proxy_set(void);

// Forwarding functions: each passes its arguments to its slot and returns the slot's result.
int32_t dec_init(const mif_io_ops *ops);
mif_handle *dec_create(int32_t hint, const char *url, ozm_dec_slot_words *slot);
void dec_destroy(mif_handle *h);
int32_t dec_get_decoder_format(mif_handle *h);
void dec_close(mif_handle *h);
int32_t dec_get_video_frame_type(mif_handle *h);
void dec_set_dst_video_frame_type(mif_handle *h, int32_t type);
int32_t dec_analyze_info(mif_handle *h, int32_t a, int32_t b);
int32_t dec_get_video_codec_id(mif_handle *h);
int32_t dec_get_audio_codec_id(mif_handle *h);
int32_t dec_get_bit_rate(mif_handle *h);
int64_t dec_get_file_size(mif_handle *h);
int32_t dec_get_width(mif_handle *h);
int32_t dec_get_height(mif_handle *h);
int32_t dec_get_sample_rate(mif_handle *h);
int32_t dec_get_num_of_channels(mif_handle *h);
int64_t dec_get_length_by_seconds(mif_handle *h);
void dec_get_stream_info(mif_handle *h, int32_t *video, int32_t *audio, int32_t *subtitle);
int64_t dec_seek(mif_handle *h, int64_t seconds);
int64_t dec_get_keytimes_by_filepos(mif_handle *h, uint32_t offset);
void dec_set_blocked_start_func(mif_handle *h, mif_blocked_fn fn, void *user);
void dec_set_blocked_end_func(mif_handle *h, mif_blocked_fn fn, void *user);
int32_t dec_get_buffered_percents(mif_handle *h);
mif_video_frame *dec_decode_next_video_frame(mif_handle *h, mif_packet *p, mif_frame_buffer_fn fb,
                                             ozm_dec_slot_words *slot);
mif_audio_frame *dec_decode_next_audio_frame(mif_handle *h, mif_packet *p);
mif_subtitle_frame *dec_decode_next_subtitle_frame(mif_handle *h, mif_packet *p);
int32_t dec_separate_packet(mif_handle *h, ozm_queue *video, ozm_queue *audio, ozm_queue *subtitle);
void dec_free_packet(mif_packet *p);
void dec_get_packet_ts(mif_handle *h, const mif_packet *p, int64_t *us);
int32_t dec_call_func(mif_handle *h, int32_t command, int32_t arg);
int32_t dec_get_value(mif_handle *h, int32_t key, void *out);
int32_t dec_get_container_type(mif_handle *h);
