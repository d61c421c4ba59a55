// The tree file: its records, the load scan, the consistency check, backup, recovery, compaction
// and the conversion of version-1 files.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/cid.h"
#include "interface/qv_file.h"
#include "interface/qv_time.h"
#include "vzm/tree_manager/tree_manager.h"
#include "vzm/wz_common/wz_store_file.h"

namespace {

// Every record starts with these 8 bytes: mark (2), 0xFFFF (2), length (4). The length counts only
// what follows them, so the next record begins at offset + kHead + length. A node with 10 data
// bytes and a 3-byte name has length 84 + 13 = 97 and takes 105 bytes in the file.
constexpr uint32_t kHead = 8;
constexpr uint32_t kInfoEnd = kHead + TRM_NODE_INFO_SIZE;  // 92
constexpr uint32_t kIdleCloseMs = 600001;
// Counted from the last access. Closing a file also sets that time, so a file closed for idleness
// waits another five minutes before it may be compacted.
constexpr uint32_t kCompactIdleMs = 300000;

// The put and get helpers move one byte at a time, low byte first, so the file is the same
// whatever the host's byte order and the fields need no alignment.
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get64(const uint8_t *p) {
  return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

// Id 0 stands for "no node" in the file, which is why the consistency check accepts a 0 in any
// link field.
uint32_t link_id(const tree_node *n) {
  return n != nullptr ? n->_id : 0;
}

// The 84-byte node information of a node as it is now.
void encode_info(const tree_node *n, uint8_t *p) {
  // The links are taken from the pointers, not from _stored, so a node must be linked into its
  // tree before it is saved. A freshly scanned node has null pointers and would be written with
  // all its links 0.
  put32(p + 0, n->_id);
  put32(p + 4, n->_is_root ? 0 : link_id(n->_parent));
  put32(p + 8, link_id(n->_prev));
  put32(p + 12, link_id(n->_next));
  put32(p + 16, link_id(n->_first_child));
  put32(p + 20, link_id(n->_last_child));
  put32(p + 24, n->_child_count);
  put32(p + 28, n->_data_len);
  put32(p + 32, n->_name_len);
  put32(p + 36, n->_is_root ? 1 : 0);
  put64(p + 40, n->_data_hash);
  put64(p + 48, n->_name_hash);
  put32(p + 56, n->_create_time);
  put32(p + 60, n->_save_time);
  put32(p + 64, n->_reserved[0]);
  put32(p + 68, n->_reserved[1]);
  put32(p + 72, n->_reserved[2]);
  put32(p + 76, n->_extra_flag);
  put32(p + 80, n->_extra_len);
}

void decode_info(const uint8_t *p, tree_node *n) {
  // The counterpart of encode_info, except that links arrive as ids in _stored and the pointers
  // stay as they are: the nodes they name may not have been read yet, so the loader has to resolve
  // them afterwards.
  n->_id = get32(p);
  for (int i = 0; i < 5; ++i) n->_stored[i] = get32(p + 4 + 4 * i);
  n->_stored_child_count = get32(p + 24);
  n->_data_len = get32(p + 28);
  n->_name_len = get32(p + 32);
  n->_is_root = get32(p + 36);
  n->_data_hash = get64(p + 40);
  n->_name_hash = get64(p + 48);
  n->_create_time = get32(p + 56);
  n->_save_time = get32(p + 60);
  for (int i = 0; i < 3; ++i) n->_reserved[i] = get32(p + 64 + 4 * i);
  n->_extra_flag = get32(p + 76);
  n->_extra_len = get32(p + 80);
}

void stamp(tree *t) {
  qv_time_ms(&t->_last_access);
}

int32_t read_exact(int32_t fd, void *buffer, uint32_t length, uint64_t offset) {
  uint32_t count = 0;
  // A short read counts as a failure, so callers never interpret a partly filled buffer.
  if (wz_pread_some(fd, buffer, length, offset, &count) != QV_SUCCESS || count != length) {
    return TRM_ERR_READ;
  }
  return QV_SUCCESS;
}

uint64_t file_size(int32_t fd) {
  uint64_t size = 0;
  if (fd >= 0) qv_filesize(fd, &size);
  return size;
}

std::string new_file_image(uint32_t counter) {
  // One byte longer than the 76-byte front part. The scan finds fewer than 8 bytes at offset 76
  // and ends there, and the first appended record starts at 76 and overwrites that byte.
  std::string image(TRM_NEW_FILE_SIZE, '\0');
  uint8_t *p = reinterpret_cast<uint8_t *>(image.data());
  put16(p + 2, TRM_FILE_VERSION);
  put32(p + 8, counter);
  return image;
}

int32_t write_new_file(const char *path, const std::string &image) {
  WZ_REPLACE_FILE file;
  QV_CHECK_VALUE(wz_replace_begin(path, ".tmp", &file));
  int32_t ret = wz_pwrite_all(file._fd, image.data(), static_cast<uint32_t>(image.size()), 0);
  if (ret != QV_SUCCESS) {
    wz_replace_abort(&file);
    return ret;
  }
  return wz_replace_commit(&file);
}

void close_fd(tree *t) {
  if (t->_fd >= 0) qv_close_ex(t->_fd);
  // -1 is the mark of a closed file: trm_open_file opens again on seeing it, and compaction is
  // considered only while it is set.
  t->_fd = -1;
}

// The parts of a node's record (data, name, extra), from memory or, when not there, from the
// record at the node's record offset (positions by that record's own lengths).
int32_t node_parts(tree *t, const tree_node *n, std::string *data, std::string *name,
                   std::string *extra) {
  // A part of length 0 never needs the file, so a new node with everything in memory passes here
  // even though it has no record yet.
  bool need_file = (n->_data_len > 0 && n->_data == nullptr) ||
                   (n->_name_len > 0 && n->_name == nullptr) ||
                   (n->_extra_len > 0 && n->_extra == nullptr);
  std::string old;
  uint32_t old_data = 0, old_name = 0, old_extra = 0;
  if (need_file) {
    if (n->_record_offset < TRM_RECORD_AREA) return TRM_ERR_NODE_NOT_FOUND;
    uint8_t head[kInfoEnd];
    QV_CHECK_VALUE(read_exact(t->_fd, head, kInfoEnd, n->_record_offset));
    uint32_t length = get32(head + 4);
    old_data = get32(head + kHead + 28);
    old_name = get32(head + kHead + 32);
    old_extra = get32(head + kHead + 80);
    // The sum is made in 64 bits so that large damaged lengths cannot wrap round to a match.
    // Equality also proves length is at least 84, which the subtraction below depends on.
    if (static_cast<uint64_t>(old_data) + old_name + old_extra + TRM_NODE_INFO_SIZE != length) {
      return TRM_ERR_NODE_NOT_FOUND;
    }
    old.assign(length - TRM_NODE_INFO_SIZE, '\0');
    QV_CHECK_VALUE(read_exact(t->_fd, old.data(), static_cast<uint32_t>(old.size()),
                              n->_record_offset + kInfoEnd));
  }
  // Parts missing from memory are cut out by the old record's lengths, not the node's. If the old
  // record has 10 data bytes and the node now holds 20 in memory, the name still lies at position
  // 10. A part taken from the file must have kept its length; otherwise the record does not
  // describe this node and the save fails.
  auto pick = [](const char *mem, uint32_t len, const std::string &old, uint32_t at,
                 uint32_t old_len, std::string *out) -> int32_t {
    if (len == 0) {
      out->clear();
    } else if (mem != nullptr) {
      out->assign(mem, len);
    } else {
      if (old_len != len) return TRM_ERR_NODE_NOT_FOUND;
      *out = old.substr(at, len);
    }
    return QV_SUCCESS;
  };
  QV_CHECK_VALUE(pick(n->_data, n->_data_len, old, 0, old_data, data));
  QV_CHECK_VALUE(pick(n->_name, n->_name_len, old, old_data, old_name, name));
  QV_CHECK_VALUE(pick(n->_extra, n->_extra_len, old, old_data + old_name, old_extra, extra));
  return QV_SUCCESS;
}

std::string encode_record(const tree_node *n, const std::string &data, const std::string &name,
                          const std::string &extra) {
  std::string record(kInfoEnd, '\0');
  uint8_t *p = reinterpret_cast<uint8_t *>(record.data());
  put16(p, 1);
  put16(p + 2, 0xFFFF);
  // The length is the node's own, also when only the header and information are written.
  put32(p + 4, TRM_NODE_INFO_SIZE + n->_data_len + n->_name_len + n->_extra_len);
  encode_info(n, p + kHead);
  return record + data + name + extra;
}

// Requires _append_pos to be at the end of the last record, where the load scan leaves it; with
// the initial value 76 on a filled file, the first record would be overwritten.
int32_t append_record(tree *t, const std::string &record, uint32_t *offset) {
  int32_t ret =
      wz_pwrite_all(t->_fd, record.data(), static_cast<uint32_t>(record.size()), t->_append_pos);
  if (ret != QV_SUCCESS) {
    // A failed write may have left part of a record. Cutting it off, and not moving _append_pos,
    // lets the next append start at the same place.
    if (file_size(t->_fd) > t->_append_pos) wz_cut_file(t->_fd, t->_path, t->_append_pos);
    return ret;
  }
  *offset = t->_append_pos;
  t->_append_pos += static_cast<uint32_t>(record.size());
  return QV_SUCCESS;
}

// Checks the node's record: offset in the record area, in use, and (but for the root) its id.
int32_t check_own_record(tree *t, const tree_node *n) {
  // Run before a record is overwritten or freed, so that a stale offset cannot damage another
  // node's record. The root is exempt from the id comparison because its stored id may differ from
  // the one it has in memory.
  if (n->_record_offset < TRM_RECORD_AREA) return TRM_ERR_NODE_NOT_FOUND;
  uint8_t head[kInfoEnd];
  QV_CHECK_VALUE(read_exact(t->_fd, head, kInfoEnd, n->_record_offset));
  if (get16(head) != 1) return TRM_ERR_NODE_NOT_FOUND;
  if (!n->_is_root && get32(head + kHead) != n->_id) return TRM_ERR_NODE_NOT_FOUND;
  return QV_SUCCESS;
}

int32_t free_at(tree *t, uint32_t offset) {
  // Only the mark is cleared. The length must stay, because scans use it to step over the freed
  // record; the space itself is regained by compaction.
  uint8_t zero[2] = {0, 0};
  return wz_pwrite_all(t->_fd, zero, 2, offset);
}

void stop_compaction(tree *t) {
  // Clearing the flag is the whole signal: the compaction's copy loop tests it before each record
  // and gives up, leaving the tree's file as it was.
  t->_compaction_running = 0;
}

}  // namespace

int32_t trm_open_file(tree *t) {
  // Stamped even when the file is already open, so each operation that comes through here
  // postpones the idle close.
  stamp(t);
  if (t->_fd >= 0) return QV_SUCCESS;
  int32_t fd = -1;
  if (qv_open_ex(t->_path, static_cast<int32_t>(t->_open_mode), &fd) != QV_SUCCESS) return -1;
  t->_fd = fd;
  return QV_SUCCESS;
}

int32_t trm_create_tree_file(tree *t) {
  t->_append_pos = TRM_RECORD_AREA;
  // Each round judges whatever file is now at the path, since recovery may have put a backup there
  // that is itself old or unreadable. With both files bad, round one keeps the first as ".old" and
  // moves ".bak" in, and round two finds no backup left and replaces it with a new empty file.
  for (int round = 0; round < 4; ++round) {
    if (qv_file_exist(t->_path) == 0) return write_new_file(t->_path, new_file_image(1));
    QV_CHECK_VALUE(trm_open_file(t));
    uint8_t header[8];
    uint32_t count = 0;
    wz_pread_some(t->_fd, header, sizeof header, 0, &count);
    uint16_t version = count == sizeof header ? get16(header + 2) : 0;
    // Only the header is judged here; damage among the records shows up later, in the load scan.
    if (version >= TRM_FILE_VERSION) return QV_SUCCESS;
    close_fd(t);
    if (version == 1 && trm_convert_old_ver_to_current(t) == QV_SUCCESS) return QV_SUCCESS;
    // A short header, version 0, or a version-1 file that did not convert: kept as ".old".
    fprintf(stdout, "tree store: %s cannot be read (version %u), kept as .old\n", t->_path,
            version);
    if (trm_recover_file(t) != 1) return QV_SUCCESS;
  }
  return TRM_ERR_DAMAGED;
}

int32_t trm_get_total_node_num(tree *t, uint32_t *counter) {
  QV_CHECK_VALUE(trm_open_file(t));
  uint8_t bytes[4];
  uint32_t count = 0;
  wz_pread_some(t->_fd, bytes, 4, 8, &count);
  // A file that ends before the counter is no error, but *counter is left untouched, so the caller
  // must have set it beforehand.
  if (count == 0) return QV_SUCCESS;
  if (count < 4) return TRM_ERR_READ;
  *counter = get32(bytes);
  return QV_SUCCESS;
}

int32_t trm_save_total_node_num(tree *t, uint32_t value) {
  stop_compaction(t);
  QV_CHECK_VALUE(trm_open_file(t));
  uint8_t bytes[4];
  uint32_t count = 0;
  wz_pread_some(t->_fd, bytes, 4, 8, &count);
  // One to three bytes mean the file ends inside the counter, which is refused. No bytes at all is
  // accepted and the counter is written.
  if (count > 0 && count < 4) return TRM_ERR_READ;
  put32(bytes, value);
  return wz_pwrite_all(t->_fd, bytes, 4, 8);
}

int32_t trm_add_node_to_file(tree *t, tree_node *n) {
  stop_compaction(t);
  QV_CHECK_VALUE(trm_open_file(t));
  // An offset other than 0 means the node already has a record, so adding it twice does not
  // duplicate it. Later changes go through trm_save_node_to_file.
  if (n->_record_offset != 0) return QV_SUCCESS;
  std::string data, name, extra;
  QV_CHECK_VALUE(node_parts(t, n, &data, &name, &extra));
  uint32_t offset = 0;
  QV_CHECK_VALUE(append_record(t, encode_record(n, data, name, extra), &offset));
  n->_record_offset = offset;
  n->_change_flags = 0;
  return QV_SUCCESS;
}

int32_t trm_save_node_to_file(tree *t, tree_node *n) {
  if (n->_change_flags == 0) return QV_SUCCESS;
  stop_compaction(t);
  QV_CHECK_VALUE(trm_open_file(t));
  qv_time_ms(&n->_save_time);
  std::string data, name, extra;
  // Whoever changes the total of data, name and extra lengths must set TRM_CHANGE_LENGTH. Without
  // it the record would be rewritten in place at its new size and run over the record behind it,
  // or leave a gap the scan cannot step over.
  if ((n->_change_flags & TRM_CHANGE_LENGTH) || n->_record_offset == 0) {
    // The record moves: appended whole, then the old one freed.
    QV_CHECK_VALUE(node_parts(t, n, &data, &name, &extra));
    uint32_t old = n->_record_offset, offset = 0;
    // The old record is checked before anything is appended, so a wrong offset fails the save
    // without leaving a second record behind.
    if (old != 0) QV_CHECK_VALUE(check_own_record(t, n));
    QV_CHECK_VALUE(append_record(t, encode_record(n, data, name, extra), &offset));
    n->_record_offset = offset;
    // The node refers to the new record before the old one is freed. If freeing fails, the caller
    // gets the error but the node is already saved, and the next load prefers the later of the two
    // records.
    n->_change_flags = 0;
    return old != 0 ? free_at(t, old) : QV_SUCCESS;
  }
  QV_CHECK_VALUE(check_own_record(t, n));
  // In place, in one write: the header and information, and the parts up to the last changed one.
  bool with_parts =
      (n->_change_flags & (TRM_CHANGE_DATA | TRM_CHANGE_NAME | TRM_CHANGE_EXTRA)) != 0;
  // When only links or counts changed, the parts are neither read nor written, and 92 bytes are
  // enough.
  if (with_parts) QV_CHECK_VALUE(node_parts(t, n, &data, &name, &extra));
  std::string record = encode_record(n, data, name, extra);
  // The parts lie one after another, so a changed part takes those before it along. With data 10,
  // name 3 and extra 5 bytes, the write is 92 bytes for links alone, 102 for data, 105 for the
  // name and 110 for the extra.
  uint32_t length = kInfoEnd;
  if (n->_change_flags & TRM_CHANGE_EXTRA) {
    length = static_cast<uint32_t>(record.size());
  } else if (n->_change_flags & TRM_CHANGE_NAME) {
    length = kInfoEnd + n->_data_len + n->_name_len;
  } else if (n->_change_flags & TRM_CHANGE_DATA) {
    length = kInfoEnd + n->_data_len;
  }
  QV_CHECK_VALUE(wz_pwrite_all(t->_fd, record.data(), length, n->_record_offset));
  n->_change_flags = 0;
  return QV_SUCCESS;
}

int32_t trm_disable_node_in_file(tree *t, tree_node *n) {
  stop_compaction(t);
  QV_CHECK_VALUE(trm_open_file(t));
  if (n->_record_offset <= 75) return TRM_ERR_NODE_NOT_FOUND;
  // The node keeps its offset afterwards, so disabling it a second time fails here, on the cleared
  // mark, with 103425.
  QV_CHECK_VALUE(check_own_record(t, n));
  return free_at(t, n->_record_offset);
}

// _append_pos serves as the scan's cursor: it must start at 76, and the caller repeats the call
// until it returns 0. It then stands behind the last record, exactly where the next append
// belongs, so a scan stopped early leaves the tree unfit for writing.
int32_t trm_get_node_from_file(tree *t, tree_node *n) {
  QV_CHECK_VALUE(trm_open_file(t));
  uint64_t size = file_size(t->_fd);
  for (;;) {
    uint8_t head[kInfoEnd];
    uint32_t got = 0;
    wz_pread_some(t->_fd, head, kHead, t->_append_pos, &got);
    // This is the normal end, either exactly at the end of the file or at the single filler byte
    // of an empty one.
    if (got < kHead) break;
    uint16_t mark = get16(head);
    uint32_t length = get32(head + 4);
    if (mark > 1 || length < TRM_NODE_INFO_SIZE) {
      fprintf(stdout, "tree store: damaged record at %u in %s\n", t->_append_pos, t->_path);
      return TRM_ERR_DAMAGED;
    }
    // For example, in a 200-byte file a record at 168 with length 94 would end at 270, so the file
    // is cut back to 168. A damaged length that points past the end is treated the same way.
    if (t->_append_pos + static_cast<uint64_t>(kHead) + length > size) {
      // An interrupted append: not loaded; the next append goes where it began.
      fprintf(stdout, "tree store: cut an unfinished record at %u in %s\n", t->_append_pos,
              t->_path);
      QV_CHECK_VALUE(wz_cut_file(t->_fd, t->_path, t->_append_pos));
      break;
    }
    if (mark == 0) {
      ++t->_free_count;
      t->_append_pos += kHead + length;
      continue;
    }
    if (read_exact(t->_fd, head, kInfoEnd, t->_append_pos) != QV_SUCCESS) return TRM_ERR_DAMAGED;
    *n = tree_node{};
    decode_info(head + kHead, n);
    // The three part lengths must fill the record exactly, because the later reads of data and
    // name compute their positions from them. The name limit leaves room for a terminating zero in
    // 512-byte buffers.
    if (static_cast<uint64_t>(n->_data_len) + n->_name_len + n->_extra_len + TRM_NODE_INFO_SIZE !=
            length ||
        n->_name_len > TRM_MAX_NAME_LEN) {
      fprintf(stdout, "tree store: record lengths do not agree at %u in %s\n", t->_append_pos,
              t->_path);
      return TRM_ERR_DAMAGED;
    }
    n->_record_offset = t->_append_pos;
    n->_tree = t;
    t->_append_pos += kHead + length;
    return 1;
  }
  // Fifty or more freed records found in one load make the file worth compacting. This only sets
  // the wish; trm_is_tree_file_need_clear_up decides when it may happen.
  if (t->_free_count >= 50) t->_compaction_wanted = 1;
  t->_free_count = 0;
  return 0;
}

// Compares the file with the nodes in memory: each in-use record must lie at the offset its node
// remembers, and the number of such records must be the expected one. A leftover second record
// with the same id therefore fails the check, because its offset differs.
int32_t trm_check_node_file(tree *t, uint32_t expected) {
  stop_compaction(t);
  QV_CHECK_VALUE(trm_open_file(t));
  uint64_t size = file_size(t->_fd);
  if (size > 0xFFFFFFFFu) return TRM_ERR_READ;
  // One read of the whole file; the walk then runs in memory.
  std::string file(static_cast<size_t>(size), '\0');
  if (size > 0) QV_CHECK_VALUE(read_exact(t->_fd, file.data(), static_cast<uint32_t>(size), 0));
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(file.data());
  uint64_t offset = TRM_RECORD_AREA;
  uint32_t count = 0;
  // Any id above 0x80000000 passes as a reference to the root, whose id in memory need not equal
  // the stored one.
  auto known = [&](uint32_t id) {
    return id == 0 || id > TRM_ROOT_ID_BASE || t->_nodes.count(id) != 0;
  };
  // The last byte is left out because of the filler byte: in an empty file of 77 bytes the walk
  // starts at 76, and 76 < 76 ends it at once.
  while (size > 0 && offset < size - 1) {
    if (offset + kInfoEnd > size) return TRM_ERR_READ;
    const uint8_t *head = bytes + offset;
    uint16_t mark = get16(head);
    uint32_t length = get32(head + 4);
    if (mark == 0) {
      offset += kHead + static_cast<uint64_t>(length);
      continue;
    }
    if (mark != 1) return TRM_ERR_NOT_FOUND;
    uint32_t id = get32(head + kHead);
    tree_node *n = nullptr;
    // The root's record holds the id the tree had when it was written (1 in a converted file).
    if (id > TRM_ROOT_ID_BASE || get32(head + kHead + 36) == 1) {
      n = &t->_root;
    } else {
      auto it = t->_nodes.find(id);
      if (it != t->_nodes.end()) n = it->second;
    }
    if (n == nullptr || n->_record_offset != offset) return TRM_ERR_NODE_NOT_FOUND;
    // Links are tested only for naming an existing node. Whether siblings and parents agree with
    // each other is not examined here.
    for (int i = 0; i < 5; ++i) {
      if (!known(get32(head + kHead + 4 + 4 * i))) return TRM_ERR_NODE_NOT_FOUND;
    }
    ++count;
    offset += kHead + static_cast<uint64_t>(length);
  }
  return count == expected ? QV_SUCCESS : TRM_ERR_NODE_NOT_FOUND;
}

int32_t trm_get_data_from_file(tree *t, tree_node *n, char *buffer, uint32_t *length) {
  stop_compaction(t);
  QV_CHECK_VALUE(trm_open_file(t));
  // A null buffer is the way to ask for the size: *length receives it along with 102411.
  if (buffer == nullptr || *length < n->_data_len) {
    *length = n->_data_len;
    return TRM_ERR_BUFFER_TOO_SMALL;
  }
  // The whole buffer as announced by the caller is cleared, so the bytes behind the data read as
  // zero.
  memset(buffer, 0, *length);
  QV_CHECK_VALUE(read_exact(t->_fd, buffer, n->_data_len, n->_record_offset + kInfoEnd));
  *length = n->_data_len;
  return QV_SUCCESS;
}

const char *trm_get_name_from_file(tree *t, tree_node *n) {
  // One buffer shared by all calls: the next call overwrites the name, so a caller that keeps it
  // must copy it. At most 511 bytes are read into it, which leaves the terminating zero.
  static char name[512];
  stop_compaction(t);
  if (n->_name_len == 0 || n->_name_len > TRM_MAX_NAME_LEN) return nullptr;
  if (trm_open_file(t) != QV_SUCCESS) return nullptr;
  memset(name, 0, sizeof name);
  // The position comes from the data length in memory, so the node's record must be up to date;
  // after an unsaved change of the data length this would read from the wrong place.
  if (read_exact(t->_fd, name, n->_name_len, n->_record_offset + kInfoEnd + n->_data_len) !=
      QV_SUCCESS) {
    return nullptr;
  }
  return name;
}

int32_t trm_close_file(tree *t, int32_t force) {
  if (force) {
    stop_compaction(t);
  } else {
    uint32_t now = 0;
    qv_time_ms(&now);
    // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0 to
    // 0x10 gives 32.
    if (now - t->_last_access < kIdleCloseMs) return QV_SUCCESS;
  }
  close_fd(t);
  stamp(t);
  return QV_SUCCESS;
}

int32_t trm_backup_file(tree *t) {
  if (t->_compaction_running) return QV_SUCCESS;
  // Ten calls only count and the eleventh makes the copy, so the backup may lag behind the tree's
  // file by that many calls.
  if (t->_backup_counter < 10) {
    ++t->_backup_counter;
    return QV_SUCCESS;
  }
  t->_backup_counter = 0;
  close_fd(t);
  char bak[1024];
  wz_store_companion_path(t->_path, ".bak", bak, sizeof bak);
  t->_compaction_running = 1;
  int32_t ret = wz_copy_over(t->_path, bak);
  t->_compaction_running = 0;
  return ret;
}

// Returns 1 when ".bak" now stands at the path, and the caller must then examine or load that file
// anew. Returns 0 when a new empty file was written, or when nothing was done because a whole-file
// operation is running.
int32_t trm_recover_file(tree *t) {
  if (t->_compaction_running) return 0;
  close_fd(t);
  t->_append_pos = TRM_RECORD_AREA;
  // Only the first failed file of an opening is kept. If the backup put in its place fails too, it
  // must not overwrite the original in ".old".
  if (!t->_old_kept && qv_file_exist(t->_path)) {
    wz_keep_as_old(t->_path);
    t->_old_kept = 1;
  }
  char bak[1024];
  wz_store_companion_path(t->_path, ".bak", bak, sizeof bak);
  if (qv_file_exist(bak)) {
    t->_compaction_running = 1;
    // The backup is moved, not copied, so a bad one cannot be chosen again in the next attempt.
    int32_t ret = wz_rename_over(bak, t->_path);
    t->_compaction_running = 0;
    if (ret == QV_SUCCESS) {
      fprintf(stdout, "tree store: %s put back from its backup\n", t->_path);
      t->_put_back = 1;
      return 1;
    }
  }
  fprintf(stdout, "tree store: %s replaced by a new empty file\n", t->_path);
  write_new_file(t->_path, new_file_image(1));
  t->_made_new = 1;
  return 0;
}

int32_t trm_is_tree_file_need_clear_up(tree *t) {
  uint32_t now = 0;
  qv_time_ms(&now);
  // The file must already be closed, so compaction never competes with a tree in active use.
  return t->_fd < 0 && now - t->_last_access > kCompactIdleMs && t->_compaction_wanted &&
                 !t->_compaction_running
             ? 1
             : 0;
}

int32_t trm_clear_file_impl(tree *t) {
  t->_compaction_running = 1;
  WZ_REPLACE_FILE out;
  int32_t ret = wz_replace_begin(t->_path, ".tmp", &out);
  if (ret != QV_SUCCESS) {
    t->_compaction_running = 0;
    return ret;
  }
  // The failure exit for everything after the temporary file exists: it discards that file and
  // leaves the tree's own file unchanged.
  auto fail = [&](int32_t code) {
    wz_replace_abort(&out);
    close_fd(t);
    t->_append_pos = TRM_RECORD_AREA;
    t->_compaction_running = 0;
    return code;
  };
  if (trm_open_file(t) != QV_SUCCESS) return fail(-1);
  // The front part is copied as it is, so the id counter and the reserved bytes survive and ids
  // are not handed out again.
  std::string buffer(TRM_RECORD_AREA, '\0');
  if (read_exact(t->_fd, buffer.data(), TRM_RECORD_AREA, 0) != QV_SUCCESS)
    return fail(TRM_ERR_READ);
  uint64_t size = file_size(t->_fd), offset = TRM_RECORD_AREA;
  while (t->_compaction_running) {
    uint8_t head[kHead];
    uint32_t got = 0;
    wz_pread_some(t->_fd, head, kHead, offset, &got);
    if (got < kHead) break;
    uint32_t length = get32(head + 4);
    // A record reaching past the end is an unfinished append and is left out of the new file, in
    // line with the load scan.
    if (offset + kHead + length > size) break;
    if (get16(head) == 1) {
      std::string record(kHead + length, '\0');
      if (read_exact(t->_fd, record.data(), kHead + length, offset) != QV_SUCCESS) {
        return fail(TRM_ERR_READ);
      }
      // Records are copied unchanged and in order, so of two with the same id the later one stays
      // the later one.
      buffer += record;
    } else if (get16(head) != 0) {
      return fail(TRM_ERR_DAMAGED);
    }
    offset += kHead + length;
  }
  if (!t->_compaction_running) return fail(-1);
  // Restores the filler byte when no record is left, giving the 77 bytes of a new file.
  if (buffer.size() == TRM_RECORD_AREA) buffer.push_back('\0');
  if (wz_pwrite_all(out._fd, buffer.data(), static_cast<uint32_t>(buffer.size()), 0) !=
      QV_SUCCESS) {
    return fail(TRM_ERR_WRITE);
  }
  // Closed before the rename, since the descriptor would otherwise go on referring to the replaced
  // file.
  close_fd(t);
  ret = wz_replace_commit(&out);
  // Records have moved: with a freed 105-byte record at 76 dropped, the one at 181 now starts at
  // 76. Offsets held in nodes are stale after this, so the tree must be scanned again before it is
  // read or written.
  t->_append_pos = TRM_RECORD_AREA;
  t->_compaction_running = 0;
  if (ret != QV_SUCCESS) return ret;
  t->_compaction_wanted = 0;
  return QV_SUCCESS;
}

int32_t trm_convert_old_ver_to_current(tree *t) {
  t->_compaction_running = 1;
  int32_t in = -1;
  if (qv_open_ex(t->_path, QV_OPEN_RDONLY, &in) != QV_SUCCESS) {
    t->_compaction_running = 0;
    return -1;
  }
  auto done = [&](int32_t code) {
    qv_close_ex(in);
    t->_append_pos = TRM_RECORD_AREA;
    t->_compaction_running = 0;
    return code;
  };
  uint8_t header[12];
  if (read_exact(in, header, 12, 0) != QV_SUCCESS) return done(TRM_ERR_READ);
  if (get16(header + 2) != 1) return done(-1);
  // The id counter sits at byte 8 in both versions and is carried over. The old 8-byte header is
  // then copied whole and only its version number replaced.
  std::string image = new_file_image(get32(header + 8));
  image.resize(TRM_RECORD_AREA);
  memcpy(image.data(), header, 8);
  put16(reinterpret_cast<uint8_t *>(image.data()) + 2, TRM_FILE_VERSION);
  uint64_t size = file_size(in), offset = 12;
  for (;;) {
    // A version-1 record has a 44-byte head: mark at 0, id at 8, the five links from 12, child
    // count at 32, data length at 36 and name length at 40. Data and name follow it; there is no
    // extra blob.
    uint8_t old[44];
    uint32_t got = 0;
    wz_pread_some(in, old, sizeof old, offset, &got);
    if (got < sizeof old) break;
    uint32_t data_len = get32(old + 36), name_len = get32(old + 40);
    uint64_t end = offset + 44 + static_cast<uint64_t>(data_len) + name_len;
    // Unlike the load scan, the conversion does not cut an overlong last record but gives up, and
    // the old file stays unchanged for the caller to deal with.
    if (end > size || name_len > TRM_MAX_NAME_LEN) return done(TRM_ERR_READ);
    if (get16(old) == 1) {
      std::string body(data_len + name_len, '\0');
      if (read_exact(in, body.data(), static_cast<uint32_t>(body.size()), offset + 44) !=
          QV_SUCCESS) {
        return done(TRM_ERR_READ);
      }
      tree_node n{};
      n._id = get32(old + 8);
      n._is_root = n._id == 1;
      n._child_count = get32(old + 32);
      n._data_len = data_len;
      n._name_len = name_len;
      // The version-1 head supplies no hashes, so they are computed from the contents here.
      n._data_hash = qv_generate_hash_from_size_crc_hashvalue(body.data(), data_len);
      n._name_hash = qv_generate_hash_from_size_crc_hashvalue(body.data() + data_len, name_len);
      n._create_time = n._save_time = t->_last_access;
      std::string record(kInfoEnd, '\0');
      uint8_t *p = reinterpret_cast<uint8_t *>(record.data());
      put16(p, 1);
      put16(p + 2, 0xFFFF);
      put32(p + 4, TRM_NODE_INFO_SIZE + data_len + name_len);
      // This node has no pointers, so encode_info writes its links as 0, and the ids from the old
      // record are put in directly afterwards.
      encode_info(&n, p + kHead);
      uint32_t parent = get32(old + 12);
      // Version 1 knows the root as id 1. Children are given the parent id 0x80000001 instead,
      // which lies in the range the rest of the code recognises as the root; the sibling and child
      // ids are copied as they are.
      put32(p + kHead + 4, parent == 1 ? TRM_ROOT_ID_BASE + 1 : parent);
      for (int i = 1; i < 5; ++i) put32(p + kHead + 4 + 4 * i, get32(old + 12 + 4 * i));
      image += record + body;
    }
    offset = end;
  }
  if (image.size() == TRM_RECORD_AREA) image.push_back('\0');
  WZ_REPLACE_FILE out;
  int32_t ret = wz_replace_begin(t->_path, ".cur", &out);
  if (ret != QV_SUCCESS) return done(ret);
  if (wz_pwrite_all(out._fd, image.data(), static_cast<uint32_t>(image.size()), 0) != QV_SUCCESS) {
    wz_replace_abort(&out);
    return done(TRM_ERR_WRITE);
  }
  // From here on the done helper must not be used, as it would close the input a second time; its
  // resets are repeated below instead.
  qv_close_ex(in);
  in = -1;
  ret = wz_replace_commit(&out);
  t->_append_pos = TRM_RECORD_AREA;
  t->_compaction_running = 0;
  if (ret != QV_SUCCESS) return ret;
  t->_compaction_wanted = 0;
  t->_free_count = 0;
  return QV_SUCCESS;
}

namespace {

// The file a new tree with one node would leave: counter 2, the root's record at the start of the
// record area, the node's (id 2, the data) after it.
std::string one_record_image(uint32_t root_id, const std::string &data) {
  uint32_t now = 0;
  qv_time_ms(&now);
  tree_node root{}, child{};
  root._id = root_id;
  root._is_root = 1;
  // Pointers to the local child are enough, because encoding turns them into id 2 and nothing
  // keeps them.
  root._first_child = root._last_child = &child;
  root._child_count = 1;
  root._create_time = root._save_time = now;
  child._id = 2;
  child._parent = &root;
  child._data_len = static_cast<uint32_t>(data.size());
  child._data_hash = qv_generate_hash_from_size_crc_hashvalue(data.data(), child._data_len);
  child._create_time = child._save_time = now;
  std::string image = new_file_image(2);
  // Drops the filler byte so that the root's record starts at 76. It has no parts and takes 92
  // bytes, so the child starts at 168; with 10 bytes of data the file is 168 + 102 = 270 bytes
  // long.
  image.resize(TRM_RECORD_AREA);
  image.append(encode_record(&root, std::string(), std::string(), std::string()));
  image.append(encode_record(&child, data, std::string(), std::string()));
  return image;
}

}  // namespace

namespace {

constexpr size_t kFlushThreads = 15;  // beside the thread that hands them a batch

// Threads that flush the files of a batch side by side, made once and kept. Flushes that wait
// together are served by the same device flushes and journal commits, where one after another
// each pays its own; making and joining a thread for each file of each batch cost several times
// the flushes themselves on a loaded machine (thread stacks mapped and unmapped each time).
class FlushPool {
 public:
  // Runs flush(i) for every i below count on the pool's threads and the caller's, and returns
  // when every one has run. One batch at a time: a second caller waits for the first.
  void run(size_t count, const std::function<void(size_t)> &flush) {
    std::lock_guard<std::mutex> one_batch(batch_lock_);
    std::unique_lock<std::mutex> hold(lock_);
    // One fewer than the items, because the caller works too. The count must be at least 1, or the
    // subtraction wraps.
    start_threads(count - 1);
    // Only a pointer is kept, so the function must outlive the batch; it does, because run returns
    // only after the last item has ended.
    job_ = &flush;
    count_ = count;
    next_ = 0;
    work_.notify_all();
    take_items(hold);
    // take_items returns once every item has been handed out, but some may still be running on
    // other threads.
    done_.wait(hold, [this] { return running_ == 0; });
    job_ = nullptr;
    count_ = next_ = 0;
  }

  // Final for this pool, because stop_ is never reset. It must not be called while a batch is
  // running.
  void stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread &t : threads_) t.join();
    threads_.clear();
  }

  pid_t owner() const { return owner_; }

 private:
  // Runs items until none is left; under lock_, which it drops around each flush.
  void take_items(std::unique_lock<std::mutex> &hold) {
    while (next_ < count_) {
      // The index is taken under the lock, so each item runs exactly once, on whichever thread
      // comes first.
      size_t i = next_++;
      ++running_;
      const std::function<void(size_t)> *job = job_;
      hold.unlock();
      (*job)(i);
      hold.lock();
      if (--running_ == 0 && next_ >= count_) done_.notify_all();
    }
  }

  void worker() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      // A thread that wakes after the others have taken everything finds next_ equal to count_ and
      // sleeps again.
      work_.wait(hold, [this] { return stop_ || next_ < count_; });
      if (stop_) return;
      take_items(hold);
    }
  }

  // Up to kFlushThreads, made as a batch first needs them; under lock_.
  void start_threads(size_t wanted) {
    while (threads_.size() < wanted && threads_.size() < kFlushThreads && !no_more_threads_) {
      try {
        threads_.emplace_back(&FlushPool::worker, this);
      } catch (const std::system_error &) {
        no_more_threads_ = true;  // the threads there (and the caller) do the work
      }
    }
  }

  std::mutex batch_lock_;
  std::mutex lock_;
  std::condition_variable work_;  // items came, or stop
  std::condition_variable done_;  // the last item of a batch ended
  const std::function<void(size_t)> *job_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  size_t running_ = 0;
  bool stop_ = false;
  bool no_more_threads_ = false;
  std::vector<std::thread> threads_;
  pid_t owner_ = getpid();
};

std::mutex g_flush_pool_lock;
FlushPool *g_flush_pool = nullptr;    // under g_flush_pool_lock
FlushPool *g_parents_pool = nullptr;  // kept, never touched: its threads are in the parent

// The pool; a pool made before a fork belongs to the parent (its threads are not here) and is
// left alone.
FlushPool *flush_pool() {
  std::lock_guard<std::mutex> hold(g_flush_pool_lock);
  if (g_flush_pool != nullptr && g_flush_pool->owner() != getpid()) {
    g_parents_pool = g_flush_pool;
    g_flush_pool = nullptr;
  }
  if (g_flush_pool == nullptr) g_flush_pool = new (std::nothrow) FlushPool;
  return g_flush_pool;
}

}  // namespace

void trm_stop_flush_threads(void) {
  FlushPool *pool = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_flush_pool_lock);
    if (g_flush_pool != nullptr && g_flush_pool->owner() == getpid()) pool = g_flush_pool;
    if (g_flush_pool != nullptr && pool == nullptr) g_parents_pool = g_flush_pool;
    // The pool is detached under the lock but stopped outside it, so joining the threads does not
    // hold up a caller who wants a new pool. No batch may be running on the old one, as it is
    // deleted here.
    g_flush_pool = nullptr;
  }
  if (pool == nullptr) return;
  pool->stop();
  delete pool;
}

namespace {

// Runs flush(i) for every i below count, side by side on the pool's threads.
void flush_together(size_t count, const std::function<void(size_t)> &flush) {
  // A single file is flushed on the calling thread. The same plain loop takes over when no pool
  // could be allocated, which is slower but gives the same result.
  FlushPool *pool = count > 1 ? flush_pool() : nullptr;
  if (pool != nullptr) {
    pool->run(count, flush);
    return;
  }
  for (size_t i = 0; i < count; ++i) flush(i);
}

}  // namespace

void trm_write_new_tree_files(std::vector<TRM_NEW_TREE_FILE> *files) {
  // Each file is written whole into its temporary file and its write-back started; then every
  // temporary file is flushed at once and the flushed ones renamed over their paths one by one.
  // A file is renamed only after its own flush, so a crash leaves each path either as it was or
  // whole. The folders are not flushed after the renames: a power cut may undo the newest
  // renames, which leaves those paths as they were (these files are records whose loss costs a
  // fetch again), and each folder flush would wait for a journal commit of its own behind
  // everything the system has yet to write.
  std::vector<WZ_REPLACE_FILE> out(files->size());
  for (size_t i = 0; i < files->size(); ++i) {
    TRM_NEW_TREE_FILE &f = (*files)[i];
    out[i]._fd = -1;
    // A record without data is refused before any file is created, and the other files of the call
    // go on.
    if (f.data.empty()) {
      f.result = TRM_ERR_BAD_ARGUMENT;
      continue;
    }
    f.result = wz_replace_begin(f.path.c_str(), ".tmp", &out[i]);
    if (f.result != QV_SUCCESS) continue;
    std::string image = one_record_image(f.root_id, f.data);
    uint32_t count = 0;
    // Written without a flush of its own, because the flush is the part the files are meant to
    // share.
    if (qv_pwrite_unflushed(out[i]._fd, image.data(), static_cast<uint32_t>(image.size()), 0,
                            &count) != QV_SUCCESS ||
        count != image.size()) {
      f.result = TRM_ERR_WRITE;
      wz_replace_abort(&out[i]);
    }
  }
  std::vector<size_t> written;
  for (size_t i = 0; i < files->size(); ++i) {
    if ((*files)[i].result != QV_SUCCESS) continue;
    // Starts the write-back of the whole file without waiting, so the disk is already busy with
    // all files when the flushes begin. It is only a head start: the flush below is what
    // guarantees the contents.
    sync_file_range(out[i]._fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    written.push_back(i);
  }
  std::vector<int32_t> flushed(written.size(), QV_SUCCESS);
  // Each call writes only its own element of flushed, so the threads need no lock for the results.
  flush_together(written.size(),
                 [&](size_t k) { flushed[k] = qv_flush_data(out[written[k]]._fd); });
  for (size_t k = 0; k < written.size(); ++k) {
    size_t i = written[k];
    TRM_NEW_TREE_FILE &f = (*files)[i];
    // An unflushed file must not be renamed, or a crash could leave the path with incomplete
    // contents. Dropping it keeps the old file and does not affect the others.
    if (flushed[k] != QV_SUCCESS) {
      f.result = TRM_ERR_WRITE;
      wz_replace_abort(&out[i]);
      continue;
    }
    qv_close_ex(out[i]._fd);
    out[i]._fd = -1;
    wz_store_step("rename", f.path.c_str());
    if (qv_move_file(out[i]._tmp_path, f.path.c_str()) != QV_SUCCESS) {
      f.result = -1;
      // After a failed rename the path still has its earlier contents, and only the temporary file
      // has to go.
      qv_delete_file(out[i]._tmp_path);
    }
  }
}

void trm_stop_clear_file(tree *t) {
  // Takes effect only at the copy loop's next test of the flag; once the loop has ended, the
  // compaction completes.
  stop_compaction(t);
}
