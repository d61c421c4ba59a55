// Helpers of the store tests: the Python reader and writer of the file formats, a task list that
// owns the task store, and tasks built in memory.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vzm/download_manager/task_store.h"

namespace vzmtest {

// Runs store_files.py with the arguments (each quoted) and stdin text; returns its output without
// the final newline.
inline std::string py(const std::vector<std::string> &args, const std::string &input = "") {
  // Stays empty when there is no stdin text, and the clean-up at the end goes by that to know
  // whether there is a file to remove.
  std::string in_path;
  std::string cmd = "python3 " STORE_FILES_PY;
  for (const std::string &a : args) {
    std::string q;
    // Inside single quotes the shell takes all but the quote itself literally, so each quote
    // closes the string, adds an escaped quote and opens it again: a'b is passed as 'a'\''b'.
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " '" + q + "'";
  }
  if (!input.empty()) {
    char name[] = "/tmp/vzm_py_XXXXXX";
    int fd = mkstemp(name);
    FILE *f = fdopen(fd, "w");
    fwrite(input.data(), 1, input.size(), f);
    // Closed before the command starts, so that the buffered bytes are in the file when the shell
    // opens it.
    fclose(f);
    in_path = name;
    cmd += " < " + in_path;
  }
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while (p != nullptr && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // pclose waits for the command to end, so the input file is removed after its reader is done.
  if (p != nullptr) pclose(p);
  if (!in_path.empty()) remove(in_path.c_str());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable keeps bytes above 0x7f from giving a negative index: 0xad gives
  // places 10 and 13, written as "ad".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The copy comes from new[] and belongs to the caller, to be freed with delete[]. The closing zero
// is not part of s.size().
inline char *dup_part(const std::string &s) {
  char *p = new char[s.size() + 1];
  memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return p;
}

// A list task with a full non-BT head, owning its memory.
struct OwnedTask {
  p2sp_task full{};
  task t{};
  std::string path, name, url, ref, user;
  OwnedTask(uint32_t id, uint32_t type, const std::string &path_, const std::string &name_,
            const std::string &url_, const std::string &ref_ = "", const std::string &user_ = "")
      : path(path_), name(name_), url(url_), ref(ref_), user(user_) {
    full._head._id = id;
    full._head._type_state = static_cast<uint8_t>(type);
    full._head._flags =
        DT_FLAG_FULL | (ref.empty() ? 0 : DT_FLAG_REF_URL) | (user.empty() ? 0 : DT_FLAG_USER_DATA);
    // Path and name lengths are stored in 8 bits and the address lengths in 16, so a path of 256
    // bytes would be recorded as 0. Keep the test strings within those ranges.
    full._head._path_len = static_cast<uint8_t>(path.size());
    full._head._name_len = static_cast<uint8_t>(name.size());
    full._head._url_len = static_cast<uint16_t>(url.size());
    full._head._ref_url_len = static_cast<uint16_t>(ref.size());
    full._head._user_data_len = static_cast<uint32_t>(user.size());
    // Size and start time follow from the id, so a record mixed up with another shows: id 7 gives
    // 1007 and 1700000007.
    full._head._file_size = 1000 + id;
    full._head._start_time = 1700000000 + id;
    // The parts point into this object's own strings, since the constructor's arguments may be
    // temporaries.
    full._path = path.data();
    full._name = name.data();
    full._url = url.data();
    full._ref_url = ref.data();
    full._user_data = user.data();
    t._head = &full._head;
  }
  // A copy would keep pointing into the strings and head of the object it came from.
  OwnedTask(const OwnedTask &) = delete;
};

// A task list that owns the store: tasks by id, as the consistency check asks.
struct TaskList {
  // Plain pointers: the tasks belong to someone else and must live as long as they are listed.
  std::map<uint32_t, task *> tasks;
  DT_STORE_OWNER owner() {
    DT_STORE_OWNER o;
    o.find_task = [](uint32_t id, void *user) -> task * {
      auto *self = static_cast<TaskList *>(user);
      auto it = self->tasks.find(id);
      return it == self->tasks.end() ? nullptr : it->second;
    };
    o.task_count = [](void *user) -> uint32_t {
      return static_cast<uint32_t>(static_cast<TaskList *>(user)->tasks.size());
    };
    // The callbacks capture nothing and get the list back through this pointer, so the TaskList
    // must stay at its address while the owner is in use.
    o.user = this;
    return o;
  }
};

inline std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  // A file that cannot be opened reads the same as an empty one.
  if (f == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  fclose(f);
  return out;
}

// Flips `count` bits at places drawn from `seed` in the file's bytes from offset `from` on (the
// record area of a store: DT_STORE_RECORD_AREA).
inline void flip_bits(std::string *file, size_t from, int count, uint32_t seed) {
  uint32_t state = seed;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps, so they are dropped. The same
    // seed and file size give the same flips again.
    return state >> 8;
  };
  for (int i = 0; i < count; ++i) {
    // `from` must be below the file's size, as the remainder is taken by the bytes after it. A
    // place may be drawn twice, and the same bit flipped twice is back as it was.
    size_t at = from + next() % (file->size() - from);
    (*file)[at] = static_cast<char>((*file)[at] ^ (1 << (next() % 8)));
  }
}

inline void write_file(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

}  // namespace vzmtest

namespace vzmtest {

// The list as a load gives it, with head-only tasks registered in a TaskList.
struct LoadedList {
  DT_LOAD_RESULT result;
  // Heads and tasks are allocated one by one so that their addresses hold while the vectors grow:
  // each task points to its head, and the list points to the tasks.
  std::vector<std::unique_ptr<task_info>> heads;
  std::vector<std::unique_ptr<task>> tasks;
  TaskList list;
  int32_t load(int32_t auto_start = 0) {
    heads.clear();
    tasks.clear();
    list.tasks.clear();
    int32_t ret = dt_load_task_file(auto_start, &result);
    for (const DT_LOADED_TASK &l : result.tasks) {
      heads.push_back(std::make_unique<task_info>(l.head));
      auto t = std::make_unique<task>();
      t->_head = heads.back().get();
      t->_store_offset = l.offset;
      t->_change_flags = l.change_flags;
      // Should an id come twice, the list finds the later task while both stay in `tasks`.
      list.tasks[l.head._id] = t.get();
      tasks.push_back(std::move(t));
    }
    return ret;
  }
  task *find(uint32_t id) {
    auto it = list.tasks.find(id);
    return it == list.tasks.end() ? nullptr : it->second;
  }
};

// Everything a load finds, as text: header areas and every task's head and parts.
inline std::string dump_store(LoadedList *loaded) {
  std::string out = "counter " + std::to_string(loaded->result.counter) + "\nrunning";
  for (uint32_t id : loaded->result.running) out += " " + std::to_string(id);
  out += "\norder";
  for (uint32_t id : loaded->result.order) out += " " + std::to_string(id);
  out += "\n";
  std::vector<task *> by_id;
  for (auto &t : loaded->tasks) by_id.push_back(t.get());
  // Ordered by id, so two dumps compare equal whatever order the load met the tasks in.
  std::sort(by_id.begin(), by_id.end(),
            [](task *a, task *b) { return a->_head->_id < b->_head->_id; });
  for (task *raw : by_id) {
    struct {
      task *p;
      task *get() const { return p; }
      task *operator->() const { return p; }
    } t{raw};
    uint8_t head[DT_TASK_HEAD_SIZE];
    dt_encode_task_head(t->_head, head);
    out += "task " + hex(std::string(reinterpret_cast<char *>(head), sizeof head));
    // An absent part prints as [-] and an empty one as [], which keeps the two apart.
    auto part = [&](const char *p) { out += std::string(" [") + (p ? p : "-") + "]"; };
    part(dt_get_task_file_path_from_file(t.get()));
    part(dt_get_task_file_name_from_file(t.get()));
    if (dt_head_type(t->_head) == DT_TASK_TYPE_BT) {
      part(dt_get_task_seed_file_from_file(t.get()));
    } else {
      part(dt_get_task_url_from_file(t.get()));
      part(dt_get_task_ref_url_from_file(t.get()));
      const uint8_t *qcid = dt_get_task_qcid_from_file(t.get());
      out += " " + (qcid ? hex(std::string(reinterpret_cast<const char *>(qcid), 20)) : "-");
    }
    char user[8192];
    // Goes in as the buffer's capacity and is read back below as the length of the data.
    uint32_t length = sizeof user;
    int32_t r = dt_head_type(t->_head) == DT_TASK_TYPE_BT
                    ? dt_get_bt_task_user_data_from_file(t.get(), user, &length)
                    : dt_get_p2sp_task_user_data_from_file(t.get(), user, &length);
    out += " user " + (r == 0 ? hex(std::string(user, length)) : std::to_string(r));
    if (dt_head_type(t->_head) == DT_TASK_TYPE_BT) {
      // For a BT task the head's _url_len is used as the number of sub files.
      for (uint32_t i = 0; i < t->_head->_url_len; ++i) {
        const bt_sub_file *f = dt_get_task_bt_sub_file_from_file(t.get(), i);
        out += f ? " sub " + std::to_string(f->_index) + "/" + std::to_string(f->_state) + "/" +
                       std::to_string(f->_downloaded_size)
                 : " sub -";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace vzmtest
