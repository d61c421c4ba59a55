// ASF (Windows Media) heads: the Header Object, then its objects up to the Data Object,
// little-endian, each named by its GUID.
#include "index_parser/index_parser.h"
#include "index_parser/index_parser_internal.h"

namespace {

// GUIDs as they lie in the file.
constexpr uint8_t kHeaderObject[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                       0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t kFilePropertiesObject[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                               0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr uint8_t kDataObject[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                     0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint64_t kObjectHeaderSize = 24;  // GUID and size

// Filled during one walk of the head. Fields stay zero until their object is met, and file_size is
// the size the file states about itself, not the caller's.
struct AsfHeaders {
  uint64_t file_size = 0;
  uint32_t max_bit_rate = 0;
  uint64_t file_properties_position = 0;
  uint64_t data_position = 0;
  uint64_t data_size = 0;
};

int32_t read_guid(BUFFER_READER *r, uint8_t *guid) {
  return r->_read(r, guid, 16) == QV_SUCCESS ? QV_SUCCESS : IP_ERR_SHORT;
}

// Reads the 80 bytes that follow the object's 24-byte header (16 + 8 + 5 × 8 + 4 × 4). The walk
// then resumes right after them without using the object's size.
int32_t read_file_properties(BUFFER_READER *r, AsfHeaders *h) {
  uint8_t file_id[16];
  uint64_t dates[5];  // creation date, data packets, play and send durations, preroll
  uint32_t words[4];  // flags, minimum and maximum packet sizes, maximum bit rate
  int32_t ret = read_guid(r, file_id);
  if (ret == QV_SUCCESS) ret = buffer_read_uint64_le(r, &h->file_size);
  // The first failure stays in ret and turns the remaining reads into no-ops, so one check at the
  // end is enough.
  for (uint64_t &d : dates) {
    if (ret == QV_SUCCESS) ret = buffer_read_uint64_le(r, &d);
  }
  for (uint32_t &w : words) {
    if (ret == QV_SUCCESS) ret = buffer_read_uint32_le(r, &w);
  }
  if (ret == QV_SUCCESS) h->max_bit_rate = words[3];
  return ret;
}

// Succeeds only by reaching the Data Object; the header's size and object count are read just to
// advance past them.
int32_t asf_read_header(BUFFER_READER *r, AsfHeaders *h) {
  uint8_t guid[16];
  if (read_guid(r, guid) != QV_SUCCESS || ip_memcmp(guid, kHeaderObject, 16) != 0)
    return IP_ERR_BAD_HEAD;
  uint64_t header_size = 0;
  uint32_t object_count = 0;
  int32_t ret = buffer_read_uint64_le(r, &header_size);
  if (ret == QV_SUCCESS) ret = buffer_read_uint32_le(r, &object_count);
  if (ret == QV_SUCCESS) ret = skip_bytes(r, 2);
  if (ret != QV_SUCCESS) return ret;
  for (;;) {
    if (r->_position > static_cast<uint64_t>(INT64_MAX)) return IP_ERR_BAD_HEAD;
    // Taken before the GUID is read, so it marks the object's first byte.
    uint64_t position = r->_position;
    uint64_t size = 0;
    ret = read_guid(r, guid);
    if (ret == QV_SUCCESS) ret = buffer_read_uint64_le(r, &size);
    if (ret != QV_SUCCESS) return ret;
    if (ip_memcmp(guid, kFilePropertiesObject, 16) == 0) {
      h->file_properties_position = position;
      ret = read_file_properties(r, h);
      if (ret != QV_SUCCESS) return ret;
    } else if (ip_memcmp(guid, kDataObject, 16) == 0) {
      // The stored size counts from the object's first byte, so position plus size is where the
      // data ends. The 26 bytes read next must also lie within the head.
      h->data_position = position;
      h->data_size = size;
      uint8_t file_id[16];
      uint64_t packets = 0;
      uint16_t reserved = 0;
      ret = read_guid(r, file_id);
      if (ret == QV_SUCCESS) ret = buffer_read_uint64_le(r, &packets);
      if (ret == QV_SUCCESS) ret = buffer_read_uint16_le(r, &reserved);
      return ret;
    } else {
      // An object smaller than its own header would move the walk back or nowhere.
      if (size < kObjectHeaderSize) return IP_ERR_SHORT;
      // The size includes the 24 bytes already read: an object of 100 bytes skips 76, one of 24
      // skips none.
      ret = skip_bytes(r, size - kObjectHeaderSize);
      if (ret != QV_SUCCESS) return ret;
    }
  }
}

}  // namespace

int32_t ip_get_index_range_list_wmv_by_file_head(const char *head, uint32_t head_length,
                                                 uint64_t file_size, RANGE_LIST *index_ranges,
                                                 uint32_t *bit_rate) {
  BUFFER_READER reader;
  ip_buffer_reader_init(&reader, head, head_length);
  AsfHeaders h;
  int32_t ret = asf_read_header(&reader, &h);
  if (ret != QV_SUCCESS) return ret;
  *bit_rate = h.max_bit_rate;
  // What follows the data counts as index: data at 5,000 of size 1,000,000 in a file of 1,020,000
  // gives 15,000 bytes from 1,005,000.
  uint64_t data_end = h.data_position + h.data_size;
  // A sum that wrapped, no bytes after the data, or no File Properties Object before it (file_size
  // 0) adds no range but still succeeds, with the bit rate set.
  if (data_end < h.data_position || data_end >= h.file_size) return QV_SUCCESS;
  return ip_add_index_range(index_ranges, data_end, h.file_size - data_end, file_size);
}
