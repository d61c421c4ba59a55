// Existence maps of the connect manager, with hash matches confirmed on the full identity.
#include "connect_manager/connect_manager_source_map.h"

#include <strings.h>

#include <cstring>
#include <unordered_map>

#include "common/qv_url.h"

// Decides whether a server URL or a peer is already known, whether its resource still lives or was
// destroyed. cm_index_add computes the hash, enters the resource in the live map of its kind when
// _in_map is set, and keeps a record keyed by the resource pointer. A lookup walks the entries
// with an equal hash, first live and then forgotten, and compares the full identity. Live entries
// hold just the pointer, so their identity comes from records. cm_index_forget moves the identity
// into a forgotten map, which keeps blocking that source until the map is cleared.
struct CM_SOURCE_INDEX {
  struct PeerKey {
    std::string peer_id;
    uint32_t ip;
    uint16_t port;
  };
  std::unordered_multimap<uint32_t, RESOURCE *> live_servers;
  std::unordered_multimap<uint32_t, std::string> forgotten_servers;
  std::unordered_multimap<uint32_t, RESOURCE *> live_peers;
  std::unordered_multimap<uint32_t, PeerKey> forgotten_peers;
  std::unordered_map<RESOURCE *, CM_SOURCE_RECORD> records;
};

namespace {

// The length test on a comes first because b is read for 16 characters; callers must pass at least
// that many.
bool same_peer(const std::string &a, uint32_t ip_a, uint16_t port_a, const char *b, uint32_t ip_b,
               uint16_t port_b) {
  return ip_a == ip_b && port_a == port_b && a.size() == 16 && strncasecmp(a.c_str(), b, 16) == 0;
}

// Adding and looking up both hash through this helper, so they agree on the bucket; the call's
// return value is not looked at.
uint32_t url_hash(const char *url, uint32_t length) {
  uint32_t hash = 0;
  qv_get_url_hash_value(url, static_cast<int32_t>(length), &hash);
  return hash;
}

}  // namespace

CM_SOURCE_INDEX *cm_index_create(void) {
  return new (std::nothrow) CM_SOURCE_INDEX;
}

void cm_index_destroy(CM_SOURCE_INDEX *index) {
  delete index;
}

int32_t get_peer_hash_value(const char *peer_id, uint32_t length, uint32_t ip, uint16_t tcp_port,
                            uint32_t *hash) {
  if (peer_id == nullptr || length != 16 || hash == nullptr) return -1;
  // ELF hash over the upper-cased peer id, then the address and port bytes.
  uint32_t h = 0;
  // Folds the top four bits back in and clears them, so h stays below 0x10000000. For example h
  // 0x01234567 and byte 0x41 give 0x123456B1, then 0x023456A1. The byte is sign-extended: 0xFF
  // subtracts 1.
  auto mix = [&h](uint8_t byte) {
    h = (h << 4) + static_cast<uint32_t>(static_cast<int8_t>(byte));
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  };
  // Upper-casing here must match the case-blind comparison in same_peer, or ids differing only in
  // case would land in different buckets.
  for (uint32_t i = 0; i < 16; ++i) {
    uint8_t c = static_cast<uint8_t>(peer_id[i]);
    mix(c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c);
  }
  // Low byte first: 0x0A000001 is mixed as 01, 00, 00, 0A.
  for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(ip >> (8 * i)));
  mix(static_cast<uint8_t>(tcp_port));
  mix(static_cast<uint8_t>(tcp_port >> 8));
  *hash = h & 0x7FFFFFFFu;
  return 0;
}

int32_t cm_index_server_exists(CM_SOURCE_INDEX *index, const char *url, uint32_t length) {
  uint32_t hash = url_hash(url, length);
  auto live = index->live_servers.equal_range(hash);
  for (auto it = live.first; it != live.second; ++it) {
    const std::string &known = index->records[it->second]._url;
    // Length is compared first, so memcmp stays inside the stored text; the match is
    // case-sensitive.
    if (known.size() == length && memcmp(known.data(), url, length) == 0) return 1;
  }
  auto gone = index->forgotten_servers.equal_range(hash);
  for (auto it = gone.first; it != gone.second; ++it) {
    if (it->second.size() == length && memcmp(it->second.data(), url, length) == 0) return 1;
  }
  return 0;
}

int32_t cm_index_peer_exists(CM_SOURCE_INDEX *index, const char *peer_id, uint32_t ip,
                             uint16_t tcp_port) {
  uint32_t hash = 0;
  if (get_peer_hash_value(peer_id, 16, ip, tcp_port, &hash) != 0) return 0;
  auto live = index->live_peers.equal_range(hash);
  for (auto it = live.first; it != live.second; ++it) {
    const CM_SOURCE_RECORD &r = index->records[it->second];
    if (same_peer(r._peer_id, r._ip, r._tcp_port, peer_id, ip, tcp_port)) return 1;
  }
  auto gone = index->forgotten_peers.equal_range(hash);
  for (auto it = gone.first; it != gone.second; ++it) {
    if (same_peer(it->second.peer_id, it->second.ip, it->second.port, peer_id, ip, tcp_port))
      return 1;
  }
  return 0;
}

void cm_index_add(CM_SOURCE_INDEX *index, RESOURCE *resource, const CM_SOURCE_RECORD &record) {
  // Works on a copy because the hash is filled in here; for servers and 16-character peer ids the
  // caller's _hash is overwritten.
  CM_SOURCE_RECORD r = record;
  if (r._is_server) {
    r._hash = url_hash(r._url.data(), static_cast<uint32_t>(r._url.size()));
  } else if (r._peer_id.size() == 16) {
    get_peer_hash_value(r._peer_id.data(), 16, r._ip, r._tcp_port, &r._hash);
  }
  if (r._in_map) {
    (r._is_server ? index->live_servers : index->live_peers).emplace(r._hash, resource);
  }
  // Comes last, since the move empties r and the live map needs its hash and kind.
  index->records[resource] = std::move(r);
}

const CM_SOURCE_RECORD *cm_index_record(CM_SOURCE_INDEX *index, RESOURCE *resource) {
  // Uses find so that asking about an unknown resource does not create a record. The pointer stays
  // valid until that record is erased.
  auto it = index->records.find(resource);
  return it == index->records.end() ? nullptr : &it->second;
}

void cm_index_forget(CM_SOURCE_INDEX *index, RESOURCE *resource) {
  auto rec = index->records.find(resource);
  if (rec == index->records.end()) return;
  const CM_SOURCE_RECORD &r = rec->second;
  if (r._in_map) {
    auto &live = r._is_server ? index->live_servers : index->live_peers;
    auto range = live.equal_range(r._hash);
    for (auto it = range.first; it != range.second; ++it) {
      // Colliding sources share a hash, so the entry is picked by pointer.
      if (it->second != resource) continue;
      live.erase(it);
      if (r._is_server) {
        index->forgotten_servers.emplace(r._hash, r._url);
      } else {
        index->forgotten_peers.emplace(r._hash,
                                       CM_SOURCE_INDEX::PeerKey{r._peer_id, r._ip, r._tcp_port});
      }
      // The erased iterator must not be advanced.
      break;
    }
  }
  // r refers into this record, so it goes only after the identity has been copied.
  index->records.erase(rec);
}

void cm_index_clear_forgotten_servers(CM_SOURCE_INDEX *index) {
  index->forgotten_servers.clear();
}

void cm_index_clear_forgotten_peers(CM_SOURCE_INDEX *index) {
  index->forgotten_peers.clear();
}

uint32_t cm_index_forgotten_server_num(CM_SOURCE_INDEX *index) {
  return static_cast<uint32_t>(index->forgotten_servers.size());
}
