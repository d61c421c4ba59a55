// BITMAP: a bit array, most significant bit of each byte first.
#include "common/bitmap.h"

#include <cstring>

#include "common/mempool_old.h"

namespace {

uint32_t bytes_for(uint32_t bits) {
  return static_cast<uint32_t>((uint64_t{bits} + 7) / 8);
}

// Makes room for `bytes` bytes; a smaller buffer is replaced (its contents are lost). On failure
// the bitmap is left empty, so no caller can index a buffer that is not there.
int32_t ensure_capacity(BITMAP *bitmap, uint32_t bytes) {
  if (bitmap->_mem_size >= bytes) return QV_SUCCESS;
  qv_free(bitmap->_bit);
  bitmap->_bit = nullptr;
  bitmap->_mem_size = 0;
  bitmap->_bit_count = 0;
  void *mem = nullptr;
  int32_t ret = qv_malloc(bytes, &mem);
  if (ret != QV_SUCCESS) return ret;
  bitmap->_bit = static_cast<uint8_t *>(mem);
  bitmap->_mem_size = bytes;
  return QV_SUCCESS;
}

}  // namespace

int32_t bitmap_init(BITMAP *bitmap) {
  bitmap->_bit = nullptr;
  bitmap->_bit_count = 0;
  bitmap->_mem_size = 0;
  return QV_SUCCESS;
}

int32_t bitmap_uninit(BITMAP *bitmap) {
  qv_free(bitmap->_bit);
  return bitmap_init(bitmap);
}

int32_t bitmap_resize(BITMAP *bitmap, uint32_t bit_count) {
  int32_t ret = ensure_capacity(bitmap, bytes_for(bit_count));
  if (ret != QV_SUCCESS) return ret;
  bitmap->_bit_count = bit_count;
  if (bitmap->_bit != nullptr) std::memset(bitmap->_bit, 0, bitmap->_mem_size);
  return QV_SUCCESS;
}

int32_t bitmap_from_bits(BITMAP *bitmap, const uint8_t *bits, uint32_t byte_len,
                         uint32_t bit_count) {
  if (byte_len != bytes_for(bit_count)) return -1;
  int32_t ret = ensure_capacity(bitmap, byte_len);
  if (ret != QV_SUCCESS) return ret;
  if (byte_len != 0) std::memcpy(bitmap->_bit, bits, byte_len);
  bitmap->_bit_count = bit_count;
  return QV_SUCCESS;
}

int32_t bitmap_set(BITMAP *bitmap, uint32_t index, int32_t flag) {
  if (bitmap->_bit == nullptr || index >= bitmap->_bit_count) return -1;
  uint8_t mask = static_cast<uint8_t>(0x80u >> (index % 8));
  if (flag != 0) {
    bitmap->_bit[index / 8] |= mask;
  } else {
    bitmap->_bit[index / 8] &= static_cast<uint8_t>(~mask);
  }
  return QV_SUCCESS;
}

int32_t bitmap_at(const BITMAP *bitmap, uint32_t index) {
  if (bitmap->_bit == nullptr || index >= bitmap->_bit_count) return 0;
  return (bitmap->_bit[index / 8] >> (7 - index % 8)) & 1;
}

uint32_t bitmap_bit_count(const BITMAP *bitmap) {
  return bitmap->_bit_count;
}
