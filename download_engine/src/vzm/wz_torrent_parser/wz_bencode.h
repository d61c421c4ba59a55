// A streaming bencode reader for seed (torrent) files: it walks the file through a small window,
// adds the bytes of the root's `info` value to a SHA-1 state as they pass (the info hash), and
// can hand each file dictionary (a dictionary with a `length` key inside a list) to a callback
// instead of keeping it, so that a torrent with many files never holds them all as values.
//
// A reader belongs to one thread (the manager thread). Values are owned by whoever read them and
// freed with wz_bc_value_free. The file is outside input: a string longer than the bytes left in
// the file is refused before anything is allocated, nesting deeper than WZ_BC_MAX_DEPTH levels is
// refused, and every malformed input answers WZ_TP_ERR_MALFORMED.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "common/qv_define.h"
#include "common/sha1.h"

#define WZ_TP_ERR_NO_FILE 15361
#define WZ_TP_ERR_MALFORMED 15362
#define WZ_TP_ERR_TOO_LARGE 15363
#define WZ_TP_ERR_NO_INDEX 15364
#define WZ_TP_ERR_READ 15367
#define WZ_TP_ERR_BAD_MODE 15368
#define WZ_TP_ERR_GBK_TO_UTF8 15369
#define WZ_TP_ERR_GBK_TO_BIG5 15370
#define WZ_TP_ERR_UTF8_TO_GBK 15371
#define WZ_TP_ERR_UTF8_TO_BIG5 15372
#define WZ_TP_ERR_BIG5_TO_GBK 15373
#define WZ_TP_ERR_BIG5_TO_UTF8 15374
#define WZ_TP_ERR_NO_UTF8 15375
#define WZ_TP_ERR_WINDOW 15407

#define WZ_BC_MIN_WINDOW 16
#define WZ_BC_MAX_DEPTH 64  // lists and dictionaries nested deeper are malformed

#define BC_INT 0
#define BC_STR 1
#define BC_LIST 2
#define BC_DICT 3

struct BC_VALUE {
  explicit BC_VALUE(uint32_t kind) : _kind(kind) {}
  virtual ~BC_VALUE() = default;
  uint32_t _kind;
};

struct BC_INT_VALUE : BC_VALUE {
  BC_INT_VALUE() : BC_VALUE(BC_INT) {}
  uint64_t _value = 0;
  uint32_t _encoded_len = 0;
};

struct BC_STR_VALUE : BC_VALUE {
  BC_STR_VALUE() : BC_VALUE(BC_STR) {}
  ~BC_STR_VALUE() override;
  char *_data = nullptr;  // length + 1 bytes, terminated; null when the string was skipped
  uint32_t _len = 0;
  uint32_t _encoded_len = 0;
};

struct BC_LIST_VALUE : BC_VALUE {
  BC_LIST_VALUE() : BC_VALUE(BC_LIST) {}
  ~BC_LIST_VALUE() override;
  std::vector<BC_VALUE *> _items;
};

struct BC_DICT_VALUE : BC_VALUE {
  BC_DICT_VALUE() : BC_VALUE(BC_DICT) {}
  ~BC_DICT_VALUE() override;
  std::map<std::string, BC_VALUE *> _items;  // ordered by byte comparison of the keys
  uint32_t _has_length = 0;                  // 1 when one of the keys is `length`
};

// Called for each file dictionary met in a list while a callback is set; the reader frees the
// dictionary afterwards. A non-zero result ends the reading with that result.
typedef int32_t (*BC_DICT_CALLBACK)(BC_DICT_VALUE *dict, void *user1, void *user2);

struct BC_PARSER {
  uint8_t *_window = nullptr;
  uint32_t _window_size = 0;
  uint32_t _window_len = 0;  // bytes in the window
  uint32_t _pos = 0;         // next unread byte in the window
  uint64_t _loaded = 0;      // bytes of the file loaded so far
  uint64_t _consumed = 0;    // bytes of the input consumed
  int32_t _fd = -1;          // -1: the input is only what was in the window at creation
  uint64_t _file_size = 0;
  SHA1_CTX *_sha1 = nullptr;
  uint32_t _sha1_on = 0;
  uint32_t _info_done = 0;
  uint32_t _length_count = 0;       // `length` keys met
  uint32_t _keep_piece_hashes = 1;  // 0: the value of a `pieces` key is skipped
  uint32_t _skip_string = 0;
  uint32_t _pre_parser = 0;  // 1: file dictionaries are dropped even without a callback
  BC_DICT_CALLBACK _callback = nullptr;
  void *_user1 = nullptr;
  void *_user2 = nullptr;
  uint32_t _depth = 0;
};

// A reader over window (size bytes, at least WZ_BC_MIN_WINDOW, else WZ_TP_ERR_WINDOW) whose first
// filled bytes already hold input. Without a file (wz_bc_parser_init_file_para) those bytes are
// the whole input. The window stays the caller's.
int32_t wz_bc_parser_create(uint8_t *window, uint32_t size, uint32_t filled, BC_PARSER **out);
// Closes the file, frees the SHA-1 state and the reader. Accepts null.
int32_t wz_bc_parser_destory(BC_PARSER *parser);
// Opens the seed file: WZ_TP_ERR_NO_FILE when it does not exist, WZ_TP_ERR_MALFORMED when it is
// empty, WZ_TP_ERR_TOO_LARGE from 4 GiB on, else the file layer's code.
int32_t wz_bc_parser_init_file_para(BC_PARSER *parser, const char *path);
int32_t wz_bc_parser_init_sha1_para(BC_PARSER *parser);
// The SHA-1 of the root `info` value's bytes as stored; WZ_TP_ERR_MALFORMED when none was read.
int32_t wz_bc_parser_get_info_hash(BC_PARSER *parser, uint8_t hash[SHA1_DIGEST_SIZE]);
// Reads the next value of any kind into *out (null when a file dictionary was handed over).
int32_t wz_bc_parser_str(BC_PARSER *parser, BC_VALUE **out);

// The value under key (null when none). 1624 when dict is not a dictionary.
int32_t wz_bc_dict_get_value(const BC_VALUE *dict, const char *key, BC_VALUE **out);
// Writes the value back in bencode into buffer (size bytes); *used gets the bytes written.
// 1424 when it does not fit; WZ_TP_ERR_MALFORMED for a skipped string.
int32_t wz_bc_value_write(const BC_VALUE *value, char *buffer, uint32_t size, uint32_t *used);
void wz_bc_value_free(BC_VALUE *value);
