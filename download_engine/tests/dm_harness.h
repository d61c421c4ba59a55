// Plays the P2SP task and the dispatcher for one data manager on the frame thread: binds kit
// pipes to the data manager through the common pipe function table, hands each idle pipe the
// next missing block-aligned range it can serve (priority ranges first, never a range whose error
// block already names the pipe's resource), closes pipes whose resource was given up or that may
// no longer be used in origin-only mode, and records what the data manager tells its task.
#pragma once

#include <string>
#include <vector>

#include "connect_manager/pipe_interface.h"
#include "connect_manager/pipe_kind_ops.h"
#include "data_manager/data_manager.h"
#include "data_side_fixture.h"
#include "hub_ids.h"
#include "pipe_kit.h"

namespace dmtest {

struct Harness {
  DATA_MANAGER dm;
  PIPE_INTERFACE iface;
  pipekit::Kit *kit = nullptr;
  std::vector<pipekit::KitPipe *> pipes;
  std::string suggestion;  // what the task would suggest as a file name ("" for none)
  int created = -1;
  int closed = 0;
  int origin_mode = 0;

  static Harness *&current() {
    static Harness *h = nullptr;
    return h;
  }

  void init(pipekit::Kit *k) {
    kit = k;
    current() = this;
    DM_TASK_OPS ops{};
    ops._notify_file_creating_result = [](void *, int32_t c) { current()->created = c; };
    ops._notify_file_closing_result = [](void *, int32_t) { current()->closed = 1; };
    ops._set_origin_download_mode = [](void *, int32_t m) { current()->origin_mode = m; };
    ops._get_excellent_filename = [](void *, char *buffer, uint32_t size) -> int32_t {
      const std::string &s = current()->suggestion;
      if (s.empty() || s.size() >= size) return 0;
      memcpy(buffer, s.c_str(), s.size() + 1);
      return 1;
    };
    ops._dispatch_at_pipe = [](void *, PIPE_INFO *pipe, int32_t) {
      current()->dispatch_one(reinterpret_cast<pipekit::KitPipe *>(pipe));
    };
    dm_register_task_ops(&ops);
    build_globla_pipe_function_table();
    if (kit != nullptr) pipekit::Kit::register_ops();
    ASSERT_EQ(dm_init_data_manager(&dm, this), 0);
    pi_init_pipe_interface(&iface, PIPE_OWNER_DATA_MANAGER, PIPE_FILE_INDEX_SINGLE, &dm,
                           pft_get_common_pipe_function_table());
  }

  pipekit::KitPipe *add(pipekit::KitResource *res) {
    pipekit::KitPipe *p = kit->open_pipe(res, &dm, &iface);
    if (p != nullptr) pipes.push_back(p);
    return p;
  }

  bool blamed(pipekit::KitPipe *p, const RANGE &r) {
    LIST *blocks = &dm._correct_manager._error_blocks;
    for (LIST_NODE *n = LIST_BEGIN(*blocks); n != LIST_END(*blocks); n = LIST_NEXT(n)) {
      auto *b = static_cast<ERROR_BLOCK *>(LIST_VALUE(n));
      if (relevant_range(&b->_range, &r).num == 0) continue;
      for (LIST_NODE *x = LIST_BEGIN(b->_resources); x != LIST_END(b->_resources);
           x = LIST_NEXT(x)) {
        if (LIST_VALUE(x) == &p->res->head) return true;
      }
    }
    return false;
  }

  bool usable(pipekit::KitPipe *p) {
    if (p->closed) return false;
    if (p->head._state == PIPE_STATE_FAILED ||
        get_resource_state(&p->res->head) == RESOURCE_STATE_ABANDONED ||
        (dm_only_use_origin(&dm) && !dm_is_origin_resource(&dm, &p->res->head))) {
      cm_pipe_close(&p->head);
      return false;
    }
    return true;
  }

  bool someone_else_serves(pipekit::KitPipe *p, const RANGE &r) {
    for (pipekit::KitPipe *o : pipes) {
      if (o != p && !o->closed && o->head._state != PIPE_STATE_FAILED &&
          range_list_is_include(&o->head._can_download_ranges, &r) && !blamed(o, r)) {
        return true;
      }
    }
    return false;
  }

  void dispatch_one(pipekit::KitPipe *p) {
    if (!usable(p) || dp_get_uncomplete_ranges_list_size(&p->head) != 0) return;
    RANGE_LIST wanted;
    range_list_init(&wanted);
    dm_get_priority_range(&dm, &wanted);
    if (wanted.node_num == 0) dm_get_uncomplete_range(&dm, &wanted);
    range_list_adjust(&wanted, &p->head._can_download_ranges);
    RANGE_LIST free_part;
    range_list_init(&free_part);
    range_list_cp_range_list(&wanted, &free_part);
    for (pipekit::KitPipe *o : pipes) {
      if (o != p && !o->closed)
        range_list_delete_range_list(&free_part, &o->head._uncomplete_ranges);
    }
    RANGE_LIST *from = free_part.node_num != 0 ? &free_part : &wanted;
    uint32_t per_block = dm._file._units_per_block ? dm._file._units_per_block : 16;
    for (RANGE_LIST_NODE *n = from->head; n != nullptr; n = n->next) {
      // One block at a time, cut at the block's end.
      uint32_t end = (n->range.index / per_block + 1) * per_block;
      uint32_t stop = n->range.index + n->range.num;
      RANGE r{n->range.index, (end < stop ? end : stop) - n->range.index};
      if (blamed(p, r) && someone_else_serves(p, r)) continue;
      pi_pipe_change_range(&p->head, &r, 0);
      break;
    }
    range_list_clear(&free_part);
    range_list_clear(&wanted);
  }

  void dispatch() {
    for (pipekit::KitPipe *p : pipes) dispatch_one(p);
  }

  void stop() {
    for (pipekit::KitPipe *p : pipes) {
      if (!p->closed) cm_pipe_close(&p->head);
    }
  }
};

using fileids::bcids_of;
using fileids::block_size_for;
using fileids::cid_of;
using fileids::sha1;

}  // namespace dmtest
