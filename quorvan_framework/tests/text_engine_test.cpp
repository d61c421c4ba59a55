// The text engine below the API: which face draws each character, metrics, line breaking,
// ellipsis, glyph caches and glyph painting.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "graphic/qx7_text/qx_font_engine.h"
#include "graphic/qx7_text/qx_graphic.h"
#include "graphic/qx7_text/qx_text_painter.h"
#include "graphic/qx7_text/qx_wstring.h"
#include "text_test_support.h"

namespace {

using texttest::BitmapPtr;
using texttest::EnvPtr;
using texttest::make_bitmap;
using texttest::make_env;
using texttest::ucs2;

// The tests need these font files installed at these paths. They are the files the engine is
// expected to pick, which is what makes direct FreeType results comparable with its own.
constexpr const char kLatinFile[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char kLatinBoldFile[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char kCjkFile[] = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// FreeType on its own, loading as the engine loads the system faces.
class ReferenceFace {
 public:
  // EXPECT is used because a constructor cannot contain the fatal assertions, which return from
  // the function. A width of 0 makes FreeType use the height for both directions, and index 0
  // picks the first face of a collection such as the .ttc file.
  ReferenceFace(const char *path, int32_t height) {
    EXPECT_EQ(0, FT_Init_FreeType(&library_));
    EXPECT_EQ(0, FT_New_Face(library_, path, 0, &face_)) << path;
    EXPECT_EQ(0, FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(height)));
  }
  // The face belongs to the library, so it has to be released first.
  ~ReferenceFace() {
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }
  // Copies would release the same two handles twice.
  ReferenceFace(const ReferenceFace &) = delete;
  ReferenceFace &operator=(const ReferenceFace &) = delete;

  // The load flags have to match the engine's, because hinting changes advances. FreeType gives
  // the advance in 64ths of a pixel, and adding 32 before the shift rounds to the nearest pixel:
  // 9.5 pixels are 608, and (608 + 32) >> 6 is 10.
  int32_t advance(uint32_t c) {
    EXPECT_EQ(0, FT_Load_Char(face_, c,
                              FT_LOAD_CROP_BITMAP | FT_LOAD_IGNORE_GLOBAL_ADVANCE_WIDTH |
                                  FT_LOAD_TARGET_LIGHT | FT_LOAD_FORCE_AUTOHINT));
    return static_cast<int32_t>((face_->glyph->advance.x + 32) >> 6);
  }
  int32_t ascender() const {
    return static_cast<int32_t>((face_->size->metrics.ascender + 32) >> 6);
  }
  // Descenders are negative, as they lie below the baseline. The same rounding works for them:
  // -4.25 pixels are -272, and (-272 + 32) >> 6 is -4.
  int32_t descender() const {
    return static_cast<int32_t>((face_->size->metrics.descender + 32) >> 6);
  }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

// Holds copies of what the walker found, so the results outlive the line info they came from.
struct Measured {
  eui_size size = {0, 0};
  // One entry for each unit of the text, including those that take no width.
  std::vector<int32_t> advances;
  std::vector<std::pair<int32_t, int32_t>> lines;  // first character, character count
  std::vector<int32_t> widths;
  int32_t line_count = 0;
};

// Measures through the walker; wrap -1 and single = true measure one line.
Measured measure(textenv *env, const std::vector<uint16_t> &text, int32_t wrap, bool single) {
  Measured m;
  const int32_t count = static_cast<int32_t>(text.size());
  FreeTypeLineInfo info;
  EXPECT_EQ(1, InitFreeTypeLineInfo(&info, count, single ? 1 : 0, 1));
  EXPECT_EQ(1, FreeTypeGetTextExtentPoint(env, text.data(), count, wrap, &m.size, &info));
  // The advances and the line nodes belong to info, so they are copied before
  // UnInitFreeTypeLineInfo releases them.
  m.advances.assign(info.advances, info.advances + count);
  for (const FreeTypeLineNode *n = info.head; n != nullptr; n = n->next) {
    m.lines.push_back({n->first, n->count});
    m.widths.push_back(n->width);
  }
  m.line_count = info.line_count;
  UnInitFreeTypeLineInfo(&info);
  return m;
}

// The text must end with a zero. The terminator is left out of the result, so that it compares
// equal to what ucs2 returns.
std::vector<uint16_t> wide(const uint16_t *text) {
  return std::vector<uint16_t>(text, text + qv_wcslen(text));
}

// Preparing the face first makes the metrics available to the tests that read them. The pointer
// comes from the environment's font, so callers use it while the environment lives and do not free
// it.
FreeTypeFont *prepared_font(textenv *env) {
  FreeTypeFont *ft = Font_GetFreeTypeFont(env->fnt);
  EXPECT_NE(nullptr, ft);
  EXPECT_EQ(1, PrepareFreeTypeFace(ft, 0));
  return ft;
}

class TextEngineTest : public texttest::TextEngineSuite {};

TEST_F(TextEngineTest, AsciiComesFromTheLatinFaceAndTheRestFromTheFallbackFace) {
  const std::vector<uint16_t> text = ucs2("提示 Hello");
  ReferenceFace latin(kLatinFile, 16);
  ReferenceFace cjk(kCjkFile, 16);
  // These two sums guard the test itself. If both faces gave ASCII the same total width, the
  // comparisons above them could not show which face was used.
  int32_t ascii_in_latin = 0;
  int32_t ascii_in_cjk = 0;
  // The default face (WenQuanYi) takes ASCII from the Latin face; the Latin face takes the rest
  // from the fallback face.
  for (const char *face : {"", "DejaVuSans"}) {
    SCOPED_TRACE(face);
    EnvPtr env = make_env(16, false, face);
    Measured m = measure(env.get(), text, -1, true);
    int32_t sum = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const uint16_t c = text[i];
      // The space counts as ASCII too, so it comes from the Latin face even though it follows a
      // Chinese character.
      const int32_t expected = c < 0x80 ? latin.advance(c) : cjk.advance(c);
      EXPECT_EQ(expected, m.advances[i]) << "character " << i;
      sum += expected;
    }
    // The line is as wide as the sum of its advances; no kerning between neighbours is added.
    EXPECT_EQ(sum, m.size.width);
  }
  for (uint16_t c : text) {
    if (c < 0x80) {
      ascii_in_latin += latin.advance(c);
      ascii_in_cjk += cjk.advance(c);
    }
  }
  EXPECT_NE(ascii_in_latin, ascii_in_cjk) << "the two faces must tell apart";
}

// A font's line has to hold glyphs from either face, so it takes the higher ascender and the lower
// descender. With 15 and -4 in one face and 14 and -5 in the other, the line would run from 15 to
// -5 and be 20 pixels high.
TEST_F(TextEngineTest, LineHeightCoversBothFaces) {
  EnvPtr env = make_env(16);
  const FreeTypeFont *ft = prepared_font(env.get());
  ReferenceFace latin(kLatinFile, 16);
  ReferenceFace cjk(kCjkFile, 16);
  const int32_t ascender = std::max(latin.ascender(), cjk.ascender());
  // The minimum is the deeper one, because descenders are negative.
  const int32_t descender = std::min(latin.descender(), cjk.descender());
  EXPECT_EQ(ascender, ft->metrics.ascender);
  EXPECT_EQ(descender, ft->metrics.descender);
  EXPECT_EQ(ascender - descender, ft->metrics.height);
  // A line with Latin letters alone has the combined height as well, so lines do not change height
  // with the characters in them.
  EXPECT_EQ(ft->metrics.height, texttest::line_size(env.get(), "Hello").height);
}

TEST_F(TextEngineTest, BoldFonts) {
  EnvPtr regular = make_env(16, false);
  EnvPtr bold = make_env(16, true);
  // One character for each face: index 0 is drawn from WenQuanYi and index 1 from the Latin face,
  // so the two ways to bold text are checked in one measurement.
  const std::vector<uint16_t> text = ucs2("提A");
  Measured r = measure(regular.get(), text, -1, true);
  Measured b = measure(bold.get(), text, -1, true);
  // WenQuanYi has no bold face: its glyphs are emboldened and one pixel wider in advance.
  EXPECT_EQ(r.advances[0] + 1, b.advances[0]);
  // The Latin face has a bold file, which draws bold ASCII as it is.
  ReferenceFace latin_bold(kLatinBoldFile, 16);
  EXPECT_EQ(latin_bold.advance('A'), b.advances[1]);
}

// An unknown face name is not an error. The text is measured as with the empty name, character by
// character, so a missing font changes the look of a text but does not stop it.
TEST_F(TextEngineTest, UninstalledAndDefaultFaceNamesUseTheDefaultFace) {
  const std::vector<uint16_t> text = ucs2("提示 Hello");
  EnvPtr by_default = make_env(16);
  Measured expected = measure(by_default.get(), text, -1, true);
  for (const char *face : {"NoSuchFace", "defaultfont", "song"}) {
    EnvPtr env = make_env(16, false, face);
    EXPECT_EQ(expected.advances, measure(env.get(), text, -1, true).advances) << face;
  }
  uint16_t name[32];
  // The name has twelve characters and needs thirteen units. A buffer of 32 takes it, while 12 is
  // refused with 0 and the name is not cut.
  ASSERT_EQ(1, QX_GetDefaultFaceName(name, 32));
  EXPECT_EQ(ucs2("wqy-microhei"), wide(name));
  EXPECT_EQ(0, QX_GetDefaultFaceName(name, 12)) << "no room for the terminator";
}

// The bytes EE 80 80 are U+E000, a private use character. It keeps its entry in the advances, with
// the value 0, so later characters are still found at their own index.
TEST_F(TextEngineTest, CharacterThatNoFaceHasIsLeftOut) {
  EnvPtr env = make_env(16);
  Measured with_gap = measure(env.get(),
                              ucs2("a\xEE\x80\x80"
                                   "b"),
                              -1, true);  // U+E000
  Measured plain = measure(env.get(), ucs2("ab"), -1, true);
  EXPECT_EQ(0, with_gap.advances[1]);
  EXPECT_EQ(plain.size.width, with_gap.size.width);
}

TEST_F(TextEngineTest, EachGlyphIsRenderedOnce) {
  EnvPtr env = make_env(37);  // a height no other test uses, so the cache starts empty
  // The same character twice: the second one has to come out of the cache within a single
  // measurement.
  const std::vector<uint16_t> text = ucs2("永永");
  // The counter runs on across tests, so differences are checked and not absolute values.
  const uint32_t before = QXRenderedGlyphCount();
  // Measuring already renders the glyph, which is why the drawing that follows adds nothing to the
  // count.
  measure(env.get(), text, -1, true);
  EXPECT_EQ(before + 1, QXRenderedGlyphCount());
  BitmapPtr b = make_bitmap(200, 60, 0xFFFFFFFF);
  rect r = {0, 0, 200, 60};
  QX_DrawSinglelineText(env.get(), b.get(), text.data(), 2, &r, 0, nullptr);
  EXPECT_EQ(before + 1, QXRenderedGlyphCount());
  // Another font of the same face, height and weight shares the cache.
  EnvPtr same = make_env(37);
  measure(same.get(), text, -1, true);
  EXPECT_EQ(before + 1, QXRenderedGlyphCount());
}

TEST_F(TextEngineTest, NothingIsMeasuredWhileFreeTypeIsDisabled) {
  EnvPtr env = make_env(16);
  const std::vector<uint16_t> text = ucs2("abc");
  eui_size size;
  // The switch works for the whole engine and not for one font, so it has to be turned on again
  // before other tests run.
  EXPECT_EQ(1, QX_SetFreeTypeEnabled(0));
  // A font made now cannot be prepared; one prepared before keeps working.
  EnvPtr fresh = make_env(41);
  EXPECT_EQ(0, QX_GetSinglelineTextExtent(fresh.get(), text.data(), 3, &size));
  QX_SetFreeTypeEnabled(1);
  // The same environment works once the engine is enabled, so the failed attempt is not remembered
  // in its font.
  EXPECT_EQ(1, QX_GetSinglelineTextExtent(fresh.get(), text.data(), 3, &size));
  EXPECT_GT(size.width, 0);
}

// A setting is a list separated by commas: kind, face, character class, a field this test does not
// look at, and the substitute face. Spaces around the names are dropped.
TEST_F(TextEngineTest, CharFontSettingParsing) {
  struct Case {
    const char *text;
    int32_t ok;
    int32_t kind;
    const char *face;
    int32_t char_class;
    const char *substitute;
  };
  // The last case stops after its third field and is refused as a whole.
  const Case cases[] = {
      {"1, STHeiti-Light ,1, 12, Helvetica", 1, 1, "STHeiti-Light", 1, "Helvetica"},
      {"0,a,2,0,b", 1, 0, "a", 2, "b"},
      {"1, x ,7, 12,  y  ", 1, 1, "x", 0, "y"},  // a class above 2 counts as 0
      {"1, x ,1", 0, 0, "", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    QXCharFontSetting s;
    ASSERT_EQ(c.ok, QXParseCharFontSetting(c.text, &s));
    // Nothing in the setting is looked at after a failed parse; the remaining columns of that case
    // are placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(c.kind, s.kind);
    EXPECT_EQ(ucs2(c.face), wide(s.face_name));
    EXPECT_EQ(c.char_class, s.char_class);
    EXPECT_EQ(ucs2(c.substitute), wide(s.substitute_face));
  }
}

// ---- Line breaking ----------------------------------------------------------------------------

TEST_F(TextEngineTest, LineBreaking) {
  EnvPtr env = make_env(16);
  // Within this test, wide is a width in pixels and hides the helper function of the same name.
  const int32_t wide = measure(env.get(), ucs2("提"), -1, true).size.width;
  const int32_t a = measure(env.get(), ucs2("a"), -1, true).size.width;
  const int32_t b = measure(env.get(), ucs2("b"), -1, true).size.width;
  const int32_t narrow = wide - 1;  // the CJK character does not fit, a letter does
  // The cases wrapped at narrow rely on one letter fitting there, so the test stops at once if the
  // fonts do not allow it.
  ASSERT_LE(a, narrow);
  // Height is compared as a multiple of this value, for empty lines too.
  const int32_t line_height = prepared_font(env.get())->metrics.height;

  struct Case {
    const char *name;
    const char *text;
    int32_t wrap;
    // Positions count units of the text. Line breaks belong to no line, so a line may start two or
    // three positions after the last character of the one before it.
    std::vector<std::pair<int32_t, int32_t>> lines;
    std::vector<int32_t> widths;
    int32_t line_count;
    int32_t width;
  };
  // A line takes at least one character even if it is too wide; otherwise a narrow box would never
  // get past it. Three LFs make four lines, because the empty text after the last one counts. In
  // "a\r\nb" the first line has one character and the second starts at index 3. With "aaa" and a
  // limit of 2a + 1, the third letter would need 3a and moves down.
  const Case cases[] = {
      {"wide character alone", "提", narrow, {{0, 1}}, {wide}, 1, wide},
      {"LF right after a wide character adds no line",
       "提\nb",
       narrow,
       {{0, 1}, {2, 1}},
       {wide, b},
       2,
       wide},
      {"wide character, a, LF, b",
       "提a\nb",
       narrow,
       {{0, 1}, {1, 1}, {3, 1}},
       {wide, a, b},
       3,
       wide},
      {"two wide characters", "提提", narrow, {{0, 1}, {1, 1}}, {wide, wide}, 2, wide},
      {"CR LF breaks once and CR has no width",
       "a\r\nb",
       1000,
       {{0, 1}, {3, 1}},
       {a, b},
       2,
       std::max(a, b)},
      {"only LFs", "\n\n\n", 1000, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, {0, 0, 0, 0}, 4, 0},
      {"break before the character that does not fit",
       "aaa",
       2 * a + 1,
       {{0, 2}, {2, 1}},
       {2 * a, a},
       2,
       2 * a},
      {"no wrap width breaks only at LF", "aaa\na", -1, {{0, 3}, {4, 1}}, {3 * a, a}, 2, 3 * a},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Measured m = measure(env.get(), ucs2(c.text), c.wrap, false);
    EXPECT_EQ(c.lines, m.lines);
    EXPECT_EQ(c.widths, m.widths);
    EXPECT_EQ(c.line_count, m.line_count);
    EXPECT_EQ(c.width, m.size.width);
    EXPECT_EQ(line_height * c.line_count, m.size.height);
  }

  // The line gap adds to every line.
  QX_SetLineGap(env.get(), 3);
  // The gap also follows the last line: two lines take twice the height plus gap, not one gap
  // between them.
  EXPECT_EQ((line_height + 3) * 2, measure(env.get(), ucs2("a\nb"), -1, false).size.height);
}

// Single-line measuring does not end at a line break. CR, LF and tab have no width here, so the
// text measures as two letters on one line.
TEST_F(TextEngineTest, SinglelineExtentIgnoresBreaks) {
  EnvPtr env = make_env(16);
  const int32_t a = texttest::line_size(env.get(), "a").width;
  const eui_size size = texttest::line_size(env.get(), "a\r\n\ta");
  EXPECT_EQ(2 * a, size.width);
  EXPECT_EQ(prepared_font(env.get())->metrics.height, size.height);
  // The 5 shows that the width is really written: an empty text succeeds and sets it to 0.
  eui_size empty = {5, 5};
  EXPECT_EQ(1, QX_GetSinglelineTextExtent(env.get(), nullptr, 0, &empty));
  EXPECT_EQ(0, empty.width);
}

// ---- Ellipsis ---------------------------------------------------------------------------------

TEST(EllipsisTest, Table) {
  struct Case {
    const char *name;
    bool force;
    std::u16string text;
    std::vector<int32_t> advances;
    int32_t width;
    int32_t dot;
    std::u16string shown;
    // The kept advances plus three whole dots, 20 + 3 x 4 = 32 in the first case. The test for
    // fitting reserves only E, two dots and half of a third rounded up, so the shown line can be
    // slightly wider than the width it was fitted to.
    int32_t shown_width;
  };
  const std::vector<int32_t> tens(6, 10);
  // With E = 50 the six characters reach 55 at 60. Dropping three leaves 30, and 30 + 50 is still
  // too wide, yet the result is "abc..." at 30 + 60 = 90. Without a dot width the replaced
  // characters keep their advances, so "abcd" turns into "a..." and stays at 40. Forced into 25,
  // "ab" would need 20 + 10, so 'b' goes and 10 + 12 = 22 remains.
  const Case cases[] = {
      // E = 2 x 4 + 2 = 10: 'd' reaches 35; "abcd" is 40, then 30 + E > 35, then 20 + E fits.
      {"cut where the width is reached", false, u"abcdef", tens, 35, 4, u"ab...", 32},
      {"a text that fits stays", false, u"ab", {10, 10}, 35, 4, u"ab", 20},
      {"the first character is never replaced",
       false,
       u"wxyz",
       {50, 10, 10, 10},
       35,
       4,
       u"w...",
       62},
      // E = 50: three characters are replaced and then it stops, fitting or not.
      {"at most three characters are replaced", false, u"abcdef", tens, 55, 20, u"abc...", 90},
      {"without a dot width the last three become dots", false, u"abcdef", tens, 35, -1, u"a...",
       40},
      {"forced on a line that fits appends three dots",
       true,
       u"abc",
       {10, 10, 10},
       100,
       4,
       u"abc...",
       42},
      {"forced on a short line makes room for the dots", true, u"ab", {10, 10}, 25, 4, u"a...", 22},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> text(c.text.begin(), c.text.end());
    // The output needs room for three more units than the text, because a forced ellipsis may
    // append its dots without replacing anything.
    std::vector<uint16_t> out(text.size() + 3);
    int32_t count = -1;
    int32_t width = -1;
    (c.force ? ForceDoEllipsis : EllipsisLine)(text.data(), static_cast<int32_t>(text.size()),
                                               c.width, c.advances.data(), c.dot, out.data(),
                                               &count, &width);
    // The count says how many units of the buffer were used; the units behind it are not part of
    // the result.
    EXPECT_EQ(c.shown, std::u16string(out.begin(), out.begin() + count));
    EXPECT_EQ(c.shown_width, width);
  }
}

// ---- Drawing ----------------------------------------------------------------------------------

// Draws one line at (x, y) clipped to clip, as the painter draws a placed line.
void draw_line_at(textenv *env, bitmap *b, const std::vector<uint16_t> &text, int32_t x, int32_t y,
                  const rect &clip) {
  // Here y is the top of the line and not its baseline, so callers pass the same top they use for
  // the clip. This function takes no alignment flags, which makes it a reference for the placement
  // done by the functions under test.
  ASSERT_EQ(1, FreeTypeDrawTextImpl(env, b, text.data(), static_cast<int32_t>(text.size()), x, y,
                                    &clip, nullptr));
}

TEST_F(TextEngineTest, SingleLineThatFitsIsCentredVertically) {
  EnvPtr env = make_env(16);
  const std::vector<uint16_t> text = ucs2("提示 Hello");
  const eui_size size = texttest::line_size(env.get(), "提示 Hello");
  BitmapPtr b = make_bitmap(200, 60, 0xFFFFFFFF);
  const rect r = {10, 5, 190, 55};
  // The spare height is halved above and below: a line of 20 pixels in this 50-pixel rectangle
  // would start at 5 + 15 = 20.
  const int32_t top = 5 + (50 - size.height) / 2;
  // The return value is the bottom edge of the line just drawn.
  EXPECT_EQ(top + size.height,
            QX_DrawSinglelineText(env.get(), b.get(), text.data(),
                                  static_cast<int32_t>(text.size()), &r, 0, nullptr));
  const rect ink = texttest::ink_box(b.get(), 0xFFFFFFFF);
  EXPECT_GE(ink.left, 10);
  EXPECT_LE(ink.right, 10 + size.width + 1);
  EXPECT_GE(ink.top, top);
  EXPECT_LE(ink.bottom, top + size.height);

  // The same line placed by hand gives the same pixels.
  BitmapPtr expected = make_bitmap(200, 60, 0xFFFFFFFF);
  draw_line_at(env.get(), expected.get(), text, 10, top,
               {10, top, 10 + size.width, top + size.height});
  EXPECT_TRUE(texttest::same_pixels(expected.get(), b.get()));
}

// The low bits place the line horizontally, 0x01 for centre and 0x02 for right. The next two place
// it vertically, 0x04 for top and 0x08 for bottom. With neither vertical bit set, the line is
// centred between top and bottom.
TEST_F(TextEngineTest, SingleLinePlacementByFlags) {
  EnvPtr env = make_env(16);
  const std::vector<uint16_t> text = ucs2("Hello");
  const eui_size size = texttest::line_size(env.get(), "Hello");
  const rect r = {10, 5, 190, 55};
  struct Case {
    int32_t flags;
    int32_t left;
    int32_t top;
  };
  const Case cases[] = {
      {0x00, 10, 5 + (50 - size.height) / 2},
      {0x01, 10 + (180 - size.width) / 2, 5 + (50 - size.height) / 2},
      {0x03, 190 - size.width, 5 + (50 - size.height) / 2},  // right wins over centre
      {0x04, 10, 5},
      {0x0C, 10, 55 - size.height},  // bottom wins over top on one line
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    BitmapPtr b = make_bitmap(200, 60, 0xFFFFFFFF);
    // The returned bottom edge moves with the vertical flags, so it checks the placement apart
    // from the pixels.
    EXPECT_EQ(c.top + size.height,
              QX_DrawSinglelineText(env.get(), b.get(), text.data(), 5, &r, c.flags, nullptr));
    BitmapPtr expected = make_bitmap(200, 60, 0xFFFFFFFF);
    // The clip is exactly the measured box, so a glyph reaching out of it would be cut here and
    // has to be cut in the tested call as well.
    draw_line_at(env.get(), expected.get(), text, c.left, c.top,
                 {c.left, c.top, c.left + size.width, c.top + size.height});
    EXPECT_TRUE(texttest::same_pixels(expected.get(), b.get()));
  }
}

// A label's rectangle lower than the font's line (a 14-pixel font on a 16-point row): the line
// keeps its place at the rectangle's top and its glyphs below the baseline are drawn whole.
TEST_F(TextEngineTest, SingleLineInALowRectangleKeepsItsDescenders) {
  EnvPtr env = make_env(14);
  const std::vector<uint16_t> text = ucs2("upload_test.mp4");
  const eui_size size = texttest::line_size(env.get(), "upload_test.mp4");
  // Two pixels less than the line needs, which is enough to cut the descenders if the drawing were
  // clipped at the rectangle.
  const int32_t hr = size.height - 2;
  ASSERT_GT(hr, 0);
  const rect r = {4, 4, 196, 4 + hr};
  BitmapPtr b = make_bitmap(200, 40, 0xFFFFFFFF);
  // The return value is the bottom of the rectangle in this case, although the glyphs are drawn
  // down to the bottom of the line.
  EXPECT_EQ(4 + hr, QX_DrawSinglelineText(env.get(), b.get(), text.data(),
                                          static_cast<int32_t>(text.size()), &r, 0, nullptr));
  BitmapPtr expected = make_bitmap(200, 40, 0xFFFFFFFF);
  // The reference clip keeps the rectangle's left, top and right but is as high as the whole line.
  draw_line_at(env.get(), expected.get(), text, 4, 4, {4, 4, 196, 4 + size.height});
  EXPECT_TRUE(texttest::same_pixels(expected.get(), b.get()));
  // The underscore and the "p"s reach below the rectangle.
  EXPECT_GT(texttest::ink_box(b.get(), 0xFFFFFFFF).bottom, r.bottom);
}

TEST_F(TextEngineTest, SingleLineTooWideIsCutOrEndedWithAnEllipsis) {
  EnvPtr env = make_env(16);
  const std::vector<uint16_t> text = ucs2("Hello 世界");
  Measured m = measure(env.get(), text, -1, true);
  // Everything but the last character fits, with one pixel to spare. The full text is therefore
  // too wide, by no more than that character.
  const int32_t wr = m.size.width - m.advances.back() + 1;  // one character too wide
  const int32_t height = m.size.height;
  const rect r = {0, 0, wr, height};
  const int32_t dot = measure(env.get(), ucs2("."), -1, true).size.width;

  // With the ellipsis flag: the kept characters plus E fit, then three dots.
  std::vector<uint16_t> shown(text.size() + 3);
  int32_t shown_count = 0;
  // The expected text comes from the ellipsis function itself, whose own rules the table test
  // covers. The width it can report is not needed and is passed as null.
  EllipsisLine(text.data(), static_cast<int32_t>(text.size()), wr, m.advances.data(), dot,
               shown.data(), &shown_count, nullptr);
  shown.resize(static_cast<size_t>(shown_count));
  // Makes sure that the line really was shortened; otherwise the comparison below would say
  // nothing about the dots.
  ASSERT_EQ(std::vector<uint16_t>({'.', '.', '.'}),
            std::vector<uint16_t>(shown.end() - 3, shown.end()));
  int32_t kept = 0;
  for (int32_t i = 0; i < shown_count - 3; ++i) kept += m.advances[static_cast<size_t>(i)];
  // This is E from the table test: two dots and half of the third, rounded up.
  EXPECT_LE(kept + 2 * dot + (dot + 1) / 2, wr);

  // The bitmap is 20 pixels wider than the rectangle, so ink that ran past its right edge would
  // show up in the comparison.
  BitmapPtr with_dots = make_bitmap(wr + 20, height, 0xFFFFFFFF);
  // Flag 0x80 asks for the ellipsis. The line is as high as the rectangle, so the returned bottom
  // edge equals the height.
  EXPECT_EQ(height, QX_DrawSinglelineText(env.get(), with_dots.get(), text.data(),
                                          static_cast<int32_t>(text.size()), &r, 0x80, nullptr));
  BitmapPtr expected = make_bitmap(wr + 20, height, 0xFFFFFFFF);
  draw_line_at(env.get(), expected.get(), shown, 0, 0, r);
  EXPECT_TRUE(texttest::same_pixels(expected.get(), with_dots.get()));

  // Without it: cut after the character that reaches the width, clipped at the rectangle.
  BitmapPtr cut = make_bitmap(wr + 20, height, 0xFFFFFFFF);
  QX_DrawSinglelineText(env.get(), cut.get(), text.data(), static_cast<int32_t>(text.size()), &r, 0,
                        nullptr);
  BitmapPtr expected_cut = make_bitmap(wr + 20, height, 0xFFFFFFFF);
  // The whole text is drawn and the clip cuts the last character, which is the picture expected
  // without the flag.
  draw_line_at(env.get(), expected_cut.get(), std::vector<uint16_t>(text.begin(), text.end()), 0, 0,
               r);
  EXPECT_TRUE(texttest::same_pixels(expected_cut.get(), cut.get()));
  EXPECT_LE(texttest::ink_box(cut.get(), 0xFFFFFFFF).right, wr);
  EXPECT_FALSE(texttest::same_pixels(cut.get(), with_dots.get()));
}

// The bitmap has room for all four lines while the rectangle has not, so a line drawn beyond the
// rectangle would be seen.
TEST_F(TextEngineTest, MultiLineTextTallerThanTheRectangle) {
  EnvPtr env = make_env(16);
  const std::vector<uint16_t> text = ucs2("aaaa\nbbbb\ncccc\ndddd");
  const int32_t h = prepared_font(env.get())->metrics.height;
  const rect r = {0, 0, 120, 2 * h + h / 2};  // two lines and half of a third
  const std::vector<uint16_t> first = ucs2("aaaa");
  const int32_t dot = measure(env.get(), ucs2("."), -1, true).size.width;
  const std::vector<uint16_t> bbbb = ucs2("bbbb");
  Measured second_line = measure(env.get(), bbbb, -1, true);
  // Four letters and three dots.
  std::vector<uint16_t> second(7);
  int32_t count = 0;
  // "bbbb" fits into 120 pixels by itself. The dots mark the lines that follow it, so the forced
  // form is needed and appends them.
  ForceDoEllipsis(bbbb.data(), 4, 120, second_line.advances.data(), dot, second.data(), &count,
                  nullptr);
  second.resize(static_cast<size_t>(count));
  EXPECT_EQ(ucs2("bbbb..."), second);

  // With an ellipsis flag the last line that fits ends with dots and nothing follows.
  BitmapPtr b = make_bitmap(120, 4 * h, 0xFFFFFFFF);
  // 0x84 combines the ellipsis with top alignment. The half line left at the bottom stays empty in
  // this mode.
  EXPECT_EQ(0, QX_DrawMultilineText(env.get(), b.get(), text.data(),
                                    static_cast<int32_t>(text.size()), &r, 0x84, nullptr));
  BitmapPtr expected = make_bitmap(120, 4 * h, 0xFFFFFFFF);
  draw_line_at(env.get(), expected.get(), first, 0, 0, {0, 0, 120, h});
  draw_line_at(env.get(), expected.get(), second, 0, h, {0, h, 120, 2 * h});
  EXPECT_TRUE(texttest::same_pixels(expected.get(), b.get()));

  // Without one, the line that reaches the bottom is drawn clipped there and is the last.
  BitmapPtr clipped = make_bitmap(120, 4 * h, 0xFFFFFFFF);
  QX_DrawMultilineText(env.get(), clipped.get(), text.data(), static_cast<int32_t>(text.size()), &r,
                       0x04, nullptr);
  BitmapPtr expected_clipped = make_bitmap(120, 4 * h, 0xFFFFFFFF);
  draw_line_at(env.get(), expected_clipped.get(), first, 0, 0, {0, 0, 120, h});
  draw_line_at(env.get(), expected_clipped.get(), ucs2("bbbb"), 0, h, {0, h, 120, 2 * h});
  // The third line starts inside the rectangle and is cut at its bottom edge, so half of it is
  // visible; the fourth is not drawn.
  draw_line_at(env.get(), expected_clipped.get(), ucs2("cccc"), 0, 2 * h,
               {0, 2 * h, 120, r.bottom});
  EXPECT_TRUE(texttest::same_pixels(expected_clipped.get(), clipped.get()));
  EXPECT_LE(texttest::ink_box(clipped.get(), 0xFFFFFFFF).bottom, r.bottom);
}

// The block of lines is placed vertically as a whole, and each line is then placed horizontally by
// its own width.
TEST_F(TextEngineTest, MultiLinePlacement) {
  EnvPtr env = make_env(16);
  const int32_t h = prepared_font(env.get())->metrics.height;
  const std::vector<uint16_t> text = ucs2("ab\nabcd");
  const int32_t w_ab = texttest::line_size(env.get(), "ab").width;
  const int32_t w_abcd = texttest::line_size(env.get(), "abcd").width;
  // Two lines in a rectangle four lines high leave 2h free: centring starts the block at h, bottom
  // alignment at 2h and top alignment at 0.
  const rect r = {0, 0, 100, 4 * h};
  struct Case {
    int32_t flags;
    int32_t top;
    int32_t x_ab;
    int32_t x_abcd;
  };
  const Case cases[] = {
      {0x00, h, 0, 0},                                  // centred vertically
      {0x0C, 0, 0, 0},                                  // top wins over bottom on several lines
      {0x0A, 2 * h, 100 - w_ab, 100 - w_abcd},          // bottom, right
      {0x05, 0, (100 - w_ab) / 2, (100 - w_abcd) / 2},  // top, centred
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    BitmapPtr b = make_bitmap(100, 4 * h, 0xFFFFFFFF);
    QX_DrawMultilineText(env.get(), b.get(), text.data(), static_cast<int32_t>(text.size()), &r,
                         c.flags, nullptr);
    BitmapPtr expected = make_bitmap(100, 4 * h, 0xFFFFFFFF);
    // Each line is clipped to its own band over the full width of the rectangle.
    draw_line_at(env.get(), expected.get(), ucs2("ab"), c.x_ab, c.top, {0, c.top, 100, c.top + h});
    draw_line_at(env.get(), expected.get(), ucs2("abcd"), c.x_abcd, c.top + h,
                 {0, c.top + h, 100, c.top + 2 * h});
    EXPECT_TRUE(texttest::same_pixels(expected.get(), b.get()));
  }
}

// White on black makes the blending readable from the pixels. Products are divided by 256 and not
// by 255, so even full coverage falls short of pure white.
TEST_F(TextEngineTest, GlyphCoverageBlendsByTwoHundredFiftySix) {
  EnvPtr env = make_env(40, true, "", 0xFFFFFFFF);
  const std::vector<uint16_t> text = ucs2("I");
  BitmapPtr b = make_bitmap(60, 60, 0xFF000000);
  const rect r = {0, 0, 60, 60};
  QX_DrawSinglelineText(env.get(), b.get(), text.data(), 1, &r, 0, nullptr);
  uint32_t brightest = 0;
  int32_t touched = 0;
  for (int32_t y = 0; y < 60; ++y) {
    for (int32_t x = 0; x < 60; ++x) {
      const uint32_t p = get_bitmap_pixel_color(b.get(), x, y);
      // Pixels without coverage are skipped. A touched one ends with alpha 254 whatever its
      // coverage, since the two weights add up to 255: for v = 100 the sum is 255 x 100 + 255 x
      // 155 = 65025, and divided by 256 that is 254.
      if (p == 0xFF000000) continue;
      ++touched;
      // v = 255 x 255 / 256 = 254 at full coverage: colour 253, alpha (255 x 254 + 255) / 256.
      EXPECT_EQ(0xFEu, p >> 24) << x << "," << y;
      brightest = std::max(brightest, p & 0xFF);
    }
  }
  // Shows that the letter was drawn at all; without ink the loop would have checked nothing.
  EXPECT_GT(touched, 20);
  // A bold stroke at this size has fully covered pixels, so the maximum is exactly the 253 worked
  // out above.
  EXPECT_EQ(253u, brightest);
}

TEST_F(TextEngineTest, BackgroundModeFillsTheTextBox) {
  // Spaces draw no ink, so the box holds only the background.
  EnvPtr env = make_env(16, false, "", 0xFF000000, 0x80FF0000, 1);
  const std::vector<uint16_t> text = ucs2("  ");
  const eui_size size = texttest::line_size(env.get(), "  ");
  BitmapPtr b = make_bitmap(100, 40, 0xFFFFFFFF);
  const rect r = {0, 0, 100, 40};
  // Top alignment puts the text box at (0, 0), so its corners can be addressed by the measured
  // size.
  QX_DrawSinglelineText(env.get(), b.get(), text.data(), 2, &r, 0x04, nullptr);
  // Each byte: colour x 128 / 256 + 255 x 127 / 256, the alpha byte with 128 as its colour.
  EXPECT_EQ(0xBEFD7E7Eu, get_bitmap_pixel_color(b.get(), 0, 0));
  // Each product is cut to a whole number before the sum: red is 127 + 126 = 253 (FD), green and
  // blue are 0 + 126 (7E), and alpha is 64 + 126 = 190 (BE). The point is the last pixel inside
  // the box; the next two checks look just past its right and bottom edges.
  EXPECT_EQ(0xBEFD7E7Eu, get_bitmap_pixel_color(b.get(), size.width - 1, size.height - 1));
  EXPECT_EQ(0xFFFFFFFFu, get_bitmap_pixel_color(b.get(), size.width, 0));
  EXPECT_EQ(0xFFFFFFFFu, get_bitmap_pixel_color(b.get(), 0, size.height));

  QX_SetBknColor(env.get(), 0xFF336699);
  QX_DrawSinglelineText(env.get(), b.get(), text.data(), 2, &r, 0x04, nullptr);
  // An opaque background replaces what was there exactly, with no loss from the division by 256,
  // although the box had been painted before.
  EXPECT_EQ(0xFF336699u, get_bitmap_pixel_color(b.get(), 0, 0));
}

TEST_F(TextEngineTest, DrawingOutsideTheBitmapOrWithoutText) {
  EnvPtr env = make_env(16);
  const std::vector<uint16_t> text = ucs2("abc");
  BitmapPtr b = make_bitmap(50, 20, 0xFFFFFFFF);
  // The bitmap is 50 pixels wide, so this rectangle begins beyond its right edge. Having nothing
  // visible to draw is reported as success.
  const rect outside = {60, 0, 100, 20};
  ITextPainter *painter = FreeTypeTextPainter_New();
  ASSERT_NE(nullptr, painter);
  // The painter draws with the environment it was given, so this has to come before the first
  // drawing call.
  painter->ops->SetTextEnv(painter, env.get());
  EXPECT_EQ(1, FreeTypeTextPainter_DrawSinglelineText(painter, b.get(), text.data(), 3, &outside, 0,
                                                      nullptr));
  EXPECT_EQ(1, FreeTypeTextPainter_DrawMultilineText(painter, b.get(), text.data(), 3, &outside, 0,
                                                     nullptr));
  const rect inside = {0, 0, 50, 20};
  // A text of no characters gives 0, unlike a text that merely lies outside the bitmap.
  EXPECT_EQ(0, FreeTypeTextPainter_DrawSinglelineText(painter, b.get(), text.data(), 0, &inside, 0,
                                                      nullptr));
  // Releases the painter; the environment still belongs to the test and is used again below.
  ITextPainter_Delete(painter);
  EXPECT_EQ(0, QX_DrawSinglelineText(nullptr, b.get(), text.data(), 3, &inside, 0, nullptr));
  // A hint's clip rectangle keeps the drawing inside it.
  QXGraphicHint hint = {1, {0, 0, 10, 20}};
  // The hint narrows the rectangle from 50 to 10 pixels. The ink box's right edge is exclusive, so
  // 10 means that column 9 is the last one that may hold ink.
  QX_DrawSinglelineText(env.get(), b.get(), text.data(), 3, &inside, 0, &hint);
  EXPECT_LE(texttest::ink_box(b.get(), 0xFFFFFFFF).right, 10);
}

}  // namespace
