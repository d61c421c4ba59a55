// GL helpers shared by the context kinds: drawing a texture over the bound framebuffer.
// REQUIRES: a GLES2 context current on the calling thread.
#pragma once
#include <cstdint>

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

}  // namespace platform
