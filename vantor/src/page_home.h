// The home page, the main window's channel page of type 0: a carousel of big posters turning
// every 5 s (swiped by hand, wrapping through a copy at each end), a dark strip with the current
// poster's title, version text, short introduction and one dot per poster, and a row of
// recommendation buttons that each show a horizontally scrolling list of films or open a link.
// Promoted advertisements take places in the carousel and in the lists; their displays and
// clicks are reported (ad_report.h).
//
// Data: the home page advertisements, then the home page frame (catalogue data service).
//
// Threads: UI thread only.
#pragma once
#include <cstdint>
#include <vector>

#include "app_main_poster.h"
#include "movie_data.h"
#include "page_paint.h"
#include "poster_decode.h"
#include "shell/app_main_param_data.h"

struct widget;
struct canvas;

#define PAGE_HOME_TIMER 1212
#define PAGE_HOME_TURN_MS 5000
#define PAGE_HOME_THRESHOLD 50
#define PAGE_HOME_COLOR 0xffe7e7e7u

// Widget ids (children of the page widget).
#define PH_PAGE_ID 7000
#define PH_LOADING_ID 7001
#define PH_CAROUSEL_ID 7010
#define PH_CAROUSEL_ITEM_ID 7100  // + widget position (0 the copy of the last item)
#define PH_STRIP_ID 7020
#define PH_TAB_PAGE_ID 7030
#define PH_RMD_BUTTON_ID 7200  // + position in the frame's recommendation lists
#define PH_RMD_BODY_ID 7300    // + tab position
#define PH_SEPARATOR_ID 7400
#define PH_NAV_LEFT_ID 7500
#define PH_NAV_RIGHT_ID 7501

struct page_home;

struct page_home_big_poster_item {
  int32_t rmd_index;
  int32_t movie_id;  // an advertisement's ad_id
  char *title;
  char *intro;
  char *version;
  int32_t painted;
  int32_t loaded;
  char path[1024];
  page_home *page;
  int32_t action;
  vstring url;
  vstring ch_title;
  vstring en_title;
  int32_t is_ad;
  int32_t ad_id;
  vstring ad_click_url;
  async_picture shown;  // the poster at the carousel's size, decoded once off the UI thread
};

struct page_home_carousel {
  int32_t width;
  int32_t count;
  int32_t wraps;
  int32_t threshold;
  int32_t start_x;
  int32_t current;
  widget *strip;
  int32_t timer_running;
  page_home *page;
};

struct page_home_rmd_button {
  int32_t index;
  int32_t action;
  int32_t position;  // among the lists of action 0, -1 for a link button
  char *url;
  char *en_title;
  char *ch_title;
  widget *parent;
  page_home *page;
};

struct page_home {
  widget *parent;
  widget *page;
  widget *loading;
  widget *tab_page;
  int32_t selected;
  int32_t tab_count;
  std::vector<page_home_big_poster_item *> items;        // the carousel's
  std::vector<page_home_big_poster_item *> big_posters;  // the frame's
  app_main_poster *carousel_queue;
  widget *carousel;
  page_home_carousel state;
  HomePageAds ads;
  app_main_home_block block;
  std::vector<widget *> buttons;
  std::vector<widget *> bodies;  // by tab position
  widget *nav_left = nullptr;    // the shown row's scroll marks at its two ends
  widget *nav_right = nullptr;
  int32_t lock_registered;
};

int32_t page_home_create(page_home **out);
// -1 for a missing page, block or parent; 1025 when the page widget cannot be made; the
// request's error otherwise (the page is then torn down).
int32_t page_home_activate(page_home *page, app_main_home_block *block);
int32_t page_home_inactivate(page_home *page, app_main_home_block *block);
int32_t page_home_destroy(page_home *page);
widget *page_home_get_rmd_tabpage(page_home *page);
int32_t page_home_get_big_pst_info(page_home *page, int32_t *count, int32_t *index);

// Where a drag that started at start_x and ended at offset b settles, for posters of width w.
int32_t page_home_settle(int32_t start_x, int32_t b, int32_t w, int32_t threshold);
// The current index for a settled offset, n posters of width w.
int32_t page_home_index_at(int32_t offset, int32_t w, int32_t n);
// Runs the drag-end and end-of-animation handlers of the carousel (what the scroll view calls).
void page_home_carousel_drag(page_home *page, int32_t start_x, int32_t end_x);
void page_home_carousel_animation_end(page_home *page);

// The page's rows of the main layout table (61 to 86).
void page_home_init_table(void);
// Registers the page as the main window's channel page of type 0.
void page_home_register(void);
page_home *page_home_current(void);
