// Statistics actions: payload encoding, buffer growth with a new id, sends to the reporter's
// user-action file.
#include "shell/stat_action.h"

#include <gtest/gtest.h>

#include <string>

#include "reporter/user_action_file.h"
#include "temp_dir.h"
#include "uac_reader.h"

namespace {

// Builds statistics actions field by field and compares the bytes that arrive in the reporter's
// file. An action is addressed by an id, and each setter returns the id to use from then on, which
// changes when the buffer grows. The fixture sets the reporter's folder and the route to it before
// it creates the service, and takes the route away only after the service is destroyed. A click
// goes the same way to the file but needs no open action.
class StatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(reporter_init(dir_.path().c_str(), int32_t(dir_.path().size())), 0);
    stat_set_reporter(reporter_mobile_user_action_to_file);
    ASSERT_EQ(stat_create(&service_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(stat_destroy(service_), 0);
    stat_set_reporter(nullptr);
    reporter_init("", 0);
  }
  std::vector<shelltest::UacRecord> records() { return shelltest::read_uac(dir_.file("uac")); }
  qvtest::TempDir dir_;
  stat_service *service_ = nullptr;
};

TEST_F(StatTest, FieldsInOrderReachTheFile) {
  // The slot already holds the service from SetUp, so a second create is refused instead of
  // overwriting the pointer.
  EXPECT_EQ(stat_create(&service_), STAT_ERR_SLOT_SET);
  int32_t id = stat_create_action(service_, 301, 7);
  ASSERT_GT(id, 0);
  EXPECT_EQ(stat_set_u32value(service_, id, 0x01020304u), id);
  EXPECT_EQ(stat_set_u64value(service_, id, 0x1122334455667788ull), id);
  EXPECT_EQ(stat_set_str(service_, id, "abc", 3), id);
  ASSERT_EQ(stat_send_action(service_, id), 0);
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].source, 301);
  EXPECT_EQ(r[0].action, 7);
  // 4 bytes of u32 and 8 of u64, low byte first, then the text as a 4-byte length and its 3
  // characters: 19 bytes. The explicit size keeps the zero bytes of the length.
  EXPECT_EQ(r[0].payload, std::string("\x04\x03\x02\x01\x88\x77\x66\x55\x44\x33\x22\x11"
                                      "\x03\0\0\0abc",
                                      19));
}

TEST_F(StatTest, GrowthChangesTheIdAndUnknownIdsWriteNothing) {
  int32_t id = stat_create_action(service_, 1, 1);
  ASSERT_GT(id, 0);
  EXPECT_EQ(stat_action_capacity(service_, id), 256u);
  std::string text(300, 'x');
  // The text needs 4 + 300 = 304 bytes, more than the 256 available, so the buffer doubles to 512
  // and the action gets a new id.
  int32_t grown = stat_set_str(service_, id, text.data(), uint32_t(text.size()));
  ASSERT_GT(grown, 0);
  EXPECT_NE(grown, id);
  EXPECT_EQ(stat_action_capacity(service_, grown), 512u);
  EXPECT_EQ(stat_set_u32value(service_, id, 1), -1);  // the old id is gone
  EXPECT_NE(stat_send_action(service_, id), 0);
  EXPECT_NE(stat_send_action(service_, 999999), 0);
  // Neither the refused value nor the two failed sends left a record.
  EXPECT_TRUE(records().empty());
  ASSERT_EQ(stat_send_action(service_, grown), 0);
  EXPECT_NE(stat_send_action(service_, grown), 0);  // already sent
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  // The 4-byte length and 300 characters; the value refused under the old id is not among them.
  EXPECT_EQ(r[0].payload.size(), 304u);
  // An open action is dropped unsent by the service's destruction (leak-checked).
  ASSERT_GT(stat_create_action(service_, 2, 2), 0);
}

TEST_F(StatTest, ClickIsWrittenAtOnce) {
  // Works with a null service, and the record is in the file when the call returns.
  EXPECT_EQ(stat_click_proc(nullptr, 0x02000401, 1234, 3), 0);
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].source, 201);
  EXPECT_EQ(r[0].action, 1);
  // Four 32-bit words: 101, then the three values of the call in their order.
  ASSERT_EQ(r[0].payload.size(), 16u);
  EXPECT_EQ(shelltest::le32(r[0].payload, 0), 101);
  EXPECT_EQ(shelltest::le32(r[0].payload, 4), 0x02000401);
  EXPECT_EQ(shelltest::le32(r[0].payload, 8), 1234);
  EXPECT_EQ(shelltest::le32(r[0].payload, 12), 3);
}

}  // namespace
