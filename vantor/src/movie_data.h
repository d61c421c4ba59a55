// Catalogue records: one record per catalogue document and one per entry of those documents,
// with their copy and clean functions, and the choice of a part's play or download URL by quality
// level.
//
// Ownership: a record owns every text (vstring) and every list entry it holds; lists are LISTs of
// pointers to heap entries owned by the list. The catalogue data service creates and owns the
// records it parses; pages keep deep copies made with the copy functions. A copy function that
// fails leaves a clean, empty destination. Every record and text comes from catalogue_alloc.
// Everything here runs on the UI thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/list.h"
#include "vstring.h"

// Document kinds (request types) of the catalogue data service.
enum MovieDataType : int32_t {
  MOVIE_DATA_MAIN_FRAME = 0,
  MOVIE_DATA_HOME_PAGE_FRAME = 1,
  MOVIE_DATA_RMD_APP = 2,
  MOVIE_DATA_QUERY_FRAME = 3,
  MOVIE_DATA_MOVIE_LIST = 4,
  MOVIE_DATA_DETAIL = 5,
  MOVIE_DATA_EPISODE_LIST = 6,
  MOVIE_DATA_COMMENTS = 9,
  MOVIE_DATA_RELATED = 10,
  MOVIE_DATA_SEARCH_PAGE = 12,
  MOVIE_DATA_SUGGESTIONS = 13,
  MOVIE_DATA_SEARCH_RESULT = 14,
  MOVIE_DATA_VIDEO_ADS = 16,
  MOVIE_DATA_HOME_PAGE_ADS = 17,
  MOVIE_DATA_INVALID_ADS = 18,
  MOVIE_DATA_LOADING_REPORT = 19,
};

#define MOVIE_DATA_REPORT_URL_SIZE 1024

struct MainFrameTab {
  int32_t index;
  int32_t tab_type;  // 4 marks the search tab
  int32_t selected;
  vstring title;
  vstring page_url;
  vstring value;
};

// The most tabs a main frame keeps: a catalogue shows about ten, so a frame with more is
// damaged or hostile; the tabs after these are dropped while the document is read.
#define MOVIE_DATA_MAX_TABS 256

struct MainFrame {
  LIST tabs;  // MainFrameTab, at most MOVIE_DATA_MAX_TABS
  vstring rmd_app_url;
};

struct MovieInfo {
  int32_t movie_id;
  int32_t pic_mode;
  int32_t movie_type;
  int32_t pay_type;
  int32_t is_finished;
  vstring version_info;
  vstring update_info;
  vstring title;
  vstring single_intro;
  vstring url_poster;
  vstring url_poster_retina;
  vstring url_movie_detail;
  vstring url_comment;
  vstring price;
  vstring director;
  vstring artist;
  int32_t year;
  int32_t cp;
  int32_t intro_movie_id;
  vstring intro;
  int32_t short_intro_len;
  vstring area;
  vstring score;
  vstring tags;
  int32_t can_be_downloaded;
  int32_t episode_count;
  int32_t per_return_count;
  int32_t display_type;
  vstring multi_episode_url;
  vstring related_movie_url;
  int32_t action;
  vstring url_action;
};
typedef MovieInfo MovieDetail;

struct MovieList {
  int32_t total_count;
  int32_t start_index;
  int32_t end_index;
  int32_t total_page;
  int32_t current_page;
  int32_t pic_mode;
  vstring url_next_movie_list;
  vstring url_prior_movie_list;
  LIST movies;  // MovieInfo
};

#define MOVIE_PART_LEVELS 4

struct MoviePartUrl {
  int32_t display_level;  // 1 to 4; 0 marks an empty entry
  vstring url_play;
  vstring url_download;
};

struct MoviePart {
  int32_t movie_id;
  int32_t episode_index;
  int32_t part_index;
  MoviePartUrl urls[MOVIE_PART_LEVELS];
};

struct MovieEpisode {
  int32_t movie_id;
  int32_t episode_index;
  vstring episode_title;
  vstring short_intro;
  vstring date;
  int32_t trailertime;
  vstring url_episode_poster;
  LIST parts;  // MoviePart
};

struct MovieEpisodeList {
  int32_t movie_id;
  int32_t total_count;
  int32_t start_index;
  int32_t end_index;
  int32_t return_count;
  int32_t total_page;
  int32_t current_page;
  LIST episodes;  // MovieEpisode
};

struct MovieComment {
  int32_t movie_id;
  int32_t review_index;
  vstring review_title;
  vstring review_content;
  vstring author;
  vstring date;
  int32_t star;
  int32_t recommend;
};

struct MovieCommentList {
  int32_t movie_id;
  int32_t total_count;
  int32_t start_index;
  int32_t end_index;
  int32_t total_page;
  int32_t current_page;
  vstring url_next_movie_reviews;
  vstring url_prior_movie_reviews;
  LIST reviews;  // MovieComment
};

struct RelatedMovie {
  int32_t movie_id;
  vstring title;
  vstring single_intro;
  vstring score;
  vstring url_poster;
  vstring url_poster_retina;
  vstring url_movie_detail;
};

struct RelatedMovieList {
  int32_t movie_id;
  int32_t total_count;
  int32_t start_index;
  int32_t end_index;
  int32_t total_page;
  int32_t current_page;
  vstring url_next_multi_parts;
  vstring url_pre_multi_parts;
  LIST movies;  // RelatedMovie
};

struct SearchType {
  int32_t url_value;
  vstring name;
  vstring code;
};

struct SearchMovie {
  int32_t movie_id;
  int32_t movie_type;
  int32_t total_episode_num;
  vstring title;
  vstring url_movie_detail;
};

struct SearchSection {
  vstring sec_title;
  LIST movies;  // SearchMovie
};

struct SearchFilter {
  vstring value;
  int32_t total_count;
  int32_t start_index;
  int32_t end_index;
  int32_t total_page;
  int32_t current_page;
  vstring filter_text;
  LIST sections;  // SearchSection
};

struct SearchPageInfo {
  vstring url_query;
  LIST types;    // SearchType
  LIST filters;  // SearchFilter
};

struct SearchResult {
  MovieList results;
  MovieList recommended;
};

struct SearchSuggestion {
  int32_t id;
  vstring title;
};

// The order and filter choices of one tab, with fixed-width texts cut to their width less one.
#define QUERY_ORDER_COUNT 4
#define QUERY_ORDER_TEXT 16
#define QUERY_FILTER_GROUPS 3
#define QUERY_FILTER0_TEXT 256
#define QUERY_FILTER_TEXT 64
#define QUERY_FILTER_DEFAULT_CAPACITY 15
// The most entries a document may ask a filter group to hold.
#define QUERY_FILTER_MAX_CAPACITY 1024

struct QueryOrder {
  char value[QUERY_ORDER_TEXT];
  char text[QUERY_ORDER_TEXT];
  int32_t selected;
};

struct QueryFilterItem0 {
  char value[QUERY_FILTER0_TEXT];
  char text[QUERY_FILTER0_TEXT];
  int32_t selected;
};

struct QueryFilterItem {
  char value[QUERY_FILTER_TEXT];
  char text[QUERY_FILTER_TEXT];
  int32_t selected;
};

struct QueryFilterGroup {
  void *items;        // group 0: QueryFilterItem0[], groups 1 and 2: QueryFilterItem[]
  int32_t content_x;  // the filter bar's scroll offset of the group's row
  int32_t content_y;
  int32_t count;
};

struct QueryResultPageFrame {
  QueryOrder orders[QUERY_ORDER_COUNT];
  int32_t order_count;
  QueryFilterGroup filters[QUERY_FILTER_GROUPS];
  int32_t filter_capacity[QUERY_FILTER_GROUPS];
  vstring filter_text[QUERY_FILTER_GROUPS];
  vstring filter_text_en[QUERY_FILTER_GROUPS];
  int32_t selected_filter[QUERY_FILTER_GROUPS];  // in the order group 1, group 2, group 0
  int32_t selected_order;
  vstring url_query;
};

struct HomePageMovie {
  int32_t rmd_index;
  int32_t movie_id;
  int32_t movie_type;
  int32_t pay_type;
  vstring title;
  vstring intro;
  vstring url_movie_detail;
  vstring url_big_poster;
  vstring url_big_poster_retina;
  vstring url_movie_poster;
  vstring url_movie_poster_retina;
  vstring version;
  vstring score;
  int32_t action;
  vstring ch_title;
  vstring en_title;
};

struct HomePageRecommend {
  int32_t index;
  int32_t action;
  int32_t selected;
  vstring recommend_title;
  vstring url;
  vstring en_title;
  vstring ch_title;
  LIST movies;  // HomePageMovie
};

struct HomePageRankingMovie {
  int32_t movie_id;
  int32_t ranking_index;
  vstring title;
  vstring url_movie_detail;
  vstring url_movie_poster;
  int32_t action;
  vstring ch_title;
  vstring en_title;
  vstring version;
};

struct HomePageFrame {
  int32_t total_count;
  int32_t total_count_ex;
  LIST big_posters;  // HomePageMovie
  LIST recommends;   // HomePageRecommend
  int32_t action;
  vstring url;
  vstring en_title;
  vstring ch_title;
  LIST ranking;  // HomePageRankingMovie
};

struct RmdAppPage {
  int32_t index;
  int32_t selected;
  vstring en_title;
  vstring cn_title;
  vstring url;
};

struct RmdApp {
  int32_t app_id;
  vstring title;
  vstring url_app_icon;
  vstring url_app_store;
  vstring app_scheme;
  vstring app_intro;
};

struct RmdAppFrame {
  vstring en_title;
  vstring cn_title;
  LIST pages;  // RmdAppPage
  LIST apps;   // RmdApp
};

struct VideoAdInfo {
  int32_t index;
  int32_t ad_id;
  int32_t ad_len;
  vstring ad_play_url;
  vstring ad_click_tj_url;
  vstring ad_other_tj_url;
};

struct VideoAds {
  int32_t total_len;
  int32_t play_len;
  LIST ads;  // VideoAdInfo
};

// A home-page ad (first, second, third = rmd_index, index, ad_id) or a promoted ad (index, ad_id,
// ad_page): the ad id is the third integer of a home-page ad and the second of a promoted one.
struct AdInfo {
  int32_t first;
  int32_t second;
  int32_t third;
  int32_t ad_pos;
  vstring ad_url;
  vstring title;
  vstring short_intro;
  vstring url_big_poster;
  vstring url_big_poster_retina;
  vstring ad_click_tj_url;
  vstring ad_other_tj_url;
  vstring ad_other_tj_click_url;
  int32_t action;
  vstring ch_title;
  vstring en_title;
};

struct HomePageAds {
  int32_t count;
  LIST ads;  // AdInfo, home-page ads
  int32_t rmd_count;
  LIST rmd_ads;  // AdInfo, promoted ads
};

struct InvalidAd {
  int32_t index;
  int32_t ad_id;
};

struct InvalidAds {
  int32_t count;
  LIST ads;  // InvalidAd
};

// The ad id of a home-page ad (its third integer) and of a promoted ad (its second).
inline int32_t ad_info_home_ad_id(const AdInfo *ad) {
  return ad->third;
}
inline int32_t ad_info_rmd_ad_id(const AdInfo *ad) {
  return ad->second;
}

// Counted string and record operations. Copies answer 1624 for null arguments.
int32_t movie_data_movie_info_copy(MovieInfo *dst, const MovieInfo *src);
void movie_data_movie_info_clean(MovieInfo *info);
int32_t movie_data_movie_comment_content_copy(MovieComment *dst, const MovieComment *src);
void movie_data_movie_comment_content_clean(MovieComment *comment);
// 1 when an allocation failed.
int32_t movie_data_movie_episode_info_copy(MovieEpisode *dst, const MovieEpisode *src);
void movie_data_movie_episode_info_clean(MovieEpisode *episode);
// Copies at most end_index - start_index films. -1 when an allocation failed.
int32_t movie_data_movie_list_copy(MovieList *dst, const MovieList *src);
void movie_data_movie_list_clean(MovieList *list);
// Appends deep copies of both lists of src to dst's. -1 when an allocation failed.
int32_t movie_data_home_page_ads_copy(HomePageAds *dst, const HomePageAds *src);
void movie_data_home_page_ads_clean(HomePageAds *ads);
void movie_data_main_frame_tab_clean(MainFrameTab *tab);

// A copy of a tab's choices owns its own entry arrays (and url_query); its clean frees them.
// -1 when an allocation failed.
int32_t movie_data_query_frame_copy(QueryResultPageFrame *dst, const QueryResultPageFrame *src);
void movie_data_query_frame_clean(QueryResultPageFrame *frame);
// 1 when both hold the same selection: the selected order, each group's selected index, and the
// value and selected flag of every entry of every group; else 0.
int32_t movie_data_query_frame_same_selection(const QueryResultPageFrame *a,
                                              const QueryResultPageFrame *b);
// Entry i of group g (null beyond the group's capacity) and its fields.
char *query_frame_item_value(QueryResultPageFrame *frame, int32_t group, int32_t i);
char *query_frame_item_text(QueryResultPageFrame *frame, int32_t group, int32_t i);
int32_t *query_frame_item_selected(QueryResultPageFrame *frame, int32_t group, int32_t i);
// The slot of selected_filter that holds group g's selected index.
inline int32_t query_frame_selected_slot(int32_t group) {
  return (group + 2) % 3;
}

// Every document record, by document kind: made zeroed with empty lists, cleaned (everything
// freed, the record zeroed with empty lists), and destroyed. A suggestions record is a LIST of
// SearchSuggestion; a loading-screen report is a MOVIE_DATA_REPORT_URL_SIZE text buffer.
int32_t movie_data_record_create(int32_t type, void **record);
void movie_data_record_init(int32_t type, void *record);
void movie_data_record_clean(int32_t type, void *record);
void movie_data_record_destroy(int32_t type, void *record);

// Part URLs: the text of the first of the four entries whose display_level equals level.
const char *movie_data_movie_part_info_get_play_url(const MoviePart *part, int32_t level);
const char *movie_data_movie_part_info_get_download_url(const MoviePart *part, int32_t level);
// The play URL the player opens for a part: a URL already downloading first (level 2 when the
// machine level is not 1, level 3 when it is above 2, then level 1), else the wanted level's,
// else the nearest other level. Null without a current player.
const char *movie_data_movie_part_info_get_play_url_38(const MoviePart *part, int32_t wanted);

// Entry kinds of the documents' lists (MDE_RECORD stands for a document's record itself).
enum MovieDataEntryKind : int8_t {
  MDE_NONE = 0,
  MDE_RECORD,
  MDE_TAB,
  MDE_MOVIE,
  MDE_EPISODE,
  MDE_PART,
  MDE_COMMENT,
  MDE_RELATED,
  MDE_SEARCH_TYPE,
  MDE_SEARCH_FILTER,
  MDE_SECTION,
  MDE_SEARCH_MOVIE,
  MDE_SUGGESTION,
  MDE_RMD_PAGE,
  MDE_RMD_APP,
  MDE_BIG_POSTER,
  MDE_RECOMMEND,
  MDE_REC_MOVIE,
  MDE_RANKING,
  MDE_VIDEO_AD,
  MDE_AD,
  MDE_RMD_AD,
  MDE_INVALID_AD,
};
// A zeroed entry of the kind with empty lists, or -1 when memory is short.
int32_t movie_data_entry_create(int32_t kind, void **entry);
// Frees the entry and everything it holds; null is accepted.
void movie_data_entry_destroy(int32_t kind, void *entry);
// The size of an entry of the kind when it holds no list, else 0 (also for an unknown kind). Such
// a flat entry may be filled elsewhere and copied into place: a list's head points at itself.
size_t movie_data_flat_entry_size(int32_t kind);
// An entry of a flat kind that copies the entry at `model` (whose texts must be empty), followed
// in the same block by text_bytes of room (at *texts) for the texts that its strings borrow
// (borrowed set); destroying the entry frees them. A null model leaves the entry's bytes for the
// caller to write, all of them. -1 for a kind that is not flat, or when memory is short.
int32_t movie_data_entry_create_with_texts(int32_t kind, const void *model, size_t text_bytes,
                                           void **entry, char **texts);

// What the play-URL choice asks of the player screen. current_player answers 1 and the player's
// machine display level (1 to 4) while a player is current, else 0; url_is_in_download answers
// 1 when the URL is being downloaded.
struct MovieDataPlayerHooks {
  void *context;
  int32_t (*current_player)(void *context, int32_t *machine_level);
  int32_t (*url_is_in_download)(void *context, const char *url);
};
// Installs the hooks (copied); null removes them, and then no player is current.
void movie_data_set_player_hooks(const MovieDataPlayerHooks *hooks);
