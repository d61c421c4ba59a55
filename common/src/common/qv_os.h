// Start-up and shut-down of the base library, once per process.
#pragma once
#include "common/qv_define.h"

// umask 002, the default pool, the container slabs (queue, list, set, map with its lock, grid)
// and the event module. A second call returns 0 at once.
int32_t vz_os_init(void);
// Undoes vz_os_init when started; does nothing otherwise.
int32_t vz_os_uninit(void);
int32_t vz_os_is_initialized(void);
