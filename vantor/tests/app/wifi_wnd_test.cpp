// The Wi-Fi transfer window in the running client: the real transfer server on 127.0.0.1 fed by
// curl, by raw uploads of the PC client's key mode and by headless Chromium through the upload
// page; rows, times and statistics read from the window and the reporter's file; the tree file
// of unfinished uploads across openings; the closing confirmation pressed by injected touches;
// files moved out of the upload folder. The local library is a recording stand-in.
#include "client_process.h"
#include "wifi_wnd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app.h"
#include "app_harness.h"
#include "common/cid.h"
#include "common/qv_string.h"
#include "http_service/http_server.h"
#include "http_service/http_server_seams.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "media_clips.h"
#include "resourcemanager/resource_manager.h"
#include "shell/system_event.h"
#include "temp_dir.h"
#include "vzm/tree_manager/tree_interface.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "widget/simple_widgets.h"
#include "widget/tabpage.h"
#include "window/window.h"

namespace {
namespace wifi_wnd_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

const int32_t kBar = 20;  // windows sit below the status bar
const uint32_t kStart = 1700000000u;

std::atomic<uint32_t> g_now{kStart};
uint32_t fake_now(void) {
  return g_now.load();
}
// The server's own clock (idle time-outs, progress throttling): a new second for every upload,
// so that each one reports progress at its first write, and no time-out while a test waits.
std::atomic<uint32_t> g_server_now{1000};
uint32_t server_now(void) {
  return g_server_now.load();
}

void fresh_process(void) {
  clienttest::reset_process();
}

// The local library stand-in.
std::vector<std::pair<std::string, uint64_t>> g_added;
std::vector<std::string> g_known;
int g_refreshes = 0;
int32_t add_task(const char *name, uint64_t size) {
  g_added.emplace_back(name, size);
  return 0;
}
int32_t task_exists(const char *name) {
  for (auto &k : g_known)
    if (k == name) return 1;
  return 0;
}
int32_t refresh_local(void) {
  ++g_refreshes;
  return 0;
}

std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary) << data;
}
std::string pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : out) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return out;
}

std::string run(const std::string &command, int *status) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// An upload of the PC client's key mode over a blocking loopback socket, sent piece by piece.
class KeyUpload {
 public:
  // range: the Content-Range value of a resume ("" for none).
  KeyUpload(int32_t port, const std::string &name, uint64_t length, const std::string &range = "") {
    g_server_now += 1;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    std::string head = "POST /" + name + " HTTP/1.0\r\nCookie: KEY=transfer\r\n" +
                       (range.empty() ? "" : "Content-Range: " + range + "\r\n") +
                       "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    ok_ = ok_ && send(head);
  }
  ~KeyUpload() { cut(); }
  bool ok() const { return ok_; }
  bool send(const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  // The reply once the server closed the connection.
  std::string reply() {
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
    return out;
  }
  void cut() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class WifiWndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_added.clear();
    g_known.clear();
    g_refreshes = 0;
    g_now = kStart;
    qv_set_time_source(fake_now);
    http_set_server_bind_address("127.0.0.1");
    http_set_server_clock(server_now);
    h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
    h_->set_before_start(fresh_process);
    ASSERT_TRUE(h_->start());
    // In place of the library's calls, which the start connects.
    wifi_library_calls calls{add_task, task_exists, refresh_local};
    wifi_set_library_calls(&calls);
    fs::create_directories(uploads());
  }
  void TearDown() override {
    if (wifi_get_window() != nullptr) {
      vzm_settings_set_bool_item(WIFI_HIDE_CONFIRM_KEY, 1);
      tap_id(WIFI_ID_CLOSE);
    }
    h_.reset();
    wifi_set_library_calls(nullptr);
    http_set_server_bind_address(nullptr);
    http_set_server_clock(nullptr);
    qv_set_time_source(nullptr);
  }

  std::string home() const { return dir_.path() + "/root/Documents/.config/"; }
  std::string uploads() const { return home() + "QZWifi/"; }
  std::string documents() const { return dir_.path() + "/root/Documents/"; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(http_get_server_port()); }

  void open() {
    http_set_server_port(0);
    ASSERT_EQ(0, wifi_main_wnd(nullptr));
    ASSERT_NE(nullptr, wifi_get_window());
    h_->idle();
  }
  widget *win() { return &wifi_get_window()->base; }
  // A widget of the window or of one of its tab bodies.
  widget *find(int32_t id) {
    if (widget *w = get_sub_widget_by_id(win(), id)) return w;
    widget *tp = get_sub_widget_by_id(win(), WIFI_ID_TABPAGE);
    TABPAGE *page = reinterpret_cast<TABPAGE *>(tp);
    for (LIST_NODE *n = LIST_BEGIN(page->tabs); n != LIST_END(page->tabs); n = LIST_NEXT(n))
      if (widget *w = get_sub_widget_by_id(static_cast<TABPAGE_ITEM *>(LIST_VALUE(n))->body, id))
        return w;
    return nullptr;
  }
  static std::string text_of(widget *t) {
    if (t == nullptr) return "<none>";
    char buf[1100] = "";
    text_get_content(t, buf, sizeof buf - 1);
    return buf;
  }
  void tap_widget(widget *w) {
    ASSERT_NE(nullptr, w);
    rect r;
    get_widget_screen_rect(w, &r);
    // Screen rectangles include the status bar already.
    h_->tap(float(r.left + r.right) / 2, float(r.top + r.bottom) / 2);
  }
  void tap_id(int32_t id) { tap_widget(find(id)); }

  const wifi_item *item(const std::string &name) {
    for (size_t i = 0; i < wifi_item_count(); ++i)
      if (name == wifi_get_item(i)->name) return wifi_get_item(i);
    return nullptr;
  }
  std::string state(const std::string &name) {
    const wifi_item *it = item(name);
    return it != nullptr ? text_of(it->state_text) : "<no row>";
  }
  bool wait_state(const std::string &name, const std::string &text) {
    return h_->wait_until([&] { return state(name) == text; });
  }
  bool wait_receiving(const std::string &name) {
    bool ok = h_->wait_until([&] {
      const wifi_item *it = item(name);
      return it != nullptr && it->received > 0 && it->start_time != 0;
    });
    const wifi_item *it = item(name);
    if (!ok && it != nullptr)
      ADD_FAILURE() << name << ": " << state(name) << " received " << it->received << " start "
                    << it->start_time << " error " << it->error;
    return ok;
  }
  bool delete_shown(const std::string &name) {
    const wifi_item *it = item(name);
    return it != nullptr && it->delete_button != nullptr && is_widget_visible(it->delete_button);
  }

  // The transfer statistic as the reporter's file holds it: seconds, mode, total, error and the
  // 40-character text, each a little-endian field, the text after its length.
  static std::string transfer_record(uint32_t seconds, uint32_t mode, uint64_t total,
                                     uint32_t error, const std::string &text) {
    std::string out;
    auto put = [&](uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) out.push_back(char(v >> (8 * i)));
    };
    put(seconds, 4);
    put(mode, 4);
    put(total, 8);
    put(error, 4);
    put(text.size(), 4);
    return out + text;
  }
  bool reported(const std::string &record) {
    return h_->wait_until([&] {
      for (auto &e : fs::recursive_directory_iterator(dir_.path() + "/root"))
        if (e.path().filename() == "uac" && file_bytes(e.path()).find(record) != std::string::npos)
          return true;
      return false;
    });
  }
  static std::string cid_text(const std::string &path) {
    uint8_t cid[CID_SIZE];
    if (qv_calc_file_cid(path.c_str(), cid) != 0) return "";
    char hex[41] = "";
    str2hex(reinterpret_cast<const char *>(cid), CID_SIZE, hex, 40);
    return std::string(hex, 40);
  }

  qvtest::TempDir dir_;
  std::unique_ptr<Harness> h_;
};

// Rough colour tests on a region of the snapshot.
size_t count_pixels(const platform::Image &shot, rect r, bool (*test)(uint32_t)) {
  size_t n = 0;
  for (int32_t y = r.top; y < r.bottom; ++y)
    for (int32_t x = r.left; x < r.right; ++x) n += test(shot.at(x, y) & 0xFFFFFF);
  return n;
}
bool reddish(uint32_t p) {
  return (p >> 16 & 0xFF) > 180 && (p >> 8 & 0xFF) < 90 && (p & 0xFF) < 90;
}
// Within a few steps of the colour in each channel (the pictures' colours pass through YUV).
bool near(uint32_t want, uint32_t p) {
  for (int shift : {0, 8, 16})
    if (std::abs(int(want >> shift & 0xFF) - int(p >> shift & 0xFF)) > 6) return false;
  return true;
}
bool darkish(uint32_t p) {
  return (p >> 16 & 0xFF) < 100 && (p >> 8 & 0xFF) < 100 && (p & 0xFF) < 100;
}

TEST_F(WifiWndTest, OpensWithAddressTabsAndAnEmptyLog) {
  open();
  // The address of this machine and the server's port; port 0 of the tests is outside the
  // connection code's ports, so the code is empty.
  char dotted[32] = "";
  qv_inet_ntoa(qv_get_local_ip(), dotted, sizeof dotted);
  EXPECT_EQ("http://" + std::string(dotted) + ":" + std::to_string(http_get_server_port()),
            text_of(find(WIFI_ID_ADDRESS)));
  EXPECT_EQ("", text_of(find(WIFI_ID_CODE)));
  EXPECT_EQ(0u, wifi_item_count());

  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "wifi_wnd_open.png");
  // The window over the screen at its rectangle: the head's background colour inside, the
  // screen's outside it; the log's "传输日志" and "等待传输…" as dark text on its light background.
  EXPECT_TRUE(near(0x265088u, shot.at(134 + 700, 65 + kBar + 80))) << std::hex << shot.at(834, 165);
  EXPECT_FALSE(near(0x265088u, shot.at(100, 65 + kBar + 80)));
  // The browser tab's pictures: the sample (the upload page in a browser, its blue upload mark
  // and button) on the white panel left of the steps, the steps' blue numbers right of it.
  Harness::save_png(shot, VANTOR_SCREENS "/pictures", "wifi_wnd_open.png");
  auto blue = [](uint32_t p) { return (p & 0xFF) > 0xC0 && (p >> 16 & 0xFF) < 0x60; };
  const rect sample{134 + 30, 65 + kBar + 122, 134 + 330, 65 + kBar + 382};
  EXPECT_GT(count_pixels(shot, sample, blue), 1500u);
  const rect steps{134 + 340, 65 + kBar + 112, 134 + 390, 65 + kBar + 392};
  EXPECT_GT(count_pixels(shot, steps, blue), 2 * 300u) << "two step numbers";
  EXPECT_GT(count_pixels(shot, steps, [](uint32_t p) { return p == 0xFFFFFFu; }), 1000u);
  EXPECT_GT(
      count_pixels(shot, rect{134 + 36, 65 + kBar + 412, 134 + 120, 65 + kBar + 456}, darkish),
      20u);

  // The desktop-sync tab hides the log's list; the browser tab shows it again.
  widget *tp = find(WIFI_ID_TABPAGE);
  widget *list = find(WIFI_ID_LOG) != nullptr
                     ? get_sub_widget_by_id(find(WIFI_ID_LOG), WIFI_ID_LIST)
                     : nullptr;
  ASSERT_NE(nullptr, list);
  rect title_line;
  get_widget_screen_rect(reinterpret_cast<TABPAGE *>(tp)->title_line, &title_line);
  auto tap_title = [&](int index) {
    TABPAGE *page = reinterpret_cast<TABPAGE *>(tp);
    int i = 0;
    for (LIST_NODE *n = LIST_BEGIN(page->tabs); n != LIST_END(page->tabs); n = LIST_NEXT(n), ++i)
      if (i == index) tap_widget(static_cast<TABPAGE_ITEM *>(LIST_VALUE(n))->title);
  };
  tap_title(2);
  EXPECT_EQ(2, tabpage_get_visible_body_index(tp));
  EXPECT_EQ(0, is_widget_visible(list));
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "wifi_wnd_usb_tab.png");
  tap_title(0);
  EXPECT_EQ(0, tabpage_get_visible_body_index(tp));
  EXPECT_EQ(1, is_widget_visible(list));
}

TEST_F(WifiWndTest, ConnectionCodeOfTheServersPort) {
  // The transfer ports themselves (another program may hold some: the start counts up).
  http_set_server_port(WIFI_FIRST_PORT);
  ASSERT_EQ(0, wifi_main_wnd(nullptr));
  int32_t port = http_get_server_port();
  char code[64] = {0};
  if (IPToString(qv_get_local_ip(), port, code) != 0) code[0] = '\0';
  EXPECT_EQ(code, text_of(find(WIFI_ID_CODE))) << port;
  if (port <= WIFI_FIRST_PORT + 31) {
    EXPECT_NE("", text_of(find(WIFI_ID_CODE)));
  }
  EXPECT_NE(std::string::npos, text_of(find(WIFI_ID_ADDRESS)).find(":" + std::to_string(port)));
}

TEST_F(WifiWndTest, ServerThatCannotStartShowsNoAddressAndNoCode) {
  // Another server holds the process's one transfer server: the window's start fails.
  http_set_server_port(0);
  ASSERT_EQ(0, http_start_server(home().c_str(), VANTOR_RESOURCES, home().c_str()));
  http_set_server_cookie("KEEP", 4);
  open();
  EXPECT_EQ("", text_of(find(WIFI_ID_ADDRESS)));
  EXPECT_EQ("", text_of(find(WIFI_ID_CODE)));
  tap_id(WIFI_ID_CLOSE);
  EXPECT_EQ(nullptr, wifi_get_window());
  http_stop_server();
}

TEST_F(WifiWndTest, CurlUploadShowsProgressFinishesAndReachesLibraryAndStatistics) {
  ASSERT_TRUE(qvtest::ffmpeg_tools_available());
  std::string clip = dir_.path() + "/clip.mp4";
  // About 5 MiB of film.
  ASSERT_TRUE(qvtest::make_clip(clip, {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-t",
                                       "4", "-c:v", "mpeg4", "-q:v", "2"}));
  ASSERT_GT(fs::file_size(clip), 4u * 1024 * 1024);
  open();
  // curl sends at 1 MiB/s, so the row is seen in progress while the test moves the clock.
  g_server_now += 1;
  int status = -1;
  std::string reply;
  std::thread sender([&] {
    reply = run("curl -sS -i --limit-rate 1M -H 'Expect:' -F 'file=@\"" + clip +
                    "\";filename=\"film one.mp4\"' " + url() + "/upload",
                &status);
  });
  bool progress = h_->wait_until([&] {
    const wifi_item *it = item("film one.mp4");
    return it != nullptr && it->start_time != 0 && state("film one.mp4").rfind("共用", 0) != 0;
  });
  std::string seen = state("film one.mp4");
  if (progress) g_now += 61;
  bool finished = h_->wait_until([&] { return state("film one.mp4").rfind("共用", 0) == 0; });
  sender.join();
  ASSERT_EQ(0, status) << reply;
  ASSERT_TRUE(progress) << seen;
  // Received bytes over the total, e.g. "8KB/5.3MB".
  EXPECT_NE(std::string::npos, seen.find("B/")) << seen;
  EXPECT_NE(0u, seen.find("0B/")) << seen;
  ASSERT_TRUE(finished) << state("film one.mp4");
  EXPECT_EQ("共用1分1秒", state("film one.mp4"));
  const wifi_item *it = item("film one.mp4");
  EXPECT_EQ(uint32_t(HTTP_UPLOAD_MULTIPART), it->mode);
  EXPECT_EQ(it->total, it->received);
  EXPECT_FALSE(delete_shown("film one.mp4"));
  EXPECT_EQ(file_bytes(clip), file_bytes(uploads() + "film one.mp4"));
  ASSERT_EQ(1u, g_added.size());
  EXPECT_EQ("film one.mp4", g_added[0].first);
  EXPECT_EQ(it->total, g_added[0].second);  // the event's total: the whole multipart body
  EXPECT_TRUE(reported(transfer_record(61, HTTP_UPLOAD_MULTIPART, it->total, 0,
                                       cid_text(uploads() + "film one.mp4"))));
  // A finished file is the library's: it stays in the upload folder when the window closes.
  g_known.push_back("film one.mp4");
  tap_id(WIFI_ID_CLOSE);
  EXPECT_EQ(nullptr, wifi_get_window());
  EXPECT_TRUE(fs::exists(uploads() + "film one.mp4"));
}

TEST_F(WifiWndTest, ChromiumUploadsThroughThePageWhileTheWindowIsOpen) {
  const std::string browser_dir = VANTOR_SOURCE_DIR "/http_service/tests/browser";
  ASSERT_TRUE(fs::exists(browser_dir + "/node_modules/playwright-core"))
      << "playwright-core is missing: run scripts/install-deps.sh";
  open();
  std::string content = pattern(1024 * 1024 + 17, 3);
  std::string source = dir_.path() + "/pick/browser film.mp4";
  fs::create_directories(dir_.path() + "/pick");
  write_bytes(source, content);
  std::string command =
      "node '" + browser_dir + "/upload_page.mjs' " + url() + "/ script '" + source + "' 2>&1";
  int status = 0;
  std::string out = run(command, &status);
  // Chromium on a busy machine now and then closes its page while it starts: once more.
  if (status != 0 && out.find("has been closed") != std::string::npos) {
    fs::remove(uploads() + "browser film.mp4");
    out = run(command, &status);
  }
  ASSERT_EQ(0, status) << out;
  ASSERT_TRUE(h_->wait_until([&] { return state("browser film.mp4").rfind("共用", 0) == 0; }))
      << state("browser film.mp4");
  EXPECT_EQ(content, file_bytes(uploads() + "browser film.mp4"));
  ASSERT_EQ(1u, g_added.size());
  EXPECT_EQ("browser film.mp4", g_added[0].first);
  EXPECT_EQ(uint32_t(HTTP_UPLOAD_MULTIPART), item("browser film.mp4")->mode);
}

TEST_F(WifiWndTest, KeyUploadsAreTimedCutSavedAndResumed) {
  open();
  const size_t kMiB = 1024 * 1024;
  // Sixty-one seconds of transfer on the clock.
  {
    std::string data = pattern(2 * kMiB, 1);
    KeyUpload up(http_get_server_port(), "timed.mkv", data.size());
    ASSERT_TRUE(up.ok());
    ASSERT_TRUE(up.send(data.substr(0, kMiB)));
    ASSERT_TRUE(wait_receiving("timed.mkv"));
    EXPECT_NE(std::string::npos, state("timed.mkv").find("/2MB")) << state("timed.mkv");
    g_now += 61;
    ASSERT_TRUE(up.send(data.substr(kMiB)));
    ASSERT_TRUE(wait_state("timed.mkv", "共用1分1秒")) << state("timed.mkv");
    EXPECT_EQ(data, file_bytes(uploads() + "timed.mkv"));
    EXPECT_TRUE(reported(
        transfer_record(61, HTTP_UPLOAD_KEY, data.size(), 0, cid_text(uploads() + "timed.mkv"))));
  }
  // Cut after 1 MiB, 5 seconds in.
  std::string data = pattern(3 * kMiB, 2);
  {
    KeyUpload up(http_get_server_port(), "cut.mkv", data.size());
    ASSERT_TRUE(up.ok());
    ASSERT_TRUE(up.send(data.substr(0, kMiB)));
    ASSERT_TRUE(wait_receiving("cut.mkv"));
    g_now += 5;
  }
  ASSERT_TRUE(wait_state("cut.mkv", "传输失败"));
  EXPECT_TRUE(delete_shown("cut.mkv"));
  EXPECT_EQ(5u, item("cut.mkv")->elapsed);  // kept, not zeroed
  EXPECT_EQ(uint32_t(HTTP_FILE_LOST), item("cut.mkv")->error);
  EXPECT_TRUE(
      reported(transfer_record(5, HTTP_UPLOAD_KEY, data.size(), HTTP_FILE_LOST, WIFI_UNKNOWN_CID)));
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "wifi_wnd_failed_row.png");
  {
    // The failed row's state text is red.
    platform::Image shot = h_->snapshot();
    rect r;
    get_widget_screen_rect(item("cut.mkv")->state_text, &r);
    EXPECT_GT(count_pixels(shot, r, reddish), 10u);
    // Its delete button: the red face with its white caption.
    Harness::save_png(shot, VANTOR_SCREENS "/pictures", "wifi_wnd_failed_row.png");
    get_widget_screen_rect(item("cut.mkv")->delete_button, &r);
    const rect face{r.left + 3, r.top + 3, r.right - 3, r.top + 7};
    EXPECT_EQ(count_pixels(shot, face, [](uint32_t p) {
                return (p >> 16 & 0xFF) > 0xB0 && (p >> 8 & 0xFF) < 0x70 && (p & 0xFF) < 0x70;
              }),
              size_t((face.right - face.left) * (face.bottom - face.top)));
    EXPECT_GT(count_pixels(shot, r, [](uint32_t p) { return p == 0xFFFFFFu; }), 20u);
  }

  // Nothing is transferring: the close is at once; the unfinished upload goes to the tree file.
  tap_id(WIFI_ID_CLOSE);
  ASSERT_EQ(nullptr, wifi_get_window());
  EXPECT_TRUE(fs::exists(home() + WIFI_UNFINISHED_FILE));
  EXPECT_TRUE(fs::exists(uploads() + "cut.mkv"));
  EXPECT_TRUE(fs::exists(uploads() + "timed.mkv"));  // logged this opening: not moved

  // The next opening shows the saved row (mode 0, its sizes, the delete button) and deletes the
  // tree file; a resume by Content-Range completes it.
  g_known.push_back("timed.mkv");
  open();
  EXPECT_FALSE(fs::exists(home() + WIFI_UNFINISHED_FILE));
  ASSERT_NE(nullptr, item("cut.mkv"));
  EXPECT_EQ(nullptr, item("timed.mkv"));
  EXPECT_EQ("1024KB/3MB", state("cut.mkv"));  // 1 MiB is not above 2^20 bytes
  EXPECT_EQ(0u, item("cut.mkv")->mode);
  EXPECT_EQ(5u, item("cut.mkv")->elapsed);
  EXPECT_TRUE(delete_shown("cut.mkv"));
  {
    KeyUpload up(http_get_server_port(), "cut.mkv", data.size() - kMiB,
                 "bytes 1048576-3145727/3145728");
    ASSERT_TRUE(up.ok());
    ASSERT_TRUE(wait_receiving("cut.mkv")) << up.reply();
    g_now += 10;
    ASSERT_TRUE(up.send(data.substr(kMiB)));
    ASSERT_TRUE(wait_state("cut.mkv", "共用15秒")) << state("cut.mkv");
    EXPECT_NE(std::string::npos, up.reply().find("200 OK"));
  }
  EXPECT_EQ(data, file_bytes(uploads() + "cut.mkv"));
  EXPECT_FALSE(delete_shown("cut.mkv"));
}

TEST_F(WifiWndTest, TheSameNameAgainIsRefusedAndARowSaysSo) {
  open();
  std::string film = dir_.path() + "/twice.mp4";
  write_bytes(film, std::string(3000, 'a'));
  auto upload = [&] {
    int status = -1;
    std::string code = run("curl -sS -o /dev/null -w '%{http_code}' -H 'Expect:' -F 'file=@\"" +
                               film + "\";filename=\"twice.mp4\"' " + url() + "/upload",
                           &status);
    EXPECT_EQ(0, status);
    return code;
  };
  ASSERT_EQ("200", upload());
  ASSERT_TRUE(h_->wait_until([&] {
    const wifi_item *it = item("twice.mp4");
    return it != nullptr && it->total != 0 && it->received == it->total;
  }));
  std::string finished = state("twice.mp4");
  // The same file again: refused as a name already there (25604), or, when the body's first
  // data came with the header, as a shorter file of that name (the multipart body is longer than
  // the stored file: 25607); either way the name is taken for the upload page.
  ASSERT_EQ("400", upload());
  // A row of its own, newest first, tells why; the first row and the stored file stay.
  ASSERT_TRUE(h_->wait_until([&] { return wifi_item_count() == 2; }));
  const wifi_item *refused = wifi_get_item(0);
  const wifi_item *first = wifi_get_item(1);
  EXPECT_EQ(std::string("twice.mp4"), refused->name);
  EXPECT_TRUE(refused->refusal == 25604u || refused->refusal == 25607u) << refused->refusal;
  EXPECT_EQ("已经有相同文件", text_of(refused->state_text));
  EXPECT_FALSE(is_widget_visible(refused->delete_button));
  EXPECT_EQ(finished, text_of(first->state_text));
  EXPECT_EQ(std::string(3000, 'a'), file_bytes(uploads() + "twice.mp4"));
  h_->run_for(100);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "wifi_refused_upload.png");
}

TEST_F(WifiWndTest, DeleteButtonRemovesTheFailedFile) {
  open();
  {
    KeyUpload up(http_get_server_port(), "gone.mkv", 4096);
    ASSERT_TRUE(up.send(std::string(1000, 'x')));
    ASSERT_TRUE(wait_receiving("gone.mkv"));
  }
  ASSERT_TRUE(wait_state("gone.mkv", "传输失败"));
  ASSERT_TRUE(fs::exists(uploads() + "gone.mkv"));
  tap_widget(item("gone.mkv")->delete_button);
  EXPECT_EQ("文件已删除", state("gone.mkv"));
  EXPECT_FALSE(fs::exists(uploads() + "gone.mkv"));
  EXPECT_FALSE(delete_shown("gone.mkv"));
}

TEST_F(WifiWndTest, ClosingDuringATransferAsks) {
  open();
  KeyUpload up(http_get_server_port(), "busy.mkv", 8 * 1024 * 1024);
  ASSERT_TRUE(up.send(pattern(1024 * 1024, 4)));
  ASSERT_TRUE(wait_receiving("busy.mkv"));

  tap_id(WIFI_ID_CLOSE);
  ASSERT_NE(nullptr, wifi_get_window());
  window *confirm = wifi_get_confirm_window();
  ASSERT_NE(nullptr, confirm);
  widget *check = get_sub_widget_by_id(&confirm->base, WIFI_ID_CONFIRM_CHECK);
  ASSERT_NE(nullptr, check);
  EXPECT_EQ(0, checkbox_get_value(check));
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "wifi_wnd_confirm.png");
  tap_widget(check);
  EXPECT_EQ(1, checkbox_get_value(check));
  tap_widget(get_sub_widget_by_id(&confirm->base, WIFI_ID_CONFIRM_CANCEL));
  EXPECT_EQ(nullptr, wifi_get_confirm_window());
  ASSERT_NE(nullptr, wifi_get_window());
  int32_t hide = 0;
  ASSERT_EQ(0, vzm_settings_get_bool_item(WIFI_HIDE_CONFIRM_KEY, &hide));
  EXPECT_EQ(1, hide);
  // The next close is at once, with the upload still running.
  tap_id(WIFI_ID_CLOSE);
  EXPECT_EQ(nullptr, wifi_get_window());
  up.cut();
}

TEST_F(WifiWndTest, StopReceivingClosesBothAndKeepsTheSettingClear) {
  open();
  KeyUpload up(http_get_server_port(), "busy.mkv", 8 * 1024 * 1024);
  ASSERT_TRUE(up.send(pattern(1024 * 1024, 5)));
  ASSERT_TRUE(wait_receiving("busy.mkv"));
  tap_id(WIFI_ID_CLOSE);
  ASSERT_NE(nullptr, wifi_get_window());
  platform::Image shot = h_->snapshot();
  // The dialog's light background over the window.
  EXPECT_TRUE(near(0xF0F0F0u, shot.at(206 + 300, 221 + kBar + 120)));
  ASSERT_NE(nullptr, wifi_get_confirm_window());
  tap_widget(get_sub_widget_by_id(&wifi_get_confirm_window()->base, WIFI_ID_CONFIRM_STOP));
  EXPECT_EQ(nullptr, wifi_get_confirm_window());
  EXPECT_EQ(nullptr, wifi_get_window());
  int32_t hide = 1;
  ASSERT_EQ(0, vzm_settings_get_bool_item(WIFI_HIDE_CONFIRM_KEY, &hide));
  EXPECT_EQ(0, hide);
  // The partial upload was saved for a later resume.
  EXPECT_TRUE(fs::exists(home() + WIFI_UNFINISHED_FILE));
  up.cut();
}

TEST_F(WifiWndTest, UnrecordedFilesMoveToDocumentsWithoutReplacing) {
  write_bytes(uploads() + "other.mp4", "other");
  write_bytes(uploads() + "taken.mp4", "new");
  write_bytes(documents() + "taken.mp4", "old");
  write_bytes(uploads() + "library.mp4", "lib");
  g_known.push_back("library.mp4");
  open();
  EXPECT_EQ("other", file_bytes(documents() + "other.mp4"));
  EXPECT_FALSE(fs::exists(uploads() + "other.mp4"));
  EXPECT_EQ("old", file_bytes(documents() + "taken.mp4"));
  EXPECT_EQ("new", file_bytes(uploads() + "taken.mp4"));
  EXPECT_TRUE(fs::exists(uploads() + "library.mp4"));
  EXPECT_EQ(1, g_refreshes);

  // A row names its file by the whole name: a file whose name only begins with it moves.
  {
    KeyUpload up(http_get_server_port(), "row.mp4", 4096);
    ASSERT_TRUE(up.send(std::string(100, 'r')));
    ASSERT_TRUE(wait_receiving("row.mp4"));
  }
  ASSERT_TRUE(wait_state("row.mp4", "传输失败"));
  write_bytes(uploads() + "row.mp4.copy", "copy");
  write_bytes(uploads() + "later.mp4", "later");
  tap_id(WIFI_ID_CLOSE);
  ASSERT_EQ(nullptr, wifi_get_window());
  EXPECT_EQ("later", file_bytes(documents() + "later.mp4"));
  EXPECT_EQ("copy", file_bytes(documents() + "row.mp4.copy"));
  EXPECT_TRUE(fs::exists(uploads() + "row.mp4"));
  EXPECT_EQ(2, g_refreshes);
}

TEST_F(WifiWndTest, TreeFileNodesWithBadDataAreSkipped) {
  write_bytes(uploads() + "good.mp4", std::string(300, 'g'));
  write_bytes(uploads() + "x.mp4", "x");
  std::string path = home() + WIFI_UNFINISHED_FILE;
  uint32_t tree = 0, node = 0;
  ASSERT_EQ(0, vzm_open_tree(path.c_str(), 1, &tree));
  auto add = [&](const std::string &data, const char *name = WIFI_UNFINISHED_NODE) {
    EXPECT_EQ(0, vzm_create_node(tree, tree, name, uint32_t(strlen(name)), data.data(),
                                 uint32_t(data.size()), &node));
  };
  add(wifi_encode_unfinished(1000, 300, 7, "good.mp4"));
  add(wifi_encode_unfinished(1000, 300, 7, "../Documents/x.mp4"));   // leaves the folder
  add(wifi_encode_unfinished(1000, 300, 7, "x.mp4").substr(0, 26));  // shorter than its name
  add(wifi_encode_unfinished(1000, 1, 7, "x.mp4"), "another_node");
  add(wifi_encode_unfinished(1000, 300, 7, "missing.mp4"));  // no such file
  ASSERT_EQ(0, vzm_close_tree(tree));
  open();
  ASSERT_EQ(1u, wifi_item_count());
  EXPECT_EQ("300B/1000B", state("good.mp4"));
  EXPECT_EQ(7u, item("good.mp4")->elapsed);
  EXPECT_FALSE(fs::exists(path));
  // x.mp4 was named by no valid node: it moved.
  EXPECT_TRUE(fs::exists(documents() + "x.mp4"));
}

TEST_F(WifiWndTest, ForegroundRefreshesAndDeletesTheTreeFile) {
  open();
  {
    KeyUpload up(http_get_server_port(), "half.mkv", 4096);
    ASSERT_TRUE(up.send(std::string(1000, 'h')));
    ASSERT_TRUE(wait_receiving("half.mkv"));
    system_event *hub = nullptr;
    ASSERT_EQ(0, app_module_get_system_event(&hub));
    // Going to the background saves the upload still running...
    system_event_new_arrival_background(hub);
    EXPECT_TRUE(fs::exists(home() + WIFI_UNFINISHED_FILE));
    // ...and coming back deletes the file, the list in memory being current.
    system_event_new_arrival_foreground(hub);
    EXPECT_FALSE(fs::exists(home() + WIFI_UNFINISHED_FILE));
    EXPECT_NE("", text_of(find(WIFI_ID_ADDRESS)));
  }
}

}  // namespace wifi_wnd_test
}  // namespace
