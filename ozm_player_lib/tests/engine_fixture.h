// A player for the engine's tests: opens films through the ozm_ calls only, plays their sound
// through the UI framework's audio service on its manual loopback device (mixed by a thread of
// the fixture in real time, which notes when loud sound is mixed), and records every state
// change and every picture drawn.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/linux/audio_service.h"
#include "temp_dir.h"

namespace enginetest {

struct StateChange {
  int32_t old_state, new_state, code;
  int64_t at;
};

struct Picture {
  int64_t pts;
  int64_t drawn_at;
  int32_t luma;  // first byte of the picture (the Y plane's first sample)
};

// Films made by the ffmpeg command line, once per process; "" when ffmpeg could not make one.
//   "av.mp4"      160x120 H.264 + AAC, 2 s (key frames every second)
//   "video.mp4"   160x120 H.264 only, 2 s, no B-frames (each picture carries its own time)
//   "audio.mp4"   AAC only, 2 s
//   "seek40.mp4"  160x120 H.264 + AAC, 40 s, key frames every 2 s, no B-frames (each picture
//                 carries its own time)
//   "short30.mp4" as seek40.mp4, 30 s
//   "av7.mp4"     as seek40.mp4, 7 s
//   "sync60.mp4"  160x120, 60 s: each second opens with a white frame and a 40 ms beep
//   "keys.flv"    the decoder tests' FLV, key frames every 2 s, with its index
//   "tail.mp4", "tail.mkv", "tail.flv", "tail.avi", "tail.ts"
//                 160x120 H.264 without B-frames, kTailUs long, a 40 ms beep every 0.4 s (MP3 in
//                 the AVI, AAC in the others)
std::string film(const std::string &name);

// The length of the "tail." films (µs): the last second that their test looks at, after 1.4 s
// of playing from the start.
constexpr int64_t kTailUs = 2400000;

// Films kept once made, in a temporary folder of their own; the lock is held while one is made.
class FilmCache {
 public:
  // The named film: made on first asking by `make`, which writes it at the path it is given and
  // answers the path to use ("" when it could not).
  std::string get(const std::string &name,
                  const std::function<std::string(const std::string &path)> &make);

 private:
  std::mutex lock_;
  std::map<std::string, std::string> made_;
  qvtest::TempDir folder_;
};

// Opens the engine and the loopback audio output once per process.
void engine_setup();

class Player {
 public:
  Player();
  ~Player();

  int32_t handle() const { return handle_; }
  // Takes a slot (waiting, up to the deadline, for the previous playback's teardown) and sets
  // every callback. false when no slot could be had.
  bool create();
  // Waits until the predicate holds or the deadline (seconds) passes.
  bool wait(const std::function<bool()> &done, double seconds);
  bool wait_state(int32_t state, double seconds);
  bool reached(int32_t state) const;
  int32_t code_of(int32_t state) const;
  std::vector<StateChange> states() const;
  std::vector<Picture> pictures() const;
  size_t picture_count() const;
  // The first picture drawn after the last seek had been carried out (pts), or -1.
  int64_t first_picture_after_last_seek() const;

  // Called on the control thread at every state change, before it is recorded.
  void set_on_state(std::function<void(int32_t, int32_t)> fn);

 private:
  static void state_cb(int32_t old_state, int32_t new_state, void *user, int32_t code);
  static int32_t render_cb(void *record, void *user);
  int32_t render(int32_t index, void *record);
  int32_t index_of(void *user) const;

  int32_t handle_ = 0;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<StateChange> states_;
  std::vector<Picture> pictures_;
  std::function<void(int32_t, int32_t)> on_state_;
  audio_service *audio_ = nullptr;
  struct Slot {
    Player *player;
    int32_t index;
  } slots_[30];
};

// The mixer's record of loud sound, shared by all players.
std::vector<int64_t> mixer_onsets();
void mixer_clear();
// The wall time the mixer takes for each 10 ms of sound (10,000 µs: real time); a larger value
// plays like a sound device whose clock runs slower than the system's.
void mixer_set_block_time(int64_t microseconds);
// While on, the mixer mixes nothing: a source still says it plays, but no buffer of it finishes,
// as with a sound device that stopped taking sound.
void mixer_hold(bool on);

}  // namespace enginetest
