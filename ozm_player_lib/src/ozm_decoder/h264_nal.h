// H.264 byte helpers of the section path: the start-code form of a sample or a parameter-set
// block, and the walk over a sample's NAL units. Every function bounds its reads by the size
// it is given; none allocates.
#pragma once
#include <cstddef>
#include <cstdint>

// true when data begins with the 4-byte start code 00 00 00 01.
bool h264_has_start_code(const uint8_t *data, size_t size);

// Overwrites every 4-byte start code 00 00 00 01 of a sample that begins with one with the
// big-endian length of the NAL unit after it (up to the next start code, the last one to the end
// of the sample). Samples that do not begin with a start code are left as they are. true when the
// sample was converted.
bool h264_annexb_to_length_prefixed(uint8_t *data, size_t size);

// true when any NAL unit of the sample is an IDR picture (type 5). A sample that begins with a
// start code is walked by its start codes, any other by its big-endian length prefixes of
// length_size bytes (1 to 4); a prefix that runs past the end ends the walk.
bool h264_sample_has_idr(const uint8_t *data, size_t size, int32_t length_size);

// The NAL length size an avcC decoder configuration record declares (1, 2 or 4), or 0 when the
// block is not such a record (too short, or its version byte is not 1).
int32_t h264_avcc_length_size(const uint8_t *extradata, size_t size);

// true when the parameter sets are start-code units: scanning backwards from the end, two 4-byte
// start codes are found (a PPS unit after an SPS unit).
bool analyze_fix_sps_pps(const uint8_t *extradata, size_t size);

// max_num_ref_frames of the first SPS of an avcC decoder configuration record, or -1 when the
// record holds no SPS that can be read.
int32_t h264_avcc_max_ref_frames(const uint8_t *extradata, size_t size);
