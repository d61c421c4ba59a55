// The loaded resources the screens draw with: pictures by their path of names in the resource
// tree, and text environments from the "fonts" group.
#pragma once

#include "canvas/canvas.h"
#include "graphic/text/textenv.h"

namespace ui_res {

// The picture at a/b[/c[/d[/e]]], or null when there is none or it is not a picture.
canvas *picture(const char *a, const char *b, const char *c = nullptr, const char *d = nullptr,
                const char *e = nullptr);
// The text environment "fonts"/name, or null.
textenv *font(const char *name);

}  // namespace ui_res
