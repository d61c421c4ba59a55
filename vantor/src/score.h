// Ratings: the user's rating of each film, kept in "movie/<id>/score.dat" in the temporary
// folder, the queue of ratings still to reach the rating server ("score_unuploaded_records.dat"),
// and their upload by a body-less POST to the rating server's "movie_rating/rating.php?".
//
// The rating server is the setting "server.rating"; while it is unset nothing is sent and the
// queue stays as it is. A rating counts as uploaded only when the job ended with 0 and the server
// answered 200.
//
// Threads: UI thread; the upload's job ends on the engine thread, which only fills the request
// and posts event 1780.
#pragma once
#include <cstdint>

#define SCORE_EVENT_UPLOADED 1780
#define SCORE_RECORD_SIZE 8
#define SCORE_QUEUE_FILE "score_unuploaded_records.dat"
#define SCORE_FILE "score.dat"
#define SCORE_URL_MAX 1023
// score_upload_record while the rating server is unset: nothing is sent.
#define SCORE_ERR_SERVER_OFF 1

struct score_record {
  uint32_t movie_id;
  uint32_t score;
};

struct score_upload_request {
  int32_t movie_id;
  int32_t score;
  void *user_data;
};

// What the upload callback is given.
struct score_upload_result {
  int32_t status;  // 0 uploaded, 1 failed
  void *user_data;
  const score_record *record;
};
typedef void (*score_upload_callback)(const score_upload_result *result, int32_t event_id,
                                      int32_t status);

int32_t score_create(void);
int32_t score_init(void);
int32_t score_uninit(void);
int32_t score_destroy(void);

// 0 with the stored rating; -1 when the file is missing, has no node (the record then holds the
// film id and score 0) or a node of another size.
int32_t score_get_record(uint32_t movie_id, score_record *out);
int32_t score_set_record(const score_record *record);
// Appends unless the film is queued already (0 then too); -1 at a node of the wrong size.
int32_t score_add_unuploaded_record(const score_record *record);
// Null array: only the count. -1 at a node of the wrong size (the records before it are given).
int32_t score_get_unuploaded_records(score_record *out, int32_t capacity, int32_t *count);
// 0 started; 1624 for a null request; -1 before score_init; SCORE_ERR_SERVER_OFF; else the
// manager's error (no callback then).
int32_t score_upload_record(const score_upload_request *request, score_upload_callback callback);
// Uploads every queued rating; each one uploaded leaves the queue.
int32_t score_upload_all_records(void);

// A listener told of every upload's end after its callback ran (UI thread; null for none).
void score_set_upload_listener(void (*listener)(const score_record *record, int32_t status));

// The rating server's URL of a rating (without the server): for tests and the upload.
int32_t score_upload_path(const score_record *record, const char *peer_id, char *out, int32_t size);
