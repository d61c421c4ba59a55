// Saving films into the local library, in the running client: the save flow driven through its
// own call and injected touches on its dialogs, the catalogue stand-in giving the film's parts,
// nginx serving the parts' files, the real download manager and engine downloading them, and the
// library's task-list file read back by later starts (after a clean stop and after SIGKILL).
#include "save_flow.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "app_harness.h"
#include "app_main.h"
#include "catalogue_server.h"
#include "client_process.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "local_library.h"
#include "loopback_server.h"
#include "msg_wnd.h"
#include "nginx_server.h"
#include "ozm_base/ozm_base.h"
#include "ozm_io/ozm_io.h"
#include "page_loading.h"
#include "page_movie_detail.h"
#include "platform/reachability.h"
#include "saved_film.h"
#include "shell/app_module_scheduler.h"
#include "shell/stat_action.h"
#include "shell/system_event.h"
#include "temp_dir.h"
#include "vzm/tree_manager/tree_interface.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_task_manager.h"
#include "widget/listviewex.h"

namespace {
namespace save_flow_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

const uint64_t MiB = 1048576;
// The space dialog's line for the test film (15 MiB + 300,000 bytes) with 250 MiB free of which
// 100 MiB are kept back.
const char *const kSizeLine = "下载该片需15.28MB空间(剩余0.14G可用)";
const int32_t kBar = 20;  // windows sit below the status bar

std::string g_server;
void set_servers(void) {
  clienttest::point_servers_at(g_server);
}
void fresh_process(void) {
  clienttest::reset_process();
}

struct Call {
  intptr_t context;
  int32_t result, kind;
};
std::vector<Call> g_calls;
int32_t on_saved(void *context, int32_t result, int32_t kind) {
  g_calls.push_back({reinterpret_cast<intptr_t>(context), result, kind});
  return 0;
}

std::vector<int32_t> g_badge;
void on_badge(void *, int32_t count, void *) {
  g_badge.push_back(count);
}

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
  return s;
}

std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fault hooks of the library's manager calls: the named call answers code for `count` calls.
std::string g_fault_call;
int32_t g_fault_code = 0;
int32_t g_fault_count = 0;
[[maybe_unused]] int32_t fault_hook(const char *call) {
  if (g_fault_count > 0 && g_fault_call == call) {
    --g_fault_count;
    return g_fault_code;
  }
  return 0;
}

// One part of the film: its level and size, and where nginx serves it.
struct PartFile {
  int part, level;
  uint64_t size;
  std::string path;  // under nginx's root
  std::string bytes;
};

// The pixel's colour is near the wanted one (the blend may round a step off).
bool near(uint32_t pixel, uint32_t want) {
  for (int shift = 0; shift < 24; shift += 8) {
    int a = int((pixel >> shift) & 0xFF), b = int((want >> shift) & 0xFF);
    if (a - b > 3 || b - a > 3) return false;
  }
  return true;
}

class SaveFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_badge.clear();
    local_set_call_hook(nullptr);
    ASSERT_TRUE(server_.start(dir_.path()));
    g_server = server_.base();
    www_ = dir_.path() + "/www";
    fs::create_directories(www_);
    ASSERT_TRUE(nginx_.start(www_)) << nginx_.error_log();
    // A level-3 device.
    ozm_set_device_facts_for_test(2, 768, "4.3");
    set_disk_space_for_test(int64_t(250 * MiB), int64_t(400 * MiB));
    app_set_manager_started_hook(set_servers);
    make_film();
  }
  void TearDown() override {
    stop_client();
    local_set_call_hook(nullptr);
    set_disk_space_for_test(-1, -1);
    app_set_manager_started_hook(nullptr);
    nginx_.stop();
    server_.stop();
  }

  // Starts the client; with_library also starts the library (else it starts on first use).
  void start_client(bool with_library = true) {
    h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
    h_->set_before_start(fresh_process);
    ASSERT_TRUE(h_->start());
    network_ = 0;
    set_network(1);
    if (with_library) start_library();
  }
  void start_library() {
    lib_ = local_get_handle();
    ASSERT_NE(lib_, nullptr);
    lib_->module->network_status = network_;
  }
  void stop_client() { h_.reset(); }

  // What the platform's reachability reports: through the delegate, as a change would come.
  void set_network(int32_t status) {
    h_->delegate().notifyNetworkStatusOrTypeHasBeenChanged(status, network_);
    network_ = status;
  }

  // A file nginx serves: with sized true a streaming-form address that carries its size (the
  // space dialog reads film sizes from those; the engine fetches such addresses only through the
  // hubs, so they are not downloaded here), else a plain address.
  std::string add_file(int part, int level, uint64_t size, bool sized = false) {
    std::string rel = "p/f_" + std::to_string(part) + "_" + std::to_string(level) + ".mp4";
    if (sized) {
      char cid[41], gcid[41], hex[32];
      snprintf(cid, sizeof cid, "%040x", part * 16 + level);
      snprintf(gcid, sizeof gcid, "%040x", 0xABC0 + part * 16 + level);
      snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(size));
      rel = std::string("v/") + cid + "/" + gcid + "/" + hex + "/s_" + std::to_string(part) + "_" +
            std::to_string(level) + ".mp4";
    }
    PartFile f{part, level, size, rel, std::string(size, '\0')};
    std::mt19937 rng(uint32_t(part * 31 + level));
    for (char &c : f.bytes) c = char(rng());
    fs::create_directories(fs::path(www_ + "/" + rel).parent_path());
    std::ofstream(www_ + "/" + rel, std::ios::binary) << f.bytes;
    if (!sized) files_.push_back(f);
    return nginx_.url("/" + rel);
  }

  // Film 4242 with two episodes of three parts; in each, part 2 (index 1) has no level-3
  // download address. Episode 1's addresses carry their sizes, episode 2's are plain.
  void make_film() {
    std::string xml =
        "<?xml version='1.0' encoding='utf-8'?><page movie_id='4242'><multi_episodes "
        "total_count='2' return_count='2' total_page='1' current_page='1' start_index='1'>";
    // 15.28 MiB in all (the dialog writes "15.28MB").
    uint64_t sizes[3] = {6 * MiB + 300000, 5 * MiB, 4 * MiB};
    for (int ep = 1; ep <= 2; ++ep) {
      xml += "<episode_info episode_index='" + std::to_string(ep) + "'><episode_title>第" +
             std::to_string(ep) + "集</episode_title>";
      for (int part = 0; part < 3; ++part) {
        xml += "<part_info part_index='" + std::to_string(part) + "'>";
        for (int level = 1; level <= 4; ++level) {
          if (part == 1 && level == 3) continue;
          bool chosen = (part == 0 && level == 3) || (part > 0 && level == 2);
          std::string url =
              chosen ? add_file(part, level, sizes[part], ep == 1)
                     : nginx_.url("/missing/" + std::to_string(ep) + "_" + std::to_string(part) +
                                  "_" + std::to_string(level) + ".mp4");
          std::string lv = std::to_string(level);
          xml += "<url_play display_level='" + lv + "'>" + url + "</url_play>";
          xml += "<url_download display_level='" + lv + "'>" + url + "</url_download>";
          urls_[ep][part][level] = url;
        }
        xml += "</part_info>";
      }
      xml += "</episode_info>";
    }
    xml += "</multi_episodes></page>";
    film_size_ = sizes[0] + sizes[1] + sizes[2];
    server_.control("/_fault", "{\"path\": \"/catalogue.test/ep/\", \"body\": \"" + xml + "\"}");
  }

  // The dialog's rectangle entry on the screen, and a tap at its middle.
  rect on_screen(int entry) {
    const rect *t = save_get_table();
    return rect{t[0].left + t[entry].left, t[0].top + kBar + t[entry].top,
                t[0].left + t[entry].right, t[0].top + kBar + t[entry].bottom};
  }
  void tap_entry(int entry) {
    // Apart in time, so that two taps on one place are not taken for a double tap.
    h_->run_for(500);
    rect r = on_screen(entry);
    h_->tap(float(r.left + r.right) / 2, float(r.top + r.bottom) / 2);
  }

  // The space dialog's disk bar in a snapshot: blue for used = total - free + needed + 100 MiB
  // (nothing needed here), then yellow for the film's bytes, then the dark rest; one point per
  // total / width bytes. With a film, the legend's mark is yellow too.
  void expect_disk_bar(uint64_t film) {
    const uint64_t total = 400 * MiB, used = 150 * MiB + 100 * MiB;
    rect row = on_screen(15);
    uint64_t per_point = total / uint64_t(row.right - row.left);
    int32_t blue = int32_t(used / per_point), yellow = int32_t(film / per_point);
    platform::Image shot = h_->snapshot();
    int32_t y = (row.top + row.bottom) / 2;
    std::vector<std::pair<int32_t, uint32_t>> want = {
        {2, 0x2F7FD8u}, {blue - 1, 0x2F7FD8u}, {row.right - row.left - 2, 0x505050u}};
    if (yellow > 0)
      want.insert(
          want.end(),
          {{blue + 1, 0xF5C020u}, {blue + yellow - 1, 0xF5C020u}, {blue + yellow + 1, 0x505050u}});
    else
      want.push_back({blue + 1, 0x505050u});
    for (auto [x, colour] : want)
      EXPECT_TRUE(near(shot.at(row.left + x, y), colour))
          << "at " << x << ": " << std::hex << shot.at(row.left + x, y);
    if (yellow == 0) return;
    rect mark = on_screen(16);
    EXPECT_TRUE(near(shot.at(mark.left + 7, (mark.top + mark.bottom) / 2), 0xF5C020u))
        << std::hex << shot.at(mark.left + 7, (mark.top + mark.bottom) / 2);
  }

  // Starts the save of film 4242's episode, and waits for the space dialog. The virtual clock
  // stands still meanwhile: the dialog waits for its parts' sizes up to a deadline on that clock.
  bool open_dialog(int32_t episode = 1, intptr_t context = 5, int32_t caller_kind = 0) {
    owner_ = owner_ != nullptr ? owner_ : create_window(0, &kOwnerRect, 0, 0);
    if (save_add_download_task("雪山飞狐", &owner_->base, 4242, episode, 0,
                               reinterpret_cast<void *>(context), caller_kind, on_saved) != 0)
      return false;
    return h_->wait_until_still([] { return save_current_window() != nullptr; });
  }
  bool wait_calls(size_t n) {
    return h_->wait_until([&] { return g_calls.size() >= n; });
  }
  // Waits (up to 120 s of real time) until every part of the entry finished in the manager (asked
  // of the manager itself, so that the library's stored state moves only by its own recount).
  // One period of the library's recount timer with the test's listener in place. The main window,
  // built by the program's own start-up timers, installs its listener when it comes: then the
  // test's is put back for another period.
  void recount() {
    for (int i = 0; i < 3; ++i) {
      local_set_unfinished_task_num_handler(lib_, this, on_badge);
      h_->run_for(LOCAL_RECOUNT_LONG_MS);
      if (lib_->module->unfinished_callback == on_badge) return;
    }
  }

  bool parts_finished(uint32_t id) {
    int32_t n = local_get_download_task_part_count(lib_, id);
    for (int32_t i = 0; i < n; ++i) {
      uint32_t part = 0;
      vzm_task_info info{};
      if (local_get_download_task_part_id_by_index(lib_, id, i, &part) != 0 ||
          vzm_get_task_info(part, &info) != 0 || info._state != LOCAL_STATE_FINISHED)
        return false;
    }
    return n > 0;
  }
  bool wait_finished(uint32_t id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (parts_finished(id)) return true;
      h_->application().run_loop().run_pass(50);
    }
    // What the parts are at, for the failure message.
    for (int32_t i = 0; i < local_get_download_task_part_count(lib_, id) || i == 0; ++i) {
      uint32_t part = id;
      local_get_download_task_part_id_by_index(lib_, id, i, &part);
      vzm_task_info info{};
      int32_t ret = vzm_get_task_info(part, &info);
      printf("part %u: ret %d state %u size %llu downloaded %llu failure %u\n", part, ret,
             info._state, (unsigned long long)info._file_size, (unsigned long long)info._downloaded,
             info._failure_code);
    }
    printf("nginx: %s\n", nginx_.access_log().c_str());
    return false;
  }
  std::string download_folder() { return std::string(get_home_path()) + "QZDownload/"; }
  std::vector<std::string> nodes(const char *name) {
    std::vector<std::string> out;
    uint32_t tree = 0;
    std::string path = std::string(get_home_path()) + LOCAL_TASK_FILE;
    if (vzm_open_tree(path.c_str(), 1, &tree) != 0) return out;
    uint32_t count = 0;
    vzm_get_node_children(tree, tree, nullptr, &count);
    std::vector<uint32_t> ids(count);
    if (count > 0) vzm_get_node_children(tree, tree, ids.data(), &count);
    for (uint32_t i = 0; i < count; ++i) {
      const char *n = vzm_get_node_name(tree, ids[i]);
      if (n == nullptr || std::string(n) != name) continue;
      uint32_t length = 0;
      vzm_get_node_data(tree, ids[i], nullptr, &length);
      std::string data(length, '\0');
      vzm_get_node_data(tree, ids[i], data.data(), &length);
      out.push_back(data);
    }
    vzm_close_tree(tree);
    return out;
  }
  bool task_exists(uint32_t id) {
    vzm_task_info info;
    return vzm_get_task_info(id, &info) == 0;
  }
  uint32_t make_task(const std::string &url, const std::string &user_data) {
    vzm_create_task_param p{};
    p._url = url.c_str();
    p._url_len = uint32_t(url.size());
    p._user_data = user_data.empty() ? nullptr : user_data.data();
    p._user_data_len = uint32_t(user_data.size());
    uint32_t id = 0;
    EXPECT_EQ(vzm_create_task(&p, &id), 0) << url;
    return id;
  }

  // Each part is a saved film in block mode, whole when read by its task id.
  void expect_parts_saved(const std::vector<uint32_t> &parts) {
    for (uint32_t part : parts) {
      vzm_task_info info{};
      ASSERT_EQ(vzm_get_task_info(part, &info), 0);
      const PartFile *file = nullptr;
      for (const PartFile &f : files_)
        if (fs::path(f.path).filename().string() == info._file_name) file = &f;
      ASSERT_NE(file, nullptr) << info._file_name;
      EXPECT_TRUE(vzmtest::kept_in_block_mode(download_folder() + info._file_name))
          << info._file_name;
      EXPECT_TRUE(vzmtest::read_saved_film(part, file->bytes.size()) == file->bytes)
          << info._file_name;
    }
  }

  static constexpr rect kOwnerRect{0, 0, 10, 10};
  qvtest::TempDir dir_;
  cattest::CatalogueServer server_;
  qvtest::NginxServer nginx_;
  std::string www_;
  std::vector<PartFile> files_;
  std::string urls_[3][3][5];  // [episode][part][level]
  uint64_t film_size_ = 0;
  std::unique_ptr<Harness> h_;
  local_handle *lib_ = nullptr;
  window *owner_ = nullptr;
  int32_t network_ = 0;
};

TEST_F(SaveFlowTest, ThreePartFilmSavedAtTheLevelsTheDeviceCanPlay) {
  start_client();
  ASSERT_TRUE(open_dialog());
  platform::Image dialog = h_->snapshot();
  Harness::save_png(dialog, VANTOR_SCREENS, "save_space_dialog.png");
  Harness::save_png(dialog, VANTOR_SCREENS "/pictures", "save_space_dialog.png");
  // The head's download mark: a blue disc with the theme's white arrow at its centre.
  const rect head = on_screen(1);
  EXPECT_TRUE(near(dialog.at(head.left + 22, head.top + 50 - 9), 0x2F7FD8u))
      << std::hex << dialog.at(head.left + 22, head.top + 50 - 9);
  int white = 0;
  for (int y = head.top + 44; y < head.top + 56; ++y)
    for (int x = head.left + 16; x < head.left + 28; ++x)
      white += (dialog.at(x, y) >> 16 & 0xFF) > 0xB0;
  EXPECT_GT(white, 10) << "the arrow";
  // The confirm button's light face turns blue under a finger.
  const rect confirm = on_screen(17);
  const float cx = float(confirm.left + confirm.right) / 2, cy = float(confirm.top + 6);
  EXPECT_GT(dialog.at(int(cx), int(cy)) & 0xFF, 0xE0u);
  h_->touch(platform::EventType::kTouchBegan, cx, cy);
  h_->run_for(100);
  platform::Image down = h_->snapshot();
  const uint32_t face = down.at(int(cx), int(cy));
  EXPECT_GT(int(face & 0xFF), int((face >> 16) & 0xFF) + 30) << std::hex << face;
  h_->touch(platform::EventType::kTouchCancelled, cx, cy);
  h_->run_for(100);

  expect_disk_bar(film_size_);
  EXPECT_STREQ(save_current_text(), kSizeLine);

  // Cancel ends with -3.
  tap_entry(2);
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(g_calls[0].result, -3);
  EXPECT_EQ(save_current_window(), nullptr);

  // Episode 2, whose plain addresses carry no size: the parts' server tells their sizes before
  // the dialog shows, so it reads as episode 1.
  ASSERT_TRUE(open_dialog(2));
  expect_disk_bar(film_size_);
  EXPECT_STREQ(save_current_text(), kSizeLine);
  tap_entry(17);
  ASSERT_NE(save_current_title(), nullptr);
  EXPECT_STREQ(save_current_title(), "添加影片 \"雪山飞狐\" 成功");
  EXPECT_STREQ(save_current_text(), "您可以继续浏览或查看下载的影片");
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "save_success.png");

  uint32_t id = 0;
  ASSERT_EQ(local_is_download_task_exist_ex(lib_, 4242, 2, &id), 1);
  ASSERT_EQ(local_get_download_task_part_count(lib_, id), 3);
  // Part 1 at level 3; part 2 has none, so it and part 3 go down to level 2.
  const int want_level[3] = {3, 2, 2};
  std::vector<uint32_t> parts;
  for (int i = 0; i < 3; ++i) {
    uint32_t part = 0;
    ASSERT_EQ(local_get_download_task_part_id_by_index(lib_, id, i, &part), 0);
    parts.push_back(part);
    const char *url = vzm_get_task_url(part);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(std::string(url), urls_[2][i][want_level[i]]);
  }
  EXPECT_EQ(id, parts[0]);

  // The first button ends the flow with the caller's kind.
  tap_entry(18);
  ASSERT_TRUE(wait_calls(2));
  EXPECT_EQ(g_calls[1].context, 5);
  EXPECT_EQ(g_calls[1].result, 0);
  EXPECT_EQ(g_calls[1].kind, 0);
  EXPECT_EQ(save_current_window(), nullptr);

  ASSERT_TRUE(wait_finished(id));
  expect_parts_saved(parts);
  // The badge listener gets the unfinished count from the recount timer.
  recount();
  ASSERT_FALSE(g_badge.empty());
  EXPECT_EQ(g_badge.back(), 0);

  // The node, byte for byte, after the recount wrote the finished state.
  std::string name = "雪山飞狐";
  std::string want = le32(id) + le32(uint32_t(name.size())) + name + le32(4242) + le32(2) +
                     le32(LOCAL_STATE_FINISHED) + le32(3) + le32(parts[0]) + le32(parts[1]) +
                     le32(parts[2]);
  EXPECT_EQ(nodes(LOCAL_NODE_DOWNLOAD), std::vector<std::string>{want});

  // An entry that cannot finish (its file is missing) counts as unfinished.
  std::string missing = nginx_.url("/missing/badge.mp4");
  const char *urls[] = {missing.c_str()};
  ASSERT_EQ(local_add_download_task(lib_, "缺", 4242, 9, urls, 1), 0);
  recount();
  EXPECT_EQ(g_badge.back(), 1);
  destroy_window(owner_);
}

// How each save ends: the message shown and what reaches the callback.
TEST_F(SaveFlowTest, EndsOfTheFlow) {
  start_client();
  // Cellular: the warning once per run; the flow goes on after its button.
  set_network(2);
  owner_ = create_window(0, &kOwnerRect, 0, 0);
  ASSERT_EQ(save_add_download_task("雪山飞狐", &owner_->base, 4242, 1, 0, nullptr, 0, on_saved), 0);
  ASSERT_NE(gp_msg_wnd, nullptr);
  EXPECT_STREQ(app_common_msg_wnd_text(), "切换至3G，播放或下载影片将耗费您的3G流量！");
  EXPECT_EQ(save_current_window(), nullptr);
  widget *ok = Harness::find(&gp_msg_wnd->base, {MSG_WND_BUTTON_ID});
  ASSERT_NE(ok, nullptr);
  rect r{};
  get_widget_rect(ok, &r);
  rect box{};
  get_widget_rect(&gp_msg_wnd->base, &box);
  h_->tap(float(box.left + (r.left + r.right) / 2), float(box.top + kBar + (r.top + r.bottom) / 2));
  ASSERT_TRUE(h_->wait_until([] { return save_current_window() != nullptr; }));
  // Cancel: -3.
  tap_entry(2);
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(g_calls.back().result, -3);
  // No second warning in this run.
  ASSERT_TRUE(open_dialog());
  EXPECT_EQ(gp_msg_wnd, nullptr);

  // No network at confirmation.
  set_network(0);
  tap_entry(17);
  EXPECT_STREQ(save_current_title(), "添加影片 \"雪山飞狐\" 失败");
  EXPECT_STREQ(save_current_text(), "网络无链接，请检查网络并重试");
  tap_entry(18);
  ASSERT_TRUE(wait_calls(2));
  EXPECT_EQ(g_calls.back().result, -1);
  set_network(1);

  // Free space just below film + needed + 100 MiB.
  set_disk_space_for_test(int64_t(film_size_ + 100 * MiB - 1), int64_t(400 * MiB));
  ASSERT_TRUE(open_dialog());
  tap_entry(17);
  EXPECT_STREQ(save_current_text(), "磁盘空间不足，请释放多余的文件，重新下载");
  tap_entry(20);  // "查看任务": kind 2
  ASSERT_TRUE(wait_calls(3));
  EXPECT_EQ(g_calls.back().result, -1);
  EXPECT_EQ(g_calls.back().kind, SAVE_KIND_OPEN_LIBRARY);
  set_disk_space_for_test(int64_t(250 * MiB), int64_t(400 * MiB));

  // A part whose address is already a task: -2, and no task of the call stays.
  uint32_t taken = make_task(urls_[2][1][2], "");
  ASSERT_TRUE(open_dialog(2));
  tap_entry(17);
  EXPECT_STREQ(save_current_text(), "任务已存在");
  tap_entry(18);
  ASSERT_TRUE(wait_calls(4));
  EXPECT_EQ(g_calls.back().result, -2);
  vzm_task_eigenvalue ev{0, urls_[2][0][3].c_str(), uint32_t(urls_[2][0][3].size()), nullptr};
  uint32_t found = 0;
  EXPECT_NE(vzm_get_task_id_by_eigenvalue(&ev, &found), 0);
  EXPECT_EQ(local_is_download_task_exist_ex(lib_, 4242, 2, nullptr), 0);
  vzm_destroy_task(taken, 1);

  // Saved, then asked again: refused before any request reaches the catalogue.
  ASSERT_TRUE(open_dialog(2));
  tap_entry(17);
  tap_entry(18);
  ASSERT_TRUE(wait_calls(5));
  EXPECT_EQ(g_calls.back().result, 0);
  size_t asked = server_.requests_to("/catalogue.test/").size();
  ASSERT_EQ(save_add_download_task("雪山飞狐", &owner_->base, 4242, 2, 0, nullptr, 0, on_saved), 0);
  ASSERT_NE(save_current_window(), nullptr);
  EXPECT_STREQ(save_current_title(), "添加影片\"雪山飞狐\"失败");
  EXPECT_STREQ(save_current_text(), "任务已存在");
  tap_entry(18);
  ASSERT_TRUE(wait_calls(6));
  EXPECT_EQ(g_calls.back().result, 0);
  EXPECT_EQ(server_.requests_to("/catalogue.test/").size(), asked);

  // A failing episode detail reaches the callback with -1 (a paused player resumes).
  server_.control("/_fault", "{\"path\": \"/catalogue.test/ep/\", \"status\": 500}");
  server_.control("/_fault", "{\"path\": \"/catalogue.test/movie/\", \"status\": 500}");
  ASSERT_EQ(save_add_download_task("另一部", &owner_->base, 4343, 1, 0, nullptr, 1, on_saved), 0);
  ASSERT_TRUE(wait_calls(7));
  EXPECT_EQ(g_calls.back().result, -1);
  EXPECT_EQ(g_calls.back().kind, 1);
  EXPECT_EQ(save_current_window(), nullptr);
  destroy_window(owner_);
}

// A part whose server never answers: the space dialog waits for it only up to its deadline, then
// shows the size of the parts that answered, and its confirmation saves the film as before.
TEST_F(SaveFlowTest, SpaceDialogShowsAtTheDeadlineWhenAPartsServerNeverAnswers) {
  qvtest::SilentServer quiet;
  ASSERT_TRUE(quiet.ok());
  const std::string silent = "http://127.0.0.1:" + std::to_string(quiet.port()) + "/q.mp4";
  const std::string known = add_file(7, 3, 3 * MiB + MiB / 2);
  std::string xml =
      "<?xml version='1.0' encoding='utf-8'?><page movie_id='4343'><multi_episodes "
      "total_count='1' return_count='1' total_page='1' current_page='1' start_index='1'>"
      "<episode_info episode_index='1'><episode_title>第1集</episode_title>";
  for (const std::string &url : {silent, known})
    xml += "<part_info part_index='" + std::string(url == silent ? "0" : "1") +
           "'><url_play display_level='3'>" + url + "</url_play><url_download display_level='3'>" +
           url + "</url_download></part_info>";
  xml += "</episode_info></multi_episodes></page>";
  server_.control("/_fault", "{\"path\": \"/catalogue.test/ep/\", \"body\": \"" + xml + "\"}");

  start_client();
  owner_ = create_window(0, &kOwnerRect, 0, 0);
  ASSERT_EQ(save_add_download_task("无声", &owner_->base, 4343, 1, 0, nullptr, 0, on_saved), 0);
  // Both servers are asked: the quiet one holds the connection, nginx answers the other. Its
  // answer reaches the waiting dialog within moments of nginx's log line.
  ASSERT_TRUE(h_->wait_until_still([&] {
    return quiet.has_waiting() && nginx_.access_log().find("/p/f_7_3.mp4") != std::string::npos;
  }));
  auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  h_->wait_until_still([&] { return std::chrono::steady_clock::now() >= settle; });
  EXPECT_EQ(save_current_window(), nullptr) << "shown before its sizes came";
  h_->run_for(SAVE_SIZE_DEADLINE_MS - 200);
  EXPECT_EQ(save_current_window(), nullptr);
  h_->run_for(400);
  ASSERT_NE(save_current_window(), nullptr);
  h_->snapshot();
  EXPECT_STREQ(save_current_text(), "下载该片需3.5MB空间(剩余0.14G可用)");
  tap_entry(17);
  ASSERT_NE(save_current_title(), nullptr);
  EXPECT_STREQ(save_current_title(), "添加影片 \"无声\" 成功");
  tap_entry(18);
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(g_calls.back().result, 0);
  EXPECT_EQ(local_is_download_task_exist_ex(lib_, 4343, 1, nullptr), 1);
  destroy_window(owner_);
}

// The statistics reports of sub id 14 (a web download saved), as the reporter got them.
std::vector<std::string> g_web_downloads;
int32_t record_web_download(int32_t type, int32_t sub_id, const char *data, int32_t length) {
  if (type == 201 && sub_id == 14) g_web_downloads.emplace_back(data, size_t(length));
  return 0;
}

TEST_F(SaveFlowTest, WebDownloadMakesAnAddressTaskWithItsExtraText) {
  g_web_downloads.clear();
  stat_set_reporter(record_web_download);
  start_client();
  std::string url = add_file(7, 1, 64 * 1024);
  SaveInfo *info = new SaveInfo{};
  info->name = "网页影片";
  info->url = url;
  info->caller_kind = SAVE_CALLER_WEB;
  info->callback = on_saved;
  info->context = reinterpret_cast<void *>(9);
  snprintf(info->extra, sizeof info->extra, "Cookie: sid=42\r\n");
  memcpy(info->content_id, "0123456789ABCDEF0123456789ABCDEF01234567", SAVE_CONTENT_ID_SIZE);
  rect at = save_get_table()[0];
  window *win = create_window(0, &at, 1, 0);
  set_widget_data(&win->base, info);
  _save_space_info_wnd_confirm_btn_click_for_web_download(win);
  EXPECT_STREQ(save_current_title(), "添加影片 \"网页影片\" 成功");
  EXPECT_STREQ(save_current_text(), "您可以继续观看或查看下载的影片");
  // The web download's statistic carries the content id's 40 characters.
  ASSERT_EQ(g_web_downloads.size(), 1u);
  EXPECT_NE(g_web_downloads[0].find("0123456789ABCDEF0123456789ABCDEF01234567"), std::string::npos);
  stat_set_reporter(nullptr);
  uint32_t id = 0;
  ASSERT_EQ(local_is_download_task_exist(lib_, url.c_str(), &id), 1);
  // The whole address must match: a prefix of it is another film.
  EXPECT_EQ(local_is_download_task_exist(lib_, url.substr(0, url.size() - 2).c_str(), nullptr), 0);
  vzm_task_info task{};
  ASSERT_EQ(vzm_get_task_info(id, &task), 0);
  EXPECT_EQ(task._type, 0u);
  char data[64] = "";
  uint32_t length = sizeof data;
  ASSERT_EQ(vzm_get_task_user_data(id, data, &length), 0);
  EXPECT_EQ(std::string(data, length), "Cookie: sid=42\r\n");
  int32_t movie = 0, episode = -1;
  ASSERT_EQ(local_get_download_task_movieid_and_episodeindex(lib_, id, &movie, &episode), 0);
  EXPECT_EQ(movie, LOCAL_WEB_MOVIE_ID);
  EXPECT_EQ(episode, 0);
  char name[8];
  memset(name, 'x', sizeof name);
  local_get_download_task_filename(lib_, id, name, sizeof name);
  EXPECT_EQ(name[sizeof name - 1], '\0');  // cut to the buffer and terminated
  tap_entry(20);
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(g_calls.back().context, 9);
  EXPECT_EQ(g_calls.back().kind, SAVE_KIND_OPEN_LIBRARY);
  ASSERT_TRUE(wait_finished(id));
  EXPECT_NE(nginx_.cookies_log().find("sid=42"), std::string::npos) << nginx_.cookies_log();
}

// A paused download that the player plays is resumed for the player only: the library still
// shows it paused while the player reads it, and it is paused again when the player stops.
TEST_F(SaveFlowTest, PausedDownloadThePlayerReadsStaysPausedInTheLibrary) {
  start_client();
  add_file(8, 1, 4 * MiB);
  // Served slowly on every connection the engine opens, so that the film cannot finish while the
  // player reads it, even on a loaded machine: a finished task could not be paused again.
  const std::string url = nginx_.url("/rate/16384/p/f_8_1.mp4");
  vzm_create_task_param p{};
  p._url = url.c_str();
  p._url_len = uint32_t(url.size());
  p._create_paused = 1;
  uint32_t id = 0;
  ASSERT_TRUE(h_->wait_until([&] { return vzm_create_task(&p, &id) != 102403; }));
  ASSERT_NE(id, 0u);
  ASSERT_EQ(local_add_web_download_task(lib_, "暂停的影片", id), 0);
  EXPECT_EQ(local_get_download_task_status(lib_, id), LOCAL_STATE_PAUSED);

  // The player's byte source opens the film by its address: it finds the download and resumes
  // it for playing.
  io_interrupt_query_fn query = get_io_interrupt_func();
  set_io_interrupt_func(nullptr);
  io_init(nullptr);
  io_handle *source = io_open(url.c_str());
  ASSERT_NE(source, nullptr);
  char head[4096];
  EXPECT_EQ(io_read(head, sizeof head, source), int32_t(sizeof head));
  vzm_task_info task{};
  ASSERT_EQ(vzm_get_task_info(id, &task), 0);
  EXPECT_EQ(task._state, uint32_t(LOCAL_STATE_RUNNING));
  ASSERT_EQ(vzm_get_task_download_info(id, &task), 0);
  EXPECT_EQ(task._state, uint32_t(LOCAL_STATE_PAUSED));
  // The bytes the player read are counted once the manager next takes the task's progress from
  // the engine, which may come after the read; the library still reads the task as paused.
  uint64_t downloaded = 0;
  EXPECT_TRUE(h_->wait_until([&] {
    vzm_task_info now{};
    if (vzm_get_task_download_info(id, &now) == 0) downloaded = now._downloaded;  // packed
    return downloaded > 0;
  }));
  ASSERT_EQ(vzm_get_task_download_info(id, &task), 0);
  EXPECT_EQ(task._state, uint32_t(LOCAL_STATE_PAUSED));
  EXPECT_EQ(local_get_download_task_status(lib_, id), LOCAL_STATE_PAUSED);
  EXPECT_EQ(local_has_running_task(lib_), 0);

  io_close(source);
  set_io_interrupt_func(query);
  EXPECT_TRUE(h_->wait_until([&] {
    return vzm_get_task_info(id, &task) == 0 && task._state == uint32_t(LOCAL_STATE_PAUSED);
  }));
  EXPECT_EQ(local_get_download_task_status(lib_, id), LOCAL_STATE_PAUSED);

  // Resumed by the user it runs, and reads as running everywhere.
  ASSERT_EQ(vzm_resume_task(id), 0);
  EXPECT_TRUE(h_->wait_until(
      [&] { return local_get_download_task_status(lib_, id) == LOCAL_STATE_RUNNING; }));
}

// ---- The library's start ----------------------------------------------------------------------

class LocalLibraryStartTest : public SaveFlowTest {
 protected:
  // The library needs no catalogue: without servers the loading page downloads nothing.
  void SetUp() override {
    SaveFlowTest::SetUp();
    app_set_manager_started_hook(nullptr);
  }
  // A one-part entry downloading slowly from nginx (bytes per second).
  uint32_t add_slow_entry(const char *name, int part, uint64_t size, int rate) {
    add_file(part, 9, size);
    return add_entry_for_last_file(name, part, rate);
  }
  uint32_t add_entry_for_last_file(const char *name, int part, int rate) {
    std::string url = nginx_.url("/rate/" + std::to_string(rate) + "/" + files_.back().path);
    const char *urls[] = {url.c_str()};
    EXPECT_EQ(local_add_download_task(lib_, name, 77, part, urls, 1), 0);
    uint32_t id = 0;
    EXPECT_EQ(local_is_download_task_exist_ex(lib_, 77, part, &id), 1);
    return id;
  }
  std::string old_user_data(const char *gbk_name, int32_t movie, int32_t episode) {
    std::string block(LOCAL_OLD_USER_DATA_SIZE, '\0');
    block.replace(LOCAL_OLD_NAME_OFFSET, strlen(gbk_name), gbk_name);
    block.replace(LOCAL_OLD_MOVIE_ID_OFFSET, 4, le32(uint32_t(movie)));
    block.replace(LOCAL_OLD_EPISODE_OFFSET, 4, le32(uint32_t(episode)));
    return block;
  }
  void add_raw_node(const char *name, const std::string &data) {
    uint32_t tree = 0, node = 0;
    std::string path = std::string(get_home_path()) + LOCAL_TASK_FILE;
    ASSERT_EQ(vzm_open_tree(path.c_str(), 1, &tree), 0);
    ASSERT_EQ(vzm_create_node(tree, tree, name, uint32_t(strlen(name)), data.data(),
                              uint32_t(data.size()), &node),
              0);
    vzm_close_tree(tree);
  }
};

TEST_F(LocalLibraryStartTest, NextStartReconcilesEntriesNodesAndStrayTasks) {
  start_client();
  uint32_t kept = add_slow_entry("慢片", 0, 2 * MiB, 100000);
  uint32_t stray = make_task(nginx_.url("/rate/100000/") + files_.back().path + "?stray", "");
  uint32_t ad = make_task(nginx_.url("/rate/100000/") + files_.back().path + "?ad", "");
  ASSERT_EQ(vzm_set_task_ad_mode(ad, 1), 0);
  ASSERT_EQ(local_add_wifi_task(lib_, "gone.mp4", 10, 0), 0);
  LocalDownloadTask short_one{ad + 100, "短", 1, 1, 0, {ad + 100}};
  std::string data = local_func_download_task_info_to_data(short_one);
  add_raw_node(LOCAL_NODE_DOWNLOAD, data.substr(0, data.size() - 1));
  add_raw_node("someone_else", "keep me");
  ASSERT_EQ(nodes(LOCAL_NODE_DOWNLOAD).size(), 2u);
  stop_client();

  start_client();
  EXPECT_EQ(local_func_is_download_task_exist_exx(lib_, kept), 1);
  EXPECT_TRUE(task_exists(kept));
  EXPECT_FALSE(task_exists(stray));  // no entry names it: destroyed
  EXPECT_TRUE(task_exists(ad));      // advertisement tasks stay
  EXPECT_EQ(local_is_wifi_task_exist(lib_, "gone.mp4"), 0);
  EXPECT_TRUE(nodes(LOCAL_NODE_WIFI).empty());
  ASSERT_EQ(nodes(LOCAL_NODE_DOWNLOAD).size(), 1u);  // the short node went with its entry
  EXPECT_EQ(nodes("someone_else"), std::vector<std::string>{"keep me"});
  EXPECT_EQ(lib_->module->entries.size(), 1u);
}

TEST_F(LocalLibraryStartTest, KilledMidDownloadRestoresTheEntryAndResumesIt) {
  std::string ready = dir_.path() + "/ready";
  add_file(1, 9, 3 * MiB);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    start_client();
    uint32_t id = add_entry_for_last_file("断点片", 1, 400000);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      vzm_task_info info{};
      if (vzm_get_task_info(id, &info) == 0 && info._downloaded > 0) {
        std::ofstream(ready) << id;
        break;
      }
      h_->application().run_loop().run_pass(20);
    }
    for (;;) pause();
  }
  uint32_t id = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline && !(std::ifstream(ready) >> id))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_NE(id, 0u) << "the child never started downloading";

  start_client();
  ASSERT_EQ(local_func_is_download_task_exist_exx(lib_, id), 1);
  EXPECT_EQ(local_get_download_task_part_count(lib_, id), 1);
  ASSERT_TRUE(wait_finished(id));
  // Whole through the block index its resume file kept across the kill.
  const std::string name = fs::path(files_.back().path).filename().string();
  EXPECT_TRUE(vzmtest::kept_in_block_mode(download_folder() + name)) << name;
  EXPECT_TRUE(vzmtest::read_saved_film(id, files_.back().bytes.size()) == files_.back().bytes);
}

TEST_F(LocalLibraryStartTest, MigrationFromOldUserDataAndItsFailures) {
  start_client(false);
  // "中文" in GBK.
  uint32_t old =
      make_task(nginx_.url("/rate/100000/old.bin"), old_user_data("\xD6\xD0\xCE\xC4", 4242, 3));
  uint32_t none = make_task(nginx_.url("/rate/100000/none.bin"), "");
  uint32_t other = make_task(nginx_.url("/rate/100000/other.bin"), std::string(100, 'x'));
  std::string file = std::string(get_home_path()) + LOCAL_TASK_FILE;

  // Out of memory half-way: nothing is deleted, the half-written file goes.
  g_fault_call = "alloc";
  g_fault_code = -1;
  g_fault_count = 1;
  local_set_call_hook(fault_hook);
  start_library();
  EXPECT_TRUE(lib_->module->entries.empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(task_exists(old));
  stop_client();

  // A busy manager is waited out.
  g_fault_call = "get_all_task_ids";
  g_fault_code = LOCAL_ERR_BUSY;
  g_fault_count = 3;
  start_client();
  EXPECT_EQ(g_fault_count, 0);
  ASSERT_EQ(lib_->module->entries.size(), 1u);
  LocalDownloadTask *t = nullptr;
  ASSERT_EQ(local_func_get_download_task_info(lib_->module, old, &t), 0);
  EXPECT_EQ(t->name, "中文");
  EXPECT_EQ(t->movie_id, 4242);
  EXPECT_EQ(t->episode_index, 3);
  EXPECT_FALSE(task_exists(none));   // no user data
  EXPECT_FALSE(task_exists(other));  // not the old form
  EXPECT_EQ(nodes(LOCAL_NODE_DOWNLOAD).size(), 1u);
  stop_client();

  // The second start reads the file.
  local_set_call_hook(nullptr);
  start_client();
  ASSERT_EQ(local_func_get_download_task_info(lib_->module, old, &t), 0);
  EXPECT_EQ(t->name, "中文");
  EXPECT_TRUE(task_exists(old));
}

TEST_F(LocalLibraryStartTest, FailedNodeReadAndBusyManagerDeleteNothing) {
  start_client();
  uint32_t kept = add_slow_entry("留下", 2, 2 * MiB, 100000);
  uint32_t stray = make_task(nginx_.url("/rate/100000/stray.bin"), "");
  stop_client();

  // A failed node read ends the start: no check pass, no sweep.
  g_fault_call = "get_node_data";
  g_fault_code = -1;
  g_fault_count = 1;
  local_set_call_hook(fault_hook);
  start_client();
  EXPECT_TRUE(lib_->module->entries.empty());
  EXPECT_TRUE(task_exists(kept));
  EXPECT_TRUE(task_exists(stray));
  EXPECT_EQ(nodes(LOCAL_NODE_DOWNLOAD).size(), 1u);
  stop_client();

  // A busy manager in the check pass keeps the entry.
  g_fault_call = "get_task_info";
  g_fault_code = LOCAL_ERR_BUSY;
  g_fault_count = 2;
  start_client();
  EXPECT_EQ(local_func_is_download_task_exist_exx(lib_, kept), 1);
  EXPECT_TRUE(task_exists(kept));
  EXPECT_FALSE(task_exists(stray));
  local_set_call_hook(nullptr);
}

// The save reached as the user reaches it: touches on the film's detail page (film 4242 of two
// episodes, each of the three parts above), its download tab, and the space dialog's buttons.
class SaveFromDetailPageTest : public SaveFlowTest {
 protected:
  void SetUp() override {
    // The catalogue's documents, with the film's own detail giving two episodes.
    std::string docs = dir_.path() + "/docs";
    std::string gen =
        fs::path(VANTOR_CATALOGUE_SERVER).parent_path().string() + "/gen_catalogue.py";
    ASSERT_EQ(system(("python3 " + gen + " --out " + docs + " > /dev/null").c_str()), 0);
    std::string detail = file_bytes(docs + "/detail.cxml");
    const std::string count = "<episode_count>24</episode_count>";
    size_t at = detail.find(count);
    ASSERT_NE(at, std::string::npos);
    detail.replace(at, count.size(), "<episode_count>2</episode_count>");
    std::ofstream(docs + "/detail_4242.cxml") << detail;
    server_.set_docs(docs);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
    platform::reachability_set_status_source(
        [](platform::Reachability::Kind) { return platform::NetworkStatus::kWifi; });
    SaveFlowTest::SetUp();
  }
  void TearDown() override {
    SaveFlowTest::TearDown();
    platform::reachability_set_status_source(nullptr);
  }

  // Opens film 4242's page as the home page would, and waits for its download list.
  page_movie_detail *open_detail() {
    h_->run_for(6000);
    EXPECT_TRUE(h_->wait_until([] {
      app_module_scheduler *s = nullptr;
      int32_t current = 0;
      return app_module_get_module_scheduler(&s) == 0 &&
             app_module_scheduler_get_current_module(s, &current) == 0 &&
             current == APP_MODULE_MAIN;
    }));
    app_main_detail_block film{};
    film._movie_id = 4242;
    film._source_list = 2;
    EXPECT_EQ(app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_DETAIL, &film), 0);
    EXPECT_TRUE(h_->wait_until([] {
      page_movie_detail *p = page_movie_detail_current();
      return p != nullptr && p->_detail_loaded && p->_download_list != nullptr &&
             listviewex_get_row_num(p->_download_list) == 2;
    }));
    return page_movie_detail_current();
  }
  // A tap at a widget's middle, a second after whatever came before.
  void tap_widget(widget *w) {
    h_->run_for(1000);
    rect r{};
    get_widget_screen_rect(w, &r);
    h_->tap(float(r.left + r.right) / 2, float(r.top + r.bottom) / 2);
  }
  // Taps the download list's row, and waits for the space dialog of that episode.
  SaveInfo *save_row(page_movie_detail *p, int32_t row) {
    tap_widget(listviewex_get_cell(p->_download_list, row, 0));
    if (!h_->wait_until([] { return save_current_window() != nullptr; })) return nullptr;
    return static_cast<SaveInfo *>(get_widget_data(&save_current_window()->base));
  }
};

TEST_F(SaveFromDetailPageTest, DownloadTabSavesTheFilmAtTheLevelsTheDeviceCanPlay) {
  start_client();
  page_movie_detail *p = open_detail();
  ASSERT_NE(p, nullptr);
  // The download button shows the download tab, one row per episode.
  tap_widget(p->_tab_buttons[1]);
  ASSERT_TRUE(h_->wait_until([&] { return p->_tab == 1; }));
  ASSERT_TRUE(is_widget_visible(p->_tab_bodies[1]));

  // Episode 1 (sized addresses): blue for the used space, yellow for the film's three parts.
  SaveInfo *info = save_row(p, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->movie_id, 4242);
  EXPECT_EQ(info->episode_index, 1);
  EXPECT_EQ(info->part_count, 3);
  expect_disk_bar(film_size_);
  EXPECT_EQ(info->film_size, film_size_);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "save_from_detail_dialog.png");
  tap_entry(2);  // cancel
  ASSERT_TRUE(h_->wait_until([] { return save_current_window() == nullptr; }));
  EXPECT_EQ(local_is_download_task_exist_ex(lib_, 4242, 1, nullptr), 0);

  // Episode 2 (plain addresses): confirmed, it becomes an entry of three parts.
  info = save_row(p, 1);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->episode_index, 2);
  const std::string name = info->name;
  tap_entry(17);
  ASSERT_NE(save_current_title(), nullptr);
  EXPECT_EQ(std::string(save_current_title()), "添加影片 \"" + name + "\" 成功");
  tap_entry(18);
  ASSERT_TRUE(h_->wait_until([] { return save_current_window() == nullptr; }));

  uint32_t id = 0;
  ASSERT_EQ(local_is_download_task_exist_ex(lib_, 4242, 2, &id), 1);
  ASSERT_EQ(local_get_download_task_part_count(lib_, id), 3);
  // Part 1 at level 3; part 2 has no level-3 address, so it and part 3 are at level 2.
  const int want_level[3] = {3, 2, 2};
  std::vector<uint32_t> parts;
  for (int i = 0; i < 3; ++i) {
    uint32_t part = 0;
    ASSERT_EQ(local_get_download_task_part_id_by_index(lib_, id, i, &part), 0);
    parts.push_back(part);
    const char *url = vzm_get_task_url(part);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(std::string(url), urls_[2][i][want_level[i]]);
  }
  EXPECT_EQ(id, parts[0]);

  ASSERT_TRUE(wait_finished(id));
  expect_parts_saved(parts);
  // The recount gives the entry its parts' combined state (all finished: finished) and tells the
  // badge listener that nothing is left unfinished.
  recount();
  ASSERT_FALSE(g_badge.empty());
  EXPECT_EQ(g_badge.back(), 0);
  std::string want = le32(id) + le32(uint32_t(name.size())) + name + le32(4242) + le32(2) +
                     le32(LOCAL_STATE_FINISHED) + le32(3) + le32(parts[0]) + le32(parts[1]) +
                     le32(parts[2]);
  EXPECT_EQ(nodes(LOCAL_NODE_DOWNLOAD), std::vector<std::string>{want});
}

}  // namespace save_flow_test
}  // namespace
