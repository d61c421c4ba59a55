// The thread that owns a GL context: every GL call on that context runs here, in the order it was
// handed in. Other threads hand work over with run(), which waits until it is done (and runs it
// at once when called on the GL thread itself, so work may hand over further work), or with
// post(), which does not wait.
//
// Threads: run(), post(), wait_ready() and on_gl_thread() from any thread; context() is for work
// running on the GL thread (or after wait_ready() said true). Destroying the GlThread finishes
// the work handed in, destroys the context on the GL thread and joins it.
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
  // Starts the thread and returns at once; the thread makes its context with make (loading the
  // graphics driver there, not on the caller's thread) and makes it current. Work handed in
  // meanwhile waits for the context; when it cannot be made, that work is dropped (run() returns
  // without running it) and wait_ready() says false.
  using ContextMaker = std::function<std::unique_ptr<GlContext>(std::string *error)>;
  static std::unique_ptr<GlThread> launch(ContextMaker make);
  ~GlThread();
  GlThread(const GlThread &) = delete;
  GlThread &operator=(const GlThread &) = delete;

  void run(const std::function<void()> &work);
  // Hands work over without waiting for it; it runs in order with the work of run().
  void post(std::function<void()> work);
  // Waits until the context is current on the thread: true, or false with *error when it could
  // not be made or made current.
  bool wait_ready(std::string *error);
  bool on_gl_thread() const;
  GlContext *context() const { return context_.get(); }

 private:
  struct Job {
    const std::function<void()> *work = nullptr;
    std::function<void()> owned;  // a posted job's work (work points at it)
    bool posted = false;          // nobody waits: the thread deletes the job
    bool done = false;
  };

  explicit GlThread(std::unique_ptr<GlContext> context) : context_(std::move(context)) {}
  void main(ContextMaker make);

  std::unique_ptr<GlContext> context_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::mutex lock_;
  std::condition_variable wake_;  // the GL thread waits for work
  std::condition_variable done_;  // callers wait for their work
  std::deque<Job *> jobs_;
  bool stopping_ = false;
  int32_t started_ = 0;  // 1 running, -1 the context could not be made or made current
  std::string failure_;  // why, when started_ is -1
};

// The process's GL thread, shared by everything that draws with the graphics processor (video
// layers, the SDL window's compositor), so that their textures live in one context. Made on first
// use with create_gl_context: SDL's context when SDL's video runs, surfaceless EGL otherwise.
// Null (with the reason printed once) when no context can be made. Make the first call on the UI
// thread when SDL's video runs. Shutting down REQUIRES that nothing still draws with it; a later
// call makes a new one.
GlThread *shared_gl_thread();
void shutdown_shared_gl_thread();
// Starts making the shared GL thread without waiting for it, so that its first user does not
// wait for the graphics driver to load: without SDL's video the surfaceless context is made on
// the GL thread itself, and then warm_up runs there with that thread (work that primes the
// driver, such as compiling shaders). shared_gl_thread() waits for the
// context, not for warm_up, which is queued ahead of any later work. A thread that exists
// already only takes warm_up; while SDL's video runs no thread is made here (the SDL screen
// makes its context when it opens, on its own thread).
void prepare_shared_gl_thread(std::function<void(GlThread &)> warm_up = {});

}  // namespace platform
