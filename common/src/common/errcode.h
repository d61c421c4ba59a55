// The process-wide critical error: the code on which the engine's frame thread stopped, 0 when
// none. Any thread may set or read it.
#pragma once
#include "common/qv_define.h"

int32_t set_critical_error(int32_t code);
int32_t get_critical_error(void);
