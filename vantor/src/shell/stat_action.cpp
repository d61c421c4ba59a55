// Statistics actions: open actions, their payload encoding and their hand-over to the reporter.
#include "shell/stat_action.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <new>

#include "common/qv_define.h"
#include "vzm/vz_task_manager.h"

// Builds statistics records in growable byte buffers and passes finished ones to a replaceable
// reporter function. A stat_service owns the list of open actions: creating adds one, the setters
// all go through append, which finds the action by id, makes room and writes at its end, and
// sending takes it off the list and frees it. The reporter and the id counter are shared by all
// services and have no lock. A click skips the list and is encoded on the stack.
#define STAT_INITIAL_CAPACITY 256u
#define STAT_CLICK_ACTION 201
#define STAT_CLICK_SUB_ID 1
#define STAT_CLICK_CODE 101

// Owns _buffer, which comes from calloc, so an action is released through free_action. _position
// is where the next write goes; after each write _length equals it, and neither passes _capacity.
struct StatAction {
  int32_t _id;
  int32_t _action_type;
  int32_t _sub_id;
  char *_buffer;
  uint32_t _position;
  uint32_t _capacity;
  uint32_t _length;
};

struct stat_service {
  std::list<StatAction *> _actions;
};

namespace {

// The file is written on the download manager's thread; the sender (the UI thread) does not wait
// for the disk.
stat_reporter_fn g_reporter = vzm_reporter_mobile_user_action_to_file_unwaited;
// Ids come from a counter: positive, never two open actions with one id.
int32_t g_next_id = 1;

int32_t take_id(stat_service *service) {
  for (;;) {
    int32_t id = g_next_id;
    g_next_id = g_next_id == INT32_MAX ? 1 : g_next_id + 1;
    bool used = false;
    // Only matters once the counter has wrapped from INT32_MAX to 1 and may meet an action that is
    // still open. Only this service's list is searched.
    for (StatAction *a : service->_actions) used = used || a->_id == id;
    if (!used) return id;
  }
}

std::list<StatAction *>::iterator find(stat_service *service, int32_t id) {
  auto it = service->_actions.begin();
  while (it != service->_actions.end() && (*it)->_id != id) ++it;
  return it;
}

void free_action(StatAction *a) {
  free(a->_buffer);
  delete a;
}

// Makes room for need more bytes, doubling the buffer as often as needed; the action takes a
// new id whenever its buffer grows. false when a doubling fails (the action is then dropped).
bool reserve(stat_service *service, std::list<StatAction *>::iterator it, uint64_t need) {
  StatAction *a = *it;
  // An exact fit does not grow: position 252 plus 4 bytes fills 256, while 250 plus 10 needs 512.
  // The sum is 64-bit and cannot wrap.
  if (a->_position + need <= a->_capacity) return true;
  // Held in 64 bits so that doubling 2^31 gives 2^32, which is then refused, instead of wrapping
  // to 0 and looping forever.
  uint64_t capacity = a->_capacity;
  while (a->_position + need > capacity) capacity *= 2;
  char *buffer = capacity <= UINT32_MAX ? static_cast<char *>(calloc(1, capacity)) : nullptr;
  if (buffer == nullptr) {
    // The iterator is dead after this, so the caller must return at once on false.
    service->_actions.erase(it);
    free_action(a);
    return false;
  }
  memcpy(buffer, a->_buffer, a->_length);
  free(a->_buffer);
  a->_buffer = buffer;
  a->_capacity = static_cast<uint32_t>(capacity);
  // The action is still listed under its old id, so the new one is sure to differ and the old id
  // is no longer found.
  a->_id = take_id(service);
  return true;
}

void put_le(StatAction *a, uint64_t value, uint32_t bytes) {
  // Shifting gives the same order on any host: 0x01020304 in 4 bytes is stored as 04 03 02 01.
  // Room must have been reserved before.
  for (uint32_t i = 0; i < bytes; ++i) a->_buffer[a->_position + i] = char(value >> (8 * i));
  a->_position += bytes;
  a->_length = a->_position;
}

int32_t append(stat_service *service, int32_t id, uint64_t value, uint32_t bytes, const char *text,
               uint32_t text_length) {
  if (service == nullptr) return -1;
  auto it = find(service, id);
  if (it == service->_actions.end()) return -1;
  // Reserves for the number and the text together, so a length is never written without its text
  // and the id changes at most once per call.
  if (!reserve(service, it, uint64_t(bytes) + text_length)) return -1;
  StatAction *a = *it;
  put_le(a, value, bytes);
  if (text_length > 0) {
    memcpy(a->_buffer + a->_position, text, text_length);
    a->_position += text_length;
    a->_length = a->_position;
  }
  return a->_id;
}

}  // namespace

void stat_set_reporter(stat_reporter_fn reporter) {
  g_reporter = reporter != nullptr ? reporter : vzm_reporter_mobile_user_action_to_file_unwaited;
}

int32_t stat_create(stat_service **slot) {
  if (slot == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (*slot != nullptr) return STAT_ERR_SLOT_SET;
  auto *service = new (std::nothrow) stat_service;
  if (service == nullptr) return QV_ERR_OUT_OF_MEMORY;
  *slot = service;
  return QV_SUCCESS;
}

int32_t stat_destroy(stat_service *service) {
  if (service == nullptr) return QV_SUCCESS;
  for (StatAction *a : service->_actions) free_action(a);
  delete service;
  return QV_SUCCESS;
}

int32_t stat_create_action(stat_service *service, int32_t action_type, int32_t sub_id) {
  if (service == nullptr) return -1;
  auto *a = new (std::nothrow) StatAction{};
  if (a == nullptr) return -1;
  a->_buffer = static_cast<char *>(calloc(1, STAT_INITIAL_CAPACITY));
  if (a->_buffer == nullptr) {
    // The action is not in the list yet and has no buffer, so a plain delete is enough.
    delete a;
    return -1;
  }
  a->_capacity = STAT_INITIAL_CAPACITY;
  a->_action_type = action_type;
  a->_sub_id = sub_id;
  a->_id = take_id(service);
  service->_actions.push_back(a);
  return a->_id;
}

int32_t stat_set_u32value(stat_service *service, int32_t id, uint32_t value) {
  return append(service, id, value, 4, nullptr, 0);
}

int32_t stat_set_u64value(stat_service *service, int32_t id, uint64_t value) {
  return append(service, id, value, 8, nullptr, 0);
}

int32_t stat_set_str(stat_service *service, int32_t id, const char *bytes, uint32_t length) {
  // Null is written as an empty string, four zero bytes. The text "abc" with length 3 becomes 03
  // 00 00 00 61 62 63, without a terminator.
  if (bytes == nullptr) length = 0;
  return append(service, id, length, 4, bytes, length);
}

int32_t stat_send_action(stat_service *service, int32_t id) {
  if (service == nullptr) return -1;
  auto it = find(service, id);
  if (it == service->_actions.end()) return -1;
  StatAction *a = *it;
  // Unlinked before the reporter runs, so the id is already unknown during that call. The buffer
  // is freed right after it, so a reporter must copy what it wants to keep.
  service->_actions.erase(it);
  int32_t ret = g_reporter(a->_action_type, a->_sub_id, a->_buffer, int32_t(a->_length));
  free_action(a);
  return ret;
}

int32_t stat_click_proc(void *ignored, int32_t a, int32_t b, int32_t c) {
  (void)ignored;
  char payload[16];
  const int32_t values[4] = {STAT_CLICK_CODE, a, b, c};
  for (int i = 0; i < 4; ++i) {
    // Converted to unsigned before shifting, so a negative argument keeps its bit pattern: -1
    // becomes FF FF FF FF. The leading 101 becomes 65 00 00 00.
    uint32_t v = uint32_t(values[i]);
    for (int k = 0; k < 4; ++k) payload[i * 4 + k] = char(v >> (8 * k));
  }
  g_reporter(STAT_CLICK_ACTION, STAT_CLICK_SUB_ID, payload, sizeof payload);
  return QV_SUCCESS;
}

uint32_t stat_action_capacity(stat_service *service, int32_t id) {
  if (service == nullptr) return 0;
  auto it = find(service, id);
  return it == service->_actions.end() ? 0 : (*it)->_capacity;
}
