/*
 * Drives text fields and text views with simulated taps and key presses, then checks text, focus,
 * delegate calls and keyboard notifications. The fixture turns keyboard notifications into "show"
 * and "hide" entries in one list, and the recording delegates log their calls the same way, so a
 * test compares whole sequences and notices a missing, extra or reordered event. Typed text goes
 * to the first responder, so typing has an effect only after a tap or become_first_responder.
 * Looks are checked by comparing snapshot pixels.
 */
#include <gtest/gtest.h>

#include "platform/notification.h"
#include "platform/text_field.h"
#include "platform/text_view.h"
#include "platform_test_support.h"

namespace platform {
namespace {

class RecordingFieldDelegate : public TextFieldDelegate {
 public:
  // The answer given to the field. The question is logged before it is answered, so a refusal
  // still leaves "should-begin" in calls.
  bool allow_begin = true;
  std::vector<std::string> calls;
  bool text_field_should_begin_editing(TextField &) override {
    calls.push_back("should-begin");
    return allow_begin;
  }
  void text_field_did_begin_editing(TextField &) override { calls.push_back("did-begin"); }
  void text_field_did_end_editing(TextField &) override { calls.push_back("did-end"); }
  bool text_field_should_return(TextField &field) override {
    calls.push_back("return:" + field.text());
    return true;
  }
};

class RecordingViewDelegate : public TextViewDelegate {
 public:
  std::vector<std::string> changes;
  void text_view_did_change(TextView &view) override { changes.push_back(view.text()); }
};

class TextControlsTest : public PlatformUiTest {
 protected:
  void SetUp() override {
    PlatformUiTest::SetUp();
    auto &center = NotificationCenter::default_center();
    for (const char *name : {kKeyboardDidShowNotification, kKeyboardDidHideNotification}) {
      observers_.push_back(center.add_observer(name, nullptr, [this](const Notification &n) {
        keyboard_.push_back(n.name == kKeyboardDidShowNotification ? "show" : "hide");
      }));
    }
  }
  void TearDown() override {
    // The callbacks capture this fixture, while the center is shared, so a registration left
    // behind could call into a destroyed test.
    for (ObserverId id : observers_) NotificationCenter::default_center().remove_observer(id);
    PlatformUiTest::TearDown();
  }

  std::vector<ObserverId> observers_;
  std::vector<std::string> keyboard_;
};

TEST_F(TextControlsTest, TypingGoesToTheTappedFieldAndReturnAsksTheDelegate) {
  TextField field(Rect{100, 100, 300, 40});
  window_->add_subview(&field);
  RecordingFieldDelegate delegate;
  field.set_delegate(&delegate);
  std::vector<std::string> changes;
  field.set_editing_changed_action([&](TextField &f) { changes.push_back(f.text()); });

  type("x");  // nobody is first responder yet
  EXPECT_EQ(field.text(), "");
  tap_center(field);
  ASSERT_TRUE(field.is_first_responder());
  EXPECT_EQ(keyboard_, (std::vector<std::string>{"show"}));
  type("a");
  type("b");
  type("c");
  // Return reaches the delegate with the finished text, and the editing-changed action does not
  // run for it: changes stays at three entries.
  press(Key::kReturn);
  EXPECT_EQ(changes, (std::vector<std::string>{"a", "ab", "abc"}));
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"should-begin", "did-begin", "return:abc"}));
  EXPECT_EQ(field.text(), "abc");  // Return adds nothing to a field

  EXPECT_TRUE(field.resign_first_responder());
  EXPECT_EQ(keyboard_, (std::vector<std::string>{"show", "hide"}));
  EXPECT_EQ(delegate.calls.back(), "did-end");
}

TEST_F(TextControlsTest, EditingKeysWorkOnWholeCharacters) {
  TextField field(Rect{0, 0, 400, 40});
  window_->add_subview(&field);
  ASSERT_TRUE(field.become_first_responder());
  int32_t changes = 0;
  field.set_editing_changed_action([&](TextField &) { ++changes; });
  // Typed in one go, so it counts as one change. The field drops the line break and keeps the
  // characters on both sides of it.
  type("h\xC3\xA9llo\n\xE4\xB8\xAD");  // "héllo", a line break, "中"
  EXPECT_EQ(field.text(), "h\xC3\xA9llo\xE4\xB8\xAD");
  press(Key::kBackspace);  // the three-byte character goes at once
  EXPECT_EQ(field.text(), "h\xC3\xA9llo");
  press(Key::kHome);
  // Puts the cursor between "h" and "é", so Delete must remove both bytes of the character after
  // it.
  press(Key::kRight);
  press(Key::kDelete);  // "é"
  EXPECT_EQ(field.text(), "hllo");
  press(Key::kEnd);
  type("\xFF\xC3");  // no character at all: dropped, no change notice
  // From the end of "hllo", two steps left put the cursor between "hl" and "lo".
  press(Key::kLeft);
  press(Key::kLeft);
  type("!");
  EXPECT_EQ(field.text(), "hl!lo");
  // The four are the first typing, Backspace, Delete and "!". Cursor moves and the dropped bytes
  // add none.
  EXPECT_EQ(changes, 4);
  press(Key::kHome);
  press(Key::kBackspace);  // nothing before the cursor
  EXPECT_EQ(changes, 4);
}

TEST_F(TextControlsTest, SecureEntryShowsDotsInSnapshots) {
  TextField a(Rect{0, 0, 300, 40}), b(Rect{0, 100, 300, 40});
  window_->add_subview(&a);
  window_->add_subview(&b);
  a.set_text("abc");
  b.set_text("xyz");
  Image plain = snapshot();
  // Shows that the snapshot tells the two texts apart; without this, the equality below would
  // prove nothing about the dots.
  EXPECT_NE(pixels_of(plain, a.frame()), pixels_of(plain, Rect{0, 100, 300, 40}));

  a.set_secure_text_entry(true);
  b.set_secure_text_entry(true);
  // One bullet, three bytes in UTF-8, for each character of "abc". Both texts have three
  // characters, so the two fields must look the same.
  EXPECT_EQ(a.display_text(), "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
  Image secure = snapshot();
  EXPECT_EQ(pixels_of(secure, a.frame()), pixels_of(secure, Rect{0, 100, 300, 40}));
  EXPECT_NE(pixels_of(secure, a.frame()), pixels_of(plain, a.frame()));
  EXPECT_EQ(a.text(), "abc");
}

// A text inset keeps the text (here a password's dots) that many points off the field's edge.
TEST_F(TextControlsTest, TextInsetKeepsTheTextOffTheEdge) {
  // The first column that differs from the field's ground (taken at its right end).
  auto first_ink = [](const Image &shot, int32_t top, int32_t bottom) {
    // The sample point lies right of the scanned columns (0 to 289), so the text must be short
    // enough not to reach it.
    const uint32_t ground = shot.at(295, top + 2);
    // Columns are the outer loop, so the first hit is the leftmost ink in any row; -1 means the
    // field shows none.
    for (int32_t x = 0; x < 290; ++x)
      for (int32_t y = top; y < bottom; ++y)
        if (shot.at(x, y) != ground) return x;
    return -1;
  };
  TextField plain(Rect{0, 0, 300, 40}), inset(Rect{0, 100, 300, 40});
  window_->add_subview(&plain);
  window_->add_subview(&inset);
  // Same text and same dots in both fields, which leaves the inset as the only cause of a shift.
  for (TextField *f : {&plain, &inset}) {
    f->set_secure_text_entry(true);
    f->set_text("secret");
  }
  inset.set_text_inset(4);
  EXPECT_EQ(inset.text_inset(), 4);
  Image shot = snapshot();
  int32_t at_edge = first_ink(shot, 0, 40), kept_off = first_ink(shot, 100, 140);
  ASSERT_GE(at_edge, 0);
  EXPECT_EQ(kept_off, at_edge + 4);
}

TEST_F(TextControlsTest, FocusMovesBetweenFieldsWithTheKeyboardUp) {
  TextField a(Rect{0, 0, 300, 40}), b(Rect{0, 100, 300, 40});
  window_->add_subview(&a);
  window_->add_subview(&b);
  RecordingFieldDelegate refuse;
  refuse.allow_begin = false;
  b.set_delegate(&refuse);
  tap_center(a);
  tap_center(b);  // b refuses to begin: a keeps the input
  EXPECT_TRUE(a.is_first_responder());
  b.set_delegate(nullptr);
  tap_center(b);
  EXPECT_TRUE(b.is_first_responder());
  type("q");
  EXPECT_EQ(a.text(), "");
  EXPECT_EQ(b.text(), "q");
  // Passing the focus from a to b neither hides the keyboard nor shows it again.
  EXPECT_EQ(keyboard_, (std::vector<std::string>{"show"}));
  {
    // Lives only in this block, so it is destroyed while it is still first responder.
    TextField gone(Rect{0, 200, 300, 40});
    window_->add_subview(&gone);
    ASSERT_TRUE(gone.become_first_responder());
  }
  // A first responder that goes away takes the keyboard with it.
  EXPECT_EQ(TextInputView::first_responder(), nullptr);
  EXPECT_EQ(keyboard_, (std::vector<std::string>{"show", "hide"}));
}

TEST_F(TextControlsTest, TextViewKeepsLineBreaksAndReportsEachChange) {
  TextView view(Rect{0, 0, 200, 100});
  window_->add_subview(&view);
  RecordingViewDelegate delegate;
  view.set_delegate(&delegate);
  tap_center(view);
  ASSERT_TRUE(view.is_first_responder());
  type("one");
  press(Key::kReturn);
  // The pair "\r\n" becomes a single line break, and the whole string is reported as one change.
  type("two\r\nthree");
  EXPECT_EQ(view.text(), "one\ntwo\nthree");
  EXPECT_EQ(delegate.changes, (std::vector<std::string>{"one", "one\n", "one\ntwo\nthree"}));
  // The cursor goes from the end of "three" to the line "two", which is shorter, so it lands at
  // that line's end.
  press(Key::kUp);
  type("X");
  EXPECT_EQ(view.text(), "one\ntwoX\nthree");

  view.set_editable(false);
  EXPECT_FALSE(view.is_first_responder());
  EXPECT_FALSE(view.become_first_responder());
}

TEST_F(TextControlsTest, TextViewWrapsAtWordsAndScrollsToTheCursor) {
  // 100 / 8.5 leaves room for 11 whole characters. The 14-letter word does not fit after "aaa bbb
  // ", so it starts a new line and, being too long for that one as well, breaks after 11 letters;
  // the last 3 make the third line.
  TextView view(Rect{0, 0, 100, 40});  // renderer: 8.5 points a character at 17
  view.set_content_inset(EdgeInsets{});
  window_->add_subview(&view);
  view.set_text("aaa bbb cccccccccccccc");
  std::vector<TextView::Line> lines = view.layout_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(view.text().substr(lines[0].start, lines[0].end - lines[0].start), "aaa bbb ");
  EXPECT_EQ(view.text().substr(lines[1].start, lines[1].end - lines[1].start), "ccccccccccc");
  ASSERT_TRUE(view.become_first_responder());
  snapshot();
  // Three lines of 17 points are 51 high, 11 more than the view's 40.
  EXPECT_EQ(view.content_offset_y(), 17 * 3 - 40);  // the last line is in view
}

}  // namespace
}  // namespace platform
