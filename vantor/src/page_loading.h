// The loading screen, module 1 of the module scheduler: a full-screen picture with an animation
// shown for at least the settings' minimum time and at most their maximum time, then the switch
// to the main browse module. While it shows it refreshes the settings and the host table and
// downloads, for the next start, the background, the animation and the loading-ads document.
//
// Threads: UI thread; the downloads end on the manager thread and come back in event 1581; the
// background is decoded ahead on a thread of its own (page_loading_prepare).
#pragma once
#include <cstdint>

struct window;

#define PAGE_LOADING_EVENT_DOWNLOAD 1581
#define PAGE_LOADING_TIMER_MIN 33333
#define PAGE_LOADING_TIMER_MAX 22222
#define PAGE_LOADING_WINDOW_ID 511
#define PAGE_LOADING_BG_FILE "main_enter_loading_wnd_bg.png"
#define PAGE_LOADING_GIF_FILE "main_enter_loading_wnd_buffer.gif"
#define PAGE_LOADING_REPORT_FILE "main_enter_loading_wnd_report.xml"
#define PAGE_LOADING_BUSY 102403

struct page_loading {
  window *_window;
};

int32_t page_loading_create(page_loading **out);
int32_t page_loading_init(page_loading *page);
int32_t page_loading_uninit(page_loading *page);
int32_t page_loading_destroy(page_loading *page);
int32_t page_loading_activate(page_loading *page);
int32_t page_loading_inactivate(page_loading *page);
// Downloads url into the temporary folder as name; with conditional set, an earlier
// Last-Modified record is sent as If-Modified-Since. -1 for an empty URL.
int32_t page_loading_update(const char *url, const char *name, int32_t conditional);

// Registers the page as the scheduler's module 1.
void page_loading_register(void);
// Starts decoding the background the screen will show (the downloaded one when the settings name
// it and it is there, else the built-in one) on a thread of its own, so that the screen is built
// with it at hand. Called once the settings are read; the page keeps the picture until it is
// destroyed. Does nothing while a decode is running.
void page_loading_prepare(void);

// Test seams: where the screen stands, what each download ended with (name, status), and the
// task-count query the minimum timer asks (null: the manager's).
struct page_loading_state {
  bool downloaded_background;  // the background came from the temporary folder
  bool animation;              // an animation widget is shown
  bool built_in_animation;
  int32_t animation_left, animation_top, animation_width, animation_height;
  int32_t ad_reports;  // loading-ad view reports sent
};
page_loading_state page_loading_get_state(void);
void page_loading_set_download_listener(void (*listener)(const char *name, int32_t status));
void page_loading_set_task_query(int32_t (*query)(uint32_t *count, uint32_t *ids));
