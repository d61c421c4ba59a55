// The loading screen.
#include "page_loading.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "ad_report.h"
#include "app.h"
#include "app_setting.h"
#include "canvas/canvas.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "graphic/bitmap/blend.h"
#include "interface/linux/resource_path.h"
#include "last_modify.h"
#include "movie_data_internal.h"
#include "page_paint.h"
#include "resourcemanager/resource_manager.h"
#include "service_jobs.h"
#include "shell/app_module_scheduler.h"
#include "shell/system_call.h"
#include "shell/system_event.h"
#include "timer/eui_timer.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "widget/simple_widgets.h"
#include "window/window.h"

namespace {

#define LOADING_GIF_ID 512
#define BUILT_IN_FOLDER "image/loading_wnd/"

// One download: owned by its event once posted (or freed where it failed).
struct download_request {
  int32_t status = 999;
  std::string target;  // temporary folder + name
  std::string name;
  std::string last_modified;
  window *answer = nullptr;
};

page_loading_state g_state{};
void (*g_download_listener)(const char *, int32_t) = nullptr;
int32_t (*g_task_query)(uint32_t *, uint32_t *) = vzm_get_all_task_ids;
bool g_listener_registered = false;

std::string temp_folder(void) {
  return service_temporary_folder();
}

std::string built_in(const char *name) {
  const char *folder = get_resource_path();
  return std::string(folder != nullptr ? folder : "") + BUILT_IN_FOLDER + name;
}

bool file_exists(const std::string &path) {
  return access(path.c_str(), F_OK) == 0;
}

AppSetting *setting(void) {
  AppSetting *s = nullptr;
  app_module_get_setting(&s);
  return s;
}

// The window's background canvas is the window's widget data; the page keeps it (below).
canvas *background_of(widget *w) {
  return static_cast<canvas *>(get_widget_data(w));
}

// ---- The background picture -------------------------------------------------------------------
//
// Decoding the 1024x768 background takes longer than a frame. The client starts it on a thread
// of its own as soon as the settings are read (page_loading_prepare), while the download manager
// and the player core start, and the page keeps the decoded picture until it is destroyed: the
// screen is built with the picture at hand, and a file is decoded once however often the screen
// is built. A kept picture is used only for the same file, unchanged since it was decoded.

// What tells one state of a file from another.
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  int64_t modified_ns = 0;
  bool operator==(const file_identity &o) const {
    return device == o.device && inode == o.inode && size == o.size && modified_ns == o.modified_ns;
  }
};

bool identify(const std::string &path, file_identity *out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  out->device = st.st_dev;
  out->inode = st.st_ino;
  out->size = st.st_size;
  out->modified_ns = page_paint::changed_ns(st);
  return true;
}

struct decoded_background {
  std::string path;  // empty: nothing decoded
  file_identity identity;
  // Null when the file is not a picture; else the picture as the screen shows it: already
  // blended over the black the screen is filled with (when composed is set).
  canvas *picture = nullptr;
  bool composed = false;
};

// The picture blended by its alpha channel over black, as the paint handler would blend it over
// the black it fills the window with, so that each paint copies it instead; false (the picture
// as it was) when no room could be made.
bool compose_over_black(canvas *c) {
  bitmap *black = create_bitmap(c->bmp->width, c->bmp->height, 32);  // opaque black
  if (black == nullptr) return false;
  rect all{0, 0, c->bmp->width, c->bmp->height};
  if (_blend_bitmap(black, c->bmp, &all, &all, 255, BLEND_MODE_SRC_ALPHA_CHANNEL, 0) != 0) {
    destroy_bitmap(black);
    return false;
  }
  destroy_bitmap(c->bmp);
  c->bmp = black;
  return true;
}

// Decodes the file; on any thread (the loaders share nothing but the locked memory pool).
decoded_background decode_background(const std::string &path) {
  decoded_background d;
  d.path = path;
  // Taken before the decode: a file replaced meanwhile is not mistaken for the decoded one.
  if (!identify(path, &d.identity)) return d;
  canvas *c = create_canvas_from_file(path.c_str(), int32_t(path.size()), CANVAS_FLAG_BLEND_SOURCE);
  if (c != nullptr && c->bmp == nullptr) {
    destroy_canvas(c);
    c = nullptr;
  }
  d.picture = c;
  d.composed = c != nullptr && compose_over_black(c);
  return d;
}

// The picture the page keeps (UI thread), and the decode running ahead: the worker writes only
// g_ahead, which the UI thread reads after joining it.
decoded_background g_kept;
decoded_background g_ahead;
struct decode_worker {
  std::thread thread;
  // A client that ends before its loading screen was built still waits for the decode.
  ~decode_worker() {
    if (thread.joinable()) thread.join();
  }
} g_worker;

void drop(decoded_background *d) {
  if (d->picture != nullptr) destroy_canvas(d->picture);
  *d = decoded_background{};
}

// The decode running ahead, finished and handed over; true when there was one.
bool finish_ahead(decoded_background *out) {
  if (!g_worker.thread.joinable()) return false;
  g_worker.thread.join();
  *out = g_ahead;
  g_ahead = decoded_background{};
  return true;
}

// The decoded picture of the file (null when it is not a picture or is missing), kept by the
// page: the one decoded ahead or kept from an earlier build when it is of this file unchanged,
// else decoded now.
canvas *background_picture(const std::string &path) {
  decoded_background ahead;
  if (finish_ahead(&ahead)) {
    drop(&g_kept);
    g_kept = ahead;
  }
  file_identity now;
  if (!g_kept.path.empty() && g_kept.path == path && identify(path, &now) && now == g_kept.identity)
    return g_kept.picture;
  drop(&g_kept);
  g_kept = decode_background(path);
  return g_kept.picture;
}

int32_t render(widget *w, canvas *c, const rect *) {
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect all{0, 0, size.width, size.height};
  fill_canvas(c, 0xFF000000u, &all);
  canvas *background = background_of(w);
  if (background != nullptr && background->bmp != nullptr) {
    rect source{0, 0, background->bmp->width, background->bmp->height};
    if (background == g_kept.picture && g_kept.composed) {
      // Blended over black when it was decoded: the same pixels, copied with their alpha.
      blend_canvas_ex(c, background, &all, &source, 255, BLEND_MODE_COPY, 1, nullptr);
    } else {
      blend_canvas(c, background, &all, &source, 255, BLEND_MODE_SRC_ALPHA_CHANNEL);
    }
  }
  return 0;
}

int32_t on_window_destroy(widget *w, int32_t, void *, int32_t *) {
  // The picture stays with the page for the next build.
  set_widget_data(w, nullptr);
  return 0;
}

void switch_to_main(void) {
  app_module_scheduler *s = nullptr;
  if (app_module_get_module_scheduler(&s) != 0) return;
  int32_t current = 0;
  app_module_scheduler_get_current_module(s, &current);
  if (current != APP_MODULE_LOADING) return;
  app_module_scheduler_switch(s, APP_MODULE_MAIN, APP_MODULE_LOADING, nullptr, nullptr, 1,
                              APP_MODULE_MAIN);
}

int32_t on_timer(widget *w, int32_t, void *param, int32_t *) {
  int32_t id = int32_t(reinterpret_cast<intptr_t>(param));
  if (id == PAGE_LOADING_TIMER_MIN) {
    remove_timer(w, PAGE_LOADING_TIMER_MIN);
    uint32_t count = 0;
    int32_t ret = g_task_query(&count, nullptr);
    // A manager still loading its task store: only the maximum time ends the screen.
    if (ret == PAGE_LOADING_BUSY || ret == -1) return 0;
    remove_timer(w, PAGE_LOADING_TIMER_MAX);
    switch_to_main();
  } else if (id == PAGE_LOADING_TIMER_MAX) {
    remove_timer(w, PAGE_LOADING_TIMER_MAX);
    switch_to_main();
  }
  return 0;
}

int32_t host_table_listener(system_event_param *) {
  app_module_scheduler *s = nullptr;
  if (app_module_get_module_scheduler(&s) != 0) return 0;
  int32_t current = 0;
  app_module_scheduler_get_current_module(s, &current);
  if (current != APP_MODULE_PLAYER) domain_ip_config_update();
  return 0;
}

widget *place_animation(window *win, const std::string &path, rect r, bool own_size) {
  widget *image = create_image(LOADING_GIF_ID, &win->base, &r, 1, 0);
  if (image == nullptr) return nullptr;
  // Transparent GIF support and the blend by the picture's alpha channel: the widget keeps both
  // for every file it loads.
  image_set_gif_support_transparent(image, 1);
  image_set_blend_mode(image, BLEND_MODE_SRC_ALPHA_CHANNEL);
  if (image_load_from_file(image, path.c_str()) != 0) {
    destroy_widget(image);
    return nullptr;
  }
  if (own_size) {
    int32_t width = image_get_width(image), height = image_get_height(image);
    rect own{r.left, r.top, r.left + width, r.top + height};
    set_widget_rect(image, &own);
    // The player draws into the rectangle the image had when it was loaded: load it again.
    if (image_load_from_file(image, path.c_str()) != 0) {
      destroy_widget(image);
      return nullptr;
    }
  }
  rect at{};
  get_widget_rect(image, &at);
  g_state.animation = true;
  g_state.animation_left = at.left;
  g_state.animation_top = at.top;
  g_state.animation_width = at.right - at.left;
  g_state.animation_height = at.bottom - at.top;
  return image;
}

// The downloaded background, when the settings name one and it is there; else empty.
std::string downloaded_background(AppSetting *s) {
  std::string bg = temp_folder() + PAGE_LOADING_BG_FILE;
  return get_loading_bg_url(s)[0] != '\0' && file_exists(bg) ? bg : std::string();
}

void build_pictures(window *win) {
  AppSetting *s = setting();
  std::string folder = temp_folder();
  std::string bg = downloaded_background(s);
  std::string gif = folder + PAGE_LOADING_GIF_FILE;
  widget *downloaded_gif = nullptr;
  bool loaded = false;
  if (!bg.empty()) {
    canvas *background = background_picture(bg);
    if (background != nullptr) {
      set_widget_data(&win->base, background);
      loaded = true;
      g_state.downloaded_background = true;
      if (get_loading_gif_visible(s) != 0 && get_loading_gif_url(s)[0] != '\0' &&
          file_exists(gif)) {
        int32_t left = get_loading_gif_left(s), top = get_loading_gif_top(s);
        downloaded_gif = place_animation(win, gif, rect{left, top, left + 1, top + 1}, true);
        // A file that does not load is fetched whole next time, not revalidated forever.
        if (downloaded_gif == nullptr) last_modify_delete_modify_time(PAGE_LOADING_GIF_FILE);
      }
      ad_report_entry entry{};
      entry.ad_id = 0;
      entry.kind = 1;
      entry.report_mode = 0;
      entry.tracker = 1;
      ad_report_record(&entry, nullptr);
      ++g_state.ad_reports;
    } else {
      // Not a picture: its record goes, so the next download is not answered "not modified"
      // and the broken file gets replaced.
      last_modify_delete_modify_time(PAGE_LOADING_BG_FILE);
    }
  }
  if (loaded) return;
  g_state.downloaded_background = false;
  if (downloaded_gif != nullptr) destroy_widget(downloaded_gif);
  set_widget_data(&win->base, background_picture(built_in(PAGE_LOADING_BG_FILE)));
  if (place_animation(win, built_in(PAGE_LOADING_GIF_FILE), rect{497, 406, 524, 433}, false))
    g_state.built_in_animation = true;
}

// ---- Downloads --------------------------------------------------------------------------------

void free_request(void *param) {
  download_request *req = static_cast<download_request *>(param);
  if (req->answer != nullptr) destroy_window(req->answer);
  delete req;
}

int32_t map_status(int32_t result, uint32_t http) {
  if (http == 200) return result == 0 ? 0 : 999;
  if (http == 304) return 1;
  if (result == 9244) return 2;
  // A refused or missing file is a failure: its error page never becomes the next picture.
  if (http == 403 || http == 404) return 8;
  return 999;
}

// Job end (manager thread): the temporary file replaces the target only after a 200.
void download_done(void *user, int32_t result, uint32_t http_status, const char *last_modified) {
  download_request *req = static_cast<download_request *>(user);
  req->status = map_status(result, http_status);
  std::string got = req->target + ".tmp";
  if (req->status == 0) {
    req->last_modified = last_modified != nullptr ? last_modified : "";
    if (rename(got.c_str(), req->target.c_str()) != 0) unlink(got.c_str());
  } else {
    unlink(got.c_str());
  }
  event *ev = create_event(&req->answer->base, PAGE_LOADING_EVENT_DOWNLOAD, req, free_request);
  if (ev == nullptr) return;  // the request and its window stay: nothing can reach the UI now
  if (post_event(ev) != 0) destroy_event(ev);
}

int32_t on_download(widget *, int32_t, void *param, int32_t *) {
  download_request *req = static_cast<download_request *>(param);
  if (req->status == 0) {
    if (!file_exists(req->target)) {
      req->status = 3;
    } else if (!req->last_modified.empty()) {
      LastModifyRecord record{};
      snprintf(record.name, sizeof record.name, "%s", req->name.c_str());
      snprintf(record.last_modified, sizeof record.last_modified, "%s", req->last_modified.c_str());
      last_modify_set_modify_time(&record);
    }
  }
  if (g_download_listener != nullptr) g_download_listener(req->name.c_str(), req->status);
  return 0;
}

}  // namespace

int32_t page_loading_create(page_loading **out) {
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *out = static_cast<page_loading *>(calloc(1, sizeof(page_loading)));
  return *out != nullptr ? 0 : QV_ERR_OUT_OF_MEMORY;
}

int32_t page_loading_init(page_loading *page) {
  return page != nullptr ? 0 : -1;
}

int32_t page_loading_uninit(page_loading *page) {
  if (page == nullptr) return -1;
  if (page->_window != nullptr) destroy_window(page->_window);
  page->_window = nullptr;
  // The background stays with the page until it is destroyed (a screen built again shows it at
  // once); the animation went with the window.
  return 0;
}

int32_t page_loading_destroy(page_loading *page) {
  decoded_background ahead;
  if (finish_ahead(&ahead)) drop(&ahead);
  drop(&g_kept);
  free(page);
  return 0;
}

void page_loading_prepare(void) {
  if (g_worker.thread.joinable()) return;
  AppSetting *s = setting();
  std::string bg = downloaded_background(s);
  if (bg.empty()) bg = built_in(PAGE_LOADING_BG_FILE);
  try {
    g_worker.thread = std::thread([bg] { g_ahead = decode_background(bg); });
  } catch (const std::system_error &) {
    // No thread: the screen decodes its picture when it is built.
  }
}

int32_t page_loading_activate(page_loading *page) {
  if (page == nullptr) return -1;
  system_call_show_title_bar(1);
  AppSetting *s = setting();
  g_state = page_loading_state{};
  rect all{0, 0, 1024, 768};
  window *win = create_window(PAGE_LOADING_WINDOW_ID, &all, 0, 0);
  if (win == nullptr) return 0;
  page->_window = win;
  set_window_render_handler(win, render);
  connect_event(&win->base, EUI_EVENT_DESTROY, nullptr, on_window_destroy, 0);
  connect_event(&win->base, EUI_EVENT_TIMER, nullptr, on_timer, 0);
  add_timer(&win->base, PAGE_LOADING_TIMER_MIN, uint32_t(get_load_min_timeout(s)) * 1000u);
  add_timer(&win->base, PAGE_LOADING_TIMER_MAX, uint32_t(get_load_max_timeout(s)) * 1000u);
  build_pictures(win);
  show_window(win, 1);
  app_setting_update();
  domain_ip_config_update();
  system_event *hub = nullptr;
  if (!g_listener_registered && app_module_get_system_event(&hub) == 0) {
    system_event_register_unlock_screen(hub, host_table_listener, 0);
    system_event_register_network(hub, host_table_listener, 0);
    system_event_register_foreground(hub, host_table_listener, 0);
    g_listener_registered = true;
  }
  page_loading_update(get_loading_bg_url(s), PAGE_LOADING_BG_FILE, 1);
  page_loading_update(get_loading_gif_url(s), PAGE_LOADING_GIF_FILE, 1);
  std::string base;
  if (service_server("server.service", &base) == 0)
    page_loading_update((base + "AdDispatch?act=2&12").c_str(), PAGE_LOADING_REPORT_FILE, 0);
  return 0;
}

int32_t page_loading_inactivate(page_loading *page) {
  if (page == nullptr) return -1;
  if (page->_window != nullptr) close_window(page->_window);
  return 0;
}

int32_t page_loading_update(const char *url, const char *name, int32_t conditional) {
  if (url == nullptr || url[0] == '\0' || name == nullptr) return -1;
  std::string header;
  if (conditional) {
    // The catalogue's own header line: a date holds blanks, and a record holding CR or LF
    // gives no header rather than a second one.
    LastModifyRecord record{};
    if (last_modify_get_modify_time(name, &record) == 0 && record.last_modified[0] != '\0')
      header = movie_data_ims_line(record);
  }
  download_request *req = new (std::nothrow) download_request;
  if (req == nullptr) return QV_ERR_OUT_OF_MEMORY;
  std::string folder = temp_folder();
  req->target = folder + name;
  req->name = name;
  rect one{0, 0, 1, 1};
  req->answer = create_window(0, &one, 0, 0);
  if (req->answer == nullptr) {
    delete req;
    return QV_ERR_OUT_OF_MEMORY;
  }
  connect_event(&req->answer->base, PAGE_LOADING_EVENT_DOWNLOAD, nullptr, on_download, 0);
  // The loading screen's pictures are bounded as the catalogue's, its report as a document.
  uint64_t max_bytes =
      strcmp(name, PAGE_LOADING_REPORT_FILE) == 0 ? MOVIE_DATA_FRAME_MAX : MOVIE_DATA_PICTURE_MAX;
  int32_t ret =
      service_get_file_with_header(url, header, folder, name, max_bytes, download_done, req);
  if (ret != 0) free_request(req);
  return ret;
}

// ---- Module -----------------------------------------------------------------------------------

namespace {
int32_t op_create(void **instance) {
  page_loading *p = nullptr;
  int32_t ret = page_loading_create(&p);
  *instance = p;
  return ret;
}
int32_t op_init(void *instance) {
  return page_loading_init(static_cast<page_loading *>(instance));
}
int32_t op_uninit(void *instance) {
  return page_loading_uninit(static_cast<page_loading *>(instance));
}
int32_t op_destroy(void *instance) {
  return page_loading_destroy(static_cast<page_loading *>(instance));
}
int32_t op_activate(void *instance, void *) {
  return page_loading_activate(static_cast<page_loading *>(instance));
}
int32_t op_inactivate(void *instance, void *) {
  return page_loading_inactivate(static_cast<page_loading *>(instance));
}
const APP_MODULE_OPS kOps = {op_create,     op_init, op_uninit, op_destroy, op_activate,
                             op_inactivate, nullptr, nullptr,   nullptr,    nullptr};
}  // namespace

void page_loading_register(void) {
  app_module_scheduler_register_module(APP_MODULE_LOADING, &kOps);
}

page_loading_state page_loading_get_state(void) {
  return g_state;
}
void page_loading_set_download_listener(void (*listener)(const char *, int32_t)) {
  g_download_listener = listener;
}
void page_loading_set_task_query(int32_t (*query)(uint32_t *, uint32_t *)) {
  g_task_query = query != nullptr ? query : vzm_get_all_task_ids;
}
