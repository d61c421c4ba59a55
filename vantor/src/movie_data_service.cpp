// The catalogue data service: documents, the store, the cache rules and the answers.
#include "movie_data_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "common/qv_define.h"
#include "eui/display_scale.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_device.h"
#include "interface/qv_file.h"
#include "movie_data_internal.h"
#include "quorvan_gz.h"
#include "service_jobs.h"
#include "shell/system_call.h"
#include "vzm/mini_task_interface.h"
#include "vzm/tree_manager/tree_interface.h"
#include "vzm/vz_task_manager.h"
#include "widget/widget.h"

// Answers catalogue queries through one path: a getter checks its arguments, copies the query into
// a MovieDataRequest and lets the store, a cache file or a download supply the answer. However it
// is supplied, the request is posted as an event to a widget; the handler parses, updates the
// store and runs the caller's callback, and request_end then settles which record the store keeps
// and frees the request. This global store is shared by the getters, the handlers and the
// accessors. movie_data_create must come first and movie_data_init next, since it makes the
// widgets; movie_data_uninit empties the store before movie_data_destroy deletes it.
MovieDataStore *gp_movie_data = nullptr;

namespace {

namespace fs = std::filesystem;

// Seams and neighbours (UI thread).
uint64_t (*g_clock)(void) = nullptr;
// While null, movie_data_poster_span gives MOVIE_DATA_POSTER_SPAN_DEFAULT.
int64_t (*g_poster_span)(void) = nullptr;
// Asked by the movie list getter for pages after the first; a non-zero answer stops the download
// there.
int32_t (*g_cellular_blocked)(void) = nullptr;
// Receives the address the parser noted when a document came back as denied; null means nothing is
// opened.
void (*g_open_denied)(const char *) = nullptr;
// Value-initialised, so the hooks are null until set, and each use tests its hook first.
MovieDataAdHooks g_ad_hooks{};
// Either empty or ending in '/', so names can be appended directly. Empty makes movie_data_folder
// fall back to last_modify_folder.
std::string g_folder;
// 0 means no override: movie_data_display_scale then asks the display itself.
int32_t g_scale = 0;
// While null, the system's own network status is used.
int32_t (*g_network_status)(void) = nullptr;

#define MOVIE_DATA_BUFFER_UNIT SERVICE_BUFFER_UNIT  // a lent buffer's size
// A download lands beside its cache file under this suffix, so the old copy stays usable until the
// new one has been parsed and renamed over it.
#define DOWNLOAD_SUFFIX ".tmp"
// Unpacking needs a third name, because the packed file under DOWNLOAD_SUFFIX is still being read.
// For "a.cxml" the steps are "a.cxml.tmp", then "a.cxml.temp", which is renamed back to
// "a.cxml.tmp".
#define UNPACK_SUFFIX ".temp"

// Turns an answer code into the service's own status. MOVIE_DATA_UNCHANGED later sends
// answer_document to the cached file instead of a new one, and a code not listed here, such as
// 500, ends as MOVIE_DATA_HTTP_OTHER.
int32_t map_status(uint32_t code) {
  switch (code) {
    case 200:
      return MOVIE_DATA_OK;
    case 304:
      return MOVIE_DATA_UNCHANGED;
    case 403:
    case 404:
      return MOVIE_DATA_NOT_FOUND;
    case 9244:
      return MOVIE_DATA_ENGINE_9244;
    default:
      return MOVIE_DATA_HTTP_OTHER;
  }
}

// The store's slot of a document kind (type 3: the tab's query frame), or null.
void **store_slot(int32_t type, int32_t tab) {
  // The address of the pointer is returned, not the record, so callers can read, replace and roll
  // back through the same slot. The store must exist. Types without a slot, such as suggestions,
  // get null, and their records then live only as long as the request.
  MovieDataStore *s = gp_movie_data;
  switch (type) {
    case MOVIE_DATA_MAIN_FRAME:
      return reinterpret_cast<void **>(&s->main_frame);
    case MOVIE_DATA_HOME_PAGE_FRAME:
      return reinterpret_cast<void **>(&s->home_page);
    case MOVIE_DATA_RMD_APP:
      return reinterpret_cast<void **>(&s->rmd_app);
    case MOVIE_DATA_QUERY_FRAME:
      // Query frames are held one per tab, and the vector may be shorter than the tab index asks
      // for; enter_store grows it before it looks up the slot.
      if (tab < 0 || size_t(tab) >= s->query_frames.size()) return nullptr;
      return reinterpret_cast<void **>(&s->query_frames[size_t(tab)]);
    case MOVIE_DATA_MOVIE_LIST:
      return reinterpret_cast<void **>(&s->movie_list);
    case MOVIE_DATA_DETAIL:
      return reinterpret_cast<void **>(&s->detail);
    case MOVIE_DATA_EPISODE_LIST:
      return reinterpret_cast<void **>(&s->episodes);
    case MOVIE_DATA_COMMENTS:
      return reinterpret_cast<void **>(&s->comments);
    case MOVIE_DATA_RELATED:
      return reinterpret_cast<void **>(&s->related);
    case MOVIE_DATA_SEARCH_PAGE:
      return reinterpret_cast<void **>(&s->search_page);
    case MOVIE_DATA_SEARCH_RESULT:
      return reinterpret_cast<void **>(&s->search_result);
    case MOVIE_DATA_VIDEO_ADS:
      return reinterpret_cast<void **>(&s->video_ads);
    case MOVIE_DATA_HOME_PAGE_ADS:
      return reinterpret_cast<void **>(&s->home_page_ads);
    default:
      return nullptr;
  }
}

void copy_query(MovieDataRequest *req, const MovieDataQuery *query) {
  // The request outlives the caller's query, so what the query points to is copied below. This
  // plain assignment alone would leave the keyword and the selection shared with the caller.
  req->query = *query;
  // Constructed afresh before the copy, so the request has a keyword of its own;
  // movie_data_request_free destructs it and must not release the caller's.
  vstring_construct(&req->query.keyword);
  vstring_copy(&req->query.keyword, &query->keyword);
  // Cleared first: when the copy below fails, the request simply has no selection, and
  // has_selection stays false so nothing is cleaned up for it.
  req->query.selection = nullptr;
  if (query->selection != nullptr &&
      movie_data_query_frame_copy(&req->selection, query->selection) == 0) {
    req->has_selection = true;
    req->query.selection = &req->selection;
  }
  // The callback gets its requester fields and query from the request's copy, so result.query is
  // valid during the callback but not after request_end.
  req->result.requester_id = query->requester_id;
  req->result.requester_data = query->requester_data;
  req->result.query = &req->query;
}

MovieDataRequest *new_request(int32_t type, const MovieDataQuery *query,
                              MovieDataCallback callback) {
  // Allocated without exceptions: null makes the getter return 1, and no callback follows.
  MovieDataRequest *req = new (std::nothrow) MovieDataRequest;
  if (req == nullptr) return nullptr;
  req->type = type;
  req->callback = callback;
  copy_query(req, query);
  return req;
}

// Names a cache file: its name in the temporary folder and full path.
void set_cache_name(MovieDataRequest *req, const std::string &name) {
  req->name = name;
  req->cache_path = movie_data_folder() + name;
  // Kept in the record too, because the record is what the Last-Modified store is handed.
  // write_record fills it again, since a stored record may have been copied over this one
  // meanwhile.
  snprintf(req->record.name, sizeof req->record.name, "%s", name.c_str());
}

// The base address with the suffix and the `?` rule; false when the base is too long.
bool build_url(const std::string &base, const std::string &suffix, std::string *url) {
  // The limit applies to the base alone; the suffix is covered by the 4096 check at the end.
  if (base.empty() || base.size() > MOVIE_DATA_URL_MAX) return false;
  std::string text = base + suffix;
  // The '?' rule edits characters in place, so it works on a zero-terminated copy.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  _movie_data_replace_specify_char(buffer.data());
  *url = buffer.data();
  // The url is already filled in when this is false, so callers have to go by the return value.
  return url->size() < 4096;
}

// A document address from the catalogue: absolute, or a bare path under the catalogue server.
bool document_address(const char *address, std::string *out) {
  if (address == nullptr || address[0] == '\0') return false;
  if (strncmp(address, "http://", 7) == 0 || strncmp(address, "https://", 8) == 0) {
    *out = address;
    return true;
  }
  std::string base;
  if (movie_data_server("server.catalogue", &base) != 0) return false;
  while (*address == '/') ++address;
  *out = base + address;
  return true;
}

// The 600-second rule's clock facts: first_load_time after the version check.
int64_t first_load_time(bool cache_exists) {
  // The client version is used both as a settings key and as its value. When that key does not
  // hold it, this version is meeting an existing cache file for the first time, and
  // first_load_time moves to now. Files recorded before that moment then fail the time tests in
  // six_hundred_rule and are fetched anew.
  uint64_t now = movie_data_now();
  if (cache_exists) {
    char value[256];
    // Gives the buffer a defined content that cannot equal the version, should the settings have
    // no such item.
    snprintf(value, sizeof value, "%s", "");
    vzm_settings_get_str_item(MOVIE_DATA_CLIENT_VERSION, value);
    if (strcmp(value, MOVIE_DATA_CLIENT_VERSION) != 0) {
      vzm_settings_set_str_item(MOVIE_DATA_CLIENT_VERSION, MOVIE_DATA_CLIENT_VERSION);
      vzm_settings_set_str_item("first_load_time", std::to_string(now).c_str());
    }
  }
  char value[256];
  // With no stored time the default is 0, so any recorded time above 0 counts as later than the
  // first load.
  snprintf(value, sizeof value, "%s", "0");
  vzm_settings_get_str_item("first_load_time", value);
  return strtoll(value, nullptr, 10);
}

// Subtracts the smaller from the larger, since unsigned values would wrap: 100 and 700 give 600 in
// either order. A recorded time slightly in the future, after the clock was set back, therefore
// still counts as near.
int64_t distance(uint64_t a, uint64_t b) {
  return a > b ? int64_t(a - b) : int64_t(b - a);
}

// The 600-second rule for types 1, 3 and 4: true when the cached file answers; otherwise *ims
// tells whether the download may be conditional.
bool six_hundred_rule(int32_t type, MovieDataRequest *req, bool exists, bool *ims) {
  *ims = false;
  // Filled by the lookup in the next line; when there is no record, the time is taken as 0, and 0
  // satisfies neither the cached answer nor the conditional download.
  LastModifyRecord record{};
  bool have = last_modify_get_modify_time(req->name.c_str(), &record) == QV_SUCCESS;
  // Called before the comparisons because it may move first_load_time forward for a new client
  // version, which must already count in this decision.
  int64_t first = first_load_time(exists);
  uint64_t t = have ? record.time : 0;
  // This test is for the conditional download. A home page frame recorded in the very second of
  // the first load still passes, whereas the other types must be strictly later.
  bool after = type == MOVIE_DATA_HOME_PAGE_FRAME ? int64_t(t) >= first : int64_t(t) > first;
  // With now 10000, a first load at 9000 and a record of 9500, the distance is 500 and the file
  // answers without the network. A record of 9300 is 700 away, so the server is asked.
  if (exists && t != 0 && distance(movie_data_now(), t) < 600 && int64_t(t) > first) return true;
  // The file has to exist as well: a 304 brings no body, so without a cached copy there would be
  // nothing to read.
  if (have && exists && t != 0 && after && record.last_modified[0] != '\0') {
    *ims = true;
    // The request takes over the whole stored record, because start_document builds the
    // If-Modified-Since line from it and a 304 must leave its text as it was.
    req->record = record;
  }
  return false;
}

// Answers without a download, yet still through a posted event, so the callback comes from the
// same handler as after a download. The unchanged status together with an empty download path
// makes answer_document read the cached file; from_store makes it take the slot's content at the
// time of the answer.
void answer_locally(MovieDataRequest *req, bool from_store) {
  req->status = MOVIE_DATA_UNCHANGED;
  if (from_store)
    req->from_store = true;
  else
    req->from_cache = true;
  movie_data_post(req);
}

// Starts a document download, or answers 6 at once when the server is unset.
int32_t start_document(MovieDataRequest *req, const std::string &url, bool with_ims) {
  // Takes over the request. On 0 it belongs to the job and later to the posted event; on 1 it has
  // been freed here and no callback follows. With with_ims set, the caller must already have put
  // the stored record into req->record.
  std::string extra;
  if (with_ims) extra = movie_data_ims_line(req->record);
  // A 200 answer brings its own Last-Modified text; a 304 keeps the record's.
  if (!with_ims) req->record.last_modified[0] = '\0';
  // Must be set before the job starts, since file_notify and answer_document both find the new
  // file through it.
  req->download_path = req->cache_path + DOWNLOAD_SUFFIX;
  int32_t ret = movie_data_start_file_job(req, url, extra, 1);
  // The engine refused the job, so no event will come to free the request.
  if (ret != 0) {
    movie_data_request_free(req);
    return 1;
  }
  return 0;
}

// The document's address on the catalogue server, or status 6 when that server is unset.
bool catalogue_off(MovieDataRequest *req) {
  // When this returns true, the request has been posted and no longer belongs to the caller, who
  // must return 0 without touching it. The callback then reports MOVIE_DATA_DOWNLOAD_FAILED.
  std::string base;
  if (movie_data_server("server.catalogue", &base) == 0) return false;
  req->status = MOVIE_DATA_DOWNLOAD_FAILED;
  movie_data_post(req);
  return true;
}

// Besides answering, this fills req->record, which start_document relies on. A record without
// Last-Modified text is no use for a conditional request and leaves the request untouched.
bool ims_when_recorded(MovieDataRequest *req) {
  LastModifyRecord record{};
  if (last_modify_get_modify_time(req->name.c_str(), &record) != QV_SUCCESS) return false;
  if (record.last_modified[0] == '\0') return false;
  req->record = record;
  return true;
}

// Makes the folder a cache file lies in.
void make_parent(const std::string &path) {
  // The error is swallowed: if the folder cannot be made, the download fails later and reports it
  // through its status.
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
}

int32_t check_args(const MovieDataQuery *query, MovieDataCallback callback) {
  if (query == nullptr || callback == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Without a store there is nowhere to answer from, and without a folder a cache name would turn
  // into a path outside the service's own folder.
  if (gp_movie_data == nullptr || movie_data_folder().empty()) return -1;
  return QV_SUCCESS;
}

// A document request under its cache file name, or null when memory is short.
MovieDataRequest *document_request(int32_t type, const MovieDataQuery *query,
                                   MovieDataCallback callback, const std::string &name) {
  MovieDataRequest *req = new_request(type, query, callback);
  if (req != nullptr) set_cache_name(req, name);
  return req;
}

// A request the store names no address for: status 6 when the catalogue server is unset (the
// callback follows), else it is not started.
int32_t no_address(MovieDataRequest *req) {
  // If catalogue_off posted the request, it is already on its way to the callback and must not be
  // freed here.
  if (catalogue_off(req)) return 0;
  movie_data_request_free(req);
  return 1;
}

// ---- In-memory jobs (engine thread) ---------------------------------------------------------

// The engine's side of an in-memory job. It lives until the job ended and every lent buffer
// came back, which can be after the request went to the UI thread.
struct MemoryJob {
  // Tells the later events whether the request may still be touched.
  MovieDataRequest *req = nullptr;  // null once posted
  // Counts the buffers the engine still holds; the job has to outlive the last of them.
  JobBuffers buffers;
  bool ended = false;
  // Bytes appended to the request's body so far, kept at or below MOVIE_DATA_MEMORY_MAX.
  uint64_t total = 0;
  // Only noted when the limit is hit; the END event turns it into a failed status, so the request
  // is posted in one place.
  bool too_big = false;
  // The engine is given a pointer into this string, so it has to stay in place until
  // VZM_HTTP_EVENT_POST_SENT.
  std::string post_body;
  bool post_lent = false;
};

// Called after each event that can be the last one: the end of the job, a returned buffer or the
// sent body may come in any order. The job may be gone afterwards, so the callers return at once.
void memory_job_maybe_free(MemoryJob *job) {
  if (job->ended && job->buffers.lent == 0 && !job->post_lent) delete job;
}

// Serves one in-memory job's events. The header sets the status, buffers are lent and come back
// filled, and END posts the request to the UI thread. After END req is null, but returned buffers
// still have to be counted so that the job can be freed.
int32_t memory_notify(vzm_http_event *event) {
  MemoryJob *job = static_cast<MemoryJob *>(event->user_data);
  MovieDataRequest *req = job->req;
  switch (event->type) {
    case VZM_HTTP_EVENT_HEADER:
      if (req == nullptr || event->response_header == nullptr) return 0;
      // Only noted here. Nothing unpacks a body held in memory, so END turns an otherwise good
      // packed answer into MOVIE_DATA_FILE_ERROR.
      if (strcmp(event->response_header->content_encoding, "gzip") == 0) req->gzip = 1;
      req->status = map_status(event->response_header->status_code);
      return 0;
    case VZM_HTTP_EVENT_GET_POST:
      return 1;  // the whole body went with the request
    case VZM_HTTP_EVENT_POST_SENT:
      job->post_lent = false;
      memory_job_maybe_free(job);
      return 0;
    case VZM_HTTP_EVENT_GET_BUFFER: {
      // No further room is given for the body of an answer that is not a 200, or once the request
      // has been posted.
      if (req == nullptr || req->status != MOVIE_DATA_OK) return 1;
      // A body that has filled the limit exactly and still asks for room counts as too big.
      if (job->total >= MOVIE_DATA_MEMORY_MAX) {
        job->too_big = true;
        return 1;
      }
      // Each lent buffer raises the count that keeps the job alive, and the DATA event lowers it
      // again.
      char *b = job->buffers.lend();
      if (b == nullptr) return QV_ERR_OUT_OF_MEMORY;
      *event->out_buffer = b;
      *event->out_buffer_len = MOVIE_DATA_BUFFER_UNIT;
      return 0;
    }
    case VZM_HTTP_EVENT_DATA:
      // Comes before the checks: the buffer is back even when the request is gone or its bytes are
      // unwanted, and a missed count would keep the job from ever being freed.
      job->buffers.came_back();
      // The first buffer goes out with the request, before the status is known, so bytes can also
      // arrive for a failed answer; those of MOVIE_DATA_HTTP_OTHER are dropped.
      if (req != nullptr && req->status != MOVIE_DATA_HTTP_OTHER && event->byte_count > 0) {
        // Never more than one buffer's size is read, whatever count the event reports.
        uint32_t n =
            event->byte_count > MOVIE_DATA_BUFFER_UNIT ? MOVIE_DATA_BUFFER_UNIT : event->byte_count;
        // A piece that would cross the limit is dropped whole, not cut, and the job is marked so
        // that a partial body is not parsed.
        if (job->total + n > MOVIE_DATA_MEMORY_MAX) {
          job->too_big = true;
        } else {
          req->body.append(event->buffer, n);
          job->total += n;
        }
      }
      // This may have been the last buffer after the end of the job, so job is not used past this
      // call.
      memory_job_maybe_free(job);
      return 0;
    case VZM_HTTP_EVENT_END:
      if (req != nullptr) {
        req->job_result = event->result;
        // Only a good status is turned into a failure, so a 404 keeps its own meaning; a result of
        // 304 is not an error of the job.
        if (event->result != 0 && event->result != 304 && req->status == MOVIE_DATA_OK)
          req->status = MOVIE_DATA_DOWNLOAD_FAILED;
        // Comes after the result check and overrides the status, because a shortened body must not
        // reach the parser even when the transfer itself went well.
        if (job->too_big) req->status = MOVIE_DATA_DOWNLOAD_FAILED;
        if (req->status == MOVIE_DATA_OK && req->gzip) req->status = MOVIE_DATA_FILE_ERROR;
        // Let go before posting: once posted, the UI thread may free the request at any moment,
        // while this job can still get events for its buffers.
        job->req = nullptr;
        movie_data_post(req);
      }
      job->ended = true;
      memory_job_maybe_free(job);
      return 0;
    default:
      return 0;
  }
}

// Starts a GET, or a POST when post is not empty. On 0 the request is answered by memory_notify;
// on 1 nothing was started and the caller still owns and frees it.
int32_t start_memory_job(MovieDataRequest *req, const std::string &url, const std::string &post) {
  MemoryJob *job = new (std::nothrow) MemoryJob;
  if (job == nullptr) return 1;
  job->req = req;
  // Set before the start, since events may arrive on another thread while the start call is still
  // returning.
  req->in_memory = true;
  req->downloaded = true;
  // The engine wants its first buffer along with the request. It is counted as lent like the later
  // ones, so it comes back through the DATA event.
  char *first = job->buffers.lend();
  if (first == nullptr) {
    delete job;
    return 1;
  }
  int32_t ret;
  if (post.empty()) {
    vzm_http_get_param p{};
    service_memory_job_param(&p, url, first, memory_notify, job, MOVIE_DATA_TIMEOUT_S);
    ret = vzm_http_get(&p, &req->job_id);
  } else {
    job->post_body = post;
    // Set before vzm_http_post, because the sent event that clears it can come straight away.
    job->post_lent = true;
    vzm_http_post_param p{};
    service_memory_job_param(&p, url, first, memory_notify, job, MOVIE_DATA_TIMEOUT_S);
    // The announced length equals the length of the first piece: the whole body is handed over at
    // once, which is why VZM_HTTP_EVENT_GET_POST has nothing to add.
    p._content_len = post.size();
    p._body = job->post_body.data();
    p._body_len = uint32_t(post.size());
    ret = vzm_http_post(&p, &req->job_id);
  }
  if (ret != 0) {
    // The engine took nothing: no event will come.
    delete job;
    req->in_memory = false;
    return 1;
  }
  return 0;
}

// ---- File jobs (manager thread) --------------------------------------------------------------

int32_t file_notify(vzm_http_event *event) {
  // The request itself is the user data here: the engine writes to a file and borrows no buffers,
  // so no separate job object has to outlive the request. END checks and unpacks the file on this
  // thread and then posts the request.
  MovieDataRequest *req = static_cast<MovieDataRequest *>(event->user_data);
  if (event->type == VZM_HTTP_EVENT_HEADER && event->response_header != nullptr) {
    const vzm_http_resp_header *h = event->response_header;
    if (strcmp(h->content_encoding, "gzip") == 0) req->gzip = 1;
    // Kept for the size check on pictures once the file is complete.
    req->content_length = h->content_length;
    req->status = map_status(h->status_code);
    // Only a 200 brings new text; for a 304 the stored text in the record must survive, because it
    // still describes the cached file.
    if (req->status == MOVIE_DATA_OK)
      snprintf(req->record.last_modified, sizeof req->record.last_modified, "%s", h->last_modified);
    return 0;
  }
  // Past this point the job is over and its file is no longer being written.
  if (event->type != VZM_HTTP_EVENT_END) return 0;
  req->job_result = event->result;
  // A broken transfer after a 200 header counts as failed, and its partial file is then removed
  // below.
  if (event->result != 0 && event->result != 304 && req->status == MOVIE_DATA_OK)
    req->status = MOVIE_DATA_DOWNLOAD_FAILED;
  const std::string &got = req->download_path;
  if (req->status == MOVIE_DATA_OK) {
    struct stat st {};
    // A picture has no parser that would notice a cut, so its size is compared: with 5000 bytes
    // announced and 4200 on disk, the file is deleted and the status becomes a file error.
    if (req->type == MOVIE_DATA_TYPE_POSTER &&
        (stat(got.c_str(), &st) != 0 || uint64_t(st.st_size) < req->content_length)) {
      unlink(got.c_str());
      req->status = MOVIE_DATA_FILE_ERROR;
    } else if (req->gzip) {
      // After this step the download path holds the plain document, so answer_document need not
      // know that it came packed.
      std::string unpacked = req->cache_path + UNPACK_SUFFIX;
      // The rename runs only after successful unpacking. If either fails, both files go, so that
      // no half-unpacked document is left for the parser.
      if (qv_uncompress_file(got.c_str(), unpacked.c_str()) != 0 ||
          rename(unpacked.c_str(), got.c_str()) != 0) {
        unlink(unpacked.c_str());
        unlink(got.c_str());
        req->status = MOVIE_DATA_FILE_ERROR;
      }
    }
  } else if (!got.empty()) {
    unlink(got.c_str());  // nothing of a failed answer is kept
  }
  // The last use of the request on this thread; from here the UI thread owns it.
  movie_data_post(req);
  return 0;
}

// ---- The answer on the UI thread ---------------------------------------------------------------

void free_record(int32_t type, void *record) {
  // Accepts null, so callers can pass empty slots and requests that never got a record.
  if (record != nullptr) movie_data_record_destroy(type, record);
}

// Tidies "big_poster/" after a new home page frame: sub-folders go, and every picture (with its
// record) of a film that is no longer a big poster.
void tidy_big_posters(const HomePageFrame *frame) {
  // The films that are still big posters; whatever picture is found for another film is removed.
  std::set<long> keep;
  for (LIST_NODE *n = LIST_BEGIN(frame->big_posters); n != LIST_END(frame->big_posters);
       n = LIST_NEXT(n))
    keep.insert(static_cast<HomePageMovie *>(LIST_VALUE(n))->movie_id);
  std::string folder = movie_data_folder() + "big_poster";
  std::error_code ec;
  // Collected first and deleted after the walk, so the folder does not change under the iterator.
  std::vector<fs::path> doomed_dirs, doomed_files;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // The status of the entry itself, without following links: a link to a folder is not treated
    // as a folder and its target is never walked.
    fs::file_status st = it->symlink_status(ec);
    std::string name = it->path().filename().string();
    if (fs::is_directory(st)) {
      doomed_dirs.push_back(it->path());
      continue;
    }
    // Only names that start with 1 to 9 and contain a dot are taken for pictures of a film.
    // "1234.jpg" gives the id 1234, while "0.jpg" or "list.xml" is left alone.
    if (name.find('.') == std::string::npos || name[0] < '1' || name[0] > '9') continue;
    long id = strtol(name.c_str(), nullptr, 10);
    if (keep.count(id) == 0) doomed_files.push_back(it->path());
  }
  for (auto &d : doomed_dirs) qv_recursive_rmdir(d.c_str());
  for (auto &f : doomed_files) unlink(f.c_str());
  // Drops the records held in memory, which may still describe pictures that have just been
  // deleted.
  if (!doomed_dirs.empty() || !doomed_files.empty()) last_modify_forget_records();
}

// A movie list's answer makes its selection the stored one; the one before is kept beside it.
void note_list_selection(MovieDataRequest *req) {
  // Runs once for each movie list answer, whether a new list was entered or the stored one was
  // confirmed. list_tab and list_selection decide later whether the stored list may answer a
  // query.
  MovieDataStore *s = gp_movie_data;
  // The older selection has to be cleaned before the assignment below overwrites the only copy of
  // its pointers.
  if (s->has_previous_selection) movie_data_query_frame_clean(&s->previous_selection);
  s->previous_selection = s->list_selection;
  s->has_previous_selection = s->has_list_selection;
  s->previous_list_tab = s->list_tab;
  // The assignment above handed the contents over to previous_selection. Resetting this one keeps
  // both from owning, and later cleaning, the same data.
  s->list_selection = QueryResultPageFrame{};
  s->has_list_selection = false;
  // If the copy fails the flag stays false, and the movie list getter then does not answer from
  // the store, because it cannot tell what the list was selected by.
  if (req->has_selection && movie_data_query_frame_copy(&s->list_selection, &req->selection) == 0)
    s->has_list_selection = true;
  s->list_tab = req->query.tab_index;
}

// Puts the parsed record into the store (the replaced one held aside).
void enter_store(MovieDataRequest *req) {
  // Swaps the new record into its slot and keeps the old one in req->previous, because the
  // callback may still refuse the new one. request_end frees whichever of the two loses.
  MovieDataStore *s = gp_movie_data;
  int32_t tab = req->query.tab_index;
  // The frame's tab may lie beyond the slots made so far; the new ones between are null. The test
  // on tab keeps a negative index from turning into a huge size.
  if (req->type == MOVIE_DATA_QUERY_FRAME && size_t(tab) >= s->query_frames.size() && tab > 0)
    s->query_frames.resize(size_t(tab) + 1, nullptr);
  void **slot = store_slot(req->type, tab);
  // With no slot the record stays with the request: in_store is still false, so request_end frees
  // it after the callback.
  if (slot == nullptr) return;
  req->previous = *slot;
  *slot = req->record_new;
  req->in_store = true;
  // A list read from memory has no file behind it.
  if (req->type == MOVIE_DATA_MOVIE_LIST) s->movie_list_name = req->in_memory ? "" : req->name;
  // Done for the first main frame only; a later one keeps the query frames already loaded. A main
  // frame with five tabs gives slots 0 to 4.
  if (req->type == MOVIE_DATA_MAIN_FRAME && !s->has_query_frames) {
    // One empty query-frame slot per tab of the main frame.
    int32_t count = 0;
    for (LIST_NODE *n = LIST_BEGIN(s->main_frame->tabs); n != LIST_END(s->main_frame->tabs);
         n = LIST_NEXT(n))
      ++count;
    s->query_frames.assign(size_t(count), nullptr);
    s->has_query_frames = true;
  }
  if (req->type == MOVIE_DATA_MOVIE_LIST) note_list_selection(req);
  if (req->type == MOVIE_DATA_SEARCH_RESULT) {
    // The keyword belongs to the stored search result and is compared when a query asks for that
    // result again.
    s->previous_keyword = s->keyword;
    const char *k = vstring_cstr(&req->query.keyword);
    s->keyword = k != nullptr ? k : "";
  }
}

// Records a cache file after its content was accepted, so that the next query can use the
// 600-second rule and a conditional request. Movie lists are also entered into the fifo, which
// decides which list files are kept.
void write_record(MovieDataRequest *req) {
  req->record.time = 0;
  snprintf(req->record.name, sizeof req->record.name, "%s", req->name.c_str());
  last_modify_set_modify_time(&req->record);
  // Lists come in many combinations of filter, order and page, so only their number needs a bound;
  // other documents reuse their names.
  if (req->type != MOVIE_DATA_MOVIE_LIST) return;
  MovieListFifo *fifo = nullptr;
  if (movie_data_fifo_create(&fifo, MOVIE_LIST_FIFO_NAME) != 0) return;
  MovieListFifoEntry entry{}, evicted{};
  snprintf(entry.name, sizeof entry.name, "%s", req->name.c_str());
  snprintf(entry.path, sizeof entry.path, "%s", req->cache_path.c_str());
  int32_t was_evicted = 0;
  // An entry pushed out by itself is skipped, since deleting that name would remove the file just
  // written.
  if (movie_data_fifo_set(fifo, &entry, &was_evicted, &evicted) == 0 && was_evicted &&
      qv_is_file_name_valid(evicted.name) == 1 && strcmp(evicted.name, entry.name) != 0) {
    // Only a plain name inside the temporary folder is deleted, never the stored full path.
    std::string path = movie_data_folder() + evicted.name;
    unlink(path.c_str());
    // The record goes together with its file, otherwise it would describe a file that no longer
    // exists.
    last_modify_delete_modify_time(evicted.name);
  }
  movie_data_fifo_destroy(fifo);
}

// File and record are removed together, so that the next query can neither use the refused
// document nor ask for it conditionally.
void discard_cache(MovieDataRequest *req) {
  unlink(req->cache_path.c_str());
  last_modify_delete_modify_time(req->name.c_str());
}

// Parses a document file or buffer into a new record; the status afterwards.
int32_t parse_document(MovieDataRequest *req, const std::string *path) {
  // A null path means the body held in memory. On success the record belongs to req->record_new;
  // in every other case it is freed here and record_new is left as it was.
  void *record = nullptr;
  if (movie_data_record_create(req->type, &record) != 0) return MOVIE_DATA_PARSE_FAILED_STATUS;
  MovieDataResult parse{};
  parse.record = record;
  int32_t ret = path != nullptr
                    ? movie_data_xml_load_data_from_xml(req->type, &parse, path->c_str())
                    : movie_data_xml_load_data_from_buffer(req->type, &parse, req->body.data(),
                                                           int32_t(req->body.size()));
  if (ret == MOVIE_DATA_PARSE_OK) {
    req->record_new = record;
    return MOVIE_DATA_OK;
  }
  free_record(req->type, record);
  // The document was refused, which may come with an address to show. The address is cleared after
  // use so that it cannot be opened again for a later document.
  if (ret == MOVIE_DATA_PARSE_DENIED) {
    const char *address = movie_data_xml_denied_address();
    if (g_open_denied != nullptr && address != nullptr && address[0] != '\0')
      g_open_denied(address);
    movie_data_xml_clear_denied_address();
    return MOVIE_DATA_DENIED;
  }
  return MOVIE_DATA_PARSE_FAILED_STATUS;
}

// Settles one document answer on the UI thread: find the record in the store, the cached file, the
// new file or the body, enter it into the store, then call back. The order matters, because
// callbacks such as those of the episode chain read the store and expect the new record to be
// there.
void answer_document(MovieDataRequest *req) {
  MovieDataStore *s = gp_movie_data;
  int32_t status = req->status;
  // Read from the slot now and not when the getter ran, so the callback sees what the store holds
  // at this moment.
  if (req->from_store) {
    void **slot = store_slot(req->type, req->query.tab_index);
    req->result.record = slot != nullptr ? *slot : nullptr;
    req->result.status = MOVIE_DATA_OK;
  } else if (req->type == MOVIE_DATA_RMD_APP && req->query.use_stored && s->rmd_app != nullptr) {
    // Always downloaded; the stored record answers with the download's status. A new file
    // still replaces the cached one only when it parses (the parsed copy is not kept).
    if (status == MOVIE_DATA_OK && movie_data_file_exists(req->download_path) &&
        parse_document(req, &req->download_path) == MOVIE_DATA_OK &&
        rename(req->download_path.c_str(), req->cache_path.c_str()) == 0)
      write_record(req);
    // Parsing served only as a check of the new file; the callback gets the stored record.
    free_record(req->type, req->record_new);
    req->record_new = nullptr;
    req->result.record = s->rmd_app;
    req->result.status = status == MOVIE_DATA_UNCHANGED ? MOVIE_DATA_OK : status;
  } else if (status == MOVIE_DATA_OK || status == MOVIE_DATA_UNCHANGED) {
    // True only for a 200 answer written to a file. An in-memory answer has no download path, and
    // a 304 or a local answer is read from the cached file.
    bool fresh = status == MOVIE_DATA_OK && !req->download_path.empty();
    const std::string &file = fresh ? req->download_path : req->cache_path;
    // A movie list whose cache file is the one the stored list was read from, left as it was by
    // the answer, is that list again: it is not read a second time.
    const bool same_list = req->type == MOVIE_DATA_MOVIE_LIST && !fresh && !req->in_memory &&
                           s->movie_list != nullptr && !s->movie_list_name.empty() &&
                           s->movie_list_name == req->name;
    if (req->in_memory) {
      // Nothing is written to disk on this way, so there is neither a rename nor a record.
      status = parse_document(req, nullptr);
    } else if (same_list && movie_data_file_exists(file)) {
      status = MOVIE_DATA_OK;
      // A 304 has just confirmed the file, so its record is written again. An answer taken from
      // the cache alone confirms nothing and must not renew it.
      if (!req->from_cache) write_record(req);
    } else if (movie_data_file_exists(file)) {
      status = parse_document(req, &file);
      if (status == MOVIE_DATA_OK) {
        // The rename waits until the file has parsed, so a damaged download cannot replace a good
        // cached copy. If the rename fails, the parsed record is dropped and the answer is a file
        // error.
        if (fresh && rename(file.c_str(), req->cache_path.c_str()) != 0)
          status = MOVIE_DATA_FILE_ERROR;
        // A new file is always recorded. After a 304 only query frames and movie lists are
        // recorded again, and an answer from the cache alone never is.
        if (status == MOVIE_DATA_OK &&
            (fresh || (!req->from_cache && (req->type == MOVIE_DATA_QUERY_FRAME ||
                                            req->type == MOVIE_DATA_MOVIE_LIST))))
          write_record(req);
      } else if (status == MOVIE_DATA_DENIED) {
        // The refused document's older cached copy goes too, not just the new download.
        discard_cache(req);
      }
      if (status != MOVIE_DATA_OK) {
        // Leaves record_new null after a failure, so that request_end does not free it a second
        // time.
        free_record(req->type, req->record_new);
        req->record_new = nullptr;
      }
    } else {
      status = MOVIE_DATA_NO_FILE;
    }
    if (status == MOVIE_DATA_OK && req->record_new == nullptr && same_list) {
      // The stored list stays where it is and in_store stays false, so request_end has nothing to
      // free or to roll back.
      req->result.record = s->movie_list;
      note_list_selection(req);
    } else if (status == MOVIE_DATA_OK) {
      req->result.record = req->record_new;
      // A query frame is let through even without a slot, because enter_store makes one. Other
      // types without a slot only hand their record to the callback.
      if (store_slot(req->type, req->query.tab_index) != nullptr ||
          req->type == MOVIE_DATA_QUERY_FRAME)
        enter_store(req);
      // Comes after enter_store, since it compares the pictures with the frame now in the store; a
      // frame read from the cache changes nothing and is skipped.
      if (req->type == MOVIE_DATA_HOME_PAGE_FRAME && fresh) tidy_big_posters(s->home_page);
    }
    req->result.status = status;
  } else {
    req->result.status = status;
  }
  // Removes what a failed parse or rename left behind. After a successful rename the name is
  // already gone and the call does nothing.
  if (!req->download_path.empty()) unlink(req->download_path.c_str());
  if (req->type == MOVIE_DATA_QUERY_FRAME)
    req->result.job_word = req->downloaded && req->status == MOVIE_DATA_OK ? 200 : 0;
  // The callback's return value is a vote: 0 keeps the new record, anything else makes request_end
  // put the previous one back.
  req->callback_ok = movie_data_call_back(req) == 0;
  // Ads are recorded only once the caller has accepted them. The numbers 3, 2 and 4 are the same
  // kinds that the report address getters take.
  if (req->result.status == MOVIE_DATA_OK && req->callback_ok && g_ad_hooks.add_record != nullptr) {
    if (req->type == MOVIE_DATA_VIDEO_ADS && s->video_ads != nullptr) {
      for (LIST_NODE *n = LIST_BEGIN(s->video_ads->ads); n != LIST_END(s->video_ads->ads);
           n = LIST_NEXT(n))
        g_ad_hooks.add_record(static_cast<VideoAdInfo *>(LIST_VALUE(n))->ad_id, 3);
    } else if (req->type == MOVIE_DATA_HOME_PAGE_ADS && s->home_page_ads != nullptr) {
      HomePageAds *ads = s->home_page_ads;
      for (LIST_NODE *n = LIST_BEGIN(ads->ads); n != LIST_END(ads->ads); n = LIST_NEXT(n))
        g_ad_hooks.add_record(ad_info_home_ad_id(static_cast<AdInfo *>(LIST_VALUE(n))), 2);
      for (LIST_NODE *n = LIST_BEGIN(ads->rmd_ads); n != LIST_END(ads->rmd_ads); n = LIST_NEXT(n))
        g_ad_hooks.add_record(ad_info_rmd_ad_id(static_cast<AdInfo *>(LIST_VALUE(n))), 4);
    }
  }
}

// The episode of the stored list that a wanted index picks: the one with that index, else the
// first. Null when the stored detail and list are not the film's or the index is outside.
MovieEpisode *pick_episode(int32_t movie_id, int32_t wanted, bool check_range) {
  // Both records must belong to the film, as they are loaded separately and can be of different
  // films. The result points into the stored list and is valid only while that list stays stored.
  MovieDataStore *s = gp_movie_data;
  if (s->detail == nullptr || s->episodes == nullptr || s->detail->movie_id != movie_id ||
      s->episodes->movie_id != movie_id)
    return nullptr;
  // A negative index is treated as 0. If no episode has the index 0, that ends in the first
  // episode of the list.
  if (wanted < 0) wanted = 0;
  // With a stored list from 21 to 40, asking for 50 gives null when the range is checked, so that
  // the caller can load another page, and episode 21 when it is not.
  if (check_range && (wanted < s->episodes->start_index || wanted > s->episodes->end_index))
    return nullptr;
  MovieEpisode *first = nullptr;
  for (LIST_NODE *n = LIST_BEGIN(s->episodes->episodes); n != LIST_END(s->episodes->episodes);
       n = LIST_NEXT(n)) {
    MovieEpisode *e = static_cast<MovieEpisode *>(LIST_VALUE(n));
    if (first == nullptr) first = e;
    if (e->episode_index == wanted) return e;
  }
  // Still null for an empty list.
  return first;
}

// Handler of the answer widget. It never frees the request: request_end was posted along as the
// event's destroy function and does that after the handler.
int32_t on_answer(widget *, int32_t, void *param, int32_t *) {
  MovieDataRequest *req = static_cast<MovieDataRequest *>(param);
  // The store may have been destroyed after the request was posted; then no callback runs.
  if (gp_movie_data == nullptr) return 0;
  if (req->type == MOVIE_DATA_TYPE_POSTER)
    movie_data_poster_answer(req);
  else
    answer_document(req);
  return 0;
}

int32_t on_episode_answer(widget *, int32_t, void *param, int32_t *) {
  MovieDataRequest *req = static_cast<MovieDataRequest *>(param);
  if (gp_movie_data == nullptr) return 0;
  // Picked again and not carried over from the getter, because another answer may have replaced
  // the detail or the list between posting and now.
  MovieEpisode *e = pick_episode(req->query.movie_id, req->query.second, false);
  req->result.status = e != nullptr ? MOVIE_DATA_OK : MOVIE_DATA_HTTP_OTHER;
  req->result.record = e != nullptr ? gp_movie_data->detail : nullptr;
  req->result.episode = e;
  req->callback_ok = movie_data_call_back(req) == 0;
  return 0;
}

// The end of a request (its event's destroy function).
void request_end(void *param) {
  // Three cases: a record the callback accepted frees its predecessor, a refused one gives the
  // slot back to the predecessor and is freed, and one that never entered the store is freed with
  // the request.
  MovieDataRequest *req = static_cast<MovieDataRequest *>(param);
  if (gp_movie_data != nullptr && req->in_store) {
    if (req->callback_ok) {
      free_record(req->type, req->previous);
    } else {
      void **slot = store_slot(req->type, req->query.tab_index);
      // The predecessor may be null, in which case the slot is simply empty again.
      if (slot != nullptr) *slot = req->previous;
      // The list put back is not known to be the cache file's.
      if (req->type == MOVIE_DATA_MOVIE_LIST) gp_movie_data->movie_list_name.clear();
      free_record(req->type, req->record_new);
    }
  } else if (!req->in_store) {
    // Covers types without a slot and failed answers; record_new may be null here.
    free_record(req->type, req->record_new);
  }
  if (gp_movie_data != nullptr && req->type == MOVIE_DATA_TYPE_POSTER)
    movie_data_poster_request_end(req);
  // Comes last, because the poster step above still reads the request.
  movie_data_request_free(req);
}

// ---- Episode detail chaining (type 7) ---------------------------------------------------------

struct EpisodeChain {
  // The caller's original query, carried through the detail and the episode list request as their
  // requester_data. chain_finish deletes the chain once a request was started.
  MovieDataQuery query{};
  MovieDataCallback callback = nullptr;
};

// Gives the caller the one answer of the chain and deletes the chain, so nobody may use it
// afterwards. The callback's return value is passed on and becomes the vote on the record that the
// current request has just stored.
int32_t chain_finish(EpisodeChain *chain, int32_t status, MovieEpisode *episode) {
  MovieDataResult result{};
  result.status = status;
  result.requester_id = chain->query.requester_id;
  result.requester_data = chain->query.requester_data;
  result.record = status == MOVIE_DATA_OK ? gp_movie_data->detail : nullptr;
  result.episode = episode;
  result.query = &chain->query;
  int32_t ret = chain->callback(&result);
  delete chain;
  return ret;
}

// Runs as the callback of the list request, when the list is already in the store, so pick_episode
// can find it. A failure of the list is handed on as the caller's own status.
int32_t chain_episode_list_done(MovieDataResult *r) {
  EpisodeChain *chain = static_cast<EpisodeChain *>(r->requester_data);
  if (r->status != MOVIE_DATA_OK) return chain_finish(chain, r->status, nullptr);
  MovieEpisode *e = pick_episode(chain->query.movie_id, chain->query.second, false);
  return chain_finish(chain, e != nullptr ? MOVIE_DATA_OK : MOVIE_DATA_HTTP_OTHER, e);
}

// Second stage of the chain: the detail is stored by now, and the list getter needs it for the
// address of the episode list.
int32_t chain_detail_done(MovieDataResult *r) {
  EpisodeChain *chain = static_cast<EpisodeChain *>(r->requester_data);
  if (r->status != MOVIE_DATA_OK) return chain_finish(chain, r->status, nullptr);
  MovieDataQuery q{};
  // A stored list that already holds the episode answers without another download.
  q.use_stored = 1;
  q.requester_id = chain->query.requester_id;
  q.requester_data = chain;
  q.movie_id = chain->query.movie_id;
  q.second = chain->query.second;
  if (movie_data_get_movie_episode_list(&q, chain_episode_list_done) != 0) {
    // The list request was not started, so its callback will not come; without this the caller
    // would never get an answer and the chain would stay allocated.
    chain_finish(chain, MOVIE_DATA_HTTP_OTHER, nullptr);
    return 0;  // the detail itself was accepted
  }
  return 0;
}

}  // namespace

// ---- Shared steps -----------------------------------------------------------------------------

std::string movie_data_folder(void) {
  // Whichever source answers, cache files and their records are meant to share one folder;
  // movie_data_set_folder passes its folder on to the record keeper too.
  if (!g_folder.empty()) return g_folder;
  return last_modify_folder();
}

int32_t movie_data_server(const char *key, std::string *base) {
  char value[256] = "";
  vzm_settings_get_str_item(key, value);
  // An empty setting is how a server is switched off; callers then answer with a failed download
  // or refuse to start.
  if (value[0] == '\0') return 1;
  // An address holding CR, LF or a blank would end up in the request line: refused.
  for (const char *p = value; *p; ++p)
    if (uint8_t(*p) <= ' ') return 1;
  *base = value;
  if (base->back() != '/') *base += '/';
  return 0;
}

bool movie_data_file_exists(const std::string &path) {
  // Only a regular file counts; a folder of the same name is not a cache file.
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string movie_data_ims_line(const LastModifyRecord &record) {
  // The text came from an answer's header. A line break in it would start a header line of its
  // own, so such a text gives an empty string and the request is simply sent without a condition.
  for (const char *p = record.last_modified; *p; ++p)
    if (*p == '\r' || *p == '\n') return "";
  return std::string("If-Modified-Since: ") + record.last_modified + "\r\n";
}

uint64_t movie_data_size_cap(int32_t type) {
  // The limit given to the engine for a file download, by kind: pictures, lists and, for all else
  // including the film detail, frames.
  switch (type) {
    case MOVIE_DATA_TYPE_POSTER:
      return MOVIE_DATA_PICTURE_MAX;
    case MOVIE_DATA_MOVIE_LIST:
    case MOVIE_DATA_EPISODE_LIST:
    case MOVIE_DATA_COMMENTS:
    case MOVIE_DATA_RELATED:
    case MOVIE_DATA_SEARCH_PAGE:
    case MOVIE_DATA_SEARCH_RESULT:
      return MOVIE_DATA_LIST_MAX;
    default:
      return MOVIE_DATA_FRAME_MAX;
  }
}

// Starts the download into req->download_path, which the caller must have set. On 0 file_notify
// will post the request; on 1 nothing is running and the caller still owns it.
int32_t movie_data_start_file_job(MovieDataRequest *req, const std::string &url,
                                  const std::string &extra, uint32_t accept_gzip) {
  // Leaves 512 characters beyond the limit on the base, as the suffix has been appended by now.
  if (url.size() > MOVIE_DATA_URL_MAX + 512) return 1;
  fs::path target(req->download_path);
  std::string folder = target.parent_path().string();
  std::string file = target.filename().string();
  // The engine takes folder and file name separately, each in a field of fixed size; a path that
  // does not fit is refused here and not cut.
  if (folder.empty() || folder.size() >= VZM_HTTP_PATH_ROOM || file.size() >= VZM_HTTP_PATH_ROOM)
    return 1;
  make_parent(req->download_path);
  // Clears away what an interrupted earlier download may have left under this name.
  unlink(req->download_path.c_str());
  vzm_http_get_file_param p =
      service_file_job_param(url, folder, file, file_notify, req, MOVIE_DATA_TIMEOUT_S,
                             movie_data_size_cap(req->type));
  if (!extra.empty()) {
    p._extra_header = extra.c_str();
    p._extra_header_len = uint32_t(extra.size());
  }
  p._accept_gzip = accept_gzip;
  // Set before the start, since the answer can arrive on another thread at once; taken back when
  // the start fails.
  req->downloaded = true;
  uint32_t id = 0;
  if (vzm_http_get_file(&p, &id) != 0) {
    req->downloaded = false;
    return 1;
  }
  req->job_id = id;
  return 0;
}

namespace {
// The answer widgets are read by the manager's threads that post answers and destroyed by the
// service's end on the UI thread: an answer is posted wholly before the end takes them or finds
// them gone (an event posted before is dropped with its widget).
std::mutex g_answer_widgets_lock;
}  // namespace

void movie_data_post(MovieDataRequest *req, bool episode_widget) {
  // Hands the request to the UI thread, and the sender must not use it afterwards. request_end
  // travels along as the event's destroy function, so it is the event that ends the request.
  std::lock_guard<std::mutex> guard(g_answer_widgets_lock);
  MovieDataStore *s = gp_movie_data;
  widget *target = s == nullptr ? nullptr : episode_widget ? s->episode_widget : s->answer_widget;
  service_post_event(target, MOVIE_DATA_EVENT_ANSWER, req, request_end);
}

// Frees what the request owns, but not record_new or previous, which request_end has to settle
// first. Called directly only for requests that were never posted.
void movie_data_request_free(MovieDataRequest *req) {
  if (req->has_selection) movie_data_query_frame_clean(&req->selection);
  vstring_destruct(&req->query.keyword);
  vstring_destruct(&req->poster.path);
  delete req;
}

int64_t movie_data_poster_span(void) {
  return g_poster_span != nullptr ? g_poster_span() : MOVIE_DATA_POSTER_SPAN_DEFAULT;
}

int32_t movie_data_display_scale(void) {
  return g_scale != 0 ? g_scale : get_display_x_scale();
}

int32_t movie_data_network_status(void) {
  return g_network_status != nullptr ? g_network_status()
                                     : system_call_get_current_network_status();
}

int32_t movie_data_call_back(MovieDataRequest *req) {
  // Whether the data was new or unchanged is the service's own concern; callers are told
  // MOVIE_DATA_OK in both cases.
  if (req->result.status == MOVIE_DATA_UNCHANGED) req->result.status = MOVIE_DATA_OK;
  return req->callback(&req->result);
}

uint64_t movie_data_now(void) {
  return g_clock != nullptr ? g_clock() : uint64_t(time(nullptr));
}

void movie_data_set_clock(uint64_t (*now_s)(void)) {
  g_clock = now_s;
}
void movie_data_set_poster_span(int64_t (*span_s)(void)) {
  g_poster_span = span_s;
}
void movie_data_set_cellular_check(int32_t (*page_blocked)(void)) {
  g_cellular_blocked = page_blocked;
}
void movie_data_set_denied_page_opener(void (*open)(const char *)) {
  g_open_denied = open;
}
void movie_data_set_ad_hooks(const MovieDataAdHooks *hooks) {
  // Null resets all hooks to null, which switches the recording off.
  g_ad_hooks = hooks != nullptr ? *hooks : MovieDataAdHooks{};
}
void movie_data_set_folder(const char *folder) {
  g_folder = folder != nullptr ? folder : "";
  // Keeps the rule that the folder ends in '/', since cache paths are made by plain joining.
  if (!g_folder.empty() && g_folder.back() != '/') g_folder += '/';
  last_modify_set_folder(folder);
}
void movie_data_set_scale(int32_t scale) {
  g_scale = scale;
}
void movie_data_set_network_status(int32_t (*status)(void)) {
  g_network_status = status;
}

void _movie_data_replace_specify_char(char *url) {
  if (url == nullptr) return;
  char *p = strstr(url, "http");
  if (p == nullptr) return;
  bool seen = false;
  for (; *p; ++p) {
    if (*p != '?') continue;
    if (seen) *p = '&';
    seen = true;
  }
}

// ---- Life cycle -------------------------------------------------------------------------------

int32_t movie_data_create(void) {
  // Calling it again while a store exists keeps that store and its contents.
  if (gp_movie_data != nullptr) return 0;
  gp_movie_data = new (std::nothrow) MovieDataStore;
  return gp_movie_data == nullptr ? 1 : 0;
}

int32_t movie_data_init(void) {
  MovieDataStore *s = gp_movie_data;
  if (s == nullptr) return -1;
  // Every record of this start is read from its file first: the copies kept in memory belong to
  // an earlier start in this process, whose temporary folder may have been another one (its
  // records would answer for this start's files and turn their downloads into conditional ones).
  last_modify_forget_records();
  // Null is turned into an empty text, as a std::string cannot be made from a null pointer.
  const char *peer = vzm_get_peerid();
  s->peer_id = peer != nullptr ? peer : "";
  char os[QV_DEVICE_TEXT_SIZE * 2] = "";
  qv_get_os(os, sizeof os);
  const char *v = MOVIE_DATA_CLIENT_VERSION;
  // The first suffix starts a query; the second and third continue one, for addresses that already
  // contain a '?'. The third leaves the peer id out.
  s->suffix1 = std::string("?ver=") + v + "&peerid=" + s->peer_id + "&ios=" + os;
  s->suffix2 = std::string("&ver=") + v + "&peerid=" + s->peer_id + "&ios=" + os;
  s->suffix3 = std::string("&ver=") + v + "&ios=" + os;
  rect r{0, 0, 0, 0};
  // The two widgets have no size and no view; they exist only as targets for posted answers. Two
  // are needed because both use the same event number with different handlers.
  s->answer_widget = create_widget(0, nullptr, &r, 0, WIDGET_ATTR_NO_VIEW, WIDGET_TYPE_PLAIN);
  s->episode_widget = create_widget(0, nullptr, &r, 0, WIDGET_ATTR_NO_VIEW, WIDGET_TYPE_PLAIN);
  if (s->answer_widget == nullptr || s->episode_widget == nullptr ||
      connect_event(s->answer_widget, MOVIE_DATA_EVENT_ANSWER, nullptr, on_answer, 1) != 0 ||
      connect_event(s->episode_widget, MOVIE_DATA_EVENT_ANSWER, nullptr, on_episode_answer, 1) !=
          0) {
    // Undoes a half-finished start; movie_data_uninit copes with a widget that was never made.
    movie_data_uninit();
    return 1;
  }
  return 0;
}

int32_t movie_data_uninit(void) {
  MovieDataStore *s = gp_movie_data;
  if (s == nullptr) return -1;
  // The Last-Modified records are written by posted tree calls; a waited one answers only after
  // every record posted before it is in its file, so none is dropped when the manager stops next.
  vzm_tree_exist((last_modify_folder() + MOVIE_LIST_FIFO_NAME).c_str());
  widget *answers = nullptr, *episodes = nullptr;
  {
    // Downloads still running (the manager stops after the service) may answer meanwhile.
    std::lock_guard<std::mutex> guard(g_answer_widgets_lock);
    // Taken out under the lock, so that a download thread sees either a live widget or null. They
    // are destroyed after the lock is released.
    answers = s->answer_widget;
    episodes = s->episode_widget;
    s->answer_widget = s->episode_widget = nullptr;
  }
  if (answers != nullptr) destroy_widget(answers);
  if (episodes != nullptr) destroy_widget(episodes);
  const int32_t types[] = {
      MOVIE_DATA_MAIN_FRAME,    MOVIE_DATA_HOME_PAGE_FRAME, MOVIE_DATA_RMD_APP,
      MOVIE_DATA_MOVIE_LIST,    MOVIE_DATA_DETAIL,          MOVIE_DATA_EPISODE_LIST,
      MOVIE_DATA_COMMENTS,      MOVIE_DATA_RELATED,         MOVIE_DATA_SEARCH_PAGE,
      MOVIE_DATA_SEARCH_RESULT, MOVIE_DATA_VIDEO_ADS,       MOVIE_DATA_HOME_PAGE_ADS};
  // Each of these types has a slot whatever the tab is. Query frames are missing from the list
  // because there is one for each tab; they are freed from their vector below.
  for (int32_t t : types) {
    void **slot = store_slot(t, 0);
    free_record(t, *slot);
    *slot = nullptr;
  }
  s->movie_list_name.clear();
  // Slots of tabs that were never opened are null, which free_record accepts.
  for (QueryResultPageFrame *f : s->query_frames) free_record(MOVIE_DATA_QUERY_FRAME, f);
  s->query_frames.clear();
  s->has_query_frames = false;
  if (s->has_list_selection) movie_data_query_frame_clean(&s->list_selection);
  if (s->has_previous_selection) movie_data_query_frame_clean(&s->previous_selection);
  s->has_list_selection = s->has_previous_selection = false;
  s->browser_address.clear();
  // Requests waiting behind a running picture download (the first of each list is the job's).
  for (auto &entry : s->poster_tasks) {
    // Starts at 1 because the first request of each list still belongs to its running job and will
    // be freed when that ends; freeing it here would leave the job with a dangling pointer.
    for (size_t i = 1; i < entry.second.size(); ++i) movie_data_request_free(entry.second[i]);
    if (!entry.second.empty()) entry.second[0]->poster_leader = false;
  }
  s->poster_tasks.clear();
  return 0;
}

int32_t movie_data_destroy(void) {
  delete gp_movie_data;
  gp_movie_data = nullptr;
  return 0;
}

// ---- Getters ----------------------------------------------------------------------------------

int32_t movie_data_get_main_frame(const MovieDataQuery *query, MovieDataCallback callback) {
  // Tries the stored record, then the cached file, then the server. Unlike the types under the
  // 600-second rule, the cached file answers here whatever its age, but only when the query allows
  // it.
  QV_CHECK_VALUE(check_args(query, callback));
  MovieDataRequest *req =
      document_request(MOVIE_DATA_MAIN_FRAME, query, callback, "main_frame.cxml");
  if (req == nullptr) return 1;
  if (query->use_stored && gp_movie_data->main_frame != nullptr) {
    answer_locally(req, true);
    return 0;
  }
  if (query->use_cache_file && movie_data_file_exists(req->cache_path)) {
    answer_locally(req, false);
    return 0;
  }
  // Once this returns true the request has been posted, so the getter reports success and the
  // callback brings the failure.
  if (catalogue_off(req)) return 0;
  std::string base, url;
  movie_data_server("server.catalogue", &base);
  if (!build_url(base + "xml3_7/main_frame.cxml", gp_movie_data->suffix1, &url)) {
    movie_data_request_free(req);
    return 1;
  }
  // ims_when_recorded runs before the call and fills the record that start_document then reads.
  return start_document(req, url, ims_when_recorded(req));
}

namespace {

// The tab at an index of the stored main frame, or null.
MainFrameTab *stored_tab(int32_t index) {
  // The index is the tab's place in the list, the same number that picks its slot in query_frames.
  MainFrame *f = gp_movie_data->main_frame;
  if (f == nullptr || index < 0) return nullptr;
  int32_t i = 0;
  for (LIST_NODE *n = LIST_BEGIN(f->tabs); n != LIST_END(f->tabs); n = LIST_NEXT(n), ++i)
    if (i == index) return static_cast<MainFrameTab *>(LIST_VALUE(n));
  return nullptr;
}

// The getters of types 1, 3 and 4 after their name and address are known.
int32_t cached_document(MovieDataRequest *req, const std::string &address, bool exists) {
  // Serves a fresh enough cached file, else downloads, and either way takes over the request.
  bool ims = false;
  if (six_hundred_rule(req->type, req, exists, &ims)) {
    answer_locally(req, false);
    return 0;
  }
  // Checked even for an absolute address: with the catalogue server unset, nothing is downloaded.
  if (catalogue_off(req)) return 0;
  std::string url;
  if (!build_url(address, gp_movie_data->suffix1, &url)) {
    movie_data_request_free(req);
    return 1;
  }
  return start_document(req, url, ims);
}

// A document of types 5 to 14 whose address came from the store: stored answer, then download.
int32_t plain_document(MovieDataRequest *req, const std::string &address, bool with_ims,
                       const std::string &suffix) {
  if (catalogue_off(req)) return 0;
  std::string url;
  if (!build_url(address, suffix, &url)) {
    movie_data_request_free(req);
    return 1;
  }
  // Without with_ims the stored record is not even looked up, so the request stays unconditional.
  return start_document(req, url, with_ims && ims_when_recorded(req));
}

// Types 1 and 3 when the store names no address: the cached copy may still answer.
int32_t cached_without_address(MovieDataRequest *req, bool exists) {
  // Required by the rule but not used here: without an address there is no download to make
  // conditional.
  bool ims = false;
  if (six_hundred_rule(req->type, req, exists, &ims)) {
    answer_locally(req, false);
    return 0;
  }
  return no_address(req);
}

// Never null, so the result can be compared and joined directly. It points into the vstring and is
// valid only as long as the record or query holding it.
const char *text(const vstring &v) {
  const char *t = vstring_cstr(&v);
  return t != nullptr ? t : "";
}

}  // namespace

int32_t movie_data_get_home_page_frame(const MovieDataQuery *query, MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  MovieDataRequest *req =
      document_request(MOVIE_DATA_HOME_PAGE_FRAME, query, callback, "home_page_frame.cxml");
  if (req == nullptr) return 1;
  if (query->use_stored && gp_movie_data->home_page != nullptr) {
    answer_locally(req, true);
    return 0;
  }
  // The first tab of the main frame names the home page, so the main frame has to be loaded before
  // this page can be downloaded.
  MainFrameTab *tab = stored_tab(0);
  std::string address;
  bool exists = movie_data_file_exists(req->cache_path);
  if (tab != nullptr && document_address(text(tab->page_url), &address))
    return cached_document(req, address, exists);
  return cached_without_address(req, exists);
}

int32_t movie_data_get_rmd_app(const MovieDataQuery *query, MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  MainFrame *f = gp_movie_data->main_frame;
  std::string address;
  if (f == nullptr || !document_address(text(f->rmd_app_url), &address)) {
    std::string base;
    // With a server set, a missing address means the request cannot start. With none set the
    // request goes on, so that plain_document posts the failed status to the callback.
    if (movie_data_server("server.catalogue", &base) == 0) return 1;
  }
  MovieDataRequest *req =
      document_request(MOVIE_DATA_RMD_APP, query, callback, "recommend_app.cxml");
  if (req == nullptr) return 1;
  // use_stored is not looked at here: this document is always asked for, and answer_document
  // decides whether the stored record is the one handed out.
  return plain_document(req, address, true, gp_movie_data->suffix1);
}

int32_t movie_data_get_query_result_page_frame(const MovieDataQuery *query,
                                               MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  // Tab 0 is the home page, which has a getter of its own.
  if (query->tab_index < 1) return QV_ERR_INVALID_ARGUMENT;
  MainFrameTab *tab = stored_tab(query->tab_index);
  if (tab == nullptr) return 1;
  const char *value = text(tab->value);
  // The tab's code names a cache file: it must be one plain name.
  if (qv_is_file_name_valid(value) != 1) return 1;
  MovieDataRequest *req =
      document_request(MOVIE_DATA_QUERY_FRAME, query, callback,
                       std::string("query_result_page_frame_") + value + ".cxml");
  if (req == nullptr) return 1;
  MovieDataStore *s = gp_movie_data;
  // A stored frame answers only while its tab is also the one of the last movie list.
  if (query->use_stored && size_t(query->tab_index) < s->query_frames.size() &&
      s->query_frames[size_t(query->tab_index)] != nullptr && s->list_tab == query->tab_index) {
    answer_locally(req, true);
    return 0;
  }
  std::string address;
  bool exists = movie_data_file_exists(req->cache_path);
  if (!document_address(text(tab->page_url), &address)) return cached_without_address(req, exists);
  return cached_document(req, address, exists);
}

int32_t movie_data_get_movie_list(const MovieDataQuery *query, MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  MovieDataStore *s = gp_movie_data;
  // The selection gives both the cache name and the server's file name, so a list cannot be asked
  // for without one.
  const QueryResultPageFrame *sel = query->selection;
  if (sel == nullptr) return 1;
  MainFrameTab *tab = stored_tab(query->tab_index);
  std::string tab_code = tab != nullptr && !vstring_is_null(&tab->value) ? text(tab->value) : "m";
  std::string order = "h";
  // The first selected order wins; with none selected, "h" stays.
  for (int32_t i = 0; i < sel->order_count && i < QUERY_ORDER_COUNT; ++i)
    if (sel->orders[i].selected) {
      order = sel->orders[i].value;
      break;
    }
  std::string codes[QUERY_FILTER_GROUPS];
  for (int32_t g = 0; g < QUERY_FILTER_GROUPS; ++g) {
    // A group without items means the query frame was not filled in properly, so no name can be
    // made from it.
    if (sel->filters[g].count <= 0) return 1;
    codes[g] = "all";
    for (int32_t i = 0; i < sel->filters[g].count; ++i) {
      // The item accessors take a non-const frame; it is only read here.
      QueryResultPageFrame *f = const_cast<QueryResultPageFrame *>(sel);
      int32_t *selected = query_frame_item_selected(f, g, i);
      if (selected != nullptr && *selected) {
        codes[g] = query_frame_item_value(f, g, i);
        break;
      }
    }
  }
  // Every code names part of a cache file: each must be one plain name.
  for (const std::string *c : {&tab_code, &order, &codes[0], &codes[1], &codes[2]})
    if (qv_is_file_name_valid(c->c_str()) != 1) return 1;
  char tail[1400];
  // The filter groups go in the order 2, 0, 1, then tab, order and page. Codes "all", "us" and
  // "2010" for groups 0 to 2 with tab "m", order "h" and page 1 give "2010_all_us_m_h_1.cxml". The
  // same text is appended to the server address below, so both names stay in step.
  snprintf(tail, sizeof tail, "%s_%s_%s_%s_%s_%d.cxml", codes[2].c_str(), codes[0].c_str(),
           codes[1].c_str(), tab_code.c_str(), order.c_str(), query->page);
  std::string name = std::string("movie_list_") + tail;
  // Also catches a tail that was cut at the size of its buffer, since that would be far longer
  // than this.
  if (name.size() >= 256) return 1;
  MovieDataRequest *req = document_request(MOVIE_DATA_MOVIE_LIST, query, callback, name);
  if (req == nullptr) return 1;
  // Tab and selection both have to match, because the store holds one movie list for all tabs.
  if (query->use_stored && s->movie_list != nullptr && s->list_tab == query->tab_index &&
      s->has_list_selection && movie_data_query_frame_same_selection(&s->list_selection, sel)) {
    answer_locally(req, true);
    return 0;
  }
  // The cached file counts only while the fifo lists it.
  MovieListFifo *fifo = nullptr;
  // Stays false when the fifo cannot be opened, so the list is then downloaded without a
  // condition.
  bool listed = false;
  if (movie_data_fifo_create(&fifo, MOVIE_LIST_FIFO_NAME) == 0) {
    MovieListFifoEntry entry{};
    listed = movie_data_fifo_get(fifo, name.c_str(), &entry) == 0 && entry.name[0] != '\0';
    movie_data_fifo_destroy(fifo);
  }
  bool exists = listed && movie_data_file_exists(req->cache_path);
  bool ims = false;
  if (six_hundred_rule(req->type, req, exists, &ims)) {
    answer_locally(req, false);
    return 0;
  }
  // Checked after the store and the cache, so pages already at hand are still shown; only a
  // download of a later page is held back.
  if (query->page > 1 && g_cellular_blocked != nullptr && g_cellular_blocked() != 0) {
    movie_data_request_free(req);  // no callback follows
    return 0;
  }
  if (catalogue_off(req)) return 0;
  // The tab's query frame holds the address of its lists, so it must have been loaded first. For a
  // negative index the size comparison already fails.
  QueryResultPageFrame *frame =
      size_t(query->tab_index) < s->query_frames.size() && query->tab_index >= 0
          ? s->query_frames[size_t(query->tab_index)]
          : nullptr;
  std::string address, url;
  // The steps run from left to right: the frame is tested before it is read, and the address is
  // resolved before the tail is added.
  if (frame == nullptr || !document_address(text(frame->url_query), &address) ||
      !build_url(address + tail, s->suffix1, &url)) {
    movie_data_request_free(req);
    return 1;
  }
  return start_document(req, url, ims);
}

namespace {

// The detail address of a film by where it was listed.
bool detail_address(int32_t movie_id, int32_t source, std::string *out) {
  // source tells which stored list the film was chosen from, because that list carries the address
  // of its detail.
  MovieDataStore *s = gp_movie_data;
  // An entry without a usable address does not end the search, so a later entry for the same film
  // can still supply one.
  auto take = [&](const vstring &v) {
    if (vstring_is_null(&v) || vstring_len(&v) > MOVIE_DATA_URL_MAX) return false;
    *out = text(v);
    return true;
  };
  switch (source) {
    case 0:
      if (s->movie_list == nullptr) return false;
      for (LIST_NODE *n = LIST_BEGIN(s->movie_list->movies); n != LIST_END(s->movie_list->movies);
           n = LIST_NEXT(n)) {
        MovieInfo *m = static_cast<MovieInfo *>(LIST_VALUE(n));
        if (m->movie_id == movie_id && take(m->url_movie_detail)) return true;
      }
      return false;
    case 1:
      if (s->related == nullptr) return false;
      for (LIST_NODE *n = LIST_BEGIN(s->related->movies); n != LIST_END(s->related->movies);
           n = LIST_NEXT(n)) {
        RelatedMovie *m = static_cast<RelatedMovie *>(LIST_VALUE(n));
        if (m->movie_id == movie_id && take(m->url_movie_detail)) return true;
      }
      return false;
    // Needs no stored list, only the film's id: film 77 gives "mid_location?mid=77&ver=3" under
    // the server. The episode chain uses this source.
    case 2: {
      std::string base;
      if (movie_data_server("server.catalogue", &base) != 0) return false;
      *out = base + "mid_location?mid=" + std::to_string(movie_id) + "&ver=3";
      return true;
    }
    case 3:
      if (s->home_page != nullptr) {
        HomePageFrame *h = s->home_page;
        for (LIST_NODE *n = LIST_BEGIN(h->big_posters); n != LIST_END(h->big_posters);
             n = LIST_NEXT(n)) {
          HomePageMovie *m = static_cast<HomePageMovie *>(LIST_VALUE(n));
          if (m->movie_id == movie_id && take(m->url_movie_detail)) return true;
        }
        for (LIST_NODE *r = LIST_BEGIN(h->recommends); r != LIST_END(h->recommends);
             r = LIST_NEXT(r)) {
          HomePageRecommend *rec = static_cast<HomePageRecommend *>(LIST_VALUE(r));
          for (LIST_NODE *n = LIST_BEGIN(rec->movies); n != LIST_END(rec->movies);
               n = LIST_NEXT(n)) {
            HomePageMovie *m = static_cast<HomePageMovie *>(LIST_VALUE(n));
            if (m->movie_id == movie_id && take(m->url_movie_detail)) return true;
          }
        }
        for (LIST_NODE *n = LIST_BEGIN(h->ranking); n != LIST_END(h->ranking); n = LIST_NEXT(n)) {
          HomePageRankingMovie *m = static_cast<HomePageRankingMovie *>(LIST_VALUE(n));
          if (m->movie_id == movie_id && take(m->url_movie_detail)) return true;
        }
      }
      // A film not found on the home page is looked for in the search result as well.
      [[fallthrough]];
    case 4:
      if (s->search_result != nullptr) {
        for (MovieList *l : {&s->search_result->results, &s->search_result->recommended})
          for (LIST_NODE *n = LIST_BEGIN(l->movies); n != LIST_END(l->movies); n = LIST_NEXT(n)) {
            MovieInfo *m = static_cast<MovieInfo *>(LIST_VALUE(n));
            if (m->movie_id == movie_id && take(m->url_movie_detail)) return true;
          }
      }
      return false;
    case 5:
      // The browser address is kept for a single film, so it must not be used for another one.
      if (s->browser_movie_id != movie_id || s->browser_address.empty() ||
          s->browser_address.size() > MOVIE_DATA_URL_MAX)
        return false;
      *out = s->browser_address;
      return true;
    default:
      return false;
  }
}

std::string movie_file(int32_t movie_id, const char *leaf) {
  // For film 77 and "detail.cxml" this is "movie/77/xml/detail.cxml". The name contains folders,
  // so they have to exist before a file can be written there.
  return "movie/" + std::to_string(movie_id) + "/xml/" + leaf;
}

// What a getter of types 5 to 14 that reads the store differs in.
struct StoredDocument {
  int32_t type;
  std::string cache_name;
  bool stored_answers;  // the query allows the stored record and it matches the query
  // The document's address from the store; false when the store names none.
  std::function<bool(std::string *address)> address;
  bool with_ims;  // the download may carry the recorded Last-Modified
  bool make_folder = false;
};

// The stored record answers when it matches; otherwise the address the store names is
// downloaded.
int32_t stored_document(const MovieDataQuery *query, MovieDataCallback callback,
                        const StoredDocument &doc) {
  // Always takes one of three ways: the stored record, the refusal when the store names no
  // address, or the download.
  MovieDataRequest *req = document_request(doc.type, query, callback, doc.cache_name);
  if (req == nullptr) return 1;
  if (doc.stored_answers) {
    answer_locally(req, true);
    return 0;
  }
  std::string address;
  // Called before the getter returns, so the getters' functions may refer to their local variables
  // and to the caller's query.
  if (!doc.address(&address)) return no_address(req);
  if (doc.make_folder) make_parent(req->cache_path);
  return plain_document(req, address, doc.with_ims, gp_movie_data->suffix1);
}

}  // namespace

int32_t movie_data_get_movie_detail(const MovieDataQuery *query, MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  MovieDataStore *s = gp_movie_data;
  // For this getter query->second is the source that detail_address takes; the episode getters use
  // the same field for the wanted episode index.
  return stored_document(
      query, callback,
      {MOVIE_DATA_DETAIL, movie_file(query->movie_id, "detail.cxml"),
       query->use_stored && s->detail != nullptr && s->detail->movie_id == query->movie_id,
       [&](std::string *address) {
         return detail_address(query->movie_id, query->second, address);
       },
       true, true});
}

namespace {

// Whether the stored episode list answers a wanted index: one between its first and last index,
// or 0, the detail page's ask for the list's start, when the stored list is its first page (the
// server counts episodes from 1, so an index 0 never falls inside a list).
bool stored_list_holds(const MovieEpisodeList *list, int32_t wanted) {
  // A first page of 1 to 30 answers a wanted 0, while a second page of 31 to 60 does not and has
  // to be replaced.
  if (wanted == 0 && list->current_page <= 1) return true;
  return list->start_index <= wanted && wanted <= list->end_index;
}

}  // namespace

int32_t movie_data_get_movie_episode_list(const MovieDataQuery *query, MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  MovieDataStore *s = gp_movie_data;
  int32_t wanted = query->second;
  // The page of the list that holds the wanted episode.
  auto address = [&](std::string *out) {
    // The list's address stands in the film's detail, so this film's detail has to be in the store
    // first.
    MovieDetail *d = s->detail;
    if (d == nullptr || d->movie_id != query->movie_id ||
        !document_address(text(d->multi_episode_url), out))
      return false;
    int32_t page = wanted < d->episode_count || d->per_return_count == 0
                       ? 1
                       : wanted / d->per_return_count + 1;
    *out += std::to_string(page) + ".cxml";
    return true;
  };
  // No conditional request here: the pages of a film's list share one cache name, so a 304 could
  // pass off another page's file as the wanted one.
  return stored_document(
      query, callback,
      {MOVIE_DATA_EPISODE_LIST, movie_file(query->movie_id, "episode_list.cxml"),
       query->use_stored && s->episodes != nullptr && s->episodes->movie_id == query->movie_id &&
           stored_list_holds(s->episodes, wanted),
       address, false});
}

int32_t movie_data_get_episode_detail(const MovieDataQuery *query, MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  // With both records stored and the index within the list, only the posted answer is needed.
  // Otherwise the detail and then the list are loaded through the chain.
  if (pick_episode(query->movie_id, query->second, true) != nullptr) {
    MovieDataRequest *req = new_request(MOVIE_DATA_TYPE_EPISODE_DETAIL, query, callback);
    if (req == nullptr) return 1;
    // Goes to the second widget, whose handler looks up the episode instead of parsing a document.
    movie_data_post(req, true);
    return 0;
  }
  EpisodeChain *chain = new (std::nothrow) EpisodeChain;
  if (chain == nullptr) return 1;
  chain->query = *query;
  // Selection and keyword belong to the caller, who may release them once this getter returns; the
  // chain needs neither of them.
  chain->query.selection = nullptr;
  chain->query.keyword = vstring{};
  chain->callback = callback;
  MovieDataQuery q{};
  q.requester_id = query->requester_id;
  q.requester_data = chain;
  q.movie_id = query->movie_id;
  // Source 2 builds the detail address from the film's id alone, so this works when no stored list
  // contains the film.
  q.second = 2;
  int32_t ret = movie_data_get_movie_detail(&q, chain_detail_done);
  // A request that did not start will never call back, so the chain is deleted here; after a
  // successful start chain_finish does it.
  if (ret != 0) delete chain;
  return ret;
}

int32_t movie_data_get_episode_detail_for_player(const MovieDataQuery *query,
                                                 MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  // Downloads nothing: without the film's stored detail and list it returns 1. The range is not
  // checked, so an index outside the list yields the first episode.
  if (pick_episode(query->movie_id, query->second, false) == nullptr) return 1;
  MovieDataRequest *req = new_request(MOVIE_DATA_TYPE_EPISODE_DETAIL, query, callback);
  if (req == nullptr) return 1;
  movie_data_post(req, true);
  return 0;
}

int32_t movie_data_get_movie_comments(const MovieDataQuery *query, MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  MovieDataStore *s = gp_movie_data;
  // The address comes from the stored detail, so the film's detail must be loaded before its
  // comments.
  return stored_document(
      query, callback,
      {MOVIE_DATA_COMMENTS, movie_file(query->movie_id, "comments.cxml"),
       query->use_stored && s->comments != nullptr && s->comments->movie_id == query->movie_id,
       [&](std::string *address) {
         return s->detail != nullptr && document_address(text(s->detail->url_comment), address);
       },
       true});
}

int32_t movie_data_get_related_movie_list(const MovieDataQuery *query, MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  MovieDataStore *s = gp_movie_data;
  // As with the comments, the stored detail has to supply the address.
  return stored_document(
      query, callback,
      {MOVIE_DATA_RELATED, movie_file(query->movie_id, "related_movie_list.cxml"),
       query->use_stored && s->related != nullptr && s->related->movie_id == query->movie_id,
       [&](std::string *address) {
         return s->detail != nullptr &&
                document_address(text(s->detail->related_movie_url), address);
       },
       true});
}

int32_t movie_data_get_search_page_info(const MovieDataQuery *query, MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  MovieDataStore *s = gp_movie_data;
  // The address of the main frame's search tab (tab type 4).
  auto address = [&](std::string *out) {
    // Without a main frame there is no search tab and so no address; stored_document then refuses
    // the request.
    if (s->main_frame == nullptr) return false;
    for (LIST_NODE *n = LIST_BEGIN(s->main_frame->tabs); n != LIST_END(s->main_frame->tabs);
         n = LIST_NEXT(n)) {
      MainFrameTab *t = static_cast<MainFrameTab *>(LIST_VALUE(n));
      if (t->tab_type == 4) return document_address(text(t->page_url), out);
    }
    return false;
  };
  return stored_document(query, callback,
                         {MOVIE_DATA_SEARCH_PAGE, "search_page_info.cxml",
                          query->use_stored && s->search_page != nullptr, address, true});
}

int32_t movie_data_get_associate_search_strings(const MovieDataQuery *query,
                                                MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  // Suggestions have no cache file and no slot: they are read into memory, handed to the callback
  // and freed with the request.
  MovieDataRequest *req = new_request(MOVIE_DATA_SUGGESTIONS, query, callback);
  if (req == nullptr) return 1;
  if (catalogue_off(req)) return 0;
  std::string base, url;
  movie_data_server("server.catalogue", &base);
  char encoded[1024];
  const char *keyword = text(query->keyword);
  // Encoding, address and start are tried in turn, and the first failure stops the rest. In each
  // of these cases the request still belongs to this getter and is freed here.
  if (ui_url_object_encode(keyword, encoded, sizeof encoded) < 0 ||
      !build_url(base + "Ipad_word_relate?key=" + encoded, gp_movie_data->suffix2, &url) ||
      start_memory_job(req, url, "") != 0) {
    movie_data_request_free(req);
    return 1;
  }
  return 0;
}

int32_t movie_data_get_search_result(const MovieDataQuery *query, MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  MovieDataStore *s = gp_movie_data;
  const char *keyword = text(query->keyword);
  // The search page's query address with the encoded keyword and the search type.
  auto address = [&](std::string *out) {
    // The search page's address ends where the keyword goes, so that page has to be stored first.
    // The keyword "abc" with search type 3 adds "abc&x=2&c=3"; type 0 adds no "c" part.
    char encoded[1024];
    if (s->search_page == nullptr || !document_address(text(s->search_page->url_query), out) ||
        ui_url_object_encode(keyword, encoded, sizeof encoded) < 0)
      return false;
    *out += std::string(encoded) + "&x=2";
    if (query->search_type != 0) *out += "&c=" + std::to_string(query->search_type);
    return true;
  };
  // Unconditional, because all searches share one cache name and a 304 could bring back the result
  // of another keyword.
  return stored_document(
      query, callback,
      {MOVIE_DATA_SEARCH_RESULT, "search_page_result.cxml",
       query->use_stored && s->search_result != nullptr && s->keyword == keyword, address, false});
}

namespace {

int32_t service_memory_request(int32_t type, const MovieDataQuery *query,
                               MovieDataCallback callback, const char *path,
                               const std::string &post) {
  // The shared way of the ad requests: the answer is read into memory, and an empty post makes it
  // a GET.
  MovieDataRequest *req = new_request(type, query, callback);
  if (req == nullptr) return 1;
  std::error_code ec;
  fs::create_directories(movie_data_folder() + "ads", ec);
  std::string base, url;
  // An unset server is reported through the callback, as for the catalogue documents, and the
  // getter itself succeeds.
  if (movie_data_server("server.service", &base) != 0) {
    req->status = MOVIE_DATA_DOWNLOAD_FAILED;
    movie_data_post(req);
    return 0;
  }
  // A GET path already has a '?', so the suffix that starts with '&' fits; a POST carries its data
  // in the body and gets no suffix.
  if (!build_url(base + path, post.empty() ? gp_movie_data->suffix2 : "", &url) ||
      start_memory_job(req, url, post) != 0) {
    movie_data_request_free(req);
    return 1;
  }
  return 0;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with padding: "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(const std::string &in) {
  std::string out;
  size_t i = 0;
  // Written as a sum so that an input shorter than three bytes cannot make an unsigned subtraction
  // wrap.
  for (; i + 2 < in.size(); i += 3) {
    // The bytes go through uint8_t because a negative char would otherwise spread its sign over
    // the higher bits.
    uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kBase64[(v >> k) & 63];
  }
  if (i < in.size()) {
    // One or two bytes are left. For "M", 77 moved up by 16 bits gives the indices 19 and 16, so
    // "TQ", followed by two '='.
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

int32_t movie_data_get_video_ads(const MovieDataQuery *query, MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  return service_memory_request(MOVIE_DATA_VIDEO_ADS, query, callback, "AdDispatch?act=1", "");
}

int32_t movie_data_get_home_page_ads(const MovieDataQuery *query, MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  return service_memory_request(MOVIE_DATA_HOME_PAGE_ADS, query, callback, "AdDispatch?act=0&adv=2",
                                "");
}

int32_t movie_data_get_invalid_ads(const MovieDataQuery *query, MovieDataCallback callback) {
  QV_CHECK_VALUE(check_args(query, callback));
  int32_t ids[256];
  // Without the hook there are no ids, which is treated like an empty record.
  int32_t count = g_ad_hooks.get_records != nullptr ? g_ad_hooks.get_records(ids, 256) : 0;
  if (count <= 0) return 1;  // nothing recorded: nothing is sent
  std::string joined;
  // Also bounded by the array, in case the hook reports more ids than it could store.
  for (int32_t i = 0; i < count && i < 256; ++i) {
    // The ids 12 and 7 become "12!@!7"; the separator goes in front of every id but the first.
    std::string next = (joined.empty() ? "" : "!@!") + std::to_string(ids[i]);
    // Stops before an id that would not fit whole, so no cut number is ever sent.
    if (joined.size() + next.size() > 1023) break;
    joined += next;
  }
  std::string encoded;
  // In a form body a '+' is read as a blank, which would damage the Base64 text.
  for (char c : base64(joined)) encoded += c == '+' ? std::string("%2B") : std::string(1, c);
  std::string body = "c=" + encoded;
  // Base64 makes four characters of three, so a joined text of more than 765 characters gives a
  // body of at least 1026, and the request is refused.
  if (body.size() >= 1024) return 1;
  return service_memory_request(MOVIE_DATA_INVALID_ADS, query, callback, "AdDispatch", body);
}

// ---- Store accessors and small getters --------------------------------------------------------

int32_t movie_data_get_query_result_page_frames(QueryResultPageFrame ***frames, int32_t *count) {
  // The array handed out is the store's own. It becomes invalid when the vector grows or is
  // replaced, so callers should not keep it.
  if (frames == nullptr || count == nullptr || gp_movie_data == nullptr)
    return QV_ERR_INVALID_ARGUMENT;
  *frames = gp_movie_data->query_frames.empty() ? nullptr : gp_movie_data->query_frames.data();
  *count = int32_t(gp_movie_data->query_frames.size());
  return 0;
}

int32_t movie_data_set_query_result_page_frames(QueryResultPageFrame **frames, int32_t count) {
  if (gp_movie_data == nullptr || count < 0) return QV_ERR_INVALID_ARGUMENT;
  // The frames stored so far are freed and the new pointers taken over, so the store owns them
  // from now on. Frames that are already stored must not be handed in again.
  for (QueryResultPageFrame *f : gp_movie_data->query_frames)
    free_record(MOVIE_DATA_QUERY_FRAME, f);
  gp_movie_data->query_frames.assign(frames, frames + count);
  // Null makes the next main frame create its empty slots again.
  gp_movie_data->has_query_frames = frames != nullptr;
  return 0;
}

void *movie_data_stored_record(int32_t type) {
  if (gp_movie_data == nullptr) return nullptr;
  // The record stays the store's property and may be freed by the next answer of its type. For
  // query frames this is the slot of tab 0.
  void **slot = store_slot(type, 0);
  return slot != nullptr ? *slot : nullptr;
}

AdInfo *movie_data_get_rmd_ad_by_page_pos(HomePageAds *ads, int32_t page, int32_t position) {
  if (ads == nullptr || ads->rmd_count == 0) return nullptr;
  for (LIST_NODE *n = LIST_BEGIN(ads->rmd_ads); n != LIST_END(ads->rmd_ads); n = LIST_NEXT(n)) {
    AdInfo *ad = static_cast<AdInfo *>(LIST_VALUE(n));
    if (ad->third == page && ad->ad_pos == position) return ad;
  }
  return nullptr;
}

int32_t movie_data_get_episode_section_for_player(int32_t movie_id, int32_t *first, int32_t *last) {
  MovieDataStore *s = gp_movie_data;
  // On a return of 1 the two outputs are left as they were.
  if (s == nullptr || first == nullptr || last == nullptr || s->detail == nullptr ||
      s->episodes == nullptr || s->detail->movie_id != movie_id ||
      s->episodes->movie_id != movie_id || (list_size(&s->episodes->episodes) == 0))
    return 1;
  bool any = false;
  for (LIST_NODE *n = LIST_BEGIN(s->episodes->episodes); n != LIST_END(s->episodes->episodes);
       n = LIST_NEXT(n)) {
    int32_t i = static_cast<MovieEpisode *>(LIST_VALUE(n))->episode_index;
    // Every episode is compared, so the list need not be sorted: the indices 5, 3 and 9 give 3 and
    // 9. The first one sets both values, whatever the caller had in them.
    if (!any || i < *first) *first = i;
    if (!any || i > *last) *last = i;
    any = true;
  }
  return 0;
}

int32_t movie_data_get_episode_detail_for_player_preload(const MovieDataQuery *query, int32_t level,
                                                         char *buffer) {
  if (query == nullptr || buffer == nullptr || gp_movie_data == nullptr) return 1;
  MovieEpisode *e = pick_episode(query->movie_id, query->second, false);
  if (e == nullptr) return 1;
  // An episode without parts still returns 0 and leaves the buffer unchanged, so the caller should
  // empty it beforehand.
  if ((list_size(&e->parts) == 0)) return 0;
  const MoviePart *part = static_cast<MoviePart *>(LIST_VALUE(LIST_BEGIN(e->parts)));
  const char *url = movie_data_movie_part_info_get_play_url_38(part, level);
  // The caller's buffer must have room for 1024 bytes; a longer address is cut.
  if (url != nullptr) snprintf(buffer, 1024, "%s", url);
  return 0;
}

int32_t movie_data_set_browser_movie_info(int32_t movie_id, const char *address, int32_t length) {
  if (address == nullptr || length < 0) return 1;
  MovieDataStore *s = gp_movie_data;
  if (s == nullptr) return -1;
  if (s->browser_movie_id != movie_id) {
    s->browser_movie_id = movie_id;
    // length is an upper limit: copying stops at a terminating zero before it, and the text need
    // not be terminated within it.
    s->browser_address.assign(address, strnlen(address, size_t(length)));
  }
  return 0;
}

namespace {

// The stored video ad with an id, or null.
VideoAdInfo *stored_video_ad(int32_t ad_id) {
  MovieDataStore *s = gp_movie_data;
  if (s->video_ads == nullptr) return nullptr;
  for (LIST_NODE *n = LIST_BEGIN(s->video_ads->ads); n != LIST_END(s->video_ads->ads);
       n = LIST_NEXT(n)) {
    VideoAdInfo *ad = static_cast<VideoAdInfo *>(LIST_VALUE(n));
    if (ad->ad_id == ad_id) return ad;
  }
  return nullptr;
}

// The stored home-page ad (kind 2) or promoted ad (kind 4) with an id, or null.
AdInfo *stored_home_ad(int32_t kind, int32_t ad_id) {
  MovieDataStore *s = gp_movie_data;
  if (s->home_page_ads == nullptr) return nullptr;
  // The kind selects the list here and the matching id accessor below; both have to agree, as the
  // two lists are numbered by different ids.
  LIST *list = kind == 2 ? &s->home_page_ads->ads : &s->home_page_ads->rmd_ads;
  for (LIST_NODE *n = LIST_BEGIN(*list); n != LIST_END(*list); n = LIST_NEXT(n)) {
    AdInfo *ad = static_cast<AdInfo *>(LIST_VALUE(n));
    if ((kind == 2 ? ad_info_home_ad_id(ad) : ad_info_rmd_ad_id(ad)) == ad_id) return ad;
  }
  return nullptr;
}

}  // namespace

int32_t movie_data_get_ad_report_url(char *buffer, int32_t size, int32_t ad_id, int32_t kind) {
  MovieDataStore *s = gp_movie_data;
  if (buffer == nullptr || size <= 0 || s == nullptr) return -1;
  const vstring *found = nullptr;
  // A kind other than 2, 3 and 4 leaves found null and so ends in -1.
  if (kind == 3) {
    if (VideoAdInfo *ad = stored_video_ad(ad_id)) found = &ad->ad_click_tj_url;
  } else if (kind == 2 || kind == 4) {
    if (AdInfo *ad = stored_home_ad(kind, ad_id)) found = &ad->ad_click_tj_url;
  }
  // The length must be below the size to leave room for the closing zero: nine characters fit into
  // ten bytes, ten are refused. A cut address would report to the wrong place.
  if (found == nullptr || vstring_is_null(found) || int64_t(vstring_len(found)) >= size) return -1;
  snprintf(buffer, size_t(size), "%s", vstring_cstr(found));
  return 0;
}

int32_t movie_data_get_other_ad_report_url(char *buffer, int32_t size, int32_t ad_id, int32_t kind,
                                           int32_t flag) {
  MovieDataStore *s = gp_movie_data;
  if (buffer == nullptr || size <= 0 || s == nullptr) return -1;
  std::string found;
  // The report address of the loading page is not in the store; it is read from its own file on
  // each call.
  if (kind == 1) {
    std::string path = movie_data_folder() + "main_enter_loading_wnd_report.xml";
    void *report = nullptr;
    if (movie_data_record_create(MOVIE_DATA_LOADING_REPORT, &report) != 0) return -1;
    MovieDataResult parse{};
    parse.record = report;
    // The record is a plain character array, so the read is bounded by its size in case it has no
    // closing zero.
    if (movie_data_xml_load_data_from_xml(MOVIE_DATA_LOADING_REPORT, &parse, path.c_str()) == 0)
      found.assign(static_cast<const char *>(report),
                   strnlen(static_cast<const char *>(report), MOVIE_DATA_REPORT_URL_SIZE));
    // Can be freed at once, since the address has been copied into found.
    movie_data_record_destroy(MOVIE_DATA_LOADING_REPORT, report);
  } else if (kind == 3) {
    if (VideoAdInfo *ad = stored_video_ad(ad_id)) found = text(ad->ad_other_tj_url);
  } else if (kind == 2 || kind == 4) {
    // flag chooses between the two report addresses that an ad carries besides its click address.
    if (AdInfo *ad = stored_home_ad(kind, ad_id))
      found = text(flag != 0 ? ad->ad_other_tj_url : ad->ad_other_tj_click_url);
  }
  // An empty text covers the cases of an unknown kind, an ad not stored and a file that could not
  // be read.
  if (found.empty() || int64_t(found.size()) >= size) return -1;
  snprintf(buffer, size_t(size), "%s", found.c_str());
  return 0;
}
