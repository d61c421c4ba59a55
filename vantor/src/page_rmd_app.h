// The recommended apps page, page kind 3 of the main browse module: the catalogue's
// recommended-apps document shown as up to four page buttons in a head and one browser that loads
// the chosen page's URL. Links in the browser go to the web page's handler for this page
// (page_browser_page_rmd_callback).
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

struct window;
struct widget;
struct app_main_param_data;

#define PAGE_RMD_APP_WINDOW_ID 103
#define PAGE_RMD_APP_HEAD_ID 1
#define PAGE_RMD_APP_BODY_ID 2
#define PAGE_RMD_APP_RETURN_ID 3
#define PAGE_RMD_APP_LOADING_ID 4
#define PAGE_RMD_APP_TABPAGE_ID 1  // in the body
#define PAGE_RMD_APP_BROWSER_ID 2  // in the body
#define PAGE_RMD_APP_BUTTON_ID 10  // first page button in the head, then 11 ...
#define PAGE_RMD_APP_RETURN_TIMER 8001
#define PAGE_RMD_APP_MAX_BUTTONS 4

struct page_rmd_app {
  window *win;
  widget *head;
  widget *body;
  char *cn_title;
  char *en_title;
  widget *loading;
  widget *tabpage;
  widget *browser;
};

// Owned by its button (freed with it).
struct page_rmd_app_button {
  int32_t position;
  int32_t selected;
  char *url;
  char *cn_title;
  int32_t page_count;
  widget *parent;
  page_rmd_app *page;
};

int32_t page_rmd_app_create(page_rmd_app **out);
int32_t page_rmd_app_destroy(page_rmd_app *page);
int32_t page_rmd_app_activate(page_rmd_app *page, app_main_param_data *state);
int32_t page_rmd_app_inactivate(page_rmd_app *page, app_main_param_data *state);
const char *page_rmd_app_get_movie_cn_title(page_rmd_app *page);
const char *page_rmd_app_get_movie_en_title(page_rmd_app *page);
widget *page_rmd_app_get_tabpage(page_rmd_app *page);
widget *page_rmd_app_get_rmd_brower_widget(page_rmd_app *page);

// Fills the page's rows of the main layout table and registers page kind 3 (unless a stand-in
// was registered first).
void page_rmd_app_register(void);
