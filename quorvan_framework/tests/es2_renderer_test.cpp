// The video renderer drawing headless through EGL on Mesa's surfaceless platform; pictures are
// read back from the renderer's layer.
#include "interface/linux/es2_renderer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ozm_base/ozm_base.h"
#include "platform/gl_context.h"
#include "platform/gl_thread.h"
#include "platform/view.h"
#include "yuv_picture_reference.h"

namespace {

struct Yuv {
  uint8_t y, u, v;
};

// The colour the shader makes of a sample: BT.601, limited range, as 0xRRGGBB.
uint32_t bt601(Yuv c) {
  const double y = c.y / 255.0 - 0.0625, u = c.u / 255.0 - 0.5, v = c.v / 255.0 - 0.5;
  auto channel = [](double x) { return uint32_t(std::lround(std::clamp(x, 0.0, 1.0) * 255.0)); };
  return channel(1.164 * y + 1.596 * v) << 16 | channel(1.164 * y - 0.391 * u - 0.813 * v) << 8 |
         channel(1.164 * y + 2.018 * u);
}

bool near_rgb(uint32_t argb, uint32_t rgb, int32_t tolerance) {
  for (int32_t shift = 0; shift <= 16; shift += 8) {
    int32_t a = int32_t(argb >> shift & 0xFF), b = int32_t(rgb >> shift & 0xFF);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%06X", unsigned(v & 0xFFFFFF));
  return text;
}

// A frame of horizontal bands, one colour each, with line sizes at least the plane widths; the
// bytes past each row's picture are padding (a bright, wrong colour) that must never show.
struct Frame {
  std::vector<uint8_t> bytes;
  int32_t ly = 0, lu = 0, lv = 0;
};

Frame make_i420(int32_t w, int32_t h, int32_t ly, int32_t lc, const std::vector<Yuv> &bands) {
  Frame f;
  f.ly = ly;
  f.lu = f.lv = lc;
  const int32_t ch = (h + 1) / 2;
  f.bytes.assign(size_t(ly) * h + size_t(lc) * ch * 2, 235);
  uint8_t *yp = f.bytes.data(), *up = yp + size_t(ly) * h, *vp = up + size_t(lc) * ch;
  const int32_t band_h = h / int32_t(bands.size());
  for (int32_t r = 0; r < h; ++r) {
    const Yuv &c = bands[std::min<size_t>(r / band_h, bands.size() - 1)];
    std::memset(yp + size_t(r) * ly, c.y, w);
    if (r % 2 == 0) {
      std::memset(up + size_t(r / 2) * lc, c.u, (w + 1) / 2);
      std::memset(vp + size_t(r / 2) * lc, c.v, (w + 1) / 2);
    }
  }
  return f;
}

Frame make_nv12(int32_t w, int32_t h, int32_t ly, const std::vector<Yuv> &bands) {
  Frame f;
  f.ly = ly;
  f.lu = f.lv = ly;  // the interleaved plane's line size in bytes
  f.bytes.assign(size_t(ly) * h + size_t(ly) * ((h + 1) / 2), 235);
  uint8_t *yp = f.bytes.data(), *cp = yp + size_t(ly) * h;
  const int32_t band_h = h / int32_t(bands.size());
  for (int32_t r = 0; r < h; ++r) {
    const Yuv &c = bands[std::min<size_t>(r / band_h, bands.size() - 1)];
    std::memset(yp + size_t(r) * ly, c.y, w);
    if (r % 2 == 0) {
      uint8_t *row = cp + size_t(r / 2) * ly;
      for (int32_t i = 0; i < (w + 1) / 2; ++i) row[2 * i] = c.u, row[2 * i + 1] = c.v;
    }
  }
  return f;
}

std::vector<uint8_t> solid_rgba(int32_t w, int32_t h, uint32_t rgba) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = uint8_t(rgba >> 24), px[i + 1] = uint8_t(rgba >> 16), px[i + 2] = uint8_t(rgba >> 8);
    px[i + 3] = uint8_t(rgba);
  }
  return px;
}

const std::vector<Yuv> kBands = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {180, 128, 128}};

class ES2RendererTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Tests run side by side: Mesa's software rasteriser keeps to two threads each.
    setenv("LP_NUM_THREADS", "2", 0);
    std::string error;
    auto context = platform::create_surfaceless_gl_context(&error);
    ASSERT_NE(context, nullptr) << error;
    gl_ = platform::GlThread::start(std::move(context), &error).release();
    ASSERT_NE(gl_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete gl_;
    gl_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(gl_, nullptr);
    ozm_set_video_frame_type(640, OZM_FRAME_TYPE_YUV420P);
    renderer_ = ES2Renderer::create(gl_);
    ASSERT_NE(renderer_, nullptr);
    ASSERT_TRUE(renderer_->resize_from_layer(1024, 768));
  }
  void TearDown() override {
    renderer_.reset();
    ozm_set_video_frame_type(640, 0);
  }

  int32_t layout(int32_t sw, int32_t sh) {
    const rect d = {0, 0, 1024, 768}, s = {0, 0, sw, sh};
    return renderer_->set_video_rect(&d, &s);
  }
  int32_t render(const Frame &f, int32_t h) {
    return renderer_->render_buffer(f.bytes.data(), int64_t(f.bytes.size()), h, f.ly, f.lu, f.lv);
  }
  platform::Image picture() {
    platform::Image image;
    EXPECT_TRUE(renderer_->read_layer(&image));
    return image;
  }
  // The four bands of a 640 x 360 picture fill screen rows 96 to 672 (1.6 points a row).
  void expect_bands(const platform::Image &image, int32_t x) {
    EXPECT_TRUE(near_rgb(image.at(x, 40), 0x000000, 2)) << hex(image.at(x, 40));  // letterbox
    EXPECT_TRUE(near_rgb(image.at(x, 730), 0x000000, 2)) << hex(image.at(x, 730));
    for (int32_t i = 0; i < 4; ++i) {
      const int32_t y = 96 + 144 * i + 72;
      EXPECT_TRUE(near_rgb(image.at(x, y), bt601(kBands[i]), 3))
          << "band " << i << " at " << x << "," << y << ": " << hex(image.at(x, y)) << " not "
          << hex(bt601(kBands[i]));
    }
  }

  static platform::GlThread *gl_;
  std::unique_ptr<ES2Renderer> renderer_;
};

platform::GlThread *ES2RendererTest::gl_ = nullptr;

TEST_F(ES2RendererTest, LaysOutA640x360PictureIn1024x768) {
  ASSERT_EQ(layout(640, 360), 0);
  ES2RendererState s = renderer_->state();
  EXPECT_EQ(s.sub_img_width, 640);
  EXPECT_EQ(s.sub_img_height, 480);
  EXPECT_EQ(s.texture_size_x, 1024);
  EXPECT_EQ(s.texture_size_y, 512);
  EXPECT_EQ(s.texture_size_x_real, 1024);
  EXPECT_FLOAT_EQ(s.vec_ratio, 0.75f);
  EXPECT_FLOAT_EQ(s.g_magnify_ratio, 1.6f);
  EXPECT_FLOAT_EQ(s.sprite_tex_x, 0.625f);
  EXPECT_FLOAT_EQ(s.sprite_tex_y, 0.9375f);
  EXPECT_EQ(s.use_yuv, 1);
  EXPECT_EQ(s.uv_pix_type, 0x1906u);  // alpha
  EXPECT_EQ(s.uniforms[0], -1);       // "texture" and "nUseLogo" name no uniform
  EXPECT_EQ(s.uniforms[3], -1);

  Frame f = make_i420(640, 360, 640, 320, kBands);
  ASSERT_EQ(render(f, 360), 0);
  s = renderer_->state();
  EXPECT_EQ(s.picture_x, 2);
  EXPECT_EQ(s.picture_y, 60);
  EXPECT_EQ(s.chroma_x, 1);
  EXPECT_EQ(s.chroma_y, 30);
  EXPECT_EQ(s.presented, 1);
}

TEST_F(ES2RendererTest, SizeModesChooseTheTextureRange) {
  ASSERT_EQ(layout(640, 360), 0);
  const float tx = 0.625f, ty = 0.9375f;
  // The picture fills the width: it sits 2 texels in from the texture's left (its border), and
  // every range starts there. Its top lies 60 texels down inside the sub-image: no move.
  const float dx = 2.0f / 1024, dy = 0;
  struct Case {
    int32_t mode;
    float lo, hi;  // the fraction of tx and ty shown
  };
  const Case cases[] = {{1, 0.125f, 0.875f}, {2, -0.3f, 1.3f}, {0, 0.0f, 1.0f}};
  for (const Case &c : cases) {
    renderer_->set_size_mode(c.mode);
    ES2RendererState s = renderer_->state();
    EXPECT_EQ(s.size_mode, c.mode);
    EXPECT_NEAR(s.sprite_texcoords[0], dx + c.lo * tx, 1e-5) << c.mode;
    EXPECT_NEAR(s.sprite_texcoords[1], dy + c.lo * ty, 1e-5) << c.mode;
    EXPECT_NEAR(s.sprite_texcoords[6], dx + c.hi * tx, 1e-5) << c.mode;
    EXPECT_NEAR(s.sprite_texcoords[7], dy + c.hi * ty, 1e-5) << c.mode;
  }
  // Mode 1 again: the crop survives a new layout; setting the current mode changes nothing.
  renderer_->set_size_mode(1);
  ASSERT_EQ(layout(640, 360), 0);
  EXPECT_NEAR(renderer_->state().sprite_texcoords[0], dx + 0.125f * tx, 1e-5);
  renderer_->set_size_mode(1);
  EXPECT_NEAR(renderer_->state().sprite_texcoords[0], dx + 0.125f * tx, 1e-5);
  renderer_->set_size_mode(7);  // stored, drawn as the whole picture
  EXPECT_EQ(renderer_->get_size_mode(), 7);
  EXPECT_NEAR(renderer_->state().sprite_texcoords[6], dx + tx, 1e-5);
}

TEST_F(ES2RendererTest, PlanarColoursAreBt601) {
  ASSERT_EQ(layout(640, 360), 0);
  Frame f = make_i420(640, 360, 640, 320, kBands);
  ASSERT_EQ(render(f, 360), 0);
  platform::Image image = picture();
  ASSERT_EQ(image.width, 1024);
  ASSERT_EQ(image.height, 768);
  for (int32_t x : {20, 512, 1000}) expect_bands(image, x);
}

// A film's first and last columns and rows are its own, not the textures' black border: a
// picture framed by lines of other brightness shows each line at the layer's edge, as the
// textures draw it (with linear filtering, at the film's own size and enlarged) and as it is
// drawn in memory.
TEST_F(ES2RendererTest, EdgesShowThePicturesOwnPixels) {
  // Lines told apart by their brightness: the chroma textures' linear filtering mixes a little
  // of the border's neutral chroma into the outermost pixels, which grey lines do not show.
  const Yuv inside{140, 128, 128}, left{220, 128, 128}, top{100, 128, 128}, right{60, 128, 128},
      bottom{180, 128, 128};
  struct Case {
    int32_t type, w, h;
    bool in_memory;
  };
  for (Case c :
       {Case{OZM_FRAME_TYPE_YUV420P, 1024, 768, false}, Case{OZM_FRAME_TYPE_NV12, 1024, 768, false},
        Case{OZM_FRAME_TYPE_YUV420P, 512, 384, false}, Case{OZM_FRAME_TYPE_NV12, 640, 480, false},
        Case{OZM_FRAME_TYPE_YUV420P, 1024, 768, true}, Case{OZM_FRAME_TYPE_NV12, 512, 384, true}}) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                 (c.in_memory ? " in memory" : " textures"));
    if (c.in_memory) platform::note_layers_composed_in_memory();
    ozm_set_video_frame_type(c.w, c.type);
    ASSERT_EQ(layout(c.w, c.h), 0);
    // The edge lines are two samples thick, so that each holds its own chroma sample.
    auto colour = [&](int32_t x, int32_t y) {
      if (x < 2) return left;
      if (y < 2) return top;
      if (x >= c.w - 2) return right;
      if (y >= c.h - 2) return bottom;
      return inside;
    };
    const bool nv12 = c.type == OZM_FRAME_TYPE_NV12;
    const int32_t cw = c.w / 2, ch = c.h / 2;
    std::vector<uint8_t> bytes(size_t(c.w) * c.h + size_t(cw) * ch * 2);
    uint8_t *yp = bytes.data(), *cp = yp + size_t(c.w) * c.h;
    for (int32_t y = 0; y < c.h; ++y) {
      for (int32_t x = 0; x < c.w; ++x) {
        const Yuv v = colour(x, y);
        yp[size_t(y) * c.w + x] = v.y;
        if (x % 2 != 0 || y % 2 != 0) continue;
        const size_t i = size_t(y / 2), j = size_t(x / 2);
        if (nv12) {
          cp[i * c.w + 2 * j] = v.u, cp[i * c.w + 2 * j + 1] = v.v;
        } else {
          cp[i * cw + j] = v.u, cp[size_t(cw) * ch + i * cw + j] = v.v;
        }
      }
    }
    const int32_t lc = nv12 ? c.w : cw;
    ASSERT_EQ(renderer_->render_buffer(bytes.data(), int64_t(bytes.size()), c.h, c.w, lc, lc), 0);
    platform::Image image;
    if (c.in_memory) {
      const ES2Layer layer = renderer_->layer();
      ASSERT_NE(layer.picture, nullptr);
      image = *layer.picture;
    } else {
      image = picture();
    }
    ASSERT_EQ(image.width, 1024);
    ASSERT_EQ(image.height, 768);
    struct Probe {
      int32_t x, y;
      Yuv want;
    };
    for (Probe p : {Probe{0, 384, left}, Probe{1, 384, left}, Probe{512, 0, top},
                    Probe{512, 1, top}, Probe{1023, 384, right}, Probe{1022, 384, right},
                    Probe{512, 767, bottom}, Probe{512, 766, bottom}, Probe{512, 384, inside}}) {
      EXPECT_TRUE(near_rgb(image.at(p.x, p.y), bt601(p.want), 4))
          << "at " << p.x << "," << p.y << ": " << hex(image.at(p.x, p.y)) << " not "
          << hex(bt601(p.want));
    }
  }
}

TEST_F(ES2RendererTest, InterleavedChromaColoursAreBt601) {
  ozm_set_video_frame_type(640, OZM_FRAME_TYPE_NV12);
  ASSERT_EQ(layout(640, 360), 0);
  EXPECT_EQ(renderer_->state().uv_pix_type, 0x190Au);  // luminance-alpha
  Frame f = make_nv12(640, 360, 640, kBands);
  ASSERT_EQ(render(f, 360), 0);
  EXPECT_EQ(renderer_->state().picture_linesize_u, 320);  // pairs per row
  for (int32_t x : {20, 512, 1000}) expect_bands(picture(), x);
}

// Once layers are put together in memory, a YUV frame comes with its picture drawn on the
// processor: the one the textures draw (read_layer draws them when asked), in every size mode.
// A refresh keeps it while the layout stays; after a new size mode the textures draw again.
TEST_F(ES2RendererTest, PictureInMemoryIsTheDrawnPicture) {
  platform::note_layers_composed_in_memory();
  for (int32_t type : {OZM_FRAME_TYPE_YUV420P, OZM_FRAME_TYPE_NV12}) {
    for (int32_t mode : {0, 1, 2}) {
      SCOPED_TRACE(std::to_string(type) + " mode " + std::to_string(mode));
      ozm_set_video_frame_type(640, type);
      ASSERT_EQ(layout(640, 360), 0);
      renderer_->set_size_mode(mode);
      Frame f = type == OZM_FRAME_TYPE_NV12 ? make_nv12(640, 360, 640, kBands)
                                            : make_i420(640, 360, 640, 320, kBands);
      ASSERT_EQ(render(f, 360), 0);
      const ES2Layer layer = renderer_->layer();
      ASSERT_NE(layer.picture, nullptr);
      ASSERT_EQ(layer.picture->width, 1024);
      ASSERT_EQ(layer.picture->height, 768);
      if (mode == 0) expect_bands(*layer.picture, 512);
      // The texture is drawn with linear filtering, the picture from the nearest sample: they
      // may differ only next to an edge (where two bands or the picture and its border meet),
      // so every pixel whose surroundings the texture draws in one colour is compared.
      const platform::Image drawn = picture();
      int32_t compared = 0;
      for (int32_t y = 4; y < 764; y += 3) {
        for (int32_t x = 4; x < 1020; x += 7) {
          const uint32_t here = drawn.at(x, y) & 0xFFFFFF;
          bool plain = true;
          for (int32_t d : {-4, 4})
            plain = plain && near_rgb(drawn.at(x + d, y), here, 4) &&
                    near_rgb(drawn.at(x, y + d), here, 4);
          if (!plain) continue;
          ++compared;
          ASSERT_TRUE(near_rgb(layer.picture->at(x, y), here, 4))
              << x << "," << y << ": " << hex(layer.picture->at(x, y)) << " not " << hex(here);
        }
      }
      EXPECT_GT(compared, 30000);
      EXPECT_EQ(renderer_->refresh_video(), 0);
      EXPECT_EQ(renderer_->layer().picture, layer.picture);
    }
  }
  renderer_->set_size_mode(0);
  EXPECT_EQ(renderer_->refresh_video(), 0);
  EXPECT_EQ(renderer_->layer().picture, nullptr);
  expect_bands(picture(), 512);
}

// Films smaller and larger than the layer, of odd sizes (an odd width below 1024 comes as RGBA),
// in each size mode and plane layout:
// the picture in memory is the plain per-pixel rule's to the bit, computed from the frame's
// planes and the layout the renderer reports.
TEST_F(ES2RendererTest, PictureInMemoryIsThePerPixelRule) {
  platform::note_layers_composed_in_memory();
  struct Case {
    int32_t type, w, h, mode;
  };
  uint32_t seed = 5;
  for (Case c :
       {Case{OZM_FRAME_TYPE_YUV420P, 1280, 720, 0}, Case{OZM_FRAME_TYPE_NV12, 1280, 720, 1},
        Case{OZM_FRAME_TYPE_YUV420P, 640, 359, 2}, Case{OZM_FRAME_TYPE_NV12, 328, 201, 0},
        Case{OZM_FRAME_TYPE_YUV420P, 1281, 721, 0}, Case{OZM_FRAME_TYPE_NV12, 1024, 768, 2}}) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                 " mode " + std::to_string(c.mode));
    const bool nv12 = c.type == OZM_FRAME_TYPE_NV12;
    ozm_set_video_frame_type(c.w, c.type);
    ASSERT_EQ(layout(c.w, c.h), 0);
    renderer_->set_size_mode(c.mode);
    // Random samples over the whole byte range, rows padded past the picture.
    const int32_t cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
    const int32_t ly = c.w + 3, lc = nv12 ? 2 * cw + 4 : cw + 1;
    const size_t luma = size_t(ly) * c.h, chroma = size_t(lc) * ch;
    std::vector<uint8_t> bytes(luma + chroma * (nv12 ? 1 : 2));
    std::mt19937 rng(seed++);
    for (uint8_t &b : bytes) b = uint8_t(rng());
    ASSERT_EQ(renderer_->render_buffer(bytes.data(), int64_t(bytes.size()), c.h, ly, lc, lc), 0);
    const ES2Layer layer = renderer_->layer();
    ASSERT_NE(layer.picture, nullptr);

    const uint8_t *p = bytes.data();
    const YuvPlanes planes =
        nv12 ? YuvPlanes{p, p + luma, p + luma + 1, ly, lc, lc, c.w, c.h, cw, ch, 2}
             : YuvPlanes{p, p + luma, p + luma + chroma, ly, lc, lc, c.w, c.h, cw, ch, 1};
    const ES2RendererState s = renderer_->state();
    const float *tc = s.sprite_texcoords;
    const YuvLayout at{s.texture_size_x_real,
                       s.texture_size_y,
                       s.picture_x,
                       s.picture_y,
                       s.chroma_x,
                       s.chroma_y,
                       tc[0],
                       tc[1],
                       tc[2],
                       tc[5]};
    platform::Image want(layer.picture->width, layer.picture->height);
    ASSERT_TRUE(qvtest::draw_yuv_reference(planes, at, &want));
    int32_t x = 0, y = 0;
    if (qvtest::first_difference(*layer.picture, want, &x, &y)) {
      ADD_FAILURE() << "at " << x << "," << y << ": " << hex(layer.picture->at(x, y)) << " not "
                    << hex(want.at(x, y));
    }
  }
  renderer_->set_size_mode(0);
}

// A picture in memory that someone still holds is never drawn over by the frames after it; the
// storage of one that all let go is what a later frame is drawn into.
TEST_F(ES2RendererTest, HeldPicturesStayAndLetGoOnesAreDrawnInto) {
  platform::note_layers_composed_in_memory();
  ASSERT_EQ(layout(640, 360), 0);
  const std::vector<Yuv> reversed(kBands.rbegin(), kBands.rend());
  const Frame first = make_i420(640, 360, 640, 320, kBands);
  const Frame other = make_i420(640, 360, 640, 320, reversed);
  ASSERT_EQ(render(first, 360), 0);
  const std::shared_ptr<const platform::Image> held = renderer_->layer().picture;
  ASSERT_NE(held, nullptr);
  const platform::Image as_drawn = *held;
  const uint32_t *let_go = nullptr;
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(render(round % 2 == 0 ? other : first, 360), 0);
    const std::shared_ptr<const platform::Image> now = renderer_->layer().picture;
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now->pixels.data(), held->pixels.data());
    if (round == 1) let_go = now->pixels.data();
    if (round == 3) {
      EXPECT_EQ(now->pixels.data(), let_go);  // round 2 let round 1's go
    }
    const std::vector<Yuv> &bands = round % 2 == 0 ? reversed : kBands;
    const int32_t y = 96 + 72;
    EXPECT_TRUE(near_rgb(now->at(512, y), bt601(bands[0]), 3)) << round;
  }
  EXPECT_EQ(held->pixels, as_drawn.pixels);
}

// A layer drawn in memory has its first picture's storage ready from its layout (made before a
// film's first frame comes): the first frame is drawn into it rather than into a fresh
// allocation, and a new layout while that picture is held readies another.
TEST_F(ES2RendererTest, FirstPictureInMemoryIsDrawnIntoStorageReadiedAtTheLayout) {
  platform::note_layers_composed_in_memory();
  ASSERT_EQ(layout(640, 360), 0);
  EXPECT_EQ(renderer_->state().spare_pictures, 1);
  ASSERT_EQ(render(make_i420(640, 360, 640, 320, kBands), 360), 0);
  const std::shared_ptr<const platform::Image> first = renderer_->layer().picture;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(renderer_->state().spare_pictures, 0);
  expect_bands(*first, 512);
  ASSERT_EQ(layout(640, 360), 0);
  EXPECT_EQ(renderer_->state().spare_pictures, 1);
  ASSERT_EQ(layout(640, 360), 0);
  EXPECT_EQ(renderer_->state().spare_pictures, 1);  // one is enough
}

// Planes whose rows are longer than the picture (decoders pad them) are uploaded with their
// real line size: a 1000-pixel-wide picture in a 1024-texel texture shows whole, and the
// padding never does.
TEST_F(ES2RendererTest, PaddedRowsShowThePictureOnly) {
  struct Case {
    int32_t frame_type;
    int32_t line;
  };
  for (Case c : {Case{OZM_FRAME_TYPE_YUV420P, 1024}, Case{OZM_FRAME_TYPE_NV12, 1024},
                 Case{OZM_FRAME_TYPE_YUV420P, 1040}}) {
    ozm_set_video_frame_type(1000, c.frame_type);
    ASSERT_EQ(layout(1000, 750), 0);
    EXPECT_EQ(renderer_->state().texture_size_x_real, 1024);
    Frame f = c.frame_type == OZM_FRAME_TYPE_NV12
                  ? make_nv12(1000, 750, c.line, kBands)
                  : make_i420(1000, 750, c.line, c.line / 2, kBands);
    ASSERT_EQ(render(f, 750), 0) << c.frame_type << " " << c.line;
    platform::Image image = picture();
    // 1000 x 750 fills 1024 x 768 at 1.024 points a pixel; the bands are 192 rows high.
    for (int32_t x : {10, 500, 1010}) {
      for (int32_t i = 0; i < 4; ++i) {
        const int32_t y = 192 * i + 96;
        EXPECT_TRUE(near_rgb(image.at(x, y), bt601(kBands[i]), 3))
            << c.frame_type << "/" << c.line << " band " << i << " x " << x << ": "
            << hex(image.at(x, y));
      }
    }
  }
}

TEST_F(ES2RendererTest, RefusesFramesThatReachPastTheirBuffer) {
  ASSERT_EQ(layout(640, 360), 0);
  Frame f = make_i420(640, 360, 640, 320, kBands);
  const int32_t before = renderer_->state().presented;
  EXPECT_EQ(
      renderer_->render_buffer(f.bytes.data(), int64_t(f.bytes.size()) - 1, 360, 640, 320, 320), 1);
  EXPECT_EQ(renderer_->render_buffer(nullptr, 0, 360, 640, 320, 320), 1);
  EXPECT_EQ(renderer_->render_buffer(f.bytes.data(), int64_t(f.bytes.size()), 360, 0, 320, 320), 1);
  EXPECT_EQ(renderer_->state().presented, before);
  EXPECT_EQ(render(f, 360), 0);
  EXPECT_EQ(renderer_->state().presented, before + 1);
}

TEST_F(ES2RendererTest, RefusesEmptyRectangles) {
  const rect d = {0, 0, 1024, 768}, empty = {10, 10, 10, 50};
  EXPECT_EQ(renderer_->set_video_rect(&d, &empty), 1);
  EXPECT_EQ(renderer_->set_video_rect(&empty, &d), 1);
  EXPECT_EQ(renderer_->set_video_rect(nullptr, &d), 1);
  Frame f = make_i420(640, 360, 640, 320, kBands);
  EXPECT_EQ(render(f, 360), 1);  // nothing laid out yet
}

// With a logo alone the picture drawn in memory carries the logo as the textures draw it, over
// the film and over the letterbox; once a subtitle picture is given the textures draw alone.
TEST_F(ES2RendererTest, PictureInMemoryCarriesTheLogo) {
  platform::note_layers_composed_in_memory();
  ozm_set_video_frame_type(640, OZM_FRAME_TYPE_YUV420P);
  ASSERT_EQ(layout(640, 360), 0);
  // Half-transparent red across the letterbox's edge (the film's rows begin at 96).
  std::vector<uint8_t> red = solid_rgba(64, 32, 0xFF000080);
  const rect r = {100, 80, 164, 112};
  const eui_size size = {64, 32};
  ASSERT_EQ(renderer_->set_video_logo(&r, red.data(), &size), 0);
  Frame f = make_i420(640, 360, 640, 320, {{128, 128, 128}});
  ASSERT_EQ(render(f, 360), 0);
  const ES2Layer layer = renderer_->layer();
  ASSERT_NE(layer.picture, nullptr);
  const platform::Image drawn = picture();
  const uint32_t grey = bt601({128, 128, 128});
  for (auto [x, y] : {std::pair{102, 84},
                      {130, 88},
                      {161, 90},
                      {104, 104},
                      {130, 106},
                      {160, 109},
                      {90, 100},
                      {180, 104},
                      {130, 70},
                      {130, 120},
                      {500, 400}}) {
    EXPECT_TRUE(near_rgb(layer.picture->at(x, y), drawn.at(x, y) & 0xFFFFFF, 3))
        << x << "," << y << ": " << hex(layer.picture->at(x, y)) << " not " << hex(drawn.at(x, y));
  }
  EXPECT_TRUE(near_rgb(layer.picture->at(130, 88), 0x800000, 3)) << hex(layer.picture->at(130, 88));
  EXPECT_FALSE(near_rgb(layer.picture->at(130, 106), grey, 20));
  EXPECT_TRUE(near_rgb(layer.picture->at(180, 104), grey, 3));

  std::vector<uint8_t> white = solid_rgba(32, 16, 0xFFFFFFFF);
  const rect at = {400, 600, 432, 616};
  const eui_size subtitle = {32, 16};
  ASSERT_EQ(renderer_->set_video_subtitle(&at, white.data(), &subtitle), 0);
  ASSERT_EQ(render(f, 360), 0);
  EXPECT_EQ(renderer_->layer().picture, nullptr);
  EXPECT_TRUE(near_rgb(picture().at(416, 608), 0xFFFFFF, 3));
}

TEST_F(ES2RendererTest, LogoShowsAtItsRectangle) {
  ASSERT_EQ(layout(640, 360), 0);
  // The 16 x 16 transparent default, made at the layout or, for pictures drawn in memory, by the
  // first frame the textures draw.
  ASSERT_EQ(render(make_i420(640, 360, 640, 320, kBands), 360), 0);
  picture();
  ES2RendererState s = renderer_->state();
  EXPECT_EQ(s.logo_texture_width, 512);
  EXPECT_EQ(s.logo_texture_height, 512);

  std::vector<uint8_t> red = solid_rgba(64, 32, 0xFF0000FF);
  const rect r = {100, 200, 164, 232};
  const eui_size size = {64, 32};
  ASSERT_EQ(renderer_->set_video_logo(&r, red.data(), &size), 0);
  s = renderer_->state();
  EXPECT_EQ(s.logo_texture_width, 512);
  EXPECT_EQ(s.logo_texture_height, 512);
  EXPECT_NEAR(s.logo_texcoords[0], -100.0f / 512, 1e-6);
  EXPECT_NEAR(s.logo_texcoords[1], -200.0f / 512, 1e-6);
  EXPECT_NEAR(s.logo_texcoords[6], (1024.0f - 100) / 512, 1e-6);
  EXPECT_NEAR(s.logo_texcoords[7], (768.0f - 200) / 512, 1e-6);

  Frame f = make_i420(640, 360, 640, 320, {{128, 128, 128}});
  ASSERT_EQ(render(f, 360), 0);
  platform::Image image = picture();
  const uint32_t grey = bt601({128, 128, 128});
  // One texel per point, after the texture's transparent first texel.
  for (int32_t x : {101, 130, 164}) {
    for (int32_t y : {201, 216, 232}) {
      EXPECT_TRUE(near_rgb(image.at(x, y), 0xFF0000, 2))
          << x << "," << y << " " << hex(image.at(x, y));
    }
  }
  for (auto [x, y] : {std::pair{99, 210}, {166, 210}, {130, 199}, {130, 234}}) {
    EXPECT_TRUE(near_rgb(image.at(x, y), grey, 3)) << x << "," << y << " " << hex(image.at(x, y));
  }

  // A logo at the left edge starts at s = 0.
  const rect edge = {0, 10, 64, 42};
  ASSERT_EQ(renderer_->set_video_logo(&edge, red.data(), &size), 0);
  EXPECT_EQ(renderer_->state().logo_texcoords[0], 0.0f);
  EXPECT_EQ(renderer_->set_video_logo(&edge, nullptr, &size), 1);
}

// Until a logo is given the renderer draws the video alone; once given, the logo stays in the
// picture through new layouts and new frame layouts.
TEST_F(ES2RendererTest, LogoStaysThroughNewLayouts) {
  ASSERT_EQ(layout(640, 360), 0);
  const uint32_t grey = bt601({128, 128, 128});
  Frame f = make_i420(640, 360, 640, 320, {{128, 128, 128}});
  ASSERT_EQ(render(f, 360), 0);
  EXPECT_TRUE(near_rgb(picture().at(130, 216), grey, 3));

  std::vector<uint8_t> red = solid_rgba(64, 32, 0xFF0000FF);
  const rect r = {100, 200, 164, 232};
  const eui_size size = {64, 32};
  ASSERT_EQ(renderer_->set_video_logo(&r, red.data(), &size), 0);
  for (int32_t type : {OZM_FRAME_TYPE_YUV420P, OZM_FRAME_TYPE_RGBA, OZM_FRAME_TYPE_YUV420P}) {
    ozm_set_video_frame_type(640, type);
    ASSERT_EQ(layout(640, 360), 0);
    if (type == OZM_FRAME_TYPE_RGBA) {
      std::vector<uint8_t> rgba = solid_rgba(640, 360, 0x808080FF);
      ASSERT_EQ(renderer_->render_buffer(rgba.data(), int64_t(rgba.size()), 360, 640 * 4, 0, 0), 0);
    } else {
      ASSERT_EQ(render(f, 360), 0);
    }
    platform::Image image = picture();
    EXPECT_TRUE(near_rgb(image.at(130, 216), 0xFF0000, 2))
        << type << " " << hex(image.at(130, 216));
    EXPECT_FALSE(near_rgb(image.at(130, 250), 0xFF0000, 60)) << type;
  }
}

TEST_F(ES2RendererTest, LargeLogoKeepsATransparentBorder) {
  // A 512 x 256 picture over a 1024 x 768 video: a 512-texel texture would have no room for the
  // picture at (1, 1), so the texture grows.
  ASSERT_EQ(layout(640, 360), 0);
  std::vector<uint8_t> blue = solid_rgba(512, 256, 0x0000FFFF);
  const rect r = {0, 0, 512, 256};
  const eui_size size = {512, 256};
  ASSERT_EQ(renderer_->set_video_logo(&r, blue.data(), &size), 0);
  EXPECT_EQ(renderer_->state().logo_texture_width, 1024);
  Frame f = make_i420(640, 360, 640, 320, {{128, 128, 128}});
  ASSERT_EQ(render(f, 360), 0);
  platform::Image image = picture();
  EXPECT_TRUE(near_rgb(image.at(300, 200), 0x0000FF, 2)) << hex(image.at(300, 200));
  EXPECT_TRUE(near_rgb(image.at(700, 200), bt601({128, 128, 128}), 3)) << hex(image.at(700, 200));
}

TEST_F(ES2RendererTest, SubtitlePictureShowsOverYuvAndRgbVideo) {
  for (int32_t type : {OZM_FRAME_TYPE_YUV420P, OZM_FRAME_TYPE_RGBA}) {
    ozm_set_video_frame_type(640, type);
    ASSERT_EQ(layout(640, 360), 0);
    std::vector<uint8_t> clear = solid_rgba(400, 50, 0x00000000);
    const rect r = {312, 600, 712, 650};
    const eui_size size = {400, 50};
    ASSERT_EQ(renderer_->set_video_subtitle(&r, clear.data(), &size), 0);
    std::vector<uint8_t> yuv_bytes;
    if (type == OZM_FRAME_TYPE_YUV420P) {
      Frame f = make_i420(640, 360, 640, 320, {{128, 128, 128}});
      ASSERT_EQ(render(f, 360), 0);
    } else {
      std::vector<uint8_t> rgba = solid_rgba(640, 360, 0x808080FF);
      ASSERT_EQ(renderer_->render_buffer(rgba.data(), int64_t(rgba.size()), 360, 640 * 4, 0, 0), 0);
    }
    std::vector<uint8_t> green = solid_rgba(400, 50, 0x00FF00FF);
    ASSERT_EQ(renderer_->render_subtitle_pic(green.data()), 0);
    platform::Image image = picture();
    EXPECT_TRUE(near_rgb(image.at(500, 625), 0x00FF00, 2))
        << type << " " << hex(image.at(500, 625));
    EXPECT_FALSE(near_rgb(image.at(500, 590), 0x00FF00, 40)) << type;
    EXPECT_FALSE(near_rgb(image.at(300, 625), 0x00FF00, 40)) << type;
  }
}

TEST_F(ES2RendererTest, RgbFramesKeepTheirColours) {
  ozm_set_video_frame_type(642, OZM_FRAME_TYPE_YUV420P);  // narrow, odd width: RGBA frames
  ASSERT_EQ(layout(320, 240), 0);
  EXPECT_EQ(renderer_->state().use_yuv, 0);
  // Two halves, padded rows of 340 pixels.
  std::vector<uint8_t> px(size_t(340) * 240 * 4, 0xFF);
  for (int32_t y = 0; y < 240; ++y) {
    for (int32_t x = 0; x < 320; ++x) {
      uint8_t *p = &px[(size_t(y) * 340 + x) * 4];
      const uint32_t c = y < 120 ? 0x3060C0FF : 0xC08020FF;
      p[0] = uint8_t(c >> 24), p[1] = uint8_t(c >> 16), p[2] = uint8_t(c >> 8), p[3] = 0xFF;
    }
  }
  ASSERT_EQ(renderer_->render_buffer(px.data(), int64_t(px.size()), 240, 340 * 4, 0, 0), 0);
  EXPECT_EQ(renderer_->state().picture_x, 1);
  platform::Image image = picture();
  EXPECT_TRUE(near_rgb(image.at(512, 200), 0x3060C0, 1)) << hex(image.at(512, 200));
  EXPECT_TRUE(near_rgb(image.at(512, 600), 0xC08020, 1)) << hex(image.at(512, 600));
  EXPECT_TRUE(near_rgb(image.at(1020, 600), 0xC08020, 1)) << hex(image.at(1020, 600));
}

TEST_F(ES2RendererTest, DeferredChangeWaitsForTheNextFrame) {
  ASSERT_EQ(layout(640, 360), 0);
  const rect d = {0, 0, 640, 480}, s = {0, 0, 640, 360};
  renderer_->update_video_rect(&d, &s);
  EXPECT_EQ(renderer_->state().sub_img_height, 480);  // not yet
  Frame f = make_i420(640, 360, 640, 320, kBands);
  ASSERT_EQ(render(f, 360), 0);
  ES2RendererState st = renderer_->state();
  EXPECT_EQ(st.sub_img_width, 640);
  EXPECT_EQ(st.sub_img_height, 480);
  EXPECT_FLOAT_EQ(st.g_magnify_ratio, 1.0f);
  EXPECT_EQ(st.picture_y, 60);
}

// The layer as the compositor sees it: asked for while the player's thread draws, it is the
// texture handed to the presenter, and nothing again once the layer is made anew.
TEST_F(ES2RendererTest, FramesFromAnotherThreadAndAPresenter) {
  ASSERT_EQ(layout(640, 360), 0);
  EXPECT_EQ(renderer_->layer().texture, 0u);
  int32_t presented = 0;
  uint32_t presented_texture = 0;
  bool on_gl_thread = true;
  renderer_->set_presenter([&](uint32_t texture, int32_t w, int32_t h) {
    presented++;
    presented_texture = texture;
    on_gl_thread = on_gl_thread && gl_->on_gl_thread() && texture != 0 && w == 1024 && h == 768;
  });
  Frame f = make_i420(640, 360, 640, 320, kBands);
  std::thread player([&] {
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(render(f, 360), 0);
  });
  for (int32_t i = 0; i < 5; ++i) {
    renderer_->set_size_mode(i % 2);
    const ES2Layer seen = renderer_->layer();
    EXPECT_TRUE(seen.texture == 0 || (seen.width == 1024 && seen.height == 768));
  }
  player.join();
  EXPECT_EQ(renderer_->refresh_video(), 0);
  EXPECT_EQ(presented, 6);
  EXPECT_TRUE(on_gl_thread);
  const ES2Layer layer = renderer_->layer();
  EXPECT_EQ(layer.texture, presented_texture);
  EXPECT_EQ(layer.width, 1024);
  EXPECT_EQ(layer.height, 768);
  renderer_->set_presenter(nullptr);
  ASSERT_TRUE(renderer_->resize_from_layer(512, 384));
  EXPECT_EQ(renderer_->layer().texture, 0u);
}

}  // namespace

// The player's view hands the renderer's set-up, layer size and logo to the GL thread without
// waiting: while the GL thread is busy the calls return at once, and the frame drawn after them
// and the film's layout shows the picture and the logo where the synchronous calls put them.
TEST_F(ES2RendererTest, HandedOverSetUpWaitsForNothingAndLaysOutAsTheCallsThatWait) {
  ASSERT_EQ(layout(640, 360), 0);
  std::vector<uint8_t> red = solid_rgba(64, 32, 0xFF0000FF);
  const rect logo_at = {100, 120, 164, 152};
  const eui_size logo_size = {64, 32};
  ASSERT_EQ(renderer_->set_video_logo(&logo_at, red.data(), &logo_size), 0);
  const Frame f = make_i420(640, 360, 640, 320, kBands);
  ASSERT_EQ(render(f, 360), 0);
  const platform::Image expected = picture();

  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  gl_->post([held] { held.wait(); });
  auto handed = std::async(std::launch::async, [&] {
    std::unique_ptr<ES2Renderer> r = ES2Renderer::start(gl_);
    r->post_resize_from_layer(1024, 768);
    EXPECT_EQ(r->post_video_logo(&logo_at, nullptr, &logo_size), 1);
    EXPECT_EQ(r->post_video_logo(&logo_at, red.data(), &logo_size), 0);
    r->set_size_mode(0);
    return r;
  });
  const bool returned = handed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(returned) << "the set-up waited for the busy GL thread";
  std::unique_ptr<ES2Renderer> posted = handed.get();
  ASSERT_NE(posted, nullptr);
  // The film's layout is waited for (the view lays it out on the UI thread).
  const rect d = {0, 0, 1024, 768}, s = {0, 0, 640, 360}, empty = {0, 0, 0, 0};
  EXPECT_EQ(posted->set_video_rect(&d, &empty), 1);
  EXPECT_EQ(posted->set_video_rect(&d, &s), 0);
  ASSERT_EQ(posted->render_buffer(f.bytes.data(), int64_t(f.bytes.size()), 360, f.ly, f.lu, f.lv),
            0);
  platform::Image drawn;
  ASSERT_TRUE(posted->read_layer(&drawn));
  ASSERT_EQ(drawn.width, expected.width);
  ASSERT_EQ(drawn.height, expected.height);
  for (auto [x, y] :
       {std::pair{130, 136}, {100, 40}, {512, 168}, {512, 312}, {512, 456}, {512, 600}, {900, 730}})
    EXPECT_TRUE(near_rgb(drawn.at(x, y), expected.at(x, y) & 0xFFFFFF, 2))
        << x << "," << y << ": " << hex(drawn.at(x, y)) << " not " << hex(expected.at(x, y));
  EXPECT_TRUE(near_rgb(drawn.at(130, 136), 0xFF0000, 3)) << hex(drawn.at(130, 136));
}
