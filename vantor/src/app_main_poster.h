// The poster queue of one list of films (the category list, the home page's lists, a detail
// page's episode and related lists, the search result lists): one entry per cell in display
// order. Pictures are fetched through the catalogue data service's picture request with at most
// a given number of requests in flight, starting at the row on top of the screen and wrapping to
// the start of the list; each answer goes to the entry's callback for its cell.
//
// Entries live in blocks of 10,000 allocated as the size needs, so growing a queue never moves
// an entry; at most 1,000,000 entries.
//
// Answers of requests still running when the queue (or its owner widget) is destroyed are
// dropped. On a cellular network without the user's consent to downloads there, an answer does
// not start the next request: the pictures come only in the batches the owner starts.
//
// Threads: UI thread only (the data service calls the answers there).
#pragma once
#include <cstdint>

struct widget;

#define APP_MAIN_POSTER_BLOCK 10000
#define APP_MAIN_POSTER_BLOCKS 100
#define APP_MAIN_POSTER_MAX (APP_MAIN_POSTER_BLOCK * APP_MAIN_POSTER_BLOCKS)
#define APP_MAIN_POSTER_ERR_NULL 1624

// Entry states.
#define APP_MAIN_POSTER_WAITING 0
#define APP_MAIN_POSTER_LOADING 1
#define APP_MAIN_POSTER_DONE 2
#define APP_MAIN_POSTER_FAILED 3
#define APP_MAIN_POSTER_NOTHING 4  // the owner already has the picture: never requested

// (status, cell, answer: the data service's MoviePoster or null); 0 when the picture was taken.
typedef int32_t (*app_main_poster_callback)(int32_t status, widget *cell, void *answer);

struct app_main_poster_item {
  widget *cell;
  int32_t movie_id;
  int32_t episode_index;  // -1 the film's poster
  int32_t use_stored;     // an existing picture file may answer (always so without a network)
  int32_t picture_kind;   // MoviePosterKind
  app_main_poster_callback callback;
  int32_t state;
};

struct app_main_poster {
  widget *owner;
  uint32_t size;
  uint32_t cursor;
  uint32_t count;
  int32_t loaded;
  int32_t max_loading;
  int32_t loading;
  app_main_poster_item **blocks;  // APP_MAIN_POSTER_BLOCKS pointers
  uint64_t serial;                // tells the answers whether this queue still exists
};

// 0; 1624 for a null out; 1 for a size of 0 or above the maximum or when memory is short
// (nothing is left made).
int32_t app_main_poster_create(app_main_poster **out, uint32_t size, widget *owner);
// 0; 1624 for null. Requests still running drop their answers.
int32_t app_main_poster_destroy(app_main_poster *queue);
// Grows to the new size. 0; 1 when the size is 0, not larger than the current one or above the
// maximum; 1624 for null; when a block cannot be made the size stops at the blocks made (1).
int32_t app_main_poster_set_size(app_main_poster *queue, uint32_t size);
// Appends a copy at index count (state 0 unless it is 4). 0; -1 when full; 1624 for null.
int32_t app_main_poster_add(app_main_poster *queue, const app_main_poster_item *item);
// The cursor (the row on top of the screen). 0; 1624 for null or an index not below the size.
int32_t app_main_poster_set_index(app_main_poster *queue, uint32_t index);
int32_t app_main_poster_set_max_loading_count(app_main_poster *queue, int32_t count);
// Starts requests from the cursor up to the maximum in flight. 0; 1624 for null.
int32_t app_main_poster_start_download(app_main_poster *queue);
// The entry at an index below count, or null.
app_main_poster_item *app_main_poster_item_at(app_main_poster *queue, uint32_t index);

// Whether an answer may start the next requests: by default not on a cellular network (the
// browse module's network state 2) without the user's consent. Tests inject their own; null
// restores the default.
void app_main_poster_set_chain_allowed(int32_t (*allowed)(void));
