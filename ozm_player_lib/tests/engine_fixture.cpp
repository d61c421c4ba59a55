/*
 * Drives the playback engine for tests and records what it does. A process-wide thread mixes the
 * loopback device and notes when sound begins; test films are made on demand and kept. A Player
 * takes an engine slot and registers its callbacks. The engine then calls back with state changes,
 * which are recorded, and with render requests, which either record a picture or go to the audio
 * service. Tests poll those records through wait(), and the times of states, pictures and sound
 * onsets all come from ozm_get_time_in_microsecond, so they can be compared directly.
 */
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "audio/linux/audio_device.h"
#include "media_clips.h"
#include "ozm_decoder/ffmpeg_input.h"
#include "ozm_player/ozm_player.h"
#include "ozm_player/ozm_time.h"
#include "temp_dir.h"

namespace enginetest {

namespace {

// Guards g_onsets alone; the mixer's other shared settings are atomics.
std::mutex g_mixer_lock;
std::vector<int64_t> g_onsets;
std::atomic<bool> g_mixer_stop{false};
std::thread g_mixer;
std::atomic<int64_t> g_block_us{10000};
std::atomic<bool> g_hold{false};

// Mixes the loopback device 10 ms of sound at a time, in real time unless slowed, and notes loud
// sound after silence.
void mixer_loop() {
  // 441 frames of two channels: 10 ms at 44,100 Hz.
  int16_t buffer[441 * 2];
  bool loud = false;
  int64_t next = ozm_get_time_in_microsecond();
  while (!g_mixer_stop.load()) {
    // The due time advances by a fixed step, not from the moment of waking, so late wake-ups do
    // not add up; a mixer that has fallen behind skips the sleep until it has caught up.
    next += g_block_us.load();
    int64_t now = ozm_get_time_in_microsecond();
    if (next > now) std::this_thread::sleep_for(std::chrono::microseconds(next - now));
    // A held mixer still lets its due times pass, so releasing it does not set off a burst of
    // overdue blocks.
    if (g_hold.load() || audio_output_render(441, buffer) != 0) continue;
    int32_t peak = 0;
    for (int16_t v : buffer) peak = std::max(peak, std::abs(int32_t(v)));
    // Only the change from quiet to loud is noted: a 40 ms beep covers several 10 ms blocks but
    // gives one onset.
    if (peak > 3000 && !loud) {
      std::lock_guard<std::mutex> lock(g_mixer_lock);
      g_onsets.push_back(ozm_get_time_in_microsecond());
    }
    loud = peak > 3000;
  }
}

}  // namespace

std::vector<int64_t> mixer_onsets() {
  std::lock_guard<std::mutex> lock(g_mixer_lock);
  return g_onsets;
}

void mixer_set_block_time(int64_t microseconds) {
  g_block_us.store(microseconds);
}

void mixer_hold(bool on) {
  g_hold.store(on);
}

// Empties the record but not the mixer's own loud flag, so a sound already under way is not noted
// again as a new onset.
void mixer_clear() {
  std::lock_guard<std::mutex> lock(g_mixer_lock);
  g_onsets.clear();
}

// The static initialiser runs the setup once per process, while the hooks are put back on every
// call.
void engine_setup() {
  static mif_io_ops player_hooks{};
  static bool done = [] {
    // Static, so that the folder outlives this initialiser: the engine has been given its path.
    static qvtest::TempDir folder;
    // The loopback device needs no sound server: keep OpenAL from loading one.
    setenv("ALSOFT_DRIVERS", "null", 0);
    audio_output_use_manual(1);
    init_audio_service();
    g_mixer = std::thread(mixer_loop);
    const bool ok = ozm_obj_init(folder.path().c_str()) == 0;
    player_hooks = get_http_io_func();
    return ok;
  }();
  (void)done;
  // The decoder's tests in the same program install byte-source hooks of their own: a playback
  // reads through the player's.
  set_http_io_func(player_hooks.open, player_hooks.close, player_hooks.read,
                   player_hooks.get_length, player_hooks.seek);
}

namespace {

// Stops the mixer and closes the device before the process ends (OpenAL's own cleanup must not
// meet a thread still mixing).
class MixerEnvironment : public ::testing::Environment {
 public:
  // The thread is not joinable when no test called engine_setup; there is then nothing to close.
  // Otherwise the join must come before the service is closed.
  void TearDown() override {
    if (!g_mixer.joinable()) return;
    g_mixer_stop.store(true);
    g_mixer.join();
    uninit_audio_service();
  }
};

// The initialiser registers the environment before main runs; GoogleTest owns and deletes the
// object.
const auto *g_environment = ::testing::AddGlobalTestEnvironment(new MixerEnvironment);

}  // namespace

// Makes the named film at path; the path to use, "" when it could not.
static std::string make_film(const std::string &name, const std::string &path) {
  if (name == "keys.flv") return qvtest::clip("keys.flv");
  const std::vector<std::string> x264 = {"-c:v",     "libx264",  "-preset",
                                         "veryfast", "-pix_fmt", "yuv420p"};
  auto video = [](int seconds) {
    return std::vector<std::string>{
        "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=" + std::to_string(seconds)};
  };
  auto tone = [](int seconds) {
    return std::vector<std::string>{
        "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds)};
  };
  // Joins argument lists in the order given. Inputs must come first: ffmpeg applies options to the
  // next file named, so a codec option ahead of an input would choose a decoder.
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<std::string> aac = {"-c:a", "aac", "-ac", "2"};
  std::vector<std::string> args;
  if (name == "av.mp4") {
    args = join({video(2), tone(2), x264, {"-g", "25"}, aac});
  } else if (name == "video.mp4") {
    args = join({video(2), x264, {"-g", "25", "-bf", "0"}});
  } else if (name == "audio.mp4") {
    args = join({tone(2), aac});
  } else if (name == "seek40.mp4" || name == "short30.mp4" || name == "av7.mp4") {
    int seconds = name == "seek40.mp4" ? 40 : name == "short30.mp4" ? 30 : 7;
    // Key frames fall exactly every 50 pictures, 2 s at 25 a second: the minimum distance and the
    // disabled scene-cut detection prevent extra ones. A seek to 31 s can therefore expect the key
    // frame at 30 s.
    args = join({video(seconds),
                 tone(seconds),
                 x264,
                 {"-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-bf", "0"},
                 aac});
  } else if (name == "sync60.mp4") {
    // One white picture a second: at 1.00 s the remainder is 0.001, below 0.04, and at 1.04 s it
    // is 0.041, so black. The added 0.001 keeps a time rounded just under a whole second from
    // missing its white picture.
    args = {"-f",
            "lavfi",
            "-i",
            "color=c=black:size=160x120:rate=25:duration=60,"
            "geq=lum='if(lt(mod(T+0.001,1),0.04),235,16)':cb=128:cr=128",
            "-f",
            "lavfi",
            "-i",
            "aevalsrc='if(lt(mod(t,1),0.04),0.8*sin(2*PI*1000*t),0)':s=44100:d=60"};
    args = join({args, x264, {"-g", "25"}, aac});
  } else if (name.rfind("tail.", 0) == 0) {
    // A 40 ms beep every 0.4 s; pictures without B-frames (each carries its own time). AVI
    // carries MP3, the others AAC.
    const bool avi = name == "tail.avi";
    static_assert(kTailUs == 2400000, "the films below are 2.4 s long");
    args = join({{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2.4"},
                 {"-f", "lavfi", "-i",
                  "aevalsrc='if(lt(mod(t,0.4),0.04),0.8*sin(2*PI*1000*t),0)':s=44100:d=2.4"},
                 x264,
                 {"-g", "25", "-bf", "0"},
                 avi ? std::vector<std::string>{"-c:a", "libmp3lame", "-ac", "2"} : aac});
  } else {
    return "";
  }
  return qvtest::make_clip(path, args) ? path : "";
}

std::string film(const std::string &name) {
  static FilmCache films;
  return films.get(name, [&](const std::string &path) { return make_film(name, path); });
}

// A failure's "" is kept too, so a film that could not be made is not tried again. The lock is not
// recursive: make must not call get on the same cache.
std::string FilmCache::get(const std::string &name,
                           const std::function<std::string(const std::string &path)> &make) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = made_.find(name);
  if (it != made_.end()) return it->second;
  return made_[name] = make(folder_.file(name));
}

// Each render callback gets the address of its own entry, which tells it both the player and the
// render index.
Player::Player() {
  for (int32_t i = 0; i < 30; ++i) slots_[i] = {this, i};
}

// The engine's callbacks hold pointers into this object, so after a successful close the
// destructor waits for the handle to become unknown before the members go.
Player::~Player() {
  // A slot that never opened a film also reads state 0: it is gone when its handle is unknown.
  if (handle_ != 0 && ozm_obj_close(handle_) == 0) {
    int32_t width = 0;
    wait([&] { return ozm_obj_get_video_width(handle_, &width) == OZM_ERR_HANDLE; }, 20);
  }
  destroy_audio_service(audio_);
}

bool Player::create() {
  engine_setup();
  if (!wait([&] { return ozm_obj_creat(&handle_) == 0; }, 20)) return false;
  for (int32_t s = 0; s < 20; ++s)
    ozm_obj_set_state_change_callback_function(handle_, s, state_cb, this);
  for (int32_t i = 0; i < 30; ++i)
    ozm_obj_set_render_callback_function(handle_, i, render_cb, &slots_[i]);
  return true;
}

// The predicate runs without lock_, because predicates such as reached() take it themselves. A
// notification can thus slip in between the check and the wait; the 5 ms limit bounds that delay
// and also serves conditions that nobody signals, such as the engine's current state.
bool Player::wait(const std::function<bool()> &done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

// Looks at the whole history, not the current state: a state entered earlier satisfies it at once.
bool Player::wait_state(int32_t state, double seconds) {
  return wait([&] { return reached(state); }, seconds);
}

bool Player::reached(int32_t state) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto &c : states_)
    if (c.new_state == state) return true;
  return false;
}

// The code of the first entry into the state, even if it was entered again later; -1 when it never
// was.
int32_t Player::code_of(int32_t state) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto &c : states_)
    if (c.new_state == state) return c.code;
  return -1;
}

std::vector<StateChange> Player::states() const {
  std::lock_guard<std::mutex> lock(lock_);
  return states_;
}

std::vector<Picture> Player::pictures() const {
  std::lock_guard<std::mutex> lock(lock_);
  return pictures_;
}

size_t Player::picture_count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return pictures_.size();
}

void Player::set_on_state(std::function<void(int32_t, int32_t)> fn) {
  std::lock_guard<std::mutex> lock(lock_);
  on_state_ = std::move(fn);
}

// Leaving state 15 marks a seek as done, and the latest such change counts. While a further seek
// is still running, the answer therefore belongs to the one before it.
int64_t Player::first_picture_after_last_seek() const {
  std::lock_guard<std::mutex> lock(lock_);
  int64_t done_at = -1;
  for (const auto &c : states_)
    if (c.old_state == 15) done_at = c.at;  // the seek has been carried out
  if (done_at < 0) return -1;
  for (const auto &pic : pictures_)
    if (pic.drawn_at >= done_at) return pic.pts;
  return -1;
}

// The hook is copied and called without lock_, so it may block or use the player's own accessors.
// The change is recorded and stamped after the hook returns, so waiters do not see a state whose
// hook is still running.
void Player::state_cb(int32_t old_state, int32_t new_state, void *user, int32_t code) {
  auto *p = static_cast<Player *>(user);
  std::function<void(int32_t, int32_t)> fn;
  {
    std::lock_guard<std::mutex> lock(p->lock_);
    fn = p->on_state_;
  }
  if (fn) fn(old_state, new_state);
  std::lock_guard<std::mutex> lock(p->lock_);
  p->states_.push_back({old_state, new_state, code, ozm_get_time_in_microsecond()});
  p->changed_.notify_all();
}

int32_t Player::render_cb(void *record, void *user) {
  auto *slot = static_cast<Slot *>(user);
  return slot->player->render(slot->index, record);
}

// The player front's part: pictures are noted, sound goes to the audio service.
int32_t Player::render(int32_t index, void *record) {
  // The index decides the record's type: a picture record for this one, an audio render record for
  // the cases below.
  if (index == OZM_RDR_VIDEO_DRAW) {
    auto *pic = static_cast<ozm_picture_record *>(record);
    if (pic->buffer == nullptr) return 0;  // redraw
    std::lock_guard<std::mutex> lock(lock_);
    pictures_.push_back({pic->ts, ozm_get_time_in_microsecond(), pic->buffer[0]});
    changed_.notify_all();
    return 0;
  }
  auto *r = static_cast<ozm_render_record *>(record);
  switch (index) {
    case OZM_RDR_AUDIO_OPEN: {
      int32_t rate = 0, channels = 0;
      ozm_obj_get_audio_sample_rate(handle_, &rate);
      ozm_obj_get_audio_num_of_channels(handle_, &channels);
      destroy_audio_service(audio_);
      audio_ = create_audio_service(rate, channels, 16);
      return audio_ != nullptr ? 0 : 1;
    }
    case OZM_RDR_AUDIO_CLOSE:
      destroy_audio_service(audio_);
      audio_ = nullptr;
      return 0;
    case OZM_RDR_AUDIO_PLAY:
      // The service's answer travels back in the record; the callback's own return value stays 0.
      r->play_result = play_audio_buffer(audio_, r->data, r->size, r->ts);
      return 0;
    case OZM_RDR_AUDIO_FLUSH:
      return empty_audio_buffer(audio_);
    case OZM_RDR_AUDIO_RESUME:
      replay_audio_service(audio_);
      return 0;
    case OZM_RDR_AUDIO_PAUSE:
      pause_audio_service(audio_);
      return 0;
    case OZM_RDR_AUDIO_PLAY_TIME: {
      int64_t ts = get_audio_service_ts(audio_);
      // The service's error value becomes -1 for the engine, as a negative queue count becomes 0
      // below.
      r->ts = ts == AUDIO_SERVICE_TS_ERROR ? -1 : ts;
      return 0;
    }
    case OZM_RDR_AUDIO_QUEUED: {
      int32_t n = get_audio_service_frame_count(audio_);
      r->queued = n < 0 ? 0 : n;
      return 0;
    }
    case OZM_RDR_AUDIO_PLAY_STATE:
      r->play_state = get_audio_service_play_state(audio_);
      return 0;
    // create() registers this callback for all 30 indices, so those without a case here end up
    // answering 0.
    default:
      return 0;
  }
}

}  // namespace enginetest
