// The user-data item list of a list task: the application's own data (item 0, always first)
// and the manager's per-task settings (download mode of streaming list tasks, item 4; the
// advertisement flag, item 7), plus engine resource records (items 1 and 2) that every start
// hands to the engine as extra sources.
//
// List layout (little-endian): u16 0, u16 0xFFFF, u16 0, u16 item count, then each item as u16
// type, u16 data length and the data. A list is valid when it is longer than 12 bytes, begins
// 0, 0xFFFF and has a non-zero count. Items are walked within the list's bytes only: an item
// whose length reaches past the end ends the walk.
//
// The pure functions take the bytes as the store returns them; the task functions run on the
// manager thread.
#pragma once
#include <string>
#include <vector>

#include "common/qv_define.h"
#include "p2sp_download/p2sp_task.h"
#include "vzm/download_manager/dt_task.h"

#define DT_ITEM_COMMON 0
#define DT_ITEM_RESOURCE 1
#define DT_ITEM_RESOURCE2 2
#define DT_ITEM_DOWNLOAD_MODE 4
#define DT_ITEM_CLOUD 6
#define DT_ITEM_AD 7
#define DT_RESOURCE_RECORD_SIZE 40
#define DT_KEEP_FOR_EVER 0xFFFFFFFFu

// Data size of an item type (the table of item types; 0 for types without data). Lookups and
// updates pass over an item of another size (resource items: shorter), so an update appends.
uint32_t dt_user_data_item_size(uint32_t type);
bool dt_user_data_is_item_list(const uint8_t *list, uint32_t length);
// The first item when it is of type 0 and not empty; else 102447.
int32_t dt_get_task_common_user_data(const uint8_t *list, uint32_t length, const uint8_t **out,
                                     uint32_t *out_length);
// The data of the first item of a type (type 6: the first whose first u32 equals key's);
// null when the list is not valid or holds no such item.
const uint8_t *dt_find_user_data_item(const uint8_t *list, uint32_t length, uint32_t type,
                                      const uint8_t *key, uint32_t *data_length);
// The list with the item set: a found item gets value's bytes in place, else it is appended;
// user data that is not a valid list is replaced by a new list of this one item. A null value
// with no item found answers false (nothing to change). value has dt_user_data_item_size bytes.
bool dt_user_data_with_item(const std::string &current, uint32_t type, const uint8_t *value,
                            std::string *out);

// An engine resource from an item of type 1 or 2, with its texts copied so that the record's
// pointers stay valid while the entry lives (entries must not be copied after parsing).
struct DT_RESOURCE_ENTRY {
  ENGINE_TASK_RESOURCE record{};
  std::string url, ref, cookie;
  char peer_id[17] = {};
};
// Stored form of the 40 bytes: u32 kind, u32 file index; kind 0: u32 URL length at 16, second
// text length at 24, third at 32 (the words at 12, 20 and 28 held pointers and are ignored), the
// texts following the record in the item in that order; other kinds (a CDN peer): 16-character
// peer id at 8, u32 IPv4 address (network order) at 24, u16 TCP port at 28, u16 UDP port at 30,
// u8 capability at 32, u8 level at 33. An item whose texts overrun it is skipped; a kind-0 record
// with URL length 0 ends the walk.
void dt_parse_resource_items(const uint8_t *list, uint32_t length,
                             std::vector<DT_RESOURCE_ENTRY> *out);

// The application's user data at creation: one that begins "Cookie:" may not hold CR, LF or
// NUL before its final line end (it becomes a header line); 1624 when it does, else 0.
int32_t dt_check_cookie_user_data(const void *data, uint32_t length);

// Task operations (manager thread).
// The whole item list into buffer: 102447 without user data; 102411 with *size set to the
// needed length when the buffer is null or smaller.
int32_t dt_get_task_user_data_impl(task *t, void *buffer, uint32_t *size);
// 102447 without user data; otherwise copies the item's data into value (untouched when the
// list holds no such item) and answers 0.
int32_t dt_get_task_extra_item(task *t, uint32_t type, uint8_t *value);
int32_t dt_set_task_extra_item(task *t, uint32_t type, const uint8_t *value);
// Stores a whole item list as the task's user data: in memory for a full head (flag 0x20 and the
// new length), and the record moves in the store.
int32_t dt_save_task_user_data(task *t, const std::string &list);
int32_t dt_is_ad_task_impl(task *t);
int32_t dt_set_task_ad_mode_impl(task *t, uint32_t mode);
// Download mode of streaming list tasks (item 4). get: 102434 unknown id; an ordinary list task
// answers mode 1 and -1 seconds; 102433 for a no-disk task. set: 102434 unknown id or an ordinary
// list task; 102433 for a no-disk task.
int32_t dt_get_task_download_mode(uint32_t id, uint32_t *mode, int32_t *seconds_left);
int32_t dt_set_task_download_mode(uint32_t id, uint32_t mode, uint32_t keep_seconds);
// At load: the advertisement flag and, for streaming list tasks, the download mode fields from
// the task's own items.
void dt_load_task_user_data_fields(task *t);
// Hands the resource items to the engine task (the engine's answers are not used).
void dt_add_resource_to_task(task *t, const std::string &user_data);
