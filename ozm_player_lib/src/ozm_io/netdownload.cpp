// The network branch of the byte source.
#include "ozm_io/netdownload.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/qv_debug_log.h"
#include "data_manager/file_read_view.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_interface/vz_vod_calls.h"

// Defined by the byte source (ozm_io.cpp): the process-wide callbacks, called with the handle
// that owns the stream.
void io_notify_transloading(void *stream, int32_t value);
bool io_transloading_registered();
void io_notify_download_interrupted(void *stream);

namespace {

constexpr int32_t kNotYet = 18536;
constexpr int32_t kDiskFull = 3173;
constexpr int32_t kWrongState = 102436;
constexpr uint32_t kRingRefill = 2097152;  // the ring is topped up below this
constexpr int32_t kUnknownBitrate = 524288;
constexpr int kSignalRun = 256;

std::atomic<bool> g_network{false};

// Posted reads between two asks for the file's view: few while the task runs (the engine
// publishes it with its first streaming pass), many when the manager has none to give (a finished
// download read from its file).
constexpr int32_t kViewAskEvery = 4;
constexpr int32_t kViewAskAfterRefusal = 64;
constexpr int32_t kNotPublished = 18545;  // the engine has no view of the file yet

void sleep_us(int64_t us) {
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// The ring: one writer (the reading thread), one reader (the decoder's thread).
struct Ring {
  uint8_t *data = nullptr;
  uint32_t size = 0;
  std::atomic<uint32_t> write{0}, read{0};

  uint32_t used() const {
    const uint32_t w = write.load(std::memory_order_acquire);
    const uint32_t r = read.load(std::memory_order_acquire);
    return w >= r ? w - r : w + size - r;
  }
  uint32_t free_bytes() const { return size - 1 - used(); }
  uint32_t put(const uint8_t *src, uint32_t count) {
    count = std::min(count, free_bytes());
    uint32_t w = write.load(std::memory_order_relaxed);
    const uint32_t first = std::min(count, size - w);
    memcpy(data + w, src, first);
    memcpy(data, src + first, count - first);
    write.store((w + count) % size, std::memory_order_release);
    return count;
  }
  uint32_t get(uint8_t *dst, uint32_t count) {
    count = std::min(count, used());
    uint32_t r = read.load(std::memory_order_relaxed);
    const uint32_t first = std::min(count, size - r);
    memcpy(dst, data + r, first);
    memcpy(dst + first, data, count - first);
    read.store((r + count) % size, std::memory_order_release);
    return count;
  }
  // Only while the reader waits (a seek).
  void reset() {
    write.store(0, std::memory_order_release);
    read.store(0, std::memory_order_release);
  }
};

struct netdownload {
  std::atomic<uint32_t> task_id{0};
  std::atomic<uint64_t> read_pos{0};
  std::atomic<uint64_t> file_size{0};
  std::string url;
  std::atomic<int32_t> percent{0};
  std::atomic<bool> interrupt_all{false};
  std::atomic<int32_t> rate{0};
  Ring ring;
  std::atomic<uint32_t> buffer_mark{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> seek_pending{false};
  std::atomic<uint64_t> seek_target{0};
  std::atomic<uint64_t> download_pos{0};
  std::atomic<bool> wait_after_block{false};
  std::atomic<bool> read_interrupted{false};
  std::atomic<int32_t> bitrate{0};
  std::atomic<int32_t> block_seconds{0};
  nd_signal_scan scan;
  std::atomic<bool> task_in_use{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> pure{false};
  std::atomic<int32_t> read_size{ND_READ_SIZE};
  std::atomic<bool> reading_disabled{false}, disabled_ack{false};
  std::atomic<bool> interrupted_reported{false};
  // The task failed for good: no more bytes will come.
  std::atomic<bool> task_failed{false};
  std::vector<uint8_t> record;  // the movie-information record, empty for a plain URL
  // The task's data file as the engine has written it (reading thread only): blocks already on
  // disk are read from it at once; the reads of the task serve only what is not there yet.
  std::shared_ptr<FileReadView> view;
  int32_t reads_since_view_ask = kViewAskEvery - 1;  // the first posted read asks
  bool last_from_view = false;  // the last block came from the data file (reading thread only)
  std::thread thread;
  // The manager's figures for the task (buffered percent, download position, bit rate) are
  // asked for by a thread of their own: each ask is a waited call through the manager's thread,
  // which can be held up for long, and the reading thread must stay free to take a seek at once.
  std::thread figures_thread;
  std::atomic<bool> figures_wanted{false};
  std::atomic<bool> figures_stop{false};
  std::condition_variable figures_cv;
  // Wakes the waiting side at once instead of after a fixed sleep: the decoder waiting for
  // bytes (or for a seek to be done) and the reading thread waiting for room in the ring. The
  // lock guards no data; it only orders a check of the atomics before a wait against the
  // other side's change and notification.
  std::mutex wait_lock;
  std::condition_variable data_cv, room_cv;
};

void wake_reader(netdownload *nd) {
  { std::lock_guard<std::mutex> lock(nd->wait_lock); }
  nd->data_cv.notify_all();
}

void wake_thread(netdownload *nd) {
  { std::lock_guard<std::mutex> lock(nd->wait_lock); }
  nd->room_cv.notify_all();
}

// The movie-information parts that reach the task: none yet for a plain URL.
bool contains(const std::string &s, const char *what) {
  return s.find(what) != std::string::npos;
}

// The resume's wrong-state answer: a task that is waiting, running or finished needs no resume
// (its reads start, go on or come from its file); any other (deleted) task is refused, and its
// reads would only repeat that answer.
bool task_is_readable(uint32_t id) {
  vzm_task_info info{};
  const int32_t ret = vzm_get_task_info(id, &info);
  if (ret != 0 && ret != VZM_ERR_NO_FILE_NAME) return false;
  return info._state == DT_TASK_STATE_WAITING || info._state == DT_TASK_STATE_RUNNING ||
         info._state == DT_TASK_STATE_FINISHED;
}

// Creates the streaming task for the source's URL (disk full: the cache is cleared and the
// creation repeated, then a pure streaming task is asked for).
int32_t create_task(netdownload *nd, bool pure_only = false) {
  const std::string &url = nd->url;
  // The record goes ahead of the creation on the manager thread; the source does not wait for it.
  vzm_reporter_mobile_user_action_to_file_unwaited(1, 1, nullptr, 0);
  nd->task_in_use.store(true);
  nd->scan = nd_signal_scan{};
  char cid[41] = {};
  uint64_t lan_size = 0;
  const int32_t lan = netdownload_parse_lan_url(url.c_str(), cid, &lan_size);
  // Without a task id, a task the manager already has for the source (a download, finished or
  // not, or an earlier streaming task) is the one read; a source re-created for a full disk
  // wants a new pure streaming task instead.
  if (nd->task_id.load() == 0 && !pure_only && lan >= 0 && !url.empty()) {
    vzm_task_eigenvalue key{};
    key._type = lan == 1 ? DT_TASK_TYPE_LAN : DT_TASK_TYPE_URL;
    key._url = url.c_str();
    key._url_len = uint32_t(url.size());
    if (lan == 1) key._cid = cid;
    uint32_t found = 0;
    if (vzm_get_task_id_by_eigenvalue(&key, &found) == 0 && found != 0) nd->task_id.store(found);
  }
  // A known task is resumed (disk full: the cache is cleared and it is resumed once more); when
  // that does not work a new task is made.
  if (const uint32_t given = nd->task_id.load(); given != 0) {
    int32_t ret = vzm_vod_resume_task(given);
    if (ret == kDiskFull) {
      vzm_clear_vod_cache();
      ret = vzm_vod_resume_task(given);
    }
    if (ret == 0 || (ret == kWrongState && task_is_readable(given))) return 0;
    nd->task_id.store(0);
  }
  if (lan < 0) return QV_ERR_INVALID_ARGUMENT;
  vzm_vod_task_param p{};
  p._bt_file_index_num = 1;
  std::string cid_text;
  if (!contains(url, "http") && !contains(url, "ftp")) {
    p._task_type = DT_TASK_TYPE_CID;
    cid_text = url;
    p._cid = cid_text.c_str();
  } else if (lan == 1) {
    p._task_type = DT_TASK_TYPE_LAN;
    p._url = url.c_str();
    p._url_len = uint32_t(url.size());
    cid_text = cid;
    p._cid = cid_text.c_str();
    p._file_size = lan_size;
    p._selector = VOD_PURE_SELECTOR;
  } else if (size_t at = url.find("http://cid="); at != std::string::npos) {
    p._task_type = DT_TASK_TYPE_CID;
    cid_text = url.substr(at + 11);
    p._cid = cid_text.c_str();
  } else {
    p._task_type = DT_TASK_TYPE_URL;
    p._url = url.c_str();
    p._url_len = uint32_t(url.size());
  }
  // A content id must be 40 characters for the manager to read it.
  if (p._cid != nullptr && cid_text.size() < 40) return QV_ERR_INVALID_ARGUMENT;
  // A movie-information record: a "Cookie:" extra block is the task's user data and its pure
  // flag the selector; otherwise the whole record is.
  std::string extra;
  if (!nd->record.empty()) {
    const char *block = reinterpret_cast<const char *>(nd->record.data()) + IO_MOVIE_INFO_EXTRA;
    extra.assign(block, strnlen(block, 1024));
    if (contains(extra, "Cookie:")) {
      p._user_data = extra.data();
      p._user_data_len = uint32_t(extra.size());
      int32_t pure = 0;
      memcpy(&pure, nd->record.data() + IO_MOVIE_INFO_PURE, 4);
      p._selector = uint32_t(pure);
    } else {
      p._user_data = nd->record.data();
      p._user_data_len = uint32_t(nd->record.size());
    }
  }
  // A disk found full while reading: a task that keeps data on disk would fail again.
  if (pure_only) p._selector = VOD_PURE_SELECTOR;
  uint32_t id = 0;
  int32_t ret = vzm_create_vod_task(&p, &id);
  if (ret == kDiskFull) {
    vzm_clear_vod_cache();
    ret = vzm_create_vod_task(&p, &id);
    if (ret == kDiskFull) {
      p._selector = VOD_PURE_SELECTOR;
      ret = vzm_create_vod_task(&p, &id);
    }
  }
  if (ret != 0) return ret;
  nd->pure.store(p._selector == VOD_PURE_SELECTOR);
  nd->task_id.store(id);
  vzm_set_vod_buffer_time(5);
  return 0;
}

bool stopped(const netdownload *nd) {
  return nd->stop.load(std::memory_order_acquire) ||
         nd->interrupt_all.load(std::memory_order_acquire);
}

void refresh(netdownload *nd) {
  const uint32_t id = nd->task_id.load();
  int32_t percent = 0;
  if (vzm_vod_get_buffer_percent(id, &percent) == 0) nd->percent.store(percent);
  uint64_t position = 0;
  if (vzm_vod_get_download_position(id, &position) == 0) nd->download_pos.store(position);
}

void ask_bitrate(netdownload *nd) {
  if (nd->bitrate.load() != 0) return;
  uint32_t bitrate = 0;
  if (vzm_vod_get_bitrate(nd->task_id.load(), 0, &bitrate) == 0 && bitrate != 0)
    nd->bitrate.store(int32_t(std::min<uint32_t>(bitrate, INT32_MAX)));
}

// Has the figures thread ask the manager for the percent, the download position and (while
// unknown) the bit rate; asks that come while it is at it are taken together by its next pass.
void refresh_later(netdownload *nd) {
  if (nd->figures_wanted.exchange(true)) return;
  { std::lock_guard<std::mutex> lock(nd->wait_lock); }
  nd->figures_cv.notify_all();
}

void figures_proc(netdownload *nd) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(nd->wait_lock);
      nd->figures_cv.wait(lock, [nd] {
        return nd->figures_stop.load() || nd->figures_wanted.load();
      });
    }
    if (nd->figures_stop.load()) return;
    nd->figures_wanted.store(false);
    ask_bitrate(nd);
    refresh(nd);
  }
}

int32_t buffered_percent(const netdownload *nd) {
  const uint64_t size = nd->file_size.load();
  if (size != 0 && nd->read_pos.load() >= size) return 100;
  const uint32_t used = nd->ring.used();
  const uint32_t w = nd->ring.write.load();
  const uint32_t mark = nd->buffer_mark.load();
  const uint32_t since = w >= mark ? w - mark : w + nd->ring.size - mark;
  const uint64_t fill = std::max(used, since);
  const int32_t bitrate = nd->bitrate.load();
  const uint64_t per =
      bitrate > 0 && bitrate < kUnknownBitrate ? uint64_t(bitrate) : kUnknownBitrate;
  uint64_t percent = fill * 160 / per;
  const int32_t seconds = nd->block_seconds.load();
  if (seconds > 0) percent = percent * 5 / uint64_t(seconds);
  return int32_t(std::min<uint64_t>(percent, 100));
}

// The block straight from the task's data file when all of it is written there.
bool read_written(netdownload *nd, uint64_t position, uint32_t length, uint8_t *buffer) {
  if (!nd->view) return false;
  if (nd->view->read(position, length, buffer)) return true;
  if (nd->view->closed()) nd->view.reset();
  return false;
}

void ask_view(netdownload *nd) {
  if (nd->view || nd->pure.load() || ++nd->reads_since_view_ask < kViewAskEvery) return;
  const int32_t ret = vzm_vod_get_read_view(nd->task_id.load(), &nd->view);
  nd->reads_since_view_ask =
      ret == 0 || ret == kNotPublished ? 0 : kViewAskEvery - kViewAskAfterRefusal;
}

// What a block that came adds to the source: the transloading signal in it.
void scan_block(netdownload *nd, uint64_t position, const uint8_t *buffer, uint32_t length) {
  if (!io_transloading_registered()) return;
  const int32_t signal = netdownload_scan_signal(&nd->scan, position, buffer, length);
  if (signal >= 0) io_notify_transloading(nd, signal);
}

// One read of the task: the bytes read (length) or 0.
uint32_t read_from_net(netdownload *nd, uint64_t position, uint32_t length, uint8_t *buffer,
                       uint32_t wait_ms) {
  if (stopped(nd) || nd->read_interrupted.load()) return 0;
  if (nd->reading_disabled.load()) {
    nd->disabled_ack.store(true);
    sleep_us(6500);
    return 0;
  }
  if (read_written(nd, position, length, buffer)) {
    // The download position as the manager gives it: the end of the run the block lies in.
    if (nd->view) nd->download_pos.store(nd->view->continuing_end(position));
    nd->last_from_view = true;
    scan_block(nd, position, buffer, length);
    return length;
  }
  int32_t ret = vzm_read_vod_file(nd->task_id.load(), position, length,
                                  reinterpret_cast<char *>(buffer), wait_ms);
  // A read answered with an error by a task that is found failed right after: the manager may
  // have failed it between the two calls (its tick finds a full disk, or the engine's failure to
  // enlarge the task's file). The failed task's own answer says why (3173 for a full disk), so
  // the read is asked once more before the failure is taken as the download's interruption.
  bool failed = false;
  if (ret != 0 && ret != kNotYet && ret != kDiskFull && !nd->interrupted_reported.load()) {
    vzm_task_info info{};
    failed = vzm_get_task_info(nd->task_id.load(), &info) == 0 && info._state == 4;
    if (failed)
      ret = vzm_read_vod_file(nd->task_id.load(), position, length,
                              reinterpret_cast<char *>(buffer), wait_ms);
  }
  if (ret == kDiskFull) {
    // The disk is full: the streaming cache goes, the film goes on from a pure streaming task
    // and the old task is stopped (it would otherwise stay running).
    vzm_clear_vod_cache();
    nd->view.reset();
    const uint32_t old = nd->task_id.load();
    nd->task_id.store(0);
    if (create_task(nd, true) != 0) {
      nd->task_id.store(old);
      return 0;
    }
    vzm_stop_vod_task(old);
    ret = vzm_read_vod_file(nd->task_id.load(), position, length, reinterpret_cast<char *>(buffer),
                            wait_ms);
    if (ret != kNotYet && ret != 0) return 0;
  }
  if (ret == 0) {
    if (!nd->wait_after_block.load() || nd->bitrate.load() == 0) refresh_later(nd);
    scan_block(nd, position, buffer, length);
    ask_view(nd);
    return length;
  }
  if (ret == kNotYet) {
    refresh_later(nd);
    ask_view(nd);
    return 0;
  }
  if (failed) {
    nd->interrupted_reported.store(true);
    // The player learns of the interruption before a waiting read ends: a film still opening
    // then fails with the download's error, not as a film that cannot be opened.
    io_notify_download_interrupted(nd);
    nd->task_failed.store(true, std::memory_order_release);
    wake_reader(nd);
    return 0;
  }
  refresh_later(nd);
  return 0;
}

// Waits for the task's size; every stop ends the wait.
void wait_file_size(netdownload *nd) {
  while (nd->file_size.load() == 0 && !stopped(nd)) {
    vzm_task_info info{};
    const int32_t ret = vzm_get_task_info(nd->task_id.load(), &info);
    if (ret != 0 && ret != VZM_ERR_NO_FILE_NAME) return;
    const uint64_t size = info._file_size;
    if (size != 0) {
      nd->file_size.store(size);
      return;
    }
    // A task that failed before its size came: a read tells why (a full disk re-creates the
    // source as a pure streaming task; any other failure is the download's interruption).
    if (info._state == 4) {
      const uint32_t before = nd->task_id.load();
      uint8_t kick[16];
      read_from_net(nd, 0, sizeof kick, kick, 1);
      if (nd->task_id.load() == before && nd->interrupted_reported.load()) return;
      if (nd->task_id.load() != before) continue;
    }
    sleep_us(6500);
  }
}

uint32_t block_size(const netdownload *nd, uint64_t position) {
  uint64_t n = nd->pure.load() ? ND_PURE_READ : uint32_t(nd->read_size.load());
  return uint32_t(std::min<uint64_t>(n, nd->file_size.load() - position));
}

void put_block(netdownload *nd, const uint8_t *data, uint32_t n) {
  nd->ring.put(data, n);
  nd->read_pos.fetch_add(n);
  if (n != 0) wake_reader(nd);
}

// Whether the reading thread has something to act on at once: a seek, a stop or the reading
// switched off.
bool thread_called(const netdownload *nd) {
  return stopped(nd) || nd->seek_pending.load(std::memory_order_acquire) ||
         nd->reading_disabled.load();
}

// The reading thread's pause while the ring is full enough: until the decoder takes bytes, a
// seek or a stop comes, or ms pass.
void wait_for_room(netdownload *nd, int64_t ms) {
  std::unique_lock<std::mutex> lock(nd->wait_lock);
  nd->room_cv.wait_for(lock, std::chrono::milliseconds(ms),
                       [nd] { return nd->ring.used() < kRingRefill || thread_called(nd); });
}

// The reading thread's pause once the whole film is in: until a seek or a stop comes, or ms
// pass. A seek then refills the ring at once instead of after the rest of the pause.
void wait_at_end(netdownload *nd, int64_t ms) {
  std::unique_lock<std::mutex> lock(nd->wait_lock);
  nd->room_cv.wait_for(lock, std::chrono::milliseconds(ms), [nd] { return thread_called(nd); });
}

void reading_proc(netdownload *nd) {
  auto *work = new (std::nothrow) uint8_t[ND_WORK_BUFFER];
  if (work == nullptr) {
    nd->task_in_use.store(false);
    wake_reader(nd);
    return;
  }
  read_from_net(nd, 0, 16, work, 1);
  wait_file_size(nd);
  if (nd->read_size.load() <= 0) nd->read_size.store(ND_READ_SIZE);
  while (!stopped(nd) && nd->file_size.load() != 0) {
    const uint64_t size = nd->file_size.load();
    if (nd->reading_disabled.load()) {
      nd->disabled_ack.store(true);
      sleep_us(1000);
      continue;
    }
    if (nd->seek_pending.load(std::memory_order_acquire)) {
      uint64_t at = std::min(nd->seek_target.load(), size);
      nd->read_pos.store(at);
      nd->ring.reset();
      nd->buffer_mark.store(0);
      nd->percent.store(0);
      nd->scan = nd_signal_scan{};
      if (at < size) {
        uint32_t n = uint32_t(std::min<uint64_t>(uint32_t(nd->read_size.load()), size - at));
        nd->last_from_view = false;
        put_block(nd, work, read_from_net(nd, at, n, work, 10));
        // A block read from the data file brought the download position with it; the manager
        // is asked only after a read it served.
        if (nd->last_from_view) {
          refresh_later(nd);
        } else {
          refresh(nd);
        }
        const uint64_t ahead =
            uint64_t(nd->bitrate.load() > 0 ? nd->bitrate.load() : kUnknownBitrate) / 8 * 5;
        at = nd->read_pos.load();
        if (at < size && (buffered_percent(nd) > 99 || nd->download_pos.load() > at + ahead)) {
          uint32_t second = uint32_t(nd->read_size.load());
          if (nd->pure.load()) second = std::clamp<uint32_t>(second, 16384, 131072) / 16384 * 16384;
          second = uint32_t(std::min<uint64_t>(second, size - at));
          put_block(nd, work, read_from_net(nd, at, second, work, 500));
        }
      }
      nd->seek_pending.store(false, std::memory_order_release);
      wake_reader(nd);
      continue;
    }
    const uint64_t at = nd->read_pos.load();
    if (at < size) {
      if (nd->ring.used() >= kRingRefill) {
        wait_for_room(nd, 20);
        // A seek that ended the pause is taken first; the figures are asked for after it.
        if (nd->seek_pending.load(std::memory_order_acquire)) continue;
        if (buffered_percent(nd) > 99) nd->wait_after_block.store(false);
        refresh_later(nd);
        continue;
      }
      put_block(nd, work, read_from_net(nd, at, block_size(nd, at), work, 500));
      if (nd->wait_after_block.load()) {
        refresh_later(nd);
        const int32_t seconds = nd->block_seconds.load();
        if (buffered_percent(nd) >= (seconds > 0 ? seconds * 20 : 100))
          nd->wait_after_block.store(false);
      }
      continue;
    }
    if (nd->percent.load() > 99) nd->wait_after_block.store(false);
    wait_at_end(nd, 20);
    if (nd->seek_pending.load(std::memory_order_acquire)) continue;
    refresh_later(nd);
  }
  delete[] work;
  nd->task_in_use.store(false);
  wake_reader(nd);
}

void tell_figures_stop(netdownload *nd) {
  {
    std::lock_guard<std::mutex> lock(nd->wait_lock);
    nd->figures_stop.store(true);
  }
  nd->figures_cv.notify_all();
}

void stop_figures(netdownload *nd) {
  tell_figures_stop(nd);
  if (nd->figures_thread.joinable()) nd->figures_thread.join();
}

void nd_free(netdownload *nd) {
  delete[] nd->ring.data;
  delete nd;
}

void *start_source(netdownload *nd) {
  if (create_task(nd) != 0) {
    if (nd->task_id.load() != 0) vzm_stop_vod_task(nd->task_id.load());
    delete nd;
    return nullptr;
  }
  nd->ring.size = ND_RING_SIZE;
  nd->ring.data = new (std::nothrow) uint8_t[ND_RING_SIZE];
  if (nd->ring.data == nullptr) {
    vzm_stop_vod_task(nd->task_id.load());
    delete nd;
    return nullptr;
  }
  nd->task_in_use.store(true);
  try {
    nd->figures_thread = std::thread(figures_proc, nd);
  } catch (...) {
    vzm_stop_vod_task(nd->task_id.load());
    nd_free(nd);
    return nullptr;
  }
  try {
    nd->thread = std::thread(reading_proc, nd);
  } catch (...) {
    stop_figures(nd);
    vzm_stop_vod_task(nd->task_id.load());
    nd_free(nd);
    return nullptr;
  }
  return nd;
}

void *nd_open_with_record(const char *name, const uint8_t *record, int32_t length) {
  if (name == nullptr || record == nullptr || length != IO_MOVIE_INFO_SIZE) return nullptr;
  if (!g_network.load()) return nullptr;
  auto *nd = new (std::nothrow) netdownload;
  if (nd == nullptr) return nullptr;
  nd->record.assign(record, record + length);
  uint32_t task = 0;
  memcpy(&task, record + IO_MOVIE_INFO_TASK_ID, 4);
  const char *url = reinterpret_cast<const char *>(record) + IO_MOVIE_INFO_URL;
  nd->url.assign(url, strnlen(url, 1024));
  nd->task_id.store(task);
  if (task == 0 && nd->url.empty()) {
    delete nd;
    return nullptr;
  }
  return start_source(nd);
}

void nd_close(void *stream) {
  auto *nd = static_cast<netdownload *>(stream);
  nd->stop.store(true, std::memory_order_release);
  wake_thread(nd);
  // The figures thread ends its last ask while the reading thread winds down.
  tell_figures_stop(nd);
  // The reading thread clears task-in-use as it ends and wakes this side at once.
  {
    std::unique_lock<std::mutex> lock(nd->wait_lock);
    nd->data_cv.wait(lock, [nd] { return !nd->task_in_use.load(); });
  }
  stop_figures(nd);
  vzm_stop_vod_task(nd->task_id.load());
  if (nd->thread.joinable()) nd->thread.join();
  // Nobody needs the record's answer: it follows the stop on the manager thread.
  vzm_reporter_mobile_user_action_to_file_unwaited(1, 2, nullptr, 0);
  nd_free(nd);
}

// What the ring holds: the count, or -3 with *length = the count when fewer bytes than asked
// came and the film is not yet fetched to its end.
int32_t nd_read_some(void *stream, void *buffer, int32_t *length) {
  auto *nd = static_cast<netdownload *>(stream);
  if (!g_network.load()) return 0;
  if (nd->interrupt_all.load()) return -1;
  if (nd->read_interrupted.load()) return -2;
  // A failed task sends nothing more: once the ring holds no more of the film the read is
  // interrupted, and the playback ends instead of waiting as for a stalled download.
  if (nd->task_failed.load(std::memory_order_acquire) &&
      (nd->file_size.load() == 0 ||
       (nd->ring.used() == 0 && nd->read_pos.load() < nd->file_size.load())))
    return -2;
  // Until the size is known the decoder waits as for a stalled download.
  if (nd->file_size.load() == 0) {
    *length = 0;
    return -3;
  }
  // How far the reading thread had put the film before the ring is emptied: a block it puts in
  // between (the film's last) is taken by the next call instead of the read ending short of it.
  const uint64_t put_before = nd->read_pos.load();
  const uint32_t n = nd->ring.get(static_cast<uint8_t *>(buffer), uint32_t(*length));
  if (n != 0) wake_thread(nd);
  if (int32_t(n) < *length && put_before < nd->file_size.load()) {
    *length = int32_t(n);
    return -3;
  }
  return int32_t(n);
}

int32_t nd_read(void *stream, void *buffer, int32_t size) {
  int32_t n = size;
  int32_t r = nd_read_some(stream, buffer, &n);
  return r == -3 ? n : r;
}

int64_t nd_seek(void *stream, int64_t offset) {
  auto *nd = static_cast<netdownload *>(stream);
  if (!g_network.load()) return 0;
  const uint64_t size = nd->file_size.load();
  uint64_t target = offset < 0 ? 0 : uint64_t(offset);
  if (size != 0) target = std::min(target, size);
  nd->seek_target.store(target);
  nd->percent.store(0);
  qv_debug_log("[NET DOWNLOAD SEEK ioffset = %llu , File_Size = %llu ]\n",
               static_cast<unsigned long long>(target), static_cast<unsigned long long>(size));
  nd->read_interrupted.store(false);
  nd->seek_pending.store(true, std::memory_order_release);
  wake_thread(nd);
  std::unique_lock<std::mutex> lock(nd->wait_lock);
  // The reading thread wakes this wait when the seek is done or it ends; the timeout only
  // bounds a missed wake-up.
  while (nd->seek_pending.load(std::memory_order_acquire) && !stopped(nd) && nd->task_in_use.load())
    nd->data_cv.wait_for(lock, std::chrono::milliseconds(10));
  return int64_t(target);
}

int64_t nd_get_length(void *stream) {
  const uint64_t size = static_cast<netdownload *>(stream)->file_size.load();
  return size != 0 ? int64_t(size) : 1;
}

int64_t nd_get_read_pos(void *stream) {
  auto *nd = static_cast<netdownload *>(stream);
  return int64_t(nd->read_pos.load() - nd->ring.used());
}

int64_t nd_get_downloaded_offset(void *stream) {
  return int64_t(static_cast<netdownload *>(stream)->download_pos.load());
}

int32_t nd_get_rate(void *stream) {
  auto *nd = static_cast<netdownload *>(stream);
  vzm_task_running_status status{};
  if (vzm_get_task_running_status(nd->task_id.load(), &status) == 0)
    nd->rate.store(int32_t(status._download_speed / 128));
  return nd->rate.load();
}

int32_t nd_get_buffered_percents(void *stream) {
  return buffered_percent(static_cast<netdownload *>(stream));
}

int32_t nd_is_finished(void *stream) {
  auto *nd = static_cast<netdownload *>(stream);
  const uint64_t size = nd->file_size.load();
  if (size == 0) return 0;
  bool done = false;
  if (nd->pure.load()) {
    done = uint64_t(nd_get_read_pos(nd)) >= size;
  } else {
    vzm_task_running_status status{};
    const int32_t ret = vzm_get_task_running_status(nd->task_id.load(), &status);
    const uint64_t got = status._downloaded;
    // A task that left the running table has finished (or the source reads from its file).
    done = ret == 0 ? got >= size : nd->download_pos.load() >= size;
  }
  nd->finished.store(done);
  return done ? 1 : 0;
}

void nd_interrupt_all(void *stream) {
  auto *nd = static_cast<netdownload *>(stream);
  nd->interrupt_all.store(true, std::memory_order_release);
  wake_reader(nd);
  wake_thread(nd);
}

void nd_interrupt_read(void *stream, int32_t on) {
  auto *nd = static_cast<netdownload *>(stream);
  if (on != 0) {
    if (nd->task_id.load() != 0) nd->read_interrupted.store(true);
    wake_reader(nd);
  } else {
    nd->read_interrupted.store(false);
    nd->wait_after_block.store(false);
  }
}

void nd_set_read_size(void *stream, int32_t bytes) {
  static_cast<netdownload *>(stream)->read_size.store(std::min(bytes, ND_WORK_BUFFER));
}

int32_t nd_get_bitrate(void *stream) {
  return static_cast<netdownload *>(stream)->bitrate.load();
}

void nd_reset_buffer_mark(void *stream) {
  auto *nd = static_cast<netdownload *>(stream);
  nd->buffer_mark.store(nd->ring.write.load());
}

void nd_do_block(void *stream, int32_t seconds) {
  auto *nd = static_cast<netdownload *>(stream);
  if (nd->wait_after_block.load()) return;
  qv_debug_log("[DO BLOCK]SEC IN = %d\n", seconds);
  nd->block_seconds.store(seconds);
  nd->wait_after_block.store(true);
}

void nd_enable_read(void *stream, int32_t flag) {
  auto *nd = static_cast<netdownload *>(stream);
  nd->disabled_ack.store(false);
  nd->reading_disabled.store(flag == 0);
  wake_thread(nd);
  if (flag != 0) return;
  while (!nd->disabled_ack.load() && !stopped(nd) && nd->task_in_use.load()) sleep_us(1000);
}

int32_t nd_report(void *stream, const void *record, int32_t length) {
  auto *nd = static_cast<netdownload *>(stream);
  if (record == nullptr || length < 72) return 0;
  int32_t copy[18];
  memcpy(copy, record, sizeof copy);
  return vzm_vod_report(nd->task_id.load(), copy) == 0 ? 1 : 0;
}

// The decoder's wait for a short read: until the ring holds want bytes, the film is fetched to
// its end, the source fails, is interrupted or stops, or ms pass.
void nd_wait_data(void *stream, int32_t want, int32_t ms) {
  auto *nd = static_cast<netdownload *>(stream);
  const uint32_t enough = uint32_t(std::clamp<int32_t>(want, 1, int32_t(kRingRefill)));
  std::unique_lock<std::mutex> lock(nd->wait_lock);
  nd->data_cv.wait_for(lock, std::chrono::milliseconds(ms), [nd, enough] {
    const uint64_t size = nd->file_size.load();
    return nd->ring.used() >= enough || (size != 0 && nd->read_pos.load() >= size) || stopped(nd) ||
           nd->read_interrupted.load() || nd->task_failed.load(std::memory_order_acquire);
  });
}

void *nd_open(const char *name) {
  if (name == nullptr || name[0] == '\0' || !g_network.load()) return nullptr;
  auto *nd = new (std::nothrow) netdownload;
  if (nd == nullptr) return nullptr;
  nd->url = name;
  return start_source(nd);
}

const io_stream_ops k_ops = {
    nd_open,
    nd_close,
    nd_read,
    nd_seek,
    nd_get_length,
    nd_get_read_pos,
    nd_get_downloaded_offset,
    nd_get_rate,
    nd_get_buffered_percents,
    nd_is_finished,
    nd_interrupt_all,
    nd_interrupt_read,
    nd_set_read_size,
    nd_read_some,
    nd_get_bitrate,
    nd_reset_buffer_mark,
    nd_do_block,
    nd_enable_read,
    nd_report,
    nd_open_with_record,
    nd_wait_data,
};

}  // namespace

const io_stream_ops *netdownload_stream_ops(void) {
  return &k_ops;
}

void netdownload_init(void) {
  g_network.store(true);
  vzm_set_vod_buffer_size(5120);
}

int32_t netdownload_parse_lan_url(const char *url, char cid[41], uint64_t *size) {
  if (url == nullptr || strncmp(url, ND_LAN_PREFIX, strlen(ND_LAN_PREFIX)) != 0) return 0;
  const char *port = strstr(url, ND_LAN_PORT);
  if (port == nullptr) return 0;
  const char *id = port + strlen(ND_LAN_PORT);
  for (int i = 0; i < 40; ++i) {
    if (!isxdigit(static_cast<unsigned char>(id[i]))) return -1;
  }
  // The size's digits begin one character after the content id and run up to the next '.'.
  if (id[40] == '\0') return -1;
  const char *digits = id + 41;
  uint64_t value = 0;
  int count = 0;
  for (; digits[count] != '\0' && digits[count] != '.'; ++count) {
    if (!isdigit(static_cast<unsigned char>(digits[count])) || count >= 19) return -1;
    value = value * 10 + uint64_t(digits[count] - '0');
  }
  if (count == 0) return -1;
  memcpy(cid, id, 40);
  cid[40] = '\0';
  *size = value;
  return 1;
}

int32_t netdownload_scan_signal(nd_signal_scan *scan, uint64_t position, const uint8_t *data,
                                uint32_t length) {
  // A read that does not continue the previous one starts a new run.
  if (position != scan->position) {
    scan->value = -1;
    scan->run = 0;
  }
  scan->position = position + length;
  uint32_t i = 0;
  uint32_t bytewise_end = 0;  // a word that holds a small byte is walked byte by byte
  while (i < length) {
    // Eight bytes at a time while none of them is 0, 1 or 2 (most of a film): each such byte
    // would only end the run.
    if (i >= bytewise_end && i + 8 <= length) {
      uint64_t word;
      memcpy(&word, data + i, 8);
      constexpr uint64_t kThrees = 0x0303030303030303ull, kHigh = 0x8080808080808080ull;
      // Non-zero exactly when some byte of the word is below 3.
      if (((word - kThrees) & ~word & kHigh) == 0) {
        scan->value = -1;
        scan->run = 0;
        i += 8;
        continue;
      }
      bytewise_end = i + 8;
    }
    const uint8_t b = data[i++];
    if (b > 2) {
      scan->value = -1;
      scan->run = 0;
    } else if (int32_t(b) == scan->value) {
      if (++scan->run >= kSignalRun) {
        const int32_t value = scan->value;
        scan->value = -1;
        scan->run = 0;
        return value;
      }
    } else {
      scan->value = b;
      scan->run = 1;
    }
  }
  return -1;
}
