// The bounded cursor the RealMedia and ASF parsers read the head through, and byte helpers.
#include <cstring>

#include "index_parser/index_parser.h"

// The reader borrows the bytes, so data must stay in place for as long as the reader is used. A
// null data pointer is accepted here and shows up as a failure of the first read.
void ip_buffer_reader_init(BUFFER_READER *reader, const void *data, uint64_t length) {
  reader->_data = static_cast<const uint8_t *>(data);
  reader->_length = length;
  reader->_position = 0;
  reader->_read = ip_std_buffer_read;
}

int32_t ip_std_buffer_read(BUFFER_READER *reader, void *out, int64_t n) {
  if (reader == nullptr || reader->_data == nullptr || n < 0) return IP_ERR_READ;
  uint64_t count = static_cast<uint64_t>(n);
  // Testing the position first keeps the subtraction from wrapping, and comparing with the bytes
  // left avoids a sum that could overflow. With length 10 and position 8, a read of 2 passes,
  // while a read of 3 fails and leaves the position at 8.
  if (reader->_position > reader->_length || count > reader->_length - reader->_position)
    return IP_ERR_READ;
  if (out != nullptr && count != 0) memcpy(out, reader->_data + reader->_position, count);
  reader->_position += count;
  return QV_SUCCESS;
}

namespace {

// Turns any failure of the reader's own function into IP_ERR_SHORT, so the typed reads and
// skip_bytes report a single code.
int32_t read_bytes(BUFFER_READER *reader, void *out, int64_t n) {
  return reader->_read(reader, out, n) == QV_SUCCESS ? QV_SUCCESS : IP_ERR_SHORT;
}

}  // namespace

int32_t buffer_read_uint8(BUFFER_READER *reader, uint8_t *value) {
  return read_bytes(reader, value, 1);
}

int32_t buffer_read_uint16_be(BUFFER_READER *reader, uint16_t *value) {
  uint8_t b[2];
  int32_t ret = read_bytes(reader, b, 2);
  // The value is written only after a full read; on failure the caller's variable keeps its old
  // content.
  if (ret == QV_SUCCESS) *value = rmff_get_uint16_be(b);
  return ret;
}

int32_t buffer_read_uint32_be(BUFFER_READER *reader, uint32_t *value) {
  uint8_t b[4];
  int32_t ret = read_bytes(reader, b, 4);
  if (ret == QV_SUCCESS) *value = rmff_get_uint32_be(b);
  return ret;
}

int32_t buffer_read_uint16_le(BUFFER_READER *reader, uint16_t *value) {
  uint8_t b[2];
  int32_t ret = read_bytes(reader, b, 2);
  if (ret == QV_SUCCESS) *value = static_cast<uint16_t>(b[0] | (b[1] << 8));
  return ret;
}

int32_t buffer_read_uint32_le(BUFFER_READER *reader, uint32_t *value) {
  uint8_t b[4];
  int32_t ret = read_bytes(reader, b, 4);
  if (ret == QV_SUCCESS) *value = rmff_get_uint32_le(b);
  return ret;
}

int32_t buffer_read_uint64_le(BUFFER_READER *reader, uint64_t *value) {
  uint8_t b[8];
  int32_t ret = read_bytes(reader, b, 8);
  if (ret == QV_SUCCESS) *value = rmff_get_uint64_le(b);
  return ret;
}

int32_t skip_bytes(BUFFER_READER *reader, uint64_t n) {
  // A count above INT64_MAX would turn negative in the cast below, so it is refused first, with
  // the code of a short read.
  if (n > static_cast<uint64_t>(INT64_MAX)) return IP_ERR_SHORT;
  return read_bytes(reader, nullptr, static_cast<int64_t>(n));
}

uint16_t rmff_get_uint16_be(const void *bytes) {
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t rmff_get_uint32_be(const void *bytes) {
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  // The bytes widen to unsigned 32 bits before the shift; as a plain int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

uint32_t rmff_get_uint32_le(const void *bytes) {
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  return (static_cast<uint32_t>(b[3]) << 24) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[1]) << 8) | b[0];
}

uint64_t rmff_get_uint64_le(const void *bytes) {
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  // The first four bytes are the low half: 01 00 00 00 02 00 00 00 gives 0x0000000200000001.
  return static_cast<uint64_t>(rmff_get_uint32_le(b)) |
         (static_cast<uint64_t>(rmff_get_uint32_le(b + 4)) << 32);
}

void rmff_put_uint16_be(void *bytes, uint16_t value) {
  uint8_t *b = static_cast<uint8_t *>(bytes);
  b[0] = static_cast<uint8_t>(value >> 8);
  b[1] = static_cast<uint8_t>(value);
}

void rmff_put_uint32_be(void *bytes, uint32_t value) {
  uint8_t *b = static_cast<uint8_t *>(bytes);
  b[0] = static_cast<uint8_t>(value >> 24);
  b[1] = static_cast<uint8_t>(value >> 16);
  b[2] = static_cast<uint8_t>(value >> 8);
  b[3] = static_cast<uint8_t>(value);
}

// The sign of memcmp is dropped, so the result tells equality only and cannot be used for sorting.
int32_t ip_memcmp(const void *a, const void *b, uint32_t n) {
  return memcmp(a, b, n) == 0 ? 0 : -1;
}
