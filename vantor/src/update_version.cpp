// The version check and the upgrade prompt.
#include "update_version.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "canvas/canvas.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "graphic/bitmap/blend.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_device.h"
#include "movie_data_internal.h"
#include "resourcemanager/resource_manager.h"
#include "service_jobs.h"
#include "shell/system_call.h"
#include "vzm/vz_task_manager.h"
#include "widget/simple_widgets.h"
#include "xml_service/xml_service.h"
#include "ui_resource.h"

namespace {

#define UPDATE_EVENT_DESTROY 849001

// The prompt of this run.
struct Prompt {
  // Set last in update_pop_window, so an attempt whose window could not be created may be repeated
  // in the same run.
  bool shown = false;
  window *win = nullptr;
  // Checked before win is destroyed or handed out: the window may have gone another way and left
  // the pointer stale.
  uint32_t win_id = 0;
  // This text and the next are copies, because update_version_infomation cleans the record as soon
  // as the prompt is up.
  std::string latest_url;
  std::string message;
  widget *helper = nullptr;  // destroys a declined prompt on a later turn
  uint32_t helper_id = 0;
};
Prompt g_prompt;
void (*g_download_listener)(int32_t, uint32_t) = nullptr;

// An entry's position plus one is the context number that on_start assigns and that on_value and
// text_field switch on, so "value" is 3. Moving a name here means changing the cases there.
const char *const kFields[] = {"latest_version", "this_version", "value",        "data",
                               "latest_url",     "message",      "introduction", "description"};

// Gives null for 3, which on_value stores as a number, and for numbers outside the table, so
// callers test the result before using it.
char **text_field(VersionRecord *r, uintptr_t index) {
  switch (index) {
    case 1:
      return &r->latest_version;
    case 2:
      return &r->this_version;
    case 4:
      return &r->data;
    case 5:
      return &r->latest_url;
    case 6:
      return &r->message;
    case 7:
      return &r->introduction;
    case 8:
      return &r->description;
    default:
      return nullptr;
  }
}

int32_t on_start(void *user, void *, uintptr_t, int32_t, const char *name, void **,
                 uintptr_t *context) {
  (void)user;
  // "latest_url" sits at index 4 and gets context 5, which text_field maps back to the field. A
  // name outside the table leaves *context untouched.
  for (uintptr_t i = 0; i < 8; ++i)
    if (strcmp(name, kFields[i]) == 0) *context = i + 1;
  return 0;
}

int32_t on_value(void *user, void *, uintptr_t context, int32_t, const char *text) {
  VersionRecord *r = static_cast<VersionRecord *>(user);
  if (context == 3) {
    // Text that is no number gives 0, which lies outside the kinds 1 to 3 and so shows no prompt.
    r->value = int32_t(strtol(text, nullptr, 10));
    return 0;
  }
  char **field = text_field(r, context);
  if (field == nullptr) return 0;
  // A repeated element replaces its earlier text: the old copy is freed here and the last one
  // counts.
  free(*field);
  *field = strdup(text);
  return 0;
}

int32_t on_end(void *user, void *, uintptr_t, int32_t, const char *name) {
  // An answer cut off part way never gets here, so update_version_infomation can turn it down even
  // when its fields look usable.
  if (strcmp(name, "version_control") == 0) static_cast<VersionRecord *>(user)->complete = true;
  return 0;
}

// ---- The prompt -------------------------------------------------------------------------------

using ui_res::picture;

// The picture's top-left at the rectangle's, cut to it.
void draw(canvas *c, canvas *picture, rect at) {
  if (picture == nullptr) return;
  // The source has the target's size but starts at the picture's origin: {386, 335, 638, 360}
  // takes the 252 by 25 pixels from the top-left corner.
  rect source{0, 0, at.right - at.left, at.bottom - at.top};
  blend_canvas(c, picture, &at, &source, 255, BLEND_MODE_COPY);
}

// The pictures are copied over an opaque fill (a copy keeps the canvas's alpha bytes).
#define PROMPT_FILL 0xFF102048u

// Paints from back to front, so the order of the calls matters: the fill, the background, the
// logo, then either the second picture or the message.
int32_t render_prompt(widget *, canvas *c, const rect *dirty) {
  fill_canvas(c, PROMPT_FILL, dirty);
  draw(c, picture("update_wnd", "update_wnd_bg"), rect{0, 0, 1024, 768});
  draw(c, picture("update_wnd", "update_lumbra_logo"), rect{0, 80, 1024, 287});
  if (g_prompt.message.empty()) {
    draw(c, picture("update_wnd", "update_page_logo"), rect{386, 335, 638, 360});
    return 0;
  }
  // The message in place of the second picture, one line across the screen's middle.
  if (textenv *env = ui_res::font("16_white_center")) {
    rect area{UPDATE_MESSAGE_LEFT, UPDATE_MESSAGE_TOP, UPDATE_MESSAGE_RIGHT, UPDATE_MESSAGE_BOTTOM};
    draw_single_line_text(c, env, g_prompt.message.c_str(), int32_t(g_prompt.message.size()), &area,
                          0);
  }
  return 0;
}

// Draws in the button's own coordinates: the rectangles start at 0, 0 and follow its current size,
// whatever its place in the window.
int32_t render_button(widget *w, canvas *c, const rect *) {
  bool pressed = (w->attributes & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect all{0, 0, size.width, size.height};
  fill_canvas(c, PROMPT_FILL, &all);
  draw(c, picture("update_wnd", "button", pressed ? "down" : "normal"),
       rect{0, 0, size.width, size.height});
  char caption[64] = "";
  button_get_face(w, caption, sizeof caption);
  resource *res = get_resource2("fonts", "16_white_center");
  int32_t type = 0;
  void *env = res != nullptr ? get_resouece_data(res, &type) : nullptr;
  // Without the font the button still appears, only with no caption.
  if (env != nullptr && type == RESOURCE_TYPE_TEXTENV) {
    rect area{0, 0, size.width, size.height};
    draw_single_line_text(c, static_cast<textenv *>(env), caption, int32_t(strlen(caption)), &area,
                          0);
  }
  return 0;
}

int32_t on_upgrade(widget *, int32_t, void *, int32_t *) {
  // The prompt stays up: the client goes on behind it when the user comes back.
  char configured[1024] = "";
  // The setting wins only when it can be read and is not empty; otherwise the address copied from
  // the answer is opened.
  if (vzm_settings_get_str_item(UPDATE_URL_SETTING, configured) == 0 && configured[0] != '\0')
    system_call_open_url_on_app_store(nullptr, configured);
  else
    system_call_open_url_on_app_store(nullptr, g_prompt.latest_url.c_str());
  return 0;
}

int32_t on_destroy_prompt(widget *, int32_t, void *, int32_t *) {
  // The window may already be gone when the event arrives, so its id is checked first. The pointer
  // is cleared either way, which makes a second event harmless.
  if (g_prompt.win != nullptr && is_widget_internal_id_valid(g_prompt.win_id))
    destroy_window(g_prompt.win);
  g_prompt.win = nullptr;
  return 0;
}

int32_t on_decline(widget *, int32_t, void *, int32_t *) {
  if (g_prompt.win == nullptr) return 0;
  close_window(g_prompt.win);
  // The window is destroyed on a later turn, not under its own button's click.
  event *ev = create_event(g_prompt.helper, UPDATE_EVENT_DESTROY, nullptr, nullptr);
  // An event that could not be posted is still owned here and has to be destroyed.
  if (ev != nullptr && post_event(ev) != 0) destroy_event(ev);
  return 0;
}

widget *make_button(window *win, int32_t left, const char *caption, event_handler click) {
  // Each button is 185 by 62. The pair at 322 and 517 covers 322 to 507 and 517 to 702, a gap of
  // 10 centred on 512; the single one at 419 ends at 604, centred as well.
  rect r{left, 384, left + 185, 446};
  widget *b = create_button(UPDATE_BUTTON_ID, &win->base, &r, 1, 0, caption);
  if (b == nullptr) return nullptr;
  set_widget_render_handler(b, render_button);
  connect_event(b, EUI_EVENT_CLICK, nullptr, click, 0);
  return b;
}

// The download's end (manager thread): only a 200 answer replaces the previous one.
void download_done(void *user, int32_t result, uint32_t http_status, const char *) {
  std::string *target = static_cast<std::string *>(user);
  std::string got = *target + ".tmp";
  // The rename replaces the old answer in one step within the same folder, so a reader finds
  // either the old file or the new one, not a half-written one.
  if (result == 0 && http_status == 200 && movie_data_file_exists(got)) {
    if (rename(got.c_str(), target->c_str()) != 0) unlink(got.c_str());
  } else {
    unlink(got.c_str());
  }
  // The string was handed over by update_version_infomation and ends here. The listener comes
  // last, when the files are in their final state.
  delete target;
  if (g_download_listener != nullptr) g_download_listener(result, http_status);
}

}  // namespace

int32_t update_version_parse_buffer(const char *data, int32_t length, VersionRecord *record) {
  if (data == nullptr || record == nullptr) return QV_ERR_INVALID_ARGUMENT;
  xml_service *x = create_xml_service();
  if (x == nullptr) return XML_SERVICE_ERR_NO_PARSER;
  // The record travels through the reader as the callbacks' user pointer. Texts stored before a
  // parse error stay in it, so the caller cleans it after a failure too.
  int32_t ret = read_xml_buffer(x, data, length, record, on_start, on_end, nullptr, on_value);
  destroy_xml_service(x);
  return ret;
}

int32_t update_version_parse_file(const char *path, VersionRecord *record) {
  if (path == nullptr || record == nullptr) return QV_ERR_INVALID_ARGUMENT;
  xml_service *x = create_xml_service();
  if (x == nullptr) return XML_SERVICE_ERR_NO_PARSER;
  int32_t ret =
      read_xml_file(x, path, int32_t(strlen(path)), record, on_start, on_end, nullptr, on_value);
  destroy_xml_service(x);
  return ret;
}

void update_version_record_clean(VersionRecord *record) {
  if (record == nullptr) return;
  // Context 3 has no text and comes back as null, hence the test in the loop.
  for (uintptr_t i = 1; i <= 8; ++i) {
    char **field = text_field(record, i);
    if (field != nullptr) free(*field);
  }
  // Zeroing also drops the freed pointers, so cleaning twice or parsing into the record again is
  // possible.
  memset(record, 0, sizeof *record);
}

int32_t update_pop_window(const VersionRecord *record) {
  if (record == nullptr || record->value < 1 || record->value > 3 || g_prompt.shown) return 0;
  const char *folder = get_resource_path();
  if (folder != nullptr)
    load_resource_from_xmlfile((std::string(folder) + "update_wnd_res.xml").c_str());
  // A helper can be left from an attempt that failed at the window. It is used again only while
  // its id is valid.
  if (g_prompt.helper != nullptr && !is_widget_internal_id_valid(g_prompt.helper_id))
    g_prompt.helper = nullptr;
  if (g_prompt.helper == nullptr) {
    rect none{0, 0, 0, 0};
    g_prompt.helper = create_widget(0, nullptr, &none, 0, WIDGET_ATTR_NO_VIEW, WIDGET_TYPE_PLAIN);
    if (g_prompt.helper == nullptr) return 0;
    g_prompt.helper_id = g_prompt.helper->internal_id;
    // The handler hangs on the helper and not on the window, so it does not run on the widget it
    // destroys.
    connect_event(g_prompt.helper, UPDATE_EVENT_DESTROY, nullptr, on_destroy_prompt, 1);
  }
  rect all{0, 0, 1024, 768};
  window *win = create_window(UPDATE_WINDOW_ID, &all, 0, WIDGET_ATTR_TOP_LAYERED);
  if (win == nullptr) return 0;
  set_window_render_handler(win, render_prompt);
  g_prompt.latest_url = record->latest_url != nullptr ? record->latest_url : "";
  g_prompt.message = record->message != nullptr ? record->message : "";
  if (record->value == 3) {
    make_button(win, 419, UPDATE_UPGRADE_CAPTION, on_upgrade);
  } else {
    make_button(win, 322, UPDATE_UPGRADE_CAPTION, on_upgrade);
    make_button(win, 517, UPDATE_DECLINE_CAPTION, on_decline);
  }
  g_prompt.win = win;
  g_prompt.win_id = win->base.internal_id;
  show_modal_window_ex(win);
  g_prompt.shown = true;
  return 0;
}

// Evaluates the stored answer before asking for a new one, so the prompt appears even when the
// service server is unset or the download fails.
int32_t update_version_infomation(window *main_window) {
  if (main_window == nullptr) return 1;
  std::string folder = service_temporary_folder();
  std::error_code ec;
  // This form reports an error through ec instead of throwing; the result is not looked at.
  std::filesystem::create_directories(folder, ec);
  std::string answer = folder + UPDATE_ANSWER_FILE;
  if (movie_data_file_exists(answer)) {
    VersionRecord record{};
    // The answer must be whole and must speak about this very version: one left over from before
    // an upgrade names the older version and is ignored. The null test has to come before strcmp.
    // Without a network no prompt is shown, and as shown stays false, a later activation can still
    // show it.
    if (update_version_parse_file(answer.c_str(), &record) == 0 && record.complete &&
        record.this_version != nullptr &&
        strcmp(record.this_version, MOVIE_DATA_CLIENT_VERSION) == 0 && record.value >= 1 &&
        record.value <= 3 && movie_data_network_status() != 0)
      update_pop_window(&record);
    // Runs after a failed parse as well, since the record may hold some texts by then.
    update_version_record_clean(&record);
  }
  std::string base;
  if (service_server("server.service", &base) != 0) return 1;
  const char *peer = vzm_get_peerid();
  char os[256] = "";
  qv_get_os(os, sizeof os);
  char url[2048];
  // A URL longer than 2047 characters is cut to fit the buffer.
  snprintf(url, sizeof url, "%sver=%s&peerid=%s&ios=%s", (base + "ipad_version?").c_str(),
           MOVIE_DATA_CLIENT_VERSION, peer != nullptr ? peer : "", os);
  // Lives on the heap because download_done uses it after this function has returned. Exactly one
  // side frees it: download_done once the download is handed over, this function when it is not.
  std::string *target = new (std::nothrow) std::string(answer);
  if (target == nullptr) return QV_ERR_OUT_OF_MEMORY;
  int32_t ret =
      service_get_file(url, folder, UPDATE_ANSWER_FILE, MOVIE_DATA_FRAME_MAX, download_done, target);
  // A download that was not handed over reports its error.
  if (ret != 0) delete target;
  return ret;
}

window *update_prompt_window(void) {
  // Forgets a window that was destroyed elsewhere, so callers do not get a stale pointer.
  if (g_prompt.win != nullptr && !is_widget_internal_id_valid(g_prompt.win_id))
    g_prompt.win = nullptr;
  return g_prompt.win;
}

void update_version_new_run(void) {
  // The helper must go before the reset below, which drops the only pointer to it.
  if (g_prompt.helper != nullptr && is_widget_internal_id_valid(g_prompt.helper_id))
    destroy_widget(g_prompt.helper);
  g_prompt = Prompt{};
}

void update_version_set_download_listener(void (*listener)(int32_t, uint32_t)) {
  g_download_listener = listener;
}
