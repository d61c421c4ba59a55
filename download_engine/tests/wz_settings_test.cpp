// The settings file "vzm.cfg": reads with defaults, the file's format both ways, refused texts,
// rewrites that keep the old file until the new one is in place, and a writer killed with
// SIGKILL at random moments.
#include "vzm/wz_settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "interface/qv_file.h"
#include "temp_dir.h"

namespace {
namespace wz_settings_test {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

class WzSettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { wz_settings_uninitialize(); }
  std::string cfg() const { return dir_.file("vzm.cfg"); }
  void load(const std::string &text) {
    write_file(cfg(), text);
    ASSERT_EQ(wz_settings_initialize(dir_.path().c_str()), 0);
  }
  std::string get(const char *key, const char *fallback = "") {
    char value[WZ_SETTINGS_VALUE_SIZE];
    snprintf(value, sizeof value, "%s", fallback);
    EXPECT_EQ(wz_settings_get_str_item(key, value), 0);
    return value;
  }
  qvtest::TempDir dir_;
};

TEST_F(WzSettingsTest, MissingKeyTakesTheDefaultAndIsWritten) {
  ASSERT_EQ(wz_settings_initialize(dir_.path().c_str()), 0);
  int32_t n = 5;
  ASSERT_EQ(wz_settings_get_int_item("download_task.max_cache_num", &n), 0);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(read_file(cfg()), "download_task.max_cache_num=5\n");
  int32_t flag = 7;  // a boolean default is stored as 0 or 1
  ASSERT_EQ(wz_settings_get_bool_item("system.task_auto_start", &flag), 0);
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(get("system.peer_id", "  ABC  "), "  ABC  ");
  EXPECT_EQ(read_file(cfg()),
            "download_task.max_cache_num=5\nsystem.task_auto_start=1\nsystem.peer_id=ABC\n");
  n = 0;
  ASSERT_EQ(wz_settings_get_int_item("download_task.max_cache_num", &n), 0);
  EXPECT_EQ(n, 5);
}

TEST_F(WzSettingsTest, ReadingTheFile) {
  struct Case {
    const char *file;
    const char *key;
    const char *want;  // null: the key is absent (the default comes back)
  } cases[] = {
      {"  a.b  =  x y  \n", "a.b", "x y"},    // blanks around key, '=' and end
      {"k=1=2\n", "k", "1=2"},                // the key ends at the first '='
      {"k=first\nk=second\n", "k", "first"},  // the first item of a key wins
      {"no equals sign\nk=v\n", "k", "v"},    // lines without '=' are skipped
      {"k=v\r\n", "k", "v"},                  // CR LF line ends
      {"k=v\nlast=cut", "last", nullptr},     // a last line without newline is ignored
      {"=v\nk=w\n", "k", "w"},                // an empty key is an item of its own
      {"K=upper\n", "k", nullptr},            // keys are case-sensitive
      {"", "k", nullptr},                     // empty file
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    load(c.file);
    EXPECT_EQ(get(c.key, "dflt"), c.want != nullptr ? c.want : "dflt");
    wz_settings_uninitialize();
  }
}

TEST_F(WzSettingsTest, LongTextsAreCutAndLongLinesDropped) {
  std::string long_value(300, 'v');
  std::string huge_line = "huge=" + std::string(3000, 'h') + "\n";
  load(huge_line + "k=" + long_value + "\n" + huge_line);
  EXPECT_EQ(get("k"), std::string(255, 'v'));
  EXPECT_EQ(get("huge", "none"), "none");
  ASSERT_EQ(wz_settings_set_str_item("k2", long_value.c_str()), 0);
  EXPECT_EQ(get("k2"), std::string(255, 'v'));
  std::string long_key(300, 'q');
  ASSERT_EQ(wz_settings_set_int_item(long_key.c_str(), 3), 0);
  int32_t n = 0;
  ASSERT_EQ(wz_settings_get_int_item(long_key.c_str(), &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_NE(read_file(cfg()).find(std::string(255, 'q') + "=3\n"), std::string::npos);
}

TEST_F(WzSettingsTest, SetsKeepOrderDuplicatesAndSpaces) {
  load("a=1\nk=first\nk=second\n");
  // Writing an existing key keeps the value's spaces; a new item is trimmed.
  ASSERT_EQ(wz_settings_set_str_item("k", "  spaced  "), 0);
  ASSERT_EQ(wz_settings_set_str_item("  new  ", "  n  "), 0);
  ASSERT_EQ(wz_settings_set_int_item("a", -12), 0);
  ASSERT_EQ(wz_settings_set_bool_item("b", 9), 0);
  EXPECT_EQ(get("k"), "  spaced  ");
  EXPECT_EQ(read_file(cfg()), "a=-12\nk=  spaced  \nk=second\nnew=n\nb=1\n");
  int32_t flag = 0;
  ASSERT_EQ(wz_settings_get_bool_item("a", &flag), 0);
  EXPECT_EQ(flag, 1);
  // After a restart the spaces are trimmed as every read line is.
  wz_settings_uninitialize();
  ASSERT_EQ(wz_settings_initialize(dir_.path().c_str()), 0);
  EXPECT_EQ(get("k"), "spaced");
}

TEST_F(WzSettingsTest, TextsThatWouldNotReadBackAreRefused) {
  load("keep=1\n");
  std::string before = read_file(cfg());
  struct Case {
    const char *key;
    const char *value;
  } cases[] = {{"a=b", "v"}, {"a\nb", "v"}, {"a\rb", "v"}, {"k", "v\nw=x"}, {"k", "v\rw"}};
  for (const Case &c : cases) {
    EXPECT_EQ(wz_settings_set_str_item(c.key, c.value), WZ_SETTINGS_ERR_BAD_TEXT) << c.key;
    char value[WZ_SETTINGS_VALUE_SIZE];
    snprintf(value, sizeof value, "%s", c.value);
    EXPECT_EQ(wz_settings_get_str_item(c.key, value), WZ_SETTINGS_ERR_BAD_TEXT) << c.key;
  }
  EXPECT_EQ(wz_settings_set_int_item("x=y", 1), WZ_SETTINGS_ERR_BAD_TEXT);
  EXPECT_EQ(read_file(cfg()), before);
  EXPECT_EQ(wz_settings_set_str_item(nullptr, "v"), WZ_SETTINGS_ERR_NO_KEY);
  EXPECT_EQ(wz_settings_set_str_item("k", nullptr), WZ_SETTINGS_ERR_NO_VALUE);
  EXPECT_EQ(wz_settings_get_int_item("k", nullptr), WZ_SETTINGS_ERR_NO_VALUE);
}

TEST_F(WzSettingsTest, NotLoadedAndFailedRewrites) {
  int32_t n = 1;
  EXPECT_EQ(wz_settings_get_int_item("k", &n), WZ_SETTINGS_ERR_NO_FOLDER);
  EXPECT_EQ(wz_settings_set_int_item("k", 1), WZ_SETTINGS_ERR_NO_FOLDER);
  EXPECT_EQ(wz_settings_initialize(""), WZ_SETTINGS_ERR_EMPTY_PATH);
  // A folder that is gone: the change stays in memory and the failure is returned.
  std::string gone = dir_.file("gone");
  ASSERT_EQ(qv_mkdir(gone.c_str()), 0);
  ASSERT_EQ(wz_settings_initialize(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  EXPECT_NE(wz_settings_set_int_item("k", 4), 0);
  n = 0;
  EXPECT_EQ(wz_settings_get_int_item("k", &n), 0);
  EXPECT_EQ(n, 4);
  // Once the folder is back, setting the same value writes what the failed save did not.
  ASSERT_EQ(qv_mkdir(gone.c_str()), 0);
  EXPECT_EQ(wz_settings_set_int_item("k", 4), 0);
  EXPECT_EQ(read_file(gone + "/vzm.cfg"), "k=4\n");
}

TEST_F(WzSettingsTest, SetThatChangesNothingLeavesTheFileAsItIs) {
  load("k=1\ns=v\n");
  // A file changed behind the store's back shows whether a set rewrote it.
  write_file(cfg(), "k=1\nmark=x\n");
  ASSERT_EQ(wz_settings_set_int_item("k", 1), 0);
  ASSERT_EQ(wz_settings_set_bool_item("k", 7), 0);  // stored as "1": no change either
  EXPECT_EQ(read_file(cfg()), "k=1\nmark=x\n");
  ASSERT_EQ(wz_settings_set_int_item("k", 2), 0);
  EXPECT_EQ(read_file(cfg()), "k=2\ns=v\n");
}

TEST_F(WzSettingsTest, UninitializeSavesAndAnUnchangedFileIsNotLost) {
  load("system.peer_id=ABCDEF012345003V\n");
  ASSERT_EQ(wz_settings_uninitialize(), 0);
  EXPECT_EQ(read_file(cfg()), "system.peer_id=ABCDEF012345003V\n");
  // No temporary file is left beside it.
  uint32_t count = 0;
  ASSERT_EQ(qv_get_sub_files(dir_.path().c_str(), nullptr, 0, &count), 0);
  EXPECT_EQ(count, 1u);
}

// A child sets the keys k0..k19 over and over, telling the parent before ('B') and after ('E')
// each set; the parent kills it at a random moment and reads the file back raw.
constexpr int kKeys = 20;
constexpr int kRounds = 50;
constexpr char kPeerId[] = "ABCDEF012345003V";

[[noreturn]] void settings_child(const std::string &dir, int round, int fd) {
  if (wz_settings_initialize(dir.c_str()) != 0) _exit(2);
  for (int i = 0;; ++i) {
    char key[16];
    char value[32];
    snprintf(key, sizeof key, "k%d", i % kKeys);
    snprintf(value, sizeof value, "r%d_%d", round, i);
    char note[5] = {'B'};
    memcpy(note + 1, &i, 4);
    if (write(fd, note, 5) != 5) _exit(3);
    if (wz_settings_set_str_item(key, value) != 0) _exit(4);
    note[0] = 'E';
    if (write(fd, note, 5) != 5) _exit(3);
  }
}

TEST(WzSettingsCrashTest, FileReadsBackWholeAfterSigkillAtRandomMoments) {
  qvtest::TempDir dir;
  std::map<std::string, std::string> expected;
  ASSERT_EQ(wz_settings_initialize(dir.path().c_str()), 0);
  ASSERT_EQ(wz_settings_set_str_item("system.peer_id", kPeerId), 0);
  for (int k = 0; k < kKeys; ++k) {
    std::string key = "k" + std::to_string(k);
    ASSERT_EQ(wz_settings_set_str_item(key.c_str(), "start"), 0);
    expected[key] = "start";
  }
  ASSERT_EQ(wz_settings_uninitialize(), 0);
  std::mt19937 random(0xC0FFEE);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      settings_child(dir.path(), round, fds[1]);
    }
    close(fds[1]);
    int kill_after = std::uniform_int_distribution<int>(1, 40)(random);
    int delay_us = std::uniform_int_distribution<int>(0, 3000)(random);
    int begun = -1;
    int done = -1;
    char note[5];
    int notes = 0;
    while (notes < kill_after && read(fds[0], note, 5) == 5) {
      int i;
      memcpy(&i, note + 1, 4);
      (note[0] == 'B' ? begun : done) = i;
      ++notes;
    }
    usleep(delay_us);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << WEXITSTATUS(status);
    while (read(fds[0], note, 5) == 5) {
      int i;
      memcpy(&i, note + 1, 4);
      (note[0] == 'B' ? begun : done) = i;
    }
    close(fds[0]);
    // Whole file: every line complete, each key once.
    std::string text = read_file(dir.file("vzm.cfg"));
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      size_t eq = line.find('=');
      ASSERT_NE(eq, std::string::npos) << line;
      ASSERT_TRUE(found.emplace(line.substr(0, eq), line.substr(eq + 1)).second) << line;
    }
    ASSERT_EQ(found.size(), static_cast<size_t>(kKeys + 1));
    EXPECT_EQ(found["system.peer_id"], kPeerId);
    // Completed sets are there; the one in flight is old or new.
    for (int i = 0; i <= done; ++i) {
      expected["k" + std::to_string(i % kKeys)] =
          "r" + std::to_string(round) + "_" + std::to_string(i);
    }
    std::string in_flight_key;
    if (begun > done) {
      in_flight_key = "k" + std::to_string(begun % kKeys);
      std::string fresh = "r" + std::to_string(round) + "_" + std::to_string(begun);
      EXPECT_TRUE(found[in_flight_key] == expected[in_flight_key] || found[in_flight_key] == fresh)
          << found[in_flight_key];
      expected[in_flight_key] = found[in_flight_key];
    }
    for (const auto &[key, value] : expected) EXPECT_EQ(found[key], value) << key;
  }
  // The module itself reads the last file back.
  ASSERT_EQ(wz_settings_initialize(dir.path().c_str()), 0);
  char value[WZ_SETTINGS_VALUE_SIZE] = "";
  ASSERT_EQ(wz_settings_get_str_item("system.peer_id", value), 0);
  EXPECT_STREQ(value, kPeerId);
  wz_settings_uninitialize();
}

}  // namespace wz_settings_test
}  // namespace
