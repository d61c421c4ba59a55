// The share window: a modal window over a film's detail page or the player screen that posts a
// short message about the film to Sina Weibo or Tencent Weibo, optionally with the poster. It
// proposes a default message, links the chosen service through its authorisation page in an
// embedded browser, counts the characters left under the 140-character rule, and posts on a
// worker thread through the microblog clients (Classes/weibo.h).
//
// Threads: everything here runs on the UI thread except the linking, token-exchange and sending
// workers, which read no widget and touch no record: they get copies of what they need and hand
// their results to the UI thread as events on one hidden widget. The UI thread checks that the
// window (by its internal id) still exists before it uses the record an event names.
#pragma once
#include <cstdint>

struct widget;
struct window;

#define PAGE_WEIBO_TEXT_SIZE 256
#define PAGE_WEIBO_LONG_SIZE 1024
#define PAGE_WEIBO_MESSAGE_MAX 1023  // bytes of the default message and of a post
#define PAGE_WEIBO_EDIT_MAX 511      // bytes of a message field read for sending

// Chosen service.
#define PAGE_WEIBO_NONE 0
#define PAGE_WEIBO_TENCENT 1
#define PAGE_WEIBO_SINA 2

// Events of the hidden widget.
#define PAGE_WEIBO_EVENT_SENT 2581
#define PAGE_WEIBO_EVENT_FAILED 2582
#define PAGE_WEIBO_EVENT_LINK_READY 2583  // the linking worker's address and request token
#define PAGE_WEIBO_EVENT_TOKEN_DONE 2584  // an access-token exchange answered

// Timers.
#define PAGE_WEIBO_TIMER_NETWORK 9001  // on the browser container, every 2,000 ms
#define PAGE_WEIBO_TIMER_RESULT 8000   // on the hidden widget, 3,000 ms after a result
#define PAGE_WEIBO_NETWORK_CHECK_MS 2000
#define PAGE_WEIBO_RESULT_BOX_MS 3000

// Widget ids.
#define PAGE_WEIBO_WINDOW_ID 365
#define PAGE_WEIBO_CONTAINER_ID 1
#define PAGE_WEIBO_PANEL_ID 2
#define PAGE_WEIBO_HEAD_ID 3
#define PAGE_WEIBO_BACK_ID 4
#define PAGE_WEIBO_HEAD_CANCEL_ID 5
#define PAGE_WEIBO_SEND_SINA_ID 6
#define PAGE_WEIBO_SEND_TENCENT_ID 7
#define PAGE_WEIBO_AREA_CANCEL_ID 8
#define PAGE_WEIBO_TITLE_ID 9
#define PAGE_WEIBO_AREA_ID 10
#define PAGE_WEIBO_BROWSER_BOX_ID 11
#define PAGE_WEIBO_BROWSER_ID 12
#define PAGE_WEIBO_SINA_LINK_ID 13
#define PAGE_WEIBO_TENCENT_LINK_ID 14
#define PAGE_WEIBO_SINA_EDIT_ID 15
#define PAGE_WEIBO_TENCENT_EDIT_ID 16
#define PAGE_WEIBO_LOADING_ID 17
#define PAGE_WEIBO_SINA_COUNT_ID 18
#define PAGE_WEIBO_TENCENT_COUNT_ID 19
#define PAGE_WEIBO_CHECK_ID 20
#define PAGE_WEIBO_SINA_ICON_ID 21
#define PAGE_WEIBO_TENCENT_ICON_ID 22
#define PAGE_WEIBO_POSTER_ID 23

// Rows of the main layout table: the panel in screen points, the head, icons, link buttons, the
// message area, the browser container and the loading animation relative to the panel; the head's
// buttons and title relative to the head; the message area's widgets relative to it; the browser
// relative to its container.
#define APP_MAIN_WEIBO_HEAD 365
#define APP_MAIN_WEIBO_HEAD_CANCEL 366
#define APP_MAIN_WEIBO_CHECK 367
#define APP_MAIN_WEIBO_TITLE 368
#define APP_MAIN_WEIBO_BACK 369
#define APP_MAIN_WEIBO_SEND 370
#define APP_MAIN_WEIBO_AREA_CANCEL 371
#define APP_MAIN_WEIBO_PANEL 372
#define APP_MAIN_WEIBO_ICON 373
#define APP_MAIN_WEIBO_ICON_SECOND 374
#define APP_MAIN_WEIBO_LINK 375
#define APP_MAIN_WEIBO_LINK_SECOND 376
#define APP_MAIN_WEIBO_AREA 377
#define APP_MAIN_WEIBO_EDIT 378
#define APP_MAIN_WEIBO_COUNT 379
#define APP_MAIN_WEIBO_BROWSER 380
#define APP_MAIN_WEIBO_BROWSER_BOX 381
#define APP_MAIN_WEIBO_LOADING 382
#define APP_MAIN_WEIBO_POSTER 383

// Called when the window's panel goes, with the owner data of the request.
typedef void (*page_weibo_destroy_callback)(void *owner_data);

// What the opener fills; every field may be empty or 0.
struct page_weibo_share_request {
  widget *owner;
  const char *title;
  page_weibo_destroy_callback destroy_callback;
  void *owner_data;
  const char *introduction;
  const char *poster_path;
  int32_t source_kind;   // the play source type of the film playing, 0 from the detail page
  int32_t history_flag;  // non-zero when the film was opened from the play history
};

// The link handler's caller data: the window record and the window's internal id.
struct page_weibo_link_data {
  struct page_weibo_record *record;
  uint32_t window_id;
};

struct page_weibo_record {
  widget *owner;
  window *win;
  widget *panel;
  widget *head;
  widget *back_btn;
  widget *head_cancel_btn;
  widget *send_sina_btn;
  widget *send_tencent_btn;
  widget *area_cancel_btn;
  widget *title;
  widget *message_area;
  widget *browser_box;
  widget *browser;
  widget *sina_link_btn;
  widget *tencent_link_btn;
  widget *sina_edit;
  widget *tencent_edit;
  widget *loading;
  widget *container;
  widget *sina_count;
  widget *tencent_count;
  widget *check_box;
  char cn_title[PAGE_WEIBO_TEXT_SIZE];
  char en_title[PAGE_WEIBO_TEXT_SIZE];
  char oauth_token[PAGE_WEIBO_TEXT_SIZE];
  char oauth_token_secret[PAGE_WEIBO_TEXT_SIZE];
  int32_t service;  // PAGE_WEIBO_NONE, _TENCENT, _SINA
  char film_title[PAGE_WEIBO_LONG_SIZE];
  char introduction[PAGE_WEIBO_LONG_SIZE];
  int32_t send_pic;
  char poster_path[PAGE_WEIBO_LONG_SIZE];
  int32_t sina_left;
  int32_t tencent_left;
  int32_t source_kind;
  char *default_message;
  int32_t history_flag;
  page_weibo_destroy_callback destroy_callback;
  void *owner_data;
  // The service whose authorisation page the browser shows (0 none): the link handler takes a
  // code or verifier only during that service's linking.
  int32_t linking;
  page_weibo_link_data link_data;
};

// Allocates a zeroed record: 0, 1025 when memory runs out, -1 without an out-parameter.
int32_t page_weibo_create(page_weibo_record **out);
// Builds and shows the window. 0, or -1 when it cannot be built (the record is then left empty).
int32_t page_weibo_init(page_weibo_record *p, const page_weibo_share_request *request);
// Closes the window and frees the record.
int32_t page_weibo_uninit(page_weibo_record *p);
// Frees a record (a record still showing its window is closed first).
int32_t page_weibo_destroy(page_weibo_record *p);

// The window now shown, or null.
page_weibo_record *page_weibo_current(void);
// The record a link handler's browser belongs to, when its window still exists; else null.
page_weibo_record *page_weibo_from_browser(widget *browser);
// Fills rows 365 to 383 of the main layout table.
void page_weibo_init_table(void);

// Accessors.
widget *page_weibo_get_browser(page_weibo_record *p);
widget *page_weibo_get_browser_widget(page_weibo_record *p);  // the browser's container
widget *page_weibo_get_loading_gif(page_weibo_record *p);
void page_weibo_set_loading_gif(page_weibo_record *p, widget *gif);
widget *page_weibo_get_message_widget(page_weibo_record *p);
widget *page_weibo_get_sina_message_edit(page_weibo_record *p);
widget *page_weibo_get_tencent_message_edit(page_weibo_record *p);
widget *page_weibo_get_send_message_btn_sina(page_weibo_record *p);
widget *page_weibo_get_send_message_btn_tencent(page_weibo_record *p);
widget *page_weibo_get_sina_connect_btn(page_weibo_record *p);
widget *page_weibo_get_tencent_connect_btn(page_weibo_record *p);
widget *page_weibo_get_sina_message_count_btn(page_weibo_record *p);
widget *page_weibo_get_tencent_message_count_btn(page_weibo_record *p);
// Copies of at most 255 bytes.
const char *page_weibo_get_oauth_token(page_weibo_record *p);
void page_weibo_set_oauth_token(page_weibo_record *p, const char *token);
const char *page_weibo_get_oauth_tokensecret(page_weibo_record *p);
void page_weibo_set_oauth_tokensecret(page_weibo_record *p, const char *secret);
int32_t page_weibo_get_service(page_weibo_record *p);
int32_t page_weibo_get_linking(page_weibo_record *p);
void page_weibo_set_linking(page_weibo_record *p, int32_t service);
int32_t page_weibo_get_send_pic(page_weibo_record *p);
int32_t page_weibo_get_sina_left(page_weibo_record *p);
int32_t page_weibo_get_tencent_left(page_weibo_record *p);
const char *page_weibo_get_default_message(page_weibo_record *p);

// The message state of one service: browser and container hidden, the message area shown with
// that service's field, send button and counter, the other's hidden; both link buttons repainted.
void page_weibo_show_message_area(page_weibo_record *p, int32_t service);
// Hands a Tencent verifier to a worker that exchanges it (with the window's request token and
// secret, which are emptied) for the access token; the message area shows when it answers.
void page_weibo_start_tencent_exchange(page_weibo_record *p, const char *verifier);
// Hands a Sina authorisation code to a worker that exchanges it for the access token.
void page_weibo_start_sina_exchange(page_weibo_record *p, const char *code);
// Destroys the loading animation when present.
void page_weibo_destroy_loading(page_weibo_record *p);

// The detail page's share button: opens the share window over owner with {title, short
// introduction, poster path}. 0, or the failure of create or init.
int32_t page_weibo_open_from_detail(widget *owner, const char *title, const char *intro,
                                    const char *poster_path);

// Pieces shown apart for tests.
// The default message for a source kind, history flag, title and introduction (at most 1,023
// bytes, cut at a character boundary).
void page_weibo_default_message(int32_t source_kind, int32_t history_flag, const char *title,
                                const char *introduction, char *out, int32_t size);
// The promotion suffix with the store page setting "share.store_url".
void page_weibo_suffix(char *out, int32_t size);
// The counters' initial value for a default message and suffix.
int32_t page_weibo_initial_left(const char *message, const char *suffix);
// Characters left after a change to text t; an empty text leaves the previous value.
int32_t page_weibo_left_after_change(const char *text, const char *suffix, int32_t previous);
// The text a send worker posts: the message (cut and ended with "..." when left <= 0) and the
// suffix, at most 1,023 bytes.
void page_weibo_post_text(const char *text, int32_t left, const char *suffix, char *out,
                          int32_t size);
// Number of linking, exchange and sending workers still running.
int32_t page_weibo_workers_running(void);
// At the client's end: destroys the hidden widget the workers post to when no worker runs any
// more (a running one still reads it; it is then kept, as before).
void page_weibo_release(void);
