// The LAN video library's wire pieces: discovery answers, the URLs a PC gets, its file list, the
// texts of a file and the remembered-password node.
#include "video_lib_wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

uint32_t ip(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(VideoLibWireTest, CookieLines) {
  video_lib_cookie c{};
  ASSERT_EQ(video_lib_parse_cookie(
                "Cookie: &OFFICE-PC;file_num=12;peer_id=ABCDEFGHIJKLMNOPQRST;password=0", &c),
            0);
  EXPECT_STREQ(c.name, "OFFICE-PC");
  EXPECT_EQ(c.file_count, 12);
  EXPECT_STREQ(c.peer_id, "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(c.password_required, 0);
  ASSERT_EQ(video_lib_parse_cookie("Cookie: &PC;file_num=150;peer_id=X;password=1", &c), 0);
  EXPECT_EQ(c.password_required, 1);
  EXPECT_EQ(c.file_count, 150);

  // Long fields are cut to their room.
  std::string name(400, 'n');
  std::string peer(30, 'p');
  ASSERT_EQ(
      video_lib_parse_cookie(
          ("Cookie: &" + name + ";file_num=99999999999;peer_id=" + peer + ";password=1").c_str(),
          &c),
      0);
  EXPECT_EQ(strlen(c.name), 255u);
  EXPECT_EQ(strlen(c.peer_id), 20u);
  EXPECT_EQ(c.file_count, INT32_MAX);

  // A missing mark, or marks out of order, make the line ignored.
  for (const char *bad :
       {"Cookie: OFFICE;file_num=1;peer_id=a;password=1", "Cookie: &OFFICE;peer_id=a;password=1",
        "Cookie: &OFFICE;file_num=1;password=1", "Cookie: &OFFICE;file_num=1;peer_id=a;",
        "Cookie: &OFFICE;password=1;peer_id=a;file_num=1", "Cookie: &OFFICE", ""}) {
    EXPECT_EQ(video_lib_parse_cookie(bad, &c), -1) << bad;
  }
}

TEST(VideoLibWireTest, PasswordCannotMoveTheRequest) {
  uint32_t pc = ip("192.168.1.20");
  EXPECT_EQ(video_lib_filelist_url("secret", pc, 1562),
            "http://ipadlumbra:secret@192.168.1.20:1562/filelist.xml");
  EXPECT_EQ(video_lib_filelist_url("a@evil.example:80/x?#%", pc, 1563),
            "http://ipadlumbra:a%40evil.example%3A80%2Fx%3F%23%25@192.168.1.20:1563/filelist.xml");
  EXPECT_EQ(video_lib_auth_file_url("p w", "http://192.168.1.20:1562/v/a.mp4"),
            "http://ipadlumbra:p%20w@192.168.1.20:1562/v/a.mp4");
}

TEST(VideoLibWireTest, FileUrlMustNameThePc) {
  uint32_t pc = ip("192.168.1.20");
  struct {
    const char *url;
    int32_t ok;
  } cases[] = {
      {"http://192.168.1.20:1562/a.mp4", 1},
      {"http://192.168.1.20/a.mp4", 1},
      {"http://192.168.1.21:1562/a.mp4", 0},
      {"http://192.168.1.200/a.mp4", 0},
      {"http://192.168.1.20.evil.example/a.mp4", 0},
      {"http://192.168.1.20@evil.example/a.mp4", 0},
      {"http://u:p@192.168.1.20/a.mp4", 0},
      {"https://192.168.1.20/a.mp4", 0},
      {"ftp://192.168.1.20/a.mp4", 0},
      {"http://192.168.1.20:x/a.mp4", 0},
      {"http://192.168.1.20/a\r\nHost: b", 0},
      {"", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(video_lib_file_url_ok(c.url, pc), c.ok) << c.url;
}

TEST(VideoLibWireTest, TextsOfAFile) {
  EXPECT_EQ(video_lib_size_text(1572864), "1.5MB");
  EXPECT_EQ(video_lib_size_text(1610612736), "1.5GB");
  EXPECT_EQ(video_lib_size_text(1024), "1024B");  // 1,024 is not above 1,024
  EXPECT_EQ(video_lib_size_text(1023), "1023B");
  EXPECT_EQ(video_lib_size_text(2048), "2KB");
  EXPECT_EQ(video_lib_size_text(1048576 + 104857), "1MB");  // the decimal is cut, not rounded
  EXPECT_EQ(video_lib_size_text(0), "0B");

  const char cid[] = "0123456789ABCDEF0123456789abcdef01234567";
  EXPECT_EQ(video_lib_poster_name(cid, 77), std::string(cid) + "_77.jpg");
  EXPECT_EQ(video_lib_poster_name("../../etc/passwd", 1), "");
  EXPECT_EQ(video_lib_poster_name("0123456789ABCDEF0123456789abcdef0123456/", 1), "");
  EXPECT_EQ(video_lib_stat_text(cid), cid);
  EXPECT_EQ(video_lib_stat_text("short"), "1234567890123456789012345678901234567890");

  uint32_t a = 0;
  EXPECT_EQ(video_lib_parse_address("192.168.1.20", &a), 1);
  EXPECT_EQ(a, ip("192.168.1.20"));
  for (const char *bad : {"192.168.1", "0.0.0.0", "1.2.3.4.5", "a.b.c.d", "", "300.1.1.1"})
    EXPECT_EQ(video_lib_parse_address(bad, &a), 0) << bad;
}

std::string entry(const std::string &name, const std::string &url, const char *cid = "c") {
  return "<file><name>" + name + "</name><cid>" + cid +
         "</cid><gcid>g</gcid><size>1572864</size>"
         "<url>" +
         url + "</url><pic>http://127.0.0.1:1562/p.jpg</pic></file>";
}

TEST(VideoLibWireTest, FileListKeepsOnlySafeEntries) {
  uint32_t pc = ip("127.0.0.1");
  std::string ok = "http://127.0.0.1:1562/";
  std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?><filelist><total>7</total>" +
                    entry("a.mp4", ok + "a.mp4") + entry("../x.mp4", ok + "x.mp4") +
                    entry("dir/x.mp4", ok + "y.mp4") + entry("bad\t.mp4", ok + "z.mp4") +
                    entry("other.mp4", "http://127.0.0.2:1562/other.mp4") +
                    entry("b.mp4", ok + "b.mp4") + "</filelist>";
  std::vector<video_lib_list_entry> got;
  int32_t total = -1, dropped = 0;
  EXPECT_EQ(video_lib_parse_filelist(
                doc.data(), doc.size(), pc, &total,
                [&](const video_lib_list_entry &e) { got.push_back(e); }, &dropped),
            0);
  EXPECT_EQ(total, 7);
  EXPECT_EQ(dropped, 4);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_STREQ(got[0].name, "a.mp4");
  EXPECT_EQ(got[0].size, 1572864u);
  EXPECT_STREQ(got[0].url, "http://127.0.0.1:1562/a.mp4");
  EXPECT_STREQ(got[1].name, "b.mp4");

  // Texts longer than their fields are cut; a broken document reports its error after the
  // entries it held.
  std::string long_cid(100, 'f');
  std::string broken = "<filelist>" + entry("c.mp4", ok + "c.mp4", long_cid.c_str()) + "<file>";
  got.clear();
  EXPECT_NE(video_lib_parse_filelist(broken.data(), broken.size(), pc, &total,
                                     [&](const video_lib_list_entry &e) { got.push_back(e); }),
            0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(strlen(got[0].cid), 40u);
}

TEST(VideoLibWireTest, PasswordNodeRoundTripsAndHidesThePassword) {
  qvtest::TempDir dir;
  std::string secrets = dir.path() + "/secrets.conf";
  uint8_t key[16], again[16];
  ASSERT_EQ(host_password_key(secrets, key), 0);
  struct stat st {};
  ASSERT_EQ(stat(secrets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(host_password_key(secrets, again), 0);
  EXPECT_EQ(memcmp(key, again, 16), 0);  // made once, then read

  char out[VIDEO_LIB_PASSWORD_SIZE];
  for (std::string password : {std::string("xyzw"), std::string("correct horse"),
                               std::string(15, 'a'), std::string(16, 'b'), std::string(127, 'c')}) {
    std::string node = host_password_seal(key, password);
    ASSERT_FALSE(node.empty());
    EXPECT_EQ(node[0], '\x02');
    EXPECT_EQ(node.find(password), std::string::npos);
    ASSERT_EQ(host_password_open(key, node.data(), node.size(), out), 0);
    EXPECT_EQ(out, password);
    // Two seals differ (a fresh IV each time).
    EXPECT_NE(host_password_seal(key, password), node);
  }
  // A wrong key, a cut or altered node: refused, never a garbage password.
  std::string node = host_password_seal(key, "secret");
  // Every wrong key is refused: the tag is checked, not the padding alone, which a wrong key
  // passes about once in 256 tries.
  for (int k = 0; k < 2000; ++k) {
    uint8_t other[16] = {};
    memcpy(other, &k, sizeof(k));
    other[15] = 0x5a;
    ASSERT_EQ(host_password_open(other, node.data(), node.size(), out), -1) << k;
  }
  for (size_t at = 1; at < node.size(); ++at) {
    std::string altered = node;
    altered[at] = char(altered[at] ^ 0x40);
    EXPECT_EQ(host_password_open(key, altered.data(), altered.size(), out), -1) << at;
  }
  EXPECT_EQ(host_password_open(key, node.data(), node.size() - 1, out), -1);
  EXPECT_EQ(host_password_open(key, node.data(), 17, out), -1);
  // A node sealed before tags (0x01, no tag) still opens.
  std::string untagged = "\x01" + node.substr(1, node.size() - 17);
  ASSERT_EQ(host_password_open(key, untagged.data(), untagged.size(), out), 0);
  EXPECT_STREQ(out, "secret");
  // An old clear-text node still loads; one of 128 bytes or more does not fit.
  const char old[] = "plain";
  ASSERT_EQ(host_password_open(key, old, sizeof(old), out), 0);
  EXPECT_STREQ(out, "plain");
  std::string too_long(128, 'z');
  EXPECT_EQ(host_password_open(key, too_long.data(), too_long.size(), out), -1);
}

}  // namespace
