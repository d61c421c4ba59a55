// The ready-made widget kinds in a launched application: accessors, taps on checkboxes, images
// loaded from files the test writes (PNG, BMP, GIF and broken ones) seen in headless snapshots,
// and the text's marquee on the virtual clock.
#include "widget/simple_widgets.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "framework_fixture.h"
#include "graphic/bitmap/blend.h"
#include "graphic/text/textenv.h"
#include "temp_dir.h"
#include "widget/container.h"

namespace qvtest {
namespace {

// Builds small picture files in memory or on disk, loads them into widgets of a running headless
// application, and compares accessor results and snapshot pixels with the values expected. The
// fixture supplies the parent widget, a temporary directory and a pixel reader that turns window
// points into screen points. Input goes in as down and up at screen coordinates, and time moves
// only when a test calls run_for, so animation and marquee steps are exact. Settings that must
// affect a picture are made before it is loaded, and a snapshot is taken after each change that
// should be visible.
constexpr uint32_t kRed = 0xFFFF0000u;
constexpr uint32_t kGreen = 0xFF00FF00u;
constexpr uint32_t kBlue = 0xFF0000FFu;

// Equal but for the rounding of a source-alpha blend (a few steps a channel).
::testing::AssertionResult near(uint32_t actual, uint32_t expected) {
  // Compares the four 8-bit channels one by one, alpha included, so a large error in one cannot
  // hide behind the others. A difference of 3 passes and 4 fails: 0xFC against 0xFF is near, 0xFB
  // is not.
  for (int shift = 0; shift < 32; shift += 8) {
    int a = static_cast<int>((actual >> shift) & 0xFF);
    int e = static_cast<int>((expected >> shift) & 0xFF);
    if (a - e > 3 || e - a > 3)
      return ::testing::AssertionFailure() << std::hex << actual << " is not near " << expected;
  }
  return ::testing::AssertionSuccess();
}

void write_file(const std::string &path, const std::string &bytes) {
  // Binary mode keeps the bytes as given; a text stream may translate line ends on some platforms
  // and damage a picture.
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A width x height PNG of one opaque colour.
void write_png(const std::string &path, int32_t width, int32_t height, uint32_t colour) {
  png_image image;
  // The simplified libpng API needs its opaque pointer null before the first call, which the
  // zeroing provides.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels;
  for (int32_t i = 0; i < width * height; ++i) {
    // The colour is 0xAARRGGBB while PNG_FORMAT_RGBA wants bytes in the order red, green, blue,
    // alpha. For 0xFF00FF00 the bytes pushed are 00, FF, 00, FF; the alpha of the argument is not
    // used.
    pixels.push_back(static_cast<uint8_t>(colour >> 16));
    pixels.push_back(static_cast<uint8_t>(colour >> 8));
    pixels.push_back(static_cast<uint8_t>(colour));
    pixels.push_back(0xFF);
  }
  // A row stride of 0 tells libpng the rows are tightly packed. A failed assertion here returns
  // from this helper only, so the calling test goes on.
  ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr), 0);
}

// Output callback for giflib: UserData is the string handed to EGifOpen. It must return the number
// of bytes taken, since giflib treats a different count as a write error.
int append_bytes(GifFileType *file, const GifByteType *data, int length) {
  static_cast<std::string *>(file->UserData)
      ->append(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
  return length;
}

// A 4x4 GIF: a red frame for 100 ms, then a blue one; played once.
std::string two_frame_gif() {
  std::string out;
  int error = 0;
  GifFileType *file = EGifOpen(&out, append_bytes, &error);
  // Selects GIF89a, the version that defines the graphics control extension used for the delays
  // below.
  EGifSetGifVersion(file, true);
  GifColorType colours[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject *map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(file, 4, 4, 1, 0, map);
  // The map can go now because giflib made its own copy for the screen descriptor.
  GifFreeMapObject(map);
  for (uint8_t index : {0, 1}) {
    // The four bytes are flags, the delay as low and high byte in hundredths of a second, and the
    // transparent index. 10 hundredths is 100 ms; flags of 0 mean no transparency.
    uint8_t gce[4] = {0, 10, 0, 0};
    // The control extension applies to the image that follows it, so it has to be written before
    // the descriptor.
    EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    EGifPutImageDesc(file, 0, 0, 4, 4, false, nullptr);
    uint8_t line[4] = {index, index, index, index};
    for (int y = 0; y < 4; ++y) EGifPutLine(file, line, 4);
  }
  // Closing writes the GIF trailer through append_bytes, so the string is complete only after this
  // call.
  EGifCloseFile(file, &error);
  return out;
}

// A 4x4 GIF: a blue frame for 100 ms, then one whose left half is colour 0 (red) marked
// transparent and whose right half is blue. The player decodes the first frame when it is
// created; settings made on the widget before loading reach the frames after it.
std::string half_transparent_gif() {
  std::string out;
  int error = 0;
  GifFileType *file = EGifOpen(&out, append_bytes, &error);
  EGifSetGifVersion(file, true);
  GifColorType colours[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject *map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(file, 4, 4, 1, 0, map);
  GifFreeMapObject(map);
  for (int frame = 0; frame < 2; ++frame) {
    uint8_t gce[4] = {uint8_t(frame == 1 ? 1 : 0), 10, 0, 0};  // frame 2: transparent index 0
    EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    EGifPutImageDesc(file, 0, 0, 4, 4, false, nullptr);
    uint8_t left = frame == 0 ? 1 : 0;
    // Frame 0 gives the row 1, 1, 1, 1, all blue; frame 1 gives 0, 0, 1, 1, so only its left two
    // pixels use the transparent index.
    uint8_t line[4] = {left, left, 1, 1};
    for (int y = 0; y < 4; ++y) EGifPutLine(file, line, 4);
  }
  EGifCloseFile(file, &error);
  return out;
}

// A window at screen (0, 20); widgets go at window point (x, y), seen at screen (x, y + 20).
class SimpleWidgetsTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so without this check win_
    // could be dereferenced after a failed launch.
    if (HasFatalFailure()) return;
    parent_ = &win_->base;
  }
  uint32_t pixel(const platform::Image &shot, int32_t x, int32_t y) {
    // Forces the alpha to opaque so that a pixel can be compared directly with constants such as
    // kRed, whatever alpha the snapshot holds.
    return shot.at(x, y + WIDGET_STATUS_BAR_HEIGHT) | 0xFF000000u;
  }
  std::string file(const std::string &name) { return dir_.file(name); }

  TempDir dir_;
  widget *parent_ = nullptr;
};

TEST_F(SimpleWidgetsTest, KindsCarryTheirTypeCodes) {
  rect r{0, 0, 50, 20};
  widget *kinds[] = {create_button(1, parent_, &r, 1, 0, "OK"),
                     create_text(2, parent_, &r, 1, 0, nullptr), create_image(3, parent_, &r, 1, 0),
                     create_checkbox(4, parent_, &r, 1, 0, nullptr)};
  const int32_t types[] = {WIDGET_TYPE_BUTTON, WIDGET_TYPE_TEXT, WIDGET_TYPE_IMAGE,
                           WIDGET_TYPE_CHECKBOX};
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(kinds[i], nullptr);
    EXPECT_EQ(get_widget_type(kinds[i]), types[i]);
    EXPECT_NE(kinds[i]->view, nullptr);
  }
  // Accessors of one kind ignore the others.
  EXPECT_EQ(text_get_content_leng(kinds[0]), -1);
  // The value for a wrong kind differs by accessor: a text length gives -1, an image width 0 and
  // an image load -1.
  EXPECT_EQ(image_get_width(kinds[1]), 0);
  EXPECT_EQ(image_load_from_file(kinds[3], "x"), -1);
}

TEST_F(SimpleWidgetsTest, ButtonFaceIsCopiedIntoTheCallersBufferWholeCharactersOnly) {
  rect r{10, 10, 110, 40};
  widget *b = create_button(5, parent_, &r, 1, 0, "Play");
  ASSERT_NE(b, nullptr);
  char buffer[16];
  EXPECT_EQ(button_get_face(b, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "Play");
  EXPECT_EQ(button_set_face(b, "\xE6\x92\xAD\xE6\x94\xBE"), 0);  // two 3-byte characters
  // Fills the buffer with a non-zero byte, so the string comparison passes only if the getter
  // writes the terminator itself.
  std::memset(buffer, 'x', sizeof buffer);
  // Five bytes leave four for text. The second character would end at byte 6, so the copy stops
  // after the first one, at byte 3.
  EXPECT_EQ(button_get_face(b, buffer, 5), 0);  // room for one character and the terminator
  EXPECT_STREQ(buffer, "\xE6\x92\xAD");
  // A null face is accepted and reads back as an empty string, unlike null text content, which
  // text_set_content refuses.
  EXPECT_EQ(button_set_face(b, nullptr), 0);
  EXPECT_EQ(button_get_face(b, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(button_get_face(b, nullptr, 4), 1);
  EXPECT_EQ(button_get_face(b, buffer, 0), 1);
  EXPECT_EQ(button_set_face(nullptr, "x"), 1);
}

TEST_F(SimpleWidgetsTest, TappedButtonGetsItsClick) {
  rect r{10, 10, 110, 40};
  widget *b = create_button(5, parent_, &r, 1, 0, "Play");
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->view, nullptr);
  record(b, {EUI_EVENT_CLICK});
  // Screen (20, 40) is window point (20, 20), inside the button's 10..110 by 10..40.
  down(20, 40);
  up(20, 40);
  EXPECT_EQ(event_log(), (EventLog{{5, EUI_EVENT_CLICK}}));
  EXPECT_EQ(destroy_widget(b), 0);
}

TEST_F(SimpleWidgetsTest, TextContentAccessors) {
  rect r{0, 0, 100, 20};
  widget *t = create_text(6, parent_, &r, 1, 0, "abcdef");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(text_get_content_leng(t), 6);
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(text_get_content(t, buffer, 3), 0);  // exactly three bytes, no terminator
  // Reads one byte beyond the three requested; the x still there shows that nothing was written
  // after them.
  EXPECT_EQ(std::string(buffer, 4), "abcx");
  EXPECT_EQ(text_get_content(t, buffer, sizeof buffer), 0);
  // With room to spare the getter does terminate: the buffer held x in the byte after the text.
  EXPECT_STREQ(buffer, "abcdef");
  EXPECT_EQ(text_get_content(t, nullptr, 4), 1);
  EXPECT_EQ(text_set_content(t, nullptr), 1);
  // The refused null must leave the earlier six bytes in place.
  EXPECT_EQ(text_get_content_leng(t), 6);
  EXPECT_EQ(text_set_content(t, ""), 0);
  EXPECT_EQ(text_get_content_leng(t), 0);
  EXPECT_EQ(text_get_content_leng(nullptr), -1);
  EXPECT_EQ(text_set_align(nullptr, 1), 1);
  EXPECT_EQ(text_set_align(t, 2), 0);
  widget *empty = create_text(7, parent_, &r, 1, 0, nullptr);
  EXPECT_EQ(text_get_content_leng(empty), 0);
}

TEST_F(SimpleWidgetsTest, MarqueeMovesByWholeCharactersOnlyWhenTheTextIsWiderThanTheWidget) {
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\xE6\x92\xAD";  // 40 three-byte characters
  rect narrow{0, 0, 60, 20};
  auto *scrolling = reinterpret_cast<TEXT *>(create_text(8, parent_, &narrow, 1, 0, wide.c_str()));
  rect roomy{0, 30, 600, 50};
  auto *still = reinterpret_cast<TEXT *>(create_text(9, parent_, &roomy, 1, 0, "ab"));
  ASSERT_NE(scrolling, nullptr);
  ASSERT_NE(still, nullptr);
  set_widget_focus(&still->base);
  // The wide text is focused last, so it is the one holding the focus when the clock starts to
  // run.
  set_widget_focus(&scrolling->base);
  run_for(TEXT_MARQUEE_INTERVAL_MS);
  // marquee_start is a byte offset, so one step over a three-byte character moves it from 0 to 3.
  EXPECT_EQ(scrolling->marquee_start, 3);
  run_for(TEXT_MARQUEE_INTERVAL_MS);
  EXPECT_EQ(scrolling->marquee_start, 6);
  EXPECT_EQ(still->marquee_start, 0);
  // Many ticks later the start has wrapped around, never past the end nor inside a character.
  for (int i = 0; i < 60; ++i) {
    // With the two ticks above this makes 62 steps over 40 characters. Without wrapping the offset
    // would reach 186, past the 120 bytes of text.
    run_for(TEXT_MARQUEE_INTERVAL_MS);
    ASSERT_LE(scrolling->marquee_start, static_cast<int32_t>(wide.size()));
    ASSERT_EQ(scrolling->marquee_start % 3, 0);
  }
  // New content starts over.
  EXPECT_EQ(text_set_content(&scrolling->base, wide.c_str()), 0);
  EXPECT_EQ(scrolling->marquee_start, 0);
}

TEST_F(SimpleWidgetsTest, CheckboxTogglesOnTapsAndDrawsItsMark) {
  rect r{100, 100, 300, 120};
  widget *cb = create_checkbox(10, parent_, &r, 1, 0, "Remember me");
  ASSERT_NE(cb, nullptr);
  // Gives the mark a known colour, which the pixel checks below look for.
  cb->fg_color = 0xFF000000u;
  // The tap that follows must give 1, not 0, so a value of 5 may not count as ticked.
  checkbox_set_value(cb, 5);
  // Screen (105, 125) is window point (105, 105), near the left end of the checkbox.
  down(105, 125);
  up(105, 125);
  EXPECT_EQ(checkbox_get_value(cb), 1);
  platform::Image ticked = snapshot();
  EXPECT_EQ(pixel(ticked, 107, 109), 0xFF000000u);  // on the check mark
  EXPECT_EQ(pixel(ticked, 105, 105), 0xFFFFFFFFu);  // white box beside it
  run_for(1000);                                    // not a double tap
  down(105, 125);
  up(105, 125);
  EXPECT_EQ(checkbox_get_value(cb), 0);
  platform::Image empty = snapshot();
  EXPECT_NE(pixel(empty, 107, 109), 0xFF000000u);
  EXPECT_EQ(pixel(empty, 105, 105), 0xFFFFFFFFu);

  char buffer[32];
  EXPECT_EQ(checkbox_get_face(cb, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "Remember me");
  EXPECT_EQ(checkbox_get_face(cb, buffer, 5), 0);
  EXPECT_STREQ(buffer, "Reme");
  checkbox_set_face(cb, nullptr);
  // A checkbox created with a face still returns 0 after the face is set to null; one created
  // without a face returns 1, as checked further down.
  EXPECT_EQ(checkbox_get_face(cb, buffer, sizeof buffer), 0);
  checkbox_set_face(cb, "Stay");
  EXPECT_EQ(checkbox_get_face(cb, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "Stay");
  widget *bare = create_checkbox(11, parent_, &r, 1, 0, nullptr);
  EXPECT_EQ(checkbox_get_face(bare, buffer, sizeof buffer), 1);
  // The buffer still held "Stay", so this shows the failing getter empties it.
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(checkbox_get_face(cb, nullptr, 4), 1);
}

TEST_F(SimpleWidgetsTest, ImageLoadsByItsFirstBytesAndDrawsAtTheClientOrigin) {
  std::string path = file("cover.jpg");  // a PNG despite the name
  write_png(path, 8, 6, kGreen);
  rect r{200, 200, 300, 300};
  widget *image = create_image(12, parent_, &r, 1, 0);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image_load_from_file(image, path.c_str()), 0);
  EXPECT_EQ(image_get_width(image), 8);
  EXPECT_EQ(image_get_height(image), 6);
  platform::Image shot = snapshot();
  EXPECT_TRUE(near(pixel(shot, 200, 200), kGreen));
  // An 8x6 picture at (200, 200) ends at pixel (207, 205). Columns from 208 and rows from 206 lie
  // outside it, though still within the 100x100 widget.
  EXPECT_TRUE(near(pixel(shot, 207, 205), kGreen));
  EXPECT_FALSE(near(pixel(shot, 208, 205), kGreen));  // natural size: nothing is stretched
  EXPECT_FALSE(near(pixel(shot, 203, 206), kGreen));
  EXPECT_EQ(image_get_width(nullptr), 0);
}

TEST_F(SimpleWidgetsTest, MalformedPicturesLeaveTheImageEmpty) {
  std::string good = file("good.png");
  write_png(good, 4, 4, kRed);
  std::string png_bytes;
  {
    // Reads the finished file back so that a real PNG can be cut short below.
    std::ifstream in(good, std::ios::binary);
    png_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string gif = two_frame_gif();
  // Each case breaks at a different depth. Twenty bytes of PNG hold the 8-byte signature, the
  // 8-byte chunk header and the width, but no height; nine bytes of GIF hold the 6-byte signature
  // and three of the seven screen descriptor bytes.
  struct Case {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"one_byte", "G"},
      {"empty", ""},
      {"foreign", "%PDF-1.4"},
      {"truncated_png", png_bytes.substr(0, 20)},
      {"bmp_header_only", "BM\x10\x00"},
      {"jpeg_signature_only", "\xFF\xD8\xFF"},
      {"gif_signature_only", "GIF89a"},
      {"truncated_gif", gif.substr(0, 9)},
  };
  rect r{0, 0, 50, 50};
  widget *image = create_image(13, parent_, &r, 1, 0);
  ASSERT_NE(image, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Loads a good picture before each bad one, so the zero sizes afterwards show that a failed
    // load drops the previous picture and does not keep it.
    ASSERT_EQ(image_load_from_file(image, good.c_str()), 0);
    std::string path = file(c.name);
    write_file(path, c.bytes);
    EXPECT_EQ(image_load_from_file(image, path.c_str()), -1);
    EXPECT_EQ(image_get_width(image), 0);
    EXPECT_EQ(image_get_height(image), 0);
  }
  EXPECT_EQ(image_load_from_file(image, file("missing.png").c_str()), -1);
  EXPECT_EQ(image_load_from_file(image, nullptr), -1);
  snapshot();  // an empty image draws nothing and does not fail
}

TEST_F(SimpleWidgetsTest, GifPlaysItsSecondFrameAfterTheDelayAndRepaints) {
  std::string path = file("spinner.gif");
  write_file(path, two_frame_gif());
  rect r{300, 300, 340, 340};
  widget *image = create_image(14, parent_, &r, 1, 0);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image_load_from_file(image, path.c_str()), 0);
  EXPECT_EQ(image_get_width(image), 4);
  EXPECT_EQ(image_get_height(image), 4);
  EXPECT_TRUE(near(pixel(snapshot(), 301, 301), kRed));
  // Exactly the first frame's delay on the virtual clock. Nothing here asks for a repaint, so the
  // blue pixel depends on the player requesting one.
  run_for(100);
  EXPECT_TRUE(near(pixel(snapshot(), 301, 301), kBlue));
  // Loading something else replaces the player; destroying frees everything.
  std::string png = file("still.png");
  write_png(png, 4, 4, kGreen);
  ASSERT_EQ(image_load_from_file(image, png.c_str()), 0);
  EXPECT_TRUE(near(pixel(snapshot(), 301, 301), kGreen));
  // Puts the GIF back so that the widget is destroyed while it has an animated picture, not a
  // still one.
  ASSERT_EQ(image_load_from_file(image, path.c_str()), 0);
  EXPECT_EQ(destroy_widget(image), 0);
}

// The transparency and the blend mode asked for before the file is loaded hold for the GIF
// loaded after: the transparent colour shows what lies below, the other colours draw.
TEST_F(SimpleWidgetsTest, GifTransparencyAskedBeforeLoadingHolds) {
  std::string path = file("half.gif");
  write_file(path, half_transparent_gif());
  // Sampled before either image exists, as the reference for what the transparent pixels must
  // reveal.
  const uint32_t below = pixel(snapshot(), 402, 402);
  rect r{400, 400, 404, 404};
  widget *see_through = create_image(15, parent_, &r, 1, 0);
  ASSERT_NE(see_through, nullptr);
  image_set_gif_support_transparent(see_through, 1);
  image_set_blend_mode(see_through, BLEND_MODE_SRC_ALPHA_CHANNEL);
  ASSERT_EQ(image_load_from_file(see_through, path.c_str()), 0);
  rect r2{420, 400, 424, 404};
  widget *solid = create_image(16, parent_, &r2, 1, 0);
  ASSERT_NE(solid, nullptr);
  // The control case: same file and blend mode, but with transparency off the marked index is
  // drawn in its own colour, red.
  image_set_gif_support_transparent(solid, 0);
  image_set_blend_mode(solid, BLEND_MODE_SRC_ALPHA_CHANNEL);
  ASSERT_EQ(image_load_from_file(solid, path.c_str()), 0);
  EXPECT_TRUE(near(pixel(snapshot(), 400, 401), kBlue));
  run_for(100);  // the second frame
  platform::Image shot = snapshot();
  // Column 400 is in the transparent half. It must show what lies under the widget, not the blue
  // left by the first frame.
  EXPECT_TRUE(near(pixel(shot, 400, 401), below));
  EXPECT_TRUE(near(pixel(shot, 403, 401), kBlue));
  EXPECT_TRUE(near(pixel(shot, 420, 401), kRed));
  EXPECT_TRUE(near(pixel(shot, 423, 401), kBlue));
  EXPECT_EQ(destroy_widget(see_through), 0);
  EXPECT_EQ(destroy_widget(solid), 0);
}

TEST_F(SimpleWidgetsTest, TextBoardLaysOutLinesAndSizesTheContent) {
  rect r{0, 0, 216, 100};  // a text area of 200 points
  widget *c = create_textboard(20, parent_, &r, 0, 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(get_widget_type(c), WIDGET_TYPE_CONTAINER);
  ASSERT_EQ(get_sub_widget_count(c), 1);
  // The container's only child is the board, which holds the text runs; the id 20 belongs to the
  // container and the board has id 0.
  auto *b = static_cast<BOARD *>(LIST_VALUE(get_first_sub_widget(c)));
  EXPECT_EQ(get_widget_type(&b->base), WIDGET_TYPE_TEXTBOARD);
  EXPECT_EQ(get_widget_id(&b->base), 0);

  logfont *lf = create_logfont(16, 0, "");
  textenv *env = create_textenv_ex(lf, 0xFF000000u, 0, 0, 0);
  // The font description is released before the environment is used, so the environment must not
  // rely on it afterwards.
  destroy_logfont(lf);
  ASSERT_NE(env, nullptr);
  std::string text;
  // 150 characters, too wide for one line of the text area, so the first run has to wrap.
  for (int i = 0; i < 30; ++i) text += "word ";
  text += "\nend";
  ASSERT_EQ(set_textboard_content(c, text.c_str(), env), 0);
  // The same environment again: the caller's stays usable.
  ASSERT_EQ(set_textboard_content(c, text.c_str(), env), 0);
  eui_size one{0, 0};
  // Measures one line in the same environment, as the yardstick for whether the first run wrapped.
  ASSERT_EQ(get_single_line_text_extent(env, "end", 3, &one), 0);

  // One run for each stretch between line breaks, not for each wrapped line. A count of two after
  // two identical calls also shows that new content replaces the old.
  ASSERT_EQ(list_size(&b->runs), 2u);
  auto *head = static_cast<BOARD_RUN *>(LIST_VALUE(LIST_BEGIN(b->runs)));
  auto *tail = static_cast<BOARD_RUN *>(LIST_VALUE(LIST_NEXT(LIST_BEGIN(b->runs))));
  EXPECT_STREQ(tail->text, "end");
  EXPECT_EQ(std::strchr(head->text, '\n'), nullptr);  // the line break is left out
  EXPECT_EQ(head->area.left, CONTAINER_SCROLLBAR_WIDTH);
  EXPECT_LE(head->area.right, 216 - CONTAINER_SCROLLBAR_WIDTH);
  EXPECT_GT(rect_height(&head->area), one.height);  // several lines
  // Runs are stacked without a gap: the second starts where the wrapped lines of the first end.
  EXPECT_EQ(tail->area.top, head->area.bottom);
  rect board{0, 0, 0, 0};
  get_widget_rect(&b->base, &board);
  rect client{0, 0, 0, 0};
  get_widget_client_rect(c, &client);
  EXPECT_EQ(rect_width(&client), 216) << board.left << " " << board.right;
  // The board is one scrollbar width narrower than the container, whose client area keeps the full
  // 216.
  EXPECT_EQ(rect_width(&board), 216 - CONTAINER_SCROLLBAR_WIDTH);
  EXPECT_EQ(board.bottom, tail->area.bottom);
  eui_size content{0, 0};
  get_container_size(c, &content);
  // The container's content height follows the board, so it changes with the laid-out text.
  EXPECT_EQ(content.height, rect_height(&board));

  // Short text: one run on one line.
  ASSERT_EQ(set_textboard_content(c, "end", env), 0);
  EXPECT_EQ(list_size(&b->runs), 1u);
  snapshot();

  EXPECT_EQ(set_textboard_content(c, nullptr, env), -1);
  EXPECT_EQ(set_textboard_content(c, "x", nullptr), -1);
  EXPECT_EQ(set_textboard_content(nullptr, "x", env), -1);
  widget *plain = create_container(21, parent_, &r, 0, 1);
  // An ordinary container has no board to fill, so it is refused like the null arguments.
  EXPECT_EQ(set_textboard_content(plain, "x", env), -1);
  set_textboard_vertical_scrollbar_visible(c, 1);
  EXPECT_EQ(reinterpret_cast<CONTAINER *>(c)->vertical_scrollbar_visible, 1);
  EXPECT_EQ(destroy_widget(c), 0);
  // The environment stays the caller's through every call above, and is destroyed here after the
  // widget that was given it.
  destroy_textenv(env);
}

}  // namespace
}  // namespace qvtest
