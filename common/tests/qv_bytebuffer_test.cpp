// Little-endian byte-buffer cursors.
#include "common/qv_bytebuffer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Converting to unsigned bytes lets 0xFE compare equal to the literal in a wire list even where
// plain char is signed, and comparing vectors makes gtest print the bytes that differ.
std::vector<uint8_t> bytes_of(const char *buf, size_t n) {
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(buf),
                              reinterpret_cast<const uint8_t *>(buf) + n);
}

// One field: how to write it, how to read it back, and the exact bytes it must occupy.
struct FieldCase {
  // Also used as the suffix of the generated test name, so it must be unique within the table and
  // hold only letters, digits and underscores.
  const char *name;
  int32_t (*set)(char **cursor, int32_t *left);
  // Reads into a local of the field's own type and reports the comparison through matches, so that
  // fields of different types share one signature. The getter's return code is passed on
  // unchanged.
  int32_t (*get_matches)(char **cursor, int32_t *left, bool *matches);
  // Its size doubles as the field width, from which the tests derive the expected cursor movement
  // and the too-short lengths.
  std::vector<uint8_t> wire;
};

// The lambdas capture nothing, so they convert to the plain function pointers of FieldCase.
// Multi-byte values use differing bytes, so a wrong order shows: 0x0102 must be stored as 02 01.
const FieldCase kFields[] = {
    {"int8_neg",
     [](char **c, int32_t *l) { return qv_set_int8(c, l, -2); },
     [](char **c, int32_t *l, bool *m) {
       int8_t v = 0;
       int32_t r = qv_get_int8(c, l, &v);
       *m = v == -2;
       return r;
     },
     {0xFE}},
    {"int16",
     [](char **c, int32_t *l) { return qv_set_int16_to_lt(c, l, 0x0102); },
     [](char **c, int32_t *l, bool *m) {
       int16_t v = 0;
       int32_t r = qv_get_int16_from_lt(c, l, &v);
       *m = v == 0x0102;
       return r;
     },
     {0x02, 0x01}},
    {"int16_neg",
     [](char **c, int32_t *l) { return qv_set_int16_to_lt(c, l, -2); },
     [](char **c, int32_t *l, bool *m) {
       int16_t v = 0;
       int32_t r = qv_get_int16_from_lt(c, l, &v);
       *m = v == -2;
       return r;
     },
     {0xFE, 0xFF}},
    {"int32",
     [](char **c, int32_t *l) { return qv_set_int32_to_lt(c, l, 0x01020304); },
     [](char **c, int32_t *l, bool *m) {
       int32_t v = 0;
       int32_t r = qv_get_int32_from_lt(c, l, &v);
       *m = v == 0x01020304;
       return r;
     },
     {0x04, 0x03, 0x02, 0x01}},
    {"int32_min",
     [](char **c, int32_t *l) { return qv_set_int32_to_lt(c, l, INT32_MIN); },
     [](char **c, int32_t *l, bool *m) {
       // Only the top bit is set, so the sign must land in the last byte, as 0x80.
       int32_t v = 0;
       int32_t r = qv_get_int32_from_lt(c, l, &v);
       *m = v == INT32_MIN;
       return r;
     },
     {0x00, 0x00, 0x00, 0x80}},
    {"int64",
     [](char **c, int32_t *l) { return qv_set_int64_to_lt(c, l, 0x0102030405060708ull); },
     [](char **c, int32_t *l, bool *m) {
       uint64_t v = 0;
       int32_t r = qv_get_int64_from_lt(c, l, &v);
       *m = v == 0x0102030405060708ull;
       return r;
     },
     {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    {"int64_high",
     [](char **c, int32_t *l) { return qv_set_int64_to_lt(c, l, 0xF0000000000000A5ull); },
     [](char **c, int32_t *l, bool *m) {
       // Nonzero bits sit only in the lowest and highest bytes, so losing the upper 32 bits would
       // read back 0xA5 and fail.
       uint64_t v = 0;
       int32_t r = qv_get_int64_from_lt(c, l, &v);
       *m = v == 0xF0000000000000A5ull;
       return r;
     },
     {0xA5, 0, 0, 0, 0, 0, 0, 0xF0}},
    {"bytes",
     [](char **c, int32_t *l) { return qv_set_bytes(c, l, "xyz", 3); },
     [](char **c, int32_t *l, bool *m) {
       // Zeroed so that a read that stores nothing cannot compare equal to "xyz".
       char v[3] = {};
       int32_t r = qv_get_bytes(c, l, v, 3);
       *m = memcmp(v, "xyz", 3) == 0;
       return r;
     },
     {'x', 'y', 'z'}},
};

// gtest finds this by argument-dependent lookup and prints the row's name on failure instead of a
// dump of the struct's bytes.
void PrintTo(const FieldCase &c, std::ostream *os) {
  *os << c.name;
}

class FieldTest : public testing::TestWithParam<FieldCase> {};

// The field is written at buf + 1 so that one guard byte lies on each side of it. For int32 the
// cursor goes from buf + 1 to buf + 5 and left falls from 6 to 2.
TEST_P(FieldTest, WritesExactLittleEndianBytesAndReadsThemBack) {
  const FieldCase &c = GetParam();
  const int32_t width = static_cast<int32_t>(c.wire.size());
  char buf[16];
  // No wire image in the table contains 0x5A, so a byte the setter skipped or wrote by mistake
  // stands out.
  memset(buf, 0x5A, sizeof buf);

  char *cursor = buf + 1;
  int32_t left = width + 2;
  ASSERT_EQ(c.set(&cursor, &left), 0);
  EXPECT_EQ(cursor, buf + 1 + width);
  EXPECT_EQ(left, 2);
  EXPECT_EQ(bytes_of(buf + 1, width), c.wire);
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), 0x5A);
  EXPECT_EQ(static_cast<uint8_t>(buf[1 + width]), 0x5A);

  cursor = buf + 1;
  // Exactly the field width this time: a buffer with no byte to spare must still be accepted and
  // end at zero.
  left = width;
  bool matches = false;
  ASSERT_EQ(c.get_matches(&cursor, &left, &matches), 0);
  EXPECT_TRUE(matches);
  EXPECT_EQ(cursor, buf + 1 + width);
  EXPECT_EQ(left, 0);
}

TEST_P(FieldTest, RefusesShortBufferWithoutMoving) {
  const FieldCase &c = GetParam();
  const int32_t width = static_cast<int32_t>(c.wire.size());
  // One byte short, empty, and negative. A negative count must be refused like any other short
  // buffer and not be taken as a huge unsigned size.
  for (int32_t short_left : {width - 1, 0, -1}) {
    char buf[16];
    memset(buf, 0x5A, sizeof buf);
    char *cursor = buf;
    int32_t left = short_left;
    EXPECT_EQ(c.set(&cursor, &left), QV_ERR_BUFFER_NOT_ENOUGH) << "left " << short_left;
    EXPECT_EQ(cursor, buf);
    EXPECT_EQ(left, short_left);
    // The whole buffer is compared, so a setter that stored some bytes before noticing the
    // shortage would fail here.
    EXPECT_EQ(bytes_of(buf, sizeof buf), std::vector<uint8_t>(sizeof buf, 0x5A));

    bool matches = false;
    // The refused write left cursor and left as they were, so the same pair serves for the read.
    EXPECT_EQ(c.get_matches(&cursor, &left, &matches), QV_ERR_BUFFER_NOT_ENOUGH);
    EXPECT_EQ(cursor, buf);
    EXPECT_EQ(left, short_left);
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, FieldTest, testing::ValuesIn(kFields),
                         [](const testing::TestParamInfo<FieldCase> &info) {
                           return info.param.name;
                         });

// The fields take 1 + 4 + 8 + 2 + 2 = 17 bytes, exactly the room given, although the array itself
// is larger.
TEST(ByteBuffer, RecordOfMixedFieldsRoundTrips) {
  char buf[32];
  char *cursor = buf;
  int32_t left = 17;
  ASSERT_EQ(qv_set_int8(&cursor, &left, 7), 0);
  ASSERT_EQ(qv_set_int32_to_lt(&cursor, &left, -123456), 0);
  ASSERT_EQ(qv_set_int64_to_lt(&cursor, &left, 1ull << 40), 0);
  ASSERT_EQ(qv_set_int16_to_lt(&cursor, &left, 513), 0);
  ASSERT_EQ(qv_set_bytes(&cursor, &left, "ab", 2), 0);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(cursor - buf, 17);
  // With left at 0 even a one-byte field is refused, whatever space the array still has behind the
  // cursor.
  EXPECT_EQ(qv_set_int8(&cursor, &left, 1), QV_ERR_BUFFER_NOT_ENOUGH);

  // -123456 is 0xFFFE1DC0, stored as C0 1D FE FF. Bit 40 falls in the sixth byte of the 64-bit
  // field, and 513 is 0x0201, stored as 01 02.
  const std::vector<uint8_t> wire = {7, 0xC0, 0x1D, 0xFE, 0xFF, 0,    0,   0,  0,
                                     0, 0x01, 0,    0,    0x01, 0x02, 'a', 'b'};
  EXPECT_EQ(bytes_of(buf, 17), wire);

  // The record carries no tags or lengths, so the fields must be read in the order and widths they
  // were written.
  cursor = buf;
  left = 17;
  int8_t b = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  int16_t i16 = 0;
  char text[2] = {};
  ASSERT_EQ(qv_get_int8(&cursor, &left, &b), 0);
  ASSERT_EQ(qv_get_int32_from_lt(&cursor, &left, &i32), 0);
  ASSERT_EQ(qv_get_int64_from_lt(&cursor, &left, &u64), 0);
  ASSERT_EQ(qv_get_int16_from_lt(&cursor, &left, &i16), 0);
  ASSERT_EQ(qv_get_bytes(&cursor, &left, text, 2), 0);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(i32, -123456);
  EXPECT_EQ(u64, 1ull << 40);
  EXPECT_EQ(i16, 513);
  EXPECT_EQ(std::string(text, 2), "ab");
  EXPECT_EQ(left, 0);
}

TEST(ByteBuffer, ByteRunsAndArguments) {
  char buf[8] = {};
  char *cursor = buf;
  int32_t left = 4;
  // Writing zero bytes is an argument error, while reading zero bytes below succeeds.
  EXPECT_EQ(qv_set_bytes(&cursor, &left, "abc", 0), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qv_set_bytes(&cursor, &left, "abcde", 5), QV_ERR_BUFFER_NOT_ENOUGH);
  EXPECT_EQ(qv_set_bytes(&cursor, &left, nullptr, 2), QV_ERR_INVALID_ARGUMENT);
  char out[8];
  EXPECT_EQ(qv_get_bytes(&cursor, &left, out, 0), 0);  // succeeds, moves nothing
  EXPECT_EQ(qv_get_bytes(&cursor, &left, out, 5), QV_ERR_BUFFER_NOT_ENOUGH);
  EXPECT_EQ(qv_get_bytes(&cursor, &left, out, -1), QV_ERR_INVALID_ARGUMENT);
  // None of the calls above, refused or empty, may have moved the cursor or used up any of the 4
  // bytes.
  EXPECT_EQ(cursor, buf);
  EXPECT_EQ(left, 4);

  EXPECT_EQ(qv_set_int32_to_lt(nullptr, &left, 1), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qv_set_int32_to_lt(&cursor, nullptr, 1), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qv_get_int32_from_lt(&cursor, &left, nullptr), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(cursor, buf);
  EXPECT_EQ(left, 4);
}

TEST(ByteBuffer, InitDetectsHostOrder) {
  EXPECT_EQ(bytebuffer_init(), 0);
  EXPECT_EQ(g_host_endian, std::endian::native == std::endian::little ? 1 : 0);
}

}  // namespace
