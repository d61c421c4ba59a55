// The self-closing notice of the catalogue pages: a modal box with a title, a text and one
// "确定" button, closed by its button or by itself after five seconds. The detail page shows it
// and keeps it in a field of its own; the feedback form shows it without an owner.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

struct widget;
struct window;

#define MSG_TIMED_WND_TEXT_SIZE 256
#define MSG_TIMED_WND_TIMER 1
#define MSG_TIMED_WND_TIMEOUT_MS 5000
#define MSG_TIMED_WND_BUTTON_ID 1
#define MSG_TIMED_WND_CAPTION "确定"

// Shows the notice; null (nothing shown) when the title or the text holds 256 bytes or more, or
// the window cannot be made. owner_field, when given, holds the window while it is shown and is
// cleared when the window goes.
window *_page_movie_detail_show_msg_wnd(const char *title, const char *text, window **owner_field);
// The notice shown last while it is up, and its title and text; null when none.
window *msg_timed_wnd_current(void);
const char *msg_timed_wnd_title(void);
const char *msg_timed_wnd_text(void);
