// The cloud client's answer reader over every answer kind: the first two bytes pick the kind,
// the request's facts (callback, video type, shot size, files asked) and how the answer arrives (a
// buffer, a file that must be gunzipped in place, or the bytes gzip-compressed into a file as the
// service sends them). A failed parse keeps no entries; a good one keeps no more entries than
// the answer could hold, every text terminated.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qv_gz.h"
#include "common/qv_os.h"
#include "vzm/farlo/farlo_protocol.h"

namespace {

const int32_t kKinds[] = {FARLO_KIND_TASK_LIST, FARLO_KIND_BT_FILE_LIST, FARLO_KIND_VOD_URL,
                          FARLO_KIND_SCREENSHOT};
const uint32_t kVideoTypes[] = {1, 2, 4, 3};

void check_text(const char *text, size_t size) {
  if (strnlen(text, size) == size) abort();
}

void check(const FARLO_ANSWER &a, uint64_t size) {
  if (a._error != 0) {
    if (!a._tasks.empty() || !a._bt_files.empty() || !a._play_files.empty() || !a._shots.empty())
      abort();
    return;
  }
  size_t entries = a._tasks.size() + a._bt_files.size() + a._play_files.size() + a._shots.size();
  if (entries > size / 7 + 1) abort();
  if (a._kind == FARLO_KIND_SCREENSHOT && a._list_made && a._shots.size() != a._files_asked)
    abort();
  for (const vzm_farlo_task_entry &e : a._tasks) {
    check_text(e._name, sizeof(e._name));
    check_text(e._url, sizeof(e._url));
    check_text(e._file_suffix, sizeof(e._file_suffix));
  }
  for (const vzm_farlo_bt_file_entry &e : a._bt_files) {
    check_text(e._name, sizeof(e._name));
    check_text(e._url, sizeof(e._url));
  }
  for (const vzm_farlo_play_file &e : a._play_files) check_text(e._url, sizeof(e._url));
  check_text(a._normal._url, sizeof(a._normal._url));
  check_text(a._high._url, sizeof(a._high._url));
  for (const FARLO_SHOT &s : a._shots)
    if (s._url.size() >= FARLO_URL_SIZE) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = vz_os_init() == 0;
  static char path[64];
  if (!started || size < 2) return 0;
  if (path[0] == '\0') snprintf(path, sizeof(path), "/tmp/cloud_answer_fuzz_%d.xml", getpid());
  const uint8_t pick = data[0];
  FARLO_ANSWER a;
  a._kind = kKinds[pick & 3];
  a._has_callback = (pick & 4) != 0;
  a._video_type = kVideoTypes[(pick >> 3) & 3];
  a._shot_size = (pick >> 5) & 1;
  a._files_asked = (data[1] & 15) + 1;
  a._status = 200;
  const char *body = reinterpret_cast<const char *>(data + 2);
  const size_t length = size - 2;
  const int mode = (data[1] >> 4) % 3;
  if (mode == 0) {
    farlo_parse_answer_buffer(body, length, &a);
    check(a, length);
    return 0;
  }
  std::string bytes(body, length);
  if (mode == 2) {
    std::vector<char> zipped(length + 64);
    uint32_t zipped_length = 0;
    if (qv_gz_encode_buffer(body, uint32_t(length), zipped.data(), uint32_t(zipped.size()),
                            &zipped_length) != 0)
      return 0;
    bytes.assign(zipped.data(), zipped_length);
  }
  FILE *file = fopen(path, "wb");
  if (file == nullptr) return 0;
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
  farlo_parse_answer_file(path, 1, &a);
  check(a, a._size);
  unlink(path);
  return 0;
}
