// The audio output over OpenAL Soft's loopback device: the test mixes the output itself
// (audio_output_render), so buffers finish exactly when the test says.
#include "audio/linux/audio_service.h"

#include <AL/al.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/linux/audio_device.h"
#include "audio/linux/audio_service_impl.h"
#include "platform/audio_session.h"

namespace {

constexpr int32_t kFrames = 1024;  // sample frames per buffer

class AudioServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_output_use_manual(1);
    ASSERT_EQ(init_audio_service(), 0);
    ASSERT_EQ(audio_output_kind(), AUDIO_OUTPUT_MANUAL);
    service_ = create_audio_service(44100, 2, 16);
    ASSERT_NE(service_, nullptr);
    ASSERT_NE(service_->impl, nullptr);
  }
  void TearDown() override {
    destroy_audio_service(service_);
    uninit_audio_service();
    audio_output_use_manual(0);
    platform::audio_session::set_output_volume(1.0f);
  }

  // One buffer of stereo 16-bit samples, every value `level`.
  int32_t play(int64_t ts, int16_t level = 1000, int32_t frames = kFrames) {
    std::vector<int16_t> pcm(size_t(frames) * 2, level);
    return play_audio_buffer(service_, pcm.data(), int32_t(pcm.size() * 2), ts);
  }
  void consume(int32_t buffers) { ASSERT_EQ(audio_output_render(buffers * kFrames, nullptr), 0); }

  audio_service *service_ = nullptr;
};

TEST_F(AudioServiceTest, ThreeBuffersPlayedTwoConsumed) {
  EXPECT_EQ(play(100), 0);
  EXPECT_EQ(play(200), 0);
  EXPECT_EQ(play(300), 0);
  EXPECT_EQ(get_audio_service_play_state(service_), 1);
  EXPECT_EQ(get_audio_service_frame_count(service_), 3);
  // Nothing has been heard yet: the timestamp of a new service.
  EXPECT_EQ(get_audio_service_ts(service_), 0);

  consume(2);
  EXPECT_EQ(get_audio_service_ts(service_), 200);
  EXPECT_EQ(get_audio_service_frame_count(service_), 1);
  EXPECT_EQ(get_audio_service_play_state(service_), 1);

  consume(1);
  EXPECT_EQ(get_audio_service_ts(service_), 300);
  EXPECT_EQ(get_audio_service_frame_count(service_), 0);
  EXPECT_EQ(get_audio_service_play_state(service_), 0);  // ran dry

  // The next buffer starts the source again.
  EXPECT_EQ(play(400), 0);
  EXPECT_EQ(get_audio_service_play_state(service_), 1);
  consume(1);
  EXPECT_EQ(get_audio_service_ts(service_), 400);
}

TEST_F(AudioServiceTest, TimestampWrapsAroundTheRing) {
  for (int32_t i = 0; i < 250; ++i) {
    ASSERT_EQ(play(1000 + i), 0) << i;
    consume(1);
    ASSERT_EQ(get_audio_service_ts(service_), 1000 + i) << i;
  }
}

TEST_F(AudioServiceTest, PauseHoldsThePositionAndReplayGoesOn) {
  play(10);
  play(20);
  pause_audio_service(service_);
  EXPECT_EQ(get_audio_service_play_state(service_), 0);
  consume(2);
  EXPECT_EQ(get_audio_service_frame_count(service_), 2);
  EXPECT_EQ(get_audio_service_ts(service_), 0);

  replay_audio_service(service_);
  EXPECT_EQ(get_audio_service_play_state(service_), 1);
  replay_audio_service(service_);  // already playing: nothing changes
  consume(1);
  EXPECT_EQ(get_audio_service_ts(service_), 10);
  EXPECT_EQ(get_audio_service_frame_count(service_), 1);

  // A paused source is started again by the next buffer.
  pause_audio_service(service_);
  play(30);
  EXPECT_EQ(get_audio_service_play_state(service_), 1);
  consume(2);
  EXPECT_EQ(get_audio_service_ts(service_), 30);
}

TEST_F(AudioServiceTest, ReplayAfterRunningDryDoesNotPlayFinishedBuffersAgain) {
  play(10, 3000);
  play(20, 3000);
  consume(3);
  EXPECT_EQ(get_audio_service_play_state(service_), 0);
  pause_audio_service(service_);  // stopped: nothing to pause
  replay_audio_service(service_);
  // Nothing is left to play: the output stays silent.
  std::vector<int16_t> out(size_t(kFrames) * 2, 1);
  ASSERT_EQ(audio_output_render(kFrames, out.data()), 0);
  EXPECT_EQ(out[kFrames], 0);
  EXPECT_EQ(get_audio_service_ts(service_), 20);
  EXPECT_EQ(get_audio_service_frame_count(service_), 0);
  // The ring still lines up: the next buffer is the one heard next.
  play(30);
  consume(1);
  EXPECT_EQ(get_audio_service_ts(service_), 30);
}

TEST_F(AudioServiceTest, FlushDropsEverythingAndTheTimestampIsMinusOneUntilABufferFinishes) {
  play(10);
  play(20);
  play(30);
  consume(1);
  EXPECT_EQ(get_audio_service_ts(service_), 10);

  EXPECT_EQ(empty_audio_buffer(service_), 0);
  EXPECT_EQ(get_audio_service_play_state(service_), 0);
  EXPECT_EQ(get_audio_service_frame_count(service_), 0);
  EXPECT_EQ(get_audio_service_ts(service_), -1);
  EXPECT_EQ(service_->impl->used_buffers(), 0);

  play(500);  // queued, not yet heard
  EXPECT_EQ(get_audio_service_ts(service_), -1);
  play(600);
  consume(1);
  EXPECT_EQ(get_audio_service_ts(service_), 500);
  EXPECT_EQ(get_audio_service_frame_count(service_), 1);
}

// The flush's waiting, seen through its seam: sleeps are counted in fake time.
struct FakeWait {
  bool stuck = false;
  int32_t sleeps = 0;
  uint64_t slept_us = 0;
  int32_t checks = 0;
};

int32_t fake_sleep(uint32_t microseconds, void *user) {
  auto *w = static_cast<FakeWait *>(user);
  w->sleeps++;
  w->slept_us += microseconds;
  return 0;
}

bool fake_still_playing(uint32_t source, void *user) {
  auto *w = static_cast<FakeWait *>(user);
  w->checks++;
  if (w->stuck) return true;
  ALint state = 0;
  alGetSourcei(source, AL_SOURCE_STATE, &state);
  return state == AL_PLAYING;
}

TEST_F(AudioServiceTest, FlushEndsWithinItsLimit) {
  play(10);
  play(20);
  // A source that stops at once is flushed without any sleep.
  FakeWait prompt;
  service_->impl->set_flush_wait({fake_sleep, fake_still_playing, &prompt});
  EXPECT_EQ(empty_audio_buffer(service_), 0);
  EXPECT_EQ(prompt.sleeps, 0);
  EXPECT_EQ(prompt.checks, 1);

  // A source that never reports stopped: the flush gives up after one second of 10 ms steps
  // and says so.
  play(30);
  FakeWait stuck;
  stuck.stuck = true;
  service_->impl->set_flush_wait({fake_sleep, fake_still_playing, &stuck});
  EXPECT_EQ(empty_audio_buffer(service_), 1);
  EXPECT_EQ(stuck.sleeps, audio_service_impl::kFlushWaitLimit);
  EXPECT_EQ(stuck.slept_us, 1000000u);

  stuck.stuck = false;
  EXPECT_EQ(empty_audio_buffer(service_), 0);
  EXPECT_EQ(get_audio_service_frame_count(service_), 0);
  service_->impl->set_flush_wait({nullptr, nullptr, nullptr});
}

TEST_F(AudioServiceTest, RingOfOneHundredRefusesTheHundredAndFirst) {
  for (int32_t i = 0; i < 100; ++i) ASSERT_EQ(play(i), 0) << i;
  EXPECT_EQ(get_audio_service_frame_count(service_), 100);
  EXPECT_EQ(play(100), 1);
  EXPECT_EQ(get_audio_service_frame_count(service_), 100);
  consume(1);
  EXPECT_EQ(play(100), 0);
  consume(99);
  EXPECT_EQ(get_audio_service_ts(service_), 99);
  consume(1);
  EXPECT_EQ(get_audio_service_ts(service_), 100);  // the refused buffer was not lost in the ring
}

TEST_F(AudioServiceTest, ErrorsAreNotCountsOrTimestamps) {
  EXPECT_EQ(play_audio_buffer(nullptr, "xx", 2, 0), 1);
  EXPECT_EQ(get_audio_service_play_state(nullptr), -1);
  EXPECT_EQ(get_audio_service_frame_count(nullptr), -1);
  EXPECT_EQ(get_audio_service_ts(nullptr), AUDIO_SERVICE_TS_ERROR);
  EXPECT_EQ(empty_audio_buffer(nullptr), 1);
  pause_audio_service(nullptr);
  replay_audio_service(nullptr);
  set_audio_service_samplerate(nullptr, 8000);
  destroy_audio_service(nullptr);

  // Bad input is refused and the service stays usable.
  EXPECT_EQ(play_audio_buffer(service_, nullptr, 4, 0), 1);
  EXPECT_EQ(play_audio_buffer(service_, "x", 0, 0), 1);
  const int16_t odd[3] = {1, 2, 3};  // not a whole stereo frame: OpenAL refuses it
  EXPECT_EQ(play_audio_buffer(service_, odd, 6, 0), 1);
  EXPECT_EQ(get_audio_service_frame_count(service_), 0);
  EXPECT_EQ(play(7), 0);
  consume(1);
  EXPECT_EQ(get_audio_service_ts(service_), 7);
}

TEST_F(AudioServiceTest, FormatsAndDefaults) {
  struct Case {
    int32_t rate, channels, bits;
    int32_t want_rate, want_channels, want_bits, want_format;
  };
  const Case cases[] = {
      {0, 2, 16, 44100, 2, 16, AL_FORMAT_STEREO16},
      {22050, 3, 24, 22050, 1, 16, AL_FORMAT_MONO16},
      {8000, 1, 8, 8000, 1, 8, AL_FORMAT_MONO8},
      {48000, 2, 8, 48000, 2, 8, AL_FORMAT_STEREO8},
      {44100, 1, 16, 44100, 1, 16, AL_FORMAT_MONO16},
  };
  for (const Case &c : cases) {
    audio_service *s = create_audio_service(c.rate, c.channels, c.bits);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->impl, nullptr);
    EXPECT_EQ(s->impl->get_frequency(), c.want_rate) << c.rate;
    EXPECT_EQ(s->impl->get_channels(), c.want_channels) << c.channels;
    EXPECT_EQ(s->impl->get_bits(), c.want_bits) << c.bits;
    EXPECT_EQ(s->impl->get_format(), c.want_format) << c.rate;
    destroy_audio_service(s);
  }
}

TEST_F(AudioServiceTest, RateZeroPlaysAt44100) {
  // A buffer of 1024 frames at 44,100 Hz on a 44,100 Hz output finishes after 1024 mixed frames;
  // at 22,050 Hz it would take twice as many.
  audio_service *s = create_audio_service(0, 3, 24);  // 44,100 Hz mono 16-bit
  ASSERT_NE(s->impl, nullptr);
  std::vector<int16_t> mono(kFrames, 100);
  ASSERT_EQ(play_audio_buffer(s, mono.data(), int32_t(mono.size() * 2), 42), 0);
  consume(1);
  EXPECT_EQ(get_audio_service_ts(s), 42);

  set_audio_service_samplerate(s, 22050);
  set_audio_service_channels(s, 5);
  EXPECT_EQ(s->sample_rate, 22050);
  EXPECT_EQ(s->channels, 1);
  ASSERT_EQ(play_audio_buffer(s, mono.data(), int32_t(mono.size() * 2), 43), 0);
  consume(1);
  EXPECT_EQ(get_audio_service_ts(s), 42);
  consume(1);
  EXPECT_EQ(get_audio_service_ts(s), 43);
  destroy_audio_service(s);
}

// The mixed level of the middle of one buffer of constant samples.
int16_t heard_level(audio_service *s, int16_t level) {
  std::vector<int16_t> pcm(size_t(kFrames) * 2, level);
  EXPECT_EQ(play_audio_buffer(s, pcm.data(), int32_t(pcm.size() * 2), 0), 0);
  std::vector<int16_t> out(size_t(kFrames) * 2);
  EXPECT_EQ(audio_output_render(kFrames, out.data()), 0);
  return out[kFrames];  // left channel, middle of the buffer
}

TEST_F(AudioServiceTest, LoudnessIsTheServiceVolumeTimesTheSystemVolume) {
  const int16_t full = heard_level(service_, 8000);
  EXPECT_NEAR(full, 8000, 80);

  set_audio_service_volume(service_, 0);  // silent at once, and the buffers still play
  EXPECT_EQ(heard_level(service_, 8000), 0);
  std::vector<int16_t> pcm(size_t(kFrames) * 2, 8000);
  ASSERT_EQ(play_audio_buffer(service_, pcm.data(), int32_t(pcm.size() * 2), 77), 0);
  std::vector<int16_t> out(size_t(kFrames) * 4);
  ASSERT_EQ(audio_output_render(kFrames * 2, out.data()), 0);
  EXPECT_EQ(get_audio_service_ts(service_), 77);
  set_audio_service_volume(service_, 100);
  EXPECT_NEAR(heard_level(service_, 8000), full, 2);

  platform::audio_session::set_output_volume(0.5f);  // the listener gain follows
  EXPECT_NEAR(heard_level(service_, 8000), full / 2, 80);
  platform::audio_session::set_output_volume(1.0f);

  service_->impl->set_volume(150);  // the source's own volume clamps to 100
  EXPECT_EQ(service_->impl->get_volume(), 100);
  service_->impl->set_volume(25);
  EXPECT_NEAR(heard_level(service_, 8000), full / 4, 80);
}

TEST(AudioOutput, DefaultDeviceOrSilentFallback) {
  // With a sound device the system output opens; on a machine without one (CI) the silent
  // output takes its place, and playback still advances.
  audio_output_use_manual(0);
  ASSERT_EQ(init_audio_service(), 0);
  const int32_t kind = audio_output_kind();
  EXPECT_TRUE(kind == AUDIO_OUTPUT_SYSTEM || kind == AUDIO_OUTPUT_SILENT) << kind;
  EXPECT_EQ(audio_output_render(16, nullptr), 1);  // only the manual output mixes on demand
  audio_service *s = create_audio_service(44100, 2, 16);
  ASSERT_NE(s->impl, nullptr);
  std::vector<int16_t> pcm(64 * 2, 0);
  EXPECT_EQ(play_audio_buffer(s, pcm.data(), int32_t(pcm.size() * 2), 1), 0);
  destroy_audio_service(s);
  uninit_audio_service();
  EXPECT_EQ(audio_output_kind(), AUDIO_OUTPUT_NONE);
}

// Two playbacks overlap as the player makes them (init, create ... destroy, uninit): the first
// one's close leaves the device to the second, whose source goes on playing until its queue has
// drained; the device closes with its last user.
void second_output_survives_first_close(bool manual) {
  audio_output_use_manual(manual ? 1 : 0);
  ASSERT_EQ(init_audio_service(), 0);
  audio_service *a = create_audio_service(44100, 2, 16);
  ASSERT_NE(a->impl, nullptr);
  ASSERT_EQ(init_audio_service(), 0);
  audio_service *b = create_audio_service(44100, 2, 16);
  ASSERT_NE(b->impl, nullptr);
  std::vector<int16_t> pcm(size_t(kFrames) * 2, 1000);
  for (int64_t ts = 1; ts <= 10; ++ts)
    ASSERT_EQ(play_audio_buffer(b, pcm.data(), int32_t(pcm.size() * 2), ts), 0);
  destroy_audio_service(a);
  uninit_audio_service();
  EXPECT_NE(audio_output_kind(), AUDIO_OUTPUT_NONE);
  EXPECT_EQ(get_audio_service_play_state(b), 1);
  // A buffer queued after the close plays too.
  ASSERT_EQ(play_audio_buffer(b, pcm.data(), int32_t(pcm.size() * 2), 11), 0);
  if (manual) {
    ASSERT_EQ(audio_output_render(11 * kFrames, nullptr), 0);
  } else {
    // Mixed by the device (or the silent output's own thread) in real time: 11 buffers of
    // 23 ms. A device that stopped mixing would leave them queued.
    for (int i = 0; i < 400 && get_audio_service_frame_count(b) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(get_audio_service_frame_count(b), 0);
  EXPECT_EQ(get_audio_service_ts(b), 11);
  destroy_audio_service(b);
  EXPECT_NE(audio_output_kind(), AUDIO_OUTPUT_NONE);  // the second init still holds it
  uninit_audio_service();
  EXPECT_EQ(audio_output_kind(), AUDIO_OUTPUT_NONE);
  EXPECT_EQ(audio_output_users(), 0);
  uninit_audio_service();  // one close too many changes nothing
  EXPECT_EQ(audio_output_users(), 0);
  audio_output_use_manual(0);
}

TEST(AudioOutput, SecondOutputSurvivesTheFirstOnesClose) {
  SCOPED_TRACE("manual loopback");
  second_output_survives_first_close(true);
  SCOPED_TRACE("default device or silent output");
  second_output_survives_first_close(false);
}

TEST(AudioOutput, CreateOpensTheDeviceWhenClosed) {
  audio_output_use_manual(1);
  ASSERT_EQ(audio_output_kind(), AUDIO_OUTPUT_NONE);
  audio_service *s = create_audio_service(44100, 2, 16);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->impl, nullptr);
  EXPECT_EQ(audio_output_kind(), AUDIO_OUTPUT_MANUAL);
  destroy_audio_service(s);
  uninit_audio_service();
  audio_output_use_manual(0);
}

}  // namespace
