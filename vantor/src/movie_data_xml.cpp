// The catalogue documents' element handlers. Each document kind has a table of the elements it
// reads (some meaning one thing or another by their parent), a table of the attributes and texts
// that go straight into a field, and a little code for what opens and closes entries.
#include "movie_data_xml.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "common/mempool_old.h"
#include "common/qv_define.h"
#include "common/qv_string.h"
#include "interface/qv_file.h"
#include "movie_data_stage.h"
#include "xml_service/xml_reader.h"

namespace {

// Element ids, shared by every document kind; 0 is an element that is ignored.
enum Elem : int16_t {
  E_IGNORE = 0,
  E_DENIED,
  // main frame
  E_TABS,
  E_TAB_INFO,
  E_TAB_TITLE,
  E_PAGE_URL,
  E_RMD_APP_URL,
  // lists and films
  E_MOVIE_LIST,
  E_URL_NEXT,
  E_URL_PRIOR,
  E_MOVIE_INFO,
  E_PAY_TYPE,
  E_YEAR,
  E_VERSION_TAG,
  E_MOVIE_TEXT,
  E_SHORT_INTRO,
  E_SCORE,
  // detail
  E_PAGE,
  E_DETAIL_INT,
  E_DETAIL_TEXT,
  E_VERSION_INFO,
  E_INTRO,
  E_SHORT_INTRO_LEN,
  E_MULTI_EPISODE_INFO,
  // episodes
  E_MULTI_EPISODES,
  E_EPISODE_INFO,
  E_EPISODE_TEXT,
  E_TRAILERTIME,
  E_PART_INFO,
  E_URL_PLAY,
  E_URL_DOWNLOAD,
  // comments and related films
  E_REVIEWS,
  E_REVIEW_INFO,
  E_REVIEW_TEXT,
  E_REVIEW_INT,
  E_RELATED_MOVIES,
  E_RELATED_TEXT,
  // search
  E_URL_QUERY,
  E_TYPE_INFO,
  E_FILTER,
  E_FILTER_TEXT,
  E_SEC_AREA,
  E_SEC_TITLE,
  E_SEARCH_TEXT,
  E_RESULT_LIST,
  E_RECOMMEND_LIST_S,
  E_ITEM,
  E_ITEM_TITLE,
  // recommended apps
  E_RMD_ROOT,
  E_RMD_PAGE,
  E_APP_INFO,
  E_APP_TEXT,
  // home page frame
  E_BIG_POSTER_LIST,
  E_BIG_POSTER,
  E_HP_TITLE,
  E_HP_SHORT_INTRO,
  E_HP_SINGLE_INTRO,
  E_HP_DETAIL_URL,
  E_HP_VERSION,
  E_HP_PAY_TYPE,
  E_HP_SCORE,
  E_HP_BIG_POSTER_TEXT,
  E_HP_MOVIE_POSTER,
  E_HP_MOVIE_POSTER_RETINA,
  E_HP_POSTER,
  E_RECOMMEND_INFO,
  E_RECOMMEND_TITLE,
  E_HP_URL_RECOMMEND,
  E_HP_URL_RANKING,
  E_REC_MOVIE,
  E_RANKING_MOVIE,
  E_RECOMMEND_LIST,
  E_RANKING_LIST,
  // tab filters
  E_ORDER,
  E_ORDER_FIELD,
  E_QF_FILTER,
  E_FILTER_FIELD,
  E_QF_FILTER_TEXT,
  E_QF_FILTER_TEXT_EN,
  E_FILTER_ITEM_COUNT,
  E_QF_TEXT,
  E_QF_URL_QUERY,
  // ads
  E_ADS,
  E_AD_INFO,
  E_AD_TEXT,
  E_RMD_ADS,
  E_RMD_AD_INFO,
  E_AD_URL,
  E_REPORT_URL,
  E_COUNT
};

using Kind = MovieDataEntryKind;

constexpr int16_t ANY = -1;

struct ElemRule {
  const char *name;
  int16_t parent;  // the parent's element id, or ANY
  int16_t id;
};

// How a value is stored.
enum Store : uint8_t {
  S_TEXT,          // vstring
  S_INT,           // qv_atoi
  S_FLAG,          // 1 when not empty
  S_SCORE,         // normalised score text
  S_RETURN,        // end_index (at offset) = start_index (the int before it) + value
  S_EP_START,      // start_index, and end_index = value + total_count read so far
  S_LIST_INTRO,    // intro of a list's film: intro_movie_id, short_intro_len = length
  S_DETAIL_INTRO,  // intro of the detail: intro_movie_id, short_intro_len = 0
  S_INTRO_CUT,     // short_intro_len = bytes of the first N characters of intro
};

struct FieldRule {
  int16_t elem;
  const char *attr;  // null: the element's text
  Kind kind;         // whose field
  Store store;
  uint32_t offset;
};

#define F(elem, attr, kind, store, type, field)                           \
  FieldRule {                                                             \
    elem, attr, kind, store, static_cast<uint32_t>(offsetof(type, field)) \
  }

struct Document {
  const ElemRule *elems;
  size_t elem_count;
  const FieldRule *fields;
  size_t field_count;
};

struct DocIndex;

// At least the most field rules of a document (checked where they are counted).
constexpr size_t kFieldRuleKeys = 128;

// The state of one parse. Flat entries are open in the stage's places; the others (those that
// hold a list) are made when they open.
struct Parse {
  int32_t type;
  int32_t status;
  void *record;
  void *slot[3];
  Kind slot_kind[3];
  // The slot of the open entry of each kind, or -1: the first of slot_kind that holds it, kept
  // as entries open and close so that a value finds its entry in one step.
  int8_t slot_with_kind[MDE_INVALID_AD + 1];
  int32_t level_slot;        // episode lists: current level slot of the open part
  MovieList *search_target;  // search results: the list that films go to
  int32_t group;             // tab filters: current filter group (3: none)
  const Document *doc;
  const DocIndex *index;
  // The context words of the open elements, innermost last: in `inline_frames` until a document
  // nests deeper, then in a block of its own.
  uintptr_t *frames;
  int32_t frame_count;
  int32_t frame_capacity;
  uintptr_t inline_frames[32];
  // The first rule of the name of the element that started last, + 1 (0: none), and for each
  // such rule + 1 the first rule of the name of the element that started right after it the
  // last time, + 1: a document repeats one pattern of elements per entry, so the next element
  // is most often named as then, and one comparison finds its rule.
  int32_t last_rule;
  int16_t next_rule[256];
  // The same for attributes: the field rule of the attribute that came after the one in
  // attr_key the last time (+ 1; 0: none), where attr_key is the field rule of the element's
  // attribute before, or kFieldRuleKeys + the element's id for its first attribute.
  int32_t attr_key;
  int16_t next_attr[kFieldRuleKeys + E_COUNT];
  EntryStage stage;
};

thread_local char g_denied_address[1024];

// Rules for the film fields that lists, search results and the detail share.
#define MOVIE_TEXT(elem, name) F(elem, nullptr, MDE_MOVIE, S_TEXT, MovieInfo, name)

// ---- main frame (0)
const ElemRule kMainFrameElems[] = {
    {"tabs", ANY, E_TABS},         {"tab_info", ANY, E_TAB_INFO},       {"title", ANY, E_TAB_TITLE},
    {"page_url", ANY, E_PAGE_URL}, {"rmd_app_url", ANY, E_RMD_APP_URL},
};
const FieldRule kMainFrameFields[] = {
    F(E_TAB_INFO, "tab_type", MDE_TAB, S_INT, MainFrameTab, tab_type),
    F(E_TAB_INFO, "selected", MDE_TAB, S_FLAG, MainFrameTab, selected),
    F(E_TAB_INFO, "value", MDE_TAB, S_TEXT, MainFrameTab, value),
    F(E_TAB_TITLE, nullptr, MDE_TAB, S_TEXT, MainFrameTab, title),
    F(E_PAGE_URL, nullptr, MDE_TAB, S_TEXT, MainFrameTab, page_url),
    F(E_RMD_APP_URL, nullptr, MDE_RECORD, S_TEXT, MainFrame, rmd_app_url),
};

// ---- movie list (4)
const ElemRule kMovieListElems[] = {
    {"movie_list", ANY, E_MOVIE_LIST},
    {"url_next_movie_list", ANY, E_URL_NEXT},
    {"url_prior_movie_list", ANY, E_URL_PRIOR},
    {"movie_info", ANY, E_MOVIE_INFO},
    {"pay_type", ANY, E_PAY_TYPE},
    {"year", ANY, E_YEAR},
    {"version_tag", ANY, E_VERSION_TAG},
    {"update_info", ANY, E_MOVIE_TEXT},
    {"title", ANY, E_MOVIE_TEXT},
    {"single_intro", ANY, E_MOVIE_TEXT},
    {"price", ANY, E_MOVIE_TEXT},
    {"url_poster", ANY, E_MOVIE_TEXT},
    {"url_poster_retina", ANY, E_MOVIE_TEXT},
    {"url_movie_detail", ANY, E_MOVIE_TEXT},
    {"url_comment", ANY, E_MOVIE_TEXT},
    {"director", ANY, E_MOVIE_TEXT},
    {"artist", ANY, E_MOVIE_TEXT},
    {"area", ANY, E_MOVIE_TEXT},
    {"url_action", ANY, E_MOVIE_TEXT},
    {"short_intro", ANY, E_SHORT_INTRO},
    {"score", ANY, E_SCORE},
};
// Texts of films named like their field (E_MOVIE_TEXT, by element name).
struct NamedText {
  const char *name;
  uint32_t offset;
};
#define NT(name)                                              \
  NamedText {                                                 \
#name, static_cast < uint32_t>(offsetof(MovieInfo, name)) \
  }
const NamedText kMovieTexts[] = {
    NT(update_info),
    NT(title),
    NT(single_intro),
    NT(price),
    NT(url_poster),
    NT(url_poster_retina),
    NT(url_movie_detail),
    NT(url_comment),
    NT(director),
    NT(artist),
    NT(area),
    NT(url_action),
    NT(tags),
    NT(multi_episode_url),
    NT(related_movie_url),
    NT(version_info),
};
const FieldRule kMovieListFields[] = {
    F(E_MOVIE_LIST, "total_count", MDE_RECORD, S_INT, MovieList, total_count),
    F(E_MOVIE_LIST, "start_index", MDE_RECORD, S_INT, MovieList, start_index),
    F(E_MOVIE_LIST, "total_page", MDE_RECORD, S_INT, MovieList, total_page),
    F(E_MOVIE_LIST, "current_page", MDE_RECORD, S_INT, MovieList, current_page),
    F(E_MOVIE_LIST, "pic_mode", MDE_RECORD, S_INT, MovieList, pic_mode),
    F(E_MOVIE_LIST, "return_count", MDE_RECORD, S_RETURN, MovieList, end_index),
    F(E_URL_NEXT, nullptr, MDE_RECORD, S_TEXT, MovieList, url_next_movie_list),
    F(E_URL_PRIOR, nullptr, MDE_RECORD, S_TEXT, MovieList, url_prior_movie_list),
    F(E_MOVIE_INFO, "movie_id", MDE_MOVIE, S_INT, MovieInfo, movie_id),
    F(E_MOVIE_INFO, "movie_type", MDE_MOVIE, S_INT, MovieInfo, movie_type),
    F(E_MOVIE_INFO, "is_finished", MDE_MOVIE, S_INT, MovieInfo, is_finished),
    F(E_MOVIE_INFO, "action", MDE_MOVIE, S_INT, MovieInfo, action),
    F(E_PAY_TYPE, nullptr, MDE_MOVIE, S_INT, MovieInfo, pay_type),
    F(E_YEAR, nullptr, MDE_MOVIE, S_INT, MovieInfo, year),
    F(E_VERSION_TAG, nullptr, MDE_MOVIE, S_TEXT, MovieInfo, version_info),
    F(E_SHORT_INTRO, nullptr, MDE_MOVIE, S_LIST_INTRO, MovieInfo, intro),
    F(E_SCORE, nullptr, MDE_MOVIE, S_SCORE, MovieInfo, score),
};

// ---- detail (5): every field goes to the record itself
const ElemRule kDetailElems[] = {
    {"page", ANY, E_PAGE},
    {"episode_count", ANY, E_DETAIL_INT},
    {"year", ANY, E_DETAIL_INT},
    {"pay_type", ANY, E_DETAIL_INT},
    {"can_be_downloaded", ANY, E_DETAIL_INT},
    {"cp", ANY, E_DETAIL_INT},
    {"title", ANY, E_DETAIL_TEXT},
    {"update_info", ANY, E_DETAIL_TEXT},
    {"director", ANY, E_DETAIL_TEXT},
    {"artist", ANY, E_DETAIL_TEXT},
    {"area", ANY, E_DETAIL_TEXT},
    {"url_comment", ANY, E_DETAIL_TEXT},
    {"price", ANY, E_DETAIL_TEXT},
    {"url_poster", ANY, E_DETAIL_TEXT},
    {"url_poster_retina", ANY, E_DETAIL_TEXT},
    {"multi_episode_url", ANY, E_DETAIL_TEXT},
    {"related_movie_url", ANY, E_DETAIL_TEXT},
    {"tags", ANY, E_DETAIL_TEXT},
    {"single_intro", ANY, E_DETAIL_TEXT},
    {"version_info", ANY, E_DETAIL_TEXT},
    {"intro", ANY, E_INTRO},
    {"short_intro_len", ANY, E_SHORT_INTRO_LEN},
    {"score", ANY, E_SCORE},
    {"multi_episode_info", ANY, E_MULTI_EPISODE_INFO},
};
const NamedText kDetailInts[] = {NT(episode_count), NT(year), NT(pay_type), NT(can_be_downloaded),
                                 NT(cp)};
const FieldRule kDetailFields[] = {
    F(E_PAGE, "movie_id", MDE_RECORD, S_INT, MovieInfo, movie_id),
    F(E_PAGE, "movie_type", MDE_RECORD, S_INT, MovieInfo, movie_type),
    F(E_PAGE, "display_type", MDE_RECORD, S_INT, MovieInfo, display_type),
    F(E_PAGE, "is_finished", MDE_RECORD, S_INT, MovieInfo, is_finished),
    F(E_PAGE, "pic_mode", MDE_RECORD, S_INT, MovieInfo, pic_mode),
    F(E_INTRO, nullptr, MDE_RECORD, S_DETAIL_INTRO, MovieInfo, intro),
    F(E_SHORT_INTRO_LEN, nullptr, MDE_RECORD, S_INTRO_CUT, MovieInfo, short_intro_len),
    F(E_SCORE, nullptr, MDE_RECORD, S_SCORE, MovieInfo, score),
    F(E_MULTI_EPISODE_INFO, "per_return_count", MDE_RECORD, S_INT, MovieInfo, per_return_count),
};

// ---- episode list (6)
const ElemRule kEpisodeElems[] = {
    {"page", ANY, E_PAGE},
    {"multi_episodes", ANY, E_MULTI_EPISODES},
    {"episode_info", ANY, E_EPISODE_INFO},
    {"episode_title", ANY, E_EPISODE_TEXT},
    {"short_intro", ANY, E_EPISODE_TEXT},
    {"date", ANY, E_EPISODE_TEXT},
    {"url_episode_poster", ANY, E_EPISODE_TEXT},
    {"trailertime", ANY, E_TRAILERTIME},
    {"part_info", ANY, E_PART_INFO},
    {"url_play", ANY, E_URL_PLAY},
    {"url_download", ANY, E_URL_DOWNLOAD},
};
const FieldRule kEpisodeFields[] = {
    F(E_PAGE, "movie_id", MDE_RECORD, S_INT, MovieEpisodeList, movie_id),
    F(E_MULTI_EPISODES, "total_count", MDE_RECORD, S_INT, MovieEpisodeList, total_count),
    F(E_MULTI_EPISODES, "return_count", MDE_RECORD, S_INT, MovieEpisodeList, return_count),
    F(E_MULTI_EPISODES, "total_page", MDE_RECORD, S_INT, MovieEpisodeList, total_page),
    F(E_MULTI_EPISODES, "current_page", MDE_RECORD, S_INT, MovieEpisodeList, current_page),
    F(E_MULTI_EPISODES, "start_index", MDE_RECORD, S_EP_START, MovieEpisodeList, start_index),
    F(E_EPISODE_INFO, "episode_index", MDE_EPISODE, S_INT, MovieEpisode, episode_index),
    F(E_TRAILERTIME, nullptr, MDE_EPISODE, S_INT, MovieEpisode, trailertime),
    F(E_PART_INFO, "part_index", MDE_PART, S_INT, MoviePart, part_index),
};

// ---- comments (9)
const ElemRule kCommentElems[] = {
    {"page", ANY, E_PAGE},
    {"moive_reviews", ANY, E_REVIEWS},
    {"url_prior_movie_reviews", ANY, E_URL_PRIOR},
    {"url_next_movie_reviews", ANY, E_URL_NEXT},
    {"review_info", ANY, E_REVIEW_INFO},
    {"review_title", ANY, E_REVIEW_TEXT},
    {"review_content", ANY, E_REVIEW_TEXT},
    {"author", ANY, E_REVIEW_TEXT},
    {"date", ANY, E_REVIEW_TEXT},
    {"star", ANY, E_REVIEW_INT},
    {"recommend", ANY, E_REVIEW_INT},
};
const FieldRule kCommentFields[] = {
    F(E_PAGE, "movie_id", MDE_RECORD, S_INT, MovieCommentList, movie_id),
    F(E_REVIEWS, "total_count", MDE_RECORD, S_INT, MovieCommentList, total_count),
    F(E_REVIEWS, "start_index", MDE_RECORD, S_INT, MovieCommentList, start_index),
    F(E_REVIEWS, "total_page", MDE_RECORD, S_INT, MovieCommentList, total_page),
    F(E_REVIEWS, "current_page", MDE_RECORD, S_INT, MovieCommentList, current_page),
    F(E_REVIEWS, "return_count", MDE_RECORD, S_RETURN, MovieCommentList, end_index),
    F(E_URL_PRIOR, nullptr, MDE_RECORD, S_TEXT, MovieCommentList, url_prior_movie_reviews),
    F(E_URL_NEXT, nullptr, MDE_RECORD, S_TEXT, MovieCommentList, url_next_movie_reviews),
    F(E_REVIEW_INFO, "review_index", MDE_COMMENT, S_INT, MovieComment, review_index),
};

// ---- related films (10)
const ElemRule kRelatedElems[] = {
    {"page", ANY, E_PAGE},
    {"related_movies", ANY, E_RELATED_MOVIES},
    {"url_next_multi_parts", ANY, E_URL_NEXT},
    {"url_pre_multi_parts", ANY, E_URL_PRIOR},
    {"movie_info", ANY, E_MOVIE_INFO},
    {"title", E_MOVIE_INFO, E_RELATED_TEXT},
    {"title", ANY, E_IGNORE},
    {"single_intro", ANY, E_RELATED_TEXT},
    {"url_poster", ANY, E_RELATED_TEXT},
    {"url_poster_retina", ANY, E_RELATED_TEXT},
    {"url_movie_detail", ANY, E_RELATED_TEXT},
    {"score", ANY, E_RELATED_TEXT},
};
const FieldRule kRelatedFields[] = {
    F(E_PAGE, "movie_id", MDE_RECORD, S_INT, RelatedMovieList, movie_id),
    F(E_RELATED_MOVIES, "total_count", MDE_RECORD, S_INT, RelatedMovieList, total_count),
    F(E_RELATED_MOVIES, "start_index", MDE_RECORD, S_INT, RelatedMovieList, start_index),
    F(E_RELATED_MOVIES, "total_page", MDE_RECORD, S_INT, RelatedMovieList, total_page),
    F(E_RELATED_MOVIES, "current_page", MDE_RECORD, S_INT, RelatedMovieList, current_page),
    F(E_RELATED_MOVIES, "return_count", MDE_RECORD, S_RETURN, RelatedMovieList, end_index),
    F(E_URL_NEXT, nullptr, MDE_RECORD, S_TEXT, RelatedMovieList, url_next_multi_parts),
    F(E_URL_PRIOR, nullptr, MDE_RECORD, S_TEXT, RelatedMovieList, url_pre_multi_parts),
    F(E_MOVIE_INFO, "movie_id", MDE_RELATED, S_INT, RelatedMovie, movie_id),
};

// ---- search page (12)
const ElemRule kSearchPageElems[] = {
    {"url_query", ANY, E_URL_QUERY},
    {"type_info", ANY, E_TYPE_INFO},
    {"filter", ANY, E_FILTER},
    {"filter_text", ANY, E_FILTER_TEXT},
    {"sec_area", ANY, E_SEC_AREA},
    {"sec_title", ANY, E_SEC_TITLE},
    {"movie_info", ANY, E_MOVIE_INFO},
    {"title", ANY, E_SEARCH_TEXT},
    {"url_movie_detail", ANY, E_SEARCH_TEXT},
};
const FieldRule kSearchPageFields[] = {
    F(E_URL_QUERY, nullptr, MDE_RECORD, S_TEXT, SearchPageInfo, url_query),
    F(E_TYPE_INFO, "code", MDE_SEARCH_TYPE, S_TEXT, SearchType, code),
    F(E_TYPE_INFO, "url_value", MDE_SEARCH_TYPE, S_INT, SearchType, url_value),
    F(E_TYPE_INFO, nullptr, MDE_SEARCH_TYPE, S_TEXT, SearchType, name),
    F(E_FILTER, "value", MDE_SEARCH_FILTER, S_TEXT, SearchFilter, value),
    F(E_FILTER, "total_count", MDE_SEARCH_FILTER, S_INT, SearchFilter, total_count),
    F(E_FILTER, "start_index", MDE_SEARCH_FILTER, S_INT, SearchFilter, start_index),
    F(E_FILTER, "total_page", MDE_SEARCH_FILTER, S_INT, SearchFilter, total_page),
    F(E_FILTER, "current_page", MDE_SEARCH_FILTER, S_INT, SearchFilter, current_page),
    F(E_FILTER, "return_count", MDE_SEARCH_FILTER, S_RETURN, SearchFilter, end_index),
    F(E_FILTER_TEXT, nullptr, MDE_SEARCH_FILTER, S_TEXT, SearchFilter, filter_text),
    F(E_SEC_TITLE, nullptr, MDE_SECTION, S_TEXT, SearchSection, sec_title),
    F(E_MOVIE_INFO, "movie_id", MDE_SEARCH_MOVIE, S_INT, SearchMovie, movie_id),
    F(E_MOVIE_INFO, "movie_type", MDE_SEARCH_MOVIE, S_INT, SearchMovie, movie_type),
    F(E_MOVIE_INFO, "total_episode_num", MDE_SEARCH_MOVIE, S_INT, SearchMovie, total_episode_num),
};

// ---- search result (14)
const ElemRule kSearchResultElems[] = {
    {"query_result_movie_list", ANY, E_RESULT_LIST},
    {"recommend_movie_list", ANY, E_RECOMMEND_LIST_S},
    {"movie_info", ANY, E_MOVIE_INFO},
    {"title", ANY, E_MOVIE_TEXT},
    {"version_info", ANY, E_MOVIE_TEXT},
    {"single_intro", ANY, E_MOVIE_TEXT},
    {"url_poster", ANY, E_MOVIE_TEXT},
    {"url_poster_retina", ANY, E_MOVIE_TEXT},
    {"url_movie_detail", ANY, E_MOVIE_TEXT},
    {"url_comment", ANY, E_MOVIE_TEXT},
    {"price", ANY, E_MOVIE_TEXT},
    {"director", ANY, E_MOVIE_TEXT},
    {"artist", ANY, E_MOVIE_TEXT},
    {"area", ANY, E_MOVIE_TEXT},
    {"url_action", ANY, E_MOVIE_TEXT},
    {"pay_type", ANY, E_PAY_TYPE},
    {"year", ANY, E_YEAR},
    {"short_intro", ANY, E_SHORT_INTRO},
    {"score", ANY, E_SCORE},
};
#define LIST_ATTRS(elem, list)                                                     \
  F(elem, "total_count", MDE_RECORD, S_INT, SearchResult, list.total_count),       \
      F(elem, "start_index", MDE_RECORD, S_INT, SearchResult, list.start_index),   \
      F(elem, "total_page", MDE_RECORD, S_INT, SearchResult, list.total_page),     \
      F(elem, "current_page", MDE_RECORD, S_INT, SearchResult, list.current_page), \
      F(elem, "return_count", MDE_RECORD, S_RETURN, SearchResult, list.end_index)
const FieldRule kSearchResultFields[] = {
    LIST_ATTRS(E_RESULT_LIST, results),
    LIST_ATTRS(E_RECOMMEND_LIST_S, recommended),
    F(E_MOVIE_INFO, "movie_id", MDE_MOVIE, S_INT, MovieInfo, movie_id),
    F(E_MOVIE_INFO, "movie_type", MDE_MOVIE, S_INT, MovieInfo, movie_type),
    F(E_MOVIE_INFO, "action", MDE_MOVIE, S_INT, MovieInfo, action),
    F(E_MOVIE_INFO, "total_episode_num", MDE_MOVIE, S_INT, MovieInfo, episode_count),
    F(E_PAY_TYPE, nullptr, MDE_MOVIE, S_INT, MovieInfo, pay_type),
    F(E_YEAR, nullptr, MDE_MOVIE, S_INT, MovieInfo, year),
    F(E_SHORT_INTRO, nullptr, MDE_MOVIE, S_LIST_INTRO, MovieInfo, intro),
    F(E_SCORE, nullptr, MDE_MOVIE, S_SCORE, MovieInfo, score),
};

// ---- suggestions (13)
const ElemRule kSuggestionElems[] = {{"item", ANY, E_ITEM}, {"title", ANY, E_ITEM_TITLE}};
const FieldRule kSuggestionFields[] = {
    F(E_ITEM, "id", MDE_SUGGESTION, S_INT, SearchSuggestion, id),
    F(E_ITEM_TITLE, nullptr, MDE_SUGGESTION, S_TEXT, SearchSuggestion, title),
};

// ---- recommended apps (2)
const ElemRule kRmdAppElems[] = {
    {"ipadlumbra", ANY, E_RMD_ROOT},   {"page", ANY, E_RMD_PAGE},
    {"url_ex", ANY, E_IGNORE},         {"app_info", ANY, E_APP_INFO},
    {"title", ANY, E_APP_TEXT},        {"app_intro", ANY, E_APP_TEXT},
    {"app_scheme", ANY, E_APP_TEXT},   {"url_app_store", ANY, E_APP_TEXT},
    {"url_app_icon", ANY, E_APP_TEXT},
};
const FieldRule kRmdAppFields[] = {
    F(E_RMD_ROOT, "en_title", MDE_RECORD, S_TEXT, RmdAppFrame, en_title),
    F(E_RMD_ROOT, "cn_title", MDE_RECORD, S_TEXT, RmdAppFrame, cn_title),
    F(E_RMD_PAGE, "index", MDE_RMD_PAGE, S_INT, RmdAppPage, index),
    F(E_RMD_PAGE, "selected", MDE_RMD_PAGE, S_INT, RmdAppPage, selected),
    F(E_RMD_PAGE, "en_title", MDE_RMD_PAGE, S_TEXT, RmdAppPage, en_title),
    F(E_RMD_PAGE, "cn_title", MDE_RMD_PAGE, S_TEXT, RmdAppPage, cn_title),
    F(E_RMD_PAGE, "url", MDE_RMD_PAGE, S_TEXT, RmdAppPage, url),
    F(E_APP_INFO, "app_id", MDE_RMD_APP, S_INT, RmdApp, app_id),
};
const NamedText kAppTexts[] = {
    {"title", offsetof(RmdApp, title)},
    {"app_intro", offsetof(RmdApp, app_intro)},
    {"app_scheme", offsetof(RmdApp, app_scheme)},
    {"url_app_store", offsetof(RmdApp, url_app_store)},
    {"url_app_icon", offsetof(RmdApp, url_app_icon)},
};

// ---- home page frame (1); names arrive with "_ex" removed where that is allowed
const ElemRule kHomeElems[] = {
    {"big_poster_list", ANY, E_BIG_POSTER_LIST},
    {"big_poster_movie_info", ANY, E_BIG_POSTER},
    {"title", E_BIG_POSTER, E_HP_TITLE},
    {"title", E_REC_MOVIE, E_HP_TITLE},
    {"title", E_RANKING_MOVIE, E_HP_TITLE},
    {"title", ANY, E_IGNORE},
    {"short_intro", ANY, E_HP_SHORT_INTRO},
    {"single_intro", ANY, E_HP_SINGLE_INTRO},
    {"url_movie_detail", E_BIG_POSTER, E_HP_DETAIL_URL},
    {"url_movie_detail", E_REC_MOVIE, E_HP_DETAIL_URL},
    {"url_movie_detail", E_RANKING_MOVIE, E_HP_DETAIL_URL},
    {"url_movie_detail", ANY, E_IGNORE},
    {"version", E_BIG_POSTER, E_HP_VERSION},
    {"version", E_REC_MOVIE, E_HP_VERSION},
    {"version", E_RANKING_MOVIE, E_HP_VERSION},
    {"version", ANY, E_IGNORE},
    {"pay_type", E_REC_MOVIE, E_HP_PAY_TYPE},
    {"pay_type", ANY, E_IGNORE},
    {"score", E_REC_MOVIE, E_HP_SCORE},
    {"score", ANY, E_IGNORE},
    {"url_big_poster", ANY, E_HP_BIG_POSTER_TEXT},
    {"url_big_poster_retina", ANY, E_HP_BIG_POSTER_TEXT},
    {"url_movie_poster", E_BIG_POSTER, E_HP_MOVIE_POSTER},
    {"url_movie_poster", E_RANKING_MOVIE, E_HP_MOVIE_POSTER},
    {"url_movie_poster", ANY, E_IGNORE},
    {"url_movie_poster_retina", E_BIG_POSTER, E_HP_MOVIE_POSTER_RETINA},
    {"url_movie_poster_retina", ANY, E_IGNORE},
    {"url_poster", ANY, E_HP_POSTER},
    {"url_poster_retina", ANY, E_HP_POSTER},
    {"recommend_info", ANY, E_RECOMMEND_INFO},
    {"recommend_title", ANY, E_RECOMMEND_TITLE},
    {"url", E_RECOMMEND_INFO, E_HP_URL_RECOMMEND},
    {"url", E_RANKING_LIST, E_HP_URL_RANKING},
    {"url", ANY, E_IGNORE},
    {"recommend_movie_info", ANY, E_REC_MOVIE},
    {"ranking_movie_info", ANY, E_RANKING_MOVIE},
    {"recommend_list", ANY, E_RECOMMEND_LIST},
    {"ranking_list", ANY, E_RANKING_LIST},
};
const FieldRule kHomeFields[] = {
    F(E_BIG_POSTER_LIST, "total_count", MDE_RECORD, S_INT, HomePageFrame, total_count),
    F(E_BIG_POSTER_LIST, "total_count_ex", MDE_RECORD, S_INT, HomePageFrame, total_count_ex),
    F(E_BIG_POSTER, "rmd_index", MDE_BIG_POSTER, S_INT, HomePageMovie, rmd_index),
    F(E_BIG_POSTER, "movie_id", MDE_BIG_POSTER, S_INT, HomePageMovie, movie_id),
    F(E_BIG_POSTER, "movie_type", MDE_BIG_POSTER, S_INT, HomePageMovie, movie_type),
    F(E_HP_SHORT_INTRO, nullptr, MDE_BIG_POSTER, S_TEXT, HomePageMovie, intro),
    F(E_HP_SINGLE_INTRO, nullptr, MDE_REC_MOVIE, S_TEXT, HomePageMovie, intro),
    F(E_HP_PAY_TYPE, nullptr, MDE_REC_MOVIE, S_INT, HomePageMovie, pay_type),
    F(E_HP_SCORE, nullptr, MDE_REC_MOVIE, S_TEXT, HomePageMovie, score),
    F(E_HP_MOVIE_POSTER_RETINA, nullptr, MDE_BIG_POSTER, S_TEXT, HomePageMovie,
      url_movie_poster_retina),
    F(E_RECOMMEND_INFO, "index", MDE_RECOMMEND, S_INT, HomePageRecommend, index),
    F(E_RECOMMEND_INFO, "action", MDE_RECOMMEND, S_INT, HomePageRecommend, action),
    F(E_RECOMMEND_INFO, "selected", MDE_RECOMMEND, S_INT, HomePageRecommend, selected),
    F(E_RECOMMEND_TITLE, nullptr, MDE_RECOMMEND, S_TEXT, HomePageRecommend, recommend_title),
    F(E_HP_URL_RECOMMEND, "action", MDE_RECOMMEND, S_INT, HomePageRecommend, action),
    F(E_HP_URL_RECOMMEND, "ch_title", MDE_RECOMMEND, S_TEXT, HomePageRecommend, ch_title),
    F(E_HP_URL_RECOMMEND, "en_title", MDE_RECOMMEND, S_TEXT, HomePageRecommend, en_title),
    F(E_HP_URL_RECOMMEND, nullptr, MDE_RECOMMEND, S_TEXT, HomePageRecommend, url),
    F(E_HP_URL_RANKING, "action", MDE_RECORD, S_INT, HomePageFrame, action),
    F(E_HP_URL_RANKING, "ch_title", MDE_RECORD, S_TEXT, HomePageFrame, ch_title),
    F(E_HP_URL_RANKING, "en_title", MDE_RECORD, S_TEXT, HomePageFrame, en_title),
    F(E_HP_URL_RANKING, nullptr, MDE_RECORD, S_TEXT, HomePageFrame, url),
    F(E_REC_MOVIE, "movie_id", MDE_REC_MOVIE, S_INT, HomePageMovie, movie_id),
    F(E_REC_MOVIE, "movie_type", MDE_REC_MOVIE, S_INT, HomePageMovie, movie_type),
    F(E_RANKING_MOVIE, "movie_id", MDE_RANKING, S_INT, HomePageRankingMovie, movie_id),
};

// ---- ads (16, 17, 18) and the loading-screen report (19)
const ElemRule kVideoAdElems[] = {
    {"ads", ANY, E_ADS},
    {"ad_info", ANY, E_AD_INFO},
    {"ad_play_url", ANY, E_AD_TEXT},
    {"ad_click_tj_url", ANY, E_AD_TEXT},
    {"ad_other_tj_url", ANY, E_AD_TEXT},
};
const FieldRule kVideoAdFields[] = {
    F(E_ADS, "total_len", MDE_RECORD, S_INT, VideoAds, total_len),
    F(E_ADS, "play_len", MDE_RECORD, S_INT, VideoAds, play_len),
    F(E_AD_INFO, "index", MDE_VIDEO_AD, S_INT, VideoAdInfo, index),
    F(E_AD_INFO, "ad_id", MDE_VIDEO_AD, S_INT, VideoAdInfo, ad_id),
    F(E_AD_INFO, "ad_len", MDE_VIDEO_AD, S_INT, VideoAdInfo, ad_len),
};
const NamedText kVideoAdTexts[] = {
    {"ad_play_url", offsetof(VideoAdInfo, ad_play_url)},
    {"ad_click_tj_url", offsetof(VideoAdInfo, ad_click_tj_url)},
    {"ad_other_tj_url", offsetof(VideoAdInfo, ad_other_tj_url)},
};

const ElemRule kHomeAdElems[] = {
    {"ads", ANY, E_ADS},
    {"rmd_ads", ANY, E_RMD_ADS},
    {"ad_info", ANY, E_AD_INFO},
    {"rmd_ad_info", ANY, E_RMD_AD_INFO},
    {"ad_url", ANY, E_AD_URL},
    {"rmd_ad_url", ANY, E_AD_URL},
    {"title", ANY, E_AD_TEXT},
    {"rmd_title", ANY, E_AD_TEXT},
    {"short_intro", ANY, E_AD_TEXT},
    {"rmd_short_intro", ANY, E_AD_TEXT},
    {"url_big_poster", ANY, E_AD_TEXT},
    {"rmd_url_poster", ANY, E_AD_TEXT},
    {"url_big_poster_retina", ANY, E_AD_TEXT},
    {"rmd_url_poster_retina", ANY, E_AD_TEXT},
    {"ad_click_tj_url", ANY, E_AD_TEXT},
    {"rmd_ad_click_tj_url", ANY, E_AD_TEXT},
    {"ad_other_tj_url", ANY, E_AD_TEXT},
    {"rmd_ad_other_tj_url", ANY, E_AD_TEXT},
    {"ad_other_tj_click_url", ANY, E_AD_TEXT},
    {"rmd_ad_other_tj_click_url", ANY, E_AD_TEXT},
};
const FieldRule kHomeAdFields[] = {
    F(E_ADS, "count", MDE_RECORD, S_INT, HomePageAds, count),
    F(E_RMD_ADS, "count", MDE_RECORD, S_INT, HomePageAds, rmd_count),
    F(E_AD_INFO, "rmd_index", MDE_AD, S_INT, AdInfo, first),
    F(E_AD_INFO, "index", MDE_AD, S_INT, AdInfo, second),
    F(E_AD_INFO, "ad_id", MDE_AD, S_INT, AdInfo, third),
    F(E_AD_INFO, "ad_pos", MDE_AD, S_INT, AdInfo, ad_pos),
    F(E_RMD_AD_INFO, "index", MDE_RMD_AD, S_INT, AdInfo, first),
    F(E_RMD_AD_INFO, "ad_id", MDE_RMD_AD, S_INT, AdInfo, second),
    F(E_RMD_AD_INFO, "ad_page", MDE_RMD_AD, S_INT, AdInfo, third),
    F(E_RMD_AD_INFO, "ad_pos", MDE_RMD_AD, S_INT, AdInfo, ad_pos),
};
const NamedText kAdTexts[] = {
    {"title", offsetof(AdInfo, title)},
    {"short_intro", offsetof(AdInfo, short_intro)},
    {"url_big_poster", offsetof(AdInfo, url_big_poster)},
    {"url_poster", offsetof(AdInfo, url_big_poster)},
    {"url_big_poster_retina", offsetof(AdInfo, url_big_poster_retina)},
    {"url_poster_retina", offsetof(AdInfo, url_big_poster_retina)},
    {"ad_click_tj_url", offsetof(AdInfo, ad_click_tj_url)},
    {"ad_other_tj_url", offsetof(AdInfo, ad_other_tj_url)},
    {"ad_other_tj_click_url", offsetof(AdInfo, ad_other_tj_click_url)},
};

const ElemRule kInvalidAdElems[] = {{"ads", ANY, E_ADS}, {"ad_info", ANY, E_AD_INFO}};
const FieldRule kInvalidAdFields[] = {
    F(E_ADS, "count", MDE_RECORD, S_INT, InvalidAds, count),
    F(E_AD_INFO, "index", MDE_INVALID_AD, S_INT, InvalidAd, index),
    F(E_AD_INFO, "ad_id", MDE_INVALID_AD, S_INT, InvalidAd, ad_id),
};

const ElemRule kReportElems[] = {{"ad_other_tj_url", ANY, E_REPORT_URL}};

// ---- tab filters (3): handled in code
const ElemRule kQueryFrameElems[] = {
    {"order", ANY, E_ORDER},
    {"field", E_ORDER, E_ORDER_FIELD},
    {"filter", ANY, E_QF_FILTER},
    {"field", E_QF_FILTER, E_FILTER_FIELD},
    {"field", ANY, E_IGNORE},
    {"filter_text", ANY, E_QF_FILTER_TEXT},
    {"filter_text_en", ANY, E_QF_FILTER_TEXT_EN},
    {"filter_item_count", ANY, E_FILTER_ITEM_COUNT},
    {"text", ANY, E_QF_TEXT},
    {"url_query", ANY, E_QF_URL_QUERY},
};

#define DOC(elems, fields)                                                              \
  Document {                                                                            \
    elems, sizeof(elems) / sizeof(elems[0]), fields, sizeof(fields) / sizeof(fields[0]) \
  }
#define DOC_NO_FIELDS(elems)                            \
  Document {                                            \
    elems, sizeof(elems) / sizeof(elems[0]), nullptr, 0 \
  }

const Document kMainFrameDoc = DOC(kMainFrameElems, kMainFrameFields);
const Document kMovieListDoc = DOC(kMovieListElems, kMovieListFields);
const Document kDetailDoc = DOC(kDetailElems, kDetailFields);
const Document kEpisodeDoc = DOC(kEpisodeElems, kEpisodeFields);
const Document kCommentDoc = DOC(kCommentElems, kCommentFields);
const Document kRelatedDoc = DOC(kRelatedElems, kRelatedFields);
const Document kSearchPageDoc = DOC(kSearchPageElems, kSearchPageFields);
const Document kSearchResultDoc = DOC(kSearchResultElems, kSearchResultFields);
const Document kSuggestionDoc = DOC(kSuggestionElems, kSuggestionFields);
const Document kRmdAppDoc = DOC(kRmdAppElems, kRmdAppFields);
const Document kHomeDoc = DOC(kHomeElems, kHomeFields);
const Document kVideoAdDoc = DOC(kVideoAdElems, kVideoAdFields);
const Document kHomeAdDoc = DOC(kHomeAdElems, kHomeAdFields);
const Document kInvalidAdDoc = DOC(kInvalidAdElems, kInvalidAdFields);
const Document kReportDoc = DOC_NO_FIELDS(kReportElems);
const Document kQueryFrameDoc = DOC_NO_FIELDS(kQueryFrameElems);

const Document *document_of(int32_t type) {
  switch (type) {
    case MOVIE_DATA_MAIN_FRAME:
      return &kMainFrameDoc;
    case MOVIE_DATA_HOME_PAGE_FRAME:
      return &kHomeDoc;
    case MOVIE_DATA_RMD_APP:
      return &kRmdAppDoc;
    case MOVIE_DATA_QUERY_FRAME:
      return &kQueryFrameDoc;
    case MOVIE_DATA_MOVIE_LIST:
      return &kMovieListDoc;
    case MOVIE_DATA_DETAIL:
      return &kDetailDoc;
    case MOVIE_DATA_EPISODE_LIST:
      return &kEpisodeDoc;
    case MOVIE_DATA_COMMENTS:
      return &kCommentDoc;
    case MOVIE_DATA_RELATED:
      return &kRelatedDoc;
    case MOVIE_DATA_SEARCH_PAGE:
      return &kSearchPageDoc;
    case MOVIE_DATA_SUGGESTIONS:
      return &kSuggestionDoc;
    case MOVIE_DATA_SEARCH_RESULT:
      return &kSearchResultDoc;
    case MOVIE_DATA_VIDEO_ADS:
      return &kVideoAdDoc;
    case MOVIE_DATA_HOME_PAGE_ADS:
      return &kHomeAdDoc;
    case MOVIE_DATA_INVALID_ADS:
      return &kInvalidAdDoc;
    case MOVIE_DATA_LOADING_REPORT:
      return &kReportDoc;
    default:
      return nullptr;
  }
}

}  // namespace

namespace {

#define NTS(type, name)                                  \
  NamedText {                                            \
#name, static_cast < uint32_t>(offsetof(type, name)) \
  }
const NamedText kEpisodeTexts[] = {NTS(MovieEpisode, episode_title), NTS(MovieEpisode, short_intro),
                                   NTS(MovieEpisode, date), NTS(MovieEpisode, url_episode_poster)};
const NamedText kReviewTexts[] = {NTS(MovieComment, review_title),
                                  NTS(MovieComment, review_content), NTS(MovieComment, author),
                                  NTS(MovieComment, date)};
const NamedText kReviewInts[] = {NTS(MovieComment, star), NTS(MovieComment, recommend)};
const NamedText kRelatedTexts[] = {NTS(RelatedMovie, title),
                                   NTS(RelatedMovie, single_intro),
                                   NTS(RelatedMovie, url_poster),
                                   NTS(RelatedMovie, url_poster_retina),
                                   NTS(RelatedMovie, url_movie_detail),
                                   NTS(RelatedMovie, score)};
const NamedText kSearchMovieTexts[] = {NTS(SearchMovie, title), NTS(SearchMovie, url_movie_detail)};
const NamedText kBigPosterTexts[] = {NTS(HomePageMovie, url_big_poster),
                                     NTS(HomePageMovie, url_big_poster_retina)};
const NamedText kRecPosterTexts[] = {
    {"url_poster", offsetof(HomePageMovie, url_movie_poster)},
    {"url_poster_retina", offsetof(HomePageMovie, url_movie_poster_retina)}};

struct NamedTable {
  const NamedText *texts;
  size_t count;
  Kind kind;
  Store store;
};
#define NTAB(t, kind, store)                 \
  NamedTable {                               \
    t, sizeof(t) / sizeof(t[0]), kind, store \
  }

// The table that names the field of an element read by name, for this document.
NamedTable named_table(int32_t type, int16_t id) {
  switch (id) {
    case E_MOVIE_TEXT:
      return NTAB(kMovieTexts, MDE_MOVIE, S_TEXT);
    case E_DETAIL_TEXT:
      return NTAB(kMovieTexts, MDE_RECORD, S_TEXT);
    case E_DETAIL_INT:
      return NTAB(kDetailInts, MDE_RECORD, S_INT);
    case E_EPISODE_TEXT:
      return NTAB(kEpisodeTexts, MDE_EPISODE, S_TEXT);
    case E_REVIEW_TEXT:
      return NTAB(kReviewTexts, MDE_COMMENT, S_TEXT);
    case E_REVIEW_INT:
      return NTAB(kReviewInts, MDE_COMMENT, S_INT);
    case E_RELATED_TEXT:
      return NTAB(kRelatedTexts, MDE_RELATED, S_TEXT);
    case E_SEARCH_TEXT:
      return NTAB(kSearchMovieTexts, MDE_SEARCH_MOVIE, S_TEXT);
    case E_APP_TEXT:
      return NTAB(kAppTexts, MDE_RMD_APP, S_TEXT);
    case E_HP_BIG_POSTER_TEXT:
      return NTAB(kBigPosterTexts, MDE_BIG_POSTER, S_TEXT);
    case E_HP_POSTER:
      return NTAB(kRecPosterTexts, MDE_REC_MOVIE, S_TEXT);
    case E_AD_TEXT:
      if (type == MOVIE_DATA_VIDEO_ADS) return NTAB(kVideoAdTexts, MDE_VIDEO_AD, S_TEXT);
      return NTAB(kAdTexts, MDE_NONE, S_TEXT);  // whichever ad is open
    default:
      return NamedTable{nullptr, 0, MDE_NONE, S_TEXT};
  }
}

bool starts_entry(int16_t id);
bool ends_entry(int16_t id);

// Bits of the context word telling that the element's start or end opens, closes or moves on
// something (starts_entry, ends_entry), so that the handlers of the many elements that only
// hold a text pass them by with one test.
constexpr uintptr_t kStartsEntry = uintptr_t{1} << 40;
constexpr uintptr_t kEndsEntry = uintptr_t{1} << 41;

// The context word of an element: its id, the index + 1 of its named field, the kind of the
// entry it belongs to when that depends on its parent, the index + 1 of its rule, and the bits
// above.
static_assert(sizeof(uintptr_t) == 8, "the context word holds the rule above its first 32 bits");
uintptr_t make_context(int16_t id, int32_t named, Kind parent_kind, int32_t rule) {
  return static_cast<uintptr_t>(static_cast<uint16_t>(id)) |
         (static_cast<uintptr_t>(named + 1) << 16) |
         (static_cast<uintptr_t>(static_cast<uint8_t>(parent_kind)) << 24) |
         (static_cast<uintptr_t>(rule + 1) << 32);
}
uintptr_t entry_bits(int16_t id) {
  return (starts_entry(id) ? kStartsEntry : 0) | (ends_entry(id) ? kEndsEntry : 0);
}
int16_t context_id(uintptr_t c) {
  return static_cast<int16_t>(c & 0xFFFF);
}
int32_t context_named(uintptr_t c) {
  return static_cast<int32_t>((c >> 16) & 0xFF) - 1;
}
Kind context_kind(uintptr_t c) {
  return static_cast<Kind>((c >> 24) & 0xFF);
}
int32_t context_rule(uintptr_t c) {
  return static_cast<int32_t>((c >> 32) & 0xFF) - 1;
}

// Elements whose text on_value stores by code of its own rather than through their rules.
bool value_stored_by_code(int16_t id) {
  switch (id) {
    case E_IGNORE:
    case E_DENIED:
    case E_REPORT_URL:
    case E_URL_PLAY:
    case E_URL_DOWNLOAD:
    case E_HP_TITLE:
    case E_HP_DETAIL_URL:
    case E_HP_VERSION:
    case E_HP_MOVIE_POSTER:
    case E_AD_URL:
      return true;
    default:
      return false;
  }
}

// ---- the rules indexed

// Whether two element or attribute names are equal. Inline, as the names are short and most
// pairs differ within their first bytes, where a library call costs more than the compare.
inline bool same_name(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// A document's rules indexed for the handlers, so that an element costs one hash of its name
// and a field one short chain: its element rules by name (several rules of one name, told
// apart by their parents, in table order), the field of each rule in its named table, and its
// field rules by element.
constexpr size_t kMaxElemRules =
    std::max({std::size(kMainFrameElems), std::size(kMovieListElems), std::size(kDetailElems),
              std::size(kEpisodeElems), std::size(kCommentElems), std::size(kRelatedElems),
              std::size(kSearchPageElems), std::size(kSearchResultElems),
              std::size(kSuggestionElems), std::size(kRmdAppElems), std::size(kHomeElems),
              std::size(kVideoAdElems), std::size(kHomeAdElems), std::size(kInvalidAdElems),
              std::size(kReportElems), std::size(kQueryFrameElems)});
constexpr size_t kMaxFieldRules =
    std::max({std::size(kMainFrameFields), std::size(kMovieListFields), std::size(kDetailFields),
              std::size(kEpisodeFields), std::size(kCommentFields), std::size(kRelatedFields),
              std::size(kSearchPageFields), std::size(kSearchResultFields),
              std::size(kSuggestionFields), std::size(kRmdAppFields), std::size(kHomeFields),
              std::size(kVideoAdFields), std::size(kHomeAdFields), std::size(kInvalidAdFields)});
// A power of two, at least twice the most rules, so that probes stay short.
constexpr size_t kNameSlots = 128;
static_assert(2 * kMaxElemRules <= kNameSlots && kMaxFieldRules < INT16_MAX && kMaxElemRules < 255);
static_assert(kMaxFieldRules <= kFieldRuleKeys,
              "a parse's next_attr has a key for each field rule");

// Where an element's text goes when one rule decides it for every element of that rule.
struct TextField {
  uint32_t offset;
  Kind kind;  // MDE_NONE: the text is not stored this way
  Store store;
};

// The same carried in the context word's top bits, so that an element's text finds its field
// without going back to the index: set, offset, kind and store. Fields too far into their record
// for the offset's bits are found through the index.
constexpr int kFieldOffsetShift = 42;
constexpr uint32_t kFieldOffsetLimit = 1u << 12;
constexpr int kFieldKindShift = 54;
constexpr int kFieldStoreShift = 59;
constexpr uintptr_t kHasTextField = uintptr_t{1} << 63;
static_assert(MDE_INVALID_AD < 32 && S_INTRO_CUT < 16, "a field's kind and store fit their bits");

uintptr_t text_field_bits(const TextField &field) {
  if (field.kind == MDE_NONE || field.offset >= kFieldOffsetLimit) return 0;
  return kHasTextField | (static_cast<uintptr_t>(field.offset) << kFieldOffsetShift) |
         (static_cast<uintptr_t>(static_cast<uint8_t>(field.kind)) << kFieldKindShift) |
         (static_cast<uintptr_t>(field.store) << kFieldStoreShift);
}
inline TextField text_field_of(uintptr_t context) {
  return TextField{static_cast<uint32_t>((context >> kFieldOffsetShift) & (kFieldOffsetLimit - 1)),
                   static_cast<Kind>((context >> kFieldKindShift) & 0x1F),
                   static_cast<Store>((context >> kFieldStoreShift) & 0xF)};
}

struct DocIndex {
  int16_t by_name[kNameSlots];            // the first rule of a name, -1 for a free slot
  int16_t next_same_name[kMaxElemRules];  // the next rule of the same name, or -1
  int16_t named[kMaxElemRules];           // the rule's field in its named table, or -1
  uint16_t name_length[kMaxElemRules];    // the length of the rule's name
  int16_t first_field[E_COUNT];           // the first field rule of an element, or -1
  int16_t next_field[kMaxFieldRules];     // the next field rule of the same element, or -1
  TextField text_field[kMaxElemRules];    // where the rule's element's text goes, if fixed
  uintptr_t context_of[kMaxElemRules];    // the rule's context word, without the entry kind
  const char *rule_name[kMaxElemRules];   // the rule's name
  // Whether the rule is the only one of its name and fits under any parent: an element it names
  // takes its context word whatever its parent, with no further look at the rules.
  bool sole[kMaxElemRules];
  // Whether an element the rule names, once predicted, is kept at once (CatalogueSink::start):
  // the rule is sole, opens nothing, and names are read as they stand (not on the home page).
  bool kept_at_once[kMaxElemRules];
  uint16_t attr_length[kMaxFieldRules];   // the length of the field rule's attribute name
};

// A hash of a name of len bytes from its length and three of its bytes: the names of a document
// differ there (a shared prefix is common, so the last and middle bytes count), and what
// collides is told apart by comparing the names.
inline uint32_t name_hash(const char *name, size_t len) {
  if (len == 0) return 0;
  return static_cast<uint32_t>(len) * 73u + static_cast<uint8_t>(name[0]) * 31u +
         static_cast<uint8_t>(name[len - 1]) * 7u + static_cast<uint8_t>(name[len / 2]);
}

// Whether len bytes at a and b are equal: up to 16 in two overlapping word compares, inline, as
// element names are short and a library call costs more than the compare.
inline bool same_bytes(const char *a, const char *b, size_t len) {
  auto word = [](const char *at) {
    uint64_t w;
    std::memcpy(&w, at, sizeof(w));
    return w;
  };
  auto half = [](const char *at) {
    uint32_t w;
    std::memcpy(&w, at, sizeof(w));
    return w;
  };
  // Up to 16 bytes, as nearly every name, in two compares joined without a branch between them.
  if (len >= 8 && len <= 16)
    return ((word(a) ^ word(b)) | (word(a + len - 8) ^ word(b + len - 8))) == 0;
  if (len > 16) {
    for (size_t i = 0; i + 8 < len; i += 8)
      if (word(a + i) != word(b + i)) return false;
    return word(a + len - 8) == word(b + len - 8);
  }
  if (len >= 4) return ((half(a) ^ half(b)) | (half(a + len - 4) ^ half(b + len - 4))) == 0;
  for (size_t i = 0; i < len; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The first rule of the document named `name` (len bytes), or -1. Names are told apart by their
// lengths first, and equal lengths by one comparison of the bytes.
inline int32_t first_rule_named(const Document *doc, const DocIndex *index, const char *name,
                                size_t len) {
  for (uint32_t i = name_hash(name, len) & (kNameSlots - 1);; i = (i + 1) & (kNameSlots - 1)) {
    const int32_t r = index->by_name[i];
    if (r < 0 || (index->name_length[r] == len && same_bytes(doc->elems[r].name, name, len)))
      return r;
  }
}

void build_index(int32_t type, const Document *doc, DocIndex *index) {
  std::fill(std::begin(index->by_name), std::end(index->by_name), int16_t{-1});
  std::fill(std::begin(index->first_field), std::end(index->first_field), int16_t{-1});
  for (size_t r = 0; r < doc->elem_count; ++r) {
    const ElemRule &rule = doc->elems[r];
    index->next_same_name[r] = -1;
    const size_t len = std::strlen(rule.name);
    index->name_length[r] = static_cast<uint16_t>(len);
    const int32_t first = first_rule_named(doc, index, rule.name, len);
    if (first < 0) {
      uint32_t i = name_hash(rule.name, len) & (kNameSlots - 1);
      while (index->by_name[i] >= 0) i = (i + 1) & (kNameSlots - 1);
      index->by_name[i] = static_cast<int16_t>(r);
    } else {
      int32_t last = first;
      while (index->next_same_name[last] >= 0) last = index->next_same_name[last];
      index->next_same_name[last] = static_cast<int16_t>(r);
    }
    // Home-page ads name their promoted ads' texts with "rmd_" in front.
    const char *field_name = rule.name;
    if (type == MOVIE_DATA_HOME_PAGE_ADS && std::strncmp(field_name, "rmd_", 4) == 0)
      field_name += 4;
    index->named[r] = -1;
    const NamedTable table = named_table(type, rule.id);
    for (size_t i = 0; i < table.count; ++i)
      if (same_name(table.texts[i].name, field_name)) index->named[r] = static_cast<int16_t>(i);
  }
  for (size_t f = doc->field_count; f-- > 0;) {
    const int16_t elem = doc->fields[f].elem;
    const char *attr = doc->fields[f].attr;
    index->attr_length[f] = static_cast<uint16_t>(attr != nullptr ? std::strlen(attr) : 0);
    index->next_field[f] = index->first_field[elem];
    index->first_field[elem] = static_cast<int16_t>(f);
  }
  for (size_t r = 0; r < doc->elem_count; ++r) {
    index->rule_name[r] = doc->elems[r].name;
    index->sole[r] = doc->elems[r].parent == ANY && index->next_same_name[r] < 0 &&
                     first_rule_named(doc, index, doc->elems[r].name, index->name_length[r]) ==
                         static_cast<int32_t>(r);
  }
  for (size_t r = 0; r < doc->elem_count; ++r)
    index->context_of[r] = make_context(doc->elems[r].id, index->named[r], MDE_NONE,
                                        static_cast<int32_t>(r)) |
                           entry_bits(doc->elems[r].id);
  // Each rule's text field, as on_value would find it: the rule's named field, else the first
  // field rule of its element that takes the text. None for the elements stored by code, the
  // tab filters' and the texts of whichever ad is open.
  for (size_t r = 0; r < doc->elem_count; ++r) {
    TextField &field = index->text_field[r];
    field = TextField{0, MDE_NONE, S_TEXT};
    const int16_t id = doc->elems[r].id;
    if (type == MOVIE_DATA_QUERY_FRAME || value_stored_by_code(id)) continue;
    if (index->named[r] >= 0) {
      const NamedTable table = named_table(type, id);
      if (table.kind != MDE_NONE)
        field = TextField{table.texts[index->named[r]].offset, table.kind, table.store};
      continue;
    }
    for (int32_t f = index->first_field[id]; f >= 0; f = index->next_field[f]) {
      const FieldRule &rule = doc->fields[f];
      if (rule.attr == nullptr) {
        field = TextField{rule.offset, rule.kind, rule.store};
        break;
      }
    }
  }
  for (size_t r = 0; r < doc->elem_count; ++r) {
    index->context_of[r] |= text_field_bits(index->text_field[r]);
    index->kept_at_once[r] = index->sole[r] && (index->context_of[r] & kStartsEntry) == 0 &&
                             type != MOVIE_DATA_HOME_PAGE_FRAME;
  }
}

// Every document kind's index, built once.
const DocIndex *index_of(int32_t type) {
  static const struct Indexes {
    DocIndex of[MOVIE_DATA_LOADING_REPORT + 1];
    Indexes() {
      for (int32_t t = 0; t <= MOVIE_DATA_LOADING_REPORT; ++t)
        if (const Document *doc = document_of(t)) build_index(t, doc, &of[t]);
    }
  } kIndexes;
  return type >= 0 && type <= MOVIE_DATA_LOADING_REPORT ? &kIndexes.of[type] : nullptr;
}

void fail(Parse *p) {
  if (p->status == 0) p->status = MOVIE_DATA_PARSE_FAILED;
}

// A text's length that is not known yet: the text is measured where it is needed.
constexpr size_t kMeasure = SIZE_MAX;

// Stores the text (of `length` bytes, or measured) as the string's value (see
// vstring_construct_from_cstr; a text longer than VSTRING_MAX_LEN empties it). The stored
// length, or -1 when memory is short.
// stage_slot is the stage's slot whose entry holds the string, or -1 when no staged entry does.
int32_t set_text_at(Parse *p, int32_t stage_slot, vstring *str, const char *text, size_t length) {
  const size_t len = length != kMeasure ? length : std::strlen(text);
  const int32_t slot = stage_slot;
  if (slot >= 0) {
    const int32_t stored = entry_stage_set_text(&p->stage, slot, str, text, len);
    if (stored < 0) fail(p);
    return stored;
  }
  const uint32_t n = len > VSTRING_MAX_LEN ? VSTRING_MAX_LEN + 1 : static_cast<uint32_t>(len);
  if (vstring_construct_from_cstr(str, text, n) != 0) {
    fail(p);
    return -1;
  }
  return static_cast<int32_t>(vstring_len(str));
}

// The same for a string anywhere: in a staged entry or not.
int32_t set_text(Parse *p, vstring *str, const char *text, size_t length = kMeasure) {
  return set_text_at(p, entry_stage_slot_of(&p->stage, str), str, text, length);
}

// A plain number of len bytes (its terminator may be missing): an optional minus sign and one to
// nine digits; false for anything else, which qv_atoi reads.
inline bool plain_int(const char *text, size_t len, int32_t *out) {
  const bool negative = len > 0 && text[0] == '-';
  const size_t first = negative ? 1 : 0;
  if (len <= first || len - first > 9) return false;
  int32_t value = 0;
  for (size_t i = first; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = negative ? -value : value;
  return true;
}

// qv_atoi, without the library calls for the plain numbers that make up nearly every value: an
// optional minus sign and one to nine digits, read as the text is scanned for its end.
int32_t to_int(const char *text) {
  const char *at = text[0] == '-' ? text + 1 : text;
  int32_t value = 0;
  for (int32_t i = 0; i < 9 && at[i] >= '0' && at[i] <= '9'; ++i) {
    value = value * 10 + (at[i] - '0');
    if (at[i + 1] == '\0') return text[0] == '-' ? -value : value;
  }
  return qv_atoi(text);
}

int32_t add_wrapped(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

void *entry_of(Parse *p, Kind kind) {
  if (kind == MDE_RECORD) return p->record;
  for (int i = 0; i < 3; ++i)
    if (p->slot[i] != nullptr && p->slot_kind[i] == kind) return p->slot[i];
  return nullptr;
}

// The slot of the open entry of the kind, or -1 (also for the record itself).
inline int32_t slot_of_kind(const Parse *p, Kind kind) {
  return p->slot_with_kind[kind];
}

// Finds slot_with_kind[kind] again after a slot of that kind opened or closed.
void update_slot_with_kind(Parse *p, Kind kind) {
  if (kind == MDE_NONE || kind == MDE_RECORD) return;
  int8_t found = -1;
  for (int8_t i = 0; i < 3 && found < 0; ++i)
    if (p->slot[i] != nullptr && p->slot_kind[i] == kind) found = i;
  p->slot_with_kind[kind] = found;
}

// The normalised score of a score of one to three digits, as most are (see
// _movie_data_xml_format_score_str): its value up to 9 with ".0", or "10" above; false for any
// other text.
inline bool whole_score(const char *text, size_t len, char out[4]) {
  if (len == 0 || len > 3) return false;
  int32_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + (text[i] - '0');
  }
  if (n > 9) {
    std::memcpy(out, "10", 3);
  } else {
    out[0] = static_cast<char>('0' + n);
    out[1] = '.';
    out[2] = '0';
    out[3] = '\0';
  }
  return true;
}

// The normalised score of a score text of len bytes (its terminator may be missing); false when
// the text is too long to be a score.
bool format_score(const char *text, size_t len, char out[4]) {
  if (whole_score(text, len, out)) return true;
  char value[8];
  if (len >= sizeof(value)) return false;
  std::memcpy(value, text, len);
  value[len] = '\0';
  _movie_data_xml_format_score_str(value, out);
  return true;
}

// A film's intro, with the film's id and, for a list's film, the intro's length.
void store_intro(Parse *p, int32_t stage_slot, MovieInfo *movie, const char *text, size_t length,
                 bool list) {
  const int32_t stored = set_text_at(p, stage_slot, &movie->intro, text, length);
  if (stored < 0) return;
  movie->intro_movie_id = movie->movie_id;
  movie->short_intro_len = list ? stored : 0;
}

// Stores a value (of `length` bytes, or measured where a text needs it) in the field of the
// open entry in `slot` (-1: the record, or no open entry of the kind).
void store_value_in(Parse *p, int32_t slot, Kind kind, Store store, uint32_t offset,
                    const char *value, size_t length) {
  void *base = slot >= 0 ? p->slot[slot] : kind == MDE_RECORD ? p->record : nullptr;
  if (base == nullptr) {
    fail(p);
    return;
  }
  // A staged entry's strings go straight to the stage: the field lies in the slot's place.
  const int32_t stage_slot = slot >= 0 && p->stage.kind[slot] != 0 ? slot : -1;
  char *at = static_cast<char *>(base) + offset;
  auto *as_int = reinterpret_cast<int32_t *>(at);
  switch (store) {
    case S_TEXT:
      set_text_at(p, stage_slot, reinterpret_cast<vstring *>(at), value, length);
      break;
    case S_INT:
      *as_int = to_int(value);
      break;
    case S_FLAG:
      *as_int = value[0] != '\0' ? 1 : 0;
      break;
    case S_SCORE: {
      char score[4];
      _movie_data_xml_format_score_str(value, score);
      set_text_at(p, stage_slot, reinterpret_cast<vstring *>(at), score, kMeasure);
      break;
    }
    case S_RETURN:  // end_index follows start_index in every list record
      *as_int = add_wrapped(as_int[-1], to_int(value));
      break;
    case S_EP_START: {
      auto *list = static_cast<MovieEpisodeList *>(base);
      list->start_index = to_int(value);
      list->end_index = add_wrapped(list->start_index, list->total_count);
      break;
    }
    case S_LIST_INTRO:
    case S_DETAIL_INTRO:
      store_intro(p, stage_slot, static_cast<MovieInfo *>(base), value, length,
                  store == S_LIST_INTRO);
      break;
    case S_INTRO_CUT: {
      auto *movie = static_cast<MovieInfo *>(base);
      const int32_t n = to_int(value);
      const char *intro = vstring_cstr(&movie->intro);
      movie->short_intro_len =
          n <= 0 || intro == nullptr
              ? 0
              : _movie_data_xml_strlen_sub_utf8_str(
                    intro, static_cast<int32_t>(vstring_len(&movie->intro)), n);
      break;
    }
  }
}

// Stores a value (of `length` bytes, or measured where a text needs it) in the field. A text of
// known length for a staged entry, as nearly every text is, goes straight to the stage.
__attribute__((always_inline)) inline void store_value(Parse *p, Kind kind, Store store,
                                                       uint32_t offset, const char *value,
                                                       size_t length = kMeasure) {
  const int32_t slot = slot_of_kind(p, kind);
  if (slot >= 0 && p->stage.kind[slot] != 0) {
    unsigned char *at = p->stage.place[slot] + offset;
    if (store == S_TEXT && length != kMeasure) {
      if (entry_stage_set_text(&p->stage, slot, reinterpret_cast<vstring *>(at), value, length) < 0)
        fail(p);
      return;
    }
    if (store == S_INT) {
      *reinterpret_cast<int32_t *>(at) = to_int(value);
      return;
    }
  }
  store_value_in(p, slot, kind, store, offset, value, length);
}

int32_t open_entry(Parse *p, Kind kind, int slot) {
  if (p->slot[slot] != nullptr) {
    fail(p);
    return -1;
  }
  void *entry = entry_stage_open(&p->stage, slot, kind);
  if (entry == nullptr && movie_data_entry_create(kind, &entry) != 0) {
    fail(p);
    return -1;
  }
  p->slot[slot] = entry;
  p->slot_kind[slot] = kind;
  update_slot_with_kind(p, kind);
  return 0;
}

bool is_staged(const Parse *p, int slot) {
  return p->stage.kind[slot] != 0;
}

// Forgets or destroys the slot's entry without keeping it.
void discard_entry(Parse *p, int slot) {
  if (is_staged(p, slot))
    entry_stage_drop(&p->stage, slot);
  else
    movie_data_entry_destroy(p->slot_kind[slot], p->slot[slot]);
  const Kind kind = p->slot_kind[slot];
  p->slot[slot] = nullptr;
  p->slot_kind[slot] = MDE_NONE;
  update_slot_with_kind(p, kind);
}

void close_entry(Parse *p, int slot, LIST *list) {
  if (p->slot[slot] == nullptr) return;
  if (list == nullptr) {
    discard_entry(p, slot);
    fail(p);
    return;
  }
  void *entry = p->slot[slot];
  const Kind kind = p->slot_kind[slot];
  if (is_staged(p, slot)) entry = entry_stage_close(&p->stage, slot);
  p->slot[slot] = nullptr;
  p->slot_kind[slot] = MDE_NONE;
  update_slot_with_kind(p, kind);
  if (entry == nullptr) {  // the block could not be made
    fail(p);
    return;
  }
  if (list_push(list, entry) != 0) {
    movie_data_entry_destroy(kind, entry);
    fail(p);
  }
}

// ---- tab filters

size_t filter_item_size(int32_t group) {
  return group == 0 ? sizeof(QueryFilterItem0) : sizeof(QueryFilterItem);
}

// Gives group g an entry array of `capacity` places, keeping the entries it has (up to that).
int32_t size_group(Parse *p, QueryResultPageFrame *frame, int32_t g, int32_t capacity) {
  QueryFilterGroup &group = frame->filters[g];
  void *items = nullptr;
  if (capacity > 0) {
    const size_t bytes = filter_item_size(g) * static_cast<size_t>(capacity);
    if (catalogue_alloc(bytes, &items) != 0 || items == nullptr) {
      fail(p);
      return -1;
    }
    std::memset(items, 0, bytes);
  }
  int32_t keep = group.count < capacity ? group.count : capacity;
  if (keep < 0) keep = 0;
  if (keep > 0 && group.items != nullptr)
    std::memcpy(items, group.items, filter_item_size(g) * static_cast<size_t>(keep));
  catalogue_free(group.items);
  group.items = items;
  group.count = keep;
  frame->filter_capacity[g] = capacity;
  return 0;
}

void copy_cut(char *dst, size_t width, const char *src) {
  std::strncpy(dst, src, width - 1);
  dst[width - 1] = '\0';
}

void query_frame_attribute(Parse *p, int16_t id, const char *name, const char *value) {
  auto *frame = static_cast<QueryResultPageFrame *>(p->record);
  if (id == E_ORDER_FIELD) {
    const int32_t i = frame->order_count;
    if (i < 0 || i >= QUERY_ORDER_COUNT) return;
    QueryOrder &order = frame->orders[i];
    if (std::strcmp(name, "value") == 0) {
      copy_cut(order.value, sizeof(order.value), value);
    } else if (std::strcmp(name, "text") == 0) {
      copy_cut(order.text, sizeof(order.text), value);
    } else if (std::strcmp(name, "selected") == 0) {
      order.selected = value[0] != '\0' ? 1 : 0;
      if (order.selected) frame->selected_order = i;
    }
  } else if (id == E_FILTER_FIELD) {
    const int32_t g = p->group;
    if (g >= QUERY_FILTER_GROUPS) return;
    const int32_t i = frame->filters[g].count;
    char *item_value = query_frame_item_value(frame, g, i);
    if (item_value == nullptr) return;  // beyond the group's capacity
    if (std::strcmp(name, "value") == 0) {
      copy_cut(item_value, g == 0 ? QUERY_FILTER0_TEXT : QUERY_FILTER_TEXT, value);
    } else if (std::strcmp(name, "selected") == 0) {
      int32_t *selected = query_frame_item_selected(frame, g, i);
      *selected = value[0] != '\0' ? 1 : 0;
      if (*selected) frame->selected_filter[query_frame_selected_slot(g)] = i;
    }
  }
}

void query_frame_text(Parse *p, int16_t id, const char *text) {
  auto *frame = static_cast<QueryResultPageFrame *>(p->record);
  const int32_t g = p->group;
  switch (id) {
    case E_QF_FILTER_TEXT:
      if (g < QUERY_FILTER_GROUPS) set_text(p, &frame->filter_text[g], text);
      break;
    case E_QF_FILTER_TEXT_EN:
      if (g < QUERY_FILTER_GROUPS) set_text(p, &frame->filter_text_en[g], text);
      break;
    case E_FILTER_ITEM_COUNT: {
      if (g >= QUERY_FILTER_GROUPS) return;
      const int32_t n = qv_atoi(text);
      // The count sizes the group's array: a document may not ask for more than the bound.
      if (n < 0 || n > QUERY_FILTER_MAX_CAPACITY) {
        fail(p);
        return;
      }
      size_group(p, frame, g, n);
      break;
    }
    case E_QF_TEXT: {
      if (g >= QUERY_FILTER_GROUPS) return;
      char *item_text = query_frame_item_text(frame, g, frame->filters[g].count);
      if (item_text != nullptr)
        copy_cut(item_text, g == 0 ? QUERY_FILTER0_TEXT : QUERY_FILTER_TEXT, text);
      break;
    }
    case E_QF_URL_QUERY:
      set_text(p, &frame->url_query, text);
      break;
    default:
      break;
  }
}

// ---- handlers

bool strip_ex(const char *name, char *out, size_t size, bool attribute) {
  const size_t len = std::strlen(name);
  if (len <= 3 || len >= size || std::strcmp(name + len - 3, "_ex") != 0) return false;
  std::memcpy(out, name, len - 3);
  out[len - 3] = '\0';
  static const char *const kKeep[] = {"url_big_poster_retina", "url_movie_poster_retina",
                                      "url_poster_retina", "rmd_index"};
  for (const char *keep : kKeep)
    if (std::strcmp(out, keep) == 0) return false;
  if (attribute && std::strcmp(out, "total_count") == 0) return false;  // its own field
  return true;
}

Kind kind_of_parent(int16_t parent_id) {
  switch (parent_id) {
    case E_BIG_POSTER:
      return MDE_BIG_POSTER;
    case E_REC_MOVIE:
      return MDE_REC_MOVIE;
    case E_RANKING_MOVIE:
      return MDE_RANKING;
    default:
      return MDE_NONE;
  }
}

// The elements that start_entry acts on: those that open an entry or choose a list.
bool starts_entry(int16_t id) {
  switch (id) {
    case E_TAB_INFO:
    case E_MOVIE_INFO:
    case E_RESULT_LIST:
    case E_RECOMMEND_LIST_S:
    case E_EPISODE_INFO:
    case E_PART_INFO:
    case E_URL_PLAY:
    case E_URL_DOWNLOAD:
    case E_REVIEW_INFO:
    case E_TYPE_INFO:
    case E_FILTER:
    case E_SEC_AREA:
    case E_ITEM:
    case E_RMD_PAGE:
    case E_APP_INFO:
    case E_BIG_POSTER:
    case E_RECOMMEND_INFO:
    case E_REC_MOVIE:
    case E_RANKING_MOVIE:
    case E_AD_INFO:
    case E_RMD_AD_INFO:
    case E_FILTER_FIELD:
      return true;
    default:
      return false;
  }
}

__attribute__((noinline)) void start_entry(Parse *p, int16_t id);

// The context word of an element starting under an element of parent_context; the element's
// entry or list opened when it opens one.
inline void on_start(Parse *p, uintptr_t parent_context, const char *raw_name, uintptr_t *context) {
  char stripped[64];
  const char *name = raw_name;
  if (p->type == MOVIE_DATA_HOME_PAGE_FRAME &&
      strip_ex(raw_name, stripped, sizeof(stripped), false))
    name = stripped;
  const int16_t parent = context_id(parent_context);
  const size_t len = std::strlen(name);
  const DocIndex *index = p->index;
  int32_t r = p->next_rule[p->last_rule] - 1;
  const bool predicted =
      r >= 0 && index->name_length[r] == len && same_bytes(index->rule_name[r], name, len);
  if (predicted && index->sole[r]) {
    // The element named as the pattern predicts, by a rule that holds under any parent, as
    // nearly every element of a list is: its context word is the rule's.
    p->last_rule = r + 1;
    const uintptr_t base = index->context_of[r];
    *context = base | make_context(E_IGNORE, -1, kind_of_parent(parent), -1);
    if ((base & kStartsEntry) != 0) start_entry(p, context_id(base));
    return;
  }
  if (!predicted) {
    r = first_rule_named(p->doc, index, name, len);
    p->next_rule[p->last_rule] = static_cast<int16_t>(r + 1);
  }
  p->last_rule = r + 1;
  if (r < 0 && same_name(name, "request_denied")) {  // no document has a rule of that name
    *context = make_context(E_DENIED, -1, MDE_NONE, -1) | kEndsEntry;
    return;
  }
  // The first rule of the name whose parent fits; none leaves the element ignored.
  uintptr_t base = make_context(E_IGNORE, -1, MDE_NONE, -1);
  for (; r >= 0; r = p->index->next_same_name[r]) {
    const ElemRule &rule = p->doc->elems[r];
    if (rule.parent == ANY || rule.parent == parent) {
      base = p->index->context_of[r];
      break;
    }
  }
  *context = base | make_context(E_IGNORE, -1, kind_of_parent(parent), -1);
  if ((base & kStartsEntry) != 0) start_entry(p, context_id(base));
}

// What an element that starts_entry names does as it starts: open its entry or list. Out of
// line, so that the elements that only hold a text do not pay for it.
__attribute__((noinline)) void start_entry(Parse *p, int16_t id) {
  auto *record = p->record;
  switch (id) {
    case E_TAB_INFO:
      if (open_entry(p, MDE_TAB, 0) == 0)
        static_cast<MainFrameTab *>(p->slot[0])->index =
            static_cast<int32_t>(list_size(&static_cast<MainFrame *>(record)->tabs));
      break;
    case E_MOVIE_INFO:
      if (p->type == MOVIE_DATA_MOVIE_LIST) {
        open_entry(p, MDE_MOVIE, 0);
      } else if (p->type == MOVIE_DATA_SEARCH_RESULT) {
        if (p->search_target == nullptr)
          fail(p);  // a film before either list has nowhere to go
        else
          open_entry(p, MDE_MOVIE, 0);
      } else if (p->type == MOVIE_DATA_RELATED) {
        open_entry(p, MDE_RELATED, 0);
      } else if (p->type == MOVIE_DATA_SEARCH_PAGE) {
        if (entry_of(p, MDE_SEARCH_FILTER) == nullptr || entry_of(p, MDE_SECTION) == nullptr)
          fail(p);
        else
          open_entry(p, MDE_SEARCH_MOVIE, 2);
      }
      break;
    case E_RESULT_LIST:
      p->search_target = &static_cast<SearchResult *>(record)->results;
      break;
    case E_RECOMMEND_LIST_S:
      p->search_target = &static_cast<SearchResult *>(record)->recommended;
      break;
    case E_EPISODE_INFO:
      if (open_entry(p, MDE_EPISODE, 0) == 0)
        static_cast<MovieEpisode *>(p->slot[0])->movie_id =
            static_cast<MovieEpisodeList *>(record)->movie_id;
      break;
    case E_PART_INFO: {
      auto *episode = static_cast<MovieEpisode *>(entry_of(p, MDE_EPISODE));
      if (episode == nullptr) {
        fail(p);
      } else if (open_entry(p, MDE_PART, 1) == 0) {
        auto *part = static_cast<MoviePart *>(p->slot[1]);
        part->movie_id = episode->movie_id;
        part->episode_index = episode->episode_index;
        p->level_slot = 0;
      }
      break;
    }
    case E_URL_PLAY:
    case E_URL_DOWNLOAD:
      if (entry_of(p, MDE_PART) == nullptr) fail(p);
      break;
    case E_REVIEW_INFO:
      if (open_entry(p, MDE_COMMENT, 0) == 0)
        static_cast<MovieComment *>(p->slot[0])->movie_id =
            static_cast<MovieCommentList *>(record)->movie_id;
      break;
    case E_TYPE_INFO:
      open_entry(p, MDE_SEARCH_TYPE, 0);
      break;
    case E_FILTER:
      open_entry(p, MDE_SEARCH_FILTER, 0);
      break;
    case E_SEC_AREA:
      if (entry_of(p, MDE_SEARCH_FILTER) == nullptr)
        fail(p);
      else
        open_entry(p, MDE_SECTION, 1);
      break;
    case E_ITEM:
      open_entry(p, MDE_SUGGESTION, 0);
      break;
    case E_RMD_PAGE:
      open_entry(p, MDE_RMD_PAGE, 0);
      break;
    case E_APP_INFO:
      open_entry(p, MDE_RMD_APP, 1);
      break;
    case E_BIG_POSTER:
      open_entry(p, MDE_BIG_POSTER, 0);
      break;
    case E_RECOMMEND_INFO:
      open_entry(p, MDE_RECOMMEND, 0);
      break;
    case E_REC_MOVIE:
      if (entry_of(p, MDE_RECOMMEND) == nullptr)
        fail(p);
      else
        open_entry(p, MDE_REC_MOVIE, 1);
      break;
    case E_RANKING_MOVIE:
      if (open_entry(p, MDE_RANKING, 0) == 0)
        static_cast<HomePageRankingMovie *>(p->slot[0])->ranking_index =
            static_cast<int32_t>(list_size(&static_cast<HomePageFrame *>(record)->ranking) + 1);
      break;
    case E_AD_INFO:
      if (p->type == MOVIE_DATA_VIDEO_ADS)
        open_entry(p, MDE_VIDEO_AD, 0);
      else if (p->type == MOVIE_DATA_HOME_PAGE_ADS)
        open_entry(p, MDE_AD, 0);
      else
        open_entry(p, MDE_INVALID_AD, 0);
      break;
    case E_RMD_AD_INFO:
      open_entry(p, MDE_RMD_AD, 0);
      break;
    case E_FILTER_FIELD: {
      auto *frame = static_cast<QueryResultPageFrame *>(record);
      if (p->group < QUERY_FILTER_GROUPS && frame->filters[p->group].items == nullptr)
        size_group(p, frame, p->group, QUERY_FILTER_DEFAULT_CAPACITY);
      break;
    }
    default:
      break;
  }
}

// The open ad of a home-page ads document, plain or promoted.
Kind open_ad_kind(Parse *p) {
  if (entry_of(p, MDE_AD) != nullptr) return MDE_AD;
  if (entry_of(p, MDE_RMD_AD) != nullptr) return MDE_RMD_AD;
  return MDE_AD;
}

// Fields of the home page's film-like entries, whose records differ in layout.
uint32_t home_offset(Kind kind, const char *field) {
  const bool ranking = kind == MDE_RANKING;
  if (std::strcmp(field, "title") == 0)
    return ranking ? offsetof(HomePageRankingMovie, title) : offsetof(HomePageMovie, title);
  if (std::strcmp(field, "url_movie_detail") == 0)
    return ranking ? offsetof(HomePageRankingMovie, url_movie_detail)
                   : offsetof(HomePageMovie, url_movie_detail);
  if (std::strcmp(field, "version") == 0)
    return ranking ? offsetof(HomePageRankingMovie, version) : offsetof(HomePageMovie, version);
  if (std::strcmp(field, "url_movie_poster") == 0)
    return ranking ? offsetof(HomePageRankingMovie, url_movie_poster)
                   : offsetof(HomePageMovie, url_movie_poster);
  if (std::strcmp(field, "action") == 0)
    return ranking ? offsetof(HomePageRankingMovie, action) : offsetof(HomePageMovie, action);
  if (std::strcmp(field, "ch_title") == 0)
    return ranking ? offsetof(HomePageRankingMovie, ch_title) : offsetof(HomePageMovie, ch_title);
  if (std::strcmp(field, "en_title") == 0)
    return ranking ? offsetof(HomePageRankingMovie, en_title) : offsetof(HomePageMovie, en_title);
  return UINT32_MAX;
}

// Elements some of whose attributes are stored by code of their own.
bool attribute_by_code(int16_t id) {
  return id == E_URL_PLAY || id == E_URL_DOWNLOAD || id == E_HP_DETAIL_URL || id == E_AD_URL;
}

void store_attribute_by_code(Parse *p, int16_t id, uintptr_t context, const char *raw_name,
                             const char *value);

int32_t on_attribute(void *user, void *, uintptr_t context, int32_t, const char *name,
                     const char *value) {
  auto *p = static_cast<Parse *>(user);
  if (p->status != 0) return 0;
  const int16_t id = context_id(context);
  if (id == E_IGNORE || id == E_DENIED) return 0;
  if (p->type == MOVIE_DATA_HOME_PAGE_FRAME || p->type == MOVIE_DATA_QUERY_FRAME ||
      attribute_by_code(id)) {
    store_attribute_by_code(p, id, context, name, value);
    return 0;
  }
  // The element's attribute rules, told apart by their names' lengths first; an element's
  // attributes most often come in the order they came last time, so the rule that followed the
  // attribute before is tried first.
  const size_t len = std::strlen(name);
  const DocIndex *index = p->index;
  const int32_t key = p->attr_key;
  const int32_t f = p->next_attr[key] - 1;
  if (f >= 0 && p->doc->fields[f].elem == id && index->attr_length[f] == len &&
      p->doc->fields[f].attr != nullptr && same_bytes(p->doc->fields[f].attr, name, len)) {
    p->attr_key = f;
    const FieldRule &r = p->doc->fields[f];
    store_value(p, r.kind, r.store, r.offset, value);
    return 0;
  }
  for (int32_t i = index->first_field[id]; i >= 0; i = index->next_field[i]) {
    const FieldRule &r = p->doc->fields[i];
    if (r.attr != nullptr && index->attr_length[i] == len && same_bytes(r.attr, name, len)) {
      p->next_attr[key] = static_cast<int16_t>(i + 1);
      p->attr_key = i;
      store_value(p, r.kind, r.store, r.offset, value);
      return 0;
    }
  }
  return 0;
}

// The attributes of the home page's frame (whose names may end in "_ex"), of the tab filters,
// and of the elements that attribute_by_code names. Out of line, as few attributes come here.
__attribute__((noinline)) void store_attribute_by_code(Parse *p, int16_t id, uintptr_t context,
                                                       const char *raw_name, const char *value) {
  char stripped[64];
  const char *name = raw_name;
  if (p->type == MOVIE_DATA_HOME_PAGE_FRAME && strip_ex(raw_name, stripped, sizeof(stripped), true))
    name = stripped;
  if (p->type == MOVIE_DATA_QUERY_FRAME) {
    query_frame_attribute(p, id, name, value);
    return;
  }
  if ((id == E_URL_PLAY || id == E_URL_DOWNLOAD) && std::strcmp(name, "display_level") == 0) {
    auto *part = static_cast<MoviePart *>(entry_of(p, MDE_PART));
    if (part == nullptr) return;
    const int32_t level = qv_atoi(value);
    if (p->level_slot < MOVIE_PART_LEVELS) {
      const int32_t current = part->urls[p->level_slot].display_level;
      if (current != 0 && current != level) ++p->level_slot;
    }
    if (p->level_slot < MOVIE_PART_LEVELS) part->urls[p->level_slot].display_level = level;
    return;
  }
  if (id == E_HP_DETAIL_URL) {
    const Kind kind = context_kind(context);
    const uint32_t offset = home_offset(kind, name);
    if (offset == UINT32_MAX) return;
    store_value(p, kind, std::strcmp(name, "action") == 0 ? S_INT : S_TEXT, offset, value);
    return;
  }
  if (id == E_AD_URL) {
    const Kind kind = open_ad_kind(p);
    if (std::strcmp(name, "action") == 0)
      store_value(p, kind, S_INT, offsetof(AdInfo, action), value);
    else if (std::strcmp(name, "ch_title") == 0)
      store_value(p, kind, S_TEXT, offsetof(AdInfo, ch_title), value);
    else if (std::strcmp(name, "en_title") == 0)
      store_value(p, kind, S_TEXT, offsetof(AdInfo, en_title), value);
    return;
  }
  for (int32_t i = p->index->first_field[id]; i >= 0; i = p->index->next_field[i]) {
    const FieldRule &r = p->doc->fields[i];
    if (r.attr != nullptr && same_name(r.attr, name)) {
      store_value(p, r.kind, r.store, r.offset, value);
      return;
    }
  }
}

void store_text_by_code(Parse *p, int16_t id, uintptr_t context, const char *text, size_t len);

// A text of len bytes that may lack its terminator, as a C string: copied with one, on the
// stack when it is short.
class TerminatedText {
 public:
  TerminatedText(const char *text, size_t len) {
    if (len < sizeof(small_)) {
      at_ = small_;
    } else if (qv_malloc(len + 1, reinterpret_cast<void **>(&heap_)) == 0 && heap_ != nullptr) {
      at_ = heap_;
    } else {
      heap_ = nullptr;
      return;
    }
    std::memcpy(at_, text, len);
    at_[len] = '\0';
  }
  ~TerminatedText() {
    if (heap_ != nullptr) qv_free(heap_);
  }
  TerminatedText(const TerminatedText &) = delete;
  TerminatedText &operator=(const TerminatedText &) = delete;
  // The text, or null when memory is short.
  const char *c_str() const { return at_; }

 private:
  char small_[256];
  char *heap_ = nullptr;
  char *at_ = nullptr;
};

// Stores a text of len bytes (its terminator may be missing) in the field of the entry staged in
// the slot, for the kinds of field that nearly every film has; false when the field is of
// another kind or the text needs reading as a C string.
inline bool store_staged(Parse *p, int32_t slot, const TextField &field, const char *text,
                         size_t len) {
  switch (field.store) {
    case S_TEXT:
      if (entry_stage_set_text(&p->stage, slot,
                               reinterpret_cast<vstring *>(p->stage.place[slot] + field.offset),
                               text, len) < 0)
        fail(p);
      return true;
    case S_LIST_INTRO: {
      auto *movie = reinterpret_cast<MovieInfo *>(p->stage.place[slot]);
      const int32_t stored = entry_stage_set_text(&p->stage, slot, &movie->intro, text, len);
      if (stored < 0) {
        fail(p);
      } else {
        movie->intro_movie_id = movie->movie_id;
        movie->short_intro_len = stored;
      }
      return true;
    }
    case S_INT:
      return plain_int(text, len,
                       reinterpret_cast<int32_t *>(p->stage.place[slot] + field.offset));
    case S_SCORE: {
      char score[4];
      if (!format_score(text, len, score)) return false;
      const size_t score_len = score[0] == '\0' ? 0 : score[1] == '\0' ? 1 : score[2] == '\0' ? 2 : 3;
      if (entry_stage_set_text(&p->stage, slot,
                               reinterpret_cast<vstring *>(p->stage.place[slot] + field.offset),
                               score, score_len) < 0)
        fail(p);
      return true;
    }
    default:
      return false;
  }
}

__attribute__((noinline)) void store_text_as_string(Parse *p, uintptr_t context,
                                                    const TextField *field, const char *text,
                                                    size_t len);

// The element's text, of len bytes, which may be lent by the reader without a terminator.
inline int32_t on_value(Parse *p, uintptr_t context, const char *text, size_t len) {
  if (p->status != 0) return 0;
  // Most texts go where their rule says, found when the element started; a text of a staged
  // entry, as nearly every one is, goes to the stage by its length.
  if ((context & kHasTextField) != 0) {
    const TextField field = text_field_of(context);
    const int32_t slot = slot_of_kind(p, field.kind);
    if (slot >= 0 && p->stage.kind[slot] != 0 && store_staged(p, slot, field, text, len)) return 0;
  }
  const int32_t rule = context_rule(context);
  store_text_as_string(p, context, rule >= 0 ? &p->index->text_field[rule] : nullptr, text, len);
  return 0;
}

// The texts that on_value does not store by their length read as a C string. Out of line, with
// its buffer for the terminated copy, as few texts come here.
__attribute__((noinline)) void store_text_as_string(Parse *p, uintptr_t context,
                                                    const TextField *field, const char *text,
                                                    size_t len) {
  const TerminatedText terminated(text, len);
  if (terminated.c_str() == nullptr) {
    fail(p);
    return;
  }
  if (field != nullptr && field->kind != MDE_NONE) {
    store_value(p, field->kind, field->store, field->offset, terminated.c_str(), len);
    return;
  }
  const int16_t id = context_id(context);
  if (id != E_IGNORE) store_text_by_code(p, id, context, terminated.c_str(), len);
}

// The texts that their element's rule does not place: kept aside, stored by code of their own or
// through the rules of whichever entry is open. Out of line, as few texts come here.
__attribute__((noinline)) void store_text_by_code(Parse *p, int16_t id, uintptr_t context,
                                                  const char *text, size_t len) {
  if (id == E_DENIED) {
    // The address is opened later as it stands: one that does not fit is refused, not cut.
    if (len >= sizeof(g_denied_address)) {
      fail(p);
      return;
    }
    std::memcpy(g_denied_address, text, len + 1);
    return;
  }
  if (p->type == MOVIE_DATA_QUERY_FRAME) {
    query_frame_text(p, id, text);
    return;
  }
  switch (id) {
    case E_REPORT_URL: {
      if (len >= MOVIE_DATA_REPORT_URL_SIZE) {
        fail(p);
        return;
      }
      std::memcpy(p->record, text, len + 1);
      return;
    }
    case E_URL_PLAY:
    case E_URL_DOWNLOAD: {
      auto *part = static_cast<MoviePart *>(entry_of(p, MDE_PART));
      if (part == nullptr) {
        fail(p);
      } else if (p->level_slot < MOVIE_PART_LEVELS) {
        MoviePartUrl &u = part->urls[p->level_slot];
        set_text(p, id == E_URL_PLAY ? &u.url_play : &u.url_download, text, len);
      }
      return;
    }
    case E_HP_TITLE:
    case E_HP_DETAIL_URL:
    case E_HP_VERSION:
    case E_HP_MOVIE_POSTER: {
      const Kind kind = context_kind(context);
      const char *field = id == E_HP_TITLE        ? "title"
                          : id == E_HP_DETAIL_URL ? "url_movie_detail"
                          : id == E_HP_VERSION    ? "version"
                                                  : "url_movie_poster";
      store_value(p, kind, S_TEXT, home_offset(kind, field), text, len);
      return;
    }
    case E_AD_URL:
      store_value(p, open_ad_kind(p), S_TEXT, offsetof(AdInfo, ad_url), text, len);
      return;
    default:
      break;
  }
  const int32_t named = context_named(context);
  if (named >= 0) {
    const NamedTable table = named_table(p->type, id);
    const Kind kind = table.kind == MDE_NONE ? open_ad_kind(p) : table.kind;
    store_value(p, kind, table.store, table.texts[named].offset, text, len);
    return;
  }
  for (int32_t i = p->index->first_field[id]; i >= 0; i = p->index->next_field[i]) {
    const FieldRule &r = p->doc->fields[i];
    if (r.attr == nullptr) {
      store_value(p, r.kind, r.store, r.offset, text, len);
      return;
    }
  }
}

// The elements that end_element acts on: those that close an entry or move a count on.
bool ends_entry(int16_t id) {
  switch (id) {
    case E_DENIED:
    case E_TAB_INFO:
    case E_MOVIE_INFO:
    case E_EPISODE_INFO:
    case E_PART_INFO:
    case E_REVIEW_INFO:
    case E_TYPE_INFO:
    case E_FILTER:
    case E_SEC_AREA:
    case E_ITEM:
    case E_RMD_PAGE:
    case E_APP_INFO:
    case E_BIG_POSTER:
    case E_RECOMMEND_INFO:
    case E_REC_MOVIE:
    case E_RANKING_MOVIE:
    case E_AD_INFO:
    case E_RMD_AD_INFO:
    case E_ORDER:
    case E_QF_URL_QUERY:
    case E_ORDER_FIELD:
    case E_QF_FILTER:
    case E_FILTER_FIELD:
      return true;
    default:
      return false;
  }
}

void end_element(Parse *p, int16_t id, bool value_seen);

// The element's end, with its text (null when it had none).
inline void on_end(Parse *p, uintptr_t context, const char *text, size_t len) {
  if (text != nullptr) on_value(p, context, text, len);
  if (p->status != 0) return;
  // An element that had its text and closes nothing, as most do, is done.
  if (text == nullptr || (context & kEndsEntry) != 0)
    end_element(p, context_id(context), text != nullptr);
}

// The end of an element without a text, or of one that ends_entry names. Out of line, so that
// the elements that only hold a text do not pay for it.
__attribute__((noinline)) void end_element(Parse *p, int16_t id, bool value_seen) {
  void *record = p->record;
  if (!value_seen) {
    // An empty score element still gives a score: the one of an empty text, "0.0" (see
    // _movie_data_xml_format_score_str), stored as the text it is.
    for (int32_t i = p->index->first_field[id]; i >= 0; i = p->index->next_field[i]) {
      const FieldRule &r = p->doc->fields[i];
      if (r.attr == nullptr && r.store == S_SCORE) {
        store_value(p, r.kind, S_TEXT, r.offset, "0.0", 3);
        break;
      }
    }
  }
  switch (id) {
    case E_DENIED:
      p->status = MOVIE_DATA_PARSE_DENIED;
      break;
    case E_TAB_INFO: {
      LIST *tabs = &static_cast<MainFrame *>(record)->tabs;
      if (list_size(tabs) < MOVIE_DATA_MAX_TABS) {
        close_entry(p, 0, tabs);
      } else {
        // Past the bound the tabs are read and dropped: the bar and its more window are built
        // from a list no real catalogue comes near, whatever a damaged frame holds.
        discard_entry(p, 0);
      }
      break;
    }
    case E_MOVIE_INFO:
      if (p->type == MOVIE_DATA_MOVIE_LIST)
        close_entry(p, 0, &static_cast<MovieList *>(record)->movies);
      else if (p->type == MOVIE_DATA_SEARCH_RESULT)
        close_entry(p, 0, &p->search_target->movies);
      else if (p->type == MOVIE_DATA_RELATED)
        close_entry(p, 0, &static_cast<RelatedMovieList *>(record)->movies);
      else if (p->type == MOVIE_DATA_SEARCH_PAGE)
        close_entry(p, 2, &static_cast<SearchSection *>(p->slot[1])->movies);
      break;
    case E_EPISODE_INFO:
      close_entry(p, 0, &static_cast<MovieEpisodeList *>(record)->episodes);
      break;
    case E_PART_INFO:
      close_entry(p, 1, &static_cast<MovieEpisode *>(p->slot[0])->parts);
      p->level_slot = 0;
      break;
    case E_REVIEW_INFO:
      close_entry(p, 0, &static_cast<MovieCommentList *>(record)->reviews);
      break;
    case E_TYPE_INFO:
      close_entry(p, 0, &static_cast<SearchPageInfo *>(record)->types);
      break;
    case E_FILTER:
      close_entry(p, 0, &static_cast<SearchPageInfo *>(record)->filters);
      break;
    case E_SEC_AREA:
      close_entry(p, 1, &static_cast<SearchFilter *>(p->slot[0])->sections);
      break;
    case E_ITEM:
      close_entry(p, 0, static_cast<LIST *>(record));
      break;
    case E_RMD_PAGE:
      close_entry(p, 0, &static_cast<RmdAppFrame *>(record)->pages);
      break;
    case E_APP_INFO:
      close_entry(p, 1, &static_cast<RmdAppFrame *>(record)->apps);
      break;
    case E_BIG_POSTER:
      close_entry(p, 0, &static_cast<HomePageFrame *>(record)->big_posters);
      break;
    case E_RECOMMEND_INFO:
      close_entry(p, 0, &static_cast<HomePageFrame *>(record)->recommends);
      break;
    case E_REC_MOVIE:
      close_entry(p, 1, &static_cast<HomePageRecommend *>(p->slot[0])->movies);
      break;
    case E_RANKING_MOVIE:
      close_entry(p, 0, &static_cast<HomePageFrame *>(record)->ranking);
      break;
    case E_AD_INFO:
      if (p->type == MOVIE_DATA_VIDEO_ADS)
        close_entry(p, 0, &static_cast<VideoAds *>(record)->ads);
      else if (p->type == MOVIE_DATA_HOME_PAGE_ADS)
        close_entry(p, 0, &static_cast<HomePageAds *>(record)->ads);
      else
        close_entry(p, 0, &static_cast<InvalidAds *>(record)->ads);
      break;
    case E_RMD_AD_INFO:
      close_entry(p, 0, &static_cast<HomePageAds *>(record)->rmd_ads);
      break;
    case E_ORDER:
    case E_QF_URL_QUERY:
      p->group = 0;
      break;
    case E_ORDER_FIELD: {
      auto *frame = static_cast<QueryResultPageFrame *>(record);
      if (frame->order_count < QUERY_ORDER_COUNT) ++frame->order_count;
      break;
    }
    case E_QF_FILTER:
      if (p->group < QUERY_FILTER_GROUPS) ++p->group;
      break;
    case E_FILTER_FIELD: {
      auto *frame = static_cast<QueryResultPageFrame *>(record);
      if (p->group < QUERY_FILTER_GROUPS &&
          frame->filters[p->group].count < frame->filter_capacity[p->group])
        ++frame->filters[p->group].count;
      break;
    }
    default:
      break;
  }
}

// The start of an element that CatalogueSink::start does not keep at once: its context word
// found from its name and its parent, kept, and its attributes stored.
__attribute__((noinline)) void start_element(Parse *p, const char *name, const char **attributes);

// The end of an element that CatalogueSink::end does not finish at once.
__attribute__((noinline)) void end_element_text(Parse *p, uintptr_t context, const char *text,
                                                size_t len) {
  on_end(p, context, text, len);
}

// Room for one more open element's context word; false when memory is short. Out of line, as
// a document seldom nests deeper than the inline frames.
__attribute__((noinline)) bool grow_frames(Parse *p) {
  const int64_t capacity = 2 * static_cast<int64_t>(p->frame_capacity);
  void *fresh = nullptr;
  if (capacity > INT32_MAX / static_cast<int64_t>(sizeof(uintptr_t)) ||
      qv_malloc(static_cast<size_t>(capacity) * sizeof(uintptr_t), &fresh) != 0 || fresh == nullptr)
    return false;
  std::memcpy(fresh, p->frames, static_cast<size_t>(p->frame_count) * sizeof(uintptr_t));
  if (p->frames != p->inline_frames) qv_free(p->frames);
  p->frames = static_cast<uintptr_t *>(fresh);
  p->frame_capacity = static_cast<int32_t>(capacity);
  return true;
}

void start_element(Parse *p, const char *name, const char **attributes) {
  const uintptr_t parent = p->frame_count > 0 ? p->frames[p->frame_count - 1] : 0;
  uintptr_t context = 0;
  on_start(p, parent, name, &context);
  if (p->frame_count == p->frame_capacity && !grow_frames(p)) {
    fail(p);
    return;
  }
  p->frames[p->frame_count++] = context;
  p->attr_key = static_cast<int32_t>(kFieldRuleKeys) + context_id(context);
  for (int32_t i = 0; attributes[i] != nullptr; i += 2)
    on_attribute(p, nullptr, context, 0, attributes[i], attributes[i + 1]);
}

// The handlers above as the reader's sink, so that they run inline in expat's handlers. The
// sink keeps the open elements' context words itself (one word each) and takes an element's
// text with its end, so that an element costs the reader no frame and one call at each end.
// After a failure nothing more is read: the frames are then left as they are.
struct CatalogueSink {
  Parse *p;
  static constexpr bool kTakesLentText = true;
  static constexpr bool kKeepsOwnFrames = true;

  // Nearly every element of a list is named as the pattern predicts, by a rule of its own that
  // holds under any parent, has no attributes and opens nothing: its context word is its rule's,
  // and it is kept at once. Every other start takes start_element.
  void start(int32_t, const char *name, const char **attributes) {
    const size_t len = std::strlen(name);
    Parse *const q = p;
    if (q->status != 0) return;
    const DocIndex *index = q->index;
    const int32_t r = q->next_rule[q->last_rule] - 1;
    if (r >= 0 && index->kept_at_once[r] && index->name_length[r] == len &&
        q->frame_count < q->frame_capacity && attributes[0] == nullptr &&
        same_bytes(index->rule_name[r], name, len)) {
      q->last_rule = r + 1;
      q->frames[q->frame_count++] = index->context_of[r];
      return;
    }
    start_element(q, name, attributes);
  }
  // Nearly every element's end is that of a text for a plain text field of a staged entry, which
  // closes nothing: its text goes to the stage at once. Every other end takes end_element_text.
  void end(int32_t, const char *text, int32_t length) {
    Parse *const q = p;
    if (q->status != 0) return;
    const uintptr_t context = q->frames[--q->frame_count];
    constexpr uintptr_t kPlainText =
        kHasTextField | (static_cast<uintptr_t>(S_TEXT) << kFieldStoreShift);
    constexpr uintptr_t kMask = kHasTextField | kEndsEntry | (uintptr_t{0xF} << kFieldStoreShift);
    if (text != nullptr && (context & kMask) == kPlainText) {
      const TextField field = text_field_of(context);
      const int32_t slot = slot_of_kind(q, field.kind);
      if (slot >= 0 && q->stage.kind[slot] != 0 &&
          entry_stage_add_text(&q->stage, slot, field.offset / 8, text,
                               static_cast<size_t>(length)))
        return;
    }
    end_element_text(q, context, text, static_cast<size_t>(length));
  }
};

int32_t run_parse(int32_t type, MovieDataResult *result, const char *path, const char *bytes,
                  int32_t length) {
  const Document *doc = document_of(type);
  if (doc == nullptr) return QV_ERR_INVALID_ARGUMENT;
  g_denied_address[0] = '\0';
  Parse p{};
  p.type = type;
  p.record = result->record;
  p.doc = doc;
  p.index = index_of(type);
  std::fill(std::begin(p.slot_with_kind), std::end(p.slot_with_kind), int8_t{-1});
  p.frames = p.inline_frames;
  p.frame_capacity = static_cast<int32_t>(std::size(p.inline_frames));
  entry_stage_init(&p.stage);
  xml_reader::reader<CatalogueSink> reader;
  xml_reader::init_state(&reader.s);
  reader.sink.p = &p;
  const int32_t read = path != nullptr ? xml_reader::read_file(&reader, path)
                                       : xml_reader::read_buffer(&reader, bytes, length);
  xml_reader::free_state(&reader.s);
  // A document the reader could not finish is a failure, whatever its handlers saw.
  if (read != XML_SERVICE_OK && p.status == 0) p.status = MOVIE_DATA_PARSE_FAILED;
  for (int i = 0; i < 3; ++i)
    if (p.slot[i] != nullptr) discard_entry(&p, i);
  entry_stage_free(&p.stage);
  if (p.frames != p.inline_frames) qv_free(p.frames);
  return p.status;
}

}  // namespace

int32_t movie_data_xml_load_data_from_xml(int32_t type, MovieDataResult *result, const char *path) {
  if (result == nullptr || result->record == nullptr || path == nullptr || qv_file_exist(path) != 1)
    return QV_ERR_INVALID_ARGUMENT;
  return run_parse(type, result, path, nullptr, 0);
}

int32_t movie_data_xml_load_data_from_buffer(int32_t type, MovieDataResult *result,
                                             const char *bytes, int32_t length) {
  if (result == nullptr || result->record == nullptr || bytes == nullptr || length <= 0)
    return QV_ERR_INVALID_ARGUMENT;
  return run_parse(type, result, nullptr, bytes, length);
}

const char *movie_data_xml_denied_address(void) {
  return g_denied_address;
}
void movie_data_xml_clear_denied_address(void) {
  g_denied_address[0] = '\0';
}

void _movie_data_xml_format_score_str(const char *score, char *out) {
  std::strcpy(out, "0.0");
  if (score == nullptr || score[0] == '\0') return;
  const size_t len = std::strlen(score);
  char head[4] = {0};
  std::memcpy(head, score, len < 3 ? len : 3);
  const size_t head_len = std::strlen(head);
  const char *point = std::strchr(head, '.');
  auto whole = [&](const char *digits) {
    const int32_t n = qv_atoi(digits);
    if (n < 0) return;  // "0.0"
    if (n > 9) {
      std::strcpy(out, "10");
    } else {  // one digit: written directly, as nearly every film has a score
      out[0] = static_cast<char>('0' + n);
      out[1] = '.';
      out[2] = '0';
      out[3] = '\0';
    }
  };
  if (point == nullptr) {
    whole(head);
    return;
  }
  if (head_len == 1) return;  // only a point
  if (point == head) {
    out[0] = '0';
    out[1] = '.';
    out[2] = head[1];
    out[3] = '\0';
    return;
  }
  if (point == head + head_len - 1 && head_len == len) {  // the point ends the whole text
    head[head_len - 1] = '\0';
    whole(head);
    return;
  }
  std::memcpy(out, head, head_len + 1);
}

int32_t _movie_data_xml_strlen_sub_utf8_str(const char *text, int32_t length, int32_t n) {
  if (text == nullptr || length <= 0 || n <= 0) return 0;
  int32_t offset = 0;
  for (int32_t chars = 0; chars < n && offset < length; ++chars) {
    const uint8_t lead = static_cast<uint8_t>(text[offset]);
    int32_t size = 1;
    if (lead & 0x80)
      for (uint8_t bit = 0x40; bit != 0 && (lead & bit); bit >>= 1) ++size;
    offset += size;
  }
  return offset < length ? offset : length;
}
