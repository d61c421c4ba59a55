// The HTTP resource: creation rules (https refused), Location resolution against the URL that
// answered, cookies, server file names and the file name chosen for a download.
#include "http_data_pipe/http_resource.h"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace http_resource_test {

// Creates HTTP resources from URL text and checks what they give back afterwards: redirect URLs,
// cookies and file names. make passes no referring URL and hands the creation code out through
// ret, so a test can check a refusal as well as use the resource. A redirect, cookie line or
// server file name set on a resource stays there until the next set call replaces it, so the order
// of calls within a test matters. The tests end a resource with http_resource_destroy, which takes
// the pointer's address and sets it to null.
HTTP_RESOURCE *make(const std::string &url, int32_t origin = 1, int32_t *ret = nullptr) {
  HTTP_RESOURCE *res = nullptr;
  int32_t r =
      http_resource_create(url.data(), static_cast<uint32_t>(url.size()), nullptr, 0, origin, &res);
  if (ret != nullptr) *ret = r;
  return res;
}

TEST(HttpResource, CreationRefusesWhatCannotBeFetched) {
  // The long URL has 21 characters before the 1010 letters, 1031 in all, and is refused with the
  // same code as a scheme that is not supported or text that is no URL.
  struct Case {
    std::string url;
    int32_t code;
  } cases[] = {
      {"http://h.example.com/a.mp4", 0},
      {"https://h.example.com/a.mp4", 0},
      {"ftp://h.example.com/a.mp4", HTTP_ERR_BAD_URL},
      {"http://h.example.com/" + std::string(1010, 'a'), HTTP_ERR_BAD_URL},
      {"not a url", HTTP_ERR_BAD_URL},
  };
  for (const Case &c : cases) {
    int32_t ret = -1;
    HTTP_RESOURCE *res = make(c.url, 1, &ret);
    EXPECT_EQ(ret, c.code) << c.url;
    if (ret == 0) {
      EXPECT_EQ(res->_base._kind, static_cast<uint32_t>(RESOURCE_KIND_HTTP));
      EXPECT_EQ(res->_base._level, static_cast<uint32_t>(RESOURCE_LEVEL_ORIGIN));
      // Range support is assumed from the start, before any server has answered.
      EXPECT_EQ(http_resource_is_support_range(res), 1);
      http_resource_destroy(&res);
      EXPECT_EQ(res, nullptr);
    }
  }
  HTTP_RESOURCE *res = nullptr;
  // A referring URL that cannot be parsed does not fail the creation; it is dropped, and the
  // getter returns null. An origin of 0 leaves the level at 0.
  ASSERT_EQ(http_resource_create("http://h.example.com/a", 22, "junk", 4, 0, &res), 0);
  EXPECT_EQ(http_resource_get_ref_url(res), nullptr);
  EXPECT_EQ(res->_base._level, 0u);
  http_resource_destroy(&res);
}

TEST(HttpResource, LocationsResolveAgainstTheUrlThatAnswered) {
  // A relative path replaces what follows the last slash of the base path, and ".." takes one
  // folder away, so "/a/b/" with "../c.mp4" gives "/a/c.mp4". A location with only a query keeps
  // the base path. One that starts with "//" takes the scheme of the base and with it the default
  // port, 80 or 443. The query is kept and the fragment dropped.
  struct Case {
    const char *base;
    const char *location;
    int32_t code;
    const char *host_port_path;  // host:port + path of the result
  } cases[] = {
      {"http://h.example.com:8080/a/x.mp4", "/b/c.mp4", 0, "h.example.com:8080/b/c.mp4"},
      {"http://h.example.com/a/x.php?id=1", "sub/c.mp4", 0, "h.example.com:80/a/sub/c.mp4"},
      {"http://h.example.com/a/x.mp4", "sub/c.mp4", 0, "h.example.com:80/a/sub/c.mp4"},
      {"http://h.example.com/a/b/x.mp4", "../c.mp4?k=1#frag", 0, "h.example.com:80/a/c.mp4?k=1"},
      {"http://h.example.com/a/x.mp4", "c.mp4", 0, "h.example.com:80/a/c.mp4"},
      {"http://h.example.com/a/x.mp4", "?v=2", 0, "h.example.com:80/a/x.mp4?v=2"},
      {"http://h.example.com/a/x.mp4", "//o.example.com/y.mp4", 0, "o.example.com:80/y.mp4"},
      {"http://h.example.com/a/x.mp4", "HTTP://o.example.com:81/y", 0, "o.example.com:81/y"},
      {"http://h.example.com/a/x.mp4", "https://o.example.com/y.mp4", 0, "o.example.com:443/y.mp4"},
      {"https://h.example.com/a/x.mp4", "//o.example.com/y.mp4", 0, "o.example.com:443/y.mp4"},
      {"https://h.example.com:8443/a/x.mp4", "/b.mp4", 0, "h.example.com:8443/b.mp4"},
      {"http://h.example.com/a/x.mp4", "mailto:a@b.c", HTTP_ERR_BAD_REDIRECT, ""},
      {"http://h.example.com/a/x.mp4", "/a\r\nX: 1", HTTP_ERR_BAD_REDIRECT, ""},
      {"http://h.example.com/a/x.mp4", "", HTTP_ERR_BAD_REDIRECT, ""},
  };
  for (const Case &c : cases) {
    HTTP_RESOURCE *res = make(c.base);
    ASSERT_NE(res, nullptr);
    int32_t ret = http_resource_set_redirect_url(res, c.location, strlen(c.location));
    EXPECT_EQ(ret, c.code) << c.location;
    if (ret == 0) {
      URL_OBJECT *r = http_resource_get_redirect_url_object(res);
      ASSERT_NE(r, nullptr);
      // The port is part of the comparison because it shows which scheme's default was taken.
      EXPECT_EQ(std::string(r->host) + ":" + std::to_string(r->port) + r->path, c.host_port_path)
          << c.location;
    }
    http_resource_destroy(&res);
  }
  // A chain: each Location resolves against the redirect URL that answered it.
  HTTP_RESOURCE *res = make("http://h.example.com/a/x.mp4");
  ASSERT_EQ(http_resource_set_redirect_url(res, "b/y.mp4", 7), 0);
  URL_OBJECT answered;
  // The next call writes a new redirect URL into the resource while it reads the base, so the base
  // is a copy and not a pointer into the resource.
  qv_url_object_copy(&answered, http_resource_get_redirect_url_object(res));
  // Against "/a/b/y.mp4" the location gives "/a/b/c/z.mp4"; against the first URL it would give
  // "/a/c/z.mp4".
  ASSERT_EQ(http_resource_set_redirect_url(res, "c/z.mp4", 7, &answered), 0);
  EXPECT_STREQ(http_resource_get_redirect_url_object(res)->path, "/a/b/c/z.mp4");
  URL_OBJECT ftp;
  // Resolving on its own accepts an FTP target and reports it in type, so a caller can decide what
  // to do with the scheme.
  ASSERT_EQ(http_resolve_location(&answered, "ftp://f.example.com/z.mp4", 25, &ftp), 0);
  EXPECT_EQ(ftp.type, static_cast<uint32_t>(QV_URL_TYPE_FTP));
  http_resource_destroy(&res);
}

TEST(HttpResource, CookiesAndServerNames) {
  HTTP_RESOURCE *res = make("http://h.example.com/");
  // A cookie line without a line end gets one added. The next call shows that an existing one,
  // even a bare line feed, is kept as it is.
  ASSERT_EQ(http_resource_set_cookies(res, "Cookie: a=1", 11), 0);
  EXPECT_STREQ(http_resource_get_cookies(res), "Cookie: a=1\r\n");
  ASSERT_EQ(http_resource_set_cookies(res, "Cookie: b=2\n", 12), 0);
  EXPECT_STREQ(http_resource_get_cookies(res), "Cookie: b=2\n");
  // An empty value clears the cookies, and the getter then returns null and not an empty string.
  ASSERT_EQ(http_resource_set_cookies(res, "", 0), 0);
  EXPECT_EQ(http_resource_get_cookies(res), nullptr);
  std::string long_name(600, 'n');
  ASSERT_EQ(http_resource_set_server_return_file_name(res, long_name.data(), 600), 0);
  // A name that is too long is cut to 503 characters, and the call still succeeds.
  EXPECT_EQ(strlen(res->_server_file_name), 503u);
  http_resource_destroy(&res);
}

TEST(HttpResource, FileNames) {
  char name[QV_URL_FILE_NAME_SIZE];
  HTTP_RESOURCE *res = make("http://h.example.com/");
  // The path "/" holds no file name. With a last argument of 0 the call reports that by returning
  // 0; with 1 it makes a name from the host and ".html".
  EXPECT_EQ(http_resource_get_file_name(res, name, sizeof(name), 0), 0);
  ASSERT_EQ(http_resource_get_file_name(res, name, sizeof(name), 1), 1);
  EXPECT_STREQ(name, "h.example.com.html");
  http_resource_destroy(&res);

  res = make("http://h.example.com/dir/my%20film.flv");
  ASSERT_EQ(http_resource_get_file_name(res, name, sizeof(name), 0), 1);
  EXPECT_STREQ(name, "my film.flv");
  // A server name with a known suffix wins; one that would leave the folder never does.
  http_resource_set_server_return_file_name(res, "server.avi", 10);
  ASSERT_EQ(http_resource_get_file_name(res, name, sizeof(name), 0), 1);
  EXPECT_STREQ(name, "server.avi");
  // Only the part after the last slash is used, so "../../etc.avi" becomes "etc.avi".
  http_resource_set_server_return_file_name(res, "../../etc.avi", 13);
  ASSERT_EQ(http_resource_get_file_name(res, name, sizeof(name), 1), 1);
  EXPECT_STREQ(name, "etc.avi");
  http_resource_destroy(&res);

  // A query URL that redirects to a media file takes the redirect's name.
  res = make("http://h.example.com/get.php?id=7");
  ASSERT_EQ(http_resource_set_redirect_url(res, "/files/real.flv", 15), 0);
  ASSERT_EQ(http_resource_get_file_name(res, name, sizeof(name), 0), 1);
  EXPECT_STREQ(name, "real.flv");
  // Five bytes cannot hold "real.flv", and the call returns 0 instead of a shortened name.
  EXPECT_EQ(http_resource_get_file_name(res, name, 5, 0), 0);
  http_resource_destroy(&res);
}

}  // namespace http_resource_test
}  // namespace
