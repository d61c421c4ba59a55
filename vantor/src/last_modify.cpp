// Last-Modified records and the movie-list fifo over the download manager's tree files.
#include "last_modify.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "common/qv_define.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "movie_data_service.h"
#include "tree_file.h"
#include "vzm/tree_manager/tree_interface.h"

namespace {

std::string g_folder;  // UI thread

std::string record_path(const char *name) {
  return last_modify_folder() + name + LAST_MODIFY_SUFFIX;
}

void copy_field(char *dst, size_t size, const char *src) {
  memset(dst, 0, size);
  if (src != nullptr) strncpy(dst, src, size - 1);
}

void encode_entry(const MovieListFifoEntry &e, char out[MOVIE_LIST_FIFO_ENTRY_SIZE]) {
  memcpy(out, e.name, 256);
  memcpy(out + 256, e.path, 256);
}
void decode_entry(const char *in, MovieListFifoEntry *e) {
  memcpy(e->name, in, 256);
  memcpy(e->path, in + 256, 256);
  e->name[255] = '\0';
  e->path[255] = '\0';
}

// What a record file held when last read or written, by name. Every write and deletion of a
// record goes through this file, so the copy stays true; reading a record otherwise costs a
// round trip to the manager's thread and a read of its file, which pages pay once per poster.
enum class Held { kNoFile, kBadNode, kEmpty, kRecord };
struct HeldRecord {
  Held held;
  LastModifyRecord record;  // kRecord only
};
constexpr size_t kMaxHeld = 8192;  // a few MiB at most; emptied whole when full
std::mutex g_held_mutex;
std::unordered_map<std::string, HeldRecord> g_held;
// Counts the writes and forgets: a file read that one of them overtook (another thread wrote or
// deleted the record while the read ran) answers its caller but is not kept, so it can never
// replace what the write left.
uint64_t g_held_changes = 0;

void hold_locked(const std::string &name, const HeldRecord &h) {
  if (g_held.size() >= kMaxHeld && g_held.find(name) == g_held.end()) g_held.clear();
  g_held[name] = h;
}

void hold(const std::string &name, const HeldRecord &h) {
  std::lock_guard<std::mutex> lock(g_held_mutex);
  ++g_held_changes;
  hold_locked(name, h);
}

void forget(const char *name) {
  std::lock_guard<std::mutex> lock(g_held_mutex);
  ++g_held_changes;
  g_held.erase(name);
}

// The record file of `name` as the manager reads it in one call; 0, or the tree call's own error
// (nothing is kept then).
int32_t read_held(const char *name, HeldRecord *out) {
  uint64_t changes = 0;
  {
    std::lock_guard<std::mutex> lock(g_held_mutex);
    auto it = g_held.find(name);
    if (it != g_held.end()) {
      *out = it->second;
      return QV_SUCCESS;
    }
    changes = g_held_changes;
  }
  char data[LAST_MODIFY_RECORD_SIZE];
  uint32_t length = sizeof data;
  int32_t ret = vzm_get_tree_first_data(record_path(name).c_str(), data, &length);
  if (ret == -1) {
    out->held = Held::kNoFile;
  } else if (ret == TREE_FILE_ERR_TOO_SMALL) {
    out->held = Held::kBadNode;
  } else if (ret != QV_SUCCESS) {
    return ret;
  } else if (length == 0) {
    out->held = Held::kEmpty;
  } else if (length != LAST_MODIFY_RECORD_SIZE) {
    out->held = Held::kBadNode;
  } else {
    out->held = Held::kRecord;
    last_modify_decode(data, &out->record);
  }
  std::lock_guard<std::mutex> lock(g_held_mutex);
  if (g_held_changes == changes) hold_locked(name, *out);
  return QV_SUCCESS;
}

// The first record of an existing record file into out; `empty` answers a file without records,
// -1 a missing file or a record of another size. name, when not null, goes into out once the
// file was found.
int32_t read_first(const char *key, const char *name, int32_t empty, LastModifyRecord *out) {
  HeldRecord h;
  int32_t ret = read_held(key, &h);
  if (ret != QV_SUCCESS) return ret;
  if (h.held == Held::kNoFile) return -1;
  if (name != nullptr) copy_field(out->name, sizeof out->name, name);
  if (h.held == Held::kBadNode) return -1;
  if (h.held == Held::kEmpty) return empty;
  *out = h.record;
  return QV_SUCCESS;
}

}  // namespace

void last_modify_set_folder(const char *folder) {
  last_modify_forget_records();
  g_folder = folder != nullptr ? folder : "";
  if (!g_folder.empty() && g_folder.back() != '/') g_folder += '/';
}

std::string last_modify_folder(void) {
  if (!g_folder.empty()) return g_folder;
  const char *tmp = get_temporary_path();
  std::string folder = tmp != nullptr ? tmp : "";
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

void last_modify_encode(const LastModifyRecord *r, char out[LAST_MODIFY_RECORD_SIZE]) {
  memcpy(out, r->name, LAST_MODIFY_NAME_SIZE);
  memcpy(out + 256, r->last_modified, LAST_MODIFY_TEXT_SIZE);
  for (int i = 0; i < 8; ++i) out[320 + i] = char(uint8_t(r->time >> (8 * i)));
}

void last_modify_decode(const char in[LAST_MODIFY_RECORD_SIZE], LastModifyRecord *r) {
  memcpy(r->name, in, LAST_MODIFY_NAME_SIZE);
  memcpy(r->last_modified, in + 256, LAST_MODIFY_TEXT_SIZE);
  r->name[LAST_MODIFY_NAME_SIZE - 1] = '\0';
  r->last_modified[LAST_MODIFY_TEXT_SIZE - 1] = '\0';
  r->time = 0;
  for (int i = 0; i < 8; ++i) r->time |= uint64_t(uint8_t(in[320 + i])) << (8 * i);
}

int32_t last_modify_get_modify_time(const char *name, LastModifyRecord *out) {
  if (name == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  memset(out, 0, sizeof *out);
  std::string cache = last_modify_folder() + name;
  if (qv_file_exist(cache.c_str()) != 1) return -1;
  return read_first(name, name, QV_SUCCESS, out);
}

int32_t last_modify_read_record(const char *name, LastModifyRecord *out) {
  if (name == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  memset(out, 0, sizeof *out);
  return read_first(name, nullptr, -1, out);
}

int32_t last_modify_set_modify_time(LastModifyRecord *record) {
  if (record == nullptr || record->name[0] == '\0') return QV_ERR_INVALID_ARGUMENT;
  if (record->time == 0) record->time = movie_data_now();
  char data[LAST_MODIFY_RECORD_SIZE];
  last_modify_encode(record, data);
  HeldRecord h{Held::kRecord, {}};
  last_modify_decode(data, &h.record);
  hold(record->name, h);
  // Posted: the caller goes on while the manager writes (and flushes) the file; every later tree
  // call, such as the read of this record, runs after the write.
  int32_t ret = vzm_post_tree_first_data(record_path(record->name).c_str(), data, sizeof data);
  if (ret != QV_SUCCESS) forget(record->name);
  return ret;
}

int32_t last_modify_delete_modify_time(const char *name) {
  if (name == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Read again from the file after the deletion (the manager runs the two in order).
  forget(name);
  std::string path = record_path(name);
  if (vzm_tree_exist(path.c_str()) == 0) return QV_SUCCESS;
  return vzm_destroy_tree(path.c_str());
}

void last_modify_forget_records(void) {
  std::lock_guard<std::mutex> lock(g_held_mutex);
  ++g_held_changes;
  g_held.clear();
}

int32_t movie_data_fifo_create(MovieListFifo **out, const char *name) {
  if (out == nullptr || name == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *out = new (std::nothrow) MovieListFifo;
  if (*out == nullptr) return QV_ERR_OUT_OF_MEMORY;
  (*out)->capacity = MOVIE_LIST_FIFO_CAPACITY;
  (*out)->path = last_modify_folder() + name;
  return QV_SUCCESS;
}

void movie_data_fifo_destroy(MovieListFifo *fifo) {
  delete fifo;
}

int32_t movie_data_fifo_get(MovieListFifo *fifo, const char *name, MovieListFifoEntry *out) {
  if (fifo == nullptr || name == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  memset(out, 0, sizeof *out);
  if (vzm_tree_exist(fifo->path.c_str()) == 0) return QV_SUCCESS;
  TreeFile tree;
  std::vector<uint32_t> ids;
  int32_t ret = tree.open_list(fifo->path, &ids);
  if (ret != QV_SUCCESS) return ret;
  char data[MOVIE_LIST_FIFO_ENTRY_SIZE];
  for (size_t i = ids.size(); i-- > 0;) {
    ret = tree.read(ids[i], data, sizeof data);
    if (ret != QV_SUCCESS) return ret;
    MovieListFifoEntry e;
    decode_entry(data, &e);
    if (strcmp(e.name, name) != 0) continue;
    *out = e;
    ret = tree.remove(ids[i]);
    if (ret != QV_SUCCESS) return ret;
    return tree.append(data, sizeof data);
  }
  return QV_SUCCESS;
}

int32_t movie_data_fifo_set(MovieListFifo *fifo, const MovieListFifoEntry *entry, int32_t *evicted,
                            MovieListFifoEntry *evicted_entry) {
  if (fifo == nullptr || entry == nullptr || evicted == nullptr || evicted_entry == nullptr)
    return QV_ERR_INVALID_ARGUMENT;
  *evicted = 0;
  memset(evicted_entry, 0, sizeof *evicted_entry);
  TreeFile tree;
  std::vector<uint32_t> ids;
  int32_t ret = tree.open_list(fifo->path, &ids);
  if (ret != QV_SUCCESS) return ret;
  char data[MOVIE_LIST_FIFO_ENTRY_SIZE];
  for (size_t i = 0; i < ids.size(); ++i) {
    ret = tree.read(ids[i], data, sizeof data);
    if (ret != QV_SUCCESS) return ret;
    MovieListFifoEntry e;
    decode_entry(data, &e);
    if (strncmp(e.name, entry->name, sizeof e.name) == 0) {
      ret = tree.remove(ids[i]);
      if (ret != QV_SUCCESS) return ret;
      ids.erase(ids.begin() + long(i));
      break;
    }
  }
  size_t keep = size_t(fifo->capacity) - 1;
  size_t first = 0;
  while (ids.size() - first > keep) {
    if (!*evicted) {
      if (tree.read(ids[first], data, sizeof data) == QV_SUCCESS) decode_entry(data, evicted_entry);
      *evicted = 1;
    }
    ret = tree.remove(ids[first++]);
    if (ret != QV_SUCCESS) return ret;
  }
  encode_entry(*entry, data);
  return tree.append(data, sizeof data);
}
