// The cloud client on the manager thread: the client record (the cloud user), the requests as
// actions on the shared action list, their answer steps, and the screenshots' picture downloads.
//
// Threads: every function here on the manager thread; the action list records answers on the
// engine thread (wz_action_list.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "vzm/farlo/farlo_interface.h"

struct WZ_MODULE;

#define FARLO_LIST_FOLDER "farlo_list_xml_file"
#define FARLO_HOST_KEY "farlo.server_host"
#define FARLO_PORT_KEY "farlo.server_port"
#define FARLO_DEFAULT_PORT 80

// The client starts on the first user set; the manager stops it with its other modules.
int32_t init_farlo_module(void);
int32_t uninit_farlo_module(void);
const WZ_MODULE *farlo_module(void);

int32_t fr_set_user_info(uint64_t user_id, const char *newno, const char *name, int32_t vip_level,
                         const char *key);
int32_t fr_get_task_list(const vzm_farlo_task_list_param *param, uint32_t *action_id);
int32_t fr_get_bt_task_file_list(const vzm_farlo_bt_file_list_param *param, uint32_t *action_id);
int32_t fr_get_vod_url(const vzm_farlo_vod_url_param *param, uint32_t *action_id);
int32_t fr_get_screenshot(const vzm_farlo_screenshot_param *param, uint32_t *action_id);
int32_t fr_cancel(uint32_t action_id);

// Tests: pending actions (requests and pictures), screenshots waiting for pictures, the entries
// kept from a task-list answer without callback, the current section type.
size_t fr_pending_actions(void);
size_t fr_waiting_screenshots(void);
size_t fr_kept_entries(void);
int32_t fr_section_type(void);
