// Stored posters decoded off the UI thread: the search result page shows its placeholders first
// and takes each cell's picture when the worker has it; a page torn down while its pictures are
// being decoded drops them (ASan and LSan watch the memory); a picture kept for a widget is asked
// for once, kept until its file changes, and an answer that is no longer wanted is not taken.
#include "poster_decode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app_harness.h"
#include "client_process.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "iLumbraHDAppDelegate.h"
#include "movie_data.h"
#include "page_search_result.h"
#include "platform/image.h"
#include "temp_dir.h"
#include "widget/listviewex.h"
#include "widget/widget.h"
#include "window/window.h"

namespace {
namespace poster_decode_test {

using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

void fresh_process(void) {
  clienttest::reset_process();
}

// An answer of n films.
SearchResult *answer_of(int32_t n) {
  void *record = nullptr;
  movie_data_record_create(MOVIE_DATA_SEARCH_RESULT, &record);
  auto *answer = static_cast<SearchResult *>(record);
  for (int32_t i = 0; i < n; ++i) {
    void *entry = nullptr;
    movie_data_entry_create(MDE_MOVIE, &entry);
    auto *m = static_cast<MovieInfo *>(entry);
    m->movie_id = 20000 + i;
    std::string title = "Film " + std::to_string(i);
    vstring_copy_from_cstr(&m->title, title.c_str(), uint32_t(title.size()));
    list_push(&answer->results.movies, m);
  }
  return answer;
}

page_search_result_item *item_at(widget *list, int32_t row) {
  widget *cell = listviewex_get_cell(list, row, 0);
  return cell != nullptr ? static_cast<page_search_result_item *>(get_widget_data(cell)) : nullptr;
}

class PosterDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
    h_->set_before_start(fresh_process);
    ASSERT_TRUE(h_->start());
    // A stored poster larger than the cells, so that it is stretched down.
    poster_ = dir_.file("poster.png");
    ASSERT_TRUE(Harness::save_png(platform::Image(240, 336, 0xFF3366AAu), dir_.path(),
                                  "poster.png"));
  }
  void TearDown() override { h_.reset(); }

  // A search result page of n films whose posters are all stored, its list stopped once.
  page_search_result *page_with_stored_posters(int32_t n) {
    SearchResult *answer = answer_of(n);
    page_search_result *page = nullptr;
    page_search_result_create(&page);
    snprintf(page->key, sizeof page->key, "film");
    page_search_result_build(page, answer);
    movie_data_record_destroy(MOVIE_DATA_SEARCH_RESULT, answer);
    widget *list = page->result_list;
    for (int32_t r = 0; r < listviewex_get_row_num(list); ++r)
      vstring_copy_from_cstr(&item_at(list, r)->picture_path, poster_.c_str(),
                             uint32_t(poster_.size()));
    event *ev = create_event(list, EUI_EVENT_STOP_SCROLLING, nullptr, nullptr);
    if (ev != nullptr) send_event(ev);
    return page;
  }
  // Waits until the worker has handed every picture over and the UI thread ran what came.
  bool settle() {
    return h_->wait_until_still([] { return poster_decode_pending() == 0; });
  }

  qvtest::TempDir dir_;
  std::unique_ptr<Harness> h_;
  std::string poster_;
};

TEST_F(PosterDecodeTest, SearchResultCellsShowPlaceholdersThenTheirDecodedPosters) {
  page_search_result *page = page_with_stored_posters(40);
  widget *list = page->result_list;
  // The list has stopped, and no cell decoded in that pass: the rows from the top to 17 below
  // wait for their pictures, the others ask for none.
  for (int32_t r = 0; r < 40; ++r) {
    page_search_result_item *item = item_at(list, r);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->picture, nullptr) << r;
    EXPECT_EQ(item->picture_pending, r < 18 ? 1 : 0) << r;
  }
  h_->snapshot();
  ASSERT_TRUE(h_->wait_until_still([&] {
    for (int32_t r = 0; r < 18; ++r)
      if (item_at(list, r)->picture == nullptr) return false;
    return true;
  }));
  for (int32_t r = 0; r < 40; ++r) {
    page_search_result_item *item = item_at(list, r);
    EXPECT_EQ(item->picture_pending, 0) << r;
    if (r >= 18) {
      EXPECT_EQ(item->picture, nullptr) << r;
      continue;
    }
    // Stretched to the cell's picture size.
    ASSERT_NE(item->picture->bmp, nullptr);
    EXPECT_EQ(item->picture->bmp->width, 120) << r;
    EXPECT_EQ(item->picture->bmp->height, 168) << r;
  }
  page_search_result_destroy(page);
  h_->idle();
}

TEST_F(PosterDecodeTest, PageTornDownWhileItsPostersDecodeDropsThem) {
  for (int round = 0; round < 3; ++round) {
    page_search_result *page = page_with_stored_posters(60);
    EXPECT_GT(poster_decode_pending(), 0);
    // Gone before the pictures come (at once, after one of them, after a pass).
    if (round == 1) h_->wait_until_still([] { return poster_decode_pending() < 18; });
    if (round == 2) h_->idle();
    page_search_result_destroy(page);
    ASSERT_TRUE(settle()) << round;
    h_->idle();
  }
  // Pictures still queued when the client ends (which stops the worker) are dropped unposted.
  page_search_result *page = page_with_stored_posters(60);
  poster_decode_stop();
  EXPECT_EQ(poster_decode_pending(), 0);
  h_->idle();
  page_search_result_destroy(page);
  h_->idle();
}

// A widget that keeps one picture and counts what it took.
struct holder {
  async_picture pic;
  int taken = 0;
  int answers = 0;
};
int32_t on_decoded(widget *w, int32_t, void *param, int32_t *) {
  auto *h = static_cast<holder *>(get_widget_data(w));
  ++h->answers;
  if (h->pic.take(static_cast<poster_decoded *>(param))) ++h->taken;
  return 0;
}

TEST_F(PosterDecodeTest, KeptPictureIsAskedForOnceAndAnOldAnswerIsNotTaken) {
  rect all{0, 0, 200, 200};
  window *win = create_window(7001, &all, 0, 0);
  ASSERT_NE(win, nullptr);
  holder h;
  set_widget_data(&win->base, &h);
  connect_event(&win->base, POSTER_DECODE_EVENT, nullptr, on_decoded, 0);
  widget *w = &win->base;
  const char *file = poster_.c_str();

  // Asked for once however often it is drawn before it comes (the worker held, so that its
  // request is still counted when the second drawing has asked for nothing).
  poster_decode_hold(1);
  EXPECT_EQ(h.pic.get(w, file, 60, 84, nullptr), nullptr);
  EXPECT_EQ(h.pic.get(w, file, 60, 84, nullptr), nullptr);
  EXPECT_EQ(poster_decode_pending(), 1);
  poster_decode_hold(0);
  ASSERT_TRUE(settle());
  EXPECT_EQ(h.answers, 1);
  EXPECT_EQ(h.taken, 1);
  canvas *kept = h.pic.get(w, file, 60, 84, nullptr);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->bmp->width, 60);
  EXPECT_EQ(kept->bmp->height, 84);
  EXPECT_EQ(poster_decode_pending(), 0);

  // Another size asks again; the picture asked for before it is not taken.
  EXPECT_EQ(h.pic.get(w, file, 30, 42, nullptr), nullptr);
  EXPECT_EQ(h.pic.get(w, file, 90, 126, nullptr), nullptr);
  ASSERT_TRUE(settle());
  EXPECT_EQ(h.answers, 3);
  EXPECT_EQ(h.taken, 2);
  ASSERT_NE(h.pic.get(w, file, 90, 126, nullptr), nullptr);

  // A released picture takes no answer still on its way.
  struct stat st {};
  ASSERT_EQ(stat(file, &st), 0);
  EXPECT_EQ(h.pic.get(w, file, 40, 56, nullptr), nullptr);
  h.pic.release();
  ASSERT_TRUE(settle());
  EXPECT_EQ(h.answers, 4);
  EXPECT_EQ(h.taken, 2);

  // A file that cannot be decoded is asked for once, not at every paint.
  std::string broken = dir_.file("broken.png");
  FILE *f = fopen(broken.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("not a picture", f);
  fclose(f);
  EXPECT_EQ(h.pic.get(w, broken.c_str(), 60, 84, nullptr), nullptr);
  ASSERT_TRUE(settle());
  EXPECT_EQ(h.pic.get(w, broken.c_str(), 60, 84, nullptr), nullptr);
  EXPECT_EQ(poster_decode_pending(), 0);
  EXPECT_EQ(h.answers, 5);

  h.pic.release();
  set_widget_data(&win->base, nullptr);
  destroy_window(win);
  h_->idle();
}

}  // namespace poster_decode_test
}  // namespace
