// Small HTTP jobs on the manager thread, and their events from the engine thread.
#include "vzm/mini_task_interface.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>

#include "common/qv_define.h"
#include "interface/qv_time.h"
#include "vzm/scheduler.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_asyn_frame.h"
#include "vzm/wz_modules.h"

#define MINI_TASK_TIMER_MS 100u
#define MINI_TASK_MAX_PIECE (1u << 20)
#define MINI_TASK_PART_SUFFIX ".vzmpart"

namespace {

struct mini_task {
  uint32_t job_id = 0;
  bool started = false;  // the engine took the job (job_id is valid)
  bool done = false;
  uint32_t lent = 0;        // receive buffers the engine holds
  uint32_t done_ticks = 0;  // timer ticks since the end while a buffer is still lent
  int32_t result = 0;
  uint64_t received = 0;
  uint32_t start_ms = 0;  // qv_time_ms at the start, for the deadline
  int fd = -1;
  bool file_made = false;
  vzm_http_resp_header header{};
  MINI_TASK_REQUEST request;
  bool app_callback = false;
  vzm_http_callback app_fn = nullptr;
  std::string answer;  // an internal job's answer without target file
};

std::mutex g_lock;
std::list<mini_task *> g_jobs;         // under g_lock; added and removed on the manager thread
vzm_http_resp_header g_last_header{};  // under g_lock
uint32_t g_timer = 0;                  // manager thread
bool g_started = false;                // manager thread

std::string target_path(const MINI_TASK_REQUEST &r) {
  std::string path = r._folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + r._file_name;
}

std::string part_path(const MINI_TASK_REQUEST &r) {
  return target_path(r) + MINI_TASK_PART_SUFFIX;
}

// The engine can report a successful end while the last piece of the body is still to come
// (it then asks for one more buffer): a job whose announced length has not arrived goes on.
bool body_short(const mini_task *job) {
  return job->result == 0 && job->header.status_code == 200 &&
         job->received < job->header.content_length;
}

mini_task *find_live(void *user_data) {
  for (mini_task *job : g_jobs)
    if (job == user_data) return job;
  return nullptr;
}

// A job the timer would end now: done, its buffers back and its body whole.
bool ready_to_end(const mini_task *job) {
  return job->done && job->lent == 0 && !body_short(job);
}

std::atomic<bool> g_wake_posted{false};  // a sweep is posted to the manager thread
void wake_manager();

// Engine thread, under g_lock.
int32_t handle_event(vzm_http_event *event) {
  mini_task *job = find_live(event->user_data);
  // The engine may report the end before it gives back its last buffer: data still counts
  // after the end, as long as the job is listed.
  if (job == nullptr || (job->done && event->type != VZM_HTTP_EVENT_DATA && !body_short(job))) {
    if (event->type == VZM_HTTP_EVENT_DATA) free(event->buffer);
    return -1;
  }
  switch (event->type) {
    case VZM_HTTP_EVENT_HEADER:
      if (event->response_header != nullptr) job->header = *event->response_header;
      return 0;
    case VZM_HTTP_EVENT_GET_BUFFER: {
      uint32_t wanted = *event->out_buffer_len;
      if (wanted == 0 || wanted > MINI_TASK_MAX_PIECE) wanted = MINI_HTTP_UNIT;
      char *buffer = static_cast<char *>(malloc(wanted));
      if (buffer == nullptr) return QV_ERR_OUT_OF_MEMORY;
      *event->out_buffer = buffer;
      *event->out_buffer_len = wanted;
      ++job->lent;
      return 0;
    }
    case VZM_HTTP_EVENT_DATA: {
      int32_t ret = 0;
      if (job->lent > 0) --job->lent;
      if (event->byte_count != 0) {
        if (job->request._write_to_file != 0 && job->done && job->result != 0) {
          ret = job->result;  // a failed job writes nothing more
        } else if (job->request._write_to_file != 0 && job->request._max_file != 0 &&
                   job->received + event->byte_count > job->request._max_file) {
          // Past the bound the job fails at once; what was written goes at its end.
          job->done = true;
          job->result = EFBIG;
          ret = EFBIG;
        } else if (job->request._write_to_file != 0) {
          if (job->fd < 0) {
            std::string part = part_path(job->request);
            job->fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (job->fd < 0) ret = errno;
            job->file_made = job->fd >= 0;
          }
          if (job->fd >= 0) {
            const char *p = event->buffer;
            size_t left = event->byte_count;
            off_t at = static_cast<off_t>(job->received);
            while (left > 0) {
              ssize_t n = pwrite(job->fd, p, left, at);
              if (n < 0 && errno == EINTR) continue;
              if (n <= 0) {
                ret = n < 0 ? errno : EIO;
                break;
              }
              p += n;
              left -= size_t(n);
              at += n;
            }
          }
        } else if (job->request._callback != nullptr) {
          if (job->answer.size() + event->byte_count > job->request._max_body)
            ret = QV_ERR_BUFFER_NOT_ENOUGH;
          else
            job->answer.append(event->buffer, event->byte_count);
        }
        if (ret == 0) job->received += event->byte_count;
      }
      free(event->buffer);
      return ret;
    }
    case VZM_HTTP_EVENT_END:
      job->done = true;
      job->result = event->result;
      return 0;
    default:
      return 0;
  }
}

// Engine thread. A job that became ready to end wakes the manager thread at once rather than at
// its next 100 ms tick; the post is made outside the lock, which the manager's sweep takes.
int32_t response_callback(vzm_http_event *event) {
  int32_t ret;
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    ret = handle_event(event);
    mini_task *job = find_live(event->user_data);
    wake = job != nullptr && ready_to_end(job);
  }
  if (wake) wake_manager();
  return ret;
}

void stop_timer_when_idle();

// Ends a job: out of the list, the engine's job closed, the file kept or dropped, then the
// caller told. Manager thread.
void mini_delete_task(mini_task *job, int32_t result_if_running) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_jobs.remove(job);
  }
  // Once out of the list no engine event touches the job; closing ends the engine's side.
  if (job->started) ivz_http_close(job->job_id);
  int32_t result = job->done ? job->result : result_if_running;
  if (result == 0 && body_short(job)) result = -1;  // the body never came whole
  if (job->fd >= 0) close(job->fd);
  if (job->file_made) {
    std::string part = part_path(job->request);
    if (result == 0) {
      if (rename(part.c_str(), target_path(job->request).c_str()) != 0) {
        result = errno;
        unlink(part.c_str());
      }
    } else {
      unlink(part.c_str());
    }
  }
  if (job->app_callback && job->header.status_code == 200 && job->header.content_length == 0 &&
      result == 0)
    job->header.content_length = job->received;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_last_header = job->header;
  }
  if (job->app_callback) {
    vzm_http_event event{};
    event.job_id = job->job_id;
    event.user_data = job->request._user_data;
    if (job->header.status_code != 0) {
      event.type = VZM_HTTP_EVENT_HEADER;
      event.response_header = &job->header;
      job->app_fn(&event);
    }
    event.type = VZM_HTTP_EVENT_END;
    event.response_header = nullptr;
    event.result = result;
    job->app_fn(&event);
  } else if (job->request._callback != nullptr) {
    job->request._callback(job->request._user_data, result, job->request._words[1],
                           uint32_t(job->received), &job->header,
                           job->request._write_to_file != 0 ? nullptr : job->answer.data());
  }
  delete job;
}

// Ends the jobs that are done; `tick` counts a timer tick for the jobs whose buffers are late.
void sweep(bool tick) {
  std::list<mini_task *> done;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    uint32_t now = 0;
    qv_time_ms(&now);
    for (mini_task *job : g_jobs) {
      // A job past its deadline ends however its data flows.
      if (!job->done && job->request._deadline_s != 0 &&
          now - job->start_ms >= job->request._deadline_s * 1000u) {
        job->done = true;
        job->result = ETIMEDOUT;
      }
      // A done job is ended once its buffers are back (or after a second without them).
      if (ready_to_end(job) || (job->done && tick && ++job->done_ticks > 10)) done.push_back(job);
    }
  }
  for (mini_task *job : done) mini_delete_task(job, -1);
  stop_timer_when_idle();
}

int32_t on_timer(const MSG_INFO *, int32_t errcode, int32_t, uint32_t, uint32_t) {
  if (errcode == WZ_MSG_CANCELLED) return 0;
  sweep(true);
  return 0;
}

int32_t on_wake(void *) {
  g_wake_posted.store(false, std::memory_order_release);
  sweep(false);
  return 0;
}

int32_t drop_wake(void *) {
  g_wake_posted.store(false, std::memory_order_release);
  return 0;
}

void wake_manager() {
  if (g_wake_posted.exchange(true, std::memory_order_acq_rel)) return;
  // When the post fails the job ends at the next tick, as before.
  if (wz_post_message_from_other_thread(on_wake, nullptr, drop_wake) != QV_SUCCESS)
    g_wake_posted.store(false, std::memory_order_release);
}

void stop_timer_when_idle() {
  bool empty;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    empty = g_jobs.empty();
  }
  if (empty && g_timer != 0) {
    wz_cancel_timer(g_timer);
    g_timer = 0;
  }
}

int32_t network_and_engine() {
  if (wz_is_net_ok(1) != 1) return -1;
  return QV_SUCCESS;
}

// Hands a manager job to the engine: listed first, so events that come before the engine's
// answer find it.
int32_t start_job(mini_task *job, bool post, uint32_t *job_id) {
  if (!g_started) {
    delete job;
    return -1;
  }
  int32_t ret = network_and_engine();
  if (ret != QV_SUCCESS) {
    delete job;
    return ret;
  }
  const MINI_TASK_REQUEST &r = job->request;
  MINI_HTTP_REQUEST request{};
  request.url = r._url.c_str();
  request.url_len = uint32_t(r._url.size());
  request.cookie = r._extra_header.empty() ? nullptr : r._extra_header.c_str();
  request.cookie_len = uint32_t(r._extra_header.size());
  request.reserved[0] = r._words[0];
  request.reserved[1] = r._words[1];
  request.send_gzip = r._send_gzip;
  request.accept_gzip = r._accept_gzip;
  if (post) {
    request.post_len = r._body.size();
    request.post_data = const_cast<char *>(r._body.data());
    request.post_data_len = uint32_t(r._body.size());
  }
  request.callback = response_callback;
  request.user_data = job;
  request.timeout_s = r._timeout_s;
  qv_time_ms(&job->start_ms);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_jobs.push_back(job);
  }
  uint32_t id = 0;
  ret = post ? ivz_http_post(&request, &id) : ivz_http_get(&request, &id);
  if (ret != QV_SUCCESS) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_jobs.remove(job);
    delete job;
    return ret;
  }
  {
    std::lock_guard<std::mutex> hold(g_lock);
    job->job_id = id;
    job->started = true;
    job->request._job_id = id;
  }
  if (g_timer == 0) {
    ret = wz_start_timer(on_timer, WZ_REPEAT_ENDLESS, MINI_TASK_TIMER_MS, 0, 0, &g_timer);
    if (ret != QV_SUCCESS) {
      g_timer = 0;
      mini_delete_task(job, ret);
      return ret;
    }
  }
  *job_id = id;
  return QV_SUCCESS;
}

void clear_hook() {
  mini_clear();
}

const WZ_MODULE k_module = {
    /*_name=*/"mini_task",
    /*_init=*/init_mini_task_module,
    /*_uninit=*/uninit_mini_task_module,
    /*_clear=*/clear_hook,
    /*_start_step=*/nullptr,
    /*_tick=*/nullptr,
    /*_network_restart=*/clear_hook,
    /*_engine_stopping=*/nullptr,
    /*_engine_started=*/nullptr,
    /*_stop_waiting_tasks=*/nullptr,
    /*_set_max_tasks=*/nullptr,
};

MINI_HTTP_REQUEST passthrough(const char *url, uint32_t url_len, const char *ref, uint32_t ref_len,
                              const char *extra, uint32_t extra_len) {
  MINI_HTTP_REQUEST r{};
  r.url = url;
  r.url_len = url_len;
  r.referrer = ref;
  r.referrer_len = ref_len;
  r.cookie = extra;
  r.cookie_len = extra_len;
  return r;
}

}  // namespace

std::mutex &wz_mini_lock(void) {
  return g_lock;
}

const WZ_MODULE *mini_task_module(void) {
  return &k_module;
}

size_t mini_task_count(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_jobs.size();
}

int32_t init_mini_task_module(void) {
  g_started = true;
  g_timer = 0;
  return QV_SUCCESS;
}

int32_t uninit_mini_task_module(void) {
  mini_clear();
  if (g_timer != 0) wz_cancel_timer(g_timer);
  g_timer = 0;
  g_started = false;
  return QV_SUCCESS;
}

void mini_clear(void) {
  for (;;) {
    mini_task *job;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      if (g_jobs.empty()) break;
      job = g_jobs.front();
    }
    mini_delete_task(job, -1);
  }
  stop_timer_when_idle();
}

int32_t wz_http_get(const vzm_http_get_param *p, uint32_t *job_id) {
  QV_CHECK_VALUE(network_and_engine());
  MINI_HTTP_REQUEST r = passthrough(p->_url, p->_url_len, p->_ref_url, p->_ref_url_len,
                                    p->_extra_header, p->_extra_header_len);
  memcpy(r.reserved, p->_reserved, sizeof(r.reserved));
  r.accept_gzip = p->_accept_gzip;
  r.recv_buffer = p->_recv_buffer;
  r.recv_buffer_len = p->_recv_buffer_len;
  r.callback = p->_callback;
  r.user_data = p->_user_data;
  r.timeout_s = p->_timeout_s;
  r.deadline_s = p->_deadline_s;
  return ivz_http_get(&r, job_id);
}

int32_t wz_http_post(const vzm_http_post_param *p, uint32_t *job_id) {
  QV_CHECK_VALUE(network_and_engine());
  MINI_HTTP_REQUEST r = passthrough(p->_url, p->_url_len, p->_ref_url, p->_ref_url_len,
                                    p->_extra_header, p->_extra_header_len);
  r.post_len = p->_content_len;
  r.send_gzip = p->_send_gzip;
  r.accept_gzip = p->_accept_gzip;
  r.post_data = p->_body;
  r.post_data_len = p->_body_len;
  r.recv_buffer = p->_recv_buffer;
  r.recv_buffer_len = p->_recv_buffer_len;
  r.callback = p->_callback;
  r.user_data = p->_user_data;
  r.timeout_s = p->_timeout_s;
  r.deadline_s = p->_deadline_s;
  return ivz_http_post(&r, job_id);
}

int32_t wz_http_get_file(const vzm_http_get_file_param *p, uint32_t *job_id) {
  mini_task *job = new (std::nothrow) mini_task;
  if (job == nullptr) return QV_ERR_OUT_OF_MEMORY;
  MINI_TASK_REQUEST &r = job->request;
  r._url.assign(p->_url, p->_url_len);
  r._write_to_file = 1;
  r._folder.assign(p->_folder, p->_folder_len);
  r._file_name.assign(p->_file_name, p->_file_name_len);
  if (p->_extra_header != nullptr) r._extra_header.assign(p->_extra_header, p->_extra_header_len);
  r._words[0] = p->_reserved[0];
  r._words[1] = p->_reserved[1];
  r._user_data = p->_user_data;
  r._timeout_s = p->_timeout_s;
  r._accept_gzip = p->_accept_gzip;
  r._max_file = p->_max_bytes;
  r._deadline_s = p->_deadline_s;
  job->app_callback = true;
  job->app_fn = p->_callback;
  return start_job(job, false, job_id);
}

int32_t wz_http_cancel(uint32_t job_id) {
  mini_task *found = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (mini_task *job : g_jobs)
      if (job->started && job->job_id == job_id) found = job;
  }
  if (found == nullptr) return ivz_http_close(job_id);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    found->done = true;
    found->result = -2;
  }
  mini_delete_task(found, -2);
  stop_timer_when_idle();
  return QV_SUCCESS;
}

static int32_t start_internal(MINI_TASK_REQUEST *request, bool post) {
  mini_task *job = new (std::nothrow) mini_task;
  if (job == nullptr) return QV_ERR_OUT_OF_MEMORY;
  job->request = *request;
  uint32_t id = 0;
  int32_t ret = start_job(job, post, &id);
  if (ret == QV_SUCCESS) request->_job_id = id;
  return ret;
}

int32_t wz_get_mini_file_from_url_impl(MINI_TASK_REQUEST *request) {
  return start_internal(request, false);
}

int32_t wz_post_mini_file_to_url_impl(MINI_TASK_REQUEST *request) {
  return start_internal(request, true);
}

// The application's calls.
namespace {

template <typename F>
int32_t post_waited(F fn) {
  return wz_post_waited(fn);
}

#define ENTRY()                              \
  do {                                       \
    int32_t entry_ = vzm_entry_check();      \
    if (entry_ != QV_SUCCESS) return entry_; \
  } while (0)

}  // namespace

int32_t vzm_http_get(const vzm_http_get_param *param, uint32_t *job_id) {
  ENTRY();
  if (param == nullptr || job_id == nullptr || param->_url == nullptr || param->_url_len == 0 ||
      param->_callback == nullptr)
    return QV_ERR_INVALID_ARGUMENT;
  return post_waited([=] { return wz_http_get(param, job_id); });
}

int32_t vzm_http_post(const vzm_http_post_param *param, uint32_t *job_id) {
  ENTRY();
  if (param == nullptr || job_id == nullptr || param->_url == nullptr || param->_url_len == 0 ||
      param->_callback == nullptr)
    return QV_ERR_INVALID_ARGUMENT;
  return post_waited([=] { return wz_http_post(param, job_id); });
}

int32_t vzm_http_get_file(const vzm_http_get_file_param *param, uint32_t *job_id) {
  ENTRY();
  if (param == nullptr || job_id == nullptr || param->_url == nullptr || param->_url_len == 0 ||
      param->_callback == nullptr || param->_folder_len == 0 ||
      param->_folder_len >= VZM_HTTP_PATH_ROOM || param->_file_name_len == 0 ||
      param->_file_name_len >= VZM_HTTP_PATH_ROOM)
    return QV_ERR_INVALID_ARGUMENT;
  return post_waited([=] { return wz_http_get_file(param, job_id); });
}

int32_t vzm_http_cancel(uint32_t job_id) {
  ENTRY();
  return post_waited([=] { return wz_http_cancel(job_id); });
}

const char *vzm_get_http_header_value(int32_t index) {
  thread_local char text[256];
  std::lock_guard<std::mutex> hold(g_lock);
  switch (index) {
    case 0:
      snprintf(text, sizeof(text), "%u", g_last_header.status_code);
      break;
    case 1:
      snprintf(text, sizeof(text), "%s", g_last_header.last_modified);
      break;
    case 2:
      snprintf(text, sizeof(text), "%s", g_last_header.set_cookie);
      break;
    case 3:
      snprintf(text, sizeof(text), "%s", g_last_header.content_encoding);
      break;
    case 4:
      snprintf(text, sizeof(text), "%llu",
               static_cast<unsigned long long>(g_last_header.content_length));
      break;
    default:
      return nullptr;
  }
  return text[0] != '\0' ? text : nullptr;
}
