/*
 * Exercises address parsing, reference resolution and the GET call, the last against a server on
 * the loopback interface. The HttpGetTest cases start that server in SetUp, register raw response
 * bytes for a path and fetch them through get(), which parses the server's address and hands it to
 * http_get. A result is a code plus a filled HttpResponse, so a 404 or a redirect still counts as
 * kHttpOk, while malformed or cut-off answers give an error code. A route has to be set before the
 * fetch that asks for it.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "http_test_server.h"

namespace platform {
namespace {

TEST(HttpUrl, ParsesOnlyPlainHttpAddresses) {
  HttpUrl u;
  // The scheme matches in any letter case and the host keeps its own. The fragment is left out of
  // the target, since it is not part of what HTTP sends to a server.
  ASSERT_TRUE(parse_http_url("HTTP://Example.com:8080/a/b?c=d#frag", &u));
  EXPECT_EQ(u.host, "Example.com");
  EXPECT_EQ(u.port, 8080);
  EXPECT_EQ(u.target, "/a/b?c=d");
  // The brackets of an IPv6 literal are not part of the host. A query without a path gets a "/" in
  // front, because a request target has to start with one.
  ASSERT_TRUE(parse_http_url("http://[::1]?q", &u));
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.target, "/?q");
  // Bytes outside ASCII are escaped one by one, so one character of three UTF-8 bytes becomes
  // three escapes.
  ASSERT_TRUE(parse_http_url("http://h/\xE4\xB8\xAD", &u));
  EXPECT_EQ(u.target, "/%E4%B8%AD");
  // The entries break different rules: a foreign scheme, a missing host, a port outside 1 to 65535
  // or with letters in it, user info, an unclosed bracket. A raw line break must fail too, or the
  // text after it would become a header line of the request.
  for (const char *bad :
       {"https://h/", "http://", "http://h:0/", "http://h:65536/", "http://u@h/", "http://h/a b",
        "http://h/\r\nX-Injected: 1", "http://h:8x/", "http://[::1/", "http://h_%/", "ftp://h"}) {
    EXPECT_FALSE(parse_http_url(bad, &u)) << bad;
  }
}

TEST(HttpUrl, ResolvesReferences) {
  // Relative references replace the last segment, "c": "../d" drops "c" and "b" and gives /a/d,
  // and surplus ".." steps stop at the root. The base's query survives only an empty or
  // fragment-only reference, and its fragment is dropped even for an empty one.
  const std::string base = "http://h:81/a/b/c?q#f";
  // References with a scheme of their own come back unchanged, including schemes that this client
  // cannot fetch. Whitespace around a reference is trimmed first.
  const std::pair<const char *, const char *> cases[] = {
      {"d", "http://h:81/a/b/d"},
      {"./d/", "http://h:81/a/b/d/"},
      {"../d", "http://h:81/a/d"},
      {"../../../../d", "http://h:81/d"},
      {"/x/./y/../z", "http://h:81/x/z"},
      {"?r", "http://h:81/a/b/c?r"},
      {"#g", "http://h:81/a/b/c?q#g"},
      {"", "http://h:81/a/b/c?q"},
      {"//other/p", "http://other/p"},
      {"  d\t\n  ", "http://h:81/a/b/d"},
      {"lumbra://play?id=3", "lumbra://play?id=3"},
      {"javascript:alert(1)", "javascript:alert(1)"},
  };
  for (const auto &[href, want] : cases) EXPECT_EQ(resolve_url(base, href), want) << href;
  // An https page: the same resolution, under its own scheme and default port.
  const std::pair<const char *, const char *> secure_cases[] = {
      {"d", "https://h/a/b/d"},         {"../d?x#y", "https://h/a/d?x#y"},
      {"/x/../z", "https://h/z"},       {"?r", "https://h/a/b/c?r"},
      {"//other/p", "https://other/p"}, {"http://plain/p", "http://plain/p"},
  };
  // Both spellings of the base must give the same text, so the scheme comes out in lower case and
  // 443 is dropped as the default port.
  for (const char *b : {"https://h/a/b/c?q#f", "HTTPS://h:443/a/b/c?q#f"})
    for (const auto &[href, want] : secure_cases)
      EXPECT_EQ(resolve_url(b, href), want) << b << " " << href;
  EXPECT_EQ(resolve_url("https://h/a/b/c?q#f", "#g"), "https://h/a/b/c?q#g");
  // Port 80 is the default of http only, so under https it has to stay in the result.
  EXPECT_EQ(resolve_url("https://h:80/a", "b"), "https://h:80/b");
  EXPECT_EQ(resolve_url("https://[::1]:8443/a/", "b"), "https://[::1]:8443/a/b");
  EXPECT_EQ(resolve_url("https://[::1]/a/", "b"), "https://[::1]/a/b");
  // An unusable base gives an empty string, but an absolute reference needs no base and still
  // resolves.
  EXPECT_EQ(resolve_url("https://u@h/a", "b"), "");
  EXPECT_EQ(resolve_url("about:blank", "d"), "");
  EXPECT_EQ(resolve_url("about:blank", "http://x/"), "http://x/");
}

class HttpGetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()); }
  // The check on the address is an EXPECT because a failed ASSERT returns no value, which does not
  // compile in a function returning int32_t. The null argument is the cancel handle, which these
  // tests do not need.
  int32_t get(const std::string &target, HttpResponse *out, const HttpLimits &limits = {}) {
    HttpUrl url;
    EXPECT_TRUE(parse_http_url(server_.url(target), &url));
    return http_get(url, limits, nullptr, out);
  }
  qvtest::HttpTestServer server_;
};

TEST_F(HttpGetTest, ReadsLengthChunkedAndClosedBodies) {
  server_.set_route("/len",
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello");
  // The interim 100 answer has to be skipped before the real one is read. The chunk extension is
  // ignored, 4 bytes "Wiki" and 5 bytes "pedia" join to "Wikipedia", and the trailer stays out of
  // the body.
  server_.set_route("/chunked",
                    "HTTP/1.1 100 Continue\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nTrailer: x\r\n\r\n");
  // Bare line feeds must also end header lines. No length is given, so the body runs until the
  // connection closes.
  server_.set_route("/close", "HTTP/1.0 404 Not Found\nX: y\n\nmissing");
  server_.set_route("/moved", "HTTP/1.1 302 Found\r\nLocation: /len\r\nContent-Length: 0\r\n\r\n");
  HttpResponse r;
  ASSERT_EQ(get("/len", &r), kHttpOk);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html");
  EXPECT_EQ(r.body, "hello");
  ASSERT_EQ(get("/chunked", &r), kHttpOk);
  EXPECT_EQ(r.body, "Wikipedia");
  ASSERT_EQ(get("/close", &r), kHttpOk);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "missing");
  ASSERT_EQ(get("/moved", &r), kHttpOk);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/len");
  // The redirect was reported and not followed; otherwise a second "/len" would end this list.
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"/len", "/chunked", "/close", "/moved"}));
}

TEST_F(HttpGetTest, BoundsWhatTheServerSends) {
  HttpLimits small;
  small.max_body_bytes = 4;
  small.max_header_bytes = 256;
  server_.set_route("/big", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
  // Chunk sizes are hexadecimal: "a" announces 10 bytes, of which the limit keeps 4.
  server_.set_route("/bigchunk",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "a\r\n0123456789\r\n0\r\n\r\n");
  server_.set_route("/header", "HTTP/1.1 200 OK\r\nX: " + std::string(300, 'x') + "\r\n\r\n");
  server_.set_route("/garbage", "SSH-2.0-OpenSSH\r\n\r\n");
  // A size with this many digits must be refused and not wrap round to a small number.
  server_.set_route("/size",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "fffffffffffffffff\r\n");
  // Three of the ten promised bytes arrive, which counts as a lost connection and not as a short
  // body.
  server_.set_route("/short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  // Two lengths that disagree leave the end of the body undecided, so the answer is refused.
  server_.set_route("/lengths",
                    "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab");
  HttpResponse r;
  // Too long a body is no error: the first 4 bytes are kept and the flag is set. Too long a header
  // fails the whole request.
  ASSERT_EQ(get("/big", &r, small), kHttpOk);
  EXPECT_EQ(r.body, "0123");
  EXPECT_TRUE(r.truncated);
  ASSERT_EQ(get("/bigchunk", &r, small), kHttpOk);
  EXPECT_EQ(r.body, "0123");
  EXPECT_EQ(get("/header", &r, small), kHttpBadServerResponse);
  EXPECT_EQ(get("/garbage", &r), kHttpBadServerResponse);
  EXPECT_EQ(get("/size", &r), kHttpBadServerResponse);
  EXPECT_EQ(get("/short", &r), kHttpConnectionLost);
  EXPECT_EQ(get("/lengths", &r), kHttpBadServerResponse);
}

TEST_F(HttpGetTest, CancelEndsAWaitForAServerThatNeverAnswers) {
  server_.stop();
  // A listening socket that never accepts: the connection completes in the backlog and then
  // nothing comes.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname
  // reads it back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  HttpUrl url;
  ASSERT_TRUE(
      parse_http_url("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", &url));
  HttpCancel cancel;
  auto result = std::async(std::launch::async, [&] {
    HttpResponse r;
    return http_get(url, HttpLimits{}, &cancel, &r);
  });
  // This may run before http_get has started, while it connects or while it waits. The outcome
  // must be the same each time, so a cancellation has to hold for a request that begins after it.
  cancel.cancel();
  EXPECT_EQ(result.get(), kHttpCancelled);
  // Closed only once the result is in, so that the request cannot end because the socket went
  // away.
  close(fd);
}

TEST(HttpGet, NoServerMeansCannotConnect) {
  qvtest::HttpTestServer server;
  ASSERT_TRUE(server.start());
  std::string url = server.url("/");
  server.stop();  // the port is free again
  HttpUrl u;
  ASSERT_TRUE(parse_http_url(url, &u));
  HttpResponse r;
  EXPECT_EQ(http_get(u, HttpLimits{}, nullptr, &r), kHttpCannotConnect);
}

}  // namespace
}  // namespace platform
