// CRC-16/X-25: the reflected table of polynomial 0x1021 (0x8408), built at compile time.
#include "common/crc16.h"

namespace {

struct Crc16Table {
  uint16_t entry[256];
  constexpr Crc16Table() : entry() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      // Runs the eight bit steps of one byte value in advance; entry[1] comes out as 0x1189.
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x8408 : c >> 1;
      entry[i] = uint16_t(c);
    }
  }
};
constexpr Crc16Table crc_tab16;

}  // namespace

uint16_t qv_add_crc16(uint32_t crc, const void *data, int32_t length) {
  uint16_t c = uint16_t(crc);
  if (data == nullptr || length <= 0) return c;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // All state is in c, so feeding data in pieces gives the same CRC as one call, provided the
  // pieces come in order.
  for (int32_t i = 0; i < length; i++) c = uint16_t(crc_tab16.entry[(c ^ p[i]) & 0xFF] ^ (c >> 8));
  return c;
}

uint16_t qv_inv_crc16(uint32_t crc) {
  return uint16_t(~crc);
}
