// Little-endian byte-buffer cursors.
//
// Values are assembled and taken apart with shifts, so the bytes in the buffer are
// little-endian whatever the host's order; g_host_endian only reports that order.
#include "common/qv_bytebuffer.h"

#include <cstring>
#include <type_traits>

int32_t g_host_endian = 1;
// Holds 1 so that its first byte in memory is 1 exactly on a little-endian host.
static int32_t g_test_endian = 1;

namespace {

// Checks the arguments and the room for a value of `width` bytes; 0 when the call may go on.
inline int32_t check_room(char **buffer, int32_t *left, int32_t width) {
  // Both the cursor's address and the cursor itself are checked, since the callers go on to
  // dereference both.
  if (buffer == nullptr || *buffer == nullptr || left == nullptr) return QV_ERR_INVALID_ARGUMENT;
  return *left < width ? QV_ERR_BUFFER_NOT_ENOUGH : QV_SUCCESS;
}

inline void advance(char **buffer, int32_t *left, int32_t width) {
  *buffer += width;
  *left -= width;
}

// Writes the low width bytes of value, lowest first: 0x0102 with width 2 is stored as 02 01. Width
// must be 1 to 8, because a shift by 64 or more is undefined.
int32_t put_le(char **buffer, int32_t *left, uint64_t value, int32_t width) {
  QV_CHECK_VALUE(check_room(buffer, left, width));
  auto *out = reinterpret_cast<uint8_t *>(*buffer);
  for (int32_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  advance(buffer, left, width);
  return QV_SUCCESS;
}

int32_t take_le(char **buffer, int32_t *left, uint64_t *value, int32_t width) {
  if (value == nullptr) return QV_ERR_INVALID_ARGUMENT;
  QV_CHECK_VALUE(check_room(buffer, left, width));
  const auto *in = reinterpret_cast<const uint8_t *>(*buffer);
  uint64_t v = 0;
  // The byte is widened before the shift; as a plain int it could not be moved beyond bit 31.
  for (int32_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  *value = v;
  advance(buffer, left, width);
  return QV_SUCCESS;
}

// Takes a signed value of sizeof(T) bytes, two's complement.
template <typename T>
int32_t take_signed(char **buffer, int32_t *left, T *value) {
  uint64_t v = 0;
  // A null value is passed on as null so that take_le rejects it before the cursor moves.
  int32_t ret =
      take_le(buffer, left, value == nullptr ? nullptr : &v, static_cast<int32_t>(sizeof(T)));
  // Narrowing to the unsigned type of the same width first keeps just the bytes read, and the
  // signed cast then restores the sign: byte 0xFF becomes 255 and then -1 for int8_t.
  if (ret == QV_SUCCESS) *value = static_cast<T>(static_cast<std::make_unsigned_t<T>>(v));
  return ret;
}

}  // namespace

int32_t bytebuffer_init(void) {
  uint8_t first = 0;
  memcpy(&first, &g_test_endian, 1);
  g_host_endian = first == 1 ? 1 : 0;
  return QV_SUCCESS;
}

int32_t qv_set_int8(char **buffer, int32_t *left, int8_t value) {
  // The unsigned cast stops sign extension into the 64-bit value, so -2 is passed as 0xFE.
  return put_le(buffer, left, static_cast<uint8_t>(value), 1);
}

int32_t qv_get_int8(char **buffer, int32_t *left, int8_t *value) {
  // The pointer type selects T and with it the number of bytes taken, here one.
  return take_signed(buffer, left, value);
}

int32_t qv_set_int16_to_lt(char **buffer, int32_t *left, int16_t value) {
  return put_le(buffer, left, static_cast<uint16_t>(value), 2);
}

int32_t qv_get_int16_from_lt(char **buffer, int32_t *left, int16_t *value) {
  return take_signed(buffer, left, value);
}

int32_t qv_set_int32_to_lt(char **buffer, int32_t *left, int32_t value) {
  return put_le(buffer, left, static_cast<uint32_t>(value), 4);
}

int32_t qv_get_int32_from_lt(char **buffer, int32_t *left, int32_t *value) {
  return take_signed(buffer, left, value);
}

int32_t qv_set_int64_to_lt(char **buffer, int32_t *left, uint64_t value) {
  return put_le(buffer, left, value, 8);
}

int32_t qv_get_int64_from_lt(char **buffer, int32_t *left, uint64_t *value) {
  return take_le(buffer, left, value, 8);
}

int32_t qv_set_bytes(char **buffer, int32_t *left, const char *source, int32_t length) {
  // Negative lengths must be refused before check_room: they would pass its comparison and turn
  // into a huge size in memcpy.
  if (length <= 0 || source == nullptr) return QV_ERR_INVALID_ARGUMENT;
  QV_CHECK_VALUE(check_room(buffer, left, length));
  memcpy(*buffer, source, static_cast<size_t>(length));
  advance(buffer, left, length);
  return QV_SUCCESS;
}

int32_t qv_get_bytes(char **buffer, int32_t *left, char *dest, int32_t length) {
  if (length < 0) return QV_ERR_INVALID_ARGUMENT;
  // Returns before any pointer is looked at, so a zero length succeeds even with null arguments.
  if (length == 0) return QV_SUCCESS;
  if (dest == nullptr) return QV_ERR_INVALID_ARGUMENT;
  QV_CHECK_VALUE(check_room(buffer, left, length));
  memcpy(dest, *buffer, static_cast<size_t>(length));
  advance(buffer, left, length);
  return QV_SUCCESS;
}
