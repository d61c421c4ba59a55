// Ratings: per-film files, the upload queue and the uploads.
#include "score.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "service_jobs.h"
#include "vzm/vz_task_manager.h"
#include "widget/widget.h"

namespace {

// Keeps each film's rating on disk as an 8-byte record and sends ratings to the rating server.
// score_upload_record hands a heap-allocated request to a POST job; upload_done marks it on the
// engine thread and posts an event, and on_uploaded then runs the callback and the listener on the
// UI thread. The queue file holds ratings still to send, and queue_uploaded takes one out once its
// upload succeeded. Call score_create, then score_init before uploading, and score_uninit before
// score_destroy; the file functions need none of these.
struct ScoreService {
  std::string peer_id;
  widget *answer_widget = nullptr;
};
ScoreService *g_score = nullptr;
void (*g_listener)(const score_record *, int32_t) = nullptr;

struct UploadRequest {
  int32_t status = 1;  // job: 0 once uploaded
  // A copy owned by the request: the callback's result points here, not at the caller's data.
  score_record record{};
  void *user_data = nullptr;
  score_upload_callback callback = nullptr;
};

// Writes both numbers lowest byte first, so the file does not depend on the machine's byte order.
// Film 258 (0x102) becomes the bytes 02 01 00 00.
void encode(const score_record &r, char out[SCORE_RECORD_SIZE]) {
  for (int i = 0; i < 4; ++i) {
    out[i] = char((r.movie_id >> (8 * i)) & 0xFF);
    out[4 + i] = char((r.score >> (8 * i)) & 0xFF);
  }
}

score_record decode(const char in[SCORE_RECORD_SIZE]) {
  score_record r{};
  for (int i = 0; i < 4; ++i) {
    // The uint8_t cast matters where char is signed: a byte 0xFF would otherwise widen to
    // 0xFFFFFFFF and overwrite the higher bytes.
    r.movie_id |= uint32_t(uint8_t(in[i])) << (8 * i);
    r.score |= uint32_t(uint8_t(in[4 + i])) << (8 * i);
  }
  return r;
}

std::string film_file(uint32_t movie_id) {
  char name[64];
  snprintf(name, sizeof name, "movie/%u/", movie_id);
  return service_temporary_folder() + name + SCORE_FILE;
}

std::string queue_file(void) {
  return service_temporary_folder() + SCORE_QUEUE_FILE;
}

void request_free(void *param) {
  delete static_cast<UploadRequest *>(param);
}

// Job end (engine thread).
void upload_done(void *user, int32_t result, uint32_t http_status, const char *) {
  UploadRequest *req = static_cast<UploadRequest *>(user);
  // Status starts at 1, so it stays failed unless both conditions hold; an answer of 204 is a
  // failure too.
  if (result == 0 && http_status == 200) req->status = 0;
  widget *target = g_score != nullptr ? g_score->answer_widget : nullptr;
  // Ownership of the request passes on here, so it must not be touched afterwards.
  service_post_event(target, SCORE_EVENT_UPLOADED, req, request_free);
}

int32_t on_uploaded(widget *, int32_t id, void *param, int32_t *) {
  UploadRequest *req = static_cast<UploadRequest *>(param);
  if (req->callback != nullptr) {
    // The result lives on the stack and points into the request, so a callback must copy whatever
    // it wants to keep.
    score_upload_result r{req->status, req->user_data, &req->record};
    req->callback(&r, id, req->status);
  }
  if (g_listener != nullptr) g_listener(&req->record, req->status);
  return 0;
}

// The queue's own callback: an uploaded rating leaves the queue.
void queue_uploaded(const score_upload_result *r, int32_t, int32_t status) {
  // A failed rating stays queued for a later score_upload_all_records.
  if (status != 0) return;
  ServiceTree tree;
  if (tree.open(queue_file(), false) != QV_SUCCESS) return;
  std::vector<uint32_t> ids;
  if (tree.children(&ids) != QV_SUCCESS) return;
  for (uint32_t id : ids) {
    char data[SCORE_RECORD_SIZE];
    if (tree.read(id, data, sizeof data) != QV_SUCCESS) return;
    // The film id alone is enough to match, because score_add_unuploaded_record refuses a second
    // node for the same film.
    if (decode(data).movie_id == r->record->movie_id) {
      tree.remove(id);
      return;
    }
  }
}

}  // namespace

int32_t score_create(void) {
  // A second create fails and leaves the existing service in place.
  if (g_score != nullptr) return -1;
  g_score = new (std::nothrow) ScoreService;
  return g_score == nullptr ? QV_ERR_OUT_OF_MEMORY : 0;
}

int32_t score_init(void) {
  if (g_score == nullptr) return -1;
  const char *peer = vzm_get_peerid();
  if (peer == nullptr) return -1;
  g_score->peer_id = peer;
  // The widget shows nothing; it exists to receive the upload event on the UI thread.
  rect r{0, 0, 0, 0};
  g_score->answer_widget = create_widget(0, nullptr, &r, 0, WIDGET_ATTR_NO_VIEW, WIDGET_TYPE_PLAIN);
  if (g_score->answer_widget == nullptr ||
      connect_event(g_score->answer_widget, SCORE_EVENT_UPLOADED, nullptr, on_uploaded, 1) != 0) {
    // Undoes a half-finished init but keeps g_score, so score_init can be tried again.
    score_uninit();
    return -1;
  }
  return 0;
}

int32_t score_uninit(void) {
  if (g_score == nullptr) return -1;
  if (g_score->answer_widget != nullptr) destroy_widget(g_score->answer_widget);
  // A null widget is what makes score_upload_record refuse to start after this.
  g_score->answer_widget = nullptr;
  g_score->peer_id.clear();
  return 0;
}

int32_t score_destroy(void) {
  // Frees the object only; the widget is destroyed by score_uninit, which therefore has to run
  // first.
  delete g_score;
  g_score = nullptr;
  return 0;
}

int32_t score_get_record(uint32_t movie_id, score_record *out) {
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *out = score_record{movie_id, 0};
  ServiceTree tree;
  if (tree.open(film_file(movie_id), false) != QV_SUCCESS) return -1;
  std::vector<uint32_t> ids;
  // Only the first node counts as the rating, and the empty check protects ids[0] below.
  if (tree.children(&ids) != QV_SUCCESS || ids.empty()) return -1;
  char data[SCORE_RECORD_SIZE];
  if (tree.read(ids[0], data, sizeof data) != QV_SUCCESS) return -1;
  *out = decode(data);
  return 0;
}

int32_t score_set_record(const score_record *record) {
  if (record == nullptr) return QV_ERR_INVALID_ARGUMENT;
  std::string path = film_file(record->movie_id);
  std::error_code ec;
  // The error code overload keeps this from throwing on a file system error; the code is not
  // checked, so the open below decides the result.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  ServiceTree tree;
  int32_t ret = tree.open(path, true);
  if (ret != QV_SUCCESS) return ret;
  char data[SCORE_RECORD_SIZE];
  encode(*record, data);
  return tree.write_first(data, sizeof data);
}

int32_t score_add_unuploaded_record(const score_record *record) {
  if (record == nullptr) return QV_ERR_INVALID_ARGUMENT;
  ServiceTree tree;
  std::vector<uint32_t> ids;
  int32_t ret = tree.open_list(queue_file(), &ids);
  if (ret != QV_SUCCESS) return ret;
  char data[SCORE_RECORD_SIZE];
  for (uint32_t id : ids) {
    if (tree.read(id, data, sizeof data) != QV_SUCCESS) return -1;
    // The queued score is kept: with film 7 queued at 3, adding film 7 at 5 returns 0 and leaves
    // 3.
    if (decode(data).movie_id == record->movie_id) return 0;
  }
  encode(*record, data);
  return tree.append(data, sizeof data);
}

int32_t score_get_unuploaded_records(score_record *out, int32_t capacity, int32_t *count) {
  if (count == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *count = 0;
  ServiceTree tree;
  // A queue that cannot be opened counts as empty, not as an error.
  if (tree.open(queue_file(), false) != QV_SUCCESS) return 0;
  std::vector<uint32_t> ids;
  int32_t ret = tree.children(&ids);
  if (ret != QV_SUCCESS) return ret;
  if (out == nullptr) {
    *count = int32_t(ids.size());
    return 0;
  }
  for (uint32_t id : ids) {
    // Five nodes with a capacity of 3 give the first three and still return 0.
    if (*count >= capacity) break;
    char data[SCORE_RECORD_SIZE];
    if (tree.read(id, data, sizeof data) != QV_SUCCESS) return -1;
    out[(*count)++] = decode(data);
  }
  return 0;
}

int32_t score_upload_path(const score_record *record, const char *peer_id, char *out,
                          int32_t size) {
  if (record == nullptr || peer_id == nullptr || out == nullptr || size <= 0)
    return QV_ERR_INVALID_ARGUMENT;
  // Film 42, peer "abc" and score 8 give "movie_rating/rating.php?movieid=42&peerid=abc&score=8".
  int n = snprintf(out, size_t(size), "%smovieid=%d&peerid=%s&score=%d", "movie_rating/rating.php?",
                   int32_t(record->movie_id), peer_id, int32_t(record->score));
  // snprintf returns the length without the terminator, so n equal to size already means the text
  // was cut: 1023 characters fit in 1024 bytes, 1024 do not.
  return n < 0 || n >= size ? -1 : 0;
}

int32_t score_upload_record(const score_upload_request *request, score_upload_callback callback) {
  if (request == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (g_score == nullptr || g_score->answer_widget == nullptr) return -1;
  std::string base;
  if (service_server("server.rating", &base) != 0) return SCORE_ERR_SERVER_OFF;
  // The peer id goes into the query: refused when it holds anything a request line cannot.
  if (!service_text_is_clean(g_score->peer_id.c_str())) return -1;
  UploadRequest *req = new (std::nothrow) UploadRequest;
  if (req == nullptr) return QV_ERR_OUT_OF_MEMORY;
  req->record = score_record{uint32_t(request->movie_id), uint32_t(request->score)};
  req->user_data = request->user_data;
  req->callback = callback;
  char path[SCORE_URL_MAX + 1];
  if (score_upload_path(&req->record, g_score->peer_id.c_str(), path, sizeof path) != 0) {
    delete req;
    return -1;
  }
  int32_t ret = service_post(base + path, upload_done, req);
  // On an error upload_done never runs, so the request is still ours to free. After 0 it may
  // already be in use on the engine thread.
  if (ret != 0) delete req;
  return ret;
}

int32_t score_upload_all_records(void) {
  int32_t count = 0;
  int32_t ret = score_get_unuploaded_records(nullptr, 0, &count);
  if (ret != 0 || count == 0) return ret;
  std::vector<score_record> queued(static_cast<size_t>(count));
  // The first call only counted. The capacity is passed by value, so resetting count inside the
  // call does not affect it.
  ret = score_get_unuploaded_records(queued.data(), count, &count);
  // Drops the unfilled records when the second read stopped early.
  queued.resize(size_t(count));
  for (const score_record &r : queued) {
    score_upload_request request{int32_t(r.movie_id), int32_t(r.score), nullptr};
    int32_t started = score_upload_record(&request, queue_uploaded);
    // The first rating that cannot start ends the loop; uploads already started carry on.
    if (started != 0) return started;
  }
  // Reports an error of the second read, after the records before the bad node were sent.
  return ret;
}

void score_set_upload_listener(void (*listener)(const score_record *, int32_t)) {
  // There is one slot, so a new listener replaces the earlier one.
  g_listener = listener;
}
