// The widget tree: every widget is a node with a caller id, an internal id that is never reused
// while the process runs, a position and size in points inside its parent, attribute bits,
// ordered children, a canvas to paint into, a render handler and one native view that mirrors it
// on screen (widget/linux). Windows (window/window.h) are the top-level widgets.
//
// A widget is alive from construct_widget until its destruction; its internal id is live exactly
// as long. Operations that change geometry, visibility, enabling, focus, capture, selection,
// attributes or z-order, the painting requests and destroy_widget first check that the widget is
// alive, and otherwise do nothing (0; destroy_widget 1). The plain field setters do not check.
// While a widget has a native view, its position, size and visibility are read from the view.
//
// Ownership: the widget owns its children, canvas, shortcut manager and native view;
// destroy_widget frees the subtree. Kinds allocate a larger record whose first part is a widget
// (with widget_alloc) and build it with construct_widget.
//
// Threads: UI thread only. Other threads post events to a widget and never touch it.
#pragma once
#include <cstdint>

#include "canvas/canvas.h"
#include "common/list.h"
#include "eui/eui_rect.h"
#include "eui/eui_thread.h"

struct widget;
struct shortcut_manager;
struct need_event_set;

// Paints the widget into its canvas; dirty is in the widget's points.
typedef int32_t (*render_handler)(widget *w, canvas *c, const rect *dirty);
// (widget, event id, param, stop flag): 0 consumes the event; a non-zero stop flag skips the
// later handlers of this dispatch.
typedef int32_t (*event_handler)(widget *w, int32_t id, void *param, int32_t *stop);
// Called by the default click handler with the three info words and the event's param.
typedef void (*click_stat_callback)(widget *w, int32_t *info, void *param);

// Type codes.
#define WIDGET_TYPE_PLAIN 256
#define WIDGET_TYPE_WINDOW 257
#define WIDGET_TYPE_BUTTON 258
#define WIDGET_TYPE_TEXT 259
#define WIDGET_TYPE_CHECKBOX 261
#define WIDGET_TYPE_WINDOW_267 267
#define WIDGET_TYPE_EDIT 269
#define WIDGET_TYPE_BROWSER 271
#define WIDGET_TYPE_CONTAINER 274
#define WIDGET_TYPE_TABPAGE 277
#define WIDGET_TYPE_IMAGE 280
#define WIDGET_TYPE_TEXTBOARD 282
#define WIDGET_TYPE_TOOLTIP 283

// Attribute bits.
#define WIDGET_ATTR_FIXED_MASK 0x7u              // fixed at creation
#define WIDGET_ATTR_NO_STATE_REDRAW 0x10u        // no redraw on pressed or focus changes
#define WIDGET_ATTR_KEEP_VIEW 0x20000u           // no visible-area handler
#define WIDGET_ATTR_TOP_LAYERED 0x1000000u       // windows: kept in front
#define WIDGET_ATTR_NO_VIEW 0x2000000u           // no native view; windows: no status-bar offset
#define WIDGET_ATTR_CONTAINER_INSERT 0x4000000u  // containers; windows: cannot be activated
#define WIDGET_ATTR_PRESSED 0x8000000u
#define WIDGET_ATTR_WANTS_CHAR 0x10000000u

// Windows (other than those with WIDGET_ATTR_NO_VIEW) sit this many points lower, below the
// status bar.
#define WIDGET_STATUS_BAR_HEIGHT 20

#define WIDGET_DEFAULT_FILL 0xFFE7E7E7u

struct widget {
  int32_t id;                        // the caller's id; not unique
  uint32_t internal_id;              // never reused; 0 when made without a framework
  void *view;                        // the native view, or null
  int32_t left, top, width, height;  // points, in the parent's coordinates
  int32_t visible;
  int32_t focus;
  int32_t can_focus;
  int32_t can_drag;
  int32_t selected;
  int32_t click_suppressed;
  int32_t drag_seen;
  int32_t drag_marked;
  int32_t down_x, down_y;  // the button-down point in the widget's coordinates
  int32_t type;
  int32_t extended_canvas;  // the canvas is the widget's own (it is larger than the screen)
  widget *parent;
  canvas *cvs;
  uint32_t fg_color;
  uint32_t bg_color;
  uint32_t attributes;
  int32_t zorder;
  LIST children;  // non-increasing z-order; equal ones in insertion order
  need_event_set *need_events;
  int32_t pressed_button;  // 0 none, 1 primary, 2 secondary
  shortcut_manager *shortcuts;
  void *data;
  int32_t skip_button_down;
  render_handler render;
  click_stat_callback click_stat;
  int32_t click_info[3];
};

// ---- Creation and destruction

// Null when memory is exhausted. Builds the record, then its native view unless
// WIDGET_ATTR_NO_VIEW is set or the parent has no view.
widget *create_widget(int32_t id, widget *parent, const rect *r, int32_t visible,
                      uint32_t attributes, int32_t type);
// A zeroed record of size bytes (at least sizeof(widget)) for construct_widget; null when memory
// is exhausted. destroy_widget frees it.
widget *widget_alloc(size_t size);
// Builds the widget part of a record made by widget_alloc. 0, or 1 when memory is exhausted
// (the record is then not alive and is freed with widget_free).
int32_t construct_widget(widget *w, int32_t id, widget *parent, const rect *r, int32_t visible,
                         uint32_t attributes, int32_t type);
void widget_free(widget *w);
// The native-view step of create_widget, for kinds that built their record themselves; nothing
// when the widget already has a view.
void final_init_widget(widget *w, widget *parent, const rect *r, int32_t visible,
                       uint32_t attributes);
// 0, or 1 when the widget is not alive. Destroys the widget and its subtree.
int32_t destroy_widget(widget *w);
void set_widget_processores(widget *w);

// ---- Identity and liveness

int32_t get_widget_id(const widget *w);
uint32_t get_widget_internal_id(const widget *w);
int32_t is_widget_internal_id_valid(uint32_t internal_id);
int32_t is_widget_valid(const widget *w);
int32_t get_widget_type(const widget *w);
int32_t widget_is_window(const widget *w);
// The nearest ancestor (or the widget) that is a window; a widget without parent is its own
// owner; null when no ancestor is a window.
widget *get_owner_window(widget *w);
// The creating thread of the owner window (0 without one).
eui_thread_id get_widget_thread_id(widget *w);
void *get_widget_handle(const widget *w);

// ---- Tree

widget *get_parent_widget(const widget *w);
int32_t get_sub_widget_count(const widget *w);
// Nodes of the children list: LIST_VALUE is the child; the walk ends at get_end_sub_widget.
LIST_NODE *get_first_sub_widget(widget *w);
LIST_NODE *get_last_sub_widget(widget *w);
LIST_NODE *get_end_sub_widget(widget *w);
widget *get_sub_widget_by_id(widget *parent, int32_t id);
// Inserts by z-order (after the siblings of equal z-order). 0, or 1 on failure.
int32_t insert_sub_widget(widget *parent, widget *child);
int32_t remove_sub_widget(widget *parent, widget *child);
int32_t set_widget_zorder(widget *w, int32_t z);
int32_t get_widget_zorder(const widget *w);

// ---- Geometry (points)

int32_t get_widget_rect(const widget *w, rect *out);
int32_t get_widget_pos(const widget *w, eui_point *out);
int32_t get_widget_size(const widget *w, eui_size *out);
int32_t get_widget_client_rect(const widget *w, rect *out);
int32_t get_widget_screen_rect(const widget *w, rect *out);
int32_t set_widget_pos(widget *w, const eui_point *pos);
// 1 when the rect changed, 0 when not (or the widget is not alive).
int32_t set_widget_rect(widget *w, const rect *r);
// 1 when the size changed. The view keeps its centre (its frame origin moves by half the
// difference), and the stored position follows the view.
int32_t set_widget_size(widget *w, const eui_size *size);
int32_t screen_xy_to_widget(const widget *w, int32_t *x, int32_t *y);
int32_t widget_xy_to_screen(const widget *w, int32_t *x, int32_t *y);
int32_t window_xy_to_widget(const widget *w, int32_t *x, int32_t *y);
int32_t widget_point_to_screen(const widget *w, eui_point *p);
int32_t widget_rect_to_screen(const widget *w, rect *r);

// ---- State

int32_t set_widget_visible(widget *w, int32_t visible);
int32_t is_widget_visible(const widget *w);
int32_t set_widget_enable(widget *w, int32_t enable);
// Whether the native view takes input; a widget without view counts as disabled.
int32_t is_widget_enable(const widget *w);
int32_t set_widget_focus(widget *w);
int32_t is_widget_focus(const widget *w);
int32_t set_widget_capture(widget *w);
int32_t release_widget_capture(void);
widget *get_capture_widget(void);
int32_t select_widget(widget *w, int32_t flag);
int32_t is_widget_select(const widget *w);
int32_t set_widget_attribute(widget *w, uint32_t bits);
uint32_t get_widget_attribute(const widget *w);
uint32_t test_widget_attribute(const widget *w, uint32_t bits);
void set_widget_color(widget *w, uint32_t color);
uint32_t get_widget_color(const widget *w);
void set_widget_can_drag(widget *w, int32_t flag);
void set_widget_skip_keypress(widget *w, int32_t flag);
int32_t get_widget_skip_keypress(const widget *w);
void set_widget_click_stat(widget *w, click_stat_callback callback, int32_t info0, int32_t info1,
                           int32_t info2);
void set_widget_data(widget *w, void *data);
void *get_widget_data(const widget *w);
int32_t set_widget_need_event(widget *w, int32_t id);
int32_t is_widget_need_event(const widget *w, int32_t id);
void set_widget_render_handler(widget *w, render_handler handler);

// ---- Painting

// Asks the native view to redraw the client area.
int32_t update_widget(widget *w);
// Redraws a part (or everything for null) of a visible widget.
int32_t invalidate_widget(widget *w, const rect *r);
// Called by the native view when it draws: 0 when the render handler painted the canvas, 1
// when there is no canvas bitmap or no render handler (the view then draws nothing).
int32_t render_widget(widget *w, const rect *dirty);
// As render_widget, but only the canvas pixels inside visible (canvas pixels) are cleared first:
// those outside are left as they are, for a caller that takes only the visible ones.
int32_t render_widget_visible(widget *w, const rect *dirty, const rect *visible);
// Counts the renders into widget canvases (every widget shares the screen's scratch canvas): a
// canvas still holds what a render drew while the count has not moved since.
uint64_t widget_render_count(void);
canvas *get_widget_canvas(const widget *w);
// Rebuilds the canvas as a clip of the screen canvas of the widget's size.
int32_t update_widget_canvas(widget *w);
int32_t init_widget_canvas(widget *w);
// After a draw: an extended canvas is dropped and the canvas is a screen clip again.
void widget_unuse_extend_canvas(widget *w);
// Draws one line of UTF-8 text into r (points of the canvas) in the colour and alignment (the
// text environment's format flags), through a temporary font and text environment with a white
// background in mode 0; without a logical font one of height 12 and face "song". 0, or 1 when
// the text is null or a resource cannot be made.
int32_t widget_draw_content(const logfont *lf, canvas *c, const rect *r, const char *text,
                            uint32_t color, int32_t alignment);
// The default render handler: fills the dirty area with WIDGET_DEFAULT_FILL.
int32_t default_render_widget(widget *w, canvas *c, const rect *dirty);

// ---- Native transitions

int32_t set_widget_animation(widget *w, int32_t kind, double seconds, int32_t back);
int32_t set_widget_animation_to_view(widget *w, widget *other, int32_t kind, double seconds);

// Registers the default input handlers on a widget (construct_widget does it).
void widget_register_default_handlers(widget *w);
