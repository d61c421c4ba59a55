#include "interface/linux/video_gl.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/gl_context.h"
#include "platform/gl_thread.h"

namespace {
std::mutex g_lock;
std::unique_ptr<platform::GlThread> g_thread;
bool g_reported = false;
}  // namespace

platform::GlThread *video_gl_thread() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_thread != nullptr) return g_thread.get();
  std::string error;
  std::unique_ptr<platform::GlContext> context = platform::create_gl_context(&error);
  if (context != nullptr) g_thread = platform::GlThread::start(std::move(context), &error);
  if (g_thread == nullptr && !g_reported) {
    std::printf("video: no OpenGL ES 2 context: %s\n", error.c_str());
    g_reported = true;
  }
  return g_thread.get();
}

void video_gl_shutdown() {
  std::unique_ptr<platform::GlThread> thread;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    thread = std::move(g_thread);
    g_reported = false;
  }
}
