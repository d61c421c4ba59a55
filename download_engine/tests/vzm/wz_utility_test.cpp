// File names from URLs through the manager's call, percent-decoding, valid names, the
// downloadable-link test and the page scan.
#include "vzm/wz_common/wz_utility.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/base64.h"
#include "common/mempool_old.h"
#include "temp_dir.h"
#include "vzm/vz_interface/vz_url_file_name.h"
#include "vzm/vz_task_manager.h"

namespace {

std::string quorvan(const std::string &payload) {
  std::string out(QV_BASE64_ENCODED_SIZE(payload.size()), '\0');
  qv_base64_encode(payload.data(), static_cast<int32_t>(payload.size()), out.data());
  // The buffer is made with the encoder's size macro and starts as zero bytes, so the text is cut
  // at the first zero. Without the cut, the link would end in stray zero bytes that count in
  // url.size().
  out.resize(out.find('\0'));
  return "quorvan://" + out;
}

// The manager's call answers only between vzm_init and vzm_uninit.
class UrlFileName : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs. The folder is a member of
  // the fixture, so it outlives the vzm_uninit call in TearDown.
  void SetUp() override {
    ASSERT_EQ(vzm_init(dir_.path().c_str(), static_cast<uint32_t>(dir_.path().size())), 0);
  }
  void TearDown() override { vzm_uninit(); }
  qvtest::TempDir dir_;
};

// One row of the table. A null name means that just the return code is compared, which serves the
// refused URLs and the longest accepted one.
struct NameCase {
  std::string url;
  int32_t code;
  const char *name;
};

TEST_F(UrlFileName, TableOfUrls) {
  const std::string long_url = "http://example.com/" + std::string(1025 - 19 - 4, 'a') + ".mp4";
  ASSERT_EQ(long_url.size(), 1025u);
  // 1020 characters plus ".mp4" make 1024, the longest length accepted here. Together with
  // long_url it pins the limit from both sides.
  const std::string longest = long_url.substr(0, 1020) + ".mp4";
  // The rows show the order of the steps. The query goes first, so the slash in "x=/y" does not
  // split the path. Escapes are decoded next: "a%2Fb%2Fclip.mp4" becomes "a/b/clip.mp4" and keeps
  // "clip.mp4", and a decoded ";" cuts "cut;here.mp4" to "cut". Characters a file name can't hold
  // turn into "_", as in "a_b__.mp4", and a result of ".." is refused.
  const NameCase cases[] = {
      {"http://example.com/films/my%20movie.mp4?id=3&x=/y", 0, "my movie.mp4"},
      {"http://user@example.com:8080/", 0, "example.com"},
      {"ftp://user:pw@files.example.com:2121", 0, "files.example.com"},
      {"http://example.com/a/b", 0, "example.com"},  // a last part of one character
      {"ed2k://|file|Movie.avi|123456|0123456789ABCDEF0123456789ABCDEF|/", 0, "Movie.avi"},
      {"ed2k://|server|10.0.0.1|4661|/", 102444, nullptr},
      {"ed2k://|file|NoClosingBar", 102444, nullptr},
      {quorvan("AAhttp://example.com/x/film.mkvZZ"), 0, "film.mkv"},
      {quorvan("abc"), 102444, nullptr},   // decodes to 3 bytes
      {quorvan("abcd"), 102444, nullptr},  // nothing between the framing characters
      {"quorvan://not base64!", 102444, nullptr},
      {"http://example.com/%2e%2e", 102444, nullptr},
      {"http://example.com/..", 102444, nullptr},
      {"http://example.com/dir/a%2Fb%2Fclip.mp4", 0, "clip.mp4"},
      {"http://example.com/dir/a%2F", 0, "a_"},
      {"http://example.com/a%7Cb%3A%3F.mp4", 0, "a_b__.mp4"},
      {"http://example.com/cut%3Bhere.mp4", 0, "cut"},
      {"http://example.com/100%.mp4", 0, "100%.mp4"},
      {"no scheme at all", 102444, nullptr},
      {long_url, 102444, nullptr},
      {longest, 0, nullptr},
  };
  for (const NameCase &c : cases) {
    char name[512] = {};
    // Goes in as the room in the buffer and comes back as the name's length without its
    // terminator, so it has to be set again for every row.
    uint32_t length = sizeof name;
    const int32_t ret = vzm_get_file_name_and_size_from_url(
        c.url.c_str(), static_cast<uint32_t>(c.url.size()), name, &length, nullptr);
    EXPECT_EQ(ret, c.code) << c.url;
    // The null check comes first because EXPECT_STREQ and strlen below need a real string.
    if (c.code == 0 && c.name != nullptr) {
      EXPECT_STREQ(name, c.name) << c.url;
      EXPECT_EQ(length, strlen(c.name)) << c.url;
    }
  }
}

// When the buffer is too small, the length comes back counting the terminator, unlike on success:
// "movie.mp4" has 9 characters and the answer is 10. A caller can allocate that number and call
// again.
TEST_F(UrlFileName, BufferTooSmallGivesTheRoomNeeded) {
  const std::string url = "http://example.com/movie.mp4";
  char name[9] = {};
  uint32_t length = sizeof name;  // "movie.mp4" needs 10 with its terminator
  EXPECT_EQ(vzm_get_file_name_and_size_from_url(url.c_str(), url.size(), name, &length, nullptr),
            102411);
  EXPECT_EQ(length, 10u);
  // A null buffer with length 0 works as a size query and gives the same code and the same 10.
  length = 0;
  EXPECT_EQ(vzm_get_file_name_and_size_from_url(url.c_str(), url.size(), nullptr, &length, nullptr),
            102411);
  EXPECT_EQ(length, 10u);
  // A null URL or a zero URL length is an argument error, with a code of its own, whatever the
  // buffer is.
  EXPECT_EQ(vzm_get_file_name_and_size_from_url(nullptr, 3, name, &length, nullptr), 1624);
  EXPECT_EQ(vzm_get_file_name_and_size_from_url(url.c_str(), 0, name, &length, nullptr), 1624);
}

// In this form of URL a path part after the two 40-character parts holds the file size in
// hexadecimal: 1F4 is 500. The name still comes from the last part.
TEST_F(UrlFileName, SizeFromAStreamingUrl) {
  const std::string id(40, 'A');
  const std::string gcid = "0123456789abcdef0123456789ABCDEF01234567";
  const std::string url = "http://10.0.0.1:8080/vod/" + id + "/" + gcid + "/1F4/x/My.mp4";
  // Starts at 7, a value neither call should leave behind, so a size that was never written would
  // be noticed. It is set to 7 again before the second call.
  uint64_t size = 7;
  char name[512];
  uint32_t length = sizeof name;
  EXPECT_EQ(vzm_get_file_name_and_size_from_url(url.c_str(), url.size(), name, &length, &size), 0);
  EXPECT_EQ(size, 0x1F4u);
  EXPECT_STREQ(name, "My.mp4");
  const std::string plain = "http://example.com/movie.mp4";
  size = 7;
  // Name and length may both be null when the caller wants just the size. A plain URL carries
  // none, so the call fails and sets the size to 0.
  EXPECT_EQ(
      vzm_get_file_name_and_size_from_url(plain.c_str(), plain.size(), nullptr, nullptr, &size),
      102441);
  EXPECT_EQ(size, 0u);
}

TEST_F(UrlFileName, DecodingAndExtensions) {
  char out[8];
  // The result is the decoded length without the terminator: "a", "%41" and "%4a" give the 3
  // characters "aAJ". Hex digits are taken in either case.
  EXPECT_EQ(wz_decode_ex("a%41%4a", out, sizeof out), 3);
  EXPECT_STREQ(out, "aAJ");
  // An escape with bad digits, or one cut off by the end of the text, is copied as it stands, so
  // all 5 characters survive.
  EXPECT_EQ(wz_decode_ex("%zz%4", out, sizeof out), 5);
  EXPECT_STREQ(out, "%zz%4");
  EXPECT_EQ(wz_decode_ex("12345678", out, sizeof out), -1);  // no room for the terminator
  EXPECT_EQ(wz_decode_ex("a", nullptr, 8), -1);

  // Each row gives a name, the extension wanted and the expected result. A null extension means
  // that nothing is added, which leaves the cut at ";" to be seen alone.
  struct {
    const char *in;
    const char *ext;
    const char *out;
  } rows[] = {
      {"movie", ".mp4", "movie.mp4"},        // no extension
      {".hidden", ".mp4", ".hidden.mp4"},    // a dot first is no extension
      {"a.b", ".mp4", "a.b.mp4"},            // too short to be one
      {"clip.AVI", ".avi", "clip.AVI"},      // the same, whatever the case
      {"clip.flv", ".mp4", "clip.flv.mp4"},  // a different one
      {"x;y.mp4", nullptr, "x"},
  };
  for (const auto &r : rows) {
    char name[WZ_NAME_BUFFER_SIZE] = {};
    // The name is changed in place and may grow by the extension, so it is copied into a buffer of
    // the full name size first.
    strcpy(name, r.in);
    EXPECT_EQ(wz_decode_file_name(name, r.ext), 1) << r.in;
    EXPECT_STREQ(name, r.out) << r.in;
  }
  char empty[WZ_NAME_BUFFER_SIZE] = {};
  EXPECT_EQ(wz_decode_file_name(empty, ".mp4"), 0);

  // The extension is cleaned as well as the name: "*" and "/" both become "_", giving "a_b.m_v".
  char name[16] = "a*b";
  EXPECT_EQ(wz_get_valid_name(name, sizeof name, ".m/v"), 0);
  EXPECT_STREQ(name, "a_b.m_v");
  char dots[16] = "..";
  EXPECT_EQ(wz_get_valid_name(dots, sizeof dots, nullptr), 102444);
  char nothing[16] = "";
  EXPECT_EQ(wz_get_valid_name(nothing, sizeof nothing, nullptr), 102444);
  char tight[6] = "abcde";  // no room for the extension: the name stays as it is
  EXPECT_EQ(wz_get_valid_name(tight, sizeof tight, ".mp4"), 0);
  EXPECT_STREQ(tight, "abcde");

  // The type is looked up by extension with its dot and in any case: ".RMVB" is video, while "mp4"
  // without the dot falls to the other type.
  EXPECT_EQ(wz_get_file_type(".RMVB"), WZ_FILE_TYPE_VIDEO);
  EXPECT_EQ(wz_get_file_type(".ape"), WZ_FILE_TYPE_AUDIO);
  EXPECT_EQ(wz_get_file_type(".docx"), WZ_FILE_TYPE_DOCUMENT);
  EXPECT_EQ(wz_get_file_type(".apk"), WZ_FILE_TYPE_PROGRAM);
  EXPECT_EQ(wz_get_file_type(".gz"), WZ_FILE_TYPE_ARCHIVE);
  EXPECT_EQ(wz_get_file_type(".torrent"), WZ_FILE_TYPE_OTHER);
  EXPECT_EQ(wz_get_file_type("mp4"), WZ_FILE_TYPE_OTHER);
}

// Uses no fixture, so nothing has started the manager. UrlFileName stops it in TearDown, so this
// holds in whatever order the tests run.
TEST(UrlFileNameRules, AnswersMinusOneOutsideInitAndUninit) {
  const std::string url = "http://example.com/movie.mp4";
  char name[64];
  uint32_t length = sizeof name;
  EXPECT_EQ(vzm_get_file_name_and_size_from_url(url.c_str(), url.size(), name, &length, nullptr),
            -1);
}

// For HTTP the path's extension decides. The query and a closing slash are ignored and case does
// not matter, but the extension must match whole: ".mp4x" is refused.
TEST_F(UrlFileName, DownloadableLinks) {
  EXPECT_EQ(wz_is_downloadable_url("http://example.com/Film.RMVB?x=1", WZ_LINK_HTTP), 1);
  EXPECT_EQ(wz_is_downloadable_url("http://example.com/Film.rmvb", WZ_LINK_HTTP), 1);
  EXPECT_EQ(wz_is_downloadable_url("http://example.com/a.zip/", WZ_LINK_HTTP), 1);
  EXPECT_EQ(wz_is_downloadable_url("http://example.com/a.mp4x", WZ_LINK_HTTP), 0);
  EXPECT_EQ(wz_is_downloadable_url("http://example.com/page.html", WZ_LINK_HTTP), 0);
  // The file-sending service's suffix is unset by default: no link matches by host.
  EXPECT_EQ(wz_is_downloadable_url("http://send.example.com/get?id=1", WZ_LINK_HTTP), 0);
  // With the setting, a link naming the service's host is downloadable whatever its path.
  ASSERT_EQ(vzm_settings_set_str_item("system.file_send_host_suffix", "send.example.com"), 0);
  EXPECT_EQ(wz_is_downloadable_url("http://send.example.com/get?id=1", WZ_LINK_HTTP), 1);
  ASSERT_EQ(vzm_settings_set_str_item("system.file_send_host_suffix", ""), 0);
  // FTP and magnet links are accepted by their kind: the same "page.html" that is refused over
  // HTTP passes here.
  EXPECT_EQ(wz_is_downloadable_url("ftp://example.com/page.html", WZ_LINK_FTP), 1);
  EXPECT_EQ(wz_is_downloadable_url("magnet:?xt=urn:btih:x", WZ_LINK_MAGNET), 1);
}

// The page scan needs no vzm_init, so this fixture supplies just a folder to write the page in.
class WebPageTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned. Repeated calls overwrite the same file.
  std::string write(const std::string &text) {
    const std::string path = dir_.file("page.html");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  qvtest::TempDir dir_;
};

TEST_F(WebPageTest, LinksOfEveryKind) {
  const std::string btih(40, 'b');
  // The doctype must open the page or the scan refuses it. Six records are expected: the film
  // once, the torrent, the FTP file, the song, the full magnet and one for the two short magnets.
  const std::string page =
      "<!DOCTYPE html><html><a href=\"http://example.com/v/film.mp4\">x</a>"
      "<a href='http://example.com/v/film.mp4'>again</a>"        // the same link once
      "<a href=\"http://example.com/page.html\">not a file</a>"  // not downloadable
      "(see http://example.com/seed.torrent)"                    // ")" ends it
      "<a href=\"ftp://files.example.com/pub/tool.exe\">ftp</a>"
      "<a href=\"ed2k://|file|a.avi|1|h|/\">ed2k</a>"  // refused
      "<a href=\"" +
      quorvan("AAhttp://example.com/q/song.mp3ZZ") +
      "/\">q</a>"
      "<a href=\"magnet:?xt=urn:btih:" +
      btih +
      "\">m</a>"
      "<a href=\"magnet:?xt=urn:btih:short\">m1</a><a href=\"magnet:?xt=urn:btih:tiny\">m2</a>"
      "http://x</html>";
  uint32_t count = 0;
  WZ_LINK_RECORD *records = nullptr;
  ASSERT_EQ(wz_get_downloadable_url_from_webpage(write(page).c_str(), &count, &records), 0);
  // Indexing by URL keeps the checks free of the order of the records. The pointers lead into the
  // records array and hold until qv_free.
  std::map<std::string, const WZ_LINK_RECORD *> by_url;
  for (uint32_t i = 0; i < count; ++i) by_url[records[i]._url] = &records[i];
  ASSERT_EQ(count, 6u);
  const WZ_LINK_RECORD *film = by_url.at("http://example.com/v/film.mp4");
  EXPECT_STREQ(film->_file_name, "film.mp4");
  EXPECT_EQ(film->_kind, WZ_LINK_HTTP);
  EXPECT_EQ(film->_file_type, WZ_FILE_TYPE_VIDEO);
  EXPECT_EQ(by_url.at("http://example.com/seed.torrent")->_kind, WZ_LINK_TORRENT);
  EXPECT_EQ(by_url.at("ftp://files.example.com/pub/tool.exe")->_file_type, WZ_FILE_TYPE_PROGRAM);
  // A quorvan link is listed under the URL decoded from it, while its kind still tells how it was
  // written on the page.
  const WZ_LINK_RECORD *song = by_url.at("http://example.com/q/song.mp3");
  EXPECT_EQ(song->_kind, WZ_LINK_QUORVAN);
  EXPECT_STREQ(song->_file_name, "song.mp3");
  EXPECT_STREQ(by_url.at("magnet:?xt=urn:btih:" + btih)->_file_name, btih.c_str());
  // Both short magnets fall under hash 0: one record with an empty name.
  int empty_magnets = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i]._kind == WZ_LINK_MAGNET && records[i]._file_name[0] == 0) ++empty_magnets;
  }
  EXPECT_EQ(empty_magnets, 1);
  // The scan hands the array over to the caller, so it is freed here, after the last use of film
  // and song.
  qv_free(records);
}

TEST_F(WebPageTest, RefusedPages) {
  // Starts at 7 so that the final check proves the scan sets the count to 0. The three pages have
  // separate codes: empty, no doctype, and a doctype with no links.
  uint32_t count = 7;
  WZ_LINK_RECORD *records = nullptr;
  EXPECT_EQ(wz_get_downloadable_url_from_webpage(write("").c_str(), &count, &records), 102441);
  EXPECT_EQ(wz_get_downloadable_url_from_webpage(write("<html>http://e.com/a.mp4</html>").c_str(),
                                                 &count, &records),
            102448);
  EXPECT_EQ(wz_get_downloadable_url_from_webpage(write("<!DOCTYPE html>nothing").c_str(), &count,
                                                 &records),
            102439);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(records, nullptr);
}

}  // namespace
