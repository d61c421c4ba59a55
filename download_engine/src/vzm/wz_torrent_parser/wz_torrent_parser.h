// The torrent parser: reads a seed file in two passes of the bencode reader (a first pass that
// counts the files and takes the character set and title, a second that hashes `info` and turns
// each file dictionary into an entry as it passes) into a tp_seed_info record with the title and
// file names in the character set the caller asks for.
//
// Runs on the manager thread; the module is started and stopped with the manager's modules.
// Titles and path elements are outside input that becomes part of a path: each passes one rule
// (bytes a file name may not hold become "_"; an empty, "." or ".." name is malformed), so no
// entry can name a file outside the task's folder.
#pragma once
#include <string>
#include <vector>

#include "vzm/wz_torrent_parser/wz_bencode.h"

#define WZ_TP_TITLE_SIZE 504      // title buffer, terminated
#define WZ_TP_NAME_MAX_LEN 503    // longest title or file name
#define WZ_TP_FOLDER_MAX_LEN 512  // longest joined folder path of one file
#define WZ_TP_WINDOW_SIZE 1024

// Character sets of a torrent.
#define WZ_TP_CHARSET_GBK 0
#define WZ_TP_CHARSET_UTF8 1
#define WZ_TP_CHARSET_BIG5 2

// Name modes: 0 as stored, 1 GBK, 2 UTF-8, 3 Big5 (the *.utf-8 values preferred), 4 UTF-8 from
// the *.utf-8 values only, 5 the default mode.
#define WZ_TP_MODE_STORED 0
#define WZ_TP_MODE_GBK 1
#define WZ_TP_MODE_UTF8 2
#define WZ_TP_MODE_BIG5 3
#define WZ_TP_MODE_UTF8_ONLY 4
#define WZ_TP_MODE_DEFAULT 5

struct wz_torrent_file_info {
  uint32_t _file_index;
  char *_file_name;  // terminated
  uint32_t _file_name_len;
  char *_file_path;  // the title, "/", the joined folders each followed by "/"; terminated
  uint32_t _file_path_len;
  uint64_t _file_offset;  // within the torrent's data
  uint64_t _file_size;
};

struct tp_seed_info {
  char _title_name[WZ_TP_TITLE_SIZE];
  uint32_t _title_name_len;
  uint64_t _file_total_size;
  uint32_t _file_num;
  uint32_t _encoding;  // the torrent's own character set, WZ_TP_CHARSET_*
  uint8_t _info_hash[SHA1_DIGEST_SIZE];
  wz_torrent_file_info *_file_info_array;  // _file_num entries
};

struct wz_torrent_parser {
  char _title[WZ_TP_TITLE_SIZE] = {};
  uint32_t _title_len = 0;
  uint64_t _total_size = 0;
  uint32_t _file_count = 0;  // room in _files for the second pass
  uint64_t _seed_file_size = 0;
  uint8_t _info_hash[SHA1_DIGEST_SIZE] = {};
  wz_torrent_file_info *_files = nullptr;  // the caller's array of _file_count entries
  uint32_t _files_made = 0;                // entries filled so far (the running index)
  uint32_t _charset = WZ_TP_CHARSET_GBK;
  uint32_t _mode = WZ_TP_MODE_GBK;
  uint64_t _piece_length = 0;
  char *_piece_hashes = nullptr;
  uint32_t _piece_hashes_len = 0;
  std::vector<std::string> _trackers;
  uint64_t _running_offset = 0;
  uint32_t _want_piece_hashes = 1;
  uint32_t _is_multi_file = 1;
  wz_torrent_file_info _single_file = {};  // the file of a single-file torrent
};

int32_t wz_init_tp_module(void);
int32_t wz_uninit_tp_module(void);
// The mode that mode 5 stands for (0 to 5; 5 keeps the current one); WZ_TP_ERR_BAD_MODE above.
int32_t wz_tp_set_default_switch_mode(uint32_t mode);

// Parses the seed file into a new record (release it with wz_tp_release_seed_info). On any error
// nothing is returned and every partial result is freed.
int32_t wz_tp_get_seed_info(const char *seed_path, uint32_t mode, tp_seed_info **out);
void wz_tp_release_seed_info(tp_seed_info *info);

// A parser in mode (5: the default mode); WZ_TP_ERR_BAD_MODE above 5.
int32_t wz_tp_create(wz_torrent_parser **out, uint32_t mode, uint32_t reserved);
void wz_tp_destroy(wz_torrent_parser *parser);
// The second pass: fills parser->_files (room parser->_file_count) through callback (null: the
// parser's own file-entry filler), the info hash, trackers, title and sizes. A file entry past
// the room is malformed.
int32_t wz_tp_parse_seed(wz_torrent_parser *parser, const char *seed_path,
                         BC_DICT_CALLBACK callback, wz_torrent_file_info *files);
// The first pass: the character set, the file count (the `length` keys met) and the title
// (title room *title_len, at least WZ_TP_TITLE_SIZE; the title's length written back).
int32_t wz_tp_pre_parser_seed(const char *seed_path, uint32_t mode, uint32_t *charset,
                              uint32_t *file_count, char *title, uint32_t *title_len);

// Cuts text (length bytes, in charset) to at most limit bytes without splitting a character;
// the length kept.
uint32_t wz_tp_cut_at_char(const char *text, uint32_t length, uint32_t limit, uint32_t charset);
