/*
 * Runs GL work on one thread per context, fed by a queue of jobs. run and post append under lock_
 * and signal wake_; main takes jobs in order, executes them unlocked and signals done_ for those
 * with a waiting caller. started_ leaves 0 once, when the context is current or has failed, and
 * wait_ready blocks on that. The functions at the end manage one shared instance under
 * g_shared_lock.
 */
#include "platform/gl_thread.h"

#include <cstdio>

namespace platform {

// Waits for the outcome before returning. On failure the local pointer goes out of scope, and the
// destructor joins the thread that has already given up.
std::unique_ptr<GlThread> GlThread::start(std::unique_ptr<GlContext> context, std::string *error) {
  if (context == nullptr) {
    if (error != nullptr) *error = "no GL context";
    return nullptr;
  }
  std::unique_ptr<GlThread> gl(new GlThread(std::move(context)));
  {
    // main needs this lock before it takes a job, so thread_id_ is stored before any work can ask
    // on_gl_thread().
    std::lock_guard<std::mutex> guard(gl->lock_);
    gl->thread_ = std::thread(&GlThread::main, gl.get(), ContextMaker());
    gl->thread_id_ = gl->thread_.get_id();
  }
  if (!gl->wait_ready(error)) return nullptr;
  return gl;
}

std::unique_ptr<GlThread> GlThread::launch(ContextMaker make) {
  std::unique_ptr<GlThread> gl(new GlThread(nullptr));
  // The thread reads its own id under the lock, after it is stored.
  std::lock_guard<std::mutex> guard(gl->lock_);
  gl->thread_ = std::thread(&GlThread::main, gl.get(), std::move(make));
  gl->thread_id_ = gl->thread_.get_id();
  return gl;
}

// stopping_ makes run and post refuse new work, while main still empties the queue before it
// leaves; the join therefore waits for the jobs already handed in.
GlThread::~GlThread() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool GlThread::wait_ready(std::string *error) {
  std::unique_lock<std::mutex> guard(lock_);
  done_.wait(guard, [&] { return started_ != 0; });
  if (started_ > 0) return true;
  if (error != nullptr) *error = failure_;
  return false;
}

bool GlThread::on_gl_thread() const {
  return std::this_thread::get_id() == thread_id_;
}

void GlThread::run(const std::function<void()> &work) {
  // Queueing from the GL thread itself would deadlock: it would wait for a job that only it can
  // execute.
  if (on_gl_thread()) {
    work();
    return;
  }
  // The job lives on this stack frame and the queue holds only its address. That holds up because
  // the function does not return before done is set, and main leaves the job alone after that.
  Job job;
  job.work = &work;
  std::unique_lock<std::mutex> guard(lock_);
  if (stopping_ || started_ < 0) return;
  jobs_.push_back(&job);
  wake_.notify_one();
  done_.wait(guard, [&] { return job.done; });
}

void GlThread::post(std::function<void()> work) {
  auto *job = new Job;
  job->owned = std::move(work);
  // Points into the same heap object, so the function stays in place until the job is deleted.
  job->work = &job->owned;
  job->posted = true;
  std::lock_guard<std::mutex> guard(lock_);
  if (stopping_ || started_ < 0) {
    delete job;
    return;
  }
  jobs_.push_back(job);
  wake_.notify_one();
}

void GlThread::main(ContextMaker make) {
  std::string failure;
  if (make) {
    context_ = make(&failure);
    if (context_ == nullptr && failure.empty()) failure = "no GL context";
  }
  // A context is current per thread, so this has to happen here and not in the caller of start.
  bool current = context_ != nullptr && context_->make_current();
  if (context_ != nullptr && !current) failure = "cannot make the GL context current on its thread";
  std::unique_lock<std::mutex> guard(lock_);
  started_ = current ? 1 : -1;
  if (!current) {
    failure_ = failure;
    // Work handed in while the context was being made is dropped: its callers stop waiting.
    for (Job *job : jobs_) {
      if (job->posted) {
        delete job;
      } else {
        job->done = true;
      }
    }
    jobs_.clear();
    guard.unlock();
    done_.notify_all();
    context_.reset();
    release_gl_thread_state();
    return;
  }
  done_.notify_all();
  for (;;) {
    wake_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) break;  // stopping, and everything handed in is done
    Job *job = jobs_.front();
    jobs_.pop_front();
    // Released while the work runs, so that other threads can queue jobs and the work itself can
    // call run or post.
    guard.unlock();
    (*job->work)();
    guard.lock();
    if (job->posted) {
      delete job;
    } else {
      job->done = true;
      // Callers of run share this condition, so all are woken and each checks its own job.
      done_.notify_all();
    }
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
  // Held through the wait below too, so concurrent first callers get the same thread instead of
  // making two.
  std::lock_guard<std::mutex> guard(g_shared_lock);
  std::string error;
  if (g_shared == nullptr) {
    std::unique_ptr<GlContext> context = create_gl_context(&error);
    if (context != nullptr) g_shared = GlThread::start(std::move(context), &error);
  } else if (!g_shared->wait_ready(&error)) {
    // Made by prepare_shared_gl_thread without a context: the next call tries again.
    g_shared.reset();
  }
  if (g_shared == nullptr && !g_shared_reported) {
    std::printf("graphics: no OpenGL ES 2 context: %s\n", error.c_str());
    g_shared_reported = true;
  }
  return g_shared.get();
}

void prepare_shared_gl_thread(std::function<void(GlThread &)> warm_up) {
  std::lock_guard<std::mutex> guard(g_shared_lock);
  // SDL wants its context made on the thread that reads its events.
  if (g_shared == nullptr && !sdl_video_running())
    g_shared = GlThread::launch(create_surfaceless_gl_context);
  if (g_shared == nullptr || !warm_up) return;
  GlThread *gl = g_shared.get();
  // The raw pointer stays valid inside the job, because the destructor joins the thread that
  // executes it.
  gl->post([gl, warm_up = std::move(warm_up)] { warm_up(*gl); });
}

void shutdown_shared_gl_thread() {
  std::unique_ptr<GlThread> thread;
  {
    std::lock_guard<std::mutex> guard(g_shared_lock);
    // Moved out so that the destructor, which waits for queued work, runs after g_shared_lock is
    // released; work that takes that lock could not finish otherwise.
    thread = std::move(g_shared);
    g_shared_reported = false;
  }
}

}  // namespace platform
