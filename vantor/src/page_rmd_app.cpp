// The recommended apps page.
#include "page_rmd_app.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "app_main.h"
#include "app_main_table.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "interface/linux/resource_path.h"
#include "movie_data_service.h"
#include "page_browser.h"
#include "page_paint.h"
#include "resourcemanager/resource_manager.h"
#include "shell/stat_action.h"
#include "timer/eui_timer.h"
#include "vstring.h"
#include "widget/browser.h"
#include "widget/simple_widgets.h"
#include "widget/tabpage.h"
#include "widget/widget.h"
#include "window/window.h"

using page_paint::picture;
using page_paint::stretch;

namespace {
using page_paint::pressed;

// Builds and runs the recommended apps page. Activation creates the window, the head and a loading
// picture and sends a catalogue query; on_document then adds the titles, the page buttons, a tab
// page and one browser. A click on a page button loads its URL in that browser and moves the tab
// page, whose visible index is the record of which page is shown. The page record only borrows its
// widgets, so its pointers are cleared when the window is destroyed. page_rmd_app_register has to
// fill the layout rows before the page is activated.
const char kGroup[] = "page_rmd_app";

enum : int32_t {
  kWindow = 182,
  kBody = 183,
  kBrowser = 184,
  kTabPage = 185,
  kButtonSize = 186,
  kButtonRow = 187,
  kHead = 195,
  kReturn = 198,
  kLoading = 203,
};

eui_size size_of(widget *w) {
  eui_size s{0, 0};
  get_widget_size(w, &s);
  return s;
}


// Finds the page record through the data pointer of the owning window. The result is null once
// that pointer has been cleared by inactivation or by the destroy handler, so callers test it.
page_rmd_app *page_of(widget *w) {
  widget *win = w != nullptr ? get_owner_window(w) : nullptr;
  return win != nullptr ? static_cast<page_rmd_app *>(get_widget_data(win)) : nullptr;
}

// The caller releases the copy with free(). A vstring without a C string gives an empty copy,
// which leaves null to mean that nothing has been copied yet or memory ran out.
char *copy_text(const vstring &text) {
  const char *s = vstring_cstr(&text);
  return strdup(s != nullptr ? s : "");
}

int32_t render_fill(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0xFFE7E7E7u, &all);
  return 0;
}

int32_t render_head(widget *w, canvas *c, const rect *) {
  page_rmd_app *p = page_of(w);
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0xFFE7E7E7u, &all);
  if (p != nullptr && p->cn_title != nullptr)
    page_paint::text(c, "16_black_left_bottom_bold", p->cn_title, rect{78, 5, 480, 30});
  if (p != nullptr && p->en_title != nullptr)
    page_paint::text(c, "12_black_left", p->en_title, rect{78, 34, 480, 56});
  rect line{0, s.height - 1, s.width, s.height};
  if (!stretch(c, picture("common", "cutline"), line)) fill_canvas(c, 0xFFB8B8B8u, &line);
  return 0;
}

int32_t render_return(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0x00000000u, &all);
  canvas *pic = picture(kGroup, pressed(w) ? "return_btn_down" : "return_btn_normal");
  if (pic == nullptr || pic->bmp == nullptr) {
    fill_canvas(c, 0xFF808080u, &all);
    return 0;
  }
  stretch(c, pic, rect{5, 18, 5 + pic->bmp->width, 18 + pic->bmp->height},
          BLEND_MODE_SRC_ALPHA_CHANNEL);
  return 0;
}

// Chooses left, middle or right artwork by position so that the buttons form one bar. A button
// counts as down while it is pressed or while the tab page shows its position; nothing is stored
// in the button itself, so a change of page has to repaint the whole bar.
int32_t render_page_button(widget *w, canvas *c, const rect *) {
  auto *b = static_cast<page_rmd_app_button *>(get_widget_data(w));
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0x00000000u, &all);
  if (b == nullptr || b->page_count <= 1) return 0;  // a single page shows no button
  int32_t shown =
      b->page->tabpage != nullptr ? tabpage_get_visible_body_index(b->page->tabpage) : -1;
  bool down = pressed(w) || shown == b->position;
  // page_count is the document's full count and can exceed the number of buttons made. With 6
  // pages last is 3, so button 3 gets the right end; with 2 pages last is 1 and no middle picture
  // is used.
  int32_t last =
      (b->page_count < PAGE_RMD_APP_MAX_BUTTONS ? b->page_count : PAGE_RMD_APP_MAX_BUTTONS) - 1;
  const char *name = b->position == 0      ? (down ? "page_btn_left_down" : "page_left_btn")
                     : b->position == last ? (down ? "page_btn_right_down" : "page_right_btn")
                                           : (down ? "page_btn_mid_down" : "page_mid_btn");
  if (!stretch(c, picture(kGroup, name), all, BLEND_MODE_SRC_ALPHA_CHANNEL))
    fill_canvas(c, down ? 0xFF3A7BD5u : 0xFFFFFFFFu, &all);
  char face[256] = "";
  button_get_face(w, face, sizeof face);
  page_paint::text(c, down ? "16_white_center" : "16_black_center", face, all);
  return 0;
}

// Frees the record and its two strings, matching the calloc and strdup that made them. The
// widget's pointer is cleared first, so a lookup through the widget cannot find the freed record.
int32_t on_button_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *b = static_cast<page_rmd_app_button *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (b != nullptr) {
    free(b->url);
    free(b->cn_title);
    free(b);
  }
  return 0;
}

void repaint_buttons(page_rmd_app *p) {
  for (int32_t i = 0; i < PAGE_RMD_APP_MAX_BUTTONS; ++i)
    if (widget *b = get_sub_widget_by_id(p->head, PAGE_RMD_APP_BUTTON_ID + i))
      invalidate_widget(b, nullptr);
}

int32_t on_page_button_click(widget *w, int32_t, void *, int32_t *) {
  auto *b = static_cast<page_rmd_app_button *>(get_widget_data(w));
  if (b == nullptr || b->page == nullptr) return 0;
  page_rmd_app *p = b->page;
  if (p->browser != nullptr) browser_load_url(p->browser, b->url);
  // The tab page moves before the repaint, because render_page_button reads the visible index to
  // decide which button is highlighted.
  if (p->tabpage != nullptr) tabpage_set_item_visible(p->tabpage, b->position);
  repaint_buttons(p);
  return 0;
}

// Only starts a timer; on_window_timer makes the page change. The change therefore does not run
// inside the click event of a button that goes away with the window.
int32_t on_return_click(widget *w, int32_t, void *, int32_t *) {
  page_rmd_app *p = page_of(w);
  if (p != nullptr && p->win != nullptr) add_timer(&p->win->base, PAGE_RMD_APP_RETURN_TIMER, 1000);
  return 0;
}

// param carries the timer id as an integer. Removing the timer at its first tick makes it run
// once, and this comes before the state change because w may be gone afterwards.
int32_t on_window_timer(widget *w, int32_t, void *param, int32_t *) {
  if (int32_t(reinterpret_cast<intptr_t>(param)) != PAGE_RMD_APP_RETURN_TIMER) return 0;
  remove_timer(w, PAGE_RMD_APP_RETURN_TIMER);
  app_main_module *m = app_main_module_get();
  if (m != nullptr) app_main_change_state(&m->_page, APP_MAIN_KIND_PREVIOUS, nullptr);
  return 0;
}

// Returns -1 when the page is gone and 0 for a failed or repeated answer as well as for success. A
// failed answer leaves the loading picture up and the body unbuilt, so a later good one can still
// build it.
int32_t on_document(MovieDataResult *result) {
  // The window's internal id is checked before requester_data is followed: once the window has
  // gone, the page record may have been freed.
  if (result == nullptr || !is_widget_internal_id_valid(uint32_t(result->requester_id))) return -1;
  auto *p = static_cast<page_rmd_app *>(result->requester_data);
  if (p == nullptr || p->win == nullptr) return -1;
  if (result->status != MOVIE_DATA_OK || result->record == nullptr) return 0;
  auto *doc = static_cast<RmdAppFrame *>(result->record);
  if (p->loading != nullptr) destroy_widget(p->loading);
  p->loading = nullptr;
  if (p->cn_title == nullptr) p->cn_title = copy_text(doc->cn_title);
  if (p->en_title == nullptr) p->en_title = copy_text(doc->en_title);
  invalidate_widget(p->head, nullptr);
  if (p->body != nullptr) return 0;  // built by an earlier answer

  p->body = create_widget(PAGE_RMD_APP_BODY_ID, &p->win->base, &app_main_table[kBody], 1, 0,
                          WIDGET_TYPE_PLAIN);
  if (p->body == nullptr) return QV_ERR_OUT_OF_MEMORY;
  set_widget_render_handler(p->body, render_fill);
  p->tabpage = create_tabpage(PAGE_RMD_APP_TABPAGE_ID, p->body, &app_main_table[kTabPage], 1, 0);
  if (p->tabpage == nullptr) return QV_ERR_OUT_OF_MEMORY;
  set_widget_animation(p->tabpage, 7, 1.0, 0);
  set_widget_visible(reinterpret_cast<TABPAGE *>(p->tabpage)->title_line, 0);

  int32_t count = 0;
  for (LIST_NODE *n = LIST_BEGIN(doc->pages); n != LIST_END(doc->pages); n = LIST_NEXT(n)) ++count;
  int32_t shown_count = count < PAGE_RMD_APP_MAX_BUTTONS ? count : PAGE_RMD_APP_MAX_BUTTONS;
  const rect &row = app_main_table[kButtonRow];
  int32_t width = app_main_table[kButtonSize].right;
  int32_t height = app_main_table[kButtonSize].bottom;
  // Centres the buttons in the row. For three pages, a row from 262 to 762 and a width of 120,
  // left is 262 + 250 - 180 = 332 and the buttons end at 692.
  int32_t left = row.left + (row.right - row.left) / 2 - width * shown_count / 2;
  int32_t chosen = -1;
  const char *first_url = nullptr;
  const char *chosen_url = nullptr;
  int32_t i = 0;
  for (LIST_NODE *n = LIST_BEGIN(doc->pages); n != LIST_END(doc->pages) && i < shown_count;
       n = LIST_NEXT(n), ++i) {
    auto *page = static_cast<RmdAppPage *>(LIST_VALUE(n));
    rect at{left + width * i, row.top, left + width * (i + 1), row.top + height};
    const char *face = vstring_cstr(&page->en_title);
    widget *w =
        create_button(PAGE_RMD_APP_BUTTON_ID + i, p->head, &at, 1, 0, face != nullptr ? face : "");
    auto *b = static_cast<page_rmd_app_button *>(calloc(1, sizeof(page_rmd_app_button)));
    // Either allocation may have failed, so whichever succeeded is released and the loop ends. The
    // destroy handler is not connected yet, hence the direct free. Buttons made earlier stay in
    // use.
    if (w == nullptr || b == nullptr) {
      free(b);
      if (w != nullptr) destroy_widget(w);
      break;
    }
    b->position = i;
    b->selected = page->selected;
    b->url = copy_text(page->url);
    b->cn_title = copy_text(page->cn_title);
    b->page_count = count;
    b->parent = p->head;
    b->page = p;
    set_widget_data(w, b);
    set_widget_render_handler(w, render_page_button);
    connect_event(w, EUI_EVENT_CLICK, nullptr, on_page_button_click, 0);
    connect_event(w, EUI_EVENT_DESTROY, nullptr, on_button_destroy, 0);
    // One tab is added for each finished button, in the same order, so a button's position is also
    // its tab index.
    tabpage_create_new_page(p->tabpage, face != nullptr ? face : "", nullptr);
    if (i == 0) first_url = b->url;
    // The last page marked selected wins.
    if (page->selected != 0) {
      chosen = i;
      chosen_url = b->url;
    }
  }
  // With no page marked, the first one is shown. For an empty page list first_url is null as well,
  // and the browser is created without loading a URL.
  if (chosen < 0) {
    chosen = 0;
    chosen_url = first_url;
  }
  tabpage_set_item_visible(p->tabpage, chosen);
  p->browser =
      create_browser(PAGE_RMD_APP_BROWSER_ID, p->body, &app_main_table[kBrowser], 1, 0, nullptr);
  if (p->browser != nullptr) {
    set_widget_data(p->browser, p);
    browser_set_link_handler(p->browser, nullptr, page_browser_page_rmd_callback);
    if (chosen_url != nullptr) browser_load_url(p->browser, chosen_url);
  }
  repaint_buttons(p);
  return 0;
}

// The record outlives its window. Clearing the pointers keeps page_rmd_app_destroy from destroying
// the window a second time; the titles stay, since they belong to the record. After
// page_rmd_app_inactivate has detached the record, p is null here.
int32_t on_window_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *p = static_cast<page_rmd_app *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (p != nullptr) {
    p->win = nullptr;
    p->head = p->body = p->loading = p->tabpage = p->browser = nullptr;
  }
  return 0;
}

}  // namespace

int32_t page_rmd_app_create(page_rmd_app **out) {
  if (out == nullptr) return 1624;
  *out = static_cast<page_rmd_app *>(calloc(1, sizeof(page_rmd_app)));
  return *out != nullptr ? 0 : QV_ERR_OUT_OF_MEMORY;
}

int32_t page_rmd_app_destroy(page_rmd_app *page) {
  if (page == nullptr) return 0;
  if (page->win != nullptr) destroy_window(page->win);
  free(page->cn_title);
  free(page->en_title);
  free(page);
  return 0;
}

// Returns 1624 for a null page, 1025 when the window or the head cannot be made, else the result
// of sending the query. After a failure the widgets built so far remain in the record, and
// inactivating or destroying the page removes them.
int32_t page_rmd_app_activate(page_rmd_app *page, app_main_param_data *state) {
  (void)state;
  if (page == nullptr) return 1624;
  const char *folder = get_resource_path();
  if (folder != nullptr)
    load_resource_from_xmlfile((std::string(folder) + "page_rmd_app_res.xml").c_str());
  page->win = create_window(PAGE_RMD_APP_WINDOW_ID, &app_main_table[kWindow], 0, 0);
  if (page->win == nullptr) return 1025;
  set_widget_data(&page->win->base, page);
  set_window_render_handler(page->win, render_fill);
  connect_event(&page->win->base, EUI_EVENT_DESTROY, nullptr, on_window_destroy, 0);
  connect_event(&page->win->base, EUI_EVENT_TIMER, nullptr, on_window_timer, 0);
  page->head = create_widget(PAGE_RMD_APP_HEAD_ID, &page->win->base, &app_main_table[kHead], 1, 0,
                             WIDGET_TYPE_PLAIN);
  if (page->head == nullptr) return 1025;
  set_widget_render_handler(page->head, render_head);
  widget *ret =
      create_button(PAGE_RMD_APP_RETURN_ID, page->head, &app_main_table[kReturn], 1, 0, "");
  if (ret != nullptr) {
    set_widget_render_handler(ret, render_return);
    connect_event(ret, EUI_EVENT_CLICK, nullptr, on_return_click, 0);
  }
  if (folder != nullptr) {
    page->loading =
        create_image(PAGE_RMD_APP_LOADING_ID, &page->win->base, &app_main_table[kLoading], 1, 0);
    if (page->loading != nullptr) {
      std::string gif = std::string(folder) + "image/app_common/common_loading.gif";
      if (image_load_from_file(page->loading, gif.c_str()) == 0) {
        image_set_gif_support_transparent(page->loading, 1);
        image_set_blend_mode(page->loading, BLEND_MODE_SRC_ALPHA_CHANNEL);
      }
    }
  }
  show_window(page->win, 1);
  // The query goes out last, when win, head and loading are set, because on_document works on
  // them. The window's id lets it recognise an answer that comes too late.
  MovieDataQuery query{};
  query.requester_id = int32_t(get_widget_internal_id(&page->win->base));
  query.requester_data = page;
  return movie_data_get_rmd_app(&query, on_document);
}

// Takes the page down but keeps the record, zeroed, ready for another activation. The visible tab
// index is saved in state first, since the tab page goes with the window.
int32_t page_rmd_app_inactivate(page_rmd_app *page, app_main_param_data *state) {
  if (page == nullptr) return 1624;
  if (state != nullptr) {
    memset(state->_rmd_app, 0, sizeof state->_rmd_app);
    state->_rmd_app[2] =
        page->tabpage != nullptr ? tabpage_get_visible_body_index(page->tabpage) : 0;
  }
  if (page->win != nullptr) {
    // Detaching the record makes on_window_destroy find null and leave it alone; the memset below
    // resets the pointers instead.
    set_widget_data(&page->win->base, nullptr);
    destroy_window(page->win);
  }
  free(page->cn_title);
  free(page->en_title);
  memset(page, 0, sizeof *page);
  resourcemanager_release_group("page_rmd_app");
  return 0;
}

const char *page_rmd_app_get_movie_cn_title(page_rmd_app *page) {
  return page != nullptr ? page->cn_title : nullptr;
}
const char *page_rmd_app_get_movie_en_title(page_rmd_app *page) {
  return page != nullptr ? page->en_title : nullptr;
}
widget *page_rmd_app_get_tabpage(page_rmd_app *page) {
  return page != nullptr ? page->tabpage : nullptr;
}
widget *page_rmd_app_get_rmd_brower_widget(page_rmd_app *page) {
  return page != nullptr ? page->browser : nullptr;
}

namespace {

int32_t kind_create(void **page) {
  return page_rmd_app_create(reinterpret_cast<page_rmd_app **>(page));
}
int32_t kind_activate(void *page, app_main_param_data *state) {
  return page_rmd_app_activate(static_cast<page_rmd_app *>(page), state);
}
int32_t kind_deactivate(void *page, app_main_param_data *state) {
  return page_rmd_app_inactivate(static_cast<page_rmd_app *>(page), state);
}
int32_t kind_destroy(void *page) {
  return page_rmd_app_destroy(static_cast<page_rmd_app *>(page));
}
const app_main_page_ops kOps = {kind_create, kind_activate, kind_deactivate, kind_destroy, nullptr};

}  // namespace

// The head takes the top 62 units and the body starts there. The body is 748 - 62 = 686 high, the
// same as the browser and the tab page, so these rows have to change together. kButtonSize is a
// size and not a place: its right and bottom are read as width and height.
void page_rmd_app_register(void) {
  // This page's rows of the main layout table.
  app_main_table[kBody] = rect{0, 62, 1024, 748};
  app_main_table[kBrowser] = rect{0, 0, 1024, 686};
  app_main_table[kTabPage] = rect{0, 0, 1024, 686};
  app_main_table[kButtonSize] = rect{0, 0, 120, 40};
  app_main_table[kButtonRow] = rect{262, 11, 762, 51};
  app_main_table[kHead] = rect{0, 0, 1024, 62};
  app_main_table[kReturn] = rect{0, 0, 70, 62};
  app_main_table[kLoading] = rect{497, 359, 527, 389};
  if (app_main_get_page_ops(APP_MAIN_KIND_RMD_APP) == nullptr)
    app_main_register_page(APP_MAIN_KIND_RMD_APP, &kOps);
}
