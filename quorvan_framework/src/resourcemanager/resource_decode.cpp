#include "resourcemanager/resource_decode.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/mempool_old.h"
#include "resourcemanager/resource_manager.h"
#include "resourcemanager/resource_objects.h"

namespace {

enum decode_state { QUEUED, RUNNING, DONE };

// One picture on its way. The UI thread owns the record; the worker touches the entity, folder,
// object and size only between taking it from the queue and marking it DONE, all under the lock's
// order.
struct decode_job {
  resource *res;
  resource_entity entity;  // its own copy of the file name; no texture pieces
  char *folder;
  uint32_t capacity;
  decode_state state;
  void *object;
  int32_t size;
};

std::mutex g_lock;
std::condition_variable g_wake;  // a job was queued, or the worker is asked to stop
std::condition_variable g_done;  // a job became DONE
std::deque<decode_job *> g_queue;
bool g_stop = false;
std::thread g_worker;
// Every job not yet settled or dropped: UI thread only.
std::vector<decode_job *> g_pending;

void make(decode_job *job) {
  resource_base base = {job->folder, job->capacity};
  job->object = resource_make_picture_object(&job->entity, &base, &job->size);
}

void worker_main() {
  std::unique_lock<std::mutex> lock(g_lock);
  for (;;) {
    g_wake.wait(lock, [] { return g_stop || !g_queue.empty(); });
    if (g_queue.empty()) return;  // asked to stop with nothing left
    decode_job *job = g_queue.front();
    g_queue.pop_front();
    job->state = RUNNING;
    lock.unlock();
    make(job);
    lock.lock();
    job->state = DONE;
    g_done.notify_all();
  }
}

void free_job(decode_job *job) {
  qv_free(job->entity.file);
  qv_free(job->folder);
  qv_free(job);
}

char *copy_of(const char *text, size_t capacity) {
  void *mem = nullptr;
  if (qv_malloc(capacity, &mem) != 0 || mem == nullptr) return nullptr;
  std::memset(mem, 0, capacity);
  std::memcpy(mem, text, std::min(std::strlen(text), capacity - 1));
  return static_cast<char *>(mem);
}

// Takes the job away from res and the pending list.
decode_job *detach(resource *res) {
  auto *job = static_cast<decode_job *>(res->pending);
  if (job == nullptr) return nullptr;
  res->pending = nullptr;
  auto at = std::find(g_pending.begin(), g_pending.end(), job);
  if (at != g_pending.end()) g_pending.erase(at);
  return job;
}

// The job's result on the UI thread: made here when the worker has not begun it, waited for
// when it has. With cancel, a job still queued is only taken out (false: nothing was made).
bool finish(decode_job *job, bool cancel) {
  std::unique_lock<std::mutex> lock(g_lock);
  if (job->state == QUEUED) {
    g_queue.erase(std::find(g_queue.begin(), g_queue.end(), job));
    job->state = RUNNING;
    lock.unlock();
    if (cancel) return false;
    make(job);
    return true;
  }
  g_done.wait(lock, [job] { return job->state == DONE; });
  return true;
}

}  // namespace

bool resource_decode_queue(resource *res, const resource_entity *entity,
                           const resource_base *base) {
  if (res == nullptr || entity == nullptr || base == nullptr || entity->file == nullptr ||
      (entity->type != RESOURCE_TYPE_BITMAP && entity->type != RESOURCE_TYPE_CANVAS))
    return false;
  resource_decode_drop(res);
  void *mem = nullptr;
  if (qv_malloc(sizeof(decode_job), &mem) != 0 || mem == nullptr) return false;
  auto *job = static_cast<decode_job *>(mem);
  std::memset(job, 0, sizeof(*job));
  job->res = res;
  job->entity = *entity;
  job->entity.pos = -1;
  std::memset(job->entity.pieces, 0, sizeof(job->entity.pieces));
  job->capacity = base->capacity;
  job->entity.file = copy_of(entity->file, std::strlen(entity->file) + 1);
  job->folder = copy_of(base->folder, base->capacity);
  if (job->entity.file == nullptr || job->folder == nullptr) {
    free_job(job);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_worker.joinable()) {
      g_stop = false;
      try {
        g_worker = std::thread(worker_main);
      } catch (const std::system_error &) {
        free_job(job);
        return false;
      }
    }
    job->state = QUEUED;
    g_queue.push_back(job);
  }
  g_wake.notify_one();
  g_pending.push_back(job);
  res->pending = job;
  return true;
}

void resource_decode_settle(resource *res) {
  if (res == nullptr || res->pending == nullptr) return;
  decode_job *job = detach(res);
  finish(job, false);
  if (job->object != nullptr) {
    // The loads counted on a shared node stay counted when it gets its object.
    const int32_t use_count = res->use_count;
    resourcemanager_set_resource_ex(res, job->object, job->entity.type, job->size);
    res->use_count = use_count;
  }
  free_job(job);
}

void resource_decode_settle_all(void) {
  while (!g_pending.empty()) resource_decode_settle(g_pending.front()->res);
}

void resource_decode_drop(resource *res) {
  if (res == nullptr || res->pending == nullptr) return;
  decode_job *job = detach(res);
  if (finish(job, true)) resource_destroy_object(job->entity.type, job->object);
  free_job(job);
}

void resource_decode_stop(void) {
  while (!g_pending.empty()) resource_decode_drop(g_pending.front()->res);
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_worker.joinable()) return;
    g_stop = true;
  }
  g_wake.notify_all();
  g_worker.join();
  std::lock_guard<std::mutex> lock(g_lock);
  g_stop = false;
}
