// The id table: buckets chained through MSG::_id_next. Ids are given out in sequence, so the low
// bits spread them evenly.
#include "asyn_frame/msg_list.h"

#include <cstring>

#include "common/mempool_old.h"

// Keeps messages in a hash table linked through a field of the messages themselves, so an insert
// allocates only when the buckets double. Insert, find and erase choose a bucket by masking the id
// with the bucket count minus one, which is correct only while that count is a power of two. Init
// must succeed before an insert, find or erase, as these read the bucket array unchecked.
#define MSG_TABLE_FIRST_BUCKETS 64

static int32_t alloc_buckets(uint32_t count, MSG ***buckets) {
  void *mem = nullptr;
  QV_CHECK_VALUE(qv_malloc(sizeof(MSG *) * count, &mem));
  memset(mem, 0, sizeof(MSG *) * count);
  *buckets = static_cast<MSG **>(mem);
  return QV_SUCCESS;
}

int32_t msg_table_init(MSG_TABLE *table) {
  table->_count = 0;
  table->_bucket_count = MSG_TABLE_FIRST_BUCKETS;
  return alloc_buckets(table->_bucket_count, &table->_buckets);
}

int32_t msg_table_uninit(MSG_TABLE *table) {
  qv_free(table->_buckets);
  table->_buckets = nullptr;
  table->_bucket_count = 0;
  table->_count = 0;
  return QV_SUCCESS;
}

// Doubles the buckets; a failure leaves the table as it was (only slower).
static void grow(MSG_TABLE *table) {
  // Ids 5 and 69 share bucket 5 of 64, but 69 & 127 is 69, so each message is linked again under
  // the new mask.
  uint32_t count = table->_bucket_count * 2;
  MSG **buckets = nullptr;
  if (alloc_buckets(count, &buckets) != QV_SUCCESS) return;
  for (uint32_t b = 0; b < table->_bucket_count; ++b) {
    MSG *msg = table->_buckets[b];
    while (msg != nullptr) {
      // Read first, because relinking overwrites the field that leads to the rest of the old
      // chain.
      MSG *next = msg->_id_next;
      MSG *&head = buckets[msg->_msg_id & (count - 1)];
      msg->_id_next = head;
      head = msg;
      msg = next;
    }
  }
  qv_free(table->_buckets);
  table->_buckets = buckets;
  table->_bucket_count = count;
}

int32_t msg_table_insert(MSG_TABLE *table, MSG *msg) {
  // Grows before the bucket is chosen, since growing changes the mask; the 65th message takes 64
  // buckets to 128.
  if (table->_count >= table->_bucket_count) grow(table);
  MSG *&head = table->_buckets[msg->_msg_id & (table->_bucket_count - 1)];
  msg->_id_next = head;
  head = msg;
  ++table->_count;
  return QV_SUCCESS;
}

MSG *msg_table_find(const MSG_TABLE *table, uint32_t msgid) {
  MSG *msg = table->_buckets[msgid & (table->_bucket_count - 1)];
  while (msg != nullptr && msg->_msg_id != msgid) msg = msg->_id_next;
  return msg;
}

void msg_table_erase(MSG_TABLE *table, MSG *msg) {
  MSG **link = &table->_buckets[msg->_msg_id & (table->_bucket_count - 1)];
  while (*link != nullptr && *link != msg) link = &(*link)->_id_next;
  // A message that is not in its chain leaves the count untouched.
  if (*link == nullptr) return;
  *link = msg->_id_next;
  msg->_id_next = nullptr;
  --table->_count;
}

MSG *msg_table_pop_any(MSG_TABLE *table) {
  if (table->_count == 0) return nullptr;
  for (uint32_t b = 0; b < table->_bucket_count; ++b) {
    MSG *msg = table->_buckets[b];
    if (msg == nullptr) continue;
    table->_buckets[b] = msg->_id_next;
    msg->_id_next = nullptr;
    --table->_count;
    return msg;
  }
  return nullptr;
}
