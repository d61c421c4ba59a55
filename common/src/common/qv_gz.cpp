// gzip members over zlib's raw deflate and inflate (window bits -15).
#include "common/qv_gz.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/gz_stream.h"
#include "common/mempool_old.h"
#include "common/qv_bytebuffer.h"
#include "interface/qv_file.h"

namespace {

constexpr uint32_t kHeaderSize = 10;
constexpr uint32_t kTrailerSize = 8;
constexpr uint32_t kFileBlock = 4096;
const unsigned char kHeader[kHeaderSize] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

// Input from one buffer, all of it present from the start.
class BufferSource : public GzSource {
 public:
  BufferSource(const char *data, uint32_t length) {
    in_ = reinterpret_cast<const uint8_t *>(data);
    in_len_ = length;
    eof_ = true;
  }
  bool fill() override { return false; }
};

// Input from a file descriptor through a 4096-byte window.
class FileSource : public GzSource {
 public:
  explicit FileSource(int32_t fd) : fd_(fd) { in_ = window_; }
  // Moves the unread bytes to the front before reading, so a field split between two reads ends up
  // contiguous. With 4090 of 4096 bytes consumed, the last 6 move to the start and up to 4090 new
  // ones follow. Pointers taken from data() earlier are stale afterwards.
  bool fill() override {
    if (eof_) return false;
    if (in_pos_ > 0) {
      memmove(window_, window_ + in_pos_, in_len_ - in_pos_);
      in_len_ -= in_pos_;
      in_pos_ = 0;
    }
    // A full window is not the end of input: eof_ stays false, so filling can go on once bytes are
    // consumed. The false return is what ends loops that call fill() until it refuses.
    if (in_len_ == sizeof(window_)) return false;
    uint32_t got = 0;
    if (qv_read(fd_, reinterpret_cast<char *>(window_) + in_len_, sizeof(window_) - in_len_,
                &got) != QV_SUCCESS) {
      read_failed_ = true;
      eof_ = true;
      return false;
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    in_len_ += got;
    return true;
  }
  bool read_failed() const { return read_failed_; }

 private:
  int32_t fd_;
  bool read_failed_ = false;
  uint8_t window_[kFileBlock];
};

// Output into a qv_malloc block that doubles whenever it is full.
class BlockSink : public GzSink {
 public:
  // Block and capacity belong to the caller and are updated in place. The block must come from
  // qv_malloc, since growing frees it, and the capacity must not be 0, since doubling 0 would
  // never end.
  BlockSink(char **block, uint32_t *capacity) : block_(block), capacity_(capacity) {}
  int32_t write(const uint8_t *data, uint32_t length) override {
    // With capacity 4096 and 4000 bytes produced, 1000 more do not fit into the remaining 96, so
    // the block grows to 8192. The old block is released only after the copy, so a failed
    // allocation leaves the caller's block and capacity valid.
    while (*capacity_ - produced_ < length) {
      if (*capacity_ > UINT32_MAX / 2) return -1;
      uint32_t bigger = *capacity_ * 2;
      void *mem = nullptr;
      if (qv_malloc(bigger, &mem) != QV_SUCCESS || mem == nullptr) return -1;
      memcpy(mem, *block_, produced_);
      qv_free(*block_);
      *block_ = static_cast<char *>(mem);
      *capacity_ = bigger;
    }
    memcpy(*block_ + produced_, data, length);
    produced_ += length;
    return 0;
  }
  uint32_t produced() const { return produced_; }

 private:
  char **block_;
  uint32_t *capacity_;
  uint32_t produced_ = 0;
};

class FileSink : public GzSink {
 public:
  explicit FileSink(int32_t fd) : fd_(fd) {}
  // Plain writes; the whole file is flushed once at the end.
  int32_t write(const uint8_t *data, uint32_t length) override {
    while (length > 0) {
      ssize_t n = ::write(fd_, data, length);
      if (n < 0 && errno == EINTR) continue;
      // A short write continues with the rest; a result of 0 counts as failure, as retrying it
      // could loop forever.
      if (n <= 0) return -1;
      data += n;
      length -= static_cast<uint32_t>(n);
    }
    return 0;
  }

 private:
  int32_t fd_;
};

}  // namespace

// Returns the length of a member's header, which is the offset of its deflate data, or -1 when a
// field runs past length. The optional fields have no fixed place, so they must be walked in this
// order: extra, name, comment, header checksum. With flags 0x08 and the name "a.txt", the result
// is 10 + 6 = 16.
int32_t check_header(const char *data, int32_t length) {
  if (data == nullptr || length < static_cast<int32_t>(kHeaderSize)) return -1;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(data);
  uint8_t flags = p[3];
  int32_t pos = kHeaderSize;
  if (flags & 0x04) {
    if (length - pos < 2) return -1;
    // Low byte first: the bytes 0x02 0x01 give 258.
    int32_t extra = p[pos] | (p[pos + 1] << 8);
    pos += 2;
    if (length - pos < extra) return -1;
    pos += extra;
  }
  for (uint8_t bit : {uint8_t{0x08}, uint8_t{0x10}}) {
    if (flags & bit) {
      const void *end = memchr(p + pos, 0, static_cast<size_t>(length - pos));
      if (end == nullptr) return -1;
      pos = static_cast<int32_t>(static_cast<const uint8_t *>(end) - p) + 1;
    }
  }
  if (flags & 0x02) {
    if (length - pos < 2) return -1;
    pos += 2;
  }
  return pos;
}

// Decodes member after member into the sink. Output is written before the member's trailer is
// compared, so on any result but GZ_OK the caller must discard what the sink received.
int32_t gz_inflate_members(GzSource *source, GzSink *sink) {
  z_stream strm;
  memset(&strm, 0, sizeof(strm));
  if (inflateInit2(&strm, -MAX_WBITS) != Z_OK) return Z_MEM_ERROR;
  uint8_t out[kFileBlock];
  int32_t result = GZ_OK;
  for (uint32_t member = 0; result == GZ_OK; ++member) {
    // The header must lie within the input window (4096 bytes for files).
    while (source->fill()) {
    }
    if (member > 0) {
      // Input may end here only after a complete member; empty input reaches check_header as
      // member 0 and is a format error.
      if (source->available() == 0) break;
      if (!source->starts_with_magic()) {
        // gzip's own rule: trailing zero bytes (padding) are ignored, anything else is an error.
        if (!source->rest_is_zero()) result = GZ_ERR_FORMAT;
        break;
      }
    }
    int32_t header = check_header(reinterpret_cast<const char *>(source->data()),
                                  static_cast<int32_t>(source->available()));
    if (header < 0) {
      result = GZ_ERR_FORMAT;
      break;
    }
    source->consume(static_cast<uint32_t>(header));
    // Readies the stream for the next member while keeping its memory and the raw mode.
    inflateReset(&strm);
    uLong crc = crc32(0, Z_NULL, 0);
    // Wraps modulo 2^32, as does the size stored in a gzip trailer, so larger members still
    // compare equal.
    uint32_t total = 0;
    for (;;) {
      if (source->available() == 0 && !source->fill()) {
        result = GZ_ERR_TRUNCATED;
        break;
      }
      // Set anew on each turn, because fill() moves the window's contents.
      strm.next_in = const_cast<Bytef *>(source->data());
      strm.avail_in = source->available();
      strm.next_out = out;
      strm.avail_out = sizeof(out);
      int ret = inflate(&strm, Z_SYNC_FLUSH);
      // Consumes just what inflate took. If 4000 bytes were available and 8 are left over, 3992 go
      // and the 8 stay in place for the trailer.
      source->consume(source->available() - strm.avail_in);
      uint32_t produced = sizeof(out) - strm.avail_out;
      if (produced > 0) {
        crc = crc32(crc, out, produced);
        total += produced;
        if (sink->write(out, produced) != 0) {
          result = GZ_ERR_OUTPUT;
          break;
        }
      }
      if (ret == Z_STREAM_END) break;
      if (ret == Z_OK) continue;
      if (ret == Z_BUF_ERROR && strm.avail_in == 0) continue;  // needs more input
      // Z_NEED_DICT is a positive code; it is turned into an ordinary data error.
      result = ret == Z_NEED_DICT ? Z_DATA_ERROR : ret;
      break;
    }
    if (result != GZ_OK) break;
    // The trailer may straddle two reads; filling brings its 8 bytes together for the reads below.
    while (source->available() < kTrailerSize && source->fill()) {
    }
    if (source->available() < kTrailerSize) {
      result = GZ_ERR_TRUNCATED;
      break;
    }
    char *cursor = const_cast<char *>(reinterpret_cast<const char *>(source->data()));
    int32_t left = kTrailerSize;
    int32_t stored_crc = 0;
    int32_t stored_size = 0;
    qv_get_int32_from_lt(&cursor, &left, &stored_crc);
    qv_get_int32_from_lt(&cursor, &left, &stored_size);
    source->consume(kTrailerSize);
    // Compared as unsigned 32-bit values: a checksum of 0xFFFFFFFF is read as -1, and uLong may be
    // 64 bits wide.
    if (static_cast<uint32_t>(stored_crc) != static_cast<uint32_t>(crc) ||
        static_cast<uint32_t>(stored_size) != total) {
      result = GZ_ERR_TRAILER;
    }
  }
  if (inflateEnd(&strm) != Z_OK && result == GZ_OK) result = GZ_ERR_FORMAT;
  return result;
}

bool GzSource::starts_with_magic() const {
  return available() >= 2 && in_[in_pos_] == 0x1F && in_[in_pos_ + 1] == 0x8B;
}

// Each checked stretch is consumed so that fill() has room for the next; otherwise a full window
// would end the loop with input still unread.
bool GzSource::rest_is_zero() {
  do {
    for (uint32_t i = in_pos_; i < in_len_; ++i) {
      if (in_[i] != 0) return false;
    }
    consume(available());
  } while (fill());
  return true;
}

int32_t qv_gz_encode_buffer(const char *data, uint32_t length, char *out, uint32_t capacity,
                            uint32_t *out_length) {
  if ((data == nullptr && length != 0) || out == nullptr || out_length == nullptr) return -1;
  // Summed in 64 bits, as a length near UINT32_MAX would wrap. For 100 bytes the capacity must be
  // at least 118.
  if (static_cast<uint64_t>(capacity) < static_cast<uint64_t>(length) + kHeaderSize + kTrailerSize)
    return -1;
  z_stream strm;
  memset(&strm, 0, sizeof(strm));
  if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return -1;
  memcpy(out, kHeader, kHeaderSize);
  strm.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
  strm.avail_in = length;
  strm.next_out = reinterpret_cast<Bytef *>(out + kHeaderSize);
  // Holds back the trailer's 8 bytes, so they fit whatever size the body gets.
  strm.avail_out = capacity - kHeaderSize - kTrailerSize;
  int ret = deflate(&strm, Z_FINISH);
  uint32_t body = static_cast<uint32_t>(strm.total_out);
  // deflateEnd comes first in the test so that it runs in every case. Anything but Z_STREAM_END
  // means the body did not fit.
  if (deflateEnd(&strm) != Z_OK || ret != Z_STREAM_END) return -1;
  char *cursor = out + kHeaderSize + body;
  int32_t left = kTrailerSize;
  uLong crc = crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef *>(data), length);
  qv_set_int32_to_lt(&cursor, &left, static_cast<int32_t>(crc));
  qv_set_int32_to_lt(&cursor, &left, static_cast<int32_t>(length));
  *out_length = kHeaderSize + body + kTrailerSize;
  return QV_SUCCESS;
}

// Succeeds only if the result is strictly smaller than both the data and the room in *out_length;
// otherwise it returns -1 and leaves out untouched, which is why it works in a temporary block.
// For 15 bytes it must fail, as header and trailer alone take 18.
int32_t qv_zip_data(const char *data, uint32_t length, char *out, uint32_t *out_length) {
  if (data == nullptr || length == 0 || out == nullptr || out_length == nullptr || *out_length == 0)
    return QV_ERR_INVALID_ARGUMENT;
  if (length > UINT32_MAX - kHeaderSize - kTrailerSize) return -1;
  uint32_t room = length + kHeaderSize + kTrailerSize;
  void *tmp = nullptr;
  if (qv_malloc(room, &tmp) != QV_SUCCESS || tmp == nullptr) return -1;
  uint32_t zipped = 0;
  int32_t result = qv_gz_encode_buffer(data, length, static_cast<char *>(tmp), room, &zipped);
  if (result == QV_SUCCESS && zipped < length && zipped < *out_length) {
    memcpy(out, tmp, zipped);
    *out_length = zipped;
  } else {
    result = -1;
  }
  qv_free(tmp);
  return result;
}

// The block may be replaced while decoding, even when the call fails, so the caller must use
// *block and *capacity as they stand afterwards. *out_length is set only on success.
int32_t qv_gz_decode_buffer(const char *data, uint32_t length, char **block, uint32_t *capacity,
                            uint32_t *out_length) {
  if (data == nullptr || block == nullptr || *block == nullptr || capacity == nullptr ||
      *capacity == 0 || out_length == nullptr)
    return QV_ERR_INVALID_ARGUMENT;
  BufferSource source(data, length);
  BlockSink sink(block, capacity);
  int32_t result = gz_inflate_members(&source, &sink);
  switch (result) {
    case GZ_OK:
      *out_length = sink.produced();
      return QV_SUCCESS;
    case GZ_ERR_TRUNCATED:
      // Keeps input that ended too early apart from the -1 of a damaged one.
      return Z_BUF_ERROR;
    case GZ_ERR_FORMAT:
    case GZ_ERR_TRAILER:
    case GZ_ERR_OUTPUT:
      return -1;
    default:
      return result;
  }
}

// Returns 0, -3 for damaged deflate data, -4 when zlib lacks memory, and -1 for other failures.
int32_t qv_gz_uncompress_file(const char *source_path, const char *dest_path) {
  int32_t in = -1;
  if (qv_open_ex(source_path, QV_OPEN_RDONLY, &in) != QV_SUCCESS) return -1;
  // The output goes to a temporary file beside dest that replaces it only once the whole stream
  // has been checked: a file already at dest stays as it was when decompression fails.
  QV_ATOMIC_FILE out;
  if (qv_atomic_file_open(dest_path, &out) != QV_SUCCESS) {
    qv_close_ex(in);
    return -1;
  }
  FileSource source(in);
  FileSink sink(out._fd);
  int32_t result = gz_inflate_members(&source, &sink);
  qv_close_ex(in);
  if (result == GZ_OK) return qv_atomic_file_commit(&out) == QV_SUCCESS ? QV_SUCCESS : -1;
  qv_atomic_file_abort(&out);
  if (source.read_failed()) return -1;
  switch (result) {
    case Z_DATA_ERROR:
      return -3;
    case Z_MEM_ERROR:
      return -4;
    default:
      return -1;
  }
}

// Unpacks a file in place by way of path.tmp in the same directory, which keeps the rename within
// one file system. A failed rename returns its errno value, other failures after the argument
// checks -1.
int32_t qv_unzip_file(const char *path) {
  if (path == nullptr) return QV_ERR_INVALID_ARGUMENT;
  char tmp[QV_MAX_PATH];
  // snprintf returns the length it needed, so a path too long for the suffix is refused instead of
  // cut.
  if (snprintf(tmp, sizeof(tmp), "%s.tmp", path) >= static_cast<int>(sizeof(tmp)))
    return QV_ERR_INVALID_ARGUMENT;
  if (qv_gz_uncompress_file(path, tmp) != QV_SUCCESS) {
    qv_delete_file(tmp);
    return -1;
  }
  // The rename replaces the compressed file in one step; it is never deleted beforehand.
  char from[QV_MAX_PATH], to[QV_MAX_PATH];
  uint32_t n = 0;
  if (qv_format_conv_filepath(tmp, from, sizeof(from), &n) != QV_SUCCESS ||
      qv_format_conv_filepath(path, to, sizeof(to), &n) != QV_SUCCESS) {
    qv_delete_file(tmp);
    return -1;
  }
  if (rename(from, to) != 0) {
    // Saved first, since unlink may overwrite errno.
    int32_t err = errno;
    unlink(from);
    return err;
  }
  return QV_SUCCESS;
}
