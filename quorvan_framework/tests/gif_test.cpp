// GIF playback on a virtual clock: frames follow their delays, disposal, transparency and loop
// counts; stopping and starting; drawing; and files that are broken or hostile. The animations
// are written by the tests, with giflib's encoder or byte by byte where the encoder refuses.
#include "graphic/gif.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "canvas/canvas.h"
#include "fake_clock.h"
#include "picture_files.h"
#include "temp_dir.h"

namespace {

using namespace std::string_literals;

using qvtest::raw_gce;
using qvtest::raw_header;
using qvtest::raw_image;
using qvtest::raw_lzw;
using qvtest::Rgb;

const Rgb kRed = {255, 0, 0};
const Rgb kGreen = {0, 255, 0};
const Rgb kBlue = {0, 0, 255};
const Rgb kGrey = {0x40, 0x50, 0x60};

// Packs a colour as 0xAARRGGBB, the layout that get_bitmap_pixel is compared against: kGrey gives
// 0xFF405060. The channels are widened to uint32_t before the shifts.
uint32_t argb(Rgb c, uint32_t alpha = 0xFF) {
  return alpha << 24 | uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b;
}

// Equal but for the rounding of a source-alpha blend (a few steps a channel).
::testing::AssertionResult blended_like(uint32_t actual, uint32_t expected) {
  // Alpha is compared like the colour channels. The bytes are widened to int so that a difference
  // can be negative; against 0xFF, 0xFC still passes and 0xFB fails.
  for (int shift = 0; shift < 32; shift += 8) {
    int a = static_cast<int>((actual >> shift) & 0xFF);
    int e = static_cast<int>((expected >> shift) & 0xFF);
    if (a - e > 3 || e - a > 3)
      return ::testing::AssertionFailure() << std::hex << actual << " is not near " << expected;
  }
  return ::testing::AssertionSuccess();
}

// pixels must hold width x height entries before the frame reaches encode, which cuts its rows out
// of it by offset. solid fills it to the right size.
struct GifFrame {
  int left = 0;
  int top = 0;
  int width = 4;
  int height = 4;
  std::vector<uint8_t> pixels;  // width x height colour indices, rows top to bottom
  int delay_cs = -1;            // -1: no graphic control extension
  int transparent = -1;
  int disposal = 0;
  bool interlace = false;
  std::vector<Rgb> local;  // empty: the global table
};

struct Animation {
  int width = 4;
  int height = 4;
  std::vector<Rgb> global = {kRed, kGreen, kBlue, kGrey};
  int background = 3;
  int loop_count = -1;  // -1: no looping extension
  std::vector<GifFrame> frames;
};

// A frame at (0, 0) filled with one colour index. The delay is in hundredths of a second, so 20
// becomes a 200 ms timer.
GifFrame solid(uint8_t index, int delay_cs, int width = 4, int height = 4) {
  GifFrame f;
  f.width = width;
  f.height = height;
  f.pixels.assign(static_cast<size_t>(width * height), index);
  f.delay_cs = delay_cs;
  return f;
}

ColorMapObject *color_map(const std::vector<Rgb> &colors) {
  // GIF colour tables have a power of two as their size, and giflib refuses other counts. Three
  // colours therefore become a table of four, with the unused entry left black. The caller frees
  // the returned map.
  int count = 2;
  while (count < static_cast<int>(colors.size())) count *= 2;
  std::vector<GifColorType> table(static_cast<size_t>(count), GifColorType{0, 0, 0});
  for (size_t i = 0; i < colors.size(); ++i) table[i] = {colors[i].r, colors[i].g, colors[i].b};
  return GifMakeMapObject(count, table.data());
}

// Output callback for giflib. UserData is the string that encode gave to EGifOpen, and the full
// length is returned because giflib takes a shorter count as a failed write.
int write_bytes(GifFileType *file, const GifByteType *data, int length) {
  static_cast<std::string *>(file->UserData)
      ->append(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
  return length;
}

// The animation encoded by giflib.
std::string encode(const Animation &a) {
  std::string out;
  int error = 0;
  GifFileType *file = EGifOpen(&out, write_bytes, &error);
  EXPECT_NE(file, nullptr);
  // Has to come before the screen descriptor, since giflib writes the version signature together
  // with it.
  EGifSetGifVersion(file, true);
  ColorMapObject *global = a.global.empty() ? nullptr : color_map(a.global);
  EXPECT_EQ(EGifPutScreenDesc(file, a.width, a.height, 8, a.background, global), GIF_OK);
  // giflib copies the map into the file object, so this one can be freed at once. The local maps
  // below are handled the same way.
  GifFreeMapObject(global);
  if (a.loop_count >= 0) {
    // The sub-block holds the byte 1 and then the loop count, low byte first: a count of 3 is
    // written as 1, 3, 0.
    uint8_t count[3] = {1, static_cast<uint8_t>(a.loop_count),
                        static_cast<uint8_t>(a.loop_count >> 8)};
    EGifPutExtensionLeader(file, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(file, 11, "NETSCAPE2.0");
    EGifPutExtensionBlock(file, 3, count);
    EGifPutExtensionTrailer(file);
  }
  for (const GifFrame &f : a.frames) {
    if (f.delay_cs >= 0) {
      // The packed byte holds the disposal method from bit 2 up and the transparency flag in bit
      // 0: disposal 2 with a transparent index gives 2 << 2 | 1 = 9. The delay follows, low byte
      // first. With delay_cs at -1 the whole block is left out, and the frame's disposal and
      // transparent index go with it.
      uint8_t gce[4] = {static_cast<uint8_t>((f.disposal & 7) << 2 | (f.transparent >= 0 ? 1 : 0)),
                        static_cast<uint8_t>(f.delay_cs), static_cast<uint8_t>(f.delay_cs >> 8),
                        static_cast<uint8_t>(f.transparent >= 0 ? f.transparent : 0)};
      EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    }
    ColorMapObject *local = f.local.empty() ? nullptr : color_map(f.local);
    EXPECT_EQ(EGifPutImageDesc(file, f.left, f.top, f.width, f.height, f.interlace, local), GIF_OK);
    GifFreeMapObject(local);
    std::vector<int> rows;
    if (f.interlace) {
      // Interlaced rows are stored in four passes. For a height of 11 the order is 0, 8, then 4,
      // then 2, 6, 10, then 1, 3, 5, 7, 9. Just the writing order changes; f.pixels stays top to
      // bottom.
      const int start[] = {0, 4, 2, 1};
      const int step[] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p)
        for (int y = start[p]; y < f.height; y += step[p]) rows.push_back(y);
    } else {
      for (int y = 0; y < f.height; ++y) rows.push_back(y);
    }
    for (int y : rows) {
      // A copy of the row, because EGifPutLine takes a pointer to pixels it may change, and the
      // animation is const.
      std::vector<uint8_t> line(f.pixels.begin() + y * f.width,
                                f.pixels.begin() + (y + 1) * f.width);
      EXPECT_EQ(EGifPutLine(file, line.data(), f.width), GIF_OK);
    }
  }
  EXPECT_EQ(EGifCloseFile(file, &error), GIF_OK);
  return out;
}

// Drives players on a virtual clock: the host arms one repeating timer per timer id, and each
// expiry calls update_gif, as the image widget's timer event does.
class GifTest : public ::testing::Test {
 protected:
  struct Timer {
    uint32_t due = 0;
    uint32_t interval = 0;
  };

  // The host callbacks are plain static functions without a user pointer, so they find the running
  // test through current_. The host table is static so that the pointer given to set_gif_host
  // stays valid.
  void SetUp() override {
    current_ = this;
    static const gif_host host = {start_timer, stop_timer, invalidate};
    set_gif_host(&host);
  }
  void TearDown() override {
    // The player goes first, while the host and current_ are still set, so a host call made during
    // its destruction finds the fixture. Tests that destroy a player early set player_ to null,
    // which destroy_gif accepts, or replace it with a new one.
    destroy_gif(player_);
    set_gif_host(nullptr);
    current_ = nullptr;
  }

  static int32_t start_timer(widget *target, int32_t id, uint32_t ms) {
    EXPECT_EQ(target, current_->target());
    // Arming an id that is already armed replaces its entry, so the new delay counts from the
    // current time. armed_ keeps the intervals in the order they were asked for.
    current_->timers_[id] = {current_->clock_.now() + ms, ms};
    current_->armed_.push_back(ms);
    return 0;
  }
  static int32_t stop_timer(widget *, int32_t id) {
    current_->timers_.erase(id);
    return 0;
  }
  static void invalidate(widget *target, const rect *) {
    EXPECT_EQ(target, current_->target());
    ++current_->repaints_;
  }

  // The address of an int stands for the widget. It serves as an identity for the callbacks to
  // compare and must not be read as a widget.
  widget *target() { return reinterpret_cast<widget *>(&widget_storage_); }

  std::string file(const std::string &bytes, const std::string &name = "anim.gif") {
    std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // With start at 0 the player stays in the created state and has no frame until
  // gif_get_next_frame is called. player_ is overwritten without freeing the old player, so a test
  // that plays again destroys the previous one first.
  gif *play(const std::string &bytes, int32_t start = 1) {
    rect r = {0, 0, 100, 100};
    player_ = create_gif(file(bytes).c_str(), target(), &r, GIF_WIDGET_TIMER_ID, start);
    return player_;
  }

  // Moves the clock on; every timer that comes due runs update_gif once.
  void advance(uint32_t ms) {
    uint32_t end = clock_.now() + ms;
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        // Picks the earliest timer due by end, with the end itself included. On a tie the lower id
        // wins, as the map is walked in id order and the comparison is strict.
        if (it->second.due <= end && (due == timers_.end() || it->second.due < due->second.due))
          due = it;
      }
      if (due == timers_.end()) break;
      // The clock stops at the expiry rather than at end, so a timer armed inside update_gif
      // counts from the right moment. With a 100 ms timer, advance(1000) runs ten updates.
      clock_.set(due->second.due);
      // Moved on before the update, because update_gif can stop the timer through the host. That
      // erases the entry, and due would no longer be valid.
      due->second.due += due->second.interval;  // a repeating timer
      last_update_ = update_gif(player_);
    }
    clock_.set(end);
  }

  bool timer_armed() const { return timers_.count(GIF_WIDGET_TIMER_ID) != 0; }
  uint32_t timer_interval() const { return timers_.at(GIF_WIDGET_TIMER_ID).interval; }
  uint32_t pixel(int x, int y) const {
    gif_frame *f = get_gif_frame(player_);
    EXPECT_NE(f, nullptr);
    return f != nullptr ? get_bitmap_pixel(f->bmp, x, y) : 0;
  }

  static inline GifTest *current_ = nullptr;
  qvtest::TempDir dir_;
  qvtest::FakeClock clock_;
  std::map<int32_t, Timer> timers_;
  std::vector<uint32_t> armed_;
  int repaints_ = 0;
  int32_t last_update_ = 0;
  int widget_storage_ = 0;
  gif *player_ = nullptr;
};

TEST_F(GifTest, SecondFrameFollowsTheFirstsDelayAndTheLastStays) {
  Animation a;
  a.frames = {solid(0, 20), solid(2, 50)};
  ASSERT_NE(play(encode(a)), nullptr);
  EXPECT_EQ(get_gif_width(player_), 4);
  EXPECT_EQ(get_gif_status(player_), GIF_STATUS_PLAYING);
  EXPECT_EQ(pixel(0, 0), argb(kRed));
  ASSERT_TRUE(timer_armed());
  EXPECT_EQ(timer_interval(), 200u);

  // One millisecond before the 200 ms delay nothing may change or repaint; the next one brings the
  // second frame.
  advance(199);
  EXPECT_EQ(pixel(3, 3), argb(kRed));
  EXPECT_EQ(repaints_, 0);
  advance(1);
  EXPECT_EQ(pixel(3, 3), argb(kBlue));
  EXPECT_EQ(timer_interval(), 500u);
  EXPECT_EQ(repaints_, 1);

  advance(499);
  EXPECT_EQ(get_gif_status(player_), GIF_STATUS_PLAYING);
  advance(1);
  // The trailer: finished, the second frame stays and no timer runs.
  EXPECT_EQ(get_gif_status(player_), GIF_STATUS_FINISHED);
  EXPECT_EQ(pixel(3, 3), argb(kBlue));
  EXPECT_EQ(gif_get_frame_delay(get_gif_frame(player_)), -1);
  EXPECT_FALSE(timer_armed());
  advance(10000);
  EXPECT_EQ(pixel(0, 0), argb(kBlue));
  // Two intervals for two frames: reaching the trailer arms no further timer.
  EXPECT_EQ(armed_, (std::vector<uint32_t>{200, 500}));
  // A finished animation stays finished.
  EXPECT_EQ(start_gif(player_), 0);
  EXPECT_EQ(get_gif_status(player_), GIF_STATUS_FINISHED);
  EXPECT_EQ(update_gif(player_), 0);
  EXPECT_EQ(pixel(0, 0), argb(kBlue));
}

TEST_F(GifTest, ZeroAndMissingDelays) {
  Animation a;
  a.frames = {solid(0, 0), solid(1, -1), solid(2, 0)};
  ASSERT_NE(play(encode(a)), nullptr);
  EXPECT_EQ(timer_interval(), 80u);  // start_gif's stand-in for 0
  advance(80);
  EXPECT_EQ(pixel(0, 0), argb(kGreen));
  EXPECT_EQ(timer_interval(), 100u);  // no graphic control extension
  advance(100);
  EXPECT_EQ(pixel(0, 0), argb(kBlue));
  EXPECT_EQ(timer_interval(), 50u);  // update_gif's stand-in for 0
}

TEST_F(GifTest, LoopCounts) {
  struct Case {
    int loop_count;
    int passes;  // -1: without end
  };
  // The stored count is the number of passes: 2 shows red and green twice. No extension means one
  // pass, and 0 means no end.
  for (Case c : {Case{-1, 1}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{0, -1}}) {
    Animation a;
    a.loop_count = c.loop_count;
    a.frames = {solid(0, 10), solid(1, 10)};
    ASSERT_NE(play(encode(a)), nullptr);
    std::vector<uint32_t> shown = {pixel(0, 0)};
    // The limit of 40 steps ends the endless case. shown then has 41 entries alternating between
    // red and green, so the even entry 40 is red.
    for (int i = 0; i < 40 && get_gif_status(player_) == GIF_STATUS_PLAYING; ++i) {
      advance(100);
      shown.push_back(pixel(0, 0));
    }
    if (c.passes < 0) {
      EXPECT_EQ(get_gif_status(player_), GIF_STATUS_PLAYING);
      EXPECT_EQ(get_gif_loop_limit(player_), 0xFFFFFFFFu);
      EXPECT_EQ(shown[40], argb(kRed));
    } else {
      EXPECT_EQ(get_gif_status(player_), GIF_STATUS_FINISHED) << c.loop_count;
      // Each pass shows red then green; the trailer leaves green up once more.
      std::vector<uint32_t> expected;
      for (int p = 0; p < c.passes; ++p) {
        expected.push_back(argb(kRed));
        expected.push_back(argb(kGreen));
      }
      expected.push_back(argb(kGreen));
      EXPECT_EQ(shown, expected) << c.loop_count;
    }
    destroy_gif(player_);
    player_ = nullptr;
    // Drops what the old player may have left armed, so that it cannot fire for the next case's
    // player.
    timers_.clear();
  }
}

TEST_F(GifTest, DisposalMethods) {
  // GifFrame 1 covers the screen; frame 2 is one green pixel at (0, 0); what frame 2 shows at
  // (3, 3) is what frame 1's disposal left in the saved picture.
  struct Case {
    int disposal;
    int transparent;
    uint32_t at_3_3;
  };
  const Case cases[] = {
      {0, -1, argb(kRed)},  {1, -1, argb(kRed)},
      {2, 1, 0xFFFFFFFFu},   // restored to the transparent background
      {2, -1, argb(kGrey)},  // restored to the background colour (index 3)
      {3, -1, 0xFFFFFFFFu},  // restored to what was before frame 1: the white start
  };
  for (const Case &c : cases) {
    Animation a;
    GifFrame first = solid(0, 10);
    first.disposal = c.disposal;
    first.transparent = c.transparent;
    GifFrame second = solid(1, 10, 1, 1);
    a.frames = {first, second};
    ASSERT_NE(play(encode(a)), nullptr);
    EXPECT_EQ(pixel(3, 3), argb(kRed));
    advance(100);
    EXPECT_EQ(pixel(0, 0), argb(kGreen)) << c.disposal;
    EXPECT_EQ(pixel(3, 3), c.at_3_3) << c.disposal << " " << c.transparent;
    destroy_gif(player_);
    player_ = nullptr;
    timers_.clear();
  }

  // Restore to previous keeps what the frame before it left.
  Animation a;
  GifFrame blue = solid(2, 10);
  blue.disposal = 3;
  // Red is kept, blue covers it, and blue's disposal 3 brings red back. The last frame covers just
  // (0, 0), so (3, 3) shows the restored red.
  a.frames = {solid(0, 10), blue, solid(1, 10, 1, 1)};
  ASSERT_NE(play(encode(a)), nullptr);
  advance(100);
  EXPECT_EQ(pixel(3, 3), argb(kBlue));
  advance(100);
  EXPECT_EQ(pixel(3, 3), argb(kRed));
}

TEST_F(GifTest, TransparentIndexFollowsTheSwitch) {
  Animation a;
  GifFrame f = solid(0, 10);
  // Entry 5 of a picture 4 wide is the pixel (1, 1), as 1 x 4 + 1 = 5.
  f.pixels[5] = 2;
  f.transparent = 2;
  a.frames = {f};
  for (int32_t on : {1, 0}) {
    // Opened without starting, so that the switch is set before the first frame is composed.
    ASSERT_NE(play(encode(a), 0), nullptr);
    EXPECT_EQ(get_gif_frame(player_), nullptr);
    set_gif_support_transparent(player_, on);
    ASSERT_NE(gif_get_next_frame(player_), nullptr);
    // A transparent pixel keeps its colour and loses its alpha: 0x000000FF with the switch on,
    // 0xFF0000FF with it off.
    EXPECT_EQ(pixel(1, 1), argb(kBlue, on ? 0 : 0xFF));
    EXPECT_EQ(pixel(0, 0), argb(kRed));
    destroy_gif(player_);
    player_ = nullptr;
  }
}

TEST_F(GifTest, InterlacedImagesComposeLikeTheirTwins) {
  Animation a;
  a.width = 5;
  a.height = 11;
  GifFrame f = solid(0, 10, 5, 11);
  for (size_t i = 0; i < f.pixels.size(); ++i)
    f.pixels[i] = static_cast<uint8_t>((i * 7 + i / 5) % 4);
  a.frames = {f};
  ASSERT_NE(play(encode(a), 0), nullptr);
  ASSERT_NE(gif_get_next_frame(player_), nullptr);
  std::vector<uint32_t> plain;
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 5; ++x) plain.push_back(pixel(x, y));
  destroy_gif(player_);

  // encode still reads the pixels top to bottom and just writes the rows in pass order, so both
  // files describe the same picture.
  a.frames[0].interlace = true;
  ASSERT_NE(play(encode(a), 0), nullptr);
  ASSERT_NE(gif_get_next_frame(player_), nullptr);
  std::vector<uint32_t> interlaced;
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 5; ++x) interlaced.push_back(pixel(x, y));
  EXPECT_EQ(plain, interlaced);
  EXPECT_EQ(plain[0], argb(kRed));
}

TEST_F(GifTest, StopAndStart) {
  Animation a;
  a.frames = {solid(0, 30), solid(1, 30)};
  ASSERT_NE(play(encode(a), 0), nullptr);
  EXPECT_EQ(get_gif_status(player_), GIF_STATUS_CREATED);
  EXPECT_EQ(stop_gif(player_), 0);  // not playing: nothing changes
  EXPECT_EQ(get_gif_status(player_), GIF_STATUS_CREATED);
  ASSERT_NE(gif_get_next_frame(player_), nullptr);
  EXPECT_EQ(start_gif(player_), 0);
  EXPECT_EQ(get_gif_status(player_), GIF_STATUS_PLAYING);
  EXPECT_EQ(timer_interval(), 300u);
  // Moves the time without running timers, unlike the fixture's advance. The second start_gif must
  // then leave the running timer alone, which the single entry in armed_ shows.
  clock_.advance(100);
  EXPECT_EQ(start_gif(player_), 0);  // playing: nothing changes, the timer keeps its time
  EXPECT_EQ(armed_.size(), 1u);
  EXPECT_EQ(stop_gif(player_), 0);
  EXPECT_EQ(get_gif_status(player_), GIF_STATUS_STOPPED);
  EXPECT_FALSE(timer_armed());
  advance(1000);
  EXPECT_EQ(pixel(0, 0), argb(kRed));
  // A stray expiry while stopped shows nothing new.
  EXPECT_EQ(update_gif(player_), 0);
  EXPECT_EQ(pixel(0, 0), argb(kRed));
  EXPECT_EQ(start_gif(player_), 0);
  // Starting again arms the frame's full 300 ms, not what was left when it was stopped.
  EXPECT_EQ(timer_interval(), 300u);
  advance(300);
  EXPECT_EQ(pixel(0, 0), argb(kGreen));

  // On a null player the calls that act, and the status, return -1, while the width and
  // destroy_gif return 0.
  EXPECT_EQ(start_gif(nullptr), -1);
  EXPECT_EQ(stop_gif(nullptr), -1);
  EXPECT_EQ(update_gif(nullptr), -1);
  EXPECT_EQ(get_gif_status(nullptr), -1);
  EXPECT_EQ(get_gif_width(nullptr), 0);
  EXPECT_EQ(destroy_gif(nullptr), 0);
}

TEST_F(GifTest, RenderDrawsThePictureAtItsRectangle) {
  Animation a;
  GifFrame f = solid(1, 10);
  f.pixels[0] = 2;
  f.transparent = 2;
  a.frames = {f};
  ASSERT_NE(play(encode(a)), nullptr);
  // The rectangle is larger than the picture, and its left and top place it. Drawn at its natural
  // 4 x 4 size it covers columns 5 to 8 and rows 6 to 9, so (8, 9) is its last pixel and (9, 9) is
  // outside.
  rect r = {5, 6, 50, 50};
  set_gif_rect(player_, &r);
  rect back = {};
  EXPECT_EQ(get_gif_rect(player_, &back), 0);
  EXPECT_EQ(back.left, 5);

  eui_size size = {12, 12};
  canvas *c = create_custom_canvas(&size, 32, CANVAS_FLAG_BLEND_SOURCE | CANVAS_FLAG_DRAWABLE);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(fill_canvas(c, 0xFF000000, nullptr), 0);
  EXPECT_EQ(render_gif(player_, c), 0);
  EXPECT_EQ(get_bitmap_pixel(c->bmp, 5, 6), 0xFF000000u);  // transparent: the canvas shows
  EXPECT_TRUE(blended_like(get_bitmap_pixel(c->bmp, 6, 6), argb(kGreen)));
  EXPECT_TRUE(blended_like(get_bitmap_pixel(c->bmp, 8, 9), argb(kGreen)));
  EXPECT_EQ(get_bitmap_pixel(c->bmp, 9, 9), 0xFF000000u);  // natural size: 4 x 4
  EXPECT_EQ(get_bitmap_pixel(c->bmp, 4, 6), 0xFF000000u);
  // Partly off the canvas.
  r = {10, 10, 60, 60};
  // From (10, 10) on a 12 x 12 canvas just two columns and two rows fit. Canvas pixel (11, 11) is
  // pixel (1, 1) of the picture.
  set_gif_rect(player_, &r);
  EXPECT_EQ(render_gif(player_, c), 0);
  EXPECT_TRUE(blended_like(get_bitmap_pixel(c->bmp, 11, 11), argb(kGreen)));
  EXPECT_EQ(render_gif(player_, nullptr), -1);
  destroy_canvas(c);
}

TEST_F(GifTest, BrokenAndHostileFilesFailCleanly) {
  const std::vector<Rgb> table = {kRed, kGreen, kBlue, kGrey};
  const std::string header = raw_header(4, 4, 2, 3, table);
  const std::string image = raw_image(0, 0, 4, 4, 2, std::vector<uint8_t>(16, 1));
  const std::string valid = header + image + ";";

  // Opening and decoding are judged apart, because a file with a sound header can be opened
  // although its first image cannot be decoded.
  struct Case {
    const char *name;
    std::string bytes;
    bool opens;
    bool first_frame;  // the first frame decodes
    uint32_t at_0_0;   // what it shows at (0, 0) when it does
  };
  // Bare image data for the cases that write the image descriptor by hand. Its first byte is the
  // code size, which code_size_too_big drops with substr(1) and replaces by 0x0c.
  std::string lzw = raw_lzw(2, std::vector<uint8_t>(16, 1));
  // truncated_table keeps 16 bytes: the signature and screen descriptor take 13, so the table ends
  // after its first colour. White at (0, 0) marks frames that leave the starting picture there,
  // such as the image placed at (2, 2), whereas index 6 in a table of four gives opaque black. The
  // s suffix keeps the zero bytes inside a literal, where a plain char pointer would end.
  const Case cases[] = {
      {"empty", "", false, false, 0},
      {"signature_only", "GIF89a", false, false, 0},
      {"not_gif", "\x89PNG\r\n\x1a\n" + std::string(32, 'x'), false, false, 0},
      {"short_screen", "GIF89a\x04\x00", false, false, 0},
      {"zero_screen", raw_header(0, 4, 2, 0, table) + image + ";", false, false, 0},
      {"screen_too_wide", raw_header(9000, 2, 2, 0, table) + image + ";", false, false, 0},
      {"screen_too_high", raw_header(2, 65535, 2, 0, table) + image + ";", false, false, 0},
      {"valid", valid, true, true, argb(kGreen)},
      {"truncated_table", valid.substr(0, 16), false, false, 0},
      {"truncated_image", valid.substr(0, valid.size() - 6), true, false, 0},
      {"no_trailer", header + image, true, true, argb(kGreen)},
      {"garbage_record", header + "\x77" + image, true, false, 0},
      {"image_outside",
       header + raw_image(60000, 60000, 4, 4, 2, std::vector<uint8_t>(16, 1)) + ";", true, true,
       0xFFFFFFFFu},
      {"image_partly_outside",
       header + raw_image(2, 2, 300, 300, 2, std::vector<uint8_t>(90000, 0)) + ";", true, true,
       0xFFFFFFFFu},
      {"no_colour_table", raw_header(4, 4, 0, 0, {}) + image + ";", true, true, 0xFFFFFFFFu},
      {"index_beyond_table",
       raw_header(4, 4, 1, 0, table) + raw_image(0, 0, 4, 4, 3, std::vector<uint8_t>(16, 6)) + ";",
       true, true, 0xFF000000u},
      {"background_beyond_table",
       raw_header(4, 4, 1, 200, table) + raw_gce(10, -1, 2) + image + ";", true, true,
       argb(kGreen)},
      {"short_gce", header + "!\xF9\x02\x05\x05\x00"s + image + ";", true, true, argb(kGreen)},
      {"bad_netscape", header + "!\xFF\x0bNETSCAPE2.0\x01\x01\x02\x01\x02\x00"s + image + ";", true,
       true, argb(kGreen)},
      {"netscape_without_blocks", header + "!\xFF\x0bNETSCAPE2.0", true, false, 0},
      // The empty image is a frame of its own, showing what was there.
      {"zero_width_image", header + raw_image(0, 0, 0, 4, 2, {}) + image + ";", true, true,
       0xFFFFFFFFu},
      {"code_size_too_big",
       header + ",\x00\x00\x00\x00\x04\x00\x04\x00\x00\x0c"s + lzw.substr(1) + ";", true, false, 0},
      {"huge_image_little_data", header + ",\x00\x00\x00\x00\xff\xff\xff\xff\x00"s + lzw + ";",
       true, false, 0},
      // Loops without end but holds no image: it finishes rather than spinning.
      {"endless_loop_without_images", header + "!\xFF\x0bNETSCAPE2.0\x03\x01\x00\x00\x00;"s, true,
       true, 0xFFFFFFFFu},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gif *g = play(c.bytes);
    EXPECT_EQ(g != nullptr, c.opens);
    // A file that does not open leaves no player, so there is nothing to draw or destroy.
    if (g == nullptr) continue;
    gif_frame *f = get_gif_frame(g);
    EXPECT_EQ(f != nullptr, c.first_frame);
    if (f != nullptr) {
      EXPECT_EQ(get_bitmap_pixel(f->bmp, 0, 0), c.at_0_0);
    }
    eui_size size = {8, 8};
    canvas *cv = create_custom_canvas(&size, 32, CANVAS_FLAG_BLEND_SOURCE | CANVAS_FLAG_DRAWABLE);
    // A player without a frame has nothing to draw and reports -1.
    EXPECT_EQ(render_gif(g, cv), f != nullptr ? 0 : -1);
    destroy_canvas(cv);
    // Whatever follows ends: finished, or a frame that cannot be decoded.
    for (int i = 0; i < 20 && timer_armed(); ++i) advance(1000);
    // The loop above allows at most 20 seconds of virtual time, by which the player must have
    // stopped its timer.
    EXPECT_FALSE(timer_armed());
    destroy_gif(player_);
    player_ = nullptr;
    timers_.clear();
  }
  EXPECT_EQ(create_gif(dir_.file("missing.gif").c_str(), target(), nullptr, 1, 1), nullptr);
  EXPECT_EQ(create_gif(nullptr, target(), nullptr, 1, 1), nullptr);
}

// The player composes each frame in place and undoes a disposal on the previous image's
// rectangle only. Random animations (sub-rectangles, every disposal, transparent indices) must
// show, frame after frame and over a second pass, exactly what the two-picture composition
// shows: copy the saved picture, draw the image, then fill, keep or take over the saved picture.
TEST_F(GifTest, InPlaceCompositionMatchesTheTwoPictureComposition) {
  // The fixed seed makes the rounds the same on each run, so a failing round can be repeated.
  std::mt19937 random(20);
  auto below = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  for (int round = 0; round < 6; ++round) {
    Animation a;
    a.width = 9 + below(8);
    a.height = 7 + below(8);
    a.loop_count = 2;
    for (int i = 0; i < 10; ++i) {
      GifFrame f;
      // The rectangle stays inside the screen: on a screen 10 wide with left at 7, the width is 1
      // to 3. The model below can therefore index its pictures without clipping.
      f.left = below(a.width);
      f.top = below(a.height);
      f.width = 1 + below(a.width - f.left);
      f.height = 1 + below(a.height - f.top);
      f.pixels.resize(static_cast<size_t>(f.width * f.height));
      for (uint8_t &p : f.pixels) p = static_cast<uint8_t>(below(4));
      f.delay_cs = 10;
      f.disposal = below(4);
      f.transparent = below(3) == 0 ? below(4) : -1;
      a.frames.push_back(f);
    }
    SCOPED_TRACE(round);
    ASSERT_NE(play(encode(a), 0), nullptr);

    const size_t count = static_cast<size_t>(a.width * a.height);
    // saved starts white and is not reset between the passes, so the second pass begins on what
    // the last frame of the first left behind.
    std::vector<uint32_t> saved(count, 0xFFFFFFFFu), current;
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t n = 0; n < a.frames.size(); ++n) {
        const GifFrame &f = a.frames[n];
        current = saved;
        for (int y = 0; y < f.height; ++y) {
          for (int x = 0; x < f.width; ++x) {
            int index = f.pixels[static_cast<size_t>(y * f.width + x)];
            // A transparent pixel is written with its own colour and alpha 0. It does not let the
            // pixel beneath it remain.
            current[static_cast<size_t>((f.top + y) * a.width + f.left + x)] =
                argb(a.global[static_cast<size_t>(index)], index == f.transparent ? 0 : 0xFF);
          }
        }
        if (f.disposal == 2) {
          // With a transparent index the area returns to white, otherwise to the background
          // colour, entry 3 of the global table, which is Animation's default background.
          uint32_t color = f.transparent >= 0 ? 0xFFFFFFFFu : argb(a.global[3]);
          for (int y = f.top; y < f.top + f.height; ++y)
            for (int x = f.left; x < f.left + f.width; ++x)
              saved[static_cast<size_t>(y * a.width + x)] = color;
        } else if (f.disposal != 3) {
          // Disposal 0 and 1 keep the composed picture. Disposal 3 leaves saved as it was, which
          // undoes this frame for the next one.
          saved = current;
        }
        // Steps the unstarted player directly, so neither the clock nor a timer takes part. The
        // loop count of 2 provides the second pass.
        ASSERT_NE(gif_get_next_frame(player_), nullptr);
        std::vector<uint32_t> shown;
        for (int y = 0; y < a.height; ++y)
          for (int x = 0; x < a.width; ++x) shown.push_back(pixel(x, y));
        ASSERT_EQ(shown, current) << "pass " << pass << " frame " << n;
      }
    }
    destroy_gif(player_);
    player_ = nullptr;
  }
}

TEST(GifPixels, FillAndCopy) {
  uint32_t out[5] = {};
  // The length counts pixels, not bytes: four are filled and the fifth stays 0.
  FillGIF(out, 0x12345678, 4);
  EXPECT_EQ(out[3], 0x12345678u);
  EXPECT_EQ(out[4], 0u);
  const uint8_t table[] = {1, 2, 3, 4, 5, 6};
  const uint8_t indices[] = {0, 1, 1, 7, 0};
  // The table holds two colours. Index 1 comes out with alpha 0 when the last argument is 1 and
  // opaque when it is 0, as the second call shows. Index 7 has no colour and becomes opaque black.
  CopyGIF(out, indices, 5, 1, table, 2, 1);
  EXPECT_EQ(out[0], 0xFF010203u);
  EXPECT_EQ(out[1], 0x00040506u);
  EXPECT_EQ(out[3], 0xFF000000u);  // beyond the table
  CopyGIF(out, indices, 2, 1, table, 2, 0);
  EXPECT_EQ(out[1], 0xFF040506u);

  gif_frame *f = gif_construct_frame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(gif_get_frame_delay(f), 0);
  gif_set_frame_delay(f, 70);
  EXPECT_EQ(gif_get_frame_delay(f), 70);
  EXPECT_EQ(gif_get_frame_delay(nullptr), -1);
  // The bitmap is handed to the frame, and the test frees just the frame afterwards.
  gif_set_frame_bitmap(f, create_bitmap(2, 2, 32));
  EXPECT_NE(gif_get_frame_bitmap(f), nullptr);
  gif_destroy_frame(f);
  gif_destroy_frame(nullptr);
}

}  // namespace
