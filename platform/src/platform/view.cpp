#include "platform/view.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/backend.h"
#include "platform/gesture.h"
#include "platform/run_loop.h"
#include "platform/screen.h"
#include "platform/transition.h"

namespace platform {
namespace {

Window *g_key_window = nullptr;

int32_t floor_px(float v) {
  return static_cast<int32_t>(std::floor(v));
}
int32_t ceil_px(float v) {
  return static_cast<int32_t>(std::ceil(v));
}

// Asks the view's window to draw r (window points) again.
void dirty(View &view, const Rect &r) {
  if (Window *w = view.window()) w->mark_needs_display_in(r);
}

bool overlap_or_touch(const Rect &a, const Rect &b) {
  return a.x <= b.x + b.width && b.x <= a.x + a.width && a.y <= b.y + b.height &&
         b.y <= a.y + a.height;
}

Rect unite(const Rect &a, const Rect &b) {
  float l = std::min(a.x, b.x), t = std::min(a.y, b.y);
  float r = std::max(a.x + a.width, b.x + b.width), btm = std::max(a.y + a.height, b.y + b.height);
  return Rect{l, t, r - l, btm - t};
}

}  // namespace

// ---- DrawContext

void DrawContext::set_clip(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  clip_l_ = std::max(left, 0);
  clip_t_ = std::max(top, 0);
  clip_r_ = std::min(right, target_.width);
  clip_b_ = std::min(bottom, target_.height);
}

bool DrawContext::to_pixels(const Rect &r, int32_t *l, int32_t *t, int32_t *rr, int32_t *b) const {
  *l = std::max(origin_x_ + floor_px(r.x * scale_), clip_l_);
  *t = std::max(origin_y_ + floor_px(r.y * scale_), clip_t_);
  *rr = std::min(origin_x_ + ceil_px((r.x + r.width) * scale_), clip_r_);
  *b = std::min(origin_y_ + ceil_px((r.y + r.height) * scale_), clip_b_);
  return *l < *rr && *t < *b;
}

void DrawContext::fill_rect(const Rect &r, uint32_t argb) {
  int32_t l, t, rr, b;
  if ((argb >> 24) == 0 || !to_pixels(r, &l, &t, &rr, &b)) return;
  for (int32_t y = t; y < b; ++y) {
    uint32_t *row = target_.row(y);
    for (int32_t x = l; x < rr; ++x) row[x] = blend_over(row[x], argb);
  }
}

void DrawContext::fill_pattern(const Rect &r, const Image &tile) {
  int32_t l, t, rr, b;
  if (tile.empty() || !to_pixels(r, &l, &t, &rr, &b)) return;
  // The tile's column is found once a row and then stepped; opaque tile pixels are copied and
  // clear ones leave the target as it is, so only the translucent ones pay for a blend.
  const int32_t tx0 = ((l - origin_x_) % tile.width + tile.width) % tile.width;
  for (int32_t y = t; y < b; ++y) {
    uint32_t *row = target_.row(y);
    const uint32_t *src = tile.row(((y - origin_y_) % tile.height + tile.height) % tile.height);
    int32_t tx = tx0;
    for (int32_t x = l; x < rr; ++x) {
      uint32_t s = src[tx];
      uint32_t sa = s >> 24;
      if (sa == 255) {
        row[x] = s;
      } else if (sa != 0) {
        row[x] = blend_over(row[x], s);
      }
      if (++tx == tile.width) tx = 0;
    }
  }
}

void DrawContext::copy_image(const Rect &r, const Image &image) {
  int32_t l, t, rr, b;
  if (image.empty() || !to_pixels(r, &l, &t, &rr, &b)) return;
  // The picture's top-left pixel sits at the rectangle's top-left device pixel.
  int32_t left0 = origin_x_ + floor_px(r.x * scale_);
  int32_t top0 = origin_y_ + floor_px(r.y * scale_);
  for (int32_t y = t; y < b; ++y) {
    int32_t sy = y - top0;
    if (sy < 0 || sy >= image.height) continue;
    int32_t sx0 = std::max(l - left0, 0);
    int32_t sx1 = std::min(rr - left0, image.width);
    if (sx0 >= sx1) continue;
    std::copy(image.row(sy) + sx0, image.row(sy) + sx1, target_.row(y) + left0 + sx0);
  }
}

void DrawContext::blend_pixels(const Rect &r, const uint32_t *pixels, int32_t width, int32_t height,
                               int32_t stride) {
  int32_t l, t, rr, b;
  if (pixels == nullptr || width <= 0 || height <= 0 || !to_pixels(r, &l, &t, &rr, &b)) return;
  int32_t left0 = origin_x_ + floor_px(r.x * scale_);
  int32_t top0 = origin_y_ + floor_px(r.y * scale_);
  int32_t y0 = std::max(t, top0), y1 = std::min(b, top0 + height);
  int32_t x0 = std::max(l, left0), x1 = std::min(rr, left0 + width);
  const int32_t n = x1 - x0;
  for (int32_t y = y0; y < y1; ++y)
    blend_row(target_.row(y) + x0, pixels + size_t(y - top0) * stride + (x0 - left0), n);
}

// ---- View

View::View(const Rect &frame) : frame_(frame), bounds_{0, 0, frame.width, frame.height} {}

View::~View() {
  forget_transition(this);
  TouchRouter::forget_view(this);
  for (auto &recognizer : recognizers_) TouchRouter::forget_recognizer(recognizer.get());
  remove_from_superview();
  for (View *child : subviews_) child->superview_ = nullptr;
}

void View::set_frame(const Rect &frame) {
  set_needs_display();  // where it was
  frame_ = frame;
  bounds_.width = frame.width;
  bounds_.height = frame.height;
  set_needs_display();
}

void View::set_bounds(const Rect &bounds) {
  set_needs_display();
  float cx = frame_.x + frame_.width / 2;
  float cy = frame_.y + frame_.height / 2;
  bounds_ = bounds;
  frame_ = Rect{cx - bounds.width / 2, cy - bounds.height / 2, bounds.width, bounds.height};
  set_needs_display();
}

void View::set_hidden(bool hidden) {
  if (hidden_ == hidden) return;
  hidden_ = hidden;
  set_needs_display();
}

void View::set_transparent(bool on) {
  if (transparent_ == on) return;
  transparent_ = on;
  if (Window *w = window()) w->mark_needs_display();
}

void View::set_background_color(uint32_t argb) {
  background_color_ = argb;
  pattern_.reset();
  set_needs_display();
}

void View::set_background_pattern(std::shared_ptr<const Image> pattern) {
  pattern_ = std::move(pattern);
  background_color_ = 0;
  set_needs_display();
}

void View::add_subview(View *view) {
  if (view == nullptr || view == this) return;
  view->remove_from_superview();
  view->superview_ = this;
  subviews_.push_back(view);
  view->set_needs_display();
}

void View::remove_from_superview() {
  if (superview_ == nullptr) return;
  set_needs_display();
  // A view is in its superview's list once: the search stops where it is found, so a parent
  // that drops its many subviews in order does not walk the whole list for each.
  auto &siblings = superview_->subviews_;
  auto it = std::find(siblings.begin(), siblings.end(), this);
  if (it != siblings.end()) siblings.erase(it);
  superview_ = nullptr;
}

void View::bring_subview_to_front(View *view) {
  auto it = std::find(subviews_.begin(), subviews_.end(), view);
  if (it == subviews_.end()) return;
  subviews_.erase(it);
  subviews_.push_back(view);
  view->set_needs_display();
}

Window *View::window() {
  View *v = this;
  while (v->superview_ != nullptr) v = v->superview_;
  return dynamic_cast<Window *>(v);
}

Rect View::rect_in_window() const {
  float x = frame_.x, y = frame_.y;
  for (const View *p = superview_; p != nullptr; p = p->superview_) {
    x += p->frame_.x - p->bounds_.x;
    y += p->frame_.y - p->bounds_.y;
  }
  return Rect{x, y, bounds_.width, bounds_.height};
}

void View::set_needs_display() {
  ++display_generation_;
  dirty(*this, rect_in_window());
}

void View::set_needs_display_in_rect(const Rect &r) {
  ++display_generation_;
  // Cut to the view: nothing of it is drawn outside.
  Rect area = rect_in_window();
  float l = std::max(area.x + r.x - bounds_.x, area.x);
  float t = std::max(area.y + r.y - bounds_.y, area.y);
  float rr = std::min(area.x + r.x - bounds_.x + r.width, area.x + area.width);
  float b = std::min(area.y + r.y - bounds_.y + r.height, area.y + area.height);
  if (l < rr && t < b) dirty(*this, Rect{l, t, rr - l, b - t});
}

void View::draw(DrawContext &context, const Rect &dirty) {
  (void)context, (void)dirty;
}

void View::touches_began(const TouchSet &touches, const TouchEvent &event) {
  if (superview_ != nullptr) superview_->touches_began(touches, event);
}

void View::touches_moved(const TouchSet &touches, const TouchEvent &event) {
  if (superview_ != nullptr) superview_->touches_moved(touches, event);
}

void View::touches_ended(const TouchSet &touches, const TouchEvent &event) {
  if (superview_ != nullptr) superview_->touches_ended(touches, event);
}

void View::touches_cancelled(const TouchSet &touches, const TouchEvent &event) {
  if (superview_ != nullptr) superview_->touches_cancelled(touches, event);
}

bool View::point_inside(const Point &p) const {
  return p.x >= bounds_.x && p.y >= bounds_.y && p.x < bounds_.x + bounds_.width &&
         p.y < bounds_.y + bounds_.height;
}

View *View::hit_test(const Point &p) {
  if (hidden_ || transparent_ || !user_interaction_ || !point_inside(p)) return nullptr;
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    View *child = *it;
    const Rect &f = child->frame();
    const Rect &cb = child->bounds();
    Point in_child{p.x - f.x + cb.x, p.y - f.y + cb.y};
    if (View *hit = child->hit_test(in_child)) return hit;
  }
  return this;
}

Point View::convert_from_window(const Point &p) const {
  // Walk from the root down: each level subtracts the frame origin and adds the bounds origin.
  std::vector<const View *> chain;
  for (const View *v = this; v != nullptr; v = v->superview_) chain.push_back(v);
  Point out = p;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const View *v = *it;
    if (v->superview_ != nullptr) out.x -= v->frame_.x, out.y -= v->frame_.y;
    out.x += v->bounds_.x, out.y += v->bounds_.y;
  }
  return out;
}

Point View::convert_to_window(const Point &p) const {
  Point out = p;
  for (const View *v = this; v != nullptr; v = v->superview_) {
    out.x -= v->bounds_.x, out.y -= v->bounds_.y;
    if (v->superview_ != nullptr) out.x += v->frame_.x, out.y += v->frame_.y;
  }
  return out;
}

void View::add_gesture_recognizer(std::unique_ptr<GestureRecognizer> recognizer) {
  if (!recognizer) return;
  recognizer->view_ = this;
  recognizers_.push_back(std::move(recognizer));
}

void release_view_later(View *view) {
  if (view == nullptr) return;
  view->remove_from_superview();
  RunLoop *loop = RunLoop::current();
  if (loop == nullptr) {
    delete view;
    return;
  }
  std::shared_ptr<View> held(view);
  loop->post(PostingStyle::kAsSoonAsPossible, [held] {});
}

// ---- Layers

namespace {
std::atomic<bool> g_layers_changed{false};
std::mutex g_waker_lock;
std::function<void()> g_layers_waker;
}  // namespace

void layers_changed() {
  if (g_layers_changed.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard<std::mutex> guard(g_waker_lock);
  if (g_layers_waker) g_layers_waker();
}

bool take_layers_changed() {
  return g_layers_changed.exchange(false, std::memory_order_acq_rel);
}

namespace {
std::atomic<bool> g_composed_in_memory{false};
}  // namespace

void note_layers_composed_in_memory() {
  g_composed_in_memory.store(true, std::memory_order_relaxed);
}

bool layers_composed_in_memory() {
  return g_composed_in_memory.load(std::memory_order_relaxed);
}

void set_layers_changed_waker(std::function<void()> wake) {
  std::lock_guard<std::mutex> guard(g_waker_lock);
  g_layers_waker = std::move(wake);
}

// ---- Window

Window::Window(const Rect &frame) : View(frame), touches_(std::make_unique<TouchRouter>(*this)) {}

Window::~Window() {
  if (g_key_window == this) g_key_window = nullptr;
}

void Window::handle_touch(const PlatformEvent &event, uint64_t now_ms) {
  touches_->handle(event, now_ms);
}

void Window::make_key_and_visible() {
  set_hidden(false);
  g_key_window = this;
  mark_needs_display();
}

bool Window::is_key() const {
  return g_key_window == this;
}

Window *Window::key_window() {
  return g_key_window;
}

namespace {

void render_view(View &view, DrawContext &context, int32_t origin_x, int32_t origin_y,
                 int32_t clip_l, int32_t clip_t, int32_t clip_r, int32_t clip_b, int32_t scale,
                 Image &target, std::vector<LayerPlacement> *layers, bool animated = true,
                 bool covers = false);

// The view's subtree rendered into a picture of its own, then drawn through its transition.
void render_through_transition(View &view, int32_t origin_x, int32_t origin_y, int32_t clip_l,
                               int32_t clip_t, int32_t clip_r, int32_t clip_b, int32_t scale,
                               Image &target) {
  const Rect &bounds = view.bounds();
  const int32_t width = ceil_px(bounds.width * scale), height = ceil_px(bounds.height * scale);
  if (!transition_shows_content(view, width, height, origin_x, origin_y, clip_l, clip_t, clip_r,
                                clip_b)) {
    // Nothing of the subtree shows at this step (a page still wholly outside the area it slides
    // into): it is not drawn, and its kept picture is drawn when a step first shows it. The
    // transition still lays what it shows besides (the previous picture).
    Image unseen;
    unseen.width = width;
    unseen.height = height;
    draw_transition(view, unseen, target, origin_x, origin_y, clip_l, clip_t, clip_r, clip_b,
                    scale);
    return;
  }
  // While nothing in the view changes, the picture drawn for the transition's last frame serves.
  bool fresh = false;
  Image &content = transition_content(view, width, height, &fresh);
  if (!fresh && !view.transparent()) {
    DrawContext offscreen(content, scale);
    render_view(view, offscreen, 0, 0, 0, 0, content.width, content.height, scale, content, nullptr,
                false);
  }
  draw_transition(view, content, target, origin_x, origin_y, clip_l, clip_t, clip_r, clip_b, scale);
}

void render_view(View &view, DrawContext &context, int32_t origin_x, int32_t origin_y,
                 int32_t clip_l, int32_t clip_t, int32_t clip_r, int32_t clip_b, int32_t scale,
                 Image &target, std::vector<LayerPlacement> *layers, bool animated, bool covers) {
  if (view.hidden()) return;
  const Rect &bounds = view.bounds();
  // The view's bounds origin is what its top-left corner shows.
  int32_t l = origin_x, t = origin_y;
  int32_t r = l + ceil_px(bounds.width * scale), b = t + ceil_px(bounds.height * scale);
  l = std::max(l, clip_l), t = std::max(t, clip_t), r = std::min(r, clip_r),
  b = std::min(b, clip_b);
  if (l >= r || t >= b) return;
  if (animated && transition_draws(view)) {
    render_through_transition(view, origin_x, origin_y, l, t, r, b, scale, target);
    return;
  }
  if (view.transparent()) return;
  int32_t content_x = origin_x - floor_px(bounds.x * scale);
  int32_t content_y = origin_y - floor_px(bounds.y * scale);
  context.set_origin(content_x, content_y);
  context.set_clip(l, t, r, b);
  GlLayer layer;
  if (view.gl_layer(&layer)) {
    // The layer shows through: nothing drawn beneath stays over the view's area.
    for (int32_t y = t; y < b; ++y) std::fill(target.row(y) + l, target.row(y) + r, 0u);
    if (layers != nullptr) {
      LayerPlacement placed;
      placed.view = &view;
      placed.layer = layer;
      placed.x = origin_x, placed.y = origin_y;
      placed.width = ceil_px(bounds.width * scale), placed.height = ceil_px(bounds.height * scale);
      placed.clip_left = l, placed.clip_top = t, placed.clip_right = r, placed.clip_bottom = b;
      layers->push_back(placed);
    }
  }
  const std::vector<View *> children(view.subviews());
  // With covers, a subview known to lay opaque pixels over the whole clip, or over all of it but
  // a band of a pixel at its edges (the margin a dirty rectangle gets), hides the view's own
  // drawing and the subviews before it there: drawing starts with it, and only the band is
  // drawn beneath it.
  size_t first = 0;
  bool covered = false;
  int32_t in_l = l, in_t = t, in_r = r, in_b = b;  // the clip's part the covering view holds
  if (covers) {
    for (size_t i = children.size(); i-- > 0;) {
      View &c = *children[i];
      if (c.hidden() || c.transparent() || transition_draws(c)) continue;
      int32_t cl = content_x + floor_px(c.frame().x * scale);
      int32_t ct = content_y + floor_px(c.frame().y * scale);
      int32_t cr = cl + ceil_px(c.bounds().width * scale);
      int32_t cb = ct + ceil_px(c.bounds().height * scale);
      if (cl > l + 1 || ct > t + 1 || cr < r - 1 || cb < b - 1) continue;
      int32_t hl = std::max(l, cl), ht = std::max(t, ct), hr = std::min(r, cr),
              hb = std::min(b, cb);
      if (hl >= hr || ht >= hb) continue;
      bool opaque = c.opaque_as_drawn_last();
      GlLayer child_layer;
      if (!opaque && !c.gl_layer(&child_layer)) {
        // A view whose last drawing does not tell (a page just opened over another, or one that
        // asked to draw again) may tell by drawing itself ahead, in the context its turn sets.
        context.set_origin(cl - floor_px(c.bounds().x * scale),
                           ct - floor_px(c.bounds().y * scale));
        context.set_clip(hl, ht, hr, hb);
        opaque = c.draw_ahead_opaque(context);
        context.set_origin(content_x, content_y);
        context.set_clip(l, t, r, b);
      }
      if (opaque) {
        first = i;
        covered = true;
        in_l = hl, in_t = ht, in_r = hr, in_b = hb;
        break;
      }
    }
  }
  // The covering view and its subviews draw only inside the part of the clip it holds, and the
  // band only outside it: the covering view is drawn first, so that what it drew ahead is still
  // its canvas's when its turn comes.
  size_t next = first;
  if (covered) {
    View *child = children[first];
    const Rect &f = child->frame();
    render_view(*child, context, content_x + floor_px(f.x * scale),
                content_y + floor_px(f.y * scale), l, t, r, b, scale, target, layers, true, covers);
    ++next;
  }
  // The parts of the clip drawn beneath the covering view: all of it when none covers.
  struct Part {
    int32_t l, t, r, b;
  };
  Part parts[4];
  int32_t part_count = 0;
  if (!covered) {
    parts[part_count++] = Part{l, t, r, b};
  } else {
    if (t < in_t) parts[part_count++] = Part{l, t, r, in_t};
    if (in_b < b) parts[part_count++] = Part{l, in_b, r, b};
    if (l < in_l) parts[part_count++] = Part{l, in_t, in_l, in_b};
    if (in_r < r) parts[part_count++] = Part{in_r, in_t, r, in_b};
  }
  for (int32_t k = 0; k < part_count; ++k) {
    const Part &p = parts[k];
    context.set_origin(content_x, content_y);
    context.set_clip(p.l, p.t, p.r, p.b);
    if (view.background_pattern()) {
      context.fill_pattern(bounds, *view.background_pattern());
    } else if (view.background_color() != 0) {
      context.fill_rect(bounds, view.background_color());
    }
    view.draw(context, bounds);
    if (!covered) break;
    for (size_t i = 0; i < first; ++i) {
      View *child = children[i];
      const Rect &f = child->frame();
      render_view(*child, context, content_x + floor_px(f.x * scale),
                  content_y + floor_px(f.y * scale), p.l, p.t, p.r, p.b, scale, target, layers,
                  true, covers);
    }
  }
  for (size_t i = next; i < children.size(); ++i) {
    View *child = children[i];
    const Rect &f = child->frame();
    render_view(*child, context, content_x + floor_px(f.x * scale),
                content_y + floor_px(f.y * scale), l, t, r, b, scale, target, layers, true, covers);
  }
}

// Whether the layers met while drawing the rectangle [l, r) x [t, b) again are those of the
// picture drawn last there: the same views at the same places, shown through the same parts,
// none gone, none new. Then the list stays, each found layer taking its view's newest picture;
// otherwise the whole tree must be drawn to list them again.
bool same_layers_in(std::vector<LayerPlacement> *layers, const std::vector<LayerPlacement> &found,
                    int32_t l, int32_t t, int32_t r, int32_t b) {
  if (layers == nullptr) return found.empty();
  size_t matched = 0;
  for (LayerPlacement &placed : *layers) {
    const bool inside = placed.clip_left < r && l < placed.clip_right && placed.clip_top < b &&
                        t < placed.clip_bottom;
    if (!inside) continue;
    // Where it shows inside the rectangle: a superview that moved or changed its size (and so
    // the part it leaves visible) asked for drawing where the layer showed and where it shows.
    const int32_t cl = std::max(placed.clip_left, l), ct = std::max(placed.clip_top, t);
    const int32_t cr = std::min(placed.clip_right, r), cb = std::min(placed.clip_bottom, b);
    auto it = std::find_if(found.begin(), found.end(), [&](const LayerPlacement &one) {
      return one.view == placed.view && one.x == placed.x && one.y == placed.y &&
             one.width == placed.width && one.height == placed.height && one.clip_left == cl &&
             one.clip_top == ct && one.clip_right == cr && one.clip_bottom == cb;
    });
    if (it == found.end()) return false;
    placed.layer = it->layer;
    ++matched;
  }
  return matched == found.size();
}

}  // namespace

void Window::mark_needs_display() {
  needs_display_ = true;
  whole_ = true;
  transition_area_changed(*this, nullptr);
}

void Window::mark_needs_display_in(const Rect &r, bool content) {
  if (!(r.width > 0 && r.height > 0)) return;
  if (content) transition_area_changed(*this, &r);
  needs_display_ = true;
  if (whole_) return;
  // Overlapping or touching rectangles become one, so every pixel is drawn once.
  Rect joined = r;
  for (size_t i = 0; i < dirty_.size();) {
    if (overlap_or_touch(dirty_[i], joined)) {
      joined = unite(joined, dirty_[i]);
      dirty_.erase(dirty_.begin() + static_cast<std::ptrdiff_t>(i));
      i = 0;
    } else {
      ++i;
    }
  }
  dirty_.push_back(joined);
  // Many scattered rectangles cost a walk of the tree each: past a few, their bounding box.
  constexpr size_t kMostRects = 16;
  if (dirty_.size() > kMostRects) {
    Rect all = dirty_.front();
    for (const Rect &d : dirty_) all = unite(all, d);
    dirty_.assign(1, all);
  }
}

void Window::render(Image &target, int32_t scale, std::vector<LayerPlacement> *layers) {
  transition_area_changed(*this, nullptr);
  take_previous_pictures(*this, target, scale);
  std::fill(target.pixels.begin(), target.pixels.end(), 0xFF000000u);
  if (layers != nullptr) layers->clear();
  DrawContext context(target, scale);
  const Rect &f = frame();
  render_view(*this, context, floor_px(f.x * scale), floor_px(f.y * scale), 0, 0, target.width,
              target.height, scale, target, layers);
  needs_display_ = false;
  whole_ = false;
  dirty_.clear();
  drawn_.clear();
}

bool Window::render_dirty(Image &target, int32_t scale, std::vector<LayerPlacement> *layers) {
  take_previous_pictures(*this, target, scale);
  const Rect &f = frame();
  drawn_.clear();
  std::vector<LayerPlacement> found;
  for (const Rect &d : dirty_) {
    // A pixel more on each side than the rounding of any view's edges can reach.
    int32_t l = std::max(floor_px(d.x * scale) - 1, 0);
    int32_t t = std::max(floor_px(d.y * scale) - 1, 0);
    int32_t r = std::min(ceil_px((d.x + d.width) * scale) + 1, target.width);
    int32_t b = std::min(ceil_px((d.y + d.height) * scale) + 1, target.height);
    if (l >= r || t >= b) continue;
    drawn_.push_back(PixelBox{l, t, r, b});
    for (int32_t y = t; y < b; ++y) std::fill(target.row(y) + l, target.row(y) + r, 0xFF000000u);
    DrawContext context(target, scale);
    found.clear();
    render_view(*this, context, floor_px(f.x * scale), floor_px(f.y * scale), l, t, r, b, scale,
                target, &found, true, true);
    if (!same_layers_in(layers, found, l, t, r, b)) return false;
  }
  needs_display_ = false;
  dirty_.clear();
  return true;
}

bool Window::refresh(Image &frame, int32_t width, int32_t height, int32_t scale,
                     std::vector<LayerPlacement> *layers, bool layers_new, bool *redrawn) {
  const bool resized = frame.width != width || frame.height != height;
  *redrawn = needs_display_ || resized;
  if (*redrawn) {
    if (resized) frame = Image(width, height);
    // Over the picture drawn last, only the asked-for rectangles change; the layers listed with
    // that picture stay where they are.
    bool partial = !resized && !whole_;
    if (!partial || !render_dirty(frame, scale, layers)) {
      render(frame, scale, layers);
    } else if (layers_new && layers != nullptr) {
      for (LayerPlacement &placed : *layers) placed.view->gl_layer(&placed.layer);
    }
    return true;
  }
  if (!layers_new || layers->empty()) return false;
  for (LayerPlacement &placed : *layers) placed.view->gl_layer(&placed.layer);
  return true;
}

// ---- ViewController

View *ViewController::view() {
  if (!view_) view_ = load_view();
  return view_.get();
}

std::unique_ptr<View> ViewController::load_view() {
  return std::make_unique<View>(main_screen_bounds());
}

}  // namespace platform
