// Play history on the real tree store, with the download manager's thread running the tree calls.
#include "shell/history.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/qv_os.h"
#include "temp_dir.h"
#include "vzm/tree_manager/tree_interface.h"
#include "vzm/tree_manager/tree_manager.h"
#include "vzm/wz_asyn_frame.h"
#include "vzm/wz_errcode.h"

namespace {

// Runs the play-history calls against real tree files in a temporary folder, with the tree module
// started and stopped by the callbacks of the asynchronous frame. Every test gets its own folder
// and handle, so no record carries over from one to the next. film() builds a record the update
// accepts, and recent_ids() reduces the recent list to film ids for comparing. SetUp starts the
// frame before it creates the history, and TearDown goes the other way round.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vz_os_init(), 0);
    // The call takes no handle, so the error is shared by all tests in the process; clearing it
    // here and in TearDown keeps one test's error out of the next.
    wz_set_critical_error(0);
    ASSERT_EQ(wz_start_asyn_frame(
                  [](void *arg) -> int32_t {
                    init_tree_manager_module();
                    // The callback captures nothing and gets the folder through arg, which is the
                    // &dir_ passed after it.
                    trm_set_system_folder(static_cast<qvtest::TempDir *>(arg)->path().c_str());
                    return 0;
                  },
                  &dir_, [](void *) -> int32_t { return uninit_tree_manager_module(); }, nullptr),
              0);
    ASSERT_EQ(history_create(&h_), 0);
    ASSERT_EQ(history_set_folder(h_, dir_.path().c_str()), 0);
  }
  void TearDown() override {
    // The handle goes first, while the thread that runs the tree calls is still up.
    history_destroy(h_);
    EXPECT_EQ(wz_stop_asyn_frame(), 0);
    wz_set_critical_error(0);
  }
  // State must not be 0 here, since the update refuses that with 1624. snprintf cuts a long title
  // and terminates it, so the test that needs an unterminated one overwrites the field itself.
  static history_vod_record film(int32_t id, int32_t episode, int32_t position,
                                 const char *title = "") {
    history_vod_record r{};
    r._movie_id = id;
    r._episode = episode;
    r._part = 1;
    r._position = position;
    r._state = 1;
    r._quality = 3;
    snprintf(r._title, sizeof r._title, "%s", title);
    return r;
  }
  std::vector<int32_t> recent_ids() {
    // Five places more than the limit, so that a list grown too long shows as extra ids instead of
    // being hidden by a full buffer.
    history_vod_record out[HISTORY_MAX_RECENT + 5];
    int32_t count = -1;
    EXPECT_EQ(history_get_recent_vod_records(h_, out, HISTORY_MAX_RECENT + 5, &count), 0);
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < count; ++i) ids.push_back(out[i]._movie_id);
    return ids;
  }
  qvtest::TempDir dir_;
  history *h_ = nullptr;
};

TEST_F(HistoryTest, RecentListKeepsTheTwentyNewestEachOnce) {
  // One film more than the list keeps: film 1 is the oldest and drops out, which leaves 21 down to
  // 2.
  for (int32_t id = 1; id <= 21; ++id) {
    auto r = film(id, 0, id * 10);
    ASSERT_EQ(history_update_vod_record_36(h_, &r), 0);
  }
  auto ids = recent_ids();
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), 21);  // newest first
  EXPECT_EQ(ids.back(), 2);    // film 1 dropped
  // Film 5 is still listed, so this update, though for another episode, moves it to the front; the
  // size stays 20 and no second 5 appears.
  auto again = film(5, 1, 99);
  ASSERT_EQ(history_update_vod_record_36(h_, &again), 0);
  ids = recent_ids();
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), 5);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 5), 1);
  ASSERT_EQ(history_remove_recent_vod_records(h_), 0);
  EXPECT_TRUE(recent_ids().empty());
}

TEST_F(HistoryTest, FilmReadsByEpisode) {
  auto r = film(42, 2, 1234);
  r._skip_opening = 1;
  ASSERT_EQ(history_update_vod_record_36(h_, &r), 0);
  history_vod_record out{};
  // The film is stored with episode 2 and asked for with 3. What belongs to the whole film,
  // quality 3 and the skipped opening, is still returned, while part, position and state come back
  // as 0.
  history_vod_key other{42, 3};
  ASSERT_EQ(history_get_vod_record_36(h_, &other, &out), 0);
  EXPECT_EQ(out._episode, 3);
  EXPECT_EQ(out._part, 0);
  EXPECT_EQ(out._position, 0);
  EXPECT_EQ(out._state, 0);
  EXPECT_EQ(out._quality, 3);
  EXPECT_EQ(out._skip_opening, 1);
  // Episode -1 asks for whichever episode is stored, here 2 at position 1234.
  history_vod_key any{42, -1};
  ASSERT_EQ(history_get_vod_record_36(h_, &any, &out), 0);
  EXPECT_EQ(out._episode, 2);
  EXPECT_EQ(out._position, 1234);
  EXPECT_EQ(out._state, 1);
  EXPECT_GT(history_get_vod_record_modified_time(h_, &any), 0);
  // A film without a record is no error: the read answers 0 and only the state 0 tells that
  // nothing was found.
  history_vod_key unknown{43, -1};
  ASSERT_EQ(history_get_vod_record_36(h_, &unknown, &out), 0);
  EXPECT_EQ(out._state, 0);
  EXPECT_EQ(history_get_vod_record_modified_time(h_, &unknown), 0);
  // Key checks.
  history_vod_key bad[] = {{0, 1}, {1, 4097}, {1, -2}};
  // Each key has one bad member: film id 0, episode 4097, and episode -2, which is one below the
  // -1 that asks for any.
  for (auto &k : bad) EXPECT_EQ(history_get_vod_record_36(h_, &k, &out), 1624);
  auto unset = film(7, 1, 1);
  // State 0 is what a read returns for a missing record, so it may not be stored.
  unset._state = 0;
  EXPECT_EQ(history_update_vod_record_36(h_, &unset), 1624);
}

TEST_F(HistoryTest, ChineseTitleIsCutBetweenCharacters) {
  std::string title;
  while (title.size() + 3 <= 70) title += "\xE4\xB8\xAD";  // 23 characters, 69 bytes
  title += "x";                                            // 70 bytes
  auto r = film(8, 0, 1);
  // 64 bytes are 21 characters of three bytes plus the first byte of the 22nd, so a plain cut at
  // the field's end would leave a broken character.
  memcpy(r._title, title.data(), sizeof r._title);  // the first 64 bytes, unterminated
  ASSERT_EQ(history_update_vod_record_36(h_, &r), 0);
  history_vod_record out[1];
  int32_t count = 0;
  ASSERT_EQ(history_get_recent_vod_records(h_, out, 1, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(std::string(out[0]._title), title.substr(0, 63));  // 21 whole characters
  EXPECT_EQ(history_utf8_cut(title.data(), 70, 64), 63u);
  // 62 bytes reach two bytes into the 21st character, so the cut goes back to 20 whole ones, 60
  // bytes.
  EXPECT_EQ(history_utf8_cut(title.data(), 70, 62), 60u);
}

TEST_F(HistoryTest, LocalRecordsReplaceByKey) {
  // Only the first two members select a record: the third is 0 here and 1 in the record stored
  // below, and the read still finds it.
  history_local_record key{9, 2, 0, 0, 0}, out{};
  ASSERT_EQ(history_get_local_record(h_, &key, &out), 0);
  EXPECT_EQ(out._movie_id, 9);
  EXPECT_EQ(out._state, 0);
  history_local_record a{9, 2, 1, 500, 1}, b{9, 3, 0, 10, 2};
  ASSERT_EQ(history_update_local_record(h_, &a), 0);
  ASSERT_EQ(history_update_local_record(h_, &b), 0);
  // The same key again, so the position 700 replaces 500.
  a._position = 700;
  ASSERT_EQ(history_update_local_record(h_, &a), 0);
  ASSERT_EQ(history_get_local_record(h_, &key, &out), 0);
  EXPECT_EQ(out._position, 700);
  // Removing {9, 2} must leave {9, 3}, which still reads with its state 2 below.
  ASSERT_EQ(history_remove_local_record(h_, &key), 0);
  ASSERT_EQ(history_get_local_record(h_, &key, &out), 0);
  EXPECT_EQ(out._state, 0);
  history_local_record key3{9, 3, 0, 0, 0};
  ASSERT_EQ(history_get_local_record(h_, &key3, &out), 0);
  EXPECT_EQ(out._state, 2);
  ASSERT_EQ(history_remove_all_local_record(h_), 0);
  ASSERT_EQ(history_get_local_record(h_, &key3, &out), 0);
  EXPECT_EQ(out._state, 0);
}

// A path without a trailing slash removes just the record of exactly that path, and one with a
// slash removes what lies inside the folder. "/a/fil" is only a prefix of the stored names and
// removes nothing.
TEST_F(HistoryTest, TableOfFileRemovals) {
  struct Case {
    const char *remove;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"/a/film", {"/a/film/b.mp4", "/a/film2.mp4"}},  // the record of the folder itself
      {"/a/film/", {"/a/film", "/a/film2.mp4"}},       // a file inside it
      {"/a/film2.mp4", {"/a/film", "/a/film/b.mp4"}},  // the sibling only
      {"/a/fil", {"/a/film", "/a/film/b.mp4", "/a/film2.mp4"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.remove);
    // Each case starts from an empty store, so a removal in an earlier case cannot satisfy a later
    // one.
    ASSERT_EQ(history_remove_all_wifi_movie_record(h_), 0);
    for (const char *p : {"/a/film", "/a/film/b.mp4", "/a/film2.mp4"}) {
      history_wifi_movie_record r{};
      snprintf(r._path, sizeof r._path, "%s", p);
      r._state = 1;
      r._position = 5;
      ASSERT_EQ(history_update_wifi_movie_record(h_, &r), 0);
    }
    ASSERT_EQ(history_remove_wifi_movie_record(h_, c.remove), 0);
    std::vector<std::string> left;
    for (const char *p : {"/a/film", "/a/film/b.mp4", "/a/film2.mp4"}) {
      history_wifi_movie_record out{};
      ASSERT_EQ(history_get_wifi_movie_record(h_, p, &out), 0);
      EXPECT_STREQ(out._path, p);
      // The path is filled in even when there is no record, so the state decides whether the
      // record is left.
      if (out._state == 1) left.push_back(p);
    }
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(HistoryTest, NodeOfTheWrongSizeStopsTheWalk) {
  auto r = film(1, 0, 1);
  ASSERT_EQ(history_update_vod_record_36(h_, &r), 0);
  uint32_t tree = 0, node = 0;
  std::string list = dir_.file("history_vod_play.dat");
  ASSERT_EQ(vzm_open_tree(list.c_str(), 1, &tree), 0);
  // Five bytes are not the size of a record. The node is added under the root after film 1, which
  // makes it the newest and the first the walk meets.
  ASSERT_EQ(vzm_create_node(tree, tree, nullptr, 0, "short", 5, &node), 0);
  // The tree is closed again before the history calls open the same file themselves.
  ASSERT_EQ(vzm_close_tree(tree), 0);
  history_vod_record out[4];
  int32_t count = 0;
  // Film 1 behind the damaged node is intact but not reached, hence a count of 0.
  EXPECT_EQ(history_get_recent_vod_records(h_, out, 4, &count), -1);
  EXPECT_EQ(count, 0);  // the newest node is the damaged one
  auto next = film(2, 0, 1);
  EXPECT_EQ(history_update_vod_record_36(h_, &next), -1);
  // Every path closed its file: it can be destroyed and opened anew.
  EXPECT_EQ(history_remove_recent_vod_records(h_), 0);
  EXPECT_EQ(history_update_vod_record_36(h_, &next), 0);
}

}  // namespace
