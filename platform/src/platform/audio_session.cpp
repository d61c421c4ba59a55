/*
 * Keeps the session's flags, the volume and the listener table in process memory, all guarded by
 * one mutex. A new volume is stored under the lock and then told to a copy of the listener list
 * once the lock is gone, so a listener may call back into these functions without a deadlock.
 */
#include "platform/audio_session.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {
namespace audio_session {
namespace {

std::mutex g_lock;
bool g_initialized = false;
bool g_active = false;
float g_volume = 1.0f;
ListenerId g_next_id = 1;
std::map<ListenerId, std::shared_ptr<std::function<void(float)>>> g_listeners;

}  // namespace

int32_t initialize() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_initialized = true;
  return 0;
}

int32_t set_active(bool active) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_active = active;
  return 0;
}

bool active() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_active;
}

float output_volume() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_volume;
}

void set_output_volume(float volume) {
  if (!(volume >= 0.0f)) volume = 0.0f;  // also NaN
  if (volume > 1.0f) volume = 1.0f;
  std::vector<std::shared_ptr<std::function<void(float)>>> listeners;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (volume == g_volume) return;
    g_volume = volume;
    // The copied pointers keep each callable alive through the calls below, even if it is removed
    // meanwhile; such a listener may still be called once after its removal.
    for (auto &[id, listener] : g_listeners) listeners.push_back(listener);
  }
  for (auto &listener : listeners) (*listener)(volume);
}

ListenerId add_volume_listener(std::function<void(float)> listener) {
  std::lock_guard<std::mutex> guard(g_lock);
  // Ids count up from 1, so a removed listener's id is not handed to a later one.
  ListenerId id = g_next_id++;
  g_listeners[id] = std::make_shared<std::function<void(float)>>(std::move(listener));
  return id;
}

void remove_volume_listener(ListenerId id) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_listeners.erase(id);
}

}  // namespace audio_session
}  // namespace platform
