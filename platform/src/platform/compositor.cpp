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

void compose_layers(const Image &frame, const std::vector<LayerPlacement> &layers, Image *out) {
  // Black, in the storage of the last picture when it has the size: one row filled, the others
  // copied from it.
  out->resize(frame.width, frame.height);
  if (!out->empty()) {
    std::fill_n(out->row(0), out->width, 0xFF000000u);
    for (int32_t y = 1; y < out->height; ++y)
      memcpy(out->row(y), out->row(0), size_t(out->width) * sizeof(uint32_t));
  }
  // Each layer's read-back, kept between frames for the same reason. It is filled on the layer's
  // GL thread, so the lambda is handed this thread's one through a reference.
  thread_local Image kept_picture;
  Image &read_back = kept_picture;
  note_layers_composed_in_memory();
  for (const LayerPlacement &placed : layers) {
    const GlLayer &layer = placed.layer;
    if (layer.gl == nullptr || layer.texture == 0 || layer.width <= 0 || layer.height <= 0 ||
        placed.width <= 0 || placed.height <= 0)
      continue;
    // The picture its owner drew on the processor when there is one; otherwise the texture read
    // back, which with a software rasteriser first waits for the texture's drawing to finish.
    const Image *source = layer.picture.get();
    if (source == nullptr || source->width != layer.width || source->height != layer.height) {
      bool read = false;
      layer.gl->run(
          [&] { read = read_texture(layer.texture, layer.width, layer.height, &read_back); });
      if (!read) continue;
      source = &read_back;
    }
    const Image &picture = *source;
    const int32_t left = std::max({placed.clip_left, placed.x, 0});
    const int32_t top = std::max({placed.clip_top, placed.y, 0});
    const int32_t right = std::min({placed.clip_right, placed.x + placed.width, out->width});
    const int32_t bottom = std::min({placed.clip_bottom, placed.y + placed.height, out->height});
    if (left >= right) continue;
    // The picture's column of each screen column, worked out once for the layer rather than with
    // a division per pixel.
    thread_local std::vector<int32_t> columns;
    columns.resize(size_t(right - left));
    for (int32_t x = left; x < right; ++x)
      columns[size_t(x - left)] = int32_t(int64_t(x - placed.x) * picture.width / placed.width);
    const bool one_to_one = placed.width == picture.width;
    for (int32_t y = top; y < bottom; ++y) {
      const int64_t sy = int64_t(y - placed.y) * picture.height / placed.height;
      const uint32_t *src = picture.row(int32_t(sy));
      uint32_t *dst = out->row(y) + left;
      const int32_t n = right - left;
      // The layer is opaque where it is shown.
      if (one_to_one) {
        const uint32_t *from = src + (left - placed.x);
        for (int32_t i = 0; i < n; ++i) dst[i] = from[i] | 0xFF000000u;
      } else {
        for (int32_t i = 0; i < n; ++i) dst[i] = src[columns[size_t(i)]] | 0xFF000000u;
      }
    }
  }
  for (int32_t y = 0; y < frame.height; ++y) {
    const uint32_t *src = frame.row(y);
    uint32_t *dst = out->row(y);
    for (int32_t x = 0; x < frame.width; ++x) {
      const uint32_t s = src[x];
      if ((s >> 24) == 0xFF) {
        dst[x] = s;
      } else if ((s >> 24) != 0) {
        dst[x] = blend_over(dst[x], s);
      }
    }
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
