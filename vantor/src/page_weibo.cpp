// The share window.
#include "page_weibo.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "app_main_table.h"
#include "canvas/canvas.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "interface/linux/resource_path.h"
#include "msg_wnd.h"
#include "page_browser.h"
#include "page_paint.h"
#include "platform/user_defaults.h"
#include "resourcemanager/resource_manager.h"
#include "service_jobs.h"
#include "shell/stat_action.h"
#include "shell/system_call.h"
#include "timer/eui_timer.h"
#include "vzm/vz_task_manager.h"
#include "weibo.h"
#include "widget/browser.h"
#include "widget/container.h"
#include "widget/edit.h"
#include "widget/simple_widgets.h"
#include "widget/widget.h"
#include "window/window.h"

using page_paint::picture;
using page_paint::pressed;
using page_paint::repaint;
using page_paint::size_of;
using page_paint::stretch;

namespace {

const char kNoServerTitle[] = "无法连接服务器";
const char kNoServerText[] = "请检查网络并重试";
const char kOk[] = "确定";
// Each service remembers its own choice about the picture: on_icon_click reads the setting of the
// chosen service and on_check_click writes it back.
const char kSinaPicSetting[] = "sina_weibo_sent_pic";
const char kTencentPicSetting[] = "tencent_weibo_sent_pic";
const char kStoreUrlSetting[] = "share.store_url";

// The feature tags of the default messages.
const char kOfflineSpaceName[] = "离线空间";
const char kLanSharingTag[] = "局域网共享";
const char kWebDownloadTag[] = "网页下载";

// The record of the one open share window, set at the end of page_weibo_init and cleared before
// the window is torn down. The internal id beside it tells whether that window still exists, which
// the pointer alone cannot: a freed record's address may be handed out again.
page_weibo_record *g_current = nullptr;
uint32_t g_current_id = 0;
// The hidden widget the workers post to. It is made once and kept (a worker may still post to it
// after its window closed), and made anew only when the framework lost it.
widget *gs_weibo_widget = nullptr;
uint32_t gs_weibo_widget_id = 0;
// Workers started and not yet finished. The count drops only after a worker's function has
// returned, so after its event was posted; zero means that no worker can still reach the hidden
// widget. page_weibo_release depends on this.
std::atomic<int32_t> g_workers{0};

// ---- Text helpers -------------------------------------------------------------------------------

// Copies at most max bytes of text, never cutting a UTF-8 character.
void copy_cut(char *out, size_t size, const char *text, size_t max) {
  // Two limits apply: max, and the buffer less its terminator. When the cut falls inside a
  // character, the loop steps back while the first dropped byte is a continuation byte. "分享" has 6
  // bytes; with max 4, text[4] is a continuation byte and text[3] starts a character, so 3 bytes
  // are kept. Null text gives an empty string.
  if (size == 0) return;
  size_t n = text != nullptr ? strlen(text) : 0;
  if (n > max) n = max;
  if (n > size - 1) n = size - 1;
  if (text != nullptr && n < strlen(text))
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  if (n > 0) memcpy(out, text, n);
  out[n] = '\0';
}

// The in-place form. Reading the byte at max is valid because the string is known to be longer by
// then.
void copy_cut(std::string *s, size_t max) {
  if (s->size() <= max) return;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>((*s)[n]) & 0xC0) == 0x80) --n;
  s->resize(n);
}

// True for a regular file only, so a directory, a missing file and an empty or null path all count
// as having no picture.
bool file_exists(const char *path) {
  struct stat st {};
  return path != nullptr && path[0] != '\0' && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool network_up() {
  return system_call_get_current_network_status() != 0;
}

// Any value but PAGE_WEIBO_SINA asks about Tencent, so a caller that may hold PAGE_WEIBO_NONE has
// to test for it first, as on_send_click does.
bool service_on(int32_t service) {
  return service == PAGE_WEIBO_SINA ? weibo_sina_enabled() != 0 : weibo_tencent_enabled() != 0;
}

void show_no_server() {
  const char *captions[] = {kOk};
  app_common_show_msg_wnd(kNoServerTitle, kNoServerText, 1, nullptr, captions, nullptr);
}

// Goes from the widget to its window's data and accepts the record only when it is the current one
// and its window id is valid. The answer is null while page_weibo_init is still building and once
// page_weibo_uninit has begun, so handlers and painters must cope with null.
page_weibo_record *page_of(widget *w) {
  widget *win = w != nullptr ? get_owner_window(w) : nullptr;
  if (win == nullptr || !is_widget_internal_id_valid(g_current_id)) return nullptr;
  auto *p = static_cast<page_weibo_record *>(get_widget_data(win));
  return p == g_current ? p : nullptr;
}

// The record an event names, when its window (by the widget's internal id) still exists.
page_weibo_record *live_record(page_weibo_record *p, uint32_t widget_id) {
  // A worker's record pointer may lead to freed memory, so it is compared here and never read. The
  // widget's id tells the window a job was started in from a newer one whose record happens to lie
  // at the same address.
  if (p == nullptr || p != g_current || !is_widget_internal_id_valid(widget_id) ||
      !is_widget_internal_id_valid(g_current_id))
    return nullptr;
  return p;
}

// page_weibo_init calls this before the title widget exists. The texts are kept in the record, and
// render_title reads them from there at its next paint.
void set_titles(page_weibo_record *p, const char *cn, const char *en) {
  snprintf(p->cn_title, sizeof p->cn_title, "%s", cn);
  snprintf(p->en_title, sizeof p->en_title, "%s", en);
  repaint(p->title);
}

void show(widget *w, int32_t visible) {
  if (w != nullptr) set_widget_visible(w, visible);
}

// Both fields are switched off whichever service is shown, since both exist for the window's whole
// life and only their visibility differs.
void stop_keyboards(page_weibo_record *p) {
  edit_set_auto_show_keyborad(p->sina_edit, 0);
  edit_set_auto_show_keyborad(p->tencent_edit, 0);
}

// The loading animation on the panel.
void place_loading(page_weibo_record *p) {
  // At most one animation exists: a call while one is shown leaves it alone, so linking followed
  // by sending does not stack two. page_weibo_destroy_loading resets the pointer and so allows the
  // next one.
  if (p->loading != nullptr || p->panel == nullptr) return;
  const char *folder = get_resource_path();
  if (folder == nullptr) return;
  p->loading =
      create_image(PAGE_WEIBO_LOADING_ID, p->panel, &app_main_table[APP_MAIN_WEIBO_LOADING], 1, 0);
  if (p->loading == nullptr) return;
  std::string gif = std::string(folder) + "image/app_common/common_loading.gif";
  // Zero means the file was loaded, and only then are transparency and blending set. After a
  // failed load the empty widget stays in p->loading and is destroyed the same way as a filled
  // one.
  if (image_load_from_file(p->loading, gif.c_str()) == 0) {
    image_set_gif_support_transparent(p->loading, 1);
    image_set_blend_mode(p->loading, BLEND_MODE_SRC_ALPHA_CHANNEL);
  }
}

// ---- Workers ------------------------------------------------------------------------------------

struct link_job {
  widget *target;  // the hidden widget, read on the UI thread when the job was made
  // Carried for identity only. The worker does not read the record, which the UI thread may free
  // while the login call runs; on_link_ready passes it through live_record before using it.
  page_weibo_record *record;
  uint32_t button_id;
  int32_t service;
  // The three buffers are filled by the login call and start zeroed. The Sina call gets no token
  // or secret buffer, so those two stay empty for that service.
  char url[WEIBO_TEXT_SIZE];
  char token[WEIBO_TEXT_SIZE];
  char secret[WEIBO_TEXT_SIZE];
};

// The input for trading the code from the browser for an access token. It holds copies, because
// the record's own Tencent token and secret are wiped as soon as the exchange starts. The id is
// the window's, as no button starts an exchange.
struct exchange_job {
  widget *target;
  page_weibo_record *record;
  uint32_t window_id;
  int32_t service;
  char verifier[WEIBO_TEXT_SIZE];
  char token[WEIBO_TEXT_SIZE];
  char secret[WEIBO_TEXT_SIZE];
};

// All that a post needs, copied on the UI thread at the click, so that typing on or closing the
// window cannot change or free what the worker is reading.
struct send_job {
  widget *target;
  page_weibo_record *record;
  uint32_t button_id;
  int32_t service;
  std::string text;
  int32_t left;
  int32_t send_pic;
  std::string poster;
};

// What the send worker hands back: {the window record, the send button's internal id}.
struct send_result {
  page_weibo_record *record;
  uint32_t button_id;
};

// Passed along with a posted object as its release function. T must be the type the object was
// made with: delete through the void pointer relies on this cast to run the right destructor.
template <typename T>
void free_job(void *param) {
  delete static_cast<T *>(param);
}

// Starts fn(job) on a short-lived thread; false (job freed) when no thread could be made.
template <typename T>
bool run_worker(T *job, void (*fn)(T *)) {
  // Counted before the thread exists, so page_weibo_workers_running cannot report zero between the
  // start and the worker's first step. The catch takes the count back when std::thread throws.
  g_workers.fetch_add(1, std::memory_order_acq_rel);
  try {
    // Detached, so nothing joins it or waits for it; the counter is the only trace of it. From
    // here job belongs to fn, which has to delete it or post it on.
    std::thread([job, fn] {
      fn(job);
      g_workers.fetch_sub(1, std::memory_order_acq_rel);
    }).detach();
  } catch (...) {
    g_workers.fetch_sub(1, std::memory_order_acq_rel);
    delete job;
    return false;
  }
  return true;
}

// Runs off the UI thread, so it fills the job and touches no widget. Posting hands the job over
// together with its release function; nothing may read it afterwards, since the UI thread may
// already be done with it.
void link_worker(link_job *job) {
  if (job->service == PAGE_WEIBO_SINA)
    sina_weibo_login(job->url, nullptr, nullptr);
  else
    tencent_weibo_login(job->url, job->token, job->secret);
  service_post_event(job->target, PAGE_WEIBO_EVENT_LINK_READY, job, free_job<link_job>);
}

// Sina's exchange takes the code alone, Tencent's also the request token and its secret. No
// outcome is put in the job: on_token_done repaints the link buttons, and those ask the client
// whether the account is linked.
void exchange_worker(exchange_job *job) {
  if (job->service == PAGE_WEIBO_SINA)
    requestAccessTokenWithAuthorizeCode(job->verifier);
  else
    get_tencent_oauthAccessToken(job->verifier, job->token, job->secret);
  // The codes and secrets go no further than the client.
  memset(job->verifier, 0, sizeof job->verifier);
  memset(job->secret, 0, sizeof job->secret);
  service_post_event(job->target, PAGE_WEIBO_EVENT_TOKEN_DONE, job, free_job<exchange_job>);
}

void send_worker(send_job *job) {
  // Stays -1 unless a client call answers. Only 0 is reported as sent; any other value becomes
  // PAGE_WEIBO_EVENT_FAILED.
  int32_t ret = -1;
  if (job->service == PAGE_WEIBO_SINA || job->service == PAGE_WEIBO_TENCENT) {
    char suffix[PAGE_WEIBO_LONG_SIZE];
    // Built by the same function that fed the counter, so the count in job->left and the text put
    // together here agree on the suffix as long as the store setting is unchanged.
    page_weibo_suffix(suffix, sizeof suffix);
    char post[PAGE_WEIBO_LONG_SIZE];
    page_weibo_post_text(job->text.c_str(), job->left, suffix, post, sizeof post);
    // Checked at sending time, not at the click: when the poster file has gone meanwhile, the
    // message is still sent, without a picture.
    bool pic = job->send_pic != 0 && file_exists(job->poster.c_str());
    if (job->service == PAGE_WEIBO_SINA)
      ret = pic ? sina_weibo_sent_message_with_pic(post, job->poster.c_str())
                : sina_weibo_sent_message(post);
    else
      ret = pic ? tencent_weibo_sent_message_with_pic(post, job->poster.c_str())
                : tencent_weibo_sent_message(post);
  }
  send_result *r = new (std::nothrow) send_result{job->record, job->button_id};
  // Taken out before the job is deleted, because the post below still needs it. The small result
  // goes to the UI thread instead of the job, so the texts are released here.
  widget *target = job->target;
  delete job;
  if (r != nullptr)
    service_post_event(target, ret == 0 ? PAGE_WEIBO_EVENT_SENT : PAGE_WEIBO_EVENT_FAILED, r,
                       free_job<send_result>);
}

// ---- Hidden widget's handlers ------------------------------------------------------------------

int32_t on_link_ready(widget *, int32_t, void *param, int32_t *) {
  auto *job = static_cast<link_job *>(param);
  if (job == nullptr) return 0;
  page_weibo_record *p = live_record(job->record, job->button_id);
  // A window closed meanwhile, or a linking given up with the back button, takes nothing.
  if (p == nullptr || p->linking != job->service) return 0;
  // The record keeps the pair until page_weibo_start_tencent_exchange takes it. For Sina both
  // strings are empty, which clears whatever an earlier Tencent linking left.
  page_weibo_set_oauth_token(p, job->token);
  page_weibo_set_oauth_tokensecret(p, job->secret);
  memset(job->secret, 0, sizeof job->secret);
  show(p->browser_box, 1);
  show(p->browser, 1);
  if (job->url[0] != '\0') browser_load_url(p->browser, job->url);
  return 0;
}

int32_t on_token_done(widget *, int32_t, void *param, int32_t *) {
  auto *job = static_cast<exchange_job *>(param);
  if (job == nullptr) return 0;
  page_weibo_record *p = live_record(job->record, job->window_id);
  if (p == nullptr) return 0;
  // The button painters ask the client for the login state at each paint, so a repaint is enough
  // to show the new state.
  repaint(p->sina_link_btn);
  repaint(p->tencent_link_btn);
  // Tencent's message area waits for the exchange's answer, whatever it was.
  if (job->service == PAGE_WEIBO_TENCENT) page_weibo_show_message_area(p, PAGE_WEIBO_TENCENT);
  return 0;
}

// Takes both outcomes, the event id choosing the text. The box needs nothing from the record, so
// the user learns the result even when the share window was closed while the message was being
// sent.
int32_t on_result(widget *w, int32_t id, void *param, int32_t *) {
  auto *r = static_cast<send_result *>(param);
  const char *captions[] = {kOk};
  app_common_show_msg_wnd("提示", id == PAGE_WEIBO_EVENT_SENT ? "分享发送成功" : "分享发送失败", 1,
                          nullptr, captions, nullptr);
  // The timer sits on the hidden widget because the share window is destroyed a few lines below.
  // Removing it first gives this box its full time when an earlier result's timer is still
  // running.
  remove_timer(w, PAGE_WEIBO_TIMER_RESULT);
  add_timer(w, PAGE_WEIBO_TIMER_RESULT, PAGE_WEIBO_RESULT_BOX_MS);
  if (r != nullptr) {
    page_weibo_record *p = live_record(r->record, r->button_id);
    if (p != nullptr) {
      page_weibo_destroy_loading(p);
      // Success and failure both close the window. The record is freed by this call, so p must not
      // be used after it.
      page_weibo_uninit(p);
    }
  }
  return 0;
}

int32_t on_hidden_timer(widget *w, int32_t, void *param, int32_t *) {
  if (int32_t(reinterpret_cast<intptr_t>(param)) != PAGE_WEIBO_TIMER_RESULT) return 0;
  app_common_destory_g_wnd();
  // Taken off after its first firing, so that it cannot close a message box that some later step
  // opens.
  remove_timer(w, PAGE_WEIBO_TIMER_RESULT);
  return 0;
}

bool ensure_hidden_widget() {
  // A valid id shows that the framework still has the widget, so it is kept and its handlers are
  // not connected a second time. After a loss the new widget gets a new id and the full set of
  // handlers below.
  if (gs_weibo_widget != nullptr && is_widget_internal_id_valid(gs_weibo_widget_id)) return true;
  rect r{0, 0, 1, 1};
  gs_weibo_widget = create_widget(0, nullptr, &r, 0, WIDGET_ATTR_NO_VIEW, WIDGET_TYPE_PLAIN);
  if (gs_weibo_widget == nullptr) return false;
  gs_weibo_widget_id = get_widget_internal_id(gs_weibo_widget);
  connect_event(gs_weibo_widget, PAGE_WEIBO_EVENT_SENT, nullptr, on_result, 0);
  connect_event(gs_weibo_widget, PAGE_WEIBO_EVENT_FAILED, nullptr, on_result, 0);
  connect_event(gs_weibo_widget, PAGE_WEIBO_EVENT_LINK_READY, nullptr, on_link_ready, 0);
  connect_event(gs_weibo_widget, PAGE_WEIBO_EVENT_TOKEN_DONE, nullptr, on_token_done, 0);
  connect_event(gs_weibo_widget, EUI_EVENT_TIMER, nullptr, on_hidden_timer, 0);
  return true;
}

// ---- Painting -----------------------------------------------------------------------------------

void face(canvas *c, const rect &r, canvas *pic, uint32_t fallback,
          int32_t mode = BLEND_MODE_COPY) {
  // stretch tells whether it drew anything. The plain colour steps in when the picture is not
  // available, so the element stays visible and usable.
  if (!stretch(c, pic, r, mode)) fill_canvas(c, fallback, &r);
}

int32_t render_transparent(widget *w, canvas *c, const rect *) {
  rect all = size_of(w);
  fill_canvas(c, 0x00000000u, &all);
  return 0;
}

// The panel and the message area: "wnd_mid" from 87 points below the top to 38 above the
// bottom, "wnd_bottom" in the last 38 points.
int32_t render_panel(widget *w, canvas *c, const rect *) {
  // On the panel, 600 by 520 points, the parts are 0 to 87, 87 to 482 and 482 to 520. On the
  // message area, 550 by 395, the last strip starts at 357. A widget lower than 125 points would
  // leave no middle part.
  rect all = size_of(w);
  face(c, rect{0, 0, all.right, 87}, picture("page_weibo", "wnd_top"), 0xFFF4F4F4u);
  face(c, rect{0, 87, all.right, all.bottom - 38}, picture("page_weibo", "wnd_mid"), 0xFFF4F4F4u);
  face(c, rect{0, all.bottom - 38, all.right, all.bottom}, picture("page_weibo", "wnd_bottom"),
       0xFFE8E8E8u);
  return 0;
}

int32_t render_head(widget *w, canvas *c, const rect *) {
  face(c, size_of(w), picture("page_weibo", "wnd_top"), 0xFFE0E0E0u);
  return 0;
}

int32_t render_white(widget *w, canvas *c, const rect *) {
  rect all = size_of(w);
  fill_canvas(c, 0xFFFFFFFFu, &all);
  return 0;
}

int32_t render_title(widget *w, canvas *c, const rect *) {
  page_weibo_record *p = page_of(w);
  rect all = size_of(w);
  if (p == nullptr) return 0;
  // The title widget is 56 points high: the English line takes 5 to 25, the Chinese one 25 to 56.
  page_paint::text(c, "16_black_left", p->en_title, rect{0, 5, all.right, 25});
  page_paint::text(c, "16_black_left_bold", p->cn_title, rect{0, 25, all.right, all.bottom});
  return 0;
}

int32_t render_head_btn(widget *w, canvas *c, const rect *) {
  rect all = size_of(w);
  face(c, all, picture("page_weibo", pressed(w) ? "btn_down" : "btn_normal"),
       pressed(w) ? 0xFF1D5FAEu : 0xFF2F7FD8u);
  char caption[32] = "";
  button_get_face(w, caption, sizeof caption);
  page_paint::text(c, "16_white_center", caption, all);
  return 0;
}

int32_t render_send_btn(widget *w, canvas *c, const rect *) {
  rect all = size_of(w);
  face(c, all, picture("page_weibo", pressed(w) ? "sent_btn_down" : "sent_btn_normal"),
       pressed(w) ? 0xFFBEBEBEu : 0xFFD6D6D6u);
  char caption[32] = "";
  button_get_face(w, caption, sizeof caption);
  // on_send_click disables the button once a worker has the message; the gray caption is what
  // shows this.
  page_paint::text(c, is_widget_enable(w) ? "16_black_center" : "16_gray_center", caption, all);
  return 0;
}

int32_t render_link_btn(widget *w, canvas *c, const rect *) {
  rect all = size_of(w);
  // The look follows the login state, not a press: the "down" picture stands for a linked account,
  // and the caption then offers to unlink it.
  bool linked =
      get_widget_id(w) == PAGE_WEIBO_SINA_LINK_ID ? is_sina_login() != 0 : is_tencent_login() != 0;
  face(c, all, picture("page_weibo", linked ? "connect_btn_down" : "connect_btn_normal"),
       linked ? 0xFFF08A24u : 0xFFD6D6D6u);
  page_paint::text(c, "14_black_center", linked ? "取消关联" : "关联", all);
  return 0;
}

int32_t render_icon(widget *w, canvas *c, const rect *) {
  bool sina = get_widget_id(w) == PAGE_WEIBO_SINA_ICON_ID;
  face(c, size_of(w), picture("page_weibo", sina ? "sina_icon" : "tencent_icon"),
       sina ? 0xFFE0302Fu : 0xFF2F7FD8u, BLEND_MODE_SRC_ALPHA_CHANNEL);
  return 0;
}

int32_t render_counter(widget *w, canvas *c, const rect *) {
  page_weibo_record *p = page_of(w);
  rect all = size_of(w);
  fill_canvas(c, 0xFFFFFFFFu, &all);
  if (p == nullptr) return 0;
  // One painter serves both counters and picks the number by widget id, so the ids given in
  // page_weibo_init have to match this test.
  int32_t left = get_widget_id(w) == PAGE_WEIBO_SINA_COUNT_ID ? p->sina_left : p->tencent_left;
  char text[64];
  snprintf(text, sizeof text, "%s%d%s", "剩余", left, "个字");
  // The row is 370 points wide (385 - 15), and the text is drawn in its right part only, from 244
  // to 370.
  page_paint::text(c, "16_gray_center", text, rect{244, 0, all.right, all.bottom});
  return 0;
}

int32_t render_check(widget *w, canvas *c, const rect *) {
  page_weibo_record *p = page_of(w);
  rect all = size_of(w);
  // The tick follows the record and not the check box's own state, because on_icon_click also
  // changes send_pic when it loads the chosen service's setting.
  bool on = p != nullptr && p->send_pic != 0;
  rect box{0, 2, 26, all.bottom - 2};
  face(c, box, picture("page_weibo", on ? "pic_selected" : "pic_no"),
       on ? 0xFF2F7FD8u : 0xFFD0D0D0u);
  page_paint::text(c, "16_black_center", "发送截图", rect{26, 0, all.right, all.bottom});
  return 0;
}

int32_t render_poster(widget *w, canvas *c, const rect *) {
  page_weibo_record *p = page_of(w);
  rect all = size_of(w);
  canvas *file = nullptr;
  if (p != nullptr && file_exists(p->poster_path))
    file = create_canvas_from_file(p->poster_path, int32_t(strlen(p->poster_path)),
                                   CANVAS_FLAG_BLEND_SOURCE);
  // A canvas without a bitmap counts as no file: the area is filled gray and the common poster
  // picture blended over it. The file is decoded anew at each paint and its canvas destroyed below
  // in either case, so none outlives the call.
  if (file != nullptr && file->bmp != nullptr) {
    stretch(c, file, all);
  } else {
    fill_canvas(c, 0xFFB0B0B0u, &all);
    face(c, all, picture("common", "movie_prev_poster_120_168"), 0xFFB0B0B0u,
         BLEND_MODE_SRC_ALPHA_CHANNEL);
  }
  if (file != nullptr) destroy_canvas(file);
  return 0;
}

// ---- Clicks -------------------------------------------------------------------------------------

void start_linking(page_weibo_record *p, int32_t service, widget *button) {
  if (p->browser_box != nullptr) {
    // Removing the timer before adding it restarts the period when linking is begun again while an
    // earlier check is still running.
    remove_timer(p->browser_box, PAGE_WEIBO_TIMER_NETWORK);
    add_timer(p->browser_box, PAGE_WEIBO_TIMER_NETWORK, PAGE_WEIBO_NETWORK_CHECK_MS);
  }
  show(p->message_area, 0);
  show(p->browser_box, 1);
  show(p->browser, 1);
  place_loading(p);
  // Set before the worker starts, because on_link_ready compares it with the job's service. The
  // back button resets it, and a late answer is then turned away.
  p->linking = service;
  link_job *job = new (std::nothrow) link_job{};
  if (job == nullptr) return;
  job->target = gs_weibo_widget;
  job->record = p;
  // Ties the answer to the button that was clicked: live_record drops it when that button no
  // longer exists.
  job->button_id = get_widget_internal_id(button);
  job->service = service;
  run_worker(job, link_worker);
}

int32_t on_icon_click(widget *b, int32_t, void *, int32_t *) {
  page_weibo_record *p = page_of(b);
  if (p == nullptr) return 0;
  int32_t service =
      get_widget_id(b) == PAGE_WEIBO_SINA_ICON_ID ? PAGE_WEIBO_SINA : PAGE_WEIBO_TENCENT;
  // Tested before anything on the page changes, so a refusal leaves the service list, titles and
  // buttons as they were.
  if (!network_up() || !service_on(service)) {
    show_no_server();
    return 0;
  }
  // The back button and the head's cancel button have the same rectangle, so one has to be hidden
  // whenever the other is shown.
  show(p->back_btn, 1);
  show(p->head_cancel_btn, 0);
  if (service == PAGE_WEIBO_SINA)
    set_titles(p, "分享到新浪微博", "To Share The Sina micro-blog");
  else
    set_titles(p, "分享到腾讯微博", "To Share The Tencent micro-blog");
  p->service = service;
  // Starts at 0, so the box is unticked when the settings call leaves the flag untouched. Any
  // other non-zero value is brought to 1 below.
  int32_t flag = 0;
  vzm_settings_get_bool_item(service == PAGE_WEIBO_SINA ? kSinaPicSetting : kTencentPicSetting,
                             &flag);
  p->send_pic = flag != 0 ? 1 : 0;
  repaint(p->check_box);
  // With a linked account the browser is skipped and the message area opens at once; otherwise the
  // login page has to be fetched first.
  bool linked = service == PAGE_WEIBO_SINA ? is_sina_login() != 0 : is_tencent_login() != 0;
  if (linked)
    page_weibo_show_message_area(p, service);
  else
    start_linking(p, service, b);
  return 0;
}

int32_t on_link_click(widget *b, int32_t, void *, int32_t *) {
  page_weibo_record *p = page_of(b);
  if (p == nullptr) return 0;
  bool sina = get_widget_id(b) == PAGE_WEIBO_SINA_LINK_ID;
  // An existing link is removed right away, before the network and service tests, which guard only
  // the linking below.
  if (sina ? is_sina_login() != 0 : is_tencent_login() != 0) {
    if (sina)
      sina_disconnect();
    else
      tencent_disconnect();
    repaint(b);
    return 0;
  }
  int32_t service = sina ? PAGE_WEIBO_SINA : PAGE_WEIBO_TENCENT;
  if (!network_up() || !service_on(service)) {
    show_no_server();
    return 0;
  }
  show(p->back_btn, 1);
  show(p->head_cancel_btn, 0);
  if (sina)
    set_titles(p, "分享到新浪微博", "To Share The Sina micro-blog");
  else
    set_titles(p, "分享到腾讯微博", "To Share The Tencent micro-blog");
  start_linking(p, service, b);
  return 0;
}

// Leads from linking or from the message area back to the service list. The window and its fields
// are kept, so a text already typed is there again when the service is chosen once more.
int32_t on_back_click(widget *b, int32_t, void *, int32_t *) {
  page_weibo_record *p = page_of(b);
  if (p == nullptr) return 0;
  page_weibo_destroy_loading(p);
  set_titles(p, "分享", "Share");
  repaint(p->sina_link_btn);
  repaint(p->tencent_link_btn);
  // This is what cancels a linking: the worker itself runs on, but on_link_ready finds no matching
  // service and drops its answer.
  p->linking = PAGE_WEIBO_NONE;
  if (p->browser_box != nullptr) remove_timer(p->browser_box, PAGE_WEIBO_TIMER_NETWORK);
  browser_load_url(p->browser, "");
  show(p->back_btn, 0);
  show(p->send_sina_btn, 0);
  show(p->send_tencent_btn, 0);
  show(p->head_cancel_btn, 1);
  show(p->message_area, 0);
  show(p->browser_box, 0);
  show(p->browser, 0);
  stop_keyboards(p);
  return 0;
}

int32_t on_cancel_click(widget *b, int32_t, void *, int32_t *) {
  page_weibo_record *p = page_of(b);
  // This destroys the window that the button belongs to and frees the record, so it has to stay
  // the last step; neither b nor p may be touched after it.
  if (p != nullptr) page_weibo_uninit(p);
  return 0;
}

int32_t on_check_click(widget *b, int32_t, void *, int32_t *) {
  page_weibo_record *p = page_of(b);
  if (p == nullptr) return 0;
  // The record holds the state that render_check paints and on_send_click copies; the setting
  // below only carries it over to the next window.
  p->send_pic = p->send_pic != 0 ? 0 : 1;
  if (p->service == PAGE_WEIBO_SINA) vzm_settings_set_bool_item(kSinaPicSetting, p->send_pic);
  if (p->service == PAGE_WEIBO_TENCENT) vzm_settings_set_bool_item(kTencentPicSetting, p->send_pic);
  repaint(b);
  return 0;
}

int32_t on_send_click(widget *b, int32_t, void *, int32_t *) {
  page_weibo_record *p = page_of(b);
  if (p == nullptr) return 0;
  // Counted before the network test, so a click that is refused for want of a connection is
  // counted too.
  stat_click_proc(nullptr, get_widget_id(b) == PAGE_WEIBO_SEND_SINA_ID ? 0x6010001 : 0x6020001, 0,
                  0);
  if (!network_up() || (p->service != PAGE_WEIBO_NONE && !service_on(p->service))) {
    show_no_server();
    return 0;
  }
  stop_keyboards(p);
  place_loading(p);
  widget *edit = p->service == PAGE_WEIBO_SINA ? p->sina_edit : p->tencent_edit;
  // Read with room to spare, then cut to 511 bytes at a character boundary.
  char text[4 * PAGE_WEIBO_EDIT_MAX + 1] = "";
  edit_get_content(edit, text, 4 * PAGE_WEIBO_EDIT_MAX);
  send_job *job = new (std::nothrow) send_job{};
  if (job == nullptr) return 0;
  job->target = gs_weibo_widget;
  job->record = p;
  job->button_id = get_widget_internal_id(b);
  job->service = p->service;
  job->text = text;
  copy_cut(&job->text, PAGE_WEIBO_EDIT_MAX);
  // The number the counter shows, sent along because page_weibo_post_text decides by it whether
  // the text is shortened.
  job->left = p->service == PAGE_WEIBO_SINA ? p->sina_left : p->tencent_left;
  job->send_pic = p->send_pic;
  job->poster = p->poster_path;
  // The button is disabled only when a worker really started, which keeps a second click from
  // posting the same message twice. Nothing enables it again, as on_result closes the window. When
  // no thread could be made, run_worker has already freed the job.
  if (run_worker(job, send_worker)) {
    set_widget_enable(b, 0);
    repaint(b);
  }
  return 0;
}

int32_t on_text_change(page_weibo_record *p, const char *text, bool sina) {
  char suffix[PAGE_WEIBO_LONG_SIZE];
  page_weibo_suffix(suffix, sizeof suffix);
  // A reference, so the new count goes straight into the record. For an empty text the function
  // returns the value passed in and the counter stays where it was.
  int32_t &left = sina ? p->sina_left : p->tencent_left;
  left = page_weibo_left_after_change(text, suffix, left);
  repaint(sina ? p->sina_count : p->tencent_count);
  repaint(p->message_area);
  return 0;
}

int32_t on_sina_text(const char *text, void *user) {
  auto *p = static_cast<page_weibo_record *>(user);
  // The user pointer is compared before it is read. A change raised while page_weibo_init is still
  // making the fields comes before g_current is set, so it is ignored and the initial count
  // stands.
  return p == g_current && p != nullptr ? on_text_change(p, text, true) : 0;
}

int32_t on_tencent_text(const char *text, void *user) {
  auto *p = static_cast<page_weibo_record *>(user);
  return p == g_current && p != nullptr ? on_text_change(p, text, false) : 0;
}

// The network check of a linking.
int32_t on_box_timer(widget *w, int32_t, void *param, int32_t *) {
  if (int32_t(reinterpret_cast<intptr_t>(param)) != PAGE_WEIBO_TIMER_NETWORK) return 0;
  // While the network is up the timer is left in place for later checks. Once it is down the timer
  // goes first and the message follows, so the user is told once per linking.
  if (network_up()) return 0;
  remove_timer(w, PAGE_WEIBO_TIMER_NETWORK);
  show_no_server();
  return 0;
}

int32_t on_panel_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *p = static_cast<page_weibo_record *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (p != nullptr && p->destroy_callback != nullptr) {
    page_weibo_destroy_callback cb = p->destroy_callback;
    // Cleared before the call, so the owner cannot be called a second time for the same record.
    // The owner gets back only its own data pointer, not the record, which is about to be freed
    // when page_weibo_uninit led here.
    p->destroy_callback = nullptr;
    cb(p->owner_data);
  }
  return 0;
}

int32_t on_window_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *p = static_cast<page_weibo_record *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (p != nullptr) {
    // The record is not freed here, since the window can also go without page_weibo_uninit. A null
    // win then tells page_weibo_destroy that only memory is left to release, and the loading
    // pointer is dropped because its widget was a child of the panel.
    p->win = nullptr;
    p->loading = nullptr;
  }
  // Compared first, so that the end of one window does not clear the entry of another that has
  // become current.
  if (g_current == p) {
    g_current = nullptr;
    g_current_id = 0;
  }
  return 0;
}

// Gives null when the button could not be made. Callers store it as it is, since show accepts
// null.
widget *make_button(int32_t id, widget *parent, const rect &r, const char *caption,
                    render_handler paint, event_handler click) {
  widget *b = create_button(id, parent, &r, 1, 0, caption);
  if (b == nullptr) return nullptr;
  set_widget_render_handler(b, paint);
  if (click != nullptr) connect_event(b, EUI_EVENT_CLICK, nullptr, click, 0);
  return b;
}

// The default message has to be in the record before this is called. The record itself goes along
// as the handler's user pointer, which is how on_sina_text and on_tencent_text find it. Both
// fields use one rectangle, as only one is shown at a time.
widget *make_edit(page_weibo_record *p, int32_t id, edit_text_change_handler handler) {
  widget *e = create_multiline_edit(id, p->message_area, &app_main_table[APP_MAIN_WEIBO_EDIT], 0, 0,
                                    p->default_message);
  if (e == nullptr) return nullptr;
  edit_set_keyborad_return_type(e, 3);
  edit_set_text_change_handler(e, handler, p);
  return e;
}

}  // namespace

// ---- Rows ---------------------------------------------------------------------------------------

void page_weibo_init_table(void) {
  rect *t = app_main_table;
  // 600 by 520 points, centred across a 1024-point screen: 212 on the left and 1024 - 812 = 212 on
  // the right. The head, icons, message area and browser box are placed relative to this panel,
  // not to the screen.
  t[APP_MAIN_WEIBO_PANEL] = rect{212, 100, 812, 620};
  t[APP_MAIN_WEIBO_HEAD] = rect{0, 0, 600, 87};
  t[APP_MAIN_WEIBO_HEAD_CANCEL] = rect{20, 24, 100, 60};
  t[APP_MAIN_WEIBO_BACK] = rect{20, 24, 100, 60};
  t[APP_MAIN_WEIBO_TITLE] = rect{230, 14, 480, 70};
  t[APP_MAIN_WEIBO_ICON] = rect{175, 150, 275, 250};
  t[APP_MAIN_WEIBO_ICON_SECOND] = rect{0, 0, 100, 100};
  t[APP_MAIN_WEIBO_LINK] = rect{186, 270, 264, 306};
  t[APP_MAIN_WEIBO_LINK_SECOND] = rect{0, 0, 78, 36};
  // Starts at the head's lower edge, 87, and ends at 482, where render_panel begins the panel's
  // bottom strip. A change of the head's height or of that strip has to be repeated here.
  t[APP_MAIN_WEIBO_AREA] = rect{25, 87, 575, 482};
  t[APP_MAIN_WEIBO_EDIT] = rect{15, 10, 385, 240};
  t[APP_MAIN_WEIBO_COUNT] = rect{15, 245, 385, 275};
  t[APP_MAIN_WEIBO_CHECK] = rect{15, 285, 185, 315};
  t[APP_MAIN_WEIBO_POSTER] = rect{410, 10, 530, 178};
  t[APP_MAIN_WEIBO_SEND] = rect{410, 325, 530, 367};
  t[APP_MAIN_WEIBO_AREA_CANCEL] = rect{270, 325, 390, 367};
  t[APP_MAIN_WEIBO_BROWSER_BOX] = rect{0, 87, 600, 520};
  t[APP_MAIN_WEIBO_BROWSER] = rect{23, 0, 577, 400};
  t[APP_MAIN_WEIBO_LOADING] = rect{288, 290, 313, 315};
}

// ---- Texts --------------------------------------------------------------------------------------

void page_weibo_default_message(int32_t source_kind, int32_t history_flag, const char *title,
                                const char *introduction, char *out, int32_t size) {
  if (out == nullptr || size <= 0) return;
  const char *t = title != nullptr ? title : "";
  std::string m;
  auto tagged = [](const char *tag) {
    return std::string("我正通过ipadQuorvanLumbraHD#") + tag + "#观看影片,";
  };
  // The first match wins. Kinds 8, 4, 7, 3, 10 and 2 keep their own tag even with history_flag
  // set, while kind 11 gives way to it: 11 with the flag yields "影片记录功能", without it "网页下载". The
  // film's title appears only when none of these match.
  if (source_kind == 8)
    m = tagged(kOfflineSpaceName);
  else if (source_kind == 4 || source_kind == 7)
    m = tagged(kLanSharingTag);
  else if (source_kind == 3)
    m = tagged("电脑文件传输");
  else if (source_kind == 10)
    m = tagged(kWebDownloadTag);
  else if (source_kind == 2)
    m = tagged("本地缓存");
  else if (history_flag != 0)
    m = tagged("影片记录功能");
  else if (source_kind == 11)
    m = tagged(kWebDownloadTag);
  else if (introduction != nullptr && introduction[0] != '\0')
    m = std::string("我正在使用ipadQuorvanLumbraHD观看《") + t + "》," + introduction + ",";
  else
    m = std::string("我正在使用ipadQuorvanLumbraHD观看《") + t + "》,";
  // The smaller of the buffer and PAGE_WEIBO_MESSAGE_MAX. A long introduction loses its end here,
  // at a character boundary.
  size_t room =
      size_t(size) - 1 < PAGE_WEIBO_MESSAGE_MAX ? size_t(size) - 1 : PAGE_WEIBO_MESSAGE_MAX;
  copy_cut(out, size_t(size), m.c_str(), room);
}

// Called on the UI thread for counting and on the send worker for posting, so it must not touch
// widgets or the record. When the store setting is missing, the sentence is built without it.
void page_weibo_suffix(char *out, int32_t size) {
  if (out == nullptr || size <= 0) return;
  std::string store =
      platform::UserDefaults::standard().string_for_key(kStoreUrlSetting).value_or("");
  std::string s = "快去" + store + "下载,和我一起看! #iPadQuorvanLumbraHD#";
  copy_cut(out, size_t(size), s.c_str(), size_t(size) - 1);
}

int32_t page_weibo_initial_left(const char *message, const char *suffix) {
  const char *m = message != nullptr ? message : "";
  const char *s = suffix != nullptr ? suffix : "";
  int32_t lm = get_utf8_weibo_char_len(m), ls = get_utf8_weibo_char_len(s);
  int32_t bm = int32_t(strlen(m)), bs = int32_t(strlen(s));
  // The base is 130 here, against 140 in page_weibo_left_after_change. Beyond the counted length,
  // half of the bytes above three per counted character is taken off, in whole numbers. With lm
  // 20, bm 60, ls 30 and bs 96 this is 130 - 20 - 30 - 1 / 2 - 7 / 2 = 77, as the halves come to 0
  // and 3. A count above a third of the bytes makes its term negative and adds to the result.
  return 130 - lm - ls - (bm + 1 - 3 * lm) / 2 - (bs + 1 - 3 * ls) / 2;
}

int32_t page_weibo_left_after_change(const char *text, const char *suffix, int32_t previous) {
  // An emptied field does not bring the counter back to its full value; the last number is kept.
  if (text == nullptr || text[0] == '\0') return previous;
  // May go below zero: a text counted as 120 with a suffix of 30 gives -10. page_weibo_post_text
  // takes zero or less as the sign to shorten.
  return 140 - get_utf8_weibo_char_len(text) -
         get_utf8_weibo_char_len(suffix != nullptr ? suffix : "");
}

void page_weibo_post_text(const char *text, int32_t left, const char *suffix, char *out,
                          int32_t size) {
  if (out == nullptr || size <= 0) return;
  const char *t = text != nullptr ? text : "";
  const char *s = suffix != nullptr ? suffix : "";
  std::string message;
  // Exactly 0 already takes the shortened form. With a suffix counted as 30, the text is cut with
  // a limit of 140 - 30 = 110 and marked with dots; with room left it goes out as typed.
  if (left <= 0) {
    const char *cut = get_utf8_limited_char_nstring(t, 0, 0, 140 - get_utf8_weibo_char_len(s));
    message = std::string(cut != nullptr ? cut : "") + "...";
  } else {
    message = t;
  }
  message += s;
  // The suffix stands at the end, so it is the first part to be lost when the whole message
  // exceeds the byte limit.
  size_t room =
      size_t(size) - 1 < PAGE_WEIBO_MESSAGE_MAX ? size_t(size) - 1 : PAGE_WEIBO_MESSAGE_MAX;
  copy_cut(out, size_t(size), message.c_str(), room);
}

// The acquire load pairs with the workers' release when they count down, so a caller that reads
// zero also sees what they did before finishing.
int32_t page_weibo_workers_running(void) {
  return g_workers.load(std::memory_order_acquire);
}

// Does nothing while a worker is still running; the widget then stays usable for its event, and
// the call can be made again later.
void page_weibo_release(void) {
  // Workers start only on this thread, so none can start between the count and the destruction.
  // The framework's end would only forget the widget (its id turns invalid) and leave its memory,
  // and the next start of the client would make another one.
  if (gs_weibo_widget == nullptr || page_weibo_workers_running() != 0) return;
  if (is_widget_internal_id_valid(gs_weibo_widget_id)) destroy_widget(gs_weibo_widget);
  gs_weibo_widget = nullptr;
  gs_weibo_widget_id = 0;
}

// ---- Life cycle ---------------------------------------------------------------------------------

int32_t page_weibo_create(page_weibo_record **out) {
  if (out == nullptr) return -1;
  *out = static_cast<page_weibo_record *>(calloc(1, sizeof(page_weibo_record)));
  return *out != nullptr ? 0 : QV_ERR_OUT_OF_MEMORY;
}

int32_t page_weibo_init(page_weibo_record *p, const page_weibo_share_request *request) {
  // A negative result leaves the record with the caller, who has to give it to page_weibo_destroy,
  // as page_weibo_open_from_detail does. After success it lives until page_weibo_uninit.
  if (p == nullptr || request == nullptr) return -1;
  // One share window at a time.
  if (page_weibo_current() != nullptr) return -1;
  // The panel's right edge is 812 once the rows are filled, so 0 means they have not been set yet.
  // Rows filled earlier are kept.
  if (app_main_table[APP_MAIN_WEIBO_PANEL].right == 0) page_weibo_init_table();
  p->owner = request->owner;
  p->history_flag = request->history_flag;
  // The strings are copied, cut to the record's buffers, so the request may be released after this
  // call. owner_data is kept as a bare pointer and has to stay valid until the destroy callback
  // has run.
  copy_cut(p->film_title, sizeof p->film_title, request->title, sizeof p->film_title - 1);
  copy_cut(p->introduction, sizeof p->introduction, request->introduction,
           sizeof p->introduction - 1);
  copy_cut(p->poster_path, sizeof p->poster_path, request->poster_path, sizeof p->poster_path - 1);
  p->destroy_callback = request->destroy_callback;
  p->owner_data = request->owner_data;
  p->source_kind = request->source_kind;
  const char *folder = get_resource_path();
  // The resource file is loaded only when "page_weibo" is not there yet, so opening the window
  // again does not load it twice.
  if (folder != nullptr && get_resource1("page_weibo") == nullptr)
    load_resource_from_xmlfile((std::string(folder) + "page_weibo_res.xml").c_str());
  if (!ensure_hidden_widget()) return -1;

  rect all = app_main_table[APP_MAIN_WND];
  // An unfilled row for the main window has a right edge of 0; the 1024 by 768 screen the other
  // rows are made for is used instead.
  if (all.right == 0) all = rect{0, 0, 1024, 768};
  window *win = create_window(PAGE_WEIBO_WINDOW_ID, &all, 0, WIDGET_ATTR_TOP_LAYERED);
  if (win == nullptr) return -1;
  p->win = win;
  set_widget_data(&win->base, p);
  set_window_render_handler(win, render_transparent);
  connect_event(&win->base, EUI_EVENT_DESTROY, nullptr, on_window_destroy, 0);
  set_widget_animation(&win->base, 6, 0.7, 0);
  p->container = create_container(PAGE_WEIBO_CONTAINER_ID, &win->base, &all, 0, 1);
  // Without a container the panel goes straight onto the window; the page still works but does not
  // move up for the keyboard.
  widget *holder = p->container != nullptr ? p->container : &win->base;
  if (p->container != nullptr) {
    // Moves the content up while the keyboard is shown.
    container_register_keyboard_notify(p->container);
    set_widget_render_handler(p->container, render_transparent);
  }
  set_titles(p, "分享", "Share");
  p->panel = create_widget(PAGE_WEIBO_PANEL_ID, holder, &app_main_table[APP_MAIN_WEIBO_PANEL], 1, 0,
                           WIDGET_TYPE_PLAIN);
  // Nothing can be shown without the panel, so the window is taken back. The null win keeps a
  // later page_weibo_destroy from closing it again.
  if (p->panel == nullptr) {
    destroy_window(win);
    p->win = nullptr;
    return -1;
  }
  set_widget_data(p->panel, p);
  set_widget_render_handler(p->panel, render_panel);
  // From here on the end of the panel reports to the owner, while the failures above do not. No
  // step below returns an error: a widget that cannot be made stays null in the record and the
  // rest is built without it.
  connect_event(p->panel, EUI_EVENT_DESTROY, nullptr, on_panel_destroy, 0);

  // Head and service list.
  p->head = create_widget(PAGE_WEIBO_HEAD_ID, p->panel, &app_main_table[APP_MAIN_WEIBO_HEAD], 1, 0,
                          WIDGET_TYPE_PLAIN);
  widget *head = p->head != nullptr ? p->head : p->panel;
  if (p->head != nullptr) set_widget_render_handler(p->head, render_head);
  rect icon = app_main_table[APP_MAIN_WEIBO_ICON];
  make_button(PAGE_WEIBO_SINA_ICON_ID, p->panel, icon, "", render_icon, on_icon_click);
  // Placed from the first icon: 275 + 50 = 325 to 425. The link buttons below follow the same
  // pattern, 264 + 72 = 336 to 414, which centres each under its icon, at 225 and 375. Only the
  // width of the "second" rows is used.
  rect icon2{icon.right + 50, icon.top,
             icon.right + 50 + app_main_table[APP_MAIN_WEIBO_ICON_SECOND].right, icon.bottom};
  make_button(PAGE_WEIBO_TENCENT_ICON_ID, p->panel, icon2, "", render_icon, on_icon_click);
  rect link = app_main_table[APP_MAIN_WEIBO_LINK];
  p->sina_link_btn =
      make_button(PAGE_WEIBO_SINA_LINK_ID, p->panel, link, "", render_link_btn, on_link_click);
  rect link2{link.right + 72, link.top,
             link.right + 72 + app_main_table[APP_MAIN_WEIBO_LINK_SECOND].right, link.bottom};
  p->tencent_link_btn =
      make_button(PAGE_WEIBO_TENCENT_LINK_ID, p->panel, link2, "", render_link_btn, on_link_click);
  p->back_btn = make_button(PAGE_WEIBO_BACK_ID, head, app_main_table[APP_MAIN_WEIBO_BACK], "返回",
                            render_head_btn, on_back_click);
  show(p->back_btn, 0);

  // Message area with its fields, counters, check box, poster and buttons.
  p->message_area = create_widget(PAGE_WEIBO_AREA_ID, p->panel,
                                  &app_main_table[APP_MAIN_WEIBO_AREA], 0, 0, WIDGET_TYPE_PLAIN);
  if (p->message_area != nullptr) {
    set_widget_render_handler(p->message_area, render_panel);
    rect send = app_main_table[APP_MAIN_WEIBO_SEND];
    // Both send buttons lie on one rectangle and start hidden; page_weibo_show_message_area shows
    // the one for its service.
    p->send_sina_btn = make_button(PAGE_WEIBO_SEND_SINA_ID, p->message_area, send, "发送",
                                   render_send_btn, on_send_click);
    p->send_tencent_btn = make_button(PAGE_WEIBO_SEND_TENCENT_ID, p->message_area, send, "发送",
                                      render_send_btn, on_send_click);
    show(p->send_sina_btn, 0);
    show(p->send_tencent_btn, 0);
    p->area_cancel_btn = make_button(PAGE_WEIBO_AREA_CANCEL_ID, p->message_area,
                                     app_main_table[APP_MAIN_WEIBO_AREA_CANCEL], "取消",
                                     render_send_btn, on_cancel_click);
  }
  p->head_cancel_btn =
      make_button(PAGE_WEIBO_HEAD_CANCEL_ID, head, app_main_table[APP_MAIN_WEIBO_HEAD_CANCEL],
                  "取消", render_head_btn, on_cancel_click);
  p->title = create_widget(PAGE_WEIBO_TITLE_ID, head, &app_main_table[APP_MAIN_WEIBO_TITLE], 1, 0,
                           WIDGET_TYPE_PLAIN);
  if (p->title != nullptr) set_widget_render_handler(p->title, render_title);

  // Browser container and browser.
  p->browser_box =
      create_widget(PAGE_WEIBO_BROWSER_BOX_ID, p->panel,
                    &app_main_table[APP_MAIN_WEIBO_BROWSER_BOX], 0, 0, WIDGET_TYPE_PLAIN);
  if (p->browser_box != nullptr) {
    set_widget_render_handler(p->browser_box, render_white);
    connect_event(p->browser_box, EUI_EVENT_TIMER, nullptr, on_box_timer, 0);
    p->browser = create_browser(PAGE_WEIBO_BROWSER_ID, p->browser_box,
                                &app_main_table[APP_MAIN_WEIBO_BROWSER], 0, 0, nullptr);
    if (p->browser != nullptr) {
      browser_set_link_handler(p->browser, nullptr, page_browser_weibo_callback);
      // Part of the record, so it needs no release of its own and the browser's data pointer stays
      // good as long as the record does. page_weibo_from_browser checks both values against the
      // current window.
      p->link_data = page_weibo_link_data{p, get_widget_internal_id(&win->base)};
      set_widget_data(p->browser, &p->link_data);
    }
  }
  // Default message, fields and counters.
  char message[PAGE_WEIBO_MESSAGE_MAX + 1];
  page_weibo_default_message(p->source_kind, p->history_flag, p->film_title, p->introduction,
                             message, sizeof message);
  // Made before the fields, because make_edit passes it to them. It is released together with the
  // record.
  p->default_message = strdup(message);
  if (p->message_area != nullptr) {
    p->sina_edit = make_edit(p, PAGE_WEIBO_SINA_EDIT_ID, on_sina_text);
    p->tencent_edit = make_edit(p, PAGE_WEIBO_TENCENT_EDIT_ID, on_tencent_text);
  }
  char suffix[PAGE_WEIBO_LONG_SIZE];
  page_weibo_suffix(suffix, sizeof suffix);
  // Both counters start from the same number, as both fields start from the same message and the
  // suffix does not depend on the service.
  p->sina_left = p->tencent_left = page_weibo_initial_left(message, suffix);
  if (p->message_area != nullptr) {
    rect count = app_main_table[APP_MAIN_WEIBO_COUNT];
    p->sina_count =
        create_widget(PAGE_WEIBO_SINA_COUNT_ID, p->message_area, &count, 0, 0, WIDGET_TYPE_PLAIN);
    p->tencent_count = create_widget(PAGE_WEIBO_TENCENT_COUNT_ID, p->message_area, &count, 0, 0,
                                     WIDGET_TYPE_PLAIN);
    if (p->sina_count != nullptr) set_widget_render_handler(p->sina_count, render_counter);
    if (p->tencent_count != nullptr) set_widget_render_handler(p->tencent_count, render_counter);
    p->check_box = create_checkbox(PAGE_WEIBO_CHECK_ID, p->message_area,
                                   &app_main_table[APP_MAIN_WEIBO_CHECK], 1, 0, "发送截图");
    if (p->check_box != nullptr) {
      set_widget_render_handler(p->check_box, render_check);
      connect_event(p->check_box, EUI_EVENT_CLICK, nullptr, on_check_click, 0);
    }
    widget *poster = create_widget(PAGE_WEIBO_POSTER_ID, p->message_area,
                                   &app_main_table[APP_MAIN_WEIBO_POSTER], 1, 0, WIDGET_TYPE_PLAIN);
    if (poster != nullptr) set_widget_render_handler(poster, render_poster);
  }
  // Made current only when all widgets are in place, yet before the window is shown: page_of finds
  // no record until then, and the title, counters and check box would be painted without their
  // contents.
  g_current = p;
  g_current_id = get_widget_internal_id(&win->base);
  show_modal_window_ex(win);
  return 0;
}

int32_t page_weibo_uninit(page_weibo_record *p) {
  if (p == nullptr) return -1;
  // Cleared first, so that handlers, painters and worker answers find no record while the widgets
  // are being destroyed.
  if (g_current == p) {
    g_current = nullptr;
    g_current_id = 0;
  }
  page_weibo_destroy_loading(p);
  if (p->win != nullptr) {
    window *w = p->win;
    close_window(w);
    // Has to come before the frees below: the destroy handlers of the panel and the window still
    // read and write the record.
    destroy_window(w);  // the panel's destroy calls the owner's callback
  }
  free(p->default_message);
  free(p);
  return 0;
}

int32_t page_weibo_destroy(page_weibo_record *p) {
  if (p == nullptr) return -1;
  // An open window needs the full teardown, which also frees the record. Without one only memory
  // is left. In both cases the pointer is dead afterwards, so a record already given to
  // page_weibo_uninit must not come here.
  if (p->win != nullptr) return page_weibo_uninit(p);
  free(p->default_message);
  free(p);
  return 0;
}

int32_t page_weibo_open_from_detail(widget *owner, const char *title, const char *intro,
                                    const char *poster_path) {
  page_weibo_record *p = nullptr;
  int32_t ret = page_weibo_create(&p);
  if (ret != 0) return ret;
  // No callback, owner data, source kind or history flag is given, so the default message is the
  // one with the film's title, followed by the introduction when there is one. The record is not
  // handed back; after success the window's own buttons and on_result end it.
  page_weibo_share_request req{owner, title, nullptr, nullptr, intro, poster_path, 0, 0};
  ret = page_weibo_init(p, &req);
  if (ret != 0) page_weibo_destroy(p);
  return ret;
}

page_weibo_record *page_weibo_current(void) {
  // Forgets a window that the framework destroyed on its own, which would otherwise keep
  // page_weibo_init from ever opening another.
  if (g_current != nullptr && !is_widget_internal_id_valid(g_current_id)) g_current = nullptr;
  return g_current;
}

page_weibo_record *page_weibo_from_browser(widget *browser) {
  if (browser == nullptr) return nullptr;
  auto *data = static_cast<page_weibo_link_data *>(get_widget_data(browser));
  // The record has to be the current one and the window id the one stored when the browser was
  // made, so a browser of an earlier window cannot act on a newer record.
  if (data == nullptr || data->record == nullptr || data->record != page_weibo_current() ||
      data->window_id != g_current_id)
    return nullptr;
  return data->record;
}

// ---- States -------------------------------------------------------------------------------------

void page_weibo_show_message_area(page_weibo_record *p, int32_t service) {
  if (p == nullptr) return;
  bool sina = service == PAGE_WEIBO_SINA;
  // Linking is over, so the network check goes with it; left running, it could raise the no-server
  // message while the user is writing.
  p->linking = PAGE_WEIBO_NONE;
  if (p->browser_box != nullptr) remove_timer(p->browser_box, PAGE_WEIBO_TIMER_NETWORK);
  show(p->browser, 0);
  show(p->browser_box, 0);
  show(p->message_area, 1);
  // The field, send button and counter of the two services share their places, so each one shown
  // needs its counterpart hidden. Any service but Sina gives the Tencent set.
  show(p->sina_edit, sina ? 1 : 0);
  show(p->send_sina_btn, sina ? 1 : 0);
  show(p->sina_count, sina ? 1 : 0);
  show(p->tencent_edit, sina ? 0 : 1);
  show(p->send_tencent_btn, sina ? 0 : 1);
  show(p->tencent_count, sina ? 0 : 1);
  repaint(p->sina_link_btn);
  repaint(p->tencent_link_btn);
  repaint(p->message_area);
}

void page_weibo_start_sina_exchange(page_weibo_record *p, const char *code) {
  if (p == nullptr || code == nullptr) return;
  exchange_job *job = new (std::nothrow) exchange_job{};
  if (job == nullptr) return;
  job->target = gs_weibo_widget;
  job->record = p;
  // on_token_done compares this id, so an answer that comes after the window was closed changes
  // nothing.
  job->window_id = g_current_id;
  job->service = PAGE_WEIBO_SINA;
  copy_cut(job->verifier, sizeof job->verifier, code, sizeof job->verifier - 1);
  run_worker(job, exchange_worker);
}

void page_weibo_start_tencent_exchange(page_weibo_record *p, const char *verifier) {
  if (p == nullptr || verifier == nullptr) return;
  exchange_job *job = new (std::nothrow) exchange_job{};
  if (job != nullptr) {
    job->target = gs_weibo_widget;
    job->record = p;
    job->window_id = g_current_id;
    job->service = PAGE_WEIBO_TENCENT;
    copy_cut(job->verifier, sizeof job->verifier, verifier, sizeof job->verifier - 1);
    // Copied into the job before the record's own strings are wiped below; the other order would
    // send empty ones.
    snprintf(job->token, sizeof job->token, "%s", p->oauth_token);
    snprintf(job->secret, sizeof job->secret, "%s", p->oauth_token_secret);
  }
  // Wiped even when no job could be made, so a token pair serves for one attempt and a new linking
  // has to fetch another.
  memset(p->oauth_token, 0, sizeof p->oauth_token);
  memset(p->oauth_token_secret, 0, sizeof p->oauth_token_secret);
  if (job != nullptr) run_worker(job, exchange_worker);
}

void page_weibo_destroy_loading(page_weibo_record *p) {
  if (p == nullptr || p->loading == nullptr) return;
  destroy_widget(p->loading);
  // Reset so that place_loading can make a new animation and a second call here does nothing.
  p->loading = nullptr;
}

// ---- Accessors ----------------------------------------------------------------------------------

widget *page_weibo_get_browser(page_weibo_record *p) {
  // Like the other widget accessors below, this gives null both for a null record and for a widget
  // that could not be made, so callers have to test the result.
  return p != nullptr ? p->browser : nullptr;
}
widget *page_weibo_get_browser_widget(page_weibo_record *p) {
  return p != nullptr ? p->browser_box : nullptr;
}
widget *page_weibo_get_loading_gif(page_weibo_record *p) {
  return p != nullptr ? p->loading : nullptr;
}
void page_weibo_set_loading_gif(page_weibo_record *p, widget *gif) {
  // Only the pointer is replaced; the animation held before is not destroyed. The new one is later
  // destroyed by page_weibo_destroy_loading, and while it is set place_loading makes none.
  if (p != nullptr) p->loading = gif;
}
widget *page_weibo_get_message_widget(page_weibo_record *p) {
  return p != nullptr ? p->message_area : nullptr;
}
widget *page_weibo_get_sina_message_edit(page_weibo_record *p) {
  return p != nullptr ? p->sina_edit : nullptr;
}
widget *page_weibo_get_tencent_message_edit(page_weibo_record *p) {
  return p != nullptr ? p->tencent_edit : nullptr;
}
widget *page_weibo_get_send_message_btn_sina(page_weibo_record *p) {
  return p != nullptr ? p->send_sina_btn : nullptr;
}
widget *page_weibo_get_send_message_btn_tencent(page_weibo_record *p) {
  return p != nullptr ? p->send_tencent_btn : nullptr;
}
widget *page_weibo_get_sina_connect_btn(page_weibo_record *p) {
  return p != nullptr ? p->sina_link_btn : nullptr;
}
widget *page_weibo_get_tencent_connect_btn(page_weibo_record *p) {
  return p != nullptr ? p->tencent_link_btn : nullptr;
}
widget *page_weibo_get_sina_message_count_btn(page_weibo_record *p) {
  return p != nullptr ? p->sina_count : nullptr;
}
widget *page_weibo_get_tencent_message_count_btn(page_weibo_record *p) {
  return p != nullptr ? p->tencent_count : nullptr;
}
const char *page_weibo_get_oauth_token(page_weibo_record *p) {
  // Points into the record, so it is good only until the record is freed, and its text goes away
  // when a Tencent exchange starts. A null record gives an empty string.
  return p != nullptr ? p->oauth_token : "";
}
void page_weibo_set_oauth_token(page_weibo_record *p, const char *token) {
  // At most 255 bytes are kept, whole characters only. A null token clears the stored one.
  if (p != nullptr) copy_cut(p->oauth_token, sizeof p->oauth_token, token, 255);
}
const char *page_weibo_get_oauth_tokensecret(page_weibo_record *p) {
  return p != nullptr ? p->oauth_token_secret : "";
}
void page_weibo_set_oauth_tokensecret(page_weibo_record *p, const char *secret) {
  if (p != nullptr) copy_cut(p->oauth_token_secret, sizeof p->oauth_token_secret, secret, 255);
}
int32_t page_weibo_get_service(page_weibo_record *p) {
  return p != nullptr ? p->service : 0;
}
int32_t page_weibo_get_linking(page_weibo_record *p) {
  return p != nullptr ? p->linking : 0;
}
void page_weibo_set_linking(page_weibo_record *p, int32_t service) {
  // Changing this while a login worker runs decides the fate of its answer: on_link_ready takes it
  // only when the value equals the job's service.
  if (p != nullptr) p->linking = service;
}
int32_t page_weibo_get_send_pic(page_weibo_record *p) {
  return p != nullptr ? p->send_pic : 0;
}
int32_t page_weibo_get_sina_left(page_weibo_record *p) {
  return p != nullptr ? p->sina_left : 0;
}
int32_t page_weibo_get_tencent_left(page_weibo_record *p) {
  return p != nullptr ? p->tencent_left : 0;
}
const char *page_weibo_get_default_message(page_weibo_record *p) {
  // Covers a record that has no message yet as well as one whose copy failed for want of memory;
  // the result is never null.
  return p != nullptr && p->default_message != nullptr ? p->default_message : "";
}
