// RealMedia heads: the file header, then PROP, CONT and MDPR chunks up to DATA, big-endian.
#include <cstring>

#include "index_parser/index_parser.h"
#include "index_parser/index_parser_internal.h"

namespace {

struct RmHeaders {
  bool prop_seen = false;
  uint32_t avg_bit_rate = 0;
  uint32_t index_offset = 0;
};

constexpr uint32_t fourcc(const char (&id)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(id[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(id[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(id[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(id[3]));
}

// A text of a u8 or u16 length and its bytes.
int32_t skip_text8(BUFFER_READER *r) {
  uint8_t n = 0;
  int32_t ret = buffer_read_uint8(r, &n);
  return ret != QV_SUCCESS ? ret : skip_bytes(r, n);
}

int32_t skip_text16(BUFFER_READER *r) {
  uint16_t n = 0;
  int32_t ret = buffer_read_uint16_be(r, &n);
  return ret != QV_SUCCESS ? ret : skip_bytes(r, n);
}

// Returns 0 when the PROP chunk was read whole, else the failing read's code.
int32_t read_prop(BUFFER_READER *r, RmHeaders *h) {
  uint32_t words[9];
  for (uint32_t &w : words) {
    int32_t ret = buffer_read_uint32_be(r, &w);
    if (ret != QV_SUCCESS) return ret;
  }
  uint16_t streams = 0, flags = 0;
  int32_t ret = buffer_read_uint16_be(r, &streams);
  if (ret == QV_SUCCESS) ret = buffer_read_uint16_be(r, &flags);
  if (ret != QV_SUCCESS) return ret;
  h->avg_bit_rate = words[1];
  h->index_offset = words[7];
  h->prop_seen = true;
  return QV_SUCCESS;
}

int32_t read_cont(BUFFER_READER *r) {
  for (int i = 0; i < 4; ++i) {
    int32_t ret = skip_text16(r);
    if (ret != QV_SUCCESS) return ret;
  }
  return QV_SUCCESS;
}

int32_t read_mdpr(BUFFER_READER *r) {
  int32_t ret = skip_bytes(r, 2 + 7 * 4);      // stream number, bit rates, sizes and times
  if (ret == QV_SUCCESS) ret = skip_text8(r);  // stream name
  if (ret == QV_SUCCESS) ret = skip_text8(r);  // MIME type
  uint32_t length = 0;
  if (ret == QV_SUCCESS) ret = buffer_read_uint32_be(r, &length);
  if (ret == QV_SUCCESS) ret = skip_bytes(r, length);  // type-specific data
  return ret;
}

int32_t rmff_read_headers(BUFFER_READER *r, RmHeaders *h) {
  uint32_t object_id = 0, size = 0, file_version = 0, header_count = 0;
  uint16_t version = 0;
  int32_t ret = buffer_read_uint32_be(r, &object_id);
  if (ret == QV_SUCCESS) ret = buffer_read_uint32_be(r, &size);
  if (ret == QV_SUCCESS) ret = buffer_read_uint16_be(r, &version);
  if (ret == QV_SUCCESS) ret = buffer_read_uint32_be(r, &file_version);
  if (ret == QV_SUCCESS) ret = buffer_read_uint32_be(r, &header_count);
  if (ret != QV_SUCCESS) return ret;
  // Chunks follow one another; their size fields are not used to skip.
  for (;;) {
    uint32_t id = 0, chunk_size = 0;
    uint16_t chunk_version = 0;
    if (buffer_read_uint32_be(r, &id) != QV_SUCCESS ||
        buffer_read_uint32_be(r, &chunk_size) != QV_SUCCESS ||
        buffer_read_uint16_be(r, &chunk_version) != QV_SUCCESS) {
      break;
    }
    if (id == fourcc("PROP")) {
      if (read_prop(r, h) != QV_SUCCESS) break;
    } else if (id == fourcc("CONT")) {
      ret = read_cont(r);
      if (ret != QV_SUCCESS) return ret;
    } else if (id == fourcc("MDPR")) {
      ret = read_mdpr(r);
      if (ret != QV_SUCCESS) return ret;
    } else if (id == fourcc("DATA")) {
      uint32_t packets = 0;
      buffer_read_uint32_be(r, &packets);
      break;
    } else {
      return IP_ERR_NO_PROP;
    }
  }
  return h->prop_seen ? QV_SUCCESS : IP_ERR_NO_PROP;
}

}  // namespace

int32_t ip_get_index_range_list_rmvb_by_file_head(const char *head, uint32_t head_length,
                                                  uint64_t file_size, RANGE_LIST *index_ranges,
                                                  uint32_t *bit_rate) {
  BUFFER_READER reader;
  ip_buffer_reader_init(&reader, head, head_length);
  RmHeaders h;
  int32_t ret = rmff_read_headers(&reader, &h);
  if (ret != QV_SUCCESS) return ret;
  *bit_rate = h.avg_bit_rate;
  // An index offset of 0 says the file has no index: there is nothing to fetch first.
  if (h.index_offset == 0 || h.index_offset >= file_size) return QV_SUCCESS;
  return ip_add_index_range(index_ranges, h.index_offset, file_size - h.index_offset, file_size);
}
