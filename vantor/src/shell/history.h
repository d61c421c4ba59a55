// Play history: where the user stopped in everything played. Catalogue films have one record per
// film ("movie/<id>/history.dat") and a list of the 20 most recently played
// ("history_vod_play.dat"); saved downloads ("history_local_play.dat") and files played by path
// ("history_wifi_play.dat") have one record per episode or path. Every record is a node under
// the root of a download-manager tree file in the temporary folder; each operation opens its
// file, works and closes it again on every path.
//
// Results: 0; 1624 for a null service or argument or a key out of range; -1 for a node of the
// wrong size (the walk stops there); otherwise the tree call's error.
// Threads: UI thread; the tree calls run on the manager thread.
#pragma once
#include <cstdint>

#define HISTORY_MAX_RECENT 20
#define HISTORY_MAX_EPISODE 4096
#define HISTORY_TITLE_SIZE 64
#define HISTORY_PATH_SIZE 1024
#define HISTORY_SUBTITLE_SIZE 1064

struct history_vod_record {
  int32_t _movie_id;
  int32_t _episode;
  int32_t _part;
  int32_t _position;
  int32_t _state;  // 1 watching, 2 finished
  int32_t _quality;
  int32_t _skip_opening;
  char _title[HISTORY_TITLE_SIZE];  // UTF-8, at most 63 bytes, whole characters
};
static_assert(sizeof(history_vod_record) == 92, "stored byte for byte");
#define HISTORY_VOD_MOVIE_RECORD_SIZE 28

struct history_local_record {
  int32_t _movie_id;
  int32_t _episode;
  int32_t _part;
  int32_t _position;
  int32_t _state;
};
static_assert(sizeof(history_local_record) == 20, "stored byte for byte");

struct history_wifi_movie_record {
  char _path[HISTORY_PATH_SIZE];
  int32_t _position;
  int32_t _state;
  int32_t _subtitle;
  char _subtitle_path[HISTORY_SUBTITLE_SIZE];
};
static_assert(sizeof(history_wifi_movie_record) == 2100, "stored byte for byte");

struct history_vod_key {
  int32_t _movie_id;
  int32_t _episode;  // -1: any
};

struct history;

int32_t history_create(history **slot);
// The folder the files live in; by default the program's temporary folder.
int32_t history_set_folder(history *h, const char *folder);
int32_t history_init(history *h);
int32_t history_uninit(history *h);
int32_t history_destroy(history *h);

int32_t history_get_vod_record_36(history *h, const history_vod_key *key, history_vod_record *out);
int32_t history_update_vod_record_36(history *h, history_vod_record *record);
// Newest first, at most capacity; *count is the number copied.
int32_t history_get_recent_vod_records(history *h, history_vod_record *out, int32_t capacity,
                                       int32_t *count);
int32_t history_remove_recent_vod_records(history *h);
// recorded[i] is 1 when the film ids[i] has its per-film file (the only films that can have a
// record), else 0; one call to the file manager for all of them.
int32_t history_vod_movies_recorded(history *h, const int32_t *ids, int32_t count,
                                    uint8_t *recorded);
// The per-film file's modification time (seconds), 0 when unknown.
int64_t history_get_vod_record_modified_time(history *h, const history_vod_key *key);

int32_t history_get_local_record(history *h, const history_local_record *key,
                                 history_local_record *out);
int32_t history_update_local_record(history *h, const history_local_record *record);
int32_t history_remove_local_record(history *h, const history_local_record *key);
int32_t history_remove_all_local_record(history *h);

int32_t history_get_wifi_movie_record(history *h, const char *path, history_wifi_movie_record *out);
int32_t history_update_wifi_movie_record(history *h, const history_wifi_movie_record *record);
// Removes the first record for this path or for a file inside it (the path followed by '/').
int32_t history_remove_wifi_movie_record(history *h, const char *path);
int32_t history_remove_all_wifi_movie_record(history *h);

// Cuts a UTF-8 text to at most limit bytes without splitting a character; the new length.
uint32_t history_utf8_cut(const char *text, uint32_t length, uint32_t limit);
