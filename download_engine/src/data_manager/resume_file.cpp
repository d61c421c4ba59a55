// The resume file: what a stopped task needs to continue (sizes, names, the written units, the
// checked blocks and, in block mode, the block index array), little-endian, replaced whole at
// every save through a temporary file in the same folder, and readable only by its owner (the
// origin URL it keeps may carry a password).
//
// A resume file lies in the user's download folder, so it is outside input: every length and
// count is bounded by its field and by the bytes present before it sizes or copies anything.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "common/qv_bytebuffer.h"
#include "data_manager/dm_errcode.h"
#include "data_manager/file_info.h"
#include "interface/qv_file.h"
#include "interface/qv_time.h"

namespace {

// The resume writer (below): waits until the path has nothing waiting or being written, and
// forgets a file that lets its resume file go after what it handed over is written.
void writer_settle(const std::string &path, bool drop_waiting);
void writer_forget(FILE_INFO *file, const std::string &path);

constexpr uint32_t kVersionRange = 5;
constexpr uint32_t kVersionBlock = 6;
constexpr uint32_t kOldUnitSize = 65536;  // versions 3 and 4 counted in 64 KiB units
constexpr uint32_t kMaxStoredName = 504;
constexpr uint32_t kMaxStoredUrl = 1023;
constexpr size_t kMaxCfgPath = 1016;

int32_t get_u32(char **p, int32_t *left, uint32_t *value) {
  int32_t v = 0;
  QV_CHECK_VALUE(qv_get_int32_from_lt(p, left, &v));
  *value = static_cast<uint32_t>(v);
  return QV_SUCCESS;
}

int32_t take_bytes(char **p, int32_t *left, uint32_t length, const char **out) {
  if (static_cast<int64_t>(length) > *left) return QV_ERR_BUFFER_NOT_ENOUGH;
  *out = *p;
  *p += length;
  *left -= static_cast<int32_t>(length);
  return QV_SUCCESS;
}

uint64_t units_of(uint64_t size) {
  uint32_t unit = get_data_unit_size();
  return (size + unit - 1) / unit;
}

uint32_t blocks_of(uint64_t size) {
  if (size == 0) return 0;
  uint32_t block = compute_block_size(size);
  return static_cast<uint32_t>((size + block - 1) / block);
}

std::string cfg_path_of(const FILE_INFO *file) {
  if (file->_cfg_path[0] != '\0') return file->_cfg_path;
  return std::string(file->_path) + file->_name + ".cfg";
}

void copy_text(char *field, size_t size, const char *text, uint32_t length) {
  size_t n = length < size - 1 ? length : size - 1;
  memcpy(field, text, n);
  field[n] = '\0';
  field[strnlen(field, n)] = '\0';
}

bool read_whole_file(const char *path, std::vector<char> *out) {
  int32_t fd = -1;
  if (qv_open_ex(path, QV_OPEN_RDONLY, &fd) != QV_SUCCESS) return false;
  uint64_t size = 0;
  bool ok = qv_filesize(fd, &size) == QV_SUCCESS && size <= RESUME_FILE_MAX_BYTES;
  if (ok) out->resize(size);
  uint64_t done = 0;
  while (ok && done < size) {
    uint32_t count = 0;
    ok =
        qv_read(fd, out->data() + done, static_cast<uint32_t>(size - done), &count) == QV_SUCCESS &&
        count > 0;
    done += count;
  }
  qv_close_ex(fd);
  return ok;
}

// Stale temporary files of earlier saves that a crash interrupted ("<resume file>.tmp-XXXXXX").
void remove_stale_saves(const std::string &dir, const std::string &cfg_name) {
  uint32_t count = 0;
  if (qv_get_sub_files(dir.c_str(), nullptr, 0, &count) != QV_SUCCESS || count == 0) return;
  std::vector<QV_FILE_ENTRY> entries(count);
  if (qv_get_sub_files(dir.c_str(), entries.data(), count, &count) != QV_SUCCESS) return;
  std::string prefix = cfg_name + ".tmp-";
  for (uint32_t i = 0; i < count; ++i) {
    const QV_FILE_ENTRY &e = entries[i];
    if (e._is_dir == 0 && strncmp(e._name, prefix.c_str(), prefix.size()) == 0 &&
        strlen(e._name) == prefix.size() + 6) {
      qv_delete_file((dir + e._name).c_str());
    }
  }
}

void delete_after_close(TMP_FILE *, void *owner, int32_t) {
  auto *path = static_cast<std::string *>(owner);
  qv_delete_file(path->c_str());
  delete path;
}

}  // namespace

int32_t resume_file_decode(const char *data, uint32_t length, RESUME_FILE_IMAGE *image) {
  if (data == nullptr || image == nullptr) return QV_ERR_INVALID_ARGUMENT;
  memset(image, 0, sizeof(*image));
  char *p = const_cast<char *>(data);
  int32_t left = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
  RESUME_FILE_IMAGE &im = *image;
  QV_CHECK_VALUE(get_u32(&p, &left, &im.version));
  if (im.version < 3 || im.version > 6) return DM_ERR_NO_OLD_TASK;
  im.unit_size = kOldUnitSize;
  if (im.version >= 5) {
    QV_CHECK_VALUE(get_u32(&p, &left, &im.unit_size));
    if (im.unit_size == 0) return DM_ERR_NO_OLD_TASK;
  }
  QV_CHECK_VALUE(qv_get_int64_from_lt(&p, &left, &im.file_size));
  if (units_of(im.file_size) > UINT32_MAX) return DM_ERR_NO_OLD_TASK;
  int8_t qz = 0;
  QV_CHECK_VALUE(qv_get_int8(&p, &left, &qz));
  im.qz_flag = static_cast<uint8_t>(qz);
  const char *bytes = nullptr;
  QV_CHECK_VALUE(get_u32(&p, &left, &im.name_length));
  if (im.name_length > kMaxStoredName) return DM_ERR_NO_OLD_TASK;
  QV_CHECK_VALUE(take_bytes(&p, &left, im.name_length, &im.name));
  QV_CHECK_VALUE(get_u32(&p, &left, &im.url_length));
  if (im.url_length > kMaxStoredUrl) return DM_ERR_NO_OLD_TASK;
  QV_CHECK_VALUE(take_bytes(&p, &left, im.url_length, &im.url));
  QV_CHECK_VALUE(get_u32(&p, &left, &im.referrer_length));
  if (im.referrer_length > kMaxStoredUrl) return DM_ERR_NO_OLD_TASK;
  QV_CHECK_VALUE(take_bytes(&p, &left, im.referrer_length, &im.referrer));
  QV_CHECK_VALUE(get_u32(&p, &left, &im.block_size));
  uint32_t cid_length = 0;
  QV_CHECK_VALUE(get_u32(&p, &left, &cid_length));
  if (cid_length != FILE_INFO_CID_SIZE) return DM_ERR_NO_OLD_TASK;
  QV_CHECK_VALUE(get_u32(&p, &left, &im.cid_valid));
  if (im.cid_valid > 1) return DM_ERR_NO_OLD_TASK;
  if (im.cid_valid == 1) {
    QV_CHECK_VALUE(take_bytes(&p, &left, FILE_INFO_CID_SIZE, &bytes));
    im.cid = reinterpret_cast<const uint8_t *>(bytes);
  }
  QV_CHECK_VALUE(get_u32(&p, &left, &im.range_count));
  if (static_cast<uint64_t>(im.range_count) * 8 > static_cast<uint64_t>(left)) {
    return DM_ERR_NO_OLD_TASK;
  }
  QV_CHECK_VALUE(take_bytes(&p, &left, im.range_count * 8, &im.ranges));
  if (im.version >= 4) {
    QV_CHECK_VALUE(get_u32(&p, &left, &im.bitmap_flag));
    if (im.bitmap_flag > 1) return DM_ERR_NO_OLD_TASK;
    if (im.bitmap_flag == 1) {
      QV_CHECK_VALUE(get_u32(&p, &left, &im.bitmap_length));
      if (im.bitmap_length != (blocks_of(im.file_size) + 7) / 8) return DM_ERR_NO_OLD_TASK;
      QV_CHECK_VALUE(take_bytes(&p, &left, im.bitmap_length, &bytes));
      im.bitmap = reinterpret_cast<const uint8_t *>(bytes);
    }
  }
  if (im.version == 6) {
    QV_CHECK_VALUE(get_u32(&p, &left, &im.write_mode));
    if (im.write_mode > FM_WRITE_MODE_BLOCK) return DM_ERR_NO_OLD_TASK;
  }
  im.rest = p;
  im.rest_length = left;
  return QV_SUCCESS;
}

int32_t file_info_apply_resume_image(FILE_INFO *file, const RESUME_FILE_IMAGE *image) {
  if (file == nullptr || image == nullptr) return QV_ERR_INVALID_ARGUMENT;
  file_info_rescan_blocks(file);
  const RESUME_FILE_IMAGE &im = *image;
  file->_qz_flag = im.qz_flag != 0 ? 1 : 0;
  copy_text(file->_origin_url, sizeof(file->_origin_url), im.url, im.url_length);
  copy_text(file->_referrer, sizeof(file->_referrer), im.referrer, im.referrer_length);
  if (im.file_size != 0 && file_info_set_filesize(file, im.file_size) != QV_SUCCESS) {
    return DM_ERR_NO_OLD_TASK;
  }
  if (im.cid_valid == 1) file_info_set_cid(file, im.cid);
  // Stored units of size u become the current units U wholly inside them.
  const uint64_t unit = get_data_unit_size();
  const uint64_t limit = im.file_size != 0 ? units_of(im.file_size) : UINT32_MAX;
  char *p = const_cast<char *>(im.ranges);
  int32_t left = static_cast<int32_t>(im.range_count * 8);
  for (uint32_t i = 0; i < im.range_count; ++i) {
    uint32_t a = 0, n = 0;
    get_u32(&p, &left, &a);
    get_u32(&p, &left, &n);
    unsigned __int128 first = (static_cast<unsigned __int128>(a) * im.unit_size + unit - 1) / unit;
    unsigned __int128 end =
        (static_cast<unsigned __int128>(static_cast<uint64_t>(a) + n) * im.unit_size) / unit;
    if (end > limit) end = limit;
    if (end <= first) continue;
    RANGE r{static_cast<uint32_t>(first), static_cast<uint32_t>(end - first)};
    range_list_add_range(&file->_written_ranges, &r, nullptr, nullptr);
    range_list_add_range(&file->_receiver._received_ranges, &r, nullptr, nullptr);
  }
  file->_bitmap_loaded = 0;
  file->_saved_bitmap_present = im.bitmap_flag == 1 ? 1 : 0;
  if (im.file_size != 0 && (im.version == 3 || im.bitmap != nullptr)) {
    for (uint32_t b = 0; b < file->_block_count; ++b) {
      RANGE units = file_info_to_range(file, b);
      if (units.num == 0 || range_list_is_include(&file->_written_ranges, &units) == 0) continue;
      if (im.version != 3 && (im.bitmap[b / 8] & (1u << (b % 8))) == 0) continue;
      file->_checked_bitmap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
      range_list_add_range(&file->_checked_ranges, &units, nullptr, nullptr);
    }
    file->_bitmap_loaded = 1;
  }
  file->_write_mode = im.version == 6 ? im.write_mode : FM_WRITE_MODE_RANGE;
  file->_write_mode_loaded = 1;
  file->_report[0] = file_info_get_writed_data_size(file);
  return QV_SUCCESS;
}

int32_t file_info_open_cfg_file(FILE_INFO *file) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (file->_cfg_path[0] == '\0') {
    std::string path = cfg_path_of(file);
    if (path.size() > kMaxCfgPath) return DM_ERR_NAME_TOO_LONG;
    memcpy(file->_cfg_path, path.c_str(), path.size() + 1);
  }
  file->_cfg_open = 1;
  return QV_SUCCESS;
}

int32_t file_info_close_cfg_file(FILE_INFO *file) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // What the resume writer holds for this file is written before the file lets it go.
  writer_forget(file, cfg_path_of(file));
  file->_cfg_open = 0;
  return QV_SUCCESS;
}

namespace {

bool disk_full(int32_t error) {
  return error == ENOSPC || error == EDQUOT || error == QV_ERR_NO_ENOUGH_DISK;
}

// The image of one save of the resume file: 0, or the error of the step that failed. With
// flush_data the data it names is put on the device first; without, the caller flushes the data
// file before the image is committed.
int32_t make_resume_image(FILE_INFO *file, std::vector<char> *out, bool flush_data) {
  if (file->_cfg_open == 0) QV_CHECK_VALUE(file_info_open_cfg_file(file));
  bool block = file->_write_mode == FM_WRITE_MODE_BLOCK;
  uint32_t name_length = static_cast<uint32_t>(strlen(file->_name));
  uint32_t url_length = static_cast<uint32_t>(strlen(file->_origin_url));
  uint32_t ref_length = static_cast<uint32_t>(strlen(file->_referrer));
  uint32_t ranges = range_list_size(&file->_written_ranges);
  uint32_t bitmap_flag = file->_bcid_valid != 0 || file->_saved_bitmap_present != 0 ? 1 : 0;
  uint32_t bitmap_length = bitmap_flag ? (file->_block_count + 7) / 8 : 0;
  uint64_t size = 4 + 4 + 8 + 1 + 4 + name_length + 4 + url_length + 4 + ref_length + 4 + 4 + 4 +
                  (file->_cid_valid ? FILE_INFO_CID_SIZE : 0) + 4 + 8ull * ranges + 4 +
                  (bitmap_flag ? 4 + bitmap_length : 0) +
                  (block ? 4 + fm_cfg_block_index_array_size(file->_tmp_file) : 0);
  if (size > RESUME_FILE_MAX_BYTES) return -1;
  std::vector<char> image(size);
  char *p = image.data();
  int32_t left = static_cast<int32_t>(size);
  auto u32 = [&](uint32_t v) { return qv_set_int32_to_lt(&p, &left, static_cast<int32_t>(v)); };
  auto bytes = [&](const void *data, uint32_t n) {
    if (n == 0) return QV_SUCCESS;
    return qv_set_bytes(&p, &left, static_cast<const char *>(data), static_cast<int32_t>(n));
  };
  int32_t ret = u32(block ? kVersionBlock : kVersionRange);
  if (ret == QV_SUCCESS) ret = u32(get_data_unit_size());
  if (ret == QV_SUCCESS) ret = qv_set_int64_to_lt(&p, &left, file->_file_size);
  if (ret == QV_SUCCESS) ret = qv_set_int8(&p, &left, static_cast<int8_t>(file->_qz_flag));
  if (ret == QV_SUCCESS) ret = u32(name_length);
  if (ret == QV_SUCCESS) ret = bytes(file->_name, name_length);
  if (ret == QV_SUCCESS) ret = u32(url_length);
  if (ret == QV_SUCCESS) ret = bytes(file->_origin_url, url_length);
  if (ret == QV_SUCCESS) ret = u32(ref_length);
  if (ret == QV_SUCCESS) ret = bytes(file->_referrer, ref_length);
  if (ret == QV_SUCCESS) ret = u32(file->_block_size);
  if (ret == QV_SUCCESS) ret = u32(FILE_INFO_CID_SIZE);
  if (ret == QV_SUCCESS) ret = u32(file->_cid_valid ? 1 : 0);
  if (ret == QV_SUCCESS && file->_cid_valid) ret = bytes(file->_cid, FILE_INFO_CID_SIZE);
  if (ret == QV_SUCCESS) ret = u32(ranges);
  for (RANGE_LIST_NODE *n = file->_written_ranges.head; ret == QV_SUCCESS && n != nullptr;
       n = n->next) {
    ret = u32(n->range.index);
    if (ret == QV_SUCCESS) ret = u32(n->range.num);
  }
  if (ret == QV_SUCCESS) ret = u32(bitmap_flag);
  if (ret == QV_SUCCESS && bitmap_flag) {
    ret = u32(bitmap_length);
    if (ret == QV_SUCCESS && bitmap_length != 0) ret = bytes(file->_checked_bitmap, bitmap_length);
  }
  if (ret == QV_SUCCESS && block) {
    ret = u32(file->_write_mode);
    if (ret == QV_SUCCESS) ret = fm_flush_cfg_block_index_array(file->_tmp_file, &p, &left);
  }
  if (ret != QV_SUCCESS) return ret;
  if (left != 0) return -1;
  // The resume file names units as written: their bytes reach the device first.
  if (flush_data) QV_CHECK_VALUE(fm_flush_written_data(file->_tmp_file));
  *out = std::move(image);
  return QV_SUCCESS;
}

// Replaces the resume file at path by the image: 0, or the error of the step that failed.
int32_t commit_resume_image(const char *path, const std::vector<char> &image) {
  QV_ATOMIC_FILE out;
  QV_CHECK_VALUE(qv_atomic_file_open(path, &out));
  int32_t ret = qv_file_set_owner_only(out._fd);
  uint64_t done = 0;
  while (ret == QV_SUCCESS && done < image.size()) {
    uint32_t count = 0;
    // The commit flushes the whole temporary file once, before it takes the resume file's name.
    ret = qv_write_unflushed(out._fd, image.data() + done,
                             static_cast<uint32_t>(image.size() - done), &count);
    if (ret == QV_SUCCESS && count == 0) ret = -1;
    done += count;
  }
  if (ret != QV_SUCCESS) {
    qv_atomic_file_abort(&out);
    return ret;
  }
  return qv_atomic_file_commit(&out);
}

// The resume writer. A save that comes due while a download runs (a second or a few MiB after
// the last one, after a flush of the data file) is written, flushed and renamed on a thread of
// its own: the frame thread, which also receives the data, would otherwise wait on the device
// for every save, and the socket with it. The image is made on the frame thread, after the data
// it names is on the device, so a save written later still claims nothing that is not there; it
// only lags a little more. A streaming cache does not flush its data file as it writes: its
// image names what was written when it was made, and the writer flushes the data file (through
// a descriptor of its own) before it writes the image, so that flush too leaves the frame
// thread. Saves of one path are written in the order they were made, and a newer one replaces
// one that still waits. A save made on the frame thread, a load and a delete of the path first
// drop (or, for a load and a close, wait for) what waits, and wait for the one being written, so
// no older image lands after them.

// A descriptor of the data file that a save flushes before its image is written; closed with
// the save.
class DataFlush {
 public:
  DataFlush() = default;
  explicit DataFlush(int fd) : fd_(fd) {}
  DataFlush(DataFlush &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataFlush &operator=(DataFlush &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  DataFlush(const DataFlush &) = delete;
  DataFlush &operator=(const DataFlush &) = delete;
  ~DataFlush() { reset(); }
  bool wanted() const { return fd_ >= 0; }
  int32_t run() const { return fd_ >= 0 ? qv_flush_data(fd_) : QV_SUCCESS; }

 private:
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

struct SaveJob {
  FILE_INFO *owner;
  uint64_t seq;
  std::string path;
  std::vector<char> image;
  DataFlush flush;  // the data file to flush first, for an image made without that flush
};

struct SaveResult {
  FILE_INFO *owner;
  uint64_t seq;
  int32_t error;
};

// The writer's thread runs while saves wait and ends when the queue is empty, so a process
// without saves to write has no thread of it (a fork then copies no writer). Its state is never
// destroyed: a thread still writing when the process ends may use it.
struct ResumeWriter {
  std::mutex lock;
  std::condition_variable idle;
  std::deque<SaveJob> queue;
  std::string writing;  // the path being written, empty when none
  bool running = false;  // a thread serves the queue
};
ResumeWriter *g_writer = new ResumeWriter;
ResumeWriter *g_writer_before_fork = nullptr;  // the copy a forked child left, kept as it was
// Frame thread only: the number of the last save of each file that has saved in the background.
std::unordered_map<FILE_INFO *, uint64_t> g_last_save;

void record_save_result(FILE_INFO *file, int32_t error, uint32_t now);

int32_t on_background_save(void *arg) {
  SaveResult *result = static_cast<SaveResult *>(arg);
  auto it = g_last_save.find(result->owner);
  // A result counts only for the file's last save; a later one has said more since.
  if (it != g_last_save.end() && it->second == result->seq) {
    uint32_t now = 0;
    qv_time_ms(&now);
    record_save_result(result->owner, result->error, now);
  }
  delete result;
  return QV_SUCCESS;
}

void writer_main() {
  std::unique_lock<std::mutex> guard(g_writer->lock);
  while (!g_writer->queue.empty()) {
    SaveJob job = std::move(g_writer->queue.front());
    g_writer->queue.pop_front();
    g_writer->writing = job.path;
    guard.unlock();
    int32_t error = job.flush.run();
    if (error == QV_SUCCESS) error = commit_resume_image(job.path.c_str(), job.image);
    job.flush = DataFlush();
    guard.lock();
    g_writer->writing.clear();
    g_writer->idle.notify_all();
    // A failure goes to the frame thread, after the wait of writer_settle for this path has
    // ended (the frame thread may be in it). A success changes nothing there: a file saves in
    // the background only while its last save was good.
    if (error != QV_SUCCESS) {
      guard.unlock();
      auto *result = new SaveResult{job.owner, job.seq, error};
      if (post_message_from_other_thread(on_background_save, result) != QV_SUCCESS) delete result;
      guard.lock();
    }
  }
  g_writer->running = false;
}

// A child made by fork has neither the writer's thread nor what it held: the state is not
// changed during the fork, and the child leaves the copy (whose conditions may count the
// parent's waiting threads) for a new state.
void writer_before_fork() {
  g_writer->lock.lock();
}
void writer_after_fork_parent() {
  g_writer->lock.unlock();
}
void writer_after_fork_child() {
  g_writer_before_fork = g_writer;
  g_writer = new ResumeWriter;
}

// Under the lock, with a save just queued: a thread serves the queue. False when none can be
// started (the queue is then empty again).
bool writer_start() {
  static const bool fork_handlers =
      pthread_atfork(writer_before_fork, writer_after_fork_parent, writer_after_fork_child) == 0;
  if (g_writer->running) return true;
  if (fork_handlers) {
    try {
      std::thread(writer_main).detach();
      g_writer->running = true;
      return true;
    } catch (...) {
    }
  }
  g_writer->queue.clear();
  return false;
}

bool writer_holds(const std::string &path) {
  if (g_writer->writing == path) return true;
  for (const SaveJob &job : g_writer->queue) {
    if (job.path == path) return true;
  }
  return false;
}

// Frame thread: the path has no save waiting or being written when this returns. Waiting saves
// are dropped when the caller supersedes them, else written first.
void writer_settle(const std::string &path, bool drop_waiting) {
  if (path.empty()) return;
  std::unique_lock<std::mutex> guard(g_writer->lock);
  if (drop_waiting) {
    for (auto it = g_writer->queue.begin(); it != g_writer->queue.end();) {
      it = it->path == path ? g_writer->queue.erase(it) : it + 1;
    }
  }
  g_writer->idle.wait(guard, [&] { return !writer_holds(path); });
}

void writer_forget(FILE_INFO *file, const std::string &path) {
  if (g_last_save.erase(file) != 0) writer_settle(path, false);
}

bool writer_queue_save(FILE_INFO *file, uint64_t seq, std::vector<char> *image,
                       DataFlush *flush) {
  std::lock_guard<std::mutex> guard(g_writer->lock);
  for (SaveJob &job : g_writer->queue) {
    if (job.path == file->_cfg_path) {
      job.owner = file;
      job.seq = seq;
      job.image = std::move(*image);
      // The waiting save flushed the same file: one flush before the newer image serves both.
      if (flush->wanted()) job.flush = std::move(*flush);
      return true;
    }
  }
  g_writer->queue.push_back(SaveJob{file, seq, file->_cfg_path, *image, std::move(*flush)});
  if (writer_start()) return true;
  return false;  // the image is still the caller's: it flushes and writes it itself
}

}  // namespace

namespace {

void record_save_result(FILE_INFO *file, int32_t error, uint32_t now) {
  const std::string path = cfg_path_of(file);
  if (error == QV_SUCCESS) {
    if (file->_cfg_failing != 0) {
      fprintf(stdout, "resume file: %s saved again after %u ms\n", path.c_str(),
              now - file->_cfg_failed_since);
    }
    file->_cfg_failing = 0;
    file->_cfg_failure_told = 0;
    return;
  }
  // The last good resume file stays in place; the next save writes the whole state again.
  file->_cfg_dirty = 1;
  if (file->_cfg_failing == 0) {
    file->_cfg_failing = 1;
    file->_cfg_failed_since = now;
    fprintf(stdout, "resume file: saving %s failed with %d, made again at the next save\n",
            path.c_str(), error);
  }
  // A path too long for a resume file never gets one: the download goes on as it did without.
  if (error == DM_ERR_NAME_TOO_LONG) return;
  if (file->_cfg_failure_told == 0 && now - file->_cfg_failed_since >= FILE_INFO_SAVE_FAILURE_MS) {
    file->_cfg_failure_told = 1;
    const int32_t result = disk_full(error) ? DM_STATUS_DISK_FULL : DM_STATUS_WRITE_FAILED;
    fprintf(stdout, "resume file: %s unsaved for %u ms (error %d), the task stops with %d\n",
            path.c_str(), now - file->_cfg_failed_since, error, result);
    file_info_notify_file_result(file, result);
  }
}

// A descriptor of its own of the data file, for the resume writer to flush; none when the file is
// not open.
DataFlush data_flush_of(FILE_INFO *file) {
  const int fd = fm_get_file_handle(file->_tmp_file);
  return DataFlush(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
}

// One save; in_background hands the writing to the resume writer when the file allows it (the
// last save good; range mode, or a streaming cache in either mode, whose data file the writer
// then flushes too); at_close hands it over whenever the data file holds unflushed data and the
// last save was good. 1 when written or handed over, 0 otherwise.
int32_t save_resume_file(FILE_INFO *file, bool in_background, bool at_close = false) {
  if (file == nullptr || file->_no_disk_mode != 0 || file->_tmp_file == nullptr) return 0;
  // The closing file takes no new writes; one still queued saves again as it completes, after
  // waiting for this save (or dropping it while it waits), so the saved index array does not lag.
  const bool close_unflushed = at_close && file->_cfg_failing == 0 &&
                               fm_has_unflushed_data(file->_tmp_file) != 0;
  in_background = close_unflushed ||
                  (in_background && file->_cfg_failing == 0 &&
                   (file->_write_mode != FM_WRITE_MODE_BLOCK || file->_unflushed_writes != 0));
  DataFlush flush;
  if (in_background && (file->_unflushed_writes != 0 || close_unflushed)) {
    flush = data_flush_of(file);
    in_background = flush.wanted();
  }
  if (!in_background) writer_settle(cfg_path_of(file), true);
  std::vector<char> image;
  const bool flush_later = flush.wanted();
  int32_t error = make_resume_image(file, &image, !flush_later);
  const uint64_t seq = ++g_last_save[file];
  // A failed save keeps the changes waiting; the next one is due an interval later either way.
  uint32_t now = 0;
  qv_time_ms(&now);
  file->_cfg_saved_at = now;
  if (error == QV_SUCCESS && in_background && writer_queue_save(file, seq, &image, &flush)) {
    file->_cfg_dirty = 0;
    file->_cfg_unsaved_bytes = 0;
    return 1;
  }
  // The writer could not take it: the data it names is flushed here.
  if (error == QV_SUCCESS && flush_later) error = fm_flush_written_data(file->_tmp_file);
  if (error == QV_SUCCESS) error = commit_resume_image(file->_cfg_path, image);
  if (error == QV_SUCCESS) {
    file->_cfg_dirty = 0;
    file->_cfg_unsaved_bytes = 0;
  }
  record_save_result(file, error, now);
  return error == QV_SUCCESS ? 1 : 0;
}

}  // namespace

int32_t file_info_save_to_cfg_file(FILE_INFO *file) {
  return save_resume_file(file, false);
}

int32_t file_info_save_cfg_at_close(FILE_INFO *file) {
  return save_resume_file(file, false, true);
}

void file_info_wait_cfg_saves(FILE_INFO *file) {
  if (file != nullptr) writer_settle(cfg_path_of(file), false);
}

namespace {

bool save_due(const FILE_INFO *file) {
  const uint64_t bytes = file->_unflushed_writes != 0 ? FILE_INFO_STREAMING_SAVE_BYTES
                                                      : file_info_cfg_save_bytes(file);
  if (file->_cfg_unsaved_bytes >= bytes) return true;
  uint32_t now = 0;
  qv_time_ms(&now);
  return now - file->_cfg_saved_at >= FILE_INFO_SAVE_INTERVAL_MS;
}

// Everything received is written: the task is complete on disk and its state is saved now.
bool all_written(FILE_INFO *file) {
  if (file->_file_size == 0) return false;
  RANGE all{0, static_cast<uint32_t>(units_of(file->_file_size))};
  return range_list_is_include(&file->_written_ranges, &all) != 0;
}

}  // namespace

uint64_t file_info_cfg_save_bytes(const FILE_INFO *file) {
  const uint64_t share = file != nullptr ? file->_file_size / 8 : 0;
  return std::min<uint64_t>(std::max<uint64_t>(share, FILE_INFO_SAVE_BYTES),
                            FILE_INFO_SAVE_BYTES_MAX);
}

int32_t file_info_retry_cfg_save(FILE_INFO *file) {
  if (file == nullptr || file->_closing != 0) return 0;
  if (file->_cfg_failing == 0 && (file->_cfg_dirty == 0 || !save_due(file))) return 0;
  // A block-mode write in flight may have taken a slot whose end is not on disk yet; a save then
  // would name it, and a kill would leave an index array that the next start refuses. The write's
  // completion saves instead.
  if (file->_write_mode == FM_WRITE_MODE_BLOCK && fm_write_in_flight(file->_tmp_file) != 0) {
    return 0;
  }
  return save_resume_file(file, true);
}

int32_t file_info_note_cfg_change(FILE_INFO *file, uint64_t written_bytes) {
  if (file == nullptr) return 0;
  file->_cfg_dirty = 1;
  file->_cfg_unsaved_bytes += written_bytes;
  const bool first_write = written_bytes != 0 && file->_cfg_save_next_write != 0;
  if (written_bytes != 0) file->_cfg_save_next_write = 0;
  // Block mode keeps saving after every write: its index array hands out slots in the order
  // blocks are first written, and a resumed task whose saved array lagged the data file was
  // found with blocks in slots that held other data. A streaming cache is the exception: its
  // writes are not flushed one by one (the film is read back from the system's cache while it
  // downloads), and a save after each of them would wait on the device for the data file every
  // time. It saves as range mode does, a second or a few MiB of writes after the last save, at
  // the first write, at completion and at close, each save after the one flush of the data file
  // that puts every unit it names on the device.
  const bool every_write = file->_write_mode == FM_WRITE_MODE_BLOCK && file->_unflushed_writes == 0;
  if (!every_write && !first_write && file->_cfg_failing == 0 && !save_due(file) &&
      !all_written(file)) {
    return 0;
  }
  // One flush finishes many requests in a row (16 MiB of 1 MiB writes): a save that comes due by
  // time or bytes among them is made once, after the last of them, rather than each time a few
  // MiB of them have been counted. The first write after the open and the last one still save
  // at once.
  if (!every_write && !first_write && fm_reporting_flushed_requests(file->_tmp_file) != 0 &&
      !all_written(file)) {
    file->_cfg_save_after_flush = 1;
    return 0;
  }
  // The first write after the open and the last one are saved before the download goes on;
  // a streaming cache's last one goes to the resume writer as its others do, which flushes the
  // data file first: the engine thread does not wait on the device for the film's whole tail
  // while the reader waits for the last units' writes to be reported.
  return save_resume_file(file, !every_write && !first_write &&
                                    (!all_written(file) || file->_unflushed_writes != 0));
}

void file_info_flush_reported(TMP_FILE *, void *owner) {
  auto *file = static_cast<FILE_INFO *>(owner);
  if (file->_cfg_save_after_flush == 0) return;
  file->_cfg_save_after_flush = 0;
  if (file->_closing == 0 && file->_cfg_dirty != 0) save_resume_file(file, !all_written(file));
}

int32_t file_info_load_from_cfg_file(FILE_INFO *file, const char *cfg_path) {
  if (file == nullptr || cfg_path == nullptr || strlen(cfg_path) > kMaxCfgPath) return 0;
  writer_settle(cfg_path, false);
  std::vector<char> bytes;
  if (!read_whole_file(cfg_path, &bytes)) return 0;
  RESUME_FILE_IMAGE image;
  if (resume_file_decode(bytes.data(), static_cast<uint32_t>(bytes.size()), &image) != QV_SUCCESS) {
    return 0;
  }
  if (file_info_apply_resume_image(file, &image) != QV_SUCCESS) return 0;
  memcpy(file->_cfg_path, cfg_path, strlen(cfg_path) + 1);
  file->_cfg_open = 1;
  if (image.version == 6 && file->_write_mode == FM_WRITE_MODE_BLOCK) {
    if (file->_file_size == 0 || file_info_try_create_file(file) != QV_SUCCESS) return 0;
    char *p = const_cast<char *>(image.rest);
    int32_t left = image.rest_length;
    if (fm_load_cfg_block_index_array(file->_tmp_file, &p, &left) != QV_SUCCESS) {
      file_info_delete_cfg_file(file);
      return 0;
    }
    if (file_info_get_writed_data_size(file) >= file->_file_size &&
        fm_block_slots_used(file->_tmp_file) == fm_block_count(file->_tmp_file)) {
      file->_all_written = 1;
    }
  } else if (file->_write_mode != FM_WRITE_MODE_BLOCK && all_written(file)) {
    // A task stopped after its last write but before its success has nothing left to write, and
    // only a write opens the data file. It is opened now: its blocks not checked yet are read
    // back and checked once it is open, and the last check reports the success.
    file_info_try_create_file(file);
  }
  return 1;
}

int32_t file_info_delete_cfg_file(FILE_INFO *file) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  std::string path = cfg_path_of(file);
  writer_settle(path, true);  // a save still waiting would bring the file back
  file_info_close_cfg_file(file);
  if (path.size() > kMaxCfgPath) return DM_ERR_NAME_TOO_LONG;
  return qv_delete_file(path.c_str());
}

int32_t dm_delete_tmp_file(FILE_INFO *file) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  file_info_delete_cfg_file(file);
  return file_info_delete_tmp_file(file);
}

int32_t dm_open_old_file(FILE_INFO *file, const char *cfg_path) {
  if (file == nullptr || cfg_path == nullptr) return DM_ERR_NO_OLD_TASK;
  std::string cfg = cfg_path;
  if (cfg.size() > kMaxCfgPath || cfg.size() <= 4 || cfg.compare(cfg.size() - 4, 4, ".cfg") != 0) {
    return DM_ERR_NO_OLD_TASK;
  }
  std::string data = cfg.substr(0, cfg.size() - 4);
  size_t slash = data.rfind('/');
  std::string dir = slash == std::string::npos ? "./" : data.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? data : data.substr(slash + 1);
  if (qv_is_file_name_valid(name.c_str()) == 0 || name.size() >= FILE_INFO_NAME_SIZE ||
      dir.size() >= FILE_INFO_NAME_SIZE) {
    return DM_ERR_NO_OLD_TASK;
  }
  writer_settle(cfg, false);  // a save being written has a temporary file of its own
  remove_stale_saves(dir, name + ".cfg");
  if (qv_file_exist(cfg.c_str()) == 0) {
    qv_delete_file(data.c_str());
    return DM_ERR_NO_OLD_TASK;
  }
  if (qv_file_exist(data.c_str()) == 0) {
    // A resume file without its data file describes nothing that can be continued.
    qv_delete_file(cfg.c_str());
    return DM_ERR_NO_OLD_TASK;
  }
  memcpy(file->_path, dir.c_str(), dir.size() + 1);
  memcpy(file->_name, name.c_str(), name.size() + 1);
  if (file_info_load_from_cfg_file(file, cfg.c_str()) == 0) {
    qv_delete_file(cfg.c_str());
    if (file->_tmp_file != nullptr) {
      // The data file's open may be in flight: it is deleted once its record has closed.
      TMP_FILE *tmp = file->_tmp_file;
      file->_tmp_file = nullptr;
      if (fm_close(tmp, delete_after_close, new std::string(data)) == QV_SUCCESS) {
        return DM_ERR_NO_OLD_TASK;
      }
    }
    qv_delete_file(data.c_str());
    return DM_ERR_NO_OLD_TASK;
  }
  return QV_SUCCESS;
}
