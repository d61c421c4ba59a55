// The engine's settings store: an in-memory table of dotted keys ("module.item") with text
// values of at most 255 characters. It starts empty at every start; a read of an absent key
// records the caller's default, so the store ends up listing every setting in use.
//
// Any thread may call these; one lock serialises every access and is never held while calling
// out of this module. Values are text: integers "%d", booleans "0" or "1".
#pragma once
#include "common/qv_define.h"

#define SETTINGS_VALUE_SIZE 256
#define SETTINGS_ERR_NULL_KEY 14340
#define SETTINGS_ERR_NULL_VALUE 14341

// Once; a second call while the store exists returns 0.
int32_t settings_initialize(void);
int32_t settings_uninitialize(void);
// An existing key gets the first 255 characters of value as given; a new key is appended with
// key and value trimmed of blanks (space, tab, CR, LF).
int32_t settings_set_str_item(const char *key, const char *value);
// value is a 256-byte buffer holding the default: filled with the stored value when the key
// exists; otherwise the default is recorded (trimmed) and the buffer left unchanged.
int32_t settings_get_str_item(const char *key, char *value);
int32_t settings_set_int_item(const char *key, int32_t value);
int32_t settings_set_bool_item(const char *key, int32_t flag);
// *value is the default on entry and the result on return.
int32_t settings_get_int_item(const char *key, int32_t *value);
// As the int form with the default reduced to 0 or 1; the result is 1 for any non-zero number.
int32_t settings_get_bool_item(const char *key, int32_t *value);
