// The task manager: module start and stop, the task list, the posted task calls, the task-info
// board and the mini-HTTP pause rule.
#include "task_manager/task_manager.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "common/errcode.h"
#include "common/qv_bytebuffer.h"
#include "common/range.h"
#include "common/rw_sharebrd.h"
#include "common/settings.h"
#include "connect_manager/global_connect_manager.h"
#include "data_manager/data_manager_module.h"
#include "data_manager/file_manager.h"
#include "ftp_data_pipe/ftp_data_pipe.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/mini_http.h"
#include "interface/qv_time.h"
#include "p2p_data_pipe/p2p_data_pipe.h"
#include "p2p_transfer_layer/ptl_interface.h"
#include "reporter/reporter.h"
#include "reporter/user_action_file.h"
#include "res_query/res_query.h"
#include "socket_proxy/cmd_proxy.h"
#include "socket_proxy/socket_proxy.h"
#include "socket_proxy/socket_proxy_dns.h"
#include "socket_proxy/speed_limit.h"

// The answer a streaming or search post gets when its slot in the registered table is null;
// forward sends it.
#define TM_NOT_SUPPORTED 2058

namespace {

// Everything that lives from init_task_manager to uninit_task_manager. Readers on other threads do
// not touch it: tm_get_task_info looks at g_tm_running and the board only, so these fields carry
// no lock.
struct TASK_MANAGER {
  uint32_t _start_time;
  uint32_t _start_time_copy;
  // Moves together with the size of _tasks: raised after the push_back in create_task, lowered
  // after the erase in tm_delete_task. Creation is refused once it reaches _task_limit.
  uint32_t _task_count;
  // The id given to the newest task. Ids count upward, so the id of a deleted task does not come
  // back until the 32-bit counter has wrapped.
  uint32_t _last_task_id;
  // Id of the repeating board timer, 0 when none runs. It is started by a successful tm_start_task
  // and cancelled when the last task is deleted or the manager ends.
  uint32_t _board_timer;
  std::vector<ENGINE_TASK *> _tasks;
  uint32_t _task_limit;
  // True while a creation or a deletion is in progress. A second one arriving meanwhile is
  // answered TM_ERR_PENDING, so the list is not changed in the middle of the first.
  bool _pending;
  // A pause or resume of the other tasks that met a board reader, done at the next update.
  bool _pause_waiting;
  // The task the waiting walk must spare. It is only compared with the list entries, never
  // followed, and tm_delete_task drops the waiting walk when this very task goes.
  ENGINE_TASK *_pause_task;
  // 1 pauses the other tasks; any other value resumes them.
  int32_t _pause_flag;
};

// Null before a successful start and after the stop. Timer callbacks and posted handlers test it
// because they can still arrive outside that span.
TASK_MANAGER *g_tm = nullptr;
// The one sign of life meant for other threads. It is raised after the board is bound and the
// manager is built, and lowered once the manager has been freed.
std::atomic<bool> g_tm_running{false};
// Called after a board update that saw a task end or a size become known. Null means nobody is
// told.
std::atomic<void (*)(void)> g_end_hook{nullptr};
uint32_t g_end_wake = 0;      // the pending board update of tm_task_may_have_ended, 0 when none
bool g_size_learned = false;  // a task learned its file size since the last board update
// Mini-HTTP jobs started with priority 0 or higher and not yet given back through the resume hook.
// The global pipes stay paused while it is above zero.
uint32_t g_priority_jobs = 0;
// The records handed to readers, one per task in list order. A record whose _task_id is 0 is
// empty. Being static, the array outlives each run of the manager.
engine_task_info g_board[TM_BOARD_RECORDS];
TM_VOD_HANDLERS g_vod{};
TM_SEARCH_HANDLERS g_search{};

// One start and stop pair. The stop function runs only for an entry whose start succeeded, and
// neither pointer may be null, since the group loops call them untested.
struct Module {
  int32_t (*init)(void);
  int32_t (*uninit)(void);
};

int32_t settings_init_step() {
  return settings_initialize();
}
// Fills the stop slot of an entry that has nothing to undo, because group_uninit calls every slot
// without a null test.
int32_t no_uninit() {
  return QV_SUCCESS;
}
// Looks the handler up at the moment of the call, so the table must be registered before tm_init
// for its init to run. With no handler the step succeeds, and the engine starts without streaming.
int32_t vod_init() {
  return g_vod._init_module != nullptr ? g_vod._init_module() : QV_SUCCESS;
}
int32_t vod_uninit() {
  return g_vod._uninit_module != nullptr ? g_vod._uninit_module() : QV_SUCCESS;
}
int32_t search_init() {
  return g_search._init_module != nullptr ? g_search._init_module() : QV_SUCCESS;
}
int32_t search_uninit() {
  return g_search._uninit_module != nullptr ? g_search._uninit_module() : QV_SUCCESS;
}

// The three groups, each in start order.
const Module kBasic[] = {
    {bytebuffer_init, no_uninit},
    {settings_init_step, settings_uninitialize},
    {init_range_module, uninit_range_module},
    {init_dispatcher_module, uninit_dispatcher_module},
    {init_connect_manager_module, uninit_connect_manager_module},
    {init_data_manager_module, uninit_data_manager_module},
    {init_file_manager_module, uninit_file_manager_module},
    {init_socket_proxy_module, uninit_socket_proxy_module},
};
// Started only once the whole of kBasic is up, and stopped before any of it, so these modules may
// lean on the settings, dispatcher, data manager and socket proxy at both ends of their life.
const Module kSub[] = {
    {init_p2p_module, uninit_p2p_module},
    {init_res_query_module, uninit_res_query_module},
    {init_ptl_modular, uninit_ptl_modular},
    {init_http_pipe_module, uninit_http_pipe_module},
    {init_ftp_pipe_module, uninit_ftp_pipe_module},
    {init_reporter_module, uninit_reporter_module},
    {init_p2sp_task_module, uninit_p2sp_task_module},
    {init_mini_http, uninit_mini_http},
};
// Last up and first down. The streaming and search entries do nothing when no table is registered.
const Module kOther[] = {
    {vod_init, vod_uninit},
    {init_cmd_proxy_module, uninit_cmd_proxy_module},
    {search_init, search_uninit},
};

// Stops the first count entries, last one first, so that a module goes before those it was started
// after. Results are ignored: one failing stop does not keep the rest from being stopped.
template <size_t N>
void group_uninit(const Module (&group)[N], size_t count) {
  while (count > 0) group[--count].uninit();
}

// Starts the entries in order and leaves the group either fully started or fully stopped, so the
// caller has only the earlier groups to undo.
template <size_t N>
int32_t group_init(const Module (&group)[N]) {
  for (size_t i = 0; i < N; ++i) {
    int32_t ret = group[i].init();
    if (ret != QV_SUCCESS) {
      // i is the entry that failed, and it is not stopped itself. If the fourth entry fails, i is
      // 3 and entries 2, 1 and 0 are stopped in that order.
      group_uninit(group, i);
      return qv_map_ret(ret);
    }
  }
  return QV_SUCCESS;
}

void resume_after_mini_http() {
  tm_resume_global_pipes_after_close_mini_http();
}

uint16_t local_tcp_port() {
  return ptl_get_local_tcp_port();
}
uint16_t local_udp_port() {
  return ptl_get_local_udp_port();
}

// Empties the board under the writer flag, waiting for a reader to leave (start and stop only).
void clear_board_records() {
  void *data = nullptr;
  // Up to 1000 tries with a pause of 1 ms after each failure, so a reader that never leaves delays
  // a start or stop by about a second, not forever.
  for (int i = 0; i < 1000 && begin_write_data(&data) != QV_SUCCESS; ++i) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  // A pointer still null means the writer flag was not obtained. The records are then left alone,
  // and end_write_data is skipped because there is no flag of ours to release.
  if (data == nullptr) return;
  memset(g_board, 0, sizeof g_board);
  end_write_data();
}

// Builds the manager in a local pointer and publishes it in g_tm as the last step, so a failure on
// the way leaves g_tm null and tm_init can be tried again.
int32_t init_task_manager(ENGINE_PROXY *proxy) {
  auto *tm = new (std::nothrow) TASK_MANAGER();
  if (tm == nullptr) return QV_ERR_OUT_OF_MEMORY;
  int32_t limit = TM_DEFAULT_MAX_TASKS;
  settings_get_int_item("system.max_tasks", &limit);
  // Clamps the stored setting to 0..TM_MAX_TASKS before the unsigned cast. A stored -5 becomes 0,
  // and create_task then refuses every creation until tm_set_task_num raises the limit; without
  // the clamp it would turn into a huge limit.
  if (limit > TM_MAX_TASKS) limit = TM_MAX_TASKS;
  if (limit < 0) limit = 0;
  tm->_task_limit = static_cast<uint32_t>(limit);
  // With no proxy given, the proxy items already in the settings stay as they are.
  if (proxy != nullptr) {
    settings_set_int_item("proxy.type", static_cast<int32_t>(proxy->_type));
    settings_set_str_item("proxy.host", proxy->_host);
    settings_set_int_item("proxy.port", static_cast<int32_t>(proxy->_port));
    settings_set_str_item("proxy.user", proxy->_user);
    settings_set_str_item("proxy.password", proxy->_password);
  }
  int32_t ret = qv_time(&tm->_start_time);
  if (ret != QV_SUCCESS) {
    delete tm;
    return ret;
  }
  tm->_start_time_copy = tm->_start_time;
  // The share board is bound once for the process: rebinding it clears its flags, which a
  // reader still inside from the last run would then no longer hold.
  static bool bound = false;
  if (!bound) {
    init_default_rw_sharebrd(g_board);
    bound = true;
  }
  // Comes after the binding, since the writer flag it takes belongs to the bound board.
  clear_board_records();
  g_tm = tm;
  return QV_SUCCESS;
}

// Refuses while any task is still listed, idle and stopped ones included: the caller has to delete
// them all first. On a refusal nothing has been changed.
int32_t uninit_task_manager() {
  if (g_tm == nullptr) return -1;
  if (!g_tm->_tasks.empty()) return TM_ERR_NOT_STOPPED;
  // Both timers are cancelled before the manager is freed. A cancel message that arrives
  // afterwards finds g_tm null in on_board_timer, or returns at once in on_end_wake.
  if (g_tm->_board_timer != 0) cancel_timer(g_tm->_board_timer);
  if (g_end_wake != 0) cancel_timer(g_end_wake);
  // Must be zeroed although the timer is gone: tm_task_may_have_ended takes a nonzero id for a
  // wake still to come and would never arm one in the next run.
  g_end_wake = 0;
  clear_board_records();
  delete g_tm;
  g_tm = nullptr;
  return QV_SUCCESS;
}

ENGINE_CALL *call_of(void *call) {
  return static_cast<ENGINE_CALL *>(call);
}

// Answers -1 when there is no task manager; true when the handler may go on.
bool have_manager(ENGINE_CALL *call) {
  if (g_tm != nullptr) return true;
  // The call has its answer from here on, so a handler that gets false just returns 0 and must not
  // answer a second time.
  engine_call_answer(call, -1);
  return false;
}

int32_t find_task(uint32_t id, ENGINE_TASK **task) {
  return tm_get_task_by_id(id, task);
}

// Copies what the task holds without refreshing it. For a task that is no longer active the record
// therefore repeats the figures of its last update.
void copy_record(ENGINE_TASK *t, engine_task_info *r) {
  r->_task_id = t->_task_id;
  r->_speed = t->_speed;
  r->_server_speed = t->_server_speed;
  r->_peer_speed = t->_peer_speed;
  r->_upload_speed = t->_upload_speed;
  r->_percent = t->_percent;
  r->_working_server_pipes = t->_working_server_pipes;
  r->_connecting_server_pipes = t->_connecting_server_pipes;
  r->_working_peer_pipes = t->_working_peer_pipes;
  r->_connecting_peer_pipes = t->_connecting_peer_pipes;
  // The 64-bit amounts are split into two 32-bit halves. A file of 5 GiB, 5368709120 bytes, gives
  // low 1073741824 and high 1; a reader rebuilds it as high * 2^32 + low.
  r->_file_size_low = static_cast<uint32_t>(t->_file_size);
  r->_file_size_high = static_cast<uint32_t>(t->_file_size >> 32);
  r->_state = t->_state;
  r->_failure_code = static_cast<uint32_t>(t->_failure_code);
  r->_start_time = t->_start_time;
  r->_last_running_time = t->_last_running_time;
  r->_file_created = t->_file_created;
  r->_downloaded_low = static_cast<uint32_t>(t->_downloaded_bytes);
  r->_downloaded_high = static_cast<uint32_t>(t->_downloaded_bytes >> 32);
  r->_written_low = static_cast<uint32_t>(t->_written_bytes);
  r->_written_high = static_cast<uint32_t>(t->_written_bytes >> 32);
}

// The two states in which a task is still refreshed, paused and resumed with the others, and given
// its periodic data-manager work. Once it leaves them, its figures stand still.
bool active(ENGINE_TASK *t) {
  return t->_state == PT_STATE_RUNNING || t->_state == PT_STATE_VOD_COMPLETE;
}

// The walk of tm_pause_download_except_task, with the writer flag held.
int32_t pause_except(ENGINE_TASK *task, int32_t flag) {
  for (ENGINE_TASK *t : g_tm->_tasks) {
    if (t == task || !active(t)) continue;
    CONNECT_MANAGER *cm = &t->_connect_manager;
    if (flag == 1) {
      // A task already paused is passed over, so repeating the same pause does nothing more. The
      // resume branch mirrors this with tasks that are not paused.
      if (cm_is_pause_pipes(cm) == 0) {
        int32_t ret = cm_pause_pipes(cm);
        // The first failure ends the walk: tasks paused before it stay paused and those after it
        // are not reached.
        if (ret != QV_SUCCESS) return ret;
        // The dispatcher is stopped only after the pipes are paused, and started again only after
        // they are resumed.
        ds_stop_dispatcher(&t->_dispatcher);
      }
    } else if (cm_is_pause_pipes(cm) != 0) {
      pt_set_cdn_mode(t, 1);
      cm_resume_pipes(cm);
      ds_start_dispatcher(&t->_dispatcher);
    }
  }
  return QV_SUCCESS;
}

// Runs every TM_BOARD_INTERVAL_MS while the timer lives. The board comes first, so a task that
// ends in that update is no longer active when the data-manager work is handed out below.
void on_board_timer(const MSG_INFO *, int32_t err, int32_t, uint32_t, uint32_t) {
  if (g_tm == nullptr) return;
  // After a critical error the periodic work stops altogether, and the board keeps its last
  // contents.
  if (get_critical_error() != 0) return;
  if (err != MSG_CANCELLED) {
    tm_update_task_info();
    cm_do_global_connect_dispatch();
    for (ENGINE_TASK *t : g_tm->_tasks) {
      if (active(t)) dm_handle_extra_things(&t->_data_manager);
    }
  }
  res_query_update_hub();
}

// Does nothing when the timer already runs, so every successful task start may call it. The -1
// makes the timer repeat until it is cancelled.
void start_board_timer() {
  if (g_tm->_board_timer != 0) return;
  start_timer(on_board_timer, -1, TM_BOARD_INTERVAL_MS, 0, 0, &g_tm->_board_timer);
}

// Creation handlers share this: the words are the PT_CREATE_PARAM and the out id.
int32_t create_task(ENGINE_CALL *call, int32_t (*make)(const PT_CREATE_PARAM *, ENGINE_TASK **)) {
  if (g_tm->_task_count >= g_tm->_task_limit) return TM_ERR_TASK_FULL;
  if (g_tm->_pending) return TM_ERR_PENDING;
  // Raised around the call to make and lowered before its result is looked at, so a failed
  // creation does not block later ones.
  g_tm->_pending = true;
  auto *param = reinterpret_cast<const PT_CREATE_PARAM *>(call->_words[0]);
  auto *out_id = reinterpret_cast<uint32_t *>(call->_words[1]);
  ENGINE_TASK *task = nullptr;
  int32_t ret = make(param, &task);
  g_tm->_pending = false;
  if (ret != QV_SUCCESS) return ret;
  // An id is taken only after make has succeeded, so failed creations use none up.
  uint32_t id = g_tm->_last_task_id + 1;
  // After 4294967295 the sum wraps to 0, which is the mark of an empty board record, so 1 is used
  // instead.
  if (id == 0) id = 1;
  g_tm->_last_task_id = id;
  task->_task_id = id;
  // The task becomes visible to lookups and to the board only here, fully made and with its id
  // set.
  g_tm->_tasks.push_back(task);
  ++g_tm->_task_count;
  *out_id = id;
  return QV_SUCCESS;
}

// The result travels in the call. The return value only says that the handler itself ran, which is
// why it is QV_SUCCESS even when the answer is an error.
int32_t answer(void *call, int32_t result) {
  engine_call_answer(call_of(call), result);
  return QV_SUCCESS;
}

// Forwards a streaming or search post to its registered handler, or answers 2058.
int32_t forward(ENGINE_HANDLER handler, void *call) {
  // A registered handler receives the call unanswered, and answering it becomes that handler's
  // duty.
  if (handler == nullptr) return answer(call, TM_NOT_SUPPORTED);
  return handler(call);
}

}  // namespace

// ---- Registration ----------------------------------------------------------------------------

void tm_register_vod_handlers(const TM_VOD_HANDLERS *handlers) {
  // The table is copied, so the caller's struct may go away afterwards; null clears all slots. The
  // module stop looks up its handler in whatever table is set at that time.
  g_vod = handlers != nullptr ? *handlers : TM_VOD_HANDLERS{};
}
const TM_VOD_HANDLERS *tm_vod_handlers(void) {
  return &g_vod;
}
void tm_register_search_handlers(const TM_SEARCH_HANDLERS *handlers) {
  g_search = handlers != nullptr ? *handlers : TM_SEARCH_HANDLERS{};
}
const TM_SEARCH_HANDLERS *tm_search_handlers(void) {
  return &g_search;
}

// ---- Life ------------------------------------------------------------------------------------

int32_t tm_init(void *proxy) {
  // A second start without a stop between is refused before anything is touched.
  if (g_tm != nullptr) return TM_ERR_EXISTS;
  g_priority_jobs = 0;
  QV_CHECK_VALUE(engine_post_init());
  MINI_HTTP_ENGINE_HOOKS hooks{resume_after_mini_http};
  mini_http_register_engine_hooks(&hooks);
  res_query_register_local_port_source(local_tcp_port, local_udp_port);
  // Each level undoes only its own group when something after it fails, because group_init has
  // already undone its own partial start. If kOther fails, kSub and then kBasic are stopped; if
  // init_task_manager fails, all three are.
  int32_t ret = group_init(kBasic);
  if (ret == QV_SUCCESS) {
    ret = group_init(kSub);
    if (ret == QV_SUCCESS) {
      ret = group_init(kOther);
      if (ret == QV_SUCCESS) {
        ret = init_task_manager(static_cast<ENGINE_PROXY *>(proxy));
        if (ret == QV_SUCCESS) {
          // Stored last and with release order, so a reader that loads true also sees the bound
          // and cleared board.
          g_tm_running.store(true, std::memory_order_release);
          return QV_SUCCESS;
        }
        group_uninit(kOther, std::size(kOther));
      }
      group_uninit(kSub, std::size(kSub));
    }
    group_uninit(kBasic, std::size(kBasic));
  }
  mini_http_register_engine_hooks(nullptr);
  return ret;
}

int32_t tm_uninit(void *) {
  // The manager goes first, while its modules still run. If it refuses, because tasks remain or it
  // was never started, the modules are not touched and the engine stays as it was.
  int32_t ret = uninit_task_manager();
  if (ret != QV_SUCCESS) return ret;
  g_tm_running.store(false, std::memory_order_release);
  group_uninit(kOther, std::size(kOther));
  group_uninit(kSub, std::size(kSub));
  group_uninit(kBasic, std::size(kBasic));
  mini_http_register_engine_hooks(nullptr);
  return QV_SUCCESS;
}

int32_t tm_force_close_resource(void) {
  force_close_res_query_module_res();
  socket_proxy_release_orphan_records();
  force_close_report_module_res();
  force_close_ptl_modular_res();
  if (g_search._force_close != nullptr) g_search._force_close();
  return QV_SUCCESS;
}

bool tm_is_running(void) {
  return g_tm_running.load(std::memory_order_acquire);
}

// ---- Posted handlers -------------------------------------------------------------------------

int32_t tm_create_new_task_by_url(void *call) {
  // The creation handlers share this shape and differ only in the pt_ function that builds the
  // task. Limit, pending check, id and list entry are all create_task's work.
  if (!have_manager(call_of(call))) return 0;
  return answer(call, create_task(call_of(call), pt_create_new_task_by_url));
}
int32_t tm_create_continue_task_by_url(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return answer(call, create_task(call_of(call), pt_create_continue_task_by_url));
}
int32_t tm_create_new_task_by_qcid(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return answer(call, create_task(call_of(call), pt_create_new_task_by_qcid));
}
int32_t tm_create_continue_task_by_qcid(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return answer(call, create_task(call_of(call), pt_create_continue_task_by_qcid));
}
int32_t tm_create_task_by_qcid_file_size_gcid(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return answer(call, create_task(call_of(call), pt_create_task_by_qcid_file_size_gcid));
}

// Each step runs only if those before it succeeded, so the answer is the first error met. A task
// can be started only from the idle state.
int32_t tm_start_task(void *call) {
  if (!have_manager(call_of(call))) return 0;
  ENGINE_TASK *task = nullptr;
  int32_t ret = find_task(static_cast<uint32_t>(call_of(call)->_words[0]), &task);
  if (ret == QV_SUCCESS && task->_state != PT_STATE_IDLE) ret = TM_ERR_NOT_IDLE;
  if (ret == QV_SUCCESS) ret = pt_start_task(task);
  if (ret == QV_SUCCESS) {
    // Written at once so that a reader finds the started task without waiting for the first timer
    // tick.
    tm_update_task_info();
    start_board_timer();
  }
  return answer(call, ret);
}

// Accepts ended tasks as well as active ones, and refuses only idle and already stopped ones. The
// task stays listed and keeps its id until tm_delete_task.
int32_t tm_stop_task(void *call) {
  if (!have_manager(call_of(call))) return 0;
  ENGINE_TASK *task = nullptr;
  int32_t ret = find_task(static_cast<uint32_t>(call_of(call)->_words[0]), &task);
  if (ret == QV_SUCCESS && (task->_state == PT_STATE_IDLE || task->_state == PT_STATE_STOPPED)) {
    ret = TM_ERR_WRONG_STATE;
  }
  if (ret == QV_SUCCESS) {
    // A last refresh while the task still counts as active, since update_board does not refresh it
    // after the stop.
    if (active(task)) tm_update_task_info();
    // Streaming lets go of the task first, while it has not yet been stopped.
    if (g_vod._stop_task != nullptr) g_vod._stop_task(task);
    pt_stop_task(task);
  }
  return answer(call, ret);
}

// Takes only tasks that are idle or stopped, so an active or ended one has to go through
// tm_stop_task before it.
int32_t tm_delete_task(void *call) {
  if (!have_manager(call_of(call))) return 0;
  ENGINE_TASK *task = nullptr;
  int32_t ret = find_task(static_cast<uint32_t>(call_of(call)->_words[0]), &task);
  if (ret == QV_SUCCESS && task->_state != PT_STATE_IDLE && task->_state != PT_STATE_STOPPED)
    ret = TM_ERR_NOT_STOPPED;
  if (ret == QV_SUCCESS && g_tm->_pending) ret = TM_ERR_PENDING;
  if (ret != QV_SUCCESS) return answer(call, ret);
  g_tm->_pending = true;
  // Forgets a waiting walk that was to spare this task; otherwise its pointer would be kept after
  // the task is gone.
  if (g_tm->_pause_waiting && g_tm->_pause_task == task) g_tm->_pause_waiting = false;
  // Saved now because the task must not be read once pt_delete_task has returned. The board search
  // below needs the id, and the list search compares the pointer alone.
  uint32_t id = task->_task_id;
  // Whatever this returns, the task leaves the board and the list; the result is only passed on as
  // the answer.
  ret = pt_delete_task(task);
  void *data = nullptr;
  if (begin_write_data(&data) == QV_SUCCESS) {
    for (engine_task_info &r : g_board) {
      if (r._task_id == id) r = engine_task_info{};
    }
    end_write_data();
  }
  for (auto it = g_tm->_tasks.begin(); it != g_tm->_tasks.end(); ++it) {
    if (*it == task) {
      g_tm->_tasks.erase(it);
      break;
    }
  }
  --g_tm->_task_count;
  // With no tasks left there is nothing to refresh. Zeroing the id lets the next tm_start_task
  // start a new timer.
  if (g_tm->_tasks.empty() && g_tm->_board_timer != 0) {
    cancel_timer(g_tm->_board_timer);
    g_tm->_board_timer = 0;
  }
  g_tm->_pending = false;
  return answer(call, ret);
}

// On entry *count is the room in ids, on return the number of tasks. With 5 tasks and room for 3,
// ids holds three zeros, *count becomes 5 and the answer is TM_ERR_ARRAY_TOO_SMALL, so the caller
// knows what to allocate.
int32_t tm_get_all_task_id(void *call) {
  if (!have_manager(call_of(call))) return 0;
  auto *count = reinterpret_cast<uint32_t *>(call_of(call)->_words[0]);
  auto *ids = reinterpret_cast<uint32_t *>(call_of(call)->_words[1]);
  memset(ids, 0, *count * sizeof(uint32_t));
  // With no tasks *count keeps the caller's value, so the answer code and not the count tells that
  // the list is empty.
  if (g_tm->_tasks.empty()) return answer(call, TM_ERR_NO_TASKS);
  uint32_t n = static_cast<uint32_t>(g_tm->_tasks.size());
  if (*count < n) {
    *count = n;
    return answer(call, TM_ERR_ARRAY_TOO_SMALL);
  }
  *count = n;
  for (uint32_t i = 0; i < n; ++i) ids[i] = g_tm->_tasks[i]->_task_id;
  return answer(call, QV_SUCCESS);
}

int32_t tm_get_task_qcid(void *call) {
  if (!have_manager(call_of(call))) return 0;
  ENGINE_TASK *task = nullptr;
  int32_t ret = find_task(static_cast<uint32_t>(call_of(call)->_words[0]), &task);
  // An idle task has not been started yet and is refused here, as it is for the file name.
  if (ret == QV_SUCCESS && task->_state == PT_STATE_IDLE) ret = TM_ERR_WRONG_STATE;
  if (ret == QV_SUCCESS)
    ret = pt_get_task_qcid(task, reinterpret_cast<uint8_t *>(call_of(call)->_words[1]));
  return answer(call, ret);
}

int32_t tm_get_task_file_name(void *call) {
  if (!have_manager(call_of(call))) return 0;
  ENGINE_TASK *task = nullptr;
  int32_t ret = find_task(static_cast<uint32_t>(call_of(call)->_words[0]), &task);
  if (ret == QV_SUCCESS && task->_state == PT_STATE_IDLE) ret = TM_ERR_WRONG_STATE;
  if (ret == QV_SUCCESS)
    ret = pt_get_task_file_name(task, reinterpret_cast<char *>(call_of(call)->_words[1]),
                                reinterpret_cast<uint32_t *>(call_of(call)->_words[2]));
  return answer(call, ret);
}

int32_t tm_add_task_resource(void *call) {
  if (!have_manager(call_of(call))) return 0;
  ENGINE_TASK *task = nullptr;
  int32_t ret = find_task(static_cast<uint32_t>(call_of(call)->_words[0]), &task);
  if (ret == QV_SUCCESS)
    ret = dt_add_task_res(task,
                          reinterpret_cast<const ENGINE_TASK_RESOURCE *>(call_of(call)->_words[1]));
  return answer(call, ret);
}

int32_t tm_set_task_write_mode(void *call) {
  if (!have_manager(call_of(call))) return 0;
  ENGINE_TASK *task = nullptr;
  int32_t ret = find_task(static_cast<uint32_t>(call_of(call)->_words[0]), &task);
  if (ret == QV_SUCCESS)
    ret = file_info_set_write_mode(&task->_data_manager._file,
                                   static_cast<uint32_t>(call_of(call)->_words[1]));
  return answer(call, ret);
}

// Both modes can be chosen only before the start. no_disk picks between the two data-manager
// calls; the checks are the same.
static int32_t set_vod_mode(void *call, bool no_disk) {
  if (!have_manager(call_of(call))) return 0;
  ENGINE_TASK *task = nullptr;
  int32_t ret = find_task(static_cast<uint32_t>(call_of(call)->_words[0]), &task);
  if (ret == QV_SUCCESS && task->_state != PT_STATE_IDLE) ret = TM_ERR_NOT_IDLE;
  // A task continued by URL is always refused. One continued by cid is refused only when its
  // _vod_origin is 0, so a continued streaming task may still change mode.
  if (ret == QV_SUCCESS &&
      (task->_create_kind == PT_CREATE_CONTINUE_BY_URL ||
       (task->_create_kind == PT_CREATE_CONTINUE_BY_CID && task->_vod_origin == 0))) {
    ret = TM_ERR_VOD_MODE;
  }
  if (ret == QV_SUCCESS) {
    ret = no_disk ? dm_vod_set_no_disk_mode(&task->_data_manager)
                  : dm_vod_set_check_data_mode(&task->_data_manager);
  }
  return answer(call, ret);
}
int32_t tm_set_task_check_data(void *call) {
  return set_vod_mode(call, false);
}
int32_t tm_set_task_no_disk(void *call) {
  return set_vod_mode(call, true);
}

int32_t tm_set_task_num(void *call) {
  if (!have_manager(call_of(call))) return 0;
  // Whatever count is passed, the engine holds up to 64 tasks.
  g_tm->_task_limit = TM_MAX_TASKS;
  return answer(call, settings_set_int_item("system.max_tasks", TM_MAX_TASKS));
}

int32_t tm_set_task_connection_limit(void *call) {
  if (!have_manager(call_of(call))) return 0;
  // The word is the pipe limit itself, not a task id: this call names no task.
  return answer(call, cm_set_task_max_pipe(static_cast<uint32_t>(call_of(call)->_words[0])));
}

// Takes a block and not a call, so there is no answer: a request that is dropped below leaves no
// trace for the poster.
int32_t tm_set_speed_limit(void *block) {
  uintptr_t words[2];
  engine_block_read(static_cast<ENGINE_BLOCK *>(block), words, 2);
  if (g_tm == nullptr) return QV_SUCCESS;
  int32_t enabled = 1;
  // When limiting is switched off in the settings, the request changes neither the running limits
  // nor the stored ones.
  settings_get_bool_item("system.enable_limit_speed", &enabled);
  if (enabled == 0) return QV_SUCCESS;
  auto down = static_cast<int32_t>(words[0]);
  auto up = static_cast<int32_t>(words[1]);
  sl_set_speed_limit(down, up);
  // Saved under the names that the speed limiter reads when it starts, so the limits hold in the
  // next run too.
  settings_set_int_item("system.download_limit_speed", down);
  settings_set_int_item("system.upload_limit_speed", up);
  return QV_SUCCESS;
}

int32_t tm_set_system_path(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return answer(call, settings_set_str_item("system.system_path", reinterpret_cast<const char *>(
                                                                      call_of(call)->_words[0])));
}

static int32_t http_job(void *call, bool post) {
  if (!have_manager(call_of(call))) return 0;
  auto *request = reinterpret_cast<const MINI_HTTP_REQUEST *>(call_of(call)->_words[0]);
  auto *job = reinterpret_cast<uint32_t *>(call_of(call)->_words[1]);
  bool priority = request->priority >= 0;
  // The pipes are paused before the request is made, so that it does not begin in competition with
  // the downloads.
  if (priority) cm_pause_global_pipes();
  int32_t ret = post ? qv_http_post(request, job) : qv_http_get(request, job);
  if (ret == QV_SUCCESS && priority) {
    // Only a job that really started is counted. If one job runs and a second fails to start, the
    // count stays 1 and the pipes stay paused for the first; only with a count of 0 does the
    // failure resume them.
    ++g_priority_jobs;
  } else if (ret != QV_SUCCESS && priority && g_priority_jobs == 0) {
    cm_resume_global_pipes();
  }
  return answer(call, ret);
}
int32_t tm_http_get(void *call) {
  return http_job(call, false);
}
int32_t tm_http_post(void *call) {
  return http_job(call, true);
}
int32_t tm_http_close(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return answer(call, qv_http_close(static_cast<uint32_t>(call_of(call)->_words[0])));
}
int32_t tm_http_clear(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return answer(call, qv_http_clear());
}
int32_t tm_logout(void *call) {
  // Changes nothing: the answer only tells whether a manager exists.
  return answer(call, g_tm == nullptr ? -1 : QV_SUCCESS);
}

int32_t tm_set_host_ip(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return answer(call, dns_add_domain_ip(reinterpret_cast<const char *>(call_of(call)->_words[0]),
                                        reinterpret_cast<const char *>(call_of(call)->_words[1])));
}
int32_t tm_clear_host_ip(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return answer(call, dns_clear_domain());
}

int32_t tm_vod_read_file(void *call) {
  // This and the streaming handlers after it check for the manager first, so without one the
  // answer is -1 and not 2058, even when no handler is registered.
  if (!have_manager(call_of(call))) return 0;
  return forward(g_vod._read_file, call);
}
int32_t tm_vod_get_bitrate(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return forward(g_vod._get_bitrate, call);
}
int32_t tm_vod_get_download_position(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return forward(g_vod._get_download_position, call);
}
int32_t tm_vod_get_buffer_percent(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return forward(g_vod._get_buffer_percent, call);
}
int32_t tm_vod_stop_vod(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return forward(g_vod._stop_vod, call);
}
int32_t tm_vod_report(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return forward(g_vod._report, call);
}
int32_t tm_vod_set_vod_buffer_size(void *block) {
  // A posted block has no answer to carry an error, so without a manager or a handler the request
  // is passed over silently. The same holds for the buffer time.
  if (g_tm == nullptr || g_vod._set_vod_buffer_size == nullptr) return QV_SUCCESS;
  return g_vod._set_vod_buffer_size(block);
}
int32_t tm_vod_set_buffer_time(void *block) {
  if (g_tm == nullptr || g_vod._set_buffer_time == nullptr) return QV_SUCCESS;
  return g_vod._set_buffer_time(block);
}
int32_t tm_start_search_server(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return forward(g_search._start_search_server, call);
}
int32_t tm_stop_search_server(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return forward(g_search._stop_search_server, call);
}
int32_t tm_restart_search_server(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return forward(g_search._restart_search_server, call);
}

int32_t tm_reporter_set_version(void *call) {
  if (!have_manager(call_of(call))) return 0;
  ENGINE_CALL *c = call_of(call);
  return answer(call, reporter_set_version(reinterpret_cast<const char *>(c->_words[0]),
                                           static_cast<int32_t>(c->_words[1]),
                                           static_cast<int32_t>(c->_words[2])));
}
int32_t tm_reporter_new_install(void *call) {
  if (!have_manager(call_of(call))) return 0;
  return answer(call, reporter_new_install(static_cast<int32_t>(call_of(call)->_words[0])));
}
int32_t tm_reporter_mobile_user_action_to_file(void *call) {
  if (!have_manager(call_of(call))) return 0;
  ENGINE_CALL *c = call_of(call);
  return answer(
      call, reporter_mobile_user_action_to_file(
                static_cast<int32_t>(c->_words[0]), static_cast<int32_t>(c->_words[1]),
                reinterpret_cast<const char *>(c->_words[2]), static_cast<int32_t>(c->_words[3])));
}

// ---- For other modules -----------------------------------------------------------------------

int32_t tm_get_task_by_id(uint32_t task_id, ENGINE_TASK **task) {
  // No manager and an empty list give the same error; an id that is not found among existing tasks
  // gives TM_ERR_NO_TASK_ID. *task is written only on success.
  if (g_tm == nullptr || g_tm->_tasks.empty()) return TM_ERR_NO_TASKS;
  for (ENGINE_TASK *t : g_tm->_tasks) {
    if (t->_task_id == task_id) {
      *task = t;
      return QV_SUCCESS;
    }
  }
  return TM_ERR_NO_TASK_ID;
}

// Answers 1 or 0, not an error code; without a manager no task exists, so it is 0. The cid and URL
// forms work alike.
int32_t tm_is_task_exist(const uint8_t *gcid) {
  if (g_tm == nullptr) return 0;
  for (ENGINE_TASK *t : g_tm->_tasks) {
    if (pt_is_task_exist_by_gcid(t, gcid)) return 1;
  }
  return 0;
}

int32_t tm_is_task_exist_by_cid(const uint8_t *cid) {
  if (g_tm == nullptr) return 0;
  for (ENGINE_TASK *t : g_tm->_tasks) {
    if (pt_is_task_exist_by_cid(t, cid)) return 1;
  }
  return 0;
}

int32_t tm_is_task_exist_by_url(const char *url) {
  if (g_tm == nullptr) return 0;
  for (ENGINE_TASK *t : g_tm->_tasks) {
    if (pt_is_task_exist_by_url(t, url)) return 1;
  }
  return 0;
}

// Takes the first task in list order that matches. The result points into the task itself, so it
// must not be kept past that task's deletion.
CONNECT_MANAGER *tm_get_task_connect_manager(const uint8_t *gcid, uint32_t *file_index) {
  if (g_tm == nullptr) return nullptr;
  for (ENGINE_TASK *t : g_tm->_tasks) {
    if (pt_is_task_exist_by_gcid(t, gcid)) {
      if (file_index != nullptr) *file_index = CM_FILE_INDEX_SELF;
      return &t->_connect_manager;
    }
  }
  return nullptr;
}

int32_t tm_pause_download_except_task(ENGINE_TASK *task, int32_t flag) {
  if (g_tm == nullptr) return -1;
  void *data = nullptr;
  if (begin_write_data(&data) != QV_SUCCESS) {
    // A reader holds the board: the walk is done at the next board update.
    g_tm->_pause_waiting = true;
    // Only one request can wait: a later one replaces it. Success is returned before the walk is
    // made, so an error in the delayed walk reaches nobody.
    g_tm->_pause_task = task;
    g_tm->_pause_flag = flag;
    return QV_SUCCESS;
  }
  // A request carried out now overrides an older one still waiting. Otherwise a delayed pause
  // would undo, at the next update, the resume just made.
  g_tm->_pause_waiting = false;
  int32_t ret = pause_except(task, flag);
  end_write_data();
  return ret;
}

void tm_resume_global_pipes_after_close_mini_http(void) {
  // Keeps the unsigned count from going below zero, where it would wrap to 4294967295 and the
  // pipes would not be resumed. With two jobs open, the first close brings 2 to 1 and changes
  // nothing; the second brings it to 0 and resumes.
  if (g_priority_jobs == 0) return;
  if (--g_priority_jobs == 0) cm_resume_global_pipes();
}

namespace {
// The board update; false when a reader held the board, so nothing was written.
bool update_board() {
  // Having nothing to write counts as done, so on_end_wake does not arm itself again.
  if (g_tm == nullptr || g_tm->_tasks.empty()) return true;
  void *data = nullptr;
  if (begin_write_data(&data) != QV_SUCCESS) return false;
  // The delayed walk runs first, under the same writer flag, so the figures gathered below are
  // taken after the pause or resume.
  if (g_tm->_pause_waiting) {
    g_tm->_pause_waiting = false;
    pause_except(g_tm->_pause_task, g_tm->_pause_flag);
  }
  memset(g_board, 0, sizeof g_board);
  uint32_t next = 0;
  bool ended = false;
  for (ENGINE_TASK *t : g_tm->_tasks) {
    if (active(t)) {
      pt_update_task_info(t);
      // Only tasks that were active before the refresh get here, so an end is noticed in the one
      // update where the state changes and is not reported again in later ones.
      ended = ended || t->_state == PT_STATE_SUCCESS || t->_state == PT_STATE_FAILED;
    }
    // Tasks past the last board record get no entry, but they are still refreshed above and their
    // end is still noticed.
    if (next < TM_BOARD_RECORDS) copy_record(t, &g_board[next++]);
  }
  end_write_data();
  // Read and cleared before the hook runs, so a size learned during the hook is kept for the next
  // update.
  const bool sized = g_size_learned;
  g_size_learned = false;
  void (*hook)(void) = g_end_hook.load(std::memory_order_acquire);
  // Called after the writer flag is released, so a reader woken by the hook can get at the new
  // records.
  if ((ended || sized) && hook != nullptr) hook();
  return true;
}

void on_end_wake(const MSG_INFO *, int32_t err, int32_t, uint32_t, uint32_t) {
  if (err == MSG_CANCELLED) return;
  // Cleared before the update, since tm_task_may_have_ended arms nothing while this id is set.
  g_end_wake = 0;
  // A reader holding the board (for the time of one copy) would leave the end to the next
  // one-second update: the wake comes again at once instead.
  if (!update_board()) tm_task_may_have_ended();
}
}  // namespace

int32_t tm_update_task_info(void) {
  update_board();  // a busy board is written at the next update
  return QV_SUCCESS;
}

void tm_task_may_have_ended(void) {
  // Any number of calls before the wake fires lead to a single board update.
  if (g_tm == nullptr || g_end_wake != 0) return;
  // One shot with no delay: the update runs from the timer and not inside the caller. A failed
  // start leaves the id at 0, so the next call can try again.
  if (start_timer(on_end_wake, 1, 0, 0, 0, &g_end_wake) != QV_SUCCESS) g_end_wake = 0;
}

void tm_task_size_learned(void) {
  if (g_tm == nullptr) return;
  // The flag makes the hook run although no task ended. It survives a busy board, because
  // update_board returns before clearing it.
  g_size_learned = true;
  tm_task_may_have_ended();
}

void tm_set_task_end_hook(void (*hook)(void)) {
  // Null switches the notice off. The store pairs with the load in update_board, so the hook may
  // be set from another thread.
  g_end_hook.store(hook, std::memory_order_release);
}

// Reads the board and never the tasks, so the figures are as old as the last update, and a task
// not yet written there is answered TM_ERR_NO_TASK_ID.
int32_t tm_get_task_info(uint32_t task_id, engine_task_info *out) {
  if (!g_tm_running.load(std::memory_order_acquire)) return -1;
  // The board's flags admit one reader at a time: a second reader leaving would clear the flag
  // while the first still copies. Readers queue here; the engine thread never waits on them.
  static std::mutex readers;
  std::lock_guard<std::mutex> one_reader(readers);
  void *data = nullptr;
  begin_read_data_block(&data);
  int32_t ret = TM_ERR_NO_TASK_ID;
  if (data == nullptr) {
    ret = -1;
  } else {
    auto *board = static_cast<engine_task_info *>(data);
    for (uint32_t i = 0; i < TM_BOARD_RECORDS; ++i) {
      if (board[i]._task_id == task_id) {
        // The whole record is copied while the reader flag is held, so all its figures come from
        // the same update. When no record matches, *out is left untouched.
        memcpy(out, &board[i], sizeof *out);
        ret = QV_SUCCESS;
        break;
      }
    }
  }
  end_read_data();
  return ret;
}
