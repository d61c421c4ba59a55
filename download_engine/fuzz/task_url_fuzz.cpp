// Fuzzes a task's URL intake: the unwrapping of "quorvan://" links and the recognition of
// play-server URLs, and the re-encodings tried when the server hub does not know a URL. Every
// answer must be one of the intake's codes, every output terminated inside its buffer, a link
// wrapped around a URL must unwrap to that URL and be taken as the URL itself is, and the
// re-encoding stages must only move forward and end within five steps.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base64.h"
#include "common/qv_url.h"
#include "interface/qv_file.h"
#include "p2sp_download/p2sp_task.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

struct Taken {
  int32_t ret;
  char url[PT_URL_SIZE + 1];
  uint8_t cid[20];
  uint8_t gcid[20];
  uint64_t size;
  char name[QV_URL_FILE_NAME_SIZE];
};

Taken take(const std::string &text) {
  Taken t{};
  memset(t.url, 'x', sizeof t.url);
  t.ret = pt_take_url(text.c_str(), static_cast<uint32_t>(text.size()), t.url, t.cid, t.gcid,
                      &t.size, t.name);
  check(t.ret == 0 || t.ret == 1 || t.ret == PT_ERR_BAD_URL);
  if (t.ret != PT_ERR_BAD_URL) {
    check(memchr(t.url, '\0', PT_URL_SIZE) != nullptr);
    if (t.ret == 1) {
      check(memchr(t.name, '\0', sizeof t.name) != nullptr);
      check(qv_is_file_name_valid(t.name) == 1);
    }
  }
  return t;
}

std::string wrap(const std::string &url) {
  std::string inner = "<<" + url + ">>";
  std::string out(QV_BASE64_ENCODED_SIZE(inner.size()), '\0');
  qv_base64_encode(inner.data(), static_cast<int32_t>(inner.size()), out.data());
  out.resize(strlen(out.c_str()));
  return std::string(PT_WRAPPED_SCHEME) + out + "/";  // links end in "/"
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size >= PT_URL_SIZE) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  Taken plain = take(text);

  // A URL without NUL that is not itself a link, wrapped, comes back as it was.
  if (plain.ret != PT_ERR_BAD_URL && text.find('\0') == std::string::npos &&
      text.compare(0, strlen(PT_WRAPPED_SCHEME), PT_WRAPPED_SCHEME) != 0) {
    std::string link = wrap(text);
    if (link.size() < PT_URL_SIZE) {
      Taken unwrapped = take(link);
      check(unwrapped.ret == plain.ret);
      check(strcmp(unwrapped.url, plain.url) == 0);
      if (plain.ret == 1) {
        check(memcmp(unwrapped.cid, plain.cid, 20) == 0);
        check(memcmp(unwrapped.gcid, plain.gcid, 20) == 0);
        check(unwrapped.size == plain.size);
      }
    }
  }

  // The hub's re-encodings of the URL.
  if (text.find('\0') == std::string::npos) {
    uint32_t stage = 0;
    for (int step = 0; step < 6; ++step) {
      char out[PT_URL_SIZE + 1];
      memset(out, 'x', sizeof out);
      uint32_t before = stage;
      int32_t ret = pt_convert_url_format(&stage, text.c_str(), out);
      check(stage > before || stage == 5);
      check(stage <= 5);
      if (ret != 0) {
        check(ret == PT_ERR_CONVERT_URL);
        break;
      }
      check(memchr(out, '\0', PT_URL_SIZE) != nullptr && out[0] != '\0');
      check(step < 5);
    }
  }
  return 0;
}
