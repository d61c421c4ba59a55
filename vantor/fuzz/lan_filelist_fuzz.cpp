// A PC's "filelist.xml": every entry handed on has a valid file name, a URL on the PC's own
// address, texts terminated within their fields, and a poster name only from a content id.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qv_os.h"
#include "interface/qv_file.h"
#include "video_lib_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = vz_os_init() == 0;
  if (!started) return 0;
  const uint32_t pc = 0x0100007F;  // 127.0.0.1
  int32_t total = 0;
  video_lib_parse_filelist(
      reinterpret_cast<const char *>(data), size, pc, &total, [&](const video_lib_list_entry &e) {
        if (strnlen(e.name, sizeof(e.name)) == sizeof(e.name)) abort();
        if (strnlen(e.url, sizeof(e.url)) == sizeof(e.url)) abort();
        if (strnlen(e.cid, sizeof(e.cid)) == sizeof(e.cid)) abort();
        if (qv_is_file_name_valid(e.name) != 1) abort();
        if (video_lib_file_url_ok(e.url, pc) != 1) abort();
        std::string poster = video_lib_poster_name(e.cid, e.size);
        if (!poster.empty() && (poster.find('/') != std::string::npos || poster.find("..") == 0))
          abort();
      });
  return 0;
}
