// Tab pages (type 277): one of several bodies shown at a time under a line of titles. Each tab
// is a pair of plain widgets that the tab page makes: a title (id 0x11500001) in the title line
// and a body (id 0x11500002) in the tab page; the application puts its widgets into the bodies
// and usually gives the titles render handlers of its own. Selecting a tab hides every other
// body, selects its title (select_widget) and, when the titles do not fit, moves them so that the
// selected one shows. A title's button-down posts 16777345 (EUI_EVENT_TAB_TITLE_CLICK) to the tab
// page before the selection changes, so that screens can follow it.
//
// Title line styles (attribute bits at creation):
//   0x10  centred: no arrows; the selected title is kept in the middle when the titles overflow;
//   0x100 stacked: titles one below the other, never moved;
//   neither: arrow style: two 20 x 20 arrows step through titles that do not fit.
// 0x80 asks for sliding bodies (this platform's animation service makes none); 0x20 marks a
// title line given by the caller (create_tabpage_with_titles): the bodies then fill the page.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

#include "canvas/canvas.h"
#include "common/list.h"
#include "eui/eui_module.h"
#include "widget/widget.h"

#define TABPAGE_STYLE_CENTRED 0x10u
#define TABPAGE_STYLE_CALLER_TITLES 0x20u
#define TABPAGE_STYLE_ANIMATED 0x80u
#define TABPAGE_STYLE_STACKED 0x100u

#define TABPAGE_TITLE_ID 0x11500001
#define TABPAGE_BODY_ID 0x11500002
#define TABPAGE_TITLE_HEIGHT 20
#define TABPAGE_ARROW_SIZE 20
// Points per byte of a title text when the tab is added without a size.
#define TABPAGE_TITLE_POINTS_PER_BYTE 7

#define TABPAGE_TITLE_SELECTED_FILL 0xFFC8C8C8u
#define TABPAGE_TITLE_FILL 0xFF969696u
#define TABPAGE_ARROW_COLOR 0xFF121212u

struct TABPAGE_ITEM {
  widget *title;
  widget *body;
  ui_animation *enter_from_right;
  ui_animation *enter_from_left;
  char *title_text;  // owned copy, or NULL
};

struct TABPAGE {
  widget base;
  widget *title_line;
  widget *left_arrow;   // arrow style only
  widget *right_arrow;  // arrow style only
  canvas *separator;    // drawn between titles; never set, so it counts as 0 x 0
  LIST tabs;            // TABPAGE_ITEM *, in title order
  uint32_t style;
  TABPAGE_ITEM *current;
};

// The tab page and its title line (0, 0, width, 20); in the arrow style also the two arrows,
// hidden. NULL when memory runs out.
widget *create_tabpage(int32_t id, widget *parent, const rect *r, int32_t visible,
                       uint32_t attributes);
// The same with the caller's widget as the title line (its render handler is replaced and its
// data set to the tab page); no arrows; style 0x20.
widget *create_tabpage_with_titles(int32_t id, widget *parent, const rect *r, int32_t visible,
                                   uint32_t attributes, widget *title_line);
// Adds a tab and shows it; its body, or NULL. The size (points) may be NULL except for stacked
// titles.
widget *tabpage_create_new_page(widget *tabpage, const char *title, const eui_size *size);
// Shows the tab at index; out of range, every body is hidden. 1 for NULL, else 0.
int32_t tabpage_set_item_visible(widget *tabpage, int32_t index);
widget *tabpage_get_visible_body(widget *tabpage);
// -1 when no tab is shown.
int32_t tabpage_get_visible_body_index(widget *tabpage);
// 1 when there is no such tab.
int32_t tabpage_set_title_render(widget *tabpage, int32_t index, render_handler handler);
