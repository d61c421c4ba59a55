// The engine's slot record and what the control thread and the worker threads share of it.
// Words that cross threads without a lock are atomics; the slot lock guards the decoder and
// byte-source pointers against the getters.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ozm_decoder/dec_proxy.h"
#include "ozm_player/ozm_player.h"
#include "ozm_player/ozm_queue.h"
#include "ozm_player/ozm_rules.h"

struct io_handle;
struct ozm_subtitle_table;

// Messages: to the control thread (3 open, 4 close, 5 play, 6 pause, 7 seek, 10 audio restart)
// and, as plain type codes, to the worker threads (4 play, 5 pause, 6 flush, 12 buffering,
// 13 stopped, 14 closing, 15 seeking, 19 restart audio output).
enum {
  OZM_MSG_OPEN = 3,
  OZM_MSG_CLOSE = 4,
  OZM_MSG_PLAY = 5,
  OZM_MSG_PAUSE = 6,
  OZM_MSG_SEEK = 7,
  OZM_MSG_AUDIO_RESTART = 10,
  OZM_TMSG_PLAY = 4,
  OZM_TMSG_PAUSE = 5,
  OZM_TMSG_FLUSH = 6,
  OZM_TMSG_CLOSING = 14,
  OZM_TMSG_SEEKING = 15,
  OZM_TMSG_AUDIO_RESTART = 19,
};

struct ozm_msg {
  int32_t type;
  int64_t arg;
  char *url;  // open: a copy of the URL, freed by the control thread
};

enum { OZM_Q_CONTROL, OZM_Q_VDEC, OZM_Q_VRDR, OZM_Q_ADEC, OZM_Q_ARDR, OZM_Q_SUB, OZM_Q_MSGS };
enum { OZM_T_CONTROL, OZM_T_VDEC, OZM_T_VRDR, OZM_T_ADEC, OZM_T_ARDR, OZM_T_COUNT };

const int32_t OZM_URL_MAX = 1024;
const int32_t OZM_PICTURE_BUFFERS = 3;
// The audio time the video decoder's lateness rule sees while no sound has been heard (at the
// start, after a seek, and always in a film without sound): no picture counts as late.
const int64_t OZM_AUDIO_TIME_NONE = INT64_MIN / 4;

template <typename T>
using A = std::atomic<T>;

struct ozm_callback {
  void *fn;
  void *user;
};

struct ozm_player_slot {
  // The words the video decoder reads and writes (last decoded time, current audio time, the
  // lateness rule's counter); their address is the slot the decoder is given.
  ozm_dec_slot_words words;

  A<int32_t> handle{0};
  A<int32_t> no_video{0};
  A<int32_t> source_type{0};
  char url[OZM_URL_MAX] = {};
  A<int32_t> http{0};
  A<int32_t> local{0};
  char extension[12] = {};
  // Slot lock. Set once the film is analysed (null while it opens): the getters read only a
  // decoder whose record the control thread no longer fills.
  mif_handle *decoder = nullptr;
  A<int32_t> decoder_buffered{0};
  io_handle *io = nullptr;  // slot lock
  // The pseudo-URL of a movie-information open (its record lives in the byte source's registry
  // until the playback closes); empty for a plain URL. Slot lock.
  char movie_info_url[OZM_URL_MAX] = {};
  A<int32_t> state{0};
  A<int32_t> audio_open{0};
  A<int32_t> closing{0};
  A<int64_t> seek_position{0};
  A<int64_t> requested_second{0};
  A<int32_t> seeking{0};
  A<int32_t> seek_pending{0};
  A<int32_t> seeks_requested{0};
  A<int32_t> seeks_done{0};
  A<int32_t> resync{0};
  A<int64_t> first_audio_time{OZM_TIME_UNKNOWN};
  A<int64_t> first_video_time{OZM_TIME_UNKNOWN};
  A<int32_t> buffering_max{0};
  A<int32_t> reported_max{0};
  std::thread threads[OZM_T_COUNT];
  std::mutex lock;  // the slot lock

  // Worker words: current message and flush request per thread.
  A<int32_t> vdec_msg{0}, vrdr_msg{0}, adec_msg{0}, ardr_msg{0};
  A<int32_t> vdec_flush{0}, vrdr_flush{0}, adec_flush{0}, ardr_flush{0};
  A<int32_t> vdec_running{0}, vrdr_running{0}, adec_running{0}, ardr_running{0};
  mif_video_frame *shown = nullptr;  // video render thread's current picture
  A<int64_t> current_video_time{0};
  mif_audio_frame *current_audio = nullptr;    // audio render thread's current frame
  mif_packet *pending_audio_packet = nullptr;  // audio decode thread's held packet
  A<int32_t> audio_queued{0};
  // Whether a worker holds an item outside the queues (a packet being decoded, a frame or a
  // picture waiting for its time): the end-of-film check must not miss it.
  A<int32_t> adec_holding{0}, ardr_holding{0}, vrdr_holding{0};
  A<int32_t> audio_time_known{0};
  A<int32_t> first_picture_after_seek{0};
  A<int32_t> end_of_data{0};    // demultiplexing reached the end of the film
  A<int32_t> video_drained{0};  // the video decoder has given out the pictures it held
  A<int32_t> teardown{0};       // the workers end even if their closing message was lost
  A<int64_t> deferred_restart{0};
  // The audio output's progress, seen by the audio render thread: the play time and queued count
  // last read, when either last moved, whether the output was restarted for a stall since it
  // last moved, and whether it has been given up (the playback then goes on without sound, on
  // the system clock, until the next play message opens it again).
  int64_t audio_seen_time = 0;
  int32_t audio_seen_queued = 0;
  int64_t audio_moved_at = 0;
  bool audio_stall_restarted = false;
  A<int32_t> audio_lost{0};
  // A fresh output answers 0 for its play time until a buffer has finished: not a time.
  bool audio_fresh = false;
  // The end of the film waits for the playback's last sound and pictures: when any of them last
  // moved (control thread; 0 = not yet watched) and what it saw then.
  int64_t end_moved_at = 0;
  int64_t end_seen[6] = {};

  // Picture buffers: created by the video decode thread on first use.
  A<ozm_queue *> free_pictures{nullptr};
  mif_video_frame *picture_buffers[OZM_PICTURE_BUFFERS] = {};

  A<int64_t> film_length{0};
  A<int64_t> file_size{0};
  A<int32_t> report_error{0};
  A<int32_t> initial_buffering{0};
  A<int32_t> block_seconds{0};
  A<int32_t> buffering_allowed{0};
  A<int32_t> report_code{0};
  A<int32_t> new_http{0};
  A<int32_t> clock_reset{0};
  A<int64_t> clock_base{0};
  A<int64_t> buffering_start{0};
  A<int32_t> state_after_buffering{0};
  int32_t previous_msg = 0, current_msg = 0;  // control thread only
  int64_t resume_time = 0, pause_time = 0;
  int32_t state_before_seek = 0;
  A<int32_t> propagate{0};
  A<int32_t> video_index{-1}, audio_index{-1}, subtitle_index{-1};
  ozm_queue *msgs[OZM_Q_MSGS] = {};
  ozm_queue *video_packets = nullptr, *audio_packets = nullptr, *subtitle_packets = nullptr;
  ozm_queue *decoded_video = nullptr, *decoded_audio = nullptr;
  ozm_msg *close_msg = nullptr;  // reserved when the slot is taken, so a close is never lost

  A<int32_t> stats[18] = {};
  A<int64_t> last_stall_end{0}, load_time{0}, seek_start{0}, stall_start{0};
  int64_t open_wall_time = 0;

  ozm_callback state_callbacks[20] = {};
  ozm_callback render_callbacks[30] = {};
  std::mutex callback_lock;
  A<ozm_transloading_fn> transloading{nullptr};
  A<void *> transloading_user{nullptr};
  A<int32_t> video_output{1};
  A<int32_t> refresh_request{0};
  A<int32_t> saved_state{0};

  // Subtitles. The external table, the copy of the text last handed out, the decoded embedded
  // subtitles and the one held until due are guarded by subtitle_lock; the subtitle thread
  // decodes under it, so a flush never meets a half-queued subtitle.
  std::mutex subtitle_lock;
  ozm_subtitle_table *subtitle = nullptr;
  int64_t subtitle_generation = 0;  // raised by every load request and stop
  std::string subtitle_text;
  ozm_queue *decoded_subtitles = nullptr;
  mif_subtitle_frame *held_subtitle = nullptr;
  // The embedded text on screen: whether one is, and when it ends (OZM_SUBTITLE_NO_END: with
  // the next one).
  bool subtitle_shown = false;
  int64_t shown_subtitle_end = OZM_SUBTITLE_NO_END;
  std::thread subtitle_thread;
  A<int32_t> sub_msg{0};
  // Background subtitle loads and searches; joined by the teardown, which first closes the list.
  std::mutex jobs_lock;
  std::vector<std::thread> jobs;
  bool jobs_closed = false;
  A<int32_t> load_running{0}, search_running{0};

  // The threads' waits end early when something they wait for may have come: a message, a flush
  // request, a flush done, a picture into an empty queue (ozm_slot_wake). wake_count is guarded
  // by wake_lock.
  std::mutex wake_lock;
  std::condition_variable wake_cv;
  uint64_t wake_count = 0;
};

// Statistics record words.
enum {
  OZM_ST_OPEN_TO_CLOSE = 0,
  OZM_ST_OPEN_TIME = 1,
  OZM_ST_TO_SOURCE = 2,
  OZM_ST_SEEKS = 3,
  OZM_ST_SEEK_TOTAL = 4,
  OZM_ST_SEEK_LONGEST = 5,
  OZM_ST_SEEK_SHORTEST = 6,
  OZM_ST_STALLS = 7,
  OZM_ST_STALL_TOTAL = 8,
  OZM_ST_STALL_LONGEST = 9,
  OZM_ST_STALL_SHORTEST = 10,
  OZM_ST_BUCKET0 = 11,
};

// Engine internals shared by the control thread, the workers and the API.
// The slot table: a null entry is a free slot. Entries are set and cleared under
// g_dec_table_lock; the API holds it for the whole of a call, so a slot is never freed under a
// caller.
extern ozm_player_slot *g_dec_obj_info[3];
extern std::mutex g_dec_table_lock;
// Waits up to microseconds, or until the slot is woken (ozm_slot_wake). With an injected sleeper
// (tests' own clock) it is that sleeper's wait.
void ozm_slot_wait(ozm_player_slot *slot, uint32_t microseconds);
void ozm_slot_wake(ozm_player_slot *slot);
// Whether tests' own sleeper stands in for the waits.
bool ozm_sleeper_injected();
// As ozm_slot_wait, but no wait at all while ready() holds (a message or an item the thread
// waits for is already there). ready is read under the wake lock before the wait begins, so an
// item pushed and woken for in between is never slept through.
template <typename Ready>
void ozm_slot_wait_unless(ozm_player_slot *slot, uint32_t microseconds, Ready ready) {
  if (ozm_sleeper_injected()) return ozm_slot_wait(slot, microseconds);
  std::unique_lock<std::mutex> lock(slot->wake_lock);
  if (ready()) return;
  const uint64_t seen = slot->wake_count;
  slot->wake_cv.wait_for(lock, std::chrono::microseconds(microseconds),
                         [&] { return slot->wake_count != seen; });
}
void ozm_control_thread(ozm_player_slot *slot);
void ozm_video_thread(ozm_player_slot *slot);
void ozm_render_video_thread(ozm_player_slot *slot);
void ozm_audio_thread(ozm_player_slot *slot);
void ozm_render_audio_thread(ozm_player_slot *slot);
// Calls render callback index with record (nothing when none is set); the callback's result or
// -1.
int32_t ozm_call_render(ozm_player_slot *slot, int32_t index, void *record);
void ozm_do_state_change(ozm_player_slot *slot, int32_t state, int32_t code);
int32_t ozm_post_msg(ozm_player_slot *slot, int32_t type, int64_t arg, const char *url);
void ozm_send_thread_msg(ozm_player_slot *slot, int32_t queue, int32_t type);
int32_t ozm_media_time_now(ozm_player_slot *slot, int64_t *now);
void ozm_do_start_buffering(ozm_player_slot *slot, int32_t *seconds);
void ozm_do_end_buffering(ozm_player_slot *slot);
int32_t ozm_buffered_percents(ozm_player_slot *slot);
void ozm_clear_running_flag();
// The slot with this handle, or null; call with g_dec_table_lock held.
ozm_player_slot *ozm_find_slot(int32_t handle);

// Subtitles (ozm_subtitle): the embedded subtitles' thread; the flush at a seek (control thread,
// the workers flushed); the teardown's part (joins the background jobs, frees every subtitle).
void ozm_subtitle_thread(ozm_player_slot *slot);
void ozm_subtitle_flush(ozm_player_slot *slot);
void ozm_subtitle_teardown(ozm_player_slot *slot);
