// The real engine behind the ivz_ layer.
//
// The engine's exported API is not part of this build yet: until it is, the real engine answers
// every call as a stopped engine does (-1; not running, no critical error), and its version text
// is the base library's.
#include "interface/qv_device.h"
#include "vzm/vz_interface.h"

namespace {

int32_t stopped(void) {
  return -1;
}

const IVZ_ENGINE k_real_engine = {
    /*_init=*/[](void *) { return stopped(); },
    /*_uninit=*/stopped,
    /*_check_running=*/[]() -> int32_t { return 0; },
    /*_check_critical_error=*/[]() -> int32_t { return 0; },
    /*_get_version=*/get_version,
    /*_set_system_path=*/[](const char *) { return stopped(); },
    /*_set_max_tasks=*/[](int32_t) { return stopped(); },
    /*_set_max_task_connection=*/[](int32_t) { return stopped(); },
    /*_set_limit_speed=*/[](int32_t, int32_t) { return stopped(); },
    /*_vod_set_vod_buffer_size=*/[](int32_t) { return stopped(); },
    /*_vod_set_buffer_time=*/[](int32_t) { return stopped(); },
    /*_set_seed_switch_type=*/[](int32_t) { return stopped(); },
    /*_set_download_record_file_path=*/[](const char *) { return stopped(); },
    /*_set_host_ip=*/[](const char *, const char *) { return stopped(); },
    /*_clear_host_ip=*/stopped,
    /*_reporter_set_version=*/[](const char *, int32_t, int32_t) { return stopped(); },
    /*_reporter_new_install=*/[](int32_t) { return stopped(); },
    /*_reporter_mobile_user_action_to_file=*/
    [](int32_t, int32_t, const char *, int32_t) { return stopped(); },
    /*_start_search_server=*/[](void *) { return stopped(); },
    /*_stop_search_server=*/stopped,
    /*_restart_search_server=*/stopped,
};

}  // namespace

const IVZ_ENGINE *ivz_real_engine(void) {
  return &k_real_engine;
}
