// The catalogue data service's own records, shared by its document and picture halves.
// UI thread unless a field says otherwise.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "movie_data_service.h"

struct widget;

// One request, from its getter to the destroy function of its event 2180. The job's thread
// writes the fields marked "job" until it posts the event; from then on the UI thread owns all.
struct MovieDataRequest {
  int32_t type = 0;
  int32_t status = 0;      // job
  int32_t job_result = 0;  // job
  uint32_t job_id = 0;
  MovieDataQuery query{};
  QueryResultPageFrame selection{};  // type 4: the service's copy of the selection
  bool has_selection = false;
  MovieDataCallback callback = nullptr;
  MovieDataResult result{};
  std::string name;             // cache file relative to the temporary folder
  std::string cache_path;       // its full path
  std::string download_path;    // the job's target beside it; empty without a download
  LastModifyRecord record{};    // job: the Last-Modified text of a 200 answer
  int32_t gzip = 0;             // job
  uint64_t content_length = 0;  // job
  bool from_store = false;      // answered from the stored record
  bool from_cache = false;      // answered by the cache rules without a request
  bool downloaded = false;      // a download was started
  bool in_store = false;        // the new record entered the store
  bool callback_ok = false;
  void *record_new = nullptr;  // the parsed record
  void *previous = nullptr;    // the store's record it replaced
  bool in_memory = false;
  std::string body;  // job: an in-memory answer
  // Pictures: 0 normal, 1 big, 2 app icon.
  int32_t picture_class = 0;
  bool poster_leader = false;
  uint64_t poster_key = 0;
  MoviePoster poster{};
  // The posted event went to the episode-detail widget.
  bool episode_answer = false;
};

struct MovieDataStore {
  MainFrame *main_frame = nullptr;
  HomePageFrame *home_page = nullptr;
  RmdAppFrame *rmd_app = nullptr;
  std::vector<QueryResultPageFrame *> query_frames;
  bool has_query_frames = false;
  VideoAds *video_ads = nullptr;
  HomePageAds *home_page_ads = nullptr;
  MovieList *movie_list = nullptr;
  // The cache file that `movie_list` was read from; empty when not known.
  std::string movie_list_name;
  int32_t list_tab = -1;
  QueryResultPageFrame list_selection{};
  bool has_list_selection = false;
  int32_t previous_list_tab = -1;
  QueryResultPageFrame previous_selection{};
  bool has_previous_selection = false;
  MovieDetail *detail = nullptr;
  MovieEpisodeList *episodes = nullptr;
  RelatedMovieList *related = nullptr;
  MovieCommentList *comments = nullptr;
  SearchPageInfo *search_page = nullptr;
  SearchResult *search_result = nullptr;
  std::string keyword, previous_keyword;
  int32_t browser_movie_id = 0;
  std::string browser_address;
  std::map<uint64_t, std::vector<MovieDataRequest *>> poster_tasks;
  std::string peer_id;
  std::string suffix1, suffix2, suffix3;
  widget *answer_widget = nullptr;
  widget *episode_widget = nullptr;
};

extern MovieDataStore *gp_movie_data;

// Shared steps of the two halves.
std::string movie_data_folder(void);
// 0 and the server's base address (ends with '/'), or 1 when the setting is empty.
int32_t movie_data_server(const char *key, std::string *base);
bool movie_data_file_exists(const std::string &path);
// The most bytes a downloaded document of this request type may have.
uint64_t movie_data_size_cap(int32_t type);
// Hands a file job to the download manager, bounded in size and time; 0, or 1 when it was
// refused (the request is then the caller's still).
int32_t movie_data_start_file_job(MovieDataRequest *req, const std::string &url,
                                  const std::string &extra_header, uint32_t accept_gzip);
// Posts the request to the UI thread with event 2180 (on the episode widget when asked); a
// request that cannot be posted is ended.
void movie_data_post(MovieDataRequest *req, bool episode_widget = false);
void movie_data_request_free(MovieDataRequest *req);
std::string movie_data_ims_line(const LastModifyRecord &record);
int64_t movie_data_poster_span(void);
int32_t movie_data_display_scale(void);
int32_t movie_data_network_status(void);
int32_t movie_data_call_back(MovieDataRequest *req);

// Pictures (movie_data_poster.cpp).
void movie_data_poster_answer(MovieDataRequest *req);
void movie_data_poster_request_end(MovieDataRequest *req);
