// The category page: the channel page of the main window for a main-frame tab of page type 1
// or 2. It fetches the channel's filter frame, builds the filter bar above the film list, then
// fetches one page of the channel's film list for the chosen filters and builds the list in
// batches of at most 60 cells (the list view raises 1580 for the next batch as its last built
// row comes within a screen of the visible area), with posters loaded through a poster queue.
// Pulling the list past its first or last row turns the server's list pages. When the channel
// is left, the page saves its filters, view mode, page number and scroll position into the
// channel's state and shows the same place again when the channel comes back.
//
// The filter bar (simple style: one row of type buttons with a more-types window and a
// time/area window; expanded style: three horizontally scrolling rows) is built by
// page_category_filter.cpp on the same record.
//
// Threads: UI thread only; the data service's answers and the poster queue's callbacks arrive
// there. The stored poster files are decoded and stretched on the poster decoding worker
// (poster_decode.h), whose answers come to the cells as posted events.
#pragma once
#include <cstdint>

#include "app_main_poster.h"
#include "app_main_wnd.h"
#include "movie_data.h"

struct widget;
struct window;
struct canvas;

#define PAGE_CATEGORY_ERR_NULL 1624
#define PAGE_CATEGORY_BATCH 60
#define PAGE_CATEGORY_EMPTY_TEXT "暂无符合条件的影片!"
#define PAGE_CATEGORY_STYLE_SETTING "page_20120104_type"
#define PAGE_CATEGORY_STYLE_SIMPLE 1
#define PAGE_CATEGORY_STYLE_EXPANDED 0

// Events of the page widget and the list view.
#define PAGE_CATEGORY_EVENT_SWITCH_PAGE 1282  // page widget: param = the list page number
#define PAGE_CATEGORY_EVENT_NEXT_BATCH 1580   // list view: build the next batch
#define PAGE_CATEGORY_EVENT_REFRESH_POSTER 1281

// Widget ids (the page widget and the filter bar in the parent; the rest inside them).
#define PAGE_CATEGORY_PAGE_ID 1
#define PAGE_CATEGORY_BAR_ID 1
#define PAGE_CATEGORY_LIST_ID 31
#define PAGE_CATEGORY_LOADING_ID 32
#define PAGE_CATEGORY_EMPTY_ID 33
#define PAGE_CATEGORY_GO_TOP_ID 34
#define PAGE_CATEGORY_VIEW_MODE_ID 14
#define PAGE_CATEGORY_STYLE_BTN_ID 15
#define PAGE_CATEGORY_PAGE_COUNT_ID 16
#define PAGE_CATEGORY_TYPE_LABEL_ID 17
#define PAGE_CATEGORY_TYPE_EN_LABEL_ID 18
#define PAGE_CATEGORY_TYPE_BTN_ID 200   // + index (simple style)
#define PAGE_CATEGORY_ORDER_BTN_ID 250  // + index
#define PAGE_CATEGORY_MORE_TYPES_ID 300
#define PAGE_CATEGORY_TIME_AREA_ID 301
#define PAGE_CATEGORY_TIME_AREA_OK_ID 302
#define PAGE_CATEGORY_TYPE_ROW_ID 400  // + index, in the type window
#define PAGE_CATEGORY_YEAR_ROW_ID 500  // + index, in the time/area window
#define PAGE_CATEGORY_AREA_ROW_ID 700  // + index, in the time/area window
#define PAGE_CATEGORY_ROW_ID 1191      // + group row (0 type, 1 year, 2 area), expanded style
#define PAGE_CATEGORY_ROW_FIRST_ID 91191
#define PAGE_CATEGORY_LEFT_ARROW_ID 3191
#define PAGE_CATEGORY_RIGHT_ARROW_ID 2191
#define PAGE_CATEGORY_CHOICE_ID 1000  // + index, inside an expanded row

struct page_category {
  widget *_parent;
  int32_t _tab_index;
  widget *_page;
  int32_t _style;  // PAGE_CATEGORY_STYLE_*
  widget *_filter_bar;
  widget *_go_top;
  widget *_loading;
  widget *_time_area_btn;
  window *_time_area_wnd;
  widget *_more_types_btn;
  window *_type_wnd;
  widget *_page_count;
  widget *_empty;
  widget *_list;
  app_main_poster *_posters;
  int32_t _view_mode;
  int32_t _frame_loaded;
  QueryResultPageFrame _filters;  // owned copy
  category_channel_state _saved;  // its filters: an owned copy
  MovieList _movies;
  int32_t _built;
  int32_t _painted;
  int32_t _refresh_posters;
  int32_t _retries;
};

// One film cell's record, freed with the cell.
struct page_category_cell {
  int32_t movie_id;
  int32_t is_finished;
  int32_t movie_type;
  char *version_info;
  char *title;
  char *single_intro;
  char *intro;
  int32_t year;
  char *score;
  char *director;
  char *artist;
  int32_t action;  // 0 the detail page, 1 url_action in the in-app web page
  char *url_action;
  int32_t pay_type;
  int32_t watched;
  canvas *poster;
  char *poster_path;
  uint64_t poster_serial;  // of the last decode of the poster file asked for
  int32_t poster_pending;  // that decode's answer has not come yet
  int32_t landscape;  // the list's picture mode is 1
  page_category *page;
};

int32_t page_category_create(page_category **out);
int32_t page_category_destroy(page_category *page);
int32_t page_category_activate(page_category *page, category_channel_state *state);
int32_t page_category_inactivate(page_category *page, category_channel_state *state);
int32_t page_category_change_movie_list(page_category *page, const QueryResultPageFrame *filters,
                                        int32_t page_number);
int32_t page_category_switch_movie_list_page(page_category *page, int32_t page_number);
int32_t page_category_set_view_mode(page_category *page, int32_t mode);
int32_t page_category_get_view_mode(page_category *page);
widget *page_category_get_listviewex(page_category *page);
int32_t page_category_get_filters(page_category *page, QueryResultPageFrame *out);
int32_t page_category_get_page_index(page_category *page);
int32_t page_category_get_listview_offset(page_category *page, int32_t *x, int32_t *y);
// Clears the watched marks of the category page the main window shows.
int32_t _page_category_movie_list_update(void);
int32_t page_category_get_zoom_type_from_vzm(void);
int32_t page_category_set_zoom_type_to_vzm(int32_t style);

// The filter bar (page_category_filter.cpp).
int32_t page_category_simple_expand_style_simple(page_category *page);
int32_t page_category_simple_expand_style_expand(page_category *page);
int32_t page_category_simple_expand_offset_backup(page_category *page);
int32_t page_category_simple_expand_offset_restore(page_category *page);
int32_t page_category_update_more_type_btn(page_category *page);
int32_t page_category_update_time_area_btn(page_category *page);
int32_t page_category_show_time_area_wnd(page_category *page, int32_t flag);
int32_t page_category_show_type_wnd(page_category *page, int32_t flag);
int32_t page_category_expand_check_right_btn_show(QueryResultPageFrame *filters, widget *bar);
// Rebuilds the bar in the other style and moves the list (the style button's click).
int32_t page_category_switch_style(page_category *page);
// Writes the page-count label's text.
void page_category_update_page_count(page_category *page);
// Destroys the bar's popup windows (the page is torn down).
void page_category_destroy_filter_windows(page_category *page);

// The category rows of the main layout table.
void page_category_init_table(void);
// Registers the page as the main window's category channel page.
// Registers the page as the main window's category channel page unless another page was
// registered first (it stays registered after the client quits: the browse module tears its
// page down after the modules were disconnected).
void page_category_register(void);
// The application's tooltip window of a cell title, or null.
window *page_category_get_tooltip(void);
