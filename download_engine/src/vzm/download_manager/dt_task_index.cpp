// The eigenvalue and file-name eigenvalue indexes of the task list.
#include "vzm/download_manager/dt_task_index.h"

#include <array>
#include <cstring>
#include <map>

#include "vzm/download_manager/dt_task.h"
#include "vzm/wz_errcode.h"

namespace {

using Eigenvalue = std::array<uint8_t, DT_EIGENVALUE_SIZE>;

struct EigenvalueLess {
  bool operator()(const Eigenvalue &a, const Eigenvalue &b) const {
    return dt_eigenvalue_comp(a.data(), b.data()) < 0;
  }
};
struct FileNameLess {
  bool operator()(uint32_t a, uint32_t b) const { return dt_file_name_eigenvalue_comp(a, b) < 0; }
};

// These values are positions in by_kind, and kIndexCount, kept last, gives its size.
enum { kUrlIndex, kBtIndex, kCidIndex, kGcidIndex, kFileIndex, kIndexCount };

struct Indexes {
  std::map<Eigenvalue, uint32_t, EigenvalueLess> by_kind[kIndexCount];
  std::map<uint32_t, uint32_t, FileNameLess> file_names;
};

// Null outside init and uninit; the add, remove and find functions then do nothing and answer 0.
Indexes *g_indexes = nullptr;

// Types that share an index also share its uniqueness rule: a URL task and an eMule task with
// equal eigenvalues collide, as do a content id task and a LAN task.
int32_t index_of(uint32_t type) {
  switch (type) {
    case DT_TASK_TYPE_URL:
    case DT_TASK_TYPE_EMULE:
      return kUrlIndex;
    case DT_TASK_TYPE_BT:
      return kBtIndex;
    case DT_TASK_TYPE_CID:
    case DT_TASK_TYPE_LAN:
      return kCidIndex;
    case DT_TASK_TYPE_CID_GCID:
      return kGcidIndex;
    case DT_TASK_TYPE_LOCAL_FILE:
      return kFileIndex;
    default:
      return -1;
  }
}

// Copies the 20 bytes into the key, so the caller's buffer need not outlive the call.
Eigenvalue key_of(const uint8_t *eigenvalue) {
  Eigenvalue key;
  memcpy(key.data(), eigenvalue, key.size());
  return key;
}

}  // namespace

int32_t dt_eigenvalue_comp(const uint8_t *a, const uint8_t *b) {
  return memcmp(a, b, DT_EIGENVALUE_SIZE);  // memcmp compares as unsigned bytes
}

int32_t dt_file_name_eigenvalue_comp(uint32_t a, uint32_t b) {
  // Compared rather than subtracted, since a difference of unsigned numbers wraps: 0 - 0xFFFFFFFF
  // gives 1, which would order 0 after it.
  return a < b ? -1 : (a > b ? 1 : 0);
}

int32_t dt_id_comp(uint32_t a, uint32_t b) {
  // For example 0x80000005 counts as 5, so it sorts before 6 and compares equal to list id 5.
  // Exactly 0x80000000 is not reduced; the 64-bit type holds it without a sign change.
  const int64_t x = a > 0x80000000u ? a - 0x80000000u : a;
  const int64_t y = b > 0x80000000u ? b - 0x80000000u : b;
  return x < y ? -1 : (x > y ? 1 : 0);
}

int32_t dt_task_index_init(void) {
  // A repeated init keeps the existing indexes and their entries.
  if (g_indexes == nullptr) g_indexes = new Indexes;
  return 0;
}

void dt_task_index_uninit(void) {
  delete g_indexes;
  g_indexes = nullptr;
}

int32_t dt_add_task_eigenvalue(uint32_t type, const uint8_t eigenvalue[DT_EIGENVALUE_SIZE],
                               uint32_t id) {
  const int32_t i = index_of(type);
  if (i < 0 || g_indexes == nullptr || eigenvalue == nullptr) return 0;
  // emplace never overwrites, so the first holder stays. Adding the same value again fails even
  // with the same id, unlike dt_add_file_name_eigenvalue.
  return g_indexes->by_kind[i].emplace(key_of(eigenvalue), id).second ? 0 : VZM_ERR_TASK_EXISTS;
}

int32_t dt_remove_task_eigenvalue(uint32_t type, const uint8_t eigenvalue[DT_EIGENVALUE_SIZE]) {
  const int32_t i = index_of(type);
  if (i < 0 || g_indexes == nullptr || eigenvalue == nullptr) return 0;
  // Erases by value without comparing ids, so the caller must know that its own task holds the
  // value. Removing an absent value also answers 0.
  g_indexes->by_kind[i].erase(key_of(eigenvalue));
  return 0;
}

// *id is left untouched when the answer is 0, and id may be null when only the answer matters.
int32_t dt_is_task_exist(uint32_t type, const uint8_t eigenvalue[DT_EIGENVALUE_SIZE],
                         uint32_t *id) {
  const int32_t i = index_of(type);
  if (i < 0 || g_indexes == nullptr || eigenvalue == nullptr) return 0;
  auto it = g_indexes->by_kind[i].find(key_of(eigenvalue));
  if (it == g_indexes->by_kind[i].end()) return 0;
  if (id != nullptr) *id = it->second;
  return 1;
}

int32_t dt_add_file_name_eigenvalue(uint32_t value, uint32_t id) {
  if (g_indexes == nullptr) return 0;
  auto it = g_indexes->file_names.find(value);
  // Adding a value again for the task that already holds it succeeds and changes nothing; only a
  // different id is refused.
  if (it != g_indexes->file_names.end()) return it->second == id ? 0 : VZM_ERR_NO_FILE_NAME_FORMED;
  g_indexes->file_names.emplace(value, id);
  return 0;
}

// The holder's id is not checked: a task refused the name must not remove the value, or it would
// drop the other task's entry.
int32_t dt_remove_file_name_eigenvalue(uint32_t value) {
  if (g_indexes != nullptr) g_indexes->file_names.erase(value);
  return 0;
}

int32_t dt_find_file_name_eigenvalue(uint32_t value, uint32_t *id) {
  if (g_indexes == nullptr) return 0;
  auto it = g_indexes->file_names.find(value);
  if (it == g_indexes->file_names.end()) return 0;
  if (id != nullptr) *id = it->second;
  return 1;
}
