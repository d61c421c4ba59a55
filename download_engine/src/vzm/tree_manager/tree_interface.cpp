/*
 * Entry points to the tree store. A vzm_ function checks its arguments, packs them into a TreeCall
 * on its own stack and posts a trm_ handler to the manager thread. The handler unpacks the block,
 * runs the matching _impl function and ends in finish, which hands the result to the waiting
 * caller, so the caller's pointers need to last only for the call. vzm_post_tree_first_data
 * differs: it copies its input into a heap record and does not wait for the outcome.
 */
#include "vzm/tree_manager/tree_interface.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "vzm/tree_manager/tree_manager.h"
#include "vzm/wz_asyn_frame.h"
#include "vzm/wz_errcode.h"

namespace {

// The argument block of every tree call.
struct TreeCall : WZ_CALL_HEAD {
  const char *path;
  uint32_t open_mode;
  uint32_t tree_id;
  // The parent when a node is created, otherwise the node the call is about.
  uint32_t node_id;
  const char *name;
  uint32_t name_len;
  const char *data;
  uint32_t data_len;
  // Receives the new tree id on open and the new node id on create.
  uint32_t *out_id;
  uint32_t *ids;
  uint32_t *count;
  // The name lookup passes no capacity with it, so the handler relies on the 512 bytes
  // vzm_get_node_name provides.
  char *buffer;
  uint32_t *length;
  // A result kept in the block itself, so it has to be read after the post returns.
  int32_t exists;
  const char *const *paths;
  uint8_t *found;
  uint32_t path_count;
};

// The common rules before posting: -1 before the manager thread runs, the critical error while
// one is set.
bool refused(int32_t *answer) {
  if (wz_frame_status() != WZ_FRAME_RUNNING || wz_get_critical_error() != 0) {
    *answer = wz_refusal_code();
    return true;
  }
  return false;
}

// A refusal code goes back as it is; only the answer of a posted call passes through qv_map_ret.
int32_t post(WZ_CALL handler, TreeCall *call) {
  int32_t answer = 0;
  if (refused(&answer)) return answer;
  return qv_map_ret(wz_post_function(handler, call));
}

// Ends a handler: a failed file check after a save stops the manager.
int32_t finish(void *block, int32_t result) {
  // Set before the caller is released, so that its next call is already refused.
  if (result == TRM_ERR_CHECK_FAILED) wz_set_critical_error(TRM_ERR_CHECK_FAILED);
  // The block lives on the caller's stack and may be gone once this returns, so nothing may touch
  // it afterwards. The operation's result travels through here; the handler's own return value is
  // QV_SUCCESS even when the operation failed.
  wz_finish_call(static_cast<WZ_CALL_HEAD *>(static_cast<TreeCall *>(block)), result);
  return QV_SUCCESS;
}

// Casts by way of WZ_CALL_HEAD while finish starts from TreeCall, so the head has to stay at the
// very start of TreeCall.
TreeCall *as_call(void *block) {
  return static_cast<TreeCall *>(static_cast<WZ_CALL_HEAD *>(block));
}

// Tree ids carry the top bit: 0x80000001 passes, 5 does not.
bool is_tree_id(uint32_t id) {
  return (id & 0x80000000u) != 0;
}
// Refuses 0, 1 and the tree's own id. With tree 0x80000001, node 2 passes and 0x80000001 does not.
bool is_node_id(uint32_t tree_id, uint32_t id) {
  return id >= 2 && id != tree_id;
}

}  // namespace

int32_t trm_open_tree(void *block) {
  TreeCall *c = as_call(block);
  return finish(block, trm_open_tree_impl(c->path, c->open_mode, c->out_id));
}
int32_t trm_close_tree(void *block) {
  return finish(block, trm_close_tree_by_id(as_call(block)->tree_id));
}
int32_t trm_tree_exist(void *block) {
  return finish(block, trm_tree_exist_impl(as_call(block)->path));
}
int32_t trm_trees_exist(void *block) {
  TreeCall *c = as_call(block);
  // One post serves the whole batch. A null or empty path, or any answer other than 1, gives 0 for
  // that entry without ending the loop.
  for (uint32_t i = 0; i < c->path_count; ++i)
    c->found[i] = c->paths[i] != nullptr && c->paths[i][0] != 0 &&
                          trm_tree_exist_impl(c->paths[i]) == 1
                      ? 1
                      : 0;
  return finish(block, QV_SUCCESS);
}
int32_t trm_destroy_tree(void *block) {
  return finish(block, trm_destroy_tree_impl(as_call(block)->path));
}
int32_t trm_create_node(void *block) {
  TreeCall *c = as_call(block);
  return finish(block, trm_create_node_impl(c->tree_id, c->node_id, c->name, c->name_len, c->data,
                                            c->data_len, c->out_id));
}
int32_t trm_delete_node(void *block) {
  TreeCall *c = as_call(block);
  return finish(block, trm_delete_node_impl(c->tree_id, c->node_id));
}
int32_t trm_get_children(void *block) {
  TreeCall *c = as_call(block);
  return finish(block, trm_get_children_impl(c->tree_id, c->node_id, c->ids, c->count));
}
int32_t trm_get_data(void *block) {
  TreeCall *c = as_call(block);
  return finish(block, trm_get_data_impl(c->tree_id, c->node_id, c->buffer, c->length));
}
int32_t trm_set_data(void *block) {
  TreeCall *c = as_call(block);
  return finish(block, trm_set_data_impl(c->tree_id, c->node_id, c->data, c->data_len));
}
int32_t trm_get_name(void *block) {
  TreeCall *c = as_call(block);
  return finish(block, trm_get_name_impl(c->tree_id, c->node_id, c->buffer));
}

int32_t trm_get_first_data(void *block) {
  TreeCall *c = as_call(block);
  return finish(block, trm_get_first_data_impl(c->path, c->buffer, c->length, &c->exists));
}

int32_t vzm_open_tree(const char *path, uint32_t open_mode, uint32_t *tree_id) {
  if (path == nullptr || path[0] == 0 || tree_id == nullptr) return QV_ERR_INVALID_ARGUMENT;
  TreeCall call{};
  call.path = path;
  call.open_mode = open_mode;
  call.out_id = tree_id;
  return post(trm_open_tree, &call);
}

int32_t vzm_close_tree(uint32_t tree_id) {
  if (!is_tree_id(tree_id)) return QV_ERR_INVALID_ARGUMENT;
  TreeCall call{};
  call.tree_id = tree_id;
  return post(trm_close_tree, &call);
}

int32_t vzm_tree_exist(const char *path) {
  if (path == nullptr || path[0] == 0) return 0;
  TreeCall call{};
  call.path = path;
  int32_t answer = post(trm_tree_exist, &call);
  // Error codes become 0 too, so the caller cannot tell a missing tree from a refused call.
  return answer == 1 ? 1 : 0;
}

int32_t vzm_trees_exist(const char *const *paths, uint32_t count, uint8_t *found) {
  if (found == nullptr || (paths == nullptr && count > 0)) return QV_ERR_INVALID_ARGUMENT;
  // Cleared before anything can be refused, so the flags are defined on every path from here.
  memset(found, 0, count);
  if (count == 0) return QV_SUCCESS;
  TreeCall call{};
  call.paths = paths;
  call.found = found;
  call.path_count = count;
  int32_t ret = post(trm_trees_exist, &call);
  // Drops flags from a failed call, so a found entry is reported only together with success.
  if (ret != QV_SUCCESS) memset(found, 0, count);
  return ret;
}

int32_t vzm_destroy_tree(const char *path) {
  if (path == nullptr || path[0] == 0) return QV_ERR_INVALID_ARGUMENT;
  TreeCall call{};
  call.path = path;
  return post(trm_destroy_tree, &call);
}

int32_t vzm_create_node(uint32_t tree_id, uint32_t parent_id, const char *name, uint32_t name_len,
                        const char *data, uint32_t data_len, uint32_t *node_id) {
  // The parent only has to be non-zero, so the tree id itself is accepted here, unlike in calls
  // that use is_node_id. Name and data may be null when their length is 0.
  if (!is_tree_id(tree_id) || parent_id == 0 || node_id == nullptr ||
      (name == nullptr && name_len > 0) || (data == nullptr && data_len > 0) ||
      name_len > TRM_MAX_NAME_LEN) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  TreeCall call{};
  call.tree_id = tree_id;
  call.node_id = parent_id;
  call.name = name;
  call.name_len = name_len;
  call.data = data;
  call.data_len = data_len;
  call.out_id = node_id;
  return post(trm_create_node, &call);
}

int32_t vzm_delete_node(uint32_t tree_id, uint32_t node_id) {
  if (!is_tree_id(tree_id) || !is_node_id(tree_id, node_id)) return QV_ERR_INVALID_ARGUMENT;
  TreeCall call{};
  call.tree_id = tree_id;
  call.node_id = node_id;
  return post(trm_delete_node, &call);
}

int32_t vzm_get_node_children(uint32_t tree_id, uint32_t node_id, uint32_t *ids, uint32_t *count) {
  if (!is_tree_id(tree_id) || node_id == 0 || count == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // On entry count holds the capacity of ids in entries, not bytes: 3 clears 12 bytes.
  if (ids != nullptr && *count > 0) memset(ids, 0, sizeof(uint32_t) * *count);
  TreeCall call{};
  call.tree_id = tree_id;
  call.node_id = node_id;
  call.ids = ids;
  call.count = count;
  return post(trm_get_children, &call);
}

int32_t vzm_get_node_data(uint32_t tree_id, uint32_t node_id, char *buffer, uint32_t *length) {
  if (!is_tree_id(tree_id) || !is_node_id(tree_id, node_id) || length == nullptr) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  // On entry length is the buffer's capacity. Clearing first means a refused call leaves zeros
  // rather than old bytes.
  if (buffer != nullptr && *length > 0) memset(buffer, 0, *length);
  TreeCall call{};
  call.tree_id = tree_id;
  call.node_id = node_id;
  call.buffer = buffer;
  call.length = length;
  return post(trm_get_data, &call);
}

int32_t vzm_set_node_data(uint32_t tree_id, uint32_t node_id, const char *data, uint32_t length) {
  if (!is_tree_id(tree_id) || !is_node_id(tree_id, node_id) || (data == nullptr && length > 0)) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  TreeCall call{};
  call.tree_id = tree_id;
  call.node_id = node_id;
  call.data = data;
  call.data_len = length;
  return post(trm_set_data, &call);
}

int32_t vzm_get_tree_first_data(const char *path, char *buffer, uint32_t *length) {
  if (path == nullptr || path[0] == 0 || length == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (buffer != nullptr && *length > 0) memset(buffer, 0, *length);
  TreeCall call{};
  call.path = path;
  call.buffer = buffer;
  call.length = length;
  int32_t ret = post(trm_get_first_data, &call);
  // The call itself worked but exists stayed 0, which is reported apart from success with an empty
  // result.
  if (ret == QV_SUCCESS && call.exists == 0) return -1;
  return ret;
}

const char *vzm_get_node_name(uint32_t tree_id, uint32_t node_id) {
  // Shared by all calls: a returned name lasts until the next successful lookup, so callers that
  // keep it must copy it.
  static char name[512];
  if (!is_tree_id(tree_id) || !is_node_id(tree_id, node_id)) return nullptr;
  // The handler writes here first, so a failed lookup leaves the previously returned name intact.
  // An empty name gives null, just as an error does.
  char buffer[512] = {};
  TreeCall call{};
  call.tree_id = tree_id;
  call.node_id = node_id;
  call.buffer = buffer;
  if (post(trm_get_name, &call) != QV_SUCCESS || buffer[0] == 0) return nullptr;
  memcpy(name, buffer, sizeof name);
  return name;
}

namespace {

// Owns copies of path and data, because the caller may free its own before the handler runs.
struct FirstDataPost {
  std::string path;
  std::string data;
};

// Nobody waits for this handler, so it does not call finish, and a failure shows only in the
// printed line and, for a failed check, the critical error.
int32_t run_first_data(void *record) {
  FirstDataPost *post = static_cast<FirstDataPost *>(record);
  int32_t ret = trm_queue_first_data_later(post->path.c_str(), post->data.data(),
                                           static_cast<uint32_t>(post->data.size()));
  if (ret == TRM_ERR_CHECK_FAILED) wz_set_critical_error(TRM_ERR_CHECK_FAILED);
  if (ret != QV_SUCCESS)
    fprintf(stdout, "tree store: %s not queued (%d)\n", post->path.c_str(), static_cast<int>(ret));
  delete post;
  return QV_SUCCESS;
}

// Frees a record that run_first_data does not get to handle. Both delete it, so only one of them
// may run on a given record.
int32_t drop_first_data(void *record) {
  delete static_cast<FirstDataPost *>(record);
  return QV_SUCCESS;
}

}  // namespace

int32_t vzm_post_tree_first_data(const char *path, const char *data, uint32_t length) {
  if (path == nullptr || path[0] == 0 || data == nullptr || length == 0)
    return QV_ERR_INVALID_ARGUMENT;
  int32_t answer = 0;
  if (refused(&answer)) return answer;
  FirstDataPost *post = new (std::nothrow) FirstDataPost;
  if (post == nullptr) return QV_ERR_OUT_OF_MEMORY;
  post->path = path;
  post->data.assign(data, length);
  // The record is handed over here and not touched again. The answer covers the posting only, not
  // whether the data was stored.
  return qv_map_ret(wz_post_function_unlock(run_first_data, post, drop_first_data));
}
