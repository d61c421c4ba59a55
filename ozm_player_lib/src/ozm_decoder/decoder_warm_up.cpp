#include "ozm_decoder/decoder_warm_up.h"

#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ozm_decoder/ffmpeg_dec.h"
#include "ozm_player/ozm_queue.h"

namespace {

#include "ozm_decoder/warm_up_film.inc"

// Never destroyed: the warm-up's thread is detached and may still be ending (or running, when the
// program quits at once) while the program's statics are destroyed at exit.
std::mutex &g_lock = *new std::mutex;
std::condition_variable &g_done_cv = *new std::condition_variable;
bool g_started = false;
bool g_done = false;
int32_t g_result = 0;

// The film's pictures are 128x72 (small, so that the warm-up's own work stays short): one buffer
// holds any layout of them.
constexpr size_t kPictureBytes = size_t(128) * 72 * 4;
thread_local std::vector<uint8_t> t_picture;
mif_video_frame t_frame{};

int32_t picture_buffer(ozm_dec_slot_words *, mif_video_frame **out) {
  t_picture.resize(kPictureBytes);
  t_frame.buffer = t_picture.data();
  *out = &t_frame;
  return 0;
}

bool write_film(const std::string &path_template, std::string *path) {
  std::vector<char> name(path_template.begin(), path_template.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return false;
  *path = name.data();
  size_t written = 0;
  while (written < warm_up_mp4_len) {
    const ssize_t n = write(fd, warm_up_mp4 + written, warm_up_mp4_len - written);
    if (n <= 0) break;
    written += size_t(n);
  }
  close(fd);
  if (written == warm_up_mp4_len) return true;
  unlink(path->c_str());
  return false;
}

// Opens the film as a playback does (analysis, the codecs opened), separates its packets and
// decodes them until a picture and a sound frame came out. true when both came.
bool decode_film(const char *path) {
  mif_dec_proxy table{};
  ffmpeg_dec_fill_proxy(&table);
  mif_handle *d = ffmpeg_dec_create_for_file(path);
  if (d == nullptr) return false;
  bool picture = false, sound = false;
  ozm_queue *video = queue_create_new(64), *audio = queue_create_new(64),
            *subtitle = queue_create_new(8);
  if (video != nullptr && audio != nullptr && subtitle != nullptr &&
      ffmpeg_dec_analyze_info(d, 0, 0) == 1) {
    table.set_dst_video_frame_type(d, MIF_VFT_YUV420P);
    // The buffer is made for the built-in film: a larger picture is not converted into it.
    int32_t g[5] = {};
    const bool fits = table.get_value(d, 0, g) == 0 && g[0] > 0 && g[1] > 0 &&
                      size_t(g[0]) * size_t(g[1]) * 4 <= kPictureBytes;
    // 0 for each packet (or a read tried again), -1 at the end; the film has a dozen packets (a
    // full queue would make the call wait, so the separation stops there).
    auto room = [&] {
      return !queue_is_full_new(video) && !queue_is_full_new(audio) && !queue_is_full_new(subtitle);
    };
    for (int32_t i = 0;
         i < 256 && room() && ffmpeg_dec_separate_packet(d, video, audio, subtitle) == 0; ++i) {
    }
    while (void *p = queue_pop_new(video)) {
      auto *packet = static_cast<mif_packet *>(p);
      if (fits && ffmpeg_dec_decode_next_video_frame(d, packet, picture_buffer, nullptr) != nullptr)
        picture = true;
      ffmpeg_dec_free_packet(packet);
    }
    // The pictures the decoder still holds.
    while (fits && !picture &&
           ffmpeg_dec_decode_next_video_frame(d, nullptr, picture_buffer, nullptr))
      picture = true;
    while (void *p = queue_pop_new(audio)) {
      auto *packet = static_cast<mif_packet *>(p);
      if (mif_audio_frame *f = ffmpeg_dec_decode_next_audio_frame(d, packet)) {
        sound = true;
        mif_audio_frame_free(f);
      }
      ffmpeg_dec_free_packet(packet);
    }
    while (void *p = queue_pop_new(subtitle)) ffmpeg_dec_free_packet(static_cast<mif_packet *>(p));
  }
  queue_destory_new(video);
  queue_destory_new(audio);
  queue_destory_new(subtitle);
  ffmpeg_dec_close(d);
  ffmpeg_dec_destroy(d);
  return picture && sound;
}

void warm_up(std::string folder) {
  std::string path;
  bool ok = false;
  if (write_film(folder + "/.decoder_warm_up-XXXXXX", &path)) {
    ok = decode_film(path.c_str());
    unlink(path.c_str());
  }
  std::lock_guard<std::mutex> guard(g_lock);
  g_result = ok ? 1 : 0;
  g_done = true;
  g_done_cv.notify_all();
}

}  // namespace

int32_t dec_warm_up_start(const char *temp_folder) {
  if (temp_folder == nullptr || temp_folder[0] == '\0') return 1;
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_started) return 0;
  try {
    std::thread(warm_up, std::string(temp_folder)).detach();
  } catch (const std::system_error &) {
    return 1;
  }
  g_started = true;
  return 0;
}

int32_t dec_warm_up_wait(void) {
  std::unique_lock<std::mutex> guard(g_lock);
  if (!g_started) return 0;
  g_done_cv.wait(guard, [] { return g_done; });
  return g_result;
}
