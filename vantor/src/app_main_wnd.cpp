// The main window.
#include "app_main_wnd.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "app.h"
#include "app_main.h"
#include "app_main_table.h"
#include "canvas/canvas.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "graphic/bitmap/blend.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "last_modify.h"
#include "movie_data_service.h"
#include "msg_wnd.h"
#include "player.h"
#include "resourcemanager/resource_manager.h"
#include "shell/app_module_scheduler.h"
#include "shell/history.h"
#include "shell/stat_action.h"
#include "shell/system_call.h"
#include "shell/system_event.h"
#include "timer/eui_timer.h"
#include "vstring.h"
#include "vzm/vz_interface/vz_vod_calls.h"
#include "vzm/vz_task_manager.h"
#include "widget/container.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"
#include "window/window.h"
#include "ui_resource.h"

namespace {

// Names the resource group of this window's pictures. app_main_wnd_activate loads it when it is
// not there yet and app_main_wnd_inactivate destroys it after the windows that paint from it.
#define GROUP "app_main_wnd"
#define NOTICE_TIMER 1

// Slot 0 serves page type 0 and slot 1 serves types 1 and 2, as channel_ops maps them. The
// pointers are kept rather than the tables copied, so a registered table has to outlive its
// registration.
const app_main_channel_page_ops *g_channel_pages[2] = {};
// A copy of the caller's table. Any entry may be null, so each call through it is preceded by a
// test.
app_main_wnd_hooks g_hooks{};
int64_t (*g_free_space)(void) = nullptr;
// Set by the first bar that is built, whether or not a bubble was made, so later answers in the
// same run do not bring the notice back. app_main_wnd_new_run clears it.
bool g_notice_made = false;
// Limits the cellular message at start and app_update_data to the first activation that gets as
// far as a successful main frame request.
bool g_first_activation = true;
// The open play-history popup, or null. Its close and destroy handlers clear it, so
// app_main_wnd_inactivate does not destroy the popup a second time.
window *g_history_wnd = nullptr;
int32_t (*g_clear_vod_cache)(void) = vzm_clear_vod_cache;
// How many channel states the stored array holds (it only ever grows).
int32_t g_channel_state_count = 0;

// ---- Small helpers ----------------------------------------------------------------------------

app_module_scheduler *scheduler(void) {
  app_module_scheduler *s = nullptr;
  app_module_get_module_scheduler(&s);
  return s;
}

// Types 3 and 4 have no page and give null, like any number outside the range; callers test the
// result before using it.
const app_main_channel_page_ops *channel_ops(int32_t page_type) {
  if (page_type == 0) return g_channel_pages[0];
  if (page_type == 1 || page_type == 2) return g_channel_pages[1];
  return nullptr;
}

int64_t free_space(void) {
  return g_free_space != nullptr ? g_free_space() : getFreeDiskSpace();
}

using ui_res::font;
using ui_res::picture;

// A missing picture or an empty rectangle draws nothing, so callers can pass the result of
// picture() straight in without a test.
void draw(canvas *c, canvas *pic, const rect &at, int32_t mode = BLEND_MODE_SRC_ALPHA_CHANNEL) {
  if (pic == nullptr || pic->bmp == nullptr || at.right <= at.left || at.bottom <= at.top) return;
  rect source{0, 0, pic->bmp->width, pic->bmp->height};
  // Pieces smaller than their place (the bar's sections, lines, backgrounds) are laid side by
  // side over it.
  if (at.right - at.left > source.right || at.bottom - at.top > source.bottom) {
    blend_fill_canvas(c, pic, &at, &source, 255, mode);
    return;
  }
  blend_canvas(c, pic, &at, &source, 255, mode);
}

void text(canvas *c, const char *env_name, const char *t, const rect &at) {
  textenv *env = font(env_name);
  if (env != nullptr && t != nullptr) draw_single_line_text(c, env, t, int32_t(strlen(t)), &at, 0);
}

rect widget_area(widget *w) {
  eui_size size{0, 0};
  get_widget_size(w, &size);
  return rect{0, 0, size.width, size.height};
}

// Two sources count as pressed: the widget's own attribute and a pressed button recorded in it.
bool pressed(widget *w) {
  return (get_widget_attribute(w) & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
}

// The handler captures nothing, so the code travels as the first of three numbers kept with the
// widget and comes back in info when the click is reported.
void click_stat(widget *w, int32_t code) {
  set_widget_click_stat(
      w,
      [](widget *, int32_t *info, void *) { stat_click_proc(nullptr, info[0], info[1], info[2]); },
      code, 0, 0);
}

// Accepts null and widgets that no longer exist, which lets callers repaint stored pointers such
// as _header or _more_btn without tests of their own.
void repaint(widget *w) {
  if (w != nullptr && is_widget_valid(w)) invalidate_widget(w, nullptr);
}

app_main_wnd *record_of(widget *w) {
  return static_cast<app_main_wnd *>(get_widget_data(w));
}

// ---- Message boxes ----------------------------------------------------------------------------

int32_t continue_downloading_3g(int32_t index, void *) {
  // The index follows the order of the captions: 0 is "是", 1 is "否". The consent flag set here is
  // also read by the poster queue, which on a cellular network starts its next request from an
  // answer only when the flag is not 0.
  app_main_module *m = app_main_module_get();
  if (index == 1) {
    if (g_hooks.local_pause_all_download_task != nullptr) g_hooks.local_pause_all_download_task();
    app_main_set_is_download_on_3g_network(m, 0);
  } else {
    app_main_set_is_download_on_3g_network(m, 1);
  }
  return 0;
}

void show_cellular_message(void) {
  // Only running downloads make this a question. Otherwise the box merely informs, has no handler
  // and leaves the consent flag as it was.
  if (g_hooks.local_has_running_task != nullptr && g_hooks.local_has_running_task() != 0) {
    const char *captions[] = {"是", "否"};
    app_common_show_msg_wnd("提示", APP_MAIN_WND_TEXT_3G_DOWNLOAD, 2, continue_downloading_3g,
                            captions, nullptr);
  } else {
    const char *captions[] = {"确定"};
    app_common_show_msg_wnd("提示", APP_MAIN_WND_TEXT_3G, 1, nullptr, captions, nullptr);
  }
}

// ---- Painting ---------------------------------------------------------------------------------

int32_t render_fill(widget *w, canvas *c, const rect *) {
  rect all = widget_area(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  return 0;
}

int32_t render_header(widget *w, canvas *c, const rect *) {
  app_main_wnd *wnd = record_of(w);
  rect all = widget_area(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  if (wnd == nullptr) return 0;
  // The header depends on the selected button, the page type and the offline flag, so whoever
  // changes one of these has to repaint it; app_main_wnd_page_change and network_listener do.
  canvas *logo = picture(GROUP, wnd->_button_index == 0 ? "page_home_logo" : "logo");
  if (logo != nullptr && logo->bmp != nullptr)
    draw(c, logo, rect{8, 3, 8 + logo->bmp->width, 3 + logo->bmp->height});
  if (wnd->_offline) draw(c, picture("common", "offline"), app_main_table[APP_MAIN_OFFLINE_MARK]);
  if (wnd->_page != nullptr && (wnd->_page_type == 1 || wnd->_page_type == 2))
    draw(c, picture("common", "cutline"), app_main_table[APP_MAIN_HEADER_CUTLINE]);
  return 0;
}

int32_t render_bottom(widget *w, canvas *c, const rect *) {
  rect all = widget_area(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  draw(c, picture("common", "cutline"), app_main_table[APP_MAIN_BOTTOM_CUTLINE]);
  return 0;
}

// The search and play-history buttons: icon and text over an optional pressed background.
void render_header_button(widget *w, canvas *c, const char *group, const char *caption,
                          int32_t icon_x, int32_t text_x, bool down) {
  rect all = widget_area(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  if (down) draw(c, picture(GROUP, group, "bg_down"), all);
  canvas *icon = picture(GROUP, group, down ? "down" : "normal");
  if (icon != nullptr && icon->bmp != nullptr) {
    // Centres the icon in height: one 16 points high in a button of 32 points starts at (32 - 16)
    // / 2 = 8.
    int32_t top = (all.bottom - icon->bmp->height) / 2;
    draw(c, icon, rect{icon_x, top, icon_x + icon->bmp->width, top + icon->bmp->height});
  }
  text(c, down ? "16_white_left" : "16_gray_left", caption, rect{text_x, 0, all.right, all.bottom});
}

int32_t render_search(widget *w, canvas *c, const rect *) {
  render_header_button(w, c, "search_btn", "搜索影片", 8, 28, pressed(w));
  return 0;
}

int32_t render_history_btn(widget *w, canvas *c, const rect *) {
  // show_history disables the button while its popup is open, and the disabled button is painted
  // as held down to show which one the popup belongs to.
  render_header_button(w, c, "history_btn", "播放记录", 5, 27,
                       pressed(w) || is_widget_enable(w) == 0);
  return 0;
}

// Section pieces of a bar button: left, middle and right pictures by position kind.
void draw_sections(canvas *c, const rect &all, int32_t position, const char *look, int32_t top) {
  rect area{all.left, all.top + top, all.right, all.bottom};
  canvas *left = picture(GROUP, "nav", "left_btn", look);
  canvas *mid = picture(GROUP, "nav", "mid_btn", look);
  canvas *right = picture(GROUP, "nav", "right_btn", look);
  canvas *line = picture(GROUP, "nav", "mid_btn", "section_line");
  int32_t l = area.left, r = area.right;
  if (position == 1 || position == 4) {
    draw(c, left, rect{l, area.top, l + 6, area.bottom});
    l += 6;
  }
  if (position == 2 || position == 4) {
    draw(c, right, rect{r - 6, area.top, r, area.bottom});
    r -= 6;
  }
  if (position == 1 || position == 3) {
    draw(c, mid, rect{l, area.top, r - 1, area.bottom});
    draw(c, line, rect{r - 1, area.top, r, area.bottom});
  } else {
    draw(c, mid, rect{l, area.top, r, area.bottom});
  }
}

int32_t render_nav_btn(widget *w, canvas *c, const rect *) {
  auto *b = static_cast<app_main_nav_btn *>(get_widget_data(w));
  rect all = widget_area(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  if (b == nullptr || b->_wnd == nullptr) return 0;
  // Selection is not stored in the button but compared with the window record at each painting.
  // Changing _button_index therefore needs nothing but repaint_bar to move the highlight.
  bool selected = b->_button_index == b->_wnd->_button_index;
  draw_sections(c, all, b->_position, selected ? "selected_section" : "normal_section", 0);
  char caption[256] = "";
  button_get_face(w, caption, sizeof caption);
  text(c, selected ? "16_white_center_bold" : "16_gray_center_bold", caption, all);
  return 0;
}

int32_t render_more_btn(widget *w, canvas *c, const rect *) {
  auto *b = static_cast<app_main_more_btn *>(get_widget_data(w));
  rect all = widget_area(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  if (b == nullptr || b->_wnd == nullptr) return 0;
  // Three looks: these first values hold while the more window is open. Closed, the button looks
  // normal when the selected tab has a button of its own in the bar, and selected when the tab
  // lies among the more window's entries.
  const char *look = "more_selected", *arrow = "more_selected_arrow", *env = "16_white_center_bold";
  if (!b->_shown) {
    if (b->_wnd->_button_index < APP_MAIN_WND_MORE_INDEX) {
      look = "normal";
      arrow = "more_normal_arrow";
      env = "16_gray_center_bold";
    } else {
      look = "selected";
    }
  }
  draw(c, picture(GROUP, "nav", "right_btn", look), all);
  draw(c, picture(GROUP, "nav", "right_btn", arrow),
       rect{all.right - 26, 13, all.right - 10, all.bottom - 14});
  text(c, env, "更多", rect{0, 0, all.right - 20, all.bottom});
  return 0;
}

int32_t render_more_wnd(widget *w, canvas *c, const rect *) {
  rect all = widget_area(w);
  // The background is put together from five pieces, with fixed ends and a fixed arrow. At the
  // table's width of 430 they run 0 to 16, 16 to 150, the arrow 150 to 177, 177 to 417 and 417 to
  // 430.
  const int32_t r = all.right, b = all.bottom;
  draw(c, picture(GROUP, "nav", "wnd", "wnd_back_left"), rect{0, 0, 16, b});
  draw(c, picture(GROUP, "nav", "wnd", "wnd_back_mid"), rect{16, 0, 150, b});
  draw(c, picture(GROUP, "nav", "wnd", "wnd_back_arrow"), rect{150, 0, 177, b});
  draw(c, picture(GROUP, "nav", "wnd", "wnd_back_mid"), rect{177, 0, r - 13, b});
  draw(c, picture(GROUP, "nav", "wnd", "wnd_back_right"), rect{r - 13, 0, r, b});
  return 0;
}

int32_t render_more_entry(widget *w, canvas *c, const rect *) {
  auto *b = static_cast<app_main_nav_btn *>(get_widget_data(w));
  rect all = widget_area(w);
  bool selected = b != nullptr && b->_wnd != nullptr && b->_button_index == b->_wnd->_button_index;
  if (selected) draw(c, picture(GROUP, "nav", "wnd", "nav_selected"), all);
  char caption[256] = "";
  button_get_face(w, caption, sizeof caption);
  text(c, selected ? "14_white_center_bold" : "14_gray_deep_center", caption, all);
  return 0;
}

int32_t render_separator(widget *w, canvas *c, const rect *) {
  draw(c, picture(GROUP, "nav", "wnd", "section_line"), widget_area(w));
  return 0;
}

// The cloud, LAN and local buttons; the LAN and local ones show their number (data).
void render_module_btn(widget *w, canvas *c, const char *caption, bool counted) {
  rect all = widget_area(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  // These buttons stand on the bottom bar's top edge: the bar's line runs on over them.
  const rect &line = app_main_table[APP_MAIN_BOTTOM_CUTLINE];
  draw(c, picture("common", "cutline"), rect{0, line.top, all.right, line.bottom});
  bool down = pressed(w);
  // The button is 56 points high but its body starts 14 points down; the strip above it carries
  // the line and the upper part of the badge.
  draw_sections(c, all, 4, down ? "selected_section" : "normal_section", 14);
  text(c, down ? "16_white_center_bold" : "16_gray_center_bold", caption,
       rect{0, 14, all.right, all.bottom});
  if (!counted) return;
  // The widget's data pointer holds the number itself, not an address; local_callback stores it
  // that way. 0 shows no badge and anything above 99 shows as 99.
  intptr_t number = reinterpret_cast<intptr_t>(get_widget_data(w));
  if (number == 0) return;
  if (number > 99) number = 99;
  rect badge = app_main_table[APP_MAIN_COUNT_BADGE];
  draw(c, picture(GROUP, "nav", "right_btn", "count"), badge);
  char digits[8];
  snprintf(digits, sizeof digits, "%d", int(number));
  text(c, "12_white_center_bold", digits, badge);
}

int32_t render_video_lib_btn(widget *w, canvas *c, const rect *) {
  render_module_btn(w, c, "电脑共享", true);
  return 0;
}
int32_t render_local_btn(widget *w, canvas *c, const rect *) {
  render_module_btn(w, c, "本地视频", true);
  return 0;
}
int32_t render_cloud_btn(widget *w, canvas *c, const rect *) {
  render_module_btn(w, c, "离线空间", false);
  return 0;
}
int32_t render_info_btn(widget *w, canvas *c, const rect *) {
  rect all = widget_area(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  draw(c, picture(GROUP, "copyright_btn", pressed(w) ? "down" : "normal"), all);
  return 0;
}

int32_t render_notice(widget *w, canvas *c, const rect *) {
  draw(c, picture(GROUP, "video_notify"), widget_area(w));
  text(c, "12_white_left", "发现可连接电脑", rect{12, 12, 112, 26});
  return 0;
}

int32_t notice_timer(widget *w, int32_t, void *param, int32_t *) {
  // param carries the timer's id. Removing it here makes the timer fire once. The bubble is hidden
  // rather than destroyed, because its pointer was handed out through video_lib_set_video_btn.
  remove_timer(w, uint32_t(reinterpret_cast<intptr_t>(param)));
  set_widget_visible(w, 0);
  return 0;
}

// ---- Channel pages ----------------------------------------------------------------------------

// Tears the current channel page down into block (nothing saved for null).
void tear_down_page(app_main_wnd *wnd, app_main_window_block *block) {
  if (wnd->_page == nullptr) return;
  const app_main_channel_page_ops *ops = channel_ops(wnd->_page_type);
  if (ops != nullptr) {
    void *state = nullptr;
    if (block != nullptr) {
      if (wnd->_page_type == 0) {
        state = &block->_home;
      } else if (block->_channel_states != nullptr && wnd->_button_index >= 0 &&
                 wnd->_button_index < g_channel_state_count) {
        state = static_cast<category_channel_state *>(block->_channel_states) + wnd->_button_index;
      }
    }
    // deactivate comes first because it saves out of the page record that destroy then releases.
    if (ops->deactivate != nullptr) ops->deactivate(wnd->_page, state);
    if (ops->destroy != nullptr) ops->destroy(wnd->_page);
  }
  wnd->_page = nullptr;
}

// Makes sure the stored array holds a state for every tab.
int32_t ensure_channel_states(app_main_wnd *wnd, int32_t tabs) {
  app_main_param_data *stored = nullptr;
  if (app_module_scheduler_get_app_main_param_data_ptr(scheduler(), &stored) != 0) return -1;
  void *states = stored->_main._channel_states;
  // The count is a separate global, so it has to fall back to 0 when the stored data no longer has
  // an array.
  if (states == nullptr) g_channel_state_count = 0;
  if (states != nullptr && tabs <= g_channel_state_count) {
    wnd->_saved._channel_states = states;
    return 0;
  }
  // A main frame with more tabs than the array had gets a longer array, the old states kept.
  int32_t count = tabs > 0 ? tabs : 1;
  auto *grown =
      static_cast<category_channel_state *>(calloc(size_t(count), sizeof(category_channel_state)));
  if (grown == nullptr) return QV_ERR_OUT_OF_MEMORY;
  // With 8 stored states and 10 tabs, the 8 old ones are copied and the last two stay zero from
  // calloc. The old array is freed only after the copy, and both holders get the new pointer so
  // that neither keeps the freed one.
  if (states != nullptr)
    memcpy(grown, states, sizeof(category_channel_state) * size_t(g_channel_state_count));
  free(states);
  stored->_main._channel_states = grown;
  g_channel_state_count = count;
  wnd->_saved._channel_states = grown;
  return 0;
}

// ---- Buttons ----------------------------------------------------------------------------------

void repaint_bar(app_main_wnd *wnd) {
  // Repaints the channel and module buttons, the more window's entries and the more button,
  // because their look is worked out from the window record when they are painted.
  if (wnd->_bottom != nullptr) {
    for (LIST_NODE *n = get_first_sub_widget(wnd->_bottom); n != get_end_sub_widget(wnd->_bottom);
         n = LIST_NEXT(n))
      repaint(static_cast<widget *>(LIST_VALUE(n)));
  }
  if (wnd->_more_container != nullptr) {
    for (LIST_NODE *n = get_first_sub_widget(wnd->_more_container);
         n != get_end_sub_widget(wnd->_more_container); n = LIST_NEXT(n))
      repaint(static_cast<widget *>(LIST_VALUE(n)));
  }
  repaint(wnd->_more_btn);
}

// Works on a copy of the stored state. The page change may write the old page's state into the
// request's block, and that block goes back to the scheduler only when the change returns 0; after
// an error the stored state stays as it was.
int32_t nav_click(widget *w, bool from_more) {
  auto *b = static_cast<app_main_nav_btn *>(get_widget_data(w));
  if (b == nullptr || b->_wnd == nullptr) return 0;
  app_main_wnd *wnd = b->_wnd;
  app_module_scheduler *s = scheduler();
  app_main_param_data copy{};
  if (app_module_scheduler_get_app_main_param_data(s, &copy) == 0) {
    app_main_wnd_page_request request{b->_tab_type, b->_button_index, b->_tab_index, copy._main};
    if (app_main_wnd_page_change(wnd, &request) == 0) {
      copy._main = request._block;
      app_module_scheduler_set_app_main_param_data(s, &copy);
    }
  }
  wnd->_more_clicked = 0;
  if (from_more) {
    // app_main_show_type_wnd acts on _show_more, so the flag has to be 0 before the call for it to
    // close the window.
    wnd->_show_more = 0;
    if (wnd->_more_wnd != nullptr && is_widget_visible(&wnd->_more_wnd->base))
      app_main_show_type_wnd(wnd);
  }
  repaint_bar(wnd);
  return 0;
}

int32_t on_nav_click(widget *w, int32_t, void *, int32_t *) {
  return nav_click(w, false);
}
int32_t on_more_entry_click(widget *w, int32_t, void *, int32_t *) {
  return nav_click(w, true);
}

// The button owns its record, and its address string is released before the record itself. The
// data pointer is cleared first so that nothing can reach the freed record through the widget.
int32_t on_nav_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *b = static_cast<app_main_nav_btn *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (b != nullptr) {
    vstring_destruct(&b->_address);
    free(b);
  }
  return 0;
}

int32_t on_more_click(widget *w, int32_t, void *, int32_t *) {
  auto *b = static_cast<app_main_more_btn *>(get_widget_data(w));
  if (b == nullptr || b->_wnd == nullptr) return 0;
  b->_wnd->_more_clicked = 1;
  repaint_bar(b->_wnd);
  // Set before the call below, which reads the flag to decide between opening and closing.
  b->_wnd->_show_more = 1;
  app_main_show_type_wnd(b->_wnd);
  return 0;
}

int32_t on_more_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *b = static_cast<app_main_more_btn *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  // Cleared only when it still points to this button, so that the end of an old button cannot wipe
  // the pointer to a newer one.
  if (b != nullptr && b->_wnd != nullptr && b->_wnd->_more_btn == w) b->_wnd->_more_btn = nullptr;
  free(b);
  return 0;
}

int32_t on_more_wnd_close(widget *w, int32_t, void *, int32_t *) {
  auto *b = static_cast<app_main_more_btn *>(get_widget_data(w));
  if (b == nullptr || b->_wnd == nullptr) return 0;
  b->_wnd->_more_clicked = 0;
  // The window's own closing takes the same path as a click on an entry: the flag goes to 0 and
  // app_main_show_type_wnd then resets the button's look.
  b->_wnd->_show_more = 0;
  app_main_show_type_wnd(b->_wnd);
  return 0;
}

int32_t on_search_click(widget *, int32_t id, void *, int32_t *) {
  if (id == EUI_EVENT_CLICK) app_main_search_btn_click();
  return 0;
}

int32_t on_go_top(widget *w, int32_t, void *, int32_t *) {
  app_main_wnd *wnd = record_of(w);
  if (wnd == nullptr || wnd->_page == nullptr) return 0;
  // The home page has no jump to the top; a click on the header strip does nothing there.
  if (wnd->_page_type != 1 && wnd->_page_type != 2) return 0;
  const app_main_channel_page_ops *ops = channel_ops(wnd->_page_type);
  if (ops != nullptr && ops->go_top != nullptr) ops->go_top(wnd->_page);
  return 0;
}

int32_t on_video_lib_click(widget *, int32_t, void *, int32_t *) {
  app_main_video_btn_click();
  return 0;
}
int32_t on_local_click(widget *, int32_t, void *, int32_t *) {
  app_main_local_btn_click();
  return 0;
}
int32_t on_cloud_click(widget *, int32_t, void *, int32_t *) {
  app_main_cloud_btn_click();
  return 0;
}
int32_t on_info_click(widget *w, int32_t, void *, int32_t *) {
  app_main_copyright_btn_click(record_of(w));
  return 0;
}
int32_t on_video_lib_destroy(widget *, int32_t, void *, int32_t *) {
  // Hands over nulls so that the video library drops the button and the bubble before their
  // pointers go stale.
  if (g_hooks.video_lib_set_video_btn != nullptr) g_hooks.video_lib_set_video_btn(nullptr, nullptr);
  return 0;
}
int32_t on_local_destroy(widget *, int32_t, void *, int32_t *) {
  // Takes the handler back, so that counts reported later are not sent to a button that is gone.
  if (g_hooks.local_set_unfinished_task_num_handler != nullptr)
    g_hooks.local_set_unfinished_task_num_handler(nullptr, nullptr);
  return 0;
}

// The local library's count of unfinished downloads.
int32_t local_callback(widget *button, int32_t count) {
  // The button may have been destroyed between two reports, hence the check before its data is
  // written. The number goes into the data pointer, where render_module_btn reads it.
  if (button == nullptr || !is_widget_valid(button)) return -1;
  set_widget_data(button, reinterpret_cast<void *>(intptr_t(count)));
  repaint(button);
  return 0;
}

// A null click handler or a code of 0 leaves out the click event or the click report. The data is
// attached but not owned: a caller whose data was allocated connects a destroy handler after
// success and frees the data itself when null comes back.
widget *make_button(int32_t id, widget *parent, const rect &r, render_handler paint,
                    event_handler click, int32_t code, void *data, const char *caption = "") {
  widget *b = create_button(id, parent, &r, 1, 0, caption);
  if (b == nullptr) return nullptr;
  set_widget_data(b, data);
  set_widget_render_handler(b, paint);
  if (click != nullptr) connect_event(b, EUI_EVENT_CLICK, nullptr, click, 0);
  if (code != 0) click_stat(b, code);
  return b;
}

int32_t channel_code(int32_t i) {
  // Button 0 has a code of its own, the others count on from 0x10200: button 1 gives 0x10200 and
  // button 3 gives 0x10202.
  return i == 0 ? 0x10101 : 0x10200 + i - 1;
}

// Step 6 of the answer: the more window and its entries for the tabs from index 5 on.
int32_t build_more_window(app_main_wnd *wnd, app_main_more_btn *more, LIST_NODE *from, LIST *tabs,
                          int32_t first_index) {
  if (wnd->_more_wnd == nullptr) {
    rect at = app_main_table[APP_MAIN_MORE_WND];
    wnd->_more_wnd = create_window(0, &at, 0, WIDGET_ATTR_TOP_LAYERED);
    if (wnd->_more_wnd == nullptr) return QV_ERR_OUT_OF_MEMORY;
    set_window_render_handler(wnd->_more_wnd, render_more_wnd);
    connect_event(&wnd->_more_wnd->base, EUI_EVENT_CLOSE, nullptr, on_more_wnd_close, 0);
    set_widget_data(&wnd->_more_wnd->base, more);
    rect cr = app_main_table[APP_MAIN_MORE_CONTAINER];
    wnd->_more_container =
        create_container(APP_MAIN_WND_MORE_CONTAINER_ID, &wnd->_more_wnd->base, &cr, 0, 1);
    if (wnd->_more_container == nullptr) return QV_ERR_OUT_OF_MEMORY;
    set_container_always_bounce_horizontal(wnd->_more_container, 1);
  } else {
    set_widget_data(&wnd->_more_wnd->base, more);
  }
  rect entry = app_main_table[APP_MAIN_MORE_ENTRY];
  const int32_t width = entry.right - entry.left;
  // position counts the entries of this window from 0, for the ids and the separators, while i
  // carries on the bar's button index, which is what selection and the channel states go by.
  int32_t position = 0, i = first_index, content_right = 0;
  for (LIST_NODE *n = from; n != LIST_END(*tabs); n = LIST_NEXT(n)) {
    auto *tab = static_cast<MainFrameTab *>(LIST_VALUE(n));
    if (tab == nullptr || tab->tab_type == 4) continue;
    if (position > 0) {
      // Entries are 84 wide with gaps of 36, so entry 0 covers 0 to 84 and entry 1 covers 120 to
      // 204. The separator before entry 1 lies at 101 to 103, in the middle of the gap.
      rect sep{entry.left - 19, entry.top, entry.left - 17, entry.bottom};
      widget *line = create_widget(0, wnd->_more_container, &sep, 1, 0, WIDGET_TYPE_PLAIN);
      if (line != nullptr) set_widget_render_handler(line, render_separator);
    }
    auto *b = static_cast<app_main_nav_btn *>(calloc(1, sizeof(app_main_nav_btn)));
    if (b == nullptr) return QV_ERR_OUT_OF_MEMORY;
    *b = app_main_nav_btn{wnd, tab->tab_type, i, tab->index, {}, 3};
    vstring_copy(&b->_address, &tab->page_url);
    widget *w = make_button(APP_MAIN_WND_MORE_ENTRY_ID + position, wnd->_more_container, entry,
                            render_more_entry, on_more_entry_click, channel_code(i), b,
                            tab->title.data != nullptr ? tab->title.data : "");
    // The destroy handler is not connected yet, so the record and its string have to be freed
    // here. Once it is connected the button takes care of them.
    if (w == nullptr) {
      vstring_destruct(&b->_address);
      free(b);
      return QV_ERR_OUT_OF_MEMORY;
    }
    connect_event(w, EUI_EVENT_DESTROY, nullptr, on_nav_destroy, 0);
    content_right = entry.right;
    entry.left = entry.right + 36;
    entry.right = entry.left + width;
    ++position;
    ++i;
  }
  // The scrollable width ends at the right edge of the last entry; it is 0 when the list had no
  // entry to show.
  rect content{0, 0, content_right, app_main_table[APP_MAIN_MORE_ENTRY].bottom};
  set_container_rect(wnd->_more_container, &content);
  return 0;
}

// Step 7 of the answer: the module buttons.
void build_module_buttons(app_main_wnd *wnd) {
  widget *lan =
      make_button(APP_MAIN_WND_VIDEO_LIB_ID, wnd->_bottom, app_main_table[APP_MAIN_VIDEO_LIB_BTN],
                  render_video_lib_btn, on_video_lib_click, 0x10103, nullptr);
  if (lan != nullptr) connect_event(lan, EUI_EVENT_DESTROY, nullptr, on_video_lib_destroy, 0);
  // A search asked for before the bar existed is started now, and the mark is then cleared so that
  // the next rebuild does not start it again.
  if (g_hooks.video_lib_search_pending != nullptr && g_hooks.video_lib_search_pending() == 1) {
    if (g_hooks.video_lib_search_host != nullptr) g_hooks.video_lib_search_host();
    if (g_hooks.video_lib_clear_search_pending != nullptr) g_hooks.video_lib_clear_search_pending();
  }
  widget *bubble = nullptr;
  int32_t notify_count = 0;
  vzm_settings_get_int_item("video_notify_count", &notify_count);
  // The bubble is made while the stored count is below 4 and at most once per run; otherwise
  // bubble stays null and is passed on as null.
  if (notify_count < 4 && !g_notice_made) {
    rect r = app_main_table[APP_MAIN_NOTICE_BUBBLE];
    bubble =
        create_widget(APP_MAIN_WND_NOTICE_ID, &wnd->_window->base, &r, 0, 0, WIDGET_TYPE_PLAIN);
    if (bubble != nullptr) {
      set_widget_render_handler(bubble, render_notice);
      connect_event(bubble, EUI_EVENT_TIMER, nullptr, notice_timer, 0);
    }
  }
  // Runs after clear_bar has removed the old button, whose destroy handler reports nulls. In the
  // opposite order those nulls would wipe out the new button.
  if (g_hooks.video_lib_set_video_btn != nullptr) g_hooks.video_lib_set_video_btn(lan, bubble);
  g_notice_made = true;
  widget *local =
      make_button(APP_MAIN_WND_LOCAL_ID, wnd->_bottom, app_main_table[APP_MAIN_LOCAL_BTN],
                  render_local_btn, on_local_click, 0x10102, nullptr);
  if (local != nullptr) {
    connect_event(local, EUI_EVENT_DESTROY, nullptr, on_local_destroy, 0);
    if (g_hooks.local_set_unfinished_task_num_handler != nullptr)
      g_hooks.local_set_unfinished_task_num_handler(local, local_callback);
  }
  make_button(APP_MAIN_WND_INFO_ID, wnd->_bottom, app_main_table[APP_MAIN_INFO_BTN],
              render_info_btn, on_info_click, 0x20101, wnd);
  make_button(APP_MAIN_WND_CLOUD_ID, wnd->_bottom, app_main_table[APP_MAIN_CLOUD_BTN],
              render_cloud_btn, on_cloud_click, 0x10104, nullptr);
}

void free_names(app_main_wnd *wnd) {
  // Places of skipped tabs, and of tabs shown in the more window, were never filled and are null,
  // which free accepts.
  for (int32_t i = 0; i < wnd->_name_count; ++i) free(wnd->_names[i]);
  free(wnd->_names);
  wnd->_names = nullptr;
  wnd->_name_count = 0;
}

// Removes what an earlier answer built in the bar (a second answer rebuilds it).
void clear_bar(app_main_wnd *wnd) {
  if (wnd->_bottom == nullptr) return;
  // Takes the first child anew in each round, since destroying a widget also removes its list node
  // and a kept iterator would be stale.
  while (get_sub_widget_count(wnd->_bottom) > 0)
    destroy_widget(static_cast<widget *>(LIST_VALUE(get_first_sub_widget(wnd->_bottom))));
  wnd->_more_btn = nullptr;
  widget *bubble = get_sub_widget_by_id(&wnd->_window->base, APP_MAIN_WND_NOTICE_ID);
  if (bubble != nullptr) destroy_widget(bubble);
  if (wnd->_more_wnd != nullptr) {
    destroy_window(wnd->_more_wnd);
    wnd->_more_wnd = nullptr;
    wnd->_more_container = nullptr;
  }
  free_names(wnd);
}

int32_t main_frame_answer(MovieDataResult *result);

int32_t request_main_frame(app_main_wnd *wnd, int32_t use_stored, int32_t use_cache_file) {
  MovieDataQuery query{};
  query.use_stored = use_stored;
  query.use_cache_file = use_cache_file;
  // The window's internal id goes along with the record pointer, so that the answer can tell
  // whether the window still exists before it touches the record.
  query.requester_id = int32_t(get_widget_internal_id(&wnd->_window->base));
  query.requester_data = wnd;
  return movie_data_get_main_frame(&query, main_frame_answer);
}

// Replaces the cached main frame by the shipped copy and asks for it.
int32_t use_shipped_frame(app_main_wnd *wnd) {
  const char *temp = get_temporary_path();
  const char *resources = get_resource_path();
  if (temp == nullptr || resources == nullptr) return -1;
  std::string cached = std::string(temp) + "main_frame.cxml";
  if (access(cached.c_str(), F_OK) == 0) {
    last_modify_delete_modify_time("main_frame.cxml");
    unlink(cached.c_str());
  }
  qv_copy_file((std::string(resources) + "main_frame.cxml").c_str(), cached.c_str());
  // Set before the request, so that an answer given inside the call already finds it and does not
  // come back here.
  wnd->_shipped_tried = 1;
  return request_main_frame(wnd, 0, 1);
}

// Builds the whole bar from the tab list and then opens one tab. The order matters: the old bar
// goes first, the state array is made long enough for the tabs, the channel buttons are laid out
// while the saved selection is looked for, the module buttons follow, and the page change comes
// last because it needs the state array.
int32_t main_frame_answer(MovieDataResult *result) {
  if (result == nullptr || result->requester_data == nullptr) return -1;
  // The id is checked before the record pointer is used: the record is zeroed when the window is
  // left and may be freed after that.
  if (!is_widget_internal_id_valid(uint32_t(result->requester_id))) return -1;
  auto *wnd = static_cast<app_main_wnd *>(result->requester_data);
  int32_t status = result->status;
  // A denied answer is final: the shipped copy is not tried for it and the page area stays empty.
  if (status != MOVIE_DATA_OK && status != MOVIE_DATA_DENIED && !wnd->_shipped_tried) {
    // The shipped copy answers next; it is tried once per activation, so a broken copy leaves
    // the page area empty instead of being copied and asked for again without end.
    return use_shipped_frame(wnd);
  }
  if (wnd->_loading != nullptr) destroy_widget(wnd->_loading);
  wnd->_loading = nullptr;
  if (status != MOVIE_DATA_OK || result->record == nullptr) return 0;
  auto *frame = static_cast<MainFrame *>(result->record);
  LIST *tabs = &frame->tabs;

  // Has to come before the new name array is made, because it frees the array found in the record.
  clear_bar(wnd);
  int32_t count = 0;
  // Counts every node, hidden tabs included. The state array sized from it is therefore at least
  // as long as the highest button index needs.
  for (LIST_NODE *n = LIST_BEGIN(*tabs); n != LIST_END(*tabs); n = LIST_NEXT(n)) ++count;
  wnd->_names = static_cast<char **>(calloc(size_t(count > 0 ? count : 1), sizeof(char *)));
  if (wnd->_names == nullptr) return QV_ERR_OUT_OF_MEMORY;
  wnd->_name_count = count;
  int32_t ret = ensure_channel_states(wnd, count);
  if (ret != 0) return ret;

  int32_t visible = 0;
  for (LIST_NODE *n = LIST_BEGIN(*tabs); n != LIST_END(*tabs); n = LIST_NEXT(n)) {
    auto *tab = static_cast<MainFrameTab *>(LIST_VALUE(n));
    if (tab != nullptr && tab->tab_type != 4) ++visible;
  }
  // The channel strip is 636 points wide and holds at most six places: 4 visible tabs give 159
  // points each, 8 give 106. It starts at 36, so it ends at 672, left of the cloud button at 678.
  int32_t width = visible > 0 ? 636 / (visible < 6 ? visible : 6) : 0;
  rect first = app_main_table[APP_MAIN_FIRST_CHANNEL];
  rect at{first.left, first.top, first.left + width, first.bottom};

  const MainFrameTab *chosen = nullptr;
  int32_t chosen_index = 0;
  int32_t i = 0, slot = 0;
  // Two counters run here: slot counts every node and indexes _names, while i counts visible tabs
  // and is the button index.
  for (LIST_NODE *n = LIST_BEGIN(*tabs); n != LIST_END(*tabs); n = LIST_NEXT(n), ++slot) {
    auto *tab = static_cast<MainFrameTab *>(LIST_VALUE(n));
    if (tab == nullptr || tab->tab_type == 4) continue;
    // With more than six visible tabs this place goes to the more button, and the remaining tabs
    // become entries of its window.
    if (visible > 6 && i == APP_MAIN_WND_MORE_INDEX) {
      auto *more = static_cast<app_main_more_btn *>(calloc(1, sizeof(app_main_more_btn)));
      if (more == nullptr) return QV_ERR_OUT_OF_MEMORY;
      *more = app_main_more_btn{0, APP_MAIN_WND_MORE_INDEX, wnd};
      wnd->_more_btn = make_button(APP_MAIN_WND_MORE_ID, wnd->_bottom, at, render_more_btn,
                                   on_more_click, 0, more);
      if (wnd->_more_btn == nullptr) {
        free(more);
        return QV_ERR_OUT_OF_MEMORY;
      }
      connect_event(wnd->_more_btn, EUI_EVENT_DESTROY, nullptr, on_more_destroy, 0);
      wnd->_more_clicked = 0;
      // The selection may lie in the more window.
      int32_t j = i;
      // Only looks for the saved tab among the rest of the list; j numbers those tabs just as
      // build_more_window will.
      for (LIST_NODE *m = n; m != LIST_END(*tabs); m = LIST_NEXT(m)) {
        auto *t = static_cast<MainFrameTab *>(LIST_VALUE(m));
        if (t == nullptr || t->tab_type == 4) continue;
        // Button index, tab index and page type must all agree. If the tab list has changed since
        // the state was saved, nothing matches and the first visible tab is opened instead.
        if (chosen == nullptr && wnd->_saved._restored && wnd->_saved._button_index == j &&
            wnd->_saved._tab_index == t->index && wnd->_saved._page_type == t->tab_type) {
          chosen = t;
          chosen_index = j;
        }
        ++j;
      }
      if ((ret = build_more_window(wnd, more, n, tabs, i)) != 0) return ret;
      break;
    }
    // Four visible tabs get positions 1, 3, 3, 2 and a single one gets 4. With more than six the
    // last channel button stays a middle piece, as the more button forms the right end.
    int32_t position = i == 0 ? (visible == 1 ? 4 : 1) : (visible <= 6 && i == visible - 1 ? 2 : 3);
    auto *b = static_cast<app_main_nav_btn *>(calloc(1, sizeof(app_main_nav_btn)));
    if (b == nullptr) return QV_ERR_OUT_OF_MEMORY;
    *b = app_main_nav_btn{wnd, tab->tab_type, i, tab->index, {}, position};
    vstring_copy(&b->_address, &tab->page_url);
    const char *title = tab->title.data != nullptr ? tab->title.data : "";
    widget *w = make_button(APP_MAIN_WND_CHANNEL_ID + i, wnd->_bottom, at, render_nav_btn,
                            on_nav_click, channel_code(i), b, title);
    if (w == nullptr) {
      vstring_destruct(&b->_address);
      free(b);
      return QV_ERR_OUT_OF_MEMORY;
    }
    connect_event(w, EUI_EVENT_DESTROY, nullptr, on_nav_destroy, 0);
    wnd->_names[slot] = strdup(title);
    if (chosen == nullptr && wnd->_saved._restored && wnd->_saved._button_index == i &&
        wnd->_saved._tab_index == tab->index && wnd->_saved._page_type == tab->tab_type) {
      chosen = tab;
      chosen_index = i;
    }
    at.left = at.right;
    at.right = at.left + width;
    ++i;
  }
  // Also the path of a first activation, where nothing has been saved. The first visible tab has
  // button index 0 by the way i counts.
  if (chosen == nullptr) {
    for (LIST_NODE *n = LIST_BEGIN(*tabs); n != LIST_END(*tabs); n = LIST_NEXT(n)) {
      auto *tab = static_cast<MainFrameTab *>(LIST_VALUE(n));
      if (tab != nullptr && tab->tab_type != 4) {
        chosen = tab;
        chosen_index = 0;
        break;
      }
    }
  }
  build_module_buttons(wnd);
  repaint(wnd->_bottom);
  // Reached with no visible tab at all; the module buttons are in place by now, so the other
  // modules can still be opened.
  if (chosen == nullptr) return -1;
  app_main_wnd_page_request request{chosen->tab_type, chosen_index, chosen->index, wnd->_saved};
  return app_main_wnd_page_change(wnd, &request);
}

int32_t network_listener(system_event_param *param) {
  // The record was passed as a number when the listener was registered; app_main_wnd_inactivate
  // unregisters it before the record is cleared.
  auto *wnd = reinterpret_cast<app_main_wnd *>(param->_user_data);
  if (wnd == nullptr) return 0;
  int32_t status = param->_value2;
  wnd->_offline = status == 0 ? 1 : 0;
  repaint(wnd->_header);
  // The poster queue's default rule reads this state, so it is passed on here and not just shown
  // in the header.
  app_main_set_network_state(app_main_module_get(), status);
  if (status == 2) show_cellular_message();
  return 0;
}

// ---- Play-history popup -----------------------------------------------------------------------

struct history_popup {
  // Disabled while the popup is open; on_history_close enables it again if it still exists.
  widget *history_button;
  // Borrowed: the list widget owns the buffer through its data pointer, and on_list_destroy frees
  // it and sets this to null.
  history_vod_record *records;
  // Kept apart from the buffer, because the title, the "no record" picture and the clear button
  // need it after the list is gone.
  int32_t count;
};

// The popup's state hangs on its window, so a child widget reaches it through the owner window.
history_popup *popup_of(widget *w) {
  widget *win = get_owner_window(w);
  return win != nullptr ? static_cast<history_popup *>(get_widget_data(win)) : nullptr;
}

void watched_text(const history_vod_record &r, char *out, size_t size) {
  // A finished film is told by its state alone, whatever position was stored with it.
  if (r._state == 2) {
    snprintf(out, size, "已播完");
    return;
  }
  // The position is in seconds: 45 gives 0 minutes and the "less than one minute" text, 3,599
  // gives 59 minutes, and 3,725 gives 62 minutes, shown as 1 hour and 2 minutes.
  int32_t minutes = r._position / 60;
  if (minutes < 1) {
    snprintf(out, size, "观看少于1分钟");
  } else if (minutes >= 60) {
    snprintf(out, size, "观看至%d小时%d分", minutes / 60, minutes % 60);
  } else {
    snprintf(out, size, "观看至%d分", minutes);
  }
}

int32_t render_history_wnd(widget *w, canvas *c, const rect *) {
  history_popup *p = static_cast<history_popup *>(get_widget_data(w));
  rect all = widget_area(w);
  fill_canvas(c, 0xff303030u, &all);
  draw(c, picture(GROUP, "history_wnd", "bg"), all);
  int32_t count = p != nullptr ? p->count : 0;
  char title[64];
  snprintf(title, sizeof title, "共%d条记录", count);
  text(c, "16_white_left", title, app_main_table[APP_MAIN_HISTORY_TITLE]);
  if (count == 0)
    draw(c, picture(GROUP, "history_wnd", "no_record"), app_main_table[APP_MAIN_HISTORY_NO_RECORD]);
  return 0;
}

int32_t render_history_row(widget *w, canvas *c, const rect *) {
  auto *r = static_cast<const history_vod_record *>(get_widget_data(w));
  rect all = widget_area(w);
  if (pressed(w)) draw(c, picture(GROUP, "history_wnd", "select_item"), all);
  draw(c, picture(GROUP, "history_wnd", "cutline"), app_main_table[APP_MAIN_HISTORY_ROW_CUTLINE]);
  draw(c, picture(GROUP, "history_wnd", "play"), app_main_table[APP_MAIN_HISTORY_ROW_PLAY]);
  if (r == nullptr) return 0;
  char title[HISTORY_TITLE_SIZE + 1];
  // The precision stops the read after HISTORY_TITLE_SIZE bytes, so a title that fills its field
  // without a closing zero is still copied correctly.
  snprintf(title, sizeof title, "%.*s", HISTORY_TITLE_SIZE, r->_title);
  text(c, "14_white_left", title, app_main_table[APP_MAIN_HISTORY_ROW_TITLE]);
  char when[64];
  watched_text(*r, when, sizeof when);
  text(c, "12_gray_deep_left", when, app_main_table[APP_MAIN_HISTORY_ROW_TIME]);
  return 0;
}

// The popup's buttons: picture set and font by id.
int32_t render_history_button(widget *w, canvas *c, const rect *) {
  rect all = widget_area(w);
  const char *state = pressed(w) ? "down" : "normal";
  int32_t id = get_widget_id(w);
  char caption[64] = "";
  button_get_face(w, caption, sizeof caption);
  switch (id) {
    case APP_MAIN_HISTORY_CLEAR_ID:
      draw(c, picture(GROUP, "history_wnd", "btn", state), all);
      draw(c, picture(GROUP, "history_wnd", "clear"), app_main_table[APP_MAIN_HISTORY_CLEAR_ICON]);
      text(c, "13_white_left", caption, app_main_table[APP_MAIN_HISTORY_CLEAR_TEXT]);
      break;
    case APP_MAIN_HISTORY_MARKS_ID:
    case APP_MAIN_HISTORY_CACHE_ID:
      draw(c, picture(GROUP, "history_wnd", "clear_btn", state), all);
      text(c, "16_white_left", caption,
           app_main_table[id == APP_MAIN_HISTORY_MARKS_ID ? APP_MAIN_HISTORY_MARKS_TEXT
                                                          : APP_MAIN_HISTORY_CACHE_TEXT]);
      break;
    case APP_MAIN_HISTORY_CLEAR_CONFIRM_ID:
    case APP_MAIN_HISTORY_CLEAR_CANCEL_ID:
      draw(c, picture(GROUP, "history_wnd", "btn", state), all);
      text(c, "13_white_center", caption, all);
      break;
    default: {
      // What is left are the confirm and cancel buttons of the marks and cache steps; they differ
      // in the picture set used for confirming.
      bool confirm =
          id == APP_MAIN_HISTORY_MARKS_CONFIRM_ID || id == APP_MAIN_HISTORY_CACHE_CONFIRM_ID;
      draw(c, picture(GROUP, "history_wnd", confirm ? "confirm_clear_btn" : "clear_btn", state),
           all);
      text(c, "16_white_center", caption, all);
      break;
    }
  }
  return 0;
}

widget *popup_child(widget *win, int32_t id) {
  return get_sub_widget_by_id(win, id);
}

int32_t on_history_button(widget *w, int32_t, void *, int32_t *);

widget *popup_button(widget *win, int32_t id, int32_t row, const char *caption, void *data) {
  widget *b = make_button(id, win, app_main_table[row], render_history_button, on_history_button, 0,
                          data, caption);
  return b;
}

// Starts a clearing step: the pair of buttons appears and the others wait.
void begin_step(widget *win, int32_t hide_a, int32_t hide_b, int32_t disable, int32_t first_id,
                int32_t first_row, const char *first, int32_t second_id, int32_t second_row,
                const char *second) {
  widget *list = popup_child(win, APP_MAIN_HISTORY_LIST_ID);
  // The rows are blocked during a step, so that a film cannot be started while a question is open.
  if (list != nullptr) set_widget_enable(list, 0);
  for (int32_t id : {hide_a, hide_b})
    if (widget *b = popup_child(win, id)) set_widget_visible(b, 0);
  if (widget *b = popup_child(win, disable)) set_widget_enable(b, 0);
  // The new pair gets the clear button as its data, but on_history_button does not read it; it
  // finds the popup's state through the window.
  widget *data = popup_child(win, APP_MAIN_HISTORY_CLEAR_ID);
  popup_button(win, first_id, first_row, first, data);
  popup_button(win, second_id, second_row, second, data);
}

// Ends a clearing step: the other buttons come back and the pair goes.
void end_step(widget *win, int32_t a, int32_t b) {
  widget *list = popup_child(win, APP_MAIN_HISTORY_LIST_ID);
  if (list != nullptr) set_widget_enable(list, 1);
  // Brings back all three main buttons whichever step has ended, so callers need not say what
  // begin_step had hidden or disabled. The clear button depends on the count, which therefore has
  // to be up to date before this call.
  for (int32_t id :
       {APP_MAIN_HISTORY_CLEAR_ID, APP_MAIN_HISTORY_MARKS_ID, APP_MAIN_HISTORY_CACHE_ID}) {
    if (widget *w = popup_child(win, id)) {
      history_popup *p = static_cast<history_popup *>(get_widget_data(win));
      // "清空" stays away once the list is empty.
      set_widget_visible(w, id != APP_MAIN_HISTORY_CLEAR_ID || (p != nullptr && p->count > 0));
      set_widget_enable(w, 1);
    }
  }
  for (int32_t id : {a, b})
    if (widget *w = popup_child(win, id)) destroy_widget(w);
  repaint(win);
}

history *history_service(void) {
  history *h = nullptr;
  app_module_get_history(&h);
  return h;
}

void clear_marks(void) {
  // Records the time of the clearing, in seconds since 1970, before the records are removed.
  vzm_settings_set_int_item("clear_cache_time", int32_t(time(nullptr)));
  history *h = history_service();
  history_remove_all_wifi_movie_record(h);
  history_remove_all_local_record(h);
  app_main_module *m = app_main_module_get();
  void *page = nullptr;
  if (m != nullptr && app_main_get_app_main_wnd(m, &page) == 0 && page != nullptr) {
    app_main_param_data state{};
    app_module_scheduler_get_app_main_param_data(scheduler(), &state);
    // The module's page slot holds a record of whichever page kind is shown. The cast to the main
    // window's record below holds for kind 1 alone, so other kinds leave here.
    if (state._kind != APP_MAIN_KIND_MAIN) return;
    void *category = app_main_wnd_get_page_category(static_cast<app_main_wnd *>(page));
    // Type 1 stands for both category types, which share one table of calls.
    const app_main_channel_page_ops *ops = channel_ops(1);
    if (category != nullptr && ops != nullptr && ops->movie_list_update != nullptr)
      ops->movie_list_update(category);
  }
}

// Each clearing takes two steps: the first button swaps in a confirm and cancel pair through
// begin_step, and the pair's buttons do the work or give up through end_step. end_step destroys
// the clicked button itself, so w must not be used after it.
int32_t on_history_button(widget *w, int32_t, void *, int32_t *) {
  widget *win = get_owner_window(w);
  history_popup *p = popup_of(w);
  if (win == nullptr || p == nullptr) return 0;
  switch (get_widget_id(w)) {
    case APP_MAIN_HISTORY_CLEAR_ID:
      if (p->count == 0) break;
      begin_step(win, APP_MAIN_HISTORY_CLEAR_ID, 0, APP_MAIN_HISTORY_MARKS_ID,
                 APP_MAIN_HISTORY_CLEAR_CONFIRM_ID, APP_MAIN_HISTORY_CLEAR_OK, "确定",
                 APP_MAIN_HISTORY_CLEAR_CANCEL_ID, APP_MAIN_HISTORY_CLEAR_CANCEL, "取消");
      // begin_step disables a single button, so the cache button is disabled separately; its place
      // is not taken over in this step.
      if (widget *b = popup_child(win, APP_MAIN_HISTORY_CACHE_ID)) set_widget_enable(b, 0);
      break;
    case APP_MAIN_HISTORY_CLEAR_CONFIRM_ID:
      history_remove_recent_vod_records(history_service());
      g_clear_vod_cache();
      // Destroying the list also frees the records through on_list_destroy. The count goes to 0
      // before end_step, which then keeps the clear button hidden.
      if (widget *list = popup_child(win, APP_MAIN_HISTORY_LIST_ID)) destroy_widget(list);
      p->count = 0;
      end_step(win, APP_MAIN_HISTORY_CLEAR_CONFIRM_ID, APP_MAIN_HISTORY_CLEAR_CANCEL_ID);
      break;
    case APP_MAIN_HISTORY_CLEAR_CANCEL_ID:
      end_step(win, APP_MAIN_HISTORY_CLEAR_CONFIRM_ID, APP_MAIN_HISTORY_CLEAR_CANCEL_ID);
      break;
    case APP_MAIN_HISTORY_MARKS_ID:
      // Both lower buttons are hidden because the pair is laid over exactly their places. Here
      // cancel stands on the left, while in the clear step confirm does.
      begin_step(win, APP_MAIN_HISTORY_MARKS_ID, APP_MAIN_HISTORY_CACHE_ID,
                 APP_MAIN_HISTORY_CLEAR_ID, APP_MAIN_HISTORY_MARKS_CANCEL_ID,
                 APP_MAIN_HISTORY_PAIR_LEFT, "取消", APP_MAIN_HISTORY_MARKS_CONFIRM_ID,
                 APP_MAIN_HISTORY_PAIR_RIGHT, "确定");
      break;
    case APP_MAIN_HISTORY_MARKS_CONFIRM_ID:
      clear_marks();
      end_step(win, APP_MAIN_HISTORY_MARKS_CONFIRM_ID, APP_MAIN_HISTORY_MARKS_CANCEL_ID);
      break;
    case APP_MAIN_HISTORY_MARKS_CANCEL_ID:
      end_step(win, APP_MAIN_HISTORY_MARKS_CONFIRM_ID, APP_MAIN_HISTORY_MARKS_CANCEL_ID);
      break;
    case APP_MAIN_HISTORY_CACHE_ID:
      begin_step(win, APP_MAIN_HISTORY_CACHE_ID, APP_MAIN_HISTORY_MARKS_ID,
                 APP_MAIN_HISTORY_CLEAR_ID, APP_MAIN_HISTORY_CACHE_CANCEL_ID,
                 APP_MAIN_HISTORY_PAIR_LEFT, "取消", APP_MAIN_HISTORY_CACHE_CONFIRM_ID,
                 APP_MAIN_HISTORY_PAIR_RIGHT, "确定");
      break;
    case APP_MAIN_HISTORY_CACHE_CONFIRM_ID:
      g_clear_vod_cache();
      end_step(win, APP_MAIN_HISTORY_CACHE_CONFIRM_ID, APP_MAIN_HISTORY_CACHE_CANCEL_ID);
      break;
    case APP_MAIN_HISTORY_CACHE_CANCEL_ID:
      end_step(win, APP_MAIN_HISTORY_CACHE_CONFIRM_ID, APP_MAIN_HISTORY_CACHE_CANCEL_ID);
      break;
    default:
      break;
  }
  return 0;
}

int32_t on_history_row(widget *w, int32_t, void *, int32_t *) {
  auto *r = static_cast<const history_vod_record *>(get_widget_data(w));
  if (r == nullptr) return 0;
  // A catalogue film's play request (type 1).
  player_param request{};
  request.type = 1;
  player_param_vod &vod = request.vod;
  vod.movie_id = r->_movie_id;
  vod.episode = r->_episode;
  vod.part = r->_part;
  // A film whose state is 2 would have nothing left to play: a record at episode 3, part 2 gives
  // episode 4, part 0.
  if (r->_state == 2) {
    // Watched to the end: the next episode from its first part.
    vod.episode = r->_episode + 1;
    vod.part = 0;
  }
  vod.share = 1;
  vod.from_history = 1;
  vod.start = 1;
  // The popup goes with the main window when the browse module is left.
  app_main_play_movie(&request);
  return 0;
}

int32_t on_list_destroy(widget *w, int32_t, void *, int32_t *) {
  // The list owns the record buffer, which the rows' data pointers point into, so it is released
  // together with the list and not with the window.
  free(get_widget_data(w));
  set_widget_data(w, nullptr);
  // The popup no longer reads the buffer.
  widget *win = get_owner_window(w);
  history_popup *p = win != nullptr ? static_cast<history_popup *>(get_widget_data(win)) : nullptr;
  // The window's data may already be null when its own destroy handler has run first, so the popup
  // record is used only if it is still there.
  if (p != nullptr) p->records = nullptr;
  return 0;
}

int32_t on_history_close(widget *w, int32_t, void *, int32_t *) {
  // Closing destroys the popup; the next click on the history button builds a new one and reads
  // the records afresh. The popup record itself is freed by on_history_wnd_destroy, so the button
  // is dealt with before the window goes.
  history_popup *p = static_cast<history_popup *>(get_widget_data(w));
  if (p != nullptr && p->history_button != nullptr && is_widget_valid(p->history_button)) {
    set_widget_enable(p->history_button, 1);
    repaint(p->history_button);
  }
  if (g_history_wnd == reinterpret_cast<window *>(w)) g_history_wnd = nullptr;
  destroy_window(reinterpret_cast<window *>(w));
  return 0;
}

int32_t on_history_wnd_destroy(widget *w, int32_t, void *, int32_t *) {
  free(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (g_history_wnd == reinterpret_cast<window *>(w)) g_history_wnd = nullptr;
  return 0;
}

void cell_rect(widget *, rect *out, int32_t) {
  *out = app_main_table[APP_MAIN_HISTORY_ROW];
}

// Builds the popup, fills it from the history service and shows it below the header. Returns 0, or
// 1 with nothing left behind. Once the destroy handlers are connected, destroying the window is
// enough to free what was built, so the later failure paths do just that.
int32_t show_history(widget *button) {
  // The history button's data is the main window, set when the header was made; the popup is shown
  // as a tooltip window of it.
  auto *main_window = static_cast<window *>(get_widget_data(button));
  if (main_window == nullptr) return 1;
  rect at = app_main_table[APP_MAIN_HISTORY_WND];
  window *win = create_window(0, &at, 0, WIDGET_ATTR_TOP_LAYERED);
  if (win == nullptr) return 1;
  auto *p = static_cast<history_popup *>(calloc(1, sizeof(history_popup)));
  auto *records =
      static_cast<history_vod_record *>(calloc(HISTORY_MAX_RECENT, sizeof(history_vod_record)));
  // No destroy handler is connected yet, so both blocks are freed by hand; free accepts whichever
  // of them is null.
  if (p == nullptr || records == nullptr) {
    free(p);
    free(records);
    destroy_window(win);
    return 1;
  }
  p->history_button = button;
  set_widget_data(&win->base, p);
  connect_event(&win->base, EUI_EVENT_DESTROY, nullptr, on_history_wnd_destroy, 0);
  set_window_render_handler(win, render_history_wnd);
  bool ok = popup_button(&win->base, APP_MAIN_HISTORY_CLEAR_ID, APP_MAIN_HISTORY_CLEAR, "清空",
                         button) != nullptr &&
            popup_button(&win->base, APP_MAIN_HISTORY_MARKS_ID, APP_MAIN_HISTORY_MARKS, "清除书签",
                         button) != nullptr &&
            popup_button(&win->base, APP_MAIN_HISTORY_CACHE_ID, APP_MAIN_HISTORY_CACHE, "清除缓存",
                         button) != nullptr;
  int32_t count = 0;
  if (ok) history_get_recent_vod_records(history_service(), records, HISTORY_MAX_RECENT, &count);
  p->count = count;
  // An empty history makes no list. The buffer is then freed below and the window paints the "no
  // record" picture.
  if (ok && count > 0) {
    rect lr = app_main_table[APP_MAIN_HISTORY_LIST];
    widget *list = create_listviewex(APP_MAIN_HISTORY_LIST_ID, &win->base, &lr, 1, 0, 0, 1);
    ok = list != nullptr;
    if (ok) {
      set_widget_data(list, records);
      p->records = records;
      // Ownership has passed to the list; the null keeps the free after this block from releasing
      // the buffer a second time.
      records = nullptr;
      connect_event(list, EUI_EVENT_DESTROY, nullptr, on_list_destroy, 0);
      set_container_scrollbar_enable(list, 1);
      set_container_always_bounce_vertical(list, 1);
      listviewex_set_top_margin(list, 0);
      listviewex_set_bottom_margin(list, 0);
      listviewex_set_left_margin(list, 0);
      listviewex_set_right_margin(list, 0);
      for (int32_t i = 0; i < count && ok; ++i) {
        rect cr = app_main_table[APP_MAIN_HISTORY_ROW];
        widget *cell = create_widget(100 + i, list, &cr, 1, 0, WIDGET_TYPE_PLAIN);
        CROSSLINK_NODE *row = cell != nullptr ? listviewex_add_row(list, 1) : nullptr;
        ok = row != nullptr && listviewex_add_row_cell_ex(list, row, cell, 0, cell_rect) == 0;
        if (!ok) break;
        // The row points into the list's buffer instead of holding a copy, so it can be read for
        // as long as the list lives.
        set_widget_data(cell, &p->records[i]);
        set_widget_render_handler(cell, render_history_row);
        connect_event(cell, EUI_EVENT_CLICK, nullptr, on_history_row, 0);
      }
      if (ok) listviewex_add_cell_finish_func(list);
    }
  }
  free(records);
  if (!ok) {
    destroy_window(win);
    return 1;
  }
  // Connected only when the popup is complete; the failure path above destroys the window without
  // going through the close handler.
  connect_event(&win->base, EUI_EVENT_CLOSE, nullptr, on_history_close, 0);
  if (show_tooltip_window(win, main_window) != 0) {
    destroy_window(win);
    return 1;
  }
  g_history_wnd = win;
  // While it is disabled the button cannot open a second popup; on_history_close enables it again.
  set_widget_enable(button, 0);
  repaint(button);
  return 0;
}

int32_t on_history_click(widget *w, int32_t, void *, int32_t *) {
  show_history(w);
  return 0;
}

}  // namespace

// ---- Interfaces -------------------------------------------------------------------------------

int32_t app_main_wnd_register_channel_page(int32_t page_type,
                                           const app_main_channel_page_ops *ops) {
  // Type 2 cannot be registered by itself, since it uses the calls of type 1. A null table removes
  // the registration.
  if (page_type != 0 && page_type != 1) return -1;
  g_channel_pages[page_type] = ops;
  return 0;
}

const app_main_channel_page_ops *app_main_wnd_get_channel_page(int32_t page_type) {
  return channel_ops(page_type);
}

void app_main_wnd_set_hooks(const app_main_wnd_hooks *hooks) {
  // Copies the table, so the caller's may be temporary; null empties all hooks.
  g_hooks = hooks != nullptr ? *hooks : app_main_wnd_hooks{};
}
const app_main_wnd_hooks *app_main_wnd_get_hooks(void) {
  return &g_hooks;
}

int32_t app_main_wnd_create(app_main_wnd **out) {
  if (out == nullptr) return -1;
  *out = static_cast<app_main_wnd *>(calloc(1, sizeof(app_main_wnd)));
  return *out != nullptr ? 0 : QV_ERR_OUT_OF_MEMORY;
}

int32_t app_main_wnd_destroy(app_main_wnd *wnd) {
  // Frees the record alone. Windows, names and the current page are released by
  // app_main_wnd_inactivate, which has to run first.
  free(wnd);
  return 0;
}

// Makes the fixed parts of the window and asks for the main frame; the channel buttons and the
// page come with main_frame_answer. That answer may arrive inside the request, so the page area,
// the bottom bar and the loading picture are made before it is sent.
int32_t app_main_wnd_activate(app_main_wnd *wnd, app_main_window_block *block) {
  if (wnd == nullptr || block == nullptr) return -1;
  int64_t space = free_space();
  // With too little room on the disk just the message appears, and 0 is returned with no window
  // made. app_main_wnd_inactivate recognises this by the null window and leaves the saved block as
  // it was.
  if (space < APP_MAIN_WND_DISK_FULL) {
    const char *captions[] = {"确定"};
    app_common_show_msg_wnd("提示", APP_MAIN_WND_TEXT_DISK_FULL, 1, nullptr, captions, nullptr);
    return 0;
  }
  const char *folder = get_resource_path();
  if (folder != nullptr && get_resource1(GROUP) == nullptr)
    load_resource_from_xmlfile((std::string(folder) + "app_main_wnd_res.xml").c_str());
  // The copy keeps the saved selection until the answer arrives; main_frame_answer compares the
  // tabs with it.
  wnd->_saved = *block;
  wnd->_page_type = block->_page_type;
  wnd->_button_index = block->_button_index;
  wnd->_tab_index = block->_tab_index;
  wnd->_shipped_tried = 0;

  rect all = app_main_table[APP_MAIN_WND];
  wnd->_window = create_window(APP_MAIN_WND_ID, &all, 1, 0);
  if (wnd->_window == nullptr) return -1;
  set_window_render_handler(wnd->_window, render_fill);
  if (space < APP_MAIN_WND_DISK_LOW) {
    const char *captions[] = {"确定"};
    app_common_show_msg_wnd("提示", APP_MAIN_WND_TEXT_DISK_LOW, 1, nullptr, captions, nullptr);
  }
  widget *base = &wnd->_window->base;
  rect hr = app_main_table[APP_MAIN_HEADER];
  wnd->_header = create_widget(APP_MAIN_WND_HEADER_ID, base, &hr, 1, 0, WIDGET_TYPE_PLAIN);
  if (wnd->_header == nullptr) return -1;
  set_widget_data(wnd->_header, wnd);
  set_widget_render_handler(wnd->_header, render_header);
  rect gr = app_main_table[APP_MAIN_GO_TOP];
  widget *go_top =
      create_widget(APP_MAIN_WND_GO_TOP_ID, wnd->_header, &gr, 1, 0, WIDGET_TYPE_PLAIN);
  if (go_top != nullptr) {
    set_widget_data(go_top, wnd);
    // Paints nothing: the strip only catches clicks in the middle of the header, whose own picture
    // stays visible beneath it.
    set_widget_render_handler(go_top,
                              [](widget *, canvas *, const rect *) -> int32_t { return 0; });
    connect_event(go_top, EUI_EVENT_CLICK, nullptr, on_go_top, 0);
  }
  make_button(APP_MAIN_WND_SEARCH_ID, wnd->_header, app_main_table[APP_MAIN_SEARCH_BTN],
              render_search, on_search_click, 0x20102, nullptr);
  // The window goes in as the button's data because show_history needs it as the popup's parent.
  make_button(APP_MAIN_WND_HISTORY_ID, wnd->_header, app_main_table[APP_MAIN_HISTORY_BTN],
              render_history_btn, on_history_click, 0x20103, wnd->_window);

  rect pr = app_main_table[APP_MAIN_PAGE_AREA];
  wnd->_page_area = create_widget(APP_MAIN_WND_PAGE_AREA_ID, base, &pr, 1, 0, WIDGET_TYPE_PLAIN);
  rect br = app_main_table[APP_MAIN_BOTTOM];
  wnd->_bottom = create_widget(APP_MAIN_WND_BOTTOM_ID, base, &br, 1, 0, WIDGET_TYPE_PLAIN);
  if (wnd->_page_area == nullptr || wnd->_bottom == nullptr) return -1;
  set_widget_render_handler(wnd->_page_area, render_fill);
  set_widget_render_handler(wnd->_bottom, render_bottom);
  if (folder != nullptr) {
    rect lr = app_main_table[APP_MAIN_LOADING];
    wnd->_loading = create_image(APP_MAIN_WND_LOADING_ID, wnd->_page_area, &lr, 1, 0);
    if (wnd->_loading != nullptr) {
      std::string gif = std::string(folder) + "image/app_common/common_loading.gif";
      if (image_load_from_file(wnd->_loading, gif.c_str()) == 0) {
        image_set_gif_support_transparent(wnd->_loading, 1);
        image_set_blend_mode(wnd->_loading, BLEND_MODE_SRC_ALPHA_CHANNEL);
      }
    }
  }

  show_window(wnd->_window, 1);
  int32_t status = system_call_get_current_network_status();
  wnd->_offline = status == 0 ? 1 : 0;
  // A restored window accepts the stored main frame, and without a network the cache file may
  // answer as well.
  int32_t ret = request_main_frame(wnd, wnd->_saved._restored, wnd->_offline);
  if (ret != 0) return ret;
  app_main_set_network_state(app_main_module_get(), status);
  // Placed after the request, so a failed request leaves the flag set and the next activation
  // still shows the message and starts the update.
  if (g_first_activation) {
    if (status == 2) show_cellular_message();
    if (!wnd->_offline) app_update_data();
    g_first_activation = false;
  }
  system_event *hub = nullptr;
  if (app_module_get_system_event(&hub) == 0)
    system_event_register_network(hub, network_listener, reinterpret_cast<intptr_t>(wnd));
  return 0;
}

// The order follows who uses what: the selection is saved first, the listener is removed, the page
// saves itself while its parent widgets still exist, then the popups and the main window go, and
// after them the pictures they paint with. A null block gives up the state without saving.
int32_t app_main_wnd_inactivate(app_main_wnd *wnd, app_main_window_block *block) {
  if (wnd == nullptr) return -1;
  // Without a window the activation had stopped at the full-disk message, so there is no new
  // selection to save.
  if (block != nullptr && wnd->_window != nullptr) {
    block->_restored = 1;
    block->_button_index = wnd->_button_index;
    block->_tab_index = wnd->_tab_index;
    block->_page_type = wnd->_page_type;
  }
  system_event *hub = nullptr;
  if (app_module_get_system_event(&hub) == 0)
    system_event_unregister_network(hub, network_listener);
  free_names(wnd);
  tear_down_page(wnd, block);
  if (wnd->_more_wnd != nullptr) destroy_window(wnd->_more_wnd);
  if (g_history_wnd != nullptr) destroy_window(g_history_wnd);
  g_history_wnd = nullptr;
  if (wnd->_window != nullptr) {
    close_window(wnd->_window);
    destroy_window(wnd->_window);
  }
  if (resource *group = get_resource1(GROUP)) resourcemanager_destroy_resource(group);
  // Comes last because destroying the bar runs on_more_destroy, which still reads this record. The
  // zeroed record can be activated again.
  memset(wnd, 0, sizeof *wnd);
  return 0;
}

// Builds the new page completely before the old one is touched, so every error return leaves the
// old page, the type and the indices in place. On success the request's block holds the old page's
// saved state and the caller decides whether to store it.
int32_t app_main_wnd_page_change(app_main_wnd *wnd, app_main_wnd_page_request *request) {
  if (wnd == nullptr || request == nullptr) return -1;
  repaint(wnd->_header);
  // The page already shown is not built again; a second click on its tab returns 0.
  if (wnd->_page != nullptr && wnd->_page_type == request->_page_type &&
      wnd->_button_index == request->_button_index)
    return 0;
  if (request->_page_type > 4 || request->_page_type < 0) return -1;
  // These types have no page here: the change counts as done but the old page stays.
  if (request->_page_type == 3 || request->_page_type == 4) return 0;
  const app_main_channel_page_ops *ops = channel_ops(request->_page_type);
  if (ops == nullptr || ops->create == nullptr || ops->activate == nullptr) return -1;
  void *page = nullptr;
  void *state = nullptr;
  if (request->_page_type == 0) {
    request->_block._home._parent = reinterpret_cast<uintptr_t>(wnd->_page_area);
    state = &request->_block._home;
  } else {
    auto *states = static_cast<category_channel_state *>(request->_block._channel_states);
    // The bound is the length of the stored array, so a button index beyond it is refused before
    // an element is addressed.
    if (states == nullptr || request->_button_index < 0 ||
        request->_button_index >= g_channel_state_count)
      return -1;
    category_channel_state *cs = &states[request->_button_index];
    // Only a window that was not restored gets the type's default view, 0 for type 1 and 1 for
    // type 2; a restored one keeps the view saved in its state.
    if (request->_block._restored == 0) cs->_view_mode = request->_page_type == 1 ? 0 : 1;
    cs->_parent = wnd->_page_area;
    cs->_tab_index = request->_tab_index;
    state = cs;
  }
  int32_t ret = ops->create(&page);
  if (ret != 0) return ret;
  ret = ops->activate(page, state);
  if (ret != 0) {
    // The page was created but not taken into use, so it is destroyed here, while the old page
    // goes on being shown.
    if (ops->destroy != nullptr) ops->destroy(page);
    return ret;
  }
  // Has to stand before the assignments below, since it finds the old page's calls and its saving
  // place through the old type and button index.
  tear_down_page(wnd, &request->_block);
  wnd->_page = page;
  wnd->_page_type = request->_page_type;
  wnd->_tab_index = request->_tab_index;
  wnd->_button_index = request->_button_index;
  wnd->_saved = request->_block;
  stat_click_proc(nullptr, APP_MAIN_WND_CHANGE_CODE + request->_tab_index, 0, 0);
  // Painted a second time because the logo and the cut line depend on the values just set.
  repaint(wnd->_header);
  return 0;
}

window *app_main_wnd_get_main_window(app_main_wnd *wnd) {
  return wnd != nullptr ? wnd->_window : nullptr;
}
int32_t app_main_wnd_get_page_info(app_main_wnd *wnd, int32_t *page_type, int32_t *button_index) {
  if (wnd == nullptr) return -1;
  // Either output may be null when the caller wants just the other value.
  if (page_type != nullptr) *page_type = wnd->_page_type;
  if (button_index != nullptr) *button_index = wnd->_button_index;
  return 0;
}
void *app_main_wnd_get_page_category(app_main_wnd *wnd) {
  // Null for the home page too, so a caller can pass the result to the category calls without
  // checking the type itself.
  if (wnd == nullptr || (wnd->_page_type != 1 && wnd->_page_type != 2)) return nullptr;
  return wnd->_page;
}
int32_t app_main_wnd_is_offline(app_main_wnd *wnd) {
  return wnd != nullptr ? wnd->_offline : 0;
}
widget *app_main_wnd_get_bottom_widget(app_main_wnd *wnd) {
  return wnd != nullptr ? wnd->_bottom : nullptr;
}
widget *app_main_wnd_get_more_type_btn(app_main_wnd *wnd) {
  return wnd != nullptr ? wnd->_more_btn : nullptr;
}
window *app_main_wnd_get_more_type_wnd(app_main_wnd *wnd) {
  return wnd != nullptr ? wnd->_more_wnd : nullptr;
}
widget *app_main_wnd_get_more_type_wnd_container(app_main_wnd *wnd) {
  return wnd != nullptr ? wnd->_more_container : nullptr;
}
int32_t app_main_wnd_get_more_type_btn_clicked(app_main_wnd *wnd) {
  return wnd != nullptr ? wnd->_more_clicked : 0;
}
int32_t app_main_wnd_set_more_type_btn_clicked(app_main_wnd *wnd, int32_t clicked) {
  if (wnd == nullptr) return -1;
  wnd->_more_clicked = clicked;
  return 0;
}
int32_t app_main_wnd_set_wnd_show(app_main_wnd *wnd, int32_t show) {
  if (wnd == nullptr) return -1;
  wnd->_show_more = show;
  return 0;
}

// Brings the more window in line with _show_more: callers set the flag and then call this. It
// keeps the button's _shown mark, which render_more_btn paints from, and repaints the bar. Returns
// 1624 for a null record.
int32_t app_main_show_type_wnd(app_main_wnd *wnd) {
  if (wnd == nullptr) return APP_MAIN_ERR_NULL_SLOT;
  // Normal when the tabs fit in the bar and no more button was made.
  if (wnd->_more_btn == nullptr || wnd->_more_wnd == nullptr) return 0;
  auto *more = static_cast<app_main_more_btn *>(get_widget_data(wnd->_more_btn));
  if (wnd->_show_more) {
    show_tooltip_window(wnd->_more_wnd, wnd->_window);
    if (more != nullptr) more->_shown = 1;
  } else {
    if (more != nullptr) more->_shown = 0;
    // Tested because the call may come from the window's own close handler or when the window was
    // not open.
    if (is_widget_visible(&wnd->_more_wnd->base)) close_window(wnd->_more_wnd);
  }
  repaint(wnd->_more_btn);
  repaint(&wnd->_more_wnd->base);
  repaint_bar(wnd);
  return 0;
}

int32_t app_main_local_btn_click(void) {
  app_module_scheduler *s = scheduler();
  return s != nullptr ? app_module_scheduler_switch(s, APP_MODULE_LOCAL, APP_MODULE_MAIN, nullptr,
                                                    nullptr, 0, APP_MODULE_MAIN)
                      : -1;
}

int32_t app_main_video_btn_click(void) {
  app_module_scheduler *s = scheduler();
  return s != nullptr ? app_module_scheduler_switch(s, APP_MODULE_VIDEO_LIB, APP_MODULE_MAIN,
                                                    nullptr, nullptr, 0, APP_MODULE_MAIN)
                      : -1;
}

int32_t app_main_cloud_btn_click(void) {
  app_module_scheduler *s = scheduler();
  // Tested before the hook, so the cloud pages are not thrown away when no switch can follow.
  if (s == nullptr) return -1;
  if (g_hooks.cloud_destroy_all_pages != nullptr) g_hooks.cloud_destroy_all_pages();
  return app_module_scheduler_switch(s, APP_MODULE_CLOUD, APP_MODULE_MAIN, nullptr, nullptr, 0,
                                     APP_MODULE_MAIN);
}

int32_t app_main_copyright_btn_click(app_main_wnd *wnd) {
  if (wnd == nullptr || g_hooks.copyright_open == nullptr) return -1;
  return g_hooks.copyright_open(wnd->_window);
}

int32_t app_main_search_btn_click(void) {
  app_main_module *m = app_main_module_get();
  if (m == nullptr) return -1;
  // A zeroed request opens the search page without anything filled in.
  app_main_search_request request{};
  return app_main_change_state(&m->_page, APP_MAIN_KIND_SEARCH, &request);
}

// Puts the per-run values back to their start without freeing anything; an open popup is
// forgotten, not destroyed. Registered pages and hooks stay.
void app_main_wnd_new_run(void) {
  g_notice_made = false;
  g_first_activation = true;
  g_history_wnd = nullptr;
  g_channel_state_count = 0;
}

void app_main_wnd_set_free_disk_space(int64_t (*space)(void)) {
  // Null goes back to the real disk query, see free_space.
  g_free_space = space;
}

void app_main_wnd_set_vod_cache_clearer(int32_t (*clear)(void)) {
  // Null restores the default, so the pointer is never null and the popup's buttons call it
  // without a test.
  g_clear_vod_cache = clear != nullptr ? clear : vzm_clear_vod_cache;
}

void app_main_wnd_history_time_text(const history_vod_record *record, char *out, size_t size) {
  // A size of 0 leaves no room even for the closing zero, so out is not touched then.
  if (record == nullptr || out == nullptr || size == 0) return;
  watched_text(*record, out, size);
}

window *app_main_wnd_get_history_wnd(void) {
  return g_history_wnd;
}
