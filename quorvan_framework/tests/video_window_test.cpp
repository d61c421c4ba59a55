// Video windows as windows of the running framework (headless backend, EGL surfaceless): their
// record and view, frames from the player, the video in the screen's picture under the windows
// above it, touches, subtitle views and the external screen (a second display given to the
// platform by the test).
#include "window/video_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "framework_fixture.h"
#include "interface/linux/es2_renderer.h"
#include "interface/linux/video_gl.h"
#include "linux_interface/quorvan_view.h"
#include "ozm_base/ozm_base.h"
#include "platform/application.h"
#include "platform/displays.h"
#include "platform/gl_context.h"
#include "platform/gl_thread.h"
#include "platform/notification.h"
#include "widget/linux/native_text.h"
#include "widget/linux/video_view.h"
#include "widget/linux/video_view_api.h"
#include "window/window_manager.h"

namespace qvtest {
namespace {

const rect kScreen = {0, 0, 1024, 768};
const rect kSource = {0, 0, 640, 360};

struct Yuv {
  uint8_t y, u, v;
};

// A 640 x 360 planar frame: the top half one colour, the bottom half another.
std::vector<uint8_t> two_band_i420(Yuv top, Yuv bottom) {
  std::vector<uint8_t> f(640 * 360 * 3 / 2);
  uint8_t *y = f.data(), *u = y + 640 * 360, *v = u + 320 * 180;
  std::memset(y, top.y, 640 * 180);
  std::memset(y + 640 * 180, bottom.y, 640 * 180);
  for (const auto &[plane, half] : {std::pair{u, 0}, std::pair{v, 1}}) {
    std::memset(plane, half == 0 ? top.u : top.v, 320 * 90);
    std::memset(plane + 320 * 90, half == 0 ? bottom.u : bottom.v, 320 * 90);
  }
  return f;
}

std::vector<uint8_t> grey_i420(uint8_t top, uint8_t bottom) {
  return two_band_i420({top, 128, 128}, {bottom, 128, 128});
}

// The colour the shader makes of a sample: BT.601, limited range, as 0xRRGGBB.
uint32_t bt601(Yuv c) {
  const double y = c.y / 255.0 - 0.0625, u = c.u / 255.0 - 0.5, v = c.v / 255.0 - 0.5;
  auto channel = [](double x) { return uint32_t(std::lround(std::clamp(x, 0.0, 1.0) * 255.0)); };
  return channel(1.164 * y + 1.596 * v) << 16 | channel(1.164 * y - 0.391 * u - 0.813 * v) << 8 |
         channel(1.164 * y + 2.018 * u);
}

bool near_rgb(uint32_t argb, uint32_t rgb, int32_t tolerance = 3) {
  for (int32_t shift = 0; shift <= 16; shift += 8) {
    if (std::abs(int32_t(argb >> shift & 0xFF) - int32_t(rgb >> shift & 0xFF)) > tolerance)
      return false;
  }
  return true;
}

uint32_t grey_of(uint8_t y) {
  return bt601({y, 128, 128});
}

int32_t video_fill(widget *w, canvas *c, const rect *dirty) {
  return fill_canvas(c, uint32_t(reinterpret_cast<uintptr_t>(get_widget_data(w))), dirty);
}

window *painted_window(int32_t id, rect r, uint32_t colour) {
  window *win = create_window(id, &r, 1, 0);
  if (win == nullptr) return nullptr;
  set_widget_data(&win->base, reinterpret_cast<void *>(uintptr_t(colour)));
  set_window_render_handler(win, video_fill);
  return win;
}

bool managed(const window *win) {
  const auto &list = get_module_window_manager()->windows;
  return std::find(list.begin(), list.end(), win) != list.end();
}

size_t observers() {
  return platform::NotificationCenter::default_center().observer_count();
}

class VideoWindowTest : public FrameworkTest {
 protected:
  // Tests run side by side: Mesa's software rasteriser keeps to two threads each.
  // The GL thread is prepared as the program's start prepares it (its context and a renderer
  // warmed on it), so every window here takes its renderer from a prepared thread.
  static void SetUpTestSuite() {
    setenv("LP_NUM_THREADS", "2", 0);
    video_gl_prepare();
  }
  static void TearDownTestSuite() { video_gl_shutdown(); }
  void SetUp() override {
    FrameworkTest::SetUp();
    ozm_set_video_frame_type(640, OZM_FRAME_TYPE_YUV420P);
    ASSERT_NE(video_gl_thread(), nullptr);
  }
  void TearDown() override {
    FrameworkTest::TearDown();
    platform::set_test_displays({});
    set_video_tvout_enabled(false);
    ozm_set_video_frame_type(640, 0);
  }
  video_window *make(const rect &where = kScreen, uint32_t attributes = 0, int32_t own_buffer = 0) {
    window_ = create_video_window(7, &where, &where, &kSource, 1, attributes, own_buffer);
    view_ = get_video_window_view(window_);
    return window_;
  }
  int32_t render(const std::vector<uint8_t> &frame) {
    return window_video_render(window_, frame.data(), int32_t(frame.size()), 360, 640, 320, 320);
  }
  platform::Image layer() {
    platform::Image image;
    EXPECT_TRUE(view_->renderer()->read_layer(&image));
    return image;
  }
  platform::View *root() { return delegate_.context(); }

  video_window *window_ = nullptr;
  VideoView *view_ = nullptr;
};

TEST_F(VideoWindowTest, IsAWindowOfTheWindowManager) {
  const size_t observers_before = observers();
  ASSERT_NE(make(kScreen, WIDGET_ATTR_TOP_LAYERED), nullptr);
  window *win = &window_->base;
  EXPECT_EQ(win->base.type, VIDEO_WINDOW_TYPE);
  EXPECT_NE(win->base.attributes & VIDEO_WINDOW_ATTR_NO_NATIVE_VIEW, 0u);
  EXPECT_EQ(get_window_zorder(win), WINDOW_ZORDER_TOP_LAYERED);
  EXPECT_EQ(window_->is_video_window, 1);
  EXPECT_TRUE(pthread_equal(window_->creating_thread, pthread_self()));
  EXPECT_TRUE(is_rect_equal(&window_->video_rect, &kScreen));
  EXPECT_TRUE(managed(win));
  EXPECT_EQ(get_window_thread_id(win), window_->creating_thread);
  ASSERT_NE(view_, nullptr);
  EXPECT_EQ(view_->owner(), &win->base);
  EXPECT_EQ(view_->superview(), root());
  EXPECT_FALSE(view_->hidden());
  ASSERT_NE(view_->renderer(), nullptr);

  // The widget bridge reaches the view as any window's.
  set_window_visible(win, 0);
  show_window(win, 0);
  EXPECT_TRUE(view_->hidden());
  show_window(win, 1);
  EXPECT_FALSE(view_->hidden());
  EXPECT_EQ(root()->subviews().back(), view_);
  // Kept in front (the top-level queue) when another window becomes active.
  ASSERT_NE(painted_window(2, rect{0, 0, 100, 100}, 0xFF0000FFu), nullptr);
  EXPECT_EQ(root()->subviews().back(), view_);

  destroy_window(win);
  EXPECT_FALSE(managed(win));
  EXPECT_EQ(std::count(root()->subviews().begin(), root()->subviews().end(), view_), 0);
  idle();
  EXPECT_EQ(observers(), observers_before);  // the view is gone
  window_ = nullptr;
}

TEST_F(VideoWindowTest, FramesFromThePlayer) {
  ASSERT_NE(make(), nullptr);
  EXPECT_EQ(view_->get_video_buffer_mempitch(), 640 * 4);
  std::vector<uint8_t> frame = grey_i420(60, 200);
  ASSERT_EQ(render(frame), 0);
  platform::Image image = layer();
  EXPECT_TRUE(near_rgb(image.at(512, 200), grey_of(60))) << std::hex << image.at(512, 200);
  EXPECT_TRUE(near_rgb(image.at(512, 600), grey_of(200))) << std::hex << image.at(512, 600);

  // Shorter than one source row of RGBA pixels, or no pixels: nothing is drawn.
  const int32_t presented = view_->renderer()->state().presented;
  EXPECT_EQ(window_video_render(window_, frame.data(), 100, 360, 640, 320, 320), 1);
  EXPECT_EQ(window_video_render(window_, nullptr, int32_t(frame.size()), 360, 640, 320, 320), 1);
  EXPECT_EQ(view_->renderer()->state().presented, presented);
  EXPECT_EQ(refresh_window_video(window_), 0);
  EXPECT_EQ(view_->renderer()->state().presented, presented + 1);

  EXPECT_EQ(set_window_video_size_mode(window_, 1), 0);
  EXPECT_EQ(view_->renderer()->get_size_mode(), 1);
}

TEST_F(VideoWindowTest, NullWindowDoesNothing) {
  const uint8_t px[4] = {};
  EXPECT_EQ(create_video_window(1, nullptr, &kScreen, &kSource, 1, 0, 0), nullptr);
  EXPECT_EQ(set_window_video_rect(nullptr, &kScreen, &kSource), 1);
  EXPECT_EQ(window_video_render(nullptr, px, 4, 1, 1, 1, 1), 1);
  EXPECT_EQ(refresh_window_video(nullptr), 1);
  EXPECT_EQ(set_window_video_size_mode(nullptr, 1), 1);
  EXPECT_EQ(window_video_render_subtitle_pic(nullptr, px), 1);
  EXPECT_EQ(create_window_video_subtitle(nullptr, 0), 1);
  EXPECT_EQ(render_window_video_subtitle_text(nullptr, "x", nullptr), 1);
  EXPECT_EQ(setup_window_hdmi(nullptr, 1), 1);
  EXPECT_EQ(detect_window_hdmi(nullptr), 0);
  EXPECT_EQ(get_video_window_view(nullptr), nullptr);
}

// The screen: a white window under everything, the video window at (100, 100) of 640 x 360, a
// green window over its lower right part, and a subtitle line over the video.
TEST_F(VideoWindowTest, VideoShowsInTheScreenUnderTheWindowsAboveIt) {
  constexpr uint32_t kUnder = 0xFFFFFFFFu, kAbove = 0xFF00C000u;
  ASSERT_NE(painted_window(1, rect{0, 0, 1024, 748}, kUnder), nullptr);
  ASSERT_NE(make(rect{100, 100, 740, 460}), nullptr);
  // A normal window sits 20 points lower (the status bar): (500, 300) to (800, 500).
  ASSERT_NE(painted_window(3, rect{500, 280, 800, 480}, kAbove), nullptr);

  // No frame yet: the video's place is black.
  platform::Image shot = snapshot();
  EXPECT_EQ(shot.at(200, 200), 0xFF000000u) << std::hex << shot.at(200, 200);

  const Yuv colour = {81, 90, 240};
  ASSERT_EQ(render(two_band_i420(colour, colour)), 0);
  const rect line = {20, 280, 620, 340};  // in the video view: (120, 380) on the screen
  ASSERT_EQ(render_window_video_subtitle_text(window_, "Subtitles over the video", &line), 0);
  ASSERT_EQ(set_window_video_subtitle_attribute(window_, nullptr, 1, 28, 0xFFFF00FFu), 0);
  shot = snapshot();

  struct Probe {
    int32_t x, y;
    uint32_t rgb;
  };
  const Probe probes[] = {
      {200, 200, bt601(colour)},  // the video
      {735, 105, bt601(colour)},  // its far corners
      {105, 455, bt601(colour)},
      {50, 50, kUnder & 0xFFFFFF},  // the window beneath, outside the video
      {760, 200, kUnder & 0xFFFFFF},
      {600, 400, kAbove & 0xFFFFFF},  // the window above, over the video
      {780, 480, kAbove & 0xFFFFFF},
  };
  for (const Probe &p : probes) {
    EXPECT_TRUE(near_rgb(shot.at(p.x, p.y), p.rgb))
        << p.x << "," << p.y << ": " << std::hex << shot.at(p.x, p.y) << " not " << p.rgb;
  }
  // The subtitle's yellow letters lie over the video in the label's frame (points 120..720 x
  // 380..440, less what the window above covers), and nowhere else over the video.
  int32_t text = 0, video = 0, elsewhere = 0;
  for (int32_t y = 105; y < 455; ++y) {
    for (int32_t x = 105; x < 495; ++x) {
      const uint32_t px = shot.at(x, y);
      const bool in_label = x >= 120 && y >= 380 && y < 440;
      if (near_rgb(px, 0xFFFF00, 40)) (in_label ? text : elsewhere)++;
      if (in_label && near_rgb(px, bt601(colour))) video++;
    }
  }
  EXPECT_GT(text, 100);
  EXPECT_GT(video, 100);  // between the letters the video shows
  EXPECT_EQ(elsewhere, 0);

  // A new frame alone (no view changed) is presented with the picture drawn before.
  const Yuv next = {145, 54, 34};
  ASSERT_EQ(render(two_band_i420(next, next)), 0);
  shot = snapshot();
  EXPECT_TRUE(near_rgb(shot.at(200, 200), bt601(next))) << std::hex << shot.at(200, 200);
  EXPECT_TRUE(near_rgb(shot.at(600, 400), kAbove));
}

TEST_F(VideoWindowTest, TouchesOnTheVideoReachTheWindow) {
  ASSERT_NE(make(rect{100, 100, 740, 460}), nullptr);
  record(&window_->base.base,
         {EUI_EVENT_LBUTTONDOWN, EUI_EVENT_LBUTTONUP, EUI_EVENT_SWIPE_RIGHT, EUI_EVENT_SINGLE_TAP});
  down(200, 200);
  up(200, 200);
  run_for(500);
  EXPECT_EQ(
      event_log(),
      (EventLog{{7, EUI_EVENT_LBUTTONDOWN}, {7, EUI_EVENT_LBUTTONUP}, {7, EUI_EVENT_SINGLE_TAP}}));
  event_log().clear();
  run_for(1000);
  down(200, 300, 1);
  move(300, 300, 1);
  up(300, 300, 1);
  EXPECT_NE(std::find(event_log().begin(), event_log().end(),
                      std::pair<int32_t, int32_t>{7, EUI_EVENT_SWIPE_RIGHT}),
            event_log().end());
}

TEST(VideoWindowWithoutFramework, NoCanvasGivesNoWindow) {
  setenv("LP_NUM_THREADS", "2", 0);
  const size_t observers_before = observers();
  EXPECT_EQ(create_video_window(7, &kScreen, &kScreen, &kSource, 1, 0, 0), nullptr);
  EXPECT_EQ(observers(), observers_before);  // its view went with it
}

TEST_F(VideoWindowTest, OwnBufferIsDrawnInPlaceOfTheFrame) {
  ozm_set_video_frame_type(642, OZM_FRAME_TYPE_YUV420P);  // RGBA frames
  ASSERT_NE(make(kScreen, 0, 1), nullptr);
  uint8_t *buffer = view_->video_buffer();
  ASSERT_NE(buffer, nullptr);
  for (int32_t i = 0; i < 640 * 360; ++i) {
    buffer[4 * i] = 0x20, buffer[4 * i + 1] = 0xA0, buffer[4 * i + 2] = 0x60,
               buffer[4 * i + 3] = 255;
  }
  // The player's pixels are not used while the view has its own buffer.
  ASSERT_EQ(window_video_render(window_, nullptr, 0, 360, 640 * 4, 0, 0), 0);
  platform::Image image = layer();
  EXPECT_EQ(image.at(512, 384) & 0xFFFFFF, 0x20A060u) << std::hex << image.at(512, 384);
  // A new layout without the flag lets the buffer go.
  EXPECT_EQ(set_window_video_rect(window_, &kScreen, &kSource), 0);
  window_->own_buffer = 0;
  EXPECT_EQ(set_window_video_rect(window_, &kScreen, &kSource), 0);
  EXPECT_EQ(view_->video_buffer(), nullptr);
}

// The player's window is made without a source and laid out for the film once it is opened, in
// two halves with the play request between them: neither the making nor the begun layout waits
// for the GL thread, and a frame the engine renders before the layout is finished is drawn with
// it (the picture in its place and size).
TEST_F(VideoWindowTest, APlayersLayoutIsWaitedForOnlyAtItsFinish) {
  // The GL thread is held busy until the test has gone past every call that must not wait (or,
  // should one wait, until a guard lets it go, so that the test fails instead of hanging).
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  video_gl_thread()->post([released] { released.wait(); });
  std::promise<void> passed;
  std::future<void> passed_signal = passed.get_future();
  std::thread guard([&] {
    if (passed_signal.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      ADD_FAILURE() << "a call waited for the held GL thread";
    release.set_value();
  });

  window_ = create_video_window(7, &kScreen, &kScreen, nullptr, 1, 0, 0);
  view_ = get_video_window_view(window_);
  ASSERT_NE(view_, nullptr);
  begin_window_video_rect(window_, &kScreen, &kSource);
  // The engine's render thread, as the first frame comes while the UI thread finishes.
  const std::vector<uint8_t> frame = grey_i420(60, 200);
  std::future<int32_t> rendered = std::async(std::launch::async, [&] { return render(frame); });
  passed.set_value();
  EXPECT_EQ(finish_window_video_rect(window_), 0);
  EXPECT_EQ(rendered.get(), 0);
  guard.join();
  platform::Image image = layer();
  EXPECT_TRUE(near_rgb(image.at(512, 200), grey_of(60))) << std::hex << image.at(512, 200);
  EXPECT_TRUE(near_rgb(image.at(512, 600), grey_of(200))) << std::hex << image.at(512, 600);
  // 640 x 360 fills the width of 1024 x 768: black above and below the picture.
  EXPECT_TRUE(near_rgb(image.at(512, 40), 0)) << std::hex << image.at(512, 40);
  EXPECT_TRUE(near_rgb(image.at(512, 730), 0)) << std::hex << image.at(512, 730);

  // A refused layout's answer comes at the finish; a finish without a begin answers 1.
  const rect empty = {0, 0, 0, 0};
  begin_window_video_rect(window_, &kScreen, &empty);
  EXPECT_EQ(finish_window_video_rect(window_), 1);
  EXPECT_EQ(finish_window_video_rect(window_), 1);
  EXPECT_EQ(finish_window_video_rect(nullptr), 1);
}

TEST_F(VideoWindowTest, LogoSetBeforeTheRendererIsHandedOver) {
  auto *view = new VideoView(kScreen, 1, nullptr, 0);
  std::vector<uint8_t> red(32 * 32 * 4);
  for (size_t i = 0; i < red.size(); i += 4) red[i] = 255, red[i + 3] = 255;
  const rect r = {300, 300, 332, 332};
  const eui_size size = {32, 32};
  EXPECT_EQ(view->set_video_logo(&r, red.data(), &size), 0);
  EXPECT_EQ(view->renderer(), nullptr);
  ASSERT_EQ(view->set_video_rect(&kScreen, &kSource, 0), 0);
  std::vector<uint8_t> frame = grey_i420(128, 128);
  ASSERT_EQ(view->render_video(frame.data(), int32_t(frame.size()), 360, 640, 320, 320), 0);
  platform::Image image;
  ASSERT_TRUE(view->renderer()->read_layer(&image));
  EXPECT_EQ(image.at(310, 310) & 0xFFFFFF, 0xFF0000u) << std::hex << image.at(310, 310);
  EXPECT_TRUE(near_rgb(image.at(290, 310), grey_of(128)));
  destroy_video_widget_view(view);
}

TEST_F(VideoWindowTest, SubtitleTextViews) {
  ASSERT_NE(make(), nullptr);
  EXPECT_EQ(create_window_video_subtitle(window_, 0), 0);
  EXPECT_EQ(create_window_video_subtitle(window_, 0), -1);
  EXPECT_EQ(create_window_video_subtitle(window_, 1), 0);
  EXPECT_EQ(create_window_video_subtitle(window_, 2), -1);
  VideoSubtitleLabel *label = view_->subtitle_label();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->frame(), (platform::Rect{0, 0, 200, 50}));
  // Both lie over the video, the later one on top.
  ASSERT_EQ(view_->subviews().size(), 2u);
  EXPECT_EQ(view_->subviews().back(), view_->subtitle_image_view());

  const rect where = {100, 600, 900, 660};
  EXPECT_EQ(render_window_video_subtitle_text(window_, "Hello", &where), 0);
  EXPECT_EQ(label->text, "Hello");
  EXPECT_EQ(label->frame(), (platform::Rect{100, 600, 800, 60}));
  EXPECT_FALSE(label->hidden());
  EXPECT_TRUE(view_->subtitle_image_view()->hidden());
  EXPECT_EQ(render_window_video_subtitle_text(window_, nullptr, nullptr), 0);
  EXPECT_EQ(label->text, "");
  EXPECT_EQ(label->frame(), (platform::Rect{100, 600, 800, 60}));

  EXPECT_EQ(set_window_video_subtitle_attribute(window_, nullptr, 1, 24, 0xFF800040u), 0);
  EXPECT_EQ(label->font_effect, 1);
  EXPECT_FLOAT_EQ(label->font_points, 24);
  EXPECT_EQ(label->text_color, 0x40FF8000u);

  // Lines wrap at the label's width and break at line feeds; a word wider than the label is cut
  // between characters.
  label->set_frame(platform::Rect{0, 0, 120, 200});
  label->text = "one two three four\nfive\n\nsixsevenEightNineTenEleven";
  const std::vector<std::string> lines = label->wrapped_lines();
  ASSERT_GE(lines.size(), 6u);
  for (const std::string &l : lines) {
    EXPECT_LE(styled_text_width(l, 24, TEXT_STYLE_BOLD), 120) << l;
  }
  std::string joined;
  for (const std::string &l : lines) joined += l + "|";
  const size_t word = joined.find("|five||");
  ASSERT_NE(word, std::string::npos) << joined;
  joined.erase(0, word + 7);
  joined.erase(std::remove(joined.begin(), joined.end(), '|'), joined.end());
  EXPECT_EQ(joined, "sixsevenEightNineTenEleven");
}

TEST_F(VideoWindowTest, ExternalScreenTakesTheVideoAndGivesItBack) {
  ASSERT_NE(make(), nullptr);
  EXPECT_EQ(detect_window_hdmi(window_), 0);
  EXPECT_EQ(setup_window_hdmi(window_, 1), 0);  // one display: nothing to do
  EXPECT_FALSE(view_->tvout_running());

  platform::set_test_displays({{{1024, 768}}, {{720, 480}, {1920, 1080}}});
  EXPECT_EQ(detect_window_hdmi(window_), 1);
  const rect where = {112, 648, 912, 708};
  render_window_video_subtitle_text(window_, "Hi", &where);
  set_window_video_subtitle_attribute(window_, nullptr, 0, 20, 0xFFFFFFFFu);
  ASSERT_EQ(setup_window_hdmi(window_, 1), 1);
  ASSERT_TRUE(view_->tvout_running());
  ASSERT_NE(view_->tv_window(), nullptr);
  EXPECT_EQ(view_->tv_window()->display(), 1);
  EXPECT_EQ(view_->tv_window()->width(), 1920);  // the largest mode
  EXPECT_EQ(view_->frame(), (platform::Rect{0, 0, 1920, 1080}));
  EXPECT_NE(view_->superview(), root());
  EXPECT_FLOAT_EQ(view_->wzoom_scale(), 1920.0f / 1024);
  EXPECT_FLOAT_EQ(view_->hzoom_scale(), 1080.0f / 768);
  // The subtitle label follows onto the bigger screen, converted once from its own place.
  const platform::Rect tv_label{112 * 1.875f, 648 * 1.40625f, 800 * 1.875f, 60 * 1.40625f};
  EXPECT_EQ(view_->subtitle_label()->frame(), tv_label);
  EXPECT_FLOAT_EQ(view_->subtitle_label()->font_points, 20 * 1.40625f);
  set_window_video_subtitle_attribute(window_, nullptr, 0, 20, 0xFFFFFFFFu);
  EXPECT_EQ(view_->subtitle_label()->frame(), tv_label);

  // The change of rectangles waits for the next frame, which then goes to the external screen.
  std::vector<uint8_t> frame = grey_i420(60, 200);
  ASSERT_EQ(render(frame), 0);
  ES2RendererState s = view_->renderer()->state();
  EXPECT_EQ(s.backing_width, 1920);
  EXPECT_FLOAT_EQ(s.g_magnify_ratio, 3.0f);
  // The UI thread's pass shows the external window: the video with the subtitle over it.
  snapshot();
  platform::Image tv;
  ASSERT_TRUE(view_->tv_window()->snapshot(&tv));
  ASSERT_EQ(tv.width, 1920);
  EXPECT_TRUE(near_rgb(tv.at(960, 270), grey_of(60))) << std::hex << tv.at(960, 270);
  EXPECT_TRUE(near_rgb(tv.at(960, 810), grey_of(200))) << std::hex << tv.at(960, 810);
  int32_t white = 0;
  for (int32_t y = int32_t(tv_label.y); y < int32_t(tv_label.y + tv_label.height); ++y) {
    for (int32_t x = int32_t(tv_label.x); x < int32_t(tv_label.x + tv_label.width); ++x)
      white += near_rgb(tv.at(x, y), 0xFFFFFF, 16) ? 1 : 0;
  }
  EXPECT_GT(white, 50);
  // Laying out again while the output runs keeps the external screen's size.
  EXPECT_EQ(set_window_video_rect(window_, &kScreen, &kSource), 0);
  EXPECT_EQ(view_->renderer()->state().sub_img_width, 640);
  EXPECT_FLOAT_EQ(view_->renderer()->state().g_magnify_ratio, 3.0f);

  ASSERT_EQ(setup_window_hdmi(window_, 0), 0);
  EXPECT_FALSE(view_->tvout_running());
  EXPECT_EQ(view_->tv_window(), nullptr);
  EXPECT_EQ(view_->superview(), root());
  EXPECT_EQ(root()->subviews().front(), view_);  // sent to the back
  EXPECT_EQ(view_->frame(), (platform::Rect{0, 0, 1024, 768}));
  EXPECT_EQ(view_->subtitle_label()->frame(), (platform::Rect{112, 648, 800, 60}));
  ASSERT_EQ(render(frame), 0);
  s = view_->renderer()->state();
  EXPECT_EQ(s.backing_width, 1024);
  EXPECT_FLOAT_EQ(s.g_magnify_ratio, 1.6f);
  // Back in the main window: the frame shows in the screen's picture.
  const platform::Image shot = snapshot();
  EXPECT_TRUE(near_rgb(shot.at(512, 200), grey_of(60))) << std::hex << shot.at(512, 200);
}

// A display plugged in or removed while external output is enabled moves the video there and
// back; with the output disabled, or one display only, the video stays in the main window.
TEST_F(VideoWindowTest, DisplaysComingAndGoingMoveTheVideo) {
  ASSERT_NE(make(), nullptr);
  const std::vector<std::vector<platform::DisplayMode>> kOne = {{{1024, 768}}},
                                                        kTwo = {{{1024, 768}}, {{1280, 720}}};
  struct Step {
    bool enabled;
    const std::vector<std::vector<platform::DisplayMode>> *displays;
    const char *notification;
    bool on_external;
  };
  const Step steps[] = {
      {false, &kTwo, platform::kScreenDidConnectNotification, false},
      {true, &kOne, platform::kScreenDidConnectNotification, false},
      {true, &kTwo, platform::kScreenDidConnectNotification, true},
      {true, &kOne, platform::kScreenDidDisconnectNotification, false},
      {true, &kTwo, platform::kScreenDidConnectNotification, true},
      {false, &kOne, platform::kScreenDidDisconnectNotification, false},  // still running: back
  };
  for (const Step &step : steps) {
    set_video_tvout_enabled(step.enabled);
    platform::set_test_displays(*step.displays);
    platform::NotificationCenter::default_center().post({step.notification, nullptr});
    EXPECT_EQ(view_->tvout_running(), step.on_external) << step.notification;
    EXPECT_EQ(view_->superview() == root(), !step.on_external) << step.notification;
    if (step.on_external) {
      EXPECT_EQ(view_->tv_window()->width(), 1280);
    }
  }
}

}  // namespace
}  // namespace qvtest
