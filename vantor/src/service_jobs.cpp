// Tree files, body-less POSTs and temporary-file downloads of the app-wide services.
#include "service_jobs.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

#include "common/qv_define.h"
#include "movie_data_internal.h"
#include "vzm/mini_task_interface.h"
#include "vzm/tree_manager/tree_interface.h"

#define TREE_ERR_TOO_SMALL 102411

ServiceTree::~ServiceTree() {
  if (open_) vzm_close_tree(id_);
}

int32_t ServiceTree::open(const std::string &path, bool create) {
  if (!create && vzm_tree_exist(path.c_str()) == 0) return -1;
  int32_t ret = vzm_open_tree(path.c_str(), 1, &id_);
  open_ = ret == QV_SUCCESS;
  return ret;
}

int32_t ServiceTree::children(std::vector<uint32_t> *ids) {
  uint32_t count = 0;
  int32_t ret = vzm_get_node_children(id_, id_, nullptr, &count);
  if (ret != QV_SUCCESS && ret != TREE_ERR_TOO_SMALL) return ret;
  ids->assign(count, 0);
  if (count == 0) return QV_SUCCESS;
  ret = vzm_get_node_children(id_, id_, ids->data(), &count);
  if (ret == QV_SUCCESS) ids->resize(count);
  return ret;
}

int32_t ServiceTree::read(uint32_t node, char *buffer, uint32_t size) {
  uint32_t length = 0;
  int32_t ret = vzm_get_node_data(id_, node, nullptr, &length);
  if (ret != QV_SUCCESS && ret != TREE_ERR_TOO_SMALL) return ret;
  if (length != size) return -1;
  return vzm_get_node_data(id_, node, buffer, &length);
}

int32_t ServiceTree::write(uint32_t node, const char *data, uint32_t size) {
  return vzm_set_node_data(id_, node, data, size);
}

int32_t ServiceTree::append(const char *data, uint32_t size) {
  uint32_t node = 0;
  return vzm_create_node(id_, id_, nullptr, 0, data, size, &node);
}

int32_t ServiceTree::remove(uint32_t node) {
  return vzm_delete_node(id_, node);
}

namespace {

// The engine's side of a POST. It lives until the job ended and every lent buffer came back,
// which can be after done ran.
struct PostJob {
  std::string url;
  std::string body;
  service_job_done done = nullptr;
  void *user_data = nullptr;
  uint32_t status = SERVICE_NO_STATUS;
  std::vector<char *> buffers;
  uint32_t lent = 0;
  bool ended = false;
};

void post_job_maybe_free(PostJob *job) {
  if (!job->ended || job->lent != 0) return;
  for (char *b : job->buffers) free(b);
  delete job;
}

char *post_job_buffer(PostJob *job) {
  char *b = static_cast<char *>(malloc(SERVICE_BUFFER_UNIT));
  if (b != nullptr) job->buffers.push_back(b);
  return b;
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
      if (job->ended) return 1;
      char *b = post_job_buffer(job);
      if (b == nullptr) return QV_ERR_OUT_OF_MEMORY;
      *event->out_buffer = b;
      *event->out_buffer_len = SERVICE_BUFFER_UNIT;
      ++job->lent;
      return 0;
    }
    case VZM_HTTP_EVENT_DATA:
      // The answer is not read: the buffer only comes back.
      if (job->lent > 0) --job->lent;
      post_job_maybe_free(job);
      return 0;
    case VZM_HTTP_EVENT_END:
      if (!job->ended) {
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
    job->last_modified = event->response_header->last_modified;
    return 0;
  }
  if (event->type != VZM_HTTP_EVENT_END) return 0;
  job->done(job->user_data, event->result, job->status, job->last_modified.c_str());
  delete job;
  return 0;
}

}  // namespace

int32_t service_post(const std::string &url, service_job_done done, void *user_data) {
  if (done == nullptr || url.empty()) return QV_ERR_INVALID_ARGUMENT;
  PostJob *job = new (std::nothrow) PostJob;
  if (job == nullptr) return QV_ERR_OUT_OF_MEMORY;
  job->url = url;
  job->done = done;
  job->user_data = user_data;
  char *first = post_job_buffer(job);
  if (first == nullptr) {
    delete job;
    return QV_ERR_OUT_OF_MEMORY;
  }
  job->lent = 1;
  vzm_http_post_param p{};
  p._url = job->url.c_str();
  p._url_len = uint32_t(job->url.size());
  p._recv_buffer = first;
  p._recv_buffer_len = SERVICE_BUFFER_UNIT;
  p._callback = post_notify;
  p._user_data = job;
  p._timeout_s = SERVICE_TIMEOUT_S;
  uint32_t id = 0;
  int32_t ret = vzm_http_post(&p, &id);
  if (ret != 0) {
    // The engine took nothing: no event will come.
    for (char *b : job->buffers) free(b);
    delete job;
  }
  return ret;
}

int32_t service_get_file(const std::string &url, const std::string &folder, const std::string &name,
                         service_job_done done, void *user_data) {
  return service_get_file_with_header(url, "", folder, name, done, user_data);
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
  char *first = post_job_buffer(job);
  if (first == nullptr) {
    delete job;
    return QV_ERR_OUT_OF_MEMORY;
  }
  job->lent = 1;
  vzm_http_post_param p{};
  p._url = job->url.c_str();
  p._url_len = uint32_t(job->url.size());
  p._content_len = job->body.size();
  p._body = job->body.data();
  p._body_len = uint32_t(job->body.size());
  p._recv_buffer = first;
  p._recv_buffer_len = SERVICE_BUFFER_UNIT;
  p._callback = post_notify;
  p._user_data = job;
  p._timeout_s = 20;
  uint32_t id = 0;
  int32_t ret = vzm_http_post(&p, &id);
  if (ret != 0) {
    for (char *b : job->buffers) free(b);
    delete job;
  }
  return ret;
}

int32_t service_get_file_with_header(const std::string &url, const std::string &header,
                                     const std::string &folder, const std::string &name,
                                     service_job_done done, void *user_data) {
  std::string file = name + ".tmp";
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (done == nullptr || url.empty() || dir.empty() || dir.size() >= VZM_HTTP_PATH_ROOM ||
      file.size() >= VZM_HTTP_PATH_ROOM)
    return QV_ERR_INVALID_ARGUMENT;
  unlink((dir + "/" + file).c_str());
  FileJob *job = new (std::nothrow) FileJob;
  if (job == nullptr) return QV_ERR_OUT_OF_MEMORY;
  job->done = done;
  job->user_data = user_data;
  vzm_http_get_file_param p{};
  p._url = url.c_str();
  p._url_len = uint32_t(url.size());
  snprintf(p._folder, sizeof p._folder, "%s", dir.c_str());
  p._folder_len = uint32_t(dir.size());
  snprintf(p._file_name, sizeof p._file_name, "%s", file.c_str());
  p._file_name_len = uint32_t(file.size());
  if (!header.empty()) {
    p._extra_header = header.c_str();
    p._extra_header_len = uint32_t(header.size());
  }
  p._callback = file_notify;
  p._user_data = job;
  p._timeout_s = SERVICE_TIMEOUT_S;
  uint32_t id = 0;
  int32_t ret = vzm_http_get_file(&p, &id);
  if (ret != 0) delete job;
  return ret;
}

bool service_text_is_clean(const char *text) {
  if (text == nullptr || text[0] == '\0') return false;
  for (const char *p = text; *p != '\0'; ++p)
    if (uint8_t(*p) <= ' ' || uint8_t(*p) == 0x7F) return false;
  return true;
}

int32_t service_server(const char *key, std::string *base) {
  return movie_data_server(key, base);
}

std::string service_temporary_folder(void) {
  std::string folder = movie_data_folder();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}
