// The manager's call that names the file a URL points to, carried out on the caller's thread.
#pragma once
#include "common/qv_define.h"

// With name_length given: the file name of url (url_length bytes) into name (room *name_length,
// terminated) and its length written back; 102444 when the URL yields no name; 102411 with the
// room needed (the name's length + 1) written back when name is null or not longer than the
// name. With size given: the size that a streaming server's URL carries, else 0 and 102441.
// 1624 for a null or empty URL or neither output asked for; -1 before vzm_init and after
// vzm_uninit; the manager's critical error while one is set.
int32_t vzm_get_file_name_and_size_from_url(const char *url, uint32_t url_length, char *name,
                                            uint32_t *name_length, uint64_t *size);
