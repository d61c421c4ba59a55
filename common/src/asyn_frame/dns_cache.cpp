// The DNS cache: fixed slots linked into a least-recently-used list, an expiry list and hash
// bucket chains by index.
#include "asyn_frame/dns_cache.h"

#include <cstring>

#include "interface/qv_time.h"

// The ELF hash of the name (bytes taken as signed chars), as the URL objects hash their texts.
static uint32_t name_hash(const char *text, size_t length) {
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i) {
    // For "ab", h goes from 0x61 to 0x610 + 0x62 = 0x672. A byte above 0x7F is sign-extended: 0xE9
    // adds 0xFFFFFFE9.
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(text[i])));
    // The top four bits are folded into bits 4 to 7 and then cleared, so the next shift by 4
    // pushes nothing out of the word.
    uint32_t g = h & 0xF0000000u;
    if (g != 0) {
      h ^= g >> 24;
      h &= ~g;
    }
  }
  return h & 0x7FFFFFFFu;
}

// "ab" hashes to 0x672 = 1650, and 1650 % 29 gives bucket 26.
static int32_t bucket_of(const char *name, size_t length) {
  return static_cast<int32_t>(name_hash(name, length) % DNS_CACHE_ENTRIES);
}

// The sum may wrap: a lookup at 0xFFFFF000 with 30000 ms expires at 0x6530. Only the first
// lifetime counts for the whole entry.
static uint32_t expiry_of(const DNS_ENTRY *entry) {
  return entry->_time + entry->_ttl[0];
}

static bool is_valid(const DNS_ENTRY *entry, uint32_t now) {
  // With expiry 0x6530 and now 0xFFFFFF00 the difference is 26160 ms, so the entry is valid
  // although its expiry is the smaller number. An entry is still valid in the very millisecond it
  // expires. The two times must lie less than 2^31 ms apart.
  return static_cast<int32_t>(expiry_of(entry) - now) >= 0;
}

// Only an identical name matches: the stored length counts the terminator.
static bool same_name(const DNS_ENTRY *entry, const char *name, size_t length) {
  return static_cast<size_t>(entry->_name_len) == length + 1 &&
         memcmp(entry->_host_name, name, length) == 0;
}

// Returns expired entries too; callers check validity themselves, and dns_cache_append relies on
// this to reuse the slot of an expired name.
static int32_t find(const DNS_CACHE *cache, const char *name, size_t length) {
  for (int32_t i = cache->_bucket[bucket_of(name, length)]; i != DNS_CACHE_NONE;
       i = cache->_chain[i]) {
    if (same_name(&cache->_entries[i], name, length)) return i;
  }
  return DNS_CACHE_NONE;
}

// A doubly linked list over the slots, by index.
struct INDEX_LIST {
  // These point into the cache, so an INDEX_LIST passed by value still changes the cache's own
  // links.
  int32_t *prev;
  int32_t *next;
  int32_t *head;
  int32_t *tail;
};

static INDEX_LIST lru_list(DNS_CACHE *cache) {
  return {cache->_lru_prev, cache->_lru_next, &cache->_lru_head, &cache->_lru_tail};
}

static INDEX_LIST expiry_list(DNS_CACHE *cache) {
  return {cache->_exp_prev, cache->_exp_next, &cache->_exp_head, &cache->_exp_tail};
}

// The slot must be in the list. An unlinked slot has NONE on both sides, which would set head and
// tail to NONE and lose the whole list.
static void list_unlink(INDEX_LIST l, int32_t i) {
  int32_t p = l.prev[i];
  int32_t n = l.next[i];
  if (p != DNS_CACHE_NONE) {
    l.next[p] = n;
  } else {
    *l.head = n;
  }
  if (n != DNS_CACHE_NONE) {
    l.prev[n] = p;
  } else {
    *l.tail = p;
  }
  l.prev[i] = DNS_CACHE_NONE;
  l.next[i] = DNS_CACHE_NONE;
}

// Links i after `after` (NONE: at the head).
static void list_insert_after(INDEX_LIST l, int32_t i, int32_t after) {
  int32_t n = after == DNS_CACHE_NONE ? *l.head : l.next[after];
  l.prev[i] = after;
  l.next[i] = n;
  if (after == DNS_CACHE_NONE) {
    *l.head = i;
  } else {
    l.next[after] = i;
  }
  if (n == DNS_CACHE_NONE) {
    *l.tail = i;
  } else {
    l.prev[n] = i;
  }
}

static void list_append(INDEX_LIST l, int32_t i) {
  list_insert_after(l, i, *l.tail);
}

static void chain_unlink(DNS_CACHE *cache, int32_t i) {
  const DNS_ENTRY *entry = &cache->_entries[i];
  // The bucket comes from the name stored in the slot, so this must run before the slot is
  // overwritten.
  int32_t *link = &cache->_bucket[bucket_of(entry->_host_name, strlen(entry->_host_name))];
  while (*link != DNS_CACHE_NONE) {
    if (*link == i) {
      *link = cache->_chain[i];
      cache->_chain[i] = DNS_CACHE_NONE;
      return;
    }
    link = &cache->_chain[*link];
  }
}

// Needs the new name already stored in the slot, since that picks the bucket.
static void chain_append(DNS_CACHE *cache, int32_t i) {
  const DNS_ENTRY *entry = &cache->_entries[i];
  int32_t *link = &cache->_bucket[bucket_of(entry->_host_name, strlen(entry->_host_name))];
  while (*link != DNS_CACHE_NONE) link = &cache->_chain[*link];
  *link = i;
  cache->_chain[i] = DNS_CACHE_NONE;
}

int32_t dns_cache_init(DNS_CACHE *cache) {
  return dns_cache_clear(cache);
}

int32_t dns_cache_uninit(DNS_CACHE *cache) {
  return dns_cache_clear(cache);
}

int32_t dns_cache_clear(DNS_CACHE *cache) {
  if (cache == nullptr) return QV_ERR_INVALID_ARGUMENT;
  memset(cache->_entries, 0, sizeof cache->_entries);
  for (int32_t i = 0; i < DNS_CACHE_ENTRIES; ++i) {
    // NONE is 29 and 0 is a real slot, so the links cannot be cleared by zeroing.
    cache->_lru_prev[i] = cache->_lru_next[i] = DNS_CACHE_NONE;
    cache->_exp_prev[i] = cache->_exp_next[i] = DNS_CACHE_NONE;
    cache->_bucket[i] = cache->_chain[i] = DNS_CACHE_NONE;
  }
  cache->_lru_head = cache->_lru_tail = DNS_CACHE_NONE;
  cache->_exp_head = cache->_exp_tail = DNS_CACHE_NONE;
  cache->_used = 0;
  return QV_SUCCESS;
}

int32_t dns_entry_init(DNS_ENTRY *entry, const char *host_name) {
  if (entry == nullptr || host_name == nullptr) return QV_ERR_INVALID_ARGUMENT;
  size_t length = strlen(host_name);
  if (length >= DNS_NAME_SIZE) return QV_ERR_INVALID_ARGUMENT;
  memset(entry, 0, sizeof *entry);
  memcpy(entry->_host_name, host_name, length);
  entry->_name_len = static_cast<int32_t>(length + 1);
  return qv_time_ms(&entry->_time);
}

int32_t dns_cache_query(DNS_CACHE *cache, const char *host_name, DNS_ENTRY *entry) {
  if (cache == nullptr || host_name == nullptr || entry == nullptr) return QV_ERR_INVALID_ARGUMENT;
  size_t length = strlen(host_name);
  if (length >= DNS_NAME_SIZE) return -1;
  uint32_t now = 0;
  QV_CHECK_VALUE(qv_time_ms(&now));
  int32_t i = find(cache, host_name, length);
  // An expired entry is a miss but stays linked until dns_cache_append reuses its slot.
  if (i == DNS_CACHE_NONE || !is_valid(&cache->_entries[i], now)) return -1;
  *entry = cache->_entries[i];
  // Moves the slot to the recently used end; its place in the expiry list stays, as a query does
  // not extend the lifetime.
  list_unlink(lru_list(cache), i);
  list_append(lru_list(cache), i);
  return QV_SUCCESS;
}

// Walking from the tail, the new entry goes after the first entry that expires no later than it
// or has already expired; at the head when there is none.
static void insert_by_expiry(DNS_CACHE *cache, int32_t i, uint32_t now) {
  // With expiries 10500, 33000 and 36000 in the list, a failed lookup expiring at 11000 passes the
  // last two and is linked after 10500. Success entries outlive failures, so they usually stop at
  // or near the tail.
  uint32_t expiry = expiry_of(&cache->_entries[i]);
  int32_t at = cache->_exp_tail;
  while (at != DNS_CACHE_NONE) {
    const DNS_ENTRY *other = &cache->_entries[at];
    if (static_cast<int32_t>(expiry_of(other) - expiry) <= 0 || !is_valid(other, now)) break;
    at = cache->_exp_prev[at];
  }
  list_insert_after(expiry_list(cache), i, at);
}

int32_t dns_cache_append(DNS_CACHE *cache, const DNS_ENTRY *entry) {
  if (cache == nullptr || entry == nullptr) return QV_ERR_INVALID_ARGUMENT;
  size_t length = strnlen(entry->_host_name, DNS_NAME_SIZE);
  if (length >= DNS_NAME_SIZE) return QV_SUCCESS;
  uint32_t now = 0;
  QV_CHECK_VALUE(qv_time_ms(&now));
  int32_t slot = find(cache, entry->_host_name, length);
  if (slot != DNS_CACHE_NONE && is_valid(&cache->_entries[slot], now)) return QV_SUCCESS;
  bool in_use = slot != DNS_CACHE_NONE;
  if (!in_use) {
    if (cache->_used < DNS_CACHE_ENTRIES) {
      // Slots are handed out in order and never given back before a clear; after that, new names
      // replace old entries.
      slot = cache->_used++;
    } else {
      // The head expires first, so if it is still valid there is no expired slot to take and the
      // least recently used one goes.
      int32_t soonest = cache->_exp_head;
      slot = !is_valid(&cache->_entries[soonest], now) ? soonest : cache->_lru_head;
      in_use = true;
    }
  }
  // A fresh slot is in no list and must not be unlinked. A reused one leaves all three structures
  // while its old name is still there to find its bucket.
  if (in_use) {
    list_unlink(lru_list(cache), slot);
    list_unlink(expiry_list(cache), slot);
    chain_unlink(cache, slot);
  }
  DNS_ENTRY *stored = &cache->_entries[slot];
  *stored = *entry;
  // Terminator and length are set from the measured name, whatever length the caller's entry
  // carries.
  stored->_host_name[length] = '\0';
  stored->_name_len = static_cast<int32_t>(length + 1);
  list_append(lru_list(cache), slot);
  // Expiry and bucket are both read from the stored entry, so these two steps must follow the
  // copy.
  insert_by_expiry(cache, slot, now);
  chain_append(cache, slot);
  return QV_SUCCESS;
}
