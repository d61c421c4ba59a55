// External subtitle files: times, the four formats, pieces of two lines, the text due at a time,
// encodings, hostile files, matching file names, and loads through an engine slot while its
// text is queried.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "ozm_base/ozm_base.h"
#include "ozm_player/ozm_player.h"
#include "ozm_subtitle/ozm_subtitle.h"
#include "temp_dir.h"

namespace {

// Owns one table for the length of a test and closes it on scope exit, also when a failed ASSERT
// returns early. entries() copies the table into tuples so that a test can compare it whole; a
// null text becomes "(null)", because a std::string cannot be built from a null pointer.
struct Table {
  ozm_subtitle_table *t = ozm_subtitle_table_create();
  ~Table() { ozm_subtitle_close(t); }
  std::vector<std::tuple<int64_t, int64_t, std::string>> entries() const {
    std::vector<std::tuple<int64_t, int64_t, std::string>> out;
    for (int32_t i = 0; i < t->count; ++i)
      out.emplace_back(t->entries[i].start, t->entries[i].end,
                       t->entries[i].text != nullptr ? t->entries[i].text : "(null)");
    return out;
  }
};

// The stream is a temporary, so it is flushed and closed at the end of the statement; a loader
// called on the next line sees the full file. A write that fails is not reported here.
void write(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Converts UTF-8 text to the encoding named by `to`. Failures are recorded with EXPECT, since
// ASSERT needs a function that returns void.
std::string recode(const std::string &utf8, const char *to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << to;
  // Room for four output bytes per input byte plus eight. The Chinese characters used here take
  // three bytes in UTF-8 and two in GBK, BIG5 or UTF-16, so the result is shorter and the rest is
  // cut off below.
  std::string out(utf8.size() * 4 + 8, '\0');
  char *in = const_cast<char *>(utf8.data()), *dst = out.data();
  size_t in_left = utf8.size(), room = out.size();
  // iconv moves `dst` forward and lowers `room` as it writes, so the size of `out` less `room` is
  // the number of bytes produced.
  EXPECT_NE(iconv(cd, &in, &in_left, &dst, &room), size_t(-1)) << to;
  out.resize(out.size() - room);
  iconv_close(cd);
  return out;
}

// The fraction is read as decimal digits, not as a count of milliseconds: ".5" is 500, ".05" is
// 50, and ".123456" is cut to 123. Blanks around the time and a missing fraction are accepted.
// Fewer than three fields, letters, a negative field or an hour count whose milliseconds would not
// fit in 64 bits give -1.
TEST(SubtitleTime, Texts) {
  const struct {
    const char *text;
    int64_t ms;
  } cases[] = {
      {"0:01:02.5", 62500},   {"0:01:02.50", 62500},     {"0:01:02.05", 62050},
      {"00:00:01,000", 1000}, {"01:02:03,456", 3723456}, {"0:00:07.123456", 7123},
      {" 00:00:02,5 ", 2500}, {"0:01:02", 62000},        {"", -1},
      {"12:34", -1},          {"ab:cd:ef,gh", -1},       {"99999999999999:00:00,000", -1},
      {"1:-2:03,000", -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ozm_subtitle_parse_time(c.text, std::strlen(c.text)), c.ms) << c.text;
  // 1 h, 2 min and 3 s are 3600 + 120 + 3 = 3723 s. As with the other parser, two fields alone are
  // refused.
  EXPECT_EQ(ozm_subtitle_parse_psb_time("1:02:03", 7), 3723000);
  EXPECT_EQ(ozm_subtitle_parse_psb_time("1:02", 4), -1);
}

// Each format's text and the table it gives after parsing and splitting: (start, end, text).
TEST(SubtitleParse, Formats) {
  using E = std::vector<std::tuple<int64_t, int64_t, std::string>>;
  // In the smi case "Two" starts at 3000 and the next entry at 33000, so the 10 s limit ends it at
  // 13000; the entry after </BODY> is dropped. In the ass case the text is all that follows the
  // ninth comma, which keeps the comma inside it, \N becomes CRLF, and neither the line of style
  // "image" nor the Comment line gives an entry.
  const struct {
    const char *name;
    int32_t kind;
    std::string text;
    E want;
  } cases[] = {
      {"srt two blocks, CRLF",
       OZM_SUBTITLE_SRT,
       "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n\r\n2\r\n00:00:03,000 --> "
       "00:00:04,500\r\nWorld\r\n",
       {{1000, 2000, "Hello"}, {3000, 4500, "World"}}},
      {"srt three lines: two pieces, half the time each",
       OZM_SUBTITLE_SRT,
       "1\n00:00:10,000 --> 00:00:12,000\nOne\nTwo\nThree\n",
       {{10000, 11000, "One\nTwo"}, {11000, 12000, "Three"}}},
      {"srt blocks out of order are sorted",
       OZM_SUBTITLE_SRT,
       "2\n00:00:05,000 --> 00:00:06,000\nLater\n\n1\n00:00:01,000 --> 00:00:02,000\nFirst\n",
       {{1000, 2000, "First"}, {5000, 6000, "Later"}}},
      {"srt numbers outside 1..7200 are skipped",
       OZM_SUBTITLE_SRT,
       "0\n00:00:01,000 --> 00:00:02,000\nZero\n\n7201\n00:00:03,000 --> 00:00:04,000\nBig\n\n"
       "3\n00:00:05,000 --> 00:00:06,000\nKept\n",
       {{5000, 6000, "Kept"}}},
      {"srt position tags removed",
       OZM_SUBTITLE_SRT,
       "1\n00:00:01,000 --> 00:00:02,000\n{\\an8}Top {\\pos(10,20)}here\n",
       {{1000, 2000, "Top here"}}},
      {"srt block without times is skipped",
       OZM_SUBTITLE_SRT,
       "1\nno times here\nText\n\n2\n00:00:03,000 --> 00:00:04,000\nGood\n",
       {{3000, 4000, "Good"}}},
      {"ass dialogue",
       OZM_SUBTITLE_SSA,
       "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
       "Text\nDialogue: 0,0:00:01.50,0:00:03.00,Default,,0,0,0,,{\\b1}Bold{\\b0}\\Nnext, "
       "comma\nDialogue: 0,0:00:04.00,0:00:05.00,image,,0,0,0,,picture\nComment: "
       "0,0:00:06.00,0:00:07.00,Default,,0,0,0,,no\n",
       {{1500, 3000, "Bold\r\nnext, comma"}}},
      {"smi: an entry lasts to the next, at most 10 s; the last 10 s",
       OZM_SUBTITLE_SMI,
       "<SAMI><HEAD><TITLE>x</TITLE></HEAD>\n<BODY>\n<SYNC Start=1000>One\n"
       "<SYNC Start=3000>Two\n<sync start=33000>Three\n</BODY>\n<SYNC Start=50000>After\n",
       {{1000, 3000, "One"}, {3000, 13000, "Two"}, {33000, 43000, "Three"}}},
      {"psb",
       OZM_SUBTITLE_PSB,
       "{0:00:01}{0:00:02}First\n{0:00:05}{0:00:07}Second|line\n",
       {{1000, 2000, "First"}, {5000, 7000, "Second|line"}}},
  };
  for (const auto &c : cases) {
    Table table;
    EXPECT_EQ(ozm_subtitle_parse(table.t, c.kind, c.text.data(), c.text.size()), 0) << c.name;
    // The wanted tables describe the state after this step: three lines shown from 10000 to 12000
    // become two pieces that meet at 11000.
    ozm_subtitle_split(table.t);
    EXPECT_EQ(table.entries(), c.want) << c.name;
    // Numbers follow the place in the finished table, not the file: the block numbered 3 in the
    // skipping case ends up as entry 1.
    for (int32_t i = 0; i < table.t->count; ++i)
      EXPECT_EQ(table.t->entries[i].number, i + 1) << c.name;
  }
}

// The type is matched without regard to case.
TEST(SubtitleParse, KindByName) {
  EXPECT_EQ(ozm_subtitle_kind_of("/a/Film.srt"), OZM_SUBTITLE_SRT);
  EXPECT_EQ(ozm_subtitle_kind_of("/a/Film.SSA"), OZM_SUBTITLE_SSA);
  EXPECT_EQ(ozm_subtitle_kind_of("/a/Film.ass"), OZM_SUBTITLE_SSA);
  EXPECT_EQ(ozm_subtitle_kind_of("/a/Film.smi"), OZM_SUBTITLE_SMI);
  EXPECT_EQ(ozm_subtitle_kind_of("/a/Film.PSB"), OZM_SUBTITLE_PSB);
  EXPECT_EQ(ozm_subtitle_kind_of("/a/subtitles"), OZM_SUBTITLE_SRT);  // no type: SRT
  // A type that is present but unknown gives 0, unlike a missing type, which counts as SRT.
  EXPECT_EQ(ozm_subtitle_kind_of("/a/Film.txt"), 0);
}

// The table remembers what it last reported, so the steps form one sequence and their order
// matters. CLEAR comes once and KEEP follows while nothing is due; SHOW comes once for an entry
// and SAME follows while it lasts.
TEST(SubtitleTable, TextAtTime) {
  Table table;
  const std::string srt =
      "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:05,000 --> 00:00:07,000\nB\nC\nD\n";
  ASSERT_EQ(ozm_subtitle_parse(table.t, OZM_SUBTITLE_SRT, srt.data(), srt.size()), 0);
  ozm_subtitle_split(table.t);  // A 1-2 s, "B\nC" 5-6 s, D 6-7 s
  const struct {
    int64_t ms;
    int32_t kind;
    const char *text;
  } steps[] = {
      {0, OZM_SUBTITLE_CLEAR, nullptr},
      {500, OZM_SUBTITLE_KEEP, nullptr},
      {1000, OZM_SUBTITLE_SHOW, "A"},
      {1500, OZM_SUBTITLE_SAME, "A"},
      {2500, OZM_SUBTITLE_CLEAR, nullptr},
      {3000, OZM_SUBTITLE_KEEP, nullptr},
      {5200, OZM_SUBTITLE_SHOW, "B\nC"},
      {5800, OZM_SUBTITLE_SAME, "B\nC"},
      // The next piece follows without a gap: shown afresh.
      {6200, OZM_SUBTITLE_SHOW, "D"},
      {9000, OZM_SUBTITLE_CLEAR, nullptr},
      // Back to the start (a seek): searched from the first entry.
      {1200, OZM_SUBTITLE_SHOW, "A"},
      {1400, OZM_SUBTITLE_SAME, "A"},
  };
  // "B\nC\nD" lasts from 5000 to 7000 and is split at 6000, so 6200 falls in the second piece and
  // answers SHOW although both pieces come from one block.
  for (const auto &s : steps) {
    // Reset for each step, so that a pointer left from the step before cannot pass for this step's
    // answer.
    const char *text = nullptr;
    // The query takes microseconds while the entries hold milliseconds: step 5200 asks for
    // 5,200,000.
    EXPECT_EQ(ozm_subtitle_get_text_at_time(table.t, s.ms * 1000, &text), s.kind) << s.ms;
    EXPECT_EQ(text != nullptr ? std::string(text) : "(none)",
              s.text != nullptr ? std::string(s.text) : "(none)")
        << s.ms;
  }
  const char *text = nullptr;
  // A missing table and an empty one answer alike, so a caller needs no check of its own before
  // asking.
  EXPECT_EQ(ozm_subtitle_get_text_at_time(nullptr, 0, &text), OZM_SUBTITLE_CLEAR);
  Table empty;
  EXPECT_EQ(ozm_subtitle_get_text_at_time(empty.t, 0, &text), OZM_SUBTITLE_CLEAR);
}

// Each test gets a fresh fixture, and with it its own home folder and its own folder for source
// files. The two are separate because the converted copy in the home folder keeps the name of its
// source.
class SubtitleFiles : public ::testing::Test {
 protected:
  // Must come before any load, since the loader puts its converted copy below the home folder.
  void SetUp() override { ozm_set_home_folder(home_.path().c_str()); }
  // Writes the bytes to a file, loads it and returns the entries' texts, each followed by "|"; the
  // loader's return value goes to `result`. The table is closed whatever that value is, because a
  // failed load can hand one out too.
  std::string load(const std::string &name, const std::string &bytes, int32_t *result) {
    write(dir_.file(name), bytes);
    ozm_subtitle_table *t = nullptr;
    *result = ozm_subtitle_load_by_path(0, dir_.file(name).c_str(), &t);
    std::string all;
    for (int32_t i = 0; t != nullptr && i < t->count; ++i)
      all += std::string(t->entries[i].text) + "|";
    ozm_subtitle_close(t);
    return all;
  }
  qvtest::TempDir home_, dir_;
};

// The same subtitles in every encoding the loader knows give the same texts, and the converted
// copy lands in the home folder's tmp/ (made private).
TEST_F(SubtitleFiles, EveryEncodingGivesTheSameText) {
  // Traditional characters that GBK and BIG5 can both write, so one text serves for every file.
  // The GBK and BIG5 files carry no byte order mark and must be recognised from their bytes.
  const std::string text =
      "1\n00:00:01,000 --> 00:00:02,000\n影片中的對話\n\n2\n00:00:03,000 --> 00:00:04,000\n"
      "我們明天見面吧\n";
  const struct {
    const char *name;
    std::string bytes;
  } files[] = {
      {"utf8.srt", text},
      {"utf8bom.srt", "\xEF\xBB\xBF" + text},
      {"utf16le.srt", "\xFF\xFE" + recode(text, "UTF-16LE")},
      {"utf16be.srt", "\xFE\xFF" + recode(text, "UTF-16BE")},
      {"gbk.srt", recode(text, "GBK")},
      {"big5.srt", recode(text, "BIG5")},
  };
  for (const auto &f : files) {
    // Neither success (0) nor failure (-1), so a result that was not set would show up.
    int32_t result = -2;
    EXPECT_EQ(load(f.name, f.bytes, &result), "影片中的對話|我們明天見面吧|") << f.name;
    EXPECT_EQ(result, 0) << f.name;
    struct stat st;
    // The copy is expected under the source's name even for the file that was UTF-8 to begin with.
    EXPECT_EQ(stat((home_.path() + "/tmp/" + f.name).c_str(), &st), 0) << f.name;
  }
  struct stat st;
  ASSERT_EQ(stat((home_.path() + "/tmp").c_str(), &st), 0);
  // Only the owner may list, enter or change the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Hostile files load what they can, or fail, without reading or writing out of bounds.
TEST_F(SubtitleFiles, HostileFiles) {
  const std::string long_line(100000, 'x');
  // The result is 0 as soon as one entry survives and -1 when none does. An unclosed brace shows
  // both: with "ok" before it some text is left and the load succeeds, while a line that starts
  // with it has nothing to show. An hour count of 999999 is still accepted; 99999999999 is not.
  const struct {
    const char *name;
    std::string bytes;
    int32_t result;
  } files[] = {
      {"huge.srt", "99999999999\n99999999999:00:00,000 --> 99999999999:00:01,000\nx\n", -1},
      {"huge_ok.srt", "1\n999999:59:59,999 --> 1000000:00:00,000\nlate\n", 0},
      {"notimes.srt", "1\n\n\n2\nText only\n", -1},
      {"braces.ass", "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{unclosed text\n", -1},
      {"braces_ok.ass", "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,ok{\\b1\n", 0},
      {"nobody.smi", "<SAMI>\n<SYNC Start=1000>text\n", -1},
      {"longline.srt", "1\n00:00:01,000 --> 00:00:02,000\n" + long_line + "\n", 0},
      {"longtimes.psb", "{" + long_line + "}{0:0:1}x\n{0:0:1}{" + long_line + "\n", -1},
      {"binary.srt", std::string("\x00\xff\xfe\x01\x02", 5) + long_line, -1},
      {"empty.srt", "", -1},
      {"unknown.txt", "1\n00:00:01,000 --> 00:00:02,000\nx\n", -1},
  };
  for (const auto &f : files) {
    int32_t result = -2;
    load(f.name, f.bytes, &result);
    EXPECT_EQ(result, f.result) << f.name;
  }
  // Over 16 MiB: refused.
  std::string big = "1\n00:00:01,000 --> 00:00:02,000\nx\n";
  // One byte over the limit. The content starts with a valid block and goes on with blank lines,
  // so the size alone must cause the refusal.
  big.resize(size_t(OZM_SUBTITLE_MAX_FILE) + 1, '\n');
  int32_t result = 0;
  load("big.srt", big, &result);
  EXPECT_EQ(result, -1);
  ozm_subtitle_table *t = nullptr;
  EXPECT_EQ(ozm_subtitle_load_by_path(0, dir_.file("missing.srt").c_str(), &t), -1);
  // A failed load still hands out a table, which the caller has to close.
  ASSERT_NE(t, nullptr);  // the (empty) table answers "clear"
  // The text pointer may be null when the caller wants the kind alone.
  EXPECT_EQ(ozm_subtitle_get_text_at_time(t, 0, nullptr), OZM_SUBTITLE_CLEAR);
  ozm_subtitle_close(t);
}

// 7,200 entries fill the table; more are not kept.
TEST_F(SubtitleFiles, FullTable) {
  std::string srt;
  // One hundred blocks more than the table holds. Block 61 runs from 00:01:01,000 to 00:01:01,500;
  // from 3600 on the minutes wrap to 0, so later blocks repeat earlier times, and entries with
  // equal times must all be kept.
  for (int i = 1; i <= 7300; ++i) {
    srt += std::to_string(i) + "\n";
    char times[64];
    std::snprintf(times, sizeof times, "00:%02d:%02d,000 --> 00:%02d:%02d,500\n", i / 60 % 60,
                  i % 60, i / 60 % 60, i % 60);
    srt += times + std::string("line ") + std::to_string(i) + "\n\n";
  }
  int32_t result = -2;
  load("full.srt", srt, &result);
  EXPECT_EQ(result, 0);
  ozm_subtitle_table *t = nullptr;
  // Loaded a second time because the helper above has already closed its table.
  ASSERT_EQ(ozm_subtitle_load_by_path(0, dir_.file("full.srt").c_str(), &t), 0);
  EXPECT_EQ(t->count, 7200);
  ozm_subtitle_close(t);
}

TEST_F(SubtitleFiles, MatchingNames) {
  for (const char *name :
       {"Film.mkv", "Film.chs.srt", "Film.ass", "Other.srt", "Film_2.srt", "Film.nfo"})
    write(dir_.file(name), "x");
  ozm_match_list list;
  std::set<std::string> found;
  // The callback is a plain function pointer, so the lambda captures nothing and the set travels
  // through `user`. The paths are copied into the set and do not depend on the list afterwards.
  auto collect = [](ozm_match_list *l, void *user) {
    auto *out = static_cast<std::set<std::string> *>(user);
    for (int32_t i = 0; i < l->count; ++i) out->insert(l->paths[i]);
  };
  ASSERT_EQ(ozm_subtitle_find_match_file(dir_.file("Film.mkv").c_str(), &list, &found, collect), 0);
  // The name to match is "Film." with its dot, which leaves out Film_2.srt and Other.srt. Film.mkv
  // and Film.nfo begin with it but are not of a subtitle type.
  EXPECT_EQ(found, (std::set<std::string>{dir_.file("Film.chs.srt"), dir_.file("Film.ass")}));
  EXPECT_EQ(std::string(list.folder), dir_.path() + "/");
  EXPECT_EQ(std::string(list.base_name), "Film.");
  // A name without a type: an empty list, still reported.
  found.clear();
  ASSERT_EQ(ozm_subtitle_find_match_file(dir_.file("noext").c_str(), &list, &found, collect), 0);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(ozm_subtitle_find_match_file(nullptr, &list, &found, collect), -1);
}

// Loads, stops and searches through an engine slot while another thread queries its text, as
// the player front's tick does; run under ThreadSanitizer by `make tsan`.
TEST(SubtitleSlot, LoadWhileQuerying) {
  enginetest::engine_setup();
  qvtest::TempDir dir;
  ozm_set_home_folder(dir.path().c_str());
  std::string srt;
  // All 300 entries cover the same ten minutes, so a query early in the film has a text to find
  // whichever of them is chosen.
  for (int i = 1; i <= 300; ++i)
    srt +=
        std::to_string(i) + "\n00:00:00,000 --> 00:10:00,000\nline " + std::to_string(i) + "\n\n";
  write(dir.file("a.srt"), srt);
  write(dir.file("b.ass"), "Dialogue: 0,0:00:00.00,1:00:00.00,Default,,0,0,0,,other\n");
  int32_t handle = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Creating a slot may fail at first, so it is tried again every 20 ms for up to a minute.
  while (ozm_obj_creat(&handle) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(handle, 0);
  std::atomic<int32_t> loaded{0}, failed{0}, searched{0};
  std::atomic<bool> stop{false};
  // Queries without pause until told to stop. A query must succeed at any moment of a load or a
  // stop; no text is a valid answer, but a text has to come from one of the two files, so a mixed
  // or released one would be noticed.
  std::thread querier([&] {
    while (!stop.load()) {
      ozm_subtitle_info info{};
      ASSERT_EQ(ozm_obj_get_subtitle_info(handle, &info), 0);
      if (info.text == nullptr) continue;
      std::string t(info.text);
      EXPECT_TRUE(t.rfind("line ", 0) == 0 || t == "other") << t;
    }
  });
  // The callback gets a single user pointer, so both counters are packed behind it. The struct
  // must stay alive until the last callback has run, which the final wait of this test sees to.
  struct Counts {
    std::atomic<int32_t> *loaded, *failed;
  } counts{&loaded, &failed};
  auto on_loaded = [](void *user, int32_t result, const char *) {
    auto *c = static_cast<Counts *>(user);
    (result == 0 ? c->loaded : c->failed)->fetch_add(1);
  };
  auto on_found = [](ozm_match_list *, void *user) {
    static_cast<std::atomic<int32_t> *>(user)->fetch_add(1);
  };
  // Even rounds load b.ass and odd ones a.srt, and rounds 4, 9, 14 and 19 stop right after
  // starting. Nothing waits for a load to end before the next begins.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ozm_obj_start_subtitle(handle, 0, dir.file(i % 2 ? "a.srt" : "b.ass").c_str(),
                                     &counts, on_loaded),
              0);
    if (i % 5 == 4) {
      ASSERT_EQ(ozm_obj_stop_subtitle(handle), 0);
    }
    ASSERT_EQ(ozm_obj_find_match_file(handle, &searched, on_found), 0);
  }
  ASSERT_EQ(ozm_obj_start_subtitle(handle, 0, dir.file("missing.srt").c_str(), &counts, on_loaded),
            0);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // 20 loads and the missing file make 21 results. A load that was stopped or overtaken by the
  // next still reports once, and reports success, as the counts below require.
  while ((loaded.load() + failed.load() < 21 || searched.load() < 20) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop.store(true);
  // The querying thread uses the handle and the locals by reference, so it has to end before the
  // slot is closed.
  querier.join();
  EXPECT_EQ(loaded.load(), 20);
  EXPECT_EQ(failed.load(), 1);
  EXPECT_EQ(searched.load(), 20);
  // A load started just before the close is waited for by the slot's teardown.
  ASSERT_EQ(ozm_obj_start_subtitle(handle, 0, dir.file("a.srt").c_str(), &counts, on_loaded), 0);
  ASSERT_EQ(ozm_obj_close(handle), 0);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ozm_subtitle_info info{};
  // The close returns before the slot is gone; the handle is refused once the teardown is over.
  while (ozm_obj_get_subtitle_info(handle, &info) != OZM_ERR_HANDLE &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ozm_obj_get_subtitle_info(handle, &info), OZM_ERR_HANDLE);
  // 21 earlier results and one for the last load. The sum is checked because that load may end
  // either way when the close overtakes it.
  EXPECT_EQ(loaded.load() + failed.load(), 22);
}

}  // namespace
