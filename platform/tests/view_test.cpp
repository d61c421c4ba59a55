#include "platform/view.h"

#include <gtest/gtest.h>
#include <png.h>

#include "platform/image.h"
#include "temp_dir.h"

namespace platform {
namespace {

TEST(View, FrameAndBoundsFollowEachOther) {
  View v(Rect{10, 20, 100, 50});
  EXPECT_EQ(v.bounds(), (Rect{0, 0, 100, 50}));
  v.set_frame(Rect{0, 0, 40, 30});
  EXPECT_EQ(v.bounds(), (Rect{0, 0, 40, 30}));
  v.set_bounds(Rect{0, 0, 20, 10});  // the centre (20, 15) stays
  EXPECT_EQ(v.frame(), (Rect{10, 10, 20, 10}));
}

TEST(View, TreeLinksSurviveDestruction) {
  Window w(Rect{0, 0, 100, 100});
  auto a = std::make_unique<View>(Rect{0, 0, 10, 10});
  View b(Rect{0, 0, 10, 10});
  w.add_subview(a.get());
  a->add_subview(&b);
  EXPECT_EQ(b.window(), &w);
  w.add_subview(&b);  // moves it
  EXPECT_TRUE(a->subviews().empty());
  a->add_subview(&b);
  a.reset();
  EXPECT_EQ(b.superview(), nullptr);
  EXPECT_EQ(w.subviews().size(), 0u);
}

// Draws a fixed picture into its rectangle.
class PictureView : public View {
 public:
  PictureView(const Rect &frame, Image picture) : View(frame), picture_(std::move(picture)) {}
  void draw(DrawContext &context, const Rect &dirty) override {
    (void)dirty;
    context.copy_image(bounds(), picture_);
  }

 private:
  Image picture_;
};

TEST(Window, RendersBackgroundsPicturesAndClipsToSuperviews) {
  Window w(Rect{0, 0, 8, 4});
  w.set_background_color(0xFF0000FFu);
  View half(Rect{4, 0, 4, 4});
  half.set_background_color(0x80FFFFFFu);                       // half-transparent white over blue
  PictureView pic(Rect{2, 2, 4, 4}, Image(8, 8, 0x11223344u));  // scale 2: 8x8 pixels
  View hidden(Rect{0, 0, 8, 4});
  hidden.set_background_color(0xFF00FF00u);
  hidden.set_hidden(true);
  w.add_subview(&half);
  half.add_subview(&pic);  // only its left 2x2 points lie inside `half`
  w.add_subview(&hidden);
  w.make_key_and_visible();
  EXPECT_EQ(Window::key_window(), &w);

  Image frame(16, 8);
  w.render(frame, 2);
  EXPECT_FALSE(w.needs_display());
  EXPECT_EQ(frame.at(0, 0), 0xFF0000FFu);
  uint32_t mixed = blend_over(0xFF0000FFu, 0x80FFFFFFu);
  EXPECT_EQ(frame.at(8, 0), mixed);
  EXPECT_EQ(frame.at(12, 4), 0x11223344u);  // copied, alpha included
  EXPECT_EQ(frame.at(15, 7), 0x11223344u);
  EXPECT_EQ(frame.at(11, 4), mixed);  // left of the picture
  EXPECT_EQ(frame.at(12, 3), mixed);  // above it

  pic.set_hidden(true);
  EXPECT_TRUE(w.needs_display());
}

TEST(Window, PatternTilesFromTheViewOrigin) {
  Image tile(2, 1);
  tile.pixels = {0xFF111111u, 0xFF222222u};
  Window w(Rect{0, 0, 5, 1});
  View v(Rect{1, 0, 4, 1});
  v.set_background_pattern(std::make_shared<Image>(tile));
  w.add_subview(&v);
  Image frame(5, 1);
  w.render(frame, 1);
  EXPECT_EQ(frame.pixels, (std::vector<uint32_t>{0xFF000000u, 0xFF111111u, 0xFF222222u, 0xFF111111u,
                                                 0xFF222222u}));
}

TEST(Image, LoadsPngAndRefusesOtherFiles) {
  qvtest::TempDir dir;
  std::string path = dir.file("p.png");
  png_image out = {};
  out.version = PNG_IMAGE_VERSION;
  out.width = 2;
  out.height = 1;
  out.format = PNG_FORMAT_RGBA;
  const uint8_t rgba[] = {0x10, 0x20, 0x30, 0xFF, 0xAA, 0xBB, 0xCC, 0x80};
  ASSERT_NE(png_image_write_to_file(&out, path.c_str(), 0, rgba, 0, nullptr), 0);
  Image img;
  ASSERT_EQ(load_png(path, &img), 0);
  EXPECT_EQ(img.width, 2);
  EXPECT_EQ(img.pixels, (std::vector<uint32_t>{0xFF102030u, 0x80AABBCCu}));
  EXPECT_EQ(load_png(dir.file("missing.png"), &img), -1);
  EXPECT_TRUE(img.empty());
}

TEST(Image, BlendOverIsExactAtTheEnds) {
  EXPECT_EQ(blend_over(0xFF123456u, 0x00FFFFFFu), 0xFF123456u);
  EXPECT_EQ(blend_over(0xFF123456u, 0xFF654321u), 0xFF654321u);
  EXPECT_EQ(blend_over(0x00000000u, 0x80FF0000u), 0x80FF0000u);
  EXPECT_EQ(blend_over(0xFF000000u, 0x80FFFFFFu), 0xFF808080u);
}

}  // namespace
}  // namespace platform
