/*
 * Plays suitable H.264 films by cutting their video into short MP4 section files, and leaves other
 * films to the wrapped FFmpeg decoder. A preparation thread reads the input, writes the section
 * that is not being played, and passes audio and subtitle packets to the player's queues. The
 * decode side takes pictures from the current section and swaps the two when it is used up and the
 * other is ready. They meet through atomics in the record: one flag requests a section, another
 * marks the first one after an open or seek, and a third stops the thread. The thread must be
 * stopped before the input is moved or closed.
 */
#include "ozm_decoder/i264_dec.h"

#include <errno.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "common/qv_debug_log.h"
#include "ozm_base/ozm_base.h"
#include "ozm_decoder/ffmpeg_dec.h"
#include "ozm_decoder/ffmpeg_dec_internal.h"
#include "ozm_decoder/h264_nal.h"
#include "ozm_decoder/i264_reader.h"
#include "ozm_decoder/mp4muxer.h"
#include "ozm_player/ozm_queue.h"

// Set to 1 when a written section cannot be opened after all attempts, and back to 0 by the next
// section that opens. It is shared by all records of the process.
std::atomic<int32_t> g_i264_broken{0};

namespace {

const int32_t kSectionSamples = 1000;  // the writer's and the time table's size
const int32_t kOpenAttempts = 100;
// Zero could not serve as the mark, because 0 is a valid film time.
const int64_t kTimeUnknown = INT64_MIN;

// Guards the folder names, the folder-made flag and the file counter, which all records share.
std::mutex i264_temp_files_lock;
std::string g_home_folder;
std::string g_section_folder;
bool g_folder_made = false;
int32_t g_file_counter = 0;
std::atomic<int32_t> g_audio_session_inited{0};

std::mutex g_hook_lock;
i264_section_hook_fn g_hook = nullptr;
void *g_hook_user = nullptr;

// The FFmpeg set, for the operations that forward unchanged.
mif_dec_proxy g_ff{};

template <typename T>
using A = std::atomic<T>;

// One section file with the times of its samples. The preparation thread fills times and raises
// count, while the decode side moves read_index, so a sample is ready when its index is below
// count. A section starts as failed and becomes playable only once its reader has opened or it is
// known to be empty.
struct i264_section {
  char path[1024] = {};
  A<int32_t> count{0};
  A<int32_t> read_index{0};
  A<int32_t> first_key{0};  // samples before it cannot be decoded (a cut without a key frame)
  A<int64_t> times[kSectionSamples];
  std::mutex reader_lock;
  // The preparation thread opens and closes the reader while the decode side takes pictures from
  // it, hence the lock.
  section_reader reader;  // reader_lock
  A<int32_t> failed{1};
  A<int32_t> end_of_stream{0};
};

// The wrapped FFmpeg record is this record's base, at its start: the FFmpeg set's operations
// that forward unchanged take the handle as it is.
struct i264_dec : ffmpeg_dec {
  mif_handle *ff = nullptr;  // the wrapped FFmpeg record (this record, as an FFmpeg handle)
  // Set once the analysis has chosen sections; while it is 0, operations go to the FFmpeg decoder.
  A<int32_t> hardware{0};
  // Index of the section being played. It starts at 1 so that the first section is made in slot 0,
  // and the first switch then moves to it.
  A<int32_t> current{1};
  A<int32_t> stop{0};
  std::thread prepare;           // control thread
  A<int32_t> prepare_exists{0};  // what the decode side knows of it
  uint8_t *config = nullptr;
  int32_t config_length = 0;
  int32_t length_size = 4;
  int32_t full_range = 0;
  int32_t requested_type = MIF_VFT_NV12;
  int32_t native_type = MIF_VFT_NV12;
  i264_section sections[2];
  // When a key frame closes a section, its packet stays here, with pending_key set, to open the
  // next one.
  AVPacket *pending = nullptr;  // the preparation thread's packet (the kept key frame)
  A<int32_t> pending_key{0};
  // One swap is owed after an open or a seek, because the first new section is made in the slot
  // that is not current.
  A<int32_t> switch_pending{0};
  // 1 from the start of the thread until its first section is done; meanwhile the decode side
  // gives no section pictures.
  A<int32_t> armed{0};
  // 1 asks the thread for one section; the thread sets it back to 0 when that section is finished.
  A<int32_t> requested{0};
  // The decode side's own note that it has asked for the other section and must swap to it.
  A<int32_t> next_requested{0};
  // 1 during the opening: the blocked callbacks stay silent and no packets are fed to the FFmpeg
  // decoder.
  A<int32_t> suppressed{0};
  A<int32_t> progress{100};
  A<int32_t> end_of_input{0};  // the wrapped record's end-of-input flag
  mif_blocked_fn start_fn = nullptr, end_fn = nullptr;
  void *start_user = nullptr, *end_user = nullptr;
  // The number of samples after which a key frame may end a section. It grows by 10 with each cut,
  // up to the maximum, and a seek returns it to the initial value.
  int32_t section_size = 0, max_section_size = 0, initial_section_size = 0;
  int32_t config_was_built = 0;
  int32_t avi = 0;
  A<int32_t> seek_picture_pending{0};
  int64_t last_prepared_time = kTimeUnknown;  // preparation thread
  int32_t width = 0, height = 0, stride = 0;
  ozm_dec_slot_words *slot = nullptr;
};

i264_dec *rec(mif_handle *h) {
  return static_cast<i264_dec *>(h);
}

ffmpeg_dec *ff_of(const i264_dec *d) {
  return static_cast<ffmpeg_dec *>(d->ff);
}

bool is_hardware(mif_handle *h) {
  return h != nullptr && rec(h)->hardware.load() != 0;
}

void sleep_ms(int32_t ms) {
  ozm_sleep(uint32_t(ms) * 1000);
}

// Creates the folder and its missing parents, 0700 each.
bool make_folders(const std::string &path) {
  // Starting at 1 skips a leading slash. For "/a/b" the loop makes "/a", then "/a/b".
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // EEXIST is also reported for a plain file of that name, so the result has to be checked as a
  // directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A packet record for the engine's queues: the payload moved out of pkt when take is set,
// else copied (the buffer is never shared between threads).
mif_packet *packet_record(AVPacket *pkt, bool take) {
  auto *p = new (std::nothrow) mif_packet{};
  if (p == nullptr) return nullptr;
  p->av = av_packet_alloc();
  bool ok = p->av != nullptr;
  if (ok && take) {
    av_packet_move_ref(p->av, pkt);
  } else if (ok) {
    ok = av_new_packet(p->av, pkt->size) == 0 && av_packet_copy_props(p->av, pkt) == 0;
    if (ok && pkt->size > 0) std::memcpy(p->av->data, pkt->data, size_t(pkt->size));
  }
  if (!ok) {
    av_packet_free(&p->av);
    delete p;
    return nullptr;
  }
  // The record repeats the packet's fields, and data points into the packet's own buffer, so the
  // two must live and be freed together.
  p->pts = p->av->pts;
  p->dts = p->av->dts;
  p->data = p->av->data;
  p->size = p->av->size;
  p->stream_index = p->av->stream_index;
  p->flags = p->av->flags;
  p->duration = p->av->duration;
  p->pos = p->av->pos;
  return p;
}

// Pushes pkt's payload (moved when take is set, else copied) to q, waiting while q is full; the
// record is freed when it cannot go.
void push_when_room(i264_dec *d, ozm_queue *q, AVPacket *pkt, bool take) {
  if (q == nullptr) return;
  while (queue_is_full_new(q) != 0 && d->stop.load() == 0) sleep_ms(10);
  // A stop during the wait drops the packet; without this way out, joining the thread could hang
  // on a full queue.
  if (d->stop.load() != 0) return;
  mif_packet *p = packet_record(pkt, take);
  if (p != nullptr && queue_push_new(q, p) != 0) ffmpeg_dec_free_packet(p);
}

void reset_temp_file(i264_section *s) {
  {
    // Closing under the lock waits for a picture being copied from this reader to finish.
    std::lock_guard<std::mutex> lock(s->reader_lock);
    section_reader_close(&s->reader);
  }
  s->end_of_stream.store(0);
  s->count.store(0);
  s->read_index.store(0);
  s->first_key.store(0);
  s->failed.store(1);
}

void close_temp_files(i264_dec *d) {
  reset_temp_file(&d->sections[0]);
  reset_temp_file(&d->sections[1]);
}

int64_t to_ms(int64_t ts, AVRational tb) {
  return av_rescale_q(ts, tb, AVRational{1, 1000});
}

// Reads and writes one section (the other one than the decode side plays).
void prepare_section(i264_dec *d) {
  // Writes samples until a key frame arrives after enough of them, the time table is full, the
  // input ends or a stop is asked for. The file is then finished and its reader opened. Audio and
  // subtitles met on the way go straight to their queues, so a full queue also holds up the
  // section.
  ffmpeg_dec *f = ff_of(d);
  const int32_t target = (d->current.load() + 1) % 2;
  i264_section *s = &d->sections[target];
  d->progress.store(0);
  reset_temp_file(s);

  // A failure to create the file does not end the work: packets are still read and times recorded,
  // so that audio and the video time move on while the section's pictures are skipped.
  mp4muxer *mux = nullptr;
  bool write_failed = mp4muxer_create_mp4_h264(&mux, s->path, 1000, d->width, d->height, d->config,
                                               d->config_length) != 0;
  // After a seek (not the open) the first pictures come from the FFmpeg decoder while this
  // section is made: its first video packets are also fed to the engine's video queue.
  int32_t feed = d->suppressed.load() == 0 && d->armed.load() != 0 ? 3 : 0;
  const bool feeding = feed > 0;
  ozm_dec_slot_words *slot = d->slot;
  AVFormatContext *fmt = f->input.fmt;
  const AVStream *vst = f->video_stream;
  const int64_t length_us = f->duration_us;
  int32_t count = 0, video_packets = 0;
  int64_t section_start = kTimeUnknown, span = -1;
  AVPacket *pkt = d->pending;

  while (d->stop.load() == 0 && d->end_of_input.load() == 0) {
    // A kept key frame is handled before anything new is read; reading now would overwrite it.
    if (d->pending_key.load() == 0) {
      if (av_read_frame(fmt, pkt) < 0) {
        // A failed read counts as the end of the film only within the last 100 seconds or when the
        // retries are spent. In a film of 600 s, an error at 450 s is tried again after 5 ms,
        // while one at 550 s ends the input.
        int64_t last = d->last_prepared_time == kTimeUnknown ? 0 : d->last_prepared_time;
        if (last + 100000000 <= length_us && f->read_retries > 0) {
          --f->read_retries;
          sleep_ms(5);
          continue;
        }
        d->end_of_input.store(1);
        s->end_of_stream.store(1);
        break;
      }
    }
    // Each packet that arrives restores the full number of retries.
    f->read_retries = FFMPEG_DEC_READ_RETRIES;
    if (pkt->stream_index == f->video_index && vst != nullptr) {
      int64_t t = 0;
      if (!ffmpeg_dec_packet_time(f, vst, pkt->pts, pkt->dts, &t)) t = 0;
      if (slot != nullptr && slot->resync != nullptr && slot->first_video_time != nullptr &&
          slot->resync->load() != 0 && slot->first_video_time->load() == kTimeUnknown)
        slot->first_video_time->store(t);
      // The packet is copied here, because the same payload is still to be written to the section.
      if (feed > 0 && slot != nullptr) {
        push_when_room(d, slot->video_packets, pkt, false);
        if (--feed == 0) d->seek_picture_pending.store(1);
      }
      // Times must rise strictly. After 80000, a packet at 40000 is recorded as 90000, which is 10
      // ms later. A key frame carried over from the last section is moved on in the same way.
      if (d->last_prepared_time != kTimeUnknown && t <= d->last_prepared_time)
        t = d->last_prepared_time + 10000;
      d->last_prepared_time = t;
      // Progress towards the section's end.
      ++video_packets;
      int32_t percent;
      // With a key-frame table, the end is the first listed key frame at or after the estimate.
      // For 50 samples of 40 ms from 0, the estimate is 2 s; if the next key frame is at 3 s, a
      // packet at 1.5 s gives 50 percent.
      if (f->input.keyframes.count > 0) {
        if (section_start == kTimeUnknown) {
          section_start = t;
          AVRational rate = vst->avg_frame_rate.num > 0 ? vst->avg_frame_rate : vst->r_frame_rate;
          // Without a known frame rate, 40000 microseconds per frame (25 frames a second) is
          // assumed.
          int64_t frame_us = rate.num > 0 ? int64_t(rate.den) * 1000000 / rate.num : 40000;
          int64_t estimate = t + int64_t(d->section_size) * frame_us;
          int64_t end = estimate;
          const flv_keyframe_table &kf = f->input.keyframes;
          for (int32_t i = 0; i < kf.count; ++i) {
            int64_t at = flv_keyframe_time_ms(&kf, i) * 1000;
            if (at >= estimate) {
              end = at;
              break;
            }
          }
          span = end - t;
        }
        percent = span <= 0 ? 100 : int32_t((t - section_start) * 100 / span);
      } else {
        // Without a table, a section is taken to be one and a half times section_size long: for 50
        // samples, packet 30 gives 30 * 200 / 150 = 40 percent.
        percent = int32_t(int64_t(video_packets) * 100 * 2 / (int64_t(d->section_size) * 3));
      }
      d->progress.store(percent > 100 ? 100 : percent < 0 ? 0 : percent);

      const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0 ||
                       h264_sample_has_idr(pkt->data, size_t(pkt->size), d->length_size);
      // The flag stays on the packet, so a key frame carried into the next section is still known
      // as one after its payload has been rewritten.
      if (key) pkt->flags |= AV_PKT_FLAG_KEY;
      if (mux != nullptr && !write_failed) {
        // The writer may rewrite the payload in place: it must be ours alone.
        if (h264_has_start_code(pkt->data, size_t(pkt->size)) && av_packet_make_writable(pkt) < 0)
          write_failed = true;
        // The file gets the stream's own timestamps in milliseconds, not the adjusted t, which
        // only stands in for a missing dts.
        int64_t dts = pkt->dts != AV_NOPTS_VALUE ? to_ms(pkt->dts, vst->time_base) : t / 1000;
        int64_t pts = pkt->pts != AV_NOPTS_VALUE ? to_ms(pkt->pts, vst->time_base) : dts;
        if (!write_failed &&
            mp4muxer_push_h264_sample(mux, pkt->data, pkt->size, key ? 1 : 0, dts, pts) != 0)
          write_failed = true;
      }
      // The time is stored before count is raised with release order, so a reader that sees the
      // new count also sees the time.
      s->times[count].store(t, std::memory_order_relaxed);
      // Moves past leading samples that are not key frames. If the third sample is the first key
      // frame, first_key goes 0, 1, 2 and stays there.
      if (count == s->first_key.load() && !key) s->first_key.store(count + 1);
      ++count;
      s->count.store(count, std::memory_order_release);
      const bool full = count >= kSectionSamples;
      // With section_size 50, the earliest cut is a key frame at sample 51. The full test stops
      // before times would overflow when no key frame comes.
      if ((count > d->section_size && key) || full) {
        s->read_index.store(0);
        // A key frame that ends a section also opens the next one; a full section is cut where
        // it stands.
        d->pending_key.store(key ? 1 : 0);
        d->section_size =
            d->section_size + 10 > d->max_section_size ? d->max_section_size : d->section_size + 10;
        if (d->pending_key.load() == 0) av_packet_unref(pkt);
        break;
      }
      // The carried-over key frame has now been used; the next pass reads from the input again.
      d->pending_key.store(0);
    } else if (pkt->stream_index == f->audio_index && slot != nullptr) {
      push_when_room(d, slot->audio_packets, pkt, true);
    } else if (pkt->stream_index == f->subtitle_index && slot != nullptr) {
      push_when_room(d, slot->subtitle_packets, pkt, true);
    }
    av_packet_unref(pkt);
  }
  // The input ended after one or two packets were fed, so the seek picture is still announced.
  if (feeding && feed > 0 && feed < 3) d->seek_picture_pending.store(1);
  if (mux != nullptr && mp4muxer_write2file(mux, d->stop.load() != 0 ? 1 : 0) != 0)
    write_failed = true;

  i264_section_hook_fn hook;
  void *user;
  {
    std::lock_guard<std::mutex> lock(g_hook_lock);
    hook = g_hook;
    user = g_hook_user;
  }
  // Called without the lock and before the reader opens the file, so the hook may itself replace
  // the hook, and it sees the finished file.
  if (hook != nullptr && d->stop.load() == 0) hook(s->path, target, count, user);

  if (d->stop.load() != 0) {
    s->failed.store(1);
  } else if (count == 0) {
    // Nothing was left to write: the section only carries the end of the stream.
    s->failed.store(0);
  } else if (write_failed) {
    s->failed.store(1);  // a file that cannot be made or written is failed at once
  } else {
    bool opened = false;
    // The lock is taken anew for each attempt, and a stop ends the attempts early.
    for (int32_t attempt = 0; attempt < kOpenAttempts && d->stop.load() == 0; ++attempt) {
      std::lock_guard<std::mutex> lock(s->reader_lock);
      if (section_reader_open(&s->reader, s->path, d->width, d->height, d->full_range) == 0) {
        opened = true;
        break;
      }
    }
    if (opened) {
      s->failed.store(0);
      g_i264_broken.store(0);
    } else {
      s->failed.store(1);
      // An attempt cut short by a stop says nothing about the reader, so the shared flag is left
      // alone.
      if (d->stop.load() == 0) g_i264_broken.store(1);
    }
  }
  d->progress.store(100);
}

void prepare_thread(i264_dec *d) {
  while (d->stop.load() == 0) {
    if (d->requested.load() == 0) {
      sleep_ms(10);
      continue;
    }
    prepare_section(d);
    if (d->stop.load() == 0) {
      // requested is cleared last. While armed is set and requested is 0, i264_dec_separate_packet
      // asks for a section, so the opposite order could order a second one by mistake.
      d->suppressed.store(0);
      d->armed.store(0);
      d->requested.store(0);
    }
  }
  close_temp_files(d);
  d->armed.store(0);
  d->requested.store(0);
  d->progress.store(100);
}

// The previous thread must have been joined, since assigning to a joinable std::thread ends the
// process. The state is set before the thread starts; it then idles until a section is requested.
void begin_prepare_thread(i264_dec *d) {
  d->requested.store(0);
  d->armed.store(1);
  d->stop.store(0);
  d->section_size = d->initial_section_size;
  d->switch_pending.store(1);
  d->next_requested.store(0);
  d->last_prepared_time = kTimeUnknown;
  d->end_of_input.store(0);
  if (d->slot != nullptr) d->slot->pictures_exhausted.store(0);
  d->prepare_exists.store(1);
  d->prepare = std::thread(prepare_thread, d);
}

void stop_prepare_thread(i264_dec *d) {
  d->stop.store(1);
  // The packet and pending_key belong to the thread, so they are touched only after the join.
  if (d->prepare.joinable()) d->prepare.join();
  d->prepare_exists.store(0);
  if (d->pending != nullptr) av_packet_unref(d->pending);
  d->pending_key.store(0);
}

void init_i264_temp_files(i264_dec *d) {
  std::lock_guard<std::mutex> lock(i264_temp_files_lock);
  // If the folder could not be made, the flag stays false and the next record created tries again.
  if (!g_folder_made && !g_section_folder.empty()) g_folder_made = make_folders(g_section_folder);
  for (int32_t i = 0; i < 2; ++i) {
    // Each record takes two numbers: with the counter at 4, its files are t4.m4v and t5.m4v, and
    // the next record starts at 6.
    std::snprintf(d->sections[i].path, sizeof d->sections[i].path, "%s/%s%d.m4v",
                  g_section_folder.c_str(), "t", g_file_counter + i);
  }
  g_file_counter += 2;
}

// Takes one picture of the current section's reader into the frame buffer.
mif_video_frame *take_picture(i264_dec *d, i264_section *s, int64_t t, mif_frame_buffer_fn fb,
                              ozm_dec_slot_words *slot) {
  std::lock_guard<std::mutex> lock(s->reader_lock);
  if (d->stop.load() != 0) return nullptr;
  if (s->reader.status != SECTION_READER_READING) {
    qv_debug_log("****AV STATE FAILED , state = %d ***\n", s->reader.status);
    return nullptr;
  }
  section_picture pic;
  if (section_reader_next(&s->reader, &pic) != 1) return nullptr;
  // The late test comes after the reader has advanced, so a dropped picture still uses up its
  // sample and later times match their pictures.
  if (ffmpeg_dec_skip_late_picture(slot, t)) return nullptr;
  mif_video_frame *frame = nullptr;
  if (fb == nullptr || fb(slot, &frame) != 0 || frame == nullptr || frame->buffer == nullptr)
    return nullptr;
  const int32_t w = d->width, h = d->height;
  uint8_t *out = frame->buffer;
  // Films narrower than the device width are packed to rows of w bytes; others keep the reader's
  // strides. i264_dec_get_value reports the row sizes by the same test, so the two must change
  // together.
  if (w < i264_idevice_width()) {
    if (pic.y_stride == w && pic.uv_stride == w) {
      std::memcpy(out, pic.y, size_t(w) * h);
      std::memcpy(out + size_t(w) * h, pic.uv, size_t(w) * (h / 2));
    } else {
      for (int32_t row = 0; row < h; ++row)
        std::memcpy(out + size_t(row) * w, pic.y + size_t(row) * pic.y_stride, size_t(w));
      uint8_t *uv = out + size_t(w) * h;
      for (int32_t row = 0; row < h / 2; ++row)
        std::memcpy(uv + size_t(row) * w, pic.uv + size_t(row) * pic.uv_stride, size_t(w));
    }
    frame->size = 2 * w * h;
  } else {
    std::memcpy(out, pic.y, size_t(pic.y_stride) * h);
    std::memcpy(out + size_t(pic.y_stride) * h, pic.uv, size_t(pic.uv_stride) * (h / 2));
    // For 720 rows with both strides 1280, this is 90 * (10240 + 5120) = 1382400 bytes, one and a
    // half bytes per pixel.
    frame->size = (h / 8) * (8 * pic.y_stride + 4 * pic.uv_stride);
  }
  frame->pts = t;
  return frame;
}

// The picture after a seek, decoded by the FFmpeg decoder from the packets fed to the engine's
// video queue while the first section is made.
mif_video_frame *ff_dec_seek_prev_frame(i264_dec *d, mif_frame_buffer_fn fb,
                                        ozm_dec_slot_words *slot) {
  mif_video_frame *frame = nullptr;
  ozm_queue *q = slot != nullptr ? slot->video_packets : nullptr;
  // Packets are decoded until one yields a picture. The rest can be dropped, because the same
  // samples are also written to the section being made.
  while (frame == nullptr && d->stop.load() == 0) {
    auto *p = static_cast<mif_packet *>(queue_pop_new(q));
    if (p == nullptr) break;
    frame = ffmpeg_dec_decode_next_video_frame(d->ff, p, fb, slot);
    ffmpeg_dec_free_packet(p);
  }
  while (void *p = queue_pop_new(q)) ffmpeg_dec_free_packet(static_cast<mif_packet *>(p));
  // The decoder's threads may still hold the picture when the packets run out: it is drained,
  // then emptied to take the next seek's packets.
  ffmpeg_dec *f = ff_of(d);
  if (f->video_ctx != nullptr) {
    while (frame == nullptr && d->stop.load() == 0) {
      frame = ffmpeg_dec_decode_next_video_frame(d->ff, nullptr, fb, slot);
      // No picture from a null packet means that the decoder is empty. A null frame alone does
      // not, since a decoded picture may have been skipped.
      if (f->got_picture == 0) break;
    }
    ffmpeg_dec_flush_video(f);
  }
  const int32_t w = d->width, h = d->height, ys = d->stride, uvs = d->stride;
  if (frame != nullptr && w >= i264_idevice_width() && ys != w) {
    // Re-lay the tight NV12 picture in place into the strided layout, from the end backwards.
    uint8_t *b = frame->buffer;
    // Rows only move towards higher addresses, so the last goes first and chroma goes before luma.
    // With w 1000 and stride 1024, padding row 0 first would overwrite the start of row 1. The
    // buffer must have room for the strided layout.
    for (int32_t row = h / 2 - 1; row >= 0; --row) {
      uint8_t *dst = b + size_t(ys) * h + size_t(row) * uvs;
      std::memmove(dst, b + size_t(w) * h + size_t(row) * w, size_t(w));
      std::memset(dst + w, 0, size_t(uvs - w));
    }
    for (int32_t row = h - 1; row >= 0; --row) {
      uint8_t *dst = b + size_t(row) * ys;
      std::memmove(dst, b + size_t(row) * w, size_t(w));
      std::memset(dst + w, 0, size_t(ys - w));
    }
    frame->size = (h / 2) * (2 * ys + uvs);
  }
  return frame;
}

// ---- the set's operations ----

int32_t i264_dec_init(const mif_io_ops *ops) {
  g_audio_session_inited.store(1);
  ffmpeg_dec_fill_proxy(&g_ff);
  return ffmpeg_dec_init(ops);
}

void i264_dec_uninit() {
  g_audio_session_inited.store(0);
  ffmpeg_dec_uninit();
}

mif_handle *i264_dec_create(int32_t, const char *url, ozm_dec_slot_words *slot) {
  // As the FFmpeg set's create: a name that does not fit is refused rather than cut.
  if (slot == nullptr || (url != nullptr && std::strlen(url) >= sizeof(ffmpeg_dec::url)))
    return nullptr;
  auto *d = new (std::nothrow) i264_dec;
  if (d == nullptr) return nullptr;
  d->ff = static_cast<ffmpeg_dec *>(d);
  d->pending = av_packet_alloc();
  // Forwarded operations take this handle as an FFmpeg record, so the base must lie at the same
  // address; otherwise the creation fails.
  if (d->pending == nullptr || static_cast<void *>(d->ff) != static_cast<void *>(d)) {
    av_packet_free(&d->pending);
    delete d;
    return nullptr;
  }
  if (url != nullptr) std::memcpy(d->url, url, std::strlen(url) + 1);
  d->slot = slot;
  d->native_type = MIF_VFT_NV12;
  init_i264_temp_files(d);
  return d;
}

// The thread reads through the FFmpeg input and uses config, so it is stopped before either goes
// away. The section files stay on disk until the record is destroyed.
void i264_dec_close(mif_handle *h) {
  i264_dec *d = rec(h);
  if (d == nullptr) return;
  if (d->hardware.load() != 0) {
    stop_prepare_thread(d);
    ffmpeg_dec_close(d->ff);
    delete[] d->config;
    d->config = nullptr;
    d->config_length = 0;
    close_temp_files(d);
  } else {
    ffmpeg_dec_close(d->ff);
  }
}

void i264_dec_destroy(mif_handle *h) {
  i264_dec *d = rec(h);
  if (d == nullptr) return;
  // Destroying a joinable std::thread would end the process, so a thread still running is joined
  // first.
  if (d->prepare.joinable()) stop_prepare_thread(d);
  for (auto &s : d->sections) {
    {
      std::lock_guard<std::mutex> lock(s.reader_lock);
      section_reader_close(&s.reader);
    }
    if (s.path[0] != '\0') ::unlink(s.path);
  }
  av_packet_free(&d->pending);
  delete[] d->config;
  delete d;
}

// Returns 1 for any film that FFmpeg could analyse, whichever way it will play. Each early return
// of 1 leaves hardware at 0, and the film then plays through the FFmpeg decoder.
int32_t i264_dec_analyze_info(mif_handle *h, int32_t a, int32_t b) {
  i264_dec *d = rec(h);
  if (d == nullptr || ffmpeg_dec_analyze_info(d->ff, a, b) != 1) return 0;
  ffmpeg_dec *f = ff_of(d);
  if (strncasecmp(f->input.fmt->iformat->name, "avi", 3) == 0) {
    d->avi = 1;
    return 1;
  }
  if (f->video_ctx == nullptr || f->video_ctx->codec_id != AV_CODEC_ID_H264) return 1;
  const AVCodecParameters *par = f->video_stream->codecpar;
  if (analyze_fix_sps_pps(par->extradata, size_t(par->extradata_size))) {
    d->config_was_built = 1;
    return 1;
  }
  // Sections carry the parameter sets as an avcC record: a film without one plays in software,
  // as does one whose pictures may use 16 reference frames or more.
  d->length_size = h264_avcc_length_size(par->extradata, size_t(par->extradata_size));
  int32_t refs = h264_avcc_max_ref_frames(par->extradata, size_t(par->extradata_size));
  if (d->length_size == 0 || refs < 0 || refs >= 16 || f->video_ctx->refs >= 16) return 1;
  d->config = new (std::nothrow) uint8_t[size_t(par->extradata_size)];
  if (d->config == nullptr) return 1;
  // The record is copied because the extradata belongs to the stream, while the thread needs it
  // for every section.
  std::memcpy(d->config, par->extradata, size_t(par->extradata_size));
  d->config_length = par->extradata_size;
  d->full_range = f->src_pix_fmt == AV_PIX_FMT_YUVJ420P ? 1 : 0;
  d->width = f->width;
  // The height is rounded down to an even number, 1081 to 1080, since NV12 has one chroma row for
  // two luma rows.
  d->height = f->height & ~1;
  d->stride = section_reader_stride(d->width);
  // A film exactly as wide as the device gets the smaller sections here, although its pictures use
  // the strided layout.
  if (d->width > i264_idevice_width()) {
    d->initial_section_size = d->max_section_size = 220;
  } else {
    d->initial_section_size = 50;
    d->max_section_size = 100;
  }
  d->hardware.store(1);
  d->suppressed.store(1);
  // Comes last, because the thread reads the sizes, config and flags set above.
  begin_prepare_thread(d);
  return 1;
}

int32_t i264_dec_get_decoder_format(mif_handle *h) {
  return is_hardware(h) ? MIF_DEC_FORMAT_HARDWARE : MIF_DEC_FORMAT_WRAPPED;
}

int32_t i264_dec_get_video_frame_type(mif_handle *h) {
  if (is_hardware(h)) return rec(h)->native_type;
  return g_ff.get_video_frame_type(h != nullptr ? rec(h)->ff : nullptr);
}

void i264_dec_set_dst_video_frame_type(mif_handle *h, int32_t type) {
  if (h == nullptr) return;
  rec(h)->requested_type = type;
  g_ff.set_dst_video_frame_type(rec(h)->ff, type);
}

void i264_dec_set_blocked_start_func(mif_handle *h, mif_blocked_fn fn, void *user) {
  if (h == nullptr) return;
  rec(h)->start_fn = fn;
  rec(h)->start_user = user;
}

void i264_dec_set_blocked_end_func(mif_handle *h, mif_blocked_fn fn, void *user) {
  if (h == nullptr) return;
  rec(h)->end_fn = fn;
  rec(h)->end_user = user;
}

int32_t i264_dec_get_buffered_percents(mif_handle *h) {
  if (is_hardware(h)) return rec(h)->progress.load();
  return g_ff.get_buffered_percents(h != nullptr ? rec(h)->ff : nullptr);
}

// In section mode, command 2 only raises the stop flag; the join is left to a seek, close or
// destroy. Command 3 requests the first section ahead of the first i264_dec_separate_packet call.
// Other commands give -2, and a null handle gives -1.
int32_t i264_dec_call_func(mif_handle *h, int32_t command, int32_t arg) {
  if (h == nullptr) return -1;
  i264_dec *d = rec(h);
  if (d->hardware.load() == 0) return g_ff.call_func(d->ff, command, arg);
  switch (command) {
    case 0:
    case 1:
      return 0;  // the decode thread's object pool has no meaning here
    case 2:
      d->stop.store(1);
      return 0;
    case 3:
      if (d->armed.load() != 0 && d->requested.load() == 0) d->requested.store(1);
      return 0;
    default:
      return -2;
  }
}

int32_t i264_dec_get_value(mif_handle *h, int32_t key, void *out) {
  if (out == nullptr) return 0;
  // This key is answered for the whole process, so it works without a handle.
  if (key == 1) {
    *static_cast<int32_t *>(out) = g_i264_broken.load();
    return 0;
  }
  if (h == nullptr) return 0;
  i264_dec *d = rec(h);
  if (d->hardware.load() == 0) return g_ff.get_value(d->ff, key, out);
  if (key != 0) return -2;
  // For key 0, out must have room for five 32-bit values: the width, the height, two row strides
  // and a zero.
  int32_t *g = static_cast<int32_t *>(out);
  g[0] = d->width;
  g[1] = d->height;
  if (d->width < i264_idevice_width()) {
    g[2] = d->width;
    g[3] = d->width;
  } else {
    g[2] = d->stride;
    g[3] = d->stride;
  }
  g[4] = 0;
  return 0;
}

int32_t i264_dec_get_decoded_frame_length(mif_handle *h) {
  if (is_hardware(h)) return rec(h)->width * rec(h)->height * 2;
  return g_ff.get_decoded_frame_length(h != nullptr ? rec(h)->ff : nullptr);
}

int32_t i264_dec_get_container_type(mif_handle *h) {
  if (h == nullptr) return 255;
  return g_ff.get_container_type(rec(h)->ff);
}

int32_t i264_dec_separate_packet(mif_handle *h, ozm_queue *video, ozm_queue *audio,
                                 ozm_queue *subtitle) {
  if (h == nullptr) return -1;
  i264_dec *d = rec(h);
  if (d->hardware.load() == 0) return ffmpeg_dec_separate_packet(d->ff, video, audio, subtitle);
  // The first call after an open or a seek starts the first section.
  if (d->armed.load() != 0 && d->requested.load() == 0) d->requested.store(1);
  // Waiting is needed while the first section is being made, or when the current one is used up
  // before the requested one is ready.
  auto must_wait = [d] {
    if (d->armed.load() != 0) return true;
    const i264_section &s = d->sections[d->current.load()];
    return d->requested.load() != 0 && s.count.load() <= s.read_index.load();
  };
  if (d->end_of_input.load() == 0 && must_wait()) {
    const bool quiet = d->suppressed.load() != 0;
    if (!quiet && d->start_fn != nullptr) d->start_fn(d->start_user);
    while (d->stop.load() == 0 && d->end_of_input.load() == 0 && must_wait()) sleep_ms(10);
    if (!quiet && d->end_fn != nullptr) d->end_fn(d->end_user);
    d->suppressed.store(0);
  }
  // The preparation thread fills the queues itself, so this pause keeps a caller that loops on
  // this function from spinning.
  sleep_ms(10);
  return d->end_of_input.load();
}

mif_video_frame *i264_dec_decode_next_video_frame(mif_handle *h, mif_packet *p,
                                                  mif_frame_buffer_fn fb,
                                                  ozm_dec_slot_words *slot) {
  if (slot != nullptr) slot->last_decoded_video_time.store(-1);
  if (h == nullptr) return nullptr;
  i264_dec *d = rec(h);
  if (d->hardware.load() == 0) return ffmpeg_dec_decode_next_video_frame(d->ff, p, fb, slot);
  if (d->stop.load() != 0) return nullptr;
  // Tested before armed, because this picture is meant to appear while the first section is still
  // being made.
  if (d->seek_picture_pending.load() != 0) {
    mif_video_frame *f = ff_dec_seek_prev_frame(d, fb, slot);
    d->seek_picture_pending.store(0);
    return f;
  }
  if (d->armed.load() != 0) return nullptr;
  if (d->switch_pending.exchange(0) != 0) d->current.store((d->current.load() + 1) % 2);

  i264_section *s = &d->sections[d->current.load()];
  // read_index can pass count, as a call that finds no sample also advances it; hence <= rather
  // than ==.
  auto used_up = [](const i264_section *x) { return x->count.load() <= x->read_index.load(); };
  // The other section is requested as soon as one sample of this one has been used, so that it can
  // be made while this one plays. A section that carries the end of the stream asks for no
  // successor.
  if (d->next_requested.load() == 0 && d->prepare_exists.load() != 0) {
    if ((used_up(s) && s->end_of_stream.load() == 0) ||
        (d->requested.load() == 0 && s->read_index.load() == 1 && s->end_of_stream.load() == 0)) {
      d->requested.store(1);
      d->next_requested.store(1);
    }
  }
  if (used_up(s) && d->next_requested.load() != 0) {
    // The thread is still writing the other section, and swapping now would play an unfinished
    // one.
    if (d->requested.load() != 0) return nullptr;
    d->next_requested.store(0);
    d->current.store((d->current.load() + 1) % 2);
    s = &d->sections[d->current.load()];
  }
  const int32_t index = s->read_index.load();
  if (index >= s->count.load()) {
    s->read_index.fetch_add(1);
    if (s->end_of_stream.load() != 0 && slot != nullptr) slot->pictures_exhausted.store(1);
    return nullptr;
  }
  const int64_t t = s->times[index].load(std::memory_order_relaxed);
  // A failed section, and the samples of a section before its first key frame: their pictures
  // are skipped, their times still move the engine's video time.
  if (s->failed.load() != 0 || index < s->first_key.load()) {
    if (slot != nullptr) slot->last_decoded_video_time.store(t);
    s->read_index.fetch_add(1);
    return nullptr;
  }
  s->read_index.fetch_add(1);
  if (slot != nullptr && queue_is_empty_new(slot->audio_packets) != 0 &&
      queue_is_empty_new(slot->decoded_audio) != 0 && slot->audio_packets != nullptr &&
      t < slot->current_audio_time.load() + 20000) {
    // Audio has run out and this picture is less than 20 ms ahead of the audio time or behind it,
    // so the rest of the section is given up and the next call can move on to the other one.
    s->read_index.store(s->count.load());
    return nullptr;
  }
  return take_picture(d, s, t, fb, slot);
}

int64_t i264_dec_seek(mif_handle *h, int64_t seconds) {
  i264_dec *d = rec(h);
  if (d == nullptr) return 0;
  if (d->hardware.load() == 0) return ffmpeg_dec_seek(d->ff, seconds);
  // The thread reads the same input that the seek moves, so it has to be gone first. The new
  // thread then begins with fresh flags and the initial section size.
  stop_prepare_thread(d);
  int64_t result = ffmpeg_dec_seek(d->ff, seconds);
  d->end_of_input.store(0);
  begin_prepare_thread(d);
  return result;
}

}  // namespace

void i264_set_home_folder(const char *folder) {
  std::lock_guard<std::mutex> lock(i264_temp_files_lock);
  g_home_folder = folder != nullptr ? folder : "";
  if (!g_home_folder.empty() && g_home_folder.back() != '/') g_home_folder += '/';
  g_section_folder = g_home_folder.empty() ? "" : g_home_folder + "tmp/_inner_data_";
  // A new folder takes effect for records created later; existing records keep the paths they were
  // given.
  g_folder_made = false;
}

// The text is valid until the next call, which overwrites the static copy.
const char *i264_section_folder() {
  std::lock_guard<std::mutex> lock(i264_temp_files_lock);
  static std::string copy;
  copy = g_section_folder;
  return copy.c_str();
}

// Three screen widths are mapped to larger ones, such as 640 to 960, and others are used as they
// are. The result decides both the row layout of pictures and the section sizes.
int32_t i264_idevice_width() {
  int32_t w = ozm_get_screen_width();
  return w == 320 ? 480 : w == 640 ? 960 : w == 768 ? 1024 : w;
}

// A section being finished may already have copied the old hook, so that hook and its user pointer
// must stay valid for a while after being replaced.
void i264_set_section_hook_for_test(i264_section_hook_fn fn, void *user) {
  std::lock_guard<std::mutex> lock(g_hook_lock);
  g_hook = fn;
  g_hook_user = user;
}

// The table starts as the FFmpeg set, so entries not replaced below receive this record's handle
// directly. g_ff is filled here too, so the forwarding operations have their targets before init
// runs.
void i264_dec_fill_proxy(mif_dec_proxy *t) {
  ffmpeg_dec_fill_proxy(t);
  ffmpeg_dec_fill_proxy(&g_ff);
  t->init = i264_dec_init;
  t->uninit = i264_dec_uninit;
  t->create = i264_dec_create;
  t->destroy = i264_dec_destroy;
  t->get_decoder_format = i264_dec_get_decoder_format;
  t->close = i264_dec_close;
  t->get_video_frame_type = i264_dec_get_video_frame_type;
  t->set_dst_video_frame_type = i264_dec_set_dst_video_frame_type;
  t->analyze_info = i264_dec_analyze_info;
  t->seek = i264_dec_seek;
  t->get_decoded_frame_length = i264_dec_get_decoded_frame_length;
  t->set_blocked_start_func = i264_dec_set_blocked_start_func;
  t->set_blocked_end_func = i264_dec_set_blocked_end_func;
  t->get_buffered_percents = i264_dec_get_buffered_percents;
  t->decode_next_video_frame = i264_dec_decode_next_video_frame;
  t->separate_packet = i264_dec_separate_packet;
  t->free_packet = ffmpeg_dec_free_packet;
  t->call_func = i264_dec_call_func;
  t->get_value = i264_dec_get_value;
  t->get_container_type = i264_dec_get_container_type;
}
