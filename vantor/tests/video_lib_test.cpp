// The LAN video library against a PC played by nginx on 127.0.0.1: the sweep finds it through
// the engine's LAN search, its password is checked and remembered, its file list, posters, play
// requests and LAN downloads go to it with basic authentication.
#include "video_lib.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_job.h"
#include "framework_fixture.h"
#include "interface/qv_network.h"
#include "lan_pc_nginx.h"
#include "lan_pcs.h"
#include "temp_dir.h"
#include "vzm/mini_task_interface.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_task_manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kPeer[] = "PEER0123456789ABCDEF";
// '@', '/', '%', '#' and '?' in the password: percent-encoded in the URL's user part (nginx's
// password file cannot hold a ':'; the wire test covers it).
constexpr char kPassword[] = "p@ss/w%rd#1?";

struct Seen {
  std::vector<int32_t> connect_notices;
  int32_t filelists_opened = 0;
  std::vector<std::pair<int32_t, int32_t>> closed;
  std::vector<video_lib_play_request> plays;
  std::vector<std::pair<uint32_t, std::string>> library;
  std::vector<int32_t> results;
  uint64_t free_disk = UINT64_MAX;
};
Seen g_seen;

const video_lib_seams kSeams = {
    [](const video_lib_play_request *r) {
      g_seen.plays.push_back(*r);
      return 0;
    },
    [](uint32_t id, const char *name) {
      g_seen.library.emplace_back(id, name);
      return 0;
    },
    [] { return g_seen.free_disk; },
    [](video_host_info *, int32_t notice) { g_seen.connect_notices.push_back(notice); },
    [](video_host_info *) { ++g_seen.filelists_opened; },
    [](int32_t reopen, int32_t fresh) { g_seen.closed.emplace_back(reopen, fresh); },
    [](const video_lib_file_info *, int32_t result) { g_seen.results.push_back(result); },
    nullptr,
};

std::string lib_read_all(const std::string &path) {
  return cattest::read_all(path);
}

class VideoLibTest : public qvtest::FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    if (HasFatalFailure()) return;
    g_seen = Seen();
    home_ = dir_.path() + "/home/";
    tmp_ = dir_.path() + "/tmp/";
    root_ = dir_.path() + "/pc";
    fs::create_directories(home_ + "QZDownload");
    fs::create_directories(tmp_);
    fs::create_directories(root_);
    write(root_ + "/filelist.xml", list_of(1));
    ASSERT_TRUE(pc_.start(root_, cookie(1), kPassword)) << pc_.error_log();
    ivz_set_engine(nullptr);
    qv_uninit_network();
    ASSERT_EQ(vzm_init(home_.c_str(), uint32_t(home_.size())), 0);
    vzm_settings_set_str_item("system.download_path", (home_ + "QZDownload/").c_str());
    // The first job starts the network and the engine.
    ASSERT_TRUE(cattest::run_file_job(base() + "/qx_server_info", dir_.path(), "warm", 10));
    video_lib_set_folders(home_.c_str(), tmp_.c_str());
    video_lib_set_search_target(0x7F000001, 0x7F000001, pc_.port(), pc_.port());
    video_lib_set_seams(&kSeams);
  }

  void TearDown() override {
    video_lib_destroy(lib_);
    lib_ = nullptr;
    vzm_uninit();
    idle();
    video_lib_set_seams(nullptr);
    video_lib_set_search_target(0, 0, 1562, 1564);
    qv_uninit_network();
    pc_.stop();
    FrameworkTest::TearDown();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(pc_.port()); }
  std::string cookie(int locked) const {
    return std::string("&OFFICE-PC;file_num=12;peer_id=") + kPeer +
           ";password=" + (locked ? "1" : "0");
  }
  static void write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // A list of `count` files "v<i>.mp4" with posters "p<i>.jpg"; file 0 is 1.5 MB, file 1 1.5 GB.
  std::string list_of(int count) const {
    std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?><filelist><total>" +
                      std::to_string(count) + "</total>";
    for (int i = 0; i < count; ++i) {
      char cid[41];
      snprintf(cid, sizeof(cid), "%040X", i + 1);
      uint64_t size = i == 0 ? 1572864 : i == 1 ? 1610612736ull : 1000 + uint64_t(i);
      doc += "<file><name>v" + std::to_string(i) + ".mp4</name><cid>" + cid + "</cid><gcid>" + cid +
             "</gcid><size>" + std::to_string(size) + "</size><url>" + base() + "/v" +
             std::to_string(i) + ".mp4</url><pic>" + base() + "/p" + std::to_string(i) +
             ".jpg</pic></file>";
    }
    return doc + "</filelist>";
  }

  template <typename Cond>
  bool run_until(Cond cond, int seconds = 60) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!cond() && Clock::now() < deadline) app_->run_loop().run_pass(20);
    idle();
    return cond();
  }

  // Creates the module and sweeps until the PC is listed and the sweep ended.
  video_host_info *sweep() {
    if (lib_ == nullptr) {
      EXPECT_EQ(video_lib_create(&lib_), 0);
    }
    EXPECT_EQ(video_lib_search_host(lib_), 0);
    EXPECT_TRUE(run_until([&] { return lib_->hosts.size() == 1 && !lib_->sweep_flag; }));
    return lib_->hosts.empty() ? nullptr : lib_->hosts[0];
  }

  video_host_info *open_with_password() {
    video_host_info *pc = sweep();
    if (pc == nullptr) return nullptr;
    EXPECT_EQ(video_lib_connect(lib_, pc, kPassword), 0);
    EXPECT_TRUE(run_until([&] { return lib_->filelist_loaded != 0; }));
    return pc;
  }

  qvtest::TempDir dir_;
  lantest::LanPcNginx pc_;
  std::string home_, tmp_, root_;
  video_lib *lib_ = nullptr;
};

TEST_F(VideoLibTest, LockedPcOpensWithItsPasswordWhichIsRememberedEnciphered) {
  video_host_info *pc = sweep();
  ASSERT_NE(pc, nullptr);
  EXPECT_STREQ(pc->name, "OFFICE-PC");
  EXPECT_EQ(pc->file_count, 12);
  EXPECT_STREQ(pc->peer_id, kPeer);
  EXPECT_EQ(pc->state, 0);
  EXPECT_EQ(pc->has_cell, 1);
  EXPECT_EQ(lib_->found_count, 1);
  EXPECT_EQ(pc->address, htonl(0x7F000001));

  // Locked and nothing remembered: a tap opens the connect window without a notice.
  video_lib_tap_host(lib_, pc);
  ASSERT_EQ(g_seen.connect_notices, std::vector<int32_t>{VIDEO_LIB_NOTICE_NONE});
  EXPECT_EQ(video_lib_connect(lib_, pc, ""), VIDEO_LIB_NOTICE_EMPTY);

  // A wrong password: "密码错误".
  ASSERT_EQ(video_lib_connect(lib_, pc, "wrong"), 0);
  ASSERT_TRUE(run_until([&] { return g_seen.connect_notices.size() == 2; }));
  EXPECT_EQ(g_seen.connect_notices[1], VIDEO_LIB_NOTICE_WRONG);
  EXPECT_EQ(pc->state, 0);

  // The right one opens the list and is remembered; the tree file does not hold it.
  ASSERT_EQ(video_lib_connect(lib_, pc, kPassword), 0);
  ASSERT_TRUE(run_until([&] { return lib_->filelist_loaded != 0; }))
      << pc_.access_log() << g_seen.filelists_opened << " closed " << g_seen.closed.size();
  EXPECT_EQ(g_seen.filelists_opened, 1);
  EXPECT_EQ(pc->state, 1);
  ASSERT_EQ(pc->files.size(), 1u);
  ASSERT_EQ(lib_->passwords.size(), 1u);
  std::string tree = lib_read_all(home_ + "host_password");
  EXPECT_FALSE(tree.empty());
  EXPECT_EQ(tree.find(kPassword), std::string::npos);
  EXPECT_EQ(tree.find("p@ss"), std::string::npos);
  // nginx saw the user and the decoded password (it accepted it) on both tries.
  std::string log = pc_.access_log();
  EXPECT_NE(log.find("ipadlumbra GET /filelist.xml HTTP/1.1 403"), std::string::npos) << log;
  EXPECT_NE(log.find("ipadlumbra GET /filelist.xml HTTP/1.1 200"), std::string::npos) << log;
  // Each check has its own file, and none is left behind.
  for (const auto &e : fs::directory_iterator(tmp_))
    EXPECT_EQ(e.path().filename().string().find("video_lib_check_"), std::string::npos);

  // The next start checks the remembered password by itself: shown connected ("已连接").
  video_lib_filelist_exit(lib_, 1, 0);
  video_lib_destroy(lib_);
  lib_ = nullptr;
  ASSERT_EQ(video_lib_create(&lib_), 0);
  ASSERT_EQ(lib_->passwords.size(), 1u);
  ASSERT_EQ(video_lib_search_host(lib_), 0);
  ASSERT_TRUE(run_until([&] { return lib_->hosts.size() == 1 && lib_->hosts[0]->has_cell; }));
  EXPECT_EQ(lib_->hosts[0]->state, 1);
  EXPECT_STREQ(lib_->hosts[0]->password, kPassword);

  // The PC's password changes: the remembered one is refused, the PC stays locked ("未连接").
  pc_.set_password("new-password");
  video_lib_destroy(lib_);
  lib_ = nullptr;
  ASSERT_EQ(video_lib_create(&lib_), 0);
  ASSERT_EQ(video_lib_search_host(lib_), 0);
  ASSERT_TRUE(run_until([&] { return lib_->hosts.size() == 1 && lib_->hosts[0]->has_cell; }));
  EXPECT_EQ(lib_->hosts[0]->state, 0);
}

TEST_F(VideoLibTest, FileListPostersPlayAndDownload) {
  // 40 files, one duplicate of file 0 (same URL and name) and one that only shares a prefix.
  std::string doc = list_of(40);
  std::string dup = doc.substr(doc.find("<file>"), doc.find("</file>") + 7 - doc.find("<file>"));
  std::string prefixed = dup;
  prefixed.replace(prefixed.find("v0.mp4</name>"), 6, "v0.mp4x");
  prefixed.replace(prefixed.find("<cid>") + 5, 40, std::string(40, 'E'));
  doc.insert(doc.rfind("</filelist>"), dup + prefixed);
  write(root_ + "/filelist.xml", doc);
  // Posters made by ffmpeg, and the first video's bytes.
  std::string poster = root_ + "/p0.jpg";
  ASSERT_EQ(
      system(("ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=100x75 -frames:v 1 " + poster)
                 .c_str()),
      0);
  for (int i = 1; i < 40; ++i) fs::copy_file(poster, root_ + "/p" + std::to_string(i) + ".jpg");
  std::string video(1572864, '\0');
  for (size_t i = 0; i < video.size(); ++i) video[i] = char((i * 7919) >> 3);
  write(root_ + "/v0.mp4", video);

  video_host_info *pc = open_with_password();
  ASSERT_NE(pc, nullptr);
  ASSERT_EQ(pc->files.size(), 41u);  // the duplicate dropped, the prefixed name kept
  EXPECT_EQ(pc->file_count, 40);
  EXPECT_EQ(video_lib_size_text(pc->files[0]->size), "1.5MB");
  EXPECT_EQ(video_lib_size_text(pc->files[1]->size), "1.5GB");

  // Posters for the first 30 cells only.
  ASSERT_TRUE(run_until([&] {
    int ready = 0;
    for (auto *f : pc->files) ready += video_lib_poster_ready(lib_, f);
    return ready == 30;
  })) <<
      [&] {
        std::string names;
        for (const auto &e : fs::directory_iterator(tmp_ + "QZVideo"))
          names += e.path().string() + "\n";
        return names + pc->files[0]->poster_name;
      }();
  for (size_t i = 0; i < pc->files.size(); ++i)
    EXPECT_EQ(video_lib_poster_ready(lib_, pc->files[i]), i < 30 ? 1 : 0) << i;
  std::string log = pc_.access_log();
  EXPECT_EQ(log.find("/p30.jpg"), std::string::npos);

  // Play: a type-7 request with the authenticated URL, which nginx serves.
  ASSERT_EQ(video_lib_play(lib_, pc->files[0]), 0);
  ASSERT_EQ(g_seen.plays.size(), 1u);
  EXPECT_EQ(g_seen.plays[0].type, 7);
  EXPECT_EQ(g_seen.plays[0].url, "http://ipadlumbra:p%40ss%2Fw%25rd%231%3F@127.0.0.1:" +
                                     std::to_string(pc_.port()) + "/v0.mp4");

  // A 249-byte name is refused before any task is made.
  video_lib_file_info long_name = *pc->files[2];
  memset(long_name.name, 'n', 249);
  long_name.name[249] = '\0';
  EXPECT_EQ(video_lib_download(lib_, &long_name), VIDEO_LIB_NAME_TOO_LONG);
  g_seen.free_disk = 100;
  EXPECT_EQ(video_lib_download(lib_, pc->files[0]), VIDEO_LIB_NO_SPACE);
  g_seen.free_disk = UINT64_MAX;

  // Download: a LAN task that fetches the file byte for byte into QZDownload/.
  ASSERT_EQ(video_lib_download(lib_, pc->files[0]), 0);
  ASSERT_EQ(g_seen.library.size(), 1u);
  uint32_t task = pc->files[0]->task_id;
  ASSERT_NE(task, 0u);
  EXPECT_EQ(g_seen.library[0].first, task);
  ASSERT_TRUE(run_until([&] { return video_lib_file_task_state(pc->files[0]) == 3; }, 120))
      << video_lib_file_task_state(pc->files[0]);
  EXPECT_EQ(lib_read_all(home_ + "QZDownload/v0.mp4"), video);
  log = pc_.access_log();
  EXPECT_NE(log.find("ipadlumbra GET /v0.mp4"), std::string::npos) << log;
}

TEST_F(VideoLibTest, PcThatLeavesIsDropped) {
  video_host_info *pc = open_with_password();
  ASSERT_NE(pc, nullptr);
  video_lib_filelist_exit(lib_, 1, 0);
  pc_.stop();
  // The PC's port stays bound here, without listening, so that the next check is refused: a
  // server of another test started on the freed port would answer it instead.
  int hold = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(hold, 0);
  int one = 1;
  setsockopt(hold, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(pc_.port());
  EXPECT_EQ(bind(hold, reinterpret_cast<sockaddr *>(&at), sizeof at), 0) << strerror(errno);
  // The next check fails with a network error: the PC leaves the list.
  video_lib_tap_host(lib_, pc);
  EXPECT_TRUE(run_until([&] { return lib_->hosts.empty(); }));
  close(hold);
  EXPECT_STREQ(lib_->status_text, "您要连接的电脑已不在当前网内");
  EXPECT_EQ(lib_->found_count, 0);
}

TEST_F(VideoLibTest, HostileListWritesNothingOutsideItsFoldersAndReachesNoOtherHost) {
  // Another host on the network, which must get no request.
  qvtest::LanPcs other;
  ASSERT_TRUE(other.start(
      {{0x7F000002, 0, qvtest::LanPcKind::kAnswer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
      {0x7F000002}));
  std::string elsewhere = "http://127.0.0.2:" + std::to_string(other.base_port()) + "/";
  std::string ok = base() + "/";
  std::string doc = "<filelist><total>150</total>";
  const char *names[] = {"fine.mp4", "../escape.mp4", "a/b.mp4", "ctl\t.mp4", ".."};
  for (const char *n : names) {
    doc += std::string("<file><name>") + n +
           "</name><cid>../../../../tmp/x</cid><size>5</size><url>" + ok + "fine.mp4</url><pic>" +
           ok + "p.jpg</pic></file>";
  }
  // A file on another host (dropped), a file whose poster lives elsewhere (no poster request),
  // and one whose poster is the PC's own.
  doc += "<file><name>other.mp4</name><cid>" + std::string(40, 'C') + "</cid><size>5</size><url>" +
         elsewhere + "other.mp4</url><pic>" + elsewhere + "o.jpg</pic></file>";
  doc += "<file><name>own.mp4</name><cid>" + std::string(40, 'D') + "</cid><size>6</size><url>" +
         ok + "own.mp4</url><pic>" + elsewhere + "o.jpg</pic></file>";
  doc += "<file><name>pic.mp4</name><cid>" + std::string(40, 'E') + "</cid><size>7</size><url>" +
         ok + "pic.mp4</url><pic>" + ok + "p.jpg</pic></file>";
  doc += "</filelist>";
  write(root_ + "/filelist.xml", doc);
  write(root_ + "/fine.mp4", "12345");
  write(root_ + "/p.jpg", "jpeg");
  video_host_info *pc = open_with_password();
  ASSERT_NE(pc, nullptr);
  ASSERT_EQ(pc->files.size(), 3u);
  EXPECT_STREQ(pc->files[0]->name, "fine.mp4");
  EXPECT_STREQ(pc->files[0]->poster_name, "");  // no poster name from a content id that is no id
  EXPECT_STREQ(pc->files[1]->name, "own.mp4");
  EXPECT_STREQ(pc->files[2]->name, "pic.mp4");
  EXPECT_EQ(pc->file_count, 150);
  ASSERT_TRUE(run_until([&] { return video_lib_poster_ready(lib_, pc->files[2]) == 1; }));
  EXPECT_EQ(video_lib_poster_ready(lib_, pc->files[1]), 0);
  EXPECT_EQ(other.accepted(0x7F000002), 0u);
  // Nothing outside the data root's folders was made.
  EXPECT_FALSE(fs::exists(dir_.path() + "/escape.mp4"));
  EXPECT_FALSE(fs::exists(home_ + "escape.mp4"));
  EXPECT_FALSE(fs::exists("/tmp/x_5.jpg"));
}

}  // namespace

namespace {

TEST_F(VideoLibTest, NewPasswordMovesTasksToTheNewUrlAndKeepsPausedOnesPaused) {
  std::string doc = list_of(2);
  write(root_ + "/filelist.xml", doc);
  std::string a(300000, 'a'), b(300000, 'b');
  write(root_ + "/v0.mp4", a);
  write(root_ + "/v1.mp4", b);
  video_host_info *pc = open_with_password();
  ASSERT_NE(pc, nullptr);
  ASSERT_EQ(pc->files.size(), 2u);
  pc->files[0]->size = a.size();
  pc->files[1]->size = b.size();

  // The PC's password changes: a task made now carries the old one; another one is paused.
  pc_.set_password("changed-1");
  ASSERT_EQ(video_lib_download(lib_, pc->files[1]), 0);
  uint32_t paused = pc->files[1]->task_id;
  ASSERT_EQ(vzm_pause_task(paused), 0);
  ASSERT_EQ(video_lib_download(lib_, pc->files[0]), 0);
  uint32_t running = pc->files[0]->task_id;

  // The list refresh is refused: the connect window asks for the new password.
  video_lib_filelist_refresh(lib_);
  ASSERT_TRUE(run_until([&] { return !g_seen.connect_notices.empty(); }));
  EXPECT_EQ(g_seen.connect_notices.back(), VIDEO_LIB_NOTICE_EXPIRED);
  EXPECT_EQ(lib_->filelist_open, 0);
  ASSERT_EQ(video_lib_connect(lib_, pc, "changed-1"), 0);
  ASSERT_TRUE(run_until([&] { return lib_->filelist_loaded != 0 && pc->files.size() == 2; }));

  // Both tasks now hold the new password; the running one finishes, the paused one waits.
  for (uint32_t id : {running, paused}) {
    const char *url = vzm_get_task_url(id);
    ASSERT_NE(url, nullptr);
    EXPECT_NE(std::string(url).find("ipadlumbra:changed-1@"), std::string::npos) << url;
  }
  ASSERT_TRUE(run_until([&] { return video_lib_file_task_state(pc->files[0]) == 3; }, 120));
  EXPECT_EQ(lib_read_all(home_ + "QZDownload/v0.mp4"), a);
  EXPECT_EQ(video_lib_file_task_state(pc->files[1]), 2);
  ASSERT_EQ(vzm_resume_task(paused), 0);
  ASSERT_TRUE(run_until([&] { return video_lib_file_task_state(pc->files[1]) == 3; }, 120));
  EXPECT_EQ(lib_read_all(home_ + "QZDownload/v1.mp4"), b);
}

}  // namespace

// The sweep range setting: loopback ranges with and without ports are read into host order;
// anything else is refused and leaves the outputs as they were.
TEST(VideoLibSearchRange, ReadsRangesAndRefusesOtherTexts) {
  struct Case {
    const char *text;
    bool ok;
    uint32_t first = 0, last = 0, first_port = 0, last_port = 0;
  };
  const Case cases[] = {
      {"127.0.0.2-127.0.0.254", true, 0x7F000002, 0x7F0000FE, 1562, 1564},
      {"127.0.0.2-127.0.0.2:8080-8080", true, 0x7F000002, 0x7F000002, 8080, 8080},
      {"192.168.1.1-192.168.1.254:1-65535", true, 0xC0A80101, 0xC0A801FE, 1, 65535},
      {"", false, 0, 0, 0, 0},
      {"127.0.0.2", false, 0, 0, 0, 0},
      {"127.0.0.9-127.0.0.2", false, 0, 0, 0, 0},
      {"0.0.0.0-127.0.0.2", false, 0, 0, 0, 0},
      {"127.0.0.2-127.0.0.3 junk", false, 0, 0, 0, 0},
      {"127.1-127.0.0.3", false, 0, 0, 0, 0},
      {"127.0.0.2-127.0.0.3:", false, 0, 0, 0, 0},
      {"127.0.0.2-127.0.0.3:1564-1562", false, 0, 0, 0, 0},
      {"127.0.0.2-127.0.0.3:0-10", false, 0, 0, 0, 0},
      {"127.0.0.2-127.0.0.3:10-65536", false, 0, 0, 0, 0},
      {"127.0.0.2-127.0.0.3:+1-10", false, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    uint32_t first = 7, last = 7, first_port = 7, last_port = 7;
    EXPECT_EQ(video_lib_parse_search_range(c.text, &first, &last, &first_port, &last_port),
              c.ok ? 0 : -1)
        << c.text;
    if (c.ok) {
      EXPECT_EQ(first, c.first) << c.text;
      EXPECT_EQ(last, c.last) << c.text;
      EXPECT_EQ(first_port, c.first_port) << c.text;
      EXPECT_EQ(last_port, c.last_port) << c.text;
    } else {
      EXPECT_EQ(first + last + first_port + last_port, 28u) << c.text;
    }
  }
  EXPECT_EQ(video_lib_parse_search_range(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}
