// The information window and its feedback form.
#include "page_rightsinfo_feedback.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app.h"
#include "app_main_table.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "msg_timed_wnd.h"
#include "page_paint.h"
#include "push_register.h"
#include "service_jobs.h"
#include "timer/eui_timer.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "widget/container.h"
#include "widget/edit.h"
#include "widget/simple_widgets.h"
#include "widget/widget.h"
#include "window/window.h"
#include "xml_service/xml_service.h"

using page_paint::picture;
using page_paint::stretch;

namespace {
using page_paint::pressed;

// A caption's index ties four things together: the button id RIGHTS_TAB_FIRST_ID + i, the table
// row of the tab, and the tabs[i] and pages[i] slots. Index 3 has to stay the feedback form,
// because the init code builds a form there and plain text pages elsewhere.
const char *const kTabCaptions[5] = {"关于Lumbra HD", "版本新特性", "使用帮助", "问题反馈",
                                     "免责声明"};
// The index is both the checkbox id and the number sent as "type": ticking the third caption sends
// 2.
const char *const kTypeCaptions[4] = {"问题反馈", "改善建议", "新手咨询", "其他"};

// APP_CLIENT_VERSION is joined in as an adjacent literal, so it has to stay a string macro. The
// same macro is sent as "lumbraversion" with the feedback.
const char kAboutText[] =
    "Lumbra HD\n\n客服电话：400-000-0000\n\n版本：" APP_CLIENT_VERSION
    "\n平台：iPad\n\n"
    "Lumbra HD 是一款在平板上看电影、电视剧和综艺节目的客户端：在线点播高清影片，把喜欢的影片"
    "保存到本地离线观看，通过无线网络从电脑传送视频，并能播放局域网中电脑共享的视频。";
const char kNewText[] = "3.9版本新特征\n支持retina分辨率,彻底改善用户在the new iPad上的体验";
const char kHelpText[] =
    "1. 使用时需要联网吗？\n浏览和在线播放需要网络；保存到本地的影片不联网也能观看。\n\n"
    "2. 使用要付费吗？\n客户端免费，使用网络产生的流量费用由网络运营商收取。\n\n"
    "3. "
    "怎样同步电脑上共享的文件？\n在电脑上共享文件夹后，在“局域网”中选择这台电脑即可浏览和播放。\n\n"
    "4. 能用数据线传送文件吗？\n可以：连接电脑后在文件共享中把视频放入本应用的文稿。\n\n"
    "5. 传送的文件在哪里？\n在“本地”页面中可以找到所有传送和保存的文件。\n\n"
    "6. 怎样删除文件？\n在“本地”页面点击编辑，选择要删除的文件后删除。\n\n"
    "7. 播放时卡顿怎么办？\n请检查网络，或选择较低的清晰度，也可以先保存到本地再观看。";
const char kTermsText[] =
    "使用条款\n\n本应用展示的影片内容及其权利归各自的权利人所有；如有异议请与我们联系，我们将及时处"
    "理。\n"
    "影片的评论和评分由用户发表，不代表本应用的观点。\n"
    "本应用提供的内容仅供个人观看，不得用于任何商业用途。\n"
    "对于因网络、设备等原因造成的服务中断或数据丢失，本应用不承担责任。\n"
    "我们尊重并保护用户的隐私，不会向第三方提供用户的个人信息。";

// The page whose window was opened last, and the internal id of that window. The id lets
// page_rightsinfo_feedback_current() tell whether the window still exists without touching the
// record.
page_rightsinfo_feedback *g_current = nullptr;
uint32_t g_current_id = 0;
void (*g_answer_listener)(int32_t, int32_t) = nullptr;

// Gives the bare width and height, where page_paint::size_of gives a rectangle; the painters build
// their own rectangles from it.
eui_size size_of(widget *w) {
  eui_size s{0, 0};
  get_widget_size(w, &s);
  return s;
}


// The record hangs on the window as its widget data, so a handler can reach it from any child. The
// result is null once on_window_destroy has cleared that data, which is why the callers check it.
page_rightsinfo_feedback *page_of(widget *w) {
  widget *win = w != nullptr ? get_owner_window(w) : nullptr;
  return win != nullptr ? static_cast<page_rightsinfo_feedback *>(get_widget_data(win)) : nullptr;
}

// ---- Painting ---------------------------------------------------------------------------------

int32_t render_transparent(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  // Zero alpha keeps the margin clear: the window and container cover 1024x768, while the panel
  // takes only 112..912 by 84..684.
  fill_canvas(c, 0x00000000u, &all);
  return 0;
}

// The top and bottom pictures keep their own heights and the middle one is stretched between them.
// With a panel 600 high, a top of 80 and a bottom of 70, the middle fills 80 to 530. A missing end
// counts as 0 high, so the middle takes its place, and where nothing is drawn the grey fill shows.
int32_t render_panel(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0xFFF2F2F2u, &all);
  canvas *top = picture("quorvan_rights_wnd", "bg", "top");
  canvas *bottom = picture("quorvan_rights_wnd", "bg", "bottom");
  int32_t top_h = top != nullptr && top->bmp != nullptr ? top->bmp->height : 0;
  int32_t bottom_h = bottom != nullptr && bottom->bmp != nullptr ? bottom->bmp->height : 0;
  stretch(c, top, rect{0, 0, s.width, top_h});
  stretch(c, picture("quorvan_rights_wnd", "bg", "middle"),
          rect{0, top_h, s.width, s.height - bottom_h});
  stretch(c, bottom, rect{0, s.height - bottom_h, s.width, s.height});
  for (int i = 0; i < 4; ++i) {
    // Each split stands in the 4 pixel gap between two tabs: tab 0 ends at 180, the split covers
    // 181 to 183, and tab 1 starts at 184.
    const rect &r = app_main_table[APP_MAIN_RIGHTS_SPLIT_FIRST + i];
    if (!stretch(c, picture("quorvan_rights_wnd", "tab_btn_split"), r))
      fill_canvas(c, 0xFFC0C0C0u, &r);
  }
  return 0;
}

// Only the selected tab gets a background, made of two ends at their own widths and a stretched
// middle; the others draw just a black caption. A tab whose page can no longer be found is drawn
// as not selected.
int32_t render_tab(widget *w, canvas *c, const rect *) {
  page_rightsinfo_feedback *p = page_of(w);
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  char caption[64] = "";
  button_get_face(w, caption, sizeof caption);
  if (p != nullptr && p->selected_tab == get_widget_id(w)) {
    canvas *left = picture("quorvan_rights_wnd", "tab_btn", "left");
    canvas *right = picture("quorvan_rights_wnd", "tab_btn", "right");
    int32_t lw = left != nullptr && left->bmp != nullptr ? left->bmp->width : 0;
    int32_t rw = right != nullptr && right->bmp != nullptr ? right->bmp->width : 0;
    // The fill goes down before the three pieces, so that the white caption has a dark ground even
    // when the pictures are not loaded.
    if (left == nullptr) fill_canvas(c, 0xFF3A7BD5u, &all);
    stretch(c, left, rect{0, 0, lw, s.height});
    stretch(c, picture("quorvan_rights_wnd", "tab_btn", "middle"),
            rect{lw, 0, s.width - rw, s.height});
    stretch(c, right, rect{s.width - rw, 0, s.width, s.height});
    page_paint::text(c, "12_white_center", caption, all);
  } else {
    page_paint::text(c, "12_black_center", caption, all);
  }
  return 0;
}

int32_t render_close(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  // stretch() returns false only when the picture is missing, and the plain fill then stands in
  // for it. The caption is drawn afterwards in both cases, as it would otherwise be covered.
  if (!stretch(c, picture("quorvan_rights_wnd", "cancel_btn", pressed(w) ? "down" : "normal"), all))
    fill_canvas(c, 0xFF707070u, &all);
  page_paint::text(c, "12_white_center", "取消", all);
  return 0;
}

// Paints everything on the form that is not a widget of its own: background, labels and edit
// frames. It reads the same table rows that make_form uses for the edits, so moving a row moves
// the frame and its edit together.
int32_t render_form(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  if (!stretch(c, picture("quorvan_rights_wnd", "feedback_bg"), all))
    fill_canvas(c, 0xFFFAFAFAu, &all);
  page_paint::text(c, "14_black_center", "选择类型", app_main_table[APP_MAIN_RIGHTS_TYPE_LABEL]);
  const char *labels[3] = {"建议、意见：", "您的QQ号码：", "您的邮箱地址："};
  for (int i = 0; i < 3; ++i)
    page_paint::text(c, "14_black_center", labels[i],
                     app_main_table[APP_MAIN_RIGHTS_LABEL_FIRST + i]);
  // Frames around the three edits, which draw nothing themselves.
  for (int row : {APP_MAIN_RIGHTS_MESSAGE, APP_MAIN_RIGHTS_QQ, APP_MAIN_RIGHTS_MAIL}) {
    rect r = app_main_table[row];
    // The grey rectangle is one pixel larger on each side and the white one is laid over it, which
    // leaves a one pixel border. For the QQ row 140,300,440,330 the grey covers 139,299,441,331.
    rect frame{r.left - 1, r.top - 1, r.right + 1, r.bottom + 1};
    fill_canvas(c, 0xFFB0B0B0u, &frame);
    fill_canvas(c, 0xFFFFFFFFu, &r);
  }
  return 0;
}

int32_t render_check(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  canvas *mark =
      picture("quorvan_rights_wnd", "checkbox", checkbox_get_value(w) == 1 ? "select" : "unselect");
  int32_t mw = mark != nullptr && mark->bmp != nullptr ? mark->bmp->width : 16;
  int32_t mh = mark != nullptr && mark->bmp != nullptr ? mark->bmp->height : 16;
  // The mark keeps its own size and is centred vertically: in a row 30 high, a mark of 16 covers 7
  // to 23. The caption starts at a fixed 20, so a mark wider than that would run under it.
  rect box{0, (s.height - mh) / 2, mw, (s.height - mh) / 2 + mh};
  if (!stretch(c, mark, box))
    fill_canvas(c, checkbox_get_value(w) == 1 ? 0xFF3A7BD5u : 0xFFD0D0D0u, &box);
  char caption[64] = "";
  checkbox_get_face(w, caption, sizeof caption);
  page_paint::text(c, "14_black_left", caption, rect{20, 0, s.width, s.height});
  return 0;
}

int32_t render_submit(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  if (!stretch(c, picture("quorvan_rights_wnd", "commit_btn", pressed(w) ? "down" : "normal"), all))
    fill_canvas(c, 0xFFE0E0E0u, &all);
  page_paint::text(c, "14_black_center", "提交", all);
  return 0;
}

// ---- Tabs, type and close -----------------------------------------------------------------------

void select_tab(page_rightsinfo_feedback *p, int32_t tab_id) {
  // Has to be set before the update_widget calls below, since render_tab compares each button's id
  // with it to choose the highlighted look.
  p->selected_tab = tab_id;
  for (int i = 0; i < 5; ++i) {
    // Shows the one page whose index matches the tab and hides the rest. Slots may be null,
    // because a page or button that could not be created is skipped during init.
    if (p->pages[i] != nullptr) set_widget_visible(p->pages[i], RIGHTS_TAB_FIRST_ID + i == tab_id);
    if (p->tabs[i] != nullptr) update_widget(p->tabs[i]);
  }
}

int32_t on_tab_click(widget *b, int32_t, void *, int32_t *) {
  page_rightsinfo_feedback *p = page_of(b);
  if (p != nullptr) select_tab(p, get_widget_id(b));
  return 0;
}

// Makes the four checkboxes act as one choice: the clicked box is set to 1 and its siblings to 0.
// Clicking the ticked box sets it to 1 again, so the group cannot be left empty this way.
int32_t on_type_click(widget *box, int32_t, void *, int32_t *) {
  page_rightsinfo_feedback *p = page_of(box);
  widget *form = box->parent;
  if (p == nullptr || form == nullptr) return 0;
  for (int32_t i = 0; i < 4; ++i) {
    // The boxes were created with the ids 0 to 3, so no other direct child of the form may use
    // these ids.
    widget *b = get_sub_widget_by_id(form, i);
    if (b == nullptr) continue;
    checkbox_set_value(b, b == box ? 1 : 0);
    update_widget(b);
  }
  p->feedback_type = get_widget_id(box);
  return 0;
}

// Only starts the closing: the window stays alive while the animation plays, and on_window_timer
// takes it down when RIGHTS_CLOSE_TIMER fires.
int32_t on_close_click(widget *b, int32_t, void *, int32_t *) {
  page_rightsinfo_feedback *p = page_of(b);
  if (p == nullptr || p->win == nullptr) return 0;
  add_timer(&p->win->base, RIGHTS_CLOSE_TIMER, 1000);
  set_widget_animation(&p->win->base, 5, 1.0, 0);
  return 0;
}

int32_t on_window_timer(widget *w, int32_t, void *param, int32_t *) {
  // The timer's id arrives as an integer packed into the pointer parameter; other timers of the
  // window are left alone.
  if (int32_t(reinterpret_cast<intptr_t>(param)) != RIGHTS_CLOSE_TIMER) return 0;
  // The timer is removed first because the uninit call destroys this very window; w must not be
  // used after that. The record itself is only cleared there, not freed.
  remove_timer(w, RIGHTS_CLOSE_TIMER);
  page_rightsinfo_feedback *p = static_cast<page_rightsinfo_feedback *>(get_widget_data(w));
  if (p != nullptr) page_rightsinfo_feedback_uninit(p);
  return 0;
}

// Cuts the links between window and record, whichever way the window goes. Clearing the widget
// data makes page_of() return null, and clearing p->win keeps a later uninit from destroying the
// window a second time.
int32_t on_window_destroy(widget *w, int32_t, void *, int32_t *) {
  page_rightsinfo_feedback *p = static_cast<page_rightsinfo_feedback *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (p != nullptr) p->win = nullptr;
  if (g_current == p) {
    g_current = nullptr;
    g_current_id = 0;
  }
  return 0;
}

int32_t on_submit_click(widget *b, int32_t, void *, int32_t *) {
  page_rightsinfo_feedback *p = page_of(b);
  if (p != nullptr) ui_on_commit_btn_click(p);
  return 0;
}

// ---- The post ---------------------------------------------------------------------------------

// The post record: the job's user data until event 1481's handler frees it.
struct feedback_post {
  // The widget that gets RIGHTS_EVENT_ANSWER. When it is null, the end of the job releases the
  // record without an event.
  widget *owner = nullptr;
  std::string url;
  std::string body;
  std::string reply;  // at most SERVICE_BUFFER_UNIT bytes
  // Counts the buffers the engine has in hand. One is lent before the job starts and more on
  // request; each data event gives one back.
  JobBuffers buffers;
  // The engine's result, copied when the job ends; -1 until then.
  int32_t result = -1;
  // Set by the first end event. From then on no buffer is lent and a further end event is ignored.
  bool ended = false;
  bool answered = false;  // the event went (or could not go) to the owner
};

// The parameter of the answer event. The handler only reads it; free_answer deletes it and
// releases its hold on the post.
struct feedback_answer {
  feedback_post *post;
  int32_t result;
};

// Deletes the record only when the job has ended, the answer is dealt with and no buffer is out.
// These can finish in different orders, so each place that completes one calls here and the last
// one deletes. If the answer is released with one buffer still lent, nothing happens until the
// data event brings it back.
void free_post(feedback_post *post) {
  if (post->answered && post->ended && post->buffers.lent == 0) delete post;
}

void free_answer(void *param) {
  feedback_answer *a = static_cast<feedback_answer *>(param);
  if (a == nullptr) return;
  // Set before free_post, which requires it. The record may be gone after that call, so the post
  // is not touched again.
  a->post->answered = true;
  // The engine may still hold a lent buffer: the record goes when that came back too.
  free_post(a->post);
  delete a;
}

// The engine's callback for one post: it lends buffers, gathers the reply and turns the end of the
// job into an event for the owner widget. The user data is the feedback_post, which must outlive
// the job.
int32_t post_notify(vzm_http_event *event) {
  feedback_post *post = static_cast<feedback_post *>(event->user_data);
  switch (event->type) {
    case VZM_HTTP_EVENT_GET_POST:
      // Nothing is supplied here, as the whole body was already handed over in the job's
      // parameters.
      return 1;
    case VZM_HTTP_EVENT_GET_BUFFER: {
      // Lending stops after the end, so the count of lent buffers can only fall and the record can
      // reach the state in which it is freed.
      if (post->ended) return 1;
      char *b = post->buffers.lend();
      if (b == nullptr) return QV_ERR_OUT_OF_MEMORY;
      *event->out_buffer = b;
      *event->out_buffer_len = SERVICE_BUFFER_UNIT;
      return 0;
    }
    case VZM_HTTP_EVENT_DATA: {
      if (event->buffer != nullptr && event->byte_count > 0 &&
          post->reply.size() < SERVICE_BUFFER_UNIT) {
        // The reply is capped at SERVICE_BUFFER_UNIT and the surplus is dropped: with room for 10
        // bytes and 25 arriving, the first 10 are kept.
        size_t room = SERVICE_BUFFER_UNIT - post->reply.size();
        post->reply.append(event->buffer, std::min<size_t>(room, event->byte_count));
      }
      // Counted for every data event, even an empty one, and only after the bytes were copied out.
      // Missing one would keep the record from ever being freed.
      post->buffers.came_back();
      // This may delete the record, so nothing may use post afterwards.
      if (post->ended && post->answered) free_post(post);
      return 0;
    }
    case VZM_HTTP_EVENT_END: {
      // One post gives at most one answer; a repeated end must not create a second one pointing at
      // the same record.
      if (post->ended) return 0;
      post->result = event->result;
      feedback_answer *a = new (std::nothrow) feedback_answer{post, event->result};
      post->ended = true;
      // No event will be sent in this case, so the answer counts as dealt with here. If a buffer
      // is still out, the data event that returns it frees the record.
      if (a == nullptr || post->owner == nullptr) {
        delete a;
        post->answered = true;
        free_post(post);
        return 0;
      }
      // The answer goes along with its release function, so neither it nor the post is deleted
      // here.
      service_post_event(post->owner, RIGHTS_EVENT_ANSWER, a, free_answer);
      return 0;
    }
    default:
      return 0;
  }
}

// Runs on the target widget when the answer event arrives and does not touch the page record, so
// it still works after the feedback window has closed. A message appears only for a reply that
// could be parsed; the listener is told in either case.
int32_t post_to_server_callback_handler(widget *, int32_t, void *param, int32_t *) {
  feedback_answer *a = static_cast<feedback_answer *>(param);
  if (a == nullptr) return 0;
  feedback_post *post = a->post;
  feedback_reply reply{};
  // True only when there is a reply, it parses without error and it has the expected root element.
  // A reply without a "Result" value leaves result at 0 and so shows the failure text.
  int32_t parsed = !post->reply.empty() &&
                   parse_customer_request_callback(post->reply.data(), int32_t(post->reply.size()),
                                                   &reply) == 0 &&
                   reply.found;
  if (parsed)
    _page_movie_detail_show_msg_wnd(
        RIGHTS_PRODUCT_NAME, reply.result != 0 ? RIGHTS_THANKS_TEXT : RIGHTS_FAILED_TEXT, nullptr);
  if (g_answer_listener != nullptr) g_answer_listener(a->result, parsed);
  return 0;
}

// ---- Reply document ---------------------------------------------------------------------------

enum { kOutside = 0, kRoot = 1, kResult = 2, kRespno = 3 };

// Marks each known element with a context number, which comes back as parent for its children and
// as context for its attributes. "Result" and "Respno" count only directly under the expected
// root, so under another root they are ignored. Names are compared without regard to case.
int32_t reply_start(void *user, void *, uintptr_t parent, int32_t depth, const char *name, void **,
                    uintptr_t *context) {
  feedback_reply *r = static_cast<feedback_reply *>(user);
  if (depth == 0) {
    if (strcasecmp(name, "MemberRegisterReturnValue") == 0) {
      r->found = 1;
      *context = kRoot;
    }
  } else if (parent == kRoot && strcasecmp(name, "Result") == 0) {
    *context = kResult;
  } else if (parent == kRoot && strcasecmp(name, "Respno") == 0) {
    *context = kRespno;
  }
  return 0;
}

// The value of an attribute of "Result" (an integer) or "Respno" (text).
int32_t reply_attribute(void *user, void *, uintptr_t context, int32_t, const char *,
                        const char *value) {
  // The attribute's name is not looked at, so with several attributes on one element the last
  // value wins. For "Result", "12" gives 12 and text without a leading number gives 0, which is
  // shown as a failure. A long "Respno" is cut to fit its field.
  feedback_reply *r = static_cast<feedback_reply *>(user);
  if (value == nullptr) return 0;
  if (context == kResult)
    r->result = int32_t(strtol(value, nullptr, 10));
  else if (context == kRespno)
    snprintf(r->respno, sizeof r->respno, "%s", value);
  return 0;
}

// Appends the value with '&', '=', '%' and control bytes percent-encoded, so that a value cannot
// add or change fields of the form.
std::string form_value(const char *value) {
  // For example "a&b=50%" becomes "a%26b%3D50%25". Spaces and bytes from 0x80 up, such as those of
  // Chinese text in UTF-8, pass unchanged, and null gives an empty string.
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char *p = value; p != nullptr && *p != '\0'; ++p) {
    // Needed as unsigned: with a signed char, bytes from 0x80 up would be negative, pass the test
    // for control bytes and index outside the digits.
    unsigned char ch = static_cast<unsigned char>(*p);
    if (ch == '&' || ch == '=' || ch == '%' || ch < 0x20 || ch == 0x7F) {
      out += '%';
      out += digits[ch >> 4];
      out += digits[ch & 15];
    } else {
      out += char(ch);
    }
  }
  return out;
}

// An empty text counts as blank too. Only ASCII blanks are recognised, so a full-width space
// counts as content. The text must not be null.
bool only_blanks(const char *text) {
  for (const char *p = text; *p != '\0'; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  return true;
}

// Builds one of the scrollless text pages on the panel. All of them share one rectangle, and
// select_tab decides which is seen. Returns null on failure, which select_tab tolerates.
widget *make_page(page_rightsinfo_feedback *p, int32_t index, const char *content) {
  rect r = app_main_table[APP_MAIN_RIGHTS_PAGE];
  widget *board = create_textboard(RIGHTS_PAGE_FIRST_ID + index, p->panel, &r, 0, 0);
  if (board == nullptr) return nullptr;
  set_textboard_horizon_scrollbar_visible(board, 0);
  set_textboard_vertical_scrollbar_visible(board, 0);
  set_textboard_content(board, content, page_paint::font("12_black_left"));
  return board;
}

widget *make_form(page_rightsinfo_feedback *p) {
  rect r = app_main_table[APP_MAIN_RIGHTS_PAGE];
  // The text pages are 404 high, but the submit button reaches down to 440, so the form is made
  // 454 high. Only the local copy of the row changes.
  r.bottom += 50;
  widget *form = create_widget(RIGHTS_FORM_ID, p->panel, &r, 0, 0, WIDGET_TYPE_PLAIN);
  if (form == nullptr) return nullptr;
  set_widget_render_handler(form, render_form);
  for (int32_t i = 0; i < 4; ++i) {
    widget *box = create_checkbox(i, form, &app_main_table[APP_MAIN_RIGHTS_CHECK_FIRST + i], 1, 0,
                                  kTypeCaptions[i]);
    if (box == nullptr) continue;
    // The first box starts ticked, to agree with the feedback_type of 0 set during init.
    checkbox_set_value(box, i == 0 ? 1 : 0);
    set_widget_render_handler(box, render_check);
    connect_event(box, EUI_EVENT_CLICK, nullptr, on_type_click, 0);
  }
  // The three edits are not kept in the record; ui_on_commit_btn_click finds them again by their
  // ids under the form.
  create_multiline_edit(RIGHTS_MESSAGE_ID, form, &app_main_table[APP_MAIN_RIGHTS_MESSAGE], 1, 0,
                        "");
  create_edit(RIGHTS_QQ_ID, form, &app_main_table[APP_MAIN_RIGHTS_QQ], 1, 0, "");
  create_edit(RIGHTS_MAIL_ID, form, &app_main_table[APP_MAIN_RIGHTS_MAIL], 1, 0, "");
  widget *submit =
      create_button(RIGHTS_SUBMIT_ID, form, &app_main_table[APP_MAIN_RIGHTS_SUBMIT], 1, 0, "提交");
  if (submit != nullptr) {
    set_widget_render_handler(submit, render_submit);
    connect_event(submit, EUI_EVENT_CLICK, nullptr, on_submit_click, 0);
  }
  return form;
}

}  // namespace

// Fills the layout rows of this window and the timed message. Coordinates are relative to the
// parent widget: the panel to the window; tabs, splits, pages and the close button to the panel;
// checkboxes, labels, edits and submit to the form.
void app_main_init_table_info_rows(void) {
  app_main_table[APP_MAIN_TIMED_MSG_WND] = rect{370, 300, 654, 448};
  app_main_table[APP_MAIN_TIMED_MSG_BUTTON] = rect{71, 89, 207, 130};
  app_main_table[APP_MAIN_RIGHTS_PANEL] = rect{112, 84, 912, 684};
  // Tabs are 140 wide at a step of 144, so the last one covers 616 to 756 and stays inside the 800
  // wide panel.
  for (int32_t i = 0; i < 5; ++i)
    app_main_table[APP_MAIN_RIGHTS_TAB_FIRST + i] = rect{40 + 144 * i, 20, 180 + 144 * i, 60};
  for (int32_t i = 0; i < 4; ++i)
    app_main_table[APP_MAIN_RIGHTS_SPLIT_FIRST + i] = rect{181 + 144 * i, 26, 183 + 144 * i, 54};
  app_main_table[APP_MAIN_RIGHTS_PAGE] = rect{40, 76, 760, 480};
  for (int32_t i = 0; i < 4; ++i)
    app_main_table[APP_MAIN_RIGHTS_CHECK_FIRST + i] = rect{130 + 130 * i, 10, 250 + 130 * i, 40};
  app_main_table[APP_MAIN_RIGHTS_TYPE_LABEL] = rect{10, 10, 120, 40};
  app_main_table[APP_MAIN_RIGHTS_LABEL_FIRST] = rect{0, 56, 130, 86};
  app_main_table[APP_MAIN_RIGHTS_LABEL_FIRST + 1] = rect{0, 300, 130, 330};
  app_main_table[APP_MAIN_RIGHTS_LABEL_FIRST + 2] = rect{0, 350, 130, 380};
  app_main_table[APP_MAIN_RIGHTS_MESSAGE] = rect{140, 56, 700, 280};
  app_main_table[APP_MAIN_RIGHTS_QQ] = rect{140, 300, 440, 330};
  app_main_table[APP_MAIN_RIGHTS_MAIL] = rect{140, 350, 440, 380};
  app_main_table[APP_MAIN_RIGHTS_SUBMIT] = rect{300, 400, 420, 440};
  app_main_table[APP_MAIN_RIGHTS_CLOSE] = rect{660, 546, 760, 584};
}

// The zeroed record matters: null pointers tell the other functions that there is no window or
// page yet. The caller releases it with page_rightsinfo_feedback_destroy.
int32_t page_rightsinfo_feedback_create(page_rightsinfo_feedback **out) {
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *out = static_cast<page_rightsinfo_feedback *>(calloc(1, sizeof(page_rightsinfo_feedback)));
  return *out != nullptr ? 0 : QV_ERR_OUT_OF_MEMORY;
}

// Builds the whole window and shows it modally; returns 0, or -1 when the record is null or the
// window or panel cannot be created. Other widgets may fail singly and are then left out.
int32_t page_rightsinfo_feedback_init(page_rightsinfo_feedback *p, window *owner) {
  if (p == nullptr) return -1;
  // A right edge of 0 is taken to mean that the layout table has not been filled yet.
  if (app_main_table[APP_MAIN_RIGHTS_PANEL].right == 0) app_main_init_table();
  const char *folder = get_resource_path();
  // Uninit destroys this resource group, so it is loaded again at each opening unless it is
  // already there.
  if (folder != nullptr && get_resource2("quorvan_rights_wnd", "bg") == nullptr)
    load_resource_from_xmlfile((std::string(folder) + "rights_wnd.xml").c_str());
  rect all{0, 0, 1024, 768};
  window *win = create_window(RIGHTS_WINDOW_ID, &all, 0, WIDGET_ATTR_TOP_LAYERED);
  if (win == nullptr) return -1;
  p->owner = owner;
  p->win = win;
  // Attached before any child exists, because the painters and click handlers reach the record
  // only through the window's data.
  set_widget_data(&win->base, p);
  set_window_render_handler(win, render_transparent);
  connect_event(&win->base, EUI_EVENT_DESTROY, nullptr, on_window_destroy, 0);
  connect_event(&win->base, EUI_EVENT_TIMER, nullptr, on_window_timer, 0);
  set_widget_animation(&win->base, 6, 0.7, 0);
  p->container = create_container(RIGHTS_CONTAINER_ID, &win->base, &all, 0, 1);
  // Without a container the panel sits directly on the window. Both have the same origin, so the
  // layout stays the same.
  widget *holder = p->container != nullptr ? p->container : &win->base;
  if (p->container != nullptr) {
    container_register_keyboard_notify(p->container);
    set_widget_render_handler(p->container, render_transparent);
  }
  p->panel = create_widget(RIGHTS_PANEL_ID, holder, &app_main_table[APP_MAIN_RIGHTS_PANEL], 1, 0,
                           WIDGET_TYPE_PLAIN);
  if (p->panel == nullptr) {
    destroy_window(win);
    return -1;
  }
  set_widget_render_handler(p->panel, render_panel);
  const char *texts[5] = {kAboutText, kNewText, kHelpText, nullptr, kTermsText};
  // Pages and tabs both have to be created before select_tab below, which sets their visibility
  // and look.
  for (int32_t i = 0; i < 5; ++i) p->pages[i] = i == 3 ? make_form(p) : make_page(p, i, texts[i]);
  for (int32_t i = 0; i < 5; ++i) {
    p->tabs[i] =
        create_button(RIGHTS_TAB_FIRST_ID + i, p->panel,
                      &app_main_table[APP_MAIN_RIGHTS_TAB_FIRST + i], 1, 0, kTabCaptions[i]);
    if (p->tabs[i] == nullptr) continue;
    set_widget_render_handler(p->tabs[i], render_tab);
    connect_event(p->tabs[i], EUI_EVENT_CLICK, nullptr, on_tab_click, 0);
  }
  widget *close = create_button(RIGHTS_CLOSE_ID, p->panel, &app_main_table[APP_MAIN_RIGHTS_CLOSE],
                                1, 0, "取消");
  if (close != nullptr) {
    set_widget_render_handler(close, render_close);
    connect_event(close, EUI_EVENT_CLICK, nullptr, on_close_click, 0);
  }
  p->feedback_type = 0;
  select_tab(p, RIGHTS_TAB_FIRST_ID);
  if (p->tabs[0] != nullptr) set_widget_focus(p->tabs[0]);
  // Recorded before the window is shown, so that page_rightsinfo_feedback_current() already finds
  // the page while the modal window is up.
  g_current = p;
  g_current_id = get_widget_internal_id(&win->base);
  show_modal_window_ex(win);
  return 0;
}

// Takes the window and its pictures down but leaves the record allocated and zeroed, so it can be
// initialised again. A second call finds no window and does no harm to the record.
int32_t page_rightsinfo_feedback_uninit(page_rightsinfo_feedback *p) {
  if (p == nullptr) return -1;
  if (resource *group = get_resource1("quorvan_rights_wnd"))
    resourcemanager_destroy_resource(group);
  if (p->win != nullptr) {
    // A local copy is needed because on_window_destroy sets p->win to null while the window is
    // going down.
    window *w = p->win;
    close_window(w);
    destroy_window(w);
  }
  if (g_current == p) g_current = nullptr;
  memset(p, 0, sizeof *p);
  return 0;
}

int32_t page_rightsinfo_feedback_destroy(page_rightsinfo_feedback *p) {
  // A record still showing its window takes the window down first.
  if (p != nullptr && p->win != nullptr) page_rightsinfo_feedback_uninit(p);
  free(p);
  return 0;
}

// Writes the form as nine fields in a fixed order, joined by '&', into out, which must have room
// for at least the terminator. A failing insert stops at once and leaves a partial form in out, so
// the text is usable only when 0 is returned.
int32_t feedback_form_text(const feedback_form *form, char *out, int32_t room) {
  if (form == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  out[0] = '\0';
  char os[PUSH_FIELD_SIZE] = "";
  qv_get_os(os, sizeof os);
  const char *peer = vzm_get_peerid();
  char ip[32] = "";
  uint32_t addr = qv_get_local_ip();
  if (addr != 0) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr);
    snprintf(ip, sizeof ip, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  }
  char type[16];
  snprintf(type, sizeof type, "%d", form->type);
  // The three texts the user types are escaped. They are held in named strings because the values
  // array below keeps only pointers into them.
  std::string qq = form_value(form->qq), mail = form_value(form->mail),
              desc = form_value(form->desc);
  const char *names[] = {"request",   "qq",     "mail", "desc", "lumbraversion",
                         "osversion", "peerid", "ip",   "type"};
  const char *values[] = {"userreport",
                          qq.c_str(),
                          mail.c_str(),
                          desc.c_str(),
                          APP_CLIENT_VERSION,
                          os,
                          peer != nullptr ? peer : "",
                          ip,
                          type};
  for (int i = 0; i < 9; ++i) {
    int32_t ret = ui_insert_section_to_request(out, room, names[i], values[i]);
    // The separator follows every field but the ninth.
    if (ret == 0 && i < 8) ret = ui_insert_and_char_to_request(out, room);
    if (ret != 0) return ret;
  }
  return 0;
}

// Clears out first, so no value of an earlier reply survives. A return of 0 speaks only for the
// parsing; the caller must check found as well, since a document with another root leaves it at 0.
int32_t parse_customer_request_callback(const char *data, int32_t length, feedback_reply *out) {
  if (data == nullptr || out == nullptr || length < 0) return QV_ERR_INVALID_ARGUMENT;
  *out = feedback_reply{};
  xml_service *x = create_xml_service();
  if (x == nullptr) return XML_SERVICE_ERR_NO_PARSER;
  int32_t ret =
      read_xml_buffer(x, data, length, out, reply_start, nullptr, reply_attribute, nullptr);
  destroy_xml_service(x);
  return ret;
}

// Reads the form, checks it and starts the post. Returning 0 means only that the job was started;
// its outcome comes later through RIGHTS_EVENT_ANSWER. A blank message or an unknown server gives
// 1, other failures give their own codes.
int32_t ui_on_commit_btn_click(page_rightsinfo_feedback *p) {
  if (p == nullptr || p->pages[3] == nullptr) return QV_ERR_INVALID_ARGUMENT;
  widget *form_page = p->pages[3];
  feedback_form form{};
  // The form starts zeroed and each read leaves out the last byte, so the texts stay terminated
  // even when an edit holds more than fits.
  edit_get_content(get_sub_widget_by_id(form_page, RIGHTS_MESSAGE_ID), form.desc,
                   sizeof form.desc - 1);
  edit_get_content(get_sub_widget_by_id(form_page, RIGHTS_QQ_ID), form.qq, sizeof form.qq - 1);
  edit_get_content(get_sub_widget_by_id(form_page, RIGHTS_MAIL_ID), form.mail,
                   sizeof form.mail - 1);
  form.type = p->feedback_type;
  if (only_blanks(form.desc)) {
    _page_movie_detail_show_msg_wnd(RIGHTS_PRODUCT_NAME, RIGHTS_EMPTY_TEXT, nullptr);
    return 1;
  }
  // The owner window is preferred, as the answer may arrive after the user has closed this one.
  widget *target = p->owner != nullptr ? &p->owner->base
                   : p->win != nullptr ? &p->win->base
                                       : nullptr;
  if (target == nullptr) return -1;
  // One answer handler on the owner: an earlier connection is replaced.
  disconnect_event(target, RIGHTS_EVENT_ANSWER, nullptr);
  connect_event(target, RIGHTS_EVENT_ANSWER, nullptr, post_to_server_callback_handler, 0);
  char text[PUSH_FORM_SIZE] = {};
  int32_t ret = feedback_form_text(&form, text, PUSH_FORM_FILL);
  if (ret != 0) return ret;
  std::string base;
  if (service_server("server.service", &base) != 0) return 1;
  feedback_post *post = new (std::nothrow) feedback_post;
  if (post == nullptr) return QV_ERR_OUT_OF_MEMORY;
  post->owner = target;
  post->url = base + "accordServer";
  post->body = push_register_body(text);
  // The job starts with this buffer already lent, so it counts like the later ones and must come
  // back before the record can be freed.
  char *first = post->buffers.lend();
  if (first == nullptr) {
    delete post;
    return QV_ERR_OUT_OF_MEMORY;
  }
  vzm_http_post_param param{};
  service_memory_job_param(&param, post->url, first, post_notify, post, RIGHTS_POST_TIMEOUT_S);
  param._content_len = post->body.size();
  // The job points into the record's own string, so body must not change from here on.
  param._body = post->body.data();
  param._body_len = uint32_t(post->body.size());
  uint32_t id = 0;
  // Once this succeeds the record belongs to the callbacks, which may free it; post is not to be
  // used after it.
  ret = vzm_http_post(&param, &id);
  if (ret != 0) delete post;  // the engine took nothing
  return ret;
}

// Returns null when no window is open. The window's id is checked as well, so a window that
// vanished without its destroy handler running is not reported.
page_rightsinfo_feedback *page_rightsinfo_feedback_current(void) {
  if (g_current != nullptr && !is_widget_internal_id_valid(g_current_id)) g_current = nullptr;
  return g_current;
}

// Keeps a single listener: a new one replaces the old, and null turns it off. It receives the
// engine's result and 1 or 0 for whether the reply was understood.
void page_rightsinfo_feedback_set_answer_listener(void (*listener)(int32_t, int32_t)) {
  g_answer_listener = listener;
}
