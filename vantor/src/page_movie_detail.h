// The film detail page, page kind 2 of the browse module: title and version text, poster, the
// users' score and the user's own stars, cast, director, year, tags and a short introduction; four
// tabs (play episodes, download episodes, comments, full introduction) and the related films on
// the right. From here the user plays the film or an episode (the player, module 3), saves it
// (the save flow), rates it, shares it or opens a related film's own detail page.
//
// Four catalogue requests fill the page (detail, comments, episode list, related films); answers
// for a page that has gone are dropped by the requester's widget internal id. A failed detail
// request is retried through the network-problem dialog, at most twice, and never sooner than
// 5 s after the previous retry.
//
// Threads: UI thread only; the stored pictures (the film's poster, the episode and related films'
// pictures) are decoded and stretched on the poster decoding worker (poster_decode.h), whose
// answers come to their widgets as posted events.
#pragma once
#include <cstdint>

#include "app_main_poster.h"
#include "movie_data.h"
#include "movie_data_service.h"
#include "shell/app_main_param_data.h"

struct widget;
struct window;
struct canvas;
struct textenv;

#define PAGE_MOVIE_DETAIL_ERR_NULL 1624
#define PAGE_MOVIE_DETAIL_ERR_WIDGET 1025
#define PAGE_MOVIE_DETAIL_RETRY_TIMER 1234
#define PAGE_MOVIE_DETAIL_RETRY_MS 5000
#define PAGE_MOVIE_DETAIL_THANKS_TIMER 1213
#define PAGE_MOVIE_DETAIL_THANKS_MS 3000
#define PAGE_MOVIE_DETAIL_NO_DOWNLOAD "该影片暂不提供下载"
#define PAGE_MOVIE_DETAIL_NO_COMMENTS "暂无影评"
#define PAGE_MOVIE_DETAIL_SCORED_BEFORE "您已评价过此片！"
#define PAGE_MOVIE_DETAIL_THANKS "感谢您的评分！"
#define PAGE_MOVIE_DETAIL_FAIL_TITLE "无法连接服务器"
#define PAGE_MOVIE_DETAIL_FAIL_TEXT "获取数据失败，请检查网络"

// Widget ids: children of the window, the head and the body.
#define PMD_WINDOW_ID 2020
#define PMD_LOADING_ID 2030
#define PMD_HEAD_ID 2040
#define PMD_BODY_ID 2050
#define PMD_RETURN_ID 2070
#define PMD_SHARE_ID 2080
#define PMD_POSTER_ID 2140
#define PMD_STARS_ID 2240
#define PMD_THANKS_ID 2260
#define PMD_TAB_BUTTON_ID 2360  // + tab index
#define PMD_NO_DOWNLOAD_ID 2380
#define PMD_TAB_PAGE_ID 2420
#define PMD_TAB_BODY_ID 2430  // + tab index
#define PMD_BANNER_ID 2450
#define PMD_PLAY_LIST_ID 2460
#define PMD_DOWNLOAD_LIST_ID 2570
#define PMD_RELATED_LIST_ID 2710
#define PMD_COMMENTS_LIST_ID 2800
#define PMD_NO_COMMENTS_ID 2810
#define PMD_INTRO_ID 2820

struct page_movie_detail {
  window *_window;
  widget *_head;
  widget *_body;
  widget *_stars;
  uint32_t _my_score;  // half stars, 0 to 10
  uint32_t _restored_score;
  int32_t _has_scored;
  int32_t _thanks_shown;
  window *_msg_wnd;
  int32_t _offline;
  widget *_loading;
  int32_t _source_list;
  int32_t _movie_id;
  char *_title;
  char *_short_intro;
  int32_t _share_allowed;
  MovieDetail _detail;
  int32_t _detail_loaded;
  app_main_poster *_poster_queue;
  int32_t _pic_mode;
  canvas *_poster_canvas;
  widget *_poster;
  char _poster_path[256];
  uint64_t _poster_serial;  // of the last decode of the poster file asked for
  int32_t _poster_pending;  // that decode's answer has not come yet
  widget *_tab_page;
  widget *_tab_bodies[4];
  widget *_tab_buttons[4];
  int32_t _tab;
  widget *_related_list;
  app_main_poster *_related_queue;
  widget *_play_list;
  app_main_poster *_play_queue;
  int32_t _last_watched;
  int32_t _last_watched_row;
  widget *_download_btn;
  widget *_download_list;
  app_main_poster *_download_queue;
  textenv *_comment_env;
  widget *_comments_list;
  widget *_no_comments;
  widget *_share_btn;
  widget *_thanks;
  app_main_detail_block _block;
  int32_t _retry_count;
  uint64_t _last_retry_ms;      // the UI clock at the last retry
  MovieDataQuery *_kept_query;  // waits for the retry timer
  int32_t _episode_count;       // of the episode list shown
  // The episode panel's body picture stretched to the panel, kept for the page's next paints,
  // with the picture it was made from and whether every pixel of it is opaque.
  canvas *_panel;
  canvas *_panel_source;
  int32_t _panel_opaque;
};

int32_t page_movie_detail_create(page_movie_detail **out);
// 1624 for a missing page, block or movie id; 1025 when the window or head cannot be made; the
// request's error when the detail request cannot start.
int32_t page_movie_detail_activate(page_movie_detail *page, app_main_detail_block *block);
// Writes the page's state into the block (when given) and tears the page down. 1624 without page.
int32_t page_movie_detail_inactivate(page_movie_detail *page, app_main_detail_block *block);
int32_t page_movie_detail_destroy(page_movie_detail *page);

// Accessors.
uint32_t page_movie_detail_get_my_score(page_movie_detail *page);
void page_movie_detail_set_my_score(page_movie_detail *page, uint32_t score);
uint32_t page_movie_detail_get_restored_score(page_movie_detail *page);
void page_movie_detail_set_restored_score(page_movie_detail *page, uint32_t score);
void page_movie_detail_restored_my_score(page_movie_detail *page);
int32_t page_movie_detail_get_last_watched_episode(page_movie_detail *page);
int32_t page_movie_detail_get_offline(page_movie_detail *page);
window *page_movie_detail_get_window(page_movie_detail *page);
widget *page_movie_detail_get_body(page_movie_detail *page);
widget *page_movie_detail_get_tab_page(page_movie_detail *page);
const char *page_movie_detail_get_title(page_movie_detail *page);
const char *page_movie_detail_get_short_intro(page_movie_detail *page);
const char *page_movie_detail_get_poster_path(page_movie_detail *page);
const MovieDetail *page_movie_detail_get_detail(page_movie_detail *page);
int32_t page_movie_detail_get_pic_mode(page_movie_detail *page);
int32_t page_movie_detail_get_has_scored(page_movie_detail *page);
int32_t page_movie_detail_get_thanks_shown(page_movie_detail *page);
window *page_movie_detail_get_msg_wnd(page_movie_detail *page);
int32_t page_movie_detail_get_tab(page_movie_detail *page);
// The score a touch x points from the stars' left edge gives: ceil(2x / 19), 0 to 10.
uint32_t page_movie_detail_score_at(int32_t x);

// The share window comes with its own page; until then the share button hands its request
// (owner, title, short introduction, poster path) to this handler (null: nothing happens).
typedef int32_t (*page_movie_detail_share_handler)(widget *owner, const char *title,
                                                   const char *intro, const char *poster_path);
void page_movie_detail_set_share_handler(page_movie_detail_share_handler handler);
// The handler now set, or null.
page_movie_detail_share_handler page_movie_detail_get_share_handler(void);

// The page's rows of the main layout table (202 to 288).
void page_movie_detail_init_table(void);
// Registers the page as the browse module's page kind 2.
void page_movie_detail_register(void);
// The page record shown now, or null.
page_movie_detail *page_movie_detail_current(void);
