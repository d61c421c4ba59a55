/*
 * Implements the small leaf widgets (button, text, image, checkbox) and a scrollable text board. A
 * create function gets a zeroed record with destroy and render handlers from begin_kind, then adds
 * its strings and handlers; later calls check the widget's type before touching that record, and
 * rendering reads whatever was stored last. Timer events move the text marquee and the GIF player.
 * The board works in two steps: set_textboard_content stores a cloned text environment with the
 * text and lays it out, splitting runs and fixing their areas, and board_render then draws those
 * areas without measuring again.
 */
#include "widget/simple_widgets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "canvas/canvas.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_translator.h"
#include "graphic/bitmap/bitmap.h"
#include "graphic/bitmap/blend.h"
#include "graphic/bitmap/image_loader.h"
#include "graphic/gif.h"
#include "graphic/graphic_objects.h"
#include "graphic/text/textenv.h"
#include "timer/eui_timer.h"
#include "widget/container.h"
#include "widget/linux/kind_views.h"

namespace {

constexpr uint32_t kFaceColour = 0xFF181818u;
constexpr uint32_t kGrey = 0xFFD0D0D0u;
constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr uint32_t kBlack = 0xFF000000u;
constexpr int32_t kMarqueeStep = 2;      // bytes per tick, rounded up to a whole character
constexpr int32_t kMarqueeTrailer = 30;  // points left free after the end before restarting

// Returns NULL both for a NULL string and when memory runs out, so callers that must tell the two
// apart test their input first. The copy belongs to the caller and is released with std::free.
char *copy_string(const char *s) {
  if (s == nullptr) return nullptr;
  size_t n = std::strlen(s);
  auto *copy = static_cast<char *>(std::malloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, s, n + 1);
  return copy;
}

// UTF-8 continuation bytes have the form 10xxxxxx; the byte offsets below are moved off them so
// that a cut does not fall inside a character.
bool is_continuation(char c) {
  return (static_cast<uint8_t>(c) & 0xC0) == 0x80;
}

// Copies at most size - 1 bytes of s, cut back to a character start, and a terminator.
void copy_terminated(char *buffer, int32_t size, const char *s) {
  int32_t n = s != nullptr ? static_cast<int32_t>(std::strlen(s)) : 0;
  if (n > size - 1) {
    // Backing off from a continuation byte drops the whole character that does not fit. With "aé"
    // (bytes 61 C3 A9) and size 3, n becomes 2, s[2] is a continuation byte, n becomes 1 and the
    // buffer receives "a". Size must be at least 1, which both callers check, as the terminator is
    // written even for an empty or NULL string.
    n = size - 1;
    while (n > 0 && is_continuation(s[n])) --n;
  }
  if (n > 0) std::memcpy(buffer, s, static_cast<size_t>(n));
  buffer[n] = '\0';
}

// The type tag is what makes the cast valid: the generic widget sits at the start of the kind's
// record, so the same address serves for both. NULL or a widget of another kind gives NULL, which
// the public functions turn into their own failure value.
template <typename Kind>
Kind *kind_of(widget *w, int32_t type) {
  if (w == nullptr || w->type != type) return nullptr;
  return reinterpret_cast<Kind *>(w);
}

// The common creation steps: a zeroed record, the generic part, the destroy handler (permanent)
// and the render handler. Null when memory runs out.
widget *begin_kind(size_t size, int32_t id, widget *parent, const rect *r, int32_t visible,
                   uint32_t attributes, int32_t type, event_handler on_destroy,
                   render_handler render) {
  widget *w = widget_alloc(size);
  if (w == nullptr) return nullptr;
  // Until construct_widget has succeeded there is only raw memory to give back, hence widget_free
  // here; from then on a failure has to go through destroy_widget.
  if (construct_widget(w, id, parent, r, visible, attributes, type) != 0) {
    widget_free(w);
    return nullptr;
  }
  // Connected before the caller stores anything in the record, so a create function that fails
  // later can call destroy_widget and have the kind's own handler release the strings stored so
  // far.
  if (connect_event(w, EUI_EVENT_DESTROY, nullptr, on_destroy, 1) != 0) {
    destroy_widget(w);
    return nullptr;
  }
  set_widget_render_handler(w, render);
  return w;
}

void line(canvas *c, pen *p, uint32_t colour, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  set_pen_color(p, colour);
  draw_line(c, p, x1, y1, x2, y2);
}

// Brush and pen live for this one call. If either cannot be made, nothing is drawn at all, neither
// the fill nor the outline.
void fill_and_outline(canvas *c, uint32_t fill, uint32_t outline, int32_t x, int32_t y, int32_t w,
                      int32_t h) {
  brush *br = create_brush(fill, 0, 0);
  pen *p = create_pen(outline, 1, 0);
  if (br != nullptr && p != nullptr) draw_rectangle(c, br, p, x, y, w, h);
  destroy_brush(br);
  destroy_pen(p);
}

// ---- Button

int32_t button_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *b = reinterpret_cast<BUTTON *>(w);
  std::free(b->face);
  b->face = nullptr;
  return 1;
}

// The face is drawn inside a border of 2 points: a button of 100 by 30 gives the area 2, 2, 98,
// 28. A hidden button or one without a face draws nothing here.
int32_t button_render(widget *w, canvas *c, const rect *) {
  auto *b = reinterpret_cast<BUTTON *>(w);
  if (!is_widget_visible(w) || b->face == nullptr) return 0;
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect area{2, 2, size.width - 2, size.height - 2};
  widget_draw_content(w, c, b->face, static_cast<int32_t>(std::strlen(b->face)), &area, kFaceColour,
                      1);
  return 0;
}

// ---- Text

int32_t text_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *t = reinterpret_cast<TEXT *>(w);
  std::free(t->content);
  t->content = nullptr;
  return 1;
}

// Draws from back to front: background and outline, then the sunken edge, then the text, so that a
// later step stays visible over an earlier one.
int32_t text_render(widget *w, canvas *c, const rect *) {
  auto *t = reinterpret_cast<TEXT *>(w);
  if (!is_widget_visible(w)) return 0;
  eui_size size{0, 0};
  get_widget_size(w, &size);
  const int32_t wd = size.width, ht = size.height;
  if ((w->attributes & TEXT_ATTR_NO_BACKGROUND) == 0) {
    fill_and_outline(c, w->bg_color, w->fg_color, 0, 0, wd, ht);
  }
  // The sunken look comes from black on the top and left edges and white on the right and bottom
  // ones, with a grey frame one point further in.
  if ((w->attributes & TEXT_ATTR_SUNKEN) != 0) {
    pen *p = create_pen(kBlack, 1, 0);
    if (p != nullptr) {
      line(c, p, kBlack, 0, 0, 0, ht);
      line(c, p, kBlack, 0, 0, wd, 0);
      line(c, p, kWhite, wd, 0, wd, ht);
      line(c, p, kWhite, wd, ht, 0, ht);
      line(c, p, kGrey, 1, ht - 1, 1, 1);
      line(c, p, kGrey, 1, 1, wd - 1, 1);
      line(c, p, kGrey, wd - 1, 1, wd - 1, ht - 1);
      line(c, p, kGrey, wd - 1, ht - 1, 1, ht - 1);
      destroy_pen(p);
    }
  }
  if (t->content != nullptr) {
    int32_t length = static_cast<int32_t>(std::strlen(t->content));
    // The marquee offset is clamped to the content, so the pointer passed on stays within the
    // string; at the very end the length becomes 0 and widget_draw_content returns without
    // drawing.
    int32_t start = t->marquee_start < length ? t->marquee_start : length;
    rect area{2, 2, wd - 2, ht - 2};
    widget_draw_content(w, c, t->content + start, length - start, &area, w->fg_color, t->alignment);
  }
  return 0;
}

// Gaining the focus is what starts the marquee. The ticks come back as timer events to text_timer,
// which passes them to marquee_tick.
int32_t text_focus(widget *w, int32_t, void *, int32_t *) {
  add_timer(w, TEXT_MARQUEE_TIMER_ID, TEXT_MARQUEE_INTERVAL_MS);
  return 1;
}

// One marquee step: the start moves by two bytes rounded up to the next character start, and
// returns to 0 once the rest plus a gap fits the widget or nothing would be left to draw.
void marquee_tick(TEXT *t) {
  widget *w = &t->base;
  int32_t length = t->content != nullptr ? static_cast<int32_t>(std::strlen(t->content)) : 0;
  if (t->content == nullptr || (!is_widget_focus(w) && length == 0)) {
    t->marquee_start = 0;
    remove_timer(w, TEXT_MARQUEE_TIMER_ID);
    return;
  }
  // Uses the same font request as widget_draw_content, so that the widths measured here match the
  // text as it is drawn. The environment is made from the font and is therefore destroyed before
  // it on the paths below.
  logfont *lf = create_logfont(12, 0, "song");
  textenv *env = lf != nullptr ? create_textenv_ex(lf, w->fg_color, 0, 0, 0) : nullptr;
  if (env == nullptr) {
    destroy_logfont(lf);
    return;
  }
  eui_size size{0, 0};
  get_widget_size(w, &size);
  const int32_t width = size.width;
  eui_size whole{0, 0};
  // Content narrower than the widget needs no scrolling. The tick ends here but the timer keeps
  // running, so longer content set later starts to move without a new focus event.
  if (length == 0 || get_single_line_text_extent(env, t->content, length, &whole) != 0 ||
      whole.width < width) {
    destroy_textenv(env);
    destroy_logfont(lf);
    return;
  }
  int32_t start = t->marquee_start < length ? t->marquee_start : 0;
  eui_size rest{0, 0};
  get_single_line_text_extent(env, t->content + start, length - start, &rest);
  // In a widget 100 points wide, a rest of 70 gives 70 + 30 <= 100 and the text jumps back to its
  // start, while a rest of 71 moves on by another step.
  if (rest.width + kMarqueeTrailer <= width) {
    start = 0;
  } else {
    // For "ab" followed by a three-byte character (5 bytes in all), the offset goes from 0 to 2,
    // the start of that character. The next step gives 4, a continuation byte, and skips to 5,
    // which is the length and so wraps to 0.
    start += kMarqueeStep;
    while (start < length && is_continuation(t->content[start])) ++start;
    if (start >= length) start = 0;
  }
  t->marquee_start = start;
  destroy_textenv(env);
  destroy_logfont(lf);
  // The offset is stored even when repainting is switched off, so the next draw, whatever causes
  // it, shows the current position.
  if (t->no_repaint == 0) update_widget(w);
}

// The event parameter carries the timer's id as an integer, not a pointer to data. Other ids
// return 1 so that they are not reported as handled here; the marquee's own tick returns 0.
int32_t text_timer(widget *w, int32_t, void *param, int32_t *) {
  if (static_cast<int32_t>(reinterpret_cast<intptr_t>(param)) != TEXT_MARQUEE_TIMER_ID) return 1;
  marquee_tick(reinterpret_cast<TEXT *>(w));
  return 0;
}

// ---- Image

// A widget's canvas is a layer cleared to transparent before each draw and composited onto what
// lies below, so a source-alpha blend must also carry the picture's alpha into the layer;
// otherwise the picture stays invisible.
int32_t layer_blend_mode(int32_t mode) {
  return mode == BLEND_MODE_SRC_ALPHA ? BLEND_MODE_SRC_ALPHA_CHANNEL : mode;
}

// Brings the image back to the empty state, with sizes 0 by 0, and can be called repeatedly
// because each released pointer is cleared. Only an owned picture is destroyed. The blend mode and
// the GIF transparency setting are left alone, so they carry over to the next file.
void image_release(IMAGE *im) {
  std::free(im->path);
  im->path = nullptr;
  if (im->player != nullptr) {
    destroy_gif(im->player);
    im->player = nullptr;
  }
  if (im->picture != nullptr && im->owns_picture != 0) destroy_bitmap(im->picture);
  im->picture = nullptr;
  im->owns_picture = 0;
  im->picture_width = 0;
  im->picture_height = 0;
}

int32_t image_destroy(widget *w, int32_t, void *, int32_t *) {
  image_release(reinterpret_cast<IMAGE *>(w));
  return 1;
}

// A GIF player draws itself and takes precedence; otherwise the still picture is drawn unscaled
// from the top left corner of the client area and clipped to both the client area and the canvas.
int32_t image_render(widget *w, canvas *c, const rect *) {
  auto *im = reinterpret_cast<IMAGE *>(w);
  if (im->player != nullptr) {
    render_gif(im->player, c);
    return 0;
  }
  if (im->picture == nullptr) return 0;
  rect client{0, 0, 0, 0}, canvas_area{0, 0, 0, 0}, area{0, 0, 0, 0};
  get_widget_client_rect(w, &client);
  get_canvas_rect(c, &canvas_area);
  rect placed{client.left, client.top, client.left + get_bitmap_width(im->picture),
              client.top + get_bitmap_height(im->picture)};
  rect both{0, 0, 0, 0};
  if (intersect_rect(&both, &client, &canvas_area) != 0) return 0;
  if (intersect_rect(&area, &both, &placed) != 0 || is_rect_empty(&area)) return 0;
  // The source is the clipped target moved back to the picture's own origin. With the client area
  // starting at x 5, a 100 wide picture and a canvas starting at x 30, the target spans 30 to 105
  // and the source 25 to 100, so clipping hides the left part instead of shifting the picture.
  rect source = area;
  offset_rect(&source, -client.left, -client.top);
  blend_bitmap_to_canvas(c, im->picture, &area, &source, 255, layer_blend_mode(im->blend_mode));
  return 0;
}

// GIF ticks arrive through the image widget and are forwarded to the player, which asks for the
// repaint itself through kImageGifHost; hence no update_widget here.
int32_t image_timer(widget *w, int32_t, void *param, int32_t *) {
  auto *im = reinterpret_cast<IMAGE *>(w);
  if (static_cast<int32_t>(reinterpret_cast<intptr_t>(param)) != IMAGE_GIF_TIMER_ID) return 1;
  if (im->player != nullptr) update_gif(im->player);
  return 0;
}

void image_invalidate(widget *target, const rect *r) {
  invalidate_widget(target, r);
}

// The players draw through the framework's timers and ask the image for a repaint after every
// new frame.
const gif_host kImageGifHost = {add_timer, remove_timer, image_invalidate};

// ---- Checkbox

int32_t checkbox_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *cb = reinterpret_cast<CHECKBOX *>(w);
  std::free(cb->caption);
  cb->caption = nullptr;
  return 1;
}

// The box has fixed coordinates near the top left corner and does not grow with the widget. The
// caption starts at x 20 to stay clear of it.
int32_t checkbox_render(widget *w, canvas *c, const rect *) {
  auto *cb = reinterpret_cast<CHECKBOX *>(w);
  if (!is_widget_visible(w)) return 0;
  pen *p = create_pen(w->fg_color, 1, 0);
  if (p == nullptr) return 0;
  line(c, p, w->fg_color, 2, 13, 2, 2);
  line(c, p, w->fg_color, 2, 2, 13, 2);
  line(c, p, kGrey, 13, 2, 13, 13);
  line(c, p, kGrey, 13, 13, 2, 13);
  line(c, p, kWhite, 1, 14, 14, 14);
  line(c, p, kWhite, 14, 14, 14, 1);
  destroy_pen(p);
  // A disabled box swaps the two colours, grey inside a white outline instead of white inside a
  // grey one.
  if (is_widget_enable(w)) {
    fill_and_outline(c, kWhite, kGrey, 3, 3, 10, 10);
  } else {
    fill_and_outline(c, kGrey, kWhite, 3, 3, 10, 10);
  }
  // Exactly 1 counts as checked; another nonzero value shows an empty box. The strokes run to and
  // fro between nearby points to make the tick thicker.
  if (cb->value == 1) {
    pen *mark = create_pen(w->fg_color, 2, 0);
    if (mark != nullptr) {
      draw_line(c, mark, 4, 7, 7, 11);
      draw_line(c, mark, 7, 11, 11, 4);
      draw_line(c, mark, 11, 4, 7, 10);
      draw_line(c, mark, 7, 10, 4, 7);
      draw_line(c, mark, 4, 7, 7, 9);
      draw_line(c, mark, 7, 9, 11, 4);
      destroy_pen(mark);
    }
  }
  if (cb->caption != nullptr) {
    eui_size size{0, 0};
    get_widget_size(w, &size);
    rect area{20, 0, size.width, size.height};
    widget_draw_content(w, c, cb->caption, static_cast<int32_t>(std::strlen(cb->caption)), &area,
                        w->fg_color, 0);
  }
  return 0;
}

// Anything other than 1 becomes 1, so a stored value of 2, which is drawn unchecked, turns into a
// checked box on the first click.
int32_t checkbox_click(widget *w, int32_t, void *, int32_t *) {
  auto *cb = reinterpret_cast<CHECKBOX *>(w);
  cb->value = cb->value == 1 ? 0 : 1;
  update_widget(w);
  return 0;
}

}  // namespace

// Returns 1 for missing arguments, empty text or a failed font or environment, otherwise the
// result of the drawing call. The length is taken as given, so the text may start in the middle of
// a longer string, as the marquee does. Font and environment are made anew for each call and
// nothing is kept between draws.
int32_t widget_draw_content(widget *w, canvas *c, const char *text, int32_t length, const rect *r,
                            uint32_t color, int32_t alignment) {
  if (w == nullptr || c == nullptr || text == nullptr || length <= 0 || r == nullptr) return 1;
  logfont *lf = create_logfont(12, 0, "song");
  if (lf == nullptr) return 1;
  textenv *env = create_textenv_ex(lf, color, 0, 0, alignment);
  int32_t result = 1;
  if (env != nullptr) {
    result = draw_single_line_text(c, env, text, length, r, 0);
    destroy_textenv(env);
  }
  destroy_logfont(lf);
  return result;
}

// ---- Button

widget *create_button(int32_t id, widget *parent, const rect *r, int32_t visible,
                      uint32_t attributes, const char *face) {
  widget *w = begin_kind(sizeof(BUTTON), id, parent, r, visible, attributes, WIDGET_TYPE_BUTTON,
                         button_destroy, button_render);
  if (w == nullptr) return nullptr;
  auto *b = reinterpret_cast<BUTTON *>(w);
  // A NULL face is allowed and leaves the button without text, so only a failed copy of a real
  // string counts as an error.
  if (face != nullptr && (b->face = copy_string(face)) == nullptr) {
    destroy_widget(w);
    return nullptr;
  }
  // A button has a view of its own kind, and is not counted into a container's content.
  if ((attributes & WIDGET_ATTR_NO_VIEW) == 0 && (parent == nullptr || parent->view != nullptr)) {
    rect at{0, 0, 0, 0};
    if (r != nullptr) at = *r;
    w->view =
        create_button_view(w, parent != nullptr ? parent->view : nullptr, &at, visible, attributes);
  }
  return w;
}

// The new face is copied before the old one is freed: a failed copy leaves the button unchanged,
// and passing the current face is harmless. NULL removes the face.
int32_t button_set_face(widget *button, const char *face) {
  auto *b = kind_of<BUTTON>(button, WIDGET_TYPE_BUTTON);
  if (b == nullptr) return 1;
  char *copy = nullptr;
  if (face != nullptr && (copy = copy_string(face)) == nullptr) return 1;
  std::free(b->face);
  b->face = copy;
  update_widget(button);
  return 0;
}

// A widget that is not a button, or a button without a face, yields an empty string and still
// returns 0; only an unusable buffer returns 1.
int32_t button_get_face(widget *button, char *buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return 1;
  auto *b = kind_of<BUTTON>(button, WIDGET_TYPE_BUTTON);
  copy_terminated(buffer, size, b != nullptr ? b->face : nullptr);
  return 0;
}

// ---- Text

widget *create_text(int32_t id, widget *parent, const rect *r, int32_t visible, uint32_t attributes,
                    const char *content) {
  widget *w = begin_kind(sizeof(TEXT), id, parent, r, visible, attributes, WIDGET_TYPE_TEXT,
                         text_destroy, text_render);
  if (w == nullptr) return nullptr;
  auto *t = reinterpret_cast<TEXT *>(w);
  if ((content != nullptr && (t->content = copy_string(content)) == nullptr) ||
      connect_event(w, EUI_EVENT_SETFOCUS, nullptr, text_focus, 1) != 0 ||
      connect_event(w, EUI_EVENT_TIMER, nullptr, text_timer, 1) != 0) {
    destroy_widget(w);
    return nullptr;
  }
  // Comes last, once the content and the handlers are in place, so the widget is complete before
  // the generic initialisation finishes.
  final_init_widget(w, parent, r, visible, attributes);
  return w;
}

// Unlike button_set_face, this refuses NULL and asks for no repaint; the caller does that. The
// marquee goes back to 0 because the old offset belongs to the old string and could fall inside a
// character of the new one.
int32_t text_set_content(widget *text, const char *content) {
  auto *t = kind_of<TEXT>(text, WIDGET_TYPE_TEXT);
  if (t == nullptr || content == nullptr) return 1;
  char *copy = copy_string(content);
  if (copy == nullptr) return 1;
  std::free(t->content);
  t->content = copy;
  t->marquee_start = 0;
  return 0;
}

int32_t text_get_content(widget *text, char *buffer, int32_t size) {
  auto *t = kind_of<TEXT>(text, WIDGET_TYPE_TEXT);
  if (t == nullptr || buffer == nullptr) return 1;
  if (size <= 0) return 0;
  int32_t length = t->content != nullptr ? static_cast<int32_t>(std::strlen(t->content)) : 0;
  int32_t n = length < size ? length : size;
  if (n > 0) std::memcpy(buffer, t->content, static_cast<size_t>(n));
  if (n < size) buffer[n] = '\0';
  return 0;
}

// -1 means that the widget is not a text, which keeps it apart from 0 for a text without content.
// The length is in bytes, not characters.
int32_t text_get_content_leng(widget *text) {
  auto *t = kind_of<TEXT>(text, WIDGET_TYPE_TEXT);
  if (t == nullptr) return -1;
  return t->content != nullptr ? static_cast<int32_t>(std::strlen(t->content)) : 0;
}

// Takes effect at the next draw, since no repaint is requested.
int32_t text_set_align(widget *text, int32_t alignment) {
  auto *t = kind_of<TEXT>(text, WIDGET_TYPE_TEXT);
  if (t == nullptr) return 1;
  t->alignment = alignment;
  return 0;
}

// Suppresses only the repaint at the end of a marquee step; the offset still advances and other
// repaint requests are unaffected.
void text_set_dont_need_update(widget *text) {
  auto *t = kind_of<TEXT>(text, WIDGET_TYPE_TEXT);
  if (t != nullptr) t->no_repaint = 1;
}

// ---- Image

widget *create_image(int32_t id, widget *parent, const rect *r, int32_t visible,
                     uint32_t attributes) {
  widget *w = begin_kind(sizeof(IMAGE), id, parent, r, visible, attributes, WIDGET_TYPE_IMAGE,
                         image_destroy, image_render);
  if (w == nullptr) return nullptr;
  reinterpret_cast<IMAGE *>(w)->blend_mode = BLEND_MODE_SRC_ALPHA;
  // -1 stands for a setting that was not made; image_load_from_file then leaves the player's own
  // choice in place. A plain 0 from the zeroed record would instead switch transparency off
  // explicitly.
  reinterpret_cast<IMAGE *>(w)->gif_transparent = -1;
  if (connect_event(w, EUI_EVENT_TIMER, nullptr, image_timer, 1) != 0) {
    destroy_widget(w);
    return nullptr;
  }
  final_init_widget(w, parent, r, visible, attributes);
  return w;
}

int32_t image_load_from_file(widget *image, const char *path) {
  auto *im = kind_of<IMAGE>(image, WIDGET_TYPE_IMAGE);
  if (im == nullptr) return -1;
  // The old picture goes first, so a load that fails below leaves the image without a picture and
  // with sizes 0 by 0.
  image_release(im);
  if (path == nullptr || (im->path = copy_string(path)) == nullptr) return -1;
  unsigned char magic[2] = {0, 0};
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return -1;
  size_t got = std::fread(magic, 1, 2, f);
  std::fclose(f);
  if (got != 2) return -1;
  // The kind of file is decided by its first two bytes, not by its name, so a JPEG stored under a
  // .png name still goes to load_jpeg. A file shorter than two bytes or with another beginning
  // fails with -1.
  if (magic[0] == 'G' && magic[1] == 'I') {
    rect client{0, 0, 0, 0};
    get_widget_client_rect(image, &client);
    set_gif_host(&kImageGifHost);
    im->player = create_gif(path, image, &client, IMAGE_GIF_TIMER_ID, 1);
    if (im->player == nullptr) return -1;
    // Settings made before the file was loaded are handed to the new player here; changes made
    // afterwards go to it directly from the setters.
    set_gif_blend_mode(im->player, layer_blend_mode(im->blend_mode));
    if (im->gif_transparent >= 0) set_gif_support_transparent(im->player, im->gif_transparent);
    im->picture_width = get_gif_width(im->player);
    im->picture_height = get_gif_height(im->player);
  } else {
    bitmap *b = nullptr;
    if (magic[0] == 'B' && magic[1] == 'M') {
      b = load_bitmap(path, static_cast<int32_t>(std::strlen(path)));
    } else if (magic[0] == 0x89 && magic[1] == 'P') {
      b = load_png(path);
    } else if (magic[0] == 0xFF && magic[1] == 0xD8) {
      b = load_jpeg(path);
    }
    if (b == nullptr) return -1;
    im->picture = b;
    im->owns_picture = 1;
    im->picture_width = get_bitmap_width(b);
    im->picture_height = get_bitmap_height(b);
  }
  update_widget(image);
  return 0;
}

int32_t image_get_width(widget *image) {
  auto *im = kind_of<IMAGE>(image, WIDGET_TYPE_IMAGE);
  return im != nullptr ? im->picture_width : 0;
}

int32_t image_get_height(widget *image) {
  auto *im = kind_of<IMAGE>(image, WIDGET_TYPE_IMAGE);
  return im != nullptr ? im->picture_height : 0;
}

// The mode is stored as the caller gave it and translated for the layer only where it is used,
// once here for a running GIF and once per draw for a still picture.
int32_t image_set_blend_mode(widget *image, int32_t mode) {
  auto *im = kind_of<IMAGE>(image, WIDGET_TYPE_IMAGE);
  if (im == nullptr) return 0;
  im->blend_mode = mode;
  if (im->player != nullptr) set_gif_blend_mode(im->player, layer_blend_mode(mode));
  return 0;
}

// The flag is reduced to 1 or 0, with every value other than 1 meaning 0, and kept for GIFs loaded
// later.
int32_t image_set_gif_support_transparent(widget *image, int32_t flag) {
  auto *im = kind_of<IMAGE>(image, WIDGET_TYPE_IMAGE);
  if (im == nullptr) return 0;
  im->gif_transparent = flag == 1 ? 1 : 0;
  if (im->player != nullptr) set_gif_support_transparent(im->player, im->gif_transparent);
  return 0;
}

// ---- Checkbox

widget *create_checkbox(int32_t id, widget *parent, const rect *r, int32_t visible,
                        uint32_t attributes, const char *caption) {
  widget *w = begin_kind(sizeof(CHECKBOX), id, parent, r, visible, attributes, WIDGET_TYPE_CHECKBOX,
                         checkbox_destroy, checkbox_render);
  if (w == nullptr) return nullptr;
  auto *cb = reinterpret_cast<CHECKBOX *>(w);
  // Space is mapped to EUI_EVENT_CLICK for both key events, so keyboard and pointer toggle the box
  // through the same checkbox_click.
  if ((caption != nullptr && (cb->caption = copy_string(caption)) == nullptr) ||
      connect_event(w, EUI_EVENT_CLICK, nullptr, checkbox_click, 1) != 0 ||
      regist_shortcut(w, EUI_EVENT_KEYUP, 0, ' ', w, EUI_EVENT_CLICK) != 0 ||
      regist_shortcut(w, EUI_EVENT_KEY_EXTRA, 0, ' ', w, EUI_EVENT_CLICK) != 0) {
    destroy_widget(w);
    return nullptr;
  }
  final_init_widget(w, parent, r, visible, attributes);
  return w;
}

// Stores the value as it is and requests no repaint, so the caller has to do so for the box to
// change on screen.
void checkbox_set_value(widget *checkbox, int32_t value) {
  auto *cb = kind_of<CHECKBOX>(checkbox, WIDGET_TYPE_CHECKBOX);
  if (cb != nullptr) cb->value = value;
}

int32_t checkbox_get_value(widget *checkbox) {
  auto *cb = kind_of<CHECKBOX>(checkbox, WIDGET_TYPE_CHECKBOX);
  return cb != nullptr ? cb->value : 0;
}

// The buffer is terminated even when there is no caption or the widget is of another kind; the
// result 1 tells that case from an existing caption, even an empty one.
int32_t checkbox_get_face(widget *checkbox, char *buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return 1;
  auto *cb = kind_of<CHECKBOX>(checkbox, WIDGET_TYPE_CHECKBOX);
  const char *caption = cb != nullptr ? cb->caption : nullptr;
  copy_terminated(buffer, size, caption);
  return caption != nullptr ? 0 : 1;
}

// NULL leaves the old caption in place, as does a failed copy. No repaint is requested.
void checkbox_set_face(widget *checkbox, const char *caption) {
  auto *cb = kind_of<CHECKBOX>(checkbox, WIDGET_TYPE_CHECKBOX);
  if (cb == nullptr || caption == nullptr) return;
  char *copy = copy_string(caption);
  if (copy == nullptr) return;
  std::free(cb->caption);
  cb->caption = copy;
}

// ---- Text board

namespace {

constexpr int32_t kOutOfMemory = 1025;

// A run owns its text, environment, font and font description, so this is the one place that
// releases all of them. No two runs may share one of these objects, which is why a split clones
// them.
void free_run(BOARD_RUN *run) {
  if (run == nullptr) return;
  std::free(run->text);
  destroy_textenv(run->env);
  destroy_font(run->fnt);
  destroy_logfont(run->lf);
  std::free(run);
}

// The list holds bare pointers, so each record is popped and freed by hand. The list itself stays
// usable and can be filled again afterwards.
void clear_board(BOARD *b) {
  void *data = nullptr;
  while (list_size(&b->runs) > 0 && list_pop(&b->runs, &data) == 0) {
    free_run(static_cast<BOARD_RUN *>(data));
    data = nullptr;
  }
}

int32_t board_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *b = reinterpret_cast<BOARD *>(w);
  clear_board(b);
  list_clear(&b->runs);
  return 1;
}

// Relies on layout_board having set each run's area. Runs emptied by a split are skipped.
int32_t board_render(widget *w, canvas *c, const rect *) {
  auto *b = reinterpret_cast<BOARD *>(w);
  for (LIST_NODE *n = LIST_BEGIN(b->runs); n != LIST_END(b->runs); n = LIST_NEXT(n)) {
    auto *run = static_cast<BOARD_RUN *>(LIST_VALUE(n));
    int32_t length = static_cast<int32_t>(std::strlen(run->text));
    if (length > 0) draw_multi_line_text(c, run->env, run->text, length, &run->area, 0);
  }
  return 0;
}

// Callers hold the container, not the board. The board is found as the container's first child, so
// another widget must not be placed before it.
BOARD *board_of(widget *container) {
  if (container == nullptr || container->type != WIDGET_TYPE_CONTAINER) return nullptr;
  if (get_sub_widget_count(container) < 1) return nullptr;
  auto *first = static_cast<widget *>(LIST_VALUE(get_first_sub_widget(container)));
  if (first == nullptr || first->type != WIDGET_TYPE_TEXTBOARD) return nullptr;
  return reinterpret_cast<BOARD *>(first);
}

// Copies length bytes, which need not be terminated. The run takes over env only on success; on
// NULL it still belongs to the caller, who has to destroy it.
BOARD_RUN *new_run(const char *text, int32_t length, textenv *env) {
  auto *run = static_cast<BOARD_RUN *>(std::calloc(1, sizeof(BOARD_RUN)));
  if (run == nullptr) return nullptr;
  run->text = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
  if (run->text == nullptr) {
    std::free(run);
    return nullptr;
  }
  if (length > 0) std::memcpy(run->text, text, static_cast<size_t>(length));
  run->text[length] = '\0';
  run->env = env;
  return run;
}

// A copy of the run's extras for a run split from it; false when memory runs out.
bool copy_extras(BOARD_RUN *to, const BOARD_RUN *from) {
  to->ends_line = from->ends_line;
  if (from->lf != nullptr && (to->lf = clone_logfont(from->lf)) == nullptr) return false;
  if (from->fnt != nullptr && (to->fnt = clone_font(from->fnt)) == nullptr) return false;
  return true;
}

// A measured line, kept as an offset rather than a pointer so that it can be used for both the
// head and the tail of a split run.
struct Line {
  int32_t start;        // byte offset of the line in the run's text
  int32_t break_bytes;  // line-break bytes that end it
  rect area;
};

// Lays out the board's runs in the text area (x from 8 to the client width minus 8), splitting
// a run that takes several lines into all-but-the-last lines and the last one. 0, or 1025.
int32_t layout_board(BOARD *b, widget *container) {
  rect client{0, 0, 0, 0};
  get_widget_client_rect(container, &client);
  const int32_t bar = get_container_scrollbar_width(container);
  const int32_t left = bar;
  // The scrollbar's width is kept free on both sides: with a client width of 200 and a bar of 8,
  // lines start at x 8 and may be 184 wide.
  const int32_t width = rect_width(&client) - 2 * bar;
  int32_t y = 0;
  int32_t x = left;
  for (LIST_NODE *n = LIST_BEGIN(b->runs); n != LIST_END(b->runs); n = LIST_NEXT(n)) {
    auto *run = static_cast<BOARD_RUN *>(LIST_VALUE(n));
    const int32_t length = static_cast<int32_t>(std::strlen(run->text));
    std::vector<Line> lines;
    const char *p = run->text;
    // Each pass measures one line, and rest tells where the next begins. Stopping when rest does
    // not move past p prevents an endless loop.
    while (p != nullptr && p < run->text + length) {
      eui_size limits{width, 0};
      const char *rest = nullptr;
      eui_size size{0, 0};
      int32_t break_bytes = 0;
      int32_t remaining = static_cast<int32_t>(run->text + length - p);
      get_single_line_text_extent_ex(run->env, p, remaining, &limits, &rest, &size, &break_bytes);
      Line line{static_cast<int32_t>(p - run->text), break_bytes,
                rect{x, y, x + size.width, y + size.height}};
      lines.push_back(line);
      y += size.height;
      x = left;
      if (rest == nullptr || rest <= p) break;  // done, or no progress
      p = rest;
    }
    if (lines.size() <= 1) {
      // An empty run has no lines and gets an empty area at the current position, so its area is
      // still defined.
      run->area = lines.empty() ? rect{x, y, x, y} : lines[0].area;
    } else {
      const Line &last = lines.back();
      const Line &before = lines[lines.size() - 2];
      // The tail must be copied before the head is cut below: without a break between the two, the
      // head's terminator lands on the tail's first byte. The environment is passed as NULL and
      // cloned afterwards, so free_run can clean up a half-built tail.
      BOARD_RUN *tail = new_run(run->text + last.start, length - last.start, nullptr);
      if (tail == nullptr) return kOutOfMemory;
      tail->env = clone_textenv(run->env);
      if (tail->env == nullptr || !copy_extras(tail, run)) {
        free_run(tail);
        return kOutOfMemory;
      }
      tail->area = last.area;
      rect head = lines[0].area;
      // Joins all lines but the last. Three lines of 20 points each give a head area from 0 to 40
      // and a tail from 40 to 60.
      for (size_t i = 1; i + 1 < lines.size(); ++i) union_rect(&head, &head, &lines[i].area);
      run->area = head;
      // The break before the last line is removed too. For "ab\ncd" the last line starts at 3 and
      // the line before it ends with 1 break byte, so the head is cut at 2 and becomes "ab", while
      // the tail is "cd".
      int32_t head_length = last.start - before.break_bytes;
      run->text[head_length > 0 ? head_length : 0] = '\0';
      if (list_insert(&b->runs, tail, LIST_NEXT(n)) != 0) {
        free_run(tail);
        return kOutOfMemory;
      }
      n = LIST_NEXT(n);  // the tail is laid out already
    }
    if (run->ends_line != 0) x = left;
  }
  // The y reached is the full text height; it sizes both the board and the container's content,
  // which is what makes longer text scrollable.
  rect board_rect{client.left, client.top, rect_width(&client) - bar, y};
  set_widget_rect(&b->base, &board_rect);
  rect content{0, 0, rect_width(&board_rect), rect_height(&board_rect)};
  set_container_rect(container, &content);
  return 0;
}

}  // namespace

// Returns the container, not the board inside it, and the other textboard functions expect that
// container. If the board cannot be made, the container is destroyed as well.
widget *create_textboard(int32_t id, widget *parent, const rect *r, uint32_t attributes,
                         int32_t visible) {
  widget *c = create_container(id, parent, r, attributes, visible);
  if (c == nullptr) return nullptr;
  rect empty{0, 0, 0, 0};
  widget *w = begin_kind(sizeof(BOARD), 0, c, &empty, 1, 0, WIDGET_TYPE_TEXTBOARD, board_destroy,
                         board_render);
  if (w == nullptr) {
    destroy_widget(c);
    return nullptr;
  }
  list_init(&reinterpret_cast<BOARD *>(w)->runs);
  final_init_widget(w, c, &empty, 1, 0);
  return c;
}

// The caller keeps env, as the board works with a clone. The old content is cleared before the new
// is built, so a failure from then on leaves the board empty. Returns -1 for bad arguments or a
// failed environment clone, and 1025 when memory runs out later.
int32_t set_textboard_content(widget *board_container, const char *text, textenv *env) {
  if (board_container == nullptr || text == nullptr || env == nullptr) return -1;
  BOARD *b = board_of(board_container);
  if (b == nullptr) return -1;
  clear_board(b);
  textenv *own = clone_textenv(env);
  if (own == nullptr) return -1;
  BOARD_RUN *run = new_run(text, static_cast<int32_t>(std::strlen(text)), own);
  if (run == nullptr) {
    destroy_textenv(own);
    return kOutOfMemory;
  }
  if (list_insert(&b->runs, run, LIST_END(b->runs)) != 0) {
    free_run(run);
    return kOutOfMemory;
  }
  int32_t result = layout_board(b, board_container);
  // A failed layout may have split some runs already, so everything is dropped rather than drawn
  // with unfinished areas.
  if (result != 0) clear_board(b);
  update_widget(&b->base);
  return result;
}

void set_textboard_always_bounce_vertical(widget *board_container, int32_t flag) {
  set_container_always_bounce_vertical(board_container, flag);
}

void set_textboard_horizon_scrollbar_visible(widget *board_container, int32_t flag) {
  set_container_horizon_scrollbar_visible(board_container, flag);
}

void set_textboard_vertical_scrollbar_visible(widget *board_container, int32_t flag) {
  set_container_vertical_scrollbar_visible(board_container, flag);
}
