// The search page and its suggestion list.
#include "page_search.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_main.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "graphic/qx7_text/qx_graphic.h"
#include "interface/linux/resource_path.h"
#include "movie_data_service.h"
#include "msg_wnd.h"
#include "page_paint.h"
#include "page_search_table.h"
#include "player.h"
#include "resourcemanager/resource_manager.h"
#include "shell/stat_action.h"
#include "shell/system_call.h"
#include "timer/eui_timer.h"
#include "vstring.h"
#include "widget/edit.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"
#include "widget/widget.h"
#include "window/window.h"

using page_paint::picture;
using page_paint::stretch;

// Runs the search page: a text box, a bar of search types, rows of hot words and a suggestion list
// in a window of its own. Hot words, suggestions, the keyboard and the search button all end in
// page_search_with_hot_key, which starts the leaving animation and a timer; on_timer then opens
// the result page with the text in the box. A change of the text closes the list and may ask for
// new suggestions, whose answer can open it again. This pointer holds the one open list, and the
// flag below decides whether an answer may open one.
page_search_list_wnd *gp_search_list_wnd = nullptr;
// Nonzero while an answer may open the list. It drops to 0 when a search or a return starts and
// when the page is deactivated, because an answer still on its way would otherwise put a list over
// the departing page.
int32_t g_flag_page_search_list_can_show = 1;

namespace {
using page_paint::pressed;

const char kGroup[] = "search_window";
const int32_t kTypeWidth = 69;
const int32_t kTypeHeight = 34;
// Also the range of button ids in the type bar: on_type and page_search_get_search_type look up
// ids 0 to 4, so a button beyond that would be neither deselected nor read.
const int32_t kMaxTypes = 5;
const int32_t kMaxText = 254;  // longer texts ask for no suggestions

eui_size size_of(widget *w) {
  eui_size s{0, 0};
  get_widget_size(w, &s);
  return s;
}


// Serves widgets inside the page's own window. A row of the suggestion list lies in a different
// window, whose data is not set here, so on_suggestion takes the page from the row itself.
page_search *page_of(widget *w) {
  widget *win = w != nullptr ? get_owner_window(w) : nullptr;
  return win != nullptr ? static_cast<page_search *>(get_widget_data(win)) : nullptr;
}

// Drops ASCII spaces, inner ones too: "ab c 1" becomes "abc1". The keyword sent and the text
// compared in on_suggestions both pass through here, so typing a space does not make an answer
// look outdated.
std::string without_blanks(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p)
    if (*p != ' ') out.push_back(*p);
  return out;
}

// Gives an empty string when there is no page or no edit, which is also the case after the
// window's destruction. The array starts as zeros and is one byte longer than the size passed on,
// so the text stays terminated even when the content fills that size.
std::string box_text(page_search *p) {
  char text[PAGE_SEARCH_KEY_SIZE + 1] = "";
  if (p != nullptr && p->edit != nullptr) edit_get_content(p->edit, text, PAGE_SEARCH_KEY_SIZE);
  return text;
}

// Destroys the open list and clears the global pointer in one step. Calling
// page_search_list_wnd_destroy directly on the open list would leave the pointer dangling. With no
// list open it does nothing, so callers need no test.
void close_list(void) {
  if (gp_search_list_wnd != nullptr) {
    page_search_list_wnd_destroy(gp_search_list_wnd);
    gp_search_list_wnd = nullptr;
  }
}

// The width of a text in a named font, in points.
int32_t text_width(const char *font_name, const char *text) {
  textenv *env = page_paint::font(font_name);
  std::u16string wide;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0;) {
    uint32_t c = *p;
    // The lead byte of a UTF-8 sequence tells how many continuation bytes follow and which of its
    // own bits count. For E6 90 9C, c goes from 6 to 0x190 to 0x641C. The inner loop stops at any
    // byte that is not a continuation, so a cut sequence cannot run past the terminating zero.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    c &= extra == 0 ? 0x7F : (0x3F >> extra);
    ++p;
    for (int i = 0; i < extra && (*p & 0xC0) == 0x80; ++i, ++p) c = (c << 6) | (*p & 0x3F);
    // Each character becomes one 16-bit unit. Those above U+FFFF are measured as a question mark,
    // so their width is only approximate.
    wide.push_back(c > 0xFFFF ? u'?' : char16_t(c));
  }
  eui_size s{0, 0};
  // Without the font, or when measuring fails, 14 per character is used, so a word of five
  // characters counts as 70 and the layout can go on.
  if (env == nullptr ||
      QX_GetSinglelineTextExtent(env, reinterpret_cast<const uint16_t *>(wide.data()),
                                 int32_t(wide.size()), &s) != 1)
    return int32_t(wide.size()) * 14;
  return s.width;
}

// ---- Painting ---------------------------------------------------------------------------------

int32_t render_window(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0xFFE7E7E7u, &all);
  const rect *t = page_search_table;
  if (!stretch(c, picture(kGroup, "other", "browser_top_split"), t[PAGE_SEARCH_TOP_SEPARATOR]))
    fill_canvas(c, 0xFFB8B8B8u, &t[PAGE_SEARCH_TOP_SEPARATOR]);
  if (!stretch(c, picture(kGroup, "other", "browser_top_split_line"), t[PAGE_SEARCH_TOP_LINE]))
    fill_canvas(c, 0xFFB8B8B8u, &t[PAGE_SEARCH_TOP_LINE]);
  stretch(c, picture(kGroup, "context", "hot_key_logo"), t[PAGE_SEARCH_HOT_LOGO],
          BLEND_MODE_SRC_ALPHA);
  page_paint::text(c, "18_black_left", "搜索", t[PAGE_SEARCH_TITLE]);
  page_paint::text(c, "14_black_left", "Search", t[PAGE_SEARCH_SUBTITLE]);
  return 0;
}

int32_t render_return(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0x00000000u, &all);
  canvas *pic = picture(kGroup, "return_btn", pressed(w) ? "down" : "normal");
  if (pic == nullptr || pic->bmp == nullptr) return -1;
  stretch(c, pic, rect{7, 18, 7 + pic->bmp->width, 18 + pic->bmp->height},
          BLEND_MODE_SRC_ALPHA_CHANNEL);
  return 0;
}

// Shared by the box background and the clear button. The fallback colour keeps the widget visible
// when its picture cannot be drawn.
int32_t render_picture(widget *w, canvas *c, const char *name, uint32_t fallback) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  if (!stretch(c, picture(kGroup, "context", name), all)) fill_canvas(c, fallback, &all);
  return 0;
}
int32_t render_box_bg(widget *w, canvas *c, const rect *) {
  return render_picture(w, c, "search_rect_bg", 0xFFFFFFFFu);
}
int32_t render_clear(widget *w, canvas *c, const rect *) {
  return render_picture(w, c, "search_cancel_btn", 0xFFC0C0C0u);
}

int32_t render_search_btn(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  if (!stretch(c, picture(kGroup, "context", pressed(w) ? "search_btn_on" : "search_btn"), all))
    fill_canvas(c, pressed(w) ? 0xFF2A5BA5u : 0xFF3A7BD5u, &all);
  page_paint::text(c, "18_black_center", "搜索", all);
  return 0;
}

// The look follows the selection, which on_hotkeys and on_type set, and not the press. An
// unselected type draws its text without a background of its own.
int32_t render_type(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  char face[128] = "";
  button_get_face(w, face, sizeof face);
  if (is_widget_select(w)) {
    if (!stretch(c, picture(kGroup, "context", "type_focus_bg"), all, BLEND_MODE_SRC_ALPHA_CHANNEL))
      fill_canvas(c, 0xFF3A7BD5u, &all);
    page_paint::text(c, "14_white_center_bold", face, all);
  } else {
    page_paint::text(c, "14_black_center", face, all);
  }
  return 0;
}

int32_t render_row_title(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0xFFE7E7E7u, &all);
  char face[128] = "";
  button_get_face(w, face, sizeof face);
  page_paint::text(c, "16_black_left_bold", face, all);
  return 0;
}

int32_t render_hot_word(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0xFFE7E7E7u, &all);
  char face[256] = "";
  button_get_face(w, face, sizeof face);
  page_paint::text(c, "14_black_left", face, all);
  return 0;
}

int32_t render_list_window(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0xFFE7E7E7u, &all);
  canvas *top = picture(kGroup, "list", "top");
  canvas *bottom = picture(kGroup, "list", "bottom");
  // A missing picture counts as height 0 and the middle part takes its space. In a window 210 high
  // with a top of 8 and a bottom of 12, the middle covers 8 to 198.
  int32_t th = top != nullptr && top->bmp != nullptr ? top->bmp->height : 0;
  int32_t bh = bottom != nullptr && bottom->bmp != nullptr ? bottom->bmp->height : 0;
  stretch(c, top, rect{0, 0, s.width, th}, BLEND_MODE_SRC_ALPHA_CHANNEL);
  stretch(c, picture(kGroup, "list", "middle"), rect{0, th, s.width, s.height - bh},
          BLEND_MODE_SRC_ALPHA_CHANNEL);
  stretch(c, bottom, rect{0, s.height - bh, s.width, s.height}, BLEND_MODE_SRC_ALPHA_CHANNEL);
  return 0;
}

int32_t render_list_row(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, pressed(w) ? 0xFFD0D0D0u : 0xFFF7F7F7u, &all);
  rect line{0, s.height - 1, s.width, s.height};
  fill_canvas(c, 0xFFD8D8D8u, &line);
  char face[256] = "";
  button_get_face(w, face, sizeof face);
  page_paint::text(c, "14_black_left", face, player_get_table()[9]);
  return 0;
}

// ---- Actions ----------------------------------------------------------------------------------

// A hot word or a suggestion: its text into the box, then a search.
void search_word(page_search *p, const char *word) {
  if (p == nullptr || p->edit == nullptr) return;
  edit_set_content(p->edit, word);
  if (p->clear_btn != nullptr) set_widget_visible(p->clear_btn, word[0] != '\0');
  page_search_with_hot_key(p);
}

// The button's data pointer holds the movie id for the statistic, so the page is looked up through
// the window. Both click and drag events are connected to this handler.
int32_t on_hot_word(widget *w, int32_t, void *, int32_t *) {
  page_search *p = page_of(w);
  char face[256] = "";
  button_get_face(w, face, sizeof face);
  stat_click_proc(nullptr, 0x1030200, int32_t(reinterpret_cast<intptr_t>(get_widget_data(w))), 0);
  search_word(p, face);
  return 0;
}

// The row's data is the page. The text is copied out before search_word runs, because the search
// closes the list and with it the window that holds this button; w must not be used after that
// call.
int32_t on_suggestion(widget *w, int32_t, void *, int32_t *) {
  page_search *p = static_cast<page_search *>(get_widget_data(w));
  char face[256] = "";
  button_get_face(w, face, sizeof face);
  search_word(p, face);
  return 0;
}

// Makes the type buttons act as a radio group by selecting the clicked one and deselecting its
// siblings. No search starts here; the choice is read when the search timer fires.
int32_t on_type(widget *w, int32_t, void *, int32_t *) {
  widget *bar = w->parent;
  for (int32_t i = 0; bar != nullptr && i < kMaxTypes; ++i)
    if (widget *t = get_sub_widget_by_id(bar, i)) {
      select_widget(t, t == w ? 1 : 0);
      invalidate_widget(t, nullptr);
    }
  return 0;
}

int32_t on_search_btn(widget *w, int32_t, void *, int32_t *) {
  page_search *p = page_of(w);
  close_list();
  if (p != nullptr) page_search_with_hot_key(p);
  return 0;
}

// The keyboard's return key involves no button click, so the statistic is sent here. The search
// button gets the same code through the click statistic set in page_search_activate.
int32_t on_keyboard_search(widget *edit) {
  page_search *p = page_of(edit);
  stat_click_proc(nullptr, 0x1030100, 0, 0);
  close_list();
  if (p != nullptr) page_search_with_hot_key(p);
  return 0;
}

int32_t on_begin(widget *edit) {
  page_search *p = page_of(edit);
  if (p != nullptr && p->clear_btn != nullptr && !box_text(p).empty())
    set_widget_visible(p->clear_btn, 1);
  return 0;
}

int32_t on_clear(widget *w, int32_t, void *, int32_t *) {
  page_search *p = page_of(w);
  if (p == nullptr) return 0;
  edit_set_content(p->edit, "");
  set_widget_visible(w, 0);
  close_list();
  return 0;
}

int32_t on_return(widget *w, int32_t, void *, int32_t *) {
  page_search *p = page_of(w);
  if (p == nullptr || p->win == nullptr) return 0;
  stat_click_proc(nullptr, 0x1030300, 0, 0);
  // The flag drops before the list closes, so an answer that arrives while the page slides away
  // cannot open a new one. The page itself changes later, in on_timer.
  g_flag_page_search_list_can_show = 0;
  close_list();
  add_timer(&p->win->base, PAGE_SEARCH_TIMER_LEAVE, 700);
  set_widget_animation(&p->win->base, 6, 0.7, 1);
  edit_set_auto_show_keyborad(p->edit, 0);
  return 0;
}

// The result page could not open (the catalogue has not told where to search yet, or no
// memory): the page, already slid away, comes back as it came in, the box takes typing and
// suggestions again, and the person is told that the search did not reach the server.
void come_back(page_search *p) {
  if (p == nullptr || p->win == nullptr) return;
  set_widget_animation(&p->win->base, 5, 0.5, 0);
  invalidate_widget(&p->win->base, nullptr);
  g_flag_page_search_list_can_show = 1;
  const char *captions[] = {"确定"};
  app_common_show_msg_wnd("提示", "网络连接失败", 1, nullptr, captions, nullptr);
}

// Finishes both ways out of the page: the return to the main page and the search. Each timer is
// removed at its first tick and so runs once. The box and the type are read here and not at the
// click, so the search uses what they hold at this moment.
int32_t on_timer(widget *w, int32_t, void *param, int32_t *) {
  int32_t id = int32_t(reinterpret_cast<intptr_t>(param));
  page_search *p = static_cast<page_search *>(get_widget_data(w));
  app_main_module *m = app_main_module_get();
  if (id == PAGE_SEARCH_TIMER_LEAVE) {
    remove_timer(w, id);
    if (m != nullptr) app_main_change_state(&m->_page, APP_MAIN_KIND_MAIN, nullptr);
  } else if (id == PAGE_SEARCH_TIMER_SEARCH) {
    remove_timer(w, id);
    if (p == nullptr || m == nullptr) return 0;
    std::string text = box_text(p);
    if (text.empty()) return 0;
    app_main_search_result_block block{};
    block._opener_word = reinterpret_cast<intptr_t>(p->win);
    snprintf(block._key, 256, "%s", text.c_str());
    block._search_type = page_search_get_search_type(p);
    // A failed change may still have destroyed this window, so w is tested before come_back
    // touches the record.
    if (app_main_change_state(&m->_page, APP_MAIN_KIND_SEARCH_RESULT, &block) != 0 &&
        is_widget_valid(w))
      come_back(p);
  }
  return 0;
}

// The record outlives its window. With the pointers cleared, late answers and the getters find
// null instead of destroyed widgets, and page_search_deactivate does not destroy the window again.
int32_t on_window_destroy(widget *w, int32_t, void *, int32_t *) {
  page_search *p = static_cast<page_search *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (p != nullptr) {
    p->win = nullptr;
    p->hot_area = p->edit = p->clear_btn = p->search_btn = p->type_bar = nullptr;
  }
  return 0;
}

// ---- Answers ----------------------------------------------------------------------------------

int32_t on_hotkeys(MovieDataResult *result) {
  if (result == nullptr || result->status != MOVIE_DATA_OK || result->record == nullptr ||
      result->requester_data == nullptr ||
      !is_widget_internal_id_valid(uint32_t(result->requester_id)))
    return 0;
  auto *p = static_cast<page_search *>(result->requester_data);
  auto *doc = static_cast<SearchPageInfo *>(result->record);
  if (p->win == nullptr || p->type_bar == nullptr || p->hot_area == nullptr) return 0;
  // A remembered type of 5 or more falls back to 0. The value is compared with url_value and not
  // with the button's place in the bar; when no button carries it, none is selected and
  // page_search_get_search_type reports 0.
  int32_t type = p->search_type >= kMaxTypes ? 0 : p->search_type;
  int32_t i = 0;
  for (LIST_NODE *n = LIST_BEGIN(doc->types); n != LIST_END(doc->types) && i < kMaxTypes;
       n = LIST_NEXT(n), ++i) {
    auto *t = static_cast<SearchType *>(LIST_VALUE(n));
    rect at{kTypeWidth * i, 0, kTypeWidth * (i + 1), kTypeHeight};
    const char *name = vstring_cstr(&t->name);
    widget *w = create_button(i, p->type_bar, &at, 1, 0, name != nullptr ? name : "");
    if (w == nullptr) break;
    // The type's value travels in the data pointer, and page_search_get_search_type casts it back
    // when a search starts.
    set_widget_data(w, reinterpret_cast<void *>(intptr_t(t->url_value)));
    set_widget_render_handler(w, render_type);
    connect_event(w, EUI_EVENT_CLICK, nullptr, on_type, 0);
    if (t->url_value == type) select_widget(w, 1);
  }
  eui_size area = size_of(p->hot_area);
  const rect &title_at = page_search_table[PAGE_SEARCH_ROW_TITLE];
  int32_t row_id = 0;
  for (LIST_NODE *f = LIST_BEGIN(doc->filters); f != LIST_END(doc->filters); f = LIST_NEXT(f)) {
    auto *filter = static_cast<SearchFilter *>(LIST_VALUE(f));
    int32_t r = 0;
    for (LIST_NODE *s = LIST_BEGIN(filter->sections); s != LIST_END(filter->sections);
         s = LIST_NEXT(s), ++r) {
      auto *section = static_cast<SearchSection *>(LIST_VALUE(s));
      // Within a filter each section sits 30 below the one before, after a margin of 10, so r = 2
      // spans 70 to 100. row_id runs on across the filters, which keeps the ids in the hot area
      // unique.
      rect row_at{0, 30 * r + 10, area.width, 30 * (r + 1) + 10};
      widget *row = create_widget(row_id++, p->hot_area, &row_at, 1, 0, WIDGET_TYPE_PLAIN);
      if (row == nullptr) return 0;
      set_widget_render_handler(row, render_row_title);
      char title[128] = "";
      const char *sec = vstring_cstr(&section->sec_title);
      snprintf(title, sizeof title, "%s", sec != nullptr ? sec : "");
      widget *tb = create_button(0, row, &title_at, 1, 0, title);
      if (tb != nullptr) set_widget_render_handler(tb, render_row_title);
      int32_t right = title_at.right;
      // Id 0 in the row belongs to the title button, so the words start at 1.
      int32_t id = 1;
      for (LIST_NODE *m = LIST_BEGIN(section->movies); m != LIST_END(section->movies);
           m = LIST_NEXT(m)) {
        auto *movie = static_cast<SearchMovie *>(LIST_VALUE(m));
        const char *word = vstring_cstr(&movie->title);
        if (word == nullptr) continue;
        // Words are placed left to right with a gap of 30. If the title ends at 100 and a word is
        // 56 wide, it takes 130 to 186 and the next one starts at 216. A word without text takes
        // no space.
        int32_t left = right + 30;
        int32_t width = text_width("14_black_left", word);
        if (left + width > area.width) break;  // the rest of the row does not fit
        rect at{left, 0, left + width, 30};
        widget *b = create_button(id++, row, &at, 1, 0, word);
        if (b == nullptr) break;
        set_widget_data(b, reinterpret_cast<void *>(intptr_t(movie->movie_id)));
        set_widget_render_handler(b, render_hot_word);
        connect_event(b, EUI_EVENT_CLICK, nullptr, on_hot_word, 0);
        connect_event(b, EUI_EVENT_DRAG, nullptr, on_hot_word, 0);
        right = at.right;
      }
    }
  }
  invalidate_widget(&p->win->base, nullptr);
  return 0;
}

// Opens the list when the answer is still wanted, and otherwise returns 0 without creating a
// window. The requester id is that of the edit, so it has to be valid before the record behind
// requester_data may be read.
int32_t on_suggestions(MovieDataResult *result) {
  if (result == nullptr || result->requester_data == nullptr ||
      !is_widget_internal_id_valid(uint32_t(result->requester_id)) ||
      !g_flag_page_search_list_can_show || result->status != MOVIE_DATA_OK ||
      result->record == nullptr)
    return 0;
  auto *p = static_cast<page_search *>(result->requester_data);
  if (p->edit == nullptr) return 0;
  // Only the answer to the text now in the box opens a list.
  std::string now = without_blanks(box_text(p).c_str());
  auto *query = static_cast<MovieDataQuery *>(result->query);
  const char *asked = query != nullptr ? vstring_cstr(&query->keyword) : nullptr;
  if (asked == nullptr || now != asked) return 0;
  // The same text can be asked for twice, for example after typing a letter and deleting it. A
  // second answer then leaves the open list as it is.
  if (gp_search_list_wnd != nullptr) return 0;
  auto *items = static_cast<LIST *>(result->record);
  // The list is walked twice: the window's height is fixed at creation and depends on the count,
  // so counting comes before the rows are added.
  int32_t count = 0;
  const char *single = nullptr;
  for (LIST_NODE *n = LIST_BEGIN(*items); n != LIST_END(*items); n = LIST_NEXT(n)) {
    ++count;
    single = vstring_cstr(&static_cast<SearchSuggestion *>(LIST_VALUE(n))->title);
  }
  if (count == 0) return 0;
  std::string typed = box_text(p);
  // A single suggestion that the typed text already begins with offers nothing new. For the
  // suggestion "abc", the texts "abc" and "abcd" open no list, while "ab" does.
  if (count == 1 && single != nullptr && typed.compare(0, strlen(single), single) == 0) return 0;
  page_search_list_wnd *list = page_search_list_wnd_create(count, p);
  if (list == nullptr) return 0;
  gp_search_list_wnd = list;
  for (LIST_NODE *n = LIST_BEGIN(*items); n != LIST_END(*items); n = LIST_NEXT(n)) {
    const char *t = vstring_cstr(&static_cast<SearchSuggestion *>(LIST_VALUE(n))->title);
    page_search_list_wnd_add_item(list, t != nullptr ? t : "");
  }
  page_search_list_wnd_add_finish(list);
  return 0;
}

}  // namespace

// ---- The page ---------------------------------------------------------------------------------

int32_t page_search_create(page_search **out) {
  if (out == nullptr) return 1624;
  *out = static_cast<page_search *>(calloc(1, sizeof(page_search)));
  return *out != nullptr ? 0 : QV_ERR_OUT_OF_MEMORY;
}

// Frees the record only. The window must be gone by then, through page_search_deactivate, because
// its destroy handler writes to the record.
int32_t page_search_destroy(page_search *page) {
  free(page);
  return 0;
}

// Builds the page with text in the box, where null and an empty string both mean a blank box. type
// is only remembered, since the buttons it selects do not exist until on_hotkeys runs. The window
// and the hot area are required and give 1025 when they cannot be made; a failure of another
// widget does not stop the activation.
int32_t page_search_activate(page_search *page, const char *text, int32_t type) {
  if (page == nullptr) return 1624;
  g_flag_page_search_list_can_show = 1;
  page->search_type = type;
  const char *folder = get_resource_path();
  if (folder != nullptr)
    load_resource_from_xmlfile((std::string(folder) + "search_window_res.xml").c_str());
  const rect *t = page_search_table;
  page->win = create_window(PAGE_SEARCH_WINDOW_ID, &t[PAGE_SEARCH_WINDOW], 0, 0);
  if (page->win == nullptr) return 1025;
  widget *base = &page->win->base;
  set_widget_data(base, page);
  set_window_render_handler(page->win, render_window);
  connect_event(base, EUI_EVENT_DESTROY, nullptr, on_window_destroy, 0);
  connect_event(base, EUI_EVENT_TIMER, nullptr, on_timer, 0);
  set_widget_animation(base, 5, 0.5, 0);

  if (widget *b =
          create_button(PAGE_SEARCH_RETURN_ID, base, &t[PAGE_SEARCH_RETURN_BTN], 1, 0, "")) {
    set_widget_render_handler(b, render_return);
    connect_event(b, EUI_EVENT_CLICK, nullptr, on_return, 0);
  }
  if (widget *bg = create_widget(PAGE_SEARCH_BOX_BG_ID, base, &t[PAGE_SEARCH_BOX_BG], 1, 0,
                                 WIDGET_TYPE_PLAIN))
    set_widget_render_handler(bg, render_box_bg);
  page->clear_btn = create_button(PAGE_SEARCH_CLEAR_ID, base, &t[PAGE_SEARCH_CLEAR_BTN], 0, 0, "");
  if (page->clear_btn != nullptr) {
    set_widget_render_handler(page->clear_btn, render_clear);
    connect_event(page->clear_btn, EUI_EVENT_CLICK, nullptr, on_clear, 0);
  }
  page->type_bar = create_widget(PAGE_SEARCH_TYPE_BAR_ID, base, &t[PAGE_SEARCH_TYPE_BAR], 1, 0,
                                 WIDGET_TYPE_PLAIN);
  if (page->type_bar != nullptr)
    set_widget_render_handler(page->type_bar, [](widget *w, canvas *c, const rect *) -> int32_t {
      eui_size s = size_of(w);
      rect all{0, 0, s.width, s.height};
      fill_canvas(c, 0xFFE7E7E7u, &all);
      return 0;
    });
  page->edit = create_edit(PAGE_SEARCH_EDIT_ID, base, &t[PAGE_SEARCH_EDIT], 1, 0,
                           text != nullptr && text[0] != '\0' ? text : nullptr);
  if (page->edit != nullptr) {
    edit_set_return_handler(page->edit, on_keyboard_search);
    edit_set_begin_handler(page->edit, on_begin);
    edit_set_keyborad_return_type(page->edit, 6);
    edit_set_text_change_handler(page->edit, page_search_list_word_change, page);
    edit_set_auto_show_keyborad(page->edit, 1);
  }
  page->search_btn =
      create_button(PAGE_SEARCH_BUTTON_ID, base, &t[PAGE_SEARCH_SEARCH_BTN], 1, 0, "搜索");
  if (page->search_btn != nullptr) {
    set_widget_render_handler(page->search_btn, render_search_btn);
    connect_event(page->search_btn, EUI_EVENT_CLICK, nullptr, on_search_btn, 0);
    set_widget_click_stat(
        page->search_btn,
        [](widget *, int32_t *info, void *) {
          stat_click_proc(nullptr, info[0], info[1], info[2]);
        },
        0x1030100, 0, 0);
  }
  page->hot_area = create_widget(PAGE_SEARCH_HOT_AREA_ID, base, &t[PAGE_SEARCH_HOT_AREA], 1, 0,
                                 WIDGET_TYPE_PLAIN);
  if (page->hot_area == nullptr) return 1025;
  set_widget_render_handler(page->hot_area, render_row_title);
  show_window(page->win, 1);

  // Sent last, because on_hotkeys gives up unless the type bar and the hot area exist. The result
  // of the call is not passed on, so the page opens even when the hot words cannot be requested.
  MovieDataQuery query{};
  query.requester_id = int32_t(get_widget_internal_id(base));
  query.requester_data = page;
  movie_data_get_search_page_info(&query, on_hotkeys);
  return 0;
}

// The text has to be read before the window is destroyed: on_window_destroy clears the edit
// pointer, after which box_text returns an empty string. It is stored in the field from which
// kind_activate fills the box.
int32_t page_search_deactivate(page_search *page, app_main_param_data *block) {
  if (page == nullptr) return 1624;
  if (block != nullptr) {
    std::string text = box_text(page);
    snprintf(block->_search_key, sizeof block->_search_key, "%s", text.c_str());
    block->_search_type = 0;
  }
  if (page->win != nullptr) destroy_window(page->win);
  g_flag_page_search_list_can_show = 0;
  // The list is a separate window and does not go with the page's window. Its rows hold the page
  // pointer, so it has to be closed before the record is freed.
  close_list();
  resourcemanager_release_group("search_window");
  return 0;
}

widget *page_search_get_search_edit(page_search *page) {
  return page != nullptr ? page->edit : nullptr;
}
widget *page_search_get_search_clean_btn(page_search *page) {
  return page != nullptr ? page->clear_btn : nullptr;
}
widget *page_search_get_view(page_search *page) {
  return page != nullptr && page->win != nullptr ? &page->win->base : nullptr;
}
// Writes at most size - 1 bytes and a terminator, so a size of 4 keeps three bytes of the text. An
// empty box gives an empty string and 0; -1 is kept for a null argument or a size below 1.
int32_t page_search_get_search_key(page_search *page, char *buffer, int32_t size) {
  if (page == nullptr || buffer == nullptr || size <= 0) return -1;
  std::string text = box_text(page);
  snprintf(buffer, size_t(size), "%s", text.c_str());
  return 0;
}
// Returns the url_value of the selected button. A result of 0 can also mean that no button is
// selected or that the types have not arrived yet.
int32_t page_search_get_search_type(page_search *page) {
  for (int32_t i = 0; page != nullptr && page->type_bar != nullptr && i < kMaxTypes; ++i)
    if (widget *t = get_sub_widget_by_id(page->type_bar, i))
      if (is_widget_select(t)) return int32_t(reinterpret_cast<intptr_t>(get_widget_data(t)));
  return 0;
}

// Handles a change of the text. The open list is closed first, even when no new query follows,
// because its rows answer the older text. Empty, blank and overlong texts end here without a
// query.
int32_t page_search_list_word_change(const char *text, void *data) {
  auto *p = static_cast<page_search *>(data);
  close_list();
  if (p == nullptr || text == nullptr || text[0] == '\0' || strlen(text) > size_t(kMaxText))
    return 0;
  std::string key = without_blanks(text);
  if (key.empty()) return 0;
  // The catalogue service percent-encodes the keyword into the request itself.
  MovieDataQuery query{};
  // The edit is given as the requester, so on_suggestions can drop the answer once the edit is
  // gone.
  query.requester_id = int32_t(get_widget_internal_id(p->edit));
  query.requester_data = p;
  vstring_construct_from_cstr(&query.keyword, key.c_str(), uint32_t(key.size()));
  movie_data_get_associate_search_strings(&query, on_suggestions);
  // The early returns all come before the keyword is constructed, so this one release is enough.
  vstring_destruct(&query.keyword);
  return 0;
}

// Prepares a search; on_timer opens the result page when the timer fires. A return of 0 does not
// mean that a search started, since it also covers a missing network and an empty box. Only a null
// page or one without a window gives -1.
int32_t page_search_with_hot_key(page_search *page) {
  if (page == nullptr || page->win == nullptr) return -1;
  g_flag_page_search_list_can_show = 0;
  close_list();
  if (system_call_get_current_network_status() == 0) {
    const char *captions[] = {"确定"};
    app_common_show_msg_wnd("提示", "网络连接失败", 1, nullptr, captions, nullptr);
    return 0;
  }
  if (box_text(page).empty()) return 0;
  add_timer(&page->win->base, PAGE_SEARCH_TIMER_SEARCH, 600);
  set_widget_animation(&page->win->base, 6, 0.6, 1);
  edit_set_auto_show_keyborad(page->edit, 0);
  return 0;
}

// ---- The suggestion list ------------------------------------------------------------------------

page_search_list_wnd *page_search_list_wnd_create(int32_t rows, page_search *page) {
  const rect *pt = player_get_table();
  int32_t row_height = pt[8].bottom;
  // Entry 7 gives the list's width; it drops down from the search box's lower edge, so the
  // box and the search button stay in sight and in reach while suggestions show.
  rect at = pt[7];
  at.top = page_search_table[PAGE_SEARCH_BOX_BG].bottom;
  // At most five rows are in view and the others are reached by scrolling. With rows 40 high, 3
  // suggestions give a height of 130 and 8 give 210. The extra 10 leaves room for the frame; the
  // list view starts 5 below the window's top edge.
  at.bottom = at.top + row_height * (rows < 5 ? rows : 5) + 10;
  auto *list = static_cast<page_search_list_wnd *>(calloc(1, sizeof(page_search_list_wnd)));
  if (list == nullptr) return nullptr;
  list->page = page;
  // The window is not shown yet. page_search_list_wnd_add_finish does that when the rows are in
  // place.
  list->win = create_window(PAGE_SEARCH_LIST_WINDOW_ID, &at, 0, WIDGET_ATTR_TOP_LAYERED);
  if (list->win == nullptr) {
    free(list);
    return nullptr;
  }
  set_window_render_handler(list->win, render_list_window);
  rect inside{0, 5, at.right - at.left, at.bottom - at.top};
  list->list = create_listviewex(PAGE_SEARCH_LIST_VIEW_ID, &list->win->base, &inside, 1, 0, 0, 1);
  if (list->list != nullptr) {
    listviewex_use_scrollbar(list->list);
    listviewex_set_always_bounce_vertical(list->list, 1);
    listviewex_set_main_attr(list->list, -1, -1);
    listviewex_set_top_margin(list->list, 0);
    listviewex_set_bottom_margin(list->list, 0);
    listviewex_set_left_margin(list->list, 0);
    listviewex_set_right_margin(list->list, 0);
    listviewex_set_show_style(list->list, 0);
  }
  return list;
}

// count serves as the id of the next button and rises only on success, so a failed row leaves no
// gap in the ids. The page goes into the button's data because on_suggestion needs it there.
int32_t page_search_list_wnd_add_item(page_search_list_wnd *list, const char *text) {
  if (list == nullptr || list->list == nullptr || text == nullptr) return -1;
  rect size = player_get_table()[8];
  widget *b = create_button(list->count, list->list, &size, 1, 0, text);
  if (b == nullptr) return -1;
  set_widget_data(b, list->page);
  set_widget_render_handler(b, render_list_row);
  connect_event(b, EUI_EVENT_CLICK, nullptr, on_suggestion, 0);
  CROSSLINK_NODE *row = listviewex_add_row(list->list, 2);
  // A button that could not be put into a row is destroyed at once, so it does not remain in the
  // list view without a place.
  if (row == nullptr || listviewex_add_row_cell(list->list, row, b, 0, nullptr) != 0) {
    destroy_widget(b);
    return -1;
  }
  ++list->count;
  return 0;
}

// Must follow the last page_search_list_wnd_add_item: the view is updated once for all rows, and
// only then does the window appear.
int32_t page_search_list_wnd_add_finish(page_search_list_wnd *list) {
  if (list == nullptr || list->win == nullptr) return -1;
  if (list->list != nullptr) listviewex_update(list->list);
  show_window(list->win, 1);
  return 0;
}

int32_t page_search_list_wnd_destroy(page_search_list_wnd *list) {
  if (list == nullptr) return -1;
  if (list->win != nullptr) destroy_window(list->win);
  free(list);
  return 0;
}

// ---- Page kind 4 ------------------------------------------------------------------------------

namespace {

int32_t kind_create(void **page) {
  return page_search_create(reinterpret_cast<page_search **>(page));
}
// state must not be null, as its key and type are read straight away. They are the fields that
// page_search_deactivate writes, which is how earlier text can return to the box.
int32_t kind_activate(void *page, app_main_param_data *state) {
  return page_search_activate(static_cast<page_search *>(page), state->_search_key,
                              state->_search_type);
}
int32_t kind_deactivate(void *page, app_main_param_data *state) {
  return page_search_deactivate(static_cast<page_search *>(page), state);
}
int32_t kind_destroy(void *page) {
  return page_search_destroy(static_cast<page_search *>(page));
}
const app_main_page_ops kOps = {kind_create, kind_activate, kind_deactivate, kind_destroy, nullptr};

}  // namespace

// Registers the page only when its kind has no operations yet, so an earlier registration stays in
// force.
void page_search_register(void) {
  if (app_main_get_page_ops(APP_MAIN_KIND_SEARCH) == nullptr)
    app_main_register_page(APP_MAIN_KIND_SEARCH, &kOps);
}
