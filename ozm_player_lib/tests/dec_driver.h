// Drives a film through the decoder proxy in the engine's calling order and collects what the
// decoders deliver, for the decoder tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ozm_decoder/dec_proxy.h"

namespace dectest {

struct AudioRecord {
  std::vector<int16_t> samples;
  int64_t pts;
  int32_t bytes_per_second;
  int64_t duration;
};

struct Decoded {
  int32_t analyzed = 0;
  int32_t width = 0, height = 0, channels = 0, sample_rate = 0;
  int32_t video_index = -1, audio_index = -1, subtitle_index = -1;
  std::vector<std::string> pictures;
  std::vector<int64_t> picture_times;
  std::vector<int64_t> video_packet_times;  // dec_get_packet_ts of each video packet, read order
  std::vector<AudioRecord> audio;
  std::vector<std::string> subtitles;
  std::vector<int64_t> subtitle_times;
  std::vector<int64_t> subtitle_ends;
};

// Opens url with dec_create / dec_analyze_info and, when it opens, reads every packet with
// dec_separate_packet, decoding each as the engine's threads would (pictures converted to
// `type`), then drains the video decoder. max_packets bounds the reading (0 = no bound).
Decoded decode_all(const std::string &url, int32_t type = MIF_VFT_YUV420P, int max_packets = 0);

// The picture-buffer callback the driver hands to the decoder (buffers of width × height × 4).
int32_t give_buffer(ozm_dec_slot_words *slot, mif_video_frame **out);

}  // namespace dectest
