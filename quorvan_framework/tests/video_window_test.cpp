// Video windows through their record, view and renderer, headless (EGL surfaceless); the
// external screen is a second display given to the platform by the test.
#include "window/video_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "interface/linux/es2_renderer.h"
#include "interface/linux/video_gl.h"
#include "ozm_base/ozm_base.h"
#include "platform/displays.h"
#include "platform/gl_context.h"
#include "widget/linux/video_view.h"

namespace {

const rect kScreen = {0, 0, 1024, 768};
const rect kSource = {0, 0, 640, 360};

// A 640 x 360 planar frame, top half one colour, bottom half another.
std::vector<uint8_t> two_band_i420(uint8_t y0, uint8_t y1) {
  std::vector<uint8_t> f(640 * 360 * 3 / 2, 128);
  std::memset(f.data(), y0, 640 * 180);
  std::memset(f.data() + 640 * 180, y1, 640 * 180);
  return f;
}

// The grey a Y sample with neutral chroma becomes.
int32_t grey_of(uint8_t y) {
  return int32_t(std::lround(std::clamp(1.164 * (y / 255.0 - 0.0625), 0.0, 1.0) * 255));
}

bool is_grey(uint32_t argb, int32_t level) {
  for (int32_t shift = 0; shift <= 16; shift += 8) {
    if (std::abs(int32_t(argb >> shift & 0xFF) - level) > 3) return false;
  }
  return true;
}

class VideoWindowTest : public ::testing::Test {
 protected:
  // Tests run side by side: Mesa's software rasteriser keeps to two threads each.
  static void SetUpTestSuite() { setenv("LP_NUM_THREADS", "2", 0); }
  static void TearDownTestSuite() { video_gl_shutdown(); }
  void SetUp() override {
    ozm_set_video_frame_type(640, OZM_FRAME_TYPE_YUV420P);
    ASSERT_NE(video_gl_thread(), nullptr);
  }
  void TearDown() override {
    free_video_window(window_);
    platform::set_test_displays({});
    set_video_tvout_enabled(false);
    ozm_set_video_frame_type(640, 0);
  }
  video_window *make(int32_t attributes = 0, int32_t own_buffer = 0) {
    window_ = make_video_window(7, &kScreen, &kScreen, &kSource, 1, attributes, own_buffer);
    return window_;
  }
  platform::Image layer() {
    platform::Image image;
    EXPECT_TRUE(window_->view->renderer()->read_layer(&image));
    return image;
  }

  video_window *window_ = nullptr;
};

TEST_F(VideoWindowTest, RecordAndFramesFromThePlayer) {
  ASSERT_NE(make(VIDEO_WINDOW_ATTR_BOTTOM), nullptr);
  EXPECT_EQ(window_->type, VIDEO_WINDOW_TYPE);
  EXPECT_EQ(window_->is_video_window, 1);
  EXPECT_EQ(window_->z_order, VIDEO_WINDOW_BOTTOM_Z);
  EXPECT_NE(window_->attributes & VIDEO_WINDOW_ATTR_NO_NATIVE_VIEW, 0);
  EXPECT_TRUE(pthread_equal(window_->creating_thread, pthread_self()));
  EXPECT_TRUE(is_rect_equal(&window_->video_rect, &kScreen));
  ASSERT_NE(window_->view->renderer(), nullptr);
  EXPECT_EQ(window_->view->get_video_buffer_mempitch(), 640 * 4);

  std::vector<uint8_t> frame = two_band_i420(60, 200);
  ASSERT_EQ(window_video_render(window_, frame.data(), int32_t(frame.size()), 360, 640, 320, 320),
            0);
  platform::Image image = layer();
  EXPECT_TRUE(is_grey(image.at(512, 200), grey_of(60))) << std::hex << image.at(512, 200);
  EXPECT_TRUE(is_grey(image.at(512, 600), grey_of(200))) << std::hex << image.at(512, 600);

  // Shorter than one source row of RGBA pixels: nothing is drawn.
  const int32_t presented = window_->view->renderer()->state().presented;
  EXPECT_EQ(window_video_render(window_, frame.data(), 100, 360, 640, 320, 320), 1);
  EXPECT_EQ(window_video_render(window_, nullptr, int32_t(frame.size()), 360, 640, 320, 320), 1);
  EXPECT_EQ(window_->view->renderer()->state().presented, presented);
  EXPECT_EQ(refresh_window_video(window_), 0);
  EXPECT_EQ(window_->view->renderer()->state().presented, presented + 1);

  EXPECT_EQ(set_window_video_size_mode(window_, 1), 0);
  EXPECT_EQ(window_->view->renderer()->get_size_mode(), 1);
}

TEST_F(VideoWindowTest, NullWindowDoesNothing) {
  const uint8_t px[4] = {};
  EXPECT_EQ(set_window_video_rect(nullptr, &kScreen, &kSource), 1);
  EXPECT_EQ(window_video_render(nullptr, px, 4, 1, 1, 1, 1), 1);
  EXPECT_EQ(refresh_window_video(nullptr), 1);
  EXPECT_EQ(set_window_video_size_mode(nullptr, 1), 1);
  EXPECT_EQ(window_video_render_subtitle_pic(nullptr, px), 1);
  EXPECT_EQ(create_window_video_subtitle(nullptr, 0), 1);
  EXPECT_EQ(render_window_video_subtitle_text(nullptr, "x", nullptr), 1);
  EXPECT_EQ(setup_window_hdmi(nullptr, 1), 1);
  EXPECT_EQ(detect_window_hdmi(nullptr), 0);
  free_video_window(nullptr);
}

TEST_F(VideoWindowTest, OwnBufferIsDrawnInPlaceOfTheFrame) {
  ozm_set_video_frame_type(642, OZM_FRAME_TYPE_YUV420P);  // RGBA frames
  ASSERT_NE(make(0, 1), nullptr);
  uint8_t *buffer = window_->view->video_buffer();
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
  EXPECT_EQ(window_->view->video_buffer(), nullptr);
}

TEST_F(VideoWindowTest, LogoSetBeforeTheRendererIsHandedOver) {
  VideoView view(kScreen, 1, nullptr, 0);
  std::vector<uint8_t> red(32 * 32 * 4);
  for (size_t i = 0; i < red.size(); i += 4) red[i] = 255, red[i + 3] = 255;
  const rect r = {300, 300, 332, 332};
  const eui_size size = {32, 32};
  EXPECT_EQ(view.set_video_logo(&r, red.data(), &size), 0);
  EXPECT_EQ(view.renderer(), nullptr);
  ASSERT_EQ(view.set_video_rect(&kScreen, &kSource, 0), 0);
  std::vector<uint8_t> frame = two_band_i420(128, 128);
  ASSERT_EQ(view.render_video(frame.data(), int32_t(frame.size()), 360, 640, 320, 320), 0);
  platform::Image image;
  ASSERT_TRUE(view.renderer()->read_layer(&image));
  EXPECT_EQ(image.at(310, 310) & 0xFFFFFF, 0xFF0000u) << std::hex << image.at(310, 310);
  EXPECT_TRUE(is_grey(image.at(290, 310), grey_of(128)));
}

TEST_F(VideoWindowTest, SubtitleTextViews) {
  ASSERT_NE(make(), nullptr);
  EXPECT_EQ(create_window_video_subtitle(window_, 0), 0);
  EXPECT_EQ(create_window_video_subtitle(window_, 0), -1);
  EXPECT_EQ(create_window_video_subtitle(window_, 1), 0);
  EXPECT_EQ(create_window_video_subtitle(window_, 2), -1);
  VideoView *view = window_->view;
  VideoSubtitleLabel *label = view->subtitle_label();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->frame(), (platform::Rect{0, 0, 200, 50}));
  // Both lie over the video, the later one on top.
  ASSERT_EQ(view->subviews().size(), 2u);
  EXPECT_EQ(view->subviews().back(), view->subtitle_image_view());

  const rect where = {100, 600, 900, 660};
  EXPECT_EQ(render_window_video_subtitle_text(window_, "Hello", &where), 0);
  EXPECT_EQ(label->text, "Hello");
  EXPECT_EQ(label->frame(), (platform::Rect{100, 600, 800, 60}));
  EXPECT_FALSE(label->hidden());
  EXPECT_TRUE(view->subtitle_image_view()->hidden());
  EXPECT_EQ(render_window_video_subtitle_text(window_, nullptr, nullptr), 0);
  EXPECT_EQ(label->text, "");
  EXPECT_EQ(label->frame(), (platform::Rect{100, 600, 800, 60}));

  EXPECT_EQ(set_window_video_subtitle_attribute(window_, nullptr, 1, 24, 0xFF800040u), 0);
  EXPECT_EQ(label->font_effect, 1);
  EXPECT_FLOAT_EQ(label->font_points, 24);
  EXPECT_EQ(label->text_color, 0x40FF8000u);
}

TEST_F(VideoWindowTest, ExternalScreenTakesTheVideoAndGivesItBack) {
  ASSERT_NE(make(), nullptr);
  VideoView *view = window_->view;
  platform::Window main_window(platform::Rect{0, 0, 1024, 768});
  platform::View sibling(platform::Rect{0, 0, 10, 10});
  main_window.add_subview(view);
  main_window.add_subview(&sibling);

  EXPECT_EQ(detect_window_hdmi(window_), 0);
  EXPECT_EQ(setup_window_hdmi(window_, 1), 0);  // one display: nothing to do
  EXPECT_FALSE(view->tvout_running());

  platform::set_test_displays({{{1024, 768}}, {{720, 480}, {1920, 1080}}});
  EXPECT_EQ(detect_window_hdmi(window_), 1);
  const rect where = {112, 648, 912, 708};
  render_window_video_subtitle_text(window_, "Hi", &where);
  set_window_video_subtitle_attribute(window_, nullptr, 0, 20, 0xFFFFFFFFu);
  ASSERT_EQ(setup_window_hdmi(window_, 1), 1);
  ASSERT_TRUE(view->tvout_running());
  ASSERT_NE(view->tv_window(), nullptr);
  EXPECT_EQ(view->tv_window()->display(), 1);
  EXPECT_EQ(view->tv_window()->width(), 1920);  // the largest mode
  EXPECT_EQ(view->frame(), (platform::Rect{0, 0, 1920, 1080}));
  EXPECT_FLOAT_EQ(view->wzoom_scale(), 1920.0f / 1024);
  EXPECT_FLOAT_EQ(view->hzoom_scale(), 1080.0f / 768);
  // The subtitle label follows onto the bigger screen, converted once from its own place.
  const platform::Rect tv_label{112 * 1.875f, 648 * 1.40625f, 800 * 1.875f, 60 * 1.40625f};
  EXPECT_EQ(view->subtitle_label()->frame(), tv_label);
  EXPECT_FLOAT_EQ(view->subtitle_label()->font_points, 20 * 1.40625f);
  set_window_video_subtitle_attribute(window_, nullptr, 0, 20, 0xFFFFFFFFu);
  EXPECT_EQ(view->subtitle_label()->frame(), tv_label);

  // The change of rectangles waits for the next frame, which then goes to the external screen.
  std::vector<uint8_t> frame = two_band_i420(60, 200);
  ASSERT_EQ(window_video_render(window_, frame.data(), int32_t(frame.size()), 360, 640, 320, 320),
            0);
  ES2RendererState s = view->renderer()->state();
  EXPECT_EQ(s.backing_width, 1920);
  EXPECT_FLOAT_EQ(s.g_magnify_ratio, 3.0f);
  platform::Image tv;
  ASSERT_TRUE(view->tv_window()->snapshot(&tv));
  ASSERT_EQ(tv.width, 1920);
  EXPECT_TRUE(is_grey(tv.at(960, 270), grey_of(60))) << std::hex << tv.at(960, 270);
  EXPECT_TRUE(is_grey(tv.at(960, 810), grey_of(200))) << std::hex << tv.at(960, 810);
  // Laying out again while the output runs keeps the external screen's size.
  EXPECT_EQ(set_window_video_rect(window_, &kScreen, &kSource), 0);
  EXPECT_EQ(view->renderer()->state().sub_img_width, 640);
  EXPECT_FLOAT_EQ(view->renderer()->state().g_magnify_ratio, 3.0f);

  ASSERT_EQ(setup_window_hdmi(window_, 0), 0);
  EXPECT_FALSE(view->tvout_running());
  EXPECT_EQ(view->tv_window(), nullptr);
  EXPECT_EQ(view->superview(), &main_window);
  EXPECT_EQ(main_window.subviews().front(), view);  // sent to the back
  EXPECT_EQ(view->frame(), (platform::Rect{0, 0, 1024, 768}));
  EXPECT_EQ(view->subtitle_label()->frame(), (platform::Rect{112, 648, 800, 60}));
  ASSERT_EQ(window_video_render(window_, frame.data(), int32_t(frame.size()), 360, 640, 320, 320),
            0);
  s = view->renderer()->state();
  EXPECT_EQ(s.backing_width, 1024);
  EXPECT_FLOAT_EQ(s.g_magnify_ratio, 1.6f);
  main_window.remove_from_superview();
  view->remove_from_superview();
}

}  // namespace
