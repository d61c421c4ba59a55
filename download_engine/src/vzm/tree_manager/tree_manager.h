// The tree store: small trees of named nodes, each with an optional data blob, one tree per file.
// An open tree is held in memory (its root node is the first part of the tree record) with a map
// from node id to node; every change is written to the tree's file before the operation returns.
//
// File format (version 2, little-endian): 8-byte header {0, version 2, 0}, the node id counter at
// 8, 64 reserved bytes, then node records from offset 76: in-use mark, 0xFFFF, length, 84 bytes
// of node information (ids of parent, siblings and children, lengths, hashes, times), the data,
// the name and an extra blob. Version-1 files are converted when opened.
//
// Crash safety: every write is synced at once; a record is appended whole in one write and an
// in-place rewrite is one write; a record that moves is appended before the old one is freed
// (the later of two in-use records with one id wins at load). A node's own parent id is
// authoritative: the load rebuilds sibling chains that disagree with it and drops nodes whose
// parent is gone; a subtree deletion frees its top record first. Whole-file writes (compaction,
// conversion, recovery, the backup) go to a temporary file renamed over the old one; a file that
// fails to load is kept as ".old" before ".bak" or a new empty file takes its place.
//
// Manager thread only (new one-record files are written by the module's record writer, a thread
// of its own, under its lock). Results: 0 or the codes below (-1: a file could not be opened).
#pragma once
#include <map>
#include <string>
#include <vector>

#include "common/qv_define.h"

#define TRM_ERR_NODE_NOT_FOUND 103425
#define TRM_ERR_PARENT_NOT_FOUND 103426
#define TRM_ERR_NOT_IN_SUBTREE 103427
#define TRM_ERR_NO_TREE 103430
#define TRM_ERR_NO_NAME 103431
#define TRM_ERR_NOT_FOUND 103435
#define TRM_ERR_CHECK_FAILED 103436
#define TRM_ERR_DAMAGED 103437
#define TRM_ERR_BUFFER_TOO_SMALL 102411
#define TRM_ERR_WRITE 102413
#define TRM_ERR_READ 102414
#define TRM_ERR_NO_SYSTEM_FOLDER 102438
#define TRM_ERR_BAD_ARGUMENT 1624

#define TRM_FILE_VERSION 2
#define TRM_RECORD_AREA 76u
#define TRM_NEW_FILE_SIZE 77u
#define TRM_NODE_INFO_SIZE 84u
#define TRM_MAX_NAME_LEN 511u
#define TRM_RECORD_WRITE_DELAY_MS 50u
#define TRM_ROOT_ID_BASE 0x80000000u

// Change flags of a node.
#define TRM_CHANGE_PARENT 0x01
#define TRM_CHANGE_PREV 0x02
#define TRM_CHANGE_NEXT 0x04
#define TRM_CHANGE_FIRST 0x08
#define TRM_CHANGE_LAST 0x10
#define TRM_CHANGE_COUNT 0x20
#define TRM_CHANGE_DATA 0x40
#define TRM_CHANGE_NAME 0x80
#define TRM_CHANGE_EXTRA 0x100
#define TRM_CHANGE_LENGTH 0x1000

struct tree;

struct tree_node {
  uint32_t _id;
  uint32_t _change_flags;
  tree_node *_parent;
  tree_node *_prev;
  tree_node *_next;
  tree_node *_first_child;
  tree_node *_last_child;
  uint32_t _child_count;
  uint32_t _data_len;
  char *_data;  // null while the data is only in the file
  uint32_t _name_len;
  char *_name;  // 512 bytes, or null while only in the file
  uint32_t _record_offset;
  uint32_t _is_root;
  uint64_t _data_hash;
  uint64_t _name_hash;
  uint32_t _create_time;
  uint32_t _save_time;
  uint32_t _reserved[3];
  uint32_t _extra_flag;
  uint32_t _extra_len;
  char *_extra;
  uint32_t _full;  // 1 when data, name and extra are all in memory
  tree *_tree;
  // The stored ids of parent, previous, next, first and last child, as the file gave them.
  uint32_t _stored[5];
  uint32_t _stored_child_count;
};

// trm_id_comp: ids above 0x80000000 (the root) sort after every id at or below it.
struct trm_id_less {
  bool operator()(uint32_t a, uint32_t b) const {
    bool ra = a > TRM_ROOT_ID_BASE, rb = b > TRM_ROOT_ID_BASE;
    if (ra != rb) return rb;
    return a < b;
  }
};

struct tree {
  tree_node _root;
  uint32_t _open_mode;
  std::map<uint32_t, tree_node *, trm_id_less> _nodes;
  int32_t _fd;
  uint32_t _counter;
  char _path[1024];
  uint32_t _last_access;
  uint32_t _append_pos;
  uint32_t _compaction_wanted;
  uint32_t _compaction_running;
  uint32_t _changed;
  uint32_t _backup_counter;
  uint32_t _free_count;
  uint32_t _old_kept;  // a failed file of this opening was kept as ".old"
  uint32_t _put_back;  // ".bak" was put in place during this opening
  uint32_t _made_new;  // a new empty file took a failed one's place during this opening
};

// Module.
int32_t init_tree_manager_module(void);
int32_t uninit_tree_manager_module(void);
int32_t trm_clear(void);
int32_t trm_scheduler(void);
int32_t trm_load_default_tree(void);
// The folder in which bare file names are placed (the manager's system folder).
void trm_set_system_folder(const char *folder);
tree *trm_find_tree(uint32_t tree_id);

// Operations (tree id first; 103430 for an unknown tree, 103425 for an unknown node).
int32_t trm_open_tree_impl(const char *path, uint32_t open_mode, uint32_t *tree_id);
int32_t trm_close_tree_by_id(uint32_t tree_id);
int32_t trm_tree_exist_impl(const char *path);
// A tree file of one record: the root's first child gets the data (created when there is none).
// A tree open at that path, or an existing file, changes as through the single operations; a
// missing file is written whole in one replacement (two flushes in place of about six).
int32_t trm_set_first_data_impl(const char *path, const char *data, uint32_t length);
// The data of the root's first child of the tree file at path, opened and closed as the single
// operations do (a tree held open stays open): *exists 0 when no such file (nothing read), else
// 1 with the data and *length its size (0 for a file without nodes). 102411 with the size needed
// when the buffer is smaller.
int32_t trm_get_first_data_impl(const char *path, char *buffer, uint32_t *length, int32_t *exists);
// The same, queued: the record is written by the next trm_write_queued_records or
// trm_hand_queued_records. Before a tree is opened, tested or destroyed, the records of its path
// (queued or still with the writer) are written, so that every later operation finds them; the
// module's stop and clear write them all.
int32_t trm_queue_first_data(const char *path, const char *data, uint32_t length);
// Writes every queued record and waits until the writer wrote what it holds: the new files join
// the writer's next batch (with the files already waiting there), so a record queued behind a
// batch in flight costs one more round of flushes, not two. 0, or 103436 when a save's check
// failed (the other failures are reported on stdout).
int32_t trm_write_queued_records(void);
// The same without waiting: the new files go to the record writer, a thread of the module that
// writes together every file handed to it while it wrote the ones before; records of existing
// files are written here. Run by the queue's timer and the 1 s step.
int32_t trm_hand_queued_records(void);
// trm_queue_first_data (but a tree held open at that path takes the record at once), and the
// queue's hand-off armed TRM_RECORD_WRITE_DELAY_MS later on the manager's timer, so the records
// that come together share their flushes and the calls that follow a record (a job's start) do
// not wait behind it. Manager thread.
int32_t trm_queue_first_data_later(const char *path, const char *data, uint32_t length);
// 1 while records wait to be written (queued or with the writer).
int32_t trm_has_queued_records(void);
int32_t trm_destroy_tree_impl(const char *path);
int32_t trm_create_node_impl(uint32_t tree_id, uint32_t parent_id, const char *name,
                             uint32_t name_len, const char *data, uint32_t data_len,
                             uint32_t *node_id);
int32_t trm_delete_node_impl(uint32_t tree_id, uint32_t node_id);
int32_t trm_delete_all_children(uint32_t tree_id, uint32_t node_id);
int32_t trm_get_children_impl(uint32_t tree_id, uint32_t node_id, uint32_t *ids, uint32_t *count);
int32_t trm_get_data_impl(uint32_t tree_id, uint32_t node_id, char *buffer, uint32_t *length);
int32_t trm_set_data_impl(uint32_t tree_id, uint32_t node_id, const char *data, uint32_t length);
int32_t trm_get_name_impl(uint32_t tree_id, uint32_t node_id, char name[512]);
int32_t trm_set_name_impl(uint32_t tree_id, uint32_t node_id, const char *name, uint32_t length);
int32_t trm_get_parent_impl(uint32_t tree_id, uint32_t node_id, uint32_t *id);
int32_t trm_get_first_child_impl(uint32_t tree_id, uint32_t node_id, uint32_t *id);
int32_t trm_get_last_child_impl(uint32_t tree_id, uint32_t node_id, uint32_t *id);
int32_t trm_get_prev_brother_impl(uint32_t tree_id, uint32_t node_id, uint32_t *id);
int32_t trm_get_next_brother_impl(uint32_t tree_id, uint32_t node_id, uint32_t *id);
int32_t trm_set_parent_impl(uint32_t tree_id, uint32_t node_id, uint32_t parent_id);
int32_t trm_move_up_impl(uint32_t tree_id, uint32_t node_id, uint32_t count);
int32_t trm_move_down_impl(uint32_t tree_id, uint32_t node_id, uint32_t count);
int32_t trm_find_first_node_impl(uint32_t tree_id, uint32_t parent_id, const char *name,
                                 uint32_t name_len, const char *data, uint32_t data_len,
                                 uint32_t *id);
int32_t trm_find_next_node_impl(uint32_t tree_id, uint32_t parent_id, uint32_t current_id,
                                const char *name, uint32_t name_len, const char *data,
                                uint32_t data_len, uint32_t *id);

// File functions (tree_store.cpp).
int32_t trm_create_tree_file(tree *t);
int32_t trm_get_total_node_num(tree *t, uint32_t *counter);
int32_t trm_save_total_node_num(tree *t, uint32_t value);
int32_t trm_add_node_to_file(tree *t, tree_node *node);
int32_t trm_save_node_to_file(tree *t, tree_node *node);
int32_t trm_disable_node_in_file(tree *t, tree_node *node);
// The load scan's step: 1 with *node filled (stored fields, no data or name in memory), 0 at
// the end, or 103437 for a damaged record. A last record reaching past the end of the file is
// cut off and the scan ends.
int32_t trm_get_node_from_file(tree *t, tree_node *node);
int32_t trm_check_node_file(tree *t, uint32_t expected);
int32_t trm_get_data_from_file(tree *t, tree_node *node, char *buffer, uint32_t *length);
const char *trm_get_name_from_file(tree *t, tree_node *node);
int32_t trm_close_file(tree *t, int32_t force);
int32_t trm_backup_file(tree *t);
int32_t trm_recover_file(tree *t);
int32_t trm_is_tree_file_need_clear_up(tree *t);
int32_t trm_clear_file_impl(tree *t);
int32_t trm_convert_old_ver_to_current(tree *t);
void trm_stop_clear_file(tree *t);
// New tree files of one record each: the root (root_id) and one child (id 2) holding the data.
// Each is written whole in a replacement (temporary file, flushed, renamed over the path; the
// folder is not flushed, so a power cut may undo the rename, never leave a part of the file);
// the files of one call share the waits. result: 0, or the file's error.
struct TRM_NEW_TREE_FILE {
  std::string path;
  uint32_t root_id;
  std::string data;
  int32_t result;
};
void trm_write_new_tree_files(std::vector<TRM_NEW_TREE_FILE> *files);
// Ends the threads that flush a batch's files side by side (made by the first batch that needs
// them); a later batch makes them again.
void trm_stop_flush_threads(void);
int32_t trm_open_file(tree *t);
