// How many streaming (VOD) tasks the player is reading: the occupied download-position slots of
// the VOD data manager (0 to 2). The global connect manager and the task's progress ask it.
// Engine thread only.
#pragma once
#include "common/qv_define.h"

uint32_t vdm_get_vod_task_num(void);
