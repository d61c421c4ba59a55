// The list task and its task head: the in-memory records of one download in the manager's list.
// The head mirrors the first 72 bytes of the task's record in the task store; its byte form is
// written and read only through dt_encode_task_head and dt_decode_task_head.
//
// Manager thread only (the store's loader thread while the list is loading).
#pragma once
#include "common/qv_define.h"

#define DT_TASK_HEAD_SIZE 72
#define DT_BT_SUB_FILE_SIZE 24
#define DT_QCID_SIZE 20

// Task types (low nibble of the type-and-state byte).
#define DT_TASK_TYPE_URL 0
#define DT_TASK_TYPE_BT 1
#define DT_TASK_TYPE_CID 2
#define DT_TASK_TYPE_CID_GCID 3
#define DT_TASK_TYPE_EMULE 4
#define DT_TASK_TYPE_LOCAL_FILE 5
#define DT_TASK_TYPE_LAN 6

// Task states (high nibble); 5 is read while the deleted flag is set.
#define DT_TASK_STATE_WAITING 0
#define DT_TASK_STATE_RUNNING 1
#define DT_TASK_STATE_PAUSED 2
#define DT_TASK_STATE_FINISHED 3
#define DT_TASK_STATE_FAILED 4
#define DT_TASK_STATE_DELETED 5

// Head flags.
#define DT_FLAG_DELETED 0x01
#define DT_FLAG_NAME_FIXED 0x02
#define DT_FLAG_NO_DISK 0x04
#define DT_FLAG_QCID 0x08
#define DT_FLAG_REF_URL 0x10
#define DT_FLAG_USER_DATA 0x20
#define DT_FLAG_FULL 0x40  // parts held in memory; never stored
#define DT_FLAG_NAME_CONFIRMED 0x80

// Change flags of a list task; cleared when its head is written.
#define DT_CHANGE_STATE 0x01
#define DT_CHANGE_NAME 0x02
#define DT_CHANGE_FILE_SIZE 0x04
#define DT_CHANGE_DOWNLOADED 0x08
#define DT_CHANGE_START_TIME 0x10
#define DT_CHANGE_FINISH_TIME 0x20
#define DT_CHANGE_FAILED_CODE 0x40
#define DT_CHANGE_DELETED 0x80

// The task head (head-only form). For BT tasks _url_len is the number of chosen files and
// _ref_url_len the seed-file path length.
struct task_info {
  uint32_t _id;
  uint8_t _type_state;  // low nibble type, high nibble state
  uint8_t _flags;
  uint8_t _path_len;
  uint8_t _name_len;
  uint16_t _url_len;
  uint16_t _ref_url_len;
  uint32_t _user_data_len;
  uint8_t _eigenvalue[20];
  uint64_t _file_size;
  uint64_t _downloaded_size;
  uint32_t _start_time;
  uint32_t _finish_time;
  uint32_t _failed_code;
  uint32_t _bt_file_num;
  uint32_t _file_name_eigenvalue;
};

// One chosen file of a BT task (24 bytes on disk).
struct bt_sub_file {
  uint16_t _index;
  uint16_t _state;  // 0 not reported, 1 downloading, 2 or more ended, 3 ended with a failure
  uint64_t _file_size;
  uint64_t _downloaded_size;
  uint32_t _failed_code;
};

// Full heads (flag DT_FLAG_FULL): the head followed by its parts, each allocated one byte longer
// than its length and zero-terminated. The head is the first member, so a task_info pointer of a
// full head converts to its full form.
struct p2sp_task {
  task_info _head;
  char *_path;
  char *_name;
  char *_url;
  char *_ref_url;
  char *_user_data;
  uint8_t _qcid[DT_QCID_SIZE];
};

struct bt_task {
  task_info _head;
  char *_path;
  char *_name;
  char *_seed_file;
  char *_user_data;
  uint16_t *_need_dl_file_index;  // _head._url_len entries
  bt_sub_file *_sub_files;        // _head._url_len entries
};

struct bt_running_file;

// A list task.
struct task {
  task_info *_head;
  uint32_t _engine_id;
  uint32_t _store_offset;  // offset of its record in the task store; 0 until appended
  uint32_t _change_flags;
  uint32_t _stop_requested;
  uint32_t _requeue_after_stop;
  uint32_t _player_resumed;
  bt_running_file *_bt_running_file;
  uint32_t _download_mode;
  uint32_t _mode_time;
  uint32_t _keep_seconds;
  uint32_t _ad_flag;
};

inline uint32_t dt_head_type(const task_info *head) {
  return head->_type_state & 0x0F;
}
inline uint32_t dt_head_state(const task_info *head) {
  return head->_type_state >> 4;
}
inline void dt_head_set_state(task_info *head, uint32_t state) {
  head->_type_state = static_cast<uint8_t>((head->_type_state & 0x0F) | ((state & 0x0F) << 4));
}

void dt_encode_task_head(const task_info *head, uint8_t out[DT_TASK_HEAD_SIZE]);
void dt_decode_task_head(const uint8_t in[DT_TASK_HEAD_SIZE], task_info *head);
void dt_encode_bt_sub_file(const bt_sub_file *file, uint8_t out[DT_BT_SUB_FILE_SIZE]);
void dt_decode_bt_sub_file(const uint8_t in[DT_BT_SUB_FILE_SIZE], bt_sub_file *file);
