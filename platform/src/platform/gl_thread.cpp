#include "platform/gl_thread.h"

#include <cstdio>

namespace platform {

std::unique_ptr<GlThread> GlThread::start(std::unique_ptr<GlContext> context, std::string *error) {
  if (context == nullptr) {
    if (error != nullptr) *error = "no GL context";
    return nullptr;
  }
  std::unique_ptr<GlThread> gl(new GlThread(std::move(context)));
  gl->thread_ = std::thread(&GlThread::main, gl.get());
  std::unique_lock<std::mutex> guard(gl->lock_);
  gl->done_.wait(guard, [&] { return gl->started_ != 0; });
  if (gl->started_ < 0) {
    guard.unlock();
    gl->thread_.join();
    if (error != nullptr) *error = "cannot make the GL context current on its thread";
    return nullptr;
  }
  gl->thread_id_ = gl->thread_.get_id();
  return gl;
}

GlThread::~GlThread() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool GlThread::on_gl_thread() const {
  return std::this_thread::get_id() == thread_id_;
}

void GlThread::run(const std::function<void()> &work) {
  if (on_gl_thread()) {
    work();
    return;
  }
  Job job;
  job.work = &work;
  std::unique_lock<std::mutex> guard(lock_);
  if (stopping_) return;
  jobs_.push_back(&job);
  wake_.notify_one();
  done_.wait(guard, [&] { return job.done; });
}

void GlThread::main() {
  bool current = context_->make_current();
  {
    std::lock_guard<std::mutex> guard(lock_);
    started_ = current ? 1 : -1;
  }
  done_.notify_all();
  if (!current) {
    release_gl_thread_state();
    return;
  }
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) break;  // stopping, and everything handed in is done
    Job *job = jobs_.front();
    jobs_.pop_front();
    guard.unlock();
    (*job->work)();
    guard.lock();
    job->done = true;
    done_.notify_all();
  }
  guard.unlock();
  // The context's own clean-up may need it current.
  context_.reset();
  release_gl_thread_state();
}

namespace {
std::mutex g_shared_lock;
std::unique_ptr<GlThread> g_shared;
bool g_shared_reported = false;
}  // namespace

GlThread *shared_gl_thread() {
  std::lock_guard<std::mutex> guard(g_shared_lock);
  if (g_shared != nullptr) return g_shared.get();
  std::string error;
  std::unique_ptr<GlContext> context = create_gl_context(&error);
  if (context != nullptr) g_shared = GlThread::start(std::move(context), &error);
  if (g_shared == nullptr && !g_shared_reported) {
    std::printf("graphics: no OpenGL ES 2 context: %s\n", error.c_str());
    g_shared_reported = true;
  }
  return g_shared.get();
}

void shutdown_shared_gl_thread() {
  std::unique_ptr<GlThread> thread;
  {
    std::lock_guard<std::mutex> guard(g_shared_lock);
    thread = std::move(g_shared);
    g_shared_reported = false;
  }
}

}  // namespace platform
