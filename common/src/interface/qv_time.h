// Millisecond and second clocks. Any thread may call these.
#pragma once
#include "common/qv_define.h"

// Milliseconds of CLOCK_MONOTONIC truncated to 32 bits. It wraps about every 49.7 days, so every
// interval is taken as an unsigned difference of two readings.
int32_t qv_time_ms(uint32_t *now_ms);
// Seconds since the epoch (wall clock); errno on failure.
int32_t qv_time(uint32_t *now_s);
// Test seams: replace the clocks; null restores the system clocks.
void qv_set_time_ms_source(uint32_t (*now_ms)(void));
void qv_set_time_source(uint32_t (*now_s)(void));

int32_t test_cpu_frq(void);
// Always 0.
int32_t time_str_to_int(const char *text, uint32_t *value);
