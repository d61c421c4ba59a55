#include "vzm/download_manager/task_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>

#include "common/crc16.h"
#include "interface/qv_file.h"
#include "interface/qv_time.h"
#include "vzm/wz_common/wz_store_file.h"

namespace {

constexpr uint32_t kHeaderAreaOrder = 80;
constexpr uint32_t kRecordHead = 8;  // in-use mark, CRC, length
constexpr uint32_t kHeadEnd = kRecordHead + DT_TASK_HEAD_SIZE;

struct Store {
  char path[1024] = {};
  int32_t fd = -1;
  uint32_t last_access = 0;
  uint32_t append_pos = DT_STORE_RECORD_AREA;
  uint32_t free_count = 0;
  int32_t compaction_wanted = 0;
  int32_t compaction_running = 0;
  uint32_t backup_counter = 0;
  uint32_t scan_running[DT_STORE_RUNNING_IDS] = {};
  bool scan_running_read = false;
  std::string scan_fault;  // why the last load scan stopped at a damaged record
  uint32_t scan_tail = 0;  // where the scan met an interrupted append (0: none)
  // What a load scan met beside the tasks: the ids of free records, and the offsets of records
  // whose CRC does not match their bytes (loaded as they are).
  std::unordered_set<uint32_t> scan_freed;
  std::vector<uint32_t> scan_stale;
  bool backup_refusal_told = false;
  DT_STORE_OWNER owner = {};
  // Read-ahead of the load scan: a window of the file, valid while a load runs.
  bool scan_buffered = false;
  uint64_t scan_size = 0;  // the file's size, read once per load
  std::string window;
  uint64_t window_at = 0;
};
Store g;

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void stamp() {
  qv_time_ms(&g.last_access);
}

// Every writer, the check and the part readers stop a compaction in progress first.
void stop_compaction() {
  g.compaction_running = 0;
}

int32_t open_store() {
  stamp();
  if (g.fd >= 0) return QV_SUCCESS;
  if (g.path[0] == 0) return -1;
  int32_t fd = -1;
  if (qv_open_ex(g.path, QV_OPEN_CREATE, &fd) != QV_SUCCESS) return -1;
  g.fd = fd;
  return QV_SUCCESS;
}

void close_store() {
  if (g.fd >= 0) qv_close_ex(g.fd);
  g.fd = -1;
  stamp();
}

uint64_t store_size() {
  uint64_t size = 0;
  if (g.fd >= 0) qv_filesize(g.fd, &size);
  return size;
}

int32_t read_exact(void *buffer, uint32_t length, uint64_t offset) {
  uint32_t count = 0;
  if (wz_pread_some(g.fd, buffer, length, offset, &count) != QV_SUCCESS || count != length) {
    return DT_ERR_READ;
  }
  return QV_SUCCESS;
}

// Reads for the load scan: through a 1 MiB read-ahead window while a load runs (the scan moves
// forward through the file; the only writes it makes are to records it has passed or at its end).
int32_t scan_read(void *buffer, uint32_t length, uint64_t offset, uint32_t *count) {
  if (!g.scan_buffered) return wz_pread_some(g.fd, buffer, length, offset, count);
  if (offset < g.window_at || offset + length > g.window_at + g.window.size()) {
    g.window.resize(std::max<uint32_t>(1u << 20, length));
    uint32_t got = 0;
    int32_t ret =
        wz_pread_some(g.fd, g.window.data(), static_cast<uint32_t>(g.window.size()), offset, &got);
    g.window.resize(got);
    g.window_at = offset;
    if (ret != QV_SUCCESS) {
      g.window.clear();
      return ret;
    }
  }
  uint64_t end = std::min<uint64_t>(offset + length, g.window_at + g.window.size());
  *count = end > offset ? static_cast<uint32_t>(end - offset) : 0;
  memcpy(buffer, g.window.data() + (offset - g.window_at), *count);
  return QV_SUCCESS;
}

uint16_t crc_of(const void *data, uint32_t length) {
  return qv_inv_crc16(qv_add_crc16(QV_CRC16_INIT, data, static_cast<int32_t>(length)));
}

// The lengths of the six parts in stored order (absent parts 0).
void part_lengths(const task_info *head, uint32_t lens[6]) {
  lens[0] = head->_path_len;
  lens[1] = head->_name_len;
  if (dt_head_type(head) == DT_TASK_TYPE_BT) {
    lens[2] = head->_ref_url_len;
    lens[3] = head->_user_data_len;
    lens[4] = 2u * head->_url_len;
    lens[5] = DT_BT_SUB_FILE_SIZE * head->_url_len;
  } else {
    lens[2] = head->_url_len;
    lens[3] = head->_ref_url_len;
    lens[4] = head->_user_data_len;
    lens[5] = (head->_flags & DT_FLAG_QCID) ? DT_QCID_SIZE : 0;
  }
}

uint64_t parts_total(const task_info *head) {
  uint32_t lens[6];
  part_lengths(head, lens);
  uint64_t sum = 0;
  for (uint32_t len : lens) sum += len;
  return sum;
}

// The limits of an append, in the order the store checks them.
int32_t check_limits(const task_info *head) {
  if (dt_head_type(head) != DT_TASK_TYPE_BT) {
    if (head->_url_len > DT_STORE_MAX_URL_LEN) return DT_ERR_URL;
    if (head->_ref_url_len > DT_STORE_MAX_URL_LEN) return DT_ERR_URL;
    if (head->_user_data_len > DT_STORE_MAX_USER_DATA_LEN) return DT_ERR_USER_DATA;
  }
  if (DT_TASK_HEAD_SIZE + parts_total(head) > DT_STORE_MAX_RECORD_LEN) return DT_ERR_RECORD_DAMAGED;
  return QV_SUCCESS;
}

// A record header that no walk can step over: a bad in-use mark or a length out of range.
bool header_damaged(uint16_t mark, uint32_t length) {
  return mark > 1 || length < DT_TASK_HEAD_SIZE || length > DT_STORE_MAX_RECORD_LEN;
}

// Whether the head of a record (its first 80 bytes) gives part lengths that add up to the
// record's length L: a record whose lengths disagree cannot be read part by part.
bool lengths_agree(const uint8_t *record, uint32_t length) {
  task_info head;
  dt_decode_task_head(record + kRecordHead, &head);
  return DT_TASK_HEAD_SIZE + parts_total(&head) == length;
}

// Whether the CRC of a whole record (in-use mark, CRC, L, head and parts) matches its bytes.
// A record whose head was rewritten in place by a writer that leaves the CRC as it was appended
// fails this and is still a sound record; in a store of this program, whose rewrites carry the
// CRC along, a mismatch means damaged bytes.
bool crc_matches(const uint8_t *record, uint32_t length) {
  return crc_of(record + kRecordHead, length) == get16(record + 2);
}

// Why a whole record cannot be copied as a sound one: its part lengths or its CRC disagree
// with its bytes. Null when it is sound.
const char *record_fault(const uint8_t *record, uint32_t length) {
  if (!lengths_agree(record, length)) return "its part lengths";
  if (!crc_matches(record, length)) return "its CRC";
  return nullptr;
}

// The part of an id that the list's counter issues (list and streaming ids share it); 0 for
// the id that no counter issues.
uint32_t issued_part(uint32_t id) {
  uint32_t low = id & 0x3FFFFFFFu;
  return low != 0x3FFFFFFFu ? low : 0;
}

// Reads a file through a 1 MiB window, for walks that move forward through it.
class FileReader {
 public:
  FileReader() = default;
  FileReader(const FileReader &) = delete;
  ~FileReader() {
    if (fd_ >= 0) qv_close_ex(fd_);
  }
  bool open(const char *path) {
    if (qv_file_exist(path) == 0 || qv_open_ex(path, QV_OPEN_RDONLY, &fd_) != QV_SUCCESS) {
      fd_ = -1;
      return false;
    }
    qv_filesize(fd_, &size_);
    return true;
  }
  uint64_t size() const { return size_; }
  // Up to length bytes at offset; answers how many arrived.
  uint32_t read(uint64_t offset, uint32_t length, uint8_t *out) {
    if (offset < at_ || offset + length > at_ + window_.size()) {
      window_.resize(std::max<uint32_t>(1u << 20, length));
      uint32_t got = 0;
      wz_pread_some(fd_, window_.data(), static_cast<uint32_t>(window_.size()), offset, &got);
      window_.resize(got);
      at_ = offset;
    }
    uint64_t end = std::min<uint64_t>(offset + length, at_ + window_.size());
    uint32_t count = end > offset ? static_cast<uint32_t>(end - offset) : 0;
    memcpy(out, window_.data() + (offset - at_), count);
    return count;
  }

 private:
  int32_t fd_ = -1;
  uint64_t size_ = 0;
  std::string window_;
  uint64_t at_ = 0;
};

// What a walk of a store's records finds (as far as their headers can be stepped over): the
// in-use records that are whole and whose lengths agree with their heads (id to offset, the
// later of two), the ids of free records, and the highest issued id that the counter or a
// record whose CRC matches its bytes names (a record whose bytes are damaged may name any id).
struct StoreRecords {
  std::map<uint32_t, uint32_t> in_use;
  std::unordered_set<uint32_t> freed;
  uint32_t highest_id = 0;
};

// A store image in memory, read as a FileReader reads a file.
struct ImageReader {
  const std::string &image;
  uint64_t size() const { return image.size(); }
  uint32_t read(uint64_t offset, uint32_t length, uint8_t *out) const {
    if (offset >= image.size()) return 0;
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(length, image.size() - offset));
    memcpy(out, image.data() + offset, count);
    return count;
  }
};

// with_ids: also find the highest id, which reads every record whole.
template <typename Reader>
StoreRecords walk_records(Reader *file, bool with_ids) {
  StoreRecords out;
  std::string record;
  uint8_t head[kHeadEnd];
  if (file->read(8, 4, head) == 4 && get32(head) <= 0x3FFFFFFFu) out.highest_id = get32(head);
  uint64_t at = DT_STORE_RECORD_AREA;
  const uint64_t size = file->size();
  while (at + kRecordHead <= size) {
    file->read(at, kHeadEnd, head);
    uint16_t mark = get16(head);
    uint32_t length = get32(head + 4);
    if (header_damaged(mark, length) || at + kRecordHead + length > size) break;
    const uint32_t id = get32(head + kRecordHead);
    const bool agree = lengths_agree(head, length);
    if (mark == 0) {
      out.freed.insert(id);
    } else if (agree) {
      out.in_use[id] = static_cast<uint32_t>(at);
    }
    if (with_ids && agree) {
      record.resize(kRecordHead + length);
      uint8_t *p = reinterpret_cast<uint8_t *>(record.data());
      if (file->read(at, kRecordHead + length, p) == kRecordHead + length &&
          crc_matches(p, length)) {
        out.highest_id = std::max(out.highest_id, issued_part(id));
      }
    }
    at += kRecordHead + length;
  }
  return out;
}

// How many tasks that the backup holds a store lacks, and the first of them. `held` answers
// whether the store holds an id in use or as a free record (a delete: the free record stays
// until a compaction, which refreshes the backup before it drops free records).
uint32_t tasks_unexplained(const StoreRecords &backup, const std::function<bool(uint32_t)> &held,
                           uint32_t *first) {
  uint32_t count = 0;
  for (const auto &[id, offset] : backup.in_use) {
    if (held(id)) continue;
    if (count++ == 0) *first = id;
  }
  return count;
}

struct Backup {
  FileReader file;
  StoreRecords records;
  // The whole record of id when the backup holds one that passes every check (lengths and CRC).
  bool sound_record(uint32_t id, std::string *record) {
    auto it = records.in_use.find(id);
    if (it == records.in_use.end()) return false;
    uint8_t head[kRecordHead];
    if (file.read(it->second, kRecordHead, head) != kRecordHead) return false;
    uint32_t length = get32(head + 4);
    record->assign(kRecordHead + length, '\0');
    uint8_t *p = reinterpret_cast<uint8_t *>(record->data());
    if (file.read(it->second, kRecordHead + length, p) != kRecordHead + length) return false;
    return get16(p) == 1 && record_fault(p, length) == nullptr;
  }
};

// A record that reaches past the end of the file is an interrupted append (the last write, cut
// short by a crash) when its head, as far as it was written, agrees with its length; otherwise
// its length is damaged. `got` bytes of the record are in the file.
bool interrupted_append(const uint8_t *record, uint64_t got, uint32_t length) {
  if (got < kHeadEnd) return true;
  task_info head;
  dt_decode_task_head(record + kRecordHead, &head);
  return DT_TASK_HEAD_SIZE + parts_total(&head) == length;
}

std::string text_of(const char *format, unsigned long long a, unsigned long long b = 0,
                    const char *c = "") {
  char buffer[256];
  snprintf(buffer, sizeof buffer, format, a, b, c);
  return buffer;
}

// Why a whole store image cannot be loaded as it is: "" when it is sound (header areas whole and
// of version 1, every record sound, every id of the order list stored in use).
std::string image_fault(const std::string &file) {
  if (file.size() < DT_STORE_RECORD_AREA) {
    return text_of("its header areas are cut short (%llu of 262220 bytes)", file.size());
  }
  const uint8_t *p = reinterpret_cast<const uint8_t *>(file.data());
  if (get16(p + 2) != DT_STORE_VERSION) return text_of("version %llu", get16(p + 2));
  uint32_t order = get32(p + 76);
  if (order > DT_STORE_MAX_ORDER) return text_of("an order count of %llu", order);
  std::unordered_set<uint32_t> ids;
  uint64_t at = DT_STORE_RECORD_AREA;
  while (at + kRecordHead <= file.size()) {
    uint16_t mark = get16(p + at);
    uint32_t length = get32(p + at + 4);
    if (header_damaged(mark, length)) return text_of("a damaged record header at %llu", at);
    if (at + kRecordHead + length > file.size()) {
      if (interrupted_append(p + at, file.size() - at, length)) break;
      return text_of("the record at %llu reaches past the end", at);
    }
    if (mark == 1) {
      if (const char *why = record_fault(p + at, length)) {
        return text_of("the record of task %llu at %llu fails %s", get32(p + at + kRecordHead), at,
                       why);
      }
      ids.insert(get32(p + at + kRecordHead));
    }
    at += kRecordHead + length;
  }
  for (uint32_t i = 0; i < order; ++i) {
    uint32_t id = get32(p + kHeaderAreaOrder + 4 * i);
    if (ids.count(id) == 0) {
      return text_of("the order list names task %llu, which is not stored", id);
    }
  }
  return "";
}

std::string bytes_of(const char *p, uint32_t len) {
  return p != nullptr && len > 0 ? std::string(p, len) : std::string(len, '\0');
}

// The six parts of a task whose parts are in memory.
void parts_from_memory(const task *t, std::string parts[6]) {
  const task_info *head = t->_head;
  uint32_t lens[6];
  part_lengths(head, lens);
  if (dt_head_type(head) == DT_TASK_TYPE_BT) {
    const bt_task *bt = reinterpret_cast<const bt_task *>(head);
    parts[0] = bytes_of(bt->_path, lens[0]);
    parts[1] = bytes_of(bt->_name, lens[1]);
    parts[2] = bytes_of(bt->_seed_file, lens[2]);
    parts[3] = bytes_of(bt->_user_data, lens[3]);
    parts[4].assign(lens[4], '\0');
    parts[5].assign(lens[5], '\0');
    for (uint32_t i = 0; i < head->_url_len; ++i) {
      uint16_t index = bt->_need_dl_file_index != nullptr ? bt->_need_dl_file_index[i] : 0;
      put16(reinterpret_cast<uint8_t *>(&parts[4][2 * i]), index);
      if (bt->_sub_files != nullptr) {
        dt_encode_bt_sub_file(&bt->_sub_files[i],
                              reinterpret_cast<uint8_t *>(&parts[5][DT_BT_SUB_FILE_SIZE * i]));
      }
    }
  } else {
    const p2sp_task *p = reinterpret_cast<const p2sp_task *>(head);
    parts[0] = bytes_of(p->_path, lens[0]);
    parts[1] = bytes_of(p->_name, lens[1]);
    parts[2] = bytes_of(p->_url, lens[2]);
    parts[3] = bytes_of(p->_ref_url, lens[3]);
    parts[4] = bytes_of(p->_user_data, lens[4]);
    parts[5] = lens[5] ? std::string(reinterpret_cast<const char *>(p->_qcid), lens[5]) : "";
  }
}

// Reads the task's whole record (checked: in use, the task's id, lengths matching the head).
int32_t read_record(const task *t, std::string *record) {
  if (t->_store_offset < DT_STORE_RECORD_AREA) return DT_ERR_RECORD;
  uint8_t head[kRecordHead];
  QV_CHECK_VALUE(read_exact(head, sizeof head, t->_store_offset));
  uint32_t length = get32(head + 4);
  if (length < DT_TASK_HEAD_SIZE || length > DT_STORE_MAX_RECORD_LEN) return DT_ERR_RECORD_DAMAGED;
  record->assign(kRecordHead + length, '\0');
  QV_CHECK_VALUE(read_exact(record->data(), kRecordHead + length, t->_store_offset));
  const uint8_t *p = reinterpret_cast<const uint8_t *>(record->data());
  if (get16(p) != 1 || get32(p + kRecordHead) != t->_head->_id) return DT_ERR_RECORD;
  if (DT_TASK_HEAD_SIZE + parts_total(t->_head) != length) return DT_ERR_RECORD_DAMAGED;
  return QV_SUCCESS;
}

// The six parts of a task: from memory for a full head, else from its record.
int32_t collect_parts(const task *t, std::string parts[6]) {
  if (t->_head->_flags & DT_FLAG_FULL) {
    parts_from_memory(t, parts);
    return QV_SUCCESS;
  }
  std::string record;
  QV_CHECK_VALUE(read_record(t, &record));
  uint32_t lens[6];
  part_lengths(t->_head, lens);
  uint32_t at = kHeadEnd;
  for (int i = 0; i < 6; ++i) {
    parts[i] = record.substr(at, lens[i]);
    at += lens[i];
  }
  return QV_SUCCESS;
}

// The record image: in-use 1, CRC, L, head (flag 0x40 never stored), parts.
std::string encode_record(const task_info *head, const std::string parts[6]) {
  task_info stored = *head;
  stored._flags = static_cast<uint8_t>(stored._flags & ~DT_FLAG_FULL);
  std::string body(DT_TASK_HEAD_SIZE, '\0');
  dt_encode_task_head(&stored, reinterpret_cast<uint8_t *>(body.data()));
  for (int i = 0; i < 6; ++i) body += parts[i];
  std::string record(kRecordHead, '\0');
  uint8_t *p = reinterpret_cast<uint8_t *>(record.data());
  put16(p, 1);
  put16(p + 2, crc_of(body.data(), static_cast<uint32_t>(body.size())));
  put32(p + 4, static_cast<uint32_t>(body.size()));
  return record + body;
}

// Appends a whole record of task t in one write; on a failed write the file is cut back so that
// no partial record is left behind the last one. While the append position lies at the start of
// the record area, the list must hold no task but t itself: else the end of the store is unknown.
int32_t append_record(const task *t, const std::string &record, uint32_t *offset) {
  uint32_t count = g.owner.task_count != nullptr ? g.owner.task_count(g.owner.user) : 0;
  if (count > 0 && g.owner.find_task != nullptr &&
      g.owner.find_task(t->_head->_id, g.owner.user) == t) {
    --count;
  }
  if (g.append_pos == DT_STORE_RECORD_AREA && count > 0) return DT_ERR_STORE_CHECK;
  int32_t ret =
      wz_pwrite_all(g.fd, record.data(), static_cast<uint32_t>(record.size()), g.append_pos);
  if (ret != QV_SUCCESS) {
    if (store_size() > g.append_pos) wz_cut_file(g.fd, g.path, g.append_pos);
    return ret;
  }
  *offset = g.append_pos;
  g.append_pos += static_cast<uint32_t>(record.size());
  return QV_SUCCESS;
}

// Checks that the record at offset is the in-use record of id and reads its first 80 bytes.
int32_t check_own_record(uint32_t offset, uint32_t id, uint8_t out[kHeadEnd]) {
  if (offset < DT_STORE_RECORD_AREA) return DT_ERR_RECORD;
  QV_CHECK_VALUE(read_exact(out, kHeadEnd, offset));
  if (get16(out) != 1 || get32(out + kRecordHead) != id) return DT_ERR_RECORD;
  return QV_SUCCESS;
}

int32_t free_record_at(uint32_t offset) {
  uint8_t zero[2] = {0, 0};
  return wz_pwrite_all(g.fd, zero, 2, offset);
}

int32_t new_empty_store() {
  WZ_REPLACE_FILE file;
  QV_CHECK_VALUE(wz_replace_begin(g.path, ".tmp", &file));
  std::string image(DT_STORE_NEW_SIZE, '\0');
  put16(reinterpret_cast<uint8_t *>(&image[2]), DT_STORE_VERSION);
  int32_t ret = wz_pwrite_all(file._fd, image.data(), static_cast<uint32_t>(image.size()), 0);
  if (ret != QV_SUCCESS) {
    wz_replace_abort(&file);
    return ret;
  }
  return wz_replace_commit(&file);
}

// Why the store's header areas cannot be used: "" when the file holds them whole (262,220 bytes
// at least) with version 1. The store must exist.
std::string header_fault() {
  if (open_store() != QV_SUCCESS) return "it cannot be opened";
  uint64_t size = store_size();
  if (size < DT_STORE_RECORD_AREA) {
    return text_of("its header areas are cut short (%llu of 262220 bytes)", size);
  }
  uint8_t header[4];
  if (read_exact(header, sizeof header, 0) != QV_SUCCESS) return "its header cannot be read";
  if (get16(header + 2) != DT_STORE_VERSION) return text_of("version %llu", get16(header + 2));
  return "";
}

// Keeps the store as it is under ".old" (copied through a temporary file, so the store itself
// stays in place until something sound replaces it).
int32_t keep_as_old() {
  close_store();
  return wz_keep_as_old(g.path);
}

// The highest id that the store or its backup names, by its counter or by a record that a walk
// can step to (in use or free) and whose CRC matches: a list loaded after damage starts its
// counter there, so that no id is issued twice.
uint32_t highest_id_seen() {
  char bak[1024];
  wz_store_companion_path(g.path, ".bak", bak, sizeof bak);
  uint32_t best = 0;
  for (const char *path : {static_cast<const char *>(g.path), static_cast<const char *>(bak)}) {
    FileReader file;
    if (file.open(path)) best = std::max(best, walk_records(&file, true).highest_id);
  }
  return best;
}

// Raises the id counter of the file at path to `counter` (one synced write) when it is lower.
void raise_counter(const char *path, uint32_t counter) {
  int32_t fd = -1;
  if (counter == 0 || qv_open_ex(path, 0, &fd) != QV_SUCCESS) return;
  uint8_t bytes[4];
  uint32_t got = 0;
  wz_pread_some(fd, bytes, 4, 8, &got);
  if (got == 4 && get32(bytes) < counter) {
    put32(bytes, counter);
    wz_pwrite_all(fd, bytes, 4, 8);
  }
  qv_close_ex(fd);
}

// Renames ".bak" over the store; true when it took the store's place. Ids that the damaged store
// issued after the backup are not issued again: its counter goes into the backup first.
bool put_backup_in_place(uint32_t counter) {
  close_store();
  char bak[1024];
  wz_store_companion_path(g.path, ".bak", bak, sizeof bak);
  if (!qv_file_exist(bak)) return false;
  raise_counter(bak, counter);
  g.compaction_running = 1;
  int32_t ret = wz_rename_over(bak, g.path);
  g.compaction_running = 0;
  g.append_pos = DT_STORE_RECORD_AREA;
  return ret == QV_SUCCESS;
}

// Makes sure a store with sound header areas exists: one whose header is short or of another
// version is kept as ".old" and replaced by ".bak" when that has sound header areas, else by a
// new empty store.
int32_t create_impl() {
  g.append_pos = DT_STORE_RECORD_AREA;
  if (qv_file_exist(g.path) == 0) return new_empty_store();
  std::string why = header_fault();
  if (why.empty()) return QV_SUCCESS;
  uint32_t counter = highest_id_seen();
  QV_CHECK_VALUE(keep_as_old());
  if (put_backup_in_place(counter) && header_fault().empty()) {
    fprintf(stdout, "task store: %s was damaged (%s); kept as .old, its backup put in place\n",
            g.path, why.c_str());
    return QV_SUCCESS;
  }
  close_store();
  fprintf(stdout, "task store: %s was damaged (%s); kept as .old, a new empty store put in place\n",
          g.path, why.c_str());
  return new_empty_store();
}

int32_t read_part(task *t, int index, void *out, uint32_t length) {
  stop_compaction();
  if (open_store() != QV_SUCCESS) return -1;
  if (t->_store_offset < DT_STORE_RECORD_AREA) return DT_ERR_RECORD;
  uint32_t lens[6];
  part_lengths(t->_head, lens);
  uint64_t at = t->_store_offset + kHeadEnd;
  for (int i = 0; i < index; ++i) at += lens[i];
  return read_exact(out, length, at);
}

const char *read_text_part(task *t, int index, char *buffer, uint32_t size) {
  uint32_t lens[6];
  part_lengths(t->_head, lens);
  if (lens[index] >= size) return nullptr;
  memset(buffer, 0, size);
  if (read_part(t, index, buffer, lens[index]) != QV_SUCCESS) return nullptr;
  return buffer;
}

int32_t read_user_data(task *t, char *buffer, uint32_t *length) {
  if (length == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (!(t->_head->_flags & DT_FLAG_USER_DATA)) return DT_ERR_USER_DATA;
  uint32_t need = t->_head->_user_data_len;
  if (buffer == nullptr || *length < need) {
    *length = need;
    return DT_ERR_BUFFER_TOO_SMALL;
  }
  int index = dt_head_type(t->_head) == DT_TASK_TYPE_BT ? 3 : 4;
  QV_CHECK_VALUE(read_part(t, index, buffer, need));
  *length = need;
  return QV_SUCCESS;
}

// Moves a record: the new record (one part replaced, the head's length and flags updated) is
// appended whole, then the old one freed; a crash in between leaves two records of one id, of
// which the load keeps the later.
int32_t move_record(task *t, int index, const std::string &value,
                    void (*apply)(task_info *, uint32_t), uint32_t length) {
  stop_compaction();
  if (open_store() != QV_SUCCESS) return -1;
  if (t->_store_offset == 0) {
    apply(t->_head, length);
    return QV_SUCCESS;
  }
  std::string parts[6];
  QV_CHECK_VALUE(collect_parts(t, parts));
  parts[index] = value;
  task_info head = *t->_head;
  apply(&head, length);
  QV_CHECK_VALUE(check_limits(&head));
  std::string record = encode_record(&head, parts);
  uint32_t old_offset = t->_store_offset;
  uint32_t new_offset = 0;
  QV_CHECK_VALUE(append_record(t, record, &new_offset));
  t->_store_offset = new_offset;
  apply(t->_head, length);
  return free_record_at(old_offset);
}

// A head read from the store, corrected by the auto-start setting: *changes gets the state
// change flag when its state changed, *waiting 1 when it comes back waiting.
void correct_loaded_head(int32_t auto_start, task_info *out_head, uint32_t *out_changes,
                         int32_t *out_waiting) {
  task_info &head = *out_head;
  head._flags = static_cast<uint8_t>(head._flags & ~DT_FLAG_FULL);
  uint32_t changes = 0;
  int32_t waiting = 0;
  uint32_t state = dt_head_state(&head);
  bool streaming = head._id > 0x80000000u;
  if ((state == DT_TASK_STATE_WAITING || state == DT_TASK_STATE_RUNNING) && auto_start &&
      !streaming) {
    if (state == DT_TASK_STATE_RUNNING) {
      dt_head_set_state(&head, DT_TASK_STATE_WAITING);
      changes |= DT_CHANGE_STATE;
    }
    waiting = 1;
  } else {
    if (state == DT_TASK_STATE_WAITING || state == DT_TASK_STATE_RUNNING) {
      dt_head_set_state(&head, DT_TASK_STATE_PAUSED);
      changes |= DT_CHANGE_STATE;
    } else if (state == DT_TASK_STATE_PAUSED && auto_start) {
      if (!g.scan_running_read) {
        const uint32_t *ids = dt_get_running_tasks_from_file();
        if (ids != nullptr) memcpy(g.scan_running, ids, sizeof g.scan_running);
        g.scan_running_read = true;
      }
      for (uint32_t id : g.scan_running) {
        if (id != 0 && id == head._id) {
          dt_head_set_state(&head, DT_TASK_STATE_WAITING);
          changes |= DT_CHANGE_STATE;
          waiting = 1;
          break;
        }
      }
    }
    if (dt_head_state(&head) == DT_TASK_STATE_PAUSED && head._file_size != 0 &&
        head._downloaded_size == head._file_size) {
      dt_head_set_state(&head, DT_TASK_STATE_FINISHED);
      changes |= DT_CHANGE_STATE;
    }
  }
  *out_changes = changes;
  *out_waiting = waiting;
}

}  // namespace

int32_t dt_task_store_init(const char *system_folder, const DT_STORE_OWNER *owner) {
  close_store();
  g = Store();
  if (owner != nullptr) g.owner = *owner;
  if (system_folder == nullptr || system_folder[0] == 0) return QV_ERR_INVALID_ARGUMENT;
  snprintf(g.path, sizeof g.path, "%s/%s", system_folder, DT_STORE_FILE_NAME);
  return QV_SUCCESS;
}

void dt_task_store_uninit(void) {
  close_store();
  g = Store();
}

int32_t dt_create_task_file(void) {
  return create_impl();
}

int32_t dt_close_task_file(int32_t force) {
  if (force) {
    stop_compaction();
  } else {
    uint32_t now = 0;
    qv_time_ms(&now);
    if (now - g.last_access < DT_STORE_IDLE_CLOSE_MS) return QV_SUCCESS;
  }
  int32_t ret = g.fd >= 0 ? qv_close_ex(g.fd) : QV_SUCCESS;
  g.fd = -1;
  stamp();
  return ret == 0x0FFFFFFF ? -1 : ret;
}

const char *dt_get_task_store_file_path(void) {
  return g.path;
}

int32_t dt_get_total_task_num_from_file(uint32_t *value) {
  if (value == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *value = 0;
  QV_CHECK_VALUE(open_store());
  uint8_t bytes[4];
  uint32_t count = 0;
  wz_pread_some(g.fd, bytes, 4, 8, &count);
  if (count == 4) *value = get32(bytes);
  return QV_SUCCESS;
}

int32_t dt_save_total_task_num_to_file(uint32_t value) {
  stop_compaction();
  QV_CHECK_VALUE(open_store());
  uint8_t bytes[4];
  QV_CHECK_VALUE(read_exact(bytes, 4, 8));
  put32(bytes, value);
  return wz_pwrite_all(g.fd, bytes, 4, 8);
}

const uint32_t *dt_get_running_tasks_from_file(void) {
  static uint32_t ids[DT_STORE_RUNNING_IDS];
  if (open_store() != QV_SUCCESS) return nullptr;
  uint8_t bytes[4 * DT_STORE_RUNNING_IDS];
  if (read_exact(bytes, sizeof bytes, 12) != QV_SUCCESS) return nullptr;
  for (uint32_t i = 0; i < DT_STORE_RUNNING_IDS; ++i) ids[i] = get32(bytes + 4 * i);
  return ids;
}

int32_t dt_save_running_tasks_to_file(const uint32_t ids[DT_STORE_RUNNING_IDS]) {
  stop_compaction();
  if (dt_get_running_tasks_from_file() == nullptr) return DT_ERR_READ;
  uint8_t bytes[4 * DT_STORE_RUNNING_IDS];
  for (uint32_t i = 0; i < DT_STORE_RUNNING_IDS; ++i) put32(bytes + 4 * i, ids[i]);
  QV_CHECK_VALUE(wz_pwrite_all(g.fd, bytes, sizeof bytes, 12));
  g.scan_running_read = false;
  return QV_SUCCESS;
}

uint32_t dt_get_order_list_size_from_file(void) {
  if (open_store() != QV_SUCCESS) return 0;
  uint8_t bytes[4];
  if (read_exact(bytes, 4, 76) != QV_SUCCESS) return 0;
  return get32(bytes);
}

int32_t dt_get_order_list_from_file(uint32_t *ids, uint32_t byte_count) {
  if (ids == nullptr && byte_count > 0) return QV_ERR_INVALID_ARGUMENT;
  if (byte_count > 4u * DT_STORE_MAX_ORDER) return DT_ERR_ORDER_TOO_LONG;
  QV_CHECK_VALUE(open_store());
  std::string bytes(byte_count, '\0');
  QV_CHECK_VALUE(read_exact(bytes.data(), byte_count, kHeaderAreaOrder));
  for (uint32_t i = 0; i < byte_count / 4; ++i) {
    ids[i] = get32(reinterpret_cast<const uint8_t *>(bytes.data()) + 4 * i);
  }
  return QV_SUCCESS;
}

int32_t dt_save_order_list_to_file(uint32_t count, const uint32_t *ids) {
  if (count > DT_STORE_MAX_ORDER) return DT_ERR_ORDER_TOO_LONG;
  stop_compaction();
  QV_CHECK_VALUE(open_store());
  // The count and the ids go out in one write, so a crash leaves the old list or the new one.
  std::string bytes(4 + (ids != nullptr ? 4u * count : 0u), '\0');
  uint8_t *p = reinterpret_cast<uint8_t *>(bytes.data());
  put32(p, count);
  if (ids != nullptr) {
    for (uint32_t i = 0; i < count; ++i) put32(p + 4 + 4 * i, ids[i]);
  }
  return wz_pwrite_all(g.fd, bytes.data(), static_cast<uint32_t>(bytes.size()), 76);
}

int32_t dt_get_task_crc_value(task *t, uint16_t *crc, uint32_t *length) {
  if (t == nullptr || t->_head == nullptr) return QV_ERR_INVALID_ARGUMENT;
  QV_CHECK_VALUE(check_limits(t->_head));
  if (!(t->_head->_flags & DT_FLAG_FULL)) QV_CHECK_VALUE(open_store());
  std::string parts[6];
  QV_CHECK_VALUE(collect_parts(t, parts));
  std::string record = encode_record(t->_head, parts);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(record.data());
  if (crc != nullptr) *crc = get16(p + 2);
  if (length != nullptr) *length = get32(p + 4);
  return QV_SUCCESS;
}

int32_t dt_add_task_to_file(task *t) {
  if (t == nullptr || t->_head == nullptr) return QV_ERR_INVALID_ARGUMENT;
  stop_compaction();
  QV_CHECK_VALUE(open_store());
  QV_CHECK_VALUE(check_limits(t->_head));
  if (t->_store_offset != 0) {
    t->_change_flags = 0;
    return QV_SUCCESS;
  }
  std::string parts[6];
  QV_CHECK_VALUE(collect_parts(t, parts));
  std::string record = encode_record(t->_head, parts);
  uint32_t offset = 0;
  QV_CHECK_VALUE(append_record(t, record, &offset));
  t->_store_offset = offset;
  t->_change_flags = 0;
  return QV_SUCCESS;
}

int32_t dt_save_task_to_file(task *t) {
  if (t == nullptr || t->_head == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (t->_change_flags == 0) return QV_SUCCESS;
  stop_compaction();
  QV_CHECK_VALUE(open_store());
  uint8_t old[kHeadEnd];
  if (t->_store_offset < DT_STORE_RECORD_AREA) return DT_ERR_RECORD;
  QV_CHECK_VALUE(check_own_record(t->_store_offset, t->_head->_id, old));
  uint32_t length = get32(old + 4);
  if (length < DT_TASK_HEAD_SIZE || length > DT_STORE_MAX_RECORD_LEN) return DT_ERR_RECORD_DAMAGED;
  task_info stored = *t->_head;
  stored._flags = static_cast<uint8_t>(stored._flags & ~DT_FLAG_FULL);
  uint8_t image[kHeadEnd];
  memcpy(image, old, kRecordHead);
  dt_encode_task_head(&stored, image + kRecordHead);
  // The CRC of equal-length messages is linear: the new CRC is the old one plus the CRC (from 0,
  // not complemented) of the changed bits followed by the unchanged parts as zeros. It goes out
  // in the same write as the head it covers.
  uint8_t delta[DT_TASK_HEAD_SIZE];
  for (uint32_t i = 0; i < DT_TASK_HEAD_SIZE; ++i)
    delta[i] = old[kRecordHead + i] ^ image[kRecordHead + i];
  static const uint8_t zeros[DT_STORE_MAX_RECORD_LEN] = {};
  uint16_t change = qv_add_crc16(0, delta, DT_TASK_HEAD_SIZE);
  change = qv_add_crc16(change, zeros, static_cast<int32_t>(length - DT_TASK_HEAD_SIZE));
  put16(image + 2, static_cast<uint16_t>(get16(old + 2) ^ change));
  QV_CHECK_VALUE(wz_pwrite_all(g.fd, image + 2, kHeadEnd - 2, t->_store_offset + 2));
  t->_change_flags = 0;
  return QV_SUCCESS;
}

int32_t dt_disable_task_in_file(task *t) {
  if (t == nullptr || t->_head == nullptr) return QV_ERR_INVALID_ARGUMENT;
  stop_compaction();
  QV_CHECK_VALUE(open_store());
  uint8_t old[kHeadEnd];
  QV_CHECK_VALUE(check_own_record(t->_store_offset, t->_head->_id, old));
  return free_record_at(t->_store_offset);
}

int32_t dt_check_task_file(uint32_t expected) {
  stop_compaction();
  QV_CHECK_VALUE(open_store());
  uint64_t size = store_size();
  uint64_t offset = DT_STORE_RECORD_AREA;
  uint32_t count = 0;
  while (size > 0 && offset < size - 1) {
    uint8_t head[kHeadEnd];
    uint32_t got = 0;
    wz_pread_some(g.fd, head, kHeadEnd, offset, &got);
    if (got < kRecordHead) return DT_ERR_READ;
    uint16_t mark = get16(head);
    uint32_t length = get32(head + 4);
    if (length > DT_STORE_MAX_RECORD_LEN) return DT_ERR_RECORD_DAMAGED;
    if (mark == 0) {
      offset += kRecordHead + length;
      continue;
    }
    if (mark != 1) return DT_ERR_RECORD_DAMAGED;
    if (got < kHeadEnd) return DT_ERR_READ;
    uint32_t id = get32(head + kRecordHead);
    task *t = g.owner.find_task != nullptr ? g.owner.find_task(id, g.owner.user) : nullptr;
    if (t == nullptr) return DT_ERR_NOT_IN_LIST;
    if (t->_store_offset != offset) return DT_ERR_RECORD;
    ++count;
    offset += kRecordHead + length;
  }
  return count == expected ? QV_SUCCESS : DT_ERR_RECORD;
}

int32_t dt_get_task_from_file(int32_t auto_start, task_info *out, uint32_t *offset,
                              uint32_t *change_flags, int32_t *told_waiting) {
  QV_CHECK_VALUE(open_store());
  uint64_t size = g.scan_buffered ? g.scan_size : store_size();
  for (;;) {
    uint8_t header[kHeadEnd];
    uint32_t got = 0;
    scan_read(header, kHeadEnd, g.append_pos, &got);
    if (got < kRecordHead) break;
    uint16_t mark = get16(header);
    uint32_t length = get32(header + 4);
    if (header_damaged(mark, length)) {
      g.scan_fault = text_of("a damaged record header at %llu", g.append_pos);
      return DT_ERR_RECORD_DAMAGED;
    }
    if (g.append_pos + static_cast<uint64_t>(kRecordHead) + length > size) {
      if (!interrupted_append(header, size - g.append_pos, length)) {
        g.scan_fault = text_of("the record at %llu reaches past the end", g.append_pos);
        return DT_ERR_RECORD_DAMAGED;
      }
      // An interrupted append: not loaded; the loader cuts it off once the load has succeeded.
      g.scan_tail = g.append_pos;
      break;
    }
    if (mark == 0) {
      ++g.free_count;
      if (got >= kRecordHead + 4) g.scan_freed.insert(get32(header + kRecordHead));
      g.append_pos += kRecordHead + length;
      continue;
    }
    std::string record(kRecordHead + length, '\0');
    uint32_t whole = 0;
    QV_CHECK_VALUE(scan_read(record.data(), kRecordHead + length, g.append_pos, &whole));
    if (whole != kRecordHead + length) {
      g.scan_fault = text_of("a short read at %llu", g.append_pos);
      return DT_ERR_READ;
    }
    const uint8_t *p = reinterpret_cast<const uint8_t *>(record.data());
    task_info head;
    dt_decode_task_head(p + kRecordHead, &head);
    if (!lengths_agree(p, length)) {
      g.scan_fault =
          text_of("the record of task %llu at %llu fails its part lengths", head._id, g.append_pos);
      return DT_ERR_RECORD_DAMAGED;
    }
    // A CRC that alone disagrees does not keep the record from loading; the loader looks at it
    // once the load has succeeded.
    if (!crc_matches(p, length)) g.scan_stale.push_back(g.append_pos);
    uint32_t changes = 0;
    int32_t waiting = 0;
    correct_loaded_head(auto_start, &head, &changes, &waiting);
    if (out != nullptr) *out = head;
    if (offset != nullptr) *offset = g.append_pos;
    if (change_flags != nullptr) *change_flags = changes;
    if (told_waiting != nullptr) *told_waiting = waiting;
    g.append_pos += kRecordHead + length;
    return 1;
  }
  if (g.free_count >= DT_STORE_COMPACT_FREE_RECORDS) g.compaction_wanted = 1;
  g.free_count = 0;
  return 0;
}

const char *dt_get_task_file_path_from_file(task *t) {
  static char buffer[512];
  return t != nullptr ? read_text_part(t, 0, buffer, sizeof buffer) : nullptr;
}

const char *dt_get_task_file_name_from_file(task *t) {
  static char buffer[512];
  return t != nullptr ? read_text_part(t, 1, buffer, sizeof buffer) : nullptr;
}

const char *dt_get_task_url_from_file(task *t) {
  static char buffer[1024];
  if (t == nullptr || dt_head_type(t->_head) == DT_TASK_TYPE_BT) return nullptr;
  return read_text_part(t, 2, buffer, sizeof buffer);
}

const char *dt_get_task_ref_url_from_file(task *t) {
  static char buffer[1024];
  if (t == nullptr || dt_head_type(t->_head) == DT_TASK_TYPE_BT) return nullptr;
  if (!(t->_head->_flags & DT_FLAG_REF_URL)) return nullptr;
  return read_text_part(t, 3, buffer, sizeof buffer);
}

const uint8_t *dt_get_task_qcid_from_file(task *t) {
  static uint8_t qcid[DT_QCID_SIZE];
  if (t == nullptr || dt_head_type(t->_head) == DT_TASK_TYPE_BT) return nullptr;
  if (!(t->_head->_flags & DT_FLAG_QCID)) return nullptr;
  return read_part(t, 5, qcid, DT_QCID_SIZE) == QV_SUCCESS ? qcid : nullptr;
}

const char *dt_get_task_seed_file_from_file(task *t) {
  static char buffer[1024];
  if (t == nullptr || dt_head_type(t->_head) != DT_TASK_TYPE_BT) return nullptr;
  return read_text_part(t, 2, buffer, sizeof buffer);
}

int32_t dt_get_p2sp_task_user_data_from_file(task *t, char *buffer, uint32_t *length) {
  if (t == nullptr || dt_head_type(t->_head) == DT_TASK_TYPE_BT) return QV_ERR_INVALID_ARGUMENT;
  return read_user_data(t, buffer, length);
}

int32_t dt_get_bt_task_user_data_from_file(task *t, char *buffer, uint32_t *length) {
  if (t == nullptr || dt_head_type(t->_head) != DT_TASK_TYPE_BT) return QV_ERR_INVALID_ARGUMENT;
  return read_user_data(t, buffer, length);
}

uint16_t *dt_get_task_bt_need_dl_file_index_array(task *t) {
  if (t == nullptr || dt_head_type(t->_head) != DT_TASK_TYPE_BT || t->_head->_url_len == 0) {
    return nullptr;
  }
  uint32_t count = t->_head->_url_len;
  std::string bytes(2u * count, '\0');
  if (read_part(t, 4, bytes.data(), 2u * count) != QV_SUCCESS) return nullptr;
  uint16_t *array = new uint16_t[count];
  for (uint32_t i = 0; i < count; ++i) {
    array[i] = get16(reinterpret_cast<const uint8_t *>(bytes.data()) + 2 * i);
  }
  return array;
}

void dt_release_task_bt_need_dl_file_index_array(uint16_t *array) {
  delete[] array;
}

const bt_sub_file *dt_get_task_bt_sub_file_from_file(task *t, uint32_t position) {
  static bt_sub_file file;
  file = bt_sub_file{};
  file._index = 0xFFFF;
  if (t == nullptr || dt_head_type(t->_head) != DT_TASK_TYPE_BT || position >= t->_head->_url_len) {
    return nullptr;
  }
  uint32_t lens[6];
  part_lengths(t->_head, lens);
  stop_compaction();
  if (open_store() != QV_SUCCESS || t->_store_offset < DT_STORE_RECORD_AREA) return nullptr;
  uint64_t at = t->_store_offset + kHeadEnd;
  for (int i = 0; i < 5; ++i) at += lens[i];
  uint8_t bytes[DT_BT_SUB_FILE_SIZE];
  if (read_exact(bytes, sizeof bytes, at + DT_BT_SUB_FILE_SIZE * position) != QV_SUCCESS) {
    return nullptr;
  }
  dt_decode_bt_sub_file(bytes, &file);
  return &file;
}

int32_t dt_set_task_bt_sub_file_to_file(task *t, uint32_t position, const bt_sub_file *file) {
  if (t == nullptr || file == nullptr || dt_head_type(t->_head) != DT_TASK_TYPE_BT ||
      position >= t->_head->_url_len) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  stop_compaction();
  QV_CHECK_VALUE(open_store());
  std::string record;
  QV_CHECK_VALUE(read_record(t, &record));
  uint32_t lens[6];
  part_lengths(t->_head, lens);
  uint32_t at = kHeadEnd;
  for (int i = 0; i < 5; ++i) at += lens[i];
  at += DT_BT_SUB_FILE_SIZE * position;
  uint8_t *p = reinterpret_cast<uint8_t *>(record.data());
  dt_encode_bt_sub_file(file, p + at);
  // The record's CRC goes out in the same write as the per-file record it covers.
  put16(p + 2, crc_of(p + kRecordHead, static_cast<uint32_t>(record.size()) - kRecordHead));
  return wz_pwrite_all(g.fd, p + 2, at + DT_BT_SUB_FILE_SIZE - 2, t->_store_offset + 2);
}

int32_t dt_save_p2sp_task_name_to_file(task *t, const char *name, uint32_t length) {
  if (t == nullptr || (name == nullptr && length > 0) || length > 255) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  return move_record(
      t, 1, std::string(name != nullptr ? name : "", length),
      [](task_info *h, uint32_t len) {
        h->_name_len = static_cast<uint8_t>(len);
        h->_flags |= DT_FLAG_NAME_FIXED;
      },
      length);
}

int32_t dt_save_bt_task_name_to_file(task *t, const char *name, uint32_t length) {
  return dt_save_p2sp_task_name_to_file(t, name, length);
}

int32_t dt_save_p2sp_task_path_to_file(task *t, const char *path, uint32_t length) {
  if (t == nullptr || (path == nullptr && length > 0) || length > 255) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  return move_record(
      t, 0, std::string(path != nullptr ? path : "", length),
      [](task_info *h, uint32_t len) { h->_path_len = static_cast<uint8_t>(len); }, length);
}

int32_t dt_save_p2sp_task_url_to_file(task *t, const char *url, uint32_t length) {
  if (t == nullptr || (url == nullptr && length > 0)) return QV_ERR_INVALID_ARGUMENT;
  if (dt_head_type(t->_head) != DT_TASK_TYPE_LAN) return DT_ERR_NOT_LAN;
  if (length > DT_STORE_MAX_URL_LEN) return DT_ERR_URL;
  return move_record(
      t, 2, std::string(url != nullptr ? url : "", length),
      [](task_info *h, uint32_t len) { h->_url_len = static_cast<uint16_t>(len); }, length);
}

int32_t dt_save_p2sp_task_qcid_to_file(task *t, const uint8_t qcid[DT_QCID_SIZE]) {
  if (t == nullptr || qcid == nullptr || dt_head_type(t->_head) == DT_TASK_TYPE_BT) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  return move_record(
      t, 5, std::string(reinterpret_cast<const char *>(qcid), DT_QCID_SIZE),
      [](task_info *h, uint32_t) { h->_flags |= DT_FLAG_QCID; }, DT_QCID_SIZE);
}

int32_t dt_save_p2sp_task_user_data_to_file(task *t, const char *data, uint32_t length) {
  if (t == nullptr || (data == nullptr && length > 0)) return QV_ERR_INVALID_ARGUMENT;
  int index = dt_head_type(t->_head) == DT_TASK_TYPE_BT ? 3 : 4;
  return move_record(
      t, index, std::string(data != nullptr ? data : "", length),
      [](task_info *h, uint32_t len) {
        h->_user_data_len = len;
        h->_flags |= DT_FLAG_USER_DATA;
      },
      length);
}

int32_t dt_save_bt_task_user_data_to_file(task *t, const char *data, uint32_t length) {
  if (t == nullptr || dt_head_type(t->_head) != DT_TASK_TYPE_BT) return QV_ERR_INVALID_ARGUMENT;
  return dt_save_p2sp_task_user_data_to_file(t, data, length);
}

namespace {

// Reads the whole store into memory.
int32_t read_whole_store(std::string *image) {
  QV_CHECK_VALUE(open_store());
  uint64_t size = store_size();
  image->assign(size, '\0');
  uint64_t at = 0;
  while (at < size) {
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size - at, 1u << 20));
    QV_CHECK_VALUE(read_exact(image->data() + at, want, at));
    at += want;
  }
  return QV_SUCCESS;
}

// Replaces an existing ".bak" with the first `size` bytes of the open file fd, through a
// temporary file renamed over it. Without a ".bak" nothing is written.
int32_t refresh_backup_from(int32_t fd, uint64_t size) {
  char bak[1024];
  wz_store_companion_path(g.path, ".bak", bak, sizeof bak);
  if (qv_file_exist(bak) == 0) return QV_SUCCESS;
  WZ_REPLACE_FILE copy;
  QV_CHECK_VALUE(wz_replace_begin(bak, ".tmp", &copy));
  std::string chunk(1u << 20, '\0');
  for (uint64_t at = 0; at < size;) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size - at, chunk.size()));
    uint32_t got = 0;
    int32_t ret = wz_pread_some(fd, chunk.data(), want, at, &got);
    if (ret == QV_SUCCESS && got != want) ret = DT_ERR_READ;
    if (ret == QV_SUCCESS) ret = wz_pwrite_all(copy._fd, chunk.data(), want, at);
    if (ret != QV_SUCCESS) {
      wz_replace_abort(&copy);
      return ret;
    }
    at += want;
  }
  return wz_replace_commit(&copy);
}

// Writes the store anew through ".tmp", renamed over it once complete: its header areas and its
// in-use records, back to back from 262220. A compaction (salvage false) copies every in-use
// record unchanged and fails on a damaged record header. A salvage of a damaged store keeps what
// can be loaded: records failing their checks are left out (counted in *damaged), the walk ends
// at a damaged record header, an order count above 65,535 becomes 0 and order ids whose record
// was left out are dropped (counted in *dropped).
int32_t rewrite_store(bool salvage, uint32_t *damaged, uint32_t *dropped) {
  g.compaction_running = 1;
  WZ_REPLACE_FILE out;
  int32_t ret = wz_replace_begin(g.path, ".tmp", &out);
  if (ret != QV_SUCCESS) {
    g.compaction_running = 0;
    return ret;
  }
  auto fail = [&](int32_t code) {
    wz_replace_abort(&out);
    g.compaction_running = 0;
    return code;
  };
  stamp();
  if (g.fd < 0 && open_store() != QV_SUCCESS) return fail(-1);
  // Header areas: the first 80 bytes and the meaningful part of the order list.
  std::string header(DT_STORE_RECORD_AREA, '\0');
  if (read_exact(header.data(), kHeaderAreaOrder, 0) != QV_SUCCESS) return fail(DT_ERR_READ);
  uint8_t *order_at = reinterpret_cast<uint8_t *>(header.data()) + 76;
  uint32_t order = get32(order_at);
  if (order > DT_STORE_MAX_ORDER) {
    if (!salvage) return fail(DT_ERR_ORDER_TOO_LONG);
    order = 0;
    put32(order_at, 0);
  }
  if (order > 0 &&
      read_exact(&header[kHeaderAreaOrder], 4 * order, kHeaderAreaOrder) != QV_SUCCESS) {
    return fail(DT_ERR_READ);
  }
  std::string buffer = header;
  uint64_t written = 0;
  auto flush = [&]() -> int32_t {
    if (buffer.empty()) return QV_SUCCESS;
    int32_t r =
        wz_pwrite_all(out._fd, buffer.data(), static_cast<uint32_t>(buffer.size()), written);
    written += buffer.size();
    buffer.clear();
    return r;
  };
  std::unordered_set<uint32_t> kept;
  uint64_t offset = DT_STORE_RECORD_AREA;
  uint64_t size = store_size();
  for (;;) {
    if (!g.compaction_running) return fail(-1);
    uint8_t head[kRecordHead];
    uint32_t got = 0;
    wz_pread_some(g.fd, head, kRecordHead, offset, &got);
    if (got == 0 || (got < kRecordHead && offset + got == size)) break;
    if (got < kRecordHead) return fail(DT_ERR_READ);
    uint16_t mark = get16(head);
    uint32_t length = get32(head + 4);
    if (salvage ? header_damaged(mark, length) : mark > 1 || length > DT_STORE_MAX_RECORD_LEN) {
      if (salvage) break;
      return fail(DT_ERR_RECORD_DAMAGED);
    }
    if (offset + kRecordHead + length > size) break;  // an unfinished append is left behind
    if (mark == 1) {
      std::string record(kRecordHead + length, '\0');
      if (read_exact(record.data(), kRecordHead + length, offset) != QV_SUCCESS) {
        return fail(DT_ERR_READ);
      }
      const uint8_t *p = reinterpret_cast<const uint8_t *>(record.data());
      if (salvage && !lengths_agree(p, length)) {
        ++*damaged;
        offset += kRecordHead + length;
        continue;
      }
      kept.insert(get32(p + kRecordHead));
      buffer += record;
      if (buffer.size() >= (1u << 20) && flush() != QV_SUCCESS) return fail(DT_ERR_WRITE);
    }
    offset += kRecordHead + length;
  }
  if (written + buffer.size() == DT_STORE_RECORD_AREA) buffer.push_back('\0');
  if (flush() != QV_SUCCESS) return fail(DT_ERR_WRITE);
  if (salvage) {
    // The order list keeps the ids whose records were kept, in their order.
    std::string list(4, '\0');
    for (uint32_t i = 0; i < order; ++i) {
      const uint8_t *id = reinterpret_cast<const uint8_t *>(header.data()) + 80 + 4 * i;
      if (kept.count(get32(id)) == 0) {
        ++*dropped;
      } else {
        list.append(reinterpret_cast<const char *>(id), 4);
      }
    }
    put32(reinterpret_cast<uint8_t *>(list.data()), static_cast<uint32_t>(list.size() / 4 - 1));
    if (wz_pwrite_all(out._fd, list.data(), static_cast<uint32_t>(list.size()), 76) != QV_SUCCESS) {
      return fail(DT_ERR_WRITE);
    }
  }
  // The compacted store lacks the free records that explain the deletes since the backup was
  // taken: the backup becomes a copy of it first, so that it never holds a task the store lacks.
  if (!salvage && refresh_backup_from(out._fd, written) != QV_SUCCESS) return fail(DT_ERR_WRITE);
  close_store();
  ret = wz_replace_commit(&out);
  g.compaction_running = 0;
  if (ret != QV_SUCCESS) return ret;
  g.append_pos = DT_STORE_RECORD_AREA;
  return QV_SUCCESS;
}

// Records whose CRC alone disagrees with their bytes load as they are. Where the backup holds
// a copy of the task that passes every check, that copy is appended and the record freed (a
// crash in between leaves two records of the id, of which the later, the copy, wins); else the
// record's CRC is written anew, so that the store passes the backup's check. *from_backup
// counts the copies taken.
int32_t settle_stale_crcs(int32_t auto_start, DT_LOAD_RESULT *result,
                          const std::map<uint32_t, size_t> &by_id, Backup *bak, uint32_t *settled,
                          uint32_t *from_backup) {
  for (uint32_t offset : g.scan_stale) {
    uint8_t head[kRecordHead + 4];
    QV_CHECK_VALUE(read_exact(head, sizeof head, offset));
    const uint32_t id = get32(head + kRecordHead);
    auto it = by_id.find(id);
    if (it == by_id.end() || result->tasks[it->second].offset != offset) continue;  // freed
    DT_LOADED_TASK &loaded = result->tasks[it->second];
    ++*settled;
    std::string copy;
    if (bak != nullptr && bak->sound_record(id, &copy)) {
      QV_CHECK_VALUE(
          wz_pwrite_all(g.fd, copy.data(), static_cast<uint32_t>(copy.size()), g.append_pos));
      const uint32_t at = g.append_pos;
      g.append_pos += static_cast<uint32_t>(copy.size());
      QV_CHECK_VALUE(free_record_at(offset));
      task_info copy_head;
      dt_decode_task_head(reinterpret_cast<const uint8_t *>(copy.data()) + kRecordHead, &copy_head);
      correct_loaded_head(auto_start, &copy_head, &loaded.change_flags, &loaded.told_waiting);
      loaded.head = copy_head;
      loaded.offset = at;
      ++*from_backup;
      continue;
    }
    std::string record;
    const uint32_t length = get32(head + 4);
    record.assign(kRecordHead + length, '\0');
    QV_CHECK_VALUE(read_exact(record.data(), kRecordHead + length, offset));
    uint8_t crc[2];
    put16(crc, crc_of(record.data() + kRecordHead, length));
    QV_CHECK_VALUE(wz_pwrite_all(g.fd, crc, 2, offset + 2));
  }
  return QV_SUCCESS;
}

// One load of the store as it is, every record and then the order list, that fails on the first
// damage (*why says what and where) and then has written nothing. With a backup to compare,
// a store that lacks tasks the backup holds, with no free record of their ids to explain it
// (a cut inside or at the end of its records), fails too. Once it has succeeded, the earlier
// records of ids stored twice are freed, an interrupted append at the end is cut off and records
// whose CRC alone disagrees are settled.
int32_t load_pass(int32_t auto_start, DT_LOAD_RESULT *result, std::string *why, Backup *bak) {
  *result = DT_LOAD_RESULT();
  close_store();
  g.append_pos = DT_STORE_RECORD_AREA;
  g.free_count = 0;
  g.scan_running_read = false;
  g.scan_fault.clear();
  g.scan_tail = 0;
  g.scan_freed.clear();
  g.scan_stale.clear();
  int32_t ret = QV_SUCCESS;
  std::map<uint32_t, size_t> by_id;
  std::vector<uint32_t> earlier_records;
  if (open_store() != QV_SUCCESS) {
    *why = "it cannot be opened";
    return -1;
  }
  g.scan_size = store_size();
  g.scan_buffered = true;
  g.window.clear();
  g.window_at = 0;
  for (;;) {
    DT_LOADED_TASK loaded;
    int32_t r = dt_get_task_from_file(auto_start, &loaded.head, &loaded.offset,
                                      &loaded.change_flags, &loaded.told_waiting);
    if (r == 0) break;
    if (r != 1) {
      ret = r;
      *why = g.scan_fault.empty() ? text_of("a read failed (%llu)", r) : g.scan_fault;
      break;
    }
    auto it = by_id.find(loaded.head._id);
    if (it != by_id.end()) {
      // Two in-use records of one id (an interrupted move): the later wins.
      DT_LOADED_TASK &earlier = result->tasks[it->second];
      earlier_records.push_back(earlier.offset);
      earlier = loaded;
      ++result->freed_duplicates;
      continue;
    }
    by_id[loaded.head._id] = result->tasks.size();
    result->tasks.push_back(loaded);
  }
  g.scan_buffered = false;
  g.window.clear();
  if (ret == QV_SUCCESS) ret = dt_get_total_task_num_from_file(&result->counter);
  if (ret == QV_SUCCESS) {
    const uint32_t *running = dt_get_running_tasks_from_file();
    if (running == nullptr) {
      ret = DT_ERR_READ;
      *why = "its running ids cannot be read";
    } else {
      memcpy(result->running, running, sizeof result->running);
    }
  }
  if (ret == QV_SUCCESS) {
    uint8_t bytes[4];
    ret = read_exact(bytes, 4, 76);
    uint32_t count = ret == QV_SUCCESS ? get32(bytes) : 0;
    // A damaged count is refused before anything is sized by it.
    if (count > DT_STORE_MAX_ORDER) {
      ret = DT_ERR_ORDER_TOO_LONG;
      *why = text_of("an order count of %llu", count);
      count = 0;
    }
    std::vector<uint32_t> ids(count);
    if (ret == QV_SUCCESS && count > 0) ret = dt_get_order_list_from_file(ids.data(), 4 * count);
    if (ret != QV_SUCCESS && why->empty()) *why = "its order list cannot be read";
    for (uint32_t id : ids) {
      if (ret != QV_SUCCESS) break;
      if (by_id.count(id) == 0) {
        ret = DT_ERR_NOT_IN_LIST;
        *why = text_of("the order list names task %llu, which is not stored", id);
        break;
      }
      result->order.push_back(id);
    }
  }
  if (ret == QV_SUCCESS && bak != nullptr) {
    // An interrupted append loses at most the record it appended: a new task, or a new copy of
    // a task whose old record is still in use. Tasks of the backup that are gone are damage.
    uint32_t first = 0;
    const uint32_t lacking = tasks_unexplained(
        bak->records,
        [&](uint32_t id) { return by_id.count(id) != 0 || g.scan_freed.count(id) != 0; }, &first);
    if (lacking != 0) {
      ret = DT_ERR_RECORD_DAMAGED;
      *why = text_of("it lacks %llu of the tasks that its backup holds, task %llu the first",
                     lacking, first);
      if (g.scan_tail != 0) {
        *why += text_of(", and is cut inside its records at %llu", g.scan_tail + 0ull);
      }
    }
  }
  if (ret != QV_SUCCESS) {
    close_store();
    *result = DT_LOAD_RESULT();
    return ret;
  }
  for (uint32_t offset : earlier_records) {
    fprintf(stdout, "task store: a task stored twice, its earlier record at %u freed\n", offset);
    if ((ret = free_record_at(offset)) != QV_SUCCESS) break;
  }
  if (ret == QV_SUCCESS && g.scan_tail != 0) {
    fprintf(stdout, "task store: cut an unfinished record at %u\n", g.scan_tail);
    ret = wz_cut_file(g.fd, g.path, g.scan_tail);
  }
  if (ret == QV_SUCCESS && !g.scan_stale.empty()) {
    uint32_t settled = 0, from_backup = 0;
    ret = settle_stale_crcs(auto_start, result, by_id, bak, &settled, &from_backup);
    if (ret == QV_SUCCESS && settled != 0) {
      fprintf(stdout,
              "task store: %u records whose CRC did not match their bytes loaded, %u of them "
              "from the backup's sound copies, the others as they are with their CRC written "
              "anew\n",
              settled, from_backup);
    }
  }
  close_store();
  if (ret != QV_SUCCESS) {
    *why = "it cannot be written";
    *result = DT_LOAD_RESULT();
  }
  return ret;
}

}  // namespace

int32_t dt_backup_file(void) {
  if (g.compaction_running) return QV_SUCCESS;
  if (g.backup_counter < 10) {
    ++g.backup_counter;
    return QV_SUCCESS;
  }
  g.backup_counter = 0;
  // The copy is checked whole before it replaces the backup: a store that could not be loaded as
  // it is never becomes the backup it would be restored from.
  std::string image;
  int32_t ret = read_whole_store(&image);
  close_store();
  if (ret != QV_SUCCESS) return ret;
  std::string why = image_fault(image);
  char bak[1024];
  wz_store_companion_path(g.path, ".bak", bak, sizeof bak);
  if (why.empty()) {
    // A store that lacks tasks of the backup, with no free record of their ids to explain it,
    // has lost them: the backup keeps them.
    FileReader old;
    if (old.open(bak)) {
      ImageReader reader{image};
      const StoreRecords now = walk_records(&reader, false);
      uint32_t first = 0;
      const uint32_t lacking = tasks_unexplained(
          walk_records(&old, false),
          [&](uint32_t id) { return now.in_use.count(id) != 0 || now.freed.count(id) != 0; },
          &first);
      if (lacking != 0) {
        why = text_of("it lacks %llu of the tasks that its backup holds, task %llu the first",
                      lacking, first);
      }
    }
  }
  if (!why.empty()) {
    if (!g.backup_refusal_told) {
      fprintf(stdout, "task store: %s is damaged (%s); its backup is kept as it is\n", g.path,
              why.c_str());
    }
    g.backup_refusal_told = true;
    return DT_ERR_STORE_CHECK;
  }
  g.compaction_running = 1;
  WZ_REPLACE_FILE out;
  ret = wz_replace_begin(bak, ".tmp", &out);
  if (ret == QV_SUCCESS) {
    ret = wz_pwrite_all(out._fd, image.data(), static_cast<uint32_t>(image.size()), 0);
    if (ret == QV_SUCCESS) {
      ret = wz_replace_commit(&out);
    } else {
      wz_replace_abort(&out);
    }
  }
  g.compaction_running = 0;
  return ret;
}

int32_t dt_recover_file(void) {
  if (g.compaction_running) return 0;
  const bool exists = qv_file_exist(g.path) != 0;
  uint32_t counter = exists ? highest_id_seen() : 0;
  if (exists && keep_as_old() != QV_SUCCESS) return 0;
  if (put_backup_in_place(counter)) return 1;
  close_store();
  new_empty_store();
  return 0;
}

int32_t dt_is_task_file_need_clear_up(void) {
  uint32_t now = 0;
  qv_time_ms(&now);
  return g.fd < 0 && now - g.last_access > DT_STORE_COMPACT_IDLE_MS && g.compaction_wanted &&
                 !g.compaction_running
             ? 1
             : 0;
}

int32_t dt_clear_task_file_impl(void) {
  QV_CHECK_VALUE(rewrite_store(false, nullptr, nullptr));
  g.compaction_wanted = 0;
  return QV_SUCCESS;
}

void dt_stop_clear_task_file(void) {
  stop_compaction();
}

int32_t dt_load_task_file(int32_t auto_start, DT_LOAD_RESULT *result) {
  if (result == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *result = DT_LOAD_RESULT();
  close_store();
  std::string why;
  if (qv_file_exist(g.path) == 0) {
    QV_CHECK_VALUE(new_empty_store());
    return load_pass(auto_start, result, &why, nullptr);
  }
  why = header_fault();
  const bool header_sound = why.empty();
  if (header_sound) {
    char bak_path[1024];
    wz_store_companion_path(g.path, ".bak", bak_path, sizeof bak_path);
    Backup bak;
    const bool have_bak = bak.file.open(bak_path);
    if (have_bak) bak.records = walk_records(&bak.file, false);
    if (load_pass(auto_start, result, &why, have_bak ? &bak : nullptr) == QV_SUCCESS) {
      return QV_SUCCESS;
    }
  }
  uint32_t counter = highest_id_seen();

  // The store is damaged: it is kept as ".old" before anything takes its place, and the list
  // is loaded from its backup, else from what of it can be loaded, else from a new empty store.
  QV_CHECK_VALUE(keep_as_old());
  bool salvageable = header_sound;
  if (put_backup_in_place(counter)) {
    std::string backup_why = header_fault();
    const bool backup_header_sound = backup_why.empty();
    if (backup_header_sound) {
      counter = std::max(counter, highest_id_seen());
      if (load_pass(auto_start, result, &backup_why, nullptr) == QV_SUCCESS) {
        result->recovered = 1;
        fprintf(stdout,
                "task store: %s was damaged (%s); kept as .old, its backup put in place with %zu "
                "tasks\n",
                g.path, why.c_str(), result->tasks.size());
        return QV_SUCCESS;
      }
    }
    why += "; its backup too (" + backup_why + ")";
    // The damaged store is newer than its backup: what can be loaded is taken from it.
    if (header_sound) {
      char old[1024];
      wz_store_companion_path(g.path, ".old", old, sizeof old);
      salvageable = wz_copy_over(old, g.path) == QV_SUCCESS;
    } else {
      salvageable = backup_header_sound;
    }
  }
  close_store();
  if (salvageable) {
    uint32_t damaged = 0, dropped = 0;
    std::string salvage_why;
    if (rewrite_store(true, &damaged, &dropped) == QV_SUCCESS &&
        (raise_counter(g.path, counter), true) &&
        load_pass(auto_start, result, &salvage_why, nullptr) == QV_SUCCESS) {
      result->salvaged = 1;
      result->freed_damaged = damaged;
      result->dropped_order_ids = dropped;
      fprintf(stdout,
              "task store: %s was damaged (%s) and has no sound backup; kept as .old, %zu "
              "sound tasks loaded, %u damaged records left out\n",
              g.path, why.c_str(), result->tasks.size(), damaged);
      return QV_SUCCESS;
    }
  }
  close_store();
  QV_CHECK_VALUE(new_empty_store());
  if (counter != 0) dt_save_total_task_num_to_file(counter);
  close_store();
  std::string none;
  int32_t ret = load_pass(auto_start, result, &none, nullptr);
  result->created_new = 1;
  fprintf(stdout,
          "task store: %s was damaged (%s) and has no sound backup; kept as .old, a new empty "
          "store put in place\n",
          g.path, why.c_str());
  return ret;
}

uint32_t dt_task_store_append_position(void) {
  return g.append_pos;
}
int32_t dt_task_store_compaction_wanted(void) {
  return g.compaction_wanted;
}
