// The audio output: plays decoded PCM through OpenAL for the media player. The player opens the
// process-wide device (init_audio_service), creates one service per playback, hands it one
// buffer of samples at a time with the buffer's presentation timestamp, polls how many buffers
// still wait and which timestamp was heard last, and pauses, resumes, flushes and destroys it.
//
// One OpenAL source plays a ring of 100 buffers. Finished buffers are reclaimed lazily, at the
// next play or timestamp query.
//
// Threads: a service has no lock of its own; one service must not be used from two threads at
// the same time. The device functions may be called from any thread (they share one lock).
//
// Results: play and flush give 0 or 1. The queries keep their errors apart from real values:
// the frame count is -1 without a service and AUDIO_SERVICE_COUNT_ERROR on an OpenAL error; the
// timestamp is AUDIO_SERVICE_TS_ERROR in both cases (-1 is a real answer: nothing heard since a
// flush).
#pragma once
#include <cstdint>

class audio_service_impl;

#define AUDIO_SERVICE_COUNT_ERROR (-2)
#define AUDIO_SERVICE_TS_ERROR INT64_MIN

// The handle the player keeps. impl is null when the service could not be made; every call on
// such a handle does nothing.
struct audio_service {
  int32_t sample_rate;
  int32_t channels;
  int32_t bits;
  audio_service_impl *impl;
};

// Opens the default output device, creates a context on it and makes it current. Without a
// sound device the output falls back to a silent device that consumes samples in real time.
// 0, or 1 when no device or context can be made. The device is shared: each init counts one
// user of it (see audio_device.h).
int32_t init_audio_service(void);
// Takes the init's user away; with the last user gone, makes no context current, destroys the
// context and closes the device.
void uninit_audio_service(void);

// A new service (sample rate 0 means 44,100 Hz; channels other than 1 or 2 mean 1; bits other
// than 8 or 16 mean 16), or null when memory is exhausted. Opens the device first when it is not
// open; a service with a source counts as a user of the device until it is destroyed, so
// another playback's uninit never closes the device under it.
audio_service *create_audio_service(int32_t sample_rate, int32_t channels, int32_t bits);
// Flushes, deletes the source and the buffers, frees the handle. Accepts null.
void destroy_audio_service(audio_service *service);

void set_audio_service_samplerate(audio_service *service, int32_t sample_rate);
void set_audio_service_channels(audio_service *service, int32_t channels);
// The service's own volume, 0..100 (clamped): the source's gain, volume / 100. What is heard is
// this gain times the system's output volume (the listener gain).
void set_audio_service_volume(audio_service *service, int32_t volume);

// Copies length bytes of samples into the next ring slot and queues it, starting the source
// when it does not play. 1 on an OpenAL error, without a service, for empty input, or when 100
// buffers are queued and none has finished (the ring refuses rather than overwrite).
int32_t play_audio_buffer(audio_service *service, const void *pcm, int32_t length, int64_t ts);

void pause_audio_service(audio_service *service);
void replay_audio_service(audio_service *service);
// Stops the source and drops every queued buffer; the timestamp becomes -1. 0, or 1 on an
// OpenAL error or when the source does not stop within a second.
int32_t empty_audio_buffer(audio_service *service);

// 1 while the source plays, 0 otherwise, -1 without a service.
int32_t get_audio_service_play_state(audio_service *service);
// Buffers queued and not yet finished.
int32_t get_audio_service_frame_count(audio_service *service);
// The timestamp of the buffer that finished last; before any has finished, 0 after creation and
// -1 after a flush.
int64_t get_audio_service_ts(audio_service *service);
