// A widget's picture file decoded and stretched once and kept between paints: the same canvas
// comes back until the file or the size changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "page_paint.h"
#include "picture_files.h"
#include "temp_dir.h"

namespace {
namespace kept_picture_test {

using qvtest::Bytes;

// A width x height PNG of one colour.
void write_png(const std::string &path, uint32_t width, uint32_t height, uint8_t r, uint8_t g,
               uint8_t b) {
  std::vector<Bytes> rows(height);
  for (auto &row : rows)
    for (uint32_t x = 0; x < width; ++x) row.insert(row.end(), {r, g, b});
  Bytes bytes = qvtest::png_file(qvtest::PngShape(width, height, 8, PNG_COLOR_TYPE_RGB), rows);
  ASSERT_FALSE(bytes.empty());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// The pixel at x,y as 0xAARRGGBB.
uint32_t pixel(const canvas *c, int32_t x, int32_t y) {
  const uint8_t *p = c->bmp->pixels + y * c->bmp->pitch + x * 4;
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Moves the file's change time on, as a rewrite a little later would.
void touch_later(const std::string &path, int seconds) {
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

class KeptPictureTest : public ::testing::Test {
 protected:
  void TearDown() override { kept_.release(); }
  qvtest::TempDir dir_;
  page_paint::kept_picture kept_;
};

TEST_F(KeptPictureTest, DecodesOnceAndKeepsThePictureAtItsSize) {
  std::string path = dir_.file("poster.png");
  write_png(path, 4, 2, 255, 0, 0);
  canvas *first = kept_.get(path.c_str(), 8, 4);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, first->bmp);
  EXPECT_EQ(8, first->bmp->width);
  EXPECT_EQ(4, first->bmp->height);
  EXPECT_EQ(0xffff0000u, pixel(first, 7, 3));
  // A mark on the kept canvas survives the next paints: the file is not decoded again.
  first->bmp->pixels[0] = 0x12;
  for (int i = 0; i < 3; ++i) {
    canvas *again = kept_.get(path.c_str(), 8, 4);
    ASSERT_EQ(first, again);
    EXPECT_EQ(0x12, again->bmp->pixels[0]);
  }
}

TEST_F(KeptPictureTest, DecodesAgainWhenTheSizePathOrFileChanges) {
  std::string path = dir_.file("poster.png"), other = dir_.file("other.png");
  write_png(path, 4, 2, 255, 0, 0);
  write_png(other, 4, 2, 0, 255, 0);
  ASSERT_NE(nullptr, kept_.get(path.c_str(), 8, 4));
  kept_.pic->bmp->pixels[0] = 0x12;

  canvas *resized = kept_.get(path.c_str(), 6, 3);  // the cell's size changed
  ASSERT_NE(nullptr, resized);
  EXPECT_EQ(6, resized->bmp->width);
  EXPECT_EQ(3, resized->bmp->height);
  EXPECT_EQ(0xffff0000u, pixel(resized, 0, 0));

  canvas *moved = kept_.get(other.c_str(), 6, 3);  // a new poster path
  ASSERT_NE(nullptr, moved);
  EXPECT_EQ(0xff00ff00u, pixel(moved, 0, 0));

  // The same path rewritten with the same length: its change time tells.
  write_png(other, 4, 2, 0, 0, 255);
  touch_later(other, 10);
  canvas *rewritten = kept_.get(other.c_str(), 6, 3);
  ASSERT_NE(nullptr, rewritten);
  EXPECT_EQ(0xff0000ffu, pixel(rewritten, 5, 2));
}

TEST_F(KeptPictureTest, MissingOrBrokenFilesGiveNoPicture) {
  std::string path = dir_.file("poster.png");
  write_png(path, 4, 2, 255, 0, 0);
  ASSERT_NE(nullptr, kept_.get(path.c_str(), 8, 4));
  ASSERT_EQ(0, unlink(path.c_str()));
  EXPECT_EQ(nullptr, kept_.get(path.c_str(), 8, 4));  // the kept one goes with its file
  EXPECT_EQ(nullptr, kept_.pic);
  EXPECT_EQ(nullptr, kept_.get("", 8, 4));
  EXPECT_EQ(nullptr, kept_.get(nullptr, 8, 4));

  std::ofstream(path, std::ios::binary) << "not a picture";
  EXPECT_EQ(nullptr, kept_.get(path.c_str(), 8, 4));
  EXPECT_EQ(nullptr, kept_.get(path.c_str(), 8, 4));
  // Repaired, it is decoded.
  write_png(path, 4, 2, 0, 0, 255);
  touch_later(path, 10);
  canvas *repaired = kept_.get(path.c_str(), 8, 4);
  ASSERT_NE(nullptr, repaired);
  EXPECT_EQ(0xff0000ffu, pixel(repaired, 3, 1));
}

}  // namespace kept_picture_test
}  // namespace
