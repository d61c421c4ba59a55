// The playback threads' timing rules, on explicit clock values.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "ozm_decoder/dec_proxy.h"
#include "ozm_player/ozm_rules.h"
#include "ozm_player/ozm_slot.h"

namespace {

TEST(EngineRules, PictureTiming) {
  struct Case {
    int64_t media_now, picture;
    bool more;
    ozm_picture_action want;
  } cases[] = {
      {1000000, 1030000, false, OZM_PICTURE_HOLD},  // 30 ms early: held
      {1000000, 1030000, true, OZM_PICTURE_HOLD},
      {1000000, 1020000, false, OZM_PICTURE_DRAW},  // 20 ms early: drawn
      {1100000, 1000000, false, OZM_PICTURE_DRAW},  // 100 ms late, alone: drawn
      {1100000, 1000000, true, OZM_PICTURE_DROP},   // 100 ms late, newer waiting: dropped
      {1080000, 1000000, true, OZM_PICTURE_DRAW},   // 80 ms late: still drawn
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.want, ozm_picture_rule(c.media_now, c.picture, c.more))
        << c.media_now << " " << c.picture << " " << c.more;
}

TEST(EngineRules, DecodingWithoutFreeBuffer) {
  EXPECT_TRUE(ozm_decode_when_starved(1000000, 1040000, true));
  EXPECT_FALSE(ozm_decode_when_starved(1000000, 1040001, true));
  EXPECT_FALSE(ozm_decode_when_starved(1000000, 900000, false));  // paused or buffering
}

TEST(EngineRules, LongAudioFrameIsCutInto40msPieces) {
  const int32_t bps = 44100 * 2 * 2;
  auto *frame = new mif_audio_frame{};
  frame->size = bps * 2 + 100;  // 2 s and a little
  frame->data = new uint8_t[size_t(frame->size)];
  for (int32_t i = 0; i < frame->size; ++i) frame->data[i] = uint8_t(i * 7);
  frame->pts = 5000000;
  frame->bytes_per_second = bps;
  frame->duration = int64_t(frame->size) * 1000000 / bps;
  std::vector<uint8_t> original(frame->data, frame->data + frame->size);
  auto pieces = ozm_split_audio_frame(frame);
  ASSERT_EQ(51u, pieces.size());  // 50 pieces of 40 ms and the rest
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(bps / 25, pieces[i]->size);
    }
    EXPECT_EQ(5000000 + int64_t(i) * 40000, pieces[i]->pts);
    joined.insert(joined.end(), pieces[i]->data, pieces[i]->data + pieces[i]->size);
    mif_audio_frame_free(pieces[i]);
  }
  EXPECT_EQ(original, joined);

  auto *short_frame = new mif_audio_frame{new uint8_t[4], 4, 7, bps, 500000};
  auto whole = ozm_split_audio_frame(short_frame);
  ASSERT_EQ(1u, whole.size());
  EXPECT_EQ(short_frame, whole[0]);
  mif_audio_frame_free(short_frame);
}

TEST(EngineRules, ResyncAfterSeek) {
  const int64_t video = 30000000;
  struct Case {
    int64_t packet, first_audio, first_video, current_video;
    ozm_resync_action want;
  } cases[] = {
      // The first picture's time is not known yet, even when a packet at 0 comes (a seek to 0).
      {0, OZM_TIME_UNKNOWN, OZM_TIME_UNKNOWN, 0, OZM_RESYNC_WAIT_VIDEO},
      // Audio starts 200 ms before the pictures: its packets before them are dropped.
      {video - 200000, video - 200000, video, video, OZM_RESYNC_DROP},
      {video - 20000, video - 200000, video, video, OZM_RESYNC_DROP},
      {video, video - 200000, video, video, OZM_RESYNC_PASS},
      // More than 4 s past the pictures: dropped.
      {video + 4000001, OZM_TIME_UNKNOWN, video, video, OZM_RESYNC_DROP},
      // Audio starts later: held until the pictures reach it.
      {video + 300000, video + 300000, video, video + 100000, OZM_RESYNC_HOLD},
      {video + 300000, video + 300000, video, video + 300000, OZM_RESYNC_PASS},
      // A seek to 0 whose first picture is at 0.
      {0, 0, 0, 0, OZM_RESYNC_PASS},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.want, ozm_resync_rule(c.packet, c.first_audio, c.first_video, c.current_video))
        << c.packet;
}

// A thread's wait on its slot ends when the slot is woken (a message, a flush, a picture), not at
// its time: here a minute that the test never waits out. A wait nobody ends runs its time.
TEST(EngineRules, ASlotWaitEndsWhenTheSlotIsWoken) {
  auto *slot = new ozm_player_slot;
  std::atomic<int> ended{0};
  std::thread waiter([&] {
    ozm_slot_wait(slot, 60u * 1000 * 1000);
    ended.store(1);
  });
  // Woken until the waiter has seen it: a wake before its wait began is not one it waits for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ended.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    ozm_slot_wake(slot);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ended.load(), 1);
  waiter.join();

  const auto start = std::chrono::steady_clock::now();
  ozm_slot_wait(slot, 2000);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(2000));
  delete slot;
}

// A wait for an item does not begin while the item is there, and one push with one wake ends it
// whether the push came before the wait began or during it: the waiter never sleeps through its
// item (a seek's next message, the key frame's packet, the first picture).
TEST(EngineRules, ASlotWaitForAnItemNeverMissesIt) {
  auto *slot = new ozm_player_slot;
  ozm_queue *queue = queue_create_new(4);
  int item = 0;
  for (bool pushed_first : {true, false}) {
    SCOPED_TRACE(pushed_first ? "pushed before the wait" : "pushed during the wait");
    if (pushed_first) {
      queue_push_new(queue, &item);
      ozm_slot_wake(slot);
    }
    std::atomic<int> ended{0};
    std::thread waiter([&] {
      ozm_slot_wait_unless(slot, 60u * 1000 * 1000, [&] { return queue_is_empty_new(queue) == 0; });
      ended.store(1);
    });
    if (!pushed_first) {
      queue_push_new(queue, &item);
      ozm_slot_wake(slot);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ended.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ended.load(), 1);
    ozm_slot_wake(slot);  // a failed waiter still ends
    waiter.join();
    queue_pop_new(queue);
  }
  queue_destory_new(queue);
  delete slot;
}

}  // namespace
