// The hub-query flow of a P2SP task: when the server hub, the peer hub, the tracker and the CDN
// manager are asked, with what, what each answer does to the task, the two re-query timers, the
// URL re-encodings for a hub that does not know the URL, and the statistics for the reporter.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/qv_charset.h"
#include "common/qv_string.h"
#include "common/qv_url.h"
#include "common/settings.h"
#include "connect_manager/global_connect_manager.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "p2sp_download/p2sp_task.h"
#include "res_query/res_query.h"

namespace {

// Statistics words: start times, then five words per hub.
constexpr int kStatShub = 3;
constexpr int kStatPhub = 8;
constexpr int kStatTracker = 13;
// Words 0, 1 and 2 hold the start times of the server hub, the peer hub and the tracker. With the
// three blocks of five that follow, the words in use run from 0 to 17.
constexpr int kStatStart[3] = {0, 1, 2};

uint32_t now_ms() {
  uint32_t now = 0;
  qv_time_ms(&now);
  return now;
}

// The hubs get the address of the holder inside the task as their user value. A null holder gives
// a null task, and each handler then returns without touching anything.
ENGINE_TASK *task_of(void *user) {
  auto *holder = static_cast<PT_QUERY_HOLDER *>(user);
  return holder != nullptr ? holder->_task : nullptr;
}

int8_t bonus_count() {
  int32_t bonus = 20;
  settings_get_int_item("res_query._bonus_res_num", &bonus);
  // The queries take the count as int8_t, so a configured value has to fit into -128 to 127 to
  // arrive unchanged.
  return static_cast<int8_t>(bonus);
}

// An id of twenty zero bytes counts as no id, the same as a null pointer.
bool valid_id(const uint8_t *id) {
  if (id == nullptr) return false;
  for (int i = 0; i < 20; ++i) {
    if (id[i] != 0) return true;
  }
  return false;
}

// Longest, shortest and average delay, answered and failed counts of one hub.
void count_answer(ENGINE_TASK *task, int base, int start_word, bool failed) {
  uint32_t *s = task->_query._stat;
  // The unsigned difference stays right when the millisecond clock wraps. A negative reading, from
  // a clock that went back, counts as no delay.
  int32_t delay = static_cast<int32_t>(now_ms() - s[start_word]);
  uint32_t d = delay < 0 ? 0 : static_cast<uint32_t>(delay);
  if (d > s[base]) s[base] = d;
  // A stored 0 means that no shortest delay has been noted yet, so the next answer fills it in.
  if (s[base + 1] == 0 || d < s[base + 1]) s[base + 1] = d;
  uint64_t done = static_cast<uint64_t>(s[base + 3]) + s[base + 4];
  // Running average over the answers before this one: 100 over three answers and a new delay of
  // 200 give (200 + 300) / 4 = 125. The counter may therefore go up only after this line.
  s[base + 2] = static_cast<uint32_t>((d + static_cast<uint64_t>(s[base + 2]) * done) / (done + 1));
  ++s[base + (failed ? 4 : 3)];
}

// The flow asks the server hub no more: a file too small to take its size without a hub word
// gets it now.
int32_t shub_no_more(ENGINE_TASK *task) {
  return dm_shub_no_result(&task->_data_manager);
}

void on_shub(void *user, int32_t result, int32_t no_result, uint64_t file_size, const uint8_t *cid,
             const uint8_t *gcid, uint32_t hub_info, const uint8_t *bcids, uint32_t bcid_bytes,
             uint32_t block_size, int8_t, const char *suffix, int32_t);
void on_phub(void *user, int32_t result, int8_t no_result, int32_t);
void on_tracker(void *user, int32_t result, int8_t no_result, int32_t, int32_t value);
void on_cdn(int32_t err, void *user, int32_t no_result, int32_t end_flag, const char *ip,
            uint16_t port);
void on_shub_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t id);
void on_peer_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t id);

int32_t start_peer_timer(ENGINE_TASK *task) {
  // A nonzero id means the timer already runs. Each hub answer can thus ask for the timer without
  // starting a second one.
  if (task->_query._peer_timer != 0) return QV_SUCCESS;
  return start_timer(on_peer_timer, -1, PT_QUERY_INTERVAL_MS, 0, reinterpret_cast<uintptr_t>(task),
                     &task->_query._peer_timer);
}

int32_t start_shub_timer(ENGINE_TASK *task) {
  if (task->_query._shub_timer != 0) return QV_SUCCESS;
  return start_timer(on_shub_timer, -1, PT_QUERY_INTERVAL_MS, 0, reinterpret_cast<uintptr_t>(task),
                     &task->_query._shub_timer);
}

// Peer hub, tracker and CDN manager (step 6 of the start).
int32_t start_query_phub_tracker_cdn(ENGINE_TASK *task, const uint8_t *cid, const uint8_t *gcid,
                                     uint64_t size, int8_t bonus) {
  PT_QUERY_STATE *q = &task->_query;
  // A task whose origin lies on a private address asks no hub at all. The finished state also
  // keeps the later checks from waiting for an answer.
  if (task->_private_address != 0) {
    q->_cdn_state = q->_phub_state = q->_tracker_state = PT_HUB_FINISHED;
    q->_partner_cdn_state = PT_HUB_FINISHED;
    return QV_SUCCESS;
  }
  void *holder = &task->_holder;
  // Only a task with _vod_origin set asks the CDN manager, and not again once it has answered. A
  // failed query may be repeated in a later round of the peer timer.
  if (task->_vod_origin != 0 && q->_cdn_state != PT_HUB_QUERYING &&
      q->_cdn_state != PT_HUB_ANSWERED &&
      cm_is_need_more_cdn_res(&task->_connect_manager, CM_FILE_INDEX_SELF) != 0) {
    if (res_query_has_host(RES_QUERY_CDN_MANAGER) == 0) {
      q->_cdn_state = PT_HUB_FINISHED;
    } else {
      q->_cdn_state = PT_HUB_QUERYING;
      // The state goes to querying before the call and back to 0 if the call fails, so that a
      // later round can ask again.
      if (res_query_cdn_manager(1, gcid, size, on_cdn, holder) != QV_SUCCESS) q->_cdn_state = 0;
    }
  }
  // Only an outstanding query blocks a new one. After an answer or a failure the peer hub is asked
  // again in each round that needs more peers, and the tracker below follows the same rule.
  if (q->_phub_state != PT_HUB_QUERYING) {
    if (res_query_has_host(RES_QUERY_PHUB) == 0) {
      q->_phub_state = PT_HUB_FINISHED;
    } else {
      q->_phub_state = PT_HUB_QUERYING;
      q->_stat[kStatStart[1]] = now_ms();
      if (res_query_phub(holder, on_phub, cid, gcid, size, bonus, 4) != QV_SUCCESS)
        q->_phub_state = 0;
    }
  }
  if (q->_tracker_state != PT_HUB_QUERYING) {
    if (res_query_has_host(RES_QUERY_TRACKER) == 0) {
      q->_tracker_state = PT_HUB_FINISHED;
    } else {
      q->_tracker_state = PT_HUB_QUERYING;
      q->_stat[kStatStart[2]] = now_ms();
      // The value from the tracker's last good answer goes back with the next query; on_tracker
      // stores it.
      if (res_query_tracker(holder, on_tracker, q->_tracker_value, gcid, size, 20, bonus, nullptr,
                            0) != QV_SUCCESS) {
        q->_tracker_state = 0;
      }
    }
  }
  q->_partner_cdn_state = PT_HUB_FINISHED;
  return QV_SUCCESS;
}

// Asks the server hub by content id (with the GCID when known).
int32_t ask_shub_by_cid(ENGINE_TASK *task, const uint8_t *cid, bool start_peers) {
  DATA_MANAGER *dm = &task->_data_manager;
  PT_QUERY_STATE *q = &task->_query;
  uint64_t size = dm_get_file_size(dm);
  uint8_t gcid[20];
  // Both the task's flag and the data manager must have the GCID. Otherwise the hub is asked with
  // the content id and size alone.
  bool with_gcid = task->_gcid_known != 0 && dm_get_shub_gcid(dm, gcid) == 1;
  q->_shub_state = PT_HUB_QUERYING;
  // With the GCID at hand the peer sources need not wait for the server hub. Without it they start
  // from on_shub, once the hub's answer has brought the GCID.
  if (with_gcid && start_peers) start_query_phub_tracker_cdn(task, cid, gcid, size, bonus_count());
  int32_t ret = res_query_shub_by_cid(&task->_holder, on_shub, cid, size, with_gcid ? 1 : 0,
                                      with_gcid ? gcid : nullptr, 1, 20, bonus_count(),
                                      static_cast<int32_t>(q->_query_count), 0);
  // Counts attempts, failed ones included; the hub is told how many went before this one.
  ++q->_query_count;
  if (ret != QV_SUCCESS) {
    q->_shub_state = PT_HUB_NOT_STARTED;
    return ret;
  }
  // The start time is taken only for a query that went out; count_answer measures the delay from
  // it.
  q->_stat[kStatStart[0]] = now_ms();
  return QV_SUCCESS;
}

// Same course as the query by content id, but no peer source can start here, since a URL alone
// gives neither content id nor GCID.
int32_t ask_shub_by_url(ENGINE_TASK *task, const char *url, const char *ref) {
  PT_QUERY_STATE *q = &task->_query;
  q->_shub_state = PT_HUB_QUERYING;
  int32_t ret = res_query_shub_by_url(&task->_holder, on_shub, url, ref, 1, 20, bonus_count(),
                                      static_cast<int32_t>(q->_query_count));
  ++q->_query_count;
  if (ret != QV_SUCCESS) {
    q->_shub_state = PT_HUB_NOT_STARTED;
    return ret;
  }
  q->_stat[kStatStart[0]] = now_ms();
  return QV_SUCCESS;
}

bool by_url_kind(ENGINE_TASK *task) {
  return task->_create_kind == PT_CREATE_NEW_BY_URL ||
         task->_create_kind == PT_CREATE_CONTINUE_BY_URL;
}

// A conversion that yields a non-empty text into out.
bool convert(int32_t (*fn)(const char *, int32_t, char *, int32_t *), const char *text, char *out) {
  int32_t room = PT_URL_SIZE;
  int32_t length = static_cast<int32_t>(strlen(text));
  // A conversion that reports success but leaves no length counts as failed, and
  // pt_convert_url_format then moves on to its next encoding.
  if (fn(text, length, out, &room) != 0 || room <= 0) return false;
  return out[0] != '\0';
}

// Takes the server hub's answer in one of four ways: a failed query, no usable record, a record of
// another size, or a record that fills the data manager and starts the peer sources. Most ways end
// in the re-query timer; those that return early have asked again, failed the task or given up on
// the record.
void on_shub(void *user, int32_t result, int32_t no_result, uint64_t file_size, const uint8_t *cid,
             const uint8_t *gcid, uint32_t hub_info, const uint8_t *bcids, uint32_t bcid_bytes,
             uint32_t block_size, int8_t, const char *suffix, int32_t) {
  ENGINE_TASK *task = task_of(user);
  if (task == nullptr) return;
  PT_QUERY_STATE *q = &task->_query;
  DATA_MANAGER *dm = &task->_data_manager;
  if (pt_task_is_downloading(task) == 0) {
    q->_shub_state = PT_HUB_FINISHED;
    return;
  }
  // An answer that comes when no query is outstanding, for instance after pt_stop_query, changes
  // nothing.
  if (q->_shub_state != PT_HUB_QUERYING) return;
  count_answer(task, kStatShub, kStatStart[0], result != 0);
  if (result != 0) {
    q->_shub_state = PT_HUB_FAILED;
  } else {
    q->_shub_state = PT_HUB_ANSWERED;
    if (no_result != 0) task->_detail_flags |= PT_DETAIL_SHUB_NO_RECORD;
    if (no_result != 0 || !valid_id(gcid)) {
      // A hub without a record may know the URL in another encoding. This applies only while the
      // content id is unknown, since otherwise the query did not depend on the URL, and while a
      // re-encoding is left to try.
      if (task->_cid_known == 0 && q->_url_stage <= 3) {
        char *url = nullptr;
        char *ref = nullptr;
        if (dm_get_origin_url(dm, &url) == 0 || url == nullptr) {
          dt_failure_exit(task, PT_ERR_NO_URL_NOR_CID);
          return;
        }
        dm_get_origin_ref_url(dm, &ref);
        char converted[PT_URL_SIZE];
        // One re-encoding is tried per answer: the new query's own answer comes back into this
        // function, and _url_stage remembers how far the attempts have got.
        if (pt_convert_url_format(&q->_url_stage, url, converted) == QV_SUCCESS) {
          int32_t ret = ask_shub_by_url(task, converted, ref);
          if (ret != QV_SUCCESS) dt_failure_exit(task, ret);
          return;
        }
      }
      // No encoding is left or none applies. The data manager is told to stop waiting, and the
      // timer below still allows later rounds.
      q->_shub_state = PT_HUB_FAILED;
      int32_t ret = shub_no_more(task);
      if (ret != QV_SUCCESS) dt_failure_exit(task, ret);
    } else if (dm_get_file_size(dm) != 0 && file_size != dm_get_file_size(dm)) {
      // The hub's record has another size than the file being downloaded, so none of its ids or
      // block hashes may be taken over. This way returns before the timer is started.
      q->_shub_state = PT_HUB_FAILED;
      int32_t ret = dm_shub_no_result(dm);
      if (ret != QV_SUCCESS) dt_failure_exit(task, ret);
      return;
    } else {
      q->_shub_result = 1;
      // The hub's size is taken once per task, and a size the task already has wins over it.
      if (file_size != 0 && q->_hub_size_taken == 0) {
        q->_hub_size_taken = 1;
        if (task->_file_size == 0) task->_file_size = file_size;
        if (file_size > PT_ORIGIN_LEAVE_SIZE) {
          q->_shub_state = PT_HUB_QUERYING;  // no new flow starts from inside
          // Leaving origin mode hands over the held servers and would call pt_start_query on a
          // running task. That call returns at once while the state reads querying, which is why
          // the state is changed around this line.
          pt_set_origin_mode(task, 0);
          q->_shub_state = PT_HUB_ANSWERED;
        }
      }
      q->_hub_info = hub_info;
      q->_hub_info_report = hub_info;
      if (suffix != nullptr && suffix[0] != '\0') {
        int32_t ret = dm_set_file_suffix(dm, suffix);
        if (ret != QV_SUCCESS) {
          dt_failure_exit(task, ret);
          return;
        }
      }
      task->_detail_flags |= PT_DETAIL_SHUB_RECORD;
      if (dm_only_use_origin(dm) == 0) {
        int32_t ret = QV_SUCCESS;
        uint8_t known[20];
        // An id the task already has is kept; the hub's content id only fills a gap.
        if (task->_cid_known == 0 && valid_id(cid)) {
          ret = dm_set_cid(dm, cid);
          if (ret == QV_SUCCESS) task->_cid_known = 1;
        }
        if (ret == QV_SUCCESS && (task->_gcid_known == 0 || dm_get_shub_gcid(dm, known) != 1)) {
          ret = dm_set_gcid(dm, gcid);
          if (ret == QV_SUCCESS) task->_gcid_known = 1;
        }
        // Block hashes are 20 bytes each, so 60 bytes make three. They are taken only while the
        // data manager holds no valid set, so that a later answer does not replace one in use.
        if (ret == QV_SUCCESS && bcids != nullptr && bcid_bytes != 0 && dm_bcid_is_valid(dm) == 0) {
          ret = dm_set_hub_return_info(dm, hub_info, bcids, bcid_bytes / 20, block_size, file_size);
        }
        if (ret != QV_SUCCESS) {
          dt_failure_exit(task, ret);
          return;
        }
        // Peers are wanted only if both the whole engine and this task need more.
        if (cm_is_global_need_more_res() != 0 &&
            cm_is_need_more_peer_res(&task->_connect_manager, CM_FILE_INDEX_SELF) != 0) {
          uint8_t id[20];
          uint8_t g[20];
          // The ids are read back from the data manager instead of from the answer, so the queries
          // carry what the task really holds.
          if (dm_get_cid(dm, id) == 1 && dm_get_shub_gcid(dm, g) == 1)
            start_query_phub_tracker_cdn(task, id, g, dm_get_file_size(dm), bonus_count());
        }
      } else {
        // The data manager keeps to the origin: the hub's word still ends the wait for it.
        dm_shub_no_result(dm);
      }
      cm_create_pipes(&task->_connect_manager);
    }
  }
  // Failed and good answers both get here, so the hub is asked again later until on_shub_timer
  // reaches its limit.
  if (start_shub_timer(task) != QV_SUCCESS) dt_failure_exit(task, -1);
}

// Common end of a peer hub or tracker query. Unlike in on_shub, an answer without a result counts
// as failed in the statistics. The peer timer starts either way, so both hubs are asked again
// while peers are needed.
void peer_answer(ENGINE_TASK *task, uint32_t *state, int base, int start_word, int32_t result,
                 int32_t no_result, uint32_t *flag, uint32_t detail) {
  if (pt_task_is_downloading(task) == 0) {
    *state = PT_HUB_FINISHED;
    return;
  }
  bool failed = result != 0 || no_result != 0;
  count_answer(task, base, start_word, failed);
  if (failed) {
    *state = PT_HUB_FAILED;
  } else {
    *flag = 1;
    task->_detail_flags |= detail;
    *state = PT_HUB_ANSWERED;
    cm_create_pipes(&task->_connect_manager);
  }
  if (start_peer_timer(task) != QV_SUCCESS) dt_failure_exit(task, -1);
}

void on_phub(void *user, int32_t result, int8_t no_result, int32_t) {
  ENGINE_TASK *task = task_of(user);
  if (task == nullptr) return;
  peer_answer(task, &task->_query._phub_state, kStatPhub, kStatStart[1], result, no_result,
              &task->_query._phub_result, PT_DETAIL_PHUB);
}

void on_tracker(void *user, int32_t result, int8_t no_result, int32_t, int32_t value) {
  ENGINE_TASK *task = task_of(user);
  if (task == nullptr) return;
  // Kept before the shared handling, so the value is there for the next query even when the task
  // has stopped downloading.
  if (result == 0 && no_result == 0) task->_query._tracker_value = value;
  peer_answer(task, &task->_query._tracker_state, kStatTracker, kStatStart[2], result, no_result,
              &task->_query._tracker_result, PT_DETAIL_TRACKER);
}

// The CDN manager answers in several calls: each call with end_flag 0 brings one address, and the
// last one closes the query.
void on_cdn(int32_t err, void *user, int32_t no_result, int32_t end_flag, const char *ip,
            uint16_t port) {
  ENGINE_TASK *task = task_of(user);
  if (task == nullptr) return;
  PT_QUERY_STATE *q = &task->_query;
  if (pt_task_is_downloading(task) == 0) {
    q->_cdn_state = PT_HUB_FINISHED;
    return;
  }
  if (err != 0 || no_result != 0) {
    q->_cdn_state = PT_HUB_FAILED;
  } else if (end_flag == 0) {
    uint32_t addr = 0;
    uint8_t gcid[20];
    // An address that cannot be read is skipped and the query stays open for the next one.
    if (ip == nullptr || qv_inet_aton(ip, &addr) != QV_SUCCESS) return;
    // The resource is added under the task's GCID, so an address that comes while the GCID is
    // unknown is dropped.
    if (task->_gcid_known != 0 && dm_get_shub_gcid(&task->_data_manager, gcid) == 1) {
      cm_add_cdn_peer_resource(&task->_connect_manager, CM_FILE_INDEX_SELF, nullptr, gcid,
                               dm_get_file_size(&task->_data_manager), 0, addr, port, 0, 0,
                               CM_PEER_FROM_CDN_HUB);
    }
    // The state stays at querying until the end flag comes, which keeps a second CDN query from
    // starting in between.
    return;
  } else {
    q->_cdn_state = PT_HUB_ANSWERED;
    cm_create_pipes(&task->_connect_manager);
  }
  if (start_peer_timer(task) != QV_SUCCESS) dt_failure_exit(task, -1);
}

void on_shub_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t id) {
  auto *task = reinterpret_cast<ENGINE_TASK *>(info->_user_data);
  // The id check drops a message of a timer that has been cancelled or replaced since it was
  // queued.
  if (err == MSG_CANCELLED || task == nullptr || id != task->_query._shub_timer) return;
  PT_QUERY_STATE *q = &task->_query;
  int32_t limit = 2;
  settings_get_int_item("res_query.max_query_shub_retry_count", &limit);
  // The first tick ends origin mode at the latest. If the mode was on, this may itself start a
  // query, and the check for querying below then ends the tick.
  pt_set_origin_mode(task, 0);
  bool at_limit = static_cast<int32_t>(q->_retry_count) >= limit;
  if (q->_shub_state == PT_HUB_QUERYING) {
    if (at_limit) {
      // At the limit the timer goes although an answer is still due. That answer starts the timer
      // again through on_shub, and the next tick then settles the matter below.
      cancel_timer(q->_shub_timer);
      q->_shub_timer = 0;
    }
    return;
  }
  if (at_limit) {
    cancel_timer(q->_shub_timer);
    q->_shub_timer = 0;
    // No usable record in all the rounds: the data manager must not wait for the hub any longer.
    if (q->_shub_result == 0) shub_no_more(task);
    return;
  }
  // A round that is not needed now is not counted as a retry, and the timer keeps running for a
  // later need.
  if (task->_state != PT_STATE_RUNNING || cm_is_global_need_more_res() == 0 ||
      cm_is_need_more_server_res(&task->_connect_manager, CM_FILE_INDEX_SELF) == 0) {
    return;
  }
  DATA_MANAGER *dm = &task->_data_manager;
  uint8_t cid[20];
  char *url = nullptr;
  char *ref = nullptr;
  int32_t ret;
  if (dm_get_cid(dm, cid) == 1) {
    // Peers are left out here: on_shub starts them on the answer, and the peer timer has its own
    // rounds.
    ret = ask_shub_by_cid(task, cid, false);
  } else if (dm_get_origin_url(dm, &url) != 0 && url != nullptr) {
    dm_get_origin_ref_url(dm, &ref);
    // The URL goes out as stored first, so the re-encodings begin again from stage 0.
    q->_url_stage = 0;
    q->_retry_count = 0;
    ret = ask_shub_by_url(task, url, ref);
  } else {
    dt_failure_exit(task, PT_ERR_NO_URL_NOR_CID);
    return;
  }
  if (ret != QV_SUCCESS) {
    dt_failure_exit(task, ret);
    return;
  }
  ++q->_retry_count;
}

// Repeats the peer queries while the running task needs peers. It has no retry limit;
// pt_stop_query ends it. Until both ids are known a tick does nothing.
void on_peer_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t id) {
  auto *task = reinterpret_cast<ENGINE_TASK *>(info->_user_data);
  if (err == MSG_CANCELLED || task == nullptr || id != task->_query._peer_timer) return;
  if (task->_state != PT_STATE_RUNNING || cm_is_global_need_more_res() == 0 ||
      cm_is_need_more_peer_res(&task->_connect_manager, CM_FILE_INDEX_SELF) == 0) {
    return;
  }
  uint8_t cid[20];
  uint8_t gcid[20];
  DATA_MANAGER *dm = &task->_data_manager;
  if (task->_cid_known != 0 && task->_gcid_known != 0 && dm_get_cid(dm, cid) == 1 &&
      dm_get_shub_gcid(dm, gcid) == 1) {
    start_query_phub_tracker_cdn(task, cid, gcid, dm_get_file_size(dm), bonus_count());
  }
}

}  // namespace

int32_t pt_start_query(ENGINE_TASK *task) {
  PT_QUERY_STATE *q = &task->_query;
  // Only one server hub query may be open at a time. on_shub relies on this early return when it
  // leaves origin mode.
  if (q->_shub_state == PT_HUB_QUERYING) return QV_SUCCESS;
  if (task->_private_address != 0) {
    q->_shub_state = q->_phub_state = q->_tracker_state = q->_cdn_state = PT_HUB_FINISHED;
    q->_partner_cdn_state = PT_HUB_FINISHED;
    return shub_no_more(task);
  }
  // Set before any query, since every answer finds its task through this holder.
  task->_holder._task = task;
  task->_holder._file_index = CM_FILE_INDEX_SELF;
  DATA_MANAGER *dm = &task->_data_manager;
  uint8_t cid[20];
  bool has_cid = dm_get_cid(dm, cid) == 1;
  char *url = nullptr;
  char *ref = nullptr;
  // The placeholder stands in the data manager for a task made by content id, so it must not be
  // sent to a hub as a URL.
  bool has_url = by_url_kind(task) && dm_get_origin_url(dm, &url) != 0 && url != nullptr &&
                 strcmp(url, PT_PLACEHOLDER_URL) != 0;
  if (by_url_kind(task)) {
    if (!has_cid && !has_url) return PT_ERR_NO_URL_NOR_CID;
  } else if (!has_cid) {
    return PT_ERR_CFG_CID;
  }
  // A server hub without a host is not asked: it is finished, and the data manager stops
  // waiting for its word.
  if (res_query_has_host(RES_QUERY_SHUB) == 0) {
    q->_shub_state = PT_HUB_FINISHED;
    uint8_t gcid[20];
    // Without a server hub the peer sources can still be asked, provided both ids are already
    // known.
    if (has_cid && task->_gcid_known != 0 && dm_get_shub_gcid(dm, gcid) == 1)
      start_query_phub_tracker_cdn(task, cid, gcid, dm_get_file_size(dm), bonus_count());
    return shub_no_more(task);
  }
  // The content id goes before the URL whenever it is known, because it names the content itself
  // and needs no re-encoding.
  if (has_cid) return ask_shub_by_cid(task, cid, true);
  dm_get_origin_ref_url(dm, &ref);
  q->_url_stage = 0;
  return ask_shub_by_url(task, url, ref);
}

// Ends every query and both timers. It can be called repeatedly: states that are finished and ids
// that are 0 leave nothing to cancel.
int32_t pt_stop_query(ENGINE_TASK *task) {
  PT_QUERY_STATE *q = &task->_query;
  void *holder = &task->_holder;
  const int32_t devices[5] = {RES_QUERY_SHUB, RES_QUERY_PHUB, RES_QUERY_TRACKER,
                              RES_QUERY_CDN_MANAGER, RES_QUERY_PARTNER_CDN};
  uint32_t *states[5] = {&q->_shub_state, &q->_phub_state, &q->_tracker_state, &q->_cdn_state,
                         &q->_partner_cdn_state};
  for (int i = 0; i < 5; ++i) {
    // Only an open query is cancelled. It must not answer later, because the holder it would
    // answer to lies inside the task.
    if (*states[i] == PT_HUB_QUERYING) res_query_cancel(holder, devices[i]);
    *states[i] = PT_HUB_FINISHED;
  }
  if (q->_shub_timer != 0) cancel_timer(q->_shub_timer);
  if (q->_peer_timer != 0) cancel_timer(q->_peer_timer);
  q->_shub_timer = q->_peer_timer = 0;
  return QV_SUCCESS;
}

// Switches between loading from the origin alone and from all servers. Tasks other than those made
// new from a URL have no such mode, and the call succeeds without effect.
int32_t pt_set_origin_mode(ENGINE_TASK *task, int32_t mode) {
  if (task == nullptr || task->_task_kind != 0 || task->_create_kind != PT_CREATE_NEW_BY_URL)
    return QV_SUCCESS;
  bool was_on = cm_get_origin_mode(&task->_connect_manager) != 0;
  cm_set_origin_mode(&task->_connect_manager, mode != 0 ? 1 : 0);
  if (mode == 0 && cm_get_origin_mode(&task->_connect_manager) == 0) {
    std::vector<std::pair<std::string, std::string>> held;
    // Swapped out first, so each held server is handed over once and the task's list is empty
    // while they are added.
    held.swap(task->_held_servers);
    for (const auto &server : held) {
      cm_add_server_resource(&task->_connect_manager, CM_FILE_INDEX_SELF, server.first.data(),
                             static_cast<uint32_t>(server.first.size()),
                             server.second.empty() ? nullptr : server.second.data(),
                             static_cast<uint32_t>(server.second.size()), 0);
    }
  }
  // Only a real change from on to off in a running task starts the hub flow; switching off again
  // costs nothing.
  if (was_on && mode == 0 && task->_state == PT_STATE_RUNNING) return pt_start_query(task);
  return QV_SUCCESS;
}

// Gives one re-encoded form of the URL per call and keeps the place in stage. For a GBK URL with
// escapes the calls can give the decoded text, GBK to UTF-8, Big5 to UTF-8 and UTF-8 to GBK,
// ending at stage 4. Stage 5 means that nothing is left.
int32_t pt_convert_url_format(uint32_t *stage, const char *url, char *out) {
  char decoded[PT_URL_SIZE];
  if (*stage == 0) {
    int32_t changed = url_object_to_noauth_decode_string(url, decoded, PT_URL_SIZE);
    if (changed < 0) {
      *stage = 5;  // no URL to re-encode: nothing later can succeed either
      return PT_ERR_CONVERT_URL;
    }
    // A decoded text equal to the URL would only repeat the query already made, so the same call
    // goes on to stage 1.
    if (changed > 0 || strcmp(decoded, url) != 0) {
      memcpy(out, decoded, strlen(decoded) + 1);
      *stage = 1;
      return QV_SUCCESS;
    }
    *stage = 1;
  }
  if (*stage >= 4) {
    *stage = 5;
    return PT_ERR_CONVERT_URL;
  }
  // Decoded afresh on each call, since only the stage is kept between calls.
  if (url_object_to_noauth_decode_string(url, decoded, PT_URL_SIZE) < 0) {
    *stage = 5;
    return PT_ERR_CONVERT_URL;
  }
  if (*stage == 1) {
    // The guessed code page decides where to enter the chain: GBK tries all conversions, Big5
    // skips the first, and UTF-8 goes straight to the one into GBK.
    int32_t page = qv_conjecture_code_page(decoded);
    if (page == QV_CODE_PAGE_GBK) {
      if (convert(qv_gbk_2_utf8, decoded, out)) {
        *stage = 2;
        return QV_SUCCESS;
      }
      *stage = 2;
    } else if (page == QV_CODE_PAGE_BIG5) {
      *stage = 2;
    } else if (page == QV_CODE_PAGE_UTF8) {
      *stage = 3;
    } else {
      *stage = 5;
      return PT_ERR_CONVERT_URL;
    }
  }
  if (*stage == 2) {
    if (convert(qv_big5_2_utf8, decoded, out)) {
      *stage = 3;
      return QV_SUCCESS;
    }
    *stage = 3;
  }
  if (*stage == 3) {
    if (convert(qv_utf8_2_gbk, decoded, out)) {
      *stage = 4;
      return QV_SUCCESS;
    }
  }
  *stage = 5;
  return PT_ERR_CONVERT_URL;
}

int32_t dt_add_server_resource_ex(ENGINE_TASK *task, const char *url, uint32_t url_len,
                                  const char *ref, uint32_t ref_len, int32_t origin) {
  if (task == nullptr || task->_private_address != 0) return QV_SUCCESS;
  if (origin == 0) {
    // In origin mode other servers are held back, up to 64, until pt_set_origin_mode switches the
    // mode off and adds them. What does not meet these conditions goes straight to the connect
    // manager.
    if (cm_get_origin_mode(&task->_connect_manager) != 0 &&
        task->_create_kind == PT_CREATE_NEW_BY_URL && url != nullptr && url_len < PT_URL_SIZE &&
        ref_len < PT_URL_SIZE && task->_held_servers.size() < 64) {
      task->_held_servers.emplace_back(std::string(url, url_len),
                                       ref != nullptr ? std::string(ref, ref_len) : std::string());
      return QV_SUCCESS;
    }
    cm_add_server_resource(&task->_connect_manager, CM_FILE_INDEX_SELF, url, url_len, ref, ref_len,
                           0);
    return QV_SUCCESS;
  }
  if (task->_task_kind != 0) return PT_ERR_BAD_KIND;
  // Lengths must stay below the buffer size, as the copies below add a terminating zero.
  if (url == nullptr || url_len == 0 || url_len >= PT_URL_SIZE || ref_len >= PT_URL_SIZE)
    return PT_ERR_BAD_URL;
  char u[PT_URL_SIZE];
  char r[PT_URL_SIZE] = "";
  memcpy(u, url, url_len);
  u[url_len] = '\0';
  if (ref != nullptr && ref_len != 0) {
    memcpy(r, ref, ref_len);
    r[ref_len] = '\0';
  }
  // The data manager learns the URL first, then the connect manager makes the resource, and the
  // data manager gets that resource last.
  QV_CHECK_VALUE(dm_set_origin_url_info(&task->_data_manager, u, r[0] != '\0' ? r : nullptr));
  RESOURCE *resource = nullptr;
  QV_CHECK_VALUE(cm_add_origin_server_resource(&task->_connect_manager, CM_FILE_INDEX_SELF, u,
                                               url_len, r[0] != '\0' ? r : nullptr, ref_len,
                                               &resource));
  return dm_set_origin_resource(&task->_data_manager, resource);
}

void dt_add_server_resource(void *user, const char *url, uint32_t url_len, const char *ref,
                            uint32_t ref_len, int32_t origin, uint8_t) {
  dt_add_server_resource_ex(task_of(user), url, url_len, ref, ref_len, origin);
}

void dt_add_peer_resource(void *user, const char *peerid, const uint8_t *gcid, uint64_t file_size,
                          uint8_t capability, uint32_t ip, uint16_t tcp_port, uint16_t udp_port,
                          uint8_t peer_byte, uint8_t source_kind) {
  ENGINE_TASK *task = task_of(user);
  if (task == nullptr || task->_task_kind != 0) return;
  uint8_t own[20];
  // A peer given without a GCID is taken to have the task's own file. If the task has no GCID yet,
  // there is nothing to match the peer against and it is dropped.
  if (gcid == nullptr) {
    if (dm_get_shub_gcid(&task->_data_manager, own) != 1) return;
    gcid = own;
    file_size = dm_get_file_size(&task->_data_manager);
  }
  cm_add_active_peer_resource(&task->_connect_manager, CM_FILE_INDEX_SELF, peerid, gcid, file_size,
                              capability, ip, tcp_port, udp_port, peer_byte, source_kind);
}
