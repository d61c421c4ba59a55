/*
 * Keeps a paging label in step with a scroll view and paints its text with a shadow. Scroll
 * reports during a drag switch between the normal and release states by comparing the offset with
 * the pulling distance, and the end of a drag may ask the delegate for a page. The loading and
 * last-page states are not entered from here on its own account: they come in through setState,
 * and the report that loading has finished leads back to normal.
 */
#include "widget/linux/refresh_header_view.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "graphic/bitmap/bitmap.h"
#include "graphic/graphic_objects.h"
#include "graphic/text/textenv.h"

namespace {

// The platform's localisation lookup: the text is its own key and no table translates it.
std::string localized(const char *text) {
  return text;
}

const char *state_text(int32_t state, int32_t direction) {
  switch (state) {
    case RefreshContainerHeaderView::kStateRelease:
      return "松开获取更多精彩内容...";
    case RefreshContainerHeaderView::kStateLoading:
      return "加载中...";
    case RefreshContainerHeaderView::kStateNoMorePages:
      return direction == 0 ? "已经是第一页..." : "已经是最后一页...";
    default:
      return direction == 0 ? "继续下翻获取上一页..." : "继续上翻获取下一页...";
  }
}

// The text's coverage as white on black, centred in a bitmap of the given pixel size; null when
// the text engine cannot draw it.
bitmap *text_coverage(const std::string &text, int32_t width, int32_t height, int32_t scale) {
  if (text.empty() || width <= 0 || height <= 0) return nullptr;
  logfont *lf = create_logfont(
      static_cast<int32_t>(RefreshContainerHeaderView::kLabelFontSize) * scale, 1, nullptr);
  if (lf == nullptr) return nullptr;
  // Opaque black background, white text, centred both ways.
  textenv *env = create_textenv_ex(lf, 0xFFFFFFFFu, 0xFF000000u, 1, 0x01);
  destroy_logfont(lf);
  if (env == nullptr) return nullptr;
  bitmap *b = create_bitmap(width, height, 32);
  if (b != nullptr) {
    rect all{0, 0, width, height};
    // A non-zero result means the text was not drawn; the bitmap is then given up and the caller
    // paints nothing.
    if (draw_text_single_line(b, env, text.data(), static_cast<int32_t>(text.size()), &all) != 0) {
      destroy_bitmap(b);
      b = nullptr;
    }
  }
  destroy_textenv(env);
  return b;
}

}  // namespace

RefreshContainerHeaderView::RefreshContainerHeaderView(const platform::Rect &frame)
    : platform::View(frame) {
  set_opaque(false);
  setState(kStateNormal);
}

void RefreshContainerHeaderView::setState(int32_t state) {
  _state = state;
  // The text depends on state and direction together, so it is looked up anew at each call.
  _statusText = localized(state_text(state, _direction));
  set_needs_display();
}

void RefreshContainerHeaderView::RefreshScrollViewSetDirection(int32_t direction) {
  _direction = direction;
  // Setting the same state again fetches the text for the new direction.
  setState(_state);
}

bool RefreshContainerHeaderView::beyond(platform::ScrollView &scroll) const {
  float y = scroll.content_offset().y;
  // Strictly beyond: with a distance of 60, an offset of -61 counts and -60 does not.
  if (_direction == 0) return y < -_pulling_distance;
  float frame_height = scroll.frame().height;
  // The bottom edge of the visible part is compared. With content 1000 high, a frame of 400 and a
  // distance of 60, the offset must exceed 660.
  return y + frame_height > scroll.content_size().height + _pulling_distance;
}

void RefreshContainerHeaderView::RefreshScrollViewDidScroll(platform::ScrollView &scroll) {
  // Movement after the finger has let go, such as the scroll back to the edge, leaves the state
  // alone.
  if (!scroll.dragging()) return;
  if (_state == kStateLoading) return;
  if (_delegate != nullptr && _delegate->RefreshContainerHeaderDataSourceIsLoading(this)) return;
  bool past = beyond(scroll);
  if (_state == kStateRelease) {
    // The footer also needs a positive offset before it returns to normal; the header only has to
    // be back inside the distance.
    if (!past && (_direction == 0 || scroll.content_offset().y > 0)) setState(kStateNormal);
  } else if (_state == kStateNormal) {
    if (past) setState(kStateRelease);
  }
}

void RefreshContainerHeaderView::RefreshScrollViewDidEndDragging(platform::ScrollView &scroll) {
  if (_delegate == nullptr) return;
  if (_delegate->RefreshContainerHeaderDataSourceIsLoading(this)) return;
  if (_state == kStateNoMorePages) return;
  // The offset is tested afresh instead of trusting the state. The state stays as it is here;
  // showing the loading text is left to a setState call.
  if (beyond(scroll)) _delegate->RefreshContainerHeaderDidTriggerRefresh(this, _direction);
}

void RefreshContainerHeaderView::RefreshScrollViewDataSourceDidFinishedLoading(
    platform::ScrollView &scroll) {
  (void)scroll;
  setState(kStateNormal);
}

void RefreshContainerHeaderView::follow_width(float width) {
  platform::Rect f = frame();
  if (f.width == width) return;
  f.width = width;
  set_frame(f);
}

void RefreshContainerHeaderView::draw(platform::DrawContext &context, const platform::Rect &dirty) {
  (void)dirty;
  int32_t scale = context.scale();
  int32_t width = static_cast<int32_t>(std::ceil(bounds().width * scale));
  int32_t height = static_cast<int32_t>(std::ceil(kLabelHeight * scale));
  // The text is rendered once and then tinted twice, for the shadow and for the label.
  bitmap *coverage = text_coverage(_statusText, width, height, scale);
  if (coverage == nullptr) return;
  // The label: its shadow one point lower, then the text, each the coverage in its colour.
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  for (auto [color, dy] : {std::pair<uint32_t, float>{kLabelShadow, 1}, {kLabelColor, 0}}) {
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t *row = coverage->pixels + static_cast<size_t>(y) * coverage->pitch;
      for (int32_t x = 0; x < width; ++x) {
        uint32_t cover = row[x * 4 + 2];  // the red byte of white-on-black text
        // Coverage scales the colour's alpha and leaves its RGB alone: kLabelColor with a cover of
        // 128 gives 0x80576C89. Every pixel is rewritten in each pass, so one buffer serves both.
        pixels[static_cast<size_t>(y) * width + x] =
            (((color >> 24) * cover / 255) << 24) | (color & 0xFFFFFFu);
      }
    }
    context.blend_pixels(platform::Rect{0, dy, bounds().width, kLabelHeight}, pixels.data(), width,
                         height, width);
  }
  destroy_bitmap(coverage);
}
