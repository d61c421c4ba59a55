// The browse module and the main window in the running client, headless, against the catalogue
// stand-in: the channel bar built from main frames served by the stand-in, the more window, the
// page stack with recording pages in place of the pages still to come, the main frame's
// fallbacks, the disk and network messages and the play-history popup.
#include "client_process.h"
#include "app_main.h"
#include "player.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app.h"
#include "app_harness.h"
#include "app_main_table.h"
#include "app_main_wnd.h"
#include "catalogue_server.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "movie_data.h"
#include "msg_wnd.h"
#include "platform/reachability.h"
#include "shell/app_module_scheduler.h"
#include "shell/history.h"
#include "shell/uac_reader.h"
#include "temp_dir.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"
#include "window/window.h"

namespace {
namespace app_main_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

const int32_t kBar = 20;  // windows start below the status bar

std::string g_server;
bool g_service_off = false;  // the service server unset (no loading-screen report download)
void set_servers(void) {
  vzm_settings_set_str_item("server.catalogue", g_server.c_str());
  vzm_settings_set_str_item("server.service", g_service_off ? "" : g_server.c_str());
}
void fresh_process(void) {
  clienttest::reset_process();
}

// Bytes that the disk probe reports. The default of 1 GiB brings up no disk message;
// DiskSpaceMessages lowers it to 9 MiB and then 50 MiB, and SetUp puts it back.
int64_t g_free = int64_t(1) << 30;
int64_t free_space(void) {
  return g_free;
}
int g_cache_clears = 0;
int32_t count_cache_clear(void) {
  ++g_cache_clears;
  return 0;
}

// ---- Recording pages --------------------------------------------------------------------------

std::vector<std::string> g_log;
// A copy taken inside activate, so what the module writes to its own state afterwards does not
// show here.
app_main_param_data g_seen{};  // the state the last page activation was given
// While this is empty, leaving the search page does not touch the stored key.
std::string g_typed;           // what the search page "types" before it is left
std::string g_shown_address;   // the address the web page "shows" when it is left

// Each page is a heap object of its own, so a test can compare the pointer in the slot to tell
// whether the same page is still there.
struct RecordingPage {
  int32_t kind;
};
// The kind is a template argument because the callbacks are plain static functions: each kind gets
// its own set, and the log entry needs nothing from the page pointer. Kind 2 logs "+2" when shown
// and "-2" when left.
template <int Kind>
struct PageOps {
  static int32_t create(void **page) {
    *page = new RecordingPage{Kind};
    return 0;
  }
  static int32_t activate(void *, app_main_param_data *state) {
    g_seen = *state;
    g_log.push_back("+" + std::to_string(Kind));
    return 0;
  }
  // Plays the part of a page that saves its state on leaving: it writes into the state it is
  // given, and the next page of that kind must receive the value. The "to" suffix marks a detail
  // page left for another detail page, so "-2to" differs from a plain "-2".
  static int32_t deactivate(void *, app_main_param_data *state) {
    g_log.push_back("-" + std::to_string(Kind) +
                    (Kind == 2 && state->_detail._to_detail ? "to" : ""));
    if (Kind == APP_MAIN_KIND_SEARCH && !g_typed.empty())
      snprintf(state->_search_key, sizeof state->_search_key, "%s", g_typed.c_str());
    if (Kind == APP_MAIN_KIND_BROWSER && !g_shown_address.empty())
      snprintf(state->_browser._address, sizeof state->_browser._address, "%s",
               g_shown_address.c_str());
    return 0;
  }
  static int32_t destroy(void *page) {
    delete static_cast<RecordingPage *>(page);
    return 0;
  }
  // Static storage keeps this table valid for as long as it is registered, since registration
  // passes its address. The last callback is null.
  static constexpr app_main_page_ops ops = {create, activate, deactivate, destroy, nullptr};
};

// Channel pages: the home page and the category page.
template <int Type>
struct ChannelOps {
  static int32_t create(void **page) {
    *page = new int(Type);
    return 0;
  }
  // Unlike the stack pages, channel pages ignore the second argument; they leave only a log entry
  // with their type.
  static int32_t activate(void *, void *) {
    g_log.push_back("+channel" + std::to_string(Type));
    return 0;
  }
  static int32_t deactivate(void *, void *) {
    g_log.push_back("-channel" + std::to_string(Type));
    return 0;
  }
  static int32_t destroy(void *page) {
    delete static_cast<int *>(page);
    return 0;
  }
  static constexpr app_main_channel_page_ops ops = {create,  activate, deactivate,
                                                    destroy, nullptr,  nullptr};
};

// The player's stand-in: what it was asked to play.
player_param &g_play = clienttest::recorded_play();

// ---- Main frames ------------------------------------------------------------------------------

struct Tab {
  int type;
  std::string title;
};
// Tab i gets the value "v" plus i and a page address ending in tab_i, so tabs stay distinct even
// with equal titles. Titles go in unescaped and must not contain XML markup characters.
std::string frame_xml(const std::vector<Tab> &tabs) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?><main_frame><tabs>";
  for (size_t i = 0; i < tabs.size(); ++i)
    x += "<tab_info tab_type=\"" + std::to_string(tabs[i].type) + "\" value=\"v" +
         std::to_string(i) + "\"><title>" + tabs[i].title +
         "</title><page_url>catalogue.test/xml/tab_" + std::to_string(i) +
         ".cxml</page_url></tab_info>";
  return x + "</tabs><rmd_app_url>catalogue.test/rmd_app.cxml</rmd_app_url></main_frame>";
}
// Quotes a string for the control request's JSON body. Only quotes and backslashes are escaped, so
// the text must hold no line breaks or other control characters. UTF-8 titles pass through
// unharmed, because the bytes of a multi-byte character never equal either of the two.
std::string json_text(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
// The first tab has type 0, the other channels type 1, and the optional search tab, type 4, comes
// last. channels(3) gives the types 0, 1, 1, 4, yet the bar shows three buttons: the search tab
// gets none.
std::vector<Tab> channels(int visible, bool with_search = true) {
  std::vector<Tab> tabs;
  for (int i = 0; i < visible; ++i) tabs.push_back({i == 0 ? 0 : 1, "频道" + std::to_string(i)});
  if (with_search) tabs.push_back({4, "搜索"});
  return tabs;
}

// Drops the top byte, so that comparisons see only the three colour channels.
uint32_t rgb(uint32_t p) {
  return p & 0xFFFFFFu;
}
// Pixels of a region that are far from the colour.
int differing(const platform::Image &shot, rect r, uint32_t colour, int tolerance = 40) {
  // The right and bottom edges are exclusive, as in the widget rectangles. A pixel counts once,
  // however many of its channels are off by more than the tolerance, because the channel loop
  // stops at the first.
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      uint32_t p = rgb(shot.at(x, y));
      for (int s = 0; s < 24; s += 8)
        if (std::abs(int((p >> s) & 0xFF) - int((colour >> s) & 0xFF)) > tolerance) {
          ++n;
          break;
        }
    }
  return n;
}
// Blue must be strong and also lead the other two channels, which rules out white and cyan. (40,
// 120, 220) passes; (255, 255, 255) fails against red, and (0, 255, 255) fails against green
// because 255 is not above 275.
bool bluish(uint32_t p) {
  int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return b > 150 && b > r + 60 && b > g + 20;
}

// Each test gets its own folder and server, and a client that start() creates. Tests set the
// served frame, the network and the free space before start(), because the client reads them while
// it comes up.
class AppMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorders are globals and outlive the fixture, so values left by an earlier test would
    // otherwise leak into this one.
    g_log.clear();
    g_seen = {};
    g_typed.clear();
    g_shown_address.clear();
    g_free = int64_t(1) << 30;
    g_cache_clears = 0;
    g_service_off = false;
    memset(&g_play, 0, sizeof g_play);
    ASSERT_TRUE(server_.start(dir_.path()));
    // No upgrade prompt over the window.
    server_.control("/_fault", "{\"path\": \"/ipad_version\", \"status\": 404}");
    g_server = server_.base();
    app_set_manager_started_hook(set_servers);
    app_main_wnd_set_free_disk_space(free_space);
    app_main_wnd_set_vod_cache_clearer(count_cache_clear);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
    app_module_scheduler_register_module(APP_MODULE_PLAYER, &clienttest::recording_player());
    // Kinds 2 to 6 get recording pages. The main window's kind is not among them, so the page
    // under test is the real one.
    app_main_register_page(2, &PageOps<2>::ops);
    app_main_register_page(3, &PageOps<3>::ops);
    app_main_register_page(4, &PageOps<4>::ops);
    app_main_register_page(5, &PageOps<5>::ops);
    app_main_register_page(6, &PageOps<6>::ops);
    app_main_wnd_register_channel_page(0, &ChannelOps<0>::ops);
    app_main_wnd_register_channel_page(1, &ChannelOps<1>::ops);
    // The source reads network_ at every call, so a test can change the network while the client
    // runs. It captures this fixture, which is why TearDown has to remove it.
    platform::reachability_set_status_source(
        [this](platform::Reachability::Kind) { return network_; });
  }
  void TearDown() override {
    // The client goes first: while it runs it can still call the hooks, the page tables and the
    // server that the following lines take away.
    h_.reset();
    server_.stop();
    platform::reachability_set_status_source(nullptr);
    app_set_manager_started_hook(nullptr);
    app_main_wnd_set_free_disk_space(nullptr);
    app_main_wnd_set_vod_cache_clearer(nullptr);
    for (int k = 2; k <= 6; ++k) app_main_register_page(k, nullptr);
    app_main_wnd_register_channel_page(0, nullptr);
    app_main_wnd_register_channel_page(1, nullptr);
    app_module_scheduler_register_module(APP_MODULE_PLAYER, nullptr);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
  }

  // Overrides the answer for the main frame's path. The client fetches the frame on its way up, so
  // this has to come before start().
  void serve_frame(const std::vector<Tab> &tabs) {
    server_.control("/_fault", "{\"path\": \"/xml3_7/main_frame.cxml\", \"body\": " +
                                   json_text(frame_xml(tabs)) + "}");
  }

  // Starts a client (in root, by default the test's) and waits until the loading screen gave
  // way to the browse module.
  void start(const std::string &resources = VANTOR_RESOURCES, const std::string &root = "") {
    // The old client must be gone before the next one is built. Assignment alone would construct
    // the new one first, and two would exist at the same time.
    h_.reset();
    h_ = std::make_unique<Harness>(root.empty() ? dir_.path() + "/root" : root, resources);
    h_->set_before_start(fresh_process);
    // A failing assertion here returns from this helper only, not from the test. The callers' own
    // checks on the bar or the message text then report the failure.
    ASSERT_TRUE(h_->start());
    h_->run_for(6000);
    ASSERT_TRUE(h_->wait_until([] {
      app_module_scheduler *s = nullptr;
      int32_t current = 0;
      return app_module_get_module_scheduler(&s) == 0 &&
             app_module_scheduler_get_current_module(s, &current) == 0 &&
             current == APP_MODULE_MAIN;
    }));
  }
  // The main window now shown, or null.
  static app_main_wnd *wnd() {
    // The module's page pointer is untyped and holds a RecordingPage for the other kinds, so the
    // kind is checked before the cast. The result goes stale as soon as the page changes or the
    // client restarts; call this again afterwards.
    app_main_module *m = app_main_module_get();
    app_main_param_data state{};
    app_module_scheduler *s = nullptr;
    app_module_get_module_scheduler(&s);
    app_module_scheduler_get_app_main_param_data(s, &state);
    if (m == nullptr || state._kind != APP_MAIN_KIND_MAIN) return nullptr;
    return static_cast<app_main_wnd *>(m->_page);
  }
  // Waits for the main frame's answer: the loading picture gone.
  bool wait_for_bar() {
    // A missing loading picture is not enough, since a main window that was never built has none
    // either. The window pointer is therefore checked as well.
    return h_->wait_until([] {
      app_main_wnd *w = wnd();
      return w != nullptr && w->_window != nullptr && w->_loading == nullptr;
    });
  }
  // Buttons come back in bar order, at most six. An id without a widget is skipped, and without a
  // main window the result is empty.
  static std::vector<widget *> channel_buttons() {
    std::vector<widget *> out;
    app_main_wnd *w = wnd();
    for (int i = 0; i < 6 && w != nullptr; ++i)
      if (widget *b = get_sub_widget_by_id(w->_bottom, APP_MAIN_WND_CHANNEL_ID + i))
        out.push_back(b);
    return out;
  }
  static std::string caption(widget *b) {
    char text[256] = "";
    button_get_face(b, text, sizeof text);
    return text;
  }
  // Entry ids run without gaps from the base id, so the first missing one ends the list. The
  // result is empty when the frame needed no more window.
  static std::vector<std::string> more_entries() {
    std::vector<std::string> out;
    app_main_wnd *w = wnd();
    for (int i = 0; w != nullptr && w->_more_container != nullptr; ++i) {
      widget *e = get_sub_widget_by_id(w->_more_container, APP_MAIN_WND_MORE_ENTRY_ID + i);
      if (e == nullptr) break;
      out.push_back(caption(e));
    }
    return out;
  }
  // The click codes the reporter wrote so far.
  std::vector<int32_t> click_codes() {
    // Searches the default root for files named "uac". The code is the little-endian 32-bit value
    // at bytes 4 to 7 of a payload, so shorter payloads are passed over.
    std::vector<int32_t> codes;
    for (auto &entry : fs::recursive_directory_iterator(dir_.path() + "/root")) {
      if (entry.path().filename() != "uac") continue;
      for (auto &r : shelltest::read_uac(entry.path().string()))
        if (r.payload.size() >= 8) codes.push_back(shelltest::le32(r.payload, 4));
    }
    return codes;
  }
  // A tap a second after whatever came before (two taps in one place within the double-tap
  // interval would make a double tap).
  void tap_widget(widget *w) {
    h_->run_for(1000);
    // The rectangle is read after the wait, so the tap lands where the widget is by then.
    rect r{};
    get_widget_screen_rect(w, &r);
    h_->tap(float(r.left + r.right) / 2, float(r.top + r.bottom) / 2);
  }
  // The address of the module's page pointer, through which app_main_change_state swaps pages. It
  // belongs to the running client and must be fetched again after a restart.
  static void **slot() { return &app_main_module_get()->_page; }
  // A snapshot of the scheduler's state, not a live view: take a new one after each change.
  static app_main_param_data stored() {
    app_module_scheduler *s = nullptr;
    app_module_get_module_scheduler(&s);
    app_main_param_data state{};
    app_module_scheduler_get_app_main_param_data(s, &state);
    return state;
  }

  // Members are destroyed in reverse order, so the folder outlasts the server and the client that
  // work in it.
  qvtest::TempDir dir_;
  cattest::CatalogueServer server_;
  std::unique_ptr<Harness> h_;
  platform::NetworkStatus network_ = platform::NetworkStatus::kWifi;
};

// The bar is 636 wide and starts at x = 36. Up to six channels share it evenly: 636 / 4 = 159, 636
// / 6 = 106, and a single one takes it all. With seven, five buttons of 106 remain and the more
// button fills the sixth place at 36 + 530 = 566.
TEST_F(AppMainTest, ChannelBarWidthsAndLooks) {
  struct Case {
    int visible;
    int buttons;
    int width;
    bool more;
    const char *shot;
  };
  for (const Case &c :
       {Case{4, 4, 159, false, "main_4_tabs.png"}, Case{6, 6, 106, false, "main_6_tabs.png"},
        Case{7, 5, 106, true, "main_7_tabs.png"}, Case{1, 1, 636, false, "main_1_tab.png"}}) {
    SCOPED_TRACE(c.visible);
    serve_frame(channels(c.visible));
    // Every case restarts the client in the same root folder, so a frame cached by the case before
    // must give way to the newly served one.
    start();
    ASSERT_TRUE(wait_for_bar());
    std::vector<widget *> buttons = channel_buttons();
    ASSERT_EQ(int(buttons.size()), c.buttons);
    for (size_t i = 0; i < buttons.size(); ++i) {
      rect r{};
      get_widget_rect(buttons[i], &r);
      EXPECT_EQ(r.right - r.left, c.width);
      EXPECT_EQ(r.left, 36 + int(i) * c.width);
      EXPECT_EQ(caption(buttons[i]), "频道" + std::to_string(i));
    }
    app_main_wnd *w = wnd();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->_button_index, 0);
    EXPECT_EQ(w->_page_type, 0);  // the home page is shown
    if (c.more) {
      ASSERT_NE(w->_more_btn, nullptr);
      rect r{};
      get_widget_rect(w->_more_btn, &r);
      EXPECT_EQ(r.left, 36 + 5 * 106);
      EXPECT_EQ(r.right - r.left, 106);
      EXPECT_EQ(more_entries(), (std::vector<std::string>{"频道5", "频道6"}));
    } else {
      EXPECT_EQ(w->_more_btn, nullptr);
    }
    if (c.visible == 1) {
      auto *b = static_cast<app_main_nav_btn *>(get_widget_data(buttons[0]));
      EXPECT_EQ(b->_position, 4);
    }
    platform::Image shot = h_->snapshot();
    Harness::save_png(shot, VANTOR_SCREENS, c.shot);
    // The first button has the selected look; each title is drawn inside its button.
    for (size_t i = 0; i < buttons.size(); ++i) {
      rect r{};
      // The snapshot is in screen coordinates, so this needs the screen rectangle and not the
      // window-relative one used for the layout checks.
      get_widget_screen_rect(buttons[i], &r);
      int middle = (r.top + r.bottom) / 2;
      // The sample point near the top left corner lies clear of the title and shows the button's
      // background: blue for the selected button, not for the others.
      EXPECT_EQ(bluish(shot.at(r.left + 8, r.top + 4)), i == 0) << i;
      uint32_t section = rgb(shot.at(r.left + 8, r.top + 4));
      // A band 16 pixels high around the middle. It is compared with this button's own background,
      // so one check serves both looks; a missing title would leave almost no differing pixels.
      rect text{r.left + 8, middle - 8, r.right - 8, middle + 8};
      EXPECT_GT(differing(shot, text, section), 20) << "title of button " << i;
    }
  }
}

TEST_F(AppMainTest, MoreWindowEntrySelectsItsChannel) {
  serve_frame(channels(7));
  start();
  ASSERT_TRUE(wait_for_bar());
  app_main_wnd *w = wnd();
  ASSERT_NE(w->_more_btn, nullptr);
  tap_widget(w->_more_btn);
  ASSERT_NE(w->_more_wnd, nullptr);
  EXPECT_TRUE(is_widget_visible(&w->_more_wnd->base));
  EXPECT_EQ(w->_more_clicked, 1);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "main_more_window.png");
  // The bar keeps channels 0 to 4, so entry 0 stands for channel 5 and entry 1 for channel 6. That
  // is why the button and tab index below must both become 6.
  widget *entry = get_sub_widget_by_id(w->_more_container, APP_MAIN_WND_MORE_ENTRY_ID + 1);
  ASSERT_NE(entry, nullptr);
  tap_widget(entry);
  EXPECT_EQ(w->_button_index, 6);
  EXPECT_EQ(w->_tab_index, 6);
  EXPECT_EQ(w->_page_type, 1);
  EXPECT_FALSE(is_widget_visible(&w->_more_wnd->base));
  EXPECT_EQ(w->_more_clicked, 0);
  // The click record may reach the file some time after the tap, so the files are read again until
  // the code for channel 6 turns up.
  ASSERT_TRUE(h_->wait_until([&] {
    for (int32_t code : click_codes())
      if (code == APP_MAIN_WND_CHANGE_CODE + 6) return true;
    return false;
  }));
}

// A damaged frame with thousands of tabs: the bar and the more window hold the first
// MOVIE_DATA_MAX_TABS, in the frame's order, each entry after its separator.
TEST_F(AppMainTest, ManyTabFrameIsCutToItsBoundInOrder) {
  // Without the search tab every tab is a channel, so tab index and button index stay equal for
  // all entries.
  serve_frame(channels(3000, false));
  start();
  ASSERT_TRUE(wait_for_bar());
  app_main_wnd *w = wnd();
  ASSERT_NE(w->_more_container, nullptr);
  // Separators stand only between entries, so n entries make 2n - 1 children: two entries and one
  // separator give three.
  const int32_t in_more = MOVIE_DATA_MAX_TABS - APP_MAIN_WND_MORE_INDEX;
  EXPECT_EQ(get_sub_widget_count(w->_more_container), 2 * in_more - 1);
  int32_t expected = APP_MAIN_WND_MORE_INDEX;
  bool separator_due = false;
  // Walks the children in list order instead of looking them up by id, because a lookup would not
  // notice entries in the wrong order. Separators are recognised by id 0 and must alternate with
  // the entries.
  for (LIST_NODE *n = get_first_sub_widget(w->_more_container);
       n != get_end_sub_widget(w->_more_container); n = LIST_NEXT(n)) {
    auto *child = static_cast<widget *>(LIST_VALUE(n));
    if (separator_due) {
      EXPECT_EQ(get_widget_id(child), 0);
      separator_due = false;
      continue;
    }
    ASSERT_EQ(get_widget_id(child),
              APP_MAIN_WND_MORE_ENTRY_ID + expected - APP_MAIN_WND_MORE_INDEX);
    auto *b = static_cast<app_main_nav_btn *>(get_widget_data(child));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->_tab_index, expected);
    EXPECT_EQ(b->_button_index, expected);
    ++expected;
    separator_due = true;
  }
  // Shows that the walk reached the last allowed tab; an empty or short list would pass the checks
  // inside the loop.
  EXPECT_EQ(expected, MOVIE_DATA_MAX_TABS);
}

TEST_F(AppMainTest, PageStack) {
  serve_frame(channels(3));
  start();
  ASSERT_TRUE(wait_for_bar());
  // Detail to detail, then back: the main window.
  app_main_detail_block film{};
  film._movie_id = 11;
  ASSERT_EQ(app_main_change_state(slot(), APP_MAIN_KIND_DETAIL, &film), 0);
  EXPECT_EQ(g_seen._detail._from_detail, 0);
  film._movie_id = 12;
  ASSERT_EQ(app_main_change_state(slot(), APP_MAIN_KIND_DETAIL, &film), 0);
  EXPECT_EQ(g_seen._detail._from_detail, 1);
  EXPECT_EQ(g_seen._detail._movie_id, 12);
  // The last entry belongs to the old page, so the new detail page is activated before the old one
  // is deactivated.
  EXPECT_EQ(g_log.back(), "-2to");
  EXPECT_EQ(stored()._previous_kind, APP_MAIN_KIND_DETAIL);
  // Two detail pages were opened and the stored previous kind is still detail, yet one step back
  // reaches the main window: detail pages do not pile up.
  ASSERT_EQ(app_main_change_state(slot(), APP_MAIN_KIND_PREVIOUS, nullptr), 0);
  EXPECT_EQ(stored()._kind, APP_MAIN_KIND_MAIN);
  ASSERT_TRUE(wait_for_bar());

  // Movie id 0: refused, nothing changes.
  app_main_param_data before = stored();
  // The pointer is kept to show that a refused change leaves the very same page in place and does
  // not rebuild it.
  void *page = *slot();
  film._movie_id = 0;
  EXPECT_EQ(app_main_change_state(slot(), APP_MAIN_KIND_DETAIL, &film), APP_MAIN_ERR_NULL_SLOT);
  EXPECT_EQ(*slot(), page);
  EXPECT_EQ(stored()._kind, before._kind);
  EXPECT_EQ(stored()._previous_kind, before._previous_kind);
  EXPECT_NE(wnd(), nullptr);

  // The search button twice: the second search page shows the key typed the first time.
  widget *search = get_sub_widget_by_id(wnd()->_header, APP_MAIN_WND_SEARCH_ID);
  ASSERT_NE(search, nullptr);
  tap_widget(search);
  ASSERT_EQ(stored()._kind, APP_MAIN_KIND_SEARCH);
  EXPECT_STREQ(g_seen._search_key, "");
  // Set while the search page is open; its deactivate callback stores the key on the way back, for
  // the second search page to find.
  g_typed = "流浪地球";
  ASSERT_EQ(app_main_change_state(slot(), APP_MAIN_KIND_PREVIOUS, nullptr), 0);
  ASSERT_TRUE(wait_for_bar());
  tap_widget(get_sub_widget_by_id(wnd()->_header, APP_MAIN_WND_SEARCH_ID));
  ASSERT_EQ(stored()._kind, APP_MAIN_KIND_SEARCH);
  EXPECT_STREQ(g_seen._search_key, "流浪地球");

  // The web page, the search page, back: the address the web page showed.
  app_main_browser_block web{};
  snprintf(web._address, sizeof web._address, "http://first.test/");
  ASSERT_EQ(app_main_change_state(slot(), APP_MAIN_KIND_BROWSER, &web), 0);
  EXPECT_STREQ(g_seen._browser._address, "http://first.test/");
  // Set after the page was opened, as if the user had followed a link. Going back must show this
  // address and not the one first requested.
  g_shown_address = "http://shown.test/later";
  app_main_search_request search_request{};
  ASSERT_EQ(app_main_change_state(slot(), APP_MAIN_KIND_SEARCH, &search_request), 0);
  ASSERT_EQ(app_main_change_state(slot(), APP_MAIN_KIND_PREVIOUS, nullptr), 0);
  EXPECT_EQ(stored()._kind, APP_MAIN_KIND_BROWSER);
  EXPECT_STREQ(g_seen._browser._address, "http://shown.test/later");

  // A kind whose page is not there: the old page stays.
  app_main_register_page(3, nullptr);
  // With kind 3 unregistered the change fails with -1. The slot and the stored kind must both stay
  // as they were, or the two would disagree about the page shown.
  page = *slot();
  EXPECT_EQ(app_main_change_state(slot(), APP_MAIN_KIND_RMD_APP, nullptr), -1);
  EXPECT_EQ(*slot(), page);
  EXPECT_EQ(stored()._kind, APP_MAIN_KIND_BROWSER);
}

TEST_F(AppMainTest, MainFrameFallsBackToTheShippedCopy) {
  server_.control("/_fault", "{\"path\": \"/xml3_7/main_frame.cxml\", \"status\": 500}");
  start();
  ASSERT_TRUE(wait_for_bar());
  std::vector<std::string> titles;
  for (widget *b : channel_buttons()) titles.push_back(caption(b));
  EXPECT_EQ(titles, (std::vector<std::string>{"首页", "电影", "电视剧"}));
}

TEST_F(AppMainTest, BrokenShippedCopyLeavesThePageAreaEmpty) {
  // A resource folder whose shipped main frame cannot be parsed.
  std::string resources = dir_.path() + "/resources/";
  fs::copy(VANTOR_RESOURCES, resources, fs::copy_options::recursive);
  // The temporary stream closes at the end of this statement, so the cut-off file is complete on
  // disk before the client starts. Only the copy is damaged, not the shared resources.
  std::ofstream(resources + "main_frame.cxml") << "<main_frame><tabs><tab_info";
  server_.control("/_fault", "{\"path\": \"/xml3_7/main_frame.cxml\", \"status\": 500}");
  start(resources);
  ASSERT_TRUE(wait_for_bar());  // returns only when the loop went idle
  EXPECT_TRUE(channel_buttons().empty());
  EXPECT_EQ(wnd()->_page, nullptr);
  // Exactly one request proves that the unreadable fallback does not send the client back to the
  // server in a loop.
  int requests = 0;
  for (auto &r : server_.requests())
    if (r.path == "/xml3_7/main_frame.cxml") ++requests;
  EXPECT_EQ(requests, 1);
}

TEST_F(AppMainTest, OfflineRestartShowsTheCachedFrame) {
  serve_frame(channels(3));
  start();
  ASSERT_TRUE(wait_for_bar());
  ASSERT_EQ(channel_buttons().size(), 3u);
  // The first run left the frame in the root folder. The client is closed before its server stops,
  // and the network is marked unreachable before the second run, so the cached copy is the only
  // source of these titles.
  h_.reset();
  server_.stop();
  network_ = platform::NetworkStatus::kNotReachable;
  // The loading screen's downloads still wait for the stopped stand-in when the client quits at
  // the test's end: their ends, released on the manager thread, must not hang the quit.
  start();
  ASSERT_TRUE(wait_for_bar());
  std::vector<std::string> titles;
  for (widget *b : channel_buttons()) titles.push_back(caption(b));
  EXPECT_EQ(titles, (std::vector<std::string>{"频道0", "频道1", "频道2"}));
  EXPECT_EQ(wnd()->_offline, 1);
}

TEST_F(AppMainTest, DiskSpaceMessages) {
  // 9 MiB counts as full: the message appears and the main window is never built, so no frame
  // needs serving. 50 MiB further down is merely low: the message appears and the bar still loads.
  g_free = 9ll << 20;
  start();
  ASSERT_STREQ(app_common_msg_wnd_text(), APP_MAIN_WND_TEXT_DISK_FULL);
  EXPECT_EQ(wnd()->_window, nullptr);
  app_common_destory_g_wnd();

  g_free = 50ll << 20;
  serve_frame(channels(3));
  start();
  ASSERT_STREQ(app_common_msg_wnd_text(), APP_MAIN_WND_TEXT_DISK_LOW);
  app_common_destory_g_wnd();
  ASSERT_TRUE(wait_for_bar());
  EXPECT_EQ(channel_buttons().size(), 3u);
}

TEST_F(AppMainTest, CellularMessageThenOfflineMark) {
  network_ = platform::NetworkStatus::kMobile;
  serve_frame(channels(3));
  start();
  ASSERT_TRUE(wait_for_bar());
  ASSERT_STREQ(app_common_msg_wnd_text(), APP_MAIN_WND_TEXT_3G);
  EXPECT_EQ(app_main_get_network_state(app_main_module_get()), 2);
  app_common_destory_g_wnd();
  // The table gives the mark's place relative to the window, so the status bar's height is added
  // to find it in the snapshot. Online, the area must be plain background, which makes the later
  // count of changed pixels meaningful.
  rect mark = app_main_table[APP_MAIN_OFFLINE_MARK];
  rect on_screen{mark.left, mark.top + kBar, mark.right, mark.bottom + kBar};
  EXPECT_EQ(differing(h_->snapshot(), on_screen, APP_MAIN_WND_COLOR), 0);

  network_ = platform::NetworkStatus::kNotReachable;
  platform::reachability_report_change(platform::Reachability::Kind::kLocalWifi);
  platform::reachability_report_change(platform::Reachability::Kind::kInternet);
  // The change reaches the window while the client runs, so the test waits for the mark instead of
  // checking it at once.
  ASSERT_TRUE(h_->wait_until([] { return wnd() != nullptr && wnd()->_offline == 1; }));
  platform::Image shot = h_->snapshot();
  EXPECT_GT(differing(shot, on_screen, APP_MAIN_WND_COLOR), 100);
  Harness::save_png(shot, VANTOR_SCREENS, "main_offline.png");
  EXPECT_EQ(app_main_get_network_state(app_main_module_get()), 0);
}

TEST_F(AppMainTest, PlayHistoryPopup) {
  serve_frame(channels(3));
  start();
  ASSERT_TRUE(wait_for_bar());
  history *hs = nullptr;
  ASSERT_EQ(app_module_get_history(&hs), 0);
  // Seconds into each film. 30 is below a minute; 3905 is 1 hour, 5 minutes and 5 seconds, of
  // which the text drops the seconds; the third film has state 2 and reads as finished whatever
  // its position.
  const int32_t positions[] = {30, 65 * 60 + 5, 600};
  for (int i = 0; i < 3; ++i) {
    history_vod_record r{};
    r._movie_id = 100 + i;
    r._episode = 1;
    r._part = 2;
    r._position = positions[i];
    r._state = i == 2 ? 2 : 1;
    snprintf(r._title, sizeof r._title, "影片%d", i);
    // The records are stored in the order 0, 1, 2 and the list shows the newest first, so the
    // titles and times expected below run backwards.
    ASSERT_EQ(history_update_vod_record_36(hs, &r), 0);
  }
  widget *button = get_sub_widget_by_id(wnd()->_header, APP_MAIN_WND_HISTORY_ID);
  tap_widget(button);
  window *popup = app_main_wnd_get_history_wnd();
  ASSERT_NE(popup, nullptr);
  // The history button stays disabled while its popup is open.
  EXPECT_EQ(is_widget_enable(button), 0);
  widget *list = get_sub_widget_by_id(&popup->base, APP_MAIN_HISTORY_LIST_ID);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(listviewex_get_row_num(list), 3);
  std::vector<std::string> titles, times;
  for (int i = 0; i < 3; ++i) {
    auto *r = static_cast<history_vod_record *>(get_widget_data(listviewex_get_cell(list, i, 0)));
    titles.push_back(r->_title);
    char text[64];
    app_main_wnd_history_time_text(r, text, sizeof text);
    times.push_back(text);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"影片2", "影片1", "影片0"}));
  EXPECT_EQ(times, (std::vector<std::string>{"已播完", "观看至1小时5分", "观看少于1分钟"}));
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "main_history.png");

  // A row plays its film through the player module; the film watched to the end goes on with
  // the next episode.
  tap_widget(listviewex_get_cell(list, 1, 0));
  // Row 1 is film 1, with id 101. Its state is 1, not finished, so the recorded episode and part
  // are passed on unchanged.
  EXPECT_EQ(g_play.type, 1);
  EXPECT_EQ(g_play.vod.movie_id, 101);
  EXPECT_EQ(g_play.vod.episode, 1);
  EXPECT_EQ(g_play.vod.part, 2);
  EXPECT_EQ(g_play.vod.from_history, 1);
  app_module_scheduler *s = nullptr;
  app_module_get_module_scheduler(&s);
  int32_t current = 0;
  app_module_scheduler_get_current_module(s, &current);
  EXPECT_EQ(current, APP_MODULE_PLAYER);
  // Closing the player brings the browse module back with its window loaded again, so the header
  // and the popup are looked up anew below.
  ASSERT_EQ(app_module_scheduler_close(s, APP_MODULE_PLAYER, 0, 0), 0);
  ASSERT_TRUE(wait_for_bar());

  // "清空" then "确定": the list goes and the streaming cache is cleared.
  tap_widget(get_sub_widget_by_id(wnd()->_header, APP_MAIN_WND_HISTORY_ID));
  popup = app_main_wnd_get_history_wnd();
  ASSERT_NE(popup, nullptr);
  tap_widget(get_sub_widget_by_id(&popup->base, APP_MAIN_HISTORY_CLEAR_ID));
  widget *confirm = get_sub_widget_by_id(&popup->base, APP_MAIN_HISTORY_CLEAR_CONFIRM_ID);
  ASSERT_NE(confirm, nullptr);
  tap_widget(confirm);
  EXPECT_EQ(get_sub_widget_by_id(&popup->base, APP_MAIN_HISTORY_LIST_ID), nullptr);
  EXPECT_EQ(g_cache_clears, 1);
  history_vod_record left[HISTORY_MAX_RECENT];
  // Starts at -1 so that a call which leaves the count unset cannot pass for an empty history.
  int32_t count = -1;
  ASSERT_EQ(history_get_recent_vod_records(hs, left, HISTORY_MAX_RECENT, &count), 0);
  EXPECT_EQ(count, 0);

  // "清除书签" then "确定": the time of the clearing is stored.
  vzm_settings_set_int_item("clear_cache_time", 0);
  int32_t before = int32_t(time(nullptr));
  tap_widget(get_sub_widget_by_id(&popup->base, APP_MAIN_HISTORY_MARKS_ID));
  confirm = get_sub_widget_by_id(&popup->base, APP_MAIN_HISTORY_MARKS_CONFIRM_ID);
  ASSERT_NE(confirm, nullptr);
  tap_widget(confirm);
  int32_t stored_time = 0;
  vzm_settings_get_int_item("clear_cache_time", &stored_time);
  EXPECT_GE(stored_time, before);
  EXPECT_LE(stored_time, int32_t(time(nullptr)));
  EXPECT_EQ(get_sub_widget_by_id(&popup->base, APP_MAIN_HISTORY_MARKS_CONFIRM_ID), nullptr);
}

}  // namespace app_main_test
}  // namespace
