// The engine API: argument checks, the guard, posting to the engine thread, and the engine's
// start and stop.
#include "build/engine_api.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "asyn_frame/asyn_frame.h"
#include "common/errcode.h"
#include "common/qv_os.h"
#include "common/qv_url.h"
#include "ftp_data_pipe/ftp_data_pipe.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_server/http_server.h"
#include "interface/qv_device.h"
#include "interface/qv_file.h"
#include "interface/qv_network.h"
#include "p2p_data_pipe/p2p_data_pipe.h"
#include "p2p_transfer_layer/ptl_interface.h"

namespace {

std::mutex g_life_lock;  // serialises vz_init and vz_uninit
// Stored with release once the frame is up and loaded with acquire by guard(), so a caller that
// reads true also sees what vz_init() wrote before it. It stays true while vz_uninit() drains the
// engine and is cleared only near the end of that function.
std::atomic<bool> g_initialised{false};
// True once vz_init() itself had to bring up the OS layer; only then does vz_uninit() take it
// down. An OS layer that the application started beforehand is left running.
bool g_os_by_engine = false;
char g_log_conf_path[256] = "";
// vz_get_version() returns a pointer to this buffer, so the text stays addressable after the call
// but is rewritten by the next one.
char g_version[64] = "";
// One block for each of the three settings that go through tm_post_function_unblock(). They have
// static storage and so outlive the call that posts them, unlike the ENGINE_CALL on the stack in
// post().
ENGINE_BLOCK g_buffer_size_block{};
ENGINE_BLOCK g_buffer_time_block{};
ENGINE_BLOCK g_speed_block{};

// How long vz_uninit waits for deleted tasks' files and closed pipes before it stops the thread.
constexpr int kQuietWaitMs = 10000;

// An engine that is not initialised gives -1 before the critical error is looked at. A recorded
// critical error is passed through qv_map_ret(), so a guarded call reports the mapped code, while
// vz_check_critical_error() returns the stored one.
int32_t guard() {
  if (!g_initialised.load(std::memory_order_acquire)) return -1;
  int32_t error = get_critical_error();
  if (error != 0) return qv_map_ret(error);
  return QV_SUCCESS;
}

// Returns from the enclosing function, so it fits only where an int32_t can be returned. Stop,
// delete, logout, the clearing of tasks and HTTP jobs, the task list and the removal of temporary
// files go without it, so a recorded critical error does not turn them away here.
#define VZ_GUARD()                          \
  do {                                      \
    int32_t guard_ret_ = guard();           \
    if (guard_ret_ != 0) return guard_ret_; \
  } while (0)

// The words land in _words in the order given, and the handler reads them by position, so that
// order is the contract between the two. The list must fit _words, as the loop has no bound of its
// own. The call and many of the objects behind its words live on the caller's stack, so this
// relies on tm_post_function() returning only after the handler has answered; the answer is the
// return value.
int32_t post(ENGINE_HANDLER handler, std::initializer_list<uintptr_t> words) {
  ENGINE_CALL call{};
  size_t i = 0;
  for (uintptr_t w : words) call._words[i++] = w;
  return tm_post_function(handler, &call);
}

// The type is lost here, so the handler has to cast the word back to the same pointer type, as
// remove_files_step() does for its string and its flag.
template <typename T>
uintptr_t W(T *pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

// Everything of the deleted tasks that still needs the engine thread, counted there.
int32_t count_unquiet(void *arg) {
  auto *call = static_cast<ENGINE_CALL *>(arg);
  // The sum of the four counts is what post() returns to wait_quiet(); zero means that nothing is
  // left to wait for.
  engine_call_answer(call, static_cast<int32_t>(pt_closing_task_count() + http_pipe_live_count() +
                                                ftp_pipe_live_count() + p2p_pipe_live_count()));
  return 0;
}

// Asks up to 1000 times (10000 ms in steps of 10 ms). Zero ends the wait, and so does a negative
// return, since a failed post would bring no progress. Only the pauses are counted, not the time
// spent in post().
void wait_quiet() {
  for (int waited = 0; waited < kQuietWaitMs; waited += 10) {
    if (post(count_unquiet, {}) <= 0) return;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Stops the transfer layer ahead of the engine and waits (at most 2 s) until its sockets'
// cancelled operations have called back, so that the frame stops with none of them outstanding
// (their records were otherwise lost with the frame). The engine's own stop then finds it down.
int32_t stop_transfer_layer_step(void *arg) {
  auto *call = static_cast<ENGINE_CALL *>(arg);
  // Runs again on every poll until no socket is open, so the call has to tolerate being repeated.
  uninit_ptl_modular();
  engine_call_answer(call, ptl_modular_sockets_open());
  return 0;
}

// Each poll is a post of its own and the pause is taken on the caller's thread. Waiting inside the
// step would block the engine thread, which has to run the very callbacks being waited for. At
// most 200 polls are made, and the stop goes on after that even with sockets still open.
void stop_transfer_layer() {
  for (int waited = 0; waited < 2000; waited += 10) {
    if (post(stop_transfer_layer_step, {}) <= 0) return;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Stops the LAN search ahead of the engine and waits (at most 2 s) until its connections'
// cancelled operations have called back and freed them, so that the frame stops with none of
// them outstanding (their socket proxy records were otherwise lost with the frame).
int32_t halt_search_step(void *arg) {
  engine_call_answer(static_cast<ENGINE_CALL *>(arg),
                     static_cast<int32_t>(http_server_halt_search()));
  return 0;
}

// Polls in the same way as stop_transfer_layer(), leaving the engine thread free between the
// steps. Running out of time is not reported to vz_uninit().
void halt_search() {
  for (int waited = 0; waited < 2000; waited += 10) {
    if (post(halt_search_step, {}) <= 0) return;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Whether a text holds a NUL, CR or LF, written or percent-escaped: cut at the NUL, it would
// name another address than the caller gave, and a line break would end a request line early.
bool holds_break_or_nul(const char *text, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (text[i] == '\0' || text[i] == '\r' || text[i] == '\n') return true;
    // The test on i + 2 keeps the look-ahead inside the text, which need not be terminated. OR-ing
    // in 0x20 folds the case of the last digit: in "%0A" the 'A' (0x41) becomes 'a' (0x61), while
    // '0' (0x30) already has that bit and is unchanged.
    if (text[i] == '%' && i + 2 < length && text[i + 1] == '0') {
      const char low = static_cast<char>(text[i + 2] | 0x20);
      if (low == '0' || low == 'a' || low == 'd') return true;
    }
  }
  return false;
}

// An extra header is one "Cookie:" line: a line break may only end it.
bool header_line_is_sound(const char *header, uint32_t length) {
  // No header at all is sound whatever the length says; create_by_url() then passes a length of 0
  // on.
  if (header == nullptr) return true;
  // The LF is taken off before the CR, so "Cookie: a=b\r\n" loses both and passes. With the two
  // swapped, as in "\n\r", only the CR goes and the loop refuses the LF that is left.
  if (length > 0 && header[length - 1] == '\n') --length;
  if (length > 0 && header[length - 1] == '\r') --length;
  for (uint32_t i = 0; i < length; ++i) {
    if (header[i] == '\0' || header[i] == '\r' || header[i] == '\n') return false;
  }
  return true;
}

// The checks shared by the two URL creations; the decoded texts go to url and ref.
int32_t check_url_task(const char *url, uint32_t url_len, const char *ref, uint32_t ref_len,
                       const char *path, uint32_t path_len, const char *name, uint32_t name_len,
                       bool name_required, uint32_t *task_id, char *url_out, char *ref_out) {
  // Keeping the length below PT_URL_SIZE leaves room in text for the copy and its terminating NUL.
  // The same holds for ref_len further down.
  if (url == nullptr || url_len == 0 || url_len >= PT_URL_SIZE) return PT_ERR_BAD_URL;
  // Done on the text as the caller wrote it, before url_object_decode(), which is why the escaped
  // forms have to be recognised as well.
  if (holds_break_or_nul(url, url_len)) return PT_ERR_BAD_URL;
  if (ref_len >= PT_URL_SIZE) return TM_ERR_ARGUMENT;
  if (ref != nullptr && holds_break_or_nul(ref, ref_len)) return TM_ERR_ARGUMENT;
  if (path == nullptr || path_len == 0 || path_len >= PT_PATH_SIZE) return PT_ERR_BAD_PATH;
  // The continue calls require a name. For a new task it may be left out, and a length of 0 then
  // means no name, whatever the pointer holds.
  if (name_required) {
    if (name == nullptr || name_len == 0 || name_len > PT_NAME_MAX) return PT_ERR_BAD_FILE_NAME;
  }
  if (name_len > PT_NAME_MAX) return PT_ERR_BAD_FILE_NAME;
  // The length must match the text exactly, so the name has to be terminated although its length
  // is given. "a.mp4" passes with 5; with 3 it is refused because strnlen() finds 5. The limit of
  // PT_NAME_MAX + 1 bounds the read when no NUL is there.
  if (name_len != 0 && (name == nullptr || strnlen(name, PT_NAME_MAX + 1) != name_len))
    return PT_ERR_BAD_FILE_NAME;
  if (task_id == nullptr) return TM_ERR_ARGUMENT;
  char text[PT_URL_SIZE];
  memcpy(text, url, url_len);
  text[url_len] = '\0';
  if (url_object_decode(text, url_out, PT_URL_SIZE) < 0) return PT_ERR_BAD_URL;
  // Emptied first, because create_by_url() tells a missing referrer by the first byte of this
  // buffer.
  ref_out[0] = '\0';
  if (ref != nullptr && ref_len != 0) {
    memcpy(text, ref, ref_len);
    text[ref_len] = '\0';
    if (url_object_decode(text, ref_out, PT_URL_SIZE) < 0) return PT_ERR_BAD_URL;
  }
  return QV_SUCCESS;
}

int32_t create_by_url(ENGINE_HANDLER handler, bool name_required, const char *url, uint32_t url_len,
                      const char *ref, uint32_t ref_len, const char *header, uint32_t header_len,
                      const char *path, uint32_t path_len, const char *name, uint32_t name_len,
                      uint32_t *task_id) {
  VZ_GUARD();
  char decoded[PT_URL_SIZE];
  char decoded_ref[PT_URL_SIZE];
  int32_t ret = check_url_task(url, url_len, ref, ref_len, path, path_len, name, name_len,
                               name_required, task_id, decoded, decoded_ref);
  if (ret != QV_SUCCESS) return ret;
  if (!header_line_is_sound(header, header_len)) return TM_ERR_ARGUMENT;
  // The pointers in param lead to this function's decoded buffers and to the caller's own texts.
  // They are good only until post() returns, so a handler that needs them longer has to copy.
  PT_CREATE_PARAM param{};
  param._url = decoded;
  // Measured on the decoded text, because decoding can change the length; url_len no longer
  // applies.
  param._url_len = static_cast<uint32_t>(strlen(decoded));
  param._ref_url = decoded_ref[0] != '\0' ? decoded_ref : nullptr;
  param._ref_len = static_cast<uint32_t>(strlen(decoded_ref));
  param._extra_header = header;
  param._extra_header_len = header != nullptr ? header_len : 0;
  param._path = path;
  param._path_len = path_len;
  param._file_name = name_len != 0 ? name : nullptr;
  param._file_name_len = name_len;
  return post(handler, {W(&param), W(task_id)});
}

// The order of the checks decides which code a caller gets when several arguments are bad: the cid
// comes first, then path, name and task_id. The file size is not looked at, so
// vz_create_new_task_by_qcid() passes even 0 on.
int32_t check_cid_task(const uint8_t *cid, const char *name, uint32_t name_len, const char *path,
                       uint32_t path_len, uint32_t *task_id) {
  if (cid == nullptr) return PT_ERR_BAD_CID;
  if (path == nullptr || path_len == 0 || path_len >= PT_PATH_SIZE) return PT_ERR_BAD_PATH;
  if (name == nullptr || name_len == 0 || name_len > PT_NAME_MAX) return PT_ERR_BAD_FILE_NAME;
  if (task_id == nullptr) return TM_ERR_ARGUMENT;
  return QV_SUCCESS;
}

// Word 0 is the task id and the extra words follow from index 1. An id of 0 is refused before
// anything is posted, which is the only such check for callers that do not make it themselves,
// such as vz_start_task().
int32_t task_call(ENGINE_HANDLER handler, uint32_t task_id,
                  std::initializer_list<uintptr_t> more = {}) {
  if (task_id == 0) return TM_ERR_NO_TASK_ID;
  ENGINE_CALL call{};
  call._words[0] = task_id;
  size_t i = 1;
  for (uintptr_t w : more) call._words[i++] = w;
  return tm_post_function(handler, &call);
}

// The side files are tried only when the plain file could not be deleted: for "/d/a.mp4" these are
// "/d/a.mp4.qz" and "/d/a.mp4.qz.cfg". The path is taken by value so that the detached thread owns
// its copy.
void remove_worker(std::string joined) {
  if (qv_delete_file(joined.c_str()) != QV_SUCCESS) {
    qv_delete_file((joined + ".qz").c_str());
    qv_delete_file((joined + ".qz.cfg").c_str());
  }
}

// Success means that the thread was started, not that a file is gone; the thread is detached and
// its result goes nowhere. A std::thread that cannot be started throws std::system_error, which is
// turned into its error number here.
int32_t start_removal(const std::string &joined) {
  try {
    std::thread(remove_worker, joined).detach();
  } catch (const std::system_error &e) {
    return e.code().value();
  }
  return QV_SUCCESS;
}

// On the engine thread: a file whose deleted task is still closing is removed once the close,
// with its last resume saves, has ended; any other file at once.
int32_t remove_files_step(void *arg) {
  auto *call = static_cast<ENGINE_CALL *>(arg);
  // Copied, since the callback below may run after vz_remove_tmp_file() has returned and its
  // string no longer exists.
  const std::string joined = *reinterpret_cast<const std::string *>(call->_words[0]);
  *reinterpret_cast<bool *>(call->_words[1]) = true;
  int32_t ret = QV_SUCCESS;
  // A true result means that the callback was taken over for later, and ret stays QV_SUCCESS. On
  // false no closing task holds the file and the removal starts now.
  if (!pt_remove_after_close(joined, [joined] {
        // By the time this runs there is no caller left to take an error, so if no thread can be
        // started the files are removed on the current one.
        if (start_removal(joined) != QV_SUCCESS) remove_worker(joined);
      })) {
    ret = start_removal(joined);
  }
  // Answered last: the answer releases the waiting caller, on whose stack the call and the objects
  // behind its words live.
  engine_call_answer(call, ret);
  return 0;
}

}  // namespace

// ---- Life ------------------------------------------------------------------------------------

int32_t vz_init(ENGINE_PROXY *proxy) {
  std::lock_guard<std::mutex> lock(g_life_lock);
  // A second vz_init() changes nothing and reports that the frame is running.
  if (g_initialised.load(std::memory_order_acquire)) return ASYN_FRAME_ERR_RUNNING;
  // Remembers whether this very call started the OS layer. It goes into g_os_by_engine only on
  // success; on failure it tells whether to undo the start.
  bool os_here = false;
  if (vz_os_is_initialized() == 0) {
    if (g_log_conf_path[0] == '\0')
      snprintf(g_log_conf_path, sizeof g_log_conf_path, "/tmp/log.conf");
    QV_CHECK_VALUE(vz_os_init());
    os_here = true;
  }
  // Clears what an earlier run may have left, as guard() would otherwise refuse every guarded call
  // after a good start.
  set_critical_error(0);
  http_server_register_engine_handlers();
  int32_t ret = start_asyn_frame(tm_init, proxy, tm_uninit, nullptr);
  // A frame that was already running counts as usable: the engine is marked initialised and
  // vz_uninit() can stop it later. The caller still gets ASYN_FRAME_ERR_RUNNING, so a result other
  // than QV_SUCCESS does not by itself mean that the engine is down.
  if (ret == QV_SUCCESS || ret == ASYN_FRAME_ERR_RUNNING) {
    g_os_by_engine = g_os_by_engine || os_here;
    g_initialised.store(true, std::memory_order_release);
    return ret;
  }
  engine_post_uninit();
  if (os_here) vz_os_uninit();
  return ret;
}

int32_t vz_uninit(void) {
  // Refused only when neither the flag nor the frame is up, so a frame that runs without the flag
  // can still be stopped.
  if (!g_initialised.load(std::memory_order_acquire) && !is_asyn_frame_running()) return -1;
  // These four steps post to the engine thread and so have to come before stop_asyn_frame(). The
  // tasks are stopped and deleted first, because wait_quiet() counts what their closing leaves
  // behind.
  vz_clear_tasks();
  wait_quiet();
  halt_search();
  stop_transfer_layer();
  std::lock_guard<std::mutex> lock(g_life_lock);
  // The result is kept for the caller, but the cleanup below runs whatever it is.
  int32_t ret = stop_asyn_frame();
  // Every call accepted before the stop has been answered by now; a thread that did not stop
  // in time may still answer one, so its event is then kept.
  if (!asyn_frame_thread_exists()) engine_post_uninit();
  tm_force_close_resource();
  if (g_os_by_engine) vz_os_uninit();
  g_os_by_engine = false;
  set_critical_error(0);
  g_initialised.store(false, std::memory_order_release);
  return ret;
}

// Both conditions are needed: the flag alone stays set if the frame has stopped without
// vz_uninit().
int32_t vz_check_running(void) {
  return g_initialised.load(std::memory_order_acquire) && is_asyn_frame_running() ? 1 : 0;
}

// Returns 0 for an engine that is not initialised. A network that is down takes precedence over a
// stored critical error.
int32_t vz_check_critical_error(void) {
  if (!g_initialised.load(std::memory_order_acquire)) return 0;
  if (qv_is_net_ok() == 0) return VZ_ERR_NET_DOWN;
  return get_critical_error();
}

const char *vz_get_version(void) {
  get_version(g_version, sizeof g_version);
  return g_version;
}

// ---- Settings --------------------------------------------------------------------------------

int32_t vz_set_system_path(const char *path) {
  VZ_GUARD();
  if (path == nullptr) return TM_ERR_ARGUMENT;
  return post(tm_set_system_path, {W(path)});
}

int32_t vz_set_max_tasks(uint32_t count) {
  VZ_GUARD();
  if (count < 1 || count > 16) return TM_ERR_ARGUMENT;
  return post(tm_set_task_num, {count});
}

int32_t vz_set_max_task_connection(uint32_t count) {
  VZ_GUARD();
  if (count < 1 || count > 2000) return TM_ERR_ARGUMENT;
  return post(tm_set_task_connection_limit, {count});
}

int32_t vz_set_limit_speed(int32_t download_kib, int32_t upload_kib) {
  VZ_GUARD();
  // A limit of 0 in either direction is refused, while negative values go through to the handler.
  if (download_kib == 0 || upload_kib == 0) return TM_ERR_ARGUMENT;
  // A negative limit keeps its sign when widened: with 64-bit words -1 becomes all ones and reads
  // back as -1.
  uintptr_t words[2] = {static_cast<uintptr_t>(static_cast<intptr_t>(download_kib)),
                        static_cast<uintptr_t>(static_cast<intptr_t>(upload_kib))};
  return tm_post_function_unblock(tm_set_speed_limit, &g_speed_block, words, 2);
}

int32_t vz_set_host_ip(const char *host, const char *ip) {
  VZ_GUARD();
  if (host == nullptr || ip == nullptr) return TM_ERR_ARGUMENT;
  return post(tm_set_host_ip, {W(host), W(ip)});
}

int32_t vz_clear_host_ip(void) {
  VZ_GUARD();
  return post(tm_clear_host_ip, {});
}

int32_t vz_vod_set_vod_buffer_size(uint32_t bytes) {
  VZ_GUARD();
  // The calls without waiting carry plain numbers only, so no memory of the caller has to outlive
  // them.
  uintptr_t words[1] = {bytes};
  return tm_post_function_unblock(tm_vod_set_vod_buffer_size, &g_buffer_size_block, words, 1);
}

int32_t vz_vod_set_buffer_time(uint32_t seconds) {
  VZ_GUARD();
  uintptr_t words[1] = {seconds};
  return tm_post_function_unblock(tm_vod_set_buffer_time, &g_buffer_time_block, words, 1);
}

// ---- Task creation ---------------------------------------------------------------------------

int32_t vz_create_new_task_by_url(const char *url, uint32_t url_len, const char *ref,
                                  uint32_t ref_len, const char *header, uint32_t header_len,
                                  const char *path, uint32_t path_len, const char *name,
                                  uint32_t name_len, uint32_t *task_id) {
  return create_by_url(tm_create_new_task_by_url, false, url, url_len, ref, ref_len, header,
                       header_len, path, path_len, name, name_len, task_id);
}

int32_t vz_create_continue_task_by_url(const char *url, uint32_t url_len, const char *ref,
                                       uint32_t ref_len, const char *header, uint32_t header_len,
                                       const char *path, uint32_t path_len, const char *name,
                                       uint32_t name_len, uint32_t *task_id) {
  // Passing true makes the file name mandatory, since a task to be continued has to name its file.
  return create_by_url(tm_create_continue_task_by_url, true, url, url_len, ref, ref_len, header,
                       header_len, path, path_len, name, name_len, task_id);
}

int32_t vz_create_new_task_by_qcid(const uint8_t *cid, uint64_t file_size, const char *name,
                                   uint32_t name_len, const char *path, uint32_t path_len,
                                   uint32_t *task_id) {
  VZ_GUARD();
  QV_CHECK_VALUE(check_cid_task(cid, name, name_len, path, path_len, task_id));
  PT_CREATE_PARAM param{};
  param._cid = cid;
  param._file_size = file_size;
  param._file_name = name;
  param._file_name_len = name_len;
  param._path = path;
  param._path_len = path_len;
  return post(tm_create_new_task_by_qcid, {W(&param), W(task_id)});
}

int32_t vz_create_continue_task_by_qcid(const uint8_t *cid, const char *name, uint32_t name_len,
                                        const char *path, uint32_t path_len, uint32_t *task_id) {
  VZ_GUARD();
  QV_CHECK_VALUE(check_cid_task(cid, name, name_len, path, path_len, task_id));
  // This call has no size to give, so _file_size stays 0, as do the URL fields.
  PT_CREATE_PARAM param{};
  param._cid = cid;
  param._file_name = name;
  param._file_name_len = name_len;
  param._path = path;
  param._path_len = path_len;
  return post(tm_create_continue_task_by_qcid, {W(&param), W(task_id)});
}

int32_t vz_create_task_by_qcid_file_size_gcid(const uint8_t *cid, uint64_t file_size,
                                              const uint8_t *gcid, const char *name,
                                              uint32_t name_len, const char *path,
                                              uint32_t path_len, uint32_t *task_id) {
  VZ_GUARD();
  // Every bad argument gives the same code here, unlike in check_cid_task(), and a size of 0 is
  // refused.
  if (cid == nullptr || gcid == nullptr || file_size == 0 || name == nullptr || name_len < 1 ||
      name_len > PT_NAME_MAX || path == nullptr || path_len < 1 || path_len >= PT_PATH_SIZE ||
      task_id == nullptr) {
    return TM_ERR_ARGUMENT;
  }
  PT_CREATE_PARAM param{};
  param._cid = cid;
  param._file_size = file_size;
  param._gcid = gcid;
  param._file_name = name;
  param._file_name_len = name_len;
  param._path = path;
  param._path_len = path_len;
  return post(tm_create_task_by_qcid_file_size_gcid, {W(&param), W(task_id)});
}

// The five calls of this group take any arguments and answer the same before and after vz_init(),
// as they have no guard.
int32_t vz_create_bt_task(...) {
  return VZ_ERR_NOT_SUPPORTED;
}
int32_t vz_create_emule_task(...) {
  return VZ_ERR_NOT_SUPPORTED;
}
int32_t vz_get_bt_file_info(...) {
  return VZ_ERR_NOT_SUPPORTED;
}
int32_t vz_set_download_record_file_path(...) {
  return VZ_ERR_NOT_SUPPORTED;
}
int32_t vz_set_seed_switch_type(...) {
  return VZ_ERR_NOT_SUPPORTED;
}

// ---- Task control and queries ----------------------------------------------------------------

int32_t vz_start_task(uint32_t task_id) {
  VZ_GUARD();
  return task_call(tm_start_task, task_id);
}

int32_t vz_stop_task(uint32_t task_id) {
  // Only prints; the stop is posted all the same.
  if (!vz_check_running()) printf("\n\n ***** vz_stop_task:critical error !!! **** \n");
  return task_call(tm_stop_task, task_id);
}

int32_t vz_delete_task(uint32_t task_id) {
  return task_call(tm_delete_task, task_id);
}

int32_t vz_clear_tasks(void) {
  uint32_t ids[TM_MAX_TASKS];
  // Goes in as the capacity of ids and comes back as the number of ids filled in.
  uint32_t count = TM_MAX_TASKS;
  if (vz_get_all_task_id(&count, ids) == QV_SUCCESS) {
    // Goes from the last id to the first, stopping each task before deleting it. The results are
    // ignored so that one failing task does not keep the others alive. Counting i from count down
    // to 1 keeps the unsigned index from wrapping below 0.
    for (uint32_t i = count; i > 0; --i) {
      vz_stop_task(ids[i - 1]);
      vz_delete_task(ids[i - 1]);
    }
  }
  // These two run even when the task list could not be fetched.
  vz_logout();
  vz_http_clear();
  return QV_SUCCESS;
}

int32_t vz_get_all_task_id(uint32_t *count, uint32_t *ids) {
  if (count == nullptr || *count == 0 || ids == nullptr) return TM_ERR_ARGUMENT;
  return post(tm_get_all_task_id, {W(count), W(ids)});
}

int32_t vz_get_task_info(uint32_t task_id, engine_task_info *info) {
  VZ_GUARD();
  if (task_id == 0) return TM_ERR_NO_TASK_ID;
  if (info == nullptr) return TM_ERR_ARGUMENT;
  // Called directly on the caller's thread, without post() or task_call(), so tm_get_task_info()
  // has to cope with the engine thread working at the same time.
  return tm_get_task_info(task_id, info);
}

int32_t vz_get_task_qcid(uint32_t task_id, uint8_t *cid) {
  VZ_GUARD();
  // Tested ahead of the buffer, so that id 0 with a null cid reports the missing id; task_call()
  // would otherwise catch it only after the argument check.
  if (task_id == 0) return TM_ERR_NO_TASK_ID;
  if (cid == nullptr) return TM_ERR_ARGUMENT;
  return task_call(tm_get_task_qcid, task_id, {W(cid)});
}

int32_t vz_get_task_file_name(uint32_t task_id, char *buffer, uint32_t *length) {
  VZ_GUARD();
  if (task_id == 0) return TM_ERR_NO_TASK_ID;
  if (buffer == nullptr || length == nullptr || *length == 0) return TM_ERR_ARGUMENT;
  return task_call(tm_get_task_file_name, task_id, {W(buffer), W(length)});
}

int32_t vz_add_task_resource(uint32_t task_id, const ENGINE_TASK_RESOURCE *resource) {
  VZ_GUARD();
  if (task_id == 0) return TM_ERR_NO_TASK_ID;
  if (resource == nullptr) return TM_ERR_ARGUMENT;
  return task_call(tm_add_task_resource, task_id, {W(resource)});
}

int32_t vz_set_task_write_mode(uint32_t task_id, uint32_t mode) {
  VZ_GUARD();
  return task_call(tm_set_task_write_mode, task_id, {mode});
}

int32_t vz_vod_set_task_check_data(uint32_t task_id) {
  VZ_GUARD();
  return task_call(tm_set_task_check_data, task_id);
}

int32_t vz_set_task_no_disk(uint32_t task_id) {
  VZ_GUARD();
  return task_call(tm_set_task_no_disk, task_id);
}

int32_t vz_remove_tmp_file(const char *path, const char *name) {
  // The order matters: each null test comes before the strnlen() that reads the text, and the
  // bounded lengths are checked before the texts reach qv_dir_exist() and qv_is_file_name_valid(),
  // which get no length.
  if (path == nullptr || strnlen(path, PT_PATH_SIZE) >= PT_PATH_SIZE || name == nullptr ||
      strnlen(name, PT_NAME_MAX + 1) > PT_NAME_MAX || qv_dir_exist(path) == 0 ||
      qv_is_file_name_valid(name) == 0) {
    return TM_ERR_ARGUMENT;
  }
  std::string joined(path);
  // Both "/d" and "/d/" give "/d/a.mp4" for the name "a.mp4".
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  // Set by remove_files_step() on the engine thread. The return value of post() alone cannot tell
  // a removal that failed from a step that never ran; only in the second case is the removal
  // started from here.
  bool ran = false;
  const int32_t ret = post(remove_files_step, {W(&joined), W(&ran)});
  // Without a running engine no task of it is closing.
  return ran ? ret : start_removal(joined);
}

int32_t vz_logout(void) {
  return post(tm_logout, {});
}

// ---- Streaming -------------------------------------------------------------------------------

int32_t vz_vod_read_file(uint32_t task_id, uint64_t start, uint64_t length, char *buffer,
                         uint32_t timeout_ms) {
  VZ_GUARD();
  if (task_id == 0) return TM_ERR_NO_TASK_ID;
  if (length == 0 || buffer == nullptr) return TM_ERR_ARGUMENT;
  // The handler finds the id in word 0, then start, length, buffer and timeout_ms in words 1 to 4.
  // Start and length are 64-bit values in one word each; where uintptr_t is narrower, the braced
  // list does not compile rather than cut them.
  return task_call(tm_vod_read_file, task_id, {start, length, W(buffer), timeout_ms});
}

int32_t vz_vod_get_bitrate(uint32_t task_id, uint32_t file_index, uint32_t *bitrate) {
  VZ_GUARD();
  if (task_id == 0) return TM_ERR_NO_TASK_ID;
  if (bitrate == nullptr) return TM_ERR_ARGUMENT;
  return task_call(tm_vod_get_bitrate, task_id, {file_index, W(bitrate)});
}

int32_t vz_vod_get_download_position(uint32_t task_id, uint64_t *position) {
  VZ_GUARD();
  if (task_id == 0) return TM_ERR_NO_TASK_ID;
  if (position == nullptr) return TM_ERR_ARGUMENT;
  return task_call(tm_vod_get_download_position, task_id, {W(position)});
}

int32_t vz_vod_get_buffer_percent(uint32_t task_id, uint32_t *percent) {
  VZ_GUARD();
  if (task_id == 0) return TM_ERR_NO_TASK_ID;
  if (percent == nullptr) return TM_ERR_ARGUMENT;
  return task_call(tm_vod_get_buffer_percent, task_id, {W(percent)});
}

int32_t vz_stop_vod(uint32_t task_id, int32_t file_index) {
  VZ_GUARD();
  return task_call(tm_vod_stop_vod, task_id,
                   {static_cast<uintptr_t>(static_cast<intptr_t>(file_index))});
}

int32_t vz_vod_report(uint32_t task_id, void *report) {
  VZ_GUARD();
  if (task_id == 0) return TM_ERR_NO_TASK_ID;
  if (report == nullptr) return TM_ERR_ARGUMENT;
  return task_call(tm_vod_report, task_id, {W(report)});
}

// ---- Small HTTP jobs and statistics ----------------------------------------------------------

static int32_t check_request(const MINI_HTTP_REQUEST *request, uint32_t *job_id) {
  // job_id is checked along with the request because its address is posted to the handler too.
  if (request == nullptr || request->url == nullptr || request->url_len == 0 ||
      request->callback == nullptr || job_id == nullptr) {
    return TM_ERR_ARGUMENT;
  }
  return QV_SUCCESS;
}

int32_t vz_http_get(const MINI_HTTP_REQUEST *request, uint32_t *job_id) {
  VZ_GUARD();
  QV_CHECK_VALUE(check_request(request, job_id));
  // Only the address of the request is posted, so the request and its texts have to stay valid
  // until this call returns.
  return post(tm_http_get, {W(request), W(job_id)});
}

int32_t vz_http_post(const MINI_HTTP_REQUEST *request, uint32_t *job_id) {
  VZ_GUARD();
  QV_CHECK_VALUE(check_request(request, job_id));
  return post(tm_http_post, {W(request), W(job_id)});
}

int32_t vz_http_close(uint32_t job_id) {
  VZ_GUARD();
  if (job_id == 0) return TM_ERR_ARGUMENT;
  return post(tm_http_close, {job_id});
}

int32_t vz_http_clear(void) {
  // Unguarded, so that vz_clear_tasks() can still reach the HTTP jobs after a critical error.
  return post(tm_http_clear, {});
}

int32_t vz_reporter_set_version(const char *version, int32_t product, int32_t partner_id) {
  VZ_GUARD();
  if (version == nullptr) return TM_ERR_ARGUMENT;
  return post(tm_reporter_set_version,
              {W(version), static_cast<uintptr_t>(product), static_cast<uintptr_t>(partner_id)});
}

int32_t vz_reporter_new_install(int32_t flag) {
  VZ_GUARD();
  return post(tm_reporter_new_install, {static_cast<uintptr_t>(flag)});
}

int32_t vz_reporter_mobile_user_action_to_file(int32_t source, int32_t action, const char *data,
                                               int32_t length) {
  VZ_GUARD();
  return post(tm_reporter_mobile_user_action_to_file,
              {static_cast<uintptr_t>(source), static_cast<uintptr_t>(action), W(data),
               static_cast<uintptr_t>(length)});
}

// ---- LAN search ------------------------------------------------------------------------------

int32_t vz_start_search_server(void *request) {
  VZ_GUARD();
  return post(tm_start_search_server, {W(request)});
}

int32_t vz_stop_search_server(void) {
  VZ_GUARD();
  // vz_uninit() does not come through here; it uses halt_search(), which also waits for the
  // connections to go.
  return post(tm_stop_search_server, {});
}

int32_t vz_restart_search_server(void) {
  VZ_GUARD();
  return post(tm_restart_search_server, {});
}
