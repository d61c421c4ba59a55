// Putting a window's picture together with the layers drawn by the graphics processor, on the
// processor: used by backends that show pixels from memory (the headless screen, the SDL
// renderer when there is no GL context of ours on the window).
#include <algorithm>

#include "platform/backend.h"
#include "platform/gl_context.h"
#include "platform/gl_thread.h"

namespace platform {

void compose_layers(const Image &frame, const std::vector<LayerPlacement> &layers, Image *out) {
  *out = Image(frame.width, frame.height, 0xFF000000u);
  for (const LayerPlacement &placed : layers) {
    const GlLayer &layer = placed.layer;
    if (layer.gl == nullptr || layer.texture == 0 || layer.width <= 0 || layer.height <= 0 ||
        placed.width <= 0 || placed.height <= 0)
      continue;
    Image picture;
    bool read = false;
    layer.gl->run(
        [&] { read = read_texture(layer.texture, layer.width, layer.height, &picture); });
    if (!read) continue;
    const int32_t left = std::max({placed.clip_left, placed.x, 0});
    const int32_t top = std::max({placed.clip_top, placed.y, 0});
    const int32_t right = std::min({placed.clip_right, placed.x + placed.width, out->width});
    const int32_t bottom = std::min({placed.clip_bottom, placed.y + placed.height, out->height});
    for (int32_t y = top; y < bottom; ++y) {
      const int64_t sy = int64_t(y - placed.y) * picture.height / placed.height;
      const uint32_t *src = picture.row(int32_t(sy));
      uint32_t *dst = out->row(y);
      for (int32_t x = left; x < right; ++x) {
        const int64_t sx = int64_t(x - placed.x) * picture.width / placed.width;
        // The layer is opaque where it is shown.
        dst[x] = src[sx] | 0xFF000000u;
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
                             bool frame_changed) {
  (void)frame_changed;
  if (layers.empty()) {
    present(frame);
    return;
  }
  Image composed;
  compose_layers(frame, layers, &composed);
  present(composed);
}

}  // namespace platform
