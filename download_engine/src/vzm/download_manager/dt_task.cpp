/*
 * Converts task heads and the per-file records of BT tasks between their structs and fixed layouts
 * of 72 and 24 bytes, low byte first, so the stored form depends on neither the machine's byte
 * order nor struct padding. Each encoder has a decoder using the same offsets; the two must change
 * together, or records already stored are misread. Nothing here allocates or checks values, so
 * callers supply full-size buffers.
 */
#include "vzm/download_manager/dt_task.h"

#include <cstring>

namespace {
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t *p) {
  // Each byte is widened before its shift: p[3] promoted to a signed int and shifted by 24 would
  // reach the sign bit from 0x80 up.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get64(const uint8_t *p) {
  return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}
}  // namespace

// Flags are written as they stand, DT_FLAG_FULL included, so a caller that stores the bytes clears
// that flag in a copy first.
void dt_encode_task_head(const task_info *head, uint8_t out[DT_TASK_HEAD_SIZE]) {
  put32(out + 0, head->_id);
  out[4] = head->_type_state;
  out[5] = head->_flags;
  out[6] = head->_path_len;
  out[7] = head->_name_len;
  put16(out + 8, head->_url_len);
  put16(out + 10, head->_ref_url_len);
  put32(out + 12, head->_user_data_len);
  memcpy(out + 16, head->_eigenvalue, 20);
  // The 20 eigenvalue bytes end at 35, so this 64-bit field starts at 36, off its natural
  // alignment; writing byte by byte makes that harmless.
  put64(out + 36, head->_file_size);
  put64(out + 44, head->_downloaded_size);
  put32(out + 52, head->_start_time);
  put32(out + 56, head->_finish_time);
  put32(out + 60, head->_failed_code);
  put32(out + 64, head->_bt_file_num);
  put32(out + 68, head->_file_name_eigenvalue);
}

void dt_decode_task_head(const uint8_t in[DT_TASK_HEAD_SIZE], task_info *head) {
  head->_id = get32(in + 0);
  head->_type_state = in[4];
  head->_flags = in[5];
  head->_path_len = in[6];
  head->_name_len = in[7];
  head->_url_len = get16(in + 8);
  head->_ref_url_len = get16(in + 10);
  head->_user_data_len = get32(in + 12);
  memcpy(head->_eigenvalue, in + 16, 20);
  head->_file_size = get64(in + 36);
  head->_downloaded_size = get64(in + 44);
  head->_start_time = get32(in + 52);
  head->_finish_time = get32(in + 56);
  head->_failed_code = get32(in + 60);
  head->_bt_file_num = get32(in + 64);
  head->_file_name_eigenvalue = get32(in + 68);
}

// The fields fill the record exactly: 2 + 2 + 8 + 8 + 4 = 24 bytes.
void dt_encode_bt_sub_file(const bt_sub_file *file, uint8_t out[DT_BT_SUB_FILE_SIZE]) {
  put16(out + 0, file->_index);
  put16(out + 2, file->_state);
  put64(out + 4, file->_file_size);
  put64(out + 12, file->_downloaded_size);
  put32(out + 20, file->_failed_code);
}

void dt_decode_bt_sub_file(const uint8_t in[DT_BT_SUB_FILE_SIZE], bt_sub_file *file) {
  file->_index = get16(in + 0);
  file->_state = get16(in + 2);
  file->_file_size = get64(in + 4);
  file->_downloaded_size = get64(in + 12);
  file->_failed_code = get32(in + 20);
}
