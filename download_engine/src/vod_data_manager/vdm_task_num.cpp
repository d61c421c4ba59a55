/*
 * Answers zero streaming tasks to every caller, consulting no state.
 */
#include "vod_data_manager/vdm_task_num.h"

uint32_t vdm_get_vod_task_num(void) {
  return 0;
}
