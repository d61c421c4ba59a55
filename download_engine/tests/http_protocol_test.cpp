// The HTTP request builder and response-header parser: request texts for whole files, ranges,
// the carrier WAP form, credentials, cookies and the mini job's TE line; header parsing of every
// known name, folded lines, status lines, and the Set-Cookie lines dropped while a header
// arrives in pieces.
#include "http_data_pipe/http_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "common/mempool_old.h"
#include "common/settings.h"
#include "interface/qv_network.h"

namespace {
namespace http_protocol_test {

// Builds requests and parses response headers in memory, with no socket involved. The request
// tests go through build, which copies the finished text into a string and frees the buffer; a
// failure gives an empty string, and its code goes out through result. The header tests use
// Parsed, which fills a header buffer as a receive would and parses it at construction, or fill
// the buffer by hand when a header comes in pieces. The request fixture sets up the settings
// before a test and puts the network type back after it.
std::string build(const char *path, uint64_t start, uint64_t end, const char *user = "",
                  const char *password = "", const char *cookie = nullptr, uint32_t port = 80,
                  uint32_t mini = 0, const char *referrer = nullptr, int32_t *result = nullptr) {
  char *buffer = nullptr;
  uint32_t capacity = 0, total = 0;
  int32_t ret =
      http_create_request(&buffer, &capacity, path, referrer, "h.example.com", port, user, password,
                          cookie, start, end, mini, 0, nullptr, 0, &total, 0, 0, 0);
  if (result != nullptr) *result = ret;
  // The length comes from total, so the text is cut correctly without relying on a terminating
  // zero. The copy has to be made before qv_free.
  std::string text = ret == 0 ? std::string(buffer, total) : std::string();
  qv_free(buffer);
  return text;
}

class HttpRequest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(settings_initialize(), 0); }
  void TearDown() override {
    // The network type is set without any handle, so it outlives a test. Putting it back here
    // works even when an assertion has ended the test early, because gtest still runs TearDown.
    qv_set_net_type(0);
    settings_uninitialize();
  }
};

TEST_F(HttpRequest, RangesAndWholeFiles) {
  // The whole text is compared, which fixes the header order and the closing blank line. An end of
  // HTTP_RANGE_NONE leaves the range open, and port 80 is left out of Host.
  EXPECT_EQ(build("/a.mp4", 0, HTTP_RANGE_NONE),
            "GET /a.mp4 HTTP/1.1\r\nHost: h.example.com\r\nRange: bytes=0-\r\n"
            "User-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n\r\n");
  // HTTP_RANGE_NONE as the start drops the Range header altogether, unlike a start of 0.
  EXPECT_EQ(build("/a.mp4", HTTP_RANGE_NONE, HTTP_RANGE_NONE).find("Range"), std::string::npos);
  // The end argument is exclusive while the last byte in a Range header is inclusive, so 100 and
  // 200 become 100-199, which is 100 bytes.
  EXPECT_NE(build("/a.mp4", 100, 200).find("\r\nRange: bytes=100-199\r\n"), std::string::npos);
  // An end of 0 also means an open range and not an empty one.
  EXPECT_NE(build("/a.mp4", 100, 0).find("\r\nRange: bytes=100-\r\n"), std::string::npos);
  EXPECT_NE(build("/a", 0, 0, "", "", nullptr, 8080).find("Host: h.example.com:8080\r\n"),
            std::string::npos);
}

TEST_F(HttpRequest, WapFormOnTheCarrierNetwork) {
  qv_set_net_type(QV_NET_TYPE_WAP_BIT | QV_NET_TYPE_CELLULAR);
  std::string text = build("/v/a.mp4", 0, 16384, "", "", nullptr, 8080);
  // A search with rfind from position 0 can match only at the very start, so this is a prefix
  // test. The WAP form puts the full URL in the request line.
  EXPECT_EQ(text.rfind("GET http://h.example.com:8080/v/a.mp4 HTTP/1.1\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("X-Online-Host: h.example.com:8080\r\n"), std::string::npos);
  // The leading line end matters: a search for "Host:" alone would also hit the X-Online-Host
  // line.
  EXPECT_EQ(text.find("\r\nHost:"), std::string::npos);
  EXPECT_NE(text.find("Connection: close\r\n\r\n"), std::string::npos);
  EXPECT_EQ(text.find("User-Agent"), std::string::npos);
}

TEST_F(HttpRequest, CredentialsOnlyWithBoth) {
  // Basic authorization carries user and password joined by a colon, in Base64.
  EXPECT_NE(build("/a", 0, 0, "user", "pass").find("Authorization: Basic dXNlcjpwYXNz\r\n"),
            std::string::npos);
  EXPECT_EQ(build("/a", 0, 0, "user", "").find("Authorization"), std::string::npos);
}

TEST_F(HttpRequest, CookiesAndReferrer) {
  // The cookie argument is a complete header line with its name and line end. It is placed between
  // Referer and User-Agent.
  std::string text = build("/a", 0, 0, "", "", "Cookie: a=1\r\n", 80, 0, "http://r.example/");
  EXPECT_NE(text.find("Referer: http://r.example/\r\nCookie: a=1\r\nUser-Agent"),
            std::string::npos);
  // A mini job merges its cookie into the TE line, which always ends with a line end.
  text = build("/a", 0, 0, "", "", "Cookie: a=1\r\n", 80, 1);
  size_t te = text.find("Cookie: TE=");
  ASSERT_NE(te, std::string::npos);
  // Cutting out this one line keeps the checks below from matching text in other headers.
  std::string line = text.substr(te, text.find("\r\n", te) - te);
  EXPECT_NE(line.find("&peerid="), std::string::npos);
  // Only the value is appended: the "Cookie: " prefix and the line end of the argument are gone,
  // and "; " joins it to what the TE line already holds.
  EXPECT_EQ(line.substr(line.size() - 5), "; a=1");
  EXPECT_EQ(text.find("Cookie: a=1"), std::string::npos);
  // A cookie line without a value adds nothing, not even the "; " separator, and the request still
  // ends with its blank line.
  text = build("/a", 0, 0, "", "", "Cookie: \r\n", 80, 1);
  te = text.find("Cookie: TE=");
  ASSERT_NE(te, std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
  EXPECT_EQ(text.find("; ", te), std::string::npos);
}

TEST_F(HttpRequest, RefusesLineBreaksAndLongPaths) {
  // A line break inside a path, cookie or referrer would let the value begin a header line of its
  // own, so it is refused. A cookie may end with one line end, as the last row shows, but nothing
  // may follow it.
  struct Case {
    const char *path;
    const char *cookie;
    const char *referrer;
    int32_t code;
  } cases[] = {
      {"/a\r\nX: 1", nullptr, nullptr, HTTP_ERR_BAD_URL},
      {"/a\nb", nullptr, nullptr, HTTP_ERR_BAD_URL},
      {"/a", "Cookie: a=1\r\nX-Evil: 1\r\n", nullptr, HTTP_ERR_BAD_URL},
      {"/a", "Cookie: a=1\rX", nullptr, HTTP_ERR_BAD_URL},
      {"/a", nullptr, "http://r.example/\r\nX: 1", HTTP_ERR_BAD_URL},
      {"/a", "Cookie: a=1\n", nullptr, 0},
  };
  for (const Case &c : cases) {
    // Starting at -1 keeps an unset result from passing as the 0 that the last row expects.
    int32_t ret = -1;
    build(c.path, 0, 0, "", "", c.cookie, 80, 0, c.referrer, &ret);
    EXPECT_EQ(ret, c.code) << c.path << " / " << (c.cookie ? c.cookie : "");
  }
  int32_t ret = 0;
  // The slash and 1024 letters make 1025 characters, which gets its own code and not
  // HTTP_ERR_BAD_URL.
  std::string long_path = "/" + std::string(1024, 'a');
  build(long_path.c_str(), 0, 0, "", "", nullptr, 80, 0, nullptr, &ret);
  EXPECT_EQ(ret, HTTP_ERR_PATH_TOO_LONG);
}

TEST_F(HttpRequest, BufferGrowsOnlyWhenTooSmall) {
  char *buffer = nullptr;
  uint32_t capacity = 0, total = 0;
  ASSERT_EQ(http_create_request(&buffer, &capacity, "/a", nullptr, "h.example.com", 80, "", "",
                                nullptr, 0, 0, 0, 0, nullptr, 0, &total, 0, 0, 0),
            0);
  // A null buffer with capacity 0 makes the call allocate, and even this short request gets 512
  // bytes.
  EXPECT_EQ(capacity, 512u);
  std::string body(2000, 'b');
  // The same buffer goes in again with a 2000-byte body. That cannot fit in 512 bytes, so the
  // capacity grows to the request's length plus one byte.
  ASSERT_EQ(http_create_request(&buffer, &capacity, "/a", nullptr, "h.example.com", 80, "", "",
                                nullptr, 0, 0, 0, 1, body.data(), 2000, &total, 0, 0, 2000),
            0);
  EXPECT_EQ(capacity, total + 1);
  std::string text(buffer, total);
  EXPECT_EQ(text.rfind("POST /a HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(text.find("Content-Length: 2000\r\nContent-Type: application/octet-stream\r\n"),
            std::string::npos);
  // The body follows the header in the same buffer and is counted in total.
  EXPECT_EQ(text.substr(text.size() - 2000), body);
  qv_free(buffer);
}

// A parsed copy of a header text.
struct Parsed {
  HTTP_RESPN_HEADER h{};
  int32_t ret = 0;
  explicit Parsed(const std::string &text) {
    // The reset comes before the fields are filled, as it puts defaults in place, such as a
    // _keep_alive of 1.
    http_reset_respn_header(&h);
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_EQ(http_get_1024_buffer(&h._header_buffer), 0);
    h._buffer_size = HTTP_HEADER_BUFFER_SIZE;
    memset(h._header_buffer, 0, HTTP_HEADER_BUFFER_SIZE);
    memcpy(h._header_buffer, text.data(), text.size());
    h._bytes_in_buffer = static_cast<uint32_t>(text.size());
    // The code is kept and not asserted, since some tests expect the parse to fail.
    ret = http_parse_header(&h);
  }
  ~Parsed() { http_reset_respn_header(&h); }
  // Header values come as a pointer and a length. A null pointer, for a value that was not set,
  // reads as an empty string.
  static std::string str(const char *p, uint32_t n) { return p ? std::string(p, n) : ""; }
};

TEST(HttpHeader, KnownNames) {
  // The text mixes awkward forms: junk before "HTTP/", spaces around the Location value, a
  // lower-case name, a quoted file name, and a folded line between the two Set-Cookie lines.
  Parsed p(
      "junk HTTP/1.1 206 Partial Content\r\n"
      "Content-Type: video/mp4\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Location:  /b/c.mp4 \r\n"
      "Content-Range: bytes 100-199/5000\r\n"
      "content-length: 100\r\n"
      "Accept-Ranges: none\r\n"
      "Content-Disposition: attachment; filename=\"my film.mp4\"\r\n"
      "Connection: close\r\n"
      "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
      "Set-Cookie: a=1\r\n"
      "X-Folded: one\r\n two\r\n"
      "Set-Cookie: b=2; Path=/\r\n"
      "Content-Encoding: gzip\r\n"
      "\r\nBODY");
  ASSERT_EQ(p.ret, 0);
  const HTTP_RESPN_HEADER &h = p.h;
  EXPECT_EQ(h._status_code, 206u);
  EXPECT_EQ(h._is_binary, 1u);
  EXPECT_EQ(h._is_chunked, 1u);
  EXPECT_EQ(Parsed::str(h._location, h._location_len), "/b/c.mp4");
  EXPECT_EQ(h._has_total_size, 1u);
  // The total is the number after the slash in Content-Range, not the Content-Length of 100, which
  // covers this part only.
  EXPECT_EQ(h._total_size, 5000u);
  EXPECT_EQ(h._has_content_range_start, 1u);
  EXPECT_EQ(h._content_range_start, 100u);
  EXPECT_EQ(h._has_content_length, 1u);
  EXPECT_EQ(h._content_length, 100u);
  EXPECT_EQ(h._accept_ranges, 0u);
  EXPECT_EQ(Parsed::str(h._file_name, h._file_name_len), "my film.mp4");
  EXPECT_EQ(h._keep_alive, 0u);
  EXPECT_EQ(Parsed::str(h._last_modified, h._last_modified_len), "Mon, 01 Jan 2024 00:00:00 GMT");
  // Both Set-Cookie values are joined into one line that is ready for a request, with attributes
  // such as Path kept.
  EXPECT_EQ(Parsed::str(h._cookie, h._cookie_len), "Cookie: a=1; b=2; Path=/");
  EXPECT_EQ(Parsed::str(h._content_encoding, h._content_encoding_len), "gzip");
  EXPECT_EQ(Parsed::str(h._body_start, h._body_len), "BODY");
}

TEST(HttpHeader, StatusLinesAndOddValues) {
  // A missing reason text and bare line feeds are accepted, but a second space before the code
  // counts as no code. Text that is not a number reads as 0 and gets the same error as a real 0.
  // Without a blank line, or without "HTTP/", the header counts as incomplete.
  struct Case {
    const char *text;
    int32_t ret;
    uint32_t status;
  } cases[] = {
      {"HTTP/1.1 200\r\n\r\n", 0, 200},
      {"HTTP/1.0 404 Not Found\n\n", 0, 404},
      {"HTTP/1.1  200 OK\r\n\r\n", HTTP_ERR_NO_STATUS_CODE, 0},
      {"HTTP/1.1\r\n\r\n", HTTP_ERR_NO_STATUS_CODE, 0},
      {"HTTP/1.1 0 Zero\r\n\r\n", HTTP_ERR_ZERO_STATUS_CODE, 0},
      {"HTTP/1.1 abc\r\n\r\n", HTTP_ERR_ZERO_STATUS_CODE, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", HTTP_ERR_HEADER_INCOMPLETE, 0},
      {"no status here\r\n\r\n", HTTP_ERR_HEADER_INCOMPLETE, 0},
  };
  for (const Case &c : cases) {
    Parsed p(c.text);
    EXPECT_EQ(p.ret, c.ret) << c.text;
    if (c.ret == 0) {
      EXPECT_EQ(p.h._status_code, c.status) << c.text;
    }
  }
  Parsed star(
      "HTTP/1.1 200 OK\r\nContent-Range: bytes */*\r\nContent-Length: 12x\r\n"
      "Content-Type: text/html; charset=utf-8\r\nContent-Disposition: inline; "
      "filename=plain.mkv; x=1\r\nNoColon\r\n: novalue\r\n\r\n");
  ASSERT_EQ(star.ret, 0);
  EXPECT_EQ(star.h._has_total_size, 0u);
  EXPECT_EQ(star.h._has_content_length, 0u);
  EXPECT_EQ(star.h._is_binary, 0u);
  EXPECT_EQ(Parsed::str(star.h._file_name, star.h._file_name_len), "plain.mkv");
  Parsed wap("HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\n\r\n");
  EXPECT_EQ(wap.h._is_gateway_page, 1u);
}

TEST(HttpHeader, DiscardKeepsCookiesOfDroppedLines) {
  HTTP_RESPN_HEADER h{};
  http_reset_respn_header(&h);
  ASSERT_EQ(http_get_1024_buffer(&h._header_buffer), 0);
  h._buffer_size = HTTP_HEADER_BUFFER_SIZE;
  // The header arrives in two pieces: the first ends inside the second Set-Cookie line.
  std::string first = "xxHTTP/1.1 302 Found\r\nSet-Cookie: a=1\r\nSet-Cook";
  std::string second = "ie: b=2\r\nLocation: /f.mp4\r\n\r\n";
  memset(h._header_buffer, 0, HTTP_HEADER_BUFFER_SIZE);
  memcpy(h._header_buffer, first.data(), first.size());
  h._bytes_in_buffer = static_cast<uint32_t>(first.size());
  ASSERT_EQ(http_parse_header(&h), HTTP_ERR_HEADER_INCOMPLETE);
  ASSERT_EQ(
      http_header_discard_excrescent(h._header_buffer, h._buffer_size, &h._bytes_in_buffer, &h), 0);
  // Of 47 bytes 28 stay: the status line with 20 and the unfinished "Set-Cook" with 8. The "xx"
  // and the complete Set-Cookie line are dropped, the latter after its value was saved in h.
  EXPECT_STREQ(h._header_buffer, "HTTP/1.1 302 Found\r\nSet-Cook");
  // The second piece goes right behind the kept bytes, at the count the discard has just updated,
  // so that "Set-Cook" and "ie: b=2" form one line.
  memcpy(h._header_buffer + h._bytes_in_buffer, second.data(), second.size());
  h._bytes_in_buffer += static_cast<uint32_t>(second.size());
  // Parsing starts again from the status line, which is why the discard must keep it. The saved
  // a=1 is joined with b=2 and is neither lost nor doubled.
  ASSERT_EQ(http_parse_header(&h), 0);
  EXPECT_EQ(std::string(h._cookie, h._cookie_len), "Cookie: a=1; b=2");
  EXPECT_EQ(std::string(h._location, h._location_len), "/f.mp4");
  http_reset_respn_header(&h);
  EXPECT_EQ(h._cookie, nullptr);
  EXPECT_EQ(h._keep_alive, 1u);

  // Nothing that could start "HTTP/" is kept; a partial "HTT" is.
  char buf[HTTP_HEADER_BUFFER_SIZE] = "garbage HTT";
  uint32_t bytes = 11;
  // Without the header argument only the buffer is worked on; the 11 bytes shrink to 3.
  http_header_discard_excrescent(buf, sizeof(buf), &bytes);
  EXPECT_EQ(std::string(buf, bytes), "HTT");
  strcpy(buf, "garbage");
  bytes = 7;
  http_header_discard_excrescent(buf, sizeof(buf), &bytes);
  EXPECT_EQ(bytes, 0u);
}

}  // namespace http_protocol_test
}  // namespace
