// The picture loaders on files the tests write themselves: BMP as bytes, PNG with libpng, JPEG
// with libjpeg; then truncated, oversized and foreign variants of them.
#include "graphic/bitmap/image_loader.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "canvas/canvas.h"
#include "common/qv_debug_log.h"
#include "env_guard.h"
#include "graphic/bitmap/bitmap.h"
#include "picture_files.h"
#include "temp_dir.h"

namespace {

using qvtest::bmp_file;
using qvtest::Bytes;
using qvtest::jpeg_file;
using qvtest::png_file;
using qvtest::PngShape;

// Bitmaps from the loader are released through destroy_bitmap, not delete. unique_ptr skips its
// deleter when it holds null, so a refused load needs no special handling.
struct LoaderBitmapDeleter {
  void operator()(bitmap *b) const { destroy_bitmap(b); }
};
using LoaderBitmapPtr = std::unique_ptr<bitmap, LoaderBitmapDeleter>;

// The stream closes as it goes out of scope, so the bytes are flushed before a test hands the path
// to a loader. Opening truncates, so a name used again within a test, such as cut.png, holds only
// the latest bytes.
void write_file(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

class LoaderTest : public ::testing::Test {
 protected:
  std::string write(const std::string &name, const Bytes &bytes) {
    std::string path = dir_.file(name);
    write_file(path, bytes);
    return path;
  }
  // Passes the path with its length, the terminator not counted. A refusal comes back as an empty
  // pointer, which the tests compare with nullptr.
  LoaderBitmapPtr load(const std::string &path) {
    return LoaderBitmapPtr(
        create_bitmap_from_file(path.c_str(), static_cast<int32_t>(path.size())));
  }
  qvtest::TempDir dir_;
};

TEST_F(LoaderTest, Bmp24And16Bit) {
  // 2 x 2, bottom-up: the file's first row is the picture's last. Rows pad to 8 bytes.
  Bytes rows = {0x10, 0x20, 0x30, 1, 2, 3, 0, 0,   // bottom row
                4,    5,    6,    7, 8, 9, 0, 0};  // top row
  LoaderBitmapPtr b = load(write("a.bmp", bmp_file(2, 2, 24, rows)));
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(BITMAP_COLOR_BGRA32, get_bitmap_color_type(b.get()));
  EXPECT_EQ(24, get_bitmap_depth(b.get()));
  // Four bytes per pixel in memory, 2 x 4 = 8. It equals the padded file row (2 x 3 = 6, padded to
  // 8) only by coincidence.
  EXPECT_EQ(8, get_bitmap_mem_pitch(b.get()));
  // The file stores B, G, R, so 0x10, 0x20, 0x30 reads back as 0xFF302010, with alpha filled in as
  // 255. The file's first row is found at y = 1.
  EXPECT_EQ(0xFF302010u, get_bitmap_pixel(b.get(), 0, 1));
  EXPECT_EQ(0xFF030201u, get_bitmap_pixel(b.get(), 1, 1));
  EXPECT_EQ(0xFF060504u, get_bitmap_pixel(b.get(), 0, 0));

  // 16 bits: 5-6-5 with the fields moved to the top of their bytes. 3 pixels pad to 8 bytes.
  Bytes rows16 = {0xFF, 0xFF, 0x00, 0xF8, 0x1F, 0x00, 0, 0};
  LoaderBitmapPtr c = load(write("b.bmp", bmp_file(3, 1, 16, rows16)));
  ASSERT_NE(nullptr, c);
  // Words are little-endian. 0xFFFF gives red 31 << 3 = 0xF8, green 63 << 2 = 0xFC and blue 0xF8;
  // the low bits stay zero, so full white does not become 0xFFFFFF. 0xF800 is red alone and 0x001F
  // blue alone.
  EXPECT_EQ(0xFFF8FCF8u, get_bitmap_pixel(c.get(), 0, 0));
  EXPECT_EQ(0xFFF80000u, get_bitmap_pixel(c.get(), 1, 0));
  EXPECT_EQ(0xFF0000F8u, get_bitmap_pixel(c.get(), 2, 0));
}

TEST_F(LoaderTest, Bmp32BitTopDownEqualsBottomUp) {
  Bytes top = {1, 2, 3, 0x80, 4, 5, 6, 0x00};
  Bytes bottom = {7, 8, 9, 0xFF, 10, 11, 12, 0x40};
  Bytes bottom_up = bottom;
  bottom_up.insert(bottom_up.end(), top.begin(), top.end());
  Bytes top_down = top;
  top_down.insert(top_down.end(), bottom.begin(), bottom.end());
  LoaderBitmapPtr a = load(write("up.bmp", bmp_file(2, 2, 32, bottom_up)));
  // The negative height marks rows stored top first, so the same picture needs its rows in the
  // opposite order from up.bmp.
  LoaderBitmapPtr b = load(write("down.bmp", bmp_file(2, -2, 32, top_down)));
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(32, get_bitmap_depth(a.get()));
  // 16 bytes are the whole picture: 2 x 2 pixels of 4 bytes.
  EXPECT_EQ(0, std::memcmp(a->pixels, b->pixels, 16));
  // At 32 bits the fourth byte is kept as alpha: 1, 2, 3, 0x80 becomes 0x80030201.
  EXPECT_EQ(0x80030201u, get_bitmap_pixel(a.get(), 0, 0));
  EXPECT_EQ(0x400C0B0Au, get_bitmap_pixel(b.get(), 1, 1));
}

TEST_F(LoaderTest, BmpRefusals) {
  // The loader's refusals are trace lines: in the developers' log when it is on, never on
  // standard output.
  qvtest::EnvGuard env;
  const std::string log = dir_.file("debug.log");
  env.set("LUMBRA_DEBUG_LOG", log.c_str());
  // The reset follows the change of the variable, here and again after it is cleared below; the
  // order matters for the log to follow the new setting.
  qv_debug_log_reset();
  size_t seen = 0;  // the log stays open: each call returns what was added since the last
  auto log_text = [&] {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The min keeps substr from throwing should the file be shorter than what was already seen.
    std::string added = text.substr(std::min(seen, text.size()));
    seen = text.size();
    return added;
  };
  // Covers both refusals up to GetCapturedStdout below. Google Test allows one stdout capture at a
  // time, so this one must end before the loop starts its own.
  testing::internal::CaptureStdout();
  // One row of 4 one-byte pixels plus 1024 bytes, room for 256 palette entries of 4 bytes, so the
  // depth is the reason for refusal and not missing data.
  std::string palette = write("p.bmp", bmp_file(4, 1, 8, Bytes(4 + 1024, 0)));
  EXPECT_EQ(nullptr, load(palette));
  EXPECT_EQ("8\nError : file format not supported ..\n", log_text());

  std::string not_bmp = write("x.bmp", Bytes(60, 'x'));
  EXPECT_EQ(nullptr, LoaderBitmapPtr(load_bitmap(not_bmp.c_str(), 0)));
  EXPECT_EQ("Error : " + not_bmp + " not BMP file\n", log_text());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  env.set("LUMBRA_DEBUG_LOG", nullptr);
  qv_debug_log_reset();

  // Two rows of 6 bytes padded to 8 make exactly 16, so dropping a single byte leaves the last row
  // short.
  Bytes good = bmp_file(2, 2, 24, Bytes(16, 7));
  struct Bad {
    const char *name;
    Bytes bytes;
  };
  // The extreme sizes also probe the arithmetic: 0x7FFFFFFF squared times 4 bytes overflows even a
  // signed 64-bit count, and INT32_MIN has no positive counterpart in 32 bits, so it cannot simply
  // be negated as a top-down height.
  const Bad bad[] = {
      {"short_header", Bytes(good.begin(), good.begin() + 40)},
      {"short_pixels", Bytes(good.begin(), good.end() - 1)},
      {"offset_past_end", bmp_file(2, 2, 24, Bytes(16, 7), 4096)},
      {"too_wide", bmp_file(BITMAP_MAX_SIDE + 1, 1, 24, Bytes(4 * 8200, 0))},
      {"huge", bmp_file(0x7FFFFFFF, 0x7FFFFFFF, 32, Bytes(64, 0))},
      {"most_negative_height", bmp_file(1, INT32_MIN, 32, Bytes(64, 0))},
      {"zero_width", bmp_file(0, 4, 24, Bytes(64, 0))},
      {"zero_height", bmp_file(4, 0, 24, Bytes(64, 0))},
      {"bits_20", bmp_file(2, 2, 20, Bytes(64, 0))},
      {"bits_64", bmp_file(2, 2, 64, Bytes(64, 0))},
  };
  for (const Bad &c : bad) {
    // The captured text is dropped unchecked; only the null result matters here.
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, load(write(std::string(c.name) + ".bmp", c.bytes))) << c.name;
    testing::internal::GetCapturedStdout();
  }
}

// --- PNG -----------------------------------------------------------------------------------

TEST_F(LoaderTest, PngColourTypes) {
  // Opaque RGB: colour type 5, alpha 255, alpha flag clear.
  LoaderBitmapPtr rgb =
      load(write("rgb.png", png_file({2, 2, 8, PNG_COLOR_TYPE_RGB},
                                     {{0x30, 0x20, 0x10, 1, 2, 3}, {4, 5, 6, 0xFF, 0x80, 0x00}})));
  ASSERT_NE(nullptr, rgb);
  EXPECT_EQ(BITMAP_COLOR_BGRA32, get_bitmap_color_type(rgb.get()));
  // Depth reports whether there is alpha, not how pixels are stored: 24 here and 32 below, while
  // the pitch stays at 4 bytes per pixel.
  EXPECT_EQ(24, get_bitmap_depth(rgb.get()));
  EXPECT_EQ(8, get_bitmap_mem_pitch(rgb.get()));
  EXPECT_EQ(0xFF302010u, get_bitmap_pixel(rgb.get(), 0, 0));
  EXPECT_EQ(0xFF010203u, get_bitmap_pixel(rgb.get(), 1, 0));
  EXPECT_EQ(0xFFFF8000u, get_bitmap_pixel(rgb.get(), 1, 1));

  LoaderBitmapPtr rgba = load(write("rgba.png", png_file({2, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA},
                                                         {{0x30, 0x20, 0x10, 0x40, 1, 2, 3, 0}})));
  ASSERT_NE(nullptr, rgba);
  EXPECT_EQ(32, get_bitmap_depth(rgba.get()));
  // Colours are not multiplied by alpha: 0x30 stays 0x30 under alpha 0x40, and the fully
  // transparent pixel keeps 010203.
  EXPECT_EQ(0x40302010u, get_bitmap_pixel(rgba.get(), 0, 0));
  EXPECT_EQ(0x00010203u, get_bitmap_pixel(rgba.get(), 1, 0));

  // A palette with a transparency chunk: the alpha flag is set.
  PngShape pal = {3, 1, 8, PNG_COLOR_TYPE_PALETTE};
  pal.palette = {{0xFF, 0, 0}, {0, 0xFF, 0}, {0, 0, 0xFF}};
  // Two alphas for three colours: PNG treats palette entries beyond the chunk as opaque, hence
  // 0xFF for index 2.
  pal.trns = {0x00, 0x80};
  LoaderBitmapPtr p = load(write("pal.png", png_file(pal, {{0, 1, 2}})));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(32, get_bitmap_depth(p.get()));
  EXPECT_EQ(0x00FF0000u, get_bitmap_pixel(p.get(), 0, 0));
  EXPECT_EQ(0x8000FF00u, get_bitmap_pixel(p.get(), 1, 0));
  EXPECT_EQ(0xFF0000FFu, get_bitmap_pixel(p.get(), 2, 0));

  // 16-bit grey: reduced to 8 bits and spread to B, G and R.
  LoaderBitmapPtr grey = load(
      write("grey16.png", png_file({2, 1, 16, PNG_COLOR_TYPE_GRAY}, {{0xAB, 0xCD, 0x12, 0x34}})));
  ASSERT_NE(nullptr, grey);
  // The high byte of each big-endian sample remains: 0xABCD gives 0xAB and 0x1234 gives 0x12.
  EXPECT_EQ(0xFFABABABu, get_bitmap_pixel(grey.get(), 0, 0));
  EXPECT_EQ(0xFF121212u, get_bitmap_pixel(grey.get(), 1, 0));

  // 1-bit grey expands to 0 and 255; grey with alpha keeps its alpha.
  LoaderBitmapPtr bits =
      load(write("grey1.png", png_file({8, 1, 1, PNG_COLOR_TYPE_GRAY}, {{0xA0}})));
  ASSERT_NE(nullptr, bits);
  // 0xA0 is 1010 0000 and the leftmost pixel is the top bit, so pixel 0 is white and pixel 1
  // black.
  EXPECT_EQ(0xFFFFFFFFu, get_bitmap_pixel(bits.get(), 0, 0));
  EXPECT_EQ(0xFF000000u, get_bitmap_pixel(bits.get(), 1, 0));

  LoaderBitmapPtr ga =
      load(write("ga.png", png_file({1, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA}, {{0x55, 0x66}})));
  ASSERT_NE(nullptr, ga);
  EXPECT_EQ(0x66555555u, get_bitmap_pixel(ga.get(), 0, 0));
}

TEST_F(LoaderTest, PngInterlacedMatchesPlain) {
  // Neither side is a multiple of 8, so the 8 x 8 interlace pattern is cut off at the right and
  // bottom edges.
  const uint32_t w = 11, h = 9;
  std::vector<Bytes> rows;
  for (uint32_t y = 0; y < h; ++y) {
    Bytes r;
    for (uint32_t x = 0; x < w; ++x) {
      r.insert(r.end(), {static_cast<uint8_t>(x * 20), static_cast<uint8_t>(y * 25),
                         static_cast<uint8_t>(x + y)});
    }
    rows.push_back(r);
  }
  PngShape plain = {w, h, 8, PNG_COLOR_TYPE_RGB};
  PngShape adam7 = plain;
  adam7.interlace = PNG_INTERLACE_ADAM7;
  LoaderBitmapPtr a = load(write("plain.png", png_file(plain, rows)));
  LoaderBitmapPtr b = load(write("adam7.png", png_file(adam7, rows)));
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0, std::memcmp(a->pixels, b->pixels, 4 * w * h));
  // At (8, 8) red is 8 x 20 = 0xA0, green 8 x 25 = 0xC8 and blue 8 + 8 = 0x10. This ties both
  // pictures to the source rows, not just to each other.
  EXPECT_EQ(0xFFA0C810u, get_bitmap_pixel(a.get(), 8, 8));
}

TEST_F(LoaderTest, PngRefusals) {
  Bytes good = png_file({16, 16, 8, PNG_COLOR_TYPE_RGB}, std::vector<Bytes>(16, Bytes(48, 0x5A)));
  // The whole file must load first, or the refusals of its cut copies would prove nothing.
  ASSERT_NE(nullptr, load(write("good.png", good)));
  // 4 ends inside the 8-byte signature, 8 right after it, 20 inside the header chunk (which ends
  // at 33) and 40 beyond it. The closing IEND chunk takes 12 bytes, so the last cut also removes
  // one byte of the chunk before it.
  for (size_t cut : {4u, 8u, 20u, 40u, static_cast<unsigned>(good.size() / 2),
                     static_cast<unsigned>(good.size() - 13)}) {
    EXPECT_EQ(nullptr, load(write("cut.png", Bytes(good.begin(), good.begin() + cut)))) << cut;
  }
  Bytes wide =
      png_file({BITMAP_MAX_SIDE + 1, 1, 8, PNG_COLOR_TYPE_GRAY}, {Bytes(BITMAP_MAX_SIDE + 1, 0)});
  // An empty file would be refused too, for the wrong reason.
  ASSERT_FALSE(wide.empty());
  EXPECT_EQ(nullptr, load(write("wide.png", wide)));
  std::vector<Bytes> tall_rows(BITMAP_MAX_SIDE + 1, Bytes(1, 0));
  EXPECT_EQ(nullptr,
            load(write("tall.png",
                       png_file({1, BITMAP_MAX_SIDE + 1, 8, PNG_COLOR_TYPE_GRAY}, tall_rows))));
  // A damaged header chunk (its CRC no longer matches).
  Bytes damaged = good;
  // The width occupies bytes 16 to 19, high byte first, so this flip turns 16 into 16 + 0x4000 =
  // 16400.
  damaged[18] ^= 0x40;
  EXPECT_EQ(nullptr, load(write("damaged.png", damaged)));
}

// --- JPEG ----------------------------------------------------------------------------------

void expect_near_pixel(const bitmap *b, int32_t x, int32_t y, uint32_t want, int tolerance) {
  uint32_t got = get_bitmap_pixel(b, x, y);
  // Compares blue, green, red and alpha one byte at a time, since JPEG is lossy and a difference
  // of the whole words would mix channels.
  for (int shift = 0; shift < 32; shift += 8) {
    int g = (got >> shift) & 0xFF, w = (want >> shift) & 0xFF;
    EXPECT_LE(std::abs(g - w), tolerance) << std::hex << "got 0x" << got << " want 0x" << want;
  }
}

TEST_F(LoaderTest, JpegColourGreyAndCmyk) {
  LoaderBitmapPtr rgb = load(write("rgb.jpg", jpeg_file(16, 8, JCS_RGB, 3, {0xC0, 0x40, 0x20})));
  ASSERT_NE(nullptr, rgb);
  EXPECT_EQ(16, get_bitmap_width(rgb.get()));
  EXPECT_EQ(8, get_bitmap_height(rgb.get()));
  EXPECT_EQ(64, get_bitmap_mem_pitch(rgb.get()));
  EXPECT_EQ(24, get_bitmap_depth(rgb.get()));
  expect_near_pixel(rgb.get(), 0, 0, 0xFFC04020, 3);
  expect_near_pixel(rgb.get(), 15, 7, 0xFFC04020, 3);

  LoaderBitmapPtr grey = load(write("grey.jpg", jpeg_file(8, 8, JCS_GRAYSCALE, 1, {0x77})));
  ASSERT_NE(nullptr, grey);
  uint32_t g = get_bitmap_pixel(grey.get(), 3, 3);
  // The three channels must match exactly; only their common level may be off by rounding.
  EXPECT_EQ(g & 0xFF, (g >> 8) & 0xFF);
  EXPECT_EQ(g & 0xFF, (g >> 16) & 0xFF);
  expect_near_pixel(grey.get(), 3, 3, 0xFF777777, 1);

  // libjpeg writes Adobe's marker with CMYK, whose samples are stored inverted (255: no ink).
  // Inverted C, M, Y, K = (255, 127, 0, 204): ink 0 %, 50 %, 100 % at 20 % black.
  LoaderBitmapPtr cmyk = load(write("cmyk.jpg", jpeg_file(8, 8, JCS_CMYK, 4, {255, 127, 0, 204})));
  ASSERT_NE(nullptr, cmyk);
  // Each channel is its inverted ink times inverted black over 255: red 255 x 204 / 255 = 0xCC,
  // green 127 x 204 / 255 = about 0x66, blue 0.
  expect_near_pixel(cmyk.get(), 4, 4, 0xFFCC6600, 3);
}

TEST_F(LoaderTest, JpegRefusals) {
  Bytes good = jpeg_file(32, 32, JCS_RGB, 3, {1, 2, 3});
  ASSERT_NE(nullptr, load(write("good.jpg", good)));
  // The first cut leaves only the start marker. The last drops just the two-byte end marker: a
  // file with all its image data is still refused.
  for (size_t cut : {2u, 10u, 100u, static_cast<unsigned>(good.size() / 2),
                     static_cast<unsigned>(good.size() - 2)}) {
    EXPECT_EQ(nullptr, load(write("cut.jpg", Bytes(good.begin(), good.begin() + cut)))) << cut;
  }
  EXPECT_EQ(nullptr,
            load(write("wide.jpg", jpeg_file(BITMAP_MAX_SIDE + 8, 8, JCS_GRAYSCALE, 1, {0}))));
  // A valid start marker followed by bytes that form no further marker.
  Bytes garbage = {0xFF, 0xD8};
  garbage.resize(300, 0x42);
  EXPECT_EQ(nullptr, load(write("garbage.jpg", garbage)));
}

TEST_F(LoaderTest, DispatchAndAdapters) {
  // The still-picture entry point refuses a GIF signature, a file too short for any signature and
  // a path that does not exist.
  EXPECT_EQ(nullptr, load(write("anim.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0})));
  EXPECT_EQ(nullptr, load(write("one.bin", {0x42})));
  EXPECT_EQ(nullptr, load(dir_.file("missing.png")));

  std::string png = write("c.png", png_file({1, 1, 8, PNG_COLOR_TYPE_RGB}, {{1, 2, 3}}));
  canvas *c = create_canvas_from_file(png.c_str(), static_cast<int32_t>(png.size()), 1);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(CANVAS_KIND_FILE, c->kind);
  EXPECT_EQ(1, c->flags);
  EXPECT_EQ(0xFF010203u, get_bitmap_pixel(c->bmp, 0, 0));
  destroy_canvas(c);
  EXPECT_EQ(nullptr, create_canvas_from_file(dir_.file("none").c_str(), 0, 3));

  EXPECT_EQ(-1, gif_custom_open(dir_.file("missing.gif").c_str()));
  std::string data = write("data.bin", {1, 2, 3, 4, 5});
  int32_t h = gif_custom_open(data.c_str());
  // Zero counts as a valid handle; only a negative value is a failure.
  ASSERT_GE(h, 0);
  uint8_t buf[8] = {};
  EXPECT_EQ(3, gif_custom_read(h, buf, 3));
  // Both readers share the handle's position: after 1, 2, 3 are taken, a request for 8 returns the
  // 2 bytes left, 4 and 5. The next returns 0 for end of file and leaves the buffer alone, so
  // buf[1] is still 5.
  EXPECT_EQ(2u, jpeg_read_iphone(h, buf, 8));
  EXPECT_EQ(0u, jpeg_read_iphone(h, buf, 8));
  EXPECT_EQ(5, buf[1]);
  EXPECT_EQ(0, gif_custom_close(h));
}

}  // namespace
