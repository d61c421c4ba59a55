// The media index parsers on heads of films made by ffmpeg: each answer is compared with what
// the test reads from the same header by itself (a byte search for the chunk, object or script
// name, then the field at its documented offset). Hand-made and patched heads cover the errors.
#include "index_parser/index_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/qv_os.h"
#include "common/range.h"
#include "media_files.h"
#include "temp_dir.h"

// Feeds heads of films to the index parser and checks the result code, the bit rate and the ranges
// it asks to fetch first. The suite makes its films once and shares them through static members,
// so a test copies the bytes before patching them. Each test goes through parse(), which needs the
// OS layer and the range module that SetUp starts, and which copies the parser's range list into
// an Answer. Small builders assemble FLV heads byte by byte for shapes that ffmpeg would not
// write. This operator lets gtest compare the resulting vectors of ranges.
inline bool operator==(const RANGE &a, const RANGE &b) {
  return a.index == b.index && a.num == b.num;
}

namespace {
namespace index_parser_test {

// Bytes in one range unit. A head of 2 * kUnit bytes therefore covers RANGE{0, 2}.
constexpr uint32_t kUnit = 16384;
using Bytes = std::vector<uint8_t>;

// Reads four bytes from `at` with no bounds check, so the caller must know that they exist.
uint32_t be32(const Bytes &b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
         b[at + 3];
}
// Starts at the highest address, so the byte at `at` is shifted in last and becomes the lowest.
uint64_t le64(const Bytes &b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
uint32_t le32(const Bytes &b, size_t at) {
  return b[at] | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
         (uint32_t(b[at + 3]) << 24);
}
size_t find(const Bytes &b, const Bytes &needle) {
  auto it = std::search(b.begin(), b.end(), needle.begin(), needle.end());
  return it == b.end() ? std::string::npos : static_cast<size_t>(it - b.begin());
}
Bytes text(const char *s) {
  return Bytes(s, s + strlen(s));
}
// Takes two digits per byte and ignores a last unpaired digit. A pair that does not start with a
// hex digit makes std::stoi throw.
Bytes hex(const char *s) {
  Bytes out;
  for (size_t i = 0; s[i] != 0 && s[i + 1] != 0; i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s + i, 2), nullptr, 16)));
  return out;
}
// An AMF0 number after `name` in the script.
double amf_number_after(const Bytes &b, const char *name) {
  size_t at = find(b, text(name));
  EXPECT_NE(at, std::string::npos) << name;
  at += strlen(name);
  EXPECT_EQ(b[at], 0);
  // The number is a big-endian double behind a one-byte type marker: its high word is at +1 and
  // its low word at +5. The memcpy below reinterprets the bits without converting the value.
  uint64_t bits = (uint64_t(be32(b, at + 1)) << 32) | be32(b, at + 5);
  double v;
  memcpy(&v, &bits, 8);
  return v;
}

// What one call gave. bit_rate and second start as 0xDEADBEEF, so a test can tell a field the
// parser left alone from one it set to 0.
struct Answer {
  int32_t result;
  uint32_t bit_rate;
  uint32_t second;
  std::vector<RANGE> ranges;
};

using Ranges = std::vector<RANGE>;

class IndexParserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qvtest::TempDir();
    for (auto kind : {qvtest::Film::kFlv, qvtest::Film::kWmv, qvtest::Film::kRm}) {
      std::string path = dir_->file(std::string("film") + qvtest::film_suffix(kind));
      ASSERT_TRUE(qvtest::make_film(path, kind, 6)) << "ffmpeg could not make " << path;
      films_[kind] = qvtest::read_film_bytes(path);
    }
    // An onMetaData script of more than 20,000 bytes: a long comment in it.
    std::string big = dir_->file("big.flv");
    // The 19,600 letters push the script past one 16,384-byte unit but keep it within two, which
    // the two-unit test relies on.
    ASSERT_TRUE(qvtest::make_film(big, qvtest::Film::kFlv, 2,
                                  "-metadata comment=" + std::string(19600, 'x')));
    big_flv_ = qvtest::read_film_bytes(big);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The OS layer comes up before the range module, and TearDown takes them down in the reverse
  // order.
  void SetUp() override {
    ASSERT_EQ(vz_os_init(), 0);
    ASSERT_EQ(init_range_module(), 0);
  }
  void TearDown() override {
    uninit_range_module();
    vz_os_uninit();
  }

  // Parses the first head_length bytes of `file`. A `size` of 0 means the vector is the whole
  // film; hand-made heads pass a larger size to stand for a film that goes on after them.
  static Answer parse(const Bytes &file, uint32_t head_length, int32_t kind, uint64_t size = 0) {
    Answer a{0, 0xDEADBEEF, 0xDEADBEEF, {}};
    RANGE_LIST list;
    range_list_init(&list);
    // The parser must not be told of more bytes than the vector holds: a 100-byte head asked for
    // as kUnit is passed as 100.
    if (head_length > file.size()) head_length = static_cast<uint32_t>(file.size());
    a.result = ip_get_index_range_list_by_file_head(reinterpret_cast<const char *>(file.data()),
                                                    head_length, size ? size : file.size(), kind,
                                                    &list, &a.bit_rate, &a.second);
    // The ranges are copied out before the list is cleared.
    for (RANGE_LIST_NODE *n = list.head; n != nullptr; n = n->next) a.ranges.push_back(n->range);
    range_list_clear(&list);
    return a;
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so the films' directory lasts for
  // all tests of the suite.
  static qvtest::TempDir *dir_;
  static std::map<qvtest::Film, Bytes> films_;
  static Bytes big_flv_;
};

qvtest::TempDir *IndexParserTest::dir_ = nullptr;
std::map<qvtest::Film, Bytes> IndexParserTest::films_;
Bytes IndexParserTest::big_flv_;

TEST_F(IndexParserTest, FlvRatesAndScriptRangeAsTheHeaderStatesThem) {
  const Bytes &f = films_[qvtest::Film::kFlv];
  ASSERT_EQ(0, memcmp(f.data(), "FLV", 3));
  uint32_t header = be32(f, 5);
  // Four bytes of previous-tag size follow the FLV header, so the tag's type is at header + 4 and
  // its 24-bit payload size starts at header + 5.
  uint32_t data_size = (f[header + 5] << 16) | (f[header + 6] << 8) | f[header + 7];
  // Each rate loses its fraction before the sum: 64.9 and 300.9 give 364, not 365. Adding the
  // doubles first could differ by one kbit.
  int64_t kbits = static_cast<int64_t>(amf_number_after(f, "audiodatarate")) +
                  static_cast<int64_t>(amf_number_after(f, "videodatarate"));
  ASSERT_GT(kbits, 0);
  Answer a = parse(f, kUnit, IP_KIND_FLV);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.bit_rate, static_cast<uint32_t>(kbits * 1024));
  EXPECT_EQ(a.second, 0u);
  // The payload starts at 24: 9 bytes of file header, 4 of previous-tag size and 11 of tag header.
  EXPECT_EQ(a.ranges, Ranges{pos_length_to_range(24, data_size, f.size())});
}

TEST_F(IndexParserTest, FlvScriptLongerThanOneUnitNeedsATwoUnitHead) {
  const Bytes &f = big_flv_;
  uint32_t data_size = (f[14] << 16) | (f[15] << 8) | f[16];
  ASSERT_GT(data_size + 24u, kUnit);
  ASSERT_LE(data_size + 24u, 2 * kUnit);
  Answer one = parse(f, kUnit, IP_KIND_FLV);
  EXPECT_EQ(one.result, IP_ERR_HEAD_TOO_SHORT);
  EXPECT_EQ(one.bit_rate, 0u);
  EXPECT_EQ(one.ranges.size(), 1u);  // the tag header alone gives the range
  Answer two = parse(f, 2 * kUnit, IP_KIND_FLV);
  EXPECT_EQ(two.result, 0);
  EXPECT_GT(two.bit_rate, 0u);
  // The script starts at byte 24 of unit 0 and ends in unit 1, so two units are wanted.
  EXPECT_EQ(two.ranges, (Ranges{RANGE{0, 2}}));
}

TEST_F(IndexParserTest, FlvScriptNamesAndNumbers) {
  Bytes f = films_[qvtest::Film::kFlv];
  size_t audio = find(f, text("audiodatarate"));
  size_t video = find(f, text("videodatarate"));
  double v = amf_number_after(f, "videodatarate");
  struct Case {
    const char *what;
    std::function<void(Bytes &)> patch;
    uint32_t bit_rate;
  } cases[] = {
      {"names compared ignoring case", [&](Bytes &b) { memcpy(&b[audio], "AudioDataRate", 13); },
       static_cast<uint32_t>((int64_t(amf_number_after(f, "audiodatarate")) + int64_t(v)) * 1024)},
      {"neither rate present",
       [&](Bytes &b) {
         b[audio] = 'X';
         b[video] = 'X';
       },
       0},
      {"a NaN rate counts as 0",
       [&](Bytes &b) {
         // Breaking the video name leaves the audio rate as the only one to count. Its eight
         // number bytes start at +14, after 13 letters and the type marker.
         b[video] = 'X';
         memcpy(&b[audio + 14], "\x7F\xF8\0\0\0\0\0\0", 8);
       },
       0},
      {"an infinite rate counts as 0",
       [&](Bytes &b) {
         b[video] = 'X';
         memcpy(&b[audio + 14], "\x7F\xF0\0\0\0\0\0\0", 8);
       },
       0},
      {"a rate beyond 32 bits of bits is not found",
       [&](Bytes &b) {
         // 4194304 * 1024 is 2^32, the first product that no longer fits in 32 bits.
         b[video] = 'X';
         memcpy(&b[audio + 14], "\x41\x50\0\0\0\0\0\0", 8);  // 4194304 kbit/s
       },
       0},
  };
  for (const Case &c : cases) {
    Bytes b = f;
    c.patch(b);
    Answer a = parse(b, kUnit, IP_KIND_FLV);
    EXPECT_EQ(a.result, 0) << c.what;
    EXPECT_EQ(a.bit_rate, c.bit_rate) << c.what;
    EXPECT_EQ(a.ranges.size(), 1u) << c.what;
  }
}

// A hand-made FLV head whose script payload is `script`.
Bytes flv_with_script(const Bytes &script) {
  // These 13 bytes, the tag type, three size bytes and seven zeros put the payload at offset 24,
  // as in the films.
  Bytes b = hex("464C5601050000000900000000");
  b.push_back(18);
  b.push_back(static_cast<uint8_t>(script.size() >> 16));
  b.push_back(static_cast<uint8_t>(script.size() >> 8));
  b.push_back(static_cast<uint8_t>(script.size()));
  b.insert(b.end(), 7, 0);
  b.insert(b.end(), script.begin(), script.end());
  return b;
}

Bytes amf_pair(const char *name, double value) {
  // The name's length takes two bytes and the high one is fixed at 0, so a name may have at most
  // 255 bytes.
  Bytes b{0, static_cast<uint8_t>(strlen(name))};
  b.insert(b.end(), name, name + strlen(name));
  b.push_back(0);
  uint64_t bits;
  memcpy(&bits, &value, 8);
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return b;
}

TEST_F(IndexParserTest, FlvScriptWalkStaysInsideThePayload) {
  Bytes rates = amf_pair("audiodatarate", 64);
  Bytes video = amf_pair("videodatarate", 300);
  rates.insert(rates.end(), video.begin(), video.end());
  Bytes object{3};
  object.insert(object.end(), rates.begin(), rates.end());
  Bytes ended = object;
  // An empty name (length 0) followed by the marker 9 closes an object.
  ended.insert(ended.end(), {0, 0, 9});

  // Nested objects one inside the other, the rates in the innermost.
  auto nested = [&](int depth) {
    // The outer object is level 1 and the loop opens depth - 1 more, each as a property named "n".
    // nested(64) therefore has exactly 64 objects and as many end markers.
    Bytes b{3};
    for (int i = 1; i < depth; ++i) b.insert(b.end(), {0, 1, 'n', 3});
    b.insert(b.end(), rates.begin(), rates.end());
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0, 0, 9});
    return b;
  };
  // 0x0110 is 272, which is 259 letters plus the 13 of the real name. A comparison that looked
  // only at the name's end would wrongly match.
  Bytes long_name{3, 0x01, 0x10};  // a 272-byte name ending in "audiodatarate"
  std::string name = std::string(259, 'a') + "audiodatarate";
  long_name.insert(long_name.end(), name.begin(), name.end());
  long_name.insert(long_name.end(), {0, 0x40, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  Bytes cut = object;
  // Three of the video number's eight bytes are gone, so only the audio rate of 64 counts.
  cut.resize(cut.size() - 3);  // the last number runs past the payload

  struct Case {
    const char *what;
    Bytes script;
    uint32_t bit_rate;
  } cases[] = {
      {"object with an end marker", ended, 364 * 1024},
      {"object without an end marker", object, 364 * 1024},
      {"depth 64 is read", nested(64), 364 * 1024},
      {"deeper than 64 levels ends the walk", nested(65), 0},
      {"a name longer than 255 bytes matches nothing", long_name, 0},
      {"a value cut by the payload's end", cut, 64 * 1024},
      {"an unknown marker ends the walk", Bytes{13, 3, 0, 0, 9}, 0},
  };
  for (const Case &c : cases) {
    Bytes head = flv_with_script(c.script);
    head.insert(head.end(), {0xFF, 0xFF, 0xFF, 0xFF});  // bytes after the payload are not read
    Answer a = parse(head, static_cast<uint32_t>(head.size()), IP_KIND_FLV, 1 << 20);
    EXPECT_EQ(a.result, 0) << c.what;
    EXPECT_EQ(a.bit_rate, c.bit_rate) << c.what;
  }
  // Header sizes that point beyond the head, and heads shorter than the two headers.
  Bytes far = flv_with_script(ended);
  // A header size of 0xFFFFFFFF also catches 32-bit wrap-around: adding 15 to it would give 14, an
  // offset inside the head.
  far[5] = far[6] = far[7] = far[8] = 0xFF;
  EXPECT_EQ(parse(far, static_cast<uint32_t>(far.size()), IP_KIND_FLV, 1 << 20).result,
            IP_ERR_HEAD_TOO_SHORT);
  EXPECT_EQ(parse(far, 10, IP_KIND_FLV, 1 << 20).result, IP_ERR_HEAD_TOO_SHORT);
}

TEST_F(IndexParserTest, AsfMaxBitRateAndIndexAfterTheDataObject) {
  const Bytes &f = films_[qvtest::Film::kWmv];
  size_t props = find(f, hex("A1DCAB8C47A9CF118EE400C00C205365"));
  size_t data = find(f, hex("3626B2758E66CF11A6D900AA0062CE6C"));
  ASSERT_NE(props, std::string::npos);
  ASSERT_NE(data, std::string::npos);
  // The stated file size follows the object's 16-byte id, 8-byte size and 16-byte file id. The
  // maximum bit rate is the last field of the 104-byte object, at +100.
  uint64_t stated_size = le64(f, props + 40);
  uint32_t max_rate = le32(f, props + 100);
  // An object's size includes its own id and size fields, so it is added to the object's start.
  uint64_t data_end = data + le64(f, data + 16);
  ASSERT_LT(data_end, stated_size);
  Answer a = parse(f, kUnit, IP_KIND_ASF);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.bit_rate, max_rate);
  EXPECT_EQ(a.second, 0xDEADBEEFu);
  EXPECT_EQ(a.ranges, Ranges{pos_length_to_range(data_end, stated_size - data_end, f.size())});
}

TEST_F(IndexParserTest, AsfErrors) {
  const Bytes &f = films_[qvtest::Film::kWmv];
  size_t data = find(f, hex("3626B2758E66CF11A6D900AA0062CE6C"));
  size_t second_object = 30 + 104;  // after the Header Object's fields and File Properties
  ASSERT_EQ(find(f, hex("A1DCAB8C47A9CF118EE400C00C205365")), 30u);
  ASSERT_LT(second_object, data);
  Bytes tiny = f;
  // Sizes are little-endian, so the low byte comes first. An object needs 24 bytes for its id and
  // size alone, which makes 23 the largest impossible size.
  memset(&tiny[second_object + 16], 0, 8);
  tiny[second_object + 16] = 23;
  Bytes zero = f;
  // A walk that accepted size 0 would stay on the same object forever.
  memset(&zero[second_object + 16], 0, 8);
  Bytes huge = f;
  // With all bits set, adding the size to a position would wrap around, so the limit has to be
  // checked without that sum.
  memset(&huge[second_object + 16], 0xFF, 8);
  Bytes not_asf = f;
  not_asf[0] ^= 1;
  struct Case {
    const char *what;
    // A reference, so the patched copies above must outlive the table.
    const Bytes &file;
    uint32_t head;
    int32_t result;
  } cases[] = {
      {"head ends before the Data Object", f, static_cast<uint32_t>(data + 30), IP_ERR_SHORT},
      {"object of 23 bytes", tiny, kUnit, IP_ERR_SHORT},
      {"object of 0 bytes", zero, kUnit, IP_ERR_SHORT},
      {"object size beyond the head", huge, kUnit, IP_ERR_SHORT},
      {"no Header Object", not_asf, kUnit, IP_ERR_BAD_HEAD},
      {"head of 10 bytes", f, 10, IP_ERR_BAD_HEAD},
  };
  for (const Case &c : cases) {
    Answer a = parse(c.file, c.head, IP_KIND_ASF);
    EXPECT_EQ(a.result, c.result) << c.what;
    EXPECT_EQ(a.bit_rate, 0xDEADBEEFu) << c.what;
    EXPECT_TRUE(a.ranges.empty()) << c.what;
  }
  // The Data Object's fields end exactly at the head's end: still read.
  EXPECT_EQ(parse(f, static_cast<uint32_t>(data + 50), IP_KIND_ASF).result, 0);
}

TEST_F(IndexParserTest, RealMediaPropChunk) {
  const Bytes &f = films_[qvtest::Film::kRm];
  size_t prop = find(f, text("PROP"));
  ASSERT_NE(prop, std::string::npos);
  // The chunk opens with a 4-byte id, a 4-byte size and a 2-byte version. The maximum bit rate
  // follows at +10 and the average, which the parser reports, at +14.
  uint32_t avg_rate = be32(f, prop + 14);
  uint32_t index_offset = be32(f, prop + 38);
  Answer a = parse(f, kUnit, IP_KIND_RM);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.bit_rate, avg_rate);
  EXPECT_EQ(a.second, 0xDEADBEEFu);
  // ffmpeg writes no index: offset 0, nothing to fetch first.
  EXPECT_EQ(index_offset, 0u);
  EXPECT_TRUE(a.ranges.empty());

  // A stated index offset reaches to the end of the file.
  Bytes indexed = f;
  // Puts the index 40,000 bytes before the end, so the film must be longer than that.
  uint32_t offset = static_cast<uint32_t>(f.size() - 40000);
  rmff_put_uint32_be(&indexed[prop + 38], offset);
  a = parse(indexed, kUnit, IP_KIND_RM);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.ranges, Ranges{pos_length_to_range(offset, f.size() - offset, f.size())});

  // A head that ends right after a complete PROP chunk (50 bytes from its id).
  ASSERT_EQ(be32(f, prop + 4), 50u);
  a = parse(f, static_cast<uint32_t>(prop + 50), IP_KIND_RM);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.bit_rate, avg_rate);
}

TEST_F(IndexParserTest, RealMediaErrors) {
  const Bytes &f = films_[qvtest::Film::kRm];
  size_t prop = find(f, text("PROP"));
  size_t cont = find(f, text("CONT"));
  Bytes unknown = f;
  // The PROP chunk is still in this copy, yet the parse must fail and leave the bit rate
  // unwritten.
  memcpy(&unknown[cont], "JUNK", 4);
  Bytes no_prop = f;
  memcpy(&no_prop[prop], "JUNK", 4);
  Bytes huge_mdpr = f;
  size_t mdpr = find(f, text("MDPR"));
  // The type-specific length of the first stream: after its fixed fields and two texts.
  size_t at = mdpr + 10 + 30;
  // Each text is one length byte followed by that many characters: a length of 12 moves `at` by
  // 13. After both texts it stands on the four-byte length that is overwritten.
  at += 1 + huge_mdpr[at];
  at += 1 + huge_mdpr[at];
  memset(&huge_mdpr[at], 0xFF, 4);
  struct Case {
    const char *what;
    const Bytes &file;
    uint32_t head;
    int32_t result;
  } cases[] = {
      {"an unknown chunk id", unknown, kUnit, IP_ERR_NO_PROP},
      {"no PROP chunk", no_prop, kUnit, IP_ERR_NO_PROP},
      {"head ends inside PROP", f, static_cast<uint32_t>(prop + 40), IP_ERR_NO_PROP},
      {"head ends inside the file header", f, 12, IP_ERR_SHORT},
      {"type-specific data beyond the head", huge_mdpr, kUnit, IP_ERR_SHORT},
  };
  for (const Case &c : cases) {
    Answer a = parse(c.file, c.head, IP_KIND_RM);
    EXPECT_EQ(a.result, c.result) << c.what;
    EXPECT_EQ(a.bit_rate, 0xDEADBEEFu) << c.what;
    EXPECT_TRUE(a.ranges.empty()) << c.what;
  }
}

// The bytes are a real ASF film, but the kind decides: the answer is one unit and the constant for
// an unknown rate, not what the header states.
TEST_F(IndexParserTest, AnyOtherKindTakesTheFirstUnit) {
  const Bytes &f = films_[qvtest::Film::kWmv];
  Answer a = parse(f, kUnit, IP_KIND_UNKNOWN);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.bit_rate, IP_UNKNOWN_BIT_RATE);
  EXPECT_EQ(a.ranges, (Ranges{RANGE{0, 1}}));
}

}  // namespace index_parser_test
}  // namespace
