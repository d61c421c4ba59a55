// The cloud service's wire format: four XML requests, each the gzip-compressed body of an HTTP
// POST, and the four gzip-compressed XML answers with the records they are parsed into.
//
// Plain functions on the calling thread (the manager thread in the client; the fuzz target).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vzm/farlo/farlo_interface.h"

#define FARLO_KIND_TASK_LIST 1
#define FARLO_KIND_BT_FILE_LIST 2
#define FARLO_KIND_SCREENSHOT 3
#define FARLO_KIND_VOD_URL 4
#define FARLO_KIND_PICTURE 5

#define FARLO_BODY_SIZE 16384u
#define FARLO_SHOT_LINE_ROOM 64u
#define FARLO_TEXT_SIZE 64

// What every request says of the user (the client record's fields).
struct FARLO_USER {
  uint64_t _user_id = 0;
  char _newno[FARLO_TEXT_SIZE] = {};
  char _name[FARLO_TEXT_SIZE] = {};
  int32_t _vip_level = 0;
  int32_t _net = 0;
  uint32_t _ip = 0;
  int32_t _from = 2;
  int32_t _section_type = 0;
};

// The request texts, before compression. 0, or -1 when the text does not fit the 16,384-byte
// body (a screenshot list reserves 64 bytes per file). Name and newno are XML-escaped.
int32_t farlo_build_task_list(const FARLO_USER &user, const vzm_farlo_task_list_param &param,
                              std::string *text);
int32_t farlo_build_bt_file_list(const FARLO_USER &user, const vzm_farlo_bt_file_list_param &param,
                                 std::string *text);
// video_type: the request's, already mapped to 1, 2 or 4.
int32_t farlo_build_vod_url(const FARLO_USER &user, const vzm_farlo_vod_url_param &param,
                            uint32_t video_type, std::string *text);
// gcids: the files still to fetch, 20 bytes each, in the request's order.
int32_t farlo_build_screenshot(const FARLO_USER &user, const std::vector<uint8_t> &gcids,
                               std::string *text);
// gzip of the text; -1 when it is not smaller than the text.
int32_t farlo_compress(const std::string &text, std::string *body);
// The mapped video type: 1, 2 or 4.
uint32_t farlo_video_type(uint32_t requested);
// 40 upper-case hex digits.
std::string farlo_hex(const uint8_t *id);

// One answered file of a screenshot answer.
struct FARLO_SHOT {
  int32_t _error = 0;  // the answer's "ret", or 107525 when "ret" or "g" was empty
  std::string _g;
  int32_t _section_type = 0;
  std::string _url;
};

// The parse of one answer: the request's facts going in, the records coming out.
struct FARLO_ANSWER {
  // In.
  int32_t _kind = 0;
  bool _has_callback = false;  // task list: "farlo_url" with a callback, "url" without
  uint32_t _video_type = 1;    // play URLs: 1, 2 or 4
  int32_t _shot_size = 0;
  uint32_t _files_asked = 0;  // screenshots
  int32_t _status = 0;        // the HTTP status; the Command's "result" replaces it

  // Out. The first error wins.
  int32_t _error = 0;
  int32_t _total_count = 0;
  int32_t _entry_count = 0;  // the list's list_num
  uint64_t _max_store = 0;
  uint64_t _available_space = 0;
  std::vector<vzm_farlo_task_entry> _tasks;
  std::vector<vzm_farlo_bt_file_entry> _bt_files;
  std::vector<vzm_farlo_play_file> _play_files;
  int32_t _video_time = 0;
  vzm_farlo_play_url _normal{};
  vzm_farlo_play_url _high{};
  std::vector<FARLO_SHOT> _shots;

  // Parse state.
  bool _command_seen = false;
  bool _list_made = false;
  uint64_t _size = 0;  // the answer's bytes: no list can hold more entries than fit in them
  size_t _index = 0;
  bool _count_empty = false;  // an empty finish_num or total_num in the current task
};

// Decompresses the answer file in place when zip is set, then parses it. The answer's error (0,
// the decompression's failure, 107523, 107525, 107526 or the service's non-zero result).
int32_t farlo_parse_answer_file(const char *path, int32_t zip, FARLO_ANSWER *answer);
// The same over bytes already decompressed.
int32_t farlo_parse_answer_buffer(const char *data, size_t length, FARLO_ANSWER *answer);

// The name of a task as stored: percent-decoded into at most 511 bytes; a longer name is
// shortened first, keeping an extension of at most 9 bytes, at a UTF-8 character boundary.
std::string farlo_task_name(const std::string &value);
