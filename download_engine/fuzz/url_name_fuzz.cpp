// Names from URLs over random input: every name that comes out of the URL derivation (plain,
// ed2k and "quorvan://" links, the latter with random payloads) is a valid path component of
// at most 503 bytes, and the manager's call agrees with the derivation. The manager's call
// answers only while the manager runs, so the harness starts it once, in a folder of its own,
// and stops it at exit.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base64.h"
#include "interface/qv_file.h"
#include "vzm/vz_interface/vz_url_file_name.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_common/wz_utility.h"

namespace {

void check(const std::string &url) {
  const char *name = wz_get_file_name_from_url(url.data(), static_cast<uint32_t>(url.size()));
  if (name != nullptr && (qv_is_file_name_valid(name) != 1 || strlen(name) > WZ_NAME_MAX_LEN)) {
    abort();
  }
  const std::string kept = name != nullptr ? name : "";
  char out[WZ_NAME_BUFFER_SIZE];
  uint32_t length = sizeof out;
  uint64_t size = 0;
  const int32_t ret = vzm_get_file_name_and_size_from_url(
      url.data(), static_cast<uint32_t>(url.size()), out, &length, &size);
  if (url.empty()) return;
  if ((ret == 0 || ret == WZ_ERR_EMPTY_FILE) != (name != nullptr)) abort();
  if (name != nullptr && (kept != out || length != kept.size())) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static char dir[] = "/tmp/url_name_fuzz_XXXXXX";
  if (mkdtemp(dir) == nullptr || vzm_init(dir, static_cast<uint32_t>(strlen(dir))) != 0) {
    abort();
  }
  // libFuzzer ends with exit(): the manager's thread is stopped before the statics go.
  atexit([] { vzm_uninit(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1100) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  check(text);
  check("http://" + text);
  check("ed2k://|file|" + text);
  // The same bytes as a "quorvan://" payload.
  if (size < 700) {
    std::string encoded(QV_BASE64_ENCODED_SIZE(size), '\0');
    qv_base64_encode(data, static_cast<int32_t>(size), encoded.data());
    encoded.resize(strlen(encoded.c_str()));
    check("quorvan://" + encoded);
    char url[WZ_URL_MAX_LEN + 1];
    const std::string link = "quorvan://" + encoded;
    const int32_t n =
        wz_decode_quorvan_url(link.data(), static_cast<uint32_t>(link.size()), url, sizeof url);
    if (n >= 0 && (size < 5 || static_cast<size_t>(n) > size - 4)) abort();
  }
  char decoded[WZ_NAME_BUFFER_SIZE];
  if (size < sizeof decoded) {
    const std::string terminated(text.c_str());
    if (wz_decode_ex(terminated.c_str(), decoded, sizeof decoded) > static_cast<int32_t>(size)) {
      abort();
    }
  }
  return 0;
}
