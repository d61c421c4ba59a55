/*
 * Connects the engine's posted calls and its task objects to the VOD data manager, in both
 * directions. Inward, a handler unpacks its arguments from the call's words or from a parameter
 * block and runs the matching manager function. Outward, a table of small functions lets the
 * manager question and steer a task that it holds only as an opaque pointer. A streaming read is
 * the one call whose answer may come after its handler has returned, so a heap record carries it
 * until both have happened. Registration installs both tables and unregistering clears both.
 */
#include "vod_data_manager/vdm_engine.h"

#include "build/engine_call.h"
#include "connect_manager/connect_manager.h"
#include "p2sp_download/p2sp_task.h"
#include "task_manager/task_manager.h"
#include "vod_data_manager/vod_data_manager.h"

namespace {

ENGINE_TASK *as_task(void *task) {
  return static_cast<ENGINE_TASK *>(task);
}

ENGINE_CALL *call_of(void *call) {
  return static_cast<ENGINE_CALL *>(call);
}

// Word 0 is the task id in each call handled here; the meaning of the later words differs from
// call to call.
uint32_t task_word(ENGINE_CALL *call) {
  return static_cast<uint32_t>(call->_words[0]);
}

// A streaming read in flight: the engine call waits in its caller until the read's signal. The
// signal may come inside the handler (from memory, from the file, or a refusal) or from a later
// pass; whichever of the signal and the handler's return comes second frees the record.
struct PendingRead {
  VDM_READ_CALL read{};
  ENGINE_CALL *call = nullptr;
  bool signalled = false;
  bool handler_returned = false;
};

void read_signal(VDM_READ_CALL *read) {
  auto *p = static_cast<PendingRead *>(read->user);
  // The call is answered while the record that holds its pointer is still alive. The read is a
  // member of that record, so neither may be touched after the delete.
  engine_call_answer(p->call, read->result);
  if (p->handler_returned) {
    delete p;
  } else {
    p->signalled = true;
  }
}

int32_t read_file(void *c) {
  ENGINE_CALL *call = call_of(c);
  auto *p = new PendingRead;
  p->call = call;
  p->read.task_id = task_word(call);
  p->read.position = static_cast<uint64_t>(call->_words[1]);
  p->read.length = static_cast<uint64_t>(call->_words[2]);
  p->read.buffer = reinterpret_cast<char *>(call->_words[3]);
  p->read.time_limit_ms = static_cast<uint32_t>(call->_words[4]);
  // Both fields must be set before the handler starts, because the signal can come before it
  // returns; user leads from the embedded read back to its record.
  p->read.signal = read_signal;
  p->read.user = p;
  // The returned code can be dropped: a refused read is signalled too, and its error reaches the
  // caller through read.result.
  vdm_vod_read_file_handle(&p->read);
  if (p->signalled) {
    delete p;
  } else {
    p->handler_returned = true;
  }
  return 0;
}

int32_t get_bitrate(void *c) {
  ENGINE_CALL *call = call_of(c);
  // Starts at 0 because a failed lookup can leave it unset. The output pointer is in word 2 here,
  // while the position and percent calls have theirs in word 1.
  uint32_t rate = 0;
  int32_t ret = vdm_get_vod_bitrate_handle(task_word(call), &rate);
  *reinterpret_cast<uint32_t *>(call->_words[2]) = rate;  // copied even when the call fails
  engine_call_answer(call, ret);
  return 0;
}

int32_t get_download_position(void *c) {
  ENGINE_CALL *call = call_of(c);
  uint64_t position = 0;
  int32_t ret = vdm_get_vod_download_position_handle(task_word(call), &position);
  // Stored before the answer, since the waiting caller may go on as soon as it is answered. On
  // failure the caller's variable keeps its old value.
  if (ret == 0) *reinterpret_cast<uint64_t *>(call->_words[1]) = position;
  engine_call_answer(call, ret);
  return 0;
}

int32_t get_buffer_percent(void *c) {
  ENGINE_CALL *call = call_of(c);
  uint32_t percent = 0;
  int32_t ret = vdm_get_vod_buffer_percent_handle(task_word(call), &percent);
  if (ret == 0) *reinterpret_cast<uint32_t *>(call->_words[1]) = percent;
  engine_call_answer(call, ret);
  return 0;
}

int32_t stop_vod(void *c) {
  ENGINE_CALL *call = call_of(c);
  engine_call_answer(call, vdm_stop_vod_handle(task_word(call)));
  return 0;
}

int32_t report(void *c) {
  ENGINE_CALL *call = call_of(c);
  engine_call_answer(
      call,
      vdm_vod_report_handle(task_word(call), reinterpret_cast<const uint32_t *>(call->_words[1])));
  return 0;
}

// The setting comes in a parameter block, so the result goes back as the return value and no call
// is answered.
int32_t set_buffer_size(void *block) {
  uintptr_t words[1] = {0};
  engine_block_read(static_cast<ENGINE_BLOCK *>(block), words, 1);
  return vdm_set_vod_buffer_size_handle(static_cast<int32_t>(words[0]));
}

int32_t set_buffer_time(void *block) {
  uintptr_t words[1] = {0};
  engine_block_read(static_cast<ENGINE_BLOCK *>(block), words, 1);
  return vdm_set_vod_buffer_time_handle(static_cast<int32_t>(words[0]));
}

// The first step acts only on the current streaming task and sends its report. The second tears
// down a manager that the first left standing and does nothing when there is none.
int32_t stop_task(ENGINE_TASK *task) {
  int32_t ret = vdm_vod_stop_task(task->_task_id);
  vdm_release_task(task);
  return ret;
}

int32_t notify_buffer_recved(ENGINE_TASK *task, RANGE_DATA_BUFFER *buffer) {
  return vdm_dm_notify_buffer_recved(task, buffer);
}

int32_t get_data_buffer_by_range(ENGINE_TASK *task, const RANGE *range, LIST *out) {
  return vdm_dm_get_data_buffer_by_range(task, range, out);
}

void notify_check_error_by_range(ENGINE_TASK *task, const RANGE *range) {
  vdm_dm_notify_check_error_by_range(task, range);
}

void notify_range_recved(ENGINE_TASK *task, const RANGE *range) {
  vdm_dm_notify_range_recved(task, range);
}

// The lambdas capture nothing, which is what lets them convert to the table's plain function
// pointers.
VDM_TASK_OPS task_ops() {
  VDM_TASK_OPS ops{};
  ops._find_task = [](uint32_t id) -> void * {
    ENGINE_TASK *task = nullptr;
    return tm_get_task_by_id(id, &task) == 0 ? task : nullptr;
  };
  ops._task_id = [](void *t) { return as_task(t)->_task_id; };
  ops._task_state = [](void *t) { return static_cast<int32_t>(as_task(t)->_state); };
  ops._is_p2sp = [](void *t) { return as_task(t)->_task_kind == 0 ? 1 : 0; };
  ops._data_manager = [](void *t) { return &as_task(t)->_data_manager; };
  ops._file_size = [](void *t) { return dm_get_file_size(&as_task(t)->_data_manager); };
  ops._downloaded_bytes = [](void *t) {
    return dm_get_download_data_size(&as_task(t)->_data_manager);
  };
  ops._task_speed = [](void *t) {
    return cm_get_current_task_speed(&as_task(t)->_connect_manager);
  };
  ops._cdn_speed = [](void *t) { return pt_get_cdn_speed(as_task(t)); };
  ops._set_cdn_mode = [](void *t, int32_t mode) {
    pt_set_cdn_mode(as_task(t), static_cast<uint32_t>(mode));
  };
  ops._pause_download_except_task = [](void *t, int32_t flag) {
    tm_pause_download_except_task(as_task(t), flag);
  };
  ops._set_stop_time = [](void *t, uint32_t seconds) { as_task(t)->_vod_stop_time = seconds; };
  ops._stop_report = [](void *t, const uint32_t *words) { pt_vod_stop_report(as_task(t), words); };
  return ops;
}

}  // namespace

int32_t vdm_register_engine_handlers(void) {
  TM_VOD_HANDLERS handlers{};
  handlers._init_module = init_vod_data_manager_module;
  handlers._uninit_module = uninit_vod_data_manager_module;
  handlers._stop_task = stop_task;
  handlers._read_file = read_file;
  handlers._get_bitrate = get_bitrate;
  handlers._get_download_position = get_download_position;
  handlers._get_buffer_percent = get_buffer_percent;
  handlers._stop_vod = stop_vod;
  handlers._report = report;
  handlers._set_vod_buffer_size = set_buffer_size;
  handlers._set_buffer_time = set_buffer_time;
  handlers._notify_buffer_recved = notify_buffer_recved;
  handlers._get_data_buffer_by_range = get_data_buffer_by_range;
  handlers._notify_check_error_by_range = notify_check_error_by_range;
  handlers._notify_range_recved = notify_range_recved;
  tm_register_vod_handlers(&handlers);
  // The table may live on the stack because the manager copies it by value.
  VDM_TASK_OPS ops = task_ops();
  return vdm_register_task_ops(&ops);
}

int32_t vdm_unregister_engine_handlers(void) {
  tm_register_vod_handlers(nullptr);
  return vdm_register_task_ops(nullptr);
}
