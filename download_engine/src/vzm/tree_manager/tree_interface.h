// The manager's exported tree calls. Each checks its arguments in the caller's thread, then runs
// the tree store's operation on the manager thread through the waited post and answers its
// result. Before the manager thread runs they answer -1 (null, 0); while the manager's critical
// error is set they answer it without posting. A save whose file check fails makes 103436 the
// critical error. Any thread but the manager thread; calls are serialised process-wide.
#pragma once
#include "common/qv_define.h"

int32_t vzm_open_tree(const char *path, uint32_t open_mode, uint32_t *tree_id);
int32_t vzm_close_tree(uint32_t tree_id);
// 1 when the tree file exists, else 0 (also on every error).
int32_t vzm_tree_exist(const char *path);
// vzm_tree_exist for many files in one waited call: found[i] is 1 when paths[i] exists, else 0
// (all 0 on an error, which is answered).
int32_t vzm_trees_exist(const char *const *paths, uint32_t count, uint8_t *found);
int32_t vzm_destroy_tree(const char *path);
int32_t vzm_create_node(uint32_t tree_id, uint32_t parent_id, const char *name, uint32_t name_len,
                        const char *data, uint32_t data_len, uint32_t *node_id);
int32_t vzm_delete_node(uint32_t tree_id, uint32_t node_id);
int32_t vzm_get_node_children(uint32_t tree_id, uint32_t node_id, uint32_t *ids, uint32_t *count);
int32_t vzm_get_node_data(uint32_t tree_id, uint32_t node_id, char *buffer, uint32_t *length);
int32_t vzm_set_node_data(uint32_t tree_id, uint32_t node_id, const char *data, uint32_t length);
// The node's name in a static 512-byte buffer (overwritten by the next call), or null when the
// node has no name or on any error.
const char *vzm_get_node_name(uint32_t tree_id, uint32_t node_id);
// A tree file of one record (the root's first child) read in one waited call: 0 with the data and
// its size in *length (0 when the file has no node), -1 when the file does not exist (nothing is
// created), 102411 with the size needed when *length is smaller; the refusals as above. The
// records posted before it are written first.
int32_t vzm_get_tree_first_data(const char *path, char *buffer, uint32_t *length);
// A tree file of one record (the root's first child) gets the data, later on the manager thread
// through the unwaited post, so the caller does not wait for the file's flushes. The records
// posted within TRM_RECORD_WRITE_DELAY_MS (50 ms) are written together (a new file whole in one
// replacement, by the tree store's record writer, so the manager thread does not wait either),
// and before any later tree call that names their path, so the calls made after the post find
// the data. 0 when posted; the refusals as above, 1624 for a missing path or empty
// data. A write that fails is reported on stdout; a record posted while the manager stops may be
// dropped.
int32_t vzm_post_tree_first_data(const char *path, const char *data, uint32_t length);

// The handlers the calls post (manager thread).
int32_t trm_open_tree(void *block);
int32_t trm_close_tree(void *block);
int32_t trm_tree_exist(void *block);
int32_t trm_trees_exist(void *block);
int32_t trm_destroy_tree(void *block);
int32_t trm_create_node(void *block);
int32_t trm_delete_node(void *block);
int32_t trm_get_children(void *block);
int32_t trm_get_data(void *block);
int32_t trm_set_data(void *block);
int32_t trm_get_name(void *block);
int32_t trm_get_first_data(void *block);
