// Small pieces shared by the app-wide services (settings, version check, ratings, ad reports):
// tree files of fixed-size nodes, a body-less POST whose answer is read and dropped, and a file
// download that lands in a temporary file beside its target.
//
// Threads: the tree calls on the UI thread (they run on the manager thread and wait); a POST's
// end callback runs on the engine thread, a file job's on the manager thread.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tree_file.h"
#include "vzm/mini_task_interface.h"

// The HTTP status of a job that ended without a header.
#define SERVICE_NO_STATUS 0u
#define SERVICE_TIMEOUT_S 10
#define SERVICE_BUFFER_UNIT 16384u

// One tree file of the download manager, open while the object lives (tree_file.h).
using ServiceTree = TreeFile;

// The buffers a job lends the engine for its answer, SERVICE_BUFFER_UNIT bytes each. All are
// freed with the pool, which its job keeps until every lent one came back.
struct JobBuffers {
  JobBuffers() = default;
  JobBuffers(const JobBuffers &) = delete;
  JobBuffers &operator=(const JobBuffers &) = delete;
  ~JobBuffers() {
    for (char *b : buffers) free(b);
  }
  // A new buffer, counted as lent; null when memory is short.
  char *lend() {
    char *b = static_cast<char *>(malloc(SERVICE_BUFFER_UNIT));
    if (b == nullptr) return nullptr;
    buffers.push_back(b);
    ++lent;
    return b;
  }
  void came_back() {
    if (lent > 0) --lent;
  }

  std::vector<char *> buffers;
  uint32_t lent = 0;
};

// The parameters of a file job that downloads url into dir/file (the caller checked their
// lengths), with its callback, user data and timeout. url must outlive the start call. Every
// document the client downloads is bounded: at most max_bytes (the kinds' bounds of
// movie_data_service.h) and the catalogue's deadline for the whole download; past either the
// job fails like a network failure and its partial file is deleted.
vzm_http_get_file_param service_file_job_param(const std::string &url, const std::string &dir,
                                               const std::string &file, vzm_http_callback callback,
                                               void *user_data, uint32_t timeout_s,
                                               uint64_t max_bytes);

// The seconds any download of the client may take as a whole (the catalogue's deadline).
uint32_t service_deadline_s(void);

// Fills what a GET or POST job that keeps its answer in lent buffers is given: url (which must
// outlive the start call), the first lent buffer, the callback, its user data and a timeout. Its
// answer's size is bounded by the callback; its time by the deadline of every download.
template <typename Param>
void service_memory_job_param(Param *p, const std::string &url, char *first_buffer,
                              vzm_http_callback callback, void *user_data, uint32_t timeout_s) {
  p->_url = url.c_str();
  p->_url_len = uint32_t(url.size());
  p->_recv_buffer = first_buffer;
  p->_recv_buffer_len = SERVICE_BUFFER_UNIT;
  p->_callback = callback;
  p->_user_data = user_data;
  p->_timeout_s = timeout_s;
  p->_deadline_s = service_deadline_s();
}

struct widget;

// Hands param to target's handler of event_id on the UI thread (any thread may call). When the
// event cannot be made or posted, free_param frees param at once; otherwise the event does.
void service_post_event(widget *target, int32_t event_id, void *param, void (*free_param)(void *));

// Called once when a job ended: the job's result (0 success) and the HTTP status of its answer
// (SERVICE_NO_STATUS without one) and its Last-Modified text ("" for none and for POSTs).
typedef void (*service_job_done)(void *user_data, int32_t result, uint32_t http_status,
                                 const char *last_modified);

// POSTs the URL without a body; the answer's bytes are dropped. done runs on the engine thread.
// 0 when handed over (done will run), else the manager's error (done will not run).
int32_t service_post(const std::string &url, service_job_done done, void *user_data);

// Downloads the URL into folder + name + ".tmp" (any earlier one removed first), bounded as
// service_file_job_param says by max_bytes; done runs on the manager thread. 0 when handed over,
// else the manager's error (done will not run).
int32_t service_get_file(const std::string &url, const std::string &folder, const std::string &name,
                         uint64_t max_bytes, service_job_done done, void *user_data);

// As service_get_file with an extra request header (whole lines, each ending in CRLF; "" for
// none).
int32_t service_get_file_with_header(const std::string &url, const std::string &header,
                                     const std::string &folder, const std::string &name,
                                     uint64_t max_bytes, service_job_done done, void *user_data);

// POSTs the body (copied) to the URL; the answer's bytes are dropped. done runs on the engine
// thread. 0 when handed over, else the manager's error (done will not run).
int32_t service_post_body(const std::string &url, const std::string &body, service_job_done done,
                          void *user_data);

// True when the text may go into a request line: not empty, no byte below 0x21 or 0x7F.
bool service_text_is_clean(const char *text);
// 0 and the base address (ending in '/') of the server named by a setting, 1 when it is unset
// or unusable.
int32_t service_server(const char *key, std::string *base);
// The folder of the temporary files (ends with '/'): the catalogue service's.
std::string service_temporary_folder(void);
