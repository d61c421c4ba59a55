/*
 * Puts plain functions on a handle over audio_service_impl, which does the actual playing, and
 * ties each handle to the shared output device. Creation takes a device user before it makes the
 * source, and destruction gives it back after the source is gone. A handle whose impl stayed null
 * can still be passed to each function: actions do nothing, and calls with a result return their
 * error value.
 */
#include "audio/linux/audio_service.h"

#include <cstdlib>
#include <new>

#include "audio/linux/audio_device.h"
#include "audio/linux/audio_service_impl.h"

int32_t init_audio_service(void) {
  return audio_output_open();
}

void uninit_audio_service(void) {
  audio_output_close();
}

audio_service *create_audio_service(int32_t sample_rate, int32_t channels, int32_t bits) {
  // Zeroed memory leaves impl null, so the early returns below hand back a handle that the other
  // functions recognise as having no source.
  auto *service = static_cast<audio_service *>(std::calloc(1, sizeof(audio_service)));
  if (service == nullptr) return nullptr;
  service->sample_rate = sample_rate;
  service->channels = channels;
  service->bits = bits;
  // The service holds the device for as long as its source lives (opening it when it is not
  // open): the source must never outlive the context it was made in.
  if (audio_output_open() != 0) return service;
  auto *impl = new (std::nothrow) audio_service_impl();
  if (impl == nullptr || impl->init(sample_rate, channels, bits) != 0) {
    // Deleting null is harmless, so this covers both a failed allocation and a failed init. The
    // close balances the open above; without it the device would keep a user that no handle gives
    // back.
    delete impl;
    audio_output_close();
    return service;
  }
  service->impl = impl;
  return service;
}

void destroy_audio_service(audio_service *service) {
  if (service == nullptr) return;
  if (service->impl != nullptr) {
    delete service->impl;  // flushes, deletes the source and the buffers
    // Only a handle with an impl holds a device user. The close must follow the delete, as it may
    // destroy the context the source lives in.
    audio_output_close();
  }
  std::free(service);
}

void set_audio_service_samplerate(audio_service *service, int32_t sample_rate) {
  if (service == nullptr || service->impl == nullptr) return;
  service->impl->set_frequency(sample_rate);
  // Reads the rate back, so the handle shows what the impl holds, not what was requested.
  service->sample_rate = service->impl->get_frequency();
}

void set_audio_service_channels(audio_service *service, int32_t channels) {
  if (service == nullptr || service->impl == nullptr) return;
  service->impl->set_channels(channels);
  service->channels = service->impl->get_channels();
}

void set_audio_service_volume(audio_service *service, int32_t volume) {
  if (service == nullptr || service->impl == nullptr) return;
  service->impl->set_volume(volume);
}

int32_t play_audio_buffer(audio_service *service, const void *pcm, int32_t length, int64_t ts) {
  if (service == nullptr || service->impl == nullptr) return 1;
  return service->impl->play_audio_buffer(pcm, length, ts);
}

void pause_audio_service(audio_service *service) {
  if (service == nullptr || service->impl == nullptr) return;
  service->impl->pause();
}

void replay_audio_service(audio_service *service) {
  if (service == nullptr || service->impl == nullptr) return;
  service->impl->replay();
}

int32_t empty_audio_buffer(audio_service *service) {
  if (service == nullptr || service->impl == nullptr) return 1;
  return service->impl->empty_buffer_queue();
}

int32_t get_audio_service_play_state(audio_service *service) {
  if (service == nullptr || service->impl == nullptr) return -1;
  return service->impl->get_play_state();
}

int32_t get_audio_service_frame_count(audio_service *service) {
  if (service == nullptr || service->impl == nullptr) return -1;
  return service->impl->get_frame_count();
}

int64_t get_audio_service_ts(audio_service *service) {
  if (service == nullptr || service->impl == nullptr) return AUDIO_SERVICE_TS_ERROR;
  return service->impl->get_ts();
}
