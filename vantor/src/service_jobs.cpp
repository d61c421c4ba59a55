// Body-less POSTs and temporary-file downloads of the app-wide services.
#include "service_jobs.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_process.h"
#include "movie_data_internal.h"
#include "vzm/mini_task_interface.h"

// Starts HTTP jobs and follows each one's events until its done callback has run. A POST goes
// through service_post_body to post_notify, a download through service_get_file_with_header to
// file_notify, each with a heap-allocated job object as the user data. Once the start call
// succeeds, the notify function owns that object and frees it; if it fails, the starter does.
// service_post_event carries a result over to the UI thread.
vzm_http_get_file_param service_file_job_param(const std::string &url, const std::string &dir,
                                               const std::string &file, vzm_http_callback callback,
                                               void *user_data, uint32_t timeout_s,
                                               uint64_t max_bytes) {
  vzm_http_get_file_param p{};
  p._url = url.c_str();
  p._url_len = uint32_t(url.size());
  // snprintf would cut a long folder while _folder_len still held the full length, which is why
  // lengths must be checked before this call.
  snprintf(p._folder, sizeof p._folder, "%s", dir.c_str());
  p._folder_len = uint32_t(dir.size());
  snprintf(p._file_name, sizeof p._file_name, "%s", file.c_str());
  p._file_name_len = uint32_t(file.size());
  p._callback = callback;
  p._user_data = user_data;
  p._timeout_s = timeout_s;
  p._max_bytes = max_bytes;
  p._deadline_s = service_deadline_s();
  return p;
}

uint32_t service_deadline_s(void) {
  return MOVIE_DATA_DEADLINE_S;
}

void service_post_event(widget *target, int32_t event_id, void *param, void (*free_param)(void *)) {
  event *ev = create_event(target, event_id, param, free_param);
  if (ev == nullptr) {
    // No event owns param yet, so it is freed directly.
    free_param(param);
    return;
  }
  // From here the event owns param. Destroying the event releases it, and calling free_param as
  // well would free it twice.
  if (post_event(ev) != 0) destroy_event(ev);
}

namespace {

// The engine's side of a POST. It lives until the job ended and every lent buffer came back,
// which can be after done ran.
struct PostJob {
  // Copies, because the engine is given pointers into these strings and not the caller's.
  std::string url;
  std::string body;
  service_job_done done = nullptr;
  void *user_data = nullptr;
  uint32_t status = SERVICE_NO_STATUS;
  JobBuffers buffers;
  // Set at the end event; it prevents a second call of done and any further lending.
  bool ended = false;
};

void post_job_maybe_free(PostJob *job) {
  // Either event can be the last one. If the job ends with two buffers still lent, the second one
  // to come back frees it. Callers must not touch the job afterwards.
  if (job->ended && job->buffers.lent == 0) delete job;
}

int32_t post_notify(vzm_http_event *event) {
  PostJob *job = static_cast<PostJob *>(event->user_data);
  switch (event->type) {
    case VZM_HTTP_EVENT_HEADER:
      if (event->response_header != nullptr) job->status = event->response_header->status_code;
      return 0;
    case VZM_HTTP_EVENT_GET_POST:
      return 1;  // there is no body
    case VZM_HTTP_EVENT_GET_BUFFER: {
      // Nothing is lent after the end, so the count can only fall and the job gets freed.
      if (job->ended) return 1;
      char *b = job->buffers.lend();
      if (b == nullptr) return QV_ERR_OUT_OF_MEMORY;
      *event->out_buffer = b;
      *event->out_buffer_len = SERVICE_BUFFER_UNIT;
      return 0;
    }
    case VZM_HTTP_EVENT_DATA:
      // The answer is not read: the buffer only comes back.
      job->buffers.came_back();
      post_job_maybe_free(job);
      return 0;
    case VZM_HTTP_EVENT_END:
      if (!job->ended) {
        // Set before done runs, so a repeated end event cannot report twice.
        job->ended = true;
        job->done(job->user_data, event->result, job->status, "");
      }
      post_job_maybe_free(job);
      return 0;
    default:
      return 0;
  }
}

struct FileJob {
  service_job_done done = nullptr;
  void *user_data = nullptr;
  uint32_t status = SERVICE_NO_STATUS;
  std::string last_modified;
};

int32_t file_notify(vzm_http_event *event) {
  FileJob *job = static_cast<FileJob *>(event->user_data);
  if (event->type == VZM_HTTP_EVENT_HEADER && event->response_header != nullptr) {
    job->status = event->response_header->status_code;
    // Kept in the job because done needs the text later, at the end event.
    job->last_modified = event->response_header->last_modified;
    return 0;
  }
  if (event->type != VZM_HTTP_EVENT_END) return 0;
  job->done(job->user_data, event->result, job->status, job->last_modified.c_str());
  // No buffers are lent for a download, so the job can go at once; the text passed to done is
  // valid only during that call.
  delete job;
  return 0;
}

}  // namespace

int32_t service_post(const std::string &url, service_job_done done, void *user_data) {
  return service_post_body(url, "", done, user_data);
}

int32_t service_get_file(const std::string &url, const std::string &folder, const std::string &name,
                         uint64_t max_bytes, service_job_done done, void *user_data) {
  return service_get_file_with_header(url, "", folder, name, max_bytes, done, user_data);
}

int32_t service_post_body(const std::string &url, const std::string &body, service_job_done done,
                          void *user_data) {
  if (done == nullptr || url.empty()) return QV_ERR_INVALID_ARGUMENT;
  PostJob *job = new (std::nothrow) PostJob;
  if (job == nullptr) return QV_ERR_OUT_OF_MEMORY;
  job->url = url;
  job->body = body;
  job->done = done;
  job->user_data = user_data;
  // This first buffer counts as lent from the start, so even a job that has ended waits for it to
  // come back.
  char *first = job->buffers.lend();
  if (first == nullptr) {
    delete job;
    return QV_ERR_OUT_OF_MEMORY;
  }
  vzm_http_post_param p{};
  service_memory_job_param(&p, job->url, first, post_notify, job, SERVICE_TIMEOUT_S);
  // Without a body the three body fields keep the zeros from p{}.
  if (!job->body.empty()) {
    p._content_len = job->body.size();
    p._body = job->body.data();
    p._body_len = uint32_t(job->body.size());
  }
  uint32_t id = 0;
  // After a success the job may already be running or freed on the engine thread, so it is not
  // used again.
  int32_t ret = vzm_http_post(&p, &id);
  if (ret != 0) {
    // The engine took nothing: no event will come.
    delete job;
  }
  return ret;
}

int32_t service_get_file_with_header(const std::string &url, const std::string &header,
                                     const std::string &folder, const std::string &name,
                                     uint64_t max_bytes, service_job_done done, void *user_data) {
  std::string file = name + ".tmp";
  // Trailing slashes are stripped from this copy: "/a/b//" becomes "/a/b", while a lone "/" stays.
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (done == nullptr || url.empty() || dir.empty() || dir.size() >= VZM_HTTP_PATH_ROOM ||
      file.size() >= VZM_HTTP_PATH_ROOM)
    return QV_ERR_INVALID_ARGUMENT;
  // Removes what an earlier download left under this name. The result is ignored because there may
  // be no such file.
  unlink((dir + "/" + file).c_str());
  FileJob *job = new (std::nothrow) FileJob;
  if (job == nullptr) return QV_ERR_OUT_OF_MEMORY;
  job->done = done;
  job->user_data = user_data;
  vzm_http_get_file_param p =
      service_file_job_param(url, dir, file, file_notify, job, SERVICE_TIMEOUT_S, max_bytes);
  if (!header.empty()) {
    // Points into the caller's string, which stays alive until the start call below returns.
    p._extra_header = header.c_str();
    p._extra_header_len = uint32_t(header.size());
  }
  uint32_t id = 0;
  int32_t ret = vzm_http_get_file(&p, &id);
  if (ret != 0) delete job;
  return ret;
}

bool service_text_is_clean(const char *text) {
  if (text == nullptr || text[0] == '\0') return false;
  // The cast keeps bytes from 0x80 up acceptable; as a signed char they would be negative and be
  // refused as below a space. "a b" is refused for its space.
  for (const char *p = text; *p != '\0'; ++p)
    if (uint8_t(*p) <= ' ' || uint8_t(*p) == 0x7F) return false;
  return true;
}

int32_t service_server(const char *key, std::string *base) {
  return movie_data_server(key, base);
}

std::string service_temporary_folder(void) {
  std::string folder = movie_data_folder();
  // An empty folder stays empty, since a lone slash would turn the file names into paths at the
  // root.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}
