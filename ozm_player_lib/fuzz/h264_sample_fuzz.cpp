// Fuzzes the section path's H.264 byte handling: the Annex-B conversion (in place, inside the
// sample, every start code becoming the length of the unit after it), the NAL walk that finds
// IDR pictures, the start-code check of parameter sets and the avcC record reads, and the
// section writer taking the sample.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ozm_decoder/h264_nal.h"
#include "ozm_decoder/mp4muxer.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A sample, as the writer gets it: converted in place, and then a chain of length prefixes
  // that covers it exactly.
  std::vector<uint8_t> sample(data, data + size);
  const bool annexb = h264_has_start_code(sample.data(), sample.size());
  check(h264_annexb_to_length_prefixed(sample.data(), sample.size()) == annexb);
  if (annexb) {
    size_t at = 0;
    while (at + 4 <= sample.size()) at += 4 + be32(&sample[at]);
    check(at == sample.size());
  } else {
    check(size == 0 || std::memcmp(sample.data(), data, size) == 0);
  }
  for (int32_t n = 0; n <= 5; ++n) {
    h264_sample_has_idr(data, size, n);
    h264_sample_has_idr(sample.data(), sample.size(), n);
  }
  // The same bytes as extradata.
  analyze_fix_sps_pps(data, size);
  int32_t length_size = h264_avcc_length_size(data, size);
  check(length_size == 0 || length_size == 1 || length_size == 2 || length_size == 4);
  int32_t refs = h264_avcc_max_ref_frames(data, size);
  check(refs >= -1 && refs <= 0xFFFF);

  // The writer: the sample goes to /dev/null; the tables refuse what they cannot hold.
  static mp4muxer *writer = nullptr;
  static int64_t dts = 0;
  if (writer == nullptr &&
      mp4muxer_create_mp4_h264(&writer, "/dev/null", 1000, 320, 240, data, int32_t(size)) != 0)
    return 0;
  std::vector<uint8_t> copy(data, data + size);
  int32_t r = mp4muxer_push_h264_sample(writer, copy.data(), int32_t(copy.size()),
                                        size > 0 ? data[0] & 1 : 0, dts, dts + (size % 7) * 40);
  dts += 40;
  if (r == MP4MUXER_TABLES_FULL || mp4muxer_sample_count(writer) >= 1000) {
    mp4muxer_write2file(writer, 0);
    writer = nullptr;
    dts = 0;
  }
  return 0;
}
