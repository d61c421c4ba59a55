// The window compositor with layers drawn by the graphics processor: a layer shows in its view's
// area under the view's subviews and the views drawn after it, whatever lay beneath is cleared
// there, and a new layer picture is presented without drawing the views again. Headless (the
// picture put together on the processor) and in an SDL window under Xvfb (put together by
// GL on the shared GL thread).
#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/application.h"
#include "platform/clock.h"
#include "platform/displays.h"
#include "platform/external_window.h"
#include "platform/gl_context.h"
#include "platform/gl_thread.h"
#include "platform/headless_backend.h"
#include "platform/view.h"
#include "temp_dir.h"

namespace platform {
namespace {

// Two texels: the first row (the picture's bottom) in bottom_rgb, the second in top_rgb.
GLuint make_layer_texture(uint32_t bottom_rgb, uint32_t top_rgb) {
  const uint8_t px[] = {
      uint8_t(bottom_rgb >> 16), uint8_t(bottom_rgb >> 8), uint8_t(bottom_rgb), 255,
      uint8_t(top_rgb >> 16),    uint8_t(top_rgb >> 8),    uint8_t(top_rgb),    255};
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
  return texture;
}

class LayerView : public View {
 public:
  LayerView(const Rect &frame, GlThread *gl) : View(frame), gl_(gl) {}
  ~LayerView() override {
    gl_->run([&] {
      if (texture_ != 0) glDeleteTextures(1, &texture_);
    });
  }
  // Gives the layer a new picture on the GL thread.
  void draw_picture(uint32_t bottom_rgb, uint32_t top_rgb) {
    gl_->run([&] {
      if (texture_ != 0) glDeleteTextures(1, &texture_);
      texture_ = make_layer_texture(bottom_rgb, top_rgb);
    });
  }
  bool gl_layer(GlLayer *out) override {
    *out = GlLayer{gl_, texture_, 1, 2, nullptr};
    return true;
  }

 private:
  GlThread *gl_;
  GLuint texture_ = 0;
};

class Delegate : public ApplicationDelegate {
 public:
  bool did_finish_launching(Application &) override { return true; }
};

// White window; yellow view beneath the layer view at (50,50)-(350,250); the layer view at
// (100,100)-(300,200) with a green subview over its top-left corner (100..150, 100..120); a
// half-transparent white view over its bottom-right part from (250,150).
struct Scene {
  explicit Scene(GlThread *gl)
      : window(Rect{0, 0, 1024, 768}),
        beneath(Rect{50, 50, 300, 200}),
        layer(Rect{100, 100, 200, 100}, gl),
        corner(Rect{0, 0, 50, 20}),
        cover(Rect{250, 150, 100, 100}) {
    window.set_background_color(0xFFFFFFFFu);
    beneath.set_background_color(0xFFFFFF00u);
    corner.set_background_color(0xFF00FF00u);
    cover.set_background_color(0x80FFFFFFu);
    window.add_subview(&beneath);
    window.add_subview(&layer);
    layer.add_subview(&corner);
    window.add_subview(&cover);
    layer.draw_picture(0xFF0000, 0x0000FF);  // red below, blue above
    window.make_key_and_visible();
  }
  Window window;
  View beneath;
  LayerView layer;
  View corner;
  View cover;
};

uint32_t rgb(const Image &shot, int32_t x, int32_t y) {
  return shot.at(x, y) & 0xFFFFFFu;
}

int32_t channel(uint32_t pixel, int32_t shift) {
  return int32_t(pixel >> shift) & 0xFF;
}

// The scene's pixels, with the layer picture red below and blue above (or new_rgb all over).
void expect_scene(const Image &shot, int32_t scale, uint32_t top_rgb, uint32_t bottom_rgb) {
  auto at = [&](int32_t x, int32_t y) { return rgb(shot, x * scale, y * scale); };
  EXPECT_EQ(at(10, 10), 0xFFFFFFu);               // the window
  EXPECT_EQ(at(60, 60), 0xFFFF00u);               // beneath, outside the layer
  EXPECT_EQ(at(120, 110), 0x00FF00u);             // the layer view's subview covers the layer
  EXPECT_EQ(at(200, 125), top_rgb);               // the layer's upper half, beneath cleared
  EXPECT_EQ(at(200, 175), bottom_rgb);            // its lower half
  EXPECT_NEAR(channel(at(320, 240), 0), 128, 2);  // the cover over beneath: half white on yellow
  const uint32_t mixed = at(275, 190);            // the cover over the layer: half white over it
  for (int32_t shift : {16, 8, 0}) {
    const int32_t expected = (255 + channel(bottom_rgb, shift)) / 2;
    EXPECT_NEAR(channel(mixed, shift), expected, 3) << "shift " << shift;
  }
}

// A layer that comes with its picture in memory is composed from that picture, not from its
// texture read back; a picture of another size than the layer's is not used.
TEST(Compositor, LayerPictureInMemoryIsComposedInsteadOfTheTexture) {
  GlThread *gl = shared_gl_thread();
  ASSERT_NE(gl, nullptr);
  GLuint texture = 0;
  gl->run([&] { texture = make_layer_texture(0xFF0000, 0x0000FF); });  // red below, blue above
  auto in_memory = std::make_shared<Image>(1, 2);
  in_memory->pixels = {0xFF00FF00u, 0xFFFFFF00u};  // green above, yellow below
  LayerPlacement placed;
  placed.layer = GlLayer{gl, texture, 1, 2, in_memory};
  placed.x = 10, placed.y = 10, placed.width = 50, placed.height = 40;
  placed.clip_left = 0, placed.clip_top = 0, placed.clip_right = 100, placed.clip_bottom = 100;
  const Image frame(100, 100, 0);  // transparent: the layer shows where it lies, black elsewhere
  Image out;
  compose_layers(frame, {placed}, &out);
  EXPECT_EQ(rgb(out, 30, 15), 0x00FF00u);
  EXPECT_EQ(rgb(out, 30, 45), 0xFFFF00u);
  EXPECT_EQ(rgb(out, 5, 5), 0x000000u);
  placed.layer.picture = std::make_shared<Image>(2, 2, 0xFF00FF00u);
  compose_layers(frame, {placed}, &out);
  EXPECT_EQ(rgb(out, 30, 15), 0x0000FFu);
  EXPECT_EQ(rgb(out, 30, 45), 0xFF0000u);
  gl->run([&] { glDeleteTextures(1, &texture); });
}

// The picture as the rule makes it, one pixel at a time: black, each layer's picture pixel under
// the pixel's place (nearest) where the layer is visible, back to front, then the frame over it.
Image compose_by_the_rule(const Image &frame, const std::vector<LayerPlacement> &layers) {
  Image out(frame.width, frame.height, 0xFF000000u);
  for (int32_t y = 0; y < frame.height; ++y)
    for (int32_t x = 0; x < frame.width; ++x) {
      uint32_t &d = out.pixels[size_t(y) * frame.width + x];
      for (const LayerPlacement &p : layers) {
        const bool shown = x >= p.x && x < p.x + p.width && y >= p.y && y < p.y + p.height &&
                           x >= p.clip_left && x < p.clip_right && y >= p.clip_top &&
                           y < p.clip_bottom;
        if (!shown || p.layer.picture == nullptr) continue;
        const Image &pic = *p.layer.picture;
        d = pic.at(int32_t(int64_t(x - p.x) * pic.width / p.width),
                   int32_t(int64_t(y - p.y) * pic.height / p.height)) |
            0xFF000000u;
      }
      d = blend_over(d, frame.at(x, y));
    }
  return out;
}

// Layers overlapping, scaled up and down, shown at their own size, clipped, partly off the
// screen and not drawn at all, under a frame of opaque, clear and translucent runs: the
// composition is the rule's picture to the bit, also when it reuses the storage of another size.
TEST(Compositor, ComposedPictureIsTheRulesPixelForPixel) {
  GlThread *gl = shared_gl_thread();
  ASSERT_NE(gl, nullptr);
  std::mt19937 rng(7);
  auto picture = [&](int32_t w, int32_t h) {
    auto image = std::make_shared<Image>(w, h);
    for (uint32_t &p : image->pixels) p = rng() & 0x7FFFFFFFu;  // alpha that must not show
    return image;
  };
  auto layer = [&](std::shared_ptr<Image> pic, int32_t x, int32_t y, int32_t w, int32_t h,
                   PixelBox clip) {
    LayerPlacement placed;
    placed.layer = GlLayer{gl, 1, pic->width, pic->height, pic};
    placed.x = x, placed.y = y, placed.width = w, placed.height = h;
    placed.clip_left = clip.left, placed.clip_top = clip.top;
    placed.clip_right = clip.right, placed.clip_bottom = clip.bottom;
    return placed;
  };
  Image out(7, 3, 0xFF123456u);
  for (int round = 0; round < 2; ++round) {
    const int32_t width = round == 0 ? 120 : 97, height = round == 0 ? 90 : 61;
    Image frame(width, height);
    const uint32_t alphas[] = {0xFF000000u, 0x00000000u, 0xDF000000u, 0x80000000u, 0x01000000u};
    for (size_t i = 0; i < frame.pixels.size();) {
      const uint32_t alpha = alphas[rng() % 5];
      for (size_t run = 1 + rng() % 30; run > 0 && i < frame.pixels.size(); --run, ++i)
        frame.pixels[i] = alpha | (rng() & 0xFFFFFFu);
    }
    std::vector<LayerPlacement> layers = {
        layer(picture(40, 30), 10, 5, 80, 60, PixelBox{0, 0, width, height}),   // scaled up
        layer(picture(50, 50), 30, 20, 50, 50, PixelBox{35, 25, 70, 60}),       // own size, clipped
        layer(picture(64, 48), -20, 50, 32, 24, PixelBox{0, 0, width, height}),  // scaled down
        layer(picture(9, 9), width - 5, height - 5, 20, 20, PixelBox{0, 0, 999, 999}),  // off
    };
    LayerPlacement undrawn = layer(picture(4, 4), 0, 0, 40, 40, PixelBox{0, 0, width, height});
    undrawn.layer.texture = 0;  // nothing drawn yet: the view's area shows black
    layers.push_back(undrawn);
    compose_layers(frame, layers, &out);
    layers.pop_back();
    const Image expected = compose_by_the_rule(frame, layers);
    ASSERT_EQ(out.width, width);
    ASSERT_EQ(out.height, height);
    ASSERT_EQ(out.pixels, expected.pixels) << "round " << round;
  }
}

TEST(Compositor, HeadlessLayerShowsBetweenTheViewsAndUpdatesAlone) {
  GlThread *gl = shared_gl_thread();
  ASSERT_NE(gl, nullptr);
  ManualClock clock;
  auto owned = std::make_unique<HeadlessBackend>(ScreenInfo{1024, 768, 1}, &clock);
  HeadlessBackend *backend = owned.get();
  Delegate delegate;
  Application app(std::move(owned), clock);
  ASSERT_TRUE(app.launch(delegate, LaunchOptions()));
  {
    Scene scene(gl);
    app.update_screen();
    expect_scene(backend->snapshot(), 1, 0x0000FF, 0xFF0000);

    // A new picture from another thread: the UI thread presents again without drawing views.
    const int32_t presents = backend->present_count();
    std::thread player([&] {
      scene.layer.draw_picture(0x00FFFF, 0x00FFFF);
      layers_changed();
    });
    player.join();
    app.run_loop().run_pass(0);
    EXPECT_FALSE(scene.window.needs_display());
    EXPECT_EQ(backend->present_count(), presents + 1);
    expect_scene(backend->snapshot(), 1, 0x00FFFF, 0x00FFFF);
    // Nothing changed: nothing is presented.
    app.run_loop().run_pass(0);
    EXPECT_EQ(backend->present_count(), presents + 1);
  }
  app.finish();
  shutdown_shared_gl_thread();
}

// An external window: its views and layers drawn into a GL window of the shared context (in
// memory when headless), again when a layer has a new picture.
TEST(Compositor, ExternalWindowShowsItsViewsOverItsLayer) {
  set_test_displays({{DisplayMode{1024, 768}}, {DisplayMode{640, 480}}});
  GlThread *gl = shared_gl_thread();
  ASSERT_NE(gl, nullptr);
  std::string error;
  std::unique_ptr<GlWindow> target = gl->context()->create_window(1, 640, 480, &error);
  ASSERT_NE(target, nullptr) << error;
  {
    ExternalWindow external(gl, target.get());
    LayerView layer(Rect{0, 0, 640, 480}, gl);
    View subtitle(Rect{220, 400, 200, 40});
    subtitle.set_background_color(0xFFFFFFFFu);
    external.add_subview(&layer);
    layer.add_subview(&subtitle);
    layer.draw_picture(0xFF0000, 0x0000FF);
    ASSERT_TRUE(external.update(false));
    Image shot;
    ASSERT_TRUE(target->snapshot(&shot));
    ASSERT_EQ(shot.width, 640);
    EXPECT_EQ(rgb(shot, 100, 100), 0x0000FFu);  // the layer's upper half
    EXPECT_EQ(rgb(shot, 100, 380), 0xFF0000u);  // its lower half
    EXPECT_EQ(rgb(shot, 320, 420), 0xFFFFFFu);  // the subtitle view over it

    layer.draw_picture(0x00FF00, 0x00FF00);
    ASSERT_TRUE(external.update(true));
    ASSERT_TRUE(target->snapshot(&shot));
    EXPECT_EQ(rgb(shot, 100, 100), 0x00FF00u);
    EXPECT_EQ(rgb(shot, 320, 420), 0xFFFFFFu);
  }
  target.reset();
  shutdown_shared_gl_thread();
  set_test_displays({});
}

// Runs one test of this program again in a child process on a virtual X server of the screen's
// size, with env (NAME='value' words) before it: the child's exit status, and its output in
// *output. The X and GL libraries keep a few allocations to the end, so the child does not look
// for leaks (the headless tests do).
int run_on_xvfb(const std::string &env, const char *test, int seconds, std::string *output) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::string asan = "detect_leaks=0";
  if (const char *old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
  qvtest::TempDir dir;
  const std::string log = dir.path() + "/child.log";
  const std::string command = "ASAN_OPTIONS='" + asan + "' " + env + " timeout -k 5 " +
                              std::to_string(seconds) + " '" QV_ON_XVFB "' 1024x768x24 '" + self +
                              "' --gtest_filter=" + test + " > '" + log + "' 2>&1";
  const int status = std::system(command.c_str());
  output->clear();
  if (FILE *f = std::fopen(log.c_str(), "r")) {
    char buf[512];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) output->append(buf, got);
    std::fclose(f);
  }
  return status;
}

// The application launched on an SDL backend, for the halves of the tests that run in a child
// process on a virtual X server.
struct SdlApp {
  MonotonicClock clock;
  Delegate delegate;
  Backend *sdl = nullptr;
  GlThread *gl = nullptr;
  std::unique_ptr<Application> app;

  void launch() {
    std::string error;
    auto owned = create_sdl_backend(ScreenInfo{}, &error);
    ASSERT_NE(owned, nullptr) << error;
    sdl = owned.get();
    gl = shared_gl_thread();
    ASSERT_NE(gl, nullptr);
    app = std::make_unique<Application>(std::move(owned), clock);
    ASSERT_TRUE(app->launch(delegate, LaunchOptions()));
  }
};

// The SDL half runs in a child process on a virtual X server: this test program again with
// QV_COMPOSITOR_SHOT set to the file it writes the screenshot to.
TEST(Compositor, SdlWindowShowsTheLayerUnderXvfb) {
  if (const char *target = std::getenv("QV_COMPOSITOR_SHOT")) {
    SdlApp child;
    ASSERT_NO_FATAL_FAILURE(child.launch());
    Backend *sdl = child.sdl;
    GlThread *gl = child.gl;
    Application &app = *child.app;
    ASSERT_STREQ(gl->context()->name(), "sdl");
    {
      Scene scene(gl);
      app.update_screen();
      FILE *f = std::fopen(target, "wb");
      ASSERT_NE(f, nullptr);
      auto write_shot = [&] {
        Image shot;
        ASSERT_TRUE(sdl->read_screen(&shot));
        const int32_t size[2] = {shot.width, shot.height};
        std::fwrite(size, sizeof size, 1, f);
        std::fwrite(shot.pixels.data(), 4, shot.pixels.size(), f);
      };
      write_shot();
      // A new layer picture alone: shown over the window's picture uploaded before.
      scene.layer.draw_picture(0x00FFFF, 0x00FFFF);
      layers_changed();
      app.run_loop().run_pass(0);
      write_shot();
      std::fclose(f);
    }
    app.finish();
    return;
  }
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb is not installed";
  qvtest::TempDir dir;
  const std::string shot_path = dir.path() + "/shot.raw";
  std::string output;
  const int status = run_on_xvfb("QV_COMPOSITOR_SHOT='" + shot_path + "'",
                                 "Compositor.SdlWindowShowsTheLayerUnderXvfb", 60, &output);
  ASSERT_EQ(status, 0) << output;
  FILE *f = std::fopen(shot_path.c_str(), "rb");
  ASSERT_NE(f, nullptr) << output;
  for (uint32_t new_rgb : {0u, 0x00FFFFu}) {
    int32_t size[2] = {};
    ASSERT_EQ(std::fread(size, sizeof size, 1, f), 1u);
    ASSERT_GE(size[0], 1024);
    Image shot(size[0], size[1]);
    ASSERT_EQ(std::fread(shot.pixels.data(), 4, shot.pixels.size(), f), shot.pixels.size());
    if (new_rgb == 0) {
      expect_scene(shot, size[0] / 1024, 0x0000FF, 0xFF0000);
    } else {
      expect_scene(shot, size[0] / 1024, new_rgb, new_rgb);
    }
  }
  std::fclose(f);
}

// The X server's picture of the screen (1024x768), read with ImageMagick's import: what reached
// the display, beside what the backend says it showed.
bool x_screen(const std::string &path, Image *out) {
  const std::string command = "import -window root -depth 8 'rgb:" + path + "'";
  if (std::system(command.c_str()) != 0) return false;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  Image shot(1024, 768);
  std::string bytes(size_t(1024) * 768 * 3, '\0');
  const bool whole = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::fclose(f);
  for (size_t i = 0; i < shot.pixels.size(); ++i)
    shot.pixels[i] = 0xFF000000u | uint32_t(uint8_t(bytes[3 * i])) << 16 |
                     uint32_t(uint8_t(bytes[3 * i + 1])) << 8 | uint8_t(bytes[3 * i + 2]);
  *out = std::move(shot);
  return whole;
}

// Without a layer the SDL window's picture skips GL: the changed rectangles alone are put into
// the window, and a picture after one that GL drew is put whole. Checked on the X server's own
// pixels, in a child process on a virtual X server (QV_COMPOSITOR_PUT names its scratch file).
TEST(Compositor, SdlWindowWithoutLayersPutsTheChangedPixels) {
  if (const char *scratch = std::getenv("QV_COMPOSITOR_PUT")) {
    SdlApp child;
    ASSERT_NO_FATAL_FAILURE(child.launch());
    Backend *sdl = child.sdl;
    GlThread *gl = child.gl;
    Application &app = *child.app;
    {
      Window window(Rect{0, 0, 1024, 768});
      View box(Rect{100, 100, 200, 100});
      LayerView layer(Rect{500, 300, 200, 100}, gl);
      window.set_background_color(0xFFFFFFFFu);
      box.set_background_color(0xFFFF0000u);
      window.add_subview(&box);
      window.make_key_and_visible();
      Image screen, shown;
      auto expect = [&](uint32_t box_rgb, uint32_t layer_rgb, const char *step) {
        ASSERT_TRUE(x_screen(scratch, &screen)) << step;
        EXPECT_EQ(rgb(screen, 10, 10), 0xFFFFFFu) << step;
        EXPECT_EQ(rgb(screen, 150, 150), box_rgb) << step;
        EXPECT_EQ(rgb(screen, 600, 350), layer_rgb) << step;
        EXPECT_EQ(rgb(screen, 1023, 767), 0xFFFFFFu) << step;
        ASSERT_TRUE(sdl->read_screen(&shown)) << step;
        EXPECT_EQ(rgb(shown, 150, 150), box_rgb) << step;
        EXPECT_EQ(rgb(shown, 600, 350), layer_rgb) << step;
      };
      app.update_screen();
      expect(0xFF0000u, 0xFFFFFFu, "first picture");
      // Only the box's rectangle is drawn and put again.
      box.set_background_color(0xFF0000FFu);
      app.run_loop().run_pass(0);
      expect(0x0000FFu, 0xFFFFFFu, "the box changed");
      // A layer goes through GL; once it is gone the whole picture is put again.
      layer.draw_picture(0x00FF00, 0x00FF00);
      window.add_subview(&layer);
      app.run_loop().run_pass(0);
      expect(0x0000FFu, 0x00FF00u, "with a layer");
      layer.remove_from_superview();
      box.set_background_color(0xFFFF0000u);
      app.run_loop().run_pass(0);
      expect(0xFF0000u, 0xFFFFFFu, "the layer gone");
    }
    app.finish();
    return;
  }
  if (std::system("command -v Xvfb >/dev/null 2>&1 && command -v import >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Xvfb or ImageMagick's import is not installed";
  qvtest::TempDir dir;
  std::string output;
  const int status =
      run_on_xvfb("QV_COMPOSITOR_PUT='" + dir.path() + "/screen.rgb'",
                  "Compositor.SdlWindowWithoutLayersPutsTheChangedPixels", 90, &output);
  ASSERT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace platform
