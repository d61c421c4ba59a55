// The VOD data manager's module, records, posted calls, answers to the player, synchronous mode
// and the stop of a task's streaming.
#include "vod_data_manager/vod_data_manager.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "common/qv_debug_log.h"
#include "common/settings.h"
#include "data_manager/dm_errcode.h"
#include "data_manager/file_manager.h"
#include "data_manager/file_read_view.h"
#include "data_manager/finished_block_file.h"
#include "interface/qv_file.h"
#include "interface/qv_time.h"
#include "vod_data_manager/vdm_internal.h"

// An entry may be null, so the wrappers below test it before the call and fall back to null, 0 or
// doing nothing.
VDM_TASK_OPS g_vdm_task_ops;
// _syn_mode steers the posted calls: -1 is undecided, 0 asynchronous, 1 synchronous. The first
// call that finds its task settles it, and stopping the stream puts it back to -1.
VDM_GLOBALS g_vdm;
// A slot with task id 0 is free.
VDM_POSITION_SLOT g_vdm_slots[2];

namespace {

// Every record ever made; a record whose task is null is free and is reused.
std::vector<std::unique_ptr<VOD_DATA_MANAGER>> g_managers;
// Records of a stopped module whose read-backs were still on a file thread: the reads' answers
// come to them, so they stay until the last of those reads has come home.
std::vector<std::unique_ptr<VOD_DATA_MANAGER>> g_retired_managers;
bool g_module_up = false;

void *find_task(uint32_t task_id) {
  return g_vdm_task_ops._find_task != nullptr ? g_vdm_task_ops._find_task(task_id) : nullptr;
}

uint32_t task_id_of(void *task) {
  return g_vdm_task_ops._task_id != nullptr ? g_vdm_task_ops._task_id(task) : 0;
}

int32_t task_state(void *task) {
  return g_vdm_task_ops._task_state != nullptr ? g_vdm_task_ops._task_state(task) : 0;
}

uint64_t downloaded_bytes(void *task) {
  return g_vdm_task_ops._downloaded_bytes != nullptr ? g_vdm_task_ops._downloaded_bytes(task) : 0;
}

void set_cdn_mode(void *task, int32_t mode) {
  if (g_vdm_task_ops._set_cdn_mode != nullptr) g_vdm_task_ops._set_cdn_mode(task, mode);
}

void pause_others(void *task, int32_t flag) {
  if (g_vdm_task_ops._pause_download_except_task != nullptr)
    g_vdm_task_ops._pause_download_except_task(task, flag);
}

void clear_slot(uint32_t task_id) {
  for (VDM_POSITION_SLOT &slot : g_vdm_slots) {
    if (slot._task_id == task_id) slot = VDM_POSITION_SLOT{};
  }
}

// Id 0 is ruled out first, because it marks a free slot and would otherwise match one.
VDM_POSITION_SLOT *slot_of(uint32_t task_id) {
  for (VDM_POSITION_SLOT &slot : g_vdm_slots) {
    if (slot._task_id != 0 && slot._task_id == task_id) return &slot;
  }
  return nullptr;
}

void timer_callback(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  // A cancelled timer returns before touching the record, which may by then be free or serve
  // another task.
  if (err == MSG_CANCELLED) return;
  vdm_on_timer(reinterpret_cast<VOD_DATA_MANAGER *>(info->_user_data));
}

void reset_statistics(VOD_DATA_MANAGER *vdm) {
  vdm->_play_state = VDM_PLAY_STATE_CREATED;
  vdm->_state_time_s = vdm->_start_time_s = vdm->_created_s = vdm_now_s();
  vdm->_report_set = 0;
  memset(vdm->_report, 0, sizeof vdm->_report);
  vdm->_cdn_withdrawals = 0;
}

// Puts the fields back to their starting values both when a record is freed and when it is taken
// again. The timer id, the task and the buffer list are not touched, so the caller has to settle
// those, and the range lists must have been initialised before.
void clear_record(VOD_DATA_MANAGER *vdm) {
  range_list_clear(&vdm->_mem_ranges);
  range_list_clear(&vdm->_index_ranges);
  range_list_clear(&vdm->_waiting_ranges);
  vdm->_emergency = vdm->_window = RANGE{0, 0};
  vdm->_play_pos = 0;
  vdm->_pending = 0;
  vdm->_read_pos = vdm->_read_len = 0;
  vdm->_bit_rate = 0;
  vdm->_read_buffer = nullptr;
  vdm->_callback = nullptr;
  vdm->_time_limit = 0;
  vdm->_request_id = nullptr;
  vdm->_request_time = vdm->_wait_start = 0;
  vdm->_wait_start_set = 0;
  vdm->_cdn_help = 0;
  reset_statistics(vdm);
}

// Stops the manager: timer cancelled, a pending read answered with 18535, every node dropped
// (buffers being read back come home through their read's answer), the record freed.
void vdm_uninit_data_manager(VOD_DATA_MANAGER *vdm) {
  if (vdm->_timer_id != 0) cancel_timer(vdm->_timer_id);
  vdm->_timer_id = 0;
  // Must come before clear_record, which wipes the callback and request id; without this answer
  // the reader would go on waiting.
  if (vdm->_pending != 0) vdm_answer_pending(vdm, VDM_ERR_READ_REPLACED, vdm->_read_len);
  for (auto it = vdm->_buffer_list.begin(); it != vdm->_buffer_list.end();) {
    VDM_BUFFER_NODE &node = it->second;
    if (node._state == VDM_NODE_FILLED)
      vdm_free_data_buffer(vdm, &node._buffer, node._buffer_length);
    it = vdm->_buffer_list.erase(it);
  }
  // The slot and the published file view are found through the task, so both are given up before
  // _task becomes null.
  if (vdm->_task != nullptr) {
    clear_slot(task_id_of(vdm->_task));
    if (DATA_MANAGER *dm = vdm_task_dm(vdm->_task); dm != nullptr)
      file_read_view_withdraw(&dm->_file);
  }
  vdm->_task = nullptr;
  clear_record(vdm);
}

// The stop report's 18 words from the player's report (R0..R17).
void build_stop_report(const uint32_t *r, bool streaming, const VOD_DATA_MANAGER *vdm,
                       uint32_t *words) {
  memset(words, 0, sizeof(uint32_t) * VDM_REPORT_WORDS);
  if (streaming) {
    // The player's own start time is preferred once it has sent a report; otherwise the time the
    // record was set up counts. A start later than now gives 0 seconds instead of wrapping round.
    uint32_t start = vdm->_report_set != 0 ? r[1] : vdm->_start_time_s;
    uint32_t now = vdm_now_s();
    words[0] = now > start ? now - start : 0;
    words[3] = r[10];
    words[4] = r[9];
    // An average that guards against a zero count: r[8] = 1000 and r[7] = 4 give 250, and r[7] = 0
    // gives 0.
    words[5] = r[7] != 0 ? r[8] / r[7] : 0;
    words[6] = vdm->_bit_rate;
    words[16] = vdm->_cdn_withdrawals;
    words[17] = r[17];
  } else {
    words[0] = r[0];
  }
  words[1] = r[2];
  words[2] = r[7];
  words[7] = r[8];
  words[8] = r[4];
  words[9] = r[3];
  // Shifted by one: words 10 to 15 come from r[11] to r[16]. Words 16 and 17 are filled only for
  // an asynchronous stream and stay 0 otherwise.
  for (int i = 10; i <= 15; ++i) words[i] = r[i + 1];
}

void send_stop_report(void *task, const uint32_t *words) {
  if (g_vdm_task_ops._stop_report != nullptr) g_vdm_task_ops._stop_report(task, words);
}

// The descriptor and the slot table describe the same file, so they are dropped together. Calling
// this with nothing open does no harm.
void close_finished_file() {
  if (g_vdm._finished_fd >= 0) qv_close_ex(g_vdm._finished_fd);
  g_vdm._finished_fd = -1;
  g_vdm._finished_slots.clear();
}

// A finished block-mode data file keeps its blocks in the order they were first written; the
// resume file beside it, which the finished download keeps, holds its block index. Each block's
// slot into slots (-1 for none); false when the resume file is missing or does not describe this
// data file of data_length bytes.
bool load_finished_block_slots(const FILE_INFO &file, uint64_t data_length,
                               std::vector<int64_t> *slots) {
  char cfg[sizeof file._cfg_path];
  // A stored resume path wins; otherwise the name is built from the data file, so "/d/" and "a.qz"
  // give "/d/a.qz.cfg".
  if (file._cfg_path[0] != '\0') {
    snprintf(cfg, sizeof cfg, "%s", file._cfg_path);
  } else {
    snprintf(cfg, sizeof cfg, "%s%s.cfg", file._path, file._name);
  }
  FINISHED_BLOCK_MAP map;
  if (!finished_block_map_load(cfg, data_length, file._file_size, file._block_size, &map))
    return false;
  slots->assign(map.slots.begin(), map.slots.end());
  return true;
}

// The descriptor of a download that finished and closed its data file before its film was
// streamed: the file is read straight from disk, a range-mode file (renamed to its final name)
// in order, a block-mode one (kept under its ".qz" name) through the block index of its resume
// file. -1 when there is no such file.
int32_t finished_file_fd(DATA_MANAGER *dm) {
  // The cached descriptor is not compared with dm. That holds because stopping a synchronous
  // stream closes it before another task can become the current one.
  if (g_vdm._finished_fd >= 0) return g_vdm._finished_fd;
  if (dm == nullptr || dm_get_status_code(dm) != DM_STATUS_SUCCESS) return -1;
  const FILE_INFO &file = dm->_file;
  // No closed data file can be opened while the download still has it open or is closing it, when
  // the task keeps its data in memory only, or when the file has no name yet.
  if (file._tmp_file != nullptr || file._closing != 0 || file._no_disk_mode != 0 ||
      file._name[0] == '\0')
    return -1;
  char path[sizeof file._path + sizeof file._name];
  snprintf(path, sizeof path, "%s%s", file._path, file._name);
  int32_t fd = -1;
  if (qv_open_ex(path, QV_OPEN_RDONLY, &fd) != QV_SUCCESS) return -1;
  // Without a usable block index the blocks cannot be put in film order, so on any failure here
  // the descriptor is closed again and nothing is cached.
  if (file._write_mode == FM_WRITE_MODE_BLOCK) {
    uint64_t length = 0;
    if (file._block_size == 0 ||
        qv_get_file_size_and_modified_time(path, &length, nullptr) != QV_SUCCESS ||
        !load_finished_block_slots(file, length, &g_vdm._finished_slots)) {
      g_vdm._finished_slots.clear();
      qv_close_ex(fd);
      return -1;
    }
  }
  g_vdm._finished_fd = fd;
  return fd;
}

// Whether every byte of the file is in its data file: each unit written there, or the download
// finished and closed the file. The downloaded count alone also counts bytes that arrived and
// still wait for their write on a file thread; a synchronous read would find the data file's
// zeros in their place.
bool whole_file_on_disk(DATA_MANAGER *dm, uint64_t size) {
  const FILE_INFO &file = dm->_file;
  if (file._tmp_file == nullptr)
    return file._closing == 0 && dm_get_status_code(dm) == DM_STATUS_SUCCESS;
  const RANGE all = pos_length_to_range(0, size, size);
  // An empty range must not pass as a fully written file, hence the test on num.
  return all.num != 0 && dm_range_is_write(dm, &all) != 0;
}

// The synchronous mode for a posted call with this task id. Only a file on disk is read
// synchronously: a task without disk (a pure streaming task) whose whole film came before the
// first read holds it in the data manager's memory, so it stays asynchronous (a synchronous
// read finds no data file and would answer 18536 for ever).
bool vdm_check_if_syn_read(uint32_t task_id) {
  // The decision is made once and then kept until the stream stops. If the task is not found the
  // mode stays at -1, so the next call tries again.
  if (g_vdm._syn_mode == -1) {
    g_vdm._current_task_id = task_id;
    void *task = find_task(task_id);
    if (task == nullptr) return false;
    uint64_t size = vdm_task_file_size(task);
    uint64_t done = downloaded_bytes(task);
    DATA_MANAGER *dm = vdm_task_dm(task);
    bool on_disk = dm != nullptr && dm_vod_is_no_disk_mode(dm) == 0;
    // The test for done != 0 keeps out a task of size 0, where nothing downloaded would otherwise
    // equal the whole file.
    if (done != 0 && done == size && on_disk && whole_file_on_disk(dm, size)) {
      g_vdm._syn_mode = 1;
      g_vdm._current_task = task;
      g_vdm._current_dm = dm;
      // A complete download that still has its data file open keeps it open until the
      // streaming stops (the stop switches the VOD mode off again), as an asynchronous stream
      // does: the reads are served from that file.
      if (dm->_file._tmp_file != nullptr) dm_set_vod_mode(dm, 1);
    } else {
      g_vdm._syn_mode = 0;
    }
  }
  // While one task is read synchronously, calls with another id still take the asynchronous way.
  return g_vdm._syn_mode == 1 && task_id == g_vdm._current_task_id;
}

// Reads [position, position + length) of a complete file straight into the caller's buffer,
// block by block through the file's block index (a block-mode file holds its blocks in the order
// they were first written).
int32_t vdm_vod_ync_read_file(uint64_t position, uint64_t length, char *buffer,
                              uint64_t *answered) {
  *answered = 0;
  DATA_MANAGER *dm = g_vdm._current_dm;
  TMP_FILE *file = dm != nullptr ? dm->_file._tmp_file : nullptr;
  // An open data file is read through the handle it already has; only a closed one needs the
  // separately opened descriptor, which g_vdm keeps for the following reads.
  int32_t fd = file != nullptr ? fm_get_file_handle(file) : finished_file_fd(dm);
  if (fd == 0 || fd == -1) return VDM_ERR_READ_TIMEOUT;
  uint64_t size = dm_get_file_size(dm);
  if (position >= size || length == 0) return VDM_ERR_BAD_LENGTH;
  // The position is below size here, so the subtraction cannot wrap, and comparing with the
  // remainder avoids overflow in position + length. With size 1000, position 900 and length 300,
  // the read is cut to 100.
  if (length > size - position) length = size - position;
  const bool finished_blocks = file == nullptr && !g_vdm._finished_slots.empty();
  bool block_mode =
      finished_blocks || (file != nullptr && fm_write_mode(file) == FM_WRITE_MODE_BLOCK);
  // A range-mode file has no blocks, so the read length serves as the stride and disk stays equal
  // to at. Position 150 with length 100 is then simply read as two pieces of 50.
  uint64_t block_size = block_mode ? dm->_file._block_size : length;
  if (block_size == 0) return VDM_ERR_READ_TIMEOUT;
  uint64_t done = 0;
  while (done < length) {
    // Each turn covers the part of the read that lies in one block. With 4096-byte blocks,
    // position 5000 and length 5000, the first piece is 3192 bytes at offset 904 of block 1 and
    // the second is 1808 bytes at the start of block 2. If block 1 sits in slot 3, its piece is
    // read from disk offset 3 * 4096 + 904 = 13192.
    uint64_t at = position + done;
    uint32_t block = static_cast<uint32_t>(at / block_size);
    uint64_t block_offset = at % block_size;
    uint64_t piece = block_size - block_offset;
    if (piece > length - done) piece = length - done;
    uint64_t disk = at;
    if (block_mode) {
      uint32_t slot = 0;
      bool found = false;
      if (finished_blocks) {
        found = block < g_vdm._finished_slots.size();
        if (found) slot = static_cast<uint32_t>(g_vdm._finished_slots[block]);
      } else {
        found = fm_get_cfg_disk_block_index(file, block, &slot) == 1;
      }
      if (!found) {
        qv_debug_log(
            "\n\n total_index_num=%u,valid_index_num=%u,block_index=%u,syn_read_block_list "
            "size=%u\n\n",
            fm_block_count(file), fm_block_slots_used(file), block,
            static_cast<uint32_t>((length + block_size - 1) / block_size));
        qv_debug_log("\n\n block_offset=%u,data_length=%u\n\n", static_cast<uint32_t>(block_offset),
                     static_cast<uint32_t>(piece));
        return VDM_ERR_BLOCK_NOT_IN_INDEX;
      }
      disk = static_cast<uint64_t>(slot) * block_size + block_offset;
    }
    uint64_t got = 0;
    // A read may deliver fewer bytes than asked, so the rest is asked for again. A count of 0
    // means the file ended early and is returned as an error, as the loop would otherwise never
    // finish.
    while (got < piece) {
      uint32_t count = 0;
      uint32_t ask = static_cast<uint32_t>(piece - got);
      int32_t ret = qv_pread(fd, buffer + done + got, ask, disk + got, &count);
      if (ret != QV_SUCCESS) return ret;
      if (count == 0) return FM_ERR_SHORT_TRANSFER;
      got += count;
    }
    // The answered length is set only after the last piece, so a failure part way reports 0 bytes
    // even though the start of the buffer has already been overwritten.
    done += piece;
  }
  *answered = length;
  return QV_SUCCESS;
}

// Completion of an asynchronous read, whose request id is the read call itself. A length that
// comes with an error is not passed on: a stop answers the pending read with its full length and
// an error, and the caller sees 0 bytes.
void vdm_async_read_file_handler(void *request_id, int32_t error, uint64_t length) {
  auto *call = static_cast<VDM_READ_CALL *>(request_id);
  call->result = error;
  call->answered = error == QV_SUCCESS ? length : 0;
  // The signal comes last because it may free the call.
  if (call->signal != nullptr) call->signal(call);
}

}  // namespace

uint32_t vdm_now_ms(void) {
  uint32_t now = 0;
  qv_time_ms(&now);
  return now;
}

uint32_t vdm_now_s(void) {
  uint32_t now = 0;
  qv_time(&now);
  return now;
}

uint32_t vdm_unit(void) {
  // The unit size serves as a stride through buffers, so a size of 0 is replaced by the default.
  uint32_t unit = get_data_unit_size();
  return unit != 0 ? unit : DATA_UNIT_SIZE_DEFAULT;
}

DATA_MANAGER *vdm_task_dm(void *task) {
  return g_vdm_task_ops._data_manager != nullptr ? g_vdm_task_ops._data_manager(task) : nullptr;
}

uint64_t vdm_task_file_size(void *task) {
  return g_vdm_task_ops._file_size != nullptr ? g_vdm_task_ops._file_size(task) : 0;
}

int32_t vdm_task_is_p2sp(void *task) {
  return g_vdm_task_ops._is_p2sp != nullptr ? g_vdm_task_ops._is_p2sp(task) : 0;
}

int32_t vdm_register_task_ops(const VDM_TASK_OPS *ops) {
  g_vdm_task_ops = ops != nullptr ? *ops : VDM_TASK_OPS{};
  return QV_SUCCESS;
}

void vdm_release_retired_managers(void) {
  // The records are freed all together once no retired region is left, so there is no need to
  // track which read belongs to which record.
  if (vdm_data_buffer_retired_regions() == 0) g_retired_managers.clear();
}

VOD_DATA_MANAGER *vdm_find_manager(void *task) {
  // Free records have a null task, so looking for null would find one of them.
  if (task == nullptr) return nullptr;
  for (auto &m : g_managers) {
    if (m->_task == task) return m.get();
  }
  return nullptr;
}

int32_t get_vod_data_manager_cfg_parameter(void) {
  int32_t move = 5, min_window = 2;
  settings_get_int_item("vod.window_num_to_move", &move);
  settings_get_int_item("vod.min_down_window", &min_window);
  g_vdm._window_num_to_move = move;
  g_vdm._min_down_window = min_window;
  return QV_SUCCESS;
}

int32_t init_vod_data_manager_module(void) {
  get_vod_data_manager_cfg_parameter();
  int32_t ret = vdm_data_buffer_init();
  if (ret != QV_SUCCESS) return ret;
  g_managers.clear();
  g_vdm_slots[0] = g_vdm_slots[1] = VDM_POSITION_SLOT{};
  // Has to run before g_vdm is overwritten below, or the open descriptor would be lost without
  // being closed.
  close_finished_file();
  // The two settings were loaded at the top and are carried over the reset, which would otherwise
  // bring back their built-in defaults.
  int32_t move = g_vdm._window_num_to_move, min_window = g_vdm._min_down_window;
  g_vdm = VDM_GLOBALS{};
  g_vdm._window_num_to_move = move;
  g_vdm._min_down_window = min_window;
  g_module_up = true;
  return QV_SUCCESS;
}

int32_t uninit_vod_data_manager_module(void) {
  // Managers are stopped first because they hand their filled buffers back to the pool, which is
  // shut down near the end.
  for (auto &m : g_managers) {
    if (m->_task != nullptr) vdm_uninit_data_manager(m.get());
  }
  if (vdm_data_buffer_reads_out() != 0) {
    // Moving the owning pointer leaves the record at its address, so the reads still under way can
    // find it. The emptied entries are cleared right after.
    for (auto &m : g_managers) g_retired_managers.push_back(std::move(m));
  }
  g_managers.clear();
  g_vdm_slots[0] = g_vdm_slots[1] = VDM_POSITION_SLOT{};
  close_finished_file();
  vdm_data_buffer_uninit();
  g_module_up = false;
  return QV_SUCCESS;
}

// A new manager for the task (step 1 of a first asynchronous read).
int32_t vdm_create_manager(void *task, VOD_DATA_MANAGER **out) {
  VOD_DATA_MANAGER *vdm = nullptr;
  // A free record is reused before a new one is made. Each record is its own heap object, so its
  // address, which the timer holds, stays the same when the vector grows.
  for (auto &m : g_managers) {
    if (m->_task == nullptr) {
      vdm = m.get();
      break;
    }
  }
  if (vdm == nullptr) {
    g_managers.push_back(std::make_unique<VOD_DATA_MANAGER>());
    vdm = g_managers.back().get();
    range_list_init(&vdm->_mem_ranges);
    range_list_init(&vdm->_index_ranges);
    range_list_init(&vdm->_waiting_ranges);
    vdm->_timer_id = 0;
  }
  clear_record(vdm);
  vdm->_task = task;
  int32_t ret = start_timer(timer_callback, MSG_NOTICE_ENDLESS, VDM_PASS_INTERVAL_MS, 100,
                            reinterpret_cast<uintptr_t>(vdm), &vdm->_timer_id);
  if (ret != QV_SUCCESS) {
    // Without a timer no passes would run, so the record is marked free again and out is left
    // unset.
    vdm->_task = nullptr;
    return ret;
  }
  *out = vdm;
  return QV_SUCCESS;
}

void vdm_stop_other_streaming(void *task) {
  for (auto &m : g_managers) {
    // A stop marks the record as free but does not take it out of g_managers, so the loop may
    // continue across it.
    if (m->_task != nullptr && m->_task != task) vdm_vod_stop_task(task_id_of(m->_task));
  }
}

// Counts occupied position slots and not managers, so a task that has a manager but no slot is
// left out.
uint32_t vdm_get_vod_task_num(void) {
  uint32_t n = 0;
  for (const VDM_POSITION_SLOT &slot : g_vdm_slots) n += slot._task_id != 0 ? 1 : 0;
  return n;
}

// An occupied slot takes precedence over the id that the first posted call left in g_vdm.
uint32_t vdm_get_current_vod_task_id(void) {
  if (g_vdm_slots[0]._task_id != 0) return g_vdm_slots[0]._task_id;
  if (g_vdm_slots[1]._task_id != 0) return g_vdm_slots[1]._task_id;
  return g_vdm._current_task_id;
}

uint32_t vdm_get_buffer_time(void) {
  return g_vdm._buffer_time_s;
}

int32_t vdm_get_syn_mode(void) {
  return g_vdm._syn_mode;
}

int32_t vdm_vod_stop_task(uint32_t task_id) {
  // A stop for a task that is not the current one, or before a mode is settled, succeeds without
  // doing anything. This also makes a second stop in a row harmless.
  if (task_id == 0 || task_id != vdm_get_current_vod_task_id() || g_vdm._syn_mode == -1)
    return QV_SUCCESS;
  void *task = find_task(task_id);
  if (g_vdm._syn_mode == 1) {
    uint32_t words[VDM_REPORT_WORDS];
    // Only fills the parameter: a report that is not streaming never reads the manager.
    VOD_DATA_MANAGER none{};
    build_stop_report(g_vdm._syn_report, false, &none, words);
    // The report, the file view and the VOD mode are settled through these globals, so they are
    // cleared only afterwards. Setting the mode back to -1 lets the next posted call choose
    // afresh.
    void *current = g_vdm._current_task;
    send_stop_report(current, words);
    if (g_vdm._current_dm != nullptr) {
      file_read_view_withdraw(&g_vdm._current_dm->_file);
      dm_set_vod_mode(g_vdm._current_dm, 0);
    }
    pause_others(current, 0);
    close_finished_file();
    g_vdm._current_task_id = 0;
    g_vdm._current_task = nullptr;
    g_vdm._current_dm = nullptr;
    g_vdm._syn_mode = -1;
    memset(g_vdm._syn_report, 0, sizeof g_vdm._syn_report);
  } else {
    // Reset before the manager is torn down, so the callback of a pending read that is answered on
    // the way already finds the mode undecided.
    g_vdm._current_task_id = 0;
    g_vdm._syn_mode = -1;
    VOD_DATA_MANAGER *vdm = vdm_find_manager(task);
    if (task != nullptr && vdm_task_is_p2sp(task) != 0 && vdm != nullptr) {
      uint32_t words[VDM_REPORT_WORDS];
      // Built before the manager is stopped, because stopping wipes the player's report, the bit
      // rate and the start time it draws on.
      build_stop_report(vdm->_report, true, vdm, words);
      send_stop_report(task, words);
      vdm_uninit_data_manager(vdm);
      DATA_MANAGER *dm = vdm_task_dm(task);
      if (dm != nullptr) dm_set_vod_mode(dm, 0);
      pause_others(task, 0);
    }
    // Done even when the task or its manager has gone, as a slot left occupied would keep this id
    // reported as the current one.
    clear_slot(task_id);
  }
  if (task != nullptr && g_vdm_task_ops._set_stop_time != nullptr)
    g_vdm_task_ops._set_stop_time(task, vdm_now_s());
  return QV_SUCCESS;
}

// Removes a task's manager without sending a stop report or changing the synchronous mode. It
// serves the task that vdm_vod_stop_task passed over because it was not the current one.
void vdm_release_task(void *task) {
  VOD_DATA_MANAGER *vdm = task != nullptr ? vdm_find_manager(task) : nullptr;
  if (vdm == nullptr) return;
  vdm_uninit_data_manager(vdm);
  DATA_MANAGER *dm = vdm_task_dm(task);
  if (dm != nullptr) dm_set_vod_mode(dm, 0);
}

int32_t vdm_vod_read_file_handle(VDM_READ_CALL *call) {
  call->answered = 0;
  if (vdm_check_if_syn_read(call->task_id)) {
    // The whole file is on disk: the reader may take it from the file itself.
    if (g_vdm._current_dm != nullptr && dm_vod_is_check_data_mode(g_vdm._current_dm) == 0)
      file_read_view_publish(&g_vdm._current_dm->_file, call->task_id);
    call->result =
        vdm_vod_ync_read_file(call->position, call->length, call->buffer, &call->answered);
    // The call must outlive this signal, since its result is read on the next line. The engine's
    // reads keep to this by holding their record until the handler has returned.
    if (call->signal != nullptr) call->signal(call);
    return call->result;
  }
  int32_t ret = vdm_vod_async_read_file(call->task_id, call->position, call->length, call->buffer,
                                        call->time_limit_ms, call, vdm_async_read_file_handler);
  // An error returned here is taken to mean that the completion callback will not run, so the
  // signal is given at this point. A read that was accepted is signalled later by the callback.
  if (ret != QV_SUCCESS) {
    call->result = ret;
    if (call->signal != nullptr) call->signal(call);
  }
  return ret;
}

int32_t vdm_stop_vod_handle(uint32_t task_id) {
  void *task = find_task(task_id);
  int32_t ret = vdm_vod_stop_task(task_id);
  // The stop also reports success when nothing was streaming, so the CDN mode is set to 1 for any
  // task that was found.
  if (ret == QV_SUCCESS && task != nullptr) set_cdn_mode(task, 1);
  return ret;
}

int32_t vdm_get_vod_bitrate_handle(uint32_t task_id, uint32_t *bit_rate) {
  if (vdm_check_if_syn_read(task_id)) {
    *bit_rate = VDM_SYNC_BIT_RATE;
    return QV_SUCCESS;
  }
  return vdm_vod_get_bitrate(task_id, bit_rate);
}

int32_t vdm_get_vod_download_position_handle(uint32_t task_id, uint64_t *position) {
  if (vdm_check_if_syn_read(task_id)) {
    *position = downloaded_bytes(g_vdm._current_task);
    return QV_SUCCESS;
  }
  return vdm_vod_get_download_position(task_id, position);
}

int32_t vdm_get_vod_buffer_percent_handle(uint32_t task_id, uint32_t *percent) {
  if (vdm_check_if_syn_read(task_id)) {
    *percent = 100;
    return QV_SUCCESS;
  }
  return vdm_vod_get_buffer_percent(task_id, percent);
}

int32_t vdm_vod_report_handle(uint32_t task_id, const uint32_t *report) {
  if (vdm_check_if_syn_read(task_id)) {
    // A synchronous stream has no manager, so the report is kept in g_vdm until the stop builds
    // its words from it. The caller must supply all VDM_REPORT_WORDS words.
    memcpy(g_vdm._syn_report, report, sizeof g_vdm._syn_report);
    return QV_SUCCESS;
  }
  return vdm_vod_report(task_id, report);
}

int32_t vdm_set_vod_buffer_size_handle(int32_t bytes) {
  // The buffer size stays fixed while any manager is in use; such a request is dropped but still
  // reported as a success.
  for (auto &m : g_managers) {
    if (m->_task != nullptr) return QV_SUCCESS;
  }
  vdm_set_vod_buffer_size(bytes);
  return QV_SUCCESS;
}

int32_t vdm_set_vod_buffer_time_handle(int32_t seconds) {
  // Values outside 10 to 60 seconds are ignored and the earlier setting stays, again with a
  // success code.
  if (seconds >= 10 && seconds <= 60) g_vdm._buffer_time_s = static_cast<uint32_t>(seconds);
  return QV_SUCCESS;
}

// Task checks shared by the player's answers: 18540 missing or failed, 18537 not P2SP.
static int32_t check_task(uint32_t task_id, void **task) {
  *task = find_task(task_id);
  if (*task == nullptr || task_state(*task) == 4) return VDM_ERR_TASK_GONE;
  if (vdm_task_is_p2sp(*task) == 0) return VDM_ERR_NOT_P2SP;
  return QV_SUCCESS;
}

int32_t vdm_vod_get_bitrate(uint32_t task_id, uint32_t *bit_rate) {
  void *task = nullptr;
  int32_t ret = check_task(task_id, &task);
  if (ret != QV_SUCCESS) return ret;
  VOD_DATA_MANAGER *vdm = vdm_find_manager(task);
  *bit_rate = 0;
  // A task with no manager yet gives success with rate 0, while a manager that does not know its
  // rate yet gives an error.
  if (vdm == nullptr) return QV_SUCCESS;
  if (vdm->_bit_rate == 0) return VDM_ERR_NO_BIT_RATE;
  *bit_rate = vdm->_bit_rate;
  return QV_SUCCESS;
}

int32_t vdm_vod_get_download_position(uint32_t task_id, uint64_t *position) {
  VDM_POSITION_SLOT *slot = slot_of(task_id);
  // The first query runs the task checks and fills a free slot; later ones find the slot and go
  // straight to the calculation. With both slots taken by other tasks the answer is -1.
  if (slot == nullptr) {
    void *task = nullptr;
    int32_t ret = check_task(task_id, &task);
    if (ret != QV_SUCCESS) return ret;
    VOD_DATA_MANAGER *vdm = vdm_find_manager(task);
    *position = 0;
    if (vdm == nullptr) return QV_SUCCESS;
    uint64_t size = vdm_task_file_size(task);
    if (size == 0) return VDM_ERR_NOT_P2SP;
    for (VDM_POSITION_SLOT &s : g_vdm_slots) {
      if (s._task_id == 0) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) return -1;
    // The slot keeps a pointer to the list of received ranges and not a copy, so later arrivals
    // show up in it. The slot must therefore be cleared before the task's data manager goes away.
    DATA_MANAGER *dm = vdm_task_dm(task);
    *slot = VDM_POSITION_SLOT{task_id, vdm->_play_pos, size,
                              dm != nullptr ? dm_get_recved_range_list(dm) : nullptr};
  }
  if (slot->_received == nullptr) {
    *position = slot->_play_pos;
    return QV_SUCCESS;
  }
  *position = vdm_get_continuing_end_pos(slot->_play_pos, slot->_received, slot->_file_size);
  return QV_SUCCESS;
}

int32_t vdm_vod_get_buffer_percent(uint32_t task_id, uint32_t *percent) {
  void *task = nullptr;
  int32_t ret = check_task(task_id, &task);
  if (ret != QV_SUCCESS) return ret;
  VOD_DATA_MANAGER *vdm = vdm_find_manager(task);
  *percent = 0;
  if (vdm == nullptr) return QV_SUCCESS;
  uint64_t size = vdm_task_file_size(task);
  if (size == 0) return VDM_ERR_NOT_P2SP;
  // The bytes needed to play for the set buffer time. At 100000 bytes per second and 10 seconds
  // that is 1000000, so 250000 unbroken bytes in memory after the play position give 25 percent.
  uint64_t wanted =
      static_cast<uint64_t>(vdm_cal_bytes_per_second(vdm->_bit_rate, size)) * g_vdm._buffer_time_s;
  uint64_t end = vdm_get_continuing_end_pos(vdm->_play_pos, &vdm->_mem_ranges, size);
  uint64_t ahead = end > vdm->_play_pos ? end - vdm->_play_pos : 0;
  uint32_t p = static_cast<uint32_t>(ahead * 100 / wanted);
  // Near the end of the film fewer bytes than wanted remain; once memory reaches the end there is
  // nothing left to wait for, so this counts as full.
  if (end == size && p < 100) p = 100;
  // Above 100 the figure is taken from the download position if that lies beyond memory. With
  // 1000000 bytes wanted, 1200000 ahead in memory and 3000000 downloaded, the answer is 300 and
  // not 120, so callers must accept values over 100.
  if (p > 100) {
    uint64_t download = 0;
    if (vdm_vod_get_download_position(task_id, &download) == QV_SUCCESS && download > end) {
      uint64_t further = download - vdm->_play_pos;
      p = static_cast<uint32_t>(further * 100 / wanted);
    }
  }
  *percent = p;
  return QV_SUCCESS;
}

int32_t vdm_vod_report(uint32_t task_id, const uint32_t *report) {
  void *task = find_task(task_id);
  if (task == nullptr || vdm_task_is_p2sp(task) == 0) return QV_SUCCESS;
  VOD_DATA_MANAGER *vdm = vdm_find_manager(task);
  if (vdm == nullptr) return QV_SUCCESS;
  memcpy(vdm->_report, report, sizeof vdm->_report);
  vdm->_report_set = 1;
  // The stop report measures its seconds from this time on.
  vdm->_start_time_s = report[1];
  return QV_SUCCESS;
}

int32_t vdm_dm_notify_buffer_recved(void *task, const RANGE_DATA_BUFFER *buffer) {
  VOD_DATA_MANAGER *vdm = vdm_find_manager(task);
  if (vdm == nullptr) return VDM_ERR_NO_MANAGER;
  uint32_t unit = vdm_unit();
  // Cuts the received buffer into single units and skips those already in memory. With a unit of
  // 16384 bytes, 40000 bytes become units of 16384, 16384 and 7232. If adding one fails, the units
  // added before it stay.
  for (uint32_t i = 0; i < buffer->_range.num; ++i) {
    uint32_t index = buffer->_range.index + i;
    RANGE one{index, 1};
    if (range_list_is_include(&vdm->_mem_ranges, &one) != 0) continue;
    uint64_t offset = static_cast<uint64_t>(i) * unit;
    if (offset >= buffer->_data_length) break;
    uint64_t left = buffer->_data_length - offset;
    int32_t ret = vdm_add_filled_unit(vdm, index, buffer->_data_ptr + offset,
                                      static_cast<uint32_t>(left < unit ? left : unit));
    if (ret != QV_SUCCESS) return ret;
  }
  return QV_SUCCESS;
}

int32_t vdm_dm_get_data_buffer_by_range(void *task, const RANGE *range, LIST *out) {
  VOD_DATA_MANAGER *vdm = vdm_find_manager(task);
  if (vdm == nullptr) return VDM_ERR_NO_MANAGER;
  // Success means only that the range touches memory. Units that are absent or still being read
  // back are skipped below, so the list may cover less than was asked for.
  if (range_list_is_relevant(&vdm->_mem_ranges, range) == 0) return VDM_ERR_NO_BUFFER;
  for (uint32_t i = 0; i < range->num; ++i) {
    auto it = vdm->_buffer_list.find(range->index + i);
    if (it == vdm->_buffer_list.end() || it->second._state != VDM_NODE_FILLED) continue;
    const VDM_BUFFER_NODE &node = it->second;
    RANGE one{node._index, 1};
    int32_t ret = buffer_list_add(out, &one, node._buffer, node._data_length, node._buffer_length);
    if (ret != QV_SUCCESS) return ret;
  }
  return QV_SUCCESS;
}

void vdm_dm_notify_range_recved(void *task, const RANGE *range) {
  VOD_DATA_MANAGER *vdm = vdm_find_manager(task);
  // Received data matters here only to a pending read. The checks below go on to require that the
  // new range touches that read and that all of its units have arrived; otherwise it is left to
  // the regular timer.
  if (vdm == nullptr || vdm->_pending == 0 || range->num == 0) return;
  const uint64_t size = vdm_task_file_size(task);
  const RANGE wanted = pos_length_to_range(vdm->_read_pos, vdm->_read_len, size);
  if (wanted.num == 0 || relevant_range(&wanted, range).num == 0) return;
  DATA_MANAGER *dm = vdm_task_dm(task);
  if (dm == nullptr || dm_range_is_recv(dm, &wanted) == 0) return;
  // Runs the timer's pass at once, so the reader need not wait for the next tick.
  vdm_on_timer(vdm);
}

int32_t vdm_dm_notify_check_error_by_range(void *task, const RANGE *range) {
  VOD_DATA_MANAGER *vdm = vdm_find_manager(task);
  if (vdm == nullptr) return VDM_ERR_NO_MANAGER;
  // The failed units leave memory before the pass below, so it cannot answer a pending read from
  // them. Deleting the whole range afterwards also covers units that have no node.
  for (uint32_t i = 0; i < range->num; ++i) vdm_drop_node(vdm, range->index + i);
  range_list_delete_range(&vdm->_mem_ranges, range, nullptr, nullptr);
  return vdm_period_dispatch(vdm, 1);
}
