// URL objects: parsing, path replacement, escaping, encode modes and conversion steps, file
// names derived from URLs, the product URL forms, fingerprints and network checks.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/qv_url.h"

namespace {

std::string part(const char *p, uint32_t n) {
  return p ? std::string(p, n) : std::string("(null)");
}

int32_t parse(const std::string &url, URL_OBJECT *object) {
  return qv_url_to_object(url.c_str(), static_cast<int32_t>(url.size()), object);
}

}  // namespace

TEST(UrlParse, AcceptedUrls) {
  struct Case {
    std::string url;
    uint32_t type;
    const char *host;
    uint32_t port;
    const char *path;
    const char *dir;        // nullptr: none
    const char *file_name;  // nullptr: none
    const char *suffix;
    uint32_t has_query;
    uint32_t is_binary;
    const char *user;
    const char *password;
  };
  const Case cases[] = {
      {"http://10.0.0.1", 0, "10.0.0.1", 80, "/", nullptr, nullptr, ".html", 0, 0, "", ""},
      {"http://us%40er:p%3Ass@10.0.0.1:8080/dir/sub/f%20x.AVI", 0, "10.0.0.1", 8080,
       "/dir/sub/f%20x.AVI", "/dir/sub/", "f%20x.AVI", ".avi", 0, 1, "us@er", "p:ss"},
      {"http://u:p@10.0.0.1:8080/dir/sub/f%20x.mp4", 0, "10.0.0.1", 8080, "/dir/sub/f%20x.mp4",
       "/dir/sub/", "f%20x.mp4", ".mp4", 0, 0, "u", "p"},
      {"http://10.0.0.1/f.flv?start=10", 0, "10.0.0.1", 80, "/f.flv?start=10", nullptr, "f.flv",
       ".flv", 1, 1, "", ""},
      {"http://10.0.0.1/get/?file=a.avi", 0, "10.0.0.1", 80, "/get/?file=a.avi", "/get/", "a.avi",
       ".avi", 1, 1, "", ""},
      {"http://10.0.0.1/get/?a.flv_1234", 0, "10.0.0.1", 80, "/get/?a.flv_1234", "/get/", "a.flv",
       ".flv", 1, 1, "", ""},
      {"  http://10.0.0.1/a.zip", 0, "10.0.0.1", 80, "/a.zip", nullptr, "a.zip", ".zip", 0, 1, "",
       ""},
      {"http://10.0.0.1?domain=10.0.0.2/v/f.mp4", 0, "10.0.0.1", 80, "/v/f.mp4", "/v/", "f.mp4",
       ".mp4", 0, 0, "", ""},
      {"ftp://10.0.0.1/pub/", 1, "10.0.0.1", 21, "/pub/", "/pub/", "/pub/", "", 0, 0, "", ""},
      {"ftp://10.0.0.1", 1, "10.0.0.1", 21, "/", "/", "/", "", 0, 0, "", ""},
      {"https://127.0.0.1/a/b/c.iso", 3, "127.0.0.1", 443, "/a/b/c.iso", "/a/b/", "c.iso", ".iso",
       0, 1, "", ""},
      {"http://127.0.0.1:0/x.rar", 0, "127.0.0.1", 80, "/x.rar", nullptr, "x.rar", ".rar", 0, 1, "",
       ""},
      {"http://127.0.0.1:65535/x.rar \r\n", 0, "127.0.0.1", 65535, "/x.rar", nullptr, "x.rar",
       ".rar", 0, 1, "", ""},
      {"http://10.0.0.1/a.avihttp://10.0.0.2/b.zip", 0, "10.0.0.1", 80, "/a.avi", nullptr, "a.avi",
       ".avi", 0, 1, "", ""},
      // The URL's own scheme counts, not one carried in its query.
      {"https://10.0.0.1/r?u=http://10.0.0.2/x.exe", 3, "10.0.0.1", 443,
       "/r?u=http://10.0.0.2/x.exe", nullptr, "r", ".exe", 1, 1, "", ""},
      // Without an '@', a ':' before the last '.' ends a user name.
      {"http://guest:10.0.0.1/f.avi", 0, "10.0.0.1", 80, "/f.avi", nullptr, "f.avi", ".avi", 0, 1,
       "guest", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    URL_OBJECT o;
    ASSERT_EQ(parse(c.url, &o), 0);
    EXPECT_EQ(o.type, c.type);
    EXPECT_STREQ(o.host, c.host);
    EXPECT_EQ(o.port, c.port);
    EXPECT_STREQ(o.path, c.path);
    EXPECT_EQ(part(o.dir, o.dir_len), c.dir ? c.dir : "(null)");
    EXPECT_EQ(part(o.file_name, o.file_name_len), c.file_name ? c.file_name : "(null)");
    EXPECT_STREQ(o.suffix, c.suffix);
    EXPECT_EQ(o.has_query, c.has_query);
    EXPECT_EQ(o.is_binary, c.is_binary);
    EXPECT_STREQ(o.user, c.user);
    EXPECT_STREQ(o.password, c.password);
  }
}

TEST(UrlParse, RefusedUrls) {
  const std::string too_long = "http://10.0.0.1/" + std::string(1024 - 16, 'a');
  const std::string cases[] = {
      "http://localhost/f.avi",                        // no dot in the host
      "http://localhost:8080/f.avi",                   //
      "HTTP://10.0.0.1/f.avi",                         // the scheme is case-sensitive
      "rtsp://10.0.0.1/f.avi",                         //
      "http://10.0.0.1:8080?domain=10.0.0.2/v/f.mp4",  // a port with the domain form
      "http://10.0.0.1:80x/",                          // a non-digit in the port
      "http://10.0.0.1:70000/",                        // no such port
      "http://10.0.0.1?x=1",                     // a query before any '/' without the domain form
      "http://10.0.0.1?domain=10.0.0.2?x=/v",    // a second '?' before the path
      "http://ab/",                              // host too short
      "http://a:b/x",                            // a ':' and no '.'
      "http://10.0.0.1/a\r\nX-Evil: 1",          // a line break inside
      "http://us%0Aer@10.0.0.1/a",               // a line break in the user name
      "http://." + std::string(130, 'a') + "/",  // host over 127 bytes
      "http://ab",                               // too short to hold a host
      too_long,
  };
  for (const std::string &url : cases) {
    URL_OBJECT o;
    EXPECT_EQ(parse(url, &o), -1) << url;
  }
  URL_OBJECT o;
  const std::string fits = too_long.substr(0, 1023);
  EXPECT_EQ(parse(fits, &o), 0);
  EXPECT_EQ(qv_url_to_object(nullptr, 20, &o), -1);
  const char with_nul[] = "http://10.0.0.1/a\0b.avi";
  EXPECT_EQ(qv_url_to_object(with_nul, sizeof with_nul - 1, &o), -1);
}

TEST(UrlParse, EncodeModesOfPathParts) {
  struct Case {
    const char *url;
    uint32_t dir_mode;
    uint32_t file_mode;
  };
  const Case cases[] = {
      {"http://10.0.0.1/d/f.avi", QV_URL_ENCODE_PLAIN, QV_URL_ENCODE_PLAIN},
      {"http://10.0.0.1/a%20b/f%20g.avi", QV_URL_ENCODE_PLAIN_ESCAPED, QV_URL_ENCODE_PLAIN_ESCAPED},
      {"http://10.0.0.1/%C4%E3%BA%C3/%C4%E3.avi", QV_URL_ENCODE_GBK_ESCAPED,
       QV_URL_ENCODE_GBK_ESCAPED},
      {"http://10.0.0.1/\xC4\xE3\xBA\xC3/\xC4\xE3.avi", QV_URL_ENCODE_GBK, QV_URL_ENCODE_GBK},
      {"http://10.0.0.1/%A4U%B8%FC/%A4U%B8%FC.avi", QV_URL_ENCODE_BIG5_ESCAPED,
       QV_URL_ENCODE_BIG5_ESCAPED},
      {"http://10.0.0.1/%E4%BD%A0%E5%A5%BD/%E4%BD%A0.avi", QV_URL_ENCODE_UTF8_ESCAPED,
       QV_URL_ENCODE_UTF8_ESCAPED},
  };
  for (const Case &c : cases) {
    URL_OBJECT o;
    ASSERT_EQ(parse(c.url, &o), 0) << c.url;
    EXPECT_EQ(o.dir_encode_mode, c.dir_mode) << c.url;
    EXPECT_EQ(o.file_name_encode_mode, c.file_mode) << c.url;
  }
}

TEST(UrlObject, SetPathAfterRedirect) {
  URL_OBJECT o;
  ASSERT_EQ(parse("http://u:p@10.0.0.1:8080/old/a.mp4", &o), 0);
  ASSERT_EQ(qv_url_object_set_path(&o, "/new/dir/b.avi", 14), 0);
  EXPECT_STREQ(o.host, "10.0.0.1");
  EXPECT_EQ(o.port, 8080u);
  EXPECT_STREQ(o.user, "u");
  EXPECT_EQ(part(o.dir, o.dir_len), "/new/dir/");
  EXPECT_EQ(part(o.file_name, o.file_name_len), "b.avi");
  EXPECT_STREQ(o.suffix, ".avi");
  EXPECT_EQ(o.is_binary, 1u);
  EXPECT_EQ(o.has_query, 0u);

  ASSERT_EQ(qv_url_object_set_path(&o, "/v/f.flv?start=1", 16), 0);
  EXPECT_EQ(part(o.file_name, o.file_name_len), "f.flv");
  EXPECT_EQ(o.has_query, 1u);

  ASSERT_EQ(qv_url_object_set_path(&o, "/dir/", 5), 0);
  EXPECT_EQ(o.file_name, nullptr);
  EXPECT_EQ(part(o.dir, o.dir_len), "/dir/");
  EXPECT_STREQ(o.suffix, ".html");

  ASSERT_EQ(qv_url_object_set_path(&o, "/", 1), 0);
  EXPECT_EQ(o.dir, nullptr);
  EXPECT_EQ(o.file_name, nullptr);
  EXPECT_STREQ(o.suffix, ".html");

  // The path may come from the object itself.
  ASSERT_EQ(qv_url_object_set_path(&o, "/p/q.zip", 8), 0);
  ASSERT_EQ(qv_url_object_set_path(&o, o.path, 8), 0);
  EXPECT_STREQ(o.path, "/p/q.zip");
  EXPECT_EQ(part(o.file_name, o.file_name_len), "q.zip");

  EXPECT_EQ(qv_url_object_set_path(&o, "/a\r\nb", 5), -1);
  EXPECT_EQ(qv_url_object_set_path(&o, "/a", 0), -1);

  // A copy points into its own path.
  ASSERT_EQ(qv_url_object_set_path(&o, "/x/y.zip", 8), 0);
  URL_OBJECT copy;
  ASSERT_EQ(qv_url_object_copy(&copy, &o), 0);
  std::memset(&o, 0, sizeof o);
  EXPECT_EQ(part(copy.dir, copy.dir_len), "/x/");
  EXPECT_EQ(part(copy.file_name, copy.file_name_len), "y.zip");
}

TEST(UrlObject, TypeHeadAndHost) {
  EXPECT_EQ(qv_get_url_type("http://a", 8), QV_URL_TYPE_UNKNOWN);
  EXPECT_EQ(qv_get_url_type("https://a.b", 11), QV_URL_TYPE_HTTPS);
  EXPECT_EQ(qv_get_url_type("xxftp://a.b", 11), QV_URL_TYPE_FTP);
  EXPECT_EQ(qv_get_url_type("xxxhttp://a", 11), QV_URL_TYPE_UNKNOWN);  // not in the first 9
  const char *text = "see ftp://10.0.0.1/a";
  EXPECT_EQ(qv_find_url_head(text, 20), text + 4);
  EXPECT_EQ(qv_find_url_head(text, 13), nullptr);  // must start more than 9 bytes before the end
  EXPECT_EQ(qv_url_check_host("a.b"), 0);
  EXPECT_EQ(qv_url_check_host(".ab"), -1);
  EXPECT_EQ(qv_url_check_host("ab."), -1);
  EXPECT_EQ(qv_url_check_host("localhost"), -1);
  EXPECT_EQ(qv_is_url_has_user_name("ftp://me@10.0.0.1/f"), 1);
  EXPECT_EQ(qv_is_url_has_user_name("ftp://10.0.0.1/f"), 0);
}

TEST(UrlObject, RebuildWithoutLogin) {
  char out[1024];
  EXPECT_EQ(url_object_to_noauth_decode_string("http://u:p@10.0.0.1:80/a%20b.avi", out, 1024), 1);
  EXPECT_STREQ(out, "http://10.0.0.1/a b.avi");
  EXPECT_EQ(url_object_to_noauth_decode_string("http://10.0.0.1:8080/a.avi", out, 1024), 0);
  EXPECT_STREQ(out, "http://10.0.0.1:8080/a.avi");
  EXPECT_EQ(url_object_to_noauth_decode_string("http://u@10.0.0.1/a.avi", out, 1024), 1);
  EXPECT_EQ(url_object_to_noauth_decode_string("http://10.0.0.1/%41%2F%42", out, 1024), 2);
  EXPECT_STREQ(out, "http://10.0.0.1/A%2FB");
  EXPECT_EQ(url_object_to_noauth_decode_string("http://10.0.0.1/a%0D%0Ab", out, 1024), -1);
  EXPECT_EQ(url_object_to_noauth_decode_string("http://nohost/a", out, 1024), -1);
  EXPECT_EQ(url_object_to_noauth_decode_string("http://10.0.0.1/a", out, 100), -1);
}

TEST(UrlEscape, EncodeAndDecode) {
  char out[64];
  EXPECT_EQ(url_object_decode("a%2Fb%41", out, sizeof out), 1);
  EXPECT_STREQ(out, "a%2FbA");
  EXPECT_EQ(url_object_decode_ex("a%2Fb%41", out, sizeof out), 2);
  EXPECT_STREQ(out, "a/bA");
  EXPECT_EQ(url_object_encode("a b%zz~", out, sizeof out), 3);
  EXPECT_STREQ(out, "a%20b%25zz%7E");
  EXPECT_EQ(url_object_encode("%C4%E3\xC4", out, sizeof out), 1);
  EXPECT_STREQ(out, "%C4%E3%C4");
  EXPECT_EQ(url_object_decode_ex("%4", out, sizeof out), 0);  // an escape cut by the end
  EXPECT_STREQ(out, "%4");

  // Out of room: the encoder fails and leaves what fit, terminated; the decoders likewise.
  char small[6];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(url_object_encode("abc d", small, sizeof small), -1);
  EXPECT_STREQ(small, "abc");  // the escape that does not fit is left out whole
  EXPECT_EQ(url_object_encode("abcdef", small, 5), -1);  // size below the text's length
  EXPECT_EQ(url_object_decode("abcdef", small, sizeof small), -1);
  EXPECT_EQ(small[5], '\0');
  EXPECT_EQ(url_object_decode_ex("abc%41def", small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(url_object_decode_ex("abc%41d", small, sizeof small), 1);
  EXPECT_STREQ(small, "abcAd");
  EXPECT_EQ(url_object_decode(nullptr, out, 4), -1);

  const std::string no_escape = "!$&'()*+,-./09:;=?@AZ_az";
  for (char c : no_escape) EXPECT_EQ(url_object_need_escape(static_cast<uint8_t>(c)), 0) << c;
  const std::string escape = " \"#%<>[\\]^`{|}~\x7F\x01";
  for (char c : escape) EXPECT_EQ(url_object_need_escape(static_cast<uint8_t>(c)), 1) << c;
  EXPECT_EQ(url_object_need_escape(0xC4), 0);
}

// The variants the pipes try in turn after a 404, for plain, GBK, Big5 and UTF-8 paths.
TEST(UrlEscape, ConversionStepSequences) {
  struct Variant {
    int32_t step;
    std::string text;
  };
  struct Case {
    const char *name;
    std::string path;
    std::vector<Variant> variants;  // in order; then nothing is left
  };
  const Case cases[] = {
      {"plain ascii", "/plain/a.avi", {}},
      {"spaces", "/a b.avi", {{2, "/a%20b.avi"}}},
      {"percent-encoded gbk",
       "/%C4%E3.avi",
       {{1, "/\xC4\xE3.avi"},
        {3, "/%E4%BD%A0.avi"},
        {4, "/\xE4\xBD\xA0.avi"},
        {7, "/%E6%96%95.avi"},  // the same two bytes read as Big5
        {8, "/\xE6\x96\x95.avi"}}},
      {"raw gbk",
       "/\xC4\xE3\xBA\xC3.avi",
       {{2, "/%C4%E3%BA%C3.avi"},
        {3, "/%E4%BD%A0%E5%A5%BD.avi"},
        {4, "/\xE4\xBD\xA0\xE5\xA5\xBD.avi"},
        {7, "/%E6%96%95%E7%96%91.avi"},
        {8, "/\xE6\x96\x95\xE7\x96\x91.avi"}}},
      {"percent-encoded big5",
       "/%A4U%B8%FC.avi",
       {{1, "/\xA4U\xB8\xFC.avi"},
        {7, "/%E4%B8%8B%E8%BC%89.avi"},
        {8, "/\xE4\xB8\x8B\xE8\xBC\x89.avi"},
        {5, "/%A4U%B8%FC.avi"},
        {6, "/\xA4U\xB8\xFC.avi"}}},
      {"percent-encoded utf-8",
       "/%E4%BD%A0%E5%A5%BD.mp4",
       {{1, "/\xE4\xBD\xA0\xE5\xA5\xBD.mp4"},
        {5, "/%C4%E3%BA%C3.mp4"},
        {6, "/\xC4\xE3\xBA\xC3.mp4"}}},
      {"a decoded line break is never produced", "/a%0D%0Ab.avi", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t step = 0;
    char dest[1024];
    for (const Variant &v : c.variants) {
      ASSERT_EQ(url_convert_format(c.path.c_str(), static_cast<int32_t>(c.path.size()), dest,
                                   sizeof dest, &step),
                0);
      ASSERT_EQ(step, v.step);
      EXPECT_EQ(std::string(dest), v.text);
      char exact[1024];
      ASSERT_EQ(url_convert_format_to_step(c.path.c_str(), static_cast<int32_t>(c.path.size()),
                                           exact, sizeof exact, v.step),
                0);
      EXPECT_EQ(std::string(exact), v.text);
    }
    EXPECT_EQ(url_convert_format(c.path.c_str(), static_cast<int32_t>(c.path.size()), dest,
                                 sizeof dest, &step),
              -1);
    EXPECT_EQ(step, 9);
  }
  char dest[16];
  EXPECT_EQ(url_convert_format_to_step("/a.avi", 6, dest, sizeof dest, 9), -1);
  EXPECT_EQ(url_convert_format_to_step("/%D7%FA", 7, dest, sizeof dest, 3), -1);  // no character
  int32_t step = 6;
  EXPECT_EQ(url_convert_format("/%C4%E3", 7, dest, sizeof dest, &step), -1);
  EXPECT_EQ(step, 9);
}

TEST(UrlFileName, FromUrl) {
  struct Case {
    std::string url;
    const char *name;
  };
  const std::string long_name(600, 'n');
  const Case cases[] = {
      {"http://10.0.0.1", "10.0.0.1.html"},
      {"http://10.0.0.1/dir/", "10.0.0.1.html"},
      {"http://10.0.0.1/a%3Ab.avi", "a_b.avi"},
      {"http://10.0.0.1/a%09b.avi", "a_b.avi"},
      {"http://10.0.0.1/f%20x.AVI", "f x.AVI"},
      {"http://10.0.0.1/d/%C4%E3.avi", "\xC4\xE3.avi"},
      {"http://10.0.0.1/d/%E4%BD%A0.avi", "\xE4\xBD\xA0.avi"},
      {"http://10.0.0.1/a%2Fb%2Fmovie.rmvb", "movie.rmvb"},
      {"http://10.0.0.1/f.avi;jsessionid=1", "f.avi"},
      {"http://10.0.0.1/get/?file=clip.flv", "clip.flv"},
      {"http://10.0.0.1/video", "video"},
      {"http://10.0.0.1/x/..", "UNKNOWN_FILE_NAME"},
      {"http://10.0.0.1/x/.", "UNKNOWN_FILE_NAME"},
      {"http://10.0.0.1/x/%2E%2E", "UNKNOWN_FILE_NAME"},
      {"http://10.0.0.1/x/%2e%2E%2F%2E%2E", "UNKNOWN_FILE_NAME"},
      {"http://10.0.0.1/get/?file=..", "UNKNOWN_FILE_NAME"},
      {"http://10.0.0.1/x/%2E%2E%2F..%2F%2E%2E", "UNKNOWN_FILE_NAME"},
      {"ftp://10.0.0.1/pub/", "_pub_"},
  };
  for (const Case &c : cases) {
    char name[QV_URL_FILE_NAME_SIZE];
    ASSERT_EQ(qv_get_file_name_from_url(c.url.c_str(), static_cast<int32_t>(c.url.size()), name), 0)
        << c.url;
    EXPECT_STREQ(name, c.name) << c.url;
  }
  // A long name is cut to fit and keeps its suffix.
  const std::string url = "http://10.0.0.1/" + long_name + ".avi";
  char name[QV_URL_FILE_NAME_SIZE];
  ASSERT_EQ(qv_get_file_name_from_url(url.c_str(), static_cast<int32_t>(url.size()), name), 0);
  EXPECT_EQ(std::strlen(name), 503u);
  EXPECT_EQ(std::string(name).substr(499), ".avi");

  EXPECT_EQ(qv_get_file_name_from_url("http://10.0.0.1/a", 0, name), -1);
  EXPECT_EQ(qv_get_file_name_from_url("http://10.0.0.1/a", 30, name), -1);
  EXPECT_EQ(qv_get_file_name_from_url("http://nodot/a.avi", 18, name), -1);
  EXPECT_EQ(qv_get_file_name_from_url(nullptr, 18, name), -1);
}

TEST(UrlFileName, DecodeAndValidate) {
  char name[QV_URL_FILE_NAME_SIZE] = "clip%2Emp4";
  EXPECT_EQ(qv_decode_file_name(name, ".flv"), 1);
  EXPECT_STREQ(name, "clip.mp4.flv");
  std::strcpy(name, "clip.FLV");
  EXPECT_EQ(qv_decode_file_name(name, ".flv"), 1);
  EXPECT_STREQ(name, "clip.FLV");
  std::strcpy(name, "clip");
  EXPECT_EQ(qv_decode_file_name(name, ".avi"), 1);
  EXPECT_STREQ(name, "clip.avi");
  name[0] = 0;
  EXPECT_EQ(qv_decode_file_name(name, ".avi"), 0);

  char suffix[QV_URL_MAX_SUFFIX] = ".a|b";
  std::strcpy(name, "x<y>.txt");
  EXPECT_EQ(qv_get_valid_name(name, suffix), 0);
  EXPECT_STREQ(name, "x_y_.txt.a_b");
  std::strcpy(name, "");
  EXPECT_EQ(qv_get_valid_name(name, nullptr), 0);
  EXPECT_STREQ(name, "UNKNOWN_FILE_NAME");

  char text[] = "Movie.RMVB";
  char found[QV_URL_MAX_SUFFIX];
  EXPECT_EQ(qv_is_binary_file(text, found), 1);
  EXPECT_STREQ(text, "movie.rmvb");
  EXPECT_STREQ(found, ".rmvb");  // listed before ".rm"
  char other[] = "clip.mp4";
  EXPECT_EQ(qv_is_binary_file(other, found), 0);
}

TEST(UrlForms, StreamingUrl) {
  const std::string id(40, 'A');
  const std::string gcid = "0123456789abcdef0123456789ABCDEF01234567";
  const std::string url = "http://10.0.0.1:8080/vod/" + id + "/" + gcid + "/1F4g/x/My.mp4";
  uint8_t cid[20];
  uint8_t g[20];
  uint64_t size = 0;
  char name[QV_URL_FILE_NAME_SIZE];
  ASSERT_EQ(qv_parse_lumbra_vod_url(url.c_str(), 0, cid, g, &size, name), 0);
  EXPECT_EQ(cid[0], 0xAA);
  EXPECT_EQ(g[0], 0x01);
  EXPECT_EQ(g[19], 0x67);
  EXPECT_EQ(size, 0x1F4u);
  EXPECT_STREQ(name, "My.mp4");

  const std::string dots = "http://10.0.0.1/vod/" + id + "/" + gcid + "/10/..";
  size = 0;
  ASSERT_EQ(qv_parse_lumbra_vod_url(dots.c_str(), 0, cid, g, &size, name), 0);
  EXPECT_STREQ(name, "UNKNOWN_FILE_NAME");

  const std::string refused[] = {
      "https://10.0.0.1/vod/" + id + "/" + gcid + "/10/a.mp4",
      "http://10.0.0.1/vod/" + id + "/" + gcid + "/10/",
      "http://10.0.0.1/vod/" + id.substr(1) + "/" + gcid + "/10/a.mp4",
      "http://10.0.0.1/vod/" + id + "/" + gcid,
  };
  for (const std::string &r : refused) {
    EXPECT_EQ(qv_parse_lumbra_vod_url(r.c_str(), 0, cid, g, &size, name), -1) << r;
  }
  const std::string zero = "http://10.0.0.1/vod/" + std::string(40, '0') + "/" + gcid + "/1/a";
  EXPECT_EQ(qv_parse_lumbra_vod_url(zero.c_str(), 0, cid, g, &size, name), 1);
}

TEST(UrlForms, LanUrl) {
  const std::string id = "00112233445566778899AABBCCDDEEFF00112233";
  uint8_t cid[20];
  uint64_t size = 0;
  ASSERT_EQ(qv_get_cid_filesize_from_lan_url(
                ("http://10.0.0.7:1562/f/" + id + "_12345.mp4").c_str(), cid, &size),
            0);
  EXPECT_EQ(size, 12345u);
  EXPECT_EQ(cid[1], 0x11);
  EXPECT_EQ(
      qv_get_cid_filesize_from_lan_url(("http://10.0.0.7/f/" + id + "_12.PNG").c_str(), cid, &size),
      -1);
  EXPECT_EQ(qv_get_cid_filesize_from_lan_url(("http://10.0.0.7/f/" + id + "x_12.mp4").c_str(), cid,
                                             &size),
            -1);
  EXPECT_EQ(
      qv_get_cid_filesize_from_lan_url(("http://10.0.0.7/f/" + id + "_12").c_str(), cid, &size),
      -1);
  EXPECT_EQ(
      qv_get_cid_filesize_from_lan_url(("http://10.0.0.7/f/" + id + "_1a.mp4").c_str(), cid, &size),
      -1);
}

TEST(UrlForms, Fingerprints) {
  uint32_t hash = 0;
  ASSERT_EQ(qv_get_url_hash_value("abc", 3, &hash), 0);
  EXPECT_EQ(hash, 26499u);  // (('a' << 4) + 'b') << 4 + 'c'
  ASSERT_EQ(qv_get_url_hash_value("\xFF", 1, &hash), 0);
  EXPECT_EQ(hash, 0x0FFFFF0Fu);  // a byte above 0x7F counts as negative
  ASSERT_EQ(qv_get_url_hash_value("http://10.0.0.1/a-much-longer-path/file.avi", 43, &hash), 0);
  EXPECT_EQ(hash & 0x80000000u, 0u);
  EXPECT_EQ(qv_get_url_hash_value("abc", 0, &hash), -1);
  int32_t sum = 0;
  ASSERT_EQ(qv_get_url_sum("ab\xFF", 3, &sum), 0);
  EXPECT_EQ(sum, 97 + 98 - 1);
  EXPECT_EQ(qv_get_url_sum("ab", 3, &sum), -1);
  char text[] = "AbC-Z\xC4";
  qv_string_to_low_case(text);
  EXPECT_STREQ(text, "abc-z\xC4");
}

TEST(UrlForms, Networks) {
  EXPECT_EQ(qv_check_if_in_nat_host("10.1.2.3"), 1);
  EXPECT_EQ(qv_check_if_in_nat_host("172.31.255.255"), 1);
  EXPECT_EQ(qv_check_if_in_nat_host("8.8.8.8"), 0);
  EXPECT_EQ(qv_check_if_in_nat_host("not an address"), 0);
  EXPECT_EQ(qv_check_if_in_nat_url("http://192.168.1.2:8080/a.avi"), 1);
  EXPECT_EQ(qv_check_if_in_nat_url("http://127.0.0.1/a.avi"), 0);
  EXPECT_EQ(qv_check_if_in_nat_url("http://www.example.com/a.avi"), 0);
  EXPECT_EQ(qv_check_if_in_nat_url("http://nohost/a.avi"), 0);
}

TEST(UrlForms, GatewayPromptPage) {
  const std::string page =
      "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: 3\r\n\r\nabc";
  EXPECT_EQ(is_cmwap_prompt_page(page.data(), static_cast<int32_t>(page.size())), 1);
  EXPECT_EQ(is_cmwap_prompt_page(page.data(), 40), 0);  // the line ends outside the length
  const std::string html = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
  EXPECT_EQ(is_cmwap_prompt_page(html.data(), static_cast<int32_t>(html.size())), 0);
  const std::string moved = "HTTP/1.1 302 Found\r\nContent-Type: text/vnd.wap.wml\r\n\r\n";
  EXPECT_EQ(is_cmwap_prompt_page(moved.data(), static_cast<int32_t>(moved.size())), 0);
  const std::string far =
      "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(70, ' ') + "vnd.wap.wml\r\n\r\n";
  EXPECT_EQ(is_cmwap_prompt_page(far.data(), static_cast<int32_t>(far.size())), 0);
}
