#include "interface/linux/es2_renderer.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "common/qv_debug_log.h"
#include "ozm_base/ozm_base.h"
#include "platform/gl_context.h"
#include "platform/gl_thread.h"
#include "platform/view.h"

#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif

namespace {

const char kVertexShader[] =
    "attribute vec4 vPosition;\n"
    "attribute vec2 vTexCoord;\n"
    "attribute vec2 vLogoTexCoord;\n"
    "attribute vec2 vSubtitleTexCoord;\n"
    "varying highp vec2 texCoord;\n"
    "varying highp vec2 logoTexCoord;\n"
    "varying highp vec2 subtitleTexCoord;\n"
    "void main() {\n"
    "  texCoord = vTexCoord;\n"
    "  logoTexCoord = vLogoTexCoord;\n"
    "  subtitleTexCoord = vSubtitleTexCoord;\n"
    "  gl_Position = vPosition;\n"
    "}\n";

// The declarations both fragment shaders share; yCoord, uCoord, vCoord, txture and use_yuv are
// declared for compatibility and not used.
#define FRAGMENT_DECLARATIONS              \
  "precision mediump float;\n"             \
  "varying highp vec2 texCoord;\n"         \
  "varying highp vec2 logoTexCoord;\n"     \
  "varying highp vec2 subtitleTexCoord;\n" \
  "uniform sampler2D txture_y;\n"          \
  "uniform sampler2D txture_u;\n"          \
  "uniform sampler2D txture_v;\n"          \
  "uniform sampler2D logoTexture;\n"       \
  "uniform sampler2D subtitleTexture;\n"   \
  "uniform highp vec2 yCoord;\n"           \
  "uniform highp vec2 uCoord;\n"           \
  "uniform highp vec2 vCoord;\n"           \
  "uniform sampler2D txture;\n"            \
  "uniform int use_yuv;\n"

// BT.601, limited range. The subtitle picture is blended over the video here as in the RGB
// shader, so picture subtitles show over YUV video too.
#define YUV_TO_RGB                                                                       \
  "  highp vec3 yuv = vec3(texture2D(txture_y, texCoord).a,\n"                           \
  "                        texture2D(txture_u, texCoord).a,\n"                           \
  "                        texture2D(txture_v, texCoord).a) - vec3(0.0625, 0.5, 0.5);\n" \
  "  highp vec3 rgb = mat3(1.164, 1.164, 1.164,\n"                                       \
  "                        0.0, -0.391, 2.018,\n"                                        \
  "                        1.596, -0.813, 0.0) * yuv;\n"
#define MIX_OVERLAYS                                                  \
  "  vec4 logo = texture2D(logoTexture, logoTexCoord);\n"             \
  "  rgb = mix(rgb, logo.rgb, logo.a);\n"                             \
  "  vec4 subtitle = texture2D(subtitleTexture, subtitleTexCoord);\n" \
  "  rgb = mix(rgb, subtitle.rgb, subtitle.a);\n"

const char kYuvFragmentShader[] = FRAGMENT_DECLARATIONS "void main() {\n" YUV_TO_RGB MIX_OVERLAYS
                                                        "  gl_FragColor = vec4(rgb, 1.0);\n"
                                                        "}\n";

const char kRgbFragmentShader[] = FRAGMENT_DECLARATIONS
    "void main() {\n"
    "  vec3 rgb = texture2D(txture_y, texCoord).rgb;\n" MIX_OVERLAYS
    "  gl_FragColor = vec4(rgb, 1.0);\n"
    "}\n";

// The same without the overlays, while the logo and the subtitle picture are both the
// transparent defaults: mixing those in changes no pixel, and with a software rasteriser their
// two texture reads are about half the cost of each drawn picture.
const char kYuvVideoOnlyShader[] = FRAGMENT_DECLARATIONS "void main() {\n" YUV_TO_RGB
                                                         "  gl_FragColor = vec4(rgb, 1.0);\n"
                                                         "}\n";

const char kRgbVideoOnlyShader[] = FRAGMENT_DECLARATIONS
    "void main() {\n"
    "  gl_FragColor = vec4(texture2D(txture_y, texCoord).rgb, 1.0);\n"
    "}\n";

enum { kUnitRgb = 0, kUnitLogo = 1, kUnitSubtitle = 2, kUnitY = 3, kUnitU = 4, kUnitV = 5 };
enum { kAttribPosition = 0, kAttribTexCoord = 1, kAttribLogo = 2, kAttribSubtitle = 3 };

// The 16 x 16 transparent picture that stands in until a logo or subtitle picture is set.
const uint8_t kDefaultOverlay[16 * 16 * 4] = {};
const rect kDefaultOverlayRect = {1, 1, 17, 17};
const eui_size kDefaultOverlaySize = {16, 16};

const float kQuadVertices[8] = {-1, 1, 1, 1, -1, -1, 1, -1};

// The smallest power of two from `from` up that is at least n.
int32_t pow2_at_least(int32_t n, int32_t from) {
  int32_t v = from;
  while (v < n && v < (1 << 30)) v <<= 1;
  return v;
}

void set_quad(float *coords, float s0, float t0, float s1, float t1) {
  const float values[8] = {s0, t0, s1, t0, s0, t1, s1, t1};
  std::memcpy(coords, values, sizeof values);
}

GLuint LoadShader(GLenum type, const char *source) {
  GLuint shader = glCreateShader(type);
  if (shader == 0) return 0;
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint compiled = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (!compiled) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    if (length > 1) {
      char *log = static_cast<char *>(std::malloc(size_t(length)));
      if (log != nullptr) {
        glGetShaderInfoLog(shader, length, nullptr, log);
        std::printf("Error compiling shader:\n%s\n", log);
        std::free(log);
      }
    }
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

void end_yuv_texture(tagYUV_CTX *ctx) {
  for (uint32_t &texture : ctx->yuvTexture) {
    if (texture != 0) glDeleteTextures(1, &texture);
    texture = 0;
  }
  std::free(ctx->yuvTextureBuf);
  ctx->yuvTextureBuf = nullptr;
}

void delete_texture(uint32_t *texture) {
  if (*texture != 0) glDeleteTextures(1, texture);
  *texture = 0;
}

// A new texture on the unit, filled from fill (width x height texels of format).
GLuint make_texture(int32_t unit, int32_t width, int32_t height, GLenum format, GLint min_filter,
                    GLint mag_filter, const void *fill) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag_filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), width, height, 0, format, GL_UNSIGNED_BYTE, fill);
  return texture;
}

}  // namespace

std::unique_ptr<ES2Renderer> ES2Renderer::create(platform::GlThread *gl) {
  if (gl == nullptr) return nullptr;
  std::unique_ptr<ES2Renderer> renderer(new ES2Renderer(gl));
  bool ok = false;
  gl->run([&] { ok = renderer->init_gl(); });
  if (!ok) return nullptr;
  return renderer;
}

std::unique_ptr<ES2Renderer> ES2Renderer::start(platform::GlThread *gl) {
  if (gl == nullptr) return nullptr;
  // On the GL thread itself later work would run at once, before a posted set-up.
  if (gl->on_gl_thread()) return create(gl);
  std::unique_ptr<ES2Renderer> renderer(new ES2Renderer(gl));
  ES2Renderer *r = renderer.get();
  // The destructor's release runs on the GL thread after this.
  gl->post([r] {
    if (!r->init_gl()) qv_debug_log("ES2Renderer: the GL set-up failed\n");
  });
  return renderer;
}

void ES2Renderer::warm_up(platform::GlThread &gl) {
  ES2Renderer renderer(&gl);
  if (renderer.init_gl()) renderer.resize_gl(1024, 768);
}

ES2Renderer::~ES2Renderer() {
  gl_->run([this] { release_all_gl(); });
}

void ES2Renderer::init_variables() {
  ozm_memset(&yuv_ctx, 0, sizeof yuv_ctx);
  yuv_ctx.use_yuv = 1;
  yuv_ctx.uv_pix_type = GL_UNSIGNED_BYTE;  // not a format until the first set-up
  for (int32_t &u : yuv_ctx.uniform_yuv) u = -1;
  texture_size_x = texture_size_y = texture_size_x_real = 0;
  sub_img_width = sub_img_height = 0;
  std::memcpy(spriteVertices, kQuadVertices, sizeof spriteVertices);
  set_quad(spriteTexcoords, 0, 0, 1, 1);
  ozm_memset(&logo, 0, sizeof logo);
  ozm_memset(&subtitle, 0, sizeof subtitle);
  set_quad(logo.texcoords, 0, 0, 1, 1);
  set_quad(subtitle.texcoords, 0, 0, 1, 1);
  g_magnify_ratio = 0;
  std::lock_guard<std::mutex> guard(deferred_lock_);
  deferred_ = Deferred();
}

bool ES2Renderer::init_gl() {
  init_variables();
  const char *version = reinterpret_cast<const char *>(glGetString(GL_VERSION));
  const char *extensions = reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS));
  if (version == nullptr) return false;  // no context current
  unpack_row_length = std::strncmp(version, "OpenGL ES 3", 11) == 0 ||
                      (extensions != nullptr && std::strstr(extensions, "GL_EXT_unpack_subimage"));
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_size);
  if (!load_shaders()) return false;
  size_mode = 0;
  vec_ratio = 0;
  glGenFramebuffers(1, &framebuffer);
  bind_program_state();
  return glGetError() == GL_NO_ERROR;
}

bool ES2Renderer::link_program(uint32_t prog) {
  glLinkProgram(prog);
  GLint linked = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &linked);
  if (!linked) {
    char log[512] = {};
    glGetProgramInfoLog(prog, sizeof log, nullptr, log);
    std::printf("Error linking program:\n%s\n", log);
  }
  return linked != 0;
}

const char *ES2Renderer::fragment_source() const {
  return yuv_ctx.use_yuv ? (overlays_shown ? kYuvFragmentShader : kYuvVideoOnlyShader)
                         : (overlays_shown ? kRgbFragmentShader : kRgbVideoOnlyShader);
}

bool ES2Renderer::load_shaders() {
  GLuint vertex = LoadShader(GL_VERTEX_SHADER, kVertexShader);
  const char *source = fragment_source();
  program_source_ = source;
  GLuint fragment = LoadShader(GL_FRAGMENT_SHADER, source);
  program = glCreateProgram();
  if (vertex == 0 || fragment == 0 || program == 0) {
    if (vertex != 0) glDeleteShader(vertex);
    if (fragment != 0) glDeleteShader(fragment);
    if (program != 0) glDeleteProgram(program);
    program = 0;
    return false;
  }
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  glBindAttribLocation(program, kAttribPosition, "vPosition");
  glBindAttribLocation(program, kAttribTexCoord, "vTexCoord");
  glBindAttribLocation(program, kAttribLogo, "vLogoTexCoord");
  glBindAttribLocation(program, kAttribSubtitle, "vSubtitleTexCoord");
  bool linked = link_program(program);
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  if (!linked) {
    glDeleteProgram(program);
    program = 0;
    return false;
  }
  // "texture" and "nUseLogo" name no uniform of these shaders: their locations stay -1.
  uniforms[0] = glGetUniformLocation(program, "texture");
  uniforms[1] = glGetUniformLocation(program, "logoTexture");
  uniforms[2] = glGetUniformLocation(program, "subtitleTexture");
  uniforms[3] = glGetUniformLocation(program, "nUseLogo");
  return true;
}

// The program, its attribute arrays and its sampler units. The context is shared with other
// drawing (the presenter, the compositor), so this runs before every draw.
void ES2Renderer::bind_program_state() {
  if (program == 0) return;
  glUseProgram(program);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glVertexAttribPointer(kAttribPosition, 2, GL_FLOAT, GL_FALSE, 0, spriteVertices);
  glVertexAttribPointer(kAttribTexCoord, 2, GL_FLOAT, GL_FALSE, 0, spriteTexcoords);
  glVertexAttribPointer(kAttribLogo, 2, GL_FLOAT, GL_FALSE, 0, logo.texcoords);
  glVertexAttribPointer(kAttribSubtitle, 2, GL_FLOAT, GL_FALSE, 0, subtitle.texcoords);
  for (GLuint a = 0; a < 4; ++a) glEnableVertexAttribArray(a);
  glUniform1i(uniforms[1], kUnitLogo);
  glUniform1i(uniforms[2], kUnitSubtitle);
  if (yuv_ctx.use_yuv) {
    const char *names[3] = {"txture_y", "txture_u", "txture_v"};
    for (int32_t i = 0; i < 3; ++i) {
      yuv_ctx.uniform_yuv[i] = glGetUniformLocation(program, names[i]);
      glUniform1i(yuv_ctx.uniform_yuv[i], kUnitY + i);
      glActiveTexture(GL_TEXTURE0 + kUnitY + i);
      glBindTexture(GL_TEXTURE_2D, yuv_ctx.yuvTexture[i]);
    }
  } else {
    yuv_ctx.uniform_yuv[0] = glGetUniformLocation(program, "txture_y");
    glUniform1i(yuv_ctx.uniform_yuv[0], kUnitRgb);
    glActiveTexture(GL_TEXTURE0 + kUnitRgb);
    glBindTexture(GL_TEXTURE_2D, spriteTexture);
  }
  glActiveTexture(GL_TEXTURE0 + kUnitLogo);
  glBindTexture(GL_TEXTURE_2D, logo.texture);
  glActiveTexture(GL_TEXTURE0 + kUnitSubtitle);
  glBindTexture(GL_TEXTURE_2D, subtitle.texture);
}

void ES2Renderer::release_frame_textures() {
  delete_texture(&spriteTexture);
  end_yuv_texture(&yuv_ctx);
  std::free(sub_rgb);
  sub_rgb = nullptr;
}

void ES2Renderer::release_all_gl() {
  release_frame_textures();
  delete_texture(&logo.texture);
  delete_texture(&subtitle.texture);
  publish_layer(ES2Layer());
  delete_texture(&layer_texture);
  if (framebuffer != 0) glDeleteFramebuffers(1, &framebuffer);
  framebuffer = 0;
  if (program != 0) glDeleteProgram(program);
  program = 0;
  presenter_ = nullptr;
}

bool ES2Renderer::resize_from_layer(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> guard(render_lock_);
  bool complete = false;
  gl_->run([&] { complete = resize_gl(width, height); });
  return complete;
}

void ES2Renderer::post_resize_from_layer(int32_t width, int32_t height) {
  gl_->post([this, width, height] { resize_gl(width, height); });
}

bool ES2Renderer::resize_gl(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0 || width > max_texture_size || height > max_texture_size) {
    return false;
  }
  if (layer_texture == 0 || width != backingWidth || height != backingHeight) {
    // Nothing is drawn in the new layer yet.
    publish_layer(ES2Layer());
    delete_texture(&layer_texture);
    layer_texture = make_texture(kUnitRgb, width, height, GL_RGBA, GL_NEAREST, GL_NEAREST, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, layer_texture, 0);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  if (width != backingWidth || height != backingHeight) ++layout_;
  backingWidth = width;
  backingHeight = height;
  prepare_picture_storage();
  return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

int32_t ES2Renderer::set_video_rect(const rect *d, const rect *s) {
  return begin_video_rect(d, s).get();
}

std::future<int32_t> ES2Renderer::begin_video_rect(const rect *d, const rect *s) {
  // The promise is kept by the work: run, it gives the result; dropped unrun, its destructor
  // answers 1, so nobody waits for ever.
  struct Answer {
    std::promise<int32_t> promise;
    bool given = false;
    void give(int32_t result) {
      promise.set_value(result);
      given = true;
    }
    ~Answer() {
      if (!given) promise.set_value(1);
    }
  };
  auto answer = std::make_shared<Answer>();
  std::future<int32_t> result = answer->promise.get_future();
  const std::optional<rect> dest = d != nullptr ? std::optional<rect>(*d) : std::nullopt;
  const std::optional<rect> source = s != nullptr ? std::optional<rect>(*s) : std::nullopt;
  auto work = [this, answer, dest, source] {
    answer->give(set_video_rect_gl(dest ? &*dest : nullptr, source ? &*source : nullptr));
  };
  // On the GL thread itself a posted layout would run after the caller's later work.
  if (gl_->on_gl_thread())
    work();
  else
    gl_->post(std::move(work));
  return result;
}

void ES2Renderer::update_video_rect(const rect *d, const rect *s) {
  if (d == nullptr || s == nullptr) return;
  std::lock_guard<std::mutex> guard(deferred_lock_);
  deferred_.pending = true;
  deferred_.video_rect = *d;
  deferred_.video_src_rect = *s;
}

int32_t ES2Renderer::set_video_rect_gl(const rect *d, const rect *s) {
  if (d == nullptr || s == nullptr) {
    apply_size_mode();
    return 1;
  }
  {
    std::lock_guard<std::mutex> guard(deferred_lock_);
    if (deferred_.pending) deferred_.video_src_rect = *s;
  }
  const int64_t dw = rect_width(d), dh = rect_height(d);
  const int64_t sw = rect_width(s), sh = rect_height(s);
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return 1;
  video_rect = *d;
  video_src_rect = *s;
  glViewport(d->left, d->top, GLsizei(dw), GLsizei(dh));

  // The fit scale k = min(dw / sw, dh / sh); the sub-image is the source area that covers the
  // whole destination at k (worked out in integers, so 640 x 360 in 1024 x 768 is 640 x 480).
  const float kx = float(dw) / float(sw), ky = float(dh) / float(sh);
  const float k = std::min(kx, ky);
  vec_ratio = std::min(kx, ky) / std::max(kx, ky);
  if (dw * sh <= dh * sw) {
    sub_img_width = int32_t(sw);
    sub_img_height = int32_t(dh * sw / dw);
  } else {
    sub_img_width = int32_t(dw * sh / dh);
    sub_img_height = int32_t(sh);
  }
  texture_size_x = pow2_at_least(sub_img_width + 2, 256);
  texture_size_y = pow2_at_least(sub_img_height + 2, 256);
  picture_linesize_y = picture_linesize_u = picture_linesize_v = sub_img_width + 2;
  texture_size_x_real = pow2_at_least(picture_linesize_y, 256);

  release_frame_textures();
  sprite_tex_x = float(sub_img_width) / float(texture_size_x);
  sprite_tex_y = float(sub_img_height) / float(texture_size_y);
  set_quad(spriteTexcoords, 0, 0, sprite_tex_x, sprite_tex_y);
  picture_shift_x = picture_shift_y = 0;
  g_magnify_ratio = k;
  if (texture_size_x_real > max_texture_size || texture_size_y > max_texture_size) {
    qv_debug_log("set_video_rect: a %dx%d picture needs textures beyond %d pixels\n", int(sw),
                 int(sh), int(max_texture_size));
    return 1;
  }

  ozm_get_video_frame_type(&frame_type);
  yuv_ctx.use_yuv = (frame_type == OZM_FRAME_TYPE_YUV420P || frame_type == OZM_FRAME_TYPE_NV12);
  // The program is made again only for another pair of shaders (a film of another layout): the
  // same pair linked again would be the same program.
  if (program == 0 || program_source_ != fragment_source()) {
    if (program != 0) glDeleteProgram(program);
    program = 0;
    if (!load_shaders()) return 1;
  }

  if (yuv_ctx.use_yuv) {
    yuv_ctx.uv_pix_type = frame_type == OZM_FRAME_TYPE_NV12 ? GL_LUMINANCE_ALPHA : GL_ALPHA;
    const int32_t w = texture_size_x_real, h = texture_size_y;
    yuv_ctx.yuvTextureBuf = static_cast<uint8_t *>(std::malloc(size_t(w) * h));
    if (yuv_ctx.yuvTextureBuf == nullptr) return 1;
    // Black: Y 16, U and V 127.
    ozm_memset(yuv_ctx.yuvTextureBuf, 16, size_t(w) * h);
    yuv_ctx.yuvTexture[0] =
        make_texture(kUnitY, w, h, GL_ALPHA, GL_LINEAR, GL_LINEAR, yuv_ctx.yuvTextureBuf);
    ozm_memset(yuv_ctx.yuvTextureBuf, 127, size_t(w) * h);
    for (int32_t i = 1; i < 3; ++i) {
      yuv_ctx.yuvTexture[i] = make_texture(kUnitY + i, w / 2, h / 2, yuv_ctx.uv_pix_type, GL_LINEAR,
                                           GL_LINEAR, yuv_ctx.yuvTextureBuf);
    }
    yuv_ctx.raw_yuv_width = w;
    yuv_ctx.raw_yuv_height = h;
  } else {
    const size_t bytes = size_t(texture_size_x_real) * texture_size_y * 4;
    sub_rgb = static_cast<uint8_t *>(std::calloc(bytes, 1));
    if (sub_rgb == nullptr) return 1;
    spriteTexture = make_texture(kUnitRgb, texture_size_x_real, texture_size_y, GL_RGBA, GL_NEAREST,
                                 GL_LINEAR, sub_rgb);
  }
  // Pictures drawn in memory need no overlay textures: the transparent ones wait for the first
  // frame drawn by the textures (1-2 MB each to make, on the way to a film's first picture).
  if (!platform::layers_composed_in_memory()) make_default_overlays_gl();
  // Where the frames will sit (render_buffer_gl places them the same way): the picture's place
  // in the sub-image, moved in to keep a black border of 2 texels (1 in the RGB texture) on its
  // left and top, which the texture coordinates follow.
  const int32_t border = yuv_ctx.use_yuv ? 2 : 1;
  const int32_t x0 = std::max(int32_t(sub_img_width - sw) / 2, 0);
  const int32_t y0 = std::max(int32_t(sub_img_height - sh) / 2, 0);
  picture_shift_x = std::max(x0, border) - x0;
  picture_shift_y = std::max(y0, border) - y0;
  bind_program_state();
  apply_size_mode();
  prepare_picture_storage();
  return glGetError() == GL_NO_ERROR ? 0 : 1;
}

void ES2Renderer::apply_size_mode() {
  ++layout_;
  const float tx = sprite_tex_x, ty = sprite_tex_y;
  // The ranges below are those of a picture placed at its layout's own place; the picture sits
  // picture_shift texels further in (its black border), so every range moves with it.
  const float dx =
      texture_size_x_real > 0 ? float(picture_shift_x) / float(texture_size_x_real) : 0;
  const float dy = texture_size_y > 0 ? float(picture_shift_y) / float(texture_size_y) : 0;
  if (size_mode == 1 || size_mode == 2) {
    const float r = size_mode == 1 ? vec_ratio : g_magnify_ratio;
    set_quad(spriteTexcoords, dx + tx * (1 - r) / 2, dy + ty * (1 - r) / 2, dx + tx * (1 + r) / 2,
             dy + ty * (1 + r) / 2);
  } else {
    set_quad(spriteTexcoords, dx, dy, dx + tx, dy + ty);
  }
}

void ES2Renderer::set_size_mode(int32_t mode) {
  // Read back on the GL thread after this in order (get_size_mode): nobody waits.
  gl_->post([this, mode] {
    if (mode == size_mode) return;
    size_mode = mode;
    apply_size_mode();
  });
}

int32_t ES2Renderer::get_size_mode() {
  int32_t mode = 0;
  gl_->run([&] { mode = size_mode; });
  return mode;
}

int32_t ES2Renderer::set_video_logo(const rect *r, const uint8_t *pixels, const eui_size *size) {
  int32_t result = 1;
  gl_->run([&] { result = set_overlay_gl(&logo, kUnitLogo, r, pixels, size); });
  return result;
}

int32_t ES2Renderer::post_video_logo(const rect *r, const uint8_t *pixels, const eui_size *size) {
  if (r == nullptr || pixels == nullptr || size == nullptr || size->width <= 0 || size->height <= 0)
    return 1;
  gl_->post([this, at = *r, pixels, picture = *size] {
    set_overlay_gl(&logo, kUnitLogo, &at, pixels, &picture);
  });
  return 0;
}

int32_t ES2Renderer::set_video_subtitle(const rect *r, const uint8_t *pixels,
                                        const eui_size *size) {
  int32_t result = 1;
  gl_->run([&] {
    result = set_overlay_gl(&subtitle, kUnitSubtitle, r, pixels, size);
    if (result == 0) {
      subtitle_width = size->width;
      subtitle_height = size->height;
    }
  });
  return result;
}

// A picture of pw x ph put at (1, 1) of a transparent texture, with coordinates that show it at
// r over the video rectangle, one texel per point when r has the picture's size. The texture
// keeps a transparent texel on every side of the picture, which is what the clamped coordinates
// outside r read.
int32_t ES2Renderer::set_overlay_gl(Overlay *overlay, int32_t unit, const rect *r,
                                    const uint8_t *pixels, const eui_size *size) {
  if (r == nullptr || pixels == nullptr || size == nullptr) return 1;
  const int32_t pw = size->width, ph = size->height;
  if (pw <= 0 || ph <= 0 || pw > max_texture_size - 2 || ph > max_texture_size - 2) return 1;
  overlay->r = *r;
  overlay->pixels = pixels;
  overlay->size = *size;
  const int32_t vw = rect_width(&video_rect), vh = rect_height(&video_rect);
  int32_t u = 16, v = 16;
  while ((u < pw + 2 || 2 * u < vw) && u < max_texture_size) u <<= 1;
  while ((v < ph + 2 || 2 * v < vh) && v < max_texture_size) v <<= 1;
  delete_texture(&overlay->texture);
  std::vector<uint8_t> zeros(size_t(u) * v * 4, 0);
  overlay->texture = make_texture(unit, u, v, GL_RGBA, GL_NEAREST, GL_LINEAR, zeros.data());
  glTexSubImage2D(GL_TEXTURE_2D, 0, 1, 1, pw, ph, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  overlay->texture_width = u;
  overlay->texture_height = v;
  const float rw = float(rect_width(r)), rh = float(rect_height(r));
  const float s0 = r->left < 1 ? 0.0f : -rw * float(r->left) / (float(u) * float(pw));
  const float s1 = rw * float(vw - r->left) / (float(u) * float(pw));
  const float t0 = r->top < 1 ? 0.0f : -rh * float(r->top) / (float(v) * float(ph));
  const float t1 = rh * float(vh - r->top) / (float(v) * float(ph));
  set_quad(overlay->texcoords, s0, t0, s1, t1);
  if (pixels != kDefaultOverlay) {
    show_overlays_gl();
    if (overlay == &subtitle) subtitle_shown_ = true;
  }
  ++layout_;  // a picture in memory drawn before shows the old overlay
  return glGetError() == GL_NO_ERROR ? 0 : 1;
}

void ES2Renderer::show_overlays_gl() {
  if (overlays_shown) return;
  overlays_shown = true;
  if (program == 0) return;
  glDeleteProgram(program);
  program = 0;
  if (load_shaders()) bind_program_state();
}

int32_t ES2Renderer::render_buffer(const uint8_t *pixels, int64_t length, int32_t h, int32_t y,
                                   int32_t u, int32_t v) {
  std::lock_guard<std::mutex> guard(render_lock_);
  int32_t result = 1;
  gl_->run([&] { result = render_buffer_gl(pixels, length, h, y, u, v); });
  return result;
}

// Uploads width x rows texels read row by row line_texels apart. The texture is bound to unit.
bool ES2Renderer::upload_plane(uint32_t texture, int32_t unit, int32_t x, int32_t y, int32_t width,
                               int32_t rows, uint32_t format, int32_t texel_bytes,
                               int32_t line_texels, const uint8_t *start) {
  if (width <= 0 || rows <= 0) return true;
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (line_texels == width) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, rows, format, GL_UNSIGNED_BYTE, start);
  } else if (unpack_row_length) {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, line_texels);
    glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, rows, format, GL_UNSIGNED_BYTE, start);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  } else {
    for (int32_t row = 0; row < rows; ++row) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, x, y + row, width, 1, format, GL_UNSIGNED_BYTE,
                      start + int64_t(row) * line_texels * texel_bytes);
    }
  }
  return glGetError() == GL_NO_ERROR;
}

// A frame's plane uploaded as upload_plane does, and, where the picture meets the edge of the
// area the texture coordinates show (its border moved out of sight: picture_shift), its outer
// columns and rows once more into the border texels beside them: the linear filtering at the
// picture's edge then mixes the picture with itself, not with the border's black. The chroma
// textures' border is one texel wide, which stays black: there the filtering mixes a little of
// the border's neutral chroma into the outermost pixels. (Columns need GL_UNPACK_ROW_LENGTH;
// without it they are left out rather than sent a row at a time.)
bool ES2Renderer::upload_picture_plane(uint32_t texture, int32_t unit, int32_t x, int32_t y,
                                       int32_t width, int32_t rows, uint32_t format,
                                       int32_t texel_bytes, int32_t line_texels,
                                       const uint8_t *start, int32_t texture_width,
                                       int32_t texture_height) {
  if (!upload_plane(texture, unit, x, y, width, rows, format, texel_bytes, line_texels, start))
    return false;
  if (width <= 0 || rows <= 0) return true;
  bool ok = true;
  // The texel at each edge of the texture stays black: coordinates past the picture (a
  // magnified size mode) are clamped to it.
  if (picture_shift_x > 0 && unpack_row_length) {
    if (x > 1)
      ok = ok &&
           upload_plane(texture, unit, x - 1, y, 1, rows, format, texel_bytes, line_texels, start);
    if (x + width < texture_width - 1)
      ok = ok && upload_plane(texture, unit, x + width, y, 1, rows, format, texel_bytes,
                              line_texels, start + int64_t(width - 1) * texel_bytes);
  }
  if (picture_shift_y > 0) {
    if (y > 1)
      ok = ok &&
           upload_plane(texture, unit, x, y - 1, width, 1, format, texel_bytes, line_texels, start);
    if (y + rows < texture_height - 1)
      ok = ok && upload_plane(texture, unit, x, y + rows, width, 1, format, texel_bytes,
                              line_texels, start + int64_t(rows - 1) * line_texels * texel_bytes);
  }
  return ok;
}

int32_t ES2Renderer::render_buffer_gl(const uint8_t *pixels, int64_t length, int32_t h, int32_t ly,
                                      int32_t lu, int32_t lv) {
  Deferred change;
  {
    std::lock_guard<std::mutex> guard(deferred_lock_);
    change = deferred_;
    deferred_.pending = false;
  }
  if (change.pending) {
    set_video_rect_gl(&change.video_rect, &change.video_src_rect);
    set_overlay_gl(&logo, kUnitLogo, &logo.r, logo.pixels, &logo.size);
    set_overlay_gl(&subtitle, kUnitSubtitle, &subtitle.r, subtitle.pixels, &subtitle.size);
  }
  int32_t type = 0;
  ozm_get_video_frame_type(&type);
  const bool yuv = type == OZM_FRAME_TYPE_YUV420P || type == OZM_FRAME_TYPE_NV12;
  if (program != 0 && (yuv != (yuv_ctx.use_yuv != 0) || (yuv && type != frame_type))) {
    // The stream's layout changed since the textures were made for it: make them again.
    rect d = video_rect, s = video_src_rect;
    set_video_rect_gl(&d, &s);
  }
  if (pixels == nullptr || program == 0 || layer_texture == 0 || texture_size_x == 0 || h <= 0 ||
      ly <= 0) {
    return 1;
  }
  if (type == OZM_FRAME_TYPE_NV12) lu = lv = lu / 2;

  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glViewport(0, 0, backingWidth, backingHeight);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);

  const int32_t sw = rect_width(&video_src_rect), sh = rect_height(&video_src_rect);
  const int32_t x0 = std::max((sub_img_width - sw) / 2, 0);
  const int32_t y0 = std::max((sub_img_height - sh) / 2, 0);
  picture_linesize_y = ly;
  picture_linesize_u = lu;
  picture_linesize_v = lv;

  // The readable end of each plane is checked before anything is uploaded: a short buffer is
  // refused rather than read past.
  auto fits = [&](int64_t offset, int32_t line_bytes, int32_t rows, int32_t row_bytes) {
    if (rows <= 0 || row_bytes <= 0) return true;
    return offset >= 0 && offset + int64_t(line_bytes) * (rows - 1) + row_bytes <= length;
  };

  bool ok = true;
  Planes planes{};
  if (yuv_ctx.use_yuv) {
    const int32_t tw = yuv_ctx.raw_yuv_width, th = yuv_ctx.raw_yuv_height;
    picture_x = std::max(x0, 2);
    picture_y = std::max(y0, 2);
    chroma_x = std::max(x0 / 2, 1);
    chroma_y = std::max(y0 / 2, 1);
    const int32_t yw = std::min({sw, ly, tw - picture_x});
    const int32_t yrows = std::min(h, th - picture_y);
    const int32_t cw = std::min((sw + 1) / 2, tw / 2 - chroma_x);
    const int32_t crows = std::min((h + 1) / 2, th / 2 - chroma_y);
    const int64_t chroma = int64_t(ly) * sh;
    if (lu <= 0) return 1;
    if (!fits(0, ly, yrows, yw)) return 1;
    if (type == OZM_FRAME_TYPE_NV12) {
      // Luminance-alpha texels read as byte pairs: fed from one byte before the interleaved
      // plane, the alpha of each texel is U; fed from the plane itself, it is V.
      const int32_t pairs = std::min(cw, lu);
      if (!fits(chroma, lu * 2, crows, pairs * 2)) return 1;
      ok = upload_picture_plane(yuv_ctx.yuvTexture[0], kUnitY, picture_x, picture_y, yw, yrows,
                                GL_ALPHA, 1, ly, pixels, tw, th) &&
           upload_picture_plane(yuv_ctx.yuvTexture[1], kUnitU, chroma_x, chroma_y, pairs, crows,
                                GL_LUMINANCE_ALPHA, 2, lu, pixels + chroma - 1, tw / 2, th / 2) &&
           upload_picture_plane(yuv_ctx.yuvTexture[2], kUnitV, chroma_x, chroma_y, pairs, crows,
                                GL_LUMINANCE_ALPHA, 2, lu, pixels + chroma, tw / 2, th / 2);
      planes = Planes{
          pixels, pixels + chroma, pixels + chroma + 1, ly, lu * 2, lu * 2, yw, yrows, pairs, crows,
          2};
    } else {
      const int64_t v_start = chroma + int64_t(lu) * ((sh + 1) / 2);
      const int32_t uw = std::min(cw, lu), vw = std::min(cw, lv);
      if (lv <= 0 || !fits(chroma, lu, crows, uw) || !fits(v_start, lv, crows, vw)) return 1;
      ok = upload_picture_plane(yuv_ctx.yuvTexture[0], kUnitY, picture_x, picture_y, yw, yrows,
                                GL_ALPHA, 1, ly, pixels, tw, th) &&
           upload_picture_plane(yuv_ctx.yuvTexture[1], kUnitU, chroma_x, chroma_y, uw, crows,
                                GL_ALPHA, 1, lu, pixels + chroma, tw / 2, th / 2) &&
           upload_picture_plane(yuv_ctx.yuvTexture[2], kUnitV, chroma_x, chroma_y, vw, crows,
                                GL_ALPHA, 1, lv, pixels + v_start, tw / 2, th / 2);
      planes = Planes{pixels, pixels + chroma, pixels + v_start, ly,    lu, lv,
                      yw,     yrows,           std::min(uw, vw), crows, 1};
    }
  } else {
    picture_x = std::max(x0, 1);
    picture_y = std::max(y0, 1);
    chroma_x = chroma_y = 0;
    const int32_t line = ly >= sw * 4 ? ly / 4 : sw;
    const int32_t w = std::min(sw, texture_size_x_real - picture_x);
    const int32_t rows = std::min(sh, texture_size_y - picture_y);
    if (!fits(0, line * 4, rows, w * 4)) return 1;
    ok = upload_picture_plane(spriteTexture, kUnitRgb, picture_x, picture_y, w, rows, GL_RGBA, 4,
                              line, pixels, texture_size_x_real, texture_size_y);
  }
  if (!ok) return 1;
  // For a compositor that works from memory the picture is drawn here as well: reading the
  // texture back would wait for its drawing, which a software rasteriser does only then.
  if (planes.y != nullptr && !subtitle_shown_ && !texture_shown_.load() &&
      platform::layers_composed_in_memory()) {
    // No compositor shows the texture: it is drawn only when someone reads it (read_layer),
    // and the software rasteriser's work is left out of every frame.
    std::shared_ptr<const platform::Image> picture = draw_in_memory(planes);
    if (picture != nullptr) {
      layer_stale_ = true;
      last_picture_ = std::move(picture);
      picture_layout_ = layout_;
      present_picture_gl();
      return 0;
    }
  }
  return draw_gl() ? 0 : 1;
}

bool ES2Renderer::picture_current_gl() const {
  return last_picture_ != nullptr && picture_layout_ == layout_ && !subtitle_shown_ &&
         !texture_shown_.load();
}

void ES2Renderer::present_picture_gl() {
  presented++;
  publish_layer(ES2Layer{layer_texture, backingWidth, backingHeight, last_picture_});
  if (presenter_) presenter_(layer_texture, backingWidth, backingHeight);
}

// The storage of pictures drawn in memory whose last holder (the compositor, a snapshot) let them
// go: the next picture is drawn into it rather than into a fresh allocation, whose pages the
// system would zero and fault in again (3 MB for each frame of a 1024x768 layer). A picture in
// use is never written: its storage comes here only once no one holds it.
struct ES2Renderer::PictureStore {
  std::mutex lock;
  std::vector<std::vector<uint32_t>> spare;
};

// Storage for the layer's first picture drawn in memory, made while the layer is sized or laid
// out for a film (before the film's first frame comes): the first picture would otherwise pay
// for a fresh allocation, its pages zeroed and faulted in (9-11 ms for 1024x768, several times
// that under load), on the way to the screen.
void ES2Renderer::prepare_picture_storage() {
  if (!platform::layers_composed_in_memory() || backingWidth <= 0 || backingHeight <= 0) return;
  if (picture_store_ == nullptr) picture_store_ = std::make_shared<PictureStore>();
  const size_t pixels = size_t(backingWidth) * size_t(backingHeight);
  std::lock_guard<std::mutex> guard(picture_store_->lock);
  for (const std::vector<uint32_t> &spare : picture_store_->spare)
    if (spare.size() == pixels) return;
  if (picture_store_->spare.size() < 2) picture_store_->spare.emplace_back(pixels);
}

std::shared_ptr<platform::Image> ES2Renderer::new_picture(int32_t width, int32_t height) {
  if (picture_store_ == nullptr) picture_store_ = std::make_shared<PictureStore>();
  auto picture = std::make_unique<platform::Image>();
  {
    std::lock_guard<std::mutex> guard(picture_store_->lock);
    // One of the picture's size if there is one: another would be allocated again.
    std::vector<std::vector<uint32_t>> &spare = picture_store_->spare;
    if (!spare.empty()) {
      auto fits = std::find_if(spare.begin(), spare.end(), [&](const std::vector<uint32_t> &s) {
        return s.size() == size_t(width) * size_t(height);
      });
      if (fits == spare.end()) fits = spare.end() - 1;
      picture->pixels = std::move(*fits);
      spare.erase(fits);
    }
  }
  picture->resize(width, height);
  // The store outlives the renderer while a picture of it is held.
  std::shared_ptr<PictureStore> store = picture_store_;
  return std::shared_ptr<platform::Image>(picture.release(), [store](platform::Image *done) {
    {
      // Two are enough: the picture shown and the one being drawn.
      std::lock_guard<std::mutex> guard(store->lock);
      if (store->spare.size() < 2) store->spare.push_back(std::move(done->pixels));
    }
    delete done;
  });
}

std::shared_ptr<const platform::Image> ES2Renderer::draw_in_memory(const Planes &planes) {
  const int32_t width = backingWidth, height = backingHeight;
  if (width <= 0 || height <= 0 || yuv_ctx.raw_yuv_width <= 1 || yuv_ctx.raw_yuv_height <= 1) {
    return nullptr;
  }
  std::shared_ptr<platform::Image> picture = new_picture(width, height);
  // The quad's texture coordinates: the layer's top row takes t0, its left column s0 (the
  // texture's first row is the frame's top row).
  const YuvLayout at{yuv_ctx.raw_yuv_width,
                     yuv_ctx.raw_yuv_height,
                     picture_x,
                     picture_y,
                     chroma_x,
                     chroma_y,
                     spriteTexcoords[0],
                     spriteTexcoords[1],
                     spriteTexcoords[2],
                     spriteTexcoords[5]};
  draw_yuv_picture(planes, at, picture.get());
  if (logo.pixels != nullptr && logo.pixels != kDefaultOverlay) blend_logo_in_memory(picture.get());
  return picture;
}

// The logo mixed in as the mixing program does (the logo's colour by its alpha), each layer
// pixel taking the logo texel under its centre; only the rows and columns where the picture
// lies in the logo texture are visited.
void ES2Renderer::blend_logo_in_memory(platform::Image *picture) const {
  const int32_t width = picture->width, height = picture->height;
  const int32_t u = logo.texture_width, v = logo.texture_height;
  const int32_t pw = logo.size.width, ph = logo.size.height;
  if (width <= 0 || height <= 0 || u <= 0 || v <= 0 || pw <= 0 || ph <= 0) return;
  const float s0 = logo.texcoords[0], t0 = logo.texcoords[1];
  const float s1 = logo.texcoords[2], t1 = logo.texcoords[5];
  // The picture sits at texel (1, 1) of its texture.
  auto texel = [](float from, float to, int32_t i, int32_t n, int32_t size) {
    const float at = from + (float(i) + 0.5f) * (to - from) / float(n);
    return int32_t(std::floor(at * float(size))) - 1;
  };
  thread_local std::vector<int32_t> cols;
  cols.assign(size_t(width), -1);
  int32_t first = width, last = 0;
  for (int32_t x = 0; x < width; ++x) {
    const int32_t c = texel(s0, s1, x, width, u);
    if (c < 0 || c >= pw) continue;
    cols[size_t(x)] = c;
    first = std::min(first, x);
    last = x + 1;
  }
  for (int32_t row = 0; row < height && first < last; ++row) {
    const int32_t r = texel(t0, t1, row, height, v);
    if (r < 0 || r >= ph) continue;
    const uint8_t *line = logo.pixels + int64_t(r) * pw * 4;
    uint32_t *out = picture->row(row);
    for (int32_t x = first; x < last; ++x) {
      if (cols[size_t(x)] < 0) continue;
      const uint8_t *l = line + cols[size_t(x)] * 4;
      const uint32_t a = l[3];
      if (a == 0) continue;
      const uint32_t p = out[x];
      auto mix = [a](uint32_t under, uint32_t over) {
        return (under * (255 - a) + over * a + 127) / 255;
      };
      out[x] = 0xFF000000u | mix((p >> 16) & 0xFF, l[0]) << 16 | mix((p >> 8) & 0xFF, l[1]) << 8 |
               mix(p & 0xFF, l[2]);
    }
  }
}

void ES2Renderer::make_default_overlays_gl() {
  // Transparent textures where there were none change no pixel: a picture in memory drawn before
  // them is still current.
  const uint64_t layout = layout_;
  if (logo.texture == 0) {
    set_overlay_gl(&logo, kUnitLogo, &kDefaultOverlayRect, kDefaultOverlay, &kDefaultOverlaySize);
  }
  if (subtitle.texture == 0) {
    set_overlay_gl(&subtitle, kUnitSubtitle, &kDefaultOverlayRect, kDefaultOverlay,
                   &kDefaultOverlaySize);
  }
  layout_ = layout;
}

bool ES2Renderer::draw_textures_gl() {
  if (program == 0 || layer_texture == 0) return false;
  make_default_overlays_gl();
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glViewport(0, 0, backingWidth, backingHeight);
  glDisable(GL_BLEND);
  bind_program_state();
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  layer_stale_ = false;
  return glGetError() == GL_NO_ERROR;
}

bool ES2Renderer::draw_gl() {
  if (!draw_textures_gl()) return false;
  last_picture_.reset();
  presented++;
  publish_layer(ES2Layer{layer_texture, backingWidth, backingHeight, nullptr});
  if (presenter_) presenter_(layer_texture, backingWidth, backingHeight);
  return true;
}

int32_t ES2Renderer::refresh_video() {
  bool ok = false;
  gl_->run([&] {
    // The picture in memory of the last frame still shows what the textures would draw.
    if (picture_current_gl()) {
      present_picture_gl();
      ok = true;
      return;
    }
    ok = draw_gl();
  });
  return ok ? 0 : 1;
}

int32_t ES2Renderer::render_subtitle_pic(const uint8_t *pixels) {
  bool ok = false;
  gl_->run([&] {
    if (pixels == nullptr || subtitle.texture == 0 || subtitle_width <= 0) return;
    glActiveTexture(GL_TEXTURE0 + kUnitSubtitle);
    glBindTexture(GL_TEXTURE_2D, subtitle.texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 1, 1, subtitle_width, subtitle_height, GL_RGBA,
                    GL_UNSIGNED_BYTE, pixels);
    show_overlays_gl();
    subtitle_shown_ = true;
    ok = glGetError() == GL_NO_ERROR && draw_gl();
  });
  return ok ? 0 : 1;
}

void ES2Renderer::set_presenter(Presenter presenter) {
  // Only the GL thread calls it, after this in order: nobody waits.
  gl_->post(
      [this, presenter = std::move(presenter)]() mutable { presenter_ = std::move(presenter); });
}

void ES2Renderer::finish() {
  gl_->run([] { glFinish(); });
}

bool ES2Renderer::read_layer(platform::Image *out) {
  bool ok = false;
  gl_->run([&] {
    if (layer_texture == 0) return;
    if (layer_stale_) draw_textures_gl();
    ok = platform::read_texture(layer_texture, backingWidth, backingHeight, out);
  });
  return ok;
}

void ES2Renderer::set_texture_shown(bool shown) {
  gl_->run([&] {
    texture_shown_.store(shown);
    // The compositor that starts showing the texture finds the last frame in it.
    if (shown && layer_stale_) draw_textures_gl();
  });
}

void ES2Renderer::publish_layer(const ES2Layer &layer) {
  std::lock_guard<std::mutex> guard(layer_lock_);
  shown_ = layer;
}

ES2Layer ES2Renderer::layer() {
  std::lock_guard<std::mutex> guard(layer_lock_);
  return shown_;
}

ES2RendererState ES2Renderer::state() {
  ES2RendererState s{};
  gl_->run([&] {
    s.texture_size_x = texture_size_x;
    s.texture_size_y = texture_size_y;
    s.texture_size_x_real = texture_size_x_real;
    s.sub_img_width = sub_img_width;
    s.sub_img_height = sub_img_height;
    s.vec_ratio = vec_ratio;
    s.g_magnify_ratio = g_magnify_ratio;
    s.sprite_tex_x = sprite_tex_x;
    s.sprite_tex_y = sprite_tex_y;
    std::memcpy(s.sprite_texcoords, spriteTexcoords, sizeof spriteTexcoords);
    std::memcpy(s.logo_texcoords, logo.texcoords, sizeof logo.texcoords);
    std::memcpy(s.subtitle_texcoords, subtitle.texcoords, sizeof subtitle.texcoords);
    s.logo_texture_width = logo.texture_width;
    s.logo_texture_height = logo.texture_height;
    s.subtitle_texture_width = subtitle.texture_width;
    s.subtitle_texture_height = subtitle.texture_height;
    s.picture_x = picture_x;
    s.picture_y = picture_y;
    s.chroma_x = chroma_x;
    s.chroma_y = chroma_y;
    s.picture_linesize_y = picture_linesize_y;
    s.picture_linesize_u = picture_linesize_u;
    s.picture_linesize_v = picture_linesize_v;
    s.use_yuv = yuv_ctx.use_yuv;
    s.uv_pix_type = yuv_ctx.uv_pix_type;
    s.size_mode = size_mode;
    s.backing_width = backingWidth;
    s.backing_height = backingHeight;
    s.presented = presented;
    if (picture_store_ != nullptr) {
      std::lock_guard<std::mutex> guard(picture_store_->lock);
      s.spare_pictures = int32_t(picture_store_->spare.size());
    }
    std::memcpy(s.uniforms, uniforms, sizeof uniforms);
    s.program_linked = program != 0;
  });
  return s;
}
