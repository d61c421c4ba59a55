/*
 * Puts a native text control behind a generic widget record and passes later calls to that
 * control. Both creators run through make_edit and differ only in the multi-line flag. Text,
 * handlers and keyboard settings are handed to the view, with no copy in the record. The platform
 * delegate must be registered in the module before an edit is made, because the native control is
 * given it at creation.
 */
#include "widget/edit.h"

#include "canvas/canvas.h"
#include "eui/display_scale.h"
#include "eui/eui_module.h"
#include "event/event_dispatcher.h"
#include "graphic/graphic_objects.h"
#include "widget/linux/edit_view_bridge.h"
#include "widget/widget.h"

namespace {

constexpr uint32_t kEditFill = 0xFFFFFFFFu;
constexpr uint32_t kEditOutline = 0xFF8D91A6u;

// White, outlined with a one-pixel line.
int32_t render_edit(widget *w, canvas *c, const rect *dirty) {
  (void)dirty;
  rect client;
  get_widget_client_rect(w, &client);
  int32_t scale = get_display_x_scale();
  brush *fill = create_brush(kEditFill, 0, 0);
  pen *outline = create_pen(kEditOutline, 1, PEN_STYLE_SOLID);
  // When either object is missing nothing is drawn, yet the result is still 0.
  if (fill != nullptr && outline != nullptr) {
    // The client rectangle is in points and the canvas in pixels, so each value is multiplied: 100
    // x 30 points at scale 2 fill 200 x 60 pixels. The pen's width is not scaled and stays at one
    // pixel.
    draw_rectangle(c, fill, outline, client.left * scale, client.top * scale,
                   rect_width(&client) * scale, rect_height(&client) * scale);
  }
  destroy_pen(outline);
  destroy_brush(fill);
  return 0;
}

int32_t on_edit_destroy(widget *w, int32_t id, void *param, int32_t *stop) {
  (void)id, (void)param, (void)stop;
  // Unlike the browser's destroy handler, this one leaves w->view set, so the generic destruction
  // still finds the view.
  edit_view_detach(w->view);
  return 1;
}

widget *make_edit(int32_t id, widget *parent, const rect *r, int32_t visible, uint32_t attributes,
                  const char *text, int32_t multi_line) {
  void *delegate = get_module_custom_data();
  // Tested before anything is allocated, so there is nothing to undo.
  if (delegate == nullptr) return nullptr;
  widget *w = widget_alloc(sizeof(widget));
  if (w == nullptr) return nullptr;
  if (construct_widget(w, id, parent, r, visible, attributes, WIDGET_TYPE_EDIT) != 0) {
    widget_free(w);
    return nullptr;
  }
  set_widget_render_handler(w, render_edit);
  connect_event(w, EUI_EVENT_DESTROY, nullptr, on_edit_destroy, 1);
  set_widget_visible(w, visible);
  // One bit of the mask is enough: attributes of 0x100 give a password entry, attributes of 0x1 a
  // plain one.
  int32_t kind = (attributes & EDIT_ATTR_PASSWORD_MASK) != 0 ? EDIT_KIND_PASSWORD : EDIT_KIND_PLAIN;
  rect frame{0, 0, 0, 0};
  // A null r becomes an empty frame, so the native side is handed a real rectangle either way.
  if (r != nullptr) frame = *r;
  // Straight to the native view: an edit is not counted into a scroll container's content.
  w->view = create_edit_view(w, parent != nullptr ? parent->view : nullptr, &frame, visible,
                             attributes, multi_line, kind, delegate);
  // The text can only be set now, since it is kept in the control and not in the record.
  if (text != nullptr) edit_view_set_content(w->view, text);
  return w;
}

}  // namespace

widget *create_edit(int32_t id, widget *parent, const rect *r, int32_t visible, uint32_t attributes,
                    const char *text) {
  return make_edit(id, parent, r, visible, attributes, text, 0);
}

widget *create_multiline_edit(int32_t id, widget *parent, const rect *r, int32_t visible,
                              uint32_t attributes, const char *text) {
  return make_edit(id, parent, r, visible, attributes, text, 1);
}

int32_t edit_get_content(widget *edit, char *buffer, int32_t size) {
  // The buffer is not written for a null edit, not even a terminator, and the result is the same 0
  // as on success. A caller that may pass null should clear the buffer first.
  if (edit == nullptr) return 0;
  return edit_view_get_content(edit->view, buffer, size);
}

int32_t edit_set_content(widget *edit, const char *text) {
  if (edit == nullptr) return 0;
  return edit_view_set_content(edit->view, text);
}

int32_t edit_set_text_change_handler(widget *edit, edit_text_change_handler handler,
                                     void *user_data) {
  if (edit == nullptr) return 0;
  return ios_set_edit_text_change_handler(edit->view, handler, user_data);
}

int32_t edit_set_return_handler(widget *edit, edit_handler handler) {
  // The view is tested here, whereas the text-change and keyboard setters hand it on as it is.
  if (edit == nullptr || edit->view == nullptr) return 0;
  ios_set_edit_return_handler(edit->view, handler);
  return 0;
}

int32_t edit_set_begin_handler(widget *edit, edit_handler handler) {
  if (edit == nullptr || edit->view == nullptr) return 0;
  ios_set_edit_begin_handler(edit->view, handler);
  return 0;
}

int32_t edit_set_keyborad_type(widget *edit, int32_t type) {
  if (edit == nullptr) return 0;
  return ios_edit_set_keyborad_type(edit->view, type);
}

int32_t edit_set_keyborad_return_type(widget *edit, int32_t type) {
  if (edit == nullptr) return 0;
  return ios_edit_set_keyboard_return_type(edit->view, type);
}

int32_t edit_set_auto_show_keyborad(widget *edit, int32_t flag) {
  if (edit == nullptr) return 0;
  // The flag is passed on whole and only its low byte counts, so 0x100 hides the keyboard just as
  // 0 does.
  return edit_set_show_keyboard(edit->view, flag);
}
