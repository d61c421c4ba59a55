// What the widget tree, the windows and the native views share beyond the public interface.
// UI thread only.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"

struct widget;

// Creates the event (param as a plain value, no destructor) and sends it at once. The handlers'
// result, or 1 when the event cannot be made.
int32_t widget_send_simple_event(widget *w, int32_t id, void *param);
// The subtree destruction without the window check of destroy_widget (windows use it).
void widget_destroy_tree_now(widget *w);
// The native-view part of final_init_widget: a view of the widget's kind (a scroll view for a
// container), unless it has one, attribute 0x2000000 is set or the parent has no view. Views
// made anew after a list view freed them come from here too.
void widget_make_view(widget *w, widget *parent, const rect *r, int32_t visible,
                      uint32_t attributes);
// The widget's rect as stored or, with a view, as the view has it.
void widget_current_rect(const widget *w, rect *out);
// Whether the press on the capture widget can go on: a button is down on it, and it and every
// widget above it up to its window are shown, and it and its window take input.
bool widget_press_goes_on(const widget *capture);
