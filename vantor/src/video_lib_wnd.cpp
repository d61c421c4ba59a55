// The LAN video library's windows and module 5's calls. The module's events (found, finished,
// checks, lists) are handled by video_lib.cpp first; a handler of this file connected after
// them brings the open window up to date. Window changes asked for from inside a tap (the host
// window giving way to a file list, the player taking over) are posted and run after the tap.
#include "video_lib_wnd.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "app.h"
#include "app_main_wnd.h"
#include "canvas/canvas.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "graphic/bitmap/blend.h"
#include "graphic/text/textenv.h"
#include "interface/linux/resource_path.h"
#include "local_library.h"
#include "msg_wnd.h"
#include "player.h"
#include "resourcemanager/resource_manager.h"
#include "shell/app_module_scheduler.h"
#include "shell/system_call.h"
#include "shell/system_event.h"
#include "timer/eui_timer.h"
#include "ui_resource.h"
#include "video_lib.h"
#include "vzm/vz_task_manager.h"
#include "widget/container.h"
#include "widget/edit.h"
#include "widget/simple_widgets.h"
#include "widget/widget.h"
#include "window/window.h"

namespace {

// Posted to the module's event window: work that must not run inside the tap that asked for it.
constexpr int32_t kEventDeferred = 5990;
// The size of render_label's buffer, terminator included; a longer text is drawn cut.
constexpr int32_t kMaxCellText = 1100;

// Actions that close or cover the window whose tap asked for them. on_deferred carries them out
// once the event queue reaches them.
enum deferred_kind {
  kOpenFilelist = 1,  // the host window gives way to the remembered PC's file list
  kPlay,              // the operation window's "在线播放"
  kDownload,          // the operation window's "下载"
  kShowLocal,         // the result window's "查看本地"
};
// Holds a serial and an index rather than pointers, because the PC or its files may be gone by the
// time on_deferred runs; its lookups then give null and nothing happens.
struct deferred {
  deferred_kind kind;
  uint32_t serial;  // the PC
  size_t file;      // index in its files
};

// The panel and dialog windows cover the whole of kScreen. kPanel and kDialog are the boxes
// painted inside them, and their labels and buttons are placed from the box's left and top.
const rect kScreen{0, 0, 1024, 768};
const rect kPanel{223, 175, 835, 535};
const rect kDialog{206, 221, 818, 546};

// The windows this file has open and the widgets it must reach again. A null window pointer means
// closed. The close functions clear the pointer before they destroy the window, so a handler that
// runs during the destruction already finds it closed. Widget pointers belong to their window and
// are of no use after it.
struct screens {
  window *host = nullptr;
  widget *list = nullptr;
  widget *status = nullptr;
  widget *loading = nullptr;
  widget *refresh = nullptr;
  widget *add = nullptr;
  widget *notice = nullptr;  // "使用USB直接传输", shown for a while after a search found nothing
  window *panel = nullptr;  // connect or add window
  int32_t panel_is_add = 0;
  uint32_t panel_serial = 0;
  widget *panel_edit = nullptr;
  widget *panel_notice = nullptr;
  std::string notice_text;
  window *filelist = nullptr;
  widget *files = nullptr;
  widget *filelist_refresh = nullptr;
  // File cells that exist now. Their ids run without a gap from VIDEO_LIB_FILE_CELL_ID, and cell i
  // shows file i.
  size_t cells_made = 0;
  std::map<std::string, canvas *> posters;  // loaded posters by poster file name, 100 x 75
  window *dialog = nullptr;
  std::string dialog_text;
  uint64_t bar_total = 0, bar_used = 0, bar_file = 0;  // the operation window's disk bar
  size_t dialog_file = 0;
  // This and lan_notice belong to the main window, which hands them over through
  // hook_set_video_btn; nothing here destroys them.
  widget *lan_button = nullptr;
  widget *lan_notice = nullptr;
  window *help = nullptr;
  // -1 while the help window is closed, so code that uses it as an index must check its range.
  int32_t help_topic = -1;
  window *tooltip = nullptr;
  std::string tooltip_text;
  int32_t cell_press_y = 0;  // where the last press on a file cell was, in the cell
};
screens g;

video_lib *lib_now() {
  return video_lib_get_instance();
}
// Cells and posted actions keep a PC's serial. When the PC has left the list they get null here
// instead of a stale pointer, and the callers treat null as nothing to do.
video_host_info *host_by_serial(video_lib *lib, uint32_t serial) {
  if (lib == nullptr) return nullptr;
  for (video_host_info *h : lib->hosts)
    if (h->serial == serial) return h;
  return nullptr;
}
app_module_scheduler *scheduler() {
  app_module_scheduler *s = nullptr;
  return app_module_get_module_scheduler(&s) == 0 ? s : nullptr;
}

// ---- Painting

textenv *font(const char *name) {
  // The type is checked before the cast, so a resource of another kind under this name gives null.
  // draw_text then leaves the text out.
  resource *res = get_resource2("fonts", name);
  int32_t type = 0;
  void *env = res != nullptr ? get_resouece_data(res, &type) : nullptr;
  return type == RESOURCE_TYPE_TEXTENV ? static_cast<textenv *>(env) : nullptr;
}
void draw_text(canvas *c, const char *font_name, const char *text, const rect &at) {
  if (textenv *env = font(font_name))
    draw_single_line_text(c, env, text, int32_t(strlen(text)), &at, 0);
}
// Painting uses the widget's own coordinates, so its area starts at 0, 0 wherever it lies on the
// screen.
rect client_of(widget *w) {
  eui_size size{0, 0};
  get_widget_size(w, &size);
  return rect{0, 0, size.width, size.height};
}
void fill(canvas *c, uint32_t colour, rect r) {
  fill_canvas(c, colour, &r);
}

// The picture stretched over the rectangle by its alpha; false when there is no such picture.
bool draw_picture(canvas *c, canvas *pic, const rect &at) {
  if (pic == nullptr || pic->bmp == nullptr) return false;
  const int32_t width = at.right - at.left, height = at.bottom - at.top;
  // The result only says whether a picture exists. An empty area, or a stretch that fails below,
  // still returns true, so callers do not paint their plain fill in its place.
  if (width <= 0 || height <= 0) return true;
  rect source{0, 0, width, height};
  // A picture of the right size is blended directly, which saves the temporary stretched copy.
  if (width == pic->bmp->width && height == pic->bmp->height) {
    blend_canvas(c, pic, &at, &source, 255, BLEND_MODE_SRC_ALPHA_CHANNEL);
    return true;
  }
  canvas *scaled = stretch_canvas(pic, width, height);
  if (scaled == nullptr) return true;
  blend_canvas(c, scaled, &at, &source, 255, BLEND_MODE_SRC_ALPHA_CHANNEL);
  destroy_canvas(scaled);
  return true;
}
// The picture, or a plain fill where it is missing.
void picture_or_fill(canvas *c, canvas *pic, const rect &at, uint32_t colour) {
  if (!draw_picture(c, pic, at)) fill(c, colour, at);
}

// The windows' picture groups, loaded while a window that draws them is open.
constexpr char kHostGroup[] = "video_lib_host";
constexpr char kFilelistGroup[] = "video_lib_filelist_wnd";
// While a group is registered get_resource1 finds it and the file is not read again, so a window
// can call this each time it opens. The close functions release the groups, hence the call must
// come before the window's first paint.
void load_group(const char *group, const char *file) {
  const char *folder = get_resource_path();
  if (folder == nullptr || get_resource1(group) != nullptr) return;
  load_resource_from_xmlfile((std::string(folder) + file).c_str());
}
canvas *host_picture(const char *a, const char *b = nullptr, const char *c = nullptr) {
  return ui_res::picture(kHostGroup, a, b, c);
}
canvas *filelist_picture(const char *a, const char *b = nullptr, const char *c = nullptr) {
  return ui_res::picture(kFilelistGroup, a, b, c);
}

// A text widget drawn in a font; data is the font's name (a static text).
int32_t render_label(widget *w, canvas *c, const rect *) {
  const char *font_name = static_cast<const char *>(get_widget_data(w));
  char text[kMaxCellText];
  // The length is forced into 0 to 1099 before it is used as an index, so the terminator lands
  // inside text whatever length the widget reports. A failed read draws an empty text.
  int32_t n = text_get_content(w, text, sizeof text - 1) == 0 ? text_get_content_leng(w) : 0;
  if (n < 0) n = 0;
  if (n > int32_t(sizeof text) - 1) n = int32_t(sizeof text) - 1;
  text[n] = '\0';
  if (font_name != nullptr) draw_text(c, font_name, text, client_of(w));
  return 0;
}
// font_name is kept as a pointer in the widget's data, not copied, so it must outlive the label;
// the callers pass string literals.
widget *add_label(widget *parent, int32_t id, rect r, const char *text, const char *font_name) {
  widget *t = create_text(id, parent, &r, 1, TEXT_ATTR_NO_BACKGROUND, text);
  if (t == nullptr) return nullptr;
  set_widget_data(t, const_cast<char *>(font_name));
  set_widget_render_handler(t, render_label);
  return t;
}
// Takes null, so callers need not check a label that could not be created.
void set_label(widget *t, const char *text) {
  if (t == nullptr) return;
  text_set_content(t, text);
  update_widget(t);
}

// A button: its picture faces when the window's group has them ("normal", the pressed face and
// "disable", under group > key [> sub]), else a plain face in its colour (grey when disabled,
// darker while pressed); the caption in the look's font (none for buttons whose picture says it).
struct button_look {
  uint32_t colour;
  const char *font;
  const char *group;
  const char *key;
  const char *sub;           // one level more below key, or null
  const char *pressed_face;  // "down" or "hover"
  // Null keeps font in use while the button is disabled.
  const char *disabled_font;
};
canvas *button_face(const button_look *look, const char *state) {
  if (look->group == nullptr) return nullptr;
  return look->sub != nullptr ? ui_res::picture(look->group, look->key, look->sub, state)
                              : ui_res::picture(look->group, look->key, state);
}
int32_t render_button(widget *w, canvas *c, const rect *) {
  const button_look *look = static_cast<const button_look *>(get_widget_data(w));
  if (look == nullptr) return 0;
  rect all = client_of(w);
  bool pressed = (w->attributes & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
  bool enabled = is_widget_enable(w) != 0;
  const char *state = !enabled ? "disable" : pressed ? look->pressed_face : "normal";
  canvas *pic = button_face(look, state);
  // A look without a "disable" picture falls back to its normal one; the grey fill is left for
  // buttons that have no picture at all.
  if (pic == nullptr && !enabled) pic = button_face(look, "normal");
  if (!draw_picture(c, pic, all)) {
    uint32_t colour = !enabled ? 0xFFB4B4B4u : pressed ? 0xFF505050u : look->colour;
    fill(c, colour, all);
  }
  char caption[256] = "";
  button_get_face(w, caption, sizeof caption);
  const bool has_picture = pic != nullptr;
  const char *font_name =
      !enabled && look->disabled_font != nullptr ? look->disabled_font : look->font;
  // Without its picture, every button writes its caption.
  if (font_name == nullptr && !has_picture) font_name = "16_white_center";
  if (font_name != nullptr) draw_text(c, font_name, caption, all);
  return 0;
}
// look is stored by pointer and read at each paint, so it must live as long as the button; the
// looks below are constants for that reason. on_click may be null for a button without an action.
// Returns null when the widget cannot be made.
widget *add_button(widget *parent, int32_t id, rect r, const char *caption, const button_look *look,
                   event_handler on_click) {
  widget *b = create_button(id, parent, &r, 1, 0, caption);
  if (b == nullptr) return nullptr;
  set_widget_data(b, const_cast<button_look *>(look));
  set_widget_render_handler(b, render_button);
  if (on_click != nullptr) connect_event(b, EUI_EVENT_CLICK, nullptr, on_click, 0);
  return b;
}

// Head buttons whose pictures carry their sign write no caption.
const button_look kHostReturnLook{0xFF6E7B8Au, nullptr, kHostGroup, "return_btn",
                                  nullptr,     "down",  nullptr};
const button_look kHostRefreshLook{0xFF6E7B8Au, nullptr, kHostGroup, "refresh_btn",
                                   nullptr,     "down",  nullptr};
const button_look kHostAddLook{0xFF6E7B8Au, nullptr, kHostGroup, "add_btn",
                               nullptr,     "down",  nullptr};
const button_look kHostHelpLook{0xFF6E7B8Au, nullptr, kHostGroup, "help_btn",
                                nullptr,     "down",  nullptr};
const button_look kTailLook{0xFF3A8EE6u, "16_white_center", kHostGroup, "tail_btn", nullptr, "down",
                            nullptr};
const button_look kTailHelp0Look{
    0xFF3A8EE6u, "16_white_center", kHostGroup, "jump_qx7_btn", nullptr, "down", nullptr};
const button_look kTailHelp4Look{
    0xFF3A8EE6u, "16_white_center", kHostGroup, "jump_usb_tail_btn", nullptr, "down", nullptr};
const button_look kPanelOkLook{
    0xFF3A8EE6u, "16_black_center", kHostGroup, "add_wnd", "add_ip_btn", "down", nullptr};
const button_look kPanelCancelLook{
    0xFF8C8C8Cu, "16_white_center", kHostGroup, "add_wnd", "cancel_btn", "down", nullptr};
const button_look kFilelistBackLook{0xFF6E7B8Au, nullptr, kFilelistGroup, "return",
                                    nullptr,     "hover", nullptr};
const button_look kFilelistRefreshLook{0xFF6E7B8Au, nullptr, kFilelistGroup, "refresh_btn",
                                       nullptr,     "down",  nullptr};
const button_look kFilelistHostsLook{
    0xFF6E7B8Au, "16_black_center", kFilelistGroup, "button", nullptr, "down", "16_gray_center"};
const button_look kDialogLook{
    0xFF3A8EE6u, "16_white_center", kFilelistGroup, "dlg_wnd", "btn", "down", nullptr};
const button_look kCancelLook{
    0xFF8C8C8Cu, "16_white_center", kFilelistGroup, "dlg_wnd", "close", "down", nullptr};

// Packs the action into an event for the module's window, where on_deferred picks it up. Without a
// library there is no such window and the request is dropped; the caller is not told.
void post_deferred(deferred_kind kind, uint32_t serial, size_t file) {
  video_lib *lib = lib_now();
  if (lib == nullptr) return;
  // Once create_event succeeds the event owns d and frees it through the callback given there.
  // Only when it fails must d be deleted by hand.
  auto *d = new (std::nothrow) deferred{kind, serial, file};
  if (d == nullptr) return;
  ::event *ev = create_event(&lib->event_window->base, kEventDeferred, d,
                             [](void *p) { delete static_cast<deferred *>(p); });
  if (ev == nullptr) {
    delete d;
    return;
  }
  // An event the queue did not accept is still owned here; destroying it frees d as well.
  if (post_event(ev) != 0) destroy_event(ev);
}

// ---- Offline marker

// The marker of a device without a network, on the host window at {770, 18, 864, 43} and on the
// file-list window at {710, 20, 804, 45}: the shared "offline" picture, a plain tag without it.
void draw_offline(canvas *c, const rect &at) {
  video_lib *lib = lib_now();
  // Status 0 is a device without a network; this file treats 1 as Wi-Fi and 2 as cellular.
  if (lib == nullptr || lib->network_status != 0) return;
  canvas *pic = ui_res::picture("common", "offline");
  if (pic != nullptr && pic->bmp != nullptr) {
    rect source{0, 0, pic->bmp->width, pic->bmp->height};
    blend_canvas(c, pic, &at, &source, 255, BLEND_MODE_SRC_ALPHA_CHANNEL);  // once, not tiled
    return;
  }
  fill(c, VIDEO_LIB_OFFLINE_MARK, at);
  draw_text(c, "14_white_left_bold", "离线", rect{at.left + 30, at.top + 4, at.right, at.bottom});
}

// ---- Notices shown for a while

constexpr int32_t kNoticeTimer = 1;

int32_t on_notice_timer(widget *w, int32_t, void *param, int32_t *) {
  // The timer's id arrives in param. Timers repeat, as the poster timer does, so it has to be
  // removed here for the notice to be hidden just once.
  remove_timer(w, int32_t(reinterpret_cast<intptr_t>(param)));
  set_widget_visible(w, 0);
  return 0;
}

// Shows the widget and hides it again after ms (its timer handler hides it).
void show_for(widget *w, uint32_t ms) {
  // The bubble shown through here belongs to the main window and may have gone with it, hence the
  // validity test besides the null one.
  if (w == nullptr || !is_widget_valid(w)) return;
  set_widget_visible(w, 1);
  // A notice asked for again while it is still shown gets its full time anew, because the old
  // timer is removed before the new one is added.
  remove_timer(w, kNoticeTimer);
  add_timer(w, kNoticeTimer, ms);
  update_widget(w);
}

int32_t render_host_notice(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  picture_or_fill(c, host_picture("notify_msg_wnd"), all, VIDEO_LIB_NOTICE_BG);
  draw_text(c, "14_white_left_bold", "使用USB直接传输",
            rect{all.left + 12, all.top + 16, all.right, all.bottom});
  return 0;
}

// ---- Help window

// The five topics and their pages: pages 0 and 1 are steps with pictures in one tall cell that
// scrolls; pages 2 to 4 a picture and a line.
const char *const kHelpTopics[5] = {
    "如何安装Lumbra共享插件？", "如何同步视频到iPad中？", "如何手动添加到你的电脑？",
    "如何查找电脑IP地址？",     "为什么会搜索不到电脑？",
};
const char *const kInstallSteps[3] = {
    "在电脑上安装Lumbra下载客户端7.2.2或以上版本",
    "在客户端的应用中心打开\u201c局域网影音共享\u201d插件",
    "保持插件开启，电脑与iPad连接在同一个局域网内",
};
const char *const kSyncSteps[3] = {
    "在Lumbra客户端中把视频添加到\u201c局域网影音共享\u201d",
    "在iPad上打开Lumbra局域网影音共享",
    "选择您想要链接的电脑，即可查看该电脑内所有视频内容",
};
// Room for three steps, 300 points apart from 20 on: the last one starts at 620 and its picture
// ends at 620 + 270 = 890, inside the 932 of the cell. A fourth step would need a taller cell.
constexpr int32_t kHelpCellWidth = 683, kHelpCellHeight = 932;

constexpr char kHelpGroup[] = "video_lib_host_help_wnd";
canvas *help_picture(const char *a, const char *b = nullptr) {
  return ui_res::picture(kHelpGroup, a, b);
}

// The pictures are released after the window that draws them is gone. Calling this with no help
// window open does nothing, which close_host_window relies on.
void close_help() {
  if (g.help == nullptr) return;
  window *w = g.help;
  g.help = nullptr;
  g.help_topic = -1;
  destroy_window(w);
  resourcemanager_release_group(kHelpGroup);
}

int32_t render_help_window(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  fill(c, VIDEO_LIB_HOST_BG, all);
  fill(c, 0xFFC8C8C8u, rect{0, 66, all.right, 67});
  fill(c, 0xFFFFFFFFu, rect{0, 67, all.right, 68});
  picture_or_fill(c, help_picture("seperate_line"), rect{284, 68, 285, all.bottom},
                  0xFFC8C8C8u);  // between the topics and the page
  draw_text(c, "18_black_left", "帮助", rect{64, 22, 364, 42});
  return 0;
}

// A topic button: data is the topic; the selected one is white over the dark tab.
int32_t render_help_topic(widget *w, canvas *c, const rect *) {
  int32_t topic = int32_t(reinterpret_cast<intptr_t>(get_widget_data(w)));
  rect all = client_of(w);
  bool selected = topic == g.help_topic;
  if (selected) picture_or_fill(c, help_picture("tab_btn_down"), all, VIDEO_LIB_HELP_TAB_DOWN);
  picture_or_fill(c, help_picture("tab_seperate_line"),
                  rect{0, all.bottom - 1, all.right, all.bottom}, 0xFFC8C8C8u);
  draw_text(c, selected ? "18_white_left" : "18_black_left", kHelpTopics[topic],
            rect{20, all.top + 28, all.right, all.bottom});
  return 0;
}

// Steps with their numbers and pictures (pages 0 and 1), in the tall cell.
int32_t render_help_steps(widget *w, canvas *c, const rect *) {
  // show_help_topic gives this handler to topics 0 and 1 alone, so anything but 0 means the steps
  // for syncing.
  const char *const *steps = g.help_topic == 0 ? kInstallSteps : kSyncSteps;
  (void)w;
  for (int32_t i = 0; i < 3; ++i) {
    const int32_t top = 20 + i * 300;
    char number[4];
    snprintf(number, sizeof number, "%d", i + 1);
    if (!draw_picture(c, help_picture("numbers", number), rect{30, top, 62, top + 32})) {
      fill(c, VIDEO_LIB_HELP_TAB_DOWN, rect{30, top, 62, top + 32});
      draw_text(c, "18_white_center", number, rect{30, top + 6, 62, top + 32});
    }
    draw_text(c, "18_black_left", steps[i], rect{80, top + 6, kHelpCellWidth, top + 32});
    char step[8];
    snprintf(step, sizeof step, "step%d", i + 1);
    picture_or_fill(c, help_picture(g.help_topic == 0 ? "install_assist" : "synchronize", step),
                    rect{80, top + 50, 600, top + 270}, VIDEO_LIB_HELP_PICTURE);
  }
  return 0;
}

// Pages 2 to 4: a picture and a line under it.
int32_t render_help_page(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  // Both tables are indexed by topic. Entries 0 and 1 are fillers, as render_help_steps draws
  // those pages, and the range tests below keep a topic of -1 from being used as an index.
  static const char *const kLines[5] = {
      "", "", "点击右上角的\u201c+\u201d按钮，输入电脑的IP地址即可添加",
      "在电脑的Lumbra客户端\u201c局域网影音共享\u201d插件中可以看到电脑的IP地址",
      "您的电脑需要与iPad连接在同一个局域网内"};
  static const char *const kPictures[5] = {nullptr, nullptr, "add_computers", "search_computers",
                                           "usb_transfer"};
  canvas *pic =
      g.help_topic >= 2 && g.help_topic <= 4 ? help_picture(kPictures[g.help_topic]) : nullptr;
  picture_or_fill(c, pic, rect{100, 60, 640, 420}, VIDEO_LIB_HELP_PICTURE);
  if (g.help_topic >= 2 && g.help_topic <= 4)
    draw_text(c, "18_black_left", kLines[g.help_topic], rect{60, 450, all.right, 480});
  return 0;
}

// Replaces the page under one fixed widget id. The old page is found by that id and destroyed
// before the new one is made, otherwise two widgets would share it. The topic is stored first
// because the render handlers read it from g. A topic outside 0 to 4 is ignored.
void show_help_topic(int32_t topic) {
  if (g.help == nullptr || topic < 0 || topic > 4) return;
  g.help_topic = topic;
  widget *base = &g.help->base;
  if (widget *old = get_sub_widget_by_id(base, VIDEO_LIB_HELP_PAGE_ID)) destroy_widget(old);
  rect page{285, 70, 1024, 748};
  // The step pages are 932 points high against the page's 748 - 70 = 678, so they sit in a
  // scrolling container; the other pages fit and are plain widgets.
  if (topic <= 1) {
    widget *list = create_container(VIDEO_LIB_HELP_PAGE_ID, base, &page, 0, 1);  // scrolls
    rect cell{20, 0, 20 + kHelpCellWidth, kHelpCellHeight};
    widget *tall =
        list != nullptr ? create_widget(0, list, &cell, 1, 0, WIDGET_TYPE_PLAIN) : nullptr;
    if (tall != nullptr) set_widget_render_handler(tall, render_help_steps);
  } else {
    widget *plain = create_widget(VIDEO_LIB_HELP_PAGE_ID, base, &page, 1, 0, WIDGET_TYPE_PLAIN);
    if (plain != nullptr) set_widget_render_handler(plain, render_help_page);
  }
  // All five tabs are repainted, since the one that loses the selection changes as well as the one
  // that gains it.
  for (int32_t i = 0; i < 5; ++i)
    if (widget *b = get_sub_widget_by_id(base, VIDEO_LIB_HELP_TOPIC_ID + i)) update_widget(b);
  update_widget(base);
}

int32_t on_help_topic(widget *w, int32_t, void *, int32_t *) {
  show_help_topic(int32_t(reinterpret_cast<intptr_t>(get_widget_data(w))));
  return 0;
}

int32_t on_help_return(widget *, int32_t, void *, int32_t *) {
  close_help();
  return 0;
}

// Builds the window the first time; while it is open a further call just changes the topic.
void open_help(int32_t topic) {
  if (g.help == nullptr) {
    load_group(kHelpGroup, "video_lib_host_help_wnd_res.xml");
    window *win = create_window(VIDEO_LIB_HELP_WND_ID, &kScreen, 1, 0);
    if (win == nullptr) return;
    g.help = win;
    set_window_render_handler(win, render_help_window);
    widget *base = &win->base;
    add_button(base, VIDEO_LIB_HELP_RETURN_ID, rect{8, 14, 60, 52}, "返回", &kHostReturnLook,
               on_help_return);
    for (int32_t i = 0; i < 5; ++i) {
      // Tabs are 78 points high and touch each other: tab 0 runs from 67 to 145, tab 1 from 145 to
      // 223.
      rect r{0, 67 + i * 78, 284, 145 + i * 78};
      widget *b = create_widget(VIDEO_LIB_HELP_TOPIC_ID + i, base, &r, 1, 0, WIDGET_TYPE_PLAIN);
      if (b == nullptr) continue;
      set_widget_data(b, reinterpret_cast<void *>(intptr_t(i)));
      set_widget_render_handler(b, render_help_topic);
      connect_event(b, EUI_EVENT_CLICK, nullptr, on_help_topic, 0);
    }
    show_window(win, 1);
  }
  show_help_topic(topic);
}

// ---- Host window

void sync_host_window();

// Which tail the host window shows under its list.
enum tail_kind { kTailNone, kTailNoPc, kTailListed, kTailCellular };
// The order of the tests decides. Cellular comes before everything, then a list with at least one
// PC. With an empty list, "no PC found" waits until neither a sweep nor an add is running, so it
// is not claimed while answers may still come.
tail_kind tail_of(video_lib *lib) {
  if (lib->network_status == 2) return kTailCellular;
  if (!lib->hosts.empty()) return kTailListed;
  return lib->sweep_flag || lib->add_flag ? kTailNone : kTailNoPc;
}

// The introduction page's address from its setting; "" when unset or not a web address.
std::string intro_url() {
  char server[256] = "";
  if (vzm_settings_get_str_item(VIDEO_LIB_INTRO_SERVER_KEY, server) != 0) return "";
  // Trailing slashes are dropped so that the joined address has exactly one: "host//" becomes
  // "host/intro/ipad/". A setting made of slashes alone ends up empty and counts as unset.
  std::string url(server);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return "";
  url += "/intro/ipad/";
  // An address the system cannot open is treated like a missing one, which keeps the introduction
  // button hidden in sync_host_window.
  return system_call_can_open_url(url.c_str()) != 0 ? url : "";
}

int32_t render_host_window(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  fill(c, VIDEO_LIB_HOST_BG, all);
  fill(c, 0xFFC8C8C8u, rect{0, 66, all.right, 67});
  fill(c, 0xFFFFFFFFu, rect{0, 67, all.right, 68});
  draw_text(c, "18_black_left", "Lumbra 局域网影音共享", rect{64, 22, 364, 42});
  draw_offline(c, rect{770, 18, 864, 43});
  video_lib *lib = lib_now();
  // Paints the tail's picture and text. Its buttons are widgets that sync_host_window shows or
  // hides by the same tail_of, so both must keep using it to agree. Without a library no tail is
  // drawn.
  switch (lib != nullptr ? tail_of(lib) : kTailNone) {
    case kTailNoPc:  // the picture that says no PC was found, over its buttons
      picture_or_fill(c, host_picture("no_device_tips"), rect{412, 160, 612, 300},
                      VIDEO_LIB_TAIL_TIPS);
      draw_text(c, "16_black_center", "当前网内没有找到可连接的电脑", rect{0, 320, all.right, 350});
      break;
    case kTailListed:  // a small picture and a line at the foot, the buttons at its right
      picture_or_fill(c, host_picture("notify_tail"), rect{400, 680, 432, 712},
                      VIDEO_LIB_TAIL_TIPS);
      draw_text(c, "16_black_left", "找不到您的电脑？", rect{444, 686, 590, 710});
      break;
    case kTailCellular:
      draw_text(c, "22_black_left_bold", "     您可以使用usb直接传输文件",
                rect{262, 320, all.right, 350});
      break;
    case kTailNone:
      break;
  }
  return 0;
}

// A PC's cell: data is the PC's serial.
int32_t render_host_cell(widget *w, canvas *c, const rect *) {
  video_host_info *host =
      host_by_serial(lib_now(), uint32_t(reinterpret_cast<uintptr_t>(get_widget_data(w))));
  // The PC has left the list: the cell stays blank until sync_cells gives it another PC or removes
  // it.
  if (host == nullptr) return 0;
  const rect screen{27, 10, 135, 101};
  // State 1 is the connected one. Any other value gets the "disable" picture here and the red text
  // below.
  if (!draw_picture(c, host_picture("host", host->state == 1 ? "enable" : "disable"), screen)) {
    fill(c, host->state == 1 ? VIDEO_LIB_PC_USABLE : VIDEO_LIB_PC_LOCKED, screen);
    fill(c, 0xFF202020u, rect{47, 101, 115, 108});  // the screen's foot
  }
  draw_text(c, "16_black_center", host->name, rect{0, 116, 162, 134});
  if (host->state == 1)
    draw_text(c, "16_green_left", "已连接", rect{56, 134, 162, 150});
  else
    draw_text(c, "16_red_left", "未连接", rect{56, 134, 162, 150});
  // A count of 0 shows no badge, and counts above 99 are written as 99 so that two digits are
  // enough: 250 files read "99".
  if (host->file_count != 0) {
    picture_or_fill(c, host_picture("video_lib_count"), rect{110, 0, 142, 32}, VIDEO_LIB_BADGE);
    char count[16];
    snprintf(count, sizeof count, "%d", host->file_count > 99 ? 99 : host->file_count);
    draw_text(c, "12_white_center_bold", count, rect{110, 0, 142, 32});
  }
  return 0;
}

int32_t on_host_cell_click(widget *w, int32_t, void *, int32_t *) {
  video_lib *lib = lib_now();
  video_host_info *host =
      host_by_serial(lib, uint32_t(reinterpret_cast<uintptr_t>(get_widget_data(w))));
  if (host == nullptr) return 0;
  // The tap may open the file list (which closes this window): that runs after the tap.
  if (!host->password_required) {
    post_deferred(kOpenFilelist, host->serial, 0);
    return 0;
  }
  // A PC with a password is handled inside the tap, and the sync after it shows what the tap
  // changed in the library's state.
  video_lib_tap_host(lib, host);
  sync_host_window();
  return 0;
}

// The cells follow the host list: a cell per listed PC, in list order, five to a row.
void sync_cells(video_lib *lib) {
  if (g.list == nullptr) return;
  size_t index = 0;
  for (video_host_info *host : lib->hosts) {
    // A PC without a cell takes no index, so the ids of the cells stay consecutive. The clean-up
    // loop below depends on that, as it stops at the first id it does not find.
    if (!host->has_cell) continue;
    int32_t id = VIDEO_LIB_HOST_CELL_ID + int32_t(index);
    widget *cell = get_sub_widget_by_id(g.list, id);
    if (cell == nullptr) {
      int32_t col = int32_t(index % 5), row = int32_t(index / 5);
      // Cells are 162 by 150 points, 180 apart across and 160 down. Index 7 is column 2 in row 1,
      // so its left is 15 + 360 = 375 and its top 10 + 160 = 170.
      rect r{15 + col * 180, 10 + row * 160, 15 + col * 180 + 162, 10 + row * 160 + 150};
      cell = create_widget(id, g.list, &r, 1, 0, WIDGET_TYPE_PLAIN);
      if (cell == nullptr) return;
      set_widget_render_handler(cell, render_host_cell);
      connect_event(cell, EUI_EVENT_CLICK, nullptr, on_host_cell_click, 0);
    }
    // A cell stands for a position, not for a PC. When a PC drops out, those after it move up, so
    // serial and enabled state are set again at each sync, for old cells too.
    set_widget_data(cell, reinterpret_cast<void *>(uintptr_t(host->serial)));
    set_widget_enable(cell, host->cell_enabled);
    update_widget(cell);
    ++index;
  }
  // Cells of PCs that left the list.
  for (int32_t id = VIDEO_LIB_HOST_CELL_ID + int32_t(index);; ++id) {
    widget *cell = get_sub_widget_by_id(g.list, id);
    if (cell == nullptr) break;
    destroy_widget(cell);
  }
}

// Brings the host window in line with the library: cells, loading picture, status line, buttons
// and tail. It reads the library's state without changing it and returns at once when the window
// or the library is missing, so handlers call it after a change without checking first.
void sync_host_window() {
  video_lib *lib = lib_now();
  if (lib == nullptr || g.host == nullptr) return;
  sync_cells(lib);
  bool searching = lib->sweep_flag || lib->add_flag;
  set_widget_visible(g.loading, searching ? 1 : 0);
  set_label(g.status, lib->status_text);
  set_widget_visible(g.status, lib->status_text[0] != '\0' ? 1 : 0);
  // Refresh and add are off while a search or an add is running, and on a cellular network, where
  // on_host_refresh would ignore the tap anyway.
  bool buttons = !searching && lib->network_status != 2;
  set_widget_enable(g.refresh, buttons ? 1 : 0);
  set_widget_enable(g.add, buttons ? 1 : 0);
  const tail_kind tail = tail_of(lib);
  // Lists the tail buttons of all states, so that one pass shows the wanted ones and hides those
  // of the state before. A new tail button must be added here as well, or it stays hidden as
  // add_tail_buttons made it.
  const std::pair<int32_t, bool> tails[] = {
      {VIDEO_LIB_TAIL_HELP0_ID, tail == kTailNoPc},
      {VIDEO_LIB_TAIL_HELP4_ID, tail == kTailNoPc},
      {VIDEO_LIB_TAIL_ADD_ID, tail == kTailNoPc},
      {VIDEO_LIB_TAIL_INTRO_ID, tail == kTailNoPc && !intro_url().empty()},
      {VIDEO_LIB_TAIL_LISTED_HELP4_ID, tail == kTailListed},
      {VIDEO_LIB_TAIL_LISTED_ADD_ID, tail == kTailListed},
      {VIDEO_LIB_TAIL_CELLULAR_HELP4_ID, tail == kTailCellular},
  };
  for (const auto &[id, shown] : tails)
    if (widget *b = get_sub_widget_by_id(&g.host->base, id)) set_widget_visible(b, shown ? 1 : 0);
  update_widget(&g.host->base);
}

// Clears the edit and notice pointers along with the window, since both widgets are destroyed with
// it.
void close_panel() {
  if (g.panel == nullptr) return;
  window *w = g.panel;
  g.panel = nullptr;
  g.panel_edit = nullptr;
  g.panel_notice = nullptr;
  g.notice_text.clear();
  destroy_window(w);
  // The host window draws from the same picture group, so the group is released here only when
  // that window is not open, as when the panel stands over the file list.
  if (g.host == nullptr) resourcemanager_release_group(kHostGroup);
}

system_event *event_hub() {
  system_event *hub = nullptr;
  return app_module_get_system_event(&hub) == 0 ? hub : nullptr;
}

// The host window's return to the foreground (and its network change): on a cellular network
// nothing; otherwise the list starts again, with a sweep on Wi-Fi.
int32_t on_host_foreground(system_event_param *) {
  video_lib *lib = lib_now();
  if (lib == nullptr || g.host == nullptr || lib->network_status == 2) return 0;
  if (lib->sweep_flag || lib->add_flag) return 0;  // the running search lists the PCs anew
  video_lib_clear_hosts(lib);
  // Without a network (status 0) the list is emptied and no sweep is started.
  if (lib->network_status == 1) video_lib_search_host(lib);
  sync_host_window();
  return 0;
}

// The order matters. Help and panel stand over this window and are closed even when it is not open
// itself. close_panel must run while g.host is still set, or it would release the picture group
// that the host window goes on using. The foreground handler is taken off before the window is
// destroyed.
void close_host_window() {
  close_help();
  close_panel();
  if (g.host == nullptr) return;
  if (system_event *hub = event_hub()) system_event_unregister_foreground(hub, on_host_foreground);
  window *w = g.host;
  g.host = nullptr;
  g.list = g.status = g.loading = g.refresh = g.add = g.notice = nullptr;
  destroy_window(w);
  resourcemanager_release_group(kHostGroup);
}

int32_t on_host_return(widget *, int32_t, void *, int32_t *) {
  if (app_module_scheduler *s = scheduler())
    app_module_scheduler_close(s, APP_MODULE_VIDEO_LIB, 0, 0);
  return 0;
}

int32_t on_host_refresh(widget *, int32_t, void *, int32_t *) {
  video_lib *lib = lib_now();
  if (lib == nullptr || lib->network_status == 2) return 0;
  // Without a network the listed PCs cannot be reached, so the list is emptied and nothing is
  // searched. Otherwise a sweep or an add that is already running is left to finish, and the tap
  // changes nothing.
  if (lib->network_status == 0) {
    video_lib_clear_hosts(lib);
  } else if (!lib->sweep_flag && !lib->add_flag) {
    video_lib_clear_hosts(lib);
    video_lib_search_host(lib);
  }
  sync_host_window();
  return 0;
}

void open_panel(video_host_info *host, int32_t notice, bool add);

int32_t on_host_add(widget *, int32_t, void *, int32_t *) {
  open_panel(nullptr, 0, true);
  return 0;
}

int32_t on_help0(widget *, int32_t, void *, int32_t *) {
  open_help(0);
  return 0;
}
int32_t on_help4(widget *, int32_t, void *, int32_t *) {
  open_help(4);
  return 0;
}
int32_t on_intro(widget *, int32_t, void *, int32_t *) {
  // Read again at the tap, because the setting may have changed since the button was shown.
  const std::string url = intro_url();
  if (!url.empty()) system_call_open_url_in_browser(url.c_str());
  return 0;
}

// The tail's buttons, hidden until the window's state shows them.
void add_tail_buttons(widget *base) {
  struct tail_button {
    int32_t id;
    rect at;
    const char *caption;
    event_handler on_click;
    const button_look *look;
  };
  const tail_button buttons[] = {
      {VIDEO_LIB_TAIL_HELP0_ID,
       {262, 380, 502, 420},
       "如何安装共享插件",
       on_help0,
       &kTailHelp0Look},
      {VIDEO_LIB_TAIL_HELP4_ID,
       {522, 380, 762, 420},
       "为什么搜索不到电脑",
       on_help4,
       &kTailHelp4Look},
      {VIDEO_LIB_TAIL_ADD_ID, {262, 440, 502, 480}, "手动添加电脑", on_host_add, &kTailLook},
      {VIDEO_LIB_TAIL_INTRO_ID, {522, 440, 762, 480}, "了解局域网影音共享", on_intro, &kTailLook},
      {VIDEO_LIB_TAIL_LISTED_HELP4_ID,
       {600, 678, 780, 714},
       "为什么搜索不到电脑",
       on_help4,
       &kTailHelp4Look},
      {VIDEO_LIB_TAIL_LISTED_ADD_ID, {792, 678, 972, 714}, "手动添加电脑", on_host_add, &kTailLook},
      {VIDEO_LIB_TAIL_CELLULAR_HELP4_ID,
       {392, 380, 632, 420},
       "为什么搜索不到电脑",
       on_help4,
       &kTailHelp4Look},
  };
  // Made hidden, since the tails share the same place: the cellular button spans 392 to 632 at the
  // height of the two upper no-PC buttons, 262 to 502 and 522 to 762. Only one tail may be visible
  // at a time.
  for (const tail_button &b : buttons)
    if (widget *w = add_button(base, b.id, b.at, b.caption, b.look, b.on_click))
      set_widget_visible(w, 0);
}

// Builds the window once and keeps in g the widgets whose state changes. They do not reflect the
// library yet: the caller runs sync_host_window afterwards, as video_lib_activity does.
void create_host_window() {
  if (g.host != nullptr) return;
  load_group(kHostGroup, "video_lib_host_res.xml");
  window *win = create_window(VIDEO_LIB_HOST_WND_ID, &kScreen, 1, 0);
  if (win == nullptr) return;
  g.host = win;
  set_window_render_handler(win, render_host_window);
  widget *base = &win->base;
  add_button(base, VIDEO_LIB_HOST_RETURN_ID, rect{8, 14, 60, 52}, "返回", &kHostReturnLook,
             on_host_return);
  rect lr{364, 24, 389, 49};
  // The loading animation: the transparent GIF, blended by its alpha.
  g.loading = create_image(VIDEO_LIB_HOST_LOADING_ID, base, &lr, 0, 0);
  if (const char *folder = get_resource_path(); g.loading != nullptr && folder != nullptr) {
    const std::string gif = std::string(folder) + "image/app_common/common_loading.gif";
    // When the GIF does not load the image widget stays empty, and the window works without its
    // animation.
    if (image_load_from_file(g.loading, gif.c_str()) == 0) {
      image_set_gif_support_transparent(g.loading, 1);
      image_set_blend_mode(g.loading, BLEND_MODE_SRC_ALPHA_CHANNEL);
    }
  }
  g.status =
      add_label(base, VIDEO_LIB_HOST_STATUS_ID, rect{0, 44, 1024, 62}, "", "16_black_center");
  g.refresh = add_button(base, VIDEO_LIB_HOST_REFRESH_ID, rect{886, 15, 922, 50}, "刷新",
                         &kHostRefreshLook, on_host_refresh);
  g.add = add_button(base, VIDEO_LIB_HOST_ADD_ID, rect{929, 15, 965, 50}, "+", &kHostAddLook,
                     on_host_add);
  add_button(base, VIDEO_LIB_HOST_HELP_ID, rect{972, 15, 1008, 50}, "?", &kHostHelpLook, on_help0);
  rect list{52, 85, 972, 650};
  // A scroll container: rows of cells past its foot are dragged into view.
  g.list = create_container(VIDEO_LIB_HOST_LIST_ID, base, &list, 0, 1);
  add_tail_buttons(base);  // over the list view, which is empty while they show
  rect notice{858, 52, 1023, 103};
  g.notice = create_widget(VIDEO_LIB_HOST_NOTICE_ID, base, &notice, 0, 0, WIDGET_TYPE_PLAIN);
  if (g.notice != nullptr) {
    set_widget_render_handler(g.notice, render_host_notice);
    // show_for just starts the timer; it is this handler that hides the notice again when the time
    // is up.
    connect_event(g.notice, EUI_EVENT_TIMER, nullptr, on_notice_timer, 0);
  }
  // close_host_window takes this registration off again; the two calls must stay paired.
  if (system_event *hub = event_hub()) system_event_register_foreground(hub, on_host_foreground, 0);
  show_window(win, 1);
}

// ---- Connect and add windows

int32_t render_panel(widget *w, canvas *c, const rect *) {
  (void)w;
  // The window covers the whole screen, and half-transparent black dims what lies behind the
  // panel.
  fill(c, 0x80000000u, kScreen);
  // The panel: its top (with the line under the titles), its middle stretched, its bottom.
  canvas *top = host_picture("add_wnd", "background_top");
  canvas *bottom = host_picture("add_wnd", "background_bottom");
  canvas *middle = host_picture("add_wnd", "background_middle");
  // All three parts must be present, because the middle's span follows from the heights of the
  // other two: with a top part 90 points high it starts at 175 + 90 = 265. If one is missing the
  // whole panel is drawn plain.
  if (top != nullptr && bottom != nullptr && middle != nullptr && top->bmp != nullptr &&
      bottom->bmp != nullptr) {
    const int32_t top_end = kPanel.top + top->bmp->height;
    const int32_t bottom_start = kPanel.bottom - bottom->bmp->height;
    draw_picture(c, top, rect{kPanel.left, kPanel.top, kPanel.right, top_end});
    draw_picture(c, middle, rect{kPanel.left, top_end, kPanel.right, bottom_start});
    draw_picture(c, bottom, rect{kPanel.left, bottom_start, kPanel.right, kPanel.bottom});
  } else {
    fill(c, 0xFFF4F4F4u, kPanel);
    fill(c, 0xFFD0D0D0u, rect{kPanel.left, kPanel.top + 90, kPanel.right, kPanel.top + 91});
  }
  // The edit's frame, around the edit.
  draw_picture(c, host_picture("add_wnd", "background_ip_edit"),
               rect{kPanel.left + 60, kPanel.top + 170, kPanel.left + 552, kPanel.top + 210});
  return 0;
}

int32_t on_panel_cancel(widget *, int32_t, void *, int32_t *) {
  close_panel();
  return 0;
}

// g keeps a copy of the text for video_lib_panel_notice, besides the label on the screen.
void show_notice(const char *text) {
  g.notice_text = text;
  set_label(g.panel_notice, text);
}

// Serves both windows, told apart by panel_is_add. After an invalid address or an empty password
// the window stays open with a notice, so the user can correct what was typed.
int32_t on_panel_ok(widget *, int32_t, void *, int32_t *) {
  video_lib *lib = lib_now();
  if (lib == nullptr || g.panel == nullptr) return 0;
  char text[257] = "";
  if (g.panel_is_add) {
    edit_get_content(g.panel_edit, text, 256);
    // 0 means the add was taken up and closes the window; 1 is an address that is not valid. Any
    // other result leaves the window as it is.
    int32_t ret = video_lib_add_by_address(lib, text);
    if (ret == 1) {
      show_notice("无效的ip地址");
    } else if (ret == 0) {
      close_panel();
      sync_host_window();
    }
    return 0;
  }
  // Looked up again by serial, as the list may have changed while the window was open. If the PC
  // has gone there is nothing to connect to and the window just closes.
  video_host_info *host = host_by_serial(lib, g.panel_serial);
  if (host == nullptr) {
    close_panel();
    return 0;
  }
  edit_get_content(g.panel_edit, text, 128);
  if (video_lib_connect(lib, host, text) == VIDEO_LIB_NOTICE_EMPTY) {
    show_notice("密码不能为空");
    return 0;
  }
  close_panel();
  sync_host_window();
  return 0;
}

void open_panel(video_host_info *host, int32_t notice, bool add) {
  // An open panel goes first, so there is at most one. This must come before load_group, because
  // closing may release the very picture group that is about to be used.
  close_panel();
  load_group(kHostGroup, "video_lib_host_res.xml");  // also over the file-list window
  window *win = create_window(VIDEO_LIB_PANEL_WND_ID, &kScreen, 0, 0);
  if (win == nullptr) return;
  g.panel = win;
  g.panel_is_add = add ? 1 : 0;
  // host may be null only for the add window; the connect window reads its name further down.
  g.panel_serial = host != nullptr ? host->serial : 0;
  set_window_render_handler(win, render_panel);
  widget *base = &win->base;
  const int32_t x = kPanel.left, y = kPanel.top;
  add_label(base, 0, rect{x + 30, y + 20, x + 400, y + 40},
            add ? "Add Computer" : "Connect Computer", "18_black_left_bold");
  add_label(base, 0, rect{x + 30, y + 44, x + 400, y + 66}, add ? "添加电脑" : "连接电脑",
            "18_black_left_bold");
  add_button(base, VIDEO_LIB_PANEL_CANCEL_ID, rect{x + 505, y + 25, x + 580, y + 61}, "取消",
             &kPanelCancelLook, on_panel_cancel);
  char line[400];
  if (add)
    snprintf(line, sizeof line, "%s", "手动添加电脑，在iPad上输入电脑IP地址。");
  else
    snprintf(line, sizeof line, "连接到%s的电脑", host->name);
  add_label(base, 0, rect{x + 60, y + 110, x + 560, y + 134}, line, "16_black_left_bold");
  if (!add)
    add_label(base, 0, rect{x + 60, y + 140, x + 560, y + 162}, "请输入密码", "16_black_left");
  rect er{x + 60, y + 170, x + 552, y + 210};
  g.panel_edit = create_edit(VIDEO_LIB_PANEL_EDIT_ID, base, &er, 1, add ? 0u : 270u, "");
  if (add && g.panel_edit != nullptr) edit_set_keyborad_type(g.panel_edit, 4);
  g.panel_notice =
      add_label(base, VIDEO_LIB_PANEL_NOTICE_ID, rect{x + 60, y + 216, x + 552, y + 238}, "",
                add ? "16_red_left" : "14_red_left");
  add_button(base, VIDEO_LIB_PANEL_OK_ID, rect{x + 231, y + 270, x + 381, y + 310},
             add ? "添加" : "连接", &kPanelOkLook, on_panel_ok);
  // Set last, when the notice label exists. Other values of notice, such as the 0 that on_host_add
  // passes, leave the line empty.
  if (notice == VIDEO_LIB_NOTICE_WRONG) show_notice("密码错误");
  if (notice == VIDEO_LIB_NOTICE_EXPIRED) show_notice("密码失效，请重新输入新的密码");
  show_modal_window_ex(win);
}

// ---- File-list window

void close_dialog() {
  if (g.dialog == nullptr) return;
  window *w = g.dialog;
  g.dialog = nullptr;
  g.dialog_text.clear();
  destroy_window(w);
}

// The file list belongs to the remembered PC, and only while filelist_open is set. Otherwise the
// result is null, which makes painting, syncing and the dialog's buttons do nothing.
video_host_info *filelist_host(video_lib *lib) {
  return lib != nullptr && lib->filelist_open ? lib->remembered_pc : nullptr;
}
// Cells, dialogs and posted actions hold an index that may lie past the end after the list was
// replaced; they get null then.
video_lib_file_info *file_at(video_lib *lib, size_t index) {
  video_host_info *host = filelist_host(lib);
  return host != nullptr && index < host->files.size() ? host->files[index] : nullptr;
}

std::string size_text(uint64_t size) {
  return video_lib_size_text(size);
}

int32_t render_filelist_window(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  fill(c, VIDEO_LIB_FILELIST_BG, all);
  fill(c, 0xFFC8C8C8u, rect{0, 66, all.right, 68});
  if (video_host_info *host = filelist_host(lib_now())) {
    char title[400];
    snprintf(title, sizeof title, "%s的电脑", host->name);
    draw_text(c, "18_black_left_bold", title, rect{66, 18, 566, 49});
  }
  draw_offline(c, rect{710, 20, 804, 45});
  return 0;
}

// A file's cell: data is the file's index.
int32_t render_file_cell(widget *w, canvas *c, const rect *) {
  video_lib *lib = lib_now();
  video_lib_file_info *file = file_at(lib, size_t(reinterpret_cast<uintptr_t>(get_widget_data(w))));
  if (file == nullptr) return 0;
  picture_or_fill(c, ui_res::picture("common", "poster_bg", "100_75"), rect{12, 0, 120, 83},
                  0xFFFFFFFFu);
  // Posters are keyed by poster name, not by cell, so files with the same poster name share one
  // canvas.
  auto poster = g.posters.find(file->poster_name);
  const rect at{16, 3, 116, 78};
  if (poster != g.posters.end() && poster->second != nullptr && poster->second->bmp != nullptr) {
    // Stored posters were already fitted to 100 x 75 by on_poster_timer, the exact size of at, so
    // they are copied without stretching.
    rect source{0, 0, 100, 75};
    blend_canvas(c, poster->second, &at, &source, 255, BLEND_MODE_COPY);
  } else {
    picture_or_fill(c, ui_res::picture("common", "episode_prev_poster"), at, VIDEO_LIB_POSTER_NONE);
  }
  draw_text(c, "14_black_center", file->name, rect{0, 83, 124, 108});
  std::string size = size_text(file->size);
  int32_t state = video_lib_file_task_state(file);
  // States 0 to 4 mean that the file has a task, as in open_operation. The size then moves to the
  // right part of the line to make room for the remark.
  if (state >= 0 && state <= 4) {
    draw_text(c, "12_green_left", "任务已创建", rect{0, 108, 70, 128});
    draw_text(c, "12_gray_left", size.c_str(), rect{71, 108, 124, 128});
  } else {
    draw_text(c, "12_gray_center", size.c_str(), rect{0, 108, 124, 128});
  }
  return 0;
}

void open_operation(size_t index);

// ---- Tooltip of a long name

constexpr int32_t kTooltipWidth = 311, kTooltipTextWidth = 291;

void close_tooltip() {
  if (g.tooltip == nullptr) return;
  window *w = g.tooltip;
  g.tooltip = nullptr;
  g.tooltip_text.clear();
  destroy_window(w);
}

// The text's extent in the cell name's font, wrapped at width points.
eui_size name_extent(const char *name, int32_t width) {
  // size carries the wrap width in and the measured extent out. A missing font or a failed
  // measurement gives 0 by 0, which on_file_cell_click takes for a name that fits.
  eui_size size{width, 0};
  textenv *env = font("14_black_center");
  if (env == nullptr || get_multi_line_text_extent(env, name, int32_t(strlen(name)), &size) != 0)
    return eui_size{0, 0};
  return size;
}

int32_t render_tooltip(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  fill(c, VIDEO_LIB_TOOLTIP_BG, all);
  fill(c, 0xFF8C8C8Cu, rect{0, all.bottom - 2, all.right, all.bottom});  // the frame's foot
  if (textenv *env = font("14_white_center")) {
    // Leaves 18 points above the text and 19 below it, together the 37 that show_tooltip adds to
    // the text's height. Change both together.
    rect at{10, 18, 10 + kTooltipTextWidth, all.bottom - 19};
    draw_multi_line_text(c, env, g.tooltip_text.c_str(), int32_t(g.tooltip_text.size()), &at, 0);
  }
  return 0;
}

int32_t on_tooltip_click(widget *, int32_t, void *, int32_t *) {
  close_tooltip();
  return 0;
}

// The whole name over the cell (under it when that leaves the screen), from the cell's left on
// the screen's left half, else ending at its right.
void show_tooltip(widget *cell, const char *name) {
  // One tooltip at a time: the old one is closed before the new one is placed.
  close_tooltip();
  // The cell's place in the file-list window's coordinates (windows are laid out in those).
  rect r{}, origin{};
  get_widget_screen_rect(cell, &r);
  get_widget_screen_rect(&g.filelist->base, &origin);
  r = rect{r.left - origin.left, r.top - origin.top, r.right - origin.left, r.bottom - origin.top};
  // The 37 are render_tooltip's margins above and below. A text 34 points high gives a window of
  // 71; over a cell whose top is at 60 that would start at -11, so it is placed under the cell
  // instead.
  const int32_t height = name_extent(name, kTooltipTextWidth).height + 37;
  int32_t top = r.top - height;
  if (top < 0) top = r.bottom;
  // Keeps the window on the 1024-point screen. A cell in the last column ends at 984, so its
  // tooltip starts at 984 - 311 = 673; in the left half it starts at 511 at most and ends by 822.
  const int32_t left = r.left < 512 ? r.left : r.right - kTooltipWidth;
  rect at{left, top, left + kTooltipWidth, top + height};
  window *win = create_window(VIDEO_LIB_TOOLTIP_WND_ID, &at, 0, 0);
  if (win == nullptr) return;
  g.tooltip = win;
  g.tooltip_text = name;
  set_window_render_handler(win, render_tooltip);
  connect_event(&win->base, EUI_EVENT_CLICK, nullptr, on_tooltip_click, 0);
  show_window(win, 1);
}

// A tap on the poster opens the operation window; one on the name or the size shows the whole
// name when it is wider than the cell's 96 points.
// The press point in the cell's coordinates, kept for its click (which carries none).
int32_t on_file_cell_down(widget *, int32_t, void *param, int32_t *) {
  const auto *mouse = static_cast<const mouse_param *>(param);
  // Without a press point 0 is stored, which on_file_cell_click takes as a tap on the poster.
  g.cell_press_y = mouse != nullptr ? mouse->y : 0;
  return 0;
}

int32_t on_file_cell_click(widget *w, int32_t, void *, int32_t *) {
  const size_t index = size_t(reinterpret_cast<uintptr_t>(get_widget_data(w)));
  close_tooltip();
  // 83 is where render_file_cell ends the poster and starts the name; the two must be changed
  // together.
  if (g.cell_press_y < 83) {
    open_operation(index);
    return 0;
  }
  video_lib_file_info *file = file_at(lib_now(), index);
  if (file != nullptr && name_extent(file->name, 0).width > 96) show_tooltip(w, file->name);
  return 0;
}

// Finds the cells by their consecutive ids, so no list of pointers is kept. Afterwards cells_made
// is 0 and the next sync builds them all anew.
void clear_file_cells() {
  if (g.files == nullptr) return;
  for (size_t i = 0; i < g.cells_made; ++i)
    if (widget *cell = get_sub_widget_by_id(g.files, VIDEO_LIB_FILE_CELL_ID + int32_t(i)))
      destroy_widget(cell);
  g.cells_made = 0;
}

// Cells follow the PC's files: seven to a row, 20 points in and 30 down.
void sync_filelist_window() {
  video_lib *lib = lib_now();
  video_host_info *host = filelist_host(lib);
  if (g.filelist == nullptr || host == nullptr) return;
  // Fewer files than cells means that the list was replaced, and all cells are made again. A list
  // that has grown keeps its cells and gets the missing ones added at the end.
  if (host->files.size() < g.cells_made) clear_file_cells();
  for (size_t i = g.cells_made; i < host->files.size(); ++i) {
    int32_t col = int32_t(i % 7), row = int32_t(i / 7);
    // Cells are 124 by 125 points, 140 apart both ways. File 9 is column 2 in row 1, so its left
    // is 20 + 280 = 300 and its top 30 + 140 = 170.
    rect r{20 + col * 140, 30 + row * 140, 20 + col * 140 + 124, 30 + row * 140 + 125};
    widget *cell =
        create_widget(VIDEO_LIB_FILE_CELL_ID + int32_t(i), g.files, &r, 1, 0, WIDGET_TYPE_PLAIN);
    if (cell == nullptr) break;
    set_widget_data(cell, reinterpret_cast<void *>(uintptr_t(i)));
    set_widget_render_handler(cell, render_file_cell);
    connect_event(cell, EUI_EVENT_LBUTTONDOWN, nullptr, on_file_cell_down, 0);
    connect_event(cell, EUI_EVENT_CLICK, nullptr, on_file_cell_click, 0);
    // Counted up cell by cell, so if a creation fails the next sync goes on from that file.
    g.cells_made = i + 1;
  }
  // Refresh stays off until the list has loaded; on_filelist_refresh ignores a tap before that
  // too.
  set_widget_enable(g.filelist_refresh, lib->filelist_loaded ? 1 : 0);
  update_widget(&g.filelist->base);
}

// The map owns its canvases, so they have to be destroyed before the entries are dropped.
void free_posters() {
  for (auto &entry : g.posters) destroy_canvas(entry.second);
  g.posters.clear();
}

// Every 2 s: each poster file that has arrived is loaded into its cell (once).
int32_t on_poster_timer(widget *, int32_t, void *, int32_t *) {
  video_lib *lib = lib_now();
  video_host_info *host = filelist_host(lib);
  if (host == nullptr || g.files == nullptr) return 0;
  for (size_t i = 0; i < host->files.size(); ++i) {
    video_lib_file_info *file = host->files[i];
    // Skips posters that are loaded already and files whose poster is not ready, so a tick with
    // nothing new does little more than walk the list.
    if (g.posters.count(file->poster_name) != 0 || video_lib_poster_ready(lib, file) == 0) continue;
    const std::string path = video_lib_folder_qzvideo() + file->poster_name;
    canvas *loaded =
        create_canvas_from_file(path.c_str(), int32_t(path.size()), CANVAS_FLAG_BLEND_SOURCE);
    // The picture is fitted to the cell once, and the full-size one is freed at once; just the 100
    // x 75 copy is kept.
    canvas *fitted = loaded != nullptr ? stretch_canvas(loaded, 100, 75) : nullptr;
    if (loaded != nullptr) destroy_canvas(loaded);
    if (fitted == nullptr) continue;  // not a picture (yet): tried again on the next tick
    // The count test above found no entry under this name, so no earlier canvas is overwritten and
    // lost.
    g.posters[file->poster_name] = fitted;
    if (widget *cell = get_sub_widget_by_id(g.files, VIDEO_LIB_FILE_CELL_ID + int32_t(i)))
      update_widget(cell);
  }
  return 0;
}

// Dialog, tooltip and posters go first, even when the window itself is not open. Freeing the
// posters before the window is fine for its cells: they look them up in the map at each paint and
// draw the placeholder when there is none.
void close_filelist_window() {
  close_dialog();
  close_tooltip();
  free_posters();
  if (g.filelist == nullptr) return;
  resourcemanager_release_group(kFilelistGroup);
  remove_timer(&g.filelist->base, VIDEO_LIB_POSTER_TIMER);
  window *w = g.filelist;
  g.filelist = nullptr;
  g.files = g.filelist_refresh = nullptr;
  g.cells_made = 0;
  destroy_window(w);
}

int32_t on_filelist_back(widget *, int32_t, void *, int32_t *) {
  video_lib *lib = lib_now();
  // Exits with reopen 0, as the whole module is closed next; on_filelist_hosts passes 1 to get the
  // host window back.
  if (lib != nullptr) video_lib_filelist_exit(lib, 0, 0);
  if (app_module_scheduler *s = scheduler())
    app_module_scheduler_close(s, APP_MODULE_VIDEO_LIB, 0, 0);
  return 0;
}

int32_t on_filelist_refresh(widget *, int32_t, void *, int32_t *) {
  video_lib *lib = lib_now();
  if (lib == nullptr || !lib->filelist_loaded) return 0;
  // The cells go before the refresh, because the list they index is about to be replaced.
  // on_module_event adds new ones as the library reports its progress.
  clear_file_cells();
  video_lib_filelist_refresh(lib);
  sync_filelist_window();
  return 0;
}

int32_t on_filelist_hosts(widget *, int32_t, void *, int32_t *) {
  video_lib *lib = lib_now();
  if (lib == nullptr) return 0;
  // op_filelist_create and op_remember_again look a PC up by current_pc, so blanking it here drops
  // the PC that is being left.
  lib->current_pc = video_host_info();
  video_lib_filelist_exit(lib, 1, 1);
  return 0;
}

// Builds the empty window; sync_filelist_window fills it. The poster timer runs on the window's
// own widget, and close_filelist_window removes it.
void create_filelist_window() {
  if (g.filelist != nullptr) return;
  load_group(kFilelistGroup, "video_lib_filelist_res.xml");
  rect at{0, 0, 1024, 748};
  window *win = create_window(VIDEO_LIB_FILELIST_WND_ID, &at, 1, 0);
  if (win == nullptr) return;
  g.filelist = win;
  set_window_render_handler(win, render_filelist_window);
  widget *base = &win->base;
  connect_event(base, EUI_EVENT_TIMER, nullptr, on_poster_timer, 0);
  add_timer(base, VIDEO_LIB_POSTER_TIMER, 2000);
  add_button(base, VIDEO_LIB_FILELIST_BACK_ID, rect{7, 18, 56, 49}, "返回", &kFilelistBackLook,
             on_filelist_back);
  g.filelist_refresh = add_button(base, VIDEO_LIB_FILELIST_REFRESH_ID, rect{820, 16, 855, 52},
                                  "刷新", &kFilelistRefreshLook, on_filelist_refresh);
  // Disabled until sync_filelist_window sees that the list has loaded.
  set_widget_enable(g.filelist_refresh, 0);
  add_button(base, VIDEO_LIB_FILELIST_HOSTS_ID, rect{875, 14, 995, 54}, "电脑列表",
             &kFilelistHostsLook, on_filelist_hosts);
  rect body{0, 68, 1024, 748};
  g.files = create_container(VIDEO_LIB_FILELIST_LIST_ID, base, &body, 0, 1);  // scrolls
  // The new container holds no cells, so the count must start at 0 or the sync would skip the
  // first files.
  g.cells_made = 0;
  show_window(win, 1);
}

// ---- Operation and result windows

int32_t render_dialog(widget *, canvas *c, const rect *) {
  fill(c, 0x80000000u, kScreen);
  picture_or_fill(c, filelist_picture("dlg_wnd", "bg"), kDialog, 0xFFF4F4F4u);
  return 0;
}

int32_t on_dialog_close(widget *, int32_t, void *, int32_t *) {
  close_dialog();
  return 0;
}
// The PC's serial and the file's index are posted and the dialog is closed within the tap; the
// player is started later by on_deferred. Nothing is posted when the file list has ended
// meanwhile.
int32_t on_dialog_play(widget *, int32_t, void *, int32_t *) {
  video_lib *lib = lib_now();
  if (video_host_info *host = filelist_host(lib)) post_deferred(kPlay, host->serial, g.dialog_file);
  close_dialog();
  return 0;
}
int32_t on_dialog_download(widget *, int32_t, void *, int32_t *) {
  video_lib *lib = lib_now();
  if (video_host_info *host = filelist_host(lib))
    post_deferred(kDownload, host->serial, g.dialog_file);
  close_dialog();
  return 0;
}
int32_t on_dialog_local(widget *, int32_t, void *, int32_t *) {
  // This action concerns no PC and no file: on_deferred just switches to the local library, so the
  // two zeros are not read.
  post_deferred(kShowLocal, 0, 0);
  close_dialog();
  return 0;
}

// The common frame of the operation and result windows: background, two titles and a line of text.
// An open dialog is closed first, so there is at most one. The window is not shown yet; the caller
// adds its buttons and then shows it.
window *make_dialog(const char *english, const char *chinese, const std::string &text) {
  close_dialog();
  window *win = create_window(VIDEO_LIB_DIALOG_WND_ID, &kScreen, 0, 0);
  if (win == nullptr) return nullptr;
  g.dialog = win;
  g.dialog_text = text;
  set_window_render_handler(win, render_dialog);
  widget *base = &win->base;
  const int32_t x = kDialog.left, y = kDialog.top;
  add_label(base, 0, rect{x + 30, y + 20, x + 400, y + 40}, english, "14_gray_left_bold");
  add_label(base, 0, rect{x + 30, y + 44, x + 400, y + 66}, chinese, "16_black_left_bold");
  add_label(base, VIDEO_LIB_DIALOG_TEXT_ID, rect{x + 70, y + 120, x + 520, y + 150}, text.c_str(),
            "18_black_center");
  return win;
}

// One colour's stretch of the disk bar from x0 to x1: its middle picture stretched, its left end
// at the bar's start, its right end at the bar's end (plain fills without the pictures).
void draw_bar_piece(canvas *c, const char *colour_name, uint32_t colour, const rect &all,
                    int32_t x0, int32_t x1, bool first, bool last) {
  // An empty stretch draws nothing, so render_disk_bar can pass all three pieces without checking
  // them.
  if (x1 <= x0) return;
  canvas *left = filelist_picture(colour_name, "left");
  canvas *right = filelist_picture(colour_name, "right");
  int32_t lw = first && left != nullptr && left->bmp != nullptr ? left->bmp->width : 0;
  int32_t rw = last && right != nullptr && right->bmp != nullptr ? right->bmp->width : 0;
  // Ends that do not fit are left out and the middle fills the whole stretch: two ends of 6 points
  // would not fit into a piece of 10.
  if (lw + rw > x1 - x0) lw = rw = 0;
  if (lw > 0) draw_picture(c, left, rect{x0, all.top, x0 + lw, all.bottom});
  if (rw > 0) draw_picture(c, right, rect{x1 - rw, all.top, x1, all.bottom});
  picture_or_fill(c, filelist_picture(colour_name, "middle"),
                  rect{x0 + lw, all.top, x1 - rw, all.bottom}, colour);
}

int32_t render_disk_bar(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  const int32_t width = all.right - all.left;
  // With no known disk size the whole bar is drawn as free space; this also keeps the division
  // below from dividing by zero.
  if (g.bar_total == 0 || width <= 0) {
    draw_bar_piece(c, "black", VIDEO_LIB_BAR_FREE, all, all.left, all.right, true, true);
    return 0;
  }
  // Turns a number of bytes into a place on the bar, capped at the disk's total. On the 470-point
  // bar half of the disk lies 235 points from the left.
  auto at = [&](uint64_t bytes) {
    return all.left +
           int32_t(std::min<uint64_t>(bytes, g.bar_total) * uint64_t(width) / g.bar_total);
  };
  const int32_t used_end = at(g.bar_used);
  // A file that is not empty gets at least one point, so a small one still shows on a large disk.
  // The outer min keeps that point from running past the bar's end.
  const int32_t file_end =
      std::min(std::max(at(g.bar_used + g.bar_file), used_end + (g.bar_file ? 1 : 0)), all.right);
  // The bar starts with the blue left end and ends with the right end of its last colour.
  const bool file_last = file_end >= all.right;
  const bool used_last = used_end >= all.right;
  draw_bar_piece(c, "blue", VIDEO_LIB_BAR_USED, all, all.left, used_end, true, used_last);
  // With nothing used the blue piece is empty, and this one has to draw the bar's left end; the
  // black piece takes over in the same way when both others are empty.
  draw_bar_piece(c, "purple", VIDEO_LIB_BAR_FILE, all, used_end, file_end, used_end == all.left,
                 file_last);
  draw_bar_piece(c, "black", VIDEO_LIB_BAR_FREE, all, file_end, all.right, file_end == all.left,
                 true);
  return 0;
}

int32_t render_file_sample(widget *w, canvas *c, const rect *) {
  picture_or_fill(c, filelist_picture("purple", "sample"), client_of(w), VIDEO_LIB_BAR_FILE);
  return 0;
}

// A file that has a task already (state 0 to 4) is offered for playing, with the download button
// disabled. For any other the window shows what a download would take from the disk.
void open_operation(size_t index) {
  video_lib *lib = lib_now();
  video_lib_file_info *file = file_at(lib, index);
  if (file == nullptr) return;
  int32_t state = video_lib_file_task_state(file);
  bool has_task = state >= 0 && state <= 4;
  std::string text = has_task ? std::string("已下载  ") + file->name + " "
                              : std::string("请选择对文件的操作：") + file->name;
  window *win = make_dialog("Operation Choices", "选择操作", text);
  if (win == nullptr) return;
  // The button handlers receive just their widget, so the file's index is kept here for them.
  g.dialog_file = index;
  widget *base = &win->base;
  const int32_t x = kDialog.left, y = kDialog.top;
  add_button(base, VIDEO_LIB_DIALOG_CLOSE_ID, rect{x + 505, y + 45, x + 568, y + 81}, "取消",
             &kCancelLook, on_dialog_close);
  if (has_task) {
    add_label(base, 0, rect{x + 70, y + 160, x + 520, y + 190}, "您可以直接播放",
              "18_black_center");
  } else {
    const uint64_t free_bytes = local_get_freedisk(local_get_handle());
    // The disk bar over the whole disk: used, the file's size, the rest of the free space.
    const int64_t total = getTotalDiskSpace();
    g.bar_total = total > 0 ? uint64_t(total) : 0;
    // The test keeps the unsigned subtraction from wrapping when the free figure is above the
    // total, or the total is unknown.
    g.bar_used = g.bar_total > free_bytes ? g.bar_total - free_bytes : 0;
    // Cut to the free space, so a file that does not fit fills the bar to its end: of 100 GB with
    // 30 free, a 50 GB file is drawn from 70 to 100.
    g.bar_file = std::min(file->size, free_bytes);
    rect bar{x + 70, y + 150, x + 540, y + 166};
    if (widget *w =
            create_widget(VIDEO_LIB_DIALOG_DISK_BAR_ID, base, &bar, 1, 0, WIDGET_TYPE_PLAIN))
      set_widget_render_handler(w, render_disk_bar);
    rect sample{x + 70, y + 184, x + 82, y + 196};
    if (widget *w = create_widget(0, base, &sample, 1, 0, WIDGET_TYPE_PLAIN))
      set_widget_render_handler(w, render_file_sample);
    char line[200];
    snprintf(line, sizeof line, "下载需要%s空间(共有%s可用)", size_text(file->size).c_str(),
             size_text(free_bytes).c_str());
    add_label(base, 0, rect{x + 88, y + 180, x + 540, y + 200}, line, "14_gray_left_bold");
  }
  add_button(base, VIDEO_LIB_DIALOG_PLAY_ID, rect{x + 170, y + 230, x + 290, y + 270},
             has_task ? "播放" : "在线播放", &kDialogLook, on_dialog_play);
  widget *download =
      add_button(base, VIDEO_LIB_DIALOG_DOWNLOAD_ID, rect{x + 310, y + 230, x + 430, y + 270},
                 "下载", &kDialogLook, on_dialog_download);
  if (has_task) set_widget_enable(download, 0);
  show_modal_window_ex(win);
}

// 0 is success and adds a hint about the local library. The named codes have their own texts; any
// other code is shown as a number. An operation window that is still open is replaced, since
// make_dialog closes it.
void open_result(int32_t result) {
  std::string text;
  switch (result) {
    case 0:
      text = "任务创建成功";
      break;
    case VIDEO_LIB_NO_SPACE:
      text = "空间不足";
      break;
    case VIDEO_LIB_SAME_FILE:
      text = "已经有相同文件";
      break;
    case VIDEO_LIB_NAME_TOO_LONG:
      text = "文件名过长";
      break;
    default:
      text = "任务创建失败，错误码为" + std::to_string(result);
      break;
  }
  window *win = make_dialog("Save Video", "保存影片", text);
  if (win == nullptr) return;
  widget *base = &win->base;
  const int32_t x = kDialog.left, y = kDialog.top;
  if (result == 0)
    add_label(base, 0, rect{x + 70, y + 160, x + 520, y + 190}, "您可以继续浏览或查看已下载的影片",
              "16_green_left");
  add_button(base, VIDEO_LIB_DIALOG_CLOSE_ID, rect{x + 170, y + 230, x + 290, y + 270}, "继续浏览",
             &kDialogLook, on_dialog_close);
  add_button(base, VIDEO_LIB_DIALOG_LOCAL_ID, rect{x + 310, y + 230, x + 430, y + 270}, "查看本地",
             &kDialogLook, on_dialog_local);
  show_modal_window_ex(win);
}

// ---- Module events and seams

int32_t on_module_event(widget *, int32_t, void *, int32_t *) {
  // A search that ended without a PC (or an add that found none) asked for the notice.
  video_lib *lib = lib_now();
  if (lib != nullptr && lib->notice_shown_ms == 5000) show_for(g.notice, 5000);
  // The request is good for one showing. Without the reset each later event would bring the notice
  // up again.
  if (lib != nullptr) lib->notice_shown_ms = 0;
  // Both syncs return at once when their window is not open, so there is no need to tell the
  // events apart here.
  sync_host_window();
  sync_filelist_window();
  return 0;
}

// Hands the LAN file to the player module by way of the scheduler. Without a scheduler it returns
// -1; otherwise the result is the scheduler's own.
int32_t play_on_player(const video_lib_play_request *request) {
  app_module_scheduler *s = scheduler();
  if (s == nullptr) return -1;
  player_param param{};
  param.type = 7;
  snprintf(param.lan.name, sizeof param.lan.name, "%s", request->name.c_str());
  param.lan.size = request->size;
  snprintf(param.lan.url, sizeof param.lan.url, "%s", request->url.c_str());
  // Copied as plain bytes, at most the field's size and without adding a terminator. param was
  // zeroed, so a shorter id is followed by zeros.
  memcpy(param.lan.cid, request->cid.data(), std::min(request->cid.size(), sizeof param.lan.cid));
  // param is a local variable, so the player has to take what it needs before this call returns.
  return app_module_scheduler_switch(s, APP_MODULE_PLAYER, APP_MODULE_VIDEO_LIB, nullptr, &param, 0,
                                     APP_MODULE_VIDEO_LIB);
}

// Runs from the event queue, after the tap that posted the action. Targets are looked up again,
// and an action whose PC or file has gone is dropped. d is not deleted here, as the event frees
// it.
int32_t on_deferred(widget *, int32_t, void *param, int32_t *) {
  auto *d = static_cast<deferred *>(param);
  video_lib *lib = lib_now();
  if (lib == nullptr || d == nullptr) return 0;
  switch (d->kind) {
    case kOpenFilelist:
      if (video_host_info *host = host_by_serial(lib, d->serial)) video_lib_tap_host(lib, host);
      break;
    case kPlay:
      if (video_lib_file_info *file = file_at(lib, d->file)) video_lib_play(lib, file);
      break;
    case kDownload:
      if (video_lib_file_info *file = file_at(lib, d->file)) {
        video_lib_download(lib, file);
        // Repaints the cells, whose lower line depends on whether the file has a task.
        sync_filelist_window();
      }
      break;
    case kShowLocal:
      if (app_module_scheduler *s = scheduler())
        app_module_scheduler_switch(s, APP_MODULE_LOCAL, APP_MODULE_VIDEO_LIB, nullptr, nullptr, 0,
                                    APP_MODULE_VIDEO_LIB);
      break;
  }
  return 0;
}

void seam_open_connect(video_host_info *host, int32_t notice) {
  // Only while the library is on screen.
  if (g.host == nullptr && g.filelist == nullptr) return;
  open_panel(host, notice, false);
}

void seam_open_filelist(video_host_info *host) {
  video_lib *lib = lib_now();
  if (lib == nullptr) return;
  (void)host;
  // With show 0 this closes the host window, along with its help and panel, and sets the found
  // count to 0 before the file list is made.
  video_lib_activity(lib, 0, 1);
  create_filelist_window();
  sync_filelist_window();
}

void seam_filelist_closed(int32_t reopen, int32_t fresh) {
  close_filelist_window();
  // reopen brings the host window back; fresh then has the list cleared and a new search started,
  // unless one is already running.
  if (reopen) video_lib_activity(lib_now(), 1, fresh);
}

void seam_download_result(const video_lib_file_info *, int32_t result) {
  open_result(result);
}

void seam_count_changed(int32_t count) {
  // The button is the main window's and may have gone, hence the test. Its data pointer holds the
  // count itself, not an address.
  if (g.lan_button != nullptr && is_widget_valid(g.lan_button)) {
    set_widget_data(g.lan_button, reinterpret_cast<void *>(intptr_t(count)));
    update_widget(g.lan_button);
  }
  // A PC found: the main window's bubble shows for 3 s.
  if (count > 0) show_for(g.lan_notice, 3000);
}

// The local library's figures: the disk's free space less what its downloads still need.
uint64_t seam_free_disk() {
  return local_get_freedisk(local_get_handle());
}

// A LAN task goes into the local library's list (started on first use).
int32_t seam_add_library_task(uint32_t task_id, const char *) {
  return local_add_video_lib_task(local_get_handle(), task_id);
}

// ---- Network changes (from the module's creation to its end)

void show_cellular_message() {
  if (local_has_running_task(local_get_handle()) != 0) {
    const char *captions[] = {"是", "否"};
    app_common_show_msg_wnd("提示", APP_MAIN_WND_TEXT_3G_DOWNLOAD, 2, nullptr, captions, nullptr);
  } else {
    const char *captions[] = {"确定"};
    app_common_show_msg_wnd("提示", APP_MAIN_WND_TEXT_3G, 1, nullptr, captions, nullptr);
  }
}

// Acts on changes of status. A repeated report of the same status still blanks current_pc and
// syncs the windows, but it neither clears the list nor starts a sweep or shows the message.
int32_t on_network(system_event_param *param) {
  video_lib *lib = lib_now();
  if (lib == nullptr) return 0;
  // Read before video_lib_set_network_status replaces it; the tests below all compare with this
  // old value.
  const int32_t before = lib->network_status;
  const int32_t now = param->_value2;
  video_lib_set_network_status(lib, now);
  lib->current_pc = video_host_info();
  if (before == 2 && now != 2) lib->status_text[0] = '\0';  // the buttons come back too
  if (now != before && now == 2 && g.host != nullptr) {
    video_lib_clear_hosts(lib);
    snprintf(lib->status_text, sizeof lib->status_text, "%s",
             "抱歉，您当前处于3G网络，该功能不可用");
  }
  // The message concerns this library's windows, so it is shown only while the host window or the
  // file list is open.
  if (now != before && now == 2 && (g.host != nullptr || g.filelist != nullptr))
    show_cellular_message();
  // Wi-Fi has come: the list starts anew with a sweep, unless a search or an add is already
  // running, which is left to finish.
  if (now != before && now == 1 && g.host != nullptr && !lib->sweep_flag && !lib->add_flag) {
    video_lib_clear_hosts(lib);
    video_lib_search_host(lib);
  }
  if (now != before && now == 0 && g.host != nullptr) video_lib_clear_hosts(lib);
  sync_host_window();
  if (g.filelist != nullptr) update_widget(&g.filelist->base);
  return 0;
}

// ---- Module 5's calls

void set_folders() {
  const char *home = get_home_path();
  const char *temp = get_temporary_path();
  if (home != nullptr && temp != nullptr) video_lib_set_folders(home, temp);
}

// Gives back the library if it exists. The handlers are connected only when it is newly made, so a
// second call does not connect them twice. On failure the error is returned and *instance is left
// alone.
int32_t op_create(void **instance) {
  video_lib *lib = video_lib_get_instance();
  if (lib == nullptr) {
    // The folders are handed over first, so they are in place when the library is made.
    set_folders();
    int32_t ret = video_lib_create(&lib);
    if (ret != 0) return ret;
    widget *w = &lib->event_window->base;
    // Depends on the event ids forming an unbroken run from the first to the last.
    for (int32_t id = VIDEO_LIB_EVENT_FOUND; id <= VIDEO_LIB_EVENT_FILELIST; ++id)
      connect_event(w, id, nullptr, on_module_event, 0);
    connect_event(w, kEventDeferred, nullptr, on_deferred, 0);
    // Later changes arrive through on_network; the status at the start has to be asked for.
    video_lib_set_network_status(lib, system_call_get_current_network_status());
    if (system_event *hub = event_hub()) system_event_register_network(hub, on_network, 0);
  }
  *instance = lib;
  return 0;
}
// The network handler and the windows go before the library, because their handlers read it. The
// file list is closed directly rather than through video_lib_filelist_exit, so the host window is
// not asked for again.
int32_t op_destroy(void *instance) {
  if (system_event *hub = event_hub()) system_event_unregister_network(hub, on_network);
  close_filelist_window();
  close_host_window();
  g.lan_button = g.lan_notice = nullptr;
  video_lib_destroy(static_cast<video_lib *>(instance));
  return 0;
}
int32_t op_activity(void *instance, int32_t show, int32_t fresh) {
  return video_lib_activity(static_cast<video_lib *>(instance), show, fresh);
}
int32_t op_filelist_exit(void *instance, int32_t reopen, int32_t fresh) {
  video_lib *lib = static_cast<video_lib *>(instance);
  // An open list is ended by the library. If it has none, just a window that may still be there is
  // closed.
  if (lib->filelist_open)
    video_lib_filelist_exit(lib, reopen, fresh);
  else
    close_filelist_window();
  return 0;
}
// Tries the current PC if it is still listed, then the remembered one. With neither, the host
// window opens with a fresh search instead.
int32_t op_filelist_create(void *instance, int32_t) {
  video_lib *lib = static_cast<video_lib *>(instance);
  video_host_info *host = video_lib_is_host_exist_by_peerid(lib, lib->current_pc.peer_id);
  if (host == nullptr) host = lib->remembered_pc;
  if (host == nullptr) return video_lib_activity(lib, 1, 1);
  return video_lib_filelist_create_wnd(0, host);
}
// Returns 1 when the current PC is still listed and has become the remembered one. Otherwise it
// returns 0 and the remembered PC stays as it was.
int32_t op_remember_again(void *instance) {
  video_lib *lib = static_cast<video_lib *>(instance);
  video_host_info *host = video_lib_is_host_exist_by_peerid(lib, lib->current_pc.peer_id);
  if (host == nullptr) return 0;
  lib->remembered_pc = host;
  return 1;
}

// Filled by position, so the order must follow APP_MODULE_OPS. Null stands for a call this module
// does not provide.
const APP_MODULE_OPS kOps = {
    op_create, nullptr,     nullptr,          op_destroy,         nullptr,
    nullptr,   op_activity, op_filelist_exit, op_filelist_create, op_remember_again};

// Null when there is no scheduler or it gives no library. The hooks below then do nothing and
// return 0, or -1 for the search.
video_lib *module_instance() {
  app_module_scheduler *s = scheduler();
  void *instance = nullptr;
  if (s == nullptr || app_module_scheduler_get_video_lib(s, &instance) != 0) return nullptr;
  return static_cast<video_lib *>(instance);
}

// The main window's LAN button.
int32_t hook_search_pending() {
  video_lib *lib = module_instance();
  return lib != nullptr ? lib->first_sweep : 0;
}
int32_t hook_clear_search_pending() {
  if (video_lib *lib = module_instance()) lib->first_sweep = 0;
  return 0;
}
int32_t hook_search_host() {
  video_lib *lib = module_instance();
  return lib != nullptr ? video_lib_search_host(lib) : -1;
}
// The button may be made after PCs were found, so it starts with the count known so far; later
// counts come through seam_count_changed. Passing null makes this file forget the button and the
// bubble.
int32_t hook_set_video_btn(widget *button, widget *bubble) {
  g.lan_button = button;
  g.lan_notice = bubble;
  video_lib *lib = video_lib_get_instance();
  if (button != nullptr)
    set_widget_data(button,
                    reinterpret_cast<void *>(intptr_t(lib != nullptr ? lib->found_count : 0)));
  return 0;
}

}  // namespace

// Shows or closes the host window. With show set, the list is cleared before the window is built
// and the search starts after it, so the final sync paints the new state. With show 0 the value of
// fresh makes no difference.
int32_t video_lib_activity(video_lib *lib, int32_t show, int32_t fresh) {
  if (lib == nullptr) return -1;
  if (show) {
    // A sweep already running (the main window's first) is kept: stopped and restarted at once,
    // the stopped sweep's late "finished" would end the new one before any PC answered.
    if (fresh && !lib->sweep_flag && !lib->add_flag) video_lib_clear_hosts(lib);
    create_host_window();
    if (fresh) video_lib_search_host(lib);
    sync_host_window();
    // Tells whether the window exists; the search may be running even if the window could not be
    // made.
    return g.host != nullptr ? 0 : -1;
  }
  close_host_window();
  lib->found_count = 0;
  // Puts the LAN button back to 0; a count of 0 does not bring up the bubble.
  seam_count_changed(0);
  return 0;
}

int32_t video_lib_filelist_create_wnd(int32_t, video_host_info *host) {
  video_lib *lib = video_lib_get_instance();
  if (lib == nullptr || host == nullptr) return -1;
  return video_lib_filelist_open(lib, host);
}

// Resets g by forgetting its pointers: no window is destroyed here, so windows still open must be
// closed before, as video_lib_release does.
void video_lib_register(void) {
  // A new client: nothing of an earlier one's windows is kept.
  g = screens();
  // A second call finds the module registered and leaves its table alone.
  if (app_module_scheduler_get_module_ops(APP_MODULE_VIDEO_LIB) == nullptr)
    app_module_scheduler_register_module(APP_MODULE_VIDEO_LIB, &kOps);
  // Works on a copy of the present hooks and replaces four of them, so the others stay as they
  // were set.
  app_main_wnd_hooks hooks = *app_main_wnd_get_hooks();
  hooks.video_lib_search_pending = hook_search_pending;
  hooks.video_lib_clear_search_pending = hook_clear_search_pending;
  hooks.video_lib_search_host = hook_search_host;
  hooks.video_lib_set_video_btn = hook_set_video_btn;
  app_main_wnd_set_hooks(&hooks);
  // Through these the library reaches the windows, the player and the local library. The struct
  // starts zeroed, so a seam not set below is null.
  video_lib_seams seams{};
  seams.play = play_on_player;
  seams.add_library_task = seam_add_library_task;
  seams.free_disk = seam_free_disk;
  seams.open_connect = seam_open_connect;
  seams.open_filelist = seam_open_filelist;
  seams.filelist_closed = seam_filelist_closed;
  seams.download_result = seam_download_result;
  seams.found_count_changed = seam_count_changed;
  video_lib_set_seams(&seams);
}

// op_destroy closes the windows as well, so nothing more is needed here; without a library the
// call does nothing.
void video_lib_release(void) {
  if (video_lib *lib = video_lib_get_instance()) op_destroy(lib);
}

// This and the accessors below only read g. A window pointer is null while that window is closed
// and must not be kept past its closing.
window *video_lib_help_window(void) {
  return g.help;
}
int32_t video_lib_help_topic(void) {
  return g.help_topic;
}
window *video_lib_tooltip_window(void) {
  return g.tooltip;
}
// Points into g, so it holds only until the tooltip is replaced or closed; the text is empty while
// none is open.
const char *video_lib_tooltip_text(void) {
  return g.tooltip_text.c_str();
}
window *video_lib_host_window(void) {
  return g.host;
}
window *video_lib_panel_window(void) {
  return g.panel;
}
window *video_lib_filelist_window(void) {
  return g.filelist;
}
window *video_lib_dialog_window(void) {
  return g.dialog;
}
const char *video_lib_panel_notice(void) {
  // The pointer holds until the next notice or until the panel closes.
  return g.panel != nullptr ? g.notice_text.c_str() : "";
}
const char *video_lib_dialog_text(void) {
  return g.dialog != nullptr ? g.dialog_text.c_str() : "";
}
