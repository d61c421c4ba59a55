// The thread that owns a GL context: every GL call on that context runs here, in the order it was
// handed in. Other threads hand work over with run(), which waits until it is done (and runs it
// at once when called on the GL thread itself, so work may hand over further work).
//
// Threads: run() and on_gl_thread() from any thread; context() is for work running on the GL
// thread. Destroying the GlThread finishes the work handed in, destroys the context on the GL
// thread and joins it.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/gl_context.h"

namespace platform {

class GlThread {
 public:
  // Starts the thread and makes the context current on it. Null with *error when the context is
  // null or cannot be made current there.
  static std::unique_ptr<GlThread> start(std::unique_ptr<GlContext> context, std::string *error);
  ~GlThread();
  GlThread(const GlThread &) = delete;
  GlThread &operator=(const GlThread &) = delete;

  void run(const std::function<void()> &work);
  bool on_gl_thread() const;
  GlContext *context() const { return context_.get(); }

 private:
  struct Job {
    const std::function<void()> *work = nullptr;
    bool done = false;
  };

  explicit GlThread(std::unique_ptr<GlContext> context) : context_(std::move(context)) {}
  void main();

  std::unique_ptr<GlContext> context_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::mutex lock_;
  std::condition_variable wake_;  // the GL thread waits for work
  std::condition_variable done_;  // callers wait for their work
  std::deque<Job *> jobs_;
  bool stopping_ = false;
  int32_t started_ = 0;  // 1 running, -1 the context could not be made current
};

// The process's GL thread, shared by everything that draws with the graphics processor (video
// layers, the SDL window's compositor), so that their textures live in one context. Made on first
// use with create_gl_context: SDL's context when SDL's video runs, surfaceless EGL otherwise.
// Null (with the reason printed once) when no context can be made. Make the first call on the UI
// thread when SDL's video runs. Shutting down REQUIRES that nothing still draws with it; a later
// call makes a new one.
GlThread *shared_gl_thread();
void shutdown_shared_gl_thread();

}  // namespace platform
