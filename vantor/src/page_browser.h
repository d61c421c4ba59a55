// The in-app web page: a catalogue link, an advertisement or a partner's site shown in a browser
// widget, page kind 6 of the main browse module. Links of the client's own schemes let a page
// open a film's detail page, play or save a video it shows, open the system browser or the
// store, say where the back button leads and keep a live address for screen lock. The same record
// serves as the request-denied page the catalogue data service opens, and the link handlers here
// also serve the recommended-apps page's browser.
//
// What a link carries is outside input: a cookie holding CR, LF or NUL (raw or percent-encoded)
// is refused, a decoded file name must pass the file-name validator, and only http and https
// addresses are handed on. A link that lacks a field it needs does nothing and stops the
// navigation.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

#include "widget/browser.h"

struct window;
struct widget;
struct app_main_param_data;
struct player_param;

#define PAGE_BROWSER_URL_SIZE 1024
#define PAGE_BROWSER_TITLE_SIZE 256

// Opening modes.
#define PAGE_BROWSER_MODE_HOME 0
#define PAGE_BROWSER_MODE_RECOMMEND 1
#define PAGE_BROWSER_MODE_DENIED 2
#define PAGE_BROWSER_MODE_AD 3
#define PAGE_BROWSER_MODE_WEB_LINK 4

#define PAGE_BROWSER_WINDOW_ID 106
#define PAGE_BROWSER_BROWSER_ID 1
#define PAGE_BROWSER_BACK_ID 2
#define PAGE_BROWSER_TOP_ID 3

struct page_browser_record {
  window *win;
  widget *browser;
  char en_title[PAGE_BROWSER_TITLE_SIZE];
  char cn_title[PAGE_BROWSER_TITLE_SIZE];
  widget *top;
  widget *back;
  int32_t is_3rd;                         // the outside-site flag
  char cache_url[PAGE_BROWSER_URL_SIZE];  // the remembered URL
  char live_url[PAGE_BROWSER_URL_SIZE];
  int32_t mode;
};

int32_t page_browser_create(page_browser_record **out);
int32_t page_browser_activate(page_browser_record *page, const char *url, const char *en_title,
                              const char *cn_title, int32_t mode, browser_link_handler handler);
// Copies the browser's last URL into url_out (PAGE_BROWSER_URL_SIZE bytes) when given.
int32_t page_browser_deactivate(page_browser_record *page, char *url_out);
int32_t page_browser_destroy(page_browser_record *page);

const char *page_browser_get_en_title(page_browser_record *page);
const char *page_browser_get_cn_title(page_browser_record *page);
widget *page_browser_get_browser_widget(page_browser_record *page);
widget *page_browser_get_top_widget(page_browser_record *page);
widget *page_browser_get_cancel_widget(page_browser_record *page);
int32_t page_browser_get_is_3rd(page_browser_record *page);
void page_browser_set_is_3rd(page_browser_record *page, int32_t flag);
const char *page_browser_get_cache_url(page_browser_record *page);
void page_browser_set_cache_url(page_browser_record *page, const char *url);
const char *page_browser_get_live_url(page_browser_record *page);
void page_browser_set_live_url(page_browser_record *page, const char *url);

// Link handlers: non-zero stops the navigation.
int32_t page_browser_handle_link(widget *browser, const char *url, int32_t length, int32_t flag);
int32_t page_browser_ads_callback(widget *browser, const char *url, int32_t length, int32_t flag);
int32_t page_browser_rights_callback(widget *browser, const char *url, int32_t length,
                                     int32_t flag);
// The recommended-apps page's browser (its widget data is that page, not a web page record).
int32_t page_browser_page_rmd_callback(widget *browser, const char *url, int32_t length,
                                       int32_t flag);

// The share window's login browser: a Sina authorisation code (only during a Sina linking and
// only from the "http://" redirect address with no host) or a Tencent verifier (only during a
// Tencent linking) finishes the login; a page asking "authorize=" is not loaded.
int32_t page_browser_weibo_callback(widget *browser, const char *url, int32_t length,
                                    int32_t flag);

// Statistics action 201/20 with the URL; the service's result or -1.
int32_t page_browser_report_url(const char *url);

int32_t page_browser_exit_btn_click(page_browser_record *page);
int32_t page_browser_exit_btn_click_for_browser(page_browser_record *page);

// ---- Pieces of a link, shared with the fuzz target ---------------------------------------------

// The payload of a link whose scheme is scheme_length bytes long, with an embedded address's
// missing ':' before its first "//" restored. Empty for a URL shorter than the scheme.
void page_browser_repair_payload(const char *url, size_t scheme_length, char *out, size_t size);
// Field index of a "///"-separated payload into out (terminated, cut to size - 1); false when
// the payload has fewer fields.
bool page_browser_field(const char *payload, int32_t index, char *out, size_t size);
// The movie id a film link names: the decimal number before the file name's first '_' or, without
// one, before its first '.'; 0 when the name has neither or no digits.
int32_t page_browser_movie_id(const char *payload);

// ---- The browse module's page kind 6 and the request-denied page -------------------------------

// The page's calls for kind 6 and the catalogue service's request-denied opener.
void page_browser_register(void);
// The request-denied page now shown, or null.
page_browser_record *page_browser_denied_page(void);

// Stand-in for the web-download save dialog, which another screen provides: (browser widget,
// address, decoded name, cookie header line, content id). Null: such links do nothing.
typedef void (*page_browser_web_download_fn)(widget *browser, const char *address, const char *name,
                                             const char *cookie_line, const char *content_id);
void page_browser_set_web_download_hook(page_browser_web_download_fn hook);
