#include "platform/view.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <random>

#include "platform/clock.h"
#include "platform/headless_backend.h"
#include "platform/image.h"
#include "platform/run_loop.h"
#include "platform/transition.h"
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

// The in-line shortcuts give what the whole formula gives: a source over a clear pixel (of any
// colour) is the source, for every alpha and channel value.
TEST(Image, BlendOverAClearPixelIsTheSource) {
  for (uint32_t alpha = 0; alpha < 256; ++alpha)
    for (uint32_t value = 0; value < 256; ++value) {
      const uint32_t src = (alpha << 24) | (value << 16) | ((255 - value) << 8) | (value ^ 0x5A);
      for (uint32_t dst : {0x00000000u, 0x00FFFFFFu, 0x00123456u | (value << 8)})
        ASSERT_EQ(blend_over(dst, src), blend_over_partly(dst, src)) << std::hex << src;
    }
}

// Over an opaque pixel the in-line blend, alone and along a row, gives the whole formula's result
// to the bit, for every alpha and channel value over every fifth (0 and 255 among them).
TEST(Image, BlendOverAnOpaquePixelIsTheWholeFormula) {
  uint32_t src[256], dst[256], row[256];
  for (uint32_t alpha = 1; alpha < 255; ++alpha)
    for (uint32_t value = 0; value < 256; value += 5) {
      for (uint32_t under = 0; under < 256; ++under) {
        src[under] = (alpha << 24) | (value << 16) | ((255 - value) << 8) | under;
        dst[under] = 0xFF000000u | (under << 16) | (value << 8) | (255 - under);
      }
      std::copy(dst, dst + 256, row);
      blend_row(row, src, 256);
      for (uint32_t k = 0; k < 256; ++k) {
        const uint32_t expected = blend_over_partly(dst[k], src[k]);
        ASSERT_EQ(blend_over_opaque(dst[k], src[k]), expected) << std::hex << src[k];
        ASSERT_EQ(row[k], expected) << std::hex << src[k] << " over " << dst[k];
      }
    }
}

// A view with a fixed translucent stripe and a counter of its draws, and a spot whose colour a
// test changes, asking for that spot only to be drawn again.
class CountingView : public View {
 public:
  using View::View;
  void draw(DrawContext &context, const Rect &dirty) override {
    (void)dirty;
    ++draws;
    context.fill_rect(Rect{0, 0, bounds().width, 3}, 0x9040A0C0u);
    context.fill_rect(spot, spot_colour);
  }
  // An opaque background covers the whole view whatever the drawing lays over it.
  bool opaque_as_drawn_last() const override { return (background_color() >> 24) == 255; }
  void set_spot(const Rect &r, uint32_t colour) {
    set_needs_display_in_rect(spot);
    spot = r, spot_colour = colour;
    set_needs_display_in_rect(spot);
  }
  int draws = 0;
  Rect spot{2, 2, 3, 3};
  uint32_t spot_colour = 0xC0FF0000u;
};

// A view shown by a layer (as the video's): its picture is a texture number a test changes.
class LayerCountingView : public CountingView {
 public:
  using CountingView::CountingView;
  bool gl_layer(GlLayer *out) override {
    *out = GlLayer{nullptr, texture, 16, 9, nullptr};
    return true;
  }
  uint32_t texture = 1;
};

bool same_placements(const std::vector<LayerPlacement> &a, const std::vector<LayerPlacement> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const LayerPlacement &x = a[i], &y = b[i];
    if (x.view != y.view || x.layer.texture != y.layer.texture || x.x != y.x || x.y != y.y ||
        x.width != y.width || x.height != y.height || x.clip_left != y.clip_left ||
        x.clip_top != y.clip_top || x.clip_right != y.clip_right || x.clip_bottom != y.clip_bottom)
      return false;
  }
  return true;
}

// The picture the window keeps (redrawn in the rectangles that asked) always equals a whole
// render of the tree, through random moves, hides, scrolls, colour changes, spots and views
// coming and going, at both scales; with layer views among them, the layers listed with it are
// also those of a whole render, through new layer pictures too.
TEST(Window, RedrawingTheAskedRectanglesMatchesAWholeRender) {
  for (int32_t scale : {1, 2}) {
    for (bool with_layers : {false, true}) {
      std::mt19937 rng(7 + scale);
      auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
      Window w(Rect{0, 0, 64, 48});
      w.set_background_color(0xFF203040u);
      std::vector<std::unique_ptr<CountingView>> views;
      for (int i = 0; i < 8; ++i) {
        const Rect r{float(pick(-8, 56)), float(pick(-8, 40)), float(pick(4, 30)),
                     float(pick(4, 30))};
        std::unique_ptr<CountingView> v;
        if (with_layers && (i == 1 || i == 4)) {
          v = std::make_unique<LayerCountingView>(r);
        } else {
          v = std::make_unique<CountingView>(r);
        }
        v->set_background_color(i % 3 == 0 ? 0xFF000000u | uint32_t(pick(0, 0xFFFFFF))
                                           : uint32_t(pick(0, 0x7FFFFFFF)));
        View *parent = i == 0 ? static_cast<View *>(&w) : views[size_t(pick(0, i - 1))].get();
        parent->add_subview(v.get());
        views.push_back(std::move(v));
      }
      Image kept, whole(64 * scale, 48 * scale);
      std::vector<LayerPlacement> layers, whole_layers;
      bool redrawn = false;
      ASSERT_TRUE(w.refresh(kept, 64 * scale, 48 * scale, scale, &layers, false, &redrawn));
      for (int round = 0; round < 300; ++round) {
        CountingView &v = *views[size_t(pick(0, 7))];
        bool layers_new = false;
        switch (pick(0, 7)) {
          case 0:
            v.set_frame(Rect{float(pick(-8, 56)), float(pick(-8, 40)), float(pick(2, 30)),
                             float(pick(2, 30))});
            break;
          case 1:
            v.set_hidden(!v.hidden());
            break;
          case 2:
            v.set_bounds(
                Rect{float(pick(-5, 5)), float(pick(-5, 5)), v.bounds().width, v.bounds().height});
            break;
          case 3:
            v.set_background_color(uint32_t(pick(0, 0x7FFFFFFF)) * 2u + 1u);
            break;
          case 4:
            v.set_spot(Rect{float(pick(-2, 20)), float(pick(-2, 20)), float(pick(1, 6)),
                            float(pick(1, 6))},
                       0x80000000u | uint32_t(pick(0, 0x7FFFFFFF)));
            break;
          case 5:
            if (v.superview() != nullptr) {
              View *parent = v.superview();
              v.remove_from_superview();
              parent->add_subview(&v);  // back, at the front
            }
            break;
          case 6:
            if (v.superview() != nullptr) v.superview()->bring_subview_to_front(&v);
            break;
          case 7:
            // A new picture in every layer, with or without a change of the views.
            for (auto &one : views) {
              if (auto *layer = dynamic_cast<LayerCountingView *>(one.get())) ++layer->texture;
            }
            layers_new = with_layers;
            if (pick(0, 1) == 0) v.set_background_color(uint32_t(pick(0, 0x7FFFFFFF)) * 2u + 1u);
            break;
        }
        if (!w.needs_display() && !layers_new) continue;
        const bool whole_asked = w.needs_display();
        ASSERT_TRUE(w.refresh(kept, 64 * scale, 48 * scale, scale, &layers, layers_new, &redrawn) ||
                    layers.empty());
        EXPECT_EQ(redrawn, whole_asked);
        EXPECT_FALSE(w.needs_display());
        w.render(whole, scale, &whole_layers);
        ASSERT_EQ(kept.pixels, whole.pixels) << "scale " << scale << " round " << round;
        ASSERT_TRUE(same_placements(layers, whole_layers))
            << "scale " << scale << " round " << round;
      }
    }
  }
}

// A layer (the video) stays listed while a small view elsewhere draws again: only that view's
// rectangle is drawn, the views elsewhere are not, and a new layer picture that comes with it is
// taken.
TEST(Window, AViewBesideALayerDrawsAloneAndTheLayerStays) {
  Window w(Rect{0, 0, 100, 50});
  w.set_background_color(0xFF203040u);
  CountingView far_view(Rect{70, 0, 30, 20}), label(Rect{70, 30, 30, 20});
  LayerCountingView video(Rect{0, 0, 60, 50});
  w.add_subview(&video);
  w.add_subview(&far_view);
  w.add_subview(&label);
  Image kept, whole(100, 50);
  std::vector<LayerPlacement> layers, whole_layers;
  bool redrawn = false;
  ASSERT_TRUE(w.refresh(kept, 100, 50, 1, &layers, false, &redrawn));
  ASSERT_EQ(layers.size(), 1u);
  const int far_draws = far_view.draws, video_draws = video.draws;
  label.set_spot(Rect{2, 2, 4, 4}, 0xFF00FF00u);
  video.texture = 7;
  ASSERT_TRUE(w.refresh(kept, 100, 50, 1, &layers, true, &redrawn));
  EXPECT_TRUE(redrawn);
  EXPECT_EQ(far_view.draws, far_draws);
  EXPECT_EQ(video.draws, video_draws);
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].layer.texture, 7u);
  w.render(whole, 1, &whole_layers);
  EXPECT_EQ(kept.pixels, whole.pixels);
  EXPECT_TRUE(same_placements(layers, whole_layers));
  // The layer's view hidden: the whole tree is drawn and the layer leaves the list.
  video.set_hidden(true);
  ASSERT_TRUE(w.refresh(kept, 100, 50, 1, &layers, false, &redrawn));
  EXPECT_TRUE(layers.empty());
  w.render(whole, 1);
  EXPECT_EQ(kept.pixels, whole.pixels);
}

TEST(Window, ASpotAskedForDrawsOnlyTheViewsUnderIt) {
  Window w(Rect{0, 0, 100, 50});
  CountingView left(Rect{0, 0, 40, 50}), right(Rect{60, 0, 40, 50});
  w.add_subview(&left);
  w.add_subview(&right);
  Image kept;
  std::vector<LayerPlacement> layers;
  bool redrawn = false;
  w.refresh(kept, 100, 50, 1, &layers, false, &redrawn);
  EXPECT_EQ(left.draws, 1);
  EXPECT_EQ(right.draws, 1);
  left.set_spot(Rect{10, 10, 4, 4}, 0xFF00FF00u);
  w.refresh(kept, 100, 50, 1, &layers, false, &redrawn);
  EXPECT_GT(left.draws, 1);   // its old and new spot
  EXPECT_EQ(right.draws, 1);  // nowhere near either
  EXPECT_EQ(kept.at(11, 11), 0xFF00FF00u);
  w.mark_needs_display();  // the whole window
  w.refresh(kept, 100, 50, 1, &layers, false, &redrawn);
  EXPECT_EQ(right.draws, 2);
  // An opaque view over the right one hides it: a spot there draws only the cover.
  CountingView cover(Rect{50, 0, 50, 50});
  cover.set_background_color(0xFF336699u);
  w.add_subview(&cover);
  w.refresh(kept, 100, 50, 1, &layers, false, &redrawn);
  cover.set_spot(Rect{20, 20, 4, 4}, 0xFF00FF00u);
  int right_draws = right.draws, cover_draws = cover.draws;
  w.refresh(kept, 100, 50, 1, &layers, false, &redrawn);
  EXPECT_EQ(right.draws, right_draws);
  EXPECT_GT(cover.draws, cover_draws);
  EXPECT_EQ(kept.at(71, 21), 0xFF00FF00u);
  Image whole(100, 50);
  w.render(whole, 1);
  EXPECT_EQ(kept.pixels, whole.pixels);
}

// A view whose opacity its last drawing does not tell, answering by drawing ahead (as a page's
// window does when it opens): its own colour decides.
class AheadView : public CountingView {
 public:
  using CountingView::CountingView;
  bool opaque_as_drawn_last() const override { return false; }
  bool draw_ahead_opaque(DrawContext &context) override {
    (void)context;
    ++asked;
    return (background_color() >> 24) == 255 && (spot_colour >> 24) == 255;
  }
  int asked = 0;
};

// A view opened over others that answers opaque when drawn ahead hides them where it lies, and
// what lies beneath is drawn only in the pixel band the dirty rectangle's margin adds beside it;
// a translucent one lets them be drawn. Every frame equals a whole render, at both scales.
TEST(Window, AViewThatDrawsAheadOpaqueHidesWhatLiesBeneath) {
  for (int32_t scale : {1, 2}) {
    for (uint32_t colour : {0xFF336699u, 0x80336699u}) {
      Window w(Rect{0, 0, 64, 48});
      w.set_background_color(0xFF203040u);
      CountingView under(Rect{10, 10, 20, 20}), edge(Rect{0, 0, 64, 2});
      under.set_background_color(0xFF00A000u);
      edge.set_background_color(0x80A00000u);
      w.add_subview(&edge);
      w.add_subview(&under);
      Image kept, whole(64 * scale, 48 * scale);
      std::vector<LayerPlacement> layers;
      bool redrawn = false;
      ASSERT_TRUE(w.refresh(kept, 64 * scale, 48 * scale, scale, &layers, false, &redrawn));
      // The page leaves the top row to the band: its margin row is the edge's.
      AheadView page(Rect{0, 2, 64, 46});
      page.set_background_color(colour);
      page.spot_colour = 0xFF0000FFu;
      CountingView inside(Rect{4, 4, 8, 8});
      inside.set_background_color(0x80FFFFFFu);
      page.add_subview(&inside);
      int under_draws = under.draws, edge_draws = edge.draws;
      w.add_subview(&page);
      ASSERT_TRUE(w.refresh(kept, 64 * scale, 48 * scale, scale, &layers, false, &redrawn));
      EXPECT_GT(page.asked, 0);
      EXPECT_EQ(page.draws, 1);
      EXPECT_EQ(inside.draws, 1);
      EXPECT_GT(edge.draws, edge_draws);  // the band row
      if ((colour >> 24) == 255) {
        EXPECT_EQ(under.draws, under_draws);
      } else {
        EXPECT_GT(under.draws, under_draws);
      }
      w.render(whole, scale);
      EXPECT_EQ(kept.pixels, whole.pixels) << scale << " " << std::hex << colour;
      // Something in the page asks again: the same holds.
      under_draws = under.draws;
      page.set_spot(Rect{8, 8, 30, 30}, 0xFF00FF00u);
      ASSERT_TRUE(w.refresh(kept, 64 * scale, 48 * scale, scale, &layers, false, &redrawn));
      if ((colour >> 24) == 255) {
        EXPECT_EQ(under.draws, under_draws);
      } else {
        EXPECT_GT(under.draws, under_draws);
      }
      w.render(whole, scale);
      EXPECT_EQ(kept.pixels, whole.pixels) << scale << " " << std::hex << colour;
    }
  }
}

// During a transition the view's subtree is drawn once while it does not change, and drawn again
// when something in it asks; every frame equals a whole render.
TEST(Window, TransitionFramesReuseTheSubtreeUntilItChanges) {
  ManualClock clock;
  HeadlessBackend backend(ScreenInfo(), &clock);
  RunLoop loop(backend, clock);
  Window w(Rect{0, 0, 80, 40});
  w.set_background_color(0xFF102030u);
  CountingView under(Rect{0, 0, 80, 40}), page(Rect{10, 5, 60, 30}), inside(Rect{5, 5, 20, 10});
  page.set_background_color(0xFFE0E0E0u);
  w.add_subview(&under);
  w.add_subview(&page);
  page.add_subview(&inside);
  Image kept, whole(80, 40);
  std::vector<LayerPlacement> layers;
  bool redrawn = false;
  w.refresh(kept, 80, 40, 1, &layers, false, &redrawn);
  Transition t;
  t.seconds = 1;
  t.effect = TransitionEffect::kMoveIn;
  t.side = TransitionSide::kLeft;
  ASSERT_TRUE(add_transition(&page, t));
  int inside_draws = inside.draws;
  for (int frame = 0; frame < 20; ++frame) {
    clock.advance(16);
    loop.run_until_idle();
    if (frame == 10) inside.set_spot(Rect{1, 1, 5, 5}, 0xFF0000FFu);
    ASSERT_TRUE(w.refresh(kept, 80, 40, 1, &layers, false, &redrawn));
    int drawn = inside.draws;
    w.render(whole, 1);
    EXPECT_EQ(kept.pixels, whole.pixels) << "frame " << frame;
    inside.draws = drawn;
  }
  // Drawn for the first frame and again after the spot, not at every frame.
  EXPECT_EQ(inside.draws - inside_draws, 2);
  EXPECT_GT(under.draws, 20);  // what lies beneath the moving view is drawn at every frame
  remove_transition(&page);
}

// A page that slides in (or pushes the old look out) is not drawn while its step shows none of it,
// however often something in it asks: those frames equal the window without the page, or with the
// previous picture where the push lays it. From the first step that shows it, it is drawn once and
// every frame equals a whole render.
TEST(Window, ASlidingPageIsDrawnOnlyFromItsFirstVisibleStep) {
  for (TransitionEffect effect : {TransitionEffect::kMoveIn, TransitionEffect::kPush}) {
    for (TransitionSide side : {TransitionSide::kLeft, TransitionSide::kBottom}) {
      ManualClock clock;
      HeadlessBackend backend(ScreenInfo(), &clock);
      RunLoop loop(backend, clock);
      Window w(Rect{0, 0, 80, 40});
      w.set_background_color(0xFF102030u);
      CountingView under(Rect{0, 0, 80, 40}), page(Rect{10, 5, 60, 30}), inside(Rect{5, 5, 20, 10});
      page.set_background_color(0xFFE0E0E0u);
      w.add_subview(&under);
      page.add_subview(&inside);
      Image kept, before(80, 40), whole(80, 40);
      std::vector<LayerPlacement> layers;
      bool redrawn = false;
      w.refresh(kept, 80, 40, 1, &layers, false, &redrawn);
      w.render(before, 1);
      w.add_subview(&page);
      Transition t;
      t.seconds = 1;
      t.effect = effect;
      t.side = side;
      t.curve = TimingCurve::kLinear;
      ASSERT_TRUE(add_transition(&page, t));
      for (int pass = 0; pass < 5; ++pass) {
        inside.set_spot(Rect{float(pass), 1, 4, 4}, 0xFF0000FFu);
        ASSERT_TRUE(w.refresh(kept, 80, 40, 1, &layers, false, &redrawn));
        EXPECT_EQ(kept.pixels, before.pixels) << "pass " << pass;
      }
      EXPECT_EQ(inside.draws, 0);
      for (int frame = 0; frame < 10; ++frame) {
        clock.advance(16);
        loop.run_until_idle();
        ASSERT_TRUE(w.refresh(kept, 80, 40, 1, &layers, false, &redrawn));
        int drawn = inside.draws;
        w.render(whole, 1);
        EXPECT_EQ(kept.pixels, whole.pixels) << "frame " << frame;
        if (frame >= 3) {
          EXPECT_NE(kept.pixels, before.pixels) << "frame " << frame;
        }
        inside.draws = drawn;
      }
      EXPECT_EQ(inside.draws, 1);
      remove_transition(&page);
    }
  }
}

// The compositing of a view's pixels: runs of opaque and clear pixels, and translucent ones over
// opaque and translucent targets, give what the per-pixel rule gives.
TEST(DrawContext, BlendPixelsMatchesThePerPixelRule) {
  std::mt19937 rng(11);
  const uint32_t kinds[] = {0xFF000000u, 0x00000000u, 0x80000000u, 0x01000000u, 0xFE000000u};
  for (int round = 0; round < 200; ++round) {
    const int32_t width = 1 + int32_t(rng() % 70), height = 3;
    std::vector<uint32_t> src(size_t(width) * height);
    for (size_t i = 0; i < src.size();) {
      uint32_t alpha = kinds[rng() % 5];
      for (size_t run = 1 + rng() % 20; run > 0 && i < src.size(); --run, ++i)
        src[i] = alpha | (rng() & 0xFFFFFFu);
    }
    // The target in runs of opaque, clear and other pixels.
    Image target(width + 4, height);
    for (size_t i = 0; i < target.pixels.size();) {
      const uint32_t kind = rng() % 3;
      for (size_t run = 1 + rng() % 12; run > 0 && i < target.pixels.size(); --run, ++i)
        target.pixels[i] = kind == 0 ? rng() : kind == 1 ? (0xFF000000u | rng()) : (rng() >> 8);
    }
    Image expected = target;
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        uint32_t s = src[size_t(y) * width + x], &d = expected.row(y)[x + 2];
        uint32_t sa = s >> 24;
        if (sa == 255) {
          d = s;
        } else if (sa != 0 && (d >> 24) != 255) {
          d = blend_over(d, s);
        } else if (sa != 0) {  // over an opaque pixel: the weighted mean, rounded
          uint32_t out = 0xFF000000u;
          for (int shift : {0, 8, 16}) {
            uint32_t v = ((s >> shift) & 0xFF) * sa + ((d >> shift) & 0xFF) * (255 - sa);
            out |= ((v + 127) / 255) << shift;
          }
          d = out;
        }
      }
    }
    DrawContext context(target, 1);
    context.set_clip(0, 0, target.width, target.height);
    context.blend_pixels(Rect{2, 0, float(width), float(height)}, src.data(), width, height, width);
    ASSERT_EQ(target.pixels, expected.pixels) << "round " << round;
  }
}

}  // namespace
}  // namespace platform
