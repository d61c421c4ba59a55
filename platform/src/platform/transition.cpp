#include "platform/transition.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/image.h"
#include "platform/run_loop.h"
#include "platform/view.h"

namespace platform {
namespace {

constexpr uint64_t kFrameMs = 16;
constexpr double kPi = 3.14159265358979323846;
// How much shorter the edge of a flipping picture that turns away from the viewer gets at the
// quarter turn.
constexpr double kFlipDepth = 0.2;
// The shaded line along a curl's roll: its thickness in points and its colour.
constexpr int32_t kCurlLinePoints = 3;
constexpr uint32_t kCurlLineColour = 0x60000000u;

struct Entry {
  View *view = nullptr;
  Transition transition;
  uint64_t start_ms = 0;
  uint64_t duration_ms = 1;
  bool ended = false;          // the redraw timer saw its end (a kept transition)
  bool needs_previous = true;  // the previous picture is taken at the window's next render
  Image previous;
  // The view's subtree as last drawn for the transition; drawn again when stale.
  Image content;
  bool content_stale = true;
};

std::unordered_map<const View *, Entry> &table() {
  static std::unordered_map<const View *, Entry> entries;
  return entries;
}

// The pixel stores of ended transitions' pictures, kept for the next transitions: a page's
// pictures are megabytes each, and fresh ones cost a page fault every 4 KiB to fill and an unmap
// to free, at every page change.
constexpr size_t kMostSpareBytes = size_t(24) << 20;
std::vector<std::vector<uint32_t>> &spare_stores() {
  static std::vector<std::vector<uint32_t>> stores;
  return stores;
}

void recycle(Image &image) {
  std::vector<uint32_t> store = std::move(image.pixels);
  image = Image();
  auto &spares = spare_stores();
  size_t held = store.capacity() * sizeof(uint32_t);
  for (const auto &spare : spares) held += spare.capacity() * sizeof(uint32_t);
  if (store.capacity() != 0 && held <= kMostSpareBytes) spares.push_back(std::move(store));
}

void recycle(Entry &e) {
  recycle(e.previous);
  recycle(e.content);
}

// A width x height picture in the smallest kept store that holds it (or a new one); the values
// of its pixels are whatever the store held: the caller writes every one.
Image take_image(int32_t width, int32_t height) {
  const size_t n = size_t(width) * size_t(height);
  auto &spares = spare_stores();
  size_t best = spares.size();
  for (size_t i = 0; i < spares.size(); ++i) {
    if (spares[i].capacity() >= n &&
        (best == spares.size() || spares[i].capacity() < spares[best].capacity()))
      best = i;
  }
  Image image;
  image.width = width;
  image.height = height;
  if (best != spares.size()) {
    image.pixels = std::move(spares[best]);
    spares.erase(spares.begin() + static_cast<std::ptrdiff_t>(best));
  }
  image.pixels.resize(n);
  return image;
}

// The redraw timer and the loop it runs on.
struct Ticker {
  RunLoop *loop = nullptr;
  TimerId id = 0;
};

Ticker &ticker() {
  static Ticker t;
  return t;
}

size_t count_running() {
  size_t n = 0;
  for (const auto &item : table()) n += item.second.ended ? 0 : 1;
  return n;
}

void stop_ticker_when_idle() {
  Ticker &t = ticker();
  if (t.id == 0 || count_running() != 0) return;
  // A loop being destroyed is no longer current: its timers go with it.
  if (RunLoop::current() == t.loop && t.loop != nullptr) t.loop->cancel_timer(t.id);
  t = Ticker{};
}

// Every frame: the windows of the running transitions are redrawn; transitions that ended are
// taken off (or kept, marked ended) after asking for the redraw that shows their end.
void tick() {
  RunLoop *loop = RunLoop::current();
  if (loop == nullptr) return;
  uint64_t now = loop->now_ms();
  auto &entries = table();
  for (auto it = entries.begin(); it != entries.end();) {
    Entry &e = it->second;
    if (e.ended) {
      ++it;
      continue;
    }
    // Only the view's area moves; what the view shows stays as it was drawn.
    if (Window *w = e.view->window()) w->mark_needs_display_in(e.view->rect_in_window(), false);
    if (now >= e.start_ms + e.duration_ms) {
      if (e.transition.removed_on_end) {
        recycle(e);
        it = entries.erase(it);
        continue;
      }
      e.ended = true;
      recycle(e);
      e.content_stale = true;
    }
    ++it;
  }
  stop_ticker_when_idle();
}

void start_ticker(RunLoop &loop) {
  Ticker &t = ticker();
  if (t.id != 0 && t.loop == &loop && loop.timer_active(t.id)) return;
  t.loop = &loop;
  t.id = loop.add_timer(kFrameMs, true, tick);
}

bool fills_backwards(FillMode f) {
  return f == FillMode::kBackwards || f == FillMode::kBoth;
}

bool fills_forwards(FillMode f) {
  return f == FillMode::kForwards || f == FillMode::kBoth;
}

// The progress to draw the view at now; false when the view is drawn as it is.
bool progress_now(const Entry &e, double *p) {
  RunLoop *loop = RunLoop::current();
  if (loop == nullptr) return false;
  uint64_t now = loop->now_ms();
  if (now < e.start_ms) {
    *p = 0;
    return fills_backwards(e.transition.fill);
  }
  uint64_t elapsed = now - e.start_ms;
  if (elapsed >= e.duration_ms) {
    *p = 1;
    return !e.transition.removed_on_end && fills_forwards(e.transition.fill);
  }
  *p = timing_curve(e.transition.curve,
                    static_cast<double>(elapsed) / static_cast<double>(e.duration_ms));
  return true;
}

// The view's top-left corner in the window's picture, in pixels, as the compositor places it.
void origin_in_window(const View &view, int32_t scale, int32_t *x, int32_t *y) {
  std::vector<const View *> chain;
  for (const View *v = &view; v != nullptr; v = v->superview()) chain.push_back(v);
  const View *root = chain.back();
  *x = static_cast<int32_t>(std::floor(root->frame().x * scale));
  *y = static_cast<int32_t>(std::floor(root->frame().y * scale));
  for (size_t i = chain.size() - 1; i > 0; --i) {
    const View *parent = chain[i];
    const View *child = chain[i - 1];
    *x += static_cast<int32_t>(std::floor(child->frame().x * scale)) -
          static_cast<int32_t>(std::floor(parent->bounds().x * scale));
    *y += static_cast<int32_t>(std::floor(child->frame().y * scale)) -
          static_cast<int32_t>(std::floor(parent->bounds().y * scale));
  }
}

// ---- Drawing

struct Box {
  int32_t l, t, r, b;
  bool empty() const { return l >= r || t >= b; }
};

Box intersect(const Box &a, const Box &b) {
  return Box{std::max(a.l, b.l), std::max(a.t, b.t), std::min(a.r, b.r), std::min(a.b, b.b)};
}

// Lays src (straight alpha) with its top-left at (x, y) over dst, inside box.
// A picture with a size but no pixels (a subtree not drawn at this step) lays nothing.
void blit(const Image &src, Image &dst, int32_t x, int32_t y, Box box) {
  if (src.empty() || src.pixels.empty()) return;
  box = intersect(box, Box{x, y, x + src.width, y + src.height});
  box = intersect(box, Box{0, 0, dst.width, dst.height});
  if (box.empty()) return;
  for (int32_t dy = box.t; dy < box.b; ++dy) {
    const uint32_t *s = src.row(dy - y) + (box.l - x);
    uint32_t *d = dst.row(dy) + box.l;
    for (int32_t dx = box.l; dx < box.r; ++dx, ++s, ++d) {
      uint32_t a = *s >> 24;
      if (a == 255) {
        *d = *s;
      } else if (a != 0) {
        *d = blend_over(*d, *s);
      }
    }
  }
}

void shade(Image &dst, Box box, uint32_t argb) {
  box = intersect(box, Box{0, 0, dst.width, dst.height});
  for (int32_t y = box.t; y < box.b; ++y) {
    uint32_t *row = dst.row(y);
    for (int32_t x = box.l; x < box.r; ++x) row[x] = blend_over(row[x], argb);
  }
}

// The unit step of the motion that starts from the side.
void motion_of(TransitionSide side, int32_t *mx, int32_t *my) {
  *mx = side == TransitionSide::kLeft ? 1 : side == TransitionSide::kRight ? -1 : 0;
  *my = side == TransitionSide::kTop ? 1 : side == TransitionSide::kBottom ? -1 : 0;
}

// How far the new look of a sliding transition still has to go at progress p, in pixels.
int32_t slide_to_go(const Entry &e, int32_t width, int32_t height, double p) {
  int32_t mx, my;
  motion_of(e.transition.side, &mx, &my);
  int32_t extent = mx != 0 ? width : height;
  return static_cast<int32_t>(std::lround((1 - p) * extent));
}

// Move-in, push and reveal: pictures sliding across the view's area.
void draw_slide(const Entry &e, const Image &content, Image &dst, int32_t x, int32_t y, Box box,
                double p) {
  int32_t mx, my;
  motion_of(e.transition.side, &mx, &my);
  int32_t extent = mx != 0 ? content.width : content.height;
  // How far the new look still has to go, and how far the previous picture has gone.
  int32_t to_go = slide_to_go(e, content.width, content.height, p);
  int32_t gone = extent - to_go;
  switch (e.transition.effect) {
    case TransitionEffect::kMoveIn:
      blit(content, dst, x - mx * to_go, y - my * to_go, box);
      break;
    case TransitionEffect::kPush:
      blit(e.previous, dst, x + mx * gone, y + my * gone, box);
      blit(content, dst, x - mx * to_go, y - my * to_go, box);
      break;
    default:  // reveal
      blit(content, dst, x, y, box);
      blit(e.previous, dst, x + mx * gone, y + my * gone, box);
      break;
  }
}

// The picture narrowed about the view's centre to |cos(pi p)| of its width; each column's height
// shrinks toward the edge that is turned away from the viewer.
void draw_flip(const Entry &e, const Image &content, Image &dst, int32_t x, int32_t y, Box box,
               double p) {
  bool first_half = p < 0.5;
  const Image &pic = first_half && !e.previous.empty() ? e.previous : content;
  if (pic.empty() || pic.pixels.empty()) return;
  // Flipping from the right, the right edge turns toward the viewer; past the quarter turn the
  // other face shows, whose near edge is then on the left.
  bool near_right = (e.transition.effect == TransitionEffect::kFlipFromRight) == first_half;
  double band = pic.width * std::fabs(std::cos(kPi * p));
  if (band < 0.5) return;  // edge-on
  double left = x + (pic.width - band) / 2;
  double depth = kFlipDepth * std::sin(kPi * p);
  box = intersect(box, Box{0, 0, dst.width, dst.height});
  int32_t x0 = std::max(box.l, static_cast<int32_t>(std::floor(left)));
  int32_t x1 = std::min(box.r, static_cast<int32_t>(std::ceil(left + band)));
  for (int32_t dx = x0; dx < x1; ++dx) {
    double u = (dx + 0.5 - left) / band;
    if (u < 0 || u >= 1) continue;
    int32_t sx = std::min(static_cast<int32_t>(u * pic.width), pic.width - 1);
    double toward_far = near_right ? 1 - u : u;
    double height = pic.height * (1 - depth * toward_far);
    double top = y + (pic.height - height) / 2;
    int32_t y0 = std::max(box.t, static_cast<int32_t>(std::floor(top)));
    int32_t y1 = std::min(box.b, static_cast<int32_t>(std::ceil(top + height)));
    for (int32_t dy = y0; dy < y1; ++dy) {
      double v = (dy + 0.5 - top) / height;
      if (v < 0 || v >= 1) continue;
      int32_t sy = std::min(static_cast<int32_t>(v * pic.height), pic.height - 1);
      uint32_t s = pic.at(sx, sy);
      uint32_t &d = dst.row(dy)[dx];
      d = (s >> 24) == 255 ? s : blend_over(d, s);
    }
  }
}

// The previous picture rolled up (cut back from its bottom edge) or down (from its top edge)
// over the new look, with a shaded line where it rolls.
void draw_curl(const Entry &e, const Image &content, Image &dst, int32_t x, int32_t y, Box box,
               double p, int32_t scale) {
  blit(content, dst, x, y, box);
  int32_t height = content.height;
  int32_t right = x + content.width;
  int32_t line = kCurlLinePoints * scale;
  bool rolls = p > 0 && p < 1;
  if (e.transition.effect == TransitionEffect::kCurlUp) {
    int32_t edge = y + static_cast<int32_t>(std::lround((1 - p) * height));
    blit(e.previous, dst, x, y, intersect(box, Box{x, y, right, edge}));
    if (rolls) shade(dst, intersect(box, Box{x, edge, right, edge + line}), kCurlLineColour);
  } else {
    int32_t edge = y + static_cast<int32_t>(std::lround(p * height));
    blit(e.previous, dst, x, y, intersect(box, Box{x, edge, right, y + height}));
    if (rolls) shade(dst, intersect(box, Box{x, edge - line, right, edge}), kCurlLineColour);
  }
}

// A cubic Bezier timing curve from (0,0) to (1,1) with control points (x1,y1) and (x2,y2).
double bezier(double x1, double y1, double x2, double y2, double t) {
  auto at = [](double a, double b, double s) {
    double r = 1 - s;
    return 3 * r * r * s * a + 3 * r * s * s * b + s * s * s;
  };
  // x grows with s on these curves: find s where x(s) = t by halving.
  double lo = 0, hi = 1;
  for (int i = 0; i < 40; ++i) {
    double mid = (lo + hi) / 2;
    if (at(x1, x2, mid) < t) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return at(y1, y2, (lo + hi) / 2);
}

}  // namespace

double timing_curve(TimingCurve curve, double t) {
  t = std::clamp(t, 0.0, 1.0);
  if (t == 0 || t == 1) return t;
  switch (curve) {
    case TimingCurve::kEaseIn:
      return bezier(0.42, 0, 1, 1, t);
    case TimingCurve::kEaseOut:
      return bezier(0, 0, 0.58, 1, t);
    case TimingCurve::kEaseInEaseOut:
      return bezier(0.42, 0, 0.58, 1, t);
    case TimingCurve::kLinear:
      break;
  }
  return t;
}

bool add_transition(View *view, const Transition &transition) {
  RunLoop *loop = RunLoop::current();
  if (view == nullptr || loop == nullptr || !(transition.seconds > 0)) return false;
  Entry e;
  e.view = view;
  e.transition = transition;
  e.start_ms = loop->now_ms();
  double ms = std::min(transition.seconds, 1e9) * 1000;
  e.duration_ms = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(ms)));
  auto old = table().find(view);
  if (old != table().end()) recycle(old->second);
  table()[view] = std::move(e);
  if (transition.back) view->set_transparent(true);
  start_ticker(*loop);
  view->set_needs_display();
  return true;
}

void remove_transition(View *view) {
  if (view == nullptr) return;
  auto it = table().find(view);
  if (it == table().end()) return;
  recycle(it->second);
  table().erase(it);
  view->set_needs_display();
  stop_ticker_when_idle();
}

const Transition *view_transition(const View *view) {
  auto it = table().find(view);
  return it != table().end() ? &it->second.transition : nullptr;
}

bool transition_running(const View *view) {
  auto it = table().find(view);
  RunLoop *loop = RunLoop::current();
  if (it == table().end() || it->second.ended || loop == nullptr) return false;
  uint64_t now = loop->now_ms();
  return now >= it->second.start_ms && now < it->second.start_ms + it->second.duration_ms;
}

size_t running_transitions() {
  return count_running();
}

void take_previous_pictures(Window &window, const Image &target, int32_t scale) {
  for (auto &item : table()) {
    Entry &e = item.second;
    if (!e.needs_previous || e.ended || e.view->window() != &window) continue;
    e.needs_previous = false;
    const Rect &bounds = e.view->bounds();
    int32_t width = static_cast<int32_t>(std::ceil(bounds.width * scale));
    int32_t height = static_cast<int32_t>(std::ceil(bounds.height * scale));
    if (width <= 0 || height <= 0 || target.empty()) continue;
    int32_t x, y;
    origin_in_window(*e.view, scale, &x, &y);
    e.previous = take_image(width, height);
    Box from = intersect(Box{x, y, x + width, y + height}, Box{0, 0, target.width, target.height});
    // Outside the window's picture the previous picture is transparent; inside, every pixel is
    // copied over.
    if (from.l != x || from.t != y || from.r != x + width || from.b != y + height)
      std::fill(e.previous.pixels.begin(), e.previous.pixels.end(), 0u);
    for (int32_t row = from.t; row < from.b; ++row) {
      std::copy(target.row(row) + from.l, target.row(row) + from.r,
                e.previous.row(row - y) + (from.l - x));
    }
  }
}

bool transition_draws(const View &view) {
  auto it = table().find(&view);
  double p;
  return it != table().end() && progress_now(it->second, &p);
}

void draw_transition(const View &view, const Image &content, Image &target, int32_t x, int32_t y,
                     int32_t clip_l, int32_t clip_t, int32_t clip_r, int32_t clip_b,
                     int32_t scale) {
  Box box{clip_l, clip_t, clip_r, clip_b};
  auto it = table().find(&view);
  double p = 1;
  if (it == table().end() || !progress_now(it->second, &p)) {
    blit(content, target, x, y, box);
    return;
  }
  const Entry &e = it->second;
  switch (e.transition.effect) {
    case TransitionEffect::kMoveIn:
    case TransitionEffect::kPush:
    case TransitionEffect::kReveal:
      draw_slide(e, content, target, x, y, box, p);
      break;
    case TransitionEffect::kFlipFromLeft:
    case TransitionEffect::kFlipFromRight:
      draw_flip(e, content, target, x, y, box, p);
      break;
    case TransitionEffect::kCurlUp:
    case TransitionEffect::kCurlDown:
      draw_curl(e, content, target, x, y, box, p, scale);
      break;
  }
}

bool transition_shows_content(const View &view, int32_t width, int32_t height, int32_t x, int32_t y,
                              int32_t clip_l, int32_t clip_t, int32_t clip_r, int32_t clip_b) {
  Box box{clip_l, clip_t, clip_r, clip_b};
  auto it = table().find(&view);
  double p = 1;
  if (it == table().end() || !progress_now(it->second, &p)) return true;
  const Entry &e = it->second;
  switch (e.transition.effect) {
    case TransitionEffect::kMoveIn:
    case TransitionEffect::kPush: {
      // The new look enters from its side: at the start it lies wholly outside the view's area.
      int32_t mx, my;
      motion_of(e.transition.side, &mx, &my);
      int32_t to_go = slide_to_go(e, width, height, p);
      int32_t cx = x - mx * to_go, cy = y - my * to_go;
      return !intersect(box, Box{cx, cy, cx + width, cy + height}).empty();
    }
    case TransitionEffect::kFlipFromLeft:
    case TransitionEffect::kFlipFromRight:
      // The first half of the turn shows the previous picture; edge-on nothing shows.
      if (p < 0.5 && !e.previous.empty()) return false;
      return width * std::fabs(std::cos(kPi * p)) >= 0.5;
    default:
      return true;
  }
}

Image &transition_content(const View &view, int32_t width, int32_t height, bool *fresh) {
  auto it = table().find(&view);
  if (it == table().end()) {
    static Image unkept;
    unkept = Image(width, height, 0u);
    *fresh = false;
    return unkept;
  }
  Entry &e = it->second;
  *fresh = !e.content_stale && e.content.width == width && e.content.height == height;
  if (!*fresh) {
    if (e.content.width != width || e.content.height != height) {
      recycle(e.content);
      e.content = take_image(width, height);
    }
    std::fill(e.content.pixels.begin(), e.content.pixels.end(), 0u);
    e.content_stale = false;
  }
  return e.content;
}

void transition_area_changed(const Window &window, const Rect *r) {
  for (auto &item : table()) {
    Entry &e = item.second;
    if (e.content_stale || e.view->window() != &window) continue;
    if (r != nullptr) {
      Rect a = e.view->rect_in_window();
      if (r->x >= a.x + a.width || a.x >= r->x + r->width || r->y >= a.y + a.height ||
          a.y >= r->y + r->height)
        continue;
    }
    e.content_stale = true;
  }
}

void forget_transition(const View *view) {
  auto it = table().find(view);
  if (it == table().end()) return;
  recycle(it->second);
  table().erase(it);
  stop_ticker_when_idle();
}

}  // namespace platform
