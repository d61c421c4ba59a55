// Fuzzes subtitle files: any bytes, converted to UTF-8 as a loaded file is, parsed as SRT,
// SSA/ASS, SMI and PSB, cut into pieces and queried at times; the time texts alone. The table
// must stay sorted, hold at most its capacity and give only texts it holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ozm_subtitle/ozm_subtitle.h"

namespace {
void check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  ozm_subtitle_parse_time(reinterpret_cast<const char *>(data), size < 64 ? size : 64);
  ozm_subtitle_parse_psb_time(reinterpret_cast<const char *>(data), size < 64 ? size : 64);
  std::string text;
  if (ozm_subtitle_to_utf8(data, size, &text) != 0) return 0;
  for (int32_t kind = OZM_SUBTITLE_SRT; kind <= OZM_SUBTITLE_PSB; ++kind) {
    ozm_subtitle_table *t = ozm_subtitle_table_create();
    if (t == nullptr) return 0;
    ozm_subtitle_parse(t, kind, text.data(), text.size());
    ozm_subtitle_split(t);
    check(t->count >= 0 && t->count <= OZM_SUBTITLE_MAX_ENTRIES);
    for (int32_t i = 1; i < t->count; ++i) check(t->entries[i - 1].start <= t->entries[i].start);
    for (int64_t ms :
         {int64_t(0), int64_t(1000), int64_t(3600000), int64_t(1) << 40, int64_t(500)}) {
      const char *shown = nullptr;
      int32_t answer = ozm_subtitle_get_text_at_time(t, ms * 1000, &shown);
      check(answer >= OZM_SUBTITLE_KEEP && answer <= OZM_SUBTITLE_SAME);
      if (shown != nullptr) check(std::strlen(shown) < text.size() + 1);
    }
    ozm_subtitle_close(t);
  }
  return 0;
}
