// The user-data item list of list tasks and the manager's settings kept in it.
#include "vzm/download_manager/download_task_user_data.h"

#include <cstring>
#include <ctime>

#include "common/mempool_old.h"
#include "vzm/download_manager/download_task_list.h"
#include "vzm/download_manager/task_store.h"
#include "vzm/vz_interface.h"
#include "vzm/wz_errcode.h"

namespace {

// Four u16 words, with the item count in the last one at offset 6. The first item's head therefore
// sits at offset 8, and no item data begins before offset 12.
constexpr uint32_t kHead = 8;  // list header
constexpr uint32_t kItemHead = 4;

// Assembled byte by byte, so list offsets need no alignment and the result does not depend on the
// host's byte order.
uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t *p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void put16(std::string *s, size_t at, uint16_t v) {
  (*s)[at] = static_cast<char>(v & 0xFF);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}
void append16(std::string *s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>(v >> 8));
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Calls fn(type, data offset, data length) for each item lying wholly inside the list; fn
// answers false to stop.
template <typename F>
void walk_items(const uint8_t *list, uint32_t length, F fn) {
  // After this check length is above kHead, so the first subtraction below cannot wrap.
  if (!dt_user_data_is_item_list(list, length)) return;
  const uint32_t count = get16(list + 6);
  uint32_t at = kHead;
  for (uint32_t i = 0; i < count; ++i) {
    // at never passes length, and both tests subtract instead of adding, so a huge size cannot
    // wrap them. With length 20 and one item of 8 bytes, at goes from 8 to 20; a second item
    // promised by the count then finds 0 bytes left and the walk ends.
    if (length - at < kItemHead) return;
    const uint32_t type = get16(list + at);
    const uint32_t size = get16(list + at + 2);
    if (length - at - kItemHead < size) return;
    if (!fn(type, at + kItemHead, size)) return;
    at += kItemHead + size;
  }
}

// Only the 8 header bytes; the caller must append as many items as count says.
std::string head_list(uint16_t count) {
  std::string s;
  for (uint16_t w : {uint16_t{0}, uint16_t{0xFFFF}, uint16_t{0}, count}) append16(&s, w);
  return s;
}

uint32_t now_s() {
  return static_cast<uint32_t>(time(nullptr));
}

}  // namespace

// Replaces the whole list. A full head keeps its own copy in memory, which must agree with the
// store, so a failed write undoes the memory change; any other head has only the store's record to
// update. A list over the store's limit is refused before anything changes.
int32_t dt_save_task_user_data(task *t, const std::string &list) {
  task_info *head = t->_head;
  if (list.size() > DT_STORE_MAX_USER_DATA_LEN) return VZM_ERR_NO_USER_DATA;
  if (head->_flags & DT_FLAG_FULL) {
    // The full flag is what makes these casts valid: the head is then the first part of a whole
    // bt_task or p2sp_task, and each type keeps its user data pointer in its own place.
    char **slot = dt_head_type(head) == DT_TASK_TYPE_BT
                      ? &reinterpret_cast<bt_task *>(head)->_user_data
                      : &reinterpret_cast<p2sp_task *>(head)->_user_data;
    void *mem = nullptr;
    // The extra byte holds a terminator and is not counted in _user_data_len.
    if (qv_malloc(list.size() + 1, &mem) != 0 || mem == nullptr) return QV_ERR_OUT_OF_MEMORY;
    memcpy(mem, list.data(), list.size());
    static_cast<char *>(mem)[list.size()] = 0;
    // The old block stays allocated until the store has answered, since the failure path puts it
    // back.
    char *old = *slot;
    *slot = static_cast<char *>(mem);
    const uint32_t old_len = head->_user_data_len;
    const uint8_t old_flags = head->_flags;
    head->_user_data_len = static_cast<uint32_t>(list.size());
    head->_flags |= DT_FLAG_USER_DATA;
    // An offset of 0 means the task has no record in the store yet, so the memory copy alone is
    // changed.
    int32_t ret = t->_store_offset != 0 ? dt_save_p2sp_task_user_data_to_file(
                                              t, list.data(), static_cast<uint32_t>(list.size()))
                                        : 0;
    // Pointer, length and flags go back together; a length left from the new list would not fit
    // the old block.
    if (ret != 0) {
      *slot = old;
      head->_user_data_len = old_len;
      head->_flags = old_flags;
      qv_free(mem);
      return ret;
    }
    qv_free(old);
    return 0;
  }
  return dt_save_p2sp_task_user_data_to_file(t, list.data(), static_cast<uint32_t>(list.size()));
}

uint32_t dt_user_data_item_size(uint32_t type) {
  switch (type) {
    case DT_ITEM_RESOURCE:
    case DT_ITEM_RESOURCE2:
      return DT_RESOURCE_RECORD_SIZE;
    case 3:
    case 5:
    case DT_ITEM_AD:
      return 4;
    case DT_ITEM_DOWNLOAD_MODE:
    case DT_ITEM_CLOUD:
      return 12;
    default:
      // Also the answer for item 0, whose length is free. Lookups take 0 as "accept any length",
      // and dt_get_task_extra_item copies nothing for such a type.
      return 0;
  }
}

bool dt_user_data_is_item_list(const uint8_t *list, uint32_t length) {
  // The length test comes first, so the reads up to byte 7 stay inside the list. The count is only
  // tested for zero; whether the items really fit is left to walk_items.
  return list != nullptr && length > DT_USER_DATA_HEAD && get16(list) == 0 &&
         get16(list + 2) == 0xFFFF && get16(list + 6) != 0;
}

// On success *out points into list and lives only as long as it does; on failure neither output is
// written.
int32_t dt_get_task_common_user_data(const uint8_t *list, uint32_t length, const uint8_t **out,
                                     uint32_t *out_length) {
  int32_t ret = VZM_ERR_NO_USER_DATA;
  walk_items(list, length, [&](uint32_t type, uint32_t at, uint32_t size) {
    if (type == DT_ITEM_COMMON && size != 0) {
      *out = list + at;
      *out_length = size;
      ret = 0;
    }
    return false;  // only the first item counts
  });
  return ret;
}

// The result points into list, so the caller must keep those bytes alive while using it.
// *data_length is written only when an item is found.
const uint8_t *dt_find_user_data_item(const uint8_t *list, uint32_t length, uint32_t type,
                                      const uint8_t *key, uint32_t *data_length) {
  const uint8_t *found = nullptr;
  const uint32_t wanted = dt_user_data_item_size(type);
  walk_items(list, length, [&](uint32_t item, uint32_t at, uint32_t size) {
    // Resource records carry their texts after the 40 bytes; other items have their exact size.
    const bool resource = type == DT_ITEM_RESOURCE || type == DT_ITEM_RESOURCE2;
    if (item != type || (resource ? size < wanted : wanted != 0 && size != wanted)) return true;
    // The size test above has already passed, so a type 6 item has 12 bytes and comparing its
    // first 4 stays in bounds. Without a key no type 6 item matches.
    if (type == DT_ITEM_CLOUD && (key == nullptr || memcmp(list + at, key, 4) != 0)) return true;
    found = list + at;
    *data_length = size;
    return false;
  });
  return found;
}

bool dt_user_data_with_item(const std::string &current, uint32_t type, const uint8_t *value,
                            std::string *out) {
  const uint32_t size = dt_user_data_item_size(type);
  const auto *list = reinterpret_cast<const uint8_t *>(current.data());
  const auto length = static_cast<uint32_t>(current.size());
  if (dt_user_data_is_item_list(list, length)) {
    // 0 can stand for "not found" because item data never begins before offset 12.
    uint32_t found_at = 0;
    // Resource items are never overwritten: a task may hold several, so each new one is appended.
    if (type != DT_ITEM_RESOURCE && type != DT_ITEM_RESOURCE2) {
      // Only an item of the type's size can take the value in place (one of another size is
      // passed over by the lookups too).
      walk_items(list, length, [&](uint32_t item, uint32_t at, uint32_t n) {
        if (item != type || n != size) return true;
        if (type == DT_ITEM_CLOUD && (value == nullptr || memcmp(list + at, value, 4) != 0))
          return true;
        found_at = at;
        return false;
      });
    }
    if (found_at != 0) {
      *out = current;
      // The value has exactly the found item's size, so the item heads, the count and the offsets
      // of later items stay as they are.
      if (value != nullptr) memcpy(out->data() + found_at, value, size);
      return value != nullptr;
    }
    if (value == nullptr) return false;
    // Appended after the last whole item; bytes past it (a damaged tail) are dropped.
    uint32_t end = kHead, count = 0;
    // Counts the items that are really whole instead of relying on the header. If the header says
    // 3 but the third item overruns the list, count is 2 and end lies after the second; the new
    // item then makes the stored count 3 again.
    walk_items(list, length, [&](uint32_t, uint32_t at, uint32_t n) {
      end = at + n;
      ++count;
      return true;
    });
    // The count field is a u16, so one more item would wrap it to 0 and make the list invalid.
    if (count >= 0xFFFF) return false;
    *out = current.substr(0, end);
    put16(out, 6, static_cast<uint16_t>(count + 1));
    // Adding item 7 to a list holding one 4-byte item: the old list ends at 8 + 4 + 4 = 16, and
    // the head and value bring it to 24 bytes with a count of 2.
    append16(out, static_cast<uint16_t>(type));
    append16(out, static_cast<uint16_t>(size));
    out->append(reinterpret_cast<const char *>(value), size);
    return true;
  }
  if (value == nullptr) return false;
  *out = head_list(1);
  append16(out, static_cast<uint16_t>(type));
  append16(out, static_cast<uint16_t>(size));
  out->append(reinterpret_cast<const char *>(value), size);
  return true;
}

void dt_parse_resource_items(const uint8_t *list, uint32_t length,
                             std::vector<DT_RESOURCE_ENTRY> *out) {
  out->clear();
  // Entries hold pointers into themselves: reserve so that none moves.
  uint32_t items = 0;
  // An upper limit, since items skipped later are counted too. A reallocation would move the
  // entries, and record would keep pointing at the old peer_id array or at the old place of a
  // short string.
  walk_items(list, length, [&](uint32_t type, uint32_t, uint32_t) {
    if (type == DT_ITEM_RESOURCE || type == DT_ITEM_RESOURCE2) ++items;
    return true;
  });
  out->reserve(items);
  walk_items(list, length, [&](uint32_t type, uint32_t at, uint32_t size) {
    if (type != DT_ITEM_RESOURCE && type != DT_ITEM_RESOURCE2) return true;
    // From here every fixed field, up to the level at byte 33, can be read without a further
    // check.
    if (size < DT_RESOURCE_RECORD_SIZE) return true;
    const uint8_t *r = list + at;
    const uint32_t kind = get32(r);
    if (kind == 0) {
      // Held in 64 bits so that the sum below cannot wrap for lengths near 4 GiB. With lengths 12,
      // 8 and 0 the sum is 60, so an item of 60 bytes just fits; the URL is at 40 and the second
      // text at 52.
      const uint64_t url_len = get32(r + 16), ref_len = get32(r + 24), cookie_len = get32(r + 32);
      if (url_len == 0) return false;
      if (DT_RESOURCE_RECORD_SIZE + url_len + ref_len + cookie_len > size) return true;
      DT_RESOURCE_ENTRY &e = out->emplace_back();
      const char *text = reinterpret_cast<const char *>(r + DT_RESOURCE_RECORD_SIZE);
      e.url.assign(text, url_len);
      e.ref.assign(text + url_len, ref_len);
      e.cookie.assign(text + url_len + ref_len, cookie_len);
      e.record._kind = 0;
      e.record._file_index = get32(r + 4);
      e.record._url = e.url.c_str();
      e.record._url_len = static_cast<uint32_t>(url_len);
      // An empty text is handed on as null, not as a pointer to an empty string.
      e.record._ref_url = ref_len != 0 ? e.ref.c_str() : nullptr;
      e.record._ref_len = static_cast<uint32_t>(ref_len);
      e.record._cookie = cookie_len != 0 ? e.cookie.c_str() : nullptr;
      e.record._cookie_len = static_cast<uint32_t>(cookie_len);
      return true;
    }
    DT_RESOURCE_ENTRY &e = out->emplace_back();
    e.record._kind = kind;
    e.record._file_index = get32(r + 4);
    // The array has 17 zeroed bytes and 16 are copied, so the id stays terminated.
    memcpy(e.peer_id, r + 8, 16);
    e.record._peer_id = e.peer_id;
    memcpy(&e.record._ip, r + 24, 4);  // network order, as stored
    // Unlike the address above, the ports are converted to host order.
    e.record._tcp_port = get16(r + 28);
    e.record._udp_port = get16(r + 30);
    e.record._capability = r[32];
    e.record._level = r[33];
    return true;
  });
}

// The prefix is matched with exact case, and data that does not begin with it passes unexamined.
int32_t dt_check_cookie_user_data(const void *data, uint32_t length) {
  if (data == nullptr || length < 7) return 0;
  const auto *p = static_cast<const char *>(data);
  if (memcmp(p, "Cookie:", 7) != 0) return 0;
  uint32_t end = length;
  while (end > 7 && p[end - 1] == '\0') --end;  // a C caller's terminator
  // One line end is dropped, LF or CR LF, after any trailing NULs. "Cookie: a=1" with CR, LF and
  // NUL goes from 14 bytes to 11 and passes; with two LFs one remains and the data is refused, as
  // it is with a lone CR at the end. The tests against 7 keep the prefix out of the trimming.
  if (end > 7 && p[end - 1] == '\n') {
    --end;
    if (end > 7 && p[end - 1] == '\r') --end;
  }
  for (uint32_t i = 0; i < end; ++i)
    if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') return QV_ERR_INVALID_ARGUMENT;
  return 0;
}

int32_t dt_get_task_user_data_impl(task *t, void *buffer, uint32_t *size) {
  const std::string data = dt_task_user_data(t);
  if (data.empty()) return VZM_ERR_NO_USER_DATA;
  // With a null buffer *size is not read, so a caller may ask for the length first without setting
  // it.
  if (buffer == nullptr || *size < data.size()) {
    *size = static_cast<uint32_t>(data.size());
    return VZM_ERR_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, data.data(), data.size());
  *size = static_cast<uint32_t>(data.size());
  return 0;
}

// For type 6, value is input as well as output: its first u32 selects the item, so the caller must
// fill it in. A caller should also preset value for other types, as the answer 0 does not tell
// whether an item was found.
int32_t dt_get_task_extra_item(task *t, uint32_t type, uint8_t *value) {
  const std::string data = dt_task_user_data(t);
  if (data.empty()) return VZM_ERR_NO_USER_DATA;
  uint32_t n = 0;
  const uint8_t *item = dt_find_user_data_item(reinterpret_cast<const uint8_t *>(data.data()),
                                               static_cast<uint32_t>(data.size()), type, value, &n);
  // value needs room for the type's fixed size only; a resource item's texts beyond the 40 bytes
  // are left out.
  if (item != nullptr && value != nullptr)
    memcpy(value, item, std::min(n, dt_user_data_item_size(type)));
  return 0;
}

int32_t dt_set_task_extra_item(task *t, uint32_t type, const uint8_t *value) {
  std::string list;
  // Nothing to change counts as success, and the store is not touched.
  if (!dt_user_data_with_item(dt_task_user_data(t), type, value, &list)) return 0;
  return dt_save_task_user_data(t, list);
}

int32_t dt_is_ad_task_impl(task *t) {
  return t->_ad_flag != 0 ? 1 : 0;
}

int32_t dt_set_task_ad_mode_impl(task *t, uint32_t mode) {
  uint8_t value[4];
  // Any non-zero mode is stored as 1, matching the flag kept in memory and the one rebuilt at
  // load.
  put32(value, mode != 0 ? 1 : 0);
  QV_CHECK_VALUE(dt_set_task_extra_item(t, DT_ITEM_AD, value));
  t->_ad_flag = mode != 0 ? 1 : 0;
  return 0;
}

int32_t dt_get_task_download_mode(uint32_t id, uint32_t *mode, int32_t *seconds_left) {
  task *t = dt_get_task_from_map(id);
  if (t == nullptr) return VZM_ERR_NO_TASK;
  if (id <= DT_VOD_ID_BASE) {
    *mode = 1;
    *seconds_left = -1;
    return 0;
  }
  if (t->_head->_flags & DT_FLAG_NO_DISK) return VZM_ERR_NOT_FOUND;
  *mode = t->_download_mode;
  *seconds_left = 0;
  // The answer stays 0 when mode is 0 or the task is kept for ever, so 0 seconds alone does not
  // mean that the time is up.
  if (t->_download_mode != 0 && t->_keep_seconds != DT_KEEP_FOR_EVER) {
    // Signed 64-bit arithmetic lets the result go below zero once the time has passed. With 3,600
    // seconds set at time 1,000, the answer is 3,000 at time 1,600 and -400 at time 5,000.
    const int64_t left = int64_t{t->_keep_seconds} - (int64_t{now_s()} - int64_t{t->_mode_time});
    *seconds_left = static_cast<int32_t>(std::max<int64_t>(left, INT32_MIN));
  }
  return 0;
}

int32_t dt_set_task_download_mode(uint32_t id, uint32_t mode, uint32_t keep_seconds) {
  task *t = dt_get_task_from_map(id);
  if (t == nullptr || id <= DT_VOD_ID_BASE) return VZM_ERR_NO_TASK;
  if (t->_head->_flags & DT_FLAG_NO_DISK) return VZM_ERR_NOT_FOUND;
  const bool running = dt_is_task_running(t);
  // Only a change between zero and non-zero touches the running count, and only for a running
  // task: 0 to 1 takes one off, 1 to 0 adds one, 1 to 2 leaves it alone. Both tests need the old
  // mode, so the plain assignment has to come after them.
  if (mode != 0 && t->_download_mode == 0) {
    if (running) dt_adjust_running_vod_count(t, -1);
    t->_download_mode = mode;
    dt_pri_level_down_impl(t, 0xFFFFFFFFu);
  } else if (mode == 0 && t->_download_mode != 0) {
    t->_download_mode = 0;
    if (running) dt_adjust_running_vod_count(t, +1);
  }
  t->_download_mode = mode;
  // Applies to non-zero modes only; with mode 0 the given number is stored unchanged.
  if (mode != 0 && keep_seconds == 0) keep_seconds = DT_KEEP_FOR_EVER;
  t->_keep_seconds = keep_seconds;
  t->_mode_time = now_s();
  // Mode, start time and duration at offsets 0, 4 and 8, the places dt_load_task_user_data_fields
  // reads. Because the start time is stored and not the seconds left, the countdown goes on
  // correctly after a reload.
  uint8_t value[12];
  put32(value, t->_download_mode);
  put32(value + 4, t->_mode_time);
  put32(value + 8, t->_keep_seconds);
  return dt_set_task_extra_item(t, DT_ITEM_DOWNLOAD_MODE, value);
}

void dt_load_task_user_data_fields(task *t) {
  // Cleared first so that a task without the item ends with 0. The download mode fields are not
  // cleared here and keep their values when no item 4 is found.
  t->_ad_flag = 0;
  if (!(t->_head->_flags & DT_FLAG_USER_DATA) || t->_head->_user_data_len == 0) return;
  const std::string data = dt_task_user_data(t);
  const auto *list = reinterpret_cast<const uint8_t *>(data.data());
  const auto length = static_cast<uint32_t>(data.size());
  uint32_t n = 0;
  if (const uint8_t *ad = dt_find_user_data_item(list, length, DT_ITEM_AD, nullptr, &n);
      ad != nullptr && n >= 4)
    t->_ad_flag = get32(ad) != 0 ? 1 : 0;
  if (t->_head->_id > DT_VOD_ID_BASE) {
    if (const uint8_t *m = dt_find_user_data_item(list, length, DT_ITEM_DOWNLOAD_MODE, nullptr, &n);
        m != nullptr && n >= 12) {
      t->_download_mode = get32(m);
      t->_mode_time = get32(m + 4);
      t->_keep_seconds = get32(m + 8);
    }
  }
}

void dt_add_resource_to_task(task *t, const std::string &user_data) {
  // Without an engine task there is nothing to hand the resources to.
  if (t->_engine_id == 0 || user_data.empty()) return;
  std::vector<DT_RESOURCE_ENTRY> entries;
  dt_parse_resource_items(reinterpret_cast<const uint8_t *>(user_data.data()),
                          static_cast<uint32_t>(user_data.size()), &entries);
  const bool lan = dt_head_type(t->_head) == DT_TASK_TYPE_LAN;
  // Taken by reference: the pointers in a copied record would still lead to the original entry's
  // texts. The vector outlives the loop, so they are valid during each engine call.
  for (const DT_RESOURCE_ENTRY &e : entries) {
    if (e.record._kind == 1 && lan) continue;  // a peer source for a LAN task is refused
    ivz_add_task_resource(t->_engine_id, &e.record);
  }
}
