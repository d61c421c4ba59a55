// The real engine behind the ivz_ layer: its exported vz_ functions.
#include <cstdio>

#include "build/engine_api.h"
#include "vod_data_manager/vdm_engine.h"
#include "vzm/vz_interface.h"

namespace {

int32_t version_text(char *out, int32_t size) {
  if (out == nullptr || size <= 0) return QV_ERR_INVALID_ARGUMENT;
  const char *version = vz_get_version();
  snprintf(out, static_cast<size_t>(size), "%s", version != nullptr ? version : "");
  return QV_SUCCESS;
}

// The manager's engine streams: the VOD data manager joins the engine before each start and
// leaves it after each stop (an engine driven without the manager answers reads with 2058).
int32_t init_with_streaming(void *parameter) {
  vdm_register_engine_handlers();
  int32_t ret = vz_init(static_cast<ENGINE_PROXY *>(parameter));
  if (ret != 0 && vz_check_running() == 0) vdm_unregister_engine_handlers();
  return ret;
}

int32_t uninit_with_streaming(void) {
  int32_t ret = vz_uninit();
  if (vz_check_running() == 0) vdm_unregister_engine_handlers();
  return ret;
}

const IVZ_ENGINE k_real_engine = {
    /*_init=*/init_with_streaming,
    /*_uninit=*/uninit_with_streaming,
    /*_check_running=*/vz_check_running,
    /*_check_critical_error=*/vz_check_critical_error,
    /*_get_version=*/version_text,
    /*_set_system_path=*/vz_set_system_path,
    /*_set_max_tasks=*/[](int32_t n) { return vz_set_max_tasks(static_cast<uint32_t>(n)); },
    /*_set_max_task_connection=*/
    [](int32_t n) { return vz_set_max_task_connection(static_cast<uint32_t>(n)); },
    /*_set_limit_speed=*/vz_set_limit_speed,
    /*_vod_set_vod_buffer_size=*/
    [](int32_t n) { return vz_vod_set_vod_buffer_size(static_cast<uint32_t>(n)); },
    /*_vod_set_buffer_time=*/
    [](int32_t n) { return vz_vod_set_buffer_time(static_cast<uint32_t>(n)); },
    /*_set_seed_switch_type=*/[](int32_t type) { return vz_set_seed_switch_type(type); },
    /*_set_download_record_file_path=*/
    [](const char *path) { return vz_set_download_record_file_path(path); },
    /*_set_host_ip=*/vz_set_host_ip,
    /*_clear_host_ip=*/vz_clear_host_ip,
    /*_reporter_set_version=*/vz_reporter_set_version,
    /*_reporter_new_install=*/vz_reporter_new_install,
    /*_reporter_mobile_user_action_to_file=*/vz_reporter_mobile_user_action_to_file,
    /*_start_search_server=*/vz_start_search_server,
    /*_stop_search_server=*/vz_stop_search_server,
    /*_restart_search_server=*/vz_restart_search_server,
    /*_http_get=*/vz_http_get,
    /*_http_post=*/vz_http_post,
    /*_http_close=*/vz_http_close,
    /*_create_new_task_by_url=*/vz_create_new_task_by_url,
    /*_create_continue_task_by_url=*/vz_create_continue_task_by_url,
    /*_create_new_task_by_qcid=*/vz_create_new_task_by_qcid,
    /*_create_continue_task_by_qcid=*/vz_create_continue_task_by_qcid,
    /*_create_task_by_qcid_file_size_gcid=*/vz_create_task_by_qcid_file_size_gcid,
    /*_start_task=*/vz_start_task,
    /*_stop_task=*/vz_stop_task,
    /*_delete_task=*/vz_delete_task,
    /*_get_task_info=*/
    [](uint32_t id, void *info) {
      return vz_get_task_info(id, static_cast<engine_task_info *>(info));
    },
    /*_get_task_file_name=*/vz_get_task_file_name,
    /*_get_task_qcid=*/vz_get_task_qcid,
    /*_set_task_write_mode=*/vz_set_task_write_mode,
    /*_set_task_no_disk=*/vz_set_task_no_disk,
    /*_add_task_resource=*/
    [](uint32_t id, const void *resource) {
      return vz_add_task_resource(id, static_cast<const ENGINE_TASK_RESOURCE *>(resource));
    },
    /*_remove_tmp_file=*/vz_remove_tmp_file,
    /*_vod_read_file=*/vz_vod_read_file,
    /*_vod_get_bitrate=*/vz_vod_get_bitrate,
    /*_vod_get_download_position=*/vz_vod_get_download_position,
    /*_vod_get_buffer_percent=*/vz_vod_get_buffer_percent,
    /*_stop_vod=*/vz_stop_vod,
    /*_vod_report=*/vz_vod_report,
    /*_vod_set_task_check_data=*/vz_vod_set_task_check_data,
};

}  // namespace

const IVZ_ENGINE *ivz_real_engine(void) {
  return &k_real_engine;
}
