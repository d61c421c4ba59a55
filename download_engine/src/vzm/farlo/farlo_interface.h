// The cloud client's calls: the user's cloud space of offline downloads (the farlo service).
// The application sets the cloud user, then asks for the list of cloud tasks, the files of a
// cloud BT task, the play URLs of a file and screenshot pictures of files. Each request becomes
// one HTTP POST of gzip-compressed XML to the service; its answer comes back to the request's
// callback on the manager thread with the kind's result record, which (with every array it
// points to) lives only until the callback returns.
//
// The service's host is the setting "farlo.server_host" (empty by default: every request then
// answers -1 and sends nothing), its port "farlo.server_port" (80).
//
// Threads: the vzm_ calls on any thread but the manager's (waited calls, common rules of
// vz_task_manager.h); callbacks on the manager thread, where they must not make waited calls.
#pragma once
#include <cstdint>

#define FARLO_CID_SIZE 20
#define FARLO_NAME_SIZE 512
#define FARLO_SUFFIX_SIZE 16
#define FARLO_URL_SIZE 1024
#define FARLO_FOLDER_SIZE 512

// Results besides the transport's and the service's.
#define FARLO_ERR_ALL_PRESENT 17      // screenshots: every picture is in the folder already
#define FARLO_ERR_GONE 107521         // an HTTP event for an action no longer pending
#define FARLO_ERR_BAD_ANSWER 107523   // wrong root or Command id, or not an answer at all
#define FARLO_ERR_EMPTY_VALUE 107525  // a required attribute empty (or unusable)
#define FARLO_ERR_SHOT_COUNT 107526   // a screenshot answer for another number of files
#define FARLO_ERR_NO_PICTURE 107528   // no picture download could be started

struct vzm_farlo_task_entry {
  uint64_t _task_id;
  int32_t _resource_type;
  int32_t _download_status;
  char _name[FARLO_NAME_SIZE];
  uint64_t _file_size;
  int32_t _progress;
  char _file_suffix[FARLO_SUFFIX_SIZE];
  uint8_t _cid[FARLO_CID_SIZE];
  uint8_t _gcid[FARLO_CID_SIZE];
  int32_t _vod;  // 1: the file can be streamed
  char _url[FARLO_URL_SIZE];
  int32_t _total_count;
  int32_t _finished_count;
  int32_t _days_left;
};

struct vzm_farlo_bt_file_entry {
  int32_t _file_id;
  int32_t _download_status;
  char _name[FARLO_NAME_SIZE];
  uint64_t _file_size;
  int32_t _progress;
  char _file_suffix[FARLO_SUFFIX_SIZE];
  uint8_t _cid[FARLO_CID_SIZE];
  uint8_t _gcid[FARLO_CID_SIZE];
  int32_t _vod;
  char _url[FARLO_URL_SIZE];
};

struct vzm_farlo_play_file {
  uint64_t _file_size;
  uint8_t _cid[FARLO_CID_SIZE];
  uint8_t _gcid[FARLO_CID_SIZE];
  int32_t _video_time;
  int32_t _bit_rate;
  char _url[FARLO_URL_SIZE];
};

struct vzm_farlo_play_url {
  int32_t _bit_rate;
  char _url[FARLO_URL_SIZE];
};

struct vzm_farlo_task_list_result {
  uint32_t _action_id;
  void *_user_data;
  int32_t _result;
  int32_t _total_count;  // the answer's total_num
  int32_t _entry_count;  // its list_num
  uint64_t _max_store;
  uint64_t _available_space;
  vzm_farlo_task_entry *_entries;
};

struct vzm_farlo_bt_file_list_result {
  uint32_t _action_id;
  void *_user_data;
  int32_t _result;
  int32_t _total_count;
  int32_t _entry_count;
  vzm_farlo_bt_file_entry *_entries;
};

struct vzm_farlo_vod_url_result {
  uint32_t _action_id;
  void *_user_data;
  int32_t _result;
  uint8_t _cid[FARLO_CID_SIZE];   // the request's, when the result is 0
  uint8_t _gcid[FARLO_CID_SIZE];  // the request's, when the result is 0
  int32_t _video_time;
  vzm_farlo_play_url _normal;
  vzm_farlo_play_url _high;
  int32_t _play_file_count;
  vzm_farlo_play_file *_play_files;
};

struct vzm_farlo_screenshot_result {
  uint32_t _action_id;
  void *_user_data;
  char _folder[FARLO_FOLDER_SIZE];
  int32_t _shot_size;
  int32_t _file_count;
  const uint8_t *_gcids;  // file count × 20 bytes
  // Per file: 0 the picture is in the folder as "<GCID in hex>.jpg", -1 not fetched, else the
  // error.
  const int32_t *_results;
};

typedef void (*vzm_farlo_task_list_callback)(vzm_farlo_task_list_result *result);
typedef void (*vzm_farlo_bt_file_list_callback)(vzm_farlo_bt_file_list_result *result);
typedef void (*vzm_farlo_vod_url_callback)(vzm_farlo_vod_url_result *result);
typedef void (*vzm_farlo_screenshot_callback)(vzm_farlo_screenshot_result *result);

struct vzm_farlo_task_list_param {
  int32_t _file_attribute;
  int32_t _type;
  int32_t _offset;
  int32_t _count;
  void *_user_data;
  // Without a callback the entries are kept by the client until the next list answer.
  vzm_farlo_task_list_callback _callback;
};

struct vzm_farlo_bt_file_list_param {
  uint64_t _bt_task_id;
  int32_t _file_attribute;
  int32_t _type;
  int32_t _offset;
  int32_t _count;
  void *_user_data;
  vzm_farlo_bt_file_list_callback _callback;
};

struct vzm_farlo_vod_url_param {
  uint32_t _device_width;
  uint32_t _device_height;
  uint32_t _video_type;  // 1 play URLs, 2 TS URLs, 4 MP4 URLs; any other value counts as 1
  uint64_t _file_size;
  uint8_t _cid[FARLO_CID_SIZE];
  uint8_t _gcid[FARLO_CID_SIZE];
  uint32_t _max_play_files;
  void *_user_data;
  vzm_farlo_vod_url_callback _callback;
};

struct vzm_farlo_screenshot_param {
  uint32_t _file_count;   // non-zero
  const uint8_t *_gcids;  // file count × 20 bytes
  int32_t _shot_size;     // 0 small pictures, else big
  const char *_folder;    // at most 511 characters, writable
  int32_t _refresh;       // 0: files whose picture is in the folder are not asked for
  void *_user_data;
  vzm_farlo_screenshot_callback _callback;
};

// Starts the client when needed and sets the cloud user (newno and key at most 63 characters;
// a null name keeps the old one). 1624 for user id 0.
int32_t vzm_farlo_set_user_info(uint64_t user_id, const char *newno, const char *name,
                                int32_t vip_level, const char *key);
// 0 with the action id; -1 before a user is set or without the service's host; 102403 while a
// task-list request is pending; 1624 without a record or out id.
int32_t vzm_farlo_get_task_list(const vzm_farlo_task_list_param *param, uint32_t *action_id);
int32_t vzm_farlo_get_bt_task_file_list(const vzm_farlo_bt_file_list_param *param,
                                        uint32_t *action_id);
int32_t vzm_farlo_get_vod_url(const vzm_farlo_vod_url_param *param, uint32_t *action_id);
// Also 17 when every picture is in the folder already (refresh 0; nothing sent, no callback),
// or the error of a folder that cannot be written.
int32_t vzm_farlo_get_screenshot(const vzm_farlo_screenshot_param *param, uint32_t *action_id);
// No callback follows. 0 also when no pending action has this id; 1624 for id 0.
int32_t vzm_farlo_cancel(uint32_t action_id);
