/*
 * Streams PCM through one OpenAL source fed from a ring of buffers. play_audio_buffer first
 * reclaims what the source has finished, then fills the slot at m_head and queues it;
 * release_processed_buffers moves m_tail past finished slots. Slots are filled and come back in
 * the same order, so m_ts, indexed like m_buffers, lets get_ts answer from the slot just behind
 * m_tail. init must succeed before playback; until then m_have_source is false and the playback
 * calls refuse or do nothing. check_error reads and clears OpenAL's pending error, so that a later
 * call is not blamed for an earlier one.
 */
#include "audio/linux/audio_service_impl.h"

#include <AL/al.h>

#include <cstdio>
#include <cstdlib>

#include "audio/linux/audio_service.h"
#include "common/qv_debug_log.h"
#include "ozm_base/ozm_base.h"

namespace {

int32_t default_sleep(uint32_t microseconds, void *) {
  return ozm_sleep(microseconds);
}

}  // namespace

audio_service_impl::~audio_service_impl() {
  // The flush may block for about a second if the source keeps playing; its result is ignored
  // because release() deletes the source either way.
  if (m_have_source) empty_buffer_queue();
  release();
}

void audio_service_impl::release() {
  if (m_have_source) {
    // The source goes first: OpenAL refuses to delete a buffer that is still attached to a source.
    alDeleteSources(1, &m_source);
    m_have_source = false;
    m_source = 0;
  }
  if (m_buffers != nullptr) {
    alDeleteBuffers(m_total_buffers, m_buffers);
    std::free(m_buffers);
    m_buffers = nullptr;
  }
  alGetError();
}

int32_t audio_service_impl::init(int32_t frequency, int32_t channels, int32_t bits) {
  set_frequency(frequency);
  set_channels(channels);
  set_bits(bits);
  m_volume = 100;
  set_format();
  m_head = m_tail = 0;
  m_render_flag = false;
  m_used_buffer = 0;
  m_source = 0;
  m_idle_ts = 0;
  for (int64_t &ts : m_ts) ts = 0;

  alGetError();  // start from a clean error state
  m_buffers = static_cast<uint32_t *>(std::calloc(m_total_buffers, sizeof(uint32_t)));
  if (m_buffers == nullptr) return 1;
  alGenBuffers(m_total_buffers, m_buffers);
  if (check_error() != 0) {
    std::free(m_buffers);
    m_buffers = nullptr;
    return 1;
  }
  alGenSources(1, &m_source);
  if (check_error() != 0) {
    // m_have_source is still false here, so release() deletes the buffers and leaves m_source
    // alone.
    release();
    return 1;
  }
  m_have_source = true;
  return 0;
}

void audio_service_impl::set_frequency(int32_t frequency) {
  m_frequency = frequency > 0 ? frequency : 44100;
}

void audio_service_impl::set_channels(int32_t channels) {
  m_channels = (channels == 1 || channels == 2) ? channels : 1;
  set_format();
}

void audio_service_impl::set_bits(int32_t bits) {
  m_bits = (bits == 8 || bits == 16) ? bits : 16;
  set_format();
}

void audio_service_impl::set_format() {
  if (m_bits == 8) {
    if (m_channels == 1) m_format = AL_FORMAT_MONO8;
    if (m_channels == 2) m_format = AL_FORMAT_STEREO8;
  } else if (m_bits == 16) {
    if (m_channels == 1) m_format = AL_FORMAT_MONO16;
    if (m_channels == 2) m_format = AL_FORMAT_STEREO16;
  } else {
    m_format = AL_FORMAT_MONO16;
  }
}

void audio_service_impl::set_volume(int32_t volume) {
  if (volume < 0) volume = 0;
  if (volume > 100) volume = 100;
  m_volume = volume;
  if (!m_have_source) return;
  alSourcef(m_source, AL_GAIN, float(volume) / 100.0f);
  check_error();
}

int32_t audio_service_impl::release_processed_buffers() {
  if (!m_have_source) return 1;
  ALint processed = 0;
  ALint queued = 0;
  alGetSourcei(m_source, AL_BUFFERS_PROCESSED, &processed);
  alGetSourcei(m_source, AL_BUFFERS_QUEUED, &queued);
  if (check_error() != 0) return 1;
  if (processed <= 0) return 0;
  // The names come back in queue order, which is ring order, so they need no lookup: the count
  // alone tells how far m_tail moves.
  ALuint names[kTotalBuffers];
  if (processed > kTotalBuffers) processed = kTotalBuffers;
  alSourceUnqueueBuffers(m_source, processed, names);
  if (check_error() != 0) return 1;
  // With m_tail at 98 and 3 buffers finished, 101 % 100 puts it at 1.
  m_tail = (m_tail + processed) % m_total_buffers;
  m_render_flag = true;
  return 0;
}

int32_t audio_service_impl::play_audio_buffer(const void *pcm, int32_t length, int64_t ts) {
  if (!m_have_source || pcm == nullptr || length <= 0) return 1;
  // Reclaiming first frees slots for this buffer and keeps a source that ran dry from playing its
  // old buffers again at the alSourcePlay below.
  if (release_processed_buffers() != 0) return 1;
  ALint queued = 0;
  alGetSourcei(m_source, AL_BUFFERS_QUEUED, &queued);
  if (check_error() != 0) return 1;
  if (queued >= m_total_buffers) {
    // Every slot holds a buffer still waiting to be heard: filling slot head would overwrite one.
    qv_debug_log("play_audio_buffer: all %d buffers are queued\n", int(queued));
    return 1;
  }
  ALuint buffer = m_buffers[m_head];
  // OpenAL copies the samples here, so the caller may reuse pcm after the return. On an error
  // m_head has not moved and the next call fills the same slot.
  alBufferData(buffer, m_format, pcm, length, m_frequency);
  if (check_error() != 0) return 1;
  alSourceQueueBuffers(m_source, 1, &buffer);
  if (check_error() != 0) return 1;
  m_ts[m_head] = ts;
  m_head = (m_head + 1) % m_total_buffers;
  m_used_buffer++;
  // Not playing covers the first buffer, a source that ran dry and a paused one, so queueing a
  // buffer also ends a pause.
  if (!is_playing()) {
    alSourcePlay(m_source);
    if (check_error() != 0) return 1;
  }
  return 0;
}

int64_t audio_service_impl::get_ts() {
  if (release_processed_buffers() != 0) return AUDIO_SERVICE_TS_ERROR;
  if (!m_render_flag) return m_idle_ts;
  // The slot behind the tail is the last one reclaimed; with m_tail at 0 that is slot 99.
  int32_t last = m_tail == 0 ? m_total_buffers - 1 : m_tail - 1;
  return m_ts[last];
}

int32_t audio_service_impl::get_frame_count() {
  if (!m_have_source) return AUDIO_SERVICE_COUNT_ERROR;
  ALint processed = 0;
  ALint queued = 0;
  alGetSourcei(m_source, AL_BUFFERS_PROCESSED, &processed);
  alGetSourcei(m_source, AL_BUFFERS_QUEUED, &queued);
  if (check_error() != 0) {
    qv_debug_log("get_frame_count: cannot read the source's queue\n");
    return AUDIO_SERVICE_COUNT_ERROR;
  }
  // Processed buffers stay in the queued count until they are unqueued: 8 queued with 3 processed
  // leaves 5.
  return queued - processed;
}

bool audio_service_impl::is_playing() {
  if (!m_have_source) return false;
  ALint state = AL_STOPPED;
  alGetSourcei(m_source, AL_SOURCE_STATE, &state);
  if (check_error() != 0) return false;
  return state == AL_PLAYING;
}

int32_t audio_service_impl::get_play_state() {
  return is_playing() ? 1 : 0;
}

void audio_service_impl::pause() {
  if (!is_playing()) return;
  alSourcePause(m_source);
  check_error();
}

void audio_service_impl::replay() {
  if (!m_have_source || is_playing()) return;
  // A source that ran dry still holds its finished buffers, and starting it would play them
  // again (and count them twice): reclaim them first.
  if (release_processed_buffers() != 0) return;
  alSourcePlay(m_source);
  check_error();
}

int32_t audio_service_impl::empty_buffer_queue() {
  if (!m_have_source) return 1;
  // Stopping marks the whole queue as processed, which is what allows the buffers to be unqueued
  // below.
  alSourceStop(m_source);
  if (check_error() != 0) return 1;
  auto sleep = m_flush_wait.sleep != nullptr ? m_flush_wait.sleep : default_sleep;
  auto playing = [this] {
    if (m_flush_wait.still_playing != nullptr) {
      return m_flush_wait.still_playing(m_source, m_flush_wait.user);
    }
    return is_playing();
  };
  for (int32_t waits = 0; playing(); ++waits) {
    // Waits 0 to 99 each sleep 10 ms; if the check after those 100 sleeps still says playing, the
    // flush fails with the ring and timestamps untouched.
    if (waits == kFlushWaitLimit) {
      qv_debug_log("empty_buffer_queue: the source did not stop in %d ms\n",
                   int(kFlushWaitLimit * kFlushWaitStepUs / 1000));
      return 1;
    }
    sleep(kFlushWaitStepUs, m_flush_wait.user);
  }
  ALint queued = 0;
  alGetSourcei(m_source, AL_BUFFERS_QUEUED, &queued);
  if (check_error() != 0) return 1;
  if (queued > 0) {
    ALuint names[kTotalBuffers];
    if (queued > kTotalBuffers) queued = kTotalBuffers;
    alSourceUnqueueBuffers(m_source, queued, names);
    if (check_error() != 0) return 1;
  }
  m_used_buffer = 0;
  for (int64_t &ts : m_ts) ts = -1;
  m_idle_ts = -1;
  qv_debug_log("empty_buffer_queue: head %d tail %d queued %d\n", int(m_head), int(m_tail),
               int(queued));
  // Nothing is queued any more, so the ring can restart at slot 0; the buffer names are kept for
  // reuse.
  m_head = m_tail = 0;
  m_render_flag = false;
  return 0;
}

int32_t audio_service_impl::check_error() {
  ALenum error = alGetError();
  switch (error) {
    case AL_NO_ERROR:
      return 0;
    case AL_INVALID_NAME:
      qv_debug_log("Invalid name passed\n");
      return 1;
    case AL_INVALID_ENUM:
      qv_debug_log("Invalid enum was passed\n");
      return 1;
    case AL_INVALID_VALUE:
      qv_debug_log("Invalid buffer value\n");
      return 1;
    case AL_INVALID_OPERATION:
      qv_debug_log("The requested operation is no valid\n");
      return 1;
    case AL_OUT_OF_MEMORY:
      qv_debug_log("Not enough memory\n");
      return 1;
    default:
      return 1;
  }
}
