/*
 * Exercises a settings store that keeps values as text and converts them for the typed getters and
 * setters. A getter takes its default from the caller's variable or buffer; if the key is absent,
 * that default is stored and answers later reads. The fixture starts the OS layer before the store
 * and shuts them down in reverse, so its tests do not share items. The critical error code is
 * tested without the fixture.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/errcode.h"
#include "common/qv_os.h"

namespace {

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vz_os_init(), 0);
    ASSERT_EQ(settings_initialize(), 0);
    ASSERT_EQ(settings_initialize(), 0);  // a second call changes nothing
  }
  void TearDown() override {
    settings_uninitialize();
    vz_os_uninit();
  }

  // Reading an absent key this way also creates it from dflt, so a check made with this helper can
  // change what later reads return.
  std::string get(const char *key, const char *dflt) {
    char buf[SETTINGS_VALUE_SIZE];
    snprintf(buf, sizeof(buf), "%s", dflt);
    EXPECT_EQ(settings_get_str_item(key, buf), 0);
    return buf;
  }
};

TEST_F(Settings, ReadingAnAbsentKeyRecordsTheDefault) {
  int32_t v = 16384;
  ASSERT_EQ(settings_get_int_item("vod.buffer_size", &v), 0);
  EXPECT_EQ(v, 16384);
  // A different default shows that the stored 16384 wins over the caller's 99.
  v = 99;
  ASSERT_EQ(settings_get_int_item("vod.buffer_size", &v), 0);
  EXPECT_EQ(v, 16384);
  EXPECT_EQ(get("vod.buffer_size", "x"), "16384");

  int32_t flag = 7;  // reduced to 1
  ASSERT_EQ(settings_get_bool_item("p2p.enable", &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(get("p2p.enable", ""), "1");
  // A nonzero integer, here -3, reads back as 1; flag is reset to 0 first so the getter has to
  // write it.
  ASSERT_EQ(settings_set_int_item("p2p.enable", -3), 0);
  flag = 0;
  ASSERT_EQ(settings_get_bool_item("p2p.enable", &flag), 0);
  EXPECT_EQ(flag, 1);
  ASSERT_EQ(settings_set_bool_item("p2p.enable", 0), 0);
  ASSERT_EQ(settings_get_bool_item("p2p.enable", &flag), 0);
  EXPECT_EQ(flag, 0);
  ASSERT_EQ(settings_set_int_item("cm.max_pipes", -128), 0);
  v = 0;
  ASSERT_EQ(settings_get_int_item("cm.max_pipes", &v), 0);
  EXPECT_EQ(v, -128);
}

TEST_F(Settings, TrimsOnlyNewItems) {
  ASSERT_EQ(settings_set_str_item("  http.agent\t", " \tLumbra HD \r\n"), 0);
  EXPECT_EQ(get("http.agent", "default"), "Lumbra HD");
  EXPECT_EQ(get("  http.agent\t", "other"), "other");  // only the trimmed form is stored
  // The key exists by now, so the new value replaces the old one with its spaces kept.
  ASSERT_EQ(settings_set_str_item("http.agent", "  spaced  "), 0);
  EXPECT_EQ(get("http.agent", ""), "  spaced  ");
  char buf[SETTINGS_VALUE_SIZE] = " absent default ";
  ASSERT_EQ(settings_get_str_item("new.key", buf), 0);
  EXPECT_STREQ(buf, " absent default ");  // the caller's buffer is untouched
  // The default was trimmed on its way into the store, so this second read differs from the first.
  EXPECT_EQ(get("new.key", ""), "absent default");
}

TEST_F(Settings, CutsLongValuesAndRefusesNulls) {
  std::string long_value(300, 'v');
  ASSERT_EQ(settings_set_str_item("a.long", long_value.c_str()), 0);
  EXPECT_EQ(get("a.long", ""), std::string(255, 'v'));
  // Replacing an item cuts like adding one: 280 characters become 255.
  ASSERT_EQ(settings_set_str_item("a.long", (std::string(280, 'w')).c_str()), 0);
  EXPECT_EQ(get("a.long", ""), std::string(255, 'w'));
  std::string long_key(300, 'k');
  ASSERT_EQ(settings_set_str_item(long_key.c_str(), "1"), 0);
  // Keys are cut too, so the first 255 characters find the item set under 300.
  EXPECT_EQ(get(std::string(255, 'k').c_str(), ""), "1");

  char buf[SETTINGS_VALUE_SIZE] = "";
  int32_t v = 0;
  EXPECT_EQ(settings_set_str_item(nullptr, "x"), SETTINGS_ERR_NULL_KEY);
  EXPECT_EQ(settings_set_str_item("k", nullptr), SETTINGS_ERR_NULL_VALUE);
  EXPECT_EQ(settings_get_str_item(nullptr, buf), SETTINGS_ERR_NULL_KEY);
  EXPECT_EQ(settings_get_str_item("k", nullptr), SETTINGS_ERR_NULL_VALUE);
  EXPECT_EQ(settings_get_int_item("k", nullptr), SETTINGS_ERR_NULL_VALUE);
  EXPECT_EQ(settings_get_bool_item(nullptr, &v), SETTINGS_ERR_NULL_KEY);
}

TEST_F(Settings, StartsEmptyAfterRestart) {
  ASSERT_EQ(settings_set_str_item("x.y", "1"), 0);
  settings_uninitialize();
  EXPECT_EQ(settings_set_str_item("x.y", "1"), -1);  // no store
  ASSERT_EQ(settings_initialize(), 0);
  EXPECT_EQ(get("x.y", "fresh"), "fresh");
}

TEST(CriticalError, HoldsTheLastCode) {
  EXPECT_EQ(get_critical_error(), 0);
  set_critical_error(6163);
  EXPECT_EQ(get_critical_error(), 6163);
  // Puts back the 0 that the first check expects, so the test can be repeated in one process.
  set_critical_error(0);
  EXPECT_EQ(get_critical_error(), 0);
}

}  // namespace
