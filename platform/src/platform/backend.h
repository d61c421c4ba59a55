// The screen and input side of the platform: a backend owns the display (an SDL2 window or a
// headless screen in memory), turns what happens there into platform events, and lets the run
// loop wait for the next event with a time limit and be woken from any thread.
//
// Threads: poll_event, wait and present belong to the thread that runs the loop; wake may be
// called from any thread (and is the only such call).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/image.h"
#include "platform/view.h"

namespace platform {

// The main screen: 1024x768 points, times the display scale (1 or 2) in pixels.
struct ScreenInfo {
  int32_t width_points = 1024;
  int32_t height_points = 768;
  int32_t scale = 1;
  int32_t width_pixels() const { return width_points * scale; }
  int32_t height_pixels() const { return height_points * scale; }
};

enum class EventType {
  kQuit,         // the user asked the program to end (window closed, signal)
  kFocusGained,  // the window became the one that receives input
  kFocusLost,
  kMinimised,         // the window went out of sight
  kRestored,          // the window came back
  kDisplayConnected,  // a further display was plugged in
  kDisplayDisconnected,
  kExposed,     // the screen must be drawn again
  kTouchBegan,  // a finger (or the primary mouse button) went down, x/y in points
  kTouchMoved,
  kTouchEnded,
  kTouchCancelled,
  kTextInput,  // typed text (UTF-8 in text) for the view that takes text input
  kKeyDown,    // an editing key (key) went down
};

// The keys that editing reacts to; letters and the like arrive as text input.
enum class Key : int32_t {
  kNone = 0,
  kReturn,
  kBackspace,
  kDelete,
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,
  kEnd,
  kTab,
  kEscape,
};

struct PlatformEvent {
  EventType type = EventType::kQuit;
  float x = 0;  // touch position in points of the main screen
  float y = 0;
  // Which finger: 0 is the mouse, fingers of a touch device count from 1. Tap counts are not
  // the backend's: the view tree derives them from the touches' timing (platform/touch.h).
  int64_t touch_id = 0;
  int32_t display = 0;               // the display index of the display events
  Key key = Key::kNone;              // kKeyDown
  std::string text = std::string();  // kTextInput
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char *name() const = 0;
  virtual ScreenInfo screen() const = 0;
  // Takes the next pending event without waiting; false when there is none.
  virtual bool poll_event(PlatformEvent *event) = 0;
  // Waits until an event is pending, wake() is called, or timeout_ms passed (-1: no limit).
  virtual void wait(int64_t timeout_ms) = 0;
  // Ends a wait in progress, or makes the next one return at once. Any thread.
  virtual void wake() = 0;
  // Shows a frame of screen().width_pixels() x height_pixels().
  virtual void present(const Image &frame) = 0;
  // Shows a frame over layers drawn by the graphics processor: where the frame is transparent the
  // layers show (black where there is none), placed and clipped as listed, back to front. The
  // default puts the picture together on the processor (compose_layers) and shows it with
  // present(). frame_changed false: frame is the picture shown last (only a layer changed), which a
  // backend may keep instead of taking it again. drawn, when given and not empty, names the only
  // pixels of frame that changed since the frame shown last, for a backend that puts just those.
  virtual void present_layers(const Image &frame, const std::vector<LayerPlacement> &layers,
                              bool frame_changed = true,
                              const std::vector<PixelBox> *drawn = nullptr);
  // Reads back what the display shows now (the last frame as it reached the screen), for
  // screenshots; false when the backend cannot.
  virtual bool read_screen(Image *out) {
    (void)out;
    return false;
  }
  // Whether the display may blank while the program runs (the idle timer).
  virtual void set_screen_saver_enabled(bool enabled) { (void)enabled; }
  // Whether typed text is collected (the on-screen keyboard is up): the SDL backend starts and
  // stops SDL's text input with it.
  virtual void set_text_input_enabled(bool enabled) { (void)enabled; }

 private:
  Image composed_;  // the default present_layers' picture, its storage kept between frames
};

// The picture of frame over layers, for backends that show pixels from memory: black, each
// layer's texture read back on its GL thread and scaled into its placement (nearest pixel), then
// frame blended over it by its alpha. out gets frame's size.
void compose_layers(const Image &frame, const std::vector<LayerPlacement> &layers, Image *out);

// Opens a window of the screen's size in points (its contents drawn at the scale). Null with a
// message in *error when there is no display or SDL cannot start.
std::unique_ptr<Backend> create_sdl_backend(const ScreenInfo &screen, std::string *error);

}  // namespace platform
