// The catalogue data service through the real download manager and engine against the catalogue
// stand-in on 127.0.0.1: every getter, the cache rules on an injected clock, the movie-list fifo,
// failures that must leave the cache as it was, and pictures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_server.h"
#include "endless_server.h"
#include "file_job.h"
#include "framework_fixture.h"
#include "graphic/bitmap/image_loader.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "movie_data_internal.h"
#include "movie_data_service.h"
#include "nginx_server.h"
#include "picture_files.h"
#include "temp_dir.h"
#include "vzm/mini_task_interface.h"
#include "vzm/tree_manager/tree_interface.h"
#include "vzm/tree_manager/tree_manager.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_asyn_frame.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The injected clock, in seconds. It stands still unless a test moves it, so the age of a cache
// record is exact: written at t0, it is 599 s old at t0 + 599 and still answers, and at t0 + 600
// the server is asked again. SetUp puts it back to 1000000.
uint64_t g_cat_now = 1000000;
uint64_t cat_fake_now(void) {
  return g_cat_now;
}
// What the service is told about the network. SetUp sets 1, which counts as online; the big poster
// test sets 0, which lets a stored file answer without a download.
int32_t g_cat_network = 1;
int32_t cat_network_status(void) {
  return g_cat_network;
}

// A copy of the result's fields made inside the callback, so that a test can look at them later.
// record and episode stay plain pointers: this struct does not own them, and the tests compare
// them with movie_data_stored_record to tell a kept record from one read anew.
struct Answer {
  int32_t status;
  int32_t requester_id;
  void *record;
  void *episode;
  int32_t job_word;
  std::string path;  // pictures
};
// Answers in the order they arrived. Tests note the size before a call and use it as the index of
// the answer they wait for, so the vector is cleared in SetUp and not in the middle of a test.
std::vector<Answer> g_answers;
// What on_answer gives back to the service. With -1 the answer counts as refused: after a refused
// movie list the store holds the earlier list again.
int32_t g_callback_result = 0;

// The callback passed to the getters. It copies the result before returning g_callback_result, so
// a refused answer is still recorded with its status and wait_answers still counts it.
int32_t on_answer(MovieDataResult *r) {
  Answer a{r->status, r->requester_id, r->record, r->episode, r->job_word, ""};
  auto *q = static_cast<MovieDataQuery *>(r->query);
  // The requester id decides whether the record may be read as a MoviePoster. picture_kind alone
  // cannot, because query() leaves it 0 and 0 passes the test; a main frame asked for with id 7
  // would then be cast to the wrong type. Picture queries therefore use ids from 5000 up.
  if (q != nullptr && r->record != nullptr && r->status == 0 && q->picture_kind >= 0 &&
      r->requester_id >= 5000) {
    const char *p = vstring_cstr(&static_cast<MoviePoster *>(r->record)->path);
    a.path = p != nullptr ? p : "";
  }
  g_answers.push_back(a);
  return g_callback_result;
}

using cattest::read_all;

// Gives each test a folder, a server process and a freshly started service of its own. Tests
// mostly go through fetch(), which turns a getter and its callback into one blocking call, and
// then check three places: the answer, the server's request log and the files under tmp_.
class CatalogueServiceTest : public qvtest::FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the setup would go on with a framework that did not start.
    if (HasFatalFailure()) return;
    g_answers.clear();
    g_callback_result = 0;
    g_cat_now = 1000000;
    g_cat_network = 1;
    // home_ has no closing slash but tmp_ has one: the tests build paths as tmp_ + name, and a
    // missing slash would put the files beside the folder.
    home_ = dir_.path() + "/home";
    tmp_ = dir_.path() + "/tmp/";
    pictures_ = dir_.path() + "/pictures";
    fs::create_directories(home_);
    fs::create_directories(tmp_);
    // The folders repeat the picture's address, so the request for /img.test/p/1000.jpg finds the
    // file written below.
    fs::create_directories(pictures_ + "/img.test/p");
    // One real JPEG for the film 1000's poster; the other pictures are the server's PNGs.
    qvtest::Bytes jpeg = qvtest::jpeg_file(40, 30, JCS_RGB, 3, {200, 40, 10});
    // The stream is a temporary, closed at the end of this statement, so the whole JPEG is on disk
    // before the server starts. Its size of 40 by 30 is checked again when the downloaded poster
    // is decoded.
    std::ofstream(pictures_ + "/img.test/p/1000.jpg", std::ios::binary)
        .write(reinterpret_cast<const char *>(jpeg.data()), std::streamsize(jpeg.size()));
    // The server has to be running before the settings are written, because base() contains the
    // port it came up on.
    ASSERT_TRUE(server_.start(dir_.path(), pictures_));
    ivz_set_engine(nullptr);
    qv_uninit_network();
    ASSERT_EQ(vzm_init(home_.c_str(), uint32_t(home_.size())), 0);
    vzm_settings_set_str_item("server.catalogue", server_.base().c_str());
    vzm_settings_set_str_item("server.service", server_.base().c_str());
    // This version's first run lies in the past.
    vzm_settings_set_str_item(MOVIE_DATA_CLIENT_VERSION, MOVIE_DATA_CLIENT_VERSION);
    // 500 is far below the injected clock's 1000000. The version test stores a different version
    // later and then expects a cached file to be fetched without a condition, which must not
    // happen in the other tests.
    vzm_settings_set_str_item("first_load_time", "500");
    warm_up();
    movie_data_set_folder(tmp_.c_str());
    // Folder, clock, network status and scale are set through free functions and outlive the
    // fixture object, so TearDown has to reset each one. Scale 1 selects the plain picture
    // addresses.
    movie_data_set_clock(cat_fake_now);
    movie_data_set_network_status(cat_network_status);
    movie_data_set_scale(1);
    ASSERT_EQ(movie_data_create(), 0);
    ASSERT_EQ(movie_data_init(), 0);
  }

  // Takes things down in the reverse of SetUp's order: the service ends while the engine still
  // exists, and is destroyed after the engine has ended and idle() has run. The clock and the
  // other hooks are reset only after that, and the server stops last but for the base class.
  void TearDown() override {
    movie_data_uninit();
    vzm_uninit();
    idle();
    movie_data_destroy();
    movie_data_set_clock(nullptr);
    movie_data_set_network_status(nullptr);
    movie_data_set_folder(nullptr);
    movie_data_set_scale(0);
    movie_data_set_ad_hooks(nullptr);
    qv_uninit_network();
    server_.stop();
    FrameworkTest::TearDown();
  }

  // The first job starts the network and the engine: one job to the server, retried until
  // taken, and waited for.
  void warm_up() {
    ASSERT_TRUE(cattest::run_file_job(server_.base() + "_stats", dir_.path(), "warm", 0));
  }

  // Runs the UI thread until n answers arrived (60 s at most).
  bool wait_answers(size_t n) {
    // The limit runs on the real steady clock. g_cat_now would not do, since it does not advance
    // by itself and the loop would never time out.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (g_answers.size() < n && Clock::now() < deadline) app_->run_loop().run_pass(20);
    // More than n answers also count as success, so a test that needs an exact number compares
    // g_answers.size() itself.
    return g_answers.size() >= n;
  }
  // Calls a getter and waits for its one answer.
  template <typename Getter>
  Answer fetch(Getter getter, MovieDataQuery q) {
    // The index is taken before the getter is called, so an answer delivered during the call
    // itself is counted as well.
    size_t before = g_answers.size();
    int32_t ret = getter(&q, on_answer);
    EXPECT_EQ(ret, 0);
    // -100 marks a refused call or a missing answer. The record pointers are null in that case, so
    // a caller that reads a record must first stop on the status or the pointer.
    if (ret != 0) return Answer{-100, 0, nullptr, nullptr, 0, ""};
    EXPECT_TRUE(wait_answers(before + 1));
    idle();
    if (g_answers.size() <= before) return Answer{-100, 0, nullptr, nullptr, 0, ""};
    return g_answers[before];
  }

  // A query with everything zero except three fields. Requester id 7 is below 5000, which keeps
  // on_answer from treating the record as a picture, and second is -1 until a test picks an index.
  MovieDataQuery query(int32_t use_stored = 0) {
    MovieDataQuery q{};
    q.use_stored = use_stored;
    q.requester_id = 7;
    q.second = -1;
    return q;
  }

  // The main frame, then the home page frame, then tab 1's filter frame.
  void load_frames() {
    // The order matters: the second fetch looks its tab up by index in the stored main frame, and
    // list_query needs the frame of tab 1 that it delivers. An ASSERT leaves only this helper,
    // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(fetch(movie_data_get_main_frame, query()).status, 0);
    MovieDataQuery q = query();
    q.tab_index = 1;
    ASSERT_EQ(fetch(movie_data_get_query_result_page_frame, q).status, 0);
  }

  // Null when the service holds no frame at that index; count starts at 0, so a call that fills in
  // nothing also gives null. The frame belongs to the service and must not be freed here.
  QueryResultPageFrame *frame(int32_t tab) {
    QueryResultPageFrame **frames = nullptr;
    int32_t count = 0;
    movie_data_get_query_result_page_frames(&frames, &count);
    return tab < count ? frames[tab] : nullptr;
  }

  // Needs load_frames() first, otherwise selection is null. The page ends up as the last number of
  // the list's name: page 2 gives movie_list_v2_1_v0_1_v1_1_ch1_o2_2.cxml.
  MovieDataQuery list_query(int32_t page) {
    MovieDataQuery q = query();
    q.tab_index = 1;
    q.selection = frame(1);
    q.page = page;
    return q;
  }

  // The 328 bytes of a cache file's Last-Modified record ("" when there is none).
  static std::string record_of(const char *name) {
    // Comparing the encoded bytes checks name, date and time in one step. The name starts at 0,
    // the date at 256 and the time at 320, and 320 + 8 gives the 328 bytes. The string is built
    // with an explicit length because the unused parts hold zeros, which would otherwise end it
    // early.
    LastModifyRecord r{};
    if (last_modify_get_modify_time(name, &r) != 0) return "";
    char bytes[LAST_MODIFY_RECORD_SIZE];
    last_modify_encode(&r, bytes);
    return std::string(bytes, sizeof bytes);
  }

  // Full paths of temporary and partial files anywhere below the service's folder. Most tests
  // expect none; the slow download test instead waits for one to appear, as its sign that the body
  // has begun to arrive.
  std::vector<std::string> leftovers() {
    // A Last-Modified record still on its way to its file (its temporary file written, not yet
    // renamed) is not left over: the queued records are written first.
    wz_post_waited([] { return trm_write_queued_records(); });
    std::vector<std::string> out;
    for (auto &e : fs::recursive_directory_iterator(tmp_)) {
      std::string n = e.path().string();
      if (n.size() > 4 && (n.ends_with(".tmp") || n.ends_with(".temp") || n.ends_with(".vzmpart")))
        out.push_back(n);
    }
    return out;
  }

  // Declared before server_, so it is destroyed after it: the server process is stopped while the
  // folder object with its port file and log still exists, even when SetUp gave up early.
  qvtest::TempDir dir_;
  cattest::CatalogueServer server_;
  std::string home_, tmp_, pictures_;
};

// The getters run in an order in which each finds what it needs already stored: frames, then the
// list, then the film from that list, then its episodes. The request log is checked once at the
// end, so the exact counts there cover the whole run.
TEST_F(CatalogueServiceTest, EveryGetterDeliversItsRecordWithTheQueryKeysAndCacheRecords) {
  ASSERT_NO_FATAL_FAILURE(load_frames());
  auto *main = static_cast<MainFrame *>(movie_data_stored_record(MOVIE_DATA_MAIN_FRAME));
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(list_size(&main->tabs), 5u);
  ASSERT_NE(frame(1), nullptr);

  Answer home = fetch(movie_data_get_home_page_frame, query());
  EXPECT_EQ(home.status, 0);
  ASSERT_NE(home.record, nullptr);
  EXPECT_EQ(list_size(&static_cast<HomePageFrame *>(home.record)->big_posters), 4u);
  EXPECT_EQ(fetch(movie_data_get_rmd_app, query()).status, 0);

  Answer list = fetch(movie_data_get_movie_list, list_query(1));
  ASSERT_EQ(list.status, 0);
  EXPECT_EQ(static_cast<MovieList *>(list.record)->total_count > 0, true);

  MovieDataQuery dq = query();
  // Film 1000 is in the list fetched just before, so its detail needs no lookup request. Film 31
  // in a later test is in no stored list and goes through /mid_location first.
  dq.movie_id = 1000;
  dq.second = 0;  // found in the stored movie list
  Answer detail = fetch(movie_data_get_movie_detail, dq);
  ASSERT_EQ(detail.status, 0);
  EXPECT_EQ(static_cast<MovieDetail *>(detail.record)->movie_id, 1000);

  MovieDataQuery eq = query();
  eq.movie_id = 1000;
  eq.second = 1;
  Answer episodes = fetch(movie_data_get_movie_episode_list, eq);
  ASSERT_EQ(episodes.status, 0);
  EXPECT_EQ(static_cast<MovieEpisodeList *>(episodes.record)->movie_id, 1000);
  Answer episode = fetch(movie_data_get_episode_detail, eq);
  ASSERT_EQ(episode.status, 0);
  ASSERT_NE(episode.episode, nullptr);
  EXPECT_EQ(static_cast<MovieEpisode *>(episode.episode)->episode_index, 1);

  MovieDataQuery mq = query();
  mq.movie_id = 1000;
  EXPECT_EQ(fetch(movie_data_get_movie_comments, mq).status, 0);
  EXPECT_EQ(fetch(movie_data_get_related_movie_list, mq).status, 0);
  EXPECT_EQ(fetch(movie_data_get_search_page_info, query()).status, 0);
  MovieDataQuery sq = query();
  // The length is in UTF-8 bytes, not characters. The test owns this string and destroys it only
  // after both fetches have returned with their answers.
  vstring_copy_from_cstr(&sq.keyword, "天地 a&b", uint32_t(strlen("天地 a&b")));
  EXPECT_EQ(fetch(movie_data_get_associate_search_strings, sq).status, 0);
  sq.search_type = 3;
  EXPECT_EQ(fetch(movie_data_get_search_result, sq).status, 0);
  vstring_destruct(&sq.keyword);
  EXPECT_EQ(fetch(movie_data_get_video_ads, query()).status, 0);
  Answer ads = fetch(movie_data_get_home_page_ads, query());
  EXPECT_EQ(ads.status, 0);
  // The first hook writes the ids into the array and returns how many it wrote, here 2. The
  // lambdas capture nothing, which lets them convert to plain function pointers.
  MovieDataAdHooks hooks{[](int32_t *ids, int32_t) {
                           ids[0] = 1001;
                           ids[1] = 1100;
                           return 2;
                         },
                         nullptr};
  movie_data_set_ad_hooks(&hooks);
  EXPECT_EQ(fetch(movie_data_get_invalid_ads, query()).status, 0);

  // The addresses: the client's keys on each, '?' turned into '&' after the first.
  std::string ver = "ver=" MOVIE_DATA_CLIENT_VERSION "&peerid=";
  // /_stats is skipped because warm_up() sent it without going through the service, so it lacks
  // the client's keys. POST requests are checked for their status only.
  for (auto &r : server_.requests()) {
    if (r.path == "/_stats") continue;
    SCOPED_TRACE(r.method + " " + r.path + "?" + r.query);
    EXPECT_EQ(r.status, 200);
    if (r.method == "POST") continue;
    EXPECT_NE(r.query.find(ver), std::string::npos);
    EXPECT_NE(r.query.find("&ios="), std::string::npos);
  }
  // Documents are asked for gzip-compressed (the server then sends them so) and unpacked.
  auto mains = server_.requests_to("/xml3_7/main_frame.cxml");
  // One request for the whole run: the later getters took their tabs from the stored main frame
  // instead of fetching it again.
  ASSERT_EQ(mains.size(), 1u);
  EXPECT_TRUE(mains[0].gzip);
  auto lists = server_.requests_to("/c.test/q");
  ASSERT_EQ(lists.size(), 1u);
  // rfind with position 0 asks whether the text starts with this. The list's address already has a
  // '?', so the client's keys follow with '&'. The text up to .cxml is the same one that follows
  // movie_list_ in the cache file's name, and ch1 is the code of tab 1.
  EXPECT_EQ(lists[0].query.rfind("v2_1_v0_1_v1_1_ch1_o2_1.cxml&ver=", 0), 0u) << lists[0].query;
  auto suggest = server_.requests_to("/Ipad_word_relate");
  ASSERT_EQ(suggest.size(), 1u);
  // Each UTF-8 byte of the keyword is escaped, so 天 becomes %E5%A4%A9. The space becomes %20 and
  // the '&' becomes %26; a bare '&' would cut the keyword short and start a new key.
  EXPECT_EQ(suggest[0].query.rfind("key=%E5%A4%A9%E5%9C%B0%20a%26b&ver=", 0), 0u)
      << suggest[0].query;
  auto search = server_.requests_to("/s.test/search");
  ASSERT_EQ(search.size(), 1u);
  EXPECT_NE(search[0].query.find("&x=2&c=3&ver="), std::string::npos) << search[0].query;

  // Cache files with their 328-byte Last-Modified records.
  for (const char *name :
       {"main_frame.cxml", "home_page_frame.cxml", "recommend_app.cxml",
        "query_result_page_frame_ch1.cxml", "movie_list_v2_1_v0_1_v1_1_ch1_o2_1.cxml",
        "movie/1000/xml/detail.cxml", "movie/1000/xml/episode_list.cxml",
        "movie/1000/xml/comments.cxml", "movie/1000/xml/related_movie_list.cxml",
        "search_page_info.cxml", "search_page_result.cxml"}) {
    // The clock does not move in this test, so all these records carry the same time.
    // last_modified holds the server's own text, which is sent back as it stands in the next
    // conditional request.
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::exists(tmp_ + name));
    LastModifyRecord r{};
    ASSERT_EQ(last_modify_get_modify_time(name, &r), 0);
    EXPECT_STREQ(r.name, name);
    EXPECT_EQ(r.time, g_cat_now);
    EXPECT_EQ(std::string(r.last_modified), "Tue, 14 Nov 2023 22:13:20 GMT");
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CatalogueServiceTest, SixHundredSecondRuleVersionChangeAndNotModified) {
  ASSERT_NO_FATAL_FAILURE(load_frames());
  // The records written by the next two fetches carry this time, so each later step can state its
  // age exactly.
  const uint64_t t0 = g_cat_now;
  ASSERT_EQ(fetch(movie_data_get_home_page_frame, query()).status, 0);
  ASSERT_EQ(fetch(movie_data_get_movie_list, list_query(1)).status, 0);
  const std::string home = "home_page_frame.cxml";
  const std::string list = "movie_list_v2_1_v0_1_v1_1_ch1_o2_1.cxml";
  std::string home_bytes = read_all(tmp_ + home);

  // 599 s later the cached copies answer without a request.
  g_cat_now = t0 + 599;
  size_t seen = server_.requests().size();
  EXPECT_EQ(fetch(movie_data_get_home_page_frame, query()).status, 0);
  EXPECT_EQ(fetch(movie_data_get_movie_list, list_query(1)).status, 0);
  EXPECT_EQ(server_.requests().size(), seen);

  // At 600 s the downloads are conditional and answered 304.
  g_cat_now = t0 + 600;
  Answer h = fetch(movie_data_get_home_page_frame, query());
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.record, nullptr);
  EXPECT_EQ(fetch(movie_data_get_movie_list, list_query(1)).status, 0);
  auto homes = server_.requests_to("/catalogue.test/xml/tab_0.cxml");
  ASSERT_EQ(homes.size(), 2u);
  EXPECT_EQ(homes[1].ims, "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(homes[1].status, 304);
  auto lists = server_.requests_to("/c.test/q");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].status, 304);
  LastModifyRecord r{};
  ASSERT_EQ(last_modify_get_modify_time(home.c_str(), &r), 0);
  // After this step the two records differ: the home page's is still 600 s old, while the list's
  // has age 0. The home page will be asked for again at the next fetch, the list only 600 s later.
  EXPECT_EQ(r.time, t0);  // a 304 home page keeps its record's time
  ASSERT_EQ(last_modify_get_modify_time(list.c_str(), &r), 0);
  EXPECT_EQ(r.time, t0 + 600);  // a 304 movie list refreshes it
  EXPECT_EQ(read_all(tmp_ + home), home_bytes);

  // A new client version: the next fetch is unconditional.
  vzm_settings_set_str_item(MOVIE_DATA_CLIENT_VERSION, "3.9.0.1");
  // The home page's record still says t0, so at age 700 a request would go out in any case. What
  // the version change adds is the empty ims and the full 200 answer in place of a 304.
  g_cat_now = t0 + 700;
  EXPECT_EQ(fetch(movie_data_get_home_page_frame, query()).status, 0);
  homes = server_.requests_to("/catalogue.test/xml/tab_0.cxml");
  ASSERT_EQ(homes.size(), 3u);
  EXPECT_EQ(homes[2].ims, "");
  EXPECT_EQ(homes[2].status, 200);
  ASSERT_EQ(last_modify_get_modify_time(home.c_str(), &r), 0);
  EXPECT_EQ(r.time, t0 + 700);

  // A stored record answers without anything sent.
  seen = server_.requests().size();
  EXPECT_EQ(fetch(movie_data_get_home_page_frame, query(1)).status, 0);
  EXPECT_EQ(server_.requests().size(), seen);
}

// The record pointer is the measure here: the same pointer means that the stored list answered and
// the file was not parsed again, another pointer means that it was read into a new record.
TEST_F(CatalogueServiceTest, UnchangedListFileAnswersWithTheStoredListAndNoOtherDoes) {
  ASSERT_NO_FATAL_FAILURE(load_frames());
  const uint64_t t0 = g_cat_now;
  Answer first = fetch(movie_data_get_movie_list, list_query(1));
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(first.record, movie_data_stored_record(MOVIE_DATA_MOVIE_LIST));
  // Answered by the cache rules, then by a 304: the file is the one the stored list came from.
  g_cat_now = t0 + 599;
  Answer cached = fetch(movie_data_get_movie_list, list_query(1));
  EXPECT_EQ(cached.status, 0);
  EXPECT_EQ(cached.record, first.record);
  g_cat_now = t0 + 600;
  Answer unchanged = fetch(movie_data_get_movie_list, list_query(1));
  EXPECT_EQ(unchanged.status, 0);
  EXPECT_EQ(unchanged.record, first.record);
  auto lists = server_.requests_to("/c.test/q");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].status, 304);
  LastModifyRecord r{};
  ASSERT_EQ(last_modify_get_modify_time("movie_list_v2_1_v0_1_v1_1_ch1_o2_1.cxml", &r), 0);
  EXPECT_EQ(r.time, t0 + 600);  // still refreshed as for a list read again

  // Another page is read, and page 1 again once the store holds that other page.
  Answer second = fetch(movie_data_get_movie_list, list_query(2));
  ASSERT_EQ(second.status, 0);
  EXPECT_NE(second.record, first.record);
  // Page 1's record was refreshed to t0 + 600 and the clock has not moved since, so its file is
  // fresh and needs no request. It is still read again, because the store now holds page 2.
  Answer again = fetch(movie_data_get_movie_list, list_query(1));
  ASSERT_EQ(again.status, 0);
  EXPECT_NE(again.record, second.record);
  EXPECT_EQ(again.record, movie_data_stored_record(MOVIE_DATA_MOVIE_LIST));

  // A refused page 2 puts page 1's list back: page 2's unchanged file is then read, not
  // answered with page 1's list.
  g_callback_result = -1;
  // Page 2 was fetched at t0 + 600, so its record is now 700 s old and the server is asked again.
  g_cat_now = t0 + 1300;
  // The status is 0 although the callback refuses: on_answer had stored its copy before its return
  // value reached the service.
  ASSERT_EQ(fetch(movie_data_get_movie_list, list_query(2)).status, 0);
  EXPECT_EQ(movie_data_stored_record(MOVIE_DATA_MOVIE_LIST), again.record);
  g_callback_result = 0;
  Answer page2 = fetch(movie_data_get_movie_list, list_query(2));
  ASSERT_EQ(page2.status, 0);
  EXPECT_NE(page2.record, again.record);
  EXPECT_EQ(page2.record, movie_data_stored_record(MOVIE_DATA_MOVIE_LIST));
}

TEST_F(CatalogueServiceTest, FilterFrameWordStoredListAndEpisodeChain) {
  ASSERT_EQ(fetch(movie_data_get_main_frame, query()).status, 0);
  MovieDataQuery q = query();
  q.tab_index = 0;
  // Called directly instead of through fetch(), because a getter that returns a code other than 0
  // brings no answer to wait for.
  EXPECT_EQ(movie_data_get_query_result_page_frame(&q, on_answer), 1624);  // tab 0 has none
  q.tab_index = 1;
  Answer downloaded = fetch(movie_data_get_query_result_page_frame, q);
  EXPECT_EQ(downloaded.status, 0);
  EXPECT_EQ(downloaded.job_word, 200);
  // Ten seconds is inside the 600, so the cache file answers. job_word shows the difference: 200
  // after a download, 0 when nothing was downloaded.
  g_cat_now += 10;
  Answer cached = fetch(movie_data_get_query_result_page_frame, q);
  EXPECT_EQ(cached.status, 0);
  EXPECT_EQ(cached.job_word, 0);

  // A movie list answered from the store is delivered.
  ASSERT_EQ(fetch(movie_data_get_movie_list, list_query(1)).status, 0);
  size_t seen = server_.requests().size();
  MovieDataQuery lq = list_query(1);
  lq.use_stored = 1;
  Answer stored = fetch(movie_data_get_movie_list, lq);
  EXPECT_EQ(stored.status, 0);
  EXPECT_EQ(stored.record, movie_data_stored_record(MOVIE_DATA_MOVIE_LIST));
  EXPECT_EQ(server_.requests().size(), seen);

  // Episode detail of a film nothing is stored for: the detail by lookup, then the list.
  MovieDataQuery eq = query();
  // With second at -1 and nothing stored for film 31, one call runs two requests in turn,
  // /mid_location and then the episode list, and delivers a single answer with both the detail and
  // the episode. The counts of 1 below check that each step ran once.
  eq.movie_id = 31;
  eq.second = -1;
  Answer chained = fetch(movie_data_get_episode_detail, eq);
  ASSERT_EQ(chained.status, 0);
  EXPECT_EQ(static_cast<MovieDetail *>(chained.record)->movie_id, 31);
  ASSERT_NE(chained.episode, nullptr);
  EXPECT_EQ(static_cast<MovieEpisode *>(chained.episode)->episode_index, 1);  // no 0: the first
  EXPECT_EQ(server_.requests_to("/mid_location").size(), 1u);
  EXPECT_EQ(server_.requests_to("/catalogue.test/ep/31").size(), 1u);
  // A failing step answers its status.
  server_.control("/_fault", "{\"path\": \"/mid_location\", \"status\": 404}");
  // Another film is needed here: film 31 is stored by now, and the failing lookup might not be
  // reached.
  eq.movie_id = 32;
  EXPECT_EQ(fetch(movie_data_get_episode_detail, eq).status, 8);
}

// A restored detail page asks for its episode list at index 0: the stored first page of the
// film's list answers it without a request (the server counts episodes from 1, so 0 lies in no
// list); an index past the stored list still asks the server.
TEST_F(CatalogueServiceTest, StoredFirstEpisodePageAnswersTheDetailPagesIndexZero) {
  ASSERT_NO_FATAL_FAILURE(load_frames());
  ASSERT_EQ(fetch(movie_data_get_movie_list, list_query(1)).status, 0);
  MovieDataQuery dq = query();
  dq.movie_id = 1000;
  dq.second = 0;  // found in the stored movie list
  ASSERT_EQ(fetch(movie_data_get_movie_detail, dq).status, 0);
  MovieDataQuery eq = query();
  eq.movie_id = 1000;
  eq.second = 0;
  ASSERT_EQ(fetch(movie_data_get_movie_episode_list, eq).status, 0);
  auto *stored = static_cast<MovieEpisodeList *>(movie_data_stored_record(MOVIE_DATA_EPISODE_LIST));
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(stored->start_index, 1);
  const size_t seen = server_.requests().size();
  eq.use_stored = 1;
  Answer restored = fetch(movie_data_get_movie_episode_list, eq);
  EXPECT_EQ(restored.status, 0);
  EXPECT_EQ(restored.record, stored);
  EXPECT_EQ(server_.requests().size(), seen);
  // The first index past the stored range. Although use_stored is still 1, it costs exactly one
  // request; only that count is checked, not the status.
  eq.second = stored->end_index + 1;
  fetch(movie_data_get_movie_episode_list, eq);
  EXPECT_EQ(server_.requests().size(), seen + 1);
}

TEST_F(CatalogueServiceTest, BarePathAddressIsTakenUnderTheCatalogueServer) {
  // Set before the main frame is fetched, because the tab's address comes from that document.
  // page_url begins with '/' and names no host, so the request can only show up in this server's
  // log if the service put the catalogue server in front.
  server_.control("/_fault",
                  "{\"path\": \"/xml3_7/main_frame.cxml\", \"body\": \"<main_frame><tabs>"
                  "<tab_info tab_type='1' value='ch0'><title>t</title><page_url>/catalogue.test/"
                  "xml/tab_0.cxml</page_url></tab_info></tabs></main_frame>\"}");
  ASSERT_EQ(fetch(movie_data_get_main_frame, query()).status, 0);
  EXPECT_EQ(fetch(movie_data_get_home_page_frame, query()).status, 0);
  auto homes = server_.requests_to("/catalogue.test/xml/tab_0.cxml");
  ASSERT_EQ(homes.size(), 1u);
  // This address has no '?' of its own, so the first '?' is the one before ver= and the query
  // starts right there.
  EXPECT_EQ(homes[0].query.rfind("ver=", 0), 0u);
}

// Poster 6000 belongs to the new home page and keeps its picture and record; 9999 does not and
// loses both. 0.jpg and the names that are not of the form number.jpg stay.
TEST_F(CatalogueServiceTest, NewHomePageTidiesTheBigPosterFolder) {
  ASSERT_EQ(fetch(movie_data_get_main_frame, query()).status, 0);
  fs::create_directories(tmp_ + "big_poster/sub");
  for (const char *name : {"6000.jpg", "6000.jpg.modify.dat", "9999.jpg", "9999.jpg.modify.dat",
                           "0.jpg", "notes.txt", "123"})
    std::ofstream(tmp_ + "big_poster/" + name) << "x";
  ASSERT_EQ(fetch(movie_data_get_home_page_frame, query()).status, 0);
  std::vector<std::string> left;
  for (auto &e : fs::directory_iterator(tmp_ + "big_poster"))
    left.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared. Folders would be listed as well, so the expected list also says that the empty sub
  // is gone.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"0.jpg", "123", "6000.jpg", "6000.jpg.modify.dat",
                                            "notes.txt"}));
}

// The list of cached movie lists holds 19 names. Adding a twentieth drops the oldest name and
// deletes that list's file with its Last-Modified record.
TEST_F(CatalogueServiceTest, TwentiethMovieListEvictsTheOldestAndBadFifoNamesDeleteNothing) {
  ASSERT_NO_FATAL_FAILURE(load_frames());
  auto name_of = [](int page) {
    return "movie_list_v2_1_v0_1_v1_1_ch1_o2_" + std::to_string(page) + ".cxml";
  };
  for (int page = 1; page <= 19; ++page) {
    ASSERT_EQ(fetch(movie_data_get_movie_list, list_query(page)).status, 0);
    g_cat_now += 1;
  }
  EXPECT_TRUE(fs::exists(tmp_ + name_of(1)));
  ASSERT_EQ(fetch(movie_data_get_movie_list, list_query(20)).status, 0);
  EXPECT_FALSE(fs::exists(tmp_ + name_of(1)));
  EXPECT_FALSE(fs::exists(tmp_ + name_of(1) + LAST_MODIFY_SUFFIX));
  EXPECT_TRUE(fs::exists(tmp_ + name_of(2)));
  // The record is posted: a tree call naming its file finds it written.
  EXPECT_EQ(vzm_tree_exist((tmp_ + name_of(20) + LAST_MODIFY_SUFFIX).c_str()), 1);
  EXPECT_TRUE(fs::exists(tmp_ + name_of(20) + LAST_MODIFY_SUFFIX));

  // A fifo whose oldest entries name "../victim" and an absolute path.
  std::string victim = dir_.path() + "/victim";
  std::ofstream(victim) << "keep";
  std::string fifo_path = tmp_ + MOVIE_LIST_FIFO_NAME;
  uint32_t id = 0;
  ASSERT_EQ(vzm_open_tree(fifo_path.c_str(), 1, &id), 0);
  std::vector<uint32_t> ids(64);
  // Goes in as the room in ids and comes back as the number of children: 19, since page 20 pushed
  // page 1 out.
  uint32_t count = 64;
  ASSERT_EQ(vzm_get_node_children(id, id, ids.data(), &count), 0);
  ASSERT_EQ(count, 19u);
  // The two oldest entries, pages 2 and 3. Deleting them makes room for the two bad ones, so the
  // total stays 19 and the very next list fetched evicts again.
  ASSERT_EQ(vzm_delete_node(id, ids[0]), 0);
  ASSERT_EQ(vzm_delete_node(id, ids[1]), 0);
  // The remaining 17 move behind the two bad ones.
  std::vector<std::string> kept;
  // New nodes go to the end, which is the newest place. To make the bad entries the oldest, pages
  // 4 to 20 are saved, deleted and created again after them.
  for (uint32_t i = 2; i < count; ++i) {
    char data[512];
    uint32_t len = 512;
    ASSERT_EQ(vzm_get_node_data(id, ids[i], data, &len), 0);
    kept.emplace_back(data, 512);
    ASSERT_EQ(vzm_delete_node(id, ids[i]), 0);
  }
  for (const std::string &bad : {std::string("../victim"), victim}) {
    // An entry is 512 bytes, two texts of 256 each. Zero-filling ends both texts and leaves no
    // stray bytes behind them.
    char data[512] = {};
    snprintf(data, 256, "%s", bad.c_str());
    snprintf(data + 256, 256, "%s", victim.c_str());
    uint32_t node = 0;
    ASSERT_EQ(vzm_create_node(id, id, nullptr, 0, data, 512, &node), 0);
  }
  for (auto &k : kept) {
    uint32_t node = 0;
    ASSERT_EQ(vzm_create_node(id, id, nullptr, 0, k.data(), 512, &node), 0);
  }
  ASSERT_EQ(vzm_close_tree(id), 0);
  // Two fetches for two bad entries: each adds one name and evicts the oldest, first "../victim",
  // then the absolute path. Page 4 is next in line and must still have its file.
  ASSERT_EQ(fetch(movie_data_get_movie_list, list_query(21)).status, 0);
  ASSERT_EQ(fetch(movie_data_get_movie_list, list_query(22)).status, 0);
  EXPECT_EQ(read_all(victim), "keep");
  EXPECT_TRUE(fs::exists(tmp_ + name_of(4)));  // the two evictions took only the bad entries

  // A tab whose code would leave the folder answers 1 and writes nothing.
  auto *main = static_cast<MainFrame *>(movie_data_stored_record(MOVIE_DATA_MAIN_FRAME));
  // The first node is tab 0, the one after it tab 1. The stored record is changed in place because
  // the getters build their file names from the tab's code.
  auto *tab = static_cast<MainFrameTab *>(LIST_VALUE(LIST_NEXT(LIST_BEGIN(main->tabs))));
  vstring_copy_from_cstr(&tab->value, "../../x", 7);
  size_t seen = server_.requests().size();
  MovieDataQuery q = query();
  q.tab_index = 1;
  EXPECT_EQ(movie_data_get_query_result_page_frame(&q, on_answer), 1);
  // The assignment gives list_query's result a name, since the address of a temporary cannot be
  // taken.
  EXPECT_EQ(movie_data_get_movie_list(&(q = list_query(1)), on_answer), 1);
  // Lets queued work run before the log is read, so that a request sent in spite of the code 1
  // would show up in the count.
  idle();
  EXPECT_EQ(server_.requests().size(), seen);
  EXPECT_FALSE(fs::exists(dir_.path() + "/x.cxml"));
  EXPECT_FALSE(fs::exists(tmp_ + "query_result_page_frame_../../x.cxml"));
}

// Each fault breaks the download at another stage: status line, transfer, unpacking or parsing.
// The malformed document arrives complete, so the unchanged file shows that a body has to parse
// before it may replace the cached copy.
TEST_F(CatalogueServiceTest, FailuresLeaveTheCachedFileAndRecordAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(load_frames());
  ASSERT_EQ(fetch(movie_data_get_home_page_frame, query()).status, 0);
  const std::string file = tmp_ + "home_page_frame.cxml";
  const std::string file_bytes = read_all(file), record_bytes = record_of("home_page_frame.cxml");
  const std::string path = "/catalogue.test/xml/tab_0.cxml";
  struct Case {
    const char *what;
    std::string fault;
    int32_t status;
  } cases[] = {
      {"404", "{\"status\": 404}", 8},
      {"500", "{\"status\": 500}", 999},
      {"cut body", "{\"cut\": 200}", 6},
      {"bad gzip", "{\"bad_gzip\": true}", 5},
      {"length beyond the body", "{\"wrong_length\": 100}", 6},
      {"malformed document", "{\"body\": \"<page><big_poster_info movie_id=\"}", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string request = c.fault;
    // Position 1 is just behind the opening brace: {"status": 404} becomes {"path": "...",
    // "status": 404}.
    request.insert(1, "\"path\": \"" + path + "\", ");
    server_.control("/_fault", request);
    g_cat_now += 1000;  // past the 600 seconds
    EXPECT_EQ(fetch(movie_data_get_home_page_frame, query()).status, c.status);
    EXPECT_EQ(read_all(file), file_bytes);
    EXPECT_EQ(record_of("home_page_frame.cxml"), record_bytes);
    EXPECT_TRUE(leftovers().empty());
    // Cleared so that the next case is tested with its own fault alone.
    server_.control("/_fault", "{\"path\": \"" + path + "\", \"clear\": true}");
  }
  // The home page stays delivered from the store whatever failed.
  EXPECT_NE(movie_data_stored_record(MOVIE_DATA_HOME_PAGE_FRAME), nullptr);

  // The catalogue server unset: 6, nothing sent.
  size_t seen = server_.requests().size();
  vzm_settings_set_str_item("server.catalogue", "");
  g_cat_now += 1000;
  EXPECT_EQ(fetch(movie_data_get_home_page_frame, query()).status, 6);
  EXPECT_EQ(server_.requests().size(), seen);
  // Put back so that the next status 6 comes from the server being gone and not from the empty
  // setting.
  vzm_settings_set_str_item("server.catalogue", server_.base().c_str());

  // The server gone: 6.
  server_.stop();
  g_cat_now += 1000;
  EXPECT_EQ(fetch(movie_data_get_home_page_frame, query()).status, 6);
  EXPECT_EQ(read_all(file), file_bytes);
  EXPECT_EQ(record_of("home_page_frame.cxml"), record_bytes);
  EXPECT_TRUE(leftovers().empty());
}

// Unlike the failures above, a denial is a complete, readable document. It opens the address it
// names and takes the cached file and its record away instead of leaving them as they were.
TEST_F(CatalogueServiceTest, RequestDeniedGivesSevenAndRemovesFileAndRecord) {
  ASSERT_NO_FATAL_FAILURE(load_frames());
  ASSERT_EQ(fetch(movie_data_get_home_page_frame, query()).status, 0);
  // Static because the opener is a lambda without captures and can only reach variables that do
  // not live on the stack.
  static std::string opened;
  movie_data_set_denied_page_opener([](const char *a) { opened = a; });
  server_.control("/_fault",
                  "{\"path\": \"/catalogue.test/xml/tab_0.cxml\", \"body\": "
                  "\"<page><request_denied>http://deny.test/p</request_denied></page>\"}");
  g_cat_now += 1000;
  EXPECT_EQ(fetch(movie_data_get_home_page_frame, query()).status, 7);
  // Reset here because TearDown does not do it, and before the checks so that it happens whatever
  // they find.
  movie_data_set_denied_page_opener(nullptr);
  EXPECT_EQ(opened, "http://deny.test/p");
  EXPECT_FALSE(fs::exists(tmp_ + "home_page_frame.cxml"));
  EXPECT_FALSE(fs::exists(tmp_ + "home_page_frame.cxml" LAST_MODIFY_SUFFIX));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CatalogueServiceTest, MemoryAnswersStopAtOneMebibyte) {
  std::string big(MOVIE_DATA_MEMORY_MAX + 1000, 'x');
  // The body is no valid document either, but that would give status 4 as for the malformed home
  // page. The 6 shows that the size ended the download before any parsing.
  server_.control("/_fault", "{\"path\": \"/AdDispatch\", \"body\": \"" + big + "\"}");
  EXPECT_EQ(fetch(movie_data_get_video_ads, query()).status, 6);
  server_.control("/_fault", "{\"path\": \"/AdDispatch\", \"status\": 404}");
  EXPECT_EQ(fetch(movie_data_get_video_ads, query()).status, 8);
  // The home page ads are asked for under this setting, so emptying it fails them although
  // server.catalogue is still set.
  vzm_settings_set_str_item("server.service", "");
  size_t seen = server_.requests().size();
  EXPECT_EQ(fetch(movie_data_get_home_page_ads, query()).status, 6);
  EXPECT_EQ(server_.requests().size(), seen);
}

// Answers of downloads still running reach the service from the manager's threads while the
// client ends (the manager stops after the service): none is posted to a widget the end has
// destroyed. The race shows under ThreadSanitizer at every run and under AddressSanitizer as a
// use of the freed widget when the timing hits it.
TEST_F(CatalogueServiceTest, AnswersPostedWhileTheServiceEndsNeverReachItsDestroyedWidgets) {
  // The threads share these two by reference, so they must outlive the join below. posted lets the
  // main thread wait for real traffic instead of sleeping for a guessed time.
  std::atomic<bool> stop{false};
  std::atomic<int32_t> posted{0};
  std::vector<std::thread> answering;
  for (int32_t t = 0; t < 2; ++t) {
    // t is captured by value because the loop variable changes and ends while the threads run. It
    // gives each thread its own second argument for movie_data_post: false for the first, true for
    // the second.
    answering.emplace_back([&, t] {
      while (!stop.load()) {
        auto *req = new MovieDataRequest;
        req->type = MOVIE_DATA_DETAIL;
        movie_data_post(req, t == 1);
        posted.fetch_add(1);
      }
    });
  }
  while (posted.load() < 200) std::this_thread::yield();
  // At least 200 answers have been posted by now and both threads keep posting, so the end runs in
  // the middle of the traffic. TearDown calls movie_data_uninit once more afterwards.
  EXPECT_EQ(movie_data_uninit(), 0);
  // The loop below waits for 200 more posts, so that many are made after the service has ended
  // too.
  const int32_t at_end = posted.load();
  while (posted.load() < at_end + 200) std::this_thread::yield();
  // Stop first, then join: the threads loop until they see the flag.
  stop = true;
  for (std::thread &t : answering) t.join();
  idle();  // the answers posted before the end were dropped with their widgets
}

TEST_F(CatalogueServiceTest, EndlessAndOversizedDocumentsFailAndLeaveNothing) {
  testscript::ScriptProcess stand_in;
  ASSERT_TRUE(endless::start(&stand_in, dir_.path()));
  // No slash at the end, because each prefix begins with one and the prefix becomes the start of
  // every address the service builds.
  const std::string base = "http://127.0.0.1:" + std::to_string(stand_in.port());
  // Past the main frame's size bound: the endless answer and the announced 3 MiB.
  for (const char *prefix : {"/fast/", "/big/"}) {
    SCOPED_TRACE(prefix);
    vzm_settings_set_str_item("server.catalogue", (base + prefix).c_str());
    g_cat_now += 1000;
    EXPECT_EQ(fetch(movie_data_get_main_frame, query()).status, MOVIE_DATA_DOWNLOAD_FAILED);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(tmp_ + "main_frame.cxml"));
  }

  // A slow endless answer stays under the bound; the download's deadline ends it. The
  // manager's clock is moved once the answer flows.
  qv_set_time_ms_source(endless::shifted_ms);
  vzm_settings_set_str_item("server.catalogue", (base + "/slow/").c_str());
  g_cat_now += 1000;
  endless::g_ms_offset = 0;
  // The getter is called directly because fetch() would block until the answer, while this test
  // has to look at the state in the middle of the download.
  size_t before = g_answers.size();
  MovieDataQuery q = query();
  ASSERT_EQ(movie_data_get_main_frame(&q, on_answer), 0);
  // A real-time limit for the first bytes to reach the disk; without it a download that never
  // starts would hang the loop.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (leftovers().empty() && Clock::now() < deadline) app_->run_loop().run_pass(20);
  EXPECT_FALSE(leftovers().empty());  // the partial file grows
  EXPECT_EQ(g_answers.size(), before);
  // Takes the deadline in seconds, a step that turns the run loop once, and a test for being done,
  // which is the arrival of the answer.
  EXPECT_TRUE(endless::pass_deadline(
      MOVIE_DATA_DEADLINE_S, [&] { app_->run_loop().run_pass(20); },
      [&] { return g_answers.size() > before; }));
  EXPECT_TRUE(wait_answers(before + 1));
  // Put back before the ASSERT below, which could leave the function with the shifted clock still
  // installed.
  qv_set_time_ms_source(nullptr);
  ASSERT_GT(g_answers.size(), before);
  EXPECT_EQ(g_answers[before].status, MOVIE_DATA_DOWNLOAD_FAILED);
  idle();
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(tmp_ + "main_frame.cxml"));
}

// Calls the record and fifo functions directly, without any download, so each return code and the
// byte layout can be checked one at a time.
TEST_F(CatalogueServiceTest, RecordAndFifoCalls) {
  LastModifyRecord r{};
  EXPECT_EQ(last_modify_get_modify_time("a.cxml", &r), -1);  // no cache file
  std::ofstream(tmp_ + "a.cxml") << "x";
  EXPECT_EQ(last_modify_get_modify_time("a.cxml", &r), -1);  // no record file
  snprintf(r.name, sizeof r.name, "a.cxml");
  snprintf(r.last_modified, sizeof r.last_modified, "Mon, 01 Jan 2024 00:00:00 GMT");
  r.time = 0;
  ASSERT_EQ(last_modify_set_modify_time(&r), 0);
  LastModifyRecord back{};
  ASSERT_EQ(last_modify_get_modify_time("a.cxml", &back), 0);
  EXPECT_EQ(back.time, g_cat_now);  // a zero time is filled with now
  EXPECT_STREQ(back.last_modified, "Mon, 01 Jan 2024 00:00:00 GMT");
  char bytes[LAST_MODIFY_RECORD_SIZE];
  last_modify_encode(&back, bytes);
  // 1000000 is 0xF4240, so the lowest byte, 0x40, comes first.
  EXPECT_EQ(uint8_t(bytes[320]), uint8_t(g_cat_now & 0xFF));  // time at 320, little-endian
  EXPECT_EQ(std::string(bytes + 256), "Mon, 01 Jan 2024 00:00:00 GMT");
  ASSERT_EQ(last_modify_delete_modify_time("a.cxml"), 0);
  EXPECT_FALSE(fs::exists(tmp_ + "a.cxml" LAST_MODIFY_SUFFIX));
  // Records read before are kept in memory: each write and deletion must show in later reads.
  EXPECT_EQ(last_modify_get_modify_time("a.cxml", &back), -1);
  EXPECT_EQ(last_modify_read_record("a.cxml", &back), -1);
  // A time other than 0 is stored as given; only 0 is replaced by the current clock.
  r.time = 77;
  snprintf(r.last_modified, sizeof r.last_modified, "Tue, 02 Jan 2024 00:00:00 GMT");
  ASSERT_EQ(last_modify_set_modify_time(&r), 0);
  ASSERT_EQ(last_modify_read_record("a.cxml", &back), 0);
  EXPECT_EQ(back.time, 77u);
  snprintf(r.last_modified, sizeof r.last_modified, "Wed, 03 Jan 2024 00:00:00 GMT");
  ASSERT_EQ(last_modify_set_modify_time(&r), 0);
  ASSERT_EQ(last_modify_get_modify_time("a.cxml", &back), 0);
  EXPECT_STREQ(back.last_modified, "Wed, 03 Jan 2024 00:00:00 GMT");
  // What the file holds is what a fresh read finds.
  last_modify_forget_records();
  ASSERT_EQ(last_modify_get_modify_time("a.cxml", &back), 0);
  EXPECT_STREQ(back.last_modified, "Wed, 03 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(back.time, 77u);
  ASSERT_EQ(last_modify_delete_modify_time("a.cxml"), 0);
  EXPECT_EQ(last_modify_read_record("a.cxml", &back), -1);

  MovieListFifo *fifo = nullptr;
  ASSERT_EQ(movie_data_fifo_create(&fifo, MOVIE_LIST_FIFO_NAME), 0);
  MovieListFifoEntry e{}, out{}, evicted{};
  // A missing fifo file is not an error: the call returns 0 and an empty name says that nothing
  // was found.
  EXPECT_EQ(movie_data_fifo_get(fifo, "x", &out), 0);  // no file yet
  EXPECT_EQ(out.name[0], '\0');
  int32_t was = 0;
  for (const char *name : {"l1", "l2", "l3"}) {
    snprintf(e.name, sizeof e.name, "%s", name);
    ASSERT_EQ(movie_data_fifo_set(fifo, &e, &was, &evicted), 0);
    EXPECT_EQ(was, 0);
  }
  // Looking an entry up also moves it to the newest place, which turns the order l1, l2, l3 into
  // l2, l3, l1.
  ASSERT_EQ(movie_data_fifo_get(fifo, "l1", &out), 0);  // l1 becomes the newest
  EXPECT_STREQ(out.name, "l1");
  // l4 to l19 are 16 more names, 19 with the first three. That fills the fifo exactly, so was
  // stays 0 throughout; l20 is the first to push one out.
  for (int i = 4; i <= 19; ++i) {
    snprintf(e.name, sizeof e.name, "l%d", i);
    ASSERT_EQ(movie_data_fifo_set(fifo, &e, &was, &evicted), 0);
    EXPECT_EQ(was, 0);
  }
  snprintf(e.name, sizeof e.name, "l20");
  ASSERT_EQ(movie_data_fifo_set(fifo, &e, &was, &evicted), 0);
  EXPECT_EQ(was, 1);
  EXPECT_STREQ(evicted.name, "l2");  // the oldest after l1 moved up
  // A node of another size stops the search and the append.
  uint32_t id = 0;
  ASSERT_EQ(vzm_open_tree(fifo->path.c_str(), 1, &id), 0);
  uint32_t node = 0;
  ASSERT_EQ(vzm_create_node(id, id, nullptr, 0, "short", 5, &node), 0);
  ASSERT_EQ(vzm_close_tree(id), 0);
  // -1 and not 0 with an empty name: l3 is still in the fifo, but a node of the wrong size makes
  // the call fail instead of reporting a miss.
  EXPECT_EQ(movie_data_fifo_get(fifo, "l3", &out), -1);
  snprintf(e.name, sizeof e.name, "l21");
  EXPECT_EQ(movie_data_fifo_set(fifo, &e, &was, &evicted), -1);
  movie_data_fifo_destroy(fifo);

  // An array and not a literal, because the text is changed in place. The first '?' stays and each
  // later one becomes '&', which lets the client's keys be added to an address whether or not it
  // already has a query.
  char url[] = "http://h/a?x=1?ver=1?y";
  _movie_data_replace_specify_char(url);
  EXPECT_STREQ(url, "http://h/a?x=1&ver=1&y");
}

// Pairs of id and kind in the order they were recorded. Global because the recording hook is a
// lambda without captures.
std::vector<std::pair<int32_t, int32_t>> g_recorded_ads;

TEST_F(CatalogueServiceTest, AdsAreRecordedAndTheirReportAddressesFound) {
  g_recorded_ads.clear();
  MovieDataAdHooks hooks{nullptr,
                         [](int32_t id, int32_t kind) { g_recorded_ads.emplace_back(id, kind); }};
  movie_data_set_ad_hooks(&hooks);
  // The order of these two fetches is part of what is checked: the video ads come first with kind
  // 3, then the home page ads with kinds 2 and 4.
  ASSERT_EQ(fetch(movie_data_get_video_ads, query()).status, 0);
  ASSERT_EQ(fetch(movie_data_get_home_page_ads, query()).status, 0);
  EXPECT_EQ(g_recorded_ads, (std::vector<std::pair<int32_t, int32_t>>{{900, 3},
                                                                      {901, 3},
                                                                      {902, 3},
                                                                      {1000, 2},
                                                                      {1001, 2},
                                                                      {1002, 2},
                                                                      {1100, 4},
                                                                      {1101, 4},
                                                                      {1102, 4}}));
  std::string tj = server_.base() + "tj.test/";
  char buffer[1024];
  struct Case {
    int32_t id, kind, flag, size;
    // The three failing cases fail for different reasons: 10 bytes cannot hold the address, id 77
    // was not loaded, and 901 exists under kind 3 but not under kind 5. An id therefore finds an
    // ad only together with its kind.
    std::string want;  // "" for -1
  } cases[] = {
      {901, 3, 0, 1024, tj + "c/1"}, {1001, 2, 0, 1024, tj + "c/1"}, {1102, 4, 0, 1024, tj + "c/2"},
      {1101, 4, 0, 10, ""},          {77, 3, 0, 1024, ""},           {901, 5, 0, 1024, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.kind));
    int32_t ret = movie_data_get_ad_report_url(buffer, c.size, c.id, c.kind);
    EXPECT_EQ(ret, c.want.empty() ? -1 : 0);
    if (ret == 0) {
      EXPECT_EQ(std::string(buffer), c.want);
    }
  }
  EXPECT_EQ(movie_data_get_other_ad_report_url(buffer, 1024, 902, 3, 0), 0);
  EXPECT_EQ(std::string(buffer), tj + "o/2");
  // The last argument chooses between two addresses of the same ad: for ad 1000, 1 gives o/0 and 0
  // gives oc/0.
  EXPECT_EQ(movie_data_get_other_ad_report_url(buffer, 1024, 1000, 2, 1), 0);
  EXPECT_EQ(std::string(buffer), tj + "o/0");
  EXPECT_EQ(movie_data_get_other_ad_report_url(buffer, 1024, 1000, 2, 0), 0);
  EXPECT_EQ(std::string(buffer), tj + "oc/0");
  // Kind 1 does not come from the loaded ads but from a report file in the service's folder, so it
  // fails until the next statement writes that file.
  EXPECT_EQ(movie_data_get_other_ad_report_url(buffer, 1024, 0, 1, 0), -1);  // no report file
  std::ofstream(tmp_ + "main_enter_loading_wnd_report.xml")
      << "<root><ad_other_tj_url>http://tj.test/loading?id=1</ad_other_tj_url></root>";
  EXPECT_EQ(movie_data_get_other_ad_report_url(buffer, 1024, 0, 1, 0), 0);
  EXPECT_EQ(std::string(buffer), "http://tj.test/loading?id=1");
  HomePageAds *ads = static_cast<HomePageAds *>(movie_data_stored_record(MOVIE_DATA_HOME_PAGE_ADS));
  // Page 1, position 1 holds ad 1101. The same position on page 0 has no such ad and gives null.
  AdInfo *promoted = movie_data_get_rmd_ad_by_page_pos(ads, 1, 1);
  ASSERT_NE(promoted, nullptr);
  EXPECT_EQ(ad_info_rmd_ad_id(promoted), 1101);
  EXPECT_EQ(movie_data_get_rmd_ad_by_page_pos(ads, 0, 1), nullptr);
}

class CataloguePictureTest : public CatalogueServiceTest {
 protected:
  // The requester has to be 5000 or higher, as in the calls below, or on_answer leaves the
  // answer's path empty.
  MovieDataQuery poster(int32_t id, int32_t kind, int32_t requester, int32_t use_stored = 0) {
    MovieDataQuery q = query(use_stored);
    q.movie_id = id;
    q.picture_kind = kind;
    q.requester_id = requester;
    return q;
  }
  // Picture requests take their addresses from stored records, so those have to be loaded first:
  // the movie list for the film posters and the home page for the big ones.
  void load_list() {
    ASSERT_NO_FATAL_FAILURE(load_frames());
    ASSERT_EQ(fetch(movie_data_get_movie_list, list_query(1)).status, 0);
    ASSERT_EQ(fetch(movie_data_get_home_page_frame, query()).status, 0);
  }
};

TEST_F(CataloguePictureTest, TwoRequestsShareOneDownloadAndThePictureDecodes) {
  ASSERT_NO_FATAL_FAILURE(load_list());
  MovieDataQuery a = poster(1000, POSTER_FILM, 5001), b = poster(1000, POSTER_FILM, 5002);
  size_t before = g_answers.size();
  ASSERT_EQ(movie_data_get_movie_poster(&a, on_answer), 0);
  // Asked for before the run loop turns again, so the second request meets the first one's
  // download still under way. Both get an answer, in the order of asking, from the one request in
  // the log.
  ASSERT_EQ(movie_data_get_movie_poster(&b, on_answer), 0);
  ASSERT_TRUE(wait_answers(before + 2));
  EXPECT_EQ(g_answers[before].requester_id, 5001);
  EXPECT_EQ(g_answers[before + 1].requester_id, 5002);
  std::string want = tmp_ + "movie/1000/pic/poster.jpg";
  for (size_t i = before; i < before + 2; ++i) {
    EXPECT_EQ(g_answers[i].status, 0);
    EXPECT_EQ(g_answers[i].path, want);
  }
  EXPECT_EQ(server_.requests_to("/img.test/p/1000").size(), 1u);
  bitmap *bm = create_bitmap_from_file(want.c_str(), int32_t(want.size()));
  ASSERT_NE(bm, nullptr);
  EXPECT_EQ(get_bitmap_width(bm), 40);
  EXPECT_EQ(get_bitmap_height(bm), 30);
  destroy_bitmap(bm);
  LastModifyRecord r{};
  ASSERT_EQ(last_modify_get_modify_time("movie/1000/pic/poster.jpg", &r), 0);
  EXPECT_EQ(r.time, g_cat_now);
  EXPECT_TRUE(leftovers().empty());

  // Within the span the file answers without a request.
  vstring path{};
  // Returns 0 and fills the path when the stored file may be used, 1 when a download is due. It
  // answers at once, without a callback.
  EXPECT_EQ(movie_data_try_get_movie_poster(1000, -1, POSTER_FILM, &path), 0);
  EXPECT_EQ(std::string(vstring_cstr(&path)), want);
  vstring_destruct(&path);
}

TEST_F(CataloguePictureTest, RetinaAddressAtScaleTwoAndPlainWhenEmpty) {
  ASSERT_NO_FATAL_FAILURE(load_list());
  movie_data_set_scale(2);
  EXPECT_EQ(fetch(movie_data_get_movie_poster, poster(1001, POSTER_FILM, 5001)).status, 0);
  EXPECT_EQ(server_.requests_to("/img.test/p/1001@2x.jpg").size(), 1u);
  // An empty double-resolution address falls back to the plain one.
  auto *list = static_cast<MovieList *>(movie_data_stored_record(MOVIE_DATA_MOVIE_LIST));
  // Changes the stored list itself, so it only works after load_list() and before the poster is
  // asked for. Film 1001 above keeps its double-resolution address and shows the normal case.
  for (LIST_NODE *n = LIST_BEGIN(list->movies); n != LIST_END(list->movies); n = LIST_NEXT(n)) {
    auto *m = static_cast<MovieInfo *>(LIST_VALUE(n));
    if (m->movie_id == 1002) vstring_clear(&m->url_poster_retina);
  }
  EXPECT_EQ(fetch(movie_data_get_movie_poster, poster(1002, POSTER_FILM, 5001)).status, 0);
  EXPECT_EQ(server_.requests_to("/img.test/p/1002.jpg").size(), 1u);
  EXPECT_EQ(server_.requests_to("/img.test/p/1002@2x.jpg").size(), 0u);
}

TEST_F(CataloguePictureTest, NotModifiedKeepsThePictureAndRefreshesItsTime) {
  ASSERT_NO_FATAL_FAILURE(load_list());
  ASSERT_EQ(fetch(movie_data_get_movie_poster, poster(1003, POSTER_FILM, 5001)).status, 0);
  std::string file = tmp_ + "movie/1003/pic/poster.jpg";
  std::string bytes = read_all(file);
  // Exactly the span and not a second more: a picture of that age already counts as old, so the
  // next call returns 1 although the file is there.
  g_cat_now += MOVIE_DATA_POSTER_SPAN_DEFAULT;
  vstring path{};
  EXPECT_EQ(movie_data_try_get_movie_poster(1003, -1, POSTER_FILM, &path), 1);
  Answer a = fetch(movie_data_get_movie_poster, poster(1003, POSTER_FILM, 5001));
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.path, file);
  auto got = server_.requests_to("/img.test/p/1003");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].status, 304);
  EXPECT_FALSE(got[1].ims.empty());
  EXPECT_EQ(read_all(file), bytes);
  LastModifyRecord r{};
  ASSERT_EQ(last_modify_get_modify_time("movie/1003/pic/poster.jpg", &r), 0);
  // Unlike the home page's record, a picture's record takes the new time on a 304. Without that,
  // the file would be due again at every request.
  EXPECT_EQ(r.time, g_cat_now);
  EXPECT_EQ(movie_data_try_get_movie_poster(1003, -1, POSTER_FILM, &path), 0);
  vstring_destruct(&path);
}

// The same round trip with nginx deciding about the 304, so the date kept in the record has to be
// one that another server accepts.
TEST_F(CataloguePictureTest, NginxAnswersNotModifiedForAStoredPoster) {
  ASSERT_NO_FATAL_FAILURE(load_list());
  std::string www = dir_.path() + "/www";
  fs::create_directories(www);
  qvtest::Bytes jpeg = qvtest::jpeg_file(64, 48, JCS_RGB, 3, {10, 200, 30});
  std::ofstream(www + "/p1005.jpg", std::ios::binary)
      .write(reinterpret_cast<const char *>(jpeg.data()), std::streamsize(jpeg.size()));
  qvtest::NginxServer nginx;
  ASSERT_TRUE(nginx.start(www)) << nginx.error_log();
  std::string url = nginx.url("/p1005.jpg");
  auto *list = static_cast<MovieList *>(movie_data_stored_record(MOVIE_DATA_MOVIE_LIST));
  // Points film 1005 at nginx. The address is complete with its host, so it is used as it stands
  // and not under the catalogue server.
  for (LIST_NODE *n = LIST_BEGIN(list->movies); n != LIST_END(list->movies); n = LIST_NEXT(n)) {
    auto *m = static_cast<MovieInfo *>(LIST_VALUE(n));
    if (m->movie_id == 1005)
      vstring_copy_from_cstr(&m->url_poster, url.c_str(), uint32_t(url.size()));
  }
  Answer first = fetch(movie_data_get_movie_poster, poster(1005, POSTER_FILM, 5001));
  ASSERT_EQ(first.status, 0);
  bitmap *bm = create_bitmap_from_file(first.path.c_str(), int32_t(first.path.size()));
  ASSERT_NE(bm, nullptr);
  EXPECT_EQ(get_bitmap_width(bm), 64);
  destroy_bitmap(bm);
  std::string bytes = read_all(first.path);
  g_cat_now += MOVIE_DATA_POSTER_SPAN_DEFAULT + 5;
  Answer second = fetch(movie_data_get_movie_poster, poster(1005, POSTER_FILM, 5001));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.path, first.path);
  EXPECT_EQ(read_all(first.path), bytes);
  std::string log = nginx.access_log();
  EXPECT_NE(log.find("GET /p1005.jpg HTTP/1.1 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /p1005.jpg HTTP/1.1 304"), std::string::npos) << log;
  LastModifyRecord r{};
  ASSERT_EQ(last_modify_get_modify_time("movie/1005/pic/poster.jpg", &r), 0);
  EXPECT_EQ(r.time, g_cat_now);
}

TEST_F(CataloguePictureTest, ShortPictureNeverReplacesTheOldOne) {
  ASSERT_NO_FATAL_FAILURE(load_list());
  ASSERT_EQ(fetch(movie_data_get_movie_poster, poster(1004, POSTER_FILM, 5001)).status, 0);
  std::string file = tmp_ + "movie/1004/pic/poster.jpg";
  std::string bytes = read_all(file);
  // Makes the server's picture newer than the stored one. Otherwise the conditional request would
  // end in a 304 without a body, and the faults below would have nothing to cut short.
  server_.control("/_touch", "{\"path\": \"/img.test/p/1004.jpg\"}");  // a newer picture
  for (const char *fault : {"{\"path\": \"/img.test/p/1004.jpg\", \"wrong_length\": 500}",
                            "{\"path\": \"/img.test/p/1004.jpg\", \"cut\": 20}"}) {
    SCOPED_TRACE(fault);
    server_.control("/_fault", fault);
    g_cat_now += MOVIE_DATA_POSTER_SPAN_DEFAULT;
    Answer a = fetch(movie_data_get_movie_poster, poster(1004, POSTER_FILM, 5001));
    // A picture differs from a document here: a failed home page download answers with its error
    // status, a failed picture download with status 0 and the older file.
    EXPECT_EQ(a.status, 0);  // the older picture answers
    EXPECT_EQ(a.path, file);
    EXPECT_EQ(read_all(file), bytes);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(CataloguePictureTest, BigPosterOfflineAndAdPictureWithoutAdOrFile) {
  ASSERT_NO_FATAL_FAILURE(load_list());
  Answer big = fetch(movie_data_get_movie_poster, poster(6000, POSTER_BIG, 5001));
  ASSERT_EQ(big.status, 0);
  EXPECT_EQ(big.path, tmp_ + "big_poster/6000.jpg");
  vstring path{};
  // The file was fetched at this very clock time and still a download is due: while online, age
  // does not make a big poster usable. Once the network is reported gone, the same file answers.
  EXPECT_EQ(movie_data_try_get_movie_poster(6000, -1, POSTER_BIG, &path), 1);  // online
  g_cat_network = 0;
  EXPECT_EQ(movie_data_try_get_movie_poster(6000, -1, POSTER_BIG, &path), 0);
  EXPECT_EQ(std::string(vstring_cstr(&path)), tmp_ + "big_poster/6000.jpg");
  vstring_destruct(&path);
  EXPECT_EQ(movie_data_try_get_movie_poster(6000, -1, POSTER_APP_ICON, &path), 1624);

  size_t before = g_answers.size();
  MovieDataQuery ad = poster(424242, POSTER_AD, 5003);
  // No ad has this id and no file is stored, so the getter itself returns -1. No callback follows,
  // which is why fetch() is not used.
  EXPECT_EQ(movie_data_get_movie_poster(&ad, on_answer), -1);
  idle();
  EXPECT_EQ(g_answers.size(), before);
  EXPECT_EQ(server_.requests_to("ad.test").size(), 0u);
}

}  // namespace
