// Fuzzes the FLV key-frame reader: any script-data body, and any head of an FLV file, must be read
// inside its bytes, give a table whose count matches its arrays, and a seek position that is one
// of the table's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ozm_decoder/flv_keyframes.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void check_table(const flv_keyframe_table &t, const uint8_t *data, size_t size) {
  check(t.count >= 0 && t.count <= FLV_KEYFRAME_MAX);
  check((t.count == 0) == (t.times == nullptr) && (t.count == 0) == (t.positions == nullptr));
  if (t.count == 0) return;
  check(t.count <= t.times_count && t.count <= t.positions_count);
  int64_t target = 0;
  if (size >= 8) std::memcpy(&target, data, 8);
  int64_t pos = -1;
  for (int64_t ms : {target, int64_t(0), target / 1000, INT64_MAX, int64_t(-1)}) {
    if (flv_keyframe_seek_position(&t, ms, &pos)) {
      bool found = false;
      for (int32_t i = 0; i < t.count && !found; ++i) found = flv_keyframe_position(&t, i) == pos;
      check(found);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The bytes as one tag body, in a buffer of exactly their size.
  std::vector<uint8_t> body(data, data + size);
  flv_keyframe_table t;
  if (flv_keyframes_read_script_tag(body.data(), body.size(), &t) == 0) check_table(t, data, size);
  flv_keyframe_table_clear(&t);
  // The bytes behind an FLV header, as the head of a file.
  std::vector<uint8_t> head = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9};
  head.insert(head.end(), data, data + size);
  if (flv_keyframes_read_head(head.data(), head.size(), &t) == 0) check_table(t, data, size);
  flv_keyframe_table_clear(&t);
  return 0;
}
