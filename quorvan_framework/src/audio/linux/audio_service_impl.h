// The OpenAL side of one audio service: a source, a ring of 100 buffers and the timestamp of
// each slot. See audio_service.h for the behaviour; this header is for the service's own files
// and its tests.
//
// Threads: one thread at a time. REQUIRES: the audio device is open (a context is current).
#pragma once
#include <cstdint>

class audio_service_impl {
 public:
  static constexpr int32_t kTotalBuffers = 100;
  // The flush checks every 10 ms that the source stopped, and gives up after 100 checks.
  static constexpr uint32_t kFlushWaitStepUs = 10000;
  static constexpr int32_t kFlushWaitLimit = 100;

  // How the flush waits for the source to stop: sleep between checks (ozm_sleep by default)
  // and the check itself (the source's state by default). A test seam.
  struct flush_wait {
    int32_t (*sleep)(uint32_t microseconds, void *user);
    bool (*still_playing)(uint32_t source, void *user);
    void *user;
  };

  audio_service_impl() = default;
  ~audio_service_impl();
  audio_service_impl(const audio_service_impl &) = delete;
  audio_service_impl &operator=(const audio_service_impl &) = delete;

  // Sets the rate, channels and bits with their defaults and makes the source and the 100
  // buffers. 0, or 1 on an OpenAL error (nothing is left behind).
  int32_t init(int32_t frequency, int32_t channels, int32_t bits);

  void set_frequency(int32_t frequency);
  void set_channels(int32_t channels);
  void set_bits(int32_t bits);
  void set_format();
  // Clamps to 0..100 and sets the source's gain to volume / 100.
  void set_volume(int32_t volume);
  int32_t get_volume() const { return m_volume; }
  int32_t get_frequency() const { return m_frequency; }
  int32_t get_channels() const { return m_channels; }
  int32_t get_bits() const { return m_bits; }
  int32_t get_format() const { return m_format; }
  uint32_t source() const { return m_source; }
  int32_t used_buffers() const { return m_used_buffer; }

  int32_t play_audio_buffer(const void *pcm, int32_t length, int64_t ts);
  // Unqueues the buffers the source finished and moves the tail past them. 0, or 1 on an
  // OpenAL error.
  int32_t release_processed_buffers();
  int64_t get_ts();
  int32_t get_frame_count();
  int32_t get_play_state();
  bool is_playing();
  void pause();
  void replay();
  int32_t empty_buffer_queue();
  // 0 when OpenAL has no error pending; else logs it and gives 1.
  int32_t check_error();

  void set_flush_wait(const flush_wait &wait) { m_flush_wait = wait; }

 private:
  void release();

  int32_t m_frequency = 44100;
  int32_t m_channels = 1;
  int32_t m_bits = 16;
  int32_t m_format = 0;
  int32_t m_volume = 100;
  uint32_t m_source = 0;
  bool m_have_source = false;
  int32_t m_total_buffers = kTotalBuffers;
  uint32_t *m_buffers = nullptr;
  int32_t m_head = 0;
  int32_t m_tail = 0;
  bool m_render_flag = false;
  int32_t m_used_buffer = 0;
  int64_t m_ts[kTotalBuffers] = {};
  // What the timestamp query answers before a buffer has finished: 0 after creation, -1 after
  // a flush.
  int64_t m_idle_ts = 0;
  flush_wait m_flush_wait{nullptr, nullptr, nullptr};
};
