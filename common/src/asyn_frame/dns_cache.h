// DNS_CACHE: the answers of the last 29 host-name lookups, each valid until its lookup time plus
// its first lifetime (30 s after a success, 5 s after a failure), with least-recently-used
// eviction. Entries are found through 29 hash buckets; a full cache gives the slot of an expired
// entry (the one that expired first) or else of the least recently used one to a new name.
//
// Times are the millisecond clock (qv_time_ms), compared as signed 32-bit differences so that
// the clock's wrap does no harm. Names of 128 bytes or more do not fit an entry and are never
// cached (a query misses, an append does nothing).
//
// Thread safety: none; the cache belongs to the DNS thread.
#pragma once
#include "common/qv_define.h"

#define DNS_CACHE_ENTRIES 29
#define DNS_CACHE_NONE 29  // the index meaning "none" in every index array
#define DNS_NAME_SIZE 128  // with the terminator
#define DNS_MAX_IPS 12
#define DNS_SUCCESS_LIFETIME_MS 30000u
#define DNS_FAILURE_LIFETIME_MS 5000u
#define QV_ERR_DNS_NOT_RESOLVED 2750

struct DNS_ENTRY {
  char _host_name[DNS_NAME_SIZE];  // zero-terminated
  int32_t _name_len;               // counting the terminator
  uint32_t _ip[DNS_MAX_IPS];       // IPv4, network order
  uint32_t _ttl[DNS_MAX_IPS];      // lifetime of each address, ms
  uint32_t _time;                  // when the lookup was made (ms clock)
  uint32_t _ip_count;
  int32_t _errcode;  // 0, or 2750 for a failed lookup
};
static_assert(sizeof(DNS_ENTRY) == 240, "a cache entry is 240 bytes");

struct DNS_CACHE {
  DNS_ENTRY _entries[DNS_CACHE_ENTRIES];
  // Least-recently-used list: head least recent, tail most recent.
  int32_t _lru_prev[DNS_CACHE_ENTRIES];
  int32_t _lru_next[DNS_CACHE_ENTRIES];
  int32_t _lru_head;
  int32_t _lru_tail;
  // Expiry list: head expires soonest.
  int32_t _exp_prev[DNS_CACHE_ENTRIES];
  int32_t _exp_next[DNS_CACHE_ENTRIES];
  int32_t _exp_head;
  int32_t _exp_tail;
  int32_t _bucket[DNS_CACHE_ENTRIES];  // first entry of each hash bucket
  int32_t _chain[DNS_CACHE_ENTRIES];   // next entry of the same bucket
  int32_t _used;                       // slots taken so far (0..29)
};
static_assert(sizeof(DNS_CACHE) == 7676, "the cache is 7676 bytes");

// An empty cache. 1624 for a null cache.
int32_t dns_cache_init(DNS_CACHE *cache);
int32_t dns_cache_uninit(DNS_CACHE *cache);
int32_t dns_cache_clear(DNS_CACHE *cache);
// 0 with a copy of the valid entry for the name (which becomes the most recently used), -1 when
// there is none or it has expired, 1624 for a null argument, or the clock's error.
int32_t dns_cache_query(DNS_CACHE *cache, const char *host_name, DNS_ENTRY *entry);
// Stores the entry (its name, name length and lookup time must be set). A valid entry of the
// same name is kept and the new one dropped. 0, 1624 for a null argument, or the clock's error.
int32_t dns_cache_append(DNS_CACHE *cache, const DNS_ENTRY *entry);
// Fills a new entry for a lookup of `host_name` made now: name, length and time. 1624 for a
// null argument or a name too long for an entry.
int32_t dns_entry_init(DNS_ENTRY *entry, const char *host_name);
