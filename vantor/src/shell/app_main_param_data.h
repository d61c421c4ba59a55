// The browse module's saved state, kept by the module scheduler while the browse module is not on
// screen (or is freed) and edited in place by its pages. Fields in their stored order; the page
// blocks after the main-window block come with the browse module and its pages.
#pragma once
#include <cstdint>

struct app_main_home_block {
  uintptr_t _parent;  // the parent widget, written at every change of channel
  int32_t _restored;
  int32_t _restored_second;
  int32_t _carousel_saved;
  int32_t _carousel_x;
  int32_t _carousel_y;
  int32_t _tab_index;
  int32_t _content_x;
  int32_t _content_y;
};

struct app_main_window_block {
  int32_t _restored;
  int32_t _button_index;
  int32_t _tab_index;
  int32_t _page_type;
  app_main_home_block _home;
  // One record per tab of the main frame, allocated by the main window with malloc; the
  // scheduler frees it when it is destroyed.
  void *_channel_states;
};

// The detail page's block; also the parameters of a change to page kind 2.
struct app_main_detail_block {
  int32_t _movie_id;    // 0 makes the detail page refuse to open
  const char *_title;   // read only while the page is built; null after it was left
  int32_t _source_list;
  int32_t _from_detail;  // the page shown before was a detail page
  int32_t _to_detail;    // the page is left for another detail page
  int32_t _restored;
  int32_t _tab_index;
  int32_t _tab_offset[2];
  int32_t _main_offset[2];
};

// The search result page's block; also the parameters of a change to page kind 5.
struct app_main_search_result_block {
  intptr_t _opener_word;
  char _key[256];
  int32_t _search_type;
  int32_t _view_mode;
  int32_t _first_offset[2];
  int32_t _second_offset[2];
};

// The parameters of a change to page kind 4.
struct app_main_search_request {
  int32_t _search_type;
  char _key[256];
};

struct widget;
typedef int32_t (*app_main_link_handler)(widget *browser, const char *address, int32_t value,
                                         uint32_t flags);

// The in-app web page's block; also the parameters of a change to page kind 6.
struct app_main_browser_block {
  char _address[1024];
  char _title[128];
  char _second_title[128];
  app_main_link_handler _link_handler;
  char _cache_address[1024];       // written by the web page itself
  char _after_play_address[1024];  // written by the web page itself
  int32_t _opening_mode;
};

struct app_main_param_data {
  int32_t _kind;           // 1 main window .. 6 in-app web page
  int32_t _previous_kind;  // 0 when none
  app_main_window_block _main;
  app_main_detail_block _detail;
  int32_t _rmd_app[5];  // the third: the tab visible when the page was left
  int32_t _search_type;
  char _search_key[256];
  app_main_search_result_block _search_result;
  app_main_browser_block _browser;
};
