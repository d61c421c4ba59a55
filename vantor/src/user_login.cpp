// The login window and the account information window.
#include "user_login.h"

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app.h"
#include "canvas/canvas.h"
#include "cloud_account.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "page_paint.h"
#include "shell/system_call.h"
#include "shell/system_event.h"
#include "timer/eui_timer.h"
#include "user.h"
#include "vzm/member/member_interface.h"
#include "vzm/vz_task_manager.h"
#include "widget/container.h"
#include "widget/edit.h"
#include "widget/simple_widgets.h"
#include "widget/widget.h"
#include "window/window.h"

using page_paint::font;
using page_paint::picture;
using page_paint::stretch;

namespace {

// Layout of the login form, filled by user_init_table. Entry 0 places the panel in the 1024 by 768
// window; the others are relative to the panel's own corner, so changing entry 0 moves the whole
// form.
rect g_user_table[USER_TABLE_SIZE];

window *g_login_window = nullptr;
// Taken together with the pointer. user_login_current_window checks it before handing the pointer
// out, so a window that is already gone is not reached through a stale pointer.
uint32_t g_login_window_id = 0;

// The account window: one at a time.
struct info_window {
  window *win = nullptr;
  // Tested with is_widget_internal_id_valid before win is used. The network registration carries
  // it too, which lets on_network tell a notification for an earlier window from one for this
  // window.
  uint32_t win_id = 0;
  widget *head = nullptr;
  // Borrowed: closing the window clears this pointer and does not free the user.
  user *u = nullptr;
};
info_window g_info;

const char kHint[] = "还没有帐号？请先在会员服务中注册一个帐号";
const char kFreeLine[] = "会员服务的每一位VIP会员都可以免费使用离线空间";
const char kSpaceLabel[] = "离线空间";
const char kSiteLine[] = "了解会员服务：";

bool pressed(widget *w) {
  return (w->attributes & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
}

eui_size size_of(widget *w) {
  eui_size s{0, 0};
  get_widget_size(w, &s);
  return s;
}

// Reaches the record from a widget inside the login window through the window's data. The result
// is null once on_login_window_destroy has cleared that data, so callers test it.
user_login_record *record_of(widget *w) {
  widget *win = w != nullptr ? get_owner_window(w) : nullptr;
  return win != nullptr ? static_cast<user_login_record *>(get_widget_data(win)) : nullptr;
}

// ---- Login window -----------------------------------------------------------------------------

int32_t render_transparent(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0x00000000u, &all);
  return 0;
}

// Paints from back to front: flat colours first, so the head bar and the form still have a
// background where a picture cannot be drawn, then the pictures, then the labels on top.
int32_t render_panel(widget *, canvas *c, const rect *) {
  const rect *t = g_user_table;
  fill_canvas(c, 0xFFF4F4F4u, &t[4]);
  fill_canvas(c, 0xFF3A3A3Au, &t[1]);
  stretch(c, picture("user_login_window", "headbar", "bg"), t[1]);
  stretch(c, picture("user_login_window", "context", "bg"), t[4]);
  stretch(c, picture("user_login_window", "context", "account_passwd_bg_left"), t[6]);
  stretch(c, picture("user_login_window", "context", "account_passwd_bg_center"), t[7]);
  stretch(c, picture("user_login_window", "context", "account_passwd_bg_right"), t[8]);
  stretch(c, picture("user_login_window", "bottom", "bg"), t[11]);
  page_paint::text(c, "14_gray_left", "Member Login", t[2]);
  page_paint::text(c, "18_black_left", "会员登录", t[3]);
  page_paint::text(c, "18_black_left", "帐号", t[9]);
  page_paint::text(c, "18_black_left", "密码", t[10]);
  page_paint::text(c, "14_gray_left", kHint, t[17]);
  return 0;
}

int32_t render_login_button(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  // When the picture cannot be drawn, the flat colour stands in and still differs between pressed
  // and released. The caption comes last, over either one.
  if (!stretch(c, picture("user_login_window", "bottom", pressed(w) ? "login_on" : "login"), all))
    fill_canvas(c, pressed(w) ? 0xFF5A9A2Au : 0xFF7BC043u, &all);
  char caption[64] = "";
  button_get_face(w, caption, sizeof caption);
  page_paint::text(c, "18_black_center", caption, all);
  return 0;
}

int32_t render_cancel_button(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  if (!stretch(c, picture("user_login_window", "headbar", pressed(w) ? "cancel_on" : "cancel"),
               all))
    fill_canvas(c, 0xFF606060u, &all);
  char caption[64] = "";
  button_get_face(w, caption, sizeof caption);
  page_paint::text(c, "16_white_center", caption, all);
  return 0;
}

// A text widget drawn in its font (kept as the widget's data).
int32_t render_text(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  char content[512] = "";
  // The buffer starts zeroed and one byte less than its size is offered, so a text of full length
  // still ends in a terminator.
  text_get_content(w, content, sizeof content - 1);
  const char *font_name = static_cast<const char *>(get_widget_data(w));
  page_paint::text(c, font_name != nullptr ? font_name : "14_black_left", content, all);
  return 0;
}

// The font name is kept as a bare pointer in the widget's data and read back by render_text at
// each drawing. Pass a string that outlives the widget, as the literals used here do.
widget *make_text(int32_t id, widget *parent, const rect &r, const char *content,
                  const char *font_name) {
  widget *t = create_text(id, parent, &r, 1, TEXT_ATTR_NO_BACKGROUND, content);
  if (t == nullptr) return nullptr;
  set_widget_data(t, const_cast<char *>(font_name));
  set_widget_render_handler(t, render_text);
  return t;
}

// Runs when the window is destroyed and settles who keeps the record. With owned_by_window set it
// is freed here; otherwise it stays with the caller, and its null win tells user_login_destroy
// that no window is left.
int32_t on_login_window_destroy(widget *w, int32_t, void *, int32_t *) {
  user_login_record *record = static_cast<user_login_record *>(get_widget_data(w));
  // Cleared before the record may be freed, so a later record_of for this window finds null
  // instead of freed memory.
  set_widget_data(w, nullptr);
  // A newer login window may have taken over the globals; they are cleared just when they still
  // name this one.
  if (g_login_window != nullptr && &g_login_window->base == w) {
    g_login_window = nullptr;
    g_login_window_id = 0;
  }
  if (record == nullptr) return 0;
  record->win = nullptr;
  record->container = record->panel = record->title = nullptr;
  record->account_edit = record->password_edit = record->err_msg = nullptr;
  if (record->owned_by_window) free(record);
  return 0;
}

// Works on a local copy of the pointer, because the destroy handler may free the record on the
// way. Callers must not touch the record afterwards unless they cleared owned_by_window first, as
// user_login_uninit does.
void destroy_login_window(user_login_record *record) {
  if (record == nullptr || record->win == nullptr) return;
  window *w = record->win;
  close_window(w);
  destroy_window(w);
}

// Login button or the password's Return key.
void ui_login_respone(user_login_record *record) {
  if (record == nullptr || record->win == nullptr) return;
  char account[256] = "", password[256] = "";
  edit_get_content(record->account_edit, account, 255);
  edit_get_content(record->password_edit, password, 255);
  // An empty account also passes empty strings on as the account and its md5; an empty password
  // alone leaves both as they were.
  if (account[0] == '\0') {
    cloud_update_account_to_vzm("");
    cloud_update_md5_to_vzm("");
  }
  // With either field empty the window stays open, shows the message and starts no login.
  if (account[0] == '\0' || password[0] == '\0') {
    text_set_content(record->err_msg, USER_LOGIN_EMPTY_TEXT);
    update_widget(record->err_msg);
    // explicit_bzero is used because a plain memset of a buffer that is about to go out of scope
    // may be optimised away. Both ways out after the password was read wipe it.
    explicit_bzero(password, sizeof password);
    return;
  }
  // Copied out of the record now, since the record may be gone by the time user_login needs the
  // user.
  user *u = record->u;
  user_set_account(u, account);
  user_set_password(u, password);
  explicit_bzero(password, sizeof password);
  destroy_login_window(record);  // frees the record
  user_login(u);
}

int32_t on_login_click(widget *b, int32_t, void *, int32_t *) {
  ui_login_respone(record_of(b));
  return 0;
}

int32_t on_password_return(widget *edit) {
  ui_login_respone(record_of(edit));
  return 0;
}

int32_t on_cancel_click(widget *b, int32_t, void *, int32_t *) {
  user_login_record *record = record_of(b);
  if (record == nullptr || record->win == nullptr) return 0;
  // Cancelling takes two steps: the animation starts now, and on_login_timer destroys the window
  // when the timer fires. Destroying it here would leave the animation nothing to run on.
  add_timer(&record->win->base, USER_LOGIN_CANCEL_TIMER, 1000);
  set_widget_animation(&record->win->base, 5, 0.6, 0);
  return 0;
}

int32_t on_login_timer(widget *w, int32_t, void *param, int32_t *) {
  // The event's param carries the timer's id, so other timers of the window pass through
  // untouched.
  if (int32_t(reinterpret_cast<intptr_t>(param)) != USER_LOGIN_CANCEL_TIMER) return 0;
  remove_timer(w, USER_LOGIN_CANCEL_TIMER);
  user_login_record *record = static_cast<user_login_record *>(get_widget_data(w));
  if (record == nullptr) return 0;
  // The reset needs record->u, so it must come before the destruction that can free the record.
  user_login_reset(record->u);
  destroy_login_window(record);
  return 0;
}

// ---- Account information window ---------------------------------------------------------------

const rect kPictureFrame{212, 66, 350, 176};
// Relative to the body widget, which starts 68 below the window's top: the bar appears at 300 to
// 322 in the window.
const rect kUsageBar{330, 232, 730, 254};

// Builds the bar from a left cap 6 wide, a used stretch, a free stretch and a right cap 6 wide. In
// kUsageBar the caps leave 388 of 400 points: with 25 of 100 units used, used_len is 97, so the
// blue middle runs from 336 to 433 and the black one from 433 to 724.
void draw_usage_bar(canvas *c, const rect &bar) {
  uint64_t total = cloud_user_get_total_space();
  uint64_t available = cloud_user_get_available_space();
  // More available than total counts as nothing used; the bare unsigned subtraction would wrap
  // round to a huge number.
  uint64_t used = total > available ? total - available : 0;
  int32_t width = bar.right - bar.left;
  int32_t inner = width - 12;
  // A total of 0 gives length 0 without dividing, and the ratio never goes above 1.0.
  int32_t used_len =
      total > 0 ? int32_t((used >= total ? 1.0 : double(used) / double(total)) * inner) : 0;
  int32_t limit = bar.right - 6;
  rect left{bar.left, bar.top, bar.left + 6, bar.bottom};
  if (!stretch(c, picture("user_login_window", "blue", "left"), left))
    fill_canvas(c, 0xFF2F7FD8u, &left);
  int32_t x = bar.left + 6;
  rect used_part{x, bar.top, std::min(x + used_len, limit), bar.bottom};
  // An empty stretch is skipped: with nothing used there is no blue middle, and a full bar has no
  // black one.
  if (used_part.right > used_part.left &&
      !stretch(c, picture("user_login_window", "blue", "middle"), used_part))
    fill_canvas(c, 0xFF2F7FD8u, &used_part);
  rect free_part{used_part.right, bar.top, limit, bar.bottom};
  if (free_part.right > free_part.left &&
      !stretch(c, picture("user_login_window", "black", "middle"), free_part))
    fill_canvas(c, 0xFF303030u, &free_part);
  rect right{limit, bar.top, bar.right, bar.bottom};
  // The left cap is blue even at zero use; the right cap turns blue once the whole space is used.
  bool full = total > 0 && used >= total;
  if (!stretch(c, picture("user_login_window", full ? "blue" : "black", "right"), right))
    fill_canvas(c, full ? 0xFF2F7FD8u : 0xFF303030u, &right);
  char used_text[32], total_text[32], line[80];
  user_information_get_filesize_string(used, used_text, sizeof used_text);
  user_information_get_filesize_string(total, total_text, sizeof total_text);
  snprintf(line, sizeof line, "%s/%s", used_text, total_text);
  page_paint::text(c, "14_black_center", line, bar);
}

int32_t render_info_window(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0xFFE7E7E7u, &all);
  // The band is 1,224 points wide from x -100; the window shows its part from 0 to its right edge.
  stretch(c, picture("user_login_window", "information", "bg"), rect{-100, 115, 1124, 422});
  return 0;
}

int32_t render_info_head(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0xFFF0F0F0u, &all);
  page_paint::text(c, "18_black_left_bold", "账户信息", rect{70, 18, 400, 49});
  rect line{0, s.height - 2, s.width, s.height};
  if (!stretch(c, picture("common", "cutline"), line)) fill_canvas(c, 0xFFC8C8C8u, &line);
  return 0;
}

int32_t render_info_body(widget *, canvas *c, const rect *) {
  // Null after on_info_destroy has reset g_info; there is no member to draw then.
  user *u = g_info.u;
  if (u == nullptr) return 0;
  if (!stretch(c, picture("user_login_window", "headicon", "bg"), kPictureFrame))
    fill_canvas(c, 0xFFFFFFFFu, &kPictureFrame);
  // A square of 100 by 100 points set 4 inside the frame: 216, 70 to 316, 170.
  rect face{kPictureFrame.left + 4, kPictureFrame.top + 4, kPictureFrame.left + 104,
            kPictureFrame.top + 104};
  canvas *pic = user_get_pic_canvas(u);
  // Without a loaded picture, or when it cannot be drawn, the stock picture takes its place.
  if (pic == nullptr || !stretch(c, pic, face, BLEND_MODE_COPY))
    stretch(c, picture("user_login_window", "headicon", "prev"), face);
  page_paint::text(c, "16_gray_left", "会员昵称", rect{380, 70, 470, 92});
  const char *account = user_get_account(u);
  page_paint::text(c, "16_black_left", account != nullptr ? account : "", rect{480, 70, 900, 92});
  const char *expiry = user_get_expire_date(u);
  if (user_account_is_vip(u) && expiry != nullptr && expiry[0] != '\0') {
    std::string e(expiry);
    // Cuts the expiry text by position, so "12345678" is shown as 1234-56-78. A text that is too
    // short gives empty parts; the length test is needed because substr throws for a start beyond
    // the end.
    auto part = [&](size_t from, size_t n) { return from < e.size() ? e.substr(from, n) : ""; };
    char line[128];
    snprintf(line, sizeof line, "会员有效期期限 %s-%s-%s", part(0, 4).c_str(), part(4, 2).c_str(),
             part(6, 2).c_str());
    page_paint::text(c, "16_gray_left", line, rect{380, 104, 900, 126});
  }
  page_paint::text(c, "16_gray_left", "等      级", rect{380, 140, 470, 162});
  const char *level =
      user_information_level_picture(user_account_is_vip(u), user_get_account_vip_rank(u));
  // Null for a rank without a picture: the label then stands alone.
  if (level != nullptr) {
    rect at{480, 138, 570, 164};
    if (!stretch(c, picture("user_login_window", "vip", level), at))
      fill_canvas(c, 0xFFE0A020u, &at);
  }
  // The space row is left out until the cloud side reports the VIP figures as ready, so no bar is
  // drawn from missing numbers.
  if (cloud_user_vip_info_ready()) {
    page_paint::text(c, "16_gray_left", kSpaceLabel, rect{212, 232, 320, 254});
    draw_usage_bar(c, kUsageBar);
  }
  page_paint::text(c, "14_black_left", kFreeLine, rect{212, 310, 900, 330});
  return 0;
}

// Shared by the back and logout buttons. Pressed wins over enabled, and enabled over disabled; the
// fallback colour is the same for all three states, so without pictures they look alike.
int32_t render_face_button(widget *w, canvas *c, const char *group, const char *font_name,
                           uint32_t fallback) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  const char *state = pressed(w) ? "hover" : is_widget_enable(w) ? "normal" : "disable";
  if (group != nullptr && !stretch(c, picture("user_login_window", group, state), all))
    fill_canvas(c, fallback, &all);
  char caption[64] = "";
  button_get_face(w, caption, sizeof caption);
  page_paint::text(c, font_name, caption, all);
  return 0;
}

int32_t render_back(widget *w, canvas *c, const rect *) {
  return render_face_button(w, c, "return", "16_black_center", 0xFFB0B0B0u);
}
int32_t render_logout(widget *w, canvas *c, const rect *) {
  return render_face_button(w, c, "logout", "16_black_center", 0xFFD0D0D0u);
}
int32_t render_site(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  // This caption is a label plus a web address, hence a larger buffer than the 64 bytes of the
  // other buttons.
  char caption[512] = "";
  button_get_face(w, caption, sizeof caption);
  page_paint::text(c, "14_blue_left", caption, rect{0, 0, s.width, s.height});
  return 0;
}

void close_info_window(void) {
  // Does nothing when no window is open, so user_login_close_windows can call it without asking
  // first. The pointer is copied because on_info_destroy resets g_info while the window is being
  // destroyed.
  if (g_info.win == nullptr || !is_widget_internal_id_valid(g_info.win_id)) return;
  window *w = g_info.win;
  close_window(w);
  destroy_window(w);
}

int32_t on_info_back(widget *, int32_t, void *, int32_t *) {
  close_info_window();
  return 0;
}

int32_t on_info_logout(widget *, int32_t, void *, int32_t *) {
  // Kept locally, since closing the window clears g_info.u.
  user *u = g_info.u;
  user_ui_logout(u);
  // The cached picture belongs to the member who leaves. It must be unset in the user as well as
  // destroyed: user_show_information loads a new one just while the user's canvas is null.
  if (u != nullptr && user_get_pic_canvas(u) != nullptr) {
    destroy_canvas(user_get_pic_canvas(u));
    user_set_pic_canvas(u, nullptr);
  }
  close_info_window();
  return 0;
}

int32_t on_site_click(widget *, int32_t, void *, int32_t *) {
  char url[256] = "";
  // Read again at the click, so the current setting is opened even if it changed after the caption
  // was built.
  vzm_settings_get_str_item(USER_INFO_SITE_KEY, url);
  if (url[0] != '\0') system_call_open_url_in_browser(url);
  return 0;
}

// Brings the notice in line with the given state. It is looked up by id, created if missing and
// destroyed if present, so repeated calls with the same state change nothing.
void set_offline_notice(bool offline) {
  if (g_info.head == nullptr) return;
  widget *notice = get_sub_widget_by_id(g_info.head, USER_INFO_OFFLINE_ID);
  if (offline && notice == nullptr) {
    rect r{770, 18, 864, 43};
    widget *image = create_image(USER_INFO_OFFLINE_ID, g_info.head, &r, 1, 0);
    if (image != nullptr) {
      set_widget_render_handler(image, [](widget *w, canvas *c, const rect *) -> int32_t {
        eui_size s = size_of(w);
        rect all{0, 0, s.width, s.height};
        if (!stretch(c, picture("common", "offline"), all)) fill_canvas(c, 0xFFD04040u, &all);
        return 0;
      });
      update_widget(image);
    }
  } else if (!offline && notice != nullptr) {
    destroy_widget(notice);
    // Redrawing the head paints over the place the notice occupied.
    update_widget(g_info.head);
  }
}

int32_t on_network(system_event_param *p) {
  if (p == nullptr || g_info.win == nullptr || uint32_t(p->_user_data) != g_info.win_id ||
      !is_widget_internal_id_valid(g_info.win_id))
    return 0;
  // A _value2 of 0 puts the notice up; other values take it down.
  set_offline_notice(p->_value2 == 0);
  return 0;
}

int32_t on_info_destroy(widget *w, int32_t, void *, int32_t *) {
  // The network callback is unregistered here rather than in the buttons' handlers, so it goes
  // whichever way the window is closed.
  if (g_info.win != nullptr && &g_info.win->base == w) {
    system_event *hub = nullptr;
    if (app_module_get_system_event(&hub) == 0) system_event_unregister_network(hub, on_network);
    g_info = info_window{};
  }
  return 0;
}

}  // namespace

// ---- Table and texts ----------------------------------------------------------------------------

int32_t user_init_table(void) {
  // The indices are used as bare numbers, so the order must stay. render_panel draws entries 1 to
  // 4, 6 to 11 and 17; user_login_init places the panel with 0, the title with 5 and the other
  // widgets with 12 to 16.
  const rect rows[USER_TABLE_SIZE] = {
      {201, 215, 824, 570}, {0, 0, 612, 98},      {50, 30, 160, 65},    {50, 60, 160, 90},
      {0, 98, 612, 300},    {85, 105, 535, 125},  {75, 125, 195, 218},  {196, 125, 527, 218},
      {527, 125, 535, 218}, {130, 131, 195, 174}, {130, 169, 195, 212}, {0, 300, 612, 355},
      {492, 48, 555, 84},   {203, 133, 527, 166}, {203, 177, 527, 210}, {85, 228, 535, 248},
      {125, 250, 245, 290}, {260, 250, 505, 290}};
  for (int i = 0; i < USER_TABLE_SIZE; ++i) g_user_table[i] = rows[i];
  return 0;
}

const rect *user_get_table(void) {
  // A right edge of 0 marks a table that is still empty: once filled, entry 0 has 824 there.
  if (g_user_table[0].right == 0) user_init_table();
  return g_user_table;
}

const char *get_member_error_info(int32_t code) {
  // Several codes share one text, and a code without a case gets the connection text. That would
  // include 0, so user_login_init asks for words just when the code is not 0.
  switch (code) {
    case 2:
    case 3:
      return "帐号或密码错误";
    case 7:
      return "帐号已锁定";
    case 300:
      return "该帐号已经存在!";
    case 401:
      return "协议解析失败!";
    case 411:
      return "密码格式错误!";
    case 1011:
    case 20011:
    case 20012:
      return "用户名必须(且只能)由字母和数字组成!";
    case 20010:
      return "用户名长度必须在6-16以内!";
    case -101:
      return "初始化失败";
    case -102:
      return "帐号未登录";
    case -106:
      return "本次操作不允许";
    case -107:
      return "帐号在另一地点登录,您将被迫下线!";
    case -108:
      return "网络连接超时,请重新登录";
    default:
      return "连接服务器失败";
  }
}

// ---- Login window -----------------------------------------------------------------------------

int32_t user_login_create(user_login_record **out) {
  // calloc leaves the pointers null and owned_by_window at 0, so the record is the caller's until
  // user_login_init has made a window.
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *out = static_cast<user_login_record *>(calloc(1, sizeof(user_login_record)));
  return *out != nullptr ? 0 : QV_ERR_OUT_OF_MEMORY;
}

int32_t user_login_init(user_login_record *record, user *u, widget *owner, int32_t errcode,
                        const char *title) {
  if (record == nullptr || u == nullptr) return -1;
  user_get_table();
  const rect *t = g_user_table;
  // Without an owner the user's owner id stays as it was.
  if (owner != nullptr) {
    user_set_owner_id(u, owner);
    record->owner = owner;
  }
  record->u = u;
  rect all{0, 0, 1024, 768};
  window *win = create_window(USER_LOGIN_WINDOW_ID, &all, 0, WIDGET_ATTR_TOP_LAYERED);
  if (win == nullptr) return -1;
  record->win = win;
  set_widget_data(&win->base, record);
  // From here the record goes with the window, whether a login, a cancel or
  // user_login_close_windows ends it. user_login_uninit takes it back before destroying the
  // window.
  record->owned_by_window = 1;
  set_window_render_handler(win, render_transparent);
  connect_event(&win->base, EUI_EVENT_DESTROY, nullptr, on_login_window_destroy, 0);
  connect_event(&win->base, EUI_EVENT_TIMER, nullptr, on_login_timer, 0);
  set_widget_animation(&win->base, 6, 0.6, 0);
  record->container = create_container(USER_LOGIN_CONTAINER_ID, &win->base, &all, 0, 1);
  // If the container cannot be created, the panel sits directly on the window; the form still
  // shows, without the keyboard notification and the content offset.
  widget *holder = record->container != nullptr ? record->container : &win->base;
  if (record->container != nullptr) {
    container_register_keyboard_notify(record->container);
    set_widget_render_handler(record->container, render_transparent);
  }
  record->panel = create_widget(USER_LOGIN_PANEL_ID, holder, &t[0], 1, 0, WIDGET_TYPE_PLAIN);
  if (record->panel == nullptr) {
    destroy_window(win);
    return -1;
  }
  set_widget_render_handler(record->panel, render_panel);
  widget *cancel = create_button(USER_LOGIN_CANCEL_ID, record->panel, &t[12], 1, 0, "取消");
  if (cancel != nullptr) {
    set_widget_render_handler(cancel, render_cancel_button);
    connect_event(cancel, EUI_EVENT_CLICK, nullptr, on_cancel_click, 0);
  }
  record->title = make_text(USER_LOGIN_TITLE_ID, record->panel, t[5], title != nullptr ? title : "",
                            "14_black_left");
  record->account_edit =
      create_edit(USER_LOGIN_ACCOUNT_ID, record->panel, &t[13], 1, 0, user_get_account(u));
  record->password_edit = create_edit(USER_LOGIN_PASSWORD_ID, record->panel, &t[14], 1,
                                      EDIT_ATTR_PASSWORD_MASK, user_get_password(u));
  edit_set_keyborad_return_type(record->account_edit, 3);
  edit_set_keyborad_return_type(record->password_edit, 3);
  // Return in the password field submits the form just as the button does; the account field gets
  // no such handler.
  edit_set_return_handler(record->password_edit, on_password_return);
  // Created even for code 0, with an empty text, because ui_login_respone later writes its own
  // message into it.
  record->err_msg = make_text(USER_LOGIN_ERROR_ID, record->panel, t[15],
                              errcode != 0 ? get_member_error_info(errcode) : "", "14_red_left");
  widget *login = create_button(USER_LOGIN_BUTTON_ID, record->panel, &t[16], 1, 0, "登录");
  if (login != nullptr) {
    set_widget_render_handler(login, render_login_button);
    connect_event(login, EUI_EVENT_CLICK, nullptr, on_login_click, 0);
  }
  if (record->container != nullptr) {
    eui_point origin{0, 0};
    set_container_content_offset(record->container, &origin, 0);
  }
  // A login window opened later replaces this one in the globals, which is why the destroy handler
  // compares before it clears them.
  g_login_window = win;
  g_login_window_id = get_widget_internal_id(&win->base);
  show_modal_window_ex(win);
  return 0;
}

int32_t user_login_uninit(user_login_record *record) {
  if (record == nullptr) return -1;
  user_login_reset(record->u);
  // Must come before the destruction; with the flag still set, the destroy handler would free a
  // record the caller goes on holding.
  record->owned_by_window = 0;
  destroy_login_window(record);
  return 0;
}

int32_t user_login_destroy(user_login_record *record) {
  if (record == nullptr) return -1;
  if (record->win != nullptr) {
    // Still shown: the window keeps it and frees it when it goes.
    record->owned_by_window = 1;
    return 0;
  }
  free(record);
  return 0;
}

window *user_login_get_login_wnd(user_login_record *record) {
  return record != nullptr ? record->win : nullptr;
}
user *user_login_get_user_handle(user_login_record *record) {
  return record != nullptr ? record->u : nullptr;
}
widget *user_login_get_account_edit(user_login_record *record) {
  return record != nullptr ? record->account_edit : nullptr;
}
widget *user_login_get_passwd_edit(user_login_record *record) {
  return record != nullptr ? record->password_edit : nullptr;
}
widget *user_login_get_err_msg_widget(user_login_record *record) {
  return record != nullptr ? record->err_msg : nullptr;
}

window *user_login_current_window(void) {
  if (g_login_window != nullptr && !is_widget_internal_id_valid(g_login_window_id))
    g_login_window = nullptr;
  return g_login_window;
}

// ---- Account information window ---------------------------------------------------------------

const char *user_information_level_picture(int32_t vip_flag, int32_t vip_rank) {
  static const char *const names[] = {"zero", "one", "two", "three", "four", "five", "six"};
  if (vip_flag == 0) return "not_yet";
  // The rank is an index into names, so the range test also guards the array: rank 3 gives
  // "three", rank 7 gives null.
  return vip_rank >= 0 && vip_rank <= 6 ? names[vip_rank] : nullptr;
}

void user_information_get_filesize_string(uint64_t size, char *out, size_t room) {
  if (out == nullptr || room == 0) return;
  const uint64_t gib = 1ull << 30, mib = 1ull << 20, kib = 1ull << 10;
  uint64_t unit = 1;
  const char *name = "B";
  // The comparisons are strict, so exactly one unit stays in the smaller one: 1,073,741,824 bytes
  // give "1024MB".
  if (size > gib) {
    unit = gib;
    name = "GB";
  } else if (size > mib) {
    unit = mib;
    name = "MB";
  } else if (size > kib) {
    unit = kib;
    name = "KB";
  }
  uint64_t whole = size / unit;
  // Cut off, not rounded. 1,610,612,736 bytes leave 536,870,912 above 1 GB; times 10 and divided
  // by the unit that is 5, so "1.5GB". The remainder is below 2^30, so the product fits easily in
  // 64 bits.
  uint64_t decimal = (size % unit) * 10 / unit;
  if (decimal != 0)
    snprintf(out, room, "%llu.%llu%s", static_cast<unsigned long long>(whole),
             static_cast<unsigned long long>(decimal), name);
  else
    snprintf(out, room, "%llu%s", static_cast<unsigned long long>(whole), name);
}

int32_t user_show_information(user *u, void *) {
  if (u == nullptr) return -1;
  // An open window is kept and counts as success, even when u is a different user.
  if (g_info.win != nullptr && is_widget_internal_id_valid(g_info.win_id)) return 0;
  g_info = info_window{};
  rect all{0, 0, 1024, 768};
  window *win = create_window(USER_INFO_WINDOW_ID, &all, 0, WIDGET_ATTR_TOP_LAYERED);
  if (win == nullptr) return -1;
  // g_info is filled before handlers and children are added, because the body's drawing, the
  // network callback and the destroy handler work from it.
  g_info.win = win;
  g_info.win_id = get_widget_internal_id(&win->base);
  g_info.u = u;
  set_window_render_handler(win, render_info_window);
  connect_event(&win->base, EUI_EVENT_DESTROY, nullptr, on_info_destroy, 0);
  // The member's picture, loaded once and kept in the user.
  if (user_get_pic_canvas(u) == nullptr) {
    const char *path = vzm_member_get_picture();
    // Without a path, or when loading fails, the user's canvas stays null: the body shows the
    // stock picture and the next opening tries again.
    if (path != nullptr && path[0] != '\0') {
      canvas *pic = create_canvas_from_file(path, int32_t(strlen(path)), CANVAS_FLAG_BLEND_SOURCE);
      if (pic != nullptr) user_set_pic_canvas(u, pic);
    }
  }
  rect head_rect{0, 0, 1024, 68};
  g_info.head = create_widget(USER_INFO_HEAD_ID, &win->base, &head_rect, 1, 0, WIDGET_TYPE_PLAIN);
  if (g_info.head != nullptr) {
    set_widget_render_handler(g_info.head, render_info_head);
    rect back{7, 18, 56, 49};
    widget *b = create_button(USER_INFO_BACK_ID, g_info.head, &back, 1, 0, "");
    if (b != nullptr) {
      set_widget_render_handler(b, render_back);
      connect_event(b, EUI_EVENT_CLICK, nullptr, on_info_back, 0);
    }
  }
  rect body_rect{0, 68, 1024, 768};
  widget *body = create_widget(USER_INFO_BODY_ID, &win->base, &body_rect, 1, 0, WIDGET_TYPE_PLAIN);
  if (body != nullptr) {
    set_widget_render_handler(body, render_info_body);
    char url[256] = "";
    vzm_settings_get_str_item(USER_INFO_SITE_KEY, url);
    if (url[0] != '\0') {
      rect line{212, 280, 900, 300};
      std::string caption = std::string(kSiteLine) + url;
      widget *site = create_button(USER_INFO_SITE_ID, body, &line, 1, 0, caption.c_str());
      if (site != nullptr) {
        set_widget_render_handler(site, render_site);
        connect_event(site, EUI_EVENT_CLICK, nullptr, on_site_click, 0);
      }
    }
    rect logout{200, 370, 320, 410};
    widget *l = create_button(USER_INFO_LOGOUT_ID, body, &logout, 1, 0, "注  销");
    if (l != nullptr) {
      set_widget_render_handler(l, render_logout);
      connect_event(l, EUI_EVENT_CLICK, nullptr, on_info_logout, 0);
    }
  }
  system_event *hub = nullptr;
  if (app_module_get_system_event(&hub) == 0)
    system_event_register_network(hub, on_network, intptr_t(g_info.win_id));
  // The state at opening is asked for directly; on_network then follows the notifications that
  // come after it.
  if (system_call_get_current_network_status() == 0) set_offline_notice(true);
  show_modal_window_ex(win);
  return 0;
}

void user_login_close_windows(void) {
  close_info_window();
  // This call also drops a stale pointer, so g_login_window can be used directly below.
  if (user_login_current_window() != nullptr) {
    window *w = g_login_window;
    close_window(w);
    destroy_window(w);
  }
}

window *user_information_window(void) {
  if (g_info.win != nullptr && !is_widget_internal_id_valid(g_info.win_id)) g_info = info_window{};
  return g_info.win;
}
