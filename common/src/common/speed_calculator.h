// A 3-second sliding window of byte counts in six 500 ms buckets, read from qv_time_ms.
// A calculator belongs to one thread; no locks.
//
// Bucket numbers run modulo 8,589,920 and never jump when the 32-bit millisecond clock wraps.
#pragma once
#include "common/qv_define.h"

#define SPEED_BUCKET_MS 500u
#define SPEED_BUCKET_COUNT 6u
#define SPEED_BUCKET_MODULUS 8589920u

struct SPEED_CALCULATOR {
  uint32_t _first_bucket;
  uint32_t _end_bucket;                  // one past the current bucket
  uint32_t _counts[SPEED_BUCKET_COUNT];  // bucket n in slot n mod 6
};
static_assert(sizeof(SPEED_CALCULATOR) == 32, "speed calculator is 32 bytes");

int32_t init_speed_calculator(SPEED_CALCULATOR *calc);
int32_t add_speed_record(SPEED_CALCULATOR *calc, uint32_t bytes);
// Bytes per second over the buckets in the window (the current one counts a full 500 ms);
// *speed is left unchanged when the window is empty. Always 0.
int32_t calculate_speed(SPEED_CALCULATOR *calc, uint32_t *speed);
int32_t uninit_speed_calculator(SPEED_CALCULATOR *calc);
