// The LAN video library's windows in the whole client, headless, against a PC played by nginx on
// 127.0.0.1: module 5 opened as the main window's LAN button does, the PC's cell found by the
// sweep, its password typed into the connect window, its file list shown, a file played through
// the player screen and downloaded; screens checked by regions of snapshots after injected taps.
#include "video_lib_wnd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app.h"
#include "app_harness.h"
#include "app_main_wnd.h"
#include "catalogue_server.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "lan_pc_nginx.h"
#include "local_library.h"
#include "media_clips.h"
#include "msg_wnd.h"
#include "picture_files.h"
#include "platform/reachability.h"
#include "player.h"
#include "resourcemanager/resource_manager.h"
#include "shell/app_module_scheduler.h"
#include "temp_dir.h"
#include "video_lib.h"
#include "vmr_player.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_task_manager.h"
#include "widget/edit.h"
#include "window/window.h"

namespace {
namespace video_lib_wnd_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

const int32_t kBar = 20;  // windows sit below the status bar
constexpr char kPeer[] = "PEER0123456789ABCDEF";
constexpr char kPassword[] = "p@ss/w%rd#1?";

std::string g_server;
void set_servers(void) {
  for (const char *key : {"server.service", "server.catalogue"})
    vzm_settings_set_str_item(key, g_server.c_str());
}
void fresh_process(void) {
  set_vz_version_text("1.8.0.0");
  ivz_set_engine(nullptr);
  qv_uninit_network();
  player_reset_run_state();
}

template <typename Test>
double share(const platform::Image &shot, int x0, int y0, int x1, int y1, Test test) {
  int n = 0, hit = 0;
  for (int y = y0; y < y1; y += 2)
    for (int x = x0; x < x1; x += 2, ++n) hit += test(shot.at(x, y)) ? 1 : 0;
  return n != 0 ? double(hit) / n : 0.0;
}
auto colour_is(uint32_t c) {
  return [c](uint32_t p) { return (p & 0xFFFFFFu) == (c & 0xFFFFFFu); };
}
// Within a few steps of the colour in each channel (pictures blended by their alpha round).
auto colour_near(uint32_t c) {
  return [c](uint32_t p) {
    for (int shift : {0, 8, 16})
      if (std::abs(int((p >> shift) & 0xFF) - int((c >> shift) & 0xFF)) > 3) return false;
    return true;
  };
}
// A neutral grey between the two levels (the poster placeholder's gradient).
auto grey_between(int low, int high) {
  return [low, high](uint32_t p) {
    int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return std::abs(r - g) <= 4 && std::abs(g - b) <= 4 && r >= low && r <= high;
  };
}
bool reddish(uint32_t p) {
  return ((p >> 16) & 0xFF) > 150 && ((p >> 8) & 0xFF) < 110 && (p & 0xFF) < 110;
}

class VideoLibWndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ALSOFT_DRIVERS", "null", 1);
    root_ = dir_.path() + "/pc";
    fs::create_directories(root_);
    const std::string clip = qvtest::clip("h264_aac.mp4");
    if (!clip.empty()) fs::copy_file(clip, root_ + "/v0.mp4");
    ASSERT_TRUE(pc_.start(
        root_, std::string("&OFFICE-PC;file_num=150;peer_id=") + kPeer + ";password=1", kPassword))
        << pc_.error_log();
    std::ofstream(root_ + "/filelist.xml") << list();
    video_lib_set_search_target(0x7F000001, 0x7F000001, pc_.port(), pc_.port());
    ASSERT_TRUE(server_.start(dir_.path()));
    g_server = server_.base();
    app_set_manager_started_hook(set_servers);
    h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
    h_->set_before_start(fresh_process);
    ASSERT_TRUE(h_->start());
  }
  void TearDown() override {
    platform::reachability_set_status_source(nullptr);  // a test's source is gone with it
    set_disk_space_for_test(-1, -1);
    if (h_ != nullptr) {
      if (current_module() == APP_MODULE_PLAYER)
        app_module_scheduler_close(scheduler(), APP_MODULE_PLAYER, 0, 0);
      EXPECT_TRUE(h_->wait_until([] { return player_closing_players() == 0; }));
      // A sweep may still run: the client's end stops it and releases module 5 itself.
      h_->idle();
    }
    h_.reset();
    // Nothing of module 5 outlives its client.
    EXPECT_EQ(video_lib_get_instance(), nullptr);
    app_set_manager_started_hook(nullptr);
    video_lib_set_search_target(0, 0, 1562, 1564);
    server_.stop();
    pc_.stop();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(pc_.port()); }
  // Three files: v0.mp4 (a real film, listed at 1.5 MB unless its size is given), v1.mp4
  // (1.5 GB) and one whose name is 249 bytes long.
  std::string list(uint64_t v0_size = 1572864) const {
    std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?><filelist><total>3</total>";
    const std::string names[] = {"v0.mp4", "v1.mp4", std::string(245, 'n') + ".mp4"};
    const uint64_t sizes[] = {v0_size, 1610612736ull, 5000};
    for (int i = 0; i < 3; ++i) {
      char cid[41];
      snprintf(cid, sizeof cid, "%040X", i + 1);
      doc += "<file><name>" + names[i] + "</name><cid>" + cid + "</cid><gcid>" + cid +
             "</gcid><size>" + std::to_string(sizes[i]) + "</size><url>" + base() + "/v" +
             std::to_string(i) + ".mp4</url><pic>" + base() + "/p" + std::to_string(i) +
             ".jpg</pic></file>";
    }
    return doc + "</filelist>";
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
  player_screen *player_instance() {
    void *instance = nullptr;
    if (app_module_scheduler_get_player(scheduler(), &instance) != 0) return nullptr;
    return static_cast<player_screen *>(instance);
  }
  static widget *child(window *w, int32_t id) {
    return w != nullptr ? get_sub_widget_by_id(&w->base, id) : nullptr;
  }
  static widget *host_cell() {
    widget *list = child(video_lib_host_window(), VIDEO_LIB_HOST_LIST_ID);
    return list != nullptr ? get_sub_widget_by_id(list, VIDEO_LIB_HOST_CELL_ID) : nullptr;
  }
  // Taps the middle of a widget of a window laid out from the screen's top left.
  void tap(window *w, int32_t id, int32_t dx = 0, int32_t dy = 0) {
    widget *target = child(w, id);
    ASSERT_NE(target, nullptr) << id;
    rect r{};
    get_widget_screen_rect(target, &r);
    h_->run_for(1000);  // taps 1 s apart: two quick taps in one place make a double tap
    h_->tap(float((r.left + r.right) / 2 + dx), float((r.top + r.bottom) / 2 + dy));
  }
  void tap_rect(const rect &r) {
    h_->run_for(1000);
    h_->tap(float((r.left + r.right) / 2), float(kBar + (r.top + r.bottom) / 2));
  }
  void type_password(const char *text) {
    widget *edit = child(video_lib_panel_window(), VIDEO_LIB_PANEL_EDIT_ID);
    ASSERT_NE(edit, nullptr);
    edit_set_content(edit, text);
  }

  // The LAN button's click, the sweep, and the locked PC's cell; its password typed in.
  void open_list() {
    ASSERT_EQ(app_main_video_btn_click(), 0);
    ASSERT_NE(video_lib_host_window(), nullptr);
    ASSERT_TRUE(h_->wait_until([] { return host_cell() != nullptr; }));
    rect cell{67, 95, 229, 245};  // the host list {52, 85} + the first cell {15, 10}
    tap_rect(cell);
    ASSERT_NE(video_lib_panel_window(), nullptr);
    type_password(kPassword);
    tap(video_lib_panel_window(), VIDEO_LIB_PANEL_OK_ID);
    ASSERT_TRUE(h_->wait_until([] {
      video_lib *lib = video_lib_get_instance();
      return video_lib_filelist_window() != nullptr && lib->filelist_loaded != 0;
    }));
  }

  qvtest::TempDir dir_;
  lantest::LanPcNginx pc_;
  cattest::CatalogueServer server_;
  std::unique_ptr<Harness> h_;
  std::string root_;
};

TEST_F(VideoLibWndTest, LanButtonFindsTheLockedPcAndTheConnectWindowChecksItsPassword) {
  ASSERT_EQ(app_main_video_btn_click(), 0);
  EXPECT_EQ(current_module(), APP_MODULE_VIDEO_LIB);
  ASSERT_NE(video_lib_host_window(), nullptr);
  ASSERT_TRUE(h_->wait_until([] {
    video_lib *lib = video_lib_get_instance();
    return host_cell() != nullptr && !lib->sweep_flag;
  }));
  video_lib *lib = video_lib_get_instance();
  EXPECT_EQ(lib->found_count, 1);
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "video_lib_hosts.png");
  // The window's grey, the locked PC's picture (its screen in the locked grey, a white lock in
  // the middle), the badge (150 files read 99) and "未连接" in red.
  const int x = 67, y = kBar + 95;
  // (The foot's right part holds the tail: its picture, line and buttons.)
  EXPECT_GT(share(shot, 0, kBar + 660, 390, 766, colour_is(VIDEO_LIB_HOST_BG)), 0.95);
  EXPECT_GT(share(shot, x + 32, y + 16, x + 130, y + 78, colour_near(VIDEO_LIB_PC_LOCKED)), 0.8);
  EXPECT_GT(share(shot, x + 72, y + 36, x + 90, y + 60, colour_near(0xFFFFFFFFu)), 0.3);
  EXPECT_GT(share(shot, x + 110, y, x + 142, y + 32, colour_near(VIDEO_LIB_BADGE)), 0.35);
  EXPECT_GT(share(shot, x + 56, y + 134, x + 110, y + 150, reddish), 0.02);
  // The refresh button {886, 15, 922, 50} reads "刷新" whole: white strokes in its outer thirds,
  // where a single centred character leaves none.
  auto white = [](uint32_t p) { return (p & 0xFF) > 200 && (p >> 8 & 0xFF) > 200; };
  EXPECT_GT(share(shot, 887, kBar + 22, 897, kBar + 43, white), 0.02);
  EXPECT_GT(share(shot, 911, kBar + 22, 921, kBar + 43, white), 0.02);

  // The tap opens the connect window without a notice; an empty password is refused there.
  tap_rect(rect{67, 95, 229, 245});
  ASSERT_NE(video_lib_panel_window(), nullptr);
  EXPECT_STREQ(video_lib_panel_notice(), "");
  tap(video_lib_panel_window(), VIDEO_LIB_PANEL_OK_ID);
  EXPECT_STREQ(video_lib_panel_notice(), "密码不能为空");
  shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "video_lib_connect.png");
  EXPECT_GT(share(shot, 223 + 60, kBar + 175 + 216, 223 + 300, kBar + 175 + 238, reddish), 0.01);

  // A wrong password: the PC refuses, the window comes back with "密码错误".
  // (The answer may already be back when the tap returns: the window is then open again.)
  type_password("wrong");
  tap(video_lib_panel_window(), VIDEO_LIB_PANEL_OK_ID);
  ASSERT_TRUE(h_->wait_until([] {
    return video_lib_panel_window() != nullptr && strcmp(video_lib_panel_notice(), "密码错误") == 0;
  }));

  // The right one opens the file list and is remembered.
  type_password(kPassword);
  tap(video_lib_panel_window(), VIDEO_LIB_PANEL_OK_ID);
  ASSERT_TRUE(h_->wait_until(
      [&] { return video_lib_filelist_window() != nullptr && lib->filelist_loaded != 0; }));
  EXPECT_EQ(video_lib_host_window(), nullptr);
  EXPECT_EQ(lib->passwords.size(), 1u);
}

TEST_F(VideoLibWndTest, FileListCellsPlayThroughThePlayerAndDownloadIntoTheLibrary) {
  if (qvtest::clip("h264_aac.mp4").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  // v0.mp4's poster is a red picture on the PC; the others have none.
  const qvtest::Bytes red = qvtest::jpeg_file(160, 120, JCS_RGB, 3, {230, 20, 20});
  std::ofstream(root_ + "/p0.jpg", std::ios::binary)
      .write(reinterpret_cast<const char *>(red.data()), std::streamsize(red.size()));
  open_list();
  window *list = video_lib_filelist_window();
  // The poster arrives in "QZVideo/" and the next 2 s tick puts it into its cell.
  video_lib *shown = video_lib_get_instance();
  const std::string poster =
      video_lib_folder_qzvideo() + shown->remembered_pc->files[0]->poster_name;
  ASSERT_TRUE(
      h_->wait_until([&] { return fs::exists(poster) && fs::file_size(poster) == red.size(); }));
  h_->run_for(2000);
  widget *files = child(list, VIDEO_LIB_FILELIST_LIST_ID);
  ASSERT_NE(files, nullptr);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(get_sub_widget_by_id(files, VIDEO_LIB_FILE_CELL_ID + i), nullptr);
  EXPECT_EQ(get_sub_widget_by_id(files, VIDEO_LIB_FILE_CELL_ID + 3), nullptr);
  EXPECT_TRUE(is_widget_enable(child(list, VIDEO_LIB_FILELIST_REFRESH_ID)));
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "video_lib_filelist.png");
  // Three cells in a row from {20, 98}: their poster areas, and the grey beyond them.
  const int y = kBar + 68 + 30;
  for (int i = 0; i < 3; ++i) {
    int x = 20 + i * 140;
    if (i == 0)
      EXPECT_GT(share(shot, x + 20, y + 6, x + 110, y + 75, reddish), 0.9);
    else
      EXPECT_GT(share(shot, x + 20, y + 6, x + 110, y + 75, grey_between(0x80, 0xD0)), 0.95);
  }
  EXPECT_GT(share(shot, 20 + 3 * 140, y, 1000, y + 125, colour_is(VIDEO_LIB_FILELIST_BG)), 0.95);

  // A 249-byte name: "文件名过长", no task.
  tap(list, VIDEO_LIB_FILELIST_LIST_ID, 0, 0);  // the body's middle: no cell, nothing opens
  EXPECT_EQ(video_lib_dialog_window(), nullptr);
  tap_rect(rect{20 + 2 * 140 + 12, 68 + 30, 20 + 2 * 140 + 120, 68 + 30 + 83});
  ASSERT_NE(video_lib_dialog_window(), nullptr);
  tap(video_lib_dialog_window(), VIDEO_LIB_DIALOG_DOWNLOAD_ID);
  ASSERT_NE(video_lib_dialog_window(), nullptr);
  EXPECT_STREQ(video_lib_dialog_text(), "文件名过长");
  tap(video_lib_dialog_window(), VIDEO_LIB_DIALOG_CLOSE_ID);
  EXPECT_EQ(video_lib_dialog_window(), nullptr);

  // "下载" on v1.mp4 makes a LAN task; the cell then reads "任务已创建". On a 40 GB disk with
  // 10 GB free the operation window's bar is three quarters used space, then the file's 1.5 GB,
  // then the rest of the free space.
  set_disk_space_for_test(10ll << 30, 40ll << 30);
  tap_rect(rect{20 + 140 + 12, 68 + 30, 20 + 140 + 120, 68 + 30 + 83});
  ASSERT_NE(video_lib_dialog_window(), nullptr);
  EXPECT_NE(std::string(video_lib_dialog_text()).find("v1.mp4"), std::string::npos);
  {
    platform::Image dialog = h_->snapshot();
    Harness::save_png(dialog, VANTOR_SCREENS, "video_lib_operation.png");
    const int x0 = 206 + 70, x1 = 206 + 540, y0 = 221 + 150 + kBar + 2, y1 = y0 + 12;
    EXPECT_NEAR(share(dialog, x0, y0, x1, y1, colour_near(VIDEO_LIB_BAR_USED)), 0.75, 0.03);
    EXPECT_NEAR(share(dialog, x0, y0, x1, y1, colour_near(VIDEO_LIB_BAR_FILE)), 0.0375, 0.02);
    EXPECT_NEAR(share(dialog, x0, y0, x1, y1, colour_near(VIDEO_LIB_BAR_FREE)), 0.2125, 0.03);
  }
  tap(video_lib_dialog_window(), VIDEO_LIB_DIALOG_DOWNLOAD_ID);
  EXPECT_STREQ(video_lib_dialog_text(), "任务创建成功");
  set_disk_space_for_test(-1, -1);
  video_lib *lib = video_lib_get_instance();
  ASSERT_NE(lib->remembered_pc, nullptr);
  const uint32_t task = lib->remembered_pc->files[1]->task_id;
  EXPECT_NE(task, 0u);
  // The task is in the local library's list as a LAN entry.
  local_handle *local = local_get_handle();
  ASSERT_NE(local, nullptr);
  int listed = 0;
  for (const LocalEntry *e : local->module->entries)
    listed += e->kind == LOCAL_KIND_VIDEO_LIB && e->download != nullptr &&
              e->download->local_task_id == task;
  EXPECT_EQ(listed, 1);
  tap(video_lib_dialog_window(), VIDEO_LIB_DIALOG_CLOSE_ID);
  tap_rect(rect{20 + 140 + 12, 68 + 30, 20 + 140 + 120, 68 + 30 + 83});
  EXPECT_EQ(std::string(video_lib_dialog_text()).rfind("已下载  v1.mp4", 0), 0u);
  EXPECT_FALSE(is_widget_enable(child(video_lib_dialog_window(), VIDEO_LIB_DIALOG_DOWNLOAD_ID)));
  tap(video_lib_dialog_window(), VIDEO_LIB_DIALOG_CLOSE_ID);

  // "在线播放" on v0.mp4: the player screen plays it from the PC with the password.
  tap_rect(rect{20 + 12, 68 + 30, 20 + 120, 68 + 30 + 83});
  ASSERT_NE(video_lib_dialog_window(), nullptr);
  tap(video_lib_dialog_window(), VIDEO_LIB_DIALOG_PLAY_ID);
  EXPECT_EQ(current_module(), APP_MODULE_PLAYER);
  EXPECT_EQ(video_lib_filelist_window(), nullptr);
  player_screen *screen = player_instance();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->type, 7);
  EXPECT_EQ(std::string(screen->url).find("http://ipadlumbra:"), 0u);
  ASSERT_TRUE(h_->wait_until(
      [&] { return pc_.access_log().find("ipadlumbra GET /v0.mp4") != std::string::npos; }));
  // Leaving the player comes back to the PC's file list.
  ASSERT_EQ(app_module_scheduler_close(scheduler(), APP_MODULE_PLAYER, 0, 0), 0);
  EXPECT_EQ(current_module(), APP_MODULE_VIDEO_LIB);
  ASSERT_TRUE(h_->wait_until(
      [&] { return video_lib_filelist_window() != nullptr && lib->filelist_loaded != 0; }));
}

// A film saved from the PC's list plays from the saved file, with the PC switched off: no buffer
// bar, and the progress bar loaded across the whole track.
TEST_F(VideoLibWndTest, ASavedFilmPlaysFromItsSavedFileWithThePcOff) {
  if (!qvtest::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg is not installed";
  // v0.mp4: 30 s of red, listed at its real size so that its download finishes.
  const std::string film = root_ + "/v0.mp4";
  fs::remove(film);
  ASSERT_TRUE(qvtest::make_clip(
      film, {"-f", "lavfi", "-i", "color=c=red:size=160x120:rate=5:duration=30", "-f", "lavfi",
             "-i", "sine=frequency=440:sample_rate=44100:duration=30", "-c:v", "libx264",
             "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "5", "-c:a", "aac",
             "-shortest"}));
  std::ofstream(root_ + "/filelist.xml") << list(fs::file_size(film));
  open_list();
  const rect cell{20 + 12, 68 + 30, 20 + 120, 68 + 30 + 83};
  tap_rect(cell);
  ASSERT_NE(video_lib_dialog_window(), nullptr);
  tap(video_lib_dialog_window(), VIDEO_LIB_DIALOG_DOWNLOAD_ID);
  ASSERT_STREQ(video_lib_dialog_text(), "任务创建成功");
  const uint32_t task = video_lib_get_instance()->remembered_pc->files[0]->task_id;
  ASSERT_NE(task, 0u);
  vzm_task_info info{};
  ASSERT_TRUE(h_->wait_until([&] { return vzm_get_task_info(task, &info) == 0 && info._state == 3; }))
      << info._state;
  std::string saved = info._folder;
  if (!saved.empty() && (saved.back() == '/' || saved.back() == '\\')) saved.pop_back();
  saved += std::string("/") + info._file_name;
  ASSERT_EQ(fs::file_size(saved), fs::file_size(film));
  tap(video_lib_dialog_window(), VIDEO_LIB_DIALOG_CLOSE_ID);

  pc_.stop();
  tap_rect(cell);
  ASSERT_NE(video_lib_dialog_window(), nullptr);
  tap(video_lib_dialog_window(), VIDEO_LIB_DIALOG_PLAY_ID);
  ASSERT_EQ(current_module(), APP_MODULE_PLAYER);
  player_screen *screen = player_instance();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->type, 7);
  EXPECT_EQ(screen->lan_local, 1);
  EXPECT_EQ(std::string(screen->url), saved);
  EXPECT_EQ(screen->buffer_bar, nullptr);
  auto state = [&] {
    vmr_player *p = player_playwnd_get_vmr_player(screen);
    return p != nullptr ? vmr_get_state(p) : -1;
  };
  ASSERT_TRUE(h_->wait_until([&] {
    vmr_video_info info{};
    vmr_player *p = player_playwnd_get_vmr_player(screen);
    return state() == VMR_STATE_PLAYING && vmr_get_video_info(p, &info) == 0 && info.position >= 1;
  })) << state();
  player_set_control_visible(screen, 1);
  h_->idle();
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "video_lib_saved_film.png");
  EXPECT_GT(share(shot, 200, 300, 800, 500, reddish), 0.9);
  // The track's far end (the slider is near its left): the loaded part's grey, not the track's
  // dark.
  auto loaded_grey = [](uint32_t p) {
    const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return r >= 0x70 && r <= 0xA0 && g >= 0x70 && g <= 0xA4 && b >= 0x80 && b <= 0xB0;
  };
  const rect &track = player_get_table()[47];  // inside the progress widget, entry 46
  const int y = kBar + 631 + player_get_table()[46].top + (track.top + track.bottom) / 2;
  EXPECT_GT(share(shot, 600, y - 1, track.right - 8, y + 2, loaded_grey), 0.8);
  // No download rate is written at the bar's left.
  auto white = [](uint32_t p) { return (p & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200; };
  const rect &speed = player_get_table()[43];
  EXPECT_LT(share(shot, speed.left, kBar + 631 + speed.top, speed.right, kBar + 631 + speed.bottom,
                  white),
            0.01);
}

TEST_F(VideoLibWndTest, AddWindowRefusesAnInvalidAddressAndStays) {
  ASSERT_EQ(app_main_video_btn_click(), 0);
  ASSERT_TRUE(h_->wait_until([] { return !video_lib_get_instance()->sweep_flag; }));
  tap(video_lib_host_window(), VIDEO_LIB_HOST_ADD_ID);
  ASSERT_NE(video_lib_panel_window(), nullptr);
  for (const char *bad : {"192.168.1", "0.0.0.0", "a.b.c.d"}) {
    type_password(bad);
    tap(video_lib_panel_window(), VIDEO_LIB_PANEL_OK_ID);
    ASSERT_NE(video_lib_panel_window(), nullptr) << bad;
    EXPECT_STREQ(video_lib_panel_notice(), "无效的ip地址") << bad;
  }
  tap(video_lib_panel_window(), VIDEO_LIB_PANEL_CANCEL_ID);
  EXPECT_EQ(video_lib_panel_window(), nullptr);
  // An address where no PC answers: "添加电脑失败..." and the notice, hidden again after 5 s.
  widget *notice = child(video_lib_host_window(), VIDEO_LIB_HOST_NOTICE_ID);
  ASSERT_NE(notice, nullptr);
  EXPECT_FALSE(is_widget_visible(notice));
  tap(video_lib_host_window(), VIDEO_LIB_HOST_ADD_ID);
  type_password("127.0.0.3");
  tap(video_lib_panel_window(), VIDEO_LIB_PANEL_OK_ID);
  EXPECT_EQ(video_lib_panel_window(), nullptr);
  ASSERT_TRUE(h_->wait_until([] { return !video_lib_get_instance()->add_flag; }));
  EXPECT_STREQ(video_lib_get_instance()->status_text, "添加电脑失败...");
  EXPECT_TRUE(is_widget_visible(notice));
  h_->run_for(4000);
  EXPECT_TRUE(is_widget_visible(notice));
  h_->run_for(1100);
  EXPECT_FALSE(is_widget_visible(notice));
  // The return button leaves module 5: the host window closes and the count is 0.
  tap(video_lib_host_window(), VIDEO_LIB_HOST_RETURN_ID);
  EXPECT_EQ(video_lib_host_window(), nullptr);
  EXPECT_EQ(video_lib_get_instance()->found_count, 0);
}

// Network changes reach the open host window: a cellular network empties the list, says why and
// disables refresh and add (with the cellular message box); no network puts the offline marker
// on the window.
TEST_F(VideoLibWndTest, CellularAndOfflineChangesReachTheHostWindow) {
  platform::NetworkStatus network = platform::NetworkStatus::kWifi;
  platform::reachability_set_status_source(
      [&network](platform::Reachability::Kind) { return network; });
  auto report = [&](platform::NetworkStatus status) {
    network = status;
    platform::reachability_report_change(platform::Reachability::Kind::kLocalWifi);
    platform::reachability_report_change(platform::Reachability::Kind::kInternet);
  };
  ASSERT_EQ(app_main_video_btn_click(), 0);
  ASSERT_TRUE(h_->wait_until([] { return host_cell() != nullptr; }));
  video_lib *lib = video_lib_get_instance();
  ASSERT_TRUE(h_->wait_until([lib] { return !lib->sweep_flag; }));
  window *hosts = video_lib_host_window();
  EXPECT_TRUE(is_widget_enable(child(hosts, VIDEO_LIB_HOST_REFRESH_ID)));

  report(platform::NetworkStatus::kMobile);
  ASSERT_TRUE(h_->wait_until([lib] { return lib->network_status == 2; }));
  EXPECT_EQ(host_cell(), nullptr);
  EXPECT_TRUE(lib->hosts.empty());
  EXPECT_STREQ(lib->status_text, "抱歉，您当前处于3G网络，该功能不可用");
  EXPECT_FALSE(is_widget_enable(child(hosts, VIDEO_LIB_HOST_REFRESH_ID)));
  EXPECT_FALSE(is_widget_enable(child(hosts, VIDEO_LIB_HOST_ADD_ID)));
  // The cellular tail: only its help button.
  EXPECT_TRUE(is_widget_visible(child(hosts, VIDEO_LIB_TAIL_CELLULAR_HELP4_ID)));
  EXPECT_FALSE(is_widget_visible(child(hosts, VIDEO_LIB_TAIL_LISTED_ADD_ID)));
  EXPECT_FALSE(is_widget_visible(child(hosts, VIDEO_LIB_TAIL_ADD_ID)));
  EXPECT_STREQ(app_common_msg_wnd_text(), APP_MAIN_WND_TEXT_3G);
  app_common_destory_g_wnd();
  // The refresh button does nothing on a cellular network.
  h_->run_for(1000);
  EXPECT_EQ(video_lib_search_host(lib), -1);

  const rect mark{770, 18 + kBar, 864, 43 + kBar};
  auto marked = [&] {
    return 1.0 - share(h_->snapshot(), mark.left, mark.top, mark.right, mark.bottom,
                       colour_is(VIDEO_LIB_HOST_BG));
  };
  EXPECT_LT(marked(), 0.05);
  report(platform::NetworkStatus::kNotReachable);
  ASSERT_TRUE(h_->wait_until([lib] { return lib->network_status == 0; }));
  // Leaving the cellular network gives the buttons back and takes the notice away.
  EXPECT_EQ(lib->status_text[0], '\0');
  EXPECT_TRUE(is_widget_enable(child(hosts, VIDEO_LIB_HOST_REFRESH_ID)));
  EXPECT_GT(marked(), 0.1);  // the picture (or the tag) covers part of it
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "video_lib_offline.png");
  app_common_destory_g_wnd();
  platform::reachability_set_status_source(nullptr);
}

// The host window's tail follows what it lists: with PCs, help on missing PCs and the add window;
// with none, help topics 0 and 4, the add window and the introduction page, whose button stays
// hidden until its server is set. The help window switches topics and closes on its return.
TEST_F(VideoLibWndTest, TailButtonsFollowTheListAndOpenTheHelpTopicsAndIntroduction) {
  const char *path = getenv("PATH");
  const std::string old_path = path != nullptr ? path : "";
  const std::string opened = dir_.path() + "/opened";
  {  // a recording xdg-open first on PATH
    const std::string script = dir_.path() + "/xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n";
    chmod(script.c_str(), 0755);
    setenv("PATH", (dir_.path() + ":" + old_path).c_str(), 1);
  }
  ASSERT_EQ(app_main_video_btn_click(), 0);
  video_lib *lib = video_lib_get_instance();
  ASSERT_TRUE(h_->wait_until([lib] { return host_cell() != nullptr && !lib->sweep_flag; }));
  window *hosts = video_lib_host_window();
  auto shown = [&](int32_t id) { return is_widget_visible(child(hosts, id)) != 0; };
  const int32_t no_pc[] = {VIDEO_LIB_TAIL_HELP0_ID, VIDEO_LIB_TAIL_HELP4_ID, VIDEO_LIB_TAIL_ADD_ID,
                           VIDEO_LIB_TAIL_INTRO_ID, VIDEO_LIB_TAIL_CELLULAR_HELP4_ID};
  EXPECT_TRUE(shown(VIDEO_LIB_TAIL_LISTED_HELP4_ID));
  EXPECT_TRUE(shown(VIDEO_LIB_TAIL_LISTED_ADD_ID));
  for (int32_t id : no_pc) EXPECT_FALSE(shown(id)) << id;

  // Help on missing PCs: topic 4 selected (its tab dark), its page's picture beside it.
  tap(hosts, VIDEO_LIB_TAIL_LISTED_HELP4_ID);
  ASSERT_NE(video_lib_help_window(), nullptr);
  EXPECT_EQ(video_lib_help_topic(), 4);
  auto tab_share = [&](const platform::Image &shot, int topic) {
    return share(shot, 0, kBar + 67 + topic * 78, 284, kBar + 144 + topic * 78,
                 colour_near(VIDEO_LIB_HELP_TAB_DOWN));
  };
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "video_lib_help.png");
  EXPECT_GT(tab_share(shot, 4), 0.5);
  EXPECT_LT(tab_share(shot, 0), 0.05);
  // The page's picture: the theme's icons in slate on a pale plate.
  EXPECT_GT(share(shot, 395, kBar + 140, 915, kBar + 480, colour_near(VIDEO_LIB_HELP_PICTURE)),
            0.85);
  EXPECT_GT(share(shot, 395, kBar + 140, 915, kBar + 480, colour_near(0xFF5A6E84u)), 0.005);
  EXPECT_NE(get_resource1("video_lib_host_help_wnd"), nullptr);
  // Topic 1: its steps in a tall cell that scrolls.
  tap(video_lib_help_window(), VIDEO_LIB_HELP_TOPIC_ID + 1);
  EXPECT_EQ(video_lib_help_topic(), 1);
  shot = h_->snapshot();
  EXPECT_GT(tab_share(shot, 1), 0.5);
  EXPECT_LT(tab_share(shot, 4), 0.05);
  widget *page = child(video_lib_help_window(), VIDEO_LIB_HELP_PAGE_ID);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->type, WIDGET_TYPE_CONTAINER);
  Harness::save_png(shot, std::string(VANTOR_SCREENS) + "/pictures", "lan_library_help_steps.png");
  tap(video_lib_help_window(), VIDEO_LIB_HELP_RETURN_ID);
  EXPECT_EQ(video_lib_help_window(), nullptr);
  EXPECT_EQ(video_lib_host_window(), hosts);
  EXPECT_EQ(get_resource1("video_lib_host_help_wnd"), nullptr) << "released with the window";

  // The PC gone, a refresh finds none: the no-PC tail, without the introduction (no server set).
  pc_.stop();
  tap(hosts, VIDEO_LIB_HOST_REFRESH_ID);
  ASSERT_TRUE(h_->wait_until([lib] { return !lib->sweep_flag && lib->hosts.empty(); }));
  h_->run_for(100);
  for (int32_t id : {VIDEO_LIB_TAIL_HELP0_ID, VIDEO_LIB_TAIL_HELP4_ID, VIDEO_LIB_TAIL_ADD_ID})
    EXPECT_TRUE(shown(id)) << id;
  for (int32_t id : {VIDEO_LIB_TAIL_INTRO_ID, VIDEO_LIB_TAIL_LISTED_HELP4_ID,
                     VIDEO_LIB_TAIL_LISTED_ADD_ID, VIDEO_LIB_TAIL_CELLULAR_HELP4_ID})
    EXPECT_FALSE(shown(id)) << id;
  shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "video_lib_no_pc.png");
  // The no-PC picture: a screen in its frame's colour showing the failed-computer icon.
  EXPECT_GT(share(shot, 442, kBar + 166, 582, kBar + 272, colour_near(VIDEO_LIB_TAIL_TIPS)), 0.05);
  EXPECT_GT(share(shot, 480, kBar + 190, 544, kBar + 250, colour_near(0xFF8A96A4u)), 0.1);
  tap(hosts, VIDEO_LIB_TAIL_HELP0_ID);
  EXPECT_EQ(video_lib_help_topic(), 0);
  tap(video_lib_help_window(), VIDEO_LIB_HELP_RETURN_ID);
  tap(hosts, VIDEO_LIB_TAIL_ADD_ID);
  EXPECT_NE(video_lib_panel_window(), nullptr);
  tap(video_lib_panel_window(), VIDEO_LIB_PANEL_CANCEL_ID);

  // With the server set, the introduction page opens in the browser.
  vzm_settings_set_str_item(VIDEO_LIB_INTRO_SERVER_KEY, "http://127.0.0.1:9/");
  tap(hosts, VIDEO_LIB_HOST_REFRESH_ID);
  ASSERT_TRUE(h_->wait_until([lib] { return !lib->sweep_flag; }));
  h_->run_for(100);
  ASSERT_TRUE(shown(VIDEO_LIB_TAIL_INTRO_ID));
  tap(hosts, VIDEO_LIB_TAIL_INTRO_ID);
  std::string urls;
  std::getline(std::ifstream(opened), urls);
  EXPECT_EQ(urls, "http://127.0.0.1:9/intro/ipad/");
  vzm_settings_set_str_item(VIDEO_LIB_INTRO_SERVER_KEY, "");
  setenv("PATH", old_path.c_str(), 1);
}

// A tap on a long name shows it whole in a tooltip 311 points wide, above the cell or, when that
// leaves the screen, below it, from the cell's left (a cell on the screen's left half); a short
// name shows none, and a tap on the poster still opens the operation window.
TEST_F(VideoLibWndTest, LongNameTapShowsTheWholeNameInATooltip) {
  open_list();
  video_lib *lib = video_lib_get_instance();
  widget *files = child(video_lib_filelist_window(), VIDEO_LIB_FILELIST_LIST_ID);
  ASSERT_TRUE(h_->wait_until(
      [&] { return get_sub_widget_by_id(files, VIDEO_LIB_FILE_CELL_ID + 2) != nullptr; }));
  const std::string long_name = std::string(245, 'n') + ".mp4";
  EXPECT_EQ(lib->remembered_pc->files[2]->name, long_name);
  const rect cell{20 + 280, 68 + 30, 20 + 280 + 124, 68 + 30 + 125};
  tap_rect(rect{cell.left, cell.top + 83, cell.right, cell.top + 108});  // the name
  ASSERT_NE(video_lib_tooltip_window(), nullptr);
  EXPECT_EQ(video_lib_tooltip_text(), long_name);
  rect on_screen{};
  get_widget_screen_rect(&video_lib_tooltip_window()->base, &on_screen);
  const rect at{on_screen.left, on_screen.top - kBar, on_screen.right, on_screen.bottom - kBar};
  EXPECT_EQ(at.right - at.left, 311);
  EXPECT_EQ(at.left, cell.left);
  const int32_t height = at.bottom - at.top;
  EXPECT_GT(height, 37 + 14);  // the text's lines and the frame
  if (cell.top - height >= 0)
    EXPECT_EQ(at.bottom, cell.top);
  else
    EXPECT_EQ(at.top, cell.bottom);
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "video_lib_tooltip.png");
  EXPECT_GT(share(shot, at.left + 2, kBar + at.top + 2, at.right - 2, kBar + at.bottom - 4,
                  colour_is(VIDEO_LIB_TOOLTIP_BG)),
            0.5);
  // The size line of a short name: the tooltip goes and none comes.
  tap_rect(rect{20, 68 + 30 + 108, 20 + 124, 68 + 30 + 125});
  EXPECT_EQ(video_lib_tooltip_window(), nullptr);
  EXPECT_EQ(video_lib_dialog_window(), nullptr);
  // The long name's poster opens the operation window.
  tap_rect(rect{cell.left + 12, cell.top, cell.left + 120, cell.top + 83});
  EXPECT_NE(video_lib_dialog_window(), nullptr);
  EXPECT_EQ(video_lib_tooltip_window(), nullptr);
}

}  // namespace video_lib_wnd_test
}  // namespace
