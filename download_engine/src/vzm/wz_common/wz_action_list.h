// Actions of the manager's online clients (the cloud client now, the portable-storage client
// later): each action is one small HTTP job sent through the engine's mini HTTP client. The
// engine thread records the answer into the action (status, body bytes into the answer file or
// into memory, the end); a dispatch timer on the manager thread (100 ms, running only while the
// list holds actions) takes the finished actions out of the list, closes their job and hands
// each to its list's answer step.
//
// A client derives its action record from WZ_ACTION and keeps one WZ_ACTION_LIST.
//
// Buffers lent to the engine (the POST body, every receive buffer) are heap blocks of their own,
// freed when the engine gives them back, so an action can be cancelled and freed while the
// engine still holds one. Events of a job whose action is no longer listed answer 107521 and
// change nothing.
//
// Threads: wz_action_post, wz_action_get, wz_action_cancel, wz_action_list_clear and the timer
// on the manager thread; the recording on the engine thread. wz_mini_lock() (the small HTTP
// jobs' lock) guards every list and each listed action's recorded fields (state, error, status,
// answer, file).
#pragma once
#include <cstdint>
#include <list>
#include <string>

#define WZ_ACTION_NEW 0
#define WZ_ACTION_RUNNING 1
#define WZ_ACTION_DONE 3
#define WZ_ACTION_FAILED 4

#define WZ_ACTION_TIMER_MS 100u
#define WZ_ACTION_RECV_BUFFER 16384u
#define WZ_ACTION_TIMEOUT_S 10u
// An HTTP event named an action that is no longer pending.
#define WZ_ACTION_ERR_GONE 107521

struct WZ_ACTION_LIST;

struct WZ_ACTION {
  virtual ~WZ_ACTION() = default;
  int32_t _kind = 0;
  int32_t _state = WZ_ACTION_NEW;
  uint32_t _action_id = 0;  // the mini HTTP job id
  int32_t _error = 0;       // the job's result, or a failure to record the answer
  int32_t _status = 0;      // the answer's HTTP status
  // Where the answer goes: a file (created on the first bytes, an old one of that name deleted
  // first), or, when empty, memory bounded by _max_answer (beyond it the action fails with 1424).
  std::string _answer_path;
  uint32_t _max_answer = 32768;
  std::string _answer;
  uint64_t _write_offset = 0;  // answer bytes recorded
  bool _file_made = false;     // the answer file was created

  // Internal: the list holding the action, its key for the engine's events, the answer file.
  WZ_ACTION_LIST *_list = nullptr;
  uintptr_t _token = 0;
  int _fd = -1;
  // False for an action that is no HTTP job (an engine transfer its client follows on the tick):
  // the dispatch never finishes it and a cancel closes no job; _action_id is then the client's.
  bool _http = true;
};

struct WZ_ACTION_LIST {
  // The client's answer step, on the manager thread: the action is out of the list, its job
  // closed and its answer file closed; the step owns the action.
  void (*_answer)(WZ_ACTION *action) = nullptr;
  std::list<WZ_ACTION *> _actions;  // in the order started
  uint32_t _timer = 0;              // the dispatch timer, 0 when not running
  // The client's own step at every tick, before the finished actions are handed out (transfers'
  // progress), on the manager thread; may be null.
  void (*_tick)(WZ_ACTION_LIST *list) = nullptr;
};

struct WZ_ACTION_REQUEST {
  std::string _url;
  std::string _extra_header;  // one header line (a cookie), or empty
  std::string _body;          // POST only
  uint32_t _send_gzip = 0;
  uint32_t _accept_gzip = 0;
  uint32_t _timeout_s = WZ_ACTION_TIMEOUT_S;
};

// Sends the action's job and lists it: 0 with _action_id set, _state 1 and the dispatch timer
// running; else the failure (-1 network down, the engine's answer, the timer's), with the action
// not listed and still the caller's.
int32_t wz_action_post(WZ_ACTION_LIST *list, WZ_ACTION *action, const WZ_ACTION_REQUEST &request);
int32_t wz_action_get(WZ_ACTION_LIST *list, WZ_ACTION *action, const WZ_ACTION_REQUEST &request);
// Lists an action that is no HTTP job (_http set false, state 1) and runs the timer: 0, or the
// timer's failure with the action not listed.
int32_t wz_action_add(WZ_ACTION_LIST *list, WZ_ACTION *action);
// Takes the action out of its list and nothing else (its transfer is the caller's to end).
void wz_action_unlist(WZ_ACTION *action);
// The listed action with this job id, or null.
WZ_ACTION *wz_action_find(WZ_ACTION_LIST *list, uint32_t action_id);
// Takes the action out of its list, closes its job, closes and deletes its answer file; the
// caller frees it. No answer step follows.
void wz_action_cancel(WZ_ACTION *action);
// Cancels every listed action and frees each with free_action (delete when null); stops the
// timer.
void wz_action_list_clear(WZ_ACTION_LIST *list, void (*free_action)(WZ_ACTION *action));
// Listed actions (tests).
size_t wz_action_count(WZ_ACTION_LIST *list);
