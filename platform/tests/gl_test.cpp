// GL contexts, their windows and the GL thread: EGL surfaceless always; SDL through its
// offscreen video driver, which needs no display.
#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/displays.h"
#include "platform/gl_context.h"
#include "platform/gl_thread.h"

namespace platform {
namespace {

// A 4 x 2 texture whose first row (the picture's bottom row) is red and second is blue.
GLuint make_test_texture() {
  const uint8_t px[] = {255, 0, 0,   255, 255, 0, 0,   255, 255, 0, 0,   255, 255, 0, 0,   255,
                        0,   0, 255, 255, 0,   0, 255, 255, 0,   0, 255, 255, 0,   0, 255, 255};
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
  return texture;
}

std::unique_ptr<GlThread> start_surfaceless() {
  std::string error;
  auto context = create_surfaceless_gl_context(&error);
  EXPECT_NE(context, nullptr) << error;
  auto gl = GlThread::start(std::move(context), &error);
  EXPECT_NE(gl, nullptr) << error;
  return gl;
}

TEST(GlContext, SurfacelessReadsTexturesTopRowFirst) {
  auto gl = start_surfaceless();
  ASSERT_NE(gl, nullptr);
  EXPECT_STREQ(gl->context()->name(), "egl-surfaceless");
  Image image;
  bool read = false;
  gl->run([&] {
    GLuint texture = make_test_texture();
    read = read_texture(texture, 4, 2, &image);
    glDeleteTextures(1, &texture);
  });
  ASSERT_TRUE(read);
  EXPECT_EQ(image.at(0, 0), 0xFF0000FFu);  // blue on top
  EXPECT_EQ(image.at(3, 1), 0xFFFF0000u);  // red below
}

TEST(GlContext, HeadlessWindowsStandForTheDisplays) {
  auto gl = start_surfaceless();
  ASSERT_NE(gl, nullptr);
  std::string error;
  EXPECT_EQ(display_count(), 1);
  EXPECT_EQ(gl->context()->create_window(1, 64, 32, &error), nullptr);
  EXPECT_FALSE(error.empty());

  set_test_displays({{{1024, 768}}, {{640, 480}, {1280, 720}}});
  EXPECT_EQ(display_count(), 2);
  ASSERT_EQ(display_modes(1).size(), 2u);
  EXPECT_EQ(display_modes(1).back().width, 1280);
  EXPECT_TRUE(display_modes(2).empty());
  std::unique_ptr<GlWindow> window = gl->context()->create_window(1, 8, 4, &error);
  ASSERT_NE(window, nullptr) << error;
  EXPECT_EQ(window->display(), 1);
  bool shown = false;
  gl->run([&] {
    GLuint texture = make_test_texture();
    shown = gl->context()->present_texture(window.get(), texture, 4, 2);
    glDeleteTextures(1, &texture);
  });
  ASSERT_TRUE(shown);
  Image picture;
  ASSERT_TRUE(window->snapshot(&picture));
  ASSERT_EQ(picture.width, 8);
  EXPECT_EQ(picture.at(7, 0), 0xFF0000FFu);  // scaled up, still the right way up
  EXPECT_EQ(picture.at(0, 3), 0xFFFF0000u);
  set_test_displays({});
}

TEST(GlThread, RunsWorkInOrderOnItsOwnThread) {
  auto gl = start_surfaceless();
  ASSERT_NE(gl, nullptr);
  EXPECT_FALSE(gl->on_gl_thread());
  std::vector<int32_t> order;
  std::atomic<int32_t> not_on_thread{0};
  auto worker = [&](int32_t base) {
    for (int32_t i = 0; i < 50; ++i) {
      gl->run([&] {
        if (!gl->on_gl_thread()) not_on_thread++;
        order.push_back(base + i);
        // Work handed over from the GL thread itself runs at once.
        gl->run([&] { order.push_back(-1); });
      });
    }
  };
  std::thread a(worker, 0), b(worker, 1000);
  a.join();
  b.join();
  EXPECT_EQ(not_on_thread.load(), 0);
  ASSERT_EQ(order.size(), 200u);
  int32_t last_a = -1, last_b = 999;
  for (size_t i = 0; i < order.size(); i += 2) {
    EXPECT_EQ(order[i + 1], -1);
    int32_t &last = order[i] < 1000 ? last_a : last_b;
    EXPECT_EQ(order[i], last + 1);  // each caller's work in its order
    last = order[i];
  }
}

TEST(GlContext, NoContextNoThread) {
  std::string error;
  EXPECT_EQ(GlThread::start(nullptr, &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(create_sdl_gl_context(&error), nullptr);  // SDL's video is not running
  EXPECT_EQ(error, "SDL video is not running");
}

// A launched thread makes its context on itself and returns at once; work handed in meanwhile
// (posted or run) waits for the context and runs in order on that thread.
TEST(GlThread, LaunchMakesTheContextOnTheGlThread) {
  std::thread::id maker;
  std::atomic<bool> release{false};
  std::unique_ptr<GlThread> gl = GlThread::launch([&](std::string *error) {
    maker = std::this_thread::get_id();
    while (!release.load()) std::this_thread::yield();  // still loading the driver
    return create_surfaceless_gl_context(error);
  });
  ASSERT_NE(gl, nullptr);
  std::vector<int> order;
  gl->post([&] { order.push_back(1); });
  gl->post([&] { order.push_back(2); });
  release = true;
  std::string version;
  gl->run([&] {
    order.push_back(3);
    version = reinterpret_cast<const char *>(glGetString(GL_VERSION));
    EXPECT_TRUE(gl->on_gl_thread());
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(version.empty());
  std::string error;
  EXPECT_TRUE(gl->wait_ready(&error));
  EXPECT_NE(gl->context(), nullptr);
  EXPECT_FALSE(gl->on_gl_thread());
  std::thread::id runner;
  gl->run([&] { runner = std::this_thread::get_id(); });
  EXPECT_EQ(maker, runner);
}

// A context that cannot be made: the reason comes back, and work handed in is dropped rather than
// left waiting.
TEST(GlThread, LaunchWithoutAContextDropsTheWork) {
  std::atomic<bool> release{false};
  std::unique_ptr<GlThread> gl = GlThread::launch([&](std::string *error) {
    while (!release.load()) std::this_thread::yield();
    *error = "no driver";
    return std::unique_ptr<GlContext>();
  });
  bool ran = false;
  gl->post([&] { ran = true; });
  std::thread waiter([&] { gl->run([&] { ran = true; }); });
  release = true;
  waiter.join();
  std::string error;
  EXPECT_FALSE(gl->wait_ready(&error));
  EXPECT_EQ(error, "no driver");
  gl->run([&] { ran = true; });
  gl->post([&] { ran = true; });
  EXPECT_FALSE(ran);
}

// Prepared ahead, the shared thread is the one later callers get, and its warm-up ran on it
// before their work.
TEST(GlThread, PreparedSharedThreadRunsItsWarmUpFirst) {
  shutdown_shared_gl_thread();
  std::vector<int> order;
  GlThread *warmed = nullptr;
  prepare_shared_gl_thread([&](GlThread &gl) {
    warmed = &gl;
    EXPECT_TRUE(gl.on_gl_thread());
    order.push_back(1);
  });
  GlThread *gl = shared_gl_thread();
  ASSERT_NE(gl, nullptr);
  gl->run([&] { order.push_back(2); });
  EXPECT_EQ(warmed, gl);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // A second preparation only queues its warm-up on the same thread.
  prepare_shared_gl_thread([&](GlThread &) { order.push_back(3); });
  EXPECT_EQ(shared_gl_thread(), gl);
  gl->run([&] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  shutdown_shared_gl_thread();
}

// SDL's offscreen driver unless the environment names another (SDL_VIDEODRIVER=x11 under Xvfb
// tries a real window system).
TEST(GlContext, SdlContextWithItsWindows) {
  const bool set_driver = getenv("SDL_VIDEODRIVER") == nullptr;
  if (set_driver) setenv("SDL_VIDEODRIVER", "offscreen", 1);
  std::string error;
  // Holds Mesa's driver loaded while SDL loads and unloads its own EGL, so what the driver keeps
  // stays reachable for the leak checker.
  auto keep_driver = create_surfaceless_gl_context(&error);
  ASSERT_NE(keep_driver, nullptr) << error;
  std::unique_ptr<Backend> backend = create_sdl_backend(ScreenInfo{}, &error);
  ASSERT_NE(backend, nullptr) << error;
  ASSERT_TRUE(sdl_video_running());
  auto context = create_gl_context(&error);
  ASSERT_NE(context, nullptr) << error;
  EXPECT_STREQ(context->name(), "sdl");
  EXPECT_GE(display_count(), 1);
  EXPECT_FALSE(display_modes(0).empty());
  std::unique_ptr<GlWindow> window = context->create_window(0, 320, 240, &error);
  ASSERT_NE(window, nullptr) << error;
  EXPECT_EQ(window->width(), 320);
  EXPECT_EQ(context->create_window(display_count(), 320, 240, &error), nullptr);
  GlContext *raw = context.get();
  auto gl = GlThread::start(std::move(context), &error);
  ASSERT_NE(gl, nullptr) << error;
  bool shown = false;
  GLenum gl_error = GL_NO_ERROR;
  gl->run([&] {
    GLuint texture = make_test_texture();
    shown = raw->present_texture(window.get(), texture, 4, 2);
    glDeleteTextures(1, &texture);
    gl_error = glGetError();
  });
  EXPECT_TRUE(shown);
  EXPECT_EQ(gl_error, GLenum(GL_NO_ERROR));
  window.reset();
  gl.reset();
  backend.reset();
  if (set_driver) unsetenv("SDL_VIDEODRIVER");
}

}  // namespace
}  // namespace platform
