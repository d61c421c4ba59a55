/*
 * Gives the player small process-wide services: sleeping, the video frame type, the last error,
 * device facts and the home folder. The frame type and last error are lone atomics, while the home
 * folder and the test version text sit behind mutexes. Device facts are read from the system once,
 * on first use, and a test value, when set, takes their place on every later call. The version
 * text and its comparison decide elsewhere which decoder set is installed.
 */
#include "ozm_base/ozm_base.h"

#include <errno.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "common/settings.h"
#include "interface/qv_device.h"

namespace {
// 0 (an RGBA layout to the video window) until a stream is opened.
std::atomic<int32_t> g_frame_type{0};
std::atomic<int32_t> g_last_error{0};
}  // namespace

int32_t ozm_sleep(uint32_t microseconds) {
  struct timespec left;
  left.tv_sec = microseconds / 1000000u;
  // The remainder is below 1000000, so the nanoseconds stay under the one second that nanosleep
  // accepts: 1500000 gives 1 s and 500000000 ns.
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
  // The acquire load pairs with the release store in ozm_set_video_frame_type. A null type still
  // clears the last error.
  if (type != nullptr) *type = g_frame_type.load(std::memory_order_acquire);
  return 0;
}

int32_t ozm_set_video_frame_type(int32_t picture_width, int32_t decoder_frame_type) {
  int32_t type = decoder_frame_type;
  // Width 854 leaves 6 over and becomes RGBA; 856 is 107 * 8 and keeps the decoder's type, as does
  // 1366, being 1024 or wider.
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

namespace {
std::atomic<int32_t> g_test_cpu_count{0};
std::atomic<int32_t> g_test_screen_width{0};
std::mutex g_test_os_lock;
std::string g_test_os_version;

int32_t read_cpu_count() {
  long n = sysconf(_SC_NPROCESSORS_CONF);
  // A failed sysconf gives -1 and counts as one processor.
  return n < 1 ? 1 : int32_t(n > 1024 ? 1024 : n);
}

std::string read_os_version() {
  struct utsname u;
  if (uname(&u) != 0) return "0";
  return u.release;
}

// Reads the number at the front of *p, then moves *p past this part and its '.'.
long next_version_number(const char **p) {
  long value = 0;
  const char *s = *p;
  while (*s >= '0' && *s <= '9') {
    // Growth stops at nine digits, so the value fits a 32-bit long; further digits are still
    // consumed.
    if (value < 100000000) value = value * 10 + (*s - '0');
    ++s;
  }
  while (*s != '\0' && *s != '.') ++s;
  // The end of the text is never passed, so an exhausted version keeps yielding 0.
  if (*s == '.') ++s;
  *p = s;
  return value;
}
}  // namespace

int32_t ozm_get_cpu_count(void) {
  static const int32_t count = read_cpu_count();
  int32_t forced = g_test_cpu_count.load(std::memory_order_acquire);
  return forced > 0 ? forced : count;
}

const char *ozm_get_os_version(void) {
  static const std::string version = read_os_version();
  std::lock_guard<std::mutex> lock(g_test_os_lock);
  if (!g_test_os_version.empty()) return g_test_os_version.c_str();
  // The versions from 4.1 on choose the section decoding path, which exists for a hardware
  // decoder this system lacks: unless the setting asks for it, the version reported stays below.
  int32_t section_path = 0;
  // A setting that cannot be read counts as off.
  if (settings_get_bool_item("player.section_path", &section_path) != 0) section_path = 0;
  return section_path != 0 ? version.c_str() : "4.0";
}

int32_t ozm_get_screen_width(void) {
  static const int32_t width = [] {
    int32_t w = 0, h = 0;
    qv_get_screen_size(&w, &h);
    return w < h ? w : h;
  }();
  int32_t forced = g_test_screen_width.load(std::memory_order_acquire);
  return forced > 0 ? forced : width;
}

int32_t ozm_version_cmp(const char *a, const char *b) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  // Runs until both texts end: "4.1" equals "4.1.0", and "4.10" is above "4.9" because parts
  // compare as numbers.
  while (*a != '\0' || *b != '\0') {
    long x = next_version_number(&a);
    long y = next_version_number(&b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void ozm_set_device_facts_for_test(int32_t cpu_count, int32_t screen_width,
                                   const char *os_version) {
  g_test_cpu_count.store(cpu_count, std::memory_order_release);
  g_test_screen_width.store(screen_width, std::memory_order_release);
  std::lock_guard<std::mutex> lock(g_test_os_lock);
  g_test_os_version = os_version != nullptr ? os_version : "";
}

namespace {
std::mutex g_home_lock;
char g_home[4096];
}  // namespace

const char *ozm_getcwd(void) {
  std::lock_guard<std::mutex> lock(g_home_lock);
  if (g_home[0] == '\0') {
    // The size held back by one leaves room for the "/" added below.
    if (getcwd(g_home, sizeof g_home - 1) == nullptr) std::strcpy(g_home, ".");
    size_t n = std::strlen(g_home);
    if (n == 0 || g_home[n - 1] != '/') std::strcat(g_home, "/");
  }
  return g_home;
}

void ozm_set_home_folder(const char *folder) {
  if (folder == nullptr || folder[0] == '\0') return;
  size_t n = std::strlen(folder);
  // Needs room for the "/" and the terminator; a longer folder leaves the current one in place.
  if (n + 2 > sizeof g_home) return;
  std::lock_guard<std::mutex> lock(g_home_lock);
  std::memcpy(g_home, folder, n + 1);
  if (g_home[n - 1] != '/') std::strcat(g_home, "/");
}
