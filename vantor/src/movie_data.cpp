// Catalogue records: creation, cleaning and deep copies, and the play-URL choice.
#include "movie_data.h"

#include <cstring>
#include <utility>

#include "common/qv_define.h"

namespace {

// A pointer to one vstring member of T. The tables below list the texts of a record type this way,
// so that clean_texts and copy_texts can treat any record alike: the cleaning overloads hand over
// a table to release the texts, and the copying overloads hand over the same table to give the
// destination its own texts. The array size N is deduced from the table, so adding a line to a
// table is enough to have that text handled in both directions.
template <typename T>
using TextField = vstring T::*;

// Leaves each listed text empty and the other fields as they were. The record itself is not freed,
// which is left to the caller.
template <typename T, size_t N>
void clean_texts(T *record, const TextField<T> (&fields)[N]) {
  for (TextField<T> f : fields) {
    vstring &text = record->*f;
    // An empty or borrowed text has nothing to free: a parsed entry's texts lie in its block.
    if (text.data == nullptr || text.borrowed)
      text = vstring{};
    else
      vstring_clear(&text);
  }
}

// dst's texts are taken as unowned (a fresh shallow copy) and replaced by copies of src's.
template <typename T, size_t N>
int32_t copy_texts(T *dst, const T *src, const TextField<T> (&fields)[N]) {
  // All texts are emptied before the first one is copied. The shallow copy made dst's texts point
  // at src's buffers, so if a copy failed halfway with some still shared, the caller's cleaning
  // would free memory that src owns.
  for (TextField<T> f : fields) vstring_construct(&(dst->*f));
  for (TextField<T> f : fields) {
    const vstring &s = src->*f;
    // A null text in src stays the empty text set up above and costs no allocation.
    if (vstring_is_null(&s)) continue;
    // On failure the texts copied so far remain in dst, and the later ones are empty. The caller
    // must clean dst to release them.
    if (vstring_construct_from_cstr(&(dst->*f), s.data, s.len) != 0) return -1;
  }
  return 0;
}

// A text left out of its type's table is not released by clean_texts. For the types that are also
// copied, it would not be duplicated either.
constexpr TextField<MainFrameTab> kTabTexts[] = {&MainFrameTab::title, &MainFrameTab::page_url,
                                                 &MainFrameTab::value};
// Used for both cleaning and copying. Since copy_entry starts from a shallow copy, a text missing
// here would leave the two records sharing one buffer.
constexpr TextField<MovieInfo> kMovieInfoTexts[] = {&MovieInfo::version_info,
                                                    &MovieInfo::update_info,
                                                    &MovieInfo::title,
                                                    &MovieInfo::single_intro,
                                                    &MovieInfo::url_poster,
                                                    &MovieInfo::url_poster_retina,
                                                    &MovieInfo::url_movie_detail,
                                                    &MovieInfo::url_comment,
                                                    &MovieInfo::price,
                                                    &MovieInfo::director,
                                                    &MovieInfo::artist,
                                                    &MovieInfo::intro,
                                                    &MovieInfo::area,
                                                    &MovieInfo::score,
                                                    &MovieInfo::tags,
                                                    &MovieInfo::multi_episode_url,
                                                    &MovieInfo::related_movie_url,
                                                    &MovieInfo::url_action};
// Holds the list's own texts only; the movies it contains are cleaned and copied through
// kMovieInfoTexts.
constexpr TextField<MovieList> kMovieListTexts[] = {&MovieList::url_next_movie_list,
                                                    &MovieList::url_prior_movie_list};
constexpr TextField<MovieEpisode> kEpisodeTexts[] = {
    &MovieEpisode::episode_title, &MovieEpisode::short_intro, &MovieEpisode::date,
    &MovieEpisode::url_episode_poster};
constexpr TextField<MovieComment> kCommentTexts[] = {&MovieComment::review_title,
                                                     &MovieComment::review_content,
                                                     &MovieComment::author, &MovieComment::date};
constexpr TextField<MovieCommentList> kCommentListTexts[] = {
    &MovieCommentList::url_next_movie_reviews, &MovieCommentList::url_prior_movie_reviews};
constexpr TextField<RelatedMovie> kRelatedTexts[] = {
    &RelatedMovie::title,      &RelatedMovie::single_intro,      &RelatedMovie::score,
    &RelatedMovie::url_poster, &RelatedMovie::url_poster_retina, &RelatedMovie::url_movie_detail};
constexpr TextField<RelatedMovieList> kRelatedListTexts[] = {
    &RelatedMovieList::url_next_multi_parts, &RelatedMovieList::url_pre_multi_parts};
constexpr TextField<SearchType> kSearchTypeTexts[] = {&SearchType::name, &SearchType::code};
constexpr TextField<SearchMovie> kSearchMovieTexts[] = {&SearchMovie::title,
                                                        &SearchMovie::url_movie_detail};
constexpr TextField<SearchFilter> kSearchFilterTexts[] = {&SearchFilter::value,
                                                          &SearchFilter::filter_text};
constexpr TextField<HomePageMovie> kHomeMovieTexts[] = {&HomePageMovie::title,
                                                        &HomePageMovie::intro,
                                                        &HomePageMovie::url_movie_detail,
                                                        &HomePageMovie::url_big_poster,
                                                        &HomePageMovie::url_big_poster_retina,
                                                        &HomePageMovie::url_movie_poster,
                                                        &HomePageMovie::url_movie_poster_retina,
                                                        &HomePageMovie::version,
                                                        &HomePageMovie::score,
                                                        &HomePageMovie::ch_title,
                                                        &HomePageMovie::en_title};
constexpr TextField<HomePageRecommend> kRecommendTexts[] = {
    &HomePageRecommend::recommend_title, &HomePageRecommend::url, &HomePageRecommend::en_title,
    &HomePageRecommend::ch_title};
constexpr TextField<HomePageRankingMovie> kRankingTexts[] = {
    &HomePageRankingMovie::title,
    &HomePageRankingMovie::url_movie_detail,
    &HomePageRankingMovie::url_movie_poster,
    &HomePageRankingMovie::ch_title,
    &HomePageRankingMovie::en_title,
    &HomePageRankingMovie::version};
constexpr TextField<HomePageFrame> kHomeFrameTexts[] = {
    &HomePageFrame::url, &HomePageFrame::en_title, &HomePageFrame::ch_title};
constexpr TextField<RmdAppPage> kRmdPageTexts[] = {&RmdAppPage::en_title, &RmdAppPage::cn_title,
                                                   &RmdAppPage::url};
constexpr TextField<RmdApp> kRmdAppTexts[] = {&RmdApp::title, &RmdApp::url_app_icon,
                                              &RmdApp::url_app_store, &RmdApp::app_scheme,
                                              &RmdApp::app_intro};
constexpr TextField<VideoAdInfo> kVideoAdTexts[] = {
    &VideoAdInfo::ad_play_url, &VideoAdInfo::ad_click_tj_url, &VideoAdInfo::ad_other_tj_url};
// Shared by the two ad lists of HomePageAds, which both hold AdInfo entries, for cleaning as well
// as copying.
constexpr TextField<AdInfo> kAdTexts[] = {&AdInfo::ad_url,
                                          &AdInfo::title,
                                          &AdInfo::short_intro,
                                          &AdInfo::url_big_poster,
                                          &AdInfo::url_big_poster_retina,
                                          &AdInfo::ad_click_tj_url,
                                          &AdInfo::ad_other_tj_url,
                                          &AdInfo::ad_other_tj_click_url,
                                          &AdInfo::ch_title,
                                          &AdInfo::en_title};

// Entry kinds: zeroed with empty lists, cleaned back to that state.
void init_entry(void *) {}
// An exact pointer type wins over the void * version above, so an entry type with a list inside
// gets its list set up here. A new type of that sort needs its own overload: without one, the call
// quietly falls back to the version that does nothing, and the list stays merely zeroed.
void init_entry(MovieEpisode *e) {
  list_init(&e->parts);
}
void init_entry(SearchSection *e) {
  list_init(&e->movies);
}
void init_entry(SearchFilter *e) {
  list_init(&e->sections);
}
void init_entry(HomePageRecommend *e) {
  list_init(&e->movies);
}

// Declared ahead of its definition because the two depend on each other: clean_entry for an entry
// with a list calls clear_list, and clear_list calls clean_entry for each element.
template <typename T>
void clear_list(LIST *list);

void clean_entry(MainFrameTab *e) {
  clean_texts(e, kTabTexts);
}
void clean_entry(MovieInfo *e) {
  clean_texts(e, kMovieInfoTexts);
}
// The texts sit inside an array of url records, which a table of member pointers cannot name, so
// they are cleared by a loop. The levels stored beside them keep their values.
void clean_entry(MoviePart *e) {
  for (MoviePartUrl &u : e->urls) {
    vstring_clear(&u.url_play);
    vstring_clear(&u.url_download);
  }
}
// Cleans two levels: the episode's own texts, then each part with its urls, whose memory is freed
// by clear_list.
void clean_entry(MovieEpisode *e) {
  clean_texts(e, kEpisodeTexts);
  clear_list<MoviePart>(&e->parts);
}
void clean_entry(MovieComment *e) {
  clean_texts(e, kCommentTexts);
}
void clean_entry(RelatedMovie *e) {
  clean_texts(e, kRelatedTexts);
}
void clean_entry(SearchType *e) {
  clean_texts(e, kSearchTypeTexts);
}
void clean_entry(SearchMovie *e) {
  clean_texts(e, kSearchMovieTexts);
}
void clean_entry(SearchSection *e) {
  vstring_clear(&e->sec_title);
  clear_list<SearchMovie>(&e->movies);
}
// Reaches down three levels: the filter's texts, then each section with its title, then the movies
// of that section. Every level frees its elements through clear_list, so the recursion ends at
// SearchMovie, which has no list.
void clean_entry(SearchFilter *e) {
  clean_texts(e, kSearchFilterTexts);
  clear_list<SearchSection>(&e->sections);
}
void clean_entry(SearchSuggestion *e) {
  vstring_clear(&e->title);
}
void clean_entry(HomePageMovie *e) {
  clean_texts(e, kHomeMovieTexts);
}
void clean_entry(HomePageRecommend *e) {
  clean_texts(e, kRecommendTexts);
  clear_list<HomePageMovie>(&e->movies);
}
void clean_entry(HomePageRankingMovie *e) {
  clean_texts(e, kRankingTexts);
}
void clean_entry(RmdAppPage *e) {
  clean_texts(e, kRmdPageTexts);
}
void clean_entry(RmdApp *e) {
  clean_texts(e, kRmdAppTexts);
}
void clean_entry(VideoAdInfo *e) {
  clean_texts(e, kVideoAdTexts);
}
void clean_entry(AdInfo *e) {
  clean_texts(e, kAdTexts);
}
// Nothing in this entry needs releasing, but clear_list and destroy_as call clean_entry for every
// type, so the overload has to exist.
void clean_entry(InvalidAd *) {}

// Asks for the lines of an entry that cleaning it reads and writes (written out one by one: a
// loop of nothing but prefetches is dropped by the compiler).
template <size_t... Line>
void prefetch_lines(const char *at, std::index_sequence<Line...>) {
  (__builtin_prefetch(at + 64 * Line), ...);
}
// Dividing the size by 64 rounds down, and an entry need not start on a line boundary, hence the
// two extra lines. With 200 bytes, 200 / 64 is 3, so 5 lines are asked for; an entry starting at
// byte 63 of a line runs to byte 262 and does touch 5. Asking past the end does no harm, since a
// prefetch does not fault.
template <typename T>
void prefetch_entry(const void *entry) {
  if (entry != nullptr)
    prefetch_lines(static_cast<const char *>(entry), std::make_index_sequence<sizeof(T) / 64 + 2>{});
}

// Empties the list, cleaning and freeing each entry, and leaves the list usable. The definition
// stands below the clean_entry overloads so that the call inside can find them; a new overload
// belongs above it too.
template <typename T>
void clear_list(LIST *list) {
  // A list's entries lie apart in memory and have mostly left the cache by the time the list is
  // cleaned: the lines of the entry a few places ahead are fetched while this one is cleaned.
  constexpr int kAhead = 4;
  // Starts at the head, fetches up to four entries and stops on the fifth node or at the end. With
  // 6 entries, numbers 0 to 3 are fetched here; the first two turns of the loop below fetch 4 and
  // 5, after which this pointer rests at the end.
  LIST_NODE *ahead = LIST_BEGIN(*list);
  for (int i = 0; i < kAhead && ahead != LIST_END(*list); ++i, ahead = LIST_NEXT(ahead))
    prefetch_entry<T>(LIST_VALUE(ahead));
  void *data = nullptr;
  while (list_size(list) > 0) {
    // The pointer is moved on before the pop, while its node is still linked. This relies on
    // list_pop taking the front node: the pointer then stays ahead of the node being removed and
    // is never left on one that is gone.
    if (ahead != LIST_END(*list)) {
      prefetch_entry<T>(LIST_VALUE(ahead));
      ahead = LIST_NEXT(ahead);
    }
    list_pop(list, &data);
    // A node may carry no entry. It has been popped by now, so skipping it still brings the loop
    // nearer to its end.
    if (data == nullptr) continue;
    // Cleaning must come before freeing, because the pointers to the entry's texts and inner lists
    // are stored in the entry itself.
    clean_entry(static_cast<T *>(data));
    catalogue_free(data);
  }
}

// Deep copies of entries, each answering 0 or -1 with a clean destination.
int32_t copy_entry(MovieInfo *dst, const MovieInfo *src) {
  *dst = *src;
  // The plain assignment above has brought over the numbers and flags, and also src's text
  // pointers, which copy_texts now replaces. Whatever dst held before is overwritten without being
  // released, so dst must be new or already cleaned.
  if (copy_texts(dst, src, kMovieInfoTexts) != 0) {
    clean_entry(dst);
    return -1;
  }
  return 0;
}

// Does by hand what copy_texts does from a table, as the texts lie in an array: first detach every
// url from src, then duplicate them level by level.
int32_t copy_entry(MoviePart *dst, const MoviePart *src) {
  *dst = *src;
  // This has to be finished for all levels before any copy is tried. Otherwise a failure at the
  // first level would let clean_entry free the urls of later levels that still belong to src.
  for (MoviePartUrl &u : dst->urls) {
    vstring_construct(&u.url_play);
    vstring_construct(&u.url_download);
  }
  for (int i = 0; i < MOVIE_PART_LEVELS; ++i) {
    const MoviePartUrl &s = src->urls[i];
    MoviePartUrl &d = dst->urls[i];
    // Null urls are passed over and stay empty in dst. A failed play url ends the test at once, so
    // the download url of that level is not tried.
    if ((!vstring_is_null(&s.url_play) &&
         vstring_construct_from_cstr(&d.url_play, s.url_play.data, s.url_play.len) != 0) ||
        (!vstring_is_null(&s.url_download) &&
         vstring_construct_from_cstr(&d.url_download, s.url_download.data, s.url_download.len) !=
             0)) {
      clean_entry(dst);
      return -1;
    }
  }
  return 0;
}

int32_t copy_entry(MovieComment *dst, const MovieComment *src) {
  *dst = *src;
  if (copy_texts(dst, src, kCommentTexts) != 0) {
    clean_entry(dst);
    return -1;
  }
  return 0;
}

int32_t copy_entry(AdInfo *dst, const AdInfo *src) {
  *dst = *src;
  if (copy_texts(dst, src, kAdTexts) != 0) {
    clean_entry(dst);
    return -1;
  }
  return 0;
}

// Allocates an entry in its empty state: all bytes zero, and any inner list initialised. *entry is
// written only on success. The memory comes from catalogue_alloc and must go back through
// catalogue_free, as clear_list and destroy_as do.
template <typename T>
int32_t new_entry(T **entry) {
  void *mem = nullptr;
  if (catalogue_alloc(sizeof(T), &mem) != 0 || mem == nullptr) return -1;
  std::memset(mem, 0, sizeof(T));
  *entry = static_cast<T *>(mem);
  // Must follow the memset, which would wipe out an initialised list.
  init_entry(*entry);
  return 0;
}

// Appends deep copies of at most `limit` entries of src to dst; -1 on a failed allocation (what
// was appended stays in dst for the caller to clean).
template <typename T>
int32_t copy_list(LIST *dst, const LIST *src, uint32_t limit) {
  uint32_t n = 0;
  // The walk ends at whichever comes first, the end of src or the limit. With a limit of 20 and 50
  // entries, the first 20 are copied; with a limit of 0, none.
  for (LIST_NODE *node = LIST_BEGIN(*src); node != LIST_END(*src) && n < limit;
       node = LIST_NEXT(node), ++n) {
    T *entry = nullptr;
    if (new_entry(&entry) != 0) return -1;
    if (copy_entry(entry, static_cast<const T *>(LIST_VALUE(node))) != 0) {
      // Freeing is enough here, because a failed copy_entry has already cleaned the entry.
      catalogue_free(entry);
      return -1;
    }
    if (list_push(dst, entry) != 0) {
      // The copy succeeded, so the entry owns texts by now. As the list did not take it, it must
      // be cleaned as well as freed, or those texts would leak.
      clean_entry(entry);
      catalogue_free(entry);
      return -1;
    }
  }
  return 0;
}

// Stands below copy_list because it needs that template for its parts, while copy_list in turn
// uses the MoviePart overload further up.
int32_t copy_entry(MovieEpisode *dst, const MovieEpisode *src) {
  *dst = *src;
  // The assignment copied src's list header, so until this line dst->parts refers to src's nodes.
  // It must be reset before anything can fail, since clean_entry would otherwise pop and free the
  // parts of src.
  list_init(&dst->parts);
  // If the texts fail, the parts are not attempted and the list is still empty. If the parts fail
  // midway, those already appended are in dst->parts. In both cases clean_entry releases exactly
  // what was made.
  if (copy_texts(dst, src, kEpisodeTexts) != 0 ||
      copy_list<MoviePart>(&dst->parts, &src->parts, UINT32_MAX) != 0) {
    clean_entry(dst);
    return -1;
  }
  return 0;
}

// The player screen's answers for the play-URL choice; none until it installs them.
MovieDataPlayerHooks g_player_hooks = {};

}  // namespace

// Replaces dst with a deep copy of src. dst must be zeroed or hold a valid record, because its old
// contents are released first. On failure dst ends up zeroed and the answer is -1.
int32_t movie_data_movie_info_copy(MovieInfo *dst, const MovieInfo *src) {
  if (dst == nullptr || src == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Copying a record onto itself must stop here: the cleaning that follows would destroy the
  // source.
  if (dst == src) return 0;
  movie_data_movie_info_clean(dst);
  // copy_entry has already released the texts when it fails, but the numbers taken over from src
  // are still in dst. The second cleaning zeroes them too.
  return copy_entry(dst, src) == 0 ? 0 : (movie_data_movie_info_clean(dst), -1);
}

void movie_data_movie_info_clean(MovieInfo *info) {
  if (info == nullptr) return;
  clean_entry(info);
  // Comes after the release, since zeroing first would lose the pointers to the texts. A zeroed
  // record can be cleaned again or filled anew.
  std::memset(info, 0, sizeof(*info));
}

int32_t movie_data_movie_comment_content_copy(MovieComment *dst, const MovieComment *src) {
  if (dst == nullptr || src == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (dst == src) return 0;
  movie_data_movie_comment_content_clean(dst);
  return copy_entry(dst, src) == 0 ? 0 : (movie_data_movie_comment_content_clean(dst), -1);
}

void movie_data_movie_comment_content_clean(MovieComment *comment) {
  if (comment == nullptr) return;
  clean_entry(comment);
  std::memset(comment, 0, sizeof(*comment));
}

// A failed copy answers 1 here, where the movie info and comment copies answer -1, so callers
// should test for non-zero rather than for a negative value. dst is left empty in that case.
int32_t movie_data_movie_episode_info_copy(MovieEpisode *dst, const MovieEpisode *src) {
  if (dst == nullptr || src == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (dst == src) return 0;
  movie_data_movie_episode_info_clean(dst);
  if (copy_entry(dst, src) != 0) {
    movie_data_movie_episode_info_clean(dst);
    return 1;
  }
  return 0;
}

void movie_data_movie_episode_info_clean(MovieEpisode *episode) {
  if (episode == nullptr) return;
  clean_entry(episode);
  std::memset(episode, 0, sizeof(*episode));
  // Zeroing also wiped the list header, so it is initialised again; afterwards the episode can
  // take new parts or be cleaned once more.
  list_init(&episode->parts);
}

// Copies the list's figures and texts, but only as many movies as the index range covers, however
// many src actually holds. The figures are taken over unchanged even when fewer movies are copied.
int32_t movie_data_movie_list_copy(MovieList *dst, const MovieList *src) {
  if (dst == nullptr || src == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (dst == src) return 0;
  movie_data_movie_list_clean(dst);
  // The fields are assigned one at a time instead of by copying the whole struct, because
  // dst->movies has just been initialised by the cleaning and must not be replaced by src's list
  // header.
  dst->total_count = src->total_count;
  dst->start_index = src->start_index;
  dst->end_index = src->end_index;
  dst->total_page = src->total_page;
  dst->current_page = src->current_page;
  dst->pic_mode = src->pic_mode;
  // The end index is treated as exclusive: from 20 to 40 gives room for 20 movies, and an end
  // equal to or below the start gives none. The start is widened to 64 bits before subtracting, so
  // a large negative start cannot overflow the difference.
  const int64_t room = static_cast<int64_t>(src->end_index) - src->start_index;
  const uint32_t limit = room <= 0 ? 0 : static_cast<uint32_t>(room);
  if (copy_texts(dst, src, kMovieListTexts) != 0 ||
      copy_list<MovieInfo>(&dst->movies, &src->movies, limit) != 0) {
    movie_data_movie_list_clean(dst);
    return -1;
  }
  return 0;
}

void movie_data_movie_list_clean(MovieList *list) {
  if (list == nullptr) return;
  clean_texts(list, kMovieListTexts);
  clear_list<MovieInfo>(&list->movies);
  std::memset(list, 0, sizeof(*list));
  list_init(&list->movies);
}

// Unlike the other copies, this one appends: ads already in dst stay, and those of src are added
// behind the existing call's results. dst must therefore be initialised beforehand.
int32_t movie_data_home_page_ads_copy(HomePageAds *dst, const HomePageAds *src) {
  if (dst == nullptr || src == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Without this, each list would be appended to while it is being walked.
  if (dst == src) return 0;
  const uint32_t ads_before = list_size(&dst->ads);
  const uint32_t rmd_before = list_size(&dst->rmd_ads);
  if (copy_list<AdInfo>(&dst->ads, &src->ads, UINT32_MAX) != 0 ||
      copy_list<AdInfo>(&dst->rmd_ads, &src->rmd_ads, UINT32_MAX) != 0) {
    // A failure empties dst completely, including the ads it held before the call.
    movie_data_home_page_ads_clean(dst);
    return -1;
  }
  // The counters grow by what was really appended, not by src's own counters. If dst held 2 ads
  // and src has 3, the size goes from 2 to 5 and count rises by 3.
  dst->count += static_cast<int32_t>(list_size(&dst->ads) - ads_before);
  dst->rmd_count += static_cast<int32_t>(list_size(&dst->rmd_ads) - rmd_before);
  return 0;
}

void movie_data_home_page_ads_clean(HomePageAds *ads) {
  if (ads == nullptr) return;
  clear_list<AdInfo>(&ads->ads);
  clear_list<AdInfo>(&ads->rmd_ads);
  std::memset(ads, 0, sizeof(*ads));
  list_init(&ads->ads);
  list_init(&ads->rmd_ads);
}

void movie_data_main_frame_tab_clean(MainFrameTab *tab) {
  if (tab == nullptr) return;
  clean_entry(tab);
  std::memset(tab, 0, sizeof(*tab));
}

// Tab choices.

namespace {

// Group 0 stores its items in a different struct from the other groups, behind the same untyped
// pointer. The size given here and the casts in the accessors below must agree on that split, or
// copies and indexing would go wrong.
size_t item_size(int32_t group) {
  return group == 0 ? sizeof(QueryFilterItem0) : sizeof(QueryFilterItem);
}

}  // namespace

// Also serves as the range check for the two accessors that follow. The index is checked against
// the capacity, not the count, so allocated items beyond the count can be reached. frame itself
// must not be null.
char *query_frame_item_value(QueryResultPageFrame *frame, int32_t group, int32_t i) {
  if (group < 0 || group >= QUERY_FILTER_GROUPS || frame->filters[group].items == nullptr ||
      i < 0 || i >= frame->filter_capacity[group])
    return nullptr;
  if (group == 0) return static_cast<QueryFilterItem0 *>(frame->filters[0].items)[i].value;
  return static_cast<QueryFilterItem *>(frame->filters[group].items)[i].value;
}

char *query_frame_item_text(QueryResultPageFrame *frame, int32_t group, int32_t i) {
  // The value lookup is used only to check the group and the index, so that the casts below never
  // index outside the items.
  if (query_frame_item_value(frame, group, i) == nullptr) return nullptr;
  if (group == 0) return static_cast<QueryFilterItem0 *>(frame->filters[0].items)[i].text;
  return static_cast<QueryFilterItem *>(frame->filters[group].items)[i].text;
}

// Answers the address of the flag inside the item, so a caller can change the selection in place.
// Null means that the group or index is out of range or that the group has no items.
int32_t *query_frame_item_selected(QueryResultPageFrame *frame, int32_t group, int32_t i) {
  if (query_frame_item_value(frame, group, i) == nullptr) return nullptr;
  if (group == 0) return &static_cast<QueryFilterItem0 *>(frame->filters[0].items)[i].selected;
  return &static_cast<QueryFilterItem *>(frame->filters[group].items)[i].selected;
}

void movie_data_query_frame_clean(QueryResultPageFrame *frame) {
  if (frame == nullptr) return;
  for (int g = 0; g < QUERY_FILTER_GROUPS; ++g) {
    // The items are freed as one block, which matches the single allocation per group made by
    // movie_data_query_frame_copy.
    catalogue_free(frame->filters[g].items);
    vstring_clear(&frame->filter_text[g]);
    vstring_clear(&frame->filter_text_en[g]);
  }
  vstring_clear(&frame->url_query);
  // Resets the item pointers together with the capacities and counts, so nothing refers to the
  // freed blocks and a second cleaning finds no items.
  std::memset(frame, 0, sizeof(*frame));
}

// Makes dst an independent copy of src, releasing what dst held. On any failure dst is cleaned
// back to zero and -1 is answered.
int32_t movie_data_query_frame_copy(QueryResultPageFrame *dst, const QueryResultPageFrame *src) {
  if (dst == nullptr || src == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (dst == src) return 0;
  movie_data_query_frame_clean(dst);
  *dst = *src;
  // After the struct assignment dst shares src's items and texts. Every group is detached before
  // the first allocation, because the cleaning on a failure path goes over all groups and would
  // otherwise free blocks belonging to src.
  for (int g = 0; g < QUERY_FILTER_GROUPS; ++g) {
    dst->filters[g].items = nullptr;
    vstring_construct(&dst->filter_text[g]);
    vstring_construct(&dst->filter_text_en[g]);
  }
  vstring_construct(&dst->url_query);
  for (int g = 0; g < QUERY_FILTER_GROUPS; ++g) {
    const void *items = src->filters[g].items;
    const int32_t capacity = src->filter_capacity[g];
    if (items != nullptr && capacity > 0) {
      // The whole capacity is copied, not just the counted items, because the accessors allow any
      // index below the capacity. With a capacity of 8 and a count of 5, all 8 items are
      // duplicated.
      const size_t bytes = item_size(g) * static_cast<size_t>(capacity);
      void *mem = nullptr;
      if (catalogue_alloc(bytes, &mem) != 0) {
        movie_data_query_frame_clean(dst);
        return -1;
      }
      std::memcpy(mem, items, bytes);
      // Stored in dst at once, so that a later failure in this or another group releases the block
      // through the cleaning.
      dst->filters[g].items = mem;
    }
    if (vstring_copy(&dst->filter_text[g], &src->filter_text[g]) != 0 ||
        vstring_copy(&dst->filter_text_en[g], &src->filter_text_en[g]) != 0) {
      movie_data_query_frame_clean(dst);
      return -1;
    }
  }
  if (vstring_copy(&dst->url_query, &src->url_query) != 0) {
    movie_data_query_frame_clean(dst);
    return -1;
  }
  return 0;
}

// Answers 1 when both frames have the same order, the same selected filters, and in every group
// the same item values with the same selected flags in the same sequence. Item texts, filter texts
// and url_query are not compared. A null frame gives 0, even when both are null.
int32_t movie_data_query_frame_same_selection(const QueryResultPageFrame *a,
                                              const QueryResultPageFrame *b) {
  if (a == nullptr || b == nullptr) return 0;
  if (a->selected_order != b->selected_order) return 0;
  for (int s = 0; s < QUERY_FILTER_GROUPS; ++s)
    if (a->selected_filter[s] != b->selected_filter[s]) return 0;
  // The accessors take a non-const frame because they can hand out writable addresses. Here their
  // results are only read, so the frames are not modified.
  auto *ma = const_cast<QueryResultPageFrame *>(a);
  auto *mb = const_cast<QueryResultPageFrame *>(b);
  for (int g = 0; g < QUERY_FILTER_GROUPS; ++g) {
    const int32_t count = a->filters[g].count;
    if (count != b->filters[g].count) return 0;
    for (int32_t i = 0; i < count; ++i) {
      const char *va = query_frame_item_value(ma, g, i);
      const char *vb = query_frame_item_value(mb, g, i);
      // A count may exceed what the accessors can reach, for instance when there are no items or
      // the capacity is smaller. An item missing on both sides counts as equal; missing on just
      // one side, it makes the frames differ.
      if (va == nullptr || vb == nullptr) {
        if (va != vb) return 0;
        continue;
      }
      if (std::strcmp(va, vb) != 0) return 0;
      // These addresses need no null check: the value lookups above passed the same range check
      // for both frames.
      if (*query_frame_item_selected(ma, g, i) != *query_frame_item_selected(mb, g, i)) return 0;
    }
  }
  return 1;
}

// Document records by kind.

void movie_data_record_init(int32_t type, void *record) {
  // Only sets the empty state and releases nothing, so it is meant for raw memory or for a record
  // whose contents were already released. Each kind is zeroed first and its lists are initialised
  // afterwards, since the zeroing would undo them.
  if (record == nullptr) return;
  switch (type) {
    case MOVIE_DATA_MAIN_FRAME: {
      auto *r = static_cast<MainFrame *>(record);
      std::memset(r, 0, sizeof(*r));
      list_init(&r->tabs);
      break;
    }
    case MOVIE_DATA_HOME_PAGE_FRAME: {
      auto *r = static_cast<HomePageFrame *>(record);
      std::memset(r, 0, sizeof(*r));
      list_init(&r->big_posters);
      list_init(&r->recommends);
      list_init(&r->ranking);
      break;
    }
    case MOVIE_DATA_RMD_APP: {
      auto *r = static_cast<RmdAppFrame *>(record);
      std::memset(r, 0, sizeof(*r));
      list_init(&r->pages);
      list_init(&r->apps);
      break;
    }
    case MOVIE_DATA_QUERY_FRAME:
      std::memset(record, 0, sizeof(QueryResultPageFrame));
      break;
    case MOVIE_DATA_MOVIE_LIST: {
      auto *r = static_cast<MovieList *>(record);
      std::memset(r, 0, sizeof(*r));
      list_init(&r->movies);
      break;
    }
    case MOVIE_DATA_DETAIL:
      std::memset(record, 0, sizeof(MovieDetail));
      break;
    case MOVIE_DATA_EPISODE_LIST: {
      auto *r = static_cast<MovieEpisodeList *>(record);
      std::memset(r, 0, sizeof(*r));
      list_init(&r->episodes);
      break;
    }
    case MOVIE_DATA_COMMENTS: {
      auto *r = static_cast<MovieCommentList *>(record);
      std::memset(r, 0, sizeof(*r));
      list_init(&r->reviews);
      break;
    }
    case MOVIE_DATA_RELATED: {
      auto *r = static_cast<RelatedMovieList *>(record);
      std::memset(r, 0, sizeof(*r));
      list_init(&r->movies);
      break;
    }
    case MOVIE_DATA_SEARCH_PAGE: {
      auto *r = static_cast<SearchPageInfo *>(record);
      std::memset(r, 0, sizeof(*r));
      list_init(&r->types);
      list_init(&r->filters);
      break;
    }
    // This kind has no struct around it: the record is the list itself, which the size and clean
    // switches assume as well.
    case MOVIE_DATA_SUGGESTIONS:
      list_init(static_cast<LIST *>(record));
      break;
    // Two complete movie lists are embedded here, so both inner lists need setting up.
    case MOVIE_DATA_SEARCH_RESULT: {
      auto *r = static_cast<SearchResult *>(record);
      std::memset(r, 0, sizeof(*r));
      list_init(&r->results.movies);
      list_init(&r->recommended.movies);
      break;
    }
    case MOVIE_DATA_VIDEO_ADS: {
      auto *r = static_cast<VideoAds *>(record);
      std::memset(r, 0, sizeof(*r));
      list_init(&r->ads);
      break;
    }
    case MOVIE_DATA_HOME_PAGE_ADS: {
      auto *r = static_cast<HomePageAds *>(record);
      std::memset(r, 0, sizeof(*r));
      list_init(&r->ads);
      list_init(&r->rmd_ads);
      break;
    }
    case MOVIE_DATA_INVALID_ADS: {
      auto *r = static_cast<InvalidAds *>(record);
      std::memset(r, 0, sizeof(*r));
      list_init(&r->ads);
      break;
    }
    // The record is a plain buffer of fixed size, and all zeros make it an empty string.
    case MOVIE_DATA_LOADING_REPORT:
      std::memset(record, 0, MOVIE_DATA_REPORT_URL_SIZE);
      break;
    default:
      break;
  }
}

namespace {

// An unknown kind has size 0, which movie_data_record_create turns into an error. A new kind needs
// a case here, in movie_data_record_init and, if it owns anything, in movie_data_record_clean.
// With the init case missing, create would hand out memory that nobody has filled.
size_t record_size(int32_t type) {
  switch (type) {
    case MOVIE_DATA_MAIN_FRAME:
      return sizeof(MainFrame);
    case MOVIE_DATA_HOME_PAGE_FRAME:
      return sizeof(HomePageFrame);
    case MOVIE_DATA_RMD_APP:
      return sizeof(RmdAppFrame);
    case MOVIE_DATA_QUERY_FRAME:
      return sizeof(QueryResultPageFrame);
    case MOVIE_DATA_MOVIE_LIST:
      return sizeof(MovieList);
    case MOVIE_DATA_DETAIL:
      return sizeof(MovieDetail);
    case MOVIE_DATA_EPISODE_LIST:
      return sizeof(MovieEpisodeList);
    case MOVIE_DATA_COMMENTS:
      return sizeof(MovieCommentList);
    case MOVIE_DATA_RELATED:
      return sizeof(RelatedMovieList);
    case MOVIE_DATA_SEARCH_PAGE:
      return sizeof(SearchPageInfo);
    case MOVIE_DATA_SUGGESTIONS:
      return sizeof(LIST);
    case MOVIE_DATA_SEARCH_RESULT:
      return sizeof(SearchResult);
    case MOVIE_DATA_VIDEO_ADS:
      return sizeof(VideoAds);
    case MOVIE_DATA_HOME_PAGE_ADS:
      return sizeof(HomePageAds);
    case MOVIE_DATA_INVALID_ADS:
      return sizeof(InvalidAds);
    case MOVIE_DATA_LOADING_REPORT:
      return MOVIE_DATA_REPORT_URL_SIZE;
    default:
      return 0;
  }
}

}  // namespace

// Tells a bad argument or unknown kind apart from a failed allocation, and writes *record only on
// success. The record is to be given back to movie_data_record_destroy with the same type.
int32_t movie_data_record_create(int32_t type, void **record) {
  if (record == nullptr) return QV_ERR_INVALID_ARGUMENT;
  const size_t size = record_size(type);
  if (size == 0) return QV_ERR_INVALID_ARGUMENT;
  void *mem = nullptr;
  if (catalogue_alloc(size, &mem) != 0 || mem == nullptr) return QV_ERR_OUT_OF_MEMORY;
  movie_data_record_init(type, mem);
  *record = mem;
  return 0;
}

// Releases what the record owns and returns it to the state that movie_data_record_init sets, so
// it can be filled again. The record must have been initialised, and type must be the kind it was
// created as, since it decides how the memory is read.
void movie_data_record_clean(int32_t type, void *record) {
  if (record == nullptr) return;
  switch (type) {
    case MOVIE_DATA_MAIN_FRAME: {
      auto *r = static_cast<MainFrame *>(record);
      clear_list<MainFrameTab>(&r->tabs);
      vstring_clear(&r->rmd_app_url);
      break;
    }
    case MOVIE_DATA_HOME_PAGE_FRAME: {
      auto *r = static_cast<HomePageFrame *>(record);
      clear_list<HomePageMovie>(&r->big_posters);
      clear_list<HomePageRecommend>(&r->recommends);
      clear_list<HomePageRankingMovie>(&r->ranking);
      clean_texts(r, kHomeFrameTexts);
      break;
    }
    case MOVIE_DATA_RMD_APP: {
      auto *r = static_cast<RmdAppFrame *>(record);
      clear_list<RmdAppPage>(&r->pages);
      clear_list<RmdApp>(&r->apps);
      vstring_clear(&r->en_title);
      vstring_clear(&r->cn_title);
      break;
    }
    case MOVIE_DATA_QUERY_FRAME:
      movie_data_query_frame_clean(static_cast<QueryResultPageFrame *>(record));
      break;
    case MOVIE_DATA_MOVIE_LIST:
      movie_data_movie_list_clean(static_cast<MovieList *>(record));
      break;
    case MOVIE_DATA_DETAIL:
      // The detail record is accepted as a MovieInfo, so its texts are released by that cleaning;
      // the init call at the end then zeroes the full size of MovieDetail.
      movie_data_movie_info_clean(static_cast<MovieDetail *>(record));
      break;
    case MOVIE_DATA_EPISODE_LIST:
      clear_list<MovieEpisode>(&static_cast<MovieEpisodeList *>(record)->episodes);
      break;
    case MOVIE_DATA_COMMENTS: {
      auto *r = static_cast<MovieCommentList *>(record);
      clear_list<MovieComment>(&r->reviews);
      clean_texts(r, kCommentListTexts);
      break;
    }
    case MOVIE_DATA_RELATED: {
      auto *r = static_cast<RelatedMovieList *>(record);
      clear_list<RelatedMovie>(&r->movies);
      clean_texts(r, kRelatedListTexts);
      break;
    }
    case MOVIE_DATA_SEARCH_PAGE: {
      auto *r = static_cast<SearchPageInfo *>(record);
      vstring_clear(&r->url_query);
      clear_list<SearchType>(&r->types);
      clear_list<SearchFilter>(&r->filters);
      break;
    }
    case MOVIE_DATA_SUGGESTIONS:
      clear_list<SearchSuggestion>(static_cast<LIST *>(record));
      break;
    case MOVIE_DATA_SEARCH_RESULT: {
      auto *r = static_cast<SearchResult *>(record);
      movie_data_movie_list_clean(&r->results);
      movie_data_movie_list_clean(&r->recommended);
      break;
    }
    case MOVIE_DATA_VIDEO_ADS:
      clear_list<VideoAdInfo>(&static_cast<VideoAds *>(record)->ads);
      break;
    case MOVIE_DATA_HOME_PAGE_ADS:
      movie_data_home_page_ads_clean(static_cast<HomePageAds *>(record));
      break;
    case MOVIE_DATA_INVALID_ADS:
      clear_list<InvalidAd>(&static_cast<InvalidAds *>(record)->ads);
      break;
    // Kinds without a case, such as the loading report, have nothing to release here. The init
    // call below still zeroes the report's buffer.
    default:
      break;
  }
  // Needed for the kinds that only emptied their lists and texts, whose numbers would otherwise
  // survive. For kinds whose own cleaning has already reset them, it just repeats the reset.
  movie_data_record_init(type, record);
}

// For records from movie_data_record_create only, as the memory is handed to catalogue_free. One
// embedded in another struct should be cleaned instead.
void movie_data_record_destroy(int32_t type, void *record) {
  if (record == nullptr) return;
  movie_data_record_clean(type, record);
  catalogue_free(record);
}

// Part URLs.

namespace {

// Matches the level stored in each slot, not the slot's position, so the urls may stand in any
// order. If two slots carry the same level, the first one is taken.
const MoviePartUrl *find_level(const MoviePart *part, int32_t level) {
  if (part == nullptr) return nullptr;
  for (const MoviePartUrl &u : part->urls)
    if (u.display_level == level) return &u;
  return nullptr;
}

}  // namespace

// Null when part is null or no slot carries this exact level; no other level is tried.
const char *movie_data_movie_part_info_get_play_url(const MoviePart *part, int32_t level) {
  const MoviePartUrl *u = find_level(part, level);
  return u ? vstring_cstr(&u->url_play) : nullptr;
}

const char *movie_data_movie_part_info_get_download_url(const MoviePart *part, int32_t level) {
  const MoviePartUrl *u = find_level(part, level);
  return u ? vstring_cstr(&u->url_download) : nullptr;
}

// The struct is copied, so the caller's need not outlive the call, but its context pointer is kept
// and passed to later hook calls. Null removes the hooks, after which
// movie_data_movie_part_info_get_play_url_38 answers null.
void movie_data_set_player_hooks(const MovieDataPlayerHooks *hooks) {
  g_player_hooks = hooks ? *hooks : MovieDataPlayerHooks{};
}

// Chooses a url in two stages: first one that the download hook reports as being in download,
// within what machine_level permits, then one by the wanted level with fallbacks. Without a
// current_player hook, or when it answers anything but 1, the result is null and neither stage
// runs.
const char *movie_data_movie_part_info_get_play_url_38(const MoviePart *part, int32_t wanted) {
  if (part == nullptr || g_player_hooks.current_player == nullptr) return nullptr;
  int32_t machine_level = 0;
  if (g_player_hooks.current_player(g_player_hooks.context, &machine_level) != 1) return nullptr;
  const char *url3 = movie_data_movie_part_info_get_play_url(part, 3);
  const char *url2 = movie_data_movie_part_info_get_play_url(part, 2);
  const char *url1 = movie_data_movie_part_info_get_play_url(part, 1);
  // A missing hook counts as not downloading, which leaves the choice to the wanted level. A null
  // url is never passed to the hook.
  auto downloading = [](const char *url) {
    return url != nullptr && g_player_hooks.url_is_in_download != nullptr &&
           g_player_hooks.url_is_in_download(g_player_hooks.context, url) == 1;
  };
  // A url in download wins over the wanted level, tried in the order 2, 3, 1. Level 2 is skipped
  // when machine_level is 1, level 3 needs machine_level above 2, and level 1 has no condition.
  // With machine_level 3, wanted 1 and only url3 in download, url3 is the answer.
  if (machine_level != 1 && downloading(url2)) return url2;
  if (machine_level > 2 && downloading(url3)) return url3;
  if (downloading(url1)) return url1;
  // From here machine_level no longer matters. Each wanted level has its own fallback order: for a
  // part with levels 1 and 3 only, wanted 2 gives url3, because 3 is tried before 1.
  switch (wanted) {
    case 1:
      return url1 ? url1 : url2 ? url2 : url3;
    case 2:
      return url2 ? url2 : url3 ? url3 : url1;
    case 3:
      return url3 ? url3 : url2 ? url2 : url1;
    default:
      // Any other level is looked up exactly, without a fallback, so null is possible even when
      // the part has urls.
      return movie_data_movie_part_info_get_play_url(part, wanted);
  }
}

// Entries by kind.

namespace {

// Goes through a local typed pointer because new_entry writes a T *, and a void ** cannot stand in
// for a T **.
template <typename T>
int32_t create_as(void **entry) {
  T *e = nullptr;
  if (new_entry(&e) != 0) return -1;
  *entry = e;
  return 0;
}

// T must be the type the entry was created as, since it decides which clean_entry overload reads
// the memory.
template <typename T>
void destroy_as(void *entry) {
  clean_entry(static_cast<T *>(entry));
  catalogue_free(entry);
}

}  // namespace

// The entry comes back empty and belongs to the caller until it is pushed to a list, whose
// cleaning then frees it. An unknown kind or a failed allocation gives -1 and leaves *entry
// unwritten. entry must not be null.
int32_t movie_data_entry_create(int32_t kind, void **entry) {
  switch (kind) {
    case MDE_TAB:
      return create_as<MainFrameTab>(entry);
    case MDE_MOVIE:
      return create_as<MovieInfo>(entry);
    case MDE_EPISODE:
      return create_as<MovieEpisode>(entry);
    case MDE_PART:
      return create_as<MoviePart>(entry);
    case MDE_COMMENT:
      return create_as<MovieComment>(entry);
    case MDE_RELATED:
      return create_as<RelatedMovie>(entry);
    case MDE_SEARCH_TYPE:
      return create_as<SearchType>(entry);
    case MDE_SEARCH_FILTER:
      return create_as<SearchFilter>(entry);
    case MDE_SECTION:
      return create_as<SearchSection>(entry);
    case MDE_SEARCH_MOVIE:
      return create_as<SearchMovie>(entry);
    case MDE_SUGGESTION:
      return create_as<SearchSuggestion>(entry);
    case MDE_RMD_PAGE:
      return create_as<RmdAppPage>(entry);
    case MDE_RMD_APP:
      return create_as<RmdApp>(entry);
    // Two kinds share one type here, so the same pairing has to be kept in
    // movie_data_flat_entry_size and movie_data_entry_destroy.
    case MDE_BIG_POSTER:
    case MDE_REC_MOVIE:
      return create_as<HomePageMovie>(entry);
    case MDE_RECOMMEND:
      return create_as<HomePageRecommend>(entry);
    case MDE_RANKING:
      return create_as<HomePageRankingMovie>(entry);
    case MDE_VIDEO_AD:
      return create_as<VideoAdInfo>(entry);
    case MDE_AD:
    case MDE_RMD_AD:
      return create_as<AdInfo>(entry);
    case MDE_INVALID_AD:
      return create_as<InvalidAd>(entry);
    default:
      return -1;
  }
}

// Gives a size only for entries that can be made by copying bytes. An entry with an inner list
// would take over the model's list header along with them, so those kinds answer 0 and must use
// movie_data_entry_create.
size_t movie_data_flat_entry_size(int32_t kind) {
  switch (kind) {
    case MDE_TAB:
      return sizeof(MainFrameTab);
    case MDE_MOVIE:
      return sizeof(MovieInfo);
    case MDE_PART:
      return sizeof(MoviePart);
    case MDE_COMMENT:
      return sizeof(MovieComment);
    case MDE_RELATED:
      return sizeof(RelatedMovie);
    case MDE_SEARCH_TYPE:
      return sizeof(SearchType);
    case MDE_SEARCH_MOVIE:
      return sizeof(SearchMovie);
    case MDE_SUGGESTION:
      return sizeof(SearchSuggestion);
    case MDE_RMD_PAGE:
      return sizeof(RmdAppPage);
    case MDE_RMD_APP:
      return sizeof(RmdApp);
    case MDE_BIG_POSTER:
    case MDE_REC_MOVIE:
      return sizeof(HomePageMovie);
    case MDE_RANKING:
      return sizeof(HomePageRankingMovie);
    case MDE_VIDEO_AD:
      return sizeof(VideoAdInfo);
    case MDE_AD:
    case MDE_RMD_AD:
      return sizeof(AdInfo);
    case MDE_INVALID_AD:
      return sizeof(InvalidAd);
    default:  // the kinds that hold a list, and unknown ones
      return 0;
  }
}

// Puts an entry and its texts into a single allocation. With a 200-byte entry and 50 bytes of
// text, 250 bytes are allocated and *texts points at offset 200. The caller writes the texts there
// and marks the entry's texts as borrowed, so that clean_texts drops them without freeing, and one
// catalogue_free releases everything.
int32_t movie_data_entry_create_with_texts(int32_t kind, const void *model, size_t text_bytes,
                                           void **entry, char **texts) {
  const size_t size = movie_data_flat_entry_size(kind);
  if (size == 0 || entry == nullptr || texts == nullptr) return -1;
  void *mem = nullptr;
  if (catalogue_alloc(size + text_bytes, &mem) != 0 || mem == nullptr) return -1;
  // Without a model the entry's bytes are left as allocated, not zeroed, and the caller must fill
  // them before the entry is cleaned. With a model the copy is shallow, so any text pointers in it
  // are shared, not duplicated.
  if (model != nullptr) std::memcpy(mem, model, size);
  *entry = mem;
  *texts = static_cast<char *>(mem) + size;
  return 0;
}

// Cleans and frees an entry that stands alone; one still held by a list would be freed again when
// that list is cleared. The kind must match the one used at creation.
void movie_data_entry_destroy(int32_t kind, void *entry) {
  if (entry == nullptr) return;
  switch (kind) {
    case MDE_TAB:
      return destroy_as<MainFrameTab>(entry);
    case MDE_MOVIE:
      return destroy_as<MovieInfo>(entry);
    case MDE_EPISODE:
      return destroy_as<MovieEpisode>(entry);
    case MDE_PART:
      return destroy_as<MoviePart>(entry);
    case MDE_COMMENT:
      return destroy_as<MovieComment>(entry);
    case MDE_RELATED:
      return destroy_as<RelatedMovie>(entry);
    case MDE_SEARCH_TYPE:
      return destroy_as<SearchType>(entry);
    case MDE_SEARCH_FILTER:
      return destroy_as<SearchFilter>(entry);
    case MDE_SECTION:
      return destroy_as<SearchSection>(entry);
    case MDE_SEARCH_MOVIE:
      return destroy_as<SearchMovie>(entry);
    case MDE_SUGGESTION:
      return destroy_as<SearchSuggestion>(entry);
    case MDE_RMD_PAGE:
      return destroy_as<RmdAppPage>(entry);
    case MDE_RMD_APP:
      return destroy_as<RmdApp>(entry);
    case MDE_BIG_POSTER:
    case MDE_REC_MOVIE:
      return destroy_as<HomePageMovie>(entry);
    case MDE_RECOMMEND:
      return destroy_as<HomePageRecommend>(entry);
    case MDE_RANKING:
      return destroy_as<HomePageRankingMovie>(entry);
    case MDE_VIDEO_AD:
      return destroy_as<VideoAdInfo>(entry);
    case MDE_AD:
    case MDE_RMD_AD:
      return destroy_as<AdInfo>(entry);
    case MDE_INVALID_AD:
      return destroy_as<InvalidAd>(entry);
    default:
      // For an unknown kind the layout is not known, so just the block itself is freed.
      catalogue_free(entry);
      return;
  }
}
