// The player screen in the whole client, headless: films made by the ffmpeg command line, played
// from files and over nginx on 127.0.0.1, the module switched to as the pages that play do (a
// play request and module 3), touches injected on the controls, timers on the virtual clock, and
// screens checked by regions of snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app.h"
#include "app_harness.h"
#include "app_setting.h"
#include "catalogue_server.h"
#include "client_process.h"
#include "graphic/text/textenv.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "local_library.h"
#include "media_clips.h"
#include "msg_wnd.h"
#include "nginx_server.h"
#include "ozm_decoder/dec_proxy.h"
#include "ozm_player/ozm_player.h"
#include "platform/headless_backend.h"
#include "page_weibo.h"
#include "platform/audio_session.h"
#include "platform/clock.h"
#include "platform/displays.h"
#include "platform/folders.h"
#include "platform/touch.h"
#include "player.h"
#include "player_bars.h"
#include "player_internal.h"
#include "player_web_download.h"
#include "resourcemanager/resource_manager.h"
#include "save_flow.h"
#include "shell/app_module_scheduler.h"
#include "shell/history.h"
#include "shell/stat_action.h"
#include "shell/system_event.h"
#include "temp_dir.h"
#include "vmr_internal.h"
#include "vmr_player.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_task_manager.h"
#include "widget/linux/video_view.h"
#include "window/video_window.h"
#include "window/window.h"

namespace {
namespace player_screen_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

const int32_t kBar = 20;  // windows sit below the status bar

std::string g_server;
void set_servers(void) {
  clienttest::point_servers_at(g_server);
}
void fresh_process(void) {
  clienttest::reset_process();
  player_reset_run_state();
}

// The browse module's stand-in: the player returns to it when it leaves.
int &g_main_activations = clienttest::main_activations();
const APP_MODULE_OPS &kRecordingMain = clienttest::recording_main();

// Statistics actions 201 the screen sent: sub id and the int32 values.
std::mutex g_stats_lock;
std::vector<std::pair<int32_t, std::vector<int32_t>>> g_stats;
std::vector<std::pair<int32_t, std::string>> g_raw_stats;
int32_t record_stat(int32_t type, int32_t sub_id, const char *data, int32_t length) {
  if (type != 201) return 0;
  std::vector<int32_t> values(size_t(length) / 4);
  memcpy(values.data(), data, values.size() * 4);
  std::lock_guard<std::mutex> lock(g_stats_lock);
  g_stats.emplace_back(sub_id, values);
  g_raw_stats.emplace_back(sub_id, std::string(data, size_t(length)));
  return 0;
}
// The bytes of the reports of one kind, as the reporter got them.
std::vector<std::string> raw_stats_of(int32_t sub_id) {
  std::lock_guard<std::mutex> lock(g_stats_lock);
  std::vector<std::string> out;
  for (auto &s : g_raw_stats)
    if (s.first == sub_id) out.push_back(s.second);
  return out;
}
std::vector<std::vector<int32_t>> stats_of(int32_t sub_id) {
  std::lock_guard<std::mutex> lock(g_stats_lock);
  std::vector<std::vector<int32_t>> out;
  for (auto &s : g_stats)
    if (s.first == sub_id) out.push_back(s.second);
  return out;
}

int32_t g_network = 1;
int32_t network_status(void) {
  return g_network;
}

// ---- Films -------------------------------------------------------------------------------------

qvtest::TempDir &films() {
  static qvtest::TempDir dir;
  return dir;
}

// Five pictures a second, a key picture every second (the -g 5 below): each picture costs the
// screen a software-GL draw of the whole video layer and a read-back, and the tests look at the
// film's colour, position and states, never at how many pictures a second it has.
std::vector<std::string> colour(const std::string &c, int seconds, const std::string &size) {
  return {"-f", "lavfi",
          "-i", "color=c=" + c + ":size=" + size + ":rate=5:duration=" + std::to_string(seconds),
          "-f", "lavfi",
          "-i", "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds)};
}

// Made once per process; "" when ffmpeg could not make it.
std::string film(const std::string &name) {
  static std::mutex lock;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> guard(lock);
  if (made.count(name) != 0) return made[name];
  const std::string path = films().file(name);
  std::vector<std::string> args;
  const std::vector<std::string> h264 = {"-c:v",     "libx264", "-preset",  "ultrafast",
                                         "-pix_fmt", "yuv420p", "-g",       "5",
                                         "-c:a",     "aac",     "-shortest"};
  if (name == "red.mp4" || name == "Film.mp4") {
    // Ten minutes, so that a loaded machine never plays into the end page during a test.
    args = colour("red", 600, "160x120");
    args.insert(args.end(), h264.begin(), h264.end());
  } else if (name == "part.mp4") {
    args = colour("blue", 60, "160x120");
    args.insert(args.end(), h264.begin(), h264.end());
  } else if (name == "ad.mp4") {
    args = colour("red", 3, "160x120");
    args.insert(args.end(), h264.begin(), h264.end());
  } else if (name == "short.mp4") {
    args = colour("blue", 3, "160x120");
    args.insert(args.end(), h264.begin(), h264.end());
  } else if (name == "clip.mp4") {
    // Streamed clips are left from the head bar while they play: long enough that a loaded
    // machine never reaches the end page first.
    args = colour("blue", 600, "160x120");
    args.insert(args.end(), h264.begin(), h264.end());
  } else if (name == "green.rmvb") {
    args = colour("green", 30, "160x120");
    for (const char *a : {"-c:v", "rv20", "-g", "5", "-c:a", "ac3", "-f", "rm", "-shortest"})
      args.emplace_back(a);
  } else if (name == "noise.mp4") {
    std::mt19937 rng(58);
    std::string bytes(200000, '\0');
    for (char &c : bytes) c = char(rng());
    std::ofstream(path, std::ios::binary) << bytes;
    return made[name] = path;
  } else {
    return "";
  }
  return made[name] = qvtest::make_clip(path, args) ? path : "";
}

bool reddish(uint32_t p) {
  return ((p >> 16) & 0xFF) > 160 && ((p >> 8) & 0xFF) < 90 && (p & 0xFF) < 90;
}
bool bluish(uint32_t p) {
  return (p & 0xFF) > 160 && ((p >> 16) & 0xFF) < 90;
}
// The share of pixels in the region that satisfy the test.
template <typename Test>
double share(const platform::Image &shot, int x0, int y0, int x1, int y1, Test test) {
  int n = 0, hit = 0;
  for (int y = y0; y < y1; y += 2)
    for (int x = x0; x < x1; x += 2, ++n) hit += test(shot.at(x, y)) ? 1 : 0;
  return n != 0 ? double(hit) / n : 0.0;
}

class PlayerScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qvtest::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg is not installed";
    setenv("ALSOFT_DRIVERS", "null", 1);
    g_main_activations = 0;
    g_network = 1;
    {
      std::lock_guard<std::mutex> lock(g_stats_lock);
      g_stats.clear();
      g_raw_stats.clear();
    }
    ASSERT_TRUE(server_.start(dir_.path()));
    g_server = server_.base();
    app_set_manager_started_hook(set_servers);
    stat_set_reporter(record_stat);
    player_set_network_status(network_status);
    h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
    h_->set_before_start(fresh_process);
    ASSERT_TRUE(h_->start());
    app_module_scheduler_register_module(APP_MODULE_MAIN, &kRecordingMain);
  }
  void TearDown() override {
    // The screen is left and its players' closes are let finish while the loop still runs.
    if (h_ != nullptr) {
      if (current_module() == APP_MODULE_PLAYER)
        app_module_scheduler_close(scheduler(), APP_MODULE_PLAYER, 0, 0);
      EXPECT_TRUE(h_->wait_until([] { return player_closing_players() == 0; }));
    }
    h_.reset();
    app_set_manager_started_hook(nullptr);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
    stat_set_reporter(nullptr);
    player_set_network_status(nullptr);
    server_.stop();
  }

  app_module_scheduler *scheduler() {
    app_module_scheduler *s = nullptr;
    app_module_get_module_scheduler(&s);
    return s;
  }
  int32_t current_module() {
    int32_t m = 0;
    app_module_scheduler_get_current_module(scheduler(), &m);
    return m;
  }
  int32_t play(const player_param &p) {
    // A new player is refused (and retried 100 ms later) while the last one still closes.
    h_->wait_until([] { return player_closing_players() == 0; });
    int32_t ret =
        app_module_scheduler_switch(scheduler(), APP_MODULE_PLAYER, current_module(), nullptr,
                                    const_cast<player_param *>(&p), 0, APP_MODULE_MAIN);
    h_->idle();
    return ret;
  }
  player_param file_request(const std::string &path, const char *name = "film") {
    player_param p{};
    p.type = 3;
    path_copy_ = path;
    p.file.path = path_copy_.c_str();
    p.file.name = name;
    return p;
  }
  player_screen *screen() { return player_current_screen(); }
  vmr_player *player() {
    return screen() != nullptr ? player_playwnd_get_vmr_player(screen()) : nullptr;
  }
  int32_t state() { return player() != nullptr ? vmr_get_state(player()) : -1; }
  int32_t position() {
    vmr_video_info info{};
    if (player() == nullptr || vmr_get_video_info(player(), &info) != 0) return -1;
    return info.position;
  }
  bool wait_state(int32_t st) {
    return h_->wait_until([&] { return state() == st; });
  }
  // Moves the virtual clock by ms in steps of 100 ms, running what comes due. (The harness's own
  // run_for waits for a pass that finds nothing to do, which never comes while pictures keep
  // arriving from the player.)
  void run_for(uint64_t ms, uint64_t step_ms = 100) {
    auto &clock = static_cast<platform::ManualClock &>(h_->application().run_loop().clock());
    for (uint64_t done = 0; done < ms;) {
      const uint64_t step = std::min<uint64_t>(step_ms, ms - done);
      clock.advance(step);
      done += step;
      for (int i = 0; i < 4 && h_->application().run_loop().run_pass(0); ++i) {
      }
    }
  }
  bool visible(window *w) { return w != nullptr && w->base.visible != 0; }
  void drag(float x0, float x1, float y) {
    // A loaded machine can buffer twice within a minute: the slow-network notice it opens would
    // take the touches meant for the track.
    if (screen() != nullptr && screen()->notice != nullptr) player_notice_wnd_destroy(screen());
    show_controls();
    h_->touch(platform::EventType::kTouchBegan, x0, y);
    for (int i = 1; i <= 4; ++i)
      h_->touch(platform::EventType::kTouchMoved, x0 + (x1 - x0) * i / 4, y);
    h_->touch(platform::EventType::kTouchEnded, x1, y);
  }
  history_wifi_movie_record history_of(const std::string &path) {
    history *h = nullptr;
    history_wifi_movie_record rec{};
    app_module_get_history(&h);
    history_get_wifi_movie_record(h, path.c_str(), &rec);
    return rec;
  }
  // The controls shown, with 5 s before they hide (the wait for another thread lets the virtual
  // clock run while the loop is idle).
  void show_controls() { playertest::show_bars(screen()); }
  // Presses button i of the message box shown.
  void press_box_button(int32_t i) {
    ASSERT_NE(gp_msg_wnd, nullptr);
    widget *button = Harness::find(&gp_msg_wnd->base, {MSG_WND_BUTTON_ID + i});
    ASSERT_NE(button, nullptr);
    rect box{}, r{};
    get_widget_rect(&gp_msg_wnd->base, &box);
    get_widget_rect(button, &r);
    h_->tap(float(box.left + (r.left + r.right) / 2),
            float(kBar + box.top + (r.top + r.bottom) / 2));
  }
  // Runs posted work until the condition holds, 60 s of real time at most, without moving the
  // virtual clock.
  template <typename Cond>
  bool wait_clock_still(Cond cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond() && std::chrono::steady_clock::now() < deadline) {
      if (!h_->application().run_loop().run_pass(0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return cond();
  }
  // A touch held on (x, y) while the screen refreshes under it, then lifted: the film pauses
  // (the pause notice comes to the front) and plays again (the bars are shown again), and a
  // second of the screen's ticks runs (the one-second refresh, the save button's face). The
  // waits leave the virtual clock alone, so the controls stay up for the whole hold.
  void held_tap(float x, float y) {
    show_controls();
    h_->touch(platform::EventType::kTouchBegan, x, y);
    vmr_send_cmd(player(), VMR_CMD_PAUSE, 0);
    ASSERT_TRUE(wait_clock_still([&] { return state() == VMR_STATE_PAUSED; }))
        << "state " << state();
    vmr_send_cmd(player(), VMR_CMD_PLAY, 0);
    ASSERT_TRUE(wait_clock_still([&] { return state() == VMR_STATE_PLAYING; }))
        << "state " << state();
    run_for(1100);
    ASSERT_TRUE(visible(player_headbar_window(screen())));
    h_->touch(platform::EventType::kTouchEnded, x, y);
  }
  void leave() {
    // The virtual clock moves little while the loop is busy: a return tap sooner than the
    // double-tap time after the last one at this place would be the second tap of a double tap.
    run_for(platform::kTapIntervalMs + 100);
    // The head bar's return button.
    if (screen() != nullptr && screen()->headbar != nullptr) show_controls();
    // Both touches in one pass: on a loaded machine the player's posted work, run between a
    // touch-down and its touch-up, can lose the press.
    h_->quick_tap(35, kBar + 26);
  }

  qvtest::TempDir dir_;
  cattest::CatalogueServer server_;
  std::unique_ptr<Harness> h_;
  std::string path_copy_;
};

TEST_F(PlayerScreenTest, AFilePlaysWithItsControlsWhichHideAfterTheFirstLoad) {
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(play(file_request(path, "红色影片")), 0);
  EXPECT_EQ(current_module(), APP_MODULE_PLAYER);
  // The waits for the film leave the virtual clock alone: moved at the pace of the polling while
  // a loaded machine starts the film, it would reach the controls' hide before the snapshot.
  ASSERT_TRUE(wait_clock_still([&] { return state() == VMR_STATE_PLAYING; }));
  ASSERT_TRUE(wait_clock_still([&] { return position() >= 1; }));
  h_->idle();
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "player_file.png");
  // The film fills the screen between the bars; the bars are drawn over it.
  EXPECT_GT(share(shot, 200, 300, 800, 500, reddish), 0.9);
  {
    // The video logo over the film from (30, 80) of the video window: the white wordmark (pale
    // over the red) and its dark shadow in its box, the film untouched right of it.
    rect video{};
    ASSERT_NE(vmr_get_video_window(player()), nullptr);
    get_widget_screen_rect(&vmr_get_video_window(player())->base.base, &video);
    const rect &at = player_get_table()[69];
    const int x = video.left + at.left, y = video.top + at.top;
    auto pale = [](uint32_t p) { return ((p >> 8) & 0xFF) > 150 && (p & 0xFF) > 150; };
    auto shaded = [](uint32_t p) {
      return ((p >> 16) & 0xFF) < 180 && ((p >> 16) & 0xFF) > 60 && ((p >> 8) & 0xFF) < 60;
    };
    EXPECT_GT(share(shot, x, y, x + 150, y + 40, pale), 0.1);
    EXPECT_GT(share(shot, x, y, x + 150, y + 40, shaded), 0.02);
    EXPECT_GT(share(shot, x + 170, y, x + 320, y + 40, reddish), 0.9);
  }
  EXPECT_LT(share(shot, 0, kBar + 631 + 10, 1024, kBar + 631 + 50, reddish), 0.1);
  EXPECT_LT(share(shot, 100, kBar + 2, 900, kBar + 50, reddish), 0.1);
  player_screen *s = screen();
  EXPECT_TRUE(visible(player_controlbar_window(s)));
  EXPECT_TRUE(visible(player_headbar_window(s)));
  // The time text shows the position and the film's length whole ("00:00:01/00:00:10"): its
  // white strokes span the width the font gives the whole text, ending at the entry's right edge.
  {
    eui_size whole{0, 0};
    ASSERT_NE(player_font("12_white_left"), nullptr);
    get_single_line_text_extent(player_font("12_white_left"), "00:00:00/00:00:00", 17, &whole);
    const rect &t = player_get_table()[42];
    int left = 1024, right = 0;
    for (int y = kBar + 631 + t.top; y < kBar + 631 + t.bottom; ++y)
      for (int x = 600; x < 1024; ++x) {
        uint32_t p = shot.at(x, y);
        if ((p & 0xFF) > 190 && (p >> 8 & 0xFF) > 190 && (p >> 16 & 0xFF) > 190) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    EXPECT_GE(right - left, whole.width - 6) << left << ".." << right;
    EXPECT_LE(right, t.right);
  }
  // The start report: 201/3 {type, 0, 0, 0, resume position, 0}.
  auto starts = stats_of(3);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.back(), (std::vector<int32_t>{3, 0, 0, 0, 0, 0}));

  // Play/pause button (presses apart enough not to make a double tap).
  show_controls();
  h_->tap(511, kBar + 631 + 88);
  EXPECT_TRUE(wait_state(VMR_STATE_PAUSED));
  EXPECT_EQ(s->notice_bits & 1, 1);
  run_for(600);
  show_controls();
  h_->tap(511, kBar + 631 + 88);
  EXPECT_TRUE(wait_state(VMR_STATE_PLAYING));

  // Size button: 0 -> 1 -> 2 -> 0.
  for (int expected : {1, 2, 0}) {
    run_for(600);
    show_controls();
    h_->tap(980, kBar + 631 + 88);
    EXPECT_EQ(s->size_mode, expected);
  }
  EXPECT_EQ(stats_of(4).size(), 3u);

  // After the first load the controls hide by themselves (timers 2 and 3, virtual clock).
  run_for(5100);
  EXPECT_FALSE(visible(player_controlbar_window(s)));
  EXPECT_FALSE(visible(player_headbar_window(s)));
  shot = h_->snapshot();
  EXPECT_GT(share(shot, 0, kBar + 640, 1024, 760, reddish), 0.8);
  // A tap on the film brings them back for 5 s.
  player_playwnd_on_click_event(s);
  EXPECT_TRUE(visible(player_controlbar_window(s)));
  run_for(4900);
  EXPECT_TRUE(visible(player_controlbar_window(s)));
  run_for(200);
  EXPECT_FALSE(visible(player_controlbar_window(s)));
  player_playwnd_on_click_event(s);

  leave();
  EXPECT_EQ(current_module(), APP_MODULE_MAIN);
  EXPECT_EQ(g_main_activations, 1);
}

// A file another application hands over (the platform's open-URL path) closes the dialogs and
// the library, plays in the player as a file, and leaving the player returns to browsing. While
// a film plays, a handed-over file is ignored.
// While the engine refuses a new player (an older playback still closes), the screen has no
// video window: its controls stay over the black however long the wait, a tap on the black
// shows them after they were hidden, and the film plays once the older playback has closed.
TEST_F(PlayerScreenTest, AScreenWaitingForItsPlayerKeepsItsControlsAndTheirTaps) {
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  int32_t older = 0;
  ASSERT_EQ(ozm_obj_creat(&older), 0);  // holds the engine: the screen's player is refused
  ASSERT_EQ(play(file_request(path)), 0);
  player_screen *s = screen();
  ASSERT_NE(s, nullptr);
  run_for(12000);
  EXPECT_EQ(player(), nullptr);
  EXPECT_TRUE(visible(player_controlbar_window(s)));
  EXPECT_TRUE(visible(player_headbar_window(s)));
  player_set_control_not_visible_force(s);
  ASSERT_FALSE(visible(player_headbar_window(s)));
  run_for(platform::kTapIntervalMs + 100);
  h_->quick_tap(500, kBar + 400);
  run_for(platform::kTapIntervalMs + 100);  // a single tap is one no second tap follows
  EXPECT_TRUE(visible(player_headbar_window(s)));
  EXPECT_TRUE(visible(player_controlbar_window(s)));
  ozm_obj_close(older);
  ASSERT_TRUE(h_->wait_until([&] {
    run_for(100);
    return state() == VMR_STATE_PLAYING;
  }));
}

TEST_F(PlayerScreenTest, AFileHandedOverByAnotherApplicationPlays) {
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  auto hand_over = [&](const std::string &file) {
    h_->application().open_url(platform::file_url_from_path(file));
    h_->idle();
  };
  // The loading page gives way to browsing first.
  for (int i = 0; i < 100 && current_module() != APP_MODULE_MAIN; ++i) run_for(100);
  for (int32_t from : {APP_MODULE_MAIN, APP_MODULE_LOCAL}) {
    SCOPED_TRACE(from);
    if (from != APP_MODULE_MAIN) {
      ASSERT_EQ(app_module_scheduler_switch(scheduler(), from, APP_MODULE_MAIN, nullptr, nullptr, 0,
                                            APP_MODULE_MAIN),
                0);
    }
    ASSERT_EQ(current_module(), from);
    ASSERT_EQ(app_common_show_msg_wnd("标题", "正文", 1, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(h_->wait_until([] { return player_closing_players() == 0; }));
    hand_over(path);
    EXPECT_EQ(gp_msg_wnd, nullptr);
    ASSERT_EQ(current_module(), APP_MODULE_PLAYER);
    ASSERT_NE(screen(), nullptr);
    EXPECT_EQ(screen()->type, 3);
    ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));

    player_screen *playing = screen();
    hand_over(film("part.mp4"));
    EXPECT_EQ(screen(), playing);
    EXPECT_EQ(current_module(), APP_MODULE_PLAYER);
    // The second file plays (a loaded machine is slow to open it) before the return is pressed.
    ASSERT_TRUE(h_->wait_until([&] {
      return state() == VMR_STATE_PLAYING && screen() != nullptr && screen()->first_load_count == 0;
    }));
    // Leaving goes back to browsing, also when the library was open before.
    leave();
    EXPECT_EQ(current_module(), APP_MODULE_MAIN);
  }
}

// The controls draw the pictures of "player_wnd_res.xml": the pause face's grey ring, the return
// arrow's white shaft, and the size button's frame.
TEST_F(PlayerScreenTest, TheControlsDrawThePicturesOfTheirResourceFile) {
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(play(file_request(path, "红色影片")), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  ASSERT_TRUE(h_->wait_until([&] { return position() >= 1; }));
  show_controls();
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "player_controls_pictures.png");
  // The bars are composed with a window alpha just under 255: colours within 8 of the picture's.
  auto near = [](uint32_t rgb) {
    return [rgb](uint32_t p) {
      for (int shift = 0; shift <= 16; shift += 8)
        if (std::abs(int((p >> shift) & 0xFF) - int((rgb >> shift) & 0xFF)) > 8) return false;
      return true;
    };
  };
  const rect *t = player_get_table();
  const int32_t bar = kBar + t[41].top;
  // The pause face (59 x 66 at the button's place): its ring at the top of the circle.
  const int32_t bx = t[41].left + t[44].left, by = bar + t[44].top;
  EXPECT_EQ(share(shot, bx + 28, by + 5, bx + 32, by + 7, near(0x70747E)), 1.0);
  // The return button: the icon theme's left arrow in white on its grey face.
  EXPECT_GT(share(shot, 24, kBar + 15, 46, kBar + 37, near(0xFFFFFF)), 0.05);
  EXPECT_EQ(share(shot, 14, kBar + 22, 20, kBar + 30, near(0x4A4E58)), 1.0);
  // The size button in its first mode (large): the icon theme's full-screen arrows, white
  // strokes towards the corners with the button's face between them.
  const int32_t zx = t[49].left, zy = bar + t[49].top;
  const double strokes = share(shot, zx + 18, zy + 10, zx + 44, zy + 36, near(0xFFFFFF));
  EXPECT_GT(strokes, 0.1);
  EXPECT_LT(strokes, 0.5);
  EXPECT_EQ(share(shot, zx + 30, zy + 23, zx + 31, zy + 24, near(0x3C4048)), 1.0);
  // A file plays at no level: the definition button shows the local mark (the theme's folder in
  // light grey, a blue play mark on it), and so does the head bar's local button.
  auto blue = [](uint32_t p) { return (p & 0xFF) > 0xC0 && ((p >> 16) & 0xFF) < 0x60; };
  Harness::save_png(shot, VANTOR_SCREENS "/pictures", "player_local_file.png");
  for (auto [x, y] : {std::pair{t[41].left + t[50].left, bar + t[50].top},
                      std::pair{t[30].left, kBar + t[30].top}}) {
    EXPECT_GT(share(shot, x + 28, y + 21, x + 34, y + 29, blue), 0.5) << x << "," << y;
    EXPECT_GT(share(shot, x + 16, y + 10, x + 46, y + 36, near(0xE8E8E8)), 0.2) << x << "," << y;
    EXPECT_EQ(share(shot, x + 3, y + 20, x + 10, y + 26, near(0xE8E8E8)), 0.0) << x << "," << y;
  }
  // The progress bar: a file is loaded whole, so the track shows the grey loaded piece from the
  // played end to its round right cap; the slider is a white knob with a blue centre on the
  // played end, and turns yellow while it is dragged.
  const int32_t px = t[41].left + t[46].left, py = bar + t[46].top;
  const int32_t mid = py + (t[47].top + t[47].bottom) / 2;
  auto loaded_grey = [](uint32_t p) {
    const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return r >= 0x70 && r <= 0xA8 && b > r && b - r < 0x20 && g >= r;
  };
  Harness::save_png(shot, VANTOR_SCREENS "/pictures", "player_progress.png");
  EXPECT_GT(share(shot, px + 300, py + t[47].top + 2, px + 900, py + t[47].bottom - 2, loaded_grey),
            0.95);
  EXPECT_TRUE(loaded_grey(shot.at(px + t[47].right - 3, mid)));
  EXPECT_FALSE(loaded_grey(shot.at(px + t[47].right - 1, py + t[47].top)));  // the cap's corner
  int knob_left = -1, knob_right = -1;
  for (int x = px; x < px + 300; ++x)
    if (near(0xFFFFFF)(shot.at(x, mid - 5))) {
      if (knob_left < 0) knob_left = x;
      knob_right = x;
    }
  ASSERT_GE(knob_left, px);
  EXPECT_GE(knob_right - knob_left, 5);
  EXPECT_LE(knob_right - knob_left, 14);
  const int32_t knob_x = (knob_left + knob_right) / 2;
  EXPECT_TRUE(blue(shot.at(knob_x, mid)));
  h_->touch(platform::EventType::kTouchBegan, float(knob_x), float(mid));
  h_->touch(platform::EventType::kTouchMoved, 600.0f, float(mid));
  platform::Image held = h_->snapshot();
  Harness::save_png(held, VANTOR_SCREENS "/pictures", "player_progress_dragged.png");
  auto yellow = [](uint32_t p) {
    return ((p >> 16) & 0xFF) > 0xD0 && ((p >> 8) & 0xFF) > 0xA0 && (p & 0xFF) < 0x60;
  };
  EXPECT_GT(share(held, 600 - 7, mid - 7, 600 + 7, mid + 7, yellow), 0.4);
  EXPECT_TRUE(blue(held.at(600, mid)));
  EXPECT_EQ(share(held, knob_x - 4, mid - 6, knob_x + 4, mid - 4, near(0xFFFFFF)), 0.0);
  h_->touch(platform::EventType::kTouchEnded, 600.0f, float(mid));
  leave();
}

TEST_F(PlayerScreenTest, DragsPastEitherEndSeekToTheEndsAndQuickSwipesSeekOnce) {
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(play(file_request(path)), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  const float y = kBar + 631 + 6 + 13;  // the progress track
  auto seeks_reported = [&](size_t n) {
    return h_->wait_until([&] { return stats_of(6).size() >= n; });
  };

  // A seek to 400 s, then two right swipes within 500 ms: one seek, 15 s on.
  drag(500, 5 + 19 + 976 * 400 / 600 + 1, y);
  ASSERT_TRUE(seeks_reported(1));
  EXPECT_EQ(stats_of(6)[0][3], 400);
  ASSERT_TRUE(h_->wait_until([&] { return state() == VMR_STATE_PLAYING && position() >= 400; }));
  run_for(600);
  player_playwnd_2_finger_right_process(screen());
  player_playwnd_2_finger_right_process(screen());
  ASSERT_TRUE(seeks_reported(3));  // both swipes report; the player got one seek
  const int32_t swiped = stats_of(6)[1][3];
  EXPECT_GE(swiped, 415);
  EXPECT_TRUE(h_->wait_until([&] { return position() >= swiped - 1; }));
  EXPECT_LT(position(), swiped + 15);

  // Past the left end: 0.
  run_for(600);
  drag(500, 0, y);
  ASSERT_TRUE(seeks_reported(4));
  EXPECT_EQ(stats_of(6)[3][3], 0);
  ASSERT_TRUE(h_->wait_until([&] { return state() == VMR_STATE_PLAYING && position() < 100; }));
  // Past the right end: the film's end, and the end page.
  run_for(600);
  drag(500, 1023, y);
  ASSERT_TRUE(seeks_reported(5));
  EXPECT_EQ(stats_of(6)[4][3], 600);
  EXPECT_TRUE(h_->wait_until([&] { return player_endpage_wnd_is_show(screen()) != 0; }));
}

TEST_F(PlayerScreenTest, LeavingWritesTheHistoryAndTheNextPlayStartsThere) {
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(play(file_request(path)), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  const float y = kBar + 631 + 6 + 13;
  drag(500, 5 + 19 + 976 * 400 / 600 + 1, y);
  ASSERT_TRUE(h_->wait_until([&] { return state() == VMR_STATE_PLAYING && position() >= 400; }));
  leave();
  EXPECT_EQ(current_module(), APP_MODULE_MAIN);
  history_wifi_movie_record rec = history_of(path);
  EXPECT_GE(rec._position, 400);
  EXPECT_LT(rec._position, 410);
  EXPECT_EQ(rec._state, 1);

  ASSERT_EQ(play(file_request(path)), 0);
  EXPECT_EQ(screen()->resume_position, rec._position);
  ASSERT_TRUE(h_->wait_until([&] { return state() == VMR_STATE_PLAYING && position() > 0; }));
  EXPECT_GE(position(), rec._position - 1);
  leave();
}

// The local library's recount of unfinished downloads waits while a film plays and runs 2 s after
// the film is left.
int g_recounts = 0;
void count_recount(void *, int32_t, void *) {
  ++g_recounts;
}

TEST_F(PlayerScreenTest, TheLocalLibrarysRecountWaitsWhileAFilmPlays) {
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  local_handle *lib = local_get_handle();
  ASSERT_NE(lib, nullptr);
  g_recounts = 0;
  ASSERT_EQ(local_set_unfinished_task_num_handler(lib, &g_recounts, count_recount), 0);
  ASSERT_EQ(play(file_request(path)), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  // More than the library's own 60 s interval.
  run_for(61000, 10000);
  EXPECT_EQ(g_recounts, 0);
  leave();
  ASSERT_EQ(current_module(), APP_MODULE_MAIN);
  run_for(1800);
  EXPECT_EQ(g_recounts, 0);
  run_for(300);
  EXPECT_EQ(g_recounts, 1);
  local_set_unfinished_task_num_handler(lib, nullptr, nullptr);
}

// Once the section path standing in for the hardware decoder has failed in the run (the decoder
// table's value 1), going to the background ends the client in order instead: the loop takes a
// quit, and the life cycle's end follows (will-terminate, the modules released).
int32_t (*g_table_get_value)(mif_handle *, int32_t, void *) = nullptr;
int32_t section_path_broken(mif_handle *h, int32_t key, void *out) {
  if (key == 1 && out != nullptr) {
    *static_cast<int32_t *>(out) = 1;
    return 0;
  }
  return g_table_get_value(h, key, out);
}

TEST_F(PlayerScreenTest, GoingToTheBackgroundAfterTheSectionPathBrokeEndsTheClient) {
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(play(file_request(path)), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  // Intact, the background pauses the film and the client lives on.
  h_->touch(platform::EventType::kMinimised, 0, 0);
  EXPECT_TRUE(wait_state(VMR_STATE_PAUSED));
  EXPECT_FALSE(h_->application().quit_taken());
  h_->touch(platform::EventType::kRestored, 0, 0);
  h_->touch(platform::EventType::kFocusGained, 0, 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  g_table_get_value = g_mif_dec_proxy.get_value;
  g_mif_dec_proxy.get_value = section_path_broken;
  h_->touch(platform::EventType::kMinimised, 0, 0);
  g_mif_dec_proxy.get_value = g_table_get_value;
  EXPECT_TRUE(h_->application().quit_taken());
}

// Coming back from the background: the foreground plays the film at once and the unlock's work
// runs a loop turn later. A playing report that arrives between the two (the film still marked
// locked) leaves the decision to the unlock's work: the film plays on rather than being paused
// again with no one left to play it.
TEST_F(PlayerScreenTest, APlayingReportBeforeTheUnlocksWorkLeavesTheFilmPlaying) {
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(play(file_request(path)), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  h_->touch(platform::EventType::kMinimised, 0, 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PAUSED));
  ASSERT_EQ(screen()->locked, 1);
  // Becoming active, in the order the client's delegate sends it: the unlock (its work posted),
  // then the foreground (the film played). The engine's playing report comes before the posted
  // work runs.
  player_callback_unlock_screen(nullptr);
  player_callback_home_btn_press_recover(nullptr);
  vmr_ozm_state_change_notify(OZM_STATE_PAUSED, OZM_STATE_PLAYING, player(), 0);
  h_->idle();
  run_for(2000);
  EXPECT_EQ(screen()->locked, 0);
  EXPECT_EQ(state(), VMR_STATE_PLAYING);
}

// The return button held while the screen refreshes under the finger still leaves when lifted.
TEST_F(PlayerScreenTest, AReturnTapHeldWhileTheFilmPausesPlaysAndTicksLeaves) {
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(play(file_request(path)), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  ASSERT_NO_FATAL_FAILURE(held_tap(35, kBar + 26));
  EXPECT_EQ(current_module(), APP_MODULE_MAIN);
  EXPECT_EQ(g_main_activations, 1);
}

TEST_F(PlayerScreenTest, RealMediaStartsFromTheBeginningUpToTenSeconds) {
  const std::string path = film("green.rmvb");
  ASSERT_FALSE(path.empty());
  history *h = nullptr;
  for (int32_t resume : {10, 11}) {
    app_module_get_history(&h);
    history_wifi_movie_record rec{};
    snprintf(rec._path, sizeof rec._path, "%s", path.c_str());
    rec._position = resume;
    rec._state = 1;
    ASSERT_EQ(history_update_wifi_movie_record(h, &rec), 0);
    ASSERT_EQ(play(file_request(path)), 0);
    ASSERT_TRUE(wait_state(VMR_STATE_PLAYING)) << resume;
    ASSERT_TRUE(h_->wait_until([&] { return position() >= 0; }));
    // The seek lands on the key frame at or before 11 s.
    if (resume == 10)
      EXPECT_LT(position(), 4);
    else
      EXPECT_GE(position(), 6);
    leave();
  }
}

TEST_F(PlayerScreenTest, LockedWhileOpeningItStartsPausedAtTheResumePositionAfterUnlock) {
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  history *h = nullptr;
  app_module_get_history(&h);
  history_wifi_movie_record rec{};
  snprintf(rec._path, sizeof rec._path, "%s", path.c_str());
  rec._position = 30;
  rec._state = 1;
  ASSERT_EQ(history_update_wifi_movie_record(h, &rec), 0);
  // Locked before the loop runs again: before the player's ready state reaches the screen.
  player_param p = file_request(path);
  ASSERT_EQ(app_module_scheduler_switch(scheduler(), APP_MODULE_PLAYER, current_module(), nullptr,
                                        &p, 0, APP_MODULE_MAIN),
            0);
  system_event *hub = nullptr;
  app_module_get_system_event(&hub);
  system_event_new_arrival_lock_screen(hub);
  EXPECT_EQ(screen()->locked, 1);
  ASSERT_TRUE(h_->wait_until([&] { return screen()->opened != 0; }));
  // Held at the start until the unlock, which seeks to the resume position.
  EXPECT_NE(state(), VMR_STATE_PLAYING);
  EXPECT_EQ(screen()->pending_seek_position, 30);
  system_event_new_arrival_unlock_screen(hub);
  h_->idle();
  ASSERT_TRUE(h_->wait_until([&] { return state() == VMR_STATE_PLAYING && position() >= 30; }));
  leave();
}

TEST_F(PlayerScreenTest, AMatchingSrtBesideTheFileShows) {
  const std::string path = film("Film.mp4");
  ASSERT_FALSE(path.empty());
  std::ofstream(films().file("Film.srt"))
      << "1\r\n00:00:00,500 --> 00:00:59,000\r\nWWWWWWWW WWWWWWWW\r\n\r\n";
  ASSERT_EQ(play(file_request(path)), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  auto white = [](uint32_t p) {
    return (p & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && ((p >> 16) & 0xFF) > 200;
  };
  // Below the centre, above the control bar: the subtitle's white letters over the red film.
  player_set_control_not_visible_force(screen());
  // The subtitle is drawn on the player's 200 ms tick, on the virtual clock.
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    run_for(200);
    shown = share(h_->snapshot(), 0, kBar + 560, 1024, 760, white) > 0.002;
  }
  EXPECT_TRUE(shown);
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "player_subtitle.png");
  EXPECT_LT(share(shot, 0, kBar + 100, 1024, 500, white), 0.005);

  // The subtitle button opens the short list (no subtitle at the bottom, the file above it);
  // "no subtitle" stops it and closes the list.
  EXPECT_EQ(player_controlbar_subtitle_get_selected(screen()), 1);
  show_controls();
  h_->tap(906, kBar + 631 + 88);
  window *list = player_subtitle_list_window(screen());
  ASSERT_NE(list, nullptr);
  rect r{};
  get_widget_rect(&list->base, &r);
  EXPECT_EQ(r.bottom - r.top, 2 * 45);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "player_subtitle_list.png");
  {
    // The rows' labels, set from pictures and centred: "字幕" and the digit 1 on the selected
    // (blue) row, "无字幕" on the row below it; the white ink keeps clear of the rows' ends.
    platform::Image list_shot = h_->snapshot();
    Harness::save_png(list_shot, VANTOR_SCREENS "/pictures", "player_subtitle_list.png");
    auto white = [](uint32_t p) {
      return (p & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && ((p >> 16) & 0xFF) > 200;
    };
    auto blue = [](uint32_t p) { return (p & 0xFF) > 0xB0 && ((p >> 16) & 0xFF) < 0x60; };
    const int32_t left = r.left, right = r.right, top = r.top;  // surface points already
    for (int32_t row = 0; row < 2; ++row) {
      const int32_t y0 = top + row * 45, y1 = y0 + 45;
      EXPECT_GT(share(list_shot, left, y0, right, y1, white), 0.015) << "row " << row;
      EXPECT_EQ(share(list_shot, left, y0, left + 10, y1, white), 0.0) << "row " << row;
      EXPECT_EQ(share(list_shot, right - 10, y0, right, y1, white), 0.0) << "row " << row;
    }
    EXPECT_GT(share(list_shot, left + 4, top + 3, right - 4, top + 8, blue), 0.8);
    // The digit sits right of "字幕": the right third of the label holds ink.
    EXPECT_GT(share(list_shot, left + 44, top + 10, left + 58, top + 35, white), 0.05);
  }
  run_for(500);
  h_->tap(906, float(kBar + 741 - 22));
  EXPECT_EQ(player_subtitle_list_window(screen()), nullptr);
  EXPECT_EQ(player_controlbar_subtitle_get_selected(screen()), 0);
  player_set_control_not_visible_force(screen());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    run_for(200);
    gone = share(h_->snapshot(), 0, kBar + 560, 1024, 631, white) < 0.0005;
  }
  EXPECT_TRUE(gone);
}

// More than three subtitle files: the scrolling list of four rows, its arrows move it a row at a
// time and show only where there is more; a row selects its file and closes the list.
TEST_F(PlayerScreenTest, ALongSubtitleListScrollsByItsArrowsAndARowSelects) {
  const std::string red = film("Film.mp4");
  ASSERT_FALSE(red.empty());
  const std::string path = dir_.file("Many.mp4");
  fs::copy_file(red, path);
  for (int i = 1; i <= 5; ++i)
    std::ofstream(dir_.file("Many." + std::to_string(i) + ".srt"))
        << "1\r\n00:00:00,500 --> 00:00:59,000\r\nsubtitle " << i << "\r\n\r\n";
  ASSERT_EQ(play(file_request(path)), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  ASSERT_TRUE(
      h_->wait_until([&] { return player_controlbar_subtitle_get_selected(screen()) == 1; }));
  // The list's widgets: the arrows (ids 1 up, 2 down) and the rows (100 + index).
  const int32_t kUp = 1, kDown = 2, kRow = 100;
  auto list = [&] { return player_subtitle_list_window(screen()); };
  auto has = [&](int32_t id) {
    return list() != nullptr && Harness::find(&list()->base, {id}) != nullptr;
  };
  auto rows = [&] {
    std::vector<int32_t> out;
    for (int32_t i = 5; i >= 0; --i)
      if (has(kRow + i)) out.push_back(i);
    return out;
  };
  auto tap_in_list = [&](int32_t id) {
    ASSERT_NE(list(), nullptr);
    widget *w = Harness::find(&list()->base, {id});
    ASSERT_NE(w, nullptr) << id;
    rect box{}, r{};
    get_widget_rect(&list()->base, &box);
    get_widget_rect(w, &r);
    run_for(500);  // apart from the last tap
    // (The list's rectangle is in surface points, below the status bar already.)
    h_->tap(float(box.left + (r.left + r.right) / 2), float(box.top + (r.top + r.bottom) / 2));
  };
  show_controls();
  h_->tap(906, kBar + 631 + 88);
  ASSERT_NE(list(), nullptr);
  rect r{};
  get_widget_rect(&list()->base, &r);
  EXPECT_EQ(r.bottom - r.top, 194);
  // Scrolled so that the selected file is the lowest of the four rows shown.
  EXPECT_EQ(rows(), (std::vector<int32_t>{4, 3, 2, 1}));
  EXPECT_TRUE(has(kUp));
  EXPECT_TRUE(has(kDown));
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "player_subtitle_long_list.png");
  tap_in_list(kDown);
  EXPECT_EQ(rows(), (std::vector<int32_t>{3, 2, 1, 0}));
  EXPECT_FALSE(has(kDown));  // the bottom reached
  tap_in_list(kUp);
  tap_in_list(kUp);
  EXPECT_EQ(rows(), (std::vector<int32_t>{5, 4, 3, 2}));
  EXPECT_FALSE(has(kUp));  // the top reached
  EXPECT_TRUE(has(kDown));
  tap_in_list(kRow + 5);
  EXPECT_EQ(list(), nullptr);
  EXPECT_EQ(player_controlbar_subtitle_get_selected(screen()), 5);
  leave();
}

TEST_F(PlayerScreenTest, TheDisplayButtonMovesTheVideoToTheSecondDisplayAndBack) {
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(play(file_request(path)), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  platform::set_test_displays({{{1024, 768}}, {{720, 480}, {1920, 1080}}});
  system_event *hub = nullptr;
  app_module_get_system_event(&hub);
  system_event_new_arrival_hdmi(hub, 1);
  VideoView *view = get_video_window_view(vmr_get_video_window(player()));
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(view->tvout_running());
  const rect &button = player_get_table()[48];
  const float x = float(button.left + button.right) / 2;
  const float y = float(kBar + player_get_table()[41].top + (button.top + button.bottom) / 2);
  show_controls();
  h_->tap(x, y);
  EXPECT_EQ(screen()->hdmi_output, 1);
  EXPECT_TRUE(view->tvout_running());
  EXPECT_EQ(screen()->auto_hide_allowed, 0);  // the controls stay while the film is away
  run_for(600);
  show_controls();
  h_->tap(x, y);
  EXPECT_EQ(screen()->hdmi_output, 0);
  EXPECT_FALSE(view->tvout_running());
  EXPECT_EQ(screen()->auto_hide_allowed, 1);
  platform::set_test_displays({});
}

TEST_F(PlayerScreenTest, TheEndPageLeavesAfterTenSeconds) {
  const std::string path = film("short.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(play(file_request(path)), 0);
  ASSERT_TRUE(h_->wait_until([&] { return player_endpage_wnd_is_show(screen()) != 0; }));
  EXPECT_EQ(history_of(path)._state, 2);  // finished
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "player_end_page.png");
  Harness::save_png(shot, std::string(VANTOR_SCREENS) + "/pictures", "player_end_page.png");
  // The page's picture: a dark panel with the finished mark (a light grey tick in a ring) in its
  // upper middle; the buttons' dark faces with their words in white.
  const rect &page = player_get_table()[18], &back = player_get_table()[19];
  auto near = [](uint32_t colour, int tolerance) {
    return [colour, tolerance](uint32_t p) {
      for (int s = 0; s < 24; s += 8)
        if (std::abs(int((p >> s) & 0xFF) - int((colour >> s) & 0xFF)) > tolerance) return false;
      return true;
    };
  };
  const int cx = page.left + 200, cy = kBar + page.top + 92;
  EXPECT_GT(share(shot, cx - 30, cy - 30, cx + 30, cy + 30, near(0x9A9EA8, 16)), 0.05);
  EXPECT_GT(share(shot, page.left + 20, kBar + page.top + 20, page.left + 80, kBar + page.top + 40,
                  near(0x32343C, 12)),
            0.8);
  const int bx = page.left + back.left, by = kBar + page.top + back.top;
  EXPECT_GT(share(shot, bx + 10, by + 6, bx + 150, by + 44, near(0x3D4049, 20)), 0.4);
  EXPECT_GT(share(shot, bx + 10, by + 6, bx + 150, by + 44, near(0xFFFFFF, 40)), 0.02);
  EXPECT_NE(get_resource1("endpage_wnd"), nullptr);
  run_for(9000);
  EXPECT_EQ(current_module(), APP_MODULE_PLAYER);
  run_for(1100);
  EXPECT_EQ(current_module(), APP_MODULE_MAIN);
  EXPECT_EQ(get_resource1("endpage_wnd"), nullptr) << "the end page's pictures are released";
}

// The end page's grade button writes its click statistic (201/1 {101, 0x6010000, 0, 0}) and
// leaves the screen (no store address is set).
TEST_F(PlayerScreenTest, TheEndPageGradeButtonCountsItsClickAndLeaves) {
  const std::string path = film("short.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(play(file_request(path)), 0);
  ASSERT_TRUE(h_->wait_until([&] { return player_endpage_wnd_is_show(screen()) != 0; }));
  const std::vector<int32_t> want{101, 0x6010000, 0, 0};
  auto grade_clicks = [&] {
    auto clicks = stats_of(1);
    return std::count(clicks.begin(), clicks.end(), want);
  };
  EXPECT_EQ(grade_clicks(), 0);
  const rect &page = player_get_table()[18], &grade = player_get_table()[20];
  h_->tap(float(page.left + (grade.left + grade.right) / 2),
          float(kBar + page.top + (grade.top + grade.bottom) / 2));
  h_->idle();
  EXPECT_EQ(grade_clicks(), 1);
  EXPECT_EQ(current_module(), APP_MODULE_MAIN);
}

TEST_F(PlayerScreenTest, ABrokenFileShowsOpenFailedAndLeaves) {
  const std::string path = film("noise.mp4");
  ASSERT_EQ(play(file_request(path)), 0);
  ASSERT_TRUE(h_->wait_until([&] { return gp_msg_wnd != nullptr; }));
  EXPECT_STREQ(app_common_msg_wnd_text(), "打开文件失败");
  press_box_button(0);
  EXPECT_EQ(current_module(), APP_MODULE_MAIN);
}

// The volume popup stays closed when the controls show; the control bar's volume button opens
// it, and it closes with the controls.
TEST_F(PlayerScreenTest, VolumeButtonsSetTheOutputGain) {
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(play(file_request(path)), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  player_volume_set(screen(), 0.5);
  EXPECT_FLOAT_EQ(platform::audio_session::output_volume(), 0.5f);
  const rect &pop = player_get_table()[36];
  const rect &plus = player_get_table()[51];
  const rect &bar = player_get_table()[41];
  const rect &button = player_get_table()[65];
  window *popup = player_volume_window(screen());
  ASSERT_NE(popup, nullptr);
  auto open_popup = [&] {
    show_controls();
    EXPECT_FALSE(is_widget_visible(&popup->base));
    h_->tap(float(bar.left + (button.left + button.right) / 2),
            float(kBar + bar.top + (button.top + button.bottom) / 2));
    EXPECT_TRUE(is_widget_visible(&popup->base));
  };
  open_popup();
  h_->tap(float(pop.left + 35), float(kBar + pop.top + (plus.top + plus.bottom) / 2));
  EXPECT_NEAR(platform::audio_session::output_volume(), 0.6f, 0.001);
  // The slider: its top is full volume.
  const rect &slider = player_get_table()[38];
  const rect &track = player_get_table()[39];
  const float x = float(pop.left + 35);
  const float top = float(kBar + pop.top + slider.top + track.top);
  {
    // The track is blue below the knob and dark above it; the knob (white, a blue centre) sits
    // at 60 % of the track's height.
    platform::Image shot = h_->snapshot();
    Harness::save_png(shot, VANTOR_SCREENS "/pictures", "player_volume_popup.png");
    auto blue = [](uint32_t p) { return (p & 0xFF) > 0xC0 && ((p >> 16) & 0xFF) < 0x60; };
    auto white = [](uint32_t p) {
      return (p & 0xFF) > 220 && ((p >> 8) & 0xFF) > 220 && ((p >> 16) & 0xFF) > 220;
    };
    const int cx = pop.left + track.left, y0 = kBar + pop.top + slider.top;
    const int knob = y0 + track.bottom - 90;
    EXPECT_GT(share(shot, cx - 2, knob + 15, cx + 2, y0 + track.bottom, blue), 0.95);
    EXPECT_EQ(share(shot, cx - 2, y0 + track.top, cx + 2, knob - 15, blue), 0.0);
    EXPECT_GT(share(shot, cx - 2, y0 + track.top, cx + 2, knob - 15,
                    [](uint32_t p) { return ((p >> 16) & 0xFF) < 0x40 && (p & 0xFF) < 0x40; }),
              0.95);
    EXPECT_TRUE(blue(shot.at(cx, knob)));
    EXPECT_GT(share(shot, cx - 9, knob - 9, cx + 9, knob + 9, white), 0.4);
    EXPECT_EQ(share(shot, cx - 9, knob - 25, cx + 9, knob - 13, white), 0.0);
    EXPECT_GT(share(shot, cx - 9, knob + 13, cx + 9, knob + 25, blue), 0.2);
  }
  // The level button: the speaker's waves light up with the volume (one wave, a half-lit second,
  // both);
  // while held it shows its lighter face.
  const rect &level = player_get_table()[40];
  const int lx = pop.left + level.left, ly = kBar + pop.top + level.top;
  auto lightness = [&](double volume) {  // the mean of the green channel over the speaker
    player_volume_set(screen(), volume);
    run_for(100);
    platform::Image shot = h_->snapshot();
    double sum = 0;
    for (int y = ly + 8; y < ly + 36; ++y)
      for (int x = lx + 20; x < lx + 50; ++x) sum += double((shot.at(x, y) >> 8) & 0xFF);
    return sum / (28 * 30);
  };
  const double low = lightness(0.2), medium = lightness(0.5), high = lightness(0.9);
  EXPECT_GT(medium, low + 3);
  EXPECT_GT(high, medium + 3);
  auto face = [](uint32_t p) {
    for (int shift : {0, 8, 16})
      if (std::abs(int((p >> shift) & 0xFF) - int((0x4A4E58u >> shift) & 0xFF)) > 10) return false;
    return true;
  };
  EXPECT_EQ(share(h_->snapshot(), lx + 13, ly + 15, lx + 18, ly + 30, face), 0.0);
  h_->touch(platform::EventType::kTouchBegan, float(lx + 35), float(ly + 22));
  run_for(50);
  platform::Image held = h_->snapshot();
  Harness::save_png(held, VANTOR_SCREENS "/pictures", "player_volume_level_pressed.png");
  EXPECT_EQ(share(held, lx + 13, ly + 15, lx + 18, ly + 30, face), 1.0);
  h_->touch(platform::EventType::kTouchEnded, float(lx + 35), float(ly + 22));
  player_volume_set(screen(), 0.6);
  player_set_control_visible(screen(), 0);
  EXPECT_FALSE(is_widget_visible(&popup->base));
  open_popup();
  h_->touch(platform::EventType::kTouchBegan, x, top + 100);
  h_->touch(platform::EventType::kTouchMoved, x, top - 30);
  h_->touch(platform::EventType::kTouchEnded, x, top - 30);
  EXPECT_FLOAT_EQ(platform::audio_session::output_volume(), 1.0f);
  leave();
}

// The head bar's share button opens the share window over the screen with the file's source
// kind; the film pauses meanwhile and plays again when the window closes.
TEST_F(PlayerScreenTest, TheShareButtonPausesUntilTheShareWindowCloses) {
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(play(file_request(path, "红色影片")), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  ASSERT_EQ(player_headbar_check_weibo_btn_show(screen()), 1);
  // The button where the bar shows it (left of the save button, inside the bar).
  widget *btn = get_sub_widget_by_id(&player_headbar_window(screen())->base, 112);
  ASSERT_NE(btn, nullptr);
  rect r{};
  get_widget_screen_rect(btn, &r);
  show_controls();
  h_->tap(float(r.left + r.right) / 2, float(r.top + r.bottom) / 2);
  page_weibo_record *w = page_weibo_current();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->source_kind, 3);
  EXPECT_STREQ(page_weibo_get_default_message(w),
               "我正通过ipadQuorvanLumbraHD#电脑文件传输#观看影片,");
  EXPECT_TRUE(wait_state(VMR_STATE_PAUSED));
  page_weibo_uninit(w);
  EXPECT_EQ(page_weibo_current(), nullptr);
  EXPECT_TRUE(wait_state(VMR_STATE_PLAYING));
  leave();
}

TEST_F(PlayerScreenTest, BufferingsLessThanAMinuteApartOpenTheSlowNetworkNotice) {
  // The accounting on the virtual clock, with the screen of a clip that has started.
  const std::string path = film("red.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(play(file_request(path)), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  // Paused: no pictures arrive while the clock moves two minutes.
  vmr_send_cmd(player(), VMR_CMD_PAUSE, 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PAUSED));
  player_screen *s = screen();
  s->first_load_count = 0;
  s->seek_mark = 0;
  run_for(1000);
  player_change_to_buffer_state(s);
  run_for(61000, 10000);
  player_change_to_buffer_state(s);
  EXPECT_EQ(s->slow_notice, 0);
  run_for(59000, 10000);
  player_change_to_buffer_state(s);
  EXPECT_EQ(s->slow_notice, 1);
  {
    // The notice's picture: an orange mark at its left, the hint in white right of it.
    run_for(200);
    platform::Image shot = h_->snapshot();
    Harness::save_png(shot, VANTOR_SCREENS "/pictures", "player_slow_network_notice.png");
    auto orange = [](uint32_t p) {
      return ((p >> 16) & 0xFF) > 0xD0 && ((p >> 8) & 0xFF) > 0x60 && ((p >> 8) & 0xFF) < 0xB0 &&
             (p & 0xFF) < 0x60;
    };
    auto white = [](uint32_t p) {
      return (p & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && ((p >> 16) & 0xFF) > 200;
    };
    EXPECT_GT(share(shot, 312 + 20, kBar + 560 + 15, 312 + 40, kBar + 560 + 35, orange), 0.2);
    EXPECT_GT(share(shot, 312 + 60, kBar + 560 + 10, 712 - 10, kBar + 610 - 10, white), 0.03);
  }
  // A buffering after a user seek only clears the seek mark.
  player_buffer_bar_set_net_slow(s, 0);
  s->seek_mark = 1;
  run_for(1000);
  player_change_to_buffer_state(s);
  EXPECT_EQ(s->slow_notice, 0);
  EXPECT_EQ(s->seek_mark, 0);
  leave();
}

class PlayerStreamTest : public PlayerScreenTest {
 protected:
  void SetUp() override {
    PlayerScreenTest::SetUp();
    if (IsSkipped()) return;
    const std::string clip = film("clip.mp4");
    ASSERT_FALSE(clip.empty());
    fs::create_directories(www_.path());
    fs::copy_file(clip, www_.path() + "/clip.mp4");
    ASSERT_TRUE(nginx_.start(www_.path())) << nginx_.error_log();
  }
  player_param clip_request() {
    player_param p{};
    p.type = 5;
    snprintf(p.clip.title, sizeof p.clip.title, "%s", "片花");
    snprintf(p.clip.url, sizeof p.clip.url, "%s", nginx_.url("/clip.mp4").c_str());
    return p;
  }
  qvtest::TempDir www_;
  qvtest::NginxServer nginx_;
};

TEST_F(PlayerStreamTest, AClipStreamsAndItsOwnTaskGoesOnLeaving) {
  ASSERT_EQ(play(clip_request()), 0);
  ASSERT_TRUE(h_->wait_until([&] { return state() == VMR_STATE_PLAYING; }));
  ASSERT_TRUE(h_->wait_until([&] { return position() >= 1; }));
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "player_clip.png");
  EXPECT_GT(share(shot, 200, 300, 800, 500, bluish), 0.9);
  const uint32_t task = screen()->clip_task_id;
  ASSERT_NE(task, 0u);
  vzm_task_info info{};
  EXPECT_EQ(vzm_get_task_info(task, &info), 0);
  leave();
  EXPECT_NE(vzm_get_task_info(task, &info), 0);
  EXPECT_EQ(current_module(), APP_MODULE_MAIN);
}

TEST_F(PlayerStreamTest, TheUsersOwnTaskOfTheClipIsLeftAlone) {
  const std::string url = nginx_.url("/clip.mp4");
  vzm_create_task_param p{};
  p._task_type = 0;
  p._url = url.c_str();
  p._url_len = uint32_t(url.size());
  p._create_paused = 1;
  uint32_t users = 0;
  ASSERT_EQ(vzm_create_task(&p, &users), 0);
  ASSERT_EQ(play(clip_request()), 0);
  EXPECT_EQ(screen()->clip_task_id, 0u);
  leave();
  vzm_task_info info{};
  EXPECT_EQ(vzm_get_task_info(users, &info), 0);
}

TEST_F(PlayerStreamTest, OnCellularOnlyTheRunsFirstPlayShowsTheNotice) {
  g_network = 2;
  ASSERT_EQ(play(clip_request()), 0);
  ASSERT_NE(gp_msg_wnd, nullptr);
  EXPECT_STREQ(app_common_msg_wnd_text(), "您正在使用3G网络，播放或下载影片将耗费您的3G流量！");
  EXPECT_EQ(player(), nullptr);  // nothing plays before the answer
  press_box_button(0);
  ASSERT_TRUE(h_->wait_until([&] { return state() == VMR_STATE_PLAYING; }));
  leave();
  ASSERT_EQ(play(clip_request()), 0);
  EXPECT_EQ(gp_msg_wnd, nullptr);
  ASSERT_TRUE(h_->wait_until([&] { return state() == VMR_STATE_PLAYING; }));
  leave();
}

TEST_F(PlayerStreamTest, CloudStreamsChooseTheirLevelAndDemonstrationAndWebVideosPlay) {
  const std::string url = nginx_.url("/clip.mp4");
  const std::string url3 = nginx_.url("/clip.mp4?level=3");
  // A cloud stream: level 3 only on a device whose level is above 2. (Whether it then plays is
  // the pure streaming task's affair; see the README.)
  for (int32_t machine : {2, 3}) {
    player_param p{};
    p.type = 8;
    snprintf(p.cloud.title, sizeof p.cloud.title, "%s", "云端");
    snprintf(p.cloud.extra, sizeof p.cloud.extra, "%s", "Cookie: userid=42\r\n");
    snprintf(p.cloud.url2, sizeof p.cloud.url2, "%s", url.c_str());
    snprintf(p.cloud.url3, sizeof p.cloud.url3, "%s", url3.c_str());
    for (int i = 0; i < 20; ++i) p.cloud.report[i] = uint8_t(0xA0 + i);
    const size_t reports = raw_stats_of(11).size();
    void *instance = nullptr;
    ASSERT_EQ(app_module_scheduler_get_player(scheduler(), &instance), 0);
    static_cast<player_screen *>(instance)->machine_level = machine;
    // A new player is refused while the last one still closes.
    ASSERT_TRUE(h_->wait_until([] { return player_closing_players() == 0; }));
    ASSERT_EQ(play(p), 0);
    EXPECT_EQ(screen()->current_level, machine == 2 ? 2 : 3);
    EXPECT_STREQ(screen()->url, machine == 2 ? url.c_str() : url3.c_str());
    EXPECT_STREQ(screen()->extra, "Cookie: userid=42\r\n");
    // The offline space's play report: the 20-byte id as upper-case hexadecimal, then the type.
    std::vector<std::string> played = raw_stats_of(11);
    ASSERT_EQ(played.size(), reports + 1);
    EXPECT_NE(played.back().find("A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3"), std::string::npos);
    uint32_t source = 0;
    ASSERT_GE(played.back().size(), 4u);
    memcpy(&source, played.back().data() + played.back().size() - 4, 4);
    EXPECT_EQ(source, 8u);
    // The stream either plays or fails with its box; wait until one of them is so, or a box
    // that came after the check would keep the screen.
    h_->wait_until([&] { return gp_msg_wnd != nullptr || state() == VMR_STATE_PLAYING; });
    if (gp_msg_wnd != nullptr)
      press_box_button(0);  // the stream failed: its box leaves the screen
    else
      leave();
    EXPECT_EQ(current_module(), APP_MODULE_MAIN);
  }
  vzm_settings_set_str_item("player.demo_url", url.c_str());
  for (int32_t type : {9, 10}) {
    player_param p{};
    p.type = type;
    if (type == 10) {
      snprintf(p.web.title, sizeof p.web.title, "%s", "网页视频");
      snprintf(p.web.url, sizeof p.web.url, "%s", url.c_str());
      memcpy(p.web.cid, "0123456789ABCDEF0123456789ABCDEF01234567", sizeof p.web.cid);
    }
    ASSERT_TRUE(h_->wait_until([] { return player_closing_players() == 0; }));
    ASSERT_EQ(play(p), 0) << type;
    EXPECT_TRUE(h_->wait_until([&] { return state() == VMR_STATE_PLAYING; })) << type;
    EXPECT_STREQ(screen()->url, url.c_str()) << type;
    if (type == 10) {
      // The web video's play report carries its content id's 40 characters.
      std::vector<std::string> played = raw_stats_of(13);
      ASSERT_EQ(played.size(), 1u);
      EXPECT_NE(played[0].find("0123456789ABCDEF0123456789ABCDEF01234567"), std::string::npos);
    }
    leave();
    EXPECT_EQ(current_module(), APP_MODULE_MAIN) << type;
  }
  // Without the demonstration clip's address the screen leaves with the unable-to-play box.
  vzm_settings_set_str_item("player.demo_url", "");
  player_param p{};
  p.type = 9;
  ASSERT_EQ(play(p), 0);
  ASSERT_NE(gp_msg_wnd, nullptr);
  EXPECT_STREQ(app_common_msg_wnd_text(), "无法读取影片,请重试，谢谢！");
  press_box_button(0);
  EXPECT_EQ(current_module(), APP_MODULE_MAIN);
}

// The save flow's player variant, recorded: it answers at once as the user's "continue" would.
std::vector<std::tuple<std::string, uint64_t, uintptr_t>> g_saves;
int32_t record_save(const player_save_request *r) {
  g_saves.emplace_back(r->name, r->film_size, r->caller_data);
  r->callback(r->context, 0, 1);
  return 0;
}

TEST_F(PlayerStreamTest, SavingALanFilePausesSavesThenResumes) {
  g_saves.clear();
  player_set_save_confirm_for_player(record_save);
  player_param p{};
  p.type = 7;
  snprintf(p.lan.name, sizeof p.lan.name, "%s", "电脑上的片子.mp4");
  p.lan.size = fs::file_size(www_.path() + "/clip.mp4");
  snprintf(p.lan.url, sizeof p.lan.url, "%s", nginx_.url("/clip.mp4").c_str());
  memcpy(p.lan.cid, "0123456789ABCDEF0123456789ABCDEF01234567", 40);
  ASSERT_EQ(play(p), 0);
  ASSERT_TRUE(h_->wait_until([&] { return state() == VMR_STATE_PLAYING; }));
  const rect &save = player_get_table()[29];
  show_controls();
  h_->tap(float(save.left + save.right) / 2, float(kBar + (save.top + save.bottom) / 2));
  ASSERT_NE(gp_msg_wnd, nullptr);
  EXPECT_TRUE(wait_state(VMR_STATE_PAUSED));
  press_box_button(1);  // "确定"
  ASSERT_EQ(g_saves.size(), 1u);
  EXPECT_EQ(std::get<0>(g_saves[0]), "电脑上的片子.mp4");
  EXPECT_EQ(std::get<1>(g_saves[0]), p.lan.size);
  vzm_task_info info{};
  ASSERT_EQ(vzm_get_task_info(uint32_t(std::get<2>(g_saves[0])), &info), 0);
  EXPECT_EQ(info._type, 6u);
  EXPECT_TRUE(wait_state(VMR_STATE_PLAYING));
  // The button follows the file's entry in the local library every second, found by the file's
  // content id. The player's own task is outside the library: the blue "保存" face.
  auto blue_face = [&](const platform::Image &shot) {
    return share(shot, 924 + 8, kBar + 7 + 8, 924 + 20, kBar + 7 + 14,
                 [](uint32_t p) { return (p & 0xFF) >= 0xC8 && ((p >> 16) & 0xFF) < 0x50; });
  };
  auto blue_edge = [&](const platform::Image &shot) {
    return share(shot, 924 + 4, kBar + 7 + 3, 924 + 96, kBar + 7 + 4,
                 [](uint32_t p) { return (p & 0xFF) > 0xC0 && ((p >> 16) & 0xFF) < 0x60; });
  };
  auto white_at = [&](const platform::Image &shot, int x0, int x1) {
    return share(shot, 924 + x0, kBar + 7 + 12, 924 + x1, kBar + 7 + 28, [](uint32_t p) {
      return (p & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && ((p >> 16) & 0xFF) > 200;
    });
  };
  show_controls();
  run_for(1100);
  platform::Image unsaved = h_->snapshot();
  EXPECT_GT(blue_face(unsaved), 0.9);
  EXPECT_LT(white_at(unsaved, 26, 34), 0.02);  // "保存" starts further right
  // The file's LAN download as the PC's file list makes it (an address of the PC, the file's
  // name and content id), listed in the library.
  ASSERT_EQ(vzm_destroy_task(uint32_t(std::get<2>(g_saves[0])), 1), 0);
  auto listed_download = [&](const std::string &url) {
    vzm_create_task_param lan{};
    lan._task_type = 6;
    lan._url = url.c_str();
    lan._url_len = uint32_t(url.size());
    lan._file_name = p.lan.name;
    lan._file_name_len = uint32_t(strlen(p.lan.name));
    lan._cid = screen()->lan_cid;
    lan._file_size = p.lan.size;
    uint32_t id = 0;
    EXPECT_EQ(vzm_create_task(&lan, &id), 0);
    EXPECT_EQ(local_add_video_lib_task(local_get_handle(), id), 0);
    return id;
  };
  // Failed (the PC has no such file): the blue face with "失败" at the left.
  uint32_t task = listed_download(nginx_.url("/gone.mp4"));
  ASSERT_TRUE(h_->wait_until([&] {
    return local_get_download_task_status(local_get_handle(), task) == LOCAL_STATE_FAILED;
  }));
  show_controls();
  run_for(1100);
  platform::Image failed = h_->snapshot();
  Harness::save_png(failed, VANTOR_SCREENS "/pictures", "player_lan_save_failed.png");
  EXPECT_GT(blue_face(failed), 0.9);
  EXPECT_GT(white_at(failed, 26, 34), 0.05);  // "失败"
  // Running or done: the downloading face (a blue edge on a dark face) with the percent.
  ASSERT_EQ(local_func_remove_download_task(local_get_handle()->module, task), 0);
  // The removed download leaves the manager after the library: the button finds the file's
  // download by its content id, so the next one is listed once the old one is gone.
  ASSERT_TRUE(h_->wait_until([&] {
    vzm_task_eigenvalue key{};
    key._type = 6;
    key._cid = screen()->lan_cid;
    uint32_t found = 0;
    return vzm_get_task_id_by_eigenvalue(&key, &found) != 0 || found != task;
  }));
  task = listed_download(nginx_.url("/clip.mp4?copy=1"));
  ASSERT_TRUE(h_->wait_until([&] {
    const int32_t st = local_get_download_task_status(local_get_handle(), task);
    return st == LOCAL_STATE_RUNNING || st == LOCAL_STATE_FINISHED;
  }));
  show_controls();
  run_for(1100);
  platform::Image listed = h_->snapshot();
  Harness::save_png(listed, VANTOR_SCREENS "/pictures", "player_lan_save_downloading.png");
  EXPECT_GT(blue_edge(listed), 0.7);
  EXPECT_LT(blue_face(listed), 0.1);
  EXPECT_GT(white_at(listed, 16, 40), 0.05);  // the percent
  // Already in the library: a touch only redraws; no question, the film plays on.
  h_->tap(float(save.left + save.right) / 2, float(kBar + (save.top + save.bottom) / 2));
  run_for(200);
  EXPECT_EQ(gp_msg_wnd, nullptr);
  EXPECT_EQ(g_saves.size(), 1u);
  EXPECT_EQ(state(), VMR_STATE_PLAYING);
  player_set_save_confirm_for_player(nullptr);
  leave();
}

// A PC's file saved while it plays, through the save flow's own confirmation. The player streams
// the file's URL through a list task in the download folder named after the URL ("clip.mp4"),
// which is the file's name too: the download takes the next free name. The engine runs one task
// of a URL at a time, so the download waits for the stream; after the film it is resumed, as a
// touch on its cell does, and ends the PC's file byte for byte.
class PlayerLanSaveTest : public PlayerStreamTest {
 protected:
  void SetUp() override {
    PlayerStreamTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    player_set_save_confirm_for_player(save_confirm_for_player);
  }
  void TearDown() override {
    player_set_save_confirm_for_player(nullptr);
    PlayerStreamTest::TearDown();
  }
  static constexpr const char *kCid = "00112233445566778899AABBCCDDEEFF00112233";
  void tap_message_button(int32_t id) {
    widget *b = Harness::find(&save_current_window()->base, {id});
    ASSERT_NE(b, nullptr);
    rect r{};
    get_widget_screen_rect(b, &r);
    h_->tap(float(r.left + r.right) / 2, float(r.top + r.bottom) / 2);
    ASSERT_TRUE(h_->wait_until([] { return save_current_window() == nullptr; }));
  }
  std::string download_folder() { return std::string(get_home_path()) + "QZDownload/"; }
};

TEST_F(PlayerLanSaveTest, APlayingFileWhoseNameItsStreamHoldsIsSavedUnderTheNextFreeName) {
  player_param p{};
  p.type = 7;
  snprintf(p.lan.name, sizeof p.lan.name, "%s", "clip.mp4");
  p.lan.size = fs::file_size(www_.path() + "/clip.mp4");
  snprintf(p.lan.url, sizeof p.lan.url, "%s", nginx_.url("/clip.mp4").c_str());
  memcpy(p.lan.cid, kCid, 40);
  ASSERT_EQ(play(p), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  // The stream's task holds the file's name in the download folder.
  const std::string url = p.lan.url;
  vzm_task_eigenvalue key{};
  key._type = 0;
  key._url = url.c_str();
  key._url_len = uint32_t(url.size());
  uint32_t stream = 0;
  ASSERT_EQ(vzm_get_task_id_by_eigenvalue(&key, &stream), 0);
  vzm_task_info task{};
  ASSERT_EQ(vzm_get_task_info(stream, &task), 0);
  ASSERT_STREQ(task._file_name, "clip.mp4");
  // The save button, "确定" of the question, then the save flow's message.
  const rect &save = player_get_table()[29];
  show_controls();
  h_->tap(float(save.left + save.right) / 2, float(kBar + (save.top + save.bottom) / 2));
  ASSERT_NE(gp_msg_wnd, nullptr);
  ASSERT_TRUE(wait_state(VMR_STATE_PAUSED));
  press_box_button(1);
  ASSERT_TRUE(h_->wait_until([] { return save_current_window() != nullptr; }));
  EXPECT_STREQ(save_current_title(), "添加影片 \"clip.mp4\" 成功");
  EXPECT_EQ(state(), VMR_STATE_PAUSED);
  ASSERT_NO_FATAL_FAILURE(tap_message_button(SAVE_BTN_FIRST));  // "继续观看"
  EXPECT_TRUE(wait_state(VMR_STATE_PLAYING));
  // The library lists the file's LAN download under its own name.
  vzm_task_eigenvalue lan{};
  lan._type = 6;
  lan._cid = kCid;
  uint32_t id = 0;
  ASSERT_EQ(vzm_get_task_id_by_eigenvalue(&lan, &id), 0);
  local_handle *lib = local_get_handle();
  LocalDownloadTask *entry = nullptr;
  ASSERT_EQ(local_func_get_download_task_info(lib->module, id, &entry), 0);
  EXPECT_EQ(entry->name, "clip0.mp4");
  // After the film, resumed (a touch on its cell), it ends the PC's file whole.
  leave();
  ASSERT_TRUE(h_->wait_until([] { return player_closing_players() == 0; }));
  ASSERT_TRUE(h_->wait_until([&] {
    if (vzm_get_task_info(id, &task) != 0) return false;
    if (task._state == LOCAL_STATE_FAILED || task._state == LOCAL_STATE_PAUSED)
      local_func_resume_download_task(lib->module, id);
    return task._state == LOCAL_STATE_FINISHED;
  })) << task._state
      << " " << task._failure_code;
  EXPECT_STREQ(task._file_name, "clip0.mp4");
  std::ifstream got(download_folder() + task._file_name, std::ios::binary);
  std::ifstream want(www_.path() + "/clip.mp4", std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(want), {});
  ASSERT_FALSE(bytes.empty());
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(got), {}) == bytes);
}

// A download the player could not make ends in the failure message with the single "取消", which
// hands the manager's answer to the player's callback.
TEST_F(PlayerLanSaveTest, ADownloadThatCannotBeMadeShowsTheFailure) {
  struct answer {
    int32_t result = 1, kind = 0;
  } got;
  auto callback = [](void *context, int32_t result, int32_t kind) {
    static_cast<answer *>(context)->result = result;
    static_cast<answer *>(context)->kind = kind;
  };
  player_save_request req{"clip.mp4", 1048576, 0, &got, callback, 102416};
  ASSERT_EQ(save_confirm_for_player(&req), 0);
  ASSERT_NE(save_current_window(), nullptr);
  EXPECT_STREQ(save_current_title(), "添加影片失败");
  EXPECT_STREQ(save_current_text(), "添加影片 \"clip.mp4\" 失败");
  EXPECT_EQ(Harness::find(&save_current_window()->base, {SAVE_BTN_SECOND}), nullptr);
  EXPECT_EQ(got.result, 1);  // nothing heard before the message is answered
  ASSERT_NO_FATAL_FAILURE(tap_message_button(SAVE_BTN_FIRST));  // "取消"
  EXPECT_EQ(got.result, 102416);
  EXPECT_EQ(got.kind, SAVE_CALLER_PLAYER);
  // Without a download and without an answer the request is incomplete.
  req.create_result = 0;
  EXPECT_EQ(save_confirm_for_player(&req), -1);
}

// A web video's save button pauses the film and opens the web-download dialog; "取消" ends the
// request and the film plays on.
TEST_F(PlayerStreamTest, SavingAWebVideoPausesOpensTheDialogAndResumesOnCancel) {
  player_param p{};
  p.type = 10;
  snprintf(p.web.title, sizeof p.web.title, "%s", "网页视频");
  snprintf(p.web.url, sizeof p.web.url, "%s", nginx_.url("/clip.mp4?web=1").c_str());
  snprintf(p.web.extra, sizeof p.web.extra, "%s", "Cookie: sid=10\r\n");
  memcpy(p.web.cid, "0123456789ABCDEF0123456789ABCDEF01234567", sizeof p.web.cid);
  ASSERT_EQ(play(p), 0);
  ASSERT_TRUE(wait_state(VMR_STATE_PLAYING));
  const rect &save = player_get_table()[29];
  show_controls();
  h_->tap(float(save.left + save.right) / 2, float(kBar + (save.top + save.bottom) / 2));
  EXPECT_TRUE(wait_state(VMR_STATE_PAUSED));
  EXPECT_EQ(screen()->dialog_open, 1);
  window *dialog = player_download_web_download_wnd_current();
  ASSERT_NE(dialog, nullptr);
  const SaveInfo *info = static_cast<const SaveInfo *>(get_widget_data(&dialog->base));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->name, "网页视频");
  EXPECT_EQ(info->url, p.web.url);
  EXPECT_STREQ(info->extra, "Cookie: sid=10\r\n");
  EXPECT_EQ(info->caller_kind, SAVE_CALLER_PLAYER);
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "player_web_download.png");
  const rect *t = save_get_table();
  run_for(500);
  h_->tap(float(t[0].left + (t[2].left + t[2].right) / 2),
          float(kBar + t[0].top + (t[2].top + t[2].bottom) / 2));
  EXPECT_EQ(player_download_web_download_wnd_current(), nullptr);
  EXPECT_TRUE(wait_state(VMR_STATE_PLAYING));
  EXPECT_EQ(screen()->dialog_open, 0);
  leave();
}


// ---- Catalogue films --------------------------------------------------------------------------

// Film 4242 of the catalogue stand-in: its episodes and the video ads point at nginx. Part films
// are blue, the advertisement red.
class PlayerVodTest : public PlayerScreenTest {
 protected:
  void SetUp() override {
    PlayerScreenTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(www_.path());
    for (const char *name : {"part.mp4", "ad.mp4"}) {
      const std::string made = film(name);
      ASSERT_FALSE(made.empty()) << name;
      fs::copy_file(made, www_.path() + "/" + name);
    }
    ASSERT_TRUE(nginx_.start(www_.path())) << nginx_.error_log();
    no_ads();
  }
  // The part's address at a level (each its own address, one blue film behind them).
  std::string part_url(int episode, int part, int level) {
    return nginx_.url("/part.mp4?e=" + std::to_string(episode) + ";p=" + std::to_string(part) +
                      ";l=" + std::to_string(level));
  }
  // Two episodes of two parts; levels[e] lists the levels episode e offers; trailertime t.
  void make_film(const std::vector<int> &levels1, const std::vector<int> &levels2, int t = 0,
                 std::function<std::string(int, int, int)> url_of = nullptr) {
    std::string xml =
        "<?xml version='1.0' encoding='utf-8'?><page movie_id='4242'><multi_episodes "
        "total_count='2' return_count='2' total_page='1' current_page='1' start_index='1'>";
    for (int ep = 1; ep <= 2; ++ep) {
      xml += "<episode_info episode_index='" + std::to_string(ep) + "'><episode_title>第" +
             std::to_string(ep) + "集</episode_title><trailertime>" + std::to_string(t) +
             "</trailertime>";
      for (int part = 0; part < 2; ++part) {
        xml += "<part_info part_index='" + std::to_string(part) + "'>";
        for (int level : ep == 1 ? levels1 : levels2) {
          std::string lv = std::to_string(level),
                      url = url_of ? url_of(ep, part, level) : part_url(ep, part, level);
          xml += "<url_play display_level='" + lv + "'>" + url + "</url_play>";
        }
        xml += "</part_info>";
      }
      xml += "</episode_info>";
    }
    xml += "</multi_episodes></page>";
    server_.control("/_fault", "{\"path\": \"/catalogue.test/ep/\", \"body\": \"" + xml + "\"}");
  }
  void ads(const std::string &url, int length) {
    const std::string l = std::to_string(length);
    std::string xml = "<?xml version='1.0' encoding='utf-8'?><ads total_len='" + l +
                      "' play_len='" + l + "'><ad_info index='0' ad_id='900' ad_len='" + l +
                      "'><ad_play_url>" + url + "</ad_play_url><ad_click_tj_url>" + server_.base() +
                      "tj.test/c/900</ad_click_tj_url><ad_other_tj_url>" + server_.base() +
                      "tj.test/o/900</ad_other_tj_url></ad_info></ads>";
    server_.control("/_fault", "{\"path\": \"/AdDispatch\", \"body\": \"" + xml + "\"}");
  }
  void no_ads() { server_.control("/_fault", "{\"path\": \"/AdDispatch\", \"body\": \"<ads/>\"}"); }
  player_param vod_request(int episode = -1) {
    player_param p{};
    p.type = 1;
    p.vod.movie_id = 4242;
    p.vod.episode = episode;
    p.vod.start = 1;
    return p;
  }
  void set_machine_level(int32_t level) {
    void *instance = nullptr;
    ASSERT_EQ(app_module_scheduler_get_player(scheduler(), &instance), 0);
    static_cast<player_screen *>(instance)->machine_level = level;
  }
  // Runs the loop and the virtual clock (100 ms a turn) until the condition holds, 60 s at most.
  template <typename Cond>
  bool wait_running(Cond cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond() && std::chrono::steady_clock::now() < deadline) {
      run_for(100);
      h_->application().run_loop().run_pass(10);
    }
    return cond();
  }
  bool feature_plays() {
    return screen() != nullptr && screen()->ad_state == 0 && state() == VMR_STATE_PLAYING &&
           position() >= 1;
  }
  std::string playing_url() { return screen() != nullptr ? screen()->url : ""; }
  // What the screen is doing, for a failed wait.
  std::string describe() {
    player_screen *s = screen();
    if (s == nullptr) {
      std::string asked;
      for (auto &r : server_.requests()) asked += " " + r.path + "=" + std::to_string(r.status);
      return "no screen, module " + std::to_string(current_module()) + " box " +
             (gp_msg_wnd != nullptr ? app_common_msg_wnd_text() : "") + " asked" + asked;
    }
    return "ad_state " + std::to_string(s->ad_state) + " state " + std::to_string(state()) +
           " position " + std::to_string(position()) + " url " + s->url + " feature " +
           s->feature_url + " episode " + std::to_string(s->episode) + " part " +
           std::to_string(s->part_index) + " level " + std::to_string(s->current_level) + " box " +
           (gp_msg_wnd != nullptr ? app_common_msg_wnd_text() : "");
  }
  history_vod_record vod_history(int episode) {
    history *h = nullptr;
    history_vod_record rec{};
    history_vod_key key{4242, episode};
    app_module_get_history(&h);
    if (history_get_vod_record_36(h, &key, &rec) != 0) rec._movie_id = 0;
    return rec;
  }
  void tap_bar(int x, int y) {
    show_controls();
    run_for(500);  // apart from the last tap
    h_->tap(float(x), float(kBar + 631 + y));
  }
  qvtest::TempDir www_;
  qvtest::NginxServer nginx_;
};

TEST_F(PlayerVodTest, TheAdPlaysForEveryThirdFilmAndNeverBlocksTheFeature) {
  make_film({1, 2, 3}, {1, 2, 3});
  AppSetting *setting = nullptr;
  ASSERT_EQ(app_module_get_setting(&setting), 0);
  setting->play_video_ads_span = 2;
  ads(nginx_.url("/ad.mp4"), 3);

  // Film 1: the red ad with its countdown, then the blue feature.
  ASSERT_EQ(play(vod_request()), 0);
  // (The countdown runs on the virtual clock, which stands still here: an idle pass of the
  // harness's own wait would move it by its waiting time, so a slow start would count down.)
  ASSERT_TRUE(wait_clock_still([&] {
    return screen() != nullptr && screen()->ad_state == 1 && state() == VMR_STATE_PLAYING &&
           position() >= 1;
  })) << describe();
  ASSERT_NE(screen()->ad_countdown, nullptr);
  EXPECT_TRUE(visible(screen()->ad_countdown));
  EXPECT_EQ(screen()->ad_count, 4);  // length + 1
  {
    platform::Image shot = h_->snapshot();
    Harness::save_png(shot, VANTOR_SCREENS, "player_ad.png");
    EXPECT_GT(share(shot, 200, 300, 800, 500, reddish), 0.8);
    // The countdown's window at the top middle.
    EXPECT_LT(share(shot, 440, kBar + 85, 580, kBar + 105, reddish), 0.2);
  }
  ASSERT_TRUE(wait_running([&] { return feature_plays(); })) << describe();
  EXPECT_EQ(screen()->ad_countdown, nullptr);
  EXPECT_EQ(screen()->ad_play_count, 1);
  EXPECT_EQ(playing_url(), part_url(1, 0, 2));
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "player_vod_feature.png");
  EXPECT_GT(share(shot, 200, 300, 800, 500, bluish), 0.8);
  leave();

  // Films 2 and 3: no ad.
  for (int film = 2; film <= 3; ++film) {
    ASSERT_EQ(play(vod_request()), 0);
    ASSERT_TRUE(wait_running([&] { return feature_plays(); })) << film;
    EXPECT_EQ(screen()->ad_play_count, film);
    leave();
  }
  const history_vod_record before = vod_history(1);
  ASSERT_EQ(before._movie_id, 4242);

  // Film 4: the ad again; leaving during it writes no history.
  ASSERT_EQ(play(vod_request()), 0);
  ASSERT_TRUE(wait_running([&] { return screen() != nullptr && screen()->ad_state == 1; }));
  leave();
  const history_vod_record after = vod_history(1);
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

TEST_F(PlayerVodTest, AnAdThatFailsPlaysTheFeatureAndTheNextFilmTriesAgain) {
  make_film({1, 2, 3}, {1, 2, 3});
  AppSetting *setting = nullptr;
  ASSERT_EQ(app_module_get_setting(&setting), 0);
  setting->play_video_ads_span = 2;
  // The ad's file is missing: the feature plays and the counter stays where it was.
  ads(nginx_.url("/missing_ad.mp4"), 3);
  ASSERT_EQ(play(vod_request()), 0);
  ASSERT_TRUE(wait_running([&] { return feature_plays(); })) << describe();
  EXPECT_EQ(screen()->ad_play_count, 0);
  leave();
  ads(nginx_.url("/ad.mp4"), 3);
  ASSERT_EQ(play(vod_request()), 0);
  EXPECT_TRUE(wait_running([&] { return screen() != nullptr && screen()->ad_state == 1; }))
      << describe();
  leave();
}

// The level popup's button b (0 to 2, 40 points apart from y 616): the share of its face's top
// strip (above the name) and of its bar i (0 to 2, at the right) that pass the test.
template <typename Test>
double level_face(const platform::Image &shot, int b, Test test) {
  const int top = kBar + 616 + 40 * b;
  return share(shot, 884 + 8, top + 5, 884 + 40, top + 9, test);
}
template <typename Test>
double level_bar(const platform::Image &shot, int b, int i, Test test) {
  const int top = kBar + 616 + 40 * b;
  return share(shot, 884 + 43 + 5 * i, top + 28, 884 + 46 + 5 * i, top + 32, test);
}
bool grey(uint32_t p) {
  const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return r >= 0x2C && r <= 0x50 && std::abs(r - b) < 0x10 && std::abs(r - g) < 0x10;
}
bool dim(uint32_t p) {
  const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return r >= 0x18 && r < 0x2C && std::abs(r - b) < 0x10 && std::abs(r - g) < 0x10;
}
bool white(uint32_t p) {
  return (p & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && ((p >> 16) & 0xFF) > 200;
}

TEST_F(PlayerVodTest, LevelsFollowTheDeviceTheNoticeShowsOnceAndThePopupStoresTheChoice) {
  make_film({1, 3}, {1, 2, 3});
  // A level-2 device: level 1 of a film with 1 and 3, and the high-definition notice once.
  set_machine_level(2);
  ASSERT_EQ(play(vod_request(1)), 0);
  // The notice comes with the player's first event and goes with the bars of the first load; the
  // wait for the film moves the virtual clock on while the film opens, so it is looked at as soon
  // as it shows.
  ASSERT_TRUE(h_->wait_until([&] { return screen() != nullptr && screen()->high_level_wnd; }))
      << describe();
  {
    // The notice's picture: the blue "HD" mark at its left with white letters, the hint in white
    // right of it on the dark plate.
    platform::Image notice = h_->snapshot();
    Harness::save_png(notice, VANTOR_SCREENS "/pictures", "player_high_definition_notice.png");
    const rect n = player_get_table()[14];
    auto blue = [](uint32_t p) { return (p & 0xFF) > 0xC0 && ((p >> 16) & 0xFF) < 0x60; };
    auto white = [](uint32_t p) {
      return (p & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && ((p >> 16) & 0xFF) > 200;
    };
    EXPECT_GT(share(notice, n.left + 9, kBar + n.top + 10, n.left + 43, kBar + n.top + 30, blue),
              0.4);
    EXPECT_GT(share(notice, n.left + 9, kBar + n.top + 10, n.left + 43, kBar + n.top + 30, white),
              0.1);
    EXPECT_GT(share(notice, n.left + 52, kBar + n.top + 8, n.right - 4, kBar + n.bottom - 8, white),
              0.05);
  }
  ASSERT_TRUE(h_->wait_until([&] { return feature_plays(); })) << describe();
  EXPECT_EQ(screen()->current_level, 1);
  EXPECT_EQ(playing_url(), part_url(1, 0, 1));
  {
    // The level popup of this film at level 1 on a level-2 device: "3_720" and "2_480" show the
    // unavailable face (dim, unlit bars, grey name) and do nothing; "1_320", the level playing,
    // its normal face (grey with one blue bar).
    player_high_level_wnd_destroy(screen());
    tap_bar(914, 88);  // the definition button
    ASSERT_NE(screen()->level_wnd, nullptr);
    run_for(100);
    platform::Image popup = h_->snapshot();
    Harness::save_png(popup, VANTOR_SCREENS "/pictures", "player_level_popup_unavailable.png");
    for (int b = 0; b < 2; ++b) {
      SCOPED_TRACE(b);
      EXPECT_GT(level_face(popup, b, dim), 0.9);
      EXPECT_LT(level_bar(popup, b, 0, bluish), 0.1);
    }
    EXPECT_GT(level_face(popup, 2, grey), 0.9);
    EXPECT_GT(level_bar(popup, 2, 0, bluish), 0.9);
    EXPECT_LT(level_bar(popup, 2, 1, bluish), 0.1);
    h_->tap(914, float(kBar + 616 + 23));  // "3_720", which the device cannot play
    run_for(100);
    EXPECT_EQ(screen()->current_level, 1);
    EXPECT_NE(screen()->level_wnd, nullptr);
    h_->tap(914, float(kBar + 616 + 100));  // the current level closes the popup
    EXPECT_EQ(screen()->level_wnd, nullptr);
  }
  leave();
  ASSERT_EQ(play(vod_request(1)), 0);
  ASSERT_TRUE(h_->wait_until([&] { return feature_plays(); })) << describe();
  EXPECT_EQ(screen()->high_level_wnd, nullptr);
  leave();

  // A level-3 device on episode 2: the film's history holds level 1, which plays; the popup's
  // first button moves to 3 at the same second and keeps {1, 3}.
  set_machine_level(3);
  ASSERT_EQ(play(vod_request(2)), 0);
  ASSERT_TRUE(h_->wait_until([&] { return feature_plays() && position() >= 2; }));
  EXPECT_EQ(screen()->current_level, 1);
  EXPECT_EQ(playing_url(), part_url(2, 0, 1));
  player_high_level_wnd_destroy(screen());
  tap_bar(914, 88);  // the definition button
  ASSERT_NE(screen()->level_wnd, nullptr);
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "player_level_popup.png");
  Harness::save_png(shot, VANTOR_SCREENS "/pictures", "player_level_popup.png");
  // Every level available: three normal faces, each with as many blue bars as its level.
  for (int b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    const int level = b == 0 ? 3 : b == 1 ? 2 : 1;
    EXPECT_GT(level_face(shot, b, grey), 0.9);
    for (int bar = 0; bar < 3; ++bar)
      EXPECT_EQ(level_bar(shot, b, bar, bluish) > 0.9, bar < level) << bar;
  }
  // Held, button 1 shows its pressed face: blue with white bars.
  h_->touch(platform::EventType::kTouchBegan, 914, float(kBar + 616 + 23));
  run_for(50);
  platform::Image held = h_->snapshot();
  Harness::save_png(held, VANTOR_SCREENS "/pictures", "player_level_popup_pressed.png");
  EXPECT_GT(level_face(held, 0, bluish), 0.9);
  EXPECT_GT(level_bar(held, 0, 2, white), 0.9);
  EXPECT_GT(level_face(held, 1, grey), 0.9);  // the others stay as they were
  const int32_t at = position();
  h_->touch(platform::EventType::kTouchEnded, 914, float(kBar + 616 + 23));  // "3_720"
  EXPECT_EQ(screen()->current_level, 3);
  EXPECT_EQ(screen()->level_wnd, nullptr);
  EXPECT_NEAR(screen()->resume_position, at, 1);
  ASSERT_TRUE(
      h_->wait_until([&] { return feature_plays() && playing_url() == part_url(2, 0, 3); }));
  EXPECT_GE(position(), at);
  int32_t stored = 0;
  EXPECT_EQ(player_config_get_video_level(&stored, 0), 0);
  EXPECT_EQ(stored, 3);
  auto changes = stats_of(8);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), (std::vector<int32_t>{1, 4242, 2, 3}));
  leave();
}

TEST_F(PlayerVodTest, JumpWindowNextAcrossEpisodesHistoryAndTheEndPage) {
  make_film({2}, {2}, 20);
  ASSERT_EQ(play(vod_request()), 0);
  ASSERT_TRUE(h_->wait_until([&] { return feature_plays(); })) << describe();
  // The jump window over the track offers to skip the opening (20 s); it shows with the controls.
  // A tap on the film first: the user has handled the controls, so the first load's 4-second hide
  // (started again by each start of playing, as after a rebuffering) cannot take them away.
  player_playwnd_on_click_event(screen());
  show_controls();
  run_for(1100);
  ASSERT_NE(screen()->jump_wnd, nullptr) << describe();
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "player_jump.png");
  rect r{};
  get_widget_rect(&screen()->jump_wnd->base, &r);
  {
    // The bubble: a dark face with the white "跳过片头" and its tip pointing down at the track;
    // blue under the finger.
    auto white = [](uint32_t p) {
      return (p & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && ((p >> 16) & 0xFF) > 200;
    };
    auto blue = [](uint32_t p) { return (p & 0xFF) > 0xB0 && ((p >> 16) & 0xFF) < 0x60; };
    const int32_t cx = (r.left + r.right) / 2, top = r.top;  // surface points already
    EXPECT_GT(share(shot, r.left + 36, top + 8, r.right - 4, top + 40, white), 0.02);
    EXPECT_EQ(share(shot, r.left + 4, top + 4, r.right - 4, top + 8, blue), 0.0);
    const float fx = float(cx), fy = float(top + 24);
    h_->touch(platform::EventType::kTouchBegan, fx, fy);
    platform::Image down = h_->snapshot();
    Harness::save_png(down, VANTOR_SCREENS "/pictures", "player_jump_pressed.png");
    EXPECT_GT(share(down, r.left + 4, top + 4, r.right - 4, top + 8, blue), 0.8);
    EXPECT_GT(share(down, cx - 2, top + 50, cx + 2, top + 54, blue), 0.5) << "the tip";
    h_->touch(platform::EventType::kTouchEnded, fx, fy);
  }
  EXPECT_EQ(screen()->skip_opening, 1);
  EXPECT_EQ(screen()->jump_wnd, nullptr);
  ASSERT_TRUE(h_->wait_until([&] { return position() >= 20; }));
  auto skips = stats_of(7);
  ASSERT_FALSE(skips.empty());
  EXPECT_EQ(skips.back(), (std::vector<int32_t>{1, 4242, 1, 20}));

  // Next: part 2 of episode 1, then episode 2.
  // The screen takes the new part's index at once, and the part playing goes on until the
  // advertisement's answer for the new one is in: the wait is for the new part's own picture.
  tap_bar(601, 88);
  ASSERT_TRUE(h_->wait_until([&] { return feature_plays() && playing_url() == part_url(1, 1, 2); }))
      << describe();
  EXPECT_EQ(screen()->part_index, 1);
  tap_bar(601, 88);
  ASSERT_TRUE(h_->wait_until([&] { return feature_plays() && playing_url() == part_url(2, 0, 2); }))
      << describe();
  EXPECT_EQ(screen()->episode, 2);
  EXPECT_EQ(screen()->part_index, 0);
  // The skip chosen before: the new episode's first part starts past its opening.
  EXPECT_GE(position(), 20);

  // Leaving writes the history; the next play of the episode starts there.
  ASSERT_TRUE(h_->wait_until([&] { return position() >= 21; }));
  leave();
  history_vod_record rec = vod_history(2);
  ASSERT_EQ(rec._movie_id, 4242);
  EXPECT_EQ(rec._part, 0);
  EXPECT_GE(rec._position, 21);
  EXPECT_EQ(rec._skip_opening, 1);
  // The screen starts its first load once the episode detail and the advertisement's answer are
  // in: until then it is no current screen. A slow answer (as on a loaded machine) is waited for.
  server_.control("/_fault",
                  "{\"path\": \"/AdDispatch\", \"body\": \"<ads/>\", \"delay\": 1, \"count\": 1}");
  ASSERT_EQ(play(vod_request(2)), 0);
  ASSERT_TRUE(h_->wait_until([&] { return feature_plays(); })) << describe();
  EXPECT_EQ(screen()->resume_position, rec._position);

  // The last part of the last episode ends on the end page.
  tap_bar(601, 88);
  ASSERT_TRUE(h_->wait_until([&] { return feature_plays() && playing_url() == part_url(2, 1, 2); }))
      << describe();
  EXPECT_EQ(screen()->right_enabled, 0);
  screen()->has_seeked = 0;
  ASSERT_EQ(player_vmr_send_cmd(screen(), VMR_CMD_SEEK, 58), 0) << describe();
  EXPECT_TRUE(h_->wait_until([&] {
    return screen() != nullptr && player_endpage_wnd_is_show(screen()) != 0;
  })) << describe();
  leave();
}

TEST_F(PlayerVodTest, TheSaveButtonPausesHandsTheFilmToTheSaveFlowAndResumes) {
  make_film({2}, {2});
  ASSERT_EQ(play(vod_request()), 0);
  ASSERT_TRUE(h_->wait_until([&] { return feature_plays(); })) << describe();
  ASSERT_EQ(screen()->save_allowed, 1);  // the catalogue's can_be_downloaded
  show_controls();
  run_for(500);
  // The head bar's save button: blue with "保存", a darker blue while held.
  auto blue_at = [&](const platform::Image &shot, int lo, int hi) {
    return share(shot, 924 + 8, kBar + 7 + 8, 924 + 20, kBar + 7 + 14, [=](uint32_t p) {
      const int b = p & 0xFF;
      return b >= lo && b <= hi && ((p >> 16) & 0xFF) < 0x50;
    });
  };
  EXPECT_GT(blue_at(h_->snapshot(), 0xC8, 0xFF), 0.9);
  h_->touch(platform::EventType::kTouchBegan, 974, kBar + 27);
  run_for(50);
  platform::Image held = h_->snapshot();
  Harness::save_png(held, VANTOR_SCREENS "/pictures", "player_save_pressed.png");
  EXPECT_GT(blue_at(held, 0x80, 0xC0), 0.9);
  h_->touch(platform::EventType::kTouchEnded, 974, kBar + 27);
  EXPECT_TRUE(wait_state(VMR_STATE_PAUSED));
  EXPECT_EQ(screen()->dialog_open, 1);
  ASSERT_TRUE(h_->wait_until([] { return save_current_window() != nullptr; })) << describe();
  // "取消" of the save flow's dialog: the film plays on.
  const rect *t = save_get_table();
  run_for(500);
  h_->tap(float(t[0].left + (t[2].left + t[2].right) / 2),
          float(kBar + t[0].top + (t[2].top + t[2].bottom) / 2));
  EXPECT_TRUE(h_->wait_until([] { return save_current_window() == nullptr; }));
  EXPECT_TRUE(wait_state(VMR_STATE_PLAYING));
  EXPECT_EQ(screen()->dialog_open, 0);
  // The film in the library, paused: within a second the button shows its paused face (an
  // orange edge and pause mark, "已暂停").
  const char *urls[] = {"http://127.0.0.1:9/film.mp4"};
  ASSERT_EQ(local_add_download_task(local_get_handle(), "影片", screen()->movie_id,
                                    screen()->episode, urls, 1),
            0);
  // Waiting or running: the downloading face (a blue edge) with the percent at its left.
  show_controls();
  run_for(1100);
  platform::Image ing = h_->snapshot();
  Harness::save_png(ing, VANTOR_SCREENS "/pictures", "player_save_downloading.png");
  EXPECT_GT(share(ing, 924 + 4, kBar + 7 + 3, 924 + 96, kBar + 7 + 4,
                  [](uint32_t p) { return (p & 0xFF) > 0xC0 && ((p >> 16) & 0xFF) < 0x60; }),
            0.7);
  EXPECT_GT(share(ing, 924 + 16, kBar + 7 + 12, 924 + 40, kBar + 7 + 28,
                  [](uint32_t p) {
                    return (p & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && ((p >> 16) & 0xFF) > 200;
                  }),
            0.05);  // "0%"
  local_pause_all_download_task(local_get_handle());
  run_for(1100);
  platform::Image paused = h_->snapshot();
  Harness::save_png(paused, VANTOR_SCREENS "/pictures", "player_save_paused.png");
  auto orange = [](uint32_t p) {
    return ((p >> 16) & 0xFF) > 0xD0 && ((p >> 8) & 0xFF) > 0x60 && ((p >> 8) & 0xFF) < 0xB0 &&
           (p & 0xFF) < 0x60;
  };
  EXPECT_GT(share(paused, 924 + 16, kBar + 7 + 13, 924 + 28, kBar + 7 + 27, orange), 0.3);
  EXPECT_LT(blue_at(paused, 0x80, 0xFF), 0.1);
  leave();
}

// The save button held while the film pauses, plays again and the button's face refreshes still
// opens the save flow when lifted.
TEST_F(PlayerVodTest, TheSaveButtonHeldWhileTheScreenRefreshesOpensTheSaveFlow) {
  make_film({2}, {2});
  ASSERT_EQ(play(vod_request()), 0);
  ASSERT_TRUE(h_->wait_until([&] { return feature_plays(); })) << describe();
  ASSERT_EQ(screen()->save_allowed, 1);
  ASSERT_NO_FATAL_FAILURE(held_tap(974, kBar + 27));
  EXPECT_TRUE(wait_state(VMR_STATE_PAUSED)) << describe();
  EXPECT_EQ(screen()->dialog_open, 1) << describe();
  EXPECT_TRUE(h_->wait_until([] { return save_current_window() != nullptr; })) << describe();
}

// A film asked for while the last one still shows its advertisement (its leave not yet taken):
// the new film asks for its ads and plays them, and it is the screen shown.
TEST_F(PlayerVodTest, AFilmAskedForDuringTheLastOnesAdAsksForItsOwnAds) {
  make_film({2}, {2});
  AppSetting *setting = nullptr;
  ASSERT_EQ(app_module_get_setting(&setting), 0);
  setting->play_video_ads_span = 0;  // every film has the ad
  ads(nginx_.url("/ad.mp4"), 3);
  ASSERT_EQ(play(vod_request(1)), 0);
  ASSERT_TRUE(wait_running([&] { return screen() != nullptr && screen()->ad_state == 1; }))
      << describe();
  ASSERT_EQ(current_module(), APP_MODULE_PLAYER);
  const size_t asked = server_.requests_to("/AdDispatch").size();
  ASSERT_EQ(play(vod_request(2)), 0);
  ASSERT_TRUE(wait_running([&] {
    return screen() != nullptr && screen()->episode == 2 && screen()->ad_state == 1;
  })) << describe();
  EXPECT_GT(server_.requests_to("/AdDispatch").size(), asked);
  EXPECT_EQ(current_module(), APP_MODULE_PLAYER);
  ASSERT_TRUE(wait_running([&] { return feature_plays(); })) << describe();
  EXPECT_EQ(playing_url(), part_url(2, 0, 2));
  leave();
  EXPECT_EQ(current_module(), APP_MODULE_MAIN);
}

// The next part is preloaded once the part playing is fully downloaded, and the preload stops
// past 50 MiB: a 200 MiB second part, sent slowly by nginx, is left unfinished. Past the limit
// its last 150 MiB take half a minute or more over the task's few connections, far longer than a
// loaded machine needs to run the timer that stops it.
TEST_F(PlayerVodTest, TheNextPartPreloadStopsPastFiftyMebibytes) {
  const uint64_t kBig = 200ull * 1024 * 1024, kLimit = 50ull * 1024 * 1024;
  {
    std::ofstream big(www_.path() + "/big.mp4", std::ios::binary);
    std::string block(1 << 20, '\x5A');
    for (uint64_t done = 0; done < kBig; done += block.size()) big << block;
  }
  // 1 MiB a second on each connection.
  const std::string big_url = nginx_.url("/rate/1048576/big.mp4");
  make_film({2}, {2}, 0, [&](int ep, int part, int level) {
    return ep == 1 && part == 1 ? big_url : part_url(ep, part, level);
  });
  ASSERT_EQ(play(vod_request(1)), 0);
  ASSERT_TRUE(wait_running([&] { return feature_plays(); })) << describe();
  // The refresh timer finds the part downloaded and starts the next part's streaming task.
  ASSERT_TRUE(wait_running([&] { return screen()->preload_task_id != 0; })) << describe();
  const uint32_t task = screen()->preload_task_id;
  const char *url = vzm_get_task_url(task);
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(std::string(url), big_url);
  // Timer 7 runs every 20 s of the virtual clock. The clock creeps while the task is below
  // 50 MiB; once past, 20 s go at once, so the timer's next run comes at the first pass, long
  // before the part's last 10 MiB arrive, however slowly a loaded machine runs the loop.
  vzm_task_info info{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < deadline && vzm_get_task_info(task, &info) == 0 &&
         info._state == 1) {
    if (uint64_t{info._downloaded} > kLimit) {
      run_for(20000, 20000);
    } else {
      run_for(200);
    }
    h_->application().run_loop().run_pass(20);
  }
  ASSERT_EQ(vzm_get_task_info(task, &info), 0);
  EXPECT_EQ(screen()->part_index, 0);  // not stopped by a load of the next part
  EXPECT_NE(info._state, 1u);          // no longer running
  EXPECT_NE(info._state, 3u);          // and not finished
  const uint64_t stopped_at = info._downloaded;
  EXPECT_GT(stopped_at, kLimit);
  EXPECT_LT(stopped_at, kBig);
  // It stays stopped.
  auto later = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < later) h_->application().run_loop().run_pass(20);
  ASSERT_EQ(vzm_get_task_info(task, &info), 0);
  EXPECT_LT(uint64_t{info._downloaded}, kBig);
  EXPECT_NE(info._state, 3u);
  leave();
}

// A short next part finishes its preload before the player reaches it: the streaming task's
// cache is whole on disk and closed. Going to that part plays it from the cache.
TEST_F(PlayerVodTest, ANextPartWhosePreloadFinishedPlays) {
  make_film({2}, {2});
  ASSERT_EQ(play(vod_request(1)), 0);
  ASSERT_TRUE(wait_running([&] { return feature_plays(); })) << describe();
  ASSERT_TRUE(wait_running([&] { return screen()->preload_task_id != 0; })) << describe();
  const uint32_t task = screen()->preload_task_id;
  // The download runs on its own: the loop turns without moving the film's clock on, so the
  // first part is still playing when the preload is done.
  vzm_task_info info{};
  ASSERT_TRUE(h_->wait_until([&] {
    return vzm_get_task_info(task, &info) == 0 && info._state == DT_TASK_STATE_FINISHED;
  })) << info._state;
  const uint64_t size = info._file_size;
  EXPECT_GT(size, 0u);
  ASSERT_EQ(screen()->part_index, 0) << describe();
  const size_t requests = nginx_.access_log().size();
  tap_bar(601, 88);
  ASSERT_TRUE(
      wait_running([&] { return feature_plays() && playing_url() == part_url(1, 1, 2); }))
      << describe();
  EXPECT_EQ(screen()->part_index, 1);
  // The part came from the cache: nginx sent it no more than once.
  EXPECT_EQ(nginx_.access_log().substr(requests).find("e=1;p=1;l=2"), std::string::npos)
      << nginx_.access_log().substr(requests);
  ASSERT_EQ(vzm_get_task_info(task, &info), 0);
  EXPECT_EQ(uint64_t{info._file_size}, size);
  leave();
}

}  // namespace player_screen_test
}  // namespace
