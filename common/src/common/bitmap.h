// BITMAP: a bit array, most significant bit of each byte first. Not thread-safe.
#pragma once
#include "common/qv_define.h"

struct BITMAP {
  uint8_t *_bit;
  uint32_t _bit_count;
  uint32_t _mem_size;
};

int32_t bitmap_init(BITMAP *bitmap);
int32_t bitmap_uninit(BITMAP *bitmap);
int32_t bitmap_resize(BITMAP *bitmap, uint32_t bit_count);
int32_t bitmap_from_bits(BITMAP *bitmap, const uint8_t *bits, uint32_t byte_len, uint32_t bit_count);
int32_t bitmap_set(BITMAP *bitmap, uint32_t index, int32_t flag);
int32_t bitmap_at(const BITMAP *bitmap, uint32_t index);
uint32_t bitmap_bit_count(const BITMAP *bitmap);
