// The local window's texts: the size formatting shared by the library's windows, the subtitle
// test by extension, and the series-folder name.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "local_wnd.h"

namespace {

// 2^30, which divides evenly by 2 and 4 but not by 100, so the hundredths in the cases below leave
// remainders.
const uint64_t GiB = 0x40000000ull;

// The remainder times 100 over the divisor, cut to a whole number, gives the decimals. GiB / 100 *
// 7 alone falls 168 short of seven hundredths after scaling and would read 1.06, hence the + 1000;
// GiB * 199 / 100 is itself cut, so it reads 1.98. A zero divisor yields an empty text without the
// suffix.
TEST(LocalWndText, SizesKeepTwoTruncatedDecimals) {
  struct Case {
    uint64_t v, d;
    const char *suffix, *expected;
  } cases[] = {
      {10 * GiB, GiB, "G", "10G"},
      {GiB + GiB / 2, GiB, "G", "1.5G"},
      {GiB + GiB / 4, GiB, "G", "1.25G"},
      {GiB + GiB / 100 * 7 + 1000, GiB, "G", "1.07G"},  // second decimal only
      {GiB * 199 / 100, GiB, "G", "1.98G"},             // truncated, never rounded up
      {7 * 1048576, GiB, "G", "0G"},
      {1536, 1024, "MB", "1.5MB"},
      {1536, 1024, "", "1.5"},
      {5, 0, "G", ""},
      // Remainders near 2^64 / 100 would overflow a 64-bit product.
      {UINT64_MAX, UINT64_MAX / 2, "", "2"},
      {UINT64_MAX - 1, UINT64_MAX, "", "0.99"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(local_get_div_float_result(c.v, c.d, c.suffix), c.expected) << c.v << "/" << c.d;
}

// 6963 bytes are 0.66 hundredths of a MiB, which truncation alone would show as 0MB; a nonzero
// size is raised to 0.01MB.
TEST(LocalWndText, CellSizesOfSmallFilesAreNeverZero) {
  struct Case {
    uint64_t bytes;
    const char *expected;
  } cases[] = {
      {0, "0MB"},
      {1, "0.01MB"},
      {6963, "0.01MB"},  // a 6.8 KB upload
      {11 * 1024, "0.01MB"},
      {512 * 1024, "0.5MB"},
      {13 * 1048576 + 700 * 1024, "13.68MB"},
  };
  for (const Case &c : cases) EXPECT_EQ(local_cell_size_text(c.bytes), c.expected) << c.bytes;
}

TEST(LocalWndText, SubtitlesByTheirFirstFourExtensionCharacters) {
  // The four characters include the dot, and case is ignored: "a.SRTX" counts as ".srt".
  for (const char *yes :
       {"a.srt", "a.SRT", "a.SRTX", "b.ass", "c.Ssa", "d.smi", "e.psb", "film.mp4.srt", "x.ssafoo"})
    EXPECT_EQ(local_is_subtitle_name(yes), 1) << yes;
  // The last dot decides, so "a.srt.mp4" fails where "film.mp4.srt" passes.
  for (const char *no : {"a.mp4", "srt", "a.sr", "a.srt.mp4", "a.zip", "", ".s"})
    EXPECT_EQ(local_is_subtitle_name(no), 0) << no;
  EXPECT_EQ(local_is_subtitle_name(nullptr), 0);
}

TEST(LocalWndText, SeriesNamesAreCutAtTheLastBlank) {
  EXPECT_EQ(local_cut_at_last_blank("Big Film 第1集"), "Big Film");
  // Each call drops one blank-separated piece.
  EXPECT_EQ(local_cut_at_last_blank(local_cut_at_last_blank("Big Film 第1集")), "Big");
  EXPECT_EQ(local_cut_at_last_blank("NoBlank"), "NoBlank");
}

}  // namespace
