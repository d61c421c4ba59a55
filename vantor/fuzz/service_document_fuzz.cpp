// The app services' documents: the settings document, the host table and the version answer,
// fed as buffers (and the version answer also as a file). Every parse must end with a status,
// leave each field inside its bounds, and clean without a fault or a leak.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_setting.h"
#include "common/qv_os.h"
#include "update_version.h"

namespace {

void check_settings(const uint8_t *data, size_t size) {
  AppSetting s{};
  AppSettingProcessValues v{-1, 0, 0, 0};
  app_setting_parse_buffer(reinterpret_cast<const char *>(data), int32_t(size), &s, &v);
  // URLs stay terminated inside their fields; a kept span is below 1,000; no speed of 0.
  if (strnlen(s.loading_bg, sizeof s.loading_bg) >= sizeof s.loading_bg - 1) abort();
  if (strnlen(s.loading_gif_url, sizeof s.loading_gif_url) >= sizeof s.loading_gif_url - 1) abort();
  if (s.play_video_ads_span >= 1000) abort();
  if (v.download_speed == 0) abort();
}

void count_pair(void *user, const HostTablePair *p) {
  if (strnlen(p->name, sizeof p->name) >= sizeof p->name) abort();
  if (strnlen(p->address, sizeof p->address) >= sizeof p->address) abort();
  host_table_pair_is_usable(p);
  ++*static_cast<int *>(user);
}

void check_version(const uint8_t *data, size_t size, const char *path) {
  VersionRecord r{};
  if (path != nullptr)
    update_version_parse_file(path, &r);
  else
    update_version_parse_buffer(reinterpret_cast<const char *>(data), int32_t(size), &r);
  update_version_record_clean(&r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = vz_os_init() == 0;
  static char path[64];
  if (!started || size == 0) return 0;
  if (path[0] == '\0')
    std::snprintf(path, sizeof(path), "/tmp/vantor_service_fuzz_%d.xml", getpid());
  const uint8_t *body = data + 1;
  size_t length = size - 1;
  switch (data[0] % 3) {
    case 0:
      check_settings(body, length);
      break;
    case 1: {
      int pairs = 0;
      host_table_parse_buffer(reinterpret_cast<const char *>(body), int32_t(length), count_pair,
                              &pairs);
      break;
    }
    default:
      check_version(body, length, nullptr);
      if (FILE *f = std::fopen(path, "wb")) {
        std::fwrite(body, 1, length, f);
        std::fclose(f);
        check_version(nullptr, 0, path);
      }
  }
  return 0;
}
