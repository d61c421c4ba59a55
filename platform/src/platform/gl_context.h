// OpenGL ES 2 contexts and the windows they show pictures in. A context comes either from EGL
// on Mesa's surfaceless platform (no display needed: drawing goes only into framebuffer objects;
// its "windows" are pictures in memory, the headless stand-in for a screen) or from SDL2 (its
// windows are real windows on the displays SDL reports).
//
// Threads: a context is current on one thread at a time. Make it and its windows on the UI
// thread (SDL wants its windows made where its events are read), then hand it to the thread that
// draws with it (GlThread); make_current, release_current, present_texture and read_texture run
// on the drawing thread. A window may be destroyed on any thread while that thread does not draw
// into it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "platform/image.h"
#include "platform/view.h"

namespace platform {

class GlWindow {
 public:
  virtual ~GlWindow() = default;
  // The window's size in pixels.
  virtual int32_t width() const = 0;
  virtual int32_t height() const = 0;
  virtual int32_t display() const = 0;
  // The last picture shown in a headless window (false for a real window, whose pixels live on
  // the screen).
  virtual bool snapshot(Image *out) const = 0;
};

class GlContext {
 public:
  virtual ~GlContext() = default;
  virtual const char *name() const = 0;
  // Binds the context to the calling thread, without a default framebuffer to draw into.
  virtual bool make_current() = 0;
  virtual void release_current() = 0;
  // A window covering display with a picture of width x height pixels. Null with *error when
  // the display does not exist or the window system refuses.
  virtual std::unique_ptr<GlWindow> create_window(int32_t display, int32_t width, int32_t height,
                                                  std::string *error) = 0;
  // Shows the whole of a 2D RGBA texture of this context in the window, scaled to it; the
  // texture's first row is the picture's bottom row (as a framebuffer object draws it).
  // REQUIRES: the context is current on the calling thread. The context stays current.
  virtual bool present_texture(GlWindow *window, uint32_t texture, int32_t width,
                               int32_t height) = 0;
  // Shows a window's picture over layers of this context in a real window (composite_frame of
  // gl_draw.h; a null picture is the one shown last) and, with readback, reads what was drawn.
  // false when the window is not a real one of this context or nothing could be drawn.
  // REQUIRES: the context is current on the calling thread. The context stays current.
  virtual bool present_composite(GlWindow *window, const Image *picture,
                                 const std::vector<LayerPlacement> &layers, Image *readback) {
    (void)window, (void)picture, (void)layers, (void)readback;
    return false;
  }
};

// EGL on EGL_PLATFORM_SURFACELESS_MESA. Null with the failing call and its EGL error in *error.
std::unique_ptr<GlContext> create_surfaceless_gl_context(std::string *error);
// An SDL2 GLES2 context (SDL's video must be running: the SDL backend starts it). Null with
// SDL's message in *error.
std::unique_ptr<GlContext> create_sdl_gl_context(std::string *error);
// An SDL window made elsewhere (an SDL_Window *, made with SDL_WINDOW_OPENGL), for an SDL context
// to draw in; the window stays its maker's.
std::unique_ptr<GlWindow> wrap_sdl_window(void *sdl_window, int32_t display);
// SDL's when its video runs, else surfaceless EGL.
std::unique_ptr<GlContext> create_gl_context(std::string *error);
bool sdl_video_running();
// Lets go of what the GL libraries keep for the calling thread; a thread that drew with a context
// calls it last (SDL keeps thread-local state that only its own threads free on their own).
void release_gl_thread_state();

// Reads a 2D RGBA texture of the current context into out (top row first, 0xAARRGGBB), the
// texture's first row being the picture's bottom row. false when the texture cannot be read.
bool read_texture(uint32_t texture, int32_t width, int32_t height, Image *out);

}  // namespace platform
