// The user-action file: appends under the action-log lock, batches of up to ten records for the
// reporter's tick, and the confirmation that moves the read offset.
#include "reporter/user_action_file.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/mempool_old.h"
#include "common/qv_bytebuffer.h"
#include "common/qv_gz.h"
#include "interface/qv_device.h"
#include "interface/qv_file.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "reporter/reporter_internal.h"
#include "res_query/server_message.h"

// Upper limit for a packed batch; when the encoder does not succeed within it, the batch is sent
// plain.
#define USER_ACTION_PACK_BUFFER 1024
// Five 4-byte words stand before the records: version, sequence, length, count and compressed
// flag. That leaves 2,048 - 20 = 2,028 bytes for records.
#define USER_ACTION_BATCH_HEAD 20

namespace {

// Guards the path, the command buffer and the file's contents. Where both locks are needed, this
// one is taken first and g_version_lock inside it.
std::mutex g_action_lock;
char g_command_buffer[REPORTER_CMD_BUFFER];
char g_path[USER_ACTION_MAX_DIR + 8] = {};  // empty until reporter_init

// A lock of its own, because append_locked reads the version while holding g_action_lock, and
// locking that mutex a second time would deadlock.
std::mutex g_version_lock;
char g_version[64] = "0.0.0";
int32_t g_product = 0;
int32_t g_partner = 0;

// The header {16, 0} alone, put in place of the file through a temporary file.
int32_t recreate_file(void) {
  char header[USER_ACTION_HEADER_LEN];
  char *cursor = header;
  int32_t left = USER_ACTION_HEADER_LEN;
  // A read offset equal to the header length says that the next record to send is the first one
  // behind the header.
  qv_set_int64_to_lt(&cursor, &left, USER_ACTION_HEADER_LEN);
  qv_set_int64_to_lt(&cursor, &left, 0);
  return qv_write_file_atomic(g_path, header, USER_ACTION_HEADER_LEN);
}

// Overwrites both header words in place and leaves the records alone. A pending_end of 0 means
// that no batch awaits confirmation. A short write is turned into -1.
int32_t write_header(int32_t fd, uint64_t read_offset, uint64_t pending_end) {
  char header[USER_ACTION_HEADER_LEN];
  char *cursor = header;
  int32_t left = USER_ACTION_HEADER_LEN;
  qv_set_int64_to_lt(&cursor, &left, read_offset);
  qv_set_int64_to_lt(&cursor, &left, pending_end);
  uint32_t count = 0;
  int32_t ret = qv_pwrite(fd, header, USER_ACTION_HEADER_LEN, 0, &count);
  if (ret == 0 && count != USER_ACTION_HEADER_LEN) ret = -1;
  return ret;
}

// False means the header could not be read in full. The values themselves are not judged here;
// user_action_read_batch checks the read offset against the file size.
bool read_header(int32_t fd, uint64_t *read_offset, uint64_t *pending_end) {
  char header[USER_ACTION_HEADER_LEN];
  uint32_t count = 0;
  if (qv_pread(fd, header, USER_ACTION_HEADER_LEN, 0, &count) != 0 ||
      count != USER_ACTION_HEADER_LEN) {
    return false;
  }
  char *cursor = header;
  int32_t left = USER_ACTION_HEADER_LEN;
  qv_get_int64_from_lt(&cursor, &left, read_offset);
  qv_get_int64_from_lt(&cursor, &left, pending_end);
  return true;
}

// Appends one record; the lock is held.
int32_t append_locked(int32_t source, int32_t action, const char *data, int32_t length) {
  if (g_path[0] == '\0') return QV_ERR_INVALID_ARGUMENT;
  // Missing data still makes a record, with an empty data blob; the start, stop and install
  // records rely on this.
  if (data == nullptr || length < 0) length = 0;
  char version[64];
  reporter_get_version(version, sizeof(version));
  int32_t version_len = static_cast<int32_t>(strlen(version));
  // 60 is everything but the two variable texts: four leading words, three blob lengths, the
  // 16-byte peer id, time, action, source and partner. Version 0.0.0 with 10 bytes of data gives
  // 75, and a length word of 63 behind the 12-byte prefix.
  int64_t size = 60 + static_cast<int64_t>(version_len) + length;
  // The record is built in the command buffer, so USER_ACTION_MAX_RECORD must not exceed
  // REPORTER_CMD_BUFFER.
  if (size >= USER_ACTION_MAX_RECORD) return -1;
  int32_t partner = 0;
  {
    // Taken only after reporter_get_version has returned, since that function locks the same
    // mutex.
    std::lock_guard<std::mutex> guard(g_version_lock);
    partner = g_partner;
  }
  uint32_t now = 0;
  qv_time(&now);
  memset(g_command_buffer, 0, sizeof(g_command_buffer));
  char *cursor = g_command_buffer;
  int32_t left = static_cast<int32_t>(size);
  // The peer id is stored as zeros and filled in by user_action_read_batch when the record is
  // sent.
  const char zeros[QV_PEERID_LEN] = {};
  bool ok = qv_set_int32_to_lt(&cursor, &left, 1) == 0 &&
            qv_set_int32_to_lt(&cursor, &left, 0) == 0 &&
            qv_set_int32_to_lt(&cursor, &left, static_cast<int32_t>(size - 12)) == 0 &&
            qv_set_int32_to_lt(&cursor, &left, USER_ACTION_COMMAND) == 0 &&
            sm_set_blob(&cursor, &left, version, version_len) == 0 &&
            sm_set_blob(&cursor, &left, zeros, QV_PEERID_LEN) == 0 &&
            qv_set_int32_to_lt(&cursor, &left, static_cast<int32_t>(now)) == 0 &&
            qv_set_int32_to_lt(&cursor, &left, action) == 0 &&
            qv_set_int32_to_lt(&cursor, &left, source) == 0 &&
            sm_set_blob(&cursor, &left, data, length) == 0 &&
            qv_set_int32_to_lt(&cursor, &left, partner) == 0;
  // Bytes left over would mean that the constant 60 no longer matches the fields written above, so
  // a changed layout is caught before it reaches the file.
  if (!ok || left != 0) return -1;
  int32_t fd = -1;
  int32_t ret = qv_open_ex(g_path, 1, &fd);
  if (ret != 0) return ret;
  uint64_t file_size = 0;
  ret = qv_filesize(fd, &file_size);
  if (ret == 0 && file_size >= USER_ACTION_MAX_FILE) ret = USER_ACTION_ERR_FULL;
  // A new file, or one with no more than a header, gets a fresh header first, so that the record
  // lands at offset 16 where reading starts.
  if (ret == 0 && file_size <= USER_ACTION_HEADER_LEN) {
    ret = write_header(fd, USER_ACTION_HEADER_LEN, 0);
    file_size = USER_ACTION_HEADER_LEN;
  }
  if (ret == 0) {
    uint32_t count = 0;
    ret = qv_pwrite(fd, g_command_buffer, static_cast<uint32_t>(size), file_size, &count);
    if (ret == 0 && count != static_cast<uint32_t>(size)) ret = -1;
  }
  qv_close_ex(fd);
  return ret;
}

}  // namespace

std::mutex &rp_action_lock(void) {
  return g_action_lock;
}

char *rp_command_buffer(void) {
  return g_command_buffer;
}

int32_t reporter_init(const char *dir, int32_t length) {
  if (dir == nullptr || length < 0 || length > USER_ACTION_MAX_DIR) return -1;
  std::lock_guard<std::mutex> guard(g_action_lock);
  // Trailing slashes are dropped, but the first character is kept so that the root directory
  // survives: /data// becomes /data, and / stays as it is.
  int32_t n = static_cast<int32_t>(strnlen(dir, static_cast<size_t>(length)));
  while (n > 1 && dir[n - 1] == '/') --n;
  snprintf(g_path, sizeof(g_path), "%.*s/%s", n, dir, USER_ACTION_FILE_NAME);
  return QV_SUCCESS;
}

int32_t reporter_mobile_user_action_to_file(int32_t source, int32_t action, const char *data,
                                            int32_t length) {
  std::lock_guard<std::mutex> guard(g_action_lock);
  return append_locked(source, action, data, length);
}

// Writes the closing record (action 3) and then clears the path under the same lock, so no record
// can follow it. The path is cleared even if the append fails, and a second call does nothing and
// succeeds.
int32_t reporter_uninit(void) {
  std::lock_guard<std::mutex> guard(g_action_lock);
  if (g_path[0] == '\0') return QV_SUCCESS;
  int32_t ret = append_locked(0, 3, nullptr, 0);
  g_path[0] = '\0';
  return ret;
}

int32_t reporter_new_install(int32_t flag) {
  std::lock_guard<std::mutex> guard(g_action_lock);
  if (g_path[0] == '\0') return QV_ERR_INVALID_ARGUMENT;
  // The file is looked for before anything is appended. Action 1 is added only when it is missing
  // or the flag asks for it; action 2 follows in both cases, and only its result is returned.
  if (!qv_file_exist(g_path) || flag != 0) append_locked(0, 1, nullptr, 0);
  return append_locked(0, 2, nullptr, 0);
}

int32_t reporter_set_version(const char *version, int32_t product, int32_t partner_id) {
  if (version == nullptr) return QV_ERR_INVALID_ARGUMENT;
  char os[QV_DEVICE_TEXT_SIZE] = {};
  qv_get_os(os, sizeof(os));
  // At most 63 characters; longer texts are cut.
  char full[256];
  // Product 7, version 1.2 and system Linux give 7_1.2@Linux. The limits on both texts keep the
  // result well within 256 bytes before it is cut.
  snprintf(full, sizeof(full), "%d_%.100s@%.63s", product, version, os);
  char text[64];
  memcpy(text, full, sizeof(text) - 1);
  text[sizeof(text) - 1] = '\0';
  {
    // The text is finished before the lock is taken, so readers see version, product and partner
    // change together and wait only for the copy.
    std::lock_guard<std::mutex> guard(g_version_lock);
    memcpy(g_version, text, sizeof(g_version));
    g_product = product;
    g_partner = partner_id;
  }
  set_partner_id(partner_id);
  return set_vz_version_text(text);
}

// Hands out a copy made under the lock, cut to size and terminated. 64 bytes hold the longest
// version text.
int32_t reporter_get_version(char *out, int32_t size) {
  if (out == nullptr || size <= 0) return QV_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> guard(g_version_lock);
  snprintf(out, static_cast<size_t>(size), "%s", g_version);
  return QV_SUCCESS;
}

// Copies whole records from read_offset into out, replacing the 12-byte prefix of each with its
// length word alone. Stopping early is not an error: the result is success, and info tells how
// many records were taken, where reading ended and whether the file is damaged. Records gathered
// before the damage remain usable.
int32_t user_action_read_batch(int32_t fd, uint64_t file_size, uint64_t read_offset,
                               const char *peerid, char *out, uint32_t room,
                               USER_ACTION_BATCH_INFO *info) {
  *info = USER_ACTION_BATCH_INFO{0, 0, read_offset, false};
  // An offset equal to the file size is valid and gives an empty batch.
  if (read_offset < USER_ACTION_HEADER_LEN || read_offset > file_size) {
    info->_damaged = true;
    return QV_SUCCESS;
  }
  uint64_t pos = read_offset;
  while (info->_count < USER_ACTION_BATCH && pos < file_size) {
    if (file_size - pos < 12) {
      info->_damaged = true;
      break;
    }
    char prefix[12];
    uint32_t count = 0;
    if (qv_pread(fd, prefix, 12, pos, &count) != 0 || count != 12) {
      info->_damaged = true;
      break;
    }
    char *cursor = prefix + 8;
    int32_t left = 4;
    int32_t record = 0;
    qv_get_int32_from_lt(&cursor, &left, &record);
    // Comparing with what remains, rather than adding to pos, cannot overflow; the test for 12
    // bytes above keeps the subtraction from wrapping.
    if (record < 0 || static_cast<uint64_t>(record) > file_size - pos - 12) {
      info->_damaged = true;
      break;
    }
    uint32_t need = 4u + static_cast<uint32_t>(record);
    // A record that does not fit is left for the next batch. With 2,028 bytes of room, one of
    // 2,025 needs 2,029 and would not fit even an empty batch, so it would block the file for
    // good; it is treated as damage instead.
    if (info->_bytes + need > room) {
      if (record >= 2025) info->_damaged = true;
      break;
    }
    char *at = out + info->_bytes;
    cursor = at;
    left = 4;
    qv_set_int32_to_lt(&cursor, &left, record);
    if (record > 0 && (qv_pread(fd, at + 4, static_cast<uint32_t>(record), pos + 12, &count) != 0 ||
                       count != static_cast<uint32_t>(record))) {
      info->_damaged = true;
      break;
    }
    // A user action carries the real peer id, put in at upload: the blob after the version.
    cursor = at + 4;
    left = record;
    int32_t command = 0;
    int32_t version_len = 0;
    // The blob is overwritten only if the command matches and 4 + 16 bytes remain behind the
    // version. It is taken to be the 16-byte blob that append_locked writes. Other records are
    // copied unchanged.
    if (peerid != nullptr && qv_get_int32_from_lt(&cursor, &left, &command) == 0 &&
        command == USER_ACTION_COMMAND && qv_get_int32_from_lt(&cursor, &left, &version_len) == 0 &&
        version_len >= 0 && version_len <= left && left - version_len >= 4 + QV_PEERID_LEN) {
      cursor += version_len;
      left -= version_len;
      sm_set_blob(&cursor, &left, peerid, QV_PEERID_LEN);
    }
    // The totals move only after the whole body has been read, so a failed read leaves no partial
    // record in the batch.
    info->_bytes += need;
    info->_count += 1;
    // The file position and the output advance by different amounts: a body of 63 bytes takes 75
    // in the file but 67 in the batch.
    pos += 12u + static_cast<uint32_t>(record);
  }
  info->_end = pos;
  return QV_SUCCESS;
}

int32_t reporter_from_file(void) {
  if (!rp_device_on(REPORTER_DEVICE_EMB_HUB)) return QV_SUCCESS;
  std::lock_guard<std::mutex> guard(g_action_lock);
  if (g_path[0] == '\0') return QV_SUCCESS;
  char peerid[QV_PEERID_LEN + 1] = {};
  // Without a peer id nothing is read, and the records wait for a later call.
  if (get_peerid(peerid, sizeof(peerid)) != 0) return QV_SUCCESS;
  int32_t fd = -1;
  if (qv_open_ex(g_path, 0, &fd) != 0) return QV_SUCCESS;
  uint64_t file_size = 0;
  if (qv_filesize(fd, &file_size) != 0 || file_size == 0) {
    qv_close_ex(fd);
    return QV_SUCCESS;
  }
  uint64_t read_offset = 0;
  uint64_t pending_end = 0;
  // Starts out as damaged, so that a header that cannot be read leads to the file being replaced
  // below.
  USER_ACTION_BATCH_INFO info{0, 0, 0, true};
  memset(g_command_buffer, 0, sizeof(g_command_buffer));
  if (read_header(fd, &read_offset, &pending_end)) {
    user_action_read_batch(fd, file_size, read_offset, peerid,
                           g_command_buffer + USER_ACTION_BATCH_HEAD,
                           REPORTER_CMD_BUFFER - USER_ACTION_BATCH_HEAD, &info);
  }
  uint64_t batch_end = info._end;
  if (info._damaged) {
    qv_close_ex(fd);
    fd = -1;
    recreate_file();
    batch_end = 0;  // the file was replaced: this batch confirms nothing
  } else if (info._count > 0) {
    // Only the pending end is recorded; the read offset stays until the confirmation arrives. A
    // batch that is never confirmed is therefore read and sent again.
    write_header(fd, read_offset, batch_end);
  }
  if (fd >= 0) qv_close_ex(fd);
  // After damage the batch can still hold good records. They are sent although the file has been
  // replaced.
  if (info._count == 0) return QV_SUCCESS;

  uint32_t plain = info._bytes;
  uint32_t total = USER_ACTION_BATCH_HEAD + plain;
  int32_t compressed = 0;
  char packed[USER_ACTION_PACK_BUFFER];
  uint32_t packed_len = 0;
  if (qv_gz_encode_buffer(g_command_buffer + USER_ACTION_BATCH_HEAD, plain, packed, sizeof(packed),
                          &packed_len) == 0 &&
      packed_len < plain) {
    memcpy(g_command_buffer + USER_ACTION_BATCH_HEAD, packed, packed_len);
    total = USER_ACTION_BATCH_HEAD + packed_len;
    compressed = 1;
  }
  uint32_t seq = server_msg_next_seq(SERVER_MSG_SEQ_REPORTER);
  char *cursor = g_command_buffer;
  int32_t left = USER_ACTION_BATCH_HEAD;
  qv_set_int32_to_lt(&cursor, &left, SERVER_MSG_VERSION_EMB);
  qv_set_int32_to_lt(&cursor, &left, static_cast<int32_t>(seq));
  // The length leaves out the first three words: 67 plain bytes make a total of 87 and a length of
  // 75.
  qv_set_int32_to_lt(&cursor, &left, static_cast<int32_t>(total - 12));
  qv_set_int32_to_lt(&cursor, &left, info._count);
  qv_set_int32_to_lt(&cursor, &left, compressed);
  return rp_queue_copy(REPORTER_DEVICE_EMB_HUB, g_command_buffer, total, USER_ACTION_COMMAND, seq,
                       batch_end);
}

int32_t reporter_from_file_callback(uint64_t batch_end) {
  {
    // The inner block ends the lock before reporter_from_file is called, which takes the same
    // mutex itself.
    std::lock_guard<std::mutex> guard(g_action_lock);
    if (g_path[0] == '\0' || batch_end == 0) return QV_SUCCESS;
    int32_t fd = -1;
    if (qv_open_ex(g_path, 0, &fd) != 0) return QV_SUCCESS;
    uint64_t file_size = 0;
    uint64_t read_offset = 0;
    uint64_t pending_end = 0;
    if (qv_filesize(fd, &file_size) != 0 || !read_header(fd, &read_offset, &pending_end) ||
        pending_end != batch_end) {
      // A late or repeated confirmation, or one for a batch no longer pending: nothing moves.
      qv_close_ex(fd);
      return QV_SUCCESS;
    }
    if (batch_end > file_size) {
      qv_close_ex(fd);
      recreate_file();  // the records it named are gone: nothing sensible is pending
    } else if (batch_end < read_offset + 12) {
      // The batch would end before even one record prefix past the read offset, so only the
      // pending mark is cleared and the records stay unconfirmed.
      write_header(fd, read_offset, 0);
      qv_close_ex(fd);
    } else if (batch_end == file_size) {
      qv_close_ex(fd);
      recreate_file();  // every record is confirmed
    } else {
      // Records were appended after the batch was read. With a batch end of 166 and a file of 241
      // bytes, the header becomes {166, 0} and the last 75 bytes come next.
      write_header(fd, batch_end, 0);
      qv_close_ex(fd);
    }
  }
  // Sends the next batch right after a confirmed one, so a backlog drains one confirmation at a
  // time without waiting for the tick.
  return reporter_from_file();
}
