#include "platform/gl_draw.h"

#include <GLES2/gl2.h>

#include <cstdio>
#include <vector>

#include "platform/gl_context.h"

namespace platform {
namespace {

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

bool make_program(GlTextureDrawer *drawer) {
  GLuint vs = compile(GL_VERTEX_SHADER, kBlitVertex);
  GLuint fs = compile(GL_FRAGMENT_SHADER, kBlitFragment);
  if (vs == 0 || fs == 0) {
    if (vs != 0) glDeleteShader(vs);
    if (fs != 0) glDeleteShader(fs);
    return false;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glBindAttribLocation(program, 0, "pos");
  glLinkProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    glDeleteProgram(program);
    return false;
  }
  drawer->program = program;
  drawer->sampler = glGetUniformLocation(program, "picture");
  return true;
}

}  // namespace

bool draw_texture(GlTextureDrawer *drawer, uint32_t texture) {
  if (drawer->failed) return false;
  if (drawer->program == 0 && !make_program(drawer)) {
    drawer->failed = true;
    return false;
  }
  static const GLfloat kQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
  glUseProgram(drawer->program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  glUniform1i(drawer->sampler, 0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, kQuad);
  glEnableVertexAttribArray(0);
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
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &old_fb);
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (ok) {
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    ok = glGetError() == GL_NO_ERROR;
    if (ok) {
      *out = Image(width, height);
      for (int32_t y = 0; y < height; ++y) {
        const uint8_t *src = rgba.data() + size_t(height - 1 - y) * width * 4;
        uint32_t *dst = out->row(y);
        for (int32_t x = 0; x < width; ++x, src += 4) {
          dst[x] = uint32_t(src[3]) << 24 | uint32_t(src[0]) << 16 | uint32_t(src[1]) << 8 |
                   uint32_t(src[2]);
        }
      }
    }
  }
  glBindFramebuffer(GL_FRAMEBUFFER, GLuint(old_fb));
  glDeleteFramebuffers(1, &fb);
  return ok;
}

}  // namespace platform
