// Feeding a byte stream to a hash that works on 64-byte blocks: bytes that do not make a whole
// block wait in the context's buffer until later bytes complete it.
#pragma once
#include <cstdint>
#include <cstring>

// `used` bytes already wait in `buffer`; `blocks(data, count)` takes count whole blocks.
template <typename Blocks>
void feed_64_byte_blocks(uint8_t *buffer, uint32_t used, const uint8_t *in, uint32_t length,
                         Blocks blocks) {
  if (used != 0) {
    uint32_t fill = 64 - used;
    if (length < fill) {
      memcpy(buffer + used, in, length);
      return;
    }
    memcpy(buffer + used, in, fill);
    blocks(buffer, 1u);
    in += fill;
    length -= fill;
  }
  if (length >= 64) {
    blocks(in, length / 64);
    in += length / 64 * 64;
    length %= 64;
  }
  if (length != 0) memcpy(buffer, in, length);
}
