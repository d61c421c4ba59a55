// The data side's module life: settings, the record slab, the data buffer pool and the file
// managers. Called once on the engine thread before any task exists and after the last is gone.
#pragma once
#include "common/qv_define.h"

// Reads the data buffer, data receiver and file manager settings, makes the record slab and the
// pool. Errors are returned (0x0FFFFFFF as -1). REQUIRES: the settings store and the range
// module are initialised.
int32_t init_data_manager_module(void);
int32_t uninit_data_manager_module(void);
// The settings part of init_data_manager_module.
int32_t get_data_manager_cfg_parameter(void);
