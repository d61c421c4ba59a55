// The poster queue against the catalogue data service, the real download manager and engine, and
// the catalogue stand-in on 127.0.0.1 serving a list of 70 films: the order of the requests from
// the row on top of the screen with wrapping, the bound on requests in flight, refusals, answers
// for a destroyed queue, and a cellular network without consent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_main_poster.h"
#include "catalogue_server.h"
#include "file_job.h"
#include "framework_fixture.h"
#include "interface/qv_network.h"
#include "movie_data_service.h"
#include "temp_dir.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFilms = 70;

uint64_t poster_fake_now(void) {
  return 1000000;
}
int32_t g_poster_network = 1;
int32_t poster_network_status(void) {
  return g_poster_network;
}
int32_t g_chain = 1;
int32_t chain_allowed(void) {
  return g_chain;
}

// The cell widgets of the test, by index; what each answer brought.
std::map<widget *, int> g_cell_index;
struct Taken {
  int index;
  int32_t status;
  std::string path;
};
std::vector<Taken> g_taken;
app_main_poster *g_queue = nullptr;
std::vector<std::string> g_order_faults;  // answers that found requests out of order
int g_first = 0;                          // the index the walk began at

// The entries that left the waiting state must be the run g_first, g_first+1, ... (wrapping
// among the added entries), and no more than three may be in flight.
void check_order(void) {
  if (g_queue == nullptr) return;
  uint32_t n = 0;
  for (uint32_t i = 0; i < g_queue->count; ++i)
    if (app_main_poster_item_at(g_queue, i)->state != APP_MAIN_POSTER_WAITING) ++n;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t i = (g_first + k) % g_queue->count;
    if (app_main_poster_item_at(g_queue, i)->state == APP_MAIN_POSTER_WAITING)
      g_order_faults.push_back("entry " + std::to_string(i) + " skipped");
  }
  if (g_queue->loading > 3) g_order_faults.push_back("more than three in flight");
}

int32_t take_picture(int32_t status, widget *cell, void *answer) {
  Taken t{g_cell_index.count(cell) ? g_cell_index[cell] : -1, status, ""};
  if (answer != nullptr) {
    const char *p = vstring_cstr(&static_cast<MoviePoster *>(answer)->path);
    t.path = p != nullptr ? p : "";
  }
  g_taken.push_back(t);
  check_order();
  return status == 0 ? 0 : 1;
}

std::vector<int> g_probes;
int32_t on_probe(MovieDataResult *r) {
  g_probes.push_back(r->status);
  return 0;
}

class PosterQueueTest : public qvtest::FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    if (HasFatalFailure()) return;
    g_cell_index.clear();
    g_taken.clear();
    g_order_faults.clear();
    g_probes.clear();
    g_queue = nullptr;
    g_poster_network = 1;
    g_chain = 1;
    home_ = dir_.path() + "/home";
    tmp_ = dir_.path() + "/tmp/";
    docs_ = dir_.path() + "/docs";
    fs::create_directories(home_);
    fs::create_directories(tmp_);
    std::string gen = std::string("python3 ") + VANTOR_CATALOGUE_GENERATOR + " --out " + docs_ +
                      " --films " + std::to_string(kFilms);
    ASSERT_EQ(std::system(gen.c_str()), 0);
    server_.set_docs(docs_);
    ASSERT_TRUE(server_.start(dir_.path()));
    ivz_set_engine(nullptr);
    qv_uninit_network();
    ASSERT_EQ(vzm_init(home_.c_str(), uint32_t(home_.size())), 0);
    vzm_settings_set_str_item("server.catalogue", server_.base().c_str());
    vzm_settings_set_str_item("server.service", server_.base().c_str());
    vzm_settings_set_str_item(MOVIE_DATA_CLIENT_VERSION, MOVIE_DATA_CLIENT_VERSION);
    vzm_settings_set_str_item("first_load_time", "500");
    ASSERT_TRUE(cattest::run_file_job(server_.base() + "_stats", dir_.path(), "warm", 0));
    movie_data_set_folder(tmp_.c_str());
    movie_data_set_clock(poster_fake_now);
    movie_data_set_network_status(poster_network_status);
    movie_data_set_scale(1);
    app_main_poster_set_chain_allowed(chain_allowed);
    ASSERT_EQ(movie_data_create(), 0);
    ASSERT_EQ(movie_data_init(), 0);
    // The film list that holds the posters' addresses.
    ASSERT_EQ(fetch(movie_data_get_main_frame, 0), 0);
    ASSERT_EQ(fetch(movie_data_get_query_result_page_frame, 1), 0);
    ASSERT_EQ(fetch(movie_data_get_movie_list, 2), 0);
    rect r{0, 0, 400, 300};
    win_ = create_window(1, &r, 1, 0);
    ASSERT_NE(win_, nullptr);
    rect lr{0, 0, 400, 300};
    owner_ = create_widget(2, &win_->base, &lr, 1, 0, WIDGET_TYPE_PLAIN);
    ASSERT_NE(owner_, nullptr);
    for (int i = 0; i < kFilms; ++i) {
      rect cr{0, 0, 10, 10};
      cells_.push_back(create_widget(100 + i, owner_, &cr, 1, 0, WIDGET_TYPE_PLAIN));
      g_cell_index[cells_.back()] = i;
    }
  }

  void TearDown() override {
    if (g_queue != nullptr) app_main_poster_destroy(g_queue);
    g_queue = nullptr;
    movie_data_uninit();
    vzm_uninit();
    idle();
    movie_data_destroy();
    movie_data_set_clock(nullptr);
    movie_data_set_network_status(nullptr);
    movie_data_set_folder(nullptr);
    movie_data_set_scale(0);
    app_main_poster_set_chain_allowed(nullptr);
    qv_uninit_network();
    server_.stop();
    FrameworkTest::TearDown();
  }

  // One document: 0 main frame, 1 tab 1's filter frame, 2 tab 1's list page 1; its status.
  template <typename Getter>
  int32_t fetch(Getter getter, int step) {
    static int32_t status;
    static bool done;
    done = false;
    MovieDataQuery q{};
    q.second = -1;
    if (step >= 1) q.tab_index = 1;
    QueryResultPageFrame **frames = nullptr;
    int32_t count = 0;
    if (step == 2) {
      movie_data_get_query_result_page_frames(&frames, &count);
      if (count < 2) return -2;
      q.selection = frames[1];
      q.page = 1;
    }
    auto cb = [](MovieDataResult *r) -> int32_t {
      status = r->status;
      done = true;
      return 0;
    };
    if (getter(&q, cb) != 0) return -3;
    if (!run_until([] { return done; })) return -4;
    return status;
  }

  template <typename Pred>
  bool run_until(Pred pred) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!pred() && Clock::now() < deadline) app_->run_loop().run_pass(20);
    return pred();
  }

  app_main_poster_item item(int i, int32_t state = APP_MAIN_POSTER_WAITING) {
    app_main_poster_item it{};
    it.cell = cells_[size_t(i)];
    it.movie_id = 1000 + i;
    it.episode_index = -1;
    it.picture_kind = POSTER_FILM;
    it.callback = take_picture;
    it.state = state;
    return it;
  }

  size_t picture_requests() { return server_.requests_to("/img.test/p/").size(); }

  qvtest::TempDir dir_;
  cattest::CatalogueServer server_;
  std::string home_, tmp_, docs_;
  window *win_ = nullptr;
  widget *owner_ = nullptr;
  std::vector<widget *> cells_;
};

TEST_F(PosterQueueTest, StartsAtTheCursorKeepsThreeInFlightAndWraps) {
  ASSERT_EQ(app_main_poster_create(&g_queue, 150, owner_), 0);
  EXPECT_EQ(g_queue->max_loading, 1);
  for (int i = 0; i < 60; ++i) {
    app_main_poster_item it = item(i);
    ASSERT_EQ(app_main_poster_add(g_queue, &it), 0);
  }
  app_main_poster_set_max_loading_count(g_queue, 3);
  ASSERT_EQ(app_main_poster_set_index(g_queue, 40), 0);
  g_first = 40;
  ASSERT_EQ(app_main_poster_start_download(g_queue), 0);
  for (uint32_t i = 0; i < 60; ++i)
    EXPECT_EQ(app_main_poster_item_at(g_queue, i)->state,
              i >= 40 && i <= 42 ? APP_MAIN_POSTER_LOADING : APP_MAIN_POSTER_WAITING)
        << i;
  EXPECT_EQ(g_queue->loading, 3);
  EXPECT_EQ(g_queue->cursor, 43u);

  ASSERT_TRUE(run_until([] { return g_taken.size() >= 60; }));
  idle();
  EXPECT_TRUE(g_order_faults.empty()) << g_order_faults.front();
  EXPECT_EQ(g_taken.size(), 60u);
  EXPECT_EQ(g_queue->loaded, 60);
  EXPECT_EQ(g_queue->loading, 0);
  std::set<int> seen;
  for (auto &t : g_taken) {
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.path, tmp_ + "movie/" + std::to_string(1000 + t.index) + "/pic/poster.jpg");
    seen.insert(t.index);
  }
  EXPECT_EQ(seen.size(), 60u);
  EXPECT_EQ(picture_requests(), 60u);
  int high = server_.max_in_flight();
  EXPECT_GE(high, 1);
  EXPECT_LE(high, 3);

  // Entries added later are fetched by the next start; done entries are not asked again.
  for (int i = 60; i < kFilms; ++i) {
    app_main_poster_item it = item(i);
    ASSERT_EQ(app_main_poster_add(g_queue, &it), 0);
  }
  g_first = 0;
  ASSERT_EQ(app_main_poster_set_index(g_queue, 60), 0);
  g_order_faults.clear();
  ASSERT_EQ(app_main_poster_start_download(g_queue), 0);
  ASSERT_TRUE(run_until([] { return g_taken.size() >= size_t(kFilms); }));
  idle();
  EXPECT_EQ(g_queue->loaded, kFilms);
  EXPECT_EQ(picture_requests(), size_t(kFilms));
}

TEST_F(PosterQueueTest, RefusalsGrowthAndEntriesThatAreNotRequested) {
  app_main_poster *q = nullptr;
  EXPECT_EQ(app_main_poster_create(nullptr, 10, owner_), APP_MAIN_POSTER_ERR_NULL);
  EXPECT_EQ(app_main_poster_create(&q, 0, owner_), 1);
  EXPECT_EQ(app_main_poster_create(&q, APP_MAIN_POSTER_MAX + 1, owner_), 1);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(app_main_poster_destroy(nullptr), APP_MAIN_POSTER_ERR_NULL);
  EXPECT_EQ(app_main_poster_start_download(nullptr), APP_MAIN_POSTER_ERR_NULL);

  ASSERT_EQ(app_main_poster_create(&g_queue, 3, owner_), 0);
  // The cursor refuses an index not below the size and stays.
  EXPECT_EQ(app_main_poster_set_index(g_queue, 2), 0);
  EXPECT_EQ(app_main_poster_set_index(g_queue, 3), APP_MAIN_POSTER_ERR_NULL);
  EXPECT_EQ(g_queue->cursor, 2u);
  // Entry 0 already has its picture (4); entry 1 is a film without an address; entry 2 waits.
  app_main_poster_item a = item(0, APP_MAIN_POSTER_NOTHING), b = item(1), c = item(2);
  b.movie_id = 999999;
  ASSERT_EQ(app_main_poster_add(g_queue, &a), 0);
  ASSERT_EQ(app_main_poster_add(g_queue, &b), 0);
  ASSERT_EQ(app_main_poster_add(g_queue, &c), 0);
  EXPECT_EQ(app_main_poster_add(g_queue, &c), -1);  // full
  app_main_poster_item *first = app_main_poster_item_at(g_queue, 0);

  // Growth: not larger refused; across blocks the entries stay where they were.
  EXPECT_EQ(app_main_poster_set_size(g_queue, 3), 1);
  EXPECT_EQ(app_main_poster_set_size(g_queue, 0), 1);
  EXPECT_EQ(app_main_poster_set_size(g_queue, APP_MAIN_POSTER_MAX + 1), 1);
  ASSERT_EQ(app_main_poster_set_size(g_queue, 25000), 0);
  EXPECT_EQ(app_main_poster_item_at(g_queue, 0), first);
  EXPECT_NE(g_queue->blocks[2], nullptr);
  EXPECT_EQ(g_queue->blocks[3], nullptr);
  for (int i = 3; i < 25000; ++i) {
    app_main_poster_item it = item(i % kFilms, APP_MAIN_POSTER_DONE);  // added as waiting
    it.callback = nullptr;
    ASSERT_EQ(app_main_poster_add(g_queue, &it), 0);
    ASSERT_EQ(app_main_poster_item_at(g_queue, uint32_t(i))->state, APP_MAIN_POSTER_WAITING);
    app_main_poster_item_at(g_queue, uint32_t(i))->state = APP_MAIN_POSTER_DONE;
  }
  EXPECT_EQ(app_main_poster_add(g_queue, &c), -1);

  // From the cursor at 2: 2 is requested; the walk wraps, passes 0 (state 4) and fails 1, whose
  // cell never hears of it.
  app_main_poster_set_max_loading_count(g_queue, 3);
  ASSERT_EQ(app_main_poster_start_download(g_queue), 0);
  EXPECT_EQ(app_main_poster_item_at(g_queue, 0)->state, APP_MAIN_POSTER_NOTHING);
  EXPECT_EQ(app_main_poster_item_at(g_queue, 1)->state, APP_MAIN_POSTER_FAILED);
  EXPECT_EQ(app_main_poster_item_at(g_queue, 2)->state, APP_MAIN_POSTER_LOADING);
  EXPECT_EQ(g_queue->loading, 1);
  ASSERT_TRUE(run_until([] { return !g_taken.empty(); }));
  idle();
  ASSERT_EQ(g_taken.size(), 1u);
  EXPECT_EQ(g_taken[0].index, 2);
  EXPECT_EQ(app_main_poster_item_at(g_queue, 2)->state, APP_MAIN_POSTER_DONE);
  EXPECT_EQ(picture_requests(), 1u);
}

TEST_F(PosterQueueTest, AnswersForADestroyedQueueOrOwnerAreDropped) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "queue destroyed" : "owner destroyed");
    g_taken.clear();
    g_probes.clear();
    app_main_poster *q = nullptr;
    widget *owner = owner_;
    if (round == 1) {
      rect r{0, 0, 10, 10};
      owner = create_widget(3, &win_->base, &r, 1, 0, WIDGET_TYPE_PLAIN);
    }
    ASSERT_EQ(app_main_poster_create(&q, 10, owner), 0);
    for (int i = 0; i < 3; ++i) {
      app_main_poster_item it = item(10 * round + i);
      ASSERT_EQ(app_main_poster_add(q, &it), 0);
    }
    app_main_poster_set_max_loading_count(q, 3);
    ASSERT_EQ(app_main_poster_start_download(q), 0);
    EXPECT_EQ(q->loading, 3);
    if (round == 0) {
      ASSERT_EQ(app_main_poster_destroy(q), 0);
    } else {
      destroy_widget(owner);
      g_queue = q;  // freed by TearDown; its answers must not reach it
    }
    // The same pictures asked again share the downloads, so their answers come after the
    // queue's.
    for (int i = 0; i < 3; ++i) {
      MovieDataQuery p{};
      p.movie_id = 1000 + 10 * round + i;
      p.second = -1;
      ASSERT_EQ(movie_data_get_movie_poster(&p, on_probe), 0);
    }
    ASSERT_TRUE(run_until([] { return g_probes.size() >= 3; }));
    idle();
    EXPECT_TRUE(g_taken.empty());
    if (round == 1) {
      EXPECT_EQ(q->loading, 3);  // nothing of the queue was touched
    }
  }
}

TEST_F(PosterQueueTest, CellularWithoutConsentLoadsOneBatchPerStart) {
  g_chain = 0;
  ASSERT_EQ(app_main_poster_create(&g_queue, 20, owner_), 0);
  for (int i = 0; i < 10; ++i) {
    app_main_poster_item it = item(i);
    ASSERT_EQ(app_main_poster_add(g_queue, &it), 0);
  }
  app_main_poster_set_max_loading_count(g_queue, 3);
  g_first = 0;
  ASSERT_EQ(app_main_poster_start_download(g_queue), 0);
  ASSERT_TRUE(run_until([] { return g_taken.size() >= 3; }));
  idle();
  // Each answer ran on the UI thread and started nothing: the rest still waits.
  EXPECT_EQ(g_taken.size(), 3u);
  EXPECT_EQ(g_queue->loading, 0);
  for (uint32_t i = 3; i < 10; ++i)
    EXPECT_EQ(app_main_poster_item_at(g_queue, i)->state, APP_MAIN_POSTER_WAITING);
  // The owner's next start loads the next batch.
  ASSERT_EQ(app_main_poster_start_download(g_queue), 0);
  ASSERT_TRUE(run_until([] { return g_taken.size() >= 6; }));
  idle();
  EXPECT_EQ(g_taken.size(), 6u);
  std::set<int> seen;
  for (auto &t : g_taken) seen.insert(t.index);
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(picture_requests(), 6u);
}

}  // namespace
