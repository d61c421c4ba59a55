// GLES2 through SDL2: one context made with a hidden helper window (which it stays bound to
// while it draws only into framebuffer objects), and borderless windows on SDL's displays.
#include <GLES2/gl2.h>
#include <SDL.h>

#include "platform/gl_context.h"
#include "platform/gl_draw.h"
#include "platform/x11_errors.h"

namespace platform {
namespace {

// Wraps an SDL window, destroying it at the end only when owned_ is set; a window from
// wrap_sdl_window stays with its maker.
class SdlGlWindow : public GlWindow {
 public:
  SdlGlWindow(SDL_Window *window, int32_t display, bool owned = true)
      : window_(window), display_(display), owned_(owned) {}
  ~SdlGlWindow() override {
    if (owned_) SDL_DestroyWindow(window_);
  }
  int32_t width() const override {
    int w = 0, h = 0;
    // Asked anew at each call and in pixels, which can differ from the window's size in SDL's own
    // units on a high-density display.
    SDL_GL_GetDrawableSize(window_, &w, &h);
    return w;
  }
  int32_t height() const override {
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(window_, &w, &h);
    return h;
  }
  int32_t display() const override { return display_; }
  bool snapshot(Image *) const override { return false; }
  SDL_Window *sdl() const { return window_; }

 private:
  SDL_Window *window_;
  int32_t display_;
  bool owned_;
  // Set by present_composite once it has turned off waiting for this window.
  bool swap_interval_set_ = false;
  friend class SdlGlContext;
};

// These attributes are global to SDL and are read when a window or a context is made. They are set
// again before each window, since other code may have changed them and a window's pixel format has
// to suit the context that will draw in it.
void set_es2_attributes() {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
}

// One context serves all the windows. Between frames it is bound to the hidden helper; each
// present call binds it to the shown window, draws, swaps and binds it back to the helper.
class SdlGlContext : public GlContext {
 public:
  ~SdlGlContext() override {
    // Over a lost X connection GLX's calls wait for answers that never come; the process is
    // ending, so the context is left as it is.
    if (x11_connection_lost()) return;
    // Null when open() failed, in which case only the helper may be left to destroy.
    if (context_ != nullptr) {
      // The drawer and the compositor are released with the context current, as GL deletes names
      // only in the current context. The context is then unbound and deleted before the helper
      // window it was made with.
      SDL_GL_MakeCurrent(helper_, context_);
      release_texture_drawer(&drawer_);
      release_compositor(&compositor_);
      SDL_GL_MakeCurrent(helper_, nullptr);
      SDL_GL_DeleteContext(context_);
    }
    if (helper_ != nullptr) SDL_DestroyWindow(helper_);
  }

  // error must not be null here. After a failure the destructor frees what was already made.
  bool open(std::string *error) {
    set_es2_attributes();
    helper_ = SDL_CreateWindow("Lumbra HD GL", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 1,
                               1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (helper_ == nullptr) {
      *error = SDL_GetError();
      return false;
    }
    context_ = SDL_GL_CreateContext(helper_);
    if (context_ == nullptr) {
      *error = SDL_GetError();
      return false;
    }
    // Made on the UI thread, drawn with on the GL thread: let go of it here.
    SDL_GL_MakeCurrent(helper_, nullptr);
    return true;
  }

  const char *name() const override { return "sdl"; }

  // SDL answers 0 for success.
  bool make_current() override { return SDL_GL_MakeCurrent(helper_, context_) == 0; }

  void release_current() override { SDL_GL_MakeCurrent(helper_, nullptr); }

  std::unique_ptr<GlWindow> create_window(int32_t display, int32_t width, int32_t height,
                                          std::string *error) override {
    // SDL_GetNumVideoDisplays is negative on an error, so then every display is refused too.
    if (display < 0 || display >= SDL_GetNumVideoDisplays() || width <= 0 || height <= 0) {
      if (error != nullptr) *error = "no such display or mode";
      return nullptr;
    }
    set_es2_attributes();
    // The centred position also carries the display's number, which is how SDL picks the display;
    // a window of the display's own size then covers it.
    SDL_Window *window =
        SDL_CreateWindow("Lumbra HD", SDL_WINDOWPOS_CENTERED_DISPLAY(display),
                         SDL_WINDOWPOS_CENTERED_DISPLAY(display), width, height,
                         SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_SHOWN);
    if (window == nullptr) {
      if (error != nullptr) *error = SDL_GetError();
      return nullptr;
    }
    return std::make_unique<SdlGlWindow>(window, display);
  }

  bool present_texture(GlWindow *window, uint32_t texture, int32_t width, int32_t height) override {
    (void)width, (void)height;
    auto *sdl_window = dynamic_cast<SdlGlWindow *>(window);
    if (sdl_window == nullptr) return false;
    if (SDL_GL_MakeCurrent(sdl_window->sdl(), context_) != 0) return false;
    // Framebuffer 0 is the back buffer of the window just bound. Earlier drawing may have left a
    // framebuffer object bound, and the picture would land there instead.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The viewport spans the window, which scales the texture to it, so the texture's own size is
    // not needed.
    glViewport(0, 0, sdl_window->width(), sdl_window->height());
    bool ok = draw_texture(&drawer_, texture);
    SDL_GL_SwapWindow(sdl_window->sdl());
    // Keeps the promise that the context stays current, and lets go of the shown window so that
    // another thread may destroy it.
    SDL_GL_MakeCurrent(helper_, context_);
    return ok;
  }

  bool present_composite(GlWindow *window, const Image *picture,
                         const std::vector<LayerPlacement> &layers, Image *readback) override {
    auto *sdl_window = dynamic_cast<SdlGlWindow *>(window);
    if (sdl_window == nullptr) return false;
    if (SDL_GL_MakeCurrent(sdl_window->sdl(), context_) != 0) return false;
    // The interval belongs to the window that is current, so it is set after the bind, once for
    // each window.
    if (!sdl_window->swap_interval_set_) {
      // Presenting does not wait for the display's refresh: the UI thread and the player's
      // render thread hand their work to this thread and wait for it.
      SDL_GL_SetSwapInterval(0);
      sdl_window->swap_interval_set_ = true;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    const int32_t width = sdl_window->width(), height = sdl_window->height();
    bool ok = composite_frame(&compositor_, width, height, picture, layers);
    // Read before the swap, because the back buffer's contents are undefined after it.
    if (ok && readback != nullptr) ok = read_framebuffer(width, height, readback);
    SDL_GL_SwapWindow(sdl_window->sdl());
    SDL_GL_MakeCurrent(helper_, context_);
    return ok;
  }

 private:
  SDL_Window *helper_ = nullptr;
  SDL_GLContext context_ = nullptr;
  GlTextureDrawer drawer_;
  GlCompositor compositor_;
};

}  // namespace

bool sdl_video_running() {
  return SDL_WasInit(SDL_INIT_VIDEO) != 0;
}

void release_gl_thread_state() {
  SDL_TLSCleanup();
}

// The pointer's type cannot be checked here: anything but an SDL_Window * breaks the first call on
// the window. Null gives null.
std::unique_ptr<GlWindow> wrap_sdl_window(void *sdl_window, int32_t display) {
  if (sdl_window == nullptr) return nullptr;
  return std::make_unique<SdlGlWindow>(static_cast<SDL_Window *>(sdl_window), display, false);
}

std::unique_ptr<GlContext> create_sdl_gl_context(std::string *error) {
  // open() writes its message without a null check, so it gets this string and the caller's error
  // may be null.
  std::string message;
  if (!sdl_video_running()) {
    if (error != nullptr) *error = "SDL video is not running";
    return nullptr;
  }
  auto context = std::make_unique<SdlGlContext>();
  if (!context->open(&message)) {
    if (error != nullptr) *error = message;
    return nullptr;
  }
  return context;
}

}  // namespace platform
