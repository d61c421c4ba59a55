// The engine's one time seam: every clock read and every wait of the playback threads goes
// through these two calls, so tests can run the timing rules on a clock of their own.
#pragma once
#include <cstdint>

// CLOCK_MONOTONIC in microseconds (0 when the clock cannot be read), or the installed source.
int64_t ozm_get_time_in_microsecond(void);
// Sleeps microseconds (through the installed sleeper, if any).
void ozm_engine_sleep(uint32_t microseconds);

// Test seam: replaces the clock and the sleeper (null restores the system's). Not for production.
void ozm_set_time_source_for_test(int64_t (*now)(void), void (*sleeper)(uint32_t));
