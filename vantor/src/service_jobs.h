// Small pieces shared by the app-wide services (settings, version check, ratings, ad reports):
// tree files of fixed-size nodes, a body-less POST whose answer is read and dropped, and a file
// download that lands in a temporary file beside its target.
//
// Threads: the tree calls on the UI thread (they run on the manager thread and wait); a POST's
// end callback runs on the engine thread, a file job's on the manager thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The HTTP status of a job that ended without a header.
#define SERVICE_NO_STATUS 0u
#define SERVICE_TIMEOUT_S 10
#define SERVICE_BUFFER_UNIT 16384u

// One tree file of the download manager, open while the object lives. Nodes are children of the
// root.
class ServiceTree {
 public:
  ServiceTree() = default;
  ServiceTree(const ServiceTree &) = delete;
  ServiceTree &operator=(const ServiceTree &) = delete;
  ~ServiceTree();
  // Opens (create 1: creating it when missing). 0, -1 when it does not exist and create is 0,
  // or the tree call's error.
  int32_t open(const std::string &path, bool create);
  int32_t children(std::vector<uint32_t> *ids);
  // 0 with the node's data when it is exactly size bytes; -1 for another size.
  int32_t read(uint32_t node, char *buffer, uint32_t size);
  int32_t write(uint32_t node, const char *data, uint32_t size);
  int32_t append(const char *data, uint32_t size);
  int32_t remove(uint32_t node);

 private:
  uint32_t id_ = 0;
  bool open_ = false;
};

// Called once when a job ended: the job's result (0 success) and the HTTP status of its answer
// (SERVICE_NO_STATUS without one) and its Last-Modified text ("" for none and for POSTs).
typedef void (*service_job_done)(void *user_data, int32_t result, uint32_t http_status,
                                 const char *last_modified);

// POSTs the URL without a body; the answer's bytes are dropped. done runs on the engine thread.
// 0 when handed over (done will run), else the manager's error (done will not run).
int32_t service_post(const std::string &url, service_job_done done, void *user_data);

// Downloads the URL into folder + name + ".tmp" (any earlier one removed first); done runs on the
// manager thread. 0 when handed over, else the manager's error (done will not run).
int32_t service_get_file(const std::string &url, const std::string &folder, const std::string &name,
                         service_job_done done, void *user_data);

// As service_get_file with an extra request header (whole lines, each ending in CRLF; "" for
// none).
int32_t service_get_file_with_header(const std::string &url, const std::string &header,
                                     const std::string &folder, const std::string &name,
                                     service_job_done done, void *user_data);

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
