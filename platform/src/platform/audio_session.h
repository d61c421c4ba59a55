// The audio session: whether the program's sound is active, and the system output volume. On
// Linux the system volume is the gain of the audio output's listener: the audio layer reads it
// (and follows the listeners) and the program may set it. The volume starts at 1.
//
// Threads: any thread. Listeners are called on the thread that changed the volume, without a
// lock held.
#pragma once
#include <cstdint>
#include <functional>

namespace platform {
namespace audio_session {

using ListenerId = uint64_t;

// Prepares the session (once; later calls do nothing). 0.
int32_t initialize();
int32_t set_active(bool active);
bool active();

// 0 to 1.
float output_volume();
// Clamps to 0..1; listeners hear of a change (not of a value set twice).
void set_output_volume(float volume);
ListenerId add_volume_listener(std::function<void(float volume)> listener);
void remove_volume_listener(ListenerId id);

}  // namespace audio_session
}  // namespace platform
