// Bringing the data side up and down.
#include "data_manager/data_manager_module.h"

#include "data_manager/correct_manager.h"
#include "data_manager/data_buffer_pool.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_manager.h"
#include "data_manager/range_data_buffer.h"

// Loads the data side's settings, builds the record slab, then the buffer pool and the file
// managers, and takes them down in the reverse order.
int32_t get_data_manager_cfg_parameter(void) {
  QV_CHECK_VALUE(get_data_buffer_cfg_parameter());
  QV_CHECK_VALUE(get_correct_manager_cfg_parameter());
  return get_data_receiver_cfg_parameter();
}

int32_t init_data_manager_module(void) {
  QV_CHECK_VALUE(get_data_manager_cfg_parameter());
  // The settings have to be loaded by now, because the slab is sized from one of them.
  QV_CHECK_VALUE(init_range_data_buffer_slab(get_min_alloc_range_data_buffer_num()));
  int32_t ret = dm_data_buffer_init();
  if (ret == QV_SUCCESS) ret = init_file_manager_module();
  if (ret != QV_SUCCESS) {
    // Reached when either step fails, so the slab made above is not left behind.
    dm_data_buffer_unint();
    destroy_range_data_buffer_slab();
  }
  return qv_map_ret(ret);
}

int32_t uninit_data_manager_module(void) {
  uninit_file_manager_module();
  dm_data_buffer_unint();
  return destroy_range_data_buffer_slab();
}
