// The SDL2 backend: one window of 1024x768 points. Its contents are drawn with OpenGL ES 2 on the
// shared GL thread: the window's picture as a texture blended over the layers (video) that the
// same context draws, so a video shows in the window under the views above it. Without a GL
// context the picture goes through SDL's renderer as a streaming texture (layers are then read
// back and put together on the processor). A window picture with no layer under it skips the GL
// thread: the rectangles that changed are copied into the window's own framebuffer (shared
// memory with the X server) and put, where the GL path would upload, draw and put the whole
// window (a software GL renderer does all of that on the processor, on threads of its own).
// On X11 waiting is a poll of the X connection's socket beside an eventfd that other threads
// wake (SDL's own wait would send its wake-ups over a second X connection, which cannot be
// watched for loss); elsewhere it is SDL_WaitEventTimeout, woken by pushing an event of a type
// registered for that purpose.
#include <SDL.h>
#include <SDL_syswm.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/backend.h"
#include "platform/gl_context.h"
#include "platform/gl_thread.h"
#include "platform/x11_errors.h"

namespace platform {
namespace {

Key key_of(SDL_Keycode code) {
  switch (code) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return Key::kReturn;
    case SDLK_BACKSPACE:
      return Key::kBackspace;
    case SDLK_DELETE:
      return Key::kDelete;
    case SDLK_LEFT:
      return Key::kLeft;
    case SDLK_RIGHT:
      return Key::kRight;
    case SDLK_UP:
      return Key::kUp;
    case SDLK_DOWN:
      return Key::kDown;
    case SDLK_HOME:
      return Key::kHome;
    case SDLK_END:
      return Key::kEnd;
    case SDLK_TAB:
      return Key::kTab;
    case SDLK_ESCAPE:
      return Key::kEscape;
    default:
      return Key::kNone;
  }
}

class SdlBackend : public Backend {
 public:
  explicit SdlBackend(const ScreenInfo &screen) : screen_(screen) {}
  ~SdlBackend() override;

  bool open(std::string *error);

  const char *name() const override { return "sdl"; }
  ScreenInfo screen() const override { return screen_; }
  bool poll_event(PlatformEvent *event) override;
  void wait(int64_t timeout_ms) override;
  void wake() override;
  void present(const Image &frame) override;
  void present_layers(const Image &frame, const std::vector<LayerPlacement> &layers,
                      bool frame_changed = true,
                      const std::vector<PixelBox> *drawn = nullptr) override;
  void set_screen_saver_enabled(bool enabled) override;
  void set_text_input_enabled(bool enabled) override;
  bool read_screen(Image *out) override;

 private:
  bool next_raw(SDL_Event *raw);
  bool translate(const SDL_Event &raw, PlatformEvent *event);
  bool open_renderer(std::string *error);
  bool put_in_framebuffer(const Image &frame, const std::vector<PixelBox> *drawn);

  ScreenInfo screen_;
  bool sdl_started_ = false;
  SDL_Window *window_ = nullptr;
  SDL_Renderer *renderer_ = nullptr;
  SDL_Texture *texture_ = nullptr;
  // The GL path: the shared GL thread draws into the window.
  GlThread *gl_ = nullptr;
  bool shared_gl_is_sdl_ = false;
  bool uploaded_ = false;  // the context holds the picture shown last
  std::unique_ptr<GlWindow> gl_window_;
  std::vector<LayerPlacement> shown_layers_;  // for read_screen
  // The window's framebuffer (XRGB, the window's size), null until first used or when it cannot
  // stand in for the GL path; put_last_ when the picture shown last went through it.
  SDL_Surface *framebuffer_ = nullptr;
  bool framebuffer_failed_ = false;
  bool put_last_ = false;
  Uint32 wake_type_ = 0;
  std::atomic<bool> wake_pending_{false};
  // The X11 wait: the connection's socket and the eventfd that wake() writes (-1 elsewhere).
  int x_fd_ = -1;
  int wake_fd_ = -1;
  bool have_held_ = false;
  SDL_Event held_{};  // the event that ended a wait, delivered by the next poll
};

SdlBackend::~SdlBackend() {
  x11_unwatch_errors();
  gl_window_.reset();
  // The shared context lives in SDL's video: it ends before SDL does.
  if (shared_gl_is_sdl_) shutdown_shared_gl_thread();
  // With the X server gone there is nothing to free on it, and closing SDL's connections would
  // meet the loss again on one that Xlib answers with exit().
  if (!x11_connection_lost()) {
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    if (sdl_started_) SDL_Quit();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool SdlBackend::open(std::string *error) {
  // The program handles SIGINT and SIGTERM itself; the screen saver stays allowed until the
  // program asks otherwise.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    if (error != nullptr) *error = SDL_GetError();
    return false;
  }
  sdl_started_ = true;
  // The window's framebuffer is the X server's shared memory, never a texture of SDL's renderer
  // (which would draw through GL again).
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // Without a display SDL may fall back to a driver that draws nowhere; that is only wanted when
  // asked for by name.
  const char *driver = SDL_GetCurrentVideoDriver();
  if (SDL_getenv("SDL_VIDEODRIVER") == nullptr && driver != nullptr &&
      (SDL_strcmp(driver, "offscreen") == 0 || SDL_strcmp(driver, "dummy") == 0)) {
    if (error != nullptr) *error = "no display";
    return false;
  }
  wake_type_ = SDL_RegisterEvents(1);
  if (wake_type_ == static_cast<Uint32>(-1)) {
    if (error != nullptr) *error = "no user event type left";
    return false;
  }
  window_ = SDL_CreateWindow("Lumbra HD", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                             screen_.width_points, screen_.height_points,
                             SDL_WINDOW_SHOWN | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_OPENGL);
  if (window_ == nullptr) {
    if (error != nullptr) *error = SDL_GetError();
    return false;
  }
  // An X error (the window destroyed from outside) or a lost X server ends the program through
  // its quit, not through Xlib's exit().
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  if (SDL_GetWindowWMInfo(window_, &wm) == SDL_TRUE && wm.subsystem == SDL_SYSWM_X11) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ >= 0) {
      x_fd_ = x11_connection_fd(wm.info.x11.display);
      const char *name = SDL_getenv("DISPLAY");
      x11_watch_errors(wm.info.x11.display, name != nullptr ? name : "",
                       [](void *self) { static_cast<SdlBackend *>(self)->wake(); }, this);
    }
  }
  // The shared context must be SDL's to draw in the window (one made earlier without a display
  // is not).
  GlThread *gl = shared_gl_thread();
  if (gl != nullptr && SDL_strcmp(gl->context()->name(), "sdl") == 0) {
    shared_gl_is_sdl_ = true;
    gl_ = gl;
    gl_window_ = wrap_sdl_window(window_, 0);
  }
  if (gl_ == nullptr && !open_renderer(error)) return false;
  // SDL collects typed text from the start on a desktop; here only while a text field edits.
  SDL_StopTextInput();
  return true;
}

bool SdlBackend::open_renderer(std::string *error) {
  renderer_ = SDL_CreateRenderer(window_, -1, 0);
  if (renderer_ == nullptr) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
  if (renderer_ == nullptr) {
    if (error != nullptr) *error = SDL_GetError();
    return false;
  }
  texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                               screen_.width_pixels(), screen_.height_pixels());
  if (texture_ == nullptr) {
    if (error != nullptr) *error = SDL_GetError();
    return false;
  }
  return true;
}

bool SdlBackend::next_raw(SDL_Event *raw) {
  if (have_held_) {
    have_held_ = false;
    *raw = held_;
    return true;
  }
  return SDL_PollEvent(raw) == 1;
}

bool SdlBackend::poll_event(PlatformEvent *event) {
  if (x11_take_quit_request()) {
    *event = PlatformEvent();
    event->type = EventType::kQuit;
    return true;
  }
  SDL_Event raw;
  while (next_raw(&raw)) {
    if (translate(raw, event)) return true;
  }
  return false;
}

bool SdlBackend::translate(const SDL_Event &raw, PlatformEvent *event) {
  *event = PlatformEvent();
  if (raw.type == wake_type_) {
    wake_pending_.store(false, std::memory_order_release);
    return false;
  }
  switch (raw.type) {
    case SDL_QUIT:
      event->type = EventType::kQuit;
      return true;
    case SDL_WINDOWEVENT:
      switch (raw.window.event) {
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          event->type = EventType::kFocusGained;
          return true;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          event->type = EventType::kFocusLost;
          return true;
        case SDL_WINDOWEVENT_MINIMIZED:
          event->type = EventType::kMinimised;
          return true;
        case SDL_WINDOWEVENT_RESTORED:
          event->type = EventType::kRestored;
          return true;
        case SDL_WINDOWEVENT_EXPOSED:
          event->type = EventType::kExposed;
          return true;
        // Closing the client's window ends it. SDL itself quits only when the last window
        // closes, and the graphics' hidden helper window outlives this one.
        case SDL_WINDOWEVENT_CLOSE:
          if (window_ == nullptr || raw.window.windowID != SDL_GetWindowID(window_)) return false;
          event->type = EventType::kQuit;
          return true;
        default:
          return false;
      }
    case SDL_DISPLAYEVENT:
      event->display = static_cast<int32_t>(raw.display.display);
      if (raw.display.event == SDL_DISPLAYEVENT_CONNECTED) {
        event->type = EventType::kDisplayConnected;
        return true;
      }
      if (raw.display.event == SDL_DISPLAYEVENT_DISCONNECTED) {
        event->type = EventType::kDisplayDisconnected;
        return true;
      }
      return false;
    // The primary mouse button is one finger. Mouse events that SDL makes up from a touch
    // device are left out: the finger events below carry those touches.
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (raw.button.button != SDL_BUTTON_LEFT || raw.button.which == SDL_TOUCH_MOUSEID)
        return false;
      event->type =
          raw.type == SDL_MOUSEBUTTONDOWN ? EventType::kTouchBegan : EventType::kTouchEnded;
      event->x = static_cast<float>(raw.button.x);
      event->y = static_cast<float>(raw.button.y);
      return true;
    case SDL_MOUSEMOTION:
      if ((raw.motion.state & SDL_BUTTON_LMASK) == 0 || raw.motion.which == SDL_TOUCH_MOUSEID)
        return false;
      event->type = EventType::kTouchMoved;
      event->x = static_cast<float>(raw.motion.x);
      event->y = static_cast<float>(raw.motion.y);
      return true;
    // Fingers of a touch screen or touch pad: positions come normalised to 0..1.
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION:
    case SDL_FINGERUP:
      event->type = raw.type == SDL_FINGERDOWN ? EventType::kTouchBegan
                    : raw.type == SDL_FINGERUP ? EventType::kTouchEnded
                                               : EventType::kTouchMoved;
      event->x = raw.tfinger.x * static_cast<float>(screen_.width_points);
      event->y = raw.tfinger.y * static_cast<float>(screen_.height_points);
      event->touch_id = 1 + (raw.tfinger.fingerId & 0x3FFFFFFFFFFFFFFF);
      return true;
    // Typed text comes while text input is on (a text field is being edited); the editing keys
    // come as key presses.
    case SDL_TEXTINPUT:
      event->type = EventType::kTextInput;
      event->text.assign(raw.text.text, strnlen(raw.text.text, sizeof(raw.text.text)));
      return !event->text.empty();
    case SDL_KEYDOWN:
      event->key = key_of(raw.key.keysym.sym);
      if (event->key == Key::kNone) return false;
      event->type = EventType::kKeyDown;
      return true;
    default:
      return false;
  }
}

void SdlBackend::wait(int64_t timeout_ms) {
  if (have_held_) return;
  if (wake_fd_ >= 0) {
    // What SDL has read already (its queue, Xlib's) comes first; then the socket and the wake.
    if (SDL_PollEvent(&held_) == 1) {
      have_held_ = true;
      return;
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {x_fd_, POLLIN, 0}};
    // A lost connection's socket stays readable: it is no longer watched.
    const nfds_t count = x11_connection_lost() || x_fd_ < 0 ? 1 : 2;
    const int timeout = timeout_ms < 0 ? -1 : timeout_ms > INT_MAX ? INT_MAX : int(timeout_ms);
    if (poll(fds, count, timeout) > 0 && (fds[0].revents & POLLIN) != 0) {
      uint64_t value;
      ssize_t ignored = read(wake_fd_, &value, sizeof value);
      (void)ignored;
      wake_pending_.store(false, std::memory_order_release);
    }
    have_held_ = SDL_PollEvent(&held_) == 1;
    return;
  }
  int got;
  if (timeout_ms < 0) {
    got = SDL_WaitEvent(&held_);
  } else {
    got = SDL_WaitEventTimeout(&held_, timeout_ms > INT_MAX ? INT_MAX : int(timeout_ms));
  }
  have_held_ = got == 1;
}

void SdlBackend::wake() {
  if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
    return;
  }
  SDL_Event e;
  SDL_zero(e);
  e.type = wake_type_;
  if (SDL_PushEvent(&e) != 1) wake_pending_.store(false, std::memory_order_release);
}

void SdlBackend::present(const Image &frame) {
  present_layers(frame, {});
}

void SdlBackend::present_layers(const Image &frame, const std::vector<LayerPlacement> &layers,
                                bool frame_changed, const std::vector<PixelBox> *drawn) {
  if (frame.width != screen_.width_pixels() || frame.height != screen_.height_pixels()) return;
  if (gl_ != nullptr && layers.empty()) {
    // After a picture the GL path drew, the framebuffer puts the whole frame once.
    if (put_in_framebuffer(frame, put_last_ && frame_changed ? drawn : nullptr)) {
      shown_layers_.clear();
      // The context's texture no longer holds what shows.
      uploaded_ = false;
      put_last_ = true;
      return;
    }
  }
  if (gl_ != nullptr) {
    put_last_ = false;
    shown_layers_ = layers;
    GlContext *context = gl_->context();
    bool shown = false;
    // A picture that did not change is still in the context's texture.
    const Image *picture = frame_changed || !uploaded_ ? &frame : nullptr;
    gl_->run([&] { shown = context->present_composite(gl_window_.get(), picture, layers, nullptr); });
    uploaded_ = shown;
    if (shown) return;
    // The context cannot draw in the window: SDL's renderer takes over for good.
    std::string error;
    gl_window_.reset();
    gl_ = nullptr;
    if (!open_renderer(&error)) {
      std::fprintf(stderr, "sdl: cannot draw the window: %s\n", error.c_str());
      return;
    }
  }
  if (renderer_ == nullptr) return;
  if (!layers.empty()) {
    Backend::present_layers(frame, layers);
    return;
  }
  SDL_UpdateTexture(texture_, nullptr, frame.pixels.data(), frame.width * 4);
  SDL_RenderClear(renderer_);
  SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
  SDL_RenderPresent(renderer_);
}

// Copies the changed rectangles of frame (all of it without drawn, or with an empty list) into
// the window's framebuffer and puts them; false when the framebuffer cannot be had, is not the
// frame's size or is not 32-bit XRGB, so that the caller draws through GL instead.
bool SdlBackend::put_in_framebuffer(const Image &frame, const std::vector<PixelBox> *drawn) {
  if (framebuffer_failed_) return false;
  if (framebuffer_ == nullptr) {
    SDL_Surface *surface = SDL_GetWindowSurface(window_);
    if (surface == nullptr || surface->w != frame.width || surface->h != frame.height ||
        surface->format == nullptr || surface->format->BytesPerPixel != 4 ||
        surface->format->Rmask != 0x00FF0000u || surface->format->Gmask != 0x0000FF00u ||
        surface->format->Bmask != 0x000000FFu) {
      framebuffer_failed_ = true;
      return false;
    }
    framebuffer_ = surface;
  }
  PixelBox whole{0, 0, frame.width, frame.height};
  const PixelBox *boxes = &whole;
  size_t count = 1;
  if (drawn != nullptr && !drawn->empty()) {
    boxes = drawn->data();
    count = drawn->size();
  }
  SDL_Rect rects[32];
  if (count > std::size(rects)) {
    boxes = &whole;
    count = 1;
  }
  auto *base = static_cast<unsigned char *>(framebuffer_->pixels);
  for (size_t i = 0; i < count; ++i) {
    const PixelBox &b = boxes[i];
    const int32_t l = std::max(b.left, 0), t = std::max(b.top, 0);
    const int32_t r = std::min(b.right, frame.width), bt = std::min(b.bottom, frame.height);
    rects[i] = SDL_Rect{l, t, std::max(r - l, 0), std::max(bt - t, 0)};
    for (int32_t y = t; y < bt; ++y) {
      const uint32_t *src = frame.row(y) + l;
      auto *dst = reinterpret_cast<uint32_t *>(base + size_t(y) * framebuffer_->pitch) + l;
      // What is not opaque shows over black, as over the GL path's empty background.
      for (int32_t x = 0; x < r - l; ++x) {
        const uint32_t p = src[x];
        const uint32_t a = p >> 24;
        if (a == 0xFF) {
          dst[x] = p;
        } else {
          const uint32_t rb = ((p & 0x00FF00FFu) * a >> 8) & 0x00FF00FFu;
          const uint32_t g = ((p & 0x0000FF00u) * a >> 8) & 0x0000FF00u;
          dst[x] = 0xFF000000u | rb | g;
        }
      }
    }
  }
  return SDL_UpdateWindowSurfaceRects(window_, rects, static_cast<int>(count)) == 0;
}

bool SdlBackend::read_screen(Image *out) {
  if (put_last_ && framebuffer_ != nullptr) {
    Image shot(framebuffer_->w, framebuffer_->h);
    auto *base = static_cast<const unsigned char *>(framebuffer_->pixels);
    for (int32_t y = 0; y < shot.height; ++y) {
      const auto *src = reinterpret_cast<const uint32_t *>(base + size_t(y) * framebuffer_->pitch);
      uint32_t *dst = shot.row(y);
      for (int32_t x = 0; x < shot.width; ++x) dst[x] = src[x] | 0xFF000000u;
    }
    *out = std::move(shot);
    return true;
  }
  if (gl_ != nullptr) {
    // The last picture drawn again (its texture is still in the context) and read back.
    bool ok = false;
    GlContext *context = gl_->context();
    gl_->run([&] { ok = context->present_composite(gl_window_.get(), nullptr, shown_layers_, out); });
    return ok;
  }
  // The renderer's output at the window's own size, drawn again from the last frame.
  if (renderer_ == nullptr) return false;
  int w = 0, h = 0;
  if (SDL_GetRendererOutputSize(renderer_, &w, &h) != 0 || w <= 0 || h <= 0) return false;
  SDL_RenderClear(renderer_);
  SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
  Image shot(w, h);
  if (SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ARGB8888, shot.pixels.data(),
                           w * 4) != 0)
    return false;
  SDL_RenderPresent(renderer_);
  *out = std::move(shot);
  return true;
}

void SdlBackend::set_text_input_enabled(bool enabled) {
  if (enabled) {
    SDL_StartTextInput();
  } else {
    SDL_StopTextInput();
  }
}

void SdlBackend::set_screen_saver_enabled(bool enabled) {
  if (enabled) {
    SDL_EnableScreenSaver();
  } else {
    SDL_DisableScreenSaver();
  }
}

}  // namespace

std::unique_ptr<Backend> create_sdl_backend(const ScreenInfo &screen, std::string *error) {
  auto backend = std::make_unique<SdlBackend>(screen);
  if (!backend->open(error)) return nullptr;
  return backend;
}

}  // namespace platform
