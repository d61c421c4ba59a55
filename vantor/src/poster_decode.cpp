// Poster pictures decoded off the UI thread: see poster_decode.h.
#include "poster_decode.h"

#include <sys/stat.h>
#include <time.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "event/event.h"
#include "event/event_process.h"
#include "widget/widget.h"

namespace {

// One picture on its way: the event that will carry it, made on the UI thread when it was asked
// for; the record is the event's parameter.
struct job {
  event *ev;
  poster_decoded *answer;
};

// The worker's state lives for the whole process (never destroyed, so that it outlives the
// static destructors at exit).
struct worker_state {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<job> queue;  // not yet begun
  bool stop = false;
  bool busy = false;  // a job is being decoded
  bool held = false;  // no job is begun (poster_decode_hold)
  std::thread thread;
};
worker_state &g = *new worker_state;

void free_answer(void *param) {
  auto *answer = static_cast<poster_decoded *>(param);
  if (answer == nullptr) return;
  if (answer->picture != nullptr) destroy_canvas(answer->picture);
  delete answer;
}

void decode(poster_decoded *a) {
  struct stat st {};
  if (stat(a->path.c_str(), &st) != 0) return;
  a->file_length = int64_t(st.st_size);
  a->file_changed_ns = page_paint::changed_ns(st);
  a->picture = page_paint::picture_file_sized(a->path.c_str(), a->width, a->height);
}

// Hands the finished pictures to the UI thread: from here each event (and its destroy function)
// owns its record.
void hand_over(std::vector<event *> *done) {
  for (event *ev : *done)
    if (post_event(ev) != 0) destroy_event(ev);
  done->clear();
}

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Finished pictures are handed over together when the queue runs empty, or once the oldest of
// them has waited a frame: the UI thread then takes a batch in one pass and paints the cells
// once, instead of repainting the list for every picture.
constexpr int64_t kBatchMs = 16;

void worker_main() {
  std::vector<event *> done;
  int64_t first_done_ms = 0;
  std::unique_lock<std::mutex> hold(g.lock);
  for (;;) {
    g.wake.wait(hold, [] { return g.stop || (!g.queue.empty() && !g.held); });
    if (g.stop) break;
    job j = g.queue.front();
    g.queue.pop_front();
    g.busy = true;
    hold.unlock();
    decode(j.answer);
    if (done.empty()) first_done_ms = now_ms();
    done.push_back(j.ev);
    hold.lock();
    if (g.queue.empty() || g.held || g.stop || now_ms() - first_done_ms >= kBatchMs) {
      hold.unlock();
      hand_over(&done);
      hold.lock();
    }
    g.busy = false;
    g.wake.notify_all();
  }
  hold.unlock();
  hand_over(&done);
}

}  // namespace

int32_t poster_decode_request(widget *target, const char *path, int32_t width, int32_t height,
                              uint64_t serial, void *tag) {
  if (target == nullptr || path == nullptr || path[0] == '\0' || width <= 0 || height <= 0)
    return 1;
  auto *answer = new (std::nothrow)
      poster_decoded{nullptr, path, width, height, -1, -1, serial, tag};
  if (answer == nullptr) return 1;
  event *ev = create_event(target, POSTER_DECODE_EVENT, answer, free_answer);
  if (ev == nullptr) {
    free_answer(answer);
    return 1;
  }
  {
    std::lock_guard<std::mutex> hold(g.lock);
    if (!g.thread.joinable()) {
      g.stop = false;
      try {
        g.thread = std::thread(worker_main);
      } catch (const std::system_error &) {
        destroy_event(ev);
        return 1;
      }
    }
    g.queue.push_back(job{ev, answer});
  }
  g.wake.notify_one();
  return 0;
}

void poster_decode_stop(void) {
  std::deque<job> dropped;
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    dropped.swap(g.queue);
    if (g.thread.joinable()) {
      g.stop = true;
      thread = std::move(g.thread);
    }
  }
  g.wake.notify_all();
  if (thread.joinable()) thread.join();
  for (job &j : dropped) destroy_event(j.ev);
  std::lock_guard<std::mutex> hold(g.lock);
  g.stop = false;
}

int32_t poster_decode_pending(void) {
  std::lock_guard<std::mutex> hold(g.lock);
  return int32_t(g.queue.size()) + (g.busy ? 1 : 0);
}

void poster_decode_hold(int32_t hold) {
  {
    std::lock_guard<std::mutex> lock(g.lock);
    g.held = hold != 0;
  }
  g.wake.notify_all();
}

canvas *async_picture::get(widget *target, const char *file, int32_t width, int32_t height,
                           void *tag) {
  struct stat st {};
  if (file == nullptr || file[0] == '\0' || width <= 0 || height <= 0 || stat(file, &st) != 0) {
    release();
    return nullptr;
  }
  if (kept.holds(file, st, width, height)) return kept.pic;
  if (pending && pending_path == file && pending_width == width && pending_height == height)
    return nullptr;
  ++serial;
  pending = poster_decode_request(target, file, width, height, serial, tag) == 0;
  if (pending) {
    pending_path = file;
    pending_width = width;
    pending_height = height;
  }
  return nullptr;
}

bool async_picture::take(poster_decoded *answer) {
  if (answer == nullptr || !pending || answer->serial != serial) return false;
  pending = false;
  kept.release();
  kept.pic = answer->picture;
  answer->picture = nullptr;
  kept.path = answer->path;
  kept.file_length = answer->file_length;
  kept.file_changed_ns = answer->file_changed_ns;
  kept.width = answer->width;
  kept.height = answer->height;
  return true;
}

void async_picture::release() {
  kept.release();
  pending = false;
  ++serial;
}
