// The save flow: keeping a film (or an episode) for offline viewing. From the detail page or the
// player's head bar: a cellular warning once per run, a refusal when the library holds the film,
// the episode's parts fetched through the catalogue data service, the best level the device can
// play chosen per part, a dialog with the space the film needs and the space left, and on
// confirmation the parts handed to the local library. A result message then offers to go on or to
// open the library. The same dialogs serve a film found on a web page and a file of a PC's shared
// library saved from the player (whose head bar builds those dialogs with the calls below).
//
// Every end from the request's creation on reaches the caller's callback with (context, result,
// kind): 0 saved (or already in the library when refused before the dialogs), -1 no network,
// disk full, or no parts to be had, -2 already saved, -3 cancelled, another value the library's
// error; kind 2 asks the caller to open the local library.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct widget;
struct window;
struct canvas;
struct rect;

typedef int32_t (*save_callback)(void *context, int32_t result, int32_t kind);

#define SAVE_CALLER_PLAYER 1
#define SAVE_CALLER_WEB 3
#define SAVE_KIND_OPEN_LIBRARY 2
#define SAVE_RESERVE_BYTES 104857600ull
#define SAVE_TABLE_SIZE 22
#define SAVE_EXTRA_SIZE 1024
#define SAVE_CONTENT_ID_SIZE 40
// How long the space dialog waits for the parts' servers to tell the sizes their addresses do not
// carry; a part still unanswered then counts 0.
#define SAVE_SIZE_DEADLINE_MS 3000
#define SAVE_EVENT_PART_SIZE 2680

// Widget ids of the dialogs' buttons.
#define SAVE_BTN_CANCEL 30001
#define SAVE_BTN_CONFIRM 30002
#define SAVE_BTN_FIRST 30011
#define SAVE_BTN_SECOND 30012

struct SaveInfo {
  widget *owner;
  uint32_t owner_id;  // the owner's internal id when the request was made
  int32_t movie_id;
  int32_t episode_index;
  uint64_t free_space;
  uint64_t film_size;
  std::string name;
  int32_t level;
  std::vector<std::string> part_urls;  // GBK
  // The size each part's server gave (its answer's Content-Length), 0 when none; asked for only
  // when the part's address carries no size.
  std::vector<uint64_t> part_sizes;
  int32_t part_count;
  void *context;
  int32_t caller_kind;
  uintptr_t caller_data;
  save_callback callback;
  int32_t result;
  std::string url;
  char extra[SAVE_EXTRA_SIZE];
  char content_id[SAVE_CONTENT_ID_SIZE];
  int32_t by_device_level;  // 1: save_add_download_task (the device's level)
  // Player variant: the manager's answer when the download could not be made (caller data 0).
  int32_t create_result;
};

int32_t save_add_download_task(const char *name, widget *owner, int32_t movie_id,
                               int32_t episode_index, uintptr_t caller_data, void *context,
                               int32_t caller_kind, save_callback callback);
int32_t save_add_download_task_for_36(const char *name, widget *owner, int32_t movie_id,
                                      int32_t episode_index, uintptr_t caller_data, void *context,
                                      int32_t caller_kind, save_callback callback, int32_t level);
void _save_destroy_save_info(SaveInfo *info);

const rect *save_get_table(void);
int32_t save_init_table(void);
int32_t save_init(void);
int32_t save_uninit(void);

// The dialogs' paint and click operations. The window's widget data is the SaveInfo (the player's
// head bar builds its own dialogs the same way); a click closes the window.
int32_t _save_space_info_wnd_paint(window *win, canvas *c);
int32_t _save_space_info_wnd_paint_for_player(window *win, canvas *c);
int32_t player_download_web_download_wnd_paint(window *win, canvas *c);
// Render handler of the dialogs' buttons (SAVE_BTN_CANCEL, SAVE_BTN_CONFIRM): the confirm or
// cancel picture ("hover" while pressed) under the caption.
int32_t save_render_dialog_button(widget *b, canvas *c, const rect *dirty);
int32_t _save_space_info_wnd_confirm_btn_click(window *win);
int32_t _save_space_info_wnd_confirm_btn_click_for_player(window *win);
// The player's head bar confirmed saving a LAN file: the request runs the player variant's
// confirmation (the download recorded in the local library, the outcome shown) and ends with the
// player's callback. A download the player could not make (caller data 0 with the manager's
// answer) ends in the failure message. -1 when the request is incomplete or no window can be made.
struct player_save_request;
int32_t save_confirm_for_player(const player_save_request *request);
int32_t _save_space_info_wnd_confirm_btn_click_for_web_download(window *win);
int32_t _save_space_info_wnd_cancel_btn_click(window *win);

// "1.5MB", "2G": the whole quotient and up to two decimals.
std::string save_format_size(uint64_t bytes, uint64_t unit, const char *suffix);
// The disk bar's pieces for the bar width: blue width and yellow width in points (yellow -1 when
// it runs to the bar's end), as the space dialog paints them.
void save_bar_widths(uint64_t total, uint64_t used, uint64_t film, int32_t bar_width, int32_t *blue,
                     int32_t *yellow);

// The shown dialog or result message (null when none), and its texts (of the space dialog: its
// size line as last painted).
window *save_current_window(void);
const char *save_current_title(void);
const char *save_current_text(void);
// Steps after the cellular warning: the existing-entry check, then the episode's parts.
int32_t save_continue_after_warning(SaveInfo *info);
