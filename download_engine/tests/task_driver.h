// Plays the data manager's part for one download in this process: brings the base library, the
// frame and the data side up, reopens the task from its resume file or starts it anew, feeds
// the pieces of a source in a given order (those the written ranges lack), closes the file when
// everything is written and, in range mode, renames it. Like the data manager's update, each tick
// makes a failed resume-file save again. A failure the record reports ends the run at the next
// tick. Used by the crash tests' child processes and by the benchmark. No GoogleTest here.
#pragma once
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/dns_reactor.h"
#include "asyn_frame/fs_reactor.h"
#include "asyn_frame/socket_reactor.h"
#include "common/qv_os.h"
#include "common/range.h"
#include "common/settings.h"
#include "data_manager/data_buffer_pool.h"
#include "data_manager/data_manager_module.h"
#include "data_manager/dm_errcode.h"
#include "data_manager/file_info.h"
#include "interface/qv_file.h"

namespace dmdrive {

constexpr uint32_t kUnit = 16384;

// Consecutive pieces of one to max_units units covering the file, in a shuffled order.
inline std::vector<RANGE> make_pieces(uint64_t size, uint64_t seed, uint32_t max_units) {
  std::mt19937_64 rng(seed);
  uint32_t units = static_cast<uint32_t>((size + kUnit - 1) / kUnit);
  std::vector<RANGE> pieces;
  for (uint32_t at = 0; at < units;) {
    uint32_t n = 1 + static_cast<uint32_t>(rng() % max_units);
    if (n > units - at) n = units - at;
    pieces.push_back(RANGE{at, n});
    at += n;
  }
  std::shuffle(pieces.begin(), pieces.end(), rng);
  return pieces;
}

inline std::string make_source(uint64_t size, uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 rng(seed);
  for (uint64_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    memcpy(&out[i], &v, size - i < 8 ? size - i : 8);
  }
  return out;
}

struct Task {
  std::string dir;   // ending in '/'
  std::string name;  // the final name; the data file is name + ".qz"
  const std::string *source = nullptr;
  uint32_t mode = FM_WRITE_MODE_RANGE;
  std::vector<RANGE> pieces;
  uint32_t budget = UINT32_MAX;  // pieces to feed before stopping (and writing what is held)
  int progress_fd = -1;  // 'R' reopened or 'N' new first, then 'p' per piece put, 'I' once the
                         // budget is written and saved, 'F' when the record reports a failure
  uint32_t pieces_per_tick = UINT32_MAX;
  // The tick's period. The frame's timers count in 10 ms steps, so a shorter period runs a tick
  // at every pass of the frame and the frame thread never sleeps. From 10 ms up, pieces are also
  // fed at once when written units give half of the buffer pool back, as a pipe waiting for a
  // buffer reads on then, and the frame thread sleeps while the disk works.
  uint32_t tick_ms = 1;
  // Each tick ends by writing everything held; otherwise the record's own flush rules decide
  // until the budget is fed.
  bool flush_each_tick = true;
  // A streaming cache's data file: writes are not flushed one by one (the resume save flushes).
  bool unflushed_writes = false;
  void (*on_piece)() = nullptr;                // after each piece put
  void (*on_tick)(FILE_INFO *file) = nullptr;  // at each tick, on the frame thread
  // Filled in.
  int32_t result = 0;
  bool reopened = false;
};

struct Run {
  Task *task;
  FILE_INFO file;
  size_t next = 0;
  uint32_t fed = 0;
  uint32_t timer = 0;
  uint32_t feed_timer = 0;  // the feed at the frame's next pass, once buffers came back
  bool closing = false;
  bool idle_sent = false;
  bool check_retry = false;  // a block check found the pool empty: started again at the next tick
  int32_t failed = 0;        // a failure the record reported, ending the run at the next tick
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;
};

inline void say(Run *run, char c) {
  if (run->task->progress_fd >= 0) {
    ssize_t ignored = write(run->task->progress_fd, &c, 1);
    (void)ignored;
  }
}

inline void finish(Run *run, int32_t result) {
  if (run->done) return;
  if (run->timer != 0) cancel_timer(run->timer);
  run->timer = 0;
  dm_data_buffer_stop_waiting(run);
  if (run->feed_timer != 0) cancel_timer(run->feed_timer);
  run->feed_timer = 0;
  unit_file_info(&run->file);
  std::lock_guard<std::mutex> guard(run->lock);
  run->task->result = result;
  run->done = true;
  run->cond.notify_all();
}

inline bool everything_written(Run *run) {
  uint64_t size = run->task->source->size();
  return file_info_get_writed_data_size(&run->file) >= size;
}

inline void on_close(void *owner, FILE_INFO *file, int32_t result) {
  auto *run = static_cast<Run *>(owner);
  if (result == 0 && run->task->mode == FM_WRITE_MODE_RANGE) {
    result = file_info_change_qz_name(file);
    if (result == 0) file_info_delete_cfg_file(file);
    file_info_decide_finish_filename(file);
  } else if (result == 0) {
    file->_all_written = 1;
    file_info_close_cfg_file(file);
  }
  finish(run, result);
}

inline void on_create(void *owner, FILE_INFO *, int32_t result) {
  if (result != 0) finish(static_cast<Run *>(owner), result);
}

// A block check that found no pool buffer (the feed takes them all while the disk lags) is not
// a failure: the data manager's owner starts the checks again later, here at the next tick.
inline void on_result(void *owner, FILE_INFO *, int32_t result) {
  auto *run = static_cast<Run *>(owner);
  if (result == DM_STATUS_CHECK_NO_MEMORY) {
    run->check_retry = true;
  } else if (result != 0 && run->failed == 0) {
    run->failed = result;
    say(run, 'F');
  }
}

inline void feed(Run *run);

inline bool feeds_on_return(const Run *run) {
  return run->task->tick_ms >= 10;
}

inline void on_feed_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  auto *run = reinterpret_cast<Run *>(info->_user_data);
  run->feed_timer = 0;
  if (err == MSG_CANCELLED || run->done || run->closing || run->failed != 0) return;
  feed(run);
}

// A buffer came back to the pool: once half of it is free, the feed runs at the frame's next
// pass (not here, inside the pool's give-back).
inline void on_buffer_returned(void *key) {
  auto *run = static_cast<Run *>(key);
  if (run->done || run->closing || run->feed_timer != 0) return;
  if (!dm_data_buffer_ask_again(on_buffer_returned, run)) return;
  if (start_timer(on_feed_timer, 1, 0, 0, reinterpret_cast<uintptr_t>(run), &run->feed_timer) !=
      QV_SUCCESS) {
    run->feed_timer = 0;  // the next tick feeds
  }
}

inline void feed(Run *run) {
  Task *t = run->task;
  uint64_t size = t->source->size();
  for (uint32_t now = 0;
       run->next < t->pieces.size() && run->fed < t->budget && now < t->pieces_per_tick; ++now) {
    RANGE piece = t->pieces[run->next];
    if (file_info_range_is_write(&run->file, &piece)) {
      ++run->next;
      continue;
    }
    uint32_t length = piece.num * kUnit;
    char *buffer = nullptr;
    if (dm_get_buffer_from_data_buffer(&length, &buffer) != QV_SUCCESS) {
      file_info_flush_data_to_file(&run->file, 1);  // buffers come back as the writes end
      if (feeds_on_return(run)) dm_data_buffer_wait_for_free(on_buffer_returned, run);
      return;
    }
    uint64_t start = static_cast<uint64_t>(piece.index) * kUnit;
    uint64_t end = start + static_cast<uint64_t>(piece.num) * kUnit;
    if (end > size) end = size;
    memcpy(buffer, t->source->data() + start, end - start);
    if (file_info_put_safe_data(&run->file, &piece, &buffer, static_cast<uint32_t>(end - start),
                                length) != QV_SUCCESS) {
      dm_free_buffer_to_data_buffer(length, &buffer);
      return;
    }
    ++run->next;
    ++run->fed;
    say(run, 'p');
    if (t->on_piece != nullptr) t->on_piece();
  }
  if (t->flush_each_tick) file_info_flush_data_to_file(&run->file, 1);
}

inline void tick(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  if (err == MSG_CANCELLED) return;
  auto *run = reinterpret_cast<Run *>(info->_user_data);
  if (run->closing) return;
  if (run->failed != 0) {
    finish(run, run->failed);
    return;
  }
  file_info_retry_cfg_save(&run->file);
  if (run->task->on_tick != nullptr) run->task->on_tick(&run->file);
  if (run->check_retry) {
    run->check_retry = false;
    start_check_blocks(&run->file);
  }
  if (everything_written(run)) {
    run->closing = true;
    cancel_timer(run->timer);
    run->timer = 0;
    dm_data_buffer_stop_waiting(run);
    file_info_close_tmp_file(&run->file);
    return;
  }
  if (run->fed >= run->task->budget) {
    if (!run->task->flush_each_tick) file_info_flush_data_to_file(&run->file, 1);
    // Idle once everything fed is written and the resume file holds it.
    if (!run->idle_sent && list_size(&run->file._receiver._buffers) == 0 &&
        list_size(&run->file._pending_writes) == 0 && run->file._cfg_dirty == 0) {
      bool all = true;
      for (size_t i = 0; i < run->next; ++i) {
        all = all && file_info_range_is_write(&run->file, &run->task->pieces[i]);
      }
      if (all) {
        file_info_wait_cfg_saves(&run->file);  // a save handed over is on disk too
        run->idle_sent = true;
        say(run, 'I');
      }
    }
    return;
  }
  feed(run);
}

inline int32_t start_on_frame(void *arg) {
  auto *run = static_cast<Run *>(arg);
  Task *t = run->task;
  init_file_info(&run->file, run);
  FILE_INFO_CALLBACKS callbacks{on_create, on_close, nullptr, on_result, nullptr, nullptr};
  file_info_register_callbacks(&run->file, &callbacks);
  std::string cfg = t->dir + t->name + ".qz.cfg";
  t->reopened = dm_open_old_file(&run->file, cfg.c_str()) == QV_SUCCESS;
  say(run, t->reopened ? 'R' : 'N');
  if (!t->reopened) {
    unit_file_info(&run->file);
    init_file_info(&run->file, run);
    file_info_register_callbacks(&run->file, &callbacks);
    file_info_set_user_name(&run->file, "", t->dir.c_str());
    file_info_set_final_file_name(&run->file, (t->name + ".qz").c_str());
    file_info_set_qz_flag(&run->file, 1);
    file_info_set_origin_url(&run->file, "http://user:secret@127.0.0.1/source.bin", "");
    file_info_set_write_mode(&run->file, t->mode);
    file_info_set_filesize(&run->file, t->source->size());
  }
  if (t->unflushed_writes) file_info_set_unflushed_writes(&run->file, 1);
  int32_t ret = start_timer(tick, -1, t->tick_ms, 0, reinterpret_cast<uintptr_t>(run), &run->timer);
  if (ret != QV_SUCCESS) finish(run, ret);
  return 0;
}

// Brings the base library, the frame with its reactors and the data side up.
inline int32_t start_engine() {
  QV_CHECK_VALUE(vz_os_init());
  QV_CHECK_VALUE(settings_initialize());
  QV_CHECK_VALUE(init_range_module());
  QV_CHECK_VALUE(set_frame_reactor(FRAME_REACTOR_SOCKET, &g_socket_frame_reactor));
  QV_CHECK_VALUE(set_frame_reactor(FRAME_REACTOR_FS, &g_fs_frame_reactor));
  QV_CHECK_VALUE(set_frame_reactor(FRAME_REACTOR_DNS, &g_dns_frame_reactor));
  return start_asyn_frame([](void *) { return init_data_manager_module(); }, nullptr,
                          [](void *) { return uninit_data_manager_module(); }, nullptr);
}

inline void stop_engine() {
  stop_asyn_frame();
  uninit_range_module();
  settings_uninitialize();
  vz_os_uninit();
}

// Runs the task to its end on the frame thread; the task's result.
// The run record stays until the process ends: a cancelled timer still calls back once.
inline int32_t run_task(Task *task) {
  Run *run = new Run;
  run->task = task;
  QV_CHECK_VALUE(post_message_from_other_thread(start_on_frame, run));
  std::unique_lock<std::mutex> guard(run->lock);
  run->cond.wait(guard, [&] { return run->done; });
  return task->result;
}

}  // namespace dmdrive
