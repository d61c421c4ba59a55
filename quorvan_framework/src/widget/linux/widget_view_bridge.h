// The bridge between the portable widget tree and the native views: the only way the tree
// reaches a view, so that it stays free of platform types. A view is an opaque pointer; a null
// view makes each function do nothing (the getters then leave their output untouched and
// return 0).
//
// UI thread only.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"

struct widget;

// A view of the rect (points, in the parent view) added to the parent view, or to the root
// view when there is none; a window of type 257 with attribute 0x1000000 and no parent view
// joins the top-level queue. Null when there is no root view to add it to.
void *create_widget_view(widget *w, void *parent_view, const rect *r, int32_t visible,
                         uint32_t attributes);
// Takes a top-level window's view off the queue, removes the view from its parent and releases
// it (after the call in progress, since a view may be destroyed from inside its own touch).
void destroy_widget_view(void *view);
int32_t init_top_level_win_queue(void);
int32_t uninit_top_level_win_queue(void);

void set_widget_view_rect(void *view, const rect *r);
void set_widget_view_pos(void *view, const eui_point *pos);
// Sets the bounds to {0, 0, width, height}; the view keeps its centre.
void set_widget_view_size(void *view, const eui_size *size);
void get_widget_view_rect(void *view, rect *out);
void get_widget_view_pos(void *view, eui_point *out);
void get_widget_view_size(void *view, eui_size *out);
void set_widget_view_visible(void *view, int32_t visible);
int32_t get_widget_view_visible(void *view);
void set_widget_view_enable(void *view, int32_t enable);
int32_t get_widget_view_enable(void *view);
// Marks the rect (points, null: the whole view) for redrawing.
void invalidate_widget_view(void *view, const rect *r);
void set_widget_view_attribute(void *view, uint32_t attributes);
void set_window_view_layered(void *view, int32_t layered);
void bring_window_view_to_front(void *view, void *delegate);
// The view to the front, then the top-level queue in order, then the modal windows' views bottom
// to top.
void set_window_view_active(void *view, void *delegate);
void animation_to_postion(void *view, int32_t kind, double seconds, int32_t back);
void animation_to_widget(void *view, void *other_view, int32_t kind, double seconds);
