// The engine's API: the slot table, posting commands to a slot's control thread, the getters,
// the callback tables and the picture-output switch.
#include "ozm_player/ozm_player.h"

#include <time.h>

#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "ozm_base/ozm_base.h"
#include "ozm_decoder/decoder_warm_up.h"
#include "ozm_decoder/i264_dec.h"
#include "ozm_io/ozm_io.h"
#include "ozm_player/ozm_slot.h"
#include "ozm_player/ozm_time.h"
#include "reporter/user_action_file.h"

// Turns calls that carry a handle into work on one of up to three slots. A call looks the slot up
// under g_dec_table_lock, then reads or stores its shared values, or posts a message that the
// slot's control thread carries out later. That thread takes its slot out of the table under the
// same lock before freeing it, so a pointer found here is good only while the lock is held. In the
// other direction, the byte source's callbacks find their slot by source or URL and pass the news
// to the user's function after the locks are released. ozm_obj_init connects source and decoder
// and has to come first.
ozm_player_slot *g_dec_obj_info[3] = {};
// Taken before a slot's lock or callback_lock, never after them. It is not recursive, so code that
// holds it must not call an ozm_obj_ function, which would lock it again.
std::mutex g_dec_table_lock;

namespace {

// The number last given out. ozm_obj_creat adds one, so the first handle is 1 and 0 can stand for
// no slot.
std::atomic<int32_t> g_dec_obj_handle{0};
// Set while a playback's control thread runs; only one runs at a time.
std::atomic<int32_t> g_dec_task_is_running{0};
// Set when a close found the control queue full. ozm_obj_creat then counts its refusals in
// g_dazhao_cnt instead of refusing without limit.
std::atomic<int32_t> g_close_dazhao{0};
std::atomic<int32_t> g_dazhao_cnt{0};
std::atomic<bool> g_inited{false};
std::string g_temp_folder;  // set once by ozm_obj_init
// Makes the test of the running flag and its setting in ozm_obj_creat one step, so two callers
// cannot both pass the test.
std::mutex g_creat_lock;

// Null means the real clock and the real sleep; a test puts its own functions here.
std::atomic<int64_t (*)(void)> g_now{nullptr};
std::atomic<void (*)(uint32_t)> g_sleeper{nullptr};

int32_t default_report(int32_t source, int32_t action, const char *data, int32_t length) {
  return reporter_mobile_user_action_to_file(source, action, data, length);
}
std::atomic<ozm_play_report_fn> g_report{default_report};

// The slot with this handle, or null; call with g_dec_table_lock held.
ozm_player_slot *find_slot(int32_t handle) {
  if (handle == 0) return nullptr;
  for (ozm_player_slot *s : g_dec_obj_info)
    if (s != nullptr && s->handle.load() == handle) return s;
  return nullptr;
}

}  // namespace

// Takes no lock itself: the caller holds g_dec_table_lock for as long as it uses the result.
ozm_player_slot *ozm_find_slot(int32_t handle) {
  return find_slot(handle);
}

namespace {

bool handle_in_use(int32_t handle) {
  return find_slot(handle) != nullptr;
}

// The byte source of the slot; slot lock held. The control thread sets it once the film is
// open and clears it before the decoder closes it, so it is never a freed handle (a lookup by
// URL during the open could meet a source the decoder is closing).
io_handle *slot_io(ozm_player_slot *s) {
  return s->io;
}

// The interrupt query of the byte source: 1 when the playback reading this name is closing.
int32_t process_io_interrupt(const char *name) {
  std::lock_guard<std::mutex> table(g_dec_table_lock);
  for (ozm_player_slot *s : g_dec_obj_info) {
    if (s != nullptr && name != nullptr && std::strcmp(s->url, name) == 0)
      return s->closing.load() != 0 ? 1 : 0;
  }
  // A name that no slot carries any more counts as interrupted, so a read left over from a
  // finished playback ends instead of going on.
  return 1;
}

ozm_player_slot *slot_of_io(io_handle *io) {
  for (ozm_player_slot *s : g_dec_obj_info)
    if (s != nullptr && s->io == io && io != nullptr) return s;
  // The null test above matters: a slot whose film is not open yet has a null source and would
  // otherwise match a null io.
  return nullptr;
}

// The slot whose film is still opening from this source: the slot takes its source only once
// the film has opened, so until then the source is known by the slot's URL.
ozm_player_slot *slot_opening_from(io_handle *io) {
  if (io == nullptr) return nullptr;
  for (ozm_player_slot *s : g_dec_obj_info) {
    if (s == nullptr) continue;
    std::lock_guard<std::mutex> lock(s->lock);  // the open writes the URL under it
    // A slot that already has its source is left to slot_of_io; here only the source found under
    // the slot's URL counts.
    if (s->io == nullptr && io_find_by_name(s->url) == io) return s;
  }
  return nullptr;
}

// Records a failed download and tells the user at once, without changing the state. The stop comes
// later on the control thread: demux_pass or open_failed finds the error in report_error and ends
// the playback with it.
void io_di_cb(io_handle *io, uintptr_t) {
  ozm_player_slot *s;
  ozm_state_fn fn = nullptr;
  void *user = nullptr;
  int32_t state = 0;
  {
    std::lock_guard<std::mutex> table(g_dec_table_lock);
    s = slot_of_io(io);
    // A download that fails while the film opens makes the open fail with its error.
    if (s == nullptr) s = slot_opening_from(io);
    if (s == nullptr) return;
    s->report_error.store(OZM_ERR_DOWNLOAD_INTERRUPTED);
    state = s->state.load();
    std::lock_guard<std::mutex> cb(s->callback_lock);
    if (state >= 0 && state < 20) {
      fn = reinterpret_cast<ozm_state_fn>(s->state_callbacks[state].fn);
      user = s->state_callbacks[state].user;
    }
  }
  // Old and new state are the same here, so only the code tells the listener that something
  // happened. The table lock is released by now, which lets the function call the API.
  if (fn != nullptr) fn(state, state, user, OZM_ERR_DOWNLOAD_INTERRUPTED);
}

void io_tl_cb(io_handle *io, int32_t signal, void *) {
  ozm_transloading_fn fn = nullptr;
  void *user = nullptr;
  {
    std::lock_guard<std::mutex> table(g_dec_table_lock);
    // Looks only for a slot that has taken its source, so a signal that arrives while the film is
    // still opening is dropped.
    ozm_player_slot *s = slot_of_io(io);
    if (s == nullptr) return;
    fn = s->transloading.load();
    user = s->transloading_user.load();
  }
  if (fn != nullptr) fn(signal, user);
}

// The byte-source functions the decoder reads every film through.
void *dec_io_open(const char *name) {
  return io_open(name);
}
void dec_io_close(void *h) {
  io_close(static_cast<io_handle *>(h));
}
int32_t dec_io_read(void *buffer, int32_t size, void *h) {
  return io_read(buffer, size, static_cast<io_handle *>(h));
}
int64_t dec_io_seek(int64_t offset, void *h) {
  return io_seek(offset, static_cast<io_handle *>(h));
}
int64_t dec_io_length(void *h) {
  return io_get_length(static_cast<io_handle *>(h));
}

}  // namespace

// ---- time seam ----

int64_t ozm_get_time_in_microsecond(void) {
  if (auto fn = g_now.load()) return fn();
  struct timespec ts;
  // The monotonic clock keeps a change of the wall time from moving the playback position, which
  // is computed as now minus clock_base.
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  // 12 s and 345678900 ns give 12000000 + 345678 = 12345678 µs.
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void ozm_engine_sleep(uint32_t microseconds) {
  if (auto fn = g_sleeper.load()) return fn(microseconds);
  ozm_sleep(microseconds);
}

// Sleeps until ozm_slot_wake is called or the time is up. A wake that came before the wait began
// is not remembered, so callers pass a short time and test their own condition again afterwards.
// With an injected sleeper the condition variable is not used at all, and the test alone decides
// how time passes.
void ozm_slot_wait(ozm_player_slot *s, uint32_t microseconds) {
  if (g_sleeper.load() != nullptr || s == nullptr) return ozm_engine_sleep(microseconds);
  std::unique_lock<std::mutex> lock(s->wake_lock);
  // Comparing with the count seen at the start tells a real wake from a spurious one, which goes
  // back to waiting.
  const uint64_t seen = s->wake_count;
  s->wake_cv.wait_for(lock, std::chrono::microseconds(microseconds),
                      [&] { return s->wake_count != seen; });
}

bool ozm_sleeper_injected() {
  return g_sleeper.load() != nullptr;
}

void ozm_slot_wake(ozm_player_slot *s) {
  {
    // The count changes under the lock, so a waiter cannot test it, miss the change and then go to
    // sleep.
    std::lock_guard<std::mutex> lock(s->wake_lock);
    ++s->wake_count;
  }
  s->wake_cv.notify_all();
}

void ozm_set_time_source_for_test(int64_t (*now)(void), void (*sleeper)(uint32_t)) {
  g_now.store(now);
  g_sleeper.store(sleeper);
}

namespace {
constexpr int64_t kAudioStallLimitUs = 2000000;
std::atomic<int64_t> g_audio_stall_limit{kAudioStallLimitUs};
}  // namespace

int64_t ozm_audio_stall_limit(void) {
  return g_audio_stall_limit.load();
}

void ozm_set_audio_stall_limit_for_test(int64_t microseconds) {
  // Zero or a negative value brings back the 2 s default. end_stalled waits three times this
  // limit, 6 s by default, before it ends a film that has stopped moving.
  g_audio_stall_limit.store(microseconds > 0 ? microseconds : kAudioStallLimitUs);
}

void ozm_set_play_report_sink(ozm_play_report_fn fn) {
  // Null restores the default, so the sink is never null and send_play_report can call it without
  // a test.
  g_report.store(fn != nullptr ? fn : default_report);
}

ozm_play_report_fn ozm_play_report_sink() {
  return g_report.load();
}

void ozm_clear_running_flag() {
  // The control thread calls this last, after its slot is freed; until then ozm_obj_creat sees a
  // playback as running.
  g_dec_task_is_running.store(0);
}

// ---- engine internals used by the threads ----

int32_t ozm_call_render(ozm_player_slot *s, int32_t index, void *record) {
  ozm_render_fn fn = nullptr;
  void *user = nullptr;
  // The lookup goes by handle and takes the table lock, so the caller must not hold it. The
  // callback itself runs with no lock held here; -1 means none is set or the slot has left the
  // table.
  ozm_obj_get_render_callback_function(s->handle.load(), index, &fn, &user);
  return fn != nullptr ? fn(record, user) : -1;
}

void ozm_do_state_change(ozm_player_slot *s, int32_t state, int32_t code) {
  int32_t old = s->state.load();
  // Setting the current state again is no change: nothing is stored and no callback runs, even if
  // the code differs.
  if (old == state) return;
  // Stored before the callback runs, so a callback that asks for the state gets the new one.
  s->state.store(state);
  ozm_state_fn fn = nullptr;
  void *user = nullptr;
  if (state >= 0 && state < 20) {
    // Function and user pointer are copied as a pair under the lock, then called outside it, so
    // the callback may itself set callbacks.
    std::lock_guard<std::mutex> cb(s->callback_lock);
    fn = reinterpret_cast<ozm_state_fn>(s->state_callbacks[state].fn);
    user = s->state_callbacks[state].user;
  }
  if (fn != nullptr) fn(old, state, user, code);
}

// Returns 0 once the message is queued, which says nothing about whether the command will succeed.
// The message owns a copy of the URL, and the control thread frees both with free_msg.
int32_t ozm_post_msg(ozm_player_slot *s, int32_t type, int64_t arg, const char *url) {
  auto *m = new (std::nothrow) ozm_msg{type, arg, nullptr};
  if (m == nullptr) return 1;
  if (url != nullptr) {
    m->url = new (std::nothrow) char[OZM_URL_MAX];
    if (m->url == nullptr) {
      delete m;
      return 1;
    }
    // A URL of OZM_URL_MAX characters or more is cut to fit; the next line ends it, as strncpy
    // writes no terminator in that case.
    std::strncpy(m->url, url, OZM_URL_MAX - 1);
    m->url[OZM_URL_MAX - 1] = '\0';
  }
  // A full queue has not taken the message, so it is still owned and freed here.
  if (queue_push_new(s->msgs[OZM_Q_CONTROL], m) != 0) {
    delete[] m->url;
    delete m;
    return 1;
  }
  ozm_slot_wake(s);
  return 0;
}

void ozm_send_thread_msg(ozm_player_slot *s, int32_t queue, int32_t type) {
  // The type travels in the pointer itself: flush, 6, is queued as the pointer value 6. Nothing
  // may dereference or free it, which is why destroy_slot frees only the control queue's messages.
  queue_push_new(s->msgs[queue], reinterpret_cast<void *>(intptr_t(type)));
  ozm_slot_wake(s);
}

// Takes the slot's lock, so the caller must not hold it. The control thread's initial fill and the
// API getter share it, and every call updates the two running maxima.
int32_t ozm_buffered_percents(ozm_player_slot *s) {
  int32_t percent;
  std::lock_guard<std::mutex> lock(s->lock);
  io_handle *io = slot_io(s);
  if (io == nullptr) {
    percent = s->decoder != nullptr ? dec_get_buffered_percents(s->decoder) : 0;
  } else if (s->decoder_buffered.load() != 0) {
    int32_t io_percent = io_is_download_finished(io) != 0 ? 100 : io_get_buffered_percents(io);
    int32_t dec_percent = s->decoder != nullptr ? dec_get_buffered_percents(s->decoder) : 0;
    // A decoder with its own buffer counts half: a source at 100 and a decoder at 40 give 70.
    percent = (io_percent + dec_percent) / 2;
  } else if (s->initial_buffering.load() != 0) {
    percent = io_get_buffered_percents(io);
  } else {
    // After the initial fill 150 video packets count as full, the number demux_pass has to exceed
    // to end buffering; 45 packets give 30.
    percent = queue_get_len_new(s->video_packets) * 100 / 150;
  }
  // With the whole film downloaded there is nothing left to wait for, although the queue may hold
  // fewer than 150 packets near the end.
  if (io != nullptr && io_is_download_finished(io) != 0) percent = 100;
  if (percent > 100) percent = 100;
  // The figure does not fall while buffering: after 60, a measured 45 is still reported as 60.
  // ozm_do_start_buffering sets both maxima back to 0 when it enters the buffering state.
  if (percent < s->buffering_max.load()) percent = s->buffering_max.load();
  s->buffering_max.store(percent);
  if (percent < s->reported_max.load()) percent = s->reported_max.load();
  s->reported_max.store(percent);
  return percent;
}

// ---- API ----

int32_t ozm_obj_init(const char *temp_folder) {
  bool expected = false;
  // Only the first call does the work; a later one returns 0 and its folder is ignored.
  if (!g_inited.compare_exchange_strong(expected, true)) return 0;
  g_temp_folder = temp_folder != nullptr ? temp_folder : "";
  g_dec_obj_handle.store(0);
  if (io_init(temp_folder) != 1) return 1;
  i264_set_home_folder(temp_folder);  // the section path's temporary files go under it
  decoder_proxy_init();
  // Static, so the table outlives this call whether or not the decoder keeps its address.
  static const mif_io_ops ops = {dec_io_open, dec_io_close, nullptr,
                                 dec_io_read, dec_io_seek,  dec_io_length};
  if (dec_init(&ops) != 1) return 1;
  io_set_download_interrupted_callback(io_di_cb, 0);
  set_io_interrupt_func(process_io_interrupt);
  return 0;
}

int32_t ozm_obj_warm_up_decoders(void) {
  if (!g_inited.load() || g_temp_folder.empty()) return 1;
  return dec_warm_up_start(g_temp_folder.c_str());
}

// Builds the slot and its queues, enters it in the table and starts its control thread. On failure
// everything made so far is freed and 1 is returned.
int32_t ozm_obj_creat(int32_t *handle) {
  if (handle == nullptr) return 1;
  std::lock_guard<std::mutex> creat(g_creat_lock);
  if (g_dec_task_is_running.load() != 0) {
    if (g_close_dazhao.load() == 0) return 1;
    ozm_engine_sleep(1000);
    // After a close that could not be queued, each refused try sleeps 1 ms and is counted. Tries 1
    // to 10000 are refused; the 10001st goes on although the running flag is still set.
    if (g_dazhao_cnt.fetch_add(1) + 1 <= 10000) return 1;
  }
  auto *s = new (std::nothrow) ozm_player_slot;
  bool queues_ok = s != nullptr;
  if (s != nullptr) {
    for (auto &q : s->msgs) q = queue_create_new(100);
    s->video_packets = queue_create_new(200);
    s->audio_packets = queue_create_new(2000);
    s->subtitle_packets = queue_create_new(200);
    s->decoded_video = queue_create_new(10);
    s->decoded_audio = queue_create_new(50);
    // Reserved now so that a close later needs no memory.
    s->close_msg = new (std::nothrow) ozm_msg{OZM_MSG_CLOSE, 0, nullptr};
    // What a decoder that demultiplexes on its own thread fills and reads.
    s->words.video_packets = s->video_packets;
    s->words.audio_packets = s->audio_packets;
    s->words.subtitle_packets = s->subtitle_packets;
    s->words.decoded_audio = s->decoded_audio;
    s->words.resync = &s->resync;
    s->words.first_video_time = &s->first_video_time;
    for (auto *q : s->msgs) queues_ok = queues_ok && q != nullptr;
    queues_ok = queues_ok && s->video_packets && s->audio_packets && s->subtitle_packets &&
                s->decoded_video && s->decoded_audio && s->close_msg;
  }
  std::lock_guard<std::mutex> table(g_dec_table_lock);
  int free_index = -1;
  for (int i = 0; i < 3; ++i)
    if (g_dec_obj_info[i] == nullptr && free_index < 0) free_index = i;
  if (free_index < 0 || !queues_ok) {
    if (s != nullptr) {
      for (auto *q : s->msgs) queue_destory_new(q);
      queue_destory_new(s->video_packets);
      queue_destory_new(s->audio_packets);
      queue_destory_new(s->subtitle_packets);
      queue_destory_new(s->decoded_video);
      queue_destory_new(s->decoded_audio);
      delete s->close_msg;
      delete s;
    }
    *handle = 0;
    return 1;
  }
  int32_t h;
  do {
    // The loop matters once the counter has wrapped: it steps over 0 and over handles still in the
    // table.
    h = g_dec_obj_handle.fetch_add(1) + 1;
  } while (h == 0 || handle_in_use(h));
  // Set before the slot enters the table, where lookups go by this value.
  s->handle.store(h);
  s->words.skip_limit = 1;
  g_dec_obj_info[free_index] = s;
  *handle = h;
  // Set before the thread starts, because that thread clears it at its end.
  g_dec_task_is_running.store(1);
  g_close_dazhao.store(0);
  g_dazhao_cnt.store(0);
  // The control thread frees its slot itself at the end of the playback; nobody waits for it.
  try {
    std::thread(ozm_control_thread, s).detach();
  } catch (const std::system_error &) {
    // std::thread throws when the system cannot start a thread. With no control thread nobody else
    // would free the slot, so the table entry, the flag and the memory are all undone here.
    g_dec_obj_info[free_index] = nullptr;
    g_dec_task_is_running.store(0);
    for (auto *q : s->msgs) queue_destory_new(q);
    queue_destory_new(s->video_packets);
    queue_destory_new(s->audio_packets);
    queue_destory_new(s->subtitle_packets);
    queue_destory_new(s->decoded_video);
    queue_destory_new(s->decoded_audio);
    delete s->close_msg;
    delete s;
    *handle = 0;
    return 1;
  }
  return 0;
}

// Declares the lock and s in the caller's own scope, so the table stays locked and the slot alive
// until that scope ends. An unknown handle returns 1 from the calling function.
#define WITH_SLOT(handle)                                    \
  std::lock_guard<std::mutex> table_guard(g_dec_table_lock); \
  ozm_player_slot *s = find_slot(handle);                    \
  if (s == nullptr) return 1

int32_t ozm_obj_load(int32_t handle, const char *url) {
  if (url == nullptr) return 1;
  WITH_SLOT(handle);
  for (ozm_player_slot *o : g_dec_obj_info) {
    if (o == nullptr) continue;
    // Done for every slot: a new film starts with picture output on, and a refresh still being
    // waited for is dropped.
    o->video_output.store(1);
    o->refresh_request.store(0);
  }
  // 0 means the open was posted. The control thread ignores it if the slot already has a decoder
  // or has left state 0.
  return ozm_post_msg(s, OZM_MSG_OPEN, 0, url);
}

int32_t ozm_obj_load_by_cid(int32_t handle, const char *cid) {
  if (cid == nullptr) return 1;
  std::string url = std::string("http://cid=") + cid;
  return ozm_obj_load(handle, url.c_str());
}

int32_t ozm_obj_load_by_movie_info(int32_t handle, const uint8_t *record) {
  if (record == nullptr) return 1;
  char url[OZM_URL_MAX] = "";
  {
    // The inner block releases the table lock before ozm_obj_load takes it again.
    WITH_SLOT(handle);
    if (io_pack_user_data_to_url(url, int32_t(sizeof url), record, IO_MOVIE_INFO_SIZE) != 1)
      return -1;
    std::lock_guard<std::mutex> lock(s->lock);
    // A record of an earlier open that never reached its teardown is dropped.
    if (s->movie_info_url[0] != '\0') io_forget_user_data_url(s->movie_info_url);
    // Kept so that teardown can have the byte source forget the record.
    memcpy(s->movie_info_url, url, sizeof url);
  }
  return ozm_obj_load(handle, url);
}

int32_t ozm_obj_play(int32_t handle) {
  WITH_SLOT(handle);
  return ozm_post_msg(s, OZM_MSG_PLAY, 0, nullptr);
}

int32_t ozm_obj_pause(int32_t handle) {
  WITH_SLOT(handle);
  return ozm_post_msg(s, OZM_MSG_PAUSE, 0, nullptr);
}

int32_t ozm_obj_seek(int32_t handle, int64_t second) {
  WITH_SLOT(handle);
  {
    // Breaks off the reads under way first, since the control thread may be inside one and would
    // reach the message only after it. do_seek_now resumes the source's reads.
    std::lock_guard<std::mutex> lock(s->lock);
    if (s->decoder != nullptr) dec_call_func(s->decoder, 2, 0);
    io_interrupt_read(slot_io(s));
  }
  s->requested_second.store(second);
  s->seeking.store(1);
  s->seek_pending.store(1);
  // Counted before posting, so the position getter answers with the target at once and until
  // seeks_done catches up. Of three quick seeks still in the queue, next_message drops two and
  // counts them as done, and do_seek_now counts the third.
  s->seeks_requested.fetch_add(1);
  if (ozm_post_msg(s, OZM_MSG_SEEK, second, nullptr) != 0) {
    s->seeks_done.fetch_add(1);  // the seek will not be carried out: no position waits for it
    return 1;
  }
  return 0;
}

// Only asks for the end and returns; the control thread tears the playback down afterwards.
int32_t ozm_obj_close(int32_t handle) {
  WITH_SLOT(handle);
  {
    std::lock_guard<std::mutex> lock(s->lock);
    if (s->decoder != nullptr) dec_call_func(s->decoder, 2, 0);
    // Set before the reads are interrupted, so a read that then asks process_io_interrupt is told
    // to end.
    s->closing.store(1);
    // Goes by name because the slot has no source yet while the film is opening, and the
    // analysis's reads must end too.
    io_interrupt_all_by_name(s->url);
  }
  // Ends the control thread's wait for the initial fill.
  s->initial_buffering.store(0);
  // The close message was reserved with the slot; the control thread also acts on the closing
  // flag, so a full queue cannot leave the playback running.
  ozm_msg *m = s->close_msg;
  // Ownership passes to the queue, and the null marks the close as posted for a second call.
  s->close_msg = nullptr;
  if (m == nullptr) return 0;  // already posted
  if (queue_push_new(s->msgs[OZM_Q_CONTROL], m) != 0) {
    delete m;
    g_close_dazhao.store(1);
    ozm_slot_wake(s);  // the closing flag alone ends the playback
    return 1;
  }
  ozm_slot_wake(s);
  return 0;
}

int32_t ozm_obj_restart_audio_service(int32_t handle) {
  WITH_SLOT(handle);
  return ozm_post_msg(s, OZM_MSG_AUDIO_RESTART, 0, nullptr);
}

int32_t ozm_obj_restart_audio_service_ex(int32_t handle) {
  WITH_SLOT(handle);
  int64_t now = ozm_get_time_in_microsecond();
  // A clock reading of 0 is stored as 1, so that a request always leaves a nonzero value.
  s->deferred_restart.store(now != 0 ? now : 1);
  return ozm_post_msg(s, OZM_MSG_AUDIO_RESTART, 0, nullptr);
}

int32_t ozm_enable_audio_refresh(int32_t flag) {
  if (flag == 0) return 0;
  std::lock_guard<std::mutex> table(g_dec_table_lock);
  for (ozm_player_slot *s : g_dec_obj_info)
    if (s != nullptr) ozm_post_msg(s, OZM_MSG_AUDIO_RESTART, 0, nullptr);
  return 0;
}

namespace {

// Waits in 500 µs steps while check(slot) holds for the slot with this handle; ends when the
// slot is gone or closing.
template <typename F>
void wait_on_slot(int32_t handle, F check) {
  for (;;) {
    {
      std::lock_guard<std::mutex> table(g_dec_table_lock);
      ozm_player_slot *s = find_slot(handle);
      // The handle is looked up again on every pass because the slot may be freed during the
      // sleep. The check runs under the table lock and must not take it.
      if (s == nullptr || s->closing.load() != 0 || !check(s)) return;
    }
    // Sleeps without the slot's condition variable, which could be freed with the slot meanwhile.
    ozm_engine_sleep(500);
  }
}

}  // namespace

// Flag 0 stops picture output, notes each slot's state and pauses those that play. A later nonzero
// flag seeks to the current position, to get a picture there, and then restores the noted state.
int32_t ozm_enable_video_refresh(int32_t flag) {
  int32_t handles[3] = {};
  {
    std::lock_guard<std::mutex> table(g_dec_table_lock);
    for (int i = 0; i < 3; ++i) {
      ozm_player_slot *s = g_dec_obj_info[i];
      if (s == nullptr) continue;
      handles[i] = s->handle.load();
      s->video_output.store(flag != 0 ? 1 : 0);
      s->refresh_request.store(1);
    }
  }
  // The video render thread clears the request on its next pass; the wait also ends when the
  // slot closes or its render thread has ended.
  for (int32_t h : handles) {
    if (h == 0) continue;
    wait_on_slot(h, [](ozm_player_slot *s) {
      return s->vrdr_running.load() != 0 && s->refresh_request.load() != 0;
    });
    std::lock_guard<std::mutex> table(g_dec_table_lock);
    // Clears a request that is still set because the render thread had ended.
    if (ozm_player_slot *s = find_slot(h)) s->refresh_request.store(0);
  }
  for (int32_t h : handles) {
    if (h == 0) continue;
    int32_t state, saved;
    int64_t length, position = 0;
    {
      std::lock_guard<std::mutex> table(g_dec_table_lock);
      ozm_player_slot *s = find_slot(h);
      if (s == nullptr) continue;
      state = s->state.load();
      if (flag == 0) {
        s->saved_state.store(state);
        if (state == OZM_STATE_PLAYING) ozm_post_msg(s, OZM_MSG_PAUSE, 0, nullptr);
        continue;
      }
      saved = s->saved_state.load();
      length = s->film_length.load();
    }
    if (flag == 0) continue;
    ozm_obj_get_file_len_by_second(h, &length);
    ozm_obj_get_play_pos_by_second(h, &position);
    // Films under a minute, or still at position 0, are left as they are. Take a film of 5400 s
    // that the switch-off paused at 754 while playing: it gets a seek to 754, then a play.
    if ((state == OZM_STATE_PLAYING || state == OZM_STATE_PAUSED) && length >= 60 && position > 0) {
      if (state != OZM_STATE_STOPPED) ozm_obj_seek(h, position);
      // Posted after the seek, so the control thread first returns to the state before it, paused,
      // and then plays.
      if (saved == OZM_STATE_PLAYING) ozm_obj_play(h);
      if (saved == OZM_STATE_PAUSED) ozm_obj_pause(h);
    }
  }
  if (flag == 0) {
    for (int32_t h : handles) {
      if (h == 0) continue;
      // Switching off returns only when a slot that was playing has left that state or is closing,
      // so the posted pause has taken effect.
      wait_on_slot(h, [](ozm_player_slot *s) {
        return s->saved_state.load() == OZM_STATE_PLAYING && s->state.load() == OZM_STATE_PLAYING;
      });
    }
  }
  return 0;
}

int32_t ozm_enable_vod_read(int32_t handle, int32_t flag) {
  WITH_SLOT(handle);
  std::lock_guard<std::mutex> lock(s->lock);
  io_enable_vod_read(slot_io(s), flag);
  return 0;
}

int32_t ozm_obj_set_source_type(int32_t handle, int32_t type) {
  WITH_SLOT(handle);
  s->source_type.store(type);
  return 0;
}

int32_t ozm_obj_set_state_change_callback_function(int32_t handle, int32_t state, ozm_state_fn fn,
                                                   void *user) {
  WITH_SLOT(handle);
  if (state < 0 || state >= 20) return 1;
  std::lock_guard<std::mutex> cb(s->callback_lock);
  s->state_callbacks[state] = {reinterpret_cast<void *>(fn), user};
  return 0;
}

int32_t ozm_obj_set_render_callback_function(int32_t handle, int32_t index, ozm_render_fn fn,
                                             void *user) {
  WITH_SLOT(handle);
  if (index < 0 || index >= 30) return 1;
  std::lock_guard<std::mutex> cb(s->callback_lock);
  s->render_callbacks[index] = {reinterpret_cast<void *>(fn), user};
  return 0;
}

int32_t ozm_obj_get_render_callback_function(int32_t handle, int32_t index, ozm_render_fn *fn,
                                             void **user) {
  // Cleared before the handle is looked up, so every failure leaves null, which ozm_call_render
  // relies on.
  if (fn != nullptr) *fn = nullptr;
  if (user != nullptr) *user = nullptr;
  WITH_SLOT(handle);
  if (index < 0 || index >= 30) return OZM_ERR_RENDER_INDEX;
  std::lock_guard<std::mutex> cb(s->callback_lock);
  if (fn != nullptr) *fn = reinterpret_cast<ozm_render_fn>(s->render_callbacks[index].fn);
  if (user != nullptr) *user = s->render_callbacks[index].user;
  return 0;
}

int32_t ozm_obj_clear_all_render_callback_function(int32_t handle) {
  WITH_SLOT(handle);
  std::lock_guard<std::mutex> cb(s->callback_lock);
  // A callback that was copied out just before may still run after this returns, so its user data
  // must not be freed on the strength of this call alone.
  for (auto &c : s->render_callbacks) c = {};
  return 0;
}

int32_t ozm_obj_set_transloading_notify_func(int32_t handle, ozm_transloading_fn fn, void *user) {
  WITH_SLOT(handle);
  s->transloading_user.store(user);
  s->transloading.store(fn);
  static std::once_flag once;
  // The byte source gets one callback for all slots; io_tl_cb finds the slot by its source.
  std::call_once(once, [] { io_set_transloading_callback(io_tl_cb, nullptr); });
  return 0;
}

int32_t ozm_obj_set_real_read_size(int32_t handle, int32_t bytes) {
  WITH_SLOT(handle);
  std::lock_guard<std::mutex> lock(s->lock);
  io_handle *io = slot_io(s);
  if (io == nullptr) return -1;
  // Lasts until the next seek, where do_seek_now sets the size to 16384.
  io_set_real_read_size(io, bytes);
  return 0;
}

int32_t ozm_obj_get_play_pos_by_second(int32_t handle, int64_t *second) {
  WITH_SLOT(handle);
  if (second == nullptr) return OZM_ERR_NO_OUTPUT;
  int32_t state = s->state.load();
  // Until a seek has been carried out the target is reported, so the position does not jump back
  // to the old place.
  bool in_flight = s->seeking.load() != 0 || s->seeks_done.load() < s->seeks_requested.load();
  if (state == OZM_STATE_SEEKING || in_flight) {
    *second = s->requested_second.load();
  } else if (state == OZM_STATE_PLAYING || state == OZM_STATE_PAUSED ||
             state == OZM_STATE_BUFFERING) {
    // A film without pictures takes its position from the sound: 754300000 µs gives second 754.
    int64_t us =
        s->no_video.load() != 0 ? s->words.current_audio_time.load() : s->current_video_time.load();
    *second = us > 0 ? us / 1000000 : 0;
    // Zero also stands for nothing shown yet, so the last requested second is given instead.
    if (*second == 0) *second = s->requested_second.load();
  } else {
    *second = 0;
  }
  return 0;
}

int32_t ozm_obj_get_file_len_by_second(int32_t handle, int64_t *seconds) {
  WITH_SLOT(handle);
  if (seconds == nullptr) return OZM_ERR_NO_OUTPUT;
  std::lock_guard<std::mutex> lock(s->lock);
  // Zero means not known yet. The decoder is asked on the first call after the film has opened,
  // and later calls use the stored length.
  if (s->film_length.load() == 0) {
    if (s->decoder == nullptr) return OZM_ERR_NO_OUTPUT;
    s->film_length.store(dec_get_length_by_seconds(s->decoder));
  }
  *seconds = s->film_length.load();
  return 0;
}

int32_t ozm_obj_get_file_size(int32_t handle, int64_t *bytes) {
  WITH_SLOT(handle);
  if (bytes == nullptr) return OZM_ERR_NO_OUTPUT;
  std::lock_guard<std::mutex> lock(s->lock);
  // A size of 0 is not treated as final: the source is asked again on the next call.
  if (s->file_size.load() == 0) s->file_size.store(io_get_length(slot_io(s)));
  *bytes = s->file_size.load();
  return 0;
}

int32_t ozm_obj_get_buffered_percents(int32_t handle, int32_t *percent) {
  WITH_SLOT(handle);
  if (percent == nullptr) return OZM_ERR_NO_OUTPUT;
  *percent = ozm_buffered_percents(s);
  return 0;
}

int32_t ozm_obj_get_download_rate_by_kbits_per_sec(int32_t handle, uint32_t *rate) {
  WITH_SLOT(handle);
  if (rate == nullptr) return OZM_ERR_NO_OUTPUT;
  std::lock_guard<std::mutex> lock(s->lock);
  *rate = uint32_t(io_get_rate(slot_io(s))) / 8;
  return 0;
}

int32_t ozm_obj_get_downloaded_keytimes_by_sec(int32_t handle, int64_t *seconds) {
  WITH_SLOT(handle);
  if (seconds == nullptr) return OZM_ERR_NO_OUTPUT;
  std::lock_guard<std::mutex> lock(s->lock);
  io_handle *io = slot_io(s);
  if (std::strncmp(s->url, "http://ipadlumbra:", 18) == 0 || io == nullptr ||
      s->decoder == nullptr) {
    *seconds = 0;
    return 0;
  }
  int64_t offset = io_get_havedownloaded_file_offset(io);
  int64_t length = dec_get_length_by_seconds(s->decoder);
  int64_t key = dec_get_keytimes_by_filepos(s->decoder, uint32_t(offset));
  if (key == -1) {
    // Without a key time for this offset the time is taken in proportion to the bytes: 25000000 of
    // 100000000 in a film of 5400 s gives 1350. The size test keeps the division from meeting
    // zero.
    int64_t size = io_get_length(io);
    *seconds = size > 1 ? offset * length / size : 0;
  } else if (key == -2) {
    *seconds = length;
  } else {
    *seconds = key / 1000;
  }
  return 0;
}

// Before the film is open these return 0 and leave *out untouched, so the caller has to set it
// beforehand.
#define DECODER_GETTER(name, type, call)                \
  int32_t name(int32_t handle, type *out) {             \
    WITH_SLOT(handle);                                  \
    if (out == nullptr) return OZM_ERR_NO_OUTPUT;       \
    std::lock_guard<std::mutex> lock(s->lock);          \
    if (s->decoder != nullptr) *out = call(s->decoder); \
    return 0;                                           \
  }

DECODER_GETTER(ozm_obj_get_video_width, int32_t, dec_get_width)
DECODER_GETTER(ozm_obj_get_video_height, int32_t, dec_get_height)
DECODER_GETTER(ozm_obj_get_audio_sample_rate, int32_t, dec_get_sample_rate)
DECODER_GETTER(ozm_obj_get_audio_num_of_channels, int32_t, dec_get_num_of_channels)

int32_t ozm_obj_get_video_linesize(int32_t handle, int32_t geometry[5]) {
  WITH_SLOT(handle);
  if (geometry == nullptr) return OZM_ERR_NO_OUTPUT;
  std::lock_guard<std::mutex> lock(s->lock);
  // Unlike the getters above, a film that is not open yet is an error here.
  if (s->decoder == nullptr || dec_get_value(s->decoder, 0, geometry) != 0)
    return OZM_ERR_NO_OUTPUT;
  return 0;
}

int32_t ozm_obj_is_download_finished(int32_t handle, int32_t *finished) {
  WITH_SLOT(handle);
  if (finished == nullptr) return OZM_ERR_NO_OUTPUT;
  std::lock_guard<std::mutex> lock(s->lock);
  *finished = io_is_download_finished(slot_io(s));
  return 0;
}

int32_t ozm_obj_get_inner_subtitle_exist(int32_t handle) {
  std::lock_guard<std::mutex> table(g_dec_table_lock);
  ozm_player_slot *s = find_slot(handle);
  // An unknown handle gives 0, the same answer as a film without subtitles.
  return s != nullptr && s->subtitle_index.load() >= 0 ? 1 : 0;
}

int32_t ozm_is_hard_dec_broken(int32_t *broken) {
  if (broken == nullptr) return OZM_ERR_NO_OUTPUT;
  *broken = 0;
  // Asked without a decoder, so it needs no slot; the 0 set above stands if nothing is written.
  dec_get_value(nullptr, 1, broken);
  return 0;
}

int32_t ozm_obj_get_state(int32_t handle) {
  std::lock_guard<std::mutex> table(g_dec_table_lock);
  ozm_player_slot *s = find_slot(handle);
  // 0 is also the state of a slot that has not opened anything yet, so it does not prove that the
  // handle is unknown.
  return s != nullptr ? s->state.load() : 0;
}

int32_t ozm_get_cur_os_player_capability(int32_t query, int32_t, int32_t, int32_t *level,
                                         int32_t *flag) {
  // Set even when the query is then refused.
  if (flag != nullptr) *flag = 1;
  if (query != OZM_CAPABILITY_QUERY) return OZM_ERR_UNKNOWN_QUERY;
  const char *os = ozm_get_os_version();
  int32_t width = ozm_get_screen_width();
  // The frame is held upright: the long side is four thirds of the short one.
  int32_t height = width * 4 / 3;
  // Any one condition is enough for level 2. Version 4.4 with a width of 768 gives level 3, while
  // 5.1 with four processors gives 2. A width of 320 gives a height of 426 and so is low as well.
  bool low = ozm_version_cmp(os, "4.1") < 0 ||
             (ozm_version_cmp(os, "5.0") >= 0 && ozm_get_cpu_count() != 2) ||
             (width <= 320 && height <= 480);
  if (level != nullptr) *level = low ? 2 : 3;
  return 0;
}
