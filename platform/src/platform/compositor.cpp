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

// One layer as the composition lays it: its picture and where it shows on the screen.
struct LaidLayer {
  const Image *picture = nullptr;
  const LayerPlacement *placed = nullptr;
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // its visible part, cut to the screen
  size_t columns = 0;                                // where its column table starts in columns_
};

}  // namespace

void compose_layers(const Image &frame, const std::vector<LayerPlacement> &layers, Image *out) {
  out->resize(frame.width, frame.height);
  note_layers_composed_in_memory();
  // Each layer's read-back, kept between frames with its storage. It is filled on the layer's GL
  // thread, so the lambda is handed this thread's one through a reference.
  thread_local std::vector<Image> kept_pictures;
  thread_local std::vector<LaidLayer> laid;
  // The picture's column of each screen column of each layer, worked out once per layer rather
  // than with a division per pixel.
  thread_local std::vector<int32_t> columns;
  if (kept_pictures.size() < layers.size()) kept_pictures.resize(layers.size());
  laid.clear();
  columns.clear();
  for (size_t i = 0; i < layers.size(); ++i) {
    const LayerPlacement &placed = layers[i];
    const GlLayer &layer = placed.layer;
    if (layer.gl == nullptr || layer.texture == 0 || layer.width <= 0 || layer.height <= 0 ||
        placed.width <= 0 || placed.height <= 0)
      continue;
    LaidLayer one;
    one.placed = &placed;
    one.left = std::max({placed.clip_left, placed.x, 0});
    one.top = std::max({placed.clip_top, placed.y, 0});
    one.right = std::min({placed.clip_right, placed.x + placed.width, out->width});
    one.bottom = std::min({placed.clip_bottom, placed.y + placed.height, out->height});
    if (one.left >= one.right || one.top >= one.bottom) continue;
    // The picture its owner drew on the processor when there is one; otherwise the texture read
    // back, which with a software rasteriser first waits for the texture's drawing to finish.
    one.picture = layer.picture.get();
    if (one.picture == nullptr || one.picture->width != layer.width ||
        one.picture->height != layer.height) {
      bool read = false;
      Image &read_back = kept_pictures[i];
      layer.gl->run(
          [&] { read = read_texture(layer.texture, layer.width, layer.height, &read_back); });
      if (!read) continue;
      one.picture = &read_back;
    }
    one.columns = columns.size();
    for (int32_t x = one.left; x < one.right; ++x)
      columns.push_back(int32_t(int64_t(x - placed.x) * one.picture->width / placed.width));
    laid.push_back(one);
  }
  // Row by row, so that each row is put together while it is in the cache: black, the layers
  // that cross it (opaque where they are shown), then the frame blended over. Black goes only
  // beside the first layer that crosses the row, which covers its own span.
  for (int32_t y = 0; y < out->height; ++y) {
    uint32_t *dst = out->row(y);
    int32_t covered_left = 0, covered_right = 0;
    for (const LaidLayer &one : laid) {
      if (y < one.top || y >= one.bottom) continue;
      covered_left = one.left, covered_right = one.right;
      break;
    }
    std::fill(dst, dst + covered_left, 0xFF000000u);
    std::fill(dst + covered_right, dst + out->width, 0xFF000000u);
    for (const LaidLayer &one : laid) {
      if (y < one.top || y >= one.bottom) continue;
      const LayerPlacement &placed = *one.placed;
      const Image &picture = *one.picture;
      const int64_t sy = int64_t(y - placed.y) * picture.height / placed.height;
      const uint32_t *src = picture.row(int32_t(sy));
      uint32_t *to = dst + one.left;
      const int32_t n = one.right - one.left;
      if (placed.width == picture.width) {
        const uint32_t *from = src + (one.left - placed.x);
        for (int32_t i = 0; i < n; ++i) to[i] = from[i] | 0xFF000000u;
      } else {
        const int32_t *cols = columns.data() + one.columns;
        for (int32_t i = 0; i < n; ++i) to[i] = src[cols[i]] | 0xFF000000u;
      }
    }
    blend_row(dst, frame.row(y), frame.width);
  }
}

void Backend::present_layers(const Image &frame, const std::vector<LayerPlacement> &layers,
                             bool frame_changed, const std::vector<PixelBox> *drawn) {
  (void)frame_changed;
  (void)drawn;
  if (layers.empty()) {
    present(frame);
    return;
  }
  compose_layers(frame, layers, &composed_);
  present(composed_);
}

}  // namespace platform
