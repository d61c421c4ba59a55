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

// How long a playing audio output may hold buffers without finishing any before the audio render
// thread counts it as stalled (2 s): the first stall restarts the output, a second one without
// any sound heard in between lets the playback go on without sound, on the system clock. The end
// of a film whose playback makes no progress at all waits three times as long before it ends
// the film. Test seam: 0 restores the default. Not for production.
int64_t ozm_audio_stall_limit(void);
void ozm_set_audio_stall_limit_for_test(int64_t microseconds);
