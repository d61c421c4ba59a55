// The search result page, page kind 5 of the main browse module: the catalogue's results for a
// key and a search type, as posters or as a detailed list, with yesterday's most searched films
// below a short result (five films or fewer). A film opens its detail page, or the in-app web
// page for a film whose action is 1.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

#include "movie_data.h"
#include "vstring.h"

struct window;
struct widget;
struct canvas;
struct app_main_param_data;
struct app_main_poster;

#define PAGE_SEARCH_RESULT_WINDOW_ID 105
#define PAGE_SEARCH_RESULT_RETURN_ID 1
#define PAGE_SEARCH_RESULT_EXIT_ID 2
#define PAGE_SEARCH_RESULT_VIEW_MODE_ID 3
#define PAGE_SEARCH_RESULT_LIST_ID 31
#define PAGE_SEARCH_RESULT_HOT_LIST_ID 32
#define PAGE_SEARCH_RESULT_LIST_MODE_ID 33

struct page_search_result {
  window *win;
  char key[256];
  vstring key_string;
  int32_t search_type;
  widget *result_list;            // poster mode
  widget *hot_list;               // poster mode, most searched films
  app_main_poster *result_queue;  // poster queues of the poster-mode lists
  app_main_poster *hot_queue;
  widget *list_view;                   // list mode
  app_main_poster *list_result_queue;  // the list view's: results, then most searched films
  app_main_poster *list_hot_queue;
  int32_t poster_offset[2];
  int32_t list_offset[2];
  int32_t view_mode;  // 0 posters, 1 list
  void *answer;       // the answer's films, copied (results, most searched)
};

struct page_search_result_item {
  window *win;
  int32_t movie_id;
  char *title;
  char *single_intro;
  char *short_intro;
  int32_t year;
  char *score;  // "0.0" when the film has none
  char *director;
  char *artists;
  char *version;
  int32_t pay_type;
  int32_t is_finished;
  int32_t total_episode_num;
  int32_t watched;
  canvas *picture;
  vstring picture_path;
  page_search_result *page;
  int32_t action;
  char *url_action;
  int32_t most_searched;
  uint64_t picture_serial;  // of the last picture asked for; an older answer is not taken
  int32_t picture_pending;  // a picture is being decoded for the cell
};

int32_t page_search_result_create(page_search_result **out);
int32_t page_search_result_destroy(page_search_result *page);
int32_t page_search_result_activate(page_search_result *page, app_main_param_data *block);
int32_t page_search_result_deactivate(page_search_result *page, app_main_param_data *block);
// The answer's results shown in place of the loading window (or in a new window when there is
// none): the films are copied, the view of the page's mode built.
int32_t page_search_result_build(page_search_result *page, const SearchResult *answer);
int32_t page_search_result_set_view_mode(widget *list, page_search_result *page, int32_t mode);

// Fills the page's rows of the main layout table and registers page kind 5 (unless a stand-in
// was registered first).
void page_search_result_register(void);
