// The online clients' action list: sending, recording on the engine thread, dispatching on the
// manager thread.
#include "vzm/wz_common/wz_action_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/qv_define.h"
#include "http_data_pipe/mini_http.h"
#include "vzm/mini_task_interface.h"
#include "vzm/scheduler.h"
#include "vzm/vz_interface.h"
#include "vzm/wz_asyn_frame.h"

// An event asking for more than this gets the default block size, not this ceiling; see the size
// choice in on_http_event.
#define WZ_ACTION_MAX_PIECE (1u << 20)

namespace {

// Under wz_mini_lock: the listed actions by token (tokens are never reused, so a late event of
// a cancelled job cannot reach a new action at the same address), and the POST bodies the
// engine holds.
std::unordered_map<uintptr_t, WZ_ACTION *> g_live;
// Membership decides who frees a body: only the code whose erase removes the pointer calls free.
// Both the sent event and the failure path of send try it, so a body given back early is not freed
// twice.
std::unordered_set<char *> g_lent_bodies;
// Starts at 1 because 0 is the token of an action that was never listed; unlisting such an action
// therefore erases nothing from g_live.
uintptr_t g_next_token = 1;

// Engine thread: writes one piece of the answer. 0, or the failure to keep it.
int32_t record_bytes(WZ_ACTION *action, const char *data, uint32_t count) {
  // Called with wz_mini_lock held and only for a running action. Pieces are appended in the order
  // they arrive, in memory or in the file, and _write_offset counts what was really kept, even
  // when a later write fails.
  if (action->_answer_path.empty()) {
    // A piece that would pass the limit is refused whole. With the default limit of 32768 and
    // 30000 bytes kept, a piece of 3000 would make 33000, so none of it is stored.
    if (action->_answer.size() + count > action->_max_answer) return QV_ERR_BUFFER_NOT_ENOUGH;
    action->_answer.append(data, count);
    action->_write_offset += count;
    return QV_SUCCESS;
  }
  if (action->_fd < 0) {
    if (action->_file_made) return EIO;  // closed already: nothing more is kept
    unlink(action->_answer_path.c_str());
    action->_fd =
        open(action->_answer_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (action->_fd < 0) return errno != 0 ? errno : EIO;
    action->_file_made = true;
  }
  // One pwrite may take less than it is given, so the loop moves data, count and position on by
  // what was written. A result of 0 counts as an I/O error, since retrying it could loop without
  // end.
  off_t at = static_cast<off_t>(action->_write_offset);
  while (count > 0) {
    ssize_t n = pwrite(action->_fd, data, count, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data += n;
    count -= uint32_t(n);
    at += n;
    action->_write_offset += uint64_t(n);
  }
  return QV_SUCCESS;
}

// Takes no lock itself, so callers hold wz_mini_lock. A second call does nothing because _fd is -1
// by then. _file_made stays set, which keeps record_bytes from opening and truncating the finished
// file again.
void close_answer_file(WZ_ACTION *action) {
  if (action->_fd >= 0) close(action->_fd);
  action->_fd = -1;
}

// Engine thread.
int32_t on_http_event(vzm_http_event *event) {
  // Held for the whole event, so the manager thread cannot unlist and free the action while its
  // answer is being recorded. The mutex is not recursive: nothing called from here may take it
  // again.
  std::lock_guard<std::mutex> hold(wz_mini_lock());
  // Lent blocks come back whether or not their action is still listed.
  if (event->type == VZM_HTTP_EVENT_POST_SENT) {
    if (g_lent_bodies.erase(event->post_piece) != 0) free(event->post_piece);
    return QV_SUCCESS;
  }
  auto it = g_live.find(reinterpret_cast<uintptr_t>(event->user_data));
  WZ_ACTION *action = it != g_live.end() ? it->second : nullptr;
  if (action == nullptr || action->_state != WZ_ACTION_RUNNING) {
    // The block came from the malloc in the get-buffer case and has to be freed here too, because
    // a cancelled action has nobody else to do it.
    if (event->type == VZM_HTTP_EVENT_DATA) free(event->buffer);
    return WZ_ACTION_ERR_GONE;
  }
  switch (event->type) {
    case VZM_HTTP_EVENT_HEADER:
      if (event->response_header != nullptr)
        action->_status = int32_t(event->response_header->status_code);
      return QV_SUCCESS;
    case VZM_HTTP_EVENT_GET_BUFFER: {
      uint32_t wanted = *event->out_buffer_len;
      // Zero and anything above 1 MiB become 16384, and smaller wishes are raised to it: 4000
      // gives 16384, while 20000 stays 20000.
      if (wanted == 0 || wanted > WZ_ACTION_MAX_PIECE) wanted = WZ_ACTION_RECV_BUFFER;
      if (wanted < WZ_ACTION_RECV_BUFFER) wanted = WZ_ACTION_RECV_BUFFER;
      char *buffer = static_cast<char *>(malloc(wanted));
      if (buffer == nullptr) return QV_ERR_OUT_OF_MEMORY;
      *event->out_buffer = buffer;
      *event->out_buffer_len = wanted;
      return QV_SUCCESS;
    }
    case VZM_HTTP_EVENT_DATA: {
      int32_t ret = QV_SUCCESS;
      // A failure to keep the answer fails the action at its end: a cut answer file must not
      // pass for a whole one.
      if (event->byte_count != 0 && action->_error == 0) {
        ret = record_bytes(action, event->buffer, event->byte_count);
        // The first failure is remembered and returned for this piece alone. Later pieces are
        // dropped and answered with success; the end event then turns the stored error into the
        // failed state.
        if (ret != QV_SUCCESS) action->_error = ret;
      }
      free(event->buffer);
      return ret;
    }
    case VZM_HTTP_EVENT_END:
      // The file is closed before the state changes, under the same lock, so the dispatcher never
      // hands out a finished action whose file is still open.
      close_answer_file(action);
      // A failure of the job replaces an earlier recording error; a result of 0 leaves that error
      // standing, so the action still fails.
      if (event->result != 0) action->_error = event->result;
      action->_state = action->_error != 0 ? WZ_ACTION_FAILED : WZ_ACTION_DONE;
      return QV_SUCCESS;
    default:
      return QV_SUCCESS;
  }
}

// Takes the lock itself, so it must not be called with it held. Once it returns, events carrying
// this token find no action, and the manager thread alone uses the action. Calling it for an
// action that is not listed is harmless.
void unlist(WZ_ACTION *action) {
  std::lock_guard<std::mutex> hold(wz_mini_lock());
  if (action->_list != nullptr) action->_list->_actions.remove(action);
  g_live.erase(action->_token);
  action->_list = nullptr;
  close_answer_file(action);
}

// The lock is dropped before the timer is cancelled. Clearing _timer lets the next send or add
// start a new one.
void stop_timer_when_idle(WZ_ACTION_LIST *list) {
  bool empty;
  {
    std::lock_guard<std::mutex> hold(wz_mini_lock());
    empty = list->_actions.empty();
  }
  if (empty && list->_timer != 0) {
    wz_cancel_timer(list->_timer);
    list->_timer = 0;
  }
}

// Manager thread, every 100 ms while actions exist.
int32_t on_dispatch(const MSG_INFO *info, int32_t errcode, int32_t, uint32_t, uint32_t) {
  // The cancel is queued, so this last call can come after the list is gone. It has to return
  // before the list pointer is used.
  if (errcode == WZ_MSG_CANCELLED || info == nullptr) return 0;
  WZ_ACTION_LIST *list = reinterpret_cast<WZ_ACTION_LIST *>(info->_user_data);
  if (list->_tick != nullptr) list->_tick(list);
  // Each round takes one finished action and then searches again from the front. The answer step
  // can add or remove entries, so no iterator may be kept across it, and the lock must be free
  // because sending and cancelling take it.
  for (;;) {
    WZ_ACTION *finished = nullptr;
    {
      std::lock_guard<std::mutex> hold(wz_mini_lock());
      for (WZ_ACTION *action : list->_actions)
        if (action->_http &&
            (action->_state == WZ_ACTION_DONE || action->_state == WZ_ACTION_FAILED)) {
          finished = action;
          break;
        }
    }
    if (finished == nullptr) break;
    // Unlisting comes before closing the job, so an event that still arrives during the close is
    // answered as gone and does not touch the action.
    unlist(finished);
    ivz_http_close(finished->_action_id);
    // The answer step may start new actions (pictures) or cancel others.
    if (list->_answer != nullptr)
      list->_answer(finished);
    else
      delete finished;
  }
  // Looks at the list again because the answer steps may have filled it; in that case the timer
  // goes on. The list must therefore outlive its own answer step.
  stop_timer_when_idle(list);
  return 0;
}

// Lists the action, starts the job, then makes sure the timer runs. Each failure undoes the
// earlier steps, so the caller gets back an unlisted action in the new state and still owns it.
int32_t send(WZ_ACTION_LIST *list, WZ_ACTION *action, const WZ_ACTION_REQUEST &r, bool post) {
  if (wz_is_net_ok(1) != 1) return -1;
  MINI_HTTP_REQUEST request{};
  request.url = r._url.c_str();
  request.url_len = uint32_t(r._url.size());
  if (!r._extra_header.empty()) {
    request.cookie = r._extra_header.c_str();
    request.cookie_len = uint32_t(r._extra_header.size());
  }
  request.send_gzip = r._send_gzip;
  request.accept_gzip = r._accept_gzip;
  request.timeout_s = r._timeout_s;
  request.priority = 0;
  request.callback = on_http_event;
  char *body = nullptr;
  if (post && !r._body.empty()) {
    // The engine gets a heap copy because the caller's request may be gone before the body is
    // sent. The sent event frees the copy, whether or not the action still exists.
    body = static_cast<char *>(malloc(r._body.size()));
    if (body == nullptr) return QV_ERR_OUT_OF_MEMORY;
    memcpy(body, r._body.data(), r._body.size());
    request.post_len = r._body.size();
    request.post_data = body;
    request.post_data_len = uint32_t(r._body.size());
  }
  {
    // Listed before the engine sees the job: its first events may come before the answer.
    std::lock_guard<std::mutex> hold(wz_mini_lock());
    action->_token = g_next_token++;
    action->_list = list;
    action->_state = WZ_ACTION_RUNNING;
    g_live[action->_token] = action;
    list->_actions.push_back(action);
    // Registered before the job starts: a sent event arriving before ivz_http_post returns would
    // otherwise not find the body and would leave it unfreed.
    if (body != nullptr) g_lent_bodies.insert(body);
  }
  request.user_data = reinterpret_cast<void *>(action->_token);
  uint32_t id = 0;
  int32_t ret = post ? ivz_http_post(&request, &id) : ivz_http_get(&request, &id);
  if (ret != QV_SUCCESS) {
    // Must come before the guard below, since unlist locks the same mutex.
    unlist(action);
    std::lock_guard<std::mutex> hold(wz_mini_lock());
    action->_state = WZ_ACTION_NEW;
    if (body != nullptr && g_lent_bodies.erase(body) != 0) free(body);
    return ret;
  }
  {
    // The job may already have finished by now, but the dispatcher runs on this same thread and so
    // cannot see the action before its id is stored for ivz_http_close.
    std::lock_guard<std::mutex> hold(wz_mini_lock());
    action->_action_id = id;
  }
  if (list->_timer == 0) {
    ret = wz_start_timer(on_dispatch, WZ_REPEAT_ENDLESS, WZ_ACTION_TIMER_MS, 0,
                         reinterpret_cast<uintptr_t>(list), &list->_timer);
    if (ret != QV_SUCCESS) {
      list->_timer = 0;
      // Closes the started job but leaves the body registered, as the engine may still hold it;
      // its sent event frees it. The call locks by itself, so the guard comes after it.
      wz_action_cancel(action);
      std::lock_guard<std::mutex> hold(wz_mini_lock());
      action->_state = WZ_ACTION_NEW;
      action->_action_id = 0;
      return ret;
    }
  }
  return QV_SUCCESS;
}

}  // namespace

int32_t wz_action_post(WZ_ACTION_LIST *list, WZ_ACTION *action, const WZ_ACTION_REQUEST &request) {
  return send(list, action, request, true);
}

int32_t wz_action_get(WZ_ACTION_LIST *list, WZ_ACTION *action, const WZ_ACTION_REQUEST &request) {
  return send(list, action, request, false);
}

// The timer runs for such an action so that the list's tick step is called. The dispatcher passes
// over it because _http is false, so it stays listed until its client unlists or cancels it.
int32_t wz_action_add(WZ_ACTION_LIST *list, WZ_ACTION *action) {
  {
    std::lock_guard<std::mutex> hold(wz_mini_lock());
    action->_http = false;
    action->_token = g_next_token++;
    action->_list = list;
    action->_state = WZ_ACTION_RUNNING;
    g_live[action->_token] = action;
    list->_actions.push_back(action);
  }
  if (list->_timer == 0) {
    int32_t ret = wz_start_timer(on_dispatch, WZ_REPEAT_ENDLESS, WZ_ACTION_TIMER_MS, 0,
                                 reinterpret_cast<uintptr_t>(list), &list->_timer);
    if (ret != QV_SUCCESS) {
      list->_timer = 0;
      unlist(action);
      return ret;
    }
  }
  return QV_SUCCESS;
}

void wz_action_unlist(WZ_ACTION *action) {
  // Read first, because unlist sets the action's list to null.
  WZ_ACTION_LIST *list = action->_list;
  unlist(action);
  if (list != nullptr) stop_timer_when_idle(list);
}

// The pointer is used after the lock is released. That holds on the manager thread, where actions
// are removed and freed. If two actions share an id, the one started first is returned.
WZ_ACTION *wz_action_find(WZ_ACTION_LIST *list, uint32_t action_id) {
  std::lock_guard<std::mutex> hold(wz_mini_lock());
  for (WZ_ACTION *action : list->_actions)
    if (action->_action_id == action_id) return action;
  return nullptr;
}

// Unlisting first closes the file and shuts out further events, so nothing can write to the file
// after it is deleted. _file_made limits the deletion to a file this action created; an older one
// of the same name survives a cancel that comes before the first bytes.
void wz_action_cancel(WZ_ACTION *action) {
  WZ_ACTION_LIST *list = action->_list;
  unlist(action);
  if (action->_http && action->_action_id != 0) ivz_http_close(action->_action_id);
  if (action->_file_made && !action->_answer_path.empty()) unlink(action->_answer_path.c_str());
  action->_file_made = false;
  if (list != nullptr) stop_timer_when_idle(list);
}

// Takes the front entry afresh each round, with the lock released before the cancel, which needs
// it. The loop ends only because each cancel removes its action, so every entry's _list must point
// to this list.
void wz_action_list_clear(WZ_ACTION_LIST *list, void (*free_action)(WZ_ACTION *action)) {
  for (;;) {
    WZ_ACTION *action;
    {
      std::lock_guard<std::mutex> hold(wz_mini_lock());
      if (list->_actions.empty()) break;
      action = list->_actions.front();
    }
    wz_action_cancel(action);
    if (free_action != nullptr)
      free_action(action);
    else
      delete action;
  }
  // The last cancel has normally stopped the timer already; this covers a list that was empty on
  // entry with its timer still on.
  if (list->_timer != 0) wz_cancel_timer(list->_timer);
  list->_timer = 0;
}

size_t wz_action_count(WZ_ACTION_LIST *list) {
  std::lock_guard<std::mutex> hold(wz_mini_lock());
  return list->_actions.size();
}
