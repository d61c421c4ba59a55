// The vzm_ calls for task URLs, user data, flags, eigenvalues, needed space and the cache folder:
// arguments checked on the caller's thread, then the task list's handler runs on the manager
// thread and the caller waits for its answer.
#include "vzm/vz_interface/vz_task_data_calls.h"

#include <cstring>
#include <string>

#include "interface/qv_file.h"
#include "vzm/vz_interface/vz_call_post.h"
#include "vzm/wz_asyn_frame.h"
#include "vzm/wz_errcode.h"

const char *vzm_get_task_url(uint32_t task_id) {
  thread_local char url[DT_URL_BUFFER];
  if (!vzm_is_list_task_id(task_id)) return nullptr;
  // The handler runs on the manager thread: it gets this thread's buffer by address.
  char *out = url;
  memset(out, 0, DT_URL_BUFFER);
  return vzm_post_waited([=] { return dt_get_task_url(task_id, out); }) == 0 ? out : nullptr;
}

int32_t vzm_set_task_url(uint32_t task_id, const char *url) {
  if (!vzm_is_list_task_id(task_id) || url == nullptr) return VZM_ERR_INVALID_ARGUMENT;
  const size_t length = strlen(url);
  if (length == 0 || length >= DT_URL_BUFFER) return VZM_ERR_BAD_URL;
  // The URL goes into request lines.
  if (strpbrk(url, "\r\n") != nullptr) return VZM_ERR_INVALID_ARGUMENT;
  std::string copy(url, length);
  return vzm_post_waited(
      [&] { return dt_set_task_url(task_id, copy.data(), static_cast<uint32_t>(copy.size())); });
}

int32_t vzm_get_task_user_data(uint32_t task_id, void *buffer, uint32_t *length) {
  if (!vzm_is_list_task_id(task_id) || length == nullptr) return VZM_ERR_INVALID_ARGUMENT;
  if (buffer != nullptr) memset(buffer, 0, *length);
  return vzm_post_waited([=] { return dt_get_task_user_data(task_id, buffer, length); });
}

int32_t vzm_is_ad_task(uint32_t task_id) {
  if (!vzm_is_list_task_id(task_id)) return 0;
  int32_t flag = 0;
  return vzm_post_waited([&] { return dt_is_ad_task(task_id, &flag); }) == 0 ? flag : 0;
}

int32_t vzm_set_task_ad_mode(uint32_t task_id, uint32_t mode) {
  if (!vzm_is_list_task_id(task_id) || mode > 1) return VZM_ERR_INVALID_ARGUMENT;
  return vzm_post_waited([=] { return dt_set_task_ad_mode(task_id, mode); });
}

int32_t vzm_get_task_id_by_eigenvalue(const vzm_task_eigenvalue *record, uint32_t *task_id) {
  if (record == nullptr || task_id == nullptr) return VZM_ERR_INVALID_ARGUMENT;
  *task_id = 0;
  return vzm_post_waited([=] { return dt_get_task_id_by_eigenvalue(record, task_id); });
}

uint64_t vzm_get_all_task_need_space(void) {
  uint64_t bytes = 0;
  return vzm_post_waited([&] { return dt_get_all_task_need_space(&bytes); }) == 0 ? bytes : 0;
}

int32_t vzm_set_vod_cache_path(const char *path, uint32_t length) {
  if (path == nullptr || length == 0 || length >= 512) return VZM_ERR_INVALID_ARGUMENT;
  std::string folder(path, length);
  if (folder.find('\0') != std::string::npos) return VZM_ERR_INVALID_ARGUMENT;
  if (qv_dir_exist(folder.c_str()) != 1) return VZM_ERR_NO_FOLDER;
  return vzm_post_waited([&folder] { return dt_set_vod_cache_path(folder.c_str()); });
}
