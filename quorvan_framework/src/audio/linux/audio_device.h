// The process-wide OpenAL device and context of the audio output, and where its sound goes:
// the system's default device, or, on a machine without a sound device, a silent loopback
// device that a thread of its own mixes in real time and discards (so playback still advances
// as the player expects). Tests choose a manual loopback device that mixes only when told to.
//
// The listener gain follows the system output volume of the platform's audio session.
//
// Threads: any thread; opens and closes are serialised, and one lock guards the device and the
// mixing on demand.
#pragma once
#include <cstdint>

enum audio_output_kind {
  AUDIO_OUTPUT_NONE = 0,    // not open
  AUDIO_OUTPUT_SYSTEM = 1,  // the default device
  AUDIO_OUTPUT_SILENT = 2,  // no sound device: mixed in real time and discarded
  AUDIO_OUTPUT_MANUAL = 3,  // mixed by audio_output_render only
};

// The loopback outputs mix 16-bit stereo at this rate.
#define AUDIO_OUTPUT_LOOPBACK_RATE 44100

// Each open that succeeds counts one user; each close takes one away. The device and its
// context are made by the first open and closed with the last user, so a playback that closes
// its output never takes it from another that still plays (whatever the order of their opens
// and closes). A close without an open does nothing.
//
// Opens the device and its context when they are not open. 0, or 1 when neither the default
// device nor the silent fallback can be made (no user is counted then).
int32_t audio_output_open(void);
void audio_output_close(void);
// The users counted (for tests and diagnostics).
int32_t audio_output_users(void);
int32_t audio_output_kind(void);

// Test seam: with on set, the next audio_output_open that makes the device makes a manual
// loopback device.
void audio_output_use_manual(int32_t on);
// Manual output: mixes frames sample frames (stereo), writing them to out when it is not null
// (2 x frames values). 0, or 1 when the manual output is not open.
int32_t audio_output_render(int32_t frames, int16_t *out);
