// Little-endian byte-buffer cursors: the only way stored and wire records are read or written.
// The caller keeps a cursor and a count of bytes left and passes both by address; a successful
// call advances the cursor and lowers the count, a failing one (1424: not enough room or data)
// changes neither.
#pragma once
#include "common/qv_define.h"

// 1 when the host is little-endian, else 0; set by bytebuffer_init. The cursors below write
// little-endian on either kind of host, so nothing depends on it.
extern int32_t g_host_endian;

int32_t bytebuffer_init(void);

int32_t qv_set_int8(char **buffer, int32_t *left, int8_t value);
int32_t qv_get_int8(char **buffer, int32_t *left, int8_t *value);
int32_t qv_set_int16_to_lt(char **buffer, int32_t *left, int16_t value);
int32_t qv_get_int16_from_lt(char **buffer, int32_t *left, int16_t *value);
int32_t qv_set_int32_to_lt(char **buffer, int32_t *left, int32_t value);
int32_t qv_get_int32_from_lt(char **buffer, int32_t *left, int32_t *value);
int32_t qv_set_int64_to_lt(char **buffer, int32_t *left, uint64_t value);
int32_t qv_get_int64_from_lt(char **buffer, int32_t *left, uint64_t *value);
// Null pointers give 1624. length 0: 1624 for set, success without moving for get.
int32_t qv_set_bytes(char **buffer, int32_t *left, const char *source, int32_t length);
int32_t qv_get_bytes(char **buffer, int32_t *left, char *dest, int32_t length);
