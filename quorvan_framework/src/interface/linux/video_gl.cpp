/*
 * Forwards to the platform's shared GL thread, passing the renderer's warm-up as a callback that
 * receives that thread.
 */
#include "interface/linux/video_gl.h"

#include "interface/linux/es2_renderer.h"
#include "platform/gl_thread.h"

platform::GlThread *video_gl_thread() {
  return platform::shared_gl_thread();
}

void video_gl_prepare() {
  platform::prepare_shared_gl_thread([](platform::GlThread &gl) { ES2Renderer::warm_up(gl); });
}

void video_gl_shutdown() {
  platform::shutdown_shared_gl_thread();
}
