/*
 * Draws and reads pixels with the GL context current on the calling thread. composite_frame
 * uploads the window's picture if one is given, clears the framebuffer to black, draws the layers
 * through draw_texture and blends the picture over them last. Both shader programs are built by
 * link on first use and kept in the caller's struct; a failed build is remembered there, so later
 * calls return false at once. Both draws share one quad on attribute 0, and both readers go
 * through read_pixels, which turns GL's bottom-up RGBA rows into a top-first Image.
 */
#include "platform/gl_draw.h"

#include <GLES2/gl2.h>

#include <cstdio>
#include <vector>

#include "platform/gl_context.h"

namespace platform {
namespace {

// Maps clip coordinates -1..1 to texture coordinates 0..1 without a flip: y = -1 gives v = 0, so
// the texture's first row lands at the bottom.
const char kBlitVertex[] =
    "attribute vec2 pos;\n"
    "varying highp vec2 uv;\n"
    "void main() {\n"
    "  uv = pos * 0.5 + 0.5;\n"
    "  gl_Position = vec4(pos, 0.0, 1.0);\n"
    "}\n";

const char kBlitFragment[] =
    "precision mediump float;\n"
    "varying highp vec2 uv;\n"
    "uniform sampler2D picture;\n"
    "void main() { gl_FragColor = texture2D(picture, uv); }\n";

// Returns 0 on failure, after printing at most 511 characters of the log and deleting the shader,
// so the caller has nothing to free.
GLuint compile(GLenum type, const char *source) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[512] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    std::fprintf(stderr, "platform: blit shader: %s\n", log);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// The window's picture: rows top first, bytes B, G, R, A of 0xAARRGGBB pixels.
const char kPictureVertex[] =
    "attribute vec2 pos;\n"
    "varying highp vec2 uv;\n"
    "void main() {\n"
    "  uv = vec2(pos.x * 0.5 + 0.5, 0.5 - pos.y * 0.5);\n"
    "  gl_Position = vec4(pos, 0.0, 1.0);\n"
    "}\n";

// The picture's bytes B, G, R, A are uploaded as if they were R, G, B, A, so the sampled red
// channel holds blue. The .bgra swizzle puts them back without converting pixels on the processor.
const char kPictureFragment[] =
    "precision mediump float;\n"
    "varying highp vec2 uv;\n"
    "uniform sampler2D picture;\n"
    "void main() { gl_FragColor = texture2D(picture, uv).bgra; }\n";

// Returns a program the caller owns, or 0 with both shaders already freed.
GLuint link(const char *vertex, const char *fragment) {
  GLuint vs = compile(GL_VERTEX_SHADER, vertex);
  GLuint fs = compile(GL_FRAGMENT_SHADER, fragment);
  // Both shaders are compiled before this test, so one may exist when the other failed and has to
  // be deleted here.
  if (vs == 0 || fs == 0) {
    if (vs != 0) glDeleteShader(vs);
    if (fs != 0) glDeleteShader(fs);
    return 0;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  // A location binding takes effect only at the next link, so it comes before glLinkProgram.
  // use_quad_only relies on pos being attribute 0 in both programs.
  glBindAttribLocation(program, 0, "pos");
  glLinkProgram(program);
  // A shader attached to a program is only marked for deletion; GL frees it together with the
  // program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

// Leaves the drawer untouched on failure; draw_texture then sets its failed flag.
bool make_program(GlTextureDrawer *drawer) {
  GLuint program = link(kBlitVertex, kBlitFragment);
  if (program == 0) return false;
  drawer->program = program;
  drawer->sampler = glGetUniformLocation(program, "picture");
  return true;
}

// Corners in triangle strip order: bottom left, bottom right, top left, top right, which make two
// triangles covering the viewport.
const GLfloat kQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};

// Attribute 0 is the quad; other drawers of the context (the video renderer) leave further
// arrays enabled that point into their own memory, which must not be read here.
void use_quad_only() {
  // With buffer 0 bound, GL takes the pointer below as an address in client memory; with another
  // buffer bound it would be an offset into that buffer.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, kQuad);
  glEnableVertexAttribArray(0);
  for (GLuint index = 1; index < 4; ++index) glDisableVertexAttribArray(index);
}

// A picture-pixel edge on the framebuffer: picture pixels scaled to framebuffer pixels.
int32_t scaled(int32_t v, int32_t to, int32_t from) {
  // The product is taken in 64 bits so that large coordinates do not overflow before the division,
  // which drops the fraction: 100 of 1024 on 1920 pixels gives 187. from must not be zero.
  return int32_t(int64_t(v) * to / from);
}

// Reads the bound framebuffer (GL's rows bottom up) into out, top row first, as 0xAARRGGBB;
// with keep_alpha false every pixel is opaque.
bool read_pixels(int32_t width, int32_t height, bool keep_alpha, Image *out) {
  if (width <= 0 || height <= 0) return false;
  // Kept between reads: a new frame-sized buffer at every frame costs an allocation and its
  // page faults.
  thread_local std::vector<uint8_t> rgba;
  // The thread's buffer follows the size asked for; the size_t cast keeps the product out of
  // 32-bit arithmetic.
  rgba.resize(size_t(width) * height * 4);
  // Rows must be packed without gaps, since the loop below steps by width * 4 bytes. An alignment
  // of 8 set elsewhere would pad rows of odd width.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  if (glGetError() != GL_NO_ERROR) return false;
  out->resize(width, height);
  for (int32_t y = 0; y < height; ++y) {
    // With height 3, output row 0 is read from GL row 2 and output row 2 from GL row 0.
    const uint8_t *src = rgba.data() + size_t(height - 1 - y) * width * 4;
    uint32_t *dst = out->row(y);
    for (int32_t x = 0; x < width; ++x, src += 4) {
      const uint32_t alpha = keep_alpha ? src[3] : 0xFFu;
      // Source bytes 10 20 30 FF (hex) become 0xFF102030.
      dst[x] = alpha << 24 | uint32_t(src[0]) << 16 | uint32_t(src[1]) << 8 | uint32_t(src[2]);
    }
  }
  return true;
}

}  // namespace

bool draw_texture(GlTextureDrawer *drawer, uint32_t texture) {
  // A failed build is not tried again, so a broken driver does not cost a compile and a log line
  // at each frame.
  if (drawer->failed) return false;
  if (drawer->program == 0 && !make_program(drawer)) {
    drawer->failed = true;
    return false;
  }
  glUseProgram(drawer->program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  glUniform1i(drawer->sampler, 0);
  use_quad_only();
  // The texture replaces what is under it, whatever its alpha.
  glDisable(GL_BLEND);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  return glGetError() == GL_NO_ERROR;
}

void release_texture_drawer(GlTextureDrawer *drawer) {
  if (drawer->program != 0) glDeleteProgram(drawer->program);
  drawer->program = 0;
}

bool read_texture(uint32_t texture, int32_t width, int32_t height, Image *out) {
  if (width <= 0 || height <= 0) return false;
  GLint old_fb = 0;
  // The caller's framebuffer binding is saved here and restored on success and failure alike, as
  // the temporary one is bound only to reach the texture's pixels.
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &old_fb);
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  // Pixels are read only from a complete framebuffer, and before the old binding comes back. Alpha
  // is kept here, unlike in read_framebuffer.
  bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE &&
            read_pixels(width, height, true, out);
  glBindFramebuffer(GL_FRAMEBUFFER, GLuint(old_fb));
  glDeleteFramebuffers(1, &fb);
  return ok;
}

bool composite_frame(GlCompositor *compositor, int32_t fb_width, int32_t fb_height,
                     const Image *picture, const std::vector<LayerPlacement> &layers) {
  if (compositor->failed || fb_width <= 0 || fb_height <= 0) return false;
  if (compositor->program == 0) {
    compositor->program = link(kPictureVertex, kPictureFragment);
    if (compositor->program == 0) {
      compositor->failed = true;
      return false;
    }
    compositor->sampler = glGetUniformLocation(compositor->program, "picture");
  }
  glActiveTexture(GL_TEXTURE0);
  if (picture != nullptr && !picture->empty()) {
    if (compositor->picture == 0) glGenTextures(1, &compositor->picture);
    glBindTexture(GL_TEXTURE_2D, compositor->picture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // New storage is allocated only when the size changes; otherwise the pixels go into the
    // existing texture. The filters and edge clamping are set with it because the texture has no
    // mipmaps and may have sides that are not powers of two, which GLES2 samples only with such
    // settings.
    if (compositor->picture_width != picture->width ||
        compositor->picture_height != picture->height) {
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, picture->width, picture->height, 0, GL_RGBA,
                   GL_UNSIGNED_BYTE, picture->pixels.data());
      compositor->picture_width = picture->width;
      compositor->picture_height = picture->height;
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, picture->width, picture->height, GL_RGBA,
                      GL_UNSIGNED_BYTE, picture->pixels.data());
    }
  }
  const int32_t pw = compositor->picture_width, ph = compositor->picture_height;
  glDisable(GL_BLEND);
  glViewport(0, 0, fb_width, fb_height);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // Placements are measured in picture pixels, so without an uploaded picture there is no scale
  // for them. The framebuffer has been cleared to black by then.
  if (pw <= 0 || ph <= 0) return false;
  bool ok = true;
  // Layers, each in its own viewport (GL counts rows from the bottom), cut to what its
  // superviews leave visible.
  glEnable(GL_SCISSOR_TEST);
  for (const LayerPlacement &placed : layers) {
    if (placed.layer.texture == 0 || placed.width <= 0 || placed.height <= 0) continue;
    // Edges are scaled, not widths, so layers that touch in the picture also touch on the
    // framebuffer. At 1024 to 1920, x = 1 with width 1 covers 1 to 3, and the next pixel starts at
    // 3.
    const int32_t left = scaled(placed.x, fb_width, pw);
    const int32_t right = scaled(placed.x + placed.width, fb_width, pw);
    const int32_t top = scaled(placed.y, fb_height, ph);
    const int32_t bottom = scaled(placed.y + placed.height, fb_height, ph);
    const int32_t clip_l = scaled(placed.clip_left, fb_width, pw);
    const int32_t clip_r = scaled(placed.clip_right, fb_width, pw);
    const int32_t clip_t = scaled(placed.clip_top, fb_height, ph);
    const int32_t clip_b = scaled(placed.clip_bottom, fb_height, ph);
    // An empty clip hides the layer, and a negative scissor size would be a GL error.
    if (clip_l >= clip_r || clip_t >= clip_b) continue;
    // GL measures from the bottom: on a framebuffer 1080 high, a layer whose bottom edge is at 300
    // starts at y = 780.
    glViewport(left, fb_height - bottom, right - left, bottom - top);
    glScissor(clip_l, fb_height - clip_b, clip_r - clip_l, clip_b - clip_t);
    // draw_texture stands first so that the remaining layers are still drawn after one has failed.
    ok = draw_texture(&compositor->layers, placed.layer.texture) && ok;
  }
  // The last layer's scissor and viewport would otherwise confine the picture to that layer's
  // area.
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, fb_width, fb_height);
  glUseProgram(compositor->program);
  glBindTexture(GL_TEXTURE_2D, compositor->picture);
  glUniform1i(compositor->sampler, 0);
  use_quad_only();
  glEnable(GL_BLEND);
  // Where the picture's alpha is 0 the layer shows through, and where it is 255 the picture covers
  // it. The colours are weighted here, so they are expected not to be premultiplied.
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glDisable(GL_BLEND);
  return glGetError() == GL_NO_ERROR && ok;
}

// Needs the context current. The reset at the end also clears the failed flags and the picture
// size, so the next composition builds and uploads afresh.
void release_compositor(GlCompositor *compositor) {
  release_texture_drawer(&compositor->layers);
  if (compositor->program != 0) glDeleteProgram(compositor->program);
  if (compositor->picture != 0) glDeleteTextures(1, &compositor->picture);
  *compositor = GlCompositor();
}

bool read_framebuffer(int32_t width, int32_t height, Image *out) {
  // A window's alpha means nothing once shown: the pixels are opaque.
  return read_pixels(width, height, false, out);
}

}  // namespace platform
