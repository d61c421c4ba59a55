// The local library's window and folder view in the whole client, headless: entries saved through
// the library with the real download manager fetching their parts from nginx on 127.0.0.1, files
// placed in the shared documents folder and the upload folder, the module switched to as the
// main window's button does, injected touches on the cells, and screens checked by regions.
#include "local_wnd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app.h"
#include "app_harness.h"
#include "catalogue_server.h"
#include "client_process.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "local_library.h"
#include "media_clips.h"
#include "msg_wnd.h"
#include "nginx_server.h"
#include "player.h"
#include "player_bars.h"
#include "player_internal.h"
#include "saved_film.h"
#include "shell/app_module_scheduler.h"
#include "shell/history.h"
#include "shell/system_event.h"
#include "temp_dir.h"
#include "user.h"
#include "user_login.h"
#include "vmr_player.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_task_manager.h"
#include "widget/container.h"
#include "widget/edit.h"
#include "widget/listviewex.h"
#include "wifi_wnd.h"
#include "window/window.h"
#include "zip/zip_fixture.h"

namespace {
namespace local_wnd_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

const uint64_t MiB = 1048576;
const uint64_t GiB = 1024 * MiB;

std::string g_server;
void set_servers(void) {
  clienttest::point_servers_at(g_server);
}
void fresh_process(void) {
  clienttest::reset_process();
  player_reset_run_state();
}

// The browse module's stand-in: the local window's return button goes back to it.
int &g_main_activations = clienttest::main_activations();
const APP_MODULE_OPS &kRecordingMain = clienttest::recording_main();

uint32_t pixel(const platform::Image &img, int x, int y) {
  return img.pixels[size_t(y) * size_t(img.width) + size_t(x)] & 0xFFFFFFu;
}
bool near(uint32_t a, uint32_t b) {
  for (int s = 0; s < 24; s += 8) {
    int d = int((a >> s) & 0xFF) - int((b >> s) & 0xFF);
    if (d < -12 || d > 12) return false;
  }
  return true;
}
// Share of the region's pixels that differ from the background colour.
double ink(const platform::Image &img, int x0, int y0, int x1, int y1, uint32_t background) {
  int n = 0, hit = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x, ++n)
      if (!near(pixel(img, x, y), background)) ++hit;
  return n > 0 ? double(hit) / n : 0;
}

// A film for the player, made once per process by the ffmpeg command line: five minutes of red
// with a tone, so a loaded machine never plays into its end during a test; "" without ffmpeg.
// Five pictures a second with a key picture every second: each picture costs a software-GL draw
// of the video layer, and the tests look at its colour and position only.
std::string red_film() {
  static qvtest::TempDir dir;
  static std::string made = [] {
    const std::string path = dir.file("red.mp4");
    const std::vector<std::string> args = {
        "-f",       "lavfi",   "-i",       "color=c=red:size=160x120:rate=5:duration=300",
        "-f",       "lavfi",   "-i",       "sine=frequency=440:sample_rate=44100:duration=300",
        "-c:v",     "libx264", "-preset",  "ultrafast",
        "-pix_fmt", "yuv420p", "-g",       "5",
        "-c:a",     "aac",     "-shortest"};
    return qvtest::make_clip(path, args) ? path : std::string();
  }();
  return made;
}

class LocalWndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ALSOFT_DRIVERS", "null", 1);
    g_main_activations = 0;
    ASSERT_TRUE(server_.start(dir_.path()));
    g_server = server_.base();
    www_ = dir_.path() + "/www";
    fs::create_directories(www_);
    ASSERT_TRUE(nginx_.start(www_)) << nginx_.error_log();
    set_disk_space_for_test(int64_t(6 * GiB), int64_t(10 * GiB));
    app_set_manager_started_hook(set_servers);
    start_client();
    if (HasFatalFailure()) return;
    docs_ = local_func_get_usb_path();
    ASSERT_FALSE(docs_.empty());
    upload_ = std::string(get_home_path()) + "QZWifi/";
    fs::create_directories(upload_);
  }
  void TearDown() override {
    if (h_ != nullptr) {
      if (current_module() == APP_MODULE_PLAYER)
        app_module_scheduler_close(scheduler(), APP_MODULE_PLAYER, 0, 0);
      h_->wait_until([] { return player_closing_players() == 0; });
    }
    h_.reset();
    set_disk_space_for_test(-1, -1);
    app_set_manager_started_hook(nullptr);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
    nginx_.stop();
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
  void open_local() {
    ASSERT_EQ(app_module_scheduler_switch(scheduler(), APP_MODULE_LOCAL, APP_MODULE_MAIN, nullptr,
                                          nullptr, 0, APP_MODULE_MAIN),
              0);
    h_->idle();
  }
  local_view *view() { return lib_->module->view; }

  // A file nginx serves (random bytes); rate: bytes per second, 0 for full speed.
  std::string add_file(const std::string &name, uint64_t size, uint64_t rate = 0) {
    std::string bytes(size, '\0');
    std::mt19937 rng{uint32_t(size)};
    for (char &c : bytes) c = char(rng());
    std::ofstream(www_ + "/" + name, std::ios::binary) << bytes;
    return rate == 0 ? nginx_.url("/" + name)
                     : nginx_.url("/rate/" + std::to_string(rate) + "/" + name);
  }
  // The red film served by nginx under `name`; "" without ffmpeg.
  std::string add_film(const std::string &name) {
    if (red_film().empty()) return "";
    fs::copy_file(red_film(), www_ + "/" + name, fs::copy_options::overwrite_existing);
    return nginx_.url("/" + name);
  }
  // A download of the manager's own (as the browser's web downloads and the video library make
  // them) fetching `url`; its task id.
  uint32_t manager_task(const std::string &url) {
    std::vector<char> zeros(LOCAL_OLD_USER_DATA_SIZE, 0);
    vzm_create_task_param p{};
    p._task_type = 0;
    p._url = url.c_str();
    p._url_len = uint32_t(url.size());
    p._user_data = zeros.data();
    p._user_data_len = LOCAL_OLD_USER_DATA_SIZE;
    uint32_t id = 0;
    EXPECT_EQ(vzm_create_task(&p, &id), QV_SUCCESS);
    return id;
  }
  // A LAN download of the manager's own (as the video library makes them) fetching `url`, a
  // file of `size` bytes known by the 40-character content id `cid`; its task id.
  uint32_t lan_task(const std::string &url, const std::string &name, uint64_t size,
                    const std::string &cid) {
    vzm_create_task_param p{};
    p._task_type = 6;
    p._url = url.c_str();
    p._url_len = uint32_t(url.size());
    p._file_name = name.c_str();
    p._file_name_len = uint32_t(name.size());
    p._cid = cid.c_str();
    p._file_size = size;
    uint32_t id = 0;
    EXPECT_EQ(vzm_create_task(&p, &id), QV_SUCCESS);
    return id;
  }
  // The player screen of `type` plays: its film is open, no box stands over it and the position
  // moves past the first second.
  void expect_playing(int32_t type) {
    ASSERT_TRUE(h_->wait_until([&] { return current_module() == APP_MODULE_PLAYER; }));
    ASSERT_NE(player_current_screen(), nullptr);
    EXPECT_EQ(player_current_screen()->type, type);
    auto position = [] {
      player_screen *s = player_current_screen();
      vmr_player *p = s != nullptr ? player_playwnd_get_vmr_player(s) : nullptr;
      vmr_video_info info{};
      if (p == nullptr || vmr_get_state(p) != VMR_STATE_PLAYING ||
          vmr_get_video_info(p, &info) != 0)
        return -1;
      return int32_t(info.position);
    };
    EXPECT_TRUE(h_->wait_until([&] { return position() >= 1 || gp_msg_wnd != nullptr; }));
    player_screen *s = player_current_screen();
    vmr_player *p = s != nullptr ? player_playwnd_get_vmr_player(s) : nullptr;
    EXPECT_GE(position(), 1) << "type " << type << ", player state "
                             << (p != nullptr ? vmr_get_state(p) : -1) << ", url "
                             << (s != nullptr ? s->url : "");
    EXPECT_EQ(gp_msg_wnd, nullptr)
        << (app_common_msg_wnd_text() != nullptr ? app_common_msg_wnd_text() : "");
  }
  void leave_player() {
    app_module_scheduler_close(scheduler(), APP_MODULE_PLAYER, 0, 0);
    h_->idle();
    ASSERT_TRUE(h_->wait_until([] { return player_closing_players() == 0; }));
    EXPECT_EQ(current_module(), APP_MODULE_LOCAL);
  }

  // The client stopped in order and started again on the same data root.
  void restart_client() {
    h_.reset();
    start_client();
  }
  // The client started on the test's data root with the main module shown.
  void start_client() {
    h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
    h_->set_before_start(fresh_process);
    ASSERT_TRUE(h_->start());
    app_module_scheduler_register_module(APP_MODULE_MAIN, &kRecordingMain);
    app_module_scheduler_switch(scheduler(), APP_MODULE_MAIN, current_module(), nullptr, nullptr, 0,
                                APP_MODULE_MAIN);
    lib_ = local_get_handle();
    ASSERT_NE(lib_, nullptr);
  }
  // The playing film's position in seconds; -1 while it does not play.
  static int32_t position() {
    player_screen *s = player_current_screen();
    vmr_player *p = s != nullptr ? player_playwnd_get_vmr_player(s) : nullptr;
    vmr_video_info info{};
    if (p == nullptr || vmr_get_state(p) != VMR_STATE_PLAYING || vmr_get_video_info(p, &info) != 0)
      return -1;
    return int32_t(info.position);
  }

  uint32_t save(const std::string &name, int32_t movie_id, int32_t episode,
                const std::string &url) {
    const char *urls[1] = {url.c_str()};
    EXPECT_EQ(local_add_download_task(lib_, name.c_str(), movie_id, episode, urls, 1), 0);
    return lib_->module->entries.back()->download->local_task_id;
  }
  bool wait_state(uint32_t id, int32_t state) {
    return h_->wait_until([&] { return local_get_download_task_status(lib_, id) == state; });
  }
  void put(const std::string &path, uint64_t size) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  }

  std::vector<local_cell *> cells(widget *list) {
    std::vector<local_cell *> out;
    int32_t n = list != nullptr ? listviewex_get_row_num(list) : 0;
    for (int32_t i = 0; i < n; ++i)
      out.push_back(static_cast<local_cell *>(get_widget_data(listviewex_get_cell(list, i, 0))));
    return out;
  }
  local_cell *cell_named(widget *list, const std::string &name) {
    for (local_cell *c : cells(list))
      if (c != nullptr && (c->display == name || c->file_name == name)) return c;
    return nullptr;
  }
  // The widget's centre on the screen (the window sits below the status bar).
  void tap_widget(widget *w, int dy = 0) {
    ASSERT_NE(w, nullptr);
    rect r{};
    get_widget_screen_rect(w, &r);
    h_->tap(float((r.left + r.right) / 2), float((r.top + r.bottom) / 2 + dy));
    h_->idle();
  }
  void tap_cell(local_cell *c) {
    ASSERT_NE(c, nullptr);
    rect r{};
    get_widget_screen_rect(c->w, &r);
    // The poster area.
    h_->tap(float(r.left + 70), float(r.top + 90));
    h_->idle();
  }
  void press_box_button(int32_t i) {
    ASSERT_NE(gp_msg_wnd, nullptr);
    widget *button = Harness::find(&gp_msg_wnd->base, {MSG_WND_BUTTON_ID + i});
    ASSERT_NE(button, nullptr);
    tap_widget(button);
  }
  // look: also checks the buttons' pictures (grey round delete button with its transparent
  // corners, red once the confirm button shows; the confirm button's red gradient, reversed
  // while pressed).
  void delete_in_edit_mode(widget *edit, local_cell *c, bool look = false) {
    ASSERT_NE(c, nullptr);
    widget *cell = c->w;
    widget *del = get_sub_widget_by_id(cell, LOCAL_WND_ID_CELL_DELETE);
    widget *confirm = get_sub_widget_by_id(cell, LOCAL_WND_ID_CELL_CONFIRM);
    if (!is_widget_visible(del)) tap_widget(edit);
    ASSERT_TRUE(is_widget_visible(del));
    h_->run_for(1000);
    rect d{}, f{};
    get_widget_screen_rect(del, &d);
    get_widget_screen_rect(confirm, &f);
    if (look) {
      platform::Image shot = h_->snapshot();
      EXPECT_TRUE(near(pixel(shot, d.left + 15, d.top + 4), 0x505050));
      EXPECT_FALSE(near(pixel(shot, d.left + 1, d.top + 1), 0x505050));
      EXPECT_FALSE(near(pixel(shot, d.left + 1, d.top + 1), 0x404040));
    }
    tap_widget(del);
    ASSERT_TRUE(is_widget_visible(confirm));
    h_->run_for(1000);
    if (look) {
      platform::Image shot = h_->snapshot();
      Harness::save_png(shot, VANTOR_SCREENS, "local_wnd_delete_buttons.png");
      EXPECT_TRUE(near(pixel(shot, d.left + 15, d.top + 4), 0xE03030));
      EXPECT_TRUE(near(pixel(shot, (f.left + f.right) / 2, f.top + 2), 0xE03030));
      EXPECT_TRUE(near(pixel(shot, (f.left + f.right) / 2, f.top + 36), 0xB82424));
      // The label is drawn over the picture.
      EXPECT_GT(ink(shot, f.left + 10, f.top + 12, f.right - 10, f.bottom - 12, 0xFFFFFF), 0.0);
      EXPECT_LT(ink(shot, f.left + 10, f.top + 12, f.right - 10, f.bottom - 12, 0xFFFFFF), 1.0);
      // Pressed: the "confirm_hover" face; the release on it confirms.
      const float x = float((f.left + f.right) / 2), y = float((f.top + f.bottom) / 2);
      h_->touch(platform::EventType::kTouchBegan, x, y);
      h_->run_for(500);
      shot = h_->snapshot();
      EXPECT_TRUE(near(pixel(shot, (f.left + f.right) / 2, f.top + 2), 0xB02020));
      EXPECT_TRUE(near(pixel(shot, (f.left + f.right) / 2, f.top + 36), 0xD82E2E));
      h_->touch(platform::EventType::kTouchEnded, x, y);
      h_->idle();
    } else {
      tap_widget(confirm);
    }
    h_->run_for(1000);
  }

  qvtest::TempDir dir_;
  cattest::CatalogueServer server_;
  qvtest::NginxServer nginx_;
  std::unique_ptr<Harness> h_;
  local_handle *lib_ = nullptr;
  std::string www_, docs_, upload_;
};

// The head draws the pictures of "local_wnd_res.xml": the edit button's white face inside its
// grey border, and the cut line's grey and white rows along the head's bottom.
TEST_F(LocalWndTest, TheHeadDrawsThePicturesOfItsResourceFile) {
  open_local();
  local_view *v = view();
  ASSERT_NE(v, nullptr);
  h_->run_for(1000);
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "local_wnd_pictures.png");
  rect edit{};
  get_widget_screen_rect(v->edit_btn, &edit);
  const int mid = (edit.top + edit.bottom) / 2;
  EXPECT_TRUE(near(pixel(shot, edit.left, mid), 0xB8B8B8));
  for (int x = edit.left + 10; x < edit.right - 10; x += 6)
    EXPECT_TRUE(near(pixel(shot, x, edit.top + 3), 0xFFFFFF)) << x;
  rect head{};
  get_widget_screen_rect(v->head, &head);
  for (int x = 100; x < 1000; x += 100) {
    EXPECT_TRUE(near(pixel(shot, x, head.bottom - 2), 0xB8B8B8)) << x;
    EXPECT_TRUE(near(pixel(shot, x, head.bottom - 1), 0xFFFFFF)) << x;
  }
  // The return button: a grey rounded button with a white arrow, the head showing around it;
  // blue while pressed, light grey while disabled.
  rect back{};
  get_widget_screen_rect(v->return_btn, &back);
  const uint32_t head_colour = pixel(shot, back.right + 5, back.top + 4);
  EXPECT_TRUE(near(pixel(shot, back.left + 2, back.top + 4), head_colour));
  EXPECT_TRUE(near(pixel(shot, back.left + 50, back.top + 24), 0x858585));
  // The arrow (the icon theme's chevron) points left: white at its tip, grey right of it.
  EXPECT_TRUE(near(pixel(shot, back.left + 26, back.top + 34), 0xFFFFFF));
  EXPECT_TRUE(near(pixel(shot, back.left + 40, back.top + 34), 0x7B7B7B));
  set_widget_enable(v->return_btn, 0);
  update_widget(v->return_btn);
  shot = h_->snapshot();
  EXPECT_TRUE(near(pixel(shot, back.left + 50, back.top + 24), 0xC5C5C5));
  set_widget_enable(v->return_btn, 1);

  // The login animation shows (blue spinner dots beside "正在登录...") only while a login runs.
  ASSERT_NE(v->login_anim, nullptr);
  rect anim{};
  get_widget_screen_rect(v->login_anim, &anim);
  auto blue = [&](const platform::Image &img) {
    int n = 0;
    for (int y = anim.top; y < anim.bottom; ++y)
      for (int x = anim.left; x < anim.right; ++x) n += near(pixel(img, x, y), 0x2F7FD8) ? 1 : 0;
    return n;
  };
  EXPECT_FALSE(is_widget_visible(v->login_anim));
  EXPECT_EQ(blue(h_->snapshot()), 0);
  user *u = nullptr;
  ASSERT_EQ(app_module_get_user(&u), 0);
  ASSERT_NE(u, nullptr);
  user_set_account(u, "alice");
  user_login(u);  // the answer comes on a later turn of the loop
  ASSERT_EQ(user_login_status_check(u), USER_STATUS_LOGGING_IN);
  EXPECT_TRUE(is_widget_visible(v->login_anim));
  EXPECT_FALSE(is_widget_visible(v->login_btn));
  shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "local_wnd_logging_in.png");
  EXPECT_GT(blue(shot), 4);
  // The text follows the animation.
  EXPECT_GT(ink(shot, anim.right + 5, anim.top, anim.right + 105, anim.bottom, head_colour), 0.02);
  // No member service is set here: the login ends as a failure, and the login button is back.
  ASSERT_TRUE(h_->wait_until([&] { return user_login_status_check(u) != USER_STATUS_LOGGING_IN; }));
  EXPECT_FALSE(is_widget_visible(v->login_anim));
  EXPECT_TRUE(is_widget_visible(v->login_btn));
  EXPECT_EQ(blue(h_->snapshot()), 0);

  // Pressed (the release lands elsewhere, so nothing closes).
  h_->touch(platform::EventType::kTouchBegan, float(back.left + 30), float(back.top + 33));
  shot = h_->snapshot();
  EXPECT_TRUE(near(pixel(shot, back.left + 50, back.top + 24), 0x2D7BD1));
  h_->touch(platform::EventType::kTouchEnded, 500.0f, float(head.bottom + 300));
  h_->idle();
  EXPECT_EQ(current_module(), APP_MODULE_LOCAL);
}

// The login dialog from the head's "登录", driven by taps and typing as a person does: on a
// desktop no keyboard covers the screen, so the dialog stays where it opened and a tap lands
// in the field under it; a failed login leaves the head's "登录" for the next try.
TEST_F(LocalWndTest, LoginDialogStaysPutTakesEachFieldAndAFailureKeepsTheLoginButton) {
  open_local();
  local_view *v = view();
  ASSERT_NE(v, nullptr);
  tap_widget(v->login_btn);
  h_->run_for(1000);
  window *dialog = user_login_current_window();
  ASSERT_NE(dialog, nullptr);
  widget *container = get_sub_widget_by_id(&dialog->base, USER_LOGIN_CONTAINER_ID);
  ASSERT_NE(container, nullptr);
  widget *panel = get_sub_widget_by_id(container, USER_LOGIN_PANEL_ID);
  ASSERT_NE(panel, nullptr);
  widget *account = get_sub_widget_by_id(panel, USER_LOGIN_ACCOUNT_ID);
  widget *password = get_sub_widget_by_id(panel, USER_LOGIN_PASSWORD_ID);
  auto offset_y = [&] {
    eui_point off{};
    get_container_content_offset(container, &off);
    return off.y;
  };
  auto text = [](widget *edit) {
    char buffer[256] = "";
    edit_get_content(edit, buffer, 255);
    return std::string(buffer);
  };
  edit_set_content(account, "");
  edit_set_content(password, "");
  tap_widget(account);
  h_->run_for(1000);
  EXPECT_EQ(offset_y(), 0);
  h_->type_text("alice");
  tap_widget(password);
  h_->run_for(1000);
  EXPECT_EQ(offset_y(), 0);
  h_->type_text("wrong");
  EXPECT_EQ(text(account), "alice");
  EXPECT_EQ(text(password), "wrong");
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "local_wnd_login_typed.png");

  // No member service answers here: the login fails, the dialog opens again with the error, and
  // the head offers "登录" once more.
  user *u = nullptr;
  ASSERT_EQ(app_module_get_user(&u), 0);
  h_->press_key(platform::Key::kReturn);
  ASSERT_TRUE(h_->wait_until([&] { return user_login_status_check(u) != USER_STATUS_LOGGING_IN; }));
  EXPECT_EQ(user_login_status_check(u), USER_STATUS_FAILED);
  EXPECT_NE(user_login_current_window(), nullptr);
  EXPECT_TRUE(is_widget_visible(v->login_btn));
  EXPECT_FALSE(is_widget_visible(v->login_anim));

  // "取消" closes the dialog; the first tap on the head's return button then leaves.
  window *again = user_login_current_window();
  ASSERT_NE(again, nullptr);
  widget *cancel = Harness::find(
      &again->base, {USER_LOGIN_CONTAINER_ID, USER_LOGIN_PANEL_ID, USER_LOGIN_CANCEL_ID});
  ASSERT_NE(cancel, nullptr);
  h_->run_for(1000);
  tap_widget(cancel);
  h_->run_for(1500);
  ASSERT_EQ(user_login_current_window(), nullptr);
  EXPECT_EQ(user_login_status_check(u), USER_STATUS_NONE);
  tap_widget(v->return_btn);
  h_->run_for(1000);
  EXPECT_EQ(current_module(), APP_MODULE_MAIN);
}

TEST_F(LocalWndTest, EmptyLibraryShowsItsTextDisabledEditAndTheStorageBar) {
  open_local();
  ASSERT_EQ(current_module(), APP_MODULE_LOCAL);
  local_view *v = view();
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->win, nullptr);
  EXPECT_EQ(listviewex_get_row_num(v->main_list), 0);
  EXPECT_TRUE(is_widget_visible(v->empty_text));
  EXPECT_FALSE(is_widget_enable(v->edit_btn));
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "local_wnd_empty.png");
  rect list{};
  get_widget_screen_rect(v->main_list, &list);
  // The empty-list text is drawn across the middle of the body.
  EXPECT_GT(ink(shot, 150, list.top + 280, 874, list.top + 320, 0xE7E7E7), 0.01);
  // Tail: T 10 GiB, F 6 GiB, nothing saved: R = 6 GiB - 100 MiB, O = T - R, L = 0.
  rect tail{};
  get_widget_screen_rect(v->tail, &tail);
  const rect bar = local_get_table()[27];
  int y = tail.top + (bar.top + bar.bottom) / 2;
  uint64_t others = 10 * GiB - (6 * GiB - 100 * MiB);
  int blue = int(others * uint64_t(bar.right - bar.left) / (10 * GiB));
  EXPECT_TRUE(near(pixel(shot, bar.left + blue / 2, y), 0x2F7FD8));
  EXPECT_TRUE(near(pixel(shot, bar.left + blue - 2, y), 0x2F7FD8));
  EXPECT_TRUE(near(pixel(shot, bar.left + blue + 3, y), 0x303030));
  // The transfer button opens the Wi-Fi window over the local window.
  tap_widget(v->wifi_btn);
  EXPECT_NE(wifi_get_window(), nullptr);
  // The return button goes back to the main window.
  int before = g_main_activations;
  if (wifi_get_window() != nullptr) destroy_window(wifi_get_window());
  h_->idle();
  h_->run_for(1000);
  tap_widget(v->return_btn);
  h_->idle();
  EXPECT_EQ(current_module(), APP_MODULE_MAIN);
  EXPECT_GT(g_main_activations, before);
  EXPECT_EQ(lib_->module->local_window, nullptr);
}

TEST_F(LocalWndTest, SeriesFolderSubtitleFolderSharedItemsAndTailSegments) {
  std::vector<uint32_t> ep(4);
  ep[2] = save("Big Film 第2集", 77, 2, add_file("e2.bin", 1 * MiB));
  ep[1] = save("Big Film 第1集", 77, 1, add_file("e1.bin", 2 * MiB));
  ep[3] = save("Big Film 第3集", 77, 3, add_file("e3.bin", 3 * MiB));
  uint32_t web = save("Web Film 1", LOCAL_WEB_MOVIE_ID, 0, add_file("w.bin", 1 * MiB));
  for (uint32_t id : {ep[1], ep[2], ep[3], web}) ASSERT_TRUE(wait_state(id, LOCAL_STATE_FINISHED));
  put(upload_ + "a.SRTX", 5000);
  ASSERT_EQ(local_add_wifi_task(lib_, "a.SRTX", 5000, 0), 0);
  put(docs_ + "clip.mp4", 2 * MiB);
  put(docs_ + "dir/one.txt", 100);
  put(docs_ + "dir/two.txt", 200);
  put(docs_ + "b.srt", 300);
  open_local();
  local_view *v = view();
  ASSERT_NE(v, nullptr);
  std::vector<local_cell *> all = cells(v->main_list);
  ASSERT_EQ(all.size(), 5u);  // subtitle folder, series folder, web film, clip.mp4, dir
  EXPECT_EQ(all[0]->is_subtitle_folder, 1);
  local_cell *folder = all[1];
  EXPECT_EQ(folder->folder, 1);
  EXPECT_EQ(folder->display, "Big");  // "Big Film 第2集" cut at its last blank twice
  ASSERT_EQ(folder->subs.size(), 3u);
  EXPECT_EQ(folder->subs[0].task_id, ep[1]);
  EXPECT_EQ(folder->subs[1].task_id, ep[2]);
  EXPECT_EQ(folder->subs[2].task_id, ep[3]);
  EXPECT_EQ(all[2]->task_id, web);  // a web download never joins a folder
  EXPECT_EQ(all[2]->folder, 0);
  EXPECT_NE(cell_named(v->main_list, "clip.mp4"), nullptr);
  local_cell *dir = cell_named(v->main_list, "dir");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->is_dir, 1);
  EXPECT_EQ(dir->sub_count, 2);
  EXPECT_EQ(dir->size, 300u);
  // Both subtitles (the Wi-Fi one and the shared one) are in the subtitle folder.
  EXPECT_EQ(listviewex_get_row_num(v->sub_list), 2);
  EXPECT_TRUE(is_widget_enable(v->edit_btn));
  EXPECT_FALSE(is_widget_visible(v->empty_text));

  h_->run_for(2500);
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "local_wnd_cells.png");
  EXPECT_EQ(v->subtitle_count, 2);
  EXPECT_EQ(v->subtitle_bytes, 5300u);
  // The series folder's cover and the finished mark of the web film are drawn in their cells.
  rect fr{};
  get_widget_screen_rect(folder->w, &fr);
  EXPECT_TRUE(near(pixel(shot, fr.left + 15, fr.top + 20), 0xD9A441));
  // The cover's darker badge under the episode count.
  EXPECT_TRUE(near(pixel(shot, fr.left + 98, fr.top + 24), 0xB8842A));
  rect wr{};
  get_widget_screen_rect(all[2]->w, &wr);
  // The finished mark stands at the poster's top-right corner (the table's row 34).
  const rect &mark = local_get_table()[34];
  EXPECT_TRUE(near(pixel(shot, wr.left + mark.left + 5, wr.top + mark.top + 16), 0x1E6E2E));
  // The finished mark's white tick (the icon theme's), its corner low in the green disc.
  EXPECT_TRUE(near(pixel(shot, wr.left + mark.left + 10, wr.top + mark.top + 14), 0xFFFFFF));
  // Tail segments: L = S + U + W over T.
  uint64_t S = 7 * MiB, U = 2 * MiB + 300 + 300, W = 5000;
  uint64_t L = S + U + W;
  uint64_t R = 6 * GiB - 100 * MiB;  // all downloads finished
  uint64_t O = 10 * GiB - R - L;
  const rect bar = local_get_table()[27];
  rect tail{};
  get_widget_screen_rect(v->tail, &tail);
  int y = tail.top + (bar.top + bar.bottom) / 2;
  int width = bar.right - bar.left;
  int blue = int(O * uint64_t(width) / (10 * GiB));
  int purple = int(L * uint64_t(width) / (10 * GiB));
  EXPECT_TRUE(near(pixel(shot, bar.left + blue - 2, y), 0x2F7FD8));
  if (purple > 0) {
    EXPECT_TRUE(near(pixel(shot, bar.left + blue, y), 0x8E44AD));
  }
  EXPECT_TRUE(near(pixel(shot, bar.left + blue + purple + 2, y), 0x303030));
}

TEST_F(LocalWndTest, TapsPauseAndResumeDownloadsAndPlayFinishedFiles) {
  uint32_t slow = save("Slow Film", 90, 1, add_file("slow.bin", 40 * MiB, 256 * 1024));
  ASSERT_TRUE(h_->wait_until([&] {
    int32_t s = local_get_download_task_status(lib_, slow);
    return s == LOCAL_STATE_RUNNING || s == LOCAL_STATE_WAITING;
  }));
  const std::string clip = qvtest::clip("h264_aac.mp4");
  if (!clip.empty()) {
    fs::copy_file(clip, upload_ + "movie.mp4", fs::copy_options::overwrite_existing);
    ASSERT_EQ(local_add_wifi_task(lib_, "movie.mp4", uint32_t(fs::file_size(clip)), 0), 0);
  }
  open_local();
  local_view *v = view();
  local_cell *c = cell_named(v->main_list, "Slow Film");
  ASSERT_NE(c, nullptr);
  tap_cell(c);
  EXPECT_EQ(local_get_download_task_status(lib_, slow), LOCAL_STATE_PAUSED);
  char key[64];
  snprintf(key, sizeof key, LOCAL_WND_PAUSED_SETTING, slow);
  int32_t paused = 0;
  EXPECT_EQ(vzm_settings_get_bool_item(key, &paused), 0);
  EXPECT_EQ(paused, 1);
  // Resuming into a full disk tells so and leaves the download paused.
  qv_set_free_disk_source([](const char *, uint32_t *kb) -> int32_t {
    *kb = 50 * 1024;
    return 0;
  });
  h_->run_for(1000);
  tap_cell(c);
  qv_set_free_disk_source(nullptr);
  ASSERT_NE(app_common_msg_wnd_text(), nullptr);
  EXPECT_STREQ(app_common_msg_wnd_text(), LOCAL_WND_DISK_FULL);
  EXPECT_EQ(local_get_download_task_status(lib_, slow), LOCAL_STATE_PAUSED);
  press_box_button(0);
  EXPECT_EQ(gp_msg_wnd, nullptr);
  h_->run_for(1000);
  tap_cell(c);
  int32_t s = local_get_download_task_status(lib_, slow);
  EXPECT_TRUE(s == LOCAL_STATE_RUNNING || s == LOCAL_STATE_WAITING) << s;
  EXPECT_EQ(vzm_settings_get_bool_item(key, &paused), 0);
  EXPECT_EQ(paused, 0);
  // In edit mode a tap does nothing.
  tap_widget(v->edit_btn);
  EXPECT_EQ(v->edit_mode, 1);
  h_->run_for(1000);
  tap_cell(c);
  s = local_get_download_task_status(lib_, slow);
  EXPECT_TRUE(s == LOCAL_STATE_RUNNING || s == LOCAL_STATE_WAITING) << s;
  tap_widget(v->edit_btn);
  EXPECT_EQ(v->edit_mode, 0);
  if (clip.empty()) return;
  // A Wi-Fi film plays on the player screen.
  h_->run_for(1000);
  tap_cell(cell_named(v->main_list, "movie.mp4"));
  ASSERT_TRUE(h_->wait_until([&] { return current_module() == APP_MODULE_PLAYER; }));
  ASSERT_NE(player_current_screen(), nullptr);
  EXPECT_EQ(player_current_screen()->type, 3);
  app_module_scheduler_close(scheduler(), APP_MODULE_PLAYER, 0, 0);
  h_->idle();
  EXPECT_EQ(current_module(), APP_MODULE_LOCAL);
  EXPECT_NE(view()->win, nullptr);
}

TEST_F(LocalWndTest, FinishedFilmsOfEveryKindPlayFromTheirCells) {
  if (red_film().empty()) GTEST_SKIP() << "ffmpeg is not installed";
  uint32_t saved = save("Lone Film", 70, 1, add_film("lone.mp4"));
  uint32_t web = manager_task(add_film("web.mp4"));
  ASSERT_NE(web, 0u);
  ASSERT_EQ(local_add_web_download_task(lib_, "Web Film", web), 0);
  uint32_t vlib = lan_task(add_film("vlib.mp4"), "vlib.mp4", fs::file_size(red_film()),
                           "0123456789ABCDEF0123456789ABCDEF01234567");
  ASSERT_NE(vlib, 0u);
  ASSERT_EQ(local_add_video_lib_task(lib_, vlib), 0);
  for (uint32_t id : {saved, web, vlib}) ASSERT_TRUE(wait_state(id, LOCAL_STATE_FINISHED)) << id;
  // The saved film and the web download are kept in block mode, the video-library file (a LAN
  // download) as a plain file.
  auto path_of = [](uint32_t id) {
    vzm_task_info info{};
    EXPECT_EQ(vzm_get_task_info(id, &info), 0);
    return std::string(info._folder) + info._file_name;
  };
  EXPECT_TRUE(vzmtest::kept_in_block_mode(path_of(saved))) << path_of(saved);
  EXPECT_TRUE(vzmtest::kept_in_block_mode(path_of(web))) << path_of(web);
  std::error_code ec;
  EXPECT_EQ(fs::file_size(path_of(vlib), ec), fs::file_size(red_film()));
  EXPECT_FALSE(fs::exists(path_of(vlib) + ".qz.cfg"));
  open_local();
  // A saved film (type 2) plays by its task id, a web download (11) by its address through its
  // task, and a video-library file (4) by its path; leaving the player returns to the window.
  const struct {
    uint32_t id;
    int32_t type;
  } kinds[] = {{saved, 2}, {web, 11}, {vlib, 4}};
  for (const auto &k : kinds) {
    SCOPED_TRACE(k.type);
    local_cell *c = nullptr;
    for (local_cell *x : cells(view()->main_list))
      if (x != nullptr && x->task_id == k.id) c = x;
    ASSERT_NE(c, nullptr);
    h_->run_for(1000);
    tap_cell(c);
    expect_playing(k.type);
    if (HasFatalFailure()) return;
    if (k.type == 2) {
      EXPECT_EQ(player_current_screen()->local_task_id, saved);
    }
    leave_player();
    ASSERT_NE(view()->win, nullptr);
  }
}

// A saved film of two parts: its cell plays the first part; the control bar's next button plays
// the second by its own task; leaving records the film's history by part, and the next play
// from the cell starts at that part and second. Next on the last part of the film's only
// episode ends on the end page.
TEST_F(LocalWndTest, SavedFilmOfTwoPartsPlaysTheNextPartAndResumesAtItsPart) {
  if (red_film().empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string a = add_film("two_a.mp4"), b = add_film("two_b.mp4");
  const char *urls[2] = {a.c_str(), b.c_str()};
  ASSERT_EQ(local_add_download_task(lib_, "Two Parts", 81, 1, urls, 2), 0);
  const uint32_t id = lib_->module->entries.back()->download->local_task_id;
  ASSERT_TRUE(wait_state(id, LOCAL_STATE_FINISHED));
  open_local();
  auto tap_film = [&] {
    local_cell *c = nullptr;
    for (local_cell *x : cells(view()->main_list))
      if (x != nullptr && x->task_id == id) c = x;
    ASSERT_NE(c, nullptr);
    h_->run_for(1000);
    tap_cell(c);
  };
  auto position = [] {
    player_screen *s = player_current_screen();
    vmr_player *p = s != nullptr ? player_playwnd_get_vmr_player(s) : nullptr;
    vmr_video_info info{};
    if (p == nullptr || vmr_get_state(p) != VMR_STATE_PLAYING || vmr_get_video_info(p, &info) != 0)
      return -1;
    return int32_t(info.position);
  };
  auto tap_switch = [&](widget *button) {
    playertest::show_bars(player_current_screen());
    // Half a second on the virtual clock apart from the last tap (the harness's own run_for
    // returns only when a playing film ends).
    auto &clock = static_cast<platform::ManualClock &>(h_->application().run_loop().clock());
    for (int i = 0; i < 5; ++i) {
      clock.advance(100);
      for (int pass = 0; pass < 4 && h_->application().run_loop().run_pass(0); ++pass) {
      }
    }
    tap_widget(button);
  };
  tap_film();
  expect_playing(2);
  if (HasFatalFailure()) return;
  player_screen *s = player_current_screen();
  EXPECT_EQ(s->local_task_id, id);
  EXPECT_EQ(s->part_count, 2);
  EXPECT_EQ(s->part_index, 0);
  EXPECT_EQ(std::string(s->url), a);
  EXPECT_EQ(s->left_enabled, 0);
  EXPECT_EQ(s->right_enabled, 1);

  tap_switch(s->right_btn);
  ASSERT_TRUE(h_->wait_until([&] {
    return player_current_screen()->part_index == 1 &&
           std::string(player_current_screen()->url) == b && position() >= 2;
  })) << player_current_screen()->part_index
      << " " << player_current_screen()->url;
  s = player_current_screen();
  EXPECT_EQ(s->left_enabled, 1);
  EXPECT_EQ(s->right_enabled, 0);
  const int32_t left_at = position();
  leave_player();
  history *h = nullptr;
  ASSERT_EQ(app_module_get_history(&h), 0);
  history_local_record key{81, 1, 0, 0, 0}, rec{};
  ASSERT_EQ(history_get_local_record(h, &key, &rec), 0);
  EXPECT_EQ(rec._part, 1);
  EXPECT_GE(rec._position, left_at);

  tap_film();
  expect_playing(2);
  if (HasFatalFailure()) return;
  s = player_current_screen();
  EXPECT_EQ(s->part_index, 1);
  EXPECT_EQ(std::string(s->url), b);
  EXPECT_EQ(s->resume_position, rec._position);
  EXPECT_GE(position(), rec._position);
  // Past the film's last part: the end page.
  player_play_next_part(s);
  EXPECT_TRUE(h_->wait_until([&] { return player_endpage_wnd_is_show(s) != 0; }));
  leave_player();
}

// Two saved episodes of one film (saved films, kept in block mode and read by their task ids)
// play after the client restarts: the first from its cell in the series folder, a seek far into
// it, and next at its end plays the second episode. Deleting the second removes both its files.
TEST_F(LocalWndTest, SavedEpisodesPlaySeekAndGoOnToTheNextEpisodeAfterARestart) {
  if (red_film().empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const uint32_t first = save("Pair 第1集", 83, 1, add_film("pair1.mp4"));
  const uint32_t second = save("Pair 第2集", 83, 2, add_film("pair2.mp4"));
  for (uint32_t id : {first, second}) ASSERT_TRUE(wait_state(id, LOCAL_STATE_FINISHED)) << id;
  restart_client();
  if (HasFatalFailure()) return;
  open_local();
  local_view *v = view();
  ASSERT_EQ(cells(v->main_list).size(), 1u);
  tap_cell(cells(v->main_list)[0]);
  ASSERT_NE(v->folder_win, nullptr);
  h_->run_for(1000);
  ASSERT_EQ(cells(v->folder_list).size(), 2u);
  ASSERT_EQ(cells(v->folder_list)[0]->task_id, first);
  tap_cell(cells(v->folder_list)[0]);
  expect_playing(2);
  if (HasFatalFailure()) return;
  player_screen *s = player_current_screen();
  EXPECT_EQ(s->local_task_id, first);
  EXPECT_EQ(s->right_enabled, 1);  // a next episode
  // A seek to 4 minutes in, as the control bar's drag sends it.
  player_vmr_send_cmd(s, VMR_CMD_SEEK, 240);
  EXPECT_TRUE(h_->wait_until([] { return position() >= 240; })) << position();
  // Next: the second episode's film, by its own task.
  player_play_next_part(s);
  EXPECT_TRUE(h_->wait_until([&] {
    player_screen *now = player_current_screen();
    return now != nullptr && now->local_task_id == second && position() >= 1 && position() < 240;
  })) << position();
  leave_player();
  // Deleted from the library, the second episode leaves neither of its files.
  vzm_task_info info{};
  ASSERT_EQ(vzm_get_task_info(second, &info), 0);
  const std::string path = std::string(info._folder) + info._file_name;
  ASSERT_TRUE(vzmtest::kept_in_block_mode(path)) << path;
  ASSERT_EQ(local_func_remove_download_task(lib_->module, second), 0);
  EXPECT_TRUE(
      h_->wait_until([&] { return !fs::exists(path + ".qz") && !fs::exists(path + ".qz.cfg"); }));
  EXPECT_TRUE(vzmtest::kept_in_block_mode([&] {
    vzm_task_info kept{};
    vzm_get_task_info(first, &kept);
    return std::string(kept._folder) + kept._file_name;
  }()));
}

TEST_F(LocalWndTest, FolderViewListsPlaysReopensAndDeletesEpisodes) {
  if (red_film().empty()) GTEST_SKIP() << "ffmpeg is not installed";
  // Enough episodes that the folder view scrolls.
  const int kEpisodes = 20;
  std::vector<uint32_t> ep(kEpisodes + 1);
  for (int i : {3, 1, 2, 9, 5, 4, 6, 8, 7, 20, 10, 11, 12, 13, 14, 15, 16, 17, 19, 18})
    ep[size_t(i)] = save("Show 第" + std::to_string(i) + "集", 55, i,
                         add_film("s" + std::to_string(i) + ".mp4"));
  for (int i = 1; i <= kEpisodes; ++i) ASSERT_TRUE(wait_state(ep[size_t(i)], LOCAL_STATE_FINISHED));
  open_local();
  local_view *v = view();
  std::vector<local_cell *> all = cells(v->main_list);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->subs.size(), size_t(kEpisodes));
  tap_cell(all[0]);
  ASSERT_NE(v->folder_win, nullptr);
  std::vector<local_cell *> episodes = cells(v->folder_list);
  ASSERT_EQ(episodes.size(), size_t(kEpisodes));
  for (size_t i = 0; i < size_t(kEpisodes); ++i) EXPECT_EQ(episodes[i]->task_id, ep[i + 1]);
  h_->run_for(2500);
  platform::Image folder_shot = h_->snapshot();
  Harness::save_png(folder_shot, VANTOR_SCREENS, "local_folder_view.png");
  // The folder view's return button is the head's return picture (grey, white arrow).
  widget *folder_back =
      Harness::find(&v->folder_win->base, {LOCAL_WND_ID_HEAD, LOCAL_WND_ID_RETURN});
  ASSERT_NE(folder_back, nullptr);
  rect fb{};
  get_widget_screen_rect(folder_back, &fb);
  EXPECT_TRUE(near(pixel(folder_shot, fb.left + 50, fb.top + 24), 0x858585));
  EXPECT_TRUE(near(pixel(folder_shot, fb.left + 26, fb.top + 34), 0xFFFFFF));

  // Scrolled to its end, the last episode plays as a saved film (type 2); coming back reopens
  // the folder view on the same series folder at the same scroll position.
  // Scrolled down by one row of cells.
  rect first{}, second{};
  get_widget_screen_rect(cells(v->folder_list)[0]->w, &first);
  int32_t row = 0;
  for (local_cell *c : cells(v->folder_list)) {
    get_widget_screen_rect(c->w, &second);
    if (second.top > first.top) {
      row = second.top - first.top;
      break;
    }
  }
  ASSERT_GT(row, 0);
  eui_point down{0, row};
  listviewex_set_offset(v->folder_list, &down, 0);
  h_->idle();
  eui_point scrolled{};
  listviewex_get_offset(v->folder_list, &scrolled);
  ASSERT_GT(scrolled.y, 0);
  h_->run_for(1000);
  // The last episode whose cell lies wholly inside the scrolled list (cell rectangles are those
  // of the unscrolled content).
  rect shown{};
  get_widget_screen_rect(v->folder_list, &shown);
  size_t pick = size_t(kEpisodes);
  rect at{};
  for (size_t i = size_t(kEpisodes); i-- > 0 && pick == size_t(kEpisodes);) {
    get_widget_screen_rect(cells(v->folder_list)[i]->w, &at);
    at.top -= scrolled.y;
    at.bottom -= scrolled.y;
    if (at.top >= shown.top && at.bottom <= shown.bottom) pick = i;
  }
  ASSERT_LT(pick, size_t(kEpisodes));
  ASSERT_GT(pick, 0u) << "the scrolled view still shows the first episode";
  h_->tap(float(at.left + 70), float(at.top + 90));
  h_->idle();
  expect_playing(2);
  if (HasFatalFailure()) return;
  EXPECT_EQ(player_current_screen()->local_task_id, ep[pick + 1]);
  EXPECT_NE(v->open_folder, nullptr);
  leave_player();
  ASSERT_EQ(current_module(), APP_MODULE_LOCAL);
  ASSERT_NE(v->folder_win, nullptr);
  ASSERT_EQ(cells(v->folder_list).size(), size_t(kEpisodes));
  eui_point back_at{};
  listviewex_get_offset(v->folder_list, &back_at);
  EXPECT_EQ(back_at.y, scrolled.y);
  EXPECT_EQ(back_at.x, scrolled.x);

  // Deleting one episode in edit mode removes its download; closing updates the folder cell.
  // (Back at the top: the taps aim at the cells' unscrolled places.)
  eui_point top{0, 0};
  listviewex_set_offset(v->folder_list, &top, 0);
  h_->idle();
  h_->run_for(1000);
  delete_in_edit_mode(v->folder_edit, cells(v->folder_list)[0]);
  EXPECT_EQ(cells(v->folder_list).size(), size_t(kEpisodes - 1));
  EXPECT_EQ(local_func_is_download_task_exist_exx(lib_, ep[1]), 0);
  widget *back = Harness::find(&v->folder_win->base, {LOCAL_WND_ID_HEAD, LOCAL_WND_ID_RETURN});
  h_->run_for(1000);
  tap_widget(back);
  EXPECT_EQ(v->folder_win, nullptr);
  EXPECT_EQ(v->open_folder, nullptr);
  all = cells(v->main_list);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->subs.size(), size_t(kEpisodes - 1));

  // Deleting the last episodes removes the series cell when the view closes.
  h_->run_for(1000);
  tap_cell(all[0]);
  ASSERT_NE(v->folder_win, nullptr);
  for (int i = 0; i < kEpisodes - 1; ++i) {
    h_->run_for(1000);
    delete_in_edit_mode(v->folder_edit, cells(v->folder_list)[0]);
  }
  EXPECT_EQ(cells(v->folder_list).size(), 0u);
  EXPECT_FALSE(is_widget_enable(v->folder_edit));
  back = Harness::find(&v->folder_win->base, {LOCAL_WND_ID_HEAD, LOCAL_WND_ID_RETURN});
  h_->run_for(1000);
  tap_widget(back);
  EXPECT_EQ(listviewex_get_row_num(v->main_list), 0);
  EXPECT_TRUE(is_widget_visible(v->empty_text));
  EXPECT_FALSE(is_widget_enable(v->edit_btn));
}

TEST_F(LocalWndTest, ReopenedFolderNeedsTheSameFilmAtItsPlace) {
  uint32_t a1 = save("A 第1集", 11, 1, add_file("a1.bin", 1 * MiB));
  uint32_t a2 = save("A 第2集", 11, 2, add_file("a2.bin", 1 * MiB));
  for (uint32_t id : {a1, a2}) ASSERT_TRUE(wait_state(id, LOCAL_STATE_FINISHED));
  open_local();
  local_view *v = view();
  tap_cell(cells(v->main_list)[0]);
  ASSERT_NE(v->folder_win, nullptr);
  h_->run_for(1000);
  tap_cell(cells(v->folder_list)[0]);
  ASSERT_TRUE(h_->wait_until([&] { return current_module() == APP_MODULE_PLAYER; }));
  // While the film plays the series is removed: its place is empty on the way back.
  local_func_remove_download_task(lib_->module, a1);
  local_func_remove_download_task(lib_->module, a2);
  app_module_scheduler_close(scheduler(), APP_MODULE_PLAYER, 0, 0);
  h_->idle();
  if (gp_msg_wnd != nullptr) app_common_destory_g_wnd();
  ASSERT_EQ(current_module(), APP_MODULE_LOCAL);
  EXPECT_EQ(v->folder_win, nullptr);
  EXPECT_EQ(v->open_folder, nullptr);
  EXPECT_NE(v->win, nullptr);
}

TEST_F(LocalWndTest, EditModeDeletesSharedItemsAndOutsideChangesShowAtTheNextFill) {
  put(docs_ + "keep.mp4", 1000);
  put(docs_ + "gone.mp4", 1000);
  put(docs_ + "folder/inner/deep.txt", 10);
  put(docs_ + "sub1.ass", 10);
  put(upload_ + "w.mp4", 2000);
  ASSERT_EQ(local_add_wifi_task(lib_, "w.mp4", 2000, 0), 0);
  history *hist = nullptr;
  app_module_get_history(&hist);
  history_wifi_movie_record rec{};
  snprintf(rec._path, sizeof rec._path, "%s", (docs_ + "gone.mp4").c_str());
  rec._state = 2;
  ASSERT_EQ(history_update_wifi_movie_record(hist, &rec), 0);
  open_local();
  local_view *v = view();
  local_wnd_load_posters(lib_->module, v->main_list);
  EXPECT_EQ(cell_named(v->main_list, "gone.mp4")->watched, 2);
  EXPECT_EQ(cell_named(v->main_list, "keep.mp4")->watched, 1);

  delete_in_edit_mode(v->edit_btn, cell_named(v->main_list, "gone.mp4"), true);
  EXPECT_FALSE(fs::exists(docs_ + "gone.mp4"));
  EXPECT_EQ(cell_named(v->main_list, "gone.mp4"), nullptr);
  history_wifi_movie_record out{};
  ASSERT_EQ(history_get_wifi_movie_record(hist, (docs_ + "gone.mp4").c_str(), &out), 0);
  EXPECT_EQ(out._state, 0);  // no record any more
  delete_in_edit_mode(v->edit_btn, cell_named(v->main_list, "folder"));
  EXPECT_FALSE(fs::exists(docs_ + "folder"));
  delete_in_edit_mode(v->edit_btn, cell_named(v->main_list, "w.mp4"));
  EXPECT_FALSE(fs::exists(upload_ + "w.mp4"));
  EXPECT_EQ(local_is_wifi_task_exist(lib_, "w.mp4"), 0);
  // The subtitle folder's cell deletes every subtitle file.
  local_cell *subs = cells(v->main_list)[0];
  ASSERT_EQ(subs->is_subtitle_folder, 1);
  delete_in_edit_mode(v->edit_btn, subs);
  EXPECT_FALSE(fs::exists(docs_ + "sub1.ass"));
  EXPECT_TRUE(fs::exists(docs_ + "keep.mp4"));
  ASSERT_EQ(cells(v->main_list).size(), 1u);

  // Changes made from a computer show at the next screen unlock.
  fs::rename(docs_ + "keep.mp4", docs_ + "renamed.mp4");
  put(docs_ + "new dir/x.mp4", 50);
  system_event_param p{};
  p._user_data = reinterpret_cast<intptr_t>(lib_->module);
  local_callback_unlock_screen_activate(&p);
  h_->idle();
  EXPECT_EQ(cell_named(v->main_list, "keep.mp4"), nullptr);
  EXPECT_NE(cell_named(v->main_list, "renamed.mp4"), nullptr);
  EXPECT_NE(cell_named(v->main_list, "new dir"), nullptr);

  // A directory opens its view; deleting inside it deletes the file; back shows the main list.
  h_->run_for(1000);
  tap_widget(v->edit_btn);
  EXPECT_EQ(v->edit_mode, 0);
  h_->run_for(1000);
  tap_cell(cell_named(v->main_list, "new dir"));
  EXPECT_EQ(v->view_mode, 1);
  ASSERT_NE(v->dir_list, nullptr);
  ASSERT_EQ(cells(v->dir_list).size(), 1u);
  EXPECT_TRUE(is_widget_visible(v->dir_back));
  EXPECT_FALSE(is_widget_visible(v->main_list));
  delete_in_edit_mode(v->edit_btn, cells(v->dir_list)[0]);
  EXPECT_FALSE(fs::exists(docs_ + "new dir/x.mp4"));
  EXPECT_EQ(listviewex_get_row_num(v->dir_list), 0);
  h_->run_for(1000);
  tap_widget(v->dir_back);
  EXPECT_EQ(v->view_mode, 0);
  EXPECT_TRUE(is_widget_visible(v->main_list));
  EXPECT_NE(cell_named(v->main_list, "renamed.mp4"), nullptr);
}

TEST_F(LocalWndTest, ArchiveCellUnpacksIntoTheFirstFreeNameAndTheListFollows) {
  if (!qvtest::run_tool({"zip", "-v"})) GTEST_SKIP() << "zip is not installed";
  const std::string src = dir_.path() + "/src";
  put(src + "/a.txt", 1234);
  put(src + "/sub/b.txt", 99);
  ASSERT_TRUE(
      qvtest::run_tool({"sh", "-c", "cd '" + src + "' && zip -q -r '" + docs_ + "film.zip' ."}));
  fs::create_directories(docs_ + "film");
  for (int i = 1; i <= 10; ++i) fs::create_directories(docs_ + "film_" + std::to_string(i));
  open_local();
  local_view *v = view();
  local_cell *zip = cell_named(v->main_list, "film.zip");
  ASSERT_NE(zip, nullptr);
  tap_cell(zip);
  ASSERT_TRUE(h_->wait_until([] {
    return app_common_msg_wnd_text() != nullptr &&
           strcmp(app_common_msg_wnd_text(), "解压完成") == 0;
  }));
  h_->idle();
  EXPECT_TRUE(fs::exists(docs_ + "film_11/a.txt"));
  EXPECT_EQ(fs::file_size(docs_ + "film_11/sub/b.txt"), 99u);
  EXPECT_FALSE(fs::exists(docs_ + "film.zip"));
  app_common_destory_g_wnd();
  ASSERT_TRUE(h_->wait_until([&] { return cell_named(view()->main_list, "film_11") != nullptr; }));
  EXPECT_EQ(cell_named(view()->main_list, "film.zip"), nullptr);
}

// Names with ':' and '?' and a link come out of the archive's cell; an archive that also holds a
// name too long for the file system stays, with "解压失败" shown and no folder left behind.
TEST_F(LocalWndTest, ArchiveCellWritesEveryEntryOrKeepsTheArchive) {
  ASSERT_TRUE(ziptest::make_archive("names", docs_ + "names.zip"));
  ASSERT_TRUE(ziptest::make_archive("names_too_long", docs_ + "long.zip"));
  open_local();
  auto shown = [](const char *text) {
    return [text] {
      return app_common_msg_wnd_text() != nullptr && strcmp(app_common_msg_wnd_text(), text) == 0;
    };
  };
  local_cell *names = cell_named(view()->main_list, "names.zip");
  ASSERT_NE(names, nullptr);
  tap_cell(names);
  ASSERT_TRUE(h_->wait_until(shown("解压完成")));
  h_->idle();
  EXPECT_EQ(ziptest::read_file(docs_ + "names/Ep 1: Pilot.mkv"), "pilot");
  EXPECT_EQ(ziptest::read_file(docs_ + "names/what?.txt"), "question");
  EXPECT_TRUE(fs::is_symlink(docs_ + "names/latest.mkv"));
  EXPECT_EQ(ziptest::read_file(docs_ + "names/latest.mkv"), "pilot");
  EXPECT_FALSE(fs::exists(docs_ + "names.zip"));
  app_common_destory_g_wnd();
  ASSERT_TRUE(h_->wait_until([&] { return cell_named(view()->main_list, "names") != nullptr; }));

  h_->run_for(1000);
  local_cell *too_long = cell_named(view()->main_list, "long.zip");
  ASSERT_NE(too_long, nullptr);
  tap_cell(too_long);
  ASSERT_TRUE(h_->wait_until(shown("解压失败")));
  h_->idle();
  EXPECT_TRUE(fs::exists(docs_ + "long.zip"));
  EXPECT_FALSE(fs::exists(docs_ + "long"));
  app_common_destory_g_wnd();
  EXPECT_NE(cell_named(view()->main_list, "long.zip"), nullptr);
}

// Names with ':' and '?', valid here, leave from their cells: the folder an archive of such a
// name unpacks into (its links removed, never followed), an entry inside it from the folder
// view, and a file of the shared folder; a film of such a name plays. Names that are not one
// component of the shared folder stay refused.
TEST_F(LocalWndTest, NamesWithColonOrQuestionMarkAreDeletedFromTheirCells) {
  ASSERT_TRUE(ziptest::make_archive("names", docs_ + "Ep 1: x.zip"));
  put(docs_ + "what?.txt", 10);
  const std::string outside = dir_.path() + "/outside";
  put(outside + "/keep.txt", 10);
  const bool film = !red_film().empty();
  if (film) fs::copy_file(red_film(), docs_ + "Ep 2: why?.mp4");
  open_local();
  local_view *v = view();
  tap_cell(cell_named(v->main_list, "Ep 1: x.zip"));
  ASSERT_TRUE(h_->wait_until([] {
    return app_common_msg_wnd_text() != nullptr &&
           strcmp(app_common_msg_wnd_text(), "解压完成") == 0;
  }));
  h_->idle();
  app_common_destory_g_wnd();
  ASSERT_TRUE(h_->wait_until([&] { return cell_named(v->main_list, "Ep 1: x") != nullptr; }));
  ASSERT_TRUE(fs::exists(docs_ + "Ep 1: x/what?.txt"));
  fs::create_directory_symlink(outside, docs_ + "Ep 1: x/out");

  if (film) {
    h_->run_for(1000);
    tap_cell(cell_named(v->main_list, "Ep 2: why?.mp4"));
    expect_playing(3);
    if (HasFatalFailure()) return;
    leave_player();
  }

  // Inside the folder's view.
  h_->run_for(1000);
  tap_cell(cell_named(v->main_list, "Ep 1: x"));
  ASSERT_EQ(v->view_mode, 1);
  delete_in_edit_mode(v->edit_btn, cell_named(v->dir_list, "what?.txt"));
  EXPECT_FALSE(fs::exists(docs_ + "Ep 1: x/what?.txt"));
  EXPECT_EQ(cell_named(v->dir_list, "what?.txt"), nullptr);
  EXPECT_EQ(ziptest::read_file(docs_ + "Ep 1: x/Ep 1: Pilot.mkv"), "pilot");
  h_->run_for(1000);
  tap_widget(v->dir_back);
  ASSERT_EQ(v->view_mode, 0);

  delete_in_edit_mode(v->edit_btn, cell_named(v->main_list, "Ep 1: x"));
  EXPECT_FALSE(fs::exists(docs_ + "Ep 1: x"));
  EXPECT_EQ(cell_named(v->main_list, "Ep 1: x"), nullptr);
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  delete_in_edit_mode(v->edit_btn, cell_named(v->main_list, "what?.txt"));
  EXPECT_FALSE(fs::exists(docs_ + "what?.txt"));
  EXPECT_EQ(cell_named(v->main_list, "what?.txt"), nullptr);

  // The file layer reads '\\' as a separator: "sub\\a.txt" would be "sub/a.txt".
  put(docs_ + "sub/a.txt", 10);
  for (const char *name : {"", ".", "..", "sub/a.txt", "sub\\a.txt", "../outside"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(local_func_remove_usb_task(lib_->module, name, 1, 0), -1);
    EXPECT_EQ(local_func_remove_usb_task(lib_->module, name, 0, 0), -1);
    EXPECT_EQ(local_func_remove_subtitle_file(lib_->module, name, 3), -1);
  }
  for (const std::string &path :
       {docs_ + "sub/../sub/a.txt", docs_ + "sub/..", docs_ + "sub\\a.txt", docs_ + "../outside",
        docs_, outside + "/keep.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(local_func_remove_dir_file(lib_->module, path.c_str()), -1);
  }
  EXPECT_TRUE(fs::exists(docs_ + "sub/a.txt"));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
}

}  // namespace local_wnd_test
}  // namespace

namespace {
namespace local_wnd_test {

TEST_F(LocalWndTest, LongTitleTappedOnItsLineOpensTheBubbleTowardTheScreenMiddle) {
  for (int i = 0; i < 5; ++i)
    put(docs_ + "f" + std::to_string(i) + " a film whose title is far wider than its cell.mp4",
        100);
  open_local();
  local_view *v = view();
  std::vector<local_cell *> all = cells(v->main_list);
  ASSERT_EQ(all.size(), 5u);
  rect first{}, last{};
  get_widget_screen_rect(all[0]->w, &first);
  get_widget_screen_rect(all[4]->w, &last);
  ASSERT_LT(first.left, 512);
  ASSERT_GE(last.left, 512);
  // The title line of the first cell (its screen top is past 160 points, so the bubble sits
  // above it): the bubble starts at the cell's left edge.
  h_->tap(float(first.left + 70), float(first.top + 195));
  h_->idle();
  ASSERT_NE(v->bubble, nullptr);
  EXPECT_EQ(current_module(), APP_MODULE_LOCAL);
  rect b{};
  get_widget_screen_rect(&v->bubble->base, &b);
  EXPECT_EQ(b.left, first.left);
  EXPECT_EQ(b.right - b.left, 311);
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "local_wnd_bubble.png");
  EXPECT_GT(ink(shot, b.left + 20, b.top + 10, b.right - 20, b.bottom - 10, 0x303030), 0.02);
  // The last cell's bubble ends at its right edge.
  h_->run_for(1000);
  h_->tap(float(last.left + 70), float(last.top + 195));
  h_->idle();
  get_widget_screen_rect(&v->bubble->base, &b);
  EXPECT_EQ(b.right, last.right);
  // A tap on the bubble closes it.
  h_->run_for(1000);
  h_->tap(float(b.left + 100), float(b.top + 20));
  h_->idle();
  EXPECT_FALSE(is_widget_visible(&v->bubble->base));
}

}  // namespace local_wnd_test
}  // namespace

namespace {
namespace local_wnd_test {

TEST_F(LocalWndTest, CellularWithARunningDownloadAsksAndNoPausesEverything) {
  uint32_t slow = save("Slow", 91, 1, add_file("slow2.bin", 40 * MiB, 256 * 1024));
  ASSERT_TRUE(h_->wait_until([&] {
    int32_t s = local_get_download_task_status(lib_, slow);
    return s == LOCAL_STATE_RUNNING || s == LOCAL_STATE_WAITING;
  }));
  open_local();
  local_view *v = view();
  h_->delegate().notifyNetworkStatusOrTypeHasBeenChanged(2, 1);
  h_->idle();
  ASSERT_NE(app_common_msg_wnd_text(), nullptr);
  EXPECT_STREQ(app_common_msg_wnd_text(),
               "您当前使用的是3G网络，继续下载本地视频会消耗3G流量，是否下载？");
  EXPECT_TRUE(is_widget_enable(v->wifi_btn));
  press_box_button(1);  // "否"
  // The pause goes through the download manager's thread, which reports it back.
  EXPECT_TRUE(h_->wait_until(
      [&] { return local_get_download_task_status(lib_, slow) == LOCAL_STATE_PAUSED; }));
  // Without any network the transfer button is off.
  h_->delegate().notifyNetworkStatusOrTypeHasBeenChanged(0, 2);
  h_->idle();
  EXPECT_FALSE(is_widget_enable(v->wifi_btn));
  h_->delegate().notifyNetworkStatusOrTypeHasBeenChanged(1, 0);
  h_->idle();
  EXPECT_TRUE(is_widget_enable(v->wifi_btn));
}

}  // namespace local_wnd_test
}  // namespace
