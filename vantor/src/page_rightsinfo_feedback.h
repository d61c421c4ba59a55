// The information window: five tabs with the product information and client version, what is
// new, help, a feedback form posted to the service server ("accordServer") and the terms of use.
// Pictures come from the resource group "quorvan_rights_wnd" ("rights_wnd.xml").
//
// Threads: UI thread; the post ends on the engine thread and comes back in event 1481 to the
// owner window.
#pragma once
#include <cstdint>
#include <string>

struct widget;
struct window;

#define RIGHTS_WINDOW_ID 555
#define RIGHTS_CONTAINER_ID 556
#define RIGHTS_PANEL_ID 557
#define RIGHTS_CLOSE_ID 11
#define RIGHTS_TAB_FIRST_ID 21   // tabs 21 to 25
#define RIGHTS_PAGE_FIRST_ID 31  // pages 31 to 35; page 34 is the form
#define RIGHTS_FORM_ID 34
#define RIGHTS_MESSAGE_ID 40
#define RIGHTS_QQ_ID 41
#define RIGHTS_MAIL_ID 42
#define RIGHTS_SUBMIT_ID 43
#define RIGHTS_CLOSE_TIMER 80003
#define RIGHTS_EVENT_ANSWER 1481
#define RIGHTS_POST_TIMEOUT_S 20

#define RIGHTS_PRODUCT_NAME "Lumbra HD"
#define RIGHTS_EMPTY_TEXT "输入框不能为空！请重新输入后再提交，感谢您的配合！"
#define RIGHTS_THANKS_TEXT "感谢您的宝贵意见，我们将会根据您的意见来改进我们的程序，谢谢！"
#define RIGHTS_FAILED_TEXT "抱歉，提交失败！！！"

struct page_rightsinfo_feedback {
  window *owner;
  window *win;
  widget *container;
  widget *panel;
  widget *tabs[5];
  int32_t selected_tab;  // caller id of the selected tab
  widget *pages[5];
  int32_t feedback_type;
};

// The feedback form's values.
struct feedback_form {
  char qq[16];
  char mail[64];
  char desc[1024];
  int32_t type;  // 0 问题反馈, 1 改善建议, 2 新手咨询, 3 其他
};

// The reply document's values.
struct feedback_reply {
  int32_t found;  // the document element is MemberRegisterReturnValue
  int32_t result;
  char respno[64];
};

// 1025 when memory is short; 1624 for a null out.
int32_t page_rightsinfo_feedback_create(page_rightsinfo_feedback **out);
// Shows the window modally over the owner (which also receives the feedback's answer; the window
// itself when null). -1 for a null record.
int32_t page_rightsinfo_feedback_init(page_rightsinfo_feedback *p, window *owner);
int32_t page_rightsinfo_feedback_uninit(page_rightsinfo_feedback *p);
int32_t page_rightsinfo_feedback_destroy(page_rightsinfo_feedback *p);

// The form text: 0, or 1424 when it does not fit in 1,024 bytes. Values are percent-encoded
// where they hold '&', '=', '%' or control bytes.
int32_t feedback_form_text(const feedback_form *form, char *out, int32_t room);
// 0 when the reply is a well-formed document, else the XML reader's error.
int32_t parse_customer_request_callback(const char *data, int32_t length, feedback_reply *out);
// Reads the form and posts it (what the submit button runs); 0 when posted, 1 for an empty
// message, 1424 when too long, another value when the post could not start.
int32_t ui_on_commit_btn_click(page_rightsinfo_feedback *p);

// The information window shown now, or null.
page_rightsinfo_feedback *page_rightsinfo_feedback_current(void);
// Test seam: told each answer's job result and whether its reply parsed.
void page_rightsinfo_feedback_set_answer_listener(void (*listener)(int32_t result, int32_t parsed));
