// Pure streaming tasks.
#include "vzm/vod_task/vod_task.h"

#include <cstring>
#include <map>

#include "common/cid.h"
#include "task_manager/task_manager.h"
#include "vzm/download_manager/download_task_data.h"
#include "vzm/scheduler.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_errcode.h"

namespace {

// Runs streaming tasks that live only in the engine's memory. Creation builds an engine task from
// the player's record, marks it no-disk, starts it and enters it in g_tasks. Later calls turn the
// public id back into an engine id, find the record and forward to the ivz_ layer. A task enters
// the table only after its start succeeded, so stop and shutdown can treat each record as started.
// The table has no lock and belongs to the manager thread; the running-status call therefore works
// without it.
struct VodRecord {
  uint32_t public_id;
  uint32_t type;
  uint32_t engine_id;
  uint32_t check_data;
  uint32_t selector;
};

// Ordered by engine id (public id - 0xA0000000).
std::map<uint32_t, VodRecord> g_tasks;

bool net_up() {
  return wz_is_net_ok(0) == 1;
}

uint32_t engine_of(uint32_t id) {
  return id - DT_PURE_VOD_ID_BASE;
}

// Ids at or below the base are refused first, because the subtraction would wrap around. With base
// 0xA0000000, id 0xA0000005 looks up engine id 5. The returned pointer goes into g_tasks and is
// valid until that record is erased.
const VodRecord *find(uint32_t id) {
  if (id <= DT_PURE_VOD_ID_BASE) return nullptr;
  auto it = g_tasks.find(engine_of(id));
  return it != g_tasks.end() ? &it->second : nullptr;
}

// Common entry of the handlers on an existing task.
int32_t lookup(uint32_t id, const VodRecord **out) {
  // The network test comes before the lookup, so an unknown id also answers 1726 while the network
  // is down.
  if (!net_up()) return VOD_ERR_NET_DOWN;
  *out = find(id);
  return *out != nullptr ? 0 : VZM_ERR_NO_TASK;
}

// Stops before deleting, and skips the stop for a task whose start failed or was never reached.
// Both results are ignored, as the callers are giving the task up anyway.
void drop_engine_task(uint32_t engine_id, bool started) {
  if (started) ivz_stop_task(engine_id);
  ivz_delete_task(engine_id);
}

int32_t create_engine_task(const vzm_vod_task_param *p, uint32_t *engine_id) {
  const char *system = wz_get_system_path();
  const uint32_t system_len = system != nullptr ? static_cast<uint32_t>(strlen(system)) : 0;
  switch (p->_task_type) {
    case DT_TASK_TYPE_BT:
      if (p->_seed_file_path == nullptr || p->_seed_file_path_len == 0 ||
          p->_seed_file_path_len > 1015)
        return VZM_ERR_BAD_SEED;
      // The seed path is checked first, so a bad path gets its own error before the general
      // refusal.
      return DT_ERR_BT_UNSUPPORTED;  // the engine takes no BT creation
    case DT_TASK_TYPE_URL:
    case DT_TASK_TYPE_LAN:
    case DT_TASK_TYPE_EMULE: {
      if (p->_url == nullptr || p->_url_len == 0 || p->_url_len > 1023) return VZM_ERR_BAD_URL;
      if (p->_task_type == DT_TASK_TYPE_EMULE) return DT_ERR_BT_UNSUPPORTED;
      const char *ref = nullptr;
      uint32_t ref_len = 0;
      // A referrer of unusable length is dropped rather than failing the task, unlike the URL
      // above.
      if (p->_ref_url != nullptr && p->_ref_url_len >= 1 && p->_ref_url_len <= 1023) {
        ref = p->_ref_url;
        ref_len = p->_ref_url_len;
      }
      const char *cookie = nullptr;
      uint32_t cookie_len = 0;
      int32_t ret = vod_cookie_line(p->_user_data, p->_user_data_len, &cookie, &cookie_len);
      // Only a malformed cookie ends the creation. VZM_ERR_NO_USER_DATA just means there is no
      // cookie, and the task goes on with null and length 0. A found cookie points into the
      // caller's user data, not into a copy.
      if (ret == QV_ERR_INVALID_ARGUMENT) return ret;
      return ivz_create_new_task_by_url(p->_url, p->_url_len, ref, ref_len, cookie, cookie_len,
                                        system, system_len, nullptr, 0, engine_id);
    }
    case DT_TASK_TYPE_CID:
    case DT_TASK_TYPE_CID_GCID: {
      uint8_t cid[CID_SIZE] = {};
      if (p->_cid == nullptr || qv_string_to_cid(p->_cid, cid) != 0) return VZM_ERR_BAD_CID;
      if (p->_task_type == DT_TASK_TYPE_CID)
        return ivz_create_new_task_by_qcid(cid, p->_file_size, nullptr, 0, system, system_len,
                                           engine_id);
      // Both content-id types need the CID decoded above; the GCID is read for the second type
      // alone.
      uint8_t gcid[CID_SIZE] = {};
      if (p->_gcid == nullptr || qv_string_to_cid(p->_gcid, gcid) != 0) return VZM_ERR_BAD_GCID;
      return ivz_create_task_by_qcid_file_size_gcid(cid, p->_file_size, gcid, nullptr, 0, system,
                                                    system_len, engine_id);
    }
    default:
      return VZM_ERR_WRONG_TASK_TYPE;
  }
}

}  // namespace

int32_t vod_cookie_line(const void *data, uint32_t length, const char **line, uint32_t *line_len) {
  const char *text = static_cast<const char *>(data);
  // The length test must precede memcmp, which reads seven bytes.
  if (text == nullptr || length < 7 || memcmp(text, "Cookie:", 7) != 0) return VZM_ERR_NO_USER_DATA;
  uint32_t n = length < VOD_MAX_COOKIE ? length : VOD_MAX_COOKIE;
  // A final line end (and the NUL of a terminated text) is not part of the value.
  while (n > 0 && (text[n - 1] == '\0' || text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  // What is left after the trim must be one line. "Cookie: a=b\r\n" has 13 bytes, is trimmed to 11
  // and passes; a break between two cookies is refused. The result points into the input and has
  // no NUL of its own, so callers must use the length.
  for (uint32_t i = 0; i < n; ++i) {
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return QV_ERR_INVALID_ARGUMENT;
  }
  *line = text;
  *line_len = n;
  return 0;
}

uint32_t vod_map_engine_state(uint32_t engine_state) {
  switch (engine_state) {
    case 1:
    case 2:
      return DT_TASK_STATE_RUNNING;
    case 3:
      return DT_TASK_STATE_FINISHED;
    case 4:
      return DT_TASK_STATE_FAILED;
    case 5:
      return DT_TASK_STATE_PAUSED;
    // State 0 and values not listed here count as waiting.
    default:
      return DT_TASK_STATE_WAITING;
  }
}

int32_t init_vod_module(void) {
  g_tasks.clear();
  return 0;
}

int32_t uninit_vod_module(void) {
  // Records exist only for started tasks, hence the fixed true. The table is cleared after the
  // loop because the loop is still walking it.
  for (const auto &[engine_id, record] : g_tasks) drop_engine_task(engine_id, true);
  g_tasks.clear();
  return 0;
}

int32_t vod_create_task(const vzm_vod_task_param *param, uint32_t *id) {
  *id = 0;
  if (wz_is_net_ok(1) != 1) return VOD_ERR_NET_DOWN;
  if (param->_task_type == DT_TASK_TYPE_LOCAL_FILE) return VZM_ERR_WRONG_TASK_TYPE;
  uint32_t engine_id = 0;
  // A failure here returns at once, as there is no engine task to drop yet.
  QV_CHECK_VALUE(create_engine_task(param, &engine_id));
  bool started = false;
  // No-disk and data checking are set before the start, so they are in force when the engine
  // begins. Each step runs only while ret is 0, and one cleanup below serves them all.
  int32_t ret = ivz_set_task_no_disk(engine_id);
  if (ret == 0 && param->_check_data != 0) ret = ivz_vod_set_task_check_data(engine_id);
  if (ret == 0) {
    ret = ivz_start_task(engine_id);
    started = ret == 0;
  }
  // The public id must fit 32 bits: with base 0xA0000000 the largest engine id is 0x5FFFFFFF, and
  // 0x60000000 would wrap to public id 0.
  if (ret == 0 && (engine_id == 0 || engine_id > 0xFFFFFFFFu - DT_PURE_VOD_ID_BASE)) ret = -1;
  if (ret == 0) {
    VodRecord record{engine_id + DT_PURE_VOD_ID_BASE, param->_task_type, engine_id,
                     param->_check_data, param->_selector};
    if (!g_tasks.emplace(engine_id, record).second) ret = DT_ERR_EXISTS;
  }
  if (ret != 0) {
    drop_engine_task(engine_id, started);
    return ret;
  }
  *id = engine_id + DT_PURE_VOD_ID_BASE;
  return 0;
}

int32_t vod_read_file(uint32_t id, uint64_t position, uint64_t length, char *buffer,
                      uint32_t block_ms) {
  const VodRecord *r = nullptr;
  QV_CHECK_VALUE(lookup(id, &r));
  return ivz_vod_read_file(r->engine_id, position, length, buffer, block_ms);
}

int32_t vod_stop_task(uint32_t id) {
  // Ids outside the streaming ranges succeed without a network test or lookup.
  if (id <= DT_VOD_ID_BASE) return 0;
  const VodRecord *r = nullptr;
  QV_CHECK_VALUE(lookup(id, &r));
  // The engine id is copied out because the erase destroys the record r points to.
  const uint32_t engine_id = r->engine_id;
  g_tasks.erase(engine_id);
  drop_engine_task(engine_id, true);
  return 0;
}

int32_t vod_get_download_position(uint32_t id, uint64_t *position) {
  const VodRecord *r = nullptr;
  QV_CHECK_VALUE(lookup(id, &r));
  return ivz_vod_get_download_position(r->engine_id, position);
}

int32_t vod_get_bitrate(uint32_t id, uint32_t word, uint32_t *bitrate) {
  const VodRecord *r = nullptr;
  QV_CHECK_VALUE(lookup(id, &r));
  return ivz_vod_get_bitrate(r->engine_id, word, bitrate);
}

int32_t vod_get_buffer_percent(uint32_t id, int32_t *percent) {
  const VodRecord *r = nullptr;
  QV_CHECK_VALUE(lookup(id, &r));
  // The engine writes an unsigned value, so a local receives it; the caller's percent changes only
  // on success.
  uint32_t value = 0;
  int32_t ret = ivz_vod_get_buffer_percent(r->engine_id, &value);
  if (ret == 0) *percent = static_cast<int32_t>(value);
  return ret;
}

int32_t vod_report(uint32_t id, void *report) {
  const VodRecord *r = nullptr;
  QV_CHECK_VALUE(lookup(id, &r));
  return ivz_vod_report(r->engine_id, report);
}

int32_t vod_get_task_info(uint32_t id, vzm_task_info *info) {
  const VodRecord *r = nullptr;
  QV_CHECK_VALUE(lookup(id, &r));
  engine_task_info e{};
  QV_CHECK_VALUE(ivz_get_task_info(r->engine_id, &e));
  // Clearing waits until the engine has answered, so a failed query leaves the caller's record
  // untouched.
  memset(info, 0, sizeof *info);
  info->_task_id = id;
  info->_state = vod_map_engine_state(e._state);
  info->_type = r->type;
  // The engine gives sizes as two 32-bit halves. Widening before the shift keeps the high one:
  // high 1 and low 0 give 4294967296.
  info->_file_size = (uint64_t{e._file_size_high} << 32) | e._file_size_low;
  info->_downloaded = (uint64_t{e._downloaded_high} << 32) | e._downloaded_low;
  info->_start_time = e._start_time;
  info->_finish_time = e._last_running_time;
  info->_failure_code = e._failure_code;
  info->_reserved = r->check_data;
  // This field carries the selector from creation, just as _reserved carries the data-check flag.
  info->_no_disk = r->selector;
  return 0;
}

int32_t vod_get_task_running_status(uint32_t id, vzm_task_running_status *status) {
  // Any thread may come here, so the id is converted by arithmetic and g_tasks is not touched.
  // Whether the task exists is then for the engine to say, and there is no network test.
  if (id <= DT_PURE_VOD_ID_BASE) return VZM_ERR_NO_TASK;
  engine_task_info e{};
  QV_CHECK_VALUE(ivz_get_task_info(engine_of(id), &e));
  // The type is held in g_tasks, which this call must not read, so 0 is reported for every task.
  status->_task_type = 0;
  status->_state = vod_map_engine_state(e._state);
  status->_file_size = (uint64_t{e._file_size_high} << 32) | e._file_size_low;
  status->_downloaded = (uint64_t{e._downloaded_high} << 32) | e._downloaded_low;
  status->_download_speed = e._speed;
  status->_upload_speed = e._upload_speed;
  status->_working_pipes = e._working_server_pipes + e._working_peer_pipes;
  status->_connecting_pipes = e._connecting_server_pipes + e._connecting_peer_pipes;
  return 0;
}
