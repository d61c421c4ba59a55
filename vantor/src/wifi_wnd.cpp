// The Wi-Fi transfer window: the window, its three tabs, the transfer log fed by the transfer
// server's upload events, the tree file of unfinished uploads and the confirmation on closing.
#include "wifi_wnd.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "canvas/canvas.h"
#include "common/cid.h"
#include "common/list.h"
#include "common/qv_string.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "graphic/bitmap/blend.h"
#include "http_service/http_server.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "resourcemanager/resource_manager.h"
#include "shell/stat_action.h"
#include "shell/system_call.h"
#include "shell/system_event.h"
#include "vzm/tree_manager/tree_interface.h"
#include "vzm/vz_task_manager.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"
#include "widget/tabpage.h"
#include "window/window.h"
#include "ui_resource.h"

namespace {

// The window measures 755 by 638 and the confirmation 612 by 325. The rectangles of their child
// widgets further down count from the corner of their own parent, not from these positions.
const rect kWindowRect{134, 65, 889, 703};
const rect kConfirmRect{206, 221, 818, 546};
const uint32_t kRed = 0xFFFF0000u;

// Lives from wifi_main_wnd to release_transfer_state. A widget pointer stays null when its
// creation failed, which is why the users of address, code, log and list test them first.
struct wifi_wnd_state {
  window *win = nullptr;
  widget *tabpage = nullptr;
  widget *address = nullptr;
  widget *code = nullptr;
  widget *log = nullptr;
  widget *list = nullptr;
  window *confirm = nullptr;
  bool running = false;            // the server started with the window
  std::vector<wifi_item *> items;  // newest first, as the rows
};

// Null means that no transfer window is open. The handlers test it first, because destroying the
// windows runs handlers after the state is gone.
wifi_wnd_state *g_wifi = nullptr;
// The window the server thread posts to; cleared before the window goes (after the server
// stopped, so no post is in flight).
std::atomic<widget *> g_post_target{nullptr};
// The library's functions, kept across openings of the window. Each pointer may be null and is
// tested before its call.
wifi_library_calls g_library{};

uint32_t now_seconds(void) {
  uint32_t now = 0;
  qv_time(&now);
  return now;
}

// A missing home folder becomes an empty string, since a std::string must not be built from a null
// pointer. The callers append names directly, so the path has to end with a slash.
std::string home_folder(void) {
  const char *home = get_home_path();
  return home != nullptr ? home : "";
}
std::string upload_folder(void) {
  return home_folder() + "QZWifi/";
}
std::string tree_path(void) {
  return home_folder() + WIFI_UNFINISHED_FILE;
}
// The shared documents folder: the home folder without its last part ".config/".
std::string documents_folder(void) {
  // "/home/u/.config/" gives "/home/u/"; a path with another ending comes back unchanged. The
  // length is compared first, because home.size() - last.size() would wrap around for a shorter
  // path.
  std::string home = home_folder();
  const std::string last = ".config/";
  if (home.size() >= last.size() && home.compare(home.size() - last.size(), last.size(), last) == 0)
    return home.substr(0, home.size() - last.size());
  return home;
}
// An empty name is turned down first; otherwise the path would be the folder itself and the check
// would ask about that.
bool in_upload_folder(const char *name) {
  return name[0] != '\0' && qv_file_exist((upload_folder() + name).c_str()) == 1;
}

// ---- Pictures and fonts

using ui_res::font;
using ui_res::picture;

// The picture over the rectangle, its tiles side by side (the pictures are plain fills and
// borders). The area is made opaque first: a copy onto a cleared widget canvas shows nothing.
void stretch(canvas *c, canvas *pic, const rect &at) {
  // Without the picture nothing is touched, not even the black fill, so what the caller painted
  // before stays visible.
  if (pic == nullptr || pic->bmp == nullptr) return;
  fill_canvas(c, 0xFF000000u, &at);
  rect source{0, 0, pic->bmp->width, pic->bmp->height};
  blend_fill_canvas(c, pic, &at, &source, 255, BLEND_MODE_COPY);
}
rect client_of(widget *w) {
  eui_size size{0, 0};
  get_widget_size(w, &size);
  return rect{0, 0, size.width, size.height};
}
// A font that cannot be found means no text at all, without an error.
void draw_text(canvas *c, const char *font_name, const char *text, const rect &at) {
  if (textenv *env = font(font_name))
    draw_single_line_text(c, env, text, int32_t(strlen(text)), &at, 0);
}

// A picture widget: data is the picture's path in the "wifi_wnd" group.
struct picture_look {
  const char *name;
  const char *sub;
};
int32_t render_picture(widget *w, canvas *c, const rect *) {
  const picture_look *look = static_cast<const picture_look *>(get_widget_data(w));
  if (look != nullptr) stretch(c, picture("wifi_wnd", look->name, look->sub), client_of(w));
  return 0;
}
widget *add_picture(widget *parent, rect r, const picture_look *look) {
  widget *w = create_widget(0, parent, &r, 1, 0, WIDGET_TYPE_PLAIN);
  if (w == nullptr) return nullptr;
  // The widget keeps only the pointer, so the look must outlive it; the callers pass constants of
  // this file. The cast drops const for the setter alone, as render_picture only reads the look.
  set_widget_data(w, const_cast<picture_look *>(look));
  set_widget_render_handler(w, render_picture);
  return w;
}

// A text drawn in the named font; data is the font's name (a static text).
int32_t render_label(widget *w, canvas *c, const rect *) {
  const char *font_name = static_cast<const char *>(get_widget_data(w));
  char text[1100];
  // A failed read counts as empty text. The length is then held between 0 and the last index of
  // the buffer, so that the NUL written below always lands inside it.
  int32_t n = text_get_content(w, text, sizeof text - 1) == 0 ? text_get_content_leng(w) : 0;
  if (n < 0) n = 0;
  if (n > int32_t(sizeof text) - 1) n = int32_t(sizeof text) - 1;
  text[n] = '\0';
  if (font_name != nullptr) draw_text(c, font_name, text, client_of(w));
  return 0;
}
// The label's data slot is taken by the font name, which must be a static string. Anything else
// that belongs to a row hangs on the row widget instead.
widget *add_label(widget *parent, int32_t id, rect r, const char *text, const char *font_name) {
  widget *t = create_text(id, parent, &r, 1, TEXT_ATTR_NO_BACKGROUND, text);
  if (t == nullptr) return nullptr;
  set_widget_data(t, const_cast<char *>(font_name));
  set_widget_render_handler(t, render_label);
  return t;
}
// Changes text and font together, which is how a state text gets its colour: the font name carries
// it. A null label is ignored, so callers need not know whether the widget was created.
void set_label(widget *t, const char *text, const char *font_name) {
  if (t == nullptr) return;
  text_set_content(t, text);
  set_widget_data(t, const_cast<char *>(font_name));
  update_widget(t);
}

// A button drawn from two pictures ("normal", "down") and a caption font.
struct button_look {
  const char *name;
  const char *sub;  // the pictures' group below name, or null for name › normal/down
  const char *font;
};
int32_t render_button(widget *w, canvas *c, const rect *) {
  const button_look *look = static_cast<const button_look *>(get_widget_data(w));
  if (look == nullptr) return 0;
  // Either mark counts as pressed. Looks with a sub group show the same picture in both states.
  bool pressed = (w->attributes & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
  rect all = client_of(w);
  canvas *pic = look->sub != nullptr ? picture("wifi_wnd", look->name, look->sub)
                                     : picture("wifi_wnd", look->name, pressed ? "down" : "normal");
  stretch(c, pic, all);
  char caption[256] = "";
  button_get_face(w, caption, sizeof caption);
  if (look->font != nullptr) draw_text(c, look->font, caption, all);
  return 0;
}
// The handler may be null for a button that does nothing. As with add_picture, the look is kept by
// pointer and has to stay alive as long as the button.
widget *add_button(widget *parent, int32_t id, rect r, const char *caption, const button_look *look,
                   event_handler on_click) {
  widget *b = create_button(id, parent, &r, 1, 0, caption);
  if (b == nullptr) return nullptr;
  set_widget_data(b, const_cast<button_look *>(look));
  set_widget_render_handler(b, render_button);
  if (on_click != nullptr) connect_event(b, EUI_EVENT_CLICK, nullptr, on_click, 0);
  return b;
}

const picture_look kBackground{"wifi_wnd_bg_head", nullptr};
const button_look kCloseLook{"close", nullptr, "16_white_center"};
const button_look kStepLook{"step", nullptr, "16_black_center"};
const button_look kDeleteLook{"wifi_delete_button", nullptr, "14_white_center"};
const button_look kConfirmButtonLook{"dlg_button", nullptr, "16_white_center"};
const picture_look kListBg{"wifi_list_bg", nullptr};
const picture_look kBrowserSample{"wifi_browser_sample", nullptr};
const picture_look kQuorvanSample{"wifi_quorvan_sample", nullptr};
const picture_look kUsbSample{"wifi_usb_sample", nullptr};
const picture_look kPoint1{"wifi_point", nullptr};
const picture_look kPoint2{"wifi_point2", nullptr};
const picture_look kPoint3{"wifi_point3", nullptr};
const picture_look kAddressBg{"wifi_browser_address", nullptr};
const picture_look kCodeBg{"wifi_quorvan_address", nullptr};

// ---- Address and connection code

void refresh_address_and_code(bool server_running) {
  // Fills the address label and the code label from the same address and port. It runs when the
  // window opens and again on each return to the foreground, since the address may have changed in
  // between.
  if (g_wifi == nullptr) return;
  if (!server_running) {
    // No server: nothing to type anywhere, and the server gets no code.
    set_label(g_wifi->address, "", "18_blue_left");
    set_label(g_wifi->code, "", "18_blue_left");
    return;
  }
  qv_set_local_ip(0);
  uint32_t ip = qv_get_local_ip();
  int32_t port = http_get_server_port();
  char dotted[32] = "";
  qv_inet_ntoa(ip, dotted, sizeof dotted);
  std::string address = std::string("http://") + dotted + ":" + std::to_string(port);
  set_label(g_wifi->address, address.c_str(), "18_blue_left");
  char code[64] = {0};
  // IPToString refuses ports outside its range of 32; the label is then empty and the server is
  // given a code of length 0.
  if (IPToString(ip, port, code) != 0) code[0] = '\0';
  set_label(g_wifi->code, code, "18_blue_left");
  // The server gets exactly the code that is on the screen, so this has to follow every change of
  // the label.
  http_set_server_cookie(code, int32_t(strlen(code)));
}

// ---- Statistics

void send_transfer_stat(const wifi_item *item, uint32_t seconds, uint32_t error) {
  // Reports one ended transfer. The content id is worked out only for a success whose file is in
  // the upload folder; a failure is reported with WIFI_UNKNOWN_CID.
  std::string path = upload_folder() + item->name;
  char text[41] = WIFI_UNKNOWN_CID;
  if (error == 0 && in_upload_folder(item->name)) {
    uint8_t cid[CID_SIZE];
    // Without a content id there is nothing to report.
    if (qv_calc_file_cid(path.c_str(), cid) != 0) return;
    // The hex text is built aside and copied over with its NUL only on success, so a failed
    // conversion leaves the unknown id in place.
    char hex[41] = "";
    if (str2hex(reinterpret_cast<const char *>(cid), CID_SIZE, hex, 40) == 0) {
      hex[40] = '\0';
      memcpy(text, hex, 41);
    }
  }
  stat_service *stat = nullptr;
  if (app_module_get_stat(&stat) != 0 || stat == nullptr) return;
  int32_t id = stat_create_action(stat, 201, 2);
  if (id < 0) return;
  // Each setter hands on the action id or a negative error, and one error skips the rest, so only
  // a complete action is sent. The setters are given no field name, so the order of the calls must
  // stay.
  id = stat_set_u32value(stat, id, seconds);
  if (id >= 0) id = stat_set_u32value(stat, id, item->mode);
  if (id >= 0) id = stat_set_u64value(stat, id, item->total);
  if (id >= 0) id = stat_set_u32value(stat, id, error);
  if (id >= 0) id = stat_set_str(stat, id, text, 40);
  if (id >= 0) stat_send_action(stat, id);
}

// ---- Rows

wifi_item *find_item(const char *name) {
  if (g_wifi == nullptr) return nullptr;
  // The whole name: one name beginning another is a different file. A refusal's row stands for
  // no upload.
  for (wifi_item *item : g_wifi->items)
    if (item->refusal == 0 && strcmp(item->name, name) == 0) return item;
  return nullptr;
}

// The log paints its waiting text only while there are no items, so it has to be redrawn when the
// first row arrives.
void show_log_state(void) {
  if (g_wifi != nullptr && g_wifi->log != nullptr) update_widget(g_wifi->log);
}

// For example 1536 of 2048 bytes reads "1.5KB/2KB".
std::string progress_text(uint64_t received, uint64_t total) {
  return wifi_size_text(received) + "/" + wifi_size_text(total);
}

// The item is reached through the button's parent, because the button's own data is its look. Row
// and item stay in the list; once the file is gone, save_unfinished and transferring pass over the
// item through their in_upload_folder checks.
int32_t on_delete_click(widget *b, int32_t, void *, int32_t *) {
  widget *row = b->parent;
  wifi_item *item = row != nullptr ? static_cast<wifi_item *>(get_widget_data(row)) : nullptr;
  if (item == nullptr) return 0;
  if (in_upload_folder(item->name)) qv_delete_file((upload_folder() + item->name).c_str());
  set_label(item->state_text, "文件已删除", "14_red_left");
  set_widget_visible(b, 0);
  return 0;
}

// Builds the item, its row widget and the list entry, and answers null if the row or its list
// entry cannot be made. The item enters g_wifi->items only at the end, so a failed attempt leaves
// nothing behind there.
wifi_item *add_row(const char *name, const std::string &state, bool show_delete, uint32_t mode,
                   uint32_t elapsed) {
  if (g_wifi == nullptr || g_wifi->list == nullptr) return nullptr;
  // The zeroed memory is a valid idle item: no error, no refusal and start_time 0, which means
  // that its clock is not running. Whatever calloc gave must go back through free.
  wifi_item *item = static_cast<wifi_item *>(calloc(1, sizeof(wifi_item)));
  if (item == nullptr) return nullptr;
  // The name is cut to the size of the field and always ends with a NUL. find_item compares with
  // this stored form.
  snprintf(item->name, sizeof item->name, "%s", name);
  item->mode = mode;
  item->elapsed = elapsed;
  rect r{0, 0, 580, 28};
  widget *row = create_widget(WIFI_ID_ROW, g_wifi->list, &r, 1, 0, WIDGET_TYPE_PLAIN);
  if (row == nullptr) {
    free(item);
    return nullptr;
  }
  set_widget_data(row, item);
  item->row = row;
  add_label(row, WIFI_ID_ROW_NAME, rect{0, 0, 330, 28}, item->name, "14_gray_left_bold");
  item->state_text =
      add_label(row, WIFI_ID_ROW_STATE, rect{330, 0, 470, 28}, state.c_str(), "14_gray_left");
  item->delete_button = add_button(row, WIFI_ID_ROW_DELETE, rect{500, 0, 580, 28}, "删除文件",
                                   &kDeleteLook, on_delete_click);
  if (item->delete_button != nullptr) set_widget_visible(item->delete_button, show_delete ? 1 : 0);
  CROSSLINK_NODE *handle = listviewex_add_row(g_wifi->list, 2);
  // Until the item is in the items list nothing else frees it. The row goes first because its data
  // still points to the item.
  if (handle == nullptr || listviewex_add_row_cell(g_wifi->list, handle, row, 0, nullptr) != 0) {
    destroy_widget(row);
    free(item);
    return nullptr;
  }
  // The newest goes to the front, so an index given to wifi_get_item moves up by one with each new
  // row.
  g_wifi->items.insert(g_wifi->items.begin(), item);
  show_log_state();
  return item;
}

// The label shows the time of all sessions, the statistic only that of the last one. With elapsed
// 30, start_time 100 and now 160 the label says 90 seconds and the statistic gets 60. A start_time
// of 0 means that no progress event has started the clock.
void finish_item(wifi_item *item) {
  uint32_t now = now_seconds();
  // Equal counts are the mark of a complete upload: save_unfinished and transferring both skip
  // such an item.
  item->received = item->total;
  item->end_time = now;
  uint32_t took = item->start_time != 0 ? item->elapsed + (now - item->start_time) : item->elapsed;
  send_transfer_stat(item, item->start_time != 0 ? now - item->start_time : 0, 0);
  set_label(item->state_text, wifi_time_text(took).c_str(), "14_black_left");
}

// Unlike finish_item, this reports the time of all sessions: with elapsed 30, a start at 100 and a
// failure at 110, both the statistic and the item get 40.
void fail_item(wifi_item *item, uint32_t code) {
  uint32_t now = now_seconds();
  // A non-zero error takes the item out of transferring() until the next progress event clears it.
  item->error = code;
  item->end_time = now;
  // The time already spent stays with the item (it is saved for a later resume).
  if (item->start_time != 0) item->elapsed += now - item->start_time;
  // The session's seconds are already in elapsed, so the clock must stop here, or save_unfinished
  // would add them again. A resumed upload starts it anew with its next progress event.
  item->start_time = 0;
  item->end_time = 0;
  send_transfer_stat(item, item->elapsed, code);
}

// The state text of a refused upload.
const char *refusal_text(int32_t code) {
  switch (code) {
    case 25604:
    case 25607:  // the upload page's file: a shorter one of that name is there
      return "已经有相同文件";
    case 25603:
      return "空间不足";
    default:
      return "传输失败";
  }
}

// Turns one server event into changes of the log. Created, resumed and progress events are treated
// alike, so a row appears with whichever of them comes first for a name.
void handle_upload(const http_file_event *e) {
  if (g_wifi == nullptr) return;
  char name[1024];
  snprintf(name, sizeof name, "%s", e->file_name);
  wifi_item *item = find_item(name);
  switch (e->event) {
    case HTTP_FILE_CREATED:
    case HTTP_FILE_RESUMED:
    case HTTP_FILE_PROGRESS:
      if (item == nullptr) {
        // A new row starts idle; the next progress event starts its time.
        item = add_row(name, "0B/" + wifi_size_text(e->total), false, uint32_t(e->mode), 0);
        if (item != nullptr) item->total = e->total;
        break;
      }
      item->total = e->total;
      item->received = e->received;
      // Clearing the error lets a resumed upload count as running again.
      item->error = 0;
      // The clock starts only when it is stopped, so later progress events do not move the start
      // of the session.
      if (item->start_time == 0) item->start_time = now_seconds();
      set_label(item->state_text, progress_text(e->received, e->total).c_str(), "14_black_left");
      // No delete button while the server is still writing the file; a failure brings it back.
      if (item->delete_button != nullptr) set_widget_visible(item->delete_button, 0);
      break;
    case HTTP_FILE_FINISHED:
      if (item != nullptr) {
        // finish_item copies total into received, so the event's total has to be stored before the
        // call.
        item->total = e->total;
        finish_item(item);
        if (item->delete_button != nullptr) set_widget_visible(item->delete_button, 0);
      }
      // The library is told even when there is no row for the name, because the file itself is
      // complete.
      if (in_upload_folder(name) && g_library.add_wifi_task != nullptr)
        g_library.add_wifi_task(name, e->total);
      break;
    // The partial file stays in the upload folder for a later resume, so the user gets the delete
    // button. The event number itself serves as the item's error code.
    case HTTP_FILE_LOST:
    case HTTP_FILE_WRITE_FAILED:
      if (item == nullptr) break;
      item->received = e->received;
      set_label(item->state_text, "传输失败", "14_red_left");
      fail_item(item, uint32_t(e->event));
      if (item->delete_button != nullptr) set_widget_visible(item->delete_button, 1);
      break;
    case HTTP_FILE_REFUSED: {
      // Nothing was stored: a row of its own tells why, with no delete button (a file of that
      // name that is there already belongs to an earlier upload).
      wifi_item *row = add_row(name, refusal_text(e->reserved), false, uint32_t(e->mode), 0);
      if (row != nullptr) {
        // From here on find_item skips this row, so a later upload of the same name gets a row of
        // its own. Its total and received both stay 0, which keeps it out of the tree file too.
        row->refusal = uint32_t(e->reserved);
        set_label(row->state_text, refusal_text(e->reserved), "14_red_left");
      }
      break;
    }
    default:
      break;
  }
}

// The event owns the parameter, a heap copy made by wifi_func_callback_4_server and released with
// free, so it must be neither freed nor kept here.
int32_t on_upload_event(widget *, int32_t, void *param, int32_t *) {
  if (param != nullptr) handle_upload(static_cast<const http_file_event *>(param));
  return 0;
}

// ---- Unrecorded files and the tree file

void move_unrecorded_files(void) {
  // Moves files that neither the log nor the library knows from the upload folder to the documents
  // folder. It depends on the rows already being there: without them an unfinished file would be
  // moved away and could not be resumed.
  std::string folder = upload_folder();
  uint32_t count = 0;
  // The first call only asks for the number of entries, the second fills a buffer of that size.
  if (qv_get_sub_files(folder.c_str(), nullptr, 0, &count) != 0 || count == 0) return;
  std::vector<QV_FILE_ENTRY> entries(count);
  if (qv_get_sub_files(folder.c_str(), entries.data(), count, &count) != 0) return;
  std::string documents = documents_folder();
  bool moved = false;
  for (uint32_t i = 0; i < count; ++i) {
    const QV_FILE_ENTRY &e = entries[i];
    // Directories stay, and so does each file with a row, finished or not, since find_item looks
    // at the name alone.
    if (e._is_dir != 0 || find_item(e._name) != nullptr) continue;
    if (g_library.is_wifi_task_exist != nullptr && g_library.is_wifi_task_exist(e._name) == 1)
      continue;
    // A file of that name in the documents folder is never replaced: this one stays.
    if (qv_rename_file((folder + e._name).c_str(), (documents + e._name).c_str()) == 0)
      moved = true;
  }
  // The library is refreshed once after the whole loop, and only if at least one file was moved.
  if (moved && g_library.update_for_wifi_finished != nullptr) g_library.update_for_wifi_finished();
}

// Writes a record for each item whose file is there but incomplete. It runs on going to the
// background and on closing, so it may run more than once for the same items.
void save_unfinished(void) {
  if (g_wifi == nullptr) return;
  uint32_t tree = 0;
  if (vzm_open_tree(tree_path().c_str(), 1, &tree) != 0) return;
  uint32_t now = now_seconds();
  for (wifi_item *item : g_wifi->items) {
    // Equal counts cover finished uploads and also refused ones, where both are 0.
    if (item->received == item->total || !in_upload_folder(item->name)) continue;
    uint64_t size = 0;
    if (qv_get_file_size_and_modified_time((upload_folder() + item->name).c_str(), &size,
                                           nullptr) != 0)
      continue;
    // The size on disk replaces the count from the last event, because a resume has to continue
    // from what was really stored. If the file turns out to be complete, no record is written.
    item->received = size;
    if (item->received == item->total) continue;
    item->end_time = now;
    // The running seconds move into elapsed and the clock stops, so a second save adds nothing
    // twice. If the upload goes on, its next progress event starts the clock again.
    if (item->start_time != 0) item->elapsed += now - item->start_time;
    item->start_time = 0;
    item->end_time = 0;
    std::string data =
        wifi_encode_unfinished(item->total, item->received, item->elapsed, item->name);
    uint32_t node = 0;
    // The tree handle is passed as the parent too, which puts the records at the top level, where
    // read_unfinished looks for them. They all share one node name; the file name is inside the
    // data.
    vzm_create_node(tree, tree, WIFI_UNFINISHED_NODE, uint32_t(strlen(WIFI_UNFINISHED_NODE)),
                    data.data(), uint32_t(data.size()), &node);
  }
  vzm_close_tree(tree);
}

// Brings back the rows of earlier openings. The tree is destroyed at the end, so from then on the
// records exist only as items until save_unfinished writes them again.
void read_unfinished(void) {
  std::string path = tree_path();
  uint32_t tree = 0;
  if (vzm_tree_exist(path.c_str()) == 0 || vzm_open_tree(path.c_str(), 1, &tree) != 0) {
    move_unrecorded_files();
    return;
  }
  uint32_t count = 0;
  std::vector<uint32_t> ids;
  int32_t ret = vzm_get_node_children(tree, tree, nullptr, &count);
  // The count alone decides: a first call that answers an error but still gives a count is
  // accepted, since it had no buffer to fill. If the second call fails, the list is emptied and no
  // record is read.
  if ((ret == 0 || count > 0) && count > 0) {
    ids.assign(count, 0);
    if (vzm_get_node_children(tree, tree, ids.data(), &count) == 0)
      ids.resize(count);
    else
      ids.clear();
  }
  for (uint32_t node : ids) {
    const char *node_name = vzm_get_node_name(tree, node);
    if (node_name == nullptr || strcmp(node_name, WIFI_UNFINISHED_NODE) != 0) continue;
    uint32_t length = 0;
    vzm_get_node_data(tree, node, nullptr, &length);
    // The largest record written is 24 + 1023 + 1 = 1048 bytes, which is exactly this limit.
    // Anything longer is skipped before memory is taken for it.
    if (length == 0 || length > 24 + 1024) continue;
    std::vector<char> data(length);
    if (vzm_get_node_data(tree, node, data.data(), &length) != 0) continue;
    uint64_t total = 0, received = 0;
    uint32_t elapsed = 0;
    std::string name;
    if (!wifi_decode_unfinished(data.data(), length, &total, &received, &elapsed, &name)) continue;
    // Of several records with one name the first wins. A record whose file has been deleted is
    // dropped.
    if (find_item(name.c_str()) != nullptr || !in_upload_folder(name.c_str())) continue;
    // The mode is 0 because the record does not hold it. The clock of the new item stands still,
    // so a restored row does not count as transferring until its upload continues.
    wifi_item *item = add_row(name.c_str(), progress_text(received, total), true, 0, elapsed);
    if (item == nullptr) continue;
    item->total = total;
    item->received = received;
  }
  // Only now, with the rows in place, can the files without a record be told apart from the
  // unfinished ones.
  move_unrecorded_files();
  vzm_close_tree(tree);
  vzm_destroy_tree(path.c_str());
}

// ---- Listeners

system_event *hub(void) {
  // Answers null when the application has no system event object; the callers then go without
  // listeners.
  system_event *h = nullptr;
  return app_module_get_system_event(&h) == 0 ? h : nullptr;
}

int32_t on_foreground(system_event_param *) {
  if (g_wifi == nullptr) return 0;
  refresh_address_and_code(g_wifi->running);
  // The items are still in memory, so the records saved on going to the background are no longer
  // needed. Left in place, the next save would add a second set beside them.
  vzm_destroy_tree(tree_path().c_str());
  return 0;
}
int32_t on_background(system_event_param *) {
  save_unfinished();
  return 0;
}

// ---- Closing

bool transferring(void) {
  // True only while an upload is really moving: some bytes but not all, no error, a running clock
  // and the file in place. The caller must have checked g_wifi.
  for (wifi_item *item : g_wifi->items) {
    if (item->received != 0 && item->received != item->total && item->error == 0 &&
        item->start_time != 0 && in_upload_folder(item->name))
      return true;
  }
  return false;
}

// Everything of the window but the window itself: the server (joined, so no event is posted
// any more), the listeners, the saved and moved files, the items and the pictures.
void release_transfer_state(void) {
  if (g_wifi == nullptr) return;
  // The server has to stop first: after that no thread reads g_post_target or adds to the files
  // that are measured and moved below.
  http_stop_server();
  g_post_target.store(nullptr);
  if (system_event *h = hub()) {
    system_event_unregister_foreground(h, on_foreground);
    system_event_unregister_background(h, on_background);
    system_event_unregister_home_button(h, on_background);
  }
  // Saving and moving both go through g_wifi->items, so they must come before the state is
  // detached. The move leaves the files alone that still have a row.
  save_unfinished();
  move_unrecorded_files();
  wifi_wnd_state *s = g_wifi;
  // Cleared before the confirmation is destroyed, so that its destroy handler finds no state and
  // does not write into memory about to be deleted.
  g_wifi = nullptr;
  for (wifi_item *item : s->items) {
    free(item);
  }
  if (s->confirm != nullptr) destroy_window(s->confirm);
  delete s;
}

// The window pointer is taken out first, because the release deletes the state that holds it.
// Destroying the window then runs on_window_destroy, which sees g_wifi null and does nothing. The
// pictures go last, after the widgets that draw from them.
void close_transfer_window(void) {
  if (g_wifi == nullptr) return;
  window *win = g_wifi->win;
  release_transfer_state();
  destroy_window(win);
  if (resource *res = get_resource1("wifi_wnd")) resourcemanager_destroy_resource(res);
}

// The window destroyed by someone else (the client shutting down): the same release.
int32_t on_window_destroy(widget *w, int32_t, void *, int32_t *) {
  // With a normal close g_wifi is already null here, so the release runs once whichever way the
  // window goes.
  if (g_wifi != nullptr && &g_wifi->win->base == w) release_transfer_state();
  return 0;
}

int32_t render_confirm(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  // The plain fill is what remains visible when the picture cannot be loaded.
  fill_canvas(c, 0xFFF0F0F0u, &all);
  stretch(c, picture("wifi_wnd", "dlg_wnd", "bg"), all);
  draw_text(c, "14_gray_left_bold", "Message", rect{24, 12, 300, 32});
  draw_text(c, "16_black_left_bold", "提示", rect{24, 32, 300, 56});
  draw_text(c, "18_black_left_bold", "离开当前界面将会中断视频接收", rect{40, 90, 580, 120});
  draw_text(c, "16_black_left", "Quorvan7支持文件续传，日志将为您保留未完成的文件",
            rect{40, 130, 580, 156});
  draw_text(c, "16_black_left", "您也可以手动删除未完成的文件", rect{40, 160, 580, 186});
  return 0;
}

int32_t render_checkbox(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  rect box{0, 4, 24, 28};
  stretch(c, picture("wifi_wnd", "checkbox", checkbox_get_value(w) == 1 ? "down" : "normal"), box);
  draw_text(c, "16_black_left", "不再提醒", rect{30, 0, all.right, all.bottom});
  return 0;
}

// Ends the confirmation for both buttons. The tick is read before anything is destroyed, and it is
// saved on cancelling as well as on stopping.
void finish_confirm(bool stop) {
  if (g_wifi == nullptr || g_wifi->confirm == nullptr) return;
  window *confirm = g_wifi->confirm;
  widget *check = get_sub_widget_by_id(&confirm->base, WIFI_ID_CONFIRM_CHECK);
  int32_t ticked = check != nullptr && checkbox_get_value(check) == 1 ? 1 : 0;
  // Taking the pointer out of the state leaves this function as the one owner. Otherwise
  // release_transfer_state would destroy the confirmation and the last line would do it a second
  // time.
  g_wifi->confirm = nullptr;
  if (stop) close_transfer_window();
  vzm_settings_set_bool_item(WIFI_HIDE_CONFIRM_KEY, ticked);
  destroy_window(confirm);
}
int32_t on_confirm_stop(widget *, int32_t, void *, int32_t *) {
  finish_confirm(true);
  return 0;
}
int32_t on_confirm_cancel(widget *, int32_t, void *, int32_t *) {
  finish_confirm(false);
  return 0;
}
// Covers a confirmation that goes without its buttons: with the pointer cleared, the next click on
// close can ask again.
int32_t on_confirm_destroy(widget *w, int32_t, void *, int32_t *) {
  if (g_wifi != nullptr && g_wifi->confirm != nullptr && &g_wifi->confirm->base == w)
    g_wifi->confirm = nullptr;
  return 0;
}

void show_confirmation(void) {
  window *win = create_window(0, &kConfirmRect, 0, WIDGET_ATTR_TOP_LAYERED);
  // If the question cannot be shown, the window closes without it, so the user is not stuck in it.
  if (win == nullptr) {
    close_transfer_window();
    return;
  }
  set_window_render_handler(win, render_confirm);
  connect_event(&win->base, EUI_EVENT_DESTROY, nullptr, on_confirm_destroy, 0);
  rect box{40, 200, 300, 232};
  widget *check = create_checkbox(WIFI_ID_CONFIRM_CHECK, &win->base, &box, 1, 0, "不再提醒");
  if (check != nullptr) {
    checkbox_set_value(check, 0);
    // The checkbox ticks itself when pressed.
    set_widget_render_handler(check, render_checkbox);
  }
  add_button(&win->base, WIFI_ID_CONFIRM_STOP, rect{160, 250, 290, 296}, "停止接收",
             &kConfirmButtonLook, on_confirm_stop);
  add_button(&win->base, WIFI_ID_CONFIRM_CANCEL, rect{322, 250, 452, 296}, "取消",
             &kConfirmButtonLook, on_confirm_cancel);
  // Set before the window is shown, since finish_confirm does nothing while this pointer is null.
  g_wifi->confirm = win;
  show_modal_window_ex(win);
}

int32_t on_close_click(widget *, int32_t, void *, int32_t *) {
  // A second click on close is ignored while the question is open.
  if (g_wifi == nullptr || g_wifi->confirm != nullptr) return 0;
  int32_t hide = 0;
  // An unreadable setting counts as not hidden, so in doubt the user is asked.
  if (vzm_settings_get_bool_item(WIFI_HIDE_CONFIRM_KEY, &hide) != 0) hide = 0;
  if (hide != 0 || !transferring())
    close_transfer_window();
  else
    show_confirmation();
  return 0;
}

int32_t on_details_click(widget *, int32_t, void *, int32_t *) {
  char host[1024] = "";
  // With no help host in the settings the click does nothing.
  if (vzm_settings_get_str_item(WIFI_HELP_HOST_KEY, host) != 0 || host[0] == '\0') return 0;
  std::string url = host;
  // A host without a scheme gets http. The slashes at its end are removed below, before
  // WIFI_HELP_PAGE is appended.
  if (url.find("://") == std::string::npos) url = "http://" + url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  system_call_open_url_in_browser((url + WIFI_HELP_PAGE).c_str());
  return 0;
}

// ---- Building the window

int32_t render_window(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  fill_canvas(c, 0xFFE8ECF0u, &all);
  stretch(c, picture("wifi_wnd", "wifi_wnd_bg_head"), all);
  return 0;
}

int32_t render_log(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  stretch(c, picture("wifi_wnd", "wifi_list_bg"), all);
  if (g_wifi != nullptr && g_wifi->items.empty()) {
    draw_text(c, "14_black_left_bold", "传输日志", rect{16, 10, 300, 30});
    draw_text(c, "14_gray_left", "等待传输…", rect{16, 34, 300, 54});
  }
  return 0;
}

// The title widget does not hold its caption. It is found by walking the tabs of the parent's
// TABPAGE until the entry whose title is this widget.
int32_t render_tab_title(widget *w, canvas *c, const rect *) {
  TABPAGE *tp = w->parent != nullptr ? static_cast<TABPAGE *>(get_widget_data(w->parent)) : nullptr;
  if (tp == nullptr) return 0;
  const char *text = "";
  for (LIST_NODE *n = LIST_BEGIN(tp->tabs); n != LIST_END(tp->tabs); n = LIST_NEXT(n)) {
    TABPAGE_ITEM *item = static_cast<TABPAGE_ITEM *>(LIST_VALUE(n));
    if (item->title == w && item->title_text != nullptr) text = item->title_text;
  }
  bool selected = is_widget_select(w) != 0;
  rect all = client_of(w);
  stretch(c, picture("wifi_wnd", selected ? "wifi_tabpage_title" : "wifi_tabpage_title_normal"),
          all);
  draw_text(c, selected ? "14_white_center" : "14_gray_center", text, all);
  return 0;
}

int32_t on_tab_title(widget *, int32_t, void *, int32_t *) {
  // Only the list is hidden, not the log behind it. Index 2 is the USB page and follows from the
  // order in which build_tabs creates the pages.
  if (g_wifi == nullptr || g_wifi->log == nullptr) return 0;
  // The log stays out of the way of the desktop-sync steps.
  bool usb = tabpage_get_visible_body_index(g_wifi->tabpage) == 2;
  if (g_wifi->list != nullptr) set_widget_visible(g_wifi->list, usb ? 0 : 1);
  return 0;
}

// One numbered step: a point picture of 24 by 24 and its text beside it, both starting at the
// given top within the page.
void add_step(widget *body, int32_t top, const picture_look *point, const char *text) {
  add_picture(body, rect{330, top, 354, top + 24}, point);
  add_label(body, 0, rect{362, top, 715, top + 24}, text, "18_black_left");
}

// If the tab page cannot be created, address and code stay null and set_label skips them; the log
// below still works.
void build_tabs(widget *win) {
  rect r{20, 92, 735, 392};
  widget *tp = create_tabpage(WIFI_ID_TABPAGE, win, &r, 1, TABPAGE_STYLE_CENTRED);
  if (tp == nullptr) return;
  g_wifi->tabpage = tp;
  eui_size title{140, TABPAGE_TITLE_HEIGHT};
  widget *browser = tabpage_create_new_page(tp, "网页传输", &title);
  widget *quorvan = tabpage_create_new_page(tp, "Quorvan7传输", &title);
  widget *usb = tabpage_create_new_page(tp, "USB传输", &title);
  for (int32_t i = 0; i < 3; ++i) tabpage_set_title_render(tp, i, render_tab_title);
  connect_event(tp, EUI_EVENT_TAB_TITLE_CLICK, nullptr, on_tab_title, 0);
  if (browser != nullptr) {
    add_picture(browser, rect{10, 10, 310, 270}, &kBrowserSample);
    add_step(browser, 20, &kPoint1, "在电脑WEB浏览器中输入下面的网址");
    add_picture(browser, rect{362, 56, 700, 96}, &kAddressBg);
    // Created empty; refresh_address_and_code fills it once the window is built and the server's
    // state is known.
    g_wifi->address =
        add_label(browser, WIFI_ID_ADDRESS, rect{372, 62, 695, 90}, "", "18_blue_left");
    add_step(browser, 120, &kPoint2, "选择视频文件并上传");
  }
  if (quorvan != nullptr) {
    add_picture(quorvan, rect{10, 10, 310, 270}, &kQuorvanSample);
    add_step(quorvan, 14, &kPoint1, "通过Quorvan7进行连接");
    add_label(quorvan, 0, rect{362, 42, 715, 62}, "请在电脑上安装Quorvan7的“移动设备”插件",
              "14_black_left");
    add_button(quorvan, WIFI_ID_DETAILS, rect{362, 66, 462, 96}, "查看详情", &kStepLook,
               on_details_click);
    add_step(quorvan, 110, &kPoint2, "将下面验证码输入到Quorvan7对应位置");
    add_picture(quorvan, rect{362, 140, 700, 180}, &kCodeBg);
    g_wifi->code = add_label(quorvan, WIFI_ID_CODE, rect{372, 146, 695, 174}, "", "18_blue_left");
    add_step(quorvan, 200, &kPoint3, "连接成功添加文件进行传输");
  }
  if (usb != nullptr) {
    // The platform's sync program does not exist here: files go into the documents folder,
    // which the local window lists.
    add_picture(usb, rect{10, 10, 310, 270}, &kUsbSample);
    add_step(usb, 20, &kPoint1, "将电脑与本机连接，打开数据目录中的“Documents”文件夹");
    add_step(usb, 90, &kPoint2, "把视频文件复制到“Documents”文件夹中");
    add_step(usb, 160, &kPoint3, "回到本地影片即可看到复制的影片");
  }
  tabpage_set_item_visible(tp, 0);
}

// Without the log there is no list either, and add_row then answers null: uploads still run, but
// no rows appear.
void build_log(widget *win) {
  rect r{20, 402, 735, 628};
  widget *log = create_widget(WIFI_ID_LOG, win, &r, 1, 0, WIDGET_TYPE_PLAIN);
  if (log == nullptr) return;
  g_wifi->log = log;
  set_widget_render_handler(log, render_log);
  rect lr{10, 6, 705, 220};
  g_wifi->list = create_listviewex(WIFI_ID_LIST, log, &lr, 1, 0, 0, 1);
}

}  // namespace

// The structure is copied, so the caller need not keep it. Null removes all the functions, and
// uploads then go on without telling the library.
void wifi_set_library_calls(const wifi_library_calls *calls) {
  g_library = calls != nullptr ? *calls : wifi_library_calls{};
}

// The size must leave room for the closing NUL. On -1 the buffer is untouched.
int32_t wifi_get_upload_path(char *buffer, size_t size) {
  if (buffer == nullptr || get_home_path() == nullptr) return -1;
  std::string path = upload_folder();
  if (path.size() + 1 > size) return -1;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return 0;
}

// Called by the server with an event that is copied to the heap, as the window handles it later.
// The target is loaded once, so the check and the use see the same value; while it is null, events
// are dropped. Every path answers 0.
int32_t wifi_func_callback_4_server(const http_file_event *event) {
  widget *target = g_post_target.load();
  if (event == nullptr || target == nullptr) return 0;
  http_file_event *copy = static_cast<http_file_event *>(malloc(sizeof *copy));
  if (copy == nullptr) return 0;
  *copy = *event;
  ::event *ev = create_event(target, WIFI_EVENT_UPLOAD, copy, free);
  // No event was made to take over the copy, so it is freed here. After a failed post the event
  // already owns it, and destroying the event is enough.
  if (ev == nullptr) {
    free(copy);
    return 0;
  }
  if (post_event(ev) != 0) destroy_event(ev);
  return 0;
}

// Opens the window and answers 0, or -1 if one is already open, a folder is unknown or the window
// cannot be created. A server that does not start is no failure: the window still opens, with
// empty address and code.
int32_t wifi_main_wnd(window *owner) {
  (void)owner;
  if (g_wifi != nullptr) return -1;
  const char *resources = get_resource_path();
  const char *home = get_home_path();
  if (resources == nullptr || home == nullptr) return -1;
  // 1. Pictures.
  if (get_resource1("wifi_wnd") == nullptr)
    load_resource_from_xmlfile((std::string(resources) + WIFI_RES_FILE).c_str());
  // 2. The server.
  bool running = http_start_server(home, resources, home) == 0;
  // The callback may be called from now on, but g_post_target is still null, so events before the
  // window is complete are dropped.
  if (running) http_set_server_callback(wifi_func_callback_4_server, 0);
  // 3. The window.
  window *win = create_window(0, &kWindowRect, 0, 0);
  if (win == nullptr) {
    // Nothing else would stop the server, since release_transfer_state works only once g_wifi is
    // set.
    if (running) http_stop_server();
    return -1;
  }
  g_wifi = new wifi_wnd_state;
  g_wifi->win = win;
  set_window_render_handler(win, render_window);
  connect_event(&win->base, WIFI_EVENT_UPLOAD, nullptr, on_upload_event, 0);
  connect_event(&win->base, EUI_EVENT_DESTROY, nullptr, on_window_destroy, 0);
  // 4. The head.
  widget *base = &win->base;
  add_label(base, 0, rect{24, 8, 400, 26}, "Computer File Transfer", "14_gray_left_bold");
  add_label(base, 0, rect{24, 26, 400, 50}, "电脑文件传输", "16_black_left_bold");
  add_button(base, WIFI_ID_CLOSE, rect{660, 12, 735, 46}, "关闭", &kCloseLook, on_close_click);
  add_label(base, 0, rect{24, 60, 400, 82}, "可以使用多种方式将电脑上视频文件传输到iPad上",
            "14_white_left");
  add_label(base, 0, rect{400, 60, 735, 82}, "确保您的iPad和电脑连接同一台路由器",
            "14_yellow_right");
  // 5 to 9. Tabs and the log.
  build_tabs(base);
  build_log(base);
  // Kept for on_foreground, which refreshes the labels later without starting the server again.
  g_wifi->running = running;
  refresh_address_and_code(running);
  // Posting opens only after the handler is connected and the tabs and the log are built, so an
  // upload event finds its widgets.
  if (running) g_post_target.store(base);
  // 10. The list: listeners, then what earlier openings left.
  if (system_event *h = hub()) {
    system_event_register_foreground(h, on_foreground, 0);
    system_event_register_background(h, on_background, 0);
  }
  // Needs the list from build_log, as each restored record becomes a row there.
  read_unfinished();
  show_modal_window_ex(win);
  return 0;
}

window *wifi_get_window(void) {
  return g_wifi != nullptr ? g_wifi->win : nullptr;
}
window *wifi_get_confirm_window(void) {
  return g_wifi != nullptr ? g_wifi->confirm : nullptr;
}
size_t wifi_item_count(void) {
  return g_wifi != nullptr ? g_wifi->items.size() : 0;
}
// Index 0 is the newest row, and an index out of range gives null. The item belongs to the window,
// so the pointer is valid only until the window closes.
const wifi_item *wifi_get_item(size_t index) {
  return g_wifi != nullptr && index < g_wifi->items.size() ? g_wifi->items[index] : nullptr;
}
