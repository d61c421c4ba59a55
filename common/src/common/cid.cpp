// Content ids of stored files, their text form, and the name key of the tree store.
#include "common/cid.h"

#include "common/crc16.h"
#include "common/mempool_old.h"
#include "common/sha1.h"
#include "interface/qv_file.h"

namespace {

// Reads exactly size bytes at offset, continuing after short reads; false on an error or when
// the file ends first.
bool read_exact(int32_t fd, uint8_t *buffer, uint32_t size, uint64_t offset) {
  uint32_t done = 0;
  while (done < size) {
    uint32_t count = 0;
    // A successful read of 0 bytes means the file ended early. Treating it as failure keeps the
    // loop from spinning on a file that shrank after its size was taken.
    if (qv_pread(fd, reinterpret_cast<char *>(buffer) + done, size - done, offset + done, &count) !=
            QV_SUCCESS ||
        count == 0) {
      return false;
    }
    done += count;
  }
  return true;
}

// Reads at most 61,440 bytes however large the file is. cid is written only after all reads
// succeed, and the buffer is freed on both outcomes.
int32_t hash_file(int32_t fd, uint8_t cid[CID_SIZE]) {
  uint64_t size = 0;
  QV_CHECK_VALUE(qv_filesize(fd, &size));
  if (size == 0) return -2;

  const uint32_t buffer_size = size < CID_WHOLE_FILE_LIMIT ? uint32_t(size) : CID_SAMPLE_SIZE;
  void *mem = nullptr;
  QV_CHECK_VALUE(qv_malloc(buffer_size, &mem));
  uint8_t *buffer = static_cast<uint8_t *>(mem);

  SHA1_CTX ctx;
  sha1_initialize(&ctx);
  int32_t ret = QV_SUCCESS;
  if (size < CID_WHOLE_FILE_LIMIT) {
    if (read_exact(fd, buffer, buffer_size, 0)) {
      sha1_update(&ctx, buffer, buffer_size);
    } else {
      ret = -3;
    }
  } else {
    // At exactly 61,440 bytes the offsets are 0, 20,480 and 40,960, so the samples cover the file
    // without overlap. At 100,000 they are 0, 33,333 and 79,520, leaving gaps.
    const uint64_t offsets[3] = {0, size / 3, size - CID_SAMPLE_SIZE};
    for (int i = 0; i < 3 && ret == QV_SUCCESS; i++) {
      if (read_exact(fd, buffer, CID_SAMPLE_SIZE, offsets[i])) {
        sha1_update(&ctx, buffer, CID_SAMPLE_SIZE);
      } else {
        ret = -4 - i;
      }
    }
  }
  if (ret == QV_SUCCESS) sha1_finish(&ctx, cid);
  qv_free(mem);
  return ret;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

}  // namespace

int32_t qv_calc_file_cid(const char *path, uint8_t cid[CID_SIZE]) {
  if (path == nullptr || path[0] == '\0' || cid == nullptr) return -1;
  int32_t fd = -1;
  QV_CHECK_VALUE(qv_open_ex(path, QV_OPEN_RDONLY, &fd));
  // The result is held until the descriptor is closed, so a failed hash does not leak it.
  int32_t ret = hash_file(fd, cid);
  qv_close_ex(fd);
  return ret;
}

int32_t qv_string_to_cid(const char *text, uint8_t cid[CID_SIZE]) {
  if (text == nullptr || cid == nullptr) return -1;
  // Checking the length first means a short text leaves cid untouched and is not read past its
  // terminator.
  for (int i = 0; i < 2 * CID_SIZE; i++) {
    if (text[i] == '\0') return -1;
  }
  bool zero = true;
  for (int i = 0; i < CID_SIZE; i++) {
    int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return -1;
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 0x3F.
    cid[i] = uint8_t(high << 4 | low);
    zero = zero && cid[i] == 0;
  }
  return zero ? 1 : 0;
}

int32_t qv_is_cid_valid(const uint8_t *cid) {
  if (cid == nullptr) return 0;
  for (int i = 0; i < CID_SIZE; i++) {
    if (cid[i] != 0) return 1;
  }
  return 0;
}

int32_t qv_is_cid_equal(const uint8_t *a, const uint8_t *b) {
  if (a == nullptr || b == nullptr) return 0;
  for (int i = 0; i < CID_SIZE; i++) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

uint64_t qv_generate_hash_from_size_crc_hashvalue(const void *data, uint32_t length) {
  if (data == nullptr || length == 0) return 0;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint32_t h = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < length; i++) {
    // The first step wraps: 0xFFFFFFFF shifted is 0xFFFFFFF0, and adding 0x41 leaves 0x31.
    h = (h << 4) + p[i];
    uint32_t g = h & 0xF0000000u;
    // Folds the top four bits back into bits 4 to 7 and clears them, so h stays below 2^28 after
    // each byte.
    if (g != 0) h = (h ^ (g >> 24)) & ~g;
  }
  // The CRC covers the bytes in pieces that fit its int32 length.
  uint16_t crc = QV_CRC16_INIT;
  for (uint32_t done = 0; done < length;) {
    // qv_add_crc16 ignores a negative length, so a huge input must be split: 3,000,000,000 bytes
    // go as two pieces of 1,073,741,824 and one of 852,516,352.
    uint32_t piece = length - done > 0x40000000u ? 0x40000000u : length - done;
    crc = qv_add_crc16(crc, p + done, int32_t(piece));
    done += piece;
  }
  crc = qv_inv_crc16(crc);
  // h is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return uint64_t(h) << 32 | uint64_t(crc) << 16 | (length & 0xFFFFu);
}
