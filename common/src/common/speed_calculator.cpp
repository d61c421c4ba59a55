// The 3-second speed window. Buckets are 500 ms of an extended millisecond clock: the 32-bit
// qv_time_ms readings are widened to 64 bits process-wide, so the bucket number (taken modulo
// 8,589,920) and the slot of each bucket (its extended number modulo 6) run on smoothly when
// the 32-bit clock wraps.
#include "common/speed_calculator.h"

#include <atomic>
#include <cstring>

#include "interface/qv_time.h"

namespace {

constexpr uint64_t kUnset = UINT64_MAX;
// The widened clock starts far from 0 so a reading taken as slightly behind never underflows.
constexpr uint64_t kStartOffset = 1ull << 40;

std::atomic<uint64_t> g_extended_ms{kUnset};

// The 64-bit clock value of a 32-bit reading. A reading up to 2^31 ms ahead of the last one
// moves the clock on (across the wrap too); an older reading from a racing thread is placed
// behind it without moving it back.
uint64_t extended_now() {
  uint32_t now = 0;
  qv_time_ms(&now);
  uint64_t old = g_extended_ms.load(std::memory_order_acquire);
  for (;;) {
    uint64_t value;
    if (old == kUnset) {
      value = kStartOffset + now;
    } else {
      uint32_t ahead = now - static_cast<uint32_t>(old);
      if (ahead >= 0x80000000u)
        return old - static_cast<uint32_t>(static_cast<uint32_t>(old) - now);
      value = old + ahead;
    }
    if (g_extended_ms.compare_exchange_weak(old, value, std::memory_order_acq_rel)) return value;
  }
}

uint32_t bucket_of(uint64_t extended_bucket) {
  return static_cast<uint32_t>(extended_bucket % SPEED_BUCKET_MODULUS);
}

// a - b on the circle of bucket numbers; more than half the circle counts as negative.
int64_t circular_diff(uint32_t a, uint32_t b) {
  uint32_t d = (a + SPEED_BUCKET_MODULUS - b) % SPEED_BUCKET_MODULUS;
  return d > SPEED_BUCKET_MODULUS / 2 ? static_cast<int64_t>(d) - SPEED_BUCKET_MODULUS : d;
}

uint32_t &slot(SPEED_CALCULATOR *calc, uint64_t extended_bucket) {
  return calc->_counts[extended_bucket % SPEED_BUCKET_COUNT];
}

// Moves the window so that its end is one past the current bucket; returns that bucket.
uint64_t advance(SPEED_CALCULATOR *calc) {
  uint64_t current = extended_now() / SPEED_BUCKET_MS;
  uint32_t new_end = bucket_of(current + 1);
  int64_t ahead = circular_diff(new_end, calc->_end_bucket);
  if (ahead > 0) {
    // Slots that become current again after the window slid over them start empty.
    int64_t stale = ahead < SPEED_BUCKET_COUNT ? ahead : SPEED_BUCKET_COUNT;
    for (int64_t i = 0; i < stale; ++i) slot(calc, current - i) = 0;
    calc->_end_bucket = new_end;
    if (circular_diff(calc->_end_bucket, calc->_first_bucket) > SPEED_BUCKET_COUNT) {
      calc->_first_bucket =
          (calc->_end_bucket + SPEED_BUCKET_MODULUS - SPEED_BUCKET_COUNT) % SPEED_BUCKET_MODULUS;
    }
  }
  return current;
}

}  // namespace

int32_t init_speed_calculator(SPEED_CALCULATOR *calc) {
  if (calc == nullptr) return QV_ERR_INVALID_ARGUMENT;
  memset(calc, 0, sizeof(*calc));
  uint64_t current = extended_now() / SPEED_BUCKET_MS;
  calc->_first_bucket = bucket_of(current);
  calc->_end_bucket = bucket_of(current + 1);
  return QV_SUCCESS;
}

int32_t add_speed_record(SPEED_CALCULATOR *calc, uint32_t bytes) {
  if (calc == nullptr) return QV_ERR_INVALID_ARGUMENT;
  uint64_t current = advance(calc);
  slot(calc, current) += bytes;
  return QV_SUCCESS;
}

int32_t calculate_speed(SPEED_CALCULATOR *calc, uint32_t *speed) {
  if (calc == nullptr || speed == nullptr) return QV_ERR_INVALID_ARGUMENT;
  uint64_t current = advance(calc);
  int64_t n = circular_diff(calc->_end_bucket, calc->_first_bucket);
  if (n <= 0) return QV_SUCCESS;
  if (n > SPEED_BUCKET_COUNT) n = SPEED_BUCKET_COUNT;
  uint64_t sum = 0;
  for (int64_t i = 0; i < n; ++i) sum += slot(calc, current - i);
  *speed = static_cast<uint32_t>(sum * 1000 / (static_cast<uint64_t>(n) * SPEED_BUCKET_MS));
  return QV_SUCCESS;
}

int32_t uninit_speed_calculator(SPEED_CALCULATOR *) {
  return QV_SUCCESS;
}
