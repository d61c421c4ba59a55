// The text API in points, logical fonts and fonts, UTF-8 input, and text drawn on canvases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canvas/canvas.h"
#include "eui/eui_module.h"
#include "graphic/graphic_draw.h"
#include "graphic/qx7_text/qx_graphic.h"
#include "graphic/qx7_text/qx_wstring.h"
#include "text_test_support.h"

namespace {

using texttest::BitmapPtr;
using texttest::EnvPtr;
using texttest::make_bitmap;
using texttest::make_env;
using texttest::ucs2;

// Lets a unique_ptr own a canvas and release it through destroy_canvas instead of delete. Where a
// test declares a clip after the canvas it was cut from, the clip is destroyed first, because
// locals go in reverse order of declaration.
struct TextCanvasDeleter {
  void operator()(canvas *c) const { destroy_canvas(c); }
};
using TextCanvasPtr = std::unique_ptr<canvas, TextCanvasDeleter>;

// The canvas is filled before it is returned, so a test can later treat a pixel that differs from
// color as drawn.
TextCanvasPtr make_text_canvas(int32_t width, int32_t height, uint32_t color) {
  eui_size size = {width, height};
  TextCanvasPtr c(create_custom_canvas(&size, 32, 3));
  graphic_fill_bitmap(c->bmp, color, nullptr);
  return c;
}

// Counts bytes, not characters, because the text API takes its lengths in bytes: "确定 OK" is 3 + 3
// + 1 + 2 = 9.
int32_t length_of(const char *text) {
  return static_cast<int32_t>(std::strlen(text));
}

class TextApiTest : public texttest::TextEngineSuite {};

// The API divides the pixel extent by the display scale and rounds up, so that a box of the
// reported size has room for the text. At scale 2, 31 pixels become 16 points and 17 pixels become
// 9; rounding down would give 15 and 8 and clip a pixel.
TEST_F(TextApiTest, ExtentInPointsRoundsUp) {
  EnvPtr env = make_env(13);
  // "Next" at 13 pixels measures 31 x 17 pixels over the system faces.
  ASSERT_EQ(31, texttest::line_size(env.get(), "Next").width);
  ASSERT_EQ(17, texttest::line_size(env.get(), "Next").height);
  // The scale is state of the module, not of the environment, so the same environment is measured
  // under both scales without being made again.
  set_module_display_scale(2, 2);
  eui_size size;
  ASSERT_EQ(0, get_single_line_text_extent(env.get(), "Next", 4, &size));
  EXPECT_EQ(16, size.width);
  EXPECT_EQ(9, size.height);
  set_module_display_scale(1, 1);
  ASSERT_EQ(0, get_single_line_text_extent(env.get(), "Next", 4, &size));
  EXPECT_EQ(31, size.width);

  // Unusable input is reported with 1: a length of zero, a null text, a null result and a
  // continuation byte with no lead byte before it.
  EXPECT_EQ(1, get_single_line_text_extent(env.get(), "Next", 0, &size));
  EXPECT_EQ(1, get_single_line_text_extent(env.get(), nullptr, 4, &size));
  EXPECT_EQ(1, get_single_line_text_extent(env.get(), "Next", 4, nullptr));
  EXPECT_EQ(1, get_single_line_text_extent(env.get(), "\x80xt", 3, &size));  // not UTF-8
}

// Here size works in both directions: its width on entry is the wrap limit in points, and on
// return it holds the measured extent, also in points.
TEST_F(TextApiTest, MultiLineExtent) {
  EnvPtr env = make_env(13);
  // The width of the longer line in pixels. The widest line decides the width of the whole text,
  // so "aa" after the break does not count.
  const int32_t a = texttest::line_size(env.get(), "aaaa").width;
  set_module_display_scale(2, 2);
  eui_size size = {0, 0};  // 0: wrap at 300 pixels
  ASSERT_EQ(0, get_multi_line_text_extent(env.get(), "aaaa\naa", 7, &size));
  EXPECT_EQ((a + 1) / 2, size.width);
  // The 34 pixels of height become 17 points at scale 2.
  EXPECT_EQ(17, size.height);  // two lines of 17 pixels
  // A wrap width in points: 'aaaa' breaks into two lines of two.
  const int32_t two = texttest::line_size(env.get(), "aa").width;
  // The first call overwrote size, so the limit has to be set again. It is rounded up because the
  // limit is scaled back to pixels: if "aa" took 15 pixels, 8 points would give 16 and hold it,
  // while 7 would give 14 and break after one letter.
  size = {(two + 1) / 2, 0};
  ASSERT_EQ(0, get_multi_line_text_extent(env.get(), "aaaa", 4, &size));
  EXPECT_EQ(17, size.height);
}

// One call measures the first line, hands back a pointer to what follows and says how many bytes
// of line break it passed. The result alone does not tell whether text remains: "abc" and "\nabc"
// both give 1, yet only the second has a rest. A caller must look at the rest pointer.
TEST_F(TextApiTest, FittingOneLineAtATime) {
  EnvPtr env = make_env(13);
  // The trailing space is part of the width, so "aaaa " fits exactly and the wrapped rest starts
  // at byte 5, on the first 'b'.
  const int32_t first_width = texttest::line_size(env.get(), "aaaa ").width;
  struct Case {
    const char *name;
    const char *text;
    int32_t limit_width;
    int32_t result;
    int32_t rest;  // byte offset of the rest, -1 for none
    // Bytes taken by the line break: 2 for CR LF, 1 for LF, and 0 where the line was wrapped or
    // the text ended.
    int32_t newline;
  };
  // A break at the very end still leaves a rest: for "abc\n" it is offset 4, which points at the
  // terminator and not to null. In the emoji case the offset counts bytes, 1 + 4 + 1 + 1 = 7,
  // although the line before the LF has three characters.
  const Case cases[] = {
      {"CR LF ends the first line", "abc\r\ndef", 1000, 0, 5, 2},
      {"LF ends the first line", "abc\ndef", 1000, 0, 4, 1},
      {"a text that fits", "abc", 1000, 1, -1, 0},
      {"a text that starts with LF", "\nabc", 1000, 1, 1, 1},
      {"a text that starts with CR LF", "\r\nabc", 1000, 1, 2, 2},
      {"a line wrapped at the width", "aaaa bbbb", first_width, 0, 5, 0},
      // The emoji is one character of four bytes: three characters are 6 bytes.
      {"a character beyond 16 bits",
       "a\xF0\x9F\x98\x80"
       "b\nc",
       1000, 0, 7, 1},
      {"a text ending in its line break", "abc\n", 1000, 0, 4, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    eui_size limits = {c.limit_width, 0};
    // The outputs start with values that none of the cases expects, so a call that left one
    // unwritten would fail the checks below. This matters most for rest, which has to be set to
    // null when nothing follows.
    eui_size size = {-1, -1};
    const char *rest = "unset";
    int32_t newline = -1;
    EXPECT_EQ(c.result, get_single_line_text_extent_ex(env.get(), c.text, length_of(c.text),
                                                       &limits, &rest, &size, &newline));
    if (c.rest < 0) {
      EXPECT_EQ(nullptr, rest);
    } else {
      // Pointers are compared, not strings: the rest lies inside the caller's own text and is
      // usable only as long as that text is.
      EXPECT_EQ(c.text + c.rest, rest);
    }
    EXPECT_EQ(c.newline, newline);
    // The height is that of one line in each case, even when the text begins with its line break
    // and the first line is empty.
    EXPECT_EQ(17, size.height);
  }
}

// Shows the loop a caller writes around the call: measure from the current position, take the text
// up to the rest, go on from there and stop when the rest is null.
TEST_F(TextApiTest, LayingOutATextLineByLine) {
  EnvPtr env = make_env(13);
  // Plain ASCII, so a byte is a character and the checks below may take the first byte of the next
  // line as a whole character.
  const std::string text = "one two three four five six seven";
  const int32_t limit = texttest::line_size(env.get(), "one two ").width;
  std::vector<std::string> lines;
  const char *at = text.c_str();
  // The count limit ends the loop if the position ever stops advancing; the check for four lines
  // then fails instead of the test hanging.
  while (at != nullptr && lines.size() < 20) {
    // The length is what remains from the current position to the end, so it has to be worked out
    // again for each line.
    const int32_t length = static_cast<int32_t>(text.c_str() + text.size() - at);
    const char *rest = nullptr;
    eui_size limits = {limit, 0};
    eui_size size;
    // The byte count of the line break is optional and passed as null. The return value is not
    // needed either, since rest decides whether to go on.
    get_single_line_text_extent_ex(env.get(), at, length, &limits, &rest, &size, nullptr);
    lines.push_back(rest != nullptr ? std::string(at, rest) : std::string(at));
    at = rest;
  }
  // Lines break at any character: each is as long as fits, and together they are the text.
  ASSERT_EQ(4u, lines.size());
  std::string joined;
  // Two comparisons pin each break: the line itself is within the limit, and the line plus the
  // next character is over it. The last line has no next character, so it is held to the first
  // comparison alone.
  for (size_t i = 0; i < lines.size(); ++i) {
    joined += lines[i];
    EXPECT_LE(texttest::line_size(env.get(), lines[i].c_str()).width, limit) << lines[i];
    if (i + 1 < lines.size()) {
      const std::string longer = lines[i] + lines[i + 1][0];
      EXPECT_GT(texttest::line_size(env.get(), longer.c_str()).width, limit) << longer;
    }
  }
  EXPECT_EQ(text, joined);
  EXPECT_EQ("one two ", lines[0]);
}

// UCS-2 has no unit for a character above U+FFFF. Such a character becomes the single unit U+FFFD
// and not a surrogate pair, so one character stays one unit and the characters after it keep their
// place.
TEST_F(TextApiTest, TextBeyondSixteenBitsIsReplacedNotDropped) {
  struct Case {
    const char *text;
    std::vector<uint16_t> units;
  };
  // The three bytes E6 8F 90 show ordinary decoding: 0x6000 + 0x3C0 + 0x10 = 0x63D0. A four-byte
  // sequence cut off at the end of the text still yields one U+FFFD.
  const Case cases[] = {
      {"a\xF0\x9F\x98\x80"
       "b",
       {'a', 0xFFFD, 'b'}},
      {"a\xF0\x9F", {'a', 0xFFFD}},  // cut off at the end
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81", {0xFFFD, 0xFFFD}},
      {"\xE6\x8F\x90"
       "x",
       {0x63D0, 'x'}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.units, ucs2(c.text));
  }
  int32_t count = 0;
  // Malformed input is an error and is not replaced: a stray continuation byte and a three-byte
  // sequence cut short both return -1. This differs from the truncated four-byte sequence above.
  // The destination may be null, as here.
  EXPECT_EQ(-1, text_utf8_to_ucs2("a\x80", 2, nullptr, &count));
  EXPECT_EQ(-1, text_utf8_to_ucs2("\xE6\x8F", 2, nullptr, &count));

  EnvPtr env = make_env(13);
  eui_size with_emoji;
  ASSERT_EQ(0, get_single_line_text_extent(env.get(),
                                           "a\xF0\x9F\x98\x80"
                                           "b",
                                           6, &with_emoji));
  // The comparison is not strict because a character that no face can draw has no advance; with
  // such faces the replacement would add nothing to the width of "ab".
  EXPECT_GE(with_emoji.width, texttest::line_size(env.get(), "ab").width);
  BitmapPtr b = make_bitmap(100, 30, 0xFFFFFFFF);
  const rect r = {0, 0, 100, 30};
  EXPECT_EQ(0, draw_text_single_line(b.get(), env.get(),
                                     "a\xF0\x9F\x98\x80"
                                     "b",
                                     6, &r));
  const rect ink = texttest::ink_box(b.get(), 0xFFFFFFFF);
  EXPECT_FALSE(is_rect_empty(&ink));
  // Drawing reports 1 for malformed UTF-8, for a length of zero and for a missing bitmap.
  EXPECT_EQ(1, draw_text_single_line(b.get(), env.get(), "a\x80", 2, &r));
  EXPECT_EQ(1, draw_text_multi_line(b.get(), env.get(), "abc", 0, &r));
  EXPECT_EQ(1, draw_text_multi_line(nullptr, env.get(), "abc", 3, &r));
}

// Fonts and environments are counted references. A clone is the same object with one more
// reference, so each create or clone needs its own destroy.
TEST_F(TextApiTest, EnvironmentsAndFontReferences) {
  logfont *lf = create_logfont(14, 0, "");
  font *f = create_font(lf);
  // The font does not need the logical font once it has been made; f is used throughout the rest
  // of the test.
  destroy_logfont(lf);
  ASSERT_NE(nullptr, f);
  textenv *env = create_textenv(f, 0xFF112233, 0xFF445566, 0, 1);
  ASSERT_NE(nullptr, env);
  // One reference belongs to the test and one to the environment.
  EXPECT_EQ(2, f->ref_count);
  // The alignment argument 1 comes back as 0x81, and 2 comes back as 0x82 further down: creation
  // adds bit 0x80 to what the caller gave.
  EXPECT_EQ(0x81, QX_GetTextAlignment(env));
  EXPECT_EQ(0xFF112233u, env->text_color);
  EXPECT_EQ(0xFF445566u, env->bk_color);
  EXPECT_EQ(0, env->bk_mode);

  EXPECT_EQ(env, clone_textenv(env));
  // Of the two references this releases one, so the environment can still measure. The font count
  // stays at 2, because cloning an environment takes no further reference to its font.
  EXPECT_EQ(0, destroy_textenv(env));
  eui_size size;
  EXPECT_EQ(0, get_single_line_text_extent(env, "abc", 3, &size)) << "still usable";
  EXPECT_EQ(2, f->ref_count);
  // The last reference goes here, and the environment gives its font reference back. env must not
  // be used after this line.
  EXPECT_EQ(0, destroy_textenv(env));
  EXPECT_EQ(1, f->ref_count) << "the environment released its font";
  EXPECT_EQ(f, clone_font(f));
  EXPECT_EQ(2, f->ref_count);
  // Two destroys match the two references, from create_font and clone_font; f is not read again
  // afterwards.
  EXPECT_EQ(0, destroy_font(f));
  EXPECT_EQ(0, destroy_font(f));
  EXPECT_EQ(0, destroy_textenv(nullptr));

  // Without a font of its own the environment takes the engine's default font.
  textenv *plain = create_textenv(nullptr, 0xFF000000, 0xFFFFFFFF, 1, 2);
  EXPECT_EQ(QX_GetDefaultFont(), plain->fnt);
  EXPECT_EQ(0x82, QX_GetTextAlignment(plain));
  EXPECT_EQ(0, get_textenv_linespace(plain));
  set_textenv_linespace(plain, 4);
  EXPECT_EQ(4, get_textenv_linespace(plain));
  EXPECT_EQ(0, get_textenv_linespace(nullptr));
  EXPECT_EQ(1, QX_ReleaseFont(QX_GetDefaultFont())) << "the default font is not counted";
  destroy_textenv(plain);
}

// A logical font is a plain description from which fonts are made. It keeps the face name both as
// 16-bit units and as the bytes it was given.
TEST_F(TextApiTest, LogicalFonts) {
  logfont *regular = create_logfont(16, 0, "song");
  logfont *bold = create_logfont(16, 5, "\xCB\xCE\xCC\xE5");  // the GBK name of SimSun
  ASSERT_NE(nullptr, regular);
  ASSERT_NE(nullptr, bold);
  // Style 0 gives the weight 400 and style 5 gives 700.
  EXPECT_EQ(400, regular->weight);
  EXPECT_EQ(700, bold->weight);
  // The vector from ucs2 carries no terminator, so the four units are compared first and the
  // terminating zero is checked on its own.
  EXPECT_EQ(ucs2("song"), std::vector<uint16_t>(regular->face_name, regular->face_name + 4));
  EXPECT_EQ(0, regular->face_name[4]);
  EXPECT_STREQ("song", regular->face_name_bytes);
  // The name is read as GBK, two bytes for each character here: CB CE becomes U+5B8B and CC E5
  // becomes U+4F53.
  EXPECT_EQ(0x5B8B, bold->face_name[0]);
  EXPECT_EQ(0x4F53, bold->face_name[1]);
  EXPECT_EQ(1, regular->engine_words[0]);
  EXPECT_EQ(16, get_logfont_width(regular));
  EXPECT_EQ(-1, get_logfont_width(nullptr));

  logfont *copy = clone_logfont(bold);
  ASSERT_NE(nullptr, copy);
  // The whole structure is compared, so the clone must also match in the unused ends of its name
  // buffers.
  EXPECT_EQ(0, std::memcmp(copy, bold, sizeof(logfont)));
  EXPECT_EQ(nullptr, clone_logfont(nullptr));
  EXPECT_EQ(nullptr, create_font(nullptr));
  // A name of 32 bytes is refused and not shortened; 31 bytes is the longest that is accepted.
  EXPECT_EQ(nullptr, create_logfont(16, 0, "a-face-name-of-thirty-two-bytes!"));
  logfont *longest = create_logfont(16, 0, "a-face-name-of-thirty-one-bytes");
  EXPECT_NE(nullptr, longest);
  EXPECT_EQ(nullptr, create_logfont(16, 0, "\xA2\xAB")) << "a GBK code without a character";
  // The clone is an allocation of its own and is destroyed separately from bold.
  for (logfont *lf : {regular, bold, copy, longest}) EXPECT_EQ(0, destroy_logfont(lf));
}

// These helpers work on 16-bit units, whereas wchar_t has 32 bits on Linux, so the C library's
// wide functions cannot stand in for them. Each vector ends with an explicit zero because the
// helpers look for one.
TEST_F(TextApiTest, WideStrings) {
  const std::vector<uint16_t> minus12 = {'-', '1', '2', 0};
  EXPECT_EQ(-12, qv_wtoi(minus12.data()));
  EXPECT_EQ(0, qv_wtoi(nullptr));
  const std::vector<uint16_t> abc = {'a', 'b', 'c', 0};
  const std::vector<uint16_t> abd = {'a', 'b', 'd', 0};
  const std::vector<uint16_t> empty = {0};
  // The strings first differ in their third unit. Counts of 0 and 2 stop before it and give 0; a
  // count of 3 reaches it and gives the difference of the two units.
  EXPECT_EQ(0, qv_wcsncmp(abc.data(), abd.data(), 0));
  EXPECT_EQ(0, qv_wcsncmp(abc.data(), abd.data(), 2));
  EXPECT_EQ('c' - 'd', qv_wcsncmp(abc.data(), abd.data(), 3));
  EXPECT_EQ(1, qv_wcsncmp(nullptr, abd.data(), 3));
  EXPECT_EQ(-1, qv_wcscmp(abc.data(), abd.data()));
  EXPECT_EQ(0, qv_wcscmp(abc.data(), abc.data()));
  EXPECT_EQ(1, qv_wcscmp(nullptr, abc.data()));
  const std::vector<uint16_t> bc = {'b', 'c', 0};
  // The result points into the searched string, here one unit in. An empty needle matches at the
  // very start.
  EXPECT_EQ(abc.data() + 1, qv_wcsstr(abc.data(), bc.data()));
  EXPECT_EQ(nullptr, qv_wcsstr(abc.data(), abd.data()));
  EXPECT_EQ(abc.data(), qv_wcsstr(abc.data(), empty.data()));
  EXPECT_EQ(3, qv_wcslen(abc.data()));
  // The filler shows how far the copy writes: three letters, then zeros up to the count of 5,
  // while the sixth unit keeps 0xEEEE.
  std::vector<uint16_t> padded(6, 0xEEEE);
  qv_wcsncpy(padded.data(), abc.data(), 5);
  EXPECT_EQ((std::vector<uint16_t>{'a', 'b', 'c', 0, 0, 0xEEEE}), padded);
}

// The rectangle passes from points to pixels and then through the clip's origin: 10 to 60 points
// become 20 to 120 pixels, and the origin of 6 moves them to 14 to 114. Vertically 10 to 30 points
// become 20 to 60, with no shift.
TEST_F(TextApiTest, CanvasTextLandsWhereTheFillWould) {
  set_module_display_scale(2, 2);
  EnvPtr env = make_env(16, false, "", 0xFF000000, 0xFFFFFFFF, 0, 0x01);
  const char *text = "确定 OK";
  const rect points = {10, 10, 60, 30};
  for (bool multi : {false, true}) {
    SCOPED_TRACE(multi);
    // Through a clip with origin (6, 0), as a widget canvas.
    TextCanvasPtr screen = make_text_canvas(200, 80, 0xFFFFFFFF);
    // The cut starts six pixels left of the screen, where there are no pixels to share. The clip
    // keeps those six as its x origin, so that positions inside the widget still count from its
    // own left edge.
    rect cut = {-6, 0, 194, 80};
    TextCanvasPtr clip(clip_canvas(screen.get(), &cut, 0));
    ASSERT_EQ(6, clip->x_origin);
    // The single-line and multi-line functions have the same parameters, so one choice covers both
    // with the same rectangle and the same checks.
    EXPECT_EQ(0, (multi ? draw_multi_line_text : draw_single_line_text)(
                     clip.get(), env.get(), text, length_of(text), &points, 0));
    // Directly into the pixels fill_canvas would fill: x 14 to 113, y 20 to 59.
    BitmapPtr expected = make_bitmap(200, 80, 0xFFFFFFFF);
    const rect pixels = {14, 20, 114, 60};
    EXPECT_EQ(0, (multi ? graphic_draw_multi_line_text : graphic_draw_single_line_text)(
                     expected.get(), env.get(), text, length_of(text), &pixels, 1));
    // The text was drawn into the clip but is looked for in the screen's bitmap, since both
    // canvases work on the same pixels.
    EXPECT_TRUE(texttest::same_pixels(expected.get(), screen->bmp));
    // Equal pictures could still both be in the wrong place, so the ink is also held to the
    // expected columns.
    const rect ink = texttest::ink_box(screen->bmp, 0xFFFFFFFF);
    EXPECT_GE(ink.left, 14);
    EXPECT_LE(ink.right, 114);
  }
  TextCanvasPtr c = make_text_canvas(50, 50, 0xFFFFFFFF);
  EXPECT_EQ(1, draw_single_line_text(c.get(), env.get(), text, 0, &points, 0));
  EXPECT_EQ(1, draw_multi_line_text(nullptr, env.get(), text, length_of(text), &points, 0));
  // A canvas with this flag refuses text with 1. It is set last because the canvas keeps it.
  c->flags = CANVAS_FLAG_BLEND_SOURCE;
  EXPECT_EQ(1, draw_single_line_text(c.get(), env.get(), text, length_of(text), &points, 0));
}

// A widget's paint, headless: the widget canvas is a clip of the screen canvas at display scale
// 2; it is filled and the caption drawn in the resource font "16_white_center_bold" (bold 16
// pixels, opaque white, centred, with ellipsis), made as the resource manager makes it.
TEST_F(TextApiTest, SixteenWhiteCenterBoldCaptionIsCentredInTheWidget) {
  set_module_display_scale(2, 2);
  logfont *lf = create_logfont(16, 1, "");
  // The OR adds full alpha to colours given without one: white becomes 0xFFFFFFFF and black
  // 0xFF000000. Background mode 0 leaves the button's fill visible behind the letters.
  EnvPtr env(create_textenv_ex(lf, 0xFFFFFF | 0xFF000000u, 0x000000 | 0xFF000000u, 0, 1));
  destroy_logfont(lf);
  ASSERT_EQ(0x81, QX_GetTextAlignment(env.get()));

  // The two fills differ from each other, so that a spill is visible, and their channels stay far
  // below the 200 that counts as white further down.
  constexpr uint32_t kScreen = 0xFF203040;
  constexpr uint32_t kButton = 0xFF404040;
  TextCanvasPtr screen = make_text_canvas(400, 200, kScreen);
  const rect client_points = {20, 10, 180, 60};
  rect client_pixels = client_points;
  // In pixels the widget covers x 40 to 360 and y 20 to 120, which is where the numbers in the
  // checks below come from.
  scale_rect(&client_pixels, 2, 2);
  TextCanvasPtr widget(clip_canvas(screen.get(), &client_pixels, 0));
  ASSERT_NE(nullptr, widget->bmp);
  ASSERT_EQ(0, fill_canvas(widget.get(), kButton, nullptr));
  // The rectangle is in points and relative to the widget, not to the screen: 160 x 50 points are
  // the whole 320 x 100 pixels.
  const rect caption = {0, 0, 160, 50};
  ASSERT_EQ(0, draw_single_line_text(widget.get(), env.get(), "确定", 6, &caption, 0));

  // Where the text goes: its box centred in the widget's 320 x 100 pixels at (40, 20).
  const eui_size size = texttest::line_size(env.get(), "确定");
  const int32_t box_left = 40 + (320 - size.width) / 2;
  const int32_t box_top = 20 + (100 - size.height) / 2;
  // The box starts inside out, so the first drawn pixel sets all four edges. Right and bottom are
  // kept one past the last pixel, as in the other rectangles.
  rect ink = {400, 200, 0, 0};
  int32_t white = 0;
  for (int32_t y = 20; y < 120; ++y) {
    for (int32_t x = 40; x < 360; ++x) {
      const uint32_t p = get_bitmap_pixel_color(screen->bmp, x, y);
      // Antialiased edge pixels differ from the fill and so belong to the ink box, but they are
      // too dark to count as white.
      if (p == kButton) continue;
      ink = {std::min(ink.left, x), std::min(ink.top, y), std::max(ink.right, x + 1),
             std::max(ink.bottom, y + 1)};
      if ((p & 0xFF) >= 200 && ((p >> 8) & 0xFF) >= 200 && ((p >> 16) & 0xFF) >= 200) ++white;
    }
  }
  EXPECT_GT(white, 30) << "the strokes are white";
  EXPECT_GE(ink.left, box_left);
  // One pixel of overhang past the measured width is tolerated on the right.
  EXPECT_LE(ink.right, box_left + size.width + 1);
  EXPECT_GE(ink.top, box_top);
  EXPECT_LE(ink.bottom, box_top + size.height);
  // Centred: the ink's middle is within a couple of pixels of the widget's (200, 70).
  EXPECT_NEAR(200, (ink.left + ink.right) / 2, 2);
  EXPECT_NEAR(70, (ink.top + ink.bottom) / 2, 3);
  // Chosen pixels: the widget's corners keep the fill, the screen outside is untouched.
  EXPECT_EQ(kButton, get_bitmap_pixel_color(screen->bmp, 40, 20));
  // Right and bottom edges are exclusive, so (359, 119) is the last pixel of the widget, while
  // column 39 and row 120 are the first ones outside it.
  EXPECT_EQ(kButton, get_bitmap_pixel_color(screen->bmp, 359, 119));
  EXPECT_EQ(kScreen, get_bitmap_pixel_color(screen->bmp, 39, 70));
  EXPECT_EQ(kScreen, get_bitmap_pixel_color(screen->bmp, 200, 120));
}

}  // namespace

namespace {

// Adds the terminating zero that ucs2 leaves out and the face name functions need. A temporary
// result may be passed through data(), as it lives until the end of the full expression.
std::vector<uint16_t> terminated(const char *ascii) {
  std::vector<uint16_t> out = texttest::ucs2(ascii);
  out.push_back(0);
  return out;
}

// Not in the engine suite: this test starts and stops the engine itself.
TEST(FreeTypeServiceTest, FacesAndTheEngineAcrossAStopAndRestart) {
  // Before anything runs, a null service is refused with 1 and stopping the graphic library gives
  // -1.
  EXPECT_EQ(1, init_freetype_service(nullptr));
  EXPECT_EQ(-1, QX_UnInitGraphicLib()) << "not started";
  freetype_service *service = create_freetype_service();
  ASSERT_NE(nullptr, service);
  // Creating a service does not start it: the default face has no name until init_freetype_service
  // has run.
  EXPECT_EQ(nullptr, get_default_font_face());
  ASSERT_EQ(0, init_freetype_service(service));
  // Thirteen units are the twelve characters of the name and its terminator.
  EXPECT_EQ(terminated("wqy-microhei"),
            std::vector<uint16_t>(get_default_font_face(), get_default_font_face() + 13));
  EXPECT_EQ(1, is_font_installed(terminated("DejaVuSans").data()));
  EXPECT_EQ(1, is_font_installed(terminated("DejaVuSans-Bold").data()));
  EXPECT_STREQ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
               get_font_path_by_face(terminated("DejaVuSans").data()));
  EXPECT_EQ(0, is_font_installed(terminated("Helvetica").data()));
  EXPECT_EQ(nullptr, get_font_path_by_face(nullptr));
  EXPECT_EQ(0, QX_InitGraphicLib(nullptr)) << "already running";

  // An environment made in one run of the engine measures nothing while it is stopped and
  // measures again after a restart.
  texttest::EnvPtr env = texttest::make_env(15);
  // Kept to be compared with the width after the restart.
  eui_size first;
  ASSERT_EQ(0, get_single_line_text_extent(env.get(), "abc", 3, &first));
  EXPECT_EQ(0, uninit_freetype_service());
  eui_size size;
  EXPECT_EQ(1, get_single_line_text_extent(env.get(), "abc", 3, &size));
  // The service outlives the stop and so does its font map. Its size is taken before the restart,
  // because the second start goes through the same map again.
  const uint32_t faces = map_size(&service->font_map);
  ASSERT_EQ(0, init_freetype_service(service));
  ASSERT_EQ(0, get_single_line_text_extent(env.get(), "abc", 3, &size));
  EXPECT_EQ(first.width, size.width);
  EXPECT_EQ(faces, map_size(&service->font_map)) << "a second start adds no face twice";
  // The order matters here: the environment is released while the engine runs, then the engine
  // stops, and then the service is destroyed.
  env.reset();
  uninit_freetype_service();
  EXPECT_EQ(0, destroy_freetype_service(service));
  EXPECT_EQ(nullptr, get_default_font_face());
}

// The framework module brings the text engine up and down with it.
TEST(FreeTypeServiceTest, TheFrameworkModuleStartsAndStopsTheTextEngine) {
  eui_instance *instance = init_eui(nullptr, 0);
  ASSERT_NE(nullptr, instance);
  ASSERT_NE(nullptr, get_module_freetype_service());
  // The instance and the module getter share one service, so there is no second engine beside it.
  EXPECT_EQ(instance->freetype, get_module_freetype_service());
  EXPECT_EQ(1, is_font_installed(terminated("wqy-microhei").data()));
  texttest::EnvPtr env = texttest::make_env(13);
  eui_size size;
  ASSERT_EQ(0, get_single_line_text_extent(env.get(), "Next", 4, &size));
  EXPECT_EQ(31, size.width);
  // The environment is released before uninit_eui takes the text engine down.
  env.reset();
  uninit_eui(instance);
  EXPECT_EQ(nullptr, get_default_font_face());
  EXPECT_EQ(-1, QX_UnInitGraphicLib()) << "already stopped";
}

}  // namespace
