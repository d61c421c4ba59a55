// Text handling of the transfer server without a socket: URIs, types, escapes, dates, upload
// names and the multipart marks.
#include <gtest/gtest.h>

#include <string>

#include "http_service/http_internal.h"
#include "http_service/upload_parse.h"

namespace {

// Decodes first and cleans only when decoding succeeded. The copy is needed because both calls
// edit the text in place; on failure the returned text means little and only result counts.
std::string unescape_and_clean(const std::string &uri, int32_t *result) {
  char buf[HTTP_MAX_URI + 1];
  snprintf(buf, sizeof buf, "%s", uri.c_str());
  *result = http_unescape_uri(buf, nullptr);
  if (*result == 0) http_clean_pathname(buf);
  return buf;
}

// A ".." segment is dropped without taking its parent along, so "/x/../y" becomes "/x/y" and not
// "/y". A query or fragment is cut off.
TEST(UriTest, DecodesAndCleansAsServed) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"/a%20b.txt", "/a b.txt"},
      {"/x/../y", "/x/y"},
      {"/a//b", "/a/b"},
      {"/./a", "/a"},
      {"/a/./../../b", "/a/b"},
      {"/%2e%2e/%2E%2E/etc", "/etc"},  // decoded first, so escapes cannot climb either
      {"/..", "/"},                    // a final ".." stays inside the document root
      {"/x/..", "/x/"},
      {"/x/.", "/x/"},
      {"/a?b=../c", "/a"},
      {"/a#frag", "/a"},
      {"/%zzok", "/%zzok"},  // not an escape: kept as it is
      {"/%41%62", "/Ab"},
  };
  for (const auto &c : cases) {
    int32_t result = -1;
    EXPECT_EQ(c.out, unescape_and_clean(c.in, &result)) << c.in;
    EXPECT_EQ(0, result) << c.in;
  }
  // An escape cut short by the end of the text is an error, whether one digit or both are lacking,
  // unlike "%zz" above, which is kept.
  int32_t result = 0;
  unescape_and_clean("/a%2", &result);
  EXPECT_EQ(-1, result);
  unescape_and_clean("/a%", &result);
  EXPECT_EQ(-1, result);
}

// The type hangs on the text after the last dot alone, and whatever is not recognised falls back
// to text/html.
TEST(UriTest, ContentTypeByLastDot) {
  EXPECT_STREQ("application/x-javascript", http_get_mime_type("/a/b.js"));
  EXPECT_STREQ("application/x-shockwave-flash", http_get_mime_type("/x.swf"));
  // The earlier dot in "s.min.css" must not count.
  EXPECT_STREQ("text/css", http_get_mime_type("/s.min.css"));
  EXPECT_STREQ("image/png", http_get_mime_type("/p.png"));
  EXPECT_STREQ("image/gif", http_get_mime_type("/p.gif"));
  EXPECT_STREQ("text/xml", http_get_mime_type("/d.xml"));
  EXPECT_STREQ("text/html", http_get_mime_type("/p.PNG"));  // case-sensitive
  EXPECT_STREQ("text/html", http_get_mime_type("/noext"));
  // A dot with nothing after it gets the fallback too.
  EXPECT_STREQ("text/html", http_get_mime_type("/dot."));
  EXPECT_STREQ("text/html", http_get_mime_type("index.html"));
}

TEST(UriTest, Escapes) {
  char out[64];
  ASSERT_EQ(0, http_escape_html("<a href=\"x&y\">", out, sizeof out));
  EXPECT_STREQ("&lt;a href=&quot;x&amp;y&quot;&gt;", out);
  // Characters that shape the URI (colon, slash, question mark, equals sign) stay, while the blank
  // and each byte of the three-byte character become upper-case hex escapes.
  ASSERT_EQ(0, http_escape_uri("http://h:1/a b/\xE4\xB8\xAD?q=1", out, sizeof out));
  EXPECT_STREQ("http://h:1/a%20b/%E4%B8%AD?q=1", out);
  // Four ampersands grow to 20 bytes, far more than the 10 given.
  EXPECT_EQ(-1, http_escape_html("&&&&", out, 10));
  // Three blanks grow to exactly 9 bytes, so this fails only because the NUL needs a tenth.
  EXPECT_EQ(-1, http_escape_uri("   ", out, 9));
}

// Day and hour are padded to two digits, which keeps the text at 29 bytes; with the NUL it fits
// the 32-byte buffer.
TEST(UriTest, Rfc1123Dates) {
  char out[32];
  http_rfc1123_time(0, out);
  EXPECT_STREQ("Thu, 01 Jan 1970 00:00:00 GMT", out);
  http_rfc1123_time(784111777, out);
  EXPECT_STREQ("Sun, 06 Nov 1994 08:49:37 GMT", out);
  EXPECT_EQ(29u, strlen(out));
}

// Only an exact "." or ".." is refused for its dots, so "..." and ".hidden" pass, and "../x" fails
// through its slash. The NUL case is built with an explicit length, since a plain literal would
// end at the NUL.
TEST(UploadNameTest, OnlyPlainNamesInsideTheFolder) {
  struct Case {
    std::string name;
    int32_t valid;
  } cases[] = {
      {"movie.mkv", 1},
      {"\xE7\x94\xB5\xE5\xBD\xB1 1.mp4", 1},
      {"a:b?c*.avi", 1},
      {".hidden", 1},
      {"...", 1},
      {"", 0},
      {".", 0},
      {"..", 0},
      {"../x", 0},
      {"a/b", 0},
      {"a\\b", 0},
      {"a\tb", 0},
      {"a\x01", 0},
      {"a\x7F", 0},
      {std::string("a\0b", 3), 0},
      {"a\r\nb", 0},
  };
  for (const auto &c : cases) {
    // Passing size() rather than relying on a terminator lets the check reach the byte behind an
    // embedded NUL.
    EXPECT_EQ(c.valid, http_is_upload_name_valid(c.name.data(), c.name.size())) << c.name;
  }
  // A null name must be answered before any byte of it is read.
  EXPECT_EQ(0, http_is_upload_name_valid(nullptr, 0));
}

TEST(UploadNameTest, LongNamesKeepTheirExtension) {
  std::string zhong = "\xE4\xB8\xAD";  // one three-byte character
  std::string stem;
  // 99 characters of 3 bytes make 297, and ".mkv" brings the name to 301.
  for (int i = 0; i < 99; ++i) stem += zhong;
  char name[HTTP_FILE_NAME_SIZE];
  snprintf(name, sizeof name, "%s.mkv", stem.c_str());
  // Makes sure the buffer held the whole name; a cut one would have lost its extension and tested
  // something else.
  ASSERT_EQ(301u, strlen(name));
  ASSERT_EQ(0, http_shorten_upload_name(name));
  // The extension leaves 251 bytes: 83 characters take 249, and an 84th would need 252. The result
  // is 253 bytes, since a character is never split to fill the rest.
  EXPECT_EQ(stem.substr(0, 83 * 3) + ".mkv", std::string(name));

  // Without a dot there is no extension to keep, so shortening fails.
  std::string plain(300, 'a');
  snprintf(name, sizeof name, "%s", plain.c_str());
  EXPECT_EQ(-1, http_shorten_upload_name(name));

  std::string ascii = std::string(290, 'b') + ".mp4";
  snprintf(name, sizeof name, "%s", ascii.c_str());
  ASSERT_EQ(0, http_shorten_upload_name(name));
  // With one-byte characters the limit is met exactly: 251 + 4 = 255.
  EXPECT_EQ(std::string(251, 'b') + ".mp4", std::string(name));

  std::string short_name = std::string(251, 'c') + ".avi";  // 255 bytes: kept
  snprintf(name, sizeof name, "%s", short_name.c_str());
  ASSERT_EQ(0, http_shorten_upload_name(name));
  EXPECT_EQ(short_name, std::string(name));

  std::string long_ext = "a." + std::string(260, 'x');  // no room for any stem
  snprintf(name, sizeof name, "%s", long_ext.c_str());
  // The extension is 261 bytes with its dot, over the 254 that still leave one byte for a stem.
  EXPECT_EQ(-1, http_shorten_upload_name(name));
}

TEST(MultipartTest, DelimiterFromContentType) {
  // Room for the boundary plus CRLF, two dashes and the NUL.
  char out[HTTP_MAX_BOUNDARY + 5];
  int32_t len = 0;
  ASSERT_EQ(0, http_multipart_delimiter("multipart/form-data; boundary=----WebKitFormBoundaryAb1",
                                        out, sizeof out, &len));
  // The boundary's own four dashes follow the two of the delimiter, which makes six.
  EXPECT_EQ("\r\n------WebKitFormBoundaryAb1", std::string(out, static_cast<size_t>(len)));
  // Type and parameter name match in any case, and quotes let the boundary contain a blank.
  ASSERT_EQ(0, http_multipart_delimiter("Multipart/Form-Data; BOUNDARY=\"a b\"; charset=x", out,
                                        sizeof out, &len));
  EXPECT_EQ("\r\n--a b", std::string(out, static_cast<size_t>(len)));
  // An unquoted boundary ends at the semicolon, so the charset stays out of it.
  ASSERT_EQ(0, http_multipart_delimiter("multipart/form-data; boundary=xyz; charset=utf-8", out,
                                        sizeof out, &len));
  EXPECT_EQ("\r\n--xyz", std::string(out, static_cast<size_t>(len)));

  const char *bad[] = {
      nullptr,
      "text/plain; boundary=x",
      "multipart/form-data",
      "multipart/form-data; boundary=",
      "multipart/form-data; boundary=\"unclosed",
  };
  for (const char *ct : bad) {
    EXPECT_EQ(-1, http_multipart_delimiter(ct, out, sizeof out, &len)) << (ct ? ct : "null");
  }
  // 71 bytes is one over the limit; the 70 below must still pass, and need 75 bytes of out.
  std::string too_long = "multipart/form-data; boundary=" + std::string(71, 'q');
  EXPECT_EQ(-1, http_multipart_delimiter(too_long.c_str(), out, sizeof out, &len));
  std::string longest = "multipart/form-data; boundary=" + std::string(70, 'q');
  EXPECT_EQ(0, http_multipart_delimiter(longest.c_str(), out, sizeof out, &len));
}

TEST(MultipartTest, PartHeaderNamesTheFile) {
  const std::string head =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip one.mp4\"\r\n"
      "Content-Type: video/mp4\r\n\r\n";
  std::string body = head + "DATA";
  char name[HTTP_FILE_NAME_SIZE];
  int32_t header_len = 0;
  size_t name_len = 0;
  ASSERT_EQ(1, http_multipart_part_header(body.data(), body.size(), name, sizeof name, &name_len,
                                          &header_len));
  EXPECT_STREQ("clip one.mp4", name);
  EXPECT_EQ(12u, name_len);
  // The count takes in the blank line, so it points at the first byte of "DATA".
  EXPECT_EQ(static_cast<int32_t>(head.size()), header_len);

  // Every shorter start lacks a mark and waits for more.
  for (size_t n = 0; n < head.size(); ++n) {
    EXPECT_EQ(0,
              http_multipart_part_header(body.data(), n, name, sizeof name, &name_len, &header_len))
        << n;
  }

  // A field named "filename" and a bare name.
  std::string tricky =
      "--B\r\nContent-Disposition: form-data; name=\"filename\"; filename=bare.avi\r\n\r\nx";
  // In name="filename" a quote follows the word instead of an equals sign, so the search goes on
  // to the real parameter. The blank line also comes straight after the name's line here, sharing
  // its CRLF.
  ASSERT_EQ(1, http_multipart_part_header(tricky.data(), tricky.size(), name, sizeof name,
                                          &name_len, &header_len));
  EXPECT_STREQ("bare.avi", name);

  // An empty name is found (and refused later); one that does not fit is refused here.
  std::string empty = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\n";
  ASSERT_EQ(1, http_multipart_part_header(empty.data(), empty.size(), name, sizeof name, &name_len,
                                          &header_len));
  EXPECT_STREQ("", name);
  EXPECT_EQ(0u, name_len);
  // A NUL byte inside the name: the length covers the whole name, so the check sees the NUL.
  std::string nul = "--B\r\nContent-Disposition: form-data; filename=\"a.txt" +
                    std::string(1, '\0') + ".exe\"\r\n\r\n";
  ASSERT_EQ(1, http_multipart_part_header(nul.data(), nul.size(), name, sizeof name, &name_len,
                                          &header_len));
  // 5 bytes of "a.txt", the NUL and 4 of ".exe" make 10, where strlen would report 5.
  EXPECT_EQ(10u, name_len);
  EXPECT_EQ(0, http_is_upload_name_valid(name, name_len));
  std::string huge =
      "--B\r\nContent-Disposition: form-data; filename=\"" + std::string(1100, 'n') + "\"\r\n\r\n";
  // The blank line is present, so the answer is not "wait for more": the name is complete and too
  // long for the buffer.
  EXPECT_EQ(-1, http_multipart_part_header(huge.data(), huge.size(), name, sizeof name, &name_len,
                                           &header_len));
}

TEST(MultipartTest, BodyMustOpenWithTheDeclaredBoundary) {
  // Given with its leading CRLF, as the delimiter builder makes it; the check itself skips those
  // two bytes.
  const std::string delim = "\r\n--XYZ";
  struct Case {
    std::string body;
    int32_t expect;
  } cases[] = {
      {"--XYZ\r\nContent-Disposition: form-data", 1},
      {"--XYZ \t\r\nContent-Disposition", 1},  // transport padding
      {"--XYZ\r", 0},                          // the line's end is still arriving
      {"--XY", 0},
      {"", 0},
      {"--ABC\r\nContent-Disposition", -1},  // another boundary
      {"--XYZW\r\n", -1},                    // a longer one sharing the start
      {"--XYZ--\r\n", -1},                   // the closing delimiter at once: no part
      {"preamble\r\n--XYZ\r\n", -1},
      {"--XYZ\rx", -1},
      {"-", 0},
      {"x", -1},
  };
  // A body that ends early gives 0 as long as its bytes agree, even when it is empty, while a
  // single wrong byte such as "x" gives -1 at once.
  for (const auto &c : cases) {
    EXPECT_EQ(c.expect,
              http_multipart_opening(c.body.data(), c.body.size(), delim.data(), delim.size()))
        << c.body;
  }
}

TEST(MultipartTest, ScanStopsAtTheDelimiterOnly) {
  const std::string delim = "\r\n--XYZ";
  int32_t found = 0;
  std::string data =
      "abc\r\n--XY"
      "Z--\r\n";
  // Only "abc" is file data; the CRLF before the dashes belongs to the delimiter.
  EXPECT_EQ(3u, http_multipart_scan(data.data(), data.size(), delim.data(), delim.size(), &found));
  EXPECT_EQ(1, found);

  // A near miss is file data.
  data = "ab\r\n--XYQ\r\n--X";
  // Of 14 bytes, 9 are released. "\r\n--XYQ" differs in its last byte, so it is among them.
  size_t n = http_multipart_scan(data.data(), data.size(), delim.data(), delim.size(), &found);
  EXPECT_EQ(0, found);
  EXPECT_EQ(data.size() - 5, n);  // "\r\n--X" may begin the delimiter: held back

  data = "plain data";
  // No tail of this text matches a start of the delimiter, so nothing is held back.
  EXPECT_EQ(data.size(),
            http_multipart_scan(data.data(), data.size(), delim.data(), delim.size(), &found));
  EXPECT_EQ(0, found);

  data = "\r";
  // A lone CR may be the delimiter's first byte, so no byte is released yet. The data is shorter
  // than the delimiter, which must not make the scan look before its start.
  EXPECT_EQ(0u, http_multipart_scan(data.data(), data.size(), delim.data(), delim.size(), &found));
  EXPECT_EQ(0, found);
}

}  // namespace
