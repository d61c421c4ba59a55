// Edit and browser widgets over the platform's text controls and web view: typing through the
// backend's text events, the handlers the view controller runs, password entry on screen, and
// pages served on 127.0.0.1 with their links going through the link handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework_fixture.h"
#include "http_test_server.h"
#include "linux_interface/view_controller.h"
#include "platform/notification.h"
#include "platform/text_input.h"
#include "widget/browser.h"
#include "widget/edit.h"
#include "widget/linux/ios_browser.h"

namespace qvtest {
namespace {

// Drives edit and browser widgets through injected events and taps, then checks what their
// handlers, the screen and the stored state report. The handlers are plain functions, so they
// write into the running test's members through user_data or through file globals that SetUp sets
// again for each test. EditWidgetTest supplies the window, the keyboard log and the input helpers;
// BrowserWidgetTest adds a local HTTP server and a log of link calls on top. The input helpers run
// the loop before they return, so a test can check results on the next line.
struct BrowserCalls {
  std::vector<std::string> texts;
  int32_t returns = 0;
  int32_t begins = 0;
};
// The return and begin handlers are given the widget and no user data, so they reach the counters
// through this pointer. It is valid between SetUp and TearDown; a handler run outside that span
// would dereference null.
BrowserCalls *g_calls = nullptr;

// Expects user_data to be the BrowserCalls passed at registration. The text is copied at once, so
// the log does not depend on how long the caller's string lives.
int32_t on_text(const char *text, void *user_data) {
  static_cast<BrowserCalls *>(user_data)->texts.emplace_back(text);
  return 0;
}
int32_t on_return(widget *) {
  // The comma operator counts first and then yields 0, the value returned.
  return ++g_calls->returns, 0;
}
int32_t on_begin(widget *) {
  return ++g_calls->begins, 0;
}

// Reads the rectangle row by row with right and bottom exclusive, so a 300 x 40 rectangle gives
// 12000 values and an empty one gives none. Position is not kept, which lets two equally sized
// widgets at different places be compared with ==.
std::vector<uint32_t> pixels_of(const platform::Image &image, const rect &r) {
  std::vector<uint32_t> out;
  for (int32_t y = r.top; y < r.bottom; ++y)
    for (int32_t x = r.left; x < r.right; ++x) out.push_back(image.at(x, y));
  return out;
}

// Holds one window and logs keyboard notices as text, such as "show 200", where the number is the
// top of the edit rectangle at the moment the notice arrives. That top is in window coordinates:
// an edit created at 200 logs 200, not the 220 it has on screen.
class EditWidgetTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    g_calls = &calls_;
    rect wr{0, 0, 1024, 748};
    win_ = create_window(1, &wr, 1, 0);
    ASSERT_NE(win_, nullptr);
    auto &center = platform::NotificationCenter::default_center();
    for (const char *name :
         {platform::kKeyboardDidShowNotification, platform::kKeyboardDidHideNotification}) {
      // The callback captures this, so the ids are kept for TearDown to remove; an observer left
      // behind would write into a destroyed fixture.
      observers_.push_back(
          center.add_observer(name, nullptr, [this](const platform::Notification &n) {
            // What the scroll container's keyboard shift reads when the notice comes.
            keyboard_.push_back(
                std::string(n.name == platform::kKeyboardDidShowNotification ? "show " : "hide ") +
                std::to_string(controller()->editRect().top));
          }));
    }
  }
  // Observers go before the base class tears down, so a keyboard notice posted during that
  // tear-down no longer reaches this fixture.
  void TearDown() override {
    for (platform::ObserverId id : observers_)
      platform::NotificationCenter::default_center().remove_observer(id);
    g_calls = nullptr;
    FrameworkTest::TearDown();
  }

  ViewController *controller() { return delegate_.controller(); }
  // The whole string travels in one event, so the change handler sees it as one edit:
  // type("there") adds one entry to the log, not five.
  void type(const std::string &text) {
    platform::PlatformEvent e;
    e.type = platform::EventType::kTextInput;
    e.text = text;
    backend_->inject(e);
    idle();
  }
  // Sends the key-down alone, with no matching key-up.
  void press(platform::Key key) {
    platform::PlatformEvent e;
    e.type = platform::EventType::kKeyDown;
    e.key = key;
    backend_->inject(e);
    idle();
  }
  // A tap in the middle of the widget (screen points: windows sit 20 points down).
  void tap(widget *w) {
    // An edit at {100, 200, 400, 240} in the window spans 220 to 260 on screen, so the tap lands
    // at (250, 240). Halving is done in float, which keeps the half point of an odd sum.
    rect r;
    get_widget_screen_rect(w, &r);
    float x = static_cast<float>(r.left + r.right) / 2,
          y = static_cast<float>(r.top + r.bottom) / 2;
    down(x, y);
    up(x, y);
    run_for(1000);
  }
  rect screen_rect(widget *w) {
    rect r;
    get_widget_screen_rect(w, &r);
    return r;
  }

  window *win_ = nullptr;
  // The test framework builds a new fixture object for each test, so these counters and logs start
  // empty without being reset.
  BrowserCalls calls_;
  std::vector<platform::ObserverId> observers_;
  std::vector<std::string> keyboard_;
};

TEST_F(EditWidgetTest, TypingAbcThenReturnRunsTheHandlers) {
  rect r{100, 200, 400, 240};
  widget *edit = create_edit(10, &win_->base, &r, 1, 0, nullptr);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(get_widget_type(edit), WIDGET_TYPE_EDIT);
  edit_set_text_change_handler(edit, on_text, &calls_);
  edit_set_return_handler(edit, on_return);

  tap(edit);
  EXPECT_EQ(controller()->activeTextField(), edit->view);
  type("a");
  type("b");
  type("c");
  press(platform::Key::kReturn);
  // The handler gets the full content after the change, not the typed letter.
  EXPECT_EQ(calls_.texts, (std::vector<std::string>{"a", "ab", "abc"}));
  EXPECT_EQ(calls_.returns, 1);
  EXPECT_EQ(calls_.begins, 0);
  // The keyboard went before the return handler ran; the edit rect was there while it showed.
  EXPECT_EQ(keyboard_, (std::vector<std::string>{"show 200", "hide 0"}));
  EXPECT_EQ(controller()->activeTextField(), nullptr);
  char text[8];
  // The size leaves out the terminator: 7 bytes of text plus the zero fill the 8-byte buffer.
  edit_get_content(edit, text, 7);
  EXPECT_STREQ(text, "abc");
}

TEST_F(EditWidgetTest, PasswordAttributesHideTheTextOnScreen) {
  struct Case {
    uint32_t attributes;
    bool hidden;
  };
  // Bits 0x2, 0x4, 0x8 and 0x100 are tried one at a time and must each hide the text; 0x1 and 0x10
  // must not.
  const Case cases[] = {{0x0, false},  {0x2, true},  {0x4, true},  {0x8, true},
                        {0x100, true}, {0x1, false}, {0x10, false}};
  for (const Case &c : cases) {
    rect ra{100, 100, 400, 140}, rb{100, 300, 400, 340};
    widget *a = create_edit(11, &win_->base, &ra, 1, c.attributes, "abc");
    widget *b = create_edit(12, &win_->base, &rb, 1, c.attributes, "xyz");
    ASSERT_NE(b, nullptr);
    platform::Image shot = snapshot();
    // Two edits of the same size and attributes hold different three-letter texts. If the letters
    // are drawn the pixels differ; if they are masked the two look alike. The texts must have
    // equal length, or the masks themselves would differ.
    bool same = pixels_of(shot, screen_rect(a)) == pixels_of(shot, screen_rect(b));
    EXPECT_EQ(same, c.hidden) << std::hex << c.attributes;
    char text[8];
    edit_get_content(a, text, 7);
    EXPECT_STREQ(text, "abc");  // only the screen hides it
    // Both edits go before the next case, which creates its own at the same places with the same
    // ids.
    destroy_widget(a);
    destroy_widget(b);
    idle();
  }
  // The edit's own look: white inside a 0xFF8D91A6 outline.
  rect r{100, 100, 400, 140};
  widget *e = create_edit(13, &win_->base, &r, 1, 0, nullptr);
  platform::Image shot = snapshot();
  rect s = screen_rect(e);
  EXPECT_EQ(shot.at(s.left, s.top), 0xFF8D91A6u);
  // Right and bottom are exclusive, so the last pixel of the outline is one in from both.
  EXPECT_EQ(shot.at(s.right - 1, s.bottom - 1), 0xFF8D91A6u);
  EXPECT_EQ(shot.at(s.right - 5, s.top + 5), 0xFFFFFFFFu);
}

TEST_F(EditWidgetTest, GetContentCopiesAtMostSizeBytesAndATerminator) {
  rect r{0, 0, 300, 40};
  std::string long_text(300, 'q');
  widget *edit = create_edit(14, &win_->base, &r, 1, 0, long_text.c_str());
  char buffer[300];
  // The filler shows which bytes a call leaves alone. With a limit of 255, bytes 0 to 254 hold
  // text, byte 255 the terminator, and byte 256 must still be 'x'.
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(edit_get_content(edit, buffer, 255), 0);
  EXPECT_EQ(std::string(buffer, 255), long_text.substr(0, 255));
  EXPECT_EQ(buffer[255], '\0');
  EXPECT_EQ(buffer[256], 'x');
  // A negative size acts as zero: just the terminator is written, so byte 1 keeps the 'q' of the
  // call before.
  EXPECT_EQ(edit_get_content(edit, buffer, -4), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'q');
  // A null edit or buffer, or no text: nothing happens.
  EXPECT_EQ(edit_get_content(nullptr, buffer, 10), 0);
  EXPECT_EQ(edit_get_content(edit, nullptr, 10), 0);
  EXPECT_EQ(edit_set_content(edit, nullptr), 0);
  // Reads the text back to show that setting null content left the old text in place.
  edit_get_content(edit, buffer, 3);
  EXPECT_STREQ(buffer, "qqq");
  // This widget was not made by create_edit and has no text control behind it; the setters must
  // return 0 without relying on one.
  widget bare{};
  EXPECT_EQ(edit_set_content(&bare, "x"), 0);
  EXPECT_EQ(edit_set_return_handler(&bare, on_return), 0);
}

TEST_F(EditWidgetTest, KeyboardAndReturnKeyTypes) {
  rect r{0, 0, 300, 40};
  widget *field = create_edit(15, &win_->base, &r, 1, 0, nullptr);
  // static_cast checks nothing at run time, so this holds for a single-line edit alone; the
  // multiline edit below has a TextView instead.
  auto *view = static_cast<platform::TextField *>(static_cast<platform::View *>(field->view));
  // Pairs of the value given and the value the control should end up with. 1, 2 and 7 pass
  // through, 8 becomes 1, and 9, 0 and -3 fall back to 0.
  const std::pair<int32_t, int32_t> keyboards[] = {{1, 1}, {8, 1}, {2, 2}, {7, 7},
                                                   {9, 0}, {0, 0}, {-3, 0}};
  for (auto [type, want] : keyboards) {
    edit_set_keyborad_type(field, type);
    EXPECT_EQ(view->keyboard_type(), want) << type;
  }
  // Here 1, 6 and 10 pass through, while 11, just past the range, falls back to 0.
  const std::pair<int32_t, int32_t> returns[] = {{1, 1}, {6, 6}, {10, 10}, {11, 0}, {0, 0}};
  for (auto [type, want] : returns) {
    edit_set_keyborad_return_type(field, type);
    EXPECT_EQ(view->return_key_type(), want) << type;
  }
  // A text view keeps its defaults.
  widget *multi = create_multiline_edit(16, &win_->base, &r, 1, 0, nullptr);
  auto *text_view = static_cast<platform::TextView *>(static_cast<platform::View *>(multi->view));
  edit_set_keyborad_type(multi, 3);
  EXPECT_EQ(text_view->keyboard_type(), 0);
  EXPECT_EQ(edit_set_begin_handler(multi, on_begin), 0);

  // The auto-show flag reads its low byte only.
  edit_set_auto_show_keyborad(field, 0x101);
  EXPECT_TRUE(view->is_first_responder());
  // 0x100 is non-zero as an integer, but its low byte is 0, so the field gives up the keyboard.
  edit_set_auto_show_keyborad(field, 0x100);
  EXPECT_FALSE(view->is_first_responder());
  EXPECT_EQ(keyboard_, (std::vector<std::string>{"show 0", "hide 0"}));
}

TEST_F(EditWidgetTest, BeginHandlerRunsOnBeginAndAfterEachChange) {
  rect r{50, 60, 300, 100};
  widget *edit = create_edit(17, &win_->base, &r, 1, 0, nullptr);
  edit_set_text_change_handler(edit, on_text, &calls_);
  edit_set_begin_handler(edit, on_begin);
  tap(edit);
  EXPECT_EQ(calls_.begins, 1);
  type("x");
  type("y");
  // One run for the tap that began editing and one for each of the two typed letters: 1 + 2 = 3.
  EXPECT_EQ(calls_.begins, 3);
  EXPECT_EQ(calls_.texts, (std::vector<std::string>{"x", "xy"}));
}

TEST_F(EditWidgetTest, MultilineEditReportsChangesAndNeverRunsTheReturnHandler) {
  rect r{100, 150, 500, 400};
  widget *edit = create_multiline_edit(18, &win_->base, &r, 1, 0, "hi");
  ASSERT_NE(edit, nullptr);
  edit_set_text_change_handler(edit, on_text, &calls_);
  edit_set_return_handler(edit, on_return);
  // Makes the edit active without a tap, so the typing below has a receiver.
  edit_set_auto_show_keyborad(edit, 1);
  EXPECT_EQ(controller()->activeTextView(), edit->view);
  type("!");
  press(platform::Key::kReturn);
  type("there");
  // Return is an ordinary change here: it inserts a newline and is reported as "hi!\n".
  EXPECT_EQ(calls_.texts, (std::vector<std::string>{"hi!", "hi!\n", "hi!\nthere"}));
  EXPECT_EQ(calls_.returns, 0);
  // A single notice, because Return leaves the keyboard up in a multiline edit, unlike in the
  // single-line one.
  EXPECT_EQ(keyboard_, (std::vector<std::string>{"show 150"}));

  // Destroyed while editing: the keyboard goes with it.
  destroy_widget(edit);
  idle();
  EXPECT_EQ(keyboard_.back(), "hide 0");
  EXPECT_EQ(controller()->activeTextView(), nullptr);
  type("lost");  // nobody takes it
}

TEST_F(EditWidgetTest, NoEditWithoutTheFrameworkDelegate) {
  // The delegate pointer must be put back before the test ends, since the fixture still uses it.
  // The checks between are EXPECT rather than ASSERT, so a failure does not skip the restore.
  void *saved = get_module_custom_data();
  set_module_custom_data(nullptr);
  rect r{0, 0, 10, 10};
  EXPECT_EQ(create_edit(19, &win_->base, &r, 1, 0, "x"), nullptr);
  EXPECT_EQ(create_multiline_edit(19, &win_->base, &r, 1, 0, "x"), nullptr);
  set_module_custom_data(saved);
}

// ---- Browser

struct LinkCall {
  widget *browser;
  // A copy of the URL, so the entry stays readable after the browser that reported it is
  // destroyed.
  std::string url;
  int32_t length;
  int32_t type;
};
std::vector<LinkCall> *g_links = nullptr;
// URLs starting with this are refused by on_link. Being a global it outlives a test, so SetUp
// clears it.
std::string g_refuse_prefix;
bool g_destroy_in_handler = false;

int32_t on_link(widget *browser, const char *url, int32_t length, int32_t type) {
  g_links->push_back(LinkCall{browser, url, length, type});
  if (g_destroy_in_handler) destroy_widget(browser);
  // Returning 1 refuses the load and 0 lets it go on. rfind with position 0 tests for a prefix; an
  // empty prefix would match any URL, hence the check for empty first.
  return !g_refuse_prefix.empty() && std::string(url).rfind(g_refuse_prefix, 0) == 0 ? 1 : 0;
}

class BrowserWidgetTest : public EditWidgetTest {
 protected:
  void SetUp() override {
    EditWidgetTest::SetUp();
    g_links = &links_;
    g_refuse_prefix.clear();
    g_destroy_in_handler = false;
    ASSERT_TRUE(server_.start());
    // Tests pick the links by their order on the page: index 0 is the relative films link, index 1
    // the custom-scheme one.
    server_.set_route("/home",
                      HttpTestServer::html_response(
                          "<html><head><title>Lumbra</title></head><body>"
                          "<p>Welcome to the film club</p>"
                          "<p><a href=\"/films?page=2\">More films</a> "
                          "<a href=\"lumbra://play?id=42\">Play now</a></p></body></html>"));
    server_.set_route("/films?page=2", HttpTestServer::html_response("<p>Page two</p>"));
  }
  void TearDown() override {
    server_.stop();
    g_links = nullptr;
    EditWidgetTest::TearDown();
  }
  // An unchecked cast, so the widget must be one made by create_browser.
  IOSBrowser *web(widget *browser) {
    return static_cast<IOSBrowser *>(static_cast<platform::View *>(browser->view));
  }
  // Runs the loop until the browser's page came (or failed).
  void wait_loaded(widget *browser) {
    // The cap on passes turns a page that never finishes into a failure instead of a hang. An
    // ASSERT inside a helper leaves the helper, not the test that called it.
    for (int32_t i = 0; i < 10000 && web(browser)->is_loading(); ++i) app_->run_loop().run_pass(-1);
    ASSERT_FALSE(web(browser)->is_loading());
  }
  void tap_link(widget *browser, size_t index) {
    platform::Rect r;
    ASSERT_TRUE(web(browser)->link_frame(index, &r));
    // The link's frame is in the view's own coordinates, so its middle is converted before the
    // touch is sent.
    platform::Point p =
        web(browser)->convert_to_window(platform::Point{r.x + r.width / 2, r.y + r.height / 2});
    down(p.x, p.y);
    up(p.x, p.y);
    wait_loaded(browser);
  }
  std::string stored_url(widget *browser) {
    // browser_get_url takes no size, so the caller must provide BROWSER_URL_MAX bytes and one for
    // the terminator.
    char buffer[BROWSER_URL_MAX + 1];
    EXPECT_EQ(browser_get_url(browser, buffer), 0);
    return buffer;
  }

  HttpTestServer server_;
  std::vector<LinkCall> links_;
};

TEST_F(BrowserWidgetTest, LoadsAServedPageAndShowsItsText) {
  rect r{0, 100, 800, 600};
  // Taken before the browser exists, so the last check can show that the page changed the pixels
  // in its rectangle.
  platform::Image before = snapshot();
  widget *browser = create_browser(20, &win_->base, &r, 1, 0, server_.url("/home").c_str());
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(get_widget_type(browser), WIDGET_TYPE_BROWSER);
  wait_loaded(browser);
  EXPECT_EQ(web(browser)->title(), "Lumbra");
  EXPECT_EQ(web(browser)->text(), "Welcome to the film club\nMore films Play now");
  EXPECT_EQ(stored_url(browser), server_.url("/home"));
  EXPECT_NE(pixels_of(snapshot(), screen_rect(browser)), pixels_of(before, screen_rect(browser)));
}

TEST_F(BrowserWidgetTest, TappedLinksRunTheLinkHandler) {
  rect r{0, 100, 800, 600};
  widget *browser = create_browser(21, &win_->base, &r, 1, 0, nullptr);
  EXPECT_EQ(browser_set_link_handler(browser, browser, on_link), 0);
  browser_load_url(browser, server_.url("/home").c_str());
  wait_loaded(browser);
  // The handler is asked about loads started by code as well as taps, so the first page already
  // accounts for one call.
  ASSERT_EQ(links_.size(), 1u);

  // A custom-scheme link that the handler takes: nothing loads, the stored URL stays.
  g_refuse_prefix = "lumbra:";
  tap_link(browser, 1);
  ASSERT_EQ(links_.size(), 2u);
  EXPECT_EQ(links_[1].browser, browser);
  EXPECT_EQ(links_[1].url, "lumbra://play?id=42");
  EXPECT_EQ(links_[1].length, 19);
  EXPECT_EQ(links_[1].type, 0);
  EXPECT_EQ(stored_url(browser), server_.url("/home"));
  EXPECT_EQ(web(browser)->title(), "Lumbra");

  // The refusing prefix is still set, but this URL starts with http, so the handler lets it load.
  tap_link(browser, 0);
  ASSERT_EQ(links_.size(), 3u);
  // The page's link is relative; the handler receives it resolved against the server's address.
  EXPECT_EQ(links_[2].url, server_.url("/films?page=2"));
  EXPECT_EQ(stored_url(browser), server_.url("/films?page=2"));
  EXPECT_EQ(web(browser)->text(), "Page two");
}

TEST_F(BrowserWidgetTest, RedirectsGoThroughTheLinkHandler) {
  server_.set_route("/go", HttpTestServer::redirect_response(302, "/home"));
  server_.set_route("/app", HttpTestServer::redirect_response(302, "lumbra://open"));
  rect r{0, 100, 800, 600};
  widget *browser = create_browser(22, &win_->base, &r, 1, 0, nullptr);
  browser_set_link_handler(browser, nullptr, on_link);
  browser_load_url(browser, server_.url("/go").c_str());
  wait_loaded(browser);
  // One call for /go and one for the address it redirects to.
  ASSERT_EQ(links_.size(), 2u);
  EXPECT_EQ(links_[1].url, server_.url("/home"));
  EXPECT_EQ(stored_url(browser), server_.url("/home"));

  g_refuse_prefix = "lumbra:";
  browser_load_url(browser, server_.url("/app").c_str());
  wait_loaded(browser);
  EXPECT_EQ(links_.back().url, "lumbra://open");
  // The redirect's first step was started and stored; the refused target was not.
  EXPECT_EQ(stored_url(browser), server_.url("/app"));
  // A refused redirect leaves the page loaded before it on show.
  EXPECT_EQ(web(browser)->title(), "Lumbra");
}

TEST_F(BrowserWidgetTest, StoredUrlAndRequestCount) {
  rect r{0, 100, 800, 600};
  widget *browser = create_browser(23, &win_->base, &r, 1, 0, nullptr);
  // Reads a field the browser calls do not expose, which relies on the widget sitting at the start
  // of the BROWSER record.
  auto *record = reinterpret_cast<BROWSER *>(browser);
  EXPECT_EQ(stored_url(browser), "");
  browser_load_url(browser, server_.url("/home").c_str());
  wait_loaded(browser);
  browser_load_url(browser, server_.url("/home").c_str());  // the same URL is stored once
  wait_loaded(browser);
  EXPECT_EQ(record->request_count, -2 + 1);

  // A URL longer than the caller's buffer is cut to it.
  std::string long_url = server_.url("/" + std::string(2000, 'a'));
  browser_load_url(browser, long_url.c_str());
  wait_loaded(browser);
  // Two bytes beyond the maximum: one for the terminator and one guard byte that must stay 'x'.
  char buffer[BROWSER_URL_MAX + 2];
  std::memset(buffer, 'x', sizeof(buffer));
  browser_get_url(browser, buffer);
  EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(BROWSER_URL_MAX));
  EXPECT_EQ(buffer[BROWSER_URL_MAX + 1], 'x');
  // The getter reports a null argument with 1, whereas the load and handler setters below return 0
  // for null.
  EXPECT_EQ(browser_get_url(nullptr, buffer), 1);
  EXPECT_EQ(browser_get_url(browser, nullptr), 1);

  // An empty URL empties the page.
  browser_load_url(browser, "");
  EXPECT_EQ(web(browser)->text(), "");
  EXPECT_EQ(browser_load_url(nullptr, "x"), 0);
  EXPECT_EQ(browser_load_url(browser, nullptr), 0);
  EXPECT_EQ(browser_set_link_handler(nullptr, nullptr, on_link), 0);
  rect er{0, 0, 10, 10};
  widget *edit = create_edit(24, &win_->base, &er, 1, 0, nullptr);
  // A widget of another type is an error, unlike a null one.
  EXPECT_EQ(browser_set_link_handler(edit, nullptr, on_link), 1);
}

TEST_F(BrowserWidgetTest, DestroyedFromItsOwnLinkHandlerOrWhileLoading) {
  rect r{0, 100, 800, 600};
  widget *browser = create_browser(25, &win_->base, &r, 1, 0, nullptr);
  browser_set_link_handler(browser, nullptr, on_link);
  browser_load_url(browser, server_.url("/home").c_str());
  // Makes sure the request has reached the server, so the browser is destroyed with a load under
  // way rather than before it began.
  ASSERT_TRUE(server_.wait_for_requests(1));
  destroy_widget(browser);  // the answer finds nobody
  idle();

  browser = create_browser(26, &win_->base, &r, 1, 0, nullptr);
  browser_set_link_handler(browser, nullptr, on_link);
  // Set only now, so the first browser's handler call did not destroy it.
  g_destroy_in_handler = true;
  // The id is taken beforehand because the pointer is dead once browser_load_url returns: the
  // handler destroys the browser inside that call.
  uint32_t id = get_widget_internal_id(browser);
  EXPECT_EQ(browser_load_url(browser, server_.url("/home").c_str()), 0);
  EXPECT_EQ(is_widget_internal_id_valid(id), 0);
  idle();
  // One call from each browser; the late answer to the first one added none.
  EXPECT_EQ(links_.size(), 2u);
}

}  // namespace
}  // namespace qvtest
