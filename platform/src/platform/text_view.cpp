/*
 * Lays out, edits, draws and scrolls wrapped text. layout_lines() splits display_text() into byte
 * ranges and is run afresh for each draw, drag, tap and up or down key, so there is no cached
 * layout to keep valid. Line ranges are offsets into the shown string; display_offset() and
 * text_offset() convert them to and from the cursor's offsets into text(). scroll_y_ is shared:
 * drags change it, draw() corrects it to the cursor and the text's height, and taps read it to
 * find the line.
 */
#include "platform/text_view.h"

#include <algorithm>
#include <cmath>

#include "platform/text_drawing.h"
#include "platform/utf8.h"

namespace platform {
namespace {

constexpr float kCursorWidth = 2;
// A touch that moves farther than this is a scroll, not a tap.
constexpr float kTapMove = 10;

// Wraps [begin, end) of the text (one paragraph) into lines of at most `width` points, breaking
// after spaces where possible and inside words otherwise.
void wrap_paragraph(std::string_view text, size_t begin, size_t end, float width, float size,
                    TextRenderer &renderer, std::vector<TextView::Line> *lines) {
  // With 10-point characters and a width of 40, "ab cd" overflows at "d" (50 > 40). The cut goes
  // to 3, just after the space, which gives [0, 3) and [3, 5).
  size_t line_start = begin, last_space = std::string_view::npos;
  float line_width = 0;
  size_t i = begin;
  while (i < end) {
    size_t next = utf8_next(text, i);
    float w = renderer.text_width(text.substr(i, next - i), size);
    // The check on i lets a character wider than the whole line stand alone on it. Without it the
    // cut would equal line_start and the loop would not end.
    if (line_width + w > width && i > line_start) {
      size_t cut = last_space != std::string_view::npos && last_space > line_start ? last_space : i;
      lines->push_back(TextView::Line{line_start, cut});
      line_start = cut;
      // What follows the cut moves to the new line, so its width is measured again. i stays put,
      // and the same character is tested against the new line.
      line_width = renderer.text_width(text.substr(line_start, i - line_start), size);
      last_space = std::string_view::npos;
      continue;
    }
    line_width += w;
    // Holds the offset after the space, so the space stays at the end of the upper line.
    if (text[i] == ' ') last_space = next;
    i = next;
  }
  // Runs for an empty paragraph too, so a blank line still gets an entry.
  lines->push_back(TextView::Line{line_start, end});
}

// The line that shows the cursor at offset c of the display text.
size_t line_of(const std::vector<TextView::Line> &lines, size_t c) {
  // In "ab cd" wrapped as [0, 3) and [3, 5), offset 3 is on the second line. In "ab\ncd" the lines
  // are [0, 2) and [3, 5), so offset 2 stays at the end of the first.
  for (size_t i = 0; i < lines.size(); ++i) {
    bool last = i + 1 == lines.size();
    // Where a wrapped line ends the next one begins: the cursor belongs to the next.
    if (c >= lines[i].start &&
        (c < lines[i].end || (c == lines[i].end && (last || lines[i + 1].start != c))))
      return i;
  }
  return lines.empty() ? 0 : lines.size() - 1;
}

}  // namespace

TextView::TextView(const Rect &frame) : TextInputView(frame) {}

TextView::~TextView() = default;

void TextView::set_editable(bool on) {
  editable_ = on;
  // The delegate may refuse to end editing, and the view then stays first responder. insert_text()
  // and press_key() therefore check editable_ themselves.
  if (!on) resign_first_responder();
}

void TextView::set_content_inset(const EdgeInsets &inset) {
  inset_ = inset;
  set_needs_display();
}

void TextView::insert_text(std::string_view utf8) {
  if (!editable_) return;
  // Line breaks of any convention become "\n".
  std::string clean;
  clean.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (utf8[i] == '\r') {
      clean.push_back('\n');
      // Skips the "\n" of a "\r\n" pair, so "a\r\nb" becomes "a\nb" with one break, while "\r\r"
      // gives two.
      if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
    } else {
      clean.push_back(utf8[i]);
    }
  }
  if (insert_at_cursor(clean)) changed();
}

void TextView::press_key(Key key) {
  if (!editable_) return;
  switch (key) {
    case Key::kReturn:
      if (insert_at_cursor("\n")) changed();
      break;
    case Key::kBackspace:
      if (delete_backward()) changed();
      break;
    case Key::kDelete:
      if (delete_forward()) changed();
      break;
    case Key::kUp:
    case Key::kDown: {
      std::vector<Line> lines = layout_lines();
      std::string shown = display_text();
      size_t c = display_offset(cursor());
      size_t i = line_of(lines, c);
      // Nothing happens on the first line going up or on the last going down.
      if ((key == Key::kUp && i == 0) || (key == Key::kDown && i + 1 >= lines.size())) break;
      TextRenderer &renderer = text_renderer();
      // The distance from the line's start to the cursor is carried over to the target line. It is
      // measured anew at each press; no column is remembered between presses.
      float x = renderer.text_width(
          std::string_view(shown).substr(lines[i].start, c - lines[i].start), font_size());
      const Line &to = lines[key == Key::kUp ? i - 1 : i + 1];
      size_t pos = to.start;
      float at = 0;
      while (pos < to.end) {
        size_t next = utf8_next(shown, pos);
        float w = renderer.text_width(std::string_view(shown).substr(pos, next - pos), font_size());
        // Stops at the first character whose middle lies right of x. With 10-point characters an x
        // of 26 passes the middles 5, 15 and 25 and stops before the fourth character.
        if (x < at + w / 2) break;
        at += w;
        pos = next;
      }
      set_cursor(text_offset(pos));
      break;
    }
    default:
      move_cursor(key);
      break;
  }
}

void TextView::changed() {
  if (delegate_ != nullptr) delegate_->text_view_did_change(*this);
}

bool TextView::can_begin_editing() {
  if (!editable_) return false;
  return delegate_ == nullptr || delegate_->text_view_should_begin_editing(*this);
}

void TextView::editing_began() {
  if (delegate_ != nullptr) delegate_->text_view_did_begin_editing(*this);
}

bool TextView::can_end_editing() {
  return delegate_ == nullptr || delegate_->text_view_should_end_editing(*this);
}

void TextView::editing_ended() {
  if (delegate_ != nullptr) delegate_->text_view_did_end_editing(*this);
}

Rect TextView::text_area() const {
  const Rect &b = bounds();
  return Rect{b.x + inset_.left, b.y + inset_.top,
              std::max(b.width - inset_.left - inset_.right, 0.f),
              std::max(b.height - inset_.top - inset_.bottom, 0.f)};
}

std::vector<TextView::Line> TextView::layout_lines() const {
  std::vector<Line> lines;
  std::string shown = display_text();
  // At least one point, so insets wider than the view still leave a positive width to wrap to;
  // each character then tends to get its own line.
  float width = std::max(text_area().width, 1.f);
  TextRenderer &renderer = text_renderer();
  size_t begin = 0;
  while (true) {
    size_t end = shown.find('\n', begin);
    if (end == std::string::npos) end = shown.size();
    wrap_paragraph(shown, begin, end, width, font_size(), renderer, &lines);
    // Tested after the paragraph is added, so the result has at least one line, even for empty
    // text. "ab\n" gives [0, 2) and [3, 3), the second being the blank line after the break.
    if (end >= shown.size()) break;
    begin = end + 1;
  }
  return lines;
}

float TextView::max_scroll(size_t line_count) const {
  float content = static_cast<float>(line_count) * text_renderer().line_height(font_size());
  // Zero when the text fits, so it can serve as the upper bound of std::clamp.
  return std::max(content - text_area().height, 0.f);
}

void TextView::draw(DrawContext &context, const Rect &dirty) {
  (void)dirty;
  TextRenderer &renderer = text_renderer();
  Rect area = text_area();
  float size = font_size();
  float line = renderer.line_height(size);
  std::string shown = display_text();
  std::vector<Line> lines = layout_lines();

  size_t c = display_offset(cursor());
  size_t cursor_line = line_of(lines, c);
  if (is_first_responder()) {
    // Scrolled so that the cursor's line is inside.
    float top = static_cast<float>(cursor_line) * line;
    if (top < scroll_y_) scroll_y_ = top;
    if (top + line > scroll_y_ + area.height) scroll_y_ = top + line - area.height;
  }
  // Applies without the first responder too: shorter text or a larger view may have left the old
  // scroll beyond the end.
  scroll_y_ = std::clamp(scroll_y_, 0.f, max_scroll(lines.size()));

  // Cuts at the top and bottom insets but spans the full width, so a cursor after a full line can
  // still show in the side inset.
  Rect clip = intersect_rects(bounds(), Rect{bounds().x, area.y, bounds().width, area.height});
  for (size_t i = 0; i < lines.size(); ++i) {
    float y = area.y + static_cast<float>(i) * line - scroll_y_;
    // Lines wholly above the area are skipped, and the first one wholly below ends the loop; lines
    // partly inside are drawn and clipped.
    if (y + line <= area.y) continue;
    if (y >= area.y + area.height) break;
    std::string_view text =
        std::string_view(shown).substr(lines[i].start, lines[i].end - lines[i].start);
    float w = renderer.text_width(text, size);
    float x = area.x;
    if (text_alignment() == TextAlignment::kCenter) x += (area.width - w) / 2;
    if (text_alignment() == TextAlignment::kRight) x += area.width - w;
    renderer.draw_line(context, x, y, text, size, text_color(), clip);
    if (is_first_responder() && i == cursor_line) {
      float cx = x + renderer.text_width(text.substr(0, c - lines[i].start), size);
      Rect r = intersect_rects(Rect{cx, y, kCursorWidth, line}, clip);
      if (r.width > 0) context.fill_rect(r, text_color());
    }
  }
  if (lines.empty() && is_first_responder()) {
    Rect r = intersect_rects(Rect{area.x, area.y, kCursorWidth, line}, clip);
    if (r.width > 0) context.fill_rect(r, text_color());
  }
}

void TextView::touches_began(const TouchSet &touches, const TouchEvent &event) {
  (void)event;
  // Each touch starts as a possible tap; touches_moved() decides if it becomes a drag.
  dragged_ = false;
  if (!touches.empty()) touch_start_ = touches.front()->location_in(this);
}

void TextView::touches_moved(const TouchSet &touches, const TouchEvent &event) {
  (void)event;
  if (touches.empty()) return;
  const Touch *t = touches.front();
  Point now = t->location_in(this), before = t->previous_location_in(this);
  float dy = now.y - before.y;
  if (!dragged_) {
    // The whole move since the touch began decides whether it is a scroll.
    dragged_ = std::fabs(now.y - touch_start_.y) > kTapMove ||
               std::fabs(now.x - touch_start_.x) > kTapMove;
  }
  if (dragged_ && dy != 0) {
    // Moving up has a negative dy and raises the scroll. A touch starting at y 100 and moving to
    // 95, then 88, becomes a drag at 88 and scrolls by the last step, 7, not by the whole 12.
    scroll_y_ = std::clamp(scroll_y_ - dy, 0.f, max_scroll(layout_lines().size()));
    set_needs_display();
  }
}

void TextView::touches_ended(const TouchSet &touches, const TouchEvent &event) {
  (void)event;
  if (touches.empty() || dragged_) return;
  Point p = touches.front()->location_in(this);
  // Done before the layout below, because the begin call may change the text.
  if (!point_inside(p) || !become_first_responder()) return;
  // The character nearest to the tap.
  TextRenderer &renderer = text_renderer();
  Rect area = text_area();
  float line = renderer.line_height(font_size());
  std::vector<Line> lines = layout_lines();
  std::string shown = display_text();
  // With 20-point lines, a tap 30 points into the area and a scroll of 20 give 50 / 20, so row 2.
  float row = std::floor((p.y - area.y + scroll_y_) / line);
  // A tap in the top inset can give a negative row and takes the first line; one below the text
  // takes the last. The subtraction relies on layout_lines() returning at least one line.
  size_t i = row < 0 ? 0 : std::min(static_cast<size_t>(row), lines.size() - 1);
  size_t pos = lines[i].start;
  float at = area.x;
  while (pos < lines[i].end) {
    size_t next = utf8_next(shown, pos);
    float w = renderer.text_width(std::string_view(shown).substr(pos, next - pos), font_size());
    if (p.x < at + w / 2) break;
    at += w;
    pos = next;
  }
  set_cursor(text_offset(pos));
}

void TextView::touches_cancelled(const TouchSet &touches, const TouchEvent &event) {
  (void)touches, (void)event;
  dragged_ = false;
}

}  // namespace platform
