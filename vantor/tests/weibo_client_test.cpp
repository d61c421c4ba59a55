// The microblog clients against the services' stand-in on 127.0.0.1 over TLS (a test CA trusted
// through "tls.ca_file"): Sina's code login and posts, Tencent's three-step OAuth 1.0 login and
// signed posts (every signature checked by oauthlib), the stored tokens, the failures, and the
// weibo length rules.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "env_guard.h"
#include "temp_dir.h"
#include "weibo.h"
#include "weibo_server.h"

namespace {

using weibotest::WeiboServer;

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t collect(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

// A page as the share window's browser would fetch it (the test CA trusted).
std::string fetch(const std::string &url, const std::string &ca_file) {
  std::string body;
  CURL *curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return body;
}

// The link of an authorisation page.
std::string link_of(const std::string &page) {
  std::smatch m;
  return std::regex_search(page, m, std::regex("href=\"([^\"]*)\"")) ? m[1].str() : std::string();
}

// Width and height from a PNG's header given as hex.
std::pair<int, int> png_size(const std::string &hex) {
  if (hex.size() < 48) return {0, 0};
  return {std::stoi(hex.substr(32, 8), nullptr, 16), std::stoi(hex.substr(40, 8), nullptr, 16)};
}

class WeiboClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new qvtest::TempDir;
    server_ = new WeiboServer;
    ASSERT_TRUE(server_->start(work_->path()));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete work_;
    server_ = nullptr;
    work_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    env_.set("LUMBRA_HOME", (dir_.path() + "/root").c_str());
    env_.set("LUMBRA_RESOURCES", (dir_.path() + "/res").c_str());
    std::string pics = dir_.path() + "/res/image/page_weibo";
    // The poster (a JPEG, 8 x 6) and the default picture (a PNG, 6 x 4), made by ffmpeg.
    std::string script = "mkdir -p '" + pics +
                         "' && ffmpeg -v error -y -f lavfi -i color=red:s=8x6 " + "-frames:v 1 '" +
                         dir_.path() + "/poster.jpg' && ffmpeg -v error -y " +
                         "-f lavfi -i color=blue:s=6x4 -frames:v 1 '" + pics + "/default.png'";
    ASSERT_EQ(std::system(script.c_str()), 0);
    server_->configure();
  }
  void TearDown() override { WeiboServer::unconfigure(); }

  std::string secrets_path() const {
    return dir_.path() + "/root/Library/Preferences/secrets.conf";
  }
  std::string poster() const { return dir_.path() + "/poster.jpg"; }

  // Links Sina through the authorisation page; the token the server handed out.
  std::string link_sina() {
    char url[WEIBO_TEXT_SIZE] = "";
    EXPECT_EQ(sina_weibo_login(url, nullptr, nullptr), 0);
    std::string link = link_of(fetch(url, server_->ca_file()));
    size_t at = link.find("?code=");
    EXPECT_EQ(link.substr(0, at), "http://");
    if (at == std::string::npos) return "";
    requestAccessTokenWithAuthorizeCode(link.substr(at + 6).c_str());
    auto issued = server_->log_of("sina", "access_token");
    return issued.empty() ? "" : issued.back()["issued"].value("access_token", "");
  }

  // Links Tencent: request token, authorisation page, verifier, access token (on a worker).
  void link_tencent() {
    char url[WEIBO_TEXT_SIZE] = "", token[WEIBO_TEXT_SIZE] = "", secret[WEIBO_TEXT_SIZE] = "";
    tencent_weibo_login(url, token, secret);
    ASSERT_EQ(std::string(url),
              "https://" + server_->host() + "/cgi-bin/authorize?oauth_token=" + token);
    std::string link = link_of(fetch(url, server_->ca_file()));
    size_t at = link.find("&v=");
    ASSERT_NE(at, std::string::npos);
    std::string verifier = link.substr(at + 3);
    std::thread worker(
        [&] { EXPECT_EQ(get_tencent_oauthAccessToken(verifier.c_str(), token, secret), 0); });
    worker.join();
  }

  static qvtest::TempDir *work_;
  static WeiboServer *server_;
  qvtest::TempDir dir_;
  qvtest::EnvGuard env_;
};
qvtest::TempDir *WeiboClientTest::work_ = nullptr;
WeiboServer *WeiboClientTest::server_ = nullptr;

TEST_F(WeiboClientTest, SinaLoginStoresTheTokenAndPostsTextAndPictures) {
  ASSERT_EQ(weibo_sina_enabled(), 1);
  char url[WEIBO_TEXT_SIZE] = "";
  char untouched[WEIBO_TEXT_SIZE] = "keep";
  sina_weibo_login(url, untouched, untouched);
  EXPECT_EQ(std::string(url), "https://" + server_->host() +
                                  "/oauth2/authorize?client_id=" + weibotest::kSinaKey +
                                  "&response_type=code&redirect_uri=http%3A%2F%2F&display=mobile");
  EXPECT_STREQ(untouched, "keep");
  EXPECT_EQ(is_sina_login(), 0);
  EXPECT_EQ(sina_weibo_sent_message("before"), -1);

  std::string token = link_sina();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(is_sina_login(), 1);
  struct stat st {};
  ASSERT_EQ(stat(secrets_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(slurp(secrets_path()).find(std::string(WEIBO_SINA_TOKEN_KEY) + "=" + token),
            std::string::npos);

  const std::string text = "好电影 a&b=c+d %20 !*'()";
  EXPECT_EQ(sina_weibo_sent_message(text.c_str()), 0);
  auto update = server_->log_of("sina", "update");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_TRUE(update[0]["tls"].get<bool>());
  EXPECT_TRUE(update[0]["token_ok"].get<bool>());
  EXPECT_EQ(update[0]["fields"]["status"], text);

  // The JPEG poster arrives re-encoded as PNG in the multipart body; a missing poster sends the
  // default picture.
  EXPECT_EQ(sina_weibo_sent_message_with_pic("with poster", poster().c_str()), 0);
  EXPECT_EQ(sina_weibo_sent_message_with_pic("no poster", (dir_.path() + "/none.jpg").c_str()), 0);
  EXPECT_EQ(sina_weibo_sent_message_with_pic("null poster", nullptr), 0);
  auto upload = server_->log_of("sina", "upload");
  ASSERT_EQ(upload.size(), 3u);
  for (auto &u : upload) {
    EXPECT_TRUE(u["multipart"].get<bool>());
    EXPECT_TRUE(u["token_ok"].get<bool>());
    EXPECT_EQ(u["pic"]["filename"], "file.png");
    EXPECT_EQ(u["pic"]["content_type"], "image/png");
    EXPECT_TRUE(u["pic"]["png"].get<bool>());
  }
  EXPECT_EQ(upload[0]["fields"]["status"], "with poster");
  EXPECT_EQ(png_size(upload[0]["pic"]["hex"]), std::make_pair(8, 6));
  EXPECT_EQ(png_size(upload[1]["pic"]["hex"]), std::make_pair(6, 4));
  EXPECT_EQ(png_size(upload[2]["pic"]["hex"]), std::make_pair(6, 4));

  // Neither the poster nor the default picture: nothing is sent.
  ASSERT_EQ(unlink((dir_.path() + "/res/image/page_weibo/default.png").c_str()), 0);
  EXPECT_EQ(sina_weibo_sent_message_with_pic("nothing", nullptr), -1);
  EXPECT_EQ(server_->log_of("sina", "upload").size(), 3u);

  // A refused post fails and keeps the link.
  server_->fail_next_post(400);
  EXPECT_EQ(sina_weibo_sent_message("refused"), -1);
  EXPECT_EQ(is_sina_login(), 1);

  sina_disconnect();
  EXPECT_EQ(is_sina_login(), 0);
  EXPECT_EQ(sina_weibo_sent_message("after"), -1);
  EXPECT_EQ(server_->log_of("sina", "update").size(), 2u);
}

TEST_F(WeiboClientTest, SinaExchangeWithAWrongCodeStoresNothing) {
  size_t before = server_->log_of("sina", "access_token").size();
  requestAccessTokenWithAuthorizeCode("not-a-code");
  EXPECT_EQ(server_->log_of("sina", "access_token").size(), before + 1);
  EXPECT_EQ(is_sina_login(), 0);
}

TEST_F(WeiboClientTest, TencentLoginStoresTokenAndSecretAndPostsSignedRequests) {
  ASSERT_EQ(weibo_tencent_enabled(), 1);
  EXPECT_EQ(is_tencent_login(), 0);
  ASSERT_NO_FATAL_FAILURE(link_tencent());
  auto steps = server_->log_of("tencent", "request_token");
  ASSERT_FALSE(steps.empty());
  EXPECT_TRUE(steps.back()["signature_ok"].get<bool>());
  auto access = server_->log_of("tencent", "access_token");
  ASSERT_EQ(access.size(), 1u);
  EXPECT_TRUE(access[0]["signature_ok"].get<bool>());
  EXPECT_EQ(is_tencent_login(), 1);
  std::string secrets = slurp(secrets_path());
  EXPECT_NE(secrets.find(std::string(WEIBO_TENCENT_TOKEN_KEY) + "=" +
                         access[0]["issued"]["oauth_token"].get<std::string>()),
            std::string::npos);
  EXPECT_NE(secrets.find(std::string(WEIBO_TENCENT_SECRET_KEY) + "=" +
                         access[0]["issued"]["oauth_token_secret"].get<std::string>()),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(secrets_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Characters that percent-encoding must escape, signed and checked by oauthlib; over http.
  const std::string text = "看电影 a&b=c+d %20 !*'();:@$,/?#[]~";
  EXPECT_EQ(tencent_weibo_sent_message(text.c_str()), 0);
  auto add = server_->log_of("tencent", "add");
  ASSERT_EQ(add.size(), 1u);
  EXPECT_TRUE(add[0]["signature_ok"].get<bool>());
  EXPECT_FALSE(add[0]["tls"].get<bool>());
  EXPECT_TRUE(add[0]["form"].get<bool>());
  EXPECT_EQ(add[0]["fields"]["content"], text);
  EXPECT_EQ(add[0]["fields"]["format"], "json");
  EXPECT_EQ(add[0]["fields"]["syncflag"], "1");

  // The poster file goes as it is; a missing one sends the default picture.
  EXPECT_EQ(tencent_weibo_sent_message_with_pic(text.c_str(), poster().c_str()), 0);
  EXPECT_EQ(tencent_weibo_sent_message_with_pic("default", "/nonexistent/poster.jpg"), 0);
  auto pic = server_->log_of("tencent", "add_pic");
  ASSERT_EQ(pic.size(), 2u);
  for (auto &p : pic) {
    EXPECT_TRUE(p["multipart"].get<bool>());
    EXPECT_TRUE(p["signature_ok"].get<bool>());
    EXPECT_EQ(p["fields"]["clientip"], "127.0.0.1");
  }
  EXPECT_EQ(pic[0]["fields"]["content"], text);
  EXPECT_EQ(pic[0]["pic"]["filename"], "poster.jpg");
  EXPECT_EQ(pic[0]["pic"]["content_type"], "image/jpeg");
  std::string jpeg = slurp(poster());
  EXPECT_EQ(pic[0]["pic"]["size"].get<size_t>(), jpeg.size());
  EXPECT_EQ(pic[1]["pic"]["filename"], "default.png");
  EXPECT_TRUE(pic[1]["pic"]["png"].get<bool>());

  // HTTP 400 gives -2, another refusal -1; the link stays.
  server_->fail_next_post(400);
  EXPECT_EQ(tencent_weibo_sent_message("bad"), -2);
  server_->fail_next_post(400);
  EXPECT_EQ(tencent_weibo_sent_message_with_pic("bad", poster().c_str()), -2);
  server_->fail_next_post(503);
  EXPECT_EQ(tencent_weibo_sent_message("unavailable"), -1);
  EXPECT_EQ(is_tencent_login(), 1);

  // Not linked: -1 and no request.
  tencent_disconnect();
  EXPECT_EQ(is_tencent_login(), 0);
  size_t requests = server_->log().size();
  EXPECT_EQ(tencent_weibo_sent_message("unlinked"), -1);
  EXPECT_EQ(tencent_weibo_sent_message_with_pic("unlinked", poster().c_str()), -1);
  EXPECT_EQ(server_->log().size(), requests);
}

TEST_F(WeiboClientTest, TencentWrongVerifierStoresNothing) {
  char url[WEIBO_TEXT_SIZE] = "", token[WEIBO_TEXT_SIZE] = "", secret[WEIBO_TEXT_SIZE] = "";
  tencent_weibo_login(url, token, secret);
  ASSERT_NE(token[0], '\0');
  fetch(url, server_->ca_file());
  EXPECT_EQ(get_tencent_oauthAccessToken("0000000", token, secret), 0);
  EXPECT_EQ(is_tencent_login(), 0);
  // The request token's secret signs the exchange: a wrong one is refused too.
  EXPECT_EQ(get_tencent_oauthAccessToken("123456", token, "wrong"), 0);
  EXPECT_EQ(is_tencent_login(), 0);
}

TEST_F(WeiboClientTest, ServicesWithoutHostOrKeysAreOffAndSendNothing) {
  size_t requests = server_->log().size();
  platform::UserDefaults::standard().remove("weibo.sina_host");
  {
    platform::UserDefaults secrets(secrets_path(), 0600);
    secrets.load();
    secrets.remove(WEIBO_TENCENT_APP_SECRET);
  }
  EXPECT_EQ(weibo_sina_enabled(), 0);
  EXPECT_EQ(weibo_tencent_enabled(), 0);
  char url[WEIBO_TEXT_SIZE] = "x", token[WEIBO_TEXT_SIZE] = "x", secret[WEIBO_TEXT_SIZE] = "x";
  EXPECT_EQ(sina_weibo_login(url, nullptr, nullptr), 0);
  EXPECT_STREQ(url, "");
  tencent_weibo_login(url, token, secret);
  EXPECT_STREQ(url, "");
  EXPECT_STREQ(token, "");
  EXPECT_STREQ(secret, "");
  EXPECT_EQ(server_->log().size(), requests);
}

TEST_F(WeiboClientTest, WithoutTheCaTlsFailsAndNothingIsStored) {
  std::string token = link_sina();
  ASSERT_FALSE(token.empty());
  platform::UserDefaults::standard().remove("tls.ca_file");
  size_t requests = server_->log().size();
  EXPECT_EQ(sina_weibo_sent_message("untrusted"), -1);
  char url[WEIBO_TEXT_SIZE] = "x", t[WEIBO_TEXT_SIZE] = "x", s[WEIBO_TEXT_SIZE] = "x";
  tencent_weibo_login(url, t, s);
  EXPECT_STREQ(url, "");
  EXPECT_STREQ(t, "");
  EXPECT_EQ(server_->log().size(), requests);
  EXPECT_EQ(is_sina_login(), 1);
}

// No key, secret, token, code or verifier in the program's output or any settings file.
TEST_F(WeiboClientTest, NoSecretInOutputOrSettings) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  link_sina();
  sina_weibo_sent_message("one");
  sina_weibo_sent_message_with_pic("two", poster().c_str());
  link_tencent();
  tencent_weibo_sent_message("three");
  tencent_weibo_sent_message_with_pic("four", poster().c_str());
  std::string output = ::testing::internal::GetCapturedStdout();
  output += ::testing::internal::GetCapturedStderr();

  std::vector<std::string> secrets = {weibotest::kSinaSecret, weibotest::kTencentSecret};
  for (auto &e : server_->log())
    if (e.contains("issued"))
      for (auto &[k, v] : e["issued"].items()) secrets.push_back(v.get<std::string>());
  ASSERT_GE(secrets.size(), 8u);
  std::string settings = slurp(platform::UserDefaults::standard().path());
  for (auto &s : secrets) {
    EXPECT_EQ(output.find(s), std::string::npos) << "in the output";
    EXPECT_EQ(settings.find(s), std::string::npos) << "in the user defaults";
  }
}

TEST(WeiboLength, CountsAsciiHalfAndEverythingElseWhole) {
  std::string chinese139;
  for (int i = 0; i < 139; ++i) chinese139 += "中";
  struct Case {
    std::string text;
    int32_t length;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {"abc", 2},
      {"ab 中", 3},
      {chinese139, 139},
      {"\t \t ", 2},
      {"😀", 2},
      {"\xff"
       "a",
       2},
  };
  for (auto &c : cases) EXPECT_EQ(get_utf8_weibo_char_len(c.text.c_str()), c.length) << c.text;
  EXPECT_EQ(get_utf8_weibo_char_len(nullptr), 0);
}

TEST(WeiboLength, LimitedPrefixStopsBeforeTheLimitIsReached) {
  struct Case {
    std::string text;
    int32_t limit;
    std::string prefix;
  } cases[] = {
      {"中文字", 3, "中文"}, {"abc", 5, "abc"}, {"abcd", 2, "ab"},
      {"abcde", 3, "abcd"},  {"中😀", 2, "中"},  {"中😀", 4, "中😀"},
      {"", 1, ""},           {"中", 1, ""},     {"a中b", 2, "a"},
  };
  for (auto &c : cases)
    EXPECT_EQ(std::string(get_utf8_limited_char_nstring(c.text.c_str(), 0, 0, c.limit)), c.prefix)
        << c.text << " limit " << c.limit;
}

}  // namespace
