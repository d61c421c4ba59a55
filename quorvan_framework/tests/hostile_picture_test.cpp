// Hostile pictures through the entry points the client loads them with (create_bitmap_from_file
// for BMP, PNG and JPEG; the GIF player for GIF): headers that claim huge sizes over a few bytes
// of data, cut and damaged files, and pictures just beyond the pixel budget. Each is refused, or
// shown at a size within the budget.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "graphic/bitmap/bitmap.h"
#include "graphic/bitmap/image_loader.h"
#include "graphic/gif.h"
#include "picture_files.h"
#include "temp_dir.h"

namespace {

using namespace qvtest;

enum class Entry { kStill, kGif };

struct Case {
  const char *name;
  Entry entry;
  Bytes bytes;
  int32_t width;  // the size shown; 0: refused
  int32_t height;
};

int32_t no_timer(widget *, int32_t, uint32_t) {
  return 0;
}
int32_t no_stop(widget *, int32_t) {
  return 0;
}

// A 64 x 48 colour gradient, the real data under the patched headers below.
Bytes gradient_jpeg(bool progressive) {
  return jpeg_encode(
      64, 48, JCS_RGB, 3,
      [](int x, int y, uint8_t *p) {
        p[0] = static_cast<uint8_t>(x * 4);
        p[1] = static_cast<uint8_t>(y * 5);
        p[2] = static_cast<uint8_t>(x + y);
      },
      progressive);
}

Bytes insert_before_marker(Bytes jpeg, uint8_t marker, const Bytes &junk) {
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) {
      jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(i), junk.begin(), junk.end());
      break;
    }
  }
  return jpeg;
}

// Cut in the middle of the entropy data and closed with an end-of-image marker.
Bytes cut_scan(const Bytes &jpeg) {
  Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 2 / 3));
  cut.push_back(0xFF);
  cut.push_back(0xD9);
  return cut;
}

const std::vector<Rgb> kTable = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};

// A screen of width x height with `frames` one-pixel images of the given disposal, looping
// without end: a few hundred bytes whatever the screen.
Bytes small_frames_gif(int width, int height, int disposal, int frames) {
  std::string s = raw_header(width, height, 2, 3, kTable) + raw_netscape(0);
  for (int i = 0; i < frames; ++i) {
    s += raw_gce(2, -1, disposal) + raw_image(i % 7, i % 5, 1, 1, 2, {static_cast<uint8_t>(i % 3)});
  }
  return to_bytes(s + ";");
}

std::vector<Case> cases() {
  const Bytes jpeg = gradient_jpeg(false);
  const Bytes progressive = gradient_jpeg(true);
  const Bytes tiny_zlib = zlib_zeros(64);
  return {
      // BMP
      {"bmp_claims_8192_squared", Entry::kStill, bmp_file(8192, 8192, 32, Bytes(16, 0)), 0, 0},
      {"bmp_beyond_budget", Entry::kStill, bmp_file(4097, 3072, 24, Bytes(64, 0)), 0, 0},
      {"bmp_at_budget_cut", Entry::kStill, bmp_file(4096, 3072, 24, Bytes(4096, 0)), 0, 0},
      {"bmp_small", Entry::kStill, bmp_file(2, 2, 24, Bytes(16, 7)), 2, 2},
      // PNG
      {"png_claims_8192_squared", Entry::kStill, png_claiming(8192, 8192, 2, tiny_zlib), 0, 0},
      // Every row present (16 MB of zeros in 16 KB), within the sides but beyond the budget.
      {"png_beyond_budget_complete", Entry::kStill,
       png_claiming(8192, 1537, 0, zlib_zeros(size_t{8193} * 1537)), 0, 0},
      {"png_at_budget_cut", Entry::kStill, png_claiming(4096, 3072, 2, tiny_zlib), 0, 0},
      {"png_no_image_data", Entry::kStill, png_claiming(64, 64, 2, {}), 0, 0},
      {"png_small", Entry::kStill, png_claiming(16, 8, 0, zlib_zeros(17 * 8)), 16, 8},
      // JPEG
      {"jpeg_claims_8192_squared", Entry::kStill, jpeg_claiming(jpeg, 8192, 8192), 0, 0},
      // Within the budget, but the data ends long before the rows do: libjpeg warns and would
      // make up the rest.
      {"jpeg_claims_screen", Entry::kStill, jpeg_claiming(jpeg, 2048, 1536), 0, 0},
      {"jpeg_progressive_claims_screen", Entry::kStill, jpeg_claiming(progressive, 2048, 1536), 0,
       0},
      // Its coefficients alone would pass what the budget leaves beside the picture.
      {"jpeg_progressive_at_budget", Entry::kStill, jpeg_claiming(progressive, 4096, 3072), 0, 0},
      {"jpeg_scan_cut_then_end", Entry::kStill, cut_scan(jpeg), 0, 0},
      {"jpeg_progressive_cut_then_end", Entry::kStill, cut_scan(progressive), 0, 0},
      {"jpeg_extraneous_bytes", Entry::kStill, insert_before_marker(jpeg, 0xDA, {0, 0, 0}), 0, 0},
      {"jpeg_cut", Entry::kStill, Bytes(jpeg.begin(), jpeg.end() - 40), 0, 0},
      {"jpeg_small", Entry::kStill, jpeg, 64, 48},
      {"jpeg_progressive_small", Entry::kStill, progressive, 64, 48},
      // GIF
      {"gif_14_byte_header_8192_squared", Entry::kGif,
       to_bytes(raw_header(8192, 8192, 0, 0, {}) + ";"), 0, 0},
      {"gif_animation_8192_squared", Entry::kGif, small_frames_gif(8192, 8192, 1, 8), 0, 0},
      {"gif_beyond_budget", Entry::kGif, small_frames_gif(4097, 3072, 1, 8), 0, 0},
      // The screen is the whole budget: there is no room to keep what lies under an image.
      {"gif_at_budget_restore_previous", Entry::kGif, small_frames_gif(8192, 1536, 3, 8), 0, 0},
      {"gif_at_budget", Entry::kGif, small_frames_gif(8192, 1536, 2, 8), 8192, 1536},
      // A trailer without any image shows the (white) screen; without the trailer nothing shows.
      {"gif_header_and_trailer", Entry::kGif, to_bytes(raw_header(64, 64, 0, 0, {}) + ";"), 64, 64},
      {"gif_header_only", Entry::kGif, to_bytes(raw_header(64, 64, 0, 0, {})), 0, 0},
      {"gif_image_cut", Entry::kGif,
       to_bytes(raw_header(64, 64, 2, 0, kTable) + raw_image(0, 0, 64, 64, 2, {1, 2, 3})), 0, 0},
      {"gif_small", Entry::kGif, small_frames_gif(16, 16, 3, 8), 16, 16},
  };
}

class HostilePictures : public ::testing::Test {
 protected:
  void SetUp() override {
    static const gif_host host = {no_timer, no_stop, nullptr};
    set_gif_host(&host);
  }
  void TearDown() override { set_gif_host(nullptr); }

  std::string write(const Case &c) {
    std::string path = dir_.file(c.name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(c.bytes.data()),
               static_cast<std::streamsize>(c.bytes.size()));
    return path;
  }

  // The size shown through the client's entry point, {0, 0} when refused. A GIF counts as shown
  // when its first frame decodes; the frames after it (one pass and more) must keep decoding.
  std::pair<int32_t, int32_t> load(const Case &c) {
    std::string path = write(c);
    if (c.entry == Entry::kStill) {
      bitmap *b = create_bitmap_from_file(path.c_str(), static_cast<int32_t>(path.size()));
      if (b == nullptr) return {0, 0};
      std::pair<int32_t, int32_t> size = {b->width, b->height};
      EXPECT_EQ(b->pitch, 4 * b->width);
      destroy_bitmap(b);
      return size;
    }
    gif *g = create_gif(path.c_str(), nullptr, nullptr, GIF_WIDGET_TIMER_ID, 1);
    if (g == nullptr) return {0, 0};
    std::pair<int32_t, int32_t> size = {0, 0};
    gif_frame *f = get_gif_frame(g);
    if (f != nullptr) {
      size = {get_bitmap_width(f->bmp), get_bitmap_height(f->bmp)};
      for (int i = 0; i < 12 && get_gif_status(g) == GIF_STATUS_PLAYING; ++i)
        EXPECT_NE(update_gif(g), -1) << "frame " << i;
    }
    destroy_gif(g);
    return size;
  }

  TempDir dir_;
};

TEST_F(HostilePictures, AreRefusedOrShownWithinTheBudget) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    std::pair<int32_t, int32_t> shown = load(c);
    EXPECT_EQ(shown.first, c.width);
    EXPECT_EQ(shown.second, c.height);
    EXPECT_LE(int64_t{shown.first} * shown.second, BITMAP_MAX_PIXELS);
  }
}

}  // namespace
