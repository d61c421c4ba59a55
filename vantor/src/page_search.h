// The search page, page kind 4 of the main browse module: a search box with clear and search
// buttons, a bar of up to five search types and rows of hot words from the catalogue's search
// page document; while the user types, a list under the box offers the catalogue's suggestions.
// A search (button, keyboard key, hot word or suggestion) slides the page away and opens the
// search result page (kind 5).
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

struct window;
struct widget;
struct app_main_param_data;

#define PAGE_SEARCH_WINDOW_ID 104
#define PAGE_SEARCH_RETURN_ID 1
#define PAGE_SEARCH_BOX_BG_ID 2
#define PAGE_SEARCH_CLEAR_ID 3
#define PAGE_SEARCH_TYPE_BAR_ID 4
#define PAGE_SEARCH_EDIT_ID 5
#define PAGE_SEARCH_BUTTON_ID 6
#define PAGE_SEARCH_HOT_AREA_ID 7
#define PAGE_SEARCH_LIST_WINDOW_ID 111
#define PAGE_SEARCH_LIST_VIEW_ID 2
#define PAGE_SEARCH_TIMER_SEARCH 80004
#define PAGE_SEARCH_TIMER_LEAVE 80002
#define PAGE_SEARCH_KEY_SIZE 256

struct page_search {
  window *win;
  widget *hot_area;
  widget *edit;
  widget *clear_btn;
  widget *search_btn;
  widget *type_bar;
  int32_t search_type;
};

struct page_search_list_wnd {
  window *win;
  widget *list;
  int32_t count;
  page_search *page;
};

// The open suggestion list (at most one), and whether suggestion answers may open one.
extern page_search_list_wnd *gp_search_list_wnd;
extern int32_t g_flag_page_search_list_can_show;

int32_t page_search_create(page_search **out);
int32_t page_search_activate(page_search *page, const char *text, int32_t type);
int32_t page_search_deactivate(page_search *page, app_main_param_data *block);
int32_t page_search_destroy(page_search *page);

widget *page_search_get_search_edit(page_search *page);
widget *page_search_get_search_clean_btn(page_search *page);
widget *page_search_get_view(page_search *page);
int32_t page_search_get_search_key(page_search *page, char *buffer, int32_t size);
int32_t page_search_get_search_type(page_search *page);

page_search_list_wnd *page_search_list_wnd_create(int32_t rows, page_search *page);
int32_t page_search_list_wnd_add_item(page_search_list_wnd *list, const char *text);
int32_t page_search_list_wnd_add_finish(page_search_list_wnd *list);
int32_t page_search_list_wnd_destroy(page_search_list_wnd *list);

// The text change of the box: closes the list and asks for suggestions.
int32_t page_search_list_word_change(const char *text, void *page);
// Starts a search with the box's text.
int32_t page_search_with_hot_key(page_search *page);

// Registers page kind 4 (unless a stand-in was registered first).
void page_search_register(void);
