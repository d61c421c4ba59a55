// The offline space in the running client (headless backend): from choosing a finished cloud
// file in the task list (its play addresses asked at the cloud stand-in, the stream from nginx
// with the member's cookie) to its first picture on the screen, beside mpv opening the same
// address with the same cookie header (--http-header-fields), start to first frame.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app.h"
#include "app_harness.h"
#include "app_main_wnd.h"
#include "cloud_play.h"
#include "farlo_server.h"
#include "iLumbraHDAppDelegate.h"
#include "media_clips.h"
#include "member_service.h"
#include "nginx_server.h"
#include "player.h"
#include "shell/app_module_scheduler.h"
#include "temp_dir.h"
#include "vzm/farlo/farlo_impl.h"
#include "vzm/member/member_utility.h"
#include "widget/edit.h"
#include "widget/listviewex.h"

namespace {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

const char kPassword[] = "bench-pw";
const uint64_t kUserId = 3000000000ull;
const char kGcid[] = "00112233445566778899AABBCCDDEEFF00112233";

qvtest::TempDir *g_dir = new qvtest::TempDir;
qvtest::MemberService *g_members = new qvtest::MemberService;
qvtest::FarloServer *g_cloud = new qvtest::FarloServer;
qvtest::NginxServer *g_nginx = new qvtest::NginxServer;

std::string digest_of(const std::string &text) {
  // One char more than the digest length, for the terminating zero that the conversion to a string
  // on return relies on.
  char out[MEMBER_DIGEST_LEN + 1] = "";
  encode_password_by_md5(text.c_str(), uint32_t(text.size()), out);
  return out;
}

// Only the address matters: it gives kMain a non-null instance pointer to hand out.
int g_main = 0;
// A main module reduced to its answers: the first entry hands out the instance, three more report
// success and the rest are null. The entries are positional, so reordering the fields of
// APP_MODULE_OPS would silently move them.
const APP_MODULE_OPS kMain = {[](void **i) -> int32_t {
                                *i = &g_main;
                                return 0;
                              },
                              nullptr,
                              nullptr,
                              [](void *) -> int32_t { return 0; },
                              [](void *, void *) -> int32_t { return 0; },
                              [](void *, void *) -> int32_t { return 0; },
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

std::string g_error;

// The services, the clip and one logged-in client showing the task list; null on failure
// (g_error says why).
Harness *client() {
  // The lambda runs once, at the first call, and its result is kept even when it is null. After a
  // failure both benchmarks therefore skip with the same g_error, and nothing is tried again.
  static Harness *h = []() -> Harness * {
    // OpenAL Soft reads this when it picks its output, so it is set before the client exists. The
    // null driver needs no sound device.
    setenv("ALSOFT_DRIVERS", "null", 1);
    const std::string www = g_dir->path() + "/www";
    fs::create_directories(www);
    // Twenty seconds at 25 frames a second make 500 frames, with a key frame at least every 25.
    // The solid blue is what blue() later looks for on the screen, so the colour and that test
    // must change together.
    if (!qvtest::make_clip(
            www + "/clip.mp4",
            {"-f", "lavfi", "-i", "color=c=blue:size=1280x720:rate=25:duration=20", "-c:v",
             "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25"})) {
      g_error = "ffmpeg could not make the clip";
      return nullptr;
    }
    if (!g_nginx->start(www) || !g_members->start() || !g_cloud->start()) {
      g_error = "a stand-in did not start";
      return nullptr;
    }
    qvtest::MemberService::Member m;
    m.account = "bench";
    // The digest of the digest's text, not of the password itself: digest_of runs a second time on
    // its own result.
    m.double_digest = digest_of(digest_of(kPassword));
    m.user_id = kUserId;
    m.member_number = 1;
    m.session_id = "S";
    m.login_block = "B";
    m.vip_flag = 1;
    m.vip_rank = 2;
    m.expiry_date = "20301231";
    g_members->add_member(m);
    // The task and the play answer below carry the same kGcid, which ties the listed file to the
    // clip's address. A single task is set, and the wait after the login counts on exactly one
    // row.
    g_cloud->set_tasks({std::string("id=\"1\" restype=\"1\" filesize=\"1000000\" filetype=\"8\" "
                                    "cid=\"") +
                        kGcid + "\" gcid=\"" + kGcid +
                        "\" taskname=\"clip.mp4\" download_status=\"2\" progress=\"100\" "
                        "vod=\"1\" status=\"0\" flag_killed_in_a_second=\"0\" "
                        "left_live_time=\"3600\""},
                       1000000000ull, 500000000ull);
    g_cloud->set_play_answer(kGcid, "<play_url video_time=\"20\" normal_url=\"" +
                                        g_nginx->url("/clip.mp4") +
                                        "\" normal_bit_rate=\"500\" high_url=\"\"/>");
    const std::string home = g_dir->path() + "/root/Documents/.config/";
    fs::create_directories(home + "QZDownload");
    {
      std::ofstream cfg(home + "vzm.cfg");
      cfg << "system.download_path=" << home << "QZDownload/\n";
      for (const char *role :
           {"main_server", "portal_server", "vip_main_server", "vip_portal_server"})
        cfg << "member." << role << "_host=127.0.0.1\nmember." << role
            << "_port=" << g_members->port() << "\n";
      cfg << FARLO_HOST_KEY << "=127.0.0.1\n" << FARLO_PORT_KEY << "=" << g_cloud->port() << "\n";
    }
    auto *c = new Harness(g_dir->path() + "/root", VANTOR_RESOURCES);
    c->start();
    app_module_scheduler_register_module(APP_MODULE_MAIN, &kMain);
    if (app_main_cloud_btn_click() != 0) {
      g_error = "the offline space did not open";
      return nullptr;
    }
    c->idle();
    cloud_module *cm = cloud_current_module();
    window *login = cloud_login_window(cm);
    if (login == nullptr) {
      g_error = "no login window";
      return nullptr;
    }
    // The typed login, as the user would (the password field marked as typed).
    edit_set_content(Harness::find(&login->base, {CLOUD_ID_PANEL, CLOUD_ID_ACCOUNT_EDIT}), "bench");
    edit_set_content(Harness::find(&login->base, {CLOUD_ID_PANEL, CLOUD_ID_PASSWORD_EDIT}),
                     kPassword);
    cm->password_typed = 1;
    widget *button = Harness::find(&login->base, {CLOUD_ID_PANEL, CLOUD_ID_LOGIN_BTN});
    rect r{};
    get_widget_screen_rect(button, &r);
    c->tap(float(r.left + r.right) / 2, float(r.top + r.bottom) / 2);
    // The list alone is not enough: the buffering window must be gone too, or it could still be up
    // when the first tap comes. The module is asked for anew at each poll instead of reusing cm.
    if (!c->wait_until([&] {
          widget *list = cloud_list_view(cloud_current_module(), 0);
          return list != nullptr && listviewex_get_row_num(list) == 1 &&
                 !cloud_buffing_wnd_is_show(cloud_current_module());
        })) {
      g_error = "no task list";
      return nullptr;
    }
    return c;
  }();
  return h;
}

app_module_scheduler *scheduler() {
  app_module_scheduler *s = nullptr;
  app_module_get_module_scheduler(&s);
  return s;
}

// Tests the low byte for blue and bits 16 to 23 for red, and ignores green. 0x0000FF passes (255
// and 0), white fails on its red of 255, and black fails on its blue of 0.
bool blue(uint32_t p) {
  return (p & 0xFF) > 160 && ((p >> 16) & 0xFF) < 90;
}

// The limit is 30 s of real time, as the stream arrives through other threads and nginx, not by
// the virtual clock. The snapshots and the 1 ms sleeps between polls count in the measured time.
bool wait_blue_centre(Harness &h) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // At most four passes before each look at the screen, so a run loop that always has work
    // cannot hold off the snapshot.
    for (int i = 0; i < 4 && h.application().run_loop().run_pass(0); ++i) {
    }
    platform::Image shot = h.snapshot();
    if (blue(shot.at(512, 400))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Closing goes on after the close call returns, so the loop runs until no player is closing or 30
// s have passed. Otherwise the old player's teardown would fall into the next timed round.
void leave(Harness &h) {
  app_module_scheduler_close(scheduler(), APP_MODULE_PLAYER, 0, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (player_closing_players() > 0 && std::chrono::steady_clock::now() < deadline)
    h.application().run_loop().run_pass(5);
  h.idle();
}

void BM_CloudChooseFileToFirstPicture(benchmark::State &state) {
  Harness *h = client();
  if (h == nullptr) return state.SkipWithError(g_error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    // A second on the virtual clock: taps in one place close together make a double tap.
    h->run_for(1000);
    // Looked up again in every round, after the player has closed, rather than keeping a cell
    // pointer from one round to the next.
    widget *row = listviewex_get_cell(cloud_list_view(cloud_current_module(), 0), 0, 0);
    if (row == nullptr) return state.SkipWithError("no row");
    rect r{};
    get_widget_screen_rect(row, &r);
    state.ResumeTiming();
    h->tap(float(r.left + r.right) / 2, float(r.top + r.bottom) / 2);
    if (!wait_blue_centre(*h)) return state.SkipWithError("no picture from the stream");
    state.PauseTiming();
    leave(*h);
    state.ResumeTiming();
  }
}
// Real time, because much of the wait is spent in other threads and in nginx, which the benchmark
// thread's processor time would miss.
BENCHMARK(BM_CloudChooseFileToFirstPicture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MpvCookieStreamToFirstFrame(benchmark::State &state) {
  // Called for its side effects: nginx and the clip must be up even when a filter runs this
  // benchmark alone.
  if (client() == nullptr) return state.SkipWithError(g_error.c_str());
  const std::string header = "--http-header-fields=Cookie: userid=" + std::to_string(kUserId);
  for (auto _ : state) {
    // Each round starts a new mpv process, so its start-up is part of the time. It quits after one
    // frame, with null video and audio outputs and without the user's configuration.
    if (!qvtest::run_tool({"mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=null",
                           "--frames=1", header, g_nginx->url("/clip.mp4")}))
      return state.SkipWithError("mpv is not installed or failed");
  }
}
BENCHMARK(BM_MpvCookieStreamToFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The client is never released (as in the other whole-client benchmarks): the process ends
// without running the static destructors, so the stand-ins and nginx are stopped and the
// temporary folder (the client's data root, the film, nginx's prefix) removed here.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // nginx goes first because it serves from the folder removed below.
  delete g_nginx;  // stops it and removes its prefix folder
  g_cloud->stop();
  g_members->stop();
  // _exit does not flush the stdio buffers, so results still held there would be lost without
  // this.
  fflush(stdout);
  fflush(stderr);
  // With an error code the removal does not throw, so a file that cannot be deleted does not keep
  // the process from ending with 0.
  std::error_code ignored;
  std::filesystem::remove_all(g_dir->path(), ignored);
  _exit(0);
}
