// The manager's persistent settings: the text file "vzm.cfg" in the manager's system folder,
// one "key=value\n" line per item in the order items were added. Items are kept in memory; reads
// are answered from memory, and every change rewrites the whole file through a temporary file
// renamed over the old one, so a crash leaves either the old file or the new one.
//
// Keys and values are texts of at most 255 characters. A missing key read with a default gets an
// item {key, default} appended (and the file rewritten); the caller keeps its default. A key
// holding '=', CR or LF, or a value holding CR or LF, would not read back as written: it is
// refused with 1624 and nothing changes.
//
// Any thread may call these; one lock guards the items and the file, held for a whole operation
// including the rewrite. Before wz_settings_initialize and after wz_settings_uninitialize every
// call answers 102438 (no system folder).
#pragma once
#include "common/qv_define.h"

#define WZ_SETTINGS_FILE_NAME "vzm.cfg"
#define WZ_SETTINGS_TEXT_MAX 255
#define WZ_SETTINGS_VALUE_SIZE 256

#define WZ_SETTINGS_ERR_EMPTY_PATH 14337
#define WZ_SETTINGS_ERR_PARSE 14339
#define WZ_SETTINGS_ERR_NO_KEY 14340
#define WZ_SETTINGS_ERR_NO_VALUE 14341
#define WZ_SETTINGS_ERR_NOTHING_TO_SAVE 14342
#define WZ_SETTINGS_ERR_NO_FOLDER 102438
#define WZ_SETTINGS_ERR_BAD_TEXT 1624

// Loads system_path + "/vzm.cfg"; a missing or unreadable file leaves the items read so far and
// is not reported. 14337 for an empty path; a second call while loaded answers 0.
int32_t wz_settings_initialize(const char *system_path);
// Saves, then forgets every item. The save's result is returned.
int32_t wz_settings_uninitialize(void);
bool wz_settings_is_loaded(void);

// value: a buffer of 256 bytes holding the default; gets the stored text (at most 255 bytes).
int32_t wz_settings_get_str_item(const char *key, char *value);
// *value: the default; gets the stored decimal number.
int32_t wz_settings_get_int_item(const char *key, int32_t *value);
// *value: the default (taken as 0 or 1); gets 1 for any non-zero stored number, else 0.
int32_t wz_settings_get_bool_item(const char *key, int32_t *value);
// An existing item gets the first 255 characters of the value as given; a new item gets key
// and value cut to 255 characters and trimmed of blanks (space, tab, CR, LF). A set that leaves
// an existing item's value as it was does not rewrite the file, unless a save failed since.
int32_t wz_settings_set_str_item(const char *key, const char *value);
int32_t wz_settings_set_int_item(const char *key, int32_t value);
int32_t wz_settings_set_bool_item(const char *key, int32_t value);
