// Streaming names over random input: a LAN-share URL either gives a 40-digit content id and a
// size or is refused, never reading past the text; a pseudo-URL with a token nobody registered
// opens nothing (no memory address is read back from the text).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ozm_io/netdownload.h"
#include "ozm_io/ozm_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string tail(reinterpret_cast<const char *>(data), size);
  for (const std::string &prefix :
       {std::string(ND_LAN_PREFIX) + "1:1562/", std::string(ND_LAN_PREFIX), std::string()}) {
    // Exactly the text's bytes on the heap: an overrun is seen by the sanitizer.
    const std::string url = prefix + tail;
    char *text = static_cast<char *>(malloc(url.size() + 1));
    memcpy(text, url.c_str(), url.size() + 1);
    char cid[41] = {};
    uint64_t value = 0;
    const int32_t ret = netdownload_parse_lan_url(text, cid, &value);
    if (ret == 1) {
      if (strlen(cid) != 40) abort();
      for (int i = 0; i < 40; ++i)
        if (!isxdigit(static_cast<unsigned char>(cid[i]))) abort();
    } else if (ret != 0 && ret != -1) {
      abort();
    }
    free(text);
  }
  // The network branch is not made usable here: only the name's parsing runs, and no token was
  // registered, so every pseudo-URL must fail to open.
  const std::string pseudo = std::string(IO_PSEUDO_URL_PREFIX) + tail;
  if (io_open(pseudo.c_str()) != nullptr) abort();
  return 0;
}
