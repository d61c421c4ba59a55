// The connect manager's existence maps: live and forgotten servers (by the 31-bit hash of the
// URL text) and peers (by the 31-bit hash of peer id, address and TCP port). Two sources whose
// hashes collide are still different sources: a hash match counts only when the full identity
// (the URL text; the peer id ignoring case, address and port) matches too, and the forgotten
// maps keep that identity. The index also keeps, per resource the manager made, what the
// manager needs to know of it later (its URL, peer address, source code and capability).
//
// Threads: the engine thread only.
#pragma once
#include <string>

#include "common/qv_define.h"
#include "connect_manager/resource.h"

struct CM_SOURCE_INDEX;

struct CM_SOURCE_RECORD {
  bool _is_server = false;
  bool _in_map = false;  // entered into the live map (CDN peers and passive peers are not)
  uint32_t _hash = 0;
  std::string _url;      // servers: the URL as added (scheme lower-cased)
  std::string _peer_id;  // peers: 16 characters
  uint32_t _ip = 0;
  uint16_t _tcp_port = 0;
  uint8_t _from = 0;
  uint8_t _capability = 0;
};

CM_SOURCE_INDEX *cm_index_create(void);
void cm_index_destroy(CM_SOURCE_INDEX *index);

// 1 when the same URL is live or forgotten.
int32_t cm_index_server_exists(CM_SOURCE_INDEX *index, const char *url, uint32_t length);
// 1 when the same peer is live or forgotten.
int32_t cm_index_peer_exists(CM_SOURCE_INDEX *index, const char *peer_id, uint32_t ip,
                             uint16_t tcp_port);
// Records a resource; with in_map it enters the live map of its kind.
void cm_index_add(CM_SOURCE_INDEX *index, RESOURCE *resource, const CM_SOURCE_RECORD &record);
// The resource's record, or null for one the manager did not make (a passive peer).
const CM_SOURCE_RECORD *cm_index_record(CM_SOURCE_INDEX *index, RESOURCE *resource);
// A destroyed resource: its live entry becomes a forgotten one; its record is dropped.
void cm_index_forget(CM_SOURCE_INDEX *index, RESOURCE *resource);
void cm_index_clear_forgotten_servers(CM_SOURCE_INDEX *index);
void cm_index_clear_forgotten_peers(CM_SOURCE_INDEX *index);
uint32_t cm_index_forgotten_server_num(CM_SOURCE_INDEX *index);

// A 31-bit hash of the peer id (16 characters), address and TCP port; -1 unless length is 16.
int32_t get_peer_hash_value(const char *peer_id, uint32_t length, uint32_t ip, uint16_t tcp_port,
                            uint32_t *hash);
