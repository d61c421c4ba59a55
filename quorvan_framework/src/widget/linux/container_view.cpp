/*
 * Runs the native scroll view behind a container widget and offers it to portable code as free
 * functions taking an opaque view pointer. The view is its own scroll delegate: it checks that the
 * widget is alive by its internal id, then calls the matching function pointer in the CONTAINER
 * record. A header and a footer, made on request, follow the same scrolling and come back through
 * the refresh delegate to ask for the previous or next page. Keyboard observers scroll the content
 * to the edit the root controller recorded. They capture the view's pointer, so uninit, which the
 * destructor also runs, must remove them.
 */
#include "widget/linux/container_view.h"

#include <algorithm>

#include "eui/eui_module.h"
#include "linux_interface/quorvan_delegate.h"
#include "linux_interface/view_controller.h"
#include "platform/text_input.h"
#include "widget/container.h"
#include "widget/linux/container_view_bridge.h"
#include "widget/widget.h"

namespace {

// The names under which the text input posts the keyboard's coming and going.
constexpr char kKeyboardDidShowNotification[] = "UIKeyboardDidShowNotification";
constexpr char kKeyboardDidHideNotification[] = "UIKeyboardDidHideNotification";

// The pointer must have been turned into void from a platform::View pointer, as
// create_container_view does: the class has several bases, and another base's address would not
// cast back correctly. Null, or a view of another class, gives null.
ContainerView *as_container_view(void *view) {
  return dynamic_cast<ContainerView *>(static_cast<platform::View *>(view));
}

// Reads the same address as a CONTAINER, so it holds only for a widget whose record begins a
// CONTAINER.
CONTAINER *record_of(widget *w) {
  return reinterpret_cast<CONTAINER *>(w);
}

// The rect of the edit being edited, as the root controller recorded it (top 0 when none).
rect edit_rect() {
  auto *delegate = static_cast<QuorvanDelegate *>(get_module_custom_data());
  // The module's custom data has priority; the last delegate instance is used only when the module
  // holds none.
  if (delegate == nullptr) delegate = QuorvanDelegate::lastInstance();
  if (delegate == nullptr || delegate->controller() == nullptr) return rect{0, 0, 0, 0};
  return delegate->controller()->editRect();
}

}  // namespace

// The internal id is taken here, while w is still valid, because live_widget later has to judge
// the widget without reading it.
ContainerView::ContainerView(platform::View *parent, const rect &r, int32_t visible, widget *w,
                             uint32_t attr)
    : NativeWidgetView(parent, r, visible, w, attr), internal_id(get_widget_internal_id(w)) {
  set_shows_horizontal_scroll_indicator(false);
  set_shows_vertical_scroll_indicator(false);
  set_bounces_zoom(false);
  set_deceleration_rate(kDecelerationRateNormal);
  set_delegate(this);
  // The first content size reaches the creation rect's right and bottom.
  real_content_size = platform::Size{static_cast<float>(r.right), static_cast<float>(r.bottom)};
  // A rect from (10, 20) to (110, 220) gives a first content size of 110 by 220, not 100 by 200.
  set_content_size(real_content_size);
}

// uninit comes first because the keyboard observers capture this. The delegate link is cut before
// the header and footer are deleted, so a late scroll report cannot reach them through dangling
// pointers.
ContainerView::~ContainerView() {
  uninit();
  set_delegate(nullptr);
  delete header_;
  delete footer_;
}

// The id alone is tested, so a widget that has been freed is never dereferenced. Callers ask again
// at each event instead of keeping the result.
widget *ContainerView::live_widget() const {
  if (iWidget == nullptr || is_widget_internal_id_valid(internal_id) == 0) return nullptr;
  return iWidget;
}

// In a frame 480 high, a height of 300 or of exactly 480 becomes 481 under vertical rule 1, which
// leaves one point to scroll; 600 stays 600. With any other rule value the size is taken as given.
void ContainerView::setContentSizeWithRules(const platform::Size &size, int32_t vertical_rule,
                                            int32_t horizontal_rule) {
  platform::Size s = size;
  const platform::Rect &f = frame();
  if (vertical_rule == 1 && s.height <= f.height) s.height = f.height + 1;
  if (horizontal_rule == 1 && s.width <= f.width) s.width = f.width + 1;
  real_content_size = s;
  set_content_size(s);
  if (header_ != nullptr) header_->follow_width(f.width);
  if (footer_ != nullptr) {
    // The footer sits below whichever is longer, content or frame, so short content never pulls it
    // into view: content 300 in a frame of 480 puts it at 510, content 600 at 630.
    footer_->set_frame(platform::Rect{0, std::max(s.height, f.height) + kFooterGap, f.width,
                                      RefreshContainerHeaderView::kLabelHeight});
  }
}

// Calling this again adds nothing, as each view is made only while its pointer is null. The
// page_first and page_last functions have no effect until it has run.
void ContainerView::setSupportRefreshPage() {
  refresh_page_support = 1;
  const platform::Rect &f = frame();
  auto make = [this, &f](float y, int32_t direction) {
    auto *view = new RefreshContainerHeaderView(
        platform::Rect{0, y, f.width, RefreshContainerHeaderView::kLabelHeight});
    view->RefreshScrollViewSetDirection(direction);
    view->setDelegate(this);
    // A quarter of the frame's height at creation: 120 points for a frame of 480.
    view->RefreshScrollViewSetPullingDistance(f.height / 4);
    add_subview(view);
    return view;
  };
  // Direction 0 marks the header and 1 the footer; RefreshContainerHeaderDidTriggerRefresh picks
  // the page callback by that value.
  if (header_ == nullptr) header_ = make(kHeaderTop, 0);
  if (footer_ == nullptr) footer_ = make(std::max(content_size().height, f.height) + kFooterGap, 1);
}

// An id of 0 means not observing, so repeated calls do not register a second observer and scroll
// twice.
void ContainerView::registerKeyboardNotify() {
  auto &center = platform::NotificationCenter::default_center();
  if (keyboard_show_ == 0) {
    keyboard_show_ =
        center.add_observer(kKeyboardDidShowNotification, nullptr,
                            [this](const platform::Notification &) { keyboardDidShow(); });
  }
  if (keyboard_hide_ == 0) {
    keyboard_hide_ =
        center.add_observer(kKeyboardDidHideNotification, nullptr,
                            [this](const platform::Notification &) { keyboardDidHide(); });
  }
}

// Only a keyboard drawn on the screen covers the content; typing on a physical one moves nothing.
void ContainerView::keyboardDidShow() {
  if (!platform::TextInputView::screen_keyboard()) return;
  rect r = edit_rect();
  // The offset is added to the edit's top: top 300 with an offset of -80 scrolls to 220, and
  // keyboardDidHide then scrolls to 300. Both also return the content to x 0.
  set_content_offset(platform::Point{0, static_cast<float>(r.top) + keyboard_offset}, true);
}

void ContainerView::keyboardDidHide() {
  if (!platform::TextInputView::screen_keyboard()) return;
  rect r = edit_rect();
  set_content_offset(platform::Point{0, static_cast<float>(r.top)}, true);
}

// Zeroing the ids makes a second call harmless, which matters because uninit can run before the
// destructor runs it again, and lets registerKeyboardNotify start over.
void ContainerView::stopObserving() {
  auto &center = platform::NotificationCenter::default_center();
  if (keyboard_show_ != 0) center.remove_observer(keyboard_show_);
  if (keyboard_hide_ != 0) center.remove_observer(keyboard_hide_);
  keyboard_show_ = keyboard_hide_ = 0;
}

void ContainerView::uninit() {
  NativeWidgetView::uninit();
  stopObserving();
}

// ---- Scroll moments

void ContainerView::scroll_view_did_scroll(platform::ScrollView &view) {
  // Once the widget is gone the header and footer are not told either, since a pull could only end
  // in a callback to it.
  widget *w = live_widget();
  if (w == nullptr) return;
  if (record_of(w)->did_scroll != nullptr) record_of(w)->did_scroll(w);
  if (header_ != nullptr) header_->RefreshScrollViewDidScroll(view);
  if (footer_ != nullptr) footer_->RefreshScrollViewDidScroll(view);
}

void ContainerView::scroll_view_will_begin_dragging(platform::ScrollView &view) {
  (void)view;
  widget *w = live_widget();
  if (w != nullptr && record_of(w)->will_begin_dragging != nullptr)
    record_of(w)->will_begin_dragging(w);
}

void ContainerView::scroll_view_did_end_dragging(platform::ScrollView &view, bool will_decelerate) {
  widget *w = live_widget();
  if (w == nullptr) return;
  // The container's callback runs before the header and footer handle the release, so it precedes
  // any page request the release triggers.
  if (record_of(w)->did_end_dragging != nullptr)
    record_of(w)->did_end_dragging(w, will_decelerate ? 1 : 0);
  if (header_ != nullptr) header_->RefreshScrollViewDidEndDragging(view);
  if (footer_ != nullptr) footer_->RefreshScrollViewDidEndDragging(view);
}

void ContainerView::scroll_view_did_scroll_to_top(platform::ScrollView &view) {
  (void)view;
  // Reaching the top is reported through did_end_dragging with 0, as a drag that ended without
  // deceleration; the record's other callbacks are not used for it.
  widget *w = live_widget();
  if (w != nullptr && record_of(w)->did_end_dragging != nullptr)
    record_of(w)->did_end_dragging(w, 0);
}

void ContainerView::scroll_view_will_begin_decelerating(platform::ScrollView &view) {
  (void)view;
  widget *w = live_widget();
  if (w != nullptr && record_of(w)->will_begin_decelerating != nullptr)
    record_of(w)->will_begin_decelerating(w);
}

void ContainerView::scroll_view_did_end_decelerating(platform::ScrollView &view) {
  (void)view;
  widget *w = live_widget();
  if (w != nullptr && record_of(w)->did_end_decelerating != nullptr)
    record_of(w)->did_end_decelerating(w);
}

void ContainerView::scroll_view_did_end_scrolling_animation(platform::ScrollView &view) {
  (void)view;
  widget *w = live_widget();
  if (w != nullptr && record_of(w)->did_end_scrolling_animation != nullptr)
    record_of(w)->did_end_scrolling_animation(w);
}

// ---- Pages

bool ContainerView::RefreshContainerHeaderDataSourceIsLoading(RefreshContainerHeaderView *view) {
  (void)view;
  return _reloading != 0;
}

void ContainerView::RefreshContainerHeaderDidTriggerRefresh(RefreshContainerHeaderView *view,
                                                            int32_t direction) {
  (void)view;
  widget *w = live_widget();
  if (w == nullptr) return;
  container_proc page = direction == 0 ? record_of(w)->previous_page : record_of(w)->next_page;
  // Leaving before _reloading is set keeps a container without this callback from being marked as
  // loading.
  if (page == nullptr) return;
  // One page per container: from here on the header and the footer ignore drags.
  _reloading = 1;
  // Called last, with _reloading already set, so a loading query made while the callback runs is
  // answered yes.
  page(w);
}

// ---- Bridge

void *create_container_view(widget *w, void *parent_view, const rect *r, int32_t visible,
                            uint32_t attributes) {
  rect at{0, 0, 0, 0};
  if (r != nullptr) at = *r;
  auto *view =
      new ContainerView(static_cast<platform::View *>(parent_view), at, visible, w, attributes);
  // The cast to platform::View before the pointer becomes void is what as_container_view relies on
  // to undo it.
  return static_cast<platform::View *>(view);
}

void set_container_view_size(void *view, const eui_size *size, int32_t vertical_rule,
                             int32_t horizontal_rule) {
  ContainerView *v = as_container_view(view);
  if (v == nullptr || size == nullptr) return;
  v->setContentSizeWithRules(
      platform::Size{static_cast<float>(size->width), static_cast<float>(size->height)},
      vertical_rule, horizontal_rule);
}

// Reports the size in force, after the rules were applied, with fractions cut off.
void get_container_view_size(void *view, eui_size *out) {
  ContainerView *v = as_container_view(view);
  if (v == nullptr || out == nullptr) return;
  *out = eui_size{static_cast<int32_t>(v->content_size().width),
                  static_cast<int32_t>(v->content_size().height)};
}

void set_container_view_offset(void *view, const eui_point *offset, int32_t animated) {
  ContainerView *v = as_container_view(view);
  if (v == nullptr || offset == nullptr) return;
  v->set_content_offset(
      platform::Point{static_cast<float>(offset->x), static_cast<float>(offset->y)}, animated != 0);
}

void get_container_view_offset(void *view, eui_point *out) {
  ContainerView *v = as_container_view(view);
  if (v == nullptr || out == nullptr) return;
  // Conversion to integers cuts toward zero: 12.7 becomes 12 and -12.7 becomes -12.
  platform::Point p = v->content_offset();
  *out = eui_point{static_cast<int32_t>(p.x), static_cast<int32_t>(p.y)};
}

void set_container_view_scrollbar_enable(void *view, int32_t flag) {
  if (ContainerView *v = as_container_view(view)) {
    v->set_shows_horizontal_scroll_indicator(flag != 0);
    v->set_shows_vertical_scroll_indicator(flag != 0);
  }
}

void set_container_view_always_bounce_horizontal(void *view, int32_t flag) {
  if (ContainerView *v = as_container_view(view)) v->set_always_bounce_horizontal(flag != 0);
}

void set_container_view_always_bounce_vertical(void *view, int32_t flag) {
  if (ContainerView *v = as_container_view(view)) v->set_always_bounce_vertical(flag != 0);
}

// Only stores the value; it takes effect the next time the keyboard shows, and a negative value
// stops the scroll short of the edit's top.
void set_container_view_keyboard_offset(void *view, int32_t points) {
  if (ContainerView *v = as_container_view(view)) v->setKeyboardOffset(static_cast<float>(points));
}

// Needs the header, so the flag is dropped, not remembered, when paging support has not been set
// up yet.
void set_container_view_page_first(void *view, int32_t flag) {
  ContainerView *v = as_container_view(view);
  if (v != nullptr && v->header() != nullptr) {
    v->header()->setState(flag != 0 ? RefreshContainerHeaderView::kStateNoMorePages
                                    : RefreshContainerHeaderView::kStateNormal);
  }
}

void set_container_view_page_last(void *view, int32_t flag) {
  ContainerView *v = as_container_view(view);
  if (v != nullptr && v->footer() != nullptr) {
    v->footer()->setState(flag != 0 ? RefreshContainerHeaderView::kStateNoMorePages
                                    : RefreshContainerHeaderView::kStateNormal);
  }
}

void set_container_view_support_refresh_page(void *view) {
  if (ContainerView *v = as_container_view(view)) v->setSupportRefreshPage();
}

void ios_container_register_keyboard_notify(void *view) {
  if (ContainerView *v = as_container_view(view)) v->registerKeyboardNotify();
}
