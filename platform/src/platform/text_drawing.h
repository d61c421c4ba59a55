// How the platform's own controls (text fields, text views, the web view) draw text. The
// platform has no font engine of its own: the program installs one (the framework draws with its
// FreeType text engine). Until then, and in the platform's own tests, a built-in renderer draws
// every character as a solid block of the font's proportions, so that layout, clipping and what
// shows where can still be seen on screen and in snapshots.
//
// Sizes and positions are in points; the draw context turns them into pixels.
// Threads: UI thread only.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/view.h"

namespace platform {

class TextRenderer {
 public:
  virtual ~TextRenderer() = default;
  // The height of one line of the font size.
  virtual float line_height(float size) = 0;
  // The width of one line of well-formed UTF-8 text.
  virtual float text_width(std::string_view text, float size) = 0;
  // Draws one line with its top-left corner at (x, y), nothing outside clip; all in the view's
  // points. argb is straight alpha.
  virtual void draw_line(DrawContext &context, float x, float y, std::string_view text, float size,
                         uint32_t argb, const Rect &clip) = 0;
};

// The installed renderer, or the built-in block renderer.
TextRenderer &text_renderer();
// The renderer stays the caller's; null brings the built-in one back.
void set_text_renderer(TextRenderer *renderer);

// The intersection of two rectangles (an empty one when they do not meet).
Rect intersect_rects(const Rect &a, const Rect &b);
// Outlines the inside of the rectangle with lines `width` points wide.
void stroke_rect(DrawContext &context, const Rect &r, float width, uint32_t argb);

}  // namespace platform
