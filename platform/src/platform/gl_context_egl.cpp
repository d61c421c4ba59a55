// GLES2 through EGL on Mesa's surfaceless platform (llvmpipe or a render node): no display, no
// window system. Its windows are pictures in memory: presenting a texture reads it back, scaled
// to the window, for snapshot().
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <cstdio>
#include <mutex>

#include "platform/displays.h"
#include "platform/gl_context.h"
#include "platform/gl_draw.h"

namespace platform {
namespace {

// Call this straight after the failing EGL call on the same thread: eglGetError reports the
// thread's latest call and resets the error as it reads it.
std::string egl_failure(const char *call) {
  char text[96];
  std::snprintf(text, sizeof text, "%s failed: EGL error 0x%04X", call, unsigned(eglGetError()));
  return text;
}

// A window kept as one picture, opaque black until the first show(). The lock guards the pixels
// between show() on the drawing thread and snapshot() on another. The size is fixed at
// construction and show() only overwrites pixels, so width() and height() need no lock.
class HeadlessGlWindow : public GlWindow {
 public:
  HeadlessGlWindow(int32_t display, int32_t width, int32_t height)
      : display_(display), picture_(width, height, 0xFF000000u) {}
  int32_t width() const override { return picture_.width; }
  int32_t height() const override { return picture_.height; }
  int32_t display() const override { return display_; }
  bool snapshot(Image *out) const override {
    std::lock_guard<std::mutex> guard(lock_);
    *out = picture_;
    return true;
  }
  void show(const Image &frame) {
    std::lock_guard<std::mutex> guard(lock_);
    // Nearest-pixel scaling of the frame to the window.
    for (int32_t y = 0; y < picture_.height; ++y) {
      // The product is taken in 64 bits so that it cannot overflow, and rounding down keeps the
      // row inside the frame: for a frame of 1536 rows in a window of 768, row 767 reads row 1534.
      int32_t sy = int32_t(int64_t(y) * frame.height / picture_.height);
      const uint32_t *src = frame.row(sy);
      uint32_t *dst = picture_.row(y);
      for (int32_t x = 0; x < picture_.width; ++x) {
        dst[x] = src[int64_t(x) * frame.width / picture_.width];
      }
    }
  }

 private:
  int32_t display_;
  mutable std::mutex lock_;
  Image picture_;
};

class SurfacelessGlContext : public GlContext {
 public:
  ~SurfacelessGlContext() override {
    if (display_ == EGL_NO_DISPLAY) return;
    // Destroyed on the thread that drew with it, where it is still current.
    if (eglGetCurrentContext() == context_ && context_ != EGL_NO_CONTEXT) {
      release_compositor(&compositor_);
      if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
      if (target_ != 0) glDeleteTextures(1, &target_);
    }
    // EGL puts off destroying a context that is still current, so it is unbound first.
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
    // The display stays initialised: EGL displays are shared per process, and terminating it
    // would pull it from under any other surfaceless context.
  }

  // Finds the display, initialises it and makes the context, without making it current. error must
  // not be null here. After a failure the object is only good for destruction, which copes with
  // whichever steps were done.
  bool open(std::string *error) {
    auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display == nullptr) {
      *error = "eglGetPlatformDisplayEXT is not available";
      return false;
    }
    display_ = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY) {
      *error = egl_failure("eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA)");
      return false;
    }
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display_, &major, &minor)) {
      *error = egl_failure("eglInitialize");
      // Tells the destructor that there is no initialised display to work on.
      display_ = EGL_NO_DISPLAY;
      return false;
    }
    // eglCreateContext makes a context for the API bound to the calling thread, so this has to
    // come first.
    if (!eglBindAPI(EGL_OPENGL_ES_API)) {
      *error = egl_failure("eglBindAPI");
      return false;
    }
    // No surface type is asked for, so EGL's default applies, which wants configs that can draw to
    // windows; a platform without windows may offer none, hence the fallback below.
    const EGLint config_attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    if (!eglChooseConfig(display_, config_attrs, &config, 1, &configs) || configs < 1) {
      config = EGL_NO_CONFIG_KHR;  // Mesa makes contexts without a config as well
    }
    const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, context_attrs);
    if (context_ == EGL_NO_CONTEXT) {
      *error = egl_failure("eglCreateContext");
      return false;
    }
    return true;
  }

  const char *name() const override { return "egl-surfaceless"; }

  bool make_current() override {
    return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
  }

  void release_current() override {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }

  std::unique_ptr<GlWindow> create_window(int32_t display, int32_t width, int32_t height,
                                          std::string *error) override {
    // Displays count from 0, so with two of them only 0 and 1 pass.
    if (display < 0 || display >= display_count() || width <= 0 || height <= 0) {
      if (error != nullptr) *error = "no such display or mode";
      return nullptr;
    }
    return std::make_unique<HeadlessGlWindow>(display, width, height);
  }

  bool present_texture(GlWindow *window, uint32_t texture, int32_t width, int32_t height) override {
    // The cast gives null for a null window and for one of another kind, such as SDL's, and both
    // are refused.
    auto *headless = dynamic_cast<HeadlessGlWindow *>(window);
    if (headless == nullptr) return false;
    Image frame;
    // The texture is read at its own size; the scaling to the window is done on the CPU in show().
    if (!read_texture(texture, width, height, &frame)) return false;
    headless->show(frame);
    return true;
  }

  // The picture and its layers are drawn into a texture of the window's size and read back.
  bool present_composite(GlWindow *window, const Image *picture,
                         const std::vector<LayerPlacement> &layers, Image *readback) override {
    auto *headless = dynamic_cast<HeadlessGlWindow *>(window);
    if (headless == nullptr) return false;
    const int32_t width = headless->width(), height = headless->height();
    if (framebuffer_ == 0) glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    // The target is kept between calls and given new storage only when the window's size differs
    // from the last one drawn. Windows of different sizes shown in turn therefore reallocate it at
    // each change.
    if (target_ == 0 || target_width_ != width || target_height_ != height) {
      if (target_ == 0) glGenTextures(1, &target_);
      glBindTexture(GL_TEXTURE_2D, target_);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                   nullptr);
      // The framebuffer object remembers its attachment, so later calls of the same size need only
      // bind it.
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
      target_width_ = width, target_height_ = height;
    }
    // The && keeps composite_frame from drawing into an incomplete framebuffer.
    bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE &&
              composite_frame(&compositor_, width, height, picture, layers);
    Image shown;
    if (ok) ok = read_framebuffer(width, height, &shown);
    // Unbound before the result is looked at, so that a failure does not leave the framebuffer
    // bound either.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!ok) return false;
    headless->show(shown);
    // Moved out only after show() has copied the pixels; the move leaves shown without a usable
    // picture.
    if (readback != nullptr) *readback = std::move(shown);
    return true;
  }

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  GlCompositor compositor_;
  // Made by the first present_composite on the drawing thread; 0 means not made yet.
  GLuint framebuffer_ = 0, target_ = 0;
  int32_t target_width_ = 0, target_height_ = 0;
};

}  // namespace

std::unique_ptr<GlContext> create_surfaceless_gl_context(std::string *error) {
  auto context = std::make_unique<SurfacelessGlContext>();
  std::string message;
  if (!context->open(&message)) {
    if (error != nullptr) *error = message;
    return nullptr;
  }
  return context;
}

// The choice is made at each call, so SDL's video has to be started before this to get real
// windows. When SDL's context fails there is no fallback to EGL: the caller gets null and SDL's
// message.
std::unique_ptr<GlContext> create_gl_context(std::string *error) {
  if (sdl_video_running()) return create_sdl_gl_context(error);
  return create_surfaceless_gl_context(error);
}

}  // namespace platform
