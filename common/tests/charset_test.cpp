// Character-set conversion: table round trips, agreement with glibc's iconv (CP936), the room
// and terminator rules of the text calls, and the code-page guess.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/qv_charset.h"
#include "common/qv_charset_tables.h"

namespace {

// Lead byte first, as in the text itself. Building from two characters keeps a zero byte, which
// the loop over all 65536 codes needs.
std::string pair_text(uint16_t code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Converts with glibc's iconv; nothing when iconv refuses any part of the text. One converter
// per direction stays open until the test program ends.
std::optional<std::string> iconv_convert(const char *to, const char *from, const std::string &in) {
  // An open converter with the pair of names it was opened for, which is the search key.
  struct Converter {
    std::string to, from;
    iconv_t cd;
  };
  struct Converters {
    std::vector<Converter> open;
    ~Converters() {
      for (const Converter &c : open) iconv_close(c.cd);
    }
  };
  // Static, so that the tens of thousands of single-character calls reuse one converter per
  // direction; the destructor closes them at exit.
  static Converters converters;
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  for (const Converter &c : converters.open) {
    if (c.to == to && c.from == from) cd = c.cd;
  }
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    converters.open.push_back({to, from, cd});
  }
  // Puts the converter back into its initial state, so nothing from an earlier, perhaps failed,
  // conversion carries over.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // Ample room: between these encodings a 2-byte code grows to 3 bytes at most, so a failure below
  // means refused input and not a full buffer.
  std::string out(in.size() * 4 + 8, '\0');
  char *src = const_cast<char *>(in.data());
  size_t src_left = in.size();
  char *dst = out.data();
  size_t dst_left = out.size();
  size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
  // iconv returns -1 for an invalid or cut-off character.
  if (r == static_cast<size_t>(-1) || src_left != 0) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

// Whole-text conversions through the public calls, measuring first as callers do.
using TextCall = int32_t (*)(const char *, int32_t, char *, int32_t *);

// Runs a text call twice, first with a null destination to measure and then into a buffer of just
// that size plus a terminator. Both runs must agree on the length. Returns nothing when measuring
// fails, which must also leave the size at 0.
std::optional<std::string> convert(TextCall call, const std::string &in) {
  int32_t needed = 0;
  if (call(in.c_str(), static_cast<int32_t>(in.size()), nullptr, &needed) != 0) {
    EXPECT_EQ(needed, 0);
    return std::nullopt;
  }
  std::vector<char> out(static_cast<size_t>(needed) + 1, 'x');
  // The size is the room including the terminator on the way in, and the length without it on the
  // way out.
  int32_t size = needed + 1;
  EXPECT_EQ(call(in.c_str(), static_cast<int32_t>(in.size()), out.data(), &size), 0);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(out[static_cast<size_t>(needed)], '\0');
  return std::string(out.data(), static_cast<size_t>(size));
}

// Gives an empty string for a code point that qv_unicode_to_uft8 refuses, which callers use to
// skip it.
std::string utf8_of(uint16_t cp) {
  char buf[4] = {};
  int32_t n = qv_unicode_to_uft8(cp, buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Every cell of both tables: code -> index -> code, and code -> UTF-8 -> code, one character at
// a time and as one long text each way.
TEST(CodePageTables, EveryCellRoundTrips) {
  // One code page's table and calls, so that the same checks run for GBK and Big5.
  struct Page {
    const char *name;
    const uint16_t *table;
    int32_t cells;
    int32_t (*index)(uint16_t);
    uint16_t (*value)(int32_t);
    int32_t (*to_utf8)(const char *, char *);
    int32_t (*from_utf8)(const char *, char *);
    TextCall text_to_utf8;
    TextCall text_from_utf8;
    // Cells that have an index but no character, marked 0xFFFF in the table.
    int32_t expected_blank;
  };
  const Page pages[] = {
      {"gbk", gbk_unicode_charset, QV_GBK_CELLS, qv_get_gbk_char_index, qv_get_gbk_char_value,
       qv_gbk_2_utf8_char, qv_utf8_2_gbk_char, qv_gbk_2_utf8, qv_utf8_2_gbk,
       QV_GBK_CELLS - QV_GBK_CHARS},
      {"big5", big5_unicode_charset, QV_BIG5_CELLS, qv_get_big5_char_index, qv_get_big5_char_value,
       qv_big5_2_utf8_char, qv_utf8_2_big5_char, qv_big5_2_utf8, qv_utf8_2_big5,
       QV_BIG5_CELLS - QV_BIG5_CHARS},
  };
  for (const Page &page : pages) {
    SCOPED_TRACE(page.name);
    std::string all_codes;
    std::string all_utf8;
    int32_t blank = 0;
    for (int32_t i = 0; i < page.cells; i++) {
      // The index arithmetic must be reversible: the code computed for cell i has to lead back to
      // i.
      const uint16_t code = page.value(i);
      ASSERT_EQ(page.index(code), i) << std::hex << code;
      const std::string pair = pair_text(code);
      char utf8[4] = {};
      // An empty cell has a valid code, but converting it must fail; it is counted and left out of
      // the long texts.
      if (page.table[i] == 0xFFFF) {
        blank++;
        EXPECT_EQ(page.to_utf8(pair.c_str(), utf8), -1);
        continue;
      }
      const int32_t n = page.to_utf8(pair.c_str(), utf8);
      ASSERT_GT(n, 0) << std::hex << code;
      char back[2] = {};
      // This direction returns 0 on success, not a length, and writes two bytes without a
      // terminator, hence the explicit length in the comparison.
      ASSERT_EQ(page.from_utf8(utf8, back), 0) << std::hex << code;
      ASSERT_EQ(std::string(back, 2), pair) << std::hex << code;
      all_codes += pair;
      all_utf8.append(utf8, static_cast<size_t>(n));
    }
    EXPECT_EQ(blank, page.expected_blank);
    // The long texts hold every character of the page, so the text calls have to agree with the
    // single-character calls.
    EXPECT_EQ(convert(page.text_to_utf8, all_codes), all_utf8);
    EXPECT_EQ(convert(page.text_from_utf8, all_utf8), all_codes);
  }
}

// The conversions read direct tables; every code and every code point must give what the cell
// tables and the index arithmetic say.
TEST(CodePageTables, DirectLookupsMatchTheCellTables) {
  // As in the test above, with is_char added, which must say yes exactly for the codes that have
  // an index.
  struct Page {
    const char *name;
    const uint16_t *table;
    int32_t cells;
    int32_t (*index)(uint16_t);
    uint16_t (*value)(int32_t);
    int32_t (*is_char)(uint16_t);
    int32_t (*to_utf8)(const char *, char *);
    int32_t (*from_utf8)(const char *, char *);
  };
  const Page pages[] = {
      {"gbk", gbk_unicode_charset, QV_GBK_CELLS, qv_get_gbk_char_index, qv_get_gbk_char_value,
       is_gbk_char, qv_gbk_2_utf8_char, qv_utf8_2_gbk_char},
      {"big5", big5_unicode_charset, QV_BIG5_CELLS, qv_get_big5_char_index, qv_get_big5_char_value,
       is_big5_char, qv_big5_2_utf8_char, qv_utf8_2_big5_char},
  };
  for (const Page &page : pages) {
    SCOPED_TRACE(page.name);
    // The reverse of the cell table: the cell for each code point, or -1 where the page lacks it.
    std::vector<int32_t> cell_of(0x10000, -1);
    for (int32_t i = 0; i < page.cells; i++) {
      if (page.table[i] != 0xFFFF) cell_of[page.table[i]] = i;
    }
    // The counter is wider than 16 bits; a uint16_t would wrap at 0xFFFF and the loop would not
    // end.
    for (uint32_t code = 0; code <= 0xFFFF; code++) {
      const int32_t index = page.index(static_cast<uint16_t>(code));
      ASSERT_EQ(page.is_char(static_cast<uint16_t>(code)), index >= 0 ? 1 : 0) << std::hex << code;
      const std::string pair = pair_text(static_cast<uint16_t>(code));
      char utf8[4] = {};
      const int32_t n = page.to_utf8(pair.c_str(), utf8);
      // Two cases fail alike: a code without an index, and an indexed code whose cell is empty.
      if (index < 0 || page.table[index] == 0xFFFF) {
        ASSERT_EQ(n, -1) << std::hex << code;
      } else {
        char expected[4] = {};
        ASSERT_EQ(n, qv_unicode_to_uft8(page.table[index], expected)) << std::hex << code;
        ASSERT_EQ(std::string(utf8, n), std::string(expected, n)) << std::hex << code;
      }
      if (page.table == gbk_unicode_charset) {
        uint16_t unit = 0;
        // Unlike the UTF-8 call, this one fails only without an index. For an empty cell it
        // succeeds and delivers the 0xFFFF from the table.
        ASSERT_EQ(qv_gbk_2_unicode_char(pair.c_str(), &unit), index < 0 ? -1 : 0) << code;
        if (index >= 0) {
          ASSERT_EQ(unit, page.table[index]) << std::hex << code;
        }
      }
    }
    // Starts at 1, because code point 0 would be the string's terminator.
    for (uint32_t cp = 1; cp <= 0xFFFF; cp++) {
      char utf8[4] = {};
      // Code points the encoder refuses give no UTF-8 text to look up.
      if (qv_unicode_to_uft8(static_cast<uint16_t>(cp), utf8) < 0) continue;
      char code[2] = {};
      const int32_t ret = page.from_utf8(utf8, code);
      // ASCII has no double-byte form, so it is refused like a character missing from the page.
      if (cp < 0x80 || cell_of[cp] < 0) {
        ASSERT_EQ(ret, -1) << std::hex << cp;
      } else {
        ASSERT_EQ(ret, 0) << std::hex << cp;
        ASSERT_EQ(std::string(code, 2), pair_text(page.value(cell_of[cp]))) << std::hex << cp;
      }
    }
  }
}

TEST(CodePageTables, IndexBoundaries) {
  // A code with its expected index in each page, -1 where it has none.
  struct Case {
    uint16_t code;
    int32_t gbk;
    int32_t big5;
  };
  // Expected indices worked out apart from this code from the index rules.
  const Case cases[] = {
      {0x8140, 0, -1},        {0xA0FE, 6079, -1},   {0xA1A1, 6080, 63},    {0xA2AB, -1, 230},
      {0xA3BF, 6286, 407},    {0xA3C0, 6287, -1},   {0xAA40, 6948, 1350},  {0xAFA0, 7523, -1},
      {0xAAA1, -1, 1413},     {0xB040, 7524, 2292}, {0xD7FA, 15119, 8410}, {0xF7FE, 21203, 13438},
      {0xF840, 21204, 13439}, {0xFE4F, 21795, -1},  {0xFE50, -1, -1},      {0x817F, -1, -1},
      {0x81FF, -1, -1},       {0xA140, -1, 0},      {0xA17E, -1, 62},      {0xA1A0, -1, -1},
      {0xA440, -1, 408},      {0xA43F, -1, -1},     {0xC87E, 12146, -1},   {0xC940, 12274, 6060},
      {0xC7FE, 12083, 6059},  {0xF9D5, -1, 13711},  {0xF9D6, -1, -1},      {0xA4A1, 6350, 471},
      {0xC4E3, 11486, 5561},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qv_get_gbk_char_index(c.code), c.gbk) << std::hex << c.code;
    EXPECT_EQ(qv_get_big5_char_index(c.code), c.big5) << std::hex << c.code;
    EXPECT_EQ(is_gbk_char(c.code), c.gbk >= 0 ? 1 : 0) << std::hex << c.code;
    EXPECT_EQ(is_big5_char(c.code), c.big5 >= 0 ? 1 : 0) << std::hex << c.code;
  }
  // An index just past the end or below 0 gives code 0.
  EXPECT_EQ(qv_get_gbk_char_value(QV_GBK_CELLS), 0);
  EXPECT_EQ(qv_get_big5_char_value(-1), 0);
}

TEST(CodePageTables, GbkTypes) {
  // Types run from 0 to 4, and 255 answers for a code in none of them, such as the ASCII pair
  // 0x4141.
  const std::pair<uint16_t, int32_t> cases[] = {
      {0xC4E3, 0}, {0xB0A0, 0}, {0x8140, 1}, {0xA0FE, 1}, {0xAA40, 2},   {0xFEA0, 2},
      {0xA1A1, 3}, {0xA9EF, 3}, {0xA840, 4}, {0xA995, 4}, {0xA1F0, 255}, {0x4141, 255},
  };
  for (auto [code, type] : cases) EXPECT_EQ(qv_get_gbk_type(code), type) << std::hex << code;
}

TEST(CodePageTables, PartialBinarySearchStepsOverEmptyCells) {
  // The filled cells ascend, but 0xFFFF gaps lie between them, so a midpoint may hit a gap that
  // says nothing about which half to search.
  const uint16_t table[] = {3, 0xFFFF, 0xFFFF, 9, 0xFFFF, 12, 20, 0xFFFF};
  for (int32_t i = 0; i < 8; i++) {
    if (table[i] != 0xFFFF) {
      EXPECT_EQ(qv_binary_search_partial(table, 0, 7, table[i]), i);
    }
  }
  // Values below, between and above the filled cells. 0xFFFF itself must not be found either,
  // although the gaps contain it.
  for (uint16_t missing : {0, 4, 10, 13, 21, 0xFFFF}) {
    EXPECT_EQ(qv_binary_search_partial(table, 0, 7, missing), -1) << missing;
  }
  // The range consists of one empty cell, which leaves nothing to compare.
  EXPECT_EQ(qv_binary_search_partial(table, 4, 4, 12), -1);
  // The upper bound is inclusive: 12 sits at index 5, so a range ending at 4 misses it and one
  // ending at 5 finds it.
  EXPECT_EQ(qv_one_by_one_search(table, 0, 4, 12), -1);
  EXPECT_EQ(qv_one_by_one_search(table, 0, 5, 12), 5);
}

// Random GBK byte pairs and random BMP code points, converted by us and by glibc's CP936.
TEST(CodePageTables, AgreesWithGlibcCp936) {
  // A fixed seed gives the same sequence of raw numbers on each run.
  std::mt19937 rng(936);
  std::uniform_int_distribution<int> lead(0x81, 0xFE);
  // The range also takes in pairs that are no GBK code, such as trail byte 0x7F, so refusals are
  // compared as well as conversions.
  std::uniform_int_distribution<int> trail(0x40, 0xFE);
  for (int n = 0; n < 20000; n++) {
    const uint16_t code = static_cast<uint16_t>((lead(rng) << 8) | trail(rng));
    const std::string pair = pair_text(code);
    char utf8[4] = {};
    const int32_t ours = qv_gbk_2_utf8_char(pair.c_str(), utf8);
    const auto theirs = iconv_convert("UTF-8", "CP936", pair);
    if (ours < 0) {
      EXPECT_FALSE(theirs.has_value()) << std::hex << code;
    } else {
      ASSERT_TRUE(theirs.has_value()) << std::hex << code;
      EXPECT_EQ(std::string(utf8, static_cast<size_t>(ours)), *theirs) << std::hex << code;
    }
  }
  std::uniform_int_distribution<int> cp_dist(0x80, 0xFFFD);
  for (int n = 0; n < 20000; n++) {
    const uint16_t cp = static_cast<uint16_t>(cp_dist(rng));
    // Surrogates are not characters and have no valid UTF-8 form of their own.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string utf8 = utf8_of(cp);
    if (utf8.empty()) continue;
    char gbk[2] = {};
    const bool ours = qv_utf8_2_gbk_char(utf8.c_str(), gbk) == 0;
    const auto theirs = iconv_convert("CP936", "UTF-8", utf8);
    // CP936 also has the single byte 0x80 for the euro sign, which is no double-byte code.
    if (theirs && theirs->size() == 2) {
      EXPECT_TRUE(ours) << std::hex << cp;
      EXPECT_EQ(std::string(gbk, 2), *theirs) << std::hex << cp;
    } else {
      EXPECT_FALSE(ours) << std::hex << cp;
    }
  }
  // Whole mixed texts of ASCII and hanzi, both ways.
  std::uniform_int_distribution<int> cell(0, QV_GBK_CELLS - 1);
  std::uniform_int_distribution<int> ascii(0x20, 0x7E);
  for (int n = 0; n < 200; n++) {
    std::string gbk;
    for (int k = 0; k < 64; k++) {
      // ASCII between the pairs makes them start at both even and odd offsets: a letter at 0,
      // pairs at 1 and 3, a letter at 5, a pair at 6.
      if (k % 3 == 0) {
        gbk += static_cast<char>(ascii(rng));
        continue;
      }
      int32_t i = cell(rng);
      // Empty cells are left out, because iconv must accept the whole text for the comparison.
      if (gbk_unicode_charset[i] == 0xFFFF) continue;
      gbk += pair_text(qv_get_gbk_char_value(i));
    }
    const auto utf8 = iconv_convert("UTF-8", "CP936", gbk);
    ASSERT_TRUE(utf8.has_value());
    EXPECT_EQ(convert(qv_gbk_2_utf8, gbk), *utf8);
    EXPECT_EQ(convert(qv_utf8_2_gbk, *utf8), gbk);
  }
}

// Single characters named for the code pages, through the whole-text calls.
TEST(CharsetConversion, KnownCharacters) {
  // A text and its expected conversion; an empty optional means that the call has to fail.
  struct Case {
    const char *name;
    TextCall call;
    std::string in;
    std::optional<std::string> out;
  };
  // U+4F60 is 0100 111101 100000 in bits, which UTF-8 spreads over E4 BD A0. One pair without a
  // character fails the whole text, even after a good letter. Bytes that start no pair are copied
  // as they are: 0x80, or a lead byte with nothing behind it.
  const Case cases[] = {
      {"gbk C4E3 is U+4F60", qv_gbk_2_utf8, "\xC4\xE3", "\xE4\xBD\xA0"},
      {"U+4F60 is gbk C4E3", qv_utf8_2_gbk, "\xE4\xBD\xA0", "\xC4\xE3"},
      {"gbk A3A4 is U+FFE5", qv_gbk_2_utf8, "\xA3\xA4", "\xEF\xBF\xA5"},
      {"gbk D7FA has no character", qv_gbk_2_utf8, "a\xD7\xFA", std::nullopt},
      {"gbk A2AB has no index", qv_gbk_2_utf8, "\xA2\xAB", std::nullopt},
      {"gbk A2A1 is U+2170", qv_gbk_2_utf8, "\xA2\xA1", "\xE2\x85\xB0"},
      {"big5 A4A1 is U+4E11", qv_big5_2_utf8, "\xA4\xA1", "\xE4\xB8\x91"},
      {"U+4E11 is big5 A4A1", qv_utf8_2_big5, "\xE4\xB8\x91", "\xA4\xA1"},
      {"big5 A3C0 has no index", qv_big5_2_utf8, "\xA3\xC0", std::nullopt},
      {"big5 row C8 has no index", qv_big5_2_utf8, "\xC8\x40", std::nullopt},
      {"big5 A15A has no character", qv_big5_2_utf8, "\xA1\x5A", std::nullopt},
      {"big5 ETEN kana C6E3", qv_big5_2_utf8, "\xC6\xE3", "\xE3\x81\xBF"},
      // CP936 holds U+00E9 at A8A6 (pinyin e with acute).
      {"U+00E9 is gbk A8A6", qv_utf8_2_gbk, "caf\xC3\xA9", "caf\xA8\xA6"},
      {"U+0100 is not in gbk", qv_utf8_2_gbk, "x\xC4\x80", std::nullopt},
      {"U+00E9 is not in big5", qv_utf8_2_big5, "\xC3\xA9", std::nullopt},
      {"ascii is copied", qv_utf8_2_gbk, "plain/ascii?x=1", "plain/ascii?x=1"},
      {"a stray byte is copied", qv_gbk_2_utf8, "a\x80z", "a\x80z"},
      {"a lead before the end is copied", qv_gbk_2_utf8, "ab\xC4", "ab\xC4"},
      {"a 4-byte character fails", qv_utf8_2_gbk, "\xF0\x9F\x98\x80", std::nullopt},
      {"cut-off 3-byte character", qv_utf8_2_gbk, "\xE4\xBD", std::nullopt},
      {"3-byte character cut by ascii", qv_utf8_2_big5,
       "\xE4\xB8"
       "A",
       std::nullopt},
  };
  for (const Case &c : cases) {
    // Compares failure as well as content, and convert checks the measured length on the way.
    EXPECT_EQ(convert(c.call, c.in), c.out) << c.name;
  }
}

TEST(CharsetConversion, RoomForTheTerminator) {
  const std::string text = "ab\xC4\xE3";  // 'ab' and one pair: 5 bytes of UTF-8
  char dest[8];
  // Five bytes hold the text but not its terminator, so 6 is the smallest size that works.
  int32_t size = 5;
  EXPECT_EQ(qv_gbk_2_utf8(text.c_str(), 4, dest, &size), -1);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(dest[4], '\0');  // the partial result stays terminated
  size = 4;                  // a pair needs 3 bytes of room
  EXPECT_EQ(qv_gbk_2_utf8(text.c_str(), 4, dest, &size), -1);
  // Set again before each call, because the call overwrites it, with 0 on failure.
  size = 6;
  EXPECT_EQ(qv_gbk_2_utf8(text.c_str(), 4, dest, &size), 0);
  EXPECT_EQ(size, 5);
  EXPECT_STREQ(dest, "ab\xE4\xBD\xA0");

  const std::string utf8 = "ab\xE4\xBD\xA0";  // to GBK: 4 bytes
  // The same rule the other way: 4 bytes of GBK need a size of 5.
  size = 4;
  EXPECT_EQ(qv_utf8_2_gbk(utf8.c_str(), 5, dest, &size), -1);
  size = 5;
  EXPECT_EQ(qv_utf8_2_gbk(utf8.c_str(), 5, dest, &size), 0);
  EXPECT_EQ(size, 4);
  EXPECT_STREQ(dest, "ab\xC4\xE3");

  // The given length must be the string length; a null source or size fails.
  size = 8;
  // The string is 5 bytes long, so a length of 4 is refused instead of converting a part.
  EXPECT_EQ(qv_utf8_2_gbk(utf8.c_str(), 4, dest, &size), -1);
  EXPECT_EQ(size, 0);
  size = 8;
  EXPECT_EQ(qv_big5_2_utf8(nullptr, 0, dest, &size), -1);
  EXPECT_EQ(qv_gbk_2_utf8(text.c_str(), 4, dest, nullptr), -1);
  // Zero room with a real destination is an error; a null destination with the same size asks for
  // the length.
  size = 0;
  EXPECT_EQ(qv_gbk_2_utf8(text.c_str(), 4, dest, &size), -1);
}

TEST(CharsetConversion, GbkToUnicode) {
  uint16_t units[8];
  int32_t size = 8;
  const std::string text = "a\xC4\xE3\xD7\xFA";
  // Three units result: the letter and one for each pair. The last pair has an index but no
  // character, which qv_gbk_2_utf8 refuses.
  ASSERT_EQ(qv_gbk_2_unicode(text.c_str(), 5, units, &size), 0);
  ASSERT_EQ(size, 3);
  EXPECT_EQ(units[0], 'a');
  EXPECT_EQ(units[1], 0x4F60);
  EXPECT_EQ(units[2], 0xFFFF);  // an index without a character gives the empty unit
  EXPECT_EQ(units[3], 0);
  // Room for the three units but not for the terminator.
  size = 3;
  EXPECT_EQ(qv_gbk_2_unicode(text.c_str(), 5, units, &size), -1);
  EXPECT_EQ(size, 0);
  size = 0;
  EXPECT_EQ(qv_gbk_2_unicode(text.c_str(), 5, nullptr, &size), 0);
  EXPECT_EQ(size, 3);
  size = 8;
  // A pair without an index fails here too, unlike one whose cell is empty.
  EXPECT_EQ(qv_gbk_2_unicode("\xA2\xAB", 2, units, &size), -1);
}

TEST(CharsetConversion, UnicodeToUtf8StopsEarly) {
  const uint16_t units[] = {'a', 0xE9, 0x4F60, 0xFFE5, 0xFFFD, 'z'};
  int32_t size = 0;
  // Measuring counts all six units, 13 bytes, although the conversion below stops after 9. The
  // measured size is therefore an upper bound here.
  ASSERT_EQ(qv_unicode_2_utf8(units, 6, nullptr, &size), 0);
  EXPECT_EQ(size, 1 + 2 + 3 + 3 + 3 + 1);
  char dest[32];
  size = sizeof dest;
  ASSERT_EQ(qv_unicode_2_utf8(units, 6, dest, &size), 0);
  EXPECT_EQ(size, 9);  // stops before U+FFFD
  EXPECT_STREQ(dest, "a\xC3\xA9\xE4\xBD\xA0\xEF\xBF\xA5");
  // The letter leaves 5 bytes and U+00E9 leaves 3, which is not more than 3, so U+4F60 stays out.
  // The shortened result still returns 0.
  size = 6;  // a unit is converted only while more than 3 bytes of room are left
  ASSERT_EQ(qv_unicode_2_utf8(units, 6, dest, &size), 0);
  EXPECT_EQ(size, 3);
  EXPECT_STREQ(dest, "a\xC3\xA9");
  size = 0;
  EXPECT_EQ(qv_unicode_2_utf8(units, 6, dest, &size), -1);
  EXPECT_EQ(qv_unicode_2_utf8(nullptr, 6, dest, &size), -1);
}

TEST(CharsetConversion, Utf8ToUnicode) {
  // One character each of 1, 2 and 3 bytes, 6 bytes in all.
  const std::string text = "a\xC3\xA9\xE4\xBD\xA0";
  uint16_t units[8];
  int32_t size = 0;
  ASSERT_EQ(qv_utf8_2_unicode(text.data(), 6, nullptr, &size), 0);
  EXPECT_EQ(size, 3);
  size = 8;
  ASSERT_EQ(qv_utf8_2_unicode(text.data(), 6, units, &size), 0);
  ASSERT_EQ(size, 3);
  EXPECT_EQ(units[0], 'a');
  EXPECT_EQ(units[1], 0xE9);
  EXPECT_EQ(units[2], 0x4F60);
  EXPECT_EQ(units[3], 0);
  // One unit of room converts nothing; three leave the last one for the terminator.
  size = 1;
  ASSERT_EQ(qv_utf8_2_unicode(text.data(), 6, units, &size), 0);
  EXPECT_EQ(size, 0);
  // Unlike the calls between GBK and UTF-8, too little room shortens the result here without an
  // error.
  size = 3;
  ASSERT_EQ(qv_utf8_2_unicode(text.data(), 6, units, &size), 0);
  EXPECT_EQ(size, 2);
  // A 4-byte character ends the text without an error, also when measuring.
  const std::string emoji =
      "ab\xF0\x9F\x98\x80"
      "cd";
  size = 8;
  // Only the two letters before the 4-byte character arrive; "cd" behind it is not converted.
  ASSERT_EQ(qv_utf8_2_unicode(emoji.data(), 8, units, &size), 0);
  EXPECT_EQ(size, 2);
  size = 0;
  ASSERT_EQ(qv_utf8_2_unicode(emoji.data(), 8, nullptr, &size), 0);
  EXPECT_EQ(size, 2);
  // Only the given bytes are read: a character cut by the length fails.
  for (int32_t cut : {4, 5}) {
    size = 8;
    EXPECT_EQ(qv_utf8_2_unicode(text.data(), cut, units, &size), -1) << cut;
    EXPECT_EQ(size, 0);
    EXPECT_EQ(qv_utf8_2_unicode(text.data(), cut, nullptr, &size), -1) << cut;
  }
  size = 8;
  EXPECT_EQ(qv_utf8_2_unicode("\x80", 1, units, &size), -1);  // stray continuation byte
  size = 0;
  // The one size that fails for lack of room: 0 with a real destination.
  EXPECT_EQ(qv_utf8_2_unicode(text.data(), 6, units, &size), -1);
}

TEST(CharsetConversion, SingleCharacterDecoding) {
  // 0xFFFF stands for no character: an empty string and a 4-byte character both give it.
  EXPECT_EQ(qv_uft8_to_unicode(""), 0xFFFF);
  EXPECT_EQ(qv_uft8_to_unicode("\xF0\x9F\x98\x80"), 0xFFFF);
  EXPECT_EQ(qv_uft8_to_unicode("A"), 'A');
  EXPECT_EQ(qv_uft8_to_unicode("\xC3\xA9"), 0xE9);
  EXPECT_EQ(qv_uft8_to_unicode("\xE4\xBD\xA0"), 0x4F60);
  // A lead byte followed by the terminator is returned as its own value.
  EXPECT_EQ(qv_uft8_to_unicode("\xC3"), 0xC3);  // nothing is read behind the terminator
  char dest[4] = {'x', 'x', 'x', 'x'};
  // U+FFE5 converts in the test above, while U+FFE6 is already refused.
  EXPECT_EQ(qv_unicode_to_uft8(0xFFE6, dest), -1);
  EXPECT_EQ(qv_unicode_to_uft8(0xE9, dest), 2);
  // The buffer was filled with 'x', so this zero was written by the call.
  EXPECT_EQ(dest[2], '\0');
  char gbk[2];
  EXPECT_EQ(qv_utf8_2_gbk_char("A", gbk), -1);  // below 0x80: no double-byte form
}

TEST(CodePageGuess, Texts) {
  // A text and the code page the guess has to name for it.
  struct Case {
    const char *name;
    std::string text;
    int32_t page;
  };
  // Texts without a complete multi-byte character give no page. The 12 bytes of Chinese UTF-8
  // would also split into six pairs within GBK's byte ranges, yet UTF-8 has to win; for the single
  // pair C3 A9 the answer is GBK.
  const Case cases[] = {
      {"pure ascii", "hello world.avi", QV_CODE_PAGE_NONE},
      {"empty", "", QV_CODE_PAGE_NONE},
      {"odd lead byte before the end", "abc\xC4", QV_CODE_PAGE_NONE},
      {"utf-8 chinese", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", QV_CODE_PAGE_UTF8},
      {"gb2312 text in gbk", "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7", QV_CODE_PAGE_GBK},
      {"gbk file name", "\xB5\xE7\xD3\xB0.avi", QV_CODE_PAGE_GBK},
      // Big5 for the traditional text of "download" and "film" (traditional forms).
      {"big5 text", "\xA4\x55\xB8\xFC\xB9\x71\xBC\x76", QV_CODE_PAGE_BIG5},
      // Two bytes that are valid GBK hanzi and a valid UTF-8 letter count for GBK.
      {"short utf-8 latin", "caf\xC3\xA9", QV_CODE_PAGE_GBK},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qv_conjecture_code_page(c.text.c_str()), c.page) << c.name;
  }
  // A null text is answered like an empty one.
  EXPECT_EQ(qv_conjecture_code_page(nullptr), QV_CODE_PAGE_NONE);
}
