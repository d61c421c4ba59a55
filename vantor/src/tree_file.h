// One tree file of the download manager, open while the object lives: the play history, the
// Last-Modified records, the movie-list fifo and the app-wide services keep their records as
// the root's children.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/qv_define.h"
#include "vzm/tree_manager/tree_interface.h"

// The tree calls' answer when the caller's buffer is too small (its length is still told).
#define TREE_FILE_ERR_TOO_SMALL 102411

class TreeFile {
 public:
  TreeFile() = default;
  TreeFile(const TreeFile &) = delete;
  TreeFile &operator=(const TreeFile &) = delete;
  ~TreeFile() {
    if (open_) vzm_close_tree(id_);
  }
  // Opens (create true: creating it when missing). 0, -1 when it does not exist and create is
  // false, or the tree call's error.
  int32_t open(const std::string &path, bool create = true) {
    if (!create && vzm_tree_exist(path.c_str()) == 0) return -1;
    int32_t ret = vzm_open_tree(path.c_str(), 1, &id_);
    open_ = ret == QV_SUCCESS;
    return ret;
  }
  // Opens (creating it when missing) and lists the root's children.
  int32_t open_list(const std::string &path, std::vector<uint32_t> *ids) {
    int32_t ret = open(path);
    return ret != QV_SUCCESS ? ret : children(ids);
  }
  // The root's children in file order.
  int32_t children(std::vector<uint32_t> *ids) {
    uint32_t count = 0;
    int32_t ret = vzm_get_node_children(id_, id_, nullptr, &count);
    if (ret != QV_SUCCESS && ret != TREE_FILE_ERR_TOO_SMALL) return ret;
    ids->assign(count, 0);
    if (count == 0) return QV_SUCCESS;
    ret = vzm_get_node_children(id_, id_, ids->data(), &count);
    if (ret == QV_SUCCESS) ids->resize(count);
    return ret;
  }
  // 0 with the node's data when it is exactly size bytes; -1 for another size.
  int32_t read(uint32_t node, char *buffer, uint32_t size) {
    uint32_t length = 0;
    int32_t ret = vzm_get_node_data(id_, node, nullptr, &length);
    if (ret != QV_SUCCESS && ret != TREE_FILE_ERR_TOO_SMALL) return ret;
    if (length != size) return -1;
    return vzm_get_node_data(id_, node, buffer, &length);
  }
  int32_t write(uint32_t node, const char *data, uint32_t size) {
    return vzm_set_node_data(id_, node, data, size);
  }
  int32_t append(const char *data, uint32_t size) {
    uint32_t node = 0;
    return vzm_create_node(id_, id_, nullptr, 0, data, size, &node);
  }
  int32_t remove(uint32_t node) { return vzm_delete_node(id_, node); }
  // A file of one record: replaces the first node's data, or appends it when there is none.
  int32_t write_first(const char *data, uint32_t size) {
    std::vector<uint32_t> ids;
    int32_t ret = children(&ids);
    if (ret != QV_SUCCESS) return ret;
    return ids.empty() ? append(data, size) : write(ids[0], data, size);
  }

 private:
  uint32_t id_ = 0;
  bool open_ = false;
};
