// The stage that holds a document's open list entries and their texts: what a closed entry's
// block holds after its fields were given, given again, emptied, or filled beside another open
// entry's.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "movie_data_stage.h"

namespace {

// One text given to a field of the entry in a slot.
struct Give {
  int32_t slot;
  size_t field;  // offset of a MovieInfo string
  std::string text;
};

struct StageCase {
  const char *name;
  std::vector<Give> gives;
  // The slot 0 film's title, director and area once it is closed (slot 1's closed after it).
  std::string title, director, area;
};

constexpr size_t kTitle = offsetof(MovieInfo, title);
constexpr size_t kDirector = offsetof(MovieInfo, director);
constexpr size_t kArea = offsetof(MovieInfo, area);

std::string text_of(const vstring &s) {
  const char *c = vstring_cstr(&s);
  return c != nullptr ? std::string(c, vstring_len(&s)) : std::string();
}

class CatalogueStageTest : public ::testing::TestWithParam<StageCase> {};

TEST_P(CatalogueStageTest, AClosedEntryHoldsEachFieldsLastText) {
  const StageCase &c = GetParam();
  EntryStage stage;
  entry_stage_init(&stage);
  void *places[2] = {entry_stage_open(&stage, 0, MDE_MOVIE),
                     entry_stage_open(&stage, 1, MDE_MOVIE)};
  ASSERT_NE(places[0], nullptr);
  ASSERT_NE(places[1], nullptr);
  for (const Give &g : c.gives) {
    auto *field = reinterpret_cast<vstring *>(static_cast<char *>(places[g.slot]) + g.field);
    ASSERT_EQ(entry_stage_set_text(&stage, g.slot, field, g.text.data(), g.text.size()),
              static_cast<int32_t>(g.text.size()));
  }
  // The film in slot 1 holds "one" as title whenever a case gives it texts.
  auto *first = static_cast<MovieInfo *>(entry_stage_close(&stage, 0));
  auto *second = static_cast<MovieInfo *>(entry_stage_close(&stage, 1));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(text_of(first->title), c.title);
  EXPECT_EQ(text_of(first->director), c.director);
  EXPECT_EQ(text_of(first->area), c.area);
  for (const vstring *s : {&first->title, &first->director, &first->area}) {
    if (s->data == nullptr) continue;
    EXPECT_EQ(s->borrowed, 1u);
    EXPECT_EQ(s->data[s->len], '\0');
  }
  bool second_given = false;
  for (const Give &g : c.gives) second_given = second_given || g.slot == 1;
  EXPECT_EQ(text_of(second->title), second_given ? "one" : "");
  movie_data_entry_destroy(MDE_MOVIE, first);
  movie_data_entry_destroy(MDE_MOVIE, second);
  entry_stage_free(&stage);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogueStageTest,
    ::testing::Values(
        StageCase{"Plain", {{0, kTitle, "A"}, {0, kDirector, "BB"}}, "A", "BB", ""},
        StageCase{"ShorterAgain",
                  {{0, kTitle, "Long title"}, {0, kDirector, "d"}, {0, kTitle, "Short"}},
                  "Short",
                  "d",
                  ""},
        StageCase{"LongerAgain",
                  {{0, kTitle, "ab"}, {0, kArea, "x"}, {0, kTitle, "abcdef"}},
                  "abcdef",
                  "",
                  "x"},
        StageCase{"Emptied", {{0, kTitle, "x"}, {0, kDirector, "y"}, {0, kTitle, ""}}, "", "y", ""},
        StageCase{"EmptiedThenGiven",
                  {{0, kTitle, "x"}, {0, kTitle, ""}, {0, kTitle, "zz"}},
                  "zz",
                  "",
                  ""},
        StageCase{"BesideAnotherEntry",
                  {{1, kTitle, "one"}, {0, kTitle, "zero"}, {1, kArea, "b"}, {0, kArea, "a"}},
                  "zero",
                  "",
                  "a"},
        StageCase{"BesideAnotherEntryGivenAgain",
                  {{0, kTitle, "zero"}, {1, kTitle, "one"}, {0, kTitle, "0"}, {0, kDirector, "dd"}},
                  "0",
                  "dd",
                  ""}),
    [](const ::testing::TestParamInfo<StageCase> &info) { return std::string(info.param.name); });

// Short texts are copied in words that overlap: every length around the word sizes, from a
// source with other bytes on both sides, keeps exactly its bytes, and the film's next text
// follows it untouched.
TEST(CatalogueStageCopyTest, EveryShortLengthKeepsItsBytes) {
  std::string source(128, '#');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + i % 26);
  for (size_t len = 1; len <= 70; ++len) {
    EntryStage stage;
    entry_stage_init(&stage);
    auto *film = static_cast<MovieInfo *>(entry_stage_open(&stage, 0, MDE_MOVIE));
    ASSERT_NE(film, nullptr);
    const std::string text = source.substr(len % 7, len);
    ASSERT_EQ(entry_stage_set_text(&stage, 0, &film->title, source.data() + len % 7, len),
              static_cast<int32_t>(len));
    ASSERT_EQ(entry_stage_set_text(&stage, 0, &film->area, "zz", 2), 2);
    auto *closed = static_cast<MovieInfo *>(entry_stage_close(&stage, 0));
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(text_of(closed->title), text) << len;
    EXPECT_EQ(closed->title.data[len], '\0') << len;
    EXPECT_EQ(text_of(closed->area), "zz") << len;
    movie_data_entry_destroy(MDE_MOVIE, closed);
    entry_stage_free(&stage);
  }
}

}  // namespace
