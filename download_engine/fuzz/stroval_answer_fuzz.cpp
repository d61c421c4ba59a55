// The portable-storage answer reader over every answer kind: the first byte picks the kind, the
// second how the answer arrives (plain, gzip'd, ciphered, both; a buffer or, for a listing, a
// file undone in place). A listing never keeps more entries than num_nodes or than the answer
// could hold; the texts stay within their bounds.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/qv_os.h"
#include "vzm/stroval/stroval_protocol.h"

namespace {

const int32_t kKinds[] = {SV_KIND_LIST,    SV_KIND_ADD,      SV_KIND_DELETE, SV_KIND_COPY,
                          SV_KIND_MOVE,    SV_KIND_MAKE_DIR, SV_KIND_LOGIN,  SV_KIND_LOGOUT,
                          SV_KIND_ACCOUNT, SV_KIND_QUERY,    SV_KIND_STAT,   SV_KIND_PLAY};
const char kCookie[] = "Cookie: sessionid=fuzz-key";

void check(const SV_ACTION &a, uint64_t size) {
  if (a._entries.size() > size / 16 + 1) abort();
  if (a._entries.size() > size_t(a._num_nodes)) abort();
  for (const SV_ENTRY &e : a._entries)
    if (e._name.size() > 511 || e._url.size() > 1023 || e._dcid.size() > 63 ||
        e._section.size() > 31 || e._thumbnail_url.size() > 255)
      abort();
  if (a._session_id.size() > 63 || a._cookie_value.size() > 511 || a._ref_page.size() > 1023 ||
      a._expire.size() > 31 || a._remote_path.size() > 1023 || a._url.size() > 1023)
    abort();
  if (a._stat._url.size() > 1023 || a._stat._dcid.size() > 63 ||
      a._stat._thumbnail_url.size() > 1023)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = vz_os_init() == 0;
  static char folder[64];
  if (!started || size < 2) return 0;
  if (folder[0] == '\0') {
    snprintf(folder, sizeof(folder), "/tmp/stroval_answer_fuzz_%d", getpid());
    mkdir(folder, 0700);
  }
  SV_ACTION a;
  a._kind = kKinds[data[0] % 12];
  a._zip = data[1] & 1;
  a._cookie_flag = (data[1] >> 1) & 1;
  a._cookie = kCookie;
  std::string body(reinterpret_cast<const char *>(data + 2), size - 2);
  if (a._kind != SV_KIND_LIST) {
    if (sv_parse_resp_buffer(body, &a) == 0) check(a, a._answer_bytes);
    return 0;
  }
  std::string path = std::string(folder) + "/answer.xml";
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  fwrite(body.data(), 1, body.size(), file);
  fclose(file);
  if (sv_parse_resp_list_xml_file(folder, path, &a) == 0) check(a, a._answer_bytes);
  unlink(path.c_str());
  return 0;
}
