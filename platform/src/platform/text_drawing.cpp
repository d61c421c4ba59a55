/*
 * Gives the controls one current text renderer, plus helpers to clip and outline rectangles. The
 * fallback renderer measures and draws by the same walk over the UTF-8 text with one shared
 * advance per character, so measured widths match where its blocks land.
 */
#include "platform/text_drawing.h"

#include <algorithm>

#include "platform/utf8.h"

namespace platform {
namespace {

// Characters from the wide scripts (CJK, Hangul, full-width forms) take a square cell; the rest
// take 0.6 of the size.
bool is_wide(uint32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || cp >= 0x20000;
}

class BlockTextRenderer : public TextRenderer {
 public:
  float line_height(float size) override { return size * 1.25f; }

  float text_width(std::string_view text, float size) override {
    float width = 0;
    for (size_t pos = 0; pos < text.size(); pos = utf8_next(text, pos))
      width += advance(utf8_decode(text, pos), size);
    return width;
  }

  void draw_line(DrawContext &context, float x, float y, std::string_view text, float size,
                 uint32_t argb, const Rect &clip) override {
    for (size_t pos = 0; pos < text.size(); pos = utf8_next(text, pos)) {
      uint32_t cp = utf8_decode(text, pos);
      float a = advance(cp, size);
      // Spaces, control characters and the no-break space paint nothing but still move x on.
      if (cp > 0x20 && cp != 0xA0) {
        // At size 10 a narrow character advances 6: its block is 4.2 wide, starts 0.9 in and spans
        // 3 to 11 below y, inside the 12.5 line height.
        Rect block{x + a * 0.15f, y + size * 0.3f, a * 0.7f, size * 0.8f};
        Rect r = intersect_rects(block, clip);
        if (r.width > 0 && r.height > 0) context.fill_rect(r, argb);
      }
      x += a;
      if (x > clip.x + clip.width) break;
    }
  }

 private:
  static float advance(uint32_t cp, float size) { return is_wide(cp) ? size : size * 0.6f; }
};

BlockTextRenderer g_block_renderer;
TextRenderer *g_renderer = nullptr;

}  // namespace

TextRenderer &text_renderer() {
  return g_renderer != nullptr ? *g_renderer : g_block_renderer;
}

void set_text_renderer(TextRenderer *renderer) {
  // Only the pointer is kept, so the renderer must stay alive until another call replaces it.
  g_renderer = renderer;
}

Rect intersect_rects(const Rect &a, const Rect &b) {
  float l = std::max(a.x, b.x), t = std::max(a.y, b.y);
  float r = std::min(a.x + a.width, b.x + b.width), btm = std::min(a.y + a.height, b.y + b.height);
  // Rectangles that merely touch count as empty too.
  if (r <= l || btm <= t) return Rect{l, t, 0, 0};
  return Rect{l, t, r - l, btm - t};
}

void stroke_rect(DrawContext &context, const Rect &r, float width, uint32_t argb) {
  if (r.width <= 0 || r.height <= 0) return;
  // A 10 by 4 rectangle with width 3 gets w = 2, so opposite lines never overlap.
  float w = std::min(width, std::min(r.width, r.height) / 2);
  context.fill_rect(Rect{r.x, r.y, r.width, w}, argb);
  context.fill_rect(Rect{r.x, r.y + r.height - w, r.width, w}, argb);
  // The sides leave out the corners, which a translucent colour would otherwise blend twice.
  context.fill_rect(Rect{r.x, r.y + w, w, r.height - 2 * w}, argb);
  context.fill_rect(Rect{r.x + r.width - w, r.y + w, w, r.height - 2 * w}, argb);
}

}  // namespace platform
