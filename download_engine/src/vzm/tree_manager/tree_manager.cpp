// The open trees and their operations: opening and loading (with the repair of sibling chains),
// node creation, deletion, data and names, moves, searches, saving and the periodic tree step.
#include "vzm/tree_manager/tree_manager.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/cid.h"
#include "interface/qv_file.h"
#include "interface/qv_time.h"
#include "vzm/wz_asyn_frame.h"
#include "vzm/wz_common/wz_store_file.h"
#include "vzm/wz_errcode.h"

namespace {

// Open trees keyed by their root's id, the same number callers hold as tree id. The map owns the
// pointers: an entry is erased before or together with release_tree, so an id found here leads to
// a live tree.
std::map<uint32_t, tree *> g_trees;
// Counter behind new_tree_id. It has no lock, so ids are drawn on the manager thread, including
// those of new files that the writer thread later writes.
uint32_t g_tree_counter = 0;
// Records of one-record files waiting to be written, in the order they came (path, data).
std::vector<std::pair<std::string, std::string>> g_queued;
// While this is not 0, further records join the queue without arming a second timer;
// on_write_timer sets it back to 0.
uint32_t g_write_timer = 0;  // manager thread: the armed write of the queue, or 0
std::string g_system_folder;

// The writer of new one-record files: the manager thread hands it the queue's new files and goes
// on, so their flushes never hold a job's start or answer; it writes together every file that
// waits when it takes them. A call naming a path it holds waits until it is idle.
struct RecordWriter {
  // Guards waiting, writing, busy and stop. It is not held while files are written, so the manager
  // thread can go on queueing during a batch.
  std::mutex lock;
  std::condition_variable wake;  // files came, or stop
  std::condition_variable idle;  // a batch ended
  std::vector<TRM_NEW_TREE_FILE> waiting;
  std::vector<std::string> writing;  // the paths of the batch being written
  bool busy = false;
  bool stop = false;
  pid_t owner = 0;  // a child made by fork has no such thread
  std::thread thread;
};
RecordWriter *g_writer = nullptr;

// Returns ids from TRM_ROOT_ID_BASE + 1 up to TRM_ROOT_ID_BASE + 0x7FFFFFFF and then starts again
// at the lower end. No result equals the base itself, which lets find_node and build_tree tell a
// root id from a node id by one comparison.
uint32_t new_tree_id() {
  g_tree_counter = g_tree_counter >= 0x7FFFFFFFu ? 1 : g_tree_counter + 1;
  return TRM_ROOT_ID_BASE + g_tree_counter;
}

// Frees the three buffers but not the node. The pointers are nulled, so a second call does
// nothing; lengths and hashes keep their values, and a caller that keeps the node must reset those
// itself.
void free_node_memory(tree_node *n) {
  delete[] n->_data;
  delete[] n->_name;
  delete[] n->_extra;
  n->_data = n->_name = n->_extra = nullptr;
}

// The root is a member of the tree, not a heap node, so it is skipped here and its buffers stay.
// The map loses the root's entry as well; reset_root puts it back before the tree is used again.
void release_nodes(tree *t) {
  for (auto &entry : t->_nodes) {
    if (entry.second != &t->_root) {
      free_node_memory(entry.second);
      delete entry.second;
    }
  }
  t->_nodes.clear();
}

// Empties the root but keeps its id, since callers hold that id and g_trees is keyed by it. With
// the rest cleared, the record offset is 0 again, which the code after load_nodes reads as "no
// root record in the file yet".
void reset_root(tree *t) {
  tree_node &r = t->_root;
  free_node_memory(&r);
  uint32_t id = r._id;
  r = tree_node{};
  r._id = id;
  r._is_root = 1;
  r._full = 1;
  r._tree = t;
  t->_nodes[id] = &r;
}

// Frees the tree without saving it and without touching g_trees. Callers that want the changes
// kept run save_nodes first, and a tree that was already registered has to leave the map as well.
void release_tree(tree *t) {
  trm_close_file(t, 1);
  release_nodes(t);
  free_node_memory(&t->_root);
  delete t;
}

// A path holding a slash or backslash is used as it stands; a bare name is put under the system
// folder. With folder "/data" the name "a.dat" becomes "/data/a.dat", and with "/data/" no second
// slash is added. The result holds a separator, so running a full path through here again leaves
// it unchanged, which the callers passing full paths on rely on.
int32_t correct_path(const char *path, char out[1024]) {
  if (path == nullptr || path[0] == 0) return TRM_ERR_BAD_ARGUMENT;
  if (strchr(path, '/') != nullptr || strchr(path, '\\') != nullptr) {
    snprintf(out, 1024, "%s", path);
    return QV_SUCCESS;
  }
  if (g_system_folder.empty()) return TRM_ERR_NO_SYSTEM_FOLDER;
  char last = g_system_folder.back();
  snprintf(out, 1024, "%s%s%s", g_system_folder.c_str(), last == '/' || last == '\\' ? "" : "/",
           path);
  return QV_SUCCESS;
}

// Any id above TRM_ROOT_ID_BASE answers this tree's root, whatever its exact number. Records keep
// the root id of the opening in which they were written, and this is how such an old id still
// resolves. Other ids must be in the map; 0 is never stored there and gives null.
tree_node *find_node(tree *t, uint32_t id) {
  if (id > TRM_ROOT_ID_BASE) return &t->_root;
  auto it = t->_nodes.find(id);
  return it == t->_nodes.end() ? nullptr : it->second;
}

// Changes need both marks: the node's flags say which fields differ from its record, and the
// tree's _changed lets save_nodes return at once when nothing was marked. Flags add up until the
// node is saved. Null is accepted.
void mark(tree_node *n, uint32_t flags) {
  if (n == nullptr) return;
  n->_change_flags |= flags;
  n->_tree->_changed = 1;
}

// Links the node as the parent's last child.
void add_child(tree_node *parent, tree_node *n) {
  n->_parent = parent;
  n->_prev = parent->_last_child;
  n->_next = nullptr;
  // The new node changes one more link besides the parent's last child and count: the next link of
  // the old last sibling, or the parent's first child when there was none. The touched nodes are
  // marked, so the next save rewrites their records.
  if (parent->_last_child != nullptr) {
    parent->_last_child->_next = n;
    mark(parent->_last_child, TRM_CHANGE_NEXT);
  } else {
    parent->_first_child = n;
    mark(parent, TRM_CHANGE_FIRST);
  }
  parent->_last_child = n;
  ++parent->_child_count;
  mark(parent, TRM_CHANGE_LAST | TRM_CHANGE_COUNT);
  mark(n, TRM_CHANGE_PARENT | TRM_CHANGE_PREV | TRM_CHANGE_NEXT);
}

// Unlinks the node from its parent and siblings and marks the records whose links change; nothing
// is written here. The node keeps its own children, so a whole subtree can be moved by following
// this with add_child or insert_before. A node without a parent is left as it is.
void remove_child(tree_node *n) {
  tree_node *parent = n->_parent;
  if (parent == nullptr) return;
  if (parent->_first_child == n) {
    parent->_first_child = n->_next;
    mark(parent, TRM_CHANGE_FIRST);
  }
  if (parent->_last_child == n) {
    parent->_last_child = n->_prev;
    mark(parent, TRM_CHANGE_LAST);
  }
  if (n->_prev != nullptr) {
    n->_prev->_next = n->_next;
    mark(n->_prev, TRM_CHANGE_NEXT);
  }
  if (n->_next != nullptr) {
    n->_next->_prev = n->_prev;
    mark(n->_next, TRM_CHANGE_PREV);
  }
  n->_parent = n->_prev = n->_next = nullptr;
  --parent->_child_count;
  mark(parent, TRM_CHANGE_COUNT);
  mark(n, TRM_CHANGE_PARENT | TRM_CHANGE_PREV | TRM_CHANGE_NEXT);
}

// Inserts n among parent's children before `before` (null: at the end).
void insert_before(tree_node *parent, tree_node *n, tree_node *before) {
  if (before == nullptr) {
    add_child(parent, n);
    return;
  }
  // Since the node goes in front of an existing child, the parent's last child cannot change; the
  // first child changes when `before` was the first.
  n->_parent = parent;
  n->_next = before;
  n->_prev = before->_prev;
  if (before->_prev != nullptr) {
    before->_prev->_next = n;
    mark(before->_prev, TRM_CHANGE_NEXT);
  } else {
    parent->_first_child = n;
    mark(parent, TRM_CHANGE_FIRST);
  }
  before->_prev = n;
  mark(before, TRM_CHANGE_PREV);
  ++parent->_child_count;
  mark(parent, TRM_CHANGE_COUNT);
  mark(n, TRM_CHANGE_PARENT | TRM_CHANGE_PREV | TRM_CHANGE_NEXT);
}

// The root is counted too, as it has its own entry in the map. trm_check_node_file is given this
// number to compare with the file.
uint32_t count_nodes(tree *t) {
  return static_cast<uint32_t>(t->_nodes.size());
}

// Writes every changed node (first those named, in that order), checks the file against the
// map and takes the backup step.
int32_t save_nodes(tree *t, const std::vector<tree_node *> &first = {}) {
  if (!t->_changed) return QV_SUCCESS;
  // The named nodes go out first because move_among depends on the order in which records reach
  // the file; the pass over the map then covers the rest in id order.
  for (tree_node *n : first) QV_CHECK_VALUE(trm_save_node_to_file(t, n));
  for (auto &entry : t->_nodes) QV_CHECK_VALUE(trm_save_node_to_file(t, entry.second));
  // Cleared after all the writes: a write that fails returns earlier with the flag still set, so
  // the next save goes over the nodes again.
  t->_changed = 0;
  int32_t ret = trm_check_node_file(t, count_nodes(t));
  if (ret != QV_SUCCESS) {
    fprintf(stdout, "tree store: %s failed its check (%d)\n", t->_path, ret);
    return TRM_ERR_CHECK_FAILED;
  }
  return trm_backup_file(t);
}

// Rebuilds the links from the stored ids. A node's parent id is authoritative: nodes whose parent
// is gone (or that do not lead up to the root) are dropped; each parent's children are ordered by
// its stored first child and their next links, and a child those do not reach goes after its
// stored previous sibling (or first when it has none).
void build_tree(tree *t) {
  tree_node *root = &t->_root;
  std::vector<tree_node *> nodes;
  for (auto &entry : t->_nodes) {
    if (entry.second != root) nodes.push_back(entry.second);
  }
  // Reachability from the root through parent ids.
  std::map<tree_node *, int> state;  // 1 reachable, 2 not
  // Each walk climbs the stored parent ids until it meets the root, a dead end, or a node already
  // judged. The verdict holds for the whole path walked, so stretches that several nodes share are
  // climbed once.
  for (tree_node *n : nodes) {
    std::vector<tree_node *> path;
    std::set<tree_node *> seen;
    tree_node *cur = n;
    int result = 0;
    while (result == 0) {
      auto known = state.find(cur);
      if (known != state.end()) {
        result = known->second;
        break;
      }
      // A node met twice in one walk means the parent ids form a loop. With node 5 under 7 and 7
      // under 5 the walk goes 5, 7, 5 and stops; neither leads to the root, so both are dropped.
      if (!seen.insert(cur).second) {
        result = 2;
        break;
      }
      path.push_back(cur);
      uint32_t pid = cur->_stored[0];
      if (pid > TRM_ROOT_ID_BASE) {
        result = 1;
        break;
      }
      // A parent id of 0 or one with no loaded node ends the walk as unreachable.
      auto it = pid == 0 ? t->_nodes.end() : t->_nodes.find(pid);
      if (it == t->_nodes.end() || it->second == root) {
        result = 2;
        break;
      }
      cur = it->second;
    }
    for (tree_node *p : path) state[p] = result;
  }
  // Dropping waits until all nodes are judged, because the walks above still read them. Children
  // of a dropped node have the same verdict, so no node that stays refers to one that is deleted.
  for (tree_node *n : nodes) {
    if (state[n] != 1) {
      fprintf(stdout, "tree store: node %u of %s has no parent, dropped\n", n->_id, t->_path);
      trm_disable_node_in_file(t, n);
      t->_nodes.erase(n->_id);
      free_node_memory(n);
      delete n;
    }
  }
  std::map<tree_node *, std::vector<tree_node *>> children;
  std::vector<tree_node *> parents = {root};
  for (auto &entry : t->_nodes) {
    tree_node *n = entry.second;
    if (n == root) continue;
    uint32_t pid = n->_stored[0];
    // A surviving node's parent is the root or a surviving node, so this lookup finds an existing
    // entry and does not add an empty one.
    tree_node *p = pid > TRM_ROOT_ID_BASE ? root : t->_nodes[pid];
    n->_parent = p;
    children[p].push_back(n);
    parents.push_back(n);
  }
  for (tree_node *p : parents) {
    std::vector<tree_node *> &kids = children[p];
    // File order is the fallback where the links give no answer, so the rebuilt order does not
    // depend on pointer values.
    std::sort(kids.begin(), kids.end(),
              [](tree_node *a, tree_node *b) { return a->_record_offset < b->_record_offset; });
    std::set<tree_node *> is_kid(kids.begin(), kids.end()), placed;
    std::vector<tree_node *> order;
    tree_node *cur = find_node(t, p->_stored[3]);
    if (p->_stored[3] == 0) cur = nullptr;
    // Follows the chain from the stored first child through the next links. It stops at a node
    // that belongs to another parent or has already been placed, so a broken or circular chain
    // cannot run on.
    while (cur != nullptr && is_kid.count(cur) && !placed.count(cur)) {
      order.push_back(cur);
      placed.insert(cur);
      cur = cur->_stored[2] != 0 ? find_node(t, cur->_stored[2]) : nullptr;
    }
    bool progress = true;
    // Places what the chain missed, repeating while a pass still places something. Say the chain
    // gave 3, 4, while 6 names 5 as previous and 5 names 4, and 6 lies earlier in the file. The
    // first pass skips 6 and puts 5 after 4; the second puts 6 after 5, giving 3, 4, 5, 6.
    while (placed.size() < kids.size()) {
      progress = false;
      for (tree_node *k : kids) {
        if (placed.count(k)) continue;
        tree_node *prev = k->_stored[1] != 0 ? find_node(t, k->_stored[1]) : nullptr;
        if (k->_stored[1] == 0) {
          order.insert(order.begin(), k);
        } else if (prev != nullptr && placed.count(prev)) {
          order.insert(std::find(order.begin(), order.end(), prev) + 1, k);
        } else if (prev != nullptr && is_kid.count(prev)) {
          continue;  // after its previous sibling, once that is placed
        } else {
          // The stored previous sibling is gone or sits under another parent, so it gives no
          // position and the node goes to the end.
          order.push_back(k);
        }
        placed.insert(k);
        progress = true;
      }
      // A pass that placed nothing means the remaining nodes name each other as previous, such as
      // 8 after 9 and 9 after 8. They are appended in file order, which also ends the outer loop.
      if (!progress) {
        for (tree_node *k : kids) {
          if (placed.insert(k).second) order.push_back(k);
        }
      }
    }
    // From here the rebuilt links are compared with the stored ids and just the differences are
    // marked. A file whose chains are intact gets no marks; repairs reach the file with the next
    // save_nodes.
    uint32_t first = order.empty() ? 0 : order.front()->_id;
    uint32_t last = order.empty() ? 0 : order.back()->_id;
    p->_first_child = order.empty() ? nullptr : order.front();
    p->_last_child = order.empty() ? nullptr : order.back();
    p->_child_count = static_cast<uint32_t>(order.size());
    bool is_root = p == root;
    if ((is_root ? p->_stored[3] != first && !(first == 0 && p->_stored[3] == 0)
                 : p->_stored[3] != first)) {
      mark(p, TRM_CHANGE_FIRST);
    }
    if (p->_stored[4] != last) mark(p, TRM_CHANGE_LAST);
    if (p->_stored_child_count != p->_child_count) mark(p, TRM_CHANGE_COUNT);
    for (size_t i = 0; i < order.size(); ++i) {
      tree_node *k = order[i];
      k->_prev = i > 0 ? order[i - 1] : nullptr;
      k->_next = i + 1 < order.size() ? order[i + 1] : nullptr;
      if (k->_stored[1] != (k->_prev ? k->_prev->_id : 0)) mark(k, TRM_CHANGE_PREV);
      if (k->_stored[2] != (k->_next ? k->_next->_id : 0)) mark(k, TRM_CHANGE_NEXT);
    }
  }
}

// Reads all records into the map and then links them. A read error throws away what was loaded,
// runs trm_recover_file and reads again, four rounds at most before TRM_ERR_DAMAGED. The root may
// come back without a record, so callers check its offset and add one.
int32_t load_nodes(tree *t) {
  for (int round = 0; round < 4; ++round) {
    // A round after a recovery has to scan from the first record again, so the positions left by
    // the failed round are reset.
    t->_append_pos = TRM_RECORD_AREA;
    t->_free_count = 0;
    int32_t ret = QV_SUCCESS;
    for (;;) {
      tree_node stored;
      int32_t r = trm_get_node_from_file(t, &stored);
      if (r == 0) break;
      if (r != 1) {
        ret = r;
        break;
      }
      if (stored._is_root) {
        // A non-zero offset means this round already read a root record. The later one wins, and
        // the earlier is freed so that the next load finds one.
        if (t->_root._record_offset != 0) {
          fprintf(stdout, "tree store: root stored twice in %s, earlier record freed\n", t->_path);
          trm_disable_node_in_file(t, &t->_root);
        }
        // The stored id stems from the opening that wrote the record. The id of this opening
        // stays, as the tree is or will be registered under it, and a difference is flagged so
        // that the root's record gets updated.
        uint32_t id = t->_root._id;
        free_node_memory(&t->_root);
        t->_root = stored;
        t->_root._id = id;
        t->_root._full = t->_root._data_len == 0 && t->_root._name_len == 0 ? 1 : 0;
        t->_root._tree = t;
        t->_nodes[id] = &t->_root;
        if (stored._id != id) t->_root._change_flags |= TRM_CHANGE_PARENT;
        continue;
      }
      auto it = t->_nodes.find(stored._id);
      // Node ids run from 2, because a new file's counter starts at 1 and a node takes the counter
      // plus one. Values below that, or in the root range, cannot belong to a node, and such
      // records are passed over.
      if (stored._id < 2 || stored._id > TRM_ROOT_ID_BASE) continue;
      if (it != t->_nodes.end()) {
        // Two in-use records of one id (an interrupted move): the later wins.
        fprintf(stdout, "tree store: node %u stored twice in %s, earlier record freed\n",
                stored._id, t->_path);
        // A failure to free the earlier record leaves the read loop with ret set and so takes the
        // same recovery path as a read error.
        if ((ret = trm_disable_node_in_file(t, it->second)) != QV_SUCCESS) break;
        *it->second = stored;
        continue;
      }
      tree_node *n = new tree_node(stored);
      // A node with no data, name or extra has nothing left to fetch from the file and counts as
      // full at once. Otherwise the contents may still be in the file alone, which is why readers
      // such as name_of and trm_get_data_impl check the pointers.
      n->_full = n->_data_len == 0 && n->_name_len == 0 && n->_extra_len == 0 ? 1 : 0;
      t->_nodes[n->_id] = n;
    }
    if (ret == QV_SUCCESS) {
      build_tree(t);
      return QV_SUCCESS;
    }
    // The partly loaded nodes go before the recovery, since their record offsets describe the file
    // as it was. When the file cannot be recovered, the tree continues with an empty root, and the
    // stored node counter is kept if there is one, so new ids go on from it.
    release_nodes(t);
    reset_root(t);
    if (trm_recover_file(t) == 1) continue;
    uint32_t counter = 0;
    trm_get_total_node_num(t, &counter);
    if (counter == 0) trm_save_total_node_num(t, 1);
    t->_counter = counter == 0 ? 1 : counter;
    return QV_SUCCESS;
  }
  return TRM_ERR_DAMAGED;
}

// The periodic and end-of-operation step: save, close when idle, compact when due.
int32_t tree_step(tree *t) {
  QV_CHECK_VALUE(save_nodes(t));
  trm_close_file(t, 0);
  // Compaction rewrites the file and with it the record offsets, so the nodes are saved, released
  // and loaded anew. After such a step every tree_node pointer taken before is dead, apart from
  // the root, which lives inside the tree.
  if (trm_is_tree_file_need_clear_up(t)) {
    QV_CHECK_VALUE(save_nodes(t));
    trm_close_file(t, 1);
    release_nodes(t);
    reset_root(t);
    int32_t ret = trm_clear_file_impl(t);
    reset_root(t);
    QV_CHECK_VALUE(load_nodes(t));
    if (t->_root._record_offset == 0) QV_CHECK_VALUE(trm_add_node_to_file(t, &t->_root));
    // The compaction's own result is answered last: the tree is reloaded either way and stays
    // usable when the rewrite failed.
    return ret;
  }
  return QV_SUCCESS;
}

// Resolves the two ids for the operations and keeps the cases apart: TRM_ERR_NO_TREE for an
// unknown tree, TRM_ERR_NODE_NOT_FOUND for an unknown node. On success both pointers are set and
// stay owned by the tree.
int32_t get_tree_node(uint32_t tree_id, uint32_t node_id, tree **t, tree_node **n) {
  *t = trm_find_tree(tree_id);
  if (*t == nullptr) return TRM_ERR_NO_TREE;
  *n = find_node(*t, node_id);
  return *n == nullptr ? TRM_ERR_NODE_NOT_FOUND : QV_SUCCESS;
}

// size must be at least length; the bytes after the copy are zero. Data uses length + 1, so 5
// bytes get a 6-byte buffer ending in 0. The node owns the result and free_node_memory deletes it.
char *copy_bytes(const char *data, uint32_t length, uint32_t size) {
  char *p = new char[size];
  memset(p, 0, size);
  memcpy(p, data, length);
  return p;
}

// Neither unlinks the node nor frees its record. The caller disables the record and runs
// remove_child first, otherwise siblings and parent would keep pointing at deleted memory.
void release_node(tree *t, tree_node *n) {
  t->_nodes.erase(n->_id);
  free_node_memory(n);
  delete n;
}

// Deletes n's subtree below it, depth first; n itself stays.
int32_t delete_below(tree *t, tree_node *n) {
  while (n->_first_child != nullptr) {
    tree_node *c = n->_first_child;
    QV_CHECK_VALUE(delete_below(t, c));
    QV_CHECK_VALUE(trm_disable_node_in_file(t, c));
    remove_child(c);
    release_node(t, c);
  }
  return QV_SUCCESS;
}

// Takes the name from memory or else from the file. A failed read also gives an empty string, so a
// caller that must tell the two apart compares the size with _name_len, as trm_get_name_impl does.
std::string name_of(tree *t, tree_node *n) {
  if (n->_name_len == 0) return "";
  if (n->_name != nullptr) return std::string(n->_name, n->_name_len);
  const char *stored = trm_get_name_from_file(t, n);
  return stored != nullptr ? std::string(stored, n->_name_len) : "";
}

// Searches from the given node along its next links, that node included, and answers the first
// hit. Without a star the name hash is tried over the whole row before the data hash, so a name
// match further along wins over a data match nearby. With a star the name hash is left out, as the
// pattern is not a stored name.
int32_t find_among(tree *t, tree_node *from, const char *name, uint32_t name_len, const char *data,
                   uint32_t data_len, uint32_t *id) {
  uint64_t name_hash = qv_generate_hash_from_size_crc_hashvalue(name, name_len);
  uint64_t data_hash = qv_generate_hash_from_size_crc_hashvalue(data, data_len);
  bool star = name != nullptr && memchr(name, '*', name_len) != nullptr;
  if (star) {
    for (tree_node *c = from; c != nullptr; c = c->_next) {
      if (c->_data_hash == data_hash) return *id = c->_id, QV_SUCCESS;
    }
  } else {
    if (name_hash != 0) {
      for (tree_node *c = from; c != nullptr; c = c->_next) {
        if (c->_name_hash == name_hash) return *id = c->_id, QV_SUCCESS;
      }
    }
    if (data_hash != 0) {
      for (tree_node *c = from; c != nullptr; c = c->_next) {
        if (c->_data_hash == data_hash) return *id = c->_id, QV_SUCCESS;
      }
    }
  }
  // The last attempt compares text, after reducing the pattern to its fixed part: "*ab" and "ab*"
  // both become "ab". The match is on the whole name, so "ab*" finds "ab" but not "abc". A lone
  // "*" becomes empty and finds the first node without a name.
  if (name != nullptr && name_len > 0) {
    std::string pattern(name, std::min<uint32_t>(name_len, TRM_MAX_NAME_LEN));
    if (!pattern.empty() && pattern[0] == '*') {
      pattern.erase(0, 1);
    } else if (pattern.find('*') != std::string::npos) {
      pattern.resize(pattern.find('*'));
    }
    for (tree_node *c = from; c != nullptr; c = c->_next) {
      // Lengths are compared first because name_of may have to read the file.
      if (c->_name_len == pattern.size() && name_of(t, c) == pattern) {
        return *id = c->_id, QV_SUCCESS;
      }
    }
  }
  return TRM_ERR_NOT_FOUND;
}

}  // namespace

namespace {

// New files are written after the post was answered, so a failure has no caller left to go to and
// is printed instead.
void report_unwritten(const std::vector<TRM_NEW_TREE_FILE> &files) {
  for (const TRM_NEW_TREE_FILE &f : files) {
    if (f.result == QV_SUCCESS) continue;
    fprintf(stdout, "tree store: %s not written (%d)\n", f.path.c_str(),
            static_cast<int>(f.result));
  }
}

void writer_run(RecordWriter *w) {
  std::unique_lock<std::mutex> hold(w->lock);
  for (;;) {
    w->wake.wait(hold, [w] { return w->stop || !w->waiting.empty(); });
    // Stop alone does not end the thread: files still waiting are written first, and the thread
    // returns once the list is empty.
    if (w->waiting.empty()) return;
    std::vector<TRM_NEW_TREE_FILE> batch;
    // The swap and the list of paths are made under one hold of the lock, so a path moves from
    // waiting to writing without a moment in which writer_holds could miss it.
    batch.swap(w->waiting);
    w->writing.clear();
    for (const TRM_NEW_TREE_FILE &f : batch) w->writing.push_back(f.path);
    w->busy = true;
    hold.unlock();
    trm_write_new_tree_files(&batch);
    report_unwritten(batch);
    hold.lock();
    w->busy = false;
    w->writing.clear();
    w->idle.notify_all();
  }
}

// Drops a writer that belongs to the process this one was forked from: its thread is not here.
void forget_foreign_writer() {
  // The object is dropped and not deleted: destroying a std::thread that is still joinable
  // terminates the process, and the mutex may have been copied while the parent's thread held it.
  if (g_writer != nullptr && g_writer->owner != getpid()) g_writer = nullptr;
}

// The writer, started when first needed; null when no thread could be made.
RecordWriter *writer() {
  forget_foreign_writer();
  if (g_writer != nullptr) return g_writer;
  RecordWriter *w = new (std::nothrow) RecordWriter;
  if (w == nullptr) return nullptr;
  w->owner = getpid();
  try {
    w->thread = std::thread(writer_run, w);
  } catch (const std::system_error &) {
    // Deleting is possible here because the thread never started. Callers take the null as a sign
    // to write the files in their own thread.
    delete w;
    return nullptr;
  }
  g_writer = w;
  return w;
}

void stop_writer() {
  forget_foreign_writer();
  RecordWriter *w = g_writer;
  if (w == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(w->lock);
    // Set under the lock, so the thread cannot check its condition, miss the change and then sleep
    // through the notification. The join returns after the remaining files are written.
    w->stop = true;
  }
  w->wake.notify_one();
  w->thread.join();
  g_writer = nullptr;
  delete w;
}

// Waits until every file handed to the writer is written.
void wait_for_writer() {
  forget_foreign_writer();
  RecordWriter *w = g_writer;
  if (w == nullptr) return;
  std::unique_lock<std::mutex> hold(w->lock);
  // Both conditions are needed: files handed over while the thread has not woken yet leave busy
  // false with the list not empty.
  w->idle.wait(hold, [w] { return !w->busy && w->waiting.empty(); });
}

bool writer_holds(const std::string &full) {
  forget_foreign_writer();
  RecordWriter *w = g_writer;
  if (w == nullptr) return false;
  std::lock_guard<std::mutex> hold(w->lock);
  for (const std::string &p : w->writing)
    if (p == full) return true;
  for (const TRM_NEW_TREE_FILE &f : w->waiting)
    if (f.path == full) return true;
  return false;
}

// Hands new files to the writer (a later record of a path still waiting replaces it); without a
// writer they are written here.
void hand_to_writer(std::vector<TRM_NEW_TREE_FILE> *files) {
  if (files->empty()) return;
  RecordWriter *w = writer();
  if (w == nullptr) {
    trm_write_new_tree_files(files);
    report_unwritten(*files);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(w->lock);
    for (TRM_NEW_TREE_FILE &f : *files) {
      bool replaced = false;
      // Only the waiting list is searched for an older record. A path in the batch being written
      // gets a new entry and is written again in the next batch, so the newer data comes last.
      for (TRM_NEW_TREE_FILE &old : w->waiting) {
        if (old.path != f.path) continue;
        old = std::move(f);
        replaced = true;
        break;
      }
      if (!replaced) w->waiting.push_back(std::move(f));
    }
  }
  w->wake.notify_one();
}

bool is_queued(const char *full) {
  for (auto &q : g_queued)
    if (q.first == full) return true;
  return false;
}

// Before a call that names a path: the records of that path, queued or with the writer, are
// written first (with every other record then waiting), so the call finds them.
void settle(const char *full) {
  if (is_queued(full) || writer_holds(full)) trm_write_queued_records();
}

}  // namespace

int32_t init_tree_manager_module(void) {
  forget_foreign_writer();
  g_trees.clear();
  g_queued.clear();
  g_write_timer = 0;
  return QV_SUCCESS;
}

int32_t uninit_tree_manager_module(void) {
  // The timer goes first, since trm_clear writes the queue itself. The writer is stopped after
  // that, because trm_clear may hand it the queue's new files, and the flush threads end after the
  // last write.
  if (g_write_timer != 0) wz_cancel_timer(g_write_timer);
  g_write_timer = 0;
  int32_t ret = trm_clear();
  stop_writer();
  trm_stop_flush_threads();
  return ret;
}

int32_t trm_clear(void) {
  // Before the loop, as writing the queue can open and close trees and so change g_trees, and a
  // record for an open tree has to be in it before it is saved.
  trm_write_queued_records();
  for (auto &entry : g_trees) {
    save_nodes(entry.second);
    release_tree(entry.second);
  }
  g_trees.clear();
  return QV_SUCCESS;
}

// Answers success or TRM_ERR_CHECK_FAILED. Another error of one tree does not show in the answer
// and does not keep the remaining trees from their step.
int32_t trm_scheduler(void) {
  int32_t result = trm_hand_queued_records();
  std::vector<tree *> trees;
  for (auto &entry : g_trees) trees.push_back(entry.second);
  for (tree *t : trees) {
    int32_t ret = tree_step(t);
    if (ret == TRM_ERR_CHECK_FAILED) result = ret;
  }
  return result;
}

int32_t trm_load_default_tree(void) {
  return QV_SUCCESS;
}

// Null clears the folder, after which bare names answer TRM_ERR_NO_SYSTEM_FOLDER while paths with
// a separator still work.
void trm_set_system_folder(const char *folder) {
  g_system_folder = folder != nullptr ? folder : "";
}

tree *trm_find_tree(uint32_t tree_id) {
  auto it = g_trees.find(tree_id);
  return it == g_trees.end() ? nullptr : it->second;
}

int32_t trm_open_tree_impl(const char *path, uint32_t open_mode, uint32_t *tree_id) {
  if (tree_id == nullptr) return TRM_ERR_BAD_ARGUMENT;
  char full[1024];
  QV_CHECK_VALUE(correct_path(path, full));
  settle(full);
  // Paths compare exactly, as the file system's names do.
  for (auto &entry : g_trees) {
    if (strcmp(entry.second->_path, full) == 0) {
      *tree_id = entry.first;
      // No count of openers is kept: a second open gets the same id, its open_mode is not used,
      // and one close ends the tree for both.
      return QV_SUCCESS;
    }
  }
  tree *t = new tree();
  t->_fd = -1;
  t->_open_mode = open_mode;
  memcpy(t->_path, full, sizeof t->_path);
  // Makes the save at the end of the opening run and check the file even when loading marked
  // nothing. The flag load_nodes sets on the root directly also depends on it.
  t->_changed = 1;
  qv_time_ms(&t->_last_access);
  int32_t ret = trm_create_tree_file(t);
  if (ret == QV_SUCCESS) {
    uint32_t counter = 0;
    ret = trm_get_total_node_num(t, &counter);
    // A stored counter of 0 means a file without nodes so far. It becomes 1, so the first node
    // created gets id 2.
    if (ret == QV_SUCCESS && counter == 0) {
      counter = 1;
      ret = trm_save_total_node_num(t, 1);
    }
    t->_counter = counter;
  }
  if (ret == QV_SUCCESS) {
    // The id has to exist before reset_root, which preserves it and enters the root into the map
    // under it.
    t->_root._id = new_tree_id();
    reset_root(t);
    ret = load_nodes(t);
  }
  // Read again because load_nodes may have recovered the file, and the value read before that need
  // not be the one it holds now.
  if (ret == QV_SUCCESS) ret = trm_get_total_node_num(t, &t->_counter);
  if (ret == QV_SUCCESS && t->_root._record_offset == 0) {
    ret = trm_add_node_to_file(t, &t->_root);
  }
  if (ret == QV_SUCCESS) ret = save_nodes(t);
  // The tree is not in g_trees yet, so releasing it is all the undoing needed.
  if (ret != QV_SUCCESS) {
    release_tree(t);
    return ret;
  }
  g_trees[t->_root._id] = t;
  *tree_id = t->_root._id;
  return QV_SUCCESS;
}

int32_t trm_close_tree_by_id(uint32_t tree_id) {
  tree *t = trm_find_tree(tree_id);
  if (t == nullptr) return TRM_ERR_NO_TREE;
  // The tree is closed even when this save fails; the error is what the caller gets, and the id is
  // invalid afterwards either way.
  int32_t ret = save_nodes(t);
  trm_close_file(t, 1);
  release_nodes(t);
  reset_root(t);
  // Runs after the file is closed and the nodes are gone, in the same order as in tree_step, but
  // without a reload because the tree ends here.
  if (t->_compaction_wanted && !t->_compaction_running) trm_clear_file_impl(t);
  g_trees.erase(tree_id);
  release_tree(t);
  return ret;
}

int32_t trm_tree_exist_impl(const char *path) {
  char full[1024];
  if (correct_path(path, full) != QV_SUCCESS) return 0;
  // A record that was posted but not written yet counts as an existing file, so it is written
  // before looking. A path that cannot be resolved answers 0.
  settle(full);
  return qv_file_exist(full) ? 1 : 0;
}

namespace {

bool is_open(const char *full) {
  for (auto &entry : g_trees)
    if (strcmp(entry.second->_path, full) == 0) return true;
  return false;
}

// The record into a tree file that is open or exists: its first child's data, or a new child.
int32_t set_first_data(const char *full, const char *data, uint32_t length) {
  // Noted before opening, since trm_open_tree_impl answers the existing id for an open tree and
  // the two cases look alike afterwards. It decides whether the tree is closed again.
  bool open = is_open(full);
  uint32_t id = 0;
  QV_CHECK_VALUE(trm_open_tree_impl(full, 1, &id));
  tree *t = trm_find_tree(id);
  int32_t ret = QV_SUCCESS;
  if (t->_root._first_child != nullptr) {
    ret = trm_set_data_impl(id, t->_root._first_child->_id, data, length);
  } else {
    uint32_t node = 0;
    // The root's id is the tree id, so it serves as both tree and parent.
    ret = trm_create_node_impl(id, id, nullptr, 0, data, length, &node);
  }
  // A tree that someone holds open stays open; its next save writes the rest.
  if (open) return ret;
  int32_t closed = trm_close_tree_by_id(id);
  return ret != QV_SUCCESS ? ret : closed;
}

// Writes every queued record, the new files among them together (handed to the writer when
// `hand_off`); the answer is the write of `wanted` (a full path; 0 when it was not queued), a
// failed check's code before it.
int32_t write_queue(const std::string &wanted, bool hand_off) {
  std::vector<std::pair<std::string, std::string>> queued;
  // The queue is emptied before any write. set_first_data opens the tree, and the opening settles
  // its path; if the record were still queued, that would start writing the queue again from
  // inside this loop.
  queued.swap(g_queued);
  int32_t result = QV_SUCCESS;
  std::vector<TRM_NEW_TREE_FILE> fresh;
  for (auto &q : queued) {
    // A path that is neither open nor on disk is a new file and is collected for one joint write.
    // Its root id is drawn here, on the manager thread.
    if (!is_open(q.first.c_str()) && !qv_file_exist(q.first.c_str())) {
      fresh.push_back({q.first, new_tree_id(), std::move(q.second), 0});
      continue;
    }
    int32_t ret =
        set_first_data(q.first.c_str(), q.second.data(), static_cast<uint32_t>(q.second.size()));
    if (ret == QV_SUCCESS) continue;
    fprintf(stdout, "tree store: %s not written (%d)\n", q.first.c_str(), static_cast<int>(ret));
    if (q.first == wanted || ret == TRM_ERR_CHECK_FAILED) result = ret;
  }
  // The outcome of files handed over is not known yet, so the answer then covers the files that
  // already existed; the writer prints failures of the others.
  if (hand_off) {
    hand_to_writer(&fresh);
    return result;
  }
  trm_write_new_tree_files(&fresh);
  report_unwritten(fresh);
  for (const TRM_NEW_TREE_FILE &f : fresh)
    if (f.path == wanted && result == QV_SUCCESS) result = f.result;
  return result;
}

}  // namespace

int32_t trm_set_first_data_impl(const char *path, const char *data, uint32_t length) {
  if (data == nullptr || length == 0) return TRM_ERR_BAD_ARGUMENT;
  char full[1024];
  QV_CHECK_VALUE(correct_path(path, full));
  // Going through the queue replaces an older record still waiting for this path, so the older
  // data cannot be written after the newer.
  QV_CHECK_VALUE(trm_queue_first_data(full, data, length));
  // write_queue tells new files from existing ones by looking at the disk and here writes the new
  // ones on this thread. The writer must be done first, or both could be working on the same path.
  wait_for_writer();
  return write_queue(full, false);
}

int32_t trm_get_first_data_impl(const char *path, char *buffer, uint32_t *length, int32_t *exists) {
  if (length == nullptr || exists == nullptr) return TRM_ERR_BAD_ARGUMENT;
  *exists = trm_tree_exist_impl(path);
  // Must come before the open, which would create a missing file. Absence is a success with
  // *exists 0, and *length is left untouched.
  if (*exists == 0) return QV_SUCCESS;
  char full[1024];
  QV_CHECK_VALUE(correct_path(path, full));
  bool open = is_open(full);
  uint32_t id = 0;
  QV_CHECK_VALUE(trm_open_tree_impl(full, 1, &id));
  tree *t = trm_find_tree(id);
  int32_t ret = QV_SUCCESS;
  if (t->_root._first_child != nullptr) {
    ret = trm_get_data_impl(id, t->_root._first_child->_id, buffer, length);
  } else {
    *length = 0;
  }
  // A tree that someone holds open stays open.
  if (open) return ret;
  int32_t closed = trm_close_tree_by_id(id);
  return ret != QV_SUCCESS ? ret : closed;
}

// Keeps one entry per path: a later record takes over the older one's place in the order and
// replaces its bytes. The data is copied, so the caller's buffer may go. No timer is armed here.
int32_t trm_queue_first_data(const char *path, const char *data, uint32_t length) {
  if (data == nullptr || length == 0) return TRM_ERR_BAD_ARGUMENT;
  char full[1024];
  QV_CHECK_VALUE(correct_path(path, full));
  for (auto &q : g_queued) {
    if (q.first == full) {
      q.second.assign(data, length);
      return QV_SUCCESS;
    }
  }
  g_queued.emplace_back(full, std::string(data, length));
  return QV_SUCCESS;
}

int32_t trm_write_queued_records(void) {
  int32_t ret = g_queued.empty() ? QV_SUCCESS : write_queue(std::string(), true);
  // Waits even when the queue was empty, because the writer may still hold files handed over
  // earlier.
  wait_for_writer();
  return ret;
}

int32_t trm_hand_queued_records(void) {
  return g_queued.empty() ? QV_SUCCESS : write_queue(std::string(), true);
}

namespace {

int32_t on_write_timer(const MSG_INFO *, int32_t errcode, int32_t, uint32_t, uint32_t) {
  // Cleared before anything else, so the next post arms a new timer. An end other than the timeout
  // leaves the queue for whoever writes it next.
  g_write_timer = 0;
  if (errcode != WZ_MSG_TIMEOUT) return QV_SUCCESS;
  if (trm_hand_queued_records() == TRM_ERR_CHECK_FAILED)
    wz_set_critical_error(TRM_ERR_CHECK_FAILED);
  return QV_SUCCESS;
}

}  // namespace

int32_t trm_queue_first_data_later(const char *path, const char *data, uint32_t length) {
  if (data == nullptr || length == 0) return TRM_ERR_BAD_ARGUMENT;
  char full[1024];
  QV_CHECK_VALUE(correct_path(path, full));
  // A tree held open takes the record at once: the calls by its id must find it.
  if (is_open(full)) return set_first_data(full, data, length);
  QV_CHECK_VALUE(trm_queue_first_data(full, data, length));
  // The first record arms the timer and later ones ride along: with the delay of 50 ms, one posted
  // at 0 and one at 30 ms are both written at 50 ms.
  if (g_write_timer != 0) return QV_SUCCESS;
  if (wz_start_timer(on_write_timer, 1, TRM_RECORD_WRITE_DELAY_MS, 0, 0, &g_write_timer) != 0) {
    g_write_timer = 0;
    // Without a timer nothing would come for the queue soon, so it is handed on at once.
    return trm_hand_queued_records();
  }
  return QV_SUCCESS;
}

// Answers 1 as long as a record is not on disk yet, which includes the files waiting with the
// writer or being written by it.
int32_t trm_has_queued_records(void) {
  if (!g_queued.empty()) return 1;
  forget_foreign_writer();
  RecordWriter *w = g_writer;
  if (w == nullptr) return 0;
  std::lock_guard<std::mutex> hold(w->lock);
  return w->busy || !w->waiting.empty() ? 1 : 0;
}

int32_t trm_destroy_tree_impl(const char *path) {
  char full[1024];
  QV_CHECK_VALUE(correct_path(path, full));
  // Without this a record still waiting would be written after the delete and bring the file back.
  settle(full);
  for (auto &entry : g_trees) {
    if (strcmp(entry.second->_path, full) == 0) {
      tree *t = entry.second;
      save_nodes(t);
      g_trees.erase(entry.first);
      release_tree(t);
      // The loop has to end here, as the erase invalidated the entry it stands on.
      break;
    }
  }
  wz_store_step("delete", full);
  int32_t ret = qv_delete_file(full);
  char bak[1024];
  // The backup goes too, so that it does not outlive the tree it belongs to. Its deletion does not
  // affect the answer.
  wz_store_companion_path(full, ".bak", bak, sizeof bak);
  wz_delete_if_exists(bak);
  return ret == 0x0FFFFFFF ? -1 : ret;
}

int32_t trm_create_node_impl(uint32_t tree_id, uint32_t parent_id, const char *name,
                             uint32_t name_len, const char *data, uint32_t data_len,
                             uint32_t *node_id) {
  tree *t = trm_find_tree(tree_id);
  if (t == nullptr) return TRM_ERR_NO_TREE;
  if (name_len > TRM_MAX_NAME_LEN) return TRM_ERR_BAD_ARGUMENT;
  tree_node *parent = find_node(t, parent_id);
  if (parent == nullptr) return TRM_ERR_PARENT_NOT_FOUND;
  uint32_t old_counter = t->_counter;
  // The next id is the counter plus one, so 1 gives 2 and 7 gives 8. A counter of 0, or one that
  // has reached the root range, starts at 2.
  uint32_t id = t->_counter == 0 || t->_counter >= TRM_ROOT_ID_BASE ? 2 : t->_counter + 1;
  // The counter is stored before the node's record: a stop between the two costs an unused id,
  // whereas the other order could give one id to two nodes.
  QV_CHECK_VALUE(trm_save_total_node_num(t, id));
  t->_counter = id;
  tree_node *n = new tree_node{};
  n->_id = id;
  n->_tree = t;
  n->_full = 1;
  if (data != nullptr && data_len > 0) {
    n->_data = copy_bytes(data, data_len, data_len + 1);
    n->_data_len = data_len;
    n->_data_hash = qv_generate_hash_from_size_crc_hashvalue(data, data_len);
  }
  if (name != nullptr && name_len > 0) {
    // Name buffers are 512 bytes whatever the length, because trm_set_name_impl writes a new name
    // into the existing buffer.
    n->_name = copy_bytes(name, name_len, 512);
    n->_name_len = name_len;
    n->_name_hash = qv_generate_hash_from_size_crc_hashvalue(name, name_len);
  }
  qv_time_ms(&n->_create_time);
  // Linked before the record is written, so that the node has its parent and previous sibling when
  // trm_add_node_to_file takes it.
  add_child(parent, n);
  t->_nodes[id] = n;
  int32_t ret = trm_add_node_to_file(t, n);
  // Takes back the map entry, the links and the counter, in memory and in the file. The neighbours
  // stay marked and are written with their restored links by the next save.
  if (ret != QV_SUCCESS) {
    t->_nodes.erase(id);
    remove_child(n);
    free_node_memory(n);
    delete n;
    t->_counter = old_counter;
    trm_save_total_node_num(t, old_counter);
    return ret;
  }
  // The parent and the old last sibling are written before the call returns.
  QV_CHECK_VALUE(save_nodes(t));
  if (node_id != nullptr) *node_id = id;
  return QV_SUCCESS;
}

int32_t trm_delete_node_impl(uint32_t tree_id, uint32_t node_id) {
  tree *t;
  tree_node *n;
  QV_CHECK_VALUE(get_tree_node(tree_id, node_id, &t, &n));
  if (n == &t->_root) return TRM_ERR_BAD_ARGUMENT;
  // The top record goes first: from then on the whole subtree is gone for a load.
  QV_CHECK_VALUE(trm_disable_node_in_file(t, n));
  n->_record_offset = 0;
  n->_change_flags = 0;
  // Collects the descendants with an explicit stack, so a deep tree does not use up the call
  // stack. They are freed in a separate loop, because the walk still reads their child and next
  // links.
  std::vector<tree_node *> stack = {n};
  std::vector<tree_node *> below;
  while (!stack.empty()) {
    tree_node *c = stack.back();
    stack.pop_back();
    for (tree_node *k = c->_first_child; k != nullptr; k = k->_next) {
      below.push_back(k);
      stack.push_back(k);
    }
  }
  for (tree_node *c : below) {
    // A failure here does not stop the deletion: a record left behind has no stored path to the
    // root any more, and build_tree drops it at the next load.
    trm_disable_node_in_file(t, c);
    t->_nodes.erase(c->_id);
  }
  for (tree_node *c : below) {
    free_node_memory(c);
    delete c;
  }
  // The children were just deleted, so these pointers must go before the node is handled further.
  // remove_child then marks the neighbours, and tree_step writes them.
  n->_first_child = n->_last_child = nullptr;
  remove_child(n);
  release_node(t, n);
  return tree_step(t);
}

int32_t trm_delete_all_children(uint32_t tree_id, uint32_t node_id) {
  tree *t;
  tree_node *n;
  QV_CHECK_VALUE(get_tree_node(tree_id, node_id, &t, &n));
  while (n->_first_child != nullptr)
    QV_CHECK_VALUE(trm_delete_node_impl(tree_id, n->_first_child->_id));
  (void)delete_below;
  return tree_step(t);
}

int32_t trm_get_children_impl(uint32_t tree_id, uint32_t node_id, uint32_t *ids, uint32_t *count) {
  tree *t;
  tree_node *n;
  QV_CHECK_VALUE(get_tree_node(tree_id, node_id, &t, &n));
  if (count == nullptr) return TRM_ERR_BAD_ARGUMENT;
  // *count carries the room in and the number of children out. With 3 children and room for 2 it
  // becomes 3, no id is written and TRM_ERR_BUFFER_TOO_SMALL is answered, so the caller can retry
  // with the right size.
  uint32_t room = *count;
  *count = n->_child_count;
  if (n->_child_count == 0) return QV_SUCCESS;
  if (ids == nullptr || room < n->_child_count) return TRM_ERR_BUFFER_TOO_SMALL;
  uint32_t i = 0;
  for (tree_node *c = n->_first_child; c != nullptr && i < room; c = c->_next) ids[i++] = c->_id;
  return QV_SUCCESS;
}

int32_t trm_get_data_impl(uint32_t tree_id, uint32_t node_id, char *buffer, uint32_t *length) {
  tree *t;
  tree_node *n;
  QV_CHECK_VALUE(get_tree_node(tree_id, node_id, &t, &n));
  if (length == nullptr) return TRM_ERR_BAD_ARGUMENT;
  if (n->_data_len == 0) {
    *length = 0;
    return QV_SUCCESS;
  }
  // A null buffer is a way to ask for the size: *length gets it along with
  // TRM_ERR_BUFFER_TOO_SMALL. A node without data has answered success with length 0 before this.
  if (buffer == nullptr || *length < n->_data_len) {
    *length = n->_data_len;
    return TRM_ERR_BUFFER_TOO_SMALL;
  }
  if (n->_data != nullptr) {
    memcpy(buffer, n->_data, n->_data_len);
    *length = n->_data_len;
    return QV_SUCCESS;
  }
  return trm_get_data_from_file(t, n, buffer, length);
}

int32_t trm_set_data_impl(uint32_t tree_id, uint32_t node_id, const char *data, uint32_t length) {
  tree *t;
  tree_node *n;
  QV_CHECK_VALUE(get_tree_node(tree_id, node_id, &t, &n));
  if (data != nullptr && length > 0) {
    // Data of equal length that is in memory is overwritten in place and marks the data alone.
    // Going from 10 to 12 bytes, or replacing data that is still only in the file, takes a new
    // buffer and marks the length too. Null or zero length clears the data.
    if (length == n->_data_len && n->_data != nullptr) {
      memcpy(n->_data, data, length);
    } else {
      delete[] n->_data;
      n->_data = copy_bytes(data, length, length + 1);
      n->_data_len = length;
      mark(n, TRM_CHANGE_LENGTH);
    }
    n->_data_hash = qv_generate_hash_from_size_crc_hashvalue(data, length);
    mark(n, TRM_CHANGE_DATA);
  } else if (n->_data_len > 0) {
    delete[] n->_data;
    n->_data = nullptr;
    n->_data_len = 0;
    n->_data_hash = 0;
    mark(n, TRM_CHANGE_DATA | TRM_CHANGE_LENGTH);
  }
  return tree_step(t);
}

int32_t trm_get_name_impl(uint32_t tree_id, uint32_t node_id, char name[512]) {
  tree *t;
  tree_node *n;
  QV_CHECK_VALUE(get_tree_node(tree_id, node_id, &t, &n));
  if (name == nullptr) return TRM_ERR_BAD_ARGUMENT;
  memset(name, 0, 512);
  // The root answers its file path, cut to 511 bytes so that the zeroed buffer keeps its
  // terminator.
  if (n == &t->_root) {
    memcpy(name, t->_path, std::min<size_t>(strlen(t->_path), 511));
    return QV_SUCCESS;
  }
  if (n->_name_len == 0) return TRM_ERR_NO_NAME;
  std::string text = name_of(t, n);
  // A different size means the name could not be read from the file.
  if (text.size() != n->_name_len) return TRM_ERR_NO_NAME;
  memcpy(name, text.data(), text.size());
  return QV_SUCCESS;
}

int32_t trm_set_name_impl(uint32_t tree_id, uint32_t node_id, const char *name, uint32_t length) {
  tree *t;
  tree_node *n;
  QV_CHECK_VALUE(get_tree_node(tree_id, node_id, &t, &n));
  if (length > TRM_MAX_NAME_LEN) return TRM_ERR_BAD_ARGUMENT;
  if (name != nullptr && length > 0) {
    // A missing buffer means the node had no name or its name is still only in the file; in both
    // cases the new text goes into a fresh one of the fixed size.
    if (n->_name == nullptr) n->_name = new char[512];
    memset(n->_name, 0, 512);
    memcpy(n->_name, name, length);
    if (length != n->_name_len) mark(n, TRM_CHANGE_LENGTH);
    n->_name_len = length;
    n->_name_hash = qv_generate_hash_from_size_crc_hashvalue(name, length);
    mark(n, TRM_CHANGE_NAME);
  } else if (n->_name_len > 0) {
    delete[] n->_name;
    n->_name = nullptr;
    n->_name_len = 0;
    n->_name_hash = 0;
    mark(n, TRM_CHANGE_NAME | TRM_CHANGE_LENGTH);
  }
  return tree_step(t);
}

// Generates the getters for one neighbouring node. A missing neighbour is a success with *id 0,
// which no node has as its id; the root has no parent to report.
#define TRM_RELATED(fn, expr)                                    \
  int32_t fn(uint32_t tree_id, uint32_t node_id, uint32_t *id) { \
    tree *t;                                                     \
    tree_node *n;                                                \
    QV_CHECK_VALUE(get_tree_node(tree_id, node_id, &t, &n));     \
    if (id == nullptr) return TRM_ERR_BAD_ARGUMENT;              \
    tree_node *r = (expr);                                       \
    *id = r != nullptr ? r->_id : 0;                             \
    return QV_SUCCESS;                                           \
  }
TRM_RELATED(trm_get_parent_impl, n->_is_root ? nullptr : n->_parent)
TRM_RELATED(trm_get_first_child_impl, n->_first_child)
TRM_RELATED(trm_get_last_child_impl, n->_last_child)
TRM_RELATED(trm_get_prev_brother_impl, n->_prev)
TRM_RELATED(trm_get_next_brother_impl, n->_next)

int32_t trm_set_parent_impl(uint32_t tree_id, uint32_t node_id, uint32_t parent_id) {
  tree *t;
  tree_node *n;
  QV_CHECK_VALUE(get_tree_node(tree_id, node_id, &t, &n));
  if (n == &t->_root) return TRM_ERR_BAD_ARGUMENT;
  tree_node *parent = find_node(t, parent_id);
  if (parent == nullptr) return TRM_ERR_PARENT_NOT_FOUND;
  // A node already under this parent keeps its position among the siblings.
  if (parent == n->_parent) return QV_SUCCESS;
  // Climbs from the new parent to the root to refuse a move of a node below itself, which includes
  // naming the node as its own parent. Such a loop would cut the subtree off, and the next load
  // would drop it.
  for (tree_node *up = parent; up != nullptr; up = up->_is_root ? nullptr : up->_parent) {
    if (up == n) return TRM_ERR_PARENT_NOT_FOUND;
  }
  remove_child(n);
  add_child(parent, n);
  // Every neighbour first, the moving node's own record (its parent id) last.
  n->_tree->_changed = 1;
  // The flags are set aside because the loop below must leave this record alone. Since build_tree
  // trusts the stored parent id, a load finds the node under the old parent until its own record
  // is out and under the new one from then on.
  uint32_t own = n->_change_flags;
  n->_change_flags = 0;
  int32_t ret = QV_SUCCESS;
  for (auto &entry : t->_nodes) {
    if (entry.second != n && (ret = trm_save_node_to_file(t, entry.second)) != QV_SUCCESS) break;
  }
  // Restored before the error check, so that a later save still writes the move when a neighbour
  // failed.
  n->_change_flags = own;
  if (ret != QV_SUCCESS) return ret;
  return tree_step(t);
}

namespace {
int32_t move_among(uint32_t tree_id, uint32_t node_id, uint32_t count, bool up) {
  tree *t;
  tree_node *n;
  QV_CHECK_VALUE(get_tree_node(tree_id, node_id, &t, &n));
  if (n == &t->_root || count == 0) return QV_SUCCESS;
  tree_node *parent = n->_parent;
  tree_node *target = up ? n->_prev : n->_next;
  if (target == nullptr) return QV_SUCCESS;
  // Stops at the end of the row when count is larger than the steps available. For A B C D, moving
  // D up by 2 goes from C to B and gives A D B C; moving B down by 1 stops at C and gives A C B D.
  for (uint32_t i = 1; i < count && (up ? target->_prev : target->_next) != nullptr; ++i) {
    target = up ? target->_prev : target->_next;
  }
  // Parent and previous sibling are kept in locals because remove_child clears the node's links.
  tree_node *old_prev = n->_prev;
  remove_child(n);
  insert_before(parent, n, up ? target : target->_next);
  // Written so that a load sees the old order until the node's own record is out, and the new
  // one after: first the link that no longer leads to it, then the node, then the rest.
  std::vector<tree_node *> first = {old_prev != nullptr ? old_prev : parent, n};
  return save_nodes(t, first);
}
}  // namespace

int32_t trm_move_up_impl(uint32_t tree_id, uint32_t node_id, uint32_t count) {
  return move_among(tree_id, node_id, count, true);
}

int32_t trm_move_down_impl(uint32_t tree_id, uint32_t node_id, uint32_t count) {
  return move_among(tree_id, node_id, count, false);
}

int32_t trm_find_first_node_impl(uint32_t tree_id, uint32_t parent_id, const char *name,
                                 uint32_t name_len, const char *data, uint32_t data_len,
                                 uint32_t *id) {
  tree *t = trm_find_tree(tree_id);
  if (t == nullptr) return TRM_ERR_NO_TREE;
  if (id == nullptr) return TRM_ERR_BAD_ARGUMENT;
  tree_node *parent = find_node(t, parent_id);
  if (parent == nullptr) return TRM_ERR_PARENT_NOT_FOUND;
  // Covers the direct children and not deeper levels; a parent without children gives
  // TRM_ERR_NOT_FOUND.
  return find_among(t, parent->_first_child, name, name_len, data, data_len, id);
}

int32_t trm_find_next_node_impl(uint32_t tree_id, uint32_t parent_id, uint32_t current_id,
                                const char *name, uint32_t name_len, const char *data,
                                uint32_t data_len, uint32_t *id) {
  tree *t;
  tree_node *current;
  QV_CHECK_VALUE(get_tree_node(tree_id, current_id, &t, &current));
  if (id == nullptr) return TRM_ERR_BAD_ARGUMENT;
  tree_node *parent = find_node(t, parent_id);
  if (parent == nullptr) return TRM_ERR_PARENT_NOT_FOUND;
  bool inside = false;
  // parent may be an ancestor at any height, not just the direct parent. The search itself stays
  // among the later siblings of current.
  for (tree_node *up = current; up != nullptr && !up->_is_root; up = up->_parent) {
    if (up->_parent == parent) inside = true;
  }
  if (!inside || current == parent) return TRM_ERR_NOT_IN_SUBTREE;
  // Starts behind current, so passing each found id back in as current steps on through the
  // matches.
  return find_among(t, current->_next, name, name_len, data, data_len, id);
}
