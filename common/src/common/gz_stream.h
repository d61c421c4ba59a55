// The gzip member decoder shared by the buffer and file decompressors: a pull source of
// compressed bytes, a push sink for the result, and the loop that inflates every member and
// checks its trailer. Internal to the base library.
#pragma once
#include "common/qv_define.h"

// Results of gz_inflate_members besides zlib's own negative codes.
#define GZ_OK 0
#define GZ_ERR_FORMAT (-100)     // bad header, or bytes after a member that are not a member
#define GZ_ERR_TRUNCATED (-101)  // the input ends inside a member
#define GZ_ERR_TRAILER (-102)    // CRC-32 or length does not match
#define GZ_ERR_OUTPUT (-103)     // the sink refused the bytes

// A window of input bytes [in_pos_, in_len_) that fill() extends.
class GzSource {
 public:
  virtual ~GzSource() = default;
  // Adds bytes to the window; false when nothing was added (end of input or window full).
  virtual bool fill() = 0;
  const uint8_t *data() const { return in_ + in_pos_; }
  uint32_t available() const { return in_len_ - in_pos_; }
  void consume(uint32_t n) { in_pos_ += n; }
  bool starts_with_magic() const;
  // Consumes the rest of the input; true when every byte is zero.
  bool rest_is_zero();

 protected:
  const uint8_t *in_ = nullptr;
  uint32_t in_pos_ = 0;
  uint32_t in_len_ = 0;
  bool eof_ = false;
};

class GzSink {
 public:
  virtual ~GzSink() = default;
  // 0, or non-zero to stop decoding.
  virtual int32_t write(const uint8_t *data, uint32_t length) = 0;
};

// Decodes one or more gzip members one after the other; trailing zero bytes are ignored.
int32_t gz_inflate_members(GzSource *source, GzSink *sink);
