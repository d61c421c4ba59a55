// Archive extraction: the tap's checks, the wait window, the worker and its end events.
#include "local_zip.h"

#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_main_table.h"
#include "canvas/canvas.h"
#include "eui/eui_thread.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "graphic/bitmap/blend.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "msg_wnd.h"
#include "resourcemanager/resource_manager.h"
#include "shell/system_call.h"
#include "widget/simple_widgets.h"
#include "window/window.h"
#include "ui_resource.h"

namespace {

// The main layout table's rows of the wait window.
constexpr int32_t kRowWindow = 32;
constexpr int32_t kRowButton = 33;
constexpr int32_t kRowTitle = 39;
constexpr int32_t kRowText = 40;
constexpr int32_t kRowAnimation = 41;
constexpr int32_t kAnimationId = 32102;
// In bytes, so 262,144. Everything the worker calls, os_unzip included, has to fit in this stack.
constexpr uint32_t kWorkerStack = 256 * 1024;

// Null in either pointer means the default: the platform's own free space figure here, and no call
// at the worker's end for the hook below.
std::atomic<int64_t (*)(void)> g_free_space_source{nullptr};
std::atomic<void (*)(int32_t)> g_worker_end_hook{nullptr};

// The figure is signed, and local_zip_item_click treats zero or a negative value as no space at
// all.
int64_t free_space(void) {
  int64_t (*source)(void) = g_free_space_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : getFreeDiskSpace();
}

// ---- the wait window ----------------------------------------------------------------------

void load_pictures(void) {
  // The background picture stands for the whole set: once it is found the XML is not loaded again,
  // and until then each new wait window retries.
  if (get_resource2("msg_wnd", "bg") != nullptr) return;
  const char *folder = get_resource_path();
  if (folder != nullptr)
    load_resource_from_xmlfile((std::string(folder) + "msg_wnd_res.xml").c_str());
}

using ui_res::font;
using ui_res::picture;

// Scales the whole picture into the given rectangle. A missing picture draws nothing, so the
// callers still show their fill and text.
void stretch(canvas *c, canvas *pic, const rect &at, int32_t mode) {
  if (pic == nullptr || pic->bmp == nullptr) return;
  rect source{0, 0, pic->bmp->width, pic->bmp->height};
  blend_canvas(c, pic, &at, &source, 255, mode);
}

int32_t render_wait_window(widget *w, canvas *c, const rect *) {
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect all{0, 0, size.width, size.height};
  // The plain fill comes first, so the window has a solid ground even when the picture is missing
  // or partly transparent.
  fill_canvas(c, 0xFF203048u, &all);
  stretch(c, picture("msg_wnd", "bg"), all, BLEND_MODE_SRC_ALPHA);
  rect title = app_main_table[kRowTitle];
  rect text = app_main_table[kRowText];
  if (textenv *env = font("14_white_center"))
    draw_single_line_text(c, env, LOCAL_ZIP_WAIT_TITLE, int32_t(strlen(LOCAL_ZIP_WAIT_TITLE)),
                          &title, 0);
  if (textenv *env = font("12_white_left"))
    draw_multi_line_text(c, env, LOCAL_ZIP_WAIT_TEXT, int32_t(strlen(LOCAL_ZIP_WAIT_TEXT)), &text,
                         0);
  return 0;
}

int32_t render_cancel_button(widget *w, canvas *c, const rect *) {
  bool pressed = (w->attributes & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect all{0, 0, size.width, size.height};
  stretch(c, picture("msg_wnd", "one_btn", pressed ? "down" : "normal"), all, BLEND_MODE_COPY);
  if (textenv *env = font("14_white_center"))
    draw_single_line_text(c, env, LOCAL_ZIP_WAIT_CANCEL, int32_t(strlen(LOCAL_ZIP_WAIT_CANCEL)),
                          &all, 0);
  return 0;
}

local_zip_host *host_of(widget *w) {
  return static_cast<local_zip_host *>(get_widget_data(w));
}

// The button carries no host of its own, so the host is taken from the parent window. The click
// only raises the flag; the window stays up until the worker's end event arrives.
int32_t on_cancel_click(widget *button, int32_t, void *, int32_t *) {
  widget *win = button->parent;
  local_zip_host *host = win != nullptr ? host_of(win) : nullptr;
  if (host != nullptr) local_zip_cancel(host);
  return 0;
}

// Keeps the host from holding a dangling pointer when the window is destroyed by some other path.
// The comparison leaves the host alone if it already refers to a different window, and clearing
// the widget data makes the other handlers here see a null host.
int32_t on_wait_window_destroy(widget *w, int32_t, void *, int32_t *) {
  local_zip_host *host = host_of(w);
  if (host != nullptr && host->wait_wnd != nullptr && &host->wait_wnd->base == w)
    host->wait_wnd = nullptr;
  set_widget_data(w, nullptr);
  return 0;
}

// Destroys the wait window (its animation goes with it) and clears the cancel flag.
void end_wait(local_zip_host *host) {
  if (host->wait_wnd != nullptr) {
    window *w = host->wait_wnd;
    // Cleared before the destruction, so the destroy handler finds no window to forget and the
    // host never points at one being torn down.
    host->wait_wnd = nullptr;
    destroy_window(w);
  }
  // Without this, a cancelled extraction would leave the flag at 1 and the next one would start
  // already cancelled.
  host->cancel_flag.store(0, std::memory_order_release);
}

// The host is read from the window before end_wait destroys it; after that only host and job are
// used. The job belongs to the event, so the extracted callback must copy whatever it wants to
// keep.
int32_t on_zip_finished(widget *w, int32_t, void *param, int32_t *) {
  local_zip_host *host = host_of(w);
  local_zip_job *job = static_cast<local_zip_job *>(param);
  if (host == nullptr || job == nullptr) return 0;
  end_wait(host);
  static const char *const ok[] = {LOCAL_ZIP_OK};
  app_common_show_msg_wnd(LOCAL_ZIP_DONE_TITLE, LOCAL_ZIP_DONE, 1, nullptr, ok, nullptr);
  if (host->extracted != nullptr) host->extracted(host->owner, job);
  return 0;
}

// Serves real failures and cancels alike, since local_zip_run_job returns the same event id for
// both; a cancel therefore also ends with the failure message.
int32_t on_zip_failed(widget *w, int32_t, void *, int32_t *) {
  local_zip_host *host = host_of(w);
  if (host == nullptr) return 0;
  end_wait(host);
  static const char *const ok[] = {LOCAL_ZIP_OK};
  app_common_show_msg_wnd(LOCAL_ZIP_WARNING, LOCAL_ZIP_FAILED, 1, nullptr, ok, nullptr);
  return 0;
}

window *make_wait_window(local_zip_host *host) {
  load_pictures();
  // A right edge of 0 is taken to mean that the layout table has not been filled yet.
  if (app_main_table[kRowWindow].right == 0) app_main_init_table();
  rect at = app_main_table[kRowWindow];
  window *win = create_window(0, &at, 0, WIDGET_ATTR_TOP_LAYERED);
  if (win == nullptr) return nullptr;
  set_window_render_handler(win, render_wait_window);
  // The host travels as the window's data; each handler connected below, and the cancel button
  // through its parent, finds it there.
  set_widget_data(&win->base, host);
  connect_event(&win->base, EUI_EVENT_DESTROY, nullptr, on_wait_window_destroy, 0);
  connect_event(&win->base, LOCAL_EVENT_ZIP_FINISHED, nullptr, on_zip_finished, 0);
  connect_event(&win->base, LOCAL_EVENT_ZIP_FAILED, nullptr, on_zip_failed, 0);
  rect button_at = app_main_table[kRowButton];
  widget *button = create_button(LOCAL_ZIP_CANCEL_BUTTON_ID, &win->base, &button_at, 1, 0,
                                 LOCAL_ZIP_WAIT_CANCEL);
  if (button == nullptr) {
    // Detaches the host first, so the destroy handler has nothing to update for a window that was
    // never handed out.
    set_widget_data(&win->base, nullptr);
    destroy_window(win);
    return nullptr;
  }
  set_widget_render_handler(button, render_cancel_button);
  connect_event(button, EUI_EVENT_CLICK, nullptr, on_cancel_click, 0);
  return win;
}

// The animation: a transparent GIF from the resource folder; the window works without it.
void start_animation(window *win) {
  rect r = app_main_table[kRowAnimation];
  // An empty or inverted layout rectangle means no animation.
  if (r.right <= r.left || r.bottom <= r.top) return;
  widget *image = create_image(kAnimationId, &win->base, &r, 1, 0);
  const char *folder = get_resource_path();
  if (image == nullptr || folder == nullptr) return;
  image_set_gif_support_transparent(image, 1);
  image_set_blend_mode(image, BLEND_MODE_SRC_ALPHA_CHANNEL);
  image_load_from_file(image, (std::string(folder) + LOCAL_ZIP_ANIMATION).c_str());
}

// ---- the worker ---------------------------------------------------------------------------

void free_job(void *param) {
  delete static_cast<local_zip_job *>(param);
}

// Owns the job from the start of the thread until the event takes it over. Each path ends in
// exactly one release: directly when no event could be made, otherwise through free_job with the
// event.
void *worker_run(void *arg) {
  local_zip_job *job = static_cast<local_zip_job *>(arg);
  // Kept in a local because the UI thread may free the job as soon as the event is posted; the
  // hook below gets this copy.
  int32_t id = local_zip_run_job(job);
  // The event is stamped with the internal id recorded on the UI thread: the window itself is
  // never read here, and an event for a window that is gone is dropped with its job.
  event *ev = create_event(nullptr, id, job, free_job);
  if (ev == nullptr) {
    free_job(job);
  } else {
    ev->target = job->wait_wnd;
    ev->internal_id = job->wait_wnd_id;
    // An event that could not be posted is still ours, and destroying it frees the job too.
    if (post_event(ev) != 0) destroy_event(ev);
  }
  if (void (*hook)(int32_t) = g_worker_end_hook.load(std::memory_order_acquire)) hook(id);
  return nullptr;
}

// Compares exact bytes, and files count as well as folders, so a plain file named like the base
// also forces a number.
bool name_taken(const std::vector<QV_FILE_ENTRY> &entries, const std::string &name) {
  for (const QV_FILE_ENTRY &e : entries)
    if (name == e._name) return true;
  return false;
}

}  // namespace

// Lists the folder once and tests each candidate against that list. With "Film" and "Film_1"
// present, base "Film" gives "Film_2"; an empty base gives "_1" at the earliest.
std::string local_zip_target_name(const std::string &folder, const std::string &base) {
  uint32_t count = 0;
  if (qv_get_sub_files(folder.c_str(), nullptr, 0, &count) != 0) return "";
  // Room for entries that appear between counting and listing.
  std::vector<QV_FILE_ENTRY> entries(count + 16);
  uint32_t listed = 0;
  if (qv_get_sub_files(folder.c_str(), entries.data(), uint32_t(entries.size()), &listed) != 0)
    return "";
  // Drops the spare slots, so that only entries really listed are compared.
  entries.resize(listed);
  // An empty base would name the archive's own folder: it counts as taken.
  if (!base.empty() && !name_taken(entries, base)) return folder + base;
  // Ends without an upper bound because the list is finite: some number is always free.
  for (uint64_t n = 1;; ++n) {
    std::string candidate = base + "_" + std::to_string(n);
    if (!name_taken(entries, candidate)) return folder + candidate;
  }
}

int32_t local_zip_run_job(local_zip_job *job) {
  // Preset to a failure, so a return before os_unzip runs still leaves a nonzero result.
  job->result = 1;
  job->created_target = false;
  // Only the last extension goes: "a.b.zip" gives "a.b". A name without a dot is used whole, and
  // since the archive itself already has that name, the folder becomes name + "_1" or higher.
  size_t dot = job->name.rfind('.');
  std::string base = dot == std::string::npos ? job->name : job->name.substr(0, dot);
  job->target = local_zip_target_name(job->folder, base);
  if (job->target.empty()) return LOCAL_EVENT_ZIP_FAILED;
  // A folder can appear between the listing and this check. It is then used as it is, and
  // created_target stays false so that a failure does not delete a folder this job did not make.
  if (qv_dir_exist(job->target.c_str()) != 1) {
    if (qv_mkdir(job->target.c_str()) != 0) return LOCAL_EVENT_ZIP_FAILED;
    job->created_target = true;
  }
  job->result =
      os_unzip(job->path.c_str(), job->target.c_str(), job->cancel_flag, job->approved_total);
  if (job->result == 0) {
    // Reached only with a zero result, so a failed or cancelled archive stays in place and can be
    // tapped again.
    qv_delete_file(job->path.c_str());
    return LOCAL_EVENT_ZIP_FINISHED;
  }
  // A cancel keeps what was extracted; a failure removes only a folder made here.
  if (job->result != -1 && job->created_target) qv_delete_dir(job->target.c_str());
  return LOCAL_EVENT_ZIP_FAILED;
}

// Runs the checks, fills the job completely, shows the wait window and only then starts the
// worker, which relies on the job and the recorded window id being final. The size limit is tested
// before the space, so an oversized archive gets its own message even on a full disk.
int32_t local_zip_item_click(local_zip_host *host, const char *name, const char *full_path,
                             int32_t is_dir, int32_t is_subtitle_folder) {
  if (host == nullptr || name == nullptr || full_path == nullptr || name[0] == '\0') return -1;
  static const char *const ok[] = {LOCAL_ZIP_OK};
  int64_t free_bytes = free_space();
  uint64_t archive_size = 0;
  if (qv_get_file_size_and_modified_time(full_path, &archive_size, nullptr) != 0) archive_size = 0;
  uint64_t unpacked = get_unzip_size(full_path);
  if (archive_size >= LOCAL_ZIP_MAX_ARCHIVE_SIZE) {
    app_common_show_msg_wnd(LOCAL_ZIP_WARNING, LOCAL_ZIP_TOO_LARGE, 1, nullptr, ok, nullptr);
    return 1;
  }
  // Sizes near 2^64 (a lying archive) must refuse, not wrap.
  bool enough = free_bytes > 0 && unpacked <= UINT64_MAX - LOCAL_ZIP_SPACE_MARGIN &&
                uint64_t(free_bytes) > unpacked + LOCAL_ZIP_SPACE_MARGIN;
  if (!enough) {
    app_common_show_msg_wnd(LOCAL_ZIP_WARNING, LOCAL_ZIP_NO_SPACE, 1, nullptr, ok, nullptr);
    return 1;
  }

  local_zip_job *job = new local_zip_job;
  job->name = name;
  job->path = full_path;
  size_t name_length = strlen(name);
  // Path "/docs/Film.zip" with name "Film.zip" gives "/docs/". When the path does not end in the
  // name, it is cut after its last '/', or "./" is used if it has none. Either way the folder is
  // ready for a name to be appended.
  if (job->path.size() > name_length &&
      job->path.compare(job->path.size() - name_length, name_length, name) == 0) {
    job->folder = job->path.substr(0, job->path.size() - name_length);
  } else {
    size_t slash = job->path.rfind('/');
    job->folder = slash == std::string::npos ? "./" : job->path.substr(0, slash + 1);
  }
  job->is_dir = is_dir;
  job->is_subtitle_folder = is_subtitle_folder;
  job->approved_total = unpacked;
  job->cancel_flag = &host->cancel_flag;
  job->host = host;

  // Remembers whether this call made the window. If the thread then fails to start, a window that
  // was already there is left alone, as an earlier extraction may still need it for its end event.
  bool made = false;
  if (host->wait_wnd == nullptr) {
    host->wait_wnd = make_wait_window(host);
    made = host->wait_wnd != nullptr;
    if (host->wait_wnd == nullptr) {
      delete job;
      return -1;
    }
  }
  show_modal_window_ex(host->wait_wnd);
  start_animation(host->wait_wnd);
  job->wait_wnd = &host->wait_wnd->base;
  job->wait_wnd_id = get_widget_internal_id(&host->wait_wnd->base);

  eui_thread_handle thread{};
  // Until the thread starts, the job belongs to this function and is deleted on failure.
  // Afterwards the worker may have freed it already, so it must not be touched below.
  if (eui_create_thread(worker_run, kWorkerStack, job, &thread) != 0) {
    delete job;
    if (made) end_wait(host);
    return -1;
  }
  // Nobody joins the worker; its end event is the only report back.
  pthread_detach(thread);
  return 0;
}

// Works through the flag that the job points to and returns at once, without waiting for the
// worker to stop.
void local_zip_cancel(local_zip_host *host) {
  if (host != nullptr) host->cancel_flag.store(1, std::memory_order_release);
}

// Does not wait for the worker, which may still be unpacking when this returns. Its event then
// finds no window and is dropped, so neither a message box nor the extracted callback follows. The
// host must outlive the worker, because the flag it reads lives there.
void local_zip_inactivate(local_zip_host *host) {
  if (host == nullptr) return;
  host->cancel_flag.store(1, std::memory_order_release);
  if (host->wait_wnd != nullptr) {
    window *w = host->wait_wnd;
    // Same order as in end_wait: forget the window first, then destroy it.
    host->wait_wnd = nullptr;
    destroy_window(w);
  }
}

// Needed after local_zip_inactivate, which leaves the flag at 1; with the window gone, end_wait
// does not run to clear it, and the next extraction would begin cancelled.
void local_zip_activate(local_zip_host *host) {
  if (host != nullptr) host->cancel_flag.store(0, std::memory_order_release);
}

void local_zip_set_free_space_source(int64_t (*free_bytes)(void)) {
  g_free_space_source.store(free_bytes, std::memory_order_release);
}

// The hook is set here but read on the worker thread, hence the atomic pointer. It runs off the UI
// thread and must not touch widgets.
void local_zip_set_worker_end_hook(void (*hook)(int32_t event_id)) {
  g_worker_end_hook.store(hook, std::memory_order_release);
}
