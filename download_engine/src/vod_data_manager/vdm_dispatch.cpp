// The VOD data manager's reads and its dispatch pass: the play position, the download window
// and the emergency range, the index parser, copies from the data manager's memory, reads back
// from disk, and the CDN rule.
#include <cstring>
#include <memory>

#include "data_manager/file_read_view.h"
#include "index_parser/index_parser.h"
#include "vod_data_manager/vdm_internal.h"

namespace {

// Serves a player's reads from a file that is still being downloaded. vdm_vod_async_read_file
// answers from filled buffers at once, or parks the read as the manager's one pending read and
// runs vdm_period_dispatch, which the timer repeats. A pass places the window at the play
// position, drops units nobody wants, fills others from the data manager's memory or disk, and
// hands over the range needed most urgently. _buffer_list owns the unit buffers, while _mem_ranges
// lists the filled units and _waiting_ranges those being read from disk, so the three must change
// together.
struct ScopedRangeList {
  RANGE_LIST list;
  ScopedRangeList() { range_list_init(&list); }
  ~ScopedRangeList() { range_list_clear(&list); }
  ScopedRangeList(const ScopedRangeList &) = delete;
  ScopedRangeList &operator=(const ScopedRangeList &) = delete;
};

// A step of 0, as from a missing data manager, leaves the value alone. 100000 with a step of 65536
// gives 65536.
uint64_t round_down(uint64_t value, uint64_t step) {
  return step != 0 ? value / step * step : value;
}

uint32_t block_size_of(DATA_MANAGER *dm) {
  return dm != nullptr ? dm_get_block_size(dm) : 0;
}

bool is_check_data(DATA_MANAGER *dm) {
  return dm != nullptr && dm_vod_is_check_data_mode(dm) != 0;
}

bool is_no_disk(DATA_MANAGER *dm) {
  return dm != nullptr && dm_vod_is_no_disk_mode(dm) != 0;
}

uint64_t ranges_bytes(const RANGE_LIST *list, uint64_t file_size) {
  uint64_t total = 0;
  for (RANGE_LIST_NODE *n = list->head; n != nullptr; n = n->next)
    total += range_to_length(&n->range, file_size);
  return total;
}

// The units of a read, the length cut at the file size.
RANGE read_range(uint64_t position, uint64_t length, uint64_t file_size) {
  return pos_length_to_range(position, length, file_size);
}

// The whole read lies in one index range.
bool vdm_pos_is_in_range_list(uint64_t position, uint64_t length, uint64_t file_size,
                              const RANGE_LIST *list) {
  // Has to come first: the subtraction on the next line would wrap for a position past the end.
  if (position >= file_size || length == 0) return false;
  if (length > file_size - position) length = file_size - position;
  RANGE r = read_range(position, length, file_size);
  for (RANGE_LIST_NODE *n = list->head; n != nullptr; n = n->next) {
    // The sums are 64 bits wide so that a range ending near the top of the unit numbers does not
    // wrap.
    if (n->range.index <= r.index && static_cast<uint64_t>(r.index) + r.num <=
                                         static_cast<uint64_t>(n->range.index) + n->range.num)
      return true;
  }
  return false;
}

// Copies the read's bytes out of the buffer nodes; false when a unit has no filled node.
bool vdm_write_data_buffer(VOD_DATA_MANAGER *vdm, uint64_t position, uint64_t length, char *out) {
  // Goes unit by unit. With a unit of 16384, a read of 20000 bytes at 20000 takes 12768 bytes from
  // offset 3616 of unit 1, then 7232 from unit 2. On false, out may already be partly written. The
  // length must have been cut at the file's end, since the last unit holds no bytes beyond it.
  uint32_t unit = vdm_unit();
  uint64_t done = 0;
  while (done < length) {
    uint64_t at = position + done;
    auto it = vdm->_buffer_list.find(static_cast<uint32_t>(at / unit));
    if (it == vdm->_buffer_list.end() || it->second._state != VDM_NODE_FILLED) return false;
    const VDM_BUFFER_NODE &node = it->second;
    uint64_t offset = at % unit;
    // Also makes sure that each round copies at least one byte, so the loop ends.
    if (offset >= node._data_length) return false;
    uint64_t piece = node._data_length - offset;
    if (piece > length - done) piece = length - done;
    memcpy(out + done, node._buffer + offset, piece);
    done += piece;
  }
  return true;
}

// Bytes of the read that the file holds; 0 when the read starts at or past its end.
uint64_t answerable_length(uint64_t position, uint64_t length, uint64_t file_size) {
  if (position >= file_size) return 0;
  // Written as a subtraction because position + length could overflow.
  return length < file_size - position ? length : file_size - position;
}

bool read_ready(VOD_DATA_MANAGER *vdm, uint64_t position, uint64_t length, uint64_t file_size) {
  RANGE r = read_range(position, length, file_size);
  // Being in memory is not enough: with data checking on, a unit can be here before its check has
  // passed. An empty range is never ready.
  return r.num != 0 && range_list_is_include(&vdm->_mem_ranges, &r) != 0 &&
         vdm_is_range_checked(vdm, &r) != 0;
}

int32_t vdm_process_index_parser(VOD_DATA_MANAGER *vdm, DATA_MANAGER *dm, uint64_t file_size) {
  // Both results are needed; with only one of them the parser runs again on the next pass.
  if (vdm->_index_ranges.node_num != 0 && vdm->_bit_rate != 0) return VDM_ERR_INDEX_PARSED;
  char *name = nullptr;
  if (dm != nullptr) dm_get_filnal_file_name(dm, &name);
  if (name == nullptr || name[0] == '\0') return VDM_ERR_READ_TIMEOUT;
  uint32_t unit = vdm_unit();
  RANGE head = pos_length_to_range(0, static_cast<uint64_t>(g_vdm._head_units) * unit, file_size);
  // The head has not arrived yet, which is no failure: a later pass tries again.
  if (head.num == 0 || range_list_is_include(&vdm->_mem_ranges, &head) == 0) return QV_SUCCESS;
  uint64_t head_bytes = range_to_length(&head, file_size);
  // Sized in whole units, so it also covers a file shorter than the head asked for.
  std::unique_ptr<char[]> copy(new char[static_cast<size_t>(g_vdm._head_units) * unit]);
  if (!vdm_write_data_buffer(vdm, 0, head_bytes, copy.get())) return QV_SUCCESS;
  size_t n = strlen(name);
  // The data file's name may carry the download suffix.
  if (n > 3 && strcmp(name + n - 3, ".qz") == 0) n -= 3;
  int32_t kind = IP_KIND_UNKNOWN;
  // Compares within the first n bytes, because the name does not end there once the suffix is cut.
  // For film.rm.qz, n falls from 10 to 7 and .rm matches at offset 4.
  auto ends = [&](const char *suffix) {
    size_t k = strlen(suffix);
    return n >= k && memcmp(name + n - k, suffix, k) == 0;
  };
  if (ends(".RM") || ends(".rm")) {
    kind = IP_KIND_RM;
  } else if (ends(".WMV") || ends(".wmv")) {
    // The name decides first; FLV is recognised by its first three bytes, whatever the file is
    // called.
    kind = IP_KIND_ASF;
  } else if (head_bytes >= 3 && memcmp(copy.get(), "FLV", 3) == 0) {
    kind = IP_KIND_FLV;
  }
  uint32_t second = 0;
  int32_t ret =
      ip_get_index_range_list_by_file_head(copy.get(), static_cast<uint32_t>(head_bytes), file_size,
                                           kind, &vdm->_index_ranges, &vdm->_bit_rate, &second);
  // A head that was too short is tried with one unit more on a later pass, up to 30 units. Any
  // other result, success included, goes back to 1. The count is in g_vdm and so is shared by the
  // managers.
  if (ret == IP_ERR_HEAD_TOO_SHORT && g_vdm._head_units <= 29) {
    ++g_vdm._head_units;
  } else {
    g_vdm._head_units = 1;
  }
  return QV_SUCCESS;
}

// Units of ranges that the data manager holds in memory are copied into pool buffers.
void vdm_get_dm_buffer_to_buffer_list(VOD_DATA_MANAGER *vdm, DATA_MANAGER *dm,
                                      const RANGE_LIST *ranges) {
  uint32_t unit = vdm_unit();
  ScopedRangeList freed;
  for (RANGE_LIST_NODE *n = ranges->head; n != nullptr; n = n->next) {
    for (uint32_t i = 0; i < n->range.num; ++i) {
      uint32_t index = n->range.index + i;
      RANGE one{index, 1};
      // Units that have a node already, filled or waiting, are left alone, so one unit never gets
      // two buffers.
      if (vdm->_buffer_list.count(index) != 0 || dm_range_is_recv(dm, &one) == 0) continue;
      LIST records;
      list_init(&records);
      if (dm_get_range_data_buffer(dm, index, 1, &records) != QV_SUCCESS) continue;
      for (LIST_NODE *x = LIST_BEGIN(records); x != LIST_END(records); x = LIST_NEXT(x)) {
        auto *rec = static_cast<RANGE_DATA_BUFFER *>(LIST_VALUE(x));
        if (rec->_data_ptr == nullptr || index < rec->_range.index) continue;
        // A record may begin before the wanted unit: for unit 42 in a record that starts at 40,
        // the data lies two units in.
        uint64_t offset = static_cast<uint64_t>(index - rec->_range.index) * unit;
        if (offset >= rec->_data_length) continue;
        uint64_t left = rec->_data_length - offset;
        // The bytes are copied, so the node does not depend on the data manager's buffer. The last
        // piece of a record may be shorter than a unit.
        if (vdm_add_filled_unit(vdm, index, rec->_data_ptr + offset,
                                static_cast<uint32_t>(left < unit ? left : unit)) == QV_SUCCESS)
          range_list_add_range(&freed.list, &one, nullptr, nullptr);
        // Reached as well when the pool had no buffer; the unit then stays out of the freed list
        // and a later pass can try it again.
        break;
      }
      list_clear(&records);
    }
  }
  // Without a disk the data manager's memory is the other copy, so it is told just the units that
  // were really copied here.
  if (is_no_disk(dm) && freed.list.node_num != 0)
    dm_vod_no_disk_notify_free_data_buffer(dm, &freed.list);
}

void vdm_notify_read_data_result(TMP_FILE *, void *owner, RANGE_DATA_BUFFER *buffer, int32_t result,
                                 uint32_t) {
  auto *vdm = static_cast<VOD_DATA_MANAGER *>(owner);
  // Everything needed from the record is read out before the record is freed below.
  uint32_t index = buffer->_range.index;
  char *data = buffer->_data_ptr;
  uint32_t length = buffer->_buffer_length;
  free_range_data_buffer_node(buffer);
  // Must come before any use of the manager's lists or of the buffer: after a module stop neither
  // belongs to the running stream.
  if (vdm_data_buffer_read_home(data) == 0) {
    // The module stopped while the read ran: the buffer went with its region, and the record
    // is one the stop kept for this answer.
    vdm_release_retired_managers();
    return;
  }
  auto it = vdm->_task != nullptr ? vdm->_buffer_list.find(index) : vdm->_buffer_list.end();
  // The unit may have been dropped while the read ran, and even asked for again with another
  // buffer. Only the waiting node that still holds this very buffer may take the data.
  if (result != QV_SUCCESS || it == vdm->_buffer_list.end() || it->second._buffer != data ||
      it->second._state != VDM_NODE_WAITING) {
    if (it != vdm->_buffer_list.end() && it->second._buffer == data &&
        it->second._state == VDM_NODE_WAITING) {
      // The read failed while its node still waited. Removing the node and its waiting mark lets a
      // later pass ask for the unit again.
      vdm->_buffer_list.erase(it);
      RANGE one{index, 1};
      range_list_delete_range(&vdm->_waiting_ranges, &one, nullptr, nullptr);
    }
    // Drop left this buffer to the read, so it is freed here, whether the read failed or its node
    // is gone.
    vdm_free_data_buffer(vdm, &data, length);
    return;
  }
  // The node's state and both range lists move together before the pending read is tried, since
  // read_ready looks at _mem_ranges and the copy at the node.
  it->second._state = VDM_NODE_FILLED;
  RANGE one{index, 1};
  range_list_delete_range(&vdm->_waiting_ranges, &one, nullptr, nullptr);
  range_list_add_range(&vdm->_mem_ranges, &one, nullptr, nullptr);
  vdm_try_answer_pending(vdm);
  // The last read-back of a pass came home and a read still waits: the next pass (which reads
  // back the next units) runs now rather than at the 300 ms tick. The reader takes what reached
  // the disk from the file itself, so the units it waits for are often ones to be read back.
  if (vdm->_pending != 0 && vdm->_task != nullptr && vdm->_waiting_ranges.node_num == 0)
    vdm_on_timer(vdm);
}

// Units of ranges already written to disk are read back, at most about ten at a time.
void vdm_alloc_buffer_for_waiting_list(VOD_DATA_MANAGER *vdm, DATA_MANAGER *dm,
                                       const RANGE_LIST *ranges, uint64_t file_size) {
  for (RANGE_LIST_NODE *n = ranges->head; n != nullptr; n = n->next) {
    for (uint32_t i = 0; i < n->range.num; ++i) {
      // Tested before each ask, so up to eleven units can be waiting. The count covers the whole
      // manager, so both calls in one pass share it.
      if (range_list_get_total_num(&vdm->_waiting_ranges) > 10) return;
      uint32_t index = n->range.index + i;
      RANGE one{index, 1};
      // The node test also skips units whose read is still running.
      if (vdm->_buffer_list.count(index) != 0 || dm_range_is_write(dm, &one) == 0) continue;
      uint32_t data_length = static_cast<uint32_t>(range_to_length(&one, file_size));
      if (data_length == 0) continue;
      uint32_t length = data_length;
      char *buffer = nullptr;
      // length comes back rounded up to whole units, while data_length keeps the bytes to read;
      // the record and the node carry both. Once the pool has nothing left, later units would fare
      // no better, so the walk ends.
      if (vdm_get_data_buffer(vdm, &buffer, &length) != QV_SUCCESS) return;
      RANGE_DATA_BUFFER *rec = nullptr;
      if (alloc_range_data_buffer_node(&rec) != QV_SUCCESS) {
        vdm_free_data_buffer(vdm, &buffer, length);
        return;
      }
      rec->_range = one;
      rec->_data_length = data_length;
      rec->_buffer_length = length;
      rec->_data_ptr = buffer;
      // The read's callback finds the node by its unit, so the node has to be in the list before
      // the read is asked for.
      vdm->_buffer_list[index] =
          VDM_BUFFER_NODE{index, 1, data_length, length, buffer, VDM_NODE_WAITING};
      // Lent before the read is asked for: a read the file cannot take is answered within the ask.
      vdm_data_buffer_read_lent();
      if (dm_asyn_read_data_buffer(dm, rec, vdm_notify_read_data_result, vdm) != QV_SUCCESS) {
        vdm_data_buffer_read_home(buffer);
        vdm->_buffer_list.erase(index);
        free_range_data_buffer_node(rec);
        vdm_free_data_buffer(vdm, &buffer, length);
        continue;
      }
      range_list_add_range(&vdm->_waiting_ranges, &one, nullptr, nullptr);
    }
  }
}

// Whether the CDN should help, the other tasks paused while it does.
void vdm_cdn_use_dispatch(VOD_DATA_MANAGER *vdm, DATA_MANAGER *dm, uint64_t file_size) {
  void *task = vdm->_task;
  RANGE_LIST *received = dm != nullptr ? dm_get_recved_range_list(dm) : nullptr;
  uint64_t end = received != nullptr
                     ? vdm_get_continuing_end_pos(vdm->_read_pos, received, file_size)
                     : vdm->_read_pos;
  uint64_t b = vdm_cal_bytes_per_second(vdm->_bit_rate, file_size);
  uint64_t speed = g_vdm_task_ops._task_speed != nullptr ? g_vdm_task_ops._task_speed(task) : 0;
  uint64_t cdn = g_vdm_task_ops._cdn_speed != nullptr ? g_vdm_task_ops._cdn_speed(task) : 0;
  // Help is wanted when the other sources bring at most one and a half times the play rate. With b
  // = 65536 the bound is 196608: 150000 in total with 60000 from the CDN gives 180000 and asks for
  // help, with 50000 from the CDN it gives 200000 and does not. The first test also keeps the
  // subtraction from wrapping.
  bool help = cdn >= speed || (speed - cdn) * 2 <= 3 * b;
  uint64_t downloaded =
      g_vdm_task_ops._downloaded_bytes != nullptr ? g_vdm_task_ops._downloaded_bytes(task) : 0;
  // Overrules the speed test when data continues past the read position and either the whole file
  // is down or more than 70 seconds of play lie ahead.
  if (end > vdm->_read_pos && (downloaded >= file_size || end - vdm->_read_pos > 70 * b))
    help = false;
  uint32_t decision = help ? 1 : 0;
  if (decision == vdm->_cdn_help) {
    // An unchanged decision is repeated only on the 35th pass after the last call: the counter
    // runs from 0 and passes the test at 34. A changed one is sent at once.
    if (g_vdm._cdn_counter++ > 33) {
      if (g_vdm_task_ops._pause_download_except_task != nullptr)
        g_vdm_task_ops._pause_download_except_task(task, static_cast<int32_t>(decision));
      g_vdm._cdn_counter = 0;
    }
  } else {
    if (decision == 0) ++vdm->_cdn_withdrawals;
    vdm->_cdn_help = decision;
    if (g_vdm_task_ops._pause_download_except_task != nullptr)
      g_vdm_task_ops._pause_download_except_task(task, static_cast<int32_t>(decision));
    g_vdm._cdn_counter = 0;
  }
  // Unlike the pausing of other tasks, the mode is set on every pass.
  if (g_vdm_task_ops._set_cdn_mode != nullptr)
    g_vdm_task_ops._set_cdn_mode(task, static_cast<int32_t>(decision));
}

}  // namespace

uint32_t vdm_cal_bytes_per_second(uint32_t bit_rate, uint64_t file_size) {
  // Bits to bytes, rounded up: 1000001 bits give 125001 bytes. The result is at least 1 for a
  // known rate.
  if (bit_rate != 0) return static_cast<uint32_t>((static_cast<uint64_t>(bit_rate) + 7) / 8);
  // With the rate unknown, a file above 200 MiB is taken to play at 256 KiB a second, a smaller
  // one at 64 KiB.
  return file_size > 209715200ull ? 262144u : 65536u;
}

uint32_t vdm_get_bytes_per_second(uint32_t bit_rate) {
  // A size of 0 means that an unknown rate gives 65536 here even for a large file.
  return vdm_cal_bytes_per_second(bit_rate, 0);
}

// Finds where the data holding the position stops; the position itself comes back when its unit is
// absent. With a unit of 16384, position 20000 and units 1 to 3 present, the answer is 65536. The
// early break needs ranges in ascending order, and a file size of 0 leaves the end uncut.
uint64_t vdm_get_continuing_end_pos(uint64_t position, const RANGE_LIST *ranges,
                                    uint64_t file_size) {
  uint32_t unit = vdm_unit();
  uint64_t index = position / unit;
  for (RANGE_LIST_NODE *n = ranges->head; n != nullptr; n = n->next) {
    if (n->range.index > index) break;
    uint64_t end_unit = static_cast<uint64_t>(n->range.index) + n->range.num;
    if (index < end_unit) {
      uint64_t end = end_unit * unit;
      return file_size != 0 && end > file_size ? file_size : end;
    }
  }
  return position;
}

void vdm_drop_node(VOD_DATA_MANAGER *vdm, uint32_t unit) {
  auto it = vdm->_buffer_list.find(unit);
  if (it == vdm->_buffer_list.end()) return;
  RANGE one{unit, 1};
  if (it->second._state == VDM_NODE_FILLED) {
    vdm_free_data_buffer(vdm, &it->second._buffer, it->second._buffer_length);
  } else {
    // The buffer is being read into: it comes back to the pool with the read's answer.
    range_list_delete_range(&vdm->_waiting_ranges, &one, nullptr, nullptr);
  }
  // With the node gone, the callback of a read still running finds no match and frees the buffer
  // itself.
  vdm->_buffer_list.erase(it);
  range_list_delete_range(&vdm->_mem_ranges, &one, nullptr, nullptr);
}

int32_t vdm_add_filled_unit(VOD_DATA_MANAGER *vdm, uint32_t unit, const char *data,
                            uint32_t data_length) {
  // A unit that has a node keeps it; the new data is not copied over it.
  if (vdm->_buffer_list.count(unit) != 0) return QV_SUCCESS;
  uint32_t length = data_length;
  char *buffer = nullptr;
  int32_t ret = vdm_get_data_buffer(vdm, &buffer, &length);
  if (ret != QV_SUCCESS) return ret;
  memcpy(buffer, data, data_length);
  // data_length is the bytes that count, length the rounded size under which the buffer is later
  // freed.
  vdm->_buffer_list[unit] = VDM_BUFFER_NODE{unit, 1, data_length, length, buffer, VDM_NODE_FILLED};
  RANGE one{unit, 1};
  return range_list_add_range(&vdm->_mem_ranges, &one, nullptr, nullptr);
}

int32_t vdm_is_range_checked(VOD_DATA_MANAGER *vdm, const RANGE *range) {
  DATA_MANAGER *dm = vdm_task_dm(vdm->_task);
  if (!is_check_data(dm)) return 1;
  // A range that touches the index passes without a check, so the player can have the index before
  // its blocks are verified.
  if (range_list_is_relevant(&vdm->_index_ranges, range) != 0) return 1;
  return dm_range_is_check(dm, range) != 0 ? 1 : 0;
}

void vdm_answer_pending(VOD_DATA_MANAGER *vdm, int32_t error, uint64_t length) {
  // The request is taken out and cleared before the callback runs, so a new read made from the
  // callback finds no pending one and is not wiped afterwards. _read_pos and _read_len stay,
  // because the next read is compared with them.
  VDM_ANSWER_CALLBACK callback = vdm->_callback;
  void *request = vdm->_request_id;
  vdm->_pending = 0;
  vdm->_request_id = nullptr;
  vdm->_time_limit = 0;
  vdm->_callback = nullptr;
  if (callback != nullptr) callback(request, error, length);
}

void vdm_try_answer_pending(VOD_DATA_MANAGER *vdm) {
  if (vdm->_pending == 0) return;
  uint64_t size = vdm_task_file_size(vdm->_task);
  // Tested with the length asked for; the answer carries the length cut at the file's end.
  if (!read_ready(vdm, vdm->_read_pos, vdm->_read_len, size)) return;
  uint64_t length = answerable_length(vdm->_read_pos, vdm->_read_len, size);
  if (!vdm_write_data_buffer(vdm, vdm->_read_pos, length, vdm->_read_buffer)) return;
  vdm_answer_pending(vdm, QV_SUCCESS, length);
}

int32_t vdm_vod_async_read_file(uint32_t task_id, uint64_t position, uint64_t length, char *buffer,
                                uint32_t time_limit, void *request_id,
                                VDM_ANSWER_CALLBACK callback) {
  void *task = g_vdm_task_ops._find_task != nullptr ? g_vdm_task_ops._find_task(task_id) : nullptr;
  if (task == nullptr) return VDM_ERR_TASK_GONE;
  VOD_DATA_MANAGER *vdm = vdm_find_manager(task);
  if (vdm == nullptr) {
    int32_t ret = vdm_create_manager(task, &vdm);
    if (ret != QV_SUCCESS) return ret;
    if (vdm_is_buffer_alloced() == 0) vdm_vod_malloc_vod_buffer();
    if (vdm_task_is_p2sp(task) == 0) return VDM_ERR_NOT_P2SP;
    DATA_MANAGER *dm = vdm_task_dm(task);
    if (dm != nullptr) dm_set_vod_mode(dm, 1);
    if (g_vdm_task_ops._set_cdn_mode != nullptr) g_vdm_task_ops._set_cdn_mode(task, 1);
    // One film streams at a time: another task's streaming stops.
    vdm_stop_other_streaming(task);
  }
  for (VDM_POSITION_SLOT &slot : g_vdm_slots) {
    if (slot._task_id == task_id) slot._play_pos = position;
  }
  // One read waits at a time. The same request again is refused, while a different one takes the
  // place of the old, which is answered as replaced first.
  if (vdm->_pending != 0) {
    if (vdm->_request_id == request_id) return VDM_ERR_READ_PENDING;
    vdm_answer_pending(vdm, VDM_ERR_READ_REPLACED, vdm->_read_len);
  }
  if (vdm_task_is_p2sp(task) == 0) return VDM_ERR_NOT_P2SP;
  uint64_t size = vdm_task_file_size(task);
  if (length == 0 || size == 0) return VDM_ERR_BAD_LENGTH;
  // Nothing of the file lies at or past its end.
  if (position >= size) return VDM_ERR_BAD_LENGTH;
  // A read that starts where the last one from the play position ended is playback and moves the
  // position, even inside the index: after 65536 bytes at 0, a read at 65536 follows on. Any other
  // read within the index leaves it alone, so fetching the index does not drag the window away
  // from the picture being played.
  if (vdm->_read_len != 0 && position == vdm->_play_pos + vdm->_read_len) {
    vdm->_play_pos = position;
  } else if (!vdm_pos_is_in_range_list(position, length, size, &vdm->_index_ranges)) {
    if (position == 0 && vdm->_play_pos == 0 && vdm->_play_state == VDM_PLAY_STATE_CREATED) {
      vdm->_play_state = VDM_PLAY_STATE_BUFFERING;
      vdm->_state_time_s = vdm_now_s();
    }
    vdm->_play_pos = position;
  }
  if (read_ready(vdm, position, length, size)) {
    vdm->_read_pos = position;
    vdm->_read_len = length;
    uint64_t n = answerable_length(position, length, size);
    if (vdm_write_data_buffer(vdm, position, n, buffer)) {
      // The answer goes out before this function returns, and nothing is left pending.
      callback(request_id, QV_SUCCESS, n);
      return QV_SUCCESS;
    }
  }
  uint32_t now = vdm_now_ms();
  vdm->_request_time = now;
  // Asking again for the same position keeps the first start of the wait; a new position, or
  // position 0, starts it afresh.
  if (vdm->_wait_start_set == 0 || position != vdm->_read_pos || position == 0) {
    vdm->_wait_start = now;
    vdm->_wait_start_set = 1;
  }
  // The read is fully parked before the pass runs, because the pass may already answer it.
  vdm->_pending = 1;
  vdm->_read_pos = position;
  vdm->_read_len = length;
  vdm->_time_limit = time_limit;
  vdm->_request_id = request_id;
  vdm->_callback = callback;
  vdm->_read_buffer = buffer;
  int32_t ret = vdm_period_dispatch(vdm, 0);
  // A failure is reported through the return value, with the request cleared and the callback not
  // called, so the read gets one answer. If the pass has answered it already, the result is
  // success.
  if (ret != QV_SUCCESS && ret != VDM_ERR_INDEX_PARSED && vdm->_pending != 0) {
    vdm->_pending = 0;
    vdm->_request_id = nullptr;
    vdm->_callback = nullptr;
    return ret;
  }
  return QV_SUCCESS;
}

int32_t vdm_period_dispatch(VOD_DATA_MANAGER *vdm, int32_t mark) {
  void *task = vdm->_task;
  if (task == nullptr) return VDM_ERR_TASK_GONE;
  uint32_t now = vdm_now_ms();
  bool timed_out =
      vdm->_pending != 0 && vdm->_time_limit > 0 && now - vdm->_request_time > vdm->_time_limit;
  // A forced pass (mark not 0) goes on despite the timeout and reports it at its end. A time limit
  // of 0 never runs out.
  if (mark == 0 && timed_out) return VDM_ERR_READ_TIMEOUT;
  if (g_vdm_task_ops._task_state != nullptr && g_vdm_task_ops._task_state(task) == 4)
    return VDM_ERR_TASK_GONE;
  if (vdm_task_is_p2sp(task) == 0) return VDM_ERR_NOT_P2SP;
  uint64_t size = vdm_task_file_size(task);
  if (size == 0) return VDM_ERR_NOT_P2SP;
  DATA_MANAGER *dm = vdm_task_dm(task);
  if (dm == nullptr) return VDM_ERR_NOT_P2SP;
  // Once the data file is open, the reader takes what is written straight from it; data that
  // must be verified first keeps coming through the reads.
  if (!is_check_data(dm) && g_vdm_task_ops._task_id != nullptr)
    file_read_view_publish(&dm->_file, g_vdm_task_ops._task_id(task));
  uint32_t unit = vdm_unit();
  uint32_t buffer_bytes = 0;
  vdm_get_vod_buffer_size(&buffer_bytes);

  // The download window: a minute of play, within the buffer, less the index.
  int64_t window_len = static_cast<int64_t>(60) * vdm_cal_bytes_per_second(vdm->_bit_rate, size);
  // Ten units of the buffer stay outside the window. At 1000000 bits a second a minute is 7500000
  // bytes, which fits a 10485760-byte buffer with 16384-byte units; at 2000000 the window is cut
  // from 15000000 to 10321920.
  int64_t buffer_cap = static_cast<int64_t>(buffer_bytes) - 10 * static_cast<int64_t>(unit);
  if (buffer_cap < window_len) window_len = buffer_cap;
  window_len -= static_cast<int64_t>(ranges_bytes(&vdm->_index_ranges, size));
  uint64_t start = vdm->_play_pos;
  uint32_t block = block_size_of(dm);
  // Data is verified in whole blocks, so the window has to begin at the start of one.
  if (is_check_data(dm)) start = round_down(start, block);
  uint64_t cont_end = vdm_get_continuing_end_pos(start, &vdm->_mem_ranges, size);
  // Reaches back to the standing emergency range, so that units already ordered there are not
  // dropped below as unwanted.
  if (vdm->_emergency.num != 0 && start >= get_data_pos_from_index(vdm->_emergency.index))
    start = get_data_pos_from_index(vdm->_emergency.index);
  uint64_t window_bytes =
      window_len < 0 ? (start < size ? size - start : 0) : static_cast<uint64_t>(window_len);
  vdm->_window = pos_length_to_range(start, window_bytes, size);
  uint64_t window_end =
      get_data_pos_from_index(vdm->_window.index) + range_to_length(&vdm->_window, size);

  // The emergency range: 35 seconds of play from the continuing end, or what is left of the
  // window when plenty lies ahead already.
  uint64_t b = vdm_get_bytes_per_second(vdm->_bit_rate);
  uint64_t ahead = cont_end - vdm->_play_pos;  // unsigned: an end behind counts as far ahead
  // With b = 65536 this is 2293760 bytes.
  uint64_t emergency_len = 35 * b;
  // The 35-second test already covers the 10-second one, and the buffer time matters only when it
  // is set above 35.
  if (ahead >= 10 * b && ahead >= g_vdm._buffer_time_s * b && ahead > 35 * b)
    emergency_len = cont_end < window_end ? window_end - cont_end : 0;
  if (is_no_disk(dm) && emergency_len > buffer_bytes) emergency_len = buffer_bytes;
  if (is_check_data(dm)) {
    // Done after the distance ahead was measured. The range starts on a block and spans at least
    // one, even where the no-disk limit had made it shorter, since less could not be verified.
    cont_end = round_down(cont_end, block);
    if (emergency_len < block) emergency_len = block;
  }
  RANGE new_emergency = pos_length_to_range(cont_end, emergency_len, size);

  // The pending read's units not in memory.
  ScopedRangeList missing_read;
  // These fields keep the last read after it was answered, so the uses below that concern a
  // waiting read test _pending as well.
  RANGE last_read = read_range(vdm->_read_pos, vdm->_read_len, size);
  if (last_read.num != 0) {
    int32_t ret = range_list_add_range(&missing_read.list, &last_read, nullptr, nullptr);
    if (ret == QV_SUCCESS)
      ret = range_list_delete_range_list(&missing_read.list, &vdm->_mem_ranges);
    if (ret != QV_SUCCESS) return ret;
  }

  // Runs before the index is used below, so ranges found in this pass count at once. Its result is
  // not needed: an index parsed earlier is the normal case.
  vdm_process_index_parser(vdm, dm, size);

  ScopedRangeList index_missing;
  range_list_cp_range_list(&vdm->_index_ranges, &index_missing.list);
  range_list_delete_range_list(&index_missing.list, &vdm->_mem_ranges);
  // The index is copied before the window, so it has first call on the pool's buffers.
  vdm_get_dm_buffer_to_buffer_list(vdm, dm, &index_missing.list);

  // Drop what neither the window, the index nor a disk read still wants.
  ScopedRangeList keep;
  range_list_add_range(&keep.list, &vdm->_window, nullptr, nullptr);
  range_list_add_range_list(&keep.list, &vdm->_index_ranges);
  ScopedRangeList keep_all;
  range_list_cp_range_list(&keep.list, &keep_all.list);
  // Units being read back are kept in this list only; the data manager is later given the list
  // without them.
  range_list_add_range_list(&keep_all.list, &vdm->_waiting_ranges);
  for (auto it = vdm->_buffer_list.begin(); it != vdm->_buffer_list.end();) {
    RANGE one{it->first, 1};
    // Stepped on before the drop, which erases the node and would leave the iterator invalid.
    ++it;
    if (range_list_is_relevant(&keep_all.list, &one) == 0) vdm_drop_node(vdm, one.index);
  }
  if (is_no_disk(dm)) dm_drop_buffer_not_in_emerge_windows(dm, &keep.list);

  // Fill the window and the index from the data manager's memory, then from its disk.
  ScopedRangeList wanted;
  range_list_cp_range_list(&keep.list, &wanted.list);
  // Leaves the units that are neither filled nor on their way.
  range_list_delete_range_list(&wanted.list, &vdm->_mem_ranges);
  range_list_delete_range_list(&wanted.list, &vdm->_waiting_ranges);
  vdm_get_dm_buffer_to_buffer_list(vdm, dm, &wanted.list);
  if (!is_no_disk(dm)) {
    // Taken out again, because the copy above has just filled some of them.
    range_list_delete_range_list(&wanted.list, &vdm->_mem_ranges);
    // The waiting read's own written units are read back first: the window may begin well
    // behind it (at an older emergency range), and only about ten units are read back at a time.
    if (vdm->_pending != 0 && missing_read.list.node_num != 0) {
      range_list_delete_range_list(&missing_read.list, &vdm->_mem_ranges);
      range_list_delete_range_list(&missing_read.list, &vdm->_waiting_ranges);
      vdm_alloc_buffer_for_waiting_list(vdm, dm, &missing_read.list, size);
    }
    vdm_alloc_buffer_for_waiting_list(vdm, dm, &wanted.list, size);
  }

  if (dm_get_recved_range_list(dm) == nullptr) return VDM_ERR_NOT_P2SP;

  // Hand the emergency range and the index to the data manager when they moved on.
  RANGE old = vdm->_emergency;
  ScopedRangeList remaining;
  RANGE both = relevant_range(&old, &new_emergency);
  // The overlap of the old and new ranges, less what is in memory, is what the data manager still
  // owes from its last order.
  if (both.num != 0) {
    range_list_add_range(&remaining.list, &both, nullptr, nullptr);
    range_list_delete_range_list(&remaining.list, &vdm->_mem_ranges);
  }
  bool index_all_in = range_list_is_contained(&vdm->_mem_ranges, &vdm->_index_ranges) != 0;
  bool index_is_missing = vdm->_index_ranges.node_num != 0 && !index_all_in;
  // Both limits are in tenths of the old range. For 140 units from 100, a setting of 3 moves the
  // order at unit 142, and a minimum of 2 renews it when fewer than 28 units are left.
  uint64_t move_at = old.index + static_cast<uint64_t>(old.num) * g_vdm._window_num_to_move / 10;
  uint64_t min_left = static_cast<uint64_t>(old.num) * g_vdm._min_down_window / 10;
  bool read_in_memory =
      last_read.num == 0 || range_list_is_include(&vdm->_mem_ranges, &last_read) != 0;
  // In steady play a new order waits until enough has been used up and the index is in. A missing
  // index, a jump backwards, a forced pass or a read not in memory skips that wait.
  bool consider =
      (new_emergency.num != 0 &&
       (new_emergency.index >= move_at || range_list_get_total_num(&remaining.list) < min_left) &&
       (old.num == 0 || index_all_in)) ||
      index_is_missing || new_emergency.index < old.index || mark != 0 || !read_in_memory;
  if (consider) {
    ScopedRangeList list;
    range_list_add_range(&list.list, &new_emergency, nullptr, nullptr);
    range_list_add_range_list(&list.list, &vdm->_index_ranges);
    range_list_delete_range_list(&list.list, &vdm->_mem_ranges);
    ScopedRangeList priority;
    dm_get_priority_range(dm, &priority.list);
    bool changed = new_emergency.index != old.index || new_emergency.num != old.num;
    // An identical order is not sent again while the data manager still has priority ranges to
    // work on, unless the pass is forced.
    if (changed || mark != 0 || priority.list.node_num == 0) {
      vdm->_emergency = new_emergency;
      int32_t ret = dm_set_emerge_rangelist(dm, &list.list);
      if (ret != QV_SUCCESS) return ret;
    }
  }

  // Tested again for forced passes and for time spent in this one. It comes before the answer, so
  // a read that is late by now ends as a timeout, which the caller passes on.
  if (vdm->_pending != 0 && vdm->_time_limit > 0 &&
      vdm_now_ms() - vdm->_request_time > vdm->_time_limit)
    return VDM_ERR_READ_TIMEOUT;
  vdm_cdn_use_dispatch(vdm, dm, size);
  // Last, so that units copied in during this pass can answer the read without waiting for the
  // next tick.
  vdm_try_answer_pending(vdm);
  return QV_SUCCESS;
}

void vdm_on_timer(VOD_DATA_MANAGER *vdm) {
  if (vdm->_task == nullptr) return;
  int32_t ret = vdm_period_dispatch(vdm, 0);
  // A parsed index is not a failure. Any other error ends the waiting read with that code; with no
  // read waiting it is dropped and the next tick starts afresh.
  if (ret != QV_SUCCESS && ret != VDM_ERR_INDEX_PARSED && vdm->_pending != 0)
    vdm_answer_pending(vdm, ret, vdm->_read_len);
}
