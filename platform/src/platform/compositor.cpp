// Putting a window's picture together with the layers drawn by the graphics processor, on the
// processor: used by backends that show pixels from memory (the headless screen, the SDL
// renderer when there is no GL context of ours on the window).
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/backend.h"
#include "platform/gl_context.h"
#include "platform/gl_thread.h"

namespace platform {
namespace {

// blend_over of a pixel over an opaque one, as blend_over computes it: with the destination's
// alpha 255 its weights reduce to src_alpha and 255 - src_alpha over 255 (rounded the same way).
inline uint32_t blend_over_opaque(uint32_t dst, uint32_t src) {
  const uint32_t sa = src >> 24, da = 255 - sa;
  uint32_t result = 0xFF000000u;
  for (int shift = 0; shift <= 16; shift += 8) {
    const uint32_t c = (((src >> shift) & 0xFF) * sa + ((dst >> shift) & 0xFF) * da + 127) / 255;
    result |= c << shift;
  }
  return result;
}

// Where the layer shows on a picture of width x height: its placement cut by its clip.
PixelBox visible_part(const LayerPlacement &placed, int32_t width, int32_t height) {
  PixelBox b;
  b.left = std::max({placed.clip_left, placed.x, 0});
  b.top = std::max({placed.clip_top, placed.y, 0});
  b.right = std::min({placed.clip_right, placed.x + placed.width, width});
  b.bottom = std::min({placed.clip_bottom, placed.y + placed.height, height});
  return b;
}

bool drawable(const LayerPlacement &placed) {
  const GlLayer &layer = placed.layer;
  return layer.gl != nullptr && layer.texture != 0 && layer.width > 0 && layer.height > 0 &&
         placed.width > 0 && placed.height > 0;
}

// Each drawable layer's picture for one composition: the one its owner drew on the processor,
// or else its texture read back (which with a software rasteriser first waits for the
// texture's drawing to finish); null for a layer that shows nothing.
class LayerSources {
 public:
  explicit LayerSources(const std::vector<LayerPlacement> &layers) {
    // The read-backs are kept between compositions, storage and all; they are filled on each
    // layer's GL thread, so the lambda is handed this thread's one through a reference.
    thread_local std::vector<Image> kept;
    if (kept.size() < layers.size()) kept.resize(layers.size());
    sources_.assign(layers.size(), nullptr);
    for (size_t i = 0; i < layers.size(); ++i) {
      const LayerPlacement &placed = layers[i];
      if (!drawable(placed)) continue;
      const GlLayer &layer = placed.layer;
      const Image *source = layer.picture.get();
      if (source == nullptr || source->width != layer.width || source->height != layer.height) {
        bool read = false;
        Image &read_back = kept[i];
        layer.gl->run(
            [&] { read = read_texture(layer.texture, layer.width, layer.height, &read_back); });
        source = read ? &read_back : nullptr;
      }
      sources_[i] = source;
    }
  }
  const Image *operator[](size_t i) const { return sources_[i]; }

 private:
  std::vector<const Image *> sources_;
};

// Composes the box of out (clipped to it) from scratch: black, the layers, frame blended over.
void compose_box(const Image &frame, const std::vector<LayerPlacement> &layers,
                 const LayerSources &sources, PixelBox box, Image *out) {
  box.left = std::max(box.left, 0), box.top = std::max(box.top, 0);
  box.right = std::min(box.right, out->width), box.bottom = std::min(box.bottom, out->height);
  if (box.left >= box.right || box.top >= box.bottom) return;
  const size_t span = size_t(box.right - box.left);
  for (int32_t y = box.top; y < box.bottom; ++y)
    std::fill_n(out->row(y) + box.left, span, 0xFF000000u);
  thread_local std::vector<int32_t> columns;
  for (size_t i = 0; i < layers.size(); ++i) {
    const Image *source = sources[i];
    if (source == nullptr) continue;
    const LayerPlacement &placed = layers[i];
    const Image &picture = *source;
    PixelBox v = visible_part(placed, out->width, out->height);
    const int32_t left = std::max(v.left, box.left), top = std::max(v.top, box.top);
    const int32_t right = std::min(v.right, box.right), bottom = std::min(v.bottom, box.bottom);
    if (left >= right || top >= bottom) continue;
    // The picture's column of each screen column, worked out once for the layer rather than with
    // a division per pixel.
    columns.resize(size_t(right - left));
    for (int32_t x = left; x < right; ++x)
      columns[size_t(x - left)] = int32_t(int64_t(x - placed.x) * picture.width / placed.width);
    const bool one_to_one = placed.width == picture.width;
    const int32_t n = right - left;
    for (int32_t y = top; y < bottom; ++y) {
      const int64_t sy = int64_t(y - placed.y) * picture.height / placed.height;
      const uint32_t *src = picture.row(int32_t(sy));
      uint32_t *dst = out->row(y) + left;
      // The layer is opaque where it is shown.
      if (one_to_one) {
        const uint32_t *from = src + (left - placed.x);
        for (int32_t k = 0; k < n; ++k) dst[k] = from[k] | 0xFF000000u;
      } else {
        for (int32_t k = 0; k < n; ++k) dst[k] = src[columns[size_t(k)]] | 0xFF000000u;
      }
    }
  }
  // Everything beneath is opaque now.
  for (int32_t y = box.top; y < box.bottom; ++y) {
    const uint32_t *src = frame.row(y);
    uint32_t *dst = out->row(y);
    for (int32_t x = box.left; x < box.right; ++x) {
      const uint32_t s = src[x];
      if ((s >> 24) == 0xFF) {
        dst[x] = s;
      } else if ((s >> 24) != 0) {
        dst[x] = blend_over_opaque(dst[x], s);
      }
    }
  }
}

// Whether two lists place the same layers in the same places (their pictures may differ).
bool same_places(const std::vector<LayerPlacement> &a, const std::vector<LayerPlacement> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const LayerPlacement &p = a[i], &q = b[i];
    if (p.view != q.view || p.layer.gl != q.layer.gl || p.layer.width != q.layer.width ||
        p.layer.height != q.layer.height || p.x != q.x || p.y != q.y || p.width != q.width ||
        p.height != q.height || p.clip_left != q.clip_left || p.clip_top != q.clip_top ||
        p.clip_right != q.clip_right || p.clip_bottom != q.clip_bottom ||
        drawable(p) != drawable(q))
      return false;
  }
  return true;
}

// Whether the layer may show another picture than it did: a new picture in memory, another
// texture, or a texture alone (whose contents cannot be told apart).
bool new_picture(const LayerPlacement &now, const LayerPlacement &before) {
  if (!drawable(now)) return false;
  return now.layer.picture == nullptr || now.layer.picture != before.layer.picture ||
         now.layer.texture != before.layer.texture;
}

}  // namespace

void compose_layers(const Image &frame, const std::vector<LayerPlacement> &layers, Image *out) {
  out->resize(frame.width, frame.height);
  note_layers_composed_in_memory();
  const LayerSources sources(layers);
  compose_box(frame, layers, sources, PixelBox{0, 0, frame.width, frame.height}, out);
}

const Image &LayerCompositor::compose(const Image &frame, const std::vector<LayerPlacement> &layers,
                                      bool frame_changed, const std::vector<PixelBox> *drawn,
                                      std::vector<PixelBox> *composed) {
  const PixelBox whole{0, 0, frame.width, frame.height};
  bool all = !valid_ || picture_.width != frame.width || picture_.height != frame.height ||
             !same_places(layers, shown_) ||
             (frame_changed && (drawn == nullptr || drawn->empty()));
  boxes_.clear();
  if (!all) {
    if (frame_changed) boxes_.insert(boxes_.end(), drawn->begin(), drawn->end());
    for (size_t i = 0; i < layers.size(); ++i)
      if (new_picture(layers[i], shown_[i]))
        boxes_.push_back(visible_part(layers[i], frame.width, frame.height));
    // Past a few rectangles, or most of the picture, one pass over all of it costs less.
    int64_t area = 0;
    for (const PixelBox &b : boxes_)
      area += int64_t(std::max(b.right - b.left, 0)) * std::max(b.bottom - b.top, 0);
    all = boxes_.size() > 32 || area >= int64_t(frame.width) * frame.height;
  }
  if (all) {
    boxes_.assign(1, whole);
    picture_.resize(frame.width, frame.height);
  }
  note_layers_composed_in_memory();
  if (!boxes_.empty()) {
    const LayerSources sources(layers);
    for (const PixelBox &b : boxes_) compose_box(frame, layers, sources, b, &picture_);
  }
  shown_ = layers;
  valid_ = true;
  if (composed != nullptr) *composed = boxes_;
  return picture_;
}

void Backend::present_layers(const Image &frame, const std::vector<LayerPlacement> &layers,
                             bool frame_changed, const std::vector<PixelBox> *drawn) {
  if (layers.empty()) {
    compositor_.forget();
    present(frame);
    return;
  }
  present(compositor_.compose(frame, layers, frame_changed, drawn));
}

}  // namespace platform
