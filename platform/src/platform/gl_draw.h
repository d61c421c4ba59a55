// GL helpers shared by the context kinds: drawing a texture over the bound framebuffer.
// REQUIRES: a GLES2 context current on the calling thread.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/image.h"
#include "platform/view.h"

namespace platform {

// Program and buffers for drawing one texture over the viewport, made on first use per context.
struct GlTextureDrawer {
  uint32_t program = 0;
  int32_t sampler = -1;
  bool failed = false;
};

// Draws the texture over the whole viewport (its first row at the bottom). false when the
// drawing program cannot be made.
bool draw_texture(GlTextureDrawer *drawer, uint32_t texture);
// Deletes the program (the context must be current).
void release_texture_drawer(GlTextureDrawer *drawer);

// What the window compositor keeps in a context: its program and the window's picture as a
// texture (kept, so a frame where only a layer changed needs no new upload).
struct GlCompositor {
  GlTextureDrawer layers;
  uint32_t program = 0;
  int32_t sampler = -1;
  bool failed = false;
  uint32_t picture = 0;
  int32_t picture_width = 0, picture_height = 0;
};

// Draws on the bound framebuffer of fb_width x fb_height pixels: black, each layer's texture
// scaled into its placement and clipped, then the window's picture (0xAARRGGBB rows, top first)
// blended over by its alpha. Placements are in the picture's pixels and scaled to the
// framebuffer. A null picture draws the one uploaded last. false when nothing could be drawn.
bool composite_frame(GlCompositor *compositor, int32_t fb_width, int32_t fb_height,
                     const Image *picture, const std::vector<LayerPlacement> &layers);
void release_compositor(GlCompositor *compositor);
// Reads the bound framebuffer (GL's rows bottom up) into out, top row first.
bool read_framebuffer(int32_t width, int32_t height, Image *out);

}  // namespace platform
