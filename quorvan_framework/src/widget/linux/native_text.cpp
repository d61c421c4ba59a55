/*
 * Measures and draws single lines of text with the framework's engine, and hands them to the
 * previously installed renderer when no text environment can be made or the text cannot be
 * converted. Callers work in points: sizes are multiplied by the display scale for the engine, and
 * its pixel extents are divided by it again. One shared renderer object does the work for both the
 * platform's controls and the styled functions. Its fallback has to be set before any measuring or
 * drawing, so each public function sees to that first.
 */
#include "widget/linux/native_text.h"

#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "eui/display_scale.h"
#include "graphic/bitmap/bitmap.h"
#include "graphic/graphic_objects.h"
#include "graphic/qx7_text/qx_graphic.h"
#include "graphic/text/textenv.h"
#include "platform/text_drawing.h"
#include "platform/utf8.h"

namespace {

struct EnvDeleter {
  void operator()(textenv *env) const { destroy_textenv(env); }
};
using EnvPtr = std::unique_ptr<textenv, EnvDeleter>;

struct BitmapDeleter {
  void operator()(bitmap *b) const { destroy_bitmap(b); }
};

// A transparent environment with the default face at the size (points) on this screen, in the
// style (TEXT_STYLE_*); null while the engine is not running.
EnvPtr make_env(float size, uint32_t argb, int32_t style = TEXT_STYLE_REGULAR) {
  // The null result is what sends measuring and drawing to the fallback renderer.
  if (QX_GetDefaultFont() == nullptr) return nullptr;
  // Points become whole pixels, at least 1: size 15 at scale 2 asks for 30, and a size that rounds
  // to 0 or below asks for 1.
  int32_t pixels =
      static_cast<int32_t>(std::lround(size * static_cast<float>(get_display_x_scale())));
  logfont *lf = create_logfont(pixels > 0 ? pixels : 1, style == TEXT_STYLE_BOLD ? 1 : 0, "");
  if (lf == nullptr) return nullptr;
  if (style == TEXT_STYLE_ITALIC) lf->italic = 1;
  textenv *env = create_textenv_ex(lf, argb, 0, 0, QX_TEXT_TOP);
  // The font description is needed only to make the environment, so it is released whether or not
  // that worked; a null environment simply gives an empty EnvPtr.
  destroy_logfont(lf);
  return EnvPtr(env);
}

// Returns false when the converter reports an error. On success the vector is cut from its working
// size down to the units written, so its size is the count to pass to the engine.
bool to_ucs2(std::string_view text, std::vector<uint16_t> *out) {
  int32_t count = 0;
  auto length = static_cast<int32_t>(text.size());
  // The converter wants room for a unit per byte and one more.
  out->resize(text.size() + 1);
  if (text_utf8_to_ucs2(text.data(), length, out->data(), &count) != 0) return false;
  out->resize(static_cast<size_t>(count));
  return true;
}

class FrameworkTextRenderer : public platform::TextRenderer {
 public:
  platform::TextRenderer *fallback = nullptr;

  float line_height(float size) override { return styled_height(size, TEXT_STYLE_REGULAR); }

  float styled_height(float size, int32_t style) {
    EnvPtr env = make_env(size, 0xFF000000u, style);
    // A capital and a letter with a descender stand in for any line of this size. An extent 36
    // pixels high at scale 2 gives 18 points.
    const uint16_t sample[] = {'A', 'g'};
    eui_size px{0, 0};
    if (env == nullptr || !QX_GetSinglelineTextExtent(env.get(), sample, 2, &px))
      return fallback->line_height(size);
    return static_cast<float>(px.height) / scale();
  }

  float text_width(std::string_view text, float size) override {
    if (text.empty()) return 0;
    // The controls measure character by character while they lay out and place the cursor:
    // single characters are looked up (at most a few thousand are kept).
    bool single = platform::utf8_char_length(text, 0) == text.size();
    // Longer strings get code point 0 here, but their key is never looked up or stored.
    std::pair<float, uint32_t> key{size, single ? platform::utf8_decode(text, 0) : 0};
    if (single) {
      // Cached widths hold only for the font and scale they were measured with. Widths that came
      // from the fallback while there was no default font are dropped here too, once one exists.
      if (QX_GetDefaultFont() != engine_font_ || get_display_x_scale() != engine_scale_) {
        advances_.clear();
        engine_font_ = QX_GetDefaultFont();
        engine_scale_ = get_display_x_scale();
      }
      auto it = advances_.find(key);
      if (it != advances_.end()) return it->second;
    }
    float width = measure(text, size, TEXT_STYLE_REGULAR);
    if (single) {
      // Entries are counted over all sizes together; a full table is emptied as a whole and fills
      // again from use.
      if (advances_.size() >= 4096) advances_.clear();
      advances_[key] = width;
    }
    return width;
  }

  void draw_line(platform::DrawContext &context, float x, float y, std::string_view text,
                 float size, uint32_t argb, const platform::Rect &clip) override {
    draw_styled(context, x, y, text, size, argb, clip, TEXT_STYLE_REGULAR);
  }
  void draw_styled(platform::DrawContext &context, float x, float y, std::string_view text,
                   float size, uint32_t argb, const platform::Rect &clip, int32_t style);

  // Measures without the cache, in any style. The fallback's answer is for regular text, since its
  // interface takes no style.
  float measure(std::string_view text, float size, int32_t style) {
    EnvPtr env = make_env(size, 0xFF000000u, style);
    std::vector<uint16_t> units;
    eui_size px{0, 0};
    if (env == nullptr || !to_ucs2(text, &units) || units.empty() ||
        !QX_GetSinglelineTextExtent(env.get(), units.data(), static_cast<int32_t>(units.size()),
                                    &px))
      return fallback->text_width(text, size);
    return static_cast<float>(px.width) / scale();
  }

 private:
  static float scale() { return static_cast<float>(get_display_x_scale()); }

  std::map<std::pair<float, uint32_t>, float> advances_;
  // The engine's default font and the display scale the advances were taken with.
  const font *engine_font_ = nullptr;
  int32_t engine_scale_ = 0;
};

void FrameworkTextRenderer::draw_styled(platform::DrawContext &context, float x, float y,
                                        std::string_view text, float size, uint32_t argb,
                                        const platform::Rect &clip, int32_t style) {
  if (text.empty()) return;
  EnvPtr env = make_env(size, argb, style);
  std::vector<uint16_t> units;
  if (env == nullptr || !to_ucs2(text, &units) || units.empty()) {
    fallback->draw_line(context, x, y, text, size, argb, clip);
    return;
  }
  auto count = static_cast<int32_t>(units.size());
  eui_size px{0, 0};
  if (!QX_GetSinglelineTextExtent(env.get(), units.data(), count, &px)) return;
  float s = scale();
  // Only the part of the line inside the clip gets a bitmap, which keeps long, mostly hidden lines
  // cheap.
  platform::Rect box = platform::intersect_rects(
      platform::Rect{x, y, static_cast<float>(px.width) / s, static_cast<float>(px.height) / s},
      clip);
  // Rounded up so that a partly covered last pixel still has a column or row: 10.3 points at scale
  // 2 is 20.6, so 21 pixels.
  int32_t width = static_cast<int32_t>(std::ceil(box.width * s));
  int32_t height = static_cast<int32_t>(std::ceil(box.height * s));
  if (width <= 0 || height <= 0 || width > BITMAP_MAX_SIDE || height > BITMAP_MAX_SIDE) return;
  std::unique_ptr<bitmap, BitmapDeleter> b(create_bitmap(width, height, 32));
  if (b == nullptr) return;
  // The text colour at alpha 0 everywhere: the glyphs' coverage becomes the alpha, so the
  // pixels are straight alpha in the text colour.
  uint32_t clear = argb & 0x00FFFFFFu;
  for (int32_t row = 0; row < height; ++row) {
    auto *p = reinterpret_cast<uint32_t *>(b->pixels + static_cast<size_t>(row) * b->pitch);
    for (int32_t col = 0; col < width; ++col) p[col] = clear;
  }
  // The whole line, placed so that the part inside the box lands in the bitmap.
  int32_t left = static_cast<int32_t>(std::lround((x - box.x) * s));
  int32_t top = static_cast<int32_t>(std::lround((y - box.y) * s));
  rect r{left, top, left + px.width, top + px.height};
  QX_DrawSinglelineText(env.get(), b.get(), units.data(), count, &r, QX_TEXT_TOP,
                        QX_DefaultGraphicHint());
  // The pitch is in bytes, while the last argument counts pixels of 4 bytes.
  context.blend_pixels(box, reinterpret_cast<const uint32_t *>(b->pixels), width, height,
                       b->pitch / 4);
}

FrameworkTextRenderer g_renderer;

// The renderer that draws while the engine does not: the one installed before ours.
platform::TextRenderer &plain_renderer() {
  // The installed renderer is looked up once and then kept. Installing ours sets the fallback
  // beforehand, so this can't pick up g_renderer itself.
  if (g_renderer.fallback == nullptr) g_renderer.fallback = &platform::text_renderer();
  return *g_renderer.fallback;
}

}  // namespace

float styled_line_height(float size, int32_t style) {
  // Called for its side effect: it makes sure the fallback is set before the renderer may need it.
  plain_renderer();
  return g_renderer.styled_height(size, style);
}

float styled_text_width(std::string_view text, float size, int32_t style) {
  plain_renderer();
  if (text.empty()) return 0;
  // The cache key holds no style, so bold and italic text must go round the cache.
  return style == TEXT_STYLE_REGULAR ? g_renderer.text_width(text, size)
                                     : g_renderer.measure(text, size, style);
}

void draw_styled_text_line(platform::DrawContext &context, float x, float y, std::string_view text,
                           float size, uint32_t argb, const platform::Rect &clip, int32_t style) {
  plain_renderer();
  g_renderer.draw_styled(context, x, y, text, size, argb, clip, style);
}

void use_framework_text_renderer(void) {
  platform::TextRenderer &current = platform::text_renderer();
  // Without this test a second call would make the renderer its own fallback, and the first
  // fallback call would recurse without end.
  if (&current == &g_renderer) return;
  g_renderer.fallback = &current;
  platform::set_text_renderer(&g_renderer);
}
