/*
 * Drives a WebView inside a real window against a local HTTP server and checks what the user, the
 * delegate and the server each see. The fixture loads a page or taps a link, then turns the run
 * loop until the view stops loading. A test then compares three records: the delegate's list of
 * questions and events, the view's URL, title, text and links, and the server's count of requests.
 * Later steps of a test build on the counts of earlier ones, so adding or moving a load shifts the
 * numbers expected after it.
 */
#include "platform/web_view.h"

#include <gtest/gtest.h>

#include "http_test_server.h"
#include "platform_test_support.h"

namespace platform {
namespace {

// Records every call; refuses the navigations whose URL starts with `refuse`.
class RecordingWebDelegate : public WebViewDelegate {
 public:
  // A prefix that none of the URLs in these tests starts with, so every navigation is let through
  // until a test sets another. An empty string would do the opposite, since it matches at the
  // start of every URL.
  std::string refuse = "\x01";
  std::vector<std::string> asked;
  std::vector<NavigationType> types;
  int32_t started = 0, finished = 0;
  std::vector<int32_t> failures;

  bool web_view_should_start_load(WebView &, const std::string &url, NavigationType type) override {
    asked.push_back(url);
    types.push_back(type);
    return url.rfind(refuse, 0) != 0;
  }
  void web_view_did_start_load(WebView &) override { ++started; }
  void web_view_did_finish_load(WebView &) override { ++finished; }
  void web_view_did_fail_load(WebView &, int32_t error) override { failures.push_back(error); }
};

class WebViewTest : public PlatformUiTest {
 protected:
  void SetUp() override {
    PlatformUiTest::SetUp();
    ASSERT_TRUE(server_.start());
    view_ = std::make_unique<WebView>(Rect{0, 0, 600, 400});
    window_->add_subview(view_.get());
    view_->set_delegate(&delegate_);
    server_.set_route("/index.html",
                      qvtest::HttpTestServer::html_response(
                          "<html><head><title>Films</title></head><body>"
                          "<p>Now showing</p><p><a href='next.html'>Next page</a> "
                          "<a href='lumbra://play?id=7'>Play</a></p></body></html>"));
    server_.set_route("/next.html",
                      qvtest::HttpTestServer::html_response("<title>Second</title>Coming soon"));
  }
  // The window was handed a bare pointer to the view, so the view goes first, while the window and
  // the server still exist. A test may have reset view_ already; a second reset does nothing.
  void TearDown() override {
    view_.reset();
    server_.stop();
    PlatformUiTest::TearDown();
  }
  // Returns once loading has ended in whatever way, by a page, a failure or a refusal, so callers
  // must check the outcome. A failed ASSERT leaves only this helper, not the test that called it.
  void load(const std::string &url) {
    view_->load_request(url);
    ASSERT_TRUE(run_until([&] { return !view_->is_loading(); }));
  }
  // The link's frame is in the view's coordinates while tap() takes the window's, hence the
  // conversion of its centre. The wait is also met when the delegate refuses the link and nothing
  // loads.
  void tap_link(size_t index) {
    Rect r;
    ASSERT_TRUE(view_->link_frame(index, &r));
    Point p = view_->convert_to_window(Point{r.x + r.width / 2, r.y + r.height / 2});
    tap(p.x, p.y);
    ASSERT_TRUE(run_until([&] { return !view_->is_loading(); }));
  }

  qvtest::HttpTestServer server_;
  RecordingWebDelegate delegate_;
  std::unique_ptr<WebView> view_;
};

TEST_F(WebViewTest, LoadsAPageAndShowsItsTitleTextAndLinks) {
  Image blank = snapshot();
  load(server_.url("/index.html"));
  EXPECT_EQ(delegate_.asked, (std::vector<std::string>{server_.url("/index.html")}));
  EXPECT_EQ(delegate_.types, (std::vector<NavigationType>{NavigationType::kOther}));
  EXPECT_EQ(delegate_.started, 1);
  EXPECT_EQ(delegate_.finished, 1);
  EXPECT_EQ(view_->url(), server_.url("/index.html"));
  EXPECT_EQ(view_->title(), "Films");
  // Each paragraph becomes a line of its own, and the text of links stays inline, split by the
  // single space between them.
  EXPECT_EQ(view_->text(), "Now showing\nNext page Play");
  ASSERT_EQ(view_->links().size(), 2u);
  EXPECT_EQ(view_->links()[0].url, server_.url("/next.html"));
  EXPECT_EQ(view_->links()[1].url, "lumbra://play?id=7");
  // The page is on screen.
  EXPECT_NE(pixels_of(snapshot(), view_->frame()), pixels_of(blank, view_->frame()));
}

// A corner left clear (a button over it): nothing is drawn there, the title starts right of it
// and the text below it; a tap on a link still finds it where it is drawn.
TEST_F(WebViewTest, ClearCornerKeepsTheTitleAndTextOutOfIt) {
  // Reports whether the area, given in the view's coordinates, holds more than one colour: every
  // pixel is compared with the top left one. A plain area counts as not drawn whatever its colour,
  // and the area must lie within the snapshot.
  auto drawn_in = [&](const Image &image, Rect r) {
    Point origin = view_->convert_to_window(Point{r.x, r.y});
    const uint32_t first = image.at(int32_t(origin.x), int32_t(origin.y));
    for (int32_t y = int32_t(origin.y); y < int32_t(origin.y + r.height); ++y)
      for (int32_t x = int32_t(origin.x); x < int32_t(origin.x + r.width); ++x)
        if (image.at(x, y) != first) return true;
    return false;
  };
  const Rect corner{0, 0, 70, 66};
  load(server_.url("/index.html"));
  EXPECT_TRUE(drawn_in(snapshot(), corner));  // the title and the first line lie there

  view_->set_clear_corner(70, 66);
  // Takes a new snapshot on each try, so the test does not depend on the view having redrawn by
  // the time set_clear_corner returns.
  ASSERT_TRUE(run_until([&] { return !drawn_in(snapshot(), corner); }));
  EXPECT_TRUE(drawn_in(snapshot(), Rect{78, 0, 200, 40}));  // the title, right of the corner
  Rect link;
  ASSERT_TRUE(view_->link_frame(0, &link));
  EXPECT_GE(link.y, 66);
  tap_link(0);
  EXPECT_EQ(view_->url(), server_.url("/next.html"));
}

TEST_F(WebViewTest, TappedLinksGoThroughTheDelegate) {
  load(server_.url("/index.html"));
  delegate_.refuse = "lumbra:";
  tap_link(1);  // taken by the delegate: nothing loads
  EXPECT_EQ(delegate_.asked.back(), "lumbra://play?id=7");
  EXPECT_EQ(delegate_.types.back(), NavigationType::kLinkClicked);
  EXPECT_EQ(view_->url(), server_.url("/index.html"));
  EXPECT_EQ(delegate_.started, 1);
  EXPECT_TRUE(delegate_.failures.empty());

  tap_link(0);
  EXPECT_EQ(delegate_.asked.back(), server_.url("/next.html"));
  EXPECT_EQ(view_->url(), server_.url("/next.html"));
  EXPECT_EQ(view_->title(), "Second");
  EXPECT_EQ(view_->text(), "Coming soon");

  delegate_.refuse = "\x01";
  load("lumbra://play?id=7");  // let through, but no page can come of it
  EXPECT_EQ(delegate_.failures, (std::vector<int32_t>{kHttpUnsupportedUrl}));
  // A load that fails leaves the earlier page and its URL in place.
  EXPECT_EQ(view_->url(), server_.url("/next.html"));
}

TEST_F(WebViewTest, RedirectsAreNavigationsToo) {
  server_.set_route("/old", qvtest::HttpTestServer::redirect_response(302, "/index.html"));
  server_.set_route("/away", qvtest::HttpTestServer::redirect_response(301, "lumbra://x"));
  server_.set_route("/loop", qvtest::HttpTestServer::redirect_response(307, "/loop"));
  load(server_.url("/old"));
  EXPECT_EQ(delegate_.asked,
            (std::vector<std::string>{server_.url("/old"), server_.url("/index.html")}));
  EXPECT_EQ(view_->url(), server_.url("/index.html"));
  // The whole chain counts as one load: the delegate is asked about both URLs but told of a start
  // once.
  EXPECT_EQ(delegate_.started, 1);

  delegate_.refuse = "lumbra:";
  load(server_.url("/away"));
  EXPECT_EQ(delegate_.asked.back(), "lumbra://x");
  // A refusal in the middle of a redirect is reported as a cancelled load, whereas refusing a
  // tapped link reports no failure at all.
  EXPECT_EQ(delegate_.failures, (std::vector<int32_t>{kHttpCancelled}));
  EXPECT_EQ(view_->url(), server_.url("/index.html"));  // the page stays

  load(server_.url("/loop"));
  EXPECT_EQ(delegate_.failures.back(), kHttpTooManyRedirects);
  EXPECT_EQ(server_.requests().size(), 3u + 11u);
}

TEST_F(WebViewTest, RefusedAndStoppedLoadsLeaveThePage) {
  load(server_.url("/index.html"));
  delegate_.refuse = server_.url("/next");
  view_->load_request(server_.url("/next.html"));
  EXPECT_FALSE(view_->is_loading());
  EXPECT_EQ(server_.requests().size(), 1u);

  delegate_.refuse = "\x01";
  view_->load_request(server_.url("/next.html"));
  // Waiting until the server has the second request makes sure that the stop falls on a load
  // already under way.
  ASSERT_TRUE(server_.wait_for_requests(2));
  view_->stop_loading();  // the answer, on its way or back already, finds nobody
  EXPECT_FALSE(view_->is_loading());
  app_->run_loop().run_until_idle();
  EXPECT_EQ(view_->title(), "Films");
  EXPECT_EQ(delegate_.finished, 1);

  load("about:blank");
  EXPECT_EQ(view_->url(), "about:blank");
  EXPECT_EQ(view_->text(), "");
  EXPECT_TRUE(view_->links().empty());

  // Read afresh, so the last check holds whether or not about:blank was counted as a finished
  // load.
  int32_t finished = delegate_.finished;
  view_->load_request(server_.url("/index.html"));
  ASSERT_TRUE(server_.wait_for_requests(3));
  view_.reset();  // destroyed while loading
  app_->run_loop().run_until_idle();
  EXPECT_EQ(delegate_.finished, finished);
}

TEST_F(WebViewTest, LongPagesAreCutWhenShown) {
  std::string words;
  while (words.size() < 1024 * 1024) words += "word ";
  server_.set_route("/long", qvtest::HttpTestServer::html_response("<p>" + words + "</p>"));
  load(server_.url("/long"));
  // The 5-byte word is repeated 209,716 times, giving 1,048,580 bytes; the text is one shorter
  // because the trailing space is dropped.
  EXPECT_EQ(view_->text().size() + 1, words.size());  // all of it was read
  // 256 KiB of 8-point characters on 584-point lines of 16 points: about 58,000 points.
  EXPECT_GT(view_->content_height(), 50000);
  // By the same sum the whole text would stand about 230,000 points high, so this bound holds only
  // if the shown part is cut.
  EXPECT_LT(view_->content_height(), 70000);
}

}  // namespace
}  // namespace platform
