// The engine core reaches the pipes and resources of each kind (peer, HTTP, FTP) through one
// operation table per kind, filled at engine start with the network protocols' functions
// (p2p_pipe_create, http_pipe_open, ftp_resource_destroy, ...). The core never calls a protocol
// module by name: the connect manager opens and closes pipes, the common change-range handler
// moves them, and the data manager reads what it needs of a resource through these tables. A slot
// left empty answers as the line says.
//
// Threads: register at engine start and clear at its end, on the engine thread; read there only.
#pragma once
#include "connect_manager/data_pipe.h"

#define PIPE_KIND_FAMILIES 3  // indexes 0 peer, 1 HTTP, 2 FTP

struct PIPE_KIND_OPS {
  uint32_t _pipe_kind;      // PIPE_KIND_*
  uint32_t _resource_kind;  // RESOURCE_KIND_*
  // Pipes. create: (owner data manager, resource, out pipe, transfer-layer device or null (peers
  // only)) -> 0 and a pipe in state 0 with its head set up by init_pipe_info.
  int32_t (*_pipe_create)(void *owner, RESOURCE *resource, PIPE_INFO **pipe, void *device);
  int32_t (*_pipe_open)(PIPE_INFO *pipe);
  // Closing clears the pipe's interface; the pipe frees itself when its operations end.
  int32_t (*_pipe_close)(PIPE_INFO *pipe);
  // Current speed in bytes per second, also stored in the head's speed.
  uint32_t (*_pipe_get_speed)(PIPE_INFO *pipe);
  // The kind's change of ranges; HTTP and FTP ignore the reset flag.
  int32_t (*_pipe_change_ranges)(PIPE_INFO *pipe, const RANGE *range, uint32_t reset_flag);
  // Server resources (HTTP, FTP): (URL, length, referrer, length, origin flag, out resource);
  // FTP ignores the referrer.
  int32_t (*_server_resource_create)(const char *url, uint32_t url_length, const char *referrer,
                                     uint32_t referrer_length, int32_t origin, RESOURCE **resource);
  // Peer resources: (out resource, 16-character peer id, 20-byte GCID, file size, capability,
  // IPv4 address, TCP port, UDP port, level, source code).
  int32_t (*_peer_resource_create)(RESOURCE **resource, const char *peer_id, const uint8_t *gcid,
                                   uint64_t file_size, uint8_t capability, uint32_t ip,
                                   uint16_t tcp_port, uint16_t udp_port, uint8_t level,
                                   uint8_t from);
  int32_t (*_resource_destroy)(RESOURCE **resource);
  // Non-zero while the source is believed to honour ranges; empty slot: 1.
  int32_t (*_resource_is_support_range)(RESOURCE *resource);
  // 1 and the name in the buffer when a valid file name is known; empty slot: 0.
  int32_t (*_resource_get_file_name)(RESOURCE *resource, char *buffer, uint32_t size, int32_t flag);
  // HTTP: 1 for a server of the cloud offline-download service; empty slot: 0.
  int32_t (*_resource_is_farlo)(RESOURCE *resource);
  // Peers: 1 for a CDN node; empty slot: 0.
  int32_t (*_resource_is_cdn)(RESOURCE *resource);
  // Peers: the origin code the transfer layer set (0, 1, 2, 3, 7); empty slot or not a peer: 5.
  uint8_t (*_resource_get_from)(RESOURCE *resource);
  // Peers: the capability byte; empty slot or not a peer: 0.
  uint8_t (*_resource_get_capability)(RESOURCE *resource);
  // What the connect manager needs beyond the above; an empty slot answers as its line says.
  // Peers: 1 when both are the same peer (GCID, file size, peer id ignoring case); empty: 0.
  int32_t (*_peer_resource_is_equal)(RESOURCE *a, RESOURCE *b);
  // Peers: copies the old resource's capability, level, addresses and ports into the new one and
  // answers 1; empty: 0.
  int32_t (*_peer_resource_copy_lack_info)(RESOURCE *fresh, RESOURCE *old);
  // Peers: non-zero once the peer has unchoked this pipe; empty: 0.
  int32_t (*_pipe_is_ever_unchoke)(PIPE_INFO *pipe);
  // HTTP: the cookie text sent with the resource's requests; empty: nothing.
  int32_t (*_resource_set_cookies)(RESOURCE *resource, const char *text, uint32_t length);
  // HTTP: marks a server of the cloud offline-download service; empty: nothing.
  int32_t (*_resource_set_farlo)(RESOURCE *resource, uint32_t flag);
};

// Installs (a copy of) the table for its pipe kind; null ops clears that kind. -1 for an unknown
// kind.
int32_t cm_register_pipe_kind_ops(uint32_t pipe_kind, const PIPE_KIND_OPS *ops);
// Empties every kind's table.
int32_t cm_clear_pipe_kind_ops(void);
// The table of a pipe kind (201..203) or resource kind (101..103); null when none is registered.
const PIPE_KIND_OPS *cm_get_pipe_kind_ops(uint32_t pipe_kind);
const PIPE_KIND_OPS *cm_get_resource_kind_ops(uint32_t resource_kind);

// Conveniences over the tables, each answering as its empty slot when the kind has no table.
int32_t cm_pipe_create(uint32_t pipe_kind, void *owner, RESOURCE *resource, PIPE_INFO **pipe,
                       void *device);
int32_t cm_pipe_open(PIPE_INFO *pipe);
int32_t cm_pipe_close(PIPE_INFO *pipe);
uint32_t cm_pipe_get_speed(PIPE_INFO *pipe);
int32_t cm_resource_destroy(RESOURCE **resource);
int32_t cm_resource_is_support_range(RESOURCE *resource);
int32_t cm_resource_get_file_name(RESOURCE *resource, char *buffer, uint32_t size);
int32_t cm_resource_is_farlo(RESOURCE *resource);
int32_t cm_resource_is_cdn(RESOURCE *resource);
uint8_t cm_resource_get_from(RESOURCE *resource);
uint8_t cm_resource_get_capability(RESOURCE *resource);
