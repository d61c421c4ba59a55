// The app-wide message box (a title, a text and one to three buttons) and the network-problem
// dialog ("重试" / "访问本地"). At most one of each is shown at a time, modally, laid out by the
// main layout table's rows 32 to 40 and painted from the resource group "msg_wnd".
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

struct window;

// Called with the pressed button's index and the user data; the result is ignored.
typedef int32_t (*msg_wnd_callback)(int32_t index, void *user_data);

#define MSG_WND_TEXT_SIZE 256
#define MSG_WND_BUTTON_ID 32001
#define NETWORK_PROBLEM_TITLE "无法连接服务器"
#define NETWORK_PROBLEM_TEXT "获取数据失败，请检查网络并重试，或访问本地影片"
#define NETWORK_PROBLEM_RETRY "重试"
#define NETWORK_PROBLEM_LOCAL "访问本地"

extern window *gp_msg_wnd;
extern window *gp_network_problem_wnd;

// 0 when shown; -1 when a box is shown already, the count is not 1 to 3, or memory is short.
int32_t app_common_show_msg_wnd(const char *title, const char *text, int32_t button_count,
                                msg_wnd_callback callback, const char *const *captions,
                                void *user_data);
int32_t app_common_show_network_problem_wnd(msg_wnd_callback callback, void *user_data);
// The same dialog holding user data that only its callback frees: when the dialog goes without a
// button pressed (the destroy operation below, or the windows closed as the program quits),
// release(user_data) frees it instead. After a press the callback owns it as usual; when the
// dialog is not shown (-1) the caller keeps it.
int32_t app_common_show_network_problem_wnd_owning(msg_wnd_callback callback, void *user_data,
                                                   void (*release)(void *user_data));
// Destroy the dialog when shown, without calling its callback (an owning dialog releases its
// user data).
int32_t app_common_destory_g_wnd(void);
int32_t app_common_destory_network_problem_wnd(void);
// The title and text the shown box keeps (null when none is shown).
const char *app_common_msg_wnd_title(void);
const char *app_common_msg_wnd_text(void);
