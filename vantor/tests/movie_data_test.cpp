// Counted strings, the keyword encoder, record copies and the play-URL choice.
#include "movie_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Exercises the movie records through their C-style interface: counted strings, the URL encoder,
// deep copies and the choice of a play URL. Small helpers build source records; several copy tests
// then clean the source before reading the copy, so storage still shared between them would show.
// The allocation failure counter and the player hooks are process-wide state, so a value left set
// reaches whatever runs next.
TEST(VstringTest, BoundsAndPairs) {
  const std::string max(VSTRING_MAX_LEN, 'x'), over(VSTRING_MAX_LEN + 1, 'x');
  vstring s;
  vstring_construct(&s);
  EXPECT_EQ(vstring_copy_from_cstr(&s, max.data(), VSTRING_MAX_LEN), 0);
  EXPECT_EQ(vstring_len(&s), 8192u);
  EXPECT_EQ(vstring_copy_from_cstr(&s, over.data(), VSTRING_MAX_LEN + 1), -1);
  EXPECT_EQ(vstring_len(&s), 8192u);  // left as it was
  EXPECT_EQ(vstring_copy_from_cstr(&s, "abc", 0), -1);
  EXPECT_EQ(vstring_len(&s), 8192u);
  // Over-long input is treated differently here: copying returned -1 and kept the old value, while
  // constructing returns 0 and leaves a null string.
  EXPECT_EQ(vstring_construct_from_cstr(&s, over.data(), VSTRING_MAX_LEN + 1), 0);
  EXPECT_EQ(vstring_is_null(&s), 1);
  EXPECT_EQ(vstring_construct_from_cstr(&s, "ab\0cd", 5), 0);  // stops at the NUL
  // The length counts all five bytes, the embedded NUL included; only reading the value as a C
  // string ends at "ab".
  EXPECT_EQ(vstring_len(&s), 5u);
  EXPECT_STREQ(vstring_cstr(&s), "ab");
  vstring bad{nullptr, 3, 0};
  EXPECT_EQ(vstring_cstr(&bad), nullptr);
  EXPECT_EQ(vstring_copy(&s, &bad), -1);
  catalogue_alloc_fail_after(0);
  // A failed allocation has its own code, 1025, and leaves a null string instead of the previous
  // value.
  EXPECT_EQ(vstring_construct_from_cstr(&s, "abc", 3), 1025);
  EXPECT_EQ(vstring_is_null(&s), 1);
  vstring_destruct(&s);
}

TEST(UrlEncodeTest, EscapesAndBounds) {
  char buf[64];
  // The result is the number of escapes written, not the output length: the space and the percent
  // sign give 2.
  EXPECT_EQ(ui_url_object_encode("a b%c", buf, sizeof(buf)), 2);
  EXPECT_STREQ(buf, "a%20b%25c");
  EXPECT_EQ(ui_url_object_encode("a&b=c", buf, sizeof(buf)), 2);
  EXPECT_STREQ(buf, "a%26b%3Dc");
  EXPECT_EQ(ui_url_object_encode("x+y?z", buf, sizeof(buf)), 2);
  EXPECT_STREQ(buf, "x%2By%3Fz");
  // Escaping works byte by byte, so one character of three UTF-8 bytes counts as 3.
  EXPECT_EQ(ui_url_object_encode("\xE4\xB8\xAD", buf, sizeof(buf)), 3);
  EXPECT_STREQ(buf, "%E4%B8%AD");
  std::memset(buf, '#', sizeof(buf));
  EXPECT_EQ(ui_url_object_encode("abcdef", buf, 4), -1);
  EXPECT_EQ(buf[0], '#');                               // untouched
  // "ab", "%20" and the terminator need six bytes and the buffer has five, so output stops before
  // the escape instead of cutting it, and the count stays 0.
  EXPECT_EQ(ui_url_object_encode("ab cd", buf, 5), 0);  // "ab" fits, the escape does not
  EXPECT_STREQ(buf, "ab");
}

// The result is ignored, so a text longer than VSTRING_MAX_LEN would leave a null string without
// failing the test.
void set(vstring *v, const char *t) {
  vstring_construct(v);
  vstring_construct_from_cstr(v, t, static_cast<uint32_t>(std::strlen(t)));
}

// The caller owns the entry until it is pushed to a list or destroyed. The id is repeated in the
// title so that a test can tell which film a copy holds. EXPECT is used because gtest's ASSERT
// macros need a function returning void.
MovieInfo *make_movie(int id) {
  void *e = nullptr;
  EXPECT_EQ(movie_data_entry_create(MDE_MOVIE, &e), 0);
  auto *m = static_cast<MovieInfo *>(e);
  m->movie_id = id;
  set(&m->title, ("film " + std::to_string(id)).c_str());
  set(&m->url_poster_retina, "http://img.test/r.jpg");
  return m;
}

TEST(MovieDataCopyTest, ListCopyOutlivesTheOriginalAndHonoursItsRange) {
  MovieList src, dst;
  movie_data_record_init(MOVIE_DATA_MOVIE_LIST, &src);
  movie_data_record_init(MOVIE_DATA_MOVIE_LIST, &dst);
  for (int i = 0; i < 5; ++i) list_push(&src.movies, make_movie(i));
  set(&src.url_next_movie_list, "http://next");
  // The end index is exclusive: 13 - 10 = 3, so the copy takes films 0, 1 and 2 and its last title
  // is "film 2".
  src.start_index = 10;
  src.end_index = 13;  // fewer than the five films
  ASSERT_EQ(movie_data_movie_list_copy(&dst, &src), 0);
  movie_data_movie_list_clean(&src);
  ASSERT_EQ(list_size(&dst.movies), 3u);
  auto *last = static_cast<MovieInfo *>(LIST_VALUE(LIST_RBEGIN(dst.movies)));
  EXPECT_STREQ(vstring_cstr(&last->title), "film 2");
  EXPECT_STREQ(vstring_cstr(&last->url_poster_retina), "http://img.test/r.jpg");
  EXPECT_STREQ(vstring_cstr(&dst.url_next_movie_list), "http://next");
  movie_data_movie_list_clean(&dst);
}

TEST(MovieDataCopyTest, InjectedFailuresLeaveACleanEmptyDestination) {
  MovieList src;
  movie_data_record_init(MOVIE_DATA_MOVIE_LIST, &src);
  for (int i = 0; i < 3; ++i) list_push(&src.movies, make_movie(i));
  src.end_index = 3;
  // Each round moves the failure one allocation further into the copy. A large enough n may let
  // the copy succeed, hence the test on r.
  for (int n = 0; n < 8; ++n) {
    MovieList dst;
    movie_data_record_init(MOVIE_DATA_MOVIE_LIST, &dst);
    catalogue_alloc_fail_after(n);
    const int32_t r = movie_data_movie_list_copy(&dst, &src);
    // Switches the injection off so that a count not yet used up cannot hit a later allocation.
    catalogue_alloc_fail_after(-1);
    if (r != 0) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(list_size(&dst.movies), 0u);
      EXPECT_EQ(vstring_is_null(&dst.url_next_movie_list), 1);
    }
    movie_data_movie_list_clean(&dst);
  }
  movie_data_movie_list_clean(&src);
}

TEST(MovieDataCopyTest, EpisodeDetailAndQueryFrameCopiesAreDeep) {
  MovieEpisode ep{}, copy{};
  list_init(&ep.parts);
  list_init(&copy.parts);
  set(&ep.episode_title, "第一集");
  void *p = nullptr;
  ASSERT_EQ(movie_data_entry_create(MDE_PART, &p), 0);
  auto *part = static_cast<MoviePart *>(p);
  part->urls[0].display_level = 2;
  set(&part->urls[0].url_play, "http://v/2");
  list_push(&ep.parts, part);
  ASSERT_EQ(movie_data_movie_episode_info_copy(&copy, &ep), 0);
  movie_data_movie_episode_info_clean(&ep);
  auto *cp = static_cast<MoviePart *>(LIST_VALUE(LIST_BEGIN(copy.parts)));
  EXPECT_STREQ(movie_data_movie_part_info_get_play_url(cp, 2), "http://v/2");
  // Two allocations succeed and the third fails. This copy reports 1 where the list copy reports
  // -1, so callers should test for nonzero.
  catalogue_alloc_fail_after(2);
  MovieEpisode again{};
  list_init(&again.parts);
  EXPECT_EQ(movie_data_movie_episode_info_copy(&again, &copy), 1);
  catalogue_alloc_fail_after(-1);
  EXPECT_EQ(list_size(&again.parts), 0u);
  movie_data_movie_episode_info_clean(&copy);

  MovieInfo *detail = make_movie(9);
  MovieInfo detail_copy{};
  ASSERT_EQ(movie_data_movie_info_copy(&detail_copy, detail), 0);
  movie_data_entry_destroy(MDE_MOVIE, detail);
  EXPECT_STREQ(vstring_cstr(&detail_copy.title), "film 9");
  movie_data_movie_info_clean(&detail_copy);

  QueryResultPageFrame frame{}, sel{};
  frame.filter_capacity[1] = 2;
  void *items = nullptr;
  ASSERT_EQ(catalogue_alloc(2 * sizeof(QueryFilterItem), &items), 0);
  std::memset(items, 0, 2 * sizeof(QueryFilterItem));
  frame.filters[1].items = items;
  frame.filters[1].count = 2;
  std::strcpy(query_frame_item_value(&frame, 1, 1), "b");
  ASSERT_EQ(movie_data_query_frame_copy(&sel, &frame), 0);
  EXPECT_EQ(movie_data_query_frame_same_selection(&sel, &frame), 1);
  *query_frame_item_selected(&sel, 1, 1) = 1;  // the copy's flags are its own
  EXPECT_EQ(*query_frame_item_selected(&frame, 1, 1), 0);
  // One differing flag is enough to make the selections differ.
  EXPECT_EQ(movie_data_query_frame_same_selection(&sel, &frame), 0);
  movie_data_query_frame_clean(&frame);
  EXPECT_STREQ(query_frame_item_value(&sel, 1, 1), "b");  // still intact
  movie_data_query_frame_clean(&sel);
}

TEST(MovieDataCopyTest, HomePageAdsAppendAndCount) {
  HomePageAds src, dst;
  movie_data_record_init(MOVIE_DATA_HOME_PAGE_ADS, &src);
  movie_data_record_init(MOVIE_DATA_HOME_PAGE_ADS, &dst);
  for (int i = 0; i < 2; ++i) {
    void *a = nullptr;
    movie_data_entry_create(MDE_AD, &a);
    // The two kinds of ad keep their id in different fields: home ads in third, rmd ads in second.
    static_cast<AdInfo *>(a)->third = 100 + i;
    list_push(&src.ads, a);
  }
  void *r = nullptr;
  movie_data_entry_create(MDE_RMD_AD, &r);
  static_cast<AdInfo *>(r)->second = 7;
  list_push(&src.rmd_ads, r);
  // Copying adds to the destination instead of replacing it: two ads copied twice give 4, one rmd
  // ad gives 2.
  ASSERT_EQ(movie_data_home_page_ads_copy(&dst, &src), 0);
  ASSERT_EQ(movie_data_home_page_ads_copy(&dst, &src), 0);
  EXPECT_EQ(dst.count, 4);
  EXPECT_EQ(dst.rmd_count, 2);
  EXPECT_EQ(ad_info_home_ad_id(static_cast<AdInfo *>(LIST_VALUE(LIST_BEGIN(dst.ads)))), 100);
  EXPECT_EQ(ad_info_rmd_ad_id(static_cast<AdInfo *>(LIST_VALUE(LIST_BEGIN(dst.rmd_ads)))), 7);
  movie_data_home_page_ads_clean(&src);
  movie_data_home_page_ads_clean(&dst);
}

struct FakePlayer {
  int32_t present = 1;
  int32_t level = 2;
  std::string downloading;
};

// The level is written even when the player is absent, so only the return value tells whether it
// counts.
int32_t current(void *c, int32_t *level) {
  auto *f = static_cast<FakePlayer *>(c);
  *level = f->level;
  return f->present;
}
int32_t in_download(void *c, const char *url) {
  return static_cast<FakePlayer *>(c)->downloading == url ? 1 : 0;
}

TEST(PlayUrlTest, LevelOrderThroughThePlayerSeam) {
  MoviePart part{};
  part.urls[0].display_level = 1;
  set(&part.urls[0].url_play, "L1");
  part.urls[1].display_level = 3;
  set(&part.urls[1].url_play, "L3");
  EXPECT_EQ(movie_data_movie_part_info_get_play_url_38(&part, 2), nullptr);  // no player
  FakePlayer player;
  MovieDataPlayerHooks hooks{&player, current, in_download};
  movie_data_set_player_hooks(&hooks);
  // No slot has level 2, so the request is answered with level 3. Level 4 has nothing at or above
  // it and gets null, not L3.
  EXPECT_STREQ(movie_data_movie_part_info_get_play_url_38(&part, 2), "L3");
  EXPECT_STREQ(movie_data_movie_part_info_get_play_url_38(&part, 1), "L1");
  EXPECT_EQ(movie_data_movie_part_info_get_play_url_38(&part, 4), nullptr);
  player.downloading = "L1";  // a downloading URL wins
  EXPECT_STREQ(movie_data_movie_part_info_get_play_url_38(&part, 3), "L1");
  player.downloading = "L3";  // level 3 only when the machine level is above 2
  EXPECT_STREQ(movie_data_movie_part_info_get_play_url_38(&part, 1), "L1");
  player.level = 3;
  EXPECT_STREQ(movie_data_movie_part_info_get_play_url_38(&part, 1), "L3");
  // An absent player overrides everything else, even with L3 still downloading and the level at 3.
  player.present = 0;
  EXPECT_EQ(movie_data_movie_part_info_get_play_url_38(&part, 1), nullptr);
  // The hooks refer to a local player, so they must be removed before it goes out of scope.
  movie_data_set_player_hooks(nullptr);
  for (MoviePartUrl &u : part.urls) vstring_clear(&u.url_play);
}

}  // namespace
