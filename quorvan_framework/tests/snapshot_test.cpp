// What a window of nested widgets looks like on screen: rendered by their render handlers,
// composited by the native views (straight alpha, clipped to the parents), in the headless
// backend and, under Xvfb, in an SDL window.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "framework_fixture.h"
#include "temp_dir.h"

namespace qvtest {
namespace {

constexpr uint32_t kWindowColour = 0xFF2040A0u;
constexpr uint32_t kPanelColour = 0xFF00C000u;
constexpr uint32_t kGlassColour = 0x80FF0000u;  // half-transparent red

int32_t fill_with_data_colour(widget *w, canvas *c, const rect *dirty) {
  auto colour = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(get_widget_data(w)));
  return fill_canvas(c, colour, dirty);
}

widget *painted(int32_t id, widget *parent, rect r, uint32_t colour) {
  widget *w = create_widget(id, parent, &r, 1, 0, WIDGET_TYPE_PLAIN);
  set_widget_data(w, reinterpret_cast<void *>(static_cast<uintptr_t>(colour)));
  set_widget_render_handler(w, fill_with_data_colour);
  return w;
}

// The window at screen (0, 20), 400x300 points; a panel at (20, 20) of 100x80 in it; a glass
// square at (10, 10) of 30x30 in the panel; a panel that reaches past the window's right edge;
// a hidden panel over everything.
window *build_scene() {
  rect wr{0, 0, 400, 300};
  window *win = create_window(1, &wr, 1, 0);
  if (win == nullptr) return nullptr;
  set_widget_data(&win->base, reinterpret_cast<void *>(static_cast<uintptr_t>(kWindowColour)));
  set_window_render_handler(win, fill_with_data_colour);
  widget *panel = painted(2, &win->base, rect{20, 20, 120, 100}, kPanelColour);
  painted(3, panel, rect{10, 10, 40, 40}, kGlassColour);
  painted(4, &win->base, rect{350, 200, 550, 260}, kPanelColour);
  widget *hidden = painted(5, &win->base, rect{0, 0, 400, 300}, 0xFFFFFFFFu);
  set_widget_visible(hidden, 0);
  return win;
}

uint32_t channel(uint32_t pixel, int shift) {
  return (pixel >> shift) & 0xFF;
}

// Checks the scene's chosen points (in points; scale multiplies them).
void expect_scene(const platform::Image &shot, int32_t scale) {
  auto at = [&](int32_t x, int32_t y) {
    return shot.at(x * scale + scale / 2, y * scale + scale / 2) | 0xFF000000u;
  };
  EXPECT_EQ(at(5, 25), kWindowColour);
  EXPECT_EQ(at(25, 45), kPanelColour);
  // Glass over the panel: half red, half green.
  uint32_t glass = at(35, 55);
  EXPECT_NEAR(static_cast<int>(channel(glass, 16)), 128, 2);
  EXPECT_NEAR(static_cast<int>(channel(glass, 8)), 96, 2);
  EXPECT_EQ(channel(glass, 0), 0u);
  EXPECT_EQ(at(360, 230), kPanelColour);   // the part inside the window
  EXPECT_NE(at(450, 230), kPanelColour);   // cut at the window's edge
  EXPECT_NE(at(500, 500), kWindowColour);  // outside the window
}

bool write_png(const std::string &path, const platform::Image &image) {
  png_image img;
  std::memset(&img, 0, sizeof(img));
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(image.width);
  img.height = static_cast<png_uint_32>(image.height);
  img.format = PNG_FORMAT_BGRA;
  std::vector<uint32_t> opaque(image.pixels);
  for (uint32_t &p : opaque) p |= 0xFF000000u;
  return png_image_write_to_file(&img, path.c_str(), 0, opaque.data(), 0, nullptr) != 0;
}

class SnapshotTest : public FrameworkTest {};

TEST_F(SnapshotTest, NestedWidgetsAreRenderedAndComposited) {
  ASSERT_NE(build_scene(), nullptr);
  platform::Image shot = snapshot();
  ASSERT_EQ(shot.width, 1024);
  expect_scene(shot, 1);
  if (const char *out = std::getenv("QV_SNAPSHOT_DIR"))
    write_png(std::string(out) + "/headless.png", shot);
}

int32_t draw_label(widget *w, canvas *c, const rect *dirty) {
  fill_canvas(c, 0xFFFFFFFFu, dirty);
  rect client;
  get_widget_client_rect(w, &client);
  return widget_draw_content(nullptr, c, &client, "Lumbra", 0xFF000000u, 0x01);
}

TEST_F(SnapshotTest, DrawContentWritesALineOfTextIntoTheWidget) {
  rect wr{0, 0, 400, 300};
  window *win = create_window(1, &wr, 1, 0);
  rect lr{10, 10, 210, 60};
  widget *label = create_widget(2, &win->base, &lr, 1, 0, WIDGET_TYPE_PLAIN);
  set_widget_render_handler(label, draw_label);
  EXPECT_EQ(widget_draw_content(nullptr, get_widget_canvas(label), &lr, nullptr, 0, 0), 1);
  platform::Image shot = snapshot();
  // Some pixels of the label (screen 10..210 x 30..80) are dark: the text is there.
  int32_t dark = 0;
  for (int32_t y = 30; y < 80; ++y) {
    for (int32_t x = 10; x < 210; ++x) dark += channel(shot.at(x, y), 8) < 128 ? 1 : 0;
  }
  EXPECT_GT(dark, 20);
  EXPECT_EQ(shot.at(12, 32) | 0xFF000000u, 0xFFFFFFFFu);  // the corner stays white
}

class SnapshotScale2Test : public FrameworkTest {
 protected:
  SnapshotScale2Test() : FrameworkTest(2) {}
};

TEST_F(SnapshotScale2Test, DoubleDensityScreenShowsTheSameScene) {
  ASSERT_NE(build_scene(), nullptr);
  platform::Image shot = snapshot();
  ASSERT_EQ(shot.width, 2048);
  expect_scene(shot, 2);
}

// The SDL half runs in a child process on a virtual X server; the child is this test program again
// with QV_SDL_SNAPSHOT set to the file it writes the screenshot to.
TEST(SdlSnapshot, WindowAppearsInAnSdlWindowUnderXvfb) {
  const char *target = std::getenv("QV_SDL_SNAPSHOT");
  if (target != nullptr) {
    qv_set_screen_scale(1);
    std::string error;
    auto backend = platform::create_sdl_backend(platform::ScreenInfo{}, &error);
    ASSERT_TRUE(backend) << error;
    platform::Backend *sdl = backend.get();
    platform::MonotonicClock clock;
    TestDelegate delegate;
    {
      platform::Application app(std::move(backend), clock);
      ASSERT_TRUE(app.launch(delegate, platform::LaunchOptions()));
      ASSERT_NE(build_scene(), nullptr);
      app.run_loop().run_until_idle(1000);
      app.update_screen();
      platform::Image shot;
      ASSERT_TRUE(sdl->read_screen(&shot));
      ASSERT_TRUE(write_png(target, shot));
      uninit_eui(delegate.instance);
      app.run_loop().run_until_idle(1000);
    }
    return;
  }
  if (system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb is not installed";
  TempDir dir;
  std::string shot_path = dir.path() + "/sdl.png";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  // timeout keeps a stuck X server or SDL from hanging the run. The X and SDL libraries keep
  // a few allocations to the end, so the child does not look for leaks (the headless tests do).
  std::string asan = "detect_leaks=0";
  if (const char *old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
  std::string command = "ASAN_OPTIONS='" + asan + "' QV_SDL_SNAPSHOT='" + shot_path +
                        "' timeout -k 5 60 '" QV_ON_XVFB "' 1024x768x24 '" + std::string(self) +
                        "' --gtest_filter=SdlSnapshot.WindowAppearsInAnSdlWindowUnderXvfb > '" +
                        dir.path() + "/child.log' 2>&1";
  int status = system(command.c_str());
  ASSERT_EQ(status, 0) << "the SDL child failed; see its output:\n"
                       << [&] {
                            std::string log;
                            if (FILE *f = std::fopen((dir.path() + "/child.log").c_str(), "r")) {
                              char buf[512];
                              size_t got;
                              while ((got = std::fread(buf, 1, sizeof(buf), f)) > 0)
                                log.append(buf, got);
                              std::fclose(f);
                            }
                            return log;
                          }();
  platform::Image shot;
  ASSERT_EQ(platform::load_png(shot_path, &shot), 0);
  ASSERT_EQ(shot.width, 1024);
  ASSERT_EQ(shot.height, 768);
  // Not blank: the scene is there, as in the headless frame.
  expect_scene(shot, 1);
  if (const char *out = std::getenv("QV_SNAPSHOT_DIR"))
    write_png(std::string(out) + "/sdl.png", shot);
}

}  // namespace
}  // namespace qvtest
