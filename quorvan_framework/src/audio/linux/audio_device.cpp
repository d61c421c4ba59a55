#include "audio/linux/audio_device.h"

#define AL_ALEXT_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio_session.h"

namespace {

// The silent output mixes this many frames per step (about 23 ms).
constexpr int32_t kSilentStepFrames = 1024;

// Serialises opening and closing (held while the mixer is joined); g_lock guards the fields
// below and the mixing on demand.
std::mutex g_life_lock;
std::mutex g_lock;
// The opens not yet closed: the device stays open while any user holds it, so one playback's
// close never takes the device from under another's sources.
int32_t g_users = 0;
ALCdevice *g_device = nullptr;
ALCcontext *g_context = nullptr;
int32_t g_kind = AUDIO_OUTPUT_NONE;
bool g_use_manual = false;
platform::audio_session::ListenerId g_volume_listener = 0;

std::thread g_mixer;
std::atomic<bool> g_mixer_stop{false};

ALCdevice *open_loopback(ALCcontext **context) {
  ALCdevice *device = alcLoopbackOpenDeviceSOFT(nullptr);
  if (device == nullptr) return nullptr;
  const ALCint attrs[] = {ALC_FORMAT_CHANNELS_SOFT,
                          ALC_STEREO_SOFT,
                          ALC_FORMAT_TYPE_SOFT,
                          ALC_SHORT_SOFT,
                          ALC_FREQUENCY,
                          AUDIO_OUTPUT_LOOPBACK_RATE,
                          0};
  *context = alcCreateContext(device, attrs);
  if (*context == nullptr) {
    alcCloseDevice(device);
    return nullptr;
  }
  return device;
}

// Mixes the silent output at the pace of its sample rate until told to stop.
void silent_mixer(ALCdevice *device) {
  std::vector<int16_t> scratch(size_t(kSilentStepFrames) * 2);
  const long step_ns = long(int64_t(kSilentStepFrames) * 1000000000 / AUDIO_OUTPUT_LOOPBACK_RATE);
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!g_mixer_stop.load(std::memory_order_acquire)) {
    alcRenderSamplesSOFT(device, scratch.data(), kSilentStepFrames);
    next.tv_nsec += step_ns;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

// ALSA's error handler type (alsa/error.h), declared here: the library is only dlopen()ed.
using AlsaErrorHandler = void (*)(const char *file, int line, const char *function, int err,
                                  const char *format, ...);

void alsa_says_nothing(const char *, int, const char *, int, const char *, ...) {}

// OpenAL Soft and the ALSA library it loads print their own errors on standard error: nine
// lines for every open on a machine without a sound card. Their levels are set before the
// first OpenAL call of the process (OpenAL Soft reads its settings then); a level the user set
// is kept. ALSA is the library OpenAL Soft loads itself, so its handler is set on that copy.
void quiet_sound_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("ALSOFT_LOGLEVEL", "0", 0);
    void *alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
    if (alsa == nullptr) return;
    auto set_handler =
        reinterpret_cast<int (*)(AlsaErrorHandler)>(dlsym(alsa, "snd_lib_error_set_handler"));
    if (set_handler != nullptr) set_handler(alsa_says_nothing);
    // The handle stays open: the handler lives as long as the library.
  });
}

// The program says once that there is no sound device, not at every film.
std::atomic<bool> g_said_no_device{false};

void apply_listener_gain(float volume) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_context == nullptr) return;
  alListenerf(AL_GAIN, volume);
  alGetError();
}

}  // namespace

namespace {

// Opens the device and its context; REQUIRES: g_life_lock held, the output not open.
int32_t open_output() {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    ALCdevice *device = nullptr;
    ALCcontext *context = nullptr;
    int32_t kind = AUDIO_OUTPUT_NONE;
    if (g_use_manual) {
      device = open_loopback(&context);
      kind = AUDIO_OUTPUT_MANUAL;
    } else {
      device = alcOpenDevice(nullptr);
      if (device != nullptr) {
        context = alcCreateContext(device, nullptr);
        if (context == nullptr) {
          alcCloseDevice(device);
          device = nullptr;
        }
      }
      kind = AUDIO_OUTPUT_SYSTEM;
      if (device == nullptr) {
        if (!g_said_no_device.exchange(true, std::memory_order_acq_rel)) {
          std::printf("audio: no sound device, playing to a silent output\n");
          std::fflush(stdout);
        }
        device = open_loopback(&context);
        kind = AUDIO_OUTPUT_SILENT;
      }
    }
    if (device == nullptr) return 1;
    if (alcMakeContextCurrent(context) != ALC_TRUE) {
      alcDestroyContext(context);
      alcCloseDevice(device);
      return 1;
    }
    g_device = device;
    g_context = context;
    g_kind = kind;
    alListenerf(AL_GAIN, platform::audio_session::output_volume());
    alGetError();
    if (kind == AUDIO_OUTPUT_SILENT) {
      g_mixer_stop.store(false, std::memory_order_release);
      g_mixer = std::thread(silent_mixer, device);
    }
  }
  // Registered outside g_lock: the listener takes it when the volume changes.
  platform::audio_session::ListenerId id =
      platform::audio_session::add_volume_listener(apply_listener_gain);
  std::lock_guard<std::mutex> guard(g_lock);
  g_volume_listener = id;
  return 0;
}

// Closes the device and its context; REQUIRES: g_life_lock held.
void close_output() {
  platform::audio_session::ListenerId listener = 0;
  std::thread mixer;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    listener = g_volume_listener;
    g_volume_listener = 0;
    g_mixer_stop.store(true, std::memory_order_release);
    mixer = std::move(g_mixer);
  }
  if (listener != 0) platform::audio_session::remove_volume_listener(listener);
  // The mixer ends within one step (about 23 ms).
  if (mixer.joinable()) mixer.join();
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_kind == AUDIO_OUTPUT_NONE) return;
  alcMakeContextCurrent(nullptr);
  alcDestroyContext(g_context);
  alcCloseDevice(g_device);
  g_context = nullptr;
  g_device = nullptr;
  g_kind = AUDIO_OUTPUT_NONE;
}

}  // namespace

int32_t audio_output_open(void) {
  quiet_sound_libraries();
  std::lock_guard<std::mutex> life(g_life_lock);
  if (g_users == 0 && open_output() != 0) return 1;
  ++g_users;
  return 0;
}

void audio_output_close(void) {
  std::lock_guard<std::mutex> life(g_life_lock);
  if (g_users == 0) return;  // a close without its open
  if (--g_users == 0) close_output();
}

int32_t audio_output_users(void) {
  std::lock_guard<std::mutex> life(g_life_lock);
  return g_users;
}

int32_t audio_output_kind(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_kind;
}

void audio_output_use_manual(int32_t on) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_use_manual = on != 0;
}

int32_t audio_output_render(int32_t frames, int16_t *out) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_kind != AUDIO_OUTPUT_MANUAL || frames < 0) return 1;
  if (out != nullptr) {
    alcRenderSamplesSOFT(g_device, out, frames);
    return 0;
  }
  int16_t scratch[1024 * 2];
  while (frames > 0) {
    int32_t n = frames < 1024 ? frames : 1024;
    alcRenderSamplesSOFT(g_device, scratch, n);
    frames -= n;
  }
  return 0;
}
