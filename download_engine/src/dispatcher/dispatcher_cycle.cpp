// The dispatcher's cycles: without a file size, with the origin alone, and with many resources
// (the normal cycle, and the streaming cycle's differences where `vod` is set).
#include <algorithm>

#include "dispatcher/dispatcher_internal.h"

int32_t ds_assign_whole_unknown_file(DISPATCHER *ds, PIPE_INFO *pipe);

static void reset_lists(DISPATCHER *ds, bool all) {
  range_list_clear(&ds->_assigned_ranges);
  range_list_clear(&ds->_crowded_ranges);
  if (all) {
    range_list_clear(&ds->_head_dup_ranges);
    range_list_clear(&ds->_head_ranges);
  }
  ds_set_head(ds, DS_NO_UNIT, DS_NO_UNIT);
}

static void needed_ranges(DISPATCHER *ds, RANGE_LIST *out) {
  DATA_MANAGER *dm = ds->_dm_info._data_manager;
  ds->_dm_info._get_priority_range(dm, out);
  if (out->node_num == 0) ds->_dm_info._get_uncomplete_range(dm, out);
}

void ds_dispatch_at_no_filesize(DISPATCHER *ds) {
  reset_lists(ds, false);
  LIST *pipes = nullptr;
  cm_get_working_server_pipe_list(ds->_connect_manager, &pipes);
  if (pipes == nullptr || list_size(pipes) == 0)
    cm_get_connecting_server_pipe_list(ds->_connect_manager, &pipes);
  if (pipes == nullptr || list_size(pipes) == 0) return;
  for (LIST_NODE *n = LIST_BEGIN(*pipes); n != LIST_END(*pipes); n = LIST_NEXT(n)) {
    if (dp_get_uncomplete_ranges_list_size(static_cast<PIPE_INFO *>(LIST_VALUE(n))) != 0) return;
  }
  for (LIST_NODE *n = LIST_BEGIN(*pipes); n != LIST_END(*pipes); n = LIST_NEXT(n)) {
    auto *pipe = static_cast<PIPE_INFO *>(LIST_VALUE(n));
    if (pipe->_state == PIPE_STATE_FAILED) continue;
    ds_assign_whole_unknown_file(ds, pipe);
    return;
  }
}

static RANGE file_range(DISPATCHER *ds) {
  return RANGE{0, ds_file_units(ds)};
}

static uint32_t block_of(uint64_t total, uint64_t n) {
  uint64_t block = n != 0 ? total / n : total;
  uint64_t min = ds_setting_min_block();
  if (block < min) block = min;
  return block > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(block);
}

static void add_needed_ends(DS_MAP *map, const RANGE_LIST *needed) {
  for (RANGE_LIST_NODE *n = needed->head; n != nullptr; n = n->next) {
    uint64_t end = range_end(n->range);
    if (end <= 0xFFFFFFFFull)
      download_map_update_item(map, static_cast<uint32_t>(end), 0, 1, nullptr, 1);
  }
}

// Takes the ranges of pipes connecting again to fetch them out of the needed ranges. When the
// first needed unit is among them it has been handed out: the head is recorded (set_head), so that
// a pipe finishing meanwhile is not given the head range as well. A streaming cycle keeps its own
// head.
static void hold_out(DISPATCHER *ds, DS_CLASSES *c, RANGE_LIST *needed, bool set_head) {
  if (c->held.node_num == 0 || needed->node_num == 0) return;
  RANGE first{needed->head->range.index, 1};
  if (set_head && range_list_is_include(&c->held, &first) && ds->_head_unit == DS_NO_UNIT)
    ds_set_head(ds, first.index, ds_now());
  range_list_delete_range_list(needed, &c->held);
}

void ds_dispatch_at_origin_res(DISPATCHER *ds) {
  reset_lists(ds, false);
  DS_LIST needed;
  needed_ranges(ds, &needed.list);
  if (needed.list.node_num == 0) return;
  DS_MAP map;
  DS_CLASSES c;
  LIST *working = nullptr, *connecting = nullptr;
  cm_get_working_server_pipe_list(ds->_connect_manager, &working);
  cm_get_connecting_server_pipe_list(ds->_connect_manager, &connecting);
  for (LIST *l : {working, connecting})
    if (l != nullptr) ds_build_pipe_list_map(ds, &map, l, &needed.list, &c, false, true, 0);
  hold_out(ds, &c, &needed.list, true);
  if (needed.list.node_num == 0) return;
  add_needed_ends(&map, &needed.list);
  uint64_t n = c.busy_a.size() + c.busy_b.size() + c.free_a.size() + c.free_b.size();
  if (n == 0 && c.free_n.empty()) return;
  if (c.busy_n.empty() && !c.free_n.empty()) {
    if (ds_assigned_range_to_pipe(ds, c.free_n.front(), file_range(ds)) == 1) return;
  }
  if (n == 0) return;
  uint32_t block = block_of(range_list_get_total_num(&needed.list), n);
  uint64_t file_end = ds_file_units(ds);
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->second._closed) continue;
    uint64_t k = it->first;
    auto next = std::next(it);
    uint64_t e = next != map.end() ? next->first : file_end;
    for (PIPE_INFO *p : it->second._ending_pipes) {
      bool done = false;
      while (k + block < e) {
        if (ds_continue_pipe(ds, p, k + block) != 1) break;
        k += block;
        done = true;
        break;
      }
      if (done) continue;
      if (k < e && ds_continue_pipe(ds, p, e) == 1) k = e;
    }
    while (k < e && (!c.free_a.empty() || !c.free_b.empty())) {
      DS_PIPES &list = !c.free_a.empty() ? c.free_a : c.free_b;
      PIPE_INFO *p = list.front();
      list.erase(list.begin());
      uint64_t len = std::min<uint64_t>(block, e - k);
      if (ds_assigned_range_to_pipe(
              ds, p, RANGE{static_cast<uint32_t>(k), static_cast<uint32_t>(len)}) == 1)
        k += len;
    }
  }
  for (RANGE_LIST_NODE *r = c.downloading.head; r != nullptr; r = r->next) {
    if (c.free_a.empty() && c.free_b.empty()) break;
    DS_PIPES &list = !c.free_a.empty() ? c.free_a : c.free_b;
    PIPE_INFO *p = list.front();
    list.erase(list.begin());
    ds_assigned_range_to_pipe(ds, p, r->range);
  }
}

// The largest node of the list, given as its second half ({start + count - count/2, count/2}),
// or whole when it is one unit.
static RANGE second_half(const RANGE &node) {
  if (node.num <= 1) return node;
  uint32_t half = node.num / 2;
  return RANGE{node.index + node.num - half, half};
}

static bool no_free_pipe(const DS_CLASSES &c) {
  return c.free_a.empty() && c.free_b.empty() && c.free_peer.empty();
}

// How far a pipe continuing from k goes: len, or, when the range it already fetches reaches
// further (not past e), to that range's end. With no free pipe to take what lies behind a
// shorter stretch, cutting the pipe's running request there only throws away what the server
// has sent past the cut.
static uint64_t keep_own(PIPE_INFO *p, uint64_t k, uint64_t len, uint64_t e) {
  RANGE own{0, 0};
  dp_get_uncomplete_ranges_head_range(p, &own);
  uint64_t own_end = std::min<uint64_t>(range_end(own), e);
  if (own.num == 0 || own.index > k || own_end <= k + len) return len;
  return own_end - k;
}

// The first unit from `from` on where a busy pipe's range starts; `end` when none does.
static uint64_t busy_start_after(const DS_MAP &map, DS_MAP::const_iterator from, uint64_t end) {
  for (; from != map.end(); ++from)
    if (from->second._busy_start) return from->first;
  return end;
}

// Cuts the range into blocks handed to free pipes; stops when none is left. In a streaming cycle
// each block is held to the pipe's rate. Returns false when the pipes ran out; *unplaced gets the
// size of the block that found no pipe.
static bool hand_blocks(DISPATCHER *ds, DS_CLASSES *c, RANGE r, uint32_t block, bool vod,
                        RANGE_LIST *cycle, uint32_t *unplaced, uint32_t skip, bool end_game,
                        uint32_t head) {
  uint64_t k = r.index;
  uint64_t end = range_end(r);
  if (skip != 0 && r.num > skip) k += skip;
  while (k < end) {
    PIPE_INFO *p = ds_get_data_pipe(c);
    uint64_t len = std::min<uint64_t>(block, end - k);
    if (p == nullptr) {
      if (unplaced != nullptr) *unplaced = static_cast<uint32_t>(len);
      return false;
    }
    if (vod) {
      uint64_t rate = std::max<uint32_t>(ds_vod_rate(p), 1);
      len = std::min(len, rate);
    }
    RANGE give{static_cast<uint32_t>(k), static_cast<uint32_t>(len)};
    if (ds_assigned_range_to_pipe(ds, p, give) == 1) {
      if (cycle != nullptr) range_list_add_range(cycle, &give, nullptr, nullptr);
      RANGE first{give.index, 1};
      range_list_add_range(vod && !end_game ? &ds->_head_ranges : &ds->_assigned_ranges, &first,
                           nullptr, nullptr);
      if (give.index == head && ds->_head_unit == DS_NO_UNIT) ds_set_head(ds, give.index, ds_now());
      if (end_game && !vod) ds_trim_split_owner(ds, p, give);
    }
    k += len;
  }
  return true;
}

void ds_dispatch_at_muti_res(DISPATCHER *ds, bool vod) {
  uint32_t now = vod ? ds_now() : 0;
  if (now == 0 && vod) now = 1;
  RANGE whole = file_range(ds);
  if (!vod) {
    reset_lists(ds, true);
  }
  DS_LIST needed, priority;
  DATA_MANAGER *dm = ds->_dm_info._data_manager;
  ds->_dm_info._get_priority_range(dm, &priority.list);
  if (priority.list.node_num != 0) {
    range_list_cp_range_list(&priority.list, &needed.list);
  } else {
    ds->_dm_info._get_uncomplete_range(dm, &needed.list);
  }
  // What a pipe could fetch counts only where it is needed (units past the file never are).
  RANGE_LIST file;
  range_list_init(&file);
  range_list_add_range(&file, &whole, nullptr, nullptr);
  range_list_adjust(&needed.list, &file);
  range_list_clear(&file);

  DS_MAP map;
  DS_CLASSES c;
  LIST managers;
  list_init(&managers);
  cm_get_connect_manager_list(ds->_connect_manager, &managers);
  for (LIST_NODE *m = LIST_BEGIN(managers); m != LIST_END(managers); m = LIST_NEXT(m)) {
    auto *cm = static_cast<CONNECT_MANAGER *>(LIST_VALUE(m));
    LIST *l = nullptr;
    bool cdn_sent = false;
    if (vod && priority.list.node_num != 0) {
      LIST *cdn = nullptr;
      cm_get_cdn_pipe_list(cm, &cdn);
      if (cdn != nullptr && list_size(cdn) == 1) {
        auto *pipe = static_cast<PIPE_INFO *>(LIST_VALUE(LIST_BEGIN(*cdn)));
        RANGE head{needed.list.head->range.index, 1};
        if (ds_is_pipe_should_change_range(pipe, head) == 1) {
          pipe->_reset_range_flag = 1;
          ds_assigned_range_to_pipe(ds, pipe, head);
        }
        cdn_sent = true;
      }
    }
    cm_get_working_server_pipe_list(cm, &l);
    if (l) ds_build_pipe_list_map(ds, &map, l, &needed.list, &c, false, false, now);
    cm_get_connecting_server_pipe_list(cm, &l);
    if (l) ds_build_pipe_list_map(ds, &map, l, &needed.list, &c, false, false, now);
    cm_get_working_peer_pipe_list(cm, &l);
    if (l) ds_build_pipe_list_map(ds, &map, l, &needed.list, &c, true, false, now);
    cm_get_connecting_peer_pipe_list(cm, &l);
    if (l) ds_build_pipe_list_map(ds, &map, l, &needed.list, &c, true, false, now);
    if (!cdn_sent) {
      cm_get_cdn_pipe_list(cm, &l);
      if (l) ds_build_pipe_list_map(ds, &map, l, &needed.list, &c, true, false, now);
    }
  }
  list_clear(&managers);
  hold_out(ds, &c, &needed.list, !vod);
  if (needed.list.node_num == 0) return;

  // Pipes that move nothing go to the back before anything is handed out, corrections included.
  for (DS_PIPES *list : {&c.free_a, &c.free_b, &c.free_peer})
    std::stable_partition(list->begin(), list->end(), [](PIPE_INFO *p) { return p->_speed != 0; });
  ds_do_corrections(ds, &map, &c, &needed.list);
  if (needed.list.node_num == 0) return;
  uint32_t head = needed.list.head->range.index;
  if (vod && ds->_head_unit != head) ds_set_head(ds, DS_NO_UNIT, DS_NO_UNIT);

  DS_LIST cycle;
  // Partial pipes (peers holding part of the file).
  for (PIPE_INFO *p : c.partial) {
    DS_LIST overlap;
    get_range_list_overlap_list(&p->_can_download_ranges, &needed.list, &overlap.list);
    if (vod) {
      uint32_t rate = std::max<uint32_t>(ds_vod_rate(p), 1);
      DS_LIST rest;
      range_list_cp_range_list(&overlap.list, &rest.list);
      range_list_delete_range_list(&rest.list, &cycle.list);
      RANGE give{0, 0};
      if (rest.list.node_num != 0) {
        RANGE f = rest.list.head->range;
        give = RANGE{f.index, std::min(f.num, rate)};
      } else {
        range_list_delete_range_list(&overlap.list, &ds->_head_ranges);
        if (overlap.list.node_num == 0) {
          if (p->_speed == 0 || p->_speed > 2047) {
            DS_LIST o2;
            get_range_list_overlap_list(&p->_can_download_ranges, &needed.list, &o2.list);
            if (o2.list.node_num != 0) give = RANGE{o2.list.head->range.index, 1};
          }
        } else {
          RANGE f = overlap.list.head->range;
          uint32_t half = f.num / 2;
          uint32_t len = std::max<uint32_t>(std::min(half, rate), 1);
          uint64_t start = range_end(f) - std::max<uint32_t>(half, 1);
          give = RANGE{static_cast<uint32_t>(start), len};
        }
      }
      if (give.num != 0 && ds_assigned_range_to_pipe(ds, p, give) == 1) {
        range_list_add_range(&cycle.list, &give, nullptr, nullptr);
        RANGE first{give.index, 1};
        range_list_add_range(&ds->_head_ranges, &first, nullptr, nullptr);
        if (give.index == head) ds_set_head(ds, head, ds_now());
      }
      continue;
    }
    if (overlap.list.node_num == 0) continue;
    RANGE_LIST_NODE *largest = nullptr;
    range_list_get_max_node(&overlap.list, &largest);
    RANGE give = second_half(largest->range);
    if (ds_assigned_range_to_pipe(ds, p, give) == 1) {
      range_list_add_range(&cycle.list, &give, nullptr, nullptr);
      range_list_add_range(&ds->_assigned_ranges, &give, nullptr, nullptr);
      if (give.index == head) ds_set_head(ds, head, ds_now());
    }
  }

  uint64_t total = range_list_get_total_num(&needed.list);
  uint64_t n = c.busy_a.size() + c.busy_b.size() + c.free_a.size() + c.free_b.size() +
               c.busy_peer.size() + c.free_peer.size();
  if (n == 0 && c.free_n.empty()) return;
  if (c.busy_n.empty() && !c.free_n.empty() && n < 4) {
    PIPE_INFO *p = c.free_n.front();
    c.free_n.erase(c.free_n.begin());
    ds_assigned_range_to_pipe(ds, p, whole);
  }
  add_needed_ends(&map, &needed.list);
  uint32_t block = block_of(total, n);

  // Walk the map: closed stretches are busy or not needed; the others continue their ending
  // pipes.
  uint64_t file_end = whole.num;
  for (auto it = map.begin(); it != map.end(); ++it) {
    uint64_t k = it->first;
    DS_ITEM &item = it->second;
    if (item._closed) {
      if (item._busy_start) {
        RANGE one{it->first, 1};
        range_list_add_range(&ds->_assigned_ranges, &one, nullptr, nullptr);
        if (item._start_count > 2)
          range_list_add_range(&ds->_crowded_ranges, &one, nullptr, nullptr);
        if (it->first == head && ds->_head_unit == DS_NO_UNIT) ds_set_head(ds, head, ds_now());
      }
      for (PIPE_INFO *p : item._ending_pipes) {
        RANGE dl{0, 0};
        dp_get_download_range(p, &dl);
        dp_clear_uncomplete_ranges_list(p);
        if (dl.num != 0) dp_add_uncomplete_ranges(p, &dl);
      }
      continue;
    }
    auto next = std::next(it);
    uint64_t e = next != map.end() ? next->first : file_end;
    for (PIPE_INFO *p : item._ending_pipes) {
      RANGE dl{0, 0};
      dp_get_download_range(p, &dl);
      if (vod && ds->_head_unit != DS_NO_UNIT && dl.index == ds->_head_unit)
        ds->_head_time = p->_dispatch_time;
      RANGE &correct = p->_correct_range;
      if (correct.num != 0) {
        if (range_end(correct) <= range_end(dl)) {
          correct = RANGE{0, 0};
        } else if (ds_continue_pipe(ds, p, range_end(correct)) == 1) {
          k = std::max<uint64_t>(k, range_end(correct));
          continue;
        } else {
          correct = RANGE{0, 0};
        }
      }
      if (k >= e) continue;
      uint64_t len = k + block < e ? block : e - k;
      if (!vod && no_free_pipe(c)) len = keep_own(p, k, len, e);
      if (vod) {
        uint64_t rate = std::max<uint32_t>(ds_vod_rate(p), 1);
        len = std::min<uint64_t>(len, rate);
        if (dl.num >= len) continue;
        len -= dl.num;  // the pipe's own range counts toward its rate
        // A server pipe's download range is the one unit it fills now; the request it runs
        // from there is its range as well. One that already reaches as far is given nothing:
        // cut short, it would close its connection on what the server has sent past the cut,
        // and the stretch behind the cut, handed to another pipe, would be fetched twice. Only
        // what lies past the pipe's rate or where another pipe's range starts is cut off.
        RANGE own{0, 0};
        dp_get_uncomplete_ranges_head_range(p, &own);
        if (own.num != 0 && own.index == dl.index) {
          uint64_t cap = std::min<uint64_t>(busy_start_after(map, next, file_end), dl.index + rate);
          uint64_t own_end = std::min<uint64_t>(range_end(own), cap);
          if (own_end >= k + len) {
            if (own_end < range_end(own)) ds_continue_pipe(ds, p, own_end);
            RANGE held{static_cast<uint32_t>(k), static_cast<uint32_t>(own_end - k)};
            range_list_add_range(&cycle.list, &held, nullptr, nullptr);
            k = std::min<uint64_t>(own_end, e);
            continue;
          }
        }
      }
      if (ds_continue_pipe(ds, p, k + len) == 1) {
        RANGE got{static_cast<uint32_t>(k), static_cast<uint32_t>(len)};
        if (!(k + block < e) || dl.num < block || vod)
          range_list_add_range(&cycle.list, &got, nullptr, nullptr);
        k += len;
      }
    }
  }

  // The rest, in blocks, to free pipes.
  DS_LIST rest;
  range_list_cp_range_list(&needed.list, &rest.list);
  range_list_delete_range_list(&rest.list, &cycle.list);
  range_list_delete_range_list(&rest.list, &c.downloading);
  uint32_t unplaced = 0;
  bool pipes_left = true;
  if (vod) {
    size_t free_count = c.free_a.size() + c.free_b.size() + c.free_peer.size();
    block = free_count != 0 ? block_of(range_list_get_total_num(&rest.list), free_count)
                            : ds_setting_min_block();
  }
  for (RANGE_LIST_NODE *r = rest.list.head; r != nullptr && pipes_left; r = r->next)
    pipes_left = hand_blocks(ds, &c, r->range, block, vod, &cycle.list, &unplaced, 0, false, head);
  if (vod) range_list_add_range_list(&ds->_assigned_ranges, &cycle.list);

  // End game: free pipes left fetch the far parts of what is being fetched, at most two passes.
  for (int pass = 0; pass < 2; ++pass) {
    if (c.free_a.empty() && c.free_b.empty() && c.free_peer.empty()) break;
    DS_LIST work;
    range_list_cp_range_list(&cycle.list, &work.list);
    range_list_add_range_list(&work.list, &c.downloading);
    bool on_head = false;
    if (vod) {
      range_list_delete_range_list(&work.list, &ds->_crowded_ranges);
      range_list_delete_range_list(&work.list, &ds->_head_ranges);
      if (work.list.node_num == 0) {
        range_list_cp_range_list(&ds->_head_ranges, &work.list);
        on_head = true;
      }
      range_list_delete_range_list(&work.list, &ds->_crowded_ranges);
    } else {
      range_list_delete_range_list(&work.list, &ds->_assigned_ranges);
      if (work.list.node_num == 0) {
        range_list_cp_range_list(&ds->_assigned_ranges, &work.list);
        range_list_delete_range_list(&work.list, &ds->_crowded_ranges);
      }
    }
    if (work.list.node_num == 0) break;
    if (on_head) {
      // Slow pipes are not given the head again.
      for (DS_PIPES *list : {&c.free_a, &c.free_b, &c.free_peer})
        list->erase(std::remove_if(list->begin(), list->end(),
                                   [](PIPE_INFO *p) { return p->_speed <= 2047; }),
                    list->end());
    }
    ++ds->_last_end_game_passes;
    uint64_t free_count = c.free_a.size() + c.free_b.size() + c.free_peer.size();
    uint32_t block2 = block_of(range_list_get_total_num(&work.list),
                               range_list_get_total_num(&ds->_assigned_ranges) + free_count);
    bool more = true;
    for (RANGE_LIST_NODE *r = work.list.head; r != nullptr && more; r = r->next)
      more = hand_blocks(ds, &c, r->range, block2, vod, nullptr, nullptr, block2, true, head);
    if (!more) break;
  }

  if (c.free_a.empty() && c.free_b.empty() && c.free_peer.empty() && unplaced != 0 &&
      2ull * unplaced > total && !c.free_n.empty()) {
    ds_assigned_range_to_pipe(ds, c.free_n.front(), whole);
  }
}
