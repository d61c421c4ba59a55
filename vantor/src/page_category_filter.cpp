// The category page's filter bar: the simple style (type buttons, more-types window, time/area
// window) and the expanded style (three horizontally scrolling rows), the order buttons, the
// view-mode and style buttons and the page-count label.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_main_table.h"
#include "canvas/canvas.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "graphic/bitmap/blend.h"
#include "movie_data_service.h"
#include "page_category.h"
#include "shell/stat_action.h"
#include "ui_resource.h"
#include "widget/container.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"
#include "window/window.h"

namespace {

// Builds the category page's filter bar from the page's filter frame and turns clicks on it into
// requests for a new film list. Each style builder first clears the bar with its popup windows and
// then creates the widgets again, so widget pointers taken before a rebuild must not be used after
// it. The page's _filters holds the choice in force, both as a flag on the entry and as a stored
// index, and painting reads it directly. A click in the bar or the type window changes it at once
// and asks for list page 1, while the time/area window works on its own copy until OK.
#define GROUP "app_main_wnd"
#define PAGE_GROUP "page_category"

using ui_res::font;
using ui_res::picture;

const uint32_t kSelectedFill = 0xff2a8fd8u;

// A type, year, area (group 0 to 2) or order (group 3) choice; also the rows of the two windows.
struct choice_data {
  int32_t group;
  int32_t index;
  // An owned copy of the entry's text, freed in on_choice_destroy. It is taken when the button is
  // made, so new filter texts show only after the bar is rebuilt.
  char *text;
  page_category *page;
  int32_t in_window;  // a row of the time/area window
};

// The record of the more-types button. It owns nothing besides its own block, which is why
// on_plain_destroy can free it.
struct more_btn_data {
  // Follows the type window: page_category_show_type_wnd sets it and on_type_wnd_close clears it,
  // so the next click on the button knows whether to open or close.
  int32_t shown;
  // Either the default word or the text of a chosen type that has no button in the bar. It holds
  // 63 bytes and the terminator; snprintf cuts longer texts.
  char caption[64];
  page_category *page;
};

// The record of the time/area button. The rows and the OK button of the popup reach it through the
// page's _time_area_btn, so the popup is useful only while that button lives.
struct time_area_btn_data {
  int32_t shown;
  char caption[128];
  QueryResultPageFrame filters;  // the window's own copy until OK
  page_category *page;
};

// Painting works in the widget's own coordinates, so the rectangle starts at 0,0 and not at the
// widget's place in its parent.
rect area_of(widget *w) {
  eui_size size{0, 0};
  get_widget_size(w, &size);
  return rect{0, 0, size.width, size.height};
}

void repaint(widget *w) {
  if (w != nullptr && is_widget_valid(w)) invalidate_widget(w, nullptr);
}

// Goes through the widget and its descendants depth first, because the choices, labels and OK
// button are separate widgets whose looks depend on the shared selection.
void repaint_tree(widget *w) {
  if (w == nullptr || !is_widget_valid(w)) return;
  repaint(w);
  for (LIST_NODE *n = get_first_sub_widget(w); n != get_end_sub_widget(w); n = LIST_NEXT(n))
    repaint_tree(static_cast<widget *>(LIST_VALUE(n)));
}

void text_line(canvas *c, const char *env_name, const char *t, const rect &at) {
  textenv *env = font(env_name);
  if (env != nullptr && t != nullptr && *t != '\0')
    draw_single_line_text(c, env, t, int32_t(strlen(t)), &at, 0);
}

// Stretches the whole bitmap onto the target rectangle. A missing picture or an empty target draws
// nothing, so callers may pass a picture lookup's result unchecked.
void draw_pic(canvas *c, canvas *pic, const rect &at) {
  if (pic == nullptr || pic->bmp == nullptr || at.right <= at.left || at.bottom <= at.top) return;
  rect source{0, 0, pic->bmp->width, pic->bmp->height};
  blend_canvas(c, pic, &at, &source, 255, BLEND_MODE_SRC_ALPHA_CHANNEL);
}

// The lambda captures nothing, so it converts to a plain function pointer; it must not be given
// captures.
void click_stat(widget *w, int32_t code) {
  set_widget_click_stat(
      w,
      [](widget *, int32_t *info, void *) { stat_click_proc(nullptr, info[0], info[1], info[2]); },
      code, 0, 0);
}

// Puts the tab index into the bits from 16 up, leaving the low 16 bits to the button's own code.
// Tab 3 gives 0x30000, and adding 0x2000301 gives 0x2030301. The shift is done unsigned so that a
// large index does not overflow a signed value.
int32_t tab_code(page_category *p) {
  return int32_t(uint32_t(p->_tab_index) << 16);
}

bool pressed(widget *w) {
  return (get_widget_attribute(w) & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
}

// Group 3 is the order list, a fixed array, so its count is capped at the array's size. The other
// groups index filters directly and must be 0 to 2.
int32_t item_count(QueryResultPageFrame *f, int32_t group) {
  if (group == 3) return f->order_count < QUERY_ORDER_COUNT ? f->order_count : QUERY_ORDER_COUNT;
  return f->filters[group].count;
}

// Returns a pointer into the frame, so callers both test and change the flag through it. It can be
// null, for instance for an order index outside the array, and has to be checked before use.
int32_t *selected_flag(QueryResultPageFrame *f, int32_t group, int32_t i) {
  if (group == 3) return i >= 0 && i < QUERY_ORDER_COUNT ? &f->orders[i].selected : nullptr;
  return query_frame_item_selected(f, group, i);
}

// A null text in groups 0 to 2 comes back as an empty string, which lets make_choice copy the
// result and make_row measure it without a check.
const char *item_text(QueryResultPageFrame *f, int32_t group, int32_t i) {
  if (group == 3) return i >= 0 && i < QUERY_ORDER_COUNT ? f->orders[i].text : "";
  const char *t = query_frame_item_text(f, group, i);
  return t != nullptr ? t : "";
}

// The first selected entry of a list, 0 when none.
int32_t first_selected(QueryResultPageFrame *f, int32_t group) {
  // The result 0 does not tell a selected first entry from no selection at all; a caller that
  // needs the difference must look at the flag again, as page_category_update_more_type_btn does.
  for (int32_t i = 0; i < item_count(f, group); ++i) {
    int32_t *s = selected_flag(f, group, i);
    if (s != nullptr && *s) return i;
  }
  return 0;
}

// Writes the flag of each entry in the group, so a selection left over elsewhere is cleared too.
// An index outside the list leaves nothing selected.
void select_only(QueryResultPageFrame *f, int32_t group, int32_t index) {
  for (int32_t i = 0; i < item_count(f, group); ++i) {
    int32_t *s = selected_flag(f, group, i);
    if (s != nullptr) *s = i == index ? 1 : 0;
  }
}

// The index repeats what the flags say, so it must be written along with select_only; otherwise
// the time/area button and its OK handler compare against an old choice. A filter group's slot is
// found by query_frame_selected_slot and is not assumed to equal the group number.
void store_index(QueryResultPageFrame *f, int32_t group, int32_t index) {
  if (group == 3) {
    f->selected_order = index;
  } else {
    f->selected_filter[query_frame_selected_slot(group)] = index;
  }
}

int32_t stored_index(QueryResultPageFrame *f, int32_t group) {
  return group == 3 ? f->selected_order : f->selected_filter[query_frame_selected_slot(group)];
}

// ---- Records freed with their widgets ---------------------------------------------------------

int32_t on_choice_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *d = static_cast<choice_data *>(get_widget_data(w));
  // The widget lets go of the record before it is freed, so a later look at the widget's data
  // finds null and not freed memory.
  set_widget_data(w, nullptr);
  if (d != nullptr) {
    free(d->text);
    free(d);
  }
  return 0;
}

int32_t on_plain_destroy(widget *w, int32_t, void *, int32_t *) {
  void *d = get_widget_data(w);
  set_widget_data(w, nullptr);
  free(d);
  return 0;
}

int32_t on_time_area_btn_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *d = static_cast<time_area_btn_data *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (d != nullptr) {
    // The page's pointer is cleared only if it still names this button, so destroying an older
    // button cannot wipe the pointer to a newer one.
    if (d->page != nullptr && d->page->_time_area_btn == w) d->page->_time_area_btn = nullptr;
    // The filter copy is owned by this record and has to be cleaned before the block that holds it
    // is freed.
    movie_data_query_frame_clean(&d->filters);
    free(d);
  }
  return 0;
}

// ---- Painting ---------------------------------------------------------------------------------

bool choice_selected(choice_data *d) {
  page_category *p = d->page;
  QueryResultPageFrame *f = &p->_filters;
  // Rows of the time/area window show the pending choice in the window's copy. Without the
  // button's record they fall back to the page's choice in force.
  if (d->in_window && p->_time_area_btn != nullptr) {
    auto *b = static_cast<time_area_btn_data *>(get_widget_data(p->_time_area_btn));
    if (b != nullptr) f = &b->filters;
  }
  int32_t *s = selected_flag(f, d->group, d->index);
  return s != nullptr && *s != 0;
}

int32_t render_choice(widget *w, canvas *c, const rect *) {
  auto *d = static_cast<choice_data *>(get_widget_data(w));
  rect all = area_of(w);
  if (d == nullptr) return 0;
  // Time/area rows leave their ground unpainted so that the popup's background stays visible. Type
  // window rows have in_window 0 and are filled like the bar's buttons.
  if (!d->in_window) fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  bool on = choice_selected(d);
  if (on) {
    // The highlight is inset by 2 pixels at the sides and 4 at top and bottom: a button of 58 by
    // 32 gets a band from 2,4 to 56,28.
    rect band{all.left + 2, all.top + 4, all.right - 2, all.bottom - 4};
    fill_canvas(c, kSelectedFill, &band);
  }
  text_line(c, on || d->in_window ? "14_white_center" : "14_gray_center", d->text, all);
  return 0;
}

int32_t render_separator(widget *w, canvas *c, const rect *) {
  rect all = area_of(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  text_line(c, "14_gray_center", "|", all);
  return 0;
}

int32_t render_label(widget *w, canvas *c, const rect *) {
  rect all = area_of(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  char caption[256] = "";
  button_get_face(w, caption, sizeof caption);
  text_line(
      c, get_widget_id(w) == PAGE_CATEGORY_TYPE_EN_LABEL_ID ? "10_gray_left" : "18_black_left_bold",
      caption, all);
  return 0;
}

int32_t render_en_label(widget *w, canvas *c, const rect *) {
  rect all = area_of(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  char caption[256] = "";
  button_get_face(w, caption, sizeof caption);
  text_line(c, "10_gray_left", caption, all);
  return 0;
}

int32_t render_page_count(widget *w, canvas *c, const rect *) {
  rect all = area_of(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  char caption[64] = "";
  button_get_face(w, caption, sizeof caption);
  text_line(c, "16_gray_left", caption, all);
  return 0;
}

int32_t render_more_btn(widget *w, canvas *c, const rect *) {
  auto *d = static_cast<more_btn_data *>(get_widget_data(w));
  rect all = area_of(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  if (d == nullptr) return 0;
  // Highlighted while the window is open, and also after it closes if the caption names a chosen
  // type, since that type has no button of its own in the bar.
  bool on = d->shown || strcmp(d->caption, "更多") != 0;
  canvas *pic = picture(GROUP, PAGE_GROUP, "more_btn");
  if (pic != nullptr) draw_pic(c, pic, all);
  if (on) {
    rect band{all.left + 2, all.top + 4, all.right - 2, all.bottom - 4};
    fill_canvas(c, kSelectedFill, &band);
  }
  text_line(c, on ? "14_white_center" : "14_gray_center", d->caption, all);
  return 0;
}

int32_t render_time_area_btn(widget *w, canvas *c, const rect *) {
  auto *d = static_cast<time_area_btn_data *>(get_widget_data(w));
  rect all = area_of(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  if (d == nullptr || d->page == nullptr) return 0;
  QueryResultPageFrame *f = &d->page->_filters;
  // Index 0 in both lists counts as no filter. The page's stored indexes are read and not the
  // window's copy, so a pending choice does not light the button before OK.
  bool on = d->shown || stored_index(f, 1) != 0 || stored_index(f, 2) != 0;
  if (on) {
    rect band{all.left + 2, all.top + 4, all.right - 2, all.bottom - 4};
    fill_canvas(c, kSelectedFill, &band);
  }
  text_line(c, on ? "14_white_center" : "14_gray_center", d->caption, all);
  return 0;
}

int32_t render_popup(widget *w, canvas *c, const rect *) {
  rect all = area_of(w);
  // Both popups share this painter and are told apart by id: the time/area window has its own, the
  // type window is created with id 0.
  canvas *bg = get_widget_id(w) == PAGE_CATEGORY_TIME_AREA_ID
                   ? picture(GROUP, PAGE_GROUP, "time_wnd", "bg")
                   : picture(GROUP, PAGE_GROUP, "type_wnd", "bg");
  if (bg != nullptr && bg->bmp != nullptr) {
    rect source{0, 0, bg->bmp->width, bg->bmp->height};
    blend_fill_canvas(c, bg, &all, &source, 255, BLEND_MODE_SRC_ALPHA_CHANNEL);
  } else {
    fill_canvas(c, 0xf0303438u, &all);
  }
  return 0;
}

int32_t render_window_caption(widget *w, canvas *c, const rect *) {
  rect all = area_of(w);
  char caption[256] = "";
  button_get_face(w, caption, sizeof caption);
  // "caption|English caption"
  char *bar = strchr(caption, '|');
  // Splits the local copy at the first bar; the button's own caption keeps its full text for the
  // next paint.
  if (bar != nullptr) *bar = '\0';
  text_line(c, "14_white_left_bold", caption, rect{0, 0, 120, all.bottom});
  if (bar != nullptr) text_line(c, "12_gray_left", bar + 1, rect{120, 0, all.right, all.bottom});
  return 0;
}

int32_t render_ok(widget *w, canvas *c, const rect *) {
  rect all = area_of(w);
  page_category *p = static_cast<page_category *>(get_widget_data(w));
  bool highlight = false;
  if (p != nullptr && p->_time_area_btn != nullptr) {
    auto *b = static_cast<time_area_btn_data *>(get_widget_data(p->_time_area_btn));
    // The button lights up when the window's copy differs from the page's choice, that is, when OK
    // would change something. This is why a row click repaints the whole window and not just the
    // rows.
    highlight =
        b != nullptr && movie_data_query_frame_same_selection(&b->filters, &p->_filters) == 0;
  }
  fill_canvas(c, highlight ? kSelectedFill : 0xff606468u, &all);
  text_line(c, "16_white_center", "确定", all);
  return 0;
}

int32_t render_view_mode(widget *w, canvas *c, const rect *) {
  page_category *p = static_cast<page_category *>(get_widget_data(w));
  rect all = area_of(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  if (p == nullptr) return 0;
  bool down = pressed(w);
  bool poster = p->_view_mode == 0;
  // The button shows the mode a click leads to, not the present one: in mode 0, the poster view,
  // it offers the list.
  const char *look = poster ? (down ? "list_down" : "list") : (down ? "poster_down" : "poster");
  draw_pic(c, picture(GROUP, PAGE_GROUP, "view_mode_btn", look), rect{0, 4, 24, 28});
  text_line(c, down ? "16_white_left" : "16_gray_left", poster ? "列表" : "海报",
            rect{28, 0, all.right, all.bottom});
  return 0;
}

int32_t render_style_btn(widget *w, canvas *c, const rect *) {
  page_category *p = static_cast<page_category *>(get_widget_data(w));
  rect all = area_of(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  if (p == nullptr) return 0;
  // As with the view-mode button, the picture names the style a click leads to. The text in the
  // branch below stands in when the picture is not found.
  canvas *pic = picture(GROUP, PAGE_GROUP, "filter_wnd",
                        p->_style == PAGE_CATEGORY_STYLE_SIMPLE ? "expand" : "simple");
  if (pic != nullptr) {
    draw_pic(c, pic, all);
  } else {
    text_line(c, "14_gray_center", p->_style == PAGE_CATEGORY_STYLE_SIMPLE ? "展开" : "收起", all);
  }
  return 0;
}

int32_t render_arrow(widget *w, canvas *c, const rect *) {
  rect all = area_of(w);
  int32_t id = get_widget_id(w);
  // Left arrows have the ids 3191 to 3193, one for each row; whatever else uses this painter is
  // drawn as a right arrow.
  bool left = id >= PAGE_CATEGORY_LEFT_ARROW_ID && id < PAGE_CATEGORY_LEFT_ARROW_ID + 3;
  canvas *pic = picture(GROUP, PAGE_GROUP, "filter_wnd", left ? "triangle_left1" : "triangle1");
  if (pic != nullptr) {
    draw_pic(c, pic, all);
  } else {
    fill_canvas(c, 0xff9a9a9au, &all);
  }
  return 0;
}

// ---- Widgets ----------------------------------------------------------------------------------

widget *make_button(int32_t id, widget *parent, const rect &r, render_handler paint, void *data,
                    const char *caption = "") {
  // On failure the data stays with the caller, who must free it. On success the widget only
  // carries the pointer, and a caller whose data is to be freed with the widget connects a destroy
  // handler itself.
  widget *b = create_button(id, parent, &r, 1, 0, caption);
  if (b == nullptr) return nullptr;
  set_widget_data(b, data);
  set_widget_render_handler(b, paint);
  return b;
}

// Declared ahead because make_choice connects it, while its body needs functions defined further
// down.
int32_t on_choice_click(widget *w, int32_t, void *, int32_t *);

// Makes one choice button with its record. A null result means that nothing was left behind;
// otherwise the record belongs to the widget and goes with it in on_choice_destroy.
widget *make_choice(int32_t id, widget *parent, const rect &r, page_category *p, int32_t group,
                    int32_t index, int32_t in_window) {
  auto *d = static_cast<choice_data *>(calloc(1, sizeof(choice_data)));
  if (d == nullptr) return nullptr;
  d->group = group;
  d->index = index;
  d->text = strdup(item_text(&p->_filters, group, index));
  d->page = p;
  d->in_window = in_window;
  if (d->text == nullptr) {
    free(d);
    return nullptr;
  }
  widget *b = make_button(id, parent, r, render_choice, d);
  if (b == nullptr) {
    // No destroy handler is connected yet at this point, so the text and the record have to be
    // freed by hand.
    free(d->text);
    free(d);
    return nullptr;
  }
  connect_event(b, EUI_EVENT_DESTROY, nullptr, on_choice_destroy, 0);
  connect_event(b, EUI_EVENT_CLICK, nullptr, on_choice_click, 0);
  // Time/area rows send no statistics of their own, as the OK button sends one code for the
  // window. For an order button at index 1 on tab 2 the code is 0x20000 + 0x20001f0 + 1 =
  // 0x20201f1.
  if (!in_window) click_stat(b, tab_code(p) + (group == 3 ? 0x20001f0 : 0x2000100) + index);
  return b;
}

void clear_bar(page_category *p) {
  // The popups go first, because their rows and close handlers look up records that belong to
  // buttons of the bar. They are windows of their own, so emptying the bar would not remove them.
  page_category_destroy_filter_windows(p);
  widget *bar = p->_filter_bar;
  if (bar == nullptr) return;
  // The first child is fetched anew on each pass, since destroying a widget takes its node out of
  // the list; an iterator kept across the call would be stale.
  while (get_sub_widget_count(bar) > 0)
    destroy_widget(static_cast<widget *>(LIST_VALUE(get_first_sub_widget(bar))));
  // The expanded style makes no more-types or time/area button, so these pointers must be null
  // after clearing. The show and update functions take null to mean that the button does not
  // exist.
  p->_page_count = nullptr;
  p->_more_types_btn = nullptr;
  p->_time_area_btn = nullptr;
}

void make_labels(page_category *p, int32_t group, const rect &cn, const rect &en) {
  const vstring &t = p->_filters.filter_text[group];
  const vstring &e = p->_filters.filter_text_en[group];
  // The type group's labels get ids of their own, while the year and area labels share id 0 and
  // cannot be looked up by it.
  widget *a = make_button(group == 0 ? PAGE_CATEGORY_TYPE_LABEL_ID : 0, p->_filter_bar, cn,
                          render_label, nullptr, t.data != nullptr ? t.data : "");
  widget *b = make_button(group == 0 ? PAGE_CATEGORY_TYPE_EN_LABEL_ID : 0, p->_filter_bar, en,
                          render_en_label, nullptr, e.data != nullptr ? e.data : "");
  // The labels are buttons only for the sake of their caption storage; disabling them keeps them
  // from acting as buttons.
  for (widget *w : {a, b})
    if (w != nullptr) set_widget_enable(w, 0);
}

int32_t on_view_mode_click(widget *w, int32_t, void *, int32_t *) {
  page_category *p = static_cast<page_category *>(get_widget_data(w));
  if (p == nullptr) return 0;
  int32_t mode = p->_view_mode == 0 ? 1 : 0;
  // The code names the mode being switched to, so mode 0 sends the code ending in 301 and mode 1
  // the one ending in 302.
  stat_click_proc(nullptr, tab_code(p) + (mode == 0 ? 0x2000301 : 0x2000302), 0, 0);
  page_category_set_view_mode(p, mode);
  repaint(w);
  return 0;
}

int32_t on_style_click(widget *w, int32_t, void *, int32_t *) {
  page_category *p = static_cast<page_category *>(get_widget_data(w));
  // Switching the style rebuilds the bar and destroys the clicked button, so neither w nor its
  // data may be touched after this call.
  if (p != nullptr) page_category_switch_style(p);
  return 0;
}

// The order buttons, the view-mode and style buttons and the page-count label.
void make_common(page_category *p, int32_t first_order, int32_t view_rect, int32_t style_rect,
                 int32_t count_rect) {
  rect r = app_main_table[first_order];
  for (int32_t i = 0; i < item_count(&p->_filters, 3); ++i) {
    make_choice(PAGE_CATEGORY_ORDER_BTN_ID + i, p->_filter_bar, r, p, 3, i, 0);
    // Neighbours overlap by one pixel, and only the first rectangle comes from the table. If the
    // first button ends at 168, the second spans 167 to 235.
    r.left = r.right - 1;
    r.right = r.left + 68;
  }
  // These buttons carry the page itself as data, so a destroy handler that frees the data must
  // never be connected to them.
  make_button(PAGE_CATEGORY_VIEW_MODE_ID, p->_filter_bar, app_main_table[view_rect],
              render_view_mode, p);
  if (widget *v = get_sub_widget_by_id(p->_filter_bar, PAGE_CATEGORY_VIEW_MODE_ID))
    connect_event(v, EUI_EVENT_CLICK, nullptr, on_view_mode_click, 0);
  widget *s = make_button(PAGE_CATEGORY_STYLE_BTN_ID, p->_filter_bar, app_main_table[style_rect],
                          render_style_btn, p);
  if (s != nullptr) connect_event(s, EUI_EVENT_CLICK, nullptr, on_style_click, 0);
  p->_page_count = make_button(PAGE_CATEGORY_PAGE_COUNT_ID, p->_filter_bar,
                               app_main_table[count_rect], render_page_count, nullptr);
  if (p->_page_count != nullptr) {
    set_widget_enable(p->_page_count, 0);
    // A rebuilt label starts with an empty caption, so the page numbers are written at once and do
    // not wait for the next list answer.
    page_category_update_page_count(p);
  }
}

// ---- Choices ----------------------------------------------------------------------------------

void repaint_bar(page_category *p) {
  repaint_tree(p->_filter_bar);
  // The type window is not a child of the bar, so repainting the bar's tree does not reach its
  // rows.
  if (p->_type_wnd != nullptr) repaint_tree(&p->_type_wnd->base);
}

// A choice in the bar (or the type window): the new selection asks for list page 1.
void choose(page_category *p, int32_t group, int32_t index) {
  QueryResultPageFrame *f = &p->_filters;
  int32_t *s = selected_flag(f, group, index);
  // Clicking the choice already in force does nothing, which saves a needless request and keeps
  // the list where it is.
  if (s == nullptr || *s != 0) return;
  // The flag and the stored index are both set before the list is requested, because the request
  // is made with this same frame.
  select_only(f, group, index);
  store_index(f, group, index);
  p->_saved._restored = 0;
  // The frame passed in is the page's own _filters, so the callee must allow its source and the
  // page's filters to be one record.
  page_category_change_movie_list(p, f, 1);
  if (group == 0 && p->_style == PAGE_CATEGORY_STYLE_SIMPLE) {
    // The caption is updated for types picked in the bar as well: picking one of the first six
    // puts the default word back on the button. The expanded style has neither this button nor its
    // window.
    page_category_update_more_type_btn(p);
    page_category_show_type_wnd(p, 0);
  }
  repaint_bar(p);
}

int32_t on_choice_click(widget *w, int32_t, void *, int32_t *) {
  auto *d = static_cast<choice_data *>(get_widget_data(w));
  if (d == nullptr || d->page == nullptr) return 0;
  page_category *p = d->page;
  // Type window rows come this way too, since they are made with in_window 0 and take effect
  // without an OK.
  if (!d->in_window) {
    choose(p, d->group, d->index);
    return 0;
  }
  // A row of the time/area window moves the flag in the window's own copy only.
  if (p->_time_area_btn == nullptr) return 0;
  auto *b = static_cast<time_area_btn_data *>(get_widget_data(p->_time_area_btn));
  if (b == nullptr) return 0;
  select_only(&b->filters, d->group, d->index);
  if (p->_time_area_wnd != nullptr) repaint_tree(&p->_time_area_wnd->base);
  return 0;
}

int32_t on_more_types_click(widget *w, int32_t, void *, int32_t *) {
  auto *d = static_cast<more_btn_data *>(get_widget_data(w));
  if (d == nullptr || d->page == nullptr) return 0;
  // The shown flag is reset by the close handler as well, so after the window closes in some other
  // way the next click opens it again.
  page_category_show_type_wnd(d->page, d->shown ? 0 : 1);
  return 0;
}

int32_t on_time_area_click(widget *w, int32_t, void *, int32_t *) {
  auto *d = static_cast<time_area_btn_data *>(get_widget_data(w));
  if (d == nullptr || d->page == nullptr) return 0;
  page_category_show_time_area_wnd(d->page, d->shown ? 0 : 1);
  return 0;
}

int32_t on_time_area_ok(widget *w, int32_t, void *, int32_t *) {
  page_category *p = static_cast<page_category *>(get_widget_data(w));
  if (p == nullptr || p->_time_area_btn == nullptr) return 0;
  auto *b = static_cast<time_area_btn_data *>(get_widget_data(p->_time_area_btn));
  if (b == nullptr) return 0;
  stat_click_proc(nullptr, tab_code(p) + 0x2000201, 0, 0);
  // A list without a selected entry yields 0 and so counts as its first entry.
  int32_t year = first_selected(&b->filters, 1), area = first_selected(&b->filters, 2);
  QueryResultPageFrame *f = &p->_filters;
  // A request goes out only if something changed. With year 0 and area 0 stored, picking year 3
  // and area 0 reloads the list, while OK on an untouched window just closes it.
  if (year != stored_index(f, 1) || area != stored_index(f, 2)) {
    select_only(f, 1, year);
    select_only(f, 2, area);
    store_index(f, 1, year);
    store_index(f, 2, area);
    p->_saved._restored = 0;
    page_category_change_movie_list(p, f, 1);
    page_category_update_time_area_btn(p);
  }
  // This must come last: on_time_area_close copies the page's filters over the window's copy, so
  // the new year and area have to be in the page by then.
  page_category_show_time_area_wnd(p, 0);
  return 0;
}

// Closing the time/area window without OK puts the window's copy back to the page's choice.
int32_t on_time_area_close(widget *w, int32_t, void *, int32_t *) {
  page_category *p = static_cast<page_category *>(get_widget_data(w));
  // The button can be gone before its window; its destroy handler has then set this pointer to
  // null and there is no record left to reset.
  if (p == nullptr || p->_time_area_btn == nullptr) return 0;
  auto *b = static_cast<time_area_btn_data *>(get_widget_data(p->_time_area_btn));
  if (b == nullptr) return 0;
  movie_data_query_frame_copy(&b->filters, &p->_filters);
  b->shown = 0;
  page_category_update_time_area_btn(p);
  return 0;
}

int32_t on_type_wnd_close(widget *w, int32_t, void *, int32_t *) {
  page_category *p = static_cast<page_category *>(get_widget_data(w));
  if (p == nullptr || p->_more_types_btn == nullptr) return 0;
  auto *d = static_cast<more_btn_data *>(get_widget_data(p->_more_types_btn));
  // Without this reset the button would stay highlighted, and its next click would try to close a
  // window that is already closed.
  if (d != nullptr) d->shown = 0;
  repaint(p->_more_types_btn);
  return 0;
}

// ---- Simple style's windows -------------------------------------------------------------------

window *make_popup(int32_t id, const rect &at, page_category *p, event_handler on_close) {
  // The window is returned hidden from the user's point of view until a show function is called.
  // The page keeps the pointer and has to release it through page_category_destroy_filter_windows.
  window *win = create_window(id, &at, 0, WIDGET_ATTR_TOP_LAYERED);
  if (win == nullptr) return nullptr;
  set_widget_data(&win->base, p);
  set_window_render_handler(win, render_popup);
  connect_event(&win->base, EUI_EVENT_CLOSE, nullptr, on_close, 0);
  return win;
}

// Holds the types from index 6 on, as the first six have buttons in the bar. It is called only
// when there are more than six, so it has at least one row.
void make_type_window(page_category *p) {
  int32_t count = item_count(&p->_filters, 0);
  rect at = app_main_table[115];
  rect row = app_main_table[119];
  int32_t step = rect_height(&row) + 2;
  // The height follows the number of rows. With a top margin of 8, rows 26 high and 10 types, the
  // step is 28 and the height 8 * 2 + 28 * 4 = 128; the last row ends at 118.
  at.bottom = at.top + row.top * 2 + step * (count - 6);
  p->_type_wnd = make_popup(0, at, p, on_type_wnd_close);
  if (p->_type_wnd == nullptr) return;
  for (int32_t i = 6; i < count; ++i) {
    rect r{row.left, row.top + step * (i - 6), row.right, row.bottom + step * (i - 6)};
    // The id and the record keep the index in the full type list and not the row's place in the
    // window, so choose can use it unchanged.
    make_choice(PAGE_CATEGORY_TYPE_ROW_ID + i, &p->_type_wnd->base, r, p, 0, i, 0);
  }
}

void make_time_area_window(page_category *p, time_area_btn_data *b) {
  rect at = app_main_table[125];
  p->_time_area_wnd = make_popup(PAGE_CATEGORY_TIME_AREA_ID, at, p, on_time_area_close);
  if (p->_time_area_wnd == nullptr) return;
  widget *base = &p->_time_area_wnd->base;
  // Used as a divisor below, so this table entry must be at least 62 wide. A width of 440 gives 7
  // columns.
  const int32_t columns = rect_width(&app_main_table[126]) / 62;
  int32_t y = 10;
  for (int32_t group : {1, 2}) {
    char caption[256];
    // The two names are joined by a bar for render_window_caption to split again. A missing name
    // becomes an empty string, since a null must not reach %s.
    snprintf(
        caption, sizeof caption, "%s|%s",
        p->_filters.filter_text[group].data != nullptr ? p->_filters.filter_text[group].data : "",
        p->_filters.filter_text_en[group].data != nullptr ? p->_filters.filter_text_en[group].data
                                                          : "");
    widget *label =
        make_button(0, base, rect{20, y, 460, y + 24}, render_window_caption, nullptr, caption);
    if (label != nullptr) set_widget_enable(label, 0);
    y += 28;
    int32_t n = item_count(&p->_filters, group);
    for (int32_t i = 0; i < n; ++i) {
      // Cells are 58 by 32 on a grid of 62 by 36, which leaves gaps of 4. With 7 columns, entry 8
      // sits in column 1 of row 1, at left 82 and 36 below the first row.
      int32_t left = 20 + (i % columns) * 62, top = y + (i / columns) * 36;
      make_choice((group == 1 ? PAGE_CATEGORY_YEAR_ROW_ID : PAGE_CATEGORY_AREA_ROW_ID) + i, base,
                  rect{left, top, left + 58, top + 32}, p, group, i, 1);
    }
    // Rounds the number of rows up: 15 entries in 7 columns take 3 rows, so y moves by 108 and a
    // gap of 10. An empty list adds just the gap.
    y += ((n + columns - 1) / columns) * 36 + 10;
  }
  rect ok{rect_width(&at) - 110, y, rect_width(&at) - 20, y + 40};
  widget *button = make_button(PAGE_CATEGORY_TIME_AREA_OK_ID, base, ok, render_ok, p);
  if (button != nullptr) connect_event(button, EUI_EVENT_CLICK, nullptr, on_time_area_ok, 0);
  // The needed height is known only after both lists are laid out, so the table's bottom edge is
  // provisional. The OK button's bottom is relative to the window and is therefore added to the
  // window's top.
  at.bottom = at.top + ok.bottom + 14;
  set_window_rect(p->_time_area_wnd, &at);
  (void)b;
}

// ---- Expanded style's rows --------------------------------------------------------------------

const int32_t kRowRect[3] = {109, 120, 121};    // type, year, area rows
const int32_t kFirstRect[3] = {108, 122, 123};  // their first choices

void on_row_scroll(widget *row) {
  // The row borrows the page as its data; it is set before the scroll callback is connected, so
  // the callback can find it.
  page_category *p = static_cast<page_category *>(get_widget_data(row));
  if (p != nullptr) page_category_expand_check_right_btn_show(&p->_filters, p->_filter_bar);
}

void make_row(page_category *p, int32_t group) {
  int32_t n = item_count(&p->_filters, group);
  rect first = app_main_table[kFirstRect[group]];
  rect area = app_main_table[kRowRect[group]];
  // Captions in front of the row.
  rect cn{20, first.top, 110, first.top + 22}, en{20, first.top + 22, 110, first.bottom};
  make_labels(p, group, cn, en);
  // Entry 0 is placed outside the scrolling container, so it stays visible however far the row is
  // scrolled. The loop below starts at 1 for this reason.
  if (n > 0) make_choice(PAGE_CATEGORY_ROW_FIRST_ID + group, p->_filter_bar, first, p, group, 0, 0);
  widget *row = create_container(PAGE_CATEGORY_ROW_ID + group, p->_filter_bar, &area, 0, 1);
  // Without the container the captions and the first choice remain, but the row gets no further
  // choices and no arrows.
  if (row == nullptr) return;
  set_widget_data(row, p);
  set_container_always_bounce_horizontal(row, 1);
  set_container_proc_did_scroll(row, on_row_scroll);
  textenv *env = font("14_gray_center");
  int32_t x = 0, height = rect_height(&area);
  for (int32_t i = 1; i < n; ++i) {
    const char *t = item_text(&p->_filters, group, i);
    eui_size size{0, 0};
    if (env != nullptr) get_single_line_text_extent(env, t, int32_t(strlen(t)), &size);
    // Each choice is as wide as its text plus 26 pixels of padding: a text of 28 gives 54. If the
    // font is missing the extent stays 0 and the button is 26 wide.
    int32_t width = size.width + 26;
    make_choice(PAGE_CATEGORY_CHOICE_ID + i, row, rect{x, 0, x + width, height}, p, group, i, 0);
    x += width;
  }
  // The content is exactly as wide as the choices laid out. The arrow check later compares this
  // width with the visible width, so it must be set before that check runs.
  rect content{0, 0, x, height};
  set_container_rect(row, &content);
  int32_t mid = (area.top + area.bottom) / 2;
  // Both arrows are 46 wide and 30 high and straddle an edge of the row, 13 pixels outside and 33
  // inside. For a row starting at 100 the left one spans 87 to 133.
  rect left{area.left - 13, mid - 15, area.left + 33, mid + 15};
  rect right{area.right - 33, mid - 15, area.right + 13, mid + 15};
  for (auto [id, r] : {std::pair{PAGE_CATEGORY_LEFT_ARROW_ID + group, left},
                       std::pair{PAGE_CATEGORY_RIGHT_ARROW_ID + group, right}}) {
    widget *a = create_widget(id, p->_filter_bar, &r, 0, 0, WIDGET_TYPE_PLAIN);
    if (a != nullptr) set_widget_render_handler(a, render_arrow);
  }
}

}  // namespace

// ---- Public calls -----------------------------------------------------------------------------

int32_t page_category_simple_expand_style_simple(page_category *p) {
  if (p == nullptr || p->_filter_bar == nullptr) return PAGE_CATEGORY_ERR_NULL;
  clear_bar(p);
  make_labels(p, 0, app_main_table[104], app_main_table[106]);
  int32_t types = item_count(&p->_filters, 0);
  rect r = app_main_table[105];
  for (int32_t i = 0; i < types && i < 6; ++i) {
    if (i > 0) {
      // The separator takes up the space before the button, so types repeat every 58 + 22 = 80
      // pixels. With the first at 100, the separator spans 158 to 180 and the second button starts
      // at 180.
      rect sep{r.left, r.top, r.left + 22, r.bottom};
      widget *line = create_widget(0, p->_filter_bar, &sep, 1, 0, WIDGET_TYPE_PLAIN);
      if (line != nullptr) set_widget_render_handler(line, render_separator);
      r.left += 22;
      r.right += 22;
    }
    make_choice(PAGE_CATEGORY_TYPE_BTN_ID + i, p->_filter_bar, r, p, 0, i, 0);
    r.left += 58;
    r.right += 58;
  }
  if (types > 6) {
    auto *d = static_cast<more_btn_data *>(calloc(1, sizeof(more_btn_data)));
    if (d != nullptr) {
      d->page = p;
      snprintf(d->caption, sizeof d->caption, "更多");
      p->_more_types_btn = make_button(PAGE_CATEGORY_MORE_TYPES_ID, p->_filter_bar,
                                       app_main_table[113], render_more_btn, d);
      // The button was not made, so no destroy handler will free its record and it has to be freed
      // here.
      if (p->_more_types_btn == nullptr) {
        free(d);
      } else {
        connect_event(p->_more_types_btn, EUI_EVENT_DESTROY, nullptr, on_plain_destroy, 0);
        connect_event(p->_more_types_btn, EUI_EVENT_CLICK, nullptr, on_more_types_click, 0);
        make_type_window(p);
        // A type from index 6 on may already be selected when the bar is built, for instance after
        // a change of style, and the caption must then name it.
        page_category_update_more_type_btn(p);
      }
    }
  }
  // The button stands for both lists, so it is left out if either of them is empty.
  if (item_count(&p->_filters, 1) > 0 && item_count(&p->_filters, 2) > 0) {
    auto *b = static_cast<time_area_btn_data *>(calloc(1, sizeof(time_area_btn_data)));
    if (b != nullptr) {
      b->page = p;
      // A separate copy, so that clicks in the window cannot alter the page's filters before OK.
      // Until the destroy handler is connected, the failure path has to clean it.
      movie_data_query_frame_copy(&b->filters, &p->_filters);
      p->_time_area_btn = make_button(PAGE_CATEGORY_TIME_AREA_ID, p->_filter_bar,
                                      app_main_table[112], render_time_area_btn, b);
      if (p->_time_area_btn == nullptr) {
        movie_data_query_frame_clean(&b->filters);
        free(b);
      } else {
        connect_event(p->_time_area_btn, EUI_EVENT_DESTROY, nullptr, on_time_area_btn_destroy, 0);
        connect_event(p->_time_area_btn, EUI_EVENT_CLICK, nullptr, on_time_area_click, 0);
        make_time_area_window(p, b);
        page_category_update_time_area_btn(p);
      }
    }
  }
  make_common(p, 136, 141, 144, 110);
  repaint_tree(p->_filter_bar);
  return 0;
}

int32_t page_category_simple_expand_style_expand(page_category *p) {
  if (p == nullptr || p->_filter_bar == nullptr) return PAGE_CATEGORY_ERR_NULL;
  clear_bar(p);
  for (int32_t group = 0; group < QUERY_FILTER_GROUPS; ++group) make_row(p, group);
  make_common(p, 137, 138, 145, 111);
  // The arrows depend on the rows' content widths, so this has to follow make_row.
  page_category_expand_check_right_btn_show(&p->_filters, p->_filter_bar);
  repaint_tree(p->_filter_bar);
  return 0;
}

// Keeps the scroll offsets in the page's filters, where they outlast the row widgets. It has to
// run before clear_bar, which destroys the rows.
int32_t page_category_simple_expand_offset_backup(page_category *p) {
  if (p == nullptr || p->_filter_bar == nullptr) return PAGE_CATEGORY_ERR_NULL;
  for (int32_t g = 0; g < QUERY_FILTER_GROUPS; ++g) {
    widget *row = get_sub_widget_by_id(p->_filter_bar, PAGE_CATEGORY_ROW_ID + g);
    // In the simple style the rows do not exist; skipping them leaves the offsets saved earlier
    // untouched.
    if (row == nullptr) continue;
    eui_point offset{0, 0};
    get_container_content_offset(row, &offset);
    p->_filters.filters[g].content_x = offset.x;
    p->_filters.filters[g].content_y = offset.y;
  }
  return 0;
}

int32_t page_category_simple_expand_offset_restore(page_category *p) {
  if (p == nullptr || p->_filter_bar == nullptr) return PAGE_CATEGORY_ERR_NULL;
  for (int32_t g = 0; g < QUERY_FILTER_GROUPS; ++g) {
    widget *row = get_sub_widget_by_id(p->_filter_bar, PAGE_CATEGORY_ROW_ID + g);
    if (row == nullptr) continue;
    eui_point offset{p->_filters.filters[g].content_x, p->_filters.filters[g].content_y};
    set_container_content_offset(row, &offset, 0);
  }
  // The arrows were set for the offset the rows were built with, so they are checked again after
  // the rows have moved.
  page_category_expand_check_right_btn_show(&p->_filters, p->_filter_bar);
  return 0;
}

int32_t page_category_update_more_type_btn(page_category *p) {
  if (p == nullptr) return PAGE_CATEGORY_ERR_NULL;
  // A return of -1 means there is no button to update, which is normal in the expanded style or
  // with six types or fewer; it is kept apart from the code for a null page.
  if (p->_more_types_btn == nullptr || item_count(&p->_filters, 0) <= 6) return -1;
  auto *d = static_cast<more_btn_data *>(get_widget_data(p->_more_types_btn));
  if (d == nullptr) return -1;
  int32_t index = first_selected(&p->_filters, 0);
  int32_t *s = selected_flag(&p->_filters, 0, index);
  // With type 7 selected the button shows that type's text; with type 2 it shows the default word,
  // because that type's own button in the bar is highlighted.
  if (index >= 6 && s != nullptr && *s) {
    snprintf(d->caption, sizeof d->caption, "%s", item_text(&p->_filters, 0, index));
  } else {
    snprintf(d->caption, sizeof d->caption, "更多");
  }
  repaint(p->_more_types_btn);
  return 0;
}

int32_t page_category_update_time_area_btn(page_category *p) {
  if (p == nullptr) return PAGE_CATEGORY_ERR_NULL;
  if (p->_time_area_btn == nullptr) return -1;
  auto *b = static_cast<time_area_btn_data *>(get_widget_data(p->_time_area_btn));
  if (b == nullptr) return -1;
  // If either list is empty the previous caption stays. Otherwise it reads year/area, taking the
  // first entry of a list in which nothing is selected.
  if (item_count(&p->_filters, 1) > 0 && item_count(&p->_filters, 2) > 0)
    snprintf(b->caption, sizeof b->caption, "%s/%s",
             item_text(&p->_filters, 1, first_selected(&p->_filters, 1)),
             item_text(&p->_filters, 2, first_selected(&p->_filters, 2)));
  repaint(p->_time_area_btn);
  return 0;
}

int32_t page_category_show_time_area_wnd(page_category *p, int32_t flag) {
  if (p == nullptr) return PAGE_CATEGORY_ERR_NULL;
  if (p->_time_area_btn == nullptr || p->_time_area_wnd == nullptr) return 0;
  auto *b = static_cast<time_area_btn_data *>(get_widget_data(p->_time_area_btn));
  if (b == nullptr) return 0;
  if (flag) {
    b->shown = 1;
    // The copy is refreshed on each opening, so the window starts from the choice in force and not
    // from an abandoned one. This must precede the repaint, which reads it.
    movie_data_query_frame_copy(&b->filters, &p->_filters);
    repaint_tree(&p->_time_area_wnd->base);
    window *owner = reinterpret_cast<window *>(get_owner_window(p->_parent));
    if (owner != nullptr) show_tooltip_window(p->_time_area_wnd, owner);
  } else {
    b->shown = 0;
    // A window that is not visible is left alone, so a call to hide it is harmless when it is
    // already closed.
    if (is_widget_visible(&p->_time_area_wnd->base)) close_window(p->_time_area_wnd);
  }
  repaint(p->_time_area_btn);
  return 0;
}

int32_t page_category_show_type_wnd(page_category *p, int32_t flag) {
  if (p == nullptr) return PAGE_CATEGORY_ERR_NULL;
  if (p->_more_types_btn == nullptr || p->_type_wnd == nullptr) return 0;
  auto *d = static_cast<more_btn_data *>(get_widget_data(p->_more_types_btn));
  if (d == nullptr) return 0;
  if (flag) {
    d->shown = 1;
    repaint_tree(&p->_type_wnd->base);
    window *owner = reinterpret_cast<window *>(get_owner_window(p->_parent));
    if (owner != nullptr) show_tooltip_window(p->_type_wnd, owner);
  } else {
    d->shown = 0;
    // choose calls this for each type picked in the simple style, mostly with the window closed,
    // so the visibility test is needed.
    if (is_widget_visible(&p->_type_wnd->base)) close_window(p->_type_wnd);
  }
  repaint(p->_more_types_btn);
  return 0;
}

int32_t page_category_expand_check_right_btn_show(QueryResultPageFrame *, widget *bar) {
  if (bar == nullptr) return -1;
  for (int32_t g = 0; g < QUERY_FILTER_GROUPS; ++g) {
    widget *row = get_sub_widget_by_id(bar, PAGE_CATEGORY_ROW_ID + g);
    widget *left = get_sub_widget_by_id(bar, PAGE_CATEGORY_LEFT_ARROW_ID + g);
    widget *right = get_sub_widget_by_id(bar, PAGE_CATEGORY_RIGHT_ARROW_ID + g);
    // A bar in the simple style has no rows, so nothing is changed there.
    if (row == nullptr) continue;
    eui_point offset{0, 0};
    get_container_content_offset(row, &offset);
    eui_size content{0, 0};
    get_container_size(row, &content);
    eui_size view{0, 0};
    get_widget_size(row, &view);
    // The left arrow appears from an offset of 6 on; up to 5, and for negative offsets while the
    // row bounces, it stays hidden.
    if (left != nullptr) set_widget_visible(left, offset.x > 5 ? 1 : 0);
    // The right arrow shows while content remains beyond the visible part. With 900 of content in
    // a view of 600, it shows at offset 299 and is hidden from 300 on.
    if (right != nullptr) set_widget_visible(right, content.width - offset.x > view.width ? 1 : 0);
  }
  return 0;
}

int32_t page_category_switch_style(page_category *p) {
  if (p == nullptr || p->_filter_bar == nullptr) return -1;
  bool empty_shown = p->_empty != nullptr && is_widget_visible(p->_empty);
  // Switching is refused with -1 while the page shows neither a list nor the empty message.
  if (p->_list == nullptr && !empty_shown) return -1;
  if (p->_style == PAGE_CATEGORY_STYLE_SIMPLE) {
    p->_style = PAGE_CATEGORY_STYLE_EXPANDED;
    set_widget_rect(p->_filter_bar, &app_main_table[100]);
    page_category_simple_expand_style_expand(p);
    // The offsets can be applied only once the rows exist, so this follows the rebuild.
    page_category_simple_expand_offset_restore(p);
    if (p->_list != nullptr) set_widget_rect(p->_list, &app_main_table[147]);
  } else {
    // Must come before the rebuild in the simple style, since that destroys the rows whose offsets
    // are read here.
    page_category_simple_expand_offset_backup(p);
    p->_style = PAGE_CATEGORY_STYLE_SIMPLE;
    set_widget_rect(p->_filter_bar, &app_main_table[99]);
    page_category_simple_expand_style_simple(p);
    if (p->_list != nullptr) set_widget_rect(p->_list, &app_main_table[143]);
  }
  page_category_set_zoom_type_to_vzm(p->_style);
  repaint(p->_page);
  return 0;
}

void page_category_update_page_count(page_category *p) {
  // The label exists only while the bar is built, so a call at any other time is ignored;
  // make_common calls again once the label is there.
  if (p == nullptr || p->_page_count == nullptr) return;
  char caption[64];
  snprintf(caption, sizeof caption, "%d/%d", int(p->_movies.current_page),
           int(p->_movies.total_page));
  button_set_face(p->_page_count, caption);
  repaint(p->_page_count);
}

void page_category_destroy_filter_windows(page_category *p) {
  if (p == nullptr) return;
  if (p->_type_wnd != nullptr) {
    window *w = p->_type_wnd;
    // The pointer is cleared before the window is destroyed, so handlers that run during the
    // destruction find null in the page and not a window that is going away.
    p->_type_wnd = nullptr;
    destroy_window(w);
  }
  if (p->_time_area_wnd != nullptr) {
    window *w = p->_time_area_wnd;
    p->_time_area_wnd = nullptr;
    destroy_window(w);
  }
}
