// The playback threads' timing rules as plain functions of the clock values they read, so the
// rules can be checked apart from the threads.
#pragma once
#include <cstdint>
#include <vector>

struct mif_audio_frame;

// What the video render thread does with a picture while playing.
enum ozm_picture_action { OZM_PICTURE_HOLD = 0, OZM_PICTURE_DRAW = 1, OZM_PICTURE_DROP = 2 };
// media_now and picture_time in microseconds; more_queued: newer pictures wait behind it.
// A picture more than 20 ms early is held; one more than 80 ms late is dropped when newer ones
// wait; otherwise it is drawn.
ozm_picture_action ozm_picture_rule(int64_t media_now, int64_t picture_time, bool more_queued);

// Whether the video decoder may decode while no picture buffer is free: only while its last
// picture is at most 40 ms ahead of the clock and the slot is playing.
bool ozm_decode_when_starved(int64_t media_now, int64_t last_decoded_time, bool playing);

// A decoded audio frame longer than 500 ms is cut into 40 ms pieces (bytes per second ÷ 25
// bytes; the last piece takes the rest), each stamped with its own time. Frames of 500 ms or
// less, and frames without a byte rate, are returned whole. The input frame is consumed.
std::vector<mif_audio_frame *> ozm_split_audio_frame(mif_audio_frame *frame);

// The audio decode thread's rule for a packet after a seek, while audio and video are resyncing.
enum ozm_resync_action {
  OZM_RESYNC_WAIT_VIDEO = 0,  // the first video time is not known yet
  OZM_RESYNC_DROP = 1,        // too late (over 4 s past the video) or before the first picture
  OZM_RESYNC_HOLD = 2,        // audio starts later: wait until the pictures reach it
  OZM_RESYNC_PASS = 3,        // audio and video have met
};
// The value of "first video time" while it is not known.
const int64_t OZM_TIME_UNKNOWN = INT64_MIN;
ozm_resync_action ozm_resync_rule(int64_t packet_time, int64_t first_audio_time,
                                  int64_t first_video_time, int64_t current_video_time);
