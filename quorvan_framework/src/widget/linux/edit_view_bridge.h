// The native side of the edit widget as the portable code sees it: the view is an opaque
// pointer. A null view (or a view of another class) makes each call do nothing and return 0
// unless said otherwise.
//
// UI thread only.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"
#include "widget/edit.h"

struct widget;

// Kinds of entry.
#define EDIT_KIND_PLAIN 0
#define EDIT_KIND_NUMBER 1
#define EDIT_KIND_PASSWORD 2

// A text field (multi_line 0) or a text view in the parent view (or the root view), frame r,
// with the platform delegate's view controller as its delegate. Null when r or the delegate is
// null.
void *create_edit_view(widget *w, void *parent_view, const rect *r, int32_t visible,
                       uint32_t attributes, int32_t multi_line, int32_t kind, void *delegate);
int32_t edit_view_get_content(void *view, char *buffer, int32_t size);
int32_t edit_view_set_content(void *view, const char *text);
int32_t ios_set_edit_text_change_handler(void *view, edit_text_change_handler handler,
                                         void *user_data);
// 1 when the view is of neither class.
int32_t ios_set_edit_return_handler(void *view, edit_handler handler);
// 1 when the view is not a text field.
int32_t ios_set_edit_begin_handler(void *view, edit_handler handler);
int32_t ios_edit_set_keyborad_type(void *view, int32_t type);
int32_t ios_edit_set_keyboard_return_type(void *view, int32_t type);
int32_t edit_set_show_keyboard(void *view, int32_t flag);
// The widget is going away: the control forgets it and its handlers and lets the keyboard go.
void edit_view_detach(void *view);
