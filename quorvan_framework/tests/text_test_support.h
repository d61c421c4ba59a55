// Helpers shared by the text engine's tests: the engine started over the system's faces for a
// suite, environments that release themselves, and UCS-2 texts.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "eui/display_scale.h"
#include "graphic/bitmap/bitmap.h"
#include "graphic/qx7_text/qx_graphic.h"
#include "graphic/text/freetype_service.h"
#include "graphic/text/textenv.h"

namespace texttest {

struct EnvDeleter {
  void operator()(textenv *env) const { destroy_textenv(env); }
};
using EnvPtr = std::unique_ptr<textenv, EnvDeleter>;

struct BitmapDeleter {
  void operator()(bitmap *b) const { destroy_bitmap(b); }
};
using BitmapPtr = std::unique_ptr<bitmap, BitmapDeleter>;

// An environment with a font of that height and face ("" for the default face).
inline EnvPtr make_env(int32_t height, bool bold = false, const char *face = "",
                       uint32_t color = 0xFF000000, uint32_t bk_color = 0xFFFFFFFF,
                       int32_t bk_mode = 0, int32_t alignment = 0) {
  logfont *lf = create_logfont(height, bold ? 1 : 0, face);
  EXPECT_NE(nullptr, lf);
  textenv *env = create_textenv_ex(lf, color, bk_color, bk_mode, alignment);
  destroy_logfont(lf);
  return EnvPtr(env);
}

inline std::vector<uint16_t> ucs2(const char *utf8) {
  const int32_t length = static_cast<int32_t>(std::strlen(utf8));
  std::vector<uint16_t> out(static_cast<size_t>(length) + 1);
  int32_t count = 0;
  EXPECT_EQ(0, text_utf8_to_ucs2(utf8, length, out.data(), &count)) << utf8;
  out.resize(static_cast<size_t>(count));
  return out;
}

inline eui_size line_size(textenv *env, const char *utf8) {
  std::vector<uint16_t> text = ucs2(utf8);
  eui_size size = {-1, -1};
  EXPECT_EQ(1,
            QX_GetSinglelineTextExtent(env, text.data(), static_cast<int32_t>(text.size()), &size))
      << utf8;
  return size;
}

// A 32-bit bitmap filled with one colour.
inline BitmapPtr make_bitmap(int32_t width, int32_t height, uint32_t color) {
  BitmapPtr b(create_bitmap(width, height, 32));
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) set_bitmap_pixel_color(b.get(), x, y, color);
  }
  return b;
}

inline bool same_pixels(const bitmap *a, const bitmap *b) {
  if (a->width != b->width || a->height != b->height) return false;
  for (int32_t y = 0; y < a->height; ++y) {
    if (std::memcmp(a->pixels + static_cast<size_t>(y) * a->pitch,
                    b->pixels + static_cast<size_t>(y) * b->pitch,
                    static_cast<size_t>(a->width) * 4) != 0) {
      return false;
    }
  }
  return true;
}

// The smallest rectangle holding every pixel that differs from the background; empty when none.
inline rect ink_box(const bitmap *b, uint32_t background) {
  rect box = {b->width, b->height, 0, 0};
  for (int32_t y = 0; y < b->height; ++y) {
    for (int32_t x = 0; x < b->width; ++x) {
      if (get_bitmap_pixel_color(b, x, y) == background) continue;
      box.left = std::min(box.left, x);
      box.top = std::min(box.top, y);
      box.right = std::max(box.right, x + 1);
      box.bottom = std::max(box.bottom, y + 1);
    }
  }
  return box;
}

// Starts the text engine over the system's faces once for a test suite.
class TextEngineSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = create_freetype_service();
    ASSERT_NE(nullptr, service_);
    ASSERT_EQ(0, init_freetype_service(service_));
  }
  static void TearDownTestSuite() {
    uninit_freetype_service();
    destroy_freetype_service(service_);
    service_ = nullptr;
  }
  void TearDown() override {
    set_module_display_scale(1, 1);
    QX_SetFreeTypeEnabled(1);
  }

  static inline freetype_service *service_ = nullptr;
};

}  // namespace texttest
