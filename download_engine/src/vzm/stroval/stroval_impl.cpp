// The portable-storage client: session, actions, finishing handlers, user tree, reference map.
#include "vzm/stroval/stroval_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "common/qv_define.h"
#include "interface/qv_time.h"
#include "task_manager/task_manager.h"
#include "vzm/mini_task_interface.h"
#include "vzm/scheduler.h"
#include "vzm/tree_manager/tree_manager.h"
#include "vzm/vz_interface.h"
#include "vzm/wz_modules.h"
#include "vzm/wz_settings.h"

namespace {

// Size of the blob that read_node and write_node move whole. The last field, N_THUMB_URL with its
// 256 bytes, ends at 2376 + 256 = 2632, which must stay below this size.
#define NODE_SIZE 2856u

// The node data blob, little-endian, at fixed offsets.
struct node_data {
  uint8_t b[NODE_SIZE] = {};
  // Builds the value from the highest byte down, so the host's byte order and the alignment of the
  // offset do not matter: bytes 01 02 00 00 give 0x0201 = 513.
  uint32_t u32(size_t at) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + size_t(i)];
    return v;
  }
  // The low word comes first, at the offset itself, and the high word 4 bytes after it; set64
  // writes the same order.
  uint64_t u64(size_t at) const { return uint64_t(u32(at)) | uint64_t(u32(at + 4)) << 32; }
  void set32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
  }
  void set64(size_t at, uint64_t v) {
    set32(at, uint32_t(v));
    set32(at + 4, uint32_t(v >> 32));
  }
  // Clears the field before copying, so a shorter text leaves no tail of the older one. At most
  // width - 1 bytes are copied and the field stays terminated: a text of 70 characters in a field
  // of 64 is cut to 63.
  void set_text(size_t at, size_t width, const std::string &s) {
    memset(b + at, 0, width);
    memcpy(b + at, s.data(), std::min(s.size(), width - 1));
  }
  // The search for the terminator stops at the width, so a field filled to its last byte does not
  // run on into the next one.
  std::string text(size_t at, size_t width) const {
    return std::string(reinterpret_cast<const char *>(b + at),
                       strnlen((const char *)b + at, width));
  }
};
// Byte offsets in the blob. A field's width is given by the calls that use it, and neighbours must
// not overlap: N_LPATH takes 1024 bytes from 60 to 1084, where N_DCID starts with 64, then two ids
// of 20 bytes lead to N_URL at 1188. These offsets are the format of the tree's data, so moving
// one makes trees already written read wrongly.
enum : size_t {
  N_ID = 4,
  N_FOLDER = 8,
  N_APP = 12,
  N_REV = 16,
  N_SIZE = 20,
  N_MTIME = 28,
  N_FILES = 32,
  N_DIRS = 36,
  N_LREV = 40,
  N_LSIZE = 44,
  N_LMTIME = 52,
  N_THUMB = 56,
  N_LPATH = 60,
  N_DCID = 1084,
  N_CID = 1148,
  N_GCID = 1168,
  N_URL = 1188,
  N_TRANS = 2276,
  N_SECTION = 2344,
  N_THUMB_URL = 2376
};

using gcid_key = std::array<uint8_t, SV_CID_SIZE>;

// All the session's state. The state field is 0 without a session, 1 while a login is under way, 2
// once it is accepted and 3 after a logout was sent. A tree_id of 0 means that no user tree is
// open.
struct sv_client {
  bool started = false;
  int32_t state = 0;
  uint64_t user_id = 0;
  std::string session_id;
  std::string jump_key;
  uint32_t login_time = 0;
  uint32_t total_space = 0, used_space = 0;
  std::string cookie, ref_page;
  uint32_t tree_id = 0;
  uint32_t counter = 0;
  WZ_ACTION_LIST actions;
  std::map<gcid_key, std::string> refs;  // ordered by the 20 bytes
};

// The single instance; the tree helpers, the actions and the answer handlers all work on it.
sv_client g_sv_mgr;

void sv_action_finished(WZ_ACTION *base);

std::string system_folder() {
  const char *s = wz_get_system_path();
  return s != nullptr ? s : "";
}

// Builds the address from the settings on each call, so a changed setting applies to the next
// request. An empty string means that there is no usable address: no host, a port outside 1 to
// 65535, or a text that does not fit the buffer.
std::string service_url() {
  char host[WZ_SETTINGS_VALUE_SIZE] = "";
  int32_t port = SV_DEFAULT_PORT;
  if (wz_settings_get_str_item(SV_HOST_KEY, host) != QV_SUCCESS || host[0] == '\0') return "";
  wz_settings_get_int_item(SV_PORT_KEY, &port);
  if (port <= 0 || port > 65535) return "";
  char url[128];
  int n = snprintf(url, sizeof(url), "http://%s:%u/wireless_interface", host, unsigned(port));
  if (n < 0 || size_t(n) >= sizeof(url)) return "";
  return url;
}

// ---- Tree ----

int32_t read_node(uint32_t id, node_data *d) {
  uint32_t len = NODE_SIZE;
  // Bytes that the read leaves untouched are zero, so a failed or short read gives empty fields
  // instead of old ones. sv_sort_nodes relies on this when it ignores the result.
  memset(d->b, 0, NODE_SIZE);
  return trm_get_data_impl(g_sv_mgr.tree_id, id, reinterpret_cast<char *>(d->b), &len);
}
// Replaces the whole blob. To change one field, read the node first, set the field and write it
// back, or the other fields are lost.
int32_t write_node(uint32_t id, const node_data &d) {
  return trm_set_data_impl(g_sv_mgr.tree_id, id, reinterpret_cast<const char *>(d.b), NODE_SIZE);
}
// Gives 0 when the tree is not open; ids of 0 stand for "no node" throughout.
uint32_t root_id() {
  tree *t = trm_find_tree(g_sv_mgr.tree_id);
  return t != nullptr ? t->_root._id : 0;
}
std::string node_name(uint32_t id) {
  char name[512] = "";
  if (trm_get_name_impl(g_sv_mgr.tree_id, id, name) != QV_SUCCESS) return "";
  return name;
}
// Collects the ids before the caller acts on them, so callers can create, move or delete nodes
// while going through the result. A failure on the way ends the walk with the ids found so far.
std::vector<uint32_t> children(uint32_t parent) {
  std::vector<uint32_t> ids;
  uint32_t id = 0;
  if (trm_get_first_child_impl(g_sv_mgr.tree_id, parent, &id) != QV_SUCCESS) return ids;
  while (id != 0) {
    ids.push_back(id);
    uint32_t next = 0;
    if (trm_get_next_brother_impl(g_sv_mgr.tree_id, id, &next) != QV_SUCCESS) break;
    id = next;
  }
  return ids;
}
// The child named so, with the folder flag when want_folder >= 0 (else any).
uint32_t child_named(uint32_t parent, const std::string &name, int32_t want_folder) {
  uint32_t any = 0;
  for (uint32_t id : children(parent)) {
    if (node_name(id) != name) continue;
    if (want_folder < 0) return id;
    node_data d;
    if (read_node(id, &d) == QV_SUCCESS && int32_t(d.u32(N_FOLDER)) == want_folder) return id;
    // The first child of that name with another flag is kept as a second choice. With just a file
    // "a" present, asking for a folder "a" gives the file's id, so callers for whom the kind
    // matters test N_FOLDER themselves.
    if (any == 0) any = id;
  }
  return any;
}
// Cuts at the last slash: "/a/b" gives "/a" and "b", and "/a" gives an empty parent and "a".
// Without a slash both parts are the whole text, which is why parent_of tests for one beforehand.
void split(const std::string &path, std::string *parent, std::string *name) {
  size_t slash = path.rfind('/');
  *parent = path.substr(0, slash);
  *name = path.substr(slash + 1);
}
void change_count(uint32_t parent, bool folder, int32_t by) {
  node_data d;
  if (read_node(parent, &d) != QV_SUCCESS) return;
  size_t at = folder ? N_DIRS : N_FILES;
  // Computed in 64 signed bits so that taking 1 from 0 gives -1 and is held at 0, where unsigned
  // arithmetic would wrap to 4294967295.
  int64_t v = int64_t(d.u32(at)) + by;
  d.set32(at, uint32_t(std::max<int64_t>(v, 0)));
  write_node(parent, d);
}
// The id is known once the node exists, so the blob is written twice: at creation, and again with
// N_ID filled in. The caller's copy gets the id too.
int32_t make_node(uint32_t parent, const std::string &name, node_data *d, uint32_t *id) {
  QV_CHECK_VALUE(trm_create_node_impl(g_sv_mgr.tree_id, parent, name.data(), uint32_t(name.size()),
                                      reinterpret_cast<char *>(d->b), NODE_SIZE, id));
  d->set32(N_ID, *id);
  return write_node(*id, *d);
}
// Sets just the fields that describe the service's side. N_ID, the N_L fields and N_TRANS are left
// alone, so a known node that is refreshed from an entry keeps its record of the local copy.
void entry_to_node(const SV_ENTRY &e, node_data *d) {
  d->set32(N_FOLDER, uint32_t(e._folder));
  d->set32(N_APP, uint32_t(e._app_type));
  d->set32(N_REV, uint32_t(e._revision));
  d->set64(N_SIZE, e._size);
  d->set32(N_MTIME, uint32_t(e._last_modified));
  d->set32(N_FILES, uint32_t(e._num_files));
  d->set32(N_DIRS, uint32_t(e._num_dirs));
  d->set32(N_THUMB, uint32_t(e._has_thumbnail));
  d->set_text(N_DCID, 64, e._dcid);
  memcpy(d->b + N_CID, e._cid, SV_CID_SIZE);
  memcpy(d->b + N_GCID, e._gcid, SV_CID_SIZE);
  d->set_text(N_URL, 1024, e._url);
  d->set_text(N_SECTION, 32, e._section);
  d->set_text(N_THUMB_URL, 256, e._thumbnail_url);
}

// The parent's count is lowered before the deletion, because the parent and the folder flag can be
// read just as long as the node exists. The node is deleted even when those reads fail.
void sv_delete_node(uint32_t id) {
  node_data d;
  uint32_t parent = 0;
  if (read_node(id, &d) == QV_SUCCESS &&
      trm_get_parent_impl(g_sv_mgr.tree_id, id, &parent) == QV_SUCCESS)
    change_count(parent, d.u32(N_FOLDER) == 1, -1);
  trm_delete_node_impl(g_sv_mgr.tree_id, id);
}

// Finds the parent node and the last name of a path whose own node need not exist yet. "/a.txt"
// has an empty parent part and belongs to the root, while "/x/a.txt" needs "x" to be in the tree
// already.
int32_t parent_of(const std::string &path, uint32_t *parent, std::string *name) {
  if (path.find('/') == std::string::npos) return SV_ERR_BAD_PATH;
  std::string parent_path;
  split(path, &parent_path, name);
  if (parent_path.empty()) {
    *parent = root_id();
    return QV_SUCCESS;
  }
  return sv_get_tree_node_id(parent_path.c_str(), 1, parent);
}

// Adds a made folder (kind 7) or an added file (kind 2) under its parent.
int32_t sv_add_node_to_tree(SV_ACTION *a) {
  if (a->_kind != SV_KIND_MAKE_DIR && a->_kind != SV_KIND_ADD) return SV_ERR_WRONG_ANSWER;
  node_data d;
  int32_t folder = a->_kind == SV_KIND_MAKE_DIR ? 1 : 0;
  d.set32(N_FOLDER, uint32_t(folder));
  uint32_t parent = 0;
  std::string name;
  // sv_action_finished has just looked the path up, so an id here means that the tree already has
  // this name. Its blob then starts afresh with the id and the folder flag, and the parent's count
  // stays because no child is added.
  if (a->_node_id != 0) {
    d.set32(N_ID, a->_node_id);
    QV_CHECK_VALUE(write_node(a->_node_id, d));
    QV_CHECK_VALUE(trm_get_parent_impl(g_sv_mgr.tree_id, a->_node_id, &parent));
  } else {
    QV_CHECK_VALUE(parent_of(a->_remote_path, &parent, &name));
    uint32_t id = 0;
    QV_CHECK_VALUE(make_node(parent, name, &d, &id));
    a->_node_id = id;
    change_count(parent, folder == 1, 1);
  }
  // Puts the new child in its place by name; the sort also corrects the parent's counts when its
  // number of folders is off.
  return sv_sort_nodes(parent, 0);
}

// Copies a node and then, by recursion, what lies below it. The blob is taken over whole, with the
// folder's counts, so the copied folders need no change_count; make_node replaces N_ID with the
// new node's own.
int32_t copy_subtree(uint32_t source, uint32_t parent, const std::string &name) {
  node_data d;
  QV_CHECK_VALUE(read_node(source, &d));
  uint32_t id = 0;
  QV_CHECK_VALUE(make_node(parent, name, &d, &id));
  for (uint32_t child : children(source)) QV_CHECK_VALUE(copy_subtree(child, id, node_name(child)));
  return QV_SUCCESS;
}

// Repeats in the tree what the service has done. A node already at the target is replaced, and the
// counts follow: a file moved from a folder with 3 files to one with 5 leaves 2 and 6, or 2 and 5
// when it replaced one there.
int32_t move_or_copy(SV_ACTION *a, bool copy) {
  if (a->_node_id == 0) return SV_ERR_NO_NODE;
  uint32_t parent = 0, old_parent = 0, existing = 0;
  std::string name;
  QV_CHECK_VALUE(parent_of(a->_target, &parent, &name));
  bool replaced = sv_get_tree_node_id(a->_target.c_str(), a->_folder, &existing) == QV_SUCCESS;
  // The target is the node itself. Going on would delete the very node that is to be moved or
  // copied.
  if (replaced && existing == a->_node_id) return QV_SUCCESS;
  // Deleted directly and not through sv_delete_node: the newcomer takes its place, so the target
  // folder's count must not go down.
  if (replaced) trm_delete_node_impl(g_sv_mgr.tree_id, existing);
  if (copy) {
    QV_CHECK_VALUE(copy_subtree(a->_node_id, parent, name));
  } else {
    // The old parent has to be read before trm_set_parent_impl changes it. For a rename within one
    // folder both parents are the same, and the -1 here is made good by the +1 below.
    QV_CHECK_VALUE(trm_get_parent_impl(g_sv_mgr.tree_id, a->_node_id, &old_parent));
    change_count(old_parent, a->_folder == 1, -1);
    QV_CHECK_VALUE(trm_set_parent_impl(g_sv_mgr.tree_id, a->_node_id, parent));
    QV_CHECK_VALUE(
        trm_set_name_impl(g_sv_mgr.tree_id, a->_node_id, name.data(), uint32_t(name.size())));
  }
  if (!replaced) change_count(parent, a->_folder == 1, 1);
  return sv_sort_nodes(parent, 0);
}

// Takes one page of a listing into the tree. The folder's blob is read at the start, changed in
// memory and written once at the end, after its children.
int32_t sv_set_file_list_resp_to_tree(SV_ACTION *a) {
  node_data folder;
  QV_CHECK_VALUE(read_node(a->_node_id, &folder));
  // The first page starts the folder over: the old children go, the counts return to 0 and the
  // listing's _dcid is kept. Later pages add to what the first one left.
  if (a->_first == 0) {
    trm_delete_all_children(g_sv_mgr.tree_id, a->_node_id);
    folder.set32(N_FILES, 0);
    folder.set32(N_DIRS, 0);
    folder.set_text(N_DCID, 64, a->_dcid);
  }
  uint32_t files = 0, dirs = 0;
  for (const SV_ENTRY &e : a->_entries) {
    if (e._name.empty()) continue;
    // Matches by name whatever the kind, so a name that changed from file to folder is updated in
    // its own node instead of being added twice.
    uint32_t id = child_named(a->_node_id, e._name, -1);
    node_data d;
    if (id != 0 && read_node(id, &d) == QV_SUCCESS) {
      std::string lpath = d.text(N_LPATH, 1024);
      entry_to_node(e, &d);
      write_node(id, d);
    } else {
      node_data n;
      entry_to_node(e, &n);
      // Counts just the nodes made here, since known ones are in the folder's counts already. A
      // first page with 100 files gives 100; a second with 30 new and 5 known ones gives 130.
      if (make_node(a->_node_id, e._name, &n, &id) == QV_SUCCESS) (e._folder ? dirs : files)++;
    }
  }
  folder.set32(N_FILES, folder.u32(N_FILES) + files);
  folder.set32(N_DIRS, folder.u32(N_DIRS) + dirs);
  return write_node(a->_node_id, folder);
}

// Keeps the root from getting two slashes: "/" and "a" give "/a", "/x" and "a" give "/x/a".
std::string join(const std::string &folder, const std::string &name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Answers a listing from the tree when the service says that nothing has changed. The total is the
// number of children before the page is cut out; a child whose data cannot be read is left out of
// the page but stays in the total.
int32_t sv_get_file_list_in_tree(SV_ACTION *a, std::vector<vzm_stroval_list_entry> *out,
                                 int32_t *total) {
  std::vector<uint32_t> ids = children(a->_node_id);
  *total = int32_t(ids.size());
  // An empty folder is a valid answer whatever _first is, so this test has to come before the
  // range test.
  if (ids.empty()) return QV_SUCCESS;
  if (a->_first < 0 || size_t(a->_first) >= ids.size()) return SV_ERR_BEYOND_LAST;
  // The sort reorders the nodes in the tree itself, so the ids must be fetched again afterwards. A
  // _sort outside 0 to 2 ends the listing with an error.
  QV_CHECK_VALUE(sv_sort_nodes(a->_node_id, a->_sort));
  ids = children(a->_node_id);
  // Reverses the whole order and not just the names, so the folders come last.
  if (a->_reverse) std::reverse(ids.begin(), ids.end());
  // A negative count becomes 0 and the page ends with the list: of 25 children, _first 20 and
  // _count 10 give 5. The test of _first above keeps the subtraction from going below zero.
  size_t n = std::min(size_t(std::max(a->_count, 0)), ids.size() - size_t(a->_first));
  for (size_t i = 0; i < n; ++i) {
    uint32_t id = ids[size_t(a->_first) + i];
    node_data d;
    if (read_node(id, &d) != QV_SUCCESS) continue;
    vzm_stroval_list_entry e{};
    std::string name = node_name(id);
    snprintf(e._name, sizeof(e._name), "%s", name.c_str());
    e._folder = d.u32(N_FOLDER);
    e._app_type = d.u32(N_APP);
    e._revision = d.u32(N_REV);
    e._size = d.u64(N_SIZE);
    e._last_modified = d.u32(N_MTIME);
    e._num_files = d.u32(N_FILES);
    e._num_dirs = d.u32(N_DIRS);
    // A file counts as downloadable when it has a size and its address field does not start with
    // the terminator.
    e._downloadable = e._folder == 0 && e._size != 0 && d.b[N_URL] != 0 ? 1 : 0;
    std::string path = join(a->_remote_path, name);
    // Shows a pending action on the entry. Paths are compared as text with the action's
    // _remote_path, and the first match in the list wins.
    for (WZ_ACTION *q : g_sv_mgr.actions._actions) {
      SV_ACTION *s = static_cast<SV_ACTION *>(q);
      if (s->_remote_path == path) {
        e._action_kind = uint32_t(s->_kind);
        // An upload in state 3 is shown as 1; other kinds and states pass through unchanged.
        e._action_state = s->_kind == SV_KIND_UPLOAD && s->_state == 3 ? 1 : uint32_t(s->_state);
        break;
      }
    }
    out->push_back(e);
  }
  return QV_SUCCESS;
}

// Turns the answer's entries straight into the caller's form, at most _count of them. Pending
// actions are not looked up here, so _action_kind and _action_state stay 0, unlike in
// sv_get_file_list_in_tree.
void entries_of_answer(SV_ACTION *a, std::vector<vzm_stroval_list_entry> *out) {
  size_t n = std::min(a->_entries.size(), size_t(std::max(a->_count, 0)));
  for (size_t i = 0; i < n; ++i) {
    const SV_ENTRY &s = a->_entries[i];
    vzm_stroval_list_entry e{};
    e._folder = uint32_t(s._folder);
    snprintf(e._name, sizeof(e._name), "%s", s._name.c_str());
    e._app_type = uint32_t(s._app_type);
    e._revision = uint32_t(s._revision);
    e._size = s._size;
    e._last_modified = uint32_t(s._last_modified);
    e._num_files = uint32_t(s._num_files);
    e._num_dirs = uint32_t(s._num_dirs);
    e._downloadable = s._folder == 0 && s._size != 0 && !s._url.empty() ? 1 : 0;
    out->push_back(e);
  }
}

// Records an upload's stored copy in its node and the reference map.
int32_t sv_set_node_upload_info(SV_ACTION *a) {
  if (a->_node_id == 0) return SV_ERR_BAD_VALUE;
  node_data d;
  QV_CHECK_VALUE(read_node(a->_node_id, &d));
  if (d.u32(N_FOLDER) == 1) return SV_ERR_IS_FOLDER;
  d.set32(N_REV, uint32_t(a->_revision));
  d.set64(N_SIZE, a->_size);
  d.set32(N_LREV, uint32_t(a->_revision));
  memcpy(d.b + N_CID, a->_cid, SV_CID_SIZE);
  memcpy(d.b + N_GCID, a->_gcid, SV_CID_SIZE);
  // An answer without an address keeps the one the node has, while the section and the thumbnail
  // address are overwritten even by empty texts.
  if (!a->_url.empty()) d.set_text(N_URL, 1024, a->_url);
  d.set_text(N_SECTION, 32, a->_section);
  d.set_text(N_THUMB_URL, 256, a->_thumbnail_url);
  // A node that already names a local file keeps it with its size and transaction; the upload's
  // own path is recorded just when there is none.
  if (d.b[N_LPATH] == 0) {
    d.set_text(N_LPATH, 1024, a->_local_path);
    d.set64(N_LSIZE, a->_size);
    d.set_text(N_TRANS, 64, a->_transaction_id);
  }
  QV_CHECK_VALUE(write_node(a->_node_id, d));
  // The path is taken from the node and not from the action, so an older local path kept above is
  // the one that enters the map.
  return sv_add_file_to_map(a->_gcid, d.text(N_LPATH, 1024).c_str());
}

// Opens the tree file that carries the user's id in its name, so sv_set_session must have set the
// id before. With a tree open already it does nothing.
int32_t open_user_tree() {
  if (g_sv_mgr.tree_id != 0) return QV_SUCCESS;
  char name[64];
  snprintf(name, sizeof(name), "stroval_%llu.dat",
           static_cast<unsigned long long>(g_sv_mgr.user_id));
  std::string path = system_folder() + "/" + name;
  QV_CHECK_VALUE(trm_open_tree_impl(path.c_str(), 0, &g_sv_mgr.tree_id));
  node_data root;
  root.set32(N_FOLDER, 1);
  uint32_t rid = root_id();
  root.set32(N_ID, rid);
  node_data old;
  // A root that is not marked as a folder gets a starting blob. One that is marked is left alone,
  // because the blob prepared above would set its counts to 0.
  if (read_node(rid, &old) != QV_SUCCESS || old.u32(N_FOLDER) != 1) write_node(rid, root);
  return QV_SUCCESS;
}

void close_user_tree() {
  if (g_sv_mgr.tree_id != 0) trm_close_tree_by_id(g_sv_mgr.tree_id);
  // With the id back at 0, sv_get_tree_node_id refuses lookups until a tree is opened again.
  g_sv_mgr.tree_id = 0;
}

// ---- Actions ----

// The cookie header whose session value keys the bodies.
std::string sv_get_aes_key() {
  // One string serves twice: sv_post_req sends it as a header and sv_post_action gives it to
  // sv_encrypt_buffer. Both must use the same value for the service to read the body.
  return SV_COOKIE_PREFIX + g_sv_mgr.jump_key;
}

// Takes the key at creation, so an action keeps its own key if the session's changes later. The
// caller owns the action until it is posted or added to the list.
SV_ACTION *new_action(int32_t kind) {
  SV_ACTION *a = new (std::nothrow) SV_ACTION;
  if (a == nullptr) return nullptr;
  a->_kind = kind;
  a->_zip = 1;
  a->_cookie_flag = 1;
  a->_cookie = sv_get_aes_key();
  return a;
}

// Sends an action whose body is ready as it stands. The body is encoded and encrypted in
// sv_post_action; here _zip and _cookie_flag just make the request's flags and header agree with
// that.
int32_t sv_post_req(SV_ACTION *a) {
  std::string url = service_url();
  if (url.empty()) return -1;
  WZ_ACTION_REQUEST r;
  r._url = url;
  r._body = a->_body;
  if (a->_cookie_flag == 1) r._extra_header = a->_cookie;
  r._send_gzip = r._accept_gzip = uint32_t(a->_zip == 1);
  // In seconds: 2 for a logout, 20 for a listing and 10 for the rest.
  r._timeout_s = a->_kind == SV_KIND_LOGOUT ? 2 : a->_kind == SV_KIND_LIST ? 20 : 10;
  if (a->_kind == SV_KIND_LIST) {
    // A listing's answer goes to a file instead of memory. The counter in its name keeps two
    // listings under way from writing to the same one, and an already existing folder just makes
    // mkdir fail, which is ignored.
    std::string folder = system_folder() + "/" SV_LIST_FOLDER;
    mkdir(folder.c_str(), 0700);
    a->_answer_path = folder + "/list_" + std::to_string(g_sv_mgr.counter++) + ".xml";
  } else {
    a->_max_answer = SV_ANSWER_SIZE;
  }
  return wz_action_post(&g_sv_mgr.actions, a, r);
}

// Takes over the action together with the result of building its body. On any failure the action
// is deleted here; on success the list has it and its finishing handler deletes it. Either way the
// caller must not use it afterwards.
int32_t send(SV_ACTION *a, int32_t built) {
  int32_t ret = built == QV_SUCCESS ? sv_post_req(a) : built;
  if (ret != QV_SUCCESS) delete a;
  return ret;
}

SV_CLIENT_FACTS facts() {
  SV_CLIENT_FACTS c;
  c._user_id = g_sv_mgr.user_id;
  c._session_id = g_sv_mgr.session_id;
  return c;
}

// Drops the actions without telling their callers and then closes the tree. The upload tasks are
// not ended here; uninit_stroval_module does that.
void sv_clean() {
  wz_action_list_clear(&g_sv_mgr.actions, [](WZ_ACTION *a) {
    // An unfinished answer must not stay on disk; _file_made tells that this action created the
    // file.
    if (a->_file_made && !a->_answer_path.empty()) unlink(a->_answer_path.c_str());
    // An action without _http is a transfer, whose _action_id names a task. A download's task
    // belongs to the engine and would run on without its action.
    if (!a->_http && a->_action_id != 0 && a->_kind == SV_KIND_DOWNLOAD) {
      ivz_stop_task(a->_action_id);
      ivz_delete_task(a->_action_id);
    }
    delete a;
  });
  close_user_tree();
}

// The result lives on the stack, so its texts are valid just during the call. The stored pointer
// is cast back to the type it was given with, so this must be used for the kinds started with an
// sv_path_callback.
void path_callback(SV_ACTION *a, int32_t result) {
  if (a->_callback == nullptr) return;
  vzm_stroval_path_result r{};
  r._user_data = a->_user_data;
  r._result = result;
  snprintf(r._local_path, sizeof(r._local_path), "%s", a->_local_path.c_str());
  snprintf(r._remote_path, sizeof(r._remote_path), "%s", a->_remote_path.c_str());
  reinterpret_cast<sv_path_callback>(a->_callback)(&r);
}
void result_callback(SV_ACTION *a, int32_t result) {
  if (a->_callback != nullptr)
    reinterpret_cast<sv_result_callback>(a->_callback)(a->_user_data, result);
}

// The answer's outcome before the kind's status rules: the transport's failure, the transforms',
// else 0 with the parse's result and status in the action.
int32_t parse_answer(SV_ACTION *a) {
  if (a->_error != 0) return a->_error;
  if (a->_kind == SV_KIND_LIST) {
    // The transport reported no error but wrote no file, so there is nothing to parse.
    if (!a->_file_made) return SV_ERR_NO_STATUS;
    return sv_parse_resp_list_xml_file(system_folder(), a->_answer_path, a);
  }
  static const struct {
    int32_t kind;
    int32_t (*parse)(const std::string &, SV_ACTION *);
  } k_parsers[] = {
      {SV_KIND_LOGIN, sv_parse_resp_login_xml},      {SV_KIND_LOGOUT, sv_parse_resp_logout_xml},
      {SV_KIND_ACCOUNT, sv_parse_resp_account_xml},  {SV_KIND_QUERY, sv_parse_resp_query_xml},
      {SV_KIND_STAT, sv_parse_resp_stat_xml},        {SV_KIND_ADD, sv_parse_resp_add_xml},
      {SV_KIND_MAKE_DIR, sv_parse_resp_makedir_xml}, {SV_KIND_COPY, sv_parse_resp_copy_xml},
      {SV_KIND_MOVE, sv_parse_resp_move_xml},        {SV_KIND_DELETE, sv_parse_resp_remove_xml},
      {SV_KIND_PLAY, sv_parse_resp_playvod_xml}};
  for (const auto &p : k_parsers)
    if (p.kind == a->_kind) return p.parse(a->_answer, a);
  // Kinds without a parser, such as the thumbnail, end up here; a new kind that is answered in XML
  // needs a line in the table.
  return SV_ERR_WRONG_ANSWER;
}
// The service's own result goes first and the status is used when that is 0: result 7 with status
// 200 gives 7, result 0 with status 500 gives 500.
int32_t other(SV_ACTION *a) {
  return a->_result != 0 ? a->_result : a->_status;
}

// Status 200 brings the entries and updates the tree, 304 has the tree answer instead, and 404 or
// 102 removes the folder's node and is reported as 404.
void sv_get_file_list_resp(SV_ACTION *a) {
  int32_t ret = parse_answer(a);
  std::vector<vzm_stroval_list_entry> out;
  int32_t total = 0;
  if (ret == QV_SUCCESS) {
    if (a->_status == 200 && a->_result == 0) {
      entries_of_answer(a, &out);
      total = a->_total;
      // Its result is ignored on purpose of the flow: the entries are already in hand, so trouble
      // in the tree does not fail the listing.
      if (a->_node_id != 0) sv_set_file_list_resp_to_tree(a);
    } else if (a->_status == 304) {
      ret = a->_node_id != 0 ? sv_get_file_list_in_tree(a, &out, &total) : SV_ERR_NO_NODE;
    } else if (a->_status == 404 || a->_status == 102) {
      if (a->_node_id != 0) sv_delete_node(a->_node_id);
      ret = 404;
    } else {
      ret = other(a);
    }
  }
  if (a->_callback != nullptr) {
    vzm_stroval_list_result r{};
    r._user_data = a->_user_data;
    r._result = ret;
    r._total_count = ret == 0 ? total : 0;
    r._entry_count = ret == 0 ? int32_t(out.size()) : 0;
    // The entries belong to this function's vector, so the caller has to copy what it wants to
    // keep before its callback returns.
    r._entries = out.empty() ? nullptr : out.data();
    reinterpret_cast<sv_list_callback>(a->_callback)(&r);
  }
  if (a->_file_made) unlink(a->_answer_path.c_str());
}

// Status 4 ends the polling and records the stored copy. With 0, 1, 2 or 6 the same question is
// asked again in a new action that carries the callback on.
void sv_query_resp(SV_ACTION *a) {
  int32_t ret = parse_answer(a);
  if (ret == QV_SUCCESS && a->_result == 0) {
    int32_t s = a->_status;
    if (s == 4) {
      ret = sv_set_node_upload_info(a);
    } else if (s == 0 || s == 1 || s == 2 || s == 6) {
      // Returning here without a callback is right because the new query now owes it. If the node
      // is gone or the query cannot be sent, the caller is told 0 at once.
      if (a->_node_id != 0 &&
          sv_query(a->_remote_path.c_str(), a->_local_path.c_str(), a->_transaction_id.c_str(),
                   a->_user_data, reinterpret_cast<sv_path_callback>(a->_callback)) == QV_SUCCESS)
        return;
      ret = 0;
    } else {
      ret = s;
    }
  } else if (ret == QV_SUCCESS) {
    ret = a->_result;
  }
  path_callback(a, ret);
}

void sv_login_resp(SV_ACTION *a) {
  int32_t ret = parse_answer(a);
  if (ret == QV_SUCCESS) ret = a->_result != 0 ? a->_result : a->_status == 200 ? 0 : a->_status;
  if (ret == QV_SUCCESS) {
    // Must be stored before sv_account is called, because facts() puts the session id into that
    // request.
    g_sv_mgr.session_id = a->_session_id;
    qv_time(&g_sv_mgr.login_time);
    g_sv_mgr.state = 2;
    ret = sv_account(a->_user_data, reinterpret_cast<sv_account_callback>(a->_callback), 1);
    // The account request has taken over the callback, so calling it here too would answer the
    // caller twice.
    if (ret == QV_SUCCESS) return;
    // The session was accepted but the account could not be asked. The state is 2 at this point,
    // so sv_logout accepts the call.
    sv_logout();
  } else {
    g_sv_mgr.state = 0;
  }
  // The login's callback is the account's (the account request carries it on): a failure
  // fills the result alone.
  if (a->_callback != nullptr) {
    vzm_stroval_account_result r{};
    r._user_data = a->_user_data;
    r._result = ret;
    reinterpret_cast<sv_account_callback>(a->_callback)(&r);
  }
}

void sv_account_resp(SV_ACTION *a) {
  int32_t ret = parse_answer(a);
  // A result of 0 with status 200 makes other() give 200, which counts as success; anything else
  // is passed on as the failure.
  if (ret == QV_SUCCESS) ret = other(a) == 200 ? 0 : other(a);
  if (ret == QV_SUCCESS) {
    g_sv_mgr.cookie = a->_cookie_value;
    g_sv_mgr.total_space = a->_total_space;
    g_sv_mgr.used_space = a->_used_space;
    g_sv_mgr.ref_page = a->_ref_page;
    // Set by the login alone, so the user's tree is opened once the account is known. A tree that
    // cannot be opened turns the login into a failure.
    if (a->_open_tree) ret = open_user_tree();
  }
  // A failed account request that belongs to a login ends the new session. One made on its own
  // leaves the session as it is.
  if (ret != QV_SUCCESS && a->_open_tree) sv_logout();
  if (a->_callback != nullptr) {
    vzm_stroval_account_result r{};
    r._user_data = a->_user_data;
    r._result = ret;
    if (ret == QV_SUCCESS) {
      r._total_space = a->_total_space;
      r._used_space = a->_used_space;
      snprintf(r._cookie, sizeof(r._cookie), "%s", a->_cookie_value.c_str());
      snprintf(r._ref_page, sizeof(r._ref_page), "%s", a->_ref_page.c_str());
    }
    reinterpret_cast<sv_account_callback>(a->_callback)(&r);
  }
}

// Whatever the answer, the session ends.
void sv_logout_resp(SV_ACTION *a) {
  parse_answer(a);
  // The actions and the tree were already dropped by sv_logout before it sent its request. The
  // reference map stays, since it does not depend on the session.
  g_sv_mgr.state = 0;
  g_sv_mgr.user_id = 0;
  g_sv_mgr.jump_key.clear();
  g_sv_mgr.session_id.clear();
  g_sv_mgr.login_time = 0;
}

// The stat answer is read into the action and checked; nothing is called back.
void sv_stat_resp(SV_ACTION *a) {
  parse_answer(a);
}

// The finishing handlers of add, delete, copy, move and make-folder.
void finish_commit(SV_ACTION *a) {
  int32_t ret = parse_answer(a);
  if (ret == QV_SUCCESS) {
    int32_t s = a->_status;
    // Both statuses are treated as "the path no longer exists", as in the listing's handler.
    bool gone = s == 404 || s == 102;
    switch (a->_kind) {
      case SV_KIND_ADD:
        // The tree is changed first, and then _need_upload becomes the result, so the caller
        // learns from its callback whether the content still has to be sent.
        ret = s == 0 && a->_result == 0 ? (sv_add_node_to_tree(a), a->_need_upload) : other(a);
        path_callback(a, ret);
        return;
      case SV_KIND_DELETE:
        // A path that is already gone is what the caller wanted, so the deletion counts as done
        // and the node is removed all the same.
        if (s == 0 || gone) {
          if (a->_node_id != 0) sv_delete_node(a->_node_id);
          ret = 0;
        } else {
          ret = other(a);
        }
        break;
      case SV_KIND_COPY:
      case SV_KIND_MOVE:
        if (s == 0 && a->_result == 0) {
          // The service has made the change already, so a failure in the tree is not reported to
          // the caller.
          move_or_copy(a, a->_kind == SV_KIND_COPY);
          ret = 0;
        } else if (gone) {
          // The source is gone at the service, so its node goes too. Unlike in a deletion this is
          // a failure for the caller, reported as 404.
          if (a->_node_id != 0) sv_delete_node(a->_node_id);
          ret = 404;
        } else {
          ret = other(a);
        }
        break;
      case SV_KIND_MAKE_DIR:
        ret = s == 0 && a->_result == 0 ? (sv_add_node_to_tree(a), 0) : other(a);
        break;
    }
  } else if (a->_kind == SV_KIND_ADD) {
    path_callback(a, ret);
    return;
  }
  result_callback(a, ret);
}

void sv_playvod_resp(SV_ACTION *a) {
  int32_t ret = parse_answer(a);
  if (ret == QV_SUCCESS) ret = a->_result != 0 ? a->_result : a->_status == 200 ? 0 : a->_status;
  // The answer changes nothing in the session or the tree, so without a callback there is no work
  // left.
  if (a->_callback == nullptr) return;
  vzm_stroval_play_result r{};
  r._user_data = a->_user_data;
  r._result = ret;
  if (ret == QV_SUCCESS) {
    snprintf(r._url, sizeof(r._url), "%s", a->_url.c_str());
    r._video_time = a->_video_time;
    r._remain_time = a->_remain_time;
    r._trans_state = a->_trans_state;
    r._bit_rate = a->_bit_rate;
    r._frame_rate = a->_frame_rate;
  }
  reinterpret_cast<sv_play_callback>(a->_callback)(&r);
}

// The picture file is closed already (the answer's end closes it). A failed transfer, or an
// answer other than 200 (whose status is the result), leaves no picture of its own behind.
void sv_get_file_thumbnail_resp(SV_ACTION *a) {
  int32_t ret = a->_error;
  // A status of 0 passes as success just as 200 does.
  if (ret == QV_SUCCESS && a->_status != 200 && a->_status != 0) ret = a->_status;
  // Without _file_made the file at that path is not this transfer's and is left alone.
  if (ret != QV_SUCCESS && a->_file_made) unlink(a->_answer_path.c_str());
  path_callback(a, ret);
}

// ---- Downloads ----

// Deletes a transfer's local file and the engine's temporary files beside it.
void sv_delete_task_tmp_file(SV_ACTION *a) {
  unlink(a->_local_path.c_str());
  std::string folder, name;
  split(a->_local_path, &folder, &name);
  // The folder is passed with its closing slash, which split has cut off.
  ivz_remove_tmp_file((folder + "/").c_str(), name.c_str());
}

// Records a finished download in its node and the reference map.
int32_t sv_set_node_download_info(SV_ACTION *a) {
  // Looked up by path, because transfers end in the tick and do not pass through
  // sv_action_finished, which refreshes _node_id for the requests.
  uint32_t id = 0;
  QV_CHECK_VALUE(sv_get_tree_node_id(a->_remote_path.c_str(), 0, &id));
  node_data d;
  QV_CHECK_VALUE(read_node(id, &d));
  if (d.u32(N_FOLDER) == 1) return SV_ERR_IS_FOLDER;
  // Progress counts in ten-thousandths, so 10000 is the whole file. An incomplete one returns
  // success but records nothing.
  if (a->_progress != 10000) return QV_SUCCESS;
  // The local revision, size and time are copied from the service's, so the two sets agree until a
  // later listing changes the service's side.
  d.set32(N_LREV, d.u32(N_REV));
  d.set64(N_LSIZE, d.u64(N_SIZE));
  d.set32(N_LMTIME, d.u32(N_MTIME));
  d.set_text(N_LPATH, 1024, a->_local_path);
  QV_CHECK_VALUE(write_node(id, d));
  return sv_add_file_to_map(d.b + N_GCID, a->_local_path.c_str());
}

// Ends a download and deletes the action. In states 1, 4 and 5 the file is removed, in 2 and 3 it
// is recorded; the callback is made in 2, 3 and 4.
void sv_stop_download_file(SV_ACTION *a) {
  engine_task_info info{};
  // Asked before the task is deleted, while its state can still be read. A task the engine cannot
  // report on is treated as state 5: its files go and nobody is called.
  uint32_t state = ivz_get_task_info(a->_action_id, &info) == QV_SUCCESS ? info._state : 5;
  if (state == 1 || state == 4 || state == 5)
    sv_delete_task_tmp_file(a);
  else if (state == 2 || state == 3)
    sv_set_node_download_info(a);
  ivz_stop_task(a->_action_id);
  ivz_delete_task(a->_action_id);
  a->_action_id = 0;
  // Off the list before the callback and the deletion, so the list does not hold a pointer to a
  // deleted action.
  wz_action_unlist(a);
  if (state == 2 || state == 3 || state == 4) path_callback(a, a->_result);
  delete a;
}

// Copies the engine's numbers into the action on each tick. State 1 goes on, while 3 and 4 end the
// action; in other states nothing is touched until a later tick.
void sv_update_download_action(SV_ACTION *a) {
  engine_task_info info{};
  if (ivz_get_task_info(a->_action_id, &info) != QV_SUCCESS) return;
  if (info._state != 1 && info._state != 3 && info._state != 4) return;
  // The engine gives 64-bit sizes in two halves: high 1 and low 0 mean 4294967296 bytes.
  a->_size = uint64_t(info._file_size_high) << 32 | info._file_size_low;
  a->_downloaded = uint64_t(info._downloaded_high) << 32 | info._downloaded_low;
  a->_speed = int32_t(info._speed);
  // In ten-thousandths: 2500 of 10000 bytes give 2500, that is 25%. With the size still unknown
  // the division is skipped and the last value stays.
  if (a->_size != 0) a->_progress = int32_t(a->_downloaded * 10000 / a->_size);
  if (info._state == 1) return;
  if (info._state == 4) {
    sv_delete_task_tmp_file(a);
    // A failure without a code becomes -1, as 0 would reach the caller as success.
    a->_result = info._failure_code != 0 ? int32_t(info._failure_code) : -1;
  }
  // Deletes the action, so nothing may use it after this call.
  sv_stop_download_file(a);
}

// ---- Uploads ----

// One POST of a piece of the file to the upload address.
struct sv_post_job : WZ_ACTION {
  // The task is named by its id and not by a pointer, since it may be destroyed before the answer
  // arrives; on_post_answer looks it up again.
  uint32_t _task_id = 0;
  uint64_t _bytes = 0;
  uint32_t _start_ms = 0;
};

// One file on its way up. _jobs holds the posts without an answer yet and owns them, _uploaded
// grows by a whole piece with each accepted post, and _result keeps the first failure.
struct sv_upload_task {
  uint32_t _id = 0;
  int32_t _state = 1;  // 1 running, 3 finished, 4 failed
  uint64_t _size = 0, _uploaded = 0;
  uint32_t _speed = 0;
  int32_t _result = 0;
  int _fd = -1;
  uint32_t _last_update_ms = 0;
  bool _forced = false;
  std::vector<sv_post_job *> _jobs;
};

// A map keeps its elements in place when others are added, so a reference to one task stays valid
// until that task is erased.
std::map<uint32_t, sv_upload_task> g_mgr;  // upload tasks by id
WZ_ACTION_LIST g_post_jobs;                // their post jobs
uint32_t g_next_upload = 1;

uint32_t now_ms() {
  uint32_t now = 0;
  qv_time_ms(&now);
  return now;
}

// A post job answered: its result goes to its task at the next update.
void on_post_answer(WZ_ACTION *base) {
  sv_post_job *job = static_cast<sv_post_job *>(base);
  auto it = g_mgr.find(job->_task_id);
  // The task was destroyed meanwhile, so nobody else holds the job and it is freed here.
  if (it == g_mgr.end()) {
    delete job;
    return;
  }
  int32_t result = job->_error != 0 ? job->_error : job->_status == 200 ? 0 : job->_status;
  sv_upload_task &t = it->second;
  // Taken off before it is deleted, so that neither the speed calculation nor
  // sv_destroy_upload_task meets a dead pointer.
  t._jobs.erase(std::remove(t._jobs.begin(), t._jobs.end(), job), t._jobs.end());
  if (result == 0)
    t._uploaded += job->_bytes;
  else if (t._result == 0)
    t._result = result;
  // Lets the next update run at once instead of waiting out its second, so the end of an upload is
  // noticed on the next tick.
  t._forced = true;
  delete job;
}

void sv_update_upload_task_info(sv_upload_task &t) {
  if (t._state != 1) return;
  uint32_t now = now_ms();
  // At most one update a second unless an answer came in. The unsigned difference survives the
  // clock's wrap: from 4294967000 to 704 is 1000 ms.
  if (!t._forced && now - t._last_update_ms < 1000) return;
  t._forced = false;
  t._last_update_ms = now;
  uint64_t speed = 0;
  for (sv_post_job *job : t._jobs) {
    // Each open job adds its full piece divided by its age, which is an estimate: 1 MiB under way
    // for 2000 ms counts as 524288 bytes a second. A job started in this very millisecond is left
    // out to avoid dividing by zero.
    uint32_t elapsed = now - job->_start_ms;
    if (elapsed != 0) speed += job->_bytes * 1000 / elapsed;
  }
  t._speed = uint32_t(std::min<uint64_t>(speed, UINT32_MAX));
  // The task stays running until its last job has answered, even when one has already failed.
  if (!t._jobs.empty()) return;
  if (t._fd >= 0) close(t._fd);
  t._fd = -1;
  // Finished means that the accepted pieces add up to the file's size and no post failed; all else
  // is a failure, with -1 when no cause was recorded.
  t._state = t._uploaded == t._size && t._result == 0 ? 3 : 4;
  if (t._state == 4 && t._result == 0) t._result = -1;
}

int32_t sv_destroy_upload_task(uint32_t id) {
  auto it = g_mgr.find(id);
  if (it == g_mgr.end()) return SV_ERR_NO_UPLOAD_TASK;
  for (sv_post_job *job : it->second._jobs) {
    // Each job is cancelled before it is deleted, so that no answer arrives for freed memory.
    wz_action_cancel(job);
    delete job;
  }
  if (it->second._fd >= 0) close(it->second._fd);
  g_mgr.erase(it);
  return QV_SUCCESS;
}

// Posts the whole file in pieces of at most 1 MiB, all at once.
int32_t create_upload_task(const std::string &local_path, const std::string &url, uint32_t *id) {
  int fd = open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // An empty file is refused because it would give no piece to post.
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return -1;
  }
  sv_upload_task t;
  t._id = g_next_upload++;
  t._size = uint64_t(st.st_size);
  t._fd = fd;
  // The map holds a copy, and from here on the jobs are added to that copy through the reference;
  // the local t just keeps the id for the end.
  g_mgr[t._id] = t;
  sv_upload_task &task = g_mgr[t._id];
  const uint64_t piece = 1u << 20;
  int32_t ret = QV_SUCCESS;
  // A file of 2621440 bytes gives pieces at 0, 1048576 and 2097152, the last with 524288 bytes.
  for (uint64_t at = 0; at < task._size && ret == QV_SUCCESS; at += piece) {
    std::string body(size_t(std::min(piece, task._size - at)), '\0');
    // A short read, for instance because the file has shrunk, fails the upload instead of sending
    // a piece padded with zeros.
    if (pread(fd, body.data(), body.size(), off_t(at)) != ssize_t(body.size())) {
      ret = -1;
      break;
    }
    sv_post_job *job = new (std::nothrow) sv_post_job;
    if (job == nullptr) {
      ret = -1;
      break;
    }
    job->_task_id = task._id;
    // Taken before the body is moved into the request, after which its size can no longer be
    // relied on.
    job->_bytes = body.size();
    job->_start_ms = now_ms();
    job->_max_answer = 4096;
    WZ_ACTION_REQUEST r;
    // An address that already has a query is extended with "&", others get their first parameter
    // with "?". The offset and the total size tell the receiver where the piece belongs.
    r._url = url + (url.find('?') == std::string::npos ? "?" : "&") +
             "offset=" + std::to_string(at) + "&size=" + std::to_string(task._size);
    r._body = std::move(body);
    r._timeout_s = 20;
    // If the post fails the job is still ours to delete; if it succeeds the task keeps it until
    // its answer.
    ret = wz_action_post(&g_post_jobs, job, r);
    if (ret != QV_SUCCESS)
      delete job;
    else
      task._jobs.push_back(job);
  }
  if (ret != QV_SUCCESS) {
    // Also cancels the pieces posted so far and closes the file, so a half-started upload leaves
    // nothing running.
    sv_destroy_upload_task(task._id);
    return ret;
  }
  *id = t._id;
  return QV_SUCCESS;
}

// A finished upload asks for its stored copy with a query (whose answer calls back); a failed
// one calls back with its result; one stopped while running ends without callback.
void sv_stop_upload_file(SV_ACTION *a, bool running) {
  auto it = g_mgr.find(a->_action_id);
  bool finished = it != g_mgr.end() && it->second._state == 3;
  if (it == g_mgr.end()) a->_result = SV_ERR_NO_UPLOAD_TASK;
  // The query copies the action's texts and takes over its callback, so the action can be deleted
  // right after. If the query cannot be started, the finished upload is reported below with 0.
  if (finished &&
      sv_query(a->_remote_path.c_str(), a->_local_path.c_str(), a->_transaction_id.c_str(),
               a->_user_data, reinterpret_cast<sv_path_callback>(a->_callback)) == QV_SUCCESS) {
    sv_destroy_upload_task(a->_action_id);
    wz_action_unlist(a);
    delete a;
    return;
  }
  sv_destroy_upload_task(a->_action_id);
  wz_action_unlist(a);
  // An error in the action goes first, then 0 for a finished task, and -1 when the task ended
  // without either.
  if (!running) path_callback(a, a->_result != 0 ? a->_result : finished ? 0 : -1);
  delete a;
}

void sv_update_upload_action(SV_ACTION *a) {
  auto it = g_mgr.find(a->_action_id);
  if (it == g_mgr.end()) return;
  sv_upload_task &t = it->second;
  if (t._state == 3) {
    sv_stop_upload_file(a, false);
  } else if (t._state == 4) {
    // Copied before the call, which destroys the task along with its result.
    a->_result = t._result;
    sv_stop_upload_file(a, false);
  } else {
    a->_downloaded = t._uploaded;
    a->_speed = int32_t(t._speed);
    if (t._size != 0) a->_progress = int32_t(t._uploaded * 10000 / t._size);
  }
}

// Every tick: the upload tasks, then the transfers' progress.
void sv_handle_action_list(WZ_ACTION_LIST *list) {
  // The tasks come before the actions, so an upload that ends in this tick is also reported in it.
  for (auto &e : g_mgr) sv_update_upload_task_info(e.second);
  // The updates below can take actions off the list and delete them, which would break a loop over
  // the list itself. The pointers are therefore copied under the lock, and the lock is released
  // before the updates call back.
  std::vector<SV_ACTION *> transfers;
  {
    std::lock_guard<std::mutex> hold(wz_mini_lock());
    for (WZ_ACTION *a : list->_actions)
      if (!a->_http) transfers.push_back(static_cast<SV_ACTION *>(a));
  }
  for (SV_ACTION *a : transfers) {
    if (a->_kind == SV_KIND_DOWNLOAD)
      sv_update_download_action(a);
    else if (a->_kind == SV_KIND_UPLOAD)
      sv_update_upload_action(a);
  }
}

void sv_action_finished(WZ_ACTION *base) {
  SV_ACTION *a = static_cast<SV_ACTION *>(base);
  // The node of the remote path, looked up again: the tree may have changed meanwhile.
  uint32_t id = 0;
  // Requests without a remote path, such as login and account, get a node id of 0, which the
  // handlers read as "no node".
  if (!a->_remote_path.empty() &&
      sv_get_tree_node_id(a->_remote_path.c_str(), a->_folder, &id) == QV_SUCCESS)
    a->_node_id = id;
  else
    a->_node_id = 0;
  switch (a->_kind) {
    case SV_KIND_LIST:
      sv_get_file_list_resp(a);
      break;
    case SV_KIND_QUERY:
      sv_query_resp(a);
      break;
    case SV_KIND_LOGIN:
      sv_login_resp(a);
      break;
    case SV_KIND_LOGOUT:
      sv_logout_resp(a);
      break;
    case SV_KIND_ACCOUNT:
      sv_account_resp(a);
      break;
    case SV_KIND_STAT:
      sv_stat_resp(a);
      break;
    case SV_KIND_PLAY:
      sv_playvod_resp(a);
      break;
    case SV_KIND_THUMBNAIL:
      sv_get_file_thumbnail_resp(a);
      break;
    default:
      finish_commit(a);
      break;
  }
  // The action ends here whatever its handler did. A handler that wants to go on, like the
  // query's, has to start a new action with its own copies.
  delete a;
}

// ---- Reference file ----

std::string ref_path() {
  return system_folder() + "/" SV_REF_FILE;
}

// The module's own tick stays empty: the work of each tick hangs on the action list, whose _tick
// is set in init_stroval_module.
const WZ_MODULE k_module = {
    /*_name=*/"portable storage",
    /*_init=*/init_stroval_module,
    /*_uninit=*/uninit_stroval_module,
    /*_clear=*/nullptr,
    /*_start_step=*/nullptr,
    /*_tick=*/nullptr,
    /*_network_restart=*/nullptr,
    /*_engine_stopping=*/nullptr,
    /*_engine_started=*/nullptr,
    /*_stop_waiting_tasks=*/nullptr,
    /*_set_max_tasks=*/nullptr,
};

}  // namespace

const WZ_MODULE *stroval_module(void) {
  return &k_module;
}

int32_t init_stroval_module(void) {
  // A second start is refused; uninit_stroval_module has to run in between.
  if (g_sv_mgr.started) return SV_ERR_STATE;
  g_sv_mgr.refs.clear();
  sv_load_ref_from_file();
  // The module must start without a session. The cleanup puts the state back to 0, so a later
  // attempt can succeed.
  if (g_sv_mgr.state != 0) {
    uninit_stroval_module();
    return SV_ERR_STATE;
  }
  // The handlers are in place before started is set, since that flag is what lets sv_post_action
  // and the transfers through.
  g_sv_mgr.actions._answer = sv_action_finished;
  g_sv_mgr.actions._tick = sv_handle_action_list;
  g_post_jobs._answer = on_post_answer;
  g_sv_mgr.started = true;
  return QV_SUCCESS;
}

int32_t uninit_stroval_module(void) {
  // The order matters: first the actions, then the upload tasks, which cancel and free their post
  // jobs, and then the emptied job list.
  sv_clean();
  while (!g_mgr.empty()) sv_destroy_upload_task(g_mgr.begin()->first);
  // No function to free the jobs is given, because destroying their tasks has already done so.
  wz_action_list_clear(&g_post_jobs, nullptr);
  // Must come before the map is cleared.
  sv_save_ref_to_file();
  g_sv_mgr.refs.clear();
  g_sv_mgr.state = 0;
  g_sv_mgr.user_id = 0;
  g_sv_mgr.session_id.clear();
  g_sv_mgr.jump_key.clear();
  g_sv_mgr.started = false;
  return QV_SUCCESS;
}

// To be called before the login: the user id names the tree file, and the key is copied into each
// action when it is created, so a change here does not reach actions already made.
void sv_set_session(uint64_t user_id, const char *jump_key) {
  g_sv_mgr.user_id = user_id;
  g_sv_mgr.jump_key = jump_key != nullptr ? jump_key : "";
}

// Owns the action from the call on, so it is deleted here on failure as well, also when the module
// is not started. The caller gives it up in either case.
int32_t sv_post_action(SV_ACTION *a, const std::string &document) {
  if (a == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (!g_sv_mgr.started) {
    delete a;
    return -1;
  }
  if (a->_cookie.empty()) a->_cookie = sv_get_aes_key();
  a->_body = document;
  int32_t ret = QV_SUCCESS;
  // Encoded first and encrypted second, over the encoded bytes; the receiver has to undo the steps
  // in the reverse order. A failure in the first step skips the second.
  if (a->_zip == 1) ret = sv_encode_buffer(&a->_body);
  if (ret == QV_SUCCESS && a->_cookie_flag == 1) ret = sv_encrypt_buffer(a->_cookie, &a->_body);
  // Set before sending, so that the state is already 1 when the answer's handler raises it to 2.
  if (a->_kind == SV_KIND_LOGIN && ret == QV_SUCCESS) g_sv_mgr.state = 1;
  int32_t sent = send(a, ret);
  // Tests the state and not the action's kind, because send has deleted the action when it failed.
  if (sent != QV_SUCCESS && g_sv_mgr.state == 1) g_sv_mgr.state = 0;
  return sent;
}

int32_t sv_query(const char *remote_path, const char *local_path, const char *transaction_id,
                 void *user_data, sv_path_callback callback) {
  if (remote_path == nullptr || strlen(remote_path) >= SV_PATH_SIZE) return SV_ERR_PATH_TOO_LONG;
  uint32_t id = 0;
  // A file that is not in the tree cannot be queried, as the answer is to be recorded in its node.
  QV_CHECK_VALUE(sv_get_tree_node_id(remote_path, 0, &id));
  SV_ACTION *a = new_action(SV_KIND_QUERY);
  if (a == nullptr) return -1;
  a->_node_id = id;
  // The texts are copied into the action, so sv_query_resp and sv_stop_upload_file can pass those
  // of an action they are about to delete.
  a->_remote_path = remote_path;
  a->_local_path = local_path != nullptr ? local_path : "";
  a->_transaction_id = transaction_id != nullptr ? transaction_id : "";
  a->_user_data = user_data;
  a->_callback = reinterpret_cast<void *>(callback);
  return send(a, sv_build_req_query(facts(), a));
}

// Takes no callback: the return value tells whether the request was sent, and sv_stat_resp just
// parses the answer.
int32_t sv_stat(const char *remote_path, int32_t folder) {
  if (!g_sv_mgr.started) return -1;
  if (remote_path == nullptr || remote_path[0] == '\0') return SV_ERR_BAD_PATH;
  if (strlen(remote_path) >= SV_PATH_SIZE) return SV_ERR_PATH_TOO_LONG;
  SV_ACTION *a = new_action(SV_KIND_STAT);
  if (a == nullptr) return -1;
  a->_remote_path = remote_path;
  a->_folder = folder != 0 ? 1 : 0;
  return send(a, sv_build_req_stat(facts(), a));
}

int32_t sv_playvod(const char *remote_path, void *user_data, sv_play_callback callback) {
  if (!g_sv_mgr.started) return -1;
  if (remote_path == nullptr || remote_path[0] == '\0') return SV_ERR_BAD_PATH;
  if (strlen(remote_path) >= SV_PATH_SIZE) return SV_ERR_PATH_TOO_LONG;
  SV_ACTION *a = new_action(SV_KIND_PLAY);
  if (a == nullptr) return -1;
  a->_remote_path = remote_path;
  a->_user_data = user_data;
  a->_callback = reinterpret_cast<void *>(callback);
  return send(a, sv_build_req_playvod(facts(), a));
}

int32_t sv_get_file_thumbnail(const char *remote_path, const char *picture_path, void *user_data,
                              sv_path_callback callback) {
  if (!g_sv_mgr.started) return -1;
  if (remote_path == nullptr || strlen(remote_path) >= SV_PATH_SIZE) return SV_ERR_PATH_TOO_LONG;
  if (picture_path == nullptr || picture_path[0] == '\0' || strlen(picture_path) >= SV_PATH_SIZE)
    return QV_ERR_INVALID_ARGUMENT;
  uint32_t id = 0;
  QV_CHECK_VALUE(sv_get_tree_node_id(remote_path, 0, &id));
  node_data d;
  QV_CHECK_VALUE(read_node(id, &d));
  if (d.u32(N_FOLDER) == 1) return SV_ERR_IS_FOLDER;
  // Filled in by a listing or by a recorded upload; without it there is no picture to fetch.
  std::string url = d.text(N_THUMB_URL, 256);
  if (url.empty()) return SV_ERR_BAD_VALUE;
  SV_ACTION *a = new_action(SV_KIND_THUMBNAIL);
  if (a == nullptr) return -1;
  // A plain GET of the picture: no body to cipher, and the session's key stays with the service.
  a->_zip = 0;
  a->_cookie_flag = 0;
  a->_node_id = id;
  a->_remote_path = remote_path;
  a->_local_path = picture_path;
  // The answer is written straight to the picture's path, which is why the handler removes that
  // file after a failure.
  a->_answer_path = picture_path;
  a->_user_data = user_data;
  a->_callback = reinterpret_cast<void *>(callback);
  WZ_ACTION_REQUEST r;
  r._url = url;
  r._timeout_s = 10;
  // Goes to the list directly and not through send, which would post to the service's address. The
  // action must then be deleted here when the call fails.
  int32_t ret = wz_action_get(&g_sv_mgr.actions, a, r);
  if (ret != QV_SUCCESS) delete a;
  return ret;
}

int32_t sv_download(const char *remote_path, const char *url, const char *folder, const char *name,
                    void *user_data, sv_path_callback callback) {
  if (!g_sv_mgr.started) return -1;
  if (remote_path == nullptr || strlen(remote_path) >= SV_PATH_SIZE) return SV_ERR_PATH_TOO_LONG;
  // A name with a slash is refused, because the local path is made of the folder, a slash and this
  // name.
  if (url == nullptr || folder == nullptr || name == nullptr || name[0] == '\0' ||
      strchr(name, '/') != nullptr)
    return QV_ERR_INVALID_ARGUMENT;
  uint32_t id = 0;
  QV_CHECK_VALUE(sv_get_tree_node_id(remote_path, 0, &id));
  SV_ACTION *a = new_action(SV_KIND_DOWNLOAD);
  if (a == nullptr) return -1;
  a->_node_id = id;
  a->_remote_path = remote_path;
  a->_local_path = std::string(folder) + "/" + name;
  a->_user_data = user_data;
  a->_callback = reinterpret_cast<void *>(callback);
  uint32_t task = 0;
  int32_t ret =
      ivz_create_new_task_by_url(url, uint32_t(strlen(url)), "", 0, "", 0, folder,
                                 uint32_t(strlen(folder)), name, uint32_t(strlen(name)), &task);
  if (ret == QV_SUCCESS) ret = ivz_start_task(task);
  if (ret == QV_SUCCESS) {
    // Set before the action is listed, since the tick finds the engine's task by this id.
    a->_action_id = task;
    ret = wz_action_add(&g_sv_mgr.actions, a);
  }
  if (ret != QV_SUCCESS) {
    // Undoes the task when it could not be started or the action could not be listed, as nothing
    // would follow its progress.
    if (task != 0) ivz_delete_task(task);
    delete a;
  }
  return ret;
}

int32_t sv_upload(const char *remote_path, const char *local_path, const char *transaction_id,
                  const char *url, void *user_data, sv_path_callback callback) {
  if (!g_sv_mgr.started) return -1;
  if (remote_path == nullptr || strlen(remote_path) >= SV_PATH_SIZE) return SV_ERR_PATH_TOO_LONG;
  if (local_path == nullptr || transaction_id == nullptr || url == nullptr)
    return QV_ERR_INVALID_ARGUMENT;
  // Checked before any piece is sent, because the finished upload needs this address for its
  // closing query.
  if (service_url().empty()) return -1;
  SV_ACTION *a = new_action(SV_KIND_UPLOAD);
  if (a == nullptr) return -1;
  a->_remote_path = remote_path;
  a->_local_path = local_path;
  a->_transaction_id = transaction_id;
  a->_upload_url = url;
  a->_user_data = user_data;
  a->_callback = reinterpret_cast<void *>(callback);
  uint32_t id = 0;
  // The pieces are posted at once, before the action is on the list; if listing it fails, the task
  // is destroyed again and its posts with it.
  int32_t ret = create_upload_task(local_path, url, &id);
  if (ret == QV_SUCCESS) {
    a->_action_id = id;
    ret = wz_action_add(&g_sv_mgr.actions, a);
    if (ret != QV_SUCCESS) sv_destroy_upload_task(id);
  }
  if (ret != QV_SUCCESS) delete a;
  return ret;
}

// A copy of the task's numbers at this moment, with the count of unanswered posts. A task is gone
// once sv_stop_upload_file has ended it, and its id then gives an error.
int32_t sv_get_upload_task_info(uint32_t id, vzm_stroval_upload_info *info) {
  auto it = g_mgr.find(id);
  if (it == g_mgr.end()) return SV_ERR_NO_UPLOAD_TASK;
  const sv_upload_task &t = it->second;
  *info = {t._id, t._state, t._size, t._uploaded, t._speed, uint32_t(t._jobs.size()), t._result};
  return QV_SUCCESS;
}

int32_t sv_account(void *user_data, sv_account_callback callback, int32_t open_tree) {
  SV_ACTION *a = new_action(SV_KIND_ACCOUNT);
  if (a == nullptr) return -1;
  a->_user_data = user_data;
  a->_callback = reinterpret_cast<void *>(callback);
  // The login passes 1, which has the answer open the user's tree and end the session if that
  // fails.
  a->_open_tree = open_tree;
  return send(a, sv_build_req_account(facts(), a));
}

int32_t sv_logout(void) {
  // A login still waiting for its answer can be ended too, not just an accepted one.
  if (g_sv_mgr.state != 1 && g_sv_mgr.state != 2) return SV_ERR_STATE;
  // Before the logout action is made, or it would be dropped with the others.
  sv_clean();
  SV_ACTION *a = new_action(SV_KIND_LOGOUT);
  if (a == nullptr) return -1;
  QV_CHECK_VALUE(send(a, sv_build_req_logout(facts(), a)));
  // Just once the request is on its way; sv_logout_resp then brings the state to 0.
  g_sv_mgr.state = 3;
  return QV_SUCCESS;
}

// Walks down from the root one name at a time. The leading slash is optional, so "/a/b.txt" and
// "a/b.txt" give the same node.
int32_t sv_get_tree_node_id(const char *path, int32_t folder, uint32_t *id) {
  if (path == nullptr || path[0] == '\0') return SV_ERR_BAD_PATH;
  if (g_sv_mgr.tree_id == 0) return SV_ERR_NO_NODE;
  uint32_t node = root_id();
  if (strcmp(path, "/") == 0) {
    *id = node;
    return QV_SUCCESS;
  }
  std::string p = path[0] == '/' ? path + 1 : path;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    bool last = slash == std::string::npos;
    std::string name = p.substr(start, last ? std::string::npos : slash - start);
    // The folder flag applies to the last name alone; the names before it are matched whatever
    // their kind.
    node = child_named(node, name, last ? folder : -1);
    if (node == 0) return SV_ERR_NO_NODE;
    if (last) break;
    start = slash + 1;
  }
  *id = node;
  return QV_SUCCESS;
}

// Kind 0 sorts by name, 1 by size and 2 by time. Fewer than two children return early, before the
// counts are looked at.
int32_t sv_sort_nodes(uint32_t parent, int32_t kind) {
  if (kind < 0 || kind > 2) return SV_ERR_BAD_VALUE;
  std::vector<uint32_t> ids = children(parent);
  if (ids.size() < 2) return QV_SUCCESS;
  struct item {
    uint32_t id;
    std::string name;
    uint64_t size;
    uint32_t time;
    bool folder;
  };
  std::vector<item> items;
  uint32_t folders = 0;
  for (uint32_t id : ids) {
    node_data d;
    read_node(id, &d);
    items.push_back({id, node_name(id), d.u64(N_SIZE), d.u32(N_MTIME), d.u32(N_FOLDER) == 1});
    folders += d.u32(N_FOLDER) == 1;
  }
  node_data pd;
  // Corrects the parent when its stored number of folders differs from the one just counted, and
  // sets the number of files along with it.
  if (read_node(parent, &pd) == QV_SUCCESS && pd.u32(N_DIRS) != folders) {
    pd.set32(N_DIRS, folders);
    pd.set32(N_FILES, uint32_t(ids.size()) - folders);
    write_node(parent, pd);
  }
  // Folders first, each part in ascending order; stable like the service's bubble sort.
  std::stable_sort(items.begin(), items.end(), [kind](const item &x, const item &y) {
    if (x.folder != y.folder) return x.folder;
    if (kind == 1) return x.size < y.size;
    if (kind == 2) return x.time < y.time;
    return x.name < y.name;
  });
  // After step i the first i + 1 places are final. With c, a, b to become a, b, c: a to the top
  // gives a, c, b; b to the top and down 1 gives a, b, c; c to the top and down 2 leaves a, b, c.
  for (size_t i = 0; i < items.size(); ++i) {
    // Move to the top, then down to its index.
    trm_move_up_impl(g_sv_mgr.tree_id, items[i].id, uint32_t(items.size()));
    if (i > 0) trm_move_down_impl(g_sv_mgr.tree_id, items[i].id, uint32_t(i));
  }
  return QV_SUCCESS;
}

int32_t sv_add_file_to_map(const uint8_t *gcid, const char *path) {
  gcid_key key;
  memcpy(key.data(), gcid, SV_CID_SIZE);
  // The first path recorded for a content stays, and nothing is written for a known one.
  if (g_sv_mgr.refs.count(key) != 0) return QV_SUCCESS;
  g_sv_mgr.refs[key] = path;
  return sv_save_ref_to_file();
}

// On a miss the caller's path is left as it was. The file itself is not looked for here; that
// happens when the references are loaded.
bool sv_get_file_from_map(const uint8_t *gcid, std::string *path) {
  gcid_key key;
  memcpy(key.data(), gcid, SV_CID_SIZE);
  auto it = g_sv_mgr.refs.find(key);
  if (it == g_sv_mgr.refs.end()) return false;
  *path = it->second;
  return true;
}

int32_t sv_save_ref_to_file(void) {
  // An empty map leaves the file on disk as it is instead of writing one without entries.
  if (g_sv_mgr.refs.empty()) return QV_SUCCESS;
  std::string text = "system_path=" + system_folder() + "\n";
  for (auto &e : g_sv_mgr.refs) text += sv_hex(e.first.data()) + ";" + e.second + "\n";
  // A whole new file renamed over the old one: a stop in the middle leaves one of the two.
  std::string path = ref_path(), temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // The data is forced to disk before the rename, so the final name does not come to stand for a
  // file whose content was not yet written.
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  // The close stands first in the condition so that it also runs after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return -1;
  }
  return QV_SUCCESS;
}

bool sv_parse_ref_line(const char *line, uint8_t *gcid, std::string *path) {
  size_t len = strcspn(line, "\r\n");
  // A line is 40 hex digits, a semicolon at index 40 and the path from 41. The least length of 43
  // asks for a path of at least two characters, such as "/a".
  if (len < 43 || line[40] != ';' || !sv_unhex(std::string(line, 40), gcid)) return false;
  path->assign(line + 41, len - 41);
  return true;
}

int32_t sv_load_ref_from_file(void) {
  // No file yet is the normal first start and not an error.
  FILE *f = fopen(ref_path().c_str(), "r");
  if (f == nullptr) return QV_SUCCESS;
  // A reference with a path of 1023 characters takes 40 + 1 + 1023 and the line end, 1065 in all,
  // and fits.
  char line[1088];
  bool any = false;
  while (fgets(line, sizeof(line), f) != nullptr) {
    any = true;
    if (strncmp(line, "system_path", 11) == 0) continue;
    // A line that is not a reference is skipped: ending the load there would drop every later
    // entry at the next save.
    uint8_t gcid[SV_CID_SIZE];
    std::string path;
    if (!sv_parse_ref_line(line, gcid, &path)) continue;
    struct stat st {};
    // A reference whose file no longer exists is dropped.
    if (stat(path.c_str(), &st) != 0) continue;
    gcid_key key;
    memcpy(key.data(), gcid, SV_CID_SIZE);
    // Does not replace an existing key, so of two lines for the same content the first one counts,
    // as in sv_add_file_to_map.
    g_sv_mgr.refs.emplace(key, path);
  }
  fclose(f);
  // Writes the file again without the lines dropped above.
  if (any) sv_save_ref_to_file();
  return QV_SUCCESS;
}

int32_t sv_state(void) {
  return g_sv_mgr.state;
}
std::string sv_session_id(void) {
  return g_sv_mgr.session_id;
}
uint32_t sv_tree_id(void) {
  return g_sv_mgr.tree_id;
}
// Counts requests and transfers alike, since they share one list; the single posts of an upload
// are on g_post_jobs and not included.
size_t sv_pending_actions(void) {
  return wz_action_count(&g_sv_mgr.actions);
}
size_t sv_map_size(void) {
  return g_sv_mgr.refs.size();
}
