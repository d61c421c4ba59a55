// The chunked decoder: size lines split at every byte, extensions, over-long lines, bare line
// feeds, data that must wait for the next buffer, and the last chunk.
#include "http_data_pipe/http_chunked.h"

#include <gtest/gtest.h>

#include <string>

#include "http_data_pipe/http_errcode.h"

namespace {
namespace http_chunked_test {

// Feeds the stream in pieces of `cut` bytes with unlimited room; the data or the error.
int32_t decode(const std::string &stream, size_t cut, std::string *data, bool *done) {
  // One decoder state serves the whole stream, so a size line begun in one piece is completed by
  // the next.
  HTTP_CHUNKED c;
  http_chunked_init(&c);
  data->clear();
  for (size_t at = 0; at < stream.size(); at += cut) {
    std::string piece = stream.substr(at, cut);
    // Chunked framing only adds bytes, so the data decoded from a piece always fits in a buffer of
    // the piece's own size.
    std::string out(piece.size(), '\0');
    uint32_t made = 0;
    int32_t ret = http_chunked_parse(&c, piece.data(), static_cast<uint32_t>(piece.size()),
                                     out.data(), static_cast<uint32_t>(out.size()), &made);
    // Appended before the result is checked: "3\r\nabcX" must fail and still yield the "abc"
    // decoded ahead of the bad byte.
    data->append(out.data(), made);
    if (ret != 0) return ret;
  }
  *done = http_chunked_is_done(&c) == 1;
  return 0;
}

TEST(HttpChunked, DecodesInEveryCut) {
  struct Case {
    const char *label;
    std::string stream;
    int32_t code;
    const char *data;
    // Compared only when the code is 0, since decode() returns on an error without setting it. A
    // stream that stops before its zero-size chunk is no error, just not done.
    bool done;
  } cases[] = {
      {"plain", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 0, "hello world", true},
      {"hex and blanks", "A  \r\n0123456789\r\n0\r\n", 0, "0123456789", true},
      {"extension skipped", "5;name=\"x;y\"\r\nhello\r\n0;last\r\n\r\n", 0, "hello", true},
      {"bare line feeds", "3\nabc\n0\n", 0, "abc", true},
      {"cut before the last chunk", "3\r\nabc\r\n", 0, "abc", false},
      {"size line too long", "000000000005\r\nhello\r\n", HTTP_ERR_BAD_CHUNKED, "", false},
      {"too many blanks", "5          \r\nhello", HTTP_ERR_BAD_CHUNKED, "", false},
      {"not hex", "5x\r\nhello", HTTP_ERR_BAD_CHUNKED, "", false},
      {"no digits", "\r\nhello", HTTP_ERR_BAD_CHUNKED, "", false},
      {"data without line end", "3\r\nabcX\r\n0\r\n", HTTP_ERR_BAD_CHUNKED, "abc", false},
      {"extension without end", "5;" + std::string(1100, 'e'), HTTP_ERR_BAD_CHUNKED, "", false},
  };
  for (const Case &c : cases) {
    // From one byte at a time up to the whole stream at once. A cut of 0 would never advance the
    // loop in decode().
    for (size_t cut = 1; cut <= c.stream.size(); ++cut) {
      std::string data;
      bool done = false;
      int32_t ret = decode(c.stream, cut, &data, &done);
      ASSERT_EQ(ret, c.code) << c.label << " cut " << cut;
      EXPECT_EQ(data, c.data) << c.label << " cut " << cut;
      if (ret == 0) {
        EXPECT_EQ(done, c.done) << c.label << " cut " << cut;
      }
    }
  }
}

TEST(HttpChunked, DataBeyondTheRoomWaitsUpToEightBytes) {
  HTTP_CHUNKED c;
  http_chunked_init(&c);
  // The size is hexadecimal: "10" announces 16 data bytes, after a size line of 4 bytes.
  std::string stream = "10\r\n0123456789abcdef";
  char out[16];
  uint32_t made = 0;
  // 12 bytes are the size line and 8 data bytes. With an output room of 0, all 8 must wait inside
  // the decoder.
  ASSERT_EQ(http_chunked_parse(&c, stream.data(), 12, out, 0, &made), 0);
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(c._waiting, 8u);
  EXPECT_EQ(http_chunked_data_left(&c), 0u);  // waiting bytes go first
  EXPECT_EQ(http_chunked_take_waiting(&c, out, sizeof(out)), 8u);
  EXPECT_EQ(std::string(out, 8), "01234567");
  EXPECT_EQ(http_chunked_data_left(&c), 8u);
  // Accounts for data that did not pass through the parser: the 8 bytes left of the 16 drop to 0,
  // and the state moves on to the chunk's closing line end.
  ASSERT_EQ(http_chunked_data_received(&c, 8), 0);
  EXPECT_EQ(c._state, HTTP_CHUNK_DATA_END);

  http_chunked_init(&c);
  // 13 bytes carry 9 data bytes, one more than can wait, so the call fails.
  EXPECT_EQ(http_chunked_parse(&c, stream.data(), 13, out, 0, &made), HTTP_ERR_BAD_FILE_SIZE);
}

}  // namespace http_chunked_test
}  // namespace
