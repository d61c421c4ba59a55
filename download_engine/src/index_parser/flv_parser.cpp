// FLV heads: the file header, the first tag's header and its AMF0 script payload (onMetaData),
// from which the audio and video data rates give the bit rate.
#include <strings.h>

#include <cmath>
#include <cstring>

#include "index_parser/index_parser.h"
#include "index_parser/index_parser_internal.h"

namespace {

constexpr uint32_t kFileHeaderBytes = 9;  // signature, version, flags, header size
constexpr uint32_t kTagHeaderBytes = 11;
constexpr uint32_t kMaxNameBytes = 255;
constexpr int kMaxDepth = 64;

enum AmfMarker : uint8_t {
  kNumber = 0,
  kBoolean = 1,
  kString = 2,
  kObject = 3,
  kMovieClip = 4,
  kNull = 5,
  kUndefined = 6,
  kReference = 7,
  kEcmaArray = 8,
  kObjectEnd = 9,
  kStrictArray = 10,
  kDate = 11,
  kLongString = 12,
};

// What the script tells; only the two data rates leave the parser.
struct FlvMeta {
  int64_t audiodatarate = 0;
  int64_t videodatarate = 0;
  int64_t numbers[19] = {};
  int32_t booleans[7] = {};
  uint32_t filepositions_count = 0;
};

const char *const kNumberNames[19] = {"audiocodecid",
                                      "audiosamplerate",
                                      "audiodatarate",
                                      "audiosamplesize",
                                      "audiodelay",
                                      "videocodecid",
                                      "framerate",
                                      "videodatarate",
                                      "height",
                                      "width",
                                      "datasize",
                                      "audiosize",
                                      "videosize",
                                      "filesize",
                                      "lasttimestamp",
                                      "lastvideoframetimestamp",
                                      "lastkeyframetimestamp",
                                      "lastkeyframelocation",
                                      "duration"};
const char *const kBooleanNames[7] = {"hasKeyframes", "hasVideo",     "hasAudio", "hasMetadata",
                                      "hasCuePoints", "canSeekToEnd", "stereo"};

// A cursor that never leaves the tag's payload.
struct Script {
  const uint8_t *p;
  const uint8_t *end;
  bool take(uint64_t n, const uint8_t **out) {
    if (n > static_cast<uint64_t>(end - p)) return false;
    if (out != nullptr) *out = p;
    p += n;
    return true;
  }
  bool u8(uint8_t *v) {
    const uint8_t *b;
    if (!take(1, &b)) return false;
    *v = b[0];
    return true;
  }
  bool u16(uint16_t *v) {
    const uint8_t *b;
    if (!take(2, &b)) return false;
    *v = rmff_get_uint16_be(b);
    return true;
  }
  bool u32(uint32_t *v) {
    const uint8_t *b;
    if (!take(4, &b)) return false;
    *v = rmff_get_uint32_be(b);
    return true;
  }
  bool number(double *v) {
    const uint8_t *b;
    if (!take(8, &b)) return false;
    uint64_t bits =
        (static_cast<uint64_t>(rmff_get_uint32_be(b)) << 32) | rmff_get_uint32_be(b + 4);
    memcpy(v, &bits, sizeof bits);
    return true;
  }
  // The end marker 0x000009 at the cursor (consumed when there).
  bool object_end() {
    if (end - p >= 3 && p[0] == 0 && p[1] == 0 && p[2] == kObjectEnd) {
      p += 3;
      return true;
    }
    return false;
  }
};

// A double as a 64-bit integer, fractions dropped; NaN, infinities and values beyond 64 bits
// count as 0.
int64_t to_int64(double v) {
  if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return 0;
  return static_cast<int64_t>(v);
}

void record_number(FlvMeta *meta, const char *name, double value) {
  for (size_t i = 0; i < 19; ++i) {
    if (strcasecmp(name, kNumberNames[i]) == 0) {
      meta->numbers[i] = to_int64(value);
      if (i == 2) meta->audiodatarate = meta->numbers[i];
      if (i == 7) meta->videodatarate = meta->numbers[i];
      return;
    }
  }
}

void record_boolean(FlvMeta *meta, const char *name, uint8_t value) {
  for (size_t i = 0; i < 7; ++i) {
    if (strcasecmp(name, kBooleanNames[i]) == 0) meta->booleans[i] = value != 0;
  }
}

// A name of a u16 length; names longer than 255 bytes come back empty (they match nothing).
bool read_name(Script *s, char *name) {
  uint16_t length = 0;
  const uint8_t *bytes;
  if (!s->u16(&length) || !s->take(length, &bytes)) return false;
  if (length > kMaxNameBytes) {
    name[0] = '\0';
  } else {
    memcpy(name, bytes, length);
    name[length] = '\0';
  }
  return true;
}

bool read_value(Script *s, FlvMeta *meta, const char *name, int depth);

// Pairs of name and value up to the end marker, at most count pairs when count is given.
bool read_pairs(Script *s, FlvMeta *meta, int depth, bool counted, uint32_t count) {
  char name[kMaxNameBytes + 1];
  for (uint32_t i = 0; !counted || i < count; ++i) {
    if (s->object_end()) return true;
    if (!read_name(s, name) || !read_value(s, meta, name, depth)) return false;
  }
  s->object_end();
  return true;
}

// One value; false ends the walk (the end marker, an unknown marker, or bytes missing).
bool read_value(Script *s, FlvMeta *meta, const char *name, int depth) {
  if (depth > kMaxDepth) return false;
  uint8_t marker = 0;
  if (!s->u8(&marker)) return false;
  switch (marker) {
    case kNumber: {
      double v = 0;
      if (!s->number(&v)) return false;
      record_number(meta, name, v);
      return true;
    }
    case kBoolean: {
      uint8_t v = 0;
      if (!s->u8(&v)) return false;
      record_boolean(meta, name, v);
      return true;
    }
    case kString:
    case kMovieClip: {
      uint16_t length = 0;
      return s->u16(&length) && s->take(length, nullptr);
    }
    case kLongString: {
      uint32_t length = 0;
      return s->u32(&length) && s->take(length, nullptr);
    }
    case kObject:
      return read_pairs(s, meta, depth + 1, false, 0);
    case kEcmaArray: {
      uint32_t count = 0;
      if (!s->u32(&count)) return false;
      return read_pairs(s, meta, depth + 1, count != 0, count);
    }
    case kStrictArray: {
      uint32_t count = 0;
      if (!s->u32(&count)) return false;
      if (strcasecmp(name, "filepositions") == 0) meta->filepositions_count = count;
      for (uint32_t i = 0; i < count; ++i) {
        if (!read_value(s, meta, "", depth + 1)) return false;
      }
      return true;
    }
    case kDate:
      return s->take(10, nullptr);
    case kNull:
    case kUndefined:
    case kReference:
      return true;
    default:
      return false;
  }
}

void read_flvscript_variables(const uint8_t *payload, uint64_t length, FlvMeta *meta) {
  Script s{payload, payload + length};
  while (read_value(&s, meta, "", 0)) {
  }
}

}  // namespace

int32_t ip_get_index_range_list_flv_by_file_head(const char *head, uint32_t head_length,
                                                 uint64_t file_size, RANGE_LIST *index_ranges,
                                                 uint32_t *bit_rate, uint32_t *second_word) {
  const uint8_t *h = reinterpret_cast<const uint8_t *>(head);
  *second_word = 0;
  *bit_rate = 0;
  if (h == nullptr || head_length < kFileHeaderBytes) return IP_ERR_HEAD_TOO_SHORT;
  // The header size moves the parser to the previous-tag size and the first tag's header.
  uint64_t header_size = rmff_get_uint32_be(h + 5);
  uint64_t tag = header_size + 4;
  if (tag + kTagHeaderBytes > head_length) return IP_ERR_HEAD_TOO_SHORT;
  uint32_t data_size = (static_cast<uint32_t>(h[tag + 1]) << 16) |
                       (static_cast<uint32_t>(h[tag + 2]) << 8) | h[tag + 3];
  uint64_t payload = tag + kTagHeaderBytes;  // byte 24 with the usual 9-byte header
  int32_t ret = ip_add_index_range(index_ranges, payload, data_size, file_size);
  if (ret != QV_SUCCESS) return ret;
  if (payload + data_size > head_length) return IP_ERR_HEAD_TOO_SHORT;
  FlvMeta meta;
  read_flvscript_variables(h + payload, data_size, &meta);
  // Rates in kbit/s; a total that is negative or beyond 32 bits of bits per second counts as
  // not found.
  int64_t a = meta.audiodatarate, v = meta.videodatarate;
  bool overflow = (v > 0 && a > INT64_MAX - v) || (v < 0 && a < INT64_MIN - v);
  int64_t kbits = overflow ? -1 : a + v;
  if (kbits >= 0 && kbits <= static_cast<int64_t>(UINT32_MAX / 1024))
    *bit_rate = static_cast<uint32_t>(kbits) * 1024;
  return QV_SUCCESS;
}
