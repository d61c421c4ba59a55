// The home page.
#include "page_home.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ad_report.h"
#include "app.h"
#include "app_main.h"
#include "app_main_table.h"
#include "app_main_wnd.h"
#include "canvas/canvas.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "graphic/bitmap/blend.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "movie_data_service.h"
#include "msg_wnd.h"
#include "page_paint.h"
#include "player.h"
#include "shell/app_module_scheduler.h"
#include "shell/stat_action.h"
#include "shell/system_call.h"
#include "shell/system_event.h"
#include "timer/eui_timer.h"
#include "ui_resource.h"
#include "widget/container.h"
#include "widget/simple_widgets.h"

namespace {
using page_paint::pressed;
using page_paint::size_of;
using page_paint::repaint;

// Shorthand for the shared layout table, whose entries for this page are filled by
// page_home_init_table. It is defined after the includes, so the one-letter macro cannot touch the
// headers.
#define T app_main_table
#define GROUP "app_main_wnd"

// Set by page_home_activate once the root widget exists and cleared when the page is deactivated
// or destroyed. Callbacks that are given no page use it, and late answers compare their stored
// pointer with it before they touch the page.
page_home *g_current = nullptr;

using ui_res::picture;

// A null text becomes "", so strlen, strdup and %s can take the result without a check. Callers
// copy the text when it must outlive its vstring.
const char *vs(const vstring &s) {
  const char *t = vstring_cstr(&s);
  return t != nullptr ? t : "";
}
void set_text(vstring *s, const char *t) {
  vstring_copy_from_cstr(s, t, uint32_t(strlen(t)));
}
void text(canvas *c, const char *f, const char *t, const rect &r, bool multi = false) {
  page_paint::text(c, f, t, r, multi);
}
// When the skin picture cannot be drawn the area is filled with a plain colour, so the control
// stays visible without its artwork.
void draw_or_fill(canvas *c, canvas *pic, const rect &r, uint32_t fill) {
  if (!page_paint::stretch(c, pic, r, BLEND_MODE_SRC_ALPHA_CHANNEL)) fill_canvas(c, fill, &r);
}
void click_stat(widget *w, int32_t a, int32_t b) {
  set_widget_click_stat(
      w,
      [](widget *, int32_t *info, void *) { stat_click_proc(nullptr, info[0], info[1], info[2]); },
      a, b, 0);
}

// ---- Items ------------------------------------------------------------------------------------

void free_item(page_home_big_poster_item *it) {
  // Takes an item made by new_item, whose vstrings are constructed. The char pointers may still be
  // null, since free accepts that, so a half-filled item can be passed.
  if (it == nullptr) return;
  free(it->title);
  free(it->intro);
  free(it->version);
  vstring_destruct(&it->url);
  vstring_destruct(&it->ch_title);
  vstring_destruct(&it->en_title);
  vstring_destruct(&it->ad_click_url);
  it->shown.release();
  delete it;
}

// The braces zero the plain fields and the vstrings are constructed at once, so free_item works on
// the item from here on. Returns null when memory is short.
page_home_big_poster_item *new_item(page_home *p) {
  auto *it = new (std::nothrow) page_home_big_poster_item{};
  if (it == nullptr) return nullptr;
  it->page = p;
  vstring_construct(&it->url);
  vstring_construct(&it->ch_title);
  vstring_construct(&it->en_title);
  vstring_construct(&it->ad_click_url);
  return it;
}

page_home_big_poster_item *item_of_movie(page_home *p, const HomePageMovie *m) {
  page_home_big_poster_item *it = new_item(p);
  if (it == nullptr) return nullptr;
  it->rmd_index = m->rmd_index;
  it->movie_id = m->movie_id;
  it->title = strdup(vs(m->title));
  it->intro = strdup(vs(m->intro));
  it->version = strdup(vs(m->version));
  it->action = m->action;
  set_text(&it->url, vs(m->url_movie_detail));
  // The browser titles are copied for a nonzero action only: action 0 opens the detail page, where
  // run_action uses just the id and the title.
  if (m->action != 0) {
    set_text(&it->ch_title, vs(m->ch_title));
    set_text(&it->en_title, vs(m->en_title));
  }
  // One failed copy drops the whole item, so the caller has a single null check and never sees an
  // item with a missing text.
  if (it->title == nullptr || it->intro == nullptr || it->version == nullptr) {
    free_item(it);
    return nullptr;
  }
  return it;
}

page_home_big_poster_item *item_of_ad(page_home *p, const AdInfo *ad) {
  page_home_big_poster_item *it = new_item(p);
  if (it == nullptr) return nullptr;
  it->rmd_index = ad->first;
  // The id goes into movie_id as well as ad_id, so the poster queue and the click statistics can
  // read movie_id for films and advertisements alike.
  it->movie_id = ad_info_home_ad_id(ad);
  it->title = strdup(vs(ad->title));
  it->intro = strdup(vs(ad->short_intro));
  // An empty string rather than null: the check below then fails only when memory is short.
  it->version = strdup("");
  it->action = ad->action;
  set_text(&it->url, vs(ad->ad_url));
  set_text(&it->ch_title, vs(ad->ch_title));
  set_text(&it->en_title, vs(ad->en_title));
  it->is_ad = 1;
  it->ad_id = it->movie_id;
  set_text(&it->ad_click_url, vs(ad->ad_click_tj_url));
  if (it->title == nullptr || it->intro == nullptr || it->version == nullptr) {
    free_item(it);
    return nullptr;
  }
  return it;
}

// ---- Actions and reports ----------------------------------------------------------------------

void report(int32_t ad_id, int32_t kind, int32_t mode, bool has_click_url) {
  // One entry is recorded up to twice: first with tracker 0, if the advertisement has a click
  // address, then with tracker 1 in either case.
  ad_report_entry e{};
  e.ad_id = ad_id;
  e.kind = kind;
  e.report_mode = mode;
  if (has_click_url) ad_report_record(&e, nullptr);  // queued when it cannot be sent
  e.tracker = 1;
  ad_report_record(&e, nullptr);
}

// The strings are borrowed. The detail block keeps the title pointer itself, so it must stay valid
// through the call, while the browser and player cases copy into fixed arrays and cut longer text.
// An unknown action does nothing, and the two page changes are skipped when there is no main
// module.
void run_action(int32_t action, int32_t id, const char *title, const char *url, const char *en,
                const char *ch, int32_t opening_mode) {
  app_main_module *m = app_main_module_get();
  switch (action) {
    case 0: {
      app_main_detail_block block{};
      block._movie_id = id;
      block._title = title;
      block._source_list = 3;
      if (m != nullptr) app_main_change_state(&m->_page, APP_MAIN_KIND_DETAIL, &block);
      break;
    }
    case 1: {
      app_main_browser_block block{};
      snprintf(block._address, sizeof block._address, "%s", url);
      snprintf(block._title, sizeof block._title, "%s", en);
      snprintf(block._second_title, sizeof block._second_title, "%s", ch);
      block._opening_mode = opening_mode;
      if (m != nullptr) app_main_change_state(&m->_page, APP_MAIN_KIND_BROWSER, &block);
      break;
    }
    case 2:
      system_call_open_url_on_app_store(url, url);
      break;
    case 3:
      system_call_open_url_in_browser(url);
      break;
    case 4: {
      player_param param{};
      param.type = 5;
      snprintf(param.clip.title, sizeof param.clip.title, "%s", title);
      snprintf(param.clip.url, sizeof param.clip.url, "%s", url);
      app_main_play_movie(&param);
      break;
    }
    default:
      break;
  }
}

void item_click(page_home_big_poster_item *it) {
  if (it == nullptr) return;
  if (it->is_ad) report(it->ad_id, 2, 1, vs(it->ad_click_url)[0] != 0);
  // Everything the action needs is copied out first, so that it outlives the item if the page is
  // torn down while the action runs.
  std::string title = it->title != nullptr ? it->title : "";
  std::string url = vs(it->url), en = vs(it->en_title), ch = vs(it->ch_title);
  int32_t action = it->action, id = it->movie_id;
  run_action(action, id, title.c_str(), url.c_str(), en.c_str(), ch.c_str(), it->is_ad ? 3 : 4);
}

// ---- Carousel ---------------------------------------------------------------------------------

page_home_big_poster_item *item_at_widget(page_home *p, int32_t position) {
  // The n items are spread over n + 2 widgets, with a copy at each end for wrapping. With 3 items,
  // position 0 shows items[2], positions 1 to 3 show items[0] to items[2], and position 4 shows
  // items[0] again. Any other position, or an empty carousel, gives null.
  int32_t n = int32_t(p->items.size());
  if (n == 0) return nullptr;
  if (position == 0) return p->items[size_t(n - 1)];
  if (position == n + 1) return p->items[0];
  return position >= 1 && position <= n ? p->items[size_t(position - 1)] : nullptr;
}

int32_t render_carousel_item(widget *w, canvas *c, const rect *) {
  auto *it = static_cast<page_home_big_poster_item *>(get_widget_data(w));
  rect all = size_of(w);
  if (it != nullptr && it->loaded) {
    // Both widgets that show an item (the wrap-around copies) share its kept picture; while it is
    // being decoded the placeholder shows.
    canvas *pic = it->shown.get(w, it->path, all.right, all.bottom, it);
    if (pic != nullptr) {
      page_paint::stretch(c, pic, all);
      // Remembers that the picture has been on screen once, so page_home_carousel_animation_end
      // need not repaint this item ahead of time.
      it->painted = 1;
      return 0;
    }
  }
  fill_canvas(c, 0xffcbcbcbu, &all);
  text(c, "14_white_center_bold", "图片载入中...", all);
  return 0;
}

int32_t render_strip(widget *w, canvas *c, const rect *) {
  rect all = size_of(w);
  fill_canvas(c, 0xeb646464u, &all);
  page_home *p = g_current;
  auto *it = static_cast<page_home_big_poster_item *>(get_widget_data(w));
  if (p == nullptr || it == nullptr) return 0;
  text(c, "25_white_center_bold", it->title, rect{20, 4, 300, 34});
  text(c, "14_white_center_bold", it->version, rect{300, 8, 380, 30});
  text(c, "12_white_left_top", it->intro, rect{400, 6, 860, all.bottom - 4}, true);
  draw_or_fill(c, picture(GROUP, "page_home", "big_poster", "play"), rect{870, 12, 906, 48},
               0xffffffffu);
  int32_t n = p->state.count;
  // Dots are 8 wide and start 14 apart, and the row is centred. In a strip 1024 wide, 5 posters
  // give (1024 - 70) / 2 = 477, so the dots start at 477, 491, 505, 519 and 533.
  int32_t x = (all.right - n * 14) / 2;
  for (int32_t i = 0; i < n; ++i) {
    bool on = i == p->state.current;
    rect dot{x + i * 14, all.bottom - 12, x + i * 14 + 8, all.bottom - 4};
    draw_or_fill(c, picture(GROUP, "page_home", "big_poster", on ? "dot_selected" : "dot_normal"),
                 dot, on ? 0xffffffffu : 0xff909090u);
  }
  return 0;
}

// The strip's widget data is the item it describes. render_strip and on_carousel_item_click both
// read it, so a click on the strip opens the poster named there. The data must be replaced before
// the repaint.
void show_in_strip(page_home *p, page_home_big_poster_item *it) {
  widget *strip = p->state.strip;
  if (strip == nullptr || it == nullptr) return;
  set_widget_data(strip, it);
  repaint(strip);
  if (it->is_ad) report(it->ad_id, 2, 1, vs(it->ad_click_url)[0] != 0);
}

// Ids run on from PH_CAROUSEL_ITEM_ID, so position counts widgets from 0 to n + 1, not items.
widget *carousel_widget(page_home *p, int32_t position) {
  return p->carousel != nullptr ? get_sub_widget_by_id(p->carousel, PH_CAROUSEL_ITEM_ID + position)
                                : nullptr;
}

// Must run while the carousel widget still exists, because the timer hangs on it. The flag lets it
// be called when no timer is running.
void stop_timer(page_home *p) {
  if (p->carousel != nullptr && p->state.timer_running) remove_timer(p->carousel, PAGE_HOME_TIMER);
  p->state.timer_running = 0;
}
// A running timer is removed first, so the poster gets a full PAGE_HOME_TURN_MS after a drag. The
// flag is set only when add_timer reports success, and an empty carousel gets no timer.
void start_timer(page_home *p) {
  if (p->carousel == nullptr || p->state.count == 0) return;
  stop_timer(p);
  if (add_timer(p->carousel, PAGE_HOME_TIMER, PAGE_HOME_TURN_MS) == 0) p->state.timer_running = 1;
}

// Needs an existing carousel; the callers check that.
void scroll_to(page_home *p, int32_t x, int32_t animated) {
  eui_point to{x, 0};
  set_container_content_offset(p->carousel, &to, animated);
}

int32_t carousel_timer(widget *w, int32_t, void *param, int32_t *) {
  if (int32_t(intptr_t(param)) != PAGE_HOME_TIMER) return 0;
  page_home *p = static_cast<page_home *>(get_widget_data(w));
  if (p == nullptr || p->state.width <= 0) return 0;
  eui_point off{0, 0};
  get_container_content_offset(w, &off);
  int32_t wdt = p->state.width;
  // Goes to the next whole page: offset 1024 gives (1 + 1) * 1024 = 2048, and so does 1500. From
  // the last poster this leads to the copy of the first one, which
  // page_home_carousel_animation_end then swaps for the real one.
  scroll_to(p, (off.x / wdt + 1) * wdt, 1);
  return 0;
}

// Keeps the offset where the finger went down, which later tells page_home_settle the direction,
// and stops the timer so that an automatic turn does not work against the drag.
void on_drag_start(widget *c) {
  page_home *p = static_cast<page_home *>(get_widget_data(c));
  if (p == nullptr) return;
  eui_point off{0, 0};
  get_container_content_offset(c, &off);
  p->state.start_x = off.x;
  stop_timer(p);
}

void on_drag_end(widget *c, int32_t) {
  page_home *p = static_cast<page_home *>(get_widget_data(c));
  if (p == nullptr) return;
  eui_point off{0, 0};
  get_container_content_offset(c, &off);
  // page_home_carousel_drag chooses the poster to rest on and starts the timer that on_drag_start
  // stopped.
  page_home_carousel_drag(p, p->state.start_x, off.x);
}

void on_decelerate(widget *c) {
  // The carousel settles where the drag end put it: the flick's own movement stops here.
  eui_point off{0, 0};
  get_container_content_offset(c, &off);
  page_home *p = static_cast<page_home *>(get_widget_data(c));
  if (p != nullptr)
    scroll_to(p, page_home_settle(p->state.start_x, off.x, p->state.width, p->state.threshold), 1);
}

void on_animation_end(widget *c) {
  page_home *p = static_cast<page_home *>(get_widget_data(c));
  if (p != nullptr) page_home_carousel_animation_end(p);
}

int32_t on_carousel_item_click(widget *w, int32_t, void *, int32_t *) {
  item_click(static_cast<page_home_big_poster_item *>(get_widget_data(w)));
  return 0;
}

// Here cell is not a widget but the item pointer that build_carousel put into the queue entry. It
// is only compared with the items of the present carousel until a match is found, because the item
// may have been freed by a rebuild.
int32_t carousel_picture(int32_t status, widget *cell, void *answer) {
  auto *it = reinterpret_cast<page_home_big_poster_item *>(cell);
  page_home *p = g_current;
  if (status != 0 || answer == nullptr || p == nullptr) return -1;
  bool known = false;
  for (auto *i : p->items) known = known || i == it;
  if (!known) return -1;
  const char *path = vs(static_cast<MoviePoster *>(answer)->path);
  // With no file behind the path the item stays unloaded and keeps showing the placeholder.
  if (!qv_file_exist(path)) return -1;
  snprintf(it->path, sizeof it->path, "%s", path);
  it->loaded = 1;
  // An item can be on two widgets, so each position is checked: with 3 posters the first item is
  // at positions 1 and 4, and both are repainted.
  int32_t n = p->state.count;
  for (int32_t pos = 0; pos <= n + 1; ++pos)
    if (item_at_widget(p, pos) == it) repaint(carousel_widget(p, pos));
  return 0;
}

// A carousel picture decoded: every widget that shows its item is repainted.
int32_t on_carousel_decoded(widget *w, int32_t, void *param, int32_t *) {
  auto *it = static_cast<page_home_big_poster_item *>(get_widget_data(w));
  page_home *p = g_current;
  if (it == nullptr || p == nullptr) return 0;
  bool known = false;
  for (auto *i : p->items) known = known || i == it;
  // take is reached only for an item that is still in the list. When it does not accept the
  // decoded picture, nothing has changed and nothing is repainted.
  if (!known || !it->shown.take(static_cast<poster_decoded *>(param))) return 0;
  int32_t n = p->state.count;
  for (int32_t pos = 0; pos <= n + 1; ++pos)
    if (item_at_widget(p, pos) == it) repaint(carousel_widget(p, pos));
  return 0;
}

// The order matters: the timer goes while its widget exists, and the queue goes before the items,
// because its entries hold item pointers. It can be called when nothing has been built, as
// build_carousel does the first time.
void destroy_carousel(page_home *p) {
  stop_timer(p);
  if (p->carousel_queue != nullptr) app_main_poster_destroy(p->carousel_queue);
  p->carousel_queue = nullptr;
  for (auto *it : p->items) free_item(it);
  p->items.clear();
  if (p->state.strip != nullptr) destroy_widget(p->state.strip);
  if (p->carousel != nullptr) destroy_widget(p->carousel);
  // Also clears the strip pointer, the count and the page width, so the checks on width and count
  // turn away later events.
  p->state = page_home_carousel{};
  p->carousel = nullptr;
}

void build_carousel(page_home *p, int32_t position) {
  // The former list's carousel goes first, which lets each press of a list button call this again.
  destroy_carousel(p);
  rect cr = T[61];
  p->carousel = create_container(PH_CAROUSEL_ID, p->page, &cr, 0, 1);
  if (p->carousel == nullptr) return;
  set_widget_data(p->carousel, p);
  set_container_scrollbar_enable(p->carousel, 0);
  set_container_proc_will_begin_draging(p->carousel, on_drag_start);
  set_container_proc_did_end_draging(p->carousel, on_drag_end);
  set_container_proc_will_begin_decelerating(p->carousel, on_decelerate);
  set_container_proc_did_end_scrolling_animation(p->carousel, on_animation_end);
  connect_event(p->carousel, EUI_EVENT_TIMER, nullptr, carousel_timer, 0);
  p->state.width = T[63].right;
  p->state.wraps = 1;
  p->state.threshold = PAGE_HOME_THRESHOLD;
  p->state.page = p;
  // The shown list's big posters in frame order, an advertisement in the place it names.
  std::vector<const AdInfo *> ads;
  for (LIST_NODE *n = LIST_BEGIN(p->ads.ads); n != LIST_END(p->ads.ads); n = LIST_NEXT(n)) {
    auto *ad = static_cast<AdInfo *>(LIST_VALUE(n));
    if (ad->first == position) ads.push_back(ad);
  }
  for (auto *src : p->big_posters) {
    if (src->rmd_index != position) continue;
    // The index the next item will take within this list, not within the whole frame. An
    // advertisement naming it replaces the poster of that place: posters A, B, C with an
    // advertisement at 1 become A, advertisement, C. One that names a place past the last poster
    // is not shown.
    int32_t i = int32_t(p->items.size());
    page_home_big_poster_item *it = nullptr;
    for (auto a = ads.begin(); a != ads.end(); ++a)
      if ((*a)->ad_pos == i) {
        it = item_of_ad(p, *a);
        // Each advertisement is used at most once. If its item could not be made, the poster below
        // takes the place after all. The erase invalidates the iterator, so the loop has to end
        // here.
        ads.erase(a);
        break;
      }
    if (it == nullptr) {
      // The carousel gets its own copy of the poster: destroy_carousel frees the items, while
      // big_posters must last until tear_down for the next list change.
      it = new_item(p);
      if (it == nullptr) break;
      it->rmd_index = src->rmd_index;
      it->movie_id = src->movie_id;
      it->title = strdup(src->title);
      it->intro = strdup(src->intro);
      it->version = strdup(src->version);
      it->action = src->action;
      set_text(&it->url, vs(src->url));
      set_text(&it->ch_title, vs(src->ch_title));
      set_text(&it->en_title, vs(src->en_title));
    }
    if (it == nullptr) break;
    p->items.push_back(it);
  }
  int32_t n = int32_t(p->items.size());
  p->state.count = n;
  // A list without posters leaves an empty container, with no strip and no timer.
  if (n == 0) return;
  if (app_main_poster_create(&p->carousel_queue, uint32_t(n), p->carousel) == 0) {
    for (auto *it : p->items) {
      app_main_poster_item entry{reinterpret_cast<widget *>(it),         it->movie_id,     -1, 1,
                                 it->is_ad ? POSTER_AD_BIG : POSTER_BIG, carousel_picture, 0};
      app_main_poster_add(p->carousel_queue, &entry);
    }
    app_main_poster_set_max_loading_count(p->carousel_queue, 3);
    // Started after all entries are in, with at most three pictures loading at a time.
    app_main_poster_start_download(p->carousel_queue);
  }
  int32_t w = p->state.width;
  // Three posters 1024 wide give five widgets at 0, 1024, 2048, 3072 and 4096, and a content width
  // of 5120. The content size is set before the first scroll, so the target offset lies inside it.
  for (int32_t pos = 0; pos <= n + 1; ++pos) {
    rect r{pos * w, 0, pos * w + w, T[62].bottom};
    widget *iw = create_widget(PH_CAROUSEL_ITEM_ID + pos, p->carousel, &r, 1, 0, WIDGET_TYPE_PLAIN);
    if (iw == nullptr) continue;
    set_widget_data(iw, item_at_widget(p, pos));
    set_widget_render_handler(iw, render_carousel_item);
    connect_event(iw, EUI_EVENT_CLICK, nullptr, on_carousel_item_click, 0);
    connect_event(iw, POSTER_DECODE_EVENT, nullptr, on_carousel_decoded, 0);
    click_stat(iw, 0x1010101, item_at_widget(p, pos)->movie_id);
  }
  rect content{0, 0, (n + 2) * w, T[62].bottom};
  set_container_rect(p->carousel, &content);
  // The saved position is used for one build only. Clearing _restored_second makes later builds,
  // started by a list button, begin at the first poster.
  if (p->block._restored && p->block._restored_second && p->block._carousel_saved) {
    p->block._restored_second = 0;
    scroll_to(p, p->block._carousel_x, 0);
    // Position 0 is a copy, so the item index is one less than the page: 2048 / 1024 - 1 = 1, the
    // second poster.
    int32_t index = p->block._carousel_x / w - 1;
    p->state.current = index >= 0 && index < n ? index : 0;
  } else {
    // One page in, because the first real poster is at position 1.
    scroll_to(p, w, 0);
    p->state.current = 0;
  }
  rect sr = T[64];
  p->state.strip = create_widget(PH_STRIP_ID, p->page, &sr, 1, 0, WIDGET_TYPE_PLAIN);
  if (p->state.strip != nullptr) {
    set_widget_render_handler(p->state.strip, render_strip);
    connect_event(p->state.strip, EUI_EVENT_CLICK, nullptr, on_carousel_item_click, 0);
    show_in_strip(p, p->items[size_t(p->state.current)]);
  }
  start_timer(p);
}

// ---- Recommendation lists ---------------------------------------------------------------------

struct rmd_cell {
  int32_t action;
  int32_t movie_id;
  // These four are heap copies owned by the cell and freed in on_rmd_cell_destroy. build_rmd_list
  // drops a cell that lacks one of them, so a cell on screen has all four.
  char *title;
  char *intro;
  char *version;
  char *score;
  // File of the poster picture, empty until the stored path or the answer in rmd_picture fills it.
  vstring path;
  int32_t pay;
  vstring url;
  vstring ch_title;
  vstring en_title;
  // When set, movie_id and ad_id hold the same advertisement id.
  int32_t is_ad;
  int32_t ad_id;
  vstring ad_click_url;
  async_picture poster;  // the poster at the cell's picture size, decoded once off the UI thread
};

int32_t render_rmd_cell(widget *w, canvas *c, const rect *) {
  auto *cell = static_cast<rmd_cell *>(get_widget_data(w));
  rect all = size_of(w);
  fill_canvas(c, PAGE_HOME_COLOR, &all);
  if (cell == nullptr) return 0;
  // The picture keeps a 120 to 168 shape and the texts hang from its lower edge: a cell 120 wide
  // has a picture 168 high, with the title at 172, the intro at 194 and the score at 212.
  rect pic{0, 0, all.right, all.right * 168 / 120};
  canvas *loaded = cell->poster.get(w, vs(cell->path), pic.right, pic.bottom, nullptr);
  if (loaded != nullptr) {
    page_paint::stretch(c, loaded, pic);
  } else {
    draw_or_fill(c, picture("common", "movie_prev_poster_120_168"), pic, 0xffb0b0b0u);
  }
  if (cell->pay)
    draw_or_fill(c, picture("common", "movie_chargeable"), rect{0, 0, 36, 36}, 0xffe0a020u);
  // The band is left out for an empty version text, which is what advertisements have.
  if (cell->version != nullptr && cell->version[0] != 0) {
    rect v{0, pic.bottom - 20, all.right, pic.bottom};
    draw_or_fill(c, picture("common", "movie_serialise_bg"), v, 0xff5a8ec8u);
    text(c, "12_white_center", cell->version, v);
  }
  text(c, "16_black_left", cell->title, rect{0, pic.bottom + 4, all.right, pic.bottom + 24});
  text(c, "12_gray_left", cell->intro, rect{0, pic.bottom + 26, all.right, pic.bottom + 42});
  text(c, "14_blue_left", cell->score, rect{0, pic.bottom + 44, all.right, pic.bottom + 62});
  return 0;
}

int32_t on_rmd_cell_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *cell = static_cast<rmd_cell *>(get_widget_data(w));
  // The pointer is taken off the widget before the cell is freed, so nothing can reach the freed
  // cell through the widget.
  set_widget_data(w, nullptr);
  if (cell == nullptr) return 0;
  free(cell->title);
  free(cell->intro);
  free(cell->version);
  free(cell->score);
  vstring_destruct(&cell->path);
  vstring_destruct(&cell->url);
  vstring_destruct(&cell->ch_title);
  vstring_destruct(&cell->en_title);
  vstring_destruct(&cell->ad_click_url);
  cell->poster.release();
  delete cell;
  return 0;
}

int32_t on_rmd_cell_click(widget *w, int32_t, void *, int32_t *) {
  auto *cell = static_cast<rmd_cell *>(get_widget_data(w));
  if (cell == nullptr) return 0;
  if (cell->is_ad) {
    // Follows the same two steps as report, with kind 4 and mode 0: the entry without tracker
    // needs a click address, the one with tracker does not.
    ad_report_entry e{};
    e.ad_id = cell->ad_id;
    e.kind = 4;
    e.report_mode = 0;
    if (vs(cell->ad_click_url)[0] != 0) ad_report_record(&e, nullptr);
    e.tracker = 1;
    ad_report_record(&e, nullptr);
  }
  // Copied for the same reason as in item_click: the cell goes with its widget if the action
  // closes the page.
  std::string title = cell->title, url = vs(cell->url), en = vs(cell->en_title),
              ch = vs(cell->ch_title);
  run_action(cell->action, cell->movie_id, title.c_str(), url.c_str(), en.c_str(), ch.c_str(), 1);
  return 0;
}

// A cell's picture decoded: the cell shows it. The pictures of a row come in batches: the row is
// repainted as a whole (one region for every cell that took a picture in this pass).
int32_t on_rmd_cell_decoded(widget *w, int32_t, void *param, int32_t *) {
  auto *cell = static_cast<rmd_cell *>(get_widget_data(w));
  if (cell == nullptr || !cell->poster.take(static_cast<poster_decoded *>(param))) return 0;
  widget *row = get_parent_widget(w);
  repaint(row != nullptr ? row : w);
  return 0;
}

int32_t rmd_picture(int32_t status, widget *cell, void *answer) {
  // Unlike in the carousel, cell is a real widget here. It may be gone when the answer comes, so
  // its validity is checked before its data is read.
  if (status != 0 || answer == nullptr || cell == nullptr || !is_widget_valid(cell)) return -1;
  auto *rc = static_cast<rmd_cell *>(get_widget_data(cell));
  if (rc == nullptr) return -1;
  // Only the path is stored. The repaint makes render_rmd_cell ask the poster for the picture, and
  // on_rmd_cell_decoded repaints again when that is ready.
  set_text(&rc->path, vs(static_cast<MoviePoster *>(answer)->path));
  repaint(cell);
  return 0;
}

// The widget data of a row is its poster queue, so the queue lives exactly as long as the row.
int32_t on_body_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *q = static_cast<app_main_poster *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (q != nullptr) app_main_poster_destroy(q);
  return 0;
}

// The scroll marks of the shown row: the left one while the row is scrolled away from its
// start, the right one while more of it lies beyond the right edge.
void update_nav(page_home *p) {
  // Does nothing until both marks exist, and hides both when no row is selected.
  if (p == nullptr || p->nav_left == nullptr || p->nav_right == nullptr) return;
  widget *body = p->selected >= 0 && p->selected < int32_t(p->bodies.size())
                     ? p->bodies[size_t(p->selected)]
                     : nullptr;
  bool left = false, right = false;
  if (body != nullptr) {
    eui_point offset{0, 0};
    rect content{0, 0, 0, 0};
    get_container_content_offset(body, &offset);
    get_container_content_rect(body, &content);
    rect view = size_of(body);
    left = offset.x > 0;
    // With content 2000 wide in a view of 1024, the right mark shows while the offset is below
    // 976.
    right = offset.x < (content.right - content.left) - view.right;
  }
  set_widget_visible(p->nav_left, left ? 1 : 0);
  set_widget_visible(p->nav_right, right ? 1 : 0);
}

void on_row_scroll(widget *) {
  // The page comes from g_current because the data of the scrolled row is its queue, not the page.
  update_nav(g_current);
}

int32_t render_nav(widget *w, canvas *c, const rect *) {
  bool left = get_widget_id(w) == PH_NAV_LEFT_ID;
  page_paint::stretch(c, picture(GROUP, "page_home", "rmd_nav_btn", left ? "left" : "right"),
                      size_of(w), BLEND_MODE_SRC_ALPHA_CHANNEL);
  return 0;
}

// The two scroll marks over the ends of the recommendation rows (indicators, not buttons).
void make_nav(page_home *p) {
  // Each mark is 24 wide and 60 high, centred on the row: for a row from 350 to 624 the middle is
  // 487, so the marks run from 457 to 517.
  rect row = T[86];
  int32_t mid = (row.top + row.bottom) / 2;
  rect left{0, mid - 30, 24, mid + 30};
  rect right{row.right - 24, mid - 30, row.right, mid + 30};
  p->nav_left = create_widget(PH_NAV_LEFT_ID, p->page, &left, 0, 0, WIDGET_TYPE_PLAIN);
  p->nav_right = create_widget(PH_NAV_RIGHT_ID, p->page, &right, 0, 0, WIDGET_TYPE_PLAIN);
  for (widget *w : {p->nav_left, p->nav_right})
    if (w != nullptr) set_widget_render_handler(w, render_nav);
}

void build_rmd_list(page_home *p, const HomePageRecommend *rec, int32_t position) {
  // The row is a child of tab_page, which already lies at the row's place, so its own rectangle
  // starts at 0, 0.
  rect br{0, 0, T[86].right - T[86].left, T[86].bottom - T[86].top};
  widget *body = create_container(PH_RMD_BODY_ID + position, p->tab_page, &br, 0, 0);
  if (body == nullptr) return;
  p->bodies.push_back(body);
  set_container_scrollbar_enable(body, 0);
  connect_event(body, EUI_EVENT_DESTROY, nullptr, on_body_destroy, 0);
  // The movies are counted beforehand because the queue is created for a given number of entries.
  // Without movies there is no queue.
  int32_t count = 0;
  for (LIST_NODE *n = LIST_BEGIN(rec->movies); n != LIST_END(rec->movies); n = LIST_NEXT(n))
    ++count;
  app_main_poster *queue = nullptr;
  // From here the row owns the queue, and on_body_destroy releases it.
  if (count > 0 && app_main_poster_create(&queue, uint32_t(count), body) == 0)
    set_widget_data(body, queue);
  rect cr = T[79];
  int32_t width = cr.right - cr.left, i = 0;
  for (LIST_NODE *n = LIST_BEGIN(rec->movies); n != LIST_END(rec->movies); n = LIST_NEXT(n), ++i) {
    auto *m = static_cast<HomePageMovie *>(LIST_VALUE(n));
    auto *cell = new (std::nothrow) rmd_cell{};
    if (cell == nullptr) break;
    vstring_construct(&cell->path);
    vstring_construct(&cell->url);
    vstring_construct(&cell->ch_title);
    vstring_construct(&cell->en_title);
    vstring_construct(&cell->ad_click_url);
    // An advertisement for this list and slot takes the place of the movie there; the movie is
    // passed over, not moved along.
    AdInfo *ad = movie_data_get_rmd_ad_by_page_pos(&p->ads, rec->index, i);
    if (ad != nullptr) {
      cell->action = ad->action;
      cell->movie_id = cell->ad_id = ad_info_rmd_ad_id(ad);
      cell->is_ad = 1;
      cell->title = strdup(vs(ad->title));
      cell->intro = strdup(vs(ad->short_intro));
      cell->version = strdup("");
      cell->score = strdup("");
      set_text(&cell->url, vs(ad->ad_url));
      set_text(&cell->ch_title, vs(ad->ch_title));
      set_text(&cell->en_title, vs(ad->en_title));
      set_text(&cell->ad_click_url, vs(ad->ad_click_tj_url));
    } else {
      cell->action = m->action;
      cell->movie_id = m->movie_id;
      cell->pay = m->pay_type != 0;
      cell->title = strdup(vs(m->title));
      cell->intro = strdup(vs(m->intro));
      cell->version = strdup(vs(m->version));
      cell->score = strdup(vs(m->score));
      set_text(&cell->url, vs(m->url_movie_detail));
      set_text(&cell->ch_title, vs(m->ch_title));
      set_text(&cell->en_title, vs(m->en_title));
    }
    // Cells stand 15 apart: with a cell from 20 to 140, the third one (i = 2) runs from 20 + 2 *
    // 135 = 290 to 410.
    rect r{cr.left + i * (width + 15), cr.top, cr.left + i * (width + 15) + width, cr.bottom};
    widget *w = create_widget(0x60000 + i, body, &r, 1, 0, WIDGET_TYPE_PLAIN);
    if (w == nullptr || cell->title == nullptr || cell->intro == nullptr ||
        cell->version == nullptr || cell->score == nullptr) {
      // A failure while copying stops this list; what was built stays.
      if (w != nullptr) destroy_widget(w);
      // The first widget had neither data nor a destroy handler yet, so destroying it left the
      // cell alone. This second one exists only to pass the cell through on_rmd_cell_destroy.
      w = create_widget(0x60000 + i, body, &r, 0, 0, WIDGET_TYPE_PLAIN);
      if (w != nullptr) {
        set_widget_data(w, cell);
        connect_event(w, EUI_EVENT_DESTROY, nullptr, on_rmd_cell_destroy, 0);
        destroy_widget(w);  // its destroy handler frees the cell
      } else {
        free(cell->title);
        free(cell->intro);
        free(cell->version);
        free(cell->score);
        delete cell;
      }
      break;
    }
    set_widget_data(w, cell);
    set_widget_render_handler(w, render_rmd_cell);
    connect_event(w, EUI_EVENT_CLICK, nullptr, on_rmd_cell_click, 0);
    connect_event(w, EUI_EVENT_DESTROY, nullptr, on_rmd_cell_destroy, 0);
    connect_event(w, POSTER_DECODE_EVENT, nullptr, on_rmd_cell_decoded, 0);
    // The code combines the low four bits of the list index with the cell number: list 2, cell 3
    // gives 0x102f000 + 0x200 + 3 = 0x102f203.
    click_stat(w, 0x102f000 + (rec->index & 15) * 256 + i, cell->movie_id);
    int32_t kind = cell->is_ad ? POSTER_AD : POSTER_FILM;
    vstring cached;
    vstring_construct(&cached);
    // A poster path that is already stored goes into the cell at once, so its first paint can use
    // it. The cell is still queued, but with APP_MAIN_POSTER_NOTHING.
    bool have = movie_data_try_get_movie_poster(cell->movie_id, -1, kind, &cached) == 0;
    if (have) set_text(&cell->path, vs(cached));
    vstring_destruct(&cached);
    if (queue != nullptr) {
      app_main_poster_item entry{
          w, cell->movie_id, -1, 1, kind, rmd_picture, have ? APP_MAIN_POSTER_NOTHING : 0};
      app_main_poster_add(queue, &entry);
    }
  }
  if (queue != nullptr) {
    app_main_poster_set_max_loading_count(queue, 3);
    app_main_poster_start_download(queue);
  }
  set_container_proc_did_scroll(body, on_row_scroll);
}

int32_t render_rmd_button(widget *w, canvas *c, const rect *) {
  auto *b = static_cast<page_home_rmd_button *>(get_widget_data(w));
  rect all = size_of(w);
  fill_canvas(c, PAGE_HOME_COLOR, &all);
  if (b == nullptr || b->page == nullptr) return 0;
  char face[128] = "";
  button_get_face(w, face, sizeof face);
  bool down = pressed(w);
  // Only a list button can count as shown. A list button that is held down is drawn as selected
  // too, while a link button keeps its own look and only its mark changes.
  bool shown = b->action == 0 && b->position == b->page->selected;
  if (shown || (b->action == 0 && down)) {
    draw_or_fill(c, picture(GROUP, "page_home", "rmd_btn", "selected"), all, 0xff3a8ee0u);
    text(c, "14_white_center", face, all);
  } else {
    draw_or_fill(c, picture(GROUP, "page_movie_detail", "comment_btn", "down"), all, 0xffd6d6d6u);
    text(c, b->action != 0 ? "14_black_center" : "14_gray_center", face, all);
  }
  // A button that opens a page carries the link mark, 68 points in and 10 down (over the face,
  // which would hide it).
  if (b->action == 1) {
    canvas *mark = picture(GROUP, "page_home", "rmd_btn_line", down ? "down" : "normal");
    if (mark != nullptr && mark->bmp != nullptr)
      page_paint::stretch(c, mark, rect{68, 10, 68 + mark->bmp->width, 10 + mark->bmp->height},
                          BLEND_MODE_SRC_ALPHA_CHANNEL);
  }
  return 0;
}

void show_list(page_home *p, int32_t position) {
  // A position without a row is ignored and the present selection stays.
  if (position < 0 || position >= int32_t(p->bodies.size())) return;
  p->selected = position;
  // All rows exist at the same place and only their visibility changes, so each keeps its scroll
  // offset when the user comes back to it.
  for (size_t i = 0; i < p->bodies.size(); ++i)
    set_widget_visible(p->bodies[i], int32_t(i) == position ? 1 : 0);
  // The old and the new selected button both change their look. p->selected has to be set before,
  // because render_rmd_button compares against it.
  for (widget *b : p->buttons) repaint(b);
  update_nav(p);
}

int32_t on_rmd_button(widget *w, int32_t, void *, int32_t *) {
  auto *b = static_cast<page_home_rmd_button *>(get_widget_data(w));
  if (b == nullptr || b->page == nullptr) return 0;
  // Action 0 switches lists within the page: the row changes and the carousel is rebuilt for that
  // list. Any other action leaves the page's lists alone and goes to run_action.
  if (b->action == 0) {
    show_list(b->page, b->position);
    build_carousel(b->page, b->position);
    return 0;
  }
  std::string url = b->url, en = b->en_title, ch = b->ch_title;
  run_action(b->action, 0, "", url.c_str(), en.c_str(), ch.c_str(), 4);
  return 0;
}

int32_t on_rmd_button_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *b = static_cast<page_home_rmd_button *>(get_widget_data(w));
  // The button record belongs to the widget and is freed only here, after being taken off it.
  set_widget_data(w, nullptr);
  if (b == nullptr) return 0;
  free(b->url);
  free(b->en_title);
  free(b->ch_title);
  delete b;
  return 0;
}

// ---- Requests ---------------------------------------------------------------------------------

int32_t frame_answer(MovieDataResult *result);
void tear_down(page_home *p);

int32_t request_frame(page_home *p) {
  MovieDataQuery q{};
  // The widget's internal id travels with the query, so the answer can tell whether that page
  // widget still exists before it uses the page pointer.
  q.requester_id = int32_t(get_widget_internal_id(p->page));
  q.requester_data = p;
  return movie_data_get_home_page_frame(&q, frame_answer);
}

int32_t ads_answer(MovieDataResult *result) {
  // An answer can come after the page is gone. The id is checked first, then the pointer is
  // compared with g_current, and only then is the page used.
  if (result == nullptr || !is_widget_internal_id_valid(uint32_t(result->requester_id))) return -1;
  auto *p = static_cast<page_home *>(result->requester_data);
  if (p == nullptr || p != g_current) return -1;
  if (result->status == 0 && result->record != nullptr) {
    // The page keeps its own copy, because build_carousel reads the advertisements again at each
    // list change. The previous ones are released first.
    movie_data_home_page_ads_clean(&p->ads);
    if (movie_data_home_page_ads_copy(&p->ads, static_cast<HomePageAds *>(result->record)) != 0) {
      tear_down(p);
      return -1;
    }
  }
  // A failed advertisement answer does not stop the page: the frame is requested all the same. It
  // comes second because frame_answer already places advertisements while it builds.
  if (request_frame(p) != 0) tear_down(p);
  return 0;
}

void release_query(void *data) {
  delete static_cast<MovieDataQuery *>(data);
}

// Index 1 repeats the request, provided the page that asked is still the current one, and index 2
// runs the local button's action. Whatever the answer, the query copy ends here.
int32_t frame_dialog_answer(int32_t index, void *data) {
  auto *q = static_cast<MovieDataQuery *>(data);
  if (q == nullptr) return 0;
  if (index == 1 && g_current != nullptr && q->requester_data == g_current &&
      is_widget_internal_id_valid(uint32_t(q->requester_id)))
    movie_data_get_home_page_frame(q, frame_answer);
  else if (index == 2)
    app_main_local_btn_click();
  delete q;
  return 0;
}

int32_t lock_listener(system_event_param *param) {
  auto *p = reinterpret_cast<page_home *>(param->_user_data);
  if (p == nullptr || p != g_current || p->carousel == nullptr || p->state.width <= 0) return 0;
  eui_point off{0, 0};
  get_container_content_offset(p->carousel, &off);
  int32_t w = p->state.width, r = off.x % w;
  // Goes to the nearer page, a tie going back: with a width of 1024, offset 1500 leaves 476 and
  // settles at 1024, while 1600 leaves 576 and settles at 2048.
  int32_t settled = r * 2 <= w ? off.x - r : off.x + w - r;
  scroll_to(p, settled, 0);
  // Called directly, so that the current index, the strip and the jump off a wrap-around copy
  // follow the new offset at once.
  page_home_carousel_animation_end(p);
  return 0;
}

int32_t frame_answer(MovieDataResult *result) {
  if (result == nullptr || !is_widget_internal_id_valid(uint32_t(result->requester_id))) return -1;
  auto *p = static_cast<page_home *>(result->requester_data);
  if (p == nullptr || p != g_current) return -1;
  // The dialog opens when the network status is 0, even if the answer itself succeeded, or when
  // the request failed for a reason other than MOVIE_DATA_DENIED. Once it is shown, the function
  // returns with the loading picture still in place, and a retry comes back here.
  if ((system_call_get_current_network_status() == 0 ||
       (result->status != 0 && result->status != MOVIE_DATA_DENIED)) &&
      result->query != nullptr) {
    auto *copy = new (std::nothrow) MovieDataQuery(*static_cast<MovieDataQuery *>(result->query));
    if (copy != nullptr) {
      // The copy outlives this answer, so it gets a keyword of its own and no selection instead of
      // referring to the data of the original query.
      vstring_construct(&copy->keyword);
      copy->selection = nullptr;
      // The dialog frees the copy when it goes without an answer (the program quitting).
      if (app_common_show_network_problem_wnd_owning(frame_dialog_answer, copy, release_query) == 0)
        return 0;
      delete copy;
    }
  }
  if (p->loading != nullptr) destroy_widget(p->loading);
  p->loading = nullptr;
  if (result->status != 0 || result->record == nullptr) return 0;
  repaint(p->page);
  auto *frame = static_cast<HomePageFrame *>(result->record);

  rect tr{0, T[86].top, T[86].right, T[86].bottom};
  p->tab_page = create_widget(PH_TAB_PAGE_ID, p->page, &tr, 1, 0, WIDGET_TYPE_PLAIN);
  if (p->tab_page != nullptr) {
    set_widget_render_handler(p->tab_page,
                              [](widget *, canvas *, const rect *) -> int32_t { return 0; });
  }
  // i counts all buttons and gives the widget ids, while position counts only those with action 0.
  // Rows, carousel and saved tab all use position.
  int32_t x = T[73].left, i = 0, position = 0, selected = 0;
  int32_t button_width = T[74].right, gap = T[75].right;
  bool previous_list = false;
  for (LIST_NODE *n = LIST_BEGIN(frame->recommends); n != LIST_END(frame->recommends);
       n = LIST_NEXT(n), ++i) {
    auto *rec = static_cast<HomePageRecommend *>(LIST_VALUE(n));
    if (i > 0) {
      // The divider is drawn only after a list button, but the gap is added either way. With
      // buttons 100 wide from 20 and a gap of 12, the first ends at 120 and the second starts at
      // 132.
      if (previous_list) {
        rect sr{x, T[73].top, x + gap, T[73].bottom};
        widget *sep = create_widget(PH_SEPARATOR_ID + i, p->page, &sr, 1, 0, WIDGET_TYPE_PLAIN);
        if (sep != nullptr)
          set_widget_render_handler(sep, [](widget *w, canvas *c, const rect *) -> int32_t {
            rect all = size_of(w);
            fill_canvas(c, PAGE_HOME_COLOR, &all);
            text(c, "14_gray_center", "|", all);
            return 0;
          });
      }
      x += gap;
    }
    auto *b = new (std::nothrow) page_home_rmd_button{};
    if (b == nullptr) break;
    b->index = rec->index;
    b->action = rec->action;
    // A button that opens a page has no row; -1 keeps it from matching a list position.
    b->position = rec->action == 0 ? position : -1;
    b->url = strdup(vs(rec->url));
    b->en_title = strdup(vs(rec->en_title));
    b->ch_title = strdup(vs(rec->ch_title));
    b->parent = p->parent;
    b->page = p;
    rect r{x, T[73].top, x + button_width, T[73].bottom};
    widget *w = create_button(PH_RMD_BUTTON_ID + i, p->page, &r, 1, 0, vs(rec->recommend_title));
    if (w == nullptr) {
      free(b->url);
      free(b->en_title);
      free(b->ch_title);
      delete b;
      break;
    }
    set_widget_data(w, b);
    set_widget_render_handler(w, render_rmd_button);
    connect_event(w, EUI_EVENT_CLICK, nullptr, on_rmd_button, 0);
    connect_event(w, EUI_EVENT_DESTROY, nullptr, on_rmd_button_destroy, 0);
    click_stat(w, 0x1020100 + i, 0);
    p->buttons.push_back(w);
    x += button_width;
    previous_list = rec->action == 0;
    if (rec->action == 0) {
      // If several lists are marked as selected, the last one counts.
      if (rec->selected) selected = position;
      build_rmd_list(p, rec, position);
      ++position;
    }
  }
  p->tab_count = position;
  // The marks must exist before show_list, whose call to update_nav does nothing without them.
  make_nav(p);
  if (p->block._restored) {
    // The new frame may have fewer lists than the one that was left. The saved tab then falls back
    // to the first list, and the row offset saved for the old one is dropped.
    if (p->block._tab_index >= p->tab_count) {
      p->block._tab_index = 0;
      p->block._content_x = p->block._content_y = 0;
    }
    selected = p->block._tab_index;
  }
  show_list(p, selected);
  if (p->block._restored && selected < int32_t(p->bodies.size())) {
    eui_point off{p->block._content_x, p->block._content_y};
    set_container_content_offset(p->bodies[size_t(selected)], &off, 1);
  }
  // The posters of all lists are kept and build_carousel picks those whose rmd_index fits, so a
  // list change needs no new request.
  for (LIST_NODE *n = LIST_BEGIN(frame->big_posters); n != LIST_END(frame->big_posters);
       n = LIST_NEXT(n)) {
    page_home_big_poster_item *it = item_of_movie(p, static_cast<HomePageMovie *>(LIST_VALUE(n)));
    if (it == nullptr) break;
    p->big_posters.push_back(it);
  }
  build_carousel(p, selected);
  system_event *hub = nullptr;
  if (app_module_get_system_event(&hub) == 0) {
    system_event_register_lock_screen(hub, lock_listener, reinterpret_cast<intptr_t>(p));
    // Tells tear_down that the listener, which holds a pointer to this page, has to be
    // unregistered.
    p->lock_registered = 1;
  }
  return 0;
}

// Ends what an activation built but keeps the page object, which can be activated again. The
// carousel goes first, because it and the strip are children of the page widget, and their
// pointers would be stale once that is destroyed.
void tear_down(page_home *p) {
  destroy_carousel(p);
  for (auto *it : p->big_posters) free_item(it);
  p->big_posters.clear();
  if (p->page != nullptr) destroy_widget(p->page);
  p->page = nullptr;
  p->loading = nullptr;
  p->tab_page = nullptr;
  // Only the pointers are dropped: the widgets went with the page, and their destroy handlers free
  // the button records, cells and queues.
  p->buttons.clear();
  p->bodies.clear();
  p->nav_left = p->nav_right = nullptr;
  if (p->lock_registered) {
    system_event *hub = nullptr;
    if (app_module_get_system_event(&hub) == 0)
      system_event_unregister_lock_screen(hub, lock_listener);
    p->lock_registered = 0;
  }
  movie_data_home_page_ads_clean(&p->ads);
}

int32_t render_page(widget *w, canvas *c, const rect *) {
  rect all = size_of(w);
  fill_canvas(c, PAGE_HOME_COLOR, &all);
  return 0;
}

// ---- Channel page type 0 ----------------------------------------------------------------------

int32_t ops_create(void **page) {
  // The channel table works with untyped pointers; these wrappers only restore the types.
  return page_home_create(reinterpret_cast<page_home **>(page));
}
int32_t ops_activate(void *page, void *state) {
  return page_home_activate(static_cast<page_home *>(page),
                            static_cast<app_main_home_block *>(state));
}
int32_t ops_deactivate(void *page, void *state) {
  return page_home_inactivate(static_cast<page_home *>(page),
                              static_cast<app_main_home_block *>(state));
}
int32_t ops_destroy(void *page) {
  return page_home_destroy(static_cast<page_home *>(page));
}
const app_main_channel_page_ops kOps = {ops_create,  ops_activate, ops_deactivate,
                                        ops_destroy, nullptr,      nullptr};

}  // namespace

int32_t page_home_settle(int32_t start_x, int32_t b, int32_t w, int32_t threshold) {
  // Without a width there are no pages, and the offset is handed back unchanged.
  if (w <= 0) return b;
  int32_t r = b % w;
  // The remainder of a negative offset is negative in C++. Adding the width puts it in range: for
  // -100 and a width of 1024, r becomes 924.
  if (r < 0) r += w;
  // The threshold counts from where the drag began. With width 1024 and threshold 100, a drag back
  // from 2048 to 1900 has r = 876 and moved 148, so it goes to 1024; one that stops at 1980 moved
  // only 68 and returns to 2048. Going forward from 1024, 1200 has r = 176 and goes on to 2048. An
  // offset that has not moved stays where it is.
  if (start_x >= b)  // towards earlier posters
    return w - r > threshold ? b - r : b + w - r;
  return r <= threshold ? b - r : b + w - r;
}

// Turns an offset into an item index, with both copies mapped to their originals. With 3 posters
// and a width of 1024, offset 0 gives 2, 1024 gives 0, 3072 gives 2 and 4096 gives 0. Offsets
// outside that range are clamped first, and an empty carousel gives 0.
int32_t page_home_index_at(int32_t offset, int32_t w, int32_t n) {
  if (w <= 0 || n <= 0) return 0;
  int32_t clamped = offset < 0 ? 0 : offset > w * (n + 1) ? w * (n + 1) : offset;
  int32_t page = clamped / w;
  if (page == 0) return n + page - 1;
  if (page <= n) return page - 1;
  return page - n - 1;
}

void page_home_carousel_drag(page_home *p, int32_t start_x, int32_t end_x) {
  if (p == nullptr || p->carousel == nullptr) return;
  scroll_to(p, page_home_settle(start_x, end_x, p->state.width, p->state.threshold), 1);
  start_timer(p);
}

void page_home_carousel_animation_end(page_home *p) {
  if (p == nullptr || p->carousel == nullptr || p->state.count == 0) return;
  eui_point off{0, 0};
  get_container_content_offset(p->carousel, &off);
  int32_t w = p->state.width, n = p->state.count;
  // Taken before the jump below, which does not change it: with 3 posters, offset 4096 and the
  // offset 1024 it jumps to both mean index 0.
  p->state.current = page_home_index_at(off.x, w, n);
  show_in_strip(p, p->items[size_t(p->state.current)]);
  // Off a copy, onto the real poster without animation.
  if (off.x <= 0)
    scroll_to(p, w * n, 0);
  else if (off.x >= w * (n + 1))
    scroll_to(p, w, 0);
  // These are the widgets of the current poster and of the next one, since item i is at position i
  // + 1. Painting the next one early asks for its picture before it slides in. The highest value,
  // n + 1, is still a valid position.
  for (int32_t pos : {p->state.current + 1, p->state.current + 2}) {
    widget *iw = carousel_widget(p, pos);
    auto *it =
        iw != nullptr ? static_cast<page_home_big_poster_item *>(get_widget_data(iw)) : nullptr;
    if (it != nullptr && !it->painted) repaint(iw);
  }
}

// Makes just the object and an empty advertisement record; the widgets come with
// page_home_activate. Returns 1025 when memory is short.
int32_t page_home_create(page_home **out) {
  if (out == nullptr) return -1;
  auto *p = new (std::nothrow) page_home{};
  if (p == nullptr) return 1025;
  movie_data_record_init(MOVIE_DATA_HOME_PAGE_ADS, &p->ads);
  *out = p;
  return 0;
}

// Sets up the root widget and the loading picture, then starts the chain that builds the rest:
// ads_answer asks for the frame, and frame_answer makes the buttons, rows and carousel. The block
// must name a parent widget; it is copied, so the caller's block is not needed afterwards.
int32_t page_home_activate(page_home *p, app_main_home_block *block) {
  if (p == nullptr || block == nullptr || block->_parent == 0) return -1;
  p->block = *block;
  p->parent = reinterpret_cast<widget *>(block->_parent);
  rect area{0, 0, 0, 0};
  get_widget_client_rect(p->parent, &area);
  p->page = create_widget(PH_PAGE_ID, p->parent, &area, 1, 0, WIDGET_TYPE_PLAIN);
  if (p->page == nullptr) return 1025;
  set_widget_render_handler(p->page, render_page);
  set_widget_animation(p->page, 7, 1.0, 0);
  // Set before the request is made, because ads_answer and frame_answer turn away any page that is
  // not the current one.
  g_current = p;
  const char *folder = get_resource_path();
  if (folder != nullptr) {
    rect lr = T[43];
    // The table gives the loading picture's place in the same coordinates as T[42], so the top of
    // that area is taken off to make it relative to the page.
    lr.top -= T[42].top;
    lr.bottom -= T[42].top;
    p->loading = create_image(PH_LOADING_ID, p->page, &lr, 1, 0);
    if (p->loading != nullptr) {
      std::string gif = std::string(folder) + "image/app_common/common_loading.gif";
      if (image_load_from_file(p->loading, gif.c_str()) == 0) {
        image_set_gif_support_transparent(p->loading, 1);
        image_set_blend_mode(p->loading, BLEND_MODE_SRC_ALPHA_CHANNEL);
      }
    }
  }
  MovieDataQuery q{};
  // A page that is being restored asks for the stored data.
  q.use_stored = p->block._restored;
  q.requester_id = int32_t(get_widget_internal_id(p->page));
  q.requester_data = p;
  int32_t r = movie_data_get_home_page_ads(&q, ads_answer);
  if (r != 0) {
    // If the request cannot even be started, everything made so far is taken down again and the
    // caller gets the error code.
    tear_down(p);
    if (g_current == p) g_current = nullptr;
    return r;
  }
  return 0;
}

int32_t page_home_inactivate(page_home *p, app_main_home_block *block) {
  if (p == nullptr) return -1;
  if (block != nullptr) {
    // The block is wiped and filled anew, with only the parent carried over. The offsets have to
    // be read before tear_down, which destroys the containers they come from.
    uintptr_t parent = block->_parent;
    memset(block, 0, sizeof *block);
    block->_parent = parent;
    block->_restored = 1;
    block->_restored_second = 1;
    block->_tab_index = p->selected;
    if (p->selected >= 0 && p->selected < int32_t(p->bodies.size())) {
      eui_point off{0, 0};
      get_container_content_offset(p->bodies[size_t(p->selected)], &off);
      block->_content_x = off.x;
      block->_content_y = off.y;
    }
    if (p->carousel != nullptr && p->state.width > 0) {
      eui_point off{0, 0};
      get_container_content_offset(p->carousel, &off);
      block->_carousel_saved = 1;
      // Cut back to a whole page, so the carousel does not come back halfway between two posters:
      // 1500 is saved as 1024.
      block->_carousel_x = off.x - off.x % p->state.width;
      block->_carousel_y = off.y;
    }
  }
  tear_down(p);
  if (g_current == p) g_current = nullptr;
  p->block = app_main_home_block{};
  p->selected = p->tab_count = 0;
  return 0;
}

// Expects page_home_inactivate to have run before: the widgets, items and lock screen listener are
// released in tear_down, not here.
int32_t page_home_destroy(page_home *p) {
  if (p == nullptr) return -1;
  if (g_current == p) g_current = nullptr;
  movie_data_home_page_ads_clean(&p->ads);
  delete p;
  return 0;
}

// Null before the frame has arrived and after the page was taken down.
widget *page_home_get_rmd_tabpage(page_home *p) {
  return p != nullptr ? p->tab_page : nullptr;
}

// Before a carousel is built, and after it is destroyed, both values are 0.
int32_t page_home_get_big_pst_info(page_home *p, int32_t *count, int32_t *index) {
  if (p == nullptr || count == nullptr || index == nullptr) return -1;
  *count = p->state.count;
  *index = p->state.current;
  return 0;
}

void page_home_init_table(void) {
  // Relative to the page (the main window's page area), the cells to their list.
  T[61] = rect{0, 0, 1024, 300};
  // Only the bottom of this entry is read, as the height of a poster, and only the right of the
  // next one, as the width of one page of the carousel.
  T[62] = rect{0, 0, 1024, 300};
  T[63] = rect{0, 0, 1024, 300};
  // The strip covers the lowest 60 points of the carousel.
  T[64] = rect{0, 240, 1024, 300};
  // Gives the left edge of the first button and the top and bottom of the whole button row. Of the
  // next two entries only the right is used: the button width and the gap between buttons.
  T[73] = rect{20, 310, 120, 342};
  T[74] = rect{0, 0, 100, 32};
  T[75] = rect{0, 0, 12, 32};
  T[79] = rect{20, 6, 140, 268};
  T[86] = rect{0, 350, 1024, 624};
}

void page_home_register(void) {
  // Makes this page the channel page of type 0. The main window then runs it through the table.
  app_main_wnd_register_channel_page(0, &kOps);
}

page_home *page_home_current(void) {
  return g_current;
}
