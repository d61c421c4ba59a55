#include "ozm_decoder/flv_keyframes.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// AMF0 type markers the scan knows.
enum {
  AMF_NUMBER = 0,
  AMF_BOOLEAN = 1,
  AMF_STRING = 2,
  AMF_OBJECT = 3,
  AMF_MOVIECLIP = 4,
  AMF_ECMA_ARRAY = 8,
  AMF_STRICT_ARRAY = 10,
};

const size_t kMaxKeyLength = 253;

uint32_t be16(const uint8_t *p) {
  return uint32_t(p[0]) << 8 | p[1];
}
uint32_t be24(const uint8_t *p) {
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
uint32_t be32(const uint8_t *p) {
  return be24(p) << 8 | p[3];
}

double be_double(const uint8_t *p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | p[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Walks AMF0 values over [p, end). `done` ends the whole scan (an end marker, an over-long key,
// a value it cannot size, both arrays filled, or the end of the body).
struct Scan {
  const uint8_t *p;
  const uint8_t *end;
  flv_keyframe_table *table;
  bool done = false;

  size_t left() const { return size_t(end - p); }

  bool skip(size_t n) {
    if (left() < n) {
      done = true;
      return false;
    }
    p += n;
    return true;
  }

  void both_filled_check() {
    if (table->times_count > 0 && table->positions_count > 0) done = true;
  }

  // A strict array: a 32-bit count of 9-byte values (a type byte and a big-endian double).
  void strict_array(double *into, int32_t *count) {
    if (left() < 4) {
      done = true;
      return;
    }
    uint32_t n = be32(p);
    p += 4;
    for (uint32_t i = 0; i < n; ++i) {
      if (left() < 9) {
        done = true;
        return;
      }
      if (into != nullptr && *count < FLV_KEYFRAME_MAX) into[(*count)++] = be_double(p + 1);
      p += 9;
    }
    if (into != nullptr) both_filled_check();
  }

  // One named entry's value: key chooses where a strict array goes.
  void value(const uint8_t *key, size_t key_len) {
    if (left() < 1) {
      done = true;
      return;
    }
    uint8_t type = *p++;
    switch (type) {
      case AMF_NUMBER:
        skip(8);
        break;
      case AMF_BOOLEAN:
        skip(1);
        break;
      case AMF_STRING:
      case AMF_MOVIECLIP:
        if (left() < 2) {
          done = true;
          break;
        }
        skip(2 + be16(p));
        break;
      case AMF_OBJECT:
        object();
        break;
      case AMF_ECMA_ARRAY:
        ecma_array();
        break;
      case AMF_STRICT_ARRAY:
        if (key_len == 13 && std::memcmp(key, "filepositions", 13) == 0) {
          strict_array(table->positions, &table->positions_count);
        } else if (key_len == 5 && std::memcmp(key, "times", 5) == 0) {
          strict_array(table->times, &table->times_count);
        } else {
          strict_array(nullptr, nullptr);
        }
        break;
      default:
        done = true;  // a value the scan cannot size
        break;
    }
  }

  // A key: 16-bit length and the bytes. Returns false at an end marker (00 00 09) or on an end.
  bool key(const uint8_t **k, size_t *len) {
    if (left() < 2) {
      done = true;
      return false;
    }
    *len = be16(p);
    if (*len == 0 && left() >= 3 && p[2] == 9) {
      done = true;  // the end marker ends the scan
      return false;
    }
    if (*len > kMaxKeyLength || left() < 2 + *len) {
      done = true;
      return false;
    }
    *k = p + 2;
    p += 2 + *len;
    return true;
  }

  void object() {
    while (!done) {
      const uint8_t *k;
      size_t len;
      if (left() >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 9) {
        p += 3;  // the object's own end marker
        return;
      }
      if (!key(&k, &len)) return;
      value(k, len);
    }
  }

  void ecma_array() {
    if (left() < 4) {
      done = true;
      return;
    }
    uint32_t n = be32(p);
    p += 4;
    for (uint32_t i = 0; i < n && !done; ++i) {
      const uint8_t *k;
      size_t len;
      if (!key(&k, &len)) return;
      value(k, len);
    }
  }

  void run() {
    while (!done && p < end) value(nullptr, 0);
  }
};

}  // namespace

void flv_keyframe_table_clear(flv_keyframe_table *table) {
  std::free(table->times);
  std::free(table->positions);
  table->times = table->positions = nullptr;
  table->times_count = table->positions_count = table->count = 0;
}

int32_t flv_keyframes_read_script_tag(const uint8_t *body, size_t size, flv_keyframe_table *table) {
  table->times_count = table->positions_count = table->count = 0;
  if (table->times == nullptr)
    table->times = (double *)std::malloc(FLV_KEYFRAME_MAX * sizeof(double));
  if (table->positions == nullptr)
    table->positions = (double *)std::malloc(FLV_KEYFRAME_MAX * sizeof(double));
  if (table->times == nullptr || table->positions == nullptr) {
    flv_keyframe_table_clear(table);
    return -1;
  }
  Scan scan{body, body + size, table};
  scan.run();
  table->count =
      table->times_count < table->positions_count ? table->times_count : table->positions_count;
  if (table->count == 0) flv_keyframe_table_clear(table);
  return 0;
}

int32_t flv_is_header(const uint8_t *head, size_t size) {
  if (size < 9 || head[0] != 'F' || head[1] != 'L' || head[2] != 'V' || head[3] >= 5) return 0;
  uint32_t header_size = be32(head + 5);
  return header_size != 0 && (header_size >> 24) == 0 ? 1 : 0;
}

int32_t flv_keyframes_read_head(const uint8_t *head, size_t size, flv_keyframe_table *table) {
  if (!flv_is_header(head, size)) return 0;
  size_t at = be32(head + 5);
  // Each tag: the previous tag's size (4), type (1), body size (3), time (4), stream id (3), body.
  while (at <= size && size - at >= 4 + 11) {
    const uint8_t *tag = head + at + 4;
    uint8_t type = tag[0] & 0x1F;
    size_t body_size = be24(tag + 1);
    if (size - at - 15 < body_size) break;  // the rest of this tag was never read
    if (type == 18 && body_size >= 19) {
      if (flv_keyframes_read_script_tag(tag + 11, body_size, table) != 0) return -1;
    }
    at += 15 + body_size;
  }
  return 0;
}

int64_t flv_keyframe_time_ms(const flv_keyframe_table *table, int32_t i) {
  double ms = table->times[i] * 1000.0;
  if (!(ms > -9.0e18)) return ms != ms ? 0 : INT64_MIN;
  if (ms >= 9.0e18) return INT64_MAX;
  return int64_t(ms);
}

uint32_t flv_keyframe_position(const flv_keyframe_table *table, int32_t i) {
  double pos = table->positions[i];
  if (!(pos > 0)) return 0;
  if (pos >= 4294967295.0) return UINT32_MAX;
  return uint32_t(pos);
}

int32_t flv_keyframe_seek_position(const flv_keyframe_table *table, int64_t target_ms,
                                   int64_t *position) {
  const int32_t n = table->count;
  if (n <= 0 || table->times == nullptr || table->positions == nullptr || target_ms < 0) return 0;
  bool moved = false;
  int64_t at = 0;
  if (target_ms <= flv_keyframe_time_ms(table, 0)) {
    moved = true;
    at = flv_keyframe_position(table, 0);
  } else {
    // The key frame after the one whose span holds the target.
    for (int32_t i = 0; i + 1 < n; ++i) {
      if (flv_keyframe_time_ms(table, i) <= target_ms &&
          target_ms < flv_keyframe_time_ms(table, i + 1)) {
        moved = true;
        at = flv_keyframe_position(table, i + 1);
      }
    }
    if (target_ms > flv_keyframe_time_ms(table, n - 1)) {
      moved = true;
      at = flv_keyframe_position(table, n - 1);
    }
  }
  if (moved) *position = at;
  return moved ? 1 : 0;
}
