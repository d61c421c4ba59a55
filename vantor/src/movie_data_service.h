// The catalogue data service: the one place where the client asks the catalogue and service
// servers for their documents and pictures. A page asks for a document kind with a query and a
// callback; the service picks the cache file in the temporary folder, lets the cached copy or the
// stored record answer when the rules allow, otherwise hands a job to the download manager, turns
// the HTTP answer into a request status on the job's thread, and hands the request to the UI
// thread with event 2180. There the file or buffer is parsed into a catalogue record, the store
// keeps the last record of each kind, the Last-Modified record is written and the page's callback
// is called once with a MovieDataResult.
//
// The servers' base addresses are the download manager's settings "server.catalogue" and
// "server.service" (empty by default: requests to an unset server end with status 6, nothing is
// sent). A document address that is a bare path is taken under "server.catalogue".
//
// A download lands in a temporary file beside its cache file; only a 200 answer (unpacked when
// gzip) whose document parses replaces the cache file, then its record. A 304 keeps both, any
// other answer leaves them as they were.
//
// Threads: getters, the store, parsing and every callback on the UI thread; the job callbacks
// run on the manager thread (file jobs) or the engine thread (answers kept in memory) and touch
// only their own request, which then crosses to the UI thread inside event 2180.
#pragma once
#include <cstdint>

#include "last_modify.h"
#include "movie_data.h"
#include "movie_data_xml.h"

#define MOVIE_DATA_EVENT_ANSWER 2180
#define MOVIE_DATA_CLIENT_VERSION "3.9.1.338"
#define MOVIE_DATA_URL_MAX 1024
#define MOVIE_DATA_MEMORY_MAX (1u << 20)
#define MOVIE_DATA_POSTER_SPAN_DEFAULT 86400
#define MOVIE_DATA_TIMEOUT_S 10
// Bounds of a downloaded document, the catalogue's and every other the client downloads (the
// settings, the host table, the loading screen's pictures, the version check): the whole
// download's time, and the size of each kind (movie_data_size_cap). Past either the download
// fails like a network failure and its partial file is deleted, so an endless or huge answer
// costs neither disk nor memory.
#define MOVIE_DATA_DEADLINE_S 60
#define MOVIE_DATA_FRAME_MAX (2u << 20)    // main, home page and filter frames, app list
#define MOVIE_DATA_LIST_MAX (4u << 20)     // film lists, search results, comments, episodes
#define MOVIE_DATA_PICTURE_MAX (8u << 20)  // posters and other pictures

// Request statuses (MovieDataResult.status).
#define MOVIE_DATA_OK 0
#define MOVIE_DATA_UNCHANGED 1  // inside the service only: reaches a callback as 0
#define MOVIE_DATA_ENGINE_9244 2
#define MOVIE_DATA_NO_FILE 3
#define MOVIE_DATA_PARSE_FAILED_STATUS 4
#define MOVIE_DATA_FILE_ERROR 5
#define MOVIE_DATA_DOWNLOAD_FAILED 6
#define MOVIE_DATA_DENIED 7
#define MOVIE_DATA_NOT_FOUND 8
#define MOVIE_DATA_HTTP_OTHER 999

#define MOVIE_DATA_TYPE_EPISODE_DETAIL 7
#define MOVIE_DATA_TYPE_POSTER 11

// Picture kinds.
enum MoviePosterKind : int32_t {
  POSTER_FILM = 0,
  POSTER_BIG = 1,
  POSTER_AD_BIG = 2,
  POSTER_AD = 3,
  POSTER_APP_ICON = 4,
};

// What a page hands to a getter (copied by the getter). Which keys a type reads:
//   0: use_stored, use_cache_file;  3: tab_index;  4: tab_index, selection, page;
//   5: movie_id, second (where the film was listed: 0 movie list, 1 related list, 2 lookup,
//      3 home page, 4 search result, 5 the web-page film);  6, 7: movie_id, second (episode
//      index, -1 the first);  9, 10: movie_id;  11: use_stored (an existing picture may answer),
//   movie_id (the film, ad or app id), second (episode index, -1 none), picture_kind;
//   13: keyword;  14: keyword, search_type.
struct MovieDataQuery {
  int32_t use_stored;
  int32_t use_cache_file;
  int32_t requester_id;
  void *requester_data;
  int32_t tab_index;
  const QueryResultPageFrame *selection;  // the service's copy owns its own
  int32_t page;
  int32_t movie_id;
  int32_t second;
  int32_t picture_kind;
  vstring keyword;
  int32_t search_type;
};

// The answer of a picture request.
struct MoviePoster {
  int32_t id;
  int32_t episode_index;
  vstring path;
};

// Answers 0 when it accepted the result.
typedef int32_t (*MovieDataCallback)(MovieDataResult *result);

// Life cycle (UI thread). create: 0, 1 when memory is short. init: 0, or 1 when the hidden
// widgets cannot be made.
int32_t movie_data_create(void);
int32_t movie_data_init(void);
int32_t movie_data_uninit(void);
int32_t movie_data_destroy(void);

// Getters: 0 started or answer posted, 1 not started, 1624 null query or callback (type 3: tab
// 0), -1 no store or temporary folder. The callback is later called exactly once.
int32_t movie_data_get_main_frame(const MovieDataQuery *query, MovieDataCallback callback);
int32_t movie_data_get_home_page_frame(const MovieDataQuery *query, MovieDataCallback callback);
int32_t movie_data_get_rmd_app(const MovieDataQuery *query, MovieDataCallback callback);
int32_t movie_data_get_query_result_page_frame(const MovieDataQuery *query,
                                               MovieDataCallback callback);
int32_t movie_data_get_movie_list(const MovieDataQuery *query, MovieDataCallback callback);
int32_t movie_data_get_movie_detail(const MovieDataQuery *query, MovieDataCallback callback);
int32_t movie_data_get_movie_episode_list(const MovieDataQuery *query, MovieDataCallback callback);
// Type 7: result.record is the MovieDetail, result.episode the MovieEpisode.
int32_t movie_data_get_episode_detail(const MovieDataQuery *query, MovieDataCallback callback);
int32_t movie_data_get_movie_comments(const MovieDataQuery *query, MovieDataCallback callback);
int32_t movie_data_get_related_movie_list(const MovieDataQuery *query, MovieDataCallback callback);
int32_t movie_data_get_search_page_info(const MovieDataQuery *query, MovieDataCallback callback);
int32_t movie_data_get_associate_search_strings(const MovieDataQuery *query,
                                                MovieDataCallback callback);
int32_t movie_data_get_search_result(const MovieDataQuery *query, MovieDataCallback callback);
int32_t movie_data_get_video_ads(const MovieDataQuery *query, MovieDataCallback callback);
int32_t movie_data_get_home_page_ads(const MovieDataQuery *query, MovieDataCallback callback);
int32_t movie_data_get_invalid_ads(const MovieDataQuery *query, MovieDataCallback callback);

// Pictures. try: 0 and the path when the file may be shown without a request, 1 when a request
// is needed, 1624 for kind 4 or an unknown kind. get: as the getters; -1 when there is neither
// an address nor a file. The callback's record is a MoviePoster.
int32_t movie_data_try_get_movie_poster(int32_t id, int32_t episode_index, int32_t kind,
                                        vstring *path);
int32_t movie_data_get_movie_poster(const MovieDataQuery *query, MovieDataCallback callback);

// Store accessors and small getters.
int32_t movie_data_get_query_result_page_frames(QueryResultPageFrame ***frames, int32_t *count);
int32_t movie_data_set_query_result_page_frames(QueryResultPageFrame **frames, int32_t count);
// The stored record of a document kind (null when none); the service owns it.
void *movie_data_stored_record(int32_t type);
AdInfo *movie_data_get_rmd_ad_by_page_pos(HomePageAds *ads, int32_t page, int32_t position);
int32_t movie_data_get_episode_section_for_player(int32_t movie_id, int32_t *first, int32_t *last);
int32_t movie_data_get_episode_detail_for_player(const MovieDataQuery *query,
                                                 MovieDataCallback callback);
int32_t movie_data_get_episode_detail_for_player_preload(const MovieDataQuery *query, int32_t level,
                                                         char *buffer);
int32_t movie_data_set_browser_movie_info(int32_t movie_id, const char *address, int32_t length);
int32_t movie_data_get_ad_report_url(char *buffer, int32_t size, int32_t ad_id, int32_t kind);
// Kind 1: the loading-screen report document's address ("main_enter_loading_wnd_report.xml" in
// the temporary folder); 3: a video ad's; 2 and 4: a home-page or promoted ad's other address
// when flag is not 0, else its other click address. 0 when found, not empty and shorter than
// size, else -1.
int32_t movie_data_get_other_ad_report_url(char *buffer, int32_t size, int32_t ad_id, int32_t kind,
                                           int32_t flag);

// What the service asks of its neighbours, and its seams (UI thread; null restores the
// default). The clock answers seconds (default: the system's time). The poster span is the
// settings document's (default 86,400 s). The cellular check answers 1 when a movie-list page
// after the first may not be downloaded now (default: never). The denied-page opener shows the
// page a request_denied document names (default: none). The ad hooks list the recorded ad ids
// and record a delivered ad (default: none recorded).
void movie_data_set_clock(uint64_t (*now_s)(void));
uint64_t movie_data_now(void);
void movie_data_set_poster_span(int64_t (*span_s)(void));
void movie_data_set_cellular_check(int32_t (*page_blocked)(void));
void movie_data_set_denied_page_opener(void (*open)(const char *address));
struct MovieDataAdHooks {
  int32_t (*get_records)(int32_t *ids, int32_t capacity);  // the count copied
  void (*add_record)(int32_t ad_id, int32_t kind);
};
void movie_data_set_ad_hooks(const MovieDataAdHooks *hooks);
// The temporary folder the cache lives in (default: the program's).
void movie_data_set_folder(const char *folder);
// The display scale for picture addresses (default: the framework's).
void movie_data_set_scale(int32_t scale);
// The network status (0 none, 1 Wi-Fi, 2 cellular; default: the platform's).
void movie_data_set_network_status(int32_t (*status)(void));

// The `?` rule: from the first "http" on, every '?' after the first becomes '&'.
void _movie_data_replace_specify_char(char *url);
