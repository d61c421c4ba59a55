/*
 * Examines H.264 samples and decoder configuration records byte by byte, and turns start-code
 * samples into length-prefixed ones without moving any payload. The sample walks step from one
 * 4-byte start code or length prefix to the next, while the configuration side unpacks the first
 * parameter set and reads its bit fields in order up to the reference frame count. Nothing is kept
 * between calls.
 */
#include "ozm_decoder/h264_nal.h"

namespace {

bool start_code_at(const uint8_t *data, size_t size, size_t i) {
  return i + 4 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1;
}

// The position of the next 4-byte start code at or after from, or size when there is none.
size_t next_start_code(const uint8_t *data, size_t size, size_t from) {
  for (size_t i = from; i + 4 <= size; ++i)
    if (start_code_at(data, size, i)) return i;
  return size;
}

}  // namespace

bool h264_has_start_code(const uint8_t *data, size_t size) {
  return data != nullptr && start_code_at(data, size, 0);
}

// Works in place because a start code and its length prefix are both four bytes. For 00 00 00 01
// 65 AA BB followed by another start code at 7, the length is 7 - 4 = 3 and the prefix becomes 00
// 00 00 03. A 3-byte start code is not a boundary here and stays inside its unit.
bool h264_annexb_to_length_prefixed(uint8_t *data, size_t size) {
  if (!h264_has_start_code(data, size)) return false;
  size_t at = 0;
  while (at < size) {
    size_t next = next_start_code(data, size, at + 4);
    uint64_t length = next - (at + 4);
    if (length > 0xFFFFFFFFu) length = 0xFFFFFFFFu;
    data[at] = uint8_t(length >> 24);
    data[at + 1] = uint8_t(length >> 16);
    data[at + 2] = uint8_t(length >> 8);
    data[at + 3] = uint8_t(length);
    at = next;
  }
  return true;
}

bool h264_sample_has_idr(const uint8_t *data, size_t size, int32_t length_size) {
  if (data == nullptr || size == 0) return false;
  if (h264_has_start_code(data, size)) {
    for (size_t at = 0; at < size;) {
      if (at + 4 < size && (data[at + 4] & 0x1F) == 5) return true;
      at = next_start_code(data, size, at + 4);
    }
    return false;
  }
  if (length_size < 1 || length_size > 4) return false;
  size_t at = 0;
  // The strict comparison leaves at least one byte after the prefix, so the unit's header byte can
  // be read.
  while (at + size_t(length_size) < size) {
    uint64_t length = 0;
    for (int32_t i = 0; i < length_size; ++i) length = (length << 8) | data[at + size_t(i)];
    at += size_t(length_size);
    if (length == 0 || length > size - at) return false;
    if ((data[at] & 0x1F) == 5) return true;
    at += size_t(length);
  }
  return false;
}

int32_t h264_avcc_length_size(const uint8_t *extradata, size_t size) {
  if (extradata == nullptr || size < 7 || extradata[0] != 1) return 0;
  // The low two bits hold the size minus one: 3 means 4 bytes, 0 means 1. A size of 3 bytes is
  // refused.
  int32_t n = (extradata[4] & 3) + 1;
  return n == 3 ? 0 : n;
}

bool analyze_fix_sps_pps(const uint8_t *extradata, size_t size) {
  if (extradata == nullptr || size < 4) return false;
  int found = 0;
  // The test decrements i before the body uses it, so the unsigned index runs from size - 4 down
  // to 0 without wrapping.
  for (size_t i = size - 4 + 1; i-- > 0;) {
    if (start_code_at(extradata, size, i) && ++found == 2) return true;
  }
  return false;
}

namespace {

// Exp-Golomb reads over an RBSP (emulation-prevention bytes removed); a read past the end fails.
class Bits {
 public:
  Bits(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  uint32_t bit() {
    if (pos_ >= size_ * 8) {
      ok_ = false;
      return 0;
    }
    uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = (v << 1) | bit();
    return v;
  }
  // Bits 00101 give two zeros, then 3 + 1 = 4. The limit of 31 zeros keeps the shift within 32
  // bits.
  uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (!ok_) return 0;
    return ((1u << zeros) - 1) + bits(zeros);
  }
  // Odd codes are positive and even ones negative: 3 gives 2, 4 gives -2.
  int64_t se() {
    uint32_t k = ue();
    return (k & 1) ? int64_t((uint64_t(k) + 1) / 2) : -int64_t(k / 2);
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The values are thrown away; only the bit position matters. Once next is 0, no further deltas are
// read.
void skip_scaling_list(Bits &b, int size) {
  int32_t last = 8, next = 8;
  for (int i = 0; i < size && b.ok(); ++i) {
    if (next != 0) next = int32_t(((last + b.se()) % 256 + 256) % 256);
    last = next == 0 ? last : next;
  }
}

}  // namespace

int32_t h264_avcc_max_ref_frames(const uint8_t *extradata, size_t size) {
  if (h264_avcc_length_size(extradata, size) == 0 || size < 8 || (extradata[5] & 0x1F) == 0)
    return -1;
  size_t length = size_t(extradata[6]) << 8 | extradata[7];
  if (length < 2 || length > size - 8) return -1;
  const uint8_t *nal = extradata + 8;
  if ((nal[0] & 0x1F) != 7) return -1;
  // The RBSP after the NAL header, without emulation-prevention bytes.
  uint8_t rbsp[512];
  size_t n = 0;
  int zeros = 0;
  for (size_t i = 1; i < length && n < sizeof rbsp; ++i) {
    // The bytes 00 00 03 01 are stored as 00 00 01; leaving the 03 in would shift every later
    // field.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp[n++] = nal[i];
  }
  Bits b(rbsp, n);
  uint32_t profile = b.bits(8);
  b.bits(16);  // constraint flags, level
  b.ue();      // seq_parameter_set_id
  static const uint32_t kHighProfiles[] = {100, 110, 122, 244, 44,  83, 86,
                                           118, 128, 138, 139, 134, 135};
  for (uint32_t p : kHighProfiles) {
    if (p != profile) continue;
    uint32_t chroma = b.ue();
    if (chroma == 3) b.bit();
    b.ue();
    b.ue();
    b.bit();
    if (b.bit()) {  // seq_scaling_matrix_present_flag
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && b.ok(); ++i)
        if (b.bit()) skip_scaling_list(b, i < 6 ? 16 : 64);
    }
    break;
  }
  b.ue();  // log2_max_frame_num_minus4
  uint32_t poc_type = b.ue();
  if (poc_type == 0) {
    b.ue();
  } else if (poc_type == 1) {
    b.bit();
    b.se();
    b.se();
    uint32_t cycle = b.ue();
    if (cycle > 255) return -1;
    for (uint32_t i = 0; i < cycle && b.ok(); ++i) b.se();
  }
  uint32_t refs = b.ue();
  // A failed read leaves ok() false for good, so this one test covers all the fields above.
  if (!b.ok() || refs > 0xFFFF) return -1;
  return int32_t(refs);
}
