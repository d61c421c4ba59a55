#include "ozm_base/ozm_base.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <cstring>

namespace {
// 0 (an RGBA layout to the video window) until a stream is opened.
std::atomic<int32_t> g_frame_type{0};
std::atomic<int32_t> g_last_error{0};
}  // namespace

int32_t ozm_sleep(uint32_t microseconds) {
  struct timespec left;
  left.tv_sec = microseconds / 1000000u;
  left.tv_nsec = long(microseconds % 1000000u) * 1000;
  // A signal does not cut the sleep short: sleep on for what is left.
  while (nanosleep(&left, &left) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void *ozm_memset(void *buffer, int32_t fill, size_t length) {
  return std::memset(buffer, fill & 0xFF, length);
}

int32_t ozm_get_video_frame_type(int32_t *type) {
  g_last_error.store(0, std::memory_order_relaxed);
  if (type != nullptr) *type = g_frame_type.load(std::memory_order_acquire);
  return 0;
}

int32_t ozm_set_video_frame_type(int32_t picture_width, int32_t decoder_frame_type) {
  int32_t type = decoder_frame_type;
  if (picture_width < 1024 && picture_width % 8 != 0) type = OZM_FRAME_TYPE_RGBA;
  g_frame_type.store(type, std::memory_order_release);
  return type;
}

int32_t ozm_get_last_error(void) {
  return g_last_error.load(std::memory_order_relaxed);
}

void ozm_set_last_error(int32_t error) {
  g_last_error.store(error, std::memory_order_relaxed);
}
