// The connect manager's cycle: run at the start of every dispatcher pass and after a hub answer
// added sources. It moves connected pipes to the working lists, turns failed pipes into retries
// or discards, scores the working pipes, forgets destroyed sources when the task has been slow
// for a while, drops slow pipes, and makes new pipes within the per-task limits, servers and
// peers taking turns.
#include <algorithm>

#include "connect_manager/connect_manager.h"
#include "connect_manager/connect_manager_setting.h"
#include "connect_manager/connect_manager_source_map.h"
#include "connect_manager/global_connect_manager.h"
#include "connect_manager/pipe_kind_ops.h"

namespace {

// List calls report through here: 0x0FFFFFFF is turned into -1, and every other code, 0 included,
// passes unchanged.
int32_t as_error(int32_t ret) {
  return ret == 0x0FFFFFFF ? -1 : ret;
}

// Milliseconds from `since` to `now`, negative differences counted as 0.
uint32_t elapsed(uint32_t now, uint32_t since) {
  // The signed view of the unsigned difference survives a wrap of the millisecond counter: since
  // 0xFFFFFFF0 and now 0x10 give 32. A gap of 2^31 ms or more (about 24.8 days) turns negative and
  // so reads as 0.
  int32_t d = static_cast<int32_t>(now - since);
  return d > 0 ? static_cast<uint32_t>(d) : 0;
}

// Retry parameters by the error code of the pipe that failed.
void calc_res_retry_para(CONNECT_MANAGER *m, RESOURCE *res) {
  uint32_t interval = cm_pipe_retry_interval_time();
  switch (res->_err_code) {
    case CM_ERR_SERVER_BUSY:
      ++res->_retry_count;
      // The wait grows with the count, so an interval of 2 gives 2, 4, 6. The unit is seconds, as
      // create_pipes_from_list multiplies the delay by 1000 before comparing it.
      res->_retry_delay = res->_retry_count * interval;
      res->_max_retry = 3 * cm_max_res_retry_times();
      break;
    case CM_ERR_PEER_BUSY:
      // A busy peer keeps its retry count and a flat delay, so however often it refuses it is not
      // pushed towards the discard list.
      res->_retry_delay = interval;
      res->_max_retry = CM_RETRY_UNLIMITED;
      break;
    default:
      ++res->_retry_count;
      // Here the interval is added to whatever delay an earlier failure left, so mixed errors
      // build on each other until a successful connect resets the delay to 0.
      res->_retry_delay += interval;
      res->_max_retry = cm_max_res_retry_times();
      break;
  }
  // Comes after the switch so that the origin's own limit replaces the one chosen by error code,
  // the unlimited one included.
  if (res == m->_origin_res) res->_max_retry = cm_max_orgin_res_retry_times();
}

// Places the resource in the retry list by its score (rising; retried from the head).
int32_t insert_by_retry_score(LIST *retry, RESOURCE *res) {
  // A newcomer starts one above the current tail and is moved forward by its best speed. With an
  // initial score of 2000 and a ratio of 2048, a first resource that reached 204800 gets 2000 -
  // 100 = 1900. A second that never delivered gets 1901 and goes behind it, and a third that
  // reached 409600 gets 1902 - 200 = 1702 and becomes the head.
  uint32_t base = list_size(retry) == 0
                      ? cm_retry_res_init_score()
                      : static_cast<RESOURCE *>(LIST_RBEGIN(*retry)->_data)->_retry_score + 1;
  uint32_t ratio = std::max(cm_retry_res_score_ratio(), 1u);
  uint32_t cut = RES_MAX_SPEED(res) / ratio;
  res->_retry_score = base > cut ? base - cut : 0;
  LIST_NODE *n = LIST_BEGIN(*retry);
  // Stepping past equal scores keeps resources of the same score in order of arrival.
  while (n != LIST_END(*retry) &&
         static_cast<RESOURCE *>(n->_data)->_retry_score <= res->_retry_score)
    n = LIST_NEXT(n);
  return as_error(list_insert(retry, res, n));
}

// Destroys the pipes in one list that failed or whose resource was abandoned. A resource leaves
// the using list only when its last pipe is gone, and cm_list_remove must have found it there, so
// it is not filed twice. `connecting` tells whether the list's pipes are part of the resource's
// connecting count. The first error ends the walk, with earlier pipes already handled.
int32_t update_failure_pipes(CONNECT_MANAGER *m, LIST *pipes, bool connecting, LIST *using_list,
                             LIST *retry, LIST *discard) {
  LIST_NODE *n = LIST_BEGIN(*pipes);
  while (n != LIST_END(*pipes)) {
    LIST_NODE *next = LIST_NEXT(n);
    auto *pipe = static_cast<PIPE_INFO *>(n->_data);
    RESOURCE *res = pipe->_resource;
    if (pipe->_state != PIPE_STATE_FAILED &&
        (res == nullptr || res->_state != RESOURCE_STATE_ABANDONED)) {
      n = next;
      continue;
    }
    // The resource pointer was copied out above because the pipe must not be read after this call.
    // If the destroy fails, the node is still in the list.
    int32_t ret = cm_destroy_single_pipe(m, pipe);
    if (ret != 0) return ret;
    list_erase(pipes, n);
    n = next;
    if (res == nullptr) continue;
    if (connecting && RES_CONNECTING_PIPE_NUM(res) > 0) --RES_CONNECTING_PIPE_NUM(res);
    if (res->_state == RESOURCE_STATE_ABANDONED) {
      if (RES_PIPE_NUM(res) == 0 && cm_list_remove(using_list, res)) ret = list_push(discard, res);
      if (ret != 0) return as_error(ret);
      continue;
    }
    if (RES_PIPE_NUM(res) == 0 && cm_list_remove(using_list, res)) {
      // The decision uses the count and limit as they stood before this failure, since
      // calc_res_retry_para runs further down. A resource with 3 of 3 retries used is discarded;
      // one with 2 of 3 goes to the retry list.
      ret = res->_retry_count >= res->_max_retry ? list_push(discard, res)
                                                 : insert_by_retry_score(retry, res);
      if (ret != 0) return as_error(ret);
    }
    // This also runs when the resource still has other pipes, so one failed pipe out of several
    // counts as a failure. The time stored next is the start of the delay that
    // create_pipes_from_list checks.
    calc_res_retry_para(m, res);
    RES_LAST_FAIL_TIME(res) = cm_now_ms();
  }
  return 0;
}

// Sorts pipes between the two lists by their present state, in both directions. Each push comes
// before the erase, so a pipe whose push fails stays in the list it was in.
int32_t update_to_connecting_pipes(CONNECT_MANAGER *m, LIST *connecting, LIST *working) {
  LIST_NODE *n = LIST_BEGIN(*connecting);
  while (n != LIST_END(*connecting)) {
    LIST_NODE *next = LIST_NEXT(n);
    auto *pipe = static_cast<PIPE_INFO *>(n->_data);
    // Any state other than connecting counts as connected here, a failed one too, so
    // update_failure_pipes has to clear this list first.
    if (pipe->_state != PIPE_STATE_CONNECTING) {
      RESOURCE *res = pipe->_resource;
      // Reports a resource's first connection only: it must still be new and have no retries. The
      // test has to come before the state and count are overwritten below.
      if (res->_retry_count == 0 && res->_state == RESOURCE_STATE_NEW)
        cm_count_connected_report(m, res);
      res->_state = 1;
      res->_retry_count = 0;
      res->_retry_delay = 0;
      int32_t ret = list_push(working, pipe);
      if (ret != 0) return as_error(ret);
      list_erase(connecting, n);
      if (RES_CONNECTING_PIPE_NUM(res) > 0) --RES_CONNECTING_PIPE_NUM(res);
    }
    n = next;
  }
  // The way back: a working pipe that is connecting again returns to the connecting list and is
  // counted there, so that the connecting limits in new_pipe_num include it.
  n = LIST_BEGIN(*working);
  while (n != LIST_END(*working)) {
    LIST_NODE *next = LIST_NEXT(n);
    auto *pipe = static_cast<PIPE_INFO *>(n->_data);
    if (pipe->_state == PIPE_STATE_CONNECTING) {
      int32_t ret = list_push(connecting, pipe);
      if (ret != 0) return as_error(ret);
      list_erase(working, n);
      ++RES_CONNECTING_PIPE_NUM(pipe->_resource);
    }
    n = next;
  }
  return 0;
}

// Scores a choked pipe by the speed it can be expected to regain, dropping one speed span for each
// full time span spent choked. With spans of 10240 and 20000 ms, a best speed of 35000 is rounded
// down to 30720; after 45 seconds two steps are gone and 10240 is left, and after 60 seconds it is
// 0.
uint32_t choke_pipe_score(PIPE_INFO *pipe, uint32_t now) {
  uint32_t span = cm_choke_res_speed_span();
  uint32_t time_span = std::max(cm_choke_res_time_span(), 1u);
  uint32_t t = elapsed(now, pipe->_state_time);
  uint32_t level = 0;
  // Pipes other than peer pipes count as once unchoked, so they start from their own best speed.
  bool unchoked = true;
  if (pipe->_kind == PIPE_KIND_PEER) {
    level = get_resource_level(pipe->_resource);
    const PIPE_KIND_OPS *ops = cm_get_pipe_kind_ops(PIPE_KIND_PEER);
    unchoked = ops != nullptr && ops->_pipe_is_ever_unchoke != nullptr &&
               ops->_pipe_is_ever_unchoke(pipe) != 0;
  }
  int64_t start = unchoked ? (span != 0 ? pipe->_max_speed / span * span : pipe->_max_speed)
                           : cm_excellent_choke_res_speed();
  // A peer that has never unchoked us but has a high enough level decays from the configured
  // excellent speed. One of lower level falls through to a single span of credit, which ends after
  // the first time span.
  if (level >= cm_choke_res_level_standard() || unchoked) {
    int64_t score = start - static_cast<int64_t>(span) * (t / time_span);
    return score > 0 ? static_cast<uint32_t>(score) : 0;
  }
  return t < time_span ? span : 0;
}

// Refreshes speed and score for each working pipe and returns their total speed. Pipes that are
// neither downloading nor choked keep their last speed and score, and that speed is still part of
// the total. Best speeds are carried up to the resource, where insert_by_retry_score and the extra
// server pipes use them.
uint32_t update_list_pipe_score(LIST *working) {
  uint32_t now = cm_now_ms();
  uint64_t sum = 0;
  for (LIST_NODE *n = LIST_BEGIN(*working); n != LIST_END(*working); n = LIST_NEXT(n)) {
    auto *pipe = static_cast<PIPE_INFO *>(n->_data);
    if (pipe->_state == PIPE_STATE_DOWNLOADING) {
      cm_update_data_pipe_speed(pipe);
      PIPE_SCORE(pipe) = pipe->_speed;
    } else if (pipe->_state == PIPE_STATE_CHOKED) {
      pipe->_speed = 0;
      PIPE_SCORE(pipe) = choke_pipe_score(pipe, now);
    }
    pipe->_max_speed = std::max(pipe->_max_speed, pipe->_speed);
    if (pipe->_resource != nullptr)
      RES_MAX_SPEED(pipe->_resource) = std::max(RES_MAX_SPEED(pipe->_resource), pipe->_max_speed);
    sum += pipe->_speed;
  }
  // Summed in 64 bits and capped, so a very large total cannot wrap to a small one.
  return static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
}

// Declared early because update_hash_map below needs it.
int32_t create_pipes_from_list(CONNECT_MANAGER *m, LIST *list, uint32_t want, bool server,
                               bool wait_retry, uint32_t *made);

// Forgets destroyed sources once the task has run well below its best speed for a while.
void update_hash_map(CONNECT_MANAGER *m, bool server) {
  uint32_t speed = server ? m->_server_speed : m->_peer_speed;
  uint32_t &best = server ? m->_max_server_speed : m->_max_peer_speed;
  uint32_t &ticks = server ? m->_server_forget_ticks : m->_peer_forget_ticks;
  best = std::max(best, speed);
  // With a ratio of 4 and a best of 400000, a speed of 100000 is still good enough and 99999 is
  // slow. While nothing has been downloaded both sides are 0, so the ticks do not start.
  if (static_cast<uint64_t>(cm_clear_hash_map_speed_ratio()) * speed >= best) {
    ticks = 0;
    return;
  }
  // With a limit of 10, ten slow cycles in a row pass without effect and the eleventh clears the
  // index.
  if (++ticks <= cm_clear_hash_map_ticks()) return;
  if (server) {
    cm_index_clear_forgotten_servers(m->_index);
  } else {
    cm_index_clear_forgotten_peers(m->_index);
  }
  ticks = 0;
  // When few resources are left, the discarded ones get another chance. The result is not checked,
  // so a failure here does not stop the cycle.
  if (m->_cur_res_num < cm_discard_res_use_limit()) {
    uint32_t made = 0;
    create_pipes_from_list(m, server ? &m->_discard_server_res_list : &m->_discard_peer_res_list,
                           cm_discard_res_max_use_num(), server, false, &made);
  }
}

// Brings lists, speeds and flags up to date before pipes are filtered or made. For each kind the
// order is fixed: failures out, then the moves between lists, then the scores, then the forgetting
// rule, which needs the fresh speed.
int32_t update_connect_status(CONNECT_MANAGER *m) {
  if (m->_is_paused != 0) return 0;
  // Empties the discard lists of what earlier cycles left. The owner's callback can hold a
  // resource back by returning 0, and the origin stays in any case. Resources discarded further
  // down live until the next cycle.
  for (LIST *l : {&m->_discard_server_res_list, &m->_discard_peer_res_list}) {
    LIST_NODE *n = LIST_BEGIN(*l);
    while (n != LIST_END(*l)) {
      LIST_NODE *next = LIST_NEXT(n);
      auto *res = static_cast<RESOURCE *>(n->_data);
      int32_t forgotten =
          m->_abandon_callback != nullptr ? m->_abandon_callback(m->_owner, res) : 1;
      if (forgotten != 0 && res != m->_origin_res) {
        list_erase(l, n);
        cm_destroy_res(m, res);
      }
      n = next;
    }
  }
  int32_t ret =
      update_failure_pipes(m, &m->_working_server_pipe_list, false, &m->_using_server_res_list,
                           &m->_retry_server_res_list, &m->_discard_server_res_list);
  if (ret == 0)
    ret =
        update_failure_pipes(m, &m->_connecting_server_pipe_list, true, &m->_using_server_res_list,
                             &m->_retry_server_res_list, &m->_discard_server_res_list);
  if (ret == 0)
    ret = update_to_connecting_pipes(m, &m->_connecting_server_pipe_list,
                                     &m->_working_server_pipe_list);
  if (ret != 0) return ret;
  m->_server_speed = update_list_pipe_score(&m->_working_server_pipe_list);
  update_hash_map(m, true);
  m->_need_more_server =
      list_size(&m->_idle_server_res_list) > cm_need_idle_server_res_num() ? 0 : 1;

  ret = update_failure_pipes(m, &m->_working_peer_pipe_list, false, &m->_using_peer_res_list,
                             &m->_retry_peer_res_list, &m->_discard_peer_res_list);
  if (ret == 0)
    ret = update_failure_pipes(m, &m->_connecting_peer_pipe_list, true, &m->_using_peer_res_list,
                               &m->_retry_peer_res_list, &m->_discard_peer_res_list);
  if (ret == 0)
    ret =
        update_to_connecting_pipes(m, &m->_connecting_peer_pipe_list, &m->_working_peer_pipe_list);
  if (ret != 0) return ret;
  m->_peer_speed = update_list_pipe_score(&m->_working_peer_pipe_list);
  update_hash_map(m, false);
  m->_need_more_peer = list_size(&m->_idle_peer_res_list) > cm_need_idle_peer_res_num() ||
                               list_size(&m->_retry_peer_res_list) > cm_need_retry_peer_res_num()
                           ? 0
                           : 1;

  uint64_t total = static_cast<uint64_t>(m->_server_speed) + m->_peer_speed;
  m->_is_fast = total > cm_refuse_more_res_speed_limit() ? 1 : 0;
  // Idle means no speed, no CDN speed so far, nothing waiting in the idle or retry lists and no
  // stall. It must last more than cm_status_idle_ticks() cycles in a row; one cycle that differs
  // restarts the count, but does not clear _is_idle.
  if (total == 0 && m->_max_cdn_speed == 0 && list_size(&m->_idle_server_res_list) == 0 &&
      list_size(&m->_idle_peer_res_list) == 0 && list_size(&m->_retry_server_res_list) == 0 &&
      list_size(&m->_retry_peer_res_list) == 0 && m->_is_stalled == 0) {
    if (++m->_idle_ticks > cm_status_idle_ticks()) m->_is_idle = 1;
  } else {
    m->_idle_ticks = 0;
  }
  return 0;
}

// Working pipes in falling score.
void order_using_pipes(LIST *working) {
  // Insertion sort: each pipe is placed by walking back from the tail. Scores of 50, 80 and 30 end
  // as 80, 50, 30, which puts the worst pipe at the tail, where do_filter_dispatch begins.
  LIST ordered;
  list_init(&ordered);
  void *data = nullptr;
  while (list_size(working) != 0 && list_pop(working, &data) == 0) {
    auto *pipe = static_cast<PIPE_INFO *>(data);
    LIST_NODE *at = LIST_RBEGIN(ordered);
    while (at != LIST_END(ordered) &&
           PIPE_SCORE(static_cast<PIPE_INFO *>(at->_data)) <= PIPE_SCORE(pipe))
      at = LIST_PRE(at);
    list_insert(&ordered, pipe, LIST_NEXT(at));
  }
  list_swap(working, &ordered);
}

// A pipe without speed is slow. Any other must be at or below the filter speed and also trail the
// task's total by more than the threshold. For a task at 100000 with a threshold of 90000, a pipe
// at 9000 is slow (91000 behind) and one at 10000 is not.
bool is_lower_speed_pipe(CONNECT_MANAGER *m, PIPE_INFO *pipe) {
  uint32_t speed = pipe->_speed;
  bool slow;
  if (speed == 0) {
    slow = true;
  } else {
    slow = speed <= cm_filt_speed() &&
           static_cast<int64_t>(m->_filter_task_speed) - speed > m->_filter_threshold;
  }
  if (!slow) {
    PIPE_SLOW_TICKS(pipe) = 0;
    return false;
  }
  // A pipe that was once fast gets a grace period: with a setting of 3 it is spared on three slow
  // checks in a row and reported slow on the fourth.
  if (pipe->_max_speed > cm_filt_max_speed() && PIPE_SLOW_TICKS(pipe) < cm_filt_max_speed_time()) {
    ++PIPE_SLOW_TICKS(pipe);
    return false;
  }
  return true;
}

// Drops slow pipes from the tail upwards. The walk ends before the head, so the best pipe of each
// kind survives, and it also ends once the task is down to its low limit of pipes.
int32_t do_filter_dispatch(CONNECT_MANAGER *m, LIST *working, LIST *using_list, LIST *candidate,
                           uint32_t *speed) {
  if (list_size(working) == 0) return 0;
  LIST_NODE *head = LIST_BEGIN(*working);
  LIST_NODE *n = LIST_RBEGIN(*working);
  while (n != head && n != LIST_END(*working)) {
    if (m->_cur_pipe_num <= cm_pipes_num_low_limit()) break;
    LIST_NODE *prev = LIST_PRE(n);
    auto *pipe = static_cast<PIPE_INFO *>(n->_data);
    // Pipes that are not downloading, or have not been for long enough to be measured, are passed
    // over without ending the walk.
    if (pipe->_state != PIPE_STATE_DOWNLOADING ||
        elapsed(m->_filter_time, pipe->_state_time) < cm_pipe_speed_test_time()) {
      n = prev;
      continue;
    }
    // The list is sorted, so the pipes further up score at least as well and need no check.
    if (!is_lower_speed_pipe(m, pipe)) break;
    RESOURCE *res = pipe->_resource;
    *speed = *speed > pipe->_speed ? *speed - pipe->_speed : 0;
    int32_t ret = cm_destroy_single_pipe(m, pipe);
    if (ret != 0) return ret;
    list_erase(working, n);
    // A resource that lost its last pipe for slowness becomes a candidate: no retry is counted and
    // no delay is set, and it is used again once idle resources leave room.
    if (res != nullptr && RES_PIPE_NUM(res) == 0 && cm_list_remove(using_list, res)) {
      ret = list_push(candidate, res);
      if (ret != 0) return as_error(ret);
    }
    n = prev;
  }
  return 0;
}

int32_t filter_pipes(CONNECT_MANAGER *m) {
  // Total and threshold are fixed once for both passes, because do_filter_dispatch lowers the
  // speeds of each kind as it drops pipes.
  m->_filter_task_speed = m->_server_speed + m->_peer_speed;
  m->_filter_threshold = static_cast<uint32_t>(static_cast<uint64_t>(m->_filter_task_speed) *
                                               cm_task_speed_filter_ratio() / 100);
  m->_filter_time = cm_now_ms();
  order_using_pipes(&m->_working_server_pipe_list);
  order_using_pipes(&m->_working_peer_pipe_list);
  bool peers_first = (m->_cycle_counter & 1) != 0;
  for (int pass = 0; pass < 2; ++pass) {
    // An even counter gives servers then peers, an odd one the reverse. The order matters because
    // both kinds draw on the same low limit, so the first may use up all the drops.
    bool server = (pass == 0) != peers_first;
    int32_t ret =
        server ? do_filter_dispatch(m, &m->_working_server_pipe_list, &m->_using_server_res_list,
                                    &m->_candidate_server_res_list, &m->_server_speed)
               : do_filter_dispatch(m, &m->_working_peer_pipe_list, &m->_using_peer_res_list,
                                    &m->_candidate_peer_res_list, &m->_peer_speed);
    if (ret != 0) return ret;
  }
  return 0;
}

// The number of pipes of one kind that may be made now: the smallest room left under the total,
// the connecting limit of the kind, the limit of the kind and the shared connecting limit. With
// all limits at 6, 3 pipes in all, and one working and one connecting server pipe, the first three
// leave 3, 5 and 4, so at most 3.
uint32_t new_pipe_num(CONNECT_MANAGER *m, bool server) {
  uint32_t connecting_s = list_size(&m->_connecting_server_pipe_list);
  uint32_t connecting_p = list_size(&m->_connecting_peer_pipe_list);
  uint32_t connecting = server ? connecting_s : connecting_p;
  uint32_t working =
      list_size(server ? &m->_working_server_pipe_list : &m->_working_peer_pipe_list);
  uint32_t max_connecting =
      server ? cm_max_connecting_server_pipe_num() : cm_max_connecting_peer_pipe_num();
  uint32_t max_kind = server ? cm_max_server_pipe_num() : cm_max_peer_pipe_num();
  // These early returns also protect the unsigned subtractions below from wrapping.
  if (m->_cur_pipe_num >= cm_max_pipe_num() || connecting > max_connecting) return 0;
  uint32_t n = cm_max_pipe_num() - m->_cur_pipe_num;
  n = std::min(n, max_connecting - connecting);
  n = std::min(n, max_kind > working + connecting ? max_kind - (working + connecting) : 0);
  if (connecting_s + connecting_p > cm_max_connecting_pipe_num()) return 0;
  return std::min(n, cm_max_connecting_pipe_num() - (connecting_s + connecting_p));
}

// Makes and opens one pipe and puts it in the connecting list. Moving the resource between lists
// is left to the caller.
int32_t create_single_pipe(CONNECT_MANAGER *m, RESOURCE *res, bool server) {
  uint32_t kind = res->_kind == RESOURCE_KIND_PEER  ? PIPE_KIND_PEER
                  : res->_kind == RESOURCE_KIND_FTP ? PIPE_KIND_FTP
                                                    : PIPE_KIND_HTTP;
  PIPE_INFO *pipe = nullptr;
  int32_t ret = cm_pipe_create(kind, m->_owner, res, &pipe, nullptr);
  if (ret != 0 || pipe == nullptr) return ret != 0 ? ret : -1;
  dp_set_pipe_interface(pipe, &m->_pipe_interface);
  // The totals go up before the open, so a pipe that fails to open is destroyed with the same
  // counts as any other. The connecting count follows only after a successful open.
  ++m->_cur_pipe_num;
  ++RES_PIPE_NUM(res);
  ret = cm_pipe_open(pipe);
  if (ret != 0) {
    cm_destroy_single_pipe(m, pipe);
    return ret;
  }
  ++RES_CONNECTING_PIPE_NUM(res);
  return as_error(
      list_push(server ? &m->_connecting_server_pipe_list : &m->_connecting_peer_pipe_list, pipe));
}

// Makes pipes for the resources of one list until `*made` reaches `want`. The count is carried in
// and out, so a caller can go through several lists against one allowance.
int32_t create_pipes_from_list(CONNECT_MANAGER *m, LIST *list, uint32_t want, bool server,
                               bool wait_retry, uint32_t *made) {
  LIST *using_list = server ? &m->_using_server_res_list : &m->_using_peer_res_list;
  LIST *discard = server ? &m->_discard_server_res_list : &m->_discard_peer_res_list;
  uint32_t now = cm_now_ms();
  LIST_NODE *n = LIST_BEGIN(*list);
  while (n != LIST_END(*list) && *made < want) {
    LIST_NODE *next = LIST_NEXT(n);
    auto *res = static_cast<RESOURCE *>(n->_data);
    // A resource its protocol gave up stays where it is: retrying cannot heal it.
    if (res->_state == RESOURCE_STATE_ABANDONED) {
      n = next;
      continue;
    }
    // With a delay of 4 and a failure at 10000 ms, the resource is passed over at 13000 and taken
    // from 14000 on. Later resources in the list are still tried.
    if (wait_retry &&
        elapsed(now, RES_LAST_FAIL_TIME(res)) < static_cast<uint64_t>(res->_retry_delay) * 1000) {
      n = next;
      continue;
    }
    list_erase(list, n);
    n = next;
    // A pipe that cannot be made or opened sends its resource to the discard list at once.
    if (create_single_pipe(m, res, server) == 0) {
      ++*made;
      int32_t ret = list_push(using_list, res);
      if (ret != 0) return as_error(ret);
    } else {
      int32_t ret = list_push(discard, res);
      if (ret != 0) return as_error(ret);
    }
  }
  return 0;
}

// One more pipe on servers that already work and honour ranges.
int32_t create_pipes_from_server_using_pipes(CONNECT_MANAGER *m, uint32_t want, uint32_t *made) {
  LIST *working = &m->_working_server_pipe_list;
  for (LIST_NODE *n = LIST_BEGIN(*working); n != LIST_END(*working) && *made < want;
       n = LIST_NEXT(n)) {
    auto *pipe = static_cast<PIPE_INFO *>(n->_data);
    RESOURCE *res = pipe->_resource;
    // A resource with a pipe still connecting is skipped, and a successful create below raises
    // that count. A server with several working pipes therefore gains at most one per call.
    if (res == nullptr || RES_PIPE_NUM(res) >= cm_max_pipe_num_each_server() ||
        RES_CONNECTING_PIPE_NUM(res) != 0 || (pipe->_speed == 0 && RES_MAX_SPEED(res) < 1024) ||
        cm_resource_is_support_range(res) == 0)
      continue;
    if (create_single_pipe(m, res, true) == 0) ++*made;
  }
  return 0;
}

// Counts both kinds, so that each kind's second choices give way to unused resources of the other
// kind.
uint32_t idle_waiting(CONNECT_MANAGER *m) {
  return list_size(&m->_idle_server_res_list) + list_size(&m->_idle_peer_res_list);
}

int32_t create_server_pipes(CONNECT_MANAGER *m) {
  uint32_t want = new_pipe_num(m, true);
  uint32_t made = 0;
  if (want == 0) return 0;
  int32_t ret = create_pipes_from_list(m, &m->_idle_server_res_list, want, true, false, &made);
  // With 5 wanted, 2 made and 4 resources still idle, the 3 free places are left for those instead
  // of going to extra, candidate or retry pipes.
  if (ret != 0 || made >= want || want - made < idle_waiting(m)) return ret;
  ret = create_pipes_from_server_using_pipes(m, want, &made);
  if (ret == 0 && made < want)
    ret = create_pipes_from_list(m, &m->_candidate_server_res_list, want, true, false, &made);
  // Servers are retried without waiting for their delay, whereas peers below do wait.
  if (ret == 0 && made < want)
    ret = create_pipes_from_list(m, &m->_retry_server_res_list, want, true, false, &made);
  return ret;
}

int32_t create_active_peer_pipes(CONNECT_MANAGER *m) {
  if (m->_is_only_using_origin_server != 0) return 0;
  uint32_t want = new_pipe_num(m, false);
  uint32_t made = 0;
  if (want == 0) return 0;
  int32_t ret = create_pipes_from_list(m, &m->_idle_peer_res_list, want, false, false, &made);
  if (ret != 0 || made >= want || want - made < idle_waiting(m)) return ret;
  ret = create_pipes_from_list(m, &m->_candidate_peer_res_list, want, false, false, &made);
  if (ret == 0 && made < want)
    ret = create_pipes_from_list(m, &m->_retry_peer_res_list, want, false, true, &made);
  return ret;
}

// Speeds for progress: only downloading pipes count.
uint32_t update_list_pipe_speed(LIST *working, bool *stalled) {
  uint64_t sum = 0;
  *stalled = true;
  for (LIST_NODE *n = LIST_BEGIN(*working); n != LIST_END(*working); n = LIST_NEXT(n)) {
    auto *pipe = static_cast<PIPE_INFO *>(n->_data);
    if (pipe->_state == PIPE_STATE_DOWNLOADING) {
      cm_update_data_pipe_speed(pipe);
    } else {
      pipe->_speed = 0;
    }
    // One pipe that is not downloading, or has no buffer error, is enough to clear the stall. An
    // empty list leaves it set, which is why the caller also checks that there are pipes at all.
    if (pipe->_state != PIPE_STATE_DOWNLOADING || pipe_is_err_get_buffer(pipe) == 0)
      *stalled = false;
    pipe->_max_speed = std::max(pipe->_max_speed, pipe->_speed);
    sum += pipe->_speed;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
}

}  // namespace

// Runs one cycle. The CDN pipes are updated first in every mode; a CDN-only task then drops its
// other pipes and goes no further.
int32_t cm_create_pipes(CONNECT_MANAGER *m) {
  if (m == nullptr) return CM_ERR_NO_MANAGER;
  if (is_pause_global_pipes() != 0 || m->_is_paused != 0) return 0;
  cm_update_cdn_pipes(m);
  if (m->_is_cdn_only != 0) return cm_destroy_all_pipes_except_cdn(m);
  int32_t ret = update_connect_status(m);
  if (ret != 0) return ret;
  // More idle servers than peers resets the turn to servers. This has to precede filter_pipes,
  // which reads the same parity.
  if (list_size(&m->_idle_server_res_list) > list_size(&m->_idle_peer_res_list))
    m->_cycle_counter = 0;
  ret = filter_pipes(m);
  if (ret != 0) return ret;
  if ((m->_cycle_counter & 1) != 0) {
    ret = create_active_peer_pipes(m);
    if (ret == 0) ret = create_server_pipes(m);
  } else {
    ret = create_server_pipes(m);
    if (ret == 0) ret = create_active_peer_pipes(m);
  }
  if (ret != 0) return ret;
  // Reached only when all steps succeeded, so a cycle that failed does not use up its turn.
  ++m->_cycle_counter;
  return 0;
}

int32_t cm_discarded_res_may_return(CONNECT_MANAGER *m, RESOURCE *res) {
  if (m == nullptr || res == nullptr || res->_state == RESOURCE_STATE_ABANDONED) return 0;
  // Every other discarded resource is destroyed at the start of the next cycle, before the
  // forgetting rule could take it.
  if (res != m->_origin_res) return 0;
  // The rule runs only while the task is slower than a part of its best speed; a kind whose
  // sources have brought nothing yet has no best speed to fall below.
  bool server = res->_kind != RESOURCE_KIND_PEER;
  if ((server ? m->_max_server_speed : m->_max_peer_speed) == 0) return 0;
  // Discarded resources other than the origin are taken off the count, as they are due to go
  // before the rule runs. With 12 resources, 3 of them doomed, 9 remain, which is under a limit of
  // 10.
  uint32_t doomed = 0;
  for (LIST *l : {&m->_discard_server_res_list, &m->_discard_peer_res_list})
    for (LIST_NODE *n = LIST_BEGIN(*l); n != LIST_END(*l); n = LIST_NEXT(n))
      if (n->_data != m->_origin_res) ++doomed;
  uint32_t kept = m->_cur_res_num > doomed ? m->_cur_res_num - doomed : 0;
  return kept < cm_discard_res_use_limit() && cm_discard_res_max_use_num() > 0 ? 1 : 0;
}

// Measures the speeds again outside the cycle and overwrites the manager's totals. It also sets
// _is_stalled, which keeps the next update_connect_status from counting a stalled task as idle.
// The manager must not be null.
uint32_t cm_get_current_task_speed(CONNECT_MANAGER *m) {
  bool server_stalled = false;
  bool peer_stalled = false;
  m->_server_speed = update_list_pipe_speed(&m->_working_server_pipe_list, &server_stalled);
  m->_peer_speed = update_list_pipe_speed(&m->_working_peer_pipe_list, &peer_stalled);
  m->_upload_speed = 0;
  bool any = list_size(&m->_working_server_pipe_list) + list_size(&m->_working_peer_pipe_list) > 0;
  m->_is_stalled = server_stalled && peer_stalled && any ? 1 : 0;
  return m->_server_speed + m->_peer_speed + cm_get_current_connect_manager_cdn_speed(m);
}
