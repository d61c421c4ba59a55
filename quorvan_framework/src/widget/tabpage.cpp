// Tab pages: tabs, selection, the title line's arrangement and drawing.
#include "widget/tabpage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "eui/display_scale.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "event/event_translator.h"
#include "graphic/graphic_objects.h"
#include "widget/widget_internal.h"

namespace {

// Key codes that connect_tabpage_handlers binds to the two navigate events.
constexpr int32_t kKeyLeft = 37;
constexpr int32_t kKeyRight = 39;

// Gate from a generic widget to the tab page record: null for a null or no longer valid widget, or
// one of another type. Validity is tested before the type is read, so the order of the conditions
// matters. The handlers and the public functions treat null as "do nothing".
TABPAGE *as_tabpage(widget *w) {
  if (w == nullptr || is_widget_valid(w) == 0 || w->type != WIDGET_TYPE_TABPAGE) return nullptr;
  return reinterpret_cast<TABPAGE *>(w);
}

// Takes a snapshot of the record pointers in list order, so a position in the vector is the tab's
// index. The records stay owned by the tab page; only the vector is a copy.
std::vector<TABPAGE_ITEM *> items_of(TABPAGE *tp) {
  std::vector<TABPAGE_ITEM *> out;
  for (LIST_NODE *n = LIST_BEGIN(tp->tabs); n != LIST_END(tp->tabs); n = LIST_NEXT(n))
    out.push_back(static_cast<TABPAGE_ITEM *>(LIST_VALUE(n)));
  return out;
}

// Position in list order, or -1 when the record is not in the list; callers use -1 as "no current
// tab".
int32_t index_of(TABPAGE *tp, const TABPAGE_ITEM *item) {
  int32_t i = 0;
  for (LIST_NODE *n = LIST_BEGIN(tp->tabs); n != LIST_END(tp->tabs); n = LIST_NEXT(n), ++i) {
    if (LIST_VALUE(n) == item) return i;
  }
  return -1;
}

rect rect_of(widget *w) {
  rect r{0, 0, 0, 0};
  widget_current_rect(w, &r);
  return r;
}

int32_t width_of(widget *w) {
  rect r = rect_of(w);
  return rect_width(&r);
}

int32_t height_of(widget *w) {
  rect r = rect_of(w);
  return rect_height(&r);
}

// Width of the gap between titles: the separator canvas's width, or 0 while no separator is set.
int32_t separator_width(const TABPAGE *tp) {
  eui_size size{0, 0};
  if (tp->separator != nullptr) get_canvas_size(tp->separator, &size);
  return size.width;
}

// The default style: neither centred nor stacked. create_tabpage makes arrow widgets only for this
// one.
bool arrow_style(const TABPAGE *tp) {
  return (tp->style & (TABPAGE_STYLE_CENTRED | TABPAGE_STYLE_STACKED)) == 0;
}

// Moves a title horizontally and keeps its top edge, so the layouts work on x alone.
void move_title(widget *title, int32_t x) {
  eui_point pos{x, rect_of(title).top};
  set_widget_pos(title, &pos);
}

// ---- Arranging the title line

void arrange_centred(TABPAGE *tp, const std::vector<TABPAGE_ITEM *> &items, int32_t line_width,
                     int32_t sum, int32_t sep) {
  // Positions are worked out in xs first and applied in one pass at the end. Titles may get
  // negative positions or run past the line's end; this layout scrolls by moving titles and hides
  // none of them.
  int32_t n = static_cast<int32_t>(items.size());
  std::vector<int32_t> widths(items.size());
  for (int32_t i = 0; i < n; ++i) widths[i] = width_of(items[i]->title);
  std::vector<int32_t> xs(items.size(), 0);
  auto left_to_right = [&] {
    int32_t x = 0;
    for (int32_t i = 0; i < n; ++i) {
      xs[i] = x;
      x += widths[i] + sep;
    }
  };
  // Without a current tab the first title is the anchor. A current record that is not in the list
  // gives -1, which falls back to plain left to right below.
  int32_t cur = tp->current != nullptr ? index_of(tp, tp->current) : 0;
  // sum counts the title widths alone, without separators.
  if (line_width >= sum || cur < 0) {
    left_to_right();
  } else {
    // The titles overflow, so the current one is placed first: the first tab sits at the left
    // edge, the last at the right edge, and one in between is centred. The others are then chained
    // to it on both sides.
    if (cur == 0) {
      xs[cur] = 0;
    } else if (cur == n - 1) {
      xs[cur] = line_width - widths[cur];
    } else {
      xs[cur] = line_width / 2 - widths[cur] / 2;
    }
    for (int32_t i = cur - 1; i >= 0; --i) xs[i] = xs[i + 1] - sep - widths[i];
    // A gap at the left means too little stands before the current title to centre it. With a line
    // of 100, widths 20, 40, 60, no separator and the middle tab current, xs[1] is 30 and xs[0] is
    // 10, so the strip restarts at 0, 20, 60.
    if (xs[0] > 0) {
      left_to_right();
    } else {
      for (int32_t i = cur + 1; i < n; ++i) xs[i] = xs[i - 1] + widths[i - 1] + sep;
      // The mirror case, a gap at the right. Widths 60, 40, 20 on a line of 100 with the middle
      // tab current give -30, 30, 70, ending at 90; the last title is moved to 80 and the others
      // follow it to 40 and -20.
      if (xs[n - 1] + widths[n - 1] < line_width) {
        xs[n - 1] = line_width - widths[n - 1];
        for (int32_t i = n - 2; i >= 0; --i) xs[i] = xs[i + 1] - sep - widths[i];
      }
    }
  }
  for (int32_t i = 0; i < n; ++i) move_title(items[i]->title, xs[i]);
}

// Lays the strip out from title s; true when the current title shows.
bool lay_strip(TABPAGE *tp, const std::vector<TABPAGE_ITEM *> &items, int32_t s, int32_t line_width,
               int32_t sep) {
  int32_t n = static_cast<int32_t>(items.size());
  int32_t x = 0;
  // Either arrow may be null, as with a caller's title line; the strip then starts at 0. Otherwise
  // the left arrow shows only when titles are skipped, and the strip begins at its right edge.
  if (tp->left_arrow != nullptr) {
    set_widget_visible(tp->left_arrow, s > 0 ? 1 : 0);
    if (s > 0) x = rect_of(tp->left_arrow).right;
  }
  for (int32_t i = 0; i < s; ++i) set_widget_visible(items[i]->title, 0);
  // Once one title does not fit, the later ones stay hidden even if narrower, so the shown titles
  // are one unbroken run of tabs.
  bool full = false;
  int32_t last_shown = -1;
  for (int32_t i = s; i < n; ++i) {
    widget *title = items[i]->title;
    int32_t w = width_of(title);
    // Hidden titles are moved as well, so the right edges that tabpage_create_new_page reads to
    // place the next title stay in sequence.
    move_title(title, x);
    if (!full && x + w <= line_width) {
      set_widget_visible(title, 1);
      last_shown = i;
    } else {
      full = true;
      set_widget_visible(title, 0);
    }
    x += w + sep;
  }
  if (tp->right_arrow != nullptr) {
    // The last tab is showing, so there is nothing further to the right. When no title fitted,
    // last_shown is -1 and the arrow shows.
    if (last_shown == n - 1) {
      set_widget_visible(tp->right_arrow, 0);
    } else {
      set_widget_visible(tp->right_arrow, 1);
      // A title reaching under the arrow gives way to it.
      if (last_shown >= 0 &&
          rect_of(items[last_shown]->title).right > rect_of(tp->right_arrow).left) {
        set_widget_visible(items[last_shown]->title, 0);
      }
    }
  }
  // Without a current tab any layout is acceptable, which ends the search in arrange_arrows at
  // once.
  return tp->current == nullptr || is_widget_visible(tp->current->title) != 0;
}

void arrange_arrows(TABPAGE *tp, const std::vector<TABPAGE_ITEM *> &items, int32_t line_width,
                    int32_t sum, int32_t sep, int32_t direction) {
  // With room to spare the titles keep the positions and visibility they already have.
  if (line_width > sum) return;
  int32_t n = static_cast<int32_t>(items.size());
  // The search begins at the first title now visible, so the strip moves no further than it must;
  // if none is visible it begins at 0.
  int32_t s = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (is_widget_visible(items[i]->title) != 0) {
      s = i;
      break;
    }
  }
  // Each start is tried once: a title wider than the line can never show, and the search ends.
  for (int32_t tries = 0; tries < n; ++tries) {
    if (lay_strip(tp, items, s, line_width, sep)) return;
    // Direction 1 steps the start to the right, any other value to the left, both wrapping round.
    // With three tabs, stepping left from 0 gives (0 - 1 + 3) % 3 = 2; adding n keeps the
    // remainder from going negative.
    s = direction == 1 ? (s + 1) % n : (s - 1 + n) % n;
  }
}

// Called after each change of selection to a tab, and after a resize. direction is 1 for forward
// and -1 or 0 otherwise, and matters only to the arrow layout. Stacked titles keep the places they
// were created at, but the title line is redrawn in every case, since its separators follow the
// titles.
void arrange(TABPAGE *tp, int32_t direction) {
  std::vector<TABPAGE_ITEM *> items = items_of(tp);
  if (!items.empty() && (tp->style & TABPAGE_STYLE_STACKED) == 0) {
    int32_t line_width = width_of(tp->title_line);
    int32_t sep = separator_width(tp);
    int32_t sum = 0;
    for (TABPAGE_ITEM *item : items) sum += width_of(item->title);
    if ((tp->style & TABPAGE_STYLE_CENTRED) != 0) {
      arrange_centred(tp, items, line_width, sum, sep);
    } else {
      arrange_arrows(tp, items, line_width, sum, sep, direction);
    }
  }
  update_widget(tp->title_line);
}

// ---- Selection

// Shows the tab's body and selects its title; every other tab's body is hidden and its title
// unselected.
void show_only(TABPAGE *tp, TABPAGE_ITEM *shown) {
  for (TABPAGE_ITEM *item : items_of(tp)) {
    if (item == shown) continue;
    set_widget_visible(item->body, 0);
    select_widget(item->title, 0);
  }
  // The new tab's body is not made visible here: callers do that afterwards, so that an entry
  // animation can be started first. A null record leaves no tab current and every body hidden.
  tp->current = shown;
  if (shown != nullptr) select_widget(shown->title, 1);
}

// One step forward or back, shared by the arrows and the navigate events. The centred style stops
// at both ends; the other styles wrap round.
void navigate(TABPAGE *tp, int32_t forward) {
  std::vector<TABPAGE_ITEM *> items = items_of(tp);
  int32_t n = static_cast<int32_t>(items.size());
  if (n == 0) return;
  int32_t cur = tp->current != nullptr ? index_of(tp, tp->current) : -1;
  bool centred = (tp->style & TABPAGE_STYLE_CENTRED) != 0;
  int32_t next;
  ui_animation *animation = nullptr;
  if (centred) {
    next = forward != 0 ? cur + 1 : cur - 1;
    // A centred page with no current tab does not move either.
    if (cur < 0 || next < 0 || next >= n) return;
  } else if (forward != 0) {
    // With no current tab cur is -1, so forward goes to (-1 + 1) % n = 0, the first tab. From the
    // last of three, (2 + 1) % 3 wraps to 0 and still uses that tab's enter_from_right.
    next = (cur + 1) % n;
    animation = items[next]->enter_from_right;
  } else {
    next = cur <= 0 ? n - 1 : cur - 1;
    // From the first tab the last comes without animation.
    if (cur > 0) animation = items[next]->enter_from_left;
  }
  TABPAGE_ITEM *item = items[next];
  show_only(tp, item);
  update_widget(&tp->base);
  arrange(tp, centred ? 0 : (forward != 0 ? 1 : -1));
  // The animation is started before the body becomes visible; on_title_down keeps the same order.
  if (animation != nullptr) set_animation_start(animation);
  set_widget_visible(item->body, 1);
}

// ---- Handlers

int32_t on_title_down(widget *title, int32_t, void *, int32_t *) {
  // A title's parent is the title line, and the line's widget data holds the tab page; both
  // creators store it there. render_title_line and on_arrow_down find the page the same way.
  TABPAGE *tp = as_tabpage(
      title->parent != nullptr ? static_cast<widget *>(get_widget_data(title->parent)) : nullptr);
  if (tp == nullptr) return 1;
  // The click event is posted for every press on a title, including the one already current, and
  // before the selection changes. If posting fails, the event still belongs to this function and
  // is destroyed here.
  event *ev = create_event(&tp->base, EUI_EVENT_TAB_TITLE_CLICK, nullptr, nullptr);
  if (ev != nullptr && post_event(ev) != 0) destroy_event(ev);
  TABPAGE_ITEM *touched = nullptr;
  for (TABPAGE_ITEM *item : items_of(tp)) {
    if (item->title == title) touched = item;
  }
  if (touched == nullptr) return 1;
  // The old index must be read before show_only replaces the current tab. A higher index enters
  // from the right and a lower one from the left; pressing the current tab animates nothing. With
  // no current tab, before is -1 and every tab counts as further right.
  int32_t before = tp->current != nullptr ? index_of(tp, tp->current) : -1;
  int32_t at = index_of(tp, touched);
  show_only(tp, touched);
  if (at > before && touched->enter_from_right != nullptr) {
    set_animation_start(touched->enter_from_right);
  } else if (at < before && touched->enter_from_left != nullptr) {
    set_animation_start(touched->enter_from_left);
  }
  set_widget_visible(touched->body, 1);
  arrange(tp, 0);
  return 1;
}

int32_t on_arrow_down(widget *arrow, int32_t, void *, int32_t *) {
  TABPAGE *tp = as_tabpage(
      arrow->parent != nullptr ? static_cast<widget *>(get_widget_data(arrow->parent)) : nullptr);
  if (tp != nullptr) navigate(tp, arrow == tp->right_arrow ? 1 : 0);
  return 1;
}

// Returns 0 where the mouse and size handlers return 1; on_navigate_right does the same.
int32_t on_navigate_left(widget *w, int32_t, void *, int32_t *) {
  if (TABPAGE *tp = as_tabpage(w)) navigate(tp, 0);
  return 0;
}

int32_t on_navigate_right(widget *w, int32_t, void *, int32_t *) {
  if (TABPAGE *tp = as_tabpage(w)) navigate(tp, 1);
  return 0;
}

int32_t on_size(widget *w, int32_t, void *, int32_t *) {
  TABPAGE *tp = as_tabpage(w);
  if (tp == nullptr) return 1;
  eui_size size{0, 0};
  get_widget_size(w, &size);
  // A title line that is not a direct child of the tab page is laid out by its owner: it is left
  // alone here and the bodies take the whole area.
  bool own_line = tp->title_line != nullptr && tp->title_line->parent == w;
  int32_t line_height = height_of(tp->title_line);
  if (own_line) {
    rect line{0, 0, size.width, line_height};
    set_widget_rect(tp->title_line, &line);
  }
  rect body{0, line_height, size.width, size.height};
  if (!own_line) body = rect{0, 0, size.width, size.height};
  for (TABPAGE_ITEM *item : items_of(tp)) set_widget_rect(item->body, &body);
  // Comes last because the layout reads the title line's new width.
  arrange(tp, 0);
  return 1;
}

int32_t on_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *tp = reinterpret_cast<TABPAGE *>(w);
  // Frees the tab records and their title text; the title and body widgets are not destroyed here.
  // The loop runs over a snapshot, so the list still holds the deleted pointers until list_clear,
  // and nothing may read it in between.
  for (TABPAGE_ITEM *item : items_of(tp)) {
    std::free(item->title_text);
    delete item;
  }
  list_clear(&tp->tabs);
  tp->current = nullptr;
  return 1;
}

// ---- Drawing

int32_t render_nothing(widget *, canvas *, const rect *) {
  return 0;
}

int32_t render_title(widget *w, canvas *c, const rect *) {
  rect client;
  get_widget_client_rect(w, &client);
  fill_canvas(c, is_widget_select(w) != 0 ? TABPAGE_TITLE_SELECTED_FILL : TABPAGE_TITLE_FILL,
              &client);
  pen *outline = create_pen(0xFF000000u, 1, 0);
  if (outline != nullptr) {
    // Widget sizes are in points while the outline is drawn in pixels, hence the scaling; the fill
    // above takes the rectangle unscaled.
    int32_t scale = get_display_x_scale();
    draw_rectangle(c, nullptr, outline, 0, 0, rect_width(&client) * scale,
                   rect_height(&client) * scale);
    destroy_pen(outline);
  }
  return 0;
}

int32_t render_title_line(widget *w, canvas *c, const rect *) {
  TABPAGE *tp = as_tabpage(static_cast<widget *>(get_widget_data(w)));
  if (tp == nullptr || tp->separator == nullptr) return 0;
  eui_size sep{0, 0};
  get_canvas_size(tp->separator, &sep);
  for (TABPAGE_ITEM *item : items_of(tp)) {
    // Hidden titles keep their rectangles, so without this test their separators would still be
    // drawn. Each visible title gets a separator at its right edge, the last one included.
    if (is_widget_visible(item->title) == 0) continue;
    rect t = rect_of(item->title);
    rect at{t.right, t.top, t.right + sep.width, t.top + sep.height};
    blend_canvas(c, tp->separator, &at, nullptr, 255, 7);
  }
  return 0;
}

// A right-pointing wedge of vertical lines, the same in both arrows.
int32_t render_arrow(widget *w, canvas *c, const rect *) {
  eui_size size{0, 0};
  get_widget_size(w, &size);
  pen *p = create_pen(TABPAGE_ARROW_COLOR, 1, 0);
  if (p == nullptr) return 0;
  int32_t scale = get_display_x_scale();
  // The wedge takes the middle third of the height. At 30 by 30, n is 10 and the first line runs
  // from 10 to 20 at x = 20; each next one is a point further right and two points shorter, five
  // lines in all, the last from 14 to 16 at x = 24.
  int32_t n = size.height / 3;
  int32_t x = size.width - n, top = n, bottom = 2 * n;
  for (; n > 0; n -= 2, ++x, ++top, --bottom) {
    // Each column of one point is drawn as scale adjacent pixel lines, otherwise the wedge would
    // show gaps on a scaled display.
    for (int32_t dx = 0; dx < scale; ++dx)
      draw_line(c, p, x * scale + dx, top * scale, x * scale + dx, bottom * scale);
  }
  destroy_pen(p);
  return 0;
}

// ---- Construction

void connect_tabpage_handlers(widget *w) {
  connect_event(w, EUI_EVENT_DESTROY, nullptr, on_destroy, 1);
  connect_event(w, EUI_EVENT_SIZE, nullptr, on_size, 1);
  connect_event(w, EUI_EVENT_NAVIGATE_LEFT, nullptr, on_navigate_left, 1);
  connect_event(w, EUI_EVENT_NAVIGATE_RIGHT, nullptr, on_navigate_right, 1);
  // Both kinds of key event are bound, and the shortcut sends the navigate event to the tab page
  // itself, so keys end in the same navigate call as the arrows.
  for (int32_t key_event : {EUI_EVENT_KEYDOWN, EUI_EVENT_KEY_EXTRA}) {
    regist_shortcut(w, key_event, 0, kKeyLeft, w, EUI_EVENT_NAVIGATE_LEFT);
    regist_shortcut(w, key_event, 0, kKeyRight, w, EUI_EVENT_NAVIGATE_RIGHT);
  }
}

// The part both public creators share: a tab page with an empty tab list and its handlers, but no
// title line yet. The caller must set title_line before tabs are added.
widget *make_tabpage(int32_t id, widget *parent, const rect *r, int32_t visible,
                     uint32_t attributes) {
  widget *w = widget_alloc(sizeof(TABPAGE));
  if (w == nullptr) return nullptr;
  if (construct_widget(w, id, parent, r, visible, attributes, WIDGET_TYPE_TABPAGE) != 0) {
    // A widget whose construction failed is released directly; once this function has succeeded,
    // failures go through destroy_widget, which runs on_destroy.
    widget_free(w);
    return nullptr;
  }
  auto *tp = reinterpret_cast<TABPAGE *>(w);
  list_init(&tp->tabs);
  tp->style = attributes;
  w->render = render_nothing;
  final_init_widget(w, parent, r, visible, attributes);
  connect_tabpage_handlers(w);
  return w;
}

}  // namespace

widget *create_tabpage(int32_t id, widget *parent, const rect *r, int32_t visible,
                       uint32_t attributes) {
  widget *w = make_tabpage(id, parent, r, visible, attributes);
  if (w == nullptr) return nullptr;
  auto *tp = reinterpret_cast<TABPAGE *>(w);
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect line{0, 0, size.width, TABPAGE_TITLE_HEIGHT};
  tp->title_line = create_widget(id, w, &line, 1, 0, WIDGET_TYPE_PLAIN);
  if (tp->title_line == nullptr) {
    destroy_widget(w);
    return nullptr;
  }
  // The back link the title, arrow and drawing handlers rely on to find the tab page.
  set_widget_data(tp->title_line, tp);
  set_widget_render_handler(tp->title_line, render_title_line);
  if (arrow_style(tp)) {
    rect left{0, 0, TABPAGE_ARROW_SIZE, TABPAGE_ARROW_SIZE};
    rect right{size.width - TABPAGE_ARROW_SIZE, 0, size.width, TABPAGE_ARROW_SIZE};
    // Arrows start hidden; lay_strip shows them once titles overflow. They are children of the
    // title line, so their coordinates are relative to it.
    tp->left_arrow = create_widget(id, tp->title_line, &left, 0, 0, WIDGET_TYPE_PLAIN);
    tp->right_arrow = create_widget(id, tp->title_line, &right, 0, 0, WIDGET_TYPE_PLAIN);
    if (tp->left_arrow == nullptr || tp->right_arrow == nullptr) {
      destroy_widget(w);
      return nullptr;
    }
    for (widget *arrow : {tp->left_arrow, tp->right_arrow}) {
      set_widget_render_handler(arrow, render_arrow);
      connect_event(arrow, EUI_EVENT_LBUTTONDOWN, nullptr, on_arrow_down, 0);
    }
  }
  return w;
}

widget *create_tabpage_with_titles(int32_t id, widget *parent, const rect *r, int32_t visible,
                                   uint32_t attributes, widget *title_line) {
  if (title_line == nullptr) return nullptr;
  // The caller's line has no arrows: without the centred style it behaves as the arrow style
  // with a strip that starts at 0.
  widget *w = make_tabpage(id, parent, r, visible, attributes);
  if (w == nullptr) return nullptr;
  auto *tp = reinterpret_cast<TABPAGE *>(w);
  // Marks the line as the caller's, so that new bodies start at the top of the client area and not
  // below the line.
  tp->style |= TABPAGE_STYLE_CALLER_TITLES;
  tp->title_line = title_line;
  set_widget_data(title_line, tp);
  set_widget_render_handler(title_line, render_title_line);
  return w;
}

// Adds a tab at the end, makes it current and returns its body for the caller to fill; null on
// failure. A stacked page needs a size, as its titles have no default one. The title text is
// copied.
widget *tabpage_create_new_page(widget *tabpage, const char *title, const eui_size *size) {
  TABPAGE *tp = as_tabpage(tabpage);
  if (tp == nullptr) return nullptr;
  bool stacked = (tp->style & TABPAGE_STYLE_STACKED) != 0;
  if (stacked && size == nullptr) return nullptr;
  // The braces zero the record, which the cleanup below depends on: a title or body never created
  // is then null and is skipped.
  auto *item = new (std::nothrow) TABPAGE_ITEM{};
  if (item == nullptr) return nullptr;
  if (title != nullptr) {
    item->title_text = strdup(title);
    if (item->title_text == nullptr) {
      delete item;
      return nullptr;
    }
  }

  std::vector<TABPAGE_ITEM *> items = items_of(tp);
  rect at;
  if (stacked) {
    // Stacked titles go below the lowest existing one; the first starts at 0.
    int32_t b = 0;
    for (TABPAGE_ITEM *other : items) b = std::max(b, rect_of(other->title).bottom);
    at = rect{0, b, size->width, b + size->height};
  } else {
    // Other styles continue after the rightmost title plus one separator; the first title starts
    // at 0 with no separator before it.
    int32_t x0 = 0;
    if (!items.empty()) {
      for (TABPAGE_ITEM *other : items) x0 = std::max(x0, rect_of(other->title).right);
      x0 += separator_width(tp);
    }
    if (size != nullptr) {
      rect line = rect_of(tp->title_line);
      // The line grows to hold a taller title but never shrinks for a lower one. This has to
      // precede the body's rectangle below, which starts at the line's bottom.
      if (rect_height(&line) < size->height) {
        line.bottom = line.top + size->height;
        set_widget_rect(tp->title_line, &line);
      }
      at = rect{x0, 0, x0 + size->width, size->height};
    } else if (title != nullptr) {
      // The width follows the number of UTF-8 bytes, not characters, so a three-byte character
      // counts three times.
      int32_t width = TABPAGE_TITLE_POINTS_PER_BYTE * static_cast<int32_t>(std::strlen(title));
      at = rect{x0, 0, x0 + width, TABPAGE_TITLE_HEIGHT};
    } else {
      at = rect{x0, 0, x0 + TABPAGE_TITLE_HEIGHT, TABPAGE_TITLE_HEIGHT};
    }
  }
  item->title = create_widget(TABPAGE_TITLE_ID, tp->title_line, &at, 1, 0, WIDGET_TYPE_PLAIN);
  rect client;
  get_widget_client_rect(tabpage, &client);
  if ((tp->style & TABPAGE_STYLE_CALLER_TITLES) == 0) client.top = rect_of(tp->title_line).bottom;
  if (item->title != nullptr)
    item->body = create_widget(TABPAGE_BODY_ID, tabpage, &client, 1, 0, WIDGET_TYPE_PLAIN);
  // The push is tried last, once both widgets exist, so a failed tab never enters the list and
  // everything made for it can be undone here.
  if (item->title == nullptr || item->body == nullptr || list_push(&tp->tabs, item) != 0) {
    if (item->title != nullptr) destroy_widget(item->title);
    if (item->body != nullptr) destroy_widget(item->body);
    std::free(item->title_text);
    delete item;
    return nullptr;
  }
  set_widget_render_handler(item->title, render_title);
  connect_event(item->title, EUI_EVENT_LBUTTONDOWN, nullptr, on_title_down, 0);
  set_widget_render_handler(item->body, render_nothing);
  if ((tp->style & TABPAGE_STYLE_ANIMATED) != 0) {
    // 300 ms slides in from either side; this platform's animation service makes none.
    item->enter_from_left = add_ui_animation(item->body, 0, 300);
    item->enter_from_right = add_ui_animation(item->body, 0, 300);
  }
  // The body was created visible, so selecting the tab is enough. Direction 1 moves the strip
  // rightwards, towards the new last title.
  show_only(tp, item);
  arrange(tp, 1);
  return item->body;
}

int32_t tabpage_set_item_visible(widget *tabpage, int32_t index) {
  TABPAGE *tp = as_tabpage(tabpage);
  if (tp == nullptr) return 1;
  std::vector<TABPAGE_ITEM *> items = items_of(tp);
  // An index out of range selects nothing: every body is hidden, every title unselected, the strip
  // is not rearranged, and the result is still 0.
  TABPAGE_ITEM *shown =
      index >= 0 && index < static_cast<int32_t>(items.size()) ? items[index] : nullptr;
  show_only(tp, shown);
  if (shown != nullptr) {
    set_widget_visible(shown->body, 1);
    arrange(tp, 0);
  }
  return 0;
}

// Goes by the current tab record and does not ask the body whether it is visible; null when no tab
// is current.
widget *tabpage_get_visible_body(widget *tabpage) {
  TABPAGE *tp = as_tabpage(tabpage);
  return tp != nullptr && tp->current != nullptr ? tp->current->body : nullptr;
}

int32_t tabpage_get_visible_body_index(widget *tabpage) {
  TABPAGE *tp = as_tabpage(tabpage);
  return tp != nullptr && tp->current != nullptr ? index_of(tp, tp->current) : -1;
}

// Replaces render_title for one tab, which then has to draw its own selected state. Returns 1 for
// a bad widget or index.
int32_t tabpage_set_title_render(widget *tabpage, int32_t index, render_handler handler) {
  TABPAGE *tp = as_tabpage(tabpage);
  if (tp == nullptr) return 1;
  std::vector<TABPAGE_ITEM *> items = items_of(tp);
  if (index < 0 || index >= static_cast<int32_t>(items.size())) return 1;
  set_widget_render_handler(items[index]->title, handler);
  return 0;
}
