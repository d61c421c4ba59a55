// The offline space's windows: login, task list, BT file list, buffering indicator, name tooltip,
// the no-tasks and no-membership panels, and help. Pictures come from the group "list_wnd" of
// "cloud_wnd_res.xml" and "cloud_help_wnd" of "cloud_help_wnd_res.xml"; a missing picture is
// drawn as a plain shape in its place.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app.h"
#include "app_main_wnd.h"
#include "canvas/canvas.h"
#include "cloud_account.h"
#include "cloud_internal.h"
#include "cloud_play.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "graphic/bitmap/blend.h"
#include "graphic/text/textenv.h"
#include "interface/linux/resource_path.h"
#include "page_paint.h"
#include "player.h"
#include "resourcemanager/resource_manager.h"
#include "shell/app_module_scheduler.h"
#include "user.h"
#include "user_login.h"
#include "vzm/vz_task_manager.h"
#include "widget/edit.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"
#include "widget/widget.h"
#include "window/window.h"

// Draws the offline space's screens and turns touches on them into calls to the module's flow
// functions. The login, list and help windows keep a heap record as their widget data; painters
// and click handlers reach it through the owner window, and the window's destroy handler clears
// the module's pointer and frees it. Cloud answers arrive at the list windows as events and are
// passed on to the flow code. Rows can be copied into a cloud_rows and rebuilt in a later window.
// Rectangles come from g_table, which has to be filled before anything is created or painted.
struct cloud_login_wnd {
  window *win;
  widget *header, *panel, *login_btn, *remember, *account_edit, *password_edit, *err, *logining;
  cloud_module *m;
};
// Serves both the task list and the BT file list; bt tells them apart. The window owns the record:
// on_list_destroy frees it, so a pointer to it must not be used once the window has been
// destroyed.
struct cloud_list_wnd {
  window *win;
  // list is null while the no-tasks panel is up: cloud_list_wnd_no_list destroys the list and
  // cloud_list_wnd_has_list destroys the panel and makes the list again. Code that uses list has
  // to check it first.
  widget *header, *body, *list, *no_vip, *no_list;
  // Nonzero for the BT window. It selects the window id, the events connected, the header buttons
  // and what refresh and return do.
  int32_t bt;
  int32_t page;  // the no-tasks panel's page, 0 to 2
  cloud_module *m;
};
// Unlike the other window records, this one is not stored as widget data and has no destroy
// handler; cloud_buffing_wnd_destroy frees it after the window.
struct cloud_buffing_wnd {
  window *win;
  widget *anim;
};
struct cloud_help_wnd {
  window *win;
  widget *page;
  widget *tabs[3];
  // Index of the chosen tab, 0 to 2. cloud_help_wnd_create turns an out-of-range start value into
  // 0, and paint_help_page treats anything but 0 and 1 as the third tab.
  int32_t tab;
  cloud_module *m;
};

namespace {
using page_paint::pressed;

// All zero until cloud_init_table copies the layout in. Painters index it directly, so the window
// creators call cloud_get_table first. Some entries are in window coordinates and others are
// relative to the widget that uses them.
rect g_table[CLOUD_TABLE_SIZE];
window *g_tooltip = nullptr;
// Internal id of the tooltip window, stored next to the pointer so that its validity can be tested
// without touching a window that may already be gone.
uint32_t g_tooltip_id = 0;

const uint32_t kBack = 0xFFE7E7E7u;
const char kTitle[] = "离线空间";

using page_paint::font;
using page_paint::picture;
using page_paint::stretch;
using page_paint::text;

// A widget's own area with its origin at 0,0, the coordinate system the paint handlers draw in.
rect client_of(widget *w) {
  eui_size s{0, 0};
  get_widget_size(w, &s);
  return rect{0, 0, s.width, s.height};
}
int32_t width_of(const rect &r) {
  return r.right - r.left;
}
// A picture of the group, or a plain fill in its place.
void pic(canvas *c, const char *a, const char *b, const char *sub, const rect &at, uint32_t fill,
         int32_t mode = BLEND_MODE_COPY) {
  // A fill of 0 means that nothing is drawn when the picture is missing, as paint_login_window
  // does for "hold".
  if (!stretch(c, picture(a, b, sub), at, mode) && fill != 0) fill_canvas(c, fill, &at);
}
// Gives 0 when the font or the text is missing, so name_fits then counts every name as short
// enough.
int32_t text_width(const char *font_name, const char *content) {
  textenv *env = font(font_name);
  eui_size size{0, 0};
  if (env == nullptr || content == nullptr) return 0;
  get_single_line_text_extent(env, content, int32_t(strlen(content)), &size);
  return size.width;
}
// Texts one after another on a line: each starts where the last one's measured width ended.
void text_run(canvas *c, int32_t x, int32_t top, int32_t bottom,
              std::initializer_list<std::pair<const char *, const char *>> parts) {
  for (const auto &part : parts) {
    if (part.second == nullptr || part.second[0] == '\0') continue;
    int32_t w = text_width(part.first, part.second);
    // The rectangle is 2 points wider than the measured text, but x advances by the bare width.
    // With x at 280 and widths of 100 and 60, the parts are drawn at 280 to 382 and 380 to 442.
    text(c, part.first, part.second, rect{x, top, x + w + 2, bottom});
    x += w;
  }
}
// The buffer starts empty, so a setting that writes nothing gives an empty string; text_run skips
// such a part and paint_login_panel leaves out its whole line.
std::string site_address(void) {
  char site[CLOUD_TEXT_SIZE] = "";
  vzm_settings_get_str_item(CLOUD_SITE_KEY, site);
  return site;
}
// Makes a plain widget with optional handlers. The data pointer is stored as it is and not owned
// here, which lets the help tabs pass a small integer in it.
widget *add_widget(int32_t id, widget *parent, const rect &r, render_handler paint,
                   event_handler click, void *data) {
  widget *w = create_widget(id, parent, &r, 1, 0, WIDGET_TYPE_PLAIN);
  if (w == nullptr) return nullptr;
  set_widget_data(w, data);
  if (paint != nullptr) set_widget_render_handler(w, paint);
  if (click != nullptr) connect_event(w, EUI_EVENT_CLICK, nullptr, click, 0);
  return w;
}
// Destroys the window with its tooltip (a window's destruction takes its tooltip with it).
void kill_window(window *w) {
  if (w == nullptr) return;
  destroy_window(w);
}
// Used by the list view, which has no record of its own to free. Windows and rows call
// cloud_target_remove in their own destroy handlers, so each widget given to cloud_target_add is
// taken out again when it is destroyed.
int32_t on_target_destroy(widget *w, int32_t, void *, int32_t *) {
  cloud_target_remove(w);
  return 0;
}

// ---- Headers and return buttons
// --------------------------------------------------------------------

int32_t paint_return(widget *w, canvas *c, const rect *) {
  rect r = client_of(w);
  fill_canvas(c, kBack, &r);
  pic(c, "list_wnd", "head", pressed(w) ? "return_down" : "return", g_table[3],
      pressed(w) ? 0xFF4A4A4Au : 0xFF6A6A6Au);
  return 0;
}

int32_t paint_header(widget *w, canvas *c, const rect *) {
  rect r = client_of(w);
  fill_canvas(c, kBack, &r);
  text(c, "18_black_left_bold", kTitle, g_table[4]);
  pic(c, "list_wnd", "cutline", "shu", g_table[28], 0xFFC8C8C8u);
  pic(c, "list_wnd", "cutline", "heng", g_table[29], 0xFFC8C8C8u);
  cloud_module *m = static_cast<cloud_module *>(get_widget_data(w));
  if (m != nullptr && m->no_network) pic(c, "list_wnd", "head", "no_net", g_table[30], 0xFFD04040u);
  // The BT task's name belongs to the BT window alone. All headers share this painter and the same
  // module pointer, so the owner window is compared with the BT window to keep the name off the
  // others.
  if (m != nullptr && m->page_state == CLOUD_PAGE_BT && m->bt_wnd != nullptr &&
      &m->bt_wnd->win->base == get_owner_window(w))
    text(c, "18_black_center", m->bt_task_name, g_table[44]);
  return 0;
}

widget *make_header(window *win, cloud_module *m, event_handler on_return) {
  widget *h = add_widget(CLOUD_ID_HEADER, &win->base, g_table[27], paint_header, nullptr, m);
  if (h != nullptr) add_widget(CLOUD_ID_RETURN, h, g_table[2], paint_return, on_return, m);
  return h;
}

int32_t paint_back(widget *w, canvas *c, const rect *) {
  rect r = client_of(w);
  fill_canvas(c, kBack, &r);
  return 0;
}

// ---- Login window
// ---------------------------------------------------------------------------------

cloud_login_wnd *login_of(widget *w) {
  widget *win = w != nullptr ? get_owner_window(w) : nullptr;
  return win != nullptr ? static_cast<cloud_login_wnd *>(get_widget_data(win)) : nullptr;
}

int32_t paint_login_window(widget *w, canvas *c, const rect *) {
  rect r = client_of(w);
  fill_canvas(c, kBack, &r);
  pic(c, "list_wnd", "hold", nullptr, g_table[6], 0);
  canvas *bg = picture("list_wnd", "register_bg");
  const rect &band = g_table[5];
  if (bg != nullptr && bg->bmp != nullptr) {
    // The background is stretched to 1224 points and the middle 1024 are shown: source columns 100
    // to 1124 fill the band from 0 to 1024, cutting 100 points from each side. The stretched copy
    // is temporary and destroyed straight after the blend.
    canvas *wide = stretch_canvas(bg, 1224, band.bottom - band.top);
    if (wide != nullptr) {
      rect source{100, 0, 1124, band.bottom - band.top};
      blend_canvas(c, wide, &band, &source, 255, BLEND_MODE_COPY);
      destroy_canvas(wide);
    }
  } else {
    fill_canvas(c, 0xFFD8DEE6u, &band);
  }
  return 0;
}

int32_t paint_demo(widget *w, canvas *c, const rect *) {
  pic(c, "list_wnd", "register_how", nullptr, client_of(w), 0xFF9FB4CCu);
  return 0;
}

int32_t paint_login_panel(widget *w, canvas *c, const rect *) {
  const rect *t = g_table;
  rect r = client_of(w);
  fill_canvas(c, 0xFFE1E1E1u, &r);
  text(c, "18_black_left_bold", "会员登录", t[17]);
  text(c, "14_gray_left", "Member Login", t[16]);
  text(c, "18_black_left", "请使用会员帐号登录，即可使用离线空间", t[13]);
  pic(c, "user_zoom", "account_passwd_bg_left", nullptr, t[10], 0xFFFFFFFFu);
  pic(c, "user_zoom", "account_passwd_bg_center", nullptr, t[11], 0xFFFFFFFFu);
  pic(c, "user_zoom", "account_passwd_bg_right", nullptr, t[12], 0xFFFFFFFFu);
  text(c, "18_sep_blue_left", "帐号", t[14]);
  text(c, "18_sep_blue_left", "密码", t[15]);
  std::string site = site_address();
  if (!site.empty())
    text_run(c, t[18].left, t[18].top, t[18].bottom,
             {{"14_gray_left", "您还可以到"},
              {"18_sep_blue_left", site.c_str()},
              {"14_gray_left", "创建帐号"}});
  return 0;
}

int32_t paint_login_button(widget *w, canvas *c, const rect *) {
  rect r = client_of(w);
  pic(c, "head", "login", pressed(w) ? "hover" : "normal", r,
      pressed(w) ? 0xFF5A9A2Au : 0xFF7BC043u);
  text(c, "16_black_center", "登录", r);
  return 0;
}

int32_t paint_text_widget(widget *w, canvas *c, const rect *) {
  rect r = client_of(w);
  char content[256] = "";
  // The last byte is kept back, so the zeroed buffer stays terminated even when the text fills it.
  text_get_content(w, content, sizeof content - 1);
  const char *font_name = static_cast<const char *>(get_widget_data(w));
  text(c, font_name != nullptr ? font_name : "14_black_left", content, r);
  return 0;
}

// The font name is kept as a bare pointer in the widget's data and read at every repaint, so it
// has to outlive the widget; the callers pass string literals.
widget *make_text(int32_t id, widget *parent, const rect &r, const char *content,
                  const char *font_name) {
  widget *t = create_text(id, parent, &r, 1, TEXT_ATTR_NO_BACKGROUND, content);
  if (t == nullptr) return nullptr;
  set_widget_data(t, const_cast<char *>(font_name));
  set_widget_render_handler(t, paint_text_widget);
  return t;
}

int32_t paint_remember(widget *w, canvas *c, const rect *) {
  cloud_login_wnd *l = login_of(w);
  rect r = client_of(w);
  fill_canvas(c, 0xFFE1E1E1u, &r);
  bool on = l != nullptr && l->m->remember == 1;
  pic(c, "user_zoom", on ? "remember_passwd_yes" : "remember_passwd_no", nullptr, g_table[21],
      on ? 0xFF2F7FD8u : 0xFFB0B0B0u);
  // The label starts 22 points after the tick box's right edge, at x 41, since the box in the
  // table ends at 19.
  rect label{g_table[21].right + 22, 0, r.right, r.bottom};
  text(c, "16_black_left", "自动登陆", label);
  return 0;
}

// Shared by the login button and the return key of both edits. It passes the fields to
// cloud_login_from_window and deals itself with one result, 1, by showing the empty-field message.
void login_now(cloud_login_wnd *l) {
  if (l == nullptr || l->m == nullptr) return;
  char account[256] = "", password[256] = "";
  edit_get_content(l->account_edit, account, 255);
  edit_get_content(l->password_edit, password, 255);
  int32_t ret = cloud_login_from_window(l->m, account, password);
  // Wipes the stack copy of the password as soon as the call is over. explicit_bzero is used
  // because a plain memset on a buffer that is not read again may be optimised away.
  explicit_bzero(password, sizeof password);
  if (ret == 1) {
    ipad_cloud_register_wnd_on_error_status(l, USER_LOGIN_EMPTY_TEXT);
    ipad_cloud_register_wnd_update(l);
  }
}

int32_t on_login_click(widget *w, int32_t, void *, int32_t *) {
  login_now(login_of(w));
  return 0;
}
int32_t on_edit_return(widget *edit) {
  login_now(login_of(edit));
  return 0;
}
int32_t on_password_change(const char *, void *data) {
  cloud_login_wnd *l = static_cast<cloud_login_wnd *>(data);
  // Tells a typed password from the row of '1' characters that the login window puts in as a
  // placeholder. cloud_register_wnd_create resets the flag to 0 each time it builds the window.
  if (l != nullptr && l->m != nullptr) l->m->password_typed = 1;
  return 0;
}
int32_t on_remember_click(widget *w, int32_t, void *, int32_t *) {
  cloud_login_wnd *l = login_of(w);
  if (l == nullptr) return 0;
  // Any value other than 1 counts as off, here and in paint_remember, so the first click on an
  // unset value switches it on.
  l->m->remember = l->m->remember == 1 ? 0 : 1;
  update_widget(w);
  return 0;
}

void close_module(void) {
  app_module_scheduler *s = nullptr;
  if (app_module_get_module_scheduler(&s) == 0 && s != nullptr)
    app_module_scheduler_close(s, APP_MODULE_CLOUD, 0, 0);
}

int32_t on_login_return(widget *w, int32_t, void *, int32_t *) {
  // The module pointer is taken from the button before anything is destroyed, because the button
  // goes away with the login window. From then on only m may be used, not w.
  cloud_module *m = static_cast<cloud_module *>(get_widget_data(w));
  if (m == nullptr) return 0;
  cloud_list_wnd_destroy(m->bt_wnd);
  m->bt_wnd = nullptr;
  cloud_list_wnd_destroy(m->list_wnd);
  m->list_wnd = nullptr;
  cloud_register_wnd_destroy(m->login_wnd);
  m->login_wnd = nullptr;
  // The page state is cleared and all three pages are gone before the scheduler is asked to close
  // the module.
  m->page_state = CLOUD_PAGE_NONE;
  close_module();
  return 0;
}

int32_t on_demo_click(widget *, int32_t, void *, int32_t *) {
  player_param p{};
  p.type = 9;
  app_module_scheduler *s = nullptr;
  if (app_module_get_module_scheduler(&s) == 0 && s != nullptr)
    app_module_scheduler_switch(s, APP_MODULE_PLAYER, APP_MODULE_CLOUD, nullptr, &p, 0,
                                APP_MODULE_CLOUD);
  return 0;
}

int32_t on_login_destroy(widget *w, int32_t, void *, int32_t *) {
  cloud_login_wnd *l = static_cast<cloud_login_wnd *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (l != nullptr) {
    // The module's pointer is cleared only if it still names this record, so a newer login window
    // that has already taken its place is left alone. This also covers a window destroyed by
    // something other than cloud_register_wnd_destroy.
    if (l->m != nullptr && l->m->login_wnd == l) l->m->login_wnd = nullptr;
    free(l);
  }
  return 0;
}

// ---- Rows
// -----------------------------------------------------------------------------------------

cloud_list_wnd *list_of(widget *w) {
  widget *win = w != nullptr ? get_owner_window(w) : nullptr;
  return win != nullptr ? static_cast<cloud_list_wnd *>(get_widget_data(win)) : nullptr;
}

// Measures in the same font paint_row draws with, against the 144 points of the name line. The
// answer decides both whether the row shows its marker and whether cloud_list_wnd_add_item gives
// it the clickable name areas.
bool name_fits(const char *name) {
  return text_width("14_black_center", name) <= width_of(g_table[42]);
}

int32_t paint_row(widget *w, canvas *c, const rect *) {
  cloud_task_item *item = static_cast<cloud_task_item *>(get_widget_data(w));
  rect r = client_of(w);
  fill_canvas(c, kBack, &r);
  if (item == nullptr) return 0;
  // The 144 by 140 row is split into the poster from 0 to 104, the name from 108 to 124 and the
  // size from 124 to 140. A BT task keeps its fixed poster; other rows show their screenshot once
  // loaded and an inset placeholder, 8 points in on each side, until then.
  const rect &poster = g_table[41];
  if (item->type == 5) {
    pic(c, "list_wnd", "bt_item_poster", nullptr, poster, 0xFF8C6BC8u);
  } else if (item->shot_loaded && item->shot != nullptr) {
    pic(c, "list_wnd", "poster", nullptr, poster, 0xFF303030u);
    stretch(c, item->shot, poster);
  } else {
    pic(c, "list_wnd", "poster", nullptr, poster, 0xFF303030u);
    pic(c, "list_wnd", "item_poster", nullptr,
        rect{poster.left + 8, poster.top + 8, poster.right - 8, poster.bottom - 8}, 0xFF9A9A9Au);
  }
  text(c, "14_black_center", item->name, g_table[42]);
  // A 10-point mark at the right end of the name line shows that the name is cut and can be opened
  // in the tooltip.
  if (!name_fits(item->name))
    pic(c, "name_wnd", "botton", nullptr,
        rect{g_table[42].right - 10, g_table[42].top, g_table[42].right, g_table[42].bottom},
        0xFF606060u);
  char size[32] = "";
  cloud_get_filesize_string(item->size, size, sizeof size);
  text(c, "12_gray_center", size, g_table[43]);
  return 0;
}

// Ends the row's life: it is taken off the target list first, then its item and the screenshot
// canvas the item owns are freed. Clearing the widget data in between keeps later handlers from
// finding the freed item.
int32_t on_row_destroy(widget *w, int32_t, void *, int32_t *) {
  cloud_target_remove(w);
  cloud_task_item *item = static_cast<cloud_task_item *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (item != nullptr) {
    if (item->shot != nullptr) destroy_canvas(item->shot);
    free(item);
  }
  return 0;
}

int32_t on_row_click(widget *w, int32_t, void *, int32_t *) {
  cloud_task_item *item = static_cast<cloud_task_item *>(get_widget_data(w));
  cloud_list_wnd *l = list_of(w);
  if (item == nullptr || l == nullptr) return 0;
  cloud_choose_row(l->m, l, item, l->bt);
  return 0;
}

// Accepts upper-case digits only, matching what gcid_hex writes. A shorter string stops the loop
// at its terminator, which is no hex digit, so nothing past the end is read. A slash or a dot is
// refused as well, so the name cannot lead out of the poster folder.
bool is_hex40(const char *s) {
  for (int i = 0; i < 40; ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) return false;
  return s[40] == '\0';
}

std::string poster_folder(void) {
  const char *tmp = get_temporary_path();
  // No separator is added between the two parts, so the temporary path has to end in a slash
  // itself.
  return std::string(tmp != nullptr ? tmp : "") + "CLOUD_Poster/";
}

// The row's screenshot from "CLOUD_Poster/": the name is the GCID's 40 hex digits, nothing else.
void load_screenshot(widget *row, const char *hex) {
  cloud_task_item *item = static_cast<cloud_task_item *>(get_widget_data(row));
  if (item == nullptr || hex == nullptr || !is_hex40(hex)) return;
  std::string path = poster_folder() + hex + ".jpg";
  struct stat st {};
  // Missing files and anything that is not a regular file leave the row unchanged. shot_loaded
  // then stays 0, so the next scroll end asks for the picture again.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  canvas *shot =
      create_canvas_from_file(path.c_str(), int32_t(path.size()), CANVAS_FLAG_BLEND_SOURCE);
  if (shot == nullptr) return;
  // The item owns its canvas, so an earlier picture is destroyed before the new one replaces it.
  // This can happen when a second answer arrives for the same row.
  if (item->shot != nullptr) destroy_canvas(item->shot);
  item->shot = shot;
  item->shot_loaded = 1;
  update_widget(row);
}

int32_t on_row_screenshot(widget *w, int32_t, void *param, int32_t *) {
  load_screenshot(w, static_cast<const char *>(param));
  return 0;
}

void gcid_hex(const uint8_t gcid[20], char out[41]) {
  // Writes two digits per byte, high half first: byte 0x3F becomes "3F". The 20 bytes fill 40
  // characters and the terminator takes the 41st.
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < 20; ++i) {
    out[2 * i] = digits[gcid[i] >> 4];
    out[2 * i + 1] = digits[gcid[i] & 15];
  }
  out[40] = '\0';
}

// Scrolling stopped: screenshots for the rows from ten above the top row to 34 below it.
int32_t on_scroll_end(widget *list, int32_t, void *, int32_t *) {
  std::string folder = poster_folder();
  // The result is ignored on purpose, as the folder normally exists after the first time. Mode
  // 0700 keeps it to the user's own account.
  mkdir(folder.c_str(), 0700);
  int32_t top = listviewex_get_row_on_top_of_screen(list);
  if (top < 0) top = 0;
  // With row 25 on top, rows 15 to 59 are looked at; with row 3 on top the start is held at 0 and
  // the range is 0 to 37. The loop ends early at the first row that does not exist.
  int32_t first = top - 10 < 0 ? 0 : top - 10;
  for (int32_t row = first; row <= top + 34; ++row) {
    widget *cell = listviewex_get_cell(list, row, 0);
    if (cell == nullptr) break;
    cloud_task_item *item = static_cast<cloud_task_item *>(get_widget_data(cell));
    // BT tasks show a fixed poster, and rows with a picture need no second one. A row whose answer
    // is still under way is not skipped here, so it goes to cloud_request_screenshot again.
    if (item == nullptr || item->type == 5 || item->shot_loaded) continue;
    int32_t ret = cloud_request_screenshot(cell, item->gcid);
    if (ret == 17) {
      // The picture is in the folder from an earlier answer.
      char hex[41];
      gcid_hex(item->gcid, hex);
      load_screenshot(cell, hex);
    }
  }
  return 0;
}

// ---- Name tooltip
// --------------------------------------------------------------------------------

struct tooltip_data {
  char name[CLOUD_NAME_SIZE];
  int32_t vertical, horizontal;
};

int32_t paint_tooltip(widget *w, canvas *c, const rect *) {
  tooltip_data *d = static_cast<tooltip_data *>(get_widget_data(w));
  rect r = client_of(w);
  fill_canvas(c, 0x00000000u, &r);
  if (d == nullptr) return 0;
  // 1 means the tooltip stands above the row and takes its pointed edge from the bottom pictures;
  // otherwise it stands below and the top pictures carry it. The horizontal value selects the left
  // or right version of that edge.
  if (d->vertical == 1) {
    pic(c, "name_wnd", "top", nullptr, rect{0, 0, r.right, 18}, 0xE0303030u);
    pic(c, "name_wnd", "mid", nullptr, rect{0, 18, r.right, r.bottom - 19}, 0xE0303030u);
    pic(c, "name_wnd", d->horizontal == 1 ? "bottomleft" : "bottomright", nullptr,
        rect{0, r.bottom - 19, r.right, r.bottom}, 0xE0303030u);
  } else {
    pic(c, "name_wnd", d->horizontal == 1 ? "topleft" : "topright", nullptr,
        rect{0, 0, r.right, 23}, 0xE0303030u);
    pic(c, "name_wnd", "mid", nullptr, rect{0, 23, r.right, r.bottom - 14}, 0xE0303030u);
    pic(c, "name_wnd", "bottom", nullptr, rect{0, r.bottom - 14, r.right, r.bottom}, 0xE0303030u);
  }
  int32_t top = d->vertical == 1 ? 18 : 23;
  // The side margins of 15 and 16 leave 280 of the tooltip's 311 points, the same width
  // show_filename measures the name with, so the lines break in the same places.
  text(c, "14_white_center", d->name, rect{15, top, r.right - 16, r.bottom - 14}, true);
  return 0;
}

// Closes the tooltip and destroys it: a closed tooltip no longer belongs to its owner.
void drop_tooltip(void) {
  // The pointer may be followed only while the stored id is valid. After a normal destruction both
  // have been cleared by on_tooltip_destroy, and calling this with no tooltip does nothing.
  if (g_tooltip == nullptr || !is_widget_internal_id_valid(g_tooltip_id)) return;
  window *tip = g_tooltip;
  if (tip->tooltip_owner != nullptr && tip->tooltip_owner->tooltip == tip)
    close_window_tooltip(tip->tooltip_owner);
  destroy_window(tip);
}

int32_t on_tooltip_touch(widget *, int32_t, void *, int32_t *) {
  drop_tooltip();
  return 0;
}

int32_t on_tooltip_destroy(widget *w, int32_t, void *, int32_t *) {
  free(get_widget_data(w));
  set_widget_data(w, nullptr);
  // The globals are cleared only when they still name this window, so the late destruction of an
  // old tooltip cannot wipe out the record of a new one.
  if (g_tooltip != nullptr && &g_tooltip->base == w) {
    g_tooltip = nullptr;
    g_tooltip_id = 0;
  }
  return 0;
}

// Shows a row's full name. It measures the wrapped name, lets cloud_tooltip_rect choose the place,
// replaces any tooltip already open and attaches the new one to the list window. It gives -1 when
// no page with rows is shown or something cannot be created.
int32_t show_filename(widget *row) {
  cloud_task_item *item = static_cast<cloud_task_item *>(get_widget_data(row));
  cloud_list_wnd *l = list_of(row);
  if (item == nullptr || l == nullptr) return -1;
  if (l->m->page_state != CLOUD_PAGE_LIST && l->m->page_state != CLOUD_PAGE_BT) return -1;
  rect screen{};
  get_widget_screen_rect(row, &screen);
  eui_point offset{0, 0};
  listviewex_get_offset(l->list, &offset);
  textenv *env = font("14_white_center");
  // The 280 goes in as the width to wrap at; the measured height comes back in the same structure
  // and decides how tall the tooltip is.
  eui_size size{280, 0};
  if (env != nullptr)
    get_multi_line_text_extent(env, item->name, int32_t(strlen(item->name)), &size);
  // Turns the row's position into the reference height cloud_tooltip_rect expects. A screen top of
  // 300 with an offset of 120 gives 284, which puts the tooltip above the row.
  int32_t e = screen.top + 104 - offset.y;
  rect at = cloud_tooltip_rect(screen.left, screen.right, e, size.height, &item->tip_vertical,
                               &item->tip_horizontal);
  // Has to run before the new window is stored: g_tooltip can hold one tooltip, and the old one's
  // destroy handler resets both globals.
  drop_tooltip();
  tooltip_data *d = static_cast<tooltip_data *>(calloc(1, sizeof(tooltip_data)));
  if (d == nullptr) return -1;
  snprintf(d->name, sizeof d->name, "%s", item->name);
  d->vertical = item->tip_vertical;
  d->horizontal = item->tip_horizontal;
  window *tip = create_window(CLOUD_TOOLTIP_WND_ID, &at, 0, WIDGET_ATTR_TOP_LAYERED);
  if (tip == nullptr) {
    // The window does not own the data yet, so it is freed by hand here. Once the destroy handler
    // is connected, destroying the window frees it.
    free(d);
    return -1;
  }
  set_widget_data(&tip->base, d);
  set_window_render_handler(tip, paint_tooltip);
  connect_event(&tip->base, EUI_EVENT_DESTROY, nullptr, on_tooltip_destroy, 0);
  connect_event(&tip->base, EUI_EVENT_LBUTTONDOWN, nullptr, on_tooltip_touch, 0);
  g_tooltip = tip;
  g_tooltip_id = get_widget_internal_id(&tip->base);
  show_tooltip_window(tip, l->win);
  return 0;
}

int32_t on_name_click(widget *w, int32_t, void *, int32_t *) {
  // The clickable name and size areas are direct children of the row, so the parent is the row
  // widget that holds the item.
  show_filename(w->parent);
  return 0;
}

// ---- List window
// ------------------------------------------------------------------------------------

int32_t on_list_event(widget *w, int32_t id, void *param, int32_t *) {
  cloud_list_wnd *l = static_cast<cloud_list_wnd *>(get_widget_data(w));
  if (l == nullptr || l->m == nullptr) return 0;
  switch (id) {
    case CLOUD_EVENT_TASK_LIST:
      return _cloud_callback_UI_THEAD_get_task_list(l->m, param);
    case CLOUD_EVENT_BT_LIST:
      return _cloud_list_wnd_callback_UI_THEAD_get_bt_list(l->m, param, 0);
    case CLOUD_EVENT_BT_REFRESH:
      return _cloud_list_wnd_callback_UI_THEAD_get_bt_list(l->m, param, 1);
    case CLOUD_EVENT_VOD_URL:
      return _cloud_callback_UI_THEAD_get_vod_url(l->m, static_cast<cloud_vod_url_result *>(param));
    case CLOUD_EVENT_ERROR:
      return param != nullptr ? cloud_UI_THEAD_on_error_handle(l->m, *static_cast<int32_t *>(param))
                              : 0;
    default:
      return 0;
  }
}

const char *rank_picture(int32_t flag, int32_t rank) {
  static const char *const names[] = {"zero", "one", "two", "three", "four", "five", "six"};
  // Flag 0 wins over any rank. With the flag set, a rank outside 0 to 6 falls back to "zero", so
  // the array is not read past its end.
  if (flag == 0) return "not_yet";
  return rank >= 0 && rank <= 6 ? names[rank] : "zero";
}

// "帐号: <account> ", the account cut to 16 bytes (back to a whole character) and "...".
std::string account_text(const char *account) {
  std::string a(account != nullptr ? account : "");
  if (a.size() > 16) {
    // Byte 16 is the first one to be dropped; while it is a UTF-8 continuation byte the cut moves
    // back. Six three-byte characters make 18 bytes: byte 16 lies inside the sixth, so the cut
    // moves to 15 and five whole characters remain before the dots. An account of exactly 16 bytes
    // is kept whole.
    size_t cut = 16;
    while (cut > 0 && (uint8_t(a[cut]) & 0xC0) == 0x80) --cut;
    a = a.substr(0, cut) + "...";
  }
  return "帐号: " + a + " ";
}

int32_t paint_account_btn(widget *w, canvas *c, const rect *) {
  cloud_list_wnd *l = list_of(w);
  rect r = client_of(w);
  fill_canvas(c, kBack, &r);
  if (l == nullptr) return 0;
  std::string label = account_text(l->m->account);
  int32_t tw = text_width("14_black_left", label.c_str());
  text(c, "14_black_left", label.c_str(), rect{0, 0, tw + 2, r.bottom});
  // The badge after the text, clipped at the button's edge.
  rect badge{tw, 0, tw + 40, r.bottom};
  if (badge.right > r.right) badge.right = r.right;
  if (badge.left < badge.right)
    pic(c, "vip", rank_picture(l->m->vip_flag, l->m->vip_rank), nullptr, badge,
        l->m->vip_flag ? 0xFFF0A020u : 0xFFA0A0A0u);
  return 0;
}

int32_t paint_info_btn(widget *w, canvas *c, const rect *) {
  rect r = client_of(w);
  pic(c, "head", "logout", pressed(w) ? "hover" : "normal", r,
      pressed(w) ? 0xFFB0B0B0u : 0xFFD0D0D0u);
  text(c, "16_black_center", "帐号信息", r);
  return 0;
}

int32_t on_info_click(widget *w, int32_t, void *, int32_t *) {
  cloud_list_wnd *l = list_of(w);
  if (l == nullptr || cloud_buffing_wnd_is_show(l->m)) return 0;
  user *u = nullptr;
  app_module_get_user(&u);
  user_show_information(u, nullptr);
  return 0;
}

int32_t paint_refresh(widget *w, canvas *c, const rect *) {
  cloud_list_wnd *l = list_of(w);
  rect r = client_of(w);
  fill_canvas(c, kBack, &r);
  // Only the task list depends on the membership. The test matches the early return in
  // on_refresh_click, so the greyed picture and the button's behaviour must be changed together.
  bool disabled = l != nullptr && !l->bt && l->m->vip_flag == 0;
  const char *name = disabled ? "refresh_invalid" : pressed(w) ? "refresh_down" : "refresh";
  pic(c, "head", name, nullptr, g_table[35],
      disabled     ? 0xFFC0C0C0u
      : pressed(w) ? 0xFF1D5FAEu
                   : 0xFF2F7FD8u);
  return 0;
}

void rebuild_body(cloud_list_wnd *l);

int32_t on_refresh_click(widget *w, int32_t, void *, int32_t *) {
  cloud_list_wnd *l = list_of(w);
  // The visible buffering indicator doubles as the busy flag: while it is up, further refresh
  // clicks are ignored, so one request is not started on top of another.
  if (l == nullptr || cloud_buffing_wnd_is_show(l->m)) return 0;
  if (l->bt) {
    // The old rows are thrown away before the request goes out, so the answer fills an empty list
    // instead of adding to the old one.
    rebuild_body(l);
    cloud_report_type_pv_bt();
    cloud_request_bt_list(l->m, l, 1);
    cloud_buffing_wnd_show(l->m->buffing, 1);
    return 0;
  }
  // Checked before rebuild_body, so a click by a user without membership changes nothing on the
  // page.
  if (l->m->vip_flag == 0) return 0;
  cloud_report_type_pv_list();
  rebuild_body(l);
  cloud_fun_get_task_list(l->m);
  cloud_buffing_wnd_show(l->m->buffing, 1);
  return 0;
}

int32_t paint_help_btn(widget *w, canvas *c, const rect *) {
  rect r = client_of(w);
  fill_canvas(c, kBack, &r);
  pic(c, "head", "help_btn", pressed(w) ? "down" : "normal", r,
      pressed(w) ? 0xFF808080u : 0xFFA0A0A0u);
  return 0;
}

int32_t on_help_click(widget *w, int32_t, void *, int32_t *) {
  cloud_list_wnd *l = list_of(w);
  if (l == nullptr) return 0;
  // The old window goes first, since its destroy handler clears help_wnd; the new pointer is
  // stored after that. Destroying a null pointer just returns -1.
  cloud_help_wnd_destroy(l->m->help_wnd);
  l->m->help_wnd = cloud_help_wnd_create(l->m, 0);
  return 0;
}

int32_t on_list_return(widget *w, int32_t, void *, int32_t *) {
  cloud_list_wnd *l = list_of(w);
  if (l == nullptr) return 0;
  // Taken out of the record before the windows are destroyed, because l is freed together with its
  // window. In the BT window the button only goes back to the task list; in the task list it
  // closes the whole module.
  cloud_module *m = l->m;
  if (l->bt) {
    ipad_cloud_switch_to_list_wnd(m);
    return 0;
  }
  cloud_list_wnd_destroy(m->bt_wnd);
  m->bt_wnd = nullptr;
  cloud_list_wnd_destroy(m->list_wnd);
  m->list_wnd = nullptr;
  m->page_state = CLOUD_PAGE_NONE;
  close_module();
  return 0;
}

int32_t on_list_destroy(widget *w, int32_t, void *, int32_t *) {
  cloud_target_remove(w);
  cloud_list_wnd *l = static_cast<cloud_list_wnd *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (l != nullptr) {
    // The same handler serves both kinds of window, so both module pointers are compared, and only
    // the one that still names this record is cleared.
    if (l->m != nullptr && l->m->list_wnd == l) l->m->list_wnd = nullptr;
    if (l->m != nullptr && l->m->bt_wnd == l) l->m->bt_wnd = nullptr;
    free(l);
  }
  return 0;
}

// Leaves list null on failure, which cloud_list_wnd_add_item and the other users of the list check
// for. The scroll-end handler sits on the list itself, as cloud_list_wnd_finish and
// cloud_list_wnd_restore send it that event directly.
void make_list_view(cloud_list_wnd *l) {
  l->list = create_listviewex(CLOUD_ID_LIST, l->body, &g_table[39], 1, 0, 0, 1);
  if (l->list == nullptr) return;
  listviewex_use_scrollbar(l->list);
  listviewex_set_show_style(l->list, LISTVIEW_STYLE_MAIN_LINE);
  listviewex_set_main_attr(l->list, -1, 0);
  listviewex_set_left_margin(l->list, 30);
  listviewex_set_right_margin(l->list, 30);
  listviewex_set_top_margin(l->list, 25);
  connect_event(l->list, CLOUD_EVENT_SCROLL_END, nullptr, on_scroll_end, 0);
  cloud_target_add(l->list);
  connect_event(l->list, EUI_EVENT_DESTROY, nullptr, on_target_destroy, 0);
}

// Emptying the list means destroying it with its rows, whose destroy handlers free the items and
// screenshots, and then making a new one with the same settings.
void rebuild_body(cloud_list_wnd *l) {
  if (l->list != nullptr) destroy_widget(l->list);
  l->list = nullptr;
  make_list_view(l);
}

// ---- Panels ------------------------------------------------------------------------------------

const char *const kStepTexts[3] = {
    "第一步：在电脑上选中下载任务，选择\"离线下载加速\"命令",
    "第二步：使用\"新建\"命令，新建离线下载任务",
    "第三步：尽享离线下载的高速体验",
};

int32_t paint_no_list(widget *w, canvas *c, const rect *) {
  cloud_list_wnd *l = list_of(w);
  rect r = client_of(w);
  fill_canvas(c, kBack, &r);
  if (l == nullptr) return 0;
  // page doubles as the index into the picture names and step texts, so it must stay between 0 and
  // 2; on_no_list_swipe holds it there.
  int32_t t = l->page;
  text(c, "16_black_left", "您还没有使用过离线空间，现在就来了解一下吧", rect{250, 50, 750, 80});
  text(c, "16_black_left", "在电脑上用离线下载创建视频任务并开始下载", rect{250, 500, 750, 530});
  static const char *const numbers[] = {"1", "2", "3"};
  static const char *const steps[] = {"step1", "step2", "step3"};
  pic(c, "numbers", numbers[t], nullptr, g_table[45], 0xFF2F7FD8u);
  text(c, "14_gray_left", kStepTexts[t], g_table[46]);
  pic(c, "help_1", steps[t], nullptr, g_table[47], 0xFFCCD6E0u);
  pic(c, "list_wnd", "cutline", "heng", rect{0, 550, 1024, 552}, 0xFFC8C8C8u);
  const rect bars[3] = {{330, 570, 450, 575}, {460, 570, 570, 575}, {580, 570, 690, 575}};
  for (int i = 0; i < 3; ++i) fill_canvas(c, i == t ? 0xFF05FC6Fu : 0xFF434447u, &bars[i]);
  return 0;
}

int32_t on_no_list_swipe(widget *w, int32_t id, void *, int32_t *) {
  cloud_list_wnd *l = list_of(w);
  if (l == nullptr) return 0;
  // A swipe left moves on and a swipe right moves back, both stopping at the ends without
  // wrapping: from page 2 another swipe left stays on page 2.
  if (id == EUI_EVENT_SWIPE_LEFT && l->page < 2) ++l->page;
  if (id == EUI_EVENT_SWIPE_RIGHT && l->page > 0) --l->page;
  update_widget(w);
  return 0;
}

int32_t paint_no_vip(widget *w, canvas *c, const rect *) {
  rect r = client_of(w);
  fill_canvas(c, kBack, &r);
  pic(c, "vip", "no_vip", nullptr, g_table[50], 0xFFA0A0A0u);
  text(c, "25_black_left_bold", "您还不是会员，离线空间需要开通会员服务",
       rect{280, 220, 1000, 250});
  std::string site = site_address();
  text_run(c, 280, 255, 285,
           {{"14_gray_left", "到电脑上登录"},
            {"18_sep_blue_left", site.c_str()},
            {"14_gray_left", "开通/续费会员"}});
  return 0;
}

// ---- Buffering indicator
// --------------------------------------------------------------------------

int32_t paint_clear(widget *w, canvas *c, const rect *) {
  rect r = client_of(w);
  fill_canvas(c, 0x00000000u, &r);
  return 0;
}

// ---- Help window --------------------------------------------------------------------------------

const char *const kTabNames[3] = {"什么是离线空间", "如何使用离线空间", "如何开通/续费会员"};

int32_t paint_help(widget *w, canvas *c, const rect *) {
  rect r = client_of(w);
  fill_canvas(c, 0xFFE3E3E3u, &r);
  pic(c, "cloud_help_wnd", "seperate_line", nullptr, g_table[53], 0xFFCFCFCFu);
  text(c, "18_black_left", "帮助", g_table[57]);
  rect l1{0, 66, 1024, 67}, l2{0, 67, 1024, 68};
  fill_canvas(c, 0xFFCFCFCFu, &l1);
  fill_canvas(c, 0xFFF8F8F8u, &l2);
  return 0;
}

cloud_help_wnd *help_of(widget *w) {
  widget *win = w != nullptr ? get_owner_window(w) : nullptr;
  return win != nullptr ? static_cast<cloud_help_wnd *>(get_widget_data(win)) : nullptr;
}

int32_t paint_tab(widget *w, canvas *c, const rect *) {
  cloud_help_wnd *h = help_of(w);
  rect r = client_of(w);
  // The tab's number is stored in the widget data as an integer and not as a pointer. It must
  // never be dereferenced or freed.
  int32_t index = int32_t(reinterpret_cast<intptr_t>(get_widget_data(w)));
  bool current = (h != nullptr && h->tab == index) || pressed(w);
  fill_canvas(c, 0xFFE3E3E3u, &r);
  if (current) pic(c, "cloud_help_wnd", "tab_btn_down", nullptr, r, 0xFF2F7FD8u);
  text(c, current ? "18_white_left" : "18_black_left", kTabNames[index],
       rect{25, 0, r.right, r.bottom});
  pic(c, "cloud_help_wnd", "tab_seperate_line", nullptr, rect{0, r.bottom - 2, r.right, r.bottom},
      0xFFCFCFCFu);
  return 0;
}

// Paints every tab's content, both in the plain widget of tab 0 and in the scrolling cell of the
// other two. The coordinates are relative to whichever widget holds it.
int32_t paint_help_page(widget *w, canvas *c, const rect *) {
  cloud_help_wnd *h = help_of(w);
  rect r = client_of(w);
  fill_canvas(c, 0xFFF4F4F4u, &r);
  if (h == nullptr) return 0;
  textenv *env = font("14_gray_left");
  // The font object is shared with other painters, so its line spacing is remembered, set to 0 for
  // this page and put back at the end. A return added in between would leave the changed spacing
  // behind for all of them.
  int32_t spacing = get_textenv_linespace(env);
  set_textenv_linespace(env, 0);
  const rect *t = g_table;
  if (h->tab == 0) {
    pic(c, "cloud_help_wnd", "help_0", nullptr, t[61], 0xFFCCD6E0u);
    text(c, "16_gray_left", "离线空间是会员服务，把视频等网络资源高速下载到云端（80%一秒完成），",
         t[59]);
    text(c, "16_gray_left", "在云端直接播放、预览，或者高速取回本地的服务。", t[60]);
  } else if (h->tab == 1) {
    text(c, "14_gray_left", "在电脑（台式机或笔记本）上通过客户端或离线下载网页", t[62]);
    text(c, "14_gray_left", "添加视频云端下载任务(80%一秒完成);", t[63]);
    static const char *const numbers[] = {"1", "2", "3"};
    static const char *const steps[] = {"step1", "step2", "step3"};
    for (int n = 0; n < 3; ++n) {
      // Moves one step's rectangles down by 370 points per step. The third picture, 180 to 440 in
      // the table, lands at 920 to 1180 and so still fits in the 1200-point cell; a longer page
      // needs a higher cell in the table.
      auto down = [&](rect x) {
        return rect{x.left, x.top + 370 * n, x.right, x.bottom + 370 * n};
      };
      pic(c, "numbers", numbers[n], nullptr, down(t[64]), 0xFF2F7FD8u);
      text(c, "14_gray_left", kStepTexts[n], down(t[65]), true);
      pic(c, "help_1", steps[n], nullptr, down(t[66]), 0xFFCCD6E0u);
    }
  } else {
    static const char *const texts[] = {
        "第一步：在电脑（台式机或笔记本）上访问会员网站，点击开通会员按钮，按提示操作",
        "第二步：快速注册后即可使用离线空间的服务"};
    static const char *const numbers[] = {"1", "2"};
    static const char *const steps[] = {"step1", "step2"};
    for (int n = 0; n < 2; ++n) {
      // Two steps at 445 points apart: the second picture, 100 to 440 in the table, is drawn at
      // 545 to 885.
      auto down = [&](rect x) {
        return rect{x.left, x.top + 445 * n, x.right, x.bottom + 445 * n};
      };
      pic(c, "numbers", numbers[n], nullptr, down(t[67]), 0xFF2F7FD8u);
      text(c, "14_gray_left", texts[n], down(t[68]), true);
      pic(c, "help_2", steps[n], nullptr, down(t[69]), 0xFFCCD6E0u);
    }
  }
  set_textenv_linespace(env, spacing);
  return 0;
}

void build_help_page(cloud_help_wnd *h) {
  // Destroys the previous page first, so there is at most one at a time. h->page stays null if the
  // new one cannot be created.
  if (h->page != nullptr) destroy_widget(h->page);
  h->page = nullptr;
  if (h->tab == 0) {
    h->page = add_widget(55, &h->win->base, g_table[55], paint_help_page, nullptr, nullptr);
    return;
  }
  // Tabs 1 and 2 are taller than the visible 678 points, so their page is one 1200-point cell
  // inside a list view that scrolls. Tab 0 fits and uses a plain widget.
  widget *list = create_listviewex(55, &h->win->base, &g_table[55], 1, 0, 0, 1);
  if (list == nullptr) return;
  listviewex_use_scrollbar(list);
  listviewex_set_always_bounce_vertical(list, 1);
  listviewex_set_left_margin(list, 0);
  listviewex_set_right_margin(list, 0);
  listviewex_set_top_margin(list, 0);
  listviewex_set_bottom_margin(list, 0);
  widget *cell = add_widget(56, list, g_table[56], paint_help_page, nullptr, nullptr);
  CROSSLINK_NODE *row = listviewex_add_row(list, 1);
  if (cell != nullptr && row != nullptr) listviewex_add_row_cell(list, row, cell, 0, nullptr);
  h->page = list;
}

int32_t on_tab_click(widget *w, int32_t, void *, int32_t *) {
  cloud_help_wnd *h = help_of(w);
  int32_t index = int32_t(reinterpret_cast<intptr_t>(get_widget_data(w)));
  // A click on the current tab is ignored, which keeps its scroll position, as the page would
  // otherwise be built anew.
  if (h == nullptr || h->tab == index) return 0;
  h->tab = index;
  // All tabs are repainted because two of them change: the one just chosen and the one that loses
  // its highlight.
  for (widget *tab : h->tabs)
    if (tab != nullptr) update_widget(tab);
  build_help_page(h);
  return 0;
}

int32_t on_help_return(widget *w, int32_t, void *, int32_t *) {
  cloud_help_wnd *h = help_of(w);
  if (h == nullptr) return 0;
  cloud_help_wnd_destroy(h);
  return 0;
}

int32_t on_help_destroy(widget *w, int32_t, void *, int32_t *) {
  cloud_help_wnd *h = static_cast<cloud_help_wnd *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (h != nullptr) {
    if (h->m != nullptr && h->m->help_wnd == h) h->m->help_wnd = nullptr;
    free(h);
  }
  return 0;
}

}  // namespace

// ---- Table --------------------------------------------------------------------------------------

int32_t cloud_init_table(void) {
  // The index is the only link between a rectangle and its use, so entries must not be moved or
  // removed. Unused slots stay as zero rectangles to keep the later numbers in place.
  static const rect rows[CLOUD_TABLE_SIZE] = {
      {0, 0, 1024, 768},    {30, 160, 558, 556},   {7, 15, 56, 46},      {0, 0, 49, 31},
      {62, 20, 152, 45},    {0, 120, 1024, 600},   {40, 80, 417, 97},    {0, 0, 0, 0},
      {0, 0, 0, 0},         {605, 160, 1005, 560}, {0, 100, 120, 193},   {120, 100, 370, 193},
      {370, 100, 378, 193}, {10, 60, 390, 90},     {20, 115, 120, 145},  {20, 155, 120, 185},
      {10, 35, 200, 55},    {10, 5, 200, 32},      {10, 300, 390, 330},  {150, 230, 270, 270},
      {0, 195, 130, 230},   {0, 7, 19, 28},        {132, 105, 362, 153}, {132, 145, 362, 193},
      {10, 230, 148, 250},  {0, 0, 0, 0},          {0, 0, 0, 0},         {0, 0, 1024, 60},
      {150, 10, 152, 55},   {0, 57, 1024, 59},     {750, 20, 844, 45},   {160, 20, 410, 45},
      {0, 0, 40, 25},       {0, 15, 100, 50},      {890, 10, 926, 46},   {0, 0, 36, 36},
      {950, 10, 985, 46},   {0, 62, 1024, 762},    {0, 15, 1024, 680},   {0, 15, 1024, 680},
      {0, 0, 144, 140},     {0, 0, 144, 104},      {0, 108, 144, 124},   {0, 124, 144, 140},
      {282, 20, 742, 50},   {250, 100, 296, 146},  {300, 115, 680, 135}, {300, 155, 748, 453},
      {502, 372, 527, 397}, {0, 0, 25, 25},        {225, 205, 277, 257}, {0, 0, 1024, 768},
      {0, 66, 1024, 68},    {284, 60, 286, 768},   {0, 143, 307, 145},   {285, 70, 1024, 748},
      {0, 0, 683, 1200},    {64, 22, 164, 47},     {0, 67, 307, 145},    {40, 330, 683, 355},
      {40, 360, 683, 385},  {40, 30, 643, 300},    {40, 20, 683, 45},    {40, 50, 683, 75},
      {40, 100, 86, 146},   {100, 110, 683, 170},  {100, 180, 600, 440}, {40, 20, 86, 66},
      {100, 30, 683, 90},   {100, 100, 600, 440},
  };
  for (int i = 0; i < CLOUD_TABLE_SIZE; ++i) g_table[i] = rows[i];
  return 0;
}

const rect *cloud_get_table(void) {
  // Entry 0 is the full screen with a right edge of 1024, so 0 there means the table has not been
  // filled yet.
  if (g_table[0].right == 0) cloud_init_table();
  return g_table;
}

rect cloud_tooltip_rect(int32_t row_left, int32_t row_right, int32_t e, int32_t h,
                        int32_t *vertical, int32_t *horizontal) {
  rect at{};
  int32_t hz = row_left < 512 ? 1 : 2;
  // A row starting left of 512 gets a tooltip from its left edge; otherwise the tooltip ends at
  // its right edge. A row from 100 to 244 gives 100 to 411, and one from 800 to 944 gives 633 to
  // 944.
  at.left = hz == 1 ? row_left : row_right - 311;
  at.right = at.left + 311;
  int32_t vt = 2;
  // Below 140 the tooltip always goes under the row and from 280 up always above it. In between
  // the name's height decides: up to 140 points goes above, anything taller goes below.
  if (e < 140)
    vt = 2;
  else if (e >= 280 || h <= 140)
    vt = 1;
  // Both places give a window of h plus 37 points. With e at 200, a name 30 high stands above at
  // 138 to 205, and one 150 high stands below at 227 to 414. The pointers stored for the caller
  // let the painter pick the matching edge pictures.
  if (vt == 2) {
    at.top = e + 27;
    at.bottom = e + h + 64;
  } else {
    at.top = e - h - 32;
    at.bottom = e + 5;
  }
  if (vertical != nullptr) *vertical = vt;
  if (horizontal != nullptr) *horizontal = hz;
  return at;
}

void cloud_load_resources(void) {
  cloud_get_table();
  const char *folder = get_resource_path();
  if (folder == nullptr) return;
  // One group stands for its whole file: if it is already there, the file is not loaded a second
  // time. As in poster_folder, the folder string has to bring its own trailing slash.
  if (get_resource1("list_wnd") == nullptr)
    load_resource_from_xmlfile((std::string(folder) + "cloud_wnd_res.xml").c_str());
  if (get_resource1("cloud_help_wnd") == nullptr)
    load_resource_from_xmlfile((std::string(folder) + "cloud_help_wnd_res.xml").c_str());
}

void cloud_release_resources(void) {
  // The groups of "cloud_wnd_res.xml" and "cloud_help_wnd_res.xml".
  static const char *const kGroups[] = {"list_wnd", "user_zoom", "head",
                                        "vip",      "numbers",   "help_1",
                                        "help_2",   "name_wnd",  "cloud_help_wnd"};
  // The list has to name each group the two resource files bring in, so a group added to either
  // file needs an entry here too.
  for (const char *group : kGroups) resourcemanager_release_group(group);
}

int32_t cloud_local_has_running_task(void) {
  // The hooks table and each hook in it may be missing. The answer is then 0, here and in
  // cloud_local_pause_all.
  const app_main_wnd_hooks *hooks = app_main_wnd_get_hooks();
  return hooks != nullptr && hooks->local_has_running_task != nullptr
             ? hooks->local_has_running_task()
             : 0;
}
int32_t cloud_local_pause_all(void) {
  const app_main_wnd_hooks *hooks = app_main_wnd_get_hooks();
  return hooks != nullptr && hooks->local_pause_all_download_task != nullptr
             ? hooks->local_pause_all_download_task()
             : 0;
}

// ---- Login window -------------------------------------------------------------------------------

cloud_login_wnd *cloud_register_wnd_create(cloud_module *m) {
  if (m == nullptr) return nullptr;
  cloud_get_table();
  cloud_login_wnd *l = static_cast<cloud_login_wnd *>(calloc(1, sizeof(cloud_login_wnd)));
  if (l == nullptr) return nullptr;
  l->m = m;
  l->win = create_window(CLOUD_LOGIN_WND_ID, &g_table[0], 0, WIDGET_ATTR_TOP_LAYERED);
  if (l->win == nullptr) {
    // Freed by hand because no destroy handler is connected yet. After the connect below,
    // destroying the window is what frees the record.
    free(l);
    return nullptr;
  }
  set_widget_data(&l->win->base, l);
  set_window_render_handler(l->win, paint_login_window);
  connect_event(&l->win->base, EUI_EVENT_DESTROY, nullptr, on_login_destroy, 0);
  add_widget(CLOUD_ID_DEMO, &l->win->base, g_table[1], paint_demo, on_demo_click, m);
  l->header = add_widget(CLOUD_ID_HEADER, &l->win->base, g_table[27], paint_header, nullptr, m);
  if (l->header != nullptr)
    add_widget(CLOUD_ID_RETURN, l->header, g_table[2], paint_return, on_login_return, m);
  l->panel = add_widget(CLOUD_ID_PANEL, &l->win->base, g_table[9], paint_login_panel, nullptr, m);
  // If the panel could not be made, the fields are placed on the window itself, so the later code
  // always has a parent.
  widget *p = l->panel != nullptr ? l->panel : &l->win->base;
  l->account_edit = create_edit(CLOUD_ID_ACCOUNT_EDIT, p, &g_table[22], 1, 0, "");
  l->password_edit =
      create_edit(CLOUD_ID_PASSWORD_EDIT, p, &g_table[23], 1, EDIT_ATTR_PASSWORD_MASK, "");
  edit_set_keyborad_return_type(l->account_edit, 3);
  edit_set_keyborad_return_type(l->password_edit, 3);
  edit_set_return_handler(l->account_edit, on_edit_return);
  edit_set_return_handler(l->password_edit, on_edit_return);
  l->err = make_text(CLOUD_ID_ERROR, p, g_table[24], "", "14_red_left");
  // Shares its rectangle with the login button made next. The status functions show at most one of
  // the two, so they do not cover each other.
  l->logining = make_text(CLOUD_ID_LOGINING, p, g_table[19], "正在登录...", "12_black_left");
  l->login_btn =
      add_widget(CLOUD_ID_LOGIN_BTN, p, g_table[19], paint_login_button, on_login_click, m);
  l->remember = add_widget(CLOUD_ID_REMEMBER, p, g_table[20], paint_remember, on_remember_click, m);
  // 8. The fields: from the logged-in member, or what was remembered.
  m->password_typed = 0;
  user *u = nullptr;
  app_module_get_user(&u);
  // A member who is already logged in sees the account and password filled in, with button,
  // progress text and error hidden. Everyone else gets the stored account name and the normal
  // status.
  if (user_login_status_check(u) == USER_STATUS_LOGGED_IN) {
    const char *account = user_get_account(u);
    edit_set_content(l->account_edit, account != nullptr ? account : "");
    const char *password = user_get_password(u);
    edit_set_content(l->password_edit, password != nullptr ? password : "");
    cloud_fun_save_user_info(m, account);
    set_widget_visible(l->login_btn, 0);
    set_widget_visible(l->logining, 0);
    set_widget_visible(l->err, 0);
  } else {
    char account[CLOUD_TEXT_SIZE] = "";
    cloud_get_account_from_vzm(account);
    edit_set_content(l->account_edit, account);
    if (m->remember == 1) {
      // The password itself is not read here, only its saved length: a length of 8 puts eight '1'
      // characters in the masked field. password_typed stays 0 until the user edits it.
      std::string ones(size_t(cloud_get_save_pwd_len_from_vzm()), '1');
      edit_set_content(l->password_edit, ones.c_str());
    }
    ipad_cloud_register_wnd_on_normal_status(l);
  }
  // Typing marks the password as the user's own (set after the placeholder went in).
  edit_set_text_change_handler(l->password_edit, on_password_change, l);
  show_window(l->win, 1);
  return l;
}

int32_t cloud_register_wnd_destroy(cloud_login_wnd *w) {
  if (w == nullptr) return -1;
  // The record is freed by on_login_destroy during this call, and the module's pointer is cleared
  // there too, so w is invalid afterwards.
  kill_window(w->win);
  return 0;
}

// The three status functions together form the login form's states. Each sets the button, the
// progress text and the error line, so any state can follow any other.
int32_t ipad_cloud_register_wnd_on_normal_status(cloud_login_wnd *w) {
  if (w == nullptr) return -1;
  set_widget_visible(w->login_btn, 1);
  set_widget_visible(w->logining, 0);
  set_widget_visible(w->err, 0);
  return 0;
}
int32_t ipad_cloud_register_wnd_on_error_status(cloud_login_wnd *w, const char *message) {
  if (w == nullptr) return -1;
  text_set_content(w->err, message != nullptr ? message : "");
  set_widget_visible(w->login_btn, 1);
  set_widget_visible(w->logining, 0);
  set_widget_visible(w->err, 1);
  return 0;
}
int32_t ipad_cloud_register_wnd_on_logining_status(cloud_login_wnd *w) {
  if (w == nullptr) return -1;
  set_widget_visible(w->login_btn, 0);
  set_widget_visible(w->logining, 1);
  set_widget_visible(w->err, 0);
  return 0;
}
int32_t ipad_cloud_register_wnd_update(cloud_login_wnd *w) {
  if (w == nullptr) return -1;
  update_widget(&w->win->base);
  return 0;
}
// Hides the button and progress text and stops both fields from bringing up the keyboard by
// themselves. The error line is left as it was.
void cloud_register_wnd_logged_in(cloud_login_wnd *w) {
  if (w == nullptr) return;
  set_widget_visible(w->login_btn, 0);
  set_widget_visible(w->logining, 0);
  edit_set_auto_show_keyborad(w->account_edit, 0);
  edit_set_auto_show_keyborad(w->password_edit, 0);
}

// ---- List windows
// ---------------------------------------------------------------------------------

cloud_list_wnd *cloud_list_wnd_create(cloud_module *m, int32_t bt) {
  if (m == nullptr) return nullptr;
  cloud_get_table();
  cloud_list_wnd *l = static_cast<cloud_list_wnd *>(calloc(1, sizeof(cloud_list_wnd)));
  if (l == nullptr) return nullptr;
  l->m = m;
  l->bt = bt;
  l->win = create_window(bt ? CLOUD_BT_WND_ID : CLOUD_LIST_WND_ID, &g_table[0], 0,
                         WIDGET_ATTR_TOP_LAYERED);
  if (l->win == nullptr) {
    free(l);
    return nullptr;
  }
  set_widget_data(&l->win->base, l);
  set_window_render_handler(l->win, paint_back);
  connect_event(&l->win->base, EUI_EVENT_DESTROY, nullptr, on_list_destroy, 0);
  // The first BT list answer comes to the task-list window, because that is where the BT task was
  // opened; a refreshed one comes to the BT window itself. Play addresses and errors can reach
  // either.
  const int32_t events_list[] = {CLOUD_EVENT_TASK_LIST, CLOUD_EVENT_BT_LIST, CLOUD_EVENT_VOD_URL,
                                 CLOUD_EVENT_ERROR};
  const int32_t events_bt[] = {CLOUD_EVENT_VOD_URL, CLOUD_EVENT_BT_REFRESH, CLOUD_EVENT_ERROR};
  if (bt)
    for (int32_t id : events_bt) connect_event(&l->win->base, id, nullptr, on_list_event, 0);
  else
    for (int32_t id : events_list) connect_event(&l->win->base, id, nullptr, on_list_event, 0);
  cloud_target_add(&l->win->base);
  l->header = make_header(l->win, m, on_list_return);
  if (l->header != nullptr) {
    if (!bt) {
      add_widget(CLOUD_ID_ACCOUNT_BTN, l->header, g_table[31], paint_account_btn, nullptr, m);
      std::string label = account_text(m->account);
      // The information button follows the account text: 160 plus the text width, 40 for the badge
      // and a gap of 10. A 120-point label puts it at 330 to 430. The place is worked out once, so
      // m->account has to be set before the window is created.
      int32_t x = g_table[31].left + text_width("14_black_left", label.c_str()) + 40 + 10;
      const rect &size = g_table[33];
      rect at{x, size.top, x + width_of(size), size.bottom};
      add_widget(CLOUD_ID_INFO_BTN, l->header, at, paint_info_btn, on_info_click, m);
    }
    add_widget(CLOUD_ID_REFRESH, l->header, g_table[34], paint_refresh, on_refresh_click, m);
    add_widget(CLOUD_ID_HELP_BTN, l->header, g_table[36], paint_help_btn, on_help_click, m);
  }
  l->body = add_widget(CLOUD_ID_BODY, &l->win->base, g_table[37], paint_back, nullptr, m);
  if (l->body == nullptr) {
    // No free here: destroying the window runs on_list_destroy, which takes it off the target list
    // and frees the record.
    destroy_window(l->win);
    return nullptr;
  }
  make_list_view(l);
  show_window(l->win, 1);
  return l;
}

int32_t cloud_list_wnd_destroy(cloud_list_wnd *w) {
  if (w == nullptr) return -1;
  kill_window(w->win);
  return 0;
}

window *cloud_list_wnd_window(cloud_list_wnd *w) {
  return w != nullptr ? w->win : nullptr;
}
widget *cloud_list_wnd_list(cloud_list_wnd *w) {
  return w != nullptr ? w->list : nullptr;
}

// Adds one row holding its own copy of the item, so the caller keeps the original and may free it
// afterwards. It gives -1 without a list or when any step fails, and then no part of the row is
// left.
int32_t cloud_list_wnd_add_item(cloud_list_wnd *w, const cloud_task_item *item) {
  if (w == nullptr || w->list == nullptr || item == nullptr) return -1;
  cloud_task_item *copy = static_cast<cloud_task_item *>(malloc(sizeof(cloud_task_item)));
  if (copy == nullptr) return -1;
  *copy = *item;
  // The canvas belongs to the item it was copied from. Sharing the pointer would destroy it twice,
  // so the copy starts without a picture and the next scroll end fetches it.
  copy->shot = nullptr;
  copy->shot_loaded = 0;
  widget *row = create_widget(CLOUD_ID_ROW, w->list, &g_table[40], 1, 0, WIDGET_TYPE_PLAIN);
  if (row == nullptr) {
    free(copy);
    return -1;
  }
  copy->row = row;
  set_widget_data(row, copy);
  set_widget_render_handler(row, paint_row);
  connect_event(row, EUI_EVENT_DESTROY, nullptr, on_row_destroy, 0);
  connect_event(row, EUI_EVENT_CLICK, nullptr, on_row_click, 0);
  connect_event(row, CLOUD_EVENT_SCREENSHOT, nullptr, on_row_screenshot, 0);
  cloud_target_add(row);
  if (!name_fits(copy->name)) {
    // A name too long for its line: a click on it or on the size shows it whole.
    add_widget(42, row, g_table[42], nullptr, on_name_click, nullptr);
    add_widget(43, row, g_table[43], nullptr, on_name_click, nullptr);
  }
  CROSSLINK_NODE *handle = listviewex_add_row(w->list, 1);
  if (handle == nullptr || listviewex_add_row_cell_ex(w->list, handle, row, 0, nullptr) != 0) {
    // The row already owns the copy, so destroying the row frees it through on_row_destroy. Only
    // the failure further up, before the data was attached, frees the copy directly.
    destroy_widget(row);
    return -1;
  }
  return 0;
}

// To be called once after the last row has been added. The scroll-end event makes the first rows
// ask for their screenshots without the user having to scroll.
void cloud_list_wnd_finish(cloud_list_wnd *w) {
  if (w == nullptr || w->list == nullptr) return;
  listviewex_add_cell_finish_func(w->list);
  send_event(create_event(w->list, CLOUD_EVENT_SCROLL_END, nullptr, nullptr));
}

void cloud_rows_free(cloud_rows *rows) {
  if (rows == nullptr) return;
  // Freeing the array is enough, since saved items hold no canvases of their own. The cloud_rows
  // itself belongs to the caller and its offsets are left alone.
  free(rows->items);
  rows->items = nullptr;
  rows->count = 0;
}

// Copies the rows and the scroll position so that the window can be destroyed and rebuilt later.
// Whatever rows held before is freed first. A window without a list, or with an empty one, leaves
// count at 0 and still returns 0.
int32_t cloud_list_wnd_save_info(cloud_list_wnd *w, cloud_rows *rows) {
  if (w == nullptr || rows == nullptr) return -1;
  cloud_rows_free(rows);
  if (w->list == nullptr) return 0;
  eui_point offset{0, 0};
  listviewex_get_offset(w->list, &offset);
  rows->offset_x = offset.x;
  rows->offset_y = offset.y;
  int32_t n = listviewex_get_row_num(w->list);
  if (n <= 0) return 0;
  rows->items = static_cast<cloud_task_item *>(calloc(size_t(n), sizeof(cloud_task_item)));
  if (rows->items == nullptr) return -1;
  for (int32_t i = 0; i < n; ++i) {
    widget *cell = listviewex_get_cell(w->list, i, 0);
    cloud_task_item *item =
        cell != nullptr ? static_cast<cloud_task_item *>(get_widget_data(cell)) : nullptr;
    // Rows without an item are passed over, so count, and not the number of list rows, says how
    // many entries are filled. The array is sized for the full number and can end with unused
    // slots.
    if (item == nullptr) continue;
    rows->items[rows->count] = *item;
    // These pointers belong to the live row and die with it, so the saved copy must not keep them.
    rows->items[rows->count].row = nullptr;
    rows->items[rows->count].shot = nullptr;
    rows->items[rows->count].shot_loaded = 0;
    ++rows->count;
  }
  return 0;
}

// Rebuilds a list from saved rows and uses them up: the array is freed even if a row could not be
// added, in which case the rows after it are dropped.
int32_t cloud_list_wnd_restore(cloud_list_wnd *w, cloud_rows *rows) {
  if (w == nullptr || rows == nullptr) return -1;
  for (int32_t i = 0; i < rows->count; ++i)
    if (cloud_list_wnd_add_item(w, &rows->items[i]) != 0) break;
  bool any = rows->count > 0;
  eui_point offset{rows->offset_x, rows->offset_y};
  cloud_rows_free(rows);
  if (any && w->list != nullptr) {
    listviewex_add_cell_finish_func(w->list);
    // The position is set before the scroll-end event is sent, because on_scroll_end picks the
    // rows to fetch pictures for from the top row at that moment.
    listviewex_set_offset(w->list, &offset, 0);
    send_event(create_event(w->list, CLOUD_EVENT_SCROLL_END, nullptr, nullptr));
  }
  return 0;
}

// Swaps the list for the no-tasks panel, starting at its first page. Calling it again keeps the
// existing panel and the page the user has swiped to.
int32_t cloud_list_wnd_no_list(cloud_list_wnd *w) {
  if (w == nullptr) return -1;
  if (w->list != nullptr) destroy_widget(w->list);
  w->list = nullptr;
  if (w->no_list == nullptr) {
    w->page = 0;
    w->no_list =
        add_widget(CLOUD_ID_PANEL_NO_LIST, w->body, g_table[38], paint_no_list, nullptr, w->m);
    if (w->no_list != nullptr) {
      connect_event(w->no_list, EUI_EVENT_SWIPE_LEFT, nullptr, on_no_list_swipe, 0);
      connect_event(w->no_list, EUI_EVENT_SWIPE_RIGHT, nullptr, on_no_list_swipe, 0);
    }
  }
  set_widget_visible(w->no_list, 1);
  return 0;
}

// The reverse of cloud_list_wnd_no_list, to be called before rows are added. An existing list is
// kept with its rows; a missing one is made new.
int32_t cloud_list_wnd_has_list(cloud_list_wnd *w) {
  if (w == nullptr) return -1;
  if (w->no_list != nullptr) destroy_widget(w->no_list);
  w->no_list = nullptr;
  if (w->list == nullptr) make_list_view(w);
  return 0;
}

int32_t cloud_list_wnd_no_vip(cloud_list_wnd *w) {
  if (w == nullptr) return -1;
  // Made once per window; a second call finds the panel and does nothing. The list is not
  // destroyed here, unlike in cloud_list_wnd_no_list.
  if (w->no_vip == nullptr)
    w->no_vip =
        add_widget(CLOUD_ID_PANEL_NO_VIP, w->body, g_table[38], paint_no_vip, nullptr, w->m);
  return 0;
}

// Repaints the header of each window that exists, for a change in something they all show, such as
// the no-network mark.
void cloud_repaint_headers(cloud_module *m) {
  if (m == nullptr) return;
  if (m->login_wnd != nullptr && m->login_wnd->header != nullptr)
    update_widget(m->login_wnd->header);
  if (m->list_wnd != nullptr && m->list_wnd->header != nullptr) update_widget(m->list_wnd->header);
  if (m->bt_wnd != nullptr && m->bt_wnd->header != nullptr) update_widget(m->bt_wnd->header);
}

// ---- Buffering indicator
// ----------------------------------------------------------------------------

cloud_buffing_wnd *cloud_buffing_wnd_create(cloud_module *) {
  cloud_get_table();
  cloud_buffing_wnd *b = static_cast<cloud_buffing_wnd *>(calloc(1, sizeof(cloud_buffing_wnd)));
  if (b == nullptr) return nullptr;
  b->win = create_window(CLOUD_BUFFING_WND_ID, &g_table[48], 0, WIDGET_ATTR_TOP_LAYERED);
  if (b->win == nullptr) {
    free(b);
    return nullptr;
  }
  set_window_render_handler(b->win, paint_clear);
  b->anim = create_image(1, &b->win->base, &g_table[49], 0, 0);
  if (b->anim != nullptr) {
    const char *folder = get_resource_path();
    std::string gif =
        std::string(folder != nullptr ? folder : "") + "image/app_common/common_loading.gif";
    image_set_gif_support_transparent(b->anim, 1);
    image_load_from_file(b->anim, gif.c_str());
  }
  return b;
}

int32_t cloud_buffing_wnd_destroy(cloud_buffing_wnd *w) {
  if (w == nullptr) return 0;
  kill_window(w->win);
  // Nothing else frees this record, because it is not attached to the window. The window goes
  // first, while its pointer can still be read.
  free(w);
  return 0;
}

int32_t cloud_buffing_wnd_show(cloud_buffing_wnd *w, int32_t show) {
  if (w == nullptr || w->win == nullptr) return -1;
  if (show)
    show_window(w->win, 1);
  else
    set_window_visible(w->win, 0);
  if (w->anim != nullptr) set_widget_visible(w->anim, show ? 1 : 0);
  return 0;
}

// Besides reporting, this is the check by which the refresh and information buttons refuse clicks
// while an answer is awaited. No module or no indicator counts as not shown.
int32_t cloud_buffing_wnd_is_show(cloud_module *m) {
  return m != nullptr && m->buffing != nullptr && m->buffing->win != nullptr &&
                 is_widget_visible(&m->buffing->win->base)
             ? 1
             : 0;
}

// ---- Help window
// ----------------------------------------------------------------------------------

cloud_help_wnd *cloud_help_wnd_create(cloud_module *m, int32_t first_tab) {
  cloud_get_table();
  cloud_help_wnd *h = static_cast<cloud_help_wnd *>(calloc(1, sizeof(cloud_help_wnd)));
  if (h == nullptr) return nullptr;
  h->m = m;
  h->tab = first_tab >= 0 && first_tab <= 2 ? first_tab : 0;
  h->win = create_window(CLOUD_HELP_WND_ID, &g_table[51], 0, WIDGET_ATTR_TOP_LAYERED);
  if (h->win == nullptr) {
    free(h);
    return nullptr;
  }
  set_widget_data(&h->win->base, h);
  set_window_render_handler(h->win, paint_help);
  connect_event(&h->win->base, EUI_EVENT_DESTROY, nullptr, on_help_destroy, 0);
  add_widget(CLOUD_ID_RETURN, &h->win->base, g_table[2], paint_return, on_help_return, m);
  for (int i = 0; i < 3; ++i) {
    // The first tab is 67 to 145 in the table and each next one starts 78 points lower, so the
    // three touch without gaps: 67, 145 and 223.
    rect r = g_table[58];
    r.top += 78 * i;
    r.bottom += 78 * i;
    h->tabs[i] = add_widget(CLOUD_ID_HELP_TAB + i, &h->win->base, r, paint_tab, on_tab_click,
                            reinterpret_cast<void *>(intptr_t(i)));
  }
  // Needs h->tab, set above, to choose the page, and the window as its parent.
  build_help_page(h);
  show_window(h->win, 1);
  return h;
}

int32_t cloud_help_wnd_destroy(cloud_help_wnd *w) {
  if (w == nullptr) return -1;
  kill_window(w->win);
  return 0;
}

// ---- Getters -----------------------------------------------------------------------------------

window *cloud_login_window(cloud_module *m) {
  return m != nullptr && m->login_wnd != nullptr ? m->login_wnd->win : nullptr;
}
window *cloud_list_window(cloud_module *m) {
  return m != nullptr && m->list_wnd != nullptr ? m->list_wnd->win : nullptr;
}
window *cloud_bt_window(cloud_module *m) {
  return m != nullptr && m->bt_wnd != nullptr ? m->bt_wnd->win : nullptr;
}
window *cloud_help_window(cloud_module *m) {
  return m != nullptr && m->help_wnd != nullptr ? m->help_wnd->win : nullptr;
}
widget *cloud_list_view(cloud_module *m, int32_t bt) {
  cloud_list_wnd *l = m == nullptr ? nullptr : bt ? m->bt_wnd : m->list_wnd;
  return l != nullptr ? l->list : nullptr;
}
widget *cloud_panel(cloud_module *m, int32_t bt) {
  cloud_list_wnd *l = m == nullptr ? nullptr : bt ? m->bt_wnd : m->list_wnd;
  // The no-tasks panel is returned first when both panels exist; the result is null when neither
  // does.
  return l == nullptr ? nullptr : l->no_list != nullptr ? l->no_list : l->no_vip;
}
int32_t cloud_panel_page(cloud_module *m) {
  return m != nullptr && m->list_wnd != nullptr ? m->list_wnd->page : -1;
}
void cloud_account_label(const char *account, char *out, int32_t room) {
  if (out == nullptr || room <= 0) return;
  snprintf(out, size_t(room), "%s", account_text(account).c_str());
}

window *cloud_tooltip_window(void) {
  // Checks the id as well as the pointer, as drop_tooltip does, so a window that has already been
  // destroyed is not handed out.
  return g_tooltip != nullptr && is_widget_internal_id_valid(g_tooltip_id) ? g_tooltip : nullptr;
}
