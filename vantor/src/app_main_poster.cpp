// The poster queue: see app_main_poster.h.
#include "app_main_poster.h"

#include <new>
#include <unordered_set>

#include "app_main.h"
#include "movie_data_internal.h"
#include "movie_data_service.h"
#include "widget/widget.h"

namespace {

// Serials of the queues that exist: an answer whose queue is gone is dropped even when its owner
// widget lives on (a list may replace its queue).
std::unordered_set<uint64_t> g_live;
// Counts up by one per queue made, so a new queue that lands at the address of a freed one still
// has a serial of its own and cannot be taken for it.
uint64_t g_next_serial = 1;
int32_t (*g_chain_allowed)(void) = nullptr;

// One running request; freed by its answer.
struct poster_request {
  // 0 stands for a queue without an owner; the answer then skips the widget check and goes by the
  // serial alone.
  uint32_t owner_id;
  uint64_t serial;
  // To be followed only once the serial has been found in g_live; until then it may point to freed
  // memory.
  app_main_poster *queue;
  uint32_t index;
};
// Requests still running. The data service drops the requests it holds when it ends without
// answering them; their records stay listed here rather than lost.
// Made once and never freed, so that it outlives the static destructors run at exit.
std::unordered_set<poster_request *> &g_outstanding = *new std::unordered_set<poster_request *>;

// Holds the chain back in one case: network state 2 with the consent flag at 0. Without a browse
// module there is no state to ask, so the chain goes on.
int32_t default_chain_allowed(void) {
  app_main_module *m = app_main_module_get();
  if (m == nullptr) return 1;
  return !(app_main_get_network_state(m) == 2 && app_main_get_is_download_on_3g_network(m) == 0);
}

// Rounds up: 10,000 entries give 19,999 / 10,000 = 1 block, 10,001 give 20,000 / 10,000 = 2.
uint32_t blocks_for(uint32_t size) {
  return (size + APP_MAIN_POSTER_BLOCK - 1) / APP_MAIN_POSTER_BLOCK;
}

// Copes with a half-built queue, since the pointer array is zeroed when made and deleting a null
// block does nothing. The serial is not touched here; app_main_poster_destroy takes it out of
// g_live first.
void free_queue(app_main_poster *q) {
  if (q->blocks != nullptr) {
    for (uint32_t b = 0; b < APP_MAIN_POSTER_BLOCKS; ++b) delete[] q->blocks[b];
    delete[] q->blocks;
  }
  delete q;
}

int32_t _app_main_poster_get_callback(MovieDataResult *result);

// Requests one waiting entry: 0 when the request runs.
int32_t request(app_main_poster *q, uint32_t index, app_main_poster_item *item) {
  auto *ctx = new (std::nothrow) poster_request{
      q->owner != nullptr ? get_widget_internal_id(q->owner) : 0, q->serial, q, index};
  if (ctx == nullptr) {
    item->state = APP_MAIN_POSTER_FAILED;
    return 1;
  }
  g_outstanding.insert(ctx);
  MovieDataQuery query{};
  query.use_stored = movie_data_network_status() != 0 ? item->use_stored : 1;
  query.requester_id = 0;
  query.requester_data = ctx;
  query.movie_id = item->movie_id;
  query.second = item->episode_index;
  query.picture_kind = item->picture_kind;
  // Counted before the call so that an answer given at once finds the request in flight.
  item->state = APP_MAIN_POSTER_LOADING;
  ++q->loading;
  if (movie_data_get_movie_poster(&query, _app_main_poster_get_callback) != 0) {
    // A refused request takes back the count and its record on the spot. The entry is now failed
    // rather than waiting, so later calls of app_main_poster_start_download pass over it.
    item->state = APP_MAIN_POSTER_FAILED;
    --q->loading;
    g_outstanding.erase(ctx);
    delete ctx;
    return 1;
  }
  return 0;
}

int32_t _app_main_poster_get_callback(MovieDataResult *result) {
  if (result == nullptr) return 1;
  auto *ctx = static_cast<poster_request *>(result->requester_data);
  if (ctx == nullptr) return 1;
  g_outstanding.erase(ctx);
  // Both checks use values copied into the record, so neither the queue nor the owner is read
  // before it is known to exist.
  bool alive = g_live.count(ctx->serial) != 0 &&
               (ctx->owner_id == 0 || is_widget_internal_id_valid(ctx->owner_id));
  if (!alive) {
    delete ctx;
    return 1;
  }
  app_main_poster *q = ctx->queue;
  app_main_poster_item *item = app_main_poster_item_at(q, ctx->index);
  delete ctx;
  if (item == nullptr) return 1;
  // An entry without a callback counts as not taken and ends as failed. The callback runs for
  // failed answers too, with a null record.
  int32_t taken = item->callback != nullptr
                      ? item->callback(result->status, item->cell,
                                       result->status == MOVIE_DATA_OK ? result->record : nullptr)
                      : 1;
  if (taken == 0) {
    item->state = APP_MAIN_POSTER_DONE;
    ++q->loaded;
  } else {
    item->state = APP_MAIN_POSTER_FAILED;
  }
  // The place is given back for failed answers as well, and before the next start: with a maximum
  // of 1, app_main_poster_start_download would otherwise find the queue full and return.
  --q->loading;
  int32_t (*allowed)(void) = g_chain_allowed != nullptr ? g_chain_allowed : default_chain_allowed;
  if (allowed() != 0) app_main_poster_start_download(q);
  return taken;
}

}  // namespace

int32_t app_main_poster_create(app_main_poster **out, uint32_t size, widget *owner) {
  if (out == nullptr) return APP_MAIN_POSTER_ERR_NULL;
  *out = nullptr;
  if (size == 0 || size > APP_MAIN_POSTER_MAX) return 1;
  auto *q = new (std::nothrow) app_main_poster{};
  if (q == nullptr) return 1;
  q->blocks = new (std::nothrow) app_main_poster_item *[APP_MAIN_POSTER_BLOCKS]();
  if (q->blocks == nullptr) {
    free_queue(q);
    return 1;
  }
  for (uint32_t b = 0; b < blocks_for(size); ++b) {
    q->blocks[b] = new (std::nothrow) app_main_poster_item[APP_MAIN_POSTER_BLOCK]();
    if (q->blocks[b] == nullptr) {
      free_queue(q);
      return 1;
    }
  }
  q->owner = owner;
  q->size = size;
  q->max_loading = 1;
  // From here on answers can be matched to the queue; the failure paths above never entered it
  // into g_live.
  q->serial = g_next_serial++;
  g_live.insert(q->serial);
  *out = q;
  return 0;
}

int32_t app_main_poster_destroy(app_main_poster *queue) {
  if (queue == nullptr) return APP_MAIN_POSTER_ERR_NULL;
  g_live.erase(queue->serial);
  free_queue(queue);
  return 0;
}

int32_t app_main_poster_set_size(app_main_poster *queue, uint32_t size) {
  if (queue == nullptr) return APP_MAIN_POSTER_ERR_NULL;
  if (size == 0 || size <= queue->size || size > APP_MAIN_POSTER_MAX) return 1;
  for (uint32_t b = blocks_for(queue->size); b < blocks_for(size); ++b) {
    if (queue->blocks[b] != nullptr) continue;
    queue->blocks[b] = new (std::nothrow) app_main_poster_item[APP_MAIN_POSTER_BLOCK]();
    if (queue->blocks[b] == nullptr) {
      // Growing from 15,000 to 35,000 needs blocks 2 and 3. If block 3 fails the size becomes
      // 30,000; if block 2 fails it becomes 20,000, the end of the block already there.
      queue->size =
          b * APP_MAIN_POSTER_BLOCK > queue->size ? b * APP_MAIN_POSTER_BLOCK : queue->size;
      return 1;
    }
  }
  queue->size = size;
  return 0;
}

app_main_poster_item *app_main_poster_item_at(app_main_poster *queue, uint32_t index) {
  if (queue == nullptr || index >= queue->count) return nullptr;
  return &queue->blocks[index / APP_MAIN_POSTER_BLOCK][index % APP_MAIN_POSTER_BLOCK];
}

int32_t app_main_poster_add(app_main_poster *queue, const app_main_poster_item *item) {
  if (queue == nullptr || item == nullptr) return APP_MAIN_POSTER_ERR_NULL;
  if (queue->count >= queue->size) return -1;
  uint32_t i = queue->count;
  app_main_poster_item *slot = &queue->blocks[i / APP_MAIN_POSTER_BLOCK][i % APP_MAIN_POSTER_BLOCK];
  *slot = *item;
  // A copied entry may carry the state of an earlier run, so everything but "nothing to fetch" is
  // set back to waiting.
  if (slot->state != APP_MAIN_POSTER_NOTHING) slot->state = APP_MAIN_POSTER_WAITING;
  ++queue->count;
  return 0;
}

int32_t app_main_poster_set_index(app_main_poster *queue, uint32_t index) {
  // The bound is the size, not the count, so the cursor may be set before the entries are added; a
  // cursor at or past the count makes the search begin at 0.
  if (queue == nullptr || index >= queue->size) return APP_MAIN_POSTER_ERR_NULL;
  queue->cursor = index;
  return 0;
}

int32_t app_main_poster_set_max_loading_count(app_main_poster *queue, int32_t count) {
  if (queue == nullptr) return APP_MAIN_POSTER_ERR_NULL;
  queue->max_loading = count;
  return 0;
}

int32_t app_main_poster_start_download(app_main_poster *q) {
  if (q == nullptr) return APP_MAIN_POSTER_ERR_NULL;
  if (q->cursor >= q->size || q->count == 0 || q->loaded >= int32_t(q->count) ||
      q->loading >= q->max_loading)
    return 0;
  uint32_t begin = q->cursor < q->count ? q->cursor : 0;
  uint32_t i = begin;
  do {
    uint32_t next = i + 1 == q->count ? 0 : i + 1;
    app_main_poster_item *item = app_main_poster_item_at(q, i);
    if (item->state == APP_MAIN_POSTER_WAITING) {
      // Moved on before the request: an answer given inside the call runs this function again, and
      // that inner run must search from the next entry. With 5 waiting entries, cursor 3 and a
      // maximum of 3, entries 3, 4 and 0 start and the cursor ends at 1.
      q->cursor = next;
      request(q, i, item);
      if (q->loading >= q->max_loading) break;
    }
    i = next;
  } while (i != begin);
  return 0;
}

void app_main_poster_set_chain_allowed(int32_t (*allowed)(void)) {
  g_chain_allowed = allowed;
}
