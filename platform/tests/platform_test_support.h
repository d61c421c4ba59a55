// What the tests of the platform's controls share: an application on the headless backend with
// a manual clock and a key window, a text renderer that draws each character in a colour of its
// own (so that snapshots tell texts apart), and helpers that inject touches and typing through
// the backend.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/application.h"
#include "platform/headless_backend.h"
#include "platform/text_drawing.h"
#include "platform/utf8.h"
#include "platform/view.h"

namespace platform {

// Each character is a cell of half the size's width, filled with a colour made from its code
// point.
class CodeColorRenderer : public TextRenderer {
 public:
  float line_height(float size) override { return size; }
  float text_width(std::string_view text, float size) override {
    return static_cast<float>(utf8_count(text)) * size / 2;
  }
  void draw_line(DrawContext &context, float x, float y, std::string_view text, float size,
                 uint32_t argb, const Rect &clip) override {
    (void)argb;
    for (size_t pos = 0; pos < text.size(); pos = utf8_next(text, pos)) {
      uint32_t cp = utf8_decode(text, pos);
      Rect cell = intersect_rects(Rect{x, y, size / 2, size}, clip);
      if (cp != ' ' && cell.width > 0 && cell.height > 0)
        context.fill_rect(cell, 0xFF000000u | ((cp * 2654435761u) & 0xFFFFFFu));
      x += size / 2;
    }
  }
};

class PlatformUiTest : public ::testing::Test {
 protected:
  class Delegate : public ApplicationDelegate {
   public:
    bool did_finish_launching(Application &) override { return true; }
  };

  void SetUp() override {
    auto backend = std::make_unique<HeadlessBackend>(ScreenInfo{1024, 768, 1}, &clock_);
    backend_ = backend.get();
    app_ = std::make_unique<Application>(std::move(backend), clock_);
    ASSERT_TRUE(app_->launch(delegate_, LaunchOptions()));
    window_ = std::make_unique<Window>(Rect{0, 0, 1024, 768});
    window_->set_background_color(0xFFFFFFFFu);
    window_->make_key_and_visible();
    set_text_renderer(&renderer_);
  }

  void TearDown() override { set_text_renderer(nullptr); }

  void run() { app_->run_loop().run_until_idle(); }

  void touch(EventType type, float x, float y) {
    PlatformEvent e{type};
    e.x = x, e.y = y, e.touch_id = 0;
    backend_->inject(e);
    run();
  }
  void tap(float x, float y) {
    touch(EventType::kTouchBegan, x, y);
    touch(EventType::kTouchEnded, x, y);
    clock_.advance(1000);  // the next tap is a tap of its own
  }
  void tap_center(const View &view) {
    Point p = view.convert_to_window(Point{view.bounds().x + view.bounds().width / 2,
                                           view.bounds().y + view.bounds().height / 2});
    tap(p.x, p.y);
  }
  void type(const std::string &text) {
    PlatformEvent e{EventType::kTextInput};
    e.text = text;
    backend_->inject(e);
    run();
  }
  void press(Key key) {
    PlatformEvent e{EventType::kKeyDown};
    e.key = key;
    backend_->inject(e);
    run();
  }
  Image snapshot() {
    window_->mark_needs_display();
    app_->update_screen();
    return backend_->snapshot();
  }
  // Runs the loop, waiting for wake-ups from other threads, until done() holds.
  template <typename Done>
  bool run_until(Done done) {
    for (int32_t i = 0; i < 10000 && !done(); ++i) app_->run_loop().run_pass(-1);
    return done();
  }

  ManualClock clock_;
  HeadlessBackend *backend_ = nullptr;
  Delegate delegate_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<Window> window_;
  CodeColorRenderer renderer_;
};

// The pixels of a rectangle of a snapshot, for comparing two snapshots' regions.
inline std::vector<uint32_t> pixels_of(const Image &image, const Rect &r) {
  std::vector<uint32_t> out;
  for (int32_t y = static_cast<int32_t>(r.y); y < static_cast<int32_t>(r.y + r.height); ++y)
    for (int32_t x = static_cast<int32_t>(r.x); x < static_cast<int32_t>(r.x + r.width); ++x)
      out.push_back(image.at(x, y));
  return out;
}

}  // namespace platform
