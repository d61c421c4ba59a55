// The task list's user-data items, resource items, URL / user-data / eigenvalue / needed-space
// calls, the cache-folder correction, BT file removal, the reserve file, creation during a large
// load, the store's compaction and running statuses read from four threads; through the vzm_
// calls on the real engine with nginx on 127.0.0.1 where a download is involved.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>

#include "interface/qv_time.h"
#include "manager_fixture.h"
#include "saved_film.h"
#include "store_test_util.h"
#include "vzm/download_manager/download_task_inner.h"
#include "vzm/download_manager/download_task_list.h"
#include "vzm/download_manager/download_task_user_data.h"
#include "vzm/download_manager/dt_task_cache.h"
#include "vzm/download_manager/task_store.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/wz_asyn_frame.h"

namespace {

using vzmtest::Clock;
using vzmtest::file_exists;
using vzmtest::Manager;
using vzmtest::wait_until;

std::string le16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string le32(uint32_t v) {
  return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
}
std::string item(uint16_t type, const std::string &data) {
  return le16(type) + le16(static_cast<uint16_t>(data.size())) + data;
}
std::string list_of(const std::vector<std::string> &items) {
  std::string s = le16(0) + le16(0xFFFF) + le16(0) + le16(static_cast<uint16_t>(items.size()));
  for (const std::string &i : items) s += i;
  return s;
}
const uint8_t *bytes(const std::string &s) {
  return reinterpret_cast<const uint8_t *>(s.data());
}
uint32_t len(const std::string &s) {
  return static_cast<uint32_t>(s.size());
}

// A kind-0 resource record followed by its texts.
std::string cloud_resource(const std::string &url, const std::string &ref,
                           const std::string &cookie) {
  std::string r = le32(0) + le32(0) + le32(0xDEAD) + le32(0xBEEF) + le32(len(url)) + le32(0xBEEF) +
                  le32(len(ref)) + le32(0xBEEF) + le32(len(cookie)) + le32(0);
  return r + url + ref + cookie;
}

TEST(UserDataItems, ListRules) {
  const std::string app = list_of({item(0, "hello")});
  const uint8_t *out = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(dt_get_task_common_user_data(bytes(app), len(app), &out, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), n), "hello");
  // Not lists: too short, wrong words, zero count; an empty first item has no common data.
  for (const std::string &bad : {app.substr(0, 12), std::string("\1") + app.substr(1),
                                 app.substr(0, 6) + le16(0) + app.substr(8)}) {
    EXPECT_FALSE(dt_user_data_is_item_list(bytes(bad), len(bad)));
    EXPECT_EQ(dt_get_task_common_user_data(bytes(bad), len(bad), &out, &n), 102447);
  }
  const std::string empty_first = list_of({item(0, ""), item(7, le32(1))});
  EXPECT_EQ(dt_get_task_common_user_data(bytes(empty_first), len(empty_first), &out, &n), 102447);
  // An item whose length runs past the end is not read.
  const std::string overrun = list_of({item(0, "abc"), le16(7) + le16(40) + le32(1)});
  EXPECT_EQ(dt_find_user_data_item(bytes(overrun), len(overrun), 7, nullptr, &n), nullptr);

  // Setting: appended after item 0, then replaced in place; cloud items by their first word.
  std::string with_ad;
  ASSERT_TRUE(dt_user_data_with_item(app, 7, bytes(le32(1)), &with_ad));
  EXPECT_EQ(with_ad, list_of({item(0, "hello"), item(7, le32(1))}));
  std::string cleared;
  ASSERT_TRUE(dt_user_data_with_item(with_ad, 7, bytes(le32(0)), &cleared));
  EXPECT_EQ(cleared, list_of({item(0, "hello"), item(7, le32(0))}));
  std::string clouds, clouds2;
  ASSERT_TRUE(dt_user_data_with_item(cleared, 6, bytes(le32(5) + le32(1) + le32(2)), &clouds));
  ASSERT_TRUE(dt_user_data_with_item(clouds, 6, bytes(le32(9) + le32(3) + le32(4)), &clouds2));
  ASSERT_TRUE(dt_user_data_with_item(clouds2, 6, bytes(le32(5) + le32(7) + le32(8)), &clouds));
  EXPECT_EQ(clouds,
            list_of({item(0, "hello"), item(7, le32(0)), item(6, le32(5) + le32(7) + le32(8)),
                     item(6, le32(9) + le32(3) + le32(4))}));
  // Without user data, or with data that is no list, a new list of the one item.
  std::string fresh;
  ASSERT_TRUE(dt_user_data_with_item("", 4, bytes(le32(1) + le32(2) + le32(3)), &fresh));
  EXPECT_EQ(fresh, list_of({item(4, le32(1) + le32(2) + le32(3))}));
  ASSERT_TRUE(dt_user_data_with_item("raw bytes", 7, bytes(le32(1)), &fresh));
  EXPECT_EQ(fresh, list_of({item(7, le32(1))}));
  // An item of another size than its type's is passed over: the update appends one that fits.
  const std::string odd = list_of({item(0, "app"), item(7, "123456")});
  std::string fixed;
  ASSERT_TRUE(dt_user_data_with_item(odd, 7, bytes(le32(1)), &fixed));
  EXPECT_EQ(fixed, list_of({item(0, "app"), item(7, "123456"), item(7, le32(1))}));
  const uint8_t *ad = dt_find_user_data_item(bytes(fixed), len(fixed), 7, nullptr, &n);
  ASSERT_NE(ad, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(ad), n), le32(1));
  // A null value with no item found changes nothing.
  EXPECT_FALSE(dt_user_data_with_item(app, 7, nullptr, &fresh));
}

TEST(UserDataItems, ResourceItems) {
  std::string peer = le32(1) + le32(0) + "0123456789ABCDEF" + le32(0x0100007F) + le16(8080) +
                     le16(9090) + std::string{char(3), char(2)} + std::string(6, '\0');
  ASSERT_EQ(peer.size(), 40u);
  const std::string list =
      list_of({item(0, "app"), item(1, cloud_resource("http://a/x", "http://r/", "Cookie: s=1")),
               item(2, peer),
               // Texts longer than the item: skipped, the walk goes on.
               item(1, cloud_resource("http://b/y", "", "").substr(0, 45)),
               item(1, cloud_resource("http://c/z", "", ""))});
  std::vector<DT_RESOURCE_ENTRY> out;
  dt_parse_resource_items(bytes(list), len(list), &out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::string(out[0].record._url, out[0].record._url_len), "http://a/x");
  EXPECT_EQ(std::string(out[0].record._ref_url, out[0].record._ref_len), "http://r/");
  EXPECT_EQ(std::string(out[0].record._cookie, out[0].record._cookie_len), "Cookie: s=1");
  EXPECT_EQ(out[1].record._kind, 1u);
  EXPECT_EQ(std::string(out[1].record._peer_id), "0123456789ABCDEF");
  EXPECT_EQ(out[1].record._tcp_port, 8080);
  EXPECT_EQ(out[1].record._udp_port, 9090);
  EXPECT_EQ(out[1].record._capability, 3);
  EXPECT_EQ(out[1].record._level, 2);
  EXPECT_EQ(std::string(out[2].record._url, out[2].record._url_len), "http://c/z");
  EXPECT_EQ(out[2].record._ref_url, nullptr);
  // A kind-0 record with no URL ends the walk.
  const std::string ended = list_of({item(1, cloud_resource("", "", "")), item(2, peer)});
  dt_parse_resource_items(bytes(ended), len(ended), &out);
  EXPECT_TRUE(out.empty());
}

TEST(UserDataItems, CookieLinesAtCreation) {
  struct Case {
    std::string data;
    int32_t ret;
  } cases[] = {
      {"Cookie: a=b", 0},
      {"Cookie: a=b\r\n", 0},
      {"Cookie: a=b\n", 0},
      {std::string("Cookie: a=b\r\n\0", 14), 0},
      {"Cookie: a=b\r\nHost: evil\r\n", 1624},
      {"Cookie: a\nb", 1624},
      {std::string("Cookie: a\0b", 11), 1624},
      {"Cookie: a=b\r\n\r\n", 1624},
      {"not a cookie\r\nat all", 0},  // only a cookie item becomes a header line
  };
  for (const Case &c : cases)
    EXPECT_EQ(dt_check_cookie_user_data(c.data.data(), len(c.data)), c.ret) << c.data;
}

class TaskCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_.serve({3 << 20, 1 << 20})) << m_.nginx.error_log(); }
  void TearDown() override { vzm_uninit(); }
  Manager m_;
};

TEST_F(TaskCallsTest, UserDataAdFlagUrlEigenvalueAndNeededSpace) {
  ASSERT_EQ(m_.start(false), 0);
  uint32_t a = 0;
  ASSERT_EQ(m_.create(0, 0, &a, true, "hello"), 0);
  char buffer[16];
  uint32_t size = 3;
  EXPECT_EQ(vzm_get_task_user_data(a, buffer, &size), DT_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  size = sizeof buffer;
  ASSERT_EQ(vzm_get_task_user_data(a, buffer, &size), 0);
  EXPECT_EQ(std::string(buffer, size), "hello");
  EXPECT_EQ(vzm_is_ad_task(a), 0);
  ASSERT_EQ(vzm_set_task_ad_mode(a, 1), 0);
  EXPECT_EQ(vzm_is_ad_task(a), 1);
  // A task without user data gets a list of the flag alone and still has no common data.
  uint32_t b = 0;
  ASSERT_EQ(m_.create(1, 0, &b, true), 0);
  ASSERT_EQ(vzm_set_task_ad_mode(b, 1), 0);
  size = sizeof buffer;
  EXPECT_EQ(vzm_get_task_user_data(b, buffer, &size), 102447);
  // A cookie line with a second header line is refused.
  uint32_t c = 0;
  EXPECT_EQ(m_.create(1, 1000, &c, true, "Cookie: a=1\r\nX-Evil: 1"), 1624);

  EXPECT_EQ(std::string(vzm_get_task_url(a)), m_.url(0, 0));
  EXPECT_EQ(vzm_set_task_url(a, "http://127.0.0.1/other"), DT_ERR_NOT_LAN);
  EXPECT_EQ(vzm_set_task_url(a, "http://127.0.0.1/a\r\nX: y"), 1624);
  EXPECT_EQ(vzm_get_task_url(0x7FFFFFF0), nullptr);

  // Eigenvalues: by URL (with "%7C" as stored), by content id; unknown; unusable type.
  std::string u = m_.url(0, 0);
  vzm_task_eigenvalue e{DT_TASK_TYPE_URL, u.c_str(), len(u), nullptr};
  uint32_t found = 0;
  ASSERT_EQ(vzm_get_task_id_by_eigenvalue(&e, &found), 0);
  EXPECT_EQ(found, a);
  std::string other = m_.url(0, 1000);
  e._url = other.c_str();
  e._url_len = len(other);
  EXPECT_EQ(vzm_get_task_id_by_eigenvalue(&e, &found), 102433);
  e._type = 5;
  EXPECT_EQ(vzm_get_task_id_by_eigenvalue(&e, &found), 102435);

  // A LAN task's URL can change; it is found by its content id.
  const std::string cid = "00112233445566778899AABBCCDDEEFF00112233";
  const std::string lan_url = m_.url(1, 4096);
  vzm_create_task_param p{};
  p._task_type = DT_TASK_TYPE_LAN;
  p._url = lan_url.c_str();
  p._url_len = len(lan_url);
  p._cid = cid.c_str();
  p._create_paused = 1;
  uint32_t lan = 0;
  ASSERT_EQ(vzm_create_task(&p, &lan), 0);
  const std::string moved = m_.url(1, 8192);
  ASSERT_EQ(vzm_set_task_url(lan, moved.c_str()), 0);
  EXPECT_EQ(std::string(vzm_get_task_url(lan)), moved);
  vzm_task_eigenvalue by_cid{DT_TASK_TYPE_LAN, nullptr, 0, cid.c_str()};
  ASSERT_EQ(vzm_get_task_id_by_eigenvalue(&by_cid, &found), 0);
  EXPECT_EQ(found, lan);

  // Needed space: a content-id + GCID task of known size counts, until it is an ad task.
  const std::string gcid = "0102030405060708090A0B0C0D0E0F1011121314";
  vzm_create_task_param q{};
  q._task_type = DT_TASK_TYPE_CID_GCID;
  q._cid = cid.c_str();
  q._gcid = gcid.c_str();
  q._file_size = 5 << 20;
  q._file_name = "film.mkv";
  q._file_name_len = 8;
  q._create_paused = 1;
  uint32_t sized = 0;
  ASSERT_EQ(vzm_create_task(&q, &sized), 0);
  EXPECT_EQ(vzm_get_all_task_need_space(), uint64_t{5} << 20);
  ASSERT_EQ(vzm_set_task_ad_mode(sized, 1), 0);
  EXPECT_EQ(vzm_get_all_task_need_space(), 0u);
  ASSERT_EQ(vzm_set_task_ad_mode(sized, 0), 0);

  // After a restart the flags come back from the items, the user data is the same.
  ASSERT_EQ(vzm_uninit(), 0);
  ASSERT_EQ(m_.start(false, false), 0);
  ASSERT_TRUE(wait_until([&] { return m_.state(a) < 100; }, 30));
  EXPECT_EQ(vzm_is_ad_task(a), 1);
  EXPECT_EQ(vzm_is_ad_task(b), 1);
  EXPECT_EQ(vzm_is_ad_task(sized), 0);
  size = sizeof buffer;
  ASSERT_EQ(vzm_get_task_user_data(a, buffer, &size), 0);
  EXPECT_EQ(std::string(buffer, size), "hello");
  EXPECT_EQ(std::string(vzm_get_task_url(lan)), moved);
  EXPECT_EQ(vzm_get_all_task_need_space(), uint64_t{5} << 20);
  // The reserve file was made beside the store.
  EXPECT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(m_.sys->file("vzm_empty_disk_file.dat"), ec) == 0x100000u;
      },
      10));
}

// Resource items of a task's user data reach the engine at start: the download also draws from
// the unthrottled second source.
TEST_F(TaskCallsTest, ResourceItemsAreExtraSources) {
  ASSERT_EQ(m_.start(false), 0);
  uint32_t a = 0;
  ASSERT_EQ(m_.create(0, 64 << 10, &a, true, "app data"), 0);
  const std::string extra = m_.url(0, 0);
  const std::string list = list_of({item(0, "app data"), item(1, cloud_resource(extra, "", ""))});
  ASSERT_EQ(wz_post_waited([&] {
              task *t = dt_get_task_from_map(a);
              return t != nullptr ? dt_save_task_user_data(t, list) : 102434;
            }),
            0);
  ASSERT_EQ(vzm_resume_task(a), 0);
  ASSERT_TRUE(m_.wait_state(a, DT_TASK_STATE_FINISHED, 60)) << m_.state(a);
  EXPECT_TRUE(vzmtest::read_saved_film(a, m_.files[0].size()) == m_.files[0]);
  EXPECT_NE(m_.nginx.ranges_log().find("GET /f0.bin "), std::string::npos) << m_.nginx.ranges_log();
  char buffer[16];
  uint32_t size = sizeof buffer;
  ASSERT_EQ(vzm_get_task_user_data(a, buffer, &size), 0);
  EXPECT_EQ(std::string(buffer, size), "app data");
}

// The cache folder is the download folder here: a change with an empty store deletes nothing;
// a task whose folder is gone moves into the cache folder, others keep theirs. Only the record
// would move, not the files: a saved film moved as well would be recorded where it is not.
TEST_F(TaskCallsTest, CacheFolderChangeDeletesNothing) {
  ASSERT_EQ(m_.start(false), 0);
  const std::string film = m_.dl.file("sentinel film.mkv");
  std::ofstream(film) << "keep me";
  ASSERT_TRUE(wait_until(
      [] {
        uint32_t n = 0;
        return vzm_get_all_task_ids(&n, nullptr) != DT_ERR_BUSY;
      },
      30));
  ASSERT_EQ(vzm_set_vod_cache_path(m_.dl.path().c_str(), len(m_.dl.path())), 0);
  EXPECT_EQ(vzmtest::slurp(film), "keep me");

  const std::string gone = m_.dl.file("gone");
  std::filesystem::create_directories(gone);
  const std::string name = "moved.bin";
  const std::string u = m_.url(1, 0);
  vzm_create_task_param p{};
  p._task_type = DT_TASK_TYPE_URL;
  p._url = u.c_str();
  p._url_len = len(u);
  p._path = gone.c_str();
  p._path_len = len(gone);
  p._file_name = name.c_str();
  p._file_name_len = len(name);
  p._create_paused = 1;
  uint32_t moved = 0, kept = 0;
  ASSERT_EQ(vzm_create_task(&p, &moved), 0);
  ASSERT_EQ(m_.create(0, 0, &kept, true), 0);
  ASSERT_EQ(vzm_resume_task(kept), 0);
  ASSERT_TRUE(m_.wait_state(kept, DT_TASK_STATE_FINISHED, 60)) << m_.state(kept);
  std::filesystem::remove_all(gone);
  const std::string cache = m_.root.file("cache");
  std::filesystem::create_directories(cache);
  ASSERT_EQ(vzm_set_vod_cache_path(cache.c_str(), len(cache)), 0);
  vzm_task_info info{};
  ASSERT_EQ(vzm_get_task_info(moved, &info), 0);
  EXPECT_EQ(std::string(info._folder), cache + "/");
  ASSERT_EQ(vzm_get_task_info(kept, &info), 0);
  EXPECT_EQ(std::string(info._folder), m_.dl.path() + "/");
  // The finished film is where its record says, and nothing of it is in the cache folder.
  EXPECT_TRUE(vzmtest::kept_in_block_mode(std::string(info._folder) + info._file_name));
  EXPECT_TRUE(vzmtest::read_saved_film(kept, m_.files[0].size()) == m_.files[0]);
  EXPECT_FALSE(std::filesystem::exists(cache + "/" + info._file_name + ".qz"));
  EXPECT_EQ(vzmtest::slurp(film), "keep me");
  // The moved task downloads into the cache folder.
  ASSERT_EQ(vzm_resume_task(moved), 0);
  ASSERT_TRUE(m_.wait_state(moved, DT_TASK_STATE_FINISHED, 60)) << m_.state(moved);
  EXPECT_TRUE(vzmtest::kept_in_block_mode(cache + "/moved.bin"));
  EXPECT_TRUE(vzmtest::read_saved_film(moved, m_.files[1].size()) == m_.files[1]);

  // What moving a task whose folder is there would do: its record names the cache folder, where
  // its film is not, and the film in the download folder belongs to no task any more.
  ASSERT_EQ(wz_post_waited([&] {
              task *t = dt_get_task_from_map(kept);
              return t != nullptr ? dt_correct_task_path(t, cache.c_str()) : 102434;
            }),
            0);
  ASSERT_EQ(vzm_get_task_info(kept, &info), 0);
  EXPECT_EQ(std::string(info._folder), cache + "/");
  EXPECT_FALSE(std::filesystem::exists(std::string(info._folder) + info._file_name));
  EXPECT_FALSE(std::filesystem::exists(std::string(info._folder) + info._file_name + ".qz"));
  EXPECT_TRUE(vzmtest::kept_in_block_mode(m_.dl.file(info._file_name)));
}

// A BT task destroyed with its files after its torrent was swapped for one titled "..": only
// the paths made from its stored name and info hash go, nothing outside its folder.
TEST_F(TaskCallsTest, BtDestroyWithFilesStaysInsideItsFolder) {
  ASSERT_EQ(m_.start(false), 0);
  const std::string seed = m_.root.file("one.torrent");
  auto write_torrent = [&](const std::string &title) {
    const std::string layout = m_.root.file("t.layout");
    std::ofstream(layout) << "{'info': {'name': '" + title +
                                 "', 'length': 100000, 'piece length': 16384, "
                                 "'pieces': b'01234567890123456789'}}";
    std::string cmd = std::string("/usr/bin/python3 ") + TORRENT_TOOL_PY + " write '" + layout +
                      "' '" + seed + "' > /dev/null";
    return system(cmd.c_str()) == 0;
  };
  ASSERT_TRUE(write_torrent("film.mkv"));
  const std::string folder = m_.dl.file("bt");
  std::filesystem::create_directories(folder);
  vzm_create_task_param p{};
  p._task_type = DT_TASK_TYPE_BT;
  p._seed_file_path = seed.c_str();
  p._seed_file_path_len = len(seed);
  p._path = folder.c_str();
  p._path_len = len(folder);
  p._create_paused = 1;
  uint32_t id = 0;
  ASSERT_EQ(vzm_create_task(&p, &id), 0);
  vzm_task_info info{};
  ASSERT_EQ(vzm_get_task_info(id, &info), 0);
  ASSERT_EQ(std::string(info._file_name), "film.mkv");
  std::string hash;
  {
    std::string cmd =
        std::string("/usr/bin/python3 ") + TORRENT_TOOL_PY + " inspect '" + seed + "'";
    FILE *f = popen(cmd.c_str(), "r");
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
      if (strncmp(line, "hash ", 5) == 0) hash = std::string(line + 5, 40);
    if (f != nullptr) pclose(f);
  }
  ASSERT_EQ(hash.size(), 40u);
  for (char &c : hash) c = static_cast<char>(toupper(c));
  for (const std::string &n :
       {std::string("film.mkv"), std::string("film.mkv.qz"), std::string("film.mkv.qz.cfg"),
        hash + ".tmp", hash + ".tmp.cfg", std::string("other.txt")})
    std::ofstream(folder + "/" + n) << n;
  const std::string outside = m_.dl.file("outside.txt");
  std::ofstream(outside) << "outside";
  ASSERT_TRUE(write_torrent(".."));
  ASSERT_EQ(vzm_destroy_task(id, 1), 0);
  for (const std::string &n : {std::string("film.mkv"), std::string("film.mkv.qz"),
                               std::string("film.mkv.qz.cfg"), hash + ".tmp", hash + ".tmp.cfg"})
    EXPECT_FALSE(file_exists(folder + "/" + n)) << n;
  EXPECT_TRUE(file_exists(folder + "/other.txt"));
  EXPECT_TRUE(file_exists(outside));
  EXPECT_TRUE(file_exists(seed));

  // A many-file torrent: its title folder goes; a title that is a symbolic link is removed as a
  // link, its target stays.
  const std::string layout = m_.root.file("m.layout");
  std::ofstream(layout) << "{'info': {'name': 'Show', 'piece length': 16384, 'pieces': "
                           "b'01234567890123456789', 'files': [{'length': 10000, 'path': "
                           "['e1.mkv']}, {'length': 10000, 'path': ['e2.mkv']}]}}";
  ASSERT_EQ(system((std::string("/usr/bin/python3 ") + TORRENT_TOOL_PY + " write '" + layout +
                    "' '" + seed + "' > /dev/null")
                       .c_str()),
            0);
  ASSERT_EQ(vzm_create_task(&p, &id), 0);
  const std::string target = m_.root.file("target");
  std::filesystem::create_directories(target);
  std::ofstream(target + "/precious") << "x";
  std::filesystem::create_directory_symlink(target, folder + "/Show");
  ASSERT_EQ(vzm_destroy_task(id, 1), 0);
  EXPECT_FALSE(file_exists(folder + "/Show"));
  EXPECT_TRUE(file_exists(target + "/precious"));
  ASSERT_EQ(vzm_create_task(&p, &id), 0);
  std::filesystem::create_directories(folder + "/Show/sub");
  std::ofstream(folder + "/Show/sub/e1.mkv") << "x";
  ASSERT_EQ(vzm_destroy_task(id, 1), 0);
  EXPECT_FALSE(file_exists(folder + "/Show"));
  EXPECT_TRUE(file_exists(folder + "/other.txt"));
}

// A store of 10,000 tasks: a create while it loads gets its id at once and the task exists
// after the load; a second create meanwhile answers 102403.
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
bool g_gate_open = true;
std::atomic<bool> g_gate_reached{false};

void loader_gate() {
  g_gate_reached = true;
  std::unique_lock<std::mutex> lock(g_gate_lock);
  g_gate_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_gate_open; });
}

TEST_F(TaskCallsTest, CreateWhileTenThousandTasksLoad) {
  ASSERT_EQ(m_.start(false), 0);
  ASSERT_EQ(vzm_uninit(), 0);
  constexpr int kTasks = 10000;
  const std::string folder = m_.dl.path();
  std::ostringstream layout;
  layout << "{\"counter\": " << kTasks << ", \"order\": [";
  for (int i = 1; i <= kTasks; ++i) layout << (i > 1 ? "," : "") << i;
  layout << "], \"records\": [";
  auto hex = [](const std::string &s) { return vzmtest::hex(s); };
  for (int i = 1; i <= kTasks; ++i) {
    const std::string name = "t" + std::to_string(i) + ".bin";
    const std::string url = "http://127.0.0.1:9/t" + std::to_string(i) + ".bin";
    char eigen[41];
    snprintf(eigen, sizeof eigen, "%08x%032x", i, 0);
    layout << (i > 1 ? "," : "") << "{\"head\": {\"id\": " << i
           << ", \"type_state\": 32, \"flags\": 2, \"path_len\": " << folder.size()
           << ", \"name_len\": " << name.size() << ", \"url_len\": " << url.size()
           << ", \"ref_len\": 0, \"user_len\": 0, \"eigenvalue\": \"" << eigen
           << "\", \"file_size\": 0, \"downloaded\": 0, \"start\": 0, \"finish\": 0, "
              "\"failed\": 0, \"bt_files\": 0, \"name_eigenvalue\": "
           << 1000 + i << "}, \"parts\": [\"" << hex(folder) << "\", \"" << hex(name) << "\", \""
           << hex(url) << "\", \"\", \"\", \"\"]}";
  }
  layout << "]}";
  vzmtest::py({"write-task-store", m_.sys->file(DT_STORE_FILE_NAME)}, layout.str());
  {
    std::lock_guard<std::mutex> lock(g_gate_lock);
    g_gate_open = false;
  }
  g_gate_reached = false;
  dt_set_loader_gate(loader_gate);
  ASSERT_EQ(m_.start(false, false), 0);
  ASSERT_TRUE(wait_until([] { return g_gate_reached.load(); }, 30));
  uint32_t id = 0, second = 0;
  const auto before = Clock::now();
  const std::string u = m_.url(0, 0);
  vzm_create_task_param p{};
  p._task_type = DT_TASK_TYPE_URL;
  p._url = u.c_str();
  p._url_len = len(u);
  ASSERT_EQ(vzm_create_task(&p, &id), 0);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(id, uint32_t(kTasks + 1));
  const std::string u2 = m_.url(1, 0);
  p._url = u2.c_str();
  p._url_len = len(u2);
  EXPECT_EQ(vzm_create_task(&p, &second), DT_ERR_BUSY);
  EXPECT_EQ(m_.state(id), 100u + DT_ERR_BUSY);
  {
    std::lock_guard<std::mutex> lock(g_gate_lock);
    g_gate_open = true;
  }
  g_gate_cv.notify_all();
  dt_set_loader_gate(nullptr);
  ASSERT_TRUE(wait_until([&] { return m_.state(id) < 100; }, 120)) << m_.state(id);
  EXPECT_EQ(std::string(vzm_get_task_url(id)), u);
  uint32_t count = 0;
  EXPECT_EQ(vzm_get_all_task_ids(&count, nullptr), DT_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, uint32_t(kTasks + 1));
  EXPECT_EQ(std::string(vzm_get_task_url(kTasks)),
            "http://127.0.0.1:9/t" + std::to_string(kTasks) + ".bin");
  // It downloads like any other.
  ASSERT_TRUE(m_.wait_state(id, DT_TASK_STATE_FINISHED, 60)) << m_.state(id);
  EXPECT_TRUE(vzmtest::read_saved_film(id, m_.files[0].size()) == m_.files[0]);
}

// The tick compacts the store when nothing runs, the store is idle and a load met 50 or more
// free records: the same tasks afterwards, no free records left. The clock is moved on.
std::atomic<uint32_t> g_clock_offset{0};
uint32_t shifted_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000) + g_clock_offset.load();
}

TEST_F(TaskCallsTest, IdleStoreIsCompacted) {
  ASSERT_EQ(m_.start(false), 0);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 60; ++i) {
    vzm_create_task_param p{};
    const std::string u = m_.url(0, 100 + i);
    const std::string name = "c" + std::to_string(i) + ".bin";
    p._task_type = DT_TASK_TYPE_URL;
    p._url = u.c_str();
    p._url_len = len(u);
    p._file_name = name.c_str();
    p._file_name_len = len(name);
    p._create_paused = 1;
    uint32_t id = 0;
    ASSERT_EQ(vzm_create_task(&p, &id), 0);
    ids.push_back(id);
  }
  // Only the last eight keep their parts in memory; the others read theirs from the store.
  EXPECT_EQ(wz_post_waited([] { return static_cast<int32_t>(dt_full_head_count()); }), 8);
  for (int i : {0, 30, 59}) {
    vzm_task_info info{};
    ASSERT_EQ(vzm_get_task_info(ids[i], &info), 0);
    EXPECT_EQ(std::string(info._file_name), "c" + std::to_string(i) + ".bin");
    EXPECT_EQ(std::string(info._folder), m_.dl.path() + "/");
    EXPECT_EQ(std::string(vzm_get_task_url(ids[i])), m_.url(0, 100 + i));
  }
  for (int i = 0; i < 55; ++i) ASSERT_EQ(vzm_destroy_task(ids[i], 0), 0);
  ASSERT_EQ(vzm_uninit(), 0);
  const std::string store = m_.sys->file(DT_STORE_FILE_NAME);
  const auto size_before = std::filesystem::file_size(store);
  ASSERT_EQ(m_.start(false, false), 0);
  qv_set_time_ms_source(shifted_ms);  // the base library's start resets the clocks
  ASSERT_TRUE(wait_until([&] { return m_.state(ids[59]) < 100; }, 30));
  // The clock moves past the close time (the next tick closes the store), then past the
  // compaction's idle time; again when a loaded machine ran no tick in between.
  bool compacted = false;
  for (int i = 0; i < 8 && !compacted; ++i) {
    g_clock_offset += 601000;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    g_clock_offset += 301000;
    compacted = wait_until([&] { return std::filesystem::file_size(store) < size_before; }, 5);
  }
  qv_set_time_ms_source(nullptr);
  ASSERT_TRUE(compacted);
  ASSERT_TRUE(wait_until([&] { return m_.state(ids[59]) < 100; }, 30));
  uint32_t count = 0;
  EXPECT_EQ(vzm_get_all_task_ids(&count, nullptr), DT_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 5u);
  for (int i = 55; i < 60; ++i) {
    EXPECT_EQ(m_.state(ids[i]), DT_TASK_STATE_PAUSED);
    EXPECT_EQ(std::string(vzm_get_task_url(ids[i])), m_.url(0, 100 + i));
  }
  ASSERT_EQ(vzm_uninit(), 0);
  EXPECT_EQ(vzmtest::py({"task-store", store, "sum(1 for r in s['records'] if r['inuse'] == 0)"}),
            "0");
}

// vzm_get_task_running_status from four threads while an ordinary and a LAN download run.
TEST_F(TaskCallsTest, RunningStatusFromFourThreads) {
  ASSERT_EQ(m_.start(false), 0);
  uint32_t a = 0;
  ASSERT_EQ(m_.create(0, 512 << 10, &a), 0);
  const std::string cid = "00112233445566778899AABBCCDDEEFF00112233";
  const std::string lan_url = m_.url(1, 256 << 10);
  vzm_create_task_param p{};
  p._task_type = DT_TASK_TYPE_LAN;
  p._url = lan_url.c_str();
  p._url_len = len(lan_url);
  p._cid = cid.c_str();
  uint32_t lan = 0;
  ASSERT_EQ(vzm_create_task(&p, &lan), 0);
  ASSERT_TRUE(m_.wait_state(a, DT_TASK_STATE_RUNNING, 30));
  ASSERT_TRUE(m_.wait_state(lan, DT_TASK_STATE_RUNNING, 30));
  std::atomic<bool> stop{false};
  std::atomic<int> seen_running{0}, bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      uint64_t last = 0;
      while (!stop.load()) {
        vzm_task_running_status s{};
        const int32_t ret = vzm_get_task_running_status(r % 2 == 0 ? a : lan, &s);
        if (ret == 0) {
          if (s._state == 1) ++seen_running;
          if (r % 2 == 0 && s._downloaded < last) ++bad;
          if (r % 2 == 0) last = s._downloaded;
        } else if (ret != DT_ERR_TABLE_BUSY && ret != DT_ERR_NOT_IN_LIST) {
          ++bad;
        }
      }
    });
  }
  ASSERT_TRUE(m_.wait_state(a, DT_TASK_STATE_FINISHED, 60));
  stop = true;
  for (std::thread &t : readers) t.join();
  EXPECT_GT(seen_running.load(), 4);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(vzmtest::read_saved_film(a, m_.files[0].size()) == m_.files[0]);
}

}  // namespace
