// Laying out and drawing a screen of mixed Chinese and ASCII text (wrapped lines on a 1024 x 768
// surface, 16-pixel font) beside FreeType doing the same glyphs itself, in one run:
//
//   ours      QX_DrawMultilineText: measuring, breaking, placing, glyphs from the per-font
//             glyph caches, blending in the text colour
//   direct    FT_Load_Char + FT_Render_Glyph for every character, then the same blend, with a
//             plain break at the width
//   ftc sbit  FreeType's own cached rendering: FTC_CMapCache + FTC_SBitCache lookups, then the
//             same blend
//
// ASCII comes from DejaVu Sans and the rest from WenQuanYi Micro Hei in all three, loaded light
// and auto-hinted as the engine loads them.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CACHE_H

#include <cstring>
#include <string>
#include <vector>

#include "graphic/bitmap/bitmap.h"
#include "graphic/qx7_text/qx_graphic.h"
#include "graphic/text/freetype_service.h"
#include "graphic/text/textenv.h"

namespace {

constexpr int32_t kWidth = 1024;
constexpr int32_t kHeight = 768;
constexpr int32_t kPixelSize = 16;
constexpr uint32_t kColor = 0xFF202020;
constexpr const char *kFaceFiles[2] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                       "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"};
constexpr FT_Int32 kLoadFlags = FT_LOAD_CROP_BITMAP | FT_LOAD_IGNORE_GLOBAL_ADVANCE_WIDTH |
                                FT_LOAD_TARGET_LIGHT | FT_LOAD_FORCE_AUTOHINT;

// About a screenful: a paragraph of film blurb in Chinese with English names and numbers.
std::string paragraph() {
  const std::string piece =
      "《星际穿越》Interstellar (2014) 导演 Christopher Nolan，主演 Matthew McConaughey、"
      "Anne Hathaway。在不远的未来，地球气候恶化，一支探险队穿越虫洞寻找人类新家园。"
      "片长 169 分钟，评分 9.3/10，已有 1,024,768 人观看。";
  std::string text;
  for (int i = 0; i < 24; ++i) text += piece;
  return text;
}

std::vector<uint16_t> paragraph_units() {
  const std::string text = paragraph();
  std::vector<uint16_t> units(text.size() + 1);
  int32_t count = 0;
  text_utf8_to_ucs2(text.data(), static_cast<int32_t>(text.size()), units.data(), &count);
  units.resize(static_cast<size_t>(count));
  return units;
}

// The engine's own blend of 8-bit coverage in the text colour, for the FreeType loops.
void blend_coverage(bitmap *b, const FT_Bitmap &g, int32_t gx, int32_t gy) {
  const uint32_t a = kColor >> 24;
  const uint32_t c[3] = {kColor & 0xFF, (kColor >> 8) & 0xFF, (kColor >> 16) & 0xFF};
  for (int32_t row = 0; row < static_cast<int32_t>(g.rows); ++row) {
    const int32_t y = gy + row;
    if (y < 0 || y >= b->height) continue;
    const uint8_t *src = g.buffer + row * g.pitch;
    for (int32_t col = 0; col < static_cast<int32_t>(g.width); ++col) {
      const int32_t x = gx + col;
      if (x < 0 || x >= b->width || src[col] == 0) continue;
      const uint32_t v = (src[col] * a) >> 8;
      uint8_t *p = b->pixels + static_cast<size_t>(y) * b->pitch + static_cast<size_t>(x) * 4;
      for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((c[k] * v + p[k] * (255 - v)) >> 8);
      p[3] = static_cast<uint8_t>((a * v + p[3] * (255 - v)) >> 8);
    }
  }
}

struct Pen {
  int32_t x = 0;
  int32_t y = 0;
  int32_t line_height = 0;
  int32_t ascender = 0;
  // Moves to the next line when the glyph does not fit; false when the screen is full.
  bool place(int32_t advance) {
    if (x + advance > kWidth) {
      x = 0;
      y += line_height;
    }
    return y + line_height <= kHeight;
  }
};

class EngineFixture {
 public:
  EngineFixture() {
    service_ = create_freetype_service();
    init_freetype_service(service_);
    logfont *lf = create_logfont(kPixelSize, 0, "");
    env_ = create_textenv_ex(lf, kColor, 0xFFFFFFFF, 0, 0x04);
    destroy_logfont(lf);
    surface_ = create_bitmap(kWidth, kHeight, 32);
    text_ = paragraph_units();
  }
  ~EngineFixture() {
    destroy_textenv(env_);
    destroy_bitmap(surface_);
    uninit_freetype_service();
    destroy_freetype_service(service_);
  }
  textenv *env() { return env_; }
  bitmap *surface() { return surface_; }
  const std::vector<uint16_t> &text() const { return text_; }

 private:
  freetype_service *service_ = nullptr;
  textenv *env_ = nullptr;
  bitmap *surface_ = nullptr;
  std::vector<uint16_t> text_;
};

EngineFixture &engine() {
  static EngineFixture f;
  return f;
}

void BM_Ours_LayoutAndPaint(benchmark::State &state) {
  EngineFixture &f = engine();
  const rect all = {0, 0, kWidth, kHeight};
  const int32_t count = static_cast<int32_t>(f.text().size());
  for (auto _ : state) {
    QX_DrawMultilineText(f.env(), f.surface(), f.text().data(), count, &all, 0x04, nullptr);
    benchmark::DoNotOptimize(f.surface()->pixels);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Ours_LayoutAndPaint);

class FreeTypeFixture {
 public:
  FreeTypeFixture() {
    FT_Init_FreeType(&library_);
    for (int i = 0; i < 2; ++i) {
      FT_New_Face(library_, kFaceFiles[i], 0, &faces_[i]);
      FT_Set_Pixel_Sizes(faces_[i], 0, kPixelSize);
    }
    pen_template_.ascender = 0;
    int32_t descender = 0;
    for (FT_Face face : faces_) {
      pen_template_.ascender = std::max(
          pen_template_.ascender, static_cast<int32_t>((face->size->metrics.ascender + 32) >> 6));
      descender =
          std::min(descender, static_cast<int32_t>((face->size->metrics.descender + 32) >> 6));
    }
    pen_template_.line_height = pen_template_.ascender - descender;
    FTC_Manager_New(library_, 16, 16, 0x200000, request_face, this, &manager_);
    FTC_CMapCache_New(manager_, &cmap_cache_);
    FTC_SBitCache_New(manager_, &sbit_cache_);
    surface_ = create_bitmap(kWidth, kHeight, 32);
    text_ = paragraph_units();
  }
  ~FreeTypeFixture() {
    FTC_Manager_Done(manager_);
    for (FT_Face face : faces_) FT_Done_Face(face);
    FT_Done_FreeType(library_);
    destroy_bitmap(surface_);
  }
  FT_Face face_for(uint16_t c) const { return faces_[c < 0x80 ? 0 : 1]; }
  // Face ids of the cache manager: 1 the Latin face, 2 the CJK face.
  static FTC_FaceID face_id_for(uint16_t c) {
    return reinterpret_cast<FTC_FaceID>(static_cast<uintptr_t>(c < 0x80 ? 1 : 2));
  }

  FT_Library library_ = nullptr;
  FT_Face faces_[2] = {};
  FTC_Manager manager_ = nullptr;
  FTC_CMapCache cmap_cache_ = nullptr;
  FTC_SBitCache sbit_cache_ = nullptr;
  bitmap *surface_ = nullptr;
  std::vector<uint16_t> text_;
  Pen pen_template_;

 private:
  static FT_Error request_face(FTC_FaceID id, FT_Library library, FT_Pointer /*data*/,
                               FT_Face *face) {
    const auto index = reinterpret_cast<uintptr_t>(id) - 1;
    return FT_New_Face(library, kFaceFiles[index], 0, face);
  }
};

FreeTypeFixture &freetype() {
  static FreeTypeFixture f;
  return f;
}

void BM_FreeType_LoadAndRenderEveryGlyph(benchmark::State &state) {
  FreeTypeFixture &f = freetype();
  for (auto _ : state) {
    Pen pen = f.pen_template_;
    for (uint16_t c : f.text_) {
      FT_Face face = f.face_for(c);
      if (FT_Load_Char(face, c, kLoadFlags) != 0) continue;
      if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_LIGHT) != 0) continue;
      const FT_GlyphSlot slot = face->glyph;
      const int32_t advance = static_cast<int32_t>((slot->advance.x + 32) >> 6);
      if (!pen.place(advance)) break;
      blend_coverage(f.surface_, slot->bitmap, pen.x + slot->bitmap_left,
                     pen.y + pen.ascender - slot->bitmap_top);
      pen.x += advance;
    }
    benchmark::DoNotOptimize(f.surface_->pixels);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.text_.size()));
}
BENCHMARK(BM_FreeType_LoadAndRenderEveryGlyph);

void BM_FreeType_CachedSmallBitmaps(benchmark::State &state) {
  FreeTypeFixture &f = freetype();
  for (auto _ : state) {
    Pen pen = f.pen_template_;
    for (uint16_t c : f.text_) {
      FTC_FaceID id = FreeTypeFixture::face_id_for(c);
      const FT_UInt index = FTC_CMapCache_Lookup(f.cmap_cache_, id, -1, c);
      if (index == 0) continue;
      FTC_ImageTypeRec type;
      type.face_id = id;
      type.width = 0;
      type.height = kPixelSize;
      type.flags = kLoadFlags | FT_LOAD_RENDER;
      FTC_SBit sbit = nullptr;
      if (FTC_SBitCache_Lookup(f.sbit_cache_, &type, index, &sbit, nullptr) != 0) continue;
      if (!pen.place(sbit->xadvance)) break;
      FT_Bitmap g;
      std::memset(&g, 0, sizeof(g));
      g.rows = sbit->height;
      g.width = sbit->width;
      g.pitch = sbit->pitch;
      g.buffer = sbit->buffer;
      blend_coverage(f.surface_, g, pen.x + sbit->left, pen.y + pen.ascender - sbit->top);
      pen.x += sbit->xadvance;
    }
    benchmark::DoNotOptimize(f.surface_->pixels);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.text_.size()));
}
BENCHMARK(BM_FreeType_CachedSmallBitmaps);

}  // namespace

BENCHMARK_MAIN();
