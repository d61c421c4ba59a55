// The edit widget (type 269): a single-line text field or a multi-line text view for search
// boxes, account and password entry and messages. The text lives in the native control
// (widget/linux/edit_view.h); the widget record is the generic one. Text crosses the boundary as
// UTF-8.
//
// The platform shell's view controller is the controls' delegate: it runs the begin handler when
// a text field is about to edit, hides the keyboard and runs the return handler on Return in a
// text field, and runs a text view's text-change handler on each change; a text field runs its
// own text-change handler (and, after edit_set_begin_handler, the begin handler) on each change.
//
// Every call does nothing and returns 0 for a null edit or an edit without a native view.
// UI thread only.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"

struct widget;

// The text after a change (UTF-8, NUL-terminated) and the user data given with the handler.
typedef int32_t (*edit_text_change_handler)(const char *text, void *user_data);
// The return and begin handlers get the edit widget.
typedef int32_t (*edit_handler)(widget *edit);

// Attribute bits that make an edit a password entry (its text shows as dots).
#define EDIT_ATTR_PASSWORD_MASK 0x10Eu

// A single-line edit over a text field, the text set when given. Null when the platform
// delegate is not registered with the framework module or memory runs out.
widget *create_edit(int32_t id, widget *parent, const rect *r, int32_t visible, uint32_t attributes,
                    const char *text);
// The same over a multi-line text view.
widget *create_multiline_edit(int32_t id, widget *parent, const rect *r, int32_t visible,
                              uint32_t attributes, const char *text);

// Copies min(text length, size) bytes of the text and then a terminator: the buffer must hold
// size + 1 bytes. A negative size copies nothing but the terminator. 0.
int32_t edit_get_content(widget *edit, char *buffer, int32_t size);
// Sets the text when text is not null (no change handler runs). 0.
int32_t edit_set_content(widget *edit, const char *text);
int32_t edit_set_text_change_handler(widget *edit, edit_text_change_handler handler,
                                     void *user_data);
// Stored for both kinds; it runs for text fields only.
int32_t edit_set_return_handler(widget *edit, edit_handler handler);
// Text fields only: the begin handler, which from now on also runs after every text change.
int32_t edit_set_begin_handler(widget *edit, edit_handler handler);
// Text fields only: 1 and 8 select keyboard type 1, 2 to 7 the type of that number, any other
// value the default type 0.
int32_t edit_set_keyborad_type(widget *edit, int32_t type);
// Text fields only: 1 to 10 select the return-key type of that number, any other value 0.
int32_t edit_set_keyborad_return_type(widget *edit, int32_t type);
// The keyboard shows (the control becomes first responder) when the flag's low byte is
// non-zero; otherwise the control resigns.
int32_t edit_set_auto_show_keyborad(widget *edit, int32_t flag);
