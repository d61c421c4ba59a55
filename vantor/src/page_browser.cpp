// The in-app web page and its link schemes.
#include "page_browser.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app.h"
#include "app_main.h"
#include "common/qv_define.h"
#include "common/qv_url.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "movie_data_service.h"
#include "msg_wnd.h"
#include "page_browser_table.h"
#include "page_paint.h"
#include "page_weibo.h"
#include "player.h"
#include "resourcemanager/resource_manager.h"
#include "shell/app_module_scheduler.h"
#include "shell/stat_action.h"
#include "shell/system_call.h"
#include "timer/eui_timer.h"
#include "vzm/vz_interface/vz_url_file_name.h"
#include "weibo.h"
#include "widget/simple_widgets.h"
#include "widget/widget.h"
#include "window/window.h"

using page_paint::picture;
using page_paint::stretch;

namespace {
using page_paint::pressed;

// Builds the in-app web page for an opening mode, paints its header and back button, and turns the
// app's own link schemes into actions such as opening a film, playing, downloading or leaving. One
// record per page holds its widgets and remembered URLs and is found through widget data. The
// kind_ functions fit the page into the main module's cycle of create, activate, deactivate and
// destroy. The saved browser block carries addresses between the link handlers, the back button
// and the next activation. The request-denied page lives outside that cycle, in g_denied, and is
// closed by a timer.
const char kGroup[] = "search_window";
// Id of the one-shot timer that page_browser_rights_callback starts and on_denied_timer answers.
const int32_t kDeniedCloseTimer = 8301;

// Null until a hook is set; download links are then taken but start nothing.
page_browser_web_download_fn g_web_download = nullptr;
// The shown request-denied page, whose record is owned here. While it is set, open_denied_page
// opens no second one.
page_browser_record *g_denied = nullptr;
// The play request handed to the player: it outlives the switch of module.
player_param g_play{};

app_module_scheduler *scheduler(void) {
  app_module_scheduler *s = nullptr;
  app_module_get_module_scheduler(&s);
  return s;
}

// The main module's saved parameters, or null when there is no scheduler or it cannot give them.
// Callers must check, as the link and back actions keep their addresses in it.
app_main_param_data *saved_state(void) {
  app_main_param_data *state = nullptr;
  app_module_scheduler *s = scheduler();
  if (s == nullptr || app_module_scheduler_get_app_main_param_data_ptr(s, &state) != 0)
    return nullptr;
  return state;
}

// Copies at most size - 1 bytes and always terminates when size is above 0: with size 4, "abcdef"
// becomes "abc". Null text gives an empty field, and bytes behind the terminator keep their old
// values.
void copy_cut(char *field, size_t size, const char *text) {
  if (size == 0) return;
  size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
  if (n > 0) memcpy(field, text, n);
  field[n] = '\0';
}

// Case-insensitive search; the position or null.
const char *find_nocase(const char *text, const char *what) {
  // An empty text gives null, since the loop never starts. strncasecmp stops at the terminator, so
  // a match cut short at the end of the text does not read past it.
  size_t n = strlen(what);
  for (const char *p = text; *p != '\0'; ++p)
    if (strncasecmp(p, what, n) == 0) return p;
  return nullptr;
}

// Web links and store addresses are passed on only with one of these two prefixes; letter case
// does not matter.
bool http_address(const char *address) {
  return strncasecmp(address, "http://", 7) == 0 || strncasecmp(address, "https://", 8) == 0;
}

// A cookie value that could add header lines: CR, LF or NUL, raw or percent-encoded.
bool cookie_unsafe(const char *cookie) {
  for (const char *p = cookie; *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n') return true;
    // Each further character is read only after the one before it matched, so a value ending in
    // "%" or "%0" is not read past its terminator. "a%0Db" is refused, "a%20b" passes.
    if (*p == '%' && p[1] == '0' &&
        (p[2] == '0' || p[2] == 'd' || p[2] == 'D' || p[2] == 'a' || p[2] == 'A'))
      return true;
  }
  return false;
}

// Validity is tested before the widget data is read. The data is the record that activation stored
// on the browser itself, not on its window.
page_browser_record *page_of_browser(widget *browser) {
  return browser != nullptr && is_widget_valid(browser)
             ? static_cast<page_browser_record *>(get_widget_data(browser))
             : nullptr;
}

// ---- Painting ---------------------------------------------------------------------------------

eui_size size_of(widget *w) {
  eui_size s{0, 0};
  get_widget_size(w, &s);
  return s;
}

// Finds the record through the window that holds the widget. It gives null once on_window_destroy
// has cleared the window's data, so the painters must cope without a record.
page_browser_record *page_of(widget *w) {
  widget *win = w != nullptr ? get_owner_window(w) : nullptr;
  return win != nullptr ? static_cast<page_browser_record *>(get_widget_data(win)) : nullptr;
}

int32_t render_blank(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0xFFE7E7E7u, &all);
  return 0;
}

}  // namespace

int32_t page_browser_hot_paint(widget *w, canvas *c, const rect *) {
  page_browser_record *p = page_of(w);
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0xFFE7E7E7u, &all);
  const rect *t = page_browser_get_table();
  // Each header picture has a plain fill of the same rectangle as its substitute, so the dividing
  // lines show even when the resource group has no such picture.
  if (!stretch(c, picture(kGroup, "other", "browser_top_split"), t[PAGE_BROWSER_HEADER_DIVIDER]))
    fill_canvas(c, 0xFFB8B8B8u, &t[PAGE_BROWSER_HEADER_DIVIDER]);
  if (!stretch(c, picture(kGroup, "other", "browser_top_split_line"), t[PAGE_BROWSER_HEADER_LINE]))
    fill_canvas(c, 0xFFB8B8B8u, &t[PAGE_BROWSER_HEADER_LINE]);
  if (p != nullptr) {
    page_paint::text(c, "14_black_left", p->en_title, t[PAGE_BROWSER_EN_TITLE]);
    page_paint::text(c, "18_black_left", p->cn_title, t[PAGE_BROWSER_CN_TITLE]);
  }
  return 0;
}

int32_t page_browser_top_paint(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  if (!stretch(c, picture(kGroup, "page_browser_exit_bg"), all)) fill_canvas(c, 0xFF2F2F2Fu, &all);
  return 0;
}

int32_t page_browser_exit_btn_paint(widget *w, canvas *c, const rect *) {
  page_browser_record *p = page_of(w);
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0x00000000u, &all);
  // The flag set by total_link picks the picture, which is why that function invalidates the
  // button after changing it.
  const char *name = p != nullptr && p->is_3rd ? "return_btn_for_browser" : "return_btn";
  canvas *pic = picture(kGroup, name, pressed(w) ? "down" : "normal");
  if (pic == nullptr || pic->bmp == nullptr) return -1;
  // The picture keeps its own size, placed 7 right and 18 down in the button: one of 40 by 30
  // fills 7 to 47 across and 18 to 48 down.
  rect at{7, 18, 7 + pic->bmp->width, 18 + pic->bmp->height};
  stretch(c, pic, at, BLEND_MODE_SRC_ALPHA_CHANNEL);
  return 0;
}

// ---- Record and accessors -----------------------------------------------------------------------

int32_t page_browser_create(page_browser_record **out) {
  if (out == nullptr) return 1624;
  *out = static_cast<page_browser_record *>(calloc(1, sizeof(page_browser_record)));
  return *out != nullptr ? 0 : QV_ERR_OUT_OF_MEMORY;
}

// Frees the record only. Deactivate first, because the window and the browser keep pointers to it
// as widget data. Null is accepted.
int32_t page_browser_destroy(page_browser_record *page) {
  free(page);
  return 0;
}

const char *page_browser_get_en_title(page_browser_record *page) {
  return page != nullptr ? page->en_title : nullptr;
}
const char *page_browser_get_cn_title(page_browser_record *page) {
  return page != nullptr ? page->cn_title : nullptr;
}
widget *page_browser_get_browser_widget(page_browser_record *page) {
  return page != nullptr ? page->browser : nullptr;
}
widget *page_browser_get_top_widget(page_browser_record *page) {
  return page != nullptr ? page->top : nullptr;
}
widget *page_browser_get_cancel_widget(page_browser_record *page) {
  return page != nullptr ? page->back : nullptr;
}
int32_t page_browser_get_is_3rd(page_browser_record *page) {
  return page != nullptr ? page->is_3rd : 0;
}
void page_browser_set_is_3rd(page_browser_record *page, int32_t flag) {
  if (page != nullptr) page->is_3rd = flag;
}
const char *page_browser_get_cache_url(page_browser_record *page) {
  return page != nullptr ? page->cache_url : nullptr;
}
// The whole field is zeroed before the copy, so nothing of a longer earlier URL stays behind the
// new one. Null clears it.
void page_browser_set_cache_url(page_browser_record *page, const char *url) {
  if (page == nullptr) return;
  memset(page->cache_url, 0, sizeof page->cache_url);
  copy_cut(page->cache_url, sizeof page->cache_url, url);
}
const char *page_browser_get_live_url(page_browser_record *page) {
  return page != nullptr ? page->live_url : nullptr;
}
void page_browser_set_live_url(page_browser_record *page, const char *url) {
  if (page == nullptr) return;
  memset(page->live_url, 0, sizeof page->live_url);
  copy_cut(page->live_url, sizeof page->live_url, url);
}

// ---- Activation ---------------------------------------------------------------------------------

namespace {

// A web-link page goes back by the saved address and may stay open; the other modes return
// straight to the main page.
int32_t on_exit_click(widget *b, int32_t, void *, int32_t *) {
  page_browser_record *p = page_of(b);
  if (p == nullptr) return 0;
  if (p->mode == PAGE_BROWSER_MODE_WEB_LINK)
    page_browser_exit_btn_click_for_browser(p);
  else
    page_browser_exit_btn_click(p);
  return 0;
}

// Needs p->win. Null when the button cannot be made, which the callers store as it is; later users
// of the field test it.
widget *make_back_button(page_browser_record *p) {
  const rect &r = page_browser_get_table()[PAGE_BROWSER_BACK_BTN];
  widget *b = create_button(PAGE_BROWSER_BACK_ID, &p->win->base, &r, 1, 0, "");
  if (b == nullptr) return nullptr;
  set_widget_render_handler(b, page_browser_exit_btn_paint);
  connect_event(b, EUI_EVENT_CLICK, nullptr, on_exit_click, 0);
  return b;
}

// Runs when the window goes, by deactivation or by itself. A normal page's record belongs to the
// main module's cycle, so only its widget pointers are cleared and a later deactivation finds no
// window to destroy twice. The denied page has no such owner, so its record is freed here while
// g_denied still names it.
int32_t on_window_destroy(widget *w, int32_t, void *, int32_t *) {
  page_browser_record *p = static_cast<page_browser_record *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (p != nullptr && p == g_denied) {
    // The request-denied page's window went with the client: its record goes too.
    g_denied = nullptr;
    free(p);
    return 0;
  }
  if (p != nullptr) {
    p->win = nullptr;
    p->browser = nullptr;
    p->top = nullptr;
    p->back = nullptr;
  }
  return 0;
}

}  // namespace

// Returns 0 when the window is up, 1 for a null page or URL and 1025 when no window could be made.
// A browser or button that cannot be created does not fail the call; its field stays null.
int32_t page_browser_activate(page_browser_record *page, const char *url, const char *en_title,
                              const char *cn_title, int32_t mode, browser_link_handler handler) {
  if (page == nullptr || url == nullptr) return 1;
  const char *folder = get_resource_path();
  if (folder != nullptr)
    load_resource_from_xmlfile((std::string(folder) + "search_window_res.xml").c_str());
  // A record can be activated again, so what the last visit remembered is cleared before a link
  // handler can read it.
  page->is_3rd = 0;
  page->cache_url[0] = '\0';
  page->live_url[0] = '\0';
  page->mode = mode;
  const rect *t = page_browser_get_table();
  rect whole{0, 0, 1024, 748};
  page->win = create_window(PAGE_BROWSER_WINDOW_ID, &whole, 0, 0);
  if (page->win == nullptr) return 1025;
  set_widget_data(&page->win->base, page);
  connect_event(&page->win->base, EUI_EVENT_DESTROY, nullptr, on_window_destroy, 0);
  // Titles are taken only as a pair; with one missing, both fields keep what the record held.
  if (en_title != nullptr && cn_title != nullptr) {
    copy_cut(page->en_title, sizeof page->en_title, en_title);
    copy_cut(page->cn_title, sizeof page->cn_title, cn_title);
  }
  widget *base = &page->win->base;
  const rect *browser_at = nullptr;
  // The mode decides the window's painter and the browser's place: under the painted header with a
  // back button, or over the full area. An unknown mode leaves browser_at null and gets a blank
  // window with no browser.
  switch (mode) {
    case PAGE_BROWSER_MODE_HOME:
    case PAGE_BROWSER_MODE_RECOMMEND:
    case PAGE_BROWSER_MODE_AD:
      set_window_render_handler(page->win, page_browser_hot_paint);
      page->back = make_back_button(page);
      browser_at = &t[PAGE_BROWSER_UNDER_HEADER];
      set_widget_animation(base, 2, 0.8, 0);
      break;
    case PAGE_BROWSER_MODE_DENIED:
      set_window_render_handler(page->win, render_blank);
      browser_at = &t[PAGE_BROWSER_FULL];
      break;
    case PAGE_BROWSER_MODE_WEB_LINK:
      set_window_render_handler(page->win, render_blank);
      browser_at = &t[PAGE_BROWSER_FULL];
      break;
    default:
      set_window_render_handler(page->win, render_blank);
      break;
  }
  if (browser_at != nullptr) {
    // The handler is installed before the first load, so that it sees it too.
    page->browser = create_browser(PAGE_BROWSER_BROWSER_ID, base, browser_at, 1, 0, nullptr);
    if (page->browser != nullptr) {
      // Must be set before the load below, because page_browser_handle_link finds the page through
      // this data.
      set_widget_data(page->browser, page);
      browser_set_link_handler(page->browser, nullptr, handler);
      browser_load_url(page->browser, url);
    }
  }
  if (mode == PAGE_BROWSER_MODE_WEB_LINK) {
    page->top =
        create_widget(PAGE_BROWSER_TOP_ID, base, &t[PAGE_BROWSER_TOP_BAR], 0, 0, WIDGET_TYPE_PLAIN);
    if (page->top != nullptr) set_widget_render_handler(page->top, page_browser_top_paint);
    page->back = make_back_button(page);
    // The button lies over the page's top left corner: the page's title starts right of it,
    // where the header's titles stand in the other modes, and its text below it.
    if (page->browser != nullptr) {
      const rect &b = t[PAGE_BROWSER_BACK_BTN];
      browser_set_clear_corner(page->browser, b.right, b.bottom);
    }
  }
  show_window(page->win, 1);
  return 0;
}

// Keeps the record, which can be activated again. url_out, when given, must hold
// PAGE_BROWSER_URL_SIZE bytes and is left untouched if there is no browser. For the denied page
// g_denied must be nulled first, or on_window_destroy would free the record that is still written
// below.
int32_t page_browser_deactivate(page_browser_record *page, char *url_out) {
  if (page == nullptr) return 1;
  // Read before destroy_window, since on_window_destroy clears page->browser.
  if (url_out != nullptr && page->browser != nullptr) {
    char last[BROWSER_URL_MAX + 1] = "";
    browser_get_url(page->browser, last);
    copy_cut(url_out, PAGE_BROWSER_URL_SIZE, last);
  }
  if (page->win != nullptr) destroy_window(page->win);
  page->win = nullptr;
  page->browser = nullptr;
  page->top = nullptr;
  page->back = nullptr;
  resourcemanager_release_group("search_window");
  return 0;
}

// ---- Link pieces ------------------------------------------------------------------------------

void page_browser_repair_payload(const char *url, size_t scheme_length, char *out, size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  if (url == nullptr || strlen(url) < scheme_length) return;
  const char *payload = url + scheme_length;
  const char *slashes = strstr(payload, "//");
  std::string repaired(payload);
  if (slashes != nullptr && (slashes == payload || slashes[-1] != ':'))
    repaired.insert(size_t(slashes - payload), ":");
  copy_cut(out, size, repaired.c_str());
}

// Fields are counted from 0 and separated by "///": in "a///b///c" index 1 gives "b" and index 3
// gives false. A field that exists but is empty gives true, and a longer one is cut to size - 1
// bytes. With size 0 the call only tells whether the field exists.
bool page_browser_field(const char *payload, int32_t index, char *out, size_t size) {
  if (size > 0) out[0] = '\0';
  if (payload == nullptr || index < 0) return false;
  const char *start = payload;
  for (int32_t i = 0; i < index; ++i) {
    const char *sep = strstr(start, "///");
    if (sep == nullptr) return false;
    start = sep + 3;
  }
  const char *end = strstr(start, "///");
  size_t n = end != nullptr ? size_t(end - start) : strlen(start);
  if (size == 0) return true;
  if (n > size - 1) n = size - 1;
  memcpy(out, start, n);
  out[n] = '\0';
  return true;
}

// The id is the number that starts the file name, up to the first "_" or, without one, the first
// ".": "1234_a.mp4" gives 1234. 0 means no id: no file name, no stop character, a character that
// is not a digit, or a number too large.
int32_t page_browser_movie_id(const char *payload) {
  if (payload == nullptr || payload[0] == '\0') return 0;
  char name[512] = "";
  uint32_t length = sizeof name;
  if (vzm_get_file_name_and_size_from_url(payload, uint32_t(strlen(payload)), name, &length,
                                          nullptr) != 0)
    return 0;
  const char *stop = strchr(name, '_');
  if (stop == nullptr) stop = strchr(name, '.');
  if (stop == nullptr) return 0;
  int64_t id = 0;
  for (const char *p = name; p < stop; ++p) {
    if (*p < '0' || *p > '9') return 0;
    id = id * 10 + (*p - '0');
    // Tested after each digit, so id is at most INT32_MAX before the next multiplication and the
    // 64-bit value cannot overflow however long the name is.
    if (id > INT32_MAX) return 0;
  }
  return int32_t(id);
}

// ---- Link actions -----------------------------------------------------------------------------

namespace {

// Opens the film a link names: its address recorded, then the detail page (source list 5).
int32_t open_film(const char *url, size_t scheme_length) {
  char payload[PAGE_BROWSER_URL_SIZE];
  page_browser_repair_payload(url, scheme_length, payload, sizeof payload);
  int32_t id = page_browser_movie_id(payload);
  // A link without a usable id still counts as handled; nothing opens.
  if (id <= 0) return 1;
  movie_data_set_browser_movie_info(id, payload, int32_t(strlen(payload)));
  app_main_module *m = app_main_module_get();
  if (m == nullptr) return -1;
  app_main_detail_block block{};
  // The rest of the block stays zero from its initialiser.
  block._movie_id = id;
  block._source_list = 5;
  app_main_change_state(&m->_page, APP_MAIN_KIND_DETAIL, &block);
  return 1;
}

// The four fields of a download or play link, checked; false when one is missing or unsafe.
struct web_fields {
  char address[PAGE_BROWSER_URL_SIZE];
  char name[PAGE_BROWSER_URL_SIZE];
  char cid[PLAYER_CID_SIZE + 1];
  char cookie_line[PAGE_BROWSER_URL_SIZE];
};
// Reads address, encoded name, cid and cookie as fields 0 to 3. On false the output may be partly
// filled and must not be used.
bool read_web_fields(const char *url, size_t scheme_length, web_fields *f) {
  char payload[4 * PAGE_BROWSER_URL_SIZE];
  page_browser_repair_payload(url, scheme_length, payload, sizeof payload);
  char encoded[PAGE_BROWSER_URL_SIZE], cookie[PAGE_BROWSER_URL_SIZE];
  if (!page_browser_field(payload, 0, f->address, sizeof f->address) ||
      !page_browser_field(payload, 1, encoded, sizeof encoded) ||
      !page_browser_field(payload, 2, f->cid, sizeof f->cid) ||
      !page_browser_field(payload, 3, cookie, sizeof cookie))
    return false;
  if (!http_address(f->address) || cookie_unsafe(cookie)) return false;
  // Decoded first, so the file-name check below judges the name in the form that is passed on.
  if (url_object_decode_ex(encoded, f->name, int32_t(sizeof f->name)) < 0) return false;
  if (qv_is_file_name_valid(f->name) != 1) return false;
  // The value becomes a whole header line: "a=b" gives "Cookie: a=b" and a CRLF. A line that does
  // not fit is refused, because a cut one would lose its line end.
  int n = snprintf(f->cookie_line, sizeof f->cookie_line, "Cookie: %s\r\n", cookie);
  return n > 0 && size_t(n) < sizeof f->cookie_line;
}

// Keeps the address the back button should load, an optional page to show after playing, and
// whether the top bar is wanted. Nothing is loaded here; page_browser_exit_btn_click_for_browser
// uses the saved address later.
int32_t total_link(page_browser_record *page, const char *url, size_t scheme_length) {
  app_main_param_data *state = saved_state();
  if (state == nullptr) return -1;
  char payload[4 * PAGE_BROWSER_URL_SIZE];
  page_browser_repair_payload(url, scheme_length, payload, sizeof payload);
  // The first 9 characters of the payload are skipped; a payload of 9 or fewer leaves an empty
  // address.
  std::string rest = strlen(payload) > 9 ? std::string(payload + 9) : std::string();
  std::string ret = rest;
  const char *marker = find_nocase(rest.c_str(), "!@!preplayerurl://");
  if (marker != nullptr) {
    size_t at = size_t(marker - rest.c_str());
    copy_cut(state->_browser._after_play_address, sizeof state->_browser._after_play_address,
             rest.c_str() + at + strlen("!@!preplayerurl://"));
    ret = rest.substr(0, at);
  }
  std::string address = ret;
  size_t sep = ret.find("///");
  // "A///showtop" splits into address A and option "showtop", which shows the top bar. Another
  // option still sets is_3rd but leaves the bar as it was; no separator hides the bar and clears
  // the flag.
  if (sep != std::string::npos) {
    address = ret.substr(0, sep);
    std::string option = ret.substr(sep + 3, 255);
    if (option == "showtop" && page != nullptr && page->top != nullptr)
      set_widget_visible(page->top, 1);
    if (page != nullptr) page->is_3rd = 1;
  } else {
    if (page != nullptr && page->top != nullptr) set_widget_visible(page->top, 0);
    if (page != nullptr) page->is_3rd = 0;
  }
  copy_cut(state->_browser._cache_address, sizeof state->_browser._cache_address, address.c_str());
  if (page != nullptr && page->back != nullptr) invalidate_widget(page->back, nullptr);
  return 1;
}

// Refused fields return 1, so the link counts as handled though nothing plays.
int32_t play_link(widget *browser, const char *url, size_t scheme_length) {
  web_fields f{};
  if (!read_web_fields(url, scheme_length, &f)) return 1;
  app_main_param_data *state = saved_state();
  if (state == nullptr) return -1;
  (void)browser;
  // The request is reused between plays, so it is zeroed before filling. type goes with the part
  // that is filled: 10 with web here, 5 with clip in page_browser_ads_callback.
  memset(&g_play, 0, sizeof g_play);
  g_play.type = 10;
  copy_cut(g_play.web.extra, sizeof g_play.web.extra, f.cookie_line);
  // Copies no terminator of its own; a shorter id is followed by the zeros from the memset.
  memcpy(g_play.web.cid, f.cid, strnlen(f.cid, PLAYER_CID_SIZE));
  copy_cut(g_play.web.title, sizeof g_play.web.title, f.name);
  copy_cut(g_play.web.url, sizeof g_play.web.url, f.address);
  app_main_play_movie(&g_play);
  // The next activation opens _address, so this brings the user to the after-play page.
  // kind_deactivate writes the same field with the browser's last URL. The after-play field must
  // be at least as large as _address, whose size is copied.
  memcpy(state->_browser._address, state->_browser._after_play_address,
         sizeof state->_browser._address);
  state->_browser._address[sizeof state->_browser._address - 1] = '\0';
  return 1;
}

}  // namespace

// Each stat call gives an id or a negative error, and the id from stat_set_str is the one that is
// sent. page_browser_handle_link ignores the result, so a failed report does not stop a link.
int32_t page_browser_report_url(const char *url) {
  stat_service *stat = nullptr;
  if (url == nullptr || app_module_get_stat(&stat) != 0 || stat == nullptr) return -1;
  int32_t id = stat_create_action(stat, 201, 20);
  if (id < 0) return -1;
  id = stat_set_str(stat, id, url, uint32_t(strlen(url)));
  if (id < 0) return -1;
  return stat_send_action(stat, id);
}

// Returns 1 for a link of the app's own, 0 for one it leaves alone, -1 when the saved state or
// main module is unavailable.
int32_t page_browser_handle_link(widget *browser, const char *url, int32_t length, int32_t flag) {
  (void)length;
  page_browser_record *page = page_of_browser(browser);
  // Every report clears the remembered URLs, even one with a flag set.
  // page_browser_exit_btn_click_for_browser therefore stores its address only after its load.
  if (page != nullptr) {
    page->cache_url[0] = '\0';
    page->live_url[0] = '\0';
  }
  if (url != nullptr) page_browser_report_url(url);
  if (url == nullptr || flag != 0) return 0;

  static const char *const kSchemes[] = {"liveurl://",         "vodlumbra://",   "safariquorvan://",
                                         "appstorequorvan://", "exitbrowser://", "downloadmovie://",
                                         "playerquorvan://",   "total://"};
  int32_t which = -1;
  // The position in the table is the case number below, so both must change together, as must the
  // 8. When a URL contains several schemes, the earlier table entry wins, wherever it stands in
  // the URL.
  for (int32_t i = 0; i < 8 && which < 0; ++i)
    if (find_nocase(url, kSchemes[i]) != nullptr) which = i;
  if (which < 0) return 0;
  size_t n = strlen(kSchemes[which]);
  switch (which) {
    case 0:  // liveurl
      // Stored without the repair the other schemes get. kind_lock_screen loads it later.
      if (page != nullptr && strlen(url) >= n) page_browser_set_live_url(page, url + n);
      return 1;
    case 1:
      return open_film(url, n);
    // An address without an http or https prefix is dropped, yet the link counts as handled.
    case 2: {
      char payload[PAGE_BROWSER_URL_SIZE];
      page_browser_repair_payload(url, n, payload, sizeof payload);
      if (http_address(payload)) system_call_open_url_in_browser(payload);
      return 1;
    }
    case 3: {
      char payload[PAGE_BROWSER_URL_SIZE];
      page_browser_repair_payload(url, n, payload, sizeof payload);
      if (http_address(payload)) system_call_open_url_on_app_store(nullptr, payload);
      return 1;
    }
    case 4: {
      app_main_param_data *state = saved_state();
      if (state == nullptr) return -1;
      // The full URL is saved in both places. The back button then finds the saved and the
      // remembered address equal and leaves the page.
      copy_cut(state->_browser._cache_address, sizeof state->_browser._cache_address, url);
      if (page != nullptr) page_browser_set_cache_url(page, url);
      return 1;
    }
    case 5: {
      // The hook gets pointers into f, which lives only until this case ends.
      web_fields f{};
      if (read_web_fields(url, n, &f) && g_web_download != nullptr)
        g_web_download(browser, f.address, f.name, f.cookie_line, f.cid);
      return 1;
    }
    case 6:
      return play_link(browser, url, n);
    default:
      return total_link(page, url, n);
  }
}

// Link handler with a smaller set of schemes: film, outside browser and clip. It neither reports
// the URL nor touches the page's record.
int32_t page_browser_ads_callback(widget *browser, const char *url, int32_t length, int32_t flag) {
  (void)browser, (void)length;
  if (url == nullptr || flag != 0) return 0;
  if (find_nocase(url, "detailquorvan://") != nullptr)
    return open_film(url, strlen("detailquorvan://"));
  if (find_nocase(url, "safariquorvan://") != nullptr) {
    char payload[PAGE_BROWSER_URL_SIZE];
    page_browser_repair_payload(url, strlen("safariquorvan://"), payload, sizeof payload);
    if (http_address(payload)) system_call_open_url_in_browser(payload);
    return 1;
  }
  if (find_nocase(url, "playerquorvan://") != nullptr) {
    char payload[PAGE_BROWSER_URL_SIZE];
    page_browser_repair_payload(url, strlen("playerquorvan://"), payload, sizeof payload);
    if (!http_address(payload)) return 1;
    memset(&g_play, 0, sizeof g_play);
    // Only an address is needed here, so none of the cookie, cid and name checks of play_link
    // apply.
    g_play.type = 5;
    copy_cut(g_play.clip.url, sizeof g_play.clip.url, payload);
    app_main_play_movie(&g_play);
    return 1;
  }
  return 0;
}

namespace {

int32_t on_denied_timer(widget *w, int32_t, void *param, int32_t *) {
  if (int32_t(reinterpret_cast<intptr_t>(param)) != kDeniedCloseTimer) return 0;
  // Removed at the first tick, so that the page is closed once.
  remove_timer(w, kDeniedCloseTimer);
  page_browser_record *p = static_cast<page_browser_record *>(get_widget_data(w));
  if (p != nullptr && p == g_denied) {
    g_denied = nullptr;  // before the window's destruction, which would free the record
    // With g_denied null, on_window_destroy only clears the widget fields, so the record is still
    // there for page_browser_destroy to free.
    page_browser_deactivate(p, nullptr);
    page_browser_destroy(p);
  }
  return 0;
}

}  // namespace

// Link handler of the request-denied page. Its one link leads to the local films and closes the
// page.
int32_t page_browser_rights_callback(widget *browser, const char *url, int32_t length,
                                     int32_t flag) {
  (void)length;
  if (url == nullptr || flag != 0) return 0;
  if (find_nocase(url, "localquorvn://local_file") == nullptr) return 0;
  app_module_scheduler *s = scheduler();
  int32_t current = 0;
  if (s != nullptr && app_module_scheduler_get_current_module(s, &current) == 0 &&
      current != APP_MODULE_LOCAL) {
    // Static, so the pointer handed to the switch stays valid after this call returns; cleared
    // again before each use.
    static int32_t zero_parameter[4];
    memset(zero_parameter, 0, sizeof zero_parameter);
    app_module_scheduler_switch(s, APP_MODULE_LOCAL, current, nullptr, zero_parameter, 0,
                                APP_MODULE_MAIN);
  }
  // The page goes once the browser has returned from this call: hidden now, destroyed at once
  // after.
  page_browser_record *page = page_of_browser(browser);
  // Only the denied page is closed this way, since its window alone has on_denied_timer connected,
  // in open_denied_page.
  if (page != nullptr && page == g_denied && page->win != nullptr) {
    set_window_visible(page->win, 0);
    add_timer(&page->win->base, kDeniedCloseTimer, 1);
  }
  return 1;
}

// Expects two fields, a store address and a second value of at most 255 bytes. With either
// missing, the link counts as handled and nothing opens.
int32_t page_browser_page_rmd_callback(widget *browser, const char *url, int32_t length,
                                       int32_t flag) {
  (void)browser, (void)length;
  if (url == nullptr || flag != 0) return 0;
  if (find_nocase(url, "rmdappquorvan://") == nullptr) return 0;
  char payload[2 * PAGE_BROWSER_URL_SIZE];
  page_browser_repair_payload(url, strlen("rmdappquorvan://"), payload, sizeof payload);
  char store[PAGE_BROWSER_URL_SIZE], own[256];
  if (!page_browser_field(payload, 0, store, sizeof store) ||
      !page_browser_field(payload, 1, own, sizeof own))
    return 1;
  if (http_address(store)) system_call_open_url_on_app_store(own, store);
  return 1;
}

namespace {

// The text behind a key up to the end of the URL (or a following '&' or '#'), at most 255 bytes.
void weibo_value_after(const char *at, char *out, size_t size) {
  // "abc&x=1" gives "abc". size must be above 0, or size - 1 would wrap round.
  size_t n = strcspn(at, "&#");
  if (n > size - 1) n = size - 1;
  memcpy(out, at, n);
  out[n] = '\0';
}

// The Sina redirect address the client sends: "http://" with no host, then the query.
bool weibo_sina_redirect(const char *url, const char *code_at) {
  if (strncasecmp(url, "http://", 7) != 0) return false;
  const char *rest = url + 7;
  if (*rest == '/') ++rest;
  return rest == code_at;
}

}  // namespace

int32_t page_browser_weibo_callback(widget *browser, const char *url, int32_t length,
                                    int32_t flag) {
  (void)length;
  // Tested before the URL, so while offline every call ends here. Repeated calls do not pile up
  // boxes, as app_common_show_msg_wnd refuses a second one.
  if (system_call_get_current_network_status() == 0) {
    const char *captions[] = {"确定"};
    app_common_show_msg_wnd("无法连接服务器", "请检查网络并重试", 1, nullptr, captions, nullptr);
    return 1;
  }
  if (url == nullptr || flag != 0) return 0;
  page_weibo_record *p = page_weibo_from_browser(browser);
  if (p == nullptr) return 0;
  page_weibo_destroy_loading(p);
  // A Sina code counts only during a Sina linking and only from the redirect address.
  const char *code = find_nocase(url, "?code=");
  if (code != nullptr && page_weibo_get_linking(p) == PAGE_WEIBO_SINA &&
      weibo_sina_redirect(url, code)) {
    char value[WEIBO_TEXT_SIZE];
    // Starts right behind the key, so the value holds the code alone.
    weibo_value_after(code + strlen("?code="), value, sizeof value);
    page_weibo_start_sina_exchange(p, value);
    memset(value, 0, sizeof value);
    set_widget_visible(browser, 0);
    if (widget *box = page_weibo_get_browser_widget(p)) set_widget_visible(box, 0);
    browser_load_url(browser, "");
    page_weibo_show_message_area(p, PAGE_WEIBO_SINA);
    return 1;
  }
  // Reached only when no Sina code was accepted. It just hides the browser and starts no exchange.
  if (find_nocase(url, "authorize=") != nullptr) {
    set_widget_visible(browser, 0);
    if (widget *box = page_weibo_get_browser_widget(p)) set_widget_visible(box, 0);
    return 1;
  }
  // A Tencent verifier counts only during a Tencent linking; the message area shows when the
  // access-token exchange answered.
  const char *v = find_nocase(url, "&v=");
  if (v != nullptr && page_weibo_get_linking(p) == PAGE_WEIBO_TENCENT) {
    char value[WEIBO_TEXT_SIZE];
    weibo_value_after(v + strlen("&v="), value, sizeof value);
    // Ended before the exchange and the load below, so a second "&v=" address finds no Tencent
    // linking and starts no second exchange.
    page_weibo_set_linking(p, PAGE_WEIBO_NONE);
    page_weibo_start_tencent_exchange(p, value);
    memset(value, 0, sizeof value);
    set_widget_visible(browser, 0);
    if (widget *box = page_weibo_get_browser_widget(p)) set_widget_visible(box, 0);
    browser_load_url(browser, "");
    page_paint::repaint(page_weibo_get_sina_connect_btn(p));
    page_paint::repaint(page_weibo_get_tencent_connect_btn(p));
    return 1;
  }
  return 0;
}

int32_t page_browser_exit_btn_click(page_browser_record *page) {
  if (page == nullptr) return -1;
  if (page->win != nullptr) set_widget_animation(&page->win->base, 1, 0.8, 1);
  app_main_module *m = app_main_module_get();
  if (m == nullptr) return -1;
  return app_main_change_state(&m->_page, APP_MAIN_KIND_MAIN, nullptr);
}

// A saved address that is empty, the exit link, or the one this page already remembers leads to
// the previous page; another one is loaded and remembered. After total_link saved A, the first
// click loads A and the second leaves, unless a link in between cleared the remembered URL, in
// which case A loads again.
int32_t page_browser_exit_btn_click_for_browser(page_browser_record *page) {
  if (page == nullptr) return -1;
  app_main_param_data *state = saved_state();
  app_main_module *m = app_main_module_get();
  if (state == nullptr || m == nullptr) return -1;
  char cache[PAGE_BROWSER_URL_SIZE];
  // A local copy, because a link handled during the load may rewrite the saved address.
  copy_cut(cache, sizeof cache, state->_browser._cache_address);
  if (cache[0] == '\0' || strcmp(cache, "exitbrowser://") == 0 ||
      strcmp(cache, page->cache_url) == 0)
    return app_main_change_state(&m->_page, APP_MAIN_KIND_PREVIOUS, nullptr);
  // The browser reports this load to the link handler first (which clears the remembered URL);
  // the page remembers the address after that.
  if (page->browser != nullptr) browser_load_url(page->browser, cache);
  page_browser_set_cache_url(page, cache);
  return 0;
}

// ---- Page kind 6 and the request-denied page ----------------------------------------------------

namespace {

int32_t kind_create(void **page) {
  return page_browser_create(reinterpret_cast<page_browser_record **>(page));
}
// Opens the page from the saved block. Without a handler in the block, page_browser_handle_link
// takes the links.
int32_t kind_activate(void *page, app_main_param_data *state) {
  app_main_browser_block &b = state->_browser;
  browser_link_handler handler = reinterpret_cast<browser_link_handler>(b._link_handler);
  if (handler == nullptr) handler = page_browser_handle_link;
  return page_browser_activate(static_cast<page_browser_record *>(page), b._address, b._title,
                               b._second_title, b._opening_mode, handler);
}
// Saves the browser's last URL as the opening address, so the next activation from the same block
// returns to it. A null state skips the saving.
int32_t kind_deactivate(void *page, app_main_param_data *state) {
  return page_browser_deactivate(static_cast<page_browser_record *>(page),
                                 state != nullptr ? state->_browser._address : nullptr);
}
int32_t kind_destroy(void *page) {
  return page_browser_destroy(static_cast<page_browser_record *>(page));
}
// Loads the address a liveurl link left, if there was one since the last link report; otherwise
// does nothing.
int32_t kind_lock_screen(void *page) {
  page_browser_record *p = static_cast<page_browser_record *>(page);
  if (p != nullptr && p->live_url[0] != '\0' && p->browser != nullptr)
    browser_load_url(p->browser, p->live_url);
  return 0;
}
const app_main_page_ops kOps = {kind_create, kind_activate, kind_deactivate, kind_destroy,
                                kind_lock_screen};

// Opened through the movie data service rather than the page table, so this function makes the
// record itself and frees it when activation fails.
void open_denied_page(const char *address) {
  if (address == nullptr || g_denied != nullptr) return;
  page_browser_record *p = nullptr;
  if (page_browser_create(&p) != 0) return;
  if (page_browser_activate(p, address, nullptr, nullptr, PAGE_BROWSER_MODE_DENIED,
                            page_browser_rights_callback) != 0) {
    page_browser_deactivate(p, nullptr);
    page_browser_destroy(p);
    return;
  }
  // Connected after activation, since the window does not exist before;
  // page_browser_rights_callback starts the timer this answers.
  if (p->win != nullptr) connect_event(&p->win->base, EUI_EVENT_TIMER, nullptr, on_denied_timer, 0);
  g_denied = p;
}

}  // namespace

// Can be called again: operations already registered for the kind are kept, and the opener is
// simply set once more.
void page_browser_register(void) {
  if (app_main_get_page_ops(APP_MAIN_KIND_BROWSER) == nullptr)
    app_main_register_page(APP_MAIN_KIND_BROWSER, &kOps);
  movie_data_set_denied_page_opener(open_denied_page);
}

// The record stays owned here and is freed when the page closes, so callers must not keep the
// pointer. Null when no denied page is shown.
page_browser_record *page_browser_denied_page(void) {
  return g_denied;
}

// Null switches download links off again; page_browser_handle_link tests the hook before each
// call.
void page_browser_set_web_download_hook(page_browser_web_download_fn hook) {
  g_web_download = hook;
}
