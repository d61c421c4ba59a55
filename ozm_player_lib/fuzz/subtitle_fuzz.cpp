// Fuzzes the subtitle texts: SSA/ASS and plain-text packets of any bytes give a text (or none)
// whose length is right and which holds no markup the rules remove.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ozm_decoder/ffmpeg_dec.h"

namespace {
void check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> packet(data, data + size);
  int32_t length = -1;
  if (char *text = subtitle_ssa_text(packet.data(), int32_t(packet.size()), &length)) {
    check(length >= 0 && std::strlen(text) == size_t(length));
    check(std::strchr(text, '{') == nullptr);  // override blocks are removed
    delete[] text;
  }
  if (char *text = subtitle_plain_text(packet.data(), int32_t(packet.size()), &length)) {
    check(std::strlen(text) == size_t(length) && size_t(length) <= size);
    check(std::strchr(text, '<') == nullptr);
    delete[] text;
  }
  return 0;
}
