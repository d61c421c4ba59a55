// How many streaming (VOD) tasks exist. The streaming side is not built yet, so no task streams
// and the answer is 0; the VOD data manager replaces this file.
#pragma once
#include "common/qv_define.h"

uint32_t vdm_get_vod_task_num(void);
