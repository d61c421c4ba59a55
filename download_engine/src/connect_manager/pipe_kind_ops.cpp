// One operation table per pipe kind, through which the engine core reaches the protocols.
#include "connect_manager/pipe_kind_ops.h"

namespace {
// Keeps a copy of each protocol's operation table and picks the right one from the kind number in
// a pipe or resource. Pipe kinds and resource kinds are numbered separately but map to the same
// index, so one entry serves both lookups. The wrappers below find the table, check the slot they
// need and either call it or answer a default. Tables must be registered before the wrappers can
// reach a protocol, and the arrays are shared without locking.
PIPE_KIND_OPS g_ops[PIPE_KIND_FAMILIES];
// Kept apart from the tables because a registered kind may still have empty slots; this flag
// decides whether a lookup yields a table at all, and the wrappers test the slot separately.
bool g_registered[PIPE_KIND_FAMILIES];

// Kinds 201..203 become indexes 0..2, so 202 gives 1. The range test comes first, so a smaller
// kind gives -1 and not a wrapped unsigned difference.
int family_of_pipe(uint32_t kind) {
  return kind >= PIPE_KIND_PEER && kind <= PIPE_KIND_FTP ? int(kind - PIPE_KIND_PEER) : -1;
}

int family_of_resource(uint32_t kind) {
  return kind >= RESOURCE_KIND_PEER && kind <= RESOURCE_KIND_FTP ? int(kind - RESOURCE_KIND_PEER)
                                                                 : -1;
}
}  // namespace

int32_t cm_register_pipe_kind_ops(uint32_t pipe_kind, const PIPE_KIND_OPS *ops) {
  int f = family_of_pipe(pipe_kind);
  if (f < 0) return -1;
  if (ops == nullptr) {
    g_ops[f] = PIPE_KIND_OPS{};
    g_registered[f] = false;
    return 0;
  }
  g_ops[f] = *ops;
  // Both kind fields are set from the argument, whatever the caller's table held: for pipe kind
  // 203, f is 2 and the resource kind becomes 101 + 2 = 103.
  g_ops[f]._pipe_kind = pipe_kind;
  g_ops[f]._resource_kind = RESOURCE_KIND_PEER + uint32_t(f);
  g_registered[f] = true;
  return 0;
}

int32_t cm_clear_pipe_kind_ops(void) {
  for (int f = 0; f < PIPE_KIND_FAMILIES; ++f) {
    g_ops[f] = PIPE_KIND_OPS{};
    g_registered[f] = false;
  }
  return 0;
}

const PIPE_KIND_OPS *cm_get_pipe_kind_ops(uint32_t pipe_kind) {
  int f = family_of_pipe(pipe_kind);
  // The pointer leads into the live array, so registering or clearing this kind later changes what
  // a holder of the pointer sees.
  return f >= 0 && g_registered[f] ? &g_ops[f] : nullptr;
}

const PIPE_KIND_OPS *cm_get_resource_kind_ops(uint32_t resource_kind) {
  int f = family_of_resource(resource_kind);
  return f >= 0 && g_registered[f] ? &g_ops[f] : nullptr;
}

static const PIPE_KIND_OPS *ops_of_resource(RESOURCE *resource) {
  return resource ? cm_get_resource_kind_ops(resource->_kind) : nullptr;
}

int32_t cm_pipe_create(uint32_t pipe_kind, void *owner, RESOURCE *resource, PIPE_INFO **pipe,
                       void *device) {
  const PIPE_KIND_OPS *ops = cm_get_pipe_kind_ops(pipe_kind);
  // On this -1 *pipe is not written, so the caller must not read it unless it was set beforehand.
  if (ops == nullptr || ops->_pipe_create == nullptr) return -1;
  return ops->_pipe_create(owner, resource, pipe, device);
}

int32_t cm_pipe_open(PIPE_INFO *pipe) {
  const PIPE_KIND_OPS *ops = pipe ? cm_get_pipe_kind_ops(pipe->_kind) : nullptr;
  if (ops == nullptr || ops->_pipe_open == nullptr) return -1;
  return ops->_pipe_open(pipe);
}

int32_t cm_pipe_close(PIPE_INFO *pipe) {
  const PIPE_KIND_OPS *ops = pipe ? cm_get_pipe_kind_ops(pipe->_kind) : nullptr;
  if (ops == nullptr || ops->_pipe_close == nullptr) return -1;
  return ops->_pipe_close(pipe);
}

uint32_t cm_pipe_get_speed(PIPE_INFO *pipe) {
  const PIPE_KIND_OPS *ops = pipe ? cm_get_pipe_kind_ops(pipe->_kind) : nullptr;
  if (ops == nullptr || ops->_pipe_get_speed == nullptr) return 0;
  return ops->_pipe_get_speed(pipe);
}

int32_t cm_resource_destroy(RESOURCE **resource) {
  if (resource == nullptr || *resource == nullptr) return -1;
  const PIPE_KIND_OPS *ops = ops_of_resource(*resource);
  // When no destroy function is found, *resource is left as it was and the resource still exists.
  if (ops == nullptr || ops->_resource_destroy == nullptr) return -1;
  return ops->_resource_destroy(resource);
}

int32_t cm_resource_is_support_range(RESOURCE *resource) {
  const PIPE_KIND_OPS *ops = ops_of_resource(resource);
  // A null resource or a kind without a table also counts as supporting ranges, unlike the other
  // yes-or-no queries here, which default to 0.
  if (ops == nullptr || ops->_resource_is_support_range == nullptr) return 1;
  return ops->_resource_is_support_range(resource);
}

int32_t cm_resource_get_file_name(RESOURCE *resource, char *buffer, uint32_t size) {
  const PIPE_KIND_OPS *ops = ops_of_resource(resource);
  if (ops == nullptr || ops->_resource_get_file_name == nullptr || buffer == nullptr) return 0;
  return ops->_resource_get_file_name(resource, buffer, size, 0);
}

int32_t cm_resource_is_farlo(RESOURCE *resource) {
  // The kind is tested before the table, so this slot is consulted for HTTP alone, even if another
  // kind's table fills it.
  if (resource == nullptr || resource->_kind != RESOURCE_KIND_HTTP) return 0;
  const PIPE_KIND_OPS *ops = ops_of_resource(resource);
  if (ops == nullptr || ops->_resource_is_farlo == nullptr) return 0;
  return ops->_resource_is_farlo(resource);
}

int32_t cm_resource_is_cdn(RESOURCE *resource) {
  if (resource == nullptr || resource->_kind != RESOURCE_KIND_PEER) return 0;
  const PIPE_KIND_OPS *ops = ops_of_resource(resource);
  if (ops == nullptr || ops->_resource_is_cdn == nullptr) return 0;
  return ops->_resource_is_cdn(resource);
}

uint8_t cm_resource_get_from(RESOURCE *resource) {
  // 5 is not among the origin codes listed for peers (0, 1, 2, 3, 7), so it can stand for a source
  // without one.
  if (resource == nullptr || resource->_kind != RESOURCE_KIND_PEER) return 5;
  const PIPE_KIND_OPS *ops = ops_of_resource(resource);
  if (ops == nullptr || ops->_resource_get_from == nullptr) return 5;
  return ops->_resource_get_from(resource);
}

uint8_t cm_resource_get_capability(RESOURCE *resource) {
  if (resource == nullptr || resource->_kind != RESOURCE_KIND_PEER) return 0;
  const PIPE_KIND_OPS *ops = ops_of_resource(resource);
  if (ops == nullptr || ops->_resource_get_capability == nullptr) return 0;
  return ops->_resource_get_capability(resource);
}
