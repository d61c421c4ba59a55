// The text of the platform's own controls (text fields, text views, the web view) drawn with
// the framework's text engine: installed as the platform's text renderer when the first native
// edit or web view is made. While the engine is not running, or for text it cannot use, the
// renderer that was installed before (the platform's block renderer) draws instead.
//
// UI thread only.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/view.h"

#define TEXT_STYLE_REGULAR 0
#define TEXT_STYLE_BOLD 1
#define TEXT_STYLE_ITALIC 2

// Installs the renderer once; later calls do nothing.
void use_framework_text_renderer(void);

// Text in a style beyond the platform renderer's regular one (TEXT_STYLE_*), drawn by the
// framework's text engine where it offers the style. While the engine does not run, the
// platform's renderer draws it regular. Points, as platform::TextRenderer.
float styled_line_height(float size, int32_t style);
float styled_text_width(std::string_view text, float size, int32_t style);
void draw_styled_text_line(platform::DrawContext &context, float x, float y, std::string_view text,
                           float size, uint32_t argb, const platform::Rect &clip, int32_t style);
